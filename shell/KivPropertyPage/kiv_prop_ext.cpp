// KivPropertyPage: the server of class KIVPropExt, the shell's handler that
// adds the Details page, its registration and its resources.
#include "kiv_prop_ext.h"

#include <cstring>

#include "platform/gdi/gdi.h"
#include "platform/user/user.h"

namespace {

// Named in every CLSID entry of the registry script; the two must be changed together.
constexpr CLSID CLSID_KIVPropExt = {0x946516D9, 0xD60A, 0x11D1, {0xB9, 0x88, 0x00, 0xA0, 0xC9, 0x06, 0xC9, 0x8A}};

// Counts the module's live objects; AddPages also hands its value to the sheet as the page's
// reference parent.
kivshell::ModuleCount moduleCount;
HINSTANCE moduleInstance = nullptr;

// Maps .kiv and .kva to one file type, whose property sheet handler is this class.
constexpr char kRegistryScript[] = R"(
HKCR {
    NoRemove .kiv { val '' = s 'KIVMediaFile' }
    NoRemove .kva { val '' = s 'KIVMediaFile' }
    KIVMediaFile = s 'KIV Media File' {
        shellex { PropertySheetHandlers { KIVPage = s '{946516D9-D60A-11D1-B988-00A0C906C98A}' } }
    }
    KIVPropExt.KIVPropExt.1 = s 'KIVPropExt Class' { CLSID = s '{946516D9-D60A-11D1-B988-00A0C906C98A}' }
    KIVPropExt.KIVPropExt = s 'KIVPropExt Class' {
        CLSID = s '{946516D9-D60A-11D1-B988-00A0C906C98A}'
        CurVer = s 'KIVPropExt.KIVPropExt.1'
    }
    NoRemove CLSID {
        ForceRemove {946516D9-D60A-11D1-B988-00A0C906C98A} = s 'KIVPropExt Class' {
            ProgID = s 'KIVPropExt.KIVPropExt.1'
            VersionIndependentProgID = s 'KIVPropExt.KIVPropExt'
            Programmable
            InprocServer32 = s '%MODULE%' { val ThreadingModel = s 'Apartment' }
        }
    }
}
)";

// Dialog 102, in dialog units.
const DLGITEM kDetailsItems[] = {
    {"Static", "Source Tape:", -1, 0, 7, 10, 56, 8, 0},
    {"Edit", "", IDC_SOURCE_TAPE, ES_READONLY | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 66, 8, 154, 12, 0},
    {"Static", "Timecode:", -1, 0, 7, 25, 56, 8, 0},
    {"Edit", "", IDC_TIMECODE, ES_READONLY | WS_BORDER, 66, 23, 154, 12, 0},
    {"Static", "Media length:", -1, 0, 7, 40, 56, 8, 0},
    {"Edit", "", IDC_LENGTH, ES_READONLY | WS_BORDER, 66, 38, 154, 12, 0},
    {"Static", "Video Format:", -1, 0, 7, 55, 56, 8, 0},
    {"Edit", "", IDC_FORMAT, ES_READONLY | WS_BORDER, 66, 53, 154, 12, 0},
    {"Edit", "", IDC_ALPHA, ES_READONLY | WS_BORDER, 66, 67, 154, 12, 0},
    {"Edit", "", IDC_PREVIEW, ES_READONLY | ES_MULTILINE | WS_BORDER, 7, 85, 140, 96, 0},
    {"Static", "In:", -1, 0, 155, 87, 30, 8, 0},
    {"Edit", "", IDC_IN, WS_BORDER | WS_TABSTOP, 187, 85, 33, 12, 0},
    {"Static", "Out:", -1, 0, 155, 103, 30, 8, 0},
    {"Edit", "", IDC_OUT, WS_BORDER | WS_TABSTOP, 187, 101, 33, 12, 0},
    {"Static", "Current:", -1, 0, 155, 119, 30, 8, 0},
    {"Edit", "", IDC_CURRENT, ES_READONLY | WS_BORDER, 187, 117, 33, 12, 0},
    {"Button", "Play", IDC_PLAY, BS_BITMAP | WS_TABSTOP, 170, 140, 30, 24, 0},
    {TRACKBAR_CLASSA, "Slider1", IDC_SLIDER, TBS_AUTOTICKS | WS_TABSTOP, 7, 186, 213, 18, 0},
};
// Built in code and registered under IDD_DETAILS by RegisterDetailsResources, which is the
// template AddPages names.
const DLGTEMPLATEA kDetailsDialog{IDD_DETAILS,   "Details", WS_CHILD | DS_CONTROL, 0, 0, 227, 215, kDetailsItems,
                                  int(std::size(kDetailsItems)), 0, nullptr};

// The play button's pictures: a triangle and a square on the face colour.
HBITMAP Picture(bool play)
{
    // 16 x 16 pixels at 32 bits per pixel.
    HBITMAP bitmap = CreateBitmap(16, 16, 1, 32, nullptr);
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, bitmap);
    RECT all{0, 0, 16, 16};
    HBRUSH face = CreateSolidBrush(RGB(192, 192, 192)), mark = CreateSolidBrush(RGB(0, 0, 0));
    FillRect(dc, &all, face);
    if (play) {
        for (int x = 4; x < 12; ++x) {
            // Columns 4 to 11 shrink by one pixel at top and bottom every two columns: column 4
            // covers rows 2..13 and column 11 rows 5..10, a right-pointing triangle.
            RECT column{x, 2 + (x - 4) / 2, x + 1, 14 - (x - 4) / 2};
            FillRect(dc, &column, mark);
        }
    } else {
        RECT square{4, 4, 12, 12};
        FillRect(dc, &square, mark);
    }
    DeleteObject(face);
    DeleteObject(mark);
    // The bitmap is deselected before the DC is deleted so that it can be returned.
    SelectObject(dc, old);
    DeleteDC(dc);
    return bitmap;
}

}  // namespace

// Called on process attach; each picture is deleted right after it is registered.
void RegisterDetailsResources(HINSTANCE module)
{
    RegisterDialogTemplate(module, &kDetailsDialog);
    for (const bool play : {true, false}) {
        HBITMAP picture = Picture(play);
        RegisterBitmapResource(module, play ? IDB_PLAY : IDB_STOP, picture);
        DeleteObject(picture);
    }
}

KivPropExt::KivPropExt(kivshell::ModuleCount& module) : RefCounted<IShellExtInit>(module)
{
    // Loaded from the resources registered at attach; a failed load leaves a null handle, which
    // the destructor checks.
    playPicture_ = LoadBitmapA(moduleInstance, MAKEINTRESOURCE(IDB_PLAY));
    stopPicture_ = LoadBitmapA(moduleInstance, MAKEINTRESOURCE(IDB_STOP));
}

KivPropExt::~KivPropExt()
{
    // The exception semaphore is not closed: it is the board library's own,
    // one for the whole process, and closed here it would be gone for every
    // other user of the library in the process, its number free for another
    // object.
    if (playPicture_) DeleteObject(playPicture_);
    if (stopPicture_) DeleteObject(stopPicture_);
    // The board can still be open here if Teardown never ran, for example when no page was ever
    // created.
    if (board_) {
        ZarPlyStopStreams(board_, 0);
        DropStreams();
        ZarDcClose(board_);
    }
    FreeAudioClipVideoLinks(&links_);
}

HRESULT KivPropExt::QueryInterface(REFIID iid, void** object)
{
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IShellExtInit)
        *object = static_cast<IShellExtInit*>(this);
    else if (iid == IID_IShellPropSheetExt)
        *object = static_cast<IShellPropSheetExt*>(this);
    else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

// Accepts exactly one selected file; any other number returns E_FAIL, so no page is added.
HRESULT KivPropExt::Initialize(LPCITEMIDLIST, IDataObject* selection, HKEY)
{
    if (!selection) return E_FAIL;
    FORMATETC format{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium{};
    if (FAILED(selection->GetData(&format, &medium))) return E_FAIL;
    auto drop = reinterpret_cast<HDROP>(medium.hGlobal);
    HRESULT hr = E_FAIL;
    // 0xFFFFFFFF asks for the number of dropped files rather than a name.
    if (DragQueryFileA(drop, 0xFFFFFFFF, nullptr, 0) == 1) {
        char path[MAX_PATH];
        DragQueryFileA(drop, 0, path, sizeof path);
        selected_ = path;
        hr = S_OK;
    }
    ReleaseStgMedium(&medium);
    if (hr != S_OK) return hr;
    const size_t n = selected_.size();
    // A case-insensitive check of the last four characters; only a .KVA file gets audioClip_ and a
    // link list.
    if (n >= 4 && strcasecmp(selected_.c_str() + n - 4, ".KVA") == 0) {
        audioClip_ = selected_;
        char name[260], code[12];
        // Frees any list left from an earlier call.
        FreeAudioClipVideoLinks(&links_);
        // On failure links_ stays empty, so Fill reads the .KVA file itself as a clip.
        if (!ReadAudioClipTapeInfo(audioClip_.c_str(), name, sizeof name, code, sizeof code, &audioHeader_))
            MessageBoxA(nullptr, "The audio clip file's tape information cannot be read.", "Error",
                        MB_OK | MB_ICONINFORMATION);
        else
            links_ = ReadAudioClipVideoLinks(audioClip_.c_str(), &audioHeader_);
    }
    return S_OK;
}

// Returns 1 for every message, which lets page creation go ahead.
UINT KivPropExt::PageCallback(HWND, UINT message, PROPSHEETPAGEA* page)
{
    // The page's reference on the object ends with the page.
    if (message == PSPCB_RELEASE) reinterpret_cast<KivPropExt*>(page->lParam)->Release();
    return 1;
}

HRESULT KivPropExt::AddPages(LPFNADDPROPSHEETPAGE add, LPARAM parameter)
{
    if (!add) return E_INVALIDARG;
    PROPSHEETPAGEA psp{};
    psp.dwSize = sizeof psp;
    // PSP_USEREFPARENT makes the sheet hold the module count for as long as the page exists.
    psp.dwFlags = PSP_USEREFPARENT | PSP_USECALLBACK;
    psp.hInstance = moduleInstance;
    psp.pszTemplate = MAKEINTRESOURCE(IDD_DETAILS);
    psp.pfnDlgProc = reinterpret_cast<DLGPROC>(DialogProc);
    psp.lParam = reinterpret_cast<LPARAM>(this);
    psp.pfnCallback = PageCallback;
    psp.pcRefParent = &moduleCount.value;
    HPROPSHEETPAGE page = CreatePropertySheetPageA(&psp);
    if (!page) return E_OUTOFMEMORY;
    // The page holds its own reference from here; PageCallback releases it at PSPCB_RELEASE.
    AddRef();  // released by the page's callback
    // If add refuses the page, destroying it runs the callback, which drops that reference.
    if (!add(page, parameter)) {
        DestroyPropertySheetPage(page);
        return E_FAIL;
    }
    return S_OK;
}

namespace {

// On process attach the resources are registered before any object loads them.
BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        moduleInstance = instance;
        RegisterDetailsResources(instance);
    }
    return TRUE;
}
ZAR_DLL_ENTRY("KivPropertyPage", DllMain);

}  // namespace

KIVSHELL_SERVER_EXPORTS(KivPropExt, CLSID_KIVPropExt, moduleCount, moduleInstance, kRegistryScript)

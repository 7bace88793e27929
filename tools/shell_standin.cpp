// The shell stand-in: handler look-ups in HKEY_CLASSES_ROOT, a CF_HDROP
// data object, and the calls a shell makes on its extensions.
#include "shell_standin.h"

#include <cstring>

#include "platform/shell/shlobj.h"
#include "platform/user/commctrl.h"
#include "platform/user/script.h"

namespace shellstandin {
namespace {

// Reads a REG_SZ value, the key's default one when 'value' is empty. One byte of the buffer is
// kept back, so the zero-filled buffer always ends the string. Any failure or other type returns
// "", which callers take to mean nothing registered.
std::string KeyText(HKEY root, const std::string& key, const char* value = "")
{
    HKEY h = nullptr;
    if (RegOpenKeyExA(root, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return {};
    char text[512] = {};
    DWORD size = sizeof text - 1, type = 0;
    const LSTATUS e = RegQueryValueExA(h, value, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(h);
    return e == ERROR_SUCCESS && type == REG_SZ ? std::string(text) : std::string();
}

std::vector<std::string> SubKeys(HKEY root, const std::string& key)
{
    std::vector<std::string> names;
    HKEY h = nullptr;
    if (RegOpenKeyExA(root, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return names;
    for (DWORD i = 0;; ++i) {
        char name[256];
        // RegEnumKeyExA overwrites 'chars' with the name's length, so it is reset before every
        // call; the first failing index, normally the one past the last key, ends the list.
        DWORD chars = sizeof name;
        if (RegEnumKeyExA(h, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.push_back(name);
    }
    RegCloseKey(h);
    return names;
}

// Returns the extension with its dot, as file types are keyed in HKEY_CLASSES_ROOT: "C:\a.b\clip"
// gives "" because its only dot lies before the last separator, and "clip.txt" gives ".txt".
std::string Extension(const std::string& path)
{
    const size_t dot = path.rfind('.');
    const size_t slash = path.find_last_of("\\/");
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    return path.substr(dot);
}

std::u16string Wide(const std::string& text)
{
    std::u16string out;
    // Each byte becomes one code unit of the same value, read as unsigned so bytes above 0x7F stay
    // positive.
    for (const char c : text) out += char16_t(uint8_t(c));
    return out;
}
std::string Narrow(const char16_t* text)
{
    std::string out;
    // Code units above 0xFF become '?', and a null pointer gives "".
    for (; text && *text; ++text) out += *text < 0x100 ? char(*text) : '?';
    return out;
}

// A selection as the shell hands it: CF_HDROP in a global block.
class DropDataObject final : public IDataObject {
public:
    explicit DropDataObject(const std::vector<std::string>& files) : files_(files) {}
    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (!object) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IDataObject) {
            *object = static_cast<IDataObject*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override
    {
        const ULONG left = --refs_;
        if (!left) delete this;
        return left;
    }
    HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) override
    {
        if (!format || !medium) return E_INVALIDARG;
        if (format->cfFormat != CF_HDROP) return DV_E_FORMATETC;
        if (!(format->tymed & TYMED_HGLOBAL)) return DV_E_TYMED;
        std::vector<const char*> paths;
        for (const std::string& f : files_) paths.push_back(f.c_str());
        medium->tymed = TYMED_HGLOBAL;
        // Each call builds a fresh global block from 'files_'. With pUnkForRelease null, the block
        // belongs to the caller once it is returned.
        medium->hGlobal = MakeDropFilesA(paths.data(), UINT(paths.size()));
        medium->pUnkForRelease = nullptr;
        return medium->hGlobal ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    HRESULT QueryGetData(FORMATETC* format) override
    {
        // Only the clipboard format is checked; the medium type is left to GetData.
        return format && format->cfFormat == CF_HDROP ? HRESULT(S_OK) : HRESULT(DV_E_FORMATETC);
    }
    HRESULT GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
    HRESULT SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
    HRESULT EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
    HRESULT DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return E_NOTIMPL; }
    HRESULT DUnadvise(DWORD) override { return E_NOTIMPL; }
    HRESULT EnumDAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }

private:
    ~DropDataObject() = default;
    std::vector<std::string> files_;
    ULONG refs_ = 1;
};

// Passed to AddPages as its callback; the LPARAM carries the vector that collects the pages in the
// order handlers add them.
BOOL CollectPage(HPROPSHEETPAGE page, LPARAM pages)
{
    reinterpret_cast<std::vector<HPROPSHEETPAGE>*>(pages)->push_back(page);
    return TRUE;
}

// Initialises COM for the scope. Every object made inside must be released before the scope ends,
// which is why the functions below release their interfaces within their loops.
struct ComApartment {
    ComApartment() { CoInitialize(nullptr); }
    ~ComApartment() { CoUninitialize(); }
};

}  // namespace

// Returns E_FAIL when the library does not load or lacks the export, otherwise whatever the export
// returns; the library is freed straight after the call.
long RegisterServer(const std::string& library, bool registering)
{
    HMODULE module = LoadLibraryA(library.c_str());
    if (!module) return E_FAIL;
    using Entry = HRESULT (*)();
    auto entry = reinterpret_cast<Entry>(reinterpret_cast<void (*)()>(
        GetProcAddress(module, registering ? "DllRegisterServer" : "DllUnregisterServer")));
    const HRESULT hr = entry ? entry() : E_FAIL;
    FreeLibrary(module);
    return hr;
}

SheetResult ShowProperties(const std::vector<std::string>& files, const std::function<void(HWND sheet)>& work)
{
    SheetResult result;
    if (files.empty()) {
        result.why = "no file";
        return result;
    }
    // The file type is looked up from the first file only; every file is still handed to each
    // handler in the selection.
    const std::string progId = KeyText(HKEY_CLASSES_ROOT, Extension(files[0]));
    if (progId.empty()) {
        result.why = "no file type registered for " + Extension(files[0]);
        return result;
    }
    const std::string handlersKey = progId + "\\shellex\\PropertySheetHandlers";
    ComApartment apartment;
    std::vector<HPROPSHEETPAGE> pages;
    HKEY progIdKey = nullptr;
    // The file type's key is given to each handler's Initialize; when it cannot be opened the
    // handlers get null.
    RegOpenKeyExA(HKEY_CLASSES_ROOT, progId.c_str(), 0, KEY_READ, &progIdKey);
    for (const std::string& name : SubKeys(HKEY_CLASSES_ROOT, handlersKey)) {
        // The handler's class: the key's value, or its name when that is one.
        std::string id = KeyText(HKEY_CLASSES_ROOT, handlersKey + "\\" + name);
        if (id.empty()) id = name;
        CLSID clsid;
        if (!GUIDFromStringA(id.c_str(), &clsid)) continue;
        IShellExtInit* init = nullptr;
        if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IShellExtInit,
                                    reinterpret_cast<void**>(&init))))
            continue;
        // 'handlers', 'initialised' and 'pages' count how far each handler got, so an empty sheet
        // can be explained.
        ++result.handlers;
        auto* selection = new DropDataObject(files);
        const HRESULT hr = init->Initialize(nullptr, selection, progIdKey);
        // Drops the creator's reference; a handler that keeps the selection holds its own.
        selection->Release();
        if (SUCCEEDED(hr)) {
            ++result.initialised;
            IShellPropSheetExt* sheet = nullptr;
            if (SUCCEEDED(init->QueryInterface(IID_IShellPropSheetExt, reinterpret_cast<void**>(&sheet)))) {
                sheet->AddPages(CollectPage, reinterpret_cast<LPARAM>(&pages));
                sheet->Release();
            }
        }
        init->Release();
    }
    if (progIdKey) RegCloseKey(progIdKey);
    result.pages = int(pages.size());
    if (pages.empty()) {
        if (result.why.empty()) result.why = "no handler added a page";
        return result;
    }
    const size_t slash = files[0].find_last_of('\\');
    const std::string caption = slash == std::string::npos ? files[0] : files[0].substr(slash + 1);
    PROPSHEETHEADERA header{};
    header.dwSize = sizeof header;
    // Modeless, so PropertySheetA returns the sheet window at once instead of running its own
    // loop, and 'work' can drive the sheet before it is destroyed.
    header.dwFlags = PSH_MODELESS | PSH_PROPTITLE | PSH_NOAPPLYNOW;
    header.pszCaption = caption.c_str();
    header.nPages = UINT(pages.size());
    header.phpage = pages.data();
    HWND sheet = reinterpret_cast<HWND>(PropertySheetA(&header));
    if (!sheet || sheet == reinterpret_cast<HWND>(-1)) {
        result.why = "the property sheet could not be made";
    } else if (work) {
        work(sheet);
    }
    if (sheet && sheet != reinterpret_cast<HWND>(-1)) DestroyWindow(sheet);
    for (HPROPSHEETPAGE page : pages) DestroyPropertySheetPage(page);
    return result;
}

// The sheet's current page, which is the first one unless something has switched tabs.
HWND FirstPage(HWND sheet) { return reinterpret_cast<HWND>(SendMessageA(sheet, PSM_GETCURRENTPAGEHWND, 0, 0)); }

MenuResult InvokeContextMenu(const std::vector<std::string>& files, HWND owner)
{
    MenuResult result;
    if (files.empty()) {
        result.why = "no file";
        return result;
    }
    const std::string progId = KeyText(HKEY_CLASSES_ROOT, Extension(files[0]));
    if (progId.empty()) {
        result.why = "no file type registered for " + Extension(files[0]);
        return result;
    }
    const std::string handlersKey = progId + "\\shellex\\ContextMenuHandlers";
    ComApartment apartment;
    HKEY progIdKey = nullptr;
    RegOpenKeyExA(HKEY_CLASSES_ROOT, progId.c_str(), 0, KEY_READ, &progIdKey);
    HMENU menu = CreatePopupMenu();
    IContextMenu* first = nullptr;
    for (const std::string& name : SubKeys(HKEY_CLASSES_ROOT, handlersKey)) {
        std::string id = KeyText(HKEY_CLASSES_ROOT, handlersKey + "\\" + name);
        if (id.empty()) id = name;
        CLSID clsid;
        if (!GUIDFromStringA(id.c_str(), &clsid)) continue;
        IShellExtInit* init = nullptr;
        if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IShellExtInit,
                                    reinterpret_cast<void**>(&init))))
            continue;
        ++result.handlers;
        auto* selection = new DropDataObject(files);
        const HRESULT hr = init->Initialize(nullptr, selection, progIdKey);
        selection->Release();
        IContextMenu* context = nullptr;
        if (SUCCEEDED(hr) && SUCCEEDED(init->QueryInterface(IID_IContextMenu, reinterpret_cast<void**>(&context)))) {
            const int before = GetMenuItemCount(menu);
            // Each handler appends at the end of the shared menu, with command ids from 1 to
            // 0x7FFF.
            context->QueryContextMenu(menu, UINT(before), 1, 0x7FFF, CMF_NORMAL);
            // Only the first handler that actually added items is kept for the invoke; the others
            // are released at once.
            if (!first && GetMenuItemCount(menu) > before)
                first = context;
            else
                context->Release();
        }
        init->Release();
    }
    // The listed items come from every handler that added any, not only the one that is invoked.
    for (int i = 0; i < GetMenuItemCount(menu); ++i) {
        char text[256] = {};
        GetMenuStringA(menu, UINT(i), text, sizeof text, MF_BYPOSITION);
        result.items.push_back(text);
    }
    DestroyMenu(menu);
    if (progIdKey) RegCloseKey(progIdKey);
    if (!first) {
        result.why = result.handlers ? "no handler added an item" : "no context-menu handler";
        return result;
    }
    CMINVOKECOMMANDINFO info{};
    info.cbSize = sizeof info;
    info.hwnd = owner;
    // Offsets count from the handler's own first item, so offset 0 is the first item that handler
    // added.
    info.lpVerb = nullptr;  // command offset 0
    result.invoked = SUCCEEDED(first->InvokeCommand(&info));
    first->Release();
    return result;
}

namespace {

// Waits (a step at a time) until the converter dialog's run has ended
// (Start disabled, button 2 no longer "Abort"), then takes the rows'
// statuses and closes it.
struct WaitForConversions {
    std::vector<std::string>* statuses;
    // While the run is still going, it sleeps 20 ms and schedules a copy of itself as the next
    // idle step, so it polls without spinning. Once the run has ended, it reads column 1 of each
    // list row, up to 127 characters, and clicks the close button.
    void operator()(HWND modal) const
    {
        HWND close = GetDlgItem(modal, IDCANCEL);
        if (IsWindowEnabled(GetDlgItem(modal, 201)) || user::script::Text(close) == "Abort") {
            Sleep(20);
            user::script::SetIdleSteps({*this});
            return;
        }
        HWND list = GetDlgItem(modal, 1000);
        if (statuses) {
            statuses->clear();
            const int rows = int(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0));
            for (int row = 0; row < rows; ++row) {
                char text[128] = {};
                LVITEMA item{};
                item.iSubItem = 1;
                item.pszText = text;
                item.cchTextMax = sizeof text;
                SendMessageA(list, LVM_GETITEMTEXTA, WPARAM(row), reinterpret_cast<LPARAM>(&item));
                statuses->push_back(text);
            }
        }
        user::script::Click(close);
    }
};

}  // namespace

// The steps run in order. Going by their parameter names, they click button 201 on the dialog,
// type the folder into the browser's path box, and click OK. Then comes the optional
// 'whileRunning' step, and last the wait that collects the statuses.
std::vector<std::function<void(HWND)>> ConvertDialogSteps(const std::string& folder,
                                                          std::vector<std::string>* statuses,
                                                          std::function<void(HWND)> whileRunning)
{
    std::vector<std::function<void(HWND)>> steps = {
        [](HWND dialog) { user::script::Click(GetDlgItem(dialog, 201)); },
        [folder](HWND browser) {
            HWND path = GetDlgItem(browser, kBrowsePathId);
            SetWindowTextA(path, folder.c_str());
            // The EN_CHANGE notice is sent by hand, as typing would send it, so the browser acts
            // on the new path text.
            SendMessageA(browser, WM_COMMAND, MAKEWPARAM(kBrowsePathId, EN_CHANGE), reinterpret_cast<LPARAM>(path));
        },
        [](HWND browser) { user::script::Click(GetDlgItem(browser, IDOK)); },
    };
    if (whileRunning) steps.push_back(whileRunning);
    steps.push_back(WaitForConversions{statuses});
    return steps;
}

bool InfoTip(const std::string& file, std::string& tip)
{
    // The handler class is the default value of a fixed ShellEx subkey under the extension; a
    // missing or malformed value fails the GUID parse.
    const std::string id =
        KeyText(HKEY_CLASSES_ROOT, Extension(file) + "\\ShellEx\\{00021500-0000-0000-C000-000000000046}");
    CLSID clsid;
    if (!GUIDFromStringA(id.c_str(), &clsid)) {
        tip = "no info tip handler for " + Extension(file);
        return false;
    }
    ComApartment apartment;
    IPersistFile* persist = nullptr;
    if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IPersistFile,
                                reinterpret_cast<void**>(&persist)))) {
        tip = "the info tip handler " + id + " could not be made";
        return false;
    }
    const std::u16string wide = Wide(file);
    // The result of Load is not checked; a load that failed shows up when the handler gives no
    // tip.
    persist->Load(wide.c_str(), STGM_READ);
    IQueryInfo* query = nullptr;
    bool ok = false;
    if (SUCCEEDED(persist->QueryInterface(IID_IQueryInfo, reinterpret_cast<void**>(&query)))) {
        LPWSTR text = nullptr;
        ok = SUCCEEDED(query->GetInfoTip(0, &text));
        tip = ok ? Narrow(text) : "the handler gave no tip";
        // The tip string is allocated by the handler and freed here, whether or not GetInfoTip
        // succeeded.
        CoTaskMemFree(text);
        query->Release();
    }
    persist->Release();
    return ok;
}

std::vector<std::string> ColumnTexts(const std::string& folder)
{
    std::vector<std::string> lines;
    ComApartment apartment;
    std::vector<std::string> files;
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            // Only plain files are asked about; subfolders are skipped.
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) files.push_back(found.cFileName);
        } while (FindNextFileA(find, &found));
        FindClose(find);
    }
    const std::string handlers = "Folder\\Shellex\\ColumnHandlers";
    // Under ColumnHandlers the subkey names themselves are the class ids; no default value is
    // read.
    for (const std::string& id : SubKeys(HKEY_CLASSES_ROOT, handlers)) {
        CLSID clsid;
        IColumnProvider* column = nullptr;
        if (!GUIDFromStringA(id.c_str(), &clsid) ||
            FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IColumnProvider,
                                    reinterpret_cast<void**>(&column))))
            continue;
        SHCOLUMNINIT init{};
        const std::u16string wideFolder = Wide(folder);
        // At most MAX_PATH-1 characters are copied, two bytes each, into the zeroed struct, so the
        // folder name always ends in a zero.
        std::memcpy(init.wszFolder, wideFolder.c_str(), std::min<size_t>(wideFolder.size(), MAX_PATH - 1) * 2);
        column->Initialize(&init);
        std::vector<SHCOLUMNINFO> columns;
        for (DWORD i = 0;; ++i) {
            SHCOLUMNINFO info{};
            // Anything but S_OK, S_FALSE included, ends the column list.
            if (column->GetColumnInfo(i, &info) != S_OK) break;
            columns.push_back(info);
        }
        for (const std::string& file : files) {
            SHCOLUMNDATA item{};
            const std::u16string path = Wide(folder + "\\" + file);
            // Paths of MAX_PATH characters or more are skipped, so the copy and its zero always
            // fit in wszFile.
            if (path.size() >= MAX_PATH) continue;
            std::memcpy(item.wszFile, path.c_str(), path.size() * 2);
            const size_t dot = path.rfind(u'.');
            // pwszExt points at the last dot in the copied path, or at its ending zero when there
            // is none: "d\clip.txt" gives ".txt".
            item.pwszExt = item.wszFile + (dot == std::u16string::npos ? path.size() : dot);
            for (const SHCOLUMNINFO& info : columns) {
                VARIANT value;
                VariantInit(&value);
                if (column->GetItemData(&info.scid, &item, &value) == S_OK) {
                    // BSTR values are narrowed and LPSTR ones copied; any other type prints as
                    // "?". Only S_OK answers give a line, of the form "file: title = text".
                    const std::string text = value.vt == VT_BSTR ? Narrow(value.bstrVal)
                                             : value.vt == VT_LPSTR ? std::string(value.pszVal ? value.pszVal : "")
                                                                    : std::string("?");
                    lines.push_back(file + ": " + Narrow(info.wszTitle) + " = " + text);
                }
                VariantClear(&value);
            }
        }
        column->Release();
    }
    return lines;
}

}  // namespace shellstandin

// KivCol: the in-process server of the "Video Standard" column of folder
// views, class "KivColInfo" (IColumnProvider). It reads only each clip
// file's header and chunk headers.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "platform/shell/shlobj.h"
#include "platform/user/user.h"
#include "shell/common/com_server.h"
#include "shell/common/kiv_clip_file.h"

namespace {

// The same GUID appears as a string in the registry script below; the two must stay equal.
constexpr CLSID CLSID_KivColInfo = {0xFE3DA6BA, 0xD7D2, 0x4119, {0x85, 0xE6, 0xF2, 0xA3, 0x95, 0x81, 0x22, 0x34}};
// The column's property: the format identifier of the summary information
// and property 1.
constexpr GUID kColumnFormat = {0xB62F5910, 0x6528, 0x11D1, {0x96, 0x11, 0x00, 0x00, 0xF8, 0x1E, 0x0D, 0x0D}};
constexpr DWORD kColumnProperty = 1;
constexpr UINT IDS_KIVCOL_NAME = 100;

// Shared by every KivColInfo and handed, with the instance, to the server exports at the end.
kivshell::ModuleCount moduleCount;
HINSTANCE moduleInstance = nullptr;

// Registers the version-dependent and version-independent ProgIDs, the apartment-threaded
// in-process class, the class as a folder column handler, and its entry in the approved shell
// extensions under HKLM.
constexpr char kRegistryScript[] = R"(
HKCR {
    KivCol.KivColInfo.1 = s 'KivColInfo Class' { CLSID = s '{FE3DA6BA-D7D2-4119-85E6-F2A395812234}' }
    KivCol.KivColInfo = s 'KivColInfo Class' {
        CLSID = s '{FE3DA6BA-D7D2-4119-85E6-F2A395812234}'
        CurVer = s 'KivCol.KivColInfo.1'
    }
    NoRemove CLSID {
        ForceRemove {FE3DA6BA-D7D2-4119-85E6-F2A395812234} = s 'KivColInfo Class' {
            ProgID = s 'KivCol.KivColInfo.1'
            VersionIndependentProgID = s 'KivCol.KivColInfo'
            InprocServer32 = s '%MODULE%' { val ThreadingModel = s 'Apartment' }
            TypeLib = s '{83321DE9-0DAF-4127-AB65-78910396C0C5}'
        }
    }
    NoRemove Folder { NoRemove Shellex { NoRemove ColumnHandlers {
        ForceRemove {FE3DA6BA-D7D2-4119-85E6-F2A395812234} = s 'KIV Media File Column Provider'
    } } }
}
HKLM { NoRemove Software { NoRemove Microsoft { NoRemove Windows { NoRemove CurrentVersion {
    NoRemove 'Shell Extensions' { NoRemove Approved {
        val {FE3DA6BA-D7D2-4119-85E6-F2A395812234} = s 'KIV Media File Column Provider'
    } }
} } } } }
)";

// Copies at most chars - 1 characters and a terminator.
void CopyWide(WCHAR* to, size_t chars, const char* text)
{
    const std::u16string wide = kivshell::ToWide(text);
    // 'chars' must be at least 1: with 0, chars - 1 wraps and the copy is unbounded. Longer text
    // is cut, so the result always ends in a terminator.
    const size_t n = std::min(wide.size(), chars - 1);
    std::memcpy(to, wide.data(), n * sizeof(WCHAR));
    to[n] = 0;
}

bool IsKivExtension(const WCHAR* ext)
{
    if (!ext) return false;
    const std::string text = kivshell::ToAnsi(ext);
    // OR-ing 0x20 folds ASCII letters to lower case, so ".KIV" and ".Kiv" match; ".kivx" fails on
    // the length check.
    return text.size() == 4 && text[0] == '.' && (text[1] | 0x20) == 'k' && (text[2] | 0x20) == 'i' &&
           (text[3] | 0x20) == 'v';
}

class KivColInfo final : public kivshell::RefCounted<IColumnProvider> {
public:
    explicit KivColInfo(kivshell::ModuleCount& module) : RefCounted<IColumnProvider>(module) {}

    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (!object) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IColumnProvider) {
            *object = static_cast<IColumnProvider*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT Initialize(LPCSHCOLUMNINIT init) override
    {
        if (!init) return E_INVALIDARG;
        folder_ = kivshell::ToAnsi(init->wszFolder);
        return S_OK;
    }
    HRESULT GetColumnInfo(DWORD index, SHCOLUMNINFO* info) override
    {
        // The provider offers one column, at index 0; S_FALSE for any other index tells the shell
        // there are no more columns.
        if (index != 0) return S_FALSE;
        if (!info) return E_POINTER;
        // Zeroing first leaves every field not set below at 0.
        std::memset(info, 0, sizeof *info);
        info->scid.fmtid = kColumnFormat;
        info->scid.pid = kColumnProperty;
        info->vt = VT_LPSTR;
        info->fmt = LVCFMT_LEFT;
        info->cChars = 16;
        info->csFlags = SHCOLSTATE_TYPE_STR;
        CopyWide(info->wszTitle, std::size(info->wszTitle), "Video Standard");
        CopyWide(info->wszDescription, std::size(info->wszDescription),
                 "Indicates the video standard of KIV Media Files");
        return S_OK;
    }
    HRESULT GetItemData(LPCSHCOLUMNID, LPCSHCOLUMNDATA item, VARIANT* data) override
    {
        if (!item || !data) return E_POINTER;
        // Files without a .kiv extension get S_FALSE and 'data' is not touched.
        if (!IsKivExtension(item->pwszExt)) return S_FALSE;
        const std::string path = kivshell::ToAnsi(item->wszFile);
        const KivClipSummary clip = ReadKivClipSummary(path.c_str());
        // A clip that cannot be read or is invalid still yields S_OK, with an empty string as the
        // cell's value.
        const std::string text = clip.status == KivClipSummary::Ok ? KivStandardText(clip.fill) : std::string();
        const std::u16string wide = kivshell::ToWide(text);
        VariantInit(data);
        data->vt = VT_BSTR;
        // The length is passed explicitly, so an empty text gives a zero-length BSTR; only a
        // failed allocation returns E_OUTOFMEMORY.
        data->bstrVal = SysAllocStringLen(wide.c_str(), UINT(wide.size()));
        return data->bstrVal ? S_OK : E_OUTOFMEMORY;
    }

private:
    std::string folder_;
};

BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    // The instance is recorded only on process attach and is later passed to the server exports.
    if (reason == DLL_PROCESS_ATTACH) {
        moduleInstance = instance;
        RegisterStringResource(instance, IDS_KIVCOL_NAME, "KivCol");
    }
    return TRUE;
}
ZAR_DLL_ENTRY("KivCol", DllMain);

}  // namespace

KIVSHELL_SERVER_EXPORTS(KivColInfo, CLSID_KivColInfo, moduleCount, moduleInstance, kRegistryScript)

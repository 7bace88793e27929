// KivExt: the in-process server of the info tip of KIV media files, class
// "KivTip" (IPersistFile to be given the file, IQueryInfo for the tip).
#include <cstring>
#include <string>

#include "kiv_tip_text.h"
#include "platform/shell/shlobj.h"
#include "shell/common/com_server.h"

namespace {

// The class id that the registry script below names in each of its CLSID entries and under the
// file type's ShellEx key, so a change here must be made in every one of those places too.
constexpr CLSID CLSID_KivTip = {0x112CE09D, 0x1B63, 0x4e42, {0x97, 0x11, 0x7F, 0x5A, 0xF3, 0x1E, 0x61, 0x63}};

// Counts the module's live objects; each KivTip hands it to RefCounted in its constructor.
kivshell::ModuleCount moduleCount;
// Set once on process attach, before any object exists, and read by GetInfoTip to find the
// module's strings.
HINSTANCE moduleInstance = nullptr;

// The same class id is written out in full in every entry here and must match CLSID_KivTip above.
constexpr char kRegistryScript[] = R"(
HKCR {
    KivExt.KivTip.1 = s 'KivTip Class' { CLSID = s '{112CE09D-1B63-4e42-9711-7F5AF31E6163}' }
    KivExt.KivTip = s 'KivTip Class' {
        CLSID = s '{112CE09D-1B63-4e42-9711-7F5AF31E6163}'
        CurVer = s 'KivExt.KivTip.1'
    }
    NoRemove CLSID {
        ForceRemove {112CE09D-1B63-4e42-9711-7F5AF31E6163} = s 'KivTip Class' {
            ProgID = s 'KivExt.KivTip.1'
            VersionIndependentProgID = s 'KivExt.KivTip'
            InprocServer32 = s '%MODULE%' { val ThreadingModel = s 'Apartment' }
            TypeLib = s '{E073CAD5-7A27-4788-B64E-4F48BEDD2ED1}'
        }
    }
    NoRemove .KIV { NoRemove ShellEx {
        {00021500-0000-0000-C000-000000000046} = s '{112CE09D-1B63-4e42-9711-7F5AF31E6163}'
    } }
}
HKLM { NoRemove Software { NoRemove Microsoft { NoRemove Windows { NoRemove CurrentVersion {
    NoRemove 'Shell Extensions' { NoRemove Approved {
        val {112CE09D-1B63-4e42-9711-7F5AF31E6163} = s 'KIV Media File information'
    } }
} } } } }
)";

// RefCounted keeps the single count on the IPersistFile side, and the IQueryInfo side forwards
// AddRef and Release to it, so both interfaces share that one count.
class KivTip final : public kivshell::RefCounted<IPersistFile>, public IQueryInfo {
public:
    explicit KivTip(kivshell::ModuleCount& module) : RefCounted<IPersistFile>(module)
    {
        // On failure malloc_ stays null, and GetInfoTip then returns E_FAIL instead of building
        // any text.
        if (FAILED(SHGetMalloc(&malloc_))) malloc_ = nullptr;
    }

    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (!object) return E_POINTER;
        // IUnknown is answered through the IPersistFile side, so every query for it yields the
        // same pointer.
        if (iid == IID_IUnknown || iid == IID_IPersist || iid == IID_IPersistFile)
            *object = static_cast<IPersistFile*>(this);
        else if (iid == IID_IQueryInfo)
            *object = static_cast<IQueryInfo*>(this);
        else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        // A successful query hands the caller its own reference.
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return RefCounted<IPersistFile>::AddRef(); }
    ULONG Release() override { return RefCounted<IPersistFile>::Release(); }

    // IPersistFile: only Load means anything to a tip.
    HRESULT GetClassID(CLSID*) override { return E_NOTIMPL; }
    HRESULT IsDirty() override { return E_NOTIMPL; }
    // Only stores the path, so a file that cannot be read still loads with S_OK and is reported
    // through the tip's text.
    HRESULT Load(LPCOLESTR fileName, DWORD) override
    {
        // Narrowed because BuildKivTip takes a char path.
        path_ = kivshell::ToAnsi(fileName);
        return S_OK;
    }
    HRESULT Save(LPCOLESTR, BOOL) override { return E_NOTIMPL; }
    HRESULT SaveCompleted(LPCOLESTR) override { return E_NOTIMPL; }
    HRESULT GetCurFile(LPOLESTR* fileName) override
    {
        if (fileName) *fileName = nullptr;
        return E_NOTIMPL;
    }

    // IQueryInfo
    HRESULT GetInfoTip(DWORD, LPWSTR* tip) override
    {
        if (!tip) return E_POINTER;
        *tip = nullptr;
        if (!malloc_) return E_FAIL;
        // The text is built anew from path_ on each call; if Load was never called, path_ is
        // empty.
        const std::u16string text = kivshell::ToWide(BuildKivTip(moduleInstance, path_.c_str()));
        // Room for the terminator too: a 10-character text takes (10 + 1) * 2 = 22 bytes, from the
        // shell allocator so the caller can free it.
        auto* out = static_cast<LPWSTR>(malloc_->Alloc((text.size() + 1) * sizeof(char16_t)));
        if (!out) return E_OUTOFMEMORY;
        // The copy includes the terminating zero.
        std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(char16_t));
        *tip = out;
        return S_OK;
    }
    HRESULT GetInfoFlags(DWORD* flags) override
    {
        if (flags) *flags = 0;
        return E_NOTIMPL;
    }

private:
    // Private, so the object is destroyed only through Release.
    ~KivTip() override
    {
        if (malloc_) malloc_->Release();
    }
    std::string path_;
    IMalloc* malloc_ = nullptr;
};

// Runs on process attach, so moduleInstance and the strings are ready before any GetInfoTip call.
BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        moduleInstance = instance;
        RegisterKivExtStrings(instance);
    }
    return TRUE;
}
ZAR_DLL_ENTRY("KivExt", DllMain);

}  // namespace

KIVSHELL_SERVER_EXPORTS(KivTip, CLSID_KivTip, moduleCount, moduleInstance, kRegistryScript)

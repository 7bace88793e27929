// The converters' shell: the context-menu handler of a file type, the
// dialog that lists the selected files, asks for a folder and converts the
// files one after another on a worker thread, and the start of each file
// (output name, space and overwrite questions). The format converters plug
// in as one call per file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell/shlobj.h"
#include "platform/user/user.h"
#include "shell/common/com_server.h"
#include "shell/common/kiv_convert.h"

struct ConverterKind {
    const char* formatName;  // "OTQ", "QLF" in the result texts
    const char* caption;     // the message boxes' caption
    bool alphaPass;          // the status shows "a" during a second pass
    int (*convert)(const char* source, HANDLE output, KivConvertProgress* progress);
};

// The Status column's text of a result code.
std::string ConvertResultText(const ConverterKind& kind, int code);
// "<folder><name without its last extension>.kiv", or "" when the path
// does not fit in 260 characters.
std::string ConvertOutputPath(const std::string& folder, const std::string& source);
// The bytes a conversion of 'sourceBytes' asks to have free: 10 % more.
inline uint64_t ConvertSpaceNeeded(uint64_t sourceBytes) { return sourceBytes + sourceBytes * 10 / 100; }

inline constexpr int IDD_CONVERT = 102;
inline constexpr int IDC_CONVERT_LIST = 1000;
inline constexpr int IDC_CONVERT_START = 201;
inline constexpr UINT WM_CONVERT_DONE = WM_USER + 2;

// What a converter adds to the shell's dialog (its own dialog resource,
// settings and checks) and how it starts and converts each file instead of
// the shell's plain way. Lives as long as the dialog; the worker calls
// Convert while the dialog waits, with the controls of the run disabled.
class ConvertDialogExtension {
public:
    virtual ~ConvertDialogExtension() = default;
    virtual int DialogId() const = 0;
    virtual void Init(HWND dialog) = 0;
    virtual void Notify(HWND dialog, const NMHDR* header) = 0;
    // "&Start Conversion": false when the run must not start (the user was
    // told why); else it may root the folder browser and filter its OK.
    virtual bool BeforeBrowse(HWND dialog, BROWSEINFOA* browse) = 0;
    // The folder is chosen and the run begins.
    virtual void RunStarts(HWND dialog) = 0;
    // "&Close" while idle, before the dialog ends.
    virtual void Closing(HWND dialog) = 0;
    // The bytes the conversion of 'source' ('sourceBytes' long) asks to have free.
    virtual uint64_t SpaceNeeded(const std::string& source, uint64_t sourceBytes) = 0;
    // True when the run's files are made by someone else at the output
    // path (a board recording them): the shell opens no output file, asks
    // no space question, and leaves the output alone when a file fails.
    virtual bool MakesItsOwnOutput() const { return false; }
    // 'output' is the output file open for writing, or null when the
    // converter makes its own output at 'outputPath'.
    virtual int Convert(const char* source, const char* outputPath, HANDLE output, KivConvertProgress* progress) = 0;
};

// The dialog's template, registered under the module.
void RegisterConvertDialog(HINSTANCE module);
// A taller variant: 'extra' items between the list (which ends at y 142)
// and the buttons, 'extraHeight' dialog units more; 'storage' holds it for
// as long as it stays registered.
struct ConvertDialogTemplate {
    std::vector<DLGITEM> items;
    DLGTEMPLATEA dialog{};
};
void RegisterConvertDialog(HINSTANCE module, ConvertDialogTemplate* storage, int id, const DLGITEM* extra,
                           int extraCount, short extraHeight);
// Runs the modal dialog over the files of 'drop'. The free-space query
// answers with the bytes available to the caller (GetDiskFreeSpaceExA
// when null).
using FreeSpaceQuery = std::function<bool(const std::string& folder, uint64_t* bytes)>;
INT_PTR RunConvertDialog(HINSTANCE module, HWND owner, HDROP drop, const ConverterKind& kind,
                         FreeSpaceQuery freeSpace = nullptr, ConvertDialogExtension* extension = nullptr);

namespace kivshell {

// The context-menu handler of a converter's file types: one item,
// "Convert to KIV media files", which runs the dialog over the selection.
class ConvertMenu : public RefCounted<IShellExtInit>, public IContextMenu {
public:
    ConvertMenu(ModuleCount& module, HINSTANCE instance, const ConverterKind& kind)
        : RefCounted<IShellExtInit>(module), instance_(instance), kind_(kind)
    {
    }
    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override { return RefCounted<IShellExtInit>::AddRef(); }
    ULONG Release() override { return RefCounted<IShellExtInit>::Release(); }
    HRESULT Initialize(LPCITEMIDLIST folder, IDataObject* selection, HKEY progIdKey) override;
    HRESULT QueryContextMenu(HMENU menu, UINT index, UINT first, UINT last, UINT flags) override;
    HRESULT InvokeCommand(LPCMINVOKECOMMANDINFO info) override;
    HRESULT GetCommandString(UINT_PTR command, UINT type, UINT* reserved, LPSTR name, UINT chars) override;

protected:
    ~ConvertMenu() override;
    // The dialog's additions of a converter that has some (none by default).
    virtual std::unique_ptr<ConvertDialogExtension> MakeExtension() { return nullptr; }

private:
    HINSTANCE instance_;
    const ConverterKind& kind_;
    IDataObject* selection_ = nullptr;
};

// The menu of a converter that adds nothing to the dialog: its kind and
// the module it lives in, fixed at compile time.
template <const ConverterKind& Kind, HINSTANCE& Instance>
class PlainConvertMenu final : public ConvertMenu {
public:
    explicit PlainConvertMenu(ModuleCount& module) : ConvertMenu(module, Instance, Kind) {}
};

// DllMain's work for a converter server whose dialog is the plain one:
// the module noted and dialog 102 registered under it at process attach.
inline BOOL AttachConvertServer(HINSTANCE instance, DWORD reason, HINSTANCE* module)
{
    if (reason == DLL_PROCESS_ATTACH) {
        *module = instance;
        RegisterConvertDialog(instance);
    }
    return TRUE;
}

}  // namespace kivshell

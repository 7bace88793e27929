// The converters' shell. The dialog thread owns the list and the rows; the
// worker of the file being converted writes the counter and the percent
// and reads the abort flag (aligned words), and posts WM_CONVERT_DONE when
// it ends.
#include "shell/common/convert_shell.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

#include "platform/user/commctrl.h"
#include "platform/user/user.h"

namespace {

// Widened to UTF-16 one byte at a time in GetCommandString, so each character comes out right only
// while this text stays ASCII.
constexpr char kMenuText[] = "Convert to KIV media files";
constexpr char kBrowseTitle[] = "Please select a folder to store the KIV media files";
// The status timer's id, checked in WM_TIMER. It is set to fire every 1000 ms while a worker runs,
// and killed in Done.
constexpr UINT_PTR kTimer = 1;

// The plain dialog's items. The list spans y 32 to 142. The taller variant copies these items and
// moves only the Start and Close buttons down by its extra height.
const DLGITEM kConvertItems[] = {
    {"Static", "KIV Media Conversion Utility", -1, 0, 40, 7, 200, 8, 0},
    {"Static", "Converts the files below into KIV media files.", -1, 0, 40, 18, 200, 8, 0},
    {WC_LISTVIEWA, "", IDC_CONVERT_LIST, LVS_REPORT | WS_BORDER | WS_TABSTOP, 7, 32, 250, 110, 0},
    {"Button", "&Start Conversion", IDC_CONVERT_START, BS_DEFPUSHBUTTON | WS_TABSTOP, 80, 150, 80, 14, 0},
    {"Button", "&Close", IDCANCEL, WS_TABSTOP, 177, 150, 80, 14, 0},
};
const DLGTEMPLATEA kConvertDialog{IDD_CONVERT, "KIV Media Conversion Utility",
                                  WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 0, 0, 264, 171, kConvertItems,
                                  int(std::size(kConvertItems)), 0, nullptr};

// One file's job, filled on StartOne's stack. The worker copies it before signalling 'start', so
// the block only has to live until that event is set.
struct WorkerBlock {
    HANDLE start;
    HWND dialog;
    char source[MAX_PATH];
    char output[MAX_PATH];
    HANDLE file;
    KivConvertProgress* progress;
    const ConverterKind* kind;
    ConvertDialogExtension* extension;
};

// The worker thread of one file. It converts through the extension when there is one, else through
// the kind's converter, and its exit code is the result code that Done reads back.
DWORD Worker(LPVOID parameter)
{
    // The copy must come before SetEvent, because StartOne returns as soon as the event is set and
    // its block goes away.
    WorkerBlock block = *static_cast<WorkerBlock*>(parameter);
    SetEvent(block.start);
    const int result = block.extension
                           ? block.extension->Convert(block.source, block.output, block.file, block.progress)
                           : block.kind->convert(block.source, block.file, block.progress);
    // A file the shell opened is its own to remove again.
    if (block.file) {
        // 'file' is null when the extension makes its own output, since AskToReplace returns null.
        // Such output is neither closed nor deleted here.
        CloseHandle(block.file);
        if (result != KIV_CONVERT_OK) DeleteFileA(block.output);
    }
    // Posted rather than sent. Done waits for this thread to end, and a blocking send from here
    // would keep it from ending.
    PostMessageA(block.dialog, WM_CONVERT_DONE, 0, 0);
    return DWORD(result);
}

// The state of one modal run. It lives on RunConvertDialog's stack, and its address sits in the
// dialog's DWLP_USER slot.
class ConvertDialog {
public:
    ConvertDialog(HDROP drop, const ConverterKind& kind, FreeSpaceQuery freeSpace, ConvertDialogExtension* extension)
        : drop_(drop), kind_(kind), freeSpace_(std::move(freeSpace)), extension_(extension)
    {
        // Index 0xFFFFFFFF makes DragQueryFileA return the number of dropped files.
        count_ = DragQueryFileA(drop, 0xFFFFFFFF, nullptr, 0);
        // By default, free space means the bytes available to the caller on the folder's volume; a
        // failed query counts as false.
        if (!freeSpace_)
            freeSpace_ = [](const std::string& folder, uint64_t* bytes) {
                ULARGE_INTEGER available{}, total{}, free{};
                if (!GetDiskFreeSpaceExA(folder.c_str(), &available, &total, &free)) return false;
                *bytes = available.QuadPart;
                return true;
            };
    }
    static INT_PTR Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

private:
    void Init(HWND dialog);
    void Start();
    void StartNextFile();
    HANDLE StartOne(const std::string& source);
    // The output file created for writing (after the space and overwrite
    // questions), or INVALID_HANDLE_VALUE when the file is not converted.
    HANDLE OpenOutput(const std::string& source, const std::string& output, uint64_t size);
    // For a converter that makes its own output: an existing file deleted
    // once the user agrees; null to go on, INVALID_HANDLE_VALUE when not.
    HANDLE AskToReplace(const std::string& output);
    bool AskOverwrite(const std::string& output) const;
    void Done();
    void Tick();
    void SetStatus(int row, const std::string& text);
    std::string SourceOf(UINT index) const
    {
        char path[MAX_PATH] = {};
        DragQueryFileA(drop_, index, path, sizeof path);
        return path;
    }
    int Ask(const std::string& text) const
    {
        // MB_DEFBUTTON2 makes No the default, so pressing Enter declines.
        return MessageBoxA(dialog_, text.c_str(), kind_.caption, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
    }

    HDROP drop_;
    const ConverterKind& kind_;
    FreeSpaceQuery freeSpace_;
    ConvertDialogExtension* extension_;
    UINT count_ = 0;
    HWND dialog_ = nullptr, list_ = nullptr;
    std::string folder_;
    // The file, and the list row, being worked on; -1 before a run, so StartNextFile's
    // pre-increment begins at 0.
    int index_ = -1;
    // Null whenever no conversion runs. Its null-ness decides whether Cancel aborts the run or
    // ends the dialog.
    HANDLE worker_ = nullptr;
    // Shared with the worker, which writes counter, percent and alphaPass and reads abort.
    KivConvertProgress progress_;
};

void ConvertDialog::Init(HWND dialog)
{
    dialog_ = dialog;
    list_ = GetDlgItem(dialog, IDC_CONVERT_LIST);
    const char* titles[2] = {"Filename", "Status"};
    const int widths[2] = {214, 145};
    for (int c = 0; c < 2; ++c) {
        LVCOLUMNA column{};
        column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
        column.cx = widths[c];
        column.pszText = const_cast<LPSTR>(titles[c]);
        column.iSubItem = c;
        SendMessageA(list_, LVM_INSERTCOLUMNA, WPARAM(c), reinterpret_cast<LPARAM>(&column));
    }
    for (UINT i = 0; i < count_; ++i) {
        std::string path = SourceOf(i);
        LVITEMA item{};
        item.mask = LVIF_TEXT;
        // Row i is file i, so SetStatus can address a file's row by its index.
        item.iItem = int(i);
        item.pszText = path.data();
        SendMessageA(list_, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item));
    }
    if (extension_) extension_->Init(dialog);
}

void ConvertDialog::SetStatus(int row, const std::string& text)
{
    LVITEMA item{};
    // Sub-item 1 is the Status column.
    item.iSubItem = 1;
    item.pszText = const_cast<LPSTR>(text.c_str());
    SendMessageA(list_, LVM_SETITEMTEXTA, WPARAM(row), reinterpret_cast<LPARAM>(&item));
}

void ConvertDialog::Start()
{
    BROWSEINFOA browse{};
    browse.hwndOwner = dialog_;
    browse.lpszTitle = kBrowseTitle;
    browse.ulFlags = BIF_RETURNONLYFSDIRS;
    if (extension_ && !extension_->BeforeBrowse(dialog_, &browse)) return;
    LPITEMIDLIST chosen = SHBrowseForFolderA(&browse);
    // The shell frees any root an extension set in BeforeBrowse, so the extension hands that ID
    // list over with CoTaskMemFree ownership.
    if (browse.pidlRoot) CoTaskMemFree(const_cast<LPITEMIDLIST>(browse.pidlRoot));
    if (!chosen) return;
    char path[MAX_PATH] = {};
    const BOOL named = SHGetPathFromIDListA(chosen, path);
    CoTaskMemFree(chosen);
    if (!named || !path[0]) return;
    folder_ = path;
    // A trailing backslash lets ConvertOutputPath append the name directly, e.g. "D:\out" becomes
    // "D:\out\", giving "D:\out\clip.kiv".
    if (folder_.back() != '\\') folder_ += '\\';
    if (extension_) extension_->RunStarts(dialog_);
    // Cleared so that an abort from an earlier run does not stop this one.
    progress_.abort = 0;
    index_ = -1;
    EnableWindow(GetDlgItem(dialog_, IDC_CONVERT_START), FALSE);
    StartNextFile();
    // When at least one file started, Cancel becomes Abort and the status ticks each second. When
    // none could start, the run ends here with a beep.
    if (worker_) {
        SetDlgItemTextA(dialog_, IDCANCEL, "Abort");
        SetTimer(dialog_, kTimer, 1000, nullptr);
    } else {
        MessageBeep(MB_ICONEXCLAMATION);
    }
}

void ConvertDialog::StartNextFile()
{
    // Files that cannot start are marked "Cancelled" and passed over. After an abort the loop
    // stops at once: with three files and an abort during file 0, files 1 and 2 get no status.
    while (++index_ < int(count_) && !progress_.abort) {
        worker_ = StartOne(SourceOf(UINT(index_)));
        SendMessageA(list_, LVM_ENSUREVISIBLE, WPARAM(index_), FALSE);
        if (worker_) {
            SetStatus(index_, "Initializing...");
            return;
        }
        SetStatus(index_, "Cancelled");
    }
}

// Returns the running worker's handle, or null to skip the file: output path too long, source
// unreadable or empty, the user said No, or no thread could be made.
HANDLE ConvertDialog::StartOne(const std::string& source)
{
    const std::string output = ConvertOutputPath(folder_, source);
    if (output.empty()) return nullptr;
    uint64_t size = 0;
    HANDLE in = CreateFileA(source.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (in != INVALID_HANDLE_VALUE) {
        LARGE_INTEGER bytes{};
        if (GetFileSizeEx(in, &bytes)) size = uint64_t(bytes.QuadPart);
        CloseHandle(in);
    }
    // Zero covers both a source that could not be opened and an empty one.
    if (size == 0) return nullptr;
    // A converter that makes its own output gets only the overwrite question. No space check is
    // done, and the file handle is null.
    HANDLE out = extension_ && extension_->MakesItsOwnOutput() ? AskToReplace(output) : OpenOutput(source, output, size);
    if (out == INVALID_HANDLE_VALUE) return nullptr;
    WorkerBlock block{};
    block.start = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    block.dialog = dialog_;
    std::snprintf(block.source, sizeof block.source, "%s", source.c_str());
    std::snprintf(block.output, sizeof block.output, "%s", output.c_str());
    block.file = out;
    block.progress = &progress_;
    block.kind = &kind_;
    block.extension = extension_;
    // Reset before the thread starts, so the first Tick does not show the previous file's numbers.
    progress_.counter = 0;
    progress_.percent = 0;
    progress_.alphaPass = 0;
    HANDLE thread = block.start ? CreateThread(nullptr, 0, Worker, &block, 0, nullptr) : nullptr;
    if (!thread) {
        if (block.start) CloseHandle(block.start);
        if (out) CloseHandle(out);
        return nullptr;
    }
    // Waits until the worker has copied 'block', which lives in this frame.
    WaitForSingleObject(block.start, INFINITE);
    SetThreadPriority(thread, THREAD_PRIORITY_BELOW_NORMAL);
    CloseHandle(block.start);
    return thread;
}

// Example: a 1,000,000-byte source needs 1,100,000 bytes. With 1,050,000 available the user is
// asked, and No skips the file. A failed free-space query skips it without asking.
HANDLE ConvertDialog::OpenOutput(const std::string& source, const std::string& output, uint64_t size)
{
    uint64_t available = 0;
    if (!freeSpace_(folder_, &available)) return INVALID_HANDLE_VALUE;
    const uint64_t needed = extension_ ? extension_->SpaceNeeded(source, size) : ConvertSpaceNeeded(size);
    if (available < needed &&
        Ask("You are running out of disk space. Do you want to continue?") != IDYES)
        return INVALID_HANDLE_VALUE;
    const DWORD flags = FILE_FLAG_SEQUENTIAL_SCAN;
    HANDLE out = CreateFileA(output.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, flags, nullptr);
    // Any failure of CREATE_NEW leads to the overwrite question. On No, the failed create's
    // INVALID_HANDLE_VALUE is returned. On Yes, the old file is deleted and created anew.
    if (out != INVALID_HANDLE_VALUE || !AskOverwrite(output)) return out;
    DeleteFileA(output.c_str());
    return CreateFileA(output.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, flags, nullptr);
}

HANDLE ConvertDialog::AskToReplace(const std::string& output)
{
    // No file at the output path: nothing to ask, go on.
    if (GetFileAttributesA(output.c_str()) == INVALID_FILE_ATTRIBUTES) return nullptr;
    if (!AskOverwrite(output)) return INVALID_HANDLE_VALUE;
    DeleteFileA(output.c_str());
    return nullptr;
}

bool ConvertDialog::AskOverwrite(const std::string& output) const
{
    // The output path is shorter than MAX_PATH (ConvertOutputPath ensures it), and the sentence's
    // fixed part fits in the 64 extra bytes.
    char text[MAX_PATH + 64];
    std::snprintf(text, sizeof text, "%s exists already. Do you want to overwrite it?", output.c_str());
    return Ask(text) == IDYES;
}

void ConvertDialog::Tick()
{
    // Guards against a timer message still queued after the run ended.
    if (index_ < 0 || !worker_) return;
    char text[80];
    // Example: counter 12, second pass, 40 % shows "Converting...12a (40%)". Without the pass flag
    // it shows "Converting...12 (40%)".
    if (kind_.alphaPass)
        std::snprintf(text, sizeof text, "Converting...%u%s (%u%%)", unsigned(progress_.counter),
                      progress_.alphaPass ? "a" : "", unsigned(progress_.percent));
    else
        std::snprintf(text, sizeof text, "Converting...%u (%u%%)", unsigned(progress_.counter),
                      unsigned(progress_.percent));
    SetStatus(index_, text);
}

void ConvertDialog::Done()
{
    if (!worker_) return;
    // The post arrives just before the thread returns, so this waits for its exit code to be
    // final.
    WaitForSingleObject(worker_, INFINITE);
    // Stays KIV_CONVERT_FAILED when the exit code cannot be read.
    DWORD code = KIV_CONVERT_FAILED;
    GetExitCodeThread(worker_, &code);
    CloseHandle(worker_);
    worker_ = nullptr;
    KillTimer(dialog_, kTimer);
    SetStatus(index_, ConvertResultText(kind_, int(code)));
    StartNextFile();
    if (worker_) {
        SetTimer(dialog_, kTimer, 1000, nullptr);
    } else {
        // The run is over: Abort goes back to Close, and the Start button stays disabled.
        SetDlgItemTextA(dialog_, IDCANCEL, "Close");
        MessageBeep(MB_ICONEXCLAMATION);
    }
}

INT_PTR ConvertDialog::Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Zero before WM_INITDIALOG stores it, so the messages sent earlier are ignored.
    auto* self = reinterpret_cast<ConvertDialog*>(GetWindowLongPtrA(dialog, DWLP_USER));
    switch (message) {
    case WM_INITDIALOG:
        SetWindowLongPtrA(dialog, DWLP_USER, lParam);
        reinterpret_cast<ConvertDialog*>(lParam)->Init(dialog);
        return TRUE;
    case WM_COMMAND:
        if (!self) return FALSE;
        if (LOWORD(wParam) == IDC_CONVERT_START) {
            self->Start();
        } else if (LOWORD(wParam) == IDCANCEL) {
            // Cancel (Abort, or Esc) during a file only raises the flag. The dialog stays open
            // until the worker ends and Done runs.
            if (self->worker_) {
                self->progress_.abort = 1;
            } else {
                if (self->extension_) self->extension_->Closing(dialog);
                EndDialog(dialog, IDCANCEL);
            }
        }
        return TRUE;
    case WM_NOTIFY:
        if (self && self->extension_) self->extension_->Notify(dialog, reinterpret_cast<const NMHDR*>(lParam));
        // FALSE leaves the notification to default processing after the extension has seen it.
        return FALSE;
    case WM_TIMER:
        if (self && wParam == kTimer) self->Tick();
        return TRUE;
    case WM_CONVERT_DONE:
        if (self) self->Done();
        return TRUE;
    default: return FALSE;
    }
}

}  // namespace

// The format name fills three texts, e.g. "OTQ" with KIV_CONVERT_READ gives "Failed to read OTQ
// file". Unlisted codes read "Failed".
std::string ConvertResultText(const ConverterKind& kind, int code)
{
    const std::string format = kind.formatName;
    switch (code) {
    case KIV_CONVERT_OK: return "Success";
    case KIV_CONVERT_READ: return "Failed to read " + format + " file";
    case KIV_CONVERT_WRITE: return "Failed to write KIV file";
    case KIV_CONVERT_MEMORY: return "Insufficient memory";
    case KIV_CONVERT_NOT_VIDEO: return "Non-video file";
    case KIV_CONVERT_DECODE: return "Failed to decode " + format + " file";
    case KIV_CONVERT_ENCODE: return "Failed to encode KIV file";
    case KIV_CONVERT_ABORTED: return "Aborted";
    case KIV_CONVERT_TERMINATE: return "Terminate";
    case KIV_CONVERT_NOT_FORMAT: return "Not " + format + " file";
    case KIV_CONVERT_STANDARD: return "Incompatible video standard";
    default: return "Failed";
    }
}

// Example: "D:\out\" and "C:\clips\a.b.otq" give "D:\out\a.b.kiv". Either slash ends the folder,
// and a name without a dot is kept whole. The path must fit WorkerBlock's MAX_PATH buffers.
std::string ConvertOutputPath(const std::string& folder, const std::string& source)
{
    const size_t slash = source.find_last_of("\\/");
    std::string name = slash == std::string::npos ? source : source.substr(slash + 1);
    const size_t dot = name.find_last_of('.');
    if (dot != std::string::npos) name.resize(dot);
    const std::string path = folder + name + ".kiv";
    return path.size() < MAX_PATH ? path : std::string();
}

void RegisterConvertDialog(HINSTANCE module) { RegisterDialogTemplate(module, &kConvertDialog); }

void RegisterConvertDialog(HINSTANCE module, ConvertDialogTemplate* storage, int id, const DLGITEM* extra,
                           int extraCount, short extraHeight)
{
    // 'storage' owns the items, and the registered template points into this vector, so it must
    // not change while registered.
    storage->items.assign(std::begin(kConvertItems), std::end(kConvertItems));
    for (DLGITEM& item : storage->items)
        if (item.id == IDC_CONVERT_START || item.id == IDCANCEL) item.y = short(item.y + extraHeight);
    storage->items.insert(storage->items.end(), extra, extra + extraCount);
    storage->dialog = kConvertDialog;
    storage->dialog.id = id;
    storage->dialog.cy = short(kConvertDialog.cy + extraHeight);
    storage->dialog.items = storage->items.data();
    storage->dialog.itemCount = int(storage->items.size());
    RegisterDialogTemplate(module, &storage->dialog);
}

INT_PTR RunConvertDialog(HINSTANCE module, HWND owner, HDROP drop, const ConverterKind& kind, FreeSpaceQuery freeSpace,
                         ConvertDialogExtension* extension)
{
    // DialogBoxParamA is modal, so this stack object outlives the dialog window. An extension's
    // DialogId must name a template registered with the taller variant.
    ConvertDialog dialog(drop, kind, std::move(freeSpace), extension);
    const int id = extension ? extension->DialogId() : IDD_CONVERT;
    return DialogBoxParamA(module, MAKEINTRESOURCE(id), owner, reinterpret_cast<DLGPROC>(ConvertDialog::Proc),
                           reinterpret_cast<LPARAM>(&dialog));
}

namespace kivshell {

HRESULT ConvertMenu::QueryInterface(REFIID iid, void** object)
{
    if (!object) return E_POINTER;
    // IUnknown maps to the IShellExtInit base, which carries the reference count, so every query
    // for it gives the same pointer.
    if (iid == IID_IUnknown || iid == IID_IShellExtInit)
        *object = static_cast<IShellExtInit*>(this);
    else if (iid == IID_IContextMenu)
        *object = static_cast<IContextMenu*>(this);
    else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ConvertMenu::~ConvertMenu()
{
    if (selection_) selection_->Release();
}

HRESULT ConvertMenu::Initialize(LPCITEMIDLIST, IDataObject* selection, HKEY)
{
    // Initialize may come more than once; the earlier selection's reference is dropped, and the
    // new one is held until destruction.
    if (selection_) selection_->Release();
    selection_ = selection;
    if (selection_) selection_->AddRef();
    return S_OK;
}

HRESULT ConvertMenu::QueryContextMenu(HMENU menu, UINT index, UINT first, UINT, UINT)
{
    // The item takes the first command id, so InvokeCommand receives it as offset 0.
    InsertMenuA(menu, index, MF_BYPOSITION | MF_STRING, first, kMenuText);
    return HRESULT(1);  // one item added
}

HRESULT ConvertMenu::GetCommandString(UINT_PTR, UINT type, UINT*, LPSTR name, UINT chars)
{
    if (type != GCS_VERBA || !name || chars == 0) return S_OK;
    // The text as UTF-16, within the caller's buffer (counted in characters).
    auto* wide = reinterpret_cast<char16_t*>(name);
    UINT n = 0;
    // Example: chars 5 copies "Conv" and puts the terminator at index 4.
    for (; n + 1 < chars && kMenuText[n]; ++n) wide[n] = char16_t(kMenuText[n]);
    wide[n] = 0;
    return S_OK;
}

HRESULT ConvertMenu::InvokeCommand(LPCMINVOKECOMMANDINFO info)
{
    if (!info || !selection_) return S_OK;
    const auto verb = reinterpret_cast<uintptr_t>(info->lpVerb);
    // A string verb is a pointer with high bits set. Only the numeric offset 0 of this menu's one
    // item is acted on.
    if ((verb >> 16) != 0 || (verb & 0xFFFF) != 0) return S_OK;
    FORMATETC format{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium{};
    // A selection without a CF_HDROP file list does nothing.
    if (FAILED(selection_->GetData(&format, &medium))) return S_OK;
    std::unique_ptr<ConvertDialogExtension> extension = MakeExtension();
    // A null free-space query selects the GetDiskFreeSpaceExA default.
    RunConvertDialog(instance_, info->hwnd, reinterpret_cast<HDROP>(medium.hGlobal), kind_, nullptr, extension.get());
    ReleaseStgMedium(&medium);
    return S_OK;
}

}  // namespace kivshell

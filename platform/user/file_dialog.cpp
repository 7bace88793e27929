// GetSaveFileNameA: the "Save As" dialog, made from a template of the
// window layer's own and run as any modal dialog, so scripts answer it.
#include <cstring>
#include <string>
#include <vector>

#include "commdlg.h"

namespace {

// Cleared at the start of each GetSaveFileNameA call and set to a CDERR_ or FNERR_ code on each
// failure path. Being thread_local, CommDlgExtendedError reports only the calling thread's last
// call.
thread_local DWORD lastError = 0;

constexpr DWORD kModal = DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU;
// Controls in dialog units: the name edit, the type list and the check box on the left, with Save
// and Cancel on the right. Accept and Procedure read and set them by these ids.
const DLGITEM kItems[] = {
    {"STATIC", "File &name:", IDC_STATIC, SS_LEFT, 7, 9, 54, 8, 0},
    {"EDIT", "", kFileDialogName, WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 64, 7, 150, 12, 0},
    {"STATIC", "Save as &type:", IDC_STATIC, SS_LEFT, 7, 27, 54, 8, 0},
    {"COMBOBOX", "", kFileDialogType, CBS_DROPDOWNLIST | WS_TABSTOP | WS_VSCROLL, 64, 25, 150, 60, 0},
    {"BUTTON", "Open as &read-only", kFileDialogReadOnly, BS_AUTOCHECKBOX | WS_TABSTOP, 64, 43, 100, 10, 0},
    {"BUTTON", "&Save", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 222, 6, 50, 14, 0},
    {"BUTTON", "Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 222, 24, 50, 14, 0},
};

// State shared between GetSaveFileNameA and the dialog procedure. It is passed as the init
// parameter, kept in DWLP_USER, and read back after the dialog ends.
struct Run {
    OPENFILENAMEA* ofn;
    std::string folder;  // where a relative name is taken, ending in '\'
    // Set by Accept only when Save succeeds, and copied to the caller's buffer after the dialog
    // returns IDOK.
    std::string chosen;
    bool readOnly = false;
};

// A filter is pairs of NUL-terminated strings (description, then pattern), ended by an empty
// string, and only the descriptions are kept. For example, "Text\0*.txt\0All\0*.*\0\0" gives
// {"Text", "All"}, and a null filter gives an empty list.
std::vector<std::string> FilterDescriptions(LPCSTR filter)
{
    std::vector<std::string> descriptions;
    for (const char* p = filter; p && *p;) {
        descriptions.emplace_back(p);
        p += std::strlen(p) + 1;
        // A description with no pattern after it ends the list, so p never steps past the final
        // NUL.
        if (!*p) break;
        p += std::strlen(p) + 1;  // the pattern
    }
    return descriptions;
}

// True only for an existing file; a missing path or a folder gives false.
bool Exists(const std::string& path)
{
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Save pressed: the full path, or false to stay in the dialog.
bool Accept(HWND dialog, Run& run)
{
    // The typed name is cut to MAX_PATH - 1 characters. An empty name keeps the dialog open with
    // no message.
    char typed[MAX_PATH] = {};
    GetDlgItemTextA(dialog, kFileDialogName, typed, sizeof typed);
    std::string name = typed;
    if (name.empty()) return false;
    // A name is absolute when it has a drive colon or begins with two backslashes; any other name
    // is joined to run.folder, so "notes" in "C:\docs\" becomes "C:\docs\notes".
    const bool absolute = name.size() >= 2 && (name[1] == ':' || (name[0] == '\\' && name[1] == '\\'));
    if (!absolute) name = run.folder + name;
    // The default extension is added only when the part after the last backslash has no dot. With
    // "txt", "C:\docs\notes" becomes "C:\docs\notes.txt", while "C:\docs\notes.md" stays as it is.
    if (run.ofn->lpstrDefExt && *run.ofn->lpstrDefExt) {
        const size_t slash = name.find_last_of('\\');
        if (name.find('.', slash == std::string::npos ? 0 : slash) == std::string::npos)
            name += std::string(".") + run.ofn->lpstrDefExt;
    }
    char full[MAX_PATH] = {};
    LPSTR part = nullptr;
    // part points at the final name. A zero result, a result too long for MAX_PATH, or a path
    // ending in a backslash shows a message and keeps the dialog open.
    const DWORD n = GetFullPathNameA(name.c_str(), MAX_PATH, full, &part);
    if (n == 0 || n >= MAX_PATH || !part || !*part) {
        MessageBoxA(dialog, (std::string(typed) + "\nThe file name is not valid.").c_str(), "Save As",
                    MB_OK | MB_ICONEXCLAMATION);
        return false;
    }
    // With OFN_OVERWRITEPROMPT and an existing file, any answer but Yes keeps the dialog open; the
    // box is a MessageBoxA, so scripts answer it.
    if ((run.ofn->Flags & OFN_OVERWRITEPROMPT) && Exists(full) &&
        MessageBoxA(dialog, (std::string(full) + " already exists.\nDo you want to replace it?").c_str(), "Save As",
                    MB_YESNO | MB_ICONWARNING) != IDYES)
        return false;
    // Reached only after every check has passed.
    run.chosen = full;
    run.readOnly = IsDlgButtonChecked(dialog, kFileDialogReadOnly) == BST_CHECKED;
    return true;
}

INT_PTR CALLBACK Procedure(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // Null until WM_INITDIALOG stores the Run pointer, which is why WM_COMMAND checks it.
    Run* run = reinterpret_cast<Run*>(GetWindowLongPtrA(dialog, DWLP_USER));
    switch (msg) {
    case WM_INITDIALOG: {
        run = reinterpret_cast<Run*>(lParam);
        SetWindowLongPtrA(dialog, DWLP_USER, lParam);
        OPENFILENAMEA& ofn = *run->ofn;
        if (ofn.lpstrTitle) SetWindowTextA(dialog, ofn.lpstrTitle);
        if (ofn.lpstrFile) SetDlgItemTextA(dialog, kFileDialogName, ofn.lpstrFile);
        const std::vector<std::string> types = FilterDescriptions(ofn.lpstrFilter);
        for (const std::string& type : types)
            SendDlgItemMessageA(dialog, kFileDialogType, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(type.c_str()));
        // nFilterIndex is one-based, and 0 is taken as the first entry. An index past the list
        // leaves no selection.
        const DWORD index = ofn.nFilterIndex ? ofn.nFilterIndex - 1 : 0;
        if (index < types.size()) SendDlgItemMessageA(dialog, kFileDialogType, CB_SETCURSEL, index, 0);
        if (ofn.Flags & OFN_HIDEREADONLY) ShowWindow(GetDlgItem(dialog, kFileDialogReadOnly), SW_HIDE);
        // The box is set even when hidden, so Accept then reads OFN_READONLY back unchanged.
        CheckDlgButton(dialog, kFileDialogReadOnly, (ofn.Flags & OFN_READONLY) ? BST_CHECKED : BST_UNCHECKED);
        SetFocus(GetDlgItem(dialog, kFileDialogName));
        // FALSE because focus was set by hand above; TRUE would let the dialog manager choose it.
        return FALSE;
    }
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK) {
            // When Accept fails, the dialog stays open for another try.
            if (run && Accept(dialog, *run)) EndDialog(dialog, IDOK);
            return TRUE;
        }
        if (LOWORD(wParam) == IDCANCEL) {
            EndDialog(dialog, IDCANCEL);
            return TRUE;
        }
        return FALSE;
    default:
        return FALSE;
    }
}

}  // namespace

// Checks the structure, picks the starting folder, runs the dialog with Run as its parameter, and
// on IDOK writes the path and its offsets back.
BOOL GetSaveFileNameA(LPOPENFILENAMEA ofn)
{
    lastError = 0;
    if (!ofn || ofn->lStructSize < sizeof(OPENFILENAMEA)) {
        lastError = CDERR_STRUCTSIZE;
        return FALSE;
    }
    if (!ofn->lpstrFile || ofn->nMaxFile == 0) {
        lastError = FNERR_INVALIDFILENAME;
        return FALSE;
    }
    Run run{ofn, {}, {}, false};
    char folder[MAX_PATH] = {};
    // The starting folder is lpstrInitialDir when it is non-empty, otherwise the current
    // directory. A trailing backslash lets Accept append a name directly.
    if (ofn->lpstrInitialDir && *ofn->lpstrInitialDir)
        run.folder = ofn->lpstrInitialDir;
    else if (GetCurrentDirectoryA(MAX_PATH, folder))
        run.folder = folder;
    if (!run.folder.empty() && run.folder.back() != '\\') run.folder += '\\';

    const DLGTEMPLATEA dialog = {0, "Save As", kModal, 0, 0, 280, 60, kItems, int(sizeof kItems / sizeof kItems[0]), 0,
                                 nullptr};
    const INT_PTR result = DialogBoxIndirectParamA(nullptr, &dialog, ofn->hwndOwner, &Procedure,
                                                   reinterpret_cast<LPARAM>(&run));
    // -1 means the dialog could not be created. Cancel returns FALSE with lastError left at 0.
    if (result == -1) {
        lastError = CDERR_INITIALIZATION;
        return FALSE;
    }
    if (result != IDOK) return FALSE;
    // The buffer needs room for the path plus its NUL, so a 20-character path needs nMaxFile of
    // 21.
    if (run.chosen.size() + 1 > ofn->nMaxFile) {
        // The size the caller's buffer needs, in its first two bytes.
        if (ofn->nMaxFile >= 2) {
            const WORD need = WORD(run.chosen.size() + 1);
            std::memcpy(ofn->lpstrFile, &need, sizeof need);
        }
        lastError = FNERR_BUFFERTOOSMALL;
        return FALSE;
    }
    std::memcpy(ofn->lpstrFile, run.chosen.c_str(), run.chosen.size() + 1);
    // For "C:\docs\a.txt", nFileOffset is 8 and nFileExtension is 10. With no dot, nFileExtension
    // points at the terminating NUL.
    const size_t slash = run.chosen.find_last_of('\\');
    const size_t offset = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = run.chosen.find('.', offset);
    ofn->nFileOffset = WORD(offset);
    ofn->nFileExtension = WORD(dot == std::string::npos ? run.chosen.size() : dot + 1);
    // Only the name part is copied, cut to nMaxFileTitle - 1 characters and NUL-terminated.
    if (ofn->lpstrFileTitle && ofn->nMaxFileTitle) {
        std::strncpy(ofn->lpstrFileTitle, run.chosen.c_str() + offset, ofn->nMaxFileTitle - 1);
        ofn->lpstrFileTitle[ofn->nMaxFileTitle - 1] = '\0';
    }
    // Only the OFN_READONLY bit changes.
    ofn->Flags = run.readOnly ? (ofn->Flags | OFN_READONLY) : (ofn->Flags & ~DWORD(OFN_READONLY));
    return TRUE;
}

// Returns 0 after success or Cancel.
DWORD CommDlgExtendedError() { return lastError; }

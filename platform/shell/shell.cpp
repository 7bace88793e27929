// The shell's helpers for its extensions: the dropped-file list of a
// selection, the shell's allocator and the folder browser.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "shlobj.h"

namespace {

// The paths of a CF_HDROP block, read within the block only: a list
// without its final empty path ends at the block's end.
template <typename Visit>
UINT WalkDropFiles(HDROP drop, Visit visit)
{
    // The drop handle is the global block itself, and GlobalSize bounds every read, so a list
    // whose terminating empty path is missing stops at the block's end instead of reading past it.
    auto block = reinterpret_cast<HGLOBAL>(drop);
    const SIZE_T size = GlobalSize(block);
    auto* bytes = static_cast<const char*>(GlobalLock(block));
    // A block that fails to lock, or is too short to hold a DROPFILES head, yields zero paths;
    // unlocking only happens when the lock succeeded.
    if (!bytes || size < sizeof(DROPFILES)) {
        if (bytes) GlobalUnlock(block);
        return 0;
    }
    DROPFILES head;
    std::memcpy(&head, bytes, sizeof head);
    UINT count = 0;
    // Bytes per character: 2 for UTF-16 paths, 1 for ANSI ones.
    const size_t unit = head.fWide ? 2 : 1;
    for (size_t at = head.pFiles; at + unit <= size;) {
        std::string path;
        size_t end = at;
        for (; end + unit <= size; end += unit) {
            // Wide characters are assembled little-endian from two bytes; bytes 0x41 0x00 give
            // 'A', while a character of 0x100 or more, such as 0x3A9, becomes '?'.
            const unsigned c = head.fWide ? unsigned(uint8_t(bytes[end])) | unsigned(uint8_t(bytes[end + 1])) << 8
                                          : unsigned(uint8_t(bytes[end]));
            if (c == 0) break;
            path += c < 0x100 ? char(c) : '?';
        }
        // An empty path is the list's terminator. A last path cut off by the block's end is still
        // visited, and the next step moves 'at' past the end, which ends the loop.
        if (path.empty()) break;
        // A visitor returning false stops the walk, and the stopped path is not counted.
        if (!visit(count, path)) break;
        ++count;
        // Skips the path's NUL to reach the next path.
        at = end + unit;
    }
    GlobalUnlock(block);
    return count;
}

}  // namespace

UINT DragQueryFileA(HDROP drop, UINT index, LPSTR file, UINT chars)
{
    // Counting uses a visitor that accepts every path, so the walk's return value is the full
    // count.
    if (index == 0xFFFFFFFF) return WalkDropFiles(drop, [](UINT, const std::string&) { return true; });
    UINT length = 0;
    // The walk stops at the index-th path; for an index out of range, length stays 0.
    WalkDropFiles(drop, [&](UINT i, const std::string& path) {
        if (i != index) return true;
        length = UINT(path.size());
        if (file && chars > 0) {
            // Leaves room for the NUL. A 10-character path with chars 5 copies 4 characters and
            // returns 4; without a buffer, the full length is returned.
            const size_t n = std::min<size_t>(path.size(), chars - 1);
            std::memcpy(file, path.data(), n);
            file[n] = 0;
            length = UINT(n);
        }
        return false;
    });
    return length;
}

HGLOBAL MakeDropFilesA(const char* const* paths, UINT count)
{
    // Head, each path with its NUL, plus one byte for the empty final path. Paths "a" and "bc"
    // need 20 + 2 + 3 + 1 = 26 bytes.
    size_t bytes = sizeof(DROPFILES) + 1;
    for (UINT i = 0; i < count; ++i) bytes += std::strlen(paths[i]) + 1;
    // GHND includes GMEM_ZEROINIT, so the final terminator byte, which the copy loop never writes,
    // is already zero.
    HGLOBAL block = GlobalAlloc(GHND, bytes);
    auto* data = static_cast<char*>(GlobalLock(block));
    if (!data) return nullptr;
    DROPFILES head{};
    // Paths start right after the head. fWide stays 0, so WalkDropFiles reads one byte per
    // character.
    head.pFiles = sizeof head;
    std::memcpy(data, &head, sizeof head);
    char* at = data + sizeof head;
    for (UINT i = 0; i < count; ++i) {
        const size_t n = std::strlen(paths[i]);
        std::memcpy(at, paths[i], n + 1);
        at += n + 1;
    }
    GlobalUnlock(block);
    return block;
}

HRESULT SHGetMalloc(LPMALLOC* malloc) { return CoGetMalloc(1, malloc); }

// ---- Item lists and the folder browser ----
// An item list here is one item holding a path: a u16 size (its own two
// bytes, the path and its NUL), the path, then the u16 0 that ends a list.

LPITEMIDLIST MakePathIDListA(LPCSTR path)
{
    // The MAX_PATH limit keeps the u16 size small and guarantees the path and its NUL (n + 1
    // bytes) fit a MAX_PATH buffer in SHGetPathFromIDListA.
    const size_t n = std::strlen(path);
    if (n >= MAX_PATH) return nullptr;
    // For "C:\" (3 characters), the block is 8 bytes: the size 6, the 4 bytes of path and NUL,
    // then two zero bytes.
    auto* block = static_cast<uint8_t*>(CoTaskMemAlloc(2 + n + 1 + 2));
    if (!block) return nullptr;
    const uint16_t size = uint16_t(2 + n + 1), end = 0;
    std::memcpy(block, &size, 2);
    std::memcpy(block + 2, path, n + 1);
    std::memcpy(block + 2 + n + 1, &end, 2);
    return reinterpret_cast<LPITEMIDLIST>(block);
}

BOOL SHGetPathFromIDListA(LPCITEMIDLIST list, LPSTR path)
{
    if (!list || !path) return FALSE;
    const auto* block = reinterpret_cast<const uint8_t*>(list);
    uint16_t size = 0;
    std::memcpy(&size, block, 2);
    // A size of 3 holds an empty path; smaller sizes cannot hold the NUL. Sizes whose path and NUL
    // exceed MAX_PATH would overrun the caller's buffer.
    if (size < 3 || size - 2 > int(MAX_PATH)) {
        path[0] = 0;
        return FALSE;
    }
    // The NUL is rewritten at size - 3, so a stored byte that is not zero still leaves a
    // terminated string. A size of 6 copies 4 bytes and sets path[3].
    std::memcpy(path, block + 2, size - 2);
    path[size - 3] = 0;
    return TRUE;
}

namespace {

// Title control id, distinct from kBrowsePathId (102), the path field that scripts type into.
constexpr int kBrowseTitleId = 101;

const DLGITEM kBrowseItems[] = {
    {"Static", "", kBrowseTitleId, 0, 7, 7, 220, 20, 0},
    {"Static", "Folder:", -1, 0, 7, 32, 30, 8, 0},
    {"Edit", "", kBrowsePathId, WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 40, 30, 187, 12, 0},
    {"Button", "OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 120, 50, 50, 14, 0},
    {"Button", "Cancel", IDCANCEL, WS_TABSTOP, 177, 50, 50, 14, 0},
};
const DLGTEMPLATEA kBrowseDialog{0, "Browse for Folder", WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME,
                                 0, 0, 234, 71, kBrowseItems, int(std::size(kBrowseItems)), 0, nullptr};

// Passed to the dialog procedure through DWLP_USER. 'chosen' stays null unless OK is accepted, and
// SHBrowseForFolderA returns it.
struct Browse {
    BROWSEINFOA* info;
    LPITEMIDLIST chosen = nullptr;
};

std::string PathOf(HWND dialog)
{
    char text[MAX_PATH] = {};
    GetDlgItemTextA(dialog, kBrowsePathId, text, sizeof text);
    return text;
}

// A folder the browser may answer with: an existing directory.
bool IsFolder(const std::string& path)
{
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Runs at start-up and on each edit. OK is enabled first, so the callback can override that with
// BFFM_ENABLEOK. The callback gets a temporary item list, null for a path too long, which is freed
// right after the call.
void SelectionChanged(HWND dialog, Browse* b)
{
    const std::string path = PathOf(dialog);
    EnableWindow(GetDlgItem(dialog, IDOK), IsFolder(path));
    if (!b->info->lpfn) return;
    LPITEMIDLIST list = MakePathIDListA(path.c_str());
    b->info->lpfn(dialog, BFFM_SELCHANGED, reinterpret_cast<LPARAM>(list), b->info->lParam);
    CoTaskMemFree(list);
}

INT_PTR BrowseProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Until WM_INITDIALOG stores the pointer this is null, which is why WM_COMMAND checks it.
    auto* b = reinterpret_cast<Browse*>(GetWindowLongPtrA(dialog, DWLP_USER));
    switch (message) {
    case WM_INITDIALOG: {
        b = reinterpret_cast<Browse*>(lParam);
        SetWindowLongPtrA(dialog, DWLP_USER, lParam);
        SetDlgItemTextA(dialog, kBrowseTitleId, b->info->lpszTitle ? b->info->lpszTitle : "");
        // A pidlRoot with a bad size makes SHGetPathFromIDListA clear this, leaving the path field
        // empty.
        char root[MAX_PATH] = "C:\\";
        if (b->info->pidlRoot) SHGetPathFromIDListA(b->info->pidlRoot, root);
        SetDlgItemTextA(dialog, kBrowsePathId, root);
        if (b->info->lpfn) b->info->lpfn(dialog, BFFM_INITIALIZED, 0, b->info->lParam);
        SelectionChanged(dialog, b);
        return TRUE;
    }
    case WM_COMMAND:
        if (!b) return FALSE;
        if (LOWORD(wParam) == kBrowsePathId && HIWORD(wParam) == EN_CHANGE) {
            SelectionChanged(dialog, b);
        } else if (LOWORD(wParam) == IDOK && IsWindowEnabled(GetDlgItem(dialog, IDOK))) {
            const std::string path = PathOf(dialog);
            b->chosen = MakePathIDListA(path.c_str());
            if (b->info->pszDisplayName) {
                // The search starts before the last character, so a trailing backslash is skipped.
                // "C:\Music\Live" gives "Live", "C:\Music\" gives "Music\", and "C:\" finds none
                // and keeps "C:\".
                const size_t slash = path.find_last_of('\\', path.size() > 1 ? path.size() - 2 : 0);
                std::snprintf(b->info->pszDisplayName, MAX_PATH, "%s",
                              slash == std::string::npos ? path.c_str() : path.c_str() + slash + 1);
            }
            EndDialog(dialog, IDOK);
        } else if (LOWORD(wParam) == IDCANCEL) {
            EndDialog(dialog, IDCANCEL);
        }
        return TRUE;
    case BFFM_ENABLEOK: EnableWindow(GetDlgItem(dialog, IDOK), lParam != 0); return TRUE;
    case BFFM_SETSELECTIONA:
        // Only a string selection (wParam nonzero) is applied; an item-list selection is ignored.
        if (wParam) SetDlgItemTextA(dialog, kBrowsePathId, reinterpret_cast<LPCSTR>(lParam));
        return TRUE;
    default: return FALSE;
    }
}

}  // namespace

// Returns null for a null info, a cancel, or an OK on a path MakePathIDListA refused; otherwise
// the caller frees the result with CoTaskMemFree.
LPITEMIDLIST SHBrowseForFolderA(BROWSEINFOA* info)
{
    if (!info) return nullptr;
    Browse b{info};
    DialogBoxIndirectParamA(nullptr, &kBrowseDialog, info->hwndOwner, reinterpret_cast<DLGPROC>(BrowseProc),
                            reinterpret_cast<LPARAM>(&b));
    return b.chosen;
}

// The clipboard of the process's windows: one text (or other format) at a
// time, owned by the clipboard once set; opened by one window at a time.
#include <cstring>

#include "user_internal.h"

namespace {

// One per process, reached through Board(). The open flag gates emptying, setting and getting. The
// map holds one handle per format, and the clipboard frees those handles itself.
struct Clipboard {
    bool open = false;
    HWND owner = nullptr;
    std::map<UINT, HANDLE> data;
};

Clipboard& Board()
{
    static Clipboard board;
    return board;
}

}  // namespace

// Fails with ERROR_ACCESS_DENIED whenever the board is already open, even by the same window, so
// opens cannot nest.
BOOL OpenClipboard(HWND owner)
{
    std::lock_guard guard(user::Lock());
    if (Board().open) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    Board().open = true;
    Board().owner = owner;
    return TRUE;
}

// Returns FALSE if the board was not open. Closing keeps the stored data.
BOOL CloseClipboard()
{
    std::lock_guard guard(user::Lock());
    if (!Board().open) return FALSE;
    Board().open = false;
    return TRUE;
}

BOOL EmptyClipboard()
{
    std::lock_guard guard(user::Lock());
    if (!Board().open) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // Each stored block is freed with GlobalFree, since setting data hands its ownership to the
    // clipboard.
    for (auto& [format, block] : Board().data) GlobalFree(static_cast<HGLOBAL>(block));
    Board().data.clear();
    return TRUE;
}

HANDLE SetClipboardData(UINT format, HANDLE data)
{
    std::lock_guard guard(user::Lock());
    if (!Board().open || !data) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    HANDLE& slot = Board().data[format];
    // Replacing a format frees the old block. Setting the same handle again frees nothing, so the
    // block just stored is not released.
    if (slot && slot != data) GlobalFree(static_cast<HGLOBAL>(slot));
    slot = data;
    return data;
}

HANDLE GetClipboardData(UINT format)
{
    std::lock_guard guard(user::Lock());
    if (!Board().open) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    auto it = Board().data.find(format);
    return it == Board().data.end() ? nullptr : it->second;
}

// Works whether or not the board is open, unlike GetClipboardData.
BOOL IsClipboardFormatAvailable(UINT format)
{
    std::lock_guard guard(user::Lock());
    return Board().data.count(format) != 0;
}

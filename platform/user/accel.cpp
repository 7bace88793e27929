// Keyboard accelerators: tables registered as a module's resources, loaded,
// copied and translated into commands; and the names of keys as a US
// keyboard gives them.
#include <cstring>

#include "user_internal.h"

namespace {

// Function-local static, so the map is built on first use rather than at load time. Every caller
// in this file holds user::Lock() while reading or writing it.
std::map<std::pair<HINSTANCE, UINT>, std::vector<ACCEL>>& Resources()
{
    static std::map<std::pair<HINSTANCE, UINT>, std::vector<ACCEL>> resources;
    return resources;
}

// A loaded table: its own copy of the entries.
struct Table {
    // Copied from the registered resource when the table is first loaded. Re-registering the same
    // (module, id) afterwards does not change a table that has already been loaded.
    std::vector<ACCEL> entries;
};

// Each thread starts with no filter, so CallThreadMessageFilter returns FALSE until that thread
// calls SetThreadMessageFilter.
thread_local MessageFilter threadFilter = nullptr;
constexpr UINT kSysKeyDown = 0x0104;  // a key with Alt held

// One key's virtual-key code, its set-1 scan code, and whether the extended bit is needed to tell
// it apart. For example, Num Lock and Pause share scan 0x45 and differ only in this flag.
struct KeyName {
    UINT vk;
    UINT scan;
    bool extended;
    const char* name;
};
// Set-1 scan codes of a US keyboard.
const KeyName kKeys[] = {
    {VK_ESCAPE, 0x01, false, "Esc"},     {VK_BACK, 0x0E, false, "Backspace"}, {VK_TAB, 0x0F, false, "Tab"},
    {VK_RETURN, 0x1C, false, "Enter"},   {VK_CONTROL, 0x1D, false, "Ctrl"},   {VK_SHIFT, 0x2A, false, "Shift"},
    {VK_MENU, 0x38, false, "Alt"},       {VK_SPACE, 0x39, false, "Space"},    {VK_MULTIPLY, 0x37, false, "Num *"},
    {VK_SUBTRACT, 0x4A, false, "Num -"}, {VK_ADD, 0x4E, false, "Num +"},      {VK_DIVIDE, 0x35, true, "Num /"},
    {VK_HOME, 0x47, true, "Home"},       {VK_UP, 0x48, true, "Up"},           {VK_PRIOR, 0x49, true, "Page Up"},
    {VK_LEFT, 0x4B, true, "Left"},       {VK_RIGHT, 0x4D, true, "Right"},     {VK_END, 0x4F, true, "End"},
    {VK_DOWN, 0x50, true, "Down"},       {VK_NEXT, 0x51, true, "Page Down"},  {VK_INSERT, 0x52, true, "Insert"},
    {VK_DELETE, 0x53, true, "Delete"},   {VK_NUMLOCK, 0x45, false, "Num Lock"}, {VK_PAUSE, 0x45, true, "Pause"},
};
// The letter and digit rows, by scan code.
const char kRows[] = "\0\0" "1234567890-=\0\0" "QWERTYUIOP[]\0\0" "ASDFGHJKL;'`\0\\" "ZXCVBNM,./";

// GetKeyState sets the high bit of its SHORT result while the key is held, so a negative value
// means the key is down.
bool Down(int vk) { return GetKeyState(vk) < 0; }

}  // namespace

// Copies the caller's array, so the array need not outlive the call. A second call with the same
// (module, id) replaces the earlier entries. A null array or a count of zero or less fails with
// ERROR_INVALID_PARAMETER.
BOOL RegisterAcceleratorResource(HINSTANCE module, UINT id, const ACCEL* entries, int count)
{
    if (!entries || count <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard guard(user::Lock());
    Resources()[{module, id}] = std::vector<ACCEL>(entries, entries + count);
    return TRUE;
}

// Only integer ids (IS_INTRESOURCE) are looked up; a string name fails just as an unknown id does.
// Every load of the same (module, id) returns the same handle.
HACCEL LoadAcceleratorsA(HINSTANCE module, LPCSTR name)
{
    if (!IS_INTRESOURCE(name)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard guard(user::Lock());
    auto it = Resources().find({module, static_cast<UINT>(reinterpret_cast<uintptr_t>(name))});
    if (it == Resources().end()) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    // Loaded tables live as long as the process, as a module's resources do.
    static std::map<std::pair<HINSTANCE, UINT>, Table*> loaded;
    // A reference into the map, so the new Table lands in the slot directly. Only the first load
    // creates a Table; later loads return it unchanged while the lock is still held.
    Table*& table = loaded[it->first];
    if (!table) table = new Table{it->second};
    return reinterpret_cast<HACCEL>(table);
}

// With null entries, returns the table's full size. Otherwise copies min(count, size) entries:
// with 5 entries and a count of 3, it copies and returns 3. A count of zero or less copies nothing
// and returns 0.
int CopyAcceleratorTableA(HACCEL table, LPACCEL entries, int count)
{
    if (!table) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    const auto& all = reinterpret_cast<Table*>(table)->entries;
    if (!entries) return static_cast<int>(all.size());
    const int n = std::min<int>(count, static_cast<int>(all.size()));
    if (n > 0) std::memcpy(entries, all.data(), n * sizeof(ACCEL));
    return std::max(n, 0);
}

// Only reports whether the handle is non-null. The table is kept, so the handle still works after
// this call and a later load returns it again.
BOOL DestroyAcceleratorTable(HACCEL table) { return table != nullptr; }  // a loaded resource stays

// Entries are tried in table order, and the first match wins. A virtual-key entry needs WM_KEYDOWN
// or WM_SYSKEYDOWN and an exact Ctrl/Shift/Alt match: {FVIRTKEY|FCONTROL, 'S'} fires on Ctrl+S but
// not on Ctrl+Shift+S. A character entry needs WM_CHAR with the same code, whatever modifiers are
// held.
int TranslateAcceleratorA(HWND hwnd, HACCEL table, LPMSG msg)
{
    if (!table || !msg || !IsWindow(hwnd)) return 0;
    const bool key = msg->message == WM_KEYDOWN || msg->message == kSysKeyDown;
    const bool character = msg->message == WM_CHAR;
    if (!key && !character) return 0;
    for (const ACCEL& a : reinterpret_cast<Table*>(table)->entries) {
        if (a.fVirt & FVIRTKEY) {
            if (!key || a.key != msg->wParam) continue;
            if (Down(VK_CONTROL) != bool(a.fVirt & FCONTROL) || Down(VK_SHIFT) != bool(a.fVirt & FSHIFT) ||
                Down(VK_MENU) != bool(a.fVirt & FALT))
                continue;
        } else if (!character || a.key != msg->wParam) {
            continue;
        }
        // Sent synchronously, with 1 in the high word of wParam to mark the command as coming from
        // an accelerator and lParam 0. The return value of 1 means a command was sent.
        SendMessageA(hwnd, WM_COMMAND, MAKEWPARAM(a.cmd, 1), 0);
        return 1;
    }
    return 0;
}

// Handles only map type 0, virtual key to scan code; any other type returns 0. For code 0x45 the
// table yields the scan for Num Lock first, and Pause maps to the same number.
UINT MapVirtualKeyA(UINT code, UINT mapType)
{
    if (mapType != 0) return 0;
    for (const KeyName& k : kKeys)
        if (k.vk == code) return k.scan;
    // F1 to F10 are consecutive scan codes from 0x3B, so F4 gives 0x3B + 3 = 0x3E. F11 and F12 sit
    // apart at 0x57 and 0x58.
    if (code >= VK_F1 && code <= VK_F1 + 9) return 0x3B + (code - VK_F1);
    if (code == VK_F11) return 0x57;
    if (code == VK_F12) return 0x58;
    // A letter or digit's scan code is its index in kRows: '1' sits at index 2, and 'Q' at index
    // 0x10. The bound excludes the string's terminating null.
    if ((code >= 'A' && code <= 'Z') || (code >= '0' && code <= '9'))
        for (UINT scan = 0; scan < sizeof kRows - 1; ++scan)
            if (static_cast<unsigned char>(kRows[scan]) == code) return scan;
    return 0;
}

// Bits 16–23 of lParam hold the scan code, bit 24 the extended flag, and bit 25 "either". For
// example, 0x01450000 names Pause and 0x00450000 names Num Lock. With bit 25 set, the first table
// entry for 0x45, Num Lock, wins.
int GetKeyNameTextA(LONG lParam, LPSTR buffer, int size)
{
    if (!buffer || size <= 0) return 0;
    const UINT scan = (static_cast<ULONG>(lParam) >> 16) & 0xFF;
    const bool extended = (lParam >> 24) & 1;
    const bool either = (lParam >> 25) & 1;  // left and right not told apart
    std::string name;
    for (const KeyName& k : kKeys)
        if (k.scan == scan && (either || k.extended == extended) && name.empty()) name = k.name;
    if (name.empty() && scan >= 0x3B && scan <= 0x44) name = "F" + std::to_string(scan - 0x3B + 1);
    if (name.empty() && scan == 0x57) name = "F11";
    if (name.empty() && scan == 0x58) name = "F12";
    // Zero bytes in kRows mark scan codes with no name here, so those keep the empty name.
    if (name.empty() && scan < sizeof kRows - 1 && kRows[scan]) name = std::string(1, kRows[scan]);
    // Truncates to size - 1 and always terminates, since size is at least 1. An unknown key writes
    // an empty string and returns 0.
    const int n = std::min<int>(static_cast<int>(name.size()), size - 1);
    std::memcpy(buffer, name.data(), n);
    buffer[n] = '\0';
    return n;
}

void SetThreadMessageFilter(MessageFilter filter) { threadFilter = filter; }

// Returns FALSE when this thread has set no filter or msg is null. Otherwise the filter's own
// answer is returned.
BOOL CallThreadMessageFilter(LPMSG msg) { return threadFilter && msg ? threadFilter(msg) : FALSE; }

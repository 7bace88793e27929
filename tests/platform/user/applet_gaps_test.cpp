// What the control-panel applet needs of the window and Win32 layers:
// accelerators and key names, the clipboard behind an edit's WM_COPY, the
// shell's open verb and a restart recorded in the machine (never the host),
// privileges, system message texts, drive letters and the temporary folder.
#include <cstring>
#include <string>

#include "platform/user/commctrl.h"
#include "tests/platform/user/ui_test.h"

namespace {

// The accelerator resource is registered and loaded under this one handle, so LoadAcceleratorsA
// finds the table only when both calls pass the same value together with the same id.
HINSTANCE const kModule = reinterpret_cast<HINSTANCE>(0x6100);

// Reads a string value under HKEY_LOCAL_MACHINE. A missing key gives "<no key>" and a failed query
// gives "<no value>", so a failing EXPECT_EQ names the cause. The buffer starts zeroed, so a
// stored value shorter than 512 bytes with no terminator of its own still reads as a C string. The
// key is closed before the result is built.
std::string MachineString(const char* key, const char* value)
{
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != ERROR_SUCCESS) return "<no key>";
    char text[512] = {};
    DWORD size = sizeof text, type = 0;
    const LSTATUS e = RegQueryValueExA(k, value, nullptr, &type, reinterpret_cast<LPBYTE>(text), &size);
    RegCloseKey(k);
    return e == ERROR_SUCCESS ? std::string(text) : "<no value>";
}

// Returns 0 when the key cannot be opened. The query's status is ignored and the word starts at 0,
// so a value that is absent also reads as 0. The restart test relies on this, because a count that
// was never written counts up from 0.
DWORD MachineWord(const char* key, const char* value)
{
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != ERROR_SUCCESS) return 0;
    DWORD word = 0, size = sizeof word, type = 0;
    RegQueryValueExA(k, value, nullptr, &type, reinterpret_cast<LPBYTE>(&word), &size);
    RegCloseKey(k);
    return word;
}

// Stores each WM_COMMAND wParam in the window's user data, so a test can read back which command
// arrived. Tests clear the user data to 0 first, so 0 means that no command came.
LRESULT CALLBACK CommandRecorder(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_COMMAND) SetWindowLongPtrA(hwnd, GWLP_USERDATA, static_cast<LONG_PTR>(wParam));
    return DefWindowProcA(hwnd, msg, wParam, lParam);
}

TEST(Accelerators, TheFirstMatchingEntryWithTheHeldModifiersBecomesItsCommand)
{
    const ACCEL table[] = {
        {FVIRTKEY | FCONTROL, 'S', 101},
        {FVIRTKEY | FSHIFT, VK_F5, 102},
        {FVIRTKEY | FCONTROL, 'S', 103},  // never reached: the first wins
        {0, '+', 104},
    };
    // Four entries are registered under id 7. Id 8 was never registered, so loading it yields
    // null.
    ASSERT_TRUE(RegisterAcceleratorResource(kModule, 7, table, 4));
    HACCEL accel = LoadAcceleratorsA(kModule, MAKEINTRESOURCEA(7));
    ASSERT_NE(accel, nullptr);
    EXPECT_EQ(LoadAcceleratorsA(kModule, MAKEINTRESOURCEA(8)), nullptr);
    // A null buffer asks only for the entry count. A count of 2 copies just the first two entries,
    // so copy[1] is the Shift+F5 entry, 102.
    EXPECT_EQ(CopyAcceleratorTableA(accel, nullptr, 0), 4);
    ACCEL copy[4] = {};
    ASSERT_EQ(CopyAcceleratorTableA(accel, copy, 2), 2);
    EXPECT_EQ(copy[1].cmd, 102);

    WNDCLASSA wc{};
    wc.lpfnWndProc = CommandRecorder;
    wc.lpszClassName = "AccelTarget";
    RegisterClassA(&wc);
    HWND target = CreateWindowExA(0, "AccelTarget", "", WS_OVERLAPPED, 0, 0, 50, 50, nullptr, nullptr, nullptr, nullptr);
    struct Case {
        UINT message;
        WPARAM key;
        bool ctrl, shift;
        int command;  // 0: not translated
    };
    // Ctrl+S gives 101 and not 103, because the first match wins. A plain S gives nothing, since
    // the entry needs Ctrl. Ctrl+Shift+S gives nothing, since Shift is held but not named in the
    // entry. WM_CHAR '+' matches the entry without FVIRTKEY. A WM_KEYUP is never translated.
    const Case cases[] = {
        {WM_KEYDOWN, 'S', true, false, 101}, {WM_KEYDOWN, 'S', false, false, 0}, {WM_KEYDOWN, 'S', true, true, 0},
        {WM_KEYDOWN, VK_F5, false, true, 102}, {WM_CHAR, '+', false, false, 104}, {WM_KEYUP, 'S', true, false, 0},
    };
    for (const Case& c : cases) {
        // Clears the last case's command so that a stale id cannot pass this case.
        SetWindowLongPtrA(target, GWLP_USERDATA, 0);
        MSG msg{target, c.message, c.key, 0, 0, {0, 0}};
        // The modifiers as a script holds them while the key goes down.
        int translated = 0;
        user::script::SetIdleSteps({});
        // The script holds the modifiers only while the chord is delivered. A window procedure
        // given as a plain function pointer cannot capture, so the message, the result slot and
        // the table reach it through statics that are reassigned on every case.
        if (c.ctrl || c.shift) {
            // Held only during Chord: translate from inside the key's delivery.
            static MSG* pending;
            static int* result;
            static HACCEL table2;
            pending = &msg, result = &translated, table2 = accel;
            WNDCLASSA probe{};
            probe.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
                if (m == WM_KEYDOWN) *result = TranslateAcceleratorA(pending->hwnd, table2, pending);
                return DefWindowProcA(h, m, w, l);
            };
            probe.lpszClassName = "AccelProbe";
            RegisterClassA(&probe);
            HWND p = CreateWindowExA(0, "AccelProbe", "", WS_OVERLAPPED | WS_VISIBLE, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                                     nullptr);
            // The probe takes the focus so that the chord's WM_KEYDOWN goes to it. What gets
            // translated is the case's own msg, aimed at target, and not the space key.
            SetFocus(p);
            user::script::Chord(VK_SPACE, c.ctrl, c.shift);
            DestroyWindow(p);
        } else {
            translated = TranslateAcceleratorA(target, accel, &msg);
        }
        // A nonzero result must match an expected command. The LOWORD of the user data holds the
        // command id that WM_COMMAND delivered.
        EXPECT_EQ(translated != 0, c.command != 0) << "key " << c.key;
        EXPECT_EQ(LOWORD(GetWindowLongPtrA(target, GWLP_USERDATA)), c.command) << "key " << c.key;
    }
    DestroyWindow(target);
}

TEST(Accelerators, KeyNamesComeFromScanCodes)
{
    char name[64];
    // With map type 0, MapVirtualKeyA gives the scan code. GetKeyNameTextA takes the scan code in
    // bits 16 to 23, and bit 25 asks it not to tell the left and right keys apart.
    const UINT plus = MapVirtualKeyA(VK_ADD, 0);
    ASSERT_NE(plus, 0u);
    ASSERT_GT(GetKeyNameTextA(LONG(plus << 16 | 1u << 25), name, sizeof name), 0);
    EXPECT_STREQ(name, "Num +");
    const UINT del = MapVirtualKeyA(VK_DELETE, 0);
    ASSERT_GT(GetKeyNameTextA(LONG(del << 16 | 1u << 25), name, sizeof name), 0);
    EXPECT_STREQ(name, "Delete");
    EXPECT_EQ(MapVirtualKeyA(0xE7, 0), 0u);  // a key the keyboard does not have
    EXPECT_EQ(GetKeyNameTextA(LONG(0x7E << 16), name, sizeof name), 0);
}

TEST(Clipboard, AnEditCopiesItsSelectionAndNothingWithoutOne)
{
    HWND edit = CreateWindowExA(0, "Edit", "Version 1.0", WS_OVERLAPPED | ES_MULTILINE, 0, 0, 100, 40, nullptr, nullptr,
                                nullptr, nullptr);
    // The clipboard is emptied first, so the absence of CF_TEXT after an empty selection shows
    // that the edit copied nothing, rather than reading what was left before.
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    CloseClipboard();
    SendMessageA(edit, EM_SETSEL, 0, 0);
    SendMessageA(edit, WM_COPY, 0, 0);
    EXPECT_FALSE(IsClipboardFormatAvailable(CF_TEXT));
    // In "Version 1.0" the characters 8 to 10 are "1.0", and the end of the selection, 11, is
    // exclusive.
    SendMessageA(edit, EM_SETSEL, 8, 11);
    SendMessageA(edit, WM_COPY, 0, 0);
    ASSERT_TRUE(OpenClipboard(nullptr));
    EXPECT_FALSE(OpenClipboard(nullptr)) << "the clipboard is open once at a time";
    // CF_TEXT data is a global memory block. It is locked to be read and unlocked before the
    // clipboard is closed.
    const auto block = static_cast<HGLOBAL>(GetClipboardData(CF_TEXT));
    auto* text = static_cast<const char*>(GlobalLock(block));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "1.0");
    GlobalUnlock(block);
    CloseClipboard();
    DestroyWindow(edit);
}

TEST(ShellAndRestart, AnOpenIsRecordedInTheMachineAndStartsNothing)
{
    const auto code = [](HINSTANCE h) { return reinterpret_cast<intptr_t>(h); };
    // An empty path and a file that does not exist both give SE_ERR_FNF. ShellExecuteA signals
    // success with a value above 32. The recorded entry joins verb, file, parameters, directory
    // and show command with '|': the null parameters and directory come out empty, and
    // SW_SHOWNORMAL as 1.
    EXPECT_EQ(code(ShellExecuteA(nullptr, "open", "", nullptr, nullptr, SW_SHOWNORMAL)), SE_ERR_FNF);
    EXPECT_EQ(code(ShellExecuteA(nullptr, "open", "C:\\no such file.txt", nullptr, nullptr, SW_SHOWNORMAL)), SE_ERR_FNF);
    EXPECT_GT(code(ShellExecuteA(nullptr, "open", "http://www.ostreva.example", nullptr, nullptr, SW_SHOWNORMAL)), 32);
    EXPECT_EQ(MachineString("System\\Machine\\ShellExecute", "0"), "open|http://www.ostreva.example|||1");
}

TEST(ShellAndRestart, ARestartNeedsTheShutdownPrivilegeAndIsRecorded)
{
    // The count is taken first and checked by difference, because earlier restarts may already be
    // recorded in the machine.
    const DWORD before = MachineWord("System\\Machine", "ExitWindowsCount");
    EXPECT_FALSE(ExitWindowsEx(EWX_REBOOT, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PRIVILEGE_NOT_HELD));
    EXPECT_EQ(OpenProcess(PROCESS_ALL_ACCESS, FALSE, GetCurrentProcessId() + 1), nullptr);
    HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, GetCurrentProcessId());
    ASSERT_NE(process, nullptr);
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(process, TOKEN_ADJUST_PRIVILEGES, &token));
    TOKEN_PRIVILEGES p{};
    EXPECT_FALSE(LookupPrivilegeValueA(nullptr, "SeNoSuchPrivilege", &p.Privileges[0].Luid));
    ASSERT_TRUE(LookupPrivilegeValueA(nullptr, "SeShutdownPrivilege", &p.Privileges[0].Luid));
    p.PrivilegeCount = 1;
    p.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    // AdjustTokenPrivileges can succeed without assigning every privilege, so the real outcome is
    // in GetLastError. ERROR_SUCCESS there means that the shutdown privilege is now enabled.
    ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &p, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    EXPECT_FALSE(AdjustTokenPrivileges(process, FALSE, &p, 0, nullptr, nullptr)) << "a process is no token";
    EXPECT_TRUE(CloseHandle(token));
    EXPECT_TRUE(CloseHandle(process));
    // The enabled privilege outlives the closed handles, so the restart now succeeds. It is
    // recorded as one more count with its EWX_REBOOT flags.
    EXPECT_TRUE(ExitWindowsEx(EWX_REBOOT, 0));
    EXPECT_EQ(MachineWord("System\\Machine", "ExitWindowsCount"), before + 1);
    EXPECT_EQ(MachineWord("System\\Machine", "ExitWindowsFlags"), DWORD(EWX_REBOOT));
}

TEST(SystemTexts, FormatMessageGivesTheSystemsTextInAnAllocatedBuffer)
{
    char* text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is the address of a char pointer
    // that receives the allocated text. A size of 0 is the minimum to allocate. LocalFree returns
    // null when it frees the text.
    ASSERT_GT(FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, ERROR_INVALID_HANDLE, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                             reinterpret_cast<LPSTR>(&text), 0, nullptr),
              0u);
    EXPECT_STREQ(text, "The handle is invalid.\r\n");
    EXPECT_EQ(LocalFree(text), nullptr);
    char small[8];
    // Eight bytes cannot hold the text, so the call returns 0 with ERROR_INSUFFICIENT_BUFFER. An
    // id that has no message gives ERROR_MR_MID_NOT_FOUND instead.
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_INVALID_HANDLE, 0, small, sizeof small, nullptr), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0xDEAD, 0, small, sizeof small, nullptr), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MR_MID_NOT_FOUND));
}

TEST(SystemTexts, DrivesTemporaryFolderAndBatchLimit)
{
    // Bit n stands for drive letter 'A' + n, so C is bit 2 and Q is bit 16.
    const DWORD drives = GetLogicalDrives();
    EXPECT_TRUE(drives & (1u << ('C' - 'A'))) << std::hex << drives;
    EXPECT_FALSE(drives & (1u << ('Q' - 'A'))) << std::hex << drives;
    char folder[MAX_PATH];
    const DWORD n = GetTempPathA(sizeof folder, folder);
    ASSERT_GT(n, 0u);
    EXPECT_STREQ(folder, "C:\\WINNT\\Temp\\");
    EXPECT_NE(GetFileAttributesA(folder), INVALID_FILE_ATTRIBUTES);
    // On success the length excludes the terminator. A buffer that is too short gets back the size
    // it needs including the terminator, hence n + 1.
    EXPECT_EQ(GetTempPathA(4, folder), n + 1) << "a short buffer gets the size it needs";
    // GdiSetBatchLimit returns the limit that was in force before, here expected to be 1.
    EXPECT_EQ(GdiSetBatchLimit(1), 1u);
    EXPECT_TRUE(GdiFlush());
}

TEST(ToolTips, RelayedMessagesReachTheTip)
{
    // Registers the common control classes, the tooltip class among them, before the tip is
    // created.
    InitCommonControls();
    HWND owner = CreateWindowExA(0, "Static", "", WS_OVERLAPPED, 0, 0, 50, 50, nullptr, nullptr, nullptr, nullptr);
    HWND tip = CreateWindowExA(0, TOOLTIPS_CLASSA, "", WS_POPUP, 0, 0, 0, 0, owner, nullptr, nullptr, nullptr);
    MSG msg{owner, WM_MOUSEMOVE, 0, 0, 0, {0, 0}};
    SendMessageA(tip, TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(&msg));
    SendMessageA(tip, TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(&msg));
    EXPECT_EQ(SendMessageA(tip, TTM_GETRELAYCOUNT, 0, 0), 2);
    DestroyWindow(tip);
    DestroyWindow(owner);
}

}  // namespace

// A process's own handle and token, the privileges a token enables, and the
// request to restart or shut the machine down. The machine has one user, who
// holds every privilege; a privilege must still be enabled before it is
// used, as on Windows. A restart is never the host's: it is recorded in the
// machine's registry for whoever watches the machine.
#include "w32_internal.h"

#include <cctype>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace {

struct Privilege {
    const char* name;
    DWORD luid;
};
const Privilege kPrivileges[] = {
    {"SeShutdownPrivilege", 19}, {"SeDebugPrivilege", 20},       {"SeBackupPrivilege", 17},
    {"SeRestorePrivilege", 18},  {"SeSystemtimePrivilege", 12},
};

// Process handles and tokens handed out (a closed one may come back as
// another object's handle: the check is as good as Windows' own type check
// of a handle), and the privileges the process enabled through them.
std::mutex tokenLock;
std::set<HANDLE> processes;
std::set<HANDLE> tokens;
std::set<DWORD> enabled;

bool SameText(const char* a, const char* b)
{
    for (; *a && *b; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
    return *a == *b;
}

bool IsOwnProcess(HANDLE process)
{
    std::lock_guard g(tokenLock);
    return process == GetCurrentProcess() || processes.count(process) != 0;
}

}  // namespace

HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId)
{
    if (dwProcessId != GetCurrentProcessId()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HANDLE h = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &h, dwDesiredAccess,
                         bInheritHandle, 0))
        return nullptr;
    std::lock_guard g(tokenLock);
    processes.insert(h);
    return h;
}

BOOL OpenProcessToken(HANDLE ProcessHandle, DWORD, PHANDLE TokenHandle)
{
    if (!TokenHandle) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    if (!ProcessHandle || !IsOwnProcess(ProcessHandle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The token is a handle of its own (a copy of the process handle), so
    // CloseHandle treats it as any other.
    HANDLE h = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &h, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        return FALSE;
    std::lock_guard g(tokenLock);
    tokens.insert(h);
    *TokenHandle = h;
    return TRUE;
}

BOOL LookupPrivilegeValueA(LPCSTR lpSystemName, LPCSTR lpName, PLUID lpLuid)
{
    if (lpSystemName && *lpSystemName) {
        SetLastError(ERROR_BAD_NETPATH);
        return FALSE;
    }
    if (!lpName || !lpLuid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    for (const Privilege& p : kPrivileges)
        if (SameText(p.name, lpName)) {
            *lpLuid = LUID{p.luid, 0};
            return TRUE;
        }
    SetLastError(ERROR_NO_SUCH_PRIVILEGE);
    return FALSE;
}

BOOL AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges, PTOKEN_PRIVILEGES NewState, DWORD,
                           PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength)
{
    std::lock_guard g(tokenLock);
    if (!tokens.count(TokenHandle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (PreviousState || ReturnLength) {
        if (ReturnLength) *ReturnLength = 0;
        if (PreviousState) PreviousState->PrivilegeCount = 0;
    }
    if (DisableAllPrivileges) {
        enabled.clear();
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    if (!NewState) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    for (DWORD i = 0; i < NewState->PrivilegeCount; ++i) {
        const LUID_AND_ATTRIBUTES& p = NewState->Privileges[i];
        bool known = false;
        for (const Privilege& k : kPrivileges) known = known || (k.luid == p.Luid.LowPart && p.Luid.HighPart == 0);
        if (!known) {
            SetLastError(ERROR_NOT_ALL_ASSIGNED);
            return TRUE;  // as Windows: success, with the last error telling
        }
        if (p.Attributes & SE_PRIVILEGE_ENABLED) enabled.insert(p.Luid.LowPart);
        else enabled.erase(p.Luid.LowPart);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL ExitWindowsEx(UINT uFlags, DWORD)
{
    if (uFlags & (EWX_SHUTDOWN | EWX_REBOOT | EWX_POWEROFF)) {
        std::lock_guard g(tokenLock);
        if (!enabled.count(19)) {
            SetLastError(ERROR_PRIVILEGE_NOT_HELD);
            return FALSE;
        }
    }
    HKEY key = nullptr;
    LSTATUS error = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "System\\Machine", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                    &key, nullptr);
    if (error != ERROR_SUCCESS) {
        SetLastError(DWORD(error));
        return FALSE;
    }
    DWORD count = 0, size = sizeof count, type = 0;
    if (RegQueryValueExA(key, "ExitWindowsCount", nullptr, &type, reinterpret_cast<LPBYTE>(&count), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD)
        count = 0;
    ++count;
    const DWORD flags = uFlags;
    error = RegSetValueExA(key, "ExitWindowsFlags", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&flags), sizeof flags);
    if (error == ERROR_SUCCESS)
        error = RegSetValueExA(key, "ExitWindowsCount", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&count),
                               sizeof count);
    RegCloseKey(key);
    if (error != ERROR_SUCCESS) {
        SetLastError(DWORD(error));
        return FALSE;
    }
    W32_TRACE("ExitWindowsEx(0x%x) recorded", uFlags);
    return TRUE;
}

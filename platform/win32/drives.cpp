// The drive letters of the machine and its temporary folder.
#include "w32_internal.h"

#include <string>

DWORD GetLogicalDrives()
{
    // A letter names a device when the name of its root resolves: a letter
    // with no link behind it fails as a path that is not there, while a
    // device that answers nothing about its root (a drive not mounted) still
    // is a drive.
    DWORD drives = 0;
    const DWORD saved = GetLastError();
    for (int n = 0; n < 26; ++n) {
        const std::string root = std::string(1, char('A' + n)) + ":\\";
        if (GetFileAttributesA(root.c_str()) != INVALID_FILE_ATTRIBUTES) {
            drives |= 1u << n;
            continue;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_PATH_NOT_FOUND && error != ERROR_FILE_NOT_FOUND && error != ERROR_INVALID_NAME &&
            error != ERROR_INVALID_DRIVE && error != ERROR_BAD_NETPATH)
            drives |= 1u << n;
    }
    SetLastError(saved);
    return drives;
}

DWORD GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer)
{
    static const std::string folder = "C:\\WINNT\\Temp\\";
    if (GetFileAttributesA(folder.c_str()) == INVALID_FILE_ATTRIBUTES) CreateDirectoryA(folder.c_str(), nullptr);
    if (!lpBuffer || nBufferLength < folder.size() + 1) return DWORD(folder.size() + 1);
    folder.copy(lpBuffer, folder.size());
    lpBuffer[folder.size()] = '\0';
    return DWORD(folder.size());
}

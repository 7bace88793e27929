// Operations on files and folders by name: DeleteFile, MoveFile,
// CreateDirectory, RemoveDirectory, GetFileAttributes and GetDiskFreeSpace. Each opens the
// object for the one right it needs and asks the file system through the
// handle, as Win32 does over NT.
#include "w32_internal.h"

#include <vector>

namespace {

// Every open grants read, write and delete sharing, so these handles deny no other opener any
// access.
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens a DOS path with 'access'; false with the last error set.
bool OpenPath(const std::u16string& dos, ACCESS_MASK access, ULONG disposition, ULONG options, HANDLE* h,
              ULONG attributes = 0)
{
    std::u16string nt;
    if (!w32::DosPathToNtPath(dos, &nt)) return false;
    // The lookup ignores case, as Win32 names do.
    w32::NtName name(nt, OBJ_CASE_INSENSITIVE);
    IO_STATUS_BLOCK iosb{};
    // SYNCHRONIZE together with FILE_SYNCHRONOUS_IO_NONALERT makes each later call on the handle
    // finish before it returns. That is why the stack IO_STATUS_BLOCKs used with these handles
    // stay valid. 'attributes' matters only when a file is created.
    NTSTATUS status = NtCreateFile(h, access | SYNCHRONIZE, &name.oa, &iosb, nullptr, attributes, kShareAll,
                                   disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (!NT_SUCCESS(status)) {
        // The NTSTATUS becomes the Win32 last error.
        w32::SetLastNtError(status);
        return false;
    }
    return true;
}

// Takes ownership of h and closes it on every path. The disposition only marks the object for
// deletion. NT removes the name when the last handle to it closes, so a handle held elsewhere
// keeps the name alive until then.
BOOL DeleteOpened(HANDLE h)
{
    FILE_DISPOSITION_INFORMATION disposition{};
    disposition.DeleteFile = TRUE;
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = NtSetInformationFile(h, &iosb, &disposition, sizeof disposition, FileDispositionInformation);
    // The handle is closed before the status is checked, so a failed request still releases it.
    // Closing it is also what lets the marked delete take place.
    NtClose(h);
    if (!NT_SUCCESS(status)) {
        w32::SetLastNtError(status);
        return FALSE;
    }
    return TRUE;
}

}  // namespace

BOOL DeleteFileW(LPCWSTR lpFileName)
{
    // A null name fails with ERROR_PATH_NOT_FOUND before any file system call.
    if (!lpFileName) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    HANDLE h;
    // A folder is not a file: the open refuses it (ERROR_ACCESS_DENIED).
    if (!OpenPath(lpFileName, DELETE, FILE_OPEN, FILE_NON_DIRECTORY_FILE, &h)) return FALSE;
    return DeleteOpened(h);
}

BOOL DeleteFileA(LPCSTR lpFileName)
{
    std::u16string name = w32::AnsiToWide(lpFileName);
    // A null name is passed on as null, so DeleteFileW's own null check decides the error.
    return DeleteFileW(lpFileName ? name.c_str() : nullptr);
}

BOOL RemoveDirectoryA(LPCSTR lpPathName)
{
    if (!lpPathName) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    HANDLE h;
    // FILE_DIRECTORY_FILE makes the open fail on a plain file. NT refuses the delete mark on a
    // directory that still has entries.
    if (!OpenPath(w32::AnsiToWide(lpPathName), DELETE, FILE_OPEN, FILE_DIRECTORY_FILE, &h)) return FALSE;
    return DeleteOpened(h);
}

BOOL CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES)
{
    if (!lpPathName) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    HANDLE h;
    // FILE_CREATE fails when the name already exists, so an existing directory is never reused.
    if (!OpenPath(w32::AnsiToWide(lpPathName), FILE_LIST_DIRECTORY, FILE_CREATE, FILE_DIRECTORY_FILE, &h,
                  FILE_ATTRIBUTE_NORMAL))
        return FALSE;
    // The handle was needed only to create the directory.
    NtClose(h);
    return TRUE;
}

namespace {

bool RenameNow(LPCSTR existing, LPCSTR newName, bool replace)
{
    std::u16string target;
    // The target is converted before the source is opened, so a bad target leaves no handle to
    // close.
    if (!w32::DosPathToNtPath(w32::AnsiToWide(newName), &target)) return false;
    HANDLE h;
    // Options 0 lets both files and directories be renamed. DELETE is the access a rename needs on
    // the source.
    if (!OpenPath(w32::AnsiToWide(existing), DELETE, FILE_OPEN, 0, &h)) return false;

    // The buffer holds the header up to FileName plus the target's UTF-16 bytes, with no
    // terminator, because FileNameLength carries the length. For example, an 8-character NT path
    // adds 16 bytes.
    std::vector<UCHAR> buffer(offsetof(FILE_RENAME_INFORMATION, FileName) + target.size() * 2);
    auto* rename = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
    // With false, an existing target makes the rename fail instead of being replaced.
    rename->ReplaceIfExists = replace;
    // With no root handle, FileName must be a full NT path, which the conversion above produced.
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<ULONG>(target.size() * 2);
    std::memcpy(rename->FileName, target.data(), target.size() * 2);
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = NtSetInformationFile(h, &iosb, rename, static_cast<ULONG>(buffer.size()), FileRenameInformation);
    // Closed whatever the outcome; the status is checked afterwards.
    NtClose(h);
    if (!NT_SUCCESS(status)) {
        w32::SetLastNtError(status);
        return false;
    }
    return true;
}

// Adds the pair to the Session Manager's list, which the next boot carries
// out: NT paths, the target "" to delete and '!'-prefixed to replace.
bool RenameAtNextBoot(LPCSTR existing, LPCSTR newName, bool replace)
{
    std::u16string source, target;
    if (!w32::DosPathToNtPath(w32::AnsiToWide(existing), &source)) return false;
    // A null new name leaves 'target' empty, which the list reads as delete at boot.
    if (newName && !w32::DosPathToNtPath(w32::AnsiToWide(newName), &target)) return false;
    if (newName && replace) target.insert(0, 1, u'!');
    HKEY key;
    // Opening this machine-wide key for writing fails for callers without rights to it, and the
    // registry error becomes the last error.
    LSTATUS error = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\Session Manager", 0,
                                    nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (error != ERROR_SUCCESS) {
        SetLastError(DWORD(error));
        return false;
    }
    std::vector<char16_t> list;
    DWORD type = 0, size = 0;
    // The first query only sizes the value. Anything that is not a multi-string of at least one
    // character is ignored and the list starts empty.
    if (RegQueryValueExW(key, u"PendingFileRenameOperations", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        type == REG_MULTI_SZ && size >= 2) {
        list.resize(size / 2);
        RegQueryValueExW(key, u"PendingFileRenameOperations", nullptr, &type, reinterpret_cast<LPBYTE>(list.data()),
                         &size);
        // Resized again because the read may report fewer bytes than the sizing query did.
        list.resize(size / 2);
        // Dropping the closing empty string puts the new pair right after the last entry's
        // terminator. For example, "a\0b\0\0" becomes "a\0b\0", then "a\0b\0s\0t\0\0".
        if (!list.empty() && list.back() == 0) list.pop_back();  // the list's closing empty string
    }
    list.insert(list.end(), source.begin(), source.end());
    list.push_back(0);
    list.insert(list.end(), target.begin(), target.end());
    list.push_back(0);
    // The second zero closes the whole multi-string.
    list.push_back(0);
    error = RegSetValueExW(key, u"PendingFileRenameOperations", 0, REG_MULTI_SZ,
                           reinterpret_cast<const BYTE*>(list.data()), DWORD(list.size() * 2));
    RegCloseKey(key);
    if (error != ERROR_SUCCESS) {
        SetLastError(DWORD(error));
        return false;
    }
    return true;
}

}  // namespace

BOOL MoveFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName)
{
    if (!lpExistingFileName || !lpNewFileName) {
        // Both names are required here; only MoveFileExA's delayed mode accepts a null target.
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    return RenameNow(lpExistingFileName, lpNewFileName, false);  // MoveFile never replaces
}

BOOL MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags)
{
    const bool replace = dwFlags & MOVEFILE_REPLACE_EXISTING;
    // Flags above the low four bits are rejected, as is a delayed move combined with copying.
    if (!lpExistingFileName || (dwFlags & ~DWORD(0xF)) ||
        ((dwFlags & MOVEFILE_DELAY_UNTIL_REBOOT) && (dwFlags & MOVEFILE_COPY_ALLOWED))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A delayed move may take a null new name, which schedules a delete.
    if (dwFlags & MOVEFILE_DELAY_UNTIL_REBOOT) return RenameAtNextBoot(lpExistingFileName, lpNewFileName, replace);
    if (!lpNewFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return RenameNow(lpExistingFileName, lpNewFileName, replace);
}

DWORD GetFileAttributesA(LPCSTR lpFileName)
{
    if (!lpFileName) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    HANDLE h;
    // Options 0 opens files and directories alike, and FILE_READ_ATTRIBUTES is all the query
    // needs.
    if (!OpenPath(w32::AnsiToWide(lpFileName), FILE_READ_ATTRIBUTES, FILE_OPEN, 0, &h)) return INVALID_FILE_ATTRIBUTES;
    FILE_BASIC_INFORMATION basic{};
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = NtQueryInformationFile(h, &iosb, &basic, sizeof basic, FileBasicInformation);
    NtClose(h);
    if (!NT_SUCCESS(status)) {
        w32::SetLastNtError(status);
        return INVALID_FILE_ATTRIBUTES;
    }
    return basic.FileAttributes;
}

BOOL GetDiskFreeSpaceA(LPCSTR lpRootPathName, LPDWORD lpSectorsPerCluster, LPDWORD lpBytesPerSector,
                       LPDWORD lpNumberOfFreeClusters, LPDWORD lpTotalNumberOfClusters)
{
    if (!lpRootPathName) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    HANDLE h;
    // FILE_DIRECTORY_FILE makes a path naming a plain file fail.
    if (!OpenPath(w32::AnsiToWide(lpRootPathName), FILE_READ_ATTRIBUTES, FILE_OPEN, FILE_DIRECTORY_FILE, &h))
        return FALSE;
    FILE_FS_SIZE_INFORMATION size{};
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = NtQueryVolumeInformationFile(h, &iosb, &size, sizeof size, FileFsSizeInformation);
    NtClose(h);
    if (!NT_SUCCESS(status)) {
        w32::SetLastNtError(status);
        return FALSE;
    }
    // Counts above 32 bits are clamped. For example, 5,000,000,000 clusters are reported as
    // 4,294,967,295.
    auto cut = [](LONGLONG v) { return v > 0xFFFFFFFFLL ? DWORD(0xFFFFFFFF) : DWORD(v); };
    // Each output is optional; a null pointer is skipped.
    if (lpSectorsPerCluster) *lpSectorsPerCluster = size.SectorsPerAllocationUnit;
    if (lpBytesPerSector) *lpBytesPerSector = size.BytesPerSector;
    if (lpNumberOfFreeClusters) *lpNumberOfFreeClusters = cut(size.AvailableAllocationUnits.QuadPart);
    if (lpTotalNumberOfClusters) *lpTotalNumberOfClusters = cut(size.TotalAllocationUnits.QuadPart);
    return TRUE;
}

BOOL GetDiskFreeSpaceExA(LPCSTR lpDirectoryName, ULARGE_INTEGER* lpFreeBytesAvailableToCaller,
                         ULARGE_INTEGER* lpTotalNumberOfBytes, ULARGE_INTEGER* lpTotalNumberOfFreeBytes)
{
    char current[MAX_PATH];
    if (!lpDirectoryName) {
        const DWORD n = GetCurrentDirectoryA(sizeof current, current);
        // A return of sizeof current or more means the buffer was too small. On zero,
        // GetCurrentDirectoryA has already set the error.
        if (n == 0 || n >= sizeof current) return FALSE;
        lpDirectoryName = current;
    }
    HANDLE h;
    if (!OpenPath(w32::AnsiToWide(lpDirectoryName), FILE_READ_ATTRIBUTES, FILE_OPEN, FILE_DIRECTORY_FILE, &h))
        return FALSE;
    // The full figures tell the caller's share apart from the volume's free
    // space; a file system that keeps only the plain ones has no quota, so
    // the two are the same there.
    FILE_FS_FULL_SIZE_INFORMATION full{};
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = NtQueryVolumeInformationFile(h, &iosb, &full, sizeof full, FileFsFullSizeInformation);
    // Fallback query; with it the caller's share equals the volume's free space.
    if (!NT_SUCCESS(status)) {
        FILE_FS_SIZE_INFORMATION size{};
        status = NtQueryVolumeInformationFile(h, &iosb, &size, sizeof size, FileFsSizeInformation);
        full.TotalAllocationUnits = size.TotalAllocationUnits;
        full.CallerAvailableAllocationUnits = size.AvailableAllocationUnits;
        full.ActualAvailableAllocationUnits = size.AvailableAllocationUnits;
        full.SectorsPerAllocationUnit = size.SectorsPerAllocationUnit;
        full.BytesPerSector = size.BytesPerSector;
    }
    // Closed only after both queries, since the fallback reuses the handle.
    NtClose(h);
    if (!NT_SUCCESS(status)) {
        w32::SetLastNtError(status);
        return FALSE;
    }
    // Bytes per allocation unit. For example, 8 sectors of 512 bytes give 4096, so 1000 free units
    // are 4,096,000 bytes.
    const ULONGLONG unit = ULONGLONG(full.SectorsPerAllocationUnit) * full.BytesPerSector;
    if (lpFreeBytesAvailableToCaller)
        lpFreeBytesAvailableToCaller->QuadPart = ULONGLONG(full.CallerAvailableAllocationUnits.QuadPart) * unit;
    if (lpTotalNumberOfBytes) lpTotalNumberOfBytes->QuadPart = ULONGLONG(full.TotalAllocationUnits.QuadPart) * unit;
    if (lpTotalNumberOfFreeBytes)
        lpTotalNumberOfFreeBytes->QuadPart = ULONGLONG(full.ActualAvailableAllocationUnits.QuadPart) * unit;
    return TRUE;
}

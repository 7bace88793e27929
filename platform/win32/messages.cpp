// Local and global memory (the process heap under other names) and the system's own
// texts of the errors this layer reports, as FormatMessage gives them.
#include "w32_internal.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

struct SystemText {
    DWORD code;
    const char* text;
};
const SystemText kSystemTexts[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough storage is available to process this command."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_OUTOFMEMORY, "Not enough storage is available to complete this operation."},
    {ERROR_INVALID_DRIVE, "The system cannot find the drive specified."},
    {ERROR_NO_MORE_FILES, "There are no more files."},
    {ERROR_WRITE_PROTECT, "The media is write protected."},
    {ERROR_NOT_READY, "The device is not ready."},
    {ERROR_CRC, "Data error (cyclic redundancy check)."},
    {ERROR_WRITE_FAULT, "The system cannot write to the specified device."},
    {ERROR_READ_FAULT, "The system cannot read from the specified device."},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
    {ERROR_SHARING_VIOLATION, "The process cannot access the file because it is being used by another process."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system."},
    {ERROR_SEM_TIMEOUT, "The semaphore timeout period has expired."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found."},
    {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found."},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
    {ERROR_BUSY, "The requested resource is in use."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_MORE_DATA, "More data is available."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_OPERATION_ABORTED, "The I/O operation has been aborted because of either a thread exit or an application request."},
    {ERROR_IO_PENDING, "Overlapped I/O operation is in progress."},
    {ERROR_NOACCESS, "Invalid access to memory location."},
    {ERROR_NOT_ALL_ASSIGNED, "Not all privileges referenced are assigned to the caller."},
    {ERROR_NO_SUCH_PRIVILEGE, "A specified privilege does not exist."},
    {ERROR_PRIVILEGE_NOT_HELD, "A required privilege is not held by the client."},
};

}  // namespace

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes)
{
    // Only LMEM_ZEROINIT is honoured, as HEAP_ZERO_MEMORY, and other flags are dropped. The HLOCAL
    // is the heap pointer itself, so LocalFree can hand it straight back to HeapFree. A request of
    // zero bytes asks for one, so it still gets a block of its own.
    return HeapAlloc(GetProcessHeap(), (uFlags & LMEM_ZEROINIT) ? DWORD(HEAP_ZERO_MEMORY) : DWORD(0), uBytes ? uBytes : 1);
}

HLOCAL LocalFree(HLOCAL hMem)
{
    // Freeing null succeeds at once and returns null.
    if (!hMem) return nullptr;
    // Null means the block was freed. On failure the block is returned unchanged.
    return HeapFree(GetProcessHeap(), 0, hMem) ? nullptr : hMem;
}

// Only system texts are served. The source, language and argument list are ignored, and no inserts
// are expanded in the text.
DWORD FormatMessageA(DWORD dwFlags, LPCVOID, DWORD dwMessageId, DWORD, LPSTR lpBuffer, DWORD nSize, va_list*)
{
    if (!(dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) || !lpBuffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const char* found = nullptr;
    // The scan does not stop at a match, so if a code were listed twice, its last entry would win.
    for (const SystemText& t : kSystemTexts)
        if (t.code == dwMessageId) found = t.text;
    if (!found) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    // Every text ends in CR LF. For example, "Access is denied." is 17 characters, so length is 19
    // and 20 bytes are needed with the terminator.
    const std::string text = std::string(found) + "\r\n";
    const DWORD length = DWORD(text.size());
    // In this mode lpBuffer is really an LPSTR* that receives a new LocalAlloc block, which the
    // caller releases with LocalFree.
    if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // nSize is then the least the buffer holds.
        auto* block = static_cast<char*>(LocalAlloc(LMEM_FIXED, std::max<SIZE_T>(length + 1, nSize)));
        // LMEM_FIXED leaves the block unzeroed, which is fine because the copy below fills it
        // through the terminator.
        if (!block) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        // The terminator is copied too, but it is not counted in the returned length.
        std::memcpy(block, text.c_str(), length + 1);
        *reinterpret_cast<LPSTR*>(lpBuffer) = block;
        return length;
    }
    // The caller's buffer must hold the text and its terminator; the 19-character example needs
    // nSize of at least 20. A short buffer is left untouched.
    if (nSize < length + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(lpBuffer, text.c_str(), length + 1);
    // The result counts characters written, without the terminator.
    return length;
}


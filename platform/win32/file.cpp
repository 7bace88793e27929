// File and device handles: CreateFile, ReadFile/WriteFile (synchronous and
// overlapped), ReadFileEx/WriteFileEx with completion routines,
// GetOverlappedResult, CancelIo, the file pointer, size, end and flush.
//
// An OVERLAPPED is the request's status block (Internal = status,
// InternalHigh = bytes), as on NT, so the kernel completes it in place.
#include "w32_internal.h"

#include <atomic>

#include "test_hooks.h"

namespace {

// Null until WatchFileReads stores a watcher; the release store there and the acquire loads here
// let a thread that sees the pointer also see the watcher as it stood when stored.
std::atomic<w32::testhooks::FileReadWatcher*> readWatcher{nullptr};

// Reports a read to the watcher before it is issued, with its OVERLAPPED (null for a synchronous
// read) and the bytes asked; with no watcher set it does nothing.
void WatchIssue(HANDLE file, const OVERLAPPED* request, DWORD bytes)
{
    if (w32::testhooks::FileReadWatcher* watcher = readWatcher.load(std::memory_order_acquire))
        watcher->Issuing(file, request, bytes);
}

// For example an hEvent of 0x105 is waited on and signalled as 0x104; a null hEvent stays null, so
// no event is given to the request.
HANDLE EventOf(const OVERLAPPED* ov)
{
    // The low bit of hEvent only keeps a completion port away; there are none.
    return reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(ov->hEvent) & ~static_cast<ULONG_PTR>(1));
}

// Offset is the low half and OffsetHigh the high half, so Offset 0x10 with OffsetHigh 1 gives
// 0x100000010; an OffsetHigh above 0x7FFFFFFF makes the offset negative.
LARGE_INTEGER OffsetOf(const OVERLAPPED* ov)
{
    LARGE_INTEGER off;
    off.LowPart = ov->Offset;
    off.HighPart = static_cast<LONG>(ov->OffsetHigh);
    return off;
}

// Runs in the issuing thread's alertable wait when a ...FileEx request ends.
void CompletionApc(PVOID context, PIO_STATUS_BLOCK iosb, ULONG)
{
    // The context is the caller's routine, cast back; the status block the request used is the
    // OVERLAPPED's own leading fields, so the same pointer goes back to the routine as the
    // caller's OVERLAPPED.
    auto routine = reinterpret_cast<LPOVERLAPPED_COMPLETION_ROUTINE>(context);
    NTSTATUS status = iosb->Status;
    // Only error statuses become an error code; a warning or informational status reaches the
    // routine as ERROR_SUCCESS with its byte count.
    DWORD error = NT_ERROR(status) ? RtlNtStatusToDosError(status) : ERROR_SUCCESS;
    routine(error, static_cast<DWORD>(iosb->Information), reinterpret_cast<LPOVERLAPPED>(iosb));
}

using TransferCall = NTSTATUS (*)(HANDLE, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK, PVOID, ULONG,
                                  PLARGE_INTEGER, PULONG);

// The shared body of ReadFile and WriteFile: with an OVERLAPPED the request runs against it and
// its event and the call returns at once; without one the call waits for the result. isRead only
// changes how the end of a file is reported.
BOOL Transfer(TransferCall call, bool isRead, HANDLE h, PVOID buffer, DWORD length, LPDWORD done, LPOVERLAPPED ov)
{
    // Zeroed first, so every failing path that sets no count reports 0 bytes.
    if (done) *done = 0;
    if (ov) {
        // Marked pending before the call, so GetOverlappedResult reads the request as unfinished
        // until the kernel writes its final status, not whatever an earlier request left there.
        ov->Internal = static_cast<ULONG_PTR>(STATUS_PENDING);
        LARGE_INTEGER off = OffsetOf(ov);
        NTSTATUS status = call(h, EventOf(ov), nullptr, ov, w32::OverlappedIosb(ov), buffer, length, &off, nullptr);
        // Pending is reported as FALSE with ERROR_IO_PENDING; the caller then collects the result
        // with GetOverlappedResult or its event.
        if (status == STATUS_PENDING) {
            SetLastError(ERROR_IO_PENDING);
            return FALSE;
        }
        w32::SettleFailedOverlapped(ov, status);
        if (NT_SUCCESS(status)) {
            if (done) *done = static_cast<DWORD>(ov->InternalHigh);
            return TRUE;
        }
        // A warning still fails the call but reports the bytes that did arrive, since the buffer
        // holds them.
        if (NT_WARNING(status) && done) *done = static_cast<DWORD>(ov->InternalHigh);
        w32::SetLastNtError(status);
        return FALSE;
    }
    // A local status block preset to pending; a call can pend even here when the handle was opened
    // without FILE_SYNCHRONOUS_IO_NONALERT, and WaitForRequest then waits on this block.
    IO_STATUS_BLOCK iosb;
    iosb.Status = STATUS_PENDING;
    iosb.Information = 0;
    NTSTATUS status = call(h, nullptr, nullptr, nullptr, &iosb, buffer, length, nullptr, nullptr);
    if (status == STATUS_PENDING) status = w32::WaitForRequest(h, &iosb);
    if (NT_SUCCESS(status)) {
        if (done) *done = static_cast<DWORD>(iosb.Information);
        return TRUE;
    }
    // A synchronous read at the end of a file succeeds with nothing read.
    if (isRead && status == STATUS_END_OF_FILE) return TRUE;
    if (NT_WARNING(status) && done) *done = static_cast<DWORD>(iosb.Information);
    w32::SetLastNtError(status);
    return FALSE;
}

// No event: the end of the request is delivered by CompletionApc, with the caller's routine as the
// APC context. The call returns TRUE whenever the status is not an error, so pending, success and
// warnings are all reported by the routine.
BOOL TransferEx(TransferCall call, HANDLE h, PVOID buffer, DWORD length, LPOVERLAPPED ov,
                LPOVERLAPPED_COMPLETION_ROUTINE routine)
{
    if (!ov || !routine) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ov->Internal = static_cast<ULONG_PTR>(STATUS_PENDING);
    LARGE_INTEGER off = OffsetOf(ov);
    NTSTATUS status = call(h, nullptr, CompletionApc, reinterpret_cast<PVOID>(routine), w32::OverlappedIosb(ov),
                           buffer, length, &off, nullptr);
    // Only an error status fails here; a warning or pending status is left for the completion
    // routine to report.
    if (NT_ERROR(status)) {
        w32::SettleFailedOverlapped(ov, status);
        w32::SetLastNtError(status);
        return FALSE;
    }
    // Cleared so a successful issue leaves no stale error behind.
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// The status block is discarded; the caller's buffer size must suit the information class asked
// for.
BOOL QueryInfo(HANDLE h, void* info, ULONG length, FILE_INFORMATION_CLASS cls)
{
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = NtQueryInformationFile(h, &iosb, info, length, cls);
    if (!NT_SUCCESS(status)) {
        w32::SetLastNtError(status);
        return FALSE;
    }
    return TRUE;
}

BOOL SetInfo(HANDLE h, void* info, ULONG length, FILE_INFORMATION_CLASS cls)
{
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = NtSetInformationFile(h, &iosb, info, length, cls);
    if (!NT_SUCCESS(status)) {
        w32::SetLastNtError(status);
        return FALSE;
    }
    return TRUE;
}

// The position a move would give, without moving.
BOOL NewPosition(HANDLE h, LONGLONG distance, DWORD method, LONGLONG* position)
{
    // The base depends on the method: 0, the handle's current position, or the file's size. For
    // example a 100-byte file with FILE_END and distance -30 gives 70.
    LONGLONG base = 0;
    switch (method) {
    case FILE_BEGIN: break;
    case FILE_CURRENT: {
        FILE_POSITION_INFORMATION pos{};
        if (!QueryInfo(h, &pos, sizeof pos, FilePositionInformation)) return FALSE;
        base = pos.CurrentByteOffset.QuadPart;
        break;
    }
    case FILE_END: {
        FILE_STANDARD_INFORMATION std{};
        if (!QueryInfo(h, &std, sizeof std, FileStandardInformation)) return FALSE;
        base = std.EndOfFile.QuadPart;
        break;
    }
    default: SetLastError(ERROR_INVALID_PARAMETER); return FALSE;
    }
    // With distance -130 on that 100-byte file the result is -30 and the move fails with
    // ERROR_NEGATIVE_SEEK; a sum that overflows 64 bits fails the same way, and the position is
    // left as it was.
    if (__builtin_add_overflow(base, distance, position) || *position < 0) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return FALSE;
    }
    return TRUE;
}

// Sets the handle's position with no range check of its own; NewPosition has already rejected
// negative results.
BOOL MoveTo(HANDLE h, LONGLONG position)
{
    FILE_POSITION_INFORMATION pos{};
    pos.CurrentByteOffset.QuadPart = position;
    return SetInfo(h, &pos, sizeof pos, FilePositionInformation);
}

}  // namespace

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE)
{
    ULONG disposition;
    switch (dwCreationDisposition) {
    case CREATE_NEW: disposition = FILE_CREATE; break;
    case CREATE_ALWAYS: disposition = FILE_OVERWRITE_IF; break;
    case OPEN_EXISTING: disposition = FILE_OPEN; break;
    case OPEN_ALWAYS: disposition = FILE_OPEN_IF; break;
    case TRUNCATE_EXISTING: disposition = FILE_OVERWRITE; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
    }
    // Checked after the disposition, so a bad disposition is reported as ERROR_INVALID_PARAMETER
    // even when the name is null.
    if (!lpFileName) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string ntPath;
    if (!w32::DosPathToNtPath(lpFileName, &ntPath)) return INVALID_HANDLE_VALUE;

    ULONG options = 0;
    // Without FILE_FLAG_OVERLAPPED the handle is synchronous, so its requests finish inside the
    // call; without FILE_FLAG_BACKUP_SEMANTICS a directory cannot be opened.
    if (!(dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED)) options |= FILE_SYNCHRONOUS_IO_NONALERT;
    if (!(dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS)) options |= FILE_NON_DIRECTORY_FILE;
    if (dwFlagsAndAttributes & FILE_FLAG_WRITE_THROUGH) options |= FILE_WRITE_THROUGH;
    if (dwFlagsAndAttributes & FILE_FLAG_SEQUENTIAL_SCAN) options |= FILE_SEQUENTIAL_ONLY;
    // SYNCHRONIZE lets the handle be waited on, as a synchronous handle needs;
    // FILE_READ_ATTRIBUTES is added to every open whatever the caller asked.
    ACCESS_MASK access = dwDesiredAccess | SYNCHRONIZE | FILE_READ_ATTRIBUTES;
    if (dwFlagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) {
        options |= FILE_DELETE_ON_CLOSE;
        access |= DELETE;
    }
    // Only the low 15 bits are attributes; the FILE_FLAG_ bits above them are dropped here, and no
    // attribute at all becomes FILE_ATTRIBUTE_NORMAL.
    ULONG attributes = dwFlagsAndAttributes & 0x7FFF;
    if (!attributes) attributes = FILE_ATTRIBUTE_NORMAL;

    // The name is matched without regard to case, and the handle is inheritable only when the
    // caller's security attributes ask for it.
    w32::NtName name(ntPath, OBJ_CASE_INSENSITIVE |
                                 (lpSecurityAttributes && lpSecurityAttributes->bInheritHandle ? ULONG{OBJ_INHERIT} : 0));
    IO_STATUS_BLOCK iosb{};
    HANDLE h = nullptr;
    NTSTATUS status = NtCreateFile(&h, access, &name.oa, &iosb, nullptr, attributes, dwShareMode, disposition,
                                   options, nullptr, 0);
    W32_TRACE("CreateFile(%s, access %#x, share %#x, disposition %u, flags %#x) -> %p %s",
              NtNarrow(ntPath).c_str(), dwDesiredAccess, dwShareMode, dwCreationDisposition, dwFlagsAndAttributes, h,
              NtStatusName(status));
    if (!NT_SUCCESS(status)) {
        // An existing file met by CREATE_NEW is reported as a file, not an object.
        if (status == STATUS_OBJECT_NAME_COLLISION) SetLastError(ERROR_FILE_EXISTS);
        else w32::SetLastNtError(status);
        return INVALID_HANDLE_VALUE;
    }
    // The call succeeded, yet CREATE_ALWAYS over an existing file (overwritten) and OPEN_ALWAYS of
    // an existing file (opened) report ERROR_ALREADY_EXISTS; every other success clears the last
    // error.
    bool existed = (dwCreationDisposition == CREATE_ALWAYS && iosb.Information == FILE_OVERWRITTEN) ||
                   (dwCreationDisposition == OPEN_ALWAYS && iosb.Information == FILE_OPENED);
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    std::u16string name = w32::AnsiToWide(lpFileName);
    // A null name goes on as null, so CreateFileW reports ERROR_PATH_NOT_FOUND.
    return CreateFileW(lpFileName ? name.c_str() : nullptr, dwDesiredAccess, dwShareMode, lpSecurityAttributes,
                       dwCreationDisposition, dwFlagsAndAttributes, hTemplateFile);
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped)
{
    WatchIssue(hFile, lpOverlapped, nNumberOfBytesToRead);
    return Transfer(NtReadFile, true, hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped);
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped)
{
    return Transfer(NtWriteFile, false, hFile, const_cast<LPVOID>(lpBuffer), nNumberOfBytesToWrite,
                    lpNumberOfBytesWritten, lpOverlapped);
}

BOOL ReadFileEx(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPOVERLAPPED lpOverlapped,
                LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine)
{
    WatchIssue(hFile, lpOverlapped, nNumberOfBytesToRead);
    return TransferEx(NtReadFile, hFile, lpBuffer, nNumberOfBytesToRead, lpOverlapped, lpCompletionRoutine);
}

BOOL WriteFileEx(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPOVERLAPPED lpOverlapped,
                 LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine)
{
    return TransferEx(NtWriteFile, hFile, const_cast<LPVOID>(lpBuffer), nNumberOfBytesToWrite, lpOverlapped,
                      lpCompletionRoutine);
}

BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred, BOOL bWait)
{
    // Still pending: without bWait the caller learns only that it is unfinished.
    if (w32::LoadStatus(lpOverlapped) == STATUS_PENDING) {
        if (!bWait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        // With an event the wait is on it; without one the wait is on the request's status block
        // by way of the handle.
        if (HANDLE event = EventOf(lpOverlapped)) {
            // The event is the caller's word that the request ended: a status
            // block still pending then reads as success, as on Windows.
            NTSTATUS status = NtWaitForSingleObject(event, FALSE, nullptr);
            if (!NT_SUCCESS(status)) {
                w32::SetLastNtError(status);
                return FALSE;
            }
        } else {
            w32::WaitForRequest(hFile, w32::OverlappedIosb(lpOverlapped));
        }
    }
    // Read after the wait, so the count is the one the kernel wrote when the request ended.
    if (lpNumberOfBytesTransferred) *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
    // The watcher is told after the count is handed out, for failed requests as well as successful
    // ones.
    if (w32::testhooks::FileReadWatcher* watcher = readWatcher.load(std::memory_order_acquire))
        watcher->Collected(hFile, lpOverlapped);
    // Read again after the wait, since the kernel writes the final status while the thread waits.
    NTSTATUS status = w32::LoadStatus(lpOverlapped);
    if (NT_SUCCESS(status)) return TRUE;
    w32::SetLastNtError(status);
    return FALSE;
}

// Success means the cancel was asked; each cancelled request still ends through its own status
// block, to be collected as usual.
BOOL CancelIo(HANDLE hFile)
{
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = NtCancelIoFile(hFile, &iosb);
    if (!NT_SUCCESS(status)) {
        w32::SetLastNtError(status);
        return FALSE;
    }
    return TRUE;
}

BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                      DWORD dwMoveMethod)
{
    LONGLONG position;
    // The position is computed first and moved to only if valid, so a failed computation leaves
    // the pointer where it was.
    if (!NewPosition(hFile, liDistanceToMove.QuadPart, dwMoveMethod, &position) || !MoveTo(hFile, position))
        return FALSE;
    if (lpNewFilePointer) lpNewFilePointer->QuadPart = position;
    return TRUE;
}

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod)
{
    LARGE_INTEGER distance;
    // With a high word the low word is taken as unsigned: low -1 with high 0 moves 4294967295
    // bytes forward, while low -1 with no high word sign-extends to move back one byte.
    if (lpDistanceToMoveHigh) {
        distance.LowPart = static_cast<ULONG>(lDistanceToMove);
        distance.HighPart = *lpDistanceToMoveHigh;
    } else {
        distance.QuadPart = lDistanceToMove;
    }
    LONGLONG position;
    if (!NewPosition(hFile, distance.QuadPart, dwMoveMethod, &position)) return INVALID_SET_FILE_POINTER;
    // For example a move to 5 GB with no high word fails here, before the pointer moves.
    if (!lpDistanceToMoveHigh && position > 0xFFFFFFFFLL) {
        // The result would not fit the one DWORD the caller can see.
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    if (!MoveTo(hFile, position)) return INVALID_SET_FILE_POINTER;
    LARGE_INTEGER result;
    result.QuadPart = position;
    if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = result.HighPart;
    // The caller tells a real position of 0xFFFFFFFF from failure this way.
    if (result.LowPart == INVALID_SET_FILE_POINTER) SetLastError(NO_ERROR);
    return result.LowPart;
}

// The size is the end-of-file mark from the standard information; lpFileSize must not be null.
BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize)
{
    FILE_STANDARD_INFORMATION std{};
    if (!QueryInfo(hFile, &std, sizeof std, FileStandardInformation)) return FALSE;
    *lpFileSize = std.EndOfFile;
    return TRUE;
}

// A size of 0x100000005 gives 5 with 1 in *lpFileSizeHigh; a low word of 0xFFFFFFFF clears the
// last error so the caller can tell it from failure.
DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh)
{
    LARGE_INTEGER size;
    if (!GetFileSizeEx(hFile, &size)) return INVALID_FILE_SIZE;
    if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<DWORD>(size.HighPart);
    if (size.LowPart == INVALID_FILE_SIZE) SetLastError(NO_ERROR);
    return size.LowPart;
}

BOOL GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime, LPFILETIME lpLastWriteTime)
{
    FILE_BASIC_INFORMATION basic{};
    if (!QueryInfo(hFile, &basic, sizeof basic, FileBasicInformation)) return FALSE;
    // Each time is split into the FILETIME's two halves; a null output is skipped.
    auto put = [](LPFILETIME out, const LARGE_INTEGER& t) {
        if (out) *out = FILETIME{t.LowPart, static_cast<DWORD>(t.HighPart)};
    };
    put(lpCreationTime, basic.CreationTime);
    put(lpLastAccessTime, basic.LastAccessTime);
    put(lpLastWriteTime, basic.LastWriteTime);
    return TRUE;
}

// The current position becomes the file's end, cutting or growing the file: at position 10 a
// 100-byte file becomes 10 bytes.
BOOL SetEndOfFile(HANDLE hFile)
{
    FILE_POSITION_INFORMATION pos{};
    if (!QueryInfo(hFile, &pos, sizeof pos, FilePositionInformation)) return FALSE;
    FILE_END_OF_FILE_INFORMATION eof{};
    eof.EndOfFile = pos.CurrentByteOffset;
    return SetInfo(hFile, &eof, sizeof eof, FileEndOfFileInformation);
}

BOOL FlushFileBuffers(HANDLE hFile)
{
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = NtFlushBuffersFile(hFile, &iosb);
    if (!NT_SUCCESS(status)) {
        w32::SetLastNtError(status);
        return FALSE;
    }
    return TRUE;
}

// A null watcher stops the reports; the release store pairs with the acquire loads in WatchIssue
// and GetOverlappedResult.
void w32::testhooks::WatchFileReads(FileReadWatcher* watcher) { readWatcher.store(watcher, std::memory_order_release); }

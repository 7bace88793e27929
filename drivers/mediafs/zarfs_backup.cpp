// Reading the body-table backup file.

#include "zarfs_backup.h"

#include <cstring>

namespace {

constexpr ULONG kTag = ZarFsTag("BTBK");

// The next path element from 'pos' up to '\' or the end; false when empty
// or longer than a name.
bool TakeElement(const WCHAR* path, ULONG* pos, WCHAR (&out)[ZARFS_NAME_CHARS], PULONG chars)
{
    ULONG start = *pos, end = start;
    while (end < ZARFS_BACKUP_PATH_CHARS && path[end] != 0 && path[end] != u'\\') ++end;
    ULONG n = end - start;
    if (n == 0 || n > ZARFS_NAME_CHARS) return false;
    ZarFsHwStoreName(out, path + start, n);
    *chars = n;
    *pos = end < ZARFS_BACKUP_PATH_CHARS && path[end] == u'\\' ? end + 1 : end;
    return true;
}

}  // namespace

namespace {

constexpr ULONG kSector = 512;

// One record at the start of 'bytes' ('length' of them to the end of the
// file): its clip and nodes, or null when it names no clip. *size: the
// bytes the record takes, 0 when it is cut short (nothing follows it).
ZARFS_BT_BACKUP* ParseRecord(const UCHAR* bytes, ULONG length, ULONG* size)
{
    *size = 0;
    if (length <= ZARFS_BACKUP_HEADER_BYTES) return nullptr;
    ULONG count;
    std::memcpy(&count, bytes + ZARFS_BACKUP_COUNT_OFFSET, sizeof count);
    ULONG dataBytes = length - ZARFS_BACKUP_HEADER_BYTES;
    const ULONGLONG whole = (ULONGLONG(count) * sizeof(ULONG) + kSector - 1) / kSector * kSector;
    if (count != 0 && whole <= dataBytes) {
        dataBytes = ULONG(whole);
        *size = ZARFS_BACKUP_HEADER_BYTES + dataBytes;
    }
    WCHAR path[ZARFS_BACKUP_PATH_CHARS];
    std::memcpy(path, bytes, sizeof path);
    if (path[0] == 0 || path[1] != u':' || path[2] != u'\\' || path[6] != u'\\') return nullptr;
    // A file cut short (its writer killed while it grew) still holds its
    // whole entries; a part of an entry at the end is no field's.
    if (count == 0 || dataBytes < sizeof(ULONG)) return nullptr;
    if (count > dataBytes / sizeof(ULONG)) count = dataBytes / sizeof(ULONG);

    auto* b = static_cast<ZARFS_BT_BACKUP*>(ExAllocatePoolWithTag(PagedPool, sizeof(ZARFS_BT_BACKUP), kTag));
    if (b == nullptr) return nullptr;
    RtlZeroMemory(b, sizeof *b);
    ULONG pos = 7;
    if (!TakeElement(path, &pos, b->Volume, &b->VolumeChars) || !TakeElement(path, &pos, b->Folder, &b->FolderChars) ||
        !TakeElement(path, &pos, b->File, &b->FileChars)) {
        ExFreePoolWithTag(b, kTag);
        return nullptr;
    }
    b->DriveLetter = RtlUpcaseUnicodeChar(path[0]);
    b->Alpha = bytes[ZARFS_BACKUP_ALPHA_OFFSET] != 0;
    b->NodeCount = count;
    b->NodeBytes = dataBytes;
    b->Nodes = static_cast<PULONG>(ExAllocatePoolWithTag(PagedPool, dataBytes, kTag));
    if (b->Nodes == nullptr) {
        ExFreePoolWithTag(b, kTag);
        return nullptr;
    }
    std::memcpy(b->Nodes, bytes + ZARFS_BACKUP_HEADER_BYTES, dataBytes);
    return b;
}

}  // namespace

BOOLEAN ZarFsParseBTBackup(const UCHAR* bytes, ULONG length, ZARFS_BT_BACKUP** backup)
{
    *backup = nullptr;
    ZARFS_BT_BACKUP** tail = backup;
    for (ULONG at = 0; at < length;) {
        ULONG size = 0;
        if (ZARFS_BT_BACKUP* record = ParseRecord(bytes + at, length - at, &size)) {
            *tail = record;
            tail = &record->Next;
        }
        if (size == 0) break;
        at += size;
    }
    return *backup != nullptr;
}

ULONG ZarFsBTBackupRecords(const ZARFS_BT_BACKUP* backup)
{
    ULONG n = 0;
    for (; backup != nullptr; backup = backup->Next) ++n;
    return n;
}

void ZarFsFreeBTBackup(ZARFS_BT_BACKUP* backup)
{
    while (backup != nullptr) {
        ZARFS_BT_BACKUP* next = backup->Next;
        if (backup->Nodes != nullptr) ExFreePoolWithTag(backup->Nodes, kTag);
        ExFreePoolWithTag(backup, kTag);
        backup = next;
    }
}

void ZarFsBTBackupFileName(ULONG card, WCHAR (&name)[ZARFS_BACKUP_NAME_CHARS])
{
    // Board 0 keeps the name recorders have always used.
    const char* head = "\\SystemRoot\\system32\\drivers\\!KIVBKUP";
    ULONG i = 0;
    for (const char* p = head; *p; ++p) name[i++] = WCHAR(*p);
    if (card != 0) {
        WCHAR digits[10];
        ULONG n = 0;
        for (ULONG v = card; v != 0; v /= 10) digits[n++] = WCHAR(u'0' + v % 10);
        while (n > 0) name[i++] = digits[--n];
    }
    for (const char* p = ".!BT"; *p; ++p) name[i++] = WCHAR(*p);
    name[i] = 0;
}

namespace {

NTSTATUS OpenBackupFile(ULONG card, ACCESS_MASK access, ULONG options, HANDLE* file)
{
    WCHAR path[ZARFS_BACKUP_NAME_CHARS];
    ZarFsBTBackupFileName(card, path);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK iosb;
    return ZwCreateFile(file, access | SYNCHRONIZE, &attributes, &iosb, nullptr, 0,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                        FILE_SYNCHRONOUS_IO_NONALERT | options, nullptr, 0);
}

}  // namespace

void ZarFsDeleteBTBackupFile(ULONG card)
{
    HANDLE file = nullptr;
    if (NT_SUCCESS(OpenBackupFile(card, DELETE, FILE_DELETE_ON_CLOSE, &file))) ZwClose(file);
}

NTSTATUS ZarFsGetBTBackupFileDetails(ULONG card, ZARFS_BT_BACKUP** backup, BOOLEAN* unusable)
{
    *backup = nullptr;
    if (unusable != nullptr) *unusable = FALSE;
    IO_STATUS_BLOCK iosb;
    HANDLE file = nullptr;
    // Read only: the file goes once its clip is restored or known to need
    // nothing from it (ZarFsDeleteBTBackupFile).
    NTSTATUS status = OpenBackupFile(card, GENERIC_READ, 0, &file);
    if (!NT_SUCCESS(status)) return STATUS_SUCCESS;

    FILE_STANDARD_INFORMATION info{};
    status = ZwQueryInformationFile(file, &iosb, &info, sizeof info, FileStandardInformation);
    ULONGLONG size = NT_SUCCESS(status) ? ULONGLONG(info.EndOfFile.QuadPart) : 0;
    // Only what was read whole and found wanting counts as unusable; a file
    // that could not be read may still restore a clip later.
    bool wanting = NT_SUCCESS(status) && size <= ZARFS_BACKUP_HEADER_BYTES;
    if (size > ZARFS_BACKUP_HEADER_BYTES && size < 0x10000000ULL) {
        auto* bytes = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, ULONG(size), kTag));
        if (bytes != nullptr) {
            LARGE_INTEGER offset{};
            status = ZwReadFile(file, nullptr, nullptr, nullptr, &iosb, bytes, ULONG(size), &offset, nullptr);
            if (NT_SUCCESS(status) && iosb.Information == size) wanting = !ZarFsParseBTBackup(bytes, ULONG(size), backup);
            ExFreePoolWithTag(bytes, kTag);
        }
    }
    ZwClose(file);
    if (unusable != nullptr) *unusable = wanting ? TRUE : FALSE;
    return STATUS_SUCCESS;
}

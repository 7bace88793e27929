// Reading the body-table backup file.

#include "zarfs_backup.h"

#include "zarfs_hw.h"

#include <cstring>

namespace {

constexpr ULONG kTag = ZarFsTag("BTBK");

// The next path element from 'pos' up to '\' or the end; false when empty
// or longer than a name.
bool TakeElement(const WCHAR* path, ULONG* pos, WCHAR (&out)[ZARFS_NAME_CHARS], PULONG chars)
{
    // The element runs from *pos up to the first backslash, the terminator or the path's capacity,
    // whichever comes first. For example, with "D:\KIV\Vol1\News\Clip" and *pos at 7, end stops at
    // index 11, so n is 4 and *pos moves to 12, past the separator. At the last element end stops
    // on the terminator and *pos stays there.
    ULONG start = *pos, end = start;
    while (end < ZARFS_BACKUP_PATH_CHARS && path[end] != 0 && path[end] != u'\\') ++end;
    ULONG n = end - start;
    // A name exactly ZARFS_NAME_CHARS long is accepted. On rejection neither *pos nor *chars is
    // changed.
    if (n == 0 || n > ZARFS_NAME_CHARS) return false;
    ZarFsHwStoreName(out, path + start, n);
    *chars = n;
    *pos = end < ZARFS_BACKUP_PATH_CHARS && path[end] == u'\\' ? end + 1 : end;
    return true;
}

}  // namespace

namespace {

// "P:\KIV\...": a drive letter, a three-character top folder, then the rest.
bool PathShaped(const WCHAR* path)
{
    // Index 6 must be a backslash, so the top folder fills exactly indices 3 to 5 and the volume
    // element starts at index 7.
    return path[0] != 0 && path[1] == u':' && path[2] == u'\\' && path[6] == u'\\';
}

// One record of the walk: its clip and nodes, or null when it names no
// clip or holds no whole entry.
ZARFS_BT_BACKUP* ParseRecord(const UCHAR* file, const ZAR_SIDE_RECORD& r)
{
    const WCHAR* path = r.Header.Path;
    if (!PathShaped(path)) return nullptr;
    // A file cut short (its writer killed while it grew) still holds its
    // whole entries; a part of an entry at the end is no field's.
    if (r.Entries == 0) return nullptr;

    // The record is zeroed right after allocation so that every field not set below starts at
    // zero, including Next and Done.
    auto* b = static_cast<ZARFS_BT_BACKUP*>(ExAllocatePoolWithTag(PagedPool, sizeof(ZARFS_BT_BACKUP), kTag));
    if (b == nullptr) return nullptr;
    RtlZeroMemory(b, sizeof *b);
    // Parsing starts at index 7, just past the top folder. The three elements that follow are
    // taken in order as volume, folder and file, and all three must be present.
    ULONG pos = 7;
    if (!TakeElement(path, &pos, b->Volume, &b->VolumeChars) || !TakeElement(path, &pos, b->Folder, &b->FolderChars) ||
        !TakeElement(path, &pos, b->File, &b->FileChars)) {
        ExFreePoolWithTag(b, kTag);
        return nullptr;
    }
    // The drive letter is stored in upper case. ZarFsBTBackupNamesVolume upper-cases the caller's
    // letter the same way, so the comparison ignores case.
    b->DriveLetter = RtlUpcaseUnicodeChar(path[0]);
    b->Alpha = r.Header.Channel != 0;
    b->NodeCount = r.Entries;
    b->NodeBytes = r.Entries * sizeof(ULONG);
    b->Offset = r.Offset;
    // The whole header is kept so ZarFsSettleBTBackupFile can later tell whether the record on
    // disk is still the one read here.
    b->Header = r.Header;
    b->Nodes = static_cast<PULONG>(ExAllocatePoolWithTag(PagedPool, b->NodeBytes, kTag));
    if (b->Nodes == nullptr) {
        ExFreePoolWithTag(b, kTag);
        return nullptr;
    }
    // The node table sits right after the record's header: Entries ULONGs starting at Offset plus
    // ZAR_SIDE_HEADER_BYTES.
    std::memcpy(b->Nodes, file + r.Offset + ZAR_SIDE_HEADER_BYTES, b->NodeBytes);
    return b;
}

// Does a record of the walk name a clip (one a recorder could have written,
// holding an entry), as ParseRecord would take it?
bool NamesAClip(const ZAR_SIDE_RECORD& r)
{
    const WCHAR* path = r.Header.Path;
    // These are the same tests ParseRecord makes, but nothing is allocated. One scratch buffer
    // receives all three elements because only their success matters.
    if (!PathShaped(path) || r.Entries == 0) return false;
    WCHAR name[ZARFS_NAME_CHARS];
    ULONG pos = 7, chars = 0;
    return TakeElement(path, &pos, name, &chars) && TakeElement(path, &pos, name, &chars) &&
           TakeElement(path, &pos, name, &chars);
}

}  // namespace

BOOLEAN ZarFsParseBTBackup(const UCHAR* bytes, ULONG length, ZARFS_BT_BACKUP** backup)
{
    *backup = nullptr;
    // tail always points at the Next field of the last record linked, so records stay in file
    // order. Records that ParseRecord rejects are skipped without ending the walk.
    ZARFS_BT_BACKUP** tail = backup;
    ZAR_SIDE_RECORD r;
    // at and walked carry the walk's position from one ZarSideNextRecord call to the next.
    for (uint32_t at = 0, walked = 0; ZarSideNextRecord(bytes, length, &at, &walked, &r);) {
        if (ZARFS_BT_BACKUP* record = ParseRecord(bytes, r)) {
            *tail = record;
            tail = &record->Next;
        }
    }
    // The result is TRUE only if at least one record parsed. The caller owns the list and releases
    // it with ZarFsFreeBTBackup.
    return *backup != nullptr;
}

BOOLEAN ZarFsBTBackupNamesVolume(const ZARFS_BT_BACKUP* backup, WCHAR driveLetter,
                                 const WCHAR (&volume)[ZARFS_NAME_CHARS])
{
    return backup->DriveLetter == RtlUpcaseUnicodeChar(driveLetter) &&
           ZarFsHwNameEquals(volume, backup->Volume, backup->VolumeChars);
}

BOOLEAN ZarFsBTBackupNamesClip(const ZARFS_BT_BACKUP* backup, WCHAR driveLetter,
                               const WCHAR (&volume)[ZARFS_NAME_CHARS], PCWSTR folder, ULONG folderChars,
                               const WCHAR (&file)[ZARFS_NAME_CHARS])
{
    // The folder comparison uses the caller's length, while the volume and file comparisons use
    // the lengths stored in the record.
    return ZarFsBTBackupNamesVolume(backup, driveLetter, volume) &&
           ZarFsHwNameEquals(backup->Folder, folder, folderChars) &&
           ZarFsHwNameEquals(file, backup->File, backup->FileChars);
}

BOOLEAN ZarFsBTBackupIsForClip(const ZARFS_BT_BACKUP* backup, WCHAR driveLetter,
                               const WCHAR (&volume)[ZARFS_NAME_CHARS], PCWSTR folder, ULONG folderChars,
                               const ZAR_FILE_INFO& entry)
{
    if (ZarFsBTBackupNamesClip(backup, driveLetter, volume, folder, folderChars, entry.Name)) return TRUE;
    // When the names differ, a frames entry on the same drive and volume can still match through
    // its reserved recording. The choice of alpha or video decides which body-table start and
    // which reserved flag are tested.
    if (entry.MediaKind != ZARFS_MEDIA_FRAMES || !ZarFsBTBackupNamesVolume(backup, driveLetter, volume)) return FALSE;
    const bool alpha = backup->Alpha != 0;
    if (alpha && !(entry.Flags & ZARFS_FILE_HAS_ALPHA)) return FALSE;
    const bool reserved = (entry.Flags & (alpha ? ZARFS_FILE_ALPHA_RESERVED : ZARFS_FILE_VIDEO_RESERVED)) != 0;
    const ULONG tableFirst = alpha ? entry.AlphaBodyTableFirst : entry.VideoBodyTableFirst;
    return ZarSideRecordIsReservedRecording(backup->Header, tableFirst, reserved) ? TRUE : FALSE;
}

BOOLEAN ZarFsBTBackupRestores(const ZARFS_BT_BACKUP* backup, const ZAR_FILE_INFO& entry)
{
    // No names are compared here. The record's alpha or video side selects the entry fields that
    // ZarSideRecordRestores weighs, together with the entry's creation time.
    if (entry.MediaKind != ZARFS_MEDIA_FRAMES) return FALSE;
    const bool alpha = backup->Alpha != 0;
    if (alpha && !(entry.Flags & ZARFS_FILE_HAS_ALPHA)) return FALSE;
    const bool reserved = (entry.Flags & (alpha ? ZARFS_FILE_ALPHA_RESERVED : ZARFS_FILE_VIDEO_RESERVED)) != 0;
    const ULONG tableFirst = alpha ? entry.AlphaBodyTableFirst : entry.VideoBodyTableFirst;
    return ZarSideRecordRestores(backup->Header, entry.CreationTime, tableFirst, reserved) ? TRUE : FALSE;
}

ULONG ZarFsBTBackupRecords(const ZARFS_BT_BACKUP* backup)
{
    ULONG n = 0;
    // A null list counts as zero.
    for (; backup != nullptr; backup = backup->Next) ++n;
    return n;
}

void ZarFsFreeBTBackup(ZARFS_BT_BACKUP* backup)
{
    while (backup != nullptr) {
        // Next is read before the record is freed. Nodes may be null.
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
    // The name is the fixed head, then the card number in decimal only when card is nonzero, then
    // the extension. For card 12 the loop stores '2' then '1', and the copy back reverses them to
    // "12".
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
    // FILE_OPEN makes the call fail when the file is absent, so no file is ever created here.
    // SYNCHRONIZE is added because FILE_SYNCHRONOUS_IO_NONALERT needs it. All sharing modes are
    // granted so other holders of the file are not shut out.
    return ZwCreateFile(file, access | SYNCHRONIZE, &attributes, &iosb, nullptr, 0,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                        FILE_SYNCHRONOUS_IO_NONALERT | options, nullptr, 0);
}

}  // namespace

void ZarFsDeleteBTBackupFile(ULONG card)
{
    HANDLE file = nullptr;
    // With FILE_DELETE_ON_CLOSE the file goes when this handle closes. A failed open, such as for
    // an absent file, is ignored.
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
    // A missing or unopenable file is not an error. The caller gets no list and unusable stays
    // FALSE.
    if (!NT_SUCCESS(status)) return STATUS_SUCCESS;

    FILE_STANDARD_INFORMATION info{};
    status = ZwQueryInformationFile(file, &iosb, &info, sizeof info, FileStandardInformation);
    ULONGLONG size = NT_SUCCESS(status) ? ULONGLONG(info.EndOfFile.QuadPart) : 0;
    // Only what was read whole and found wanting counts as unusable; a file
    // that could not be read may still restore a clip later.
    bool wanting = NT_SUCCESS(status) && size <= ZARFS_BACKUP_HEADER_BYTES;
    // A file over ZAR_SIDE_FILE_LIMIT is not read, and wanting stays FALSE. The same holds when
    // allocation fails or the read comes back short.
    if (size > ZARFS_BACKUP_HEADER_BYTES && size <= ZAR_SIDE_FILE_LIMIT) {
        auto* bytes = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, ULONG(size), kTag));
        if (bytes != nullptr) {
            LARGE_INTEGER offset{};
            status = ZwReadFile(file, nullptr, nullptr, nullptr, &iosb, bytes, ULONG(size), &offset, nullptr);
            // Only a full read whose parse yields no record sets wanting.
            if (NT_SUCCESS(status) && iosb.Information == size) wanting = !ZarFsParseBTBackup(bytes, ULONG(size), backup);
            ExFreePoolWithTag(bytes, kTag);
        }
    }
    ZwClose(file);
    if (unusable != nullptr) *unusable = wanting ? TRUE : FALSE;
    return STATUS_SUCCESS;
}

NTSTATUS ZarFsBTBackupCreateMutex(ZARFS_HW_CONTEXT* ctx)
{
    // The buffer holds the mutex name plus up to ten more characters from ZarSideMutexName for the
    // card.
    char ansi[sizeof ZAR_SIDE_MUTEX_NAME + 10];
    ZarSideMutexName(ctx->Card, ansi);
    const char* head = "\\BaseNamedObjects\\";
    WCHAR wide[sizeof ansi + 20];
    ULONG i = 0;
    for (const char* p = head; *p; ++p) wide[i++] = WCHAR(*p);
    for (const char* p = ansi; *p; ++p) wide[i++] = WCHAR(*p);
    wide[i] = 0;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, wide);
    OBJECT_ATTRIBUTES attributes;
    // OBJ_OPENIF opens the mutex if another process created it first under the same name, so both
    // sides share one object.
    InitializeObjectAttributes(&attributes, &name, OBJ_OPENIF | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE handle = nullptr;
    NTSTATUS status = ZwCreateMutant(&handle, MUTANT_ALL_ACCESS, &attributes, FALSE);
    if (!NT_SUCCESS(status)) return status;
    PVOID mutant = nullptr;
    // The object pointer is what KeWaitForSingleObject and KeReleaseMutant take, so it is
    // referenced and kept beside the handle. On failure the handle is closed and ctx is left
    // untouched.
    status = ObReferenceObjectByHandle(handle, SYNCHRONIZE, ExMutantObjectType, KernelMode, &mutant, nullptr);
    if (!NT_SUCCESS(status)) {
        ZwClose(handle);
        return status;
    }
    ctx->SideFileMutexHandle = handle;
    ctx->SideFileMutex = mutant;
    return STATUS_SUCCESS;
}

void ZarFsBTBackupFreeMutex(ZARFS_HW_CONTEXT* ctx)
{
    if (ctx->SideFileMutex != nullptr) ObDereferenceObject(ctx->SideFileMutex);
    if (ctx->SideFileMutexHandle != nullptr) ZwClose(ctx->SideFileMutexHandle);
    // Both fields are cleared so a second call, or a turn constructed afterwards, finds no mutex.
    ctx->SideFileMutex = nullptr;
    ctx->SideFileMutexHandle = nullptr;
}

ZarFsSideFileTurn::ZarFsSideFileTurn(ZARFS_HW_CONTEXT* ctx) : m_mutant(ctx->SideFileMutex)
{
    if (m_mutant == nullptr) return;
    LARGE_INTEGER wait;
    // A negative value is a relative time in 100 ns units, so the wait gives up after 5 seconds.
    wait.QuadPart = -10LL * 1000 * 1000 * 5;
    const NTSTATUS status = KeWaitForSingleObject(m_mutant, Executive, KernelMode, FALSE, &wait);
    // An abandoned mutant is still acquired, so it counts as owned. A timeout or any other status
    // leaves the turn unheld.
    m_owned = status == STATUS_SUCCESS || status == STATUS_ABANDONED_WAIT_0;
}

ZarFsSideFileTurn::~ZarFsSideFileTurn()
{
    if (m_owned) KeReleaseMutant(static_cast<PKMUTANT>(m_mutant), nullptr);
}

void ZarFsSettleBTBackupFile(ULONG card, const ZARFS_BT_BACKUP* backup, const ZarFsSideFileTurn& turn)
{
    bool any = false;
    // Nothing is rewritten unless at least one record has Done set and the caller holds the turn.
    for (const ZARFS_BT_BACKUP* b = backup; b != nullptr; b = b->Next) any |= b->Done != 0;
    if (!any || !turn.Held()) return;
    HANDLE file = nullptr;
    if (!NT_SUCCESS(OpenBackupFile(card, GENERIC_READ | GENERIC_WRITE | DELETE, 0, &file))) return;
    IO_STATUS_BLOCK iosb;
    FILE_STANDARD_INFORMATION info{};
    NTSTATUS status = ZwQueryInformationFile(file, &iosb, &info, sizeof info, FileStandardInformation);
    const ULONGLONG size = NT_SUCCESS(status) ? ULONGLONG(info.EndOfFile.QuadPart) : 0;
    UCHAR* bytes = nullptr;
    // An empty file, or one over the limit, is closed without any change.
    if (NT_SUCCESS(status) && size <= ZAR_SIDE_FILE_LIMIT && size != 0)
        bytes = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, ULONG(size), kTag));
    if (bytes != nullptr) {
        LARGE_INTEGER offset{};
        status = ZwReadFile(file, nullptr, nullptr, nullptr, &iosb, bytes, ULONG(size), &offset, nullptr);
        bool names = false;
        if (NT_SUCCESS(status) && iosb.Information == size) {
            ZAR_SIDE_RECORD r;
            for (uint32_t at = 0, walked = 0; ZarSideNextRecord(bytes, ULONG(size), &at, &walked, &r);) {
                // Records that name no clip are left alone and do not keep the file alive.
                if (!NamesAClip(r)) continue;
                bool done = false;
                // Only a record that still stands as it was read is cleared:
                // one written anew since then is another recording's.
                for (const ZARFS_BT_BACKUP* b = backup; b != nullptr && !done; b = b->Next)
                    done = b->Done && b->Offset == r.Offset &&
                           std::memcmp(&b->Header, &r.Header, sizeof r.Header) == 0;
                // A clip-naming record with no matching Done backup still matters, so the file
                // must not be deleted.
                if (!done) {
                    names = true;
                    continue;
                }
                const WCHAR none = 0;
                LARGE_INTEGER at64;
                at64.QuadPart = r.Offset;
                // A single zero WCHAR is written at the record's offset, using the file's current
                // contents.
                ZwWriteFile(file, nullptr, nullptr, nullptr, &iosb, const_cast<WCHAR*>(&none), sizeof none, &at64,
                            nullptr);
            }
            // Deletion is requested only when every clip-naming record was matched. The
            // disposition takes effect when the handle closes below.
            if (!names) {
                FILE_DISPOSITION_INFORMATION dispose{};
                dispose.DeleteFile = TRUE;
                ZwSetInformationFile(file, &iosb, &dispose, sizeof dispose, FileDispositionInformation);
            }
        }
        ExFreePoolWithTag(bytes, kTag);
    }
    ZwClose(file);
}

// Body-table objects, their two lists and the flush thread.
//
// All section handles and views belong to the process that set the handler
// up. Objects are made on the drive's workers and let go wherever a file's
// last close comes from (a client's thread, the end of its process), so
// every view is mapped and unmapped in that process, named by a handle,
// never in the caller's: a view unmapped in the wrong process stayed
// mapped, and kept its section (and the section's memory) for the
// machine's life.

#include "zarfs_bodytable.h"
#include "zarfs_driver.h"

namespace {

// Pool tag for the object names and section names built here; each is freed with this same tag.
constexpr ULONG kNameTag = ZarFsTag("BTMN");
constexpr ULONG kHandleTag = ZarFsTag("BTHC");
// Kernel object directory every section name starts with; GetName strips exactly these characters
// back off.
const WCHAR kPrefix[] = u"\\BaseNamedObjects\\";
// The array holds the terminating zero, so one is taken off: the prefix is 18 characters.
constexpr ULONG kPrefixChars = sizeof(kPrefix) / sizeof(WCHAR) - 1;

// System time in 100-nanosecond units; NextFlush deadlines are compared against it.
ULONGLONG Now()
{
    LARGE_INTEGER t;
    KeQuerySystemTime(&t);
    return ULONGLONG(t.QuadPart);
}

// The handler's kernel mutex guards both lists, their counts, the suspend count and every object's
// flags and table fields. A thread already holding it gets it again at once, so nested calls such
// as FlushAndDestroy under Lock do not block.
void Lock(ZARFS_BT_HANDLER* h) { KeWaitForSingleObject(&h->Mutex, Executive, KernelMode, FALSE, nullptr); }
void Unlock(ZARFS_BT_HANDLER* h) { KeReleaseMutex(&h->Mutex, FALSE); }

// Safe to call twice: the buffer is nulled and the lengths zeroed after the free.
void FreeName(UNICODE_STRING* name)
{
    if (name->Buffer != nullptr) ExFreePoolWithTag(name->Buffer, kNameTag);
    name->Buffer = nullptr;
    name->Length = name->MaximumLength = 0;
}

// "\BaseNamedObjects\" + "P:" + the file's name (+ "_A"), "\" -> "/" and
// upper-cased after the prefix.
NTSTATUS MakeSectionName(ZARFS_BT_HANDLER* h, PCUNICODE_STRING file, bool alpha, UNICODE_STRING* out)
{
    // Worked example: drive E, file "\clips\a.mov" (12 chars), alpha: 18 + 2 + 12 + 2 = 34 chars,
    // giving "\BaseNamedObjects\E:/CLIPS/A.MOV_A".
    ULONG fileChars = file->Length / sizeof(WCHAR);
    ULONG chars = kPrefixChars + 2 + fileChars + (alpha ? 2 : 0);
    // One extra WCHAR for the terminating zero, which MaximumLength counts but Length does not.
    out->Buffer = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, (chars + 1) * sizeof(WCHAR), kNameTag));
    if (out->Buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    PWCHAR p = out->Buffer;
    for (ULONG i = 0; i < kPrefixChars; ++i) *p++ = kPrefix[i];
    *p++ = h->DriveLetter;
    *p++ = u':';
    for (ULONG i = 0; i < fileChars; ++i) *p++ = file->Buffer[i];
    if (alpha) {
        *p++ = u'_';
        *p++ = u'A';
    }
    *p = 0;
    // The prefix is left as it is; from the drive letter on, backslashes become slashes and all
    // else is upper-cased, so names differing only in case map to one section.
    for (PWCHAR c = out->Buffer + kPrefixChars; c < p; ++c) *c = *c == u'\\' ? u'/' : RtlUpcaseUnicodeChar(*c);
    out->Length = USHORT(chars * sizeof(WCHAR));
    out->MaximumLength = USHORT((chars + 1) * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

// A kernel handle on the handler's process, for mapping and unmapping views
// there whoever calls; the caller closes it.
NTSTATUS OpenHandlerProcess(ZARFS_BT_HANDLER* h, PHANDLE process)
{
    // The handle is a kernel handle, so it works from whatever process the caller runs in.
    return ObOpenObjectByPointer(h->Process, OBJ_KERNEL_HANDLE, nullptr, 0, PsProcessType, KernelMode, process);
}

void UnmapView(ZARFS_BT_HANDLER* h, PVOID view)
{
    HANDLE process = nullptr;
    // If the handler's process cannot be opened, the view is left mapped.
    if (!NT_SUCCESS(OpenHandlerProcess(h, &process))) return;
    ZwUnmapViewOfSection(process, view);
    ZwClose(process);
}

// Creates the section, or opens it when one of that name exists, and maps
// a view of it in the handler's process.
NTSTATUS OpenSection(ZARFS_BT_HANDLER* h, UNICODE_STRING* name, ULONG bytes, PHANDLE section, PVOID* view)
{
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    LARGE_INTEGER size;
    // A pagefile-backed section cannot have zero size, so an empty table still gets one byte (a
    // page once mapped).
    size.QuadPart = bytes != 0 ? bytes : 1;
    NTSTATUS status = ZwCreateSection(section, SECTION_ALL_ACCESS, &attributes, &size, PAGE_READWRITE, SEC_COMMIT,
                                      nullptr);
    // A section of this name already exists, for instance one still held by another object for the
    // same file. It is opened and shared, keeping its existing size.
    if (status == STATUS_OBJECT_NAME_COLLISION) status = ZwOpenSection(section, SECTION_ALL_ACCESS, &attributes);
    if (!NT_SUCCESS(status)) return status;
    SIZE_T viewSize = 0;
    *view = nullptr;
    HANDLE process = nullptr;
    status = OpenHandlerProcess(h, &process);
    if (NT_SUCCESS(status)) {
        // A zero view size maps the whole section. ViewUnmap keeps the view out of any child of
        // the handler's process.
        status = ZwMapViewOfSection(*section, process, view, 0, 0, nullptr, &viewSize, ViewUnmap, 0, PAGE_READWRITE);
        ZwClose(process);
    }
    // On a failed map the section handle is closed and nulled, so the caller sets no section flag
    // for it.
    if (!NT_SUCCESS(status)) {
        ZwClose(*section);
        *section = nullptr;
    }
    return status;
}

NTSTATUS CreateStreamSection(ZARFS_BT_HANDLER* h, ZARFS_BT_OBJECT* o, bool alpha)
{
    UNICODE_STRING* name = alpha ? &o->AlphaSectionName : &o->VideoSectionName;
    NTSTATUS status = MakeSectionName(h, &o->Name, alpha, name);
    if (!NT_SUCCESS(status)) return status;
    // The name flag is set before the section is tried, so Destroy frees the name even when
    // OpenSection fails.
    o->Flags |= alpha ? ZARFS_BT_ALPHA_NAME_OWNED : ZARFS_BT_VIDEO_NAME_OWNED;
    status = OpenSection(h, name, alpha ? o->AlphaNodeBytes : o->VideoNodeBytes,
                         alpha ? &o->AlphaSection : &o->VideoSection, alpha ? &o->AlphaView : &o->VideoView);
    if (NT_SUCCESS(status))
        o->Flags |= alpha ? (ZARFS_BT_ALPHA_SECTION | ZARFS_BT_ALPHA_VIEW) : (ZARFS_BT_VIDEO_SECTION | ZARFS_BT_VIDEO_VIEW);
    return status;
}

// Each resource is released only if its flag says it was made, so a half-built object can be
// destroyed. Views are unmapped before their sections are closed.
void Destroy(ZARFS_BT_HANDLER* h, ZARFS_BT_OBJECT* o)
{
    if (o->Flags & ZARFS_BT_VIDEO_VIEW) UnmapView(h, o->VideoView);
    if (o->Flags & ZARFS_BT_ALPHA_VIEW) UnmapView(h, o->AlphaView);
    if (o->Flags & ZARFS_BT_VIDEO_SECTION) ZwClose(o->VideoSection);
    if (o->Flags & ZARFS_BT_ALPHA_SECTION) ZwClose(o->AlphaSection);
    if (o->Flags & ZARFS_BT_VIDEO_NAME_OWNED) FreeName(&o->VideoSectionName);
    if (o->Flags & ZARFS_BT_ALPHA_NAME_OWNED) FreeName(&o->AlphaSectionName);
    if (o->Flags & ZARFS_BT_NAME_OWNED) FreeName(&o->Name);
    ExFreeToPagedLookasideList(&h->Objects, o);
}

// The bytes of a stream's table that may be written now: the run the file
// entry records at this moment bounds the write, since the entry may have
// been cut shorter (or moved) since the object was made.
ULONG WritableBytes(ZARFS_BT_HANDLER* h, ZARFS_BT_OBJECT* o, bool alpha)
{
    // Worked example: the object was made with an 8-block table, and the entry now records 6
    // blocks at the same first block, so 6 x ZARFS_BLOCK bytes are written. If the first block
    // moved, 0 is written.
    ULONG first = alpha ? o->AlphaTableFirst : o->VideoTableFirst;
    ULONG bytes = alpha ? o->AlphaTableBytes : o->VideoTableBytes;
    // No entry block or volume: there is no entry to check against, so the object's own size
    // stands.
    if (o->EntryBlock == 0 || o->Volume == nullptr) return bytes;
    ZAR_FILE_INFO entry;
    // If the entry cannot be read, nothing is written.
    if (!NT_SUCCESS(ZarFsHwReadFileEntry(h->Hw, o->Volume, o->EntryBlock, &entry))) return 0;
    ULONG nowFirst = alpha ? entry.AlphaBodyTableFirst : entry.VideoBodyTableFirst;
    ULONG nowBytes = (alpha ? entry.AlphaBodyTableBlocks : entry.VideoBodyTableBlocks) * ZARFS_BLOCK;
    if (nowFirst != first) return 0;
    return bytes < nowBytes ? bytes : nowBytes;
}

NTSTATUS Flush(ZARFS_BT_HANDLER* h, ZARFS_BT_OBJECT* o, bool keepDirty)
{
    // An object that has no section yet (a new one before its nodes were made) has nothing to
    // write and counts as written.
    if (!(o->Flags & (ZARFS_BT_VIDEO_SECTION | ZARFS_BT_ALPHA_SECTION))) return STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    if (o->Flags & ZARFS_BT_VIDEO_VIEW)
        status = ZarFsHwWriteBodyTableNodes(h->Hw, o->Volume, o->VideoTableFirst, WritableBytes(h, o, false),
                                            o->FrameCount, static_cast<ZARFS_BODY_TABLE_NODE*>(o->VideoView));
    // Alpha is written only after a successful video write.
    if (NT_SUCCESS(status) && (o->Flags & ZARFS_BT_ALPHA_VIEW))
        status = ZarFsHwWriteBodyTableNodes(h->Hw, o->Volume, o->AlphaTableFirst, WritableBytes(h, o, true),
                                            o->FrameCount, static_cast<ZARFS_BODY_TABLE_NODE*>(o->AlphaView));
    // The next deadline is pushed back whether or not the write succeeded, so a failing object is
    // retried only after the delay.
    o->NextFlush = Now() + ZARFS_BT_FLUSH_DELAY;
    // keepDirty leaves the object eligible for later passes. Otherwise a successful write marks it
    // clean and forgets that a writer had it.
    if (!keepDirty && NT_SUCCESS(status)) {
        o->Flags &= ~ZARFS_BT_WRITE_TAKEN;
        o->Flags |= ZARFS_BT_CLEAN;
    }
    return status;
}

bool HasChanges(const ZARFS_BT_OBJECT* o)
{
    // There are changes while a writer holds the object, or has held it since the last clean
    // write, unless a clean write has come since.
    return (o->WriteAccessCount > 0 || (o->Flags & ZARFS_BT_WRITE_TAKEN)) && !(o->Flags & ZARFS_BT_CLEAN);
}

bool FlushNeeded(const ZARFS_BT_OBJECT* o, ULONGLONG now)
{
    // Due only when a section exists, there are changes, and the deadline set by the last flush or
    // reference has passed.
    return (o->Flags & (ZARFS_BT_VIDEO_SECTION | ZARFS_BT_ALPHA_SECTION)) && HasChanges(o) && now > o->NextFlush;
}

// An object leaving the cache is written back when it holds something to
// write: a new table, or one a writer had. A table that was only read goes
// without a write.
void FlushAndDestroy(ZARFS_BT_HANDLER* h, ZARFS_BT_OBJECT* o)
{
    // The flush result is not looked at; the object is destroyed either way.
    if ((o->Flags & ZARFS_BT_NEW) || HasChanges(o)) Flush(h, o, false);
    Destroy(h, o);
}

// Linear, case-insensitive search on the object's file name; callers hold the handler mutex.
ZARFS_BT_OBJECT* Find(PLIST_ENTRY head, PCUNICODE_STRING name)
{
    for (PLIST_ENTRY e = head->Flink; e != head; e = e->Flink) {
        auto* o = CONTAINING_RECORD(e, ZARFS_BT_OBJECT, Link);
        if (RtlEqualUnicodeString(&o->Name, name, TRUE)) return o;
    }
    return nullptr;
}

ZARFS_BT_OBJECT* NewObject(ZARFS_BT_HANDLER* h, PCUNICODE_STRING name, ZARFS_HW_VOLUME* volume, ULONG entryBlock,
                           ULONG frames)
{
    auto* o = static_cast<ZARFS_BT_OBJECT*>(ExAllocateFromPagedLookasideList(&h->Objects));
    if (o == nullptr) return nullptr;
    // Zeroing clears every flag, handle and view, so Destroy on this object releases only what is
    // added later.
    RtlZeroMemory(o, sizeof *o);
    o->Handler = h;
    o->Volume = volume;
    o->EntryBlock = entryBlock;
    o->FrameCount = frames;
    // On a failed name copy the object goes straight back to the lookaside list, since no flag yet
    // records the name.
    if (!NT_SUCCESS(ZarFsCopyName(&o->Name, name, kNameTag))) {
        ExFreeToPagedLookasideList(&h->Objects, o);
        return nullptr;
    }
    o->Flags |= ZARFS_BT_NAME_OWNED;
    return o;
}

// The mutex is held for the whole drain, so no object can be referenced while its list empties.
void FlushListOut(ZARFS_BT_HANDLER* h, PLIST_ENTRY head, PULONG count)
{
    Lock(h);
    while (!IsListEmpty(head)) {
        auto* o = CONTAINING_RECORD(RemoveHeadList(head), ZARFS_BT_OBJECT, Link);
        --*count;
        FlushAndDestroy(h, o);
    }
    Unlock(h);
}

void FlushThread(PVOID context)
{
    auto* h = static_cast<ZARFS_BT_HANDLER*>(context);
    for (;;) {
        LARGE_INTEGER period;
        period.QuadPart = ZARFS_BT_THREAD_PERIOD;
        // The timeout is the normal wake-up for a pass. Any other result, which is Stop being set,
        // ends the thread.
        if (KeWaitForSingleObject(&h->Stop, Executive, KernelMode, FALSE, &period) != STATUS_TIMEOUT) break;
        ZarFsBTFlushPass(h);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

NTSTATUS GetName(const UNICODE_STRING& section, PWCHAR buffer, ULONG bytes)
{
    // Drops the "\BaseNamedObjects\" prefix. Example: "\BaseNamedObjects\E:/CLIPS/A.MOV_A" yields
    // "E:/CLIPS/A.MOV_A", 16 chars, which needs a buffer of at least 34 bytes for the chars and
    // the zero.
    ULONG chars = section.Length / sizeof(WCHAR) - kPrefixChars;
    if (bytes < (chars + 1) * sizeof(WCHAR)) return STATUS_BUFFER_TOO_SMALL;
    RtlCopyMemory(buffer, section.Buffer + kPrefixChars, chars * sizeof(WCHAR));
    buffer[chars] = 0;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ZarFsBTInitHandler(ZARFS_BT_HANDLER* h, ZARFS_HW_CONTEXT* hw, WCHAR driveLetter)
{
    RtlZeroMemory(h, sizeof *h);
    InitializeListHead(&h->Referenced);
    InitializeListHead(&h->Unreferenced);
    KeInitializeMutex(&h->Mutex, 0);
    KeInitializeEvent(&h->Stop, NotificationEvent, FALSE);
    KeInitializeEvent(&h->WorkDone, NotificationEvent, FALSE);
    // Kept for the handler's life: the views live in it.
    h->Process = PsGetCurrentProcess();
    ObReferenceObject(h->Process);
    h->Hw = hw;
    h->DriveLetter = driveLetter;
    ExInitializePagedLookasideList(&h->Objects, nullptr, nullptr, 0, sizeof(ZARFS_BT_OBJECT), ZARFS_BT_OBJECT_TAG,
                                   ZARFS_BT_OBJECT_DEPTH);
    // The flag is set before the thread is made, so ZarFsBTFreeHandler deletes the lookaside list
    // even when thread creation fails.
    h->Flags |= ZARFS_BTH_LOOKASIDE;
    NTSTATUS status = PsCreateSystemThread(&h->Thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, FlushThread, h);
    if (!NT_SUCCESS(status)) return status;
    // The thread is kept by object reference, not by handle, so ZarFsBTFreeHandler can wait on it.
    status = ObReferenceObjectByHandle(h->Thread, THREAD_ALL_ACCESS, PsThreadType, KernelMode, &h->ThreadObject,
                                       nullptr);
    ZwClose(h->Thread);
    h->Thread = nullptr;
    // Setting Stop makes the already running thread leave its loop. ZARFS_BTH_THREAD stays unset,
    // so the free path does not wait on it.
    if (!NT_SUCCESS(status)) {
        KeSetEvent(&h->Stop, 0, FALSE);
        return status;
    }
    h->Flags |= ZARFS_BTH_THREAD;
    return STATUS_SUCCESS;
}

void ZarFsBTFreeHandler(ZARFS_BT_HANDLER* h)
{
    if (h->Flags & ZARFS_BTH_THREAD) {
        KeSetEvent(&h->Stop, 0, FALSE);
        LARGE_INTEGER limit;
        // Relative 5 seconds (-50,000,000 x 100 ns). The thread is dereferenced after this wait
        // whether it ended or timed out.
        limit.QuadPart = -50000000LL;
        KeWaitForSingleObject(h->ThreadObject, Executive, KernelMode, FALSE, &limit);
        ObDereferenceObject(h->ThreadObject);
        h->ThreadObject = nullptr;
        h->Flags &= ~ZARFS_BTH_THREAD;
    }
    if (h->Flags & ZARFS_BTH_LOOKASIDE) {
        // Every handle of the drive is closed by now, so no FCB holds an
        // object any more: both lists go.
        ZarFsBTFlushUnrefObjects(h);
        FlushListOut(h, &h->Referenced, &h->ReferencedCount);
        ExDeletePagedLookasideList(&h->Objects);
        h->Flags &= ~ZARFS_BTH_LOOKASIDE;
    }
    // The process reference goes last, after every Destroy above has unmapped its views in that
    // process.
    if (h->Process != nullptr) ObDereferenceObject(h->Process);
    h->Process = nullptr;
}

NTSTATUS ZarFsBTReferenceObject(ZARFS_BT_HANDLER* h, PCUNICODE_STRING name, ZARFS_HW_VOLUME* volume,
                                ULONG entryBlock, const ZAR_FILE_INFO* entry, ZARFS_BT_OBJECT** object)
{
    *object = nullptr;
    Lock(h);
    // Both lists are searched under the mutex. An unreferenced hit moves to the head of Referenced
    // with the counts kept in step.
    ZARFS_BT_OBJECT* o = Find(&h->Referenced, name);
    if (o == nullptr && (o = Find(&h->Unreferenced, name)) != nullptr) {
        RemoveEntryList(&o->Link);
        --h->UnreferencedCount;
        InsertHeadList(&h->Referenced, &o->Link);
        ++h->ReferencedCount;
        o->Flags &= ~ZARFS_BT_UNREFERENCED;
    }
    // A clean cached object is made eligible for flushing again, with a fresh deadline.
    if (o != nullptr && (o->Flags & ZARFS_BT_CLEAN)) {
        o->NextFlush = Now() + ZARFS_BT_FLUSH_DELAY;
        o->Flags &= ~ZARFS_BT_CLEAN;
    }
    Unlock(h);
    if (o != nullptr) {
        *object = o;
        return STATUS_SUCCESS;
    }

    // Building an object reads the disk, so it happens outside the mutex.
    o = NewObject(h, name, volume, entryBlock, entry->FrameCount);
    if (o == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    bool alpha = (entry->Flags & ZARFS_FILE_HAS_ALPHA) != 0;
    o->VideoNodeBytes = ZarFsHwGetBodyTableNodesSize(entry->FrameCount);
    // Both tables have FrameCount nodes, so the alpha table is sized like the video table, or not
    // at all without alpha.
    o->AlphaNodeBytes = alpha ? o->VideoNodeBytes : 0;
    o->VideoTableFirst = entry->VideoBodyTableFirst;
    o->VideoTableBytes = entry->VideoBodyTableBlocks * ZARFS_BLOCK;
    o->AlphaTableFirst = entry->AlphaBodyTableFirst;
    o->AlphaTableBytes = entry->AlphaBodyTableBlocks * ZARFS_BLOCK;
    NTSTATUS status = CreateStreamSection(h, o, false);
    if (NT_SUCCESS(status) && alpha) status = CreateStreamSection(h, o, true);
    if (NT_SUCCESS(status))
        status = ZarFsHwReadBodyTableNodes(h->Hw, volume, o->VideoTableFirst, o->VideoTableBytes, o->FrameCount,
                                           entry->VideoFirstBlock, static_cast<ZARFS_BODY_TABLE_NODE*>(o->VideoView));
    if (NT_SUCCESS(status) && alpha)
        status = ZarFsHwReadBodyTableNodes(h->Hw, volume, o->AlphaTableFirst, o->AlphaTableBytes, o->FrameCount,
                                           entry->AlphaFirstBlock, static_cast<ZARFS_BODY_TABLE_NODE*>(o->AlphaView));
    // Any failure destroys the half-built object through its flags. Nothing has yet been put on a
    // list.
    if (!NT_SUCCESS(status)) {
        Destroy(h, o);
        return status;
    }
    o->NextFlush = Now() + ZARFS_BT_FLUSH_DELAY;

    Lock(h);
    // Someone else may have loaded the same file meanwhile: keep theirs.
    ZARFS_BT_OBJECT* raced = Find(&h->Referenced, name);
    if (raced == nullptr) {
        InsertHeadList(&h->Referenced, &o->Link);
        ++h->ReferencedCount;
    }
    Unlock(h);
    if (raced != nullptr) {
        Destroy(h, o);
        o = raced;
    }
    *object = o;
    return STATUS_SUCCESS;
}

NTSTATUS ZarFsBTCreateNewObject(ZARFS_BT_HANDLER* h, PCUNICODE_STRING name, ZARFS_HW_VOLUME* volume,
                                ULONG entryBlock, ULONG frameCount, ZARFS_BT_OBJECT** object)
{
    *object = nullptr;
    // A new object gets no sections here; ZarFsBTCreateNewVideoNodes and
    // ZarFsBTCreateNewAlphaNodes add them once the tables have a place.
    ZARFS_BT_OBJECT* o = NewObject(h, name, volume, entryBlock, frameCount);
    if (o == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // ZARFS_BT_NEW makes dereference write and destroy the object at once instead of caching it,
    // and makes every flush-out write it even without a writer.
    o->Flags |= ZARFS_BT_NEW;
    o->NextFlush = Now() + ZARFS_BT_FLUSH_DELAY;
    Lock(h);
    InsertHeadList(&h->Referenced, &o->Link);
    ++h->ReferencedCount;
    Unlock(h);
    *object = o;
    return STATUS_SUCCESS;
}

NTSTATUS ZarFsBTCreateNewVideoNodes(ZARFS_BT_HANDLER* h, ZARFS_BT_OBJECT* o, ULONG firstBlock, ULONG bytes)
{
    Lock(h);
    // Node size follows the current FrameCount. The section is made only on the first call; later
    // calls only move the table and change its byte count.
    o->VideoNodeBytes = ZarFsHwGetBodyTableNodesSize(o->FrameCount);
    o->VideoTableFirst = firstBlock;
    o->VideoTableBytes = bytes;
    NTSTATUS status = (o->Flags & ZARFS_BT_VIDEO_SECTION) ? STATUS_SUCCESS : CreateStreamSection(h, o, false);
    Unlock(h);
    return status;
}

NTSTATUS ZarFsBTCreateNewAlphaNodes(ZARFS_BT_HANDLER* h, ZARFS_BT_OBJECT* o, ULONG firstBlock, ULONG bytes)
{
    Lock(h);
    o->AlphaNodeBytes = ZarFsHwGetBodyTableNodesSize(o->FrameCount);
    o->AlphaTableFirst = firstBlock;
    o->AlphaTableBytes = bytes;
    NTSTATUS status = (o->Flags & ZARFS_BT_ALPHA_SECTION) ? STATUS_SUCCESS : CreateStreamSection(h, o, true);
    Unlock(h);
    return status;
}

void ZarFsBTDereferenceObject(ZARFS_BT_HANDLER* h, ZARFS_BT_OBJECT* o)
{
    Lock(h);
    RemoveEntryList(&o->Link);
    --h->ReferencedCount;
    // New objects are written and destroyed here.
    if (o->Flags & ZARFS_BT_NEW) {
        FlushAndDestroy(h, o);
    } else {
        // Others are cached at the head of Unreferenced, so the tail is the least recently
        // released. Example: with the maximum at N, the (N+1)th release flushes and destroys the
        // tail.
        InsertHeadList(&h->Unreferenced, &o->Link);
        o->Flags |= ZARFS_BT_UNREFERENCED;
        if (++h->UnreferencedCount > ZARFS_BT_UNREFERENCED_MAX) {
            auto* oldest = CONTAINING_RECORD(RemoveTailList(&h->Unreferenced), ZARFS_BT_OBJECT, Link);
            --h->UnreferencedCount;
            FlushAndDestroy(h, oldest);
        }
    }
    Unlock(h);
}

void ZarFsBTRemoveObjectByName(ZARFS_BT_HANDLER* h, PCUNICODE_STRING name)
{
    Lock(h);
    ZARFS_BT_OBJECT* o = Find(&h->Referenced, name);
    if (o != nullptr) {
        // The count decremented matches the list the object was found in.
        --h->ReferencedCount;
    } else if ((o = Find(&h->Unreferenced, name)) != nullptr) {
        --h->UnreferencedCount;
    }
    if (o != nullptr) {
        RemoveEntryList(&o->Link);
        FlushAndDestroy(h, o);
    }
    Unlock(h);
}

NTSTATUS ZarFsBTFlushObjectByName(ZARFS_BT_HANDLER* h, PCUNICODE_STRING name)
{
    Lock(h);
    ZARFS_BT_OBJECT* o = Find(&h->Referenced, name);
    if (o == nullptr) o = Find(&h->Unreferenced, name);
    // The object stays dirty after this write; STATUS_NOT_FOUND means it is in neither list.
    NTSTATUS status = o != nullptr ? Flush(h, o, true) : STATUS_NOT_FOUND;
    Unlock(h);
    return status;
}

NTSTATUS ZarFsBTFlushObject(ZARFS_BT_HANDLER* h, ZARFS_BT_OBJECT* o)
{
    Lock(h);
    NTSTATUS status = Flush(h, o, true);
    Unlock(h);
    return status;
}

void ZarFsBTRelocateObject(ZARFS_BT_HANDLER* h, ZARFS_BT_OBJECT* o, ULONG entryBlock, ULONG videoTableFirst,
                           ULONG alphaTableFirst)
{
    // The table sizes stay; WritableBytes now checks the entry at the new block against the new
    // first blocks.
    Lock(h);
    o->EntryBlock = entryBlock;
    o->VideoTableFirst = videoTableFirst;
    o->AlphaTableFirst = alphaTableFirst;
    Unlock(h);
}

// Every unreferenced object is written if it has changes, then destroyed.
void ZarFsBTFlushUnrefObjects(ZARFS_BT_HANDLER* h) { FlushListOut(h, &h->Unreferenced, &h->UnreferencedCount); }

// A referenced object belongs to the FCB that holds it until that FCB's
// last close, which may come after this (a machine shutting down while a
// program still has the file open): it is written back and stays, never
// destroyed under its holder. It stays dirty, so that what a writer
// appends after this still reaches the disk when it is let go.
void ZarFsBTFlushRefObjects(ZARFS_BT_HANDLER* h)
{
    Lock(h);
    for (PLIST_ENTRY e = h->Referenced.Flink; e != &h->Referenced; e = e->Flink) {
        auto* o = CONTAINING_RECORD(e, ZARFS_BT_OBJECT, Link);
        if ((o->Flags & ZARFS_BT_NEW) || HasChanges(o)) Flush(h, o, true);
    }
    Unlock(h);
}

void ZarFsBTWriteAccessReference(ZARFS_BT_HANDLER* h, ZARFS_BT_OBJECT* o)
{
    Lock(h);
    ++o->WriteAccessCount;
    // ZARFS_BT_WRITE_TAKEN keeps the changes noted after the writer leaves, until a flush without
    // keepDirty succeeds.
    o->Flags |= ZARFS_BT_WRITE_TAKEN;
    o->Flags &= ~ZARFS_BT_CLEAN;
    Unlock(h);
}

void ZarFsBTWriteAccessDereference(ZARFS_BT_HANDLER* h, ZARFS_BT_OBJECT* o)
{
    Lock(h);
    // Stops at zero, so an extra dereference cannot wrap the count.
    if (o->WriteAccessCount != 0) --o->WriteAccessCount;
    Unlock(h);
}

NTSTATUS ZarFsBTGetVideoName(ZARFS_BT_OBJECT* o, PWCHAR buffer, ULONG bytes)
{
    // No name is built until the stream's section was tried, so a stream without one reports
    // failure.
    if (!(o->Flags & ZARFS_BT_VIDEO_NAME_OWNED)) return STATUS_UNSUCCESSFUL;
    return GetName(o->VideoSectionName, buffer, bytes);
}

NTSTATUS ZarFsBTGetAlphaName(ZARFS_BT_OBJECT* o, PWCHAR buffer, ULONG bytes)
{
    if (!(o->Flags & ZARFS_BT_ALPHA_NAME_OWNED)) return STATUS_UNSUCCESSFUL;
    return GetName(o->AlphaSectionName, buffer, bytes);
}

void ZarFsBTRequestFlushSuspend(ZARFS_BT_HANDLER* h)
{
    Lock(h);
    ++h->SuspendCount;
    Unlock(h);
}

void ZarFsBTRequestFlushResume(ZARFS_BT_HANDLER* h, ULONG count)
{
    Lock(h);
    // Clamped at zero. Example: a count of 2 resumed by 3 gives 0, not a wrapped value.
    h->SuspendCount = h->SuspendCount > count ? h->SuspendCount - count : 0;
    Unlock(h);
}

void ZarFsBTFlushPass(ZARFS_BT_HANDLER* h)
{
    Lock(h);
    // While any suspension is outstanding, the whole pass is skipped and no table is written.
    if (h->SuspendCount == 0) {
        ULONGLONG now = Now();
        for (PLIST_ENTRY e = h->Referenced.Flink; e != &h->Referenced; e = e->Flink) {
            auto* o = CONTAINING_RECORD(e, ZARFS_BT_OBJECT, Link);
            // Referenced objects stay dirty: their FCBs may still append, and the next deadline
            // writes them again.
            if (FlushNeeded(o, now)) Flush(h, o, true);
        }
        for (PLIST_ENTRY e = h->Unreferenced.Flink; e != &h->Unreferenced; e = e->Flink) {
            auto* o = CONTAINING_RECORD(e, ZARFS_BT_OBJECT, Link);
            // Unreferenced objects have no writer left, so a successful write here marks them
            // clean.
            if (FlushNeeded(o, now)) Flush(h, o, false);
        }
    }
    Unlock(h);
}

ZARFS_HANDLE_CONTEXT* ZarFsHCAllocateContext()
{
    auto* c = static_cast<ZARFS_HANDLE_CONTEXT*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(ZARFS_HANDLE_CONTEXT), kHandleTag));
    // The tag marks the record so ZarFsHCGetContext can tell it from other records; the suspend
    // count starts at zero.
    if (c != nullptr) *c = {ZARFS_HC_TAG, 0};
    return c;
}

ZARFS_HANDLE_CONTEXT* ZarFsHCGetContext(PVOID record)
{
    auto* c = static_cast<ZARFS_HANDLE_CONTEXT*>(record);
    // Null, or a record without the tag, gives null.
    return c != nullptr && c->Tag == ZARFS_HC_TAG ? c : nullptr;
}

void ZarFsHCFreeContext(ZARFS_HANDLE_CONTEXT* c)
{
    if (c == nullptr) return;
    // The tag is cleared before the memory is freed, so the record no longer carries the mark.
    c->Tag = 0;
    ExFreePoolWithTag(c, kHandleTag);
}

void ZarFsHCBodyTableFlushSuspend(ZARFS_HANDLE_CONTEXT* c) { InterlockedIncrement(&c->SuspendCount); }

void ZarFsHCBodyTableFlushResume(ZARFS_HANDLE_CONTEXT* c)
{
    // Compare-and-swap loop: it decrements only while the count is positive. If another thread
    // changed it, it retries with the value seen. A count of 0 stays 0.
    LONG now = c->SuspendCount;
    while (now > 0) {
        LONG seen = InterlockedCompareExchange(&c->SuspendCount, now - 1, now);
        if (seen == now) return;
        now = seen;
    }
}

void ZarFsHCBodyTableFlushSync(ZARFS_HANDLE_CONTEXT* c, ZARFS_BT_HANDLER* h)
{
    // Takes every suspension this handle holds and zeroes its count in one step. Example: a handle
    // holding 3 lowers the handler's suspend count by 3.
    LONG held = InterlockedExchange(&c->SuspendCount, 0);
    if (held > 0) ZarFsBTRequestFlushResume(h, ULONG(held));
}

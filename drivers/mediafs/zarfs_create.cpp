// Create on the media drive: a path names the volume itself, the root, or a
// node of the tree (file-type folder, volume, folder, media file); the walk
// goes through the FCBs in memory and then the on-disk entries, and the
// disposition decides between opening, creating a folder (only in a
// volume), creating an empty media file (only in a folder) and refusing.
// A create on the control device gives the handle its flush-suspension
// record.

#include "zarfs_driver.h"

namespace {

// Matched against the stack location's Flags in ZarFsCommonCreate to set
// CreateRequest::targetDirectory.
constexpr UCHAR kOpenTargetDirectory = 0x04;  // SL_OPEN_TARGET_DIRECTORY

// The decoded create parameters, built once in ZarFsCommonCreate and passed by const reference
// through every open path; only OpenPortFile copies it, to change the share mode.
struct CreateRequest {
    ZARFS_VCB* vcb;
    PFILE_OBJECT file;
    ULONG disposition;
    ULONG options;
    ULONG share;
    ACCESS_MASK access;
    bool targetDirectory;
};

// System time in the 100-nanosecond units KeQuerySystemTime gives, used to stamp new RAM files,
// new media files and a root that has no hardware volume time.
ULONGLONG Now()
{
    LARGE_INTEGER t;
    KeQuerySystemTime(&t);
    return ULONGLONG(t.QuadPart);
}

// Adds the specific rights each generic right stands for and then drops all four generic bits, so
// the share checks and the ReadOnlyFiles count see only specific rights. For example, GENERIC_READ
// | SYNCHRONIZE becomes FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, and GENERIC_EXECUTE
// is dropped with nothing added.
ACCESS_MASK MapGeneric(ACCESS_MASK a)
{
    if (a & GENERIC_READ) a |= FILE_READ_DATA | FILE_READ_ATTRIBUTES;
    if (a & GENERIC_WRITE) a |= FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES | FILE_APPEND_DATA;
    if (a & GENERIC_ALL) a |= FILE_READ_DATA | FILE_WRITE_DATA | DELETE;
    return a & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

// Only these two dispositions may open an existing node other than a frame file; every other
// disposition needs creation or overwriting.
bool OpenDisposition(ULONG d) { return d == FILE_OPEN || d == FILE_OPEN_IF; }

// The common tail of every open: sharing, a CCB, the file object and the counts.
NTSTATUS Attach(const CreateRequest& r, ZARFS_FCB* fcb)
{
    // Delete on close is refused where the node may not be deleted, as the
    // delete disposition is: a handle that would keep the node while
    // promising its deletion is never given.
    if ((r.options & FILE_DELETE_ON_CLOSE) && !ZarFsFCBCanSetDisposition(r.vcb, fcb)) return STATUS_CANNOT_DELETE;
    // The share check runs before the CCB is allocated, so a refused share leaves nothing to undo;
    // the first open has no record to check against.
    NTSTATUS status = STATUS_SUCCESS;
    if (fcb->OpenCount != 0) status = IoCheckShareAccess(r.access, r.share, r.file, &fcb->Share, FALSE);
    if (!NT_SUCCESS(status)) return status;
    // The request and the cleanup read the CCB from FsContext2 in later calls; OpenPortFile reads
    // it right after this returns.
    ZARFS_CCB* ccb = ZarFsCCBAllocate(fcb, r.file, r.access);
    if (ccb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // The first open starts the FCB's share record and later opens add to it. This comes after the
    // CCB is allocated, so a failed allocation leaves the record unchanged. ZarFsCommonCleanup
    // removes the handle's share again.
    if (fcb->OpenCount == 0)
        IoSetShareAccess(r.access, r.share, r.file, &fcb->Share);
    else
        IoCheckShareAccess(r.access, r.share, r.file, &fcb->Share, TRUE);
    // The handle's cleanup marks what it names for deletion, as the delete
    // disposition does.
    if (r.options & FILE_DELETE_ON_CLOSE) ccb->Flags |= ZARFS_CCB_DELETE_ON_CLOSE;
    // FsContext always names the VCB, also for files; the FCB is reached through the CCB.
    r.file->FsContext = r.vcb;
    r.file->FsContext2 = ccb;
    r.file->CurrentByteOffset.QuadPart = 0;
    // OpenCount is decremented at close and HandleCount at cleanup; the FCB is removed when
    // OpenCount reaches zero.
    fcb->OpenCount++;
    fcb->HandleCount++;
    r.vcb->OpenFiles++;
    // Same test as in ZarFsCommonClose, so a handle with none of these rights is counted in
    // ReadOnlyFiles on open and subtracted again on close.
    if (!(r.access & (FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE))) r.vcb->ReadOnlyFiles++;
    return STATUS_SUCCESS;
}

// A volume open has no FCB. VolumeOpens plays the part OpenCount plays for files and decides
// between setting and updating vcb->Share. Volume handles are not added to OpenFiles.
NTSTATUS OpenVolume(const CreateRequest& r, ULONG_PTR* information)
{
    // The volume can't be a rename target, be deleted or be opened as a directory, and only the
    // open dispositions are accepted.
    if (r.targetDirectory) return STATUS_INVALID_PARAMETER;
    if (r.options & FILE_DELETE_ON_CLOSE) return STATUS_CANNOT_DELETE;
    if (r.options & FILE_DIRECTORY_FILE) return STATUS_NOT_A_DIRECTORY;
    if (!OpenDisposition(r.disposition)) return STATUS_ACCESS_DENIED;
    NTSTATUS status = STATUS_SUCCESS;
    if (r.vcb->VolumeOpens != 0) status = IoCheckShareAccess(r.access, r.share, r.file, &r.vcb->Share, FALSE);
    if (!NT_SUCCESS(status)) return status;
    // The CCB is allocated with no FCB, which is what marks the handle as a volume handle.
    ZARFS_CCB* ccb = ZarFsCCBAllocate(nullptr, r.file, r.access);
    if (ccb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    if (r.vcb->VolumeOpens == 0)
        IoSetShareAccess(r.access, r.share, r.file, &r.vcb->Share);
    else
        IoCheckShareAccess(r.access, r.share, r.file, &r.vcb->Share, TRUE);
    r.file->FsContext = r.vcb;
    r.file->FsContext2 = ccb;
    r.vcb->VolumeOpens++;
    *information = FILE_OPENED;
    return STATUS_SUCCESS;
}

// The root must be opened as a directory, only by an open disposition, and never for delete or as
// a rename target.
NTSTATUS OpenRoot(const CreateRequest& r, ULONG_PTR* information)
{
    if (r.options & FILE_NON_DIRECTORY_FILE) return STATUS_FILE_IS_A_DIRECTORY;
    if (r.targetDirectory) return STATUS_INVALID_PARAMETER;
    if (r.options & FILE_DELETE_ON_CLOSE) return STATUS_CANNOT_DELETE;
    if (!OpenDisposition(r.disposition)) return STATUS_ACCESS_DENIED;
    ZARFS_FCB* root = r.vcb->Root;
    // The root's time is refreshed on every open, from the board's latest volume time or, when
    // that can't be read, from the current system time.
    if (!ZarFsHwGetLatestVolumeTime(&r.vcb->Card->Hw, &root->Time)) root->Time = Now();
    NTSTATUS status = Attach(r, root);
    if (NT_SUCCESS(status)) *information = FILE_OPENED;
    return status;
}

// For a rename: the handle is the directory, and the file object's name
// becomes the last component of the path.
NTSTATUS OpenTargetDirectory(const CreateRequest& r, ZARFS_FCB* directory, PCWSTR last, ULONG chars)
{
    // The handle opens the parent directory, and share access is checked against that directory.
    NTSTATUS status = Attach(r, directory);
    if (!NT_SUCCESS(status)) return status;
    // The last component points into the same FileName buffer, later than its start, so the ranges
    // may overlap and RtlMoveMemory is needed. For example, "\Vol\Dir\new" leaves "new" at the
    // front. Only Length is changed.
    RtlMoveMemory(r.file->FileName.Buffer, last, chars * sizeof(WCHAR));
    r.file->FileName.Length = USHORT(chars * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

// Folders are only made directly in a volume node. The folder is made on the board first, then
// found again among the disk entries by name so that its FCB is built from the stored entry.
NTSTATUS CreateNewDirectory(const CreateRequest& r, ZARFS_FCB* parent, PCWSTR name, ULONG chars, ZARFS_FCB** out)
{
    if (parent->Kind != ZarFsNodeVolume) return STATUS_ACCESS_DENIED;
    ULONG slot = 0;
    NTSTATUS status = ZarFsHwCreateFolder(&r.vcb->Card->Hw, parent->Volume, name, chars, &slot);
    if (!NT_SUCCESS(status)) return status;
    ZARFS_DIR_SEARCH_ENTRY entry;
    if (!ZarFsFindDirEntryByName(r.vcb, parent, name, chars, &entry)) return STATUS_OBJECT_NAME_NOT_FOUND;
    return ZarFsFCBCreate(r.vcb, parent, &entry, out);
}

bool IsPortName(PCWSTR name, ULONG chars)
{
    // The constant's size includes its terminating null, hence the minus one. The comparison
    // ignores case by upcasing both sides.
    const ULONG portChars = sizeof ZARFS_PORT_FILE_NAME / sizeof(WCHAR) - 1;
    if (chars != portChars) return false;
    for (ULONG i = 0; i < chars; ++i)
        if (RtlUpcaseUnicodeChar(name[i]) != RtlUpcaseUnicodeChar(ZARFS_PORT_FILE_NAME[i])) return false;
    return true;
}

// The port file opens in any folder, always shared for reading and writing,
// each handle with its own command and reply. 'port' is its node when one is
// in memory already; else any other name is not found.
NTSTATUS OpenPortFile(const CreateRequest& r, ZARFS_FCB* parent, ZARFS_FCB* port, PCWSTR name, ULONG chars,
                      ZARFS_FCB** out)
{
    // With no port node in memory, only the port name can open one.
    if (port == nullptr && !IsPortName(name, chars)) return STATUS_OBJECT_NAME_NOT_FOUND;
    ZARFS_PORT_FILE* object = nullptr;
    // The port object is made first and freed on any later failure, so a failed open leaves no
    // command state behind.
    NTSTATUS status = ZarFsComPortInitialize(r.vcb, &object);
    if (!NT_SUCCESS(status)) return status;
    if (port == nullptr) status = ZarFsFCBCreatePort(r.vcb, parent, &port);
    if (NT_SUCCESS(status)) {
        *out = port;
        // The copy forces read and write sharing whatever the caller asked, so every handle of the
        // port can open at once.
        CreateRequest shared = r;
        shared.share = FILE_SHARE_READ | FILE_SHARE_WRITE;
        status = Attach(shared, port);
    }
    if (!NT_SUCCESS(status)) {
        ZarFsComPortFree(object);
        return status;
    }
    // Attach stored the new CCB in FsContext2 just above; the port object now belongs to that
    // handle.
    static_cast<ZARFS_CCB*>(r.file->FsContext2)->Port = object;
    return STATUS_SUCCESS;
}

// A RAM file inside a media file shown as a directory; it comes first in
// the clip's list, so right after the clip's frames.
NTSTATUS CreateRamFile(const CreateRequest& r, ZARFS_FCB* parent, PCWSTR name, ULONG chars, ZARFS_FCB** out)
{
    // The parent's full name is built here because the RAM-file store is keyed by it.
    NTSTATUS status = ZarFsFCBSetupFullName(parent);
    if (!NT_SUCCESS(status)) return status;
    ZARFS_CARD_INSTANCE* card = r.vcb->Card;
    // A counted string over the caller's component, with no terminator; it does not own the
    // buffer.
    UNICODE_STRING text{USHORT(chars * sizeof(WCHAR)), USHORT(chars * sizeof(WCHAR)), const_cast<PWCHAR>(name)};
    ZARFS_RAM_FILE* file = nullptr;
    status = ZarFsVFCreateNewFile(&parent->Volume->RamFiles, &parent->FullName, &text, Now(),
                                  card->Prefs.TotalRAMFiles, card->Hw.LogObject, &file);
    if (!NT_SUCCESS(status)) return status;
    // A temporary entry that only feeds ZarFsFCBCreate and is freed right after it.
    auto* entry = static_cast<ZARFS_DIR_SEARCH_ENTRY*>(
        ExAllocatePoolWithTag(PagedPool, sizeof(ZARFS_DIR_SEARCH_ENTRY), ZARFS_POOL_TAG));
    if (entry == nullptr) {
        ZarFsVFDeleteFile(&parent->Volume->RamFiles, file);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(entry, sizeof *entry);
    entry->Index = ZarFsFrameFileCount(parent->FileEntry);
    entry->Time = file->Time;
    entry->NameLength = chars * sizeof(WCHAR);
    RtlCopyMemory(entry->Name, name, entry->NameLength);
    status = ZarFsFCBCreate(r.vcb, parent, entry, out);
    ExFreePoolWithTag(entry, ZARFS_POOL_TAG);
    // The RAM file is deleted again when its FCB can't be built, so no file is left that the tree
    // does not show.
    if (!NT_SUCCESS(status)) ZarFsVFDeleteFile(&parent->Volume->RamFiles, file);
    return status;
}

// An empty media file (no media data) in a folder of a type whose media
// files are files.
NTSTATUS CreateNewFile(const CreateRequest& r, ZARFS_FCB* parent, PCWSTR name, ULONG chars, ZARFS_FCB** out)
{
    // Inside a media file shown as a directory, a create makes a RAM file instead.
    if (parent->Kind == ZarFsNodeFile && parent->FileEntry != nullptr) return CreateRamFile(r, parent, name, chars, out);
    // Only folders with presentation 0 get media files; a folder seen through another presentation
    // is refused.
    if (parent->Kind != ZarFsNodeFolder || parent->Presentation != 0) return STATUS_ACCESS_DENIED;
    auto* info = static_cast<ZAR_FILE_INFO*>(ExAllocatePoolWithTag(PagedPool, sizeof(ZAR_FILE_INFO), ZARFS_POOL_TAG));
    if (info == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(info, sizeof *info);
    // A four-byte magic copied without its terminator.
    RtlCopyMemory(info->Magic, "FIL0", 4);
    info->CreationTime = Now();
    info->MediaKind = ZARFS_MEDIA_NONE;
    ZarFsHwStoreName(info->Name, name, chars);
    ULONG block = 0;
    NTSTATUS status = ZarFsHwCreateFileEntry(&r.vcb->Card->Hw, parent->Volume, parent->FolderSlot, info, &block);
    ExFreePoolWithTag(info, ZARFS_POOL_TAG);
    if (!NT_SUCCESS(status)) return status;
    ZARFS_DIR_SEARCH_ENTRY entry;
    // The new entry is found again by name so that its FCB matches what the disk now holds.
    if (!ZarFsFindDirEntryByName(r.vcb, parent, name, chars, &entry)) return STATUS_OBJECT_NAME_NOT_FOUND;
    return ZarFsFCBCreate(r.vcb, parent, &entry, out);
}

// The node named by the path below 'start'; *node is the deepest node
// reached, whose FCB may be new (released again by the caller on failure).
NTSTATUS Walk(const CreateRequest& r, ZARFS_FCB* start, PCWSTR path, ULONG chars, ULONG_PTR* information,
              ZARFS_FCB** node)
{
    // Even before any component is resolved, *node holds the deepest node reached, so the caller
    // can remove an FCB made on the way if the walk fails.
    ZARFS_FCB* current = start;
    *node = current;
    // Every component follows the name rules before anything is looked up.
    for (ULONG pos = 0, end = 0; pos <= chars; pos = end + 1) {
        // The loop runs while pos <= chars, so a path ending in a separator, or an empty path,
        // still checks a final empty component. For "A\B" it checks "A" (0..1) and "B" (2..3).
        end = pos;
        while (end < chars && path[end] != u'\\') ++end;
        if (!ZarFsIsValidComponent(path + pos, end - pos)) return STATUS_OBJECT_NAME_INVALID;
    }
    ULONG pos = 0;
    // One search entry serves every lookup of the walk and is freed at its single exit below.
    auto* entry = static_cast<ZARFS_DIR_SEARCH_ENTRY*>(
        ExAllocatePoolWithTag(PagedPool, sizeof(ZARFS_DIR_SEARCH_ENTRY), ZARFS_POOL_TAG));
    if (entry == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = STATUS_SUCCESS;
    for (;;) {
        ULONG end = pos;
        while (end < chars && path[end] != u'\\') ++end;
        PCWSTR component = path + pos;
        ULONG length = end - pos;
        bool last = end == chars;
        // Only a directory can hold the next component, so a file in the middle of the path ends
        // the walk.
        if (!(current->Flags & ZARFS_FCB_DIRECTORY)) {
            status = STATUS_OBJECT_PATH_NOT_FOUND;
            break;
        }
        // FCBs in memory are searched first, and only then the disk entries. A file entry met in
        // the middle of the path is refused before any FCB is made for it.
        ZARFS_FCB* child = ZarFsFCBFindChild(current, component, length);
        if (child == nullptr && ZarFsFindDirEntryByName(r.vcb, current, component, length, entry)) {
            if (!last && !entry->Directory) {
                status = STATUS_OBJECT_PATH_NOT_FOUND;
                break;
            }
            status = ZarFsFCBCreate(r.vcb, current, entry, &child);
            if (!NT_SUCCESS(status)) break;
        }
        // A missing middle component is always an error, whatever the disposition.
        if (child == nullptr) {
            if (!last) {
                status = STATUS_OBJECT_PATH_NOT_FOUND;
                break;
            }
            // The last component does not exist.
            if (r.targetDirectory) {
                // A rename target that doesn't exist opens its would-be parent and reports
                // FILE_DOES_NOT_EXIST.
                status = OpenTargetDirectory(r, current, component, length);
                *information = FILE_DOES_NOT_EXIST;
            } else if (r.disposition == FILE_OPEN || r.disposition == FILE_OVERWRITE) {
                // These dispositions never create anything, so only the port file can answer a
                // missing name. It is refused outright when a directory was asked for.
                status = (r.options & FILE_DIRECTORY_FILE)
                             ? STATUS_OBJECT_NAME_NOT_FOUND
                             : OpenPortFile(r, current, nullptr, component, length, &child);
                // *node is set so that a port FCB made here is removed again if the open fails.
                if (child != nullptr) *node = child;
                *information = FILE_OPENED;
            } else if ((r.options & FILE_DIRECTORY_FILE) &&
                       (r.disposition == FILE_CREATE || r.disposition == FILE_OPEN_IF)) {
                // A folder made through another type than the native one
                // could not be deleted through it: refused before it is made.
                status = (r.options & FILE_DELETE_ON_CLOSE) && current->Presentation != 0
                             ? STATUS_CANNOT_DELETE
                             : CreateNewDirectory(r, current, component, length, &child);
                // The addition is reported before Attach, so a later share or allocation failure
                // still leaves the folder created and reported.
                if (NT_SUCCESS(status)) *node = child;
                if (NT_SUCCESS(status)) ZarFsNotifyChange(r.vcb, child, FILE_NOTIFY_CHANGE_DIR_NAME, FILE_ACTION_ADDED);
                if (NT_SUCCESS(status)) status = Attach(r, child);
                *information = FILE_CREATED;
            } else if (r.options & FILE_DIRECTORY_FILE) {
                // Left here for a directory: the supersede and overwrite-if dispositions, which
                // can't make a folder.
                status = STATUS_INVALID_PARAMETER;
            } else {
                // Non-directory creates first try the port name; only a name that isn't the port's
                // makes a new media file, and the result changes to FILE_CREATED.
                status = OpenPortFile(r, current, nullptr, component, length, &child);
                *information = FILE_OPENED;
                if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
                    status = CreateNewFile(r, current, component, length, &child);
                    if (NT_SUCCESS(status))
                        ZarFsNotifyChange(r.vcb, child, FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED);
                    if (NT_SUCCESS(status)) status = Attach(r, child);
                    *information = FILE_CREATED;
                }
                // As above, *node is set so that an FCB made here is removed on failure.
                if (child != nullptr) *node = child;
            }
            break;
        }
        current = child;
        *node = current;
        // A node marked for deletion can't be opened or walked through.
        if (current->Flags & ZARFS_FCB_DELETE_PENDING) {
            status = STATUS_DELETE_PENDING;
            break;
        }
        if (!last) {
            pos = end + 1;
            continue;
        }
        // The last component exists.
        bool directory = (current->Flags & ZARFS_FCB_DIRECTORY) != 0;
        if (r.targetDirectory) {
            // For an existing rename target the parent is opened and FILE_EXISTS is reported, so
            // the rename can decide whether to replace it.
            status = OpenTargetDirectory(r, current->Parent, component, length);
            *information = FILE_EXISTS;
        } else if (current->Flags & ZARFS_FCB_PORT) {
            // Port files open under any disposition or directory option.
            status = OpenPortFile(r, current->Parent, current, component, length, &current);
            *information = FILE_OPENED;
        } else if (directory && (r.options & FILE_NON_DIRECTORY_FILE)) {
            status = STATUS_FILE_IS_A_DIRECTORY;
        } else if (!directory && (r.options & FILE_DIRECTORY_FILE) && OpenDisposition(r.disposition)) {
            status = STATUS_NOT_A_DIRECTORY;
        } else if (!OpenDisposition(r.disposition) && current->Kind != ZarFsNodeFrame) {
            // Frame and RAM files open whatever the disposition.
            status = STATUS_OBJECT_NAME_COLLISION;
        } else {
            status = Attach(r, current);
            *information = FILE_OPENED;
        }
        break;
    }
    ExFreePoolWithTag(entry, ZARFS_POOL_TAG);
    return status;
}

// Shapes the file name into a start node and a relative path, then hands them to Walk. Every check
// here runs before any FCB is made.
NTSTATUS Create(const CreateRequest& r, PIO_STACK_LOCATION stack, ULONG_PTR* information)
{
    PFILE_OBJECT file = r.file;
    PCWSTR name = file->FileName.Buffer;
    ULONG chars = name != nullptr ? file->FileName.Length / sizeof(WCHAR) : 0;
    // A leading double backslash is cut to one. Three in a row are refused: "\\\x" would leave
    // "\\x".
    if (chars >= 2 && name[0] == u'\\' && name[1] == u'\\') {
        ++name;
        --chars;
        if (chars >= 2 && name[1] == u'\\') return STATUS_OBJECT_NAME_INVALID;
    }
    ZARFS_VCB* relatedVcb = nullptr;
    ZARFS_FCB* relatedFcb = nullptr;
    ZARFS_CCB* relatedCcb = nullptr;
    ZARFS_REQUEST_TYPE related = file->RelatedFileObject != nullptr
                                     ? ZarFsGetRequestType(file->RelatedFileObject, &relatedVcb, &relatedFcb, &relatedCcb)
                                     : ZarFsRequestUnknown;
    // A locked volume refuses every create, the volume open included.
    if (r.vcb->Flags & ZARFS_VCB_LOCKED) return STATUS_ACCESS_DENIED;
    // An empty name, alone or relative to a volume handle, opens the volume itself.
    if (chars == 0 && (file->RelatedFileObject == nullptr || related == ZarFsRequestVolume))
        return OpenVolume(r, information);
    if (chars == 1 && name[0] == u'\\') {
        // A lone backslash is only the root when no related handle is given.
        if (file->RelatedFileObject != nullptr) return STATUS_OBJECT_NAME_INVALID;
        return OpenRoot(r, information);
    }
    // One trailing separator is dropped: "\A\B\" (5 chars) becomes "\A\B", then "A\B" once the
    // leading separator is stripped below.
    if (chars > 1 && name[chars - 1] == u'\\') --chars;
    ZARFS_FCB* start = r.vcb->Root;
    if (file->RelatedFileObject != nullptr) {
        // Relative opens start from the related handle's FCB, which must be a folder or a file; a
        // relative name can't start with a separator.
        if (related != ZarFsRequestFolder && related != ZarFsRequestFile) return STATUS_OBJECT_PATH_NOT_FOUND;
        if (name[0] == u'\\') return STATUS_OBJECT_NAME_INVALID;
        start = relatedFcb;
    } else {
        if (name[0] != u'\\') return STATUS_OBJECT_NAME_INVALID;
        ++name;
        --chars;
    }
    (void)stack;
    ZARFS_FCB* node = nullptr;
    NTSTATUS status = Walk(r, start, name, chars, information, &node);
    // Whatever the walk made and no handle holds goes again.
    if (!NT_SUCCESS(status) && node != nullptr) ZarFsFCBRemove(node);
    return status;
}

}  // namespace

// Resolves a path from the root without opening anything. A leading separator is optional, an
// empty path gives the root, and a trailing separator is accepted because the loop stops once pos
// reaches chars.
NTSTATUS ZarFsFCBLookup(ZARFS_VCB* vcb, PCWSTR path, ULONG chars, ZARFS_FCB** fcb)
{
    ZARFS_FCB* current = vcb->Root;
    ULONG pos = (chars > 0 && path[0] == u'\\') ? 1 : 0;
    ZARFS_DIR_SEARCH_ENTRY* entry = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    while (pos < chars) {
        ULONG end = pos;
        while (end < chars && path[end] != u'\\') ++end;
        ULONG length = end - pos;
        ZARFS_FCB* child = nullptr;
        if (!ZarFsIsValidComponent(path + pos, length)) {
            status = STATUS_OBJECT_NAME_INVALID;
            break;
        }
        // A non-directory with a component left finds no child and ends as
        // STATUS_OBJECT_PATH_NOT_FOUND.
        if (current->Flags & ZARFS_FCB_DIRECTORY) child = ZarFsFCBFindChild(current, path + pos, length);
        if (child == nullptr && (current->Flags & ZARFS_FCB_DIRECTORY)) {
            // The search entry is allocated only when a lookup first reaches the disk.
            if (entry == nullptr)
                entry = static_cast<ZARFS_DIR_SEARCH_ENTRY*>(
                    ExAllocatePoolWithTag(PagedPool, sizeof(ZARFS_DIR_SEARCH_ENTRY), ZARFS_POOL_TAG));
            if (entry == nullptr) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            if (ZarFsFindDirEntryByName(vcb, current, path + pos, length, entry)) {
                status = ZarFsFCBCreate(vcb, current, entry, &child);
                if (!NT_SUCCESS(status)) break;
            }
        }
        if (child == nullptr) {
            status = STATUS_OBJECT_PATH_NOT_FOUND;
            break;
        }
        current = child;
        pos = end + 1;
    }
    if (entry != nullptr) ExFreePoolWithTag(entry, ZARFS_POOL_TAG);
    if (!NT_SUCCESS(status)) {
        // On failure the deepest node reached is removed, as the walk in Create does; on success
        // the caller gets it.
        ZarFsFCBRemove(current);
        return status;
    }
    *fcb = current;
    return STATUS_SUCCESS;
}

NTSTATUS ZarFsCommonCreate(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Extended attributes are not supported; any create carrying them is refused at once.
    if (stack->Parameters.Create.EaLength != 0) return ZarFsCompleteRequest(irp, STATUS_INVALID_PARAMETER, 0);
    CreateRequest r{};
    r.vcb = ZarFsDeviceVcb(device);
    r.file = stack->FileObject;
    // The top 8 bits of Options hold the disposition and the low 24 hold the options. For example,
    // 0x01000040 gives FILE_OPEN with FILE_NON_DIRECTORY_FILE.
    r.disposition = stack->Parameters.Create.Options >> 24;
    r.options = stack->Parameters.Create.Options & 0x00FFFFFF;
    r.share = stack->Parameters.Create.ShareAccess;
    // With no security context the access mask is zero, so such a handle counts as read-only.
    r.access = MapGeneric(stack->Parameters.Create.SecurityContext != nullptr
                              ? stack->Parameters.Create.SecurityContext->DesiredAccess
                              : 0);
    r.targetDirectory = (stack->Flags & kOpenTargetDirectory) != 0;
    ULONG_PTR information = 0;
    // The whole name walk and every open runs holding the VCB resource that the cleanup and close
    // paths also take.
    NTSTATUS status = ZarFsUnderResource(&r.vcb->Resource, true, [&] { return Create(r, stack, &information); });
    return ZarFsCompleteRequest(irp, status, information);
}

NTSTATUS ZarFsCreate(PDEVICE_OBJECT device, PIRP irp)
{
    // A device with no VCB gets a per-handle context in FsContext2; ZarFsCleanup reads it to give
    // back flush suspensions, and ZarFsClose frees it.
    if (ZarFsDeviceVcb(device) != nullptr) return ZarFsCommonCreate(device, irp);
    ZARFS_HANDLE_CONTEXT* context = ZarFsHCAllocateContext();
    if (context == nullptr) return ZarFsCompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext2 = context;
    return ZarFsCompleteRequest(irp, STATUS_SUCCESS, 0);
}

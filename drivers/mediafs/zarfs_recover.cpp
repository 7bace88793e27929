// Settling a recording that was cut short (its writer or the whole machine
// gone before the writer settled the clip): the whole frames its backup
// file shows recorded become the clip, with a body table written from the
// backup, and the rest of the space reserved for it is given up.

#include "zarfs_backup.h"
#include "zarfs_eventlog.h"
#include "zarfs_hw.h"

namespace {

constexpr ULONG kTag = ZarFsTag("BTRC");

struct PartFields {
    ULONG* dataFirst;
    ULONG* dataBlocks;
    ULONG* tableFirst;
    ULONG* tableBlocks;
    ULONG* values;
    ULONG reservedFlag;
    ULONG dropFlags;  // what the entry loses with the part's space
    bool alpha;
};

void AddRun(ZARFS_FREED_RUNS* freed, ULONG first, ULONG length)
{
    if (length == 0 || freed->Count >= 4) return;
    freed->Runs[freed->Count++] = {first, length};
}

// Writes the first 'fields' entries of the backup over 'blocks' blocks of
// the table from 'first', zeros after them.
bool WriteTable(ZARFS_HW_CONTEXT* ctx, ZARFS_HW_VOLUME* volume, ULONG first, ULONG blocks,
                const ZARFS_BT_BACKUP* backup, ULONG fields)
{
    ULONG bytes = blocks * ZARFS_BLOCK;
    auto* table = static_cast<PULONG>(ExAllocatePoolWithTag(NonPagedPool, bytes, kTag));
    if (table == nullptr) return false;
    RtlZeroMemory(table, bytes);
    ULONG room = bytes / sizeof(ULONG);
    RtlCopyMemory(table, backup->Nodes, (fields < room ? fields : room) * sizeof(ULONG));
    NTSTATUS status = ZarFsHwSCSIWriteEx(ctx, volume->ScsiIds[0], first, blocks, table, 0, ZarFsEntryBodyTable);
    ExFreePoolWithTag(table, kTag);
    return NT_SUCCESS(status);
}

// The first of the 'fields' fields whose first sector holds no picture
// start (a JPEG's start-of-image marker), placed as the recorder places
// them: round-robin over the drives, each drive's fields back to back from
// the part's first block. A field whose start cannot be read is not
// trusted either.
ULONG FieldsStartingAPicture(ZARFS_HW_CONTEXT* ctx, ZARFS_HW_VOLUME* volume, ULONG dataFirst,
                             const ZARFS_BT_BACKUP* backup, ULONG fields)
{
    auto* sector = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, ZARFS_BLOCK, kTag));
    if (sector == nullptr) return 0;
    ULONGLONG next[ZARFS_MAX_SCSI_IDS] = {};
    ULONG k = 0;
    for (; k < fields; ++k) {
        const ULONG drive = k % volume->DriveCount;
        const ULONGLONG first = dataFirst + next[drive];
        if (first > 0xFFFFFFFFull ||
            !NT_SUCCESS(ZarFsHwSCSIRead(ctx, volume->ScsiIds[drive], ULONG(first), 1, sector, 0)) ||
            sector[0] != 0xFF || sector[1] != 0xD8)
            break;
        next[drive] += (backup->Nodes[k] & 0xFFFF) + (backup->Nodes[k] >> 16);
    }
    ExFreePoolWithTag(sector, kTag);
    return k;
}

}  // namespace

ULONG ZarFsBTBackupRecordedFields(const ZARFS_BT_BACKUP* backup, ULONG driveCount, ULONG dataBlocks)
{
    if (backup == nullptr || driveCount == 0 || driveCount > ZARFS_MAX_SCSI_IDS) return 0;
    ULONGLONG end[ZARFS_MAX_SCSI_IDS] = {};
    ULONG k = 0;
    for (; k < backup->NodeCount; ++k) {
        ULONG used = backup->Nodes[k] & 0xFFFF, padding = backup->Nodes[k] >> 16;
        if (used == 0) break;
        ULONGLONG& drive = end[k % driveCount];
        if (drive + used + padding > dataBlocks) break;
        drive += used + padding;
    }
    return k & ~1u;
}

BOOLEAN ZarFsHwSettleInterruptedClip(ZARFS_HW_CONTEXT* ctx, ZARFS_HW_VOLUME* volume, ZAR_FILE_INFO* entry,
                                     const ZARFS_BT_BACKUP* video, const ZARFS_BT_BACKUP* alpha,
                                     ZARFS_FREED_RUNS* freed, BOOLEAN* restored)
{
    freed->Count = 0;
    *restored = FALSE;
    if (entry->MediaKind != ZARFS_MEDIA_FRAMES || volume->DriveCount == 0) return FALSE;
    PartFields parts[2] = {
        {&entry->VideoFirstBlock, &entry->VideoBlocksPerDrive, &entry->VideoBodyTableFirst,
         &entry->VideoBodyTableBlocks, entry->VideoStreamValue, ZARFS_FILE_VIDEO_RESERVED, ZARFS_FILE_VIDEO_SDTI,
         false},
        {&entry->AlphaFirstBlock, &entry->AlphaBlocksPerDrive, &entry->AlphaBodyTableFirst,
         &entry->AlphaBodyTableBlocks, entry->AlphaStreamValue, ZARFS_FILE_ALPHA_RESERVED,
         ZARFS_FILE_ALPHA_SDTI | ZARFS_FILE_HAS_ALPHA, true},
    };
    bool changed = false;
    for (const PartFields& p : parts) {
        const ZARFS_BT_BACKUP* backup = p.alpha ? alpha : video;
        bool mine = backup != nullptr && (backup->Alpha != 0) == p.alpha;
        ULONG recorded = mine ? ZarFsBTBackupRecordedFields(backup, volume->DriveCount, *p.dataBlocks) : 0;
        // Frames the table's run can index (8 bytes a frame).
        ULONG tableFrames = *p.tableBlocks * (ZARFS_BLOCK / 8);
        if (recorded / 2 > tableFrames) recorded = tableFrames * 2;
        // A compressed field is a picture from its first sector: one that is
        // not was never written there, whatever its entry says.
        const bool uncompressed = (entry->Flags & (p.alpha ? ZARFS_FILE_ALPHA_SDTI : ZARFS_FILE_VIDEO_SDTI)) != 0;
        if (recorded != 0 && !uncompressed)
            recorded = FieldsStartingAPicture(ctx, volume, *p.dataFirst, backup, recorded) & ~1u;

        if (!(entry->Flags & p.reservedFlag)) {
            // Settled already: only a table that may not have been written
            // is written again, when the backup covers every frame.
            ULONG fields = entry->FrameCount * 2;
            if (mine && fields != 0 && recorded >= fields && *p.tableFirst != 0 && *p.tableBlocks != 0 &&
                WriteTable(ctx, volume, *p.tableFirst, *p.tableBlocks, backup, fields))
                *restored = TRUE;
            continue;
        }
        // A key recorded into a clip of its own frame count gets no more.
        if (p.alpha && entry->FrameCount != 0 && recorded > entry->FrameCount * 2) recorded = entry->FrameCount * 2;
        ULONG frames = recorded / 2;
        ULONG tableUsed = frames ? ZarFsHwGetBodyTableSize(frames) / ZARFS_BLOCK : 0;
        if (tableUsed > *p.tableBlocks) tableUsed = *p.tableBlocks;
        if (frames != 0 && !WriteTable(ctx, volume, *p.tableFirst, tableUsed, backup, recorded)) {
            // The table could not be written: the frames are given up
            // rather than named by a table that does not hold them.
            frames = recorded = tableUsed = 0;
        }
        ULONG end[ZARFS_MAX_SCSI_IDS] = {};
        ULONGLONG total = 0;
        for (ULONG k = 0; k < recorded; ++k) {
            ULONG blocks = (backup->Nodes[k] & 0xFFFF) + (backup->Nodes[k] >> 16);
            end[k % volume->DriveCount] += blocks;
            total += blocks;
        }
        ULONG dataUsed = 0;
        for (ULONG d = 0; d < volume->DriveCount; ++d)
            if (end[d] > dataUsed) dataUsed = end[d];

        AddRun(freed, *p.dataFirst + dataUsed, *p.dataBlocks - dataUsed);
        AddRun(freed, *p.tableFirst + tableUsed, *p.tableBlocks - tableUsed);
        entry->Flags &= ~p.reservedFlag;
        if (frames == 0) {
            *p.dataFirst = *p.dataBlocks = *p.tableFirst = *p.tableBlocks = 0;
            p.values[0] = p.values[1] = 0;
            entry->Flags &= ~p.dropFlags;
        } else {
            *p.dataBlocks = dataUsed;
            *p.tableBlocks = tableUsed;
            p.values[0] = ULONG(total);
            p.values[1] = 0;
            if (!p.alpha || entry->FrameCount == 0) entry->FrameCount = frames;
            *restored = TRUE;
        }
        changed = true;
    }
    if (changed && entry->VideoBlocksPerDrive == 0 && entry->VideoBodyTableBlocks == 0 &&
        !(entry->Flags & ZARFS_FILE_HAS_ALPHA)) {
        entry->FrameCount = 0;
        entry->MediaKind = ZARFS_MEDIA_NONE;
    }
    return changed;
}

void ZarFsHwLogRecovered(ZARFS_HW_CONTEXT* ctx, const ZAR_FILE_INFO& entry)
{
    // The name as dump data, as much as the entry has room for.
    ULONG nameBytes = ZarFsHwNameLength(entry.Name) * sizeof(WCHAR);
    ULONG room = ZARFS_EVENT_ENTRY_MAX - ZARFS_EVENT_ENTRY_HEAD;
    ZarFsGlobLogEvent(ctx->LogObject, ZARFS_MSG_BODY_TABLE_RECOVERED, STATUS_SUCCESS, entry.Name,
                      USHORT(nameBytes < room ? nameBytes : room), static_cast<const char*>(nullptr));
}

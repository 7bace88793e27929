// The body-table backup file a clip recorder leaves beside the drivers:
// which clip it belongs to and the newest nodes of one of its body tables.
// Each board has its own file (\SystemRoot\system32\drivers\!KIVBKUP.!BT
// for board 0, !KIVBKUP<n>.!BT beside it for board n; a recorder's other
// side files follow the same scheme), so one card's discovery never reads or
// deletes another's. Discovery reads it once per scan, restores it into the
// clip it names when the drive letter and the volume are the card's; the
// file goes once its clip is restored or needs nothing from it. The last
// handle of a recording that never settled its space (its writer killed)
// restores the clip from it the same way.
//
// File: one record a clip. A record is a 1,056-byte header, then one u32
// per field as in the on-disk body table, rounded up to whole sectors.
// Header: the clip's path as 512 UTF-16 characters
// ("P:\KIV\<volume>\<folder>\<file>"), at 1032 a u32 node count, at 1038 a
// byte that is non-zero for the alpha table. The newest recording's record
// comes first; a recorder keeps after it the records of earlier clips that
// still have nothing else to restore them (open, not yet settled). A record
// whose path names no clip (its clip let it go) is passed over.
#pragma once

#include "zarfs_format.h"

inline constexpr ULONG ZARFS_BACKUP_HEADER_BYTES = 1056;
inline constexpr ULONG ZARFS_BACKUP_PATH_CHARS = 512;
inline constexpr ULONG ZARFS_BACKUP_COUNT_OFFSET = 1032;
inline constexpr ULONG ZARFS_BACKUP_ALPHA_OFFSET = 1038;
inline constexpr ULONG ZARFS_BACKUP_NAME_CHARS = 48;

struct ZARFS_BT_BACKUP {
    WCHAR DriveLetter;
    WCHAR Volume[ZARFS_NAME_CHARS];
    ULONG VolumeChars;
    WCHAR Folder[ZARFS_NAME_CHARS];
    ULONG FolderChars;
    WCHAR File[ZARFS_NAME_CHARS];
    ULONG FileChars;
    BOOLEAN Alpha;
    ULONG NodeCount;
    ULONG NodeBytes;            // the node data as the file held it (at least NodeCount x 4)
    PULONG Nodes;
    ZARFS_BT_BACKUP* Next;      // the file's next record naming a clip (owned), or null
};

// The full name of board 'card's backup file, zero-terminated.
void ZarFsBTBackupFileName(ULONG card, WCHAR (&name)[ZARFS_BACKUP_NAME_CHARS]);
// Reads board 'card's backup file (it stays). No file, or one that is not
// a valid backup: success with *backup null; *unusable (when given) says
// a file was there that restores nothing (cut short in its header, or
// naming no clip).
NTSTATUS ZarFsGetBTBackupFileDetails(ULONG card, ZARFS_BT_BACKUP** backup, BOOLEAN* unusable = nullptr);
void ZarFsDeleteBTBackupFile(ULONG card);
void ZarFsFreeBTBackup(ZARFS_BT_BACKUP* backup);
// Parses a backup file's bytes into the list of its records that name a
// clip; false when none does. A record cut short holds only its whole
// entries, and ends the file.
BOOLEAN ZarFsParseBTBackup(const UCHAR* bytes, ULONG length, ZARFS_BT_BACKUP** backup);
// The number of records of a list.
ULONG ZarFsBTBackupRecords(const ZARFS_BT_BACKUP* backup);

// The fields a backup shows recorded, from the first on, in whole frames:
// a field is recorded when its entry has sectors used (the recorder writes
// the entry only once the field is on the disk) and it still ends inside
// the stream's run of 'dataBlocks' blocks a drive. The first entry that is
// not ends the run; a frame whose second field is missing is left out.
ULONG ZarFsBTBackupRecordedFields(const ZARFS_BT_BACKUP* backup, ULONG driveCount, ULONG dataBlocks);

struct ZARFS_HW_CONTEXT;
struct ZARFS_HW_VOLUME;

// Runs of a recording's reservation that its settled entry no longer names.
struct ZARFS_FREED_RUNS {
    ULONG Count;
    struct {
        ULONG First;
        ULONG Length;
    } Runs[4];
};

// Settles a media file whose recording was cut short, in 'entry' (the
// caller writes it): a part still marked reserved keeps the whole frames
// the backup (null: none) holds for it, its body table written from the
// backup, its frame count and used runs set, the rest of its reservation
// listed in 'freed'; a reserved part the backup has nothing for is given
// up whole. A finished clip the backup covers gets its body table written
// again (the table may not have reached the disk). *restored: frames came
// back from the backup. False: the entry needs no change.
BOOLEAN ZarFsHwSettleInterruptedClip(ZARFS_HW_CONTEXT* ctx, ZARFS_HW_VOLUME* volume, ZAR_FILE_INFO* entry,
                                     const ZARFS_BT_BACKUP* backup, ZARFS_FREED_RUNS* freed, BOOLEAN* restored);
// Logs that a clip's frames came back from the backup (its name as data).
void ZarFsHwLogRecovered(ZARFS_HW_CONTEXT* ctx, const ZAR_FILE_INFO& entry);

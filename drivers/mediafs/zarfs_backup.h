// The body-table backup file a clip recorder leaves beside the drivers (the
// recording side file: its layout, and who creates, keeps, clears and
// deletes each record under which lock, are in include/zar_side_file.h).
// Each board has its own file (\SystemRoot\system32\drivers\!KIVBKUP.!BT
// for board 0, !KIVBKUP<n>.!BT beside it for board n), so one card's
// discovery never reads or changes another's. Discovery reads it once per
// scan and restores each record into the clip it names and was written
// for; the recovery of a writer's last handle does the same for its clip.
// Whoever uses a record, or finds it restores nothing, clears it; the file
// goes once no record names a clip. A record whose volume is not here
// waits for it.
#pragma once

#include "zarfs_format.h"

#include "include/zar_side_file.h"

inline constexpr ULONG ZARFS_BACKUP_HEADER_BYTES = ZAR_SIDE_HEADER_BYTES;
inline constexpr ULONG ZARFS_BACKUP_PATH_CHARS = ZAR_SIDE_PATH_CHARS;
inline constexpr ULONG ZARFS_BACKUP_COUNT_OFFSET = offsetof(ZAR_SIDE_FILE_HEADER, FieldCount);
inline constexpr ULONG ZARFS_BACKUP_ALPHA_OFFSET = offsetof(ZAR_SIDE_FILE_HEADER, Channel);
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
    ULONG NodeBytes;            // the node data: NodeCount x 4, the whole entries the file held
    PULONG Nodes;
    ULONG Offset;               // of the record's header in the file
    ZAR_SIDE_FILE_HEADER Header;  // as read: its stamp, and what clearing checks is still there
    BOOLEAN Done;               // used, or found to restore nothing: to be cleared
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
// clip; false when none does. The walk is the shared one: a record cut
// short (or whose count no file could hold) holds only its whole entries
// and ends the file; at most ZAR_SIDE_MAX_RECORDS are read.
BOOLEAN ZarFsParseBTBackup(const UCHAR* bytes, ULONG length, ZARFS_BT_BACKUP** backup);
// The number of records of a list.
ULONG ZarFsBTBackupRecords(const ZARFS_BT_BACKUP* backup);

// The one rule of "this record names this clip": the card's drive letter,
// then the volume, folder and file names as the file system matches them
// (without regard to case).
BOOLEAN ZarFsBTBackupNamesVolume(const ZARFS_BT_BACKUP* backup, WCHAR driveLetter,
                                 const WCHAR (&volume)[ZARFS_NAME_CHARS]);
BOOLEAN ZarFsBTBackupNamesClip(const ZARFS_BT_BACKUP* backup, WCHAR driveLetter,
                               const WCHAR (&volume)[ZARFS_NAME_CHARS], PCWSTR folder, ULONG folderChars,
                               const WCHAR (&file)[ZARFS_NAME_CHARS]);
// Is the record this clip's: it names it, or (a stamped record of a volume
// named) it was written for the recording that still holds one of the
// clip's parts reserved, whatever the clip was renamed or moved to since.
BOOLEAN ZarFsBTBackupIsForClip(const ZARFS_BT_BACKUP* backup, WCHAR driveLetter,
                               const WCHAR (&volume)[ZARFS_NAME_CHARS], PCWSTR folder, ULONG folderChars,
                               const ZAR_FILE_INFO& entry);
// Does a record naming the clip of 'entry' restore its part (the record's
// channel)? Only the recording it was written for (include/zar_side_file.h).
BOOLEAN ZarFsBTBackupRestores(const ZARFS_BT_BACKUP* backup, const ZAR_FILE_INFO& entry);
struct ZARFS_HW_CONTEXT;

// Makes (or opens, when a library made it first) board 'ctx's side-file
// mutex and keeps it in the context; freed with the card.
NTSTATUS ZarFsBTBackupCreateMutex(ZARFS_HW_CONTEXT* ctx);
void ZarFsBTBackupFreeMutex(ZARFS_HW_CONTEXT* ctx);

// Board 'ctx's side-file mutex, held for a scope: it guards every read,
// decision on and change of the board's side file, the libraries' and the
// file system's. It comes first in the lock order (zarfs_driver.h): a
// library thread holds it while it asks the file system for clip entries,
// so it is taken before the card resource and the drive's resource, never
// while either is held. Taken again by a thread that holds it, it is had
// at once. A holder that keeps it past the wait (a process that hangs)
// costs only the clearing: Held() is false and nothing is changed.
class ZarFsSideFileTurn {
public:
    explicit ZarFsSideFileTurn(ZARFS_HW_CONTEXT* ctx);
    ~ZarFsSideFileTurn();
    ZarFsSideFileTurn(const ZarFsSideFileTurn&) = delete;
    ZarFsSideFileTurn& operator=(const ZarFsSideFileTurn&) = delete;
    bool Held() const { return m_owned; }

private:
    PVOID m_mutant = nullptr;
    bool m_owned = false;
};

// Clears the records of 'backup' marked Done that still stand in board
// 'card's file as they were read, then deletes the file when no record
// names a clip any more; only while 'turn' holds the board's side-file
// mutex (the caller took it before any lock of the file system).
void ZarFsSettleBTBackupFile(ULONG card, const ZARFS_BT_BACKUP* backup, const ZarFsSideFileTurn& turn);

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
// up whole. A finished clip its own stamped record covers gets its body
// table written again (the table may not have reached the disk). *restored: frames came
// back from the backup. False: the entry needs no change.
// 'video' and 'alpha' are the records that restore each part (null: none).
// A field is restored only when its first sector holds the start of a
// picture (not for uncompressed parts): the first that does not ends the
// whole frames restored.
BOOLEAN ZarFsHwSettleInterruptedClip(ZARFS_HW_CONTEXT* ctx, ZARFS_HW_VOLUME* volume, ZAR_FILE_INFO* entry,
                                     const ZARFS_BT_BACKUP* video, const ZARFS_BT_BACKUP* alpha,
                                     ZARFS_FREED_RUNS* freed, BOOLEAN* restored);
// Logs that a clip's frames came back from the backup (its name as data).
void ZarFsHwLogRecovered(ZARFS_HW_CONTEXT* ctx, const ZAR_FILE_INFO& entry);

// The recording side file of a board (!KIVBKUP.!BT in the system's drivers
// folder for board 0, !KIVBKUP<n>.!BT beside it for board n): the record
// the library writes while it records a clip on the media volume, and the
// media file system reads to rebuild a body table that never reached the
// disks. Both sides read and write it only through what this header says.
//
// The file is a list of records, the newest recording's first. A record is
// a 1,056-byte header and the clip's field entries ({u16 used, u16 padding}
// per field, as in the on-disk body table), rounded up to whole sectors.
//
// Who does what with a record, each change of the file made while holding
// the board's side-file mutex (ZAR_SIDE_MUTEX_NAME, board n adding n):
// - creates: the clip a recording starts on (the library's CreateSideFile)
//   writes the file anew: its own record first, then every earlier record
//   whose part is still open and unsettled (the clip's other channel too),
//   so that no new recording takes an earlier clip's only restore away;
// - keeps: the record thread writes its own record's entries in place, the
//   field's entry only once the field is on the disks; it opens the file
//   for each write and finds its record by its header, so no recorder
//   keeps the file open and a new recording can always replace it whole;
// - clears (the first character of its path set to 0: it names no clip):
//   the clip, once its settled entry and its body table are on the disks;
//   the file system, when a record restored its clip at discovery or at the
//   recovery of a writer's last handle, or when it is found to restore
//   nothing (its clip settled, gone or newer than the record);
// - deletes: whoever clears the last record that names a clip; the
//   library's first open of a board, when no other process keeps the board
//   and every clip named is settled or gone (missing from a volume that is
//   here: a volume whose drives are away keeps its records).
// A record with a stamp names the clip's creation time and its part's body
// table: it restores only that recording, found by its table's place while
// the part is still reserved (whatever the clip's name or time became
// meanwhile). A record without one (written before stamps) restores only a
// part still reserved, and only the clip it names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

inline constexpr uint32_t ZAR_SIDE_PATH_CHARS = 512;       // path field, zero-filled
inline constexpr uint32_t ZAR_SIDE_PATH_WRITTEN = 511;     // characters a writer keeps, a zero after them
inline constexpr uint32_t ZAR_SIDE_SECTOR = 512;
inline constexpr uint32_t ZAR_SIDE_STAMPED = 0x3153524Bu;  // "KRS1": the record carries its recording's stamp
// Records a walk reads at most: a file of many small records cannot make
// discovery compare each of them with every clip of a volume.
inline constexpr uint32_t ZAR_SIDE_MAX_RECORDS = 1024;
// A file past this is no recorder's (the largest record, 2^24 entries, is
// 64 MiB and its header): not read.
inline constexpr uint32_t ZAR_SIDE_FILE_LIMIT = 80u << 20;
inline constexpr char ZAR_SIDE_MUTEX_NAME[] = "KIV_SOLVANE_SIDE_FILE";

struct ZAR_SIDE_FILE_HEADER {
    char16_t Path[ZAR_SIDE_PATH_CHARS];  // "P:\KIV\<volume>\<folder>\<file>"; Path[0] == 0: names no clip
    uint32_t Zero1024;
    uint32_t Zero1028;
    uint32_t FieldCount;                 // field entries that follow
    uint16_t Covered;                    // sectors an entry covers (used + padding of the first field)
    uint16_t Channel;                    // 0 fill, 1 key
    uint32_t Stamp;                      // ZAR_SIDE_STAMPED, or 0 in a record without a stamp
    uint32_t TableFirst;                 // the part's body-table first block when recorded
    uint32_t CreationLow;                // the clip entry's creation time when recorded
    uint32_t CreationHigh;
};
static_assert(sizeof(ZAR_SIDE_FILE_HEADER) == 1056);
static_assert(offsetof(ZAR_SIDE_FILE_HEADER, Path) == 0);
static_assert(offsetof(ZAR_SIDE_FILE_HEADER, Zero1024) == 1024);
static_assert(offsetof(ZAR_SIDE_FILE_HEADER, Zero1028) == 1028);
static_assert(offsetof(ZAR_SIDE_FILE_HEADER, FieldCount) == 1032);
static_assert(offsetof(ZAR_SIDE_FILE_HEADER, Covered) == 1036);
static_assert(offsetof(ZAR_SIDE_FILE_HEADER, Channel) == 1038);
static_assert(offsetof(ZAR_SIDE_FILE_HEADER, Stamp) == 1040);
static_assert(offsetof(ZAR_SIDE_FILE_HEADER, TableFirst) == 1044);
static_assert(offsetof(ZAR_SIDE_FILE_HEADER, CreationLow) == 1048);
static_assert(offsetof(ZAR_SIDE_FILE_HEADER, CreationHigh) == 1052);

inline constexpr uint32_t ZAR_SIDE_HEADER_BYTES = sizeof(ZAR_SIDE_FILE_HEADER);

// The bytes of a record of 'count' entries, header included, in 64 bits:
// a damaged count cannot wrap.
inline constexpr uint64_t ZarSideRecordBytes(uint32_t count)
{
    return ZAR_SIDE_HEADER_BYTES + (uint64_t(count) * 4 + ZAR_SIDE_SECTOR - 1) / ZAR_SIDE_SECTOR * ZAR_SIDE_SECTOR;
}

// One record as a walk finds it.
struct ZAR_SIDE_RECORD {
    ZAR_SIDE_FILE_HEADER Header;
    uint32_t Offset;   // of its header in the file
    uint32_t Entries;  // entries the file holds whole (at most the count)
    uint32_t Bytes;    // the whole record's bytes; 0 when it does not fit the file
};

// The walk of a side file's bytes: the record at *at, then *at moves past
// it. A record whose count is 0 or that does not fit the file (cut short,
// or a count no file could hold) is the last; at most ZAR_SIDE_MAX_RECORDS
// are read. False: no record follows.
inline bool ZarSideNextRecord(const uint8_t* file, uint32_t length, uint32_t* at, uint32_t* walked,
                              ZAR_SIDE_RECORD* record)
{
    if (*walked >= ZAR_SIDE_MAX_RECORDS || *at >= length || length - *at < ZAR_SIDE_HEADER_BYTES) return false;
    std::memcpy(&record->Header, file + *at, ZAR_SIDE_HEADER_BYTES);
    record->Offset = *at;
    const uint64_t room = uint64_t(length) - *at - ZAR_SIDE_HEADER_BYTES;
    const uint32_t count = record->Header.FieldCount;
    const uint64_t whole = ZarSideRecordBytes(count);
    const bool fits = count != 0 && whole - ZAR_SIDE_HEADER_BYTES <= room;
    record->Entries = fits ? count : uint32_t(room / 4 < count ? room / 4 : count);
    record->Bytes = fits ? uint32_t(whole) : 0;
    ++*walked;
    *at = fits ? *at + uint32_t(whole) : length;
    return true;
}

// Upper case as the media file system compares names.
inline constexpr char16_t ZarSideUpcase(char16_t c)
{
    if (c >= u'a' && c <= u'z') return char16_t(c - 32);
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return char16_t(c - 32);
    if (c == 0xFF) return char16_t(0x178);
    return c;
}

// Does the record name the clip at 'clip' ('chars' characters)? Compared
// as the media file system matches names: without regard to case.
inline bool ZarSideRecordNamesClip(const ZAR_SIDE_FILE_HEADER& h, const char16_t* clip, size_t chars)
{
    if (chars == 0 || h.Path[0] == 0) return false;
    // A writer keeps the first 511 characters of a longer path.
    const size_t n = chars < ZAR_SIDE_PATH_WRITTEN ? chars : ZAR_SIDE_PATH_WRITTEN;
    for (size_t i = 0; i < n; ++i)
        if (ZarSideUpcase(h.Path[i]) != ZarSideUpcase(clip[i])) return false;
    return n == ZAR_SIDE_PATH_WRITTEN || h.Path[n] == 0;
}

inline uint64_t ZarSideRecordCreation(const ZAR_SIDE_FILE_HEADER& h)
{
    return uint64_t(h.CreationHigh) << 32 | h.CreationLow;
}

// Is a stamped record the one written for the recording that still holds
// this part reserved? The body table's place is the recording's own: the
// file system gives it with the space and no caller can change it while
// the part is reserved (unlike the clip's time, which any caller may set,
// or its name). 'tableFirst' is the part's body-table first block.
inline bool ZarSideRecordIsReservedRecording(const ZAR_SIDE_FILE_HEADER& h, uint32_t tableFirst, bool reserved)
{
    return h.Stamp == ZAR_SIDE_STAMPED && reserved && tableFirst != 0 && h.TableFirst == tableFirst;
}

// Does a record that names a clip restore its part? 'creation' is the
// clip entry's creation time, 'tableFirst' the part's body-table first
// block, 'reserved' whether the part is still unsettled. A stamped record
// restores only the recording it was written for: a part still reserved by
// its body table's place, a settled part (its table rewritten, in case it
// never reached the disk) only when the clip's time is the record's too;
// a clip made later under the name is another. A record without a stamp
// restores only a part never settled.
inline bool ZarSideRecordRestores(const ZAR_SIDE_FILE_HEADER& h, uint64_t creation, uint32_t tableFirst,
                                  bool reserved)
{
    if (h.Stamp != ZAR_SIDE_STAMPED) return reserved;
    if (ZarSideRecordIsReservedRecording(h, tableFirst, reserved)) return true;
    return ZarSideRecordCreation(h) == creation && h.TableFirst == tableFirst && tableFirst != 0;
}

// Board n's name of the side-file mutex: the name, then n when n > 0.
inline void ZarSideMutexName(uint32_t board, char (&name)[sizeof ZAR_SIDE_MUTEX_NAME + 10])
{
    std::memcpy(name, ZAR_SIDE_MUTEX_NAME, sizeof ZAR_SIDE_MUTEX_NAME);
    if (board == 0) return;
    char digits[10];
    size_t n = 0;
    for (uint32_t v = board; v != 0; v /= 10) digits[n++] = char('0' + v % 10);
    size_t at = sizeof ZAR_SIDE_MUTEX_NAME - 1;
    while (n > 0) name[at++] = digits[--n];
    name[at] = 0;
}

// The records of a board's recording side file. A record is a 1,056-byte
// header (the clip's path in UTF-16, at 1032 the count of field entries)
// and the clip's field entries, four bytes each, rounded up to whole
// sectors. The newest recording's record comes first; the records of
// earlier clips whose only restore it still is (their clips open and not
// yet settled) follow it, so that a new recording on the board never
// takes that restore away. A clip that no longer needs its record clears
// the first character of its path: the record names no clip.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

struct ZAR_SIDE_FILE_RECORD {
    size_t offset;         // of its header in the file
    size_t bytes;          // header and entries, as far as the file holds them
    std::u16string clip;   // empty: the record names no clip
    uint32_t count;        // field entries it was written with
};

inline constexpr size_t kSideFileHeaderBytes = 1056;
inline constexpr size_t kSideFilePathChars = 512;
inline constexpr size_t kSideFileCountOffset = 1032;
inline constexpr size_t kSideFileSector = 512;

// The bytes of a record of 'count' entries.
inline size_t SideFileRecordBytes(uint32_t count)
{
    return kSideFileHeaderBytes + (size_t(count) * 4 + kSideFileSector - 1) / kSideFileSector * kSideFileSector;
}

// The records of a side file's bytes; one cut short ends the walk.
inline std::vector<ZAR_SIDE_FILE_RECORD> SideFileRecords(const std::vector<uint8_t>& file)
{
    std::vector<ZAR_SIDE_FILE_RECORD> records;
    for (size_t at = 0; at + kSideFileHeaderBytes <= file.size();) {
        ZAR_SIDE_FILE_RECORD r{};
        r.offset = at;
        std::memcpy(&r.count, &file[at + kSideFileCountOffset], sizeof r.count);
        char16_t path[kSideFilePathChars + 1] = {};
        std::memcpy(path, &file[at], kSideFilePathChars * 2);
        r.clip = path;
        const size_t whole = SideFileRecordBytes(r.count);
        r.bytes = std::min(whole, file.size() - at);
        records.push_back(r);
        if (r.bytes < whole || r.count == 0) break;
        at += whole;
    }
    return records;
}

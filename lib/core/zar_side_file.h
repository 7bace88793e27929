// The library's view of a board's recording side file: its records as the
// shared walk reads them, the file read whole within the limit, and the
// board's side-file mutex that every change of the file is made under.
// The layout and who owns each record are in include/zar_side_file.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "include/zar_side_file.h"
#include "platform/win32/win32.h"
#include "zar_named_mutex.h"

struct ZAR_SIDE_FILE_RECORD {
    ZAR_SIDE_RECORD place;  // header, offset, whole entries, bytes (0: it does not fit the file)
    std::u16string clip;    // empty: the record names no clip
};

// The records of a side file's bytes, as the file system walks them.
inline std::vector<ZAR_SIDE_FILE_RECORD> SideFileRecords(const std::vector<uint8_t>& file)
{
    std::vector<ZAR_SIDE_FILE_RECORD> records;
    if (file.size() > ZAR_SIDE_FILE_LIMIT) return records;
    ZAR_SIDE_FILE_RECORD r{};
    for (uint32_t at = 0, walked = 0; ZarSideNextRecord(file.data(), uint32_t(file.size()), &at, &walked, &r.place);) {
        char16_t path[ZAR_SIDE_PATH_CHARS + 1] = {};
        std::memcpy(path, r.place.Header.Path, sizeof r.place.Header.Path);
        r.clip = path;
        records.push_back(r);
    }
    return records;
}

// The side file at 'path' read whole; empty when absent. *tooLarge: a file
// past the limit (not read).
inline std::vector<uint8_t> ReadSideFileBytes(const std::string& path, bool* tooLarge = nullptr)
{
    std::vector<uint8_t> bytes;
    if (tooLarge) *tooLarge = false;
    HANDLE side = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (side == INVALID_HANDLE_VALUE) return bytes;
    const DWORD size = GetFileSize(side, nullptr);
    if (size != INVALID_FILE_SIZE && size <= ZAR_SIDE_FILE_LIMIT) {
        bytes.resize(size);
        DWORD got = 0;
        if (!ReadFile(side, bytes.data(), size, &got, nullptr)) got = 0;
        bytes.resize(got);
    } else if (tooLarge) {
        *tooLarge = true;
    }
    CloseHandle(side);
    return bytes;
}

// Holds board 'board's side-file mutex for its scope: it guards every
// change of the board's side file (read, decided on and written as one
// step), in every process and in the file system. The file system takes
// the same mutex for its changes; a library thread that holds it may still
// close a clip (the file system's recovery of that close takes it again on
// the same thread).
class CSideFileLock {
public:
    explicit CSideFileLock(uint32_t board) : m_held(Name(board).c_str(), nullptr) {}
    bool Held() const { return m_held.Held(); }

private:
    static std::string Name(uint32_t board)
    {
        char name[sizeof ZAR_SIDE_MUTEX_NAME + 10];
        ZarSideMutexName(board, name);
        return name;
    }
    CNamedMutexHeld m_held;
};

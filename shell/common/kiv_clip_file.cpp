// Reading a KIV media file's header and chunk headers, for the shell's
// servers: with the file's own numbers checked before they steer a read.
#include "kiv_clip_file.h"

#include <cstdio>
#include <cstring>

namespace {

// Owns the handle of a file opened for reading. On failure it keeps GetLastError, or
// ERROR_INVALID_PARAMETER for a null path.
class ClipReader {
public:
    explicit ClipReader(const char* path)
    {
        file_ = path ? CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr)
                     : INVALID_HANDLE_VALUE;
        if (file_ == INVALID_HANDLE_VALUE) error_ = path ? GetLastError() : ERROR_INVALID_PARAMETER;
    }
    ~ClipReader()
    {
        if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    }
    bool Opened() const { return file_ != INVALID_HANDLE_VALUE; }
    DWORD Error() const { return error_; }
    bool Read(void* data, DWORD bytes)
    {
        DWORD got = 0;
        // A short read counts as a failure, so a truncated file ends the chunk loops.
        return ReadFile(file_, data, bytes, &got, nullptr) && got == bytes;
    }
    bool Skip(uint64_t bytes)
    {
        LARGE_INTEGER by;
        by.QuadPart = int64_t(bytes);
        // A relative move; moving past the end does not fail by itself, so the next Read catches
        // it.
        return SetFilePointerEx(file_, by, nullptr, FILE_CURRENT);
    }
    // The file header: 0 good, 1 not a clip file, 2 another header size.
    int Header(KIV_FILE_HEADER& header)
    {
        if (!Read(&header, sizeof header) || std::memcmp(header.magic, "KIV0", 4) != 0) return 1;
        return header.headerSize == sizeof header ? 0 : 2;
    }

private:
    HANDLE file_;
    DWORD error_ = 0;
};

}  // namespace

KivClipSummary ReadKivClipSummary(const char* path)
{
    KivClipSummary s;
    ClipReader file(path);
    if (!file.Opened()) return s;
    KIV_FILE_HEADER header;
    switch (file.Header(header)) {
    case 1: s.status = KivClipSummary::NotValid; return s;
    case 2: s.status = KivClipSummary::BadHeader; return s;
    default: break;
    }
    s.status = KivClipSummary::Ok;
    // Sentinel streams, so that data chunks met before any format chunk match neither fill nor
    // key.
    s.fill.header.stream = s.key.header.stream = 0xFFFFFFFF;
    for (uint32_t i = 0; i < header.chunkCount; ++i) {
        KIV_CHUNK_HEADER chunk;
        // A size below the chunk header's own would make the skip below wrap, so it ends the walk.
        if (!file.Read(&chunk, sizeof chunk) || chunk.size < sizeof chunk) break;
        // Only a format chunk of exactly the struct's size is read; any other is skipped as a
        // plain chunk.
        if (chunk.type == KIV_CHUNK_FORMAT && chunk.size == sizeof(KIV_FORMAT_CHUNK)) {
            KIV_FORMAT_CHUNK format;
            format.header = chunk;
            if (!file.Read(reinterpret_cast<uint8_t*>(&format) + sizeof chunk, sizeof format - sizeof chunk)) break;
            if (format.flags & KIV_FORMAT_KEY) {
                s.key = format;
                s.keyRead = true;
            } else {
                s.fill = format;
            }
            continue;
        }
        if (chunk.type == KIV_CHUNK_DATA) {
            // The size recorded includes the chunk's header.
            if (chunk.stream == s.fill.header.stream) s.fillDataSize = chunk.size;
            if (chunk.stream == s.key.header.stream) s.keyDataSize = chunk.size;
        }
        // The info block is read and not needed here; it is skipped as any
        // other chunk.
        if (!file.Skip(chunk.size - sizeof chunk)) break;
    }
    return s;
}

KivClipDetails ReadKivClipDetails(const char* path)
{
    KivClipDetails d;
    ClipReader file(path);
    if (!file.Opened()) {
        d.error = file.Error();
        return d;
    }
    KIV_FILE_HEADER header;
    switch (file.Header(header)) {
    case 1: d.status = KivClipDetails::NotValid; return d;
    case 2: d.status = KivClipDetails::UnknownFormat; return d;
    default: break;
    }
    d.status = KivClipDetails::Ok;
    for (uint32_t i = 0; i < header.chunkCount; ++i) {
        KIV_CHUNK_HEADER chunk;
        if (!file.Read(&chunk, sizeof chunk) || chunk.size < sizeof chunk) break;
        // The headers this reads come before the index and data chunks, so the walk stops at the
        // first of them.
        if (chunk.type == KIV_CHUNK_INDEX || chunk.type == KIV_CHUNK_DATA) break;
        // A size with the top bit set is never read into a structure, only skipped over.
        const bool readable = (chunk.size >> 31) == 0;
        uint64_t consumed = sizeof chunk;
        if (readable && chunk.type == KIV_CHUNK_FORMAT && chunk.size >= sizeof(KIV_FORMAT_CHUNK) &&
            chunk.stream <= 1) {
            KIV_FORMAT_CHUNK& format = chunk.stream == 0 ? d.fill : d.key;
            format.header = chunk;
            if (!file.Read(reinterpret_cast<uint8_t*>(&format) + sizeof chunk, sizeof format - sizeof chunk)) break;
            if (chunk.stream == 1) d.keyPresent = true;
            consumed = sizeof format;
        } else if (readable && chunk.type == KIV_CHUNK_INFO && chunk.size >= sizeof(KIV_INFO_CHUNK)) {
            d.info.header = chunk;
            if (!file.Read(d.info.infoBlock, sizeof d.info.infoBlock)) break;
            d.infoRead = true;
            consumed = sizeof d.info;
        }
        // Chunks are padded to 8 bytes. Example: size 70 gives 72, and the skip covers 72 minus
        // what was read.
        const uint64_t next = (chunk.size + 7) & ~uint64_t(7);
        if (!file.Skip(next - consumed)) break;
    }
    return d;
}

std::string KivStandardText(const KIV_FORMAT_CHUNK& format)
{
    char text[40];
    // 576 lines give "PAL <rate> fps", the 525-line flag "NTSC 29.97 fps", 486 lines "NTSC", and
    // anything else its size, e.g. "1280x720".
    if (format.height == 576)
        std::snprintf(text, sizeof text, "PAL %d fps", int(format.frameRate));
    else if (format.flags & KIV_FORMAT_525_LINES)
        std::snprintf(text, sizeof text, "NTSC 29.97 fps");
    else if (format.height == 486)
        std::snprintf(text, sizeof text, "NTSC");
    else
        std::snprintf(text, sizeof text, "%dx%d", int(format.width), int(format.height));
    return text;
}

// The parts of a KIV media file (.kiv) the shell's servers read: the
// 16-byte file header, the chunk headers, the format chunks of the fill
// and key streams and the info chunk with its 256-byte info block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/win32/win32.h"

#pragma pack(push, 1)
struct KIV_FILE_HEADER {
    char magic[4];  // "KIV0"
    uint32_t headerSize;  // 16
    uint32_t chunkCount;
    uint32_t fillDataOffset;
};
struct KIV_CHUNK_HEADER {
    uint64_t size;  // with this header
    uint32_t type;  // KivChunkType
    uint32_t stream;  // 0 fill, 1 key
};
struct KIV_FORMAT_CHUNK {
    KIV_CHUNK_HEADER header;
    uint16_t width;
    uint16_t height;
    uint16_t constant8;
    uint16_t constant4;
    uint16_t constant3;
    uint16_t frameRate;
    uint32_t codingKind;  // 0 motion JPEG, 1 uncompressed 4:2:2, 2 MPEG, 3-15 HD kinds
    uint32_t frameCount;
    uint32_t flags;  // KivFormatFlags
};
struct KIV_INFO_CHUNK {
    KIV_CHUNK_HEADER header;
    uint8_t infoBlock[256];
};
#pragma pack(pop)
static_assert(sizeof(KIV_FILE_HEADER) == 16);
static_assert(sizeof(KIV_CHUNK_HEADER) == 16);
static_assert(sizeof(KIV_FORMAT_CHUNK) == 40);
static_assert(offsetof(KIV_FORMAT_CHUNK, codingKind) == 28);
static_assert(sizeof(KIV_INFO_CHUNK) == 272);

enum KivChunkType : uint32_t { KIV_CHUNK_FORMAT = 0, KIV_CHUNK_INFO = 1, KIV_CHUNK_INDEX = 2, KIV_CHUNK_DATA = 3 };
enum KivFormatFlags : uint32_t { KIV_FORMAT_PROGRESSIVE = 1, KIV_FORMAT_KEY = 2, KIV_FORMAT_525_LINES = 4 };

// What the tip and the column read of a clip file.
struct KivClipSummary {
    enum Status { Ok, Unreadable, NotValid, BadHeader } status = Unreadable;
    KIV_FORMAT_CHUNK fill{};
    KIV_FORMAT_CHUNK key{};
    bool keyRead = false;
    uint64_t fillDataSize = 0;  // the data chunk's size, with its header
    uint64_t keyDataSize = 0;
};
// Walks the file's chunk headers, up to the header's count. A format chunk
// of 40 bytes is the key format when its flags say so, else the fill's; a
// data chunk's size goes to the stream it belongs to. The walk stops at
// the first short read and at a chunk size below a header's, so a damaged
// file can neither move it backwards nor keep it reading.
KivClipSummary ReadKivClipSummary(const char* path);

// What the Details page reads: formats by stream (0 fill, 1 key), the info
// block, up to the first index or data chunk; a chunk is read only when
// its size fits 31 bits, and the next one is looked for at its size
// rounded up to 8. The same stops as above.
struct KivClipDetails {
    enum Status { Ok, Unreadable, NotValid, UnknownFormat } status = Unreadable;
    DWORD error = 0;  // the system's code when Unreadable
    KIV_FORMAT_CHUNK fill{};
    KIV_FORMAT_CHUNK key{};
    bool keyPresent = false;
    KIV_INFO_CHUNK info{};
    bool infoRead = false;
};
KivClipDetails ReadKivClipDetails(const char* path);

// The line naming the clip's video standard: "PAL <rate> fps" at 576
// lines, "NTSC 29.97 fps" with the 525-line flag, "NTSC" at 486 lines,
// else "<width>x<height>".
std::string KivStandardText(const KIV_FORMAT_CHUNK& format);

// What the two HD codec stand-ins share: the layout of their bitstream in
// the compressed frame and the reading of their configuration file.
//
// The compressed frame is 1356 blocks of 448 bytes. The outer code owns
// bytes 440 ... 447 of every block, and marks a codeword it could not
// correct in bit 7 of block byte 4 or 5; so the stream leaves those two
// bytes zero and fills the other 438 bytes of each block, in order. The
// stream is a 16-byte header ("HDC1", the byte counts of the luma, Cb and
// Cr pictures) and the three pictures, each a grayscale JPEG of its plane.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "include/hd_codec.h"

namespace hdc {

constexpr int kBlockBytes = 448;
constexpr int kBlocks = 1356;
constexpr int kStreamBytesPerBlock = 438;
constexpr int kStreamCapacity = kBlocks * kStreamBytesPerBlock;  // 593,928
constexpr int kHeaderBytes = 16;
constexpr uint32_t kWorkSize = 0x100000;  // one stream's worth, gathered or made
constexpr uint32_t kNeedsConcealment = 0x10010000;
constexpr uint32_t kFailed = 1;

struct Header {
    char magic[4];
    uint32_t bytes[3];  // luma, Cb, Cr pictures
};
static_assert(sizeof(Header) == kHeaderBytes);

// Stream offset of block byte 'k' (not 4, 5 or past 439) and back.
inline int StreamBlock(int offset) { return offset / kStreamBytesPerBlock; }

// Spreads 'n' stream bytes over the frame's blocks.
inline void Scatter(const uint8_t* stream, int n, uint8_t* frame)
{
    for (int block = 0; n > 0; ++block) {
        uint8_t* b = frame + block * kBlockBytes;
        const int first = n < 4 ? n : 4;
        std::memcpy(b, stream, size_t(first));
        b[4] = b[5] = 0;
        const int rest = n - first < 434 ? n - first : 434;
        std::memcpy(b + 6, stream + first, size_t(rest));
        stream += first + rest;
        n -= first + rest;
    }
}

inline void Gather(const uint8_t* frame, int n, uint8_t* stream)
{
    for (int block = 0; n > 0; ++block) {
        const uint8_t* b = frame + block * kBlockBytes;
        const int first = n < 4 ? n : 4;
        std::memcpy(stream, b, size_t(first));
        const int rest = n - first < 434 ? n - first : 434;
        std::memcpy(stream + first, b + 6, size_t(rest));
        stream += first + rest;
        n -= first + rest;
    }
}

// True when a block holding stream bytes [begin, end) was marked by the
// outer code as beyond correction.
inline bool Marked(const uint8_t* frame, int begin, int end)
{
    for (int block = StreamBlock(begin); block <= StreamBlock(end - 1) && block < kBlocks; ++block)
        if ((frame[block * kBlockBytes + 4] | frame[block * kBlockBytes + 5]) & 0x80) return true;
    return false;
}

// Reads "quality=N" (1 ... 100) from the configuration file at a Windows
// path. A missing file keeps 'quality' and succeeds; a file that says
// anything else fails.
bool ReadConfiguration(const char* path, int& quality);

}  // namespace hdc

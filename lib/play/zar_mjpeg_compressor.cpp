// The compressing M-JPEG wrapper: rate control over at most ten passes, then
// the codec's header rewritten into a start of image, a JFIF segment, the
// codec's quantisation tables and the standard Huffman tables, so that the
// field decodes on its own.

#include "zar_mjpeg_compressor.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "zar_mjpeg_codec_names.h"
#include "zar_mjpeg_format.h"

namespace {

// The most compress passes rate control may run. The loop stops after this many passes even if the
// field is still over budget.
constexpr uint32_t kMaxPasses = 10;
// The codec's layout: 26 bytes of its own, then its quantisation-table
// segment (both tables, 134 bytes), then the frame header.
constexpr uint32_t kCodecTablesOffset = CMjpegCompressor::kCodecOutputOffset + 26;
// The length of the codec's quantisation-table segment, counting its two marker bytes, so the
// segment's own length field must read 132.
constexpr uint32_t kTablesBytes = 134;

// Start of image and a JFIF segment (version 1.0, aspect 1:1, no thumbnail).
constexpr uint8_t kImageStart[20] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46,
                                     0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};

// The four typical Huffman tables of ITU-T T.81 Annex K.3 in one segment:
// luminance DC, luminance AC, chrominance DC, chrominance AC.
constexpr uint8_t kHuffmanTables[420] = {
    0xFF, 0xC4, 0x01, 0xA2,
    // luminance DC
    0x00, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
    // luminance AC
    0x10, 0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D,
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07,
    0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xA1, 0x08, 0x23, 0x42, 0xB1, 0xC1, 0x15, 0x52, 0xD1, 0xF0,
    0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0A, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x25, 0x26, 0x27, 0x28,
    0x29, 0x2A, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49,
    0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69,
    0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
    0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
    0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5,
    0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE1, 0xE2,
    0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8,
    0xF9, 0xFA,
    // chrominance DC
    0x01, 0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
    // chrominance AC
    0x11, 0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77,
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71,
    0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xA1, 0xB1, 0xC1, 0x09, 0x23, 0x33, 0x52, 0xF0,
    0x15, 0x62, 0x72, 0xD1, 0x0A, 0x16, 0x24, 0x34, 0xE1, 0x25, 0xF1, 0x17, 0x18, 0x19, 0x1A, 0x26,
    0x27, 0x28, 0x29, 0x2A, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48,
    0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68,
    0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,
    0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0xA2, 0xA3, 0xA4, 0xA5,
    0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3,
    0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA,
    0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8,
    0xF9, 0xFA,
};
// The rewritten header is 20 + 134 + 420 = 574 bytes, which ends exactly where the codec's frame
// header starts. The copies at the end of CompressFrames therefore leave the frame header and the
// scan data in place.
static_assert(sizeof kImageStart + kTablesBytes + sizeof kHuffmanTables == CMjpegCompressor::kFrameHeaderOffset);

// The codec's output is where the header rewrite expects it: its table
// segment (FF DB, length 132) at 440 and a frame header (FF C0..C2) at 574.
bool LaidOutAsABoardField(const uint8_t* field, uint32_t end)
{
    // At least two bytes past the frame-header offset must exist, so that frame[0] and frame[1]
    // can be read.
    if (end < CMjpegCompressor::kFrameHeaderOffset + 2) return false;
    const uint8_t* tables = field + kCodecTablesOffset;
    const uint8_t* frame = field + CMjpegCompressor::kFrameHeaderOffset;
    return tables[0] == 0xFF && tables[1] == 0xDB && tables[2] == 0 && tables[3] == kTablesBytes - 2 &&
           frame[0] == 0xFF && frame[1] >= 0xC0 && frame[1] <= 0xC2;
}

}  // namespace

// A null library name falls back to that slot's default codec library.
CMjpegCompressor::CMjpegCompressor(const char* first, const char* second)
    : m_first(first ? first : kMjpegCodecLibrary1), m_second(second ? second : kMjpegCodecLibrary2)
{
}

CMjpegCompressor::~CMjpegCompressor()
{
    // CompressFrames releases the driver on every return, so this end is sent only when a driver
    // is still held at destruction.
    if (m_driver) m_driver->CallDriverProc(ICM_COMPRESS_END, 0, 0);
    ReleaseCodec();
}

int32_t CMjpegCompressor::OpenCodec(uint32_t codec)
{
    // Codec 0 loads the first library and any other value loads the second. With nothrow, a failed
    // allocation yields null, which the next line rejects.
    m_driver.reset(new (std::nothrow) CCodecDriver(codec == 0 ? m_first.c_str() : m_second.c_str()));
    if (!m_driver || m_driver->Open(ICMODE_COMPRESS) != 0) return -1;
    mjpeg::CodecState state;
    // The codec must take the whole state block and answer with its size. On failure m_driver is
    // left set, and every caller then calls ReleaseCodec.
    if (m_driver->CallDriverProc(ICM_SETSTATE, LPARAM(&state), sizeof state) != sizeof state) return -1;
    return 0;
}

void CMjpegCompressor::ReleaseCodec()
{
    // The driver is closed before the object is destroyed, so no open driver outlives its wrapper.
    if (m_driver) m_driver->Close();
    m_driver.reset();
}

int32_t CMjpegCompressor::CompressFrames(bool lines625, bool rateControl, uint32_t codec, DWORD format,
                                         uint32_t* quality, uint32_t fixedQuality, const void* source,
                                         void* destination, uint32_t capacity, uint32_t* size)
{
    // The pointers are checked before the codec is opened, so a bad call loads no library.
    if (!quality || !size || !source || !destination) return -1;
    if (OpenCodec(codec) != 0) {
        ReleaseCodec();
        return -1;
    }
    mjpeg::PixelFormat pixels;
    if (!mjpeg::DescribeFormat(format, &pixels)) {
        ReleaseCodec();
        return mjpeg::kUnknownFormat;
    }
    // Too small for even the rewritten header: nothing the codec writes fits.
    if (capacity <= kFrameHeaderOffset) {
        ReleaseCodec();
        return -1;
    }
    // The codec writes from kCodecOutputOffset onward. The bytes before that are left free for the
    // header written after compression.
    auto* field = static_cast<uint8_t*>(destination);
    const LONG height = mjpeg::FieldHeight(lines625);
    BITMAPINFOHEADER input{};
    input.biSize = sizeof input;
    input.biWidth = mjpeg::kFieldWidth;
    input.biHeight = height;
    input.biPlanes = 1;
    input.biBitCount = pixels.bitCount;
    input.biCompression = pixels.compression;
    // The input size is bytes per pixel × field height × kFieldWidth, with the height taken from
    // the 525/625 choice.
    input.biSizeImage = pixels.pixelBytes * DWORD(height) * mjpeg::kFieldWidth;
    BITMAPINFOHEADER output = input;
    output.biCompression = mjpeg::kMjpg;
    ICCOMPRESS request{};
    request.dwFlags = ICCOMPRESS_KEYFRAME;
    request.lpbiOutput = &output;
    request.lpOutput = field + kCodecOutputOffset;
    request.lpbiInput = &input;
    request.lpInput = const_cast<void*>(source);

    // On entry *size is the byte budget. On success it is replaced by the final field length,
    // counted from the start of the destination.
    const uint32_t budget = *size;
    int32_t running = int32_t(*quality);
    // Without rate control the fixed quality is used and the loop runs one pass. With rate
    // control, a quality of 0 or above kMaxQuality starts at kMaxQuality.
    if (!rateControl) running = int32_t(fixedQuality);
    else if (*quality == 0 || *quality > kMaxQuality) running = kMaxQuality;
    request.dwQuality = DWORD(running);
    // Only one upward step is allowed. After it, any result under budget ends the loop, and
    // overshoots are corrected with the smaller step.
    bool raised = false;
    uint32_t passes = 0, end = 0;
    for (;;) {
        if (rateControl) request.dwQuality = DWORD(running);
        if (m_driver->CallDriverProc(ICM_COMPRESS_BEGIN, LPARAM(&input), LPARAM(&output)) != 0) {
            ReleaseCodec();
            return -1;
        }
        // The codec learns the room it has through the output description.
        output.biSizeImage = capacity - kCodecOutputOffset;
        const LRESULT answer = m_driver->CallDriverProc(ICM_COMPRESS, LPARAM(&request), sizeof request);
        m_driver->CallDriverProc(ICM_COMPRESS_END, 0, 0);
        // The codec reports the bytes it wrote in biSizeImage. A report beyond the room it was
        // given is treated as a failure, as is any non-zero answer.
        if (answer != 0 || output.biSizeImage > capacity - kCodecOutputOffset) {
            ReleaseCodec();
            return -1;
        }
        // end counts from the destination start, so it includes kCodecOutputOffset.
        end = output.biSizeImage + kCodecOutputOffset;
        ++passes;
        if (end < budget) {
            // The loop accepts the result when it is within 5% of the budget, when less than 6500
            // bytes are left, when quality is at maximum, or after the one raise. Example: budget
            // 100000 and end 90000 leave 10000 spare, giving a raise of max(int(0.1 × 40), 3) = 4.
            if (uint64_t(end) * 105 / 100 > budget || budget - end < 6500 || running >= int32_t(kMaxQuality) ||
                raised)
                break;
            const int32_t raise = std::max(int32_t(double(budget - end) / budget * 40.0), 3);
            running = std::min(running + raise, int32_t(kMaxQuality));
            raised = true;
        } else {
            // An end equal to the budget also lands here. Example: budget 100000 and end 110000
            // give over = 1010000 / 100 = 10100 and excess 0.101.
            const uint32_t over = (end * 101u - budget * 101u) / 100u;
            const double excess = budget ? double(over) / budget : double(over);
            // Before any raise the cut is int(excess × 500) × passes, so it grows with each pass;
            // the example above cuts 50 on pass one. After a raise it is int(excess × 50). Either
            // way the cut is at least 5.
            int32_t step = raised ? int32_t(excess * 50.0) : int32_t(excess * 500.0) * int32_t(passes);
            step = std::max(step, 5);
            // Held at 1: a codec given 0 or less would not compress at all.
            running = std::max(running - step, 1);
        }
        // A break here comes after running was adjusted for a next pass, and *quality receives
        // that adjusted value. A break at the budget test keeps the quality the last pass used.
        if (!rateControl || passes >= kMaxPasses) break;
    }
    *quality = uint32_t(running);

    while (end > kCodecOutputOffset && field[end - 1] == 0xFF) --end;
    // Trailing 0xFF bytes are trimmed off end before this check. If the output is not in the
    // expected layout, the header cannot be rewritten and the call fails.
    if (!LaidOutAsABoardField(field, end)) {
        ReleaseCodec();
        return -1;
    }
    field[kCodecTablesOffset] = 0xFF;
    // The start of image and JFIF segment overwrite the first 20 bytes, which the codec never
    // wrote.
    std::memcpy(field, kImageStart, sizeof kImageStart);
    // The codec's table segment moves from its original offset to byte 20. The source and
    // destination ranges do not overlap.
    std::memmove(field + sizeof kImageStart, field + kCodecTablesOffset, kTablesBytes);
    // The Huffman segment fills bytes 154 to 573, covering the codec's own 26 bytes and the old
    // table copy, and ends at the frame header.
    std::memcpy(field + sizeof kImageStart + kTablesBytes, kHuffmanTables, sizeof kHuffmanTables);
    *size = end;
    ReleaseCodec();
    return 0;
}

// Frames into clip fields through the board's JPEG engine: a host frame is
// converted to the board's 4:4:4 work format (Cb, Y, Cr, A; 2,880 bytes a
// line), uploaded into graphics store B, compressed (or passed through
// uncompressed) into the engine's two field buffers, and the two fields are
// written from board memory straight into the clip's field places. The video
// render shares the compression and the write.
#pragma once

#include <cstdint>

class CBoardConnection;
class CClipItem;

namespace boardimport {

inline constexpr uint32_t kWorkLineBytes = 2880;
inline constexpr uint32_t kUncompressedSectors525 = 684, kUncompressedSectors625 = 810;

// The 32-bit shift register that dithers the conversion: each step doubles
// it and sets bit 0 when the old value's bits 0x50000000 are both clear or
// both set.
class CDitherGenerator {
public:
    explicit CDitherGenerator(uint32_t seed) : m_value(seed) {}
    uint32_t Next();

private:
    uint32_t m_value;
};

// Where each frame's dither seed comes from; by default (rand() << 15) +
// rand(). Tests put a fixed source in; null restores the default.
using DitherSeedSource = uint32_t (*)();
void SetDitherSeedSource(DitherSeedSource source);
uint32_t NextDitherSeed();

// A host frame of 'lines' lines into the work frame (lines x 2,880 bytes, top
// line first). Format 0: 32-bit B, G, R, A lines, top first, converted with
// the optional dither; format 16: 4:2:2 {C1, Y0, C2, Y1} lines of 1,440
// bytes stored bottom-up; any other format is the work frame as it stands.
void BuildWorkFrame(uint32_t format, const uint8_t* image, uint32_t lines, bool dither, uint32_t seed,
                    uint8_t* work);

struct FieldSizes {
    uint32_t first = 0, second = 0;
};

// Converts and uploads 'image' (or, without one, takes the frame already at
// 'locations') and has the board compress it with 'mode' (3 uncompressed;
// forced when 'sizes' are the uncompressed field size) and 'value' into its
// two field buffers, aiming at 'sizes' and never above 'limits';
// 'compressed' receives their sectors. 0, -1 (a failed request or work
// frame), -2 (no image and no locations) or -4.
int32_t CompressFrame(CBoardConnection* connection, uint32_t format, const void* image, uint32_t mode,
                      uint32_t value, const uint32_t* locations, FieldSizes sizes, FieldSizes limits,
                      FieldSizes* compressed, bool dither);

// The board's two compressed fields into fields n and n + 1 of the item,
// under the board's field-sync mutex.
int32_t WriteCompressedFrame(CBoardConnection* connection, CClipItem* item, uint32_t n, FieldSizes compressed);

// Sectors a field of a clip takes: 'first' the nominal size the rate aims
// at, 'second' the most it may take (the board's overhead added).
using FieldBudget = FieldSizes;

// One frame into fields n and n + 1 of the item: the fields' places (or,
// for fields not written yet, 'budget' when given), the compression, and
// the write; -1 when a compressed field would not fit its place.
int32_t ImportFrameFields(CBoardConnection* connection, CClipItem* item, uint32_t n, uint32_t format,
                          const void* image, uint32_t mode, uint32_t value, const FieldBudget* budget,
                          bool dither);

}  // namespace boardimport

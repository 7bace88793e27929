// Baseline JPEG tables the converters share: the zig-zag order, the
// example quantisation and Huffman tables of the JPEG standard's Annex K,
// and the 607-byte JFIF header every converted motion-JPEG field starts
// with (a field's own DQT segment goes inside it).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivjpeg {

// kZigZag[k]: the natural (row-major) index of the k-th coefficient in
// zig-zag order.
extern const uint8_t kZigZag[64];

// The luminance and chrominance quantisation tables, natural order.
extern const uint8_t kLumaQuant[64];
extern const uint8_t kChromaQuant[64];

// A Huffman table as a DHT segment carries it: the count of codes of each
// length 1-16, then the symbols in code order.
struct HuffmanSpec {
    uint8_t counts[16];
    const uint8_t* symbols;
    size_t symbolCount;
};
extern const HuffmanSpec kLumaDc, kChromaDc, kLumaAc, kChromaAc;

inline constexpr size_t kJfifHeaderBytes = 607;
inline constexpr size_t kDqtOffset = 20;     // the field's DQT segment inside the header
inline constexpr size_t kDqtBytes = 134;     // FF DB 00 84, then two 65-byte tables
inline constexpr size_t kDhtBytes = 420;

// The header of a 720-wide 4:2:2 field, 248 lines (525) or 288 (625), with
// the given DQT segment (134 bytes) at offset 20.
void WriteJfifHeader(uint8_t* header, const uint8_t* dqt, bool is625);
// A DQT segment of two tables given in natural order (stored zig-zag).
void WriteDqtSegment(uint8_t* dqt, const uint8_t* luma, const uint8_t* chroma);

}  // namespace kivjpeg

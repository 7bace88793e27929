// HD carrier frames: a compressed HD frame (607,488 bytes) spread over the
// lines of one SD video frame with a CRC-18 a line, and the outer
// Reed-Solomon code RS(224, 220) over GF(2^8) that protects it, two
// codewords interleaved in each 448-byte block.
#pragma once

#include <cstdint>

namespace hd {

constexpr int kCarrierLineBytes = 1440;
constexpr int kPayloadBytes = 1436;           // bytes 2 ... 1437 of a data line
constexpr int kLastLinePayload = 748;         // of a field's last data line
constexpr int kFieldBytes = 303744;           // compressed bytes a field carries
constexpr int kBlockBytes = 448;              // two interleaved codewords
constexpr int kBlocks = 1356;
constexpr int kCheckedBlocks = 8;             // the protected head, 3,584 bytes
constexpr uint8_t kLineStart = 0x48;
constexpr uint8_t kFirstDataMarker = 0xFE;
constexpr uint8_t kDataMarker = 0xFD;
constexpr uint8_t kFillerMarker = 0x00;
constexpr uint8_t kPayloadEnd = 0xD6;
constexpr uint8_t kFill = 0xC5;
constexpr uint32_t kCorrectedCodeword = 0x10000;
constexpr uint32_t kUncorrectableCodeword = 1;

// Video format codes 2 ... 17; 4 and 7 are 625-line carriers.
bool IsCarrierFormat(int format);
bool Is625Line(int format);
int CarrierFrameLines(int format);    // 486 or 576
int CarrierFrameBytes(int format);    // 699,840 or 829,440
int FirstDataLine(int format, int field);  // field line where the data begin

// The line's CRC-18 over bytes 0 ... 1437, preset 0x3FFFF.
uint32_t LineCrc(const uint8_t* line);

// Writes the compressed frame into an SD carrier frame, the two fields on
// two threads. False for a format that is not a carrier's.
bool PackCarrier(const uint8_t* compressed, uint8_t* sdFrame, int format);
// Gathers the compressed frame back; false when any line does not begin
// as a carrier line does.
bool UnpackCarrier(const uint8_t* sdFrame, uint8_t* compressed, int format);

// GF(2^8) over x^8 + x^4 + x^3 + x^2 + 1.
uint8_t GfMultiply(uint8_t a, uint8_t b);
uint8_t GfPower(int n);  // alpha^n, alpha = 2

// Writes the check symbols of every codeword of the compressed frame.
void OuterEncode(uint8_t* compressed);
// Checks and corrects the codewords of the first 8 blocks: 0x10000 for
// each corrected codeword plus 1 for each one beyond correction (restored
// and marked in bit 7 of its third symbol).
uint32_t OuterCheck(uint8_t* compressed);

}  // namespace hd

// The line converters between the board's field lines and host images.
//
// A board line is 720 pixels in 4-byte groups Cb, Y0, Cr, Y1 (studio range);
// a key line holds the key value in both luma bytes and 128 in both chroma
// bytes. Host formats: 0 is B, G, R, A; 1 is B, G, R; 16 is the board's own
// layout; 17 is Cb, Y, Cr, A a pixel (studio range).
//
// Every converter takes (source, destination, source line length in bytes,
// line count) and walks source and destination as one contiguous run each.
// Host-to-board converters step 8 pixels at a time and board-to-host ones 4
// pixels; callers pass whole steps (a 720-pixel line always is). The
// arithmetic is integer and exact: stored images and tests depend on every
// value, so a faster version must give the same bytes. Pure functions: they
// allocate nothing and cannot fail.
#pragma once

#include <cstdint>

// ---- host image into a board fill line ----
void ConvertBgraToYuvField(const void* source, void* destination, uint32_t lineBytes, uint32_t lines);
void ConvertRgbToYuvField(const void* source, void* destination, uint32_t lineBytes, uint32_t lines);
void ConvertUyvaToYuvField(const void* source, void* destination, uint32_t lineBytes, uint32_t lines);

// ---- host image into a board key line ----
void ConvertBgraToKeyField(const void* source, void* destination, uint32_t lineBytes, uint32_t lines);
void ConvertUyvaToKeyField(const void* source, void* destination, uint32_t lineBytes, uint32_t lines);
void ConvertRgbToKeyField(const void* source, void* destination, uint32_t lineBytes, uint32_t lines);
// 2-byte pixels both ways: luma bytes kept, chroma bytes set to 128.
void ConvertKeyField16(const void* source, void* destination, uint32_t lineBytes, uint32_t lines);

// ---- board fill line into a host image ----
void ConvertYuvFieldToBgra(const void* source, void* destination, uint32_t lineBytes, uint32_t lines, uint8_t alpha);
void ConvertYuvFieldToRgb(const void* source, void* destination, uint32_t lineBytes, uint32_t lines);
void ConvertYuvFieldToUyva(const void* source, void* destination, uint32_t lineBytes, uint32_t lines, uint8_t alpha);

// ---- board key line into a host image ----
// A picture's studio-scale luma taken as a key (16 transparent, 235 opaque),
// stretched to full range in all four bytes.
void ConvertKeyFieldToBgra(const void* source, void* destination, uint32_t lineBytes, uint32_t lines);
// A key channel's values, which hold alpha as host images gave it, unchanged
// in all four bytes: the inverse of ConvertBgraToKeyField.
void ConvertAlphaKeyFieldToBgra(const void* source, void* destination, uint32_t lineBytes, uint32_t lines);
void ConvertKeyFieldToUyva(const void* source, void* destination, uint32_t lineBytes, uint32_t lines);

// The board-to-host converters take an SSE2 path where the processor has
// SSE2, giving the same bytes. Tests and benchmarks choose the path (true: SSE2
// where the processor has it) to compare the two; the path taken before.
bool SetPixelConverterSimd(bool enabled);
bool PixelConverterSimdInUse();

// The Test page's image tests and the board operations they share: ramps,
// images and built-in patterns loaded into the graphics frame stores, a
// store read back, and a comparison against a ramp or a reference file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CPpTest;
namespace testpage {
struct HardwareTest;
}

namespace imagetests {

enum RampKind : int { kLumaRamp = 0, kLegalLumaRamp = 1, kFlatColour = 2, kChromaRamp = 3, kAlphaRamp = 4 };
inline constexpr uint32_t kBankA = 1, kBankB = 2;

// Fills all lines of a frame (720 pixels, Cb Y Cr alpha); kind 2 copies the
// 4 bytes of 'colour' to every pixel and does nothing without them.
void MakeRamp(uint8_t* frame, int lines, int kind, const uint8_t* colour = nullptr);

inline constexpr uint32_t kProgramOutput = 4, kPreviewOutput = 5;
// Captures the program or preview output into 'bank' and reads the bank
// into 'frame' (32-bit pixels); a bank on display is first taken off it.
// The library's result of the read.
int32_t Capture(CPpTest& page, uint8_t* frame, uint32_t bank, uint32_t mode);

testpage::HardwareTest VideoFramestoreTest(CPpTest& page);
testpage::HardwareTest VideoMixerTest(CPpTest& page);
testpage::HardwareTest GraphicsMixerTest(CPpTest& page);

}  // namespace imagetests

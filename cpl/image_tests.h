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

testpage::HardwareTest VideoFramestoreTest(CPpTest& page);

}  // namespace imagetests

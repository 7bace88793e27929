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
enum class Step;
}

namespace imagetests {

enum RampKind : int { kLumaRamp = 0, kLegalLumaRamp = 1, kFlatColour = 2, kChromaRamp = 3, kAlphaRamp = 4 };
inline constexpr uint32_t kBankA = 1, kBankB = 2;

// Fills all lines of a frame (720 pixels, Cb Y Cr alpha); kind 2 copies the
// 4 bytes of 'colour' to every pixel and does nothing without them.
void MakeRamp(uint8_t* frame, int lines, int kind, const uint8_t* colour = nullptr);

// The expected frame (a ramp, or a reference loaded from its file) and the
// captured one, each of the board's frame size.
struct Frames {
    std::vector<uint8_t> expected, captured;
};
// False after "Error: YUV Buffer Aloocation failed !".
bool AllocateFrames(CPpTest& page, Frames& f);

// A built-in pattern into a bank (1 or 2) of the store 'flag' picks; the
// library's result.
int32_t LoadTestPattern(CPpTest& page, uint32_t number, uint32_t bank, uint32_t flag);
// The preview bus's source, and the M2 route's, each read first and sent
// back changed in its first word.
void SetPreviewSource(CPpTest& page, uint32_t source);
void SetM2Source(CPpTest& page, uint32_t source);

// The captured frame against the reference file 'name' (written instead
// while generating): luma, then chroma. A missing reference prints the
// description (less a closing full stop) with ". LoadCompressedYuv()"; a
// differing frame prints it after the comparer's lines, with ". CheckYUV(Y)"
// or ". CheckYUV(UV)" when 'suffixes' is set.
testpage::Step CompareAgainst(CPpTest& page, Frames& f, const char* name, bool border, const std::string& description,
                              bool suffixes);

inline constexpr uint32_t kProgramOutput = 4, kPreviewOutput = 5;
// Captures the program or preview output into 'bank' and reads the bank
// into 'frame' (32-bit pixels); a bank on display is first taken off it.
// The library's result of the read.
int32_t Capture(CPpTest& page, uint8_t* frame, uint32_t bank, uint32_t mode);

testpage::HardwareTest VideoFramestoreTest(CPpTest& page);
testpage::HardwareTest VideoMixerTest(CPpTest& page);
testpage::HardwareTest GraphicsMixerTest(CPpTest& page);

}  // namespace imagetests

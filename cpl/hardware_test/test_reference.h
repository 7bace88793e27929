// The hardware test's reference data and comparers: frame buffers (720
// pixels a line, bytes Cb Y Cr alpha), `.crd` frame references (one frame
// as a zlib stream, nothing else), `.ard` audio references (raw 16-bit
// samples), where they live, the frame comparer with its error counts,
// fail masks and error maps, the conversion for display and the audio
// comparer with its alignment search.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/user/user.h"

namespace testref {

inline constexpr int kFrameWidth = 720;
inline constexpr int kBytesPerLine = kFrameWidth * 4;
inline constexpr int kAudioSamples = 16384;

// Component codes of CheckYUV.
enum Component : int {
    kLuma = 0,
    kChroma = 1,
    kAlpha = 2,
    kLumaAndChroma = 3,
    kBlackLuma = 10,
    kNeutralChroma = 11,
    kOpaqueAlpha = 12,
};

// An 8-bit mask as "X"/"0" from bit 7 down; a 16-bit one as its high byte,
// ":", its low byte.
std::string MaskText(uint32_t mask, bool sixteenBits = false);

// BT.601 studio range to 32-bit B, G, R, 255 (odd pixels take the mean of
// their even neighbours' chroma, the last pixel its left neighbour's).
void YuvToRgb(const uint8_t* frame, int lines, uint8_t* rgb);

// The error map of a frame comparison (720 x lines, 32-bit B G R x): each
// pixel whose component differs is red (hilite) or grey by the size of the
// difference; chroma marks even pixels, Cr over Cb.
std::vector<uint8_t> ErrorMap(const uint8_t* reference, const uint8_t* captured, int lines, int component,
                              bool hilite);

// What the reference data needs of the Test page.
class TestHost {
public:
    virtual ~TestHost() = default;
    virtual void PrintLine(const std::string& text) = 0;
    virtual HWND MessageOwner() = 0;
    // Shows a 720 x lines, 32-bit picture modally (error maps); may do
    // nothing.
    virtual void ShowImage(const std::vector<uint8_t>& bgrx, int width, int height, const std::string& title) = 0;
};

class CTestReference {
public:
    explicit CTestReference(TestHost& host) : m_host(host) {}

    // The selected board's frame: 486 lines (525-line standard) or 576.
    void SetStandard(bool standard625) { m_625 = standard625; }
    int Lines() const { return m_625 ? 576 : 486; }
    size_t FrameBytes() const { return size_t(Lines()) * kBytesPerLine; }
    // Ends in a backslash.
    void SetBaseFolder(const std::string& folder);
    std::string FramePath(const std::string& name) const;
    std::string AudioPath(const std::string& name) const;

    bool SaveCompressedYuv(const uint8_t* frame, const std::string& name);
    bool LoadCompressedYuv(uint8_t* frame, const std::string& name);
    bool SaveRawAudio(const short* samples, int count, const std::string& name);
    bool LoadRawAudio(short* samples, int count, const std::string& name);

    bool CheckYUV(const uint8_t* reference, const uint8_t* captured, int component, int* errors, uint32_t* mask,
                  bool border);
    bool CompareAudio(const short* reference, const short* captured, int count, int mode, int* errorMap);

    bool showErrorSyndrome = true;
    bool hiliteErrors = false;
    int audioStartSample = 3072;
    double audioErrorThreshold = 10.0;

private:
    void StopBox(const std::string& text);
    void ShowErrorMaps(const uint8_t* reference, const uint8_t* captured, int component);

    TestHost& m_host;
    bool m_625 = false;
    std::string m_base;
};

// The folder of the applet's library (or of the program without one),
// ending in a backslash.
std::string AppletBaseFolder();

}  // namespace testref

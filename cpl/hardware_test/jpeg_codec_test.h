// The Test page's JPEG codec test: both codecs' black output, each
// decoding a stored test still, and codec 1 decoding what the record codec
// made of a built-in pattern, each captured from the preview output and
// compared with its frame reference.
#pragma once

#include <cstdint>
#include <functional>

#include "include/zardll.h"

class CPpTest;
namespace testpage {
struct HardwareTest;
}

namespace jpegtest {

// The library's JPEG calls as the test makes them; a test of the page may
// wrap them to see what is sent or to play a failing board.
struct JpegAccess {
    std::function<int32_t(ZAR_BOARD board, void* loadData)> loadData;        // ZAR_JPG_LOAD_DATA
    std::function<int32_t(ZAR_BOARD board, void* captureData)> captureData;  // ZAR_JPG_CAPTURE_DATA
};
// ZarJpgLoadData and ZarJpgCaptureData.
JpegAccess RealJpeg();

inline constexpr uint32_t kLoadBytes = 65536;  // what one still load sends, zero-padded

// Sends the applet's RCDATA resource 'resourceId' (at most 65,536 bytes of
// it, zero-padded to that length) to codec 0 or 1; any other codec index
// sends nothing. False when the resource is missing.
bool LoadTestJpeg(CPpTest& page, const JpegAccess& jpeg, int resourceId, uint32_t codec);

testpage::HardwareTest JpegCodecTest(CPpTest& page, JpegAccess jpeg = RealJpeg());

}  // namespace jpegtest

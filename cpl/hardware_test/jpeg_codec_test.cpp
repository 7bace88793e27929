// The JPEG codec test. Every stage shows one codec's output on the preview
// bus, captures it into bank A and compares it with its reference frame:
// the codecs' black output after a reset, each codec's test still, and
// codec 1 playing the fields the record codec compressed from a pattern.
#include "jpeg_codec_test.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "cpl/applet_strings.h"
#include "image_tests.h"
#include "include/zarply.h"
#include "platform/gdi/gdi.h"
#include "test_page.h"
#include "test_stills.h"

namespace jpegtest {

using testpage::HardwareTest;
using testpage::Step;

namespace {

constexpr uint32_t kResetImage = 2, kResetCodecs = 1;
constexpr uint32_t kMatrixPattern = 31;
constexpr uint32_t kCaptureBytes = 524288;
constexpr uint32_t kCaptureScaleBits = 0x416312D0;  // 14.192093 as a 32-bit float

uint32_t Word(const void* p) { return uint32_t(uintptr_t(p)); }

// The preview output captured into bank A and compared with its reference
// (written instead while generating). The description follows the
// comparer's lines when the frame differs.
Step CaptureAndCompare(CPpTest& page, imagetests::Frames& f, const char* name, const std::string& description)
{
    imagetests::Capture(page, f.captured.data(), imagetests::kBankA, imagetests::kPreviewOutput);
    return imagetests::CompareAgainst(page, f, name, false, description, false);
}

// The record codec compresses one frame of what is shown; codec 2 (unit 1)
// is given its first field. False after the message box when the capture
// fails.
bool EncodeAndLoad(CPpTest& page, const JpegAccess& jpeg)
{
    std::vector<uint8_t> first, second;
    try {
        first.assign(kCaptureBytes, 0);
        second.assign(kCaptureBytes, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    uint32_t firstSize = kCaptureBytes, secondSize = kCaptureBytes;
    ZAR_JPG_CAPTURE_DATA capture{};
    capture.Words[0] = 0;
    capture.Words[1] = 1;
    capture.Words[2] = 31;
    capture.Words[3] = 0;
    capture.Words[4] = kCaptureScaleBits;
    capture.Words[5] = Word(first.data());
    capture.Words[6] = Word(second.data());
    capture.Words[9] = Word(&firstSize);
    capture.Words[10] = Word(&secondSize);
    if (jpeg.captureData(page.m_board, &capture) < 0) {
        MessageBoxA(page.m_hWnd, "Capture operation falied", LoadAppletString(kStringApplicationTitle).c_str(),
                    MB_OK | MB_ICONSTOP);
        return false;
    }
    ZAR_JPG_LOAD_DATA load{0, 1, Word(first.data()), firstSize};
    jpeg.loadData(page.m_board, &load);
    return true;
}

}  // namespace

JpegAccess RealJpeg()
{
    return {[](ZAR_BOARD board, void* r) { return ZarJpgLoadData(board, r); },
            [](ZAR_BOARD board, void* r) { return ZarJpgCaptureData(board, r); }};
}

bool LoadTestJpeg(CPpTest& page, const JpegAccess& jpeg, int resourceId, uint32_t codec)
{
    HINSTANCE module = AppletModule();
    HRSRC found = FindResourceA(module, MAKEINTRESOURCE(resourceId), RT_RCDATA);
    if (!found) return false;
    const void* bytes = LockResource(LoadResource(module, found));
    if (!bytes) return false;
    const DWORD size = SizeofResource(module, found);
    std::vector<uint8_t> buffer(kLoadBytes, 0);
    std::memcpy(buffer.data(), bytes, size < kLoadBytes ? size : kLoadBytes);
    if (codec <= 1) {
        ZAR_JPG_LOAD_DATA load{0, codec, Word(buffer.data()), kLoadBytes};
        jpeg.loadData(page.m_board, &load);
    }
    return true;
}

HardwareTest JpegCodecTest(CPpTest& page, JpegAccess jpeg)
{
    auto f = std::make_shared<imagetests::Frames>();
    HardwareTest t;
    t.title = "JPEG Codec Testing:";
    t.button = testpage::kTestJpeg;
    t.prepare = [&page, f] { return imagetests::AllocateFrames(page, *f); };
    t.pass = [&page, f, jpeg] {
        const bool pal = page.m_reference.Lines() == 576;
        ZarDcReset(page.m_board, kResetImage);
        ZarDcReset(page.m_board, kResetCodecs);
        imagetests::SetM2Source(page, 1);

        struct Stage {
            uint32_t previewSource;
            int still;       // the resource decoded, or 0
            uint32_t codec;  // the unit the still goes to
            const char* file;
            const char* description;
        };
        const Stage stages[] = {
            {0, 0, 0, "JpegCodec_1.crd", "-->Codec-1, Black Output."},
            {1, 0, 0, "JpegCodec_2.crd", "-->Codec-2, Black Output."},
            {0, pal ? teststills::kCodec1Still625 : teststills::kCodec1Still525, 0, "JpegCodec_3.crd",
             "-->Codec-1, Still Decode."},
            {1, pal ? teststills::kCodec2Still625 : teststills::kCodec2Still525, 1, "JpegCodec_4.crd",
             "-->Codec-2, Still Decode."},
        };
        for (const Stage& s : stages) {
            if (!page.PumpMessages()) return Step::kAborted;
            imagetests::SetPreviewSource(page, s.previewSource);
            if (s.still && !LoadTestJpeg(page, jpeg, s.still, s.codec)) {
                page.PrintLine("Error: Failed to load test JPG image from system.");
                return Step::kFailed;
            }
            if (const Step r = CaptureAndCompare(page, *f, s.file, s.description); r != Step::kPassed) return r;
        }

        if (!page.PumpMessages()) return Step::kAborted;
        imagetests::SetPreviewSource(page, 2);
        imagetests::LoadTestPattern(page, kMatrixPattern, imagetests::kBankA, 1);
        if (!EncodeAndLoad(page, jpeg)) return Step::kFailed;
        ZarDcSynchronizeExecution(page.m_board, 2);
        imagetests::SetPreviewSource(page, 1);
        return CaptureAndCompare(page, *f, "JpegCodec_5.crd", "-->Codec-1, Still Encode.");
    };
    t.finish = [f] {
        f->expected.clear();
        f->captured.clear();
    };
    return t;
}

}  // namespace jpegtest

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

#include "applet_strings.h"
#include "image_tests.h"
#include "include/zarply.h"
#include "platform/gdi/gdi.h"
#include "test_page.h"
#include "test_stills.h"

namespace jpegtest {

using testpage::HardwareTest;
using testpage::Step;

namespace {

// Arguments to ZarDcReset. Each pass resets the image first and the codecs second, before any
// routing is set.
constexpr uint32_t kResetImage = 2, kResetCodecs = 1;
constexpr uint32_t kPixelFormat = 17;  // 32 bits a pixel, Cb Y Cr alpha
constexpr uint32_t kMatrixPattern = 31;
// Capacity of each of the two field buffers in EncodeAndLoad. The size variables start at this
// value and are passed by address. Whatever the first one holds after the capture is the byte
// count codec 2 is given.
constexpr uint32_t kCaptureBytes = 524288;
constexpr uint32_t kCaptureScaleBits = 0x416312D0;  // 14.192093 as a 32-bit float

// The reference and capture buffers, shared through a shared_ptr by the prepare, pass and finish
// lambdas. Prepare sizes both to one reference frame, pass reads and writes them, and finish
// empties them.
struct Frames {
    std::vector<uint8_t> expected, captured;
};

// Keeps only the low 32 bits of an address. This is how pointers are placed into the 32-bit Words
// of the library's request records here.
uint32_t Word(const void* p) { return uint32_t(uintptr_t(p)); }

// Reads the preview record, replaces only its first word and writes it back, so the preview's
// other settings keep their current values.
void SetPreviewSource(CPpTest& page, uint32_t source)
{
    ZAR_MIX_PREVIEW preview{};
    ZarMixGetPreview(page.m_board, &preview);
    preview.Words[0] = source;
    ZarMixSetPreview(page.m_board, &preview);
}

// Same read-modify-write as SetPreviewSource, but on the five-word M2 routing record: only the
// first word changes.
void SetM2Source(CPpTest& page, uint32_t source)
{
    uint32_t routing[5] = {};
    ZarDcGetM2Routing(page.m_board, routing);
    routing[0] = source;
    ZarDcSetM2Routing(page.m_board, routing);
}

// Describes a 32-bit frame at the reference's width and line count, then asks the library to load
// built-in pattern 'number' into 'bank'. The header is passed by address, so it has to stay alive
// until ZarGfxLoadImage returns. Words not set here stay zero.
int32_t LoadTestPattern(CPpTest& page, uint32_t number, uint32_t bank, uint32_t flag)
{
    BITMAPINFOHEADER header{};
    header.biSize = sizeof header;
    header.biWidth = testref::kFrameWidth;
    header.biHeight = page.m_reference.Lines();
    header.biBitCount = 32;
    header.biSizeImage = uint32_t(page.m_reference.FrameBytes());
    ZAR_GFX_LOAD_IMAGE r{};
    r.Words[0] = 2;
    r.Words[1] = bank;
    r.Words[2] = flag;
    r.Words[4] = 1;
    r.Words[5] = Word(&header);
    r.Words[7] = kPixelFormat;
    r.Words[11] = number;
    return ZarGfxLoadImage(page.m_board, &r);
}

// The preview output captured into bank A and compared with its reference
// (written instead while generating). The description follows the
// comparer's lines when the frame differs.
Step CaptureAndCompare(CPpTest& page, Frames& f, const char* name, const std::string& description)
{
    imagetests::Capture(page, f.captured.data(), imagetests::kBankA, imagetests::kPreviewOutput);
    testref::CTestReference& ref = page.m_reference;
    // In generate mode the captured frame becomes the reference under 'name', and the stage passes
    // exactly when that save succeeds. Nothing is compared.
    if (page.m_generateReference) return ref.SaveCompressedYuv(f.captured.data(), name) ? Step::kPassed : Step::kFailed;
    if (!ref.LoadCompressedYuv(f.expected.data(), name)) {
        // "-->Codec-1, Black Output." gives "-->Codec-1, Black Output. LoadCompressedYuv()".
        std::string line = description;
        if (!line.empty() && line.back() == '.') line.pop_back();
        page.PrintLine(line + ". LoadCompressedYuv()");
        return Step::kFailed;
    }
    // Both values are filled in by CheckYUV and are not read here.
    int errors = 0;
    uint32_t mask = 0;
    // Luma is checked before chroma. The first component that fails ends the stage, and the
    // description is printed once.
    for (int component : {testref::kLuma, testref::kChroma})
        if (!ref.CheckYUV(f.expected.data(), f.captured.data(), component, &errors, &mask, false)) {
            page.PrintLine(description);
            return Step::kFailed;
        }
    return Step::kPassed;
}

// The record codec compresses one frame of what is shown; codec 2 (unit 1)
// is given its first field. False after the message box when the capture
// fails.
bool EncodeAndLoad(CPpTest& page, const JpegAccess& jpeg)
{
    // The two field buffers. If either allocation fails, the function returns false without any
    // message box.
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
    // Only a negative result counts as a failed capture.
    if (jpeg.captureData(page.m_board, &capture) < 0) {
        MessageBoxA(page.m_hWnd, "Capture operation falied", LoadAppletString(kStringApplicationTitle).c_str(),
                    MB_OK | MB_ICONSTOP);
        return false;
    }
    // Only the first field is loaded, into unit 1, with the size the capture left in firstSize.
    // The second field is not used.
    ZAR_JPG_LOAD_DATA load{0, 1, Word(first.data()), firstSize};
    jpeg.loadData(page.m_board, &load);
    return true;
}

}  // namespace

// Binds JpegAccess to the library's own load and capture calls, so JpegCodecTest goes straight to
// the board.
JpegAccess RealJpeg()
{
    return {[](ZAR_BOARD board, void* r) { return ZarJpgLoadData(board, r); },
            [](ZAR_BOARD board, void* r) { return ZarJpgCaptureData(board, r); }};
}

// The resource is copied into a zero-filled buffer of kLoadBytes. A longer resource is cut off at
// that size, a shorter one is padded with zeros, and the full kLoadBytes is always sent. A codec
// above 1 loads nothing but still returns true. A missing resource or a failed lock returns false.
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
    // The lambdas that capture f share these buffers. Prepare must have succeeded before pass
    // runs, because pass writes through the buffers' data.
    auto f = std::make_shared<Frames>();
    HardwareTest t;
    t.title = "JPEG Codec Testing:";
    t.button = testpage::kTestJpeg;
    t.prepare = [&page, f] {
        try {
            f->expected.assign(page.m_reference.FrameBytes(), 0);
            f->captured.assign(page.m_reference.FrameBytes(), 0);
        } catch (const std::bad_alloc&) {
            page.PrintLine("Error: YUV Buffer Aloocation failed !");
            return false;
        }
        return true;
    };
    t.pass = [&page, f, jpeg] {
        // A reference of 576 lines selects the 625-line stills; any other line count selects the
        // 525-line stills.
        const bool pal = page.m_reference.Lines() == 576;
        ZarDcReset(page.m_board, kResetImage);
        ZarDcReset(page.m_board, kResetCodecs);
        SetM2Source(page, 1);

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
        // Stages run in table order. Messages are pumped before each one, and a false result
        // aborts the test. The first stage that does not pass returns its result.
        for (const Stage& s : stages) {
            if (!page.PumpMessages()) return Step::kAborted;
            SetPreviewSource(page, s.previewSource);
            // A still of 0 means the codec's own output is captured without loading anything into
            // it.
            if (s.still && !LoadTestJpeg(page, jpeg, s.still, s.codec)) {
                page.PrintLine("Error: Failed to load test JPG image from system.");
                return Step::kFailed;
            }
            if (const Step r = CaptureAndCompare(page, *f, s.file, s.description); r != Step::kPassed) return r;
        }

        if (!page.PumpMessages()) return Step::kAborted;
        // Source 2 stays on preview while the pattern goes into bank A and the record codec
        // compresses it. Only afterwards does codec 1 replace it for the capture.
        SetPreviewSource(page, 2);
        LoadTestPattern(page, kMatrixPattern, imagetests::kBankA, 1);
        if (!EncodeAndLoad(page, jpeg)) return Step::kFailed;
        ZarDcSynchronizeExecution(page.m_board, 2);
        SetPreviewSource(page, 1);
        return CaptureAndCompare(page, *f, "JpegCodec_5.crd", "-->Codec-1, Still Encode.");
    };
    // clear() empties the vectors but keeps their allocation. That memory goes only when the last
    // lambda holding f is destroyed.
    t.finish = [f] {
        f->expected.clear();
        f->captured.clear();
    };
    return t;
}

}  // namespace jpegtest

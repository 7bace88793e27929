// The video framestore test: ramps of each component written into both
// banks and read back exactly, then a built-in pattern against its
// reference.
#include "image_tests.h"

#include <cstring>
#include <memory>
#include <new>

#include "include/zardll.h"
#include "platform/gdi/gdi.h"
#include "test_page.h"

namespace imagetests {

using testpage::HardwareTest;
using testpage::Step;

namespace {

// The same format is sent for loading and for reading back, so a read frame keeps the byte layout
// of MakeRamp's frames and the .crd references.
constexpr uint32_t kPixelFormat = 17;  // 32 bits a pixel, Cb Y Cr alpha
constexpr uint32_t kResetImage = 2;

// The buffers of one test, sized to FrameBytes() in prepare and emptied in finish: expected holds
// a ramp or a loaded reference, captured holds a read-back.
struct Frames {
    std::vector<uint8_t> expected, captured;
};

// For 486 lines biSizeImage is 486 × 2880 = 1,399,680 bytes; for 576 lines it is 1,658,880.
BITMAPINFOHEADER Header(int lines)
{
    BITMAPINFOHEADER h{};
    h.biSize = sizeof h;
    h.biWidth = 720;
    h.biHeight = lines;
    h.biBitCount = 32;
    h.biSizeImage = uint32_t(lines) * testref::kBytesPerLine;
    return h;
}

uint32_t Word(const void* p) { return uint32_t(uintptr_t(p)); }

// Word 0 is 1 here, with the host pixels at word 10; LoadTestPattern sends 2 with a pattern number
// at word 11 instead. The header is a local, so its address holds only for the length of the call.
int32_t LoadImage(CPpTest& page, const uint8_t* pixels, uint32_t bank, uint32_t flag)
{
    BITMAPINFOHEADER header = Header(page.m_reference.Lines());
    ZAR_GFX_LOAD_IMAGE r{};
    r.Words[0] = 1;
    r.Words[1] = bank;
    r.Words[2] = flag;
    r.Words[4] = 1;
    r.Words[5] = Word(&header);
    r.Words[7] = kPixelFormat;
    r.Words[10] = Word(pixels);
    return ZarGfxLoadImage(page.m_board, &r);
}

int32_t LoadTestPattern(CPpTest& page, uint32_t number, uint32_t bank, uint32_t flag)
{
    BITMAPINFOHEADER header = Header(page.m_reference.Lines());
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

// Callers treat a negative result as a failed read.
int32_t ReadBank(CPpTest& page, uint8_t* frame, uint32_t bank)
{
    BITMAPINFOHEADER header{};
    uint32_t r[6] = {1, bank, kPixelFormat, Word(&header), Word(frame), 0};
    return ZarGfxReadFramestore(page.m_board, r);
}

// A reference comparison: generation writes the captured frame instead.
Step CompareAgainst(CPpTest& page, Frames& f, const char* name, bool border, const std::string& description,
                    bool suffixes)
{
    testref::CTestReference& ref = page.m_reference;
    // With m_generateReference set, nothing is compared: the captured frame is saved as the
    // reference 'name', and only the save's success decides the step.
    if (page.m_generateReference)
        return ref.SaveCompressedYuv(f.captured.data(), name) ? Step::kPassed : Step::kFailed;
    // The loaded reference overwrites expected, so whatever was built there before is lost.
    if (!ref.LoadCompressedYuv(f.expected.data(), name)) {
        page.PrintLine(description + ". LoadCompressedYuv()");
        return Step::kFailed;
    }
    int errors = 0;
    uint32_t mask = 0;
    // Luma is checked before chroma, and alpha is not compared. With suffixes set, a failure
    // prints, for example, "-->Bank-A, Matrix TSG. CheckYUV(Y)"; without it, only the description.
    if (!ref.CheckYUV(f.expected.data(), f.captured.data(), testref::kLuma, &errors, &mask, border)) {
        page.PrintLine(suffixes ? description + ". CheckYUV(Y)" : description);
        return Step::kFailed;
    }
    if (!ref.CheckYUV(f.expected.data(), f.captured.data(), testref::kChroma, &errors, &mask, border)) {
        page.PrintLine(suffixes ? description + ". CheckYUV(UV)" : description);
        return Step::kFailed;
    }
    return Step::kPassed;
}

// kind is a MakeRamp kind, component is the CheckYUV code the ramp is judged by, and name is the
// word put into the log line.
struct RampStep {
    int kind;
    int component;
    const char* name;  // "Luma", "Chroma", "Alpha"
};

// One ramp through both banks; only bank A's load and read-back results
// are looked at, and only bank B's comparison names its bank.
Step RampThroughBanks(CPpTest& page, Frames& f, const RampStep& s)
{
    const int lines = page.m_reference.Lines();
    MakeRamp(f.expected.data(), lines, s.kind);
    // Bank A goes first, so a load, read or comparison failure there returns before bank B is
    // touched. An abort is checked before each bank.
    for (uint32_t bank : {kBankA, kBankB}) {
        if (!page.PumpMessages()) return Step::kAborted;
        const std::string line = std::string(bank == kBankA ? "-->Bank-A, " : "-->Bank-B, ") + s.name + " Ramp Test.";
        if (LoadImage(page, f.expected.data(), bank, 1) < 0 && bank == kBankA) {
            page.PrintLine(line);
            page.PrintLine("Write to Frame Store Failed !");
            return Step::kFailed;
        }
        if (ReadBank(page, f.captured.data(), bank) < 0 && bank == kBankA) {
            page.PrintLine(line);
            page.PrintLine("Read to Frame Store Failed !");
            return Step::kFailed;
        }
        int errors = 0;
        uint32_t mask = 0;
        if (!page.m_reference.CheckYUV(f.expected.data(), f.captured.data(), s.component, &errors, &mask, false)) {
            if (bank == kBankB) page.PrintLine(line);
            return Step::kFailed;
        }
    }
    return Step::kPassed;
}

}  // namespace

void MakeRamp(uint8_t* frame, int lines, int kind, const uint8_t* colour)
{
    if (kind == kFlatColour && !colour) return;
    if (kind < kLumaRamp || kind > kAlphaRamp) return;
    // Every line is the same, and ramps follow x modulo 256. At x = 300 the luma ramp is 44, while
    // the chroma ramp takes Cb = 150 and Cr = 105 from x / 2.
    for (int line = 0; line < lines; ++line)
        for (int x = 0; x < 720; ++x) {
            uint8_t* p = frame + size_t(line) * testref::kBytesPerLine + x * 4;
            const uint8_t ramp = uint8_t(x % 256), half = uint8_t((x / 2) % 256);
            switch (kind) {
            case kLumaRamp: p[0] = 128, p[1] = ramp, p[2] = 128, p[3] = 255; break;
            case kLegalLumaRamp:
                // The first 16 values of each 256-pixel run stay at 16, and values above 235 stay
                // at 235.
                p[0] = 128, p[1] = uint8_t(ramp < 16 ? 16 : ramp > 235 ? 235 : ramp), p[2] = 128, p[3] = 255;
                break;
            case kFlatColour: std::memcpy(p, colour, 4); break;
            case kChromaRamp: p[0] = half, p[1] = 128, p[2] = uint8_t(255 - half), p[3] = 255; break;
            // Every other in-range kind, kAlphaRamp among them, gives neutral Cb, Y and Cr with
            // the ramp in alpha.
            default: p[0] = 128, p[1] = 128, p[2] = 128, p[3] = ramp; break;
            }
        }
}

HardwareTest VideoFramestoreTest(CPpTest& page)
{
    // f is shared by the three lambdas, so the buffers outlive this function. page is captured by
    // reference and must outlive the returned test.
    auto f = std::make_shared<Frames>();
    HardwareTest t;
    t.title = "Video Framestore R/W Testing:";
    t.button = testpage::kTestFramestore;
    t.prepare = [&page, f] {
        try {
            f->expected.assign(page.m_reference.FrameBytes(), 0);
            f->captured.assign(page.m_reference.FrameBytes(), 0);
        } catch (const std::bad_alloc&) {
            page.PrintLine("Error: YUV Buffer Aloocation failed !");
            return false;
        }
        ZarDcReset(page.m_board, kResetImage);
        return true;
    };
    t.pass = [&page, f] {
        // Preview and routing are each read, have one word changed and are written back, so their
        // other words keep their values.
        ZAR_MIX_PREVIEW preview{};
        ZarMixGetPreview(page.m_board, &preview);
        preview.Words[0] = 2;
        ZarMixSetPreview(page.m_board, &preview);
        uint32_t routing[5] = {};
        ZarDcGetM2Routing(page.m_board, routing);
        routing[0] = 1;
        ZarDcSetM2Routing(page.m_board, routing);
        static const RampStep kRamps[] = {{kLumaRamp, testref::kLuma, "Luma"},
                                          {kChromaRamp, testref::kChroma, "Chroma"},
                                          {kAlphaRamp, testref::kAlpha, "Alpha"}};
        // The first result that is not kPassed, an abort included, ends the pass before the test
        // pattern stage.
        for (const RampStep& s : kRamps)
            if (const Step r = RampThroughBanks(page, *f, s); r != Step::kPassed) return r;
        if (!page.PumpMessages()) return Step::kAborted;
        LoadTestPattern(page, 31, kBankA, 1);
        return CompareAgainst(page, *f, "VideoFs_0.crd", false, "-->Bank-A, Matrix TSG", true);
    };
    // clear() keeps each vector's capacity, so the memory goes only when the last holder of f is
    // destroyed.
    t.finish = [f] {
        f->expected.clear();
        f->captured.clear();
    };
    return t;
}

}  // namespace imagetests

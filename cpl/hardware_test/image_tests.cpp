// The image tests: the video framestore test (ramps of each component
// written into both banks and read back exactly, then a built-in pattern
// against its reference), the video mixer test (each mixer layer's output
// against its reference) and the graphics framestore and extended mixer
// test (ramps through the preview output, dissolves, the built-in wipe and
// a key).
#include "image_tests.h"

#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <new>

#include "include/zardll.h"
#include "platform/gdi/gdi.h"
#include "test_page.h"
#include "wipe_upload.h"

namespace imagetests {

using testpage::HardwareTest;
using testpage::Step;

namespace {

// Records take a pixel format number. The bytes MakeRamp writes follow this order: p[0] Cb, p[1]
// Y, p[2] Cr, p[3] alpha.
constexpr uint32_t kPixelFormat = 17;  // 32 bits a pixel, Cb Y Cr alpha
// The mask passed to ZarDcReset before the image tests.
constexpr uint32_t kResetImage = 2;

// Describes a 720-pixel frame 'lines' high at 32 bits with a positive height. Its size is lines *
// kBytesPerLine.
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

// Only the low 32 bits of an address are kept for a record word.
uint32_t Word(const void* p) { return uint32_t(uintptr_t(p)); }

constexpr uint32_t kSourcePixels = 1, kSourcePattern = 2;

// One load into a bank: the caller's pixels (source 1) or a built-in
// pattern (source 2, no pixels). The header the record points at lives
// here, for as long as the call that reads it.
int32_t SendLoad(CPpTest& page, uint32_t source, uint32_t bank, uint32_t flag, const uint8_t* pixels,
                 uint32_t pattern)
{
    BITMAPINFOHEADER header = Header(page.m_reference.Lines());
    ZAR_GFX_LOAD_IMAGE r{};
    r.Words[0] = source;
    r.Words[1] = bank;
    r.Words[2] = flag;
    r.Words[4] = 1;
    r.Words[5] = Word(&header);
    r.Words[6] = 1;  // the reference frames' lines go bottom-up, as the read gives them back
    r.Words[7] = kPixelFormat;
    r.Words[10] = Word(pixels);
    r.Words[11] = pattern;
    // Returns the library's result. The ramp loads treat a negative value as failure; pattern
    // loads ignore it.
    return ZarGfxLoadImage(page.m_board, &r);
}

int32_t LoadImage(CPpTest& page, const uint8_t* pixels, uint32_t bank, uint32_t flag)
{
    return SendLoad(page, kSourcePixels, bank, flag, pixels, 0);
}

int32_t ReadBank(CPpTest& page, uint8_t* frame, uint32_t bank)
{
    BITMAPINFOHEADER header{};
    // The read record holds 1, the bank, the pixel format, the address of a zeroed local header,
    // the frame's address, then 0.
    uint32_t r[6] = {1, bank, kPixelFormat, Word(&header), Word(frame), 0};
    return ZarGfxReadFramestore(page.m_board, r);
}

void SetInputMode(CPpTest& page, uint32_t mode, uint32_t armed)
{
    // Capture sends the same mode disarmed (0) and then armed (1).
    uint32_t record[5] = {mode, armed, 0, 0, 0};
    ZarVinSetMode(page.m_board, record);
}

using GetSet = int32_t (*)(ZAR_BOARD, void*);

// A mixer record read, changed in the words given, and sent back.
void ChangeWords(CPpTest& page, GetSet get, GetSet set, std::initializer_list<std::pair<int, uint32_t>> words)
{
    // Word indices must be between 0 and 8. The pairs are applied in order, so a repeated index
    // keeps its last value, and an empty list sends the record back as it was read.
    uint32_t record[9] = {};
    get(page.m_board, record);
    for (const auto& [n, v] : words) record[n] = v;
    set(page.m_board, record);
}

void Preview(CPpTest& page, std::initializer_list<std::pair<int, uint32_t>> words)
{
    ChangeWords(page, ZarMixGetPreview, ZarMixSetPreview, words);
}
void M2Source(CPpTest& page, uint32_t source) { SetM2Source(page, source); }
void MixEffects(CPpTest& page, std::initializer_list<std::pair<int, uint32_t>> words)
{
    ChangeWords(page, ZarMixGetMixEffects, ZarMixSetMixEffects, words);
}
void DownstreamKey(CPpTest& page, std::initializer_list<std::pair<int, uint32_t>> words)
{
    ChangeWords(page, ZarMixGetDownStreamKey, ZarMixSetDownStreamKey, words);
}

// The mixer reset (mask 2) puts the library's mixer records back to their
// defaults but leaves the board's mix/effects unit and key layers as the
// last caller set them, so a stage that changes a few words of a record
// would build on settings the board is not showing, and a stage that does
// not set a layer would show whatever a test before it left on. The
// defaults sent make the programme the test starts from its own: no key
// layer, route A alone.
void SendMixerDefaults(CPpTest& page)
{
    ChangeWords(page, ZarMixGetMixEffects, ZarMixSetMixEffects, {});
    ChangeWords(page, ZarMixGetDve, ZarMixSetDve, {});
    ChangeWords(page, ZarMixGetDownStreamKey, ZarMixSetDownStreamKey, {});
}

// 'kind' is a MakeRamp kind; 'component' is the testref component that CheckYUV examines.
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
    // The ramp is built once and loaded into both banks.
    MakeRamp(f.expected.data(), lines, s.kind);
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
        // Alpha is checked only for the alpha ramp. CheckYUV fills errors and mask, but neither is
        // printed here.
        if (!page.m_reference.CheckYUV(f.expected.data(), f.captured.data(), s.component, &errors, &mask, false)) {
            if (bank == kBankB) page.PrintLine(line);
            return Step::kFailed;
        }
    }
    return Step::kPassed;
}

}  // namespace

int32_t LoadTestPattern(CPpTest& page, uint32_t number, uint32_t bank, uint32_t flag)
{
    // Source 2 sends no pixels; 'number' picks the built-in pattern.
    return SendLoad(page, kSourcePattern, bank, flag, nullptr, number);
}

void SetPreviewSource(CPpTest& page, uint32_t source) { Preview(page, {{0, source}}); }

void SetM2Source(CPpTest& page, uint32_t source)
{
    // Read, change and send back, so only routing word 0 changes.
    uint32_t routing[5] = {};
    ZarDcGetM2Routing(page.m_board, routing);
    routing[0] = source;
    ZarDcSetM2Routing(page.m_board, routing);
}

bool AllocateFrames(CPpTest& page, Frames& f)
{
    // Both frames are FrameBytes long and zero-filled. On bad_alloc the message is printed and
    // false is returned, which fails the test's prepare.
    try {
        f.expected.assign(page.m_reference.FrameBytes(), 0);
        f.captured.assign(page.m_reference.FrameBytes(), 0);
    } catch (const std::bad_alloc&) {
        page.PrintLine("Error: YUV Buffer Aloocation failed !");
        return false;
    }
    return true;
}

Step CompareAgainst(CPpTest& page, Frames& f, const char* name, bool border, const std::string& description,
                    bool suffixes)
{
    testref::CTestReference& ref = page.m_reference;
    // When references are being generated, the captured frame is saved under 'name' and nothing is
    // compared; the step passes if the save succeeded.
    if (page.m_generateReference)
        return ref.SaveCompressedYuv(f.captured.data(), name) ? Step::kPassed : Step::kFailed;
    // The reference is loaded into f.expected, which replaces whatever was there.
    if (!ref.LoadCompressedYuv(f.expected.data(), name)) {
        std::string line = description;
        // A trailing period is dropped before the suffix is added. For example, "-->Preview
        // Output: Source = Video Framestore." becomes "...Video Framestore. LoadCompressedYuv()".
        if (!line.empty() && line.back() == '.') line.pop_back();
        page.PrintLine(line + ". LoadCompressedYuv()");
        return Step::kFailed;
    }
    int errors = 0;
    uint32_t mask = 0;
    // Luma is checked, then chroma. Alpha is never compared against a reference, and 'suffixes'
    // adds which check failed.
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

void MakeRamp(uint8_t* frame, int lines, int kind, const uint8_t* colour)
{
    // Nothing is written for a flat colour without a colour, or for a kind outside kLumaRamp to
    // kAlphaRamp.
    if (kind == kFlatColour && !colour) return;
    if (kind < kLumaRamp || kind > kAlphaRamp) return;
    for (int line = 0; line < lines; ++line)
        for (int x = 0; x < 720; ++x) {
            uint8_t* p = frame + size_t(line) * testref::kBytesPerLine + x * 4;
            // The ramps repeat every 256 pixels across the 720. At x = 300, luma is 44 and the
            // chroma ramp's half is 150, giving Cb 150 and Cr 105.
            const uint8_t ramp = uint8_t(x % 256), half = uint8_t((x / 2) % 256);
            switch (kind) {
            case kLumaRamp: p[0] = 128, p[1] = ramp, p[2] = 128, p[3] = 255; break;
            case kLegalLumaRamp:
                // Luma is clamped to 16..235. For example, x = 5 gives 16 and x = 250 gives 235.
                p[0] = 128, p[1] = uint8_t(ramp < 16 ? 16 : ramp > 235 ? 235 : ramp), p[2] = 128, p[3] = 255;
                break;
            case kFlatColour: std::memcpy(p, colour, 4); break;
            case kChromaRamp: p[0] = half, p[1] = 128, p[2] = uint8_t(255 - half), p[3] = 255; break;
            // Any other kind in range, kAlphaRamp among them, writes neutral 128 values with the
            // ramp in alpha.
            default: p[0] = 128, p[1] = 128, p[2] = 128, p[3] = ramp; break;
            }
        }
}

int32_t Capture(CPpTest& page, uint8_t* frame, uint32_t bank, uint32_t mode)
{
    // The capture writes the bank, which must not be the one shown meanwhile.
    ZAR_GFX_FRAMESTORE store{};
    ZarGfxGetFramestore(page.m_board, &store);
    // When the bank shown is the one to capture into, the display is switched to the other bank
    // first.
    if (store.Words[4] == bank) {
        store.Words[4] = bank == kBankA ? kBankB : kBankA;
        store.Words[5] = 0;
        store.Words[8] = 2;
        ZarGfxSetFramestore(page.m_board, &store);
    }
    SetInputMode(page, mode, 0);
    // The input is disarmed, three ZarDcSynchronizeExecution(…, 0) calls are made, then it is
    // armed with the same mode before the bank is read back.
    for (int i = 0; i < 3; ++i) ZarDcSynchronizeExecution(page.m_board, 0);
    SetInputMode(page, mode, 1);
    // Returns the read's result. The mixer and graphics tests ignore it and let the comparison
    // decide.
    return ReadBank(page, frame, bank);
}

HardwareTest VideoFramestoreTest(CPpTest& page)
{
    auto f = std::make_shared<Frames>();
    HardwareTest t;
    t.title = "Video Framestore R/W Testing:";
    t.button = testpage::kTestFramestore;
    t.prepare = [&page, f] {
        if (!AllocateFrames(page, *f)) return false;
        ZarDcReset(page.m_board, kResetImage);
        return true;
    };
    t.pass = [&page, f] {
        ZAR_MIX_PREVIEW preview{};
        ZarMixGetPreview(page.m_board, &preview);
        // Preview word 0 is set to 2 and M2 routing word 0 to 1, as SetPreviewSource(page, 2) and
        // SetM2Source(page, 1) would do.
        preview.Words[0] = 2;
        ZarMixSetPreview(page.m_board, &preview);
        uint32_t routing[5] = {};
        ZarDcGetM2Routing(page.m_board, routing);
        routing[0] = 1;
        ZarDcSetM2Routing(page.m_board, routing);
        static const RampStep kRamps[] = {{kLumaRamp, testref::kLuma, "Luma"},
                                          {kChromaRamp, testref::kChroma, "Chroma"},
                                          {kAlphaRamp, testref::kAlpha, "Alpha"}};
        for (const RampStep& s : kRamps)
            if (const Step r = RampThroughBanks(page, *f, s); r != Step::kPassed) return r;
        if (!page.PumpMessages()) return Step::kAborted;
        LoadTestPattern(page, 31, kBankA, 1);
        // This is the only comparison that passes 'suffixes' as true.
        return CompareAgainst(page, *f, "VideoFs_0.crd", false, "-->Bank-A, Matrix TSG", true);
    };
    t.finish = [f] {
        f->expected.clear();
        f->captured.clear();
    };
    return t;
}

HardwareTest VideoMixerTest(CPpTest& page)
{
    auto f = std::make_shared<Frames>();
    HardwareTest t;
    t.title = "Video Mixer Testing:";
    t.button = testpage::kTestMixer;
    t.prepare = [&page, f] {
        if (!AllocateFrames(page, *f)) return false;
        ZarDcReset(page.m_board, kResetImage);
        SendMixerDefaults(page);
        return true;
    };
    // Each stage builds on the board as earlier stages left it, so their order matters. Stage 4
    // turns off the downstream key stage 3 set (word 0 to 0), and stage 5 turns off stage 4's DVE
    // layer the same way.
    t.pass = [&page, f] {
        struct Stage {
            std::function<void()> settings;
            uint32_t bank, mode;
            const char* file;
            bool border;
            const char* description;
        };
        // The stage lambdas capture this alias by reference. They run only inside this pass, while
        // the stages array exists.
        CPpTest& p = page;
        const Stage stages[] = {
            {[&p] {
                 M2Source(p, 0);
                 ZarMixSetMasterFade(p.m_board, 0);
                 ZarDcSynchronizeExecution(p.m_board, 2);
             },
             kBankA, kProgramOutput, "VideoMix_0.crd", false, "-->Program Output: (Master Fader = Black)"},
            {[&p] {
                 ZarMixSetMasterFade(p.m_board, 255);
                 Preview(p, {{0, 2}});
                 M2Source(p, 1);
                 LoadTestPattern(p, 2, kBankA, 1);
             },
             kBankB, kPreviewOutput, "VideoMix_1.crd", false, "-->Preview Output: Source = Video Framestore."},
            {[&p] {
                 DownstreamKey(p, {{4, 2}, {1, 0}, {7, 255}, {0, 1}});
                 M2Source(p, 0);
                 LoadTestPattern(p, 14, kBankA, 1);
             },
             kBankB, kProgramOutput, "VideoMix_2.crd", true, "-->Program Output: Source = Downstream Key."},
            {[&p] {
                 DownstreamKey(p, {{0, 0}});
                 ChangeWords(p, ZarMixGetDve, ZarMixSetDve, {{4, 2}, {1, 0}, {7, 255}, {0, 1}});
                 M2Source(p, 0);
                 LoadTestPattern(p, 17, kBankA, 1);
             },
             kBankB, kProgramOutput, "VideoMix_3.crd", true, "-->Program Output: Source = DVE Layer."},
            {[&p] {
                 ChangeWords(p, ZarMixGetDve, ZarMixSetDve, {{0, 0}});
                 MixEffects(p, {{0, 0}, {1, 0}, {5, 2}});
                 M2Source(p, 0);
                 LoadTestPattern(p, 34, kBankA, 1);
             },
             kBankB, kProgramOutput, "VideoMix_4.crd", false, "-->Program Output: Source = Mix/Effects."},
            {[&p] {
                 ChangeWords(p, ZarDcGetVideoPrefs, ZarDcSetVideoPrefs, {{0, 2}});
                 LoadTestPattern(p, 24, kBankA, 1);
             },
             kBankB, kProgramOutput, "VideoMix_5.crd", false, "-->Program Output (UV Filter ON): Source = Mix/Effects."},
        };
        // Messages are pumped before each stage, so an abort lands between stages.
        for (const Stage& s : stages) {
            if (!page.PumpMessages()) return Step::kAborted;
            s.settings();
            Capture(page, f->captured.data(), s.bank, s.mode);
            if (const Step r = CompareAgainst(page, *f, s.file, s.border, s.description, false); r != Step::kPassed)
                return r;
        }
        return Step::kPassed;
    };
    t.finish = [f] {
        f->expected.clear();
        f->captured.clear();
    };
    return t;
}

namespace {

// One ramp through the preview output from both banks of the graphics
// store; the alpha ramp compares against its references instead.
Step GraphicsRamp(CPpTest& page, Frames& f, const RampStep& s, const char* fileA, const char* fileB)
{
    MakeRamp(f.expected.data(), page.m_reference.Lines(), s.kind);
    // The ramp is kept in its own copy because CompareAgainst loads references into f.expected.
    // Each bank is loaded from the copy.
    const std::vector<uint8_t> ramp = f.expected;
    for (uint32_t bank : {kBankA, kBankB}) {
        if (!page.PumpMessages()) return Step::kAborted;
        const std::string line = std::string(bank == kBankA ? "-->Bank-A, " : "-->Bank-B, ") + s.name + " Ramp Test.";
        if (LoadImage(page, ramp.data(), bank, 0) < 0 && bank == kBankA) {
            page.PrintLine(line);
            page.PrintLine("Write to Frame Store Failed !");
            return Step::kFailed;
        }
        Capture(page, f.captured.data(), bank, kPreviewOutput);
        // With reference files, bank A compares against fileA and bank B against fileB. Otherwise
        // the capture is checked directly against the ramp.
        if (fileA) {
            if (const Step r = CompareAgainst(page, f, bank == kBankA ? fileA : fileB, false, line, false);
                r != Step::kPassed)
                return r;
            continue;
        }
        int errors = 0;
        uint32_t mask = 0;
        if (!page.m_reference.CheckYUV(f.expected.data(), f.captured.data(), s.component, &errors, &mask, false)) {
            page.PrintLine(line);
            return Step::kFailed;
        }
    }
    return Step::kPassed;
}

}  // namespace

HardwareTest GraphicsMixerTest(CPpTest& page)
{
    auto f = std::make_shared<Frames>();
    HardwareTest t;
    t.title = "Graphics Framestore Test:";
    t.button = testpage::kTestGraphics;
    t.prepare = [&page, f] { return AllocateFrames(page, *f); };
    t.pass = [&page, f] {
        // The reset and mixer defaults happen in pass here, not in prepare as in the other two
        // image tests.
        ZarDcReset(page.m_board, kResetImage);
        SendMixerDefaults(page);
        M2Source(page, 1);
        Preview(page, {{0, 6}});
        if (const Step r = GraphicsRamp(page, *f, {kLumaRamp, testref::kLuma, "Luma"}, nullptr, nullptr);
            r != Step::kPassed)
            return r;
        if (const Step r = GraphicsRamp(page, *f, {kChromaRamp, testref::kChroma, "Chroma"}, nullptr, nullptr);
            r != Step::kPassed)
            return r;
        // The alpha ramp uses preview words 0 = 7 and 1 = 1, instead of the luma and chroma ramps'
        // 6.
        Preview(page, {{0, 7}, {1, 1}});
        if (const Step r =
                GraphicsRamp(page, *f, {kAlphaRamp, testref::kAlpha, "Alpha"}, "GfxMix_0.crd", "GfxMix_1.crd");
            r != Step::kPassed)
            return r;
        if (!page.PumpMessages()) return Step::kAborted;
        Preview(page, {{0, 6}});
        LoadTestPattern(page, 35, kBankA, 0);
        Capture(page, f->captured.data(), kBankB, kPreviewOutput);
        if (const Step r = CompareAgainst(page, *f, "GfxMix_2.crd", false, "-->Bank-A, Matrix TSG.", false);
            r != Step::kPassed)
            return r;
        page.PrintLine("Passed.");

        page.PrintLine("Extended Mixer Testing:");
        struct Dissolve {
            uint32_t position;
            const char* file;
            const char* description;
        };
        // Each position matches its label as a fraction of 256. For example, 64 / 256 = 25%.
        static const Dissolve kDissolves[] = {{64, "GfxMix_3.crd", "-->Mix/Effects Layer: 25% Dissolve"},
                                              {128, "GfxMix_4.crd", "-->Mix/Effects Layer: 50% Dissolve"},
                                              {192, "GfxMix_5.crd", "-->Mix/Effects Layer: 75% Dissolve"}};
        LoadTestPattern(page, 2, kBankA, 0);
        LoadTestPattern(page, 8, kBankA, 1);
        M2Source(page, 0);
        for (const Dissolve& d : kDissolves) {
            if (!page.PumpMessages()) return Step::kAborted;
            // Only words 0, 1, 5 and 6 are changed, and the dissolve position goes in word 1.
            MixEffects(page, {{0, 0}, {1, d.position}, {5, 2}, {6, 4}});
            Capture(page, f->captured.data(), kBankB, kProgramOutput);
            if (const Step r = CompareAgainst(page, *f, d.file, false, d.description, false); r != Step::kPassed)
                return r;
        }

        if (!page.PumpMessages()) return Step::kAborted;
        LoadTestPattern(page, 12, kBankA, 0);
        LoadTestPattern(page, 10, kBankA, 1);
        M2Source(page, 0);
        // A failed upload shows in the comparison.
        wipeupload::UploadWipe(page, page.m_reference.Lines() == 576 ? wipeupload::kWipe625 : wipeupload::kWipe525);
        MixEffects(page, {{0, 1}, {2, 2047}, {4, 127}, {3, 0}, {5, 2}, {6, 4}});
        Capture(page, f->captured.data(), kBankB, kProgramOutput);
        if (const Step r = CompareAgainst(page, *f, "GfxMix_6.crd", false, "-->Mix/Effects Layer: Wipe Buffer", false);
            r != Step::kPassed)
            return r;

        if (!page.PumpMessages()) return Step::kAborted;
        LoadTestPattern(page, 4, kBankA, 0);
        LoadTestPattern(page, 2, kBankA, 1);
        M2Source(page, 0);
        MixEffects(page, {{0, 0}, {1, 0}, {5, 2}});
        DownstreamKey(page, {{4, 4}, {6, 4}, {3, 6}, {1, 1}, {0, 1}, {5, 92}});
        Capture(page, f->captured.data(), kBankB, kProgramOutput);
        // This comparison and the video mixer test's key and DVE stages are the only ones that
        // pass 'border' as true.
        if (const Step r =
                CompareAgainst(page, *f, "GfxMix_7.crd", true, "-->Downstream Key Layer: Key Graphics/Video", false);
            r != Step::kPassed)
            return r;

        // Reached only when every comparison passed. A failed or aborted run leaves the board with
        // the settings of the stage it stopped at.
        ZarDcReset(page.m_board, kResetImage);
        M2Source(page, 1);
        Preview(page, {{0, 2}});
        LoadTestPattern(page, 2, kBankA, 1);
        return Step::kPassed;
    };
    t.finish = [f] {
        // Clearing empties both frames; prepare sizes them again on the next run.
        f->expected.clear();
        f->captured.clear();
    };
    return t;
}

}  // namespace imagetests

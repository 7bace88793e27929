// The Test page's image operations against the simulated boards: the
// built-in wipe's upload (its reader and the checks that keep it inside its
// resource), the applet's own wipes packed at build time, the capture into
// a frame-store bank, each bank reading back exactly what was loaded into
// it, and the reference tests generating and then comparing their
// references on either standard.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "cpl/applet_strings.h"
#include "cpl/hardware_test/image_tests.h"
#include "cpl/hardware_test/test_page.h"
#include "cpl/hardware_test/wipe_upload.h"
#include "include/zarkd.h"
#include "sim/board.h"
#include "tests/cpl/applet_machine.h"
#include "tests/lib/play/wfx_encoder.h"

namespace {

using namespace testpage;
namespace script = user::script;

// Board 0 carries the DVE module, as the demo's does.
const bool registered = appletmachine::Register("cpl-image-tests", {}, true);

void RunPage(CPropertyPage& page, std::function<void(HWND)> step)
{
    bool ran = false;
    appletmachine::RunPage(page, {[&](HWND hwnd) { ran = true, step(hwnd); }});
    EXPECT_TRUE(ran);
}

// A wipe resource as the applet carries it: the 8 × 24, 32-bit preview
// whose header word after the width is 1, then the packed fields.
struct WipeResource {
    std::vector<uint16_t> samples;
    std::vector<uint8_t> bytes;
};

WipeResource MakeWipe(uint32_t linesAField)
{
    WipeResource w;
    w.samples = wfxenc::DiagonalWipe(linesAField);
    const std::vector<uint32_t> words = wfxenc::Pack(w.samples[0], wfxenc::Encode(w.samples));
    wfxenc::FileSpec spec;
    spec.lines = linesAField;
    spec.flags = 3 | ZAR_WFX_FLAG_PACKED;
    spec.preview.assign(8 * 24 * 4, 0x5A);
    spec.previewWidth = 8;
    spec.previewHeight = 24;
    spec.previewBits = 32;
    ZAR_WFX_HEADER h = wfxenc::Header(spec, uint32_t(words.size() * 4));
    h.Unnamed78 = 1;
    w.bytes.resize(sizeof h);
    std::memcpy(w.bytes.data(), &h, sizeof h);
    w.bytes.insert(w.bytes.end(), spec.preview.begin(), spec.preview.end());
    const auto* body = reinterpret_cast<const uint8_t*>(words.data());
    w.bytes.insert(w.bytes.end(), body, body + words.size() * 4);
    return w;
}

void PutU32(std::vector<uint8_t>& b, size_t offset, uint32_t v) { std::memcpy(b.data() + offset, &v, 4); }

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

class ImageTestsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetAppletModule(appletmachine::Module());
        // The applet's own wipes, as its module carries them (a test may
        // put another wipe in their place).
        wipeupload::RegisterBuiltInWipes(appletmachine::Module());
        appletmachine::Select(0);
        // A still input, as on a bench: the programme the references hold is
        // the same in every run.
        for (auto& board : appletmachine::hardware.boards) board->VideoIn().UseTestPattern();
    }
    void TearDown() override { appletmachine::Select(0); }
};

// The upload sends both fields of the unpacked wipe, marked in its first
// three bytes, in one frame transfer of the board's size, on either
// standard; the board driver takes it.
// The ramps the framestore tests load, pixel for pixel as the table of
// kinds gives them (bytes Cb, Y, Cr, alpha), over every line; an unknown
// kind and a flat colour without a colour leave the frame alone.
TEST(TestRamps, EachKindFillsEveryLineWithItsRamp)
{
    constexpr int kLines = 3;
    const uint8_t colour[4] = {1, 2, 3, 4};
    auto expected = [&](int kind, int x) -> std::array<int, 4> {
        const int ramp = x % 256, half = (x / 2) % 256;
        switch (kind) {
        case 0: return {128, ramp, 128, 255};
        case 1: return {128, std::clamp(ramp, 16, 235), 128, 255};
        case 2: return {1, 2, 3, 4};
        case 3: return {half, 128, 255 - half, 255};
        case 4: return {128, 128, 128, ramp};
        default: return {7, 7, 7, 7};  // left as it was
        }
    };
    for (int kind : {0, 1, 2, 3, 4, 5, -1}) {
        std::vector<uint8_t> frame(size_t(kLines) * 2880, 7);
        imagetests::MakeRamp(frame.data(), kLines, kind, colour);
        for (int line = 0; line < kLines; ++line)
            for (int x = 0; x < 720; ++x) {
                const uint8_t* p = &frame[size_t(line) * 2880 + size_t(x) * 4];
                const std::array<int, 4> e = expected(kind, x);
                ASSERT_EQ((std::array<int, 4>{p[0], p[1], p[2], p[3]}), e) << "kind " << kind << " line " << line << " x " << x;
            }
    }
    std::vector<uint8_t> frame(2880, 7);
    imagetests::MakeRamp(frame.data(), 1, imagetests::kFlatColour, nullptr);
    EXPECT_EQ(frame, std::vector<uint8_t>(2880, 7)) << "no colour, no fill";
}

TEST_F(ImageTestsTest, TheBuiltInWipeIsUnpackedAndUploadedForEitherStandard)
{
    struct Case {
        uint32_t board;
        int resource;
        uint32_t linesAField;
    };
    for (const Case& c : {Case{0, wipeupload::kWipe525, 243}, Case{1, wipeupload::kWipe625, 288}}) {
        const WipeResource wipe = MakeWipe(c.linesAField);
        ASSERT_TRUE(RegisterDataResource(appletmachine::Module(), UINT(c.resource), RT_RCDATA, wipe.bytes.data(),
                                         DWORD(wipe.bytes.size())));
        appletmachine::Select(c.board);
        CPpTest page;
        const hardwaretests::BoardAccess real = hardwaretests::RealBoard();
        std::vector<ZAR_BRS_DMA_COMMAND> sent;
        std::vector<uint8_t> data;
        bool accepted = false;
        page.m_access.control = [&](ZAR_BOARD b, uint32_t code, void* in, uint32_t inSize, void* out, uint32_t outSize) {
            if (code == IOCTL_ZAR_BRS_DMA_COMMAND) {
                sent.push_back(*static_cast<ZAR_BRS_DMA_COMMAND*>(in));
                const auto* p = reinterpret_cast<const uint8_t*>(uintptr_t(sent.back().HostAddress));
                data.assign(p, p + sent.back().ByteLength);
            }
            const bool ok = real.control(b, code, in, inSize, out, outSize);
            if (code == IOCTL_ZAR_BRS_DMA_COMMAND) accepted = ok;
            return ok;
        };
        RunPage(page, [&](HWND) {
            ASSERT_EQ(page.m_reference.Lines(), int(c.linesAField * 2));
            EXPECT_TRUE(wipeupload::UploadWipe(page, c.resource)) << "board " << c.board;
        });
        ASSERT_EQ(sent.size(), 1u) << "board " << c.board;
        EXPECT_EQ(sent[0].Kind, 1u);
        EXPECT_EQ(sent[0].FieldSynchronous, 0u);
        EXPECT_EQ(sent[0].Source, 0u);
        EXPECT_EQ(sent[0].ByteLength, c.linesAField * 2 * 1440);
        EXPECT_TRUE(accepted) << "the board driver takes the transfer";
        ASSERT_EQ(data.size(), wipe.samples.size() * 2);
        EXPECT_EQ(data[0], 0x00);
        EXPECT_EQ(data[1], 0x00);
        EXPECT_EQ(data[2], 0xA5);
        EXPECT_EQ(std::memcmp(data.data() + 3, reinterpret_cast<const uint8_t*>(wipe.samples.data()) + 3, data.size() - 3),
                  0)
            << "both fields as packed";
    }
}

// Every resource that is no packed wipe of the board's size, or whose
// preview or body would be read past its end, is refused before anything
// is sent.
TEST_F(ImageTestsTest, AWipeThatIsNotAPackedWipeOfTheBoardsSizeIsRefused)
{
    const WipeResource good = MakeWipe(243);
    const size_t body = sizeof(ZAR_WFX_HEADER) + 8 * 24 * 4;
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> change;
    };
    const Case cases[] = {
        {"packed size word 1", [](std::vector<uint8_t>& b) { PutU32(b, 64, 1); }},
        {"packed size word 0", [](std::vector<uint8_t>& b) { PutU32(b, 64, 0); }},
        {"no packed flag", [](std::vector<uint8_t>& b) { PutU32(b, 68, 3 | ZAR_WFX_FLAG_PREVIEW); }},
        {"no magic", [](std::vector<uint8_t>& b) { b[0] = 'X'; }},
        {"625 lines on a 525 board", [](std::vector<uint8_t>& b) { PutU32(b, 48, 288); }},
        {"first word is not the packed size", [body](std::vector<uint8_t>& b) { PutU32(b, body, 4); }},
        {"preview past the end", [](std::vector<uint8_t>& b) { b[76] = 0xFF, b[77] = 0xFF; }},
        {"body cut short", [](std::vector<uint8_t>& b) { b.resize(b.size() - 4); }},
        {"header cut short", [](std::vector<uint8_t>& b) { b.resize(80); }},
        {"stream without its end code", [](std::vector<uint8_t>& b) { PutU32(b, b.size() - 4, 0x80018001); }},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = good.bytes;
        c.change(bytes);
        ASSERT_TRUE(RegisterDataResource(appletmachine::Module(), UINT(wipeupload::kWipe525), RT_RCDATA, bytes.data(),
                                         DWORD(bytes.size())));
        CPpTest page;
        int sent = 0;
        page.m_access.control = [&](ZAR_BOARD, uint32_t, void*, uint32_t, void*, uint32_t) { return ++sent, true; };
        RunPage(page, [&](HWND) { EXPECT_FALSE(wipeupload::UploadWipe(page, wipeupload::kWipe525)) << c.what; });
        EXPECT_EQ(sent, 0) << c.what;
    }
    CPpTest page;
    RunPage(page, [&](HWND) { EXPECT_FALSE(wipeupload::UploadWipe(page, 999)) << "no such resource"; });
}

// Capturing into the bank on display first moves the display to the other
// bank; capturing into the other bank leaves it.
TEST_F(ImageTestsTest, CapturingIntoTheShownBankFirstMovesTheDisplay)
{
    CPpTest page;
    RunPage(page, [&](HWND) {
        std::vector<uint8_t> frame(page.m_reference.FrameBytes());
        ZAR_GFX_FRAMESTORE store{};
        ZarGfxGetFramestore(page.m_board, &store);
        store.Words[4] = imagetests::kBankA;
        ZarGfxSetFramestore(page.m_board, &store);
        EXPECT_GE(imagetests::Capture(page, frame.data(), imagetests::kBankB, imagetests::kProgramOutput), 0);
        ZarGfxGetFramestore(page.m_board, &store);
        EXPECT_EQ(store.Words[4], imagetests::kBankA) << "another bank stays on display";
        EXPECT_GE(imagetests::Capture(page, frame.data(), imagetests::kBankA, imagetests::kPreviewOutput), 0);
        ZarGfxGetFramestore(page.m_board, &store);
        EXPECT_EQ(store.Words[4], imagetests::kBankB);
    });
}

// The applet's own wipes, packed at build time: registered as RCDATA 162
// and 165, each with the 8 x 24, 32-bit preview (the u16 after the width
// being 1), unpacking to wipe levels of both fields and uploaded whole; the
// same wipe with its packed size word 1 is refused.
TEST_F(ImageTestsTest, TheAppletsOwnWipesUnpackAndUploadAndASizeWordOfOneIsRefused)
{
    struct Case {
        uint32_t board;
        int resource;
        uint32_t linesAField;
    };
    for (const Case& c : {Case{0, wipeupload::kWipe525, 243}, Case{1, wipeupload::kWipe625, 288}}) {
        wipeupload::RegisterBuiltInWipes(appletmachine::Module());
        HRSRC found = FindResourceA(appletmachine::Module(), MAKEINTRESOURCE(c.resource), RT_RCDATA);
        ASSERT_NE(found, nullptr) << c.resource;
        const auto* bytes = static_cast<const uint8_t*>(LockResource(LoadResource(appletmachine::Module(), found)));
        const std::vector<uint8_t> wipe(bytes, bytes + SizeofResource(appletmachine::Module(), found));
        ASSERT_GT(wipe.size(), 96u + 768u);
        auto u16 = [&](size_t at) { return uint16_t(wipe[at] | wipe[at + 1] << 8); };
        auto u32 = [&](size_t at) { return uint32_t(u16(at) | uint32_t(u16(at + 2)) << 16); };
        EXPECT_EQ(std::string(wipe.begin(), wipe.begin() + 4), "DWFX");
        EXPECT_EQ(u32(44), 720u);
        EXPECT_EQ(u32(48), c.linesAField);
        EXPECT_EQ(u32(68) & 12, 12u) << "a preview and a packed body";
        EXPECT_EQ(u16(76), 8);
        EXPECT_EQ(u16(78), 1);
        EXPECT_EQ(u16(80), 32);
        EXPECT_EQ(u16(82), 24);
        EXPECT_EQ(96 + 768 + u32(64), wipe.size()) << "the packed body fills the rest";

        appletmachine::Select(c.board);
        CPpTest page;
        const hardwaretests::BoardAccess real = hardwaretests::RealBoard();
        std::vector<uint16_t> levels;
        int sent = 0;
        page.m_access.control = [&](ZAR_BOARD b, uint32_t code, void* in, uint32_t inSize, void* out, uint32_t outSize) {
            if (code == IOCTL_ZAR_BRS_DMA_COMMAND) {
                const auto& command = *static_cast<ZAR_BRS_DMA_COMMAND*>(in);
                const auto* p = reinterpret_cast<const uint16_t*>(uintptr_t(command.HostAddress));
                levels.assign(p, p + command.ByteLength / 2);
                ++sent;
            }
            return real.control(b, code, in, inSize, out, outSize);
        };
        RunPage(page, [&](HWND) {
            EXPECT_TRUE(wipeupload::UploadWipe(page, c.resource)) << c.resource;
            std::vector<uint8_t> sizeWordOne = wipe;
            sizeWordOne[64] = 1, sizeWordOne[65] = sizeWordOne[66] = sizeWordOne[67] = 0;
            ASSERT_TRUE(RegisterDataResource(appletmachine::Module(), UINT(c.resource), RT_RCDATA, sizeWordOne.data(),
                                             DWORD(sizeWordOne.size())));
            EXPECT_FALSE(wipeupload::UploadWipe(page, c.resource)) << "packed size word 1";
        });
        wipeupload::RegisterBuiltInWipes(appletmachine::Module());
        ASSERT_EQ(sent, 1);
        ASSERT_EQ(levels.size(), size_t(720) * c.linesAField * 2);
        // Past the marked first word, every sample is a wipe level, and the
        // wipe opens from the centre: low there, high at the corners.
        EXPECT_TRUE(std::all_of(levels.begin() + 2, levels.end(), [](uint16_t v) { return v <= 4095; }));
        const size_t centre = size_t(c.linesAField / 2) * 720 + 360;
        EXPECT_LT(levels[centre], 100);
        EXPECT_GT(levels[720 * 2], 3500);
        EXPECT_GT(levels.back(), 3500);
    }
}

// The tests that compare against references, on either standard: with
// "Generate Reference Data" each writes its files (the mixer test
// "VideoMix_0.crd" to "VideoMix_5.crd", the graphics test "GfxMix_0.crd" to
// "GfxMix_7.crd" after its ramps passed exactly through the preview, the
// framestore test "VideoFs_0.crd" after its ramps read back exactly) and
// passes; a second run compares against them and passes again.
TEST_F(ImageTestsTest, EachReferenceTestWritesItsReferencesThenPassesAgainstThem)
{
    struct Case {
        const char* what;
        testpage::HardwareTest (*make)(CPpTest&);
        std::vector<std::string> files;
        std::vector<std::string> generating;  // the log of the generating run
        std::vector<std::string> comparing;
    };
    auto files = [](const std::string& stem, int count) {
        std::vector<std::string> names;
        for (int k = 0; k < count; ++k) names.push_back(stem + std::to_string(k) + ".crd");
        return names;
    };
    auto generated = [](const std::vector<std::string>& names, size_t from, size_t to) {
        std::vector<std::string> lines;
        for (size_t k = from; k < to; ++k) lines.push_back("Generating reference data: " + names[k] + ".");
        return lines;
    };
    const std::vector<std::string> mix = files("VideoMix_", 6), gfx = files("GfxMix_", 8), fs = files("VideoFs_", 1);
    auto join = [](std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> all;
        for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    const Case cases[] = {
        {"mixer", imagetests::VideoMixerTest, mix,
         join({{"Video Mixer Testing:"}, generated(mix, 0, 6), {"Passed."}}),
         {"Video Mixer Testing:", "Passed."}},
        {"graphics", imagetests::GraphicsMixerTest, gfx,
         join({{"Graphics Framestore Test:"}, generated(gfx, 0, 3), {"Passed.", "Extended Mixer Testing:"},
               generated(gfx, 3, 8), {"Passed."}}),
         {"Graphics Framestore Test:", "Passed.", "Extended Mixer Testing:", "Passed."}},
        {"framestore", imagetests::VideoFramestoreTest, fs,
         join({{"Video Framestore R/W Testing:"}, generated(fs, 0, 1), {"Passed."}}),
         {"Video Framestore R/W Testing:", "Passed."}},
    };
    for (const Case& c : cases) {
        const std::vector<std::string>& names = c.files;
        for (uint32_t board : {0u, 1u}) {
            SCOPED_TRACE(testing::Message() << c.what << " test, board " << board);
            appletmachine::Select(board);
            CPpTest page;
            RunPage(page, [&](HWND hwnd) {
                // A failure prints its lines rather than opening error maps.
                CheckDlgButton(hwnd, kShowErrorSyndrome, BST_UNCHECKED);
                for (const std::string& name : names) DeleteFileA(page.m_reference.FramePath(name).c_str());
                CheckDlgButton(hwnd, kGenerate, BST_CHECKED);
                SetDlgItemText(hwnd, kLog, "");
                EXPECT_TRUE(page.RunTest(c.make(page))) << script::Text(GetDlgItem(hwnd, kLog));
                for (const std::string& name : names)
                    EXPECT_NE(GetFileAttributesA(page.m_reference.FramePath(name).c_str()), INVALID_FILE_ATTRIBUTES)
                        << name;
                EXPECT_EQ(Lines(script::Text(GetDlgItem(hwnd, kLog))), c.generating);

                CheckDlgButton(hwnd, kGenerate, BST_UNCHECKED);
                SetDlgItemText(hwnd, kLog, "");
                EXPECT_TRUE(page.RunTest(c.make(page))) << script::Text(GetDlgItem(hwnd, kLog));
                EXPECT_EQ(Lines(script::Text(GetDlgItem(hwnd, kLog))), c.comparing);
            });
        }
    }
}

// The mixer tests tell a sound board from one with a dead unit: with the
// references generated on the sound board, breaking one unit of the
// simulated board at a time fails the stage that tests it (every stage
// before it passing, each test stopping at its first failure) and leaves
// the test whose stages do not use it passing; the sound board then passes
// both again.
TEST_F(ImageTestsTest, BreakingOneUnitFailsTheStageThatTestsItAndNoOther)
{
    using Unit = sim::EffectUnits::Unit;
    constexpr const char* kPasses = nullptr;
    const struct {
        Unit unit;
        const char* mixerStage;     // the mixer test's failing stage, or none
        const char* graphicsStage;  // the graphics test's
    } cases[] = {
        {Unit::kMasterFade, "-->Program Output: (Master Fader = Black)", kPasses},
        {Unit::kMixEffects, "-->Program Output: Source = Mix/Effects.", "-->Mix/Effects Layer: 25% Dissolve"},
        {Unit::kDveKey, "-->Program Output: Source = DVE Layer.", kPasses},
        {Unit::kWipe, kPasses, "-->Mix/Effects Layer: Wipe Buffer"},
        {Unit::kUvFilter, "-->Program Output (UV Filter ON): Source = Mix/Effects.", kPasses},
        {Unit::kDownstreamKey, "-->Program Output: Source = Downstream Key.",
         "-->Downstream Key Layer: Key Graphics/Video"},
    };
    const struct {
        const char* what;
        testpage::HardwareTest (*make)(CPpTest&);
    } tests[] = {{"mixer", imagetests::VideoMixerTest}, {"graphics", imagetests::GraphicsMixerTest}};
    sim::EffectUnits& units = appletmachine::hardware.boards[0]->Effects();
    CPpTest page;
    RunPage(page, [&](HWND hwnd) {
        CheckDlgButton(hwnd, kShowErrorSyndrome, BST_UNCHECKED);
        CheckDlgButton(hwnd, kGenerate, BST_CHECKED);
        for (const auto& t : tests)
            ASSERT_TRUE(page.RunTest(t.make(page))) << t.what << ": " << script::Text(GetDlgItem(hwnd, kLog));
        CheckDlgButton(hwnd, kGenerate, BST_UNCHECKED);
        for (const auto& c : cases) {
            units.SetUnitDead(c.unit, true);
            for (const auto& t : tests) {
                const char* stage = t.make == imagetests::VideoMixerTest ? c.mixerStage : c.graphicsStage;
                SCOPED_TRACE(testing::Message() << "unit " << int(c.unit) << ", " << t.what << " test");
                SetDlgItemText(hwnd, kLog, "");
                const bool passed = page.RunTest(t.make(page));
                const std::vector<std::string> log = Lines(script::Text(GetDlgItem(hwnd, kLog)));
                EXPECT_EQ(passed, stage == kPasses) << script::Text(GetDlgItem(hwnd, kLog));
                if (stage == kPasses) continue;
                EXPECT_NE(std::find(log.begin(), log.end(), stage), log.end()) << script::Text(GetDlgItem(hwnd, kLog));
                EXPECT_EQ(log.back(), "***** FAILED *****");
            }
            units.SetUnitDead(c.unit, false);
        }
        for (const auto& t : tests) {
            SetDlgItemText(hwnd, kLog, "");
            EXPECT_TRUE(page.RunTest(t.make(page))) << t.what << ": " << script::Text(GetDlgItem(hwnd, kLog));
        }
    });
}

// Each mixer test sets up the programme it compares: whatever the board's
// mixer was left showing (a key layer on, a mix with the live input, a
// wipe), both pass against the references of a run that started from
// rest, run after run.
TEST_F(ImageTestsTest, TheMixerTestsPassWhateverTheMixerWasLeftShowing)
{
    struct Leftover {
        const char* what;
        std::function<void(ZAR_BOARD)> set;
    };
    auto record = [](std::initializer_list<int32_t> words) {
        std::vector<int32_t> r(9, 0);
        std::copy(words.begin(), words.end(), r.begin());
        return r;
    };
    const Leftover leftovers[] = {
        {"the downstream key on store A",
         [&](ZAR_BOARD b) { ZarMixSetDownStreamKey(b, record({1, 2, 0, 7, 4, 0, 0, 0, 255}).data()); }},
        {"the DVE layer on", [&](ZAR_BOARD b) { ZarMixSetDve(b, record({1, 2, 0, 7, 2, 0, 0, 0, 255}).data()); }},
        {"a dissolve with the live input",
         [&](ZAR_BOARD b) { ZarMixSetMixEffects(b, record({0, 100, 0, 0, 0, 3, 4, 0, 0}).data()); }},
        {"a wipe", [&](ZAR_BOARD b) { ZarMixSetMixEffects(b, record({1, 0, 1000, 0, 127, 2, 4, 0, 0}).data()); }},
    };
    const struct {
        const char* what;
        testpage::HardwareTest (*make)(CPpTest&);
    } tests[] = {{"mixer", imagetests::VideoMixerTest}, {"graphics", imagetests::GraphicsMixerTest}};
    CPpTest page;
    RunPage(page, [&](HWND hwnd) {
        CheckDlgButton(hwnd, kShowErrorSyndrome, BST_UNCHECKED);
        CheckDlgButton(hwnd, kGenerate, BST_CHECKED);
        for (const auto& t : tests)
            ASSERT_TRUE(page.RunTest(t.make(page))) << t.what << ": " << script::Text(GetDlgItem(hwnd, kLog));
        CheckDlgButton(hwnd, kGenerate, BST_UNCHECKED);
        for (const Leftover& l : leftovers)
            for (const auto& t : tests) {
                l.set(page.m_board);
                SetDlgItemText(hwnd, kLog, "");
                EXPECT_TRUE(page.RunTest(t.make(page)))
                    << t.what << " test after " << l.what << ": " << script::Text(GetDlgItem(hwnd, kLog));
            }
    });
}

// The references a sound board gives: each programme stage's picture
// differs from the stage's before it, so no stage can pass on the picture
// of another; the dissolves are linear in their level (the 50 % picture
// is the mean of the 25 % and 75 % ones), and the last mix/effects stage
// shows route A, the video frame store's bank A, with the store's luma
// exactly and its chroma smoothed along the line by (1, 2, 1) / 4, which
// visibly changes the pattern's chroma bursts.
TEST_F(ImageTestsTest, EachProgrammeStagesReferenceIsAPictureOfItsOwn)
{
    CPpTest page;
    RunPage(page, [&](HWND hwnd) {
        CheckDlgButton(hwnd, kShowErrorSyndrome, BST_UNCHECKED);
        CheckDlgButton(hwnd, kGenerate, BST_CHECKED);
        ASSERT_TRUE(page.RunTest(imagetests::VideoMixerTest(page))) << script::Text(GetDlgItem(hwnd, kLog));
        // The mixer test's last load, pattern 24, is in the frame store's bank A.
        std::vector<uint8_t> bankA(page.m_reference.FrameBytes());
        {
            BITMAPINFOHEADER header{};
            uint32_t read[6] = {1, imagetests::kBankA, 17, uint32_t(uintptr_t(&header)),
                                uint32_t(uintptr_t(bankA.data())), 0};
            ASSERT_EQ(ZarGfxReadFramestore(page.m_board, read), 0);
        }
        ASSERT_TRUE(page.RunTest(imagetests::GraphicsMixerTest(page))) << script::Text(GetDlgItem(hwnd, kLog));
        CheckDlgButton(hwnd, kGenerate, BST_UNCHECKED);
        EXPECT_EQ(appletmachine::hardware.boards[0]->Effects().WipeStore().size(), size_t(486) * 1440)
            << "the wipe stage's pattern on the board";

        auto load = [&](const std::string& name) {
            std::vector<uint8_t> frame(page.m_reference.FrameBytes());
            EXPECT_TRUE(page.m_reference.LoadCompressedYuv(frame.data(), name)) << name;
            return frame;
        };
        // Luma and chroma (bytes 0-2 of a pixel) that differ between two frames.
        auto differing = [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
            size_t n = 0;
            for (size_t i = 0; i < a.size(); ++i)
                if (i % 4 != 3 && a[i] != b[i]) ++n;
            return n;
        };
        const char* stages[] = {"VideoMix_0.crd", "VideoMix_1.crd", "VideoMix_2.crd", "VideoMix_3.crd",
                                "VideoMix_4.crd", "VideoMix_5.crd", "GfxMix_2.crd",   "GfxMix_3.crd",
                                "GfxMix_4.crd",   "GfxMix_5.crd",   "GfxMix_6.crd",   "GfxMix_7.crd"};
        for (size_t k = 1; k < std::size(stages); ++k)
            EXPECT_GT(differing(load(stages[k - 1]), load(stages[k])), 1000u)
                << stages[k] << " against " << stages[k - 1];

        const std::vector<uint8_t> d25 = load("GfxMix_3.crd"), d50 = load("GfxMix_4.crd"), d75 = load("GfxMix_5.crd");
        size_t offMean = 0, y = 0;
        for (size_t i = 1; i < d50.size(); i += 4, ++y)
            if (std::abs(2 * int(d50[i]) - int(d25[i]) - int(d75[i])) > 2) ++offMean;
        EXPECT_EQ(offMean, 0u) << "of " << y << " luma samples, the 50 % one not the mean of 25 % and 75 %";

        const std::vector<uint8_t> routeA = load("VideoMix_5.crd");
        size_t lumaOff = 0, chromaOff = 0, chromaFiltered = 0;
        for (size_t i = 0; i < bankA.size(); i += 4) lumaOff += routeA[i + 1] != bankA[i + 1];
        // Chroma is carried on the even pixels; the line's ends repeat its end samples.
        constexpr size_t kLineBytes = 720 * 4, kPairBytes = 8;
        for (size_t line = 0; line < bankA.size() / kLineBytes; ++line)
            for (size_t pair = 0; pair < 360; ++pair)
                for (size_t component : {0u, 2u}) {
                    auto at = [&](size_t p) { return int(bankA[line * kLineBytes + p * kPairBytes + component]); };
                    const int left = at(pair > 0 ? pair - 1 : 0), right = at(pair < 359 ? pair + 1 : 359);
                    const int smoothed = (left + 2 * at(pair) + right + 2) / 4;
                    const int shown = routeA[line * kLineBytes + pair * kPairBytes + component];
                    chromaOff += std::abs(shown - smoothed) > 1;
                    chromaFiltered += shown != at(pair);
                }
        EXPECT_EQ(lumaOff, 0u) << "the luma of route A";
        EXPECT_EQ(chromaOff, 0u) << "the chroma of route A against bank A's smoothed";
        EXPECT_GT(chromaFiltered, 10000u) << "chroma samples the filter changed";
    });
}

// Every byte 0-255 of the luma and the key, and each pair's chroma, read
// back exactly from the bank it was loaded into, on either standard (the
// two banks' pictures differ, so a read of the wrong bank shows).
TEST_F(ImageTestsTest, EachBankReadsBackEveryByteItWasLoadedWith)
{
    for (uint32_t board : {0u, 1u}) {
        appletmachine::Select(board);
        CPpTest page;
        RunPage(page, [&](HWND) {
            const int lines = page.m_reference.Lines();
            const size_t bytes = page.m_reference.FrameBytes();
            std::vector<uint8_t> pictures[2] = {std::vector<uint8_t>(bytes), std::vector<uint8_t>(bytes)};
            for (int b = 0; b < 2; ++b)
                for (int line = 0; line < lines; ++line)
                    for (int x = 0; x < 720; ++x) {
                        uint8_t* p = &pictures[b][(size_t(line) * 720 + x) * 4];
                        // The same on both lines of a pair: the load's and the read's field
                        // order differ at 525 lines.
                        const int v = (x + line / 2 + 97 * b) % 256, pair = (x / 2 + line / 2 + 41 * b) % 256;
                        p[0] = uint8_t(pair), p[1] = uint8_t(v), p[2] = uint8_t(255 - pair), p[3] = uint8_t(255 - v);
                    }
            const uint32_t banks[2] = {imagetests::kBankA, imagetests::kBankB};
            for (int b = 0; b < 2; ++b) {
                BITMAPINFOHEADER header{};
                header.biSize = sizeof header;
                header.biWidth = 720;
                header.biHeight = lines;
                header.biBitCount = 32;
                header.biSizeImage = uint32_t(bytes);
                ZAR_GFX_LOAD_IMAGE load{};
                load.Words[0] = 1;
                load.Words[1] = banks[b];
                load.Words[2] = 1;
                load.Words[4] = 1;
                load.Words[5] = uint32_t(uintptr_t(&header));
                load.Words[6] = 1;  // bottom line first, as the read gives it back
                load.Words[7] = 17;
                load.Words[10] = uint32_t(uintptr_t(pictures[b].data()));
                ASSERT_EQ(ZarGfxLoadImage(page.m_board, &load), 0) << "board " << board;
                std::vector<uint8_t> read(bytes, 0xEE);
                BITMAPINFOHEADER readHeader{};
                uint32_t record[6] = {1, banks[b], 17, uint32_t(uintptr_t(&readHeader)), uint32_t(uintptr_t(read.data())),
                                      0};
                ASSERT_EQ(ZarGfxReadFramestore(page.m_board, record), 0);
                size_t wrong = 0;
                for (size_t px = 0; px < bytes / 4; ++px) {
                    const uint8_t* want = &pictures[b][px * 4];
                    const uint8_t* got = &read[px * 4];
                    const bool even = px % 2 == 0;
                    if (got[1] != want[1] || got[3] != want[3] || (even && (got[0] != want[0] || got[2] != want[2])))
                        ++wrong;
                }
                EXPECT_EQ(wrong, 0u) << "board " << board << ", bank " << banks[b];
            }
        });
    }
}

}  // namespace

// The hardware test's reference data on the window layer's test machine:
// the frame comparer's counts, masks, texts and error maps, the .crd and
// .ard files where the tests keep them (a frame of the other standard and
// a short audio file refused), the conversion for display and the audio
// comparer's alignment search and its two modes.
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "cpl/applet_strings.h"
#include "cpl/hardware_test/image_preview_dlg.h"
#include "platform/user/choose_color.h"
#include "cpl/hardware_test/test_reference.h"
#include "tests/platform/user/ui_test.h"

namespace {

using namespace testref;
namespace script = user::script;

// Fixed module handle that SetUp passes to RegisterAppletResources before each test.
HINSTANCE const kModule = reinterpret_cast<HINSTANCE>(0x6163);

// One recorded ShowImage call: its own copy of the BGRX pixels, the size and the title, so a test
// can inspect a map after the call has returned.
struct Shown {
    std::vector<uint8_t> image;
    int width, height;
    std::string title;
};

// TestHost double that records output rather than showing it: PrintLine appends to lines,
// ShowImage appends to shown, and message boxes get no owner window.
class Host : public TestHost {
public:
    void PrintLine(const std::string& text) override { lines.push_back(text); }
    HWND MessageOwner() override { return nullptr; }
    void ShowImage(const std::vector<uint8_t>& bgrx, int width, int height, const std::string& title) override
    {
        // The aggregate is built from the const reference, so the vector is copied into shown.
        shown.push_back({bgrx, width, height, title});
    }
    std::vector<std::string> lines;
    std::vector<Shown> shown;
};

class TestReference : public ::testing::Test {
protected:
    // Every test starts the same way. Paths are built under C:\Kiv. Beeps and answered boxes left
    // by an earlier test are drained. Every message box answers IDOK, so failing loads return
    // instead of waiting.
    void SetUp() override
    {
        RegisterAppletResources(kModule);
        reference_.SetBaseFolder("C:\\Kiv");
        script::TakeBeeps();
        script::AnswerMessageBoxes(IDOK);
        script::TakeAnsweredMessageBoxes();
    }
    // Clears the scripted answer so IDOK does not carry into tests outside this fixture.
    void TearDown() override { script::AnswerMessageBoxes(0); }

    // One whole frame sized by the current standard. It must be called again after SetStandard to
    // get the other size.
    std::vector<uint8_t> Frame(uint8_t fill = 0x80) const { return std::vector<uint8_t>(reference_.FrameBytes(), fill); }
    // Four bytes per pixel: [0] Cb, [1] Y, [2] Cr, [3] alpha, as the tests below use them.
    // Pixel(f, 100, 33) is byte 100 * kBytesPerLine + 132.
    static uint8_t* Pixel(std::vector<uint8_t>& f, int line, int x) { return &f[size_t(line) * kBytesPerLine + x * 4]; }
    // Texts of the boxes answered since the last take; taking them also empties the list, so each
    // call sees only new boxes.
    std::vector<std::string> Boxes()
    {
        std::vector<std::string> texts;
        for (const auto& box : script::TakeAnsweredMessageBoxes()) texts.push_back(box.text);
        return texts;
    }

    // host_ must stay declared above reference_, because members are built in declaration order
    // and reference_ is constructed from host_.
    Host host_;
    CTestReference reference_{host_};
};

// X marks a set bit and bit 7 prints first, so 0x10 puts X fourth from the left. With true,
// sixteen bits print as two bytes joined by a colon.
TEST(TestReferenceMasks, MasksPrintFromTheHighBitWithAColonBetweenBytes)
{
    EXPECT_EQ(MaskText(0x10), "000X0000");
    EXPECT_EQ(MaskText(0x09), "0000X00X");
    EXPECT_EQ(MaskText(0x40), "0X000000");
    EXPECT_EQ(MaskText(0x8001, true), "X0000000:0000000X");
}

TEST_F(TestReference, AnIdenticalFramePassesSilentlyAndOneLumaByteFailsWithItsCountAndMask)
{
    std::vector<uint8_t> ref = Frame(), cap = Frame();
    int errors = -1;
    uint32_t mask = 99;
    reference_.showErrorSyndrome = false;
    // The last argument is the border flag, which is off here. Identical frames give no count, no
    // mask, no line and no beep.
    EXPECT_TRUE(reference_.CheckYUV(ref.data(), cap.data(), kLuma, &errors, &mask, false));
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(mask, 0u);
    EXPECT_TRUE(host_.lines.empty());
    EXPECT_TRUE(script::TakeBeeps().empty());

    // Luma 0x00 against 0x10 XORs to 0x10, so the mask prints as 000X0000 and one beep sounds.
    Pixel(ref, 100, 33)[1] = 0x00;
    Pixel(cap, 100, 33)[1] = 0x10;
    EXPECT_FALSE(reference_.CheckYUV(ref.data(), cap.data(), kLuma, &errors, &mask, false));
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(host_.lines, (std::vector<std::string>{"Luma Data Failed, Found 1 Luma Errors",
                                                     "Data Fail Mask: 000X0000"}));
    EXPECT_EQ(script::TakeBeeps().size(), 1u);
    EXPECT_TRUE(host_.shown.empty()) << "no maps without the error syndrome";
}

TEST_F(TestReference, EachComponentCodeComparesItsOwnBytes)
{
    reference_.showErrorSyndrome = false;
    std::vector<uint8_t> ref = Frame(), cap = Frame();
    // Pixel 11 is odd and chroma is compared only on even pixels, so both changed bytes here go
    // unnoticed by kChroma.
    Pixel(cap, 3, 11)[0] = 0x81;  // Cb of an odd pixel: not compared
    Pixel(cap, 3, 11)[2] = 0x81;
    int errors = 0;
    uint32_t mask = 0;
    EXPECT_TRUE(reference_.CheckYUV(ref.data(), cap.data(), kChroma, &errors, &mask, false));
    // Cr 0x80 against 0x89 XORs to 0x09 (0000X00X). Alpha 0x80 against 0x00 XORs to 0x80.
    Pixel(cap, 3, 10)[2] = 0x89;  // Cr of an even pixel
    Pixel(cap, 5, 1)[3] = 0x00;   // alpha
    const struct {
        int code;
        int errors;
        uint32_t mask;
        const char* line;
    } cases[] = {
        {kChroma, 1, 0x09, "Chroma Data Failed, Found 1 Luma Errors"},
        {kAlpha, 1, 0x80, "Alpha Data Failed, Found 1 Alpha Errors"},
        {kLumaAndChroma, 1, 0x09, nullptr},
    };
    // Each code is checked against the same pair of frames, so its count and mask show which bytes
    // it reads. Luma is untouched, so kLumaAndChroma reports only the chroma mask 0x09.
    for (const auto& c : cases) {
        host_.lines.clear();
        EXPECT_FALSE(reference_.CheckYUV(ref.data(), cap.data(), c.code, &errors, &mask, false)) << c.code;
        EXPECT_EQ(errors, c.errors) << c.code;
        EXPECT_EQ(mask, c.mask) << c.code;
        if (c.line) EXPECT_EQ(host_.lines, (std::vector<std::string>{c.line, "Data Fail Mask: " + MaskText(c.mask)}));
        else EXPECT_TRUE(host_.lines.empty()) << "code " << c.code << " prints nothing";
    }
    // The absolute codes look at the first buffer only.
    std::vector<uint8_t> black(reference_.FrameBytes());
    // Per pixel: Cb 128, Y 16, Cr 128, alpha 255. Each absolute code passes on this whatever cap
    // holds.
    for (size_t i = 0; i < black.size(); i += 4) black[i] = 128, black[i + 1] = 16, black[i + 2] = 128, black[i + 3] = 255;
    for (int code : {kBlackLuma, kNeutralChroma, kOpaqueAlpha})
        EXPECT_TRUE(reference_.CheckYUV(black.data(), cap.data(), code, &errors, &mask, false)) << code;
    // Y 17 against 16 gives mask 1. Alpha 250 against 255 gives 255 ^ 250 = 5. The Cb change sits
    // on odd pixel 1, so kNeutralChroma still passes.
    Pixel(black, 0, 0)[1] = 17;
    Pixel(black, 0, 1)[0] = 0;  // odd: no chroma there
    Pixel(black, 1, 0)[3] = 250;
    EXPECT_FALSE(reference_.CheckYUV(black.data(), cap.data(), kBlackLuma, &errors, &mask, false));
    EXPECT_EQ(mask, 16u ^ 17u);
    EXPECT_TRUE(reference_.CheckYUV(black.data(), cap.data(), kNeutralChroma, &errors, &mask, false));
    EXPECT_FALSE(reference_.CheckYUV(black.data(), cap.data(), kOpaqueAlpha, &errors, &mask, false));
    EXPECT_EQ(mask, 5u);
}

TEST_F(TestReference, TheBorderFlagSkipsFourFieldLinesAndSixteenPixelsAtEachEdge)
{
    reference_.showErrorSyndrome = false;
    const int F = reference_.Lines() / 2;
    const struct {
        int line, x;
        bool inside;
    } cases[] = {{7, 100, false}, {8, 100, true}, {9, 100, true}, {2 * (F - 5) + 1, 100, true},
                 {2 * (F - 4), 100, false}, {100, 15, false}, {100, 16, true}, {100, 703, true}, {100, 704, false}};
    for (const auto& c : cases) {
        std::vector<uint8_t> ref = Frame(), cap = Frame();
        // XOR 1 flips only the lowest luma bit, a one-count error.
        Pixel(cap, c.line, c.x)[1] ^= 1;
        int errors = 0;
        uint32_t mask = 0;
        host_.lines.clear();
        EXPECT_EQ(reference_.CheckYUV(ref.data(), cap.data(), kLuma, &errors, &mask, true), !c.inside)
            << c.line << "," << c.x;
        // Without the border flag the same single error fails at every position.
        EXPECT_FALSE(reference_.CheckYUV(ref.data(), cap.data(), kLuma, &errors, &mask, false));
    }
}

TEST_F(TestReference, AFailureWithTheErrorSyndromeShowsTheMapAndTheReadBack)
{
    std::vector<uint8_t> ref = Frame(), cap = Frame();
    Pixel(cap, 10, 20)[1] = 0x80 - 3;  // luma -3
    // Even pixel 40: the raw map keeps 2, because Cr's mark is written after Cb's.
    Pixel(cap, 12, 40)[0] = 0x80 + 7;  // Cb +7, then Cr +2 replaces it
    Pixel(cap, 12, 40)[2] = 0x80 + 2;
    int errors = 0;
    uint32_t mask = 0;
    EXPECT_FALSE(reference_.CheckYUV(ref.data(), cap.data(), kLuma, &errors, &mask, false));
    ASSERT_EQ(host_.shown.size(), 2u);
    EXPECT_EQ(host_.shown[0].title, "Y Error Raw");
    EXPECT_EQ(host_.shown[0].width, 720);
    EXPECT_EQ(host_.shown[0].height, reference_.Lines());
    const uint8_t* mapped = &host_.shown[0].image[(10 * 720 + 20) * 4];
    EXPECT_EQ(std::vector<int>(mapped, mapped + 3), (std::vector<int>{3, 3, 3}));
    EXPECT_EQ(host_.shown[1].title, "YUV Data Read Back (As RGB)");

    host_.shown.clear();
    // With highlighting, each error pixel turns pure red (B 0, G 0, R 255) and the title gains
    // "Hilited".
    reference_.hiliteErrors = true;
    EXPECT_FALSE(reference_.CheckYUV(ref.data(), cap.data(), kChroma, &errors, &mask, false));
    ASSERT_EQ(host_.shown.size(), 2u);
    EXPECT_EQ(host_.shown[0].title, "UV Error - Hilited");
    mapped = &host_.shown[0].image[(12 * 720 + 40) * 4];
    EXPECT_EQ(std::vector<int>(mapped, mapped + 3), (std::vector<int>{0, 0, 255}));
    // The last argument chooses raw (false) or highlighted (true) marks.
    const std::vector<uint8_t> raw = ErrorMap(ref.data(), cap.data(), reference_.Lines(), kChroma, false);
    EXPECT_EQ(raw[(12 * 720 + 40) * 4], 2) << "Cr's mark replaces Cb's";
    EXPECT_EQ(raw[(12 * 720 + 41) * 4], 0) << "odd pixels stay black";
}

TEST_F(TestReference, YuvToRgbUsesStudioRangeAndAveragesOddPixelsChroma)
{
    std::vector<uint8_t> f = Frame();
    auto set = [&](int x, int cb, int y, int cr) {
        uint8_t* p = Pixel(f, 0, x);
        p[0] = uint8_t(cb), p[1] = uint8_t(y), p[2] = uint8_t(cr);
    };
    set(0, 128, 235, 128);
    set(2, 128, 16, 128);
    set(4, 240, 126, 128);
    set(6, 90, 81, 240);
    set(8, 100, 0, 200);
    set(9, 0, 100, 0);  // odd: takes (100 + 103) / 2 and (200 + 51) / 2
    set(10, 103, 0, 51);
    set(718, 20, 0, 30);
    set(719, 99, 60, 99);  // the last pixel takes pixel 718's chroma
    // The output has the frame's layout. Alpha is always written as 255.
    std::vector<uint8_t> rgb(f.size());
    YuvToRgb(f.data(), reference_.Lines(), rgb.data());
    const struct {
        int x, b, g, r;
    } cases[] = {{0, 255, 255, 255}, {2, 0, 0, 0}, {4, 255, 84, 128}, {6, 0, 0, 254}, {9, 43, 111, 93}, {719, 0, 173, 0}};
    for (const auto& c : cases) {
        const uint8_t* p = &rgb[c.x * 4];
        EXPECT_EQ(std::vector<int>(p, p + 4), (std::vector<int>{c.b, c.g, c.r, 255})) << c.x;
    }
}

TEST_F(TestReference, FrameReferencesLiveInTheirStandardsFolderAndOnlyTheirOwnSizeLoads)
{
    // A new CTestReference files frames under the NTSC folder; SetStandard(true) below switches it
    // to PAL.
    EXPECT_EQ(reference_.FramePath("VideoFs_0.crd"), "C:\\Kiv\\KIVTestPatterns\\NTSC\\VideoFs_0.crd");
    std::vector<uint8_t> frame = Frame();
    // A pattern that changes from byte to byte and line to line, so a misplaced byte cannot
    // compare equal.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 7 + i / 2880);
    ASSERT_TRUE(reference_.SaveCompressedYuv(frame.data(), "Same.crd"));
    EXPECT_EQ(host_.lines, std::vector<std::string>{"Generating reference data: Same.crd."});
    std::vector<uint8_t> back = Frame(0);
    EXPECT_TRUE(reference_.LoadCompressedYuv(back.data(), "Same.crd"));
    EXPECT_EQ(back, frame);
    // The file is the bare zlib stream of the frame.
    std::vector<uint8_t> packed(frame.size() * 2);
    uLongf length = uLongf(packed.size());
    ASSERT_EQ(compress(packed.data(), &length, frame.data(), uLong(frame.size())), Z_OK);
    HANDLE file = CreateFileA("C:\\Kiv\\KIVTestPatterns\\NTSC\\Same.crd", GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileSize(file, nullptr), length);
    CloseHandle(file);

    // A 525 frame in the PAL folder decompresses short.
    CreateDirectoryA("C:\\Kiv\\KIVTestPatterns\\PAL", nullptr);
    ASSERT_TRUE(MoveFileA("C:\\Kiv\\KIVTestPatterns\\NTSC\\Same.crd", "C:\\Kiv\\KIVTestPatterns\\PAL\\Ntsc.crd"));
    // PAL frames are larger, so the NTSC frame runs out before the buffer is full and the load
    // fails with the decompression box.
    reference_.SetStandard(true);
    std::vector<uint8_t> pal = Frame();
    EXPECT_FALSE(reference_.LoadCompressedYuv(pal.data(), "Ntsc.crd"));
    EXPECT_EQ(Boxes(), std::vector<std::string>{"Reference data decompression failed."});
    // A 625 frame in the NTSC folder fills the 525 frame exactly; zlib's
    // verdict refuses it.
    ASSERT_TRUE(reference_.SaveCompressedYuv(pal.data(), "Pal.crd"));
    ASSERT_TRUE(MoveFileA("C:\\Kiv\\KIVTestPatterns\\PAL\\Pal.crd", "C:\\Kiv\\KIVTestPatterns\\NTSC\\Pal.crd"));
    reference_.SetStandard(false);
    EXPECT_FALSE(reference_.LoadCompressedYuv(back.data(), "Pal.crd"));
    EXPECT_EQ(Boxes(), std::vector<std::string>{"Reference data decompression failed."});
    // A missing file gets its own message, with the name in angle brackets.
    EXPECT_FALSE(reference_.LoadCompressedYuv(back.data(), "Absent.crd"));
    EXPECT_EQ(Boxes(), std::vector<std::string>{"Failed to open reference data file <Absent.crd>"});
}

TEST_F(TestReference, AudioReferencesLiveBesideTheStandardsFoldersAndMustHoldEverySample)
{
    // Audio files sit directly under KIVTestPatterns, with no standard subfolder, so switching
    // standard leaves the path unchanged.
    EXPECT_EQ(reference_.AudioPath("UnityLeft_0.ard"), "C:\\Kiv\\KIVTestPatterns\\UnityLeft_0.ard");
    reference_.SetStandard(true);
    EXPECT_EQ(reference_.AudioPath("UnityLeft_0.ard"), "C:\\Kiv\\KIVTestPatterns\\UnityLeft_0.ard");
    std::vector<short> samples(kAudioSamples);
    for (int i = 0; i < kAudioSamples; ++i) samples[i] = short(i * 13 - 9000);
    ASSERT_TRUE(reference_.SaveRawAudio(samples.data(), kAudioSamples, "UnityLeft_0.ard"));
    EXPECT_EQ(host_.lines, std::vector<std::string>{"Generating reference data: UnityLeft_0.ard."});
    std::vector<short> back(kAudioSamples, 0);
    EXPECT_TRUE(reference_.LoadRawAudio(back.data(), kAudioSamples, "UnityLeft_0.ard"));
    EXPECT_EQ(back, samples);
    EXPECT_TRUE(Boxes().empty());

    // A file of only 100 samples cannot supply kAudioSamples. That is a read failure, reported
    // apart from the open failure below.
    ASSERT_TRUE(reference_.SaveRawAudio(samples.data(), 100, "Short.ard"));
    EXPECT_FALSE(reference_.LoadRawAudio(back.data(), kAudioSamples, "Short.ard"));
    EXPECT_EQ(Boxes(), std::vector<std::string>{"Failed to read Audio reference data file <Short.ard>"});
    EXPECT_FALSE(reference_.LoadRawAudio(back.data(), kAudioSamples, "Absent.ard"));
    EXPECT_EQ(Boxes(), std::vector<std::string>{"Failed to open Audio reference data file <Absent.ard>"});
}

TEST_F(TestReference, TheAudioComparerFindsADelayOfUpToEightSamples)
{
    // Noise: no shift but the right one brings magnitudes close.
    std::vector<short> ref(kAudioSamples);
    uint32_t seed = 1;
    // A linear congruential sequence scaled into -10000 to 9999, which leaves headroom for the
    // offsets added in mode 1.
    for (short& s : ref) seed = seed * 1103515245u + 12345u, s = short(int((seed >> 8) % 20000) - 10000);
    auto delayed = [&](int by) {
        std::vector<short> cap(kAudioSamples, 0);
        // A positive delay moves the capture later and leaves its first samples zero. delayed(-8 +
        // 16) is a delay of 8.
        for (int i = 0; i + by < kAudioSamples; ++i) cap[i + by] = ref[i];
        return cap;
    };
    // The map is prefilled with 77, so the zero at sample 5000 proves CompareAudio wrote it.
    std::vector<int> map(kAudioSamples, 77);
    EXPECT_TRUE(reference_.CompareAudio(ref.data(), delayed(5).data(), kAudioSamples, 0, map.data()));
    EXPECT_EQ(map[5000], 0);
    EXPECT_TRUE(host_.lines.empty());
    EXPECT_TRUE(reference_.CompareAudio(ref.data(), delayed(-8 + 16).data(), kAudioSamples, 0, nullptr));
    // A delay of 9 lies beyond the search, so the comparison fails and prints the error count and
    // the maximum amplitude.
    EXPECT_FALSE(reference_.CompareAudio(ref.data(), delayed(9).data(), kAudioSamples, 0, nullptr));
    ASSERT_EQ(host_.lines.size(), 2u);
    // rfind at position 0 returning 0 is a starts-with test.
    EXPECT_EQ(host_.lines[0].rfind("Audio Errors Found: ", 0), 0u);
    EXPECT_EQ(host_.lines[1].rfind("Maximum Error amplitude = ", 0), 0u);
    // Mode 2 fails even on identical buffers.
    EXPECT_FALSE(reference_.CompareAudio(ref.data(), ref.data(), kAudioSamples, 2, nullptr)) << "no mode 2";

    // Mode 1: the root of the summed squares over the compared count.
    const int compared = kAudioSamples - 3072 - 16;
    // Every compared sample off by d in magnitude gives d / sqrt(n); with
    // d = 115 x, about x against the threshold 10.
    ASSERT_NEAR(std::sqrt(double(compared)), 115.3, 0.05);
    for (const auto& [x, passes] : std::vector<std::pair<int, bool>>{{0, true}, {10, true}, {11, false}}) {
        std::vector<short> cap = ref;
        // Pushes each magnitude away from zero and keeps the sign. |s| + 1265 still fits a short.
        for (short& s : cap) s = short(s >= 0 ? s + x * 115 : s - x * 115);
        EXPECT_EQ(reference_.CompareAudio(ref.data(), cap.data(), kAudioSamples, 1, nullptr), passes) << x;
    }
    // The two lines are still those printed by the delay-9 failure.
    EXPECT_TRUE(host_.lines.size() == 2u) << "mode 1 prints nothing";
}

// The preview opens with the frame as its client area; a click on a
// highlighted error pixel (the image is shown bottom-up) opens the colour
// dialog on pure red.
TEST_F(TestReference, AnErrorMapOpensAtTheFramesSizeAndAClickShowsThePixelsColour)
{
    for (bool pal : {true, false}) {
        reference_.SetStandard(pal);
        const int lines = reference_.Lines();
        std::vector<uint8_t> ref = Frame(), cap = Frame();
        Pixel(cap, 10, 20)[1] = 0x90;
        const std::vector<uint8_t> map = ErrorMap(ref.data(), cap.data(), lines, kLuma, true);
        BITMAPINFOHEADER header{};
        header.biSize = sizeof header;
        header.biWidth = 720;
        header.biHeight = lines;
        header.biPlanes = 1;
        header.biBitCount = 32;
        CImagePreviewDlg preview(lines);
        int ran = 0;
        // First step: the preview must be 720 by lines with the given title, and it is clicked on
        // the error pixel. Second step: the colour dialog that click opens must start fully open
        // on red 255, green 0, and is cancelled. Third step: closes the preview. ran must reach 3.
        script::SetIdleSteps({
            [&](HWND modal) {
                ++ran;
                RECT client;
                GetClientRect(modal, &client);
                EXPECT_EQ(client.right, 720);
                EXPECT_EQ(client.bottom, lines);
                EXPECT_EQ(script::Text(modal), "Y Error - Hilited");
                script::ClickAt(modal, POINT{20, lines - 11});
            },
            [&](HWND modal) {
                ++ran;
                EXPECT_EQ(user::script::LastColorDialog().color, RGB(255, 0, 0));
                EXPECT_TRUE(user::script::LastColorDialog().flags & CC_FULLOPEN);
                EXPECT_EQ(script::Text(GetDlgItem(modal, kChooseColorRed)), "255");
                EXPECT_EQ(script::Text(GetDlgItem(modal, kChooseColorGreen)), "0");
                PostMessageA(modal, WM_COMMAND, IDCANCEL, 0);
            },
            [&](HWND modal) {
                ++ran;
                PostMessageA(modal, WM_COMMAND, IDCANCEL, 0);
            },
        });
        // Returns only after the preview is cancelled, so the idle steps are cleared before the
        // next standard.
        preview.ShowImage(&header, map.data(), "Y Error - Hilited");
        script::ClearIdleSteps();
        EXPECT_EQ(ran, 3);
    }
}

}  // namespace

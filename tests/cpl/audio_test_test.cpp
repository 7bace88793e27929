// The Test page's audio test: the chirp and where a track's samples go, the
// test on a board whose audio someone else holds, and the whole test on the
// simulated board: the references it writes, what the loop-back brings
// back, a second run against them, and a reference that differs or is
// missing.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "cpl/applet_strings.h"
#include "cpl/hardware_test/audio_test.h"
#include "cpl/hardware_test/response_plot_dlg.h"
#include "cpl/hardware_test/test_page.h"
#include "include/zarkd.h"
#include "tests/cpl/applet_machine.h"

namespace {

using namespace testpage;
namespace script = user::script;

// Adds the two-board machine as a global environment named "cpl-audio-test"; the bool forces the
// call at static initialisation.
const bool registered = appletmachine::Register("cpl-audio-test");

// Folder under which AudioPath places the reference files, in its KIVTestPatterns subfolder.
constexpr char kBase[] = "C:\\KivAudio";
constexpr int kSamples = audiotest::kSamples;

// Splits on CRLF and keeps only terminated lines: "a\r\nb\r\n" gives {"a","b"}, while "a\r\nb"
// gives only {"a"}.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

std::vector<std::string> Log(HWND page) { return Lines(script::Text(GetDlgItem(page, kLog))); }

// Wraps each step to count how many ran, so a step the sheet never reached fails the test instead
// of passing unnoticed.
void RunPage(CPropertyPage& page, std::vector<std::function<void(HWND)>> steps)
{
    int ran = 0;
    const int expected = int(steps.size());
    for (auto& step : steps) step = [step, &ran](HWND hwnd) { ++ran, step(hwnd); };
    appletmachine::RunPage(page, std::move(steps));
    EXPECT_EQ(ran, expected) << "steps that ran";
}

std::string AudioPath(const std::string& name) { return std::string(kBase) + "\\KIVTestPatterns\\" + name; }

// Returns an empty vector when the file cannot be opened; the size is the file's byte count
// halved, so a trailing odd byte is dropped.
std::vector<int16_t> ReadSamples(const std::string& name)
{
    std::vector<int16_t> samples;
    HANDLE file =
        CreateFileA(AudioPath(name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return samples;
    samples.resize(GetFileSize(file, nullptr) / 2);
    DWORD got = 0;
    ReadFile(file, samples.data(), DWORD(samples.size() * 2), &got, nullptr);
    CloseHandle(file);
    return samples;
}

// CREATE_ALWAYS replaces any existing file, so the whole reference is rewritten.
void WriteSamples(const std::string& name, const std::vector<int16_t>& samples)
{
    HANDLE file = CreateFileA(AudioPath(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, samples.data(), DWORD(samples.size() * 2), &written, nullptr);
    CloseHandle(file);
}

// The board's audio lock taken or given back through a connection of its
// own, as another program would; true when it was had.
bool Lock(ZAR_BOARD connection, bool take)
{
    // Uses a connection other than the page's; the result is true only when the control call
    // succeeds and the driver leaves the last word of the buffer nonzero.
    const hardwaretests::BoardAccess board = hardwaretests::RealBoard();
    if (take) {
        uint32_t lock[3] = {2, 0, 0};
        return board.control(connection, IOCTL_ZAR_AUD_ACQUIRE_AUDIO_LOCK, lock, sizeof lock, lock, sizeof lock) &&
               lock[2] != 0;
    }
    uint32_t release[2] = {2, 0};
    return board.control(connection, IOCTL_ZAR_AUD_RELEASE_AUDIO_LOCK, release, sizeof release, release,
                         sizeof release) &&
           release[1] != 0;
}

// Each test starts with the module set, board 0 current and earlier answered boxes drained;
// TearDown turns automatic answering off.
class AudioTestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetAppletModule(appletmachine::Module());
        appletmachine::Select(0);
        script::TakeAnsweredMessageBoxes();
    }
    void TearDown() override { script::AnswerMessageBoxes(0); }
};

TEST_F(AudioTestTest, TheChirpIsSilentForSixtyFourSamplesThenFollowsItsFormula)
{
    struct Case {
        double amplitude, phase;
        bool slow;
        double f;
    };
    // The third case uses the slow variant with f = 75; the first two use 250, one with a phase
    // near pi.
    for (const Case& c :
         {Case{0.25, 0.0, false, 250}, Case{0.6875, 3.14159265, false, 250}, Case{0.5, 0.0, true, 75}}) {
        // Filled with 99 so the first 64 samples pass only if MakeChirp writes zeros there.
        std::vector<double> chirp(kSamples, 99.0);
        audiotest::MakeChirp(chirp.data(), kSamples, c.amplitude, c.phase, c.slow);
        for (int k = 0; k < 64; ++k) ASSERT_EQ(chirp[k], 0.0) << k;
        for (int k : {64, 65, 1000, 8192, 12345, kSamples - 1}) {
            // For example k = 8192 gives t = (8192 - 64) / 8128 = 1.0, and k = 64 gives t = 0,
            // where only the phase remains.
            const double t = (k - 64) / 8128.0;
            // Within the rounding of the x87 unit's wider registers.
            EXPECT_NEAR(chirp[k], c.amplitude * std::sin(6.2831853 * c.f * t * t * t + c.phase), 1e-12) << k;
        }
    }
}

// A track's samples go to its channel of bank A (tracks 0-3) or B (4-7),
// rounded as x 32768 + 0.4999999 truncated; everything else is cleared.
TEST_F(AudioTestTest, ATracksSamplesGoToItsChannelOfItsBankAndNothingElseSounds)
{
    const std::vector<double> chirp = {0.5, -0.25, -0.00001, 0.6875, 0.00001};
    // Traced: 0.5 x 32768 + 0.4999999 truncates to 16384; -0.25 x 32768 = -8192, plus 0.4999999 is
    // -8191.5000001, which truncates toward zero to -8191; +-0.00001 scales to +-0.32768, and
    // after the offset both truncate to 0.
    const std::vector<int16_t> expected = {16384, -8191, 0, 22528, 0};
    const int n = int(chirp.size());
    for (int track = 0; track < 8; ++track) {
        // Both banks start at 7 so any sample PlaceTrack leaves untouched shows up as nonzero.
        std::vector<int16_t> a(size_t(n) * 4, 7), b(size_t(n) * 4, 7);
        audiotest::PlaceTrack(a.data(), b.data(), chirp.data(), n, track);
        const std::vector<int16_t>& own = track < 4 ? a : b;
        const std::vector<int16_t>& other = track < 4 ? b : a;
        for (int k = 0; k < n; ++k)
            for (int channel = 0; channel < 4; ++channel) {
                // Frames hold four interleaved channels; track 5, for example, lands in channel 1
                // of bank B.
                EXPECT_EQ(own[size_t(k) * 4 + channel], channel == track % 4 ? expected[k] : 0)
                    << "track " << track << " frame " << k << " channel " << channel;
                EXPECT_EQ(other[size_t(k) * 4 + channel], 0);
            }
    }
    // Read as three interleaved stereo frames; channel 1 is the second sample of each: -1, -2, -3.
    const std::vector<int16_t> capture = {1, -1, 2, -2, 3, -3};
    std::vector<int16_t> right(3);
    audiotest::ExtractChannel(capture.data(), right.data(), 3, 1);
    EXPECT_EQ(right, (std::vector<int16_t>{-1, -2, -3}));
}

// While another program holds the board's audio, the test says only that
// it cannot run; in a repeating mode that also ends "Run Tests".
TEST_F(AudioTestTest, WithTheAudioHeldElsewhereTheTestOnlySaysItCannotRun)
{
    // A second connection takes the audio lock first, as another program would.
    ZAR_BOARD other = nullptr;
    ASSERT_EQ(ZarDcOpenEx(0, &other), 0);
    ASSERT_TRUE(Lock(other, true));
    CPpTest page;
    int after = 0;
    // A second test run after the audio test in the group; its count staying 0 proves the failed
    // audio test ended the group.
    HardwareTest counter;
    counter.title = "After";
    counter.button = kTestDve;
    counter.pass = [&after] { return ++after, Step::kPassed; };
    // The stop box is answered with OK, once for the direct run and once for the group run.
    script::AnswerMessageBoxes(IDOK);
    RunPage(page,
            {[&](HWND hwnd) {
                 EXPECT_FALSE(page.RunTest(audiotest::AudioTest(page)));
                 EXPECT_EQ(Log(hwnd), (std::vector<std::string>{"***** Unable to perform audio tests *****"}));
                 EXPECT_TRUE(IsWindowEnabled(GetDlgItem(hwnd, kRunTests))) << "the page is idle";
                 // Counted mode with a count of 2 would run the group twice if the failure did not
                 // end it.
                 page.m_groupTests = {audiotest::AudioTest(page), counter};
                 script::Choose(GetDlgItem(hwnd, kRepeatMode), kCounted);
                 SetDlgItemInt(hwnd, kRepeatCount, 2, FALSE);
                 script::Click(GetDlgItem(hwnd, kRunTests));
             },
             [&](HWND hwnd) {
                 // The "1" is the first line the counted run writes before its tests.
                 EXPECT_EQ(Log(hwnd), (std::vector<std::string>{"1", "***** Unable to perform audio tests *****"}));
                 EXPECT_EQ(after, 0) << "the group run ended";
                 EXPECT_FALSE(page.m_groupRun);
             }});
    // One box per attempt, both with the same text and an OK button with a stop icon.
    const auto boxes = script::TakeAnsweredMessageBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text,
              "Failed to acquire an exclusive lock on the audio hardware.\n\n"
              "Please ensure you are not currently playing or recording audio.");
    EXPECT_EQ(boxes[0].type, UINT(MB_OK | MB_ICONSTOP));
    // Releasing from the holding connection still succeeds, so the test neither took nor freed the
    // other program's lock.
    EXPECT_TRUE(Lock(other, false)) << "the lock stayed with its holder";
    ZarDcClose(other);
}

// A driver that will not take the play buffers' size stops the test before
// anything plays; the lock is given back.
TEST_F(AudioTestTest, ARefusedDmaSizeStopsTheTestAndGivesTheLockBack)
{
    CPpTest page;
    const hardwaretests::BoardAccess real = hardwaretests::RealBoard();
    std::vector<uint32_t> codes;
    // Every control code is recorded; after the real call, the play DMA size answer is overwritten
    // with 16,384 x 4 = 65,536, which the page must refuse.
    page.m_access.control = [&](ZAR_BOARD b, uint32_t code, void* in, uint32_t inSize, void* out, uint32_t outSize) {
        codes.push_back(code);
        const bool ok = real.control(b, code, in, inSize, out, outSize);
        if (code == IOCTL_ZAR_AUD_CALC_PLAY_DMA_SIZE) *static_cast<uint32_t*>(out) = 16384 * 4;
        return ok;
    };
    ZAR_BOARD other = nullptr;
    ASSERT_EQ(ZarDcOpenEx(0, &other), 0);
    script::AnswerMessageBoxes(IDOK);
    RunPage(page, {[&](HWND hwnd) {
                EXPECT_FALSE(page.RunTest(audiotest::AudioTest(page)));
                EXPECT_EQ(Log(hwnd), (std::vector<std::string>{"***** FAILED *****"}));
                // Another connection can take and release the lock, so the page gave it back.
                EXPECT_TRUE(Lock(other, true) && Lock(other, false)) << "the lock was given back";
            }});
    // Nothing was played, and the lock release is the last call the page made.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), IOCTL_ZAR_AUD_PLAYCORD), 0);
    EXPECT_EQ(codes.back(), IOCTL_ZAR_AUD_RELEASE_AUDIO_LOCK);
    const auto boxes = script::TakeAnsweredMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Unable to set audio DMA size.");
    ZarDcClose(other);
}

// The whole test on the simulated board: generating writes 34 references
// of 16,384 samples, each capture the chirp its track played (within the
// comparer's reach of +-8 samples); the next run passes against them; a
// reference sample changed by 100 fails that track, a missing analog
// reference fails its channel; the lock is given back after each run.
TEST_F(AudioTestTest, ItWritesThirtyFourReferencesThenPassesAgainstThemAndReportsADifference)
{
    // Two families x 8 tracks x 2 sides make 32 digital names; the two analog ones bring the total
    // to 34.
    std::vector<std::string> names;
    for (const char* family : {"Unity", "BP"})
        for (int t = 0; t < 8; ++t)
            for (const char* side : {"Left", "Right"})
                names.push_back(std::string(family) + side + "_" + std::to_string(t) + ".ard");
    names.push_back("AnalogLeft_0.ard");
    names.push_back("AnalogRight_0.ard");

    CPpTest page;
    script::AnswerMessageBoxes(IDOK);
    ZAR_BOARD other = nullptr;
    ASSERT_EQ(ZarDcOpenEx(0, &other), 0);
    RunPage(page,
            {[&](HWND hwnd) {
                 // With Generate checked the test writes references instead of comparing against
                 // them.
                 page.m_reference.SetBaseFolder(kBase);
                 CheckDlgButton(hwnd, kGenerate, BST_CHECKED);
                 ASSERT_TRUE(page.RunTest(audiotest::AudioTest(page))) << script::Text(GetDlgItem(hwnd, kLog));
                 std::vector<std::string> expected = {"Audio Testing: Digital Loopback, Unity:"};
                 for (size_t i = 0; i < names.size(); ++i) {
                     expected.push_back("Generating reference data: " + names[i] + ".");
                     // After the 16th name (i = 15) the Unity section passes and the bandpass
                     // section begins; after the 32nd (i = 31) the analog section begins.
                     if (i == 15) expected.insert(expected.end(), {"Passed.", "Audio Testing: Bandpass EQ Filter:"});
                     if (i == 31)
                         expected.insert(expected.end(), {"Passed.", "Audio Testing: Analog Loopback, Unity:"});
                 }
                 expected.push_back("Passed.");
                 EXPECT_EQ(Log(hwnd), expected);
                 EXPECT_TRUE(Lock(other, true) && Lock(other, false)) << "the test gave the lock back";
             },
             [&](HWND hwnd) {
                 for (const std::string& name : names) EXPECT_EQ(ReadSamples(name).size(), size_t(kSamples)) << name;

                 // Track 3 (amplitude 0.4375) came back on the left: the chirp itself,
                 // scaled by the track's level, within 8 samples of where it was played.
                 std::vector<double> chirp(kSamples);
                 audiotest::MakeChirp(chirp.data(), kSamples, 0.4375, 0.0, false);
                 const std::vector<int16_t> left = ReadSamples("UnityLeft_3.ard");
                 ASSERT_EQ(left.size(), size_t(kSamples));
                 double best = 0;
                 // Normalised cross-correlation over shifts -8 to +8; a value near 1 means the
                 // capture matches the chirp's shape at any level.
                 for (int shift = -8; shift <= 8; ++shift) {
                     double cross = 0, energyChirp = 0, energyLeft = 0;
                     // Starting at 3072 and stopping 16 short of the end keeps i + shift inside
                     // the capture for every shift.
                     for (int i = 3072; i < kSamples - 16; ++i) {
                         cross += chirp[i] * left[i + shift];
                         energyChirp += chirp[i] * chirp[i];
                         energyLeft += double(left[i + shift]) * left[i + shift];
                     }
                     if (energyLeft > 0) best = std::max(best, cross / std::sqrt(energyChirp * energyLeft));
                 }
                 EXPECT_GT(best, 0.999) << "the capture is the chirp played";

                 // A reference sample off by 100 where the capture is positive.
                 std::vector<int16_t> right = ReadSamples("UnityRight_0.ard");
                 ASSERT_EQ(right.size(), size_t(kSamples));
                 // Searches from sample 5000 for a value in 0 to 30000, so adding 100 stays
                 // positive and within int16.
                 size_t changed = 5000;
                 while (changed < right.size() && (right[changed] < 0 || right[changed] > 30000)) ++changed;
                 const std::vector<int16_t> original = right;
                 right[changed] = int16_t(right[changed] + 100);

                 // The changed copy is not written yet, so this run compares against the untouched
                 // references and must pass.
                 SetDlgItemTextA(hwnd, kLog, "");
                 CheckDlgButton(hwnd, kGenerate, BST_UNCHECKED);
                 EXPECT_TRUE(page.RunTest(audiotest::AudioTest(page)));
                 EXPECT_EQ(Log(hwnd), (std::vector<std::string>{"Audio Testing: Digital Loopback, Unity:", "Passed.",
                                                                "Audio Testing: Bandpass EQ Filter:", "Passed.",
                                                                "Audio Testing: Analog Loopback, Unity:", "Passed."}));

                 // Now the reference differs by 100 at one sample of track 0's right side, which
                 // the next run must report.
                 WriteSamples("UnityRight_0.ard", right);
                 SetDlgItemTextA(hwnd, kLog, "");
                 CheckDlgButton(hwnd, kPlotAudio, BST_CHECKED);
                 EXPECT_FALSE(page.RunTest(audiotest::AudioTest(page)));
                 ASSERT_TRUE(page.m_plot && page.m_plot->m_hWnd) << "Plot Audio Data opens the plot";
                 // COLORREF 0x0000FF is red; the error map is the last curve drawn.
                 EXPECT_EQ(page.m_plot->m_curveColor, COLORREF(0x0000FF)) << "the error map is drawn last";
                 CheckDlgButton(hwnd, kPlotAudio, BST_UNCHECKED);
                 EXPECT_EQ(Log(hwnd),
                           (std::vector<std::string>{"Audio Testing: Digital Loopback, Unity:", "Audio Errors Found: 1",
                                                     "Maximum Error amplitude = 100", "-->Track: 0, Pan: RIGHT",
                                                     "***** FAILED *****"}));
                 // The original is restored so the analog check below fails only on the missing
                 // file.
                 WriteSamples("UnityRight_0.ard", original);

                 // Without the analog right reference, the run stops at loading it and shows the
                 // one box checked below.
                 DeleteFileA(AudioPath("AnalogRight_0.ard").c_str());
                 SetDlgItemTextA(hwnd, kLog, "");
                 EXPECT_FALSE(page.RunTest(audiotest::AudioTest(page)));
                 const auto log = Log(hwnd);
                 ASSERT_GE(log.size(), 2u);
                 EXPECT_EQ(log[log.size() - 2], "-->Right Channel Test. LoadRawAudio()");
                 EXPECT_EQ(log.back(), "***** FAILED *****");
                 EXPECT_TRUE(Lock(other, true) && Lock(other, false)) << "given back after a failure too";
             }});
    // Across all runs, the only box is the one for the missing analog reference.
    const auto boxes = script::TakeAnsweredMessageBoxes();
    std::vector<std::string> texts;
    for (const auto& box : boxes) texts.push_back(box.text);
    EXPECT_EQ(texts, std::vector<std::string>{"Failed to open Audio reference data file <AnalogRight_0.ard>"});
    ZarDcClose(other);
}

}  // namespace

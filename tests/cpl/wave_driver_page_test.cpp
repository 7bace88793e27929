// The Wave Driver page with the real ZARWAV loaded through WinMM and the
// digital I/O option's stand-in: the page without the driver, SDI as the
// only digital output, the checks made when the page is left, and the
// settings Apply sends read back from the driver.
#include <cstring>

#include "cpl/sheet/board_context.h"
#include "cpl/sheet/settings_ids.h"
#include "cpl/sheet/wave_driver_page.h"
#include "include/zarwav.h"
#include "tests/cpl/applet_machine.h"
#include "tests/cpl/picture_text.h"

namespace {

using appletmachine::RunPage;
namespace script = user::script;

const bool registered = appletmachine::Register("cpl-wave-driver");

constexpr uint32_t kSdi = 1u << 18, kDv = 1u << 19;

size_t Count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The driver's settings as another program of the machine reads them.
ZARWAV_SETTINGS DriverSettings()
{
    // The first field is the record's own size and every other field starts at zero, so if no
    // mixer matches the name the caller gets all-zero settings back.
    ZARWAV_SETTINGS s{sizeof s, 0, 0, 0, 0};
    // Walks every mixer WinMM lists and keeps those whose product name begins with
    // kZarWavMixerName; it compares only a prefix, so a longer name starting with it also matches.
    // If several match, the last one's answer is what is returned.
    for (UINT id = 0; id < mixerGetNumDevs(); ++id) {
        MIXERCAPSA caps{};
        mixerGetDevCapsA(id, &caps, sizeof caps);
        if (std::strncmp(caps.szPname, kZarWavMixerName, std::strlen(kZarWavMixerName)) != 0) continue;
        HMIXER mixer = nullptr;
        EXPECT_EQ(mixerOpen(&mixer, id, 0, 0, MIXER_OBJECTF_MIXER), MMSYSERR_NOERROR);
        // The private message fills s in place through the pointer given as its first parameter; a
        // non-zero answer fails the expectation, but the mixer is still closed.
        EXPECT_EQ(mixerMessage(mixer, ZARWAV_MXDM_GET_SETTINGS, reinterpret_cast<DWORD_PTR>(&s), 0), 0u);
        mixerClose(mixer);
    }
    return s;
}

class WaveDriverPageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Board 0 is selected before each test, and a missing digital I/O option stops the test
        // here, since every test drives that option.
        appletmachine::Select(0);
        ASSERT_NE(Board().version.IoBoardPresent, 0u) << "the digital I/O option";
        // Drains boxes recorded by an earlier test, so the counts each test takes start from none.
        script::TakeAnsweredMessageBoxes();
    }
    // Resetting the scripted answer to 0 keeps a test's IDYES or IDCANCEL from answering boxes in
    // the next test.
    void TearDown() override { script::AnswerMessageBoxes(0); }

    // The page sees a board with SDI and, when 'dv', DV.
    static void Options(bool dv)
    {
        // A reference, so the change lands in the board record the page reads. SDI is always set
        // and DV is cleared first, then set only when dv is true: Options(false) leaves bit 18 on
        // and bit 19 off, whatever the word held.
        uint32_t& word = Board().version.Capabilities;
        word = (word | kSdi) & ~kDv;
        if (dv) word |= kDv;
    }
};

TEST_F(WaveDriverPageTest, WithoutTheWaveDriverThePageShowsOnlyThatItIsNotRunning)
{
    // Listing a driver file that does not exist and reloading WinMM leaves the page with no wave
    // driver to find.
    appletmachine::Environment::ListWaveDriver("absent.dll");
    mmReloadDrivers();
    CPpWaveDriver page;
    RunPage(page, {[](HWND hwnd) {
                int visible = 0;
                // Every visible child is counted and checked, so the test passes only when exactly
                // one child is visible and it is the not-running notice.
                for (HWND child = GetWindow(hwnd, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
                    if (IsWindowVisible(child)) {
                        ++visible;
                        EXPECT_EQ(GetDlgCtrlID(child), cplid::kNotRunning);
                    }
                EXPECT_EQ(visible, 1);
                EXPECT_EQ(script::Text(GetDlgItem(hwnd, cplid::kNotRunning)), "Solvane wave driver not running");
            }});
    // The real driver is listed and reloaded again so that later tests find it.
    appletmachine::Environment::ListWaveDriver("ZARWAV.dll");
    mmReloadDrivers();
}

TEST_F(WaveDriverPageTest, SdiWithoutDvSwitchesTheSdiOutputOnAndLeavesDvDisabled)
{
    Options(false);
    // Words[3] starts at 0, so the SDI output is off before the page opens; with no DV the page
    // must choose SDI, and the check after RunPage shows it wrote 1 back. Group word 1 is shown as
    // "Group 2" and pair word 2 as "Ch.3 / Ch.4".
    ZAR_SDI_AUDIO_MODE tx{{1, 2, 0, 0}};
    ASSERT_GE(ZarAudSetSdiTxMode(Board().current, &tx), 0);
    CPpWaveDriver page;
    RunPage(page, {[](HWND hwnd) {
                EXPECT_FALSE(IsWindowEnabled(GetDlgItem(hwnd, cplid::kDvOutput)));
                EXPECT_TRUE(IsWindowEnabled(GetDlgItem(hwnd, cplid::kSdiOutput)));
                EXPECT_EQ(IsDlgButtonChecked(hwnd, cplid::kSdiOutput), 1u);
                EXPECT_EQ(script::Text(GetDlgItem(hwnd, cplid::kOutputGroup)), "Group 2");
                EXPECT_EQ(script::Text(GetDlgItem(hwnd, cplid::kOutputPair)), "Ch.3 / Ch.4");
                // A click on the disabled choice's neighbour cannot pick DV.
                SendMessageA(hwnd, WM_COMMAND, MAKEWPARAM(cplid::kDvOutput, BN_CLICKED),
                             reinterpret_cast<LPARAM>(GetDlgItem(hwnd, cplid::kDvOutput)));
                // The WM_COMMAND goes straight to the dialog because a disabled button cannot be
                // clicked; SDI must still be the checked choice afterwards.
                EXPECT_EQ(IsDlgButtonChecked(hwnd, cplid::kSdiOutput), 1u);
            }});
    ZAR_SDI_AUDIO_MODE now{};
    ASSERT_GE(ZarAudGetSdiTxMode(Board().current, &now), 0);
    EXPECT_EQ(now.Words[3], 1u);
}

TEST_F(WaveDriverPageTest, LeavingThePageChecksTheSdiRateAndTheForcedRate)
{
    Options(true);
    // SDI output is on and DV is available, so both outputs can be chosen and every check made on
    // leaving the page can be reached.
    ZAR_SDI_AUDIO_MODE tx{{0, 0, 0, 1}};
    ASSERT_GE(ZarAudSetSdiTxMode(Board().current, &tx), 0);
    CPpWaveDriver page;
    RunPage(page, {[&](HWND hwnd) {
                // Cancel answers every box raised by the rate checks that follow, until the answer
                // is changed.
                script::AnswerMessageBoxes(IDCANCEL);
                ASSERT_EQ(IsDlgButtonChecked(hwnd, cplid::kSdiOutput), 1u);
                // Four channels at 32 kHz exist only on DV.
                script::Choose(GetDlgItem(hwnd, cplid::kOutputRate), 3);
                // OnKillActive returning false keeps the user on the page, and exactly one box
                // must say why.
                EXPECT_FALSE(page.OnKillActive());
                auto boxes = script::TakeAnsweredMessageBoxes();
                ASSERT_EQ(boxes.size(), 1u);
                EXPECT_EQ(boxes[0].text, "32kHz 4-Channel playback is only available in DV mode.");
                // SDI puts the rate back to 48 kHz.
                script::Click(GetDlgItem(hwnd, cplid::kSdiOutput));
                EXPECT_EQ(script::Text(GetDlgItem(hwnd, cplid::kOutputRate)), "48 kHz");
                // 32 kHz on SDI: a warning that Cancel makes a refusal.
                script::Choose(GetDlgItem(hwnd, cplid::kOutputRate), 2);
                EXPECT_FALSE(page.OnKillActive());
                boxes = script::TakeAnsweredMessageBoxes();
                ASSERT_EQ(boxes.size(), 1u);
                EXPECT_EQ(boxes[0].text,
                          "Warning: SDI output cannot run at 32kHz and will be disabled.\n\n"
                          "(S/PDIF and AES/EBU will continue to function at 32kHz.)");
                // Clicking SDI again puts the rate back to 48 kHz, so the forced-rate check starts
                // from a rate SDI accepts.
                script::Click(GetDlgItem(hwnd, cplid::kSdiOutput));
                // A forced 22.05 kHz asks once, naming the rate three times; No stays.
                script::AnswerMessageBoxes(IDNO);
                // Force-rate is a toggle, so it is clicked only when unchecked; a blind click
                // could switch it off.
                if (!IsDlgButtonChecked(hwnd, cplid::kForceRate)) script::Click(GetDlgItem(hwnd, cplid::kForceRate));
                EXPECT_TRUE(IsWindowEnabled(GetDlgItem(hwnd, cplid::kForcedRate)));
                script::Choose(GetDlgItem(hwnd, cplid::kForcedRate), 3);
                EXPECT_FALSE(page.OnKillActive());
                boxes = script::TakeAnsweredMessageBoxes();
                ASSERT_EQ(boxes.size(), 1u);
                EXPECT_EQ(Count(boxes[0].text, "22.05kHz"), 3u) << boxes[0].text;
                // The box type holds the MB_ flags, and masking with MB_YESNO checks that it asked
                // Yes or No.
                EXPECT_EQ(boxes[0].type & MB_YESNO, UINT(MB_YESNO));
                // Yes passes, and the question is not asked again.
                script::AnswerMessageBoxes(IDYES);
                // Answering Yes lets the first call pass, and the second call passes without a new
                // box, which is why only one box is taken.
                EXPECT_TRUE(page.OnKillActive());
                EXPECT_TRUE(page.OnKillActive());
                EXPECT_EQ(script::TakeAnsweredMessageBoxes().size(), 1u);
                script::AnswerMessageBoxes(0);
            }});
}

TEST_F(WaveDriverPageTest, ApplySendsTheSettingsTheDriverThenReports)
{
    // Options(true) makes DV selectable, so kDvOutput can be clicked below.
    Options(true);
    CPpWaveDriver page;
    RunPage(page, {[&](HWND hwnd) {
                script::AnswerMessageBoxes(IDYES);
                // The checkbox is clicked only when unchecked, so it ends checked whatever the
                // driver held before.
                if (!IsDlgButtonChecked(hwnd, cplid::kWaveEnabled)) script::Click(GetDlgItem(hwnd, cplid::kWaveEnabled));
                // Choose picks by list index, and the driver values are checked after the run:
                // quality index 2 reads back as InterpQuality 3 and forced-rate index 1 as 44100.
                script::Choose(GetDlgItem(hwnd, cplid::kQuality), 2);
                if (!IsDlgButtonChecked(hwnd, cplid::kForceRate)) script::Click(GetDlgItem(hwnd, cplid::kForceRate));
                script::Choose(GetDlgItem(hwnd, cplid::kForcedRate), 1);
                script::Click(GetDlgItem(hwnd, cplid::kDvOutput));
                // Rate index 3 is the 4-channel rate DV allows; the DV codec's third word reads
                // back as 3.
                script::Choose(GetDlgItem(hwnd, cplid::kOutputRate), 3);
                script::Click(GetDlgItem(hwnd, cplid::kAesConsumer));
                EXPECT_TRUE(page.OnApply());
                script::AnswerMessageBoxes(0);
                // Every box shown during the run is scanned, and none may contain "Failed".
                for (const auto& box : script::TakeAnsweredMessageBoxes())
                    EXPECT_EQ(box.text.find("Failed"), std::string::npos) << box.text;
            }});
    // The settings are read through WinMM as another program would read them, so the test sees
    // what the driver holds rather than what the page keeps.
    const ZARWAV_SETTINGS s = DriverSettings();
    EXPECT_EQ(s.Enabled, 1u);
    EXPECT_EQ(s.ForceSampleRate, 1u);
    EXPECT_EQ(s.SampleRate, 44100u);
    EXPECT_EQ(s.InterpQuality, 3u);
    // DV carries the 4-channel rate; SDI is off; AES consumer.
    ZAR_DV_CODEC codec{};
    ASSERT_GE(ZarIoGetDvCodec(Board().current, &codec), 0);
    EXPECT_EQ(codec.Words[2], 3u);
    ZAR_SDI_AUDIO_MODE tx{};
    ASSERT_GE(ZarAudGetSdiTxMode(Board().current, &tx), 0);
    // Choosing DV turned the SDI output off, so Words[3] is 0.
    EXPECT_EQ(tx.Words[3], 0u);
    ZAR_AES_TX_MODE aes{};
    ASSERT_GE(ZarAudGetAesTxMode(Board().current, &aes), 0);
    EXPECT_EQ(aes.Words[0], 1u);
}

// The digital audio choices as the board holds them: the AES record's
// consumer word and its S/PDIF word (1 = S/PDIF), the SDI input's group and
// pair; and back as chosen, the SDI input with its two zero words.
TEST_F(WaveDriverPageTest, TheAesAndSdiInputChoicesReadFromTheBoardAndGoBackAsChosen)
{
    Options(true);
    ZAR_AES_TX_MODE aes{{0, 1}};  // professional, S/PDIF
    ASSERT_GE(ZarAudSetAesTxMode(Board().current, &aes), 0);
    // Input group word 2 and pair word 1 are shown as "Group 3" and "Ch.2 / Ch.1"; the transmit
    // mode's Words[3] = 1 has the SDI output on from the start.
    ZAR_SDI_AUDIO_MODE rx{{2, 1, 0, 0}}, tx{{0, 0, 0, 1}};
    ASSERT_GE(ZarAudSetSdiRxMode(Board().current, &rx), 0);
    ASSERT_GE(ZarAudSetSdiTxMode(Board().current, &tx), 0);
    CPpWaveDriver page;
    RunPage(page, {[&](HWND hwnd) {
                EXPECT_EQ(IsDlgButtonChecked(hwnd, cplid::kAesProfessional), 1u);
                EXPECT_EQ(IsDlgButtonChecked(hwnd, cplid::kAesConsumer), 0u);
                EXPECT_EQ(IsDlgButtonChecked(hwnd, cplid::kLevelSpdif), 1u);
                EXPECT_EQ(IsDlgButtonChecked(hwnd, cplid::kLevelSmpte), 0u);
                EXPECT_EQ(script::Text(GetDlgItem(hwnd, cplid::kInputGroupList)), "Group 3");
                EXPECT_EQ(script::Text(GetDlgItem(hwnd, cplid::kInputPair)), "Ch.2 / Ch.1");
                script::Click(GetDlgItem(hwnd, cplid::kAesConsumer));
                script::Click(GetDlgItem(hwnd, cplid::kLevelSmpte));
                // Each chosen index comes back as the same word: input group 3 and pair 2, output
                // group 1 and pair 3.
                script::Choose(GetDlgItem(hwnd, cplid::kInputGroupList), 3);
                script::Choose(GetDlgItem(hwnd, cplid::kInputPair), 2);
                script::Choose(GetDlgItem(hwnd, cplid::kOutputGroup), 1);
                script::Choose(GetDlgItem(hwnd, cplid::kOutputPair), 3);
                script::AnswerMessageBoxes(IDYES);
                EXPECT_TRUE(page.OnApply());
                script::AnswerMessageBoxes(0);
                for (const auto& box : script::TakeAnsweredMessageBoxes())
                    EXPECT_EQ(box.text.find("Failed"), std::string::npos) << box.text;
            }});
    ZAR_AES_TX_MODE aesNow{};
    ASSERT_GE(ZarAudGetAesTxMode(Board().current, &aesNow), 0);
    EXPECT_EQ(aesNow.Words[0], 1u) << "consumer";
    EXPECT_EQ(aesNow.Words[1], 0u) << "SMPTE-276m";
    ZAR_SDI_AUDIO_MODE rxNow{}, txNow{};
    ASSERT_GE(ZarAudGetSdiRxMode(Board().current, &rxNow), 0);
    ASSERT_GE(ZarAudGetSdiTxMode(Board().current, &txNow), 0);
    EXPECT_EQ(rxNow.Words[0], 3u);
    EXPECT_EQ(rxNow.Words[1], 2u);
    // The SDI input's last two words are written as zero, whatever they held.
    EXPECT_EQ(rxNow.Words[2], 0u);
    EXPECT_EQ(rxNow.Words[3], 0u);
    EXPECT_EQ(txNow.Words[0], 1u);
    EXPECT_EQ(txNow.Words[1], 3u);
    EXPECT_EQ(txNow.Words[3], 1u) << "SDI output stays on";
}

TEST_F(WaveDriverPageTest, ResettingTheLevelsAsksFirst)
{
    CPpWaveDriver page;
    RunPage(page, {[](HWND hwnd) {
                script::AnswerMessageBoxes(IDYES);
                // The click raises the question and Yes lets the reset go ahead; any failure
                // message would show up as a second box.
                script::Click(GetDlgItem(hwnd, cplid::kResetLevels));
                script::AnswerMessageBoxes(0);
                const auto boxes = script::TakeAnsweredMessageBoxes();
                ASSERT_EQ(boxes.size(), 1u) << "the question, and no failure";
                EXPECT_EQ(boxes[0].text, "Reset all wave driver levels to 0 dB?");
            }});
}

TEST_F(WaveDriverPageTest, ThePageIsPicturedForA525AndA625Board)
{
    // Board 0 is pictured under the 525 name and board 1 under the 625 name.
    for (uint32_t board : {0u, 1u}) {
        appletmachine::Select(board);
        CPpWaveDriver page;
        std::string path;
        RunPage(page, {[&](HWND hwnd) {
            // The snapshot is taken of the page's parent, so the picture holds the whole sheet;
            // the path is kept for the checks after RunPage.
            path = user::Snapshot(GetParent(hwnd), board == 0 ? "wave-driver-525" : "wave-driver-625");
            // The level group's caption and its radios' texts stand whole in the picture.
            for (const auto& [id, text] : std::vector<std::pair<int, const char*>>{
                     {cplid::kLevelGroup, "UnBal Digital Audio Level"},
                     {cplid::kLevelSpdif, "S/PDIF (RCA)"},
                     {cplid::kLevelSmpte, "SMPTE-276m (BNC)"}})
                EXPECT_TRUE(picturetext::WindowShowsText(GetDlgItem(hwnd, id), text)) << text;
        }});
        // An empty path means the callback never took the picture, and a file of 1000 bytes or
        // fewer is not accepted as one.
        ASSERT_FALSE(path.empty());
        EXPECT_GT(std::filesystem::file_size(path), 1000u) << path;
    }
}

}  // namespace

// The File System page's four number fields read by the value their text
// shows, however it is written: blanks around it, a plus sign, leading
// zeros (more of them than a short buffer holds), and the values at and
// past each field's limit written that way. A crop past its limit is
// refused whatever its spelling; the frame numbering is clamped to what
// it allows. The internal settings' five fields beside them, likewise.
#include <string>
#include <vector>

#include "cpl/sheet/board_context.h"
#include "cpl/sheet/file_system_page.h"
#include "cpl/sheet/internal_settings.h"
#include "cpl/sheet/settings_ids.h"
#include "tests/cpl/applet_machine.h"

namespace {

using appletmachine::RunPage;
namespace script = user::script;

// The call runs during static initialisation, before any test starts; the bool only holds its
// result.
const bool registered = appletmachine::Register("cpl-file-system-numbers");

// Eighty '0' characters put in front of a number. The text grows well past a short buffer, but its
// value stays the same: kZeros + "719" still reads as 719.
const std::string kZeros(80, '0');

class FileSystemNumbers : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every test starts on board 0 with drive letter C. Message boxes are answered with IDOK,
        // so a refusal from CollectPrefs shows its message and returns instead of waiting for a
        // user.
        appletmachine::Select(0);
        Board().prefs.DriveLetter = 'C';
        script::AnswerMessageBoxes(IDOK);
    }
    // Sets the automatic answer back to 0, so the IDOK answer ends with this test set.
    void TearDown() override { script::AnswerMessageBoxes(0); }
};

TEST_F(FileSystemNumbers, CropsAreReadByTheirValueAndRefusedPastTheirLimitHoweverWritten)
{
    // The vertical limit depends on the board's standard: 486 lines on 525, otherwise 576. The
    // cases use vertical - 1 as the last accepted crop and vertical as the first refused one; on
    // 525, "+485" is taken and kZeros + "486" is refused.
    const uint32_t vertical = Board().version.Standard == 525 ? 486 : 576;
    struct Case {
        std::string horizontal, vertical;
        bool accepted;
        uint32_t storedH, storedV;
    };
    // The horizontal limit is 719, and 720 is refused. The long spellings must not wrap to small
    // values. For example, 4294967296 is 2^32 and would read as 0 if cut to 32 bits, yet it is
    // refused. A minus sign before zeros and a 1 is refused as well.
    const Case cases[] = {
        {" 719 ", "  0", true, 719, 0},
        {"+719", "+" + std::to_string(vertical - 1), true, 719, vertical - 1},
        {"000719", "0000", true, 719, 0},
        {kZeros + "719", kZeros + "1", true, 719, 1},
        {kZeros + "720", "0", false, 0, 0},
        {"0", kZeros + std::to_string(vertical), false, 0, 0},
        {"+720", "0", false, 0, 0},
        {"-" + kZeros + "1", "0", false, 0, 0},
        {"0", "-0000000000000000000004294967296", false, 0, 0},
        {kZeros + "4294967296", "0", false, 0, 0},
    };
    CPpFileSystem page;
    RunPage(page, {[&](HWND hwnd) {
                // Drains the boxes shown while the page opened, so that each case sees only the
                // messages its own CollectPrefs call brings.
                script::TakeAnsweredMessageBoxes();
                for (const Case& k : cases) {
                    SCOPED_TRACE("horizontal '" + k.horizontal + "', vertical '" + k.vertical + "'");
                    // The sentinels 11 and 12 equal none of the stored values the cases expect
                    // (719, 0, 1, vertical - 1). A refused case that wrote a crop would therefore
                    // show up.
                    Board().prefs.HCrop = 11;
                    Board().prefs.VCrop = 12;
                    SetDlgItemTextA(hwnd, cplid::kHorizontalCrop, k.horizontal.c_str());
                    SetDlgItemTextA(hwnd, cplid::kVerticalCrop, k.vertical.c_str());
                    // The frame numbering is set to plain valid values, so only the two crops
                    // decide whether CollectPrefs accepts.
                    SetDlgItemTextA(hwnd, cplid::kFirstFrame, "1");
                    SetDlgItemTextA(hwnd, cplid::kMinDigits, "4");
                    EXPECT_EQ(page.CollectPrefs(), k.accepted ? TRUE : FALSE);
                    const auto boxes = script::TakeAnsweredMessageBoxes();
                    if (k.accepted) {
                        EXPECT_TRUE(boxes.empty());
                        EXPECT_EQ(Board().prefs.HCrop, k.storedH);
                        EXPECT_EQ(Board().prefs.VCrop, k.storedV);
                    } else {
                        // A refusal brings exactly one message, whichever of the two crops is out
                        // of range.
                        ASSERT_EQ(boxes.size(), 1u);
                        EXPECT_EQ(boxes[0].text, "Cropping values are out of range.");
                        // Nothing stored.
                        EXPECT_EQ(Board().prefs.HCrop, 11u);
                        EXPECT_EQ(Board().prefs.VCrop, 12u);
                    }
                }
            }});
}

TEST_F(FileSystemNumbers, TheFrameNumberingIsReadByItsValueAndClampedHoweverWritten)
{
    struct Case {
        std::string first, digits;
        uint32_t storedFirst, storedDigits;
    };
    // The first frame is clamped to 1000000000 and the digit count to 10, never refused. For
    // example, kZeros + "1000000001" is stored as 1000000000. "+" + kZeros + "4294967296" would be
    // 0 if cut to 32 bits, but it is stored as 1000000000. kZeros alone reads as 0.
    const Case cases[] = {
        {" 7 ", " 3", 7, 3},
        {"+1000000000", "+10", 1000000000, 10},
        {"0001000000000", "0010", 1000000000, 10},
        {kZeros + "5", kZeros + "9", 5, 9},
        {kZeros + "1000000001", kZeros + "11", 1000000000, 10},
        {"+" + kZeros + "4294967296", kZeros + "4294967297", 1000000000, 10},
        {kZeros, kZeros, 0, 0},
    };
    CPpFileSystem page;
    RunPage(page, {[&](HWND hwnd) {
                script::TakeAnsweredMessageBoxes();
                for (const Case& k : cases) {
                    SCOPED_TRACE("first '" + k.first + "', digits '" + k.digits + "'");
                    // The crops are set to 0, which is always in range, so each case must be
                    // accepted and only the frame fields vary.
                    SetDlgItemTextA(hwnd, cplid::kHorizontalCrop, "0");
                    SetDlgItemTextA(hwnd, cplid::kVerticalCrop, "0");
                    SetDlgItemTextA(hwnd, cplid::kFirstFrame, k.first.c_str());
                    SetDlgItemTextA(hwnd, cplid::kMinDigits, k.digits.c_str());
                    // Clamping is silent: the call succeeds and no message box is shown.
                    ASSERT_EQ(page.CollectPrefs(), TRUE);
                    EXPECT_TRUE(script::TakeAnsweredMessageBoxes().empty());
                    EXPECT_EQ(Board().prefs.BaseFrameNumber, k.storedFirst);
                    EXPECT_EQ(Board().prefs.MinFrameDigits, k.storedDigits);
                }
            }});
}

// The internal settings dialog with its edits set and OK pressed: its
// messages, and whether it ended with OK.
std::vector<std::string> RunInternalSettings(const std::string values[5], bool* ended)
{
    CInternalSettingsDlg dlg;
    script::TakeAnsweredMessageBoxes();
    // The order of the ids matches the order of Case::values: over budget, RAM files, RAM file kB,
    // black, luma.
    const int ids[5] = {cplid::kOverBudget, cplid::kRamFiles, cplid::kRamFileSize, cplid::kBlackAdjust,
                        cplid::kLumaAdjust};
    // The first idle step fills all five edits and presses OK. If the dialog refused and is still
    // open, the second step presses Cancel, so DoModal always returns.
    script::SetIdleSteps({[&](HWND hwnd) {
                              for (int i = 0; i < 5; ++i) SetDlgItemTextA(hwnd, ids[i], values[i].c_str());
                              script::Click(GetDlgItem(hwnd, IDOK));
                          },
                          [](HWND hwnd) {
                              if (IsWindow(hwnd)) script::Click(GetDlgItem(hwnd, IDCANCEL));
                          }});
    *ended = dlg.DoModal() == IDOK;
    // Clears the steps so that no later dialog is driven by them.
    script::ClearIdleSteps();
    std::vector<std::string> texts;
    for (const auto& box : script::TakeAnsweredMessageBoxes()) texts.push_back(box.text);
    return texts;
}

TEST_F(FileSystemNumbers, InternalSettingsReadEachFieldByItsValueHoweverWritten)
{
    struct Case {
        std::string values[5];  // over budget, RAM files, RAM file kB, black, luma
        const char* message;    // nullptr: accepted
        uint32_t files, kb;
    };
    // The first two cases must be accepted despite leading zeros, blanks and signs. The last one
    // writes 4294967306, which is 2^32 + 10: cut to 32 bits it would read as 10, the luma limit,
    // yet it must be refused.
    const Case cases[] = {
        {{kZeros + "50", kZeros + "16", kZeros + "1024", "-" + kZeros + "3", "+" + kZeros + "4"}, nullptr, 16, 1024},
        {{" 30 ", "+128", "0008192", " -10", "+10"}, nullptr, 128, 8192},
        {{"30", kZeros + "129", "1024", "0", "0"}, "The upper limit for max. number of RAM files is 128.", 0, 0},
        {{"30", "16", kZeros + "8193", "0", "0"}, "The upper limit for max. size of a RAM file is 8192kB.", 0, 0},
        {{kZeros + "101", "16", "1024", "0", "0"},
         "Invalid Over Budget value.\r\n\r\nPlease enter and integer from 1 to 100", 0, 0},
        {{"30", "16", "1024", "-" + kZeros + "11", "0"}, "The range for Black Adjust is -10 to + 10.", 0, 0},
        {{"30", "16", "1024", "0", kZeros + "4294967306"}, "The range for Luma Adjust is -10 to + 10.", 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.message ? k.message : "accepted");
        // The sentinels 7 and 7 * 1024 differ from every accepted value, so a stored value shows
        // that OK wrote it and a refusal shows that nothing was written.
        Board().prefs.TotalRAMFiles = 7;
        Board().prefs.RAMFileMaxSize = 7 * 1024;
        bool ended = false;
        const std::vector<std::string> texts = RunInternalSettings(k.values, &ended);
        if (k.message == nullptr) {
            EXPECT_TRUE(ended);
            EXPECT_TRUE(texts.empty()) << (texts.empty() ? "" : texts[0]);
            EXPECT_EQ(Board().prefs.TotalRAMFiles, k.files);
            // The size is stored in bytes, kB times 1024: 8192 becomes 8388608.
            EXPECT_EQ(Board().prefs.RAMFileMaxSize, k.kb * 1024);
        } else {
            EXPECT_FALSE(ended);
            EXPECT_EQ(texts, std::vector<std::string>{k.message});
            EXPECT_EQ(Board().prefs.TotalRAMFiles, 7u);
        }
    }
}

}  // namespace

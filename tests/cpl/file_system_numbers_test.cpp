// The File System page's four number fields read by the value their text
// shows, however it is written: blanks around it, a plus sign, leading
// zeros (more of them than a short buffer holds), and the values at and
// past each field's limit written that way. A crop past its limit is
// refused whatever its spelling; the frame numbering is clamped to what
// it allows.
#include <string>

#include "cpl/sheet/board_context.h"
#include "cpl/sheet/file_system_page.h"
#include "cpl/sheet/settings_ids.h"
#include "tests/cpl/applet_machine.h"

namespace {

using appletmachine::RunPage;
namespace script = user::script;

const bool registered = appletmachine::Register("cpl-file-system-numbers");

const std::string kZeros(80, '0');

class FileSystemNumbers : public ::testing::Test {
protected:
    void SetUp() override
    {
        appletmachine::Select(0);
        Board().prefs.DriveLetter = 'C';
        script::AnswerMessageBoxes(IDOK);
    }
    void TearDown() override { script::AnswerMessageBoxes(0); }
};

TEST_F(FileSystemNumbers, CropsAreReadByTheirValueAndRefusedPastTheirLimitHoweverWritten)
{
    const uint32_t vertical = Board().version.Standard == 525 ? 486 : 576;
    struct Case {
        std::string horizontal, vertical;
        bool accepted;
        uint32_t storedH, storedV;
    };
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
                script::TakeAnsweredMessageBoxes();
                for (const Case& k : cases) {
                    SCOPED_TRACE("horizontal '" + k.horizontal + "', vertical '" + k.vertical + "'");
                    Board().prefs.HCrop = 11;
                    Board().prefs.VCrop = 12;
                    SetDlgItemTextA(hwnd, cplid::kHorizontalCrop, k.horizontal.c_str());
                    SetDlgItemTextA(hwnd, cplid::kVerticalCrop, k.vertical.c_str());
                    SetDlgItemTextA(hwnd, cplid::kFirstFrame, "1");
                    SetDlgItemTextA(hwnd, cplid::kMinDigits, "4");
                    EXPECT_EQ(page.CollectPrefs(), k.accepted ? TRUE : FALSE);
                    const auto boxes = script::TakeAnsweredMessageBoxes();
                    if (k.accepted) {
                        EXPECT_TRUE(boxes.empty());
                        EXPECT_EQ(Board().prefs.HCrop, k.storedH);
                        EXPECT_EQ(Board().prefs.VCrop, k.storedV);
                    } else {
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
                    SetDlgItemTextA(hwnd, cplid::kHorizontalCrop, "0");
                    SetDlgItemTextA(hwnd, cplid::kVerticalCrop, "0");
                    SetDlgItemTextA(hwnd, cplid::kFirstFrame, k.first.c_str());
                    SetDlgItemTextA(hwnd, cplid::kMinDigits, k.digits.c_str());
                    ASSERT_EQ(page.CollectPrefs(), TRUE);
                    EXPECT_TRUE(script::TakeAnsweredMessageBoxes().empty());
                    EXPECT_EQ(Board().prefs.BaseFrameNumber, k.storedFirst);
                    EXPECT_EQ(Board().prefs.MinFrameDigits, k.storedDigits);
                }
            }});
}

}  // namespace

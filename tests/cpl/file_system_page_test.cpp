// The File System page and the internal settings on a simulated board: the
// volume's own letter among the free ones, the checks of the page's values,
// the SCSI verify flag through the file-system driver, the software import
// value, and the internal settings' checks and registry values.
#include <cstring>
#include <string>

#include "cpl/sheet/board_context.h"
#include "cpl/sheet/file_system_page.h"
#include "cpl/sheet/internal_settings.h"
#include "cpl/sheet/settings_ids.h"
#include "tests/cpl/applet_machine.h"
#include "tests/cpl/picture_text.h"

namespace {

using appletmachine::ReadDword;
using appletmachine::RunPage;
namespace script = user::script;

const bool registered = appletmachine::Register("cpl-file-system");

// Takes every message box answered since the last take and checks that each carried the applet's
// caption. It returns their texts in the order they were shown.
std::vector<std::string> AnsweredTexts()
{
    std::vector<std::string> texts;
    for (const auto& box : script::TakeAnsweredMessageBoxes()) {
        EXPECT_EQ(box.caption, "Solvane Hardware Manager");
        texts.push_back(box.text);
    }
    return texts;
}

class FileSystemPageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        appletmachine::Select(0);
        BoardContext& c = Board();
        c.prefs.DriveLetter = 'C';  // the system drive: in use, so not among the free letters
        // The tests read these back: the volume test expects the digits edit to show "4".
        c.prefs.MinFrameDigits = 4;
        c.prefs.BaseFrameNumber = 1;
        // Whatever the software import check says when the page shows is
        // answered; the tests look at the messages their own steps bring.
        script::AnswerMessageBoxes(IDOK);
    }
    void TearDown() override { script::AnswerMessageBoxes(0); }
};

TEST_F(FileSystemPageTest, TheVolumesOwnLetterIsAddedToTheFreeLettersAndSelected)
{
    CPpFileSystem page;
    RunPage(page, {[](HWND hwnd) {
                HWND letters = GetDlgItem(hwnd, cplid::kDriveLetter);
                EXPECT_EQ(script::Text(letters), "C:");
                // Reads every combo item through CB_GETLBTEXT; an 8-byte buffer holds a text such
                // as "C:".
                const int count = int(SendMessageA(letters, CB_GETCOUNT, 0, 0));
                std::vector<std::string> items;
                for (int i = 0; i < count; ++i) {
                    char text[8] = {};
                    SendMessageA(letters, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(text));
                    items.push_back(text);
                }
                // Sorted, the own letter once, and the free letters around it.
                ASSERT_GE(items.size(), 3u);
                EXPECT_TRUE(std::is_sorted(items.begin(), items.end()));
                EXPECT_EQ(std::count(items.begin(), items.end(), "C:"), 1);
                // Z: is expected once among the free letters, beside the single C:.
                EXPECT_EQ(std::count(items.begin(), items.end(), "Z:"), 1);
                EXPECT_EQ(script::Text(GetDlgItem(hwnd, cplid::kMinDigits)), "4");
            }});
}

TEST_F(FileSystemPageTest, CollectPrefsRefusesCropsOutOfRangeAndClampsTheFrameNumbering)
{
    struct Case {
        const char* hcrop;
        const char* vcrop;
        bool accepted;
    };
    // Board 0 runs 525: 486 lines, so 485 is the last crop accepted.
    const Case cases[] = {{"-1", "0", false},         {"0", "-1", false},          {"720", "0", false},
                          {"0", "486", false},         {"719", "485", true},        {"9999999999", "0", false},
                          {"0", "4294967296", false},  {"4294967295", "0", false},  {"0", "-4294967296", false}};
    CPpFileSystem page;
    RunPage(page, {[&](HWND hwnd) {
                script::TakeAnsweredMessageBoxes();
                for (const Case& k : cases) {
                    // The sentinel 7 equals no accepted horizontal crop, so a refused case that
                    // stored anything would show.
                    Board().prefs.HCrop = 7;
                    SetDlgItemTextA(hwnd, cplid::kHorizontalCrop, k.hcrop);
                    SetDlgItemTextA(hwnd, cplid::kVerticalCrop, k.vcrop);
                    // Both frame values are past their limits: 2000000000 and 12. An accepted case
                    // must then show them clamped to 1000000000 and 10, both in the record and in
                    // the edits.
                    SetDlgItemTextA(hwnd, cplid::kFirstFrame, "2000000000");
                    SetDlgItemTextA(hwnd, cplid::kMinDigits, "12");
                    EXPECT_EQ(page.CollectPrefs(), k.accepted ? TRUE : FALSE) << k.hcrop << " x " << k.vcrop;
                    const auto texts = AnsweredTexts();
                    if (k.accepted) {
                        EXPECT_TRUE(texts.empty());
                        EXPECT_EQ(Board().prefs.HCrop, 719u);
                        EXPECT_EQ(Board().prefs.VCrop, 485u);
                        EXPECT_EQ(Board().prefs.BaseFrameNumber, 1000000000u);
                        EXPECT_EQ(Board().prefs.MinFrameDigits, 10u);
                        EXPECT_EQ(script::Text(GetDlgItem(hwnd, cplid::kFirstFrame)), "1000000000");
                        EXPECT_EQ(script::Text(GetDlgItem(hwnd, cplid::kMinDigits)), "10");
                        EXPECT_EQ(Board().prefs.DriveLetter, 'C');
                    } else {
                        ASSERT_EQ(texts.size(), 1u);
                        EXPECT_EQ(texts[0], "Cropping values are out of range.");
                        EXPECT_EQ(Board().prefs.HCrop, 7u) << "nothing stored";
                    }
                }
            }});
}

// The frame numbering at, past and far past its limits, 2^32 and beyond:
// a number too large is clamped, never taken as 0.
TEST_F(FileSystemPageTest, TheFrameNumberingClampsEveryNumberPastItsLimit)
{
    struct Case {
        const char* first;
        const char* digits;
        uint32_t storedFirst, storedDigits;
    };
    // The cases go beyond even 64 bits: 18446744073709551616 is 2^64, and 99999999999999999999 is
    // larger still. They are clamped like 1000000001. An empty edit is accepted and stored as 0.
    const Case cases[] = {{"1000000000", "10", 1000000000, 10}, {"1000000001", "11", 1000000000, 10},
                          {"4294967295", "4294967295", 1000000000, 10},
                          {"4294967296", "4294967297", 1000000000, 10},
                          {"99999999999999999999", "18446744073709551616", 1000000000, 10},
                          {"0", "0", 0, 0}, {"", "", 0, 0}};
    CPpFileSystem page;
    RunPage(page, {[&](HWND hwnd) {
                script::TakeAnsweredMessageBoxes();
                for (const Case& k : cases) {
                    SetDlgItemTextA(hwnd, cplid::kHorizontalCrop, "0");
                    SetDlgItemTextA(hwnd, cplid::kVerticalCrop, "0");
                    SetDlgItemTextA(hwnd, cplid::kFirstFrame, k.first);
                    SetDlgItemTextA(hwnd, cplid::kMinDigits, k.digits);
                    // Every case is accepted and no message is shown, because the crops are 0 and
                    // the frame fields are only ever clamped.
                    ASSERT_EQ(page.CollectPrefs(), TRUE) << k.first;
                    EXPECT_TRUE(AnsweredTexts().empty());
                    EXPECT_EQ(Board().prefs.BaseFrameNumber, k.storedFirst) << k.first;
                    EXPECT_EQ(Board().prefs.MinFrameDigits, k.storedDigits) << k.digits;
                    // What was clamped is shown as stored.
                    if (k.storedFirst == 1000000000) {
                        EXPECT_EQ(script::Text(GetDlgItem(hwnd, cplid::kFirstFrame)), "1000000000") << k.first;
                    }
                    if (k.storedDigits == 10) {
                        EXPECT_EQ(script::Text(GetDlgItem(hwnd, cplid::kMinDigits)), "10") << k.digits;
                    }
                }
            }});
}

TEST_F(FileSystemPageTest, TheVerifyFlagRoundTripsThroughTheFileSystemDriver)
{
    // The board connection's file-system device number is used directly as the handle for
    // DeviceIoControl.
    const HANDLE device = reinterpret_cast<HANDLE>(uintptr_t(Board().current->FileSystemDevice));
    // Reads the driver's SCSI preferences, using the same structure as input and output buffer,
    // and returns its VerifyWrite field.
    auto driverFlag = [device] {
        ZAR_SCSI_PREFS scsi{};
        DWORD n = 0;
        EXPECT_TRUE(DeviceIoControl(device, IOCTL_ZARFS_GET_SCSI_PREFS, &scsi, sizeof scsi, &scsi, sizeof scsi, &n,
                                    nullptr));
        return scsi.VerifyWrite;
    };
    const uint32_t before = driverFlag();
    // There are two rounds: the first sets the flag opposite to what the driver had, the second
    // sets it back. This leaves the driver as it was found.
    for (uint32_t want : {before ? 0u : 1u, before}) {
        CPpFileSystem page;
        RunPage(page, {[&](HWND hwnd) {
                    EXPECT_EQ(IsDlgButtonChecked(hwnd, cplid::kVerifyScsi), before == want ? 0u : 1u) << "shown";
                    CheckDlgButton(hwnd, cplid::kVerifyScsi, want);
                    // OnApply is what sends the checkbox's state to the driver; the read after
                    // RunPage then sees whether it arrived.
                    page.OnApply();
                }});
        EXPECT_EQ(driverFlag(), want);
    }
}

TEST_F(FileSystemPageTest, AMissingSoftwareImportValueIsWrittenAsSoftwareBased)
{
    // With the value deleted, the page must choose software-based on its own and write that choice
    // to the registry.
    appletmachine::DeleteValue(Board().boardKey, "SoftwareImport");
    CPpFileSystem page;
    RunPage(page, {[](HWND hwnd) {
                EXPECT_EQ(IsDlgButtonChecked(hwnd, cplid::kSoftwareBased), 1u);
                EXPECT_EQ(IsDlgButtonChecked(hwnd, cplid::kHardwareBased), 0u);
            }});
    // The page wrote the default it showed, 1 (software-based), even though nothing was applied.
    EXPECT_EQ(ReadDword(Board().boardKey, "SoftwareImport"), 1u);
}

TEST_F(FileSystemPageTest, AFailedSendIsReportedAndLeavesTheImportChoiceUnwritten)
{
    const char* key = Board().boardKey;
    // Stores 1 (software-based) first, so the read at the end can show that the failed apply wrote
    // nothing.
    ASSERT_TRUE(SetSoftwareImport(1));
    // A handle the library does not know: every library call on it fails,
    // and the file-system device is not open.
    ZAR_BOARD_CONNECTION_HEAD unknown{0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    // Every library call the page makes goes through this head. It is local to the test, so board
    // 0 is selected again before the end.
    Board().current = &unknown;
    CPpFileSystem page;
    RunPage(page, {[&](HWND hwnd) {
                script::TakeAnsweredMessageBoxes();
                // The import capability check failed as the page showed; changes still mark the page.
                script::Type(GetDlgItem(hwnd, cplid::kMinDigits), "6");
                // Typing in the digits edit enables the sheet's Apply button, so the page counts
                // as changed even though the capability check failed.
                EXPECT_TRUE(IsWindowEnabled(GetDlgItem(GetParent(hwnd), ID_APPLY_NOW)));
                // Choosing hardware-based differs from the stored 1. Writing it would show as a 0
                // in the registry.
                script::Click(GetDlgItem(hwnd, cplid::kHardwareBased));
                // OnApply fails with a single message, and the import choice stays unwritten.
                EXPECT_FALSE(page.OnApply());
                EXPECT_EQ(AnsweredTexts(), std::vector<std::string>{"Failed to send information to Solvane File System"});
            }});
    // The key name was taken before the unknown head replaced the current connection; board 0 is
    // selected again before the registry is read.
    appletmachine::Select(0);
    EXPECT_EQ(ReadDword(key, "SoftwareImport"), 1u);
}

// The internal settings dialog with its edits set and OK pressed; the
// messages it showed.
std::vector<std::string> RunInternalSettings(const char* overBudget, const char* ramFiles, const char* ramKb,
                                             const char* black, const char* luma, INT_PTR* result)
{
    CInternalSettingsDlg dlg;
    script::TakeAnsweredMessageBoxes();
    // Same driving as in the other file: fill the edits and press OK, then press Cancel if the
    // dialog is still open.
    script::SetIdleSteps({[&](HWND hwnd) {
                              SetDlgItemTextA(hwnd, cplid::kOverBudget, overBudget);
                              SetDlgItemTextA(hwnd, cplid::kRamFiles, ramFiles);
                              SetDlgItemTextA(hwnd, cplid::kRamFileSize, ramKb);
                              SetDlgItemTextA(hwnd, cplid::kBlackAdjust, black);
                              SetDlgItemTextA(hwnd, cplid::kLumaAdjust, luma);
                              script::Click(GetDlgItem(hwnd, IDOK));
                          },
                          [](HWND hwnd) {
                              if (IsWindow(hwnd)) script::Click(GetDlgItem(hwnd, IDCANCEL));
                          }});
    *result = dlg.DoModal();
    script::ClearIdleSteps();
    return AnsweredTexts();
}

TEST_F(FileSystemPageTest, InternalSettingsRefuseValuesOutOfRangeWithTheirMessages)
{
    struct Case {
        const char* overBudget;
        const char* ramFiles;
        const char* ramKb;
        const char* black;
        const char* luma;
        const char* message;
    };
    // Text that is no number brings a "valid number" message: "x", "", "-4" as a size, or "+"
    // alone. Numbers out of range bring the range message. The large ones would land in range if
    // cut to 32 bits: 4294967297 would read as 1 for over budget, and 4294967296 as 0 for RAM
    // files. Both are still refused with the range message.
    const Case cases[] = {
        {"0", "16", "1024", "0", "0", "Invalid Over Budget value.\r\n\r\nPlease enter and integer from 1 to 100"},
        {"101", "16", "1024", "0", "0", "Invalid Over Budget value.\r\n\r\nPlease enter and integer from 1 to 100"},
        {"x", "16", "1024", "0", "0", "Please enter a valid number for OverBudget"},
        {"30", "", "1024", "0", "0", "Please enter a valid number for max. number of RAM files."},
        {"30", "16", "-4", "0", "0", "Please enter a valid number for max. size of a RAM file."},
        {"30", "16", "1024", "+", "0", "Please enter a valid number for Black Adjust"},
        {"30", "16", "1024", "0", "z", "Please enter a valid number for Luma Adjust"},
        {"30", "129", "1024", "0", "0", "The upper limit for max. number of RAM files is 128."},
        {"30", "16", "8193", "0", "0", "The upper limit for max. size of a RAM file is 8192kB."},
        {"30", "16", "1024", "-11", "0", "The range for Black Adjust is -10 to + 10."},
        {"30", "16", "1024", "0", "11", "The range for Luma Adjust is -10 to + 10."},
        {"4294967297", "16", "1024", "0", "0", "Invalid Over Budget value.\r\n\r\nPlease enter and integer from 1 to 100"},
        {"30", "4294967296", "1024", "0", "0", "The upper limit for max. number of RAM files is 128."},
        {"30", "16", "99999999999", "0", "0", "The upper limit for max. size of a RAM file is 8192kB."},
        {"30", "16", "1024", "-4294967296", "0", "The range for Black Adjust is -10 to + 10."},
        {"30", "16", "1024", "0", "4294967306", "The range for Luma Adjust is -10 to + 10."},
    };
    // 4096 bytes equals no value an accepted case would store, so any write on refusal shows.
    Board().prefs.RAMFileMaxSize = 4096;
    for (const Case& k : cases) {
        INT_PTR result = 0;
        const auto texts = RunInternalSettings(k.overBudget, k.ramFiles, k.ramKb, k.black, k.luma, &result);
        // Each case is refused, so the second idle step had to press Cancel.
        EXPECT_EQ(result, IDCANCEL) << k.message;
        ASSERT_EQ(texts.size(), 1u) << k.message;
        EXPECT_EQ(texts[0], k.message);
        EXPECT_EQ(Board().prefs.RAMFileMaxSize, 4096u) << "nothing stored";
    }
}

TEST_F(FileSystemPageTest, InternalSettingsStoreTheirValuesAndShowTheStoredOnes)
{
    INT_PTR result = 0;
    // Saving sends the preferences; the message is the only other outcome.
    const auto texts = RunInternalSettings("55", "128", "8192", "0", "-3", &result);
    const char* key = Board().boardKey;
    // 8192 kB stored in bytes: 8192 * 1024 = 8388608.
    EXPECT_EQ(Board().prefs.RAMFileMaxSize, 8388608u);
    EXPECT_EQ(Board().prefs.TotalRAMFiles, 128u);
    EXPECT_EQ(ReadDword(key, "OverBudget"), 55u);
    // Black and luma are stored offset by 10, which maps the range -10..10 to 0..20: 0 is stored
    // as 10 and -3 as 7.
    EXPECT_EQ(ReadDword(key, "BlackAdjust"), 10u);
    EXPECT_EQ(ReadDword(key, "LumaAdjust"), 7u);
    // Whether or not the send succeeded, the values were already stored; only the dialog's result
    // and the message depend on the send.
    if (result == IDOK)
        EXPECT_TRUE(texts.empty());
    else
        EXPECT_EQ(texts, std::vector<std::string>{"Failed to save these values"});

    // Loading returns the registry values as stored: over budget as typed, and luma still offset
    // by 10.
    const InternalSettings loaded = LoadInternalSettings();
    EXPECT_EQ(loaded.overBudget, 55u);
    EXPECT_EQ(loaded.lumaAdjust, 7u);
    CInternalSettingsDlg dlg;
    // The reopened dialog turns the stored values back into what was typed: bytes into 8192 kB,
    // and 10 and 7 back into 0 and -3.
    script::SetIdleSteps({[](HWND hwnd) {
        EXPECT_EQ(script::Text(GetDlgItem(hwnd, cplid::kRamFileSize)), "8192");
        EXPECT_EQ(script::Text(GetDlgItem(hwnd, cplid::kBlackAdjust)), "0");
        EXPECT_EQ(script::Text(GetDlgItem(hwnd, cplid::kLumaAdjust)), "-3");
        script::Click(GetDlgItem(hwnd, IDCANCEL));
    }});
    dlg.DoModal();
    script::ClearIdleSteps();
}

// A first frame typed on the page reaches the shared record when the user
// moves to another page; confirming the internal settings then must send
// only their RAM-file limits, so that Cancel leaves the file system as it
// was.
TEST_F(FileSystemPageTest, ConfirmedInternalSettingsSendNoUnappliedEditOfThePage)
{
    BoardContext& c = Board();
    ZAR_FILE_SYSTEM_PREFS before{};
    // The driver's own record is the baseline. 4321 must differ from its first frame, or a
    // wrongful send could not be seen.
    ASSERT_EQ(ZarDcGetFileSystemPrefs(c.current, &before), 0);
    ASSERT_NE(before.BaseFrameNumber, 4321u);
    // The page's shared record starts equal to the driver's, so any difference found later came
    // from this test.
    c.prefs = before;
    CPpFileSystem page;
    RunPage(page, {[&](HWND hwnd) {
                SetDlgItemTextA(hwnd, cplid::kFirstFrame, "4321");
                EXPECT_TRUE(page.CollectPrefs()) << "the kill-active store";
            }});
    ASSERT_EQ(c.prefs.BaseFrameNumber, 4321u);
    // The RAM file count is chosen to differ from the driver's value: 21 if it already holds 20,
    // otherwise 20.
    const uint32_t ramFiles = before.TotalRAMFiles == 20 ? 21 : 20;
    INT_PTR result = 0;
    RunInternalSettings("30", std::to_string(ramFiles).c_str(), "1024", "0", "0", &result);
    ZAR_FILE_SYSTEM_PREFS after{};
    ASSERT_EQ(ZarDcGetFileSystemPrefs(c.current, &after), 0);
    EXPECT_EQ(after.BaseFrameNumber, before.BaseFrameNumber) << "the page's edit was never applied";
    EXPECT_EQ(after.DriveLetter, before.DriveLetter);
    EXPECT_EQ(after.TotalRAMFiles, ramFiles) << "the confirmed limits reach the file system";
    // The 1024 kB limit reaches the driver in bytes: 1024 * 1024.
    EXPECT_EQ(after.RAMFileMaxSize, 1024u * 1024u);
    // Put the board's record back for the tests after this one.
    c.prefs = before;
    // The driver is reset to its baseline as well as the shared record, since later tests read
    // both.
    ASSERT_EQ(ZarDcSetFileSystemPrefs(c.current, &before), 0);
}

// The warning before the internal settings shows its sentences to their
// ends: the first paragraph's last words and the second's.
TEST_F(FileSystemPageTest, TheInternalSettingsWarningShowsItsTextToTheEnd)
{
    CInternalWarningDlg dlg;
    bool looked = false;
    script::SetIdleSteps({[&](HWND hwnd) {
        looked = true;
        // Each pair gives the start by which a label is found and the words that must be visible
        // at the end of its paragraph.
        for (const auto& [start, end] : std::vector<std::pair<std::string, const char*>>{
                 {"Changing the internal", "your Solvane."}, {"In most cases", "technical support."}}) {
            HWND label = nullptr;
            // A child counts as a match when its text begins with the start; rfind from position 0
            // tests only the prefix. The last match among the children wins.
            for (HWND c = GetWindow(hwnd, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
                if (script::Text(c).rfind(start, 0) == 0) label = c;
            ASSERT_NE(label, nullptr) << start;
            // Checks the drawn picture of the label, not its text, so a paragraph cut off by the
            // control's size would fail here.
            EXPECT_TRUE(picturetext::WindowShowsText(label, end)) << end;
        }
        script::Click(GetDlgItem(hwnd, IDCANCEL));
    }});
    dlg.DoModal();
    script::ClearIdleSteps();
    // Proves the idle step ran; without it, the checks inside could have been skipped silently.
    EXPECT_TRUE(looked);
}

TEST_F(FileSystemPageTest, ThePageIsPicturedForA525AndA625Board)
{
    for (uint32_t board : {0u, 1u}) {
        appletmachine::Select(board);
        CPpFileSystem page;
        std::string path;
        // Snapshots the sheet, the page's parent, under a name for each standard and keeps the
        // path of the written file.
        RunPage(page, {[&](HWND hwnd) { path = user::Snapshot(GetParent(hwnd), board == 0 ? "file-system-525" : "file-system-625"); }});
        ASSERT_FALSE(path.empty());
        // A file over 1000 bytes serves as a sign that a real picture was written.
        EXPECT_GT(std::filesystem::file_size(path), 1000u) << path;
    }
}

}  // namespace

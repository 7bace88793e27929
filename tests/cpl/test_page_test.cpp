// The Test page on the machine with two simulated boards: the repeat
// control, the common protocol with tests of the test's own making (pass
// numbers, the banner, abort, a count of 0), "Run Tests" in each mode, the
// log's limit, the reference-data gate, and the register tests against the
// board (passing, and with a board that answers wrongly).
#include <algorithm>
#include <string>
#include <vector>

#include "cpl/applet_strings.h"
#include "cpl/sheet/board_context.h"
#include "cpl/hardware_test/hardware_tests.h"
#include "cpl/hardware_test/image_preview_dlg.h"
#include "cpl/hardware_test/test_page.h"
#include "include/zarkd.h"
#include "tests/cpl/applet_machine.h"
#include "tests/platform/user/screen_picture.h"
#include "tests/cpl/picture_text.h"

namespace {

using namespace testpage;
namespace script = user::script;

const bool registered = appletmachine::Register("cpl-test-page");

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

std::vector<std::string> Log(HWND page) { return Lines(script::Text(GetDlgItem(page, kLog))); }

// A test whose passes end as the script says (the last entry repeats).
HardwareTest Scripted(const char* title, std::vector<Step> ends, int* passes, std::function<void()> during = {})
{
    HardwareTest t;
    t.title = title;
    t.button = kTestDve;
    t.pass = [ends, passes, during]() {
        const size_t n = size_t((*passes)++);
        if (during) during();
        return ends[std::min(n, ends.size() - 1)];
    };
    return t;
}

// The page alone in a sheet, with a check that every step ran (a page
// whose dialog cannot be made would pass its steps' checks vacuously).
void RunPage(CPropertyPage& page, std::vector<std::function<void(HWND)>> steps)
{
    int ran = 0;
    const int expected = int(steps.size());
    for (auto& step : steps) step = [step, &ran](HWND hwnd) { ++ran, step(hwnd); };
    appletmachine::RunPage(page, std::move(steps));
    EXPECT_EQ(ran, expected) << "steps that ran";
}

void SetMode(HWND page, int mode, int count)
{
    script::Choose(GetDlgItem(page, kRepeatMode), mode);
    if (mode != kSingleTest) SetDlgItemInt(page, kRepeatCount, UINT(count), FALSE);
}

class TestPageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetAppletModule(appletmachine::Module());
        appletmachine::Select(0);
        appletmachine::DeleteValue(kGateKey, kGateValue);
        script::TakeAnsweredMessageBoxes();
        script::TakeBeeps();
    }
    void TearDown() override { script::AnswerMessageBoxes(0); }
};

TEST_F(TestPageTest, SingleTestForcesOneAndDisablesTheCountCountedEnablesIt)
{
    CPpTest page;
    RunPage(page, {[&](HWND hwnd) {
                HWND count = GetDlgItem(hwnd, kRepeatCount);
                EXPECT_EQ(script::Text(GetDlgItem(hwnd, kRepeatMode)), "Single Test");
                EXPECT_FALSE(IsWindowEnabled(count));
                SetMode(hwnd, kCounted, 5);
                EXPECT_TRUE(IsWindowEnabled(count));
                script::Choose(GetDlgItem(hwnd, kRepeatMode), kSingleTest);
                EXPECT_EQ(script::Text(count), "1");
                EXPECT_FALSE(IsWindowEnabled(count));
                EXPECT_EQ(page.ScsiTestId(), 0) << "no drive reports state 255";
            }});
}

TEST_F(TestPageTest, ACountedRunPrintsEachPassNumberAndALaterFailureNoBanner)
{
    int passes = 0;
    CPpTest page;
    RunPage(page, {[&](HWND hwnd) {
                SetMode(hwnd, kCounted, 3);
                page.RunTest(Scripted("Title", {Step::kPassed}, &passes));
                EXPECT_EQ(Log(hwnd), (std::vector<std::string>{"1", "Title", "Passed.", "2", "Title", "Passed.", "3",
                                                               "Title", "Passed."}));
                EXPECT_FALSE(page.m_running) << "a used-up count ends the run";
                SetDlgItemTextA(hwnd, kLog, "");
                passes = 0;
                page.RunTest(Scripted("Title", {Step::kPassed, Step::kFailed}, &passes,
                                      [&] { if (passes == 2) page.PrintLine("step line"); }));
                EXPECT_EQ(Log(hwnd), (std::vector<std::string>{"1", "Title", "Passed.", "2", "Title", "step line"}));
                // A count of 0 is one pass, not an endless run.
                SetDlgItemTextA(hwnd, kLog, "");
                passes = 0;
                SetMode(hwnd, kCounted, 0);
                page.RunTest(Scripted("Title", {Step::kPassed}, &passes));
                EXPECT_EQ(passes, 1);
                EXPECT_EQ(Log(hwnd), (std::vector<std::string>{"1", "Title", "Passed."}));
            }});
}

TEST_F(TestPageTest, AbortEndsAnEndlessRunAndARunThatNeverPassedPrintsTheBanner)
{
    int passes = 0;
    CPpTest page;
    RunPage(page, {[&](HWND hwnd) {
                SetMode(hwnd, kInfiniteLoop, 1);
                HWND abort = GetDlgItem(hwnd, kAbort);
                auto clickAbort = [&] {
                    EXPECT_TRUE(IsWindowEnabled(abort));
                    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(hwnd, kRunTests))) << "busy while it runs";
                    PostMessageA(hwnd, WM_COMMAND, MAKEWPARAM(kAbort, BN_CLICKED), LPARAM(abort));
                };
                page.RunTest(Scripted("Loop", {Step::kPassed}, &passes, [&] {
                    if (passes == 4) clickAbort();
                }));
                EXPECT_EQ(passes, 4);
                EXPECT_TRUE(IsWindowEnabled(GetDlgItem(hwnd, kRunTests))) << "idle again";
                const auto log = Log(hwnd);
                EXPECT_EQ(std::count(log.begin(), log.end(), "Passed."), 4);
                EXPECT_EQ(std::count(log.begin(), log.end(), "***** FAILED *****"), 0);
                SetDlgItemTextA(hwnd, kLog, "");
                passes = 0;
                page.RunTest(Scripted("Aborted", {Step::kAborted}, &passes));
                EXPECT_EQ(Log(hwnd), (std::vector<std::string>{"1", "Aborted", "***** FAILED *****"}));
            }});
}

TEST_F(TestPageTest, RunTestsGoesOnAfterAFailureOnlyInSingleTestMode)
{
    struct Case {
        int mode;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {kSingleTest, {"1", "A", "Passed.", "B", "***** FAILED *****", "C", "Passed."}},
        {kCounted, {"1", "A", "Passed.", "B", "***** FAILED *****"}},
        {kInfiniteLoop, {"1", "A", "Passed.", "B", "***** FAILED *****"}},
    };
    for (const Case& c : cases) {
        int a = 0, b = 0, cc = 0;
        CPpTest page;
        page.m_groupTests = {Scripted("A", {Step::kPassed}, &a), Scripted("B", {Step::kFailed}, &b),
                             Scripted("C", {Step::kPassed}, &cc)};
        RunPage(page, {[&](HWND hwnd) {
                    SetMode(hwnd, c.mode, 2);
                    script::Click(GetDlgItem(hwnd, kRunTests));
                },
                       [&](HWND hwnd) {
                           EXPECT_EQ(Log(hwnd), c.log) << c.mode;
                           EXPECT_FALSE(page.m_groupRun);
                           EXPECT_TRUE(IsWindowEnabled(GetDlgItem(hwnd, kRunTests)));
                       }});
    }
}

// "Run Tests" with "Show Error Syndrome" on (its default) and a comparison
// that fails: the group ends with its verdict by itself, the failure's
// error map and read-back picture stay open beside the log, and nothing
// waited on a window. A modal window that opens is recorded and closed by
// the steps after the click, so the old behaviour fails rather than hangs.
TEST_F(TestPageTest, AFailedComparisonInRunTestsWaitsOnNoWindowAndLeavesItsMapsOpen)
{
    CPpTest page;
    int a = 0, c = 0;
    HardwareTest compare;
    compare.title = "B";
    compare.button = kTestDve;
    compare.pass = [&page] {
        std::vector<uint8_t> reference(page.m_reference.FrameBytes(), 0x80), captured = reference;
        captured[1] = 0x90;  // one luma byte
        int errors = 0;
        uint32_t mask = 0;
        return page.m_reference.CheckYUV(reference.data(), captured.data(), testref::kLuma, &errors, &mask, false)
                   ? Step::kPassed
                   : Step::kFailed;
    };
    page.m_groupTests = {Scripted("A", {Step::kPassed}, &a), compare, Scripted("C", {Step::kPassed}, &c)};
    std::vector<std::string> modals;
    // A step runs with the page; a modal window above it disables the sheet.
    auto closeModal = [&](HWND page) {
        if (IsWindowEnabled(GetParent(page))) return;
        HWND modal = GetActiveWindow();
        modals.push_back(script::Text(modal));
        PostMessageA(modal, WM_COMMAND, IDCANCEL, 0);
    };
    RunPage(page, {[&](HWND hwnd) {
                       ASSERT_EQ(IsDlgButtonChecked(hwnd, kShowErrorSyndrome), BST_CHECKED);
                       script::Click(GetDlgItem(hwnd, kRunTests));
                       EXPECT_EQ(Log(hwnd), (std::vector<std::string>{"1", "A", "Passed.", "B",
                                                                      "Luma Data Failed, Found 1 Luma Errors",
                                                                      "Data Fail Mask: 000X0000",
                                                                      "***** FAILED *****", "C", "Passed."}));
                       EXPECT_FALSE(page.m_groupRun);
                       const char* titles[] = {"Y Error Raw", "YUV Data Read Back (As RGB)"};
                       for (int i = 0; i < 2; ++i) {
                           ASSERT_TRUE(page.m_errorMaps[i] && page.m_errorMaps[i]->m_hWnd) << titles[i];
                           EXPECT_EQ(script::Text(page.m_errorMaps[i]->m_hWnd), titles[i]);
                           EXPECT_TRUE(IsWindowVisible(page.m_errorMaps[i]->m_hWnd)) << titles[i];
                       }
                       EXPECT_TRUE(IsWindowEnabled(GetParent(hwnd))) << "the sheet is not held by a modal window";
                       // Both are windows of the screen, above the sheet: the
                       // read-back picture on top shows whole in the screen's
                       // picture, and once it is closed the error map does.
                       for (int i = 0; i < 2; ++i)
                           EXPECT_EQ(FindWindowA(nullptr, titles[i]), page.m_errorMaps[i]->m_hWnd) << titles[i];
                       HWND readBack = page.m_errorMaps[1]->m_hWnd, map = page.m_errorMaps[0]->m_hWnd;
                       EXPECT_TRUE(screenpicture::ShowsWindow(screenpicture::Screen("test-page-read-back"), readBack));
                       SendMessageA(readBack, WM_SYSCOMMAND, SC_CLOSE, 0);
                       EXPECT_FALSE(IsWindowVisible(readBack));
                       EXPECT_TRUE(screenpicture::ShowsWindow(screenpicture::Screen("test-page-error-map"), map));
                   },
                   closeModal, closeModal, closeModal});
    EXPECT_EQ(modals, std::vector<std::string>{});
}

TEST_F(TestPageTest, EachGroupPassClearsTheLogAndCountsTheGroupNotTheTests)
{
    int a = 0;
    CPpTest page;
    page.m_groupTests = {Scripted("A", {Step::kPassed}, &a)};
    RunPage(page, {[&](HWND hwnd) {
                SetMode(hwnd, kCounted, 3);
                page.PrintLine("old");
                script::Click(GetDlgItem(hwnd, kRunTests));
            },
                   [&](HWND hwnd) {
                       EXPECT_EQ(a, 3);
                       EXPECT_EQ(Log(hwnd), (std::vector<std::string>{"3", "A", "Passed."}));
                       // A count of 0 runs the group once rather than without end.
                       a = 0;
                       SetMode(hwnd, kCounted, 0);
                       script::Click(GetDlgItem(hwnd, kRunTests));
                   },
                   [&](HWND hwnd) {
                       EXPECT_EQ(a, 1);
                       EXPECT_EQ(Log(hwnd), (std::vector<std::string>{"1", "A", "Passed."}));
                       EXPECT_FALSE(page.m_groupRun);
                   }});
}

TEST_F(TestPageTest, PastThirtyThousandCharactersTheLogDropsItsTwoOldestLines)
{
    CPpTest page;
    RunPage(page, {[&](HWND hwnd) {
                const std::string line(98, 'x');  // 100 characters with the line end
                for (int i = 0; i < 299; ++i) page.PrintLine(std::to_string(i % 10) + line.substr(1));
                EXPECT_EQ(script::Text(GetDlgItem(hwnd, kLog)).size(), 29900u);
                const std::string last(98, 'y');
                page.PrintLine(last);
                const auto log = Log(hwnd);
                ASSERT_EQ(log.size(), 298u);
                EXPECT_EQ(log.front()[0], '2');
                EXPECT_EQ(log.back(), last);
            }});
}

// A whole "Run Tests" fills the log past its height; the log follows its
// newest line, so a user sees the last test's verdict. The group is the
// board's own first and last tests (the buffer and the time code, which
// need nothing but the board) with six tests between them that print
// their lines as the image, codec and audio tests do (those need reference
// files and drives this machine does not hold).
TEST_F(TestPageTest, AfterRunTestsTheLogShowsTheLastVerdict)
{
    CPpTest page;
    int passes = 0;
    const char* const middle[] = {"SCSI Controller Register R/W Testing:", "Video Framestore R/W Testing:",
                                  "Video Mixer Testing:", "Graphics Framestore Test:", "JPEG Codec Testing:",
                                  "Audio Testing: Digital Loopback, Unity:"};
    RunPage(page, {[&](HWND hwnd) {
                       page.m_groupTests = {hardwaretests::BufferTest(page)};
                       for (const char* title : middle)
                           page.m_groupTests.push_back(Scripted(title, {Step::kPassed}, &passes, [&page, title] {
                               for (int k = 1; k <= 7; ++k)
                                   page.PrintLine(std::string("-->") + title + " stage " + std::to_string(k) + ": OK");
                           }));
                       page.m_groupTests.push_back(hardwaretests::TimecodeTest(page));
                       script::Click(GetDlgItem(hwnd, kRunTests));
                   },
                   [&](HWND hwnd) {
                       const auto log = Log(hwnd);
                       ASSERT_GE(log.size(), 50u) << script::Text(GetDlgItem(hwnd, kLog));
                       ASSERT_EQ(log[log.size() - 2], "Timecode Processing Test");
                       ASSERT_EQ(log.back(), "Passed.");
                       EXPECT_FALSE(user::Snapshot(GetParent(hwnd), "test-page-after-run-tests").empty());
                       HWND edit = GetDlgItem(hwnd, kLog);
                       const picturetext::Picture shown = picturetext::PictureOf(edit);
                       const HFONT font = picturetext::FontOf(edit);
                       for (const char* text : {"Timecode Processing Test", "Passed.",
                                                "-->Audio Testing: Digital Loopback, Unity: stage 7: OK"})
                           EXPECT_TRUE(picturetext::Shows(shown, picturetext::InkOf(text, font))) << "\"" << text << "\"";
                       EXPECT_FALSE(picturetext::Shows(shown, picturetext::InkOf("JPEG/SCSI SDRAM Buffer R/W Testing:", font)))
                           << "the first test's title scrolled out";
                   }});
    EXPECT_EQ(passes, 6);
}

TEST_F(TestPageTest, TheGenerateBoxShowsOnlyBehindTheGateAndAsksFirst)
{
    {
        CPpTest page;
        RunPage(page, {[&](HWND hwnd) { EXPECT_FALSE(IsWindowVisible(GetDlgItem(hwnd, kGenerate))); }});
    }
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kGateKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD on = 7;
    RegSetValueExA(key, kGateValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof on);
    RegCloseKey(key);
    CPpTest page;
    RunPage(page, {[&](HWND hwnd) {
                HWND box = GetDlgItem(hwnd, kGenerate);
                EXPECT_TRUE(IsWindowVisible(box));
                SetMode(hwnd, kCounted, 4);
                script::AnswerMessageBoxes(IDNO);
                script::Click(box);
                EXPECT_EQ(IsDlgButtonChecked(hwnd, kGenerate), 0u);
                EXPECT_EQ(script::Text(GetDlgItem(hwnd, kRepeatMode)), "Counted") << "No changes nothing else";
                script::AnswerMessageBoxes(IDYES);
                script::Click(box);
                EXPECT_EQ(IsDlgButtonChecked(hwnd, kGenerate), 1u);
                EXPECT_EQ(script::Text(GetDlgItem(hwnd, kRepeatMode)), "Single Test");
                const auto boxes = script::TakeAnsweredMessageBoxes();
                ASSERT_EQ(boxes.size(), 2u);
                EXPECT_EQ(boxes[0].text, "Generate new Reference Data Files ?");
                EXPECT_EQ(boxes[0].type, UINT(MB_YESNO | MB_ICONQUESTION));
            }});
    appletmachine::DeleteValue(kGateKey, kGateValue);
}

// The register tests against the simulated board, and with a board that
// answers one value wrongly.
TEST_F(TestPageTest, TheRegisterTestsPassOnTheBoardAndReportEachWrongBit)
{
    CPpTest page;
    std::vector<uint32_t> exchange;
    const hardwaretests::BoardAccess real = hardwaretests::RealBoard();
    RunPage(page, {[&](HWND hwnd) {
                for (auto make : {hardwaretests::BufferTest, hardwaretests::TimecodeTest}) {
                    SetDlgItemTextA(hwnd, kLog, "");
                    EXPECT_TRUE(page.RunTest(make(page))) << script::Text(GetDlgItem(hwnd, kLog));
                }
                // The controller's counter reads 0x40 after 0x00.
                page.m_access.control = [&](ZAR_BOARD b, uint32_t code, void* in, uint32_t inSize, void* out,
                                            uint32_t outSize) {
                    const bool ok = real.control(b, code, in, inSize, out, outSize);
                    if (code == IOCTL_ZAR_DEBI_IO) {
                        auto* r = static_cast<ZAR_DEBI_REQUEST*>(out);
                        if (r->Operation == ZAR_DEBI_OP_PIO_READ && r->BoardAddress == 0xA000 && (r->Value & 0xFF) == 0)
                            r->Value = 0x40;
                    }
                    if (code == IOCTL_ZAR_TC_REG_READ) static_cast<ZAR_TC_REGISTER_ACCESS*>(out)->Value += 1;
                    if (code == IOCTL_ZAR_ENABLE_TIMECODE_DATA_EXCHANGE) exchange.push_back(*static_cast<uint32_t*>(in));
                    return ok;
                };
                SetDlgItemTextA(hwnd, kLog, "");
                EXPECT_FALSE(page.RunTest(hardwaretests::ScsiTest(page)));
                EXPECT_EQ(Log(hwnd), (std::vector<std::string>{"SCSI Controller Register R/W Testing:",
                                                               "-->Data Pattern: 0x00.",
                                                               "SCSI Controller Register R/W Failed.",
                                                               "Data Fail Mask: 0X000000", "***** FAILED *****"}));
                SetDlgItemTextA(hwnd, kLog, "");
                EXPECT_FALSE(page.RunTest(hardwaretests::TimecodeTest(page)));
                EXPECT_EQ(Log(hwnd), (std::vector<std::string>{"Timecode Processing Test",
                                                               "-->Timecode chip register access test...",
                                                               "Timecode chip register test failed.",
                                                               "Data Fail Mask: 0000000X", "***** FAILED *****"}));
                EXPECT_EQ(exchange, (std::vector<uint32_t>{0, 1})) << "the exchange is back on after a failure";
                EXPECT_EQ(script::TakeBeeps().size(), 2u);
            }});
}

// An Abort during the time-code test ends it without a step message, and
// the exchange is switched back on as after a failure.
TEST_F(TestPageTest, TheTimecodeExchangeIsBackOnAfterAnAbort)
{
    CPpTest page;
    std::vector<uint32_t> exchange;
    const hardwaretests::BoardAccess real = hardwaretests::RealBoard();
    page.m_access.control = [&](ZAR_BOARD b, uint32_t code, void* in, uint32_t inSize, void* out, uint32_t outSize) {
        if (code == IOCTL_ZAR_ENABLE_TIMECODE_DATA_EXCHANGE) exchange.push_back(*static_cast<uint32_t*>(in));
        if (code == IOCTL_ZAR_TC_REG_WRITE && static_cast<ZAR_TC_REGISTER_ACCESS*>(in)->Value == 20)
            PostMessageA(page.m_hWnd, WM_COMMAND, MAKEWPARAM(kAbort, BN_CLICKED), LPARAM(GetDlgItem(page.m_hWnd, kAbort)));
        return real.control(b, code, in, inSize, out, outSize);
    };
    RunPage(page, {[&](HWND hwnd) {
                EXPECT_FALSE(page.RunTest(hardwaretests::TimecodeTest(page)));
                EXPECT_EQ(Log(hwnd), (std::vector<std::string>{"Timecode Processing Test", "***** FAILED *****"}));
                EXPECT_EQ(exchange, (std::vector<uint32_t>{0, 1}));
            }});
}

// The buffer test's three ways to fail, each with its lines: a write or a
// read the library refuses (looked at for the first pattern only), and a
// byte read back wrong, reported with the 16-bit mask.
TEST_F(TestPageTest, TheBufferTestReportsARefusedTransferAndEveryWrongBit)
{
    struct Case {
        int failOp;   // the operation the library refuses, or -1
        int corrupt;  // a byte of the first pattern's read-back set to this, or -1
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {101, -1, {"JPEG/SCSI SDRAM Buffer R/W Testing:", "Write to JPEG buffer failed.", "***** FAILED *****"}},
        {100, -1, {"JPEG/SCSI SDRAM Buffer R/W Testing:", "Read from JPEG buffer failed.", "***** FAILED *****"}},
        {-1, 0x21, {"JPEG/SCSI SDRAM Buffer R/W Testing:", "-->Data Pattern: 0x00", "JPEG Buffer Test Failed: Found 1 Errors",
                    "Data Fail Mask: 00000000:00X0000X", "***** FAILED *****"}},
    };
    for (const Case& c : cases) {
        CPpTest page;
        const hardwaretests::BoardAccess real = hardwaretests::RealBoard();
        page.m_access.scsiCommand = [&](ZAR_BOARD b, ZAR_SCSI_COMMAND* command) {
            if (int(command->Operation) == c.failOp) return int32_t(-1);
            const int32_t result = real.scsiCommand(b, command);
            auto* bytes = reinterpret_cast<uint8_t*>(uintptr_t(command->Buffer));
            if (command->Operation == 100 && c.corrupt >= 0 && bytes[0] == 0 && bytes[1] == 0) bytes[37] = uint8_t(c.corrupt);
            return result;
        };
        RunPage(page, {[&](HWND hwnd) {
                    EXPECT_FALSE(page.RunTest(hardwaretests::BufferTest(page)));
                    EXPECT_EQ(Log(hwnd), c.log);
                }});
        EXPECT_EQ(script::TakeBeeps().size(), 1u) << "one beep a failure";
    }
}

}  // namespace

// The General page on two simulated boards (0 running 525, 1 running 625):
// the genlock labels and the live genlock, the registry values Save writes
// for each standard, the input setup under PAL, the standard controls of a
// board that cannot switch, the restart prompt, and Cancel restoring only
// the current board.
#include <algorithm>

#include "cpl/controls/static_link.h"
#include "cpl/sheet/board_context.h"
#include "cpl/applet_strings.h"
#include "cpl/sheet/general_page.h"
#include "cpl/sheet/page_info.h"
#include "cpl/sheet/settings_ids.h"
#include "sim/board.h"
#include "tests/cpl/applet_machine.h"
#include "tests/cpl/picture_text.h"

namespace {

using appletmachine::ReadDword;
using appletmachine::RunPage;
namespace script = user::script;

const bool registered = appletmachine::Register("cpl-general");

constexpr uint32_t kSwitchable = 1u << 30;

void Slide(HWND page, int slider, int position)
{
    SendMessageA(page, WM_HSCROLL, MAKEWPARAM(TB_THUMBTRACK, position),
                 reinterpret_cast<LPARAM>(GetDlgItem(page, slider)));
}

uint32_t BoardGenlockWord(uint32_t board, int word)
{
    uint32_t genlock[CPpGeneral::kGenlockWords] = {};
    ZarDcGetGenlock(Board().handles[board], genlock);
    return genlock[word];
}

class GeneralPageTest : public ::testing::Test {
protected:
    void SetUp() override { Use(0, true); }
    void TearDown() override { script::AnswerMessageBoxes(0); }

    // Makes board 'board' current with or without the standard switch, its
    // saved settings removed.
    static void Use(uint32_t board, bool switchable)
    {
        appletmachine::Select(board);
        BoardContext& c = Board();
        if (switchable)
            c.version.Capabilities |= kSwitchable;
        else
            c.version.Capabilities &= ~kSwitchable;
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, c.boardKey, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
            for (const char* v : {"Standard", "PrimarySetup", "SecondarySetup", "PrimarySetup625", "SecondarySetup625",
                                  "InputSetup", "Video1Mode"})
                RegDeleteValueA(key, v);
            RegCloseKey(key);
        }
    }
};

TEST_F(GeneralPageTest, TheSlidersShowTheirValuesAndReachTheBoardLive)
{
    struct Case {
        int slider;
        int position;
        int label;
        const char* text;
    };
    const Case cases[] = {
        {cplid::kHorizontalSlider, 32, cplid::kHorizontalLabel, "   0ns"},
        {cplid::kHorizontalSlider, 63, cplid::kHorizontalLabel, "2296ns"},
        {cplid::kHorizontalSlider, 0, cplid::kHorizontalLabel, "-2370ns"},
        {cplid::kSubcarrierSlider, 0, cplid::kSubcarrierLabel, "-180.00"},
        {cplid::kSubcarrierSlider, 128, cplid::kSubcarrierLabel, "0.00"},
        {cplid::kSubcarrierSlider, 255, cplid::kSubcarrierLabel, "178.59"},
    };
    CPpGeneral page;
    RunPage(page, {[&](HWND hwnd) {
                for (const Case& k : cases) {
                    Slide(hwnd, k.slider, k.position);
                    EXPECT_EQ(script::Text(GetDlgItem(hwnd, k.label)), k.text);
                    const int word = k.slider == cplid::kHorizontalSlider ? CPpGeneral::kHorizontal
                                                                          : CPpGeneral::kSubcarrier;
                    EXPECT_EQ(BoardGenlockWord(0, word), uint32_t(k.position)) << k.text;
                }
            }});
}

// "Lock to External Reference" is the board's genlock on, the fourth word of
// the driver's record; the phase override (third word) stays as the board
// has it, and the feedback choice travels in the fifth, which the driver
// keeps as given.
TEST_F(GeneralPageTest, TheExternalLockTurnsTheBoardsGenlockOnAndLeavesItsPhaseOverride)
{
    const uint32_t override = BoardGenlockWord(0, CPpGeneral::kPhaseOverride);
    const uint32_t wasOn = BoardGenlockWord(0, CPpGeneral::kGenlockOn);
    CPpGeneral page;
    RunPage(page, {[&](HWND hwnd) {
                EXPECT_EQ(IsDlgButtonChecked(hwnd, cplid::kExternalLock) != 0, wasOn != 0) << "shown as the board has it";
                for (int round = 0; round < 2; ++round) {
                    script::Click(GetDlgItem(hwnd, cplid::kExternalLock));
                    const bool checked = IsDlgButtonChecked(hwnd, cplid::kExternalLock) != 0;
                    EXPECT_EQ(checked, (wasOn == 0) == (round == 0)) << "round " << round;
                    EXPECT_EQ(BoardGenlockWord(0, CPpGeneral::kGenlockOn), checked ? 1u : 0u) << "round " << round;
                    EXPECT_EQ(BoardGenlockWord(0, CPpGeneral::kPhaseOverride), override) << "round " << round;
                }
                script::Click(GetDlgItem(hwnd, cplid::kExternalLock));  // on, so the feedback check is enabled
                const bool detecting = IsDlgButtonChecked(hwnd, cplid::kFeedbackDetection) != 0;
                script::Click(GetDlgItem(hwnd, cplid::kFeedbackDetection));
                EXPECT_EQ(BoardGenlockWord(0, CPpGeneral::kFeedbackDisabled), detecting ? 1u : 0u);
                EXPECT_EQ(BoardGenlockWord(0, CPpGeneral::kPhaseOverride), override);
            }});
}

// "Locked:" shows the board's lock to the external reference, not the
// request: ticking "Lock to External Reference" with no reference at the
// input leaves it clear; a reference arriving sets it once the board has
// declared lock; turning the lock off clears it.
TEST_F(GeneralPageTest, TheLockedIndicatorShowsTheBoardsLockNotTheRequest)
{
    sim::VideoDecoder& decoder = appletmachine::hardware.boards[0]->Decoder();
    decoder.SetInput(sim::VideoInput::Absent);
    const uint32_t wasOn = BoardGenlockWord(0, CPpGeneral::kGenlockOn);
    CPpGeneral page;
    RunPage(page, {[&](HWND hwnd) {
                auto locked = [&] {
                    Sleep(2000);  // the board's input monitor declares lock or its loss in well under this
                    SendMessageA(hwnd, WM_TIMER, 0, 0);
                    return IsDlgButtonChecked(hwnd, cplid::kLocked) != 0;
                };
                if (!IsDlgButtonChecked(hwnd, cplid::kExternalLock)) script::Click(GetDlgItem(hwnd, cplid::kExternalLock));
                ASSERT_EQ(BoardGenlockWord(0, CPpGeneral::kGenlockOn), 1u);
                EXPECT_FALSE(locked()) << "no reference at the input";
                decoder.SetInput(sim::VideoInput::Locked);
                EXPECT_TRUE(locked()) << "a stable reference";
                decoder.SetInput(sim::VideoInput::Absent);
                EXPECT_FALSE(locked()) << "the reference gone";
                decoder.SetInput(sim::VideoInput::Locked);
                EXPECT_TRUE(locked()) << "back again";
                script::Click(GetDlgItem(hwnd, cplid::kExternalLock));
                EXPECT_FALSE(locked()) << "genlock off";
                if (wasOn) script::Click(GetDlgItem(hwnd, cplid::kExternalLock));
            }});
    decoder.SetInput(sim::VideoInput::Locked);
}

TEST_F(GeneralPageTest, SaveWritesTheSetupsOfEachStandardUnderTheBoardsKeys)
{
    struct Case {
        uint32_t board;
        uint32_t standard;
        bool video1Setup, video2Setup, composite;
    };
    const Case cases[] = {{0, 525, false, true, true}, {1, 625, true, false, false}};
    for (const Case& k : cases) {
        Use(k.board, true);
        int prompts = 0;
        CPpGeneral page;
        page.restartPrompt = [&](CWnd*) { return ++prompts, INT_PTR(IDCANCEL); };
        RunPage(page, {[&](HWND hwnd) {
                    EXPECT_EQ(IsDlgButtonChecked(hwnd, k.standard == 625 ? cplid::kPal : cplid::kNtsc), 1u);
                    CheckDlgButton(hwnd, cplid::kVideo1Setup, k.video1Setup);
                    CheckDlgButton(hwnd, cplid::kVideo2Setup, k.video2Setup);
                    script::Click(GetDlgItem(hwnd, k.composite ? cplid::kComposite : cplid::kComponent));
                    EXPECT_TRUE(page.OnApply());
                }});
        EXPECT_EQ(prompts, 0) << "the standard did not change";
        const char* key = Board().boardKey;
        const bool pal = k.standard == 625;
        EXPECT_EQ(ReadDword(key, "Standard"), k.standard);
        EXPECT_EQ(ReadDword(Board().ioKey, "Standard"), k.standard);
        // The running standard's setups from the checks, the other's as stored (defaults).
        EXPECT_EQ(ReadDword(key, pal ? "SecondarySetup625" : "SecondarySetup"), uint32_t(k.video1Setup));
        EXPECT_EQ(ReadDword(key, pal ? "PrimarySetup625" : "PrimarySetup"), uint32_t(k.video2Setup));
        EXPECT_EQ(ReadDword(key, pal ? "PrimarySetup" : "PrimarySetup625"), pal ? 1u : 0u);
        EXPECT_EQ(ReadDword(key, pal ? "SecondarySetup" : "SecondarySetup625"), pal ? 1u : 0u);
        EXPECT_EQ(ReadDword(key, "InputSetup"), 1u);
        EXPECT_EQ(ReadDword(key, "Video1Mode"), uint32_t(k.composite));
        EXPECT_EQ(std::string(key).back(), k.board == 0 ? 's' : '1');
    }
}

TEST_F(GeneralPageTest, PalDisablesAndUnchecksTheInputSetup)
{
    CPpGeneral page;
    page.restartPrompt = [](CWnd*) { return INT_PTR(IDCANCEL); };
    RunPage(page, {[](HWND hwnd) {
                EXPECT_EQ(IsDlgButtonChecked(hwnd, cplid::kInputHasSetup), 1u);
                EXPECT_TRUE(IsWindowEnabled(GetDlgItem(hwnd, cplid::kInputHasSetup)));
                script::Click(GetDlgItem(hwnd, cplid::kPal));
                EXPECT_EQ(IsDlgButtonChecked(hwnd, cplid::kInputHasSetup), 0u);
                EXPECT_FALSE(IsWindowEnabled(GetDlgItem(hwnd, cplid::kInputHasSetup)));
                EXPECT_FALSE(IsWindowEnabled(GetDlgItem(hwnd, cplid::kInputGroup)));
            }});
    // Nothing reached the board or the page's stored input setup.
    EXPECT_EQ(page.State(0).inputSetup, 1u);
}

TEST_F(GeneralPageTest, ABoardThatCannotSwitchHidesTheStandardAndSaves525)
{
    Use(1, false);  // running 625
    int prompts = 0;
    CPpGeneral page;
    page.restartPrompt = [&](CWnd*) { return ++prompts, INT_PTR(IDCANCEL); };
    RunPage(page, {[&](HWND hwnd) {
                for (int id : {cplid::kStandardGroup, cplid::kNtsc, cplid::kPal})
                    EXPECT_FALSE(IsWindowVisible(GetDlgItem(hwnd, id))) << id;
                page.OnApply();
            }});
    EXPECT_EQ(ReadDword(Board().boardKey, "Standard"), 525u);
    EXPECT_EQ(prompts, 1) << "525 differs from the running 625";
}

TEST_F(GeneralPageTest, AStandardChangeBringsTheRestartPromptOnEveryApply)
{
    int prompts = 0;
    CPpGeneral page;
    page.restartPrompt = [&](CWnd*) { return ++prompts, INT_PTR(IDCANCEL); };
    RunPage(page, {[&](HWND hwnd) {
                page.OnApply();
                EXPECT_EQ(prompts, 0);
                script::Click(GetDlgItem(hwnd, cplid::kPal));
                page.OnApply();
                EXPECT_EQ(prompts, 1);
                EXPECT_FALSE(page.RestartNeeded()) << "declined";
                page.OnApply();
                EXPECT_EQ(prompts, 2) << "the standard still differs";
            }});
}

TEST_F(GeneralPageTest, RestartNowPressesOkAndTellsWhenTheRestartIsRefused)
{
    int restarts = 0;
    CPpGeneral page;
    page.restartPrompt = [](CWnd*) { return INT_PTR(IDOK); };
    page.restartWindows = [&] { return ++restarts, FALSE; };
    const INT_PTR result = RunPage(page,
                                   {[&](HWND hwnd) {
                                       script::Click(GetDlgItem(hwnd, cplid::kPal));
                                       script::AnswerMessageBoxes(IDOK);
                                       page.OnApply();
                                       script::AnswerMessageBoxes(0);
                                   }},
                                   false);
    EXPECT_EQ(result, IDOK) << "the sheet's OK was pressed";
    EXPECT_EQ(restarts, 1);
    const auto boxes = script::TakeAnsweredMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Unable to obtain privileges to restart system.  Please do so manually.");
}

TEST_F(GeneralPageTest, CancelRestoresOnlyTheCurrentBoard)
{
    const uint32_t board0 = BoardGenlockWord(0, CPpGeneral::kHorizontal);
    const uint32_t board1 = BoardGenlockWord(1, CPpGeneral::kHorizontal);
    const int moved0 = board0 == 10 ? 11 : 10, moved1 = board1 == 50 ? 51 : 50;
    CPpGeneral page;
    RunPage(page, {[&](HWND hwnd) {
                Slide(hwnd, cplid::kHorizontalSlider, moved0);
                Use(1, true);
                page.Refresh();
                Slide(hwnd, cplid::kHorizontalSlider, moved1);
                EXPECT_EQ(BoardGenlockWord(1, CPpGeneral::kHorizontal), uint32_t(moved1));
            }});
    EXPECT_EQ(BoardGenlockWord(1, CPpGeneral::kHorizontal), board1) << "board 1 put back";
    EXPECT_EQ(BoardGenlockWord(0, CPpGeneral::kHorizontal), uint32_t(moved0)) << "board 0 left as changed";
}

TEST_F(GeneralPageTest, ThePageIsPicturedForA525AndA625Board)
{
    for (uint32_t board : {0u, 1u}) {
        Use(board, true);
        CPpGeneral page;
        std::string path;
        RunPage(page, {[&](HWND hwnd) { path = user::Snapshot(GetParent(hwnd), board == 0 ? "general-525" : "general-625"); }});
        ASSERT_FALSE(path.empty());
        EXPECT_GT(std::filesystem::file_size(path), 1000u) << path;
    }
}

// The Info page beside it, for the same two boards: its report names each
// board's standard.
TEST_F(GeneralPageTest, TheInfoPageIsPicturedForA525AndA625Board)
{
    RegisterAppletResources(appletmachine::Module());  // the Info page's dialog and strings
    for (uint32_t board : {0u, 1u}) {
        Use(board, true);
        CPpInfo page;
        std::string path, report;
        RunPage(page, {[&](HWND hwnd) {
                    report = script::Text(GetDlgItem(hwnd, kInfoReport));
                    path = user::Snapshot(GetParent(hwnd), board == 0 ? "info-525" : "info-625");
                    // Each text whole on one line, in its own control.
                    EXPECT_TRUE(picturetext::WindowShowsText(GetDlgItem(hwnd, kInfoUpdate), "Check For Software &Update"));
                    for (const char* text : {"Solvane Hardware Manager", "Made by Ostreva"}) {
                        HWND label = nullptr;
                        for (HWND c = GetWindow(hwnd, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
                            if (script::Text(c) == text) label = c;
                        ASSERT_NE(label, nullptr) << text;
                        EXPECT_TRUE(picturetext::WindowShowsText(label, text)) << text;
                    }
                    // The product picture: the board's green in the bitmap static.
                    const picturetext::Picture product = picturetext::PictureOf(GetDlgItem(hwnd, 1100));
                    size_t green = 0;
                    for (COLORREF c : product.pixels) green += c == RGB(0, 110, 60) ? 1 : 0;
                    EXPECT_GT(green, product.pixels.size() / 3) << "the product bitmap";
                }});
        ASSERT_FALSE(path.empty());
        EXPECT_GT(std::filesystem::file_size(path), 1000u) << path;
        EXPECT_NE(report.find(board == 0 ? "Video Standard: NTSC" : "Video Standard: PAL"), std::string::npos)
            << report;
    }
}

// The Info page as it opens: its report has the focus, all of it selected,
// and each "name:<tab>value" line shows its value at the tab stop once, in
// the selection's colours: the tab is no glyph, and no line is drawn a
// second time beside its selection.
TEST_F(GeneralPageTest, TheInfoPageOpensWithEachTabbedLineDrawnOnceWithoutATabGlyph)
{
    RegisterAppletResources(appletmachine::Module());
    Use(0, true);
    CPpInfo page;
    std::string report;
    RunPage(page, {[&](HWND hwnd) {
        HWND edit = GetDlgItem(hwnd, kInfoReport);
        report = script::Text(edit);
        SetFocus(edit);  // as the sheet gives it on opening: everything selected
        DWORD from = 0, to = 0;
        SendMessageA(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&from), reinterpret_cast<LPARAM>(&to));
        EXPECT_EQ(from, 0u);
        EXPECT_EQ(to, report.size()) << "the report opens all selected";
        user::Snapshot(GetParent(hwnd), "info-opened");
        const picturetext::Picture seen = picturetext::PictureOf(edit);
        // The selection's picture with its darkness turned round: its
        // letters read as ink on paper.
        picturetext::Picture turned = seen;
        for (COLORREF& c : turned.pixels) c = picturetext::Dark(c) ? RGB(255, 255, 255) : RGB(0, 0, 0);
        const HFONT font = picturetext::FontOf(edit);
        int lines = 0;
        for (size_t at = 0; at < report.size();) {
            size_t end = report.find("\r\n", at);
            if (end == std::string::npos) end = report.size();
            const std::string line = report.substr(at, end - at);
            at = end + 2;
            const size_t tab = line.find('\t');
            if (tab == std::string::npos || line.find('\t', tab + 1) != std::string::npos || tab == 0 ||
                tab + 1 == line.size() || lines == 4)
                continue;
            ++lines;
            const std::string name = line.substr(0, tab), value = line.substr(tab + 1);
            EXPECT_TRUE(picturetext::Shows(turned, picturetext::InkOf(name, font))) << line;
            EXPECT_TRUE(picturetext::Shows(turned, picturetext::InkOf(value, font))) << line;
            // The tab drawn as a glyph would join the two as one text.
            EXPECT_FALSE(picturetext::Shows(turned, picturetext::InkOf(line, font))) << "a tab glyph in: " << line;
        }
        EXPECT_EQ(lines, 4) << "tabbed lines tried\n" << report;
        // Right of each row's selection, up to the scroll bar, nothing is
        // drawn: a line drawn again wider than its selection would show there.
        const COLORREF highlight = GetSysColor(COLOR_HIGHLIGHT);
        const int right = seen.width - 2 - GetSystemMetrics(SM_CXVSCROLL);
        int selectedRows = 0;
        for (int y = 1; y + 1 < seen.height; ++y) {
            int last = -1;
            for (int x = 0; x < right; ++x)
                if (seen.At(x, y) == highlight) last = x;
            if (last < 0) continue;
            ++selectedRows;
            for (int x = last + 1; x < right; ++x)
                if (picturetext::Dark(seen.At(x, y))) {
                    ADD_FAILURE() << "row " << y << ": ink at x " << x << ", right of the selection's end at " << last;
                    break;
                }
        }
        EXPECT_GT(selectedRows, 20) << "rows of selected text in the picture";
    }});
}

// The maker's address on the Info page, clicked where it shows: the
// machine's shell opens it as a web address, and the link turns the
// visited colour in the picture.
TEST_F(GeneralPageTest, TheInfoPagesLinkOpensTheMakersWebAddressAndShowsItVisited)
{
    RegisterAppletResources(appletmachine::Module());
    Use(0, true);
    auto opened = [] {
        std::vector<std::string> records;
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\Machine\\ShellExecute", 0, KEY_READ, &key) != ERROR_SUCCESS) return records;
        for (DWORD i = 0;; ++i) {
            char name[32], value[512];
            DWORD nameSize = sizeof name, valueSize = sizeof value;
            if (RegEnumValueA(key, i, name, &nameSize, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &valueSize) != ERROR_SUCCESS) break;
            records.push_back(value);
        }
        RegCloseKey(key);
        return records;
    };
    CPpInfo page;
    RunPage(page, {[&](HWND hwnd) {
        HWND link = GetDlgItem(hwnd, kInfoLink);
        auto colourCount = [&](COLORREF colour) {
            const picturetext::Picture shown = picturetext::PictureOf(link);
            return std::count(shown.pixels.begin(), shown.pixels.end(), colour);
        };
        EXPECT_GT(colourCount(CStaticLink::kUnvisited), 10) << "blue before the click";
        const size_t before = opened().size();
        script::TakeBeeps();
        ASSERT_TRUE(script::Click(link));
        EXPECT_TRUE(script::TakeBeeps().empty()) << "no beep: the address opened";
        const std::vector<std::string> records = opened();
        ASSERT_EQ(records.size(), before + 1);
        EXPECT_EQ(records.back().rfind("open|http://www.ostreva.example|", 0), 0u) << records.back();
        script::Pump();
        EXPECT_GT(colourCount(CStaticLink::kVisited), 10) << "the visited colour in the picture";
        EXPECT_EQ(colourCount(CStaticLink::kUnvisited), 0);
    }});
}

}  // namespace

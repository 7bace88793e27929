// The applet on a machine with a simulated board 0 and a stand-in board 2
// (board 1 absent): the control-panel messages, one "Device %d" tab per
// opened board, the current board's registry keys, "<< Copy", the pages' refresh
// order, and the restart the prompt asks the machine for.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "cpl/applet.h"
#include "cpl/applet_strings.h"
#include "cpl/sheet/board_context.h"
#include "cpl/sheet/prop_sheet.h"
#include "cpl/sheet/restart.h"
#include "cpl/sheet/scsi_page.h"
#include "platform/user/script.h"
#include "platform/user/snapshot.h"
#include "outside/fpga_images.h"
#include "platform/host/embedded_machine.h"
#include "sim/pci_layouts.h"
#include "tests/cpl/controls_seen.h"
#include "tests/lib/api/fake_board.h"
#include "tests/support/folder_claim.h"

namespace {

HINSTANCE const kModule = reinterpret_cast<HINSTANCE>(0x6162);

// The machine, booted before the library attaches (at this program's first
// system call after the boot), as the Control Panel's process would find it.
class AppletMachine : public ::testing::Environment {
public:
    void SetUp() override
    {
        folder_ = (std::filesystem::temp_directory_path() / ("applet-machine-" + std::to_string(getpid()))).string();
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        std::string why;
        ASSERT_TRUE(claim_.Claim(folder_, &why)) << why;
        ASSERT_TRUE(fpgaimages::InstallImageFiles(std::filesystem::path(folder_) / "drives/C/WINNT/system32/drivers", 0,
                                                  &why))
            << why;
        embedded::MachineOptions options;
        options.folder = folder_;
        options.pci = sim::BuildTopology(sim::BoardsLayout(1, 4, sim::BoardOptions{})).topology;
        options.drivers = {"ZARIOKD", "ZARKD", "ZARFSKD"};
        ASSERT_TRUE(embedded::BootMachine(options, &why)) << why;
        fakeboard::Install(2);
        fakeboard::SetFileSystemLink(true);
    }
    void TearDown() override
    {
        embedded::ShutdownMachine();
        claim_.Release();
        std::filesystem::remove_all(folder_);
    }

private:
    std::string folder_;
    FolderClaim claim_;
};
const bool machine = (::testing::AddGlobalTestEnvironment(new AppletMachine), true);

class Applet : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitCommonControls();
        RegisterAppletResources(kModule);
    }
    void TearDown() override { user::script::ClearIdleSteps(); }
};

TEST_F(Applet, TheControlPanelMessages)
{
    EXPECT_EQ(AppletMessage(nullptr, CPL_INIT, 0, 0), 1);
    EXPECT_EQ(AppletMessage(nullptr, CPL_GETCOUNT, 0, 0), 1);
    CPLINFO info{-1, -1, -1, -1};
    EXPECT_EQ(AppletMessage(nullptr, CPL_INQUIRE, 1, reinterpret_cast<LPARAM>(&info)), 0);
    EXPECT_EQ(info.idIcon, -1) << "another applet's record is left alone";
    EXPECT_EQ(AppletMessage(nullptr, CPL_INQUIRE, 0, reinterpret_cast<LPARAM>(&info)), 0);
    EXPECT_EQ(info.idIcon, 100);
    EXPECT_EQ(info.idName, 10000);
    EXPECT_EQ(info.idInfo, 10001);
    EXPECT_EQ(info.lData, 0);
    EXPECT_EQ(LoadAppletString(10000), "Ostreva Solvane Hardware");
    EXPECT_EQ(AppletMessage(nullptr, CPL_SELECT, 0, 0), 0);
}

TEST_F(Applet, ADoubleClickShowsOneTabPerOpenedBoardAndTheSecondMakesBoardTwoCurrent)
{
    std::vector<std::string> tabs;
    std::string keyBefore, keyAfter, fsKeyAfter;
    std::vector<UINT> refreshOrder;
    int reportInk = 0;
    user::script::SetIdleSteps({
        [&](HWND sheet) {
            ASSERT_NE(::GetDlgItem(sheet, kBoardTabControl), nullptr);
            HWND strip = ::GetDlgItem(sheet, kBoardTabControl);
            const int n = int(::SendMessageA(strip, TCM_GETITEMCOUNT, 0, 0));
            for (int i = 0; i < n; ++i) {
                char text[32] = {};
                TCITEMA item{};
                item.mask = TCIF_TEXT;
                item.pszText = text;
                item.cchTextMax = sizeof text;
                ::SendMessageA(strip, TCM_GETITEMA, i, reinterpret_cast<LPARAM>(&item));
                tabs.push_back(text);
            }
            keyBefore = Board().boardKey;
            if (auto* s = dynamic_cast<CPropSheet*>(CWnd::FromHandlePermanent(sheet))) refreshOrder = s->RefreshTemplates();
            user::script::Choose(strip, 1);
            keyAfter = Board().boardKey;
            fsKeyAfter = Board().fileSystemKey;
            // The board strip under the pages repaints with its new tab; the
            // page on show (the Info page's report) stays over it.
            user::script::Pump();
            HWND page = reinterpret_cast<HWND>(::SendMessageA(sheet, PSM_GETCURRENTPAGEHWND, 0, 0));
            HWND report = ::GetDlgItem(page, 1004);
            RECT r{};
            ::GetClientRect(report, &r);
            reportInk = 0;
            for (int y = 0; y < r.bottom; y += 2)
                for (int x = 0; x < r.right; x += 2) reportInk += user::WindowPixel(report, x, y) != ::GetSysColor(COLOR_BTNFACE);
            user::Snapshot(sheet, "applet-board-2");
        },
        [&](HWND sheet) { ::SendMessageA(sheet, PSM_PRESSBUTTON, PSBTN_CANCEL, 0); },
    });
    EXPECT_EQ(AppletMessage(nullptr, CPL_DBLCLK, 0, 0), 0);
    EXPECT_EQ(tabs, (std::vector<std::string>{"Device 0", "Device 2"}));
    EXPECT_EQ(keyBefore, "System\\CurrentControlSet\\Services\\ZARKD\\Parameters");
    EXPECT_EQ(keyAfter, "System\\CurrentControlSet\\Services\\ZARKD\\Parameters2");
    EXPECT_GT(reportInk, 250) << "the Info page's report after the board change";
    EXPECT_EQ(fsKeyAfter, "System\\CurrentControlSet\\Services\\ZARFSKD\\Parameters2");
    EXPECT_EQ(refreshOrder, (std::vector<UINT>{123, 125, 126, 127, 165, 145, 154}))
        << "Info, Optimize Volume, File System, General, Wave Driver, SCSI, Test";
    EXPECT_EQ(Board().current, nullptr) << "every board closed at the end";
    EXPECT_FALSE(HardwareManagerApp().Monitor().Running());
}

// Every page shows its controls whole on the screen after what repaints
// the controls they overlap: turning to each page by its tab, choosing the
// other board (the board strip under the pages repaints, every page
// refreshes), and turning the pages again on that board.
TEST_F(Applet, EveryPageShowsItsControlsAfterEachTabSwitchAndABoardChange)
{
    std::vector<std::string> unseen;
    int pageCount = 0;
    // The File System page warns of the software import it cannot offer;
    // the SCSI page's re-scan asks for the drives to be changed.
    user::script::AnswerMessageBoxes(IDOK);
    user::script::SetIdleSteps({
        [&](HWND sheet) {
            HWND pageTabs = reinterpret_cast<HWND>(::SendMessageA(sheet, PSM_GETTABCONTROL, 0, 0));
            HWND strip = ::GetDlgItem(sheet, kBoardTabControl);
            ASSERT_NE(pageTabs, nullptr);
            ASSERT_NE(strip, nullptr);
            pageCount = int(::SendMessageA(pageTabs, TCM_GETITEMCOUNT, 0, 0));
            auto look = [&](const std::string& when) {
                user::script::Pump();
                HWND page = reinterpret_cast<HWND>(::SendMessageA(sheet, PSM_GETCURRENTPAGEHWND, 0, 0));
                char title[64] = {};
                TCITEMA item{};
                item.mask = TCIF_TEXT;
                item.pszText = title;
                item.cchTextMax = sizeof title;
                ::SendMessageA(pageTabs, TCM_GETITEMA, ::SendMessageA(pageTabs, TCM_GETCURSEL, 0, 0), LPARAM(&item));
                ASSERT_NE(page, nullptr);
                for (auto& u : controlsseen::Unseen(sheet, when + " " + title)) unseen.push_back(u);
            };
            for (int i = 0; i < pageCount; ++i) {
                user::script::Choose(pageTabs, i);
                look("board-0");
                // The SCSI page's list is filled again by a re-scan.
                HWND page = reinterpret_cast<HWND>(::SendMessageA(sheet, PSM_GETCURRENTPAGEHWND, 0, 0));
                if (HWND rescan = ::GetDlgItem(page, CPpScsi::kRescan)) {
                    ::SendMessageA(page, WM_COMMAND, MAKEWPARAM(CPpScsi::kRescan, BN_CLICKED), LPARAM(rescan));
                    look("board-0-rescanned");
                }
            }
            // The other board while the last page is on show, then every
            // page of it, back to the first.
            user::script::Choose(strip, 1);
            look("board-2-changed");
            for (int i = pageCount - 1; i >= 0; --i) {
                user::script::Choose(pageTabs, i);
                look("board-2");
            }
        },
        [&](HWND sheet) { ::SendMessageA(sheet, PSM_PRESSBUTTON, PSBTN_CANCEL, 0); },
    });
    EXPECT_EQ(AppletMessage(nullptr, CPL_DBLCLK, 0, 0), 0);
    user::script::AnswerMessageBoxes(0);
    for (const auto& box : user::script::TakeAnsweredMessageBoxes())
        EXPECT_TRUE(box.text.find("Software import mode") != std::string::npos ||
                    box.text.find("File system successfully locked") != std::string::npos)
            << box.text;
    EXPECT_EQ(pageCount, 7);
    EXPECT_EQ(unseen, std::vector<std::string>{});
}

TEST_F(Applet, RestartNowRecordsARestartInTheMachine)
{
    auto count = [] {
        HKEY k = nullptr;
        DWORD word = 0, size = sizeof word;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\Machine", 0, KEY_READ, &k) == ERROR_SUCCESS) {
            RegQueryValueExA(k, "ExitWindowsCount", nullptr, nullptr, reinterpret_cast<LPBYTE>(&word), &size);
            RegCloseKey(k);
        }
        return word;
    };
    const DWORD before = count();
    user::script::SetIdleSteps({[](HWND modal) { ::SendMessageA(modal, WM_COMMAND, IDOK, 0); }});
    PromptRestart(nullptr);
    EXPECT_EQ(count(), before + 1);
}

// "<< Copy" copies the chosen part of the Info page's report, or all of it
// when nothing is chosen.
TEST_F(Applet, CopyTakesTheSelectionOfTheReportOrAllOfIt)
{
    auto clipboard = [] {
        std::string text;
        if (!OpenClipboard(nullptr)) return text;
        if (const auto data = static_cast<HGLOBAL>(GetClipboardData(CF_TEXT))) {
            if (const char* chars = static_cast<const char*>(GlobalLock(data))) text = chars;
            GlobalUnlock(data);
        }
        CloseClipboard();
        return text;
    };
    std::string report, part, whole;
    user::script::SetIdleSteps({[&](HWND sheet) {
        HWND page = reinterpret_cast<HWND>(::SendMessageA(sheet, PSM_GETCURRENTPAGEHWND, 0, 0));
        HWND edit = ::GetDlgItem(page, kInfoReport);
        report = user::script::Text(edit);
        ::SendMessageA(edit, EM_SETSEL, 4, 12);
        user::script::Click(::GetDlgItem(page, kInfoCopy));
        part = clipboard();
        ::SendMessageA(edit, EM_SETSEL, 0, 0);
        user::script::Click(::GetDlgItem(page, kInfoCopy));
        whole = clipboard();
        ::SendMessageA(sheet, PSM_PRESSBUTTON, PSBTN_CANCEL, 0);
    }});
    EXPECT_EQ(AppletMessage(nullptr, CPL_DBLCLK, 0, 0), 0);
    ASSERT_GT(report.size(), 12u);
    EXPECT_EQ(part, report.substr(4, 8));
    EXPECT_EQ(whole, report);
}

}  // namespace

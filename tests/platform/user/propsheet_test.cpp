// Property sheets: pages made when first shown, Apply reaching every page
// made, a page that refuses its data keeping the sheet open on it, Cancel
// telling every page, the sheet messages pages send, and the keys that turn
// its pages.
#include <vector>

#include "platform/user/commctrl.h"
#include "tests/platform/user/ui_test.h"

namespace {

// One log per page, reached from the page's dialog through DWLP_USER; heard records every
// notification code in arrival order, and the two answers are what the page returns for PSN_APPLY
// and PSN_KILLACTIVE, so a test can make a page refuse by setting them before the sheet asks.
struct PageLog {
    const char* name;
    std::vector<UINT> heard;  // PSN_* codes
    LRESULT applyAnswer = PSNRET_NOERROR;
    BOOL killAnswer = FALSE;
};

// On WM_INITDIALOG the page keeps the PageLog pointer carried in its PROPSHEETPAGEA lParam; later
// notifications are logged and answered through DWLP_MSGRESULT, and returning TRUE tells the sheet
// that result is set. Messages arriving before WM_INITDIALOG find no log and fall through to
// FALSE.
INT_PTR CALLBACK PageProc(HWND page, UINT msg, WPARAM, LPARAM lParam)
{
    if (msg == WM_INITDIALOG) {
        auto* psp = reinterpret_cast<PROPSHEETPAGEA*>(lParam);
        SetWindowLongPtr(page, DWLP_USER, psp->lParam);
        return TRUE;
    }
    auto* log = reinterpret_cast<PageLog*>(GetWindowLongPtr(page, DWLP_USER));
    if (msg == WM_NOTIFY && log) {
        const UINT code = reinterpret_cast<NMHDR*>(lParam)->code;
        log->heard.push_back(code);
        if (code == PSN_APPLY) SetWindowLongPtr(page, DWLP_MSGRESULT, log->applyAnswer);
        if (code == PSN_KILLACTIVE) SetWindowLongPtr(page, DWLP_MSGRESULT, log->killAnswer);
        return TRUE;
    }
    if (msg == PSM_QUERYSIBLINGS && log) {
        // Only the page whose name starts with 'S' answers, with 77, so a nonzero sheet result
        // proves the query reached SCSI; General answers 0 and the sheet goes on asking.
        SetWindowLongPtr(page, DWLP_MSGRESULT, log->name[0] == 'S' ? 77 : 0);
        return TRUE;
    }
    return FALSE;
}

const DLGITEM kGeneralItems[] = {{"Button", "&Enabled", 10, WS_TABSTOP | BS_AUTOCHECKBOX, 7, 7, 80, 10, 0}};
const DLGITEM kScsiItems[] = {{"Edit", "", 20, WS_TABSTOP | WS_BORDER, 7, 7, 80, 14, 0}};
const DLGTEMPLATEA kGeneral = {201, "General", WS_CHILD | DS_CONTROL, 0, 0, 200, 120, kGeneralItems, 1, 0, nullptr};
const DLGTEMPLATEA kScsi = {202, "SCSI", WS_CHILD | DS_CONTROL, 0, 0, 210, 100, kScsiItems, 1, 0, nullptr};

class SheetTest : public ::testing::Test {
protected:
    // Builds two in-memory pages, General first and SCSI second, each carrying its own log, queues
    // the steps to run while the sheet idles, and returns PropertySheet's result once its modal
    // loop ends, so the logs can be checked afterwards.
    INT_PTR Run(std::vector<user::script::Step> steps)
    {
        PROPSHEETPAGEA pages[2] = {};
        const DLGTEMPLATEA* templates[2] = {&kGeneral, &kScsi};
        PageLog* logs[2] = {&general, &scsi};
        for (int i = 0; i < 2; ++i) {
            pages[i].dwSize = sizeof(PROPSHEETPAGEA);
            pages[i].dwFlags = PSP_DLGINDIRECT;
            pages[i].pResource = templates[i];
            pages[i].pfnDlgProc = PageProc;
            pages[i].lParam = reinterpret_cast<LPARAM>(logs[i]);
        }
        PROPSHEETHEADERA header{sizeof header, PSH_PROPSHEETPAGE, nullptr, nullptr, nullptr, "Hardware", 2, 0, pages, nullptr, nullptr};
        user::script::SetIdleSteps(std::move(steps));
        return PropertySheet(&header);
    }
    static HWND Page(HWND sheet) { return reinterpret_cast<HWND>(SendMessage(sheet, PSM_GETCURRENTPAGEHWND, 0, 0)); }
    static HWND Tab(HWND sheet) { return reinterpret_cast<HWND>(SendMessage(sheet, PSM_GETTABCONTROL, 0, 0)); }
    PageLog general{"General", {}}, scsi{"SCSI", {}};
};

TEST_F(SheetTest, ApplyReachesEveryPageMadeAndOkEnds)
{
    const INT_PTR r = Run({
        [&](HWND sheet) {
            char caption[32];
            GetWindowText(sheet, caption, sizeof caption);
            EXPECT_STREQ(caption, "Hardware");
            EXPECT_EQ(SendMessage(Tab(sheet), TCM_GETITEMCOUNT, 0, 0), 2);
            // Apply is off until a page says it changed.
            EXPECT_FALSE(IsWindowEnabled(GetDlgItem(sheet, ID_APPLY_NOW)));
            // SCSI's log stays empty until its tab is first chosen, because its dialog, and so its
            // PageProc, does not exist yet.
            EXPECT_TRUE(scsi.heard.empty());  // not shown yet, not made
            ASSERT_TRUE(user::script::Choose(Tab(sheet), 1));
            SendMessage(sheet, PSM_CHANGED, reinterpret_cast<WPARAM>(Page(sheet)), 0);
            EXPECT_TRUE(IsWindowEnabled(GetDlgItem(sheet, ID_APPLY_NOW)));
            // The sheet forwards the query to the pages and returns the first nonzero answer it
            // gets, so 77 here comes from SCSI.
            EXPECT_EQ(SendMessage(sheet, PSM_QUERYSIBLINGS, 1, 2), 77);
            user::script::Click(GetDlgItem(sheet, ID_APPLY_NOW));
            EXPECT_FALSE(IsWindowEnabled(GetDlgItem(sheet, ID_APPLY_NOW)));
            EXPECT_FALSE(user::Snapshot(sheet, "test-property-sheet").empty());
        },
        [&](HWND sheet) { user::script::Click(GetDlgItem(sheet, IDOK)); },
    });
    EXPECT_EQ(r, 1);
    // Trace: General is shown (SETACTIVE), then left for SCSI (KILLACTIVE); Apply Now sends
    // PSN_APPLY to both pages made; OK asks only the current page, SCSI, to be left, then applies
    // both again. That is why General has no second KILLACTIVE and SCSI has two.
    EXPECT_EQ(general.heard, (std::vector<UINT>{PSN_SETACTIVE, PSN_KILLACTIVE, PSN_APPLY, PSN_APPLY}));
    EXPECT_EQ(scsi.heard, (std::vector<UINT>{PSN_SETACTIVE, PSN_KILLACTIVE, PSN_APPLY, PSN_KILLACTIVE, PSN_APPLY}));
}

TEST_F(SheetTest, APageThatRefusesItsDataKeepsTheSheetOpenOnIt)
{
    // On OK, SCSI lets itself be left, but General refuses its data, so the sheet turns back to
    // General and stays open. The second step runs only because the sheet did not close.
    general.applyAnswer = PSNRET_INVALID_NOCHANGEPAGE;
    int stillOpen = 0;
    const INT_PTR r = Run({
        [&](HWND sheet) {
            user::script::Choose(Tab(sheet), 1);
            user::script::Click(GetDlgItem(sheet, IDOK));
        },
        [&](HWND sheet) {
            // Still here, back on the page that refused.
            ++stillOpen;
            EXPECT_EQ(SendMessage(Tab(sheet), TCM_GETCURSEL, 0, 0), 0);
            general.applyAnswer = PSNRET_NOERROR;
            // A page that will not be left keeps its tab.
            general.killAnswer = TRUE;
            // With killAnswer TRUE, General refuses PSN_KILLACTIVE, so the tab change fails and
            // tab 0 stays selected.
            EXPECT_FALSE(user::script::Choose(Tab(sheet), 1));
            general.killAnswer = FALSE;
            // PSM_PRESSBUTTON presses OK as a user would.
            SendMessage(sheet, PSM_PRESSBUTTON, PSBTN_OK, 0);
        },
    });
    // Exactly one extra idle step ran, which shows the refused OK kept the sheet open for one
    // round and the pressed OK then closed it.
    EXPECT_EQ(stillOpen, 1);
    EXPECT_EQ(r, 1);
}

TEST_F(SheetTest, CancelResetsEveryPageMade)
{
    const INT_PTR r = Run({[&](HWND sheet) {
        user::script::Choose(Tab(sheet), 1);
        user::script::Key(VK_ESCAPE);
    }});
    // Escape cancels the sheet: it returns 0, each page made hears PSN_RESET last, and General
    // never hears PSN_APPLY.
    EXPECT_EQ(r, 0);
    EXPECT_EQ(general.heard.back(), PSN_RESET);
    EXPECT_EQ(scsi.heard.back(), PSN_RESET);
    EXPECT_EQ(std::count(general.heard.begin(), general.heard.end(), PSN_APPLY), 0);
}

TEST(Sheet, BadHeadersAndMissingTemplatesAreRefused)
{
    EXPECT_EQ(PropertySheet(nullptr), -1);
    PROPSHEETPAGEA page{};
    page.dwSize = sizeof page;
    // The page names its template by resource id in a module that does not hold it; the lookup
    // fails, so the sheet refuses with -1 and sets the last error.
    page.hInstance = reinterpret_cast<HINSTANCE>(0x1234);
    page.pszTemplate = MAKEINTRESOURCE(4242);
    page.pfnDlgProc = PageProc;
    PROPSHEETHEADERA header{sizeof header, PSH_PROPSHEETPAGE, nullptr, nullptr, nullptr, "x", 1, 0, &page, nullptr, nullptr};
    EXPECT_EQ(PropertySheet(&header), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
    // A header with no pages is refused with -1 as well.
    header.nPages = 0;
    EXPECT_EQ(PropertySheet(&header), -1);
}

}  // namespace

// Ctrl+Tab and Ctrl+Page Down turn to the next page, Ctrl+Shift+Tab and
// Ctrl+Page Up to the one before, round the ends; a page that will not be
// left keeps the sheet on it. Plain Tab still moves the focus.
TEST_F(SheetTest, CtrlTabAndCtrlPageKeysTurnThePagesRoundTheEnds)
{
    std::vector<int> shown;
    const INT_PTR r = Run({[&](HWND sheet) {
        auto current = [&] { return int(SendMessage(Tab(sheet), TCM_GETCURSEL, 0, 0)); };
        const struct {
            UINT key;
            bool shift;
            int page;
        } presses[] = {{VK_TAB, false, 1}, {VK_TAB, false, 0}, {VK_NEXT, false, 1}, {VK_NEXT, false, 0},
                       {VK_PRIOR, false, 1}, {VK_PRIOR, false, 0}, {VK_TAB, true, 1}, {VK_TAB, true, 0}};
        for (const auto& p : presses) {
            user::script::Chord(p.key, true, p.shift);
            EXPECT_EQ(current(), p.page) << "key " << p.key << (p.shift ? " with Shift" : "");
            EXPECT_TRUE(IsWindowVisible(Page(sheet)));
            EXPECT_TRUE(IsChild(Page(sheet), GetFocus())) << "the focus goes to the page shown";
        }
        // General now refuses to be left, so Ctrl+Tab leaves the sheet on page 0.
        general.killAnswer = TRUE;
        user::script::Chord(VK_TAB, true);
        EXPECT_EQ(current(), 0) << "the page refused to be left";
        general.killAnswer = FALSE;
        // Tab without Ctrl is handled as dialog focus movement and does not change the selected
        // tab.
        user::script::Key(VK_TAB);
        EXPECT_EQ(current(), 0) << "Tab alone moves the focus, not the page";
        user::script::Key(VK_ESCAPE);
    }});
    EXPECT_EQ(r, 0);
}

// The applet's column header over a report list on the window layer's test
// machine: showing and hiding columns, the context menu's lines, the drop
// place of a drag, the "Columns" dialog's Move buttons, its ticks applied at
// once, its lines moved and its height for more than five columns, and
// MulDiv, which sizes that dialog.
#include <algorithm>
#include <string>
#include <vector>

#include "cpl/applet_strings.h"
#include "cpl/controls/column_header_ctrl.h"
#include "platform/user/script.h"
#include "platform/win32/muldiv.h"
#include "tests/platform/user/ui_test.h"

namespace {

// Drives the applet's column header control over a report list view built fresh for each test,
// whose window procedure is swapped for one that answers and records the header's owner messages.
// SetUp registers the applet's resources under a fixed module handle, then creates the frame and
// list. Columns inserts titled columns and attaches the header, so each test calls it before
// touching header_. Dialog tests queue idle steps through the script layer; each step receives the
// open dialog, checks or drives it, and closes it with EndDialog.
HINSTANCE const kModule = reinterpret_cast<HINSTANCE>(0x6162);

// The owner list's side of the header's messages: moves allowed unless
// 'refuse' says otherwise, each move recorded.
struct OwnerAnswers {
    // The list view's own procedure, saved by SetUp; OwnerProc hands it every message it does not
    // answer itself.
    WNDPROC list = nullptr;
    // When true, kMayMove is answered 0, and a press on a column then starts no drag.
    bool refuse = false;
    // The wParam and lParam of each kMove message, in arrival order.
    std::vector<std::pair<int, int>> moves;
    std::vector<std::pair<int, int>> dialogNotices;  // 10023: (opening, changed)
};
// Global because OwnerProc is a plain window procedure with nowhere else to keep state; SetUp
// resets it for each test.
OwnerAnswers answers;

// Answers kMayMove with 1 (or 0 when refusing) and records kMove and kColumnsDialog, returning 0
// for both; all other messages go to the list so it still paints and keeps its columns.
LRESULT CALLBACK OwnerProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == CColumnHeaderCtrl::kMayMove) return answers.refuse ? 0 : 1;
    if (msg == CColumnHeaderCtrl::kMove) {
        answers.moves.push_back({int(wParam), int(lParam)});
        return 0;
    }
    if (msg == CColumnHeaderCtrl::kColumnsDialog) {
        answers.dialogNotices.push_back({int(wParam), int(lParam)});
        return 0;
    }
    return CallWindowProcA(answers.list, hwnd, msg, wParam, lParam);
}

class ColumnHeader : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitCommonControls();
        RegisterAppletResources(kModule);
        SetAppletModule(kModule);
        // Reset before subclassing below, since resetting afterwards would also wipe the saved
        // list procedure.
        answers = {};
        frame_ = CreateWindowExA(0, "#32770", "Frame", WS_POPUP | WS_VISIBLE, 0, 0, 400, 300, nullptr, nullptr,
                                 nullptr, nullptr);
        list_ = CreateWindowExA(0, "SysListView32", "", WS_CHILD | WS_VISIBLE | LVS_REPORT, 0, 0, 380, 200, frame_,
                                nullptr, nullptr, nullptr);
        // SetWindowLongPtrA returns the previous procedure, which OwnerProc needs for
        // CallWindowProcA.
        answers.list = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrA(list_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(OwnerProc)));
    }
    void TearDown() override
    {
        // Destroying the frame also destroys the list, its child.
        DestroyWindow(frame_);
    }
    // Inserts 'count' columns titled C0, C1 and so on, each 'width' pixels, then attaches the
    // header; with the default width the right edges fall at 40, 80, 120 and so on.
    void Columns(int count, int width = 40)
    {
        for (int i = 0; i < count; ++i) {
            const std::string title = "C" + std::to_string(i);
            LVCOLUMNA column{};
            column.mask = LVCF_TEXT | LVCF_WIDTH;
            column.pszText = const_cast<char*>(title.c_str());
            column.cx = width;
            SendMessageA(list_, LVM_INSERTCOLUMNA, WPARAM(i), reinterpret_cast<LPARAM>(&column));
        }
        ASSERT_TRUE(header_.AttachToList(list_));
    }
    HWND frame_ = nullptr, list_ = nullptr;
    CColumnHeaderCtrl header_;
};

TEST_F(ColumnHeader, HidingSetsWidthZeroAndShowingAColumnOfAnEmptyListGivesTwelve)
{
    Columns(3);
    // The second argument hides with 0, shows with 1 and toggles with -1.
    header_.SetColumnVisible(1, 0);
    EXPECT_EQ(header_.ColumnWidth(1), 0);
    EXPECT_FALSE(header_.IsColumnVisible(1));
    header_.SetColumnVisible(1, 0);
    EXPECT_EQ(header_.ColumnWidth(1), 0) << "hiding a hidden column changes nothing";
    // The list has no rows, so there is no row text to fit and the width is the 12-pixel margin
    // alone.
    header_.SetColumnVisible(1, 1);
    EXPECT_EQ(header_.ColumnWidth(1), 12);
    header_.SetColumnVisible(2, 1);
    EXPECT_EQ(header_.ColumnWidth(2), 40) << "showing a visible column changes nothing";
}

// A column only 4 pixels wide counts as hidden: its menu line is unchecked, and its command shows
// it again.
TEST_F(ColumnHeader, AFourPixelColumnIsHiddenItsLineUncheckedAndToggledShown)
{
    Columns(3);
    HDITEMA item{};
    item.mask = HDI_WIDTH;
    item.cxy = 4;
    SendMessageA(header_.m_hWnd, HDM_SETITEMA, 2, reinterpret_cast<LPARAM>(&item));
    HMENU menu = header_.BuildColumnMenu();
    ASSERT_TRUE(menu);
    // "&Columns...", the separator, then one line a column.
    ASSERT_EQ(GetMenuItemCount(menu), 5);
    EXPECT_EQ(GetMenuItemID(menu, 0), UINT(CColumnHeaderCtrl::kColumnsCommand));
    // Column lines carry command IDs 2001 plus the column index; column 2 is 2003 at position 4,
    // after the two lines above.
    EXPECT_EQ(GetMenuItemID(menu, 4), 2003u);
    EXPECT_TRUE(GetMenuState(menu, 2001, MF_BYCOMMAND) & MF_CHECKED);
    EXPECT_FALSE(GetMenuState(menu, 2003, MF_BYCOMMAND) & MF_CHECKED);
    DestroyMenu(menu);
    // Sending a line's command ID to the header toggles that column, just as choosing it from the
    // menu would.
    SendMessageA(header_.m_hWnd, WM_COMMAND, 2003, 0);
    EXPECT_EQ(header_.ColumnWidth(2), 12);
}

TEST_F(ColumnHeader, AListOfMoreThanAHundredColumnsOffersAHundredLines)
{
    Columns(120, 10);
    HMENU menu = header_.BuildColumnMenu();
    ASSERT_TRUE(menu);
    // 120 columns give 2 fixed lines plus only 100 column lines; the last, at position 101, is
    // 2001 + 99 = 2100.
    EXPECT_EQ(GetMenuItemCount(menu), 102);
    EXPECT_EQ(GetMenuItemID(menu, 101), 2100u);
    DestroyMenu(menu);
}

TEST_F(ColumnHeader, DropsLandByTheColumnsMiddleAndOnItsOwnPlaceMoveNothing)
{
    Columns(4);  // right edges 40, 80, 120, 160
    // An x left of every column clamps to 0, and one past the last right edge clamps to the last
    // index, 3.
    EXPECT_EQ(header_.DropIndex(-5, 2), 0);
    EXPECT_EQ(header_.DropIndex(500, 0), 3);
    // x = 50 falls in column 1, spanning 40 to 80 with its middle at 60.
    EXPECT_EQ(header_.DropIndex(50, 2), 1) << "left of the dragged column, left of the middle";
    EXPECT_EQ(header_.DropIndex(70, 2), 2) << "left of the dragged column, right of its middle";
    // x = 130 falls in column 3, spanning 120 to 160 with its middle at 140.
    EXPECT_EQ(header_.DropIndex(130, 2), 2) << "right of the dragged column, left of its middle";
    EXPECT_EQ(header_.DropIndex(150, 2), 3);
    // Moving a column to its own index returns false.
    EXPECT_FALSE(header_.MoveColumn(2, 2, FALSE));
    // A drag of column 2 dropped on its own place.
    SendMessageA(header_.m_hWnd, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(100, 5));
    // x = 100 lies in column 2 (80 to 120), so the press starts a drag of column 2.
    EXPECT_EQ(header_.DraggedColumn(), 2);
    // x = 95 is still in column 2, so the release sends no kMove and ends the drag.
    SendMessageA(header_.m_hWnd, WM_LBUTTONUP, 0, MAKELPARAM(95, 5));
    EXPECT_EQ(header_.DraggedColumn(), -1);
    EXPECT_TRUE(answers.moves.empty());
    // Onto column 0.
    SendMessageA(header_.m_hWnd, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(100, 5));
    // Released over column 0, the drag sends exactly one kMove.
    SendMessageA(header_.m_hWnd, WM_LBUTTONUP, 0, MAKELPARAM(10, 5));
    ASSERT_EQ(answers.moves.size(), 1u);
    EXPECT_EQ(answers.moves[0], std::make_pair(0, 2));
    // The owner may refuse a column's drag altogether.
    answers.refuse = true;
    // With kMayMove answered 0, the press leaves no column dragged.
    SendMessageA(header_.m_hWnd, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(100, 5));
    EXPECT_EQ(header_.DraggedColumn(), -1);
}

TEST_F(ColumnHeader, TheColumnsDialogHidesItsMoveButtonsWithoutReordering)
{
    Columns(3);
    header_.m_allowReorder = false;
    bool checked = false;
    // 'checked' turns true only if this step ran, so the check below fails if the dialog never
    // reached it.
    user::script::SetIdleSteps({[&](HWND dialog) {
        EXPECT_FALSE(IsWindowVisible(GetDlgItem(dialog, CColumnsDlg::kMoveUp)));
        EXPECT_FALSE(IsWindowVisible(GetDlgItem(dialog, CColumnsDlg::kMoveDown)));
        EXPECT_EQ(SendDlgItemMessageA(dialog, CColumnsDlg::kList, LB_GETCOUNT, 0, 0), 3);
        checked = true;
        EndDialog(dialog, IDOK);
    }});
    header_.ShowColumnsDialog();
    user::script::ClearIdleSteps();
    EXPECT_TRUE(checked);

    header_.m_allowReorder = true;
    user::script::SetIdleSteps({[&](HWND dialog) {
        EXPECT_TRUE(IsWindowVisible(GetDlgItem(dialog, CColumnsDlg::kMoveUp)));
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog, CColumnsDlg::kMoveUp))) << "line 0 cannot go up";
        EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dialog, CColumnsDlg::kMoveDown)));
        SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(CColumnsDlg::kMoveDown, BN_CLICKED), 0);
        EndDialog(dialog, IDOK);
    }});
    header_.ShowColumnsDialog();
    user::script::ClearIdleSteps();
    ASSERT_EQ(answers.moves.size(), 1u);
    EXPECT_EQ(answers.moves[0], std::make_pair(0, 1));
}

// Showing a hidden column fits it to the widest of its texts over every row,
// as the list's font measures them, plus 12 pixels.
TEST_F(ColumnHeader, ShowingAHiddenColumnFitsItsWidestTextPlusTwelve)
{
    Columns(3);
    // Row 1 holds the widest text, which must exceed 40 pixels so that the fitted width differs
    // from the width the column was inserted with.
    const char* texts[] = {"mid", "a much longer text of the column", "W"};
    for (int row = 0; row < 3; ++row) {
        LVITEMA item{};
        item.mask = LVIF_TEXT;
        item.iItem = row;
        item.pszText = const_cast<char*>("row");
        SendMessageA(list_, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item));
        // The item is reused to set column 1's text for the row just inserted; column 0 holds
        // "row".
        item.iSubItem = 1;
        item.pszText = const_cast<char*>(texts[row]);
        SendMessageA(list_, LVM_SETITEMTEXTA, WPARAM(row), reinterpret_cast<LPARAM>(&item));
    }
    HDC dc = GetDC(list_);
    // Measured in the list's own font, as the header measures when it fits a column.
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageA(list_, WM_GETFONT, 0, 0)));
    int widest = 0;
    for (const char* text : texts) {
        SIZE size{};
        GetTextExtentPoint32A(dc, text, int(std::string(text).size()), &size);
        widest = std::max(widest, int(size.cx));
    }
    SelectObject(dc, old);
    ReleaseDC(list_, dc);
    ASSERT_GT(widest, 40);
    // On a visible column the toggle hides first; the second call shows and fits it.
    header_.SetColumnVisible(1, -1);
    EXPECT_EQ(header_.ColumnWidth(1), 0);
    header_.SetColumnVisible(1, -1);
    EXPECT_EQ(header_.ColumnWidth(1), widest + 12);
}

// The "Columns" dialog of a list of eight columns: taller than the one of
// five by three fifths of its list, and centred on its owner; a line cleared
// hides its column at once and the owner hears the change when the dialog
// closes; Move Down takes the line's text and check one place down and
// selects it alone.
TEST_F(ColumnHeader, TheColumnsDialogGrowsCentredAppliesTicksAtOnceAndMovesLines)
{
    Columns(5);
    struct Shape {
        int dialogHeight = 0, listHeight = 0, listClient = 0;
        POINT centre{};
    };
    auto shape = [](HWND dialog) {
        Shape s;
        RECT r;
        GetWindowRect(dialog, &r);
        s.dialogHeight = r.bottom - r.top;
        s.centre = {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
        GetWindowRect(GetDlgItem(dialog, CColumnsDlg::kList), &r);
        s.listHeight = r.bottom - r.top;
        GetClientRect(GetDlgItem(dialog, CColumnsDlg::kList), &r);
        // The list box's client height, as its client rectangle starts at 0; this is the height
        // the dialog scales.
        s.listClient = r.bottom;
        return s;
    };
    Shape five, eight;
    user::script::SetIdleSteps({[&](HWND dialog) {
        five = shape(dialog);
        EndDialog(dialog, IDOK);
    }});
    header_.ShowColumnsDialog();
    // Columns added after attaching; the header reports all eight.
    for (int i = 5; i < 8; ++i) {
        const std::string title = "C" + std::to_string(i);
        LVCOLUMNA column{};
        column.mask = LVCF_TEXT | LVCF_WIDTH;
        column.pszText = const_cast<char*>(title.c_str());
        column.cx = 40;
        SendMessageA(list_, LVM_INSERTCOLUMNA, WPARAM(i), reinterpret_cast<LPARAM>(&column));
    }
    ASSERT_EQ(header_.ColumnCount(), 8);
    // Drops the five-column dialog's notices so that only this dialog's are checked below.
    answers.dialogNotices.clear();
    std::vector<std::string> before, after;
    std::vector<int> checksAfter;
    int selected = -1, selectedCount = 0;
    user::script::SetIdleSteps({[&](HWND dialog) {
        eight = shape(dialog);
        HWND lines = GetDlgItem(dialog, CColumnsDlg::kList);
        auto* box = dynamic_cast<CCheckListBox*>(CWnd::FromHandlePermanent(lines));
        ASSERT_TRUE(box);
        EXPECT_EQ(answers.dialogNotices, (std::vector<std::pair<int, int>>{{1, 0}})) << "told before it opens";
        // Line 2 alone selected, then space clears its tick.
        SendMessageA(lines, LB_SETSEL, FALSE, -1);
        SendMessageA(lines, LB_SETSEL, TRUE, 2);
        SendMessageA(lines, LB_SETCARETINDEX, 2, 0);
        SetFocus(lines);
        user::script::Key(VK_SPACE);
        EXPECT_EQ(box->GetCheck(2), 0);
        EXPECT_EQ(header_.ColumnWidth(2), 0) << "applied at once";
        for (int i = 0; i < 8; ++i) before.push_back(box->GetText(i));
        SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(CColumnsDlg::kMoveDown, BN_CLICKED), 0);
        for (int i = 0; i < 8; ++i) after.push_back(box->GetText(i)), checksAfter.push_back(box->GetCheck(i));
        selected = int(SendMessageA(lines, LB_GETCARETINDEX, 0, 0));
        selectedCount = int(SendMessageA(lines, LB_GETSELCOUNT, 0, 0));
        EndDialog(dialog, IDOK);
    }});
    header_.ShowColumnsDialog();
    user::script::ClearIdleSteps();

    // For example, a client height of 100 with five columns grows to 100 + MulDiv(3, 100, 5) = 160
    // with eight.
    EXPECT_EQ(eight.listClient, five.listClient + MulDiv(3, five.listClient, 5));
    EXPECT_EQ(eight.listHeight - five.listHeight, eight.listClient - five.listClient);
    EXPECT_EQ(eight.dialogHeight - five.dialogHeight, eight.listClient - five.listClient);
    RECT owner;
    GetWindowRect(list_, &owner);
    // Within a pixel, since both centres halve integer sums.
    EXPECT_NEAR(eight.centre.x, (owner.left + owner.right) / 2, 1);
    EXPECT_NEAR(eight.centre.y, (owner.top + owner.bottom) / 2, 1) << "centred on its owner once grown";

    ASSERT_EQ(after.size(), 8u);
    EXPECT_EQ(after[2], before[3]);
    EXPECT_EQ(after[3], before[2]);
    EXPECT_EQ(checksAfter[3], 0) << "the cleared tick went with its line";
    EXPECT_EQ(checksAfter[2], 1);
    EXPECT_EQ(selected, 3);
    EXPECT_EQ(selectedCount, 1);
    EXPECT_EQ(answers.moves, (std::vector<std::pair<int, int>>{{2, 3}}));
    EXPECT_EQ(answers.dialogNotices, (std::vector<std::pair<int, int>>{{1, 0}, {0, 1}})) << "changed, after it closed";
}

TEST(PlatformMulDiv, RoundsHalfAwayFromZeroThroughSixtyFourBits)
{
    // 3 × 10 / 5 is exactly 6; 1/2 = 0.5 rounds up to 1, −0.5 to −1, and 2/3 ≈ 0.67 to 1.
    EXPECT_EQ(MulDiv(3, 10, 5), 6);
    EXPECT_EQ(MulDiv(1, 1, 2), 1);
    EXPECT_EQ(MulDiv(-1, 1, 2), -1);
    EXPECT_EQ(MulDiv(1, 2, 3), 1);
    EXPECT_EQ(MulDiv(65536, 65536, 65536), 65536) << "the product passes 32 bits";
    // Division by zero gives -1, as does a quotient beyond the int range: 0x7FFFFFFF × 2 =
    // 4294967294.
    EXPECT_EQ(MulDiv(1, 1, 0), -1);
    EXPECT_EQ(MulDiv(0x7FFFFFFF, 2, 1), -1);
}

}  // namespace

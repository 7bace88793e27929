// The applet's column header over a report list on the window layer's test
// machine: showing and hiding columns, the context menu's lines, the drop
// place of a drag, the "Columns" dialog's Move buttons, and MulDiv, which
// sizes that dialog.
#include <string>
#include <vector>

#include "cpl/applet_strings.h"
#include "cpl/controls/column_header_ctrl.h"
#include "platform/user/script.h"
#include "platform/win32/muldiv.h"
#include "tests/platform/user/ui_test.h"

namespace {

HINSTANCE const kModule = reinterpret_cast<HINSTANCE>(0x6162);

// The owner list's side of the header's messages: moves allowed unless
// 'refuse' says otherwise, each move recorded.
struct OwnerAnswers {
    WNDPROC list = nullptr;
    bool refuse = false;
    std::vector<std::pair<int, int>> moves;
};
OwnerAnswers answers;

LRESULT CALLBACK OwnerProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == CColumnHeaderCtrl::kMayMove) return answers.refuse ? 0 : 1;
    if (msg == CColumnHeaderCtrl::kMove) {
        answers.moves.push_back({int(wParam), int(lParam)});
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
        answers = {};
        frame_ = CreateWindowExA(0, "#32770", "Frame", WS_POPUP | WS_VISIBLE, 0, 0, 400, 300, nullptr, nullptr,
                                 nullptr, nullptr);
        list_ = CreateWindowExA(0, "SysListView32", "", WS_CHILD | WS_VISIBLE | LVS_REPORT, 0, 0, 380, 200, frame_,
                                nullptr, nullptr, nullptr);
        answers.list = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrA(list_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(OwnerProc)));
    }
    void TearDown() override
    {
        DestroyWindow(frame_);
    }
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
    header_.SetColumnVisible(1, 0);
    EXPECT_EQ(header_.ColumnWidth(1), 0);
    EXPECT_FALSE(header_.IsColumnVisible(1));
    header_.SetColumnVisible(1, 0);
    EXPECT_EQ(header_.ColumnWidth(1), 0) << "hiding a hidden column changes nothing";
    header_.SetColumnVisible(1, 1);
    EXPECT_EQ(header_.ColumnWidth(1), 12);
    header_.SetColumnVisible(2, 1);
    EXPECT_EQ(header_.ColumnWidth(2), 40) << "showing a visible column changes nothing";
}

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
    EXPECT_EQ(GetMenuItemID(menu, 4), 2003u);
    EXPECT_TRUE(GetMenuState(menu, 2001, MF_BYCOMMAND) & MF_CHECKED);
    EXPECT_FALSE(GetMenuState(menu, 2003, MF_BYCOMMAND) & MF_CHECKED);
    DestroyMenu(menu);
    SendMessageA(header_.m_hWnd, WM_COMMAND, 2003, 0);
    EXPECT_EQ(header_.ColumnWidth(2), 12);
}

TEST_F(ColumnHeader, AListOfMoreThanAHundredColumnsOffersAHundredLines)
{
    Columns(120, 10);
    HMENU menu = header_.BuildColumnMenu();
    ASSERT_TRUE(menu);
    EXPECT_EQ(GetMenuItemCount(menu), 102);
    EXPECT_EQ(GetMenuItemID(menu, 101), 2100u);
    DestroyMenu(menu);
}

TEST_F(ColumnHeader, DropsLandByTheColumnsMiddleAndOnItsOwnPlaceMoveNothing)
{
    Columns(4);  // right edges 40, 80, 120, 160
    EXPECT_EQ(header_.DropIndex(-5, 2), 0);
    EXPECT_EQ(header_.DropIndex(500, 0), 3);
    EXPECT_EQ(header_.DropIndex(50, 2), 1) << "left of the dragged column, left of the middle";
    EXPECT_EQ(header_.DropIndex(70, 2), 2) << "left of the dragged column, right of its middle";
    EXPECT_EQ(header_.DropIndex(130, 2), 2) << "right of the dragged column, left of its middle";
    EXPECT_EQ(header_.DropIndex(150, 2), 3);
    EXPECT_FALSE(header_.MoveColumn(2, 2, FALSE));
    // A drag of column 2 dropped on its own place.
    SendMessageA(header_.m_hWnd, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(100, 5));
    EXPECT_EQ(header_.DraggedColumn(), 2);
    SendMessageA(header_.m_hWnd, WM_LBUTTONUP, 0, MAKELPARAM(95, 5));
    EXPECT_EQ(header_.DraggedColumn(), -1);
    EXPECT_TRUE(answers.moves.empty());
    // Onto column 0.
    SendMessageA(header_.m_hWnd, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(100, 5));
    SendMessageA(header_.m_hWnd, WM_LBUTTONUP, 0, MAKELPARAM(10, 5));
    ASSERT_EQ(answers.moves.size(), 1u);
    EXPECT_EQ(answers.moves[0], std::make_pair(0, 2));
    // The owner may refuse a column's drag altogether.
    answers.refuse = true;
    SendMessageA(header_.m_hWnd, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(100, 5));
    EXPECT_EQ(header_.DraggedColumn(), -1);
}

TEST_F(ColumnHeader, TheColumnsDialogHidesItsMoveButtonsWithoutReordering)
{
    Columns(3);
    header_.m_allowReorder = false;
    bool checked = false;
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

TEST(PlatformMulDiv, RoundsHalfAwayFromZeroThroughSixtyFourBits)
{
    EXPECT_EQ(MulDiv(3, 10, 5), 6);
    EXPECT_EQ(MulDiv(1, 1, 2), 1);
    EXPECT_EQ(MulDiv(-1, 1, 2), -1);
    EXPECT_EQ(MulDiv(1, 2, 3), 1);
    EXPECT_EQ(MulDiv(65536, 65536, 65536), 65536) << "the product passes 32 bits";
    EXPECT_EQ(MulDiv(1, 1, 0), -1);
    EXPECT_EQ(MulDiv(0x7FFFFFFF, 2, 1), -1);
}

}  // namespace

// Working windows with the mouse and the keyboard as a user does: clicks on
// each part of a scroll bar (list box, edit, list view), combo boxes
// dropped by click, F4 and Alt+Down and chosen from by a click or Enter,
// the dialog manager's '&' letters, an owned popup window standing on the
// screen above its owner, and a web address opened by the shell. Points are
// taken from the pictures; what changed is judged by what a user sees.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/user/commctrl.h"
#include "tests/cpl/dialog_checks.h"
#include "tests/cpl/picture_text.h"
#include "tests/platform/user/screen_picture.h"
#include "tests/platform/user/ui_test.h"

namespace {

namespace script = user::script;

SCROLLINFO BarOf(HWND hwnd, int bar)
{
    SCROLLINFO si{};
    si.cbSize = sizeof si;
    si.fMask = SIF_ALL;
    GetScrollInfo(hwnd, bar, &si);
    return si;
}

class MouseAndKeys : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitCommonControls();
        parent = CreateWindowEx(0, "Static", "Input", WS_POPUP | WS_CAPTION | WS_VISIBLE, 20, 20, 560, 420, nullptr,
                                nullptr, nullptr, nullptr);
    }
    void TearDown() override
    {
        if (IsWindow(parent)) DestroyWindow(parent);
    }
    HWND Make(const char* cls, DWORD style, int x, int y, int w, int h, int id = 100)
    {
        return CreateWindowEx(0, cls, "", WS_CHILD | WS_VISIBLE | style, x, y, w, h, parent, reinterpret_cast<HMENU>(id),
                              nullptr, nullptr);
    }
    HWND parent = nullptr;
};

// Where each part of a bar takes a list, from its top: an arrow a line, the
// trough a page toward the point, a drag of the thumb as far as it went; a
// click on the bar never changes the chosen item.
TEST_F(MouseAndKeys, EachPartOfAScrollBarScrollsAsItsPictureSaysAndKeepsTheSelection)
{
    HWND listBox = Make("ListBox", WS_BORDER | WS_VSCROLL | LBS_NOTIFY, 10, 10, 160, 150);
    for (int i = 0; i < 60; ++i) SendMessage(listBox, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(("Item " + std::to_string(i)).c_str()));
    HWND edit = Make("Edit", WS_BORDER | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL, 180, 10, 160, 150, 101);
    std::string text;
    for (int i = 0; i < 80; ++i) text += "Line " + std::to_string(i) + "\r\n";
    SetWindowText(edit, text.c_str());
    HWND listView = Make(WC_LISTVIEWA, WS_BORDER | LVS_REPORT, 10, 180, 300, 180, 102);
    for (int c = 0; c < 8; ++c) {
        const std::string title = "Column " + std::to_string(c);
        LVCOLUMNA column{LVCF_TEXT | LVCF_WIDTH, LVCFMT_LEFT, 90, const_cast<char*>(title.c_str()), 0, 0};
        SendMessage(listView, LVM_INSERTCOLUMNA, c, reinterpret_cast<LPARAM>(&column));
    }
    for (int i = 0; i < 40; ++i) {
        const std::string row = "Row " + std::to_string(i);
        LVITEMA item{LVIF_TEXT, i, 0, 0, 0, const_cast<char*>(row.c_str()), 0, 0, 0, 0};
        SendMessage(listView, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item));
    }
    SendMessage(listBox, LB_SETCURSEL, 3, 0);
    LVITEMA chosen{};
    chosen.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    chosen.state = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessage(listView, LVM_SETITEMSTATE, 3, reinterpret_cast<LPARAM>(&chosen));
    script::Pump();
    UpdateWindow(parent);

    // A line is an item, a text line or a row; sideways a list view moves
    // 16 pixels a line.
    struct Target {
        const char* name;
        HWND hwnd;
        bool vertical;
        int line;
    } targets[] = {{"list box", listBox, true, 1}, {"edit", edit, true, 1}, {"list view rows", listView, true, 1},
                   {"list view columns", listView, false, 16}};
    enum Part { kFirstArrow, kLastArrow, kTroughAfter, kTroughBefore, kThumbDrag };
    for (const Target& t : targets) {
        const int bar = t.vertical ? SB_VERT : SB_HORZ;
        auto selection = [&] {
            return t.hwnd == listBox ? int(SendMessage(listBox, LB_GETCURSEL, 0, 0))
                   : t.hwnd == listView ? int(SendMessage(listView, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED))
                                        : -1;
        };
        const int chosen = selection();
        for (Part part : {kLastArrow, kLastArrow, kFirstArrow, kTroughAfter, kTroughBefore, kThumbDrag}) {
            UpdateWindow(parent);
            const SCROLLINFO before = BarOf(t.hwnd, bar);
            ASSERT_GT(int(before.nPage), 0) << t.name;
            const screenpicture::BarSeen seen = screenpicture::SeeBar(t.hwnd, t.vertical);
            ASSERT_GE(seen.thumbFrom, 0) << t.name << ": no thumb in the picture";
            // What the part must do (a line, a page, the drag's share of the
            // travel), held to the bar's range.
            const int last = before.nMax - int(before.nPage) + 1;
            int expected = before.nPos;
            int tolerance = 0;
            POINT where{};
            switch (part) {
            case kFirstArrow:
                where = screenpicture::At(seen, t.vertical, seen.from + 8);
                expected = std::max(before.nMin, before.nPos - t.line);
                break;
            case kLastArrow:
                where = screenpicture::At(seen, t.vertical, seen.to - 8);
                expected = std::min(last, before.nPos + t.line);
                break;
            case kTroughAfter:
                where = screenpicture::At(seen, t.vertical, (seen.thumbTo + seen.to - 16) / 2);
                expected = std::min(last, before.nPos + int(before.nPage));
                break;
            case kTroughBefore:
                where = screenpicture::At(seen, t.vertical, (seen.from + 16 + seen.thumbFrom) / 2);
                expected = std::max(before.nMin, before.nPos - int(before.nPage));
                break;
            case kThumbDrag: {
                // The thumb dragged to the middle of its travel stands for the
                // middle of the range.
                const int room = seen.to - seen.from - 32, thumb = seen.thumbTo - seen.thumbFrom;
                const int grab = (seen.thumbFrom + seen.thumbTo) / 2;
                const int moveTo = seen.from + 16 + (room - thumb) / 2 + thumb / 2;
                script::DragAt(t.hwnd, screenpicture::At(seen, t.vertical, grab), screenpicture::At(seen, t.vertical, moveTo));
                expected = before.nMin + (last - before.nMin + 1) / 2;
                // A pixel of the thumb's travel stands for this much.
                tolerance = (last - before.nMin) / std::max(1, room - thumb) + 1;
                break;
            }
            }
            if (part != kThumbDrag) {
                ASSERT_TRUE(script::ClickAt(t.hwnd, where));
            }
            const SCROLLINFO after = BarOf(t.hwnd, bar);
            EXPECT_NEAR(after.nPos, expected, tolerance)
                << t.name << " part " << part << " from " << before.nPos;
            EXPECT_EQ(selection(), chosen) << t.name << ": a click on the bar chose nothing";
        }
        // The content followed the bar.
        const SCROLLINFO now = BarOf(t.hwnd, bar);
        const LRESULT first = t.hwnd == listBox ? SendMessage(listBox, LB_GETTOPINDEX, 0, 0)
                              : t.hwnd == edit  ? SendMessage(edit, EM_GETFIRSTVISIBLELINE, 0, 0)
                              : t.vertical      ? SendMessage(listView, LVM_GETTOPINDEX, 0, 0)
                                                : now.nPos;
        EXPECT_EQ(first, now.nPos) << t.name << ": the content follows the bar";
    }
    // The last row comes into view by the arrow alone.
    for (int i = 0; i < 60; ++i) {
        const screenpicture::BarSeen seen = screenpicture::SeeBar(listBox, true);
        script::ClickAt(listBox, screenpicture::At(seen, true, seen.to - 8));
    }
    EXPECT_TRUE(picturetext::WindowShowsText(listBox, "Item 59"));
    EXPECT_EQ(SendMessage(listBox, LB_GETCURSEL, 0, 0), 3);
    // The edit's lines brought into view by the bar stay there when the
    // text is clicked: the focus does not jump it to its end.
    const int read = int(SendMessage(edit, EM_GETFIRSTVISIBLELINE, 0, 0));
    ASSERT_LT(read, 60) << "the edit must not stand at its end already";
    ASSERT_TRUE(script::ClickAt(edit, POINT{20, 20}));
    EXPECT_EQ(GetFocus(), edit);
    EXPECT_EQ(SendMessage(edit, EM_GETFIRSTVISIBLELINE, 0, 0), read) << "a click in the text scrolled it";
    EXPECT_TRUE(picturetext::WindowShowsText(edit, "Line " + std::to_string(read + 1)));
}

// A drop-down list with more items than its template's height holds, one
// with few, and one at the foot of the screen.
class ComboTest : public MouseAndKeys {
protected:
    void SetUp() override
    {
        MouseAndKeys::SetUp();
        many = Make("ComboBox", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 10, 10, 150, 120, 200);
        few = Make("ComboBox", CBS_DROPDOWNLIST | WS_TABSTOP, 200, 10, 150, 120, 201);
        for (int i = 0; i < 30; ++i) SendMessage(many, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(("Choice " + std::to_string(i)).c_str()));
        for (const char* t : {"Low", "Medium", "High"}) SendMessage(few, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(t));
        SendMessage(many, CB_SETCURSEL, 0, 0);
        SendMessage(few, CB_SETCURSEL, 0, 0);
    }
    static HWND Dropped() { return FindWindow("ComboLBox", nullptr); }
    HWND many = nullptr, few = nullptr;
};

TEST_F(ComboTest, AClickF4OrAltDownDropsTheListBelowTheFieldPicturedWithItsItems)
{
    const struct {
        const char* how;
        std::function<void(HWND)> drop;
    } ways[] = {{"click", [](HWND c) { script::Click(c); }},
                {"F4", [](HWND c) { SetFocus(c); script::Key(VK_F4); }},
                {"Alt+Down", [](HWND c) { SetFocus(c); script::Chord(VK_DOWN, false, false, true); }},
                {"CB_SHOWDROPDOWN", [](HWND c) { SetFocus(c); SendMessage(c, CB_SHOWDROPDOWN, TRUE, 0); }}};
    for (const auto& way : ways)
        for (HWND combo : {many, few}) {
            SCOPED_TRACE(std::string(way.how) + (combo == many ? " on the long list" : " on the short list"));
            ASSERT_EQ(Dropped(), nullptr);
            way.drop(combo);
            HWND list = Dropped();
            ASSERT_NE(list, nullptr) << "no list on the screen";
            EXPECT_TRUE(SendMessage(combo, CB_GETDROPPEDSTATE, 0, 0));
            EXPECT_TRUE(IsWindowVisible(list));
            RECT field, dropped;
            GetWindowRect(combo, &field);
            GetWindowRect(list, &dropped);
            EXPECT_EQ(dropped.top, field.bottom) << "hangs from the field";
            EXPECT_EQ(dropped.left, field.left);
            EXPECT_EQ(dropped.right, field.right);
            // Above the field's window on the screen: first in z-order.
            EXPECT_EQ(GetWindow(list, GW_HWNDFIRST), list);
            // The chosen item is shown highlighted; the others in the list's ink.
            EXPECT_TRUE(picturetext::WindowShowsText(list, combo == many ? "Choice 1" : "Medium", picturetext::FontOf(combo)));
            EXPECT_TRUE(picturetext::WindowShowsText(list, combo == many ? "Choice 2" : "High", picturetext::FontOf(combo)));
            const bool bar = (GetWindowLong(list, GWL_STYLE) & WS_VSCROLL) != 0;
            EXPECT_EQ(bar, combo == many) << "a bar only where the items overflow";
            EXPECT_FALSE(picturetext::WindowShowsText(list, "Choice 29", picturetext::FontOf(combo)));
            script::Key(VK_ESCAPE);
            EXPECT_EQ(Dropped(), nullptr) << "Escape closes";
            EXPECT_EQ(SendMessage(combo, CB_GETCURSEL, 0, 0), 0) << "Escape chose nothing";
        }
    EXPECT_FALSE(user::Snapshot(nullptr, "combo-closed").empty());
}

TEST_F(ComboTest, AClickOnAnItemOrEnterChoosesItAndTheBarScrollsTheList)
{
    script::Click(few);
    HWND list = Dropped();
    ASSERT_NE(list, nullptr);
    EXPECT_FALSE(user::Snapshot(nullptr, "combo-dropped").empty());
    const POINT high = dialogchecks::WhereShown(list, "High", picturetext::FontOf(few));
    ASSERT_GE(high.x, 0) << "\"High\" in the dropped list's picture";
    script::ClickAt(list, high);
    EXPECT_EQ(Dropped(), nullptr) << "a click closes";
    EXPECT_EQ(SendMessage(few, CB_GETCURSEL, 0, 0), 2);
    EXPECT_EQ(script::Text(few), "High");
    SetFocus(nullptr);  // the focused field shows its text highlighted
    EXPECT_TRUE(picturetext::WindowShowsText(few, "High", picturetext::FontOf(few)));

    // The long list: its bar's arrow scrolls a line; an item scrolled into
    // view is chosen by a click.
    script::Click(many);
    list = Dropped();
    ASSERT_NE(list, nullptr);
    for (int i = 0; i < 25; ++i) {
        const screenpicture::BarSeen seen = screenpicture::SeeBar(list, true);
        script::ClickAt(list, screenpicture::At(seen, true, seen.to - 8));
    }
    ASSERT_NE(Dropped(), nullptr) << "the bar's clicks keep the list open";
    const POINT last = dialogchecks::WhereShown(list, "Choice 29", picturetext::FontOf(many));
    ASSERT_GE(last.x, 0) << "the last item scrolled into view";
    script::ClickAt(list, last);
    EXPECT_EQ(SendMessage(many, CB_GETCURSEL, 0, 0), 29);
    EXPECT_EQ(Dropped(), nullptr);

    // Keys: Down moves the highlight, Enter takes it.
    SetFocus(few);
    script::Key(VK_F4);
    ASSERT_NE(Dropped(), nullptr);
    script::Key(VK_UP);
    script::Key(VK_RETURN);
    EXPECT_EQ(Dropped(), nullptr);
    EXPECT_EQ(SendMessage(few, CB_GETCURSEL, 0, 0), 1);
    // Alt+Down on an open list closes it.
    script::Chord(VK_DOWN, false, false, true);
    ASSERT_NE(Dropped(), nullptr);
    script::Chord(VK_DOWN, false, false, true);
    EXPECT_EQ(Dropped(), nullptr);
}

TEST_F(ComboTest, AListThatWouldPassTheScreensFootDropsAboveTheField)
{
    SetWindowPos(parent, nullptr, 20, GetSystemMetrics(SM_CYSCREEN) - 80, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    script::Click(many);
    HWND list = Dropped();
    ASSERT_NE(list, nullptr);
    RECT field, dropped;
    GetWindowRect(many, &field);
    GetWindowRect(list, &dropped);
    EXPECT_EQ(dropped.bottom, field.top);
    EXPECT_LE(dropped.bottom, GetSystemMetrics(SM_CYSCREEN));
    EXPECT_TRUE(picturetext::WindowShowsText(list, "Choice 1", picturetext::FontOf(many)));
    script::Key(VK_ESCAPE);
}

// WS_VSCROLL on a drop-down list is its list's: the closed field is as wide
// as its window, with no bar beside it.
TEST_F(ComboTest, TheClosedFieldOfAComboWithAScrollStyleHasNoBarOfItsOwn)
{
    RECT window, client;
    GetWindowRect(many, &window);
    GetClientRect(many, &client);
    EXPECT_EQ(client.right, window.right - window.left);
    EXPECT_FALSE(GetWindowLong(many, GWL_STYLE) & WS_VSCROLL);
    SendMessage(many, CB_SETCURSEL, 12, 0);
    EXPECT_TRUE(picturetext::WindowShowsText(many, "Choice 12", picturetext::FontOf(many)));
}

// The dialog manager's letters: Alt and a letter, or the letter alone where
// the focus takes no characters, give the focus to the control a label
// names or press the button that shows it.
int pressed = 0;
INT_PTR CALLBACK LettersProc(HWND, UINT msg, WPARAM wParam, LPARAM)
{
    if (msg == WM_INITDIALOG) return TRUE;
    if (msg == WM_COMMAND && HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) != IDCANCEL) {
        pressed = LOWORD(wParam);
        return TRUE;
    }
    return FALSE;
}

TEST(DialogLetters, AltOrTheLetterAloneMovesTheFocusToTheLabelledControlOrPressesTheButton)
{
    const DLGITEM items[] = {
        {"Static", "&Name:", 10, 0, 7, 7, 40, 8, 0},
        {"Edit", "", 11, WS_TABSTOP | WS_BORDER, 50, 7, 80, 12, 0},
        {"Static", "&Level:", 12, 0, 7, 25, 40, 8, 0},
        {"ComboBox", "", 13, WS_TABSTOP | CBS_DROPDOWNLIST, 50, 25, 80, 60, 0},
        {"Button", "&Check", 14, WS_TABSTOP | BS_AUTOCHECKBOX, 7, 45, 60, 10, 0},
        {"Button", "Save && &Go", 15, WS_TABSTOP | BS_PUSHBUTTON, 7, 60, 60, 14, 0},
        {"Static", "No&Prefix", 16, SS_NOPREFIX, 7, 80, 60, 8, 0},
        {"Button", "Cancel", IDCANCEL, WS_TABSTOP | BS_PUSHBUTTON, 80, 60, 50, 14, 0},
        {"Edit", "R&ock", 17, WS_TABSTOP | WS_BORDER, 80, 80, 60, 12, 0},  // an '&' in an edit's text is the user's
    };
    const DLGTEMPLATEA dialog = {300, "Letters", DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_VISIBLE, 0, 0, 150, 100, items,
                                 int(sizeof items / sizeof items[0]), 0, nullptr};
    pressed = 0;
    script::SetIdleSteps({[&](HWND dlg) {
        auto item = [&](int id) { return GetDlgItem(dlg, id); };
        struct Case {
            UINT key;
            bool alt;
            HWND focusBefore;
            HWND focusAfter;  // null: unchanged (a pressed push button may take it)
            int press;
        } cases[] = {
            {'N', true, item(14), item(11), 0},   // a label gives the focus to the control after it
            {'L', true, item(11), item(13), 0},
            {'G', true, item(11), nullptr, 15},   // a push button is pressed; "&&" is a plain '&'
            {'S', true, item(11), nullptr, 0},    // the 'S' after "&&" marks nothing
            {'N', false, item(14), item(11), 0},  // a check box takes no characters: the letter alone
            {'G', false, item(14), nullptr, 15},
            {'L', false, item(11), nullptr, 0},   // an edit takes the letter as typing
            {'P', true, item(11), nullptr, 0},    // a label without prefixes names nothing
            {'O', true, item(14), nullptr, 0},    // nor does an edit's text
            {'O', false, item(14), nullptr, 0},
        };
        for (const Case& c : cases) {
            SetFocus(c.focusBefore);
            pressed = 0;
            script::Chord(c.key, false, false, c.alt);
            if (c.focusAfter || !c.press) {
                EXPECT_EQ(GetFocus(), c.focusAfter ? c.focusAfter : c.focusBefore) << (c.alt ? "Alt+" : "") << char(c.key);
            }
            EXPECT_EQ(pressed, c.press) << (c.alt ? "Alt+" : "") << char(c.key);
        }
        EXPECT_EQ(script::Text(item(11)), "l") << "the letter alone was typed into the edit";
        const LRESULT before = SendMessage(item(14), BM_GETCHECK, 0, 0);
        SetFocus(item(11));
        script::Chord('C', false, false, true);
        EXPECT_EQ(GetFocus(), item(14));
        EXPECT_NE(SendMessage(item(14), BM_GETCHECK, 0, 0), before) << "a check box's letter ticks it";
        script::TakeBeeps();
        script::Chord('Q', false, false, true);
        EXPECT_EQ(script::TakeBeeps().size(), 1u) << "a letter nothing marks beeps";
        EndDialog(dlg, 7);
    }});
    EXPECT_EQ(DialogBoxIndirectParamA(nullptr, &dialog, nullptr, LettersProc, 0), 7);
}

// A dropped list in a dialog takes Enter and Escape for itself (the
// dialog stays open, its default button unpressed) and a letter moves its
// highlight; Tab is still the dialog's: the focus moves on and the list
// closes.
TEST(DialogLetters, ADroppedListTakesEnterAndEscapeAndTabMovesOn)
{
    const DLGITEM items[] = {
        {"ComboBox", "", 13, WS_TABSTOP | CBS_DROPDOWNLIST | WS_VSCROLL, 7, 7, 80, 60, 0},
        {"Edit", "", 11, WS_TABSTOP | WS_BORDER, 7, 25, 80, 12, 0},
        {"Button", "OK", IDOK, WS_TABSTOP | BS_DEFPUSHBUTTON, 7, 45, 50, 14, 0},
        {"Button", "Cancel", IDCANCEL, WS_TABSTOP | BS_PUSHBUTTON, 60, 45, 50, 14, 0},
    };
    const DLGTEMPLATEA dialog = {301, "Dropped", DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_VISIBLE, 0, 0, 150, 70, items,
                                 int(sizeof items / sizeof items[0]), 0, nullptr};
    pressed = 0;
    script::SetIdleSteps({[&](HWND dlg) {
        HWND combo = GetDlgItem(dlg, 13);
        for (const char* t : {"Low", "Medium", "High"}) SendMessage(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(t));
        SendMessage(combo, CB_SETCURSEL, 0, 0);
        auto dropped = [] { return FindWindow("ComboLBox", nullptr); };
        const struct {
            UINT first;  // a key moving the highlight in the open list, or 0
            UINT key;
            int chosen;  // the combo's choice after the key
            HWND focus;  // where the focus stands after it
        } keys[] = {{0, VK_ESCAPE, 0, combo},
                    {VK_DOWN, VK_RETURN, 1, combo},
                    {'H', VK_RETURN, 2, combo},  // a letter moves the highlight to "High"
                    {0, VK_TAB, 2, GetDlgItem(dlg, 11)}};
        for (const auto& k : keys) {
            SetFocus(combo);
            script::Click(combo);
            ASSERT_NE(dropped(), nullptr);
            if (k.first) script::Key(k.first);
            script::Key(k.key);
            EXPECT_EQ(dropped(), nullptr) << "key " << k.key << " left the list open";
            EXPECT_EQ(SendMessage(combo, CB_GETCURSEL, 0, 0), k.chosen) << "key " << k.key;
            EXPECT_EQ(GetFocus(), k.focus) << "key " << k.key;
            EXPECT_TRUE(IsWindowVisible(dlg)) << "key " << k.key << " ended the dialog";
            EXPECT_EQ(pressed, 0) << "key " << k.key << " pressed a button";
        }
        EndDialog(dlg, 7);
    }});
    EXPECT_EQ(DialogBoxIndirectParamA(nullptr, &dialog, nullptr, LettersProc, 0), 7);
}

// An owned popup stands on the screen as a top-level window above its
// owner: EnumWindows and FindWindow see it, the screen's picture shows it,
// its owner's children do not hold it, and it is gone when destroyed.
BOOL CALLBACK Collect(HWND hwnd, LPARAM out)
{
    reinterpret_cast<std::vector<HWND>*>(out)->push_back(hwnd);
    return TRUE;
}

TEST_F(MouseAndKeys, AnOwnedPopupIsATopLevelWindowAboveItsOwner)
{
    HWND child = Make("Static", 0, 10, 10, 100, 100);
    HWND popup = CreateWindowEx(0, "#32770", "Y Error Raw", WS_POPUP | WS_CAPTION | WS_VISIBLE, 300, 300, 200, 150, child,
                                nullptr, nullptr, nullptr);
    ASSERT_NE(popup, nullptr);
    EXPECT_EQ(GetWindow(popup, GW_OWNER), parent) << "owned by the child's top-level window";
    EXPECT_EQ(GetParent(popup), parent);
    EXPECT_EQ(FindWindow(nullptr, "Y Error Raw"), popup);
    std::vector<HWND> tops, children;
    EnumWindows(Collect, reinterpret_cast<LPARAM>(&tops));
    EnumChildWindows(parent, Collect, reinterpret_cast<LPARAM>(&children));
    ASSERT_NE(std::find(tops.begin(), tops.end(), popup), tops.end());
    EXPECT_LT(std::find(tops.begin(), tops.end(), popup) - tops.begin(), std::find(tops.begin(), tops.end(), parent) - tops.begin())
        << "above its owner";
    EXPECT_EQ(std::find(children.begin(), children.end(), popup), children.end());
    EXPECT_EQ(WindowFromPoint(POINT{400, 380}), popup);
    // Its owner brought to the top keeps it above.
    BringWindowToTop(parent);
    EXPECT_EQ(GetWindow(parent, GW_HWNDPREV), popup);
    EXPECT_EQ(WindowFromPoint(POINT{400, 380}), popup);
    // The screen's picture shows it whole where it stands, its caption in it.
    const picturetext::Picture screen = screenpicture::Screen("owned-popup");
    ASSERT_GT(screen.width, 0);
    EXPECT_TRUE(screenpicture::ShowsWindow(screen, popup));
    RECT r;
    GetWindowRect(popup, &r);
    HFONT caption = screenpicture::CaptionFont();
    picturetext::Picture ink = picturetext::InkOf("Y Error Raw", caption);
    DeleteObject(caption);
    // The caption's text is light on the caption's colour: its ink is looked
    // for with the colours turned round.
    picturetext::Picture bar = screenpicture::Part(screen, RECT{r.left, r.top, r.right, r.top + 20});
    for (COLORREF& c : bar.pixels) c = c == GetSysColor(COLOR_CAPTIONTEXT) ? RGB(0, 0, 0) : RGB(255, 255, 255);
    EXPECT_TRUE(picturetext::Shows(bar, ink)) << "the caption in the screen's picture";
    DestroyWindow(popup);
    EXPECT_EQ(FindWindow(nullptr, "Y Error Raw"), nullptr);
    tops.clear();
    EnumWindows(Collect, reinterpret_cast<LPARAM>(&tops));
    EXPECT_EQ(std::find(tops.begin(), tops.end(), popup), tops.end());
    // Destroying the owner takes its owned popups with it.
    HWND second = CreateWindowEx(0, "#32770", "Second", WS_POPUP | WS_VISIBLE, 0, 0, 50, 50, parent, nullptr, nullptr, nullptr);
    DestroyWindow(parent);
    EXPECT_FALSE(IsWindow(second));
}

// The shell takes "www." followed by a host as a web address (no file of
// that name exists); a text that is neither is a missing file.
TEST(ShellAddresses, AWwwAddressOpensAsAWebAddressAndIsRecorded)
{
    auto count = [] {
        HKEY key = nullptr;
        DWORD values = 0;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\Machine\\ShellExecute", 0, KEY_READ, &key) == ERROR_SUCCESS) {
            for (char name[32];; ++values) {
                DWORD length = sizeof name;
                if (RegEnumValueA(key, values, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            }
            RegCloseKey(key);
        }
        return values;
    };
    const DWORD before = count();
    EXPECT_GT(reinterpret_cast<INT_PTR>(ShellExecuteA(nullptr, "open", "www.solvane.example", nullptr, nullptr, SW_SHOWNORMAL)), 32);
    ASSERT_EQ(count(), before + 1);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\Machine\\ShellExecute", 0, KEY_READ, &key), ERROR_SUCCESS);
    char value[256] = {};
    DWORD size = sizeof value;
    EXPECT_EQ(RegQueryValueExA(key, std::to_string(before).c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(std::string(value).rfind("open|http://www.solvane.example|", 0), 0u) << value;
    EXPECT_EQ(reinterpret_cast<INT_PTR>(ShellExecuteA(nullptr, "open", "wwwsolvane.example", nullptr, nullptr, SW_SHOWNORMAL)), SE_ERR_FNF);
    EXPECT_EQ(count(), before + 1);
}

}  // namespace

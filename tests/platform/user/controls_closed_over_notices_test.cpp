// Controls beside the list, combo and edit work: a combo whose parent closes it as the
// focus comes from a click; a list view and a tree view closed over their
// own notices; a program's choice in a dropped combo by the other messages
// and styles, then the keys; an aligned single-line field whose long text
// gets short again.
#include <algorithm>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/user/commctrl.h"
#include "tests/cpl/picture_text.h"
#include "tests/platform/user/screen_picture.h"
#include "tests/platform/user/ui_test.h"

namespace {

namespace script = user::script;
using picturetext::Dark;
using picturetext::Picture;

// State shared between the Parent procedure and the tests, reset in SetUp. notes lists the code of
// every WM_COMMAND and WM_NOTIFY notice in the order they arrive. destroyOnNote is the one code at
// which the parent destroys the sender, and 0xFFFF stands for none.
struct Seen {
    std::vector<WORD> notes;
    WORD destroyOnNote = 0xFFFF;
    bool replace = false;          // make a fresh combo at once where the closed one stood
    HWND fresh = nullptr;
    HWND parent = nullptr;
} seen;

// Makes a drop-down list combo at (20,20) holding "Choice 0" to "Choice 5" with nothing chosen.
// The height of 200 includes the dropped list.
HWND MakeCombo(HWND parent, int id)
{
    HWND c = CreateWindowExA(0, "ComboBox", "", WS_CHILD | WS_VISIBLE | WS_TABSTOP | CBS_DROPDOWNLIST | WS_VSCROLL, 20, 20, 160, 200,
                             parent, reinterpret_cast<HMENU>(id), nullptr, nullptr);
    // The temporary string lasts until the end of the full expression, so its pointer stays valid
    // for the whole SendMessageA call.
    for (int i = 0; i < 6; ++i) SendMessageA(c, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(("Choice " + std::to_string(i)).c_str()));
    return c;
}

LRESULT CALLBACK Parent(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg) {
    case WM_COMMAND:
        // Every notice is recorded before the destroy check, so tests can count codes such as
        // CBN_SELCHANGE.
        seen.notes.push_back(HIWORD(wParam));
        // Only a notice from a control carries its handle in lParam. The trigger is cleared before
        // DestroyWindow, so any notice with the same code that arrives while the window is torn
        // down cannot destroy it a second time.
        if (HIWORD(wParam) == seen.destroyOnNote && lParam) {
            seen.destroyOnNote = 0xFFFF;
            DestroyWindow(reinterpret_cast<HWND>(lParam));
            // The replacement is made inside the notice, so it already stands in place while the
            // destroyed combo's click is still being handled.
            if (seen.replace) seen.fresh = MakeCombo(hwnd, 301);
        }
        return 0;
    case WM_NOTIFY: {
        const auto* header = reinterpret_cast<NMHDR*>(lParam);
        // WM_NOTIFY codes are negative ints. Truncating them to WORD matches the way the tests set
        // destroyOnNote with WORD(...).
        seen.notes.push_back(static_cast<WORD>(header->code));
        if (static_cast<WORD>(header->code) == seen.destroyOnNote) {
            seen.destroyOnNote = 0xFFFF;
            DestroyWindow(header->hwndFrom);
        }
        return 0;
    }
    default: return DefWindowProcA(hwnd, msg, wParam, lParam);
    }
}

class Beside : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitCommonControls();
        // The function-local static registers the parent class once for the whole process. The
        // result is kept so that every SetUp can assert it.
        static const bool registered = [] {
            WNDCLASSA wc{};
            wc.lpfnWndProc = Parent;
            wc.lpszClassName = "BesideParent";
            wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
            return RegisterClassA(&wc) != 0;
        }();
        ASSERT_TRUE(registered);
        // Clears the notes and any pending destroy code left by the test before.
        seen = Seen{};
        parent = CreateWindowExA(0, "BesideParent", "Beside", WS_POPUP | WS_CAPTION | WS_VISIBLE, 10, 10, 600, 500, nullptr,
                                 nullptr, nullptr, nullptr);
        ASSERT_NE(parent, nullptr);
        seen.parent = parent;
    }
    void TearDown() override
    {
        // The parent may already be gone. Destroying it also takes any children that a failed case
        // left behind.
        if (IsWindow(parent)) DestroyWindow(parent);
    }
    HWND parent = nullptr;
};

// A click on a combo whose parent closes it as the focus comes (and puts a
// new combo in its place): the click ends there. The new combo is closed,
// no list hangs on the screen, the mouse is free.
TEST_F(Beside, AComboClosedAsTheFocusComesFromAClickStopsThere)
{
    // Another control holds the focus first, so the click moves the focus onto the combo and sends
    // CBN_SETFOCUS.
    HWND other = CreateWindowExA(0, "Button", "Other", WS_CHILD | WS_VISIBLE, 20, 300, 80, 24, parent, reinterpret_cast<HMENU>(101),
                                 nullptr, nullptr);
    SetFocus(other);
    HWND combo = MakeCombo(parent, 300);
    // The parent destroys the combo at CBN_SETFOCUS and makes a new one, while the click is still
    // inside the old combo's handling.
    seen.destroyOnNote = CBN_SETFOCUS;
    seen.replace = true;
    script::Click(combo);
    script::Pump();
    EXPECT_FALSE(IsWindow(combo)) << "the notice never came";
    ASSERT_NE(seen.fresh, nullptr);
    // The new combo must start closed and must not carry over the destroyed combo's dropped state.
    EXPECT_EQ(SendMessageA(seen.fresh, CB_GETDROPPEDSTATE, 0, 0), FALSE) << "the new combo says it is dropped";
    EXPECT_EQ(FindWindowA("ComboLBox", nullptr), nullptr);
    EXPECT_EQ(GetCapture(), nullptr);
    // The new combo drops on its own click.
    script::Click(seen.fresh);
    script::Pump();
    EXPECT_EQ(SendMessageA(seen.fresh, CB_GETDROPPEDSTATE, 0, 0), TRUE) << "a click does not drop the new combo";
    EXPECT_NE(FindWindowA("ComboLBox", nullptr), nullptr);
}

// A list view or tree view closed by its parent over a notice its click or
// a program's message sends: the parent goes on (a sanitizer build shows
// any touch of the freed state).
TEST_F(Beside, AListOrTreeViewClosedOverItsNoticeStopsThere)
{
    // Four rows in list mode, with row 3 selected and focused. A click near the top, on row 0,
    // therefore changes the old row as well as the new one.
    const auto listView = [&] {
        HWND lv = CreateWindowExA(0, WC_LISTVIEWA, "", WS_CHILD | WS_VISIBLE | LVS_LIST, 20, 20, 200, 200, parent,
                                  reinterpret_cast<HMENU>(200), nullptr, nullptr);
        for (int i = 0; i < 4; ++i) {
            std::string t = "Row " + std::to_string(i);
            LVITEMA it{};
            it.mask = LVIF_TEXT;
            it.iItem = i;
            // The string's buffer stays valid until the end of this iteration, which covers the
            // insert.
            it.pszText = t.data();
            SendMessageA(lv, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&it));
        }
        LVITEMA sel{};
        // Setting the bits in both the mask and the state turns selection and focus on.
        sel.stateMask = sel.state = LVIS_SELECTED | LVIS_FOCUSED;
        SendMessageA(lv, LVM_SETITEMSTATE, 3, reinterpret_cast<LPARAM>(&sel));
        return lv;
    };
    // "Top" holds one child, "Kid", expanded and selected. Collapsing Top over the selection has
    // to move the selection to Top, which sends TVN_SELCHANGED.
    const auto treeView = [&] {
        HWND tv = CreateWindowExA(0, WC_TREEVIEWA, "", WS_CHILD | WS_VISIBLE | TVS_HASBUTTONS | TVS_LINESATROOT, 20, 20, 200, 200,
                                  parent, reinterpret_cast<HMENU>(201), nullptr, nullptr);
        TVINSERTSTRUCTA ins{};
        ins.hParent = TVI_ROOT;
        ins.hInsertAfter = TVI_LAST;
        ins.item.mask = TVIF_TEXT;
        ins.item.pszText = const_cast<char*>("Top");
        const auto top = reinterpret_cast<HTREEITEM>(SendMessageA(tv, TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&ins)));
        ins.hParent = top;
        ins.item.pszText = const_cast<char*>("Kid");
        const auto kid = reinterpret_cast<HTREEITEM>(SendMessageA(tv, TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&ins)));
        SendMessageA(tv, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(top));
        SendMessageA(tv, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(kid));
        return tv;
    };
    // make builds the control, act drives it, and note is the code at which the parent destroys it
    // mid-work.
    struct Case {
        const char* name;
        std::function<HWND()> make;
        std::function<void(HWND)> act;
        WORD note;
    } const cases[] = {
        {"list view, a click, on its focus", listView, [](HWND lv) { script::ClickAt(lv, POINT{10, 4}); }, WORD(NM_SETFOCUS)},
        {"list view, a click, on the old item's change", listView, [](HWND lv) { SetFocus(lv); script::ClickAt(lv, POINT{10, 4}); },
         WORD(LVN_ITEMCHANGED)},
        {"list view, all items' state, on the first change", listView,
         [](HWND lv) {
             LVITEMA none{};
             none.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
             // Item index -1 applies the state to every item. The state is zero under the mask, so
             // selection and focus are cleared. The destroy comes at the first item's change, so
             // the remaining items must not be touched afterwards.
             SendMessageA(lv, LVM_SETITEMSTATE, WPARAM(-1), reinterpret_cast<LPARAM>(&none));
         },
         WORD(LVN_ITEMCHANGED)},
        {"tree view, collapse over the selection, on the new selection", treeView,
         [](HWND tv) {
             const auto top = reinterpret_cast<HTREEITEM>(SendMessageA(tv, TVM_GETNEXTITEM, TVGN_ROOT, 0));
             SetFocus(tv);
             // Left on the kid's parent after selecting the parent would not
             // collapse over it; a click on the parent's button does.
             (void)top;
             // Aims at Top's expand button at the left end of the first row, so the click
             // collapses the node over the selected child.
             script::ClickAt(tv, POINT{4, 8});
         },
         WORD(TVN_SELCHANGEDA)},
        {"list view, Down, on the new item's change", listView,
         [](HWND lv) {
             SetFocus(lv);
             LVITEMA first{};
             first.stateMask = first.state = LVIS_SELECTED | LVIS_FOCUSED;
             // Selecting row 0 first makes Down move to row 1, which sends the change notice for
             // the new item.
             SendMessageA(lv, LVM_SETITEMSTATE, 0, reinterpret_cast<LPARAM>(&first));
             script::Key(VK_DOWN);
         },
         WORD(LVN_ITEMCHANGED)},
        {"list view, a script's choice, on the change", listView, [](HWND lv) { script::Choose(lv, 1); }, WORD(LVN_ITEMCHANGED)},
        {"tree view, Up, on the new selection", treeView,
         [](HWND tv) {
             SetFocus(tv);
             // Up from the selected Kid selects Top.
             script::Key(VK_UP);
         },
         WORD(TVN_SELCHANGEDA)},
        {"tree view, an item deleted, on its first notice", treeView,
         [](HWND tv) { SendMessageA(tv, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(TVI_ROOT)); }, WORD(TVN_DELETEITEMA)},
        {"list view, an item deleted, on its notice", listView, [](HWND lv) { SendMessageA(lv, LVM_DELETEITEM, 1, 0); },
         WORD(LVN_DELETEITEM)},
        {"list view, all items deleted, on the notice", listView, [](HWND lv) { SendMessageA(lv, LVM_DELETEALLITEMS, 0, 0); },
         WORD(LVN_DELETEALLITEMS)},
        {"list view, an item inserted, on its notice", listView,
         [](HWND lv) {
             LVITEMA it{};
             it.mask = LVIF_TEXT;
             it.iItem = 9;
             it.pszText = const_cast<char*>("New");
             SendMessageA(lv, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&it));
         },
         WORD(LVN_INSERTITEM)},
        {"up-down, a script's drag, on the first step", [&] {
             HWND ud = CreateWindowExA(0, UPDOWN_CLASSA, "", WS_CHILD | WS_VISIBLE, 20, 20, 16, 24, parent, reinterpret_cast<HMENU>(202),
                                       nullptr, nullptr);
             // The range runs from 0 to 10, so the five-step drag has room to move and sends
             // UDN_DELTAPOS at its first step.
             SendMessageA(ud, UDM_SETRANGE32, 0, 10);
             return ud;
         },
         [](HWND ud) { script::Drag(ud, 5); }, WORD(UDN_DELTAPOS)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HWND hwnd = c.make();
        ASSERT_NE(hwnd, nullptr);
        // Each case arms the destroy trigger itself and disarms it afterwards, so a notice that
        // never came cannot fire in the next case.
        seen.destroyOnNote = c.note;
        c.act(hwnd);
        script::Pump();
        EXPECT_FALSE(IsWindow(hwnd)) << "the notice never came";
        seen.destroyOnNote = 0xFFFF;
        // A control that is destroyed in the middle of a click or drag must not leave the mouse
        // captured.
        EXPECT_EQ(GetCapture(), nullptr);
        // Every case builds its control at the same place, so a window that survived is removed
        // before the next case.
        if (IsWindow(hwnd)) DestroyWindow(hwnd);
    }
}

// A program's choice while the list is dropped, by the other messages and
// styles, then the user's keys: the arrows go on from the program's item,
// Enter takes the highlight, Escape keeps the program's choice.
TEST_F(Beside, AProgramsChoiceInADroppedComboIsWhereTheKeysGoOnFrom)
{
    struct Case {
        const char* name;
        DWORD style;
        std::function<void(HWND)> set;  // the program chooses "Choice 3"
        UINT key;                       // then the user
        int highlighted;                // the list's highlight after the key (-1: closed)
        int chosen;                     // the combo's choice after all
        // A chosen value of -2 means the highlighted item, which the extra Enter takes.
        int changes;                    // CBN_SELCHANGE after the program's choice
    } const cases[] = {
        {"WM_SETTEXT, Enter", CBS_DROPDOWNLIST, [](HWND c) { SendMessageA(c, WM_SETTEXT, 0, reinterpret_cast<LPARAM>("Choice 3")); },
         VK_RETURN, -1, 3, 0},
        {"WM_SETTEXT, Escape", CBS_DROPDOWNLIST, [](HWND c) { SendMessageA(c, WM_SETTEXT, 0, reinterpret_cast<LPARAM>("Choice 3")); },
         VK_ESCAPE, -1, 3, 0},
        {"CB_SETCURSEL, Down", CBS_DROPDOWNLIST, [](HWND c) { SendMessageA(c, CB_SETCURSEL, 3, 0); }, VK_DOWN, 4, -2, 0},
        {"CB_SETCURSEL, Up", CBS_DROPDOWNLIST, [](HWND c) { SendMessageA(c, CB_SETCURSEL, 3, 0); }, VK_UP, 2, -2, 0},
        {"CB_SETCURSEL, Escape", CBS_DROPDOWNLIST, [](HWND c) { SendMessageA(c, CB_SETCURSEL, 3, 0); }, VK_ESCAPE, -1, 3, 0},
        {"drop-down with a field, CB_SETCURSEL, Enter", CBS_DROPDOWN, [](HWND c) { SendMessageA(c, CB_SETCURSEL, 3, 0); }, VK_RETURN, -1,
         3, 0},
        {"drop-down with a field, CB_SELECTSTRING, Escape", CBS_DROPDOWN,
         [](HWND c) { SendMessageA(c, CB_SELECTSTRING, WPARAM(-1), reinterpret_cast<LPARAM>("Choice 3")); }, VK_ESCAPE, -1, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HWND combo = CreateWindowExA(0, "ComboBox", "", WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | c.style, 20, 20, 160, 200,
                                     parent, reinterpret_cast<HMENU>(300), nullptr, nullptr);
        for (int i = 0; i < 6; ++i)
            SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(("Choice " + std::to_string(i)).c_str()));
        // The combo starts on item 1, so the program's choice of 3 is a real change of choice.
        SendMessageA(combo, CB_SETCURSEL, 1, 0);
        SetFocus(combo);
        // F4 drops the list. The dropped list is then found by its window class.
        script::Key(VK_F4);
        HWND list = FindWindowA("ComboLBox", nullptr);
        ASSERT_NE(list, nullptr);
        c.set(combo);
        EXPECT_EQ(SendMessageA(combo, CB_GETCURSEL, 0, 0), 3);
        EXPECT_EQ(SendMessageA(list, LB_GETCURSEL, 0, 0), 3) << "the dropped list's highlight";
        // The notes are cleared only after the program's choice, so they count the notices the
        // keys cause.
        seen.notes.clear();
        script::Key(c.key);
        // When the key leaves the list open, its highlight is checked and Enter closes the list on
        // it.
        if (c.highlighted >= 0) {
            ASSERT_TRUE(IsWindow(list));
            EXPECT_EQ(SendMessageA(list, LB_GETCURSEL, 0, 0), c.highlighted);
            script::Key(VK_RETURN);
        }
        // For "CB_SETCURSEL, Down" the highlight is 4, so the expected choice is 4. Because 4
        // differs from 3, exactly one CBN_SELCHANGE is expected. A case that ends on 3 expects
        // none, so the program's own choice sends no notice.
        const int chosen = c.chosen == -2 ? c.highlighted : c.chosen;
        EXPECT_EQ(FindWindowA("ComboLBox", nullptr), nullptr);
        EXPECT_EQ(SendMessageA(combo, CB_GETCURSEL, 0, 0), chosen);
        EXPECT_EQ(script::Text(combo), "Choice " + std::to_string(chosen));
        EXPECT_EQ(std::count(seen.notes.begin(), seen.notes.end(), WORD(CBN_SELCHANGE)), chosen != 3 ? 1 : 0);
        DestroyWindow(combo);
    }
}

// The columns of a field's client area that hold ink (first, last; -1 none).
std::pair<int, int> InkColumns(HWND hwnd)
{
    // The picture covers the whole window, so dx and dy shift client coordinates into window
    // coordinates. A one-pixel border, for example, makes both of them 1.
    const Picture p = picturetext::PictureOf(hwnd);
    RECT client, window;
    GetClientRect(hwnd, &client);
    GetWindowRect(hwnd, &window);
    POINT origin{0, 0};
    ClientToScreen(hwnd, &origin);
    const int dx = origin.x - window.left, dy = origin.y - window.top;
    int first = -1, last = -1;
    // Two pixels are skipped at each client edge. Each column stops at its first dark pixel: first
    // keeps the leftmost inked column and last the rightmost.
    for (int x = 2; x < client.right - 2; ++x)
        for (int y = 2; y < client.bottom - 2; ++y)
            if (Dark(p.At(x + dx, y + dy))) {
                if (first < 0) first = x;
                last = x;
                break;
            }
    return {first, last};
}

// An aligned single-line field that scrolls sideways: typed past its width,
// then rubbed back to a text that fits. The short text is shown whole where
// its alignment puts it, and a click on its first letter lands before it.
TEST_F(Beside, AnAlignedFieldWhoseLongTextGetsShortShowsItWhereItsAlignmentSays)
{
    const struct Align {
        const char* name;
        DWORD style;
    } aligns[] = {{"left", ES_LEFT}, {"centred", ES_CENTER}, {"right", ES_RIGHT}};
    for (const Align& a : aligns) {
        SCOPED_TRACE(a.name);
        HWND field = CreateWindowExA(0, "Edit", "", WS_CHILD | WS_VISIBLE | WS_BORDER | ES_AUTOHSCROLL | a.style, 20, 20, 120, 24,
                                     parent, reinterpret_cast<HMENU>(102), nullptr, nullptr);
        ASSERT_NE(field, nullptr);
        SetFocus(field);
        // The text is wider than the 120-pixel field, so the field scrolls. Thirty-six backspaces
        // leave "Wxyz", which fits again.
        const std::string typed = "Wxyz" + std::string(36, 'm');
        // Casting through unsigned char keeps each character code in 0 to 255 as it goes into
        // WPARAM.
        for (char ch : typed) SendMessageA(field, WM_CHAR, WPARAM(static_cast<unsigned char>(ch)), 0);
        for (int i = 0; i < 36; ++i) SendMessageA(field, WM_CHAR, '\b', 0);
        ASSERT_EQ(script::Text(field), "Wxyz");
        // The focus moves to the parent, and the pump lets the field repaint, before the field is
        // pictured.
        SetFocus(parent);
        script::Pump();
        RECT client;
        GetClientRect(field, &client);
        const auto [left, right] = InkColumns(field);
        // Without ink, this alignment fails once and the loop goes on to the next one.
        if (left < 0) {
            ADD_FAILURE() << "the short text is not on the screen";
            DestroyWindow(field);
            continue;
        }
        EXPECT_TRUE(picturetext::WindowShowsText(field, "Wxyz")) << "the text is not shown whole";
        // Left alignment needs ink within 6 pixels of the left edge and right alignment within 6
        // of the right edge. Centring needs the ink's midpoint within 3 pixels of the client's
        // midpoint.
        if (a.style == ES_LEFT) {
            EXPECT_LE(left, 6);
        } else if (a.style == ES_RIGHT) {
            EXPECT_GE(right, client.right - 6);
        } else {
            EXPECT_NEAR((left + right) / 2, client.right / 2, 3);
        }
        // One pixel into the first letter must put the caret before it, so the end of the
        // selection is 0.
        ASSERT_TRUE(script::ClickAt(field, POINT{left + 1, client.bottom / 2}));
        DWORD start = 0, end = 0;
        SendMessageA(field, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
        EXPECT_EQ(end, 0u) << "a click on the first letter";
        DestroyWindow(field);
    }
}

// Still too long after a few letters are rubbed from its end: the field
// shows the text's end at its right edge whatever its alignment, the caret
// there with it, and no empty room past the end while text is hidden at the
// left. Home brings the first letter back to the left edge.
TEST_F(Beside, AnOverflowingFieldRubbedAtItsEndKeepsItsEndAtTheRightEdge)
{
    const struct Align {
        const char* name;
        DWORD style;
    } aligns[] = {{"left", ES_LEFT}, {"centred", ES_CENTER}, {"right", ES_RIGHT}};
    for (const Align& a : aligns) {
        SCOPED_TRACE(a.name);
        HWND field = CreateWindowExA(0, "Edit", "", WS_CHILD | WS_VISIBLE | WS_BORDER | ES_AUTOHSCROLL | a.style, 20, 20, 120, 24,
                                     parent, reinterpret_cast<HMENU>(102), nullptr, nullptr);
        ASSERT_NE(field, nullptr);
        SetFocus(field);
        // There are 44 characters. Rubbing 6 leaves 38, still wider than the field.
        const std::string typed = "Wxyz" + std::string(40, 'm');
        for (char ch : typed) SendMessageA(field, WM_CHAR, WPARAM(static_cast<unsigned char>(ch)), 0);
        for (int i = 0; i < 6; ++i) SendMessageA(field, WM_CHAR, '\b', 0);
        ASSERT_EQ(script::Text(field).size(), typed.size() - 6);
        RECT client;
        GetClientRect(field, &client);
        SetFocus(parent);
        script::Pump();
        auto [left, right] = InkColumns(field);
        // With text hidden at the left, the visible ink has to reach both edges.
        EXPECT_GE(right, client.right - 6) << "empty room past the text's end";
        EXPECT_LE(left, 4) << "the hidden text leaves room at the left";
        EXPECT_FALSE(picturetext::WindowShowsText(field, "Wxyz")) << "the start should be scrolled out";
        // A click on the last letter puts the caret at the end.
        ASSERT_TRUE(script::ClickAt(field, POINT{right, client.bottom / 2}));
        DWORD start = 0, end = 0;
        SendMessageA(field, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
        // A caret at the end of the remaining text is at 38.
        EXPECT_EQ(end, typed.size() - 6) << "a click on the last letter";
        // Widened until the text fits, the field shows it whole where its
        // alignment puts it.
        SetWindowPos(field, nullptr, 0, 0, 560, 24, SWP_NOMOVE | SWP_NOZORDER);
        SetFocus(parent);
        script::Pump();
        GetClientRect(field, &client);
        std::tie(left, right) = InkColumns(field);
        EXPECT_TRUE(picturetext::WindowShowsText(field, "Wxyz")) << "widened, the text is not shown whole";
        if (a.style == ES_LEFT) EXPECT_LE(left, 6);
        else if (a.style == ES_RIGHT) EXPECT_GE(right, client.right - 6);
        else EXPECT_NEAR((left + right) / 2, client.right / 2, 3);
        // Back at 120 pixels, Home with the focus on the field scrolls the start back into view.
        SetWindowPos(field, nullptr, 0, 0, 120, 24, SWP_NOMOVE | SWP_NOZORDER);
        SetFocus(field);
        script::Key(VK_HOME);
        SetFocus(parent);
        script::Pump();
        std::tie(left, right) = InkColumns(field);
        EXPECT_LE(left, 6) << "Home shows the first letter at the left edge";
        EXPECT_TRUE(picturetext::WindowShowsText(field, "Wxyz"));
        DestroyWindow(field);
    }
}

}  // namespace

namespace {

// A multi-line aligned field of two lines of different lengths: a click on
// the first letter of the shorter second line, and one on its last letter,
// land before and after them, measured from where that line is drawn.
TEST_F(Beside, AClickOnTheShorterLineOfAnAlignedMultiLineFieldLandsOnItsLetter)
{
    const struct Align {
        const char* name;
        DWORD style;
    } aligns[] = {{"left", ES_LEFT}, {"centred", ES_CENTER}, {"right", ES_RIGHT}};
    for (const Align& a : aligns) {
        SCOPED_TRACE(a.name);
        // Each click comes while another control holds the focus, so each one also moves the focus
        // into the field.
        HWND other = CreateWindowExA(0, "Button", "Other", WS_CHILD | WS_VISIBLE, 20, 300, 80, 24, parent,
                                     reinterpret_cast<HMENU>(101), nullptr, nullptr);
        // The first line is 12 characters and "\r\n" adds two, so the second line "Ab" starts at
        // character 14. A caret before A is 14, between A and b is 15, and after b is 16.
        HWND field = CreateWindowExA(0, "Edit", "Wxyzwxyzwxyz\r\nAb", WS_CHILD | WS_VISIBLE | WS_BORDER | ES_MULTILINE | a.style, 20, 20,
                                     220, 60, parent, reinterpret_cast<HMENU>(102), nullptr, nullptr);
        ASSERT_NE(field, nullptr);
        // Measures with the field's own font in a memory DC, then restores the old font before the
        // DC is deleted.
        HDC dc = CreateCompatibleDC(nullptr);
        HGDIOBJ old = SelectObject(dc, picturetext::FontOf(field));
        SIZE ab{}, a1{};
        GetTextExtentPoint32A(dc, "Ab", 2, &ab);
        GetTextExtentPoint32A(dc, "A", 1, &a1);
        TEXTMETRICA tm{};
        GetTextMetricsA(dc, &tm);
        SelectObject(dc, old);
        DeleteDC(dc);
        RECT client;
        GetClientRect(field, &client);
        // One pixel of margin on each side. If client.right were 216 and "Ab" 14 wide, room would
        // be 214 and a centred line would start at 1 + (214 - 14) / 2 = 101.
        const int left = 1, room = client.right - 2;
        const int start = a.style == ES_RIGHT ? left + room - ab.cx : a.style == ES_CENTER ? left + (room - ab.cx) / 2 : left;
        // One and a half line heights below the top margin lands in the middle of the second line.
        const int y = 1 + tm.tmHeight + tm.tmHeight / 2;
        const struct Click {
            const char* what;
            int x;
            DWORD caret;
        } clicks[] = {{"the first letter", start + 1, 14}, {"the last letter", start + ab.cx - 1, 16}, {"between them", start + a1.cx, 15}};
        for (const Click& k : clicks) {
            SCOPED_TRACE(k.what);
            SetFocus(other);
            ASSERT_TRUE(script::ClickAt(field, POINT{k.x, y}));
            DWORD s0 = 0, s1 = 0;
            SendMessageA(field, EM_GETSEL, reinterpret_cast<WPARAM>(&s0), reinterpret_cast<LPARAM>(&s1));
            EXPECT_EQ(s1, k.caret);
        }
        DestroyWindow(field);
        DestroyWindow(other);
    }
}

}  // namespace

namespace {

// CB_SETITEMHEIGHT at its far points (255, the
// field of a combo with an edit field), and a combo's field under a font
// taller than it: the field's height (CB_GETITEMHEIGHT -1, the window)
// holds the font's line, as a list's rows do.
TEST_F(Beside, AComboFieldHoldsItsHeightAndItsFontsLine)
{
    struct Case {
        const char* name;
        DWORD style;
        int index, height;
    } const cases[] = {
        {"drop-down list, rows of 255", CBS_DROPDOWNLIST, 0, 255},
        {"drop-down list, field of 255", CBS_DROPDOWNLIST, -1, 255},
        {"drop-down with a field, field of 30", CBS_DROPDOWN, -1, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HWND combo = CreateWindowExA(0, "ComboBox", "", WS_CHILD | WS_VISIBLE | WS_VSCROLL | c.style, 20, 20, 160, 200, parent,
                                     reinterpret_cast<HMENU>(300), nullptr, nullptr);
        SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("One"));
        // The height travels in the low word of lParam. Neither 255 nor 30 is refused.
        EXPECT_NE(SendMessageA(combo, CB_SETITEMHEIGHT, WPARAM(c.index), MAKELPARAM(c.height, 0)), CB_ERR);
        EXPECT_EQ(SendMessageA(combo, CB_GETITEMHEIGHT, WPARAM(c.index), 0), c.height);
        RECT r;
        GetWindowRect(combo, &r);
        if (c.index == -1) {
            // The combo window is 4 pixels taller than its field, so 255 gives 259 and 30 gives
            // 34.
            EXPECT_EQ(r.bottom - r.top, c.height + 4);
        }
        DestroyWindow(combo);
    }
    // A tall font, given after creation as dialogs give theirs.
    HFONT big = CreateFontA(-30, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, "Arial");
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, big);
    TEXTMETRICA tm{};
    GetTextMetricsA(dc, &tm);
    SelectObject(dc, old);
    DeleteDC(dc);
    HWND combo = CreateWindowExA(0, "ComboBox", "", WS_CHILD | WS_VISIBLE | WS_VSCROLL | CBS_DROPDOWNLIST, 20, 20, 160, 200, parent,
                                 reinterpret_cast<HMENU>(300), nullptr, nullptr);
    SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("One"));
    // The font arrives after creation, and TRUE asks for a redraw.
    SendMessageA(combo, WM_SETFONT, reinterpret_cast<WPARAM>(big), TRUE);
    // The rows take the line height exactly. The field and the window must be at least that tall,
    // and the window 4 pixels more.
    EXPECT_EQ(SendMessageA(combo, CB_GETITEMHEIGHT, 0, 0), tm.tmHeight) << "the rows";
    EXPECT_GE(SendMessageA(combo, CB_GETITEMHEIGHT, WPARAM(-1), 0), tm.tmHeight) << "the field is lower than its font's line";
    RECT r;
    GetWindowRect(combo, &r);
    EXPECT_GE(r.bottom - r.top, tm.tmHeight + 4) << "the window is lower than its font's line";
    DestroyWindow(combo);
    // A field height the program gave stays over a new font.
    combo = CreateWindowExA(0, "ComboBox", "", WS_CHILD | WS_VISIBLE | WS_VSCROLL | CBS_DROPDOWNLIST, 20, 20, 160, 200, parent,
                            reinterpret_cast<HMENU>(300), nullptr, nullptr);
    // A field height set by the program before the font arrives must survive WM_SETFONT, so the
    // window stays at 20 + 4.
    SendMessageA(combo, CB_SETITEMHEIGHT, WPARAM(-1), MAKELPARAM(20, 0));
    SendMessageA(combo, WM_SETFONT, reinterpret_cast<WPARAM>(big), TRUE);
    EXPECT_EQ(SendMessageA(combo, CB_GETITEMHEIGHT, WPARAM(-1), 0), 20) << "the program's field height";
    GetWindowRect(combo, &r);
    EXPECT_EQ(r.bottom - r.top, 24);
    DestroyWindow(combo);
    // The usual font leaves the usual field.
    combo = CreateWindowExA(0, "ComboBox", "", WS_CHILD | WS_VISIBLE | WS_VSCROLL | CBS_DROPDOWNLIST, 20, 20, 160, 200, parent,
                            reinterpret_cast<HMENU>(300), nullptr, nullptr);
    SendMessageA(combo, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), TRUE);
    // The stock GUI font gives a 17-pixel field and a 21-pixel window, again 4 pixels more.
    EXPECT_EQ(SendMessageA(combo, CB_GETITEMHEIGHT, WPARAM(-1), 0), 17);
    GetWindowRect(combo, &r);
    EXPECT_EQ(r.bottom - r.top, 21);
    DestroyWindow(combo);
    // The font is deleted only once the combos that used it are gone.
    DeleteObject(big);
}

}  // namespace

namespace {

// More notices a control sends in the middle of its work, each making the
// parent close it: more keys and typing. The
// parent goes on (a sanitizer build shows any touch of the freed state).
TEST_F(Beside, AControlClosedOverAKeyOrTypingNoticeStopsThere)
{
    // Returns a maker for the chosen style. Each call builds a fresh combo with six items and item
    // 1 chosen, so any move away from item 1 is a change.
    const auto combo = [&](DWORD style) {
        return [this, style] {
            HWND c = CreateWindowExA(0, "ComboBox", "", WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | style, 20, 20, 160, 200, parent,
                                     reinterpret_cast<HMENU>(300), nullptr, nullptr);
            for (int i = 0; i < 6; ++i)
                SendMessageA(c, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(("Choice " + std::to_string(i)).c_str()));
            SendMessageA(c, CB_SETCURSEL, 1, 0);
            return c;
        };
    };
    // Returns an action that gives the control the focus and then presses vk.
    const auto key = [](UINT vk) {
        return [vk](HWND c) {
            SetFocus(c);
            script::Key(vk);
        };
    };
    // The character goes straight in as WM_CHAR without a key press. In a drop-down list it
    // changes the choice, and in a combo with a field it edits the text.
    const auto typed = [](HWND c) {
        SetFocus(c);
        SendMessageA(c, WM_CHAR, 'C', 0);
    };
    // LBS_NOTIFY makes the list box send LBN_SELCHANGE to its parent.
    const auto box = [&] {
        HWND b = CreateWindowExA(0, "ListBox", "", WS_CHILD | WS_VISIBLE | WS_BORDER | LBS_NOTIFY, 20, 20, 150, 100, parent,
                                 reinterpret_cast<HMENU>(100), nullptr, nullptr);
        for (const char* s : {"One", "Two", "Three"}) SendMessageA(b, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
        return b;
    };
    const auto edit = [&] {
        return CreateWindowExA(0, "Edit", "Text", WS_CHILD | WS_VISIBLE | WS_BORDER | ES_AUTOHSCROLL, 20, 20, 200, 24, parent,
                               reinterpret_cast<HMENU>(103), nullptr, nullptr);
    };
    HWND other = CreateWindowExA(0, "Button", "Other", WS_CHILD | WS_VISIBLE, 20, 300, 80, 24, parent, reinterpret_cast<HMENU>(101),
                                 nullptr, nullptr);
    struct Case {
        const char* name;
        std::function<HWND()> make;
        std::function<void(HWND)> act;
        WORD note;
    } const cases[] = {
        {"combo closed, Down, on the new choice", combo(CBS_DROPDOWNLIST), key(VK_DOWN), CBN_SELCHANGE},
        {"combo closed, a letter, on the new choice", combo(CBS_DROPDOWNLIST), typed, CBN_SELCHANGE},
        {"combo with a field, typing, on the edit's update", combo(CBS_DROPDOWN), typed, CBN_EDITUPDATE},
        {"combo dropped, the focus leaves, on the cancel", combo(CBS_DROPDOWNLIST),
         [&](HWND c) {
             SetFocus(c);
             script::Key(VK_F4);
             SetFocus(other);
         },
         CBN_SELENDCANCEL},
        {"combo dropped, the focus leaves, on the close", combo(CBS_DROPDOWNLIST),
         [&](HWND c) {
             SetFocus(c);
             script::Key(VK_F4);
             SetFocus(other);
         },
         CBN_CLOSEUP},
        {"combo dropped, Alt+Down, on the close", combo(CBS_DROPDOWNLIST),
         [](HWND c) {
             SetFocus(c);
             script::Key(VK_F4);
             script::Key(VK_DOWN);
             // A chord on Down while the list is dropped closes it, and the parent destroys the
             // combo at CBN_CLOSEUP.
             script::Chord(VK_DOWN, false, false, true);
         },
         CBN_CLOSEUP},
        {"combo dropped, a click on an item, on the new choice", combo(CBS_DROPDOWNLIST),
         [](HWND c) {
             SetFocus(c);
             script::Key(VK_F4);
             HWND list = FindWindowA("ComboLBox", nullptr);
             // One row height times 3, plus 2, lands inside the fourth row, which differs from the
             // chosen item 1, so the click changes the choice. With no list found there is no
             // click, and the case fails because the notice never comes.
             if (list) script::ClickAt(list, POINT{10, int(SendMessageA(list, LB_GETITEMHEIGHT, 0, 0)) * 3 + 2});
         },
         CBN_SELCHANGE},
        {"list box, Down, on the new choice", box, key(VK_DOWN), LBN_SELCHANGE},
        {"list box, a click, on the new choice", box, [](HWND b) { script::ClickAt(b, POINT{20, 20}); }, LBN_SELCHANGE},
        {"edit, typing, on the update", edit, typed, EN_UPDATE},
        {"edit, Backspace, on the change", edit,
         [](HWND e) {
             SetFocus(e);
             // The caret goes after all four letters of "Text", so the Backspace removes the last
             // letter and sends EN_CHANGE.
             SendMessageA(e, EM_SETSEL, 4, 4);
             SendMessageA(e, WM_CHAR, '\b', 0);
         },
         EN_CHANGE},
        {"edit, WM_SETTEXT, on the change", edit, [](HWND e) { SendMessageA(e, WM_SETTEXT, 0, reinterpret_cast<LPARAM>("New")); }, EN_CHANGE},
        {"edit, the focus leaves, on the kill", edit,
         [&](HWND e) {
             SetFocus(e);
             SetFocus(other);
         },
         EN_KILLFOCUS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The focus starts on the other button in every case, so notices about gaining and losing
        // the focus come as the case expects.
        SetFocus(other);
        HWND hwnd = c.make();
        ASSERT_NE(hwnd, nullptr);
        seen.destroyOnNote = c.note;
        c.act(hwnd);
        script::Pump();
        EXPECT_FALSE(IsWindow(hwnd)) << "the notice never came";
        seen.destroyOnNote = 0xFFFF;
        EXPECT_EQ(GetCapture(), nullptr);
        // A combo destroyed while its list was dropped must not leave that list on the screen.
        EXPECT_EQ(FindWindowA("ComboLBox", nullptr), nullptr);
        if (IsWindow(hwnd)) DestroyWindow(hwnd);
    }
}

}  // namespace

// Checks of a module's dialog templates as a user meets them, each fault
// returned as a sentence:
// - whether the texts fit their controls: each label, check box, radio
//   button, push button and group box text is laid out by the window
//   layer's DrawText in the font the dialog gets, in the room its control
//   leaves for text (a check box's mark and gap taken off);
// - whether each list and edit, filled past its size and scrolled as a
//   user would, shows its last row, last column and newest line;
// - whether each drop-down combo box drops its list by click, F4 and
//   Alt+Down, pictured with its items, and takes an item clicked there;
// - whether each letter a text marks with '&' does what the dialog manager
//   does with it: Alt and the letter (and the letter alone where the focus
//   takes no characters) gives the focus to the control a label names, or
//   presses the button.
#pragma once

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "platform/gdi/gdi.h"
#include "platform/user/commctrl.h"
#include "platform/user/script.h"
#include "platform/user/user.h"
#include "tests/cpl/picture_text.h"
#include "tests/platform/user/screen_picture.h"

namespace dialogchecks {

// The font the layer gives a dialog made from 't'; the caller deletes it.
inline HFONT DialogFont(const DLGTEMPLATEA& t)
{
    if ((t.style & DS_SETFONT) && t.typeface && t.pointSize > 0)
        return CreateFontA(-((t.pointSize * 96 + 36) / 72), 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, t.typeface);
    return nullptr;
}

inline std::vector<std::string> Misfits(const DLGTEMPLATEA& t)
{
    std::vector<std::string> misfits;
    HFONT own = DialogFont(t);
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, own ? own : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)));
    for (int i = 0; i < t.itemCount; ++i) {
        const DLGITEM& item = t.items[i];
        if (!item.text || IS_INTRESOURCE(item.text) || !*item.text || !item.className || IS_INTRESOURCE(item.className))
            continue;
        const std::string cls = item.className, text = item.text;
        // A control placed outside the dialog is never seen.
        if (item.x >= t.cx || item.y >= t.cy) continue;
        RECT box{item.x, item.y, item.x + item.cx, item.y + item.cy};
        MapDialogRect(nullptr, &box);
        const int width = box.right - box.left, height = box.bottom - box.top;
        int room = width;
        const int roomHigh = height;
        UINT format = DT_SINGLELINE;
        if (strcasecmp(cls.c_str(), "Button") == 0) {
            const DWORD type = item.style & BS_TYPEMASK;
            if (type == BS_OWNERDRAW || (item.style & (BS_ICON | BS_BITMAP))) continue;
            const bool check = type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_3STATE || type == BS_AUTO3STATE ||
                               type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON;
            if (check) room = width - 13 - 4;  // the mark and the gap after it
            else if (type == BS_GROUPBOX) room = width - 16;  // the label's inset from both ends of the frame
            else room = width - 4;  // a push button's frame
            if (item.style & BS_MULTILINE) format = DT_WORDBREAK;
        } else if (strcasecmp(cls.c_str(), "Static") == 0) {
            const DWORD type = item.style & SS_TYPEMASK;
            if (type > SS_RIGHT && type != SS_SIMPLE && type != SS_LEFTNOWORDWRAP) continue;
            if (type <= SS_RIGHT && !(item.style & SS_CENTERIMAGE)) format = DT_WORDBREAK;
            if (item.style & SS_NOPREFIX) format |= DT_NOPREFIX;
        } else {
            continue;
        }
        RECT laid{0, 0, room, 0};
        DrawTextA(dc, text.c_str(), -1, &laid, format | DT_CALCRECT | DT_EXPANDTABS);
        const int wide = laid.right - laid.left;
        if (wide > room) misfits.push_back("\"" + text + "\" is " + std::to_string(wide - room) + " pixels too wide");
        // A line reads while its letters above the baseline are in the
        // control; the space for descenders below the last may be cut.
        TEXTMETRICA tm{};
        GetTextMetricsA(dc, &tm);
        const int lines = (laid.bottom - laid.top) / std::max<int>(1, tm.tmHeight);
        const int readable = roomHigh < tm.tmAscent ? 0 : 1 + (roomHigh - tm.tmAscent) / std::max<int>(1, tm.tmHeight);
        if (lines > readable)
            misfits.push_back("\"" + text + "\" takes " + std::to_string(lines) + " lines where " + std::to_string(readable) +
                              " show");
    }
    SelectObject(dc, old);
    DeleteDC(dc);
    if (own) DeleteObject(own);
    return misfits;
}

inline INT_PTR CALLBACK Inert(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

inline std::string ClassOf(HWND hwnd)
{
    char name[64] = {};
    GetClassNameA(hwnd, name, sizeof name);
    return name;
}

// Fills a control of a dialog past its size and scrolls as a user would;
// empty when its last row, column or line then shows, else what did not.
// Controls a page fills itself (owner-drawn ones) are left alone.
inline std::string FilledPastItsSize(HWND control)
{
    const std::string cls = ClassOf(control);
    const DWORD style = static_cast<DWORD>(GetWindowLongA(control, GWL_STYLE));
    const HFONT font = picturetext::FontOf(control);
    auto shows = [&](const std::string& text) { return picturetext::WindowShowsText(control, text, font); };
    RECT client;
    GetClientRect(control, &client);
    if (strcasecmp(cls.c_str(), WC_LISTVIEWA) == 0) {
        if (style & (LVS_OWNERDATA | LVS_OWNERDRAWFIXED)) return {};
        const int columns = int(client.right) / 80 + 2;
        for (int c = 0; c < columns; ++c) {
            std::string name = c + 1 == columns ? "Last" : "Col " + std::to_string(c);
            LVCOLUMNA col{LVCF_TEXT | LVCF_WIDTH, LVCFMT_LEFT, 80, name.data(), 0, 0};
            SendMessageA(control, LVM_INSERTCOLUMNA, c, reinterpret_cast<LPARAM>(&col));
        }
        for (int r = 0; r < 60; ++r) {
            std::string first = "Row " + std::to_string(r), last = "End " + std::to_string(r);
            LVITEMA item{LVIF_TEXT, r, 0, 0, 0, first.data(), 0, 0, 0, 0};
            SendMessageA(control, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item));
            LVITEMA sub{LVIF_TEXT, r, columns - 1, 0, 0, last.data(), 0, 0, 0, 0};
            SendMessageA(control, LVM_SETITEMTEXTA, r, reinterpret_cast<LPARAM>(&sub));
        }
        if (shows("Row 59")) return "the last row shows before any scrolling";
        SendMessageA(control, WM_VSCROLL, SB_BOTTOM, 0);
        if (!shows("Row 59")) return "its last row does not show";
        SendMessageA(control, WM_HSCROLL, SB_RIGHT, 0);
        HWND header = reinterpret_cast<HWND>(SendMessageA(control, LVM_GETHEADER, 0, 0));
        if (!shows("End 59") || !picturetext::WindowShowsText(header, "Last", font)) return "its last column does not show";
        return {};
    }
    if (strcasecmp(cls.c_str(), "ListBox") == 0) {
        if (style & (LBS_OWNERDRAWFIXED | LBS_OWNERDRAWVARIABLE)) return {};
        for (int i = 0; i < 60; ++i) SendMessageA(control, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(("Item " + std::to_string(i)).c_str()));
        SendMessageA(control, WM_VSCROLL, SB_BOTTOM, 0);
        return shows("Item 59") ? std::string() : "its last item does not show";
    }
    if (strcasecmp(cls.c_str(), "Edit") == 0 && (style & ES_MULTILINE)) {
        // Lines appended as a log appends them.
        for (int i = 0; i < 80; ++i) {
            const std::string line = "Line " + std::to_string(i) + "\r\n";
            const int end = GetWindowTextLengthA(control);
            SendMessageA(control, EM_SETSEL, end, end);
            SendMessageA(control, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(line.c_str()));
        }
        return shows("Line 79") ? std::string() : "its newest line does not show";
    }
    if (strcasecmp(cls.c_str(), "Edit") == 0 && (style & ES_AUTOHSCROLL) && !(style & (ES_NUMBER | ES_READONLY | ES_PASSWORD)) &&
        IsWindowEnabled(control)) {
        // A long text typed into the field.
        std::string text = "Start";
        while (int(text.size()) * 4 < client.right * 2) text += " typed";
        text += " Final";
        user::script::Type(control, text);
        SetFocus(nullptr);  // no caret or selection over the letters
        return shows("Final") ? std::string() : "the end of a long typed text does not show";
    }
    return {};
}

// Whether a visible sibling above the control in the z-order overlaps it.
inline bool OverlappedFromAbove(HWND control)
{
    RECT mine{};
    GetWindowRect(control, &mine);
    for (HWND above = GetWindow(control, GW_HWNDPREV); above; above = GetWindow(above, GW_HWNDPREV)) {
        RECT r{}, overlap{};
        GetWindowRect(above, &r);
        if (IsWindowVisible(above) && IntersectRect(&overlap, &r, &mine)) return true;
    }
    return false;
}

// Every template of 'module' made alone (no page behind it to fill its
// controls), in a visible host, and each of its visible lists and edits
// filled past its size; 'tried' counts them.
inline std::vector<std::string> ListsAndEditsFilledPastTheirSize(HINSTANCE module, int* tried)
{
    std::vector<std::string> faults;
    HWND host = CreateWindowExA(0, "Static", "Host", WS_POPUP | WS_VISIBLE, 0, 0, 800, 600, nullptr, nullptr, nullptr, nullptr);
    for (int id = 1; id < 1000; ++id) {
        const DLGTEMPLATEA* t = FindDialogTemplate(module, MAKEINTRESOURCEA(id));
        if (!t) continue;
        HWND dialog = CreateDialogIndirectParamA(module, t, host, Inert, 0);
        if (!dialog) {
            faults.push_back("dialog " + std::to_string(id) + " could not be made");
            continue;
        }
        ShowWindow(dialog, SW_SHOW);
        std::vector<HWND> controls;
        for (HWND c = GetWindow(dialog, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) controls.push_back(c);
        for (HWND c : controls) {
            if (!IsWindowVisible(c)) continue;
            const std::string cls = ClassOf(c);
            const bool tryIt = strcasecmp(cls.c_str(), "Edit") == 0 || strcasecmp(cls.c_str(), "ListBox") == 0 ||
                               strcasecmp(cls.c_str(), WC_LISTVIEWA) == 0;
            *tried += tryIt;
            // A list another control lies over (a tab control's pages) is
            // brought above it, as the page that stacks them does, so the
            // list's own picture is judged.
            if (tryIt && OverlappedFromAbove(c)) SetWindowPos(c, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
            const std::string fault = FilledPastItsSize(c);
            if (!fault.empty())
                faults.push_back("dialog " + std::to_string(id) + ", control " + std::to_string(GetDlgCtrlID(c)) + " (" + cls + "): " + fault);
        }
        DestroyWindow(dialog);
    }
    DestroyWindow(host);
    return faults;
}

// Where a window's picture shows a text, in its client coordinates; x -1
// when nowhere.
inline POINT WhereShown(HWND hwnd, const std::string& text, HFONT font)
{
    const picturetext::Picture shown = picturetext::PictureOf(hwnd);
    const picturetext::Picture ink = picturetext::InkOf(text, font);
    RECT window;
    GetWindowRect(hwnd, &window);
    POINT origin{0, 0};
    ClientToScreen(hwnd, &origin);
    for (int y = 0; y + ink.height <= shown.height; ++y)
        for (int x = 0; x + ink.width <= shown.width; ++x) {
            picturetext::Picture part;
            part.width = std::min(ink.width + 4, shown.width - x);
            part.height = std::min(ink.height + 2, shown.height - y);
            part.pixels.resize(size_t(part.width) * size_t(part.height));
            for (int yy = 0; yy < part.height; ++yy)
                for (int xx = 0; xx < part.width; ++xx)
                    part.pixels[size_t(yy) * size_t(part.width) + size_t(xx)] = shown.At(x + xx, y + yy);
            if (picturetext::Shows(part, ink))
                return POINT{x + ink.width / 2 - (origin.x - window.left), y + ink.height / 2 - (origin.y - window.top)};
        }
    return POINT{-1, -1};
}

// A drop-down combo box's list, dropped three ways: each time it must hang
// below the field on the screen, show its items (with a bar when they
// overflow) and close on Escape with the choice unchanged; then an item
// clicked where the picture shows it is chosen and the list closes. Empty
// when all held, else what did not. A combo its page has not filled gets
// items of the test's own.
inline std::string DroppedAndChosen(HWND combo)
{
    const DWORD style = static_cast<DWORD>(GetWindowLongA(combo, GWL_STYLE));
    if ((style & 3) == CBS_SIMPLE || (style & CBS_OWNERDRAWFIXED) || !IsWindowEnabled(combo)) return {};
    if (SendMessageA(combo, CB_GETCOUNT, 0, 0) == 0)
        for (int i = 0; i < 20; ++i) SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(("Entry " + std::to_string(i)).c_str()));
    const int count = int(SendMessageA(combo, CB_GETCOUNT, 0, 0));
    auto textOf = [&](int i) {
        std::string t(size_t(SendMessageA(combo, CB_GETLBTEXTLEN, i, 0)) + 1, '\0');
        SendMessageA(combo, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(t.data()));
        t.resize(t.size() - 1);
        return t;
    };
    const HFONT font = picturetext::FontOf(combo);
    SendMessageA(combo, CB_SETCURSEL, 0, 0);
    const struct {
        const char* how;
        std::function<void()> drop;
    } ways[] = {{"a click", [&] { user::script::Click(combo); }},
                {"F4", [&] { SetFocus(combo); user::script::Key(VK_F4); }},
                {"Alt+Down", [&] { SetFocus(combo); user::script::Chord(VK_DOWN, false, false, true); }}};
    for (const auto& way : ways) {
        way.drop();
        HWND list = FindWindowA("ComboLBox", nullptr);
        if (!list || !IsWindowVisible(list)) return std::string("no list dropped by ") + way.how;
        RECT field, dropped;
        GetWindowRect(combo, &field);
        GetWindowRect(list, &dropped);
        if (dropped.top != field.bottom && dropped.bottom != field.top) return std::string("the list dropped by ") + way.how + " is not at the field";
        // The chosen (first) item is highlighted; the next one is in ink.
        if (count > 1 && !picturetext::WindowShowsText(list, textOf(1), font))
            return "the dropped list's picture lacks \"" + textOf(1) + "\"";
        // The screen's picture (read back by ImageMagick) shows it whole.
        if (way.how == std::string("a click") &&
            !screenpicture::ShowsWindow(screenpicture::Screen("combo-" + std::to_string(GetDlgCtrlID(combo)) + "-dropped"), list))
            return "the screen's picture does not show the dropped list";
        // A bar exactly when the picture cannot show the last item.
        const bool lastShown = picturetext::WindowShowsText(list, textOf(count - 1), font);
        if (count > 1 && lastShown == ((GetWindowLongA(list, GWL_STYLE) & WS_VSCROLL) != 0)) return "the dropped list's bar does not match its items";
        user::script::Key(VK_ESCAPE);
        if (FindWindowA("ComboLBox", nullptr) || SendMessageA(combo, CB_GETCURSEL, 0, 0) != 0)
            return std::string("Escape did not close the list dropped by ") + way.how + " unchanged";
    }
    // The second item, clicked where the dropped list shows it.
    user::script::Click(combo);
    HWND list = FindWindowA("ComboLBox", nullptr);
    if (!list) return "no list to click in";
    const int target = count > 1 ? 1 : 0;
    const POINT at = WhereShown(list, textOf(target), font);
    if (at.x < 0) return "\"" + textOf(target) + "\" is not in the dropped list's picture";
    user::script::ClickAt(list, at);
    if (FindWindowA("ComboLBox", nullptr)) return "a click on an item left the list open";
    if (SendMessageA(combo, CB_GETCURSEL, 0, 0) != target) return "a click on \"" + textOf(target) + "\" did not choose it";
    return {};
}

// The letter a template text marks with '&' ("&&" is a plain '&'), or 0.
inline char MarkedLetter(const char* text)
{
    for (const char* p = text; p && *p && p[1]; ++p) {
        if (*p != '&') continue;
        if (p[1] == '&') {
            ++p;
            continue;
        }
        return char(std::tolower(static_cast<unsigned char>(p[1])));
    }
    return 0;
}

// The last button a dialog under test reported pressed.
inline int& LastPressed()
{
    static int pressed = 0;
    return pressed;
}
inline INT_PTR CALLBACK Recording(HWND, UINT msg, WPARAM wParam, LPARAM)
{
    if (msg == WM_INITDIALOG) return TRUE;
    if (msg == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
        LastPressed() = LOWORD(wParam);
        return TRUE;
    }
    return FALSE;
}

struct Letter {
    int dialog = 0;
    std::string text;
    char letter = 0;
};

// Every '&' letter of every template of 'module', tried from the control
// before it: Alt and the letter, and the letter alone where that control
// takes no characters. What must happen is read from the template: a label
// (a static text or a group box) gives the focus to the next control after
// it that is neither and can take it; a push button is pressed; a check box
// or a radio button takes the focus and is pressed; the text of any other
// control marks no letter. Each letter tried is added to 'tried'; the
// faults are returned.
inline std::vector<std::string> LettersPressed(HINSTANCE module, std::vector<Letter>* tried)
{
    std::vector<std::string> faults;
    // The templates are made inside a dialog, as a page is in its sheet, so
    // the dialog manager handles their keys.
    static const DLGTEMPLATEA kHost = {999, "Host", WS_POPUP | WS_VISIBLE, 0, 0, 500, 400, nullptr, 0, 0, nullptr};
    auto isLabel = [](const DLGITEM& item) {
        if (!item.className || IS_INTRESOURCE(item.className)) return false;
        if (strcasecmp(item.className, "Static") == 0) return !(item.style & SS_NOPREFIX);
        return strcasecmp(item.className, "Button") == 0 && (item.style & BS_TYPEMASK) == BS_GROUPBOX;
    };
    auto usable = [](const DLGITEM& item) { return !item.hidden && !(item.style & WS_DISABLED); };
    for (int id = 1; id < 1000; ++id) {
        const DLGTEMPLATEA* t = FindDialogTemplate(module, MAKEINTRESOURCEA(id));
        if (!t || id == 999) continue;
        HWND host = CreateDialogIndirectParamA(module, &kHost, nullptr, Inert, 0);
        DLGTEMPLATEA inside = *t;
        inside.style = (t->style & ~(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME)) | WS_CHILD | DS_CONTROL | WS_VISIBLE;
        inside.x = inside.y = 0;
        HWND dialog = CreateDialogIndirectParamA(module, &inside, host, Recording, 0);
        if (!dialog) {
            faults.push_back("dialog " + std::to_string(id) + " could not be made");
            DestroyWindow(host);
            continue;
        }
        for (int i = 0; i < t->itemCount; ++i) {
            const DLGITEM& item = t->items[i];
            if (!item.text || IS_INTRESOURCE(item.text) || !item.className || IS_INTRESOURCE(item.className)) continue;
            if (strcasecmp(item.className, "Static") == 0 && (item.style & SS_NOPREFIX)) continue;
            const char letter = MarkedLetter(item.text);
            if (!letter || !usable(item)) continue;
            const std::string where = "dialog " + std::to_string(id) + " \"" + item.text + "\"";
            // What must happen.
            HWND focusTo = nullptr;
            int press = 0;
            if (isLabel(item)) {
                for (int k = i + 1; k < t->itemCount && !focusTo; ++k)
                    if (!isLabel(t->items[k]) && usable(t->items[k])) focusTo = GetDlgItem(dialog, t->items[k].id);
            } else if (strcasecmp(item.className, "Button") == 0) {
                const DWORD type = item.style & BS_TYPEMASK;
                press = item.id;
                if (type != BS_PUSHBUTTON && type != BS_DEFPUSHBUTTON) focusTo = GetDlgItem(dialog, item.id);
            } else {
                continue;  // only labels and buttons mark letters
            }
            // From the control before it in the template (or none).
            HWND from = i > 0 ? GetDlgItem(dialog, t->items[i - 1].id) : nullptr;
            for (const bool alt : {true, false}) {
                if (!alt && from && (SendMessageA(from, WM_GETDLGCODE, 0, 0) & (DLGC_WANTCHARS | DLGC_WANTALLKEYS))) continue;
                SetFocus(from);
                LastPressed() = 0;
                user::script::Chord(UINT(std::toupper(static_cast<unsigned char>(letter))), false, false, alt);
                const std::string how = std::string(alt ? "Alt+" : "") + char(std::toupper(static_cast<unsigned char>(letter)));
                if (focusTo && GetFocus() != focusTo)
                    faults.push_back(where + ": " + how + " left the focus on control " + std::to_string(GetDlgCtrlID(GetFocus())) +
                                     ", not " + std::to_string(GetDlgCtrlID(focusTo)));
                if (press != LastPressed())
                    faults.push_back(where + ": " + how + (press ? " did not press the button" : " pressed a button"));
                if (!alt) continue;
                tried->push_back(Letter{id, item.text, letter});
            }
        }
        DestroyWindow(host);
    }
    return faults;
}

}  // namespace dialogchecks

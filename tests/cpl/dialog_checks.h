// Checks of a module's dialog templates as a user meets them, each fault
// returned as a sentence:
// - whether the texts fit their controls: each label, check box, radio
//   button, push button and group box text is laid out by the window
//   layer's DrawText in the font the dialog gets, in the room its control
//   leaves for text (a check box's mark and gap taken off);
// - whether each list and edit, filled past its size and scrolled as a
//   user would, shows its last row, last column and newest line.
#pragma once

#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/gdi/gdi.h"
#include "platform/user/commctrl.h"
#include "platform/user/script.h"
#include "platform/user/user.h"
#include "tests/cpl/picture_text.h"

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
        for (HWND c = GetWindow(dialog, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
            if (!IsWindowVisible(c)) continue;
            const std::string cls = ClassOf(c);
            *tried += strcasecmp(cls.c_str(), "Edit") == 0 || strcasecmp(cls.c_str(), "ListBox") == 0 ||
                      strcasecmp(cls.c_str(), WC_LISTVIEWA) == 0;
            const std::string fault = FilledPastItsSize(c);
            if (!fault.empty())
                faults.push_back("dialog " + std::to_string(id) + ", control " + std::to_string(GetDlgCtrlID(c)) + " (" + cls + "): " + fault);
        }
        DestroyWindow(dialog);
    }
    DestroyWindow(host);
    return faults;
}

}  // namespace dialogchecks

// Whether a dialog's controls are on show as a user sees the screen: the
// desktop's picture (written as a PNG and read back by ImageMagick) is cut
// to each visible control, and the control's text is looked for in it. A
// control another window painted over is reported, with the dialog named.
// Texts wider than their room are looked for by their first word, which a
// wrapped text keeps on its first line; a focused field's selected text is
// not looked for.
#pragma once

#include <strings.h>

#include <string>
#include <vector>

#include "platform/user/commctrl.h"
#include "platform/user/user.h"
#include "tests/cpl/picture_text.h"
#include "tests/platform/user/screen_picture.h"

namespace controlsseen {

inline std::string ClassOf(HWND hwnd)
{
    char name[64] = {};
    GetClassNameA(hwnd, name, sizeof name);
    return name;
}

inline std::string TextOf(HWND hwnd)
{
    char text[512] = {};
    GetWindowTextA(hwnd, text, sizeof text);
    return text;
}

// The text a control draws and the width it has for it; empty when it
// draws none this check can find (pictures, owner-drawn, empty).
struct Label {
    std::string text;
    int room = 0;
};

inline std::vector<Label> TabLabels(HWND tabs)
{
    std::vector<Label> labels;
    const int n = int(SendMessageA(tabs, TCM_GETITEMCOUNT, 0, 0));
    for (int i = 0; i < n; ++i) {
        char text[64] = {};
        TCITEMA item{};
        item.mask = TCIF_TEXT;
        item.pszText = text;
        item.cchTextMax = sizeof text;
        RECT r{};
        SendMessageA(tabs, TCM_GETITEMA, i, LPARAM(&item));
        SendMessageA(tabs, TCM_GETITEMRECT, i, LPARAM(&r));
        labels.push_back({text, int(r.right - r.left) - 4});
    }
    return labels;
}

inline Label LabelOf(HWND control)
{
    const std::string cls = ClassOf(control);
    const DWORD style = DWORD(GetWindowLongA(control, GWL_STYLE));
    RECT r{};
    GetClientRect(control, &r);
    Label label;
    if (strcasecmp(cls.c_str(), "Button") == 0) {
        const DWORD type = style & BS_TYPEMASK;
        if (type == BS_OWNERDRAW || (style & (BS_ICON | BS_BITMAP))) return label;
        const bool check = type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_3STATE || type == BS_AUTO3STATE ||
                           type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON;
        label.room = r.right - (check ? 17 : type == BS_GROUPBOX ? 16 : 4);
        label.text = TextOf(control);
    } else if (strcasecmp(cls.c_str(), "Static") == 0) {
        const DWORD type = style & SS_TYPEMASK;
        if (type > SS_RIGHT && type != SS_SIMPLE && type != SS_LEFTNOWORDWRAP) return label;
        label.text = TextOf(control);
        if ((style & SS_NOPREFIX) && label.text.find('&') != std::string::npos) label.text.clear();
        label.room = r.right;
    } else if (strcasecmp(cls.c_str(), "Edit") == 0) {
        // A focused field shows its selected text light on dark.
        DWORD from = 0, to = 0;
        SendMessageA(control, EM_GETSEL, WPARAM(&from), LPARAM(&to));
        if ((style & ES_PASSWORD) || (GetFocus() == control && from != to)) return label;
        label.text = TextOf(control);
        const size_t line = label.text.find_first_of("\r\n");
        if (line != std::string::npos) label.text.resize(line);
        label.room = r.right - 4;
    } else if (strcasecmp(cls.c_str(), WC_LISTVIEWA) == 0) {
        // The first row's first cell.
        if (SendMessageA(control, LVM_GETITEMCOUNT, 0, 0) <= 0) return label;
        const int first = int(SendMessageA(control, LVM_GETTOPINDEX, 0, 0));
        char text[256] = {};
        LVITEMA item{};
        item.iSubItem = 0;
        item.pszText = text;
        item.cchTextMax = sizeof text;
        SendMessageA(control, LVM_GETITEMTEXTA, first, LPARAM(&item));
        label.text = text;
        LVCOLUMNA column{};
        column.mask = LVCF_WIDTH;
        label.room = SendMessageA(control, LVM_GETCOLUMNA, 0, LPARAM(&column)) ? column.cx - 4 : r.right;
        if (label.text.find('&') != std::string::npos) label.text.clear();
    }
    // Spaces at either end draw no ink.
    const size_t from = label.text.find_first_not_of(' ');
    label.text = from == std::string::npos ? "" : label.text.substr(from, label.text.find_last_not_of(' ') - from + 1);
    return label;
}

// The text, or its first word when the whole is wider than 'room' in the
// control's font.
inline std::string Fitting(const Label& label, HFONT font)
{
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, font);
    auto wide = [dc](const std::string& s) {
        RECT r{0, 0, 0, 0};
        DrawTextA(dc, s.c_str(), -1, &r, DT_SINGLELINE | DT_CALCRECT);
        return int(r.right);
    };
    std::string text = label.text;
    if (wide(text) > label.room) {
        text = text.substr(0, text.find_first_of(" \t"));
        if (wide(text) > label.room) text.clear();
    }
    SelectObject(dc, old);
    DeleteDC(dc);
    return text;
}

// The text in its control's font, or underlined as a link draws it.
inline bool ShowsInEitherFont(const picturetext::Picture& seen, const std::string& text, HFONT font)
{
    if (picturetext::Shows(seen, picturetext::InkOf(text, font))) return true;
    LOGFONTA lf{};
    if (!GetObjectA(font, sizeof lf, &lf)) return false;
    lf.lfUnderline = TRUE;
    HFONT underlined = CreateFontIndirectA(&lf);
    const bool shown = picturetext::Shows(seen, picturetext::InkOf(text, underlined));
    DeleteObject(underlined);
    return shown;
}

// Every visible control of 'dialog' (and of the windows it holds) whose
// text the screen does not show, as "<dialog>: <class> \"<text>\"".
inline std::vector<std::string> Unseen(HWND dialog, const std::string& name)
{
    std::vector<std::string> unseen;
    const picturetext::Picture screen = screenpicture::Screen("seen-" + name);
    if (screen.width == 0) return {name + ": no picture of the screen"};
    RECT area{};
    GetWindowRect(dialog, &area);
    std::vector<HWND> controls;
    for (HWND c = GetWindow(dialog, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) controls.push_back(c);
    for (size_t i = 0; i < controls.size(); ++i) {
        HWND c = controls[i];
        if (!IsWindowVisible(c)) continue;
        for (HWND k = GetWindow(c, GW_CHILD); k; k = GetWindow(k, GW_HWNDNEXT)) controls.push_back(k);
        RECT r{}, inside{};
        GetWindowRect(c, &r);
        // A control placed outside its dialog is never seen.
        if (!IntersectRect(&inside, &r, &area) || !EqualRect(&inside, &r)) continue;
        const HFONT font = picturetext::FontOf(c);
        const picturetext::Picture seen = screenpicture::Part(screen, r);
        std::vector<Label> labels = strcasecmp(ClassOf(c).c_str(), WC_TABCONTROLA) == 0 ? TabLabels(c)
                                                                                        : std::vector<Label>{LabelOf(c)};
        for (const Label& label : labels) {
            const std::string text = Fitting(label, font);
            if (text.empty() || ShowsInEitherFont(seen, text, font)) continue;
            unseen.push_back(name + ": " + ClassOf(c) + " \"" + text + "\"");
        }
    }
    return unseen;
}

}  // namespace controlsseen

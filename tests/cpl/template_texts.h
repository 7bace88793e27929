// Whether a dialog template's texts fit their controls: each label, check
// box, radio button, push button and group box text is laid out by the
// window layer's DrawText in the font the dialog gets, in the room its
// control leaves for text (a check box's mark and gap taken off). The
// misfits are returned as sentences naming the text and the pixels short.
#pragma once

#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/gdi/gdi.h"
#include "platform/user/user.h"

namespace templatetexts {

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

}  // namespace templatetexts

// Whether a window's picture shows a text whole: the text is drawn alone
// with the window's font into a bitmap of its own, and its ink is looked for
// in the window's last painted picture, dark where the text has ink and
// mostly light round it. A clipped, cut or wrapped text is not found, nor
// one that was never drawn.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "platform/gdi/gdi.h"
#include "platform/user/snapshot.h"
#include "platform/user/user.h"

namespace picturetext {

// Ink: text colour, grey (disabled) text included; the face colours are light.
inline bool Dark(COLORREF c) { return GetRValue(c) * 30 + GetGValue(c) * 59 + GetBValue(c) * 11 < 160 * 100; }

// The window's picture as rows of colours (window coordinates).
struct Picture {
    int width = 0, height = 0;
    std::vector<COLORREF> pixels;
    COLORREF At(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};

inline Picture PictureOf(HWND hwnd)
{
    Picture p;
    RECT r{};
    GetWindowRect(hwnd, &r);
    p.width = r.right - r.left;
    p.height = r.bottom - r.top;
    p.pixels.resize(size_t(p.width) * size_t(p.height));
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) p.pixels[size_t(y) * size_t(p.width) + size_t(x)] = user::WindowPixel(hwnd, x, y);
    return p;
}

// The text's ink as DrawText draws it ("&" marks an underlined letter),
// black on white; 'font' null is the dialog font.
inline Picture InkOf(const std::string& text, HFONT font)
{
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ oldFont = SelectObject(dc, font ? font : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)));
    RECT r{0, 0, 0, 0};
    DrawTextA(dc, text.c_str(), -1, &r, DT_SINGLELINE | DT_CALCRECT);
    Picture ink;
    ink.width = r.right + 2;
    ink.height = r.bottom + 2;
    HBITMAP bitmap = CreateBitmap(ink.width, ink.height, 1, 32, nullptr);
    HGDIOBJ oldBitmap = SelectObject(dc, bitmap);
    RECT all{0, 0, ink.width, ink.height};
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    SetTextColor(dc, RGB(0, 0, 0));
    SetBkMode(dc, TRANSPARENT);
    RECT at{1, 1, ink.width, ink.height};
    DrawTextA(dc, text.c_str(), -1, &at, DT_SINGLELINE);
    // Cut to the ink's bounds, so a text drawn flush with its window's edge
    // is found.
    int left = ink.width, right = -1, top = ink.height, bottom = -1;
    for (int y = 0; y < ink.height; ++y)
        for (int x = 0; x < ink.width; ++x)
            if (Dark(GetPixel(dc, x, y))) {
                left = std::min(left, x), right = std::max(right, x);
                top = std::min(top, y), bottom = std::max(bottom, y);
            }
    if (right < 0) left = right = top = bottom = 0;
    ink.width = right - left + 1;
    ink.height = bottom - top + 1;
    ink.pixels.resize(size_t(ink.width) * size_t(ink.height));
    for (int y = 0; y < ink.height; ++y)
        for (int x = 0; x < ink.width; ++x)
            ink.pixels[size_t(y) * size_t(ink.width) + size_t(x)] = GetPixel(dc, left + x, top + y);
    SelectObject(dc, oldBitmap);
    SelectObject(dc, oldFont);
    DeleteObject(bitmap);
    DeleteDC(dc);
    return ink;
}

// True when 'picture' holds the text's ink somewhere: every ink pixel dark
// and at least nine in ten of the pixels round them light.
inline bool Shows(const Picture& picture, const Picture& ink)
{
    std::vector<std::pair<int, int>> on, off;
    for (int y = 0; y < ink.height; ++y)
        for (int x = 0; x < ink.width; ++x) (Dark(ink.At(x, y)) ? on : off).emplace_back(x, y);
    if (on.empty()) return false;
    for (int y = 0; y + ink.height <= picture.height; ++y)
        for (int x = 0; x + ink.width <= picture.width; ++x) {
            bool all = true;
            for (const auto& [ix, iy] : on)
                if (!Dark(picture.At(x + ix, y + iy))) {
                    all = false;
                    break;
                }
            if (!all) continue;
            size_t light = 0;
            for (const auto& [ix, iy] : off) light += Dark(picture.At(x + ix, y + iy)) ? 0 : 1;
            if (light * 10 >= off.size() * 9) return true;
        }
    return false;
}

// The window's font, or the dialog font.
inline HFONT FontOf(HWND hwnd)
{
    HFONT font = reinterpret_cast<HFONT>(SendMessageA(hwnd, WM_GETFONT, 0, 0));
    return font ? font : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

inline bool WindowShowsText(HWND hwnd, const std::string& text, HFONT font = nullptr)
{
    return Shows(PictureOf(hwnd), InkOf(text, font ? font : FontOf(hwnd)));
}

}  // namespace picturetext

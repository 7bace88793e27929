// The screen as a user sees it: the layer's picture of the desktop (every
// visible top-level window in z-order) written as a PNG, read back by
// ImageMagick rather than by the layer, and parts of it cut out to look for
// a window or a text in.
#pragma once

#include <cstdio>
#include <string>

#include "tests/cpl/picture_text.h"

namespace screenpicture {

// The desktop's picture, named 'name' in the picture folder; empty (width 0)
// when it could not be written or read.
inline picturetext::Picture Screen(const std::string& name)
{
    picturetext::Picture p;
    const std::string path = user::Snapshot(nullptr, name);
    if (path.empty()) return p;
    const int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
    FILE* pipe = popen(("convert '" + path + "' -depth 8 rgb:- 2>/dev/null").c_str(), "r");
    if (!pipe) return p;
    std::string bytes(size_t(width) * size_t(height) * 3, '\0');
    const size_t got = fread(bytes.data(), 1, bytes.size(), pipe);
    pclose(pipe);
    if (got != bytes.size()) return p;
    p.width = width;
    p.height = height;
    p.pixels.resize(size_t(width) * size_t(height));
    for (size_t i = 0; i < p.pixels.size(); ++i)
        p.pixels[i] = RGB(uint8_t(bytes[i * 3]), uint8_t(bytes[i * 3 + 1]), uint8_t(bytes[i * 3 + 2]));
    return p;
}

// The part of a picture inside 'r' (cut to the picture).
inline picturetext::Picture Part(const picturetext::Picture& whole, RECT r)
{
    picturetext::Picture p;
    r.left = std::max<LONG>(r.left, 0);
    r.top = std::max<LONG>(r.top, 0);
    r.right = std::min<LONG>(r.right, whole.width);
    r.bottom = std::min<LONG>(r.bottom, whole.height);
    if (r.right <= r.left || r.bottom <= r.top) return p;
    p.width = r.right - r.left;
    p.height = r.bottom - r.top;
    p.pixels.resize(size_t(p.width) * size_t(p.height));
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) p.pixels[size_t(y) * size_t(p.width) + size_t(x)] = whole.At(r.left + x, r.top + y);
    return p;
}

// Whether the screen shows the window's own picture where the window
// stands: every pixel of it the same (nothing above it, nothing missing).
inline bool ShowsWindow(const picturetext::Picture& screen, HWND hwnd)
{
    RECT r;
    if (!GetWindowRect(hwnd, &r) || screen.width == 0) return false;
    const picturetext::Picture own = picturetext::PictureOf(hwnd);
    const picturetext::Picture seen = Part(screen, r);
    if (seen.width != own.width || seen.height != own.height) return false;
    return seen.pixels == own.pixels;
}

// A window's vertical or horizontal bar as its picture shows it, in the
// window's client coordinates: the bar's middle line across, and along it
// where the thumb (the face colour, without the trough's light dots) starts
// and ends. The arrows are the bar's first and last 16 pixels.
struct BarSeen {
    int across = 0;             // x of a vertical bar, y of a horizontal one
    int from = 0, to = 0;       // the bar's ends along it
    int thumbFrom = -1, thumbTo = -1;
};

inline BarSeen SeeBar(HWND hwnd, bool vertical)
{
    RECT window, client;
    GetWindowRect(hwnd, &window);
    GetClientRect(hwnd, &client);
    POINT origin{0, 0};
    ClientToScreen(hwnd, &origin);
    // Client to window coordinates for the picture.
    const int dx = origin.x - window.left, dy = origin.y - window.top;
    BarSeen b;
    b.across = vertical ? client.right + 8 : client.bottom + 8;
    b.from = 0;
    b.to = vertical ? client.bottom : client.right;
    auto thumbAt = [&](int along) {
        const int x = (vertical ? b.across : along) + dx, y = (vertical ? along : b.across) + dy;
        int light = 0;
        for (int k = -3; k <= 3; ++k)
            light += user::WindowPixel(hwnd, vertical ? x + k : x, vertical ? y : y + k) == RGB(255, 255, 255);
        return light == 0 && user::WindowPixel(hwnd, x, y) == GetSysColor(COLOR_BTNFACE);
    };
    for (int along = b.from + 17; along < b.to - 17; ++along)
        if (thumbAt(along)) {
            if (b.thumbFrom < 0) b.thumbFrom = along;
            b.thumbTo = along + 1;
        }
    return b;
}

inline POINT At(const BarSeen& b, bool vertical, int along) { return vertical ? POINT{b.across, along} : POINT{along, b.across}; }

// The caption's font, as the layer's frame draws it.
inline HFONT CaptionFont()
{
    LOGFONTA lf{};
    lf.lfHeight = -11;
    lf.lfWeight = FW_BOLD;
    return CreateFontIndirectA(&lf);
}

}  // namespace screenpicture

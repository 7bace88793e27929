// The waveform monitor's graticules: grey pictures with black scales,
// drawn once in the 16 colours of the standard palette and registered as
// the library module's bitmap resources, from which the monitor loads them.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/user/user.h"
#include "zar_waveform.h"

namespace zarapi {

namespace {

// Resource ids: composite and vector at 525 lines, the same at 625, the
// component picture (one for both standards).
constexpr uint32_t kComposite525 = 300, kVector525 = 301, kComposite625 = 302, kVector625 = 303, kComponent = 304;

// The standard 16-colour palette; every pixel of a graticule is one of these.
constexpr COLORREF kPalette[16] = {
    RGB(0, 0, 0),       RGB(128, 0, 0),   RGB(0, 128, 0),   RGB(128, 128, 0), RGB(0, 0, 128),   RGB(128, 0, 128),
    RGB(0, 128, 128),   RGB(192, 192, 192), RGB(128, 128, 128), RGB(255, 0, 0), RGB(0, 255, 0), RGB(255, 255, 0),
    RGB(0, 0, 255),     RGB(255, 0, 255), RGB(0, 255, 255), RGB(255, 255, 255)};
constexpr COLORREF kBackground = RGB(192, 192, 192), kScale = RGB(0, 0, 0), kMinor = RGB(128, 128, 128);

constexpr double kUWeight = 0.0038999827356545184, kVWeight = 0.00548907852379063, kVectorGain = 210.9;

// Top-down row of a level in IRE on a waveform whose 0 IRE line is 'zero'.
int IreRow(double ire, int zero) { return zero - int(std::lround(ire * 1.4)); }

void Line(HDC dc, int x0, int y0, int x1, int y1)
{
    MoveToEx(dc, x0, y0, nullptr);
    LineTo(dc, x1, y1);
}

void Text(HDC dc, int x, int y, const char* text) { TextOutA(dc, x, y, text, int(std::strlen(text))); }

// The waveform scale: −20 … 120 IRE every 20 (labelled), minor ticks
// every 10 IRE, time ticks along the 0 IRE line; 0 IRE at row 'zero'.
void WaveformScale(HDC dc, int zero, int height, bool setupLine)
{
    HPEN minor = CreatePen(PS_DOT, 1, kMinor);
    HGDIOBJ old = SelectObject(dc, minor);
    for (int ire = -20; ire <= 120; ire += 10)
        if (ire % 20 != 0) Line(dc, 31, IreRow(ire, zero), 272, IreRow(ire, zero));
    SelectObject(dc, old);
    DeleteObject(minor);
    for (int ire = -20; ire <= 120; ire += 20) {
        const int row = IreRow(ire, zero);
        Line(dc, 31, row, 272, row);
        char label[8];
        std::snprintf(label, sizeof label, "%d", ire);
        SetTextAlign(dc, TA_RIGHT | TA_TOP);
        Text(dc, 28, row - 5, label);
    }
    SetTextAlign(dc, TA_LEFT | TA_TOP);
    Line(dc, 31, IreRow(-20, zero), 31, IreRow(120, zero));
    Line(dc, 271, IreRow(-20, zero), 271, IreRow(120, zero));
    for (int x = 31; x <= 271; x += 24) Line(dc, x, zero - 3, x, zero + 4);
    if (setupLine) {
        HPEN dotted = CreatePen(PS_DOT, 1, kScale);
        HGDIOBJ was = SelectObject(dc, dotted);
        Line(dc, 31, IreRow(7.5, zero), 272, IreRow(7.5, zero));
        SelectObject(dc, was);
        DeleteObject(dotted);
    }
    (void)height;
}

// A vector target box with its label, at the place of a 75 % bar (Cb, Cr).
void Target(HDC dc, int cb, int cr, bool mirrored, const char* label)
{
    const int x = 141 + int(std::lround((cb - 128) * kVectorGain * kUWeight));
    const int dy = int(std::lround((cr - 128) * kVectorGain * kVWeight));
    const int y = mirrored ? 123 + dy : 123 - dy;
    HGDIOBJ old = SelectObject(dc, GetStockObject(NULL_BRUSH));
    Rectangle(dc, x - 5, y - 5, x + 6, y + 6);
    SelectObject(dc, old);
    if (label) Text(dc, x + (x < 141 ? -20 : 8), y - 6, label);
}

void VectorScale(HDC dc, bool pal)
{
    HGDIOBJ old = SelectObject(dc, GetStockObject(NULL_BRUSH));
    // The outer circle at full chroma (code 128 away on the Cb axis).
    const int r = int(std::lround(128 * kVectorGain * kUWeight));
    Ellipse(dc, 141 - r, 123 - r, 141 + r + 1, 123 + r + 1);
    SelectObject(dc, old);
    Line(dc, 21, 123, 262, 123);
    Line(dc, 141, 3, 141, 244);
    // 75 % bars: yellow, cyan, green, magenta, red, blue.
    struct Bar {
        int cb, cr;
        const char* name;
    };
    const Bar bars[6] = {{44, 142, "YL"}, {156, 44, "CY"}, {72, 58, "G"}, {184, 198, "MG"}, {100, 212, "R"},
                         {212, 114, "B"}};
    for (const Bar& b : bars) Target(dc, b.cb, b.cr, false, b.name);
    if (pal) {
        // Alternate lines invert V: each target's mirrored counterpart.
        for (const Bar& b : bars) Target(dc, b.cb, b.cr, true, nullptr);
        Text(dc, 264, 117, "U");
        Text(dc, 144, 4, "V");
    } else {
        // I at 123 degrees and Q at 33 degrees from the U axis.
        HPEN dotted = CreatePen(PS_DOT, 1, kScale);
        HGDIOBJ was = SelectObject(dc, dotted);
        for (const double degrees : {123.0, 33.0}) {
            const double a = degrees * 3.14159265358979323846 / 180;
            const int dx = int(std::lround(std::cos(a) * 115)), dy = int(std::lround(std::sin(a) * 115));
            Line(dc, 141 - dx, 123 + dy, 141 + dx, 123 - dy);
        }
        SelectObject(dc, was);
        DeleteObject(dotted);
        Text(dc, 70, 20, "I");
        Text(dc, 230, 50, "Q");
    }
}

// Every pixel (32-bit, blue first) moved to the nearest palette colour:
// the text's smoothing leaves in-between greys.
void ToPalette(uint8_t* bits, size_t pixels)
{
    for (size_t i = 0; i < pixels; ++i) {
        uint8_t* p = bits + 4 * i;
        int best = 0, bestDistance = 1 << 30;
        for (int k = 0; k < 16; ++k) {
            const int dr = int(p[2]) - GetRValue(kPalette[k]), dg = int(p[1]) - GetGValue(kPalette[k]),
                      db = int(p[0]) - GetBValue(kPalette[k]);
            const int d = dr * dr + dg * dg + db * db;
            if (d < bestDistance) {
                bestDistance = d;
                best = k;
            }
        }
        p[0] = GetBValue(kPalette[best]);
        p[1] = GetGValue(kPalette[best]);
        p[2] = GetRValue(kPalette[best]);
    }
}

}  // namespace

uint32_t GraticuleResource(uint32_t display, bool pal)
{
    if (display == 2) return kComponent;
    if (display == 1) return pal ? kVector625 : kVector525;
    return pal ? kComposite625 : kComposite525;
}

HBITMAP DrawGraticule(uint32_t display, bool pal)
{
    const int width = int(kWaveformWidth), height = int(WaveformHeight(display));
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!bitmap) return nullptr;
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ oldBitmap = SelectObject(dc, bitmap);
    RECT all{0, 0, width, height};
    HBRUSH grey = CreateSolidBrush(kBackground);
    FillRect(dc, &all, grey);
    DeleteObject(grey);
    HFONT font = CreateFontA(-9, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, "MS Sans Serif");
    HGDIOBJ oldFont = SelectObject(dc, font);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, kScale);
    HPEN pen = CreatePen(PS_SOLID, 1, kScale);
    HGDIOBJ oldPen = SelectObject(dc, pen);
    switch (display) {
    case 0:
        WaveformScale(dc, 196, height, !pal);
        Text(dc, 34, 2, "Composite");
        Text(dc, 240, 2, "IRE");
        break;
    case 1:
        VectorScale(dc, pal);
        Text(dc, 4, 2, "Vector");
        break;
    default:
        WaveformScale(dc, 191, height, false);
        Line(dc, 111, IreRow(-20, 191), 111, IreRow(120, 191));
        Line(dc, 191, IreRow(-20, 191), 191, IreRow(120, 191));
        Text(dc, 34, 2, "Component");
        Text(dc, 240, 2, "IRE");
        break;
    }
    SelectObject(dc, oldPen);
    DeleteObject(pen);
    SelectObject(dc, oldFont);
    DeleteObject(font);
    GdiFlush();
    ToPalette(static_cast<uint8_t*>(bits), size_t(width) * size_t(height));
    SelectObject(dc, oldBitmap);
    DeleteDC(dc);
    return bitmap;
}

HINSTANCE GraticuleModule()
{
    // The module the library was loaded as (none when it is linked into a
    // program): registered once for each module it is asked for.
    static std::mutex lock;
    static std::set<HINSTANCE> registered;
    HINSTANCE module = GetModuleHandleA("ZarDll");
    std::lock_guard guard(lock);
    if (registered.insert(module).second) {
        for (const bool pal : {false, true})
            for (uint32_t display = 0; display < kWaveformDisplays; ++display) {
                HBITMAP picture = DrawGraticule(display, pal);
                RegisterBitmapResource(module, GraticuleResource(display, pal), picture);
                DeleteObject(picture);
            }
    }
    return module;
}

}  // namespace zarapi

// The patterns as bands of line resources, from the top of the frame; a
// band ends at a fraction of the active lines (integer division).

#include "zar_pattern_frame.h"

#include <algorithm>
#include <cstring>

#include "lib/core/zar_connection.h"
#include "zar_color_space.h"
#include "zar_lln_file.h"
#include "zar_pattern_lines.h"

namespace {

// A band's end as a fraction of the frame's lines.
struct Band {
    // Each band runs from the previous band's end to lines × numerator / denominator. Every list's
    // last band is 1/1, so the bands reach the frame's last line.
    uint32_t numerator, denominator;  // 0/0 ends the list
    uint32_t line;                    // the resource
};

// Pattern 33 fills all five slots. Shorter lists leave the remaining slots zero-initialised, which
// reads as the 0/0 end.
constexpr uint32_t kMaxBands = 5;

// The patterns' bands, from the top; pattern 36 (a solid colour) has none.
constexpr Band kPatterns[kPatternCount][kMaxBands] = {
    /* 0 */ {{1, 1, 224}},
    /* 1 */ {{1, 1, 236}},
    /* 2 */ {{2, 3, 230}, {3, 4, 231}, {1, 1, 232}},
    /* 3 */ {{3, 4, 230}, {1, 1, 237}},
    /* 4 */ {{1, 1, 227}},
    /* 5 */ {{1, 1, 220}},
    /* 6 */ {{1, 1, 258}},
    /* 7 */ {{1, 1, 257}},
    /* 8 */ {{1, 1, 223}},
    /* 9 */ {{1, 1, 226}},
    /* 10 */ {{1, 1, 238}},
    /* 11 */ {{1, 1, 239}},
    /* 12 */ {{1, 1, 240}},
    /* 13 */ {{1, 1, 241}},
    /* 14 */ {{1, 1, 228}},
    /* 15 */ {{1, 1, 242}},
    /* 16 */ {{1, 1, 243}},
    /* 17 */ {{1, 4, 244}, {3, 4, 245}, {1, 1, 244}},
    /* 18 */ {{1, 1, 254}},
    /* 19 */ {{1, 1, 255}},
    /* 20 */ {{1, 1, 256}},
    /* 21 */ {{1, 4, 247}, {3, 4, 246}, {1, 1, 247}},
    /* 22 */ {{1, 1, 248}},
    /* 23 */ {{1, 4, 233}, {3, 4, 225}, {1, 1, 233}},
    /* 24 */ {{1, 4, 234}, {3, 4, 229}, {1, 1, 234}},
    /* 25 */ {{1, 1, 235}},
    /* 26 */ {{1, 1, 210}},
    /* 27 */ {{1, 1, 212}},
    /* 28 */ {{1, 1, 213}},
    /* 29 */ {{1, 1, 214}},
    /* 30 */ {{1, 1, 215}},
    /* 31 */ {{1, 4, 224}, {1, 2, 235}, {3, 4, 228}, {1, 1, 219}},
    /* 32 */ {{1, 4, 233}, {1, 2, 225}, {3, 4, 229}, {1, 1, 234}},
    /* 33 */ {{1, 5, 249}, {2, 5, 250}, {3, 5, 251}, {4, 5, 252}, {1, 1, 253}},
    /* 34 */ {{1, 4, 216}, {1, 2, 223}, {3, 4, 210}, {1, 1, 258}},
    /* 35 */ {{1, 4, 228}, {1, 2, 219}, {3, 4, 235}, {1, 1, 223}},
    /* 36 */ {},
    /* 37 */ {{3, 4, 224}, {1, 1, 241}},
};

}  // namespace

// LineResourceModule registers the line resources the first time it is called, so this
// constructor's frames can load them.
CPatternFrame::CPatternFrame() : CPatternFrame(LineResourceModule()) {}

CPatternFrame::CPatternFrame(HINSTANCE module) : m_module(module)
{
    // A studio-range luma on a full 0 … 255 scale: the key of alpha mode 3.
    for (int v = 0; v < 256; ++v) {
        // 255/219 stretches 16 … 235 to 0 … 255: v = 16 gives 0 and v = 235 gives 255.0. Values
        // outside that range are clamped.
        const auto a = static_cast<int>((v - 16) * 1.1643835616438356 + 0.49999999);
        m_lumaToAlpha[v] = uint8_t(std::clamp(a, 0, 255));
    }
}

int CPatternFrame::Render(const CBoardConnection& connection, uint32_t pattern, uint32_t colour, uint32_t alphaMode)
{
    // Without the shared record there is no line count, so the frame is left untouched.
    if (!connection.m_pShared) return 0;
    return Render(connection.m_pShared->FrameLines, pattern, colour, alphaMode);
}

int CPatternFrame::Render(uint32_t lines, uint32_t pattern, uint32_t colour, uint32_t alphaMode)
{
    if (pattern >= kPatternCount || lines == 0) return 0;
    const size_t bytes = size_t(lines) * kPatternLineBytes;
    // At an unchanged size the old pixels are not cleared, so lines whose band resource fails to
    // load keep the previous render.
    if (m_frame.size() != bytes) m_frame.assign(bytes, 0);
    m_lines = lines;
    m_alphaMode = alphaMode;

    if (pattern == kPatternSolidColour) {
        // 0xAARRGGBB; the converter takes 0x00BBGGRR.
        const uint32_t r = (colour >> 16) & 0xFF, g = (colour >> 8) & 0xFF, b = colour & 0xFF;
        const CColorSpace c(r | (g << 8) | (b << 16));
        // The solid colour takes its alpha from the colour's top byte and ignores alphaMode.
        const uint8_t pixel[4] = {uint8_t(c.Cb), uint8_t(c.Y), uint8_t(c.Cr), uint8_t(colour >> 24)};
        for (size_t i = 0; i < bytes; i += 4) std::memcpy(&m_frame[i], pixel, 4);
        return 1;
    }
    uint32_t first = 0;
    for (const Band& band : kPatterns[pattern]) {
        if (!band.denominator) break;
        const uint32_t last = lines * band.numerator / band.denominator;
        FillBand(first, last, band.line);
        first = last;
    }
    return 1;
}

void CPatternFrame::FillBand(uint32_t first, uint32_t last, uint32_t id)
{
    // The line is loaded once per band, so a resource that appears twice in a pattern (pattern
    // 17's 244) is loaded twice.
    CLlnFile line(m_module);
    if (!line.LoadLine(id)) return;
    uint8_t row[kPatternLineBytes];
    for (uint32_t x = 0; x < kLineSamples; ++x) {
        uint8_t* p = row + 4 * x;
        // Dividing the 10-bit samples by 4 gives 8 bits: white Y 940 becomes 235 and the reference
        // ramp's 1,020 becomes 255.
        p[0] = uint8_t(line.m_cb[x] / 4);
        p[1] = uint8_t(line.m_y[x] / 4);
        p[2] = uint8_t(line.m_cr[x] / 4);
        switch (m_alphaMode) {
        case kPatternAlphaOpaque: p[3] = 255; break;
        case kPatternAlphaClear: p[3] = 0; break;
        // x runs to 719, so the ramp wraps back to 0 at samples 256 and 512.
        case kPatternAlphaHorizontal: p[3] = uint8_t(x % 256); break;
        // Any alphaMode other than 0 … 2 also keys the alpha from luma.
        default: p[3] = m_lumaToAlpha[p[1]]; break;
        }
    }
    // The row is built once and copied to every line of the band. When first equals last, no line
    // is written.
    for (uint32_t y = first; y < last; ++y) std::memcpy(&m_frame[size_t(y) * kPatternLineBytes], row, kPatternLineBytes);
}

// The built-in test patterns: one of 38 rendered into a frame in the
// board's 32-bit frame format (720 pixels a line, 4 bytes a pixel in the
// order Cb, Y, Cr, alpha), from the library's line resources.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/user/user.h"

class CBoardConnection;

enum : uint32_t {
    kPatternCount = 38,
    kPatternSolidColour = 36,  // every pixel one colour 0xAARRGGBB
    kPatternLineBytes = 2880,
};

// Alpha of a rendered pixel.
enum : uint32_t {
    kPatternAlphaOpaque = 0,      // 255
    kPatternAlphaClear = 1,       // 0
    kPatternAlphaHorizontal = 2,  // x modulo 256
    kPatternAlphaFromLuma = 3,    // the pixel's luma on a full 0 … 255 scale
};

class CPatternFrame {
public:
    // The lines of the library's own module, or of 'module'.
    CPatternFrame();
    explicit CPatternFrame(HINSTANCE module);

    // Renders with the board's active lines a frame (its shared record):
    // 1, or 0 for a pattern above 37 or a board without its record.
    int Render(const CBoardConnection& connection, uint32_t pattern, uint32_t colour, uint32_t alphaMode);
    // The same for 'lines' active lines.
    int Render(uint32_t lines, uint32_t pattern, uint32_t colour, uint32_t alphaMode);

    const uint8_t* Frame() const { return m_frame.data(); }
    uint32_t Lines() const { return m_lines; }
    uint32_t AlphaMode() const { return m_alphaMode; }

private:
    // Lines first … last − 1 from line resource 'id'; a missing or short
    // resource leaves them as they were.
    void FillBand(uint32_t first, uint32_t last, uint32_t id);

    HINSTANCE m_module;
    std::vector<uint8_t> m_frame;  // allocated on first use and kept
    uint32_t m_lines = 0;
    uint32_t m_alphaMode = 0;
    uint8_t m_lumaToAlpha[256];
};

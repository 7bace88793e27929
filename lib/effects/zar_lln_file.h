// One line resource of the library, expanded to three arrays of 720
// samples (Y, Cb, Cr), each clamped to 4 … 1,016 when loaded.
#pragma once

#include <cstdint>

#include "zar_pattern_lines.h"

class CLlnFile {
public:
    // The lines of the library's own module.
    CLlnFile();
    // The lines of another module.
    explicit CLlnFile(HINSTANCE module) : m_module(module) {}

    // 1 with the line loaded; 0 when the resource is missing or shorter than
    // 4,320 bytes (the arrays then keep what they held).
    int LoadLine(uint32_t id);

    uint16_t m_y[kLineSamples] = {};
    uint16_t m_cb[kLineSamples] = {};
    uint16_t m_cr[kLineSamples] = {};

private:
    HINSTANCE m_module;
};

// Reads a line resource. The 10-bit samples are clamped to 4 … 1,016 so
// that no sample reaches the codes the digital interface reserves for
// timing references.

#include "zar_lln_file.h"

#include <algorithm>

CLlnFile::CLlnFile() : m_module(LineResourceModule()) {}

int CLlnFile::LoadLine(uint32_t id)
{
    HRSRC resource = FindResourceA(m_module, MAKEINTRESOURCE(id), RT_RCDATA);
    if (!resource || SizeofResource(m_module, resource) < kLineResourceBytes) return 0;
    const auto* bytes = static_cast<const uint8_t*>(LockResource(LoadResource(m_module, resource)));
    if (!bytes) return 0;
    uint16_t* arrays[3] = {m_y, m_cb, m_cr};
    for (uint32_t a = 0; a < 3; ++a) {
        for (uint32_t x = 0; x < kLineSamples; ++x) {
            const uint8_t* p = bytes + 2 * (a * kLineSamples + x);
            arrays[a][x] = std::clamp<uint16_t>(uint16_t(p[0] | (p[1] << 8)), 4, 1016);
        }
    }
    return 1;
}

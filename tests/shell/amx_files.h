// Amx fields for the converters' tests: a picture coded as an Amx file
// holds it (768 wide, no markers, no byte stuffing, 16-bit little-endian
// words), with the quantisation tables the decoder takes for the index.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "shell/AmvToZar/amx_field_codec.h"

namespace amxtest {

// The sample of component 0 (Y, 768 wide), 1 (Cb) or 2 (Cr, 384 wide) at
// column x of line y.
using Picture = std::function<double(int component, int x, int y)>;

inline std::vector<uint8_t> AmxField(const Picture& picture, bool is625, uint8_t tableIndex)
{
    uint8_t quant[2][64];
    amx::DecoderTables(tableIndex, quant[0], quant[1]);
    std::vector<uint8_t> out;
    uint32_t word = 0;
    int filled = 0;
    auto put = [&](uint32_t bits, int count) {
        for (int i = count - 1; i >= 0; --i) {
            word = word << 1 | ((bits >> i) & 1);
            if (++filled == 16) {
                out.push_back(uint8_t(word));
                out.push_back(uint8_t(word >> 8));
                word = 0;
                filled = 0;
            }
        }
    };
    amx::BlockCoder coder(put);
    int predictor[3] = {0, 0, 0};
    double samples[64], coefficients[64];
    int16_t block[64];
    for (int strip = 0; strip < (is625 ? 36 : 30); ++strip)
        for (int unit = 0; unit < 48; ++unit)
            for (int b = 0; b < 4; ++b) {
                const int component = b < 2 ? 0 : b - 1;
                const int x0 = component ? unit * 8 : unit * 16 + b * 8;
                for (int y = 0; y < 8; ++y)
                    for (int x = 0; x < 8; ++x) samples[y * 8 + x] = picture(component, x0 + x, strip * 8 + y) - 128;
                amx::ForwardTransform(samples, coefficients);
                for (int i = 0; i < 64; ++i) block[i] = int16_t(std::lround(coefficients[i] / quant[component > 0][i]));
                coder.Encode(block, component > 0, &predictor[component]);
            }
    while (filled) put(1, 1);
    out.resize((out.size() + 511) / 512 * 512, 0);
    return out;
}

}  // namespace amxtest

// Amx fields for the converters' tests: a picture coded as an Amx file
// holds it (768 wide, no markers, no byte stuffing, 16-bit little-endian
// words), with the quantisation tables the decoder takes for the index.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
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
    double samples[64], coefficients[64], last[3][64];
    int16_t block[64], lastBlock[3][64];
    bool haveLast[3] = {false, false, false};
    for (int strip = 0; strip < (is625 ? 36 : 30); ++strip)
        for (int unit = 0; unit < 48; ++unit)
            for (int b = 0; b < 4; ++b) {
                const int component = b < 2 ? 0 : b - 1;
                const int x0 = component ? unit * 8 : unit * 16 + b * 8;
                for (int y = 0; y < 8; ++y)
                    for (int x = 0; x < 8; ++x) samples[y * 8 + x] = picture(component, x0 + x, strip * 8 + y) - 128;
                // A block like the component's last one codes the same (flat
                // pictures are written quickly).
                if (haveLast[component] && std::equal(samples, samples + 64, last[component])) {
                    std::copy(lastBlock[component], lastBlock[component] + 64, block);
                } else {
                    amx::ForwardTransform(samples, coefficients);
                    for (int i = 0; i < 64; ++i)
                        block[i] = int16_t(std::lround(coefficients[i] / quant[component > 0][i]));
                    std::copy(samples, samples + 64, last[component]);
                    std::copy(block, block + 64, lastBlock[component]);
                    haveLast[component] = true;
                }
                coder.Encode(block, component > 0, &predictor[component]);
            }
    while (filled) put(1, 1);
    out.resize((out.size() + 511) / 512 * 512, 0);
    return out;
}

}  // namespace amxtest

namespace amxtest {

// An Amx clip (kind 2) or still (kind 1) of the given fields (two a frame),
// each field's table index 3, the frame table's filler 'filler' sectors.
struct AmxSpec {
    uint32_t kind = 2;
    bool is625 = false;
    uint32_t frames = 0;  // 0: fields.size() / 2
    const char* signature = "Quenbar";
    uint16_t filler = 0;
    std::vector<std::vector<uint8_t>> fields;
};

inline std::vector<uint8_t> AmxFile(const AmxSpec& s)
{
    std::vector<uint8_t> b(512, 0);
    std::memcpy(&b[32], &s.kind, 4);
    b[60] = s.is625 ? 0x80 : 0;
    std::memcpy(&b[504], s.signature, std::min<size_t>(8, std::strlen(s.signature) + 1));
    const uint32_t frames = s.frames ? s.frames : uint32_t(s.fields.size() / 2);
    std::vector<uint8_t> table;
    for (size_t f = 0; f + 1 < s.fields.size(); f += 2) {
        const uint8_t entry[8] = {uint8_t(s.fields[f].size() / 512), 0, uint8_t(s.fields[f + 1].size() / 512), 0,
                                  uint8_t(s.filler), uint8_t(s.filler >> 8), 3, 3};
        table.insert(table.end(), entry, entry + 8);
    }
    if (s.kind == 1) {
        std::memcpy(&b[44], table.data(), 6);
        b[52] = table[6];
        b[53] = table[7];
    } else {
        std::memcpy(&b[52], &frames, 4);
        table.resize((table.size() + 511) / 512 * 512, 0);
        b.insert(b.end(), table.begin(), table.end());
    }
    for (size_t f = 0; f < s.fields.size(); ++f) {
        b.insert(b.end(), s.fields[f].begin(), s.fields[f].end());
        if (f % 2 == 1) b.resize(b.size() + size_t(s.filler) * 512, 0);
    }
    return b;
}

}  // namespace amxtest

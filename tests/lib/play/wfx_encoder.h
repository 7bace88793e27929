// The test side's writer of wipe-pattern files: no tool of the system
// writes them, so the reader's tests, the benchmark and the demo make them
// here. Packed bodies are built from the three codes (literal, copy, end);
// Encode finds copies of the line above (720 deltas back) and writes the
// rest as literals.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "lib/effects/zar_wfx_file.h"

namespace wfxenc {

inline uint16_t Literal(int32_t delta) { return uint16_t(0x8000 | (uint32_t(delta) & 0x7FFF)); }
inline uint16_t Copy(uint32_t slot, uint32_t countField) { return uint16_t((slot & 0x7FF) << 4 | (countField & 0xF)); }
inline constexpr uint16_t kEnd = 0;

// A packed body: the packed-size word, the first sample's word, then the
// codes two a word, high half first (an odd count ends with an end code).
inline std::vector<uint32_t> Pack(uint16_t first, std::vector<uint16_t> codes)
{
    if (codes.size() % 2) codes.push_back(kEnd);
    std::vector<uint32_t> words{0, first};
    for (size_t i = 0; i < codes.size(); i += 2) words.push_back(uint32_t(codes[i]) << 16 | codes[i + 1]);
    words[0] = uint32_t(words.size() * 4);
    return words;
}

// Codes for samples[1 …] after samples[0], ending with the end code: a
// run of deltas equal to those 720 stored before is a copy, the rest are
// literals. Deltas must fit 15 bits (levels 0 … 4095 always do).
inline std::vector<uint16_t> Encode(const std::vector<uint16_t>& samples)
{
    std::vector<uint16_t> codes, history(ZAR_WFX_HISTORY, 0);
    uint32_t write = 1;
    uint64_t stored = 0;
    auto store = [&](uint16_t d) {
        history[write] = d;
        write = (write + 1) % ZAR_WFX_HISTORY;
        ++stored;
    };
    size_t i = 1;
    while (i < samples.size()) {
        const uint32_t back = 720;
        size_t run = 0;
        uint32_t slot = (write + ZAR_WFX_HISTORY - back) % ZAR_WFX_HISTORY;
        if (stored >= back + 17 && slot != 0) {
            while (run < 17 && i + run < samples.size() &&
                   history[(slot + run) % ZAR_WFX_HISTORY] == uint16_t(samples[i + run] - samples[i + run - 1]))
                ++run;
        }
        if (run >= 2) {
            codes.push_back(Copy(slot, uint32_t(run - 2)));
            for (size_t j = 0; j < run; ++j) store(uint16_t(samples[i + j] - samples[i + j - 1]));
            i += run;
            continue;
        }
        const uint16_t d = uint16_t(samples[i] - samples[i - 1]);
        codes.push_back(Literal(int16_t(d)));
        store(d);
        ++i;
    }
    codes.push_back(kEnd);
    return codes;
}

struct FileSpec {
    uint32_t width = 720;
    uint32_t lines = 243;
    uint32_t fieldOrder = 1;
    uint32_t layout = 1;
    uint32_t flags = 3;
    uint32_t packedSizeField = 0xFFFFFFFF;  // else: the header's packed size as given
    std::vector<uint8_t> preview;           // flag 4 is set when not empty
    uint16_t previewWidth = 0, previewHeight = 0, previewBits = 0;
    std::string name = "Test Wipe";
};

inline ZAR_WFX_HEADER Header(const FileSpec& s, uint32_t packedSize)
{
    ZAR_WFX_HEADER h{};
    std::memcpy(h.Magic, "DWFX", 4);
    std::strncpy(h.Name, s.name.c_str(), sizeof h.Name - 1);
    h.BitsPerSample = 16;
    h.Width = s.width;
    h.Lines = s.lines;
    h.Unnamed52 = 1;
    h.FieldOrder = s.fieldOrder;
    h.Layout = s.layout;
    h.PackedSize = s.packedSizeField != 0xFFFFFFFF ? s.packedSizeField : packedSize;
    h.Flags = s.flags | (s.preview.empty() ? 0 : ZAR_WFX_FLAG_PREVIEW);
    h.PreviewWidth = s.previewWidth;
    h.PreviewHeight = s.previewHeight;
    h.PreviewBitsPerPixel = s.previewBits;
    return h;
}

inline void Write(const std::string& path, const ZAR_WFX_HEADER& h, const std::vector<uint8_t>& preview,
                  const void* body, size_t bodyBytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(&h), sizeof h);
    out.write(reinterpret_cast<const char*>(preview.data()), std::streamsize(preview.size()));
    out.write(static_cast<const char*>(body), std::streamsize(bodyBytes));
}

// An unpacked file: the body's samples as they are stored.
inline void WriteUnpacked(const std::string& path, const FileSpec& s, const std::vector<uint16_t>& body)
{
    Write(path, Header(s, 0), s.preview, body.data(), body.size() * 2);
}

// A packed file (flag 8 set unless the flags given say otherwise).
inline void WritePacked(const std::string& path, FileSpec s, const std::vector<uint32_t>& words)
{
    if (s.flags == 3) s.flags |= ZAR_WFX_FLAG_PACKED;
    Write(path, Header(s, uint32_t(words.size() * 4)), s.preview, words.data(), words.size() * 4);
}

// Both fields of a wipe: a diagonal ramp (0 … 2,592), the second field
// half a line lower.
inline std::vector<uint16_t> DiagonalWipe(uint32_t lines, uint32_t width = 720)
{
    std::vector<uint16_t> samples(size_t(2) * lines * width);
    for (uint32_t f = 0; f < 2; ++f)
        for (uint32_t y = 0; y < lines; ++y)
            for (uint32_t x = 0; x < width; ++x)
                samples[(size_t(f) * lines + y) * width + x] = uint16_t((x + y * 2 + f) * 2);
    return samples;
}

}  // namespace wfxenc

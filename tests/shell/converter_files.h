// Source files of the older recorder formats, written by the tests: Otq
// files of real motion-JPEG fields (their quantisation segment and
// entropy-coded data laid out as an Otq field holds them) and Qlf files of
// numbered sample planes.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "shell_files.h"

namespace convtest {

using shelltest::Bytes;

// A 525-line field as an Otq file holds it, 'sectors' long (0: as short as
// its data allow): start of image, the 134-byte quantisation segment, 33
// unused bytes, then the entropy-coded data from byte 169. 'jpeg' is a
// baseline JPEG field of the standard Huffman tables.
inline Bytes OtqField(const Bytes& jpeg, uint32_t sectors = 0)
{
    // The two 8-bit tables of the JPEG stream, one segment.
    Bytes dqt = {0xFF, 0xDB, 0x00, 0x84};
    size_t at = 2, sos = 0;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
        const uint8_t marker = jpeg[at + 1];
        const size_t length = size_t(jpeg[at + 2]) << 8 | jpeg[at + 3];
        if (marker == 0xDB)
            for (size_t t = at + 4; t + 65 <= at + 2 + length; t += 65) dqt.insert(dqt.end(), &jpeg[t], &jpeg[t] + 65);
        if (marker == 0xDA) {
            sos = at + 2 + length;
            break;
        }
        at += 2 + length;
    }
    Bytes field = {0xFF, 0xD8};
    field.insert(field.end(), dqt.begin(), dqt.end());
    field.resize(169, 0);
    field.insert(field.end(), jpeg.begin() + long(sos), jpeg.end());
    const size_t need = (field.size() + 511) / 512;
    field.resize((sectors ? sectors : need) * 512, 0);
    return field;
}

struct OtqSpec {
    uint16_t version = 1, standard = 0;  // 0: 525 lines
    uint32_t frames = 0;                  // 0: fields.size() / 2
    std::string name = "Tape 7";
    uint16_t fixedSectors = 0;            // N
    std::vector<Bytes> fields;            // each whole sectors
    std::vector<uint16_t> table;          // empty: each field's own size
};

inline Bytes OtqFile(const OtqSpec& s)
{
    Bytes b(136, 0);
    std::memcpy(&b[0], "WEK2", 4);
    std::memcpy(&b[80], &s.version, 2);
    std::memcpy(&b[82], &s.standard, 2);
    const uint32_t frames = s.frames ? s.frames : uint32_t(s.fields.size() / 2);
    std::memcpy(&b[88], &frames, 4);
    std::memcpy(&b[92], s.name.data(), std::min<size_t>(20, s.name.size()));
    std::memcpy(&b[112], &s.fixedSectors, 2);
    std::vector<uint16_t> table = s.table;
    if (table.empty())
        for (const Bytes& f : s.fields) table.push_back(uint16_t(f.size() / 512));
    Bytes t((table.size() * 2 + 511) / 512 * 512, 0);
    if (!table.empty()) std::memcpy(t.data(), table.data(), table.size() * 2);
    b.insert(b.end(), t.begin(), t.end());
    for (const Bytes& f : s.fields) {
        b.insert(b.end(), f.begin(), f.end());
        if (s.fixedSectors > f.size() / 512) b.resize(b.size() + (s.fixedSectors - f.size() / 512) * 512, 0xEE);
    }
    return b;
}

// A Qlf file whose plane bytes name their plane, field and position:
// Y plane byte i of field f = (f * 7 + i) & 0xFF, colour plane (f * 11 +
// i * 3), key plane (f * 13 + i * 5).
struct QlfSpec {
    uint32_t kind = 2, frames = 1;
    uint8_t flags = 0;
    uint32_t signatureAt = 502;
};
inline uint8_t QlfByte(int plane, uint32_t field, uint32_t i)
{
    static const uint32_t mul[3] = {1, 3, 5}, base[3] = {7, 11, 13};
    return uint8_t(field * base[plane] + i * mul[plane]);
}
inline uint32_t QlfPlaneBytes(uint8_t flags)
{
    const uint32_t lines = (flags & 0x80) ? 288 : 243, bytes = (flags & 0x04) ? 900 : 720;
    return (lines * bytes + 511) / 512 * 512;
}
inline Bytes QlfFile(const QlfSpec& s)
{
    Bytes b(512, 0);
    std::memcpy(&b[32], &s.kind, 4);
    std::memcpy(&b[52], &s.frames, 4);
    b[60] = s.flags;
    std::memcpy(&b[s.signatureAt], "Corvanelo", std::min<size_t>(10, 512 - s.signatureAt));
    const uint32_t fields = s.kind == 1 ? 2 : 2 * s.frames, planeBytes = QlfPlaneBytes(s.flags);
    const int planes = (s.flags & 0x08) ? 3 : 2;
    for (uint32_t f = 0; f < fields; ++f)
        for (int p = 0; p < planes; ++p)
            for (uint32_t i = 0; i < planeBytes; ++i) b.push_back(QlfByte(p, f, i));
    return b;
}

}  // namespace convtest

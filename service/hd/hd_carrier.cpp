// Carrier frame layout, line CRC and outer code. A frame's lines are in
// frame order with the fields interleaved (frame line 2k is field-1 line k,
// 2k + 1 field-2 line k); each field carries 303,744 compressed bytes on
// 212 data lines from its first data line on, filler lines elsewhere.
#include "service/hd/hd_carrier.h"

#include <cstring>

#include "service/hd/hd_parallel.h"

namespace hd {

namespace {

// ---- GF(2^8) ----

struct Field {
    uint8_t exp[512];
    int log[256];
    Field()
    {
        int v = 1;
        for (int i = 0; i < 255; ++i) {
            exp[i] = uint8_t(v);
            log[v] = i;
            v <<= 1;
            if (v & 0x100) v ^= 0x11D;
        }
        for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
        log[0] = 0;
    }
};
const Field& Gf()
{
    static const Field field;
    return field;
}

// b times a fixed value, one table a multiplier.
struct Table {
    uint8_t of[256];
    explicit Table(uint8_t k)
    {
        for (int b = 0; b < 256; ++b) of[b] = GfMultiply(uint8_t(b), k);
    }
};

// ---- CRC-18 ----

// The 10-bit word of a byte: the byte, its even-parity bit, the inverse.
struct CrcWords {
    uint16_t of[256];
    CrcWords()
    {
        for (int b = 0; b < 256; ++b) {
            const int parity = __builtin_popcount(unsigned(b)) & 1;
            of[b] = uint16_t(b | parity << 8 | (parity ^ 1) << 9);
        }
    }
};

struct PackJob {
    const uint8_t* compressed;
    uint8_t* frame;
    int format;
};

void FinishLine(uint8_t* line)
{
    const uint32_t crc = LineCrc(line);
    line[1438] = uint8_t(crc);
    line[1439] = uint8_t(crc >> 9);
}

void PackField(pixosys::Image*, void* argument, int field)
{
    const auto& job = *static_cast<const PackJob*>(argument);
    const int fieldLines = CarrierFrameLines(job.format) / 2;
    const int first = FirstDataLine(job.format, field);
    const uint8_t* data = job.compressed + field * kFieldBytes;
    int remaining = kFieldBytes;
    for (int k = 0; k < fieldLines; ++k) {
        uint8_t* line = job.frame + size_t(2 * k + field) * kCarrierLineBytes;
        line[0] = kLineStart;
        if (k < first || remaining == 0) {
            line[1] = kFillerMarker;
            std::memset(line + 2, kFill, kPayloadBytes);
        } else if (remaining > kPayloadBytes) {
            line[1] = k == first ? kFirstDataMarker : kDataMarker;
            std::memcpy(line + 2, data, kPayloadBytes);
            data += kPayloadBytes;
            remaining -= kPayloadBytes;
        } else {
            line[1] = kDataMarker;
            std::memcpy(line + 2, data, size_t(remaining));
            line[2 + remaining] = kPayloadEnd;
            line[3 + remaining] = kPayloadEnd;
            std::memset(line + 4 + remaining, kFill, size_t(kPayloadBytes - 2 - remaining));
            remaining = 0;
        }
        FinishLine(line);
    }
}

}  // namespace

bool IsCarrierFormat(int format) { return format >= 2 && format <= 17; }
bool Is625Line(int format) { return format == 4 || format == 7; }
int CarrierFrameLines(int format) { return Is625Line(format) ? 576 : 486; }
int CarrierFrameBytes(int format) { return CarrierFrameLines(format) * kCarrierLineBytes; }
int FirstDataLine(int format, int field)
{
    if (Is625Line(format)) return 36;
    return field == 0 ? 30 : 29;
}

uint32_t LineCrc(const uint8_t* line)
{
    static const CrcWords words;
    uint32_t crc = 0x3FFFF;
    for (int i = 0; i < kCarrierLineBytes - 2; ++i) {
        const uint32_t t = (crc ^ words.of[line[i]]) & 0x3FF;
        crc = (crc >> 10) ^ (t << 3) ^ (t << 4) ^ (t << 8);
    }
    return crc;
}

bool PackCarrier(const uint8_t* compressed, uint8_t* sdFrame, int format)
{
    if (!IsCarrierFormat(format) || !compressed || !sdFrame) return false;
    PackJob job{compressed, sdFrame, format};
    RunParallel(PackField, nullptr, &job, 2);
    return true;
}

bool UnpackCarrier(const uint8_t* sdFrame, uint8_t* compressed, int format)
{
    if (!IsCarrierFormat(format) || !compressed || !sdFrame) return false;
    const int lines = CarrierFrameLines(format);
    for (int l = 0; l < lines; ++l)
        if (sdFrame[size_t(l) * kCarrierLineBytes] != kLineStart) return false;
    // The interleaved lines are read in place; no separate field buffer.
    for (int field = 0; field < 2; ++field) {
        uint8_t* out = compressed + field * kFieldBytes;
        int remaining = kFieldBytes;
        for (int k = FirstDataLine(format, field); remaining > 0 && 2 * k + field < lines; ++k) {
            const int take = remaining < kPayloadBytes ? remaining : kPayloadBytes;
            std::memcpy(out, sdFrame + size_t(2 * k + field) * kCarrierLineBytes + 2, size_t(take));
            out += take;
            remaining -= take;
        }
    }
    return true;
}

uint8_t GfMultiply(uint8_t a, uint8_t b)
{
    if (a == 0 || b == 0) return 0;
    const Field& f = Gf();
    return f.exp[f.log[a] + f.log[b]];
}

uint8_t GfPower(int n)
{
    n %= 255;
    if (n < 0) n += 255;
    return Gf().exp[n];
}

void OuterEncode(uint8_t* compressed)
{
    static const Table g3(0x0F), g2(0x36), g1(0x78), g0(0x40);
    for (int block = 0; block < kBlocks; ++block) {
        uint8_t* b = compressed + block * kBlockBytes;
        for (int word = 0; word < 2; ++word) {
            uint8_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
            for (int i = 0; i < 220; ++i) {
                const uint8_t f = b[2 * i + word] ^ s3;
                s3 = s2 ^ g3.of[f];
                s2 = s1 ^ g2.of[f];
                s1 = s0 ^ g1.of[f];
                s0 = g0.of[f];
            }
            b[440 + word] = s3;
            b[442 + word] = s2;
            b[444 + word] = s1;
            b[446 + word] = s0;
        }
    }
}

namespace {

struct Syndromes {
    uint8_t s[4];
    bool Zero() const { return (s[0] | s[1] | s[2] | s[3]) == 0; }
};

Syndromes SyndromesOf(const uint8_t* block, int word)
{
    static const Table a1(GfPower(1)), a2(GfPower(2)), a3(GfPower(3));
    Syndromes r{{0, 0, 0, 0}};
    for (int i = 0; i < 224; ++i) {
        const uint8_t v = block[2 * i + word];
        r.s[0] ^= v;
        r.s[1] = a1.of[r.s[1]] ^ v;
        r.s[2] = a2.of[r.s[2]] ^ v;
        r.s[3] = a3.of[r.s[3]] ^ v;
    }
    return r;
}

}  // namespace

uint32_t OuterCheck(uint8_t* compressed)
{
    static const Table a1(GfPower(1)), a2(GfPower(2)), a3(GfPower(3));
    static const Table p31(GfPower(31)), p63(GfPower(63)), p95(GfPower(95));
    uint32_t result = 0;
    for (int block = 0; block < kCheckedBlocks; ++block) {
        uint8_t* b = compressed + block * kBlockBytes;
        for (int word = 0; word < 2; ++word) {
            const Syndromes s = SyndromesOf(b, word);
            if (s.Zero()) continue;
            uint8_t before[224];
            for (int i = 0; i < 224; ++i) before[i] = b[2 * i + word];
            uint8_t t1 = p31.of[s.s[1]], t2 = p63.of[s.s[2]], t3 = p95.of[s.s[3]];
            for (int i = 0; i < 224; ++i) {
                if (t1 == t2 && t2 == t3) b[2 * i + word] ^= s.s[0];
                t1 = a1.of[t1];
                t2 = a2.of[t2];
                t3 = a3.of[t3];
            }
            if (SyndromesOf(b, word).Zero()) {
                result += kCorrectedCodeword;
                continue;
            }
            for (int i = 0; i < 224; ++i) b[2 * i + word] = before[i];
            b[4 + word] |= 0x80;
            result += kUncorrectableCodeword;
        }
    }
    return result;
}

}  // namespace hd

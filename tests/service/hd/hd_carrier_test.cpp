// Carrier frames and the outer code: the layout of both standards, the
// line CRC against a plain bit-by-bit one, the code's generator, correction
// in the protected head and its limits.
#include "service/hd/hd_carrier.h"

#include <vector>

#include "hd_test_support.h"

namespace {

std::vector<uint8_t> Noise(size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> v(n);
    for (uint8_t& b : v) b = uint8_t(random());
    return v;
}

// The CRC as a shift register one bit at a time, least significant first.
uint32_t BitwiseCrc(const uint8_t* line)
{
    uint32_t crc = 0x3FFFF;
    for (int i = 0; i < 1438; ++i) {
        const int parity = __builtin_popcount(line[i]) & 1;
        const uint32_t word = line[i] | parity << 8 | (parity ^ 1) << 9;
        for (int bit = 0; bit < 10; ++bit) {
            const uint32_t feedback = (crc ^ (word >> bit)) & 1;
            crc >>= 1;
            if (feedback) crc ^= 0x23000;  // x^18 + x^5 + x^4 + 1, reflected
        }
    }
    return crc;
}

TEST(HdCarrier, PackedFramesUnpackToTheSameBytesWithTheirLayout)
{
    const std::vector<uint8_t> data = Noise(hd::kCompressedFrameSize, 1);
    struct Case {
        int format, lines, first1, first2;
    } cases[] = {{3, 486, 30, 29}, {4, 576, 36, 36}, {7, 576, 36, 36}, {17, 486, 30, 29}};
    for (const Case& c : cases) {
        std::vector<uint8_t> frame(size_t(c.lines) * 1440, 0x11);
        ASSERT_EQ(hd::CarrierFrameBytes(c.format), int(frame.size()));
        ASSERT_TRUE(hd::PackCarrier(data.data(), frame.data(), c.format));
        auto line = [&](int field, int k) { return frame.data() + size_t(2 * k + field) * 1440; };
        for (int field = 0; field < 2; ++field) {
            const int first = field == 0 ? c.first1 : c.first2;
            EXPECT_EQ(line(field, first - 1)[1], 0x00) << c.format;
            EXPECT_EQ(line(field, first)[1], 0xFE) << c.format;
            EXPECT_EQ(line(field, first + 1)[1], 0xFD);
            EXPECT_EQ(0, std::memcmp(line(field, first) + 2, data.data() + field * hd::kFieldBytes, 1436));
            const uint8_t* last = line(field, first + 211);
            EXPECT_EQ(last[1], 0xFD);
            EXPECT_EQ(0, std::memcmp(last + 2, data.data() + field * hd::kFieldBytes + 211 * 1436, 748));
            EXPECT_EQ(last[750], 0xD6);
            EXPECT_EQ(last[751], 0xD6);
            EXPECT_EQ(last[752], 0xC5);
            EXPECT_EQ(last[1437], 0xC5);
            if (first + 212 < c.lines / 2) {
                EXPECT_EQ(line(field, first + 212)[1], 0x00);
            }
        }
        for (int l = 0; l < c.lines; ++l) {
            const uint8_t* p = frame.data() + size_t(l) * 1440;
            ASSERT_EQ(p[0], 0x48);
            const uint32_t crc = BitwiseCrc(p);
            ASSERT_EQ(p[1438], uint8_t(crc)) << l;
            ASSERT_EQ(p[1439], uint8_t(crc >> 9)) << l;
            if (p[1] == 0x00) {  // every filler line carries the same CRC
                EXPECT_EQ(p[1438], frame[1438]);
                EXPECT_EQ(p[1439], frame[1439]);
            }
        }
        std::vector<uint8_t> back(hd::kCompressedFrameSize);
        ASSERT_TRUE(hd::UnpackCarrier(frame.data(), back.data(), c.format));
        EXPECT_EQ(back, data) << c.format;
    }
}

TEST(HdCarrier, TableCrcEqualsTheBitwiseOneOnAnyLine)
{
    for (unsigned seed = 0; seed < 20; ++seed) {
        const std::vector<uint8_t> line = Noise(1440, seed);
        EXPECT_EQ(hd::LineCrc(line.data()), BitwiseCrc(line.data()));
    }
}

TEST(HdCarrier, UnpackingRefusesAFrameWithALineNotStartingWith0x48AndBadFormats)
{
    const std::vector<uint8_t> data = Noise(hd::kCompressedFrameSize, 2);
    std::vector<uint8_t> frame(486 * 1440), back(hd::kCompressedFrameSize);
    ASSERT_TRUE(hd::PackCarrier(data.data(), frame.data(), 3));
    frame[485 * 1440] = 0x49;
    EXPECT_FALSE(hd::UnpackCarrier(frame.data(), back.data(), 3));
    for (int format : {0, 1, 18}) {
        EXPECT_FALSE(hd::PackCarrier(data.data(), frame.data(), format)) << format;
        EXPECT_FALSE(hd::UnpackCarrier(frame.data(), back.data(), format)) << format;
    }
}

TEST(HdOuterCode, GeneratorIsTheProductOfItsFourRoots)
{
    uint8_t g[5] = {1, 0, 0, 0, 0};  // highest coefficient first
    for (int root = 0; root < 4; ++root) {
        const uint8_t a = hd::GfPower(root);
        uint8_t next[5] = {};
        for (int i = 0; i < 5; ++i) {
            next[i] ^= g[i];
            if (i > 0) next[i] ^= hd::GfMultiply(g[i - 1], a);
        }
        std::memcpy(g, next, sizeof g);
    }
    EXPECT_EQ(g[1], 0x0F);
    EXPECT_EQ(g[2], 0x36);
    EXPECT_EQ(g[3], 0x78);
    EXPECT_EQ(g[4], 0x40);
    EXPECT_EQ(hd::GfMultiply(0x80, 2), 0x1D);
}

struct Protected {
    std::vector<uint8_t> clean = Noise(hd::kCompressedFrameSize, 3);
    std::vector<uint8_t> frame;
    Protected()
    {
        hd::OuterEncode(clean.data());
        frame = clean;
    }
};

TEST(HdOuterCode, ACleanFrameChecksToNothing)
{
    Protected p;
    EXPECT_EQ(hd::OuterCheck(p.frame.data()), 0u);
    EXPECT_EQ(p.frame, p.clean);
}

TEST(HdOuterCode, SingleWrongSymbolsInTheHeadAreCorrectedAndCounted)
{
    for (int at : {0, 1, 4, 447, 1000, 3583}) {
        Protected p;
        p.frame[size_t(at)] ^= 0x5A;
        EXPECT_EQ(hd::OuterCheck(p.frame.data()), hd::kCorrectedCodeword) << at;
        EXPECT_EQ(p.frame, p.clean) << at;
    }
    Protected p;
    p.frame[10] ^= 1;
    p.frame[11] ^= 2;
    p.frame[900] ^= 3;
    EXPECT_EQ(hd::OuterCheck(p.frame.data()), 3 * hd::kCorrectedCodeword);
    EXPECT_EQ(p.frame, p.clean);
}

TEST(HdOuterCode, AWrongSymbolBeyondTheHeadIsNeitherFoundNorReported)
{
    Protected p;
    p.frame[3584] ^= 0xFF;
    EXPECT_EQ(hd::OuterCheck(p.frame.data()), 0u);
    EXPECT_EQ(p.frame[3584], p.clean[3584] ^ 0xFF);
}

TEST(HdOuterCode, AnUncorrectableCodewordIsRestoredAndMarked)
{
    Protected p;
    // Two wrong symbols of codeword B of block 1 (odd bytes).
    p.frame[448 + 21] ^= 0x33;
    p.frame[448 + 101] ^= 0x44;
    std::vector<uint8_t> damaged = p.frame;
    EXPECT_EQ(hd::OuterCheck(p.frame.data()), hd::kUncorrectableCodeword);
    damaged[448 + 5] |= 0x80;  // its third symbol
    EXPECT_EQ(p.frame, damaged);
}

}  // namespace

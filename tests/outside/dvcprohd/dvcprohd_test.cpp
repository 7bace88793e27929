// The DVCPro HD codec stand-in: frames that fit an SD carrier and never
// look like an empty one, a faithful picture back, and refusals of what it
// cannot take.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "outside/dvcprohd/dvcprohd.h"

extern "C" {
// Both entry points take version, pixel layout, kind, source, destination and an optional byte
// count, and return 0 on success; the tests pass nullptr for the count where they do not read it.
__attribute__((stdcall)) int32_t DVCProHD_Compress(int32_t, int32_t, int32_t, const void*, void*, uint32_t*);
__attribute__((stdcall)) int32_t DVCProHD_Decompress(int32_t, int32_t, int32_t, const void*, void*, uint32_t*);
}

namespace {

// Eight vertical bars of luma and chroma with a gentle ramp down the frame.
std::vector<uint8_t> Bars(int width, int height)
{
    // Each pixel pair fills four bytes, with chroma at offsets 0 and 2 and luma at 1 and 3, which
    // is why LumaPsnr reads only the odd bytes.
    std::vector<uint8_t> picture(size_t(width) * size_t(height) * 2);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; x += 2) {
            // Bar runs from 0 to 7; for a 1920-wide frame, x = 960 gives 960 * 8 / 1920 = 4, so
            // luma there starts at 16 + 3 * 25 = 91 and rises by less than 20 down the frame.
            const int bar = x * 8 / width;
            uint8_t* p = &picture[(size_t(y) * size_t(width) + size_t(x)) * 2];
            p[0] = uint8_t(16 + bar * 28);
            p[1] = p[3] = uint8_t(16 + (7 - bar) * 25 + y * 20 / height);
            p[2] = uint8_t(240 - bar * 28);
        }
    return picture;
}

double LumaPsnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    double error = 0;
    for (size_t i = 1; i < a.size(); i += 2) error += std::pow(double(a[i]) - double(b[i]), 2);
    // The mean is taken over the a.size() / 2 luma bytes; the 1e-9 floor keeps identical pictures
    // at about 138 dB instead of dividing by zero. b must be at least as long as a.
    return 10 * std::log10(255.0 * 255.0 / std::max(error / double(a.size() / 2), 1e-9));
}

}  // namespace

TEST(DvcproHd, FramesFitTheCarrierNeverLookEmptyAndComeBackFaithfully)
{
    struct Case {
        int32_t kind;
        int width, height;
        bool noise;  // the worst case for the rate control
    };
    for (const Case& c : {Case{4, 1920, 1080, false}, Case{12, 1280, 720, false}, Case{11, 1920, 1080, true}}) {
        SCOPED_TRACE(c.kind);
        std::vector<uint8_t> picture = Bars(c.width, c.height);
        if (c.noise) {
            // The fixed seed makes the noise the same on every run; its quality is never checked,
            // only that it fits and decodes.
            std::mt19937 random(7);
            for (uint8_t& b : picture) b = uint8_t(random());
        }
        // The 0x80 fill lets the checks on bytes 0, 2 and 4 show that the compressor overwrote the
        // even bytes an empty carrier holds.
        std::vector<uint8_t> carrier(dvcprohd::kCarrierBytes, 0x80);
        uint32_t size = 0;
        ASSERT_EQ(DVCProHD_Compress(4, 2, c.kind, picture.data(), carrier.data(), &size), 0);
        EXPECT_LE(size, dvcprohd::kCarrierBytes);
        EXPECT_NE(carrier[0], 0x80);
        EXPECT_NE(carrier[2], 0x80);
        EXPECT_NE(carrier[4], 0x80);
        std::vector<uint8_t> back(picture.size());
        ASSERT_EQ(DVCProHD_Decompress(4, 2, c.kind, carrier.data(), back.data(), nullptr), 0);
        if (!c.noise) {
            // 38 dB allows a mean squared luma error of up to about 10.3, since 65025 / 10^3.8 ≈
            // 10.3.
            EXPECT_GT(LumaPsnr(picture, back), 38.0);
        }
    }
}

TEST(DvcproHd, RefusesWhatItCannotTake)
{
    std::vector<uint8_t> picture = Bars(1280, 720), carrier(dvcprohd::kCarrierBytes), back(picture.size());
    EXPECT_NE(DVCProHD_Compress(3, 2, 12, picture.data(), carrier.data(), nullptr), 0) << "version";
    EXPECT_NE(DVCProHD_Compress(4, 1, 12, picture.data(), carrier.data(), nullptr), 0) << "pixel layout";
    EXPECT_NE(DVCProHD_Compress(4, 2, 3, picture.data(), carrier.data(), nullptr), 0) << "an HD engine kind";
    EXPECT_NE(DVCProHD_Compress(4, 2, 14, picture.data(), carrier.data(), nullptr), 0);
    EXPECT_NE(DVCProHD_Compress(4, 2, 12, nullptr, carrier.data(), nullptr), 0);

    // This valid frame is the input for the decoding refusals that follow.
    ASSERT_EQ(DVCProHD_Compress(4, 2, 12, picture.data(), carrier.data(), nullptr), 0);
    EXPECT_NE(DVCProHD_Decompress(4, 2, 13, carrier.data(), back.data(), nullptr), 0) << "another kind's frame";
    std::vector<uint8_t> empty(dvcprohd::kCarrierBytes);
    for (size_t i = 0; i < empty.size(); i += 2) empty[i] = 0x80, empty[i + 1] = 0x10;  // black video
    EXPECT_NE(DVCProHD_Decompress(4, 2, 12, empty.data(), back.data(), nullptr), 0);
    carrier[20] ^= 0xFF;  // inside the JPEG's own headers
    carrier[40] ^= 0xFF;
    DVCProHD_Decompress(4, 2, 12, carrier.data(), back.data(), nullptr);  // must not crash, whatever it answers
    carrier[8] = 0xFF, carrier[9] = 0xFF, carrier[10] = 0xFF;  // a byte count past the carrier
    // The carrier still has the flips at 20 and 40, so a nonzero answer here may come from either
    // kind of damage.
    EXPECT_NE(DVCProHD_Decompress(4, 2, 12, carrier.data(), back.data(), nullptr), 0);
}

// Colour conversion both ways, the line resources and the 38 test
// patterns: the reference lines sample for sample, band boundaries, alpha
// modes, the solid colour and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "lib/effects/zar_color_space.h"
#include "lib/effects/zar_lln_file.h"
#include "lib/effects/zar_pattern_frame.h"
#include "lib/effects/zar_pattern_lines.h"

namespace {

struct RgbCase {
    uint32_t r, g, b;
    int32_t y, cb, cr;
};

TEST(ColorSpace, RgbToStudioRangeAndBack)
{
    const RgbCase cases[] = {
        {255, 255, 255, 235, 128, 128},
        {0, 0, 0, 16, 128, 128},
        {255, 0, 0, 81, 90, 240},
        {0, 255, 0, 145, 54, 34},
        {0, 0, 255, 41, 240, 110},
    };
    for (const RgbCase& c : cases) {
        // The packed colour puts red in the low byte, green in the next and blue in the third, so
        // pure red is 0x0000FF; the three-argument constructor takes Y, Cb and Cr instead.
        const CColorSpace forward(c.r | (c.g << 8) | (c.b << 16));
        EXPECT_EQ(forward.R, int32_t(c.r));
        EXPECT_EQ(forward.Y, c.y) << c.r << "," << c.g << "," << c.b;
        EXPECT_EQ(forward.Cb, c.cb) << c.r << "," << c.g << "," << c.b;
        EXPECT_EQ(forward.Cr, c.cr) << c.r << "," << c.g << "," << c.b;
        // Back again: within one step of the colour it came from.
        const CColorSpace back(c.y, c.cb, c.cr);
        // A tolerance of one step allows for rounding in each direction of the round trip.
        EXPECT_NEAR(back.R, int32_t(c.r), 1);
        EXPECT_NEAR(back.G, int32_t(c.g), 1);
        EXPECT_NEAR(back.B, int32_t(c.b), 1);
    }
    const CColorSpace white(235, 128, 128);
    EXPECT_EQ(white.R, 255);
    EXPECT_EQ(white.G, 255);
    EXPECT_EQ(white.B, 255);
    // Outside the RGB cube: each component clamped, not wrapped.
    const CColorSpace outside(16, 128, 255);
    EXPECT_EQ(outside.R, 203);
    EXPECT_EQ(outside.G, 0);
    EXPECT_EQ(outside.B, 0);
    // All three studio values at 255 lie beyond white, and each component is held at 255.
    const CColorSpace over(255, 255, 255);
    EXPECT_EQ(over.R, 255);
    EXPECT_EQ(over.B, 255);
}

// Reads the RCDATA resource of that id from the line module as little-endian 16-bit samples, with
// the Y plane first and then Cb and Cr. A missing resource, or one not exactly kLineResourceBytes
// long, gives an empty vector, which fails every equality and size check that follows.
std::vector<uint16_t> RawLine(uint32_t id)
{
    HINSTANCE module = LineResourceModule();
    HRSRC r = FindResourceA(module, MAKEINTRESOURCE(id), RT_RCDATA);
    if (!r || SizeofResource(module, r) != kLineResourceBytes) return {};
    const auto* b = static_cast<const uint8_t*>(LockResource(LoadResource(module, r)));
    std::vector<uint16_t> samples(3 * kLineSamples);
    for (uint32_t i = 0; i < samples.size(); ++i) samples[i] = uint16_t(b[2 * i] | (b[2 * i + 1] << 8));
    return samples;
}

// The white and mid-grey reference lines: black edges, a five-sample rise,
// the level, the rise mirrored; chroma zero.
std::vector<uint16_t> Plateau(uint16_t level, const uint16_t (&rise)[5])
{
    // Samples 0 to 3 and those past 716 keep luma 64. With the white rise, samples 4 and 716 are
    // 83, samples 8 and 712 are 921, and 9 to 711 hold the level.
    std::vector<uint16_t> s(3 * kLineSamples, 512);
    for (uint32_t x = 0; x < kLineSamples; ++x) s[x] = 64;
    for (uint32_t i = 0; i < 5; ++i) s[4 + i] = s[716 - i] = rise[i];
    for (uint32_t x = 9; x < 712; ++x) s[x] = level;
    return s;
}

TEST(LineResources, TheReferenceLinesSampleForSample)
{
    // Studio black in 10 bits: luma 64, and chroma 512 for zero colour.
    std::vector<uint16_t> black(3 * kLineSamples, 512);
    std::fill(black.begin(), black.begin() + kLineSamples, 64);
    EXPECT_EQ(RawLine(238), black);
    EXPECT_EQ(RawLine(240), Plateau(940, {83, 225, 502, 779, 921}));
    EXPECT_EQ(RawLine(239), Plateau(502, {74, 145, 283, 422, 493}));
    // All three planes carry the same ramp. Pairs of samples step by 4, so sample 100 is 200, and
    // the ramp tops out at 1020 from sample 510 on.
    std::vector<uint16_t> ramp(3 * kLineSamples);
    for (uint32_t c = 0; c < 3; ++c)
        for (uint32_t x = 0; x < kLineSamples; ++x) ramp[c * kLineSamples + x] = uint16_t(std::min(4u * (x / 2), 1020u));
    EXPECT_EQ(RawLine(226), ramp);

    // Every line 210 … 258 is there at its full size with 10-bit samples.
    for (uint32_t id = kFirstLineResource; id <= kLastLineResource; ++id) {
        const std::vector<uint16_t> s = RawLine(id);
        ASSERT_EQ(s.size(), 3 * kLineSamples) << id;
        // 10-bit samples must stay below 1024.
        for (uint16_t v : s) ASSERT_LT(v, 1024) << id;
    }
}

TEST(LineResources, LoadingClampsAndAMissingOrShortLineGivesZero)
{
    CLlnFile ramp;
    // LoadLine returns 1 when it loads a line and 0 when it refuses one.
    ASSERT_EQ(ramp.LoadLine(226), 1);
    EXPECT_EQ(ramp.m_y[0], 4);        // 0 raised
    EXPECT_EQ(ramp.m_cb[100], 200);
    EXPECT_EQ(ramp.m_cr[719], 1016);  // 1,020 lowered

    // 209 and 259 lie just outside the line range.
    EXPECT_EQ(ramp.LoadLine(209), 0);
    EXPECT_EQ(ramp.LoadLine(259), 0);
    EXPECT_EQ(ramp.m_cr[719], 1016);  // kept

    // A made-up module handle, under which the test registers its own resource one byte short of a
    // full line.
    HINSTANCE module = reinterpret_cast<HINSTANCE>(0x7700);
    std::vector<uint8_t> shortLine(kLineResourceBytes - 1, 0x01);
    ASSERT_TRUE(RegisterDataResource(module, 238, RT_RCDATA, shortLine.data(), DWORD(shortLine.size())));
    CLlnFile other(module);
    EXPECT_EQ(other.LoadLine(238), 0);
    // After the refused load, the fresh object's samples still read 0.
    EXPECT_EQ(other.m_y[5], 0);
}

// Each frame pixel is four bytes in the order Cb, Y, Cr, alpha. The defaulted == lets whole pixels
// be compared in EXPECT_EQ.
struct Pixel {
    uint8_t cb, y, cr, alpha;
    bool operator==(const Pixel&) const = default;
};

Pixel At(const CPatternFrame& frame, uint32_t line, uint32_t x)
{
    const uint8_t* p = frame.Frame() + line * kPatternLineBytes + 4 * x;
    return Pixel{p[0], p[1], p[2], p[3]};
}

bool SameLine(const CPatternFrame& frame, uint32_t a, uint32_t b)
{
    // Compares every byte of the two lines, alpha included.
    return std::memcmp(frame.Frame() + a * kPatternLineBytes, frame.Frame() + b * kPatternLineBytes, kPatternLineBytes) == 0;
}

TEST(PatternFrame, BlackFillsTheFrameOpaque)
{
    CPatternFrame frame;
    // Pattern 10 is black: 10-bit 64 and 512 divided by 4 give Y 16 and Cb, Cr 128, with opaque
    // alpha 255.
    ASSERT_EQ(frame.Render(486, 10, 0, kPatternAlphaOpaque), 1);
    for (uint32_t line = 0; line < 486; ++line)
        for (uint32_t x = 0; x < kLineSamples; ++x) ASSERT_EQ(At(frame, line, x), (Pixel{128, 16, 128, 255}));
}

TEST(PatternFrame, BandsEndAtTheirFractionOfTheLines)
{
    CPatternFrame frame;
    ASSERT_EQ(frame.Render(486, 2, 0, kPatternAlphaOpaque), 1);
    // Pattern 2 has three bands at 486 lines: 0 to 323, 324 to 363 and 364 to 485.
    EXPECT_TRUE(SameLine(frame, 0, 323));
    EXPECT_FALSE(SameLine(frame, 323, 324));
    EXPECT_TRUE(SameLine(frame, 324, 363));
    EXPECT_FALSE(SameLine(frame, 363, 364));
    EXPECT_TRUE(SameLine(frame, 364, 485));
    // Each band is its line resource divided down to 8 bits.
    CLlnFile reverseBars;
    ASSERT_EQ(reverseBars.LoadLine(231), 1);
    // The check takes every 37th sample. Division by 4 drops the two low bits, so 940 becomes 235.
    for (uint32_t x = 0; x < kLineSamples; x += 37)
        EXPECT_EQ(At(frame, 340, x), (Pixel{uint8_t(reverseBars.m_cb[x] / 4), uint8_t(reverseBars.m_y[x] / 4),
                                             uint8_t(reverseBars.m_cr[x] / 4), 255}));

    // Five bands at 576 lines: 115, 230, 345, 460.
    ASSERT_EQ(frame.Render(576, 33, 0, kPatternAlphaOpaque), 1);
    EXPECT_EQ(frame.Lines(), 576u);
    // These ends equal k × 576 / 5 with the fraction dropped: 115.2 gives 115 and 460.8 gives 460.
    for (uint32_t end : {115u, 230u, 345u, 460u}) {
        // The last two lines of a band match, and the next line differs, so the boundary falls
        // exactly at the end.
        EXPECT_TRUE(SameLine(frame, end - 1, end - 2)) << end;
        EXPECT_FALSE(SameLine(frame, end - 1, end)) << end;
    }
}

// The strongest frequency (MHz, 13.5 MHz sampling) of a stretch of samples
// about 'centre', found by scanning a discrete Fourier sum, and its amplitude.
struct Tone {
    double mhz, amplitude;
};

// Probes from 0.1 MHz up to 6.75 MHz, half the sampling rate, in 0.025 MHz steps. Subtracting the
// centre removes the constant part. Scaling the sum by 2 / N makes a sine of peak A, at a probed
// frequency, score about A.
Tone StrongestTone(const std::vector<int>& samples, int centre)
{
    Tone best{0, 0};
    for (double mhz = 0.1; mhz <= 6.75; mhz += 0.025) {
        std::complex<double> sum = 0;
        for (size_t x = 0; x < samples.size(); ++x)
            sum += double(samples[x] - centre) * std::polar(1.0, -2 * 3.14159265358979323846 * mhz / 13.5 * double(x));
        const double amplitude = 2 * std::abs(sum) / double(samples.size());
        // Strict > keeps the lower frequency when two probes tie.
        if (amplitude > best.amplitude) best = Tone{mhz, amplitude};
    }
    return best;
}

// Pattern 24's middle band is the one a chroma filter must visibly change:
// flat mid-grey luma, and chroma packets of rising frequency, Cr swinging
// against Cb, after a flag with no chroma. The outer bands are 90 % grey.
TEST(PatternFrame, TheMiddleBandOfPatternTwentyFourCarriesChromaBursts)
{
    CPatternFrame frame;
    ASSERT_EQ(frame.Render(486, 24, 0, kPatternAlphaOpaque), 1);
    for (uint32_t line : {0u, 120u, 364u, 485u})
        for (uint32_t x = 0; x < kLineSamples; x += 7)
            ASSERT_EQ(At(frame, line, x), (Pixel{128, 213, 128, 255})) << line;
    for (uint32_t line : {121u, 243u, 363u}) {
        SCOPED_TRACE(testing::Message() << "line " << line);
        for (uint32_t x = 0; x < kLineSamples; ++x) {
            const Pixel p = At(frame, line, x);
            ASSERT_EQ(p.y, 125) << x;                     // 502 / 4
            ASSERT_NEAR(p.cb + p.cr, 256, 1) << x;        // Cr against Cb
            ASSERT_TRUE(p.cb >= 16 && p.cb <= 240) << x;  // studio range
            if (x < 120) {
                ASSERT_EQ(p.cb, 128) << x;  // the flag
            }
        }
        // Six packets of 100 samples each, starting at sample 120, that rise by 0.5 MHz from one
        // to the next.
        const struct {
            uint32_t from;
            double mhz;
        } packets[] = {{120, 0.5}, {220, 1}, {320, 1.5}, {420, 2}, {520, 2.5}, {620, 3}};
        for (const auto& packet : packets) {
            std::vector<int> cb;
            for (uint32_t x = packet.from; x < packet.from + 100; ++x) cb.push_back(At(frame, line, x).cb);
            const Tone tone = StrongestTone(cb, 128);
            // The tolerance allows two scan steps.
            EXPECT_NEAR(tone.mhz, packet.mhz, 0.05) << "packet at " << packet.from;
            EXPECT_NEAR(tone.amplitude, 56, 3) << "packet at " << packet.from;  // 224 / 4
        }
    }
}

TEST(PatternFrame, AlphaModes)
{
    CPatternFrame frame;
    ASSERT_EQ(frame.Render(486, 10, 0, kPatternAlphaFromLuma), 1);
    // Pattern 10 is black, so alpha taken from luma is 0.
    EXPECT_EQ(At(frame, 100, 300).alpha, 0);
    ASSERT_EQ(frame.Render(486, 13, 0, kPatternAlphaFromLuma), 1);
    // White gives luma 235 and alpha 255.
    EXPECT_EQ(At(frame, 100, 300), (Pixel{128, 235, 128, 255}));
    ASSERT_EQ(frame.Render(486, 11, 0, kPatternAlphaFromLuma), 1);
    EXPECT_EQ(At(frame, 100, 300).y, 125);                  // 502 / 4
    EXPECT_EQ(At(frame, 100, 300).alpha, 127);              // (125 - 16) x 1.164 rounded
    ASSERT_EQ(frame.Render(486, 12, 0, kPatternAlphaClear), 1);
    EXPECT_EQ(At(frame, 0, 300).alpha, 0);
    ASSERT_EQ(frame.Render(486, 12, 0, kPatternAlphaHorizontal), 1);
    // In horizontal mode alpha is the column modulo 256, so column 256 wraps to 0 and column 700
    // gives 188.
    EXPECT_EQ(At(frame, 0, 255).alpha, 255);
    EXPECT_EQ(At(frame, 0, 256).alpha, 0);
    EXPECT_EQ(At(frame, 485, 700).alpha, 700 % 256);
    // AlphaMode reports the mode of the last render.
    EXPECT_EQ(frame.AlphaMode(), kPatternAlphaHorizontal);
}

TEST(PatternFrame, SolidColourTakesAlphaRedGreenBlue)
{
    CPatternFrame frame;
    // This colour has alpha in the top byte and red in the third, unlike CColorSpace's packing.
    // 0x80FF0000 is red with alpha 0x80, which gives red's studio values 90, 81, 240.
    ASSERT_EQ(frame.Render(576, kPatternSolidColour, 0x80FF0000, kPatternAlphaOpaque), 1);
    EXPECT_EQ(At(frame, 0, 0), (Pixel{90, 81, 240, 0x80}));
    EXPECT_EQ(At(frame, 575, 719), (Pixel{90, 81, 240, 0x80}));
    ASSERT_EQ(frame.Render(576, kPatternSolidColour, 0x000000FF, kPatternAlphaOpaque), 1);
    // Blue sits in the low byte here, with alpha 0.
    EXPECT_EQ(At(frame, 10, 10), (Pixel{240, 41, 110, 0}));
}

TEST(PatternFrame, EveryPatternRendersAndAboveThirtySevenNothing)
{
    CPatternFrame frame;
    for (uint32_t pattern = 0; pattern < kPatternCount; ++pattern) {
        // The loop counts down from 37, so every pattern index from 37 to 0 is rendered.
        ASSERT_EQ(frame.Render(576, 37 - pattern, 0xFF102030, kPatternAlphaOpaque), 1) << pattern;
        // The solid colour is skipped because its alpha comes from the colour argument, not from
        // the alpha mode.
        if (37 - pattern == kPatternSolidColour) continue;
        for (uint32_t line = 0; line < 576; line += 23) ASSERT_EQ(At(frame, line, 360).alpha, 255) << pattern;
    }
    ASSERT_EQ(frame.Render(486, 10, 0, kPatternAlphaOpaque), 1);
    // Pattern 38 and 0xFFFFFFFF lie past the last pattern and return 0.
    EXPECT_EQ(frame.Render(486, 38, 0, kPatternAlphaOpaque), 0);
    EXPECT_EQ(frame.Render(486, 0xFFFFFFFF, 0, kPatternAlphaOpaque), 0);
    // The refused renders leave pattern 10's black frame in place.
    EXPECT_EQ(At(frame, 0, 0), (Pixel{128, 16, 128, 255}));  // untouched
}

TEST(PatternFrame, AShortLineLeavesItsBandAsTheBufferHeldIt)
{
    HINSTANCE module = reinterpret_cast<HINSTANCE>(0x7800);
    std::vector<uint8_t> line(kLineResourceBytes);
    for (uint32_t i = 0; i < 3 * kLineSamples; ++i) {
        // The luma plane is 940 and the chroma planes are 512, so each line reads as white in 8
        // bits: 235, 128, 128.
        const uint16_t v = i < kLineSamples ? 940 : 512;
        line[2 * i] = uint8_t(v);
        line[2 * i + 1] = uint8_t(v >> 8);
    }
    ASSERT_TRUE(RegisterDataResource(module, 230, RT_RCDATA, line.data(), DWORD(line.size())));
    ASSERT_TRUE(RegisterDataResource(module, 237, RT_RCDATA, line.data(), DWORD(line.size())));
    CPatternFrame frame(module);
    ASSERT_EQ(frame.Render(486, 3, 0, kPatternAlphaOpaque), 1);
    EXPECT_EQ(At(frame, 485, 0), (Pixel{128, 235, 128, 255}));
    ASSERT_TRUE(RegisterDataResource(module, 237, RT_RCDATA, line.data(), 100));
    ASSERT_TRUE(RegisterDataResource(module, 230, RT_RCDATA, line.data(), DWORD(line.size())));
    ASSERT_EQ(frame.Render(486, 3, 0, kPatternAlphaClear), 1);
    EXPECT_EQ(At(frame, 0, 0).alpha, 0);
    EXPECT_EQ(At(frame, 485, 0).alpha, 255);  // the short band kept the last render
}

}  // namespace

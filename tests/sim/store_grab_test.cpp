// Store B's grab of the live input, read back by each of the store's
// readers and after a host's write into it: whatever reads store B finds,
// in each parity's field area, the input's picture of the last field of
// that parity grabbed before the read (judged pixel by pixel against the
// input feed's own field), and a host line written after the grabs stands
// over them.
#include "sim/board.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "tests/support/fake_host.h"

using namespace sim;

namespace {

enum class Reader {
    StorePixels,     // the store's pixels as the input frame store and the read-back port read them
    EncodeSource,    // a field as the JPEG path's encode source (a still's capture) reads it
    Preview,         // the preview output showing store B's fill
    HostLineFirst,   // a host line written into the grab buffer, then the pixels read
    DveKey,          // the programme output with store B keyed over it whole by its own key
};

enum class Stop {
    GrabOff,  // the grab bit cleared
    Hold,     // the store held (frozen) by the video control
};

const char* Name(Reader r)
{
    static const char* const names[] = {"the store's pixels", "the encode source", "the preview",
                                        "a host line, then the pixels",
                                        "the programme's store B key"};
    return names[int(r)];
}

struct GrabFixture : ::testing::Test {
    simtest::FakeHost host;
    Board board;
    uint64_t lastGrabbed[2] = {0, 0};  // by parity: the input field last grabbed

    void SetUp() override
    {
        board.Attach(&host);
        board.Reset();
        board.VideoIn().UseMovingTestPattern(8, 16);  // sixteen fields, each its own picture
    }
    void RunField()
    {
        host.RunUntil(board.Clock().NextFieldTime());
    }
    // Fields with the grab on: each one's input field is noted by its parity.
    void Grab(int fields)
    {
        board.Regs().Write(fx::kStoreBWriteRow, 0);
        board.Regs().Write(fx::kStoreBWrite, 0);
        board.Regs().Write(fx::kStoreBControl, fx::kGrab);  // read bank 1: the grab fills buffer 2
        for (int i = 0; i < fields; ++i) {
            RunField();
            lastGrabbed[board.Clock().Parity() & 1] = board.Clock().FieldCount();
        }
    }
    void StopGrabs(Stop how)
    {
        if (how == Stop::GrabOff) board.Regs().Write(fx::kStoreBControl, 0);
        else board.Regs().Write(fx::kVideoControl, board.Regs().Peek(fx::kVideoControl) | fx::kStoreHold);
    }
    // The store pixel the input's field holds at (line, x), with the live key.
    static uint32_t Expected(const VideoField& f, int line, int x)
    {
        const int W = VideoGeometry::kWidth, C = VideoGeometry::kChromaWidth;
        return uint32_t(f.Cb()[line * C + x / 2]) | uint32_t(f.Y()[line * W + x]) << 8 |
               uint32_t(f.Cr()[line * C + x / 2]) << 16 | 0xFFu << 24;
    }
    // Counts the pixels of a parity's field area of the grab buffer that
    // differ from the input field last grabbed of that parity.
    int Mismatches(Reader r, int parity, std::string* first)
    {
        if (lastGrabbed[parity] == 0) return 0;
        const VideoField& input = board.VideoIn().Field(lastGrabbed[parity]);
        const int lines = board.Effects().Geometry().activeLines;
        const uint32_t base = parity == 0 ? fx::kSecondFieldPixels : 0;
        int wrong = 0;
        auto note = [&](int line, int x, uint32_t got, uint32_t want) {
            if (wrong++ == 0)
                *first = "line " + std::to_string(line) + " pixel " + std::to_string(x) + ": 0x" + Hex(got) +
                         ", the input's 0x" + Hex(want);
        };
        switch (r) {
        case Reader::StorePixels:
        case Reader::HostLineFirst:
            for (int l = 0; l < lines; ++l)
                for (int x = 0; x < VideoGeometry::kWidth; ++x) {
                    const uint32_t got = board.Effects().StorePixel(1, 1, base + uint32_t(l) * 720 + uint32_t(x));
                    const uint32_t want = Expected(input, l, x);
                    if (got != want) note(l, x, got, want);
                }
            break;
        case Reader::EncodeSource:
        case Reader::Preview:
        case Reader::DveKey: {
            VideoField out(board.Effects().Geometry());
            if (r == Reader::DveKey) {
                out = board.Effects().Programme().Field(0, parity);
            } else if (r == Reader::EncodeSource) {
                board.Effects().ReadStoreField(1, 2, base / 256, out);
            } else {
                board.Regs().Write(fx::kStoreBControl, fx::kStoreBBank2);  // show buffer 2
                board.Regs().Write(fx::kStoreBRow, 0);
                board.Regs().Write(fx::kStoreBRowHigh, 0);
                board.Regs().Write(fx::kStoreBColumn, 0);
                board.Regs().Write(fx::kPreview, 2);
                board.Effects().PreviewField(parity, out);
            }
            const int W = VideoGeometry::kWidth;
            for (int l = 0; l < lines; ++l)
                for (int x = 0; x < W; ++x) {
                    const uint32_t want = Expected(input, l, x) & 0xFFFFFF;
                    const uint32_t got = uint32_t(out.Cb()[l * VideoGeometry::kChromaWidth + x / 2]) |
                                         uint32_t(out.Y()[l * W + x]) << 8 |
                                         uint32_t(out.Cr()[l * VideoGeometry::kChromaWidth + x / 2]) << 16;
                    if (got != want) note(l, x, got, want);
                }
            break;
        }
        }
        return wrong;
    }
    static std::string Hex(uint32_t v)
    {
        char text[16];
        std::snprintf(text, sizeof text, "%08x", v);
        return text;
    }
    // The host writes one line of a flat colour at the grab buffer's start
    // (the parity-1 area's first line), as a BRS write does.
    void HostWritesLine(uint32_t pixel)
    {
        board.Regs().Write(fx::kVideoInputControl, fx::kStoreFormatYuv);
        board.Regs().Write(fx::kStoreBWriteRow, 0);
        board.Regs().Write(fx::kStoreBWrite, fx::kBBusy | fx::kBWriteBuffer2);
        std::vector<uint32_t> line(720, pixel);
        board.Effects().OnBrsLine(reinterpret_cast<const uint8_t*>(line.data()), 720 * 4, 0);
        board.Regs().Write(fx::kStoreBWrite, 0);
    }
};

}  // namespace

// Grabs of 1 to 12 fields (past the queue's own landing), read at once or
// some fields after the grabs stopped (by the grab bit or by a freeze),
// by each reader, both parities' areas.
TEST_F(GrabFixture, EveryReaderFindsTheInputsLastGrabbedFieldOfEachParity)
{
    struct Case {
        int grabs;
        int after;
        Stop stop;
    };
    const Case cases[] = {{1, 0, Stop::GrabOff}, {2, 0, Stop::GrabOff}, {3, 1, Stop::Hold},
                          {5, 7, Stop::GrabOff}, {12, 0, Stop::Hold},   {13, 3, Stop::GrabOff}};
    for (Reader r :
         {Reader::StorePixels, Reader::EncodeSource, Reader::Preview, Reader::HostLineFirst, Reader::DveKey})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(Name(r)) + ", " + std::to_string(c.grabs) + " fields grabbed, read " +
                         std::to_string(c.after) + " fields after");
            board.Reset();
            board.Regs().Write(fx::kVideoControl, 0);
            board.Regs().Write(fx::kVideoInputControl, 0);
            lastGrabbed[0] = lastGrabbed[1] = 0;
            Grab(c.grabs);
            StopGrabs(c.stop);
            for (int i = 0; i < c.after; ++i) RunField();
            constexpr uint32_t kHostPixel = 0xFF2A9C5Au;
            if (r == Reader::HostLineFirst) HostWritesLine(kHostPixel);
            if (r == Reader::DveKey) {
                // Store B shows buffer 2 from its start, keyed whole over the
                // programme; a field of each parity is shown so.
                board.Regs().Write(fx::kStoreBControl, fx::kStoreBBank2);
                board.Regs().Write(fx::kStoreBRow, 0);
                board.Regs().Write(fx::kStoreBRowHigh, 0);
                board.Regs().Write(fx::kStoreBColumn, 0);
                board.Regs().Write(fx::kDveKeyLevel, 128);
                RunField();
                RunField();
                board.Regs().Write(fx::kDveKeyLevel, 0);
            }
            for (int parity = 0; parity < 2; ++parity) {
                std::string first;
                if (r == Reader::HostLineFirst && parity == 1) {
                    // The host's line stands over the grab; the rest is the grab's.
                    for (int x = 0; x < 720; ++x)
                        ASSERT_EQ(board.Effects().StorePixel(1, 1, uint32_t(x)), kHostPixel)
                            << "the host's line at pixel " << x << " was written over by a grab queued before it";
                    const int wrong = Mismatches(r, parity, &first);
                    EXPECT_EQ(wrong, 720) << "beyond the host's line, the store differs from the input: " << first;
                    continue;
                }
                EXPECT_EQ(Mismatches(r, parity, &first), 0)
                    << "parity-" << parity << " area (input field " << lastGrabbed[parity] << "): " << first;
            }
            if (HasFatalFailure()) return;
        }
}

// A host pixel goes into a store as its BT.601 studio-range Cb, Y, Cr with
// the alpha as key: the store's own conversion gives, bit for bit, what the
// floating-point formula gives, over a seeded sweep of the colour cube, its
// grey axis and edges, and the colours whose exact sum is a whole number
// (where the formula's rounding decides which side the value falls).
TEST(StorePixelOfRgb, MatchesTheFloatingPointFormulaBitForBit)
{
    std::vector<std::array<int, 4>> colours;
    for (int v = 0; v < 256; ++v) {
        colours.push_back({v, v, v, 255 - v});
        colours.push_back({v, 0, 0, v});
        colours.push_back({0, v, 0, 0});
        colours.push_back({0, 0, v, 128});
        colours.push_back({255, 255 - v, v, 255});
    }
    // 0.439216 b - 0.290993 g is a whole number at g = 32 + 64 n, b = 36 + 72 n:
    // such sums fall either side of it by the formula's last bit.
    for (int r = 0; r < 256; ++r)
        for (int n = 0; n < 4; ++n) colours.push_back({r, (32 + 64 * n + r) & 0xFF, (36 + 72 * n + r) & 0xFF, 255});
    const uint32_t seed = 20261217u;
    std::mt19937 random(seed);
    for (int i = 0; i < 60000; ++i) {
        const uint32_t v = random();
        colours.push_back({int(v & 0xFF), int(v >> 8 & 0xFF), int(v >> 16 & 0xFF), int(v >> 24)});
    }
    size_t differ = 0;
    std::string first;
    for (const auto& c : colours) {
        const uint32_t got = EffectUnits::StorePixelOfRgb(c[0], c[1], c[2], c[3]);
        const uint32_t want = EffectUnits::StorePixelOfRgbInFloatingPoint(c[0], c[1], c[2], c[3]);
        if (got != want && differ++ == 0)
            first = "rgb " + std::to_string(c[0]) + " " + std::to_string(c[1]) + " " + std::to_string(c[2]) + ": " +
                    std::to_string(got) + ", the formula " + std::to_string(want);
    }
    EXPECT_EQ(differ, 0u) << "seed " << seed << "; first: " << first;
    // The formula itself, as an independent reading: white, black and a
    // mid grey are studio range's 235/128/128, 16/128/128 and 126/128/128.
    EXPECT_EQ(EffectUnits::StorePixelOfRgb(255, 255, 255, 7), 0x07800080u | 235u << 8);
    EXPECT_EQ(EffectUnits::StorePixelOfRgb(0, 0, 0, 255), 0xFF800080u | 16u << 8);
    EXPECT_EQ(EffectUnits::StorePixelOfRgb(128, 128, 128, 0), 0x00800080u | 126u << 8);
}

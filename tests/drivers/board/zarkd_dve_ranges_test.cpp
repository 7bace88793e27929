// The DVE's u32 parameters over their whole range, each against a model
// written apart. The border ramp: 64 steps of Cb, Y, Cr, Y where
// Y = floor((profile byte - 128) x amplitude / 256) + base, the amplitude
// negated when inverted, Y clamped to 16..235. The page warp's look-up
// words: a position that starts at 0 and grows by the increment each
// step, read from the tables below 0x1000000 and past it from then on.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "drivers/board/zar_driver.h"
#include "tests/drivers/board/zarkd_fx_machine.h"

namespace {

struct Border {
    uint32_t profile, amplitude, invert;
    uint8_t base;
    int8_t cb, cr;
};

// What the ramp's step i holds, from the border and the profile byte alone.
void ExpectedStep(const Border& b, uint8_t profileByte, uint8_t out[4])
{
    const int64_t a = b.invert ? -int64_t(b.amplitude) : int64_t(b.amplitude);
    const int64_t product = (int64_t(profileByte) - 128) * a;
    // floor(product / 256): the arithmetic shift of the ramp's formula.
    int64_t luma = product >= 0 ? product / 256 : -((-product + 255) / 256);
    luma = std::clamp<int64_t>(luma + b.base, 16, 235);
    out[0] = uint8_t(128 + b.cb);
    out[1] = uint8_t(luma);
    out[2] = uint8_t(128 + b.cr);
    out[3] = uint8_t(luma);
}

class BorderRamp : public ::testing::Test {
protected:
    void SetUp() override
    {
        ext_ = std::make_unique<ZAR_DEVICE_EXTENSION>();
        ext_->SmallBuffer.VirtualAddress = ramp_;
        // Profile 5 runs through every byte value four times over its 64
        // steps; the others stay flat at 128.
        std::memset(ext_->Dve.Profiles, 128, sizeof ext_->Dve.Profiles);
        for (int i = 0; i < 64; ++i) ext_->Dve.Profiles[5 * 64 + i] = uint8_t(i * 4 + (i & 3));
        ext_->Dve.Profiles[5 * 64 + 0] = 0;
        ext_->Dve.Profiles[5 * 64 + 63] = 255;
    }

    // Makes the ramp of a border and compares every step with the model.
    void Check(const Border& b, const char* seed)
    {
        UCHAR record[ZAR_DVE_BORDER_SIZE] = {};
        std::memcpy(record + 60, &b.profile, 4);
        std::memcpy(record + 64, &b.amplitude, 4);
        std::memcpy(record + 68, &b.invert, 4);
        record[72] = b.base;
        record[73] = uint8_t(b.cb);
        record[74] = uint8_t(b.cr);
        std::memset(ramp_, 0xEE, sizeof ramp_);
        ext_->Dve.RampValid = FALSE;  // each case made afresh
        ASSERT_TRUE(ZarDveBorderGenerateData(ext_.get(), record));
        for (int i = 0; i < 64; ++i) {
            uint8_t want[4];
            ExpectedStep(b, ext_->Dve.Profiles[b.profile * 64 + i], want);
            ASSERT_EQ(0, std::memcmp(ramp_ + 4 * i, want, 4))
                << seed << " amplitude " << b.amplitude << " invert " << b.invert << " base " << int(b.base)
                << " step " << i << ": luma " << int(ramp_[4 * i + 1]) << ", wanted " << int(want[1]);
        }
    }

    std::unique_ptr<ZAR_DEVICE_EXTENSION> ext_;
    UCHAR ramp_[ZAR_DVE_RAMP_SIZE];
};

TEST_F(BorderRamp, EveryAmplitudeAnU32HoldsGivesTheRampOfItsFormula)
{
    const uint32_t amplitudes[] = {0,          1,          255,        256,        257,        0xFFFF,
                                   0x7FFFFF,   0x800000,   0x1000000,  0x1000001,  0x7FFFFFFF, 0x80000000,
                                   0x80000001, 0xFFFFFFFE, 0xFFFFFFFF};
    const uint8_t bases[] = {0, 16, 100, 235, 255};
    for (uint32_t amplitude : amplitudes)
        for (uint32_t invert : {0u, 1u})
            for (uint8_t base : bases) Check({5, amplitude, invert, base, -10, 7}, "edges");

    // A flat profile gives the base level whatever the amplitude.
    Check({0, 0xFFFFFFFF, 1, 100, 0, 0}, "flat");

    std::mt19937 random(20261216);
    for (int n = 0; n < 400; ++n) {
        Border b{uint32_t(random() % 8), uint32_t(random()), uint32_t(random() & 1), uint8_t(random()),
                 int8_t(random()), int8_t(random())};
        Check(b, "seed 20261216");
    }
}

class PageWarp : public ZarkdFxMachine {};

// The word of step i: below 0x1000000 the tables' (table 0 and the sine
// table are zero here, so (position x scale) >> 24), at and past it the
// fixed slope word with bit 16 set.
uint32_t ExpectedWarpWord(uint64_t position, uint32_t scale)
{
    if (position < 0x1000000) return uint32_t((position * scale) >> 24) & 0xFFFF;
    return (uint32_t((uint64_t(scale) * 26353589u) >> 24) & 0xFFFF) | 0x10000;
}

TEST_F(PageWarp, ThePositionGrowsPastTheTablesForEveryIncrementAnU32Holds)
{
    ext_->DvePresent = TRUE;
    const uint32_t scale = 0x345678;
    const uint32_t increments[] = {0, 1, 4096, 0xFFFFF, 0x100000, 0x100011, 0x200000, 0x1000000, 0x80000000,
                                   0xFFFFFFFF};
    for (uint32_t increment : increments) {
        UCHAR warp[63] = {};
        warp[1] = 2;  // page warp
        warp[33] = 0;  // 4,096 steps
        std::memcpy(&warp[34], &increment, 4);
        std::memcpy(&warp[38], &scale, 4);
        Fx().ClearLog();
        ASSERT_EQ(Send(IOCTL_ZAR_DVE_SET_WARP, warp, sizeof warp, nullptr, 0).status, STATUS_SUCCESS);
        RunFields(1);
        auto halves = Logged(0xDC00, 0xDC00);
        ASSERT_EQ(halves.size(), 2u * 4096) << increment;
        for (uint32_t i = 0; i < 4096; ++i) {
            const uint32_t word = halves[2 * i].second | uint32_t(halves[2 * i + 1].second) << 16;
            ASSERT_EQ(word, ExpectedWarpWord(uint64_t(i) * increment, scale)) << "increment " << increment << " step " << i;
        }
    }
    // The next ordinary warp still takes its tables from the start.
    UCHAR warp[63] = {};
    warp[1] = 1;
    warp[33] = 3;
    uint32_t increment = 0x10000;
    std::memcpy(&warp[34], &increment, 4);
    std::memcpy(&warp[38], &scale, 4);
    Fx().ClearLog();
    ASSERT_EQ(Send(IOCTL_ZAR_DVE_SET_WARP, warp, sizeof warp, nullptr, 0).status, STATUS_SUCCESS);
    RunFields(1);
    EXPECT_EQ(Logged(0xDC00, 0xDC00).size(), 2u * 512);
    EXPECT_EQ(ext_->Dve.LutWords, 512u);
}

}  // namespace

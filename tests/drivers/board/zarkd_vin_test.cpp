// ZARKD's video input on a simulated board, on the virtual clock: the
// monitor's lock hysteresis driven by the simulated decoder's input, the
// external-lock bit, the mode change and the video-input proc amp.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/drivers/board/zarkd_ioctl_machine.h"

namespace {

using sim::VideoInput;

class ZarkdVin : public ZarkdIoctlMachine {
protected:
    void SetUp() override
    {
        ZarkdIoctlMachine::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(ZarSaa7113Init(ext_), STATUS_SUCCESS);
        ZarSetIntMode(ext_, ZAR_INT_FIELD, TRUE);
    }


    // Runs the clock until the board has begun 'fields' more fields and
    // everything they caused has run.
    void RunFields(uint64_t fields)
    {
        uint64_t target = Board().Clock().FieldCount() + fields;
        while (Board().Clock().FieldCount() < target) nt::ClockRunFor(1000000);
        nt::ClockRunUntilIdle();
    }

    // One monitor sample per four fields, each with the decoder seeing 'input'.
    void Samples(VideoInput input, int count)
    {
        Board().Decoder().SetInput(input);
        for (int i = 0; i < count; ++i) RunFields(4);
    }

    NTSTATUS SetMode(ULONG source, ULONG suppression = 0, ULONG word2 = 0, ULONG word3 = 0)
    {
        ZAR_VIN_MODE mode{source, suppression, word2, word3, 0};
        return Send(IOCTL_ZAR_VIN_SET_MODE, &mode, sizeof(mode), &mode, sizeof(mode)).status;
    }

    bool ExternalLockedBit() { return (Board().Regs().Read(ZAR_REG_INPUT_CONTROL) & 0x2) != 0; }
};

TEST_F(ZarkdVin, FlickeringSourceNeverDeclaresLock)
{
    ext_->BoardReady = TRUE;
    for (int i = 0; i < 12; ++i) {
        Samples(VideoInput::Locked, 3);
        Samples(VideoInput::Absent, 1);
        ASSERT_FALSE(ext_->Vin.Locked) << "round " << i;
    }
}

TEST_F(ZarkdVin, LockNeedsFourSamplesAndSurvivesFifteenUnlocked)
{
    ext_->BoardReady = TRUE;
    Samples(VideoInput::Locked, 3);
    EXPECT_FALSE(ext_->Vin.Locked);
    Samples(VideoInput::Locked, 1);
    ASSERT_TRUE(ext_->Vin.Locked);
    EXPECT_TRUE(ZarEncoderRtcModeQuery(ext_));

    // A locked sample in between starts the count again.
    Samples(VideoInput::Absent, 10);
    Samples(VideoInput::Locked, 1);
    Samples(VideoInput::Absent, 15);
    EXPECT_TRUE(ext_->Vin.Locked);
    Samples(VideoInput::Absent, 1);
    EXPECT_FALSE(ext_->Vin.Locked);
    EXPECT_FALSE(ExternalLockedBit());
}

// Runs of random inputs against a model of the monitor written from its
// rules, not from the driver: a sample is unlocked while the decoder has no
// lock; otherwise the quality counter moves (+1 while the decoder calls the
// picture unstable, at most 64; -8 while stable, at least 0) and the sample
// is locked below 32. Four locked samples in a row declare lock, sixteen
// unlocked ones drop it, any other sample starts the count again. Bit 6 of
// board register 0xB820 shows the decoder's missing interlace; on 525 lines
// both encoders are triggered only while lock is declared with that bit set
// (trigger bit 3 of register 0x6B clear). The decoder's real-time control is
// restarted once 60 fields have passed without an unlocked sample.
TEST_F(ZarkdVin, RandomInputsFollowTheMonitorsRules)
{
    const char* given = std::getenv("ZARKD_VIN_SEED");
    const unsigned seed = given != nullptr ? unsigned(std::strtoul(given, nullptr, 10)) : std::random_device{}();
    SCOPED_TRACE(testing::Message() << "seed " << seed << " (ZARKD_VIN_SEED repeats it)");
    std::mt19937 random(seed);

    int restarts = 0;
    Board().Decoder().GetTrace().Enable(true);
    Board().Decoder().GetTrace().SetSink([&](const std::string& line) {
        unsigned reg = 0, value = 0;
        const size_t at = line.find("reg 0x");
        if (at != std::string::npos && std::sscanf(line.c_str() + at, "reg 0x%x := 0x%x", &reg, &value) == 2 &&
            reg == 0x0E && (value & 0x80))
            ++restarts;
    });

    // Both encoders set up as the board start-up does, trigger off.
    for (ULONG e = 0; e < 2; ++e) ASSERT_EQ(ZarSaa7125Init(ext_, e, &ext_->Encoder), STATUS_SUCCESS);
    RunFields(1);
    ASSERT_EQ(ext_->Vin.EncoderTrigger, 0u);
    // Each step's sample is taken at its third field and done by its fourth.
    while (ext_->FieldCounter % 4 != 1) RunFields(1);

    struct Model {
        bool declared = false;
        int counter = 0, quality = 0;
        int sinceUnlocked = -1;  // samples since the last unlocked one, -1: none yet
        int restarts = 0;
    } m;
    ext_->BoardReady = TRUE;
    int sample = 0;
    while (sample < 150) {
        const VideoInput input = VideoInput(random() % 3);
        const int run = 1 + int(random() % (input == VideoInput::Noisy ? 40 : 20));
        for (int i = 0; i < run; ++i, ++sample) {
            Samples(input, 1);
            // A pass that declares lock or drops it waits for the board's
            // synchronisation: the step ends with the pass.
            while (ext_->Vin.PassRunning != 0) RunFields(1);
            bool locked = false;
            if (input != VideoInput::Absent) {
                m.quality = input == VideoInput::Noisy ? std::min(m.quality + 1, 64) : std::max(m.quality - 8, 0);
                locked = m.quality < 32;
            }
            if (locked && !m.declared) {
                if (++m.counter == 4) m.declared = true, m.counter = 0;
            } else if (!locked && m.declared) {
                if (++m.counter == 16) m.declared = false, m.counter = 0;
            } else {
                m.counter = 0;
            }
            // A restart is due 15 samples (60 fields) after the last unlocked one.
            if (m.sinceUnlocked >= 0 && ++m.sinceUnlocked == 15) ++m.restarts;
            if (input == VideoInput::Absent) m.sinceUnlocked = 0;

            SCOPED_TRACE(testing::Message() << "sample " << sample << ", input " << int(input));
            const bool noInterlace = (Board().Regs().Peek(ZAR_REG_BOARD_CONTROL) & 0x40) != 0;
            ASSERT_EQ(ext_->Vin.Locked != FALSE, m.declared);
            ASSERT_EQ(noInterlace, input == VideoInput::Absent);
            const bool triggered = m.declared && noInterlace;
            for (int e = 0; e < 2; ++e)
                ASSERT_EQ((Board().Encoder(e).Register(0x6B) & 0x08) == 0, triggered) << "encoder " << e;
            ASSERT_EQ(restarts, m.restarts);
        }
    }
    Board().Decoder().GetTrace().Enable(false);
    // The next ordinary use: a steady source declares lock again.
    Samples(VideoInput::Locked, 12);
    EXPECT_TRUE(ext_->Vin.Locked);
}

TEST_F(ZarkdVin, MonitorWaitsForTheBoard)
{
    const struct {
        const char* name;
        BOOLEAN ready, paused;
        bool declares;
    } cases[] = {
        {"board not started", FALSE, FALSE, false},
        {"paused for a download", TRUE, TRUE, false},
        {"running", TRUE, FALSE, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ext_->BoardReady = c.ready;
        ext_->VinMonitorPaused = c.paused;
        ext_->Vin.Locked = FALSE;
        ext_->Vin.LockCounter = 0;
        Samples(VideoInput::Locked, 4);
        EXPECT_EQ(ext_->Vin.Locked != FALSE, c.declares);
    }
}

TEST_F(ZarkdVin, LockBitSuppressionKeepsTheExternalLockBitClear)
{
    const struct {
        ULONG suppression;
        bool bitSet;
    } cases[] = {{0, true}, {1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suppression);
        ext_->BoardReady = FALSE;
        Board().Decoder().SetInput(VideoInput::Absent);
        ASSERT_EQ(SetMode(3), STATUS_SUCCESS);
        ASSERT_EQ(SetMode(0, c.suppression), STATUS_SUCCESS);
        EXPECT_FALSE(ext_->Vin.Locked);
        // Start from a clear bit, as a user-mode write can leave it.
        ULONG input = ext_->DebiShadow5474 & ~0x2u;
        ASSERT_EQ(Send(IOCTL_ZAR_SET_DEBI_REG_5474, &input, sizeof(input), &input, sizeof(input)).status,
                  STATUS_SUCCESS);
        ASSERT_FALSE(ExternalLockedBit());

        ext_->BoardReady = TRUE;
        Samples(VideoInput::Locked, 1);  // the change to an external source makes one sample enough
        EXPECT_TRUE(ext_->Vin.Locked);
        EXPECT_EQ(ExternalLockedBit(), c.bitSet);
    }
}

TEST_F(ZarkdVin, SameModeAgainChangesNothing)
{
    ASSERT_EQ(SetMode(1, 0, 1), STATUS_SUCCESS);
    EXPECT_EQ(ext_->Vin.Mode.Source, 1u);
    EXPECT_EQ(ext_->Vin.SavedSource, 1u);
    RunFields(1);

    // Sentinels the FPGA mode would overwrite.
    Board().Regs().Write(ZAR_REG_INPUT_CONTROL, 0x8000);
    Board().Regs().Write(ZAR_REG_VIDEO_CONTROL, 0x8000);
    ASSERT_EQ(SetMode(1, 0, 1, 77), STATUS_SUCCESS);
    RunFields(1);
    EXPECT_EQ(Board().Regs().Read(ZAR_REG_INPUT_CONTROL), 0x8000);
    EXPECT_EQ(Board().Regs().Read(ZAR_REG_VIDEO_CONTROL), 0x8000);
    EXPECT_EQ(ext_->Vin.Mode.Word3, 0u);

    // Word 2 alone is a change.
    ASSERT_EQ(SetMode(1, 0, 0), STATUS_SUCCESS);
    RunFields(1);
    EXPECT_NE(Board().Regs().Read(ZAR_REG_INPUT_CONTROL), 0x8000);
}

TEST_F(ZarkdVin, FpgaModeBySource)
{
    const struct {
        ULONG source, suppression, word2;
        ULONG inputBits;  // input control word bits 0-4
        ULONG videoBits;  // video control word bits 0-7
    } cases[] = {
        // In order: bits a source leaves alone keep the previous source's.
        {1, 0, 0, 0x07, 0x00},
        {2, 1, 0, 0x04, 0x14},  // input set-up 0: bit 4 follows source 2
        {3, 0, 0, 0x14, 0x03},
        {5, 1, 1, 0x06, 0x22},
        {6, 0, 0, 0x17, 0x42},
        {8, 0, 0, 0x07, 0x01},
        {100, 1, 0, 0x16, 0x82},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        ext_->Vin.InputSetup = 0;
        ASSERT_EQ(SetMode(c.source, c.suppression, c.word2), STATUS_SUCCESS);
        RunFields(1);
        // Bits 3 and 5 of the register are graphics store B's read control.
        EXPECT_EQ(Board().Regs().Read(ZAR_REG_INPUT_CONTROL) & 0x17, c.inputBits);
        EXPECT_EQ(Board().Regs().Read(ZAR_REG_VIDEO_CONTROL) & 0xFF, c.videoBits);
    }
}

// The restore puts back the external source last chosen by a mode change,
// after the JPEG channels switched the input path away from it; when the
// source is still the saved one it writes nothing.
TEST_F(ZarkdVin, RestoreTakesBackTheSavedExternalSource)
{
    ASSERT_EQ(SetMode(1), STATUS_SUCCESS);
    ASSERT_EQ(SetMode(3), STATUS_SUCCESS);  // internal: not saved
    ZarVinSetInputMode(ext_, 6, 0);
    RunFields(1);
    ASSERT_EQ(Send(IOCTL_ZAR_RESTORE_VIN_IO, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
    RunFields(1);
    EXPECT_EQ(ext_->Vin.Mode.Source, 1u);
    // Source 1 with the lock-bit update: input bits 0, 1, 2 set, bit 4 clear;
    // the path 000 and bits 4-7 clear (input set-up 0, source not 2).
    EXPECT_EQ(Board().Regs().Read(ZAR_REG_INPUT_CONTROL) & 0x17, 0x07);
    EXPECT_EQ(Board().Regs().Read(ZAR_REG_VIDEO_CONTROL) & 0xF7, 0x00);

    Board().Regs().Write(ZAR_REG_INPUT_CONTROL, 0x8000);
    Board().Regs().Write(ZAR_REG_VIDEO_CONTROL, 0x8000);
    ASSERT_EQ(Send(IOCTL_ZAR_RESTORE_VIN_IO, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
    RunFields(1);
    EXPECT_EQ(Board().Regs().Read(ZAR_REG_INPUT_CONTROL), 0x8000);
    EXPECT_EQ(Board().Regs().Read(ZAR_REG_VIDEO_CONTROL), 0x8000);
}

TEST_F(ZarkdVin, HorizontalPositionGoesToTheVideoControlWordAtOnce)
{
    ULONG step = 0xFD;  // only bits 0-2 count
    ASSERT_EQ(Send(IOCTL_ZAR_SET_VIN_H_POSITION, &step, sizeof(step), nullptr, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(Board().Regs().Read(ZAR_REG_VIDEO_CONTROL) & 0xE00, 0x5u << 9);
}

// A source switch leaves its video control word for the next field; a
// position set before that field must survive the deferred write.
TEST_F(ZarkdVin, HorizontalPositionSurvivesAPendingSourceSwitch)
{
    RunFields(1);
    ZarVinSetInputMode(ext_, 3, 0);
    ULONG step = 6;
    ASSERT_EQ(Send(IOCTL_ZAR_SET_VIN_H_POSITION, &step, sizeof(step), nullptr, 0).status, STATUS_SUCCESS);
    RunFields(1);
    ULONG word = Board().Regs().Read(ZAR_REG_VIDEO_CONTROL);
    EXPECT_EQ(word & 0xE00, 0x6u << 9);
    EXPECT_EQ(word & 0x7, 0x3u);  // the switch's input path
}

TEST_F(ZarkdVin, ProcAmpArithmetic)
{
    const struct {
        const char* name;
        UCHAR request[4];  // contrast index, brightness, saturation, hue
        ULONG standards, blackAdjust;
        UCHAR decoder[4];  // brightness, contrast, saturation, hue
    } cases[] = {
        {"neutral", {128, 128, 128, 128}, 0, 10, {129, 72, 64, 0x00}},
        {"standards word shifts contrast and gain", {128, 128, 128, 128}, 1, 10, {137, 66, 64, 0x00}},
        {"low contrast floors at 0", {4, 128, 128, 128}, 1, 10, {16, 0, 64, 0x00}},
        {"brightness below 0", {0, 0, 255, 0}, 0, 10, {0, 0, 127, 0xC0}},
        {"brightness above 255", {255, 255, 0, 255}, 0, 10, {255, 127, 0, 0x3F}},
        {"black level", {64, 100, 2, 129}, 0, 30, {71, 40, 1, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ext_->Vin.Standards = c.standards;
        ext_->BlackAdjust = c.blackAdjust;
        UCHAR decoder[4];
        ZarVinProcAmpDecoderValues(ext_, c.request, decoder);
        EXPECT_EQ(std::vector<UCHAR>(decoder, decoder + 4), std::vector<UCHAR>(c.decoder, c.decoder + 4));
    }
}

TEST_F(ZarkdVin, ProcAmpReachesTheDecoder)
{
    const struct {
        const char* name;
        bool fieldInterrupt;
    } cases[] = {{"at once", false}, {"at the next field", true}};
    UCHAR request[4] = {128, 128, 128, 128};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZarSetIntMode(ext_, ZAR_INT_FIELD, c.fieldInterrupt);
        request[1] += 8;
        ASSERT_EQ(Send(IOCTL_ZAR_VIN_SET_PROC_AMP, request, sizeof(request), nullptr, 0).status, STATUS_SUCCESS);
        RunFields(1);  // the decoder writes do not wait for the bus
        UCHAR expected[4];
        ZarVinProcAmpDecoderValues(ext_, request, expected);
        sim::VideoDecoder& decoder = Board().Decoder();
        EXPECT_EQ(decoder.Register(0x0A), expected[0]);
        EXPECT_EQ(decoder.Register(0x0B), expected[1]);
        EXPECT_EQ(decoder.Register(0x0C), expected[2]);
        EXPECT_EQ(decoder.Register(0x0D), expected[3]);

        UCHAR got[4] = {};
        ASSERT_EQ(Send(IOCTL_ZAR_VIN_GET_PROC_AMP, nullptr, 0, got, sizeof(got)).status, STATUS_SUCCESS);
        EXPECT_EQ(std::vector<UCHAR>(got, got + 4), std::vector<UCHAR>(request, request + 4));
    }

    // A decoder re-initialisation puts its defaults back; the next proc amp
    // writes its values again even though they did not change.
    ZarSetIntMode(ext_, ZAR_INT_FIELD, FALSE);
    ASSERT_EQ(ZarSaa7113Init(ext_), STATUS_SUCCESS);
    ASSERT_EQ(Send(IOCTL_ZAR_VIN_SET_PROC_AMP, request, sizeof(request), nullptr, 0).status, STATUS_SUCCESS);
    RunFields(1);
    UCHAR expected[4];
    ZarVinProcAmpDecoderValues(ext_, request, expected);
    EXPECT_EQ(Board().Decoder().Register(0x0A), expected[0]);
    EXPECT_EQ(Board().Decoder().Register(0x0B), expected[1]);
}

TEST_F(ZarkdVin, StandardsWordIsZeroOnA625LineBoard)
{
    const struct {
        ULONG standard, word, kept;
    } cases[] = {{525, 1, 1}, {625, 1, 0}, {525, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.standard);
        ext_->Standard = c.standard;
        ULONG word = c.word;
        ASSERT_EQ(Send(IOCTL_ZAR_VIN_SET_STANDARDS, &word, sizeof(word), &word, sizeof(word)).status, STATUS_SUCCESS);
        ULONG got = 99;
        ASSERT_EQ(Send(IOCTL_ZAR_VIN_GET_STANDARDS, &got, sizeof(got), &got, sizeof(got)).status, STATUS_SUCCESS);
        EXPECT_EQ(got, c.kept);
    }
}

}  // namespace

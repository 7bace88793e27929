// The board's audio from user mode on the virtual clock: a tone played on a
// track through the play DMA comes back through the loop-back, the record
// ring, the VU meters, the codec and DSP programming, the audio lock
// between the two users, and the pure rules (slots, VU filter, gains).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "drivers/board/zar_driver.h"
#include "drivers/board/zar_isr.h"
#include "include/zar_audio_hw.h"
#include "tests/drivers/board/zarkd_ioctl_machine.h"

namespace {

using namespace zar_audio_hw;

// ---- pure rules ----

TEST(ZarkdAudioRules, TrackMasksGiveSlotsByPairsAndBankAIsNeverEmpty)
{
    struct Row {
        ULONG mask, forced;
        LONG slot[8];
        ULONG countA, countB;
    } rows[] = {
        {0x00, 0x01, {0, 1, -1, -1, -1, -1, -1, -1}, 2, 0},
        {0x01, 0x01, {0, 1, -1, -1, -1, -1, -1, -1}, 2, 0},
        {0x04, 0x04, {-1, -1, 0, 1, -1, -1, -1, -1}, 2, 0},
        {0x0F, 0x0F, {0, 1, 2, 3, -1, -1, -1, -1}, 4, 0},
        {0x40, 0x41, {0, 1, -1, -1, -1, -1, 0, 1}, 2, 2},
        {0xFF, 0xFF, {0, 1, 2, 3, 0, 1, 2, 3}, 4, 4},
        {0x1F0, 0xF1, {0, 1, -1, -1, 0, 1, 2, 3}, 2, 4},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.mask);
        LONG slot[8];
        ULONG count[2];
        EXPECT_EQ(ZarAudCalcSlots(r.mask, slot, count), r.forced);
        for (int t = 0; t < 8; ++t) EXPECT_EQ(slot[t], r.slot[t]) << "track " << t;
        EXPECT_EQ(count[0], r.countA);
        EXPECT_EQ(count[1], r.countB);
    }
}

TEST(ZarkdAudioRules, SlotListsPlayTheBankThenRecordAndEndOnTheirLastEntry)
{
    LONG slot[8];
    ULONG count[2];
    ZarAudCalcSlots(0x3F, slot, count);  // bank A 0-3, bank B tracks 4, 5
    ULONG list[16];
    ASSERT_EQ(ZarAudBuildSlotList(list, 0, slot, 0), 4u);
    EXPECT_EQ(list[0], PlaySlot(0));
    EXPECT_EQ(list[3], PlaySlot(3) | kSlotEnd);
    EXPECT_EQ(ZarAudBuildSlotList(list, 1, slot, 0), 2u);
    EXPECT_EQ(list[1], PlaySlot(5) | kSlotEnd);
    ASSERT_EQ(ZarAudBuildSlotList(list, 1, slot, 2), 2u);  // record only
    EXPECT_EQ(list[0], RecordSlot(0));
    EXPECT_EQ(list[1], RecordSlot(1) | kSlotEnd);
    ASSERT_EQ(ZarAudBuildSlotList(list, 1, slot, 3), 4u);  // bank B, then record
    EXPECT_EQ(list[1], PlaySlot(5));
    EXPECT_EQ(list[3], RecordSlot(1) | kSlotEnd);
}

TEST(ZarkdAudioRules, VuFilterFollowsRisesAtOnceFallsByHalvesAndHoldsThePeak)
{
    ZAR_AUDIO_VU_PAIR pair{};
    struct Step {
        ULONG peak, level, hold;
    } steps[] = {
        {100, 12800, 12800},  // rise: taken at once
        {0, 6400, 12800},     // fall: half way each field
        {0, 3200, 12800},
        {20, 2880, 12800},    // below the level: averaged with it
        {255, 32640, 32640},
        {255, 32640, 32640},  // equal counts as not above: averaged to itself
    };
    for (const Step& s : steps) {
        ZarAudVuFilter(&pair, s.peak);
        EXPECT_EQ(pair.Level, s.level) << "peak " << s.peak;
        EXPECT_EQ(pair.Hold, s.hold) << "peak " << s.peak;
    }
}

TEST(ZarkdAudioRules, GainTablesMeetTheirFixedPointsAndGainsStayInRange)
{
    static ZAR_AUDIO_USERS_STATE users;
    ZarAudBuildGainTables(&users);
    EXPECT_EQ(users.LevelGain[0], 0);
    EXPECT_EQ(users.LevelGain[192], 8192);
    EXPECT_EQ(users.LevelGain[255], 32768);
    // Q13 cannot tell the lowest levels apart: the table only never falls.
    for (int i = 1; i < 256; ++i) EXPECT_GE(users.LevelGain[i], users.LevelGain[i - 1]) << i;
    EXPECT_EQ(users.TrimGain[0], 0);
    EXPECT_EQ(users.TrimGain[255], 131071);
    struct Pan {
        ULONG master, pan;
        ULONG left, right;
    } pans[] = {
        {255, 0, 4095, 0},        // hard left; master x pan needs all 32 bits unsigned
        {255, 255, 0, 4095},
        {255, 128, 4095, 4095},   // centre: both at full
        {0, 128, 0, 0},
        {128, 0, 2055, 0},
    };
    for (const Pan& p : pans) {
        EXPECT_EQ(ZarAudTrackGain(&users, p.master, p.pan, false), p.left) << p.master << "/" << p.pan;
        EXPECT_EQ(ZarAudTrackGain(&users, p.master, p.pan, true), p.right) << p.master << "/" << p.pan;
    }
    struct Out {
        ULONG level, mult, gain;
    } outs[] = {
        {192, 0x10000, 8192},
        {192, 0x8000, 4096},
        {255, 0x10000, 32768},
        {255, 0x20000, 65536},
        {255, 0x40000, 0x1FFFF},      // clamped, not wrapped
        {255, 0xFFFFFFFF, 0x1FFFF},   // a product beyond 32 bits is clamped too
        {0, 0x40000, 0},
    };
    for (const Out& o : outs) EXPECT_EQ(ZarAudOutputGain(&users, o.level, o.mult), o.gain) << o.level << "/" << o.mult;
}

TEST(ZarkdAudioRules, SmoothingMovesAtMostEightLevelsOrAQuarterOfUnityAPass)
{
    struct Row {
        ULONG from, to, level;
    } levels[] = {{100, 140, 108}, {140, 100, 132}, {100, 105, 105}, {105, 100, 100}, {7, 7, 7}};
    for (const Row& r : levels) EXPECT_EQ(ZarAudStepLevel(r.from, r.to), r.level) << r.from << "->" << r.to;
    // A change of 40 levels takes five passes.
    ULONG level = 100, passes = 0;
    while (level != 140) level = ZarAudStepLevel(level, 140), ++passes;
    EXPECT_EQ(passes, 5u);
    EXPECT_EQ(ZarAudStepMult(0x10000, 0x20000), 0x11000u);
    EXPECT_EQ(ZarAudStepMult(0x10000, 0x10800), 0x10800u);
}

// ---- on the board ----

class ZarkdAudio : public ZarkdIoctlMachine {
protected:
    static constexpr ULONG kHalfSamples = ZAR_AUDIO_SAMPLES_DEFAULT / 2;

    void SetUp() override
    {
        ZarkdIoctlMachine::SetUp();
        if (HasFatalFailure()) return;
        ULONG io[4] = {0, 0, 0, 0};
        ASSERT_EQ(Send(IOCTL_ZAR_FLEX_DOWNLOAD, io, sizeof(io), io, sizeof(io)).status, STATUS_SUCCESS);
        ASSERT_EQ(Send(IOCTL_ZAR_POST_FPGA_INIT, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
        for (HANDLE& e : events_) e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }

    // The record DPC, run at the level a DPC runs at.
    void RunRecordDpc()
    {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        ZarDpcForAudioRecord(nullptr, ext_, nullptr, nullptr);
        KeLowerIrql(old);
    }
    void TearDown() override
    {
        for (HANDLE e : events_)
            if (e != nullptr) CloseHandle(e);
        ZarkdIoctlMachine::TearDown();
    }

    sim::Board& Board() { return *built_.boards[0]; }
    void RunFields(uint64_t fields)
    {
        const uint64_t target = Board().Clock().FieldCount() + fields;
        while (Board().Clock().FieldCount() < target) nt::ClockRunFor(1000000);
        nt::ClockRunUntilIdle();
    }
    static ULONG U(const void* p) { return ULONG(reinterpret_cast<ULONG_PTR>(p)); }

    NTSTATUS SetTrack(ULONG track, ULONG mask, const ZAR_AUDIO_TRACK_CONTROL& control)
    {
        ULONG in[3] = {track, U(&control), mask};
        return Send(IOCTL_ZAR_AUD_SET_TRACK_CONTROL, in, sizeof(in), nullptr, 0).status;
    }
    NTSTATUS RegisterEvents()
    {
        ULONG in[6];
        for (int i = 0; i < 6; ++i) in[i] = U(events_[i]);
        return Send(IOCTL_ZAR_AUD_REGISTER_EVENTS, in, sizeof(in), nullptr, 0).status;
    }
    NTSTATUS PutWave(ULONG track, ULONG half, const std::vector<int16_t>& samples, ULONG marker = 1)
    {
        ZAR_AUDIO_WAVE_DATA block{};
        block.Track = track;
        block.Half = half;
        block.ByteCount = ULONG(samples.size() * 2);
        block.Samples = U(samples.data());
        block.FilledMarker = marker;
        return Send(IOCTL_ZAR_AUD_PUT_WAVE_DATA, &block, sizeof(block), nullptr, 0).status;
    }
    NTSTATUS Mask(ULONG mask)
    {
        ULONG in[4] = {mask, 0, 0, 0};
        return Send(IOCTL_ZAR_AUD_SET_ACTIVE_TRACK_MASK, in, sizeof(in), nullptr, 0).status;
    }
    NTSTATUS Play(ULONG state, ULONG wait = 1)
    {
        ZAR_AUDIO_PLAY_COMMAND c{};
        c.State = state;
        c.FixedSpeed = 1;
        c.EndField = 1000000;
        c.Wait = wait;
        return Send(IOCTL_ZAR_AUD_PLAY_COMMAND, &c, sizeof(c), &c, sizeof(c)).status;
    }
    NTSTATUS Record(ULONG command)
    {
        ZAR_AUDIO_RECORD_COMMAND c{};
        c.Command = command;
        return Send(IOCTL_ZAR_AUD_RECORD_COMMAND, &c, sizeof(c), &c, sizeof(c)).status;
    }
    NTSTATUS Source(ULONG source) { return Send(IOCTL_ZAR_AUD_SET_SOURCE, &source, 4, nullptr, 0).status; }

    // The caller's record ring: eight half-sized buffers, no event.
    struct Ring {
        std::vector<std::vector<uint8_t>> buffers = std::vector<std::vector<uint8_t>>(8, std::vector<uint8_t>(ZAR_AUDIO_REC_HALF_SIZE));
        ZAR_AUDIO_REC_BLOCK block{};
        // The buffer that holds a sequence number, or null.
        const uint8_t* Holding(LONG sequence) const
        {
            for (int i = 0; i < 8; ++i)
                if (block.Sequence[i] == sequence) return buffers[i].data();
            return nullptr;
        }
    };
    NTSTATUS SetUpRing(Ring& ring)
    {
        for (int i = 0; i < 8; ++i) ring.block.Buffer[i] = U(ring.buffers[i].data());
        return Send(IOCTL_ZAR_AUD_REC_SETUP, &ring.block, sizeof(ring.block), nullptr, 0).status;
    }

    // A tone with a whole number of cycles in each half, so the halves
    // repeat without a seam.
    static std::vector<int16_t> Tone(ULONG cycles, double amplitude)
    {
        std::vector<int16_t> s(kHalfSamples);
        for (ULONG i = 0; i < kHalfSamples; ++i)
            s[i] = int16_t(std::lround(amplitude * std::sin(2 * M_PI * cycles * i / kHalfSamples)));
        return s;
    }

    HANDLE events_[6] = {};
};

TEST_F(ZarkdAudio, ATonePlayedOnATrackComesBackThroughTheLoopBackWholeAtItsFrequencyAndLevel)
{
    ZAR_AUDIO_TRACK_CONTROL unity{};
    unity.Level = ZAR_AUDIO_LEVEL_UNITY;
    ASSERT_EQ(SetTrack(0, ZAR_TRACK_LEVEL, unity), STATUS_SUCCESS);
    ASSERT_EQ(Source(5), STATUS_SUCCESS);
    ASSERT_EQ(RegisterEvents(), STATUS_SUCCESS);
    ASSERT_EQ(Mask(0x03), STATUS_SUCCESS);
    const ULONG cycles = 171;  // 44,100 x 171 / 8,192 = 920.54 Hz at the board's first standard
    const double amplitude = 16384;
    std::vector<int16_t> tone = Tone(cycles, amplitude);
    ASSERT_EQ(PutWave(0, 0, tone), STATUS_SUCCESS);
    ASSERT_EQ(PutWave(0, 1, tone), STATUS_SUCCESS);

    // The record ring: eight buffers and an event.
    std::vector<std::vector<uint8_t>> buffers(8, std::vector<uint8_t>(ZAR_AUDIO_REC_HALF_SIZE));
    ZAR_AUDIO_REC_BLOCK ring{};
    for (int i = 0; i < 8; ++i) ring.Buffer[i] = U(buffers[i].data());
    HANDLE ringEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ring.Event = U(ringEvent);
    ASSERT_EQ(Send(IOCTL_ZAR_AUD_REC_SETUP, &ring, sizeof(ring), nullptr, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(ring.Counter, -1);
    EXPECT_EQ(ring.Sequence[3], -1);
    EXPECT_EQ(Send(IOCTL_ZAR_AUD_REC_SETUP, &ring, sizeof(ring), nullptr, 0).status, STATUS_UNSUCCESSFUL);

    if (getenv("AUDIO_TRACE")) Board().Audio().GetTrace().Enable(true);
    ASSERT_EQ(Play(ZAR_AUDIO_PLAYING), STATUS_SUCCESS);
    ASSERT_EQ(Record(ZAR_AUDIO_REC_EVENTS), STATUS_SUCCESS);
    RunFields(75);  // 1.25 s: seven record halves
    ULONG vu[20];
    ASSERT_EQ(Send(IOCTL_ZAR_AUD_GET_PLAY_VU_LEVEL, vu, sizeof(vu), vu, sizeof(vu)).status, STATUS_SUCCESS);
    ULONG recVu[4];
    ASSERT_EQ(Send(IOCTL_ZAR_AUD_GET_REC_VU_LEVEL, recVu, sizeof(recVu), recVu, sizeof(recVu)).status, STATUS_SUCCESS);
    ASSERT_EQ(Record(ZAR_AUDIO_REC_OFF), STATUS_SUCCESS);
    ASSERT_EQ(Play(ZAR_AUDIO_STOPPED), STATUS_SUCCESS);

    // Track 0 peaks at 16384 >> 7 = 128 (VU level 128 x 128); track 1 is silent; so is the right side.
    EXPECT_EQ(vu[1], 128u * 128u) << "track 0 hold";
    EXPECT_EQ(vu[3], 0u) << "track 1 hold";
    EXPECT_EQ(vu[17], 128u * 128u) << "mix left hold";
    EXPECT_EQ(vu[19], 0u) << "mix right hold";
    EXPECT_EQ(recVu[1], 128u * 128u);
    EXPECT_EQ(recVu[3], 0u);

    // The ring's buffers in sequence order, then the stop's partial half.
    ASSERT_GE(ring.Counter, 6);
    EXPECT_EQ(ring.LastSequence, ring.Counter);
    std::vector<int16_t> left, right;
    for (LONG seq = 0; seq <= ring.Counter; ++seq) {
        int index = -1;
        for (int i = 0; i < 8; ++i)
            if (ring.Sequence[i] == seq) index = i;
        if (index < 0) continue;  // overwritten by a later lap
        ULONG bytes = seq == ring.Counter ? ring.LastBytes : ZAR_AUDIO_REC_HALF_SIZE;
        const auto* s = reinterpret_cast<const int16_t*>(buffers[index].data());
        if (seq < ring.Counter - 7) continue;
        for (ULONG i = 0; i + 1 < bytes / 2; i += 2) {
            left.push_back(s[i]);
            right.push_back(s[i + 1]);
        }
    }
    // From the first sound to the end: every sample follows the tone's
    // recurrence x[n+1] = 2 cos(w) x[n] - x[n-1], so nothing was dropped or
    // repeated, and the level and frequency are the tone's.
    size_t first = 0;
    while (first < left.size() && left[first] == 0) ++first;
    ASSERT_LT(first + 4 * kHalfSamples, left.size());
    const double w = 2 * M_PI * cycles / kHalfSamples;
    size_t breaks = 0;
    for (size_t n = first + 2; n < left.size(); ++n)
        if (std::fabs(left[n] - (2 * std::cos(w) * left[n - 1] - left[n - 2])) > 4) ++breaks;
    EXPECT_EQ(breaks, 0u);
    double power = 0, crossings = 0;
    const size_t span = 4 * kHalfSamples;
    for (size_t n = first + 1; n <= first + span; ++n) {
        power += double(left[n]) * left[n];
        if ((left[n - 1] < 0) != (left[n] < 0)) ++crossings;
    }
    double levelDb = 10 * std::log10(power / span) - 20 * std::log10(amplitude / std::sqrt(2.0));
    EXPECT_NEAR(levelDb, 0.0, 0.1);
    EXPECT_NEAR(crossings / 2 / (double(span) / 44100), 44100.0 * cycles / kHalfSamples, 2.0);
    for (int16_t r : right) ASSERT_EQ(r, 0);
    CloseHandle(ringEvent);
    EXPECT_EQ(Send(IOCTL_ZAR_AUD_REC_RELEASE, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
}

// The audio standard an application sets is the rate the board plays at,
// from the next few milliseconds on, also while it plays: measured against
// the machine's clock, the mix carries the standard's sample frames a
// second and the tone the pitch of that rate. The board starts at
// standard 1.
TEST_F(ZarkdAudio, EachAudioStandardPlaysAtItsRateOnTheMachinesClock)
{
    ULONG standard = ~0u;
    ASSERT_EQ(Send(IOCTL_ZAR_GET_AUDIO_STANDARDS, nullptr, 0, &standard, 4).status, STATUS_SUCCESS);
    EXPECT_EQ(standard, 1u);
    EXPECT_EQ(Board().Audio().SampleRate(), 44100u);
    ZAR_AUDIO_TRACK_CONTROL unity{};
    unity.Level = ZAR_AUDIO_LEVEL_UNITY;
    ASSERT_EQ(SetTrack(0, ZAR_TRACK_LEVEL, unity), STATUS_SUCCESS);
    ASSERT_EQ(RegisterEvents(), STATUS_SUCCESS);
    ASSERT_EQ(Mask(0x03), STATUS_SUCCESS);
    const ULONG cycles = 171;  // a half of 8,192 frames
    const std::vector<int16_t> tone = Tone(cycles, 16384);
    ASSERT_EQ(PutWave(0, 0, tone), STATUS_SUCCESS);
    ASSERT_EQ(PutWave(0, 1, tone), STATUS_SUCCESS);
    ASSERT_EQ(Play(ZAR_AUDIO_PLAYING), STATUS_SUCCESS);
    RunFields(5);
    const struct {
        ULONG standard;
        double rate;
    } rows[] = {{0, 48000}, {3, 22050}, {1, 44100}, {2, 32000}, {0, 48000}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.standard);
        ASSERT_EQ(Send(IOCTL_ZAR_SET_AUDIO_STANDARDS, &row.standard, 4, nullptr, 0).status, STATUS_SUCCESS);
        ASSERT_EQ(Send(IOCTL_ZAR_GET_AUDIO_STANDARDS, nullptr, 0, &standard, 4).status, STATUS_SUCCESS);
        EXPECT_EQ(standard, row.standard);
        RunFields(1);  // the rate changes at the unit's next tick of 240 frames
        const_cast<std::vector<int16_t>&>(Board().Audio().Mix()).clear();
        Board().Audio().KeepMix(true);
        const uint64_t fromNs = nt::ClockNow(), fromFrames = Board().Audio().Frames();
        RunFields(120);  // two seconds
        const double seconds = double(nt::ClockNow() - fromNs) / 1e9;
        const double frames = double(Board().Audio().Frames() - fromFrames);
        Board().Audio().KeepMix(false);
        // Frames move in ticks of 240: the count is within one tick of the rate's.
        EXPECT_NEAR(frames, row.rate * seconds, 240.0);
        const std::vector<int16_t>& mix = Board().Audio().Mix();
        double crossings = 0;
        for (size_t i = 2; i < mix.size(); i += 2)
            if ((mix[i - 2] < 0) != (mix[i] < 0)) ++crossings;
        const double hz = crossings / 2 / seconds, expected = row.rate * cycles / kHalfSamples;
        EXPECT_NEAR(hz, expected, expected * 0.005);
    }
    EXPECT_TRUE(ext_->AudioEngine.PlayDmaRunning) << "no half ran dry";
    ASSERT_EQ(Play(ZAR_AUDIO_STOPPED), STATUS_SUCCESS);
}

TEST_F(ZarkdAudio, PlayNeedsItsEventsAndAHalfLeftUnfilledStopsThePlay)
{
    ASSERT_EQ(Mask(0x03), STATUS_SUCCESS);
    EXPECT_EQ(Play(ZAR_AUDIO_PLAYING), STATUS_UNSUCCESSFUL);  // no half events yet
    ASSERT_EQ(RegisterEvents(), STATUS_SUCCESS);
    std::vector<int16_t> tone = Tone(10, 1000);
    ASSERT_EQ(PutWave(0, 0, tone), STATUS_SUCCESS);
    ASSERT_EQ(PutWave(0, 1, tone, 0), STATUS_SUCCESS);  // half 1 marked empty
    ASSERT_EQ(Play(ZAR_AUDIO_PLAYING), STATUS_SUCCESS);
    EXPECT_EQ(Play(ZAR_AUDIO_PLAYING, 0), STATUS_UNSUCCESSFUL) << "already playing";
    RunFields(15);  // half 0 (171 ms) has played: the DPC signals half B's event
    EXPECT_TRUE(ext_->AudioEngine.PlayDmaRunning);
    EXPECT_EQ(WaitForSingleObject(events_[ZAR_AUDIO_EVENT_PLAY_HALF_B], 0), WAIT_OBJECT_0);
    RunFields(15);  // half 1 played with its marker 0: the feed ran dry
    EXPECT_FALSE(ext_->AudioEngine.PlayDmaRunning);
    EXPECT_EQ(ext_->AudioEngine.PlayState.State, ZAR_AUDIO_STOPPED);
}

TEST_F(ZarkdAudio, BadWaveDataAndDmaSizesAreRefusedWithoutTouchingTheBuffers)
{
    ASSERT_EQ(Mask(0x03), STATUS_SUCCESS);
    std::vector<int16_t> tooLong(kHalfSamples + 1, 1);
    EXPECT_EQ(PutWave(0, 0, tooLong), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PutWave(8, 0, Tone(1, 10)), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(PutWave(4, 0, Tone(1, 10)), STATUS_UNSUCCESSFUL) << "track not in use";
    ZAR_AUDIO_WAVE_DATA block{};
    block.ByteCount = 64;
    block.Samples = U(noAccess_);
    EXPECT_EQ(Send(IOCTL_ZAR_AUD_PUT_WAVE_DATA, &block, sizeof(block), nullptr, 0).status, STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(Send(IOCTL_ZAR_AUD_PUT_WAVE_DATA, noAccess_, sizeof(block), nullptr, 0).status, STATUS_ACCESS_VIOLATION);
    auto* bank = static_cast<const int16_t*>(ext_->AudioEngine.Play[0].Va);
    for (ULONG i = 0; i < 64; ++i) ASSERT_EQ(bank[i], 0);

    struct Row {
        ULONG samples;
        NTSTATUS status;
        ULONG size;
    } rows[] = {
        {0, STATUS_SUCCESS, ZAR_AUDIO_SAMPLES_DEFAULT * 2 * 2},  // 0 keeps the count
        {1024, STATUS_SUCCESS, 1024 * 2 * 2},
        {65536, STATUS_SUCCESS, 0x40000},                       // the whole bank buffer
        {65538, STATUS_INVALID_PARAMETER, 0x40000},
        {0x80000000, STATUS_INVALID_PARAMETER, 0x40000},
    };
    for (const Row& r : rows) {
        ULONG io = r.samples;
        EXPECT_EQ(Send(IOCTL_ZAR_AUD_CALC_PLAY_DMA_SIZE, &io, 4, &io, 4).status, r.status) << r.samples;
        EXPECT_EQ(ext_->AudioEngine.Play[0].Size, r.size) << r.samples;
    }
}

// A mask is sized at the sample count in force: one whose banks would
// outgrow the bank buffer is refused and the slots stay as they were; a
// track clear then zeroes exactly its own slot of the whole bank.
TEST_F(ZarkdAudio, AMaskWhoseBanksWouldOutgrowTheBufferIsRefusedAndATrackClearKeepsToItsSlot)
{
    ASSERT_EQ(Mask(0x03), STATUS_SUCCESS);
    ULONG samples = 65536;
    ASSERT_EQ(Send(IOCTL_ZAR_AUD_CALC_PLAY_DMA_SIZE, &samples, 4, &samples, 4).status, STATUS_SUCCESS);
    ASSERT_EQ(samples, ZAR_AUDIO_PLAY_BUFFER_SIZE);
    const ZAR_AUDIO_ENGINE_STATE& a = ext_->AudioEngine;
    for (ULONG mask : {0xFFu, 0x0Fu, 0xF3u}) {
        EXPECT_EQ(Mask(mask), STATUS_INVALID_PARAMETER) << std::hex << mask;
        EXPECT_EQ(a.ActiveTrackMask, 0x03u);
        EXPECT_EQ(a.Play[0].Slots, 2u);
        EXPECT_EQ(a.Play[1].Slots, 0u);
        EXPECT_EQ(a.Slot[2], -1);
        EXPECT_EQ(a.Play[0].Size, ZAR_AUDIO_PLAY_BUFFER_SIZE);
    }
    ASSERT_EQ(Mask(0x33), STATUS_SUCCESS) << "two slots a bank still fit";
    EXPECT_EQ(a.Play[1].Size, ZAR_AUDIO_PLAY_BUFFER_SIZE);

    // Both banks full of marks, halves whole: track t's sample i is 100 t + i % 97 + 1.
    const ULONG half = 65536 / 2;
    for (ULONG t : {0u, 1u, 4u, 5u}) {
        std::vector<int16_t> marks(half);
        for (ULONG i = 0; i < half; ++i) marks[i] = int16_t(100 * t + i % 97 + 1);
        ASSERT_EQ(PutWave(t, 0, marks), STATUS_SUCCESS) << t;
        ASSERT_EQ(PutWave(t, 1, marks), STATUS_SUCCESS) << t;
    }
    ULONG track = 4;
    ASSERT_EQ(Send(IOCTL_ZAR_AUD_CLEAR_TRACK, &track, 4, nullptr, 0).status, STATUS_SUCCESS);
    auto* bankA = static_cast<const int16_t*>(a.Play[0].Va);
    auto* bankB = static_cast<const int16_t*>(a.Play[1].Va);
    size_t wrong = 0;
    for (ULONG i = 0; i < 65536; ++i) {
        wrong += bankA[2 * i] != int16_t(0 + (i % half) % 97 + 1);
        wrong += bankA[2 * i + 1] != int16_t(100 + (i % half) % 97 + 1);
        wrong += bankB[2 * i] != 0;
        wrong += bankB[2 * i + 1] != int16_t(500 + (i % half) % 97 + 1);
    }
    EXPECT_EQ(wrong, 0u);
    track = 2;
    EXPECT_EQ(Send(IOCTL_ZAR_AUD_CLEAR_TRACK, &track, 4, nullptr, 0).status, STATUS_UNSUCCESSFUL) << "no slot";
    track = 0xFFFFFFFF;
    ASSERT_EQ(Send(IOCTL_ZAR_AUD_CLEAR_TRACK, &track, 4, nullptr, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(std::count(bankA, bankA + ZAR_AUDIO_PLAY_BUFFER_SIZE / 2, 0), LONG(ZAR_AUDIO_PLAY_BUFFER_SIZE / 2));
    EXPECT_EQ(std::count(bankB, bankB + ZAR_AUDIO_PLAY_BUFFER_SIZE / 2, 0), LONG(ZAR_AUDIO_PLAY_BUFFER_SIZE / 2));
}

// The stop hands the partly recorded half to the ring with the bytes the
// record DMA's position gives, less the 8 still in the bridge.
TEST_F(ZarkdAudio, TheRecordStopReportsThePartHalfByTheDmaPosition)
{
    Board().Audio().SetAnalogueInput([](uint64_t frame, int side) { return int16_t(side ? -int(frame % 20000) : frame % 20000); });
    Ring ring;
    ASSERT_EQ(SetUpRing(ring), STATUS_SUCCESS);
    ASSERT_EQ(Record(ZAR_AUDIO_REC_EVENTS), STATUS_SUCCESS);
    RunFields(13);
    const ULONG position = Board().Bridge().Active(kRecordCurrent);
    const ULONG half = ext_->Audio.RecDmaHalfSize;
    ASSERT_EQ(half, ZAR_AUDIO_REC_HALF_SIZE);
    ASSERT_GT(position % half, 8u);
    ASSERT_EQ(Record(ZAR_AUDIO_REC_OFF), STATUS_SUCCESS);
    EXPECT_EQ(ring.block.LastBytes, position % half - 8);
    EXPECT_EQ(ring.block.LastSequence, ring.block.Counter);
    const uint8_t* last = ring.Holding(ring.block.Counter);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(std::memcmp(last, ext_->AudioEngine.Rec.Va + position / half * half, ring.block.LastBytes), 0);
    EXPECT_EQ(Send(IOCTL_ZAR_AUD_REC_RELEASE, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
}

// A ring set-up that fails part way gives back what it locked and leaves
// the ring free: the next set-up is accepted and records whole halves.
TEST_F(ZarkdAudio, ARingSetUpThatFailsLeavesTheRingFreeForTheNext)
{
    struct Fault {
        const char* what;
        int zeroBuffer;  // -1: none
        ULONG event;     // 0: none
        NTSTATUS status;
    };
    const Fault faults[] = {
        {"the first buffer missing", 0, 0, STATUS_INVALID_PARAMETER},
        {"the last buffer missing", 7, 0, STATUS_INVALID_PARAMETER},
        {"an event handle that names nothing", -1, 0x7FFC, STATUS_INVALID_HANDLE},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.what);
        Ring bad;
        for (int i = 0; i < 8; ++i) bad.block.Buffer[i] = U(bad.buffers[i].data());
        if (f.zeroBuffer >= 0) bad.block.Buffer[f.zeroBuffer] = 0;
        bad.block.Event = f.event;
        EXPECT_EQ(Send(IOCTL_ZAR_AUD_REC_SETUP, &bad.block, sizeof(bad.block), nullptr, 0).status, f.status);

        Ring ring;
        ASSERT_EQ(SetUpRing(ring), STATUS_SUCCESS);
        ASSERT_EQ(Record(ZAR_AUDIO_REC_EVENTS), STATUS_SUCCESS);
        RunFields(75);  // 1.25 s: several record halves
        ASSERT_EQ(Record(ZAR_AUDIO_REC_OFF), STATUS_SUCCESS);
        EXPECT_GE(ring.block.Counter, 2) << "whole halves reached the ring";
        for (LONG sequence = 0; sequence <= ring.block.Counter; ++sequence)
            EXPECT_NE(ring.Holding(sequence), nullptr) << "half " << sequence;
        EXPECT_EQ(Send(IOCTL_ZAR_AUD_REC_RELEASE, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
    }
}

// Two half crossings before one DPC: both halves reach the ring, in order.
TEST_F(ZarkdAudio, TwoHalvesCompletedBeforeOneRecordDpcBothReachTheRing)
{
    Ring ring;
    ASSERT_EQ(SetUpRing(ring), STATUS_SUCCESS);
    ASSERT_EQ(Record(ZAR_AUDIO_REC_EVENTS), STATUS_SUCCESS);
    PUCHAR region = ext_->AudioEngine.Rec.Va;
    const ULONG half = ext_->Audio.RecDmaHalfSize;
    std::memset(region, 0x11, half);
    std::memset(region + half, 0x22, half);
    // What the interrupt leaves after two crossings (0 to 1, 1 to 0) whose DPC has not run yet.
    ext_->AudioRecHalfCounter += 2;
    ext_->AudioRecHalf = 0;
    ext_->AudioRecHalfComplete = 1;
    RunRecordDpc();
    ASSERT_EQ(ring.block.Counter, 1);
    ASSERT_NE(ring.Holding(0), nullptr);
    ASSERT_NE(ring.Holding(1), nullptr);
    EXPECT_EQ(ring.Holding(0)[0], 0x11);
    EXPECT_EQ(ring.Holding(0)[half - 1], 0x11);
    EXPECT_EQ(ring.Holding(1)[0], 0x22);
    EXPECT_EQ(ring.block.Next, 2u);
    RunRecordDpc();
    EXPECT_EQ(ring.block.Counter, 1) << "nothing new: nothing taken";
    ASSERT_EQ(Record(ZAR_AUDIO_REC_OFF), STATUS_SUCCESS);
    EXPECT_EQ(Send(IOCTL_ZAR_AUD_REC_RELEASE, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
}

// The ring block is the caller's own memory, passed by address: at any byte
// offset it is set up, filled and released as an aligned one is, and a
// counter the caller left at the top of its range wraps to the bottom.
TEST_F(ZarkdAudio, ARingBlockAtAnyByteOffsetTakesItsHalvesAndItsCounterWraps)
{
    struct Case {
        size_t offset;
        LONG counterBefore;  // what the caller writes into Counter after the set-up
        LONG firstTaken;
    };
    const Case cases[] = {
        {0, -1, 0}, {1, -1, 0}, {2, 41, 42}, {3, 0x7FFFFFFF, LONG(0x80000000u)},
    };
    const ULONG half = ext_->Audio.RecDmaHalfSize;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "block at offset " << c.offset << ", counter " << c.counterBefore);
        Ring ring;
        for (int i = 0; i < 8; ++i) ring.block.Buffer[i] = U(ring.buffers[i].data());
        alignas(8) uint8_t bytes[sizeof(ZAR_AUDIO_REC_BLOCK) + 8] = {};
        uint8_t* at = bytes + c.offset;
        std::memcpy(at, &ring.block, sizeof(ring.block));
        ASSERT_EQ(Send(IOCTL_ZAR_AUD_REC_SETUP, at, sizeof(ring.block), nullptr, 0).status, STATUS_SUCCESS);
        std::memcpy(&ring.block, at, sizeof(ring.block));
        EXPECT_EQ(ring.block.Counter, -1);
        EXPECT_EQ(ring.block.Next, 0u);
        for (LONG s : ring.block.Sequence) EXPECT_EQ(s, -1);
        std::memcpy(at + offsetof(ZAR_AUDIO_REC_BLOCK, Counter), &c.counterBefore, sizeof(LONG));

        ASSERT_EQ(Record(ZAR_AUDIO_REC_EVENTS), STATUS_SUCCESS);
        PUCHAR region = ext_->AudioEngine.Rec.Va;
        std::memset(region, 0x11, half);
        std::memset(region + half, 0x22, half);
        ext_->AudioRecHalfCounter += 2;
        ext_->AudioRecHalf = 0;
        ext_->AudioRecHalfComplete = 1;
        RunRecordDpc();
        std::memcpy(&ring.block, at, sizeof(ring.block));
        EXPECT_EQ(ring.block.Counter, LONG(ULONG(c.firstTaken) + 1));
        EXPECT_EQ(ring.block.Next, 2u);
        ASSERT_NE(ring.Holding(c.firstTaken), nullptr);
        ASSERT_NE(ring.Holding(LONG(ULONG(c.firstTaken) + 1)), nullptr);
        EXPECT_EQ(ring.Holding(c.firstTaken)[half - 1], 0x11);
        EXPECT_EQ(ring.Holding(LONG(ULONG(c.firstTaken) + 1))[0], 0x22);
        EXPECT_EQ(bytes[c.offset + sizeof(ZAR_AUDIO_REC_BLOCK)], 0) << "nothing written past the block";
        if (c.offset > 0) {
            EXPECT_EQ(bytes[c.offset - 1], 0) << "nothing written before the block";
        }
        ASSERT_EQ(Record(ZAR_AUDIO_REC_OFF), STATUS_SUCCESS);
        ASSERT_EQ(Send(IOCTL_ZAR_AUD_REC_RELEASE, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
    }
    // The next ordinary use: an aligned ring set up and released again.
    Ring ring;
    ASSERT_EQ(SetUpRing(ring), STATUS_SUCCESS);
    EXPECT_EQ(ring.block.Counter, -1);
    EXPECT_EQ(Send(IOCTL_ZAR_AUD_REC_RELEASE, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
}

// ---- a record stop near a half boundary ----

// The record DPC the test holds back: while armed, a crossing past the
// half counter it names is noted and left for the test to run; earlier
// crossings run as they come.
struct HeldRecordDpc {
    PZAR_DEVICE_EXTENSION ext = nullptr;
    ULONG holdFrom = ~0u;  // the half counter from which a DPC is held
    std::atomic<ULONG> held{0};
};
HeldRecordDpc g_heldRecordDpc;

void HoldingRecordDpc(PKDPC dpc, PVOID context, PVOID a1, PVOID a2)
{
    auto* ext = static_cast<PZAR_DEVICE_EXTENSION>(context);
    if (ext->AudioRecHalfCounter >= g_heldRecordDpc.holdFrom) {
        ++g_heldRecordDpc.held;
        return;
    }
    ZarDpcForAudioRecord(dpc, context, a1, a2);
}

class ZarkdAudioRecordStop : public ZarkdAudio {
protected:
    static constexpr ULONG kFrameBytes = 4;       // 16-bit stereo
    static constexpr ULONG kTickBytes = 240 * 4;  // the audio unit moves 240 frames at a time

    void SetUp() override
    {
        ZarkdAudio::SetUp();
        if (HasFatalFailure()) return;
        // Every frame names itself: left the low 16 bits of the unit's frame
        // count, right the next 16, so a frame lost, repeated or out of
        // order shows in the recording, and its first frame shows when the
        // record began.
        Board().Audio().SetAnalogueInput(
            [](uint64_t frame, int side) { return int16_t(uint16_t(side ? frame >> 16 : frame)); });
    }
    void TearDown() override
    {
        RestoreRecordDpc();
        ZarkdAudio::TearDown();
    }
    void HoldRecordDpcFrom(ULONG counter)
    {
        g_heldRecordDpc.ext = ext_;
        g_heldRecordDpc.holdFrom = counter;
        g_heldRecordDpc.held = 0;
        KeInitializeDpc(&ext_->DpcAudioRecord, HoldingRecordDpc, ext_);
    }
    void RestoreRecordDpc()
    {
        if (ext_ != nullptr) KeInitializeDpc(&ext_->DpcAudioRecord, ZarDpcForAudioRecord, ext_);
        g_heldRecordDpc.holdFrom = ~0u;
    }

    // What a third user sees of the record channel (100): its state word and
    // how far its DMA has come, read by byte offset as the library reads them.
    std::pair<ULONG, ULONG> RecordChannelSeen()
    {
        ZAR_CHANNEL_STATUS block{};
        block.Channel = 100;
        EXPECT_EQ(Send(IOCTL_ZAR_JPEG_PLAYLIST_QUERY, &block, sizeof(block), &block, sizeof(block)).status,
                  STATUS_SUCCESS);
        ULONG state, progress;
        std::memcpy(&state, reinterpret_cast<const UCHAR*>(&block) + 424, 4);
        std::memcpy(&progress, reinterpret_cast<const UCHAR*>(&block) + 1100, 4);
        return {state, progress};
    }
    NTSTATUS RecordOn(bool both)
    {
        ZAR_AUDIO_RECORD_COMMAND c{};
        c.Command = ZAR_AUDIO_REC_EVENTS;
        c.BothInterfaces = both ? 1 : 0;
        return Send(IOCTL_ZAR_AUD_RECORD_COMMAND, &c, sizeof(c), &c, sizeof(c)).status;
    }
    // Bytes the record DMA has written since its start, counting its laps
    // of the region through the half counter the interrupt keeps.
    uint64_t RecordedBytes(ULONG halvesAtStart) const
    {
        const ULONG half = ext_->Audio.RecDmaHalfSize;
        const ULONG position = const_cast<ZarkdAudioRecordStop*>(this)->Board().Bridge().Active(kRecordCurrent);
        const ULONG halves = ext_->AudioRecHalfCounter - halvesAtStart;
        return uint64_t(halves) * half + position % half;
    }
    // Moves the machine's clock in small steps until 'done' holds.
    template <typename Done>
    void RunUntil(Done done)
    {
        for (int step = 0; step < 20000 && !done(); ++step) {
            nt::ClockRunFor(500000);
            nt::ClockRunUntilIdle();
        }
        ASSERT_TRUE(done()) << "the recording never got there";
    }

    // What a reader of the ring takes, in sequence order up to the one
    // marked last: the frames, each as the number it carries.
    struct Taken {
        std::vector<uint32_t> frames;
        LONG halves = 0;
        std::string fault;
    };
    static Taken Read(const Ring& ring)
    {
        Taken t;
        if (ring.block.LastSequence != ring.block.Counter) {
            t.fault = "halves announced after the one marked last: last " + std::to_string(ring.block.LastSequence) +
                      ", counter " + std::to_string(ring.block.Counter);
            return t;
        }
        for (LONG seq = 0; seq <= ring.block.LastSequence; ++seq) {
            const uint8_t* data = ring.Holding(seq);
            if (data == nullptr) {
                t.fault = "half " + std::to_string(seq) + " missing from the ring";
                return t;
            }
            const ULONG bytes = seq == ring.block.LastSequence ? ring.block.LastBytes : ZAR_AUDIO_REC_HALF_SIZE;
            for (ULONG i = 0; i + kFrameBytes <= bytes; i += kFrameBytes) {
                uint16_t left, right;
                std::memcpy(&left, data + i, 2);
                std::memcpy(&right, data + i + 2, 2);
                t.frames.push_back(uint32_t(left) | uint32_t(right) << 16);
            }
            ++t.halves;
        }
        return t;
    }
    // A recording is whole when its frames follow one another from the
    // first to the last and their number is what the machine's clock says
    // the record ran: frames = seconds x rate (at 525 lines, fields x
    // 1001/60000 x rate), less the 8 bytes still in the bridge, within the
    // unit's step of 240 frames.
    static void ExpectWhole(const Taken& t, uint64_t ranNs, ULONG rate)
    {
        if (!t.fault.empty() || t.frames.empty()) {
            ADD_FAILURE() << (t.fault.empty() ? "nothing recorded" : t.fault);
            return;
        }
        size_t breaks = 0, firstBreak = 0;
        for (size_t i = 1; i < t.frames.size(); ++i)
            if (t.frames[i] != t.frames[i - 1] + 1 && breaks++ == 0) firstBreak = i;
        EXPECT_EQ(breaks, 0u) << "first break after frame " << firstBreak << " of " << t.frames.size() << ": "
                              << t.frames[firstBreak - 1] << " then " << t.frames[firstBreak];
        const double expected = double(ranNs) * rate / 1e9 - 2;
        EXPECT_NEAR(double(t.frames.size()), expected, 240.0) << "ran " << ranNs << " ns";
    }
};

// A stop that lands just before, at or just after a half boundary, with
// the DPC of the half just completed run before the stop or held until
// after it, recording from one interface or both, and a second stop after
// the first: the ring holds every half once, in order, the stop's partial
// half last, and the frames are exactly those recorded; a third user reads
// the record channel's status at the stop. Each row ends with a plain
// recording, judged whole.
TEST_F(ZarkdAudioRecordStop, AStopBesideAHalfBoundaryLeavesEveryFrameOnceInOrderWhereverTheDpcRuns)
{
    enum Where { Before, At, After };
    const char* whereName[] = {"before", "at", "after"};
    const ULONG half = ext_->Audio.RecDmaHalfSize;
    ASSERT_EQ(half, ZAR_AUDIO_REC_HALF_SIZE);
    const ULONG rate = Board().Audio().SampleRate();
    for (bool both : {false, true}) {
        for (ULONG boundary : {1u, 2u, 3u}) {
            for (Where where : {Before, At, After}) {
                for (bool held : {false, true}) {
                    SCOPED_TRACE(testing::Message() << (both ? "both interfaces" : "one interface") << ", stop "
                                                    << whereName[where] << " the end of half " << boundary
                                                    << ", DPC " << (held ? "held until after the stop" : "as it comes"));
                    Ring ring;
                    ASSERT_EQ(SetUpRing(ring), STATUS_SUCCESS);
                    const ULONG counterAtStart = ext_->AudioRecHalfCounter;
                    if (held) HoldRecordDpcFrom(counterAtStart + boundary);
                    ASSERT_EQ(RecordOn(both), STATUS_SUCCESS);
                    const uint64_t startNs = nt::ClockNow();
                    const uint64_t end = uint64_t(boundary) * half;
                    if (where == Before) {
                        RunUntil([&] { return RecordedBytes(counterAtStart) + kTickBytes >= end; });
                        ASSERT_LT(RecordedBytes(counterAtStart), end);
                    } else if (where == At) {
                        RunUntil([&] { return RecordedBytes(counterAtStart) >= end; });
                        ASSERT_LT(RecordedBytes(counterAtStart), end + kTickBytes);
                    } else {
                        RunUntil([&] { return RecordedBytes(counterAtStart) >= end + 4 * kTickBytes; });
                    }
                    if (held && where != Before) {
                        ASSERT_EQ(g_heldRecordDpc.held.load(), 1u) << "the DPC was held";
                    }
                    const auto seen = RecordChannelSeen();  // a third user only looks
                    EXPECT_EQ(seen.first, ULONG(ZAR_AUDIO_REC_EVENTS));
                    EXPECT_EQ(seen.second, Board().Bridge().Active(kRecordCurrent));
                    ASSERT_EQ(Record(ZAR_AUDIO_REC_OFF), STATUS_SUCCESS);
                    EXPECT_EQ(RecordChannelSeen(), std::make_pair(ULONG(0), ULONG(0))) << "stopped, as the looker sees it";
                    const uint64_t ranNs = nt::ClockNow() - startNs;
                    if (held) {
                        RestoreRecordDpc();
                        RunRecordDpc();  // the held DPC runs now, after the stop
                    }
                    // A second stop finds nothing recording and puts nothing in.
                    ASSERT_EQ(Record(ZAR_AUDIO_REC_OFF), STATUS_SUCCESS);
                    nt::ClockRunUntilIdle();
                    const Taken taken = Read(ring);
                    ExpectWhole(taken, ranNs, rate);
                    EXPECT_EQ(taken.halves, LONG(boundary) + (where == Before ? 0 : 1));
                    ASSERT_EQ(Send(IOCTL_ZAR_AUD_REC_RELEASE, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);

                    // The next ordinary recording: a second from one interface.
                    Ring next;
                    ASSERT_EQ(SetUpRing(next), STATUS_SUCCESS);
                    ASSERT_EQ(RecordOn(false), STATUS_SUCCESS);
                    const uint64_t nextStart = nt::ClockNow();
                    RunFields(60);
                    ASSERT_EQ(Record(ZAR_AUDIO_REC_OFF), STATUS_SUCCESS);
                    const uint64_t nextRan = nt::ClockNow() - nextStart;
                    nt::ClockRunUntilIdle();
                    ExpectWhole(Read(next), nextRan, rate);
                    ASSERT_EQ(Send(IOCTL_ZAR_AUD_REC_RELEASE, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
                    if (HasFatalFailure()) return;
                }
            }
        }
    }
}

// A stop whose record DMA has just crossed into the other half while the
// interrupt of that crossing is not yet served (a host late to its
// interrupt, or the crossing coming while the stop holds the interrupt's
// lock): the half just completed still reaches the ring ahead of the
// partial one. The crossing's interrupt, served after the stop, puts in
// nothing more. Then a plain recording is whole.
TEST_F(ZarkdAudioRecordStop, AStopBeforeTheCrossingsInterruptIsServedStillTakesTheHalfJustCompleted)
{
    const ULONG half = ext_->Audio.RecDmaHalfSize;
    const ULONG rate = Board().Audio().SampleRate();
    for (bool both : {false, true}) {
        for (ULONG boundary : {1u, 2u}) {
            SCOPED_TRACE(testing::Message() << (both ? "both interfaces" : "one interface") << ", crossing " << boundary);
            Ring ring;
            ASSERT_EQ(SetUpRing(ring), STATUS_SUCCESS);
            const ULONG counterAtStart = ext_->AudioRecHalfCounter;
            ASSERT_EQ(RecordOn(both), STATUS_SUCCESS);
            const uint64_t startNs = nt::ClockNow();
            const uint64_t end = uint64_t(boundary) * half;
            RunUntil([&] { return RecordedBytes(counterAtStart) + kTickBytes >= end; });
            ASSERT_LT(RecordedBytes(counterAtStart), end);
            // The record's interrupt held back: the crossing latches in the
            // bridge and waits there.
            ZarSetIntMode(ext_, ZAR_INT_AUDIO_RECORD, FALSE);
            const ULONG counter = ext_->AudioRecHalfCounter;
            RunUntil([&] { return Board().Bridge().Active(kRecordCurrent) % 65536 / half != (end / half - 1) % 2; });
            ASSERT_EQ(ext_->AudioRecHalfCounter, counter) << "the crossing's interrupt was served";
            ASSERT_EQ(Record(ZAR_AUDIO_REC_OFF), STATUS_SUCCESS);
            const uint64_t ranNs = nt::ClockNow() - startNs;
            ZarSetIntMode(ext_, ZAR_INT_AUDIO_RECORD, TRUE);  // now it is served
            RunFields(2);
            const Taken taken = Read(ring);
            ExpectWhole(taken, ranNs, rate);
            EXPECT_EQ(taken.halves, LONG(boundary) + 1);
            ASSERT_EQ(Send(IOCTL_ZAR_AUD_REC_RELEASE, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);

            Ring next;
            ASSERT_EQ(SetUpRing(next), STATUS_SUCCESS);
            ASSERT_EQ(RecordOn(false), STATUS_SUCCESS);
            const uint64_t nextStart = nt::ClockNow();
            RunFields(60);
            ASSERT_EQ(Record(ZAR_AUDIO_REC_OFF), STATUS_SUCCESS);
            const uint64_t nextRan = nt::ClockNow() - nextStart;
            nt::ClockRunUntilIdle();
            ExpectWhole(Read(next), nextRan, rate);
            ASSERT_EQ(Send(IOCTL_ZAR_AUD_REC_RELEASE, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
        }
    }
}

// A ring released while a record DPC is putting a half into it (the DPC
// holds the ring's lock on the interrupt context while the release comes
// from a thread): the release waits until the DPC is done with the
// caller's buffers, event and block, and then takes them back. The next
// ring is set up and filled whole.
TEST_F(ZarkdAudioRecordStop, ARingReleaseWaitsForARecordDpcPuttingAHalfIn)
{
    const ZAR_AUDIO_ENGINE_STATE& a = ext_->AudioEngine;
    Ring ring;
    ASSERT_EQ(SetUpRing(ring), STATUS_SUCCESS);
    struct Release {
        std::function<NTSTATUS()> send;
        NTSTATUS status = STATUS_PENDING;
    } release{[this] { return Send(IOCTL_ZAR_AUD_REC_RELEASE, nullptr, 0, nullptr, 0).status; }};
    KIRQL old;
    KeAcquireSpinLock(&ext_->AudioEngine.RingLock, &old);  // the DPC, in the middle of its half
    HANDLE releasing = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* r = static_cast<Release*>(p);
            r->status = r->send();
            return 0;
        },
        &release, 0, nullptr);
    ASSERT_NE(releasing, nullptr);
    // The half's copy takes its time; the machine runs on until the
    // releasing thread has done what it can.
    KeStallExecutionProcessor(2000);
    const bool intact = a.RingSetUp && a.RingBlock != nullptr && a.RingVa[0] != nullptr && a.RingMdl[0] != nullptr;
    KeReleaseSpinLock(&ext_->AudioEngine.RingLock, old);
    ASSERT_EQ(WaitForSingleObject(releasing, INFINITE), WAIT_OBJECT_0);
    CloseHandle(releasing);
    EXPECT_TRUE(intact) << "the ring was taken back under a DPC putting a half in";
    EXPECT_EQ(release.status, STATUS_SUCCESS);
    EXPECT_FALSE(a.RingSetUp);

    // The next ordinary recording.
    Ring next;
    ASSERT_EQ(SetUpRing(next), STATUS_SUCCESS);
    ASSERT_EQ(RecordOn(false), STATUS_SUCCESS);
    const uint64_t start = nt::ClockNow();
    RunFields(60);
    ASSERT_EQ(Record(ZAR_AUDIO_REC_OFF), STATUS_SUCCESS);
    const uint64_t ran = nt::ClockNow() - start;
    nt::ClockRunUntilIdle();
    ExpectWhole(Read(next), ran, Board().Audio().SampleRate());
    ASSERT_EQ(Send(IOCTL_ZAR_AUD_REC_RELEASE, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
}

// A record from both interfaces with nothing playing switches both off at
// its stop. The next render's play starts linked, its interfaces left off
// for the render's record to switch on: its sound must start with that
// record, not before. A third user reads the play channel's status meanwhile.
TEST_F(ZarkdAudioRecordStop, ARecordFromBothInterfacesLeavesNeitherOnSoTheNextLinkedPlayStartsWithItsRecord)
{
    ZAR_AUDIO_TRACK_CONTROL unity{};
    unity.Level = ZAR_AUDIO_LEVEL_UNITY;
    ASSERT_EQ(SetTrack(0, ZAR_TRACK_LEVEL, unity), STATUS_SUCCESS);
    ASSERT_EQ(Source(5), STATUS_SUCCESS);  // the record hears the mix
    ASSERT_EQ(RegisterEvents(), STATUS_SUCCESS);
    ASSERT_EQ(Mask(0x03), STATUS_SUCCESS);
    // Track 0 plays the numbers 1, 2, 3 ... from its first sample on.
    std::vector<int16_t> first(kHalfSamples), second(kHalfSamples);
    for (ULONG i = 0; i < kHalfSamples; ++i) {
        first[i] = int16_t(i + 1);
        second[i] = int16_t(kHalfSamples + i + 1);
    }
    ASSERT_EQ(PutWave(0, 0, first), STATUS_SUCCESS);
    ASSERT_EQ(PutWave(0, 1, second), STATUS_SUCCESS);

    for (bool both : {false, true}) {
        SCOPED_TRACE(both ? "after a record from both interfaces" : "after a record from one interface");
        // A record with nothing playing, stopped.
        Ring earlier;
        ASSERT_EQ(SetUpRing(earlier), STATUS_SUCCESS);
        ASSERT_EQ(RecordOn(both), STATUS_SUCCESS);
        RunFields(10);
        ASSERT_EQ(Record(ZAR_AUDIO_REC_OFF), STATUS_SUCCESS);
        ASSERT_EQ(Send(IOCTL_ZAR_AUD_REC_RELEASE, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
        EXPECT_EQ(Board().Bridge().Active(kInterfaceControl) & (kInterface1On | kInterface2On), 0u)
            << "an interface left on";

        // The render: its play linked, then its record from both interfaces.
        ZAR_AUDIO_PLAY_COMMAND play{};
        play.State = ZAR_AUDIO_PLAYING;
        play.FixedSpeed = 1;
        play.EndField = 1000000;
        play.Wait = 1;
        play.LinkedStart = 1;
        ASSERT_EQ(Send(IOCTL_ZAR_AUD_PLAY_COMMAND, &play, sizeof(play), &play, sizeof(play)).status, STATUS_SUCCESS);
        RunFields(5);
        ASSERT_TRUE(ext_->AudioEngine.PlayDmaRunning);
        ZAR_CHANNEL_STATUS status{};
        status.Channel = 110;
        EXPECT_EQ(Send(IOCTL_ZAR_JPEG_PLAYLIST_QUERY, &status, sizeof(status), &status, sizeof(status)).status,
                  STATUS_SUCCESS);
        EXPECT_EQ(Board().Bridge().Active(kPlayACurrent), 0u) << "the linked play ran before its record";
        Ring render;
        ASSERT_EQ(SetUpRing(render), STATUS_SUCCESS);
        ASSERT_EQ(RecordOn(true), STATUS_SUCCESS);
        RunFields(30);
        ASSERT_EQ(Record(ZAR_AUDIO_REC_OFF), STATUS_SUCCESS);
        ASSERT_EQ(Play(ZAR_AUDIO_STOPPED), STATUS_SUCCESS);
        nt::ClockRunUntilIdle();
        const Taken taken = Read(render);
        ASSERT_EQ(taken.fault, "");
        ASSERT_GT(taken.frames.size(), 2 * kHalfSamples);
        // Left is the play's number; the record's first frame is its first sample.
        size_t wrong = 0;
        for (size_t i = 0; i < 2 * kHalfSamples; ++i) wrong += int16_t(taken.frames[i] & 0xFFFF) != int16_t(i + 1);
        EXPECT_EQ(wrong, 0u) << "the render's first frame holds the play's sample " << int16_t(taken.frames[0] & 0xFFFF);
        ASSERT_EQ(Send(IOCTL_ZAR_AUD_REC_RELEASE, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
        EXPECT_EQ(Board().Bridge().Active(kInterfaceControl) & (kInterface1On | kInterface2On), 0u)
            << "an interface left on after the render";
    }
}

// The audio DMA channels in the channel status, read by byte offset as the
// library reads them: the record (100) and the play (110) each give their
// position, second and state words and how far their DMA has come; stopped,
// the progress is 0 and the record keeps the fields it ran.
TEST_F(ZarkdAudio, TheAudioDmaChannelsReportTheirStateAndDmaProgressInTheChannelStatus)
{
    struct Words {
        ULONG position, second, state, progress;
    };
    auto query = [&](ULONG channel) {
        ZAR_CHANNEL_STATUS block;
        std::memset(&block, 0xA5, sizeof(block));
        block.Channel = channel;
        EXPECT_EQ(Send(IOCTL_ZAR_JPEG_PLAYLIST_QUERY, &block, sizeof(block), &block, sizeof(block)).status,
                  STATUS_SUCCESS);
        EXPECT_EQ(block.VideoState[0], 0xA5) << channel;
        if (channel == 100 || channel == 110) {
            EXPECT_EQ(block.Queue[0], 0xA5A5A5A5u) << "no ring: " << channel;
        }
        const auto* bytes = reinterpret_cast<const UCHAR*>(&block);
        auto at = [&](size_t offset) {
            ULONG v;
            std::memcpy(&v, bytes + offset, sizeof(v));
            return v;
        };
        return Words{at(380), at(416), at(424), at(1100)};
    };

    Ring ring;
    ASSERT_EQ(SetUpRing(ring), STATUS_SUCCESS);
    ASSERT_EQ(Record(ZAR_AUDIO_REC_EVENTS), STATUS_SUCCESS);
    RunFields(13);
    Words recording = query(100);
    EXPECT_EQ(recording.state, ULONG(ZAR_AUDIO_REC_EVENTS));
    EXPECT_EQ(recording.second, ULONG(ZAR_AUDIO_REC_EVENTS));
    EXPECT_GE(recording.position, 12u);
    EXPECT_LE(recording.position, 14u);
    EXPECT_EQ(recording.progress, Board().Bridge().Active(kRecordCurrent));
    EXPECT_GT(recording.progress, 0u);
    Words idlePlay = query(110);
    EXPECT_EQ(idlePlay.state, 0u);
    EXPECT_EQ(idlePlay.progress, 0u);
    RunFields(5);
    Words later = query(100);
    EXPECT_EQ(later.position, recording.position + 5);
    EXPECT_NE(later.progress, recording.progress);

    ASSERT_EQ(Record(ZAR_AUDIO_REC_OFF), STATUS_SUCCESS);
    RunFields(3);
    Words stopped = query(100);
    EXPECT_EQ(stopped.state, 0u);
    EXPECT_EQ(stopped.second, 0u);
    EXPECT_EQ(stopped.progress, 0u);
    EXPECT_EQ(stopped.position, later.position);
    EXPECT_EQ(Send(IOCTL_ZAR_AUD_REC_RELEASE, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);

    // Passive monitoring runs the record DMA too; its mode tells it apart.
    ASSERT_EQ(Record(ZAR_AUDIO_REC_PASSIVE), STATUS_SUCCESS);
    RunFields(2);
    Words passive = query(100);
    EXPECT_EQ(passive.state, ULONG(ZAR_AUDIO_REC_EVENTS));
    EXPECT_EQ(passive.second, ULONG(ZAR_AUDIO_REC_PASSIVE));
    ASSERT_EQ(Record(ZAR_AUDIO_REC_OFF), STATUS_SUCCESS);

    // The play: its play state, and the effect channels follow it while
    // their own nodes are off.
    ASSERT_EQ(RegisterEvents(), STATUS_SUCCESS);
    ASSERT_EQ(Mask(0x03), STATUS_SUCCESS);
    std::vector<int16_t> tone = Tone(10, 1000);
    ASSERT_EQ(PutWave(0, 0, tone), STATUS_SUCCESS);
    ASSERT_EQ(PutWave(0, 1, tone), STATUS_SUCCESS);
    ASSERT_EQ(Play(ZAR_AUDIO_PLAYING), STATUS_SUCCESS);
    RunFields(10);
    Words playing = query(110);
    EXPECT_EQ(playing.state, ULONG(ZAR_AUDIO_PLAYING));
    EXPECT_EQ(playing.position, ext_->AudioEngine.PlayState.Position);
    EXPECT_GE(playing.position, 10u);
    EXPECT_EQ(playing.second, 0u) << "no loop yet";
    EXPECT_EQ(playing.progress, Board().Bridge().Active(kPlayACurrent));
    EXPECT_GT(playing.progress, 0u);
    Words level = query(120);
    EXPECT_EQ(level.state, ULONG(ZAR_AUDIO_PLAYING));
    EXPECT_EQ(level.position, playing.position);
    EXPECT_EQ(query(100).progress, 0u) << "nothing records";
    ASSERT_EQ(Play(ZAR_AUDIO_STOPPED), STATUS_SUCCESS);
    Words played = query(110);
    EXPECT_EQ(played.state, 0u);
    EXPECT_EQ(played.progress, 0u);
}

// The loop-back test plays the caller's bank data once and records it
// once: what comes back is the data itself on the left, after the path's
// delay, and both DMAs are stopped and the loop-back source off after it.
TEST_F(ZarkdAudio, TheLoopBackTestRecordsTheCallersBankDataAsPlayed)
{
    ZAR_AUDIO_TRACK_CONTROL unity{};
    unity.Level = ZAR_AUDIO_LEVEL_UNITY;
    ASSERT_EQ(SetTrack(0, ZAR_TRACK_LEVEL, unity), STATUS_SUCCESS);
    ASSERT_EQ(RegisterEvents(), STATUS_SUCCESS);
    ASSERT_EQ(Mask(0x03), STATUS_SUCCESS);
    RunFields(10);  // the DSPs take the level
    const ULONG frames = ZAR_AUDIO_SAMPLES_DEFAULT;
    std::vector<int16_t> bankA(2 * frames), bankB(2 * frames, 5);
    for (ULONG i = 0; i < frames; ++i) bankA[2 * i] = int16_t(i * 7 % 20000 + 1);  // track 0; track 1 silent
    std::vector<int16_t> recorded(ZAR_AUDIO_REC_HALF_SIZE, -1);  // both halves, left and right
    ZAR_AUDIO_PLAYCORD cord{3, U(bankA.data()), U(bankB.data()), U(recorded.data())};
    EXPECT_EQ(Send(IOCTL_ZAR_AUD_PLAYCORD, &cord, sizeof(cord), &cord, sizeof(cord)).status, STATUS_UNSUCCESSFUL) << "mode 3";
    cord.Mode = 1;
    cord.SourceA = U(noAccess_);
    EXPECT_EQ(Send(IOCTL_ZAR_AUD_PLAYCORD, &cord, sizeof(cord), &cord, sizeof(cord)).status, STATUS_ACCESS_VIOLATION);
    cord.SourceA = U(bankA.data());
    ASSERT_EQ(Send(IOCTL_ZAR_AUD_PLAYCORD, &cord, sizeof(cord), &cord, sizeof(cord)).status, STATUS_SUCCESS);
    EXPECT_FALSE(ext_->AudioEngine.PlayDmaRunning);
    EXPECT_FALSE(ext_->AudioRecording);
    EXPECT_EQ(Board().Regs().Peek(kRegAudioControl) & kAudioControlSourceLoop, 0) << "the loop-back is off again";
    EXPECT_EQ(WaitForSingleObject(events_[ZAR_AUDIO_EVENT_ONE_SHOT_PLAY], 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(events_[ZAR_AUDIO_EVENT_ONE_SHOT_REC], 0), WAIT_OBJECT_0);
    size_t first = 0;
    while (first < recorded.size() && recorded[first] == 0) first += 2;
    ASSERT_LT(first + 2 * 1000, recorded.size()) << "nothing came back";
    size_t wrong = 0, compared = 0;
    for (size_t n = first; n < recorded.size() && (n - first) / 2 < frames; n += 2, ++compared) {
        wrong += recorded[n] != bankA[n - first];
        wrong += recorded[n + 1] != 0;
    }
    EXPECT_EQ(wrong, 0u) << "of " << compared << " frames";
}

// A one-shot play of the bank buffers: programmed to stop at its end, it
// plays the buffer once and signals its event; it is refused while a play runs.
TEST_F(ZarkdAudio, AOneShotPlayOfTheBufferPlaysItOnceAndSignalsItsEnd)
{
    ZAR_AUDIO_TRACK_CONTROL unity{};
    unity.Level = ZAR_AUDIO_LEVEL_UNITY;
    ASSERT_EQ(SetTrack(0, ZAR_TRACK_LEVEL, unity), STATUS_SUCCESS);
    ASSERT_EQ(RegisterEvents(), STATUS_SUCCESS);
    ASSERT_EQ(Mask(0x03), STATUS_SUCCESS);
    RunFields(10);
    std::vector<int16_t> marks(kHalfSamples);
    for (ULONG i = 0; i < kHalfSamples; ++i) marks[i] = int16_t(i % 5000 + 1);
    ASSERT_EQ(PutWave(0, 0, marks), STATUS_SUCCESS);
    ASSERT_EQ(PutWave(0, 1, marks), STATUS_SUCCESS);
    Board().Audio().KeepMix(true);
    ASSERT_EQ(Send(IOCTL_ZAR_AUD_PLAY_DMA_BUFFER, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(Board().Bridge().Active(kPlayAPage) & 0xFFF, kPageOneShot) << "stops at its end";
    EXPECT_EQ(Board().Bridge().Active(kPlayAProt), ext_->AudioEngine.Play[0].Size);
    EXPECT_EQ(Send(IOCTL_ZAR_AUD_PLAY_DMA_BUFFER, nullptr, 0, nullptr, 0).status, STATUS_UNSUCCESSFUL) << "running";
    RunFields(30);  // 16,384 frames: 20.5 fields
    Board().Audio().KeepMix(false);
    EXPECT_FALSE(ext_->AudioEngine.PlayDmaRunning);
    EXPECT_EQ(ext_->AudioPlayMode, ULONG(ZAR_AUDIO_PLAY_DOUBLE_BUFFERED));
    EXPECT_EQ(WaitForSingleObject(events_[ZAR_AUDIO_EVENT_ONE_SHOT_PLAY], 0), WAIT_OBJECT_0);
    const std::vector<int16_t>& mix = Board().Audio().Mix();
    std::vector<int16_t> left;
    for (size_t i = 0; i < mix.size(); i += 2)
        if (mix[i] != 0) left.push_back(mix[i]);
    ASSERT_EQ(left.size(), 2 * kHalfSamples) << "each frame once";
    for (ULONG i = 0; i < 2 * kHalfSamples; ++i) ASSERT_EQ(left[i], marks[i % kHalfSamples]) << i;
}

// After a FIFO underflow the play DMA is put back on a frame boundary 16
// frames ahead of where it was, then its base register is 0 again.
TEST_F(ZarkdAudio, AFifoUnderflowRestartsThePlayDmaOnAFrameBoundaryAhead)
{
    ASSERT_EQ(RegisterEvents(), STATUS_SUCCESS);
    ASSERT_EQ(Mask(0x03), STATUS_SUCCESS);
    std::vector<int16_t> tone = Tone(10, 1000);
    ASSERT_EQ(PutWave(0, 0, tone), STATUS_SUCCESS);
    ASSERT_EQ(PutWave(0, 1, tone), STATUS_SUCCESS);
    ASSERT_EQ(Play(ZAR_AUDIO_PLAYING), STATUS_SUCCESS);
    RunFields(3);
    std::vector<ULONG> bases;
    Board().Bridge().OnRegisterWrite(kPlayABase, [&](uint32_t value) { bases.push_back(value); });
    const ULONG before = Board().Bridge().Active(kPlayACurrent);
    Board().Audio().InjectPlayUnderflow();
    RunFields(2);  // the next progress step: 1,024 frames, 23 ms at the board's 44.1 kHz
    ASSERT_EQ(bases.size(), 2u) << "the restart frame, then 0";
    const ULONG frameBytes = 2 * sizeof(int16_t), restart = bases[0];
    EXPECT_EQ(restart % (16 * frameBytes), 0u);
    EXPECT_GT(restart, before);
    EXPECT_LE(restart, before + 4096 + 16 * frameBytes) << "within one progress step and 16 frames";
    EXPECT_EQ(bases[1], 0u);
    EXPECT_EQ(Board().Bridge().Active(kPlayABase), 0u);
    EXPECT_TRUE(ext_->AudioEngine.PlayDmaRunning);
    ASSERT_EQ(Play(ZAR_AUDIO_STOPPED), STATUS_SUCCESS);
}

TEST_F(ZarkdAudio, TheCodecIsProgrammedFromTheOwnersSettingsOnlyWhereTheyChanged)
{
    sim::AudioUnit& audio = Board().Audio();
    EXPECT_EQ(audio.CodecRegister(0x1A), 0x0505) << "record source 5 at the reset";
    EXPECT_EQ(audio.CodecRegister(0x0A), 0x8000) << "PC beep muted";
    ZAR_AUDIO_CODEC_RECORD codec{};
    codec.Register[0] = 0x0404;  // master
    codec.Register[6] = 0x0808;  // PCM out
    codec.RecordSource = 4;
    codec.Mask = 0x01 | 0x40;    // master and record source only
    ASSERT_EQ(Send(IOCTL_ZAR_AUD_SET_CODEC, &codec, sizeof(codec), nullptr, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(audio.CodecRegister(0x02), 0x0404);
    EXPECT_EQ(audio.CodecRegister(0x1A), 0x0404);
    EXPECT_EQ(audio.CodecRegister(0x18), 0x8808) << "PCM out was not in the mask";
    ZAR_AUDIO_CODEC_RECORD back{};
    ASSERT_EQ(Send(IOCTL_ZAR_AUD_GET_CODEC, nullptr, 0, &back, sizeof(back)).status, STATUS_SUCCESS);
    EXPECT_EQ(back.Register[0], 0x0404);
    EXPECT_EQ(ULONG{back.RecordSource}, 4u);  // a copy: the packed record's field is not aligned
    // The register read goes through the codec's two-read protocol.
    ULONG read[3] = {0x02, 0, 0};
    ASSERT_EQ(Send(IOCTL_ZAR_CS4297_REG_READ, read, sizeof(read), read, sizeof(read)).status, STATUS_SUCCESS);
    EXPECT_EQ(read[1], 0x0404u);
}

TEST_F(ZarkdAudio, TrackLevelsReachTheDspInStepsOfEightAndPanAndMasterTheBoardGains)
{
    sim::AudioUnit& audio = Board().Audio();
    const uint32_t levelAddress = DspSectionAddress(4, 1);  // track 5: DSP 1, channel 1
    ZAR_AUDIO_TRACK_CONTROL c{};
    c.Level = ZAR_AUDIO_LEVEL_UNITY;
    ASSERT_EQ(SetTrack(5, ZAR_TRACK_LEVEL, c), STATUS_SUCCESS);
    RunFields(30);
    EXPECT_EQ(audio.DspRegister(1, levelAddress), 8192u);
    size_t before = audio.DspLog().size();
    c.Level = ZAR_AUDIO_LEVEL_UNITY + 40;
    ASSERT_EQ(SetTrack(5, ZAR_TRACK_LEVEL, c), STATUS_SUCCESS);
    RunFields(30);
    ULONG writes = 0;
    for (size_t i = before; i < audio.DspLog().size(); ++i)
        if (audio.DspLog()[i].dsp == 1 && audio.DspLog()[i].address == levelAddress) ++writes;
    EXPECT_EQ(writes, 5u);
    EXPECT_EQ(audio.DspRegister(1, levelAddress), ULONG(ext_->AudioUsers.LevelGain[ZAR_AUDIO_LEVEL_UNITY + 40]));

    c.Pan = 255;
    ASSERT_EQ(SetTrack(2, ZAR_TRACK_PAN, c), STATUS_SUCCESS);
    EXPECT_EQ(Board().Regs().Peek(kRegTrackGainLeft + 16), 0);
    EXPECT_EQ(Board().Regs().Peek(kRegTrackGainRight + 16), 4095);
    ULONG master[2] = {0, 255};
    ASSERT_EQ(Send(IOCTL_ZAR_AUD_SET_MASTER_LEVEL, master, 8, nullptr, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(Board().Regs().Peek(kRegTrackGainLeft), 0) << "track 0, pan left, master left 0";
    ULONG tooLoud[2] = {256, 0};
    EXPECT_EQ(Send(IOCTL_ZAR_AUD_SET_MASTER_LEVEL, tooLoud, 8, nullptr, 0).status, STATUS_INVALID_PARAMETER);
    ULONG get[22] = {8};
    EXPECT_EQ(Send(IOCTL_ZAR_AUD_GET_TRACK_CONTROL, get, 88, get, 88).status, STATUS_INVALID_PARAMETER);
    ULONG bad[3] = {0, U(noAccess_), ZAR_TRACK_LEVEL};
    EXPECT_EQ(Send(IOCTL_ZAR_AUD_SET_TRACK_CONTROL, bad, sizeof(bad), nullptr, 0).status, STATUS_ACCESS_VIOLATION);
}

// Multipliers are Q16 factors from 0 to 128.0; the DSP thread steps each at
// most 4096 a pass, so an accepted one settles within 2048 passes and any
// larger one is refused whole. After every case the DSPs fall quiet and the
// next ordinary use (a level change, a board-state query) is served.
TEST_F(ZarkdAudio, LevelMultipliersAbove128AreRefusedAndAcceptedOnesSettleWithTheBoardQuiet)
{
    constexpr ULONG kMax = 128 * ZAR_AUDIO_MULT_UNITY;
    constexpr ULONG kPassesMax = kMax / 4096;
    struct Case {
        ULONG mult;
        ULONG mask;
        NTSTATUS status;
    } cases[] = {
        {kMax, 0x01, STATUS_SUCCESS},
        {kMax + 1, 0x02, STATUS_INVALID_PARAMETER},
        {0xFFFFFFFF, 0x80, STATUS_INVALID_PARAMETER},
        {0xFFFFFFFF, 0x00, STATUS_SUCCESS},  // no track named: nothing to check or store
        {0, 0x01, STATUS_SUCCESS},
        {2 * ZAR_AUDIO_MULT_UNITY, 0xA4, STATUS_SUCCESS},
        {0, 0xFF, STATUS_SUCCESS},
    };
    sim::AudioUnit& audio = Board().Audio();
    ZAR_AUDIO_TRACK_CONTROL c{};
    c.Level = ZAR_AUDIO_LEVEL_UNITY;
    for (ULONG t = 0; t < ZAR_AUDIO_TRACKS; ++t) ASSERT_EQ(SetTrack(t, ZAR_TRACK_LEVEL, c), STATUS_SUCCESS);
    RunFields(30);
    auto levelOf = [&](ULONG t) { return audio.DspRegister(int(t & 3), DspSectionAddress(4, (t >> 2) & 1)); };
    ULONG expectedMult[ZAR_AUDIO_TRACKS];
    for (ULONG& m : expectedMult) m = ZAR_AUDIO_MULT_UNITY;
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "multiplier 0x" << k.mult << " mask 0x" << k.mask);
        ULONG request[9];
        std::fill(request, request + 8, k.mult);
        request[8] = k.mask;
        const size_t logBefore = audio.DspLog().size();
        ASSERT_EQ(Send(IOCTL_ZAR_AUD_SET_TRACK_LEVEL_MULT, request, sizeof(request), nullptr, 0).status, k.status);
        for (ULONG t = 0; t < ZAR_AUDIO_TRACKS; ++t) {
            if (k.status == STATUS_SUCCESS && (k.mask & (1u << t))) expectedMult[t] = k.mult;
        }
        // Settles within the passes the step allows, each field's interrupts few.
        const uint64_t fieldsBefore = Board().Clock().FieldCount();
        RunFields(10);
        while (ext_->AudioUsers.Dsp.Busy || ext_->AudioUsers.Dsp.Changed) {
            ASSERT_LT(Board().Clock().FieldCount() - fieldsBefore, 60u) << "the DSPs are still being written";
            RunFields(1);
        }
        size_t levelWrites = 0;
        for (size_t i = logBefore; i < audio.DspLog().size(); ++i) {
            const uint32_t a = audio.DspLog()[i].address;
            levelWrites += a == DspSectionAddress(4, 0) || a == DspSectionAddress(4, 1);
        }
        EXPECT_LE(levelWrites, ZAR_AUDIO_TRACKS * (kPassesMax + 1));
        if (k.status != STATUS_SUCCESS) {
            EXPECT_EQ(levelWrites, 0u);
        }
        for (ULONG t = 0; t < ZAR_AUDIO_TRACKS; ++t) {
            ULONGLONG gain = ext_->AudioUsers.LevelGain[ZAR_AUDIO_LEVEL_UNITY];
            if (expectedMult[t] != ZAR_AUDIO_MULT_UNITY) gain = (gain * expectedMult[t]) >> 16;
            EXPECT_EQ(levelOf(t), std::min<ULONGLONG>(gain, 0x1FFFF)) << "track " << t;
        }
        // After the swing settles the board interrupts a handful of times a field.
        const ULONG interruptsQuiet = ext_->InterruptCount;
        RunFields(10);
        EXPECT_LE(ext_->InterruptCount - interruptsQuiet, 10u * 8) << "interrupts in ten quiet fields";
    }
    // The next ordinary use: a level change lands in five steps of eight.
    c.Level = ZAR_AUDIO_LEVEL_UNITY - 40;
    const size_t before = audio.DspLog().size();
    ASSERT_EQ(SetTrack(5, ZAR_TRACK_LEVEL, c), STATUS_SUCCESS);
    RunFields(30);
    ULONG writes = 0;
    for (size_t i = before; i < audio.DspLog().size(); ++i)
        writes += audio.DspLog()[i].dsp == 1 && audio.DspLog()[i].address == DspSectionAddress(4, 1);
    EXPECT_EQ(writes, 5u);
    ULONG state = 0;
    EXPECT_EQ(Send(IOCTL_ZAR_GET_BOARD_STATE, nullptr, 0, &state, 4).status, STATUS_SUCCESS);
    EXPECT_EQ(state, ZAR_BOARD_STATE_BOARD);
}

TEST_F(ZarkdAudio, TheAudioLockKeepsTheOtherUserOffTheBoardUntilReleased)
{
    PFILE_OBJECT library = reinterpret_cast<PFILE_OBJECT>(0x1000), wave = reinterpret_cast<PFILE_OBJECT>(0x2000);
    ULONG acquire[3] = {0, 0, 0};
    ASSERT_EQ(ZarAudAcquireAudioLock(ext_, acquire, ZAR_CALLER_LIBRARY, library), STATUS_SUCCESS);
    EXPECT_EQ(acquire[2], 1u);
    // The wave user asks for both with time-out 0: refused at once, nothing taken.
    ULONG both[3] = {2, 0, 0};
    ASSERT_EQ(ZarAudAcquireAudioLock(ext_, both, ZAR_CALLER_WAVE_DEVICE, wave), STATUS_SUCCESS);
    EXPECT_EQ(both[2], 0u);
    EXPECT_NE(KeReadStateEvent(&ext_->AudioLockEvent[1]), 0) << "record stays free";
    EXPECT_FALSE(ZarAudioHardwareAvailable(ext_, ZAR_CALLER_WAVE_DEVICE));
    // A setting of the wave user is kept but does not reach the board.
    ULONG master[2] = {10, 10};
    ASSERT_EQ(ZarAudUserSetMasterLevel(ext_, master, ZAR_CALLER_WAVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(Board().Regs().Peek(kRegTrackGainLeft), 4095);
    // Only the holder releases.
    ULONG release[2] = {0, 0};
    ASSERT_EQ(ZarAudReleaseAudioLock(ext_, release, ZAR_CALLER_LIBRARY, wave), STATUS_SUCCESS);
    EXPECT_EQ(release[1], 0u);
    ASSERT_EQ(ZarAudReleaseAudioLock(ext_, release, ZAR_CALLER_LIBRARY, library), STATUS_SUCCESS);
    EXPECT_EQ(release[1], 1u);
    // Now the wave user gets both and the board takes its settings.
    ASSERT_EQ(ZarAudAcquireAudioLock(ext_, both, ZAR_CALLER_WAVE_DEVICE, wave), STATUS_SUCCESS);
    EXPECT_EQ(both[2], 1u);
    EXPECT_EQ(ext_->Setup.AudioOwner, ZAR_CALLER_WAVE_DEVICE);
    EXPECT_EQ(Board().Regs().Peek(kRegTrackGainLeft), ZarAudTrackGain(&ext_->AudioUsers, 10, 0, false));
    ULONG releaseBoth[2] = {2, 0};
    ASSERT_EQ(ZarAudReleaseAudioLock(ext_, releaseBoth, ZAR_CALLER_WAVE_DEVICE, wave), STATUS_SUCCESS);
    EXPECT_EQ(releaseBoth[1], 1u);
}

}  // namespace

namespace {

TEST(ZarkdAudioRules, OverrideRampsRunKeyToKeyAndEndAfterTheLast)
{
    struct Row {
        const char* what;
        ULONG keys;
        ULONG time[3];
        UCHAR value[3];
        ULONG now;                 // when the override starts, from level 100
        struct {
            ULONG field;
            UCHAR value;
            ULONG present;
        } expect[4];
    } rows[] = {
        {"one key ahead", 1, {110}, {200}, 100, {{100, 100, 1}, {105, 150, 1}, {109, 190, 1}, {110, 200, 0}}},
        {"two keys", 2, {110, 120}, {200, 0}, 100, {{110, 200, 1}, {115, 100, 1}, {119, 20, 1}, {125, 0, 0}}},
        {"keys all past end it at once", 2, {50, 60}, {1, 2}, 100, {{100, 100, 0}, {101, 100, 0}}},
        {"a key at the same field as the one before steps to it", 3, {110, 110, 120}, {200, 50, 150}, 100,
         {{110, 50, 1}, {115, 100, 1}, {120, 150, 0}}},
        {"a late start joins the ramp at its running segment", 2, {110, 120}, {200, 0}, 112,
         {{112, 100, 1}, {116, 50, 1}, {120, 0, 0}}},
        {"a wrap to the loop start ramps again from the value reached", 1, {110}, {200}, 100,
         {{105, 150, 1}, {90, 150, 1}, {100, 175, 1}, {110, 200, 0}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ZAR_AUDIO_OVERRIDE o{};
        o.KeyCount = r.keys;
        for (ULONG k = 0; k < r.keys; ++k) {
            o.KeyTime[k] = r.time[k];
            o.KeyValue[k] = r.value[k];
        }
        ZarAudOverrideStart(&o, r.now, 100, nullptr);
        for (const auto& e : r.expect) {
            if (e.field == 0) break;
            ZarAudOverrideStep(&o, e.field, nullptr);
            EXPECT_EQ(o.Value, e.value) << "field " << e.field;
            EXPECT_EQ(o.Present, e.present) << "field " << e.field;
        }
    }
}

TEST(ZarkdAudioRules, LevelLookupFindsTheNearestLevelOfAGainAndTheGainLawRampIsInGain)
{
    static ZAR_AUDIO_USERS_STATE users;
    ZarAudBuildGainTables(&users);
    const LONG* g = users.LevelGain;
    struct Row {
        LONG gain;
        ULONG level;
    } rows[] = {{0, 0}, {8192, 192}, {32768, 255}, {200000, 255}, {-5, 0}, {g[193] - 1, 193}};
    for (const Row& r : rows) EXPECT_EQ(ZarAudLevelLookup(g, r.gain), r.level) << r.gain;
    // Between every two levels of different gains: the lower level up to
    // the last gain strictly nearer to it, the upper one from half way on
    // (an exact half way included). A gain that several levels share (the
    // quietest few) is the last of them: the first above it is the next.
    int ties = 0;
    for (ULONG level = 1; level < 256; ++level) {
        const LONG low = g[level - 1], high = g[level];
        if (high == low) continue;
        SCOPED_TRACE(testing::Message() << "levels " << level - 1 << " and " << level);
        ULONG lastOfHigh = level;
        while (lastOfHigh < 255 && g[lastOfHigh + 1] == high) ++lastOfHigh;
        const bool exactHalf = (low + high) % 2 == 0;
        const LONG lastLow = exactHalf ? (low + high) / 2 - 1 : (low + high - 1) / 2;
        const LONG firstHigh = lastLow + 1;
        if (exactHalf) ++ties;
        const auto upper = [&](LONG gain) { return gain == high ? lastOfHigh : level; };
        struct Probe {
            LONG gain;
            ULONG level;
        } probes[] = {{low, level - 1},
                      {high, lastOfHigh},
                      {firstHigh, upper(firstHigh)},
                      {firstHigh + 1 < high ? firstHigh + 1 : high, upper(firstHigh + 1 < high ? firstHigh + 1 : high)}};
        for (const Probe& p : probes) EXPECT_EQ(ZarAudLevelLookup(g, p.gain), p.level) << p.gain;
        if (lastLow > low) {
            EXPECT_EQ(ZarAudLevelLookup(g, lastLow), level - 1) << lastLow;
        }
        if (exactHalf) {
            EXPECT_EQ(ZarAudLevelLookup(g, (low + high) / 2), upper((low + high) / 2)) << "the exact half way";
        }
    }
    EXPECT_GT(ties, 0) << "the table has exact half ways to look at";
    // Half way in gain from 192 to 255 lies well above half way in level steps.
    ZAR_AUDIO_OVERRIDE o{};
    o.KeyCount = 1;
    o.KeyTime[0] = 10;
    o.KeyValue[0] = 255;
    ZarAudOverrideStart(&o, 0, 192, g);
    ZarAudOverrideStep(&o, 5, g);
    EXPECT_EQ(o.Value, ZarAudLevelLookup(g, (8192 + 32768) / 2));
    EXPECT_GT(o.Value, 230);  // half way in level steps would be 223
}

TEST_F(ZarkdAudio, ALevelOverrideReachesItsValueOnItsField)
{
    ZAR_AUDIO_TRACK_CONTROL c{};
    c.Level = ZAR_AUDIO_LEVEL_UNITY;
    ASSERT_EQ(SetTrack(0, ZAR_TRACK_LEVEL, c), STATUS_SUCCESS);
    ASSERT_EQ(RegisterEvents(), STATUS_SUCCESS);
    ASSERT_EQ(Mask(0x03), STATUS_SUCCESS);
    ASSERT_EQ(PutWave(0, 0, Tone(10, 100)), STATUS_SUCCESS);
    ASSERT_EQ(PutWave(0, 1, Tone(10, 100)), STATUS_SUCCESS);
    ASSERT_EQ(Play(ZAR_AUDIO_PLAYING), STATUS_SUCCESS);
    ZAR_AUDIO_OVERRIDE_REQUEST r{};
    r.Track = 0;
    r.KeyCount = 1;
    r.KeyValue[0] = ZAR_AUDIO_LEVEL_UNITY + 40;
    // The key lies 20 fields after the field the request finds.
    r.KeyTime[0] = ext_->AudioEngine.PlayState.Position + 20;
    ASSERT_EQ(Send(IOCTL_ZAR_AUD_LEVEL_OVERRIDE, &r, sizeof(r), &r, sizeof(r)).status, STATUS_SUCCESS);
    const ULONG due = r.CurrentField + 20;
    ASSERT_EQ(r.KeyTime[0], due);
    auto level = [&] { return ZarAudUserSet(ext_, ext_->Setup.AudioOwner)->Track[0].Level; };
    ULONG reachedAt = 0;
    bool halfway = false;
    while (reachedAt == 0 && ext_->AudioEngine.PlayState.Position < due + 5) {
        RunFields(1);
        ULONG now = ext_->AudioEngine.PlayState.Position;
        if (level() == ZAR_AUDIO_LEVEL_UNITY + 20) halfway = true;
        if (level() == ZAR_AUDIO_LEVEL_UNITY + 40) reachedAt = now;
    }
    EXPECT_TRUE(halfway);
    // The value is set in the field whose position is the key's (the
    // position moves on once more at the end of that field).
    EXPECT_EQ(reachedAt, due + 1);
    EXPECT_FALSE(ext_->AudioFx.Level[0].Present);
    r.KeyCount = 11;
    EXPECT_EQ(Send(IOCTL_ZAR_AUD_LEVEL_OVERRIDE, &r, sizeof(r), &r, sizeof(r)).status, STATUS_INVALID_PARAMETER);
    r.KeyCount = 1;
    r.Track = 8;
    EXPECT_EQ(Send(IOCTL_ZAR_AUD_LEVEL_OVERRIDE, &r, sizeof(r), &r, sizeof(r)).status, STATUS_INVALID_PARAMETER);
    ASSERT_EQ(Play(ZAR_AUDIO_STOPPED), STATUS_SUCCESS);
}

}  // namespace

namespace {

TEST(ZarkdAudioRules, EveryFilterPhasePassesDcAndTheShortFilterHoldsItsGivenRows)
{
    auto table = ZarAudDSrvFilterTable();
    for (ULONG f = 1; f <= ZAR_DSRV_FILTERS; ++f) {
        for (ULONG p = 1; p <= ZAR_DSRV_PHASES; ++p) {
            LONG sum = 0;
            for (ULONG k = 0; k < ZAR_DSRV_TAPS; ++k) {
                sum += table[f - 1][p - 1][k];
                if (k >= ZarAudDSrvTaps(f)) {
                    EXPECT_EQ(table[f - 1][p - 1][k], 0) << f << "/" << p << "/" << k;
                }
            }
            EXPECT_EQ(sum, 32768) << "filter " << f << " phase " << p;
        }
    }
    EXPECT_EQ(sizeof(LONG) * ZAR_DSRV_FILTERS * ZAR_DSRV_PHASES * ZAR_DSRV_TAPS, 12096u);
    const LONG half[4] = {-10124, 26508, 26508, -10124}, first[4] = {-848, 32930, 861, -175};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(table[0][31][k], half[k]);
        EXPECT_EQ(table[0][0][k], first[k]);
    }
    // The longer filters are symmetric at half way (but for the rounding
    // that keeps the sum) and lean on the nearer sample.
    for (ULONG f = 2; f <= 3; ++f) {
        ULONG taps = ZarAudDSrvTaps(f);
        for (ULONG k = 0; k < taps / 2; ++k) EXPECT_NEAR(table[f - 1][31][k], table[f - 1][31][taps - 1 - k], 8);
        EXPECT_GT(table[f - 1][0][taps / 2 - 1], 32000);
    }
}

TEST(ZarkdAudioRules, FilterChoiceFollowsTheSpeedAroundTheBase)
{
    struct Row {
        ULONG base;
        LONG speed;
        ULONG filter;
    } rows[] = {
        {1, 48001, 3}, {1, 48000, 2}, {1, 24001, 2}, {1, 24000, 1}, {1, 16001, 1}, {1, 16000, 0},
        {1, 9601, 0},  {1, 9600, 0},  {2, 9600, 0},  {3, 9600, 1},  {3, 96000, 3}, {2, -48000, 3},
        {0, 1, 0},
    };
    for (const Row& r : rows) EXPECT_EQ(ZarAudDSrvCalcFilterNum(r.base, r.speed, 48000), r.filter) << r.base << "/" << r.speed;
}

TEST(ZarkdAudioRules, SpeedRatiosReduceExactlyAndLongOnesAreReapproximated)
{
    struct Row {
        ULONG normal;
        LONG speed;
        LONG s;
        ULONG n;
    } rows[] = {
        {48000, 48000, 1, 1},  {48000, 24000, 1, 2},   {48000, 96000, 2, 1},  {48000, -72000, -3, 2},
        {48000, 47999, 1, 1},       // 47,999 : 48,000 is nearest 2,000 : 2,000
        {48000, 33333, 25, 36},     // 11,111 : 16,000 becomes 2,000 : 2,880
        {44100, 48000, 160, 147}, {48000, 0, 0, 1},
    };
    for (const Row& r : rows) {
        ZAR_DSRV_RATIO q = ZarAudDSrvReduceRatio(r.normal, r.speed);
        EXPECT_EQ(q.Speed, r.s) << r.normal << ":" << r.speed;
        EXPECT_EQ(q.Normal, r.n) << r.normal << ":" << r.speed;
    }
    struct Snap {
        LONG speed, snapped;
    } snaps[] = {{480, 480}, {479, 480}, {240, 480}, {239, 0}, {-300, -480}, {-100, 0}, {0, 0}};
    for (const Snap& s : snaps) EXPECT_EQ(ZarAudDSrvSnapSpeed(s.speed, 48000), s.snapped) << s.speed;
    struct Phase {
        ULONG fraction, phase;
    } phases[] = {{0, 0}, {511, 0}, {512, 1}, {0x8000, 32}, {0xFE00, 64}, {0xFFFF, 64}};
    for (const Phase& p : phases) EXPECT_EQ(ZarAudDSrvPhase(p.fraction), p.phase) << p.fraction;
}

// A change of speed keeps the position between two samples where it is:
// the new ratio's terms are scaled until they hold the old fraction.
TEST(ZarkdAudioRules, ASpeedChangeCarriesThePhaseBetweenSamplesExactly)
{
    struct Row {
        const char* what;
        ZAR_DSRV_RATIO old;
        ULONG remainder;
        ZAR_DSRV_RATIO next;
    } rows[] = {
        {"half a sample into 2x", {1, 2}, 1, {2, 1}},
        {"three quarters into 1x", {3, 4}, 3, {1, 1}},
        {"17/36 into 1:2", {25, 36}, 17, {1, 2}},
        {"backwards keeps its sign", {1, 3}, 2, {-3, 2}},
        {"into a stop", {7, 9}, 4, {0, 1}},
        {"on a sample: nothing to carry", {1, 2}, 0, {160, 147}},
        {"a fraction too fine for 2^30 is rounded", {1999, 1000003}, 500001, {2000, 999983}},
    };
    for (const Row& r : rows) {
        ULONG remainder = 99;
        ZAR_DSRV_RATIO q = ZarAudDSrvCarryRatio(r.old, r.remainder, r.next, &remainder);
        // The same speed, and the same fraction of a sample.
        EXPECT_EQ(LONGLONG(q.Speed) * r.next.Normal, LONGLONG(r.next.Speed) * q.Normal) << r.what;
        ASSERT_LT(remainder, q.Normal) << r.what;
        const double before = double(r.remainder) / r.old.Normal, after = double(remainder) / q.Normal;
        if (std::string(r.what).find("rounded") != std::string::npos)
            EXPECT_NEAR(after, before, 1.0 / (1 << 28)) << r.what;
        else
            EXPECT_EQ(LONGLONG(remainder) * r.old.Normal, LONGLONG(r.remainder) * q.Normal) << r.what;
        EXPECT_LE(q.Normal, 1u << 30) << r.what;
    }
}

// Through a ramp of eight speed changes the play position is the exact sum
// of what each fill advanced at its speed: no part of a sample is lost or
// gained at a change.
TEST(ZarkdAudioRules, ARampsPositionIsTheExactSumOfItsFillsAtTheirSpeeds)
{
    auto ext = std::make_unique<ZAR_DEVICE_EXTENSION>();
    std::vector<UCHAR> control(ZAR_DSRV_CONTROL_BYTES);
    std::vector<SHORT> data(64 * 2);
    ZAR_DSRV_STATE_BLOCK& s = ext->AudioDSrv;
    KeInitializeSpinLock(&s.Lock);
    KeInitializeSpinLock(&s.ExceptionLock);
    s.State = ZAR_DSRV_RUNNING;
    s.Prep.Slots = 1;
    s.Prep.BankATracks = 2;
    s.Prep.BankABytes = 64 * 4;
    s.Prep.Loop = 1;
    s.Prep.LoopEnd = 1 << 30;
    s.Prep.NormalSpeed = 48000;
    s.Prep.VariSpeed = 1;
    s.SlotFrames = 64;
    s.Control = control.data();
    s.Slot[0] = reinterpret_cast<PUCHAR>(data.data());
    s.SamplesPerHalf = 1024;
    s.Speed = 24000;
    s.Ratio = ZarAudDSrvReduceRatio(48000, 24000);
    s.Position = 1000;
    s.Remainder = 1;  // half a sample past 1,000
    s.RampStep = ZAR_DSRV_RAMP_FILLS;
    ext->AudioEngine.PlayDmaRunning = TRUE;
    LONG speed[2] = {37003, 2};  // a ramp whose steps are not whole samples a fill
    ASSERT_EQ(ZarAudDSrvSetSpeed(ext.get(), speed), STATUS_SUCCESS);
    double expected = 1000.5;
    s.FilledFor = 1;  // both halves filled before the start, for counts 0 and 1
    for (ULONG k = 1; k <= ZAR_DSRV_RAMP_FILLS + 2; ++k) {
        // The DMA crossed into the next half, as the interrupt counts it.
        ++ext->AudioPlayHalfCounter;
        ext->AudioPlayHalf ^= 1;
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);  // as a DPC runs
        ZarAudDSrvDpcFunc(nullptr, ext.get(), nullptr, nullptr);
        KeLowerIrql(old);
        LONG v = k >= ZAR_DSRV_RAMP_FILLS ? 37003 : LONG(24000 + LONGLONG(37003 - 24000) * k / ZAR_DSRV_RAMP_FILLS);
        ZAR_DSRV_RATIO q = ZarAudDSrvReduceRatio(48000, v);
        expected += 1024.0 * q.Speed / q.Normal;
        const double now = double(s.Position) + double(s.Remainder) / s.Ratio.Normal;
        EXPECT_NEAR(now, expected, 1e-6) << "fill " << k;
    }
    EXPECT_EQ(s.Speed, 37003);
}

// At 127/128 of normal the fraction reaches 127/128 of a sample, which
// rounds to phase 64: the next sample itself, not the one before it.
TEST(ZarkdAudioRules, APhaseThatRoundsToSixtyFourPlaysTheNextSample)
{
    constexpr ULONG kFrames = 64;
    auto ext = std::make_unique<ZAR_DEVICE_EXTENSION>();
    std::vector<UCHAR> control(ZAR_DSRV_CONTROL_BYTES);
    std::vector<SHORT> data(kFrames * 2);
    for (ULONG f = 0; f < kFrames; ++f) data[2 * f] = SHORT(100 * f), data[2 * f + 1] = 0;
    ZAR_DSRV_STATE_BLOCK& s = ext->AudioDSrv;
    s.Prep.Slots = 1;
    s.Prep.BankATracks = 2;
    s.Prep.BankABytes = kFrames * 4;
    s.Prep.LoopEnd = kFrames;
    s.Prep.NormalSpeed = 128;
    s.SlotFrames = kFrames;
    s.Control = control.data();
    s.Slot[0] = reinterpret_cast<PUCHAR>(data.data());
    s.Speed = 127;
    s.Ratio = ZarAudDSrvReduceRatio(128, 127);
    s.Filter = 1;
    s.RampStep = ZAR_DSRV_RAMP_FILLS;
    const LONG slot[8] = {0, 1, -1, -1, -1, -1, -1, -1};
    const ULONG stride[2] = {2, 0};
    std::vector<SHORT> out(2 * 4, -1);
    SHORT* const banks[2] = {out.data(), nullptr};
    ZarAudDSrvFill(ext.get(), banks, 4, stride, slot);
    EXPECT_EQ(out[0], 0) << "frame 0 on sample 0";
    EXPECT_EQ(out[2], 100) << "frame 1, 127/128 past sample 0: sample 1";
    EXPECT_NEAR(out[4], 200 - 200.0 / 128, 2) << "frame 2, 126/128 past sample 1, phase 63";
    EXPECT_EQ(s.Position, 3);
    EXPECT_EQ(s.Remainder, 124u);
}

// Every output sample is the filter's sum over the source frames around
// the play position, as the loop folds them and whichever slot holds each:
// also where the taps reach across a slot's end, across the loop's wrap and
// into slots held out of order, forwards and backwards, at every filter
// length, with full-range samples that drive the sum into its clamp.
TEST(ZarkdAudioRules, TheFilterReadsEveryTapAcrossSlotEndsAndTheLoopWrap)
{
    // The loop ends inside the last slot's data, so a run that reaches past
    // the loop's end still lies in a slot: the fold must win.
    constexpr ULONG kSlotFrames = 48, kSlots = 3, kLoop = kSlotFrames * kSlots - 10;
    auto source = [](LONGLONG position, ULONG track) {
        return SHORT(ULONG((ULONG(position) + 7) * 40503u + track * 9973u) * 2654435761u >> 16);
    };
    auto wrap = [](LONGLONG m) { return ((m % LONGLONG(kLoop)) + kLoop) % kLoop; };
    // Slot k holds positions from first[k]: not in the slots' order.
    const LONGLONG first[kSlots] = {2 * kSlotFrames, 0, kSlotFrames};
    std::vector<UCHAR> control(ZAR_DSRV_CONTROL_BYTES);
    std::vector<std::vector<SHORT>> data(kSlots, std::vector<SHORT>(kSlotFrames * 6));
    for (ULONG k = 0; k < kSlots; ++k) {
        std::memcpy(control.data() + 288 + 8 * k, &first[k], sizeof(first[k]));
        for (ULONG f = 0; f < kSlotFrames; ++f) {
            for (ULONG t = 0; t < 4; ++t) data[k][4 * f + t] = source(first[k] + f, t);
            for (ULONG t = 0; t < 2; ++t) data[k][kSlotFrames * 4 + 2 * f + t] = source(first[k] + f, 4 + t);
        }
    }
    struct Case {
        ULONG filter;
        LONG speed;
    };
    const Case cases[] = {{3, 91200}, {3, -62400}, {2, 30000}, {1, -110000}, {0, 48000}, {2, 47999}};
    const LONG slot[8] = {0, 1, 2, 3, 0, 1, -1, -1};
    const ULONG stride[2] = {4, 2};
    for (const Case& c : cases) {
        SCOPED_TRACE("filter " + std::to_string(c.filter) + " speed " + std::to_string(c.speed));
        auto ext = std::make_unique<ZAR_DEVICE_EXTENSION>();
        ZAR_DSRV_STATE_BLOCK& s = ext->AudioDSrv;
        s.Prep.Slots = kSlots;
        s.Prep.BankATracks = 4;
        s.Prep.BankABytes = kSlotFrames * 8;
        s.Prep.BankBTracks = 2;
        s.Prep.BankBBytes = kSlotFrames * 4;
        s.Prep.BankBOffset = kSlotFrames * 4;
        s.Prep.Loop = 1;
        s.Prep.LoopEnd = kLoop;
        s.Prep.NormalSpeed = 48000;
        s.SlotFrames = kSlotFrames;
        s.Control = control.data();
        for (ULONG k = 0; k < kSlots; ++k) s.Slot[k] = reinterpret_cast<PUCHAR>(data[k].data());
        s.Speed = c.speed;
        s.Ratio = ZarAudDSrvReduceRatio(48000, c.speed);
        s.Filter = c.filter;
        s.RampStep = ZAR_DSRV_RAMP_FILLS;
        s.Position = 2 * kSlotFrames - 5;  // in slot 2, near its end
        s.CurrentSlot = 2;
        for (ULONG i = 0; i < 400; ++i) {
            const LONGLONG position = s.Position;
            const ULONG N = s.Ratio.Normal;
            ULONG phase = ZarAudDSrvPhase(ULONG((ULONGLONG(s.Remainder) << 16) / N));
            LONGLONG n = position + (phase == 64 ? 1 : 0);
            if (phase == 64) phase = 0;
            SHORT a[4] = {-1, -1, -1, -1}, b[2] = {-1, -1};
            SHORT* const out[2] = {a, b};
            ZarAudDSrvFill(ext.get(), out, 1, stride, slot);
            const bool copy = c.filter == 0 || phase == 0;
            const LONG taps = copy ? 1 : LONG(ZarAudDSrvTaps(c.filter));
            for (ULONG t = 0; t < 6; ++t) {
                LONGLONG sum = 0;
                if (copy) {
                    sum = LONGLONG(source(wrap(n), t)) << 15;
                } else {
                    const LONG* coefficient = ZarAudDSrvFilterTable()[c.filter - 1][phase - 1];
                    for (LONG k = 0; k < taps; ++k)
                        sum += LONGLONG(coefficient[k]) * source(wrap(n - taps / 2 + 1 + k), t);
                }
                sum >>= 15;
                const SHORT expected = SHORT(sum > 32767 ? 32767 : sum < -32768 ? -32768 : sum);
                ASSERT_EQ(t < 4 ? a[t] : b[t - 4], expected) << "frame " << i << " at " << position << " track " << t;
            }
        }
    }
}

// A fill of many frames gives what as many fills of one frame give (those
// are checked against the filter's sum above): the usual frames take a
// shorter way than frames whose taps leave the slot or wrap, and the fill
// moves between the two at every slot end, loop wrap and sample-exact phase.
// Two banks of four tracks in a shuffled order, one track of each silenced
// by a missing source, full-range samples, forwards and backwards at every
// filter length, and a play that ends inside the fill.
TEST(ZarkdAudioRules, AFillOfManyFramesPlaysAsFramesFilledOneByOne)
{
    constexpr ULONG kSlotFrames = 48, kSlots = 3, kLoop = kSlotFrames * kSlots - 10, kFrames = 400;
    const LONGLONG first[kSlots] = {2 * kSlotFrames, 0, kSlotFrames};
    std::vector<UCHAR> control(ZAR_DSRV_CONTROL_BYTES);
    std::vector<std::vector<SHORT>> data(kSlots, std::vector<SHORT>(kSlotFrames * 8));
    for (ULONG k = 0; k < kSlots; ++k) {
        std::memcpy(control.data() + 288 + 8 * k, &first[k], sizeof(first[k]));
        for (ULONG i = 0; i < kSlotFrames * 8; ++i)
            data[k][i] = SHORT(ULONG((ULONG(first[k]) * 8 + i + 7) * 40503u) * 2654435761u >> 16);
    }
    struct Case {
        ULONG filter;
        LONG speed;
        bool loop;
    };
    // 90,300 is 301/160: phases that round to the next sample come up.
    const Case cases[] = {{3, 91200, true},  {3, -62400, true}, {2, 30000, true},  {1, -110000, true},
                          {3, 90300, true},  {2, -90300, true}, {3, 47999, true},  {3, 91200, false},
                          {0, 96000, true}};
    const LONG slot[8] = {1, 0, 3, 2, 2, 3, 0, 1};
    const ULONG stride[2] = {4, 4};
    auto prepare = [&](ZAR_DEVICE_EXTENSION& ext, const Case& c) {
        ZAR_DSRV_STATE_BLOCK& s = ext.AudioDSrv;
        s.Prep.Slots = kSlots;
        s.Prep.BankATracks = s.Prep.BankBTracks = 4;
        s.Prep.BankABytes = s.Prep.BankBBytes = kSlotFrames * 8;
        s.Prep.BankBOffset = kSlotFrames * 4;
        s.Prep.Loop = c.loop ? 1 : 0;
        s.Prep.LoopEnd = kLoop;
        s.Prep.NormalSpeed = 48000;
        // Source 1 feeds track 2 of bank A and track 3 of bank B, and is missing.
        s.Prep.Sources = 2;
        s.Prep.Routing[0][1] = 0x4;
        s.Prep.Routing[1][1] = 0x8;
        s.Missing[1] = TRUE;
        s.SlotFrames = kSlotFrames;
        s.Control = control.data();
        for (ULONG k = 0; k < kSlots; ++k) s.Slot[k] = reinterpret_cast<PUCHAR>(data[k].data());
        s.Speed = c.speed;
        s.Ratio = ZarAudDSrvReduceRatio(48000, c.speed);
        s.Filter = c.filter;
        s.RampStep = ZAR_DSRV_RAMP_FILLS;
        s.Position = 2 * kSlotFrames - 5;
        s.CurrentSlot = 2;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("filter " + std::to_string(c.filter) + " speed " + std::to_string(c.speed) +
                     (c.loop ? " looping" : " to the end"));
        auto whole = std::make_unique<ZAR_DEVICE_EXTENSION>();
        auto single = std::make_unique<ZAR_DEVICE_EXTENSION>();
        prepare(*whole, c);
        prepare(*single, c);
        std::vector<SHORT> a(4 * kFrames, -1), b(4 * kFrames, -1), a1(4 * kFrames, -1), b1(4 * kFrames, -1);
        SHORT* const out[2] = {a.data(), b.data()};
        ZarAudDSrvFill(whole.get(), out, kFrames, stride, slot);
        for (ULONG i = 0; i < kFrames; ++i) {
            SHORT* const one[2] = {a1.data() + 4 * i, b1.data() + 4 * i};
            ZarAudDSrvFill(single.get(), one, 1, stride, slot);
        }
        for (ULONG i = 0; i < 4 * kFrames; ++i) {
            ASSERT_EQ(a[i], a1[i]) << "bank A, frame " << i / 4 << " slot " << i % 4;
            ASSERT_EQ(b[i], b1[i]) << "bank B, frame " << i / 4 << " slot " << i % 4;
        }
        const ZAR_DSRV_STATE_BLOCK& s = whole->AudioDSrv;
        const ZAR_DSRV_STATE_BLOCK& s1 = single->AudioDSrv;
        EXPECT_EQ(s.Position, s1.Position);
        EXPECT_EQ(s.Remainder, s1.Remainder);
        EXPECT_EQ(s.CurrentSlot, s1.CurrentSlot);
        EXPECT_EQ(s.Ended, s1.Ended);
        if (!c.loop) {
            EXPECT_TRUE(s.Ended);
            EXPECT_EQ(s.StopPosition, LONGLONG(kLoop));
        }
        EXPECT_EQ(a[4 * 3 + 3], 0) << "the silenced track (A 2, in slot 3)";
    }
}

TEST(ZarkdAudioRules, RequestCodesAskForTheSlotsAheadAndMirrorBackwards)
{
    // Eight slots, slot 2 playing.
    const ULONG forward[8] = {1, 2, 3, 6, 5, 4, 0, 0}, backward[8] = {5, 6, 3, 2, 1, 0, 0, 4};
    const ULONG plain[8] = {0, 0, 0, 6, 5, 0, 0, 0};
    for (ULONG slot = 0; slot < 8; ++slot) {
        EXPECT_EQ(ZarAudDSrvRequestCode(slot, 2, 8, true, false), forward[slot]) << slot;
        EXPECT_EQ(ZarAudDSrvRequestCode(slot, 2, 8, true, true), backward[slot]) << slot;
        EXPECT_EQ(ZarAudDSrvRequestCode(slot, 2, 8, false, false), plain[slot]) << slot;
    }
    // Crossing from the last slot to the first, both ways.
    EXPECT_EQ(ZarAudDSrvRequestCode(1, 0, 4, false, false), 6u);
    EXPECT_EQ(ZarAudDSrvRequestCode(3, 0, 4, false, true), 6u);
    EXPECT_EQ(ZarAudDSrvRequestCode(2, 0, 4, false, true), 5u);
}

// One fill writes both banks from the slot data's banks at the same
// position: each DMA track gets its own track of the slot data, tracks the
// slot data lacks play silence, and a missing source silences only the bank
// whose routing names it.
TEST(ZarkdAudioRules, OneFillFeedsBothBanksTrackForTrackFromTheSlotData)
{
    constexpr ULONG kFrames = 64;
    auto ext = std::make_unique<ZAR_DEVICE_EXTENSION>();
    std::vector<UCHAR> control(ZAR_DSRV_CONTROL_BYTES);
    // Slot data: four bank-A tracks, then (at a 16-bit offset past them) two bank-B tracks.
    std::vector<SHORT> data(kFrames * 4 + 8 + kFrames * 2);
    auto sample = [](ULONG bank, ULONG track, ULONG frame) { return SHORT(1000 * (bank + 1) + 100 * track + frame); };
    for (ULONG f = 0; f < kFrames; ++f) {
        for (ULONG t = 0; t < 4; ++t) data[4 * f + t] = sample(0, t, f);
        for (ULONG t = 0; t < 2; ++t) data[kFrames * 4 + 8 + 2 * f + t] = sample(1, t, f);
    }
    ZAR_DSRV_STATE_BLOCK& s = ext->AudioDSrv;
    s.Prep.Slots = 1;
    s.Prep.Sources = 2;
    s.Prep.BankATracks = 4;
    s.Prep.BankABytes = kFrames * 8;
    s.Prep.BankBTracks = 2;
    s.Prep.BankBBytes = kFrames * 4;
    s.Prep.BankBOffset = kFrames * 4 + 8;
    s.Prep.Routing[0][1] = 0x1;  // source 1 feeds track 0 of bank A only
    s.Prep.Routing[1][1] = 0x0;  // ... and all of bank B
    s.Prep.Routing[0][0] = 0x2;
    s.Prep.Routing[1][0] = 0x8;  // source 0: track 1 and track 7 (absent from the slot data)
    s.Prep.LoopEnd = kFrames;
    s.Prep.NormalSpeed = 48000;
    s.SlotFrames = kFrames;
    s.Control = control.data();
    s.Slot[0] = reinterpret_cast<PUCHAR>(data.data());
    s.Speed = 48000;
    s.Ratio = ZarAudDSrvReduceRatio(48000, 48000);
    s.RampStep = ZAR_DSRV_RAMP_FILLS;
    // Bank A plays tracks 0-3 (slots 0-3), bank B tracks 4, 5 and 7 (slots 0-2; 6 unused).
    const LONG slot[8] = {0, 1, 2, 3, 0, 1, -1, 2};
    const ULONG stride[2] = {4, 3};
    std::vector<SHORT> a(16 * 4, -1), b(16 * 3, -1);
    SHORT* const out[2] = {a.data(), b.data()};
    ZarAudDSrvFill(ext.get(), out, 16, stride, slot);
    for (ULONG f = 0; f < 16; ++f) {
        for (ULONG t = 0; t < 4; ++t) EXPECT_EQ(a[4 * f + t], sample(0, t, f)) << "A " << t << "/" << f;
        EXPECT_EQ(b[3 * f + 0], sample(1, 0, f)) << "track 4/" << f;
        EXPECT_EQ(b[3 * f + 1], sample(1, 1, f)) << "track 5/" << f;
        EXPECT_EQ(b[3 * f + 2], 0) << "track 7 has no slot data/" << f;
    }
    EXPECT_EQ(s.Position, 16);

    // Source 1 missing: track 0 and all of bank B fall silent; the rest plays on.
    s.Missing[1] = TRUE;
    ZarAudDSrvFill(ext.get(), out, 16, stride, slot);
    for (ULONG f = 0; f < 16; ++f) {
        EXPECT_EQ(a[4 * f + 0], 0) << f;
        EXPECT_EQ(a[4 * f + 1], sample(0, 1, 16 + f)) << f;
        EXPECT_EQ(b[3 * f + 0], 0) << f;
        EXPECT_EQ(b[3 * f + 1], 0) << f;
    }
    // Without bank B's buffer only bank A is written.
    s.Missing[1] = FALSE;
    std::fill(b.begin(), b.end(), SHORT(-1));
    SHORT* const onlyA[2] = {a.data(), nullptr};
    ZarAudDSrvFill(ext.get(), onlyA, 16, stride, slot);
    EXPECT_EQ(a[0], sample(0, 0, 32));
    for (SHORT v : b) EXPECT_EQ(v, -1);
}

class ZarkdAudioServer : public ZarkdAudio {
protected:
    static constexpr ULONG kSlotFrames = 8192, kSlots = 4, kCycles = 683;  // 1,000.49 Hz at 1x

    // The slot data is 48 kHz audio at a normal speed of 48,000: the board
    // plays at that standard, as the library sets it for such a source.
    void SetUp() override
    {
        ZarkdAudio::SetUp();
        if (HasFatalFailure()) return;
        const ULONG standard = 0;
        ASSERT_EQ(Send(IOCTL_ZAR_SET_AUDIO_STANDARDS, &standard, 4, nullptr, 0).status, STATUS_SUCCESS);
    }

    // The tone on bank A's first track of the slot data (track 0), or with
    // 'bankB' on bank B's first (track 4) with bank A silent.
    void Prepare(LONG speedTimesTen, bool bankB = false, bool loop = true, LONG semaphoreLimit = 32)
    {
        control_.assign(ZAR_DSRV_CONTROL_BYTES / 4, 0);
        // Each slot: bank A's two tracks, then bank B's two.
        slots_.assign(kSlots, std::vector<int16_t>(kSlotFrames * 4));
        for (ULONG s = 0; s < kSlots; ++s) {
            for (ULONG f = 0; f < kSlotFrames; ++f) {
                double x = 2 * M_PI * kCycles * double(s * kSlotFrames + f) / (kSlots * kSlotFrames);
                slots_[s][(bankB ? 2 * kSlotFrames : 0) + 2 * f] = int16_t(std::lround(12000 * std::sin(x)));
            }
            LONGLONG position = LONGLONG(s) * kSlotFrames;
            std::memcpy(&control_[(288 + 8 * s) / 4], &position, 8);
            control_[(896 + 32 * s) / 4] = 1;  // source 0 valid
        }
        // The library's limit: a release beyond it would raise in the fill DPC.
        semaphore_ = CreateSemaphoreA(nullptr, 0, semaphoreLimit, nullptr);
        ZAR_DSRV_PREPARE p{};
        p.ControlBlock = U(control_.data());
        p.TrackMask = 0x03;
        p.Sources = 1;
        p.Slots = kSlots;
        for (ULONG s = 0; s < kSlots; ++s) p.SlotBuffer[s] = U(slots_[s].data());
        p.BankABytes = kSlotFrames * 4;
        p.BankATracks = 2;
        p.BankBBytes = kSlotFrames * 4;
        p.BankBOffset = kSlotFrames * 2;
        p.BankBTracks = 2;
        if (bankB) p.TrackMask = 0x30;
        p.LoopStart = 0;
        p.LoopEnd = kSlots * kSlotFrames;
        p.NormalSpeed = 48000;
        p.VariSpeed = 1;
        p.Loop = loop;
        p.BaseFilter = 1;
        p.Semaphore = U(semaphore_);
        ASSERT_EQ(Send(IOCTL_ZAR_AUD_DSRV_PREP_PLAY, &p, sizeof(p), nullptr, 0).status, STATUS_SUCCESS);
        LONG speed[2] = {48000 * speedTimesTen / 10, 1};
        ASSERT_EQ(Send(IOCTL_ZAR_AUD_DSRV_SET_SPEED, speed, sizeof(speed), nullptr, 0).status, STATUS_SUCCESS);
        ASSERT_EQ(Send(IOCTL_ZAR_AUD_DSRV_INIT_BUFFERS, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
    }
    void TearDown() override
    {
        if (semaphore_ != nullptr) CloseHandle(semaphore_);
        ZarkdAudio::TearDown();
    }
    NTSTATUS StartPlay()
    {
        ZAR_AUDIO_PLAY_COMMAND c{};
        c.FixedSpeed = 1;
        c.EndField = 1000000;
        c.Wait = 1;
        return Send(IOCTL_ZAR_AUD_DSRV_START_PLAY, &c, sizeof(c), nullptr, 0).status;
    }
    std::vector<ZAR_DSRV_EXCEPTION> Exceptions()
    {
        std::vector<ZAR_DSRV_EXCEPTION> all;
        ZAR_DSRV_EXCEPTION e{};
        while (Send(IOCTL_ZAR_AUD_DSRV_GET_EXCEPTION, &e, 16, &e, 16).status == STATUS_SUCCESS) all.push_back(e);
        return all;
    }
    static LONGLONG PositionOf(const ZAR_DSRV_EXCEPTION& e) { return LONGLONG((ULONGLONG(e.PositionHigh) << 32) | e.PositionLow); }

    std::vector<ULONG> control_;
    std::vector<std::vector<int16_t>> slots_;
    HANDLE semaphore_ = nullptr;
};

TEST_F(ZarkdAudioServer, PlaysAtHalfNormalAndDoubleSpeedWithThePitchOfTheSpeed)
{
    ZAR_AUDIO_TRACK_CONTROL unity{};
    unity.Level = ZAR_AUDIO_LEVEL_UNITY;
    ASSERT_EQ(SetTrack(0, ZAR_TRACK_LEVEL, unity), STATUS_SUCCESS);
    ASSERT_EQ(SetTrack(4, ZAR_TRACK_LEVEL, unity), STATUS_SUCCESS);
    ASSERT_EQ(Source(5), STATUS_SUCCESS);
    ASSERT_EQ(RegisterEvents(), STATUS_SUCCESS);
    // Bank A at each speed, then bank B (track 4, its own DMA channel) at 2x.
    struct Run {
        LONG tenths;
        bool bankB;
    } runs[] = {{5, false}, {10, false}, {20, false}, {20, true}};
    for (const Run& run : runs) {
        const LONG tenths = run.tenths;
        SCOPED_TRACE(testing::Message() << tenths << (run.bankB ? " bank B" : " bank A"));
        Prepare(tenths, run.bankB);
        if (HasFatalFailure()) return;
        ZAR_AUDIO_PLAY_COMMAND c{};
        c.FixedSpeed = 1;
        c.EndField = 1000000;
        c.Wait = 1;
        ASSERT_EQ(Send(IOCTL_ZAR_AUD_DSRV_START_PLAY, &c, sizeof(c), nullptr, 0).status, STATUS_SUCCESS);
        RunFields(4);
        Board().Audio().KeepMix(true);
        RunFields(30);
        Board().Audio().KeepMix(false);
        ULONG status[4] = {};
        ASSERT_EQ(Send(IOCTL_ZAR_AUD_DSRV_GET_CURRENT_STATUS, status, 16, status, 16).status, STATUS_SUCCESS);
        EXPECT_EQ(status[0], 1u);
        EXPECT_EQ(LONG(status[3]), 48000 * tenths / 10);
        ASSERT_EQ(Send(IOCTL_ZAR_AUD_DSRV_STOP_PLAY, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
        // The mix's left side carries the track: its zero crossings give the pitch.
        const std::vector<int16_t>& mix = Board().Audio().Mix();
        ASSERT_GE(mix.size(), 2 * 24000u);
        double crossings = 0, power = 0;
        size_t frames = mix.size() / 2;
        for (size_t i = 1; i < frames; ++i) {
            if ((mix[2 * (i - 1)] < 0) != (mix[2 * i] < 0)) ++crossings;
            power += double(mix[2 * i]) * mix[2 * i];
        }
        double hz = crossings / 2 / (double(frames) / Board().Audio().SampleRate());
        double expected = 48000.0 * kCycles / (kSlots * kSlotFrames) * tenths / 10;
        EXPECT_NEAR(hz, expected, expected * 0.01);
        // The level is the slot data's, within the interpolation's ripple.
        EXPECT_NEAR(10 * std::log10(power / frames), 20 * std::log10(12000 / std::sqrt(2.0)), 0.5);
        ZAR_DSRV_EXCEPTION e{};
        NTSTATUS got = Send(IOCTL_ZAR_AUD_DSRV_GET_EXCEPTION, &e, 16, &e, 16).status;
        EXPECT_EQ(got, STATUS_SUCCESS);
        EXPECT_EQ(e.Code, ULONG(ZAR_DSRV_STOPPED));
        CloseHandle(semaphore_);
        semaphore_ = nullptr;
        Board().Audio().KeepMix(false);
        const_cast<std::vector<int16_t>&>(Board().Audio().Mix()).clear();
    }
}

// The library hears of an underflow of the DMA's FIFO (code 10), and a
// play without loop stops the DMA where the data ends, telling the library
// so (code 1 at the end position); the stop then frees what it held.
TEST_F(ZarkdAudioServer, AnUnderflowIsPostedAndAPlayWithoutLoopStopsTheDmaAtItsEnd)
{
    ASSERT_EQ(RegisterEvents(), STATUS_SUCCESS);
    Prepare(10, false, false);
    if (HasFatalFailure()) return;
    ASSERT_EQ(StartPlay(), STATUS_SUCCESS);
    RunFields(4);
    Board().Audio().InjectPlayUnderflow();
    RunFields(2);
    std::vector<ZAR_DSRV_EXCEPTION> seen = Exceptions();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Code, ULONG(ZAR_DSRV_UNDERFLOW));
    EXPECT_GT(PositionOf(seen[0]), 0);
    EXPECT_LT(PositionOf(seen[0]), 48000 * 6 / 60);

    // 32,768 frames of data: 0.68 s, 41 fields from the start.
    const LONGLONG end = kSlots * kSlotFrames;
    RunFields(30);
    EXPECT_TRUE(ext_->AudioEngine.PlayDmaRunning) << "still short of the end";
    for (const ZAR_DSRV_EXCEPTION& e : Exceptions()) ADD_FAILURE() << "exception " << e.Code << " at " << PositionOf(e);
    RunFields(12);
    EXPECT_FALSE(ext_->AudioEngine.PlayDmaRunning) << "stopped at the end";
    seen = Exceptions();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Code, ULONG(ZAR_DSRV_STOPPED));
    EXPECT_EQ(PositionOf(seen[0]), end);
    ULONG status[4] = {};
    ASSERT_EQ(Send(IOCTL_ZAR_AUD_DSRV_GET_CURRENT_STATUS, status, 16, status, 16).status, STATUS_SUCCESS);
    EXPECT_EQ(status[0], 0u);
    EXPECT_EQ(status[1], ULONG(end));
    ASSERT_EQ(Send(IOCTL_ZAR_AUD_DSRV_STOP_PLAY, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(ext_->AudioDSrv.State, ZAR_DSRV_IDLE);
    EXPECT_EQ(ext_->AudioDSrv.ControlMdl, nullptr);
}

// The library's status thread reads one entry a wake-up of its semaphore.
// Forty underflows overflow the 32-entry queue: 32 entries, then the entry
// that counts the 8 lost; each of the 33 wakes the reader once, so a stop
// notice that follows is read at its own wake-up, not one late.
TEST_F(ZarkdAudioServer, EveryEntryOfAnOverflowedQueueWakesTheReaderOnce)
{
    ASSERT_EQ(RegisterEvents(), STATUS_SUCCESS);
    Prepare(10, false);
    if (HasFatalFailure()) return;
    ASSERT_EQ(StartPlay(), STATUS_SUCCESS);
    RunFields(4);
    constexpr ULONG kNotices = 40, kQueue = 32;
    for (ULONG i = 0; i < kNotices; ++i) {
        Board().Audio().InjectPlayUnderflow();
        RunFields(2);
    }
    std::vector<ZAR_DSRV_EXCEPTION> read;
    while (WaitForSingleObject(semaphore_, 0) == WAIT_OBJECT_0) {
        ZAR_DSRV_EXCEPTION e{};
        ASSERT_EQ(Send(IOCTL_ZAR_AUD_DSRV_GET_EXCEPTION, &e, 16, &e, 16).status, STATUS_SUCCESS)
            << "wake-up " << read.size() + 1 << " finds no entry";
        read.push_back(e);
    }
    ASSERT_EQ(read.size(), kQueue + 1) << "one wake-up an entry";
    for (ULONG i = 0; i < kQueue; ++i) EXPECT_EQ(read[i].Code, ULONG(ZAR_DSRV_UNDERFLOW)) << i;
    EXPECT_EQ(read[kQueue].Code, ULONG(ZAR_DSRV_LOST));
    EXPECT_EQ(read[kQueue].Argument, kNotices - kQueue) << "entries lost";
    EXPECT_TRUE(Exceptions().empty()) << "no entry is left without its wake-up";

    ASSERT_EQ(Send(IOCTL_ZAR_AUD_DSRV_STOP_PLAY, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
    ASSERT_EQ(WaitForSingleObject(semaphore_, 0), WAIT_OBJECT_0) << "the stop wakes the reader";
    ZAR_DSRV_EXCEPTION e{};
    ASSERT_EQ(Send(IOCTL_ZAR_AUD_DSRV_GET_EXCEPTION, &e, 16, &e, 16).status, STATUS_SUCCESS);
    EXPECT_EQ(e.Code, ULONG(ZAR_DSRV_STOPPED));
    EXPECT_EQ(WaitForSingleObject(semaphore_, 0), DWORD(WAIT_TIMEOUT));
}

// The exception queue as a client sees it: 32 entries, a count of those
// lost, one release of the client's semaphore an entry, never past its limit.
struct ExceptionQueueModel {
    LONG limit = 32;
    LONG count = 0;  // the semaphore's
    bool attached = true;  // the server holds the semaphore
    std::deque<std::pair<ULONG, ULONG>> entries;  // code, argument
    ULONG lost = 0;
    void Wake()
    {
        if (attached && count < limit) ++count;
    }
    void Post(ULONG code)
    {
        if (entries.size() == 32) {
            ++lost;
            return;
        }
        entries.push_back({code, 0});
        Wake();
    }
    std::optional<std::pair<ULONG, ULONG>> Read()
    {
        if (entries.empty()) return std::nullopt;
        auto e = entries.front();
        entries.pop_front();
        if (lost != 0) {
            entries.push_back({ULONG(ZAR_DSRV_LOST), lost});
            lost = 0;
            Wake();
        }
        return e;
    }
    bool Wait()
    {
        if (count == 0) return false;
        --count;
        return true;
    }
};

// Clients other than the library's status thread, in the orders they may
// use: a read before the first wait, never a wait, a semaphore whose limit
// is below the queue's, a semaphore the client fills itself, a stop while
// entries wait, the semaphore's handle closed meanwhile, the device closed
// with entries queued. The machine never stops, no lock of the server is
// left held, and every answer (read, wake-up) is the model's.
TEST_F(ZarkdAudioServer, NoClientsOrderOfReadsAndWaitsStopsTheMachineOrLosesANotice)
{
    // U: an underflow notice; R: a read; W: a wait that does not block;
    // F: the client releases its semaphore up to its limit; C: the client
    // closes its semaphore handle (the server keeps its reference); S: stop.
    struct Case {
        const char* what;
        LONG limit;
        std::string script;
    };
    const std::string overflow(40, 'U');
    const Case cases[] = {
        {"overflowed, then one read before the wait-and-read loop", 32, overflow + "R" + std::string(40, 'W') + "RRRR"},
        {"overflowed, never waiting", 32, overflow + std::string(36, 'R')},
        {"a semaphore of limit 1", 1, "UUUUU" + std::string("WRWRWR") + "RRRRR" + "UWR"},
        {"a semaphore of limit 1, overflowed", 1, overflow + "RWR" + std::string(34, 'R') + "W"},
        {"the client fills its semaphore, then notices come", 32, "UF" + std::string(5, 'U') + std::string(40, 'W') + std::string(8, 'R')},
        {"a stop with entries waiting", 32, "UUUS" + std::string(5, 'R') + std::string(5, 'W')},
        {"the semaphore's handle closed while notices come", 32, "UUCUUU" + std::string(6, 'R')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(RegisterEvents(), STATUS_SUCCESS);
        Prepare(10, false, true, c.limit);
        if (HasFatalFailure()) return;
        ASSERT_EQ(StartPlay(), STATUS_SUCCESS);
        RunFields(4);
        ExceptionQueueModel model;
        model.limit = c.limit;
        bool closed = false, stopped = false;
        for (size_t i = 0; i < c.script.size(); ++i) {
            SCOPED_TRACE(::testing::Message() << "step " << i << " '" << c.script[i] << "'");
            switch (c.script[i]) {
            case 'U':
                Board().Audio().InjectPlayUnderflow();
                RunFields(2);
                if (!stopped) model.Post(ZAR_DSRV_UNDERFLOW);
                break;
            case 'R': {
                ZAR_DSRV_EXCEPTION e{};
                const NTSTATUS status = Send(IOCTL_ZAR_AUD_DSRV_GET_EXCEPTION, &e, 16, &e, 16).status;
                const auto wanted = model.Read();
                ASSERT_EQ(status, wanted ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
                if (wanted) {
                    EXPECT_EQ(e.Code, wanted->first);
                    if (wanted->first == ULONG(ZAR_DSRV_LOST)) {
                        EXPECT_EQ(e.Argument, wanted->second);
                    }
                }
                break;
            }
            case 'W':
                ASSERT_FALSE(closed);
                EXPECT_EQ(WaitForSingleObject(semaphore_, 0) == WAIT_OBJECT_0, model.Wait());
                break;
            case 'F': {
                LONG previous = 0;
                ASSERT_TRUE(ReleaseSemaphore(semaphore_, c.limit - model.count, &previous));
                EXPECT_EQ(previous, model.count);
                model.count = c.limit;
                break;
            }
            case 'C':
                CloseHandle(semaphore_);
                semaphore_ = nullptr;
                closed = true;
                break;
            case 'S':
                ASSERT_EQ(Send(IOCTL_ZAR_AUD_DSRV_STOP_PLAY, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
                model.Post(ZAR_DSRV_STOPPED);
                model.attached = false;
                stopped = true;
                break;
            }
            EXPECT_EQ(ext_->AudioDSrv.ExceptionLock, KSPIN_LOCK(0)) << "the queue's lock is let go";
            EXPECT_EQ(ext_->AudioDSrv.Lock, KSPIN_LOCK(0)) << "the server's lock is let go";
        }
        if (!stopped) {
            ASSERT_EQ(Send(IOCTL_ZAR_AUD_DSRV_STOP_PLAY, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
        }
        if (semaphore_ != nullptr) CloseHandle(semaphore_);
        semaphore_ = nullptr;
    }

    // The device closed while the server plays with entries queued (by a
    // client that took no audio lock, so the server plays on): the next
    // handle reads them, stops the play, and the board serves a new one.
    ASSERT_EQ(RegisterEvents(), STATUS_SUCCESS);
    Prepare(10, false, true, 1);
    if (HasFatalFailure()) return;
    ASSERT_EQ(StartPlay(), STATUS_SUCCESS);
    RunFields(4);
    for (int i = 0; i < 3; ++i) {
        Board().Audio().InjectPlayUnderflow();
        RunFields(2);
    }
    CloseHandle(handle_);
    handle_ = CreateFileA("\\\\.\\KIVZAR0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
    RunFields(4);
    const std::vector<ZAR_DSRV_EXCEPTION> left = Exceptions();
    ASSERT_EQ(left.size(), 3u);
    for (const ZAR_DSRV_EXCEPTION& e : left) EXPECT_EQ(e.Code, ULONG(ZAR_DSRV_UNDERFLOW));
    ASSERT_EQ(Send(IOCTL_ZAR_AUD_DSRV_STOP_PLAY, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(ext_->AudioDSrv.State, ZAR_DSRV_IDLE);
    EXPECT_EQ(ext_->AudioDSrv.ExceptionLock, KSPIN_LOCK(0));
    CloseHandle(semaphore_);
    semaphore_ = nullptr;
    ASSERT_EQ(RegisterEvents(), STATUS_SUCCESS);
    Prepare(10);
    if (HasFatalFailure()) return;
    ASSERT_EQ(StartPlay(), STATUS_SUCCESS);
    RunFields(4);
    ASSERT_EQ(Send(IOCTL_ZAR_AUD_DSRV_STOP_PLAY, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
}

// Every control code of the server in every state, in the orders a client
// should not use: each is answered as the state allows, and none stops the
// machine or leaves a lock held.
TEST_F(ZarkdAudioServer, EveryControlCodeInEveryStateIsAnsweredAsTheStateAllows)
{
    ASSERT_EQ(RegisterEvents(), STATUS_SUCCESS);
    constexpr NTSTATUS kOk = STATUS_SUCCESS, kNo = STATUS_UNSUCCESSFUL;
    ZAR_DSRV_STATUS status{};
    LONG speed[2] = {48000, 1};
    ZAR_AUDIO_PLAY_COMMAND play{};
    play.FixedSpeed = 1;
    play.EndField = 1000000;
    play.Wait = 1;
    auto send = [&](ULONG code) {
        switch (code) {
        case IOCTL_ZAR_AUD_DSRV_GET_CURRENT_STATUS: return Send(code, &status, 16, &status, 16).status;
        case IOCTL_ZAR_AUD_DSRV_SET_SPEED: return Send(code, speed, 8, nullptr, 0).status;
        case IOCTL_ZAR_AUD_DSRV_START_PLAY: return Send(code, &play, sizeof(play), nullptr, 0).status;
        default: return Send(code, nullptr, 0, nullptr, 0).status;
        }
    };
    struct Step {
        ULONG code;
        NTSTATUS wanted;
    };
    const Step idle[] = {{IOCTL_ZAR_AUD_DSRV_UNPREP_PLAY, kNo}, {IOCTL_ZAR_AUD_DSRV_INIT_BUFFERS, kNo},
                         {IOCTL_ZAR_AUD_DSRV_START_PLAY, kNo},  {IOCTL_ZAR_AUD_DSRV_STOP_PLAY, kNo},
                         {IOCTL_ZAR_AUD_DSRV_SET_SPEED, kNo},   {IOCTL_ZAR_AUD_DSRV_GET_CURRENT_STATUS, kOk}};
    const Step running[] = {{IOCTL_ZAR_AUD_DSRV_INIT_BUFFERS, kNo}, {IOCTL_ZAR_AUD_DSRV_UNPREP_PLAY, kNo},
                            {IOCTL_ZAR_AUD_DSRV_START_PLAY, kNo},   {IOCTL_ZAR_AUD_DSRV_SET_SPEED, kOk},
                            {IOCTL_ZAR_AUD_DSRV_GET_CURRENT_STATUS, kOk}, {IOCTL_ZAR_AUD_DSRV_STOP_PLAY, kOk},
                            {IOCTL_ZAR_AUD_DSRV_STOP_PLAY, kNo},    {IOCTL_ZAR_AUD_DSRV_UNPREP_PLAY, kNo}};
    auto run = [&](const char* what, const Step* steps, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            EXPECT_EQ(send(steps[i].code), steps[i].wanted) << what << ", code 0x" << std::hex << steps[i].code;
            RunFields(1);
            EXPECT_EQ(ext_->AudioDSrv.ExceptionLock, KSPIN_LOCK(0));
            EXPECT_EQ(ext_->AudioDSrv.Lock, KSPIN_LOCK(0));
        }
    };
    run("idle", idle, std::size(idle));
    Prepare(10);  // prepared and filled
    if (HasFatalFailure()) return;
    EXPECT_EQ(ext_->AudioDSrv.State, ZAR_DSRV_PREPARED);
    EXPECT_EQ(send(IOCTL_ZAR_AUD_DSRV_STOP_PLAY), kNo) << "a stop before the start";
    EXPECT_EQ(send(IOCTL_ZAR_AUD_DSRV_START_PLAY), kOk);
    RunFields(4);
    run("running", running, std::size(running));
    EXPECT_EQ(ext_->AudioDSrv.State, ZAR_DSRV_IDLE);
    // Prepared, never filled: no start; an unprepare frees it.
    Prepare(10);
    if (HasFatalFailure()) return;
    EXPECT_EQ(send(IOCTL_ZAR_AUD_DSRV_UNPREP_PLAY), kOk);
    EXPECT_EQ(send(IOCTL_ZAR_AUD_DSRV_START_PLAY), kNo) << "a start after the unprepare";
    EXPECT_EQ(ext_->AudioDSrv.State, ZAR_DSRV_IDLE);
}

TEST_F(ZarkdAudioServer, PreparationRefusesCountsBeyondItsTablesAndASpeedOfZero)
{
    control_.assign(ZAR_DSRV_CONTROL_BYTES / 4, 0);
    std::vector<int16_t> slot(1024);
    ZAR_DSRV_PREPARE good{};
    good.ControlBlock = U(control_.data());
    good.Sources = 1;
    good.Slots = 1;
    good.SlotBuffer[0] = U(slot.data());
    good.BankABytes = 2048;
    good.BankATracks = 2;
    good.NormalSpeed = 48000;
    struct Row {
        const char* what;
        void (*change)(ZAR_DSRV_PREPARE&);
    } rows[] = {
        {"normal speed 0", [](ZAR_DSRV_PREPARE& p) { p.NormalSpeed = 0; }},
        {"normal speed above 2^30", [](ZAR_DSRV_PREPARE& p) { p.NormalSpeed = (1u << 30) + 1; }},
        {"nine sources", [](ZAR_DSRV_PREPARE& p) { p.Sources = 9; }},
        {"nine slots", [](ZAR_DSRV_PREPARE& p) { p.Slots = 9; }},
        {"filter 4", [](ZAR_DSRV_PREPARE& p) { p.BaseFilter = 4; }},
        {"bank B shorter than bank A", [](ZAR_DSRV_PREPARE& p) { p.BankBTracks = 2, p.BankBBytes = 1024; }},
        {"bank B past 2 GB", [](ZAR_DSRV_PREPARE& p) { p.BankBTracks = 4, p.BankBBytes = 4096, p.BankBOffset = 0x40000000; }},
    };
    for (const Row& r : rows) {
        ZAR_DSRV_PREPARE p = good;
        r.change(p);
        EXPECT_EQ(Send(IOCTL_ZAR_AUD_DSRV_PREP_PLAY, &p, sizeof(p), nullptr, 0).status, STATUS_INVALID_PARAMETER) << r.what;
    }
    ZAR_DSRV_PREPARE faulting = good;
    faulting.SlotBuffer[0] = U(noAccess_);
    EXPECT_EQ(Send(IOCTL_ZAR_AUD_DSRV_PREP_PLAY, &faulting, sizeof(faulting), nullptr, 0).status,
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(ext_->AudioDSrv.State, ZAR_DSRV_IDLE);
    ASSERT_EQ(Send(IOCTL_ZAR_AUD_DSRV_PREP_PLAY, &good, sizeof(good), nullptr, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(Send(IOCTL_ZAR_AUD_DSRV_PREP_PLAY, &good, sizeof(good), nullptr, 0).status, STATUS_UNSUCCESSFUL);
    LONG speed[2] = {24000, 1};
    EXPECT_EQ(Send(IOCTL_ZAR_AUD_DSRV_SET_SPEED, speed, 8, nullptr, 0).status, STATUS_UNSUCCESSFUL) << "not vari-speed";
    ZAR_DSRV_EXCEPTION e{};
    EXPECT_EQ(Send(IOCTL_ZAR_AUD_DSRV_GET_EXCEPTION, &e, 16, &e, 16).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Send(IOCTL_ZAR_AUD_DSRV_UNPREP_PLAY, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
}

}  // namespace


// Two clients at once: one prepares the server while another's read of the
// exception queue (or the fill DPC's post) holds the queue's lock. The
// prepare waits for the lock and never sets it free under its holder, whose
// release would stop the machine.
TEST_F(ZarkdAudioServer, APrepareWaitsForTheQueueLockAnotherClientHolds)
{
    struct Holder {
        PKSPIN_LOCK lock;
        std::atomic<bool> holding{false};
        std::atomic<bool> stillHeld{false};
        KEVENT done{};
    } holder{&ext_->AudioDSrv.ExceptionLock};
    KeInitializeEvent(&holder.done, NotificationEvent, FALSE);
    HANDLE thread = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                   [](PVOID context) {
                                       auto* h = static_cast<Holder*>(context);
                                       KIRQL old;
                                       KeAcquireSpinLock(h->lock, &old);  // as a client's read holds it
                                       h->holding = true;
                                       // Long enough for the prepare to reach the lock.
                                       std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                       h->stillHeld = __atomic_load_n(h->lock, __ATOMIC_SEQ_CST) != 0;
                                       if (h->stillHeld) KeReleaseSpinLock(h->lock, old);
                                       else KeLowerIrql(old);
                                       KeSetEvent(&h->done, IO_NO_INCREMENT, FALSE);
                                       PsTerminateSystemThread(STATUS_SUCCESS);
                                   },
                                   &holder),
              STATUS_SUCCESS);
    ZwClose(thread);
    while (!holder.holding.load()) std::this_thread::yield();
    Prepare(10);
    KeWaitForSingleObject(&holder.done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_TRUE(holder.stillHeld.load()) << "the prepare set the lock free under its holder";
    EXPECT_EQ(Send(IOCTL_ZAR_AUD_DSRV_UNPREP_PLAY, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
}

// The audio data server's fill DPC held back on the virtual clock around a
// half boundary and around the play's end, while a third user polls the
// play's status: the board plays the play's samples once each, for exactly
// the play's length, then silence; and the next ordinary play is whole.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "drivers/board/zar_driver.h"
#include "drivers/board/zar_isr.h"
#include "include/zar_audio_hw.h"
#include "tests/drivers/board/zarkd_ioctl_machine.h"

namespace {

// The fill DPC the test holds back: while armed, a run for a half counter
// at or past the one named is noted and left for the test to run.
struct HeldFillDpc {
    std::atomic<bool> armed{false};
    ULONG holdFrom = 0;
    std::atomic<ULONG> held{0};
};
HeldFillDpc g_held;

void HoldingFillDpc(PKDPC dpc, PVOID context, PVOID a1, PVOID a2)
{
    auto* ext = static_cast<PZAR_DEVICE_EXTENSION>(context);
    if (g_held.armed && LONG(ext->AudioPlayHalfCounter - g_held.holdFrom) >= 0) {
        ++g_held.held;
        return;
    }
    ZarAudDSrvDpcFunc(dpc, context, a1, a2);
}

class ZarkdAudioServerLateFill : public ZarkdIoctlMachine {
protected:
    static constexpr ULONG kRate = 48000;
    static constexpr ULONG kHalf = 2048;       // frames a half with the small-buffer flag
    static constexpr ULONG kTick = 240;        // the audio unit moves this many frames at a time
    static constexpr ULONG kPageFrames = 1024; // a 4 KB page of two 16-bit tracks
    static constexpr ULONG kFields = 40;       // the play's length at 525 lines
    static constexpr ULONG kSlotFrames = 16384, kSlots = 2;
    // The play's samples: fields x rate x 1001/60000 at 525 lines.
    static constexpr ULONG kPlayFrames = kFields * kRate * 1001 / 60000;
    static_assert(kFields * kRate * 1001 % 60000 == 0);
    static_assert(kPlayFrames <= kSlots * kSlotFrames);

    // Each play frame's left sample names the frame, far from silence.
    static int16_t Sample(ULONG frame) { return int16_t(3000 + 7 * (frame % 4000)); }

    void SetUp() override
    {
        ZarkdIoctlMachine::SetUp();
        if (HasFatalFailure()) return;
        ULONG io[4] = {};
        ASSERT_EQ(Send(IOCTL_ZAR_FLEX_DOWNLOAD, io, sizeof(io), io, sizeof(io)).status, STATUS_SUCCESS);
        ASSERT_EQ(Send(IOCTL_ZAR_POST_FPGA_INIT, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
        const ULONG standard = 0;  // 48 kHz
        ASSERT_EQ(Send(IOCTL_ZAR_SET_AUDIO_STANDARDS, &standard, 4, nullptr, 0).status, STATUS_SUCCESS);
        ZAR_AUDIO_TRACK_CONTROL unity{};
        unity.Level = ZAR_AUDIO_LEVEL_UNITY;
        ULONG track[3] = {0, U(&unity), ZAR_TRACK_LEVEL};
        ASSERT_EQ(Send(IOCTL_ZAR_AUD_SET_TRACK_CONTROL, track, sizeof(track), nullptr, 0).status, STATUS_SUCCESS);
        ULONG source = 5;
        ASSERT_EQ(Send(IOCTL_ZAR_AUD_SET_SOURCE, &source, 4, nullptr, 0).status, STATUS_SUCCESS);
        for (HANDLE& e : events_) e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ULONG in[6];
        for (int i = 0; i < 6; ++i) in[i] = U(events_[i]);
        ASSERT_EQ(Send(IOCTL_ZAR_AUD_REGISTER_EVENTS, in, sizeof(in), nullptr, 0).status, STATUS_SUCCESS);
        slots_.assign(kSlots, std::vector<int16_t>(kSlotFrames * 2));
        for (ULONG s = 0; s < kSlots; ++s)
            for (ULONG f = 0; f < kSlotFrames; ++f) slots_[s][2 * f] = Sample(s * kSlotFrames + f);
        KeInitializeDpc(&ext_->DpcAudDSrv, HoldingFillDpc, ext_);
    }
    void TearDown() override
    {
        g_held.armed = false;
        if (ext_ != nullptr) KeInitializeDpc(&ext_->DpcAudDSrv, ZarAudDSrvDpcFunc, ext_);
        if (semaphore_ != nullptr) CloseHandle(semaphore_);
        for (HANDLE e : events_)
            if (e != nullptr) CloseHandle(e);
        ZarkdIoctlMachine::TearDown();
    }
    static ULONG U(const void* p) { return ULONG(reinterpret_cast<ULONG_PTR>(p)); }
    sim::Board& Board() { return *built_.boards[0]; }

    // Prepares and fills a play of the whole range, no loop, at 1x.
    void Prepare()
    {
        control_.assign(ZAR_DSRV_CONTROL_BYTES / 4, 0);
        for (ULONG s = 0; s < kSlots; ++s) {
            const LONGLONG position = LONGLONG(s) * kSlotFrames;
            std::memcpy(&control_[(288 + 8 * s) / 4], &position, 8);
            control_[(896 + 32 * s) / 4] = 1;  // source 0 valid
        }
        if (semaphore_ != nullptr) CloseHandle(semaphore_);
        semaphore_ = CreateSemaphoreA(nullptr, 0, 32, nullptr);
        ZAR_DSRV_PREPARE p{};
        p.ControlBlock = U(control_.data());
        p.TrackMask = 0x03;
        p.Sources = 1;
        p.Slots = kSlots;
        for (ULONG s = 0; s < kSlots; ++s) p.SlotBuffer[s] = U(slots_[s].data());
        p.BankABytes = kSlotFrames * 4;
        p.BankATracks = 2;
        p.LoopStart = 0;
        p.LoopEnd = kPlayFrames;
        p.NormalSpeed = kRate;
        p.SmallBuffers = 1;
        p.BaseFilter = 1;
        p.Semaphore = U(semaphore_);
        ASSERT_EQ(Send(IOCTL_ZAR_AUD_DSRV_PREP_PLAY, &p, sizeof(p), nullptr, 0).status, STATUS_SUCCESS);
        ASSERT_EQ(Send(IOCTL_ZAR_AUD_DSRV_INIT_BUFFERS, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
    }
    NTSTATUS StartPlay()
    {
        ZAR_AUDIO_PLAY_COMMAND c{};
        c.FixedSpeed = 1;
        c.EndField = 1000000;
        c.Wait = 1;
        return Send(IOCTL_ZAR_AUD_DSRV_START_PLAY, &c, sizeof(c), nullptr, 0).status;
    }
    // Moves the clock a tick at a time until 'done' holds.
    template <typename Done>
    bool RunUntil(Done done)
    {
        for (int step = 0; step < 4000 && !done(); ++step) {
            nt::ClockRunFor(1000000000ull * kTick / kRate);
            nt::ClockRunUntilIdle();
        }
        return done();
    }
    // The fill DPC, run as the queued one runs.
    void RunFillDpc()
    {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        ZarAudDSrvDpcFunc(nullptr, ext_, nullptr, nullptr);
        KeLowerIrql(old);
    }

    // What the board played: the left side of its mix.
    struct Heard {
        size_t first = 0, last = 0;  // first and last frame far from silence
        bool any = false;
        size_t wrong = 0;            // frames of the play whose sample is not the play's own
        size_t firstWrong = 0;
    };
    Heard Listen() const
    {
        const std::vector<int16_t>& mix = const_cast<ZarkdAudioServerLateFill*>(this)->Board().Audio().Mix();
        Heard h;
        for (size_t i = 0; i < mix.size() / 2; ++i)
            if (std::abs(int(mix[2 * i])) > 1000) {
                if (!h.any) h.first = i;
                h.last = i;
                h.any = true;
            }
        if (!h.any) return h;
        for (size_t i = h.first; i <= h.last; ++i)
            if (mix[2 * i] != Sample(ULONG(i - h.first)) && h.wrong++ == 0) h.firstWrong = i - h.first;
        return h;
    }

    std::vector<std::vector<int16_t>> slots_;
    std::vector<ULONG> control_;
    HANDLE semaphore_ = nullptr;
    HANDLE events_[6] = {};
};

// A third user only looks: the play's status, polled in a loop. What it
// reads stays inside the play's range and never goes back while it runs.
class StatusPoller {
public:
    // Returns once the first poll is done.
    StatusPoller(ULONG end, std::function<NTSTATUS(ULONG*)> poll)
        : m_end(end), m_poll(std::move(poll)), m_thread([this] { Run(); })
    {
        while (m_polls.load() == 0) std::this_thread::yield();
    }
    ~StatusPoller() { Stop(); }
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    ULONG polls() const { return m_polls; }
    std::string fault() const { return m_fault; }

private:
    void Run()
    {
        ULONG last = 0;
        while (!m_stop) {
            ULONG status[4] = {};
            if (m_poll(status) != STATUS_SUCCESS) m_fault = "a poll failed";
            if (status[0] != 0) {
                if (status[1] < last && m_fault.empty())
                    m_fault = "position went back from " + std::to_string(last) + " to " + std::to_string(status[1]);
                last = status[1];
            }
            if (status[1] > m_end && m_fault.empty())
                m_fault = "position " + std::to_string(status[1]) + " past the play's end";
            ++m_polls;
        }
    }
    ULONG m_end;
    std::function<NTSTATUS(ULONG*)> m_poll;
    std::atomic<bool> m_stop{false};
    std::atomic<ULONG> m_polls{0};
    std::string m_fault;
    std::thread m_thread;
};

}  // namespace

// The fill DPC of one half crossing held for a number of the unit's ticks
// (5 ms) after the crossing's interrupt, then run: short of the next
// crossing, just past it, past two, and around the play's end (the fill
// that finds the end, and the one after). A third user polls the status
// throughout. The board plays the play's own samples for exactly its
// length, then silence; only what the DMA played of a half before its late
// fill reached it is not the play's own, and the play ends where its
// samples do. Each row ends with an ordinary play, heard whole.
TEST_F(ZarkdAudioServerLateFill, AFillDpcHeldAroundAHalfBoundaryOrTheEndLeavesThePlayItsLengthAndSamples)
{
    // The end lies in half 15 (15 x 2048 + 1312 frames): the fill at
    // crossing 14 finds it, the one at crossing 15 fills silence.
    static_assert(kPlayFrames / kHalf == 15);
    struct Row {
        const char* what;
        ULONG crossing;  // the half counter, from the play's start, of the crossing held
        ULONG ticks;     // how long the DPC is held
        ULONG pastEnd;   // frames the DMA may run past the end before the interrupt that stops it
    } rows[] = {
        {"run at once", 5, 0, 0},
        {"held short of the next crossing", 5, 8, 0},
        {"held just past the next crossing", 5, 10, 0},
        {"held past two crossings", 5, 19, 0},
        {"held past the crossing of the end's half", 14, 10, 0},
        // The end's half plays its silence to the half boundary; the
        // interrupt that stops the play comes at the end of the unit's tick
        // that crossed it: the next half's first frames play before it, and
        // its fill is the one held.
        {"held past the crossing after the end's half", 15, 10, 16 * kHalf - kPlayFrames + kTick},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Prepare();
        if (HasFatalFailure()) return;
        const ULONG start = ext_->AudioPlayHalfCounter;
        g_held.holdFrom = start + row.crossing;
        g_held.held = 0;
        g_held.armed = true;
        const_cast<std::vector<int16_t>&>(Board().Audio().Mix()).clear();
        Board().Audio().KeepMix(true);
        // Its own handle: a user of its own.
        HANDLE looker = CreateFileA("\\\\.\\KIVZAR0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(looker, INVALID_HANDLE_VALUE);
        StatusPoller poller(kPlayFrames, [looker](ULONG* status) {
            DWORD bytes = 0;
            return DeviceIoControl(looker, IOCTL_ZAR_AUD_DSRV_GET_CURRENT_STATUS, status, 16, status, 16, &bytes, nullptr)
                       ? STATUS_SUCCESS
                       : STATUS_UNSUCCESSFUL;
        });
        ASSERT_EQ(StartPlay(), STATUS_SUCCESS);
        ASSERT_TRUE(RunUntil([] { return g_held.held.load() != 0; })) << "the crossing never came";
        // Held: the clock runs on, the DMA with it.
        const size_t heldAt = Board().Audio().Mix().size() / 2;
        for (ULONG t = 0; t < row.ticks; ++t) {
            nt::ClockRunFor(1000000000ull * kTick / kRate);
            nt::ClockRunUntilIdle();
        }
        const size_t ranHeld = Board().Audio().Mix().size() / 2 - heldAt;
        g_held.armed = false;
        RunFillDpc();
        ASSERT_TRUE(RunUntil([this] { return !ext_->AudioEngine.PlayDmaRunning; })) << "the play never stopped";
        for (int i = 0; i < 4; ++i) {
            nt::ClockRunFor(1000000000ull * kTick / kRate);
            nt::ClockRunUntilIdle();
        }
        Board().Audio().KeepMix(false);
        poller.Stop();
        CloseHandle(looker);
        EXPECT_GT(poller.polls(), 0u);
        EXPECT_EQ(poller.fault(), "");
        ASSERT_EQ(Send(IOCTL_ZAR_AUD_DSRV_STOP_PLAY, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);

        const Heard h = Listen();
        ASSERT_TRUE(h.any) << "nothing heard";
        EXPECT_GE(h.last - h.first + 1, size_t(kPlayFrames)) << "frames heard, the DPC held for " << ranHeld;
        EXPECT_LE(h.last - h.first + 1, size_t(kPlayFrames + row.pastEnd)) << "frames heard, the DPC held for " << ranHeld;
        // What played of a half before its fill reached it: the time held
        // past the next crossing, and what the DMA had read ahead of the
        // output (up to a page of the buffer).
        const size_t late = ranHeld > kHalf ? ranHeld - kHalf + kPageFrames : 0;
        EXPECT_LE(h.wrong, late) << "frames not the play's own, the first at " << h.firstWrong;

        // The next ordinary play: whole, every sample its own.
        Prepare();
        if (HasFatalFailure()) return;
        const_cast<std::vector<int16_t>&>(Board().Audio().Mix()).clear();
        Board().Audio().KeepMix(true);
        ASSERT_EQ(StartPlay(), STATUS_SUCCESS);
        ASSERT_TRUE(RunUntil([this] { return !ext_->AudioEngine.PlayDmaRunning; })) << "the ordinary play never stopped";
        Board().Audio().KeepMix(false);
        ASSERT_EQ(Send(IOCTL_ZAR_AUD_DSRV_STOP_PLAY, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
        const Heard ordinary = Listen();
        ASSERT_TRUE(ordinary.any);
        EXPECT_EQ(ordinary.last - ordinary.first + 1, size_t(kPlayFrames)) << "the ordinary play";
        EXPECT_EQ(ordinary.wrong, 0u) << "the ordinary play's first wrong frame " << ordinary.firstWrong;
    }
}

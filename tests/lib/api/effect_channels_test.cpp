// The per-channel tables of the node-fed effect streams: their objects made at
// the first use, and a start that waits for its worker only so long.
#include <gtest/gtest.h>

#include <string>

#include "lib/effects/zar_effect_channels.h"
#include "tests/platform/win32/w32_machine.h"

namespace {

TEST(EffectChannels, EachStreamClassHasItsOwnTableOfItsChannelsABoard)
{
    EXPECT_EQ(AudLevelEffectChannels().StreamId(), 10u);
    EXPECT_EQ(AudPanEffectChannels().StreamId(), 11u);
    EXPECT_EQ(AudEqEffectChannels().StreamId(), 12u);
    CEffectChannels& level = AudLevelEffectChannels();
    EXPECT_EQ(level.ChannelCount(), 8u);
    // Board 2, channel 7 is the last of the level table's eight channels; fetching the same pair
    // again must give the same handle, so the event is made once and then kept.
    HANDLE busy = level.DoneEvent(2, 7);
    ASSERT_NE(busy, nullptr);
    EXPECT_EQ(level.DoneEvent(2, 7), busy);
    EXPECT_NE(AudPanEffectChannels().DoneEvent(2, 7), busy);
    // Two zero-timeout waits that both succeed show the event starts signalled and that a wait
    // does not reset it.
    EXPECT_EQ(WaitForSingleObject(busy, 0), WAIT_OBJECT_0) << "made signalled";
    EXPECT_EQ(WaitForSingleObject(busy, 0), WAIT_OBJECT_0) << "manual reset";
    // Board ZAR_DLL_MAX_BOARDS and channel 8 are each one past the last index, so they get no
    // event, and a Start on an out-of-range channel fails with ZAR_E_DRIVER.
    EXPECT_EQ(level.DoneEvent(ZAR_DLL_MAX_BOARDS, 0), nullptr);
    EXPECT_EQ(level.DoneEvent(0, 8), nullptr);
    EXPECT_EQ(level.Start(0, 8), ZAR_E_DRIVER);

    // Tables of one or two channels: for each, the highest board and last channel have an event,
    // and a channel index equal to the count has none.
    struct Single {
        CEffectChannels& (*table)();
        uint32_t streamId, channels;
    } singles[] = {{MixerEffectChannels, 5, 2},      {MasterFadeEffectChannels, 7, 1}, {ProcAmpEffectChannels, 9, 2},
                   {PreviewBusEffectChannels, 14, 1}, {M2RouteEffectChannels, 15, 1}};
    for (const Single& c : singles) {
        EXPECT_EQ(c.table().StreamId(), c.streamId);
        EXPECT_EQ(c.table().ChannelCount(), c.channels);
        EXPECT_NE(c.table().DoneEvent(ZAR_DLL_MAX_BOARDS - 1, c.channels - 1), nullptr);
        EXPECT_EQ(c.table().DoneEvent(0, c.channels), nullptr) << c.streamId;
    }
}

// A worker that never says it is ready costs its starter the wait given,
// one debug line and a stop; one that does lets the start return at once.
TEST(EffectChannels, AStartGivesUpOnAWorkerThatIsNeverReadyAndSaysWhichChannel)
{
    CEffectChannels channels(11, 8, 200);
    struct Worker {
        CEffectChannels* channels;
        bool signal;
    };
    // If told to, the worker marks channel (1,3) ready, then blocks on that channel's stop event,
    // so it ends only once that event is set.
    auto body = [](LPVOID p) -> DWORD {
        auto* w = static_cast<Worker*>(p);
        if (w->signal) w->channels->SignalReady(1, 3);
        WaitForSingleObject(w->channels->StopEvent(1, 3), INFINITE);
        return 0;
    };
    // With no worker thread stored for the channel, Start fails at once.
    EXPECT_EQ(channels.Start(1, 3), ZAR_E_DRIVER) << "no worker stored";

    Worker silent{&channels, false};
    HANDLE thread = CreateThread(nullptr, 0, body, &silent, CREATE_SUSPENDED, nullptr);
    channels.StoreWorkerThread(1, 3, thread);
    // The timeout's debug line goes to stderr; capturing it lets the test check that it names the
    // board and channel.
    testing::internal::CaptureStderr();
    const DWORD before = GetTickCount();
    EXPECT_EQ(channels.Start(1, 3), ZAR_E_DRIVER);
    EXPECT_LT(GetTickCount() - before, 5000u);
    const std::string line = testing::internal::GetCapturedStderr();
    EXPECT_NE(line.find("board 1 channel 3"), std::string::npos) << line;
    // The silent worker can only end by its stop wait returning, so its exit shows that the failed
    // start set the stop event.
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0) << "the late worker is told to stop";
    CloseHandle(thread);

    Worker ready{&channels, true};
    thread = CreateThread(nullptr, 0, body, &ready, CREATE_SUSPENDED, nullptr);
    channels.StoreWorkerThread(1, 3, thread);
    EXPECT_EQ(channels.Start(1, 3), ZAR_OK);
    // The failed start left the stop event set; this zero-timeout wait timing out shows the new
    // start cleared it.
    EXPECT_EQ(WaitForSingleObject(channels.StopEvent(1, 3), 0), WAIT_TIMEOUT) << "a start resets the stop event";
    channels.Stop(1, 3);
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    // Clearing the stored handle before closing it keeps the table from holding a closed handle.
    channels.StoreWorkerThread(1, 3, nullptr);
    CloseHandle(thread);
}

}  // namespace

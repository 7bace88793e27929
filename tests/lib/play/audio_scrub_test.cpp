// The audio scrub over a stand-in of the board's driver: burst sizes and
// edge fades, the lock mode a request asks for, what a burst sends, the
// pending slot that keeps only the newest request, a refused lock, and a
// run of bursts each waiting for its own one-shot end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "include/zarkd.h"
#include "include/zarkd_audio.h"
#include "lib/play/zar_audio_item.h"
#include "lib/play/zar_audio_scrub.h"
#include "lib/play/zar_audio_stream.h"
#include "platform/host/embedded_machine.h"

namespace {

// A machine without boards: its kernel keeps the events and threads, on
// the virtual clock.
class MachineEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        folder_ = (std::filesystem::temp_directory_path() / ("audio-scrub-test-" + std::to_string(getpid()))).string();
        std::filesystem::remove_all(folder_);
        embedded::MachineOptions options;
        options.folder = folder_;
        std::string why;
        ASSERT_TRUE(embedded::BootMachine(options, &why)) << why;
    }
    void TearDown() override
    {
        embedded::ShutdownMachine();
        std::filesystem::remove_all(folder_);
    }

private:
    std::string folder_;
};
const bool registered = (::testing::AddGlobalTestEnvironment(new MachineEnvironment), true);

constexpr DWORD kGuardMs = 60000;  // only a hung worker reaches it

struct Call {
    uint32_t code;
    std::vector<uint32_t> words;  // the input as u32 words
};

// The board's driver as the scrub sees it. It grants or refuses the lock,
// keeps every request, takes the wave data's samples, and ends a one-shot
// play either at once or when the test says so.
class FakeDevice final : public CAudioScrubDevice {
public:
    FakeDevice()
    {
        shared.SampleRate = 48000;
        oneShot = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        finished = CreateSemaphoreA(nullptr, 0, 100, nullptr);
        played = CreateSemaphoreA(nullptr, 0, 100, nullptr);
        gate = CreateEventA(nullptr, TRUE, TRUE, nullptr);
        acquiring = CreateSemaphoreA(nullptr, 0, 100, nullptr);
    }
    ~FakeDevice() override
    {
        for (HANDLE h : {oneShot, finished, played, gate, acquiring}) CloseHandle(h);
    }

    bool Send(uint32_t code, void* in, DWORD inLength, void* out, DWORD) override
    {
        Call call{code, {}};
        const uint32_t* words = static_cast<const uint32_t*>(in);
        for (DWORD i = 0; i < inLength / 4; ++i) call.words.push_back(words[i]);
        bool ok = true;
        if (code == IOCTL_ZAR_AUD_ACQUIRE_AUDIO_LOCK) {
            ReleaseSemaphore(acquiring, 1, nullptr);
            WaitForSingleObject(gate, kGuardMs);
            static_cast<uint32_t*>(out)[2] = grant ? 1 : 0;
        } else if (code == IOCTL_ZAR_AUD_PUT_WAVE_DATA) {
            const auto* wave = static_cast<const ZAR_AUDIO_WAVE_DATA*>(in);
            const auto* samples = reinterpret_cast<const int16_t*>(uintptr_t(wave->Samples));
            std::lock_guard<std::mutex> hold(lock);
            // The second half carries on where the first ended.
            if (wave->Half == 0) waves[wave->Track].clear();
            waves[wave->Track].insert(waves[wave->Track].end(), samples, samples + wave->ByteCount / 2);
        } else if (code == IOCTL_ZAR_AUD_PLAY_DMA_BUFFER) {
            std::lock_guard<std::mutex> hold(lock);
            if (WaitForSingleObject(oneShot, 0) == WAIT_OBJECT_0) ++startsWithEndAlreadySet;
        }
        {
            std::lock_guard<std::mutex> hold(lock);
            calls.push_back(call);
        }
        if (code == IOCTL_ZAR_AUD_PLAY_DMA_BUFFER) {
            if (endAtOnce) SetEvent(oneShot);
            ReleaseSemaphore(played, 1, nullptr);
        }
        if (code == IOCTL_ZAR_AUD_RELEASE_AUDIO_LOCK ||
            (code == IOCTL_ZAR_AUD_ACQUIRE_AUDIO_LOCK && !grant))
            ReleaseSemaphore(finished, 1, nullptr);
        return ok;
    }
    ZAR_BOARD_SHARED* Shared() override { return &shared; }
    CBoardConnection* Connection() override { return nullptr; }
    HANDLE OneShotEvent() override { return oneShot; }

    std::vector<Call> CallsOf(uint32_t code)
    {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<Call> found;
        for (const Call& c : calls)
            if (c.code == code) found.push_back(c);
        return found;
    }
    std::vector<uint32_t> Codes()
    {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<uint32_t> codes;
        for (const Call& c : calls) codes.push_back(c.code);
        return codes;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> hold(lock);
        calls.clear();
        for (auto& w : waves) w.clear();
    }

    ZAR_BOARD_SHARED shared{};
    bool grant = true;
    bool endAtOnce = true;
    HANDLE oneShot, finished, played, gate, acquiring;
    std::mutex lock;
    std::vector<Call> calls;
    std::vector<int16_t> waves[8];
    int startsWithEndAlreadySet = 0;
};

// A stream holding a steady tone item from field 0, or none at all.
CAudioStream* ToneStream(bool withItem = true)
{
    auto* stream = new CAudioStream(nullptr);
    if (!withItem) return stream;
    ZAR_AUDIO_ITEM_OPEN tone{};
    tone.SourceKind = ZAR_AUDIO_SOURCE_TONE;
    tone.Parameter[0] = 1000;
    tone.Parameter[1] = 12000;
    tone.Mask = ZAR_AUDIO_MODIFY_OUT;
    tone.Settings.OutField = 600;
    auto* item = new CAudioItem(nullptr);
    EXPECT_EQ(item->Open(tone, 0), ZAR_OK);
    EXPECT_EQ(stream->InsertItem(item, 0), ZAR_OK);
    item->Release();
    return stream;
}

class AudioScrub : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto device = std::make_unique<FakeDevice>();
        device_ = device.get();
        scrub_ = std::make_unique<CAudioScrub>(std::move(device));
    }
    void TearDown() override
    {
        scrub_.reset();
        for (CAudioStream* s : streams_) s->Release();
    }
    CAudioStream* Keep(CAudioStream* s)
    {
        streams_.push_back(s);
        return s;
    }
    // A request at 'position' naming 'tracks' streams (null: none).
    ZAR_AUDIO_SCRUB_REQUEST Request(uint32_t position, uint32_t ms, std::initializer_list<std::pair<uint32_t, CAudioStream*>> tracks)
    {
        ZAR_AUDIO_SCRUB_REQUEST r{};
        r.streams.Position = position;
        r.streams.AudioScrubLength = ms;
        for (auto [track, stream] : tracks) {
            r.audio[track] = stream;
            r.streams.AudioStream[track] = stream->Handle();
        }
        return r;
    }
    void WaitFinished() { ASSERT_EQ(WaitForSingleObject(device_->finished, kGuardMs), WAIT_OBJECT_0); }

    FakeDevice* device_ = nullptr;
    std::unique_ptr<CAudioScrub> scrub_;
    std::vector<CAudioStream*> streams_;
};

}  // namespace

TEST(AudioScrubBursts, SizeFollowsRateAndLengthWithAFloorAndAnEvenCount)
{
    const struct {
        uint32_t rate, ms, samples;
    } kCases[] = {
        {48000, 5, 240}, {44100, 1, 44}, {48000, 0, 16}, {8000, 1, 16},
        {44100, 7, 308},  // 309 rounded down to even
        {48000, 720, 34560}, {32000, 3, 96},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(CAudioScrub::BurstSamples(c.rate, c.ms), c.samples) << c.rate << " Hz, " << c.ms << " ms";
}

TEST(AudioScrubBursts, EdgesFadeFromAndToSilenceAndShortBurstsStayAsTheyAre)
{
    const struct {
        uint32_t count;
        std::vector<std::pair<uint32_t, int16_t>> expected;  // sample, value (10000 before)
    } kCases[] = {
        // The gains summed and the products taken in IEEE double arithmetic
        // (as Python's floats give them): 35 steps of the fade sum to just
        // above 0.5, so sample 35 is 5000, where a sum kept at extended
        // precision stays below it and gives 4999.
        {69, {{0, 10000}, {34, 10000}, {68, 10000}}},
        {140, {{0, 0}, {1, 142}, {35, 5000}, {69, 9857}, {70, 9857}, {138, 142}, {139, 0}}},
        // overlapping fades scale the middle twice
        {100, {{0, 0}, {1, 142}, {50, 4999}, {69, 4224}, {70, 4142}, {98, 142}, {99, 0}}},
        {70, {{0, 0}, {1, 137}, {35, 2428}, {69, 0}}},
    };
    for (const auto& c : kCases) {
        std::vector<int16_t> burst(c.count, 10000);
        CAudioScrub::FadeEdges(burst.data(), c.count);
        for (auto [at, value] : c.expected) EXPECT_EQ(burst[at], value) << c.count << " samples, sample " << at;
    }
    // Truncated toward zero on both signs.
    std::vector<int16_t> negative(140, -10000);
    CAudioScrub::FadeEdges(negative.data(), 140);
    EXPECT_EQ(negative[1], -142);
    EXPECT_EQ(negative[138], -142);
}

TEST_F(AudioScrub, LockModeFollowsTheUpperTracksThatHoldItems)
{
    CAudioStream* a = Keep(ToneStream());
    CAudioStream* b = Keep(ToneStream());
    CAudioStream* empty = Keep(ToneStream(false));
    const struct {
        ZAR_AUDIO_SCRUB_REQUEST request;
        uint32_t mode;
        uint32_t activeMask;
        std::vector<uint32_t> sentTracks;
    } kCases[] = {
        {Request(10, 5, {{0, a}, {3, b}}), 0, 0x09, {0, 3}},
        {Request(10, 5, {{0, a}, {5, b}}), 2, 0x21, {0, 5}},
        {Request(10, 5, {{6, a}}), 2, 0x41, {6}},           // upper tracks alone bring track 0 in
        {Request(10, 5, {{1, a}, {5, empty}}), 0, 0x22, {1}},  // an empty stream plays nothing
    };
    for (const auto& c : kCases) {
        device_->Clear();
        ASSERT_TRUE(scrub_->Post(c.request));
        WaitFinished();
        const auto acquire = device_->CallsOf(IOCTL_ZAR_AUD_ACQUIRE_AUDIO_LOCK);
        ASSERT_EQ(acquire.size(), 1u);
        EXPECT_EQ(acquire[0].words, (std::vector<uint32_t>{c.mode, CAudioScrub::kLockTimeoutMs, 0}));
        const auto release = device_->CallsOf(IOCTL_ZAR_AUD_RELEASE_AUDIO_LOCK);
        ASSERT_EQ(release.size(), 1u);
        EXPECT_EQ(release[0].words[0], c.mode);
        const auto masks = device_->CallsOf(IOCTL_ZAR_AUD_SET_ACTIVE_TRACK_MASK);
        ASSERT_EQ(masks.size(), 1u);
        EXPECT_EQ(masks[0].words, (std::vector<uint32_t>{c.activeMask, 0, 0, 0}));
        // 5 ms at 48 kHz in a buffer of 256 samples: 128 in the first
        // half, the other 112 in the second.
        std::vector<uint32_t> sent;
        for (const Call& w : device_->CallsOf(IOCTL_ZAR_AUD_PUT_WAVE_DATA)) {
            EXPECT_EQ(w.words[0], 1u);
            EXPECT_EQ(w.words[3], w.words[2] == 0 ? 128u * 2 : 112u * 2);
            if (w.words[2] == 0) sent.push_back(w.words[1]);
        }
        EXPECT_EQ(sent, c.sentTracks);
        EXPECT_EQ(device_->CallsOf(IOCTL_ZAR_AUD_PUT_WAVE_DATA).size(), 2 * c.sentTracks.size());
        for (uint32_t t : c.sentTracks) EXPECT_EQ(device_->waves[t].size(), 240u) << "track " << t;
    }
}

TEST_F(AudioScrub, ABurstSizesTheDmaClearsTheTracksThenSendsFadedSamplesAndPlaysOnce)
{
    device_->shared.SampleRate = 44100;
    CAudioStream* tone = Keep(ToneStream());
    ASSERT_TRUE(scrub_->Post(Request(40, 3, {{2, tone}})));
    WaitFinished();
    EXPECT_EQ(device_->Codes(),
              (std::vector<uint32_t>{IOCTL_ZAR_AUD_ACQUIRE_AUDIO_LOCK, IOCTL_ZAR_AUD_SET_ACTIVE_TRACK_MASK,
                                     IOCTL_ZAR_AUD_CALC_PLAY_DMA_SIZE, IOCTL_ZAR_AUD_CLEAR_TRACK,
                                     IOCTL_ZAR_AUD_PUT_WAVE_DATA, IOCTL_ZAR_AUD_PUT_WAVE_DATA,
                                     IOCTL_ZAR_AUD_PLAY_DMA_BUFFER,
                                     IOCTL_ZAR_AUD_RELEASE_AUDIO_LOCK}));
    EXPECT_EQ(device_->CallsOf(IOCTL_ZAR_AUD_CALC_PLAY_DMA_SIZE)[0].words, std::vector<uint32_t>{132 + 16});
    EXPECT_EQ(device_->shared.AudioPlayDmaSize, 132u + 16);
    EXPECT_EQ(device_->shared.AudioTrackMasks[0], 0x04u);
    EXPECT_EQ(device_->CallsOf(IOCTL_ZAR_AUD_CLEAR_TRACK)[0].words, std::vector<uint32_t>{0xFFFFFFFFu});
    // The tone as the stream reads it at the position, faded at both ends.
    std::vector<int16_t> expected(132);
    tone->Prepare(44100);
    ASSERT_TRUE(tone->Read(tone->FieldToSample(40), 132, expected.data(), 1, true, nullptr));
    CAudioScrub::FadeEdges(expected.data(), 132);
    EXPECT_EQ(device_->waves[2], expected);
    EXPECT_EQ(device_->waves[2][0], 0);
    EXPECT_NE(device_->waves[2][70], 0);
}

TEST_F(AudioScrub, OfTwoRequestsWaitingOnlyTheNewerPlaysAndTheOlderReferencesAreDropped)
{
    CAudioStream* first = Keep(ToneStream());
    CAudioStream* older = Keep(ToneStream());
    CAudioStream* newer = Keep(ToneStream());
    // The worker is held at its first burst's lock while two more arrive.
    ResetEvent(device_->gate);
    ASSERT_TRUE(scrub_->Post(Request(0, 5, {{0, first}})));
    ASSERT_EQ(WaitForSingleObject(device_->acquiring, kGuardMs), WAIT_OBJECT_0);
    ASSERT_TRUE(scrub_->Post(Request(0, 5, {{1, older}})));
    EXPECT_EQ(older->References(), 2);
    ASSERT_TRUE(scrub_->Post(Request(0, 5, {{2, newer}})));
    EXPECT_EQ(older->References(), 1);
    EXPECT_EQ(newer->References(), 2);
    SetEvent(device_->gate);
    WaitFinished();
    WaitFinished();
    ASSERT_TRUE(scrub_->Stop(true));
    std::vector<uint32_t> sent;
    for (const Call& w : device_->CallsOf(IOCTL_ZAR_AUD_PUT_WAVE_DATA))
        if (w.words[2] == 0) sent.push_back(w.words[1]);
    EXPECT_EQ(sent, (std::vector<uint32_t>{0, 2}));
    EXPECT_EQ(device_->CallsOf(IOCTL_ZAR_AUD_PLAY_DMA_BUFFER).size(), 2u);
    for (CAudioStream* s : {first, older, newer}) EXPECT_EQ(s->References(), 1);
}

TEST_F(AudioScrub, ARefusedLockPlaysNothingAndDropsTheReferences)
{
    device_->grant = false;
    CAudioStream* tone = Keep(ToneStream());
    ASSERT_TRUE(scrub_->Post(Request(20, 10, {{0, tone}, {4, Keep(ToneStream())}})));
    WaitFinished();
    ASSERT_TRUE(scrub_->Stop(true));
    EXPECT_EQ(device_->Codes(), std::vector<uint32_t>{IOCTL_ZAR_AUD_ACQUIRE_AUDIO_LOCK});
    for (CAudioStream* s : streams_) EXPECT_EQ(s->References(), 1);
    EXPECT_FALSE(scrub_->IsBusy());
}

TEST_F(AudioScrub, EachOfTenBurstsWaitsForItsOwnOneShotEnd)
{
    device_->endAtOnce = false;
    CAudioStream* tone = Keep(ToneStream());
    for (uint32_t i = 0; i < 10; ++i) {
        ASSERT_TRUE(scrub_->Post(Request(2 * i, 5, {{0, tone}})));
        ASSERT_EQ(WaitForSingleObject(device_->played, kGuardMs), WAIT_OBJECT_0);
        // Playing: the lock is still held until the board reports the end.
        EXPECT_EQ(device_->CallsOf(IOCTL_ZAR_AUD_RELEASE_AUDIO_LOCK).size(), i) << "burst " << i;
        SetEvent(device_->oneShot);
        WaitFinished();
    }
    EXPECT_EQ(device_->startsWithEndAlreadySet, 0);
    EXPECT_EQ(device_->CallsOf(IOCTL_ZAR_AUD_PLAY_DMA_BUFFER).size(), 10u);
    EXPECT_TRUE(scrub_->IsBusy());
    ASSERT_TRUE(scrub_->Stop(true));
    EXPECT_FALSE(scrub_->IsBusy());
    EXPECT_EQ(tone->References(), 1);
}

TEST_F(AudioScrub, StopEndsAWorkerWaitingOnABurstAndTheLockIsGivenBack)
{
    device_->endAtOnce = false;
    CAudioStream* tone = Keep(ToneStream());
    ASSERT_TRUE(scrub_->Post(Request(0, 5, {{0, tone}})));
    ASSERT_EQ(WaitForSingleObject(device_->played, kGuardMs), WAIT_OBJECT_0);
    ASSERT_TRUE(scrub_->Stop(true));
    WaitFinished();
    EXPECT_EQ(device_->CallsOf(IOCTL_ZAR_AUD_RELEASE_AUDIO_LOCK).size(), 1u);
    EXPECT_EQ(tone->References(), 1);
    // A later request starts a worker again.
    SetEvent(device_->oneShot);
    device_->endAtOnce = true;
    ASSERT_TRUE(scrub_->Post(Request(0, 5, {{0, tone}})));
    WaitFinished();
    EXPECT_EQ(device_->CallsOf(IOCTL_ZAR_AUD_PLAY_DMA_BUFFER).size(), 2u);
}

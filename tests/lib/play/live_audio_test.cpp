// The live source with its sound, through the library's exports as an
// application calls them: another writer feeds a frame ring of numbered
// fields and a shared-memory WAVE ring of a tone, frame by frame at the
// board's frame rate, with one frame a second silent. Enabled with audio,
// the board's output shows the ring's fields and its mix carries the tone
// at its pitch, each silent frame heard while its picture is shown.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <numbers>
#include <vector>

#include "include/zardll.h"
#include "include/zarkd_audio.h"
#include "include/zarply.h"
#include "lib/play/zar_live_sink_file.h"
#include "lib/play/zar_live_source.h"
#include "platform/nt/clock.h"
#include "tests/lib/play/board_machine.h"
#include "tests/lib/play/clip_fields.h"

namespace {

using namespace boardmachine;
using namespace clipfields;
const bool registered = (::testing::AddGlobalTestEnvironment(new BoardEnvironment("live-audio", {"ZARKD", "ZARFSKD"})), true);

constexpr int kSampleRate = 48000;
constexpr double kFrameRate = 30000.0 / 1001.0;
constexpr double kSamplesPerFrame = kSampleRate / kFrameRate;  // 1,601.6
constexpr uint64_t kFrameNanoseconds = 1001000000ull / 30;
// Enough frames for the video to stay behind its writer by what the audio
// server reads ahead of what plays.
constexpr uint32_t kRingSlots = 32;
constexpr uint32_t kAudioRingSamples = kSampleRate;  // one second
constexpr uint32_t kToneHz = 1000;
constexpr double kToneAmplitude = 12000;
constexpr uint32_t kMarkEvery = 30;  // frame k with k % 30 == 15 is silent
constexpr uint32_t kMarkPhase = 15;
constexpr uint32_t kWaveHeader = 84;
constexpr uint32_t kWriterPosition = 48;

uint32_t Word(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }
uint64_t FrameStartSample(uint64_t frame) { return uint64_t(double(frame) * kSamplesPerFrame); }
bool Marked(uint64_t frame) { return frame % kMarkEvery == kMarkPhase; }

// The mono 16-bit 48 kHz WAVE ring image a wave record item writes into a
// section, its writer position at 0.
HANDLE MakeAudioRing(const char* name, uint8_t** view)
{
    const uint32_t bytes = kAudioRingSamples * 2;
    HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kWaveHeader + bytes, name);
    if (!h) return nullptr;
    auto* v = static_cast<uint8_t*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    auto put32 = [v](uint32_t at, uint32_t x) { std::memcpy(v + at, &x, 4); };
    auto put16 = [v](uint32_t at, uint16_t x) { std::memcpy(v + at, &x, 2); };
    std::memcpy(v, "RIFF", 4);
    put32(4, kWaveHeader + bytes - 8);
    std::memcpy(v + 8, "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1);
    put16(22, 1);
    put32(24, kSampleRate);
    put32(28, kSampleRate * 2);
    put16(32, 2);
    put16(34, 16);
    std::memcpy(v + 36, "mrec", 4);
    put32(40, 32);
    std::memcpy(v + 76, "data", 4);
    put32(80, bytes);
    *view = v;
    return h;
}

// Writes frame after frame at the board's frame rate on the machine's
// clock: the frame's two numbered fields into the frame ring (a full ring
// drops the frame, as the ring's writer counts it) and the frame's share of
// the tone into the audio ring, then the audio writer's position.
class LiveFeeder {
public:
    LiveFeeder(CSysLiveSinkVideoFile& video, uint8_t* audio, uint32_t sectors)
        : m_video(video), m_audio(audio), m_sectors(sectors)
    {
        m_thread = CreateThread(nullptr, 0, Entry, this, 0, nullptr);
    }
    ~LiveFeeder()
    {
        m_stop = true;
        WaitForSingleObject(m_thread, INFINITE);
        CloseHandle(m_thread);
    }

private:
    static DWORD WINAPI Entry(LPVOID self)
    {
        static_cast<LiveFeeder*>(self)->Feed();
        return 0;
    }
    void Feed()
    {
        ZAR_LIVE_RING_HEADER* h = m_video.Header();
        auto* table = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(h) + h->TableOffset);
        uint8_t* data = reinterpret_cast<uint8_t*>(h) + h->DataOffset;
        auto* samples = reinterpret_cast<int16_t*>(m_audio + kWaveHeader);
        uint64_t next = nt::ClockNow();
        for (uint64_t frame = 0; !m_stop; ++frame) {
            while (nt::ClockNow() < next && !m_stop) Sleep(1);
            next += kFrameNanoseconds;
            const uint64_t end = FrameStartSample(frame + 1);
            for (uint64_t s = FrameStartSample(frame); s < end; ++s) {
                const double x = Marked(frame) ? 0.0
                                               : kToneAmplitude * std::sin(2 * std::numbers::pi * kToneHz * double(s) /
                                                                           kSampleRate);
                samples[s % kAudioRingSamples] = int16_t(std::lround(x));
            }
            const int64_t written = int64_t(end);
            __atomic_store(reinterpret_cast<int64_t*>(m_audio + kWriterPosition), &written, __ATOMIC_RELEASE);
            const uint32_t base = h->WriteCount % h->Slots;
            for (uint32_t parity = 0; parity < 2; ++parity) {
                const std::vector<uint8_t> field = WideNumberedField(uint32_t(2 * frame + parity));
                std::memset(data + (base + parity) * h->SlotSize, 0, m_sectors * 512);
                std::memcpy(data + (base + parity) * h->SlotSize, field.data(), field.size());
                table[base + parity] = m_sectors * 512;
            }
            if (!m_video.Publish()) __atomic_add_fetch(&h->Dropped, 1, __ATOMIC_ACQ_REL);
        }
    }

    CSysLiveSinkVideoFile& m_video;
    uint8_t* m_audio;
    uint32_t m_sectors;
    HANDLE m_thread = nullptr;
    std::atomic<bool> m_stop{false};
};

// At every field start (on the machine's clock, as the board's audio
// ticks): the field number the output shows and the board's audio frame
// count; the first tick also starts keeping the mix, noting the count.
struct AvWatch : std::enable_shared_from_this<AvWatch> {
    struct Sample {
        int field;
        uint64_t audioFrame;
    };
    std::mutex lock;
    std::vector<Sample> samples;
    uint64_t mixStart = 0;
    std::atomic<bool> stop{false};

    void Start()
    {
        auto self = shared_from_this();
        nt::ClockSchedule(hardware.boards[0]->Clock().NextFieldTime() + 1000, [self] { self->Tick(true); });
    }
    void Tick(bool first)
    {
        if (stop.load()) return;
        sim::Board& board = *hardware.boards[0];
        {
            std::lock_guard<std::mutex> g(lock);
            if (first) {
                const_cast<std::vector<int16_t>&>(board.Audio().Mix()).clear();
                board.Audio().KeepMix(true);
                mixStart = board.Audio().Frames();
            }
            samples.push_back({WideFieldNumber(board.VideoOut().Field(0, board.Clock().Parity())), board.Audio().Frames()});
        }
        auto self = shared_from_this();
        nt::ClockSchedule(board.Clock().NextFieldTime() + 1000, [self] { self->Tick(false); });
    }
};

// The tone's pitch from the median spacing of its rising zero crossings
// (the silent frames leave longer ones, which the median passes over).
double MedianPitch(const std::vector<int16_t>& side)
{
    std::vector<double> crossings;
    for (size_t i = 1; i < side.size(); ++i)
        if (side[i - 1] < 0 && side[i] >= 0)
            crossings.push_back(double(i - 1) + double(-side[i - 1]) / double(side[i] - side[i - 1]));
    std::vector<double> periods;
    for (size_t i = 1; i < crossings.size(); ++i) periods.push_back(crossings[i] - crossings[i - 1]);
    if (periods.empty()) return 0;
    std::nth_element(periods.begin(), periods.begin() + long(periods.size() / 2), periods.end());
    return kSampleRate / periods[periods.size() / 2];
}

// The stretches of near-silence in the mix longer than a few tone cycles,
// but those cut by its ends: {first sample, length}.
std::vector<std::pair<size_t, size_t>> SilentStretches(const std::vector<int16_t>& side)
{
    std::vector<std::pair<size_t, size_t>> stretches;
    size_t run = 0;
    for (size_t i = 0; i <= side.size(); ++i) {
        if (i < side.size() && std::abs(side[i]) < 64) {
            ++run;
            continue;
        }
        if (run > 200 && i - run > 0 && i < side.size()) stretches.push_back({i - run, run});
        run = 0;
    }
    return stretches;
}

class LiveAudio : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(packets);
        ASSERT_EQ(ZarDcOpen(0, &board_), ZAR_OK);
        uint32_t standard = 0;  // the simulated board plays 48 kHz
        ASSERT_EQ(ZarDcSetAudioStandards(board_, &standard), ZAR_OK);
    }
    void TearDown() override
    {
        if (board_) ZarDcClose(board_);
    }

    ZAR_BOARD board_ = nullptr;
};

}  // namespace

// Enabling with audio: a sound ring that opens, two different tracks for a
// stereo one, and the used tracks set up on the board (centred for mono,
// left and right for stereo) unless the record leaves the board alone.
TEST_F(LiveAudio, EnablingWithAudioNeedsAUsableSoundRingAndSetsUpTheTracksItUses)
{
    CSysLiveSinkVideoFile writer(nullptr);
    ASSERT_EQ(writer.OpenRing(4, kRingSlots, "LiveAudioChecked", "LiveAudioCheckedEvent"), ZAR_OK);
    uint8_t* mono = nullptr;
    HANDLE monoRing = MakeAudioRing("LiveAudioMono", &mono);
    ASSERT_TRUE(monoRing);
    // A stereo image of the same size.
    uint8_t* stereo = nullptr;
    HANDLE stereoRing = MakeAudioRing("LiveAudioStereo", &stereo);
    ASSERT_TRUE(stereoRing);
    const uint16_t two = 2, four = 4;
    const uint32_t bytesPerSecond = kSampleRate * 4;
    std::memcpy(stereo + 22, &two, 2);
    std::memcpy(stereo + 28, &bytesPerSecond, 4);
    std::memcpy(stereo + 32, &four, 2);

    auto enable = [](const char* audio, uint32_t first, uint32_t second, uint16_t flags = 0) {
        ZAR_LIVE_SOURCE_ENABLE r{};
        r.VideoRing = Word("LiveAudioChecked");
        r.AudioSource = Word(audio);
        r.FirstTrack = first;
        r.SecondTrack = second;
        r.Flags = flags;
        return r;
    };
    // Track controls as {track, pan, level}.
    auto setTrack = [this](uint32_t track, uint32_t pan, uint32_t level) {
        uint8_t control[180] = {};
        const uint32_t words[] = {track, pan, level, 255};
        std::memcpy(control, words, sizeof words);
        const uint32_t mask = ZAR_TRACK_PAN | ZAR_TRACK_LEVEL;
        std::memcpy(control + 176, &mask, sizeof mask);
        return ZarAudSetTrackControl(board_, control);
    };
    auto track = [this](uint32_t t) {
        uint8_t control[180] = {};
        std::memcpy(control, &t, 4);
        EXPECT_EQ(ZarAudGetTrackControl(board_, control), ZAR_OK);
        std::vector<uint32_t> words(3);
        std::memcpy(words.data(), control, 12);
        return words;
    };
    using Tracks = std::vector<std::vector<uint32_t>>;
    constexpr uint32_t kUntouchedPan = 77;
    struct Case {
        const char* what;
        ZAR_LIVE_SOURCE_ENABLE record;
        int32_t result;
        Tracks tracks;  // as enabling leaves them
    } cases[] = {
        {"a sound ring nobody made", enable("LiveAudioNone", 0, 1), ZAR_E_AUDIO_OPEN, {}},
        {"stereo on one track twice", enable("LiveAudioStereo", 4, 4), ZAR_E_BAD_ARGUMENT, {}},
        {"mono on one track, centred", enable("LiveAudioMono", 4, 4), ZAR_OK, {{4, 128, 192}, {5, kUntouchedPan, 0}}},
        {"stereo on two tracks, left and right", enable("LiveAudioStereo", 0, 1), ZAR_OK, {{0, 0, 192}, {1, 255, 192}}},
        {"no tracks named: 2 and 3", enable("LiveAudioStereo", 0, 0), ZAR_OK, {{2, 0, 192}, {3, 255, 192}}},
        {"the board left as it is", enable("LiveAudioStereo", 6, 7, ZAR_LIVE_NO_AUDIO_PREPARE), ZAR_OK,
         {{6, kUntouchedPan, 0}, {7, kUntouchedPan, 0}}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (uint32_t t = 0; t < 8; ++t) ASSERT_EQ(setTrack(t, kUntouchedPan, 0), ZAR_OK);
        EXPECT_EQ(ZarPlySysLiveSourceEnable(board_, &c.record), c.result);
        ZAR_LIVE_SOURCE_STATUS status{};
        EXPECT_EQ(ZarPlySysLiveSourceGetStatus(board_, &status), c.result == ZAR_OK ? ZAR_OK : ZAR_E_DRIVER);
        for (const std::vector<uint32_t>& expected : c.tracks) EXPECT_EQ(track(expected[0]), expected);
        EXPECT_EQ(ZarPlySysLiveSourceDisable(board_), ZAR_OK);
    }
    UnmapViewOfFile(mono);
    UnmapViewOfFile(stereo);
    CloseHandle(monoRing);
    CloseHandle(stereoRing);
}

// With the sync's automatic lag: the ring's tone in the board's mix at
// 1 kHz within 1 Hz, with no gap but its silent frames, and every silent
// frame heard within a frame of its picture.
TEST_F(LiveAudio, TheBoardsMixCarriesTheSoundRingsToneWithTheRingsPictures)
{
    uint32_t sectors = 0;
    for (uint32_t n = 0; n < 4096; n += 97)
        sectors = std::max<uint32_t>(sectors, uint32_t(WideNumberedField(n).size() + 511) / 512);
    CSysLiveSinkVideoFile writer(nullptr);
    ASSERT_EQ(writer.OpenRing(sectors, kRingSlots, "LiveAudioPictures", "LiveAudioPicturesEvent"), ZAR_OK);
    uint8_t* audio = nullptr;
    HANDLE audioRing = MakeAudioRing("LiveAudioSound", &audio);
    ASSERT_TRUE(audioRing);
    {
        LiveFeeder feeder(writer, audio, sectors);
        ZAR_LIVE_SOURCE_ENABLE enable{};
        enable.VideoRing = Word("LiveAudioPictures");
        enable.AudioSource = Word("LiveAudioSound");
        enable.FirstTrack = 0;
        enable.SecondTrack = 1;
        ASSERT_EQ(ZarPlySysLiveSourceEnable(board_, &enable), ZAR_OK);

        Sleep(3000);  // the reader settles on its lag
        auto watch = std::make_shared<AvWatch>();
        watch->Start();
        Sleep(5000);
        watch->stop.store(true);
        sim::AudioUnit& sound = hardware.boards[0]->Audio();
        sound.KeepMix(false);
        ZAR_LIVE_SOURCE_STATUS status{};
        ASSERT_EQ(ZarPlySysLiveSourceGetStatus(board_, &status), ZAR_OK);
        EXPECT_EQ(ZarPlySysLiveSourceDisable(board_), ZAR_OK);
        EXPECT_EQ(status.AudioRingSamples, kAudioRingSamples);
        EXPECT_GT(status.MostReadSamples, 0u);

        std::lock_guard<std::mutex> g(watch->lock);
        const std::vector<int16_t> mix = sound.Mix();
        ASSERT_GE(mix.size(), size_t(2 * kSampleRate) * 4);
        std::vector<int16_t> left;
        for (size_t i = 0; i < mix.size(); i += 2) left.push_back(mix[i]);
        EXPECT_NEAR(MedianPitch(left), double(kToneHz), 1.0);

        // Nothing silent but the silent frames, each heard while its first
        // field is shown (within a frame), once the reader has settled.
        const auto silent = SilentStretches(left);
        EXPECT_GE(silent.size(), 3u) << "automatic lag " << status.AutomaticLag << ", frame offset "
                                     << int64_t(status.AudioFrameOffset) << ", samples not yet written "
                                     << status.TotalNotYetWritten;
        for (const auto& [start, length] : silent) {
            SCOPED_TRACE(testing::Message() << "silence of " << length << " at mix sample " << start);
            EXPECT_NEAR(double(length), kSamplesPerFrame, 3.0);
            const uint64_t heard = watch->mixStart + start;
            double nearest = 1e9;
            for (const AvWatch::Sample& s : watch->samples) {
                if (s.field < 0 || s.field % 2 || !Marked(uint64_t(s.field) / 2)) continue;
                const double frames = (double(heard) - double(s.audioFrame)) / kSamplesPerFrame;
                if (std::abs(frames) < std::abs(nearest)) nearest = frames;
            }
            EXPECT_LE(std::abs(nearest), 1.0);
        }
    }
    UnmapViewOfFile(audio);
    CloseHandle(audioRing);
}

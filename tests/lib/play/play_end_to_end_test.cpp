// The disk recorder end to end, through the library's exports as an
// application calls them: a clip file of numbered fields on an ordinary
// volume and two tone items on two audio streams, cued as one group and
// played for ten seconds of machine time. The board's output is compared
// with the clip field by field, the board's mix (what a loop-back records)
// with the two tones, then the group is stopped and the play status and
// the workers' exception packets are read. A clip and the audio cued with
// it: each field's sound heard with its picture.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <vector>

#include "include/zardll.h"
#include "include/zarkd_audio.h"
#include "include/zarply.h"
#include "lib/play/zar_transfer.h"
#include "platform/nt/clock.h"
#include "tests/lib/play/board_machine.h"
#include "tests/lib/play/clip_fields.h"
#include "tests/support/field_watch.h"
#include "tests/tools/audio_cue.h"

namespace {

using namespace boardmachine;
using namespace clipfields;
const bool registered = (::testing::AddGlobalTestEnvironment(new BoardEnvironment("play-end-to-end", {"ZARKD", "ZARFSKD"})), true);

constexpr char kClipPath[] = "C:\\numbered.kiv";
constexpr uint32_t kClipFields = 720;  // longer than the ten seconds played
constexpr uint32_t kPlayMs = 10000;
constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr int kSampleRate = 48000;

uint32_t Word(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

// One tone on one side of the mix, measured in blocks of 0.1 s (a whole
// number of cycles of every tone the test plays): the amplitude of each
// block, and the frequency from the phase each block moves on by.
struct ToneMeasure {
    std::vector<double> amplitudes;
    double hz = 0;
};

ToneMeasure MeasureTone(const std::vector<int16_t>& side, double hz)
{
    constexpr size_t kBlock = kSampleRate / 10;
    ToneMeasure m;
    std::vector<std::complex<double>> phasors;
    for (size_t at = 0; at + kBlock <= side.size(); at += kBlock) {
        std::complex<double> sum;
        for (size_t i = 0; i < kBlock; ++i)
            sum += double(side[at + i]) * std::polar(1.0, -2 * std::numbers::pi * hz * double(at + i) / kSampleRate);
        phasors.push_back(sum);
        m.amplitudes.push_back(2 * std::abs(sum) / kBlock);
    }
    double turn = 0;
    for (size_t b = 1; b < phasors.size(); ++b) turn += std::arg(phasors[b] * std::conj(phasors[b - 1]));
    const double blockSeconds = double(kBlock) / kSampleRate;
    m.hz = phasors.size() > 1 ? hz + turn / double(phasors.size() - 1) / (2 * std::numbers::pi * blockSeconds) : 0;
    return m;
}

// An audio source at the output rate, mono: silent but for every tenth
// field of the stream, which is a steady level. Its first sample there is
// the field's first sample as the audio server places fields.
constexpr double kSamplesPerField = kSampleRate * 1001.0 / 60000.0;
constexpr uint32_t kMarkEvery = 10;
constexpr int16_t kMarkLevel = 16000;
uint32_t MarkedFields = 0;

uint32_t OpenMarks(uint32_t, uint32_t* rate, uint32_t* bits, uint32_t* channels, uint32_t* bytes)
{
    *rate = kSampleRate;
    *bits = 16;
    *channels = 1;
    *bytes = 2 * uint32_t(double(MarkedFields) * kSamplesPerField);
    return 1;
}
uint32_t ReadMarks(uint32_t, void* buffer, uint32_t offset, uint32_t bytes)
{
    auto* out = static_cast<int16_t*>(buffer);
    for (uint32_t i = 0; i < bytes / 2; ++i) {
        const uint32_t sample = offset / 2 + i;
        // The field whose samples this one is among: field f starts at f x samples a field, rounded.
        const auto field = uint32_t((double(sample) + 0.5) / kSamplesPerField);
        out[i] = field % kMarkEvery == 0 ? kMarkLevel : 0;
    }
    return 1;
}
void CloseMarks(uint32_t) {}

// The board's output and its mix on one time line: at each field start the
// number of the field shown and the audio frame heard at that moment.
struct PictureAndSound {
    int shown;
    double frame;
};

class PlayEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(packets);
        ASSERT_EQ(ZarDcOpen(0, &board_), ZAR_OK);
        // The tones are measured at 48 kHz: the application chooses that
        // standard (the board starts at 44.1 kHz).
        uint32_t standard = 0;
        ASSERT_EQ(ZarDcSetAudioStandards(board_, &standard), ZAR_OK);
        // Both tracks at unity on the board's mix, the output playing.
        for (uint32_t track = 0; track < 2; ++track) {
            uint8_t control[180] = {};
            const uint32_t words[] = {track, 0, ZAR_AUDIO_LEVEL_UNITY, 0};
            std::memcpy(control, words, sizeof words);
            const uint32_t mask = ZAR_TRACK_LEVEL;
            std::memcpy(control + 176, &mask, sizeof mask);
            ASSERT_EQ(ZarAudSetTrackControl(board_, control), ZAR_OK);
        }
        uint32_t source = 5;
        ASSERT_EQ(ZarAudSetSource(board_, &source), ZAR_OK);
        ZAR_EXCEPTION_PACKET drained{};
        while (ZarExGetExceptionPacket(board_, &drained) == ZAR_OK) {
        }
    }
    void TearDown() override
    {
        for (uint32_t handle : handles_) ZarDereferenceObject(handle);
        if (board_) ZarDcClose(board_);
    }
    uint32_t Keep(uint32_t handle)
    {
        handles_.push_back(handle);
        return handle;
    }
    // An audio stream holding a tone item of 'fields' at field 0.
    uint32_t ToneStream(uint32_t hz, uint32_t amplitude, uint32_t fields)
    {
        ZAR_AUDIO_ITEM_OPEN tone{};
        tone.SourceKind = ZAR_AUDIO_SOURCE_TONE;
        tone.Parameter[0] = hz;
        tone.Parameter[1] = amplitude;
        tone.Mask = ZAR_AUDIO_MODIFY_OUT;
        tone.Settings.OutField = fields;
        uint32_t item = 0, stream = 0;
        EXPECT_EQ(ZarPlyOpenAudioItem(board_, &tone, &item), ZAR_OK);
        EXPECT_EQ(ZarPlyCreateAudioStream(board_, &stream), ZAR_OK);
        ZAR_STREAM_ITEM entry{Keep(stream), Keep(item), 0};
        EXPECT_EQ(ZarPlyAudioStreamInsertItem(board_, &entry), ZAR_OK);
        return stream;
    }
    ZAR_PLAY_STATUS Status()
    {
        ZAR_PLAY_STATUS s{1, 0, 0, 0, 0, 0};
        EXPECT_EQ(ZarPlyGetPlayStatus(board_, &s), ZAR_OK);
        return s;
    }

    ZAR_BOARD board_ = nullptr;
    std::vector<uint32_t> handles_;
};

}  // namespace

// The same audio cue that a client process of a machine host makes
// (HostBoard.AClientCuesAToneAndPlaysIt), here in the process that boots
// the machine: both take the board's audio.
TEST_F(PlayEndToEnd, AnAudioCueInTheMachinesOwnProcessTakesTheBoardsAudio)
{
    EXPECT_EQ(audiocue::CueToneAndPlay(board_), ZAR_OK);
}

TEST_F(PlayEndToEnd, AClipAndTwoTonesPlayTenSecondsWithEveryFieldOnceAndTheTonesInTheMix)
{
    // Track t plays on side t of the mix.
    struct Tone {
        uint32_t hz, amplitude;
    } const tones[] = {{1000, 12000}, {1500, 6000}};

    ASSERT_TRUE(WriteClipFile(kClipPath, WideNumberedFields(0, kClipFields)));
    ZAR_CLIP_ITEM_OPEN open{};
    open.Path = Word(kClipPath);
    ASSERT_EQ(ZarPlyOpenClipItem(board_, &open), ZAR_OK);
    uint32_t clipStream = 0;
    ASSERT_EQ(ZarPlyCreateClipStream(board_, &clipStream), ZAR_OK);
    ZAR_STREAM_ITEM entry{Keep(clipStream), Keep(open.Item), 0};
    ASSERT_EQ(ZarPlyClipStreamInsertItem(board_, &entry), ZAR_OK);

    ZAR_CUE_STREAMS cue{};
    cue.Out = int32_t(kClipFields);
    cue.Mode = ZAR_CUE_MODE_NORMAL;
    cue.ClipStream[0] = clipStream;
    cue.ClipStream[1] = kNone;
    for (uint32_t t = 0; t < 2; ++t) cue.AudioStream[t] = ToneStream(tones[t].hz, tones[t].amplitude, kClipFields);
    ASSERT_EQ(ZarPlyCueStreams(board_, &cue), ZAR_OK);
    EXPECT_EQ(Status().Playing, 0u) << "cued, not started";

    sim::AudioUnit& audio = hardware.boards[0]->Audio();
    const_cast<std::vector<int16_t>&>(audio.Mix()).clear();
    // The number the board's output showed at each field start.
    auto watch = WatchOutputNumbers(*hardware.boards[0], WideFieldNumber);
    audio.KeepMix(true);
    const uint64_t started = nt::ClockNow();
    ZAR_PLAY_STREAMS play{ZAR_PLAY_MODE_START, {}};
    ASSERT_EQ(ZarPlyPlayStreams(board_, &play), ZAR_OK);
    Sleep(kPlayMs);
    const ZAR_PLAY_STATUS playing = Status();
    audio.KeepMix(false);
    watch->Stop();
    const double playedFields = double(nt::ClockNow() - started) * 60.0 / 1001.0 / 1e6;

    // Stopped: the stop returns once the group's streams have ended; the
    // unit takes the play list's stop at the next field.
    play.Mode = ZAR_PLAY_MODE_STOP;
    EXPECT_EQ(ZarPlyPlayStreams(board_, &play), ZAR_OK);
    EXPECT_EQ(playing.Playing, 1u);
    EXPECT_NEAR(double(playing.Position), playedFields, 8.0);
    Sleep(2 * 1001 / 60 + 1);
    EXPECT_EQ(Status().Playing, 0u);

    // Every field once, each in its own field period: from field 0 on (the
    // cued frame is held until the start) the output moves on by exactly one
    // field a field to the end.
    const std::vector<int> shown = watch->Samples();
    ASSERT_FALSE(shown.empty());
    size_t first = shown.size() - 1;
    while (first > 0 && shown[first - 1] == shown[first] - 1) --first;
    EXPECT_EQ(shown[first], 0) << "the output broke off before field " << shown[first] << ": "
                               << testing::PrintToString(std::vector<int>(
                                      shown.begin() + long(first > 6 ? first - 6 : 0), shown.begin() + long(first + 6)));
    EXPECT_NEAR(double(shown.back()), playedFields, 8.0);

    // The mix: each tone on its side at its pitch (within 0.1 Hz over nine
    // seconds) and its level (within 0.2 dB in every tenth of a second)
    // from a fifth of a second after the start.
    const std::vector<int16_t>& mix = audio.Mix();
    ASSERT_GE(mix.size(), size_t(2 * kSampleRate) * 10 - 2 * kSampleRate / 10);
    for (uint32_t t = 0; t < 2; ++t) {
        SCOPED_TRACE(tones[t].hz);
        std::vector<int16_t> side;
        for (size_t i = size_t(2 * kSampleRate / 5) + t; side.size() < size_t(kSampleRate) * 9; i += 2)
            side.push_back(mix[i]);
        const ToneMeasure m = MeasureTone(side, tones[t].hz);
        EXPECT_NEAR(m.hz, tones[t].hz, 0.1);
        const double expectedDb = 20 * std::log10(double(tones[t].amplitude));
        for (size_t b = 0; b < m.amplitudes.size(); ++b)
            EXPECT_NEAR(20 * std::log10(std::max(m.amplitudes[b], 1.0)), expectedDb, 0.2) << "at " << b * 0.1 << " s";
    }

    // The workers' packets: the clip stream's transfer ended by the stop
    // (after unplayed fields loaded ahead, perhaps), and each audio track's end.
    std::vector<ZAR_EXCEPTION_PACKET> posted;
    ZAR_EXCEPTION_PACKET packet{};
    while (ZarExGetExceptionPacket(board_, &packet) == ZAR_OK) posted.push_back(packet);
    int transferEnds = 0, trackEnds[2] = {};
    for (const ZAR_EXCEPTION_PACKET& p : posted) {
        SCOPED_TRACE(testing::Message() << "packet kind " << p.Kind << " one " << p.One << " stream " << p.Stream
                                        << " field " << p.Field);
        if (p.One == 1) {
            EXPECT_EQ(p.Stream, 0u);
            EXPECT_LE(p.Kind, 1u);
            EXPECT_EQ(p.Words[0], uint32_t(ZAR_END_STOPPED));
            EXPECT_GE(p.Field, playing.Position);
            transferEnds += p.Kind == 0;
        } else {
            EXPECT_EQ(p.One, 2u);
            EXPECT_EQ(p.Kind, 0u);
            ASSERT_LT(p.Stream, 2u);
            EXPECT_NEAR(double(p.Field), playedFields, 8.0);
            ++trackEnds[p.Stream];
        }
    }
    EXPECT_EQ(transferEnds, 1);
    EXPECT_EQ(trackEnds[0], 1);
    EXPECT_EQ(trackEnds[1], 1);
}

// A clip stream and the audio cued with it start together and stay
// together: the sound of every field is heard from the field start at
// which its picture shows (within a tenth of a field), whichever field the
// start falls on. The audio marks every tenth field; where each mark is
// first heard is compared with the field start at which the output first
// shows that field's picture. The audio had started on the first field
// after the start, a field before the picture, which starts only on a
// field of parity 1, and without the latency the cue asks for.
TEST_F(PlayEndToEnd, AClipStreamsAudioIsHeardWithItsPictureWhicheverFieldTheStartFallsOn)
{
    constexpr uint32_t kFields = 240;  // four seconds
    MarkedFields = kFields;
    ASSERT_TRUE(WriteClipFile(kClipPath, WideNumberedFields(0, kFields)));
    sim::Board& board = *hardware.boards[0];
    sim::AudioUnit& audio = board.Audio();
    for (const uint32_t startParity : {0u, 1u}) {
        SCOPED_TRACE(testing::Message() << "started in a field of parity " << startParity);
        ZAR_CLIP_ITEM_OPEN open{};
        open.Path = Word(kClipPath);
        ASSERT_EQ(ZarPlyOpenClipItem(board_, &open), ZAR_OK);
        uint32_t clipStream = 0;
        ASSERT_EQ(ZarPlyCreateClipStream(board_, &clipStream), ZAR_OK);
        ZAR_STREAM_ITEM entry{Keep(clipStream), Keep(open.Item), 0};
        ASSERT_EQ(ZarPlyClipStreamInsertItem(board_, &entry), ZAR_OK);
        ZAR_AUDIO_ITEM_OPEN marks{};
        marks.SourceKind = ZAR_AUDIO_SOURCE_USER;
        marks.Parameter[1] = Word(reinterpret_cast<const void*>(&OpenMarks));
        marks.Parameter[2] = Word(reinterpret_cast<const void*>(&ReadMarks));
        marks.Parameter[3] = Word(reinterpret_cast<const void*>(&CloseMarks));
        uint32_t audioItem = 0, audioStream = 0;
        ASSERT_EQ(ZarPlyOpenAudioItem(board_, &marks, &audioItem), ZAR_OK);
        ASSERT_EQ(ZarPlyCreateAudioStream(board_, &audioStream), ZAR_OK);
        ZAR_STREAM_ITEM audioEntry{Keep(audioStream), Keep(audioItem), 0};
        ASSERT_EQ(ZarPlyAudioStreamInsertItem(board_, &audioEntry), ZAR_OK);

        ZAR_CUE_STREAMS cue{};
        cue.Out = int32_t(kFields);
        cue.Mode = ZAR_CUE_MODE_NORMAL;
        cue.ClipStream[0] = clipStream;
        cue.ClipStream[1] = kNone;
        cue.AudioStream[0] = audioStream;
        ASSERT_EQ(ZarPlyCueStreams(board_, &cue), ZAR_OK);

        const_cast<std::vector<int16_t>&>(audio.Mix()).clear();
        audio.KeepMix(true);
        auto watch = FieldWatch<PictureAndSound>::Start(board, [](sim::Board& b, uint64_t fieldStart) {
            return PictureAndSound{WideFieldNumber(b.VideoOut().Field(0, b.Clock().Parity())),
                                   b.Audio().FrameAt(fieldStart)};
        });
        // The start asked for early in a field of the parity of this case.
        while (board.Clock().Parity() != int(startParity)) Sleep(5);
        Sleep(uint32_t((board.Clock().NextFieldTime() - nt::ClockNow()) / 1000000 + 2));
        ZAR_PLAY_STREAMS play{ZAR_PLAY_MODE_START, {}};
        ASSERT_EQ(ZarPlyPlayStreams(board_, &play), ZAR_OK);
        Sleep(kFields * 1001 / 60 + 500);
        audio.KeepMix(false);
        watch->Stop();
        play.Mode = ZAR_PLAY_MODE_STOP;
        EXPECT_EQ(ZarPlyPlayStreams(board_, &play), ZAR_OK);

        // Where each field's picture first shows, as an audio frame.
        const std::vector<PictureAndSound> starts = watch->Samples();
        std::vector<double> pictureAt(kFields, -1);
        for (size_t i = 1; i < starts.size(); ++i) {
            const int shown = starts[i].shown;
            if (shown >= 0 && shown < int(kFields) && shown != starts[i - 1].shown && pictureAt[size_t(shown)] < 0)
                pictureAt[size_t(shown)] = starts[i].frame;
        }
        // Where each mark is first heard (the left side of the mix carries track 0).
        const std::vector<int16_t>& mix = audio.Mix();
        const double first = double(audio.MixFirstFrame());
        std::vector<double> heardAt;
        for (size_t i = 2; i < mix.size(); i += 2)
            if (mix[i] > kMarkLevel / 2 && mix[i - 2] <= kMarkLevel / 2) heardAt.push_back(first + double(i / 2));
        EXPECT_GE(heardAt.size(), size_t(kFields / kMarkEvery - 1)) << "marks heard";

        // Each mark belongs to the marked field whose picture showed nearest.
        for (double heard : heardAt) {
            int nearest = -1;
            for (uint32_t f = kMarkEvery; f < kFields; f += kMarkEvery)  // field 0 shows while cued
                if (pictureAt[f] >= 0 &&
                    (nearest < 0 || std::abs(pictureAt[f] - heard) < std::abs(pictureAt[size_t(nearest)] - heard)))
                    nearest = int(f);
            if (nearest < 0) continue;
            EXPECT_NEAR((pictureAt[size_t(nearest)] - heard) / kSamplesPerField, 0.0, 0.1)
                << "the sound of field " << nearest << " leads its picture by this many fields";
        }
    }
}

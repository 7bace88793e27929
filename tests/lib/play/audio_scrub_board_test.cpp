// A scrub of a tone item through the library on a simulated board: the
// board's audio output holds one burst of the scrub's length, faded in and
// out, and a second scrub plays again once the first has ended. The audio
// of a vari-speed cue following its clip stream. An audio render of a range
// of the play list into a wave file, read back by ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "include/zardll.h"
#include "include/zarkd_audio.h"
#include "include/zarply.h"
#include "include/zarkd.h"
#include "lib/core/zar_connection.h"
#include "lib/core/zar_handles.h"
#include "lib/play/zar_clip_item.h"
#include "lib/play/zar_clip_stream.h"
#include "lib/play/zar_transport.h"
#include "lib/play/zar_variplay.h"
#include "tests/lib/play/board_machine.h"
#include "tests/lib/play/memory_clip_file.h"

namespace {

using namespace boardmachine;

const bool registered =
    (::testing::AddGlobalTestEnvironment(new BoardEnvironment("audio-scrub-board", {"ZARKD", "ZARFSKD"})), true);

constexpr uint32_t kAmplitude = 12000;

class AudioScrubBoard : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ZarDcOpen(0, &board_), ZAR_OK);
        uint32_t standard = 0;  // 48 kHz
        ASSERT_EQ(ZarDcSetAudioStandards(board_, &standard), ZAR_OK);
        uint8_t control[180] = {};
        const uint32_t words[] = {0, 0, ZAR_AUDIO_LEVEL_UNITY, 0};
        std::memcpy(control, words, sizeof words);
        const uint32_t mask = ZAR_TRACK_LEVEL;
        std::memcpy(control + 176, &mask, sizeof mask);
        ASSERT_EQ(ZarAudSetTrackControl(board_, control), ZAR_OK);
        uint32_t source = 5;
        ASSERT_EQ(ZarAudSetSource(board_, &source), ZAR_OK);
    }
    void TearDown() override
    {
        for (uint32_t handle : handles_) ZarDereferenceObject(handle);
        if (board_) ZarDcClose(board_);
    }
    uint32_t ToneStream()
    {
        ZAR_AUDIO_ITEM_OPEN tone{};
        tone.SourceKind = ZAR_AUDIO_SOURCE_TONE;
        tone.Parameter[0] = 1000;
        tone.Parameter[1] = kAmplitude;
        tone.Mask = ZAR_AUDIO_MODIFY_OUT;
        tone.Settings.OutField = 600;
        uint32_t item = 0, stream = 0;
        EXPECT_EQ(ZarPlyOpenAudioItem(board_, &tone, &item), ZAR_OK);
        EXPECT_EQ(ZarPlyCreateAudioStream(board_, &stream), ZAR_OK);
        handles_.push_back(stream);
        handles_.push_back(item);
        ZAR_STREAM_ITEM entry{stream, item, 0};
        EXPECT_EQ(ZarPlyAudioStreamInsertItem(board_, &entry), ZAR_OK);
        return stream;
    }
    // The left samples of the board's output while 'scrub' runs and the
    // burst plays out.
    std::vector<int16_t> Heard(const ZAR_SCRUB_STREAMS& scrub)
    {
        sim::AudioUnit& audio = hardware.boards[0]->Audio();
        const_cast<std::vector<int16_t>&>(audio.Mix()).clear();
        audio.KeepMix(true);
        EXPECT_EQ(ZarPlyScrubStreams(board_, const_cast<ZAR_SCRUB_STREAMS*>(&scrub)), ZAR_OK);
        Sleep(300);
        audio.KeepMix(false);
        std::vector<int16_t> left;
        for (size_t i = 0; i < audio.Mix().size(); i += 2) left.push_back(audio.Mix()[i]);
        return left;
    }

    ZAR_BOARD board_ = nullptr;
    std::vector<uint32_t> handles_;
};

}  // namespace

TEST_F(AudioScrubBoard, AScrubPlaysOneFadedBurstOfItsLength)
{
    ZAR_SCRUB_STREAMS scrub{};
    scrub.Position = 40;
    scrub.AudioScrubLength = 20;  // 960 samples at 48 kHz
    scrub.AudioStream[0] = ToneStream();
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        const std::vector<int16_t> left = Heard(scrub);
        size_t first = 0, last = 0;
        bool any = false;
        for (size_t i = 0; i < left.size(); ++i)
            if (left[i] != 0) {
                if (!any) first = i;
                last = i;
                any = true;
            }
        ASSERT_TRUE(any) << "nothing heard";
        const size_t length = last - first + 1;
        EXPECT_GE(length, 960u - 4);
        EXPECT_LE(length, 960u);
        // Faded: the first and last few samples stay far below the tone's
        // peak, the middle reaches it.
        int peakEdge = 0, peakMiddle = 0;
        for (size_t i = first; i < first + 10; ++i) peakEdge = std::max(peakEdge, std::abs(int(left[i])));
        for (size_t i = last - 9; i <= last; ++i) peakEdge = std::max(peakEdge, std::abs(int(left[i])));
        for (size_t i = first + 200; i < last - 200; ++i) peakMiddle = std::max(peakMiddle, std::abs(int(left[i])));
        EXPECT_LT(peakEdge, int(kAmplitude) / 5);
        EXPECT_GT(peakMiddle, int(kAmplitude) * 9 / 10);
    }
}

namespace {

// A vari-speed play whose cue carries audio, on the same board.
class VariPlayAudio : public AudioScrubBoard {};

}  // namespace

// The audio of a cue in mode 5 follows the clip stream: the shared block
// says so (audio follows, the position not yet locked, the audio factor of
// a 525-line board at 48 kHz), and a speed goes to the board's audio, which
// the board's stepping follows, instead of into the speed word.
TEST_F(VariPlayAudio, TheAudioOfAVariPlayCueFollowsItAndTakesItsSpeeds)
{
    constexpr uint32_t kNone = 0xFFFFFFFF, kFields = 200;
    CBoardConnection* connection = CBoardConnection::FromHandle(board_);
    ASSERT_NE(connection, nullptr);
    uint32_t clipStream = 0;
    ASSERT_EQ(ZarPlyCreateClipStream(board_, &clipStream), ZAR_OK);
    handles_.push_back(clipStream);
    {
        CHandleRef<CClipStream> stream(clipStream);
        auto* item = new CClipItem(connection);
        ZAR_CLIP_ITEM_PARAMS p{};
        ASSERT_EQ(item->OpenFile(new MemoryClipFile(NumberedFields(kFields), connection), p, GENERIC_READ), 0);
        ASSERT_EQ(stream->InsertClip(item, 0), 0);
        item->Release();
    }
    ZAR_CUE_STREAMS cue{};
    cue.Out = int32_t(kFields);
    cue.Start = kFields / 2;
    cue.Mode = ZAR_CUE_MODE_VARI;
    cue.ClipStream[0] = clipStream;
    cue.ClipStream[1] = kNone;
    for (uint32_t& s : cue.AudioStream) s = kNone;
    cue.AudioStream[0] = ToneStream();
    ASSERT_EQ(ZarPlyCueStreams(board_, &cue), ZAR_OK);
    HANDLE done = CClipStream::TransferDoneEvent(0, 0);
    ASSERT_EQ(WaitForSingleObject(done, 0), WAIT_TIMEOUT) << "the vari-play thread runs";

    auto control = [](ZAR_VARIPLAY_CONTROL* out) {
        return WithVariPlay(0, 0, [out](CVariPlay& play) -> int32_t {
            *out = play.Block().Control;
            return ZAR_OK;
        });
    };
    ZAR_VARIPLAY_CONTROL c{};
    ASSERT_EQ(control(&c), ZAR_OK);
    const uint32_t follows = c.AudioFollows, locked = c.PositionLocked;
    const int64_t factor = c.AudioFactor;
    EXPECT_EQ(follows, 1u);
    EXPECT_EQ(locked, 0u);
    EXPECT_EQ(factor, 62851708 / 48000);
    const uint32_t speedWord = c.Speed;

    ZAR_VARIPLAY_SPEED half{0, 0.5, 0, 0, 0};
    ASSERT_EQ(ZarPlySetVariPlaySpeed(board_, &half), ZAR_OK);
    ASSERT_EQ(control(&c), ZAR_OK);
    const uint32_t speedAfter = c.Speed;
    EXPECT_EQ(speedAfter, speedWord) << "the speed word is left to the audio";
    ZAR_VARIPLAY_SPEED got{0, 0.0, 0, 0, 0};
    ASSERT_EQ(ZarPlyGetVariPlaySpeed(board_, &got), ZAR_OK);
    EXPECT_EQ(got.Speed, 0.5);

    EXPECT_EQ(ZarPlyStopStreams(board_, 0), ZAR_OK);
    EXPECT_EQ(WaitForSingleObject(done, 3000), WAIT_OBJECT_0) << "the stop ends the vari-play thread";
}

namespace {

bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string Output(const std::string& command)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[512];
        while (fgets(buffer, sizeof buffer, p)) out += buffer;
        pclose(p);
    }
    return out;
}

uint32_t Word(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

// A render of fields [first, end) of the play list records exactly that
// range: a wave file of (end - first) fields of sound at the board's rate,
// silent where the list holds nothing and the tone where its item lies,
// as ffmpeg reads it. Then the board plays a scrub of its own again.
TEST_F(AudioScrubBoard, AnAudioRenderRecordsTheRangeOfThePlayListIntoAWaveFile)
{
    ASSERT_TRUE(Shell("command -v ffmpeg")) << "ffmpeg is installed by ./zar setup (Debian's ffmpeg package)";
    struct Case {
        uint32_t first, end, toneAt;  // fields
        uint32_t rateCode, rate;
        DWORD pauseMs;  // the application's time between the render and its start
    } cases[] = {
        {40, 100, 60, 0, 48000, 300},  // silence, then the tone from 20 fields in
        {41, 141, 41, 1, 44100, 0},    // an odd first field, at 44.1 kHz, tone throughout
    };
    const uint32_t stream = ToneStream();
    const uint32_t toneItem = handles_.back();
    for (const Case& c : cases) {
        SCOPED_TRACE("fields " + std::to_string(c.first) + "-" + std::to_string(c.end) + " at " +
                     std::to_string(c.rate));
        uint32_t code = c.rateCode;
        ASSERT_EQ(ZarDcSetAudioStandards(board_, &code), ZAR_OK);
        ZAR_STREAM_ITEM entry{stream, toneItem, c.toneAt};
        ASSERT_EQ(ZarPlyAudioStreamRepositionItem(board_, &entry), ZAR_OK);
        const char* path = "C:\\render.wav";
        const std::string host = folder + "/drives/C/render.wav";
        ZAR_WAVE_REC_ITEM wave{};
        wave.Path = Word(path);
        wave.Rate = c.rate;
        wave.ChannelCode = ZAR_WAVE_STEREO;
        wave.Flags = ZAR_WAVE_CREATE_ALWAYS;
        const int32_t waveItem = ZarPlyCreateWaveRecItem(board_, &wave);
        ASSERT_GT(waveItem, 0);

        ZAR_RENDER_AUDIO_STREAMS render{};
        render.Words[0] = c.first;
        render.Words[1] = c.end;
        render.Words[3] = ZAR_CUE_MODE_AUDIO;
        render.Words[5] = stream;  // track 0
        render.Words[37] = uint32_t(waveItem);
        ASSERT_EQ(ZarPlyRenderAudioStreams(board_, &render), ZAR_OK);
        EXPECT_EQ(ZarDereferenceObject(uint32_t(waveItem)), ZAR_OK);  // the recording holds its own
        CBoardConnection* connection = CBoardConnection::FromHandle(board_);
        ASSERT_NE(connection, nullptr);
        const std::vector<HANDLE> recording = connection->m_workers;
        ASSERT_FALSE(recording.empty());
        // An application starts the rendering cue when it is ready: what it
        // did meanwhile is no part of the range.
        if (c.pauseMs) Sleep(c.pauseMs);
        ZAR_PLAY_STREAMS play{ZAR_PLAY_MODE_START, {}};
        ASSERT_EQ(ZarPlyPlayStreams(board_, &play), ZAR_OK);
        for (HANDLE thread : recording)
            EXPECT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0) << "the recording ends with its range";
        ZAR_RECORD_ITEM stop{};
        stop.Command = ZAR_RECORD_STOP;
        EXPECT_EQ(ZarPlyRecordItem(board_, &stop), ZAR_OK);
        ZAR_PLAY_STREAMS halt{ZAR_PLAY_MODE_STOP, {}};
        EXPECT_EQ(ZarPlyPlayStreams(board_, &halt), ZAR_OK);

        // ffmpeg's reading: the board's rate, stereo, (end - first) fields
        // of rate x 1001 / 60000 samples (59.94 fields a second).
        const std::string probe = Output("ffprobe -v error -show_entries stream=sample_rate,channels -of csv=p=0 '" +
                                         host + "' 2>&1");
        EXPECT_EQ(probe, std::to_string(c.rate) + ",2\n");
        const std::string raw = host + ".raw";
        ASSERT_TRUE(Shell("ffmpeg -y -i '" + host + "' -f s16le -acodec pcm_s16le '" + raw + "'"));
        std::ifstream in(raw, std::ios::binary);
        std::vector<int16_t> samples;
        for (int16_t s; in.read(reinterpret_cast<char*>(&s), sizeof s);) samples.push_back(s);
        const double perField = c.rate * 1001.0 / 60000.0;
        const size_t frames = samples.size() / 2;
        EXPECT_NEAR(double(frames), std::round((c.end - c.first) * perField), 2.0) << "sample frames in the file";

        // Where the tone is heard: from the field its item starts at, with
        // the tone's frequency and level in the left channel. The play and
        // the recording start on one sample: the tone lies where its item
        // does, within its first quarter period.
        size_t onset = frames;
        for (size_t i = 0; i < frames; ++i)
            if (std::abs(int(samples[2 * i])) > int(kAmplitude) / 4) {
                onset = i;
                break;
            }
        ASSERT_LT(onset, frames) << "no tone in the render";
        EXPECT_NEAR(double(onset), (c.toneAt - c.first) * perField, c.rate / 4000.0 + 2) << "the tone's start";
        const size_t from = onset + 2000;
        ASSERT_LT(from + 20000, frames + 1) << "too little tone to measure";
        double crossings = 0, power = 0;
        for (size_t i = from + 1; i < frames; ++i) {
            if ((samples[2 * (i - 1)] < 0) != (samples[2 * i] < 0)) ++crossings;
            power += double(samples[2 * i]) * samples[2 * i];
        }
        const double seconds = double(frames - from - 1) / c.rate;
        EXPECT_NEAR(crossings / 2 / seconds, 1000.0, 10.0);
        EXPECT_NEAR(10 * std::log10(power / double(frames - from - 1)), 20 * std::log10(kAmplitude / std::sqrt(2.0)),
                    0.5);
    }

    // The next ordinary use: a scrub plays its burst again.
    uint32_t code = 0;
    ASSERT_EQ(ZarDcSetAudioStandards(board_, &code), ZAR_OK);
    ZAR_SCRUB_STREAMS scrub{};
    scrub.Position = 80;
    scrub.AudioScrubLength = 20;
    scrub.AudioStream[0] = stream;
    const std::vector<int16_t> left = Heard(scrub);
    EXPECT_TRUE(std::any_of(left.begin(), left.end(), [](int16_t s) { return std::abs(int(s)) > int(kAmplitude) / 2; }))
        << "a scrub after the render is heard";
}

// While a render waits for its play, the application cues a picture-only
// group with start and stop events of its own and another thread starts
// it. The render's recording belongs to the render's play alone: the tone
// still lies where its item does and the file holds the whole range.
TEST_F(AudioScrubBoard, AnotherGroupsStartDoesNotStartARendersRecording)
{
    constexpr uint32_t kNone = 0xFFFFFFFF, kFirst = 40, kEnd = 100, kToneAt = 60, kRate = 48000;
    const uint32_t stream = ToneStream();
    const uint32_t toneItem = handles_.back();
    ZAR_STREAM_ITEM entry{stream, toneItem, kToneAt};
    ASSERT_EQ(ZarPlyAudioStreamRepositionItem(board_, &entry), ZAR_OK);
    CBoardConnection* connection = CBoardConnection::FromHandle(board_);
    ASSERT_NE(connection, nullptr);
    uint32_t clipStream = 0;
    ASSERT_EQ(ZarPlyCreateClipStream(board_, &clipStream), ZAR_OK);
    handles_.push_back(clipStream);
    {
        CHandleRef<CClipStream> clips(clipStream);
        auto* item = new CClipItem(connection);
        ZAR_CLIP_ITEM_PARAMS p{};
        ASSERT_EQ(item->OpenFile(new MemoryClipFile(NumberedFields(200), connection), p, GENERIC_READ), 0);
        ASSERT_EQ(clips->InsertClip(item, 0), 0);
        item->Release();
    }

    const char* path = "C:\\render-other.wav";
    const std::string host = folder + "/drives/C/render-other.wav";
    ZAR_WAVE_REC_ITEM wave{};
    wave.Path = Word(path);
    wave.Rate = kRate;
    wave.ChannelCode = ZAR_WAVE_STEREO;
    wave.Flags = ZAR_WAVE_CREATE_ALWAYS;
    const int32_t waveItem = ZarPlyCreateWaveRecItem(board_, &wave);
    ASSERT_GT(waveItem, 0);
    ZAR_RENDER_AUDIO_STREAMS render{};
    render.Words[0] = kFirst;
    render.Words[1] = kEnd;
    render.Words[3] = ZAR_CUE_MODE_AUDIO;
    render.Words[5] = stream;
    render.Words[37] = uint32_t(waveItem);
    ASSERT_EQ(ZarPlyRenderAudioStreams(board_, &render), ZAR_OK);
    EXPECT_EQ(ZarDereferenceObject(uint32_t(waveItem)), ZAR_OK);
    const std::vector<HANDLE> recording = connection->m_workers;
    ASSERT_FALSE(recording.empty());

    HANDLE otherStart = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE otherStop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ZAR_CUE_STREAMS other{};
    other.Out = 200;
    other.Mode = ZAR_CUE_MODE_NORMAL;
    other.StartEvent = Word(otherStart);
    other.StopEvent = Word(otherStop);
    other.ClipStream[0] = clipStream;
    other.ClipStream[1] = kNone;
    for (uint32_t& s : other.AudioStream) s = kNone;
    ASSERT_EQ(ZarPlyCueStreams(board_, &other), ZAR_OK);
    std::thread starter([otherStart] { SetEvent(otherStart); });
    starter.join();
    Sleep(300);  // the application's time before it starts the render

    ZAR_PLAY_STREAMS play{ZAR_PLAY_MODE_START, {}};
    ASSERT_EQ(ZarPlyPlayStreams(board_, &play), ZAR_OK);
    for (HANDLE thread : recording)
        EXPECT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0) << "the recording ends with its range";
    SetEvent(otherStop);
    ZAR_RECORD_ITEM stop{};
    stop.Command = ZAR_RECORD_STOP;
    ZarPlyRecordItem(board_, &stop);
    ZAR_PLAY_STREAMS halt{ZAR_PLAY_MODE_STOP, {}};
    EXPECT_EQ(ZarPlyPlayStreams(board_, &halt), ZAR_OK);
    CloseHandle(otherStart);
    CloseHandle(otherStop);

    const std::string raw = host + ".raw";
    ASSERT_TRUE(Shell("ffmpeg -y -i '" + host + "' -f s16le -acodec pcm_s16le '" + raw + "'"));
    std::ifstream in(raw, std::ios::binary);
    std::vector<int16_t> samples;
    for (int16_t s; in.read(reinterpret_cast<char*>(&s), sizeof s);) samples.push_back(s);
    const double perField = kRate * 1001.0 / 60000.0;
    const size_t frames = samples.size() / 2;
    EXPECT_NEAR(double(frames), std::round((kEnd - kFirst) * perField), 2.0) << "sample frames in the file";
    size_t onset = frames;
    for (size_t i = 0; i < frames; ++i)
        if (std::abs(int(samples[2 * i])) > int(kAmplitude) / 4) {
            onset = i;
            break;
        }
    EXPECT_NEAR(double(onset), (kToneAt - kFirst) * perField, kRate / 4000.0 + 2) << "the tone's start of " << frames;
}

// The length of a render's file over the range's lengths and parities and
// the board's rates, into items at the board's rate or a divisor of it;
// one render is stopped by its caller before its play ever starts, and
// the render after it is whole. The model: (end - first) fields of
// rate x 1001 / 60000 board samples, every ratio-th of them kept.
TEST_F(AudioScrubBoard, ARendersFileHoldsItsRangeAtEveryRateAndLength)
{
    ASSERT_TRUE(Shell("command -v ffprobe"));
    struct Case {
        uint32_t first, end, rateCode, boardRate, itemRate;
        bool stoppedBeforePlay;
    } cases[] = {
        {0, 1, 0, 48000, 48000, false},   // one field from the list's start
        {1, 3, 2, 32000, 16000, false},   // an odd first field, two fields, halved
        {40, 100, 0, 48000, 48000, true},  // never played: the caller's stop ends it
        {7, 50, 1, 44100, 11025, false},  // right after the stopped one, a quarter rate
        {2, 66, 0, 48000, 8000, false},   // an even first field, a sixth of the rate
    };
    const uint32_t stream = ToneStream();  // the tone from field 0 to 600
    CBoardConnection* connection = CBoardConnection::FromHandle(board_);
    ASSERT_NE(connection, nullptr);
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("fields " + std::to_string(c.first) + "-" + std::to_string(c.end) + " at " +
                     std::to_string(c.boardRate) + " into " + std::to_string(c.itemRate));
        uint32_t code = c.rateCode;
        ASSERT_EQ(ZarDcSetAudioStandards(board_, &code), ZAR_OK);
        const std::string name = "render-length-" + std::to_string(index++) + ".wav";
        const std::string path = "C:\\" + name;
        const std::string host = folder + "/drives/C/" + name;
        ZAR_WAVE_REC_ITEM wave{};
        wave.Path = Word(path.c_str());
        wave.Rate = c.itemRate;
        wave.ChannelCode = ZAR_WAVE_STEREO;
        wave.Flags = ZAR_WAVE_CREATE_ALWAYS;
        const int32_t waveItem = ZarPlyCreateWaveRecItem(board_, &wave);
        ASSERT_GT(waveItem, 0);
        ZAR_RENDER_AUDIO_STREAMS render{};
        render.Words[0] = c.first;
        render.Words[1] = c.end;
        render.Words[3] = ZAR_CUE_MODE_AUDIO;
        render.Words[5] = stream;
        render.Words[37] = uint32_t(waveItem);
        ASSERT_EQ(ZarPlyRenderAudioStreams(board_, &render), ZAR_OK);
        EXPECT_EQ(ZarDereferenceObject(uint32_t(waveItem)), ZAR_OK);
        const std::vector<HANDLE> recording = connection->m_workers;
        ASSERT_FALSE(recording.empty());
        ZAR_RECORD_ITEM stop{};
        stop.Command = ZAR_RECORD_STOP;
        if (c.stoppedBeforePlay) {
            // The stop returns once the recording's thread has ended and left the table.
            EXPECT_EQ(ZarPlyRecordItem(board_, &stop), ZAR_OK) << "the stop ends a waiting recording";
            for (HANDLE thread : recording)
                EXPECT_EQ(std::count(connection->m_workers.begin(), connection->m_workers.end(), thread), 0);
            ZAR_PLAY_STREAMS halt{ZAR_PLAY_MODE_STOP, {}};
            EXPECT_EQ(ZarPlyPlayStreams(board_, &halt), ZAR_OK);
            const std::string frames =
                Output("ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" + host +
                       "' 2>/dev/null");
            EXPECT_TRUE(frames.empty() || frames == "0\n") << "a render never played records nothing: " << frames;
            continue;
        }
        ZAR_PLAY_STREAMS play{ZAR_PLAY_MODE_START, {}};
        ASSERT_EQ(ZarPlyPlayStreams(board_, &play), ZAR_OK);
        for (HANDLE thread : recording)
            EXPECT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0) << "the recording ends with its range";
        ZarPlyRecordItem(board_, &stop);
        ZAR_PLAY_STREAMS halt{ZAR_PLAY_MODE_STOP, {}};
        EXPECT_EQ(ZarPlyPlayStreams(board_, &halt), ZAR_OK);

        EXPECT_EQ(Output("ffprobe -v error -show_entries stream=sample_rate,channels -of csv=p=0 '" + host + "' 2>&1"),
                  std::to_string(c.itemRate) + ",2\n");
        const std::string raw = host + ".raw";
        ASSERT_TRUE(Shell("ffmpeg -y -i '" + host + "' -f s16le -acodec pcm_s16le '" + raw + "'"));
        std::ifstream in(raw, std::ios::binary);
        std::vector<int16_t> samples;
        for (int16_t s; in.read(reinterpret_cast<char*>(&s), sizeof s);) samples.push_back(s);
        const double boardFrames = std::round((c.end - c.first) * c.boardRate * 1001.0 / 60000.0);
        const double ratio = double(c.boardRate / c.itemRate);
        EXPECT_NEAR(double(samples.size() / 2), boardFrames / ratio, 1.0) << "sample frames in the file";
        int peak = 0;
        for (size_t i = 0; i < samples.size(); i += 2) peak = std::max(peak, std::abs(int(samples[i])));
        EXPECT_GT(peak, int(kAmplitude) / 2) << "the tone is in the render";
    }

    // The next ordinary use: a scrub plays its burst again.
    uint32_t code = 0;
    ASSERT_EQ(ZarDcSetAudioStandards(board_, &code), ZAR_OK);
    ZAR_SCRUB_STREAMS scrub{};
    scrub.Position = 80;
    scrub.AudioScrubLength = 20;
    scrub.AudioStream[0] = stream;
    const std::vector<int16_t> left = Heard(scrub);
    EXPECT_TRUE(std::any_of(left.begin(), left.end(), [](int16_t s) { return std::abs(int(s)) > int(kAmplitude) / 2; }))
        << "a scrub after the renders is heard";
}

// Users in threes after a render: an ordinary audio record of an ordinary
// play of the tone, while a third user only polls the play status. The
// ordinary record has no count and no linked start: it holds the whole
// play, at the tone's frequency.
TEST_F(AudioScrubBoard, AnOrdinaryAudioRecordAfterARenderIsWholeWhileAThirdUserPolls)
{
    constexpr uint32_t kNone = 0xFFFFFFFF, kPlayFields = 120;
    const uint32_t stream = ToneStream();
    CBoardConnection* connection = CBoardConnection::FromHandle(board_);
    ASSERT_NE(connection, nullptr);
    auto waveItemAt = [this](const char* path) {
        ZAR_WAVE_REC_ITEM wave{};
        wave.Path = Word(path);
        wave.Rate = 48000;
        wave.ChannelCode = ZAR_WAVE_STEREO;
        wave.Flags = ZAR_WAVE_CREATE_ALWAYS;
        return ZarPlyCreateWaveRecItem(board_, &wave);
    };
    const int32_t renderItem = waveItemAt("C:\\render-first.wav");
    ASSERT_GT(renderItem, 0);
    ZAR_RENDER_AUDIO_STREAMS render{};
    render.Words[0] = 10;
    render.Words[1] = 40;
    render.Words[3] = ZAR_CUE_MODE_AUDIO;
    render.Words[5] = stream;
    render.Words[37] = uint32_t(renderItem);
    ASSERT_EQ(ZarPlyRenderAudioStreams(board_, &render), ZAR_OK);
    EXPECT_EQ(ZarDereferenceObject(uint32_t(renderItem)), ZAR_OK);
    const std::vector<HANDLE> recording = connection->m_workers;
    ZAR_PLAY_STREAMS play{ZAR_PLAY_MODE_START, {}};
    ASSERT_EQ(ZarPlyPlayStreams(board_, &play), ZAR_OK);
    for (HANDLE thread : recording) EXPECT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
    ZAR_RECORD_ITEM stop{};
    stop.Command = ZAR_RECORD_STOP;
    ZarPlyRecordItem(board_, &stop);
    ZAR_PLAY_STREAMS halt{ZAR_PLAY_MODE_STOP, {}};
    EXPECT_EQ(ZarPlyPlayStreams(board_, &halt), ZAR_OK);

    std::atomic<bool> polling{true};
    std::atomic<uint32_t> polls{0}, failed{0};
    std::thread poller([&] {
        while (polling.load()) {
            ZAR_PLAY_STATUS status{};
            status.Kind = 1;
            if (ZarPlyGetPlayStatus(board_, &status) != ZAR_OK) ++failed;
            ++polls;
        }
    });
    // The third user is polling before the play begins.
    while (polls.load() == 0) std::this_thread::yield();

    const char* path = "C:\\ordinary-after-render.wav";
    const std::string host = folder + "/drives/C/ordinary-after-render.wav";
    const int32_t ordinaryItem = waveItemAt(path);
    ASSERT_GT(ordinaryItem, 0);
    ZAR_RECORD_ITEM record{};
    record.Command = ZAR_RECORD_START;
    record.Audio = uint32_t(ordinaryItem);
    ASSERT_EQ(ZarPlyRecordItem(board_, &record), ZAR_OK);
    EXPECT_EQ(ZarDereferenceObject(uint32_t(ordinaryItem)), ZAR_OK);
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ZAR_CUE_STREAMS cue{};
    cue.Out = int32_t(kPlayFields);
    cue.Mode = ZAR_CUE_MODE_AUDIO;
    cue.DoneEvent = Word(done);
    cue.ClipStream[0] = cue.ClipStream[1] = kNone;
    for (uint32_t& s : cue.AudioStream) s = kNone;
    cue.AudioStream[0] = stream;
    ASSERT_EQ(ZarPlyCueStreams(board_, &cue), ZAR_OK);
    ASSERT_EQ(ZarPlyPlayStreams(board_, &play), ZAR_OK);
    EXPECT_EQ(WaitForSingleObject(done, 60000), WAIT_OBJECT_0) << "the ordinary play ends";
    const int32_t stopped = ZarPlyRecordItem(board_, &stop);
    EXPECT_TRUE(stopped == ZAR_OK || stopped == ZAR_E_FIELDS_LOST) << stopped;
    EXPECT_EQ(ZarPlyPlayStreams(board_, &halt), ZAR_OK);
    CloseHandle(done);
    polling = false;
    poller.join();
    EXPECT_GT(polls.load(), 0u);
    EXPECT_EQ(failed.load(), 0u) << "of " << polls.load() << " status polls";

    const std::string raw = host + ".raw";
    ASSERT_TRUE(Shell("ffmpeg -y -i '" + host + "' -f s16le -acodec pcm_s16le '" + raw + "'"));
    std::ifstream in(raw, std::ios::binary);
    std::vector<int16_t> samples;
    for (int16_t s; in.read(reinterpret_cast<char*>(&s), sizeof s);) samples.push_back(s);
    const size_t frames = samples.size() / 2;
    size_t loudFrom = frames, loudTo = 0;
    for (size_t i = 0; i < frames; ++i)
        if (std::abs(int(samples[2 * i])) > int(kAmplitude) / 4) {
            loudFrom = std::min(loudFrom, i);
            loudTo = i;
        }
    ASSERT_LT(loudFrom, frames) << "the play is in the ordinary record";
    // The whole play: its fields of tone, 800.8 samples each, from its
    // first peak to its last.
    EXPECT_NEAR(double(loudTo - loudFrom), kPlayFields * 48000 * 1001.0 / 60000.0, 60.0)
        << "the tone's length in a record of " << frames << " frames";
    double crossings = 0;
    for (size_t i = loudFrom + 1; i <= loudTo; ++i)
        if ((samples[2 * (i - 1)] < 0) != (samples[2 * i] < 0)) ++crossings;
    EXPECT_NEAR(crossings / 2 / (double(loudTo - loudFrom) / 48000), 1000.0, 10.0);
}

// A render overtaken by a second render while it records: the first ends
// with its cue, the second records its own range whole.
TEST_F(AudioScrubBoard, ARenderOvertakenByAnotherRendersOnlyTheSecondsRangeWhole)
{
    const uint32_t stream = ToneStream();
    CBoardConnection* connection = CBoardConnection::FromHandle(board_);
    ASSERT_NE(connection, nullptr);
    auto renderInto = [&](const char* path, uint32_t first, uint32_t end) {
        ZAR_WAVE_REC_ITEM wave{};
        wave.Path = Word(path);
        wave.Rate = 48000;
        wave.ChannelCode = ZAR_WAVE_STEREO;
        wave.Flags = ZAR_WAVE_CREATE_ALWAYS;
        const int32_t item = ZarPlyCreateWaveRecItem(board_, &wave);
        EXPECT_GT(item, 0);
        ZAR_RENDER_AUDIO_STREAMS render{};
        render.Words[0] = first;
        render.Words[1] = end;
        render.Words[3] = ZAR_CUE_MODE_AUDIO;
        render.Words[5] = stream;
        render.Words[37] = uint32_t(item);
        EXPECT_EQ(ZarPlyRenderAudioStreams(board_, &render), ZAR_OK);
        EXPECT_EQ(ZarDereferenceObject(uint32_t(item)), ZAR_OK);
        ZAR_PLAY_STREAMS play{ZAR_PLAY_MODE_START, {}};
        EXPECT_EQ(ZarPlyPlayStreams(board_, &play), ZAR_OK);
    };
    const std::string firstHost = folder + "/drives/C/render-overtaken.wav";
    const std::string secondHost = folder + "/drives/C/render-overtaking.wav";
    renderInto("C:\\render-overtaken.wav", 0, 500);
    const std::vector<HANDLE> firstRecording = connection->m_workers;
    // The first render under way: its file grows past its header.
    for (int looks = 0; looks < 200000; ++looks) {
        std::ifstream f(firstHost, std::ios::binary | std::ios::ate);
        if (f && f.tellg() > 44 + 4 * 4096) break;
        Sleep(1);
    }
    renderInto("C:\\render-overtaking.wav", 10, 40);
    std::vector<HANDLE> recording = connection->m_workers;
    for (HANDLE thread : recording) EXPECT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
    ZAR_RECORD_ITEM stop{};
    stop.Command = ZAR_RECORD_STOP;
    ZarPlyRecordItem(board_, &stop);
    ZAR_PLAY_STREAMS halt{ZAR_PLAY_MODE_STOP, {}};
    EXPECT_EQ(ZarPlyPlayStreams(board_, &halt), ZAR_OK);

    const std::string raw = secondHost + ".raw";
    ASSERT_TRUE(Shell("ffmpeg -y -i '" + secondHost + "' -f s16le -acodec pcm_s16le '" + raw + "'"));
    std::ifstream in(raw, std::ios::binary);
    std::vector<int16_t> samples;
    for (int16_t s; in.read(reinterpret_cast<char*>(&s), sizeof s);) samples.push_back(s);
    EXPECT_NEAR(double(samples.size() / 2), std::round(30 * 48000 * 1001.0 / 60000.0), 2.0)
        << "the overtaking render's frames";
    int peak = 0;
    for (size_t i = 0; i < samples.size(); i += 2) peak = std::max(peak, std::abs(int(samples[i])));
    EXPECT_GT(peak, int(kAmplitude) / 2) << "the tone is in the overtaking render";
}

// Renders of ranges the play list covers wholly, partly or not at all, and
// of a render given no audio stream: each call ends on its own and leaves
// a file of the range's length (fields x rate x 1001 / 60000 samples at
// 525 lines, fields x rate / 50 at 625), the tone where its item lies and
// silence elsewhere, as ffmpeg reads it. A render that never ends by
// itself, or that reports success for a file that never comes, is what
// this guards against. (The library's side of a 625-line board: its shared
// record says 625 lines; the simulated board's audio runs on samples.)
// Then a scrub is heard.
TEST_F(AudioScrubBoard, ARenderOfARangeWithoutSoundIsSilenceOfTheRangesLength)
{
    constexpr uint32_t kToneFields = 600;  // the tone item's length
    struct Case {
        const char* what;
        uint32_t first, end;
        bool withStream;
        uint32_t toneAt;  // where the tone item starts
        uint32_t standard;
    } cases[] = {
        {"no item in the range", 40, 100, true, 700, 525},
        {"no audio stream at all", 40, 100, false, 0, 525},
        {"one field, no item", 5, 6, true, 700, 525},
        {"the item ends in the range", 680, 720, true, 100, 525},
        {"the item starts in the range", 690, 730, true, 700, 525},
        {"a tone range after the silent ones", 10, 40, true, 0, 525},
        {"no audio stream at all", 41, 91, false, 0, 625},
        {"one field, no stream", 7, 8, false, 0, 625},
        {"the item starts in the range", 691, 731, true, 700, 625},
    };
    const uint32_t stream = ToneStream();
    const uint32_t toneItem = handles_.back();
    CBoardConnection* connection = CBoardConnection::FromHandle(board_);
    ASSERT_NE(connection, nullptr);
    ASSERT_NE(connection->m_pShared, nullptr);
    ZAR_BOARD_SHARED& shared = *connection->m_pShared;
    const uint32_t boardStandard = shared.Standard;
    const double boardFrameRate = shared.FrameRate;
    // The board's own standard back however the test ends.
    struct Restore {
        ZAR_BOARD_SHARED& shared;
        uint32_t standard;
        double frameRate;
        ~Restore() { shared.Standard = standard, shared.FrameRate = frameRate; }
    } restore{shared, boardStandard, boardFrameRate};
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": fields " + std::to_string(c.first) + "-" + std::to_string(c.end) +
                     " at " + std::to_string(c.standard));
        shared.Standard = c.standard;
        shared.FrameRate = c.standard == 625 ? 25.0 : 30000.0 / 1001.0;
        ZAR_STREAM_ITEM entry{stream, toneItem, c.toneAt};
        ASSERT_EQ(ZarPlyAudioStreamRepositionItem(board_, &entry), ZAR_OK);
        const std::string name = "render-silence-" + std::to_string(index++) + ".wav";
        const std::string path = "C:\\" + name;
        const std::string host = folder + "/drives/C/" + name;
        ZAR_WAVE_REC_ITEM wave{};
        wave.Path = Word(path.c_str());
        wave.Rate = 48000;
        wave.ChannelCode = ZAR_WAVE_STEREO;
        wave.Flags = ZAR_WAVE_CREATE_ALWAYS;
        const int32_t waveItem = ZarPlyCreateWaveRecItem(board_, &wave);
        ASSERT_GT(waveItem, 0);
        ZAR_RENDER_AUDIO_STREAMS render{};
        render.Words[0] = c.first;
        render.Words[1] = c.end;
        render.Words[3] = ZAR_CUE_MODE_AUDIO;
        render.Words[5] = c.withStream ? stream : 0;
        render.Words[37] = uint32_t(waveItem);
        const std::vector<HANDLE> before = connection->m_workers;
        ASSERT_EQ(ZarPlyRenderAudioStreams(board_, &render), ZAR_OK);
        EXPECT_EQ(ZarDereferenceObject(uint32_t(waveItem)), ZAR_OK);
        std::vector<HANDLE> recording;
        for (HANDLE h : connection->m_workers)
            if (std::find(before.begin(), before.end(), h) == before.end()) recording.push_back(h);
        ASSERT_FALSE(recording.empty());
        ZAR_PLAY_STREAMS play{ZAR_PLAY_MODE_START, {}};
        ASSERT_EQ(ZarPlyPlayStreams(board_, &play), ZAR_OK);
        bool ended = true;
        for (HANDLE thread : recording) ended &= WaitForSingleObject(thread, 30000) == WAIT_OBJECT_0;
        EXPECT_TRUE(ended) << "the recording ends with its range, not with the caller's stop";
        ZAR_RECORD_ITEM stop{};
        stop.Command = ZAR_RECORD_STOP;
        ZarPlyRecordItem(board_, &stop);
        ZAR_PLAY_STREAMS halt{ZAR_PLAY_MODE_STOP, {}};
        EXPECT_EQ(ZarPlyPlayStreams(board_, &halt), ZAR_OK);
        shared.Standard = boardStandard;
        shared.FrameRate = boardFrameRate;
        if (!ended) continue;

        const std::string raw = host + ".raw";
        ASSERT_TRUE(Shell("ffmpeg -y -i '" + host + "' -f s16le -acodec pcm_s16le '" + raw + "'"));
        std::ifstream in(raw, std::ios::binary);
        std::vector<int16_t> samples;
        for (int16_t s; in.read(reinterpret_cast<char*>(&s), sizeof s);) samples.push_back(s);
        const double perField = c.standard == 625 ? 48000 / 50.0 : 48000 * 1001.0 / 60000.0;
        const size_t frames = samples.size() / 2;
        EXPECT_NEAR(double(frames), std::round((c.end - c.first) * perField), 2.0) << "sample frames in the file";
        // The model: the tone in [toneAt, toneAt + 600) of the list, silence
        // elsewhere; a quarter period of slack at each edge.
        const uint32_t toneFrom = c.withStream ? c.toneAt : c.end, toneTo = c.withStream ? c.toneAt + kToneFields : c.end;
        const double slack = 48000 / 4000.0 + 2;
        size_t loudOutside = 0, quietInside = 0, inside = 0;
        for (size_t i = 0; i < frames; ++i) {
            const double at = c.first + i / perField;  // the list's field of this sample
            const bool loud = std::abs(int(samples[2 * i])) > int(kAmplitude) / 4;
            const bool toneHere = at >= toneFrom && at < toneTo;
            const bool nearEdge = std::abs((at - toneFrom) * perField) < slack || std::abs((at - toneTo) * perField) < slack;
            if (nearEdge) continue;
            if (!toneHere && samples[2 * i] != 0) ++loudOutside;
            if (toneHere) {
                ++inside;
                if (!loud) ++quietInside;
            }
        }
        EXPECT_EQ(loudOutside, 0u) << "sound where the list holds none";
        // A sine is below a quarter of its peak about 16 % of the time.
        EXPECT_LT(double(quietInside), 0.25 * double(inside) + 1) << "of " << inside << " samples in the tone";
    }

    // The next ordinary use: a scrub plays its burst again.
    ZAR_SCRUB_STREAMS scrub{};
    scrub.Position = 80;
    scrub.AudioScrubLength = 20;
    scrub.AudioStream[0] = stream;
    ZAR_STREAM_ITEM entry{stream, toneItem, 0};
    ASSERT_EQ(ZarPlyAudioStreamRepositionItem(board_, &entry), ZAR_OK);
    const std::vector<int16_t> left = Heard(scrub);
    EXPECT_TRUE(std::any_of(left.begin(), left.end(), [](int16_t s) { return std::abs(int(s)) > int(kAmplitude) / 2; }))
        << "a scrub after the renders is heard";
}

// Renders the list does not cover in the ways the silent render leaves
// open: a range wholly past the list's last item, a range near the top of
// the time line, the only stream on a track other than the first, a wave
// file at another rate, and a stale stream handle (refused with -9, no
// recording left behind). Each accepted render ends by itself with a file
// of the range's length at the file's rate, as ffprobe counts its samples
// (fields x rate x 1001 / 60000 at 525 lines), silent where the list holds
// nothing. Then a plain render of the tone is heard whole.
TEST_F(AudioScrubBoard, RendersPastTheListAndOfOtherTracksAndRatesEndWithTheirRangesLength)
{
    ASSERT_TRUE(Shell("command -v ffprobe")) << "ffprobe comes with Debian's ffmpeg package";
    const uint32_t stream = ToneStream();  // the tone from field 0 to 600
    uint32_t closed = 0;
    ASSERT_EQ(ZarPlyCreateAudioStream(board_, &closed), ZAR_OK);
    ASSERT_EQ(ZarDereferenceObject(closed), ZAR_OK);
    CBoardConnection* connection = CBoardConnection::FromHandle(board_);
    ASSERT_NE(connection, nullptr);
    // Track 3 at unity level, as the fixture sets track 0.
    uint8_t control[180] = {};
    const uint32_t words[] = {3, 0, ZAR_AUDIO_LEVEL_UNITY, 0};
    std::memcpy(control, words, sizeof words);
    const uint32_t mask = ZAR_TRACK_LEVEL;
    std::memcpy(control + 176, &mask, sizeof mask);
    ASSERT_EQ(ZarAudSetTrackControl(board_, control), ZAR_OK);
    struct Case {
        const char* what;
        uint32_t first, end;
        uint32_t track, handle;  // the stream given, on that track
        uint32_t rateCode, rate;  // the board's audio standard and its rate
        int32_t result;
        int tone;  // 1: the tone is heard over the whole range; 0: silence; -1: either (the track's routing decides)
    } cases[] = {
        {"wholly past the last item", 800, 860, 0, stream, 0, 48000, ZAR_OK, 0},
        {"one field past the last item", 600, 601, 0, stream, 0, 48000, ZAR_OK, 0},
        {"the tone's stream on track 3 only", 100, 160, 3, stream, 0, 48000, ZAR_OK, -1},
        {"no stream, a file at 44.1 kHz", 40, 100, 0, 0, 1, 44100, ZAR_OK, 0},
        {"no stream, a file at 32 kHz", 40, 41, 0, 0, 2, 32000, ZAR_OK, 0},
        {"no stream, near the top of the time line", 0xFFFFFF00u, 0xFFFFFF40u, 0, 0, 0, 48000, ZAR_E_BAD_ARGUMENT, 0},
        {"a stream past the middle of the time line", 0x80000000u, 0x80000020u, 0, stream, 0, 48000, ZAR_E_BAD_ARGUMENT, 0},
        {"a closed stream handle", 40, 100, 0, closed, 0, 48000, ZAR_E_BAD_HANDLE, 0},
        {"the plain render of the tone after them", 200, 260, 0, stream, 0, 48000, ZAR_OK, 1},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": fields " + std::to_string(c.first) + "-" + std::to_string(c.end));
        uint32_t code = c.rateCode;
        ASSERT_EQ(ZarDcSetAudioStandards(board_, &code), ZAR_OK);
        const std::string name = "render-edge-" + std::to_string(index++) + ".wav";
        const std::string path = "C:\\" + name;
        const std::string host = folder + "/drives/C/" + name;
        ZAR_WAVE_REC_ITEM wave{};
        wave.Path = Word(path.c_str());
        wave.Rate = c.rate;
        wave.ChannelCode = ZAR_WAVE_STEREO;
        wave.Flags = ZAR_WAVE_CREATE_ALWAYS;
        const int32_t waveItem = ZarPlyCreateWaveRecItem(board_, &wave);
        ASSERT_GT(waveItem, 0);
        ZAR_RENDER_AUDIO_STREAMS render{};
        render.Words[0] = c.first;
        render.Words[1] = c.end;
        render.Words[3] = ZAR_CUE_MODE_AUDIO;
        render.Words[5 + c.track] = c.handle;
        render.Words[37] = uint32_t(waveItem);
        const std::vector<HANDLE> before = connection->m_workers;
        EXPECT_EQ(ZarPlyRenderAudioStreams(board_, &render), c.result);
        EXPECT_EQ(ZarDereferenceObject(uint32_t(waveItem)), ZAR_OK);
        std::vector<HANDLE> recording;
        for (HANDLE h : connection->m_workers)
            if (std::find(before.begin(), before.end(), h) == before.end()) recording.push_back(h);
        if (c.result != ZAR_OK) {
            EXPECT_TRUE(recording.empty()) << "a refused render leaves no recording";
            continue;
        }
        ASSERT_FALSE(recording.empty());
        ZAR_PLAY_STREAMS play{ZAR_PLAY_MODE_START, {}};
        ASSERT_EQ(ZarPlyPlayStreams(board_, &play), ZAR_OK);
        bool ended = true;
        for (HANDLE thread : recording) ended &= WaitForSingleObject(thread, 30000) == WAIT_OBJECT_0;
        EXPECT_TRUE(ended) << "the recording ends with its range, not with the caller's stop";
        ZAR_RECORD_ITEM stop{};
        stop.Command = ZAR_RECORD_STOP;
        ZarPlyRecordItem(board_, &stop);
        ZAR_PLAY_STREAMS halt{ZAR_PLAY_MODE_STOP, {}};
        EXPECT_EQ(ZarPlyPlayStreams(board_, &halt), ZAR_OK);
        if (!ended) continue;

        // Sample frames as ffprobe counts them, and the rate it reads.
        const std::string probe = Output("ffprobe -v error -count_packets -select_streams a:0 -show_entries "
                                         "stream=sample_rate,duration_ts -of csv=p=0 '" + host + "'");
        unsigned rate = 0;
        unsigned long long frames = 0;
        ASSERT_EQ(std::sscanf(probe.c_str(), "%u,%llu", &rate, &frames), 2) << probe;
        EXPECT_EQ(rate, c.rate);
        const double perField = c.rate * 1001.0 / 60000.0;
        EXPECT_NEAR(double(frames), std::round((c.end - c.first) * perField), 2.0) << "sample frames in the file";
        const std::string raw = host + ".raw";
        ASSERT_TRUE(Shell("ffmpeg -y -i '" + host + "' -f s16le -acodec pcm_s16le '" + raw + "'"));
        std::ifstream in(raw, std::ios::binary);
        std::vector<int16_t> samples;
        for (int16_t s; in.read(reinterpret_cast<char*>(&s), sizeof s);) samples.push_back(s);
        int peak = 0;
        size_t quiet = 0;
        for (size_t i = 0; i < samples.size(); i += 2) {
            peak = std::max(peak, std::abs(int(samples[i])));
            quiet += std::abs(int(samples[i])) <= int(kAmplitude) / 4;
        }
        if (c.tone == 1) {
            EXPECT_GT(peak, int(kAmplitude) / 2) << "the tone is in the render";
            EXPECT_LT(double(quiet), 0.25 * double(samples.size() / 2) + 1) << "the tone is heard throughout";
        } else if (c.tone == 0) {
            EXPECT_EQ(peak, 0) << "silence where the list holds nothing";
        }
    }
}

// A render given no audio stream plays an empty track of its own: that
// track's last holder is the audio server, so a render that overtakes it
// (or that it overtakes) must end it cleanly. Tried both ways round, with
// a third user that only looks at the tone's stream while the two run. The
// overtaking render's file is its range whole, as ffmpeg reads it (the
// tone throughout, or silence throughout); the overtaken one's file is a
// wave file ffprobe reads. Then a scrub is heard.
TEST_F(AudioScrubBoard, ASilentRenderOvertakenOrOvertakingEndsWithTheOthersRangeWhole)
{
    const uint32_t stream = ToneStream();  // the tone from field 0 to 600
    CBoardConnection* connection = CBoardConnection::FromHandle(board_);
    ASSERT_NE(connection, nullptr);
    auto renderInto = [&](const std::string& path, uint32_t first, uint32_t end, bool tone) {
        ZAR_WAVE_REC_ITEM wave{};
        wave.Path = Word(path.c_str());
        wave.Rate = 48000;
        wave.ChannelCode = ZAR_WAVE_STEREO;
        wave.Flags = ZAR_WAVE_CREATE_ALWAYS;
        const int32_t item = ZarPlyCreateWaveRecItem(board_, &wave);
        EXPECT_GT(item, 0);
        ZAR_RENDER_AUDIO_STREAMS render{};
        render.Words[0] = first;
        render.Words[1] = end;
        render.Words[3] = ZAR_CUE_MODE_AUDIO;
        render.Words[5] = tone ? stream : 0;
        render.Words[37] = uint32_t(item);
        EXPECT_EQ(ZarPlyRenderAudioStreams(board_, &render), ZAR_OK);
        EXPECT_EQ(ZarDereferenceObject(uint32_t(item)), ZAR_OK);
        ZAR_PLAY_STREAMS play{ZAR_PLAY_MODE_START, {}};
        EXPECT_EQ(ZarPlyPlayStreams(board_, &play), ZAR_OK);
    };
    // The looker: the tone's stream as every query sees it, whatever plays.
    auto look = [&] {
        ZAR_STREAM_QUERY q{};
        q.Stream = stream;
        EXPECT_EQ(ZarPlyStreamQuery(&q), ZAR_OK);
        EXPECT_EQ(q.Count, 1u);
        EXPECT_EQ(q.End, 600u);
    };
    for (bool silentFirst : {true, false}) {
        SCOPED_TRACE(silentFirst ? "a silent render overtaken by the tone's" : "the tone's render overtaken by a silent one");
        const std::string tag = silentFirst ? "a" : "b";
        const std::string firstHost = folder + "/drives/C/render-three-first-" + tag + ".wav";
        const std::string secondHost = folder + "/drives/C/render-three-second-" + tag + ".wav";
        renderInto("C:\\render-three-first-" + tag + ".wav", 0, 500, !silentFirst);
        look();
        // The first render under way: its file grows past its header.
        for (int looks = 0; looks < 200000; ++looks) {
            std::ifstream f(firstHost, std::ios::binary | std::ios::ate);
            if (f && f.tellg() > 44 + 4 * 4096) break;
            Sleep(1);
        }
        look();
        renderInto("C:\\render-three-second-" + tag + ".wav", 10, 40, silentFirst);
        look();
        std::vector<HANDLE> recording = connection->m_workers;
        bool ended = true;
        for (HANDLE thread : recording) ended &= WaitForSingleObject(thread, 60000) == WAIT_OBJECT_0;
        EXPECT_TRUE(ended) << "both recordings end";
        ZAR_RECORD_ITEM stop{};
        stop.Command = ZAR_RECORD_STOP;
        ZarPlyRecordItem(board_, &stop);
        ZAR_PLAY_STREAMS halt{ZAR_PLAY_MODE_STOP, {}};
        EXPECT_EQ(ZarPlyPlayStreams(board_, &halt), ZAR_OK);
        look();
        if (!ended) continue;

        EXPECT_EQ(Output("ffprobe -v error -show_entries stream=sample_rate,channels -of csv=p=0 '" + firstHost +
                         "' 2>&1"),
                  "48000,2\n")
            << "the overtaken render's file";
        const std::string raw = secondHost + ".raw";
        ASSERT_TRUE(Shell("ffmpeg -y -i '" + secondHost + "' -f s16le -acodec pcm_s16le '" + raw + "'"));
        std::ifstream in(raw, std::ios::binary);
        std::vector<int16_t> samples;
        for (int16_t s; in.read(reinterpret_cast<char*>(&s), sizeof s);) samples.push_back(s);
        EXPECT_NEAR(double(samples.size() / 2), std::round(30 * 48000 * 1001.0 / 60000.0), 2.0)
            << "the overtaking render's frames";
        int peak = 0;
        size_t quiet = 0;
        for (size_t i = 0; i < samples.size(); i += 2) {
            peak = std::max(peak, std::abs(int(samples[i])));
            quiet += std::abs(int(samples[i])) <= int(kAmplitude) / 4;
        }
        if (silentFirst) {
            EXPECT_GT(peak, int(kAmplitude) / 2) << "the tone is in the overtaking render";
            EXPECT_LT(double(quiet), 0.25 * double(samples.size() / 2) + 1) << "the tone throughout";
        } else {
            EXPECT_EQ(peak, 0) << "the overtaking silent render holds no sound";
        }
    }

    // The next ordinary use: a scrub plays its burst.
    ZAR_SCRUB_STREAMS scrub{};
    scrub.Position = 80;
    scrub.AudioScrubLength = 20;
    scrub.AudioStream[0] = stream;
    const std::vector<int16_t> left = Heard(scrub);
    EXPECT_TRUE(std::any_of(left.begin(), left.end(), [](int16_t s) { return std::abs(int(s)) > int(kAmplitude) / 2; }))
        << "a scrub after the renders is heard";
}

// A scrub of a tone item through the library on a simulated board: the
// board's audio output holds one burst of the scrub's length, faded in and
// out, and a second scrub plays again once the first has ended. The audio
// of a vari-speed cue following its clip stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "include/zardll.h"
#include "include/zarkd_audio.h"
#include "include/zarply.h"
#include "include/zarkd.h"
#include "lib/core/zar_connection.h"
#include "lib/core/zar_handles.h"
#include "lib/play/zar_clip_item.h"
#include "lib/play/zar_clip_stream.h"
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

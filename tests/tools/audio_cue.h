// One audio cue as an application makes it: a tone on track 0 in an audio
// stream, cued alone on board 'board' (ZAR_CUE_MODE_AUDIO), started and
// stopped. Shared by a client process of a machine host and an embedded
// test, so both ask the board exactly the same. The first failing call's
// result is returned (the cue's own result when the cue is refused).
#pragma once
#include "include/zardll.h"
#include "include/zarply.h"

namespace audiocue {

inline int32_t CueToneAndPlay(ZAR_BOARD board)
{
    ZAR_AUDIO_ITEM_OPEN tone{};
    tone.SourceKind = ZAR_AUDIO_SOURCE_TONE;
    tone.Parameter[0] = 440;
    tone.Parameter[1] = 8000;
    tone.Mask = ZAR_AUDIO_MODIFY_OUT;
    tone.Settings.OutField = 120;
    uint32_t item = 0, stream = 0;
    if (int32_t r = ZarPlyOpenAudioItem(board, &tone, &item); r != ZAR_OK) return r;
    int32_t result = ZarPlyCreateAudioStream(board, &stream);
    if (result == ZAR_OK) {
        ZAR_STREAM_ITEM entry{stream, item, 0};
        result = ZarPlyAudioStreamInsertItem(board, &entry);
    }
    ZarDereferenceObject(item);  // the stream holds it
    if (result == ZAR_OK) {
        ZAR_CUE_STREAMS cue{};
        cue.Out = 120;
        cue.Mode = ZAR_CUE_MODE_AUDIO;
        cue.AudioStream[0] = stream;
        result = ZarPlyCueStreams(board, &cue);
        if (result == ZAR_OK) {
            ZAR_PLAY_STREAMS play{ZAR_PLAY_MODE_START, {}};
            result = ZarPlyPlayStreams(board, &play);
            ZAR_PLAY_STREAMS stop{ZAR_PLAY_MODE_STOP, {}};
            if (int32_t stopped = ZarPlyPlayStreams(board, &stop); result == ZAR_OK) result = stopped;
        }
    }
    if (stream) ZarDereferenceObject(stream);
    return result;
}

}  // namespace audiocue

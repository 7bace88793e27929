// The cue worker's module program.

#include "zar_cue_program.h"

#include <cstring>

namespace {

// A handle counts as given unless it is 0 or all ones, so both of those mean "no stream"
// everywhere below.
bool Given(uint32_t handle) { return handle != 0 && handle != 0xFFFFFFFF; }

bool AnyGiven(const uint32_t* streams, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (Given(streams[i])) return true;
    return false;
}

// Copies the record's raw bytes into a vector of exactly sizeof(Record) bytes; the final send loop
// relies on a built command never having empty bytes.
template <class Record>
ZAR_MODULE_COMMAND Command(uint32_t code, const Record& record)
{
    ZAR_MODULE_COMMAND command{code, std::vector<uint8_t>(sizeof record)};
    std::memcpy(command.bytes.data(), &record, sizeof record);
    return command;
}

// The words every module's start command shares.
struct Timing {
    uint32_t noClip, unit, start, in, end, loop;
};

}  // namespace

// Bit n is set for each given handle n: handles {5, 0, 0xFFFFFFFF, 7, 0, 0, 0, 0} give bits 0 and
// 3, so a mask of 9.
uint32_t TrackMask(const uint32_t streams[8])
{
    uint32_t mask = 0;
    for (uint32_t track = 0; track < 8; ++track)
        if (Given(streams[track])) mask |= 1u << track;
    return mask;
}

// Audio needs both a given audio stream and a primed board.
ZAR_CUE_MODULES CueModules(const ZAR_CUE_STREAMS& r, bool audioPrimed)
{
    ZAR_CUE_MODULES m;
    m.audio = audioPrimed && AnyGiven(r.AudioStream, 8);
    // An audio-only cue returns here, so every other module stays off.
    if (r.Mode == ZAR_CUE_MODE_AUDIO) return m;
    m.audioEffects = AnyGiven(r.AudioLevelStream, 8) || AnyGiven(r.AudioPanStream, 8) || AnyGiven(r.AudioEqStream, 8);
    m.mixerMask = (Given(r.WipeStream) ? 1u : 0u) | (Given(r.MixerStream[0]) ? 2u : 0u) |
                  (Given(r.MixerStream[1]) ? 4u : 0u) | (Given(r.MasterFadeStream) ? 8u : 0u);
    m.busMask = (Given(r.PreviewBusStream) ? 1u : 0u) | (Given(r.M2RouteStream) ? 2u : 0u);
    for (uint32_t i = 0; i < 2; ++i) {
        m.procAmp[i] = Given(r.ProcAmpStream[i]);
        m.graphics[i] = Given(r.GraphicsStream[i]);
        m.clip[i] = Given(r.ClipStream[i]);
    }
    m.dve = Given(r.DveStream);
    return m;
}

ZAR_CUE_PROGRAM BuildCueProgram(const ZAR_CUE_STREAMS& r, const ZAR_CUE_MODULES& m, uint32_t render)
{
    // noClip is 1 only when neither clip stream is given, and unit is 1 only when clip 1 alone is
    // given.
    const bool clip0 = Given(r.ClipStream[0]), clip1 = Given(r.ClipStream[1]);
    // loop keeps the flag's own bit value rather than 1, and that value goes into every module's
    // loop word; when unlooped, Out 100 gives an end of 102.
    const uint32_t loop = r.Flags & ZAR_CUE_FLAG_LOOP;
    // Without the loop flag the modules play the out point's frame out.
    const Timing t{clip0 || clip1 ? 0u : 1u, clip1 && !clip0 ? 1u : 0u, r.Start, uint32_t(r.In),
                   loop ? uint32_t(r.Out) : uint32_t(r.Out) + 2, loop};
    // Audio is started through the JPEG units only when clips play and the cue is not audio-only.
    const bool audioWithClips = (clip0 || clip1) && r.Mode != ZAR_CUE_MODE_AUDIO;

    // Takes noClip and unit as arguments so the lone audio-effects command can pass 1 and 0.
    const auto play = [&](uint32_t noClip, uint32_t unit) {
        return ZAR_PLAY_COMMAND{ZAR_PLAY_START, noClip, unit, t.start, t.in, t.end, t.loop, 0};
    };
    const auto indexed = [&](uint32_t index) {
        return ZAR_INDEXED_PLAY_COMMAND{ZAR_PLAY_START, index, t.noClip, t.unit, t.start, t.in, t.end, t.loop, 0};
    };

    ZAR_CUE_PROGRAM p;
    ZAR_MODULE_COMMAND mixer{}, audio{}, procAmp[2]{}, graphics[2]{}, dve{}, bus{}, audioEffects{}, jpeg{};

    // Both audio modules are enabled; the one playing (audio when primed, effects otherwise) gets
    // value 1 and goes second.
    if (m.audioEffects) {
        if (m.audio) {
            p.enables.push_back({ZAR_PLY_MODULE_AUDIO_FX, ZAR_ENABLE_MASK_SET, 0});
            p.enables.push_back({ZAR_PLY_MODULE_AUDIO_PLAY, ZAR_ENABLE_MASK_SET, 1});
        } else {
            p.enables.push_back({ZAR_PLY_MODULE_AUDIO_PLAY, ZAR_ENABLE_MASK_SET, 0});
            p.enables.push_back({ZAR_PLY_MODULE_AUDIO_FX, ZAR_ENABLE_MASK_SET, 1});
        }
    }
    // Declared here so the audio copy made below is still in the record when the JPEG start
    // command is built.
    ZAR_JPEG_COMMAND start{};
    if (m.audio) {
        const ZAR_AUDIO_PLAY_COMMAND a{ZAR_PLAY_START,
                                       audioWithClips ? 0u : 1u,
                                       audioWithClips ? t.unit : 0u,
                                       t.start,
                                       t.in,
                                       t.end,
                                       t.loop,
                                       audioWithClips ? 0u : 1u,
                                       audioWithClips && r.Mode != ZAR_CUE_MODE_VARI ? 3u : 0u,
                                       render ? 1u : 0u};
        audio = Command(ZAR_MODULE_COMMAND::kAudioServerStart, a);
        if (audioWithClips) {
            // Keeps the memcpy from writing past the embedded audio field.
            static_assert(sizeof start.AudioCommand == sizeof a);
            std::memcpy(start.AudioCommand, &a, sizeof a);
            start.Flags = 0x80;  // the audio starts with the clips
        }
    }
    if (r.Mode != ZAR_CUE_MODE_AUDIO) {
        if (m.mixerMask) {
            p.enables.push_back({ZAR_PLY_MODULE_MIXER, ZAR_ENABLE_MASK_SET, m.mixerMask});
            mixer = Command(IOCTL_ZAR_MIX_PLAY_COMMAND, play(t.noClip, t.unit));
        }
        for (uint32_t i = 0; i < 2; ++i)
            if (m.procAmp[i]) {
                p.enables.push_back({ZAR_PLY_MODULE_PROC_AMP0 + i, ZAR_ENABLE_MASK_SET, 2});
                procAmp[i] = Command(IOCTL_ZAR_PROC_AMP_PLAY_COMMAND, indexed(i));
            }
        if (m.busMask) {
            p.enables.push_back({ZAR_PLY_MODULE_BUS, ZAR_ENABLE_MASK_SET, m.busMask});
            bus = Command(IOCTL_ZAR_BUS_PLAY_COMMAND, play(t.noClip, t.unit));
        }
        if (m.clip[0] || m.clip[1]) {
            start.Command = r.Mode == ZAR_CUE_MODE_VARI ? ZAR_JPEG_CMD_PLAY_VARI : ZAR_JPEG_CMD_PLAY;
            // Channel 2 means both clip units, 1 clip 1 alone, 0 clip 0 alone.
            start.Channel = m.clip[0] && m.clip[1] ? 2 : (m.clip[1] ? 1 : 0);
            start.Start = t.start;
            start.LoopStart = t.in;
            start.End = t.end;
            start.Loop = t.loop;
            // Either hold flag shows the held frame; only the hold-frame flag also sets pull-down.
            start.HoldShowsFrame = (r.Flags & (ZAR_CUE_FLAG_SHOW_HOLD | ZAR_CUE_FLAG_HOLD_FRAME)) ? 1 : 0;
            start.PullDown = (r.Flags & ZAR_CUE_FLAG_HOLD_FRAME) ? 1 : 0;
            jpeg = Command(IOCTL_ZAR_JPEG_COMMAND, start);
        }
        for (uint32_t i = 0; i < 2; ++i)
            if (m.graphics[i]) {
                p.enables.push_back({ZAR_PLY_MODULE_GFX0 + i, ZAR_ENABLE_MASK_SET, 1});
                graphics[i] = Command(IOCTL_ZAR_GFX_PLAY_COMMAND, indexed(i));
            }
        if (m.dve) {
            p.enables.push_back({ZAR_PLY_MODULE_DVE, ZAR_ENABLE_MASK_SET, 15});
            dve = Command(IOCTL_ZAR_DVE_PLAY_COMMAND, play(t.noClip, t.unit));
        }
        // The effects module gets its own start command only when the audio server is not started,
        // since otherwise the audio command drives it.
        if (m.audioEffects && !m.audio) audioEffects = Command(IOCTL_ZAR_AUDFX_PLAY_COMMAND, play(1, 0));
    }

    // The order of the start: the modules that follow the video first, the JPEG units last.
    for (ZAR_MODULE_COMMAND* c : {&mixer, &audio, &procAmp[0], &procAmp[1], &graphics[0], &graphics[1], &dve, &bus,
                                  &audioEffects, &jpeg})
        if (!c->bytes.empty()) p.commands.push_back(std::move(*c));
    // Modules left out still have empty bytes and were skipped, so commands holds only built ones
    // in the fixed order; enables keep their build order, so the bus enable precedes graphics
    // while its command follows the DVE.
    return p;
}

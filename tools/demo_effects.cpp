// The demo's effects section, through the board's user-mode control codes:
// a 320 x 120 caption (a white box with a colour ramp, opaque) loaded into
// graphics store A by the BRS DMA, proc amp 0 turned into a blue matte,
// the store keyed over it by the downstream key, then the master fade
// halfway; then a fade from play-list nodes, and a DVE move from a DVE item
// on a DVE stream (demo_dve_move.cpp).
// The programme output of each step goes to a picture. Then, through the
// library as an application drives it: the preview and proc amp B set and
// read back, and a mixer item (the downstream key's level), a proc-amp
// item (a matte brightening on proc amp A) and a master fade item played
// together on their streams, then scrubbed; a wipe from a wipe-pattern
// file (demo_wipe.cpp); and level, pan and equaliser items on two tone
// tracks heard in the board's mix, then an audio scrub whose burst is
// written as a WAVE file.

#include "tools/demo_picture.h"
#include "tools/demo_verdict.h"
#include "tools/demo_dve_move.h"
#include "tools/demo_wipe.h"
#include "demo_effects.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "demo_board.h"
#include "include/zardll.h"
#include "include/zarkd_audio.h"
#include "include/zarply.h"
#include "sim/effects.h"
#include "tools/zardll_bind.h"
#include "tools/zardll_loader.h"
#include "include/zarkd.h"
#include "sim/board.h"
#include "tools/wave_file.h"
#include "win32.h"

namespace {

constexpr uint32_t kWidth = 320, kHeight = 120;

uint32_t Address(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

// A 32-bit pixel of the stores' images: Cb | Y << 8 | Cr << 16 | key << 24.
uint32_t Pixel(uint8_t y, uint8_t cb, uint8_t cr, uint8_t key)
{
    return uint32_t(cb) | uint32_t(y) << 8 | uint32_t(cr) << 16 | uint32_t(key) << 24;
}

void Capture(const DemoEffectsContext& context, const char* file, const char* what)
{
    const std::filesystem::path output = std::filesystem::path(context.machineFolder) / "output";
    std::error_code ec;
    std::filesystem::create_directories(output, ec);
    const std::string path = (output / file).string();
    std::string error;
    if (WriteOutputPng(path, context.hardware->Effects().Programme(), 0, &error))
        std::printf("  %s: %s\n", what, verdict::Shown(path).c_str());
    else
        std::printf("  %s could not be written: %s\n", what, error.c_str());
}

// Play-list records of one channel, 'entry' bytes each: a node head and
// the payload 'fill' writes for node i.
template <class Fill>
std::vector<uint8_t> Nodes(uint32_t entry, uint32_t count, uint32_t firstField, Fill fill)
{
    std::vector<uint8_t> records(size_t(entry) * count, 0);
    for (uint32_t i = 0; i < count; ++i) {
        ZAR_NODE_RECORD head{uint8_t(entry), 0, 0, 0, firstField + i};
        std::memcpy(&records[size_t(i) * entry], &head, sizeof head);
        fill(i, &records[size_t(i) * entry]);
    }
    return records;
}

bool Insert(DemoBoard& board, uint32_t channel, uint32_t entry, std::vector<uint8_t>& records)
{
    ZAR_NODE_SUBMIT submit{channel, uint32_t(records.size() / entry), Address(records.data())};
    return board.Call(IOCTL_ZAR_PLY_NODE_INSERT, "node insert", nullptr, 0, &submit, sizeof submit);
}

// A fade over the keyed caption from play-list nodes played self-timed:
// master-fade nodes on channel 404, shown from the units' register log.
void FadeFromNodes(DemoBoard& board, const DemoEffectsContext& context)
{
    constexpr uint32_t kFadeEntry = 9, kSteps = 8, kFirstField = 2;
    constexpr uint32_t kFadeChannel = 404;
    auto fades = Nodes(kFadeEntry, kSteps, kFirstField, [](uint32_t i, uint8_t* node) {
        node[sizeof(ZAR_NODE_RECORD)] = uint8_t(20 * (i + 1));  // 20 ... 160 of 255
        if (i + 1 == kSteps) node[3] = ZAR_NODE_HOLD;            // the last level stays
    });
    ZAR_ENABLE_MASK_REQUEST fadeMask{ZAR_PLY_MODULE_MIXER, ZAR_ENABLE_MASK_SET, 0x8};
    ZAR_PLAY_COMMAND play{ZAR_PLAY_START, 1, 0, 0, 0, 1000, 0, 1};
    sim::EffectUnits& units = context.hardware->Effects();
    units.ClearLog();
    units.EnableLog(true);
    bool started = Insert(board, kFadeChannel, kFadeEntry, fades) &&
                   board.Call(IOCTL_ZAR_PLY_SET_ENABLE_MASK, "mixer channels", &fadeMask, sizeof fadeMask);
    started = started &&
              board.Call(IOCTL_ZAR_MIX_PLAY_COMMAND, "mixer play", &play, sizeof play, &play, sizeof play);
    if (started) Sleep(17 * (kFirstField + kSteps + 4));  // machine time: the nodes' fields and the pipeline's
    units.EnableLog(false);
    if (!started) return;

    std::string levels;
    for (const sim::FxWrite& w : units.Log()) {
        if (w.address != sim::fx::kMasterFade) continue;
        char item[16];
        std::snprintf(item, sizeof item, " %u", 255u - w.value);
        levels += item;
    }
    std::printf("  master fade from %u nodes (channel 404), one level a field:%s\n", kSteps,
                levels.empty() ? " none" : levels.c_str());
    const sim::VideoField& f = units.Programme().Field(0, 1);
    std::printf("  faded to 160 of 255 and held: caption border luma %d, matte %d\n", int(f.Y()[1 * 720 + 2]),
                int(f.Y()[30 * 720 + 500]));
    Capture(context, "effects-node-fade.png", "faded by nodes");
    play.Command = ZAR_PLAY_STOP;
    board.Call(IOCTL_ZAR_MIX_PLAY_COMMAND, "mixer stop", &play, sizeof play, &play, sizeof play);
}

// ---- Items through the library ----

#define EFFECT_ITEM_CALLS(X)                                                                                   \
    X(DcOpenEx) X(DcClose) X(MixSetPreview) X(MixGetPreview) X(MixSetProcAmp) X(MixGetProcAmp)                 \
    X(MixSetMasterFade) X(MixSetDownStreamKey) X(MixCreateMixerItem) X(MixCreateProcAmpItem) X(MixCreateMasterFadeItem)               \
    X(PlyCreateMixerStream) X(PlyCreateProcAmpStream) X(PlyCreateMasterFadeStream) X(PlyMixerStreamInsertItem) \
    X(PlyProcAmpStreamInsertItem) X(PlyMasterFadeStreamInsertItem) X(PlyCueStreams) X(PlyPlayStreams)          \
    X(PlyScrubStreams) X(DereferenceObject)

struct EffectItemCalls {
    ZARDLL_CALLS(EFFECT_ITEM_CALLS)
};

constexpr uint32_t kNoStream = 0xFFFFFFFF;

bool Succeeded(int32_t result, const char* what)
{
    if (result >= 0) return true;
    std::printf("  %s: %s\n", what, ZarResultName(result).c_str());
    return false;
}

// A matte on proc amp A brightening from dark to light grey, the
// downstream key's level rising, and the master fade taking the picture
// down over the last second; four seconds of machine time.
void ItemsThroughTheLibrary(const DemoEffectsContext& context)
{
    EffectItemCalls zar;
    std::string missing;
    if (!zar.Load("ZarDll.dll", &missing)) {
        std::printf("  (ZarDll: %s cannot be had)\n", missing.c_str());
        return;
    }
    ZAR_BOARD board = nullptr;
    if (!Succeeded(zar.DcOpenEx(context.board, &board), "ZarDcOpenEx")) return;
    std::vector<uint32_t> handles;
    auto run = [&]() -> bool {
        uint32_t preview[2] = {6, 3}, previewBack[2] = {};
        uint8_t ampB[10] = {0, 0, 0, 0, 140, 120, 128, 0, 128, 128}, ampBack[10] = {};
        if (!Succeeded(zar.MixSetPreview(board, preview), "ZarMixSetPreview") ||
            !Succeeded(zar.MixGetPreview(board, previewBack), "ZarMixGetPreview") ||
            !Succeeded(zar.MixSetProcAmp(board, 1, ampB), "ZarMixSetProcAmp") ||
            !Succeeded(zar.MixGetProcAmp(board, 1, ampBack), "ZarMixGetProcAmp"))
            return false;
        uint32_t refused[2] = {8, 0};
        std::printf("  preview set to source %u mode %u, read back %u %u; preview source 8 refused: %s; "
                    "proc amp B read back %s\n",
                    preview[0], preview[1], previewBack[0], previewBack[1],
                    ZarResultName(zar.MixSetPreview(board, refused)).c_str(),
                    std::memcmp(ampB, ampBack, sizeof ampB) == 0 ? "as set" : "changed");

        constexpr uint32_t kFields = 240;
        const int32_t key[2][9] = {{1, 0, 0, 1, 2, 0, 0, 0, 0}, {1, 0, 0, 1, 2, 0, 0, 200, 254}};
        const uint8_t matte[2][10] = {{1, 0, 0, 0, 40, 40, 40, 0}, {1, 0, 0, 0, 220, 220, 220, 0}};
        std::vector<uint8_t> fade(kFields, 255);  // the full picture, then faded by 200 steps towards black
        for (uint32_t f = kFields - 60; f < kFields; ++f) fade[f] = uint8_t(255 - (f - (kFields - 60)) * 200 / 59);
        uint32_t mixerItem[4] = {Address(key), 0, kFields, 0}, ampItem[4] = {Address(matte), 0, kFields, 0};
        uint32_t fadeItem[4] = {Address(fade.data()), 1, kFields, 0};
        if (!Succeeded(zar.MixCreateMixerItem(board, mixerItem), "ZarMixCreateMixerItem")) return false;
        handles.push_back(mixerItem[3]);
        if (!Succeeded(zar.MixCreateProcAmpItem(board, ampItem), "ZarMixCreateProcAmpItem")) return false;
        handles.push_back(ampItem[3]);
        if (!Succeeded(zar.MixCreateMasterFadeItem(board, fadeItem), "ZarMixCreateMasterFadeItem")) return false;
        handles.push_back(fadeItem[3]);
        uint32_t mixer = kNoStream, amp = kNoStream, fader = kNoStream;
        if (!Succeeded(zar.PlyCreateMixerStream(board, &mixer), "ZarPlyCreateMixerStream")) return false;
        handles.push_back(mixer);
        if (!Succeeded(zar.PlyCreateProcAmpStream(board, &amp), "ZarPlyCreateProcAmpStream")) return false;
        handles.push_back(amp);
        if (!Succeeded(zar.PlyCreateMasterFadeStream(board, &fader), "ZarPlyCreateMasterFadeStream")) return false;
        handles.push_back(fader);
        ZAR_STREAM_ITEM entry{mixer, mixerItem[3], 0};
        if (!Succeeded(zar.PlyMixerStreamInsertItem(board, &entry), "ZarPlyMixerStreamInsertItem")) return false;
        entry = {amp, ampItem[3], 0};
        if (!Succeeded(zar.PlyProcAmpStreamInsertItem(board, &entry), "ZarPlyProcAmpStreamInsertItem")) return false;
        entry = {fader, fadeItem[3], 0};
        if (!Succeeded(zar.PlyMasterFadeStreamInsertItem(board, &entry), "ZarPlyMasterFadeStreamInsertItem"))
            return false;
        std::printf("  items: a mixer item (downstream key level 0 -> 254), a proc-amp item (matte grey 40 -> 220) "
                    "and a master fade item (the level down to 55 over the last second), %u fields each\n",
                    kFields);

        ZAR_CUE_STREAMS cue{};
        cue.Out = int32_t(kFields);
        cue.Mode = ZAR_CUE_MODE_NORMAL;
        cue.ClipStream[0] = cue.ClipStream[1] = kNoStream;
        cue.MixerStream[1] = mixer;
        cue.ProcAmpStream[0] = amp;
        cue.MasterFadeStream = fader;
        if (!Succeeded(zar.PlyCueStreams(board, &cue), "ZarPlyCueStreams")) return false;
        sim::EffectUnits& units = context.hardware->Effects();
        units.ClearLog();
        units.EnableLog(true);
        ZAR_PLAY_STREAMS play{ZAR_PLAY_MODE_START, {}};
        if (!Succeeded(zar.PlyPlayStreams(board, &play), "ZarPlyPlayStreams")) return false;
        std::string lumas;
        for (int second = 0; second < 4; ++second) {
            Sleep(1000);  // machine time
            char item[16];
            std::snprintf(item, sizeof item, " %d", int(units.Programme().Field(0, 0).Y()[100 * 720 + 360]));
            lumas += item;
            if (second == 1) Capture(context, "effects-items-matte.png", "matte from the proc-amp item, halfway");
        }
        Sleep(300);
        units.EnableLog(false);
        play.Mode = ZAR_PLAY_MODE_STOP;
        Succeeded(zar.PlyPlayStreams(board, &play), "ZarPlyPlayStreams (stop)");
        uint32_t keyChanges = 0, fadeChanges = 0;
        uint16_t lastKey = 0xFFFF, lastFade = 0xFFFF;
        uint64_t firstField = 0, lastField = 0;
        for (const sim::FxWrite& w : units.Log()) {
            if (w.address == sim::fx::kDownstreamKeyLevel && w.value != lastKey) {
                if (keyChanges++ == 0) firstField = w.field;
                lastField = w.field;
                lastKey = w.value;
            } else if (w.address == sim::fx::kMasterFade && w.value != lastFade) {
                ++fadeChanges;
                lastFade = w.value;
            }
        }
        std::printf("  played 4 s: the key level register took %u values over %llu fields, ending at %u; "
                    "the master fade register %u values, ending at %u\n",
                    keyChanges, static_cast<unsigned long long>(lastField - firstField), unsigned(lastKey),
                    fadeChanges, unsigned(lastFade));
        std::printf("  programme luma each second (the matte through proc amp A, then faded):%s\n", lumas.c_str());
        Capture(context, "effects-items-end.png", "after the items, faded");

        ZAR_SCRUB_STREAMS scrub{};
        scrub.Position = 60;
        scrub.MixerStream[1] = mixer;
        scrub.ProcAmpStream[0] = amp;
        if (!Succeeded(zar.PlyScrubStreams(board, &scrub), "ZarPlyScrubStreams")) return false;
        Sleep(200);
        uint8_t ampA[10] = {};
        if (!Succeeded(zar.MixGetProcAmp(board, 0, ampA), "ZarMixGetProcAmp")) return false;
        std::printf("  scrubbed to field 60: proc amp A's matte grey %u (the item's node there), key level register %u\n",
                    unsigned(ampA[4]), unsigned(units.Register(sim::fx::kDownstreamKeyLevel)));
        return true;
    };
    run();
    // Back to a clear picture for the sections after.
    uint8_t clear[10] = {0, 0, 0, 0, 128, 128, 128, 0, 128, 128};
    zar.MixSetProcAmp(board, 0, clear);
    zar.MixSetMasterFade(board, 255);
    int32_t keyOff[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    zar.MixSetDownStreamKey(board, keyOff);
    for (uint32_t handle : handles) zar.DereferenceObject(handle);
    zar.DcClose(board);
}

// ---- Audio items through the library ----

#define AUDIO_ITEM_CALLS(X)                                                                                    \
    X(DcOpenEx) X(DcClose) X(DcSetAudioStandards) X(AudSetTrackControl) X(AudSetSource) X(PlyOpenAudioItem)  \
    X(PlyCreateAudioStream) X(PlyAudioStreamInsertItem) X(AudCreateLevelItem) X(AudCreateLevelStream)        \
    X(AudLevelStreamInsertItem) X(AudCreatePanItem) X(AudCreatePanStream) X(AudPanStreamInsertItem)          \
    X(AudCreateEqItem) X(AudCreateEqStream) X(AudEqStreamInsertItem) X(PlyCueStreams) X(PlyPlayStreams)     \
    X(PlyScrubStreams) X(DereferenceObject) X(AudGetTrackControl)

struct AudioItemCalls {
    ZARDLL_CALLS(AUDIO_ITEM_CALLS)
};

constexpr uint32_t kAudioRate = 48000;

// The amplitude of a tone of 'hz' in one side (0 left, 1 right) of the
// board's mix, over a quarter of a second from 'second'.
double ToneAmplitude(const std::vector<int16_t>& mix, double second, int side, double hz)
{
    const size_t first = size_t(second * kAudioRate), window = kAudioRate / 4;
    std::complex<double> sum, turn = 1;
    const std::complex<double> step = std::polar(1.0, -2 * M_PI * hz / kAudioRate);
    for (size_t i = 0; i < window && 2 * (first + i) + 1 < mix.size(); ++i, turn *= step)
        sum += double(mix[2 * (first + i) + size_t(side)]) * turn;
    return 2 * std::abs(sum) / double(window);
}

// Two tone tracks (track 0 left, 1000 Hz; track 1 right, 1500 Hz) shaped
// by a level ramp on track 0, a pan table on track 1 and an equaliser cut
// on track 1 from a second in, played three seconds and heard in the
// board's mix; then track 0 scrubbed, its burst written as a WAVE file.
void AudioItemsThroughTheLibrary(const DemoEffectsContext& context)
{
    AudioItemCalls zar;
    std::string missing;
    if (!zar.Load("ZarDll.dll", &missing)) {
        std::printf("  (ZarDll: %s cannot be had)\n", missing.c_str());
        return;
    }
    ZAR_BOARD board = nullptr;
    if (!Succeeded(zar.DcOpenEx(context.board, &board), "ZarDcOpenEx")) return;
    std::vector<uint32_t> handles;
    sim::AudioUnit& audio = context.hardware->Audio();
    // The two tracks' controls as they were, put back afterwards.
    uint8_t saved[2][180] = {};
    for (uint32_t track = 0; track < 2; ++track) {
        std::memcpy(saved[track], &track, sizeof track);
        zar.AudGetTrackControl(board, saved[track]);
        const uint32_t all = ZAR_TRACK_PAN | ZAR_TRACK_LEVEL | ZAR_TRACK_TRIM | 0xF0;
        std::memcpy(saved[track] + 176, &all, sizeof all);
    }
    auto run = [&]() -> bool {
        uint32_t standard = 0;  // 48 kHz
        uint32_t source = 5;
        if (!Succeeded(zar.DcSetAudioStandards(board, &standard), "ZarDcSetAudioStandards") ||
            !Succeeded(zar.AudSetSource(board, &source), "ZarAudSetSource"))
            return false;
        for (uint32_t track = 0; track < 2; ++track) {
            uint8_t control[180] = {};
            const uint32_t words[] = {track, 0, ZAR_AUDIO_LEVEL_UNITY, 0};
            std::memcpy(control, words, sizeof words);
            const uint32_t mask = ZAR_TRACK_LEVEL;
            std::memcpy(control + 176, &mask, sizeof mask);
            if (!Succeeded(zar.AudSetTrackControl(board, control), "ZarAudSetTrackControl")) return false;
        }
        constexpr uint32_t kFields = 180, kRampFields = 120, kEqField = 60;
        constexpr double kHz[2] = {1000, 1500};
        uint32_t tones[2] = {kNoStream, kNoStream};
        for (uint32_t t = 0; t < 2; ++t) {
            ZAR_AUDIO_ITEM_OPEN tone{};
            tone.SourceKind = ZAR_AUDIO_SOURCE_TONE;
            tone.Parameter[0] = uint32_t(kHz[t]);
            tone.Parameter[1] = 3000;
            tone.Mask = ZAR_AUDIO_MODIFY_OUT;
            tone.Settings.OutField = kFields + 60;
            uint32_t item = 0;
            if (!Succeeded(zar.PlyOpenAudioItem(board, &tone, &item), "ZarPlyOpenAudioItem")) return false;
            handles.push_back(item);
            if (!Succeeded(zar.PlyCreateAudioStream(board, &tones[t]), "ZarPlyCreateAudioStream")) return false;
            handles.push_back(tones[t]);
            ZAR_STREAM_ITEM entry{tones[t], item, 0};
            if (!Succeeded(zar.PlyAudioStreamInsertItem(board, &entry), "ZarPlyAudioStreamInsertItem")) return false;
        }
        // Level: a ramp from silence to the top (255) over two seconds. Pan: a
        // table, left for the first half, back to the right after. EQ: a bell
        // of -12 dB at 1500 Hz (frequency step 498, width step 128) in section 0.
        const uint32_t ramp[2] = {0, 255};
        uint32_t levelRecord[5] = {0, kRampFields, Address(ramp), 0, 0};
        std::vector<uint32_t> pans(kFields);
        for (uint32_t f = 0; f < kFields; ++f) pans[f] = f < kFields / 2 ? 0 : 255;
        uint32_t panRecord[4] = {0, kFields, Address(pans.data()), 1};
        uint8_t eqRecord[176] = {};
        const uint32_t eqLength = kFields - kEqField;
        const int32_t band[4] = {1, 0, 498, 128};
        const uint32_t eqMask = ZAR_TRACK_EQ0;
        std::memcpy(eqRecord + 4, &eqLength, 4);
        std::memcpy(eqRecord + 12, band, sizeof band);
        std::memcpy(eqRecord + 172, &eqMask, 4);
        uint32_t levelItem = 0, panItem = 0, eqItem = 0;
        uint32_t levelStream = kNoStream, panStream = kNoStream, eqStream = kNoStream;
        if (!Succeeded(zar.AudCreateLevelItem(board, &levelItem, levelRecord), "ZarAudCreateLevelItem")) return false;
        handles.push_back(levelItem);
        if (!Succeeded(zar.AudCreatePanItem(board, &panItem, panRecord), "ZarAudCreatePanItem")) return false;
        handles.push_back(panItem);
        if (!Succeeded(zar.AudCreateEqItem(board, &eqItem, eqRecord), "ZarAudCreateEqItem")) return false;
        handles.push_back(eqItem);
        if (!Succeeded(zar.AudCreateLevelStream(board, &levelStream), "ZarAudCreateLevelStream") ||
            !Succeeded(zar.AudCreatePanStream(board, &panStream), "ZarAudCreatePanStream") ||
            !Succeeded(zar.AudCreateEqStream(board, &eqStream), "ZarAudCreateEqStream"))
            return false;
        handles.insert(handles.end(), {levelStream, panStream, eqStream});
        ZAR_STREAM_ITEM entry{levelStream, levelItem, 0};
        if (!Succeeded(zar.AudLevelStreamInsertItem(board, &entry), "ZarAudLevelStreamInsertItem")) return false;
        entry = {panStream, panItem, 0};
        if (!Succeeded(zar.AudPanStreamInsertItem(board, &entry), "ZarAudPanStreamInsertItem")) return false;
        entry = {eqStream, eqItem, kEqField};
        if (!Succeeded(zar.AudEqStreamInsertItem(board, &entry), "ZarAudEqStreamInsertItem")) return false;

        ZAR_CUE_STREAMS cue{};
        cue.Out = int32_t(kFields);
        cue.Mode = ZAR_CUE_MODE_NORMAL;
        cue.ClipStream[0] = cue.ClipStream[1] = kNoStream;
        cue.AudioStream[0] = tones[0];
        cue.AudioStream[1] = tones[1];
        cue.AudioLevelStream[0] = levelStream;
        cue.AudioPanStream[1] = panStream;
        cue.AudioEqStream[1] = eqStream;
        if (!Succeeded(zar.PlyCueStreams(board, &cue), "ZarPlyCueStreams")) return false;
        const_cast<std::vector<int16_t>&>(audio.Mix()).clear();
        audio.KeepMix(true);
        ZAR_PLAY_STREAMS play{ZAR_PLAY_MODE_START, {}};
        const bool played = Succeeded(zar.PlyPlayStreams(board, &play), "ZarPlyPlayStreams");
        if (played) Sleep(3000);  // machine time
        audio.KeepMix(false);
        play.Mode = ZAR_PLAY_MODE_STOP;
        Succeeded(zar.PlyPlayStreams(board, &play), "ZarPlyPlayStreams (stop)");
        if (!played) return false;

        const std::vector<int16_t>& mix = audio.Mix();
        std::string ramped;
        for (double second : {0.25, 0.75, 1.25, 1.75, 2.25}) {
            char item[24];
            std::snprintf(item, sizeof item, " %.0f", ToneAmplitude(mix, second, 0, kHz[0]));
            ramped += item;
        }
        const double early = ToneAmplitude(mix, 0.25, 0, kHz[0]), top = ToneAmplitude(mix, 2.25, 0, kHz[0]);
        const double leftEarly = ToneAmplitude(mix, 0.25, 0, kHz[1]), rightEarly = ToneAmplitude(mix, 0.25, 1, kHz[1]);
        const double leftCut = ToneAmplitude(mix, 1.25, 0, kHz[1]), rightLate = ToneAmplitude(mix, 2.25, 1, kHz[1]);
        const double leftLate = ToneAmplitude(mix, 2.25, 0, kHz[1]);
        std::printf("  level item on track 0 (1000 Hz, amplitude 3000, 0 -> 255 over 2 s); heard each half second:%s\n",
                    ramped.c_str());
        std::printf("  pan and EQ items on track 1 (1500 Hz): left %.0f / right %.0f at first, left %.0f after the "
                    "cut at 1 s, right %.0f / left %.0f once panned back\n",
                    leftEarly, rightEarly, leftCut, rightLate, leftLate);
        char got[96];
        std::snprintf(got, sizeof got, "%.0f at the start, %.0f at the top", early, top);
        verdict::Check(early < 300 && top > 11000, "the level item ramps track 0 from silence to level 255 (x4)", got);
        std::snprintf(got, sizeof got, "left %.0f right %.0f, then left %.0f right %.0f", leftEarly, rightEarly, leftLate,
                      rightLate);
        verdict::Check(leftEarly > 2900 && rightEarly < 30 && leftLate < 30 && rightLate > 600,
                       "the pan item moves track 1 to the left, then back to the right", got);
        std::snprintf(got, sizeof got, "%.0f of 3000", leftCut);
        verdict::Check(leftCut > 700 && leftCut < 1000, "the EQ item cuts track 1's tone by about 12 dB from its field",
                       got);

        // A scrub of track 0 at field 40: one burst of 20 ms, faded in and out.
        ZAR_SCRUB_STREAMS scrub{};
        scrub.Position = 40;
        scrub.AudioScrubLength = 20;
        scrub.AudioStream[0] = tones[0];
        const_cast<std::vector<int16_t>&>(audio.Mix()).clear();
        audio.KeepMix(true);
        const bool scrubbed = Succeeded(zar.PlyScrubStreams(board, &scrub), "ZarPlyScrubStreams");
        if (scrubbed) Sleep(300);
        audio.KeepMix(false);
        if (!scrubbed) return false;
        size_t first = 0, last = 0;
        bool any = false;
        for (size_t i = 0; i < audio.Mix().size(); i += 2)
            if (audio.Mix()[i] != 0) {
                if (!any) first = i / 2;
                last = i / 2;
                any = true;
            }
        std::vector<int16_t> burst;
        if (any) burst.assign(audio.Mix().begin() + std::ptrdiff_t(2 * first), audio.Mix().begin() + std::ptrdiff_t(2 * last + 2));
        const std::filesystem::path output = std::filesystem::path(context.machineFolder) / "output";
        std::error_code ec;
        std::filesystem::create_directories(output, ec);
        const std::string path = (output / "effects-scrub-burst.wav").string();
        std::string error;
        wavefile::Contents back;
        const bool written =
            any && verdict::WroteOrFailed(
                       wavefile::Write(path, burst.data(), uint32_t(burst.size() / 2), 2, kAudioRate, &error) &&
                           wavefile::Read(path, &back, &error),
                       path, error);
        if (!written) {
            std::printf("  the scrub burst: %s\n", any ? error.c_str() : "nothing heard");
            return false;
        }
        const size_t frames = back.samples.size() / 2;
        int edge = 0, middle = 0;
        for (size_t i = 0; i < frames; ++i) {
            const int v = std::abs(int(back.samples[2 * i]));
            if (i < 10 || i + 10 >= frames) edge = std::max(edge, v);
            if (i >= 200 && i + 200 < frames) middle = std::max(middle, v);
        }
        std::printf("  scrubbed track 0 at field 40 for 20 ms: %zu frames heard (%.1f ms), peak %d in the middle, %d in "
                    "the first and last ten; written as %s\n",
                    frames, 1000.0 * double(frames) / kAudioRate, middle, edge, verdict::Shown(path).c_str());
        std::snprintf(got, sizeof got, "%zu frames, edges %d, middle %d", frames, edge, middle);
        verdict::Check(frames >= 956 && frames <= 960 && edge < middle / 5 && middle > 2700,
                       "the scrub plays one 20 ms burst (960 frames), faded at both ends", got);
        return true;
    };
    run();
    for (uint32_t handle : handles) zar.DereferenceObject(handle);
    for (auto& control : saved) zar.AudSetTrackControl(board, control);
    zar.DcClose(board);
}

}  // namespace

void ShowEffects(const DemoEffectsContext& context)
{
    std::printf("\n== Effects: a caption from graphics store A keyed over a matte, then faded ==\n");
    DemoBoard board(context.board);
    if (!board.Open() || context.hardware == nullptr) return;
    // A bottom-up image after a 40-byte header (width, height, 32 bits).
    std::vector<uint8_t> header(40, 0);
    const uint32_t width = kWidth, height = kHeight;
    const uint16_t bits = 32;
    std::memcpy(&header[4], &width, 4);
    std::memcpy(&header[8], &height, 4);
    std::memcpy(&header[14], &bits, 2);
    std::vector<uint32_t> pixels(size_t(kWidth) * kHeight);
    for (uint32_t line = 0; line < kHeight; ++line)
        for (uint32_t x = 0; x < kWidth; ++x) {
            const bool border = line < 8 || line >= kHeight - 8 || x < 8 || x >= kWidth - 8;
            const uint8_t cb = uint8_t(16 + x * 224 / kWidth), cr = uint8_t(240 - x * 224 / kWidth);
            pixels[size_t(kHeight - 1 - line) * kWidth + x] = border ? Pixel(235, 128, 128, 255) : Pixel(150, cb, cr, 255);
        }
    // Store A read as a frame from the top left; applied.
    uint32_t settings[9] = {1, 0, 0, 0, 1, 0, 0, 0, 3};
    // Load: kind 1 (an image), into store A's hidden buffer, then shown.
    uint32_t load[18] = {};
    load[0] = 1;
    load[1] = 2;
    load[2] = 0;
    load[4] = 1;
    load[5] = Address(header.data());
    load[6] = 1;   // bottom line first
    load[7] = 17;  // Cb, Y, Cr, key as the store keeps them
    load[10] = Address(pixels.data());
    // Proc amp 0 as a matte of R 0x10, G 0x20, B 0x80: a dark blue.
    uint8_t matte[10] = {1, 0, 0, 0, 0x10, 0x20, 0x80, 0};
    uint8_t key[11] = {};
    key[0] = 4 << 3;  // the downstream key's source: store A
    key[10] = 255;
    uint8_t fade = 255;  // the full picture
    if (!board.Call(IOCTL_ZAR_GFX_SET_FRAMESTORE, "store settings", settings, sizeof settings, settings,
                    sizeof settings) ||
        !board.Call(IOCTL_ZAR_GFX_LOAD_IMAGE, "image load", load, sizeof load, load, sizeof load) ||
        !board.Call(IOCTL_ZAR_MIX_SET_PROC_AMP0, "matte", matte, sizeof matte, matte, sizeof matte) ||
        !board.Call(IOCTL_ZAR_MIX_SET_DOWN_STREAM_KEY, "downstream key", key, sizeof key) ||
        !board.Call(IOCTL_ZAR_MIX_SET_MASTER_FADE, "fade", &fade, 1))
        return;
    Sleep(100);  // machine time: a few fields
    // The programme is drawn as it is read: each look reads it afresh.
    auto luma = [&](int x, int line) {
        const sim::VideoField& f = context.hardware->Effects().Programme().Field(0, line % 2 == 0 ? 1 : 0);
        return int(f.Y()[(line / 2) * 720 + x]);
    };
    std::printf("  loaded a %u x %u caption through the BRS DMA; luma in the programme: caption border %d, "
                "caption %d, matte beside it %d\n",
                kWidth, kHeight, luma(2, 2), luma(100, 60), luma(500, 60));
    Capture(context, "effects-keyed.png", "keyed");
    fade = 128;
    if (!board.Call(IOCTL_ZAR_MIX_SET_MASTER_FADE, "fade", &fade, 1)) return;
    Sleep(100);
    std::printf("  master fade halfway: caption border %d, matte %d\n", luma(2, 2), luma(500, 60));
    Capture(context, "effects-faded.png", "faded");
    fade = 255;
    if (!board.Call(IOCTL_ZAR_MIX_SET_MASTER_FADE, "fade", &fade, 1)) return;
    FadeFromNodes(board, context);
    ShowDveMove(context);
    key[10] = 0;
    board.Call(IOCTL_ZAR_MIX_SET_MASTER_FADE, "fade", &fade, 1);
    board.Call(IOCTL_ZAR_MIX_SET_DOWN_STREAM_KEY, "downstream key", key, sizeof key);
    std::printf("  through the library: the preview, the proc amps, and mixer, proc-amp and fade items on streams\n");
    ItemsThroughTheLibrary(context);
    ShowWipe(context);
    std::printf("  through the library: level, pan and equaliser items on two tone tracks, and an audio scrub\n");
    AudioItemsThroughTheLibrary(context);
    // The scrub left the board's play DMA at its burst's size; the sections
    // after it play at the board's default.
    uint32_t samples = ZAR_AUDIO_SAMPLES_DEFAULT;
    board.Call(IOCTL_ZAR_AUD_CALC_PLAY_DMA_SIZE, "play DMA size", &samples, sizeof samples, &samples, sizeof samples);
}

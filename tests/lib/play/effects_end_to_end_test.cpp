// Node-fed effects end to end, through the library's exports as an
// application calls them: four tone tracks, with a level ramp on track 0, a
// pan table on track 1 and an equaliser cut on track 2 (track 3 is left
// alone as the reference), a master fade and an M2 route switch, cued as
// one group and played six seconds of machine time. The effect units'
// register log shows the fade's levels and the route's switch at their
// fields, the programme output the fade, and the simulated audio mix each
// track's effect as its item's records say.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "include/zardll.h"
#include "include/zarkd.h"
#include "include/zarkd_audio.h"
#include "include/zar_fader_law.h"
#include "include/zarply.h"
#include "lib/effects/zar_aud_effect_item.h"
#include "lib/play/zar_biquad.h"
#include "lib/effects/zar_mix_effect_item.h"
#include "sim/effects.h"
#include "tests/lib/play/board_machine.h"

namespace {

using namespace boardmachine;
const bool registered =
    (::testing::AddGlobalTestEnvironment(new BoardEnvironment("effects-end-to-end", {"ZARKD", "ZARFSKD"})), true);

constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr uint32_t kFields = 300;  // five seconds
constexpr int kSampleRate = 48000;
constexpr uint32_t kTracks = 4;
constexpr uint32_t kToneAmplitude = 3000;
constexpr double kToneHz[kTracks] = {1000, 1500, 2500, 3500};
// A quarter of a second holds whole cycles of every tone: their measures
// do not leak into each other.
constexpr size_t kWindow = kSampleRate / 4;

uint32_t Word(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

// The amplitude of one tone in one side (0 left, 1 right) of the kept mix,
// over the window starting at 'second'.
double ToneAmplitude(const std::vector<int16_t>& mix, double second, int side, double hz)
{
    const size_t first = size_t(second * kSampleRate);
    std::complex<double> sum;
    const std::complex<double> step = std::polar(1.0, -2 * M_PI * hz / kSampleRate);
    std::complex<double> turn = 1;
    for (size_t i = 0; i < kWindow && 2 * (first + i) + 1 < mix.size(); ++i, turn *= step)
        sum += double(mix[2 * (first + i) + size_t(side)]) * turn;
    return 2 * std::abs(sum) / double(kWindow);
}

// |H| at 'hz' of a section as its five DSP words say: b0 and b2 in 1/32768,
// b1, a1 and a2 in 1/65536, y = b0 x + b1 x1 + b2 x2 + a1 y1 + a2 y2.
double SectionGain(const int32_t* w, double hz)
{
    const std::complex<double> z1 = std::polar(1.0, -2 * M_PI * hz / kSampleRate), z2 = z1 * z1;
    const std::complex<double> num = w[ZAR_EQ_B0] / 32768.0 + w[ZAR_EQ_B1] / 65536.0 * z1 + w[ZAR_EQ_B2] / 32768.0 * z2;
    const std::complex<double> den = 1.0 - w[ZAR_EQ_A1] / 65536.0 * z1 - w[ZAR_EQ_A2] / 65536.0 * z2;
    return std::abs(num / den);
}

class EffectsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ZarDcOpen(0, &board_), ZAR_OK);
        uint32_t standard = 0;  // 48 kHz
        ASSERT_EQ(ZarDcSetAudioStandards(board_, &standard), ZAR_OK);
        for (uint32_t track = 0; track < kTracks; ++track) {
            uint8_t control[180] = {};
            const uint32_t words[] = {track, 0, ZAR_AUDIO_LEVEL_UNITY, 0};
            std::memcpy(control, words, sizeof words);
            const uint32_t mask = ZAR_TRACK_LEVEL;
            std::memcpy(control + 176, &mask, sizeof mask);
            ASSERT_EQ(ZarAudSetTrackControl(board_, control), ZAR_OK);
        }
        uint32_t source = 5;
        ASSERT_EQ(ZarAudSetSource(board_, &source), ZAR_OK);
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
    uint32_t ToneStream(uint32_t hz, uint32_t amplitude)
    {
        ZAR_AUDIO_ITEM_OPEN tone{};
        tone.SourceKind = ZAR_AUDIO_SOURCE_TONE;
        tone.Parameter[0] = hz;
        tone.Parameter[1] = amplitude;
        tone.Mask = ZAR_AUDIO_MODIFY_OUT;
        tone.Settings.OutField = kFields + 120;
        uint32_t item = 0, stream = 0;
        EXPECT_EQ(ZarPlyOpenAudioItem(board_, &tone, &item), ZAR_OK);
        EXPECT_EQ(ZarPlyCreateAudioStream(board_, &stream), ZAR_OK);
        ZAR_STREAM_ITEM entry{Keep(stream), Keep(item), 0};
        EXPECT_EQ(ZarPlyAudioStreamInsertItem(board_, &entry), ZAR_OK);
        return stream;
    }
    template <class Create, class Insert>
    uint32_t Place(uint32_t item, Create create, Insert insert, uint32_t position = 0)
    {
        Keep(item);
        uint32_t stream = kNone;
        EXPECT_EQ(create(board_, &stream), ZAR_OK);
        ZAR_STREAM_ITEM entry{Keep(stream), item, position};
        EXPECT_EQ(insert(board_, &entry), ZAR_OK);
        return stream;
    }

    ZAR_BOARD board_ = nullptr;
    std::vector<uint32_t> handles_;
};

TEST_F(EffectsEndToEnd, LevelPanEqFadeAndRouteItemsPlayOnTheirStreamsAtTheirFields)
{
    ZAR_CUE_STREAMS cue{};
    cue.Out = int32_t(kFields);
    cue.Mode = ZAR_CUE_MODE_NORMAL;
    cue.ClipStream[0] = cue.ClipStream[1] = kNone;
    for (uint32_t t = 0; t < kTracks; ++t) cue.AudioStream[t] = ToneStream(uint32_t(kToneHz[t]), kToneAmplitude);

    // Track 0's level from silence to the top over four seconds, then held.
    constexpr uint32_t kRampFields = 240;
    const uint32_t ramp[2] = {0, 255};
    ZAR_AUD_LEVEL_ITEM level{0, kRampFields, Word(ramp), ZAR_AUD_EFFECT_RAMP, 0};
    uint32_t item = 0;
    ASSERT_EQ(ZarAudCreateLevelItem(board_, &item, &level), ZAR_OK);
    cue.AudioLevelStream[0] = Place(item, ZarAudCreateLevelStream, ZarAudLevelStreamInsertItem);
    // Track 1 panned by a table, one value a field: hard left, then hard right.
    std::vector<uint32_t> pans(kFields);
    for (uint32_t f = 0; f < kFields; ++f) pans[f] = f < kFields / 2 ? 0 : 255;
    ZAR_AUD_PAN_ITEM pan{0, kFields, Word(pans.data()), 1};
    ASSERT_EQ(ZarAudCreatePanItem(board_, &item, &pan), ZAR_OK);
    cue.AudioPanStream[1] = Place(item, ZarAudCreatePanStream, ZarAudPanStreamInsertItem);
    // Track 2 cut by a bell of -12 dB in its first section, centred near its
    // tone, from a second in: the board takes it from the item's node.
    constexpr uint32_t kEqField = 60;
    ZAR_AUD_EQ_ITEM eq{};
    eq.Length = kFields - kEqField;
    eq.Bands[0] = ZAR_EQ_SECTION_PARAMS{ZAR_EQ_PEAKING, 0, 595, 128, 0, 0, 0};
    eq.Mask = ZAR_TRACK_EQ0;
    ASSERT_EQ(ZarAudCreateEqItem(board_, &item, &eq), ZAR_OK);
    cue.AudioEqStream[2] = Place(item, ZarAudCreateEqStream, ZarAudEqStreamInsertItem, kEqField);
    // The programme faded down to a quarter of its level over the item
    // (a level is how much of the picture shows: 255 all of it, 0 black).
    const uint8_t fadeLevels[2] = {255, 63};
    ZAR_MIX_EFFECT_RECORD fade{Word(fadeLevels), 0, kFields, 0};
    ASSERT_EQ(ZarMixCreateMasterFadeItem(board_, &fade), ZAR_OK);
    cue.MasterFadeStream = Place(fade.Handle, ZarPlyCreateMasterFadeStream, ZarPlyMasterFadeStreamInsertItem);
    // The M2 bus switched at the item's last field.
    const ZAR_M2_ROUTING routes[2] = {{{1, 0, 0, 0, 0}}, {{2, 1, 1, 1, 1}}};
    ZAR_MIX_EFFECT_RECORD route{Word(routes), 0, kFields, 0};
    ASSERT_EQ(ZarMixCreateM2RouteItem(board_, &route), ZAR_OK);
    cue.M2RouteStream = Place(route.Handle, ZarPlyCreateM2RouteStream, ZarPlyM2RouteStreamInsertItem);

    ASSERT_EQ(ZarMixSetMasterFade(board_, 255), ZAR_OK);
    ASSERT_EQ(ZarPlyCueStreams(board_, &cue), ZAR_OK);
    sim::EffectUnits& units = hardware.boards[0]->Effects();
    sim::AudioUnit& audio = hardware.boards[0]->Audio();
    const_cast<std::vector<int16_t>&>(audio.Mix()).clear();
    units.ClearLog();
    units.EnableLog(true);
    audio.KeepMix(true);
    ZAR_PLAY_STREAMS play{ZAR_PLAY_MODE_START, {}};
    ASSERT_EQ(ZarPlyPlayStreams(board_, &play), ZAR_OK);
    Sleep(1000);
    const int lumaEarly = int(units.Programme().Field(0, 0).Y()[100 * 720 + 360]);
    Sleep(5000);
    audio.KeepMix(false);
    units.EnableLog(false);
    const int lumaAfter = int(units.Programme().Field(0, 0).Y()[100 * 720 + 360]);
    play.Mode = ZAR_PLAY_MODE_STOP;
    EXPECT_EQ(ZarPlyPlayStreams(board_, &play), ZAR_OK);

    // The fade: the register takes the ramp's levels (255 - level), one a
    // field where the rounded level changes, from the group's first field.
    // The cue shows each item's first record a few fields before the play
    // writes it again at the item's first field: a first record counts from
    // its last write before the value changes.
    std::vector<sim::FxWrite> fades, switches;
    auto keep = [](std::vector<sim::FxWrite>& changes, const sim::FxWrite& w) {
        if (changes.size() == 1 && changes[0].value == w.value)
            changes[0] = w;
        else if (changes.empty() || changes.back().value != w.value)
            changes.push_back(w);
    };
    for (const sim::FxWrite& w : units.Log()) {
        if (w.address == sim::fx::kMasterFade) keep(fades, w);
        if (w.address == 0x5478) keep(switches, w);
    }
    ASSERT_GE(fades.size(), 150u);
    for (size_t i = 1; i < fades.size(); ++i) {
        EXPECT_GT(fades[i].value, fades[i - 1].value) << i;
        EXPECT_GT(fades[i].field, fades[i - 1].field) << i;
    }
    EXPECT_EQ(fades.back().value, 255 - 63);
    EXPECT_NEAR(double(fades.back().field - fades.front().field), kFields - 1, 3.0);
    // The route: its first record at the start, the second at the last field.
    ASSERT_EQ(switches.size(), 2u);
    EXPECT_EQ(switches[0].value & 0xDF, 0x01u);
    EXPECT_EQ(switches[1].value & 0xDF, 0x02u | 1u << 2 | 1u << 4 | 0x40 | 0x80);
    EXPECT_NEAR(double(switches[1].field - switches[0].field), kFields - 1, 3.0);
    EXPECT_NEAR(double(switches[0].field), double(fades.front().field), 2.0);
    // The programme darkens with the fade: at a second in (level about 217)
    // the picture is more than twice as far above black as at the end (63).
    EXPECT_GT(lumaEarly - 16, 2 * (lumaAfter - 16)) << lumaEarly << " -> " << lumaAfter;
    EXPECT_GT(lumaAfter, 16);

    // The sound, a quarter of a second at a time. The tracks' own pans put
    // the even ones left and the odd ones right; the reference track (unity
    // level, right) holds steady from the play's start to its end.
    const std::vector<int16_t>& mix = audio.Mix();
    ASSERT_GE(mix.size(), size_t(2 * kSampleRate) * 5);
    auto amplitude = [&](uint32_t track, double second, int side) {
        return ToneAmplitude(mix, second, side, kToneHz[track]);
    };
    const double reference = amplitude(3, 2.0, 1);
    ASSERT_GT(reference, 0.5 * kToneAmplitude);
    for (double second = 0.25; second < 4.75; second += 0.25) {
        EXPECT_NEAR(amplitude(3, second, 1), reference, 0.01 * reference) << second;
        EXPECT_LT(amplitude(3, second, 0), 0.01 * reference) << second;
    }
    // Track 0: silent at the start, rising with its ramp, then at level 255
    // as the fader law puts it against unity.
    EXPECT_LT(amplitude(0, 0.0, 0), 0.05 * reference);
    for (double second = 0.5; second < 3.5; second += 0.25)
        EXPECT_GT(amplitude(0, second + 0.25, 0), amplitude(0, second, 0)) << second;
    const double top = ZarFaderLevelGain(255) / ZarFaderLevelGain(ZAR_AUDIO_LEVEL_UNITY);
    EXPECT_NEAR(amplitude(0, 4.5, 0) / reference, top, 0.02 * top);
    // Track 1: all in the left for the first half of the play, all in the right after.
    for (double second : {0.75, 1.5, 2.25}) {
        EXPECT_NEAR(amplitude(1, second, 0), reference, 0.02 * reference) << second;
        EXPECT_LT(amplitude(1, second, 1), 0.01 * reference) << second;
    }
    for (double second : {3.0, 3.75, 4.5}) {
        EXPECT_LT(amplitude(1, second, 0), 0.01 * reference) << second;
        EXPECT_NEAR(amplitude(1, second, 1), reference, 0.02 * reference) << second;
    }
    // Track 2: as it is for its first second, then cut by its section's
    // response at the tone, as the section's words say, about the bell's depth.
    CBiquad bell;
    ASSERT_EQ(bell.Design(eq.Bands[0]), 1);
    const double cut = SectionGain(bell.Words(), kToneHz[2]);
    EXPECT_NEAR(cut, bell.Gain(), 0.1 * bell.Gain());
    EXPECT_NEAR(amplitude(2, 0.5, 0), reference, 0.02 * reference);
    for (double second : {1.5, 3.0, 4.5}) EXPECT_NEAR(amplitude(2, second, 0) / reference, cut, 0.02 * cut) << second;
}

}  // namespace

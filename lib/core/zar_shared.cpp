// The shared section's tables and the per-standard fields of a board record.

#include "zar_shared.h"

#include "include/zar_fader_law.h"

#include <cmath>
#include <cstring>

namespace zarapi {

// Fills the table with 1024 / (256 - i), capped at 1023 and forced to rise strictly from one entry
// to the next. For example, i = 0 gives 4, and i = 1 also computes 4 but is raised to 5.
void BuildKeyGainTable(uint32_t* table)
{
    for (uint32_t i = 0; i < ZAR_KEY_GAIN_ENTRIES; ++i) {
        uint32_t value = 1024 / (256 - i);
        if (value > 1023) value = 1023;
        if (i > 0 && value <= table[i - 1]) value = table[i - 1] + 1;
        table[i] = value;
    }
}

// Builds the inverse of the fader law. Entry k, a gain times 10000 clipped to the last index,
// holds the level whose rounded gain is nearest. Each level's gain closes a run that starts after
// the previous level's gain: entries nearer the run's start take level - 1, and the rest, ties
// included, take level. For example, with gains 100 and 110, entries 101 to 104 get level - 1 and
// entries 105 to 110 get level.
void BuildGainToLevelTable(uint8_t* table)
{
    constexpr long kLast = long(ZAR_GAIN_LEVEL_ENTRIES) - 1;
    table[0] = 0;
    long previousGain = 0;  // g(L - 1): the run so far ends there
    for (uint32_t level = 1; level < 256; ++level) {
        long gain = std::lround(ZarFaderLevelGain(level) * 10000.0);
        if (gain > kLast) gain = kLast;
        if (gain <= previousGain) continue;  // no entry is nearer to this level than to the one before
        for (long k = previousGain + 1; k <= gain; ++k)
            table[k] = uint8_t((k - previousGain) < (gain - k) ? level - 1 : level);
        previousGain = gain;
    }
    // Past the loudest level's gain (none while level 255 is 4.0): the loudest level.
    for (long k = previousGain + 1; k <= kLast; ++k) table[k] = 255;
}

// Zeroes the whole view, then writes both tables at their fixed offsets. The key gains are built
// on the stack and copied in; the level table is built in place.
void FillNewSection(void* view)
{
    auto* bytes = static_cast<uint8_t*>(view);
    std::memset(bytes, 0, ZAR_SHARED_VIEW_SIZE);
    uint32_t keyGain[ZAR_KEY_GAIN_ENTRIES];
    BuildKeyGainTable(keyGain);
    std::memcpy(bytes + ZAR_SHARED_KEY_GAIN_OFFSET, keyGain, sizeof keyGain);
    BuildGainToLevelTable(bytes + ZAR_SHARED_GAIN_LEVEL_OFFSET);
}

// Any standard other than 625 gets the 525-line values, so 0 or 576 also yields Standard 525. Each
// last-line field is its count minus one, for example 576 gives 575.
void WriteStandardFields(ZAR_BOARD_SHARED* r, uint32_t standard)
{
    const bool pal = standard == 625;
    r->Standard = pal ? 625 : 525;
    r->FrameLines = pal ? 576 : 486;
    r->LastFrameLine = r->FrameLines - 1;
    r->FieldLines = pal ? 288 : 243;
    r->LastFieldLine = r->FieldLines - 1;
    r->FramesPerSecond = pal ? 25 : 30;
    // 1001/30000 s is 33366.67 microseconds, rounded here to 33367, matching FrameRate below.
    r->FrameMicroseconds = pal ? 40000 : 33367;
    r->FrameRate = pal ? 25.0 : 30000.0 / 1001.0;
    r->FirstActiveLine = pal ? 20 : 15;
    const uint32_t window[4] = {pal ? 310u : 260u, pal ? 21u : 16u, pal ? 310u : 260u, pal ? 21u : 16u};
    std::memcpy(r->FieldWindow, window, sizeof window);
    r->FieldWindowLines = pal ? 310 : 260;
    r->FieldWindowStart = pal ? 22 : 17;
    r->SamplesPerLine = pal ? 864 : 858;
    r->PixelAspect = pal ? 16.0 / 15.0 : 1.0;
    r->LineScale = pal ? 0.9375 : 1.0;
    const uint32_t waveform[11] = {80, 0, 0, 0, 0, pal ? 0u : 1u, 0, 0, 0, 0, 1};
    std::memcpy(r->WaveformDefaults, waveform, sizeof waveform);
}

// The DVE and downstream key layers get the same nine defaults; the mix effects get their own.
void ResetMixerSettings(ZAR_BOARD_SHARED* r)
{
    const uint32_t layer[9] = {0, 0, 0, 7, 4, 64, 8, 0, 255};
    const uint32_t mixEffects[9] = {0, 0, 0, 0, 0, 0, 1, 0, 0xC00000};
    std::memcpy(r->MixDve, layer, sizeof layer);
    std::memcpy(r->MixDownStreamKey, layer, sizeof layer);
    std::memcpy(r->MixEffects, mixEffects, sizeof mixEffects);
}

// Codes 0 to 4 index the rate table and any larger code yields 0; for example, 3 gives 22050 and 5
// gives 0.
uint32_t SampleRateOfCode(uint32_t code)
{
    static const uint32_t kRates[] = {48000, 44100, 32000, 22050, 11025};
    return code < 5 ? kRates[code] : 0;
}

}  // namespace zarapi

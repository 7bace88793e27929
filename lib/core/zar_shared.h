// The shared section's contents as the library writes them: the two lookup
// tables its first creator fills, the video fields of a board record for
// its standard, and the record's mixer defaults.
#pragma once

#include <cstdint>

#include "include/zardll.h"

namespace zarapi {

// 256 words: min(1024 / (256 - i), 1023), each raised above the one before.
void BuildKeyGainTable(uint32_t* table);
// ZAR_GAIN_LEVEL_ENTRIES bytes: entry k is the level whose gain is nearest
// to k / 10,000 (a tie goes to the higher level).
void BuildGainToLevelTable(uint8_t* table);
// Both tables into a zeroed view of the section.
void FillNewSection(void* view);

// The record's video fields for 525 or 625 lines (anything else counts as 525).
void WriteStandardFields(ZAR_BOARD_SHARED* record, uint32_t standard);
// The mix, down-stream-key and mix-effects records at their defaults.
void ResetMixerSettings(ZAR_BOARD_SHARED* record);
// The board's audio-standard code as a sample rate in Hz (0 for an unknown code).
uint32_t SampleRateOfCode(uint32_t code);

}  // namespace zarapi

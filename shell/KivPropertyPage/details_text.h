// The texts and numbers of the Details page that follow from a clip file
// alone: the format and alpha lines, the slider's tick spacing, the play
// range's corrections.
#pragma once

#include <cstdint>
#include <string>

#include "shell/common/kiv_clip_file.h"

// "<name>, <width> x <height>, <rate> fps[ Progressive]".
std::string DetailsFormatLine(const KIV_FORMAT_CHUNK& fill);
// "<name> Alpha Channel".
std::string DetailsAlphaLine(const KIV_FORMAT_CHUNK& key);
// The slider's tick spacing: the rate, then 10, 20, 30... times it, the
// first for which count / spacing <= 180. A rate of 0 counts as 1, so a
// damaged format cannot divide by zero.
uint32_t DetailsTickSpacing(uint32_t rate, uint32_t count);
// In beyond count - 1 becomes 0; Out beyond count becomes count, below In
// becomes In + 1.
void DetailsCorrectRange(uint32_t count, uint32_t& in, uint32_t& out);

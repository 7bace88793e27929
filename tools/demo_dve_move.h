// The demo's DVE move, through the library: a key-frame move made into a
// DVE item, placed on a DVE stream, cued and played, and what reached the
// DVE's registers field by field read from the effect units' register log
// (the simulated board keeps the DVE's geometry as registers and does not
// draw it).
#pragma once

#include "tools/demo_effects.h"

void ShowDveMove(const DemoEffectsContext& context);

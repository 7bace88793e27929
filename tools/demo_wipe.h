// The demo's wipe, through the library: a wipe-pattern file written to the
// machine's drive C, loaded into the board with ZarMixLoadWipeFile, its
// decoded pattern written as a picture, then a wipe item on the wipe
// stream played through the transport, the mix-effects registers it
// changes read from the effect units' register log.
#pragma once

#include "tools/demo_effects.h"

void ShowWipe(const DemoEffectsContext& context);

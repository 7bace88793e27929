// The JPEG codec test's stills: four single fields drawn and compressed at
// build time (make_test_stills), carried as data resources of the applet.
#pragma once

#include <cstddef>

#include "platform/user/user.h"

namespace teststills {

// Resource numbers: codec 1 and codec 2, for each line standard.
inline constexpr int kCodec1Still525 = 160, kCodec2Still525 = 161;
inline constexpr int kCodec1Still625 = 163, kCodec2Still625 = 164;

struct Still {
    int id;
    const unsigned char* bytes;
    size_t size;
};
inline constexpr size_t kStillCount = 4;
extern const Still kStills[kStillCount];

// Registers the four stills as RCDATA resources of 'module'.
void RegisterTestStills(HINSTANCE module);

}  // namespace teststills

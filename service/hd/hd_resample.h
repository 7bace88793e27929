// Image resampling of the HD engine: a separable triangle filter whose
// width follows the scale (bilinear when enlarging, a box-like average of
// 1/scale pixels when shrinking), edges repeated.
#pragma once

#include "outside/pixosys/pixosys.h"

namespace hd {

// A new image of the source's layout at width x height (each at least 1),
// filled from the source; none when the image library cannot make it.
pixosys::Image* ResizeHdImage(pixosys::Image* source, int width, int height);
// Fills the destination from the source, whatever their sizes.
void ResampleImage(pixosys::Image* source, pixosys::Image* destination);

}  // namespace hd

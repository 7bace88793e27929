// The HD plane kernels: work items (of RunParallel) that move a picture
// between an image and the three 8-bit planes of a codec context, luma
// 1440 x 1080 and Cb, Cr 480 x 1080 (3:1:1), with BT.709 at studio levels.
// Encoder items convert one band of plane lines (the band height is in the
// context); decoder items convert one image line.
#pragma once

#include "outside/pixosys/pixosys.h"

namespace hd {

// Encoders; the argument is the HD_CODEC_CONTEXT whose current planes are
// written, the index a band number.
void EncodeHd1920Bgra8(pixosys::Image* image, void* context, int band);
void EncodeHd1920Bgra16(pixosys::Image* image, void* context, int band);
void EncodeHd1920Integer(pixosys::Image* image, void* context, int band);
void EncodeHd1920Float(pixosys::Image* image, void* context, int band);
void EncodeHd1920FloatAny(pixosys::Image* image, void* context, int band);
void EncodeHd1440(pixosys::Image* image, void* context, int band);

// Decoders; the argument is the PlaneSet read, the index an image line.
void DecodeHd1920Bgra8(pixosys::Image* image, void* planes, int line);
void DecodeHd1920Bgra16(pixosys::Image* image, void* planes, int line);
void DecodeHd1920Integer(pixosys::Image* image, void* planes, int line);
void DecodeHd1920Float(pixosys::Image* image, void* planes, int line);
void DecodeHd1920FloatAny(pixosys::Image* image, void* planes, int line);
void DecodeHd1440(pixosys::Image* image, void* planes, int line);
void DecodeHd1440Float(pixosys::Image* image, void* planes, int line);

// v / 11 rounded, as the integer kernels compute it: 93 / 1023 is 1 / 11,
// and two refinements of the quotient bring in the 1 / 1023 terms.
inline int DivideBy11(int v)
{
    const int t = 93 * v;
    int a = (t + 512) >> 10;
    a = (a + t + 512) >> 10;
    a = (a + t + 512) >> 10;
    return a;
}

}  // namespace hd

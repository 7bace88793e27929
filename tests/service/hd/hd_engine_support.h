// The engine's tests bind the codec stand-ins built into the library
// folder; a machine runs under them (files, threads).
#pragma once

#include <cstdlib>

#include "hd_test_support.h"
#include "service/hd/hd_engine.h"
#include "service/hd/hd_parallel.h"
#include "tests/platform/win32/w32_machine.h"

namespace hdtest {

inline bool BindStandIns()
{
    ::setenv("ZAR_DLL_PATH", HD_LIBRARY_DIR, 1);
    return hd::BindHdCodec(".\\") == 1;
}

struct ContextRef {
    hd::HD_CODEC_CONTEXT* context;
    explicit ContextRef(int encoder) : context(hd::CreateHdCodecContext(encoder)) {}
    ~ContextRef() { hd::DestroyHdCodecContext(context); }
    ContextRef(const ContextRef&) = delete;
    ContextRef& operator=(const ContextRef&) = delete;
    hd::HD_CODEC_CONTEXT* operator->() const { return context; }
};

// Bars of the eight 75% colours over the top half, horizontal grey and
// colour ramps below, in 16-bit values.
inline void BarsAndRamps(pixosys::Image* image)
{
    static const uint32_t bars[8][3] = {{191, 191, 191}, {0, 191, 191}, {191, 191, 0}, {0, 191, 0},
                                        {191, 0, 191},   {0, 0, 191},   {191, 0, 0},   {0, 0, 0}};
    for (int y = 0; y < image->height; ++y)
        for (int x = 0; x < image->width; ++x) {
            const uint32_t ramp = uint32_t(x) * 65535 / uint32_t(image->width - 1);
            if (y < image->height / 2) {
                const uint32_t* c = bars[x * 8 / image->width];
                Put(image, x, y, c[0] * 257, c[1] * 257, c[2] * 257);
            } else if (y < image->height * 3 / 4) {
                Put(image, x, y, ramp, ramp, ramp);
            } else {
                Put(image, x, y, 65535 - ramp, uint32_t(y) * 60, ramp);
            }
        }
}

}  // namespace hdtest

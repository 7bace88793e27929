// A 1920 x 1080 picture of bars and ramps in every layout through the whole
// way: encode, pack into a carrier, unpack, check, decode into an image of
// the same layout. The picture that comes back is held to a PSNR floor.
#include <cmath>
#include <cstdio>

#include "hd_engine_support.h"

namespace {

using hdtest::ContextRef;
using hdtest::ImageRef;
using pixosys::Layout;

// Over R, G, B at 8-bit scale.
double Psnr(pixosys::Image* a, pixosys::Image* b)
{
    double sum = 0;
    float va[4], vb[4];
    for (int y = 0; y < a->height; ++y)
        for (int x = 0; x < a->width; ++x) {
            a->ReadPixelFloat(x, y, va);
            b->ReadPixelFloat(x, y, vb);
            for (int c = 0; c < 3; ++c) {
                const double d = 255.0 * (double(va[c]) - double(vb[c]));
                sum += d * d;
            }
        }
    const double mse = sum / (3.0 * a->width * a->height);
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The floor leaves room below what the stand-in codec reaches on this
// picture (35.6 dB in every layout; 3:1:1 chroma softens the bars' colour
// edges most).
constexpr double kPsnrFloor = 33.0;

TEST(HdEndToEnd, BarsAndRampsComeBackInEveryLayout)
{
    ASSERT_TRUE(hdtest::BindStandIns());
    struct Case {
        Layout layout;
        int format;
    } cases[] = {{Layout::Bgra8, 3},     {Layout::Rgba8, 4},     {Layout::Bgra16, 3}, {Layout::Rgba16, 4},
                 {Layout::BgraFloat, 3}, {Layout::RgbaFloat, 4}, {Layout::Rgb8, 3}};
    for (const Case& c : cases) {
        ImageRef source(c.layout, 1920, 1080);
        hdtest::BarsAndRamps(source.get());
        std::vector<uint8_t> carrier(size_t(c.format == 4 ? 576 : 486) * 1440);
        {
            ContextRef e(1);
            ASSERT_TRUE(e.context);
            ASSERT_NE(hd::EncodeHdImage(source.get(), 0, e.context, c.format), nullptr);
            ASSERT_EQ(hd::PackHdFrame(e.context, carrier.data(), c.format), 1);
        }
        ContextRef d(0);
        ASSERT_TRUE(d.context);
        ASSERT_EQ(hd::UnpackHdFrame(carrier.data(), d.context, c.format), 1);
        EXPECT_EQ(hd::CorrectHdFrame(d.context), 1);
        ImageRef back(c.layout, 1920, 1080);
        ASSERT_EQ(hd::DecodeHdImage(back.get(), 0, d.context, c.format), 1);
        const double psnr = Psnr(source.get(), back.get());
        std::printf("layout %d, format %d: PSNR %.2f dB\n", int(c.layout), c.format, psnr);
        EXPECT_GT(psnr, kPsnrFloor) << int(c.layout);
    }
}

}  // namespace

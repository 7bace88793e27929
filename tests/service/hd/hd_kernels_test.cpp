// The plane kernels: the arithmetic of the encoder and decoder matrices,
// filters, carry and clamps, and each layout of a family giving the same
// planes or pixels as its direct kernel.
#include "service/hd/hd_kernels.h"

#include "hd_test_support.h"

namespace {

using hdtest::ImageRef;
using hdtest::PlaneContext;
using hdtest::Put;
using pixosys::Layout;

void Fill(pixosys::Image* image, uint32_t b, uint32_t g, uint32_t r)
{
    for (int y = 0; y < image->height; ++y)
        for (int x = 0; x < image->width; ++x) Put(image, x, y, b, g, r);
}

TEST(HdEncodeKernels, DivideBy11RoundsToNearest)
{
    for (int v = 0; v <= 11 * 65535; v += 7) ASSERT_EQ(hd::DivideBy11(v), (v + 5) / 11) << v;
}

TEST(HdEncodeKernels, UniformGreyCarriesLumaBetween187And188)
{
    ImageRef image(Layout::Bgra8, 1920, 1080);
    Fill(image.get(), 200 * 257, 200 * 257, 200 * 257);
    PlaneContext planes(270);
    for (int band = 0; band < 4; ++band) hd::EncodeHd1920Bgra8(image.get(), &planes.context, band);
    // The exact value is 187.77: the carry makes about three in four 188.
    EXPECT_EQ(planes.Luma(0)[0], 187);
    EXPECT_EQ(planes.Luma(0)[1], 188);
    long sum = 0;
    for (int j = 0; j < hd::kLumaWidth; ++j) {
        ASSERT_TRUE(planes.Luma(5)[j] == 187 || planes.Luma(5)[j] == 188) << j;
        sum += planes.Luma(5)[j];
    }
    EXPECT_NEAR(double(sum) / hd::kLumaWidth, 187.77, 0.01);
    // Each band starts its carry afresh.
    EXPECT_EQ(planes.Luma(270)[0], 187);
    for (int k = 0; k < hd::kChromaWidth; ++k) {
        ASSERT_EQ(planes.Cb(9)[k], 128);
        ASSERT_EQ(planes.Cr(9)[k], 128);
    }
}

TEST(HdEncodeKernels, PureBlueChromaHoldsToTheEdges)
{
    ImageRef image(Layout::Bgra8, 1920, 1080);
    Fill(image.get(), 255 * 257, 0, 0);
    PlaneContext planes;
    hd::EncodeHd1920Bgra8(image.get(), &planes.context, 0);
    for (int k = 0; k < hd::kChromaWidth; ++k) {
        ASSERT_EQ(planes.Cb(0)[k], 239) << k;
        ASSERT_EQ(planes.Cr(0)[k], 117) << k;
    }
}

TEST(HdEncodeKernels, WhitePixelAtTheLineStartWeighsEightElevenths)
{
    ImageRef image(Layout::Bgra8, 1920, 1080);
    Put(image.get(), 0, 0, 65535, 65535, 65535);
    PlaneContext planes;
    hd::EncodeHd1920Bgra8(image.get(), &planes.context, 0);
    EXPECT_EQ(planes.Luma(0)[0], 174);
}

// The encoder matrices on uniform colours: the first luma sample (carry 0)
// and the chroma, for 8-bit (shift 14) and 16-bit (shift 22) sources.
TEST(HdEncodeKernels, MatricesOnUniformColours)
{
    struct Colour {
        int r, g, b;
    } colours[] = {{0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {16, 200, 90}};
    for (const Colour& c : colours) {
        ImageRef image8(Layout::Bgra8, 1920, 1080), image16(Layout::Bgra16, 1920, 1080);
        Fill(image8.get(), c.b * 257, c.g * 257, c.r * 257);
        Fill(image16.get(), c.b * 257, c.g * 257, c.r * 257);
        PlaneContext p8, p16;
        hd::EncodeHd1920Bgra8(image8.get(), &p8.context, 0);
        hd::EncodeHd1920Bgra16(image16.get(), &p16.context, 0);
        const int r = c.r * 257, g = c.g * 257, b = c.b * 257;
        EXPECT_EQ(p8.Luma(0)[0], 16 + ((2991 * c.r + 10064 * c.g + 1016 * c.b) >> 14));
        EXPECT_EQ(p8.Cb(0)[0], 128 + ((-1648 * c.r - 5548 * c.g + 7196 * c.b) >> 14));
        EXPECT_EQ(p8.Cr(0)[0], 128 + ((7219 * c.r - 6557 * c.g - 661 * c.b) >> 14));
        EXPECT_EQ(p16.Luma(0)[0], 16 + ((2980 * r + 10024 * g + 1012 * b) >> 22));
        EXPECT_EQ(p16.Cb(0)[0], 128 + ((-1641 * r - 5527 * g + 7168 * b) >> 22));
        EXPECT_EQ(p16.Cr(0)[0], 128 + ((7191 * r - 6532 * g - 658 * b) >> 22));
    }
}

TEST(HdEncodeKernels, FloatResultsClampTo1And254)
{
    ImageRef image(Layout::BgraFloat, 1920, 1080);
    const float bright[4] = {1.5f, 1.5f, 1.5f, 1.0f}, dark[4] = {-0.5f, -0.5f, -0.5f, 1.0f},
                blue[4] = {4.0f, 0.0f, 0.0f, 1.0f}, green[4] = {0.0f, 2.0f, 0.0f, 1.0f};
    for (int x = 0; x < 1920; ++x) {
        image->WritePixelFloat(x, 0, bright);
        image->WritePixelFloat(x, 1, dark);
        image->WritePixelFloat(x, 2, blue);
        image->WritePixelFloat(x, 3, green);
    }
    PlaneContext planes;
    hd::EncodeHd1920Float(image.get(), &planes.context, 0);
    EXPECT_EQ(planes.Luma(0)[700], 254);
    EXPECT_EQ(planes.Luma(1)[700], 1);
    EXPECT_EQ(planes.Cb(2)[200], 254);
    EXPECT_EQ(planes.Cr(3)[200], 1);
}

// The reference arithmetic of the 8-bit 1920 encoder, sample by sample.
void ReferenceEncode8(pixosys::Image* image, PlaneContext& planes)
{
    auto channel = [&](int x, int y, int c) {
        x = std::clamp(x, 0, image->width - 1);
        uint32_t v[4];
        image->ReadPixel(x, y, v);
        return int(v[c] >> 8);
    };
    for (int y = 0, carry = 0; y < 1080; ++y)
        for (int g = 0; g < 480; ++g) {
            int Y[3][3], C[3];  // [sample][channel b, g, r]
            for (int c = 0; c < 3; ++c) {
                auto s = [&](int k) { return channel(4 * g + k, y, c); };
                Y[0][c] = hd::DivideBy11(s(-1) + 7 * s(0) + 3 * s(1));
                Y[1][c] = (s(1) + s(2)) / 2;
                Y[2][c] = hd::DivideBy11(3 * s(2) + 7 * s(3) + s(4));
                C[c] = (s(-2) + 3 * s(-1) + 5 * s(0) + 7 * s(1) + 7 * s(2) + 5 * s(3) + 3 * s(4) + s(5)) / 32;
            }
            for (int k = 0; k < 3; ++k) {
                const int total = 2991 * Y[k][2] + 10064 * Y[k][1] + 1016 * Y[k][0] + carry;
                carry = total % 16384;
                ASSERT_EQ(planes.Luma(y)[3 * g + k], 16 + total / 16384) << y << "," << g;
            }
            ASSERT_EQ(planes.Cb(y)[g], 128 + ((-1648 * C[2] - 5548 * C[1] + 7196 * C[0]) >> 14));
            ASSERT_EQ(planes.Cr(y)[g], 128 + ((7219 * C[2] - 6557 * C[1] - 661 * C[0]) >> 14));
        }
}

TEST(HdEncodeKernels, Direct8BitKernelFollowsTheReferenceOnNoise)
{
    ImageRef image(Layout::Bgra8, 1920, 1080);
    hdtest::Randomise8(image.get(), 7);
    PlaneContext planes;
    hd::EncodeHd1920Bgra8(image.get(), &planes.context, 0);
    ReferenceEncode8(image.get(), planes);
}

// Each pair holds the same picture in two layouts; the direct kernel and
// the reader kernel must give the same planes.
TEST(HdEncodeKernels, ReaderKernelsEqualTheDirectOnes)
{
    struct Case {
        Layout direct, other;
        void (*directKernel)(pixosys::Image*, void*, int);
        void (*otherKernel)(pixosys::Image*, void*, int);
    } cases[] = {
        {Layout::Bgra16, Layout::Rgba8, hd::EncodeHd1920Bgra16, hd::EncodeHd1920Integer},
        {Layout::Bgra16, Layout::Rgba16, hd::EncodeHd1920Bgra16, hd::EncodeHd1920Integer},
        {Layout::BgraFloat, Layout::RgbaFloat, hd::EncodeHd1920Float, hd::EncodeHd1920FloatAny},
    };
    ImageRef source(Layout::Bgra8, 1920, 1080);
    hdtest::Randomise8(source.get(), 11);
    for (const Case& c : cases) {
        ImageRef a(c.direct, 1920, 1080), b(c.other, 1920, 1080);
        uint32_t v[4];
        for (int y = 0; y < 1080; ++y)
            for (int x = 0; x < 1920; ++x) {
                source->ReadPixel(x, y, v);
                a->WritePixel(x, y, v);
                b->WritePixel(x, y, v);
            }
        PlaneContext pa(360), pb(360);
        for (int band = 0; band < 3; ++band) {
            c.directKernel(a.get(), &pa.context, band);
            c.otherKernel(b.get(), &pb.context, band);
        }
        EXPECT_EQ(pa.bytes, pb.bytes) << int(c.other);
    }
}

TEST(HdEncodeKernels, Kernel1440TakesLumaAsItStandsAndChromaQuarterQuarterHalf)
{
    ImageRef image(Layout::Bgra16, 1440, 1080);
    for (int x = 0; x < 1440; ++x) Put(image.get(), x, 0, x % 3 == 2 ? 65535 : 0, 0, 0);
    PlaneContext planes;
    hd::EncodeHd1440(image.get(), &planes.context, 0);
    // Blue at every third pixel: half its weight in each chroma sample.
    EXPECT_EQ(planes.Cb(0)[10], 128 + ((7168 * 32767) >> 22));
    EXPECT_EQ(planes.Luma(0)[0], 16);
    EXPECT_EQ(planes.Luma(0)[2], 16 + ((1012 * 65535) >> 22));
}

TEST(HdEncodeKernels, LinesAndSidesOutsideASmallerImageAreBlackWithZeroChroma)
{
    ImageRef image(Layout::Bgra16, 1200, 1000);  // top (40 & ~1) = 40, left 120
    Fill(image.get(), 40000, 40000, 40000);
    PlaneContext planes;
    hd::EncodeHd1440(image.get(), &planes.context, 0);
    EXPECT_EQ(planes.Luma(39)[700], 0);
    EXPECT_EQ(planes.Cb(39)[200], 128);
    EXPECT_NE(planes.Luma(40)[700], 0);
    EXPECT_EQ(planes.Luma(1040)[700], 0);
    EXPECT_EQ(planes.Luma(500)[119], 0);
    EXPECT_NE(planes.Luma(500)[120], 0);
    EXPECT_EQ(planes.Luma(500)[1320], 0);
}

// ---- decoders ----

void UniformPlanes(PlaneContext& planes, uint8_t y, uint8_t cb, uint8_t cr)
{
    std::memset(planes.context.current.luma, y, hd::kLumaPlaneSize);
    std::memset(planes.context.current.cb, cb, hd::kChromaPlaneSize);
    std::memset(planes.context.current.cr, cr, hd::kChromaPlaneSize);
}

TEST(HdDecodeKernels, ALumaPeakSpreadsOneEighthSevenEighthsThreeEighths)
{
    PlaneContext planes;
    UniformPlanes(planes, 16, 128, 128);
    planes.Luma(0)[30] = 235;  // plane column 3g, g = 10: pixels 39, 40, 41
    ImageRef image(Layout::Bgra8, 1920, 1);
    hd::DecodeHd1920Bgra8(image.get(), &planes.context.current, 0);
    const uint8_t* row = image->rows[0];
    EXPECT_EQ(row[38 * 4 + 2], 0);
    EXPECT_EQ(row[39 * 4 + 2], 31);
    EXPECT_EQ(row[40 * 4 + 2], 222);
    EXPECT_EQ(row[41 * 4 + 1], 95);
    EXPECT_EQ(row[41 * 4 + 0], 95);
    EXPECT_EQ(row[42 * 4 + 2], 0);
    EXPECT_EQ(row[40 * 4 + 3], 255);
}

TEST(HdDecodeKernels, MatricesOnUniformPlanes)
{
    struct Sample {
        int y, cb, cr;
    } samples[] = {{16, 128, 128}, {235, 128, 128}, {81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {0, 0, 255}};
    auto c8 = [](int v) { return std::clamp(v, 0, 255); };
    auto c16 = [](int v) { return std::clamp(v, 0, 65535); };
    for (const Sample& s : samples) {
        PlaneContext planes;
        UniformPlanes(planes, uint8_t(s.y), uint8_t(s.cb), uint8_t(s.cr));
        ImageRef i8(Layout::Bgra8, 1920, 1), i16(Layout::Bgra16, 1920, 1), f(Layout::BgraFloat, 1920, 1),
            i1440(Layout::Rgba16, 1440, 1);
        hd::DecodeHd1920Bgra8(i8.get(), &planes.context.current, 0);
        hd::DecodeHd1920Bgra16(i16.get(), &planes.context.current, 0);
        hd::DecodeHd1920Float(f.get(), &planes.context.current, 0);
        hd::DecodeHd1440(i1440.get(), &planes.context.current, 0);
        const int Y = s.y - 16, Cb = s.cb - 128, Cr = s.cr - 128;
        const int r8 = c8((76309 * Y + 117138 * Cr + 0x8000) >> 16);
        const int g8 = c8((76309 * Y - 13951 * Cb - 34796 * Cr + 0x8000) >> 16);
        const int b8 = c8((76309 * Y + 138438 * Cb + 0x8000) >> 16);
        const int r16 = c16((76607 * Y + 117596 * Cr + 0x80) >> 8);
        const int g16 = c16((76607 * Y - 14006 * Cb - 34932 * Cr + 0x80) >> 8);
        const int b16 = c16((76607 * Y + 138979 * Cb + 0x80) >> 8);
        uint32_t v[4];
        i8->ReadPixel(500, 0, v);
        EXPECT_EQ(int(v[2] >> 8), r8);
        EXPECT_EQ(int(v[1] >> 8), g8);
        EXPECT_EQ(int(v[0] >> 8), b8);
        for (pixosys::Image* image : {i16.get(), i1440.get()}) {
            image->ReadPixel(500, 0, v);
            EXPECT_EQ(int(v[2]), r16);
            EXPECT_EQ(int(v[1]), g16);
            EXPECT_EQ(int(v[0]), b16);
        }
        float fv[4];
        f->ReadPixelFloat(500, 0, fv);
        EXPECT_NEAR(fv[2], Y / 219.0 + 0.007009375 * Cr, 1e-5);
        EXPECT_NEAR(fv[1], Y / 219.0 - 0.0008348214285714286 * Cb - 0.002082142857142857 * Cr, 1e-5);
        EXPECT_NEAR(fv[0], Y / 219.0 + 0.00828392857142857 * Cb, 1e-5);
        EXPECT_EQ(fv[3], 1.0f);
    }
}

TEST(HdDecodeKernels, WriterKernelsEqualTheDirectOnes)
{
    PlaneContext planes;
    std::mt19937 random(5);
    for (uint8_t& b : planes.bytes) b = uint8_t(random());
    struct Case {
        Layout direct, other;
        void (*directKernel)(pixosys::Image*, void*, int);
        void (*otherKernel)(pixosys::Image*, void*, int);
    } cases[] = {
        {Layout::Bgra16, Layout::Rgba16, hd::DecodeHd1920Bgra16, hd::DecodeHd1920Integer},
        {Layout::BgraFloat, Layout::RgbaFloat, hd::DecodeHd1920Float, hd::DecodeHd1920FloatAny},
    };
    for (const Case& c : cases) {
        ImageRef a(c.direct, 1920, 8), b(c.other, 1920, 8);
        for (int line = 0; line < 8; ++line) {
            c.directKernel(a.get(), &planes.context.current, line);
            c.otherKernel(b.get(), &planes.context.current, line);
        }
        float va[4], vb[4];
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 1920; ++x) {
                a->ReadPixelFloat(x, y, va);
                b->ReadPixelFloat(x, y, vb);
                ASSERT_EQ(0, std::memcmp(va, vb, sizeof va)) << int(c.other) << " at " << x << "," << y;
            }
    }
}

TEST(HdDecodeKernels, Kernel1440ServesEachChromaSampleToThreePixels)
{
    PlaneContext planes;
    UniformPlanes(planes, 126, 128, 128);
    planes.Cb(0)[7] = 240;
    ImageRef image(Layout::BgraFloat, 1440, 1);
    hd::DecodeHd1440Float(image.get(), &planes.context.current, 0);
    float v[4];
    for (int x = 20; x <= 24; ++x) {
        image->ReadPixelFloat(x, 0, v);
        const bool served = x >= 21 && x <= 23;
        EXPECT_NEAR(v[0], 110 / 219.0 + (served ? 0.00828392857142857 * 112 : 0), 1e-5) << x;
    }
}

}  // namespace

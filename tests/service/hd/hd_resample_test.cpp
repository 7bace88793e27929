// Resampling: the triangle filter's weights at equal, double and half
// size, repeated edges, and the smallest target.
#include "service/hd/hd_resample.h"

#include "hd_test_support.h"

namespace {

using hdtest::ImageRef;
using pixosys::Layout;

// A one-line 16-bit image whose blue channel holds the given values.
ImageRef Line(const std::vector<uint32_t>& values)
{
    ImageRef image(pixosys::MakeImage(Layout::Bgra16, int(values.size()), 1));
    for (size_t x = 0; x < values.size(); ++x) hdtest::Put(image.get(), int(x), 0, values[x], 0, 0);
    return ImageRef(image.image ? (image.image->AddReference(), image.image) : nullptr);
}

uint32_t Blue(pixosys::Image* image, int x, int y = 0)
{
    uint32_t v[4];
    image->ReadPixel(x, y, v);
    return v[0];
}

const std::vector<uint32_t> kRamp = {1000, 9000, 2000, 30000, 7000, 65535, 0, 12345};

TEST(HdResample, EqualSizesCopyExactly)
{
    ImageRef source(Layout::Bgra8, 37, 23);
    hdtest::Randomise8(source.get(), 3);
    ImageRef copy(hd::ResizeHdImage(source.get(), 37, 23));
    ASSERT_TRUE(copy.get());
    for (int y = 0; y < 23; ++y)
        ASSERT_EQ(0, std::memcmp(copy->rows[y], source->rows[y], 37 * 4)) << y;
}

TEST(HdResample, DoublingWeighsNeighboursThreeQuartersAndAQuarter)
{
    ImageRef source = Line(kRamp);
    ImageRef wide(hd::ResizeHdImage(source.get(), 16, 1));
    ASSERT_TRUE(wide.get());
    for (int i = 1; i < 15; ++i) {
        // Destination i sits at (i + 0.5) / 2 - 0.5 in the source.
        const int j = (i - 1) / 2;
        const double near = i % 2 ? 0.75 : 0.25;
        const double expected = kRamp[size_t(j)] * near + kRamp[size_t(j + 1)] * (1 - near);
        EXPECT_EQ(Blue(wide.get(), i), uint32_t(expected + 0.5)) << i;
    }
    EXPECT_EQ(Blue(wide.get(), 0), kRamp[0]);  // the edge pixel repeated
    EXPECT_EQ(Blue(wide.get(), 15), kRamp[7]);
}

TEST(HdResample, HalvingWeighsFourColumnsOneThreeThreeOneEighths)
{
    ImageRef source = Line(kRamp);
    ImageRef narrow(hd::ResizeHdImage(source.get(), 4, 1));
    ASSERT_TRUE(narrow.get());
    auto at = [](int j) { return double(kRamp[size_t(std::clamp(j, 0, 7))]); };
    for (int i = 0; i < 4; ++i) {
        const double expected = (at(2 * i - 1) + 3 * at(2 * i) + 3 * at(2 * i + 1) + at(2 * i + 2)) / 8;
        EXPECT_EQ(Blue(narrow.get(), i), uint32_t(expected + 0.5)) << i;
    }
}

TEST(HdResample, TargetsOfZeroOrLessBecomeOne)
{
    ImageRef source = Line(kRamp);
    struct Case {
        int width, height;
    } cases[] = {{0, 0}, {-5, 3}, {4, -1}};
    for (const Case& c : cases) {
        ImageRef image(hd::ResizeHdImage(source.get(), c.width, c.height));
        ASSERT_TRUE(image.get());
        EXPECT_EQ(image->width, c.width < 1 ? 1 : c.width);
        EXPECT_EQ(image->height, c.height < 1 ? 1 : c.height);
        EXPECT_EQ(image->layout, Layout::Bgra16);  // the source is the template
    }
}

}  // namespace

// The whole-image operations the service's SD proxy is made with: fields,
// their dominance, resampling, crop and fill.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "outside/pixosys/pixosys.h"

namespace {

using namespace pixosys;

// Deleter for ImagePtr: images are given back through Release, and a null pointer is skipped.
struct ImageRelease {
    void operator()(Image* image) const
    {
        if (image) image->Release();
    }
};
using ImagePtr = std::unique_ptr<Image, ImageRelease>;

// Line y holds the value y in every channel.
ImagePtr Lines(int width, int height)
{
    ImagePtr image(MakeImage(Layout::Bgra8, width, height));
    // memset stores y as a byte, so the values wrap above 255; the tests here use at most 8 lines.
    for (int y = 0; y < height; ++y) std::memset(image->rows[y], y, size_t(width) * 4);
    return image;
}

}  // namespace

TEST(PixosysOperations, FieldsAndTheirDominance)
{
    ImagePtr frame = Lines(4, 7);
    ImagePtr first(frame->CopyField(0)), second(frame->CopyField(1));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->height, 4);
    EXPECT_EQ(second->height, 3);
    EXPECT_EQ(first->rows[3][0], 6);
    EXPECT_EQ(second->rows[2][0], 5);
    // There are only two fields, so field 2 gives null.
    EXPECT_FALSE(frame->CopyField(2));

    frame->ReverseFieldDominance();
    EXPECT_EQ(frame->rows[0][0], 0) << "the top line repeats";
    EXPECT_EQ(frame->rows[1][0], 0);
    EXPECT_EQ(frame->rows[6][0], 5);
}

TEST(PixosysOperations, ResamplingKeepsFlatAreasAndEdgesInPlace)
{
    ImagePtr image(MakeImage(Layout::Bgra8, 480, 135));
    // Fill takes 16-bit channel values in B, G, R, A order; 100 * 257 is the 16-bit form of the
    // byte 100.
    const uint32_t grey[4] = {100 * 257, 150 * 257, 200 * 257, 65535};
    image->Fill(grey);
    // A white right half: the edge stays at the same relative place.
    for (int y = 0; y < 135; ++y) std::memset(image->rows[y] + 240 * 4, 255, 240 * 4);
    // Width is scaled by 180/480 = 0.375, so the edge at column 240 lands at 90, between the
    // columns 88 and 91 checked below.
    ImagePtr small(image->ResizeOfImage(180, 61, 2, 100));
    ASSERT_TRUE(small);
    ASSERT_EQ(small->width, 180);
    ASSERT_EQ(small->height, 61);
    for (int y : {0, 30, 60}) {
        EXPECT_EQ(small->rows[y][4 * 25 + 0], 100) << "flat stays flat";
        EXPECT_EQ(small->rows[y][4 * 25 + 2], 200);
        EXPECT_EQ(small->rows[y][4 * 150 + 1], 255);
        EXPECT_LT(small->rows[y][4 * 88 + 0], 128);
        EXPECT_GT(small->rows[y][4 * 91 + 0], 200);
    }
    // A zero width gives null.
    EXPECT_FALSE(image->ResizeOfImage(0, 10, 2, 100));
}

TEST(PixosysOperations, CropOutsideTheImageIsBlack)
{
    ImagePtr image = Lines(8, 8);
    // The crop's column 0 maps to x = -2 and its row 2 to y = 8; both lie outside the 8x8 image.
    ImagePtr crop(image->ImageCrop(-2, 6, 4, 4));
    ASSERT_TRUE(crop);
    EXPECT_EQ(crop->rows[0][0], 0) << "left of the image";
    EXPECT_EQ(crop->rows[0][4 * 2], 6);
    EXPECT_EQ(crop->rows[1][4 * 3], 7);
    EXPECT_EQ(crop->rows[2][4 * 3], 0) << "below the image";
    // A zero width gives null.
    EXPECT_FALSE(image->ImageCrop(0, 0, 0, 4));
}

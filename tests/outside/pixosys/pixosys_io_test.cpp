// The image library's files in memory: the uncompressed forms' lengths the
// service registers, round trips through every format, other programs'
// reading of our files and our reading of theirs, and bad input.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "outside/pixosys/pixosys_io.h"

namespace {

using namespace pixosys;

// Deleter for ImagePtr: images are given back through their own Release call rather than delete,
// and a null pointer is skipped.
struct ImageRelease {
    void operator()(Image* image) const
    {
        if (image) image->Release();
    }
};
using ImagePtr = std::unique_ptr<Image, ImageRelease>;

// Deleter for BufferPtr: memory buffers go back through DestroyMemIOBuffer.
struct BufferRelease {
    void operator()(MemIOBuffer* buffer) const { DestroyMemIOBuffer(buffer); }
};
using BufferPtr = std::unique_ptr<MemIOBuffer, BufferRelease>;

// A picture no two neighbours of which are alike, with a varying alpha.
ImagePtr Pattern(int width, int height)
{
    // The pixels are set by the loop below, so the starting content of MakeImage does not matter
    // here.
    ImagePtr image(MakeImage(Layout::Bgra8, width, height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Each row is reached through its own pointer, with four bytes a pixel in B, G, R, A
            // order.
            uint8_t* p = image->rows[y] + 4 * x;
            // Each channel is a different linear mix of x and y, wrapped to a byte, so stepping
            // one pixel in either direction changes every channel; for example pixel (1,0) is 7,
            // 43, 250, 13.
            p[0] = uint8_t(x * 7 + y * 3);
            p[1] = uint8_t(x * 3 + y * 11 + 40);
            p[2] = uint8_t(255 - x * 5 - y);
            p[3] = uint8_t(x * 13 + y * 17);
        }
    return image;
}

// Writes 'image' in the format picked by 'extension' into a memory buffer of 'capacity' bytes and
// returns the bytes written. The result is empty when WriteImage fails, which the tests use to
// mean the file did not fit. The default 9 << 20 is 9437184 bytes.
std::vector<uint8_t> Write(Image* image, const char* extension, bool alpha, size_t capacity = 9 << 20)
{
    BufferPtr buffer(CreateMemIOBuffer(capacity));
    PixolibImageIO io(TagList(TAG_TEMPLATE, 1));
    // A rejected extension is reported but the write is still attempted, so the caller then sees
    // an empty result.
    EXPECT_TRUE(io.SetFormat(buffer.get(), extension)) << extension;
    io.SetFormatOption(OPTION_ALPHA, alpha ? 1.0 : 0.0);
    if (!io.WriteImage(image)) return {};
    // Only the first 'length' bytes of the buffer hold the file, so only those are copied.
    return std::vector<uint8_t>(buffer->data, buffer->data + buffer->length);
}

// Reads 'file' back through a buffer of exactly its size. Null means the format was refused or
// ReadImage returned null.
ImagePtr Read(const std::vector<uint8_t>& file, const char* extension)
{
    BufferPtr buffer(CreateMemIOBuffer(file.size()));
    std::copy(file.begin(), file.end(), buffer->data);
    // The length is set by hand because the bytes were copied in directly; the reader sees exactly
    // the file's size and nothing past it.
    buffer->length = file.size();
    PixolibImageIO io(TagList(TAG_TEMPLATE, 1));
    if (!io.SetFormat(buffer.get(), extension)) return nullptr;
    return ImagePtr(io.ReadImage());
}

// Largest difference of a channel; alpha only when 'alpha'.
int Difference(Image* a, Image* b, bool alpha)
{
    // Walks a's dimensions and reads b with the same indices, so callers check first that both
    // images are the same size.
    int worst = 0;
    for (int y = 0; y < a->height; ++y)
        for (int x = 0; x < a->width; ++x)
            for (int c = 0; c < (alpha ? 4 : 3); ++c)
                worst = std::max(worst, std::abs(int(a->rows[y][4 * x + c]) - int(b->rows[y][4 * x + c])));
    return worst;
}

// Every format the round-trip, bad-input and capacity tests go through.
constexpr const char* kExtensions[] = {".TGA", ".BMP", ".IFF", ".PIC", ".RAS", ".RLA", ".SGI", ".TIF", ".VPB"};

// The formats that write alpha when asked.
bool KeepsAlpha(const std::string& extension)
{
    // IFF and VPB files come out the same with and without the alpha option, as the capacity table
    // shows, so their alpha is never compared.
    return extension != ".IFF" && extension != ".VPB";
}

}  // namespace

// What the file-system service registers: the length of each format's
// file at each picture size, against the capacities its buffers have.
TEST(PixosysFiles, EachFormatWritesItsFixedLengthWithinTheServicesCapacity)
{
    struct Row {
        const char* extension;
        // Exact lengths are only checked at the first size, 720x486.
        uint32_t sd486[2];  // exact lengths without and with alpha; 0: only bounded
        // Indexed [size][alpha] in the order of 'sizes' below; a zero capacity means that
        // combination is skipped.
        uint32_t capacity[4][2];  // 486, 576, 1080 and 720 lines
    };
    const Row rows[] = {
        {".TGA", {1049778, 1399698}, {{1049778, 1399698}, {1244178, 1658898}, {6220818, 8294418}, {2764818, 3686418}}},
        {".BMP", {1049814, 1399746}, {{1049814, 1399746}, {1244214, 1658946}, {6220854, 8294466}, {2764854, 3686466}}},
        {".IFF", {1049808, 1049808}, {{1049808, 1049808}, {1244208, 1244208}, {6220848, 6220848}, {2764848, 2764848}}},
        {".PIC", {1049868, 1399792}, {{1049868, 1399792}, {1244268, 1658992}, {6220908, 8294512}, {2764908, 3686512}}},
        {".RAS", {1049792, 1399712}, {{1049792, 1399712}, {1244192, 1658912}, {6220832, 8294432}, {2764832, 3686432}}},
        // No fixed-length RLA with a matte fits the HD capacity: literal runs
        // cost 2 + 15 bytes a 1920-sample line, 8372900 bytes in all; the
        // service sizes that buffer by the measured length.
        {".RLA", {1064108, 1417916}, {{1064108, 1417916}, {1261208, 1680356}, {6280940, 0}, {0, 0}}},
        {".SGI", {1050272, 1400192}, {{1050272, 1400192}, {1244672, 1659392}, {6221312, 8294912}, {2765312, 3686912}}},
        {".TIF", {0, 0}, {{1050250, 1400184}, {1244690, 1659424}, {6221586, 8295200}, {0, 0}}},
        {".VPB", {0, 0}, {{735914, 735914}, {871874, 871874}, {4352876, 4352876}, {0, 0}}},
    };
    // Width then height, in the same column order as 'capacity'.
    const int sizes[4][2] = {{720, 486}, {720, 576}, {1920, 1080}, {1280, 720}};
    for (int s = 0; s < 4; ++s) {
        ImagePtr image(MakeImage(Layout::Bgra8, sizes[s][0], sizes[s][1]));
        for (const Row& row : rows)
            for (int alpha = 0; alpha < 2; ++alpha) {
                const uint32_t capacity = row.capacity[s][alpha];
                if (capacity == 0) continue;  // the service has no such file
                // The buffer is exactly the registered capacity, so an empty result means the file
                // would overflow it.
                const std::vector<uint8_t> file = Write(image.get(), row.extension, alpha, capacity);
                SCOPED_TRACE(std::string(row.extension) + " " + std::to_string(sizes[s][1]) + (alpha ? " alpha" : ""));
                ASSERT_FALSE(file.empty()) << "does not fit the capacity " << capacity;
                // At 720x486 a nonzero entry also pins the exact length; a zero entry checks only
                // that the file fits.
                if (s == 0 && row.sd486[alpha]) {
                    EXPECT_EQ(file.size(), row.sd486[alpha]);
                }
            }
    }
}

TEST(PixosysFiles, EveryFormatReadsBackWhatItWrote)
{
    // Odd sizes: padded lines, a half-filled plane byte, an odd 4:2:2 pair.
    ImagePtr image = Pattern(37, 23);
    for (const char* extension : kExtensions)
        for (bool alpha : {false, true}) {
            SCOPED_TRACE(std::string(extension) + (alpha ? " alpha" : ""));
            // A failed write gives an empty vector, which Read rejects, so the ASSERT below
            // catches either failure.
            ImagePtr back = Read(Write(image.get(), extension, alpha), extension);
            ASSERT_TRUE(back);
            ASSERT_EQ(back->width, 37);
            ASSERT_EQ(back->height, 23);
            // VPB loses detail by design, so its values are checked within a tolerance in the next
            // test instead.
            if (std::string(extension) == ".VPB") continue;  // lossy: below
            // Alpha is compared only when it was written and the format keeps it.
            EXPECT_EQ(Difference(image.get(), back.get(), alpha && KeepsAlpha(extension)), 0);
            if (!alpha || !KeepsAlpha(extension)) {
                // Pixel (9,5) has source alpha 9*13 + 5*17 = 202, so reading back 255 shows that
                // the reader makes the pixel opaque rather than carrying the source value over.
                EXPECT_EQ(back->rows[5][4 * 9 + 3], 255) << "no alpha reads as opaque";
            }
        }
}

TEST(PixosysFiles, TheVideoPageKeepsStudioLevelsAndFlatColours)
{
    // Columns x/2 share a colour, so each horizontal pixel pair is flat and its shared chroma
    // sample loses nothing.
    ImagePtr image(MakeImage(Layout::Bgra8, 8, 2));
    const uint8_t colours[4][3] = {{255, 255, 255}, {0, 0, 0}, {0, 0, 255}, {40, 200, 90}};  // B G R
    for (int x = 0; x < 8; ++x)
        for (int y = 0; y < 2; ++y) std::memcpy(image->rows[y] + 4 * x, colours[x / 2], 3);
    const std::vector<uint8_t> file = Write(image.get(), ".VPB", false);
    // A 32-byte header followed by two bytes a pixel: 32 + 8*2*2 = 64.
    ASSERT_EQ(file.size(), 32u + 8 * 2 * 2);
    // Byte 32+1 is the first pixel's luma and byte 32+0 its chroma, 128 for a neutral colour.
    EXPECT_EQ(file[32 + 1], 235) << "white is luma 235";
    EXPECT_EQ(file[32 + 0], 128);
    // The second pair, black, starts 4 bytes after the first pair.
    EXPECT_EQ(file[32 + 4 + 1], 16) << "black is luma 16";
    ImagePtr back = Read(file, ".VPB");
    ASSERT_TRUE(back);
    // Conversion to studio levels and back may move a channel by up to 3.
    EXPECT_LE(Difference(image.get(), back.get(), false), 3);
}

TEST(PixosysFiles, BadInputFailsCleanly)
{
    ImagePtr image = Pattern(16, 8);
    BufferPtr buffer(CreateMemIOBuffer(1 << 16));
    PixolibImageIO io(TagList(TAG_TEMPLATE, 1));
    // An unknown extension, a partial one and a null buffer are each refused.
    EXPECT_FALSE(io.SetFormat(buffer.get(), ".JPG"));
    EXPECT_FALSE(io.SetFormat(buffer.get(), ".TG"));
    EXPECT_FALSE(io.SetFormat(nullptr, ".TGA"));
    // None of the SetFormat calls above succeeded, so there is no format to write with.
    EXPECT_FALSE(io.WriteImage(image.get())) << "no format chosen";
    EXPECT_TRUE(io.SetFormat(buffer.get(), ".tga")) << "any case";
    // Option 0 is not a known option and is refused.
    EXPECT_FALSE(io.SetFormatOption(0, 0.0));
    EXPECT_FALSE(io.WriteImage(nullptr));

    for (const char* extension : kExtensions) {
        SCOPED_TRACE(extension);
        std::vector<uint8_t> file = Write(image.get(), extension, true);
        ASSERT_FALSE(file.empty());
        // A capacity one byte below the measured length must fail outright, so overflow is
        // reported and never truncated.
        EXPECT_TRUE(Write(image.get(), extension, true, file.size() - 1).empty()) << "one byte short of its length";
        const size_t whole = file.size();
        file.resize(whole / 2);
        EXPECT_FALSE(Read(file, extension)) << "cut in half";
        // Noise of the full length: 0xA5 in every byte, so no header is valid.
        file.assign(whole, 0xA5);
        EXPECT_FALSE(Read(file, extension)) << "noise";
        // An empty file must also be refused.
        EXPECT_FALSE(Read({}, extension)) << "empty";
    }
}

// Other programs read our files as the pictures they are, and we read
// theirs, compressed forms included: ImageMagick and netpbm, from the
// packages ./zar setup installs.
class PixosysWithTools : public ::testing::Test {
protected:
    // Each test gets its own folder, named after the test, and fails at once when the outside
    // tools are absent.
    void SetUp() override
    {
        // One folder a test: CTest runs the tests side by side.
        folder_ = std::filesystem::path(::testing::TempDir()) /
                  (std::string("pixosys-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder_);
        // GTEST_FAIL returns from SetUp, which fails the test before its body runs.
        if (std::system("command -v convert >/dev/null && command -v gm >/dev/null && command -v ilbmtoppm >/dev/null") != 0)
            GTEST_FAIL() << "ImageMagick, GraphicsMagick or netpbm is missing: ./zar setup installs them";
    }
    bool Run(const std::string& command)
    {
        // The command runs inside the test's folder, so relative names land there; the braces make
        // the redirection silence the whole command list.
        const std::string line = "cd '" + folder_.string() + "' && { " + command + "; } >/dev/null 2>&1";
        // Success means an exit status of zero.
        return std::system(line.c_str()) == 0;
    }
    void Save(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        // The temporary stream is flushed and closed at the end of the statement, before any later
        // command reads the file.
        std::ofstream(folder_ / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    std::vector<uint8_t> Load(const std::string& name)
    {
        std::ifstream in(folder_ / name, std::ios::binary);
        // A missing file yields an empty vector, which the size checks then report.
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // The picture as BGRA bytes, top line first, as ImageMagick reads it.
    std::vector<uint8_t> MagickPixels(const std::string& name)
    {
        // 'name' may carry an ImageMagick coder prefix such as "TGA:ours". The output is raw 8-bit
        // BGRA with no header, and an empty result means convert failed.
        if (!Run("convert '" + name + "' -depth 8 BGRA:pixels.raw")) return {};
        return Load("pixels.raw");
    }
    std::filesystem::path folder_;
};

TEST_F(PixosysWithTools, ImageMagickAndNetpbmReadOurFilesAsThePictureTheyHold)
{
    ImagePtr image = Pattern(40, 30);
    std::vector<uint8_t> expected(40 * 30 * 4);
    // The image rows are packed into one array of 160 bytes (40 pixels times 4) a line, top line
    // first, the way ImageMagick writes raw BGRA.
    for (int y = 0; y < 30; ++y) std::memcpy(&expected[size_t(y) * 160], image->rows[y], 160);
    struct Case {
        const char* extension;
        const char* magick;  // ImageMagick's coder
        bool alpha;
    };
    // Each case pairs our extension with the name of ImageMagick's coder; Sun raster is "SUN".
    const Case cases[] = {{".TGA", "TGA", false}, {".TGA", "TGA", true}, {".BMP", "BMP", false},
                          {".SGI", "SGI", false}, {".SGI", "SGI", true}, {".RAS", "SUN", false},
                          {".TIF", "TIFF", false}, {".TIF", "TIFF", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.extension) + (c.alpha ? " alpha" : ""));
        Save("ours", Write(image.get(), c.extension, c.alpha));
        const std::vector<uint8_t> seen = MagickPixels(std::string(c.magick) + ":ours");
        ASSERT_EQ(seen.size(), expected.size());
        for (size_t i = 0; i < seen.size(); ++i)
            if (i % 4 != 3 || c.alpha) {
                ASSERT_EQ(seen[i], expected[i]) << "byte " << i;
            }
    }
    // ImageMagick's RLA reader takes no picture of more than one line (it
    // carries its column count over from line to line); GraphicsMagick's does.
    Save("ours.rla", Write(image.get(), ".RLA", false));
    // GraphicsMagick writes raw RGB, three bytes a pixel.
    ASSERT_TRUE(Run("gm convert RLA:ours.rla -depth 8 RGB:rla.raw"));
    const std::vector<uint8_t> rla = Load("rla.raw");
    ASSERT_EQ(rla.size(), 40u * 30 * 3);
    for (size_t i = 0; i < 40 * 30; ++i)
        for (size_t k = 0; k < 3; ++k) ASSERT_EQ(rla[i * 3 + k], expected[i * 4 + 2 - k]) << "pixel " << i;
    // netpbm's IFF reader: the picture, as a PPM (RGB) after a short header.
    Save("ours.iff", Write(image.get(), ".IFF", false));
    // netpbm turns the IFF into a PPM, and ImageMagick then gives it the same raw BGRA layout as
    // 'expected'.
    ASSERT_TRUE(Run("ilbmtoppm ours.iff > ours.ppm && convert ours.ppm -depth 8 BGRA:iff.raw"));
    const std::vector<uint8_t> iff = Load("iff.raw");
    ASSERT_EQ(iff.size(), expected.size());
    for (size_t i = 0; i < iff.size(); ++i)
        if (i % 4 != 3) {
            ASSERT_EQ(iff[i], expected[i]) << "byte " << i;
        }
}

TEST_F(PixosysWithTools, OurReadersTakeOtherProgramsFilesCompressedOrNot)
{
    // ImageMagick's built-in rose picture, forced to exactly 45x31 by the '!' and without alpha,
    // becomes the source of every case.
    ASSERT_TRUE(Run("convert rose: -resize '45x31!' -alpha off rose.ppm"));
    // The reference is ImageMagick's own reading of the PPM, so every case is compared with the
    // same pixels.
    const std::vector<uint8_t> expected = MagickPixels("rose.ppm");
    ASSERT_EQ(expected.size(), 45u * 31 * 4);
    struct Case {
        const char* extension;
        const char* make;  // the command writing "in" from rose.ppm
    };
    // The cases cover RLE and uncompressed TGA, RLE SGI, LZW, Zip and 4-row strips in TIFF (31
    // rows give 8 strips, the last with 3), and compressed and uncompressed IFF.
    const Case cases[] = {
        {".TGA", "convert rose.ppm -orient TopLeft -compress RLE TGA:in"},
        {".TGA", "convert rose.ppm -orient TopLeft -compress None TGA:in"},
        {".BMP", "convert rose.ppm BMP3:in"},
        {".SGI", "convert rose.ppm -compress RLE SGI:in"},
        {".RAS", "convert rose.ppm SUN:in"},
        {".TIF", "convert rose.ppm -compress LZW TIFF:in"},
        {".TIF", "convert rose.ppm -compress Zip TIFF:in"},
        {".TIF", "convert rose.ppm -compress None -define tiff:rows-per-strip=4 TIFF:in"},
        {".IFF", "ppmtoilbm -24if -compress rose.ppm > in"},
        {".IFF", "ppmtoilbm -24if -nocompress rose.ppm > in"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.make);
        // Every command writes the file "in", replacing the file of the case before.
        ASSERT_TRUE(Run(c.make));
        ImagePtr read = Read(Load("in"), c.extension);
        ASSERT_TRUE(read);
        ASSERT_EQ(read->width, 45);
        ASSERT_EQ(read->height, 31);
        // Only B, G and R are compared, because the source has no alpha.
        for (int y = 0; y < 31; ++y)
            for (int x = 0; x < 45; ++x)
                for (int k = 0; k < 3; ++k)
                    ASSERT_EQ(read->rows[y][4 * x + k], expected[size_t(y * 45 + x) * 4 + size_t(k)])
                        << "pixel " << x << "," << y;
    }
}

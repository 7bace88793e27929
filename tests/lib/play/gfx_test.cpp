// Graphics files and the graphics exports on a simulated board: bitmaps
// made by ImageMagick (24-bit rows padded, the core header, the depths and
// compressions refused, sizes that are not positive or pass 32 bits), the
// reader a name's extension picks, the uses a board takes, the line cache's
// window and ring on a tall bitmap, title files and plug-in images through
// the outside libraries; images loaded into store A from a file, memory and
// a pattern, the load record's checks, the frame-store settings a load and
// a read leave, a file's fitness and information.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "include/zardll.h"
#include "include/zarkd.h"
#include "lib/core/zar_connection.h"
#include "lib/core/zar_shared.h"
#include "lib/effects/zar_dib_file.h"
#include "lib/effects/zar_gfx_file.h"
#include "lib/effects/zar_kvt_file.h"
#include "lib/effects/zar_pattern_frame.h"
#include "lib/effects/zar_vii_file.h"
#include "platform/nt/machine.h"
#include "tests/lib/play/board_machine.h"

namespace {

using namespace boardmachine;

// The outside libraries are looked for in the build's library folder.
const bool libraryPath = (::setenv("ZAR_DLL_PATH", GFX_LIBRARY_DIR, 1), true);
// The comma expression lets the environment be registered while statics are initialised, so
// GoogleTest sets up the simulated board machine, with the two drivers named here, before any test
// in this program runs.
const bool registered =
    (::testing::AddGlobalTestEnvironment(new BoardEnvironment("gfx", {"ZARKD", "ZARFSKD"})), true);

// The frame lines of the 525-line board most tests simulate; 576 is passed instead where a
// 625-line board is wanted.
constexpr uint32_t kBoardLines = 486;

std::string HostPath(const std::string& name) { return nt::Machine::Folder() + "/drives/C/gfx/" + name; }
std::string MachinePath(const std::string& name) { return "C:\\gfx\\" + name; }

// ImageMagick, from Debian's package that ./zar setup installs.
::testing::AssertionResult Magick(const std::string& arguments)
{
    // Both tools are checked first, so a machine without ImageMagick fails with a hint instead of
    // a shell error.
    if (std::system("command -v convert >/dev/null 2>&1 && command -v compare >/dev/null 2>&1") != 0)
        return ::testing::AssertionFailure() << "ImageMagick is missing: ./zar setup installs Debian's imagemagick";
    // Commands run from the gfx folder, so pictures are named relative to it; stderr is merged
    // into the test's output.
    const std::string command = "cd '" + HostPath("") + "' && " + arguments + " 2>&1";
    // Any non-zero exit status of the whole command line fails the assertion and shows the
    // command.
    if (std::system(command.c_str()) != 0) return ::testing::AssertionFailure() << "failed: " << command;
    return ::testing::AssertionSuccess();
}

std::vector<uint8_t> ReadHost(const std::string& name)
{
    std::ifstream in(HostPath(name), std::ios::binary);
    // A file that cannot be opened gives an empty vector, which the size checks after each read
    // then catch.
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void WriteHost(const std::string& name, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(HostPath(name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}
// The fields are copied in host byte order, which is the bitmap's little-endian layout on a
// little-endian host; memcpy avoids unaligned stores.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
uint32_t Get32(const std::vector<uint8_t>& b, size_t at)
{
    uint32_t v;
    std::memcpy(&v, &b[at], 4);
    return v;
}

// A bitmap with a 40-byte header: 'bits' 24 or 32, rows bottom-up; pixel
// (x, line) from 'at' (0x00RRGGBB plus alpha in the top byte for 32 bits).
template <class At>
std::vector<uint8_t> Bitmap(uint32_t width, uint32_t height, uint32_t bits, At at)
{
    // Rows round up to a multiple of 4 bytes: 7 pixels at 24 bits are 21 bytes and become 24; 8
    // pixels at 24 bits stay 24.
    const uint32_t stride = ((bits / 8) * width + 3) & ~3u;
    // 54 is the 14-byte file header plus the 40-byte info header; the pixels start right after
    // them.
    std::vector<uint8_t> b(54 + size_t(stride) * height);
    b[0] = 'B';
    b[1] = 'M';
    // Offsets 2 file size, 10 pixel offset, 14 header size, 18 width, 22 height, 26 planes, 28
    // bits per pixel, 34 image size; compression at 30 stays 0.
    Put32(b, 2, uint32_t(b.size()));
    Put32(b, 10, 54);
    Put32(b, 14, 40);
    Put32(b, 18, width);
    Put32(b, 22, height);
    Put16(b, 26, 1);
    Put16(b, 28, uint16_t(bits));
    Put32(b, 34, stride * height);
    for (uint32_t line = 0; line < height; ++line)
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t v = at(x, line);
            std::memcpy(&b[54 + size_t(height - 1 - line) * stride + x * (bits / 8)], &v, bits / 8);
        }
    return b;
}

// The pixels ImageMagick reads from a picture: top line first, B, G, R, A.
std::vector<uint8_t> MagickPixels(const std::string& picture)
{
    // A failed conversion returns an empty vector, which the callers' size assertions report.
    if (!Magick("convert '" + picture + "' -depth 8 BGRA:pixels.raw")) return {};
    return ReadHost("pixels.raw");
}

// BT.601 studio-range Y, Cb, Cr of a full-range colour, rounded.
struct Ycc {
    int y, cb, cr;
};
// The coefficients map full-range 0–255 onto studio range: white (255, 255, 255) gives Y 16 + 219
// = 235 and Cb, Cr 128; red (255, 0, 0) gives Y 81, Cb 90, Cr 240.
Ycc Bt601(int r, int g, int b)
{
    return {int(std::lround(16 + 0.256788 * r + 0.504129 * g + 0.097906 * b)),
            int(std::lround(128 - 0.148223 * r - 0.290993 * g + 0.439216 * b)),
            int(std::lround(128 + 0.439216 * r - 0.367789 * g - 0.071427 * b))};
}

// The process's peak resident memory, in MB.
long PeakMegabytes()
{
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    // On Linux ru_maxrss is in kilobytes; the peak only grows, so a later reading minus an earlier
    // one shows how far it rose in between.
    return use.ru_maxrss / 1024;
}

class GfxFiles : public ::testing::Test {
protected:
    // Every test starts with the gfx folder present, so WriteHost and the cd in Magick succeed.
    void SetUp() override { std::filesystem::create_directories(HostPath("")); }
};

}  // namespace

TEST_F(GfxFiles, A24BitBitmapLoadsWithItsRowsAlignedAndItsCoreFormLoadsAlike)
{
    // 7 pixels x 3 bytes = 21: each row of the file is padded to 24.
    ASSERT_TRUE(Magick("convert rose: -resize '7x5!' -alpha off -type TrueColor BMP3:odd.bmp"));
    // BMP2 writes the 12-byte core header, which the next two lines confirm against offset 14 of
    // each file.
    ASSERT_TRUE(Magick("convert rose: -resize '7x5!' -alpha off -type TrueColor BMP2:core.bmp"));
    ASSERT_EQ(Get32(ReadHost("odd.bmp"), 14), 40u);
    ASSERT_EQ(Get32(ReadHost("core.bmp"), 14), 12u) << "the core header";
    // Both files are checked against the pixels of the 40-byte file, so the core form must decode
    // exactly alike.
    const std::vector<uint8_t> expected = MagickPixels("odd.bmp");
    ASSERT_EQ(expected.size(), 7u * 5 * 4);
    for (const char* name : {"odd.bmp", "core.bmp"}) {
        SCOPED_TRACE(name);
        CDibFile dib(MachinePath(name), kBoardLines);
        ASSERT_TRUE(dib.ReadHeader(false));
        // Before loading, the header reports the file's own form: 24 bits, a padded stride of 24
        // and 24 x 5 = 120 image bytes; biSize is 40 even for the core file.
        EXPECT_EQ(dib.BitsPerPixel(), 24u);
        EXPECT_EQ(dib.Stride(), 24u);
        EXPECT_EQ(dib.InfoHeader().biSize, 40u);
        EXPECT_EQ(dib.InfoHeader().biSizeImage, 120u);
        ASSERT_TRUE(dib.LoadImage());
        EXPECT_EQ(dib.GetState(), CGfxFile::kLoaded);
        // After loading the image is widened to 32 bits, a stride of 7 x 4 = 28 with no padding.
        EXPECT_EQ(dib.BitsPerPixel(), 32u);
        ASSERT_EQ(dib.Stride(), 28u);
        // The loaded buffer keeps bitmap order, bottom line first, so display line 'line' sits in
        // row 4 - line; only B, G and R are compared.
        for (uint32_t line = 0; line < 5; ++line)
            for (uint32_t x = 0; x < 7; ++x)
                for (uint32_t c = 0; c < 3; ++c)
                    ASSERT_EQ(dib.FirstLine()[(4 - line) * 28 + x * 4 + c], expected[(line * 7 + x) * 4 + c])
                        << "line " << line << " x " << x;
        // The fourth byte of a pixel loaded from 24 bits is filled opaque.
        EXPECT_EQ(dib.FirstLine()[3], 255) << "opaque";
    }
}

TEST_F(GfxFiles, OnlyUncompressedOnePlane24Or32BitBitmapsOfPositiveSizeAreTaken)
{
    ASSERT_TRUE(Magick("convert rose: -resize '30x20!' -type Palette -compress None BMP3:p8.bmp"));
    // Offset 28 holds bits per pixel: the palette file is 8 bits and is tried separately below.
    ASSERT_EQ(ReadHost("p8.bmp")[28], 8);
    const std::vector<uint8_t> good = Bitmap(8, 4, 24, [](uint32_t x, uint32_t) { return x * 0x010203; });
    // Each case overwrites one header field of a good 8 x 4 24-bit file; 'bytes' says whether the
    // field is 16 or 32 bits wide.
    struct Case {
        const char* what;
        size_t offset;
        uint32_t value;
        unsigned bytes;
    };
    // Compression 1 is RLE and 3 bit fields; the 40,000 case is refused because 40,000 x 40,000 x
    // 4 = 6,400,000,000 bytes exceeds 4,294,967,295.
    const Case cases[] = {
        {"16 bits", 28, 16, 2},
        {"RLE compression", 30, 1, 4},
        {"bit fields", 30, 3, 4},
        {"two planes", 26, 2, 2},
        {"not BM", 0, 0x4142, 2},
        {"top-down (negative height)", 22, uint32_t(-4), 4},
        {"no width", 18, 0, 4},
        {"negative width", 18, uint32_t(-8), 4},
        {"pixels past 32 bits (40,000 x 40,000 x 4)", 18, 40000, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> b = good;
        if (c.bytes == 2)
            Put16(b, c.offset, uint16_t(c.value));
        else
            Put32(b, c.offset, c.value);
        // The table sets one field only, so the oversize case gets its height set here as well.
        if (std::string(c.what).find("40,000") != std::string::npos) Put32(b, 22, 40000);
        WriteHost("bad.bmp", b);
        CDibFile dib(MachinePath("bad.bmp"), kBoardLines);
        EXPECT_FALSE(dib.ReadHeader(false));
        EXPECT_FALSE(dib.LoadImage());
        // A refused header leaves the reader empty, and a load attempted on it fails too.
        EXPECT_EQ(dib.GetState(), CGfxFile::kEmpty);
    }
    CDibFile palette(MachinePath("p8.bmp"), kBoardLines);
    EXPECT_FALSE(palette.ReadHeader(false)) << "8 bits";
    // 53 bytes are one short of the 54 bytes of headers.
    WriteHost("short.bmp", std::vector<uint8_t>(good.begin(), good.begin() + 53));
    CDibFile tiny(MachinePath("short.bmp"), kBoardLines);
    EXPECT_FALSE(tiny.ReadHeader(false)) << "shorter than its headers";
    // Pixels cut short: the header reads, the image does not load.
    WriteHost("cut.bmp", std::vector<uint8_t>(good.begin(), good.end() - 40));
    CDibFile cut(MachinePath("cut.bmp"), kBoardLines);
    EXPECT_TRUE(cut.ReadHeader(false));
    EXPECT_FALSE(cut.LoadImage());
    // A failed pixel load leaves the reader in the header-read state rather than empty.
    EXPECT_EQ(cut.GetState(), CGfxFile::kHeaderRead);
}

TEST_F(GfxFiles, TheExtensionPicksTheReader)
{
    const std::vector<uint8_t> bitmap = Bitmap(8, 4, 32, [](uint32_t, uint32_t) { return 0xFF000000u; });
    // Every name gets the same bitmap, so only the name decides: extensions match in any case, and
    // only the last one counts, as d.e.bmp shows.
    for (const char* name : {"a.bmp", "b.BMP", "c.bMp", "d.e.bmp", "f.txt", "plain", "x.kvt"}) {
        WriteHost(name, bitmap);
    }
    // One PNG is copied under a title extension and two plug-in extensions, including
    // image.bmp.vii whose last extension wins over the .bmp inside it.
    ASSERT_TRUE(Magick("convert rose: PNG32:title.kvt && cp title.kvt image.VIC && cp title.kvt image.bmp.vii"));
    const struct {
        const char* name;
        int opened;
        uint32_t kind;
    } cases[] = {
        {"a.bmp", 1, kGfxReaderBitmap}, {"b.BMP", 1, kGfxReaderBitmap}, {"c.bMp", 1, kGfxReaderBitmap},
        {"d.e.bmp", 1, kGfxReaderBitmap}, {"f.txt", 0, 0}, {"plain", 0, 0},
        {"title.kvt", 1, kGfxReaderTitle}, {"image.VIC", 1, kGfxReaderPlugin}, {"image.bmp.vii", 1, kGfxReaderPlugin},
        {"x.kvt", 0, 0} /* a bitmap is no title */, {"missing.bmp", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CGfxFileHolder holder;
        // A name set beforehand shows that a successful open replaces it with the file's path.
        holder.name = "earlier";
        ASSERT_EQ(OpenGraphicsFile(kBoardLines, 525, MachinePath(c.name).c_str(), &holder), c.opened);
        if (!c.opened) {
            // A failed open leaves no file in the holder.
            EXPECT_FALSE(holder.file);
            continue;
        }
        EXPECT_EQ(holder.file->ReaderKind(), c.kind);
        EXPECT_EQ(holder.name, MachinePath(c.name));
        // An opened file has already had its header read.
        EXPECT_EQ(holder.file->GetState(), CGfxFile::kHeaderRead);
    }
}

TEST_F(GfxFiles, AnImageFitsTheUsesItsBoardTakes)
{
    const struct {
        uint32_t width, height, lines, use;
        bool fits;
    } cases[] = {
        {720, 486, 486, kGfxUseStill, true},    {720, 487, 486, kGfxUseStill, false},
        {720, 486, 576, kGfxUseStill, false},   {720, 576, 576, kGfxUseStill, true},
        {721, 486, 486, kGfxUseStill, false},   {720, 972, 486, kGfxUseScroll, true},
        {720, 970, 486, kGfxUseScroll, false},  {720, 1001, 486, kGfxUseScroll, false},
        {880, 256, 486, kGfxUseCrawl, true},    {880, 257, 486, kGfxUseCrawl, false},
        {879, 100, 486, kGfxUseCrawl, false},   {3000, 1, 576, kGfxUseCrawl, true},
        {10, 10, 486, 7, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " on " << c.lines << " lines, use " << c.use);
        // Only the headers: FitsUse reads no pixels.
        std::vector<uint8_t> b = Bitmap(1, 1, 32, [](uint32_t, uint32_t) { return 0u; });
        Put32(b, 18, c.width);
        Put32(b, 22, c.height);
        WriteHost("use.bmp", b);
        CDibFile dib(MachinePath("use.bmp"), c.lines);
        // Before ReadHeader nothing fits, whatever the use.
        EXPECT_FALSE(dib.FitsUse(kGfxUseStill)) << "no header read yet";
        ASSERT_TRUE(dib.ReadHeader(false));
        EXPECT_EQ(dib.FitsUse(c.use), c.fits);
    }
}

TEST_F(GfxFiles, TheLineCacheWindowAndRingHoldTheLinesAsked)
{
    // Every line's first pixel names it.
    constexpr uint32_t kHeight = 3000;
    // The low 24 bits of each pixel hold its line number and the top byte is opaque, so any
    // pointer into the cache can be checked with lineAt.
    WriteHost("tall.bmp", Bitmap(16, kHeight, 32, [](uint32_t, uint32_t line) { return 0xFF000000u | line; }));
    CDibFile dib(MachinePath("tall.bmp"), kBoardLines);
    ASSERT_TRUE(dib.ReadHeader(false));
    const uint32_t stride = dib.Stride();
    auto lineAt = [](const uint8_t* p) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        // Masking drops the alpha byte and leaves the line number.
        return v & 0xFFFFFF;
    };

    // Window of 2L = 972 lines, a margin of 243 above the line asked.
    ASSERT_TRUE(dib.PrepareWindow(CGfxFile::kFromTop, 1000, false, 0));
    EXPECT_EQ(dib.WindowFirst(), 757u);
    EXPECT_EQ(dib.WindowEnd(), 1729u);
    const uint8_t* block = dib.WindowLines(1000, 486);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(lineAt(block), 1485u) << "bottom-up: the block's lowest line first";
    EXPECT_EQ(lineAt(block + 485 * stride), 1000u);
    EXPECT_EQ(dib.WindowLines(700, 10), nullptr);
    EXPECT_EQ(dib.WindowLines(1700, 30), nullptr);
    // Held already: kept.
    ASSERT_TRUE(dib.PrepareWindow(CGfxFile::kFromTop, 1200, false, 40));
    EXPECT_EQ(dib.WindowFirst(), 757u);
    // Not held: read again around the line, or from it exactly.
    ASSERT_TRUE(dib.PrepareWindow(CGfxFile::kFromTop, 1300, false, 0));
    EXPECT_EQ(dib.WindowFirst(), 1057u);
    // With the third argument true the window starts on the line itself, and 2500 + 972 = 3472 is
    // cut to the image's 3000 lines.
    ASSERT_TRUE(dib.PrepareWindow(CGfxFile::kFromTop, 2500, true, 0));
    EXPECT_EQ(dib.WindowFirst(), 2500u);
    EXPECT_EQ(dib.WindowEnd(), kHeight) << "up to the image's last line";
    EXPECT_EQ(lineAt(dib.WindowLines(2999, 1)), 2999u);
    ASSERT_TRUE(dib.PrepareWindow(CGfxFile::kFromTop, 100, false, 0));
    EXPECT_EQ(dib.WindowFirst(), 0u) << "the margin stops at the top";
    EXPECT_FALSE(dib.PrepareWindow(CGfxFile::kFromTop, kHeight, false, 0));

    // Ring of 6L = 2,916 lines.
    CDibFile ring(MachinePath("tall.bmp"), kBoardLines);
    ASSERT_TRUE(ring.ReadHeader(false));
    ASSERT_TRUE(ring.StartRing(CGfxFile::kFromBottom, 10));
    EXPECT_EQ(ring.RingLoaded(), 10u);
    EXPECT_EQ(lineAt(ring.RingLines(0, 10)), 2999u) << "from the bottom: streamed line 0 is the last";
    EXPECT_EQ(lineAt(ring.RingLines(9, 1)), 2990u);
    EXPECT_EQ(ring.RingLines(5, 6), nullptr) << "not loaded yet";
    ASSERT_TRUE(ring.StartRing(CGfxFile::kFromTop, 2900));
    ASSERT_TRUE(ring.AdvanceRing(30));
    EXPECT_EQ(ring.RingLoaded(), 2930u);
    EXPECT_EQ(ring.RingLines(10, 4), nullptr) << "overwritten by the lines that wrapped";
    EXPECT_EQ(lineAt(ring.RingLines(2920, 10)), 2920u) << "wrapped to the ring's start";
    EXPECT_EQ(ring.RingLines(2900, 20), nullptr) << "a range across the ring's end";
    EXPECT_EQ(lineAt(ring.RingLines(2900, 16)), 2900u);
    ASSERT_TRUE(ring.AdvanceRing(500));
    // Advancing 500 from 2930 would reach 3430; the lines wanted stop at the image's 3000.
    EXPECT_EQ(ring.RingWanted(), kHeight) << "no further than the image";
    EXPECT_EQ(lineAt(ring.RingLines(2999, 1)), 2999u);
}

TEST_F(GfxFiles, TitlesAndPluginImagesAreReadThroughTheOutsideLibraries)
{
    // Sizes chosen for each use: a 720 x 486 still, a 900 x 100 crawl, a 720 x 1152 scroll and a
    // 64 x 48 JPEG plug-in photo.
    ASSERT_TRUE(Magick("convert rose: -resize '720x486!' PNG32:still.kvt"));
    ASSERT_TRUE(Magick("convert rose: -resize '900x100!' PNG32:crawl.kvt"));
    ASSERT_TRUE(Magick("convert rose: -resize '720x1152!' PNG32:scroll.vii"));
    ASSERT_TRUE(Magick("convert rose: -resize '64x48!' -quality 95 JPG:photo.icg"));
    const std::vector<uint8_t> still = MagickPixels("still.kvt");
    const std::vector<uint8_t> scroll = MagickPixels("scroll.vii");

    CGfxFileHolder title;
    ASSERT_EQ(OpenGraphicsFile(kBoardLines, 525, MachinePath("still.kvt").c_str(), &title), 1);
    uint32_t use = 0;
    ASSERT_TRUE(title.file->GetUse(&use, false));
    EXPECT_EQ(use, kGfxUseStill);
    EXPECT_TRUE(title.file->FitsUse(use));
    ASSERT_TRUE(title.file->LoadImage());
    // The title is loaded at 32 bits: 720 x 486 x 4 = 1,399,680 bytes, the size of ImageMagick's
    // BGRA pixels.
    ASSERT_EQ(title.file->ImageBytes(), still.size());
    // The title library hands the bottom line first.
    EXPECT_EQ(std::memcmp(title.file->FirstLine(), &still[485 * 2880], 2880), 0);
    EXPECT_EQ(std::memcmp(title.file->FirstLine() + 485 * 2880, &still[0], 2880), 0);

    // Opening again into the same holder replaces its file with the crawl title.
    ASSERT_EQ(OpenGraphicsFile(kBoardLines, 525, MachinePath("crawl.kvt").c_str(), &title), 1);
    ASSERT_TRUE(title.file->GetUse(&use, false));
    EXPECT_EQ(use, kGfxUseCrawl);

    // A plug-in scroll on a 625-line board: read a frame at a time, top line first.
    CViiFile vii(MachinePath("scroll.vii"), 576, 625);
    ASSERT_TRUE(vii.ReadHeader(false));
    ASSERT_TRUE(vii.GetUse(&use, false));
    EXPECT_EQ(use, kGfxUseScroll);
    // 1152 lines are exactly two 576-line frames, so the reader takes whole frames; on a 486-line
    // board below, 1152 is no multiple and the library's 64 lines are used.
    EXPECT_EQ(vii.LinesPerRead(), 576u) << "1,152 lines: whole frames";
    ASSERT_TRUE(vii.LoadImage());
    // Plug-in images come top line first, so the whole buffer matches ImageMagick's rows
    // unflipped, unlike the title above.
    EXPECT_EQ(std::memcmp(vii.FirstLine(), scroll.data(), scroll.size()), 0);
    CViiFile ntsc(MachinePath("scroll.vii"), kBoardLines, 525);
    ASSERT_TRUE(ntsc.ReadHeader(false));
    EXPECT_EQ(ntsc.LinesPerRead(), 64u) << "the library's own read size";
    // A window starting exactly at 600 runs to the image's end, since 600 + 972 passes 1152; both
    // ends are checked against the top-first rows.
    ASSERT_TRUE(ntsc.PrepareWindow(CGfxFile::kFromTop, 600, true, 0));
    EXPECT_EQ(std::memcmp(ntsc.WindowLines(1151, 1), &scroll[1151 * 2880], 2880), 0);
    EXPECT_EQ(std::memcmp(ntsc.WindowLines(600, 1), &scroll[600 * 2880], 2880), 0);

    CGfxFileHolder photo;
    ASSERT_EQ(OpenGraphicsFile(kBoardLines, 525, MachinePath("photo.icg").c_str(), &photo), 1);
    EXPECT_EQ(photo.file->Width(), 64u);
    EXPECT_EQ(photo.file->Height(), 48u);
    ASSERT_TRUE(photo.file->GetUse(&use, false));
    EXPECT_EQ(use, kGfxUseStill);
    // A 64 x 48 photo is classed a still but does not fit the 720 x 486 frame.
    EXPECT_FALSE(photo.file->FitsUse(use));

    uint32_t version[2];
    // Each call fills the two-word array from the library loaded through ZAR_DLL_PATH; the test
    // pins the values they report.
    ImagePluginVersion(version);
    EXPECT_EQ(version[0], 0x20000u);
    EXPECT_EQ(version[1], 0x50003u);
    TitleLibraryVersion(version);
    EXPECT_EQ(version[0], 0x30002u);
    EXPECT_EQ(version[1], 0xEu);
}

// ---- The exports ----

namespace {

class GfxExports : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(HostPath(""));
        // Every export test opens board 0 and stops there if it cannot; TearDown closes it.
        ASSERT_EQ(ZarDcOpen(0, &board_), ZAR_OK);
    }
    void TearDown() override { ZarDcClose(board_); }
    // Fx reaches the simulated effects units of the first board, through which the stores and the
    // programme are inspected.
    static sim::EffectUnits& Fx() { return hardware.boards[0]->Effects(); }
    // Shared returns board 0's shared record by reference, so a test can change the standard the
    // exports see.
    static ZAR_BOARD_SHARED& Shared() { return *ZarSharedBoard(ZarSharedView(), 0); }
    // Display line 'line' of store A's first buffer, pixel x.
    static uint32_t StoreA(uint32_t x, uint32_t line)
    {
        // The first field holds a 525-line frame's odd lines.
        const uint32_t base = (line & 1) ? 0 : sim::fx::kSecondFieldPixels;
        return Fx().StorePixel(0, 0, base + (line / 2) * 720 + x);
    }
    // A load into store A's first buffer (selection 2).
    static ZAR_GFX_LOAD_IMAGE Record(uint32_t source)
    {
        ZAR_GFX_LOAD_IMAGE r{};
        r.Words[0] = source;
        // Every other word starts at zero, so each test sets only the words its case needs.
        r.Words[1] = 2;
        return r;
    }
    // The records carry addresses as 32-bit words, so a pointer is cut to its low 32 bits.
    static uint32_t Address(const void* p) { return uint32_t(uintptr_t(p)); }

    ZAR_BOARD board_ = nullptr;
};

}  // namespace

TEST_F(GfxExports, TheLoadRecordIsCheckedBeforeAnythingIsSent)
{
    const std::string name = MachinePath("none.txt");
    // Three bytes under an extension no reader takes: only the source 0 case reaches the file and
    // fails in the driver.
    WriteHost("none.txt", {1, 2, 3});
    const struct {
        const char* what;
        uint32_t source, selector, channel, result, alpha, pattern;
        int32_t expected;
    } cases[] = {
        {"source 7", 7, 2, 0, 0, 0, 0, ZAR_E_BAD_ARGUMENT},
        {"selector 4", 2, 4, 0, 0, 0, 0, ZAR_E_BAD_ARGUMENT},
        {"channel 2", 2, 2, 2, 0, 0, 0, ZAR_E_BAD_ARGUMENT},
        {"source 3 on channel 0", 3, 2, 0, 0, 0, 0, ZAR_E_BAD_ARGUMENT},
        {"source 6 on channel 0", 6, 2, 0, 0, 0, 0, ZAR_E_BAD_ARGUMENT},
        {"a result triple on channel 0", 2, 2, 0, 1, 0, 0, ZAR_E_BAD_ARGUMENT},
        {"pattern alpha mode 4", 2, 2, 0, 0, 4, 0, ZAR_E_BAD_ARGUMENT},
        {"pattern 38", 2, 2, 0, 0, 0, 38, ZAR_E_BAD_ARGUMENT},
        {"a file no reader takes", 0, 2, 0, 0, 0, 0, ZAR_E_DRIVER},
        {"no header (source 1)", 1, 2, 0, 0, 0, 0, ZAR_E_BAD_ARGUMENT},
    };
    // Words 1, 2, 3, 11, 12 and 14 carry the selector, channel, file name, pattern, pattern alpha
    // mode and result triple; each case spoils one or a combination and expects a refusal before
    // any transfer.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ZAR_GFX_LOAD_IMAGE r = Record(c.source);
        r.Words[1] = c.selector;
        r.Words[2] = c.channel;
        r.Words[3] = Address(name.c_str());
        r.Words[11] = c.pattern;
        r.Words[12] = c.alpha;
        r.Words[14] = c.result;
        EXPECT_EQ(ZarGfxLoadImage(board_, &r), c.expected);
    }
    // A null record is refused as a bad argument too.
    EXPECT_EQ(ZarGfxLoadImage(board_, nullptr), ZAR_E_BAD_ARGUMENT);
}

TEST_F(GfxExports, A24BitBitmapFileLoadsIntoStoreAAsImageMagickDrawsIt)
{
    ASSERT_TRUE(Magick("convert rose: -resize '720x486!' -alpha off -type TrueColor BMP3:still.bmp"));
    const std::string name = MachinePath("still.bmp");
    ZAR_GFX_LOAD_IMAGE r = Record(0);
    r.Words[3] = Address(name.c_str());
    ASSERT_EQ(ZarGfxLoadImage(board_, &r), ZAR_OK);
    // The export works on its own copy: the source word in the caller's record is still 0
    // afterwards.
    EXPECT_EQ(r.Words[0], 0u) << "the caller's record keeps its source";
    // The store holds the picture as the board shows it: BT.601 of the
    // colours ImageMagick reads from the file, line for line.
    const std::vector<uint8_t> rgb = MagickPixels("still.bmp");
    ASSERT_EQ(rgb.size(), 720u * 486 * 4);
    int worst = 0;
    for (uint32_t line = 0; line < 486; ++line)
        for (uint32_t x = 0; x < 720; x += 2) {
            const uint8_t* p = &rgb[(size_t(line) * 720 + x) * 4];
            const Ycc want = Bt601(p[2], p[1], p[0]);
            const uint32_t got = StoreA(x, line);
            // Each store word holds Cb in its low byte, then Y, then Cr, with alpha in the top
            // byte.
            worst = std::max({worst, std::abs(int(got & 0xFF) - want.cb), std::abs(int(got >> 8 & 0xFF) - want.y),
                              std::abs(int(got >> 16 & 0xFF) - want.cr)});
        }
    // A tolerance of 2 allows for rounding between the board's conversion and the rounded BT.601
    // reference.
    EXPECT_LE(worst, 2) << "largest difference from BT.601 of the file's colours";
    EXPECT_EQ(StoreA(0, 0) >> 24, 255u) << "24 bits loaded opaque";
}

TEST_F(GfxExports, AnImageInMemoryNeedsPixelsForWidthTimesHeightTimesFour)
{
    // Each pixel word carries its line in bits 8–15 and its x in bits 0–7, with alpha 0x80 on top,
    // so the store's words can be traced back to their place.
    const std::vector<uint8_t> b = Bitmap(64, 10, 32, [](uint32_t x, uint32_t line) { return 0x80000000u | line << 8 | x; });
    BITMAPINFOHEADER header;
    std::memcpy(&header, &b[14], sizeof header);
    // A vector of 32-bit words guarantees the pixel array is 4-byte aligned; 64 x 4 = 256-byte
    // rows need no padding, so the file's rows copy straight across.
    std::vector<uint32_t> pixels(64 * 10);  // the board moves whole words: aligned
    std::memcpy(pixels.data(), &b[54], pixels.size() * 4);
    ZAR_GFX_LOAD_IMAGE r = Record(1);
    r.Words[5] = Address(&header);
    r.Words[6] = 1;   // bottom line first
    r.Words[7] = 17;  // the words as the store keeps them
    r.Words[10] = Address(pixels.data());
    // 64 x 10 x 4 = 2560; a size of 2559 is one byte short of what the board reads.
    header.biSizeImage = 64 * 10 * 4 - 1;
    EXPECT_EQ(ZarGfxLoadImage(board_, &r), ZAR_E_BAD_ARGUMENT) << "a size below what the board reads";
    header.biSizeImage = 64 * 10 * 4;
    r.Words[10] = 0;
    EXPECT_EQ(ZarGfxLoadImage(board_, &r), ZAR_E_BAD_ARGUMENT) << "no pixels";
    r.Words[10] = Address(pixels.data());
    // 65,536 x 65,536 x 4 = 17,179,869,184, past 32 bits, so even the largest biSizeImage cannot
    // make the header valid.
    header.biWidth = 0x10000;
    header.biHeight = 0x10000;
    header.biSizeImage = 0xFFFFFFFF;
    EXPECT_EQ(ZarGfxLoadImage(board_, &r), ZAR_E_BAD_ARGUMENT) << "width x height x 4 past 32 bits";
    header.biWidth = 64;
    header.biHeight = 10;
    header.biSizeImage = 64 * 10 * 4;
    ASSERT_EQ(ZarGfxLoadImage(board_, &r), ZAR_OK);
    EXPECT_EQ(StoreA(5, 0), 0x80000005u);
    EXPECT_EQ(StoreA(63, 9), 0x80000900u | 63);
}

TEST_F(GfxExports, APatternLoadsAsTheRenderedFrame)
{
    ZAR_GFX_LOAD_IMAGE r = Record(2);
    // Words 11 and 12 choose pattern 2 and its horizontal alpha mode; no file or header is needed.
    r.Words[11] = 2;
    r.Words[12] = kPatternAlphaHorizontal;
    ASSERT_EQ(ZarGfxLoadImage(board_, &r), ZAR_OK);
    CPatternFrame expected;
    // The expected frame is rendered directly with the same lines, pattern and alpha mode, then
    // compared with the store.
    ASSERT_TRUE(expected.Render(kBoardLines, 2, 0, kPatternAlphaHorizontal));
    // The pattern's bands from the top: its first row is the top line.
    for (uint32_t line : {0u, 1u, 200u, 323u, 324u, 363u, 364u, 485u})
        for (uint32_t x : {0u, 255u, 256u, 719u}) {
            uint32_t pixel;
            // The rendered frame's row index is the display line itself, so no flip is applied.
            std::memcpy(&pixel, expected.Frame() + line * kPatternLineBytes + x * 4, 4);
            ASSERT_EQ(StoreA(x, line), pixel) << "line " << line << " x " << x;
        }
}

TEST_F(GfxExports, TheFrameStoreSettingsAreClearedForALoadUnlessOptionBit0)
{
    WriteHost("small.bmp", Bitmap(8, 4, 32, [](uint32_t, uint32_t) { return 0xFF102030u; }));
    const std::string name = MachinePath("small.bmp");
    ZAR_GFX_LOAD_IMAGE r = Record(0);
    r.Words[3] = Address(name.c_str());
    for (uint32_t options : {1u, 0u}) {
        SCOPED_TRACE(testing::Message() << "options " << options);
        // The settings are written afresh on each pass, so each option value starts from the same
        // 100 and 10 in words 2 and 3.
        ZAR_GFX_FRAMESTORE set{{1, 0, 100, 10, 1, 0, 0, 0, 1}};
        ASSERT_EQ(ZarGfxSetFramestore(board_, &set), ZAR_OK);
        ASSERT_EQ(ZarGfxLoadImageEx(board_, &r, options), ZAR_OK);
        ZAR_GFX_FRAMESTORE after{};
        ASSERT_EQ(ZarGfxGetFramestore(board_, &after), ZAR_OK);
        // With option bit 0 set, words 2 and 3 survive the load; with it clear, the load resets
        // them to zero.
        EXPECT_EQ(after.Words[2], options ? 100u : 0u);
        EXPECT_EQ(after.Words[3], options ? 10u : 0u);
    }
}

TEST_F(GfxExports, AFileFitsTheBoardsStandardAndGivesItsInformation)
{
    WriteHost("frame.bmp", Bitmap(720, 486, 24, [](uint32_t x, uint32_t) { return x; }));
    const std::string frame = MachinePath("frame.bmp"), missing = MachinePath("missing.bmp");
    uint32_t use = 99;
    EXPECT_EQ(ZarGfxIsValidFormat(board_, const_cast<char*>(frame.c_str()), &use), 1);
    EXPECT_EQ(use, kGfxUseStill);
    // A null use pointer is accepted; only the 1 or 0 answer is given.
    EXPECT_EQ(ZarGfxIsValidFormat(board_, const_cast<char*>(frame.c_str()), nullptr), 1) << "no answer wanted";
    use = 99;
    EXPECT_EQ(ZarGfxIsValidFormat(board_, const_cast<char*>(missing.c_str()), &use), 0);
    // A missing file returns 0 and leaves the caller's use untouched.
    EXPECT_EQ(use, 99u);
    {
        // The same file on a 625-line board.
        ZAR_BOARD_SHARED& s = Shared();
        const uint32_t standard = s.Standard, lines = s.FrameLines;
        // The shared record is changed directly to a 625-line, 576-line frame, so the same 720 x
        // 486 file no longer fits.
        s.Standard = 625;
        s.FrameLines = 576;
        EXPECT_EQ(ZarGfxIsValidFormat(board_, const_cast<char*>(frame.c_str()), &use), 0);
        // The use is still written when the file does not fit the board.
        EXPECT_EQ(use, kGfxUseStill);
        // The board's own values are put back; EXPECT does not return early, so the restore always
        // runs.
        s.Standard = standard;
        s.FrameLines = lines;
    }

    BITMAPINFOHEADER info{};
    ASSERT_EQ(ZarGfxGetFileInfo(board_, const_cast<char*>(frame.c_str()), &info), ZAR_OK);
    EXPECT_EQ(info.biSize, 40u);
    EXPECT_EQ(info.biWidth, 720);
    EXPECT_EQ(info.biHeight, 486);
    EXPECT_EQ(info.biPlanes, 1);
    EXPECT_EQ(info.biBitCount, 24);
    EXPECT_EQ(info.biCompression, 0u);
    // 720 x 3 = 2160 bytes per 24-bit row, no padding, times 486 lines gives 1,049,760.
    EXPECT_EQ(info.biSizeImage, 2160u * 486);
    EXPECT_EQ(ZarGfxGetFileInfo(board_, const_cast<char*>(missing.c_str()), &info), ZAR_E_DRIVER);
    EXPECT_EQ(ZarGfxGetFileInfo(board_, const_cast<char*>(frame.c_str()), nullptr), ZAR_E_BAD_ARGUMENT);
}

TEST_F(GfxExports, AFrameStoreReadIsCheckedFillsItsHeaderAndPutsTheSettingsBack)
{
    // 2880 x 486 bytes hold a full 32-bit frame, the largest a read here can write.
    std::vector<uint8_t> fill(2880 * 486), second(2880 * 486);
    BITMAPINFOHEADER header{};
    // The record's six words are the field choice, store, format and the addresses of the header
    // and the one or two destinations.
    auto read = [&](uint32_t fields, uint32_t store, uint32_t format, void* h, void* f, void* s) {
        ZAR_FRAMESTORE_READ r{fields, store, format, Address(h), Address(f), Address(s)};
        return ZarGfxReadFramestore(board_, &r);
    };
    const struct {
        const char* what;
        uint32_t fields, store, format;
        void *header, *fill, *second;
    } refused[] = {
        {"fields 3", 3, 1, 0, &header, fill.data(), nullptr},
        {"store 0", 0, 0, 0, &header, fill.data(), nullptr},
        {"store 3", 0, 3, 0, &header, fill.data(), nullptr},
        {"format 2", 0, 1, 2, &header, fill.data(), nullptr},
        {"fields 1 with 24 bits", 1, 1, 1, &header, fill.data(), nullptr},
        {"no header", 0, 1, 0, nullptr, fill.data(), nullptr},
        {"no destination", 0, 1, 0, &header, nullptr, nullptr},
        {"both fields without a second destination", 2, 1, 0, &header, fill.data(), nullptr},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(read(c.fields, c.store, c.format, c.header, c.fill, c.second), ZAR_E_BAD_ARGUMENT);
    }
    ZAR_GFX_FRAMESTORE set{{1, 0, 100, 10, 1, 0, 0, 0, 3}}, before{}, after{};
    ASSERT_EQ(ZarGfxSetFramestore(board_, &set), ZAR_OK);
    ASSERT_EQ(ZarGfxGetFramestore(board_, &before), ZAR_OK);
    // A 24-bit read of one full frame reports 720 x 486 with a 2160-byte row.
    ASSERT_EQ(read(0, 1, 1, &header, fill.data(), nullptr), ZAR_OK);
    EXPECT_EQ(header.biWidth, 720);
    EXPECT_EQ(header.biHeight, 486);
    EXPECT_EQ(header.biBitCount, 24);
    EXPECT_EQ(header.biSizeImage, 2160u * 486);
    // Reading both fields in format 17 reports 32 bits, 2880 bytes per row, and fills both
    // destinations.
    ASSERT_EQ(read(2, 2, 17, &header, fill.data(), second.data()), ZAR_OK);
    EXPECT_EQ(header.biBitCount, 32);
    EXPECT_EQ(header.biSizeImage, 2880u * 486);
    ASSERT_EQ(ZarGfxGetFramestore(board_, &after), ZAR_OK);
    // The frame-store settings read after both reads are byte for byte those set before them.
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
}

// Four bands, red, green, blue and white from the top, their edges on odd
// lines (121, 243, 365), so that a picture upside down or with the lines of
// a pair swapped shows at each edge. Each ImageMagick file of it, loaded
// into store A and into store B, is on the board as ImageMagick decodes it:
// the programme field by field (store A keyed in full by the downstream key,
// then store B by the DVE layer), and a frame-store read of store B, all in
// BT.601 of the decoded colours.
TEST_F(GfxExports, ImageMagickFilesLandUprightInOrderAndInTheirColoursInBothStores)
{
    ASSERT_TRUE(Magick("convert -size 720x121 xc:red -size 720x122 xc:lime xc:blue -size 720x121 xc:white -append "
                       "bands.png"));
    const struct {
        const char* name;
        const char* convert;  // ImageMagick's output options and format
    } files[] = {
        {"b24.bmp", "-alpha off -type TrueColor BMP3:"},
        {"b32.bmp", "-alpha set -define bmp3:alpha=true BMP3:"},
        {"core.bmp", "-alpha off -type TrueColor BMP2:"},
        {"title.kvt", "PNG32:"},
        {"plugin.vii", "PNG32:"},
        {"plugin.icg", "-quality 100 -sampling-factor 1x1 JPG:"},
    };
    CBoardConnection connection(0);
    // The connection opens the board's device handle, through which setKey sends its controls.
    ASSERT_NE(connection.m_hBoard, INVALID_HANDLE_VALUE);
    auto setKey = [&](uint32_t code, uint8_t level) {
        uint8_t key[11] = {};
        key[0] = 4 << 3;  // the downstream key's source: store A (the DVE layer carries store B)
        key[10] = level;
        DWORD returned = 0;
        // The 11-byte record sends the source in byte 0 and the level in byte 10; the call reports
        // success as non-zero.
        return DeviceIoControl(connection.m_hBoard, code, key, sizeof key, nullptr, 0, &returned, nullptr) != 0;
    };
    // Both loaded into buffer 2, which read mode 1 shows. (A load switches a
    // store away from the buffer it writes.)
    ZAR_GFX_FRAMESTORE show{{1, 0, 0, 0, 1, 0, 0, 0, 3}};
    // The master fade at 255 passes the full picture to the programme.
    ASSERT_EQ(ZarMixSetMasterFade(board_, 255), ZAR_OK);  // the full picture
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        ASSERT_TRUE(Magick(std::string("convert bands.png ") + f.convert + f.name));
        // Expectations come from ImageMagick's decode of each file, not from the pure band
        // colours, so lossy formats are judged by what they hold.
        const std::vector<uint8_t> rgb = MagickPixels(f.name);
        ASSERT_EQ(rgb.size(), 720u * 486 * 4);
        auto want = [&](uint32_t x, uint32_t line) {
            const uint8_t* p = &rgb[(size_t(line) * 720 + x) * 4];
            return Bt601(p[2], p[1], p[0]);
        };
        const std::string name = MachinePath(f.name);
        // Channel 0 then channel 1: the same file goes into both stores.
        for (uint32_t channel : {0u, 1u}) {
            ZAR_GFX_LOAD_IMAGE r = Record(0);
            r.Words[1] = 1;  // buffer 2
            r.Words[2] = channel;
            r.Words[3] = Address(name.c_str());
            ASSERT_EQ(ZarGfxLoadImage(board_, &r), ZAR_OK) << "channel " << channel;
        }
        // The show settings are applied after both loads, because a load switches a store away
        // from the buffer it writes.
        ASSERT_EQ(ZarGfxSetFramestore(board_, &show), ZAR_OK);
        Sleep(200);  // a dozen fields: the live input must not be grabbed over store B's image

        // The programme: a parity-1 field carries the 525-line frame's odd
        // lines, a parity-0 field its even ones.
        const struct {
            const char* store;
            uint32_t downstream, dve;
        } layers[] = {{"store A", 255, 0}, {"store B", 0, 255}};
        for (const auto& layer : layers) {
            // Downstream 255 with the DVE at 0 puts store A on the programme; 0 and 255 put store
            // B there.
            ASSERT_TRUE(setKey(IOCTL_ZAR_MIX_SET_DOWN_STREAM_KEY, uint8_t(layer.downstream)));
            ASSERT_TRUE(setKey(IOCTL_ZAR_MIX_SET_DVE, uint8_t(layer.dve)));
            // The pause lets the new key levels reach the programme's fields before they are read.
            Sleep(100);
            for (int parity = 0; parity < 2; ++parity) {
                const sim::VideoField& field = Fx().Programme().Field(0, parity);
                for (uint32_t l = 0; l < 243; ++l) {
                    const uint32_t line = 2 * l + (parity == 1 ? 1 : 0);
                    for (uint32_t x : {0u, 200u, 360u, 718u}) {
                        const Ycc w = want(x, line);
                        // Y has one sample per pixel, 720 per row; Cb and Cr one per pixel pair,
                        // 360 per row, hence x / 2.
                        const int y = field.Y()[l * 720 + x], cb = field.Cb()[l * 360 + x / 2],
                                  cr = field.Cr()[l * 360 + x / 2];
                        ASSERT_LE(std::max({std::abs(y - w.y), std::abs(cb - w.cb), std::abs(cr - w.cr)}), 2)
                            << layer.store << " on the programme, line " << line << " x " << x << ": Y " << y
                            << " Cb " << cb << " Cr " << cr << ", wanted " << w.y << " " << w.cb << " " << w.cr;
                    }
                }
            }
        }

        // Store B read back as Cb, Y, Cr, A, bottom line first.
        std::vector<uint8_t> back(2880 * 486);
        BITMAPINFOHEADER header{};
        ZAR_FRAMESTORE_READ read{0, 1, ZAR_FS_FORMAT_CBYCRA, Address(&header), Address(back.data()), 0};
        ASSERT_EQ(ZarGfxReadFramestore(board_, &read), ZAR_OK);
        for (uint32_t line = 0; line < 486; ++line)
            for (uint32_t x : {0u, 1u, 200u, 360u, 719u}) {
                // The read comes back bottom line first as Cb, Y, Cr, A, so display line 'line' is
                // row 485 - line.
                const uint8_t* p = &back[(size_t(485 - line) * 720 + x) * 4];
                const Ycc w = want(x, line);
                ASSERT_LE(std::max({std::abs(p[1] - w.y), std::abs(p[0] - w.cb), std::abs(p[2] - w.cr)}), 2)
                    << "store B line " << line << " x " << x << ": Y " << int(p[1]) << " Cb " << int(p[0]) << " Cr "
                    << int(p[2]) << ", wanted " << w.y << " " << w.cb << " " << w.cr;
            }
    }
    // Both keys go back to zero so later tests see no keying.
    EXPECT_TRUE(setKey(IOCTL_ZAR_MIX_SET_DOWN_STREAM_KEY, 0));
    EXPECT_TRUE(setKey(IOCTL_ZAR_MIX_SET_DVE, 0));
}

// Headers that claim more than their file holds, or sizes that are not
// positive: every reader refuses them with -1 before allocating anything
// for their pixels, and the process goes on.
TEST_F(GfxExports, HostileBitmapHeadersAreRefusedWithoutTheirMemory)
{
    auto header = [](int32_t width, int32_t height, uint16_t bits, size_t pixelBytes) {
        // The pixel bytes, if any, are filled with 0x40; compression and image size are left 0, so
        // only width, height and the file's length decide the outcome.
        std::vector<uint8_t> b(54 + pixelBytes, 0x40);
        b[0] = 'B';
        b[1] = 'M';
        Put32(b, 2, uint32_t(b.size()));
        Put32(b, 10, 54);
        Put32(b, 14, 40);
        Put32(b, 18, uint32_t(width));
        Put32(b, 22, uint32_t(height));
        Put16(b, 26, 1);
        Put16(b, 28, bits);
        Put32(b, 30, 0);
        Put32(b, 34, 0);
        return b;
    };
    const struct {
        const char* what;
        std::vector<uint8_t> file;
    } cases[] = {
        {"a crawl of 2,700,000 x 200 x 32 in 54 bytes", header(2700000, 200, 32, 0)},
        {"23,000 x 23,000 x 32 in 54 bytes", header(23000, 23000, 32, 0)},
        {"negative width", header(-720, 486, 24, 720 * 486 * 3)},
        {"negative height", header(720, -486, 24, 720 * 486 * 3)},
        {"zero width", header(0, 486, 24, 0)},
        {"zero height", header(720, 0, 24, 0)},
        {"24 bits, half the pixels", header(720, 486, 24, 720 * 243 * 3)},
        {"32 bits, one byte short", header(720, 486, 32, 720 * 486 * 4 - 1)},
    };
    const long before = PeakMegabytes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteHost("hostile.bmp", c.file);
        const std::string name = MachinePath("hostile.bmp");
        CDibFile dib(name, kBoardLines);
        // LoadImage without ReadHeader must refuse the file on its own.
        EXPECT_FALSE(dib.LoadImage());
        ZAR_GFX_LOAD_IMAGE r = Record(0);
        r.Words[3] = Address(name.c_str());
        // The export refuses the same files, reporting a driver error.
        EXPECT_EQ(ZarGfxLoadImage(board_, &r), ZAR_E_DRIVER);
    }
    // The two large claims would need about 2 GB each; a rise in peak resident memory under 64 MB
    // shows none of their pixel blocks was filled.
    EXPECT_LT(PeakMegabytes() - before, 64) << "peak memory grew (MB), from " << before;
}

// A JPEG plug-in image cut off halfway is damaged: it neither passes as a
// valid file nor loads with its missing half grey.
TEST_F(GfxExports, ATruncatedJpegImageIsRefused)
{
    ASSERT_TRUE(Magick("convert rose: -resize '720x486!' -quality 90 JPG:whole.icg"));
    std::vector<uint8_t> bytes = ReadHost("whole.icg");
    // The file is cut to half its length, losing the JPEG's lower half and its end.
    bytes.resize(bytes.size() / 2);
    WriteHost("half.icg", bytes);
    for (const char* file : {"whole.icg", "half.icg"}) {
        SCOPED_TRACE(file);
        const bool whole = std::string(file) == "whole.icg";
        // A non-const string is used because ZarGfxIsValidFormat takes a char*, which data() gives
        // in C++17.
        std::string name = MachinePath(file);
        uint32_t use = 0;
        // Validity is judged on the whole stream: the whole file passes, the cut one is rejected
        // as invalid.
        EXPECT_EQ(ZarGfxIsValidFormat(board_, name.data(), &use), whole ? 1 : 0);
        ZAR_GFX_LOAD_IMAGE r = Record(0);
        r.Words[3] = Address(name.c_str());
        // Loading follows the same rule: the whole file loads, the cut one fails in the driver
        // instead of loading with a grey half.
        EXPECT_EQ(ZarGfxLoadImage(board_, &r), whole ? ZAR_OK : ZAR_E_DRIVER);
    }
}

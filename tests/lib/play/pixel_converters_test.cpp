// The line converters between board field lines and host images: the
// values they must give exactly, line ends, clamping, keys and alpha; and
// ZarYUVToRGB, which runs the 24-bit converter a row at a time.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <cstdint>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "include/zardll.h"
#include "lib/core/zar_pixel_converters.h"

namespace {

constexpr uint32_t kPixels = 720;

using Bytes = std::vector<uint8_t>;

// A 24-bit line whose pixel x is colour(x), as B, G, R.
template <class Colour>
Bytes RgbLine(Colour colour)
{
    Bytes line(kPixels * 3);
    for (uint32_t x = 0; x < kPixels; ++x) {
        const std::array<uint8_t, 3> c = colour(x);
        for (int i = 0; i < 3; ++i) line[3 * x + i] = c[i];
    }
    return line;
}

// A board line of one group repeated.
Bytes BoardLine(uint8_t cb, uint8_t y0, uint8_t cr, uint8_t y1)
{
    Bytes line(kPixels * 2);
    for (uint32_t k = 0; k < kPixels / 2; ++k) {
        line[4 * k] = cb;
        line[4 * k + 1] = y0;
        line[4 * k + 2] = cr;
        line[4 * k + 3] = y1;
    }
    return line;
}

Bytes ToRgb(const Bytes& board, uint32_t lines = 1)
{
    Bytes out(kPixels * 3 * lines);
    ConvertYuvFieldToRgb(board.data(), out.data(), kPixels * 2, lines);
    return out;
}

}  // namespace

TEST(PixelConverters, PrimaryColoursImportToTheirStudioValues)
{
    struct Case {
        const char* name;
        std::array<uint8_t, 3> bgr;
        uint8_t y, cb, cr;
    } cases[] = {
        {"red", {0, 0, 255}, 82, 90, 240},     {"green", {0, 255, 0}, 145, 54, 34},
        {"blue", {255, 0, 0}, 41, 240, 110},   {"black", {0, 0, 0}, 16, 128, 128},
        {"white", {255, 255, 255}, 235, 128, 128},
    };
    for (const Case& c : cases) {
        const Bytes rgb = RgbLine([&](uint32_t) { return c.bgr; });
        Bytes bgra(kPixels * 4), board(kPixels * 2), fromBgra(kPixels * 2);
        for (uint32_t x = 0; x < kPixels; ++x) {
            for (int i = 0; i < 3; ++i) bgra[4 * x + i] = rgb[3 * x + i];
            bgra[4 * x + 3] = uint8_t(x);  // alpha does not enter the fill
        }
        ConvertRgbToYuvField(rgb.data(), board.data(), kPixels * 3, 1);
        ConvertBgraToYuvField(bgra.data(), fromBgra.data(), kPixels * 4, 1);
        EXPECT_EQ(fromBgra, board) << c.name;
        for (uint32_t k = 0; k < kPixels / 2; ++k) {
            ASSERT_EQ(board[4 * k], c.cb) << c.name << " group " << k;
            ASSERT_EQ(board[4 * k + 1], c.y) << c.name;
            ASSERT_EQ(board[4 * k + 2], c.cr) << c.name;
            ASSERT_EQ(board[4 * k + 3], c.y) << c.name;
        }
    }
}

TEST(PixelConverters, ChromaComesFromTheEvenPixelAlone)
{
    // Red on even pixels, blue on odd ones: red's chroma, each pixel's luma.
    const Bytes rgb = RgbLine([](uint32_t x) {
        return x % 2 ? std::array<uint8_t, 3>{255, 0, 0} : std::array<uint8_t, 3>{0, 0, 255};
    });
    Bytes board(kPixels * 2);
    ConvertRgbToYuvField(rgb.data(), board.data(), kPixels * 3, 1);
    for (uint32_t k = 0; k < kPixels / 2; ++k) {
        ASSERT_EQ(board[4 * k], 90) << k;
        ASSERT_EQ(board[4 * k + 1], 82) << k;
        ASSERT_EQ(board[4 * k + 2], 240) << k;
        ASSERT_EQ(board[4 * k + 3], 41) << k;
    }
    // 4:4:4 import keeps the even pixel's chroma and both lumas, drops A.
    const uint8_t uyva[8] = {10, 20, 30, 40, 50, 60, 70, 80};
    std::vector<uint8_t> many(kPixels * 4);
    for (size_t i = 0; i < many.size(); ++i) many[i] = uyva[i % 8];
    ConvertUyvaToYuvField(many.data(), board.data(), kPixels * 4, 1);
    EXPECT_EQ((Bytes{board.begin(), board.begin() + 8}), (Bytes{10, 20, 30, 60, 10, 20, 30, 60}));
}

TEST(PixelConverters, StudioValuesExportToFullRangeWithClamping)
{
    struct Case {
        const char* name;
        uint8_t cb, y, cr;
        std::array<uint8_t, 3> bgr;
    } cases[] = {
        {"red", 90, 82, 240, {0, 1, 255}},        {"grey", 128, 126, 128, {128, 128, 128}},
        {"white", 128, 235, 128, {255, 255, 255}}, {"black", 128, 16, 128, {0, 0, 0}},
        {"above white", 128, 250, 128, {255, 255, 255}}, {"below black", 128, 2, 128, {0, 0, 0}},
        {"chroma past range", 255, 128, 0, {255, 185, 0}},
    };
    for (const Case& c : cases) {
        const Bytes rgb = ToRgb(BoardLine(c.cb, c.y, c.cr, c.y));
        Bytes bgra(kPixels * 4);
        ConvertYuvFieldToBgra(BoardLine(c.cb, c.y, c.cr, c.y).data(), bgra.data(), kPixels * 2, 1, 0x5A);
        for (uint32_t x = 0; x < kPixels; ++x) {
            for (int i = 0; i < 3; ++i) {
                ASSERT_EQ(rgb[3 * x + i], c.bgr[i]) << c.name << " pixel " << x << " byte " << i;
                ASSERT_EQ(bgra[4 * x + i], c.bgr[i]) << c.name << " pixel " << x;
            }
            ASSERT_EQ(bgra[4 * x + 3], 0x5A) << "the alpha argument in every fourth byte";
        }
    }
}

TEST(PixelConverters, TheOddPixelTakesTheMeanOfItsNeighboursAndTheLineEndItsOwnGroup)
{
    // Two lines, neutral chroma except the last group of each, whose
    // chroma is full blue: the pixel before it mixes, the last pixel keeps
    // its own group's chroma and never reads the next line.
    Bytes board = BoardLine(128, 126, 128, 126);
    board.insert(board.end(), board.begin(), board.end());
    for (uint32_t line = 0; line < 2; ++line) {
        uint8_t* last = board.data() + line * kPixels * 2 + (kPixels - 2) * 2;
        last[0] = 240;
        last[2] = 110;
    }
    board[0] = 16;  // the second line's start must not leak into the first line's end
    const Bytes rgb = ToRgb(board, 2);
    const Bytes own = ToRgb(BoardLine(240, 126, 110, 126));
    const Bytes neutral = ToRgb(BoardLine(128, 126, 128, 126));
    const Bytes mixed = ToRgb(BoardLine(184, 126, 119, 126));  // (128 + 240) / 2, (128 + 110) / 2
    for (uint32_t line = 0; line < 2; ++line) {
        const uint8_t* row = rgb.data() + line * kPixels * 3;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(row[(kPixels - 1) * 3 + i], own[i]) << "line " << line;
            EXPECT_EQ(row[(kPixels - 2) * 3 + i], own[i]) << "line " << line;
            EXPECT_EQ(row[(kPixels - 3) * 3 + i], mixed[i]) << "line " << line;
            EXPECT_EQ(row[(kPixels - 4) * 3 + i], neutral[i]) << "line " << line;
        }
    }
    // The same rule in 4:4:4 export: floor of the mean, own group at the end.
    Bytes uyva(kPixels * 4 * 2);
    board[0] = 128;
    board[1] = 77;
    ConvertYuvFieldToUyva(board.data(), uyva.data(), kPixels * 2, 2, 9);
    EXPECT_EQ((Bytes{uyva.begin(), uyva.begin() + 8}), (Bytes{128, 77, 128, 9, 128, 126, 128, 9}));
    const uint8_t* end = uyva.data() + kPixels * 4 - 12;
    EXPECT_EQ((Bytes{end, end + 12}), (Bytes{184, 126, 119, 9, 240, 126, 110, 9, 240, 126, 110, 9}));
}

TEST(PixelConverters, KeysMoveBetweenTheStudioPlaneAndHostImages)
{
    // Key plane to 32-bit: stretched to full range in all four bytes.
    const struct {
        uint8_t key, full;
    } stretch[] = {{16, 0}, {235, 255}, {126, 128}, {5, 0}, {250, 255}};
    for (const auto& s : stretch) {
        const Bytes key = BoardLine(128, s.key, 128, s.key);
        Bytes bgra(kPixels * 4), uyva(kPixels * 4), back(kPixels * 2);
        ConvertKeyFieldToBgra(key.data(), bgra.data(), kPixels * 2, 1);
        ConvertKeyFieldToUyva(key.data(), uyva.data(), kPixels * 2, 1);
        for (uint32_t x = 0; x < kPixels; ++x) {
            for (int i = 0; i < 4; ++i) ASSERT_EQ(bgra[4 * x + i], s.full) << int(s.key);
            ASSERT_EQ((Bytes{&uyva[4 * x], &uyva[4 * x] + 4}), (Bytes{128, s.key, 128, s.key}));
        }
        // Alpha back into a key line, unchanged.
        ConvertUyvaToKeyField(uyva.data(), back.data(), kPixels * 4, 1);
        EXPECT_EQ(back, key);
    }
    // 32-bit alpha into a key line as it stands, and a key channel's line
    // back into 32 bits as it stands in all four bytes.
    Bytes bgra(kPixels * 4), key(kPixels * 2), again(kPixels * 4);
    for (uint32_t x = 0; x < kPixels; ++x) bgra[4 * x + 3] = uint8_t(x * 7);
    ConvertBgraToKeyField(bgra.data(), key.data(), kPixels * 4, 1);
    for (uint32_t x = 0; x < kPixels; ++x) ASSERT_EQ((Bytes{key[2 * x], key[2 * x + 1]}), (Bytes{128, uint8_t(x * 7)}));
    ConvertAlphaKeyFieldToBgra(key.data(), again.data(), kPixels * 2, 1);
    for (uint32_t x = 0; x < kPixels; ++x)
        ASSERT_EQ((Bytes{&again[4 * x], &again[4 * x] + 4}), Bytes(4, uint8_t(x * 7))) << "alpha " << (x * 7 & 255);
    // 2-byte pixels: luma kept, chroma neutral.
    const Bytes colour = BoardLine(90, 82, 240, 41);
    ConvertKeyField16(colour.data(), key.data(), kPixels * 2, 1);
    EXPECT_EQ(key, BoardLine(128, 82, 128, 41));
}

TEST(PixelConverters, A24BitImageBecomesAKeyByItsFullRangeLuma)
{
    const struct {
        std::array<uint8_t, 3> bgr;
        uint8_t key;
    } cases[] = {{{255, 255, 255}, 255}, {{0, 0, 0}, 0}, {{0, 0, 255}, 76}, {{0, 255, 0}, 150}, {{255, 0, 0}, 29}};
    for (const auto& c : cases) {
        const Bytes rgb = RgbLine([&](uint32_t) { return c.bgr; });
        Bytes key(kPixels * 2);
        ConvertRgbToKeyField(rgb.data(), key.data(), kPixels * 3, 1);
        for (uint32_t x = 0; x < kPixels; ++x) {
            ASSERT_EQ(key[2 * x], 128) << x;
            ASSERT_EQ(key[2 * x + 1], c.key) << "pixel " << x;
        }
    }
}

TEST(PixelConverters, YuvToRgbWritesRowsBottomUpAndRefusesAnAreaItCannotReach)
{
    // Width 6: source rows of 12 bytes, destination rows 18 rounded to 20.
    const uint32_t width = 6, lines = 3;
    Bytes source;
    for (uint32_t line = 0; line < lines; ++line) {
        const uint8_t y = uint8_t(16 + 100 * line);
        for (int k = 0; k < 3; ++k) source.insert(source.end(), {128, y, 128, y});
    }
    Bytes destination(20 * lines, 0xEE);
    ASSERT_EQ(ZarYUVToRGB(width, lines, source.data(), destination.data()), ZAR_OK);
    const uint8_t expected[lines] = {233, 116, 0};  // bottom row first: the last source line on top
    for (uint32_t row = 0; row < lines; ++row) {
        for (uint32_t i = 0; i < width * 3; ++i) ASSERT_EQ(destination[row * 20 + i], expected[row]) << row;
        EXPECT_EQ(destination[row * 20 + 18], 0xEE) << "padding untouched";
    }
    EXPECT_EQ(ZarYUVToRGB(width, 0, nullptr, nullptr), ZAR_OK);
    EXPECT_EQ(ZarYUVToRGB(width, lines, nullptr, destination.data()), ZAR_E_BAD_ARGUMENT);
    EXPECT_EQ(ZarYUVToRGB(width, lines, source.data(), nullptr), ZAR_E_BAD_ARGUMENT);
    EXPECT_EQ(ZarYUVToRGB(0x80000000u, 4, source.data(), destination.data()), ZAR_E_BAD_ARGUMENT);
}

// Rows of any width, odd ones included, come out whole: every pixel of a
// row of Y 82, Cb 90, Cr 240 is B 0, G 1, R 255, up to the last; the rows'
// padding stays as it was.
TEST(PixelConverters, YuvToRgbConvertsEveryPixelOfRowsOfAnyWidth)
{
    for (uint32_t width : {1u, 2u, 3u, 5u, 718u, 719u, 720u}) {
        SCOPED_TRACE(width);
        const uint32_t lines = 3, sourceRow = (width * 2 + 3) & ~3u, destinationRow = (width * 3 + 3) & ~3u;
        Bytes source(size_t(sourceRow) * lines, 0);
        for (uint32_t line = 0; line < lines; ++line)
            for (uint32_t pair = 0; pair < (width + 1) / 2; ++pair) {
                const uint8_t group[4] = {90, 82, 240, 82};
                std::memcpy(&source[size_t(line) * sourceRow + pair * 4], group, 4);
            }
        Bytes destination(size_t(destinationRow) * lines, 0xEE);
        ASSERT_EQ(ZarYUVToRGB(width, lines, source.data(), destination.data()), ZAR_OK);
        for (uint32_t row = 0; row < lines; ++row) {
            for (uint32_t x = 0; x < width; ++x) {
                const uint8_t* p = &destination[size_t(row) * destinationRow + x * 3];
                ASSERT_EQ((Bytes{p[0], p[1], p[2]}), (Bytes{0, 1, 255})) << "row " << row << " pixel " << x;
            }
            for (uint32_t i = width * 3; i < destinationRow; ++i)
                ASSERT_EQ(destination[size_t(row) * destinationRow + i], 0xEE) << "padding, row " << row;
        }
    }
}

// The board-to-host converters' SSE2 path gives the scalar path's bytes:
// line widths that leave it no group, one, a few and an odd number, and a
// whole line, over values at both ends of every byte and a random mix,
// several lines a run (each line's last group takes its own chroma); the
// bytes past the output stay untouched.
TEST(PixelConverters, TheSimdPathGivesTheScalarPathsBytes)
{
    const uint32_t widths[] = {1, 2, 3, 8, 10, 17, 33, 719, 720};  // pixels
    struct Fill {
        const char* name;
        uint8_t (*value)(uint32_t i);
    } fills[] = {
        {"zero", [](uint32_t) { return uint8_t(0); }},
        {"full", [](uint32_t) { return uint8_t(255); }},
        {"alternating", [](uint32_t i) { return uint8_t(i % 2 ? 255 : 0); }},
        {"studio edges", [](uint32_t i) { return uint8_t(i % 4 == 1 || i % 4 == 3 ? (i / 4 % 2 ? 235 : 16) : (i / 4 % 3 ? 240 : 16)); }},
        {"random", [](uint32_t i) { return uint8_t((i * 2654435761u) >> 13); }},
    };
    struct Converter {
        const char* name;
        uint32_t outBytesPerPixel;
        void (*run)(const void*, void*, uint32_t, uint32_t);
    } converters[] = {
        {"ConvertYuvFieldToBgra", 4, [](const void* s, void* d, uint32_t b, uint32_t l) { ConvertYuvFieldToBgra(s, d, b, l, 200); }},
        {"ConvertYuvFieldToRgb", 3, [](const void* s, void* d, uint32_t b, uint32_t l) { ConvertYuvFieldToRgb(s, d, b, l); }},
        {"ConvertYuvFieldToUyva", 4, [](const void* s, void* d, uint32_t b, uint32_t l) { ConvertYuvFieldToUyva(s, d, b, l, 7); }},
        {"ConvertKeyFieldToBgra", 4, [](const void* s, void* d, uint32_t b, uint32_t l) { ConvertKeyFieldToBgra(s, d, b, l); }},
        {"ConvertKeyFieldToUyva", 4, [](const void* s, void* d, uint32_t b, uint32_t l) { ConvertKeyFieldToUyva(s, d, b, l); }},
    };
    constexpr uint32_t kLines = 3, kCanary = 64;
    const bool before = SetPixelConverterSimd(true);
    for (const Converter& c : converters)
        for (uint32_t width : widths)
            for (const Fill& f : fills) {
                Bytes source(width * 2 * kLines);
                for (uint32_t i = 0; i < source.size(); ++i) source[i] = f.value(i);
                Bytes simd(width * c.outBytesPerPixel * kLines + kCanary, 0xA5), scalar = simd;
                SetPixelConverterSimd(true);
                c.run(source.data(), simd.data(), width * 2, kLines);
                SetPixelConverterSimd(false);
                c.run(source.data(), scalar.data(), width * 2, kLines);
                ASSERT_EQ(simd, scalar) << c.name << ", " << width << " pixels, " << f.name;
                for (uint32_t i = 0; i < kCanary; ++i) ASSERT_EQ(simd[simd.size() - 1 - i], 0xA5) << c.name;
            }
    SetPixelConverterSimd(before);
}

// The byte-moving converters over fields of several lines: every pixel of
// the field as its one-pixel rule gives it, nothing written past the field,
// and nothing at all for a field of no lines.
TEST(PixelConverters, ByteMovingConvertersFillTheWholeFieldAndStopAtItsEnd)
{
    struct Converter {
        const char* name;
        uint32_t inBytes, outBytes, unitPixels;  // per unit of unitPixels pixels
        void (*run)(const void*, void*, uint32_t, uint32_t);
        // Output byte b of unit u from the unit's input bytes.
        uint8_t (*expected)(const uint8_t* in, uint32_t b);
    } converters[] = {
        {"ConvertBgraToKeyField", 4, 2, 1, ConvertBgraToKeyField,
         [](const uint8_t* in, uint32_t b) { return b == 0 ? uint8_t(128) : in[3]; }},
        {"ConvertUyvaToKeyField", 4, 2, 1, ConvertUyvaToKeyField,
         [](const uint8_t* in, uint32_t b) { return b == 0 ? uint8_t(128) : in[3]; }},
        {"ConvertKeyField16", 2, 2, 1, ConvertKeyField16,
         [](const uint8_t* in, uint32_t b) { return b == 0 ? uint8_t(128) : in[1]; }},
        {"ConvertKeyFieldToUyva", 2, 4, 1, ConvertKeyFieldToUyva,
         [](const uint8_t* in, uint32_t b) { return b % 2 == 0 ? uint8_t(128) : in[1]; }},
        {"ConvertUyvaToYuvField", 8, 4, 2, ConvertUyvaToYuvField,
         [](const uint8_t* in, uint32_t b) { return in[b == 3 ? 5 : b]; }},
    };
    const uint32_t widths[] = {1, 2, 3, 10, 720};  // pixels
    const uint32_t lineCounts[] = {0, 1, 3};
    constexpr uint32_t kCanary = 64;
    std::mt19937 random(20261217);
    const bool before = SetPixelConverterSimd(false);
    for (const Converter& c : converters)
        for (uint32_t width : widths)
            for (uint32_t lines : lineCounts) {
                const uint32_t units = width / c.unitPixels * lines;
                Bytes source(units * c.inBytes + kCanary);
                for (uint8_t& b : source) b = uint8_t(random());
                Bytes out(units * c.outBytes + kCanary, 0xA5);
                c.run(source.data(), out.data(), width / c.unitPixels * c.inBytes, lines);
                for (uint32_t u = 0; u < units; ++u)
                    for (uint32_t b = 0; b < c.outBytes; ++b)
                        ASSERT_EQ(out[u * c.outBytes + b], c.expected(&source[u * c.inBytes], b))
                            << c.name << ", " << width << " pixels, " << lines << " lines, unit " << u << " byte " << b;
                for (uint32_t i = 0; i < kCanary; ++i)
                    ASSERT_EQ(out[units * c.outBytes + i], 0xA5)
                        << c.name << " wrote past its field: " << width << " pixels, " << lines << " lines";
            }
    SetPixelConverterSimd(before);
}

// A picture read by ffmpeg (its BT.601 studio-range conversion, apart from
// ours): blocks of 24 pixels of one colour, random ones and the corners of
// the colour cube, 16 lines. Imported by us, it gives ffmpeg's own 4:2:2
// bytes within one step; our board bytes exported by us give ffmpeg's
// reading of them within three steps (ffmpeg's fast path rounds coarser)
// away from the blocks' edges, where the two chroma filters differ.
TEST(PixelConverters, PicturesAgreeWithFfmpegsStudioRangeReading)
{
    auto shell = [](const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; };
    ASSERT_TRUE(shell("command -v ffmpeg")) << "ffmpeg is installed by ./zar setup (Debian's ffmpeg package)";
    constexpr uint32_t kLines = 16, kBlock = 24;
    const uint32_t seed = 5;
    std::mt19937 random(seed);
    Bytes bgr(kPixels * 3 * kLines), bgra(kPixels * 4 * kLines);
    for (uint32_t line = 0; line < kLines; ++line)
        for (uint32_t block = 0; block < kPixels / kBlock; ++block) {
            uint8_t c[3];
            for (uint8_t& v : c) v = (line + block) % 3 ? uint8_t(random()) : uint8_t(random() % 2 ? 255 : 0);
            for (uint32_t x = block * kBlock; x < (block + 1) * kBlock; ++x) {
                const size_t p = size_t(line) * kPixels + x;
                for (int i = 0; i < 3; ++i) bgr[3 * p + i] = bgra[4 * p + i] = c[i];
                bgra[4 * p + 3] = 0x33;
            }
        }
    const std::string base = ::testing::TempDir() + "pixel-ffmpeg-" + std::to_string(::getpid());
    auto write = [](const std::string& path, const Bytes& bytes) {
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    };
    auto read = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const std::string raw = "ffmpeg -v error -y -f rawvideo -s 720x16 -pix_fmt ";
    write(base + ".bgr", bgr);
    ASSERT_TRUE(shell(raw + "bgr24 -i " + base + ".bgr -f rawvideo -pix_fmt uyvy422 " + base + ".ff.uyvy"));
    const Bytes theirs = read(base + ".ff.uyvy");
    ASSERT_EQ(theirs.size(), kPixels * 2 * kLines);

    Bytes ours(kPixels * 2 * kLines), oursFromBgra(ours.size());
    ConvertRgbToYuvField(bgr.data(), ours.data(), kPixels * 3, kLines);
    ConvertBgraToYuvField(bgra.data(), oursFromBgra.data(), kPixels * 4, kLines);
    EXPECT_EQ(oursFromBgra, ours);
    for (size_t i = 0; i < ours.size(); ++i)
        ASSERT_LE(std::abs(int(ours[i]) - int(theirs[i])), 1)
            << "line " << i / (kPixels * 2) << " pixel " << i % (kPixels * 2) / 2 << " byte " << i % 4 << ", seed " << seed;

    write(base + ".uyvy", ours);
    ASSERT_TRUE(shell(raw + "uyvy422 -i " + base + ".uyvy -f rawvideo -pix_fmt bgr24 " + base + ".ff.bgr"));
    const Bytes back = read(base + ".ff.bgr");
    ASSERT_EQ(back.size(), bgr.size());
    const bool before = SetPixelConverterSimd(true);
    for (bool simd : {true, false}) {
        SetPixelConverterSimd(simd);
        Bytes rgb(bgr.size()), rgba(bgra.size());
        ConvertYuvFieldToRgb(ours.data(), rgb.data(), kPixels * 2, kLines);
        ConvertYuvFieldToBgra(ours.data(), rgba.data(), kPixels * 2, kLines, 0x77);
        for (uint32_t line = 0; line < kLines; ++line)
            for (uint32_t x = 0; x < kPixels; ++x) {
                const size_t p = size_t(line) * kPixels + x;
                ASSERT_EQ(rgba[4 * p + 3], 0x77);
                for (int i = 0; i < 3; ++i) {
                    ASSERT_EQ(rgba[4 * p + i], rgb[3 * p + i]);
                    if (x % kBlock < 8 || x % kBlock >= kBlock - 8) continue;
                    ASSERT_LE(std::abs(int(rgb[3 * p + i]) - int(back[3 * p + i])), 3)
                        << "line " << line << " pixel " << x << " byte " << i << (simd ? ", SSE2" : ", scalar");
                }
            }
    }
    SetPixelConverterSimd(before);
    for (const char* suffix : {".bgr", ".ff.uyvy", ".uyvy", ".ff.bgr"}) std::remove((base + suffix).c_str());
}

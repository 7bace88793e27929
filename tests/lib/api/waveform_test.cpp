// The waveform monitor on fields made here: the dot displays of a black
// field, the brightness curve, the chroma envelope of line 0, the
// interpolator, the single-line trace's end, renders from two threads, and
// the three displays of 75 % colour bars at 525 and 625 lines and the
// single-line traces of a demanding line against golden pictures
// (data/waveform_bars_*.png, data/waveform_line_*.png, looked at once;
// ZAR_UPDATE_GOLDEN=1 writes them again).
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/effects/zar_waveform.h"

namespace {

using zarapi::CWaveform;
using zarapi::kWaveformLineBytes;
using zarapi::kWaveformRowBytes;
using zarapi::WaveformHeight;

// A field of 'lines' lines, every pixel (y, cb, cr).
std::vector<uint8_t> Flat(uint32_t lines, uint8_t y, uint8_t cb, uint8_t cr)
{
    std::vector<uint8_t> f(size_t(lines) * kWaveformLineBytes);
    for (size_t i = 0; i < f.size(); i += 4) {
        f[i] = cb;
        f[i + 1] = y;
        f[i + 2] = cr;
        f[i + 3] = y;
    }
    return f;
}

// The 75 % bars as the board's input shows them (Y, Cb, Cr), seven equal bars.
const uint8_t kBars[7][3] = {{180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
                             {84, 184, 198},  {65, 100, 212}, {35, 212, 114}};
std::vector<uint8_t> Bars(uint32_t lines)
{
    std::vector<uint8_t> f(size_t(lines) * kWaveformLineBytes);
    for (uint32_t l = 0; l < lines; ++l)
        for (uint32_t i = 0; i < 360; ++i) {
            const uint8_t* b = kBars[std::min<uint32_t>(2 * i * 7 / 720, 6)];
            uint8_t* p = &f[size_t(l) * kWaveformLineBytes + 4 * i];
            p[0] = b[1];
            p[1] = b[0];
            p[2] = b[2];
            p[3] = b[0];
        }
    return f;
}

class Monitor {
public:
    explicit Monitor(uint32_t standard = 525) : lines_(standard == 625 ? 288 : 243)
    {
        shared_.Standard = standard;
        waveform_ = std::make_unique<CWaveform>(&shared_, standard, lines_);
    }
    // The display drawn from 'field' with the settings: its bottom-up rows.
    std::vector<uint8_t> Draw(uint32_t display, const std::vector<uint8_t>& field, const uint32_t* settings)
    {
        std::vector<uint8_t> image(kWaveformRowBytes * WaveformHeight(display));
        BITMAPINFOHEADER header{};
        ZAR_WAVEFORM_REQUEST r{display, uint32_t(uintptr_t(settings)), uint32_t(uintptr_t(&header)),
                               uint32_t(uintptr_t(image.data())), 0, 0, 1};
        EXPECT_EQ(waveform_->Render(r, [&](uint32_t, uint8_t* buffer) {
            std::memcpy(buffer, field.data(), field.size());
            return true;
        }),
                  1);
        EXPECT_EQ(header.biWidth, 284);
        EXPECT_EQ(header.biHeight, LONG(WaveformHeight(display)));
        EXPECT_EQ(header.biBitCount, 24);
        return image;
    }
    uint32_t lines_;
    ZAR_BOARD_SHARED shared_{};
    std::unique_ptr<CWaveform> waveform_;
};

uint8_t Green(const std::vector<uint8_t>& image, int row, int column)
{
    return image[size_t(row) * kWaveformRowBytes + size_t(column) * 3 + 1];
}

// Rows (bottom-up) where any pixel differs from the graticule picture.
std::vector<int> ChangedRows(const std::vector<uint8_t>& image, const std::vector<uint8_t>& graticule, int height)
{
    std::vector<int> rows;
    for (int r = 0; r < height; ++r)
        if (std::memcmp(&image[size_t(r) * kWaveformRowBytes], &graticule[size_t(r) * kWaveformRowBytes],
                        kWaveformRowBytes) != 0)
            rows.push_back(r);
    return rows;
}

// The graticule picture of the whole-field displays as 24-bit bottom-up
// rows: the component one drawn by a sub-mode that plots nothing, the others
// converted from their bitmap and moved up a row, as the whole-field
// displays draw it.
std::vector<uint8_t> Graticule(Monitor& m, uint32_t display)
{
    uint32_t s[11] = {40, 0, 0, 0, 9, 0, 0, 0, 0, 0, 1};
    if (display == 2) return m.Draw(2, Flat(m.lines_, 16, 128, 128), s);
    HBITMAP picture = zarapi::DrawGraticule(display, m.lines_ == 288);
    std::vector<uint8_t> rows(kWaveformRowBytes * WaveformHeight(display));
    BITMAPINFO info{};
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), 284, LONG(WaveformHeight(display)), 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HBITMAP section = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HDC from = CreateCompatibleDC(nullptr), to = CreateCompatibleDC(nullptr);
    HGDIOBJ a = SelectObject(from, picture), b = SelectObject(to, section);
    BitBlt(to, 0, 0, 284, int(WaveformHeight(display)), from, 0, 0, SRCCOPY);
    std::memcpy(rows.data(), bits, rows.size());
    SelectObject(from, a);
    SelectObject(to, b);
    DeleteDC(from);
    DeleteDC(to);
    DeleteObject(section);
    DeleteObject(picture);
    std::vector<uint8_t> raised(rows);
    std::memcpy(raised.data() + kWaveformRowBytes, rows.data(), rows.size() - kWaveformRowBytes);
    return raised;
}

TEST(Waveform, TheBrightnessCurveBuildsUpWithEveryHit)
{
    Monitor m;
    EXPECT_EQ(m.waveform_->Brighten(0), 6);
    EXPECT_EQ(m.waveform_->Brighten(128), 162);
    EXPECT_EQ(m.waveform_->Brighten(254), 255);
    EXPECT_EQ(m.waveform_->Brighten(255), 255);
    for (int g = 0; g < 255; ++g) EXPECT_GT(m.waveform_->Brighten(uint8_t(g)), g) << g;
}

TEST(Waveform, ABlackFieldIsOneBrightLineAtZeroOrSetupAndADotAtTheVectorCentre)
{
    Monitor m;
    const std::vector<uint8_t> black = Flat(m.lines_, 16, 128, 128);
    const std::vector<uint8_t> composite = Graticule(m, 0), vector = Graticule(m, 1);
    // 0 IRE is 196 rows above the picture's top row, counted from the bottom:
    // row 51; with set-up code 16 sits at 7.5 IRE, 10.5 pixels higher.
    struct Case {
        uint32_t setup;
        int row;
    } cases[] = {{0, 51}, {1, 51 + 10}};
    for (const Case& c : cases) {
        uint32_t s[11] = {40, 0, 0, 0, 0, c.setup, 0, 0, 0, 0, 1};
        const std::vector<uint8_t> image = m.Draw(0, black, s);
        EXPECT_EQ(ChangedRows(image, composite, 247), std::vector<int>{c.row}) << "set-up " << c.setup;
        for (int column = 31; column <= 271; ++column) EXPECT_EQ(Green(image, c.row, column), 255) << column;
    }
    uint32_t s[11] = {40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const std::vector<uint8_t> image = m.Draw(1, black, s);
    // Both line parities land on the centre column, a row apart.
    EXPECT_EQ(ChangedRows(image, vector, 247), (std::vector<int>{124, 125}));
    EXPECT_EQ(Green(image, 124, 141), 255);
    EXPECT_EQ(Green(image, 125, 141), 255);
    EXPECT_EQ(Green(image, 124, 140), vector[124 * kWaveformRowBytes + 140 * 3 + 1]);
}

// A whole-field trace lies on the scale line of its level: under the dots
// of a flat field the graticule's own colour (the red and blue bytes, which
// the dots leave alone) is the black of the line, across the scale.
TEST(Waveform, WholeFieldDotsLieOnTheirScaleLines)
{
    Monitor m;
    struct Case {
        const char* what;
        uint32_t display, subMode;
        uint8_t y;
        int row;  // bottom-up, from the level's formula
        int firstColumn, lastColumn;
    } cases[] = {
        {"composite 100 IRE", 0, 1, 235, 140 + 247 - 196, 40, 260},
        {"composite 0 IRE", 0, 1, 16, 0 + 247 - 196, 40, 260},
        {"component 100 IRE", 2, 1, 235, 140 + int(WaveformHeight(2)) - 191, 40, 260},
        {"component 0 IRE", 2, 1, 16, 0 + int(WaveformHeight(2)) - 191, 40, 260},
        {"vectorscope centre", 1, 0, 128, 247 - 123, 25, 130},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t s[11] = {40, 0, 0, 0, c.subMode, 0, 0, 0, 0, 0, 1};
        const std::vector<uint8_t> image = m.Draw(c.display, Flat(m.lines_, c.y, 128, 128), s);
        const int dotColumn = c.display == 1 ? 141 : 150;
        EXPECT_GE(Green(image, c.row, dotColumn), 200) << "the trace's row";
        for (int column = c.firstColumn; column <= c.lastColumn; ++column) {
            const uint8_t* p = &image[size_t(c.row) * kWaveformRowBytes + size_t(column) * 3];
            ASSERT_EQ(p[0], 0) << "column " << column << " is not on the scale line";
            ASSERT_EQ(p[2], 0) << "column " << column;
        }
    }
}

TEST(Waveform, LineZeroShowsTheChromaEnvelopeAtOneSixtyFourth)
{
    Monitor m;
    // Line 0 is yellow at luma 100; the other lines are grey far above it,
    // so the dots about code 100 are line 0's alone.
    std::vector<uint8_t> field = Flat(m.lines_, 220, 128, 128);
    for (size_t i = 0; i < kWaveformLineBytes; i += 4) {
        field[i] = 44;
        field[i + 1] = 100;
        field[i + 2] = 142;
        field[i + 3] = 100;
    }
    uint32_t s[11] = {40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const std::vector<uint8_t> image = m.Draw(0, field, s);
    const std::vector<uint8_t> graticule = Graticule(m, 0);
    // The amplitude of (44, 142) in codes, and its 1/64 excursion.
    const double u = (44 - 128) * 0.0038999827356545184 * 219, v = (142 - 128) * 0.00548907852379063 * 219;
    const int a = int(std::lround(std::sqrt(u * u + v * v)));
    const int s64 = int(std::lround(a / 64.0));
    ASSERT_GT(a, 64);
    auto row = [](int code) { return int(std::lround((code - 16) * 140.0 / 219.0)) + 247 - 196; };
    std::vector<int> rows;
    for (int r : ChangedRows(image, graticule, 247))
        if (r < row(200)) rows.push_back(r);
    std::vector<int> expected{row(100 - s64), row(100 + s64)};
    if (expected[0] == expected[1]) expected.pop_back();
    EXPECT_EQ(rows, expected) << "amplitude " << a;
}

TEST(Waveform, TheInterpolatorsRowsSumToOneAndKeepTheirFixedTaps)
{
    const zarapi::InterpolationTable& t = zarapi::WaveformInterpolation();
    for (int p = 0; p < 7; ++p) {
        double sum = 0;
        for (double c : t[p]) sum += c;
        EXPECT_NEAR(sum, 1.0, 1e-9) << "phase " << p + 1;
    }
    EXPECT_NEAR(t[3][7], 0.63180, 3e-5);
    EXPECT_EQ(t[3][7], t[3][8]);
    EXPECT_DOUBLE_EQ(t[3][0], -0.00405);
    EXPECT_DOUBLE_EQ(t[0][7], 0.97441);
    EXPECT_DOUBLE_EQ(t[0][8], 0.13591);
    // Phases p and 8 − p mirror each other; the nearest input weighs most.
    for (int p = 1; p <= 3; ++p)
        for (int j = 0; j < 16; ++j) EXPECT_NEAR(t[p - 1][j], t[7 - p][15 - j], 2e-3) << p << " " << j;
    for (int p = 1; p <= 3; ++p) EXPECT_GT(t[p - 1][7], t[p - 1][8]);
}

TEST(Waveform, AZoomedTraceEndsAtTheLinesLastSample)
{
    Monitor m;
    const std::vector<uint8_t> black = Flat(m.lines_, 16, 128, 128);
    const std::vector<uint8_t> graticule = Graticule(m, 0);
    // ×2 from sample 5,000: 760 samples are left of the 2,880 a ×2 view shows.
    uint32_t s[11] = {40, 0, 1, 0, 0, 0, 5000, 0, 0, 0, 0};
    const std::vector<uint8_t> image = m.Draw(0, black, s);
    const int row = 247 - 1 - 196;  // the 0 IRE trace, top-down row 196
    int last = -1;
    for (int column = 0; column < 284; ++column)
        if (Green(image, row, column) == 255 && Green(graticule, row, column) != 255) last = column;
    // The last segment ends at sample 5,759's column (a line leaves out its
    // end point); nothing is drawn beyond it.
    EXPECT_EQ(last + 1, int(31.5 + 759 * 240.0 * 2 / 5760));
    EXPECT_EQ(Green(image, row, 31), 255);
}

TEST(Waveform, RendersFromTwoThreadsEqualOneThreadsRender)
{
    Monitor m;
    const std::vector<uint8_t> bars = Bars(m.lines_);
    uint32_t whole[11] = {40, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    uint32_t line[11] = {100, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0};
    const std::vector<uint8_t> a = m.Draw(0, bars, whole), b = m.Draw(1, bars, line);
    std::vector<uint8_t> fromA, fromB;
    std::thread first([&] {
        for (int i = 0; i < 3; ++i) fromA = m.Draw(0, bars, whole);
    });
    std::thread second([&] {
        for (int i = 0; i < 3; ++i) fromB = m.Draw(1, bars, line);
    });
    first.join();
    second.join();
    EXPECT_EQ(fromA, a);
    EXPECT_EQ(fromB, b);
}

// ---- golden pictures ----

bool WritePng(const std::string& path, const std::vector<uint8_t>& rgb, int width, int height)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) png_write_row(png, &rgb[size_t(y) * size_t(width) * 3]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return true;
}

bool ReadPng(const std::string& path, std::vector<uint8_t>* rgb, int* width, int* height)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_read_info(png, info);
    *width = int(png_get_image_width(png, info));
    *height = int(png_get_image_height(png, info));
    if (png_get_color_type(png, info) != PNG_COLOR_TYPE_RGB || png_get_bit_depth(png, info) != 8) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        return false;
    }
    rgb->assign(size_t(*width) * size_t(*height) * 3, 0);
    for (int y = 0; y < *height; ++y) png_read_row(png, &(*rgb)[size_t(y) * size_t(*width) * 3], nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return true;
}

// The three whole-field displays stacked top to bottom, as RGB rows.
std::vector<uint8_t> Stack(const std::vector<std::vector<uint8_t>>& displays, int* height)
{
    std::vector<uint8_t> rgb;
    *height = 0;
    for (uint32_t d = 0; d < displays.size(); ++d) {
        const int h = int(WaveformHeight(d));
        for (int y = 0; y < h; ++y) {
            const uint8_t* row = &displays[d][size_t(h - 1 - y) * kWaveformRowBytes];
            for (int x = 0; x < 284; ++x) {
                rgb.push_back(row[3 * x + 2]);
                rgb.push_back(row[3 * x + 1]);
                rgb.push_back(row[3 * x]);
            }
        }
        *height += h;
    }
    return rgb;
}

// Compares stacked displays with their golden picture in the test data
// folder, written afresh when ZAR_UPDATE_GOLDEN is set.
void ExpectGolden(const std::string& name, const std::vector<uint8_t>& rgb, int height, const std::string& what)
{
    std::string path = WAVEFORM_DATA_DIR;  // appended, not operator+ (a false array-bounds warning of GCC 12)
    path += "/";
    path += name;
    if (std::getenv("ZAR_UPDATE_GOLDEN")) {
        ASSERT_TRUE(WritePng(path, rgb, 284, height));
    }
    std::vector<uint8_t> golden;
    int w = 0, h = 0;
    ASSERT_TRUE(ReadPng(path, &golden, &w, &h)) << path;
    EXPECT_EQ(w, 284);
    EXPECT_EQ(h, height);
    EXPECT_TRUE(golden == rgb) << what << " differ from " << path;
}

TEST(Waveform, ColourBarsDrawTheirGoldenDisplaysAtBothStandards)
{
    for (const uint32_t standard : {525u, 625u}) {
        Monitor m(standard);
        const std::vector<uint8_t> bars = Bars(m.lines_);
        uint32_t s[11] = {40, 0, 0, 0, 0, standard == 525 ? 1u : 0u, 0, 0, 0, 0, 1};
        std::vector<std::vector<uint8_t>> displays;
        for (uint32_t d = 0; d < 3; ++d) displays.push_back(m.Draw(d, bars, s));
        int height = 0;
        const std::vector<uint8_t> rgb = Stack(displays, &height);
        ExpectGolden("waveform_bars_" + std::to_string(standard) + ".png", rgb, height,
                     "the " + std::to_string(standard) + "-line displays");
    }
}

// A line that asks much of the single-line traces: colour bars (whose
// edges ring through the interpolator), a ramp of every luma and chroma
// code, and codes from a fixed pseudo-random sequence; the other lines
// are black.
std::vector<uint8_t> DemandingLine(uint32_t lines, uint32_t line)
{
    std::vector<uint8_t> f = Flat(lines, 16, 128, 128);
    uint8_t* p = &f[size_t(line) * kWaveformLineBytes];
    uint32_t seed = 12345;
    for (uint32_t i = 0; i < 360; ++i, p += 4) {
        if (i < 120) {
            const uint8_t* b = kBars[i * 7 / 120];
            p[0] = b[1];
            p[1] = p[3] = b[0];
            p[2] = b[2];
        } else if (i < 240) {
            p[0] = uint8_t((i - 120) * 2 + 8);
            p[1] = uint8_t(1 + (i - 120) * 2);
            p[2] = uint8_t(250 - (i - 120) * 2);
            p[3] = uint8_t(2 + (i - 120) * 2);
        } else {
            for (int k = 0; k < 4; ++k) {
                seed = seed * 1103515245u + 12345u;
                p[k] = uint8_t(seed >> 16);
            }
        }
    }
    return f;
}

// The single-line displays of that line in each mode, with and without
// setup, 75 % and 100 % scales, zoomed and moved along the line, against
// pictures kept from before their drawing and arithmetic were made faster
// (data/waveform_line_525.png, data/waveform_line_625.png): the traces'
// pixels stay exactly as they were.
TEST(Waveform, SingleLineTracesDrawTheirGoldenPicturesAtBothStandards)
{
    struct View {
        uint32_t display, zoom, compositeMode, componentMode, setup, start, bars100, component100;
    };
    const View views[] = {
        {0, 0, 0, 0, 0, 0, 0, 0},    {0, 0, 0, 0, 1, 0, 0, 0}, {0, 2, 1, 0, 0, 2000, 0, 0},
        {0, 1, 2, 0, 1, 3100, 0, 0}, {1, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 1, 0, 1, 0},
        {2, 0, 0, 0, 0, 0, 0, 0},    {2, 1, 0, 1, 0, 100, 0, 1}, {2, 3, 0, 2, 0, 1500, 0, 1},
        {2, 0, 0, 3, 0, 0, 0, 0},
    };
    for (const uint32_t standard : {525u, 625u}) {
        Monitor m(standard);
        const std::vector<uint8_t> field = DemandingLine(m.lines_, 40);
        std::vector<uint8_t> rgb;
        int height = 0;
        for (const View& v : views) {
            uint32_t s[11] = {40, 0, v.zoom, v.compositeMode, v.componentMode, v.setup, v.start, v.bars100,
                              v.component100, 0, 0};
            const int rows = int(WaveformHeight(v.display));
            const std::vector<uint8_t> image = m.Draw(v.display, field, s);
            for (int y = 0; y < rows; ++y) {
                const uint8_t* row = &image[size_t(rows - 1 - y) * kWaveformRowBytes];
                for (int x = 0; x < 284; ++x) {
                    rgb.push_back(row[3 * x + 2]);
                    rgb.push_back(row[3 * x + 1]);
                    rgb.push_back(row[3 * x]);
                }
            }
            height += rows;
        }
        ExpectGolden("waveform_line_" + std::to_string(standard) + ".png", rgb, height,
                     "the " + std::to_string(standard) + "-line traces");
    }
}

}  // namespace

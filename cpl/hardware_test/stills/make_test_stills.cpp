// make_test_stills: draws the Test page's four JPEG test stills and writes
// them as a C++ source of byte arrays, which the applet carries as data
// resources (160 and 161 for a 525-line board, 163 and 164 for a 625-line
// one; the first of each pair for codec 1, the second for codec 2).
//
//   make_test_stills <out.cpp>
//
// A still is one field as the board's codecs take it: a baseline JPEG of
// 720 samples by the codec's field lines (248 at 525, 288 at 625), 4:2:2,
// with no JFIF marker. Each must stay below 65,536 bytes, the most the
// test loads into a codec.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 720;
constexpr int kChromaWidth = kWidth / 2;
constexpr size_t kMostBytes = 65536;

struct Sample {
    uint8_t y, cb, cr;
};

// BT.601 studio-range 75% colour bars: white, yellow, cyan, green, magenta,
// red, blue, black.
constexpr Sample kBars[8] = {{180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
                             {84, 184, 198},  {65, 100, 212}, {35, 212, 114}, {16, 128, 128}};

// Codec 1's still: the bars over the upper two thirds, a luma ramp from
// black to white below them.
Sample BarsAndRamp(int x, int line, int lines)
{
    if (line < lines * 2 / 3) return kBars[x * 8 / kWidth];
    return {uint8_t(16 + x * (235 - 16) / (kWidth - 1)), 128, 128};
}

// Codec 2's still: a grid of 8 x 6 squares stepping through the bars'
// colours, each row starting one colour further, inside a white border.
Sample Squares(int x, int line, int lines)
{
    constexpr int kBorder = 16;
    if (x < kBorder || x >= kWidth - kBorder || line < kBorder / 2 || line >= lines - kBorder / 2) return kBars[0];
    const int column = (x - kBorder) * 8 / (kWidth - 2 * kBorder);
    const int row = (line - kBorder / 2) * 6 / (lines - kBorder);
    return kBars[(column + row) % 8];
}

using Painter = Sample (*)(int x, int line, int lines);

std::vector<uint8_t> Compress(Painter paint, int lines)
{
    jpeg_compress_struct c;
    jpeg_error_mgr e;
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = kWidth;
    c.image_height = JDIMENSION(lines);
    c.input_components = 3;
    c.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, JCS_YCbCr);
    jpeg_set_quality(&c, 75, TRUE);
    c.comp_info[0].h_samp_factor = 2;
    c.comp_info[0].v_samp_factor = 1;
    for (int i = 1; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    c.raw_data_in = TRUE;
    c.write_JFIF_header = FALSE;
    jpeg_start_compress(&c, TRUE);
    // Eight lines at a time, as the raw interface takes them; chroma is
    // co-sited with the even sample.
    std::vector<uint8_t> y(kWidth * 8), cb(kChromaWidth * 8), cr(kChromaWidth * 8);
    JSAMPROW ry[8], rcb[8], rcr[8];
    for (int i = 0; i < 8; ++i) {
        ry[i] = &y[size_t(i) * kWidth];
        rcb[i] = &cb[size_t(i) * kChromaWidth];
        rcr[i] = &cr[size_t(i) * kChromaWidth];
    }
    JSAMPARRAY planes[3] = {ry, rcb, rcr};
    while (c.next_scanline < c.image_height) {
        for (int i = 0; i < 8; ++i) {
            const int line = std::min(int(c.next_scanline) + i, lines - 1);
            for (int x = 0; x < kWidth; ++x) {
                const Sample s = paint(x, line, lines);
                ry[i][x] = s.y;
                if (x % 2 == 0) rcb[i][x / 2] = s.cb, rcr[i][x / 2] = s.cr;
            }
        }
        jpeg_write_raw_data(&c, planes, 8);
    }
    jpeg_finish_compress(&c);
    std::vector<uint8_t> out(buffer, buffer + size);
    std::free(buffer);
    jpeg_destroy_compress(&c);
    return out;
}

void WriteArray(std::ofstream& out, int id, const std::vector<uint8_t>& bytes)
{
    out << "const unsigned char kStill" << id << "[] = {";
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i % 20 == 0) out << "\n   ";
        out << ' ' << unsigned(bytes[i]) << ',';
    }
    out << "\n};\n";
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_test_stills <out.cpp>\n");
        return 2;
    }
    struct Still {
        int id;
        Painter paint;
        int lines;
    };
    const Still stills[] = {{160, BarsAndRamp, 248}, {161, Squares, 248}, {163, BarsAndRamp, 288}, {164, Squares, 288}};
    std::ofstream out(argv[1], std::ios::trunc);
    out << "// Written by make_test_stills: the Test page's JPEG test stills.\n"
           "#include \"cpl/hardware_test/test_stills.h\"\n\nnamespace teststills {\n\nnamespace {\n\n";
    for (const Still& s : stills) {
        const std::vector<uint8_t> bytes = Compress(s.paint, s.lines);
        if (bytes.size() >= kMostBytes) {
            std::fprintf(stderr, "make_test_stills: still %d takes %zu bytes, more than a codec load\n", s.id,
                         bytes.size());
            return 1;
        }
        WriteArray(out, s.id, bytes);
    }
    out << "\n}  // namespace\n\nconst Still kStills[kStillCount] = {\n";
    for (const Still& s : stills) out << "    {" << s.id << ", kStill" << s.id << ", sizeof kStill" << s.id << "},\n";
    out << "};\n\n}  // namespace teststills\n";
    out.close();
    if (!out) {
        std::fprintf(stderr, "make_test_stills: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}

// The Amx field codec: its tables are the JPEG standard's (as libjpeg-turbo
// has them), the factored transforms give the definition's results within
// the codec's rounding, an Amx field decodes to the picture it was coded
// from, a field cut inside a code fails, every encoded field is a
// sector-padded JPEG field that libjpeg-turbo decodes to the picture (also
// when prepared once and coded at several qualities), and the rate control
// takes or refuses sizes around its target.
#include <gtest/gtest.h>
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "amx_files.h"
#include "shell/AmvToZar/amx_field_codec.h"
#include "shell/common/jpeg_tables.h"

namespace {

using amx::CJpegError;

double Picture(int component, int x, int y)
{
    switch (component) {
    case 0: return 30 + x * 180.0 / 768 + 20 * std::sin(y / 5.0);
    case 1: return 128 + 40 * std::sin(x / 30.0);
    default: return 128 + 40 * std::cos(y / 20.0);
    }
}

// The planes of a 720-wide field of the test picture (source column + start).
amx::Planes Source(bool is625, int start)
{
    amx::Planes p;
    p.Reset(is625 ? 288 : 248);
    for (int y = 0; y < p.lines; ++y)
        for (int x = 0; x < 720; ++x) {
            p.y[size_t(y) * 720 + size_t(x)] = Picture(0, x + start, y);
            if (x < 360) {
                p.cb[size_t(y) * 360 + size_t(x)] = Picture(1, x + start / 2, y);
                p.cr[size_t(y) * 360 + size_t(x)] = Picture(2, x + start / 2, y);
            }
        }
    return p;
}

struct Decoded {
    int width = 0, height = 0;
    std::vector<uint8_t> ycc;  // 3 bytes a pixel
};

bool DecodeWithLibjpeg(const std::vector<uint8_t>& field, Decoded* out)
{
    jpeg_decompress_struct d;
    jpeg_error_mgr e;
    d.err = jpeg_std_error(&e);
    e.error_exit = [](j_common_ptr c) { throw std::runtime_error(c->err->jpeg_message_table[c->err->msg_code]); };
    try {
        jpeg_create_decompress(&d);
        jpeg_mem_src(&d, field.data(), field.size());
        jpeg_read_header(&d, TRUE);
        d.out_color_space = JCS_YCbCr;
        jpeg_start_decompress(&d);
        out->width = int(d.output_width);
        out->height = int(d.output_height);
        out->ycc.resize(size_t(out->width) * size_t(out->height) * 3);
        while (d.output_scanline < d.output_height) {
            JSAMPROW row = &out->ycc[size_t(d.output_scanline) * size_t(out->width) * 3];
            jpeg_read_scanlines(&d, &row, 1);
        }
        jpeg_finish_decompress(&d);
        jpeg_destroy_decompress(&d);
        return true;
    } catch (const std::exception&) {
        jpeg_destroy_decompress(&d);
        return false;
    }
}

TEST(AmxFieldCodec, ItsHuffmanAndQuantisationTablesAreTheStandardsAsLibjpegHasThem)
{
    jpeg_compress_struct c;
    jpeg_error_mgr e;
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    c.in_color_space = JCS_YCbCr;
    c.input_components = 3;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 50, TRUE);  // the tables unscaled
    const kivjpeg::HuffmanSpec* ours[4] = {&kivjpeg::kLumaDc, &kivjpeg::kChromaDc, &kivjpeg::kLumaAc,
                                           &kivjpeg::kChromaAc};
    JHUFF_TBL* theirs[4] = {c.dc_huff_tbl_ptrs[0], c.dc_huff_tbl_ptrs[1], c.ac_huff_tbl_ptrs[0], c.ac_huff_tbl_ptrs[1]};
    for (int t = 0; t < 4; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(0, std::memcmp(ours[t]->counts, theirs[t]->bits + 1, 16));
        EXPECT_EQ(0, std::memcmp(ours[t]->symbols, theirs[t]->huffval, ours[t]->symbolCount));
    }
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(kivjpeg::kLumaQuant[i], c.quant_tbl_ptrs[0]->quantval[i]) << i;
        EXPECT_EQ(kivjpeg::kChromaQuant[i], c.quant_tbl_ptrs[1]->quantval[i]) << i;
    }
    jpeg_destroy_compress(&c);
    // Finer tables with a larger quality.
    uint8_t coarse[2][64], fine[2][64];
    amx::EncoderTables(0, coarse[0], coarse[1]);
    amx::EncoderTables(31, fine[0], fine[1]);
    EXPECT_GT(coarse[0][0], fine[0][0]);
    EXPECT_GT(coarse[1][63], fine[1][63]);
}

// The 8 x 8 transform straight from its definition, in long double:
// F(u, v) = C(u) C(v) / 4 sum f(x, y) cos((2x + 1) u pi / 16) cos((2y + 1) v pi / 16),
// C(0) = 1 / sqrt 2, else 1; and back.
long double Basis(int k, int n)
{
    const long double pi = std::acos(-1.0L);
    return (k == 0 ? std::sqrt(0.5L) : 1.0L) / 2 * std::cos((2 * n + 1) * k * pi / 16);
}

void DefinitionForward(const double in[64], long double out[64])
{
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) {
            long double s = 0;
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x) s += Basis(u, x) * Basis(v, y) * in[y * 8 + x];
            out[v * 8 + u] = s;
        }
}

void DefinitionInverse(const double in[64], long double out[64])
{
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            long double s = 0;
            for (int v = 0; v < 8; ++v)
                for (int u = 0; u < 8; ++u) s += Basis(u, x) * Basis(v, y) * in[v * 8 + u];
            out[y * 8 + x] = s;
        }
}

// Blocks of samples (-128 to 127) that stress the transform: flat at both
// ends, the finest checkerboard, single corners, ramps, and random ones.
std::vector<std::vector<double>> SampleBlocks()
{
    std::vector<std::vector<double>> blocks;
    auto add = [&](const std::function<double(int x, int y)>& f) {
        std::vector<double> b(64);
        for (int i = 0; i < 64; ++i) b[size_t(i)] = f(i % 8, i / 8);
        blocks.push_back(b);
    };
    add([](int, int) { return -128.0; });
    add([](int, int) { return 127.0; });
    add([](int, int) { return 0.0; });
    add([](int x, int y) { return (x + y) % 2 ? 127.0 : -128.0; });
    add([](int x, int y) { return x == 0 && y == 0 ? 127.0 : -128.0; });
    add([](int x, int y) { return x == 7 && y == 7 ? -128.0 : 127.0; });
    add([](int x, int) { return -128.0 + 255.0 * x / 7; });
    add([](int x, int y) { return 16.0 * (x - y) + 0.5; });
    uint32_t seed = 12345;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) & 0xFFFF;
    };
    for (int n = 0; n < 200; ++n) add([&](int, int) { return double(next() % 256) - 128 + (next() % 1000) / 1000.0; });
    return blocks;
}

// The factored transforms give the definition's values to far below the
// codec's rounding (integers after quantisation, 0-255 samples): every
// quantised coefficient of the finest and the standard's tables and every
// sample rounded to a byte agree, unless the exact value lies on a half.
TEST(AmxFieldCodec, TheFactoredTransformsKeepTheDefinitionsResults)
{
    uint8_t fine[2][64], standard[2][64];
    amx::EncoderTables(31, fine[0], fine[1]);
    amx::DecoderTables(3, standard[0], standard[1]);
    const std::vector<std::vector<double>> blocks = SampleBlocks();
    auto nearHalf = [](long double v) { return std::fabs(std::fabs(v - std::floor(v)) - 0.5L) < 1e-9L; };
    for (size_t n = 0; n < blocks.size(); ++n) {
        double ours[64];
        long double exact[64];
        amx::ForwardTransform(blocks[n].data(), ours);
        DefinitionForward(blocks[n].data(), exact);
        for (int i = 0; i < 64; ++i) {
            ASSERT_NEAR(double(exact[i]), ours[i], 1e-9) << "block " << n << ", coefficient " << i;
            for (const uint8_t* q : {fine[0], fine[1], standard[0], standard[1]}) {
                const long double e = exact[i] / q[i];
                if (!nearHalf(e)) {
                    EXPECT_EQ(std::lround(double(e)), std::lround(ours[i] / q[i])) << n << " " << i;
                }
            }
        }
        // Back: the coefficients quantised by the standard's table, as a
        // decoder sees them, then to samples.
        double coefficients[64], samples[64];
        for (int i = 0; i < 64; ++i)
            coefficients[i] = double(std::lround(exact[i] / standard[0][i])) * standard[0][i];
        amx::InverseTransform(coefficients, samples);
        DefinitionInverse(coefficients, exact);
        for (int i = 0; i < 64; ++i) {
            ASSERT_NEAR(double(exact[i]), samples[i], 1e-9) << "block " << n << ", sample " << i;
            const long double byte = std::clamp(exact[i] + 128.0L, 0.0L, 255.0L);
            if (!nearHalf(byte)) {
                EXPECT_EQ(std::lround(double(byte)), std::lround(std::clamp(samples[i] + 128.0, 0.0, 255.0)));
            }
        }
    }
}

// The rate control's attempts transform a field once and code it at each
// quality: the same bytes as encoding it whole at that quality.
TEST(AmxFieldCodec, APreparedFieldCodesAsTheWholeEncodingDoes)
{
    amx::FieldEncoder whole, stepwise;
    for (bool is625 : {false, true}) {
        const amx::Planes source = Source(is625, 0);
        stepwise.Prepare(source, is625);
        for (int quality : {0, 9, 31}) {
            std::vector<uint8_t> a, b;
            const size_t sizeA = whole.Encode(source, is625, quality, &a);
            const size_t sizeB = stepwise.Encode(quality, &b);
            EXPECT_EQ(sizeA, sizeB);
            EXPECT_EQ(a, b) << (is625 ? 625 : 525) << " lines, quality " << quality;
        }
    }
    // Coding before any field was prepared is an encoding error.
    amx::FieldEncoder fresh;
    std::vector<uint8_t> out;
    try {
        fresh.Encode(31, &out);
        ADD_FAILURE() << "an unprepared encoder coded a field";
    } catch (const CJpegError& e) {
        EXPECT_EQ(e.kind(), CJpegError::Encoding);
    }
}

TEST(AmxFieldCodec, AnAmxFieldDecodesToItsPictureInThe720Window)
{
    amx::FieldDecoder decoder;
    for (bool is625 : {false, true}) {
        SCOPED_TRACE(is625 ? "625" : "525");
        const std::vector<uint8_t> field = amxtest::AmxField(Picture, is625, 3);
        amx::Planes planes;
        decoder.Decode(field.data(), field.size(), is625, 3, &planes);
        const int start = is625 ? 26 : 16;
        ASSERT_EQ(planes.lines, is625 ? 288 : 248);
        const int decodedLines = is625 ? 288 : 240;
        double worst = 0;
        for (int y = 0; y < decodedLines; ++y)
            for (int x = 0; x < 720; ++x) {
                worst = std::max(worst, std::abs(planes.y[size_t(y) * 720 + size_t(x)] - Picture(0, x + start, y)));
                if (x < 360)
                    worst = std::max(worst, std::abs(planes.cb[size_t(y) * 360 + size_t(x)] - Picture(1, x + start / 2, y)));
            }
        EXPECT_LT(worst, 12.0);
        // Below the 240 decoded lines of a 525-line field: black.
        if (!is625) {
            EXPECT_EQ(planes.y[size_t(245) * 720 + 100], 16.0);
            EXPECT_EQ(planes.cr[size_t(247) * 360 + 100], 128.0);
        }
    }
}

TEST(AmxFieldCodec, AFieldEndingInsideACodeFailsToDecode)
{
    std::vector<uint8_t> field = amxtest::AmxField(Picture, false, 3);
    // Cut it where its data are still running (the first half of the field).
    field.resize(field.size() / 4 & ~size_t(1));
    amx::FieldDecoder decoder;
    amx::Planes planes;
    try {
        decoder.Decode(field.data(), field.size(), false, 3, &planes);
        FAIL() << "decoded";
    } catch (const CJpegError& e) {
        EXPECT_EQ(e.kind(), CJpegError::Decoding);
    }
}

TEST(AmxFieldCodec, EveryEncodedFieldIsASectorPaddedJpegFieldOfThePicture)
{
    amx::FieldEncoder encoder;
    for (bool is625 : {false, true})
        for (int quality : {0, 31}) {
            SCOPED_TRACE(testing::Message() << (is625 ? 625 : 525) << " lines, quality " << quality);
            const amx::Planes source = Source(is625, 0);
            std::vector<uint8_t> field;
            const size_t size = encoder.Encode(source, is625, quality, &field);
            ASSERT_EQ(size, field.size());
            EXPECT_EQ(size % 512, 0u);
            size_t end = size;
            while (end > 0 && field[end - 1] == 0xFF) --end;
            ASSERT_GE(end, 2u);
            EXPECT_EQ(field[end - 1], 0xD9);
            EXPECT_GE(size - end, 1u) << "FF D9 then at least two FF (the D9's FF counted apart)";
            EXPECT_GE(size - (end - 2) - 2, 2u);
            Decoded d;
            ASSERT_TRUE(DecodeWithLibjpeg(field, &d));
            EXPECT_EQ(d.width, 720);
            EXPECT_EQ(d.height, is625 ? 288 : 248);
            double sum = 0;
            for (int y = 0; y < d.height; ++y)
                for (int x = 0; x < 720; ++x) {
                    const double diff = d.ycc[(size_t(y) * 720 + size_t(x)) * 3] - source.y[size_t(y) * 720 + size_t(x)];
                    sum += diff * diff;
                }
            const double rms = std::sqrt(sum / (720.0 * d.height));
            EXPECT_LT(rms, quality == 0 ? 20.0 : 3.0);
        }
}

TEST(AmxFieldCodec, ATargetOf100SectorsTakes70To110AndRefuses112)
{
    const amx::RateLimits limits = amx::LimitsOf(100, 10, 30);
    EXPECT_EQ(limits.high, 110);
    EXPECT_EQ(limits.low, 70);
    struct Case {
        int sectors;
        bool accepted;
    } const cases[] = {{70, true}, {100, true}, {110, true}, {91, true}, {112, false}, {400, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sectors);
        int correction = 0, tries = 0;
        bool accepted = true;
        try {
            amx::ControlRate(limits, 100, &correction, [&](int) {
                ++tries;
                return c.sectors;
            });
        } catch (const CJpegError& e) {
            EXPECT_EQ(e.kind(), CJpegError::Encoding);
            accepted = false;
        }
        EXPECT_EQ(accepted, c.accepted);
        if (!accepted) {
            EXPECT_LE(tries, 52);
        }
    }
    // A size growing with the quality: the quality found lands in the band.
    int correction = 0;
    const int q = amx::ControlRate(limits, 160, &correction, [](int quality) { return 20 + 8 * quality; });
    EXPECT_GE(20 + 8 * q, 70);
    EXPECT_LE(20 + 8 * q, 110);
}

}  // namespace

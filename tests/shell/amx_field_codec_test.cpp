// The Amx field codec: its tables are the JPEG standard's (as libjpeg-turbo
// has them), an Amx field decodes to the picture it was coded from, a field
// cut inside a code fails, every encoded field is a sector-padded JPEG
// field that libjpeg-turbo decodes to the picture, and the rate control
// takes or refuses sizes around its target.
#include <gtest/gtest.h>
#include <jpeglib.h>

#include <cmath>
#include <cstring>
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

// The codec loader and the M-JPEG wrappers: against a probe codec that
// records what it is sent and answers as the test sets it, then against
// the outside M-JPEG codec library, whose fields a JPEG decoder reads on
// their own.
#include <gtest/gtest.h>

#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include <jpeglib.h>

#include "lib/core/zar_pixel_converters.h"
#include "lib/play/zar_clip_item.h"
#include "lib/play/zar_codec_driver.h"
#include "lib/play/zar_mjpeg_compressor.h"
#include "lib/play/zar_mjpeg_decompressor.h"
#include "lib/play/zar_mjpeg_format.h"
#include "tests/lib/play/codec_probe.h"
#include "tests/lib/play/memory_clip_file.h"
#include "tests/platform/win32/w32_machine.h"

namespace {

constexpr const char* kProbe = "codec_probe.dll";
constexpr const char* kNotACodec = "codec_probe_noentry.dll";

// The probe's state, through its own export.
CodecProbeState& Probe()
{
    // Built once per program: the probe library is loaded a single time and its accessor called.
    // The tests then read, through this one state object, what every wrapper sent to that library.
    // The void* step between the two casts turns GetProcAddress's function pointer into the
    // accessor type.
    static CodecProbeState* state = [] {
        HMODULE m = LoadLibraryA(kProbe);  // held for the program's life
        auto accessor = reinterpret_cast<CodecProbeAccessor>(reinterpret_cast<void*>(GetProcAddress(m, "CodecProbe")));
        return accessor ? accessor() : nullptr;
    }();
    EXPECT_NE(state, nullptr);
    return *state;
}

class Codec : public ::testing::Test {
protected:
    // The probe's state outlives each test, so it is cleared here before the test body builds any
    // wrapper.
    void SetUp() override
    {
        ::setenv("ZAR_DLL_PATH", MJPEG_CODEC_FOLDER, 1);
        Probe().Reset();
    }
};

struct Field {
    // One 625-line UYVY field of 720 × 288 pixels at 2 bytes a pixel (414,720 bytes), every byte
    // 0x80. The 400,000-byte destination matches the default capacity CompressOnProbe passes.
    std::vector<uint8_t> source = std::vector<uint8_t>(720 * 288 * 2, 0x80);
    std::vector<uint8_t> destination = std::vector<uint8_t>(400000, 0);
};

// One call of the compressor on the probe: result, quality and size after it.
struct Compressed {
    // result is CompressFrames' return. quality and size are in-out: quality goes in as the
    // starting quality and comes out as the one left for the next field. size goes in as the byte
    // budget and comes out as the bytes written.
    int32_t result;
    uint32_t quality, size;
};

Compressed CompressOnProbe(Field& f, uint32_t budget, uint32_t quality, bool rateControl = true,
                           uint32_t fixed = 0, uint32_t capacity = 400000, bool lines625 = false)
{
    // Codec choice 0 selects the first library, the probe. A fresh compressor per call keeps the
    // cases of a test independent of one another.
    CMjpegCompressor compressor(kProbe, kNotACodec);
    Compressed c{0, quality, budget};
    c.result = compressor.CompressFrames(lines625, rateControl, 0, mjpeg::kUyvy, &c.quality, fixed, f.source.data(),
                                         f.destination.data(), capacity, &c.size);
    return c;
}

}  // namespace

TEST_F(Codec, TheLoaderReportsEachWayAnOpenFails)
{
    struct Case {
        const char* library;
        DWORD flags;
        int32_t result;
    } cases[] = {
        {"no_such_codec.dll", ICMODE_COMPRESS, CCodecDriver::kNoLibrary},
        {kNotACodec, ICMODE_COMPRESS, CCodecDriver::kNoEntry},
        {kProbe, kProbeRefusedFlags, CCodecDriver::kOpenRefused},
        {kProbe, ICMODE_DECOMPRESS, 0},
    };
    // Only a zero result may leave the driver open, and Close runs even after a failed open.
    for (const Case& c : cases) {
        CCodecDriver driver(c.library);
        EXPECT_EQ(driver.Open(c.flags), c.result) << c.library;
        EXPECT_EQ(driver.IsOpen(), c.result == 0) << c.library;
        driver.Close();
    }
    // A driver that was never opened closes with 0. A successful close returns FreeLibrary's TRUE
    // instead.
    CCodecDriver never(kProbe);
    EXPECT_EQ(never.Close(), 0);
}

TEST_F(Codec, TheCodecSeesTheOpenBlockThenItsMessagesThenTheClose)
{
    CCodecDriver driver(kProbe);
    ASSERT_EQ(driver.Open(ICMODE_COMPRESS), 0);
    // CallDriverProc hands the message to the codec and returns its answer; the probe answers
    // ICM_SETSTATE with 16 here.
    EXPECT_EQ(driver.CallDriverProc(ICM_SETSTATE, 0, 16), 16);
    EXPECT_EQ(driver.Close(), TRUE);  // FreeLibrary's answer
    // Exactly three messages reach the codec: the open, the one sent message and the close, with
    // nothing else between them.
    EXPECT_EQ(Probe().messages, (std::vector<UINT>{DRV_OPEN, ICM_SETSTATE, DRV_CLOSE}));
    const ICOPEN& open = Probe().open;
    // The open block is compared word for word. It starts with its own size, nine 4-byte words (36
    // bytes), then the type and handler codes and a zero version. After those come the mode flags
    // asked for and four zero words.
    const DWORD words[9] = {36, ZarFourCC('v', 'i', 'd', 'c'), ZarFourCC('M', 'J', 'P', 'G'), 0, ICMODE_COMPRESS,
                            0,  0,                             0,                             0};
    EXPECT_EQ(std::memcmp(&open, words, sizeof words), 0);
}

TEST_F(Codec, RateControlStopsCloseUnderTheBudgetAndStartsFromAValidQuality)
{
    // codecBytes is what the probe produces at any quality; the finished image is always 414 bytes
    // larger, so 96,000 - 414 yields a 96,000-byte field. 100,000 - 96,000 = 4,000 under, within 5
    // %, and 94,000 is 6,000 under, below 6,500, so both stop after one pass. Quality 0 and 10,001
    // are brought to 10,000 before the first pass. At 60,414 bytes, 39,586 under × 40 / 100,000 =
    // 15.8, taken as 15, so the second pass runs at 3,015 and is kept.
    struct Case {
        const char* what;
        uint32_t codecBytes, budget, quality;
        std::vector<DWORD> passes;  // the quality of each pass
    } cases[] = {
        {"within 5 %", 96000 - 414, 100000, 7000, {7000}},
        {"less than 6,500 bytes under", 94000 - 414, 100000, 7000, {7000}},
        {"already at the top", 50000, 100000, 10000, {10000}},
        {"a running quality of 0 starts at the top", 96000 - 414, 100000, 0, {10000}},
        {"one above the top starts at the top", 96000 - 414, 100000, 10001, {10000}},
        // (100,000 - 60,414) / 100,000 x 40 = 15; raised once, then kept.
        {"well under: one raise", 60000, 100000, 3000, {3000, 3015}},
    };
    for (const Case& c : cases) {
        Probe().Reset();
        // The lambda captures nothing, so each case's byte count reaches it through this static.
        static DWORD bytes;
        bytes = c.codecBytes;
        Probe().sizeForQuality = [](DWORD) { return bytes; };
        Field f;
        const Compressed r = CompressOnProbe(f, c.budget, c.quality);
        EXPECT_EQ(r.result, 0) << c.what;
        EXPECT_EQ(Probe().qualities, c.passes) << c.what;
        // The reported size is the rewritten image's, 414 bytes more than the codec produced.
        EXPECT_EQ(r.size, c.codecBytes + 414) << c.what;
    }
}

TEST_F(Codec, OverBudgetTheQualityDropsInGrowingStepsAndGentlerOnesAfterARaise)
{
    // 'held at 1': each drop is 507 times the pass number, 10,000 - 507 = 9,493, - 1,014 = 8,479,
    // - 1,521 = 6,958, - 2,028 = 4,930, - 2,535 = 2,395; the next step would pass zero, so quality
    // stays at 1. 'after a raise': 40,414 bytes at 3,000 leaves 59,586 under, × 40 / 100,000 =
    // 23.8, so 3,023; that and 3,013 are over, 3,003 falls under 3,010 and fits. In 'ten passes'
    // the final 4,980 is below the tenth pass's 4,985: the step after the last pass still reaches
    // the caller.
    struct Case {
        const char* what;
        DWORD (*size)(DWORD quality);
        uint32_t quality;
        std::vector<DWORD> passes;
        uint32_t finalQuality;
    } cases[] = {
        // 500 x relative excess x pass number, ten passes at most.
        {"ten passes", [](DWORD q) { return q * 20; }, 10000,
         {10000, 9493, 8583, 7494, 6482, 5727, 5277, 5067, 5003, 4985}, 4980},
        // Raised by 23, then over: 50 x relative excess (10) a pass.
        {"after a raise", [](DWORD q) { return DWORD(q < 3010 ? 40000 : 120000); }, 3000, {3000, 3023, 3013, 3003},
         3003},
        // Never below 1, however long the field stays over.
        {"held at 1", [](DWORD) { return DWORD(200000); }, 10000,
         {10000, 9493, 8479, 6958, 4930, 2395, 1, 1, 1, 1}, 1},
    };
    for (const Case& c : cases) {
        Probe().Reset();
        Probe().sizeForQuality = c.size;
        Field f;
        const Compressed r = CompressOnProbe(f, 100000, c.quality);
        EXPECT_EQ(r.result, 0) << c.what;
        EXPECT_EQ(Probe().qualities, c.passes) << c.what;
        EXPECT_EQ(r.quality, c.finalQuality) << c.what;
    }
    // Without rate control: one pass at the fixed quality; the step still
    // lands in the caller's quality.
    Probe().Reset();
    Probe().sizeForQuality = [](DWORD q) { return q * 20; };
    Field f;
    // The starting quality 1234 is ignored for the fixed 10,000. The single pass of 200,414 bytes
    // against 100,000 hands back 9,493, the same first step as the rate-controlled run.
    const Compressed r = CompressOnProbe(f, 100000, 1234, false, 10000);
    EXPECT_EQ(Probe().qualities, (std::vector<DWORD>{10000}));
    EXPECT_EQ(r.quality, 9493u);
}

TEST_F(Codec, TheFinishedFieldIsRewrittenIntoASelfContainedImage)
{
    // A fixed 30,000-byte codec output ending in three 0xFF bytes, compressed as a 625-line field.
    Probe().sizeForQuality = [](DWORD) { return DWORD(30000); };
    Probe().trailingFF = 3;
    Field f;
    const Compressed r = CompressOnProbe(f, 100000, 10000, true, 0, 400000, true);
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(r.size, 30000u + 414 - 3) << "trailing 0xFF bytes dropped";
    // The rewritten image is checked at fixed offsets: header bytes at 0 and a table segment at
    // 20. That segment's 130 payload bytes must be byte i at position i, as the probe's own table
    // is. Further segments start at 154 and 574.
    const uint8_t* d = f.destination.data();
    const uint8_t head[20] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46,
                              0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(d, head, 20), 0);
    const uint8_t tables[4] = {0xFF, 0xDB, 0x00, 0x84};
    EXPECT_EQ(std::memcmp(d + 20, tables, 4), 0);
    for (int i = 0; i < 130; ++i) ASSERT_EQ(d[24 + i], uint8_t(i)) << "the codec's table byte " << i;
    const uint8_t huffman[5] = {0xFF, 0xC4, 0x01, 0xA2, 0x00};
    EXPECT_EQ(std::memcmp(d + 154, huffman, 5), 0);
    EXPECT_EQ(d[574], 0xFF);
    EXPECT_EQ(d[575], 0xC0);
    // A 625-line field is described as 720 x 288, a 525-line one as 248.
    EXPECT_EQ(Probe().compressIn.biWidth, 720);
    EXPECT_EQ(Probe().compressIn.biHeight, 288);
    EXPECT_EQ(Probe().compressIn.biSizeImage, 720u * 288 * 2);
    EXPECT_EQ(Probe().compressOut.biCompression, mjpeg::kMjpg);
    // A second run on the same buffers, with the default 525-line flag, checks the other height.
    Probe().Reset();
    Probe().sizeForQuality = [](DWORD) { return DWORD(30000); };
    CompressOnProbe(f, 100000, 10000);
    EXPECT_EQ(Probe().compressIn.biHeight, 248);
}

TEST_F(Codec, TheCompressorRefusesWhatItCannotFinishSafely)
{
    struct Case {
        const char* what;
        uint32_t capacity;
        LRESULT setState, compress;
        // brokenLayout gives a 100-byte codec output, too short to hold the table segment the
        // header rewrite looks for. setState 15 is refused where 16 is taken; compress 7 is a
        // nonzero compress answer. A capacity of 20,000 is below the 30,414-byte image.
        bool brokenLayout;
        DWORD format;
        int32_t result;
    } cases[] = {
        {"the field would pass the destination", 20000, 16, 0, false, mjpeg::kUyvy, -1},
        {"no room even for the header", 500, 16, 0, false, mjpeg::kUyvy, -1},
        {"state block not taken", 400000, 15, 0, false, mjpeg::kUyvy, -1},
        {"compress refused", 400000, 16, 7, false, mjpeg::kUyvy, -1},
        {"no table segment where the header rewrite needs it", 400000, 16, 0, true, mjpeg::kUyvy, -1},
        {"unknown format", 400000, 16, 0, false, ZarFourCC('X', 'Y', 'Z', 'W'), int32_t(0x80070057)},
    };
    for (const Case& c : cases) {
        Probe().Reset();
        Probe().setStateAnswer = c.setState;
        Probe().compressAnswer = c.compress;
        // Unary plus turns each captureless lambda into a function pointer, so both branches of
        // the conditional share one type.
        Probe().sizeForQuality = c.brokenLayout ? +[](DWORD) { return DWORD(100); } : +[](DWORD) { return DWORD(30000); };
        Field f;
        std::vector<uint8_t> before = f.destination;
        CMjpegCompressor compressor(kProbe, kNotACodec);
        uint32_t quality = 5000, size = 100000;
        EXPECT_EQ(compressor.CompressFrames(false, true, 0, c.format, &quality, 0, f.source.data(),
                                            f.destination.data(), c.capacity, &size),
                  c.result)
            << c.what;
        // Whatever the failure, the codec's last message is the close.
        EXPECT_EQ(Probe().messages.back(), UINT(DRV_CLOSE)) << c.what << ": the codec released";
        // With a short capacity, bytes past it must stay as they were: nothing is written beyond
        // the room given, even when the call fails.
        if (c.capacity < 400000) {
            EXPECT_TRUE(std::equal(f.destination.begin() + c.capacity, f.destination.end(), before.begin() + c.capacity))
                << c.what;
        }
    }
    // The codec is told the room it has behind the header.
    Probe().Reset();
    Field f;
    CompressOnProbe(f, 100000, 5000, true, 0, 123456);
    ASSERT_FALSE(Probe().outputRooms.empty());
    // Here each pass is told 123,456 - 414 = 123,042 bytes.
    for (DWORD room : Probe().outputRooms) EXPECT_EQ(room, 123456u - 414) << "every pass";
    // Codec choice 1 is the second library: here one without a DriverProc.
    CMjpegCompressor compressor(kProbe, kNotACodec);
    uint32_t quality = 5000, size = 100000;
    EXPECT_EQ(compressor.CompressFrames(false, true, 1, mjpeg::kUyvy, &quality, 0, f.source.data(),
                                        f.destination.data(), 400000, &size),
              -1);
}

TEST_F(Codec, TheDecompressorDescribesTheFieldAndSendsTheEndAfterARefusal)
{
    // The input is 10 sectors of 512 bytes. The output has room for a 625-line field at 4 bytes a
    // pixel, the largest layout asked for below.
    std::vector<uint8_t> jpeg(10 * 512), out(720 * 288 * 4);
    {
        CMjpegDecompressor decompressor(kProbe);
        ASSERT_TRUE(decompressor.IsOpen());
        // A 525-line UYVY request: the codec is told of 10 × 512 = 5,120 input bytes at height
        // 248. out[0] is the byte the probe writes.
        EXPECT_EQ(decompressor.DecompressFrame(mjpeg::kUyvy, false, 10, jpeg.data(), out.data()), 0);
        EXPECT_EQ(Probe().decompressIn.biHeight, 248);
        EXPECT_EQ(Probe().decompressIn.biSizeImage, 5120u);
        EXPECT_EQ(Probe().decompressIn.biCompression, mjpeg::kMjpg);
        EXPECT_EQ(Probe().decompressOut.biCompression, mjpeg::kUyvy);
        EXPECT_EQ(out[0], 0x42);
        // For BGRA the output is described as 32 bits with compression 0, and the 625-line flag
        // gives height 288.
        EXPECT_EQ(decompressor.DecompressFrame(mjpeg::kBgra, true, 10, jpeg.data(), out.data()), 0);
        EXPECT_EQ(Probe().decompressOut.biBitCount, 32);
        EXPECT_EQ(Probe().decompressOut.biCompression, 0u);
        EXPECT_EQ(Probe().decompressOut.biHeight, 288);
        // An unknown output format returns the same code as the compressor's unknown-format case.
        EXPECT_EQ(decompressor.DecompressFrame(7, true, 10, jpeg.data(), out.data()), int32_t(0x80070057));

        Probe().messages.clear();
        Probe().decompressAnswer = 5;
        // A refused ICM_DECOMPRESS is still followed by ICM_DECOMPRESS_END. A refused begin,
        // below, is followed by nothing.
        EXPECT_EQ(decompressor.DecompressFrame(mjpeg::kUyvy, false, 10, jpeg.data(), out.data()), -1);
        EXPECT_EQ(Probe().messages, (std::vector<UINT>{ICM_DECOMPRESS_BEGIN, ICM_DECOMPRESS, ICM_DECOMPRESS_END}));
        Probe().messages.clear();
        Probe().decompressBeginAnswer = 1;
        EXPECT_EQ(decompressor.DecompressFrame(mjpeg::kUyvy, false, 10, jpeg.data(), out.data()), -1);
        EXPECT_EQ(Probe().messages, (std::vector<UINT>{ICM_DECOMPRESS_BEGIN}));
    }
    // Leaving the block destroys the decompressor, and its close is the codec's last message.
    EXPECT_EQ(Probe().messages.back(), UINT(DRV_CLOSE));
    // A codec that does not take the state block leaves the wrapper closed.
    Probe().Reset();
    // With the state block refused at construction, the wrapper stays closed and any later
    // DecompressFrame returns -1.
    Probe().setStateAnswer = 0;
    CMjpegDecompressor refused(kProbe);
    EXPECT_FALSE(refused.IsOpen());
    EXPECT_EQ(refused.DecompressFrame(mjpeg::kUyvy, false, 10, jpeg.data(), out.data()), -1);
    CMjpegDecompressor missing("no_such_codec.dll");
    EXPECT_FALSE(missing.IsOpen());
}

namespace {

// A 4:2:2 field with gentle gradients in luma and chroma.
std::vector<uint8_t> GradientField(uint32_t lines)
{
    std::vector<uint8_t> f(720 * 2 * lines);
    for (uint32_t y = 0; y < lines; ++y)
        for (uint32_t k = 0; k < 360; ++k) {
            uint8_t* g = f.data() + y * 1440 + k * 4;
            g[0] = uint8_t(64 + k / 3);
            g[1] = uint8_t(16 + (2 * k + y) * 219 / (720 + lines));
            g[2] = uint8_t(200 - y / 3);
            g[3] = uint8_t(16 + (2 * k + 1 + y) * 219 / (720 + lines));
        }
    return f;
}

// Mean squared error over a's length, against a full scale of 255, so b must be at least as long
// as a. Identical buffers return 99 rather than dividing by zero. Every byte off by one gives 10 ·
// log10(65,025) ≈ 48.1 dB.
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(a.size()) / sum);
}

// manager is the first member, so the err pointer libjpeg hands back can be cast to the whole
// struct to reach jump.
struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// The field decoded by libjpeg on its own, as YCbCr 4:4:4 taken back to
// 4:2:2 by the even pixels; empty when it does not decode.
std::vector<uint8_t> DecodeAlone(const uint8_t* field, uint32_t bytes)
{
    jpeg_decompress_struct info{};
    JpegError error;
    info.err = jpeg_std_error(&error.manager);
    // libjpeg's default error_exit ends the process; this one jumps back to the setjmp below.
    error.manager.error_exit = [](j_common_ptr i) { std::longjmp(reinterpret_cast<JpegError*>(i->err)->jump, 1); };
    std::vector<uint8_t> out, row;
    // setjmp returns 0 on the way through and nonzero when error_exit jumps. On that path the
    // decoder is destroyed and the empty result marks the failure.
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&info);
        return {};
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, field, bytes);
    jpeg_read_header(&info, TRUE);
    // YCbCr output rather than RGB lets the samples be compared with the UYVY source without a
    // colour conversion.
    info.out_color_space = JCS_YCbCr;
    jpeg_start_decompress(&info);
    row.resize(info.output_width * 3);
    out.resize(size_t(info.output_width) * 2 * info.output_height);
    while (info.output_scanline < info.output_height) {
        uint8_t* line = out.data() + size_t(info.output_scanline) * info.output_width * 2;
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&info, rows, 1);
        // Each even pixel x and its neighbour form one four-byte group. Cb and Cr come from x and
        // Y from both pixels; the odd pixel's chroma is dropped. For x = 2, line bytes 4..7 come
        // from row bytes 6..9.
        for (uint32_t x = 0; x + 1 < info.output_width; x += 2) {
            line[2 * x] = row[3 * x + 1];
            line[2 * x + 1] = row[3 * x];
            line[2 * x + 2] = row[3 * x + 2];
            line[2 * x + 3] = row[3 * x + 3];
        }
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return out;
}

}  // namespace

TEST_F(Codec, TheOutsideCodecsFieldDecodesOnItsOwnAndThroughTheDecompressor)
{
    for (bool lines625 : {false, true}) {
        const uint32_t lines = lines625 ? 288 : 248;
        const std::vector<uint8_t> source = GradientField(lines);
        std::vector<uint8_t> field(400000);
        CMjpegCompressor compressor;
        // Quality 0 starts at the top, and the budget is 120,000 bytes.
        uint32_t quality = 0, size = 120000;
        ASSERT_EQ(compressor.CompressFrames(lines625, true, 0, mjpeg::kUyvy, &quality, 0, source.data(), field.data(),
                                            uint32_t(field.size()), &size),
                  0)
            << lines;
        EXPECT_LE(size, 120000u);
        // The image must reach past the last fixed marker offset checked in the rewrite test.
        EXPECT_GT(size, 574u);
        const std::vector<uint8_t> alone = DecodeAlone(field.data(), size);
        // The same byte count as the source means libjpeg found the same width and height.
        ASSERT_EQ(alone.size(), source.size()) << "the field decodes without the codec";
        EXPECT_GT(Psnr(source, alone), 35.0) << lines;

        CMjpegDecompressor decompressor;
        ASSERT_TRUE(decompressor.IsOpen());
        std::vector<uint8_t> back(source.size());
        // The input is given in whole 512-byte sectors, rounded up: 30,000 bytes become 59.
        ASSERT_EQ(decompressor.DecompressFrame(mjpeg::kUyvy, lines625, (size + 511) / 512, field.data(), back.data()),
                  0);
        EXPECT_GT(Psnr(source, back), 35.0) << lines;
        // The second codec library compresses as the first.
        uint32_t q2 = 8000, size2 = 120000;
        // The second library runs without rate control at a fixed 8,000; only its result is
        // checked.
        EXPECT_EQ(compressor.CompressFrames(lines625, false, 1, mjpeg::kUyvy, &q2, 8000, source.data(), field.data(),
                                            uint32_t(field.size()), &size2),
                  0);
    }
}

namespace {

// A PNM picture (P5 grey or P6 colour, 8 bits) as djpeg writes it: its
// samples, empty when the file is not one.
std::vector<uint8_t> ReadPnm(const std::string& path, uint32_t* width, uint32_t* height, uint32_t* channels)
{
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    uint32_t maxValue = 0;
    // Stream extraction skips white space between header fields; only 8-bit files with a maximum
    // of 255 are taken.
    if (!(in >> magic >> *width >> *height >> maxValue) || maxValue != 255) return {};
    in.get();  // the one white-space character before the samples
    *channels = magic == "P5" ? 1 : magic == "P6" ? 3 : 0;
    std::vector<uint8_t> samples((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The sample count must match width × height × channels exactly, so a short or long file is
    // rejected.
    if (*channels == 0 || samples.size() != size_t(*width) * *height * *channels) return {};
    return samples;
}

// Rounds to nearest and clamps to a byte: -3.2 → 0, 255.6 → 255, 12.5 → 13.
uint8_t Clamp(double v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : std::lround(v)); }

}  // namespace

// The outside codec's finished field is a JPEG image of its own: the
// distribution's djpeg (libjpeg-turbo's tools, built into the dependency
// prefix) decodes it, grey and in colour, close to its source field. The
// field's Y, Cb and Cr are the JPEG's components as they stand, so the
// colour picture is the source taken through JFIF's YCbCr to RGB.
TEST_F(Codec, TheOutsideCodecsFieldDecodesWithDjpeg)
{
    const std::string djpeg = std::string(ZAR_DEPS_PREFIX) + "/bin/djpeg";
    ASSERT_EQ(::access(djpeg.c_str(), X_OK), 0) << djpeg << " is not there: the dependency prefix lacks its tools";
    // A folder per process id keeps concurrent runs from sharing files.
    const std::string folder = ::testing::TempDir() + "djpeg-" + std::to_string(::getpid());
    ASSERT_EQ(std::system(("mkdir -p '" + folder + "'").c_str()), 0);
    for (bool lines625 : {false, true}) {
        SCOPED_TRACE(lines625 ? "625" : "525");
        const uint32_t lines = lines625 ? 288 : 248;
        const std::vector<uint8_t> source = GradientField(lines);
        std::vector<uint8_t> field(400000);
        CMjpegCompressor compressor;
        uint32_t quality = 0, size = 120000;
        ASSERT_EQ(compressor.CompressFrames(lines625, true, 0, mjpeg::kUyvy, &quality, 0, source.data(), field.data(),
                                            uint32_t(field.size()), &size),
                  0);
        const std::string jpeg = folder + "/field.jpg";
        // Only the size bytes of the field are written, not the whole buffer.
        std::ofstream(jpeg, std::ios::binary).write(reinterpret_cast<const char*>(field.data()), size);

        // The run-i386 wrapper starts the i386 tool as the machine's programs are started.
        const std::string run = "LD_LIBRARY_PATH='" + std::string(ZAR_DEPS_PREFIX) + "/lib' '" +
                                std::string(ZAR_SOURCE_DIR) + "/tools/run-i386' '" + djpeg + "' ";
        const std::string grey = folder + "/field.pgm", colour = folder + "/field.ppm";
        // Both runs go through the shell with paths in single quotes, and must exit with 0.
        ASSERT_EQ(std::system((run + "-grayscale -outfile '" + grey + "' '" + jpeg + "'").c_str()), 0);
        ASSERT_EQ(std::system((run + "-outfile '" + colour + "' '" + jpeg + "'").c_str()), 0);

        uint32_t width = 0, height = 0, channels = 0;
        const std::vector<uint8_t> y = ReadPnm(grey, &width, &height, &channels);
        ASSERT_EQ(width, 720u);
        ASSERT_EQ(height, lines);
        ASSERT_EQ(channels, 1u);
        std::vector<uint8_t> sourceY;
        // In UYVY the odd bytes are luma.
        for (size_t i = 1; i < source.size(); i += 2) sourceY.push_back(source[i]);
        EXPECT_GT(Psnr(sourceY, y), 35.0) << "luma";

        const std::vector<uint8_t> rgb = ReadPnm(colour, &width, &height, &channels);
        ASSERT_EQ(channels, 3u);
        ASSERT_EQ(rgb.size(), size_t(720) * lines * 3);
        std::vector<uint8_t> want(rgb.size());
        for (size_t pixel = 0; pixel < size_t(720) * lines; ++pixel) {
            // A pixel's group starts at pixel / 2 × 4. Pixel 5 uses the group at byte 8, Cb at 8
            // and Cr at 10, with its own luma at byte 11 (5 × 2 + 1).
            const uint8_t* group = source.data() + pixel / 2 * 4;
            const double luma = source[pixel * 2 + 1], cb = group[0] - 128.0, cr = group[2] - 128.0;
            // Full-range JFIF YCbCr to RGB coefficients.
            want[pixel * 3] = Clamp(luma + 1.402 * cr);
            want[pixel * 3 + 1] = Clamp(luma - 0.344136 * cb - 0.714136 * cr);
            want[pixel * 3 + 2] = Clamp(luma + 1.772 * cb);
        }
        EXPECT_GT(Psnr(want, rgb), 30.0) << "colour";
    }
    // A failed removal is reported without stopping the test.
    if (std::system(("rm -rf '" + folder + "'").c_str()) != 0) ADD_FAILURE() << "could not remove " << folder;
}

TEST_F(Codec, ACompressedClipFrameExportsThroughTheDecompressor)
{
    // Two 525-line fields compressed by the outside codec, as a JPEG clip
    // holds them, padded to whole sectors.
    const std::vector<uint8_t> source[2] = {GradientField(248), GradientField(248)};
    std::vector<std::vector<uint8_t>> fields;
    CMjpegCompressor compressor;
    for (const auto& s : source) {
        std::vector<uint8_t> field(400000);
        // Without rate control, at a fixed 9,000.
        uint32_t quality = 9000, size = 150000;
        ASSERT_EQ(compressor.CompressFrames(false, false, 0, mjpeg::kUyvy, &quality, 9000, s.data(), field.data(),
                                            uint32_t(field.size()), &size),
                  0);
        // Padding to whole sectors: 30,000 bytes become 59 × 512 = 30,208.
        field.resize((size + 511) / 512 * 512);
        fields.push_back(field);
    }
    auto* file = new MemoryClipFile(fields, nullptr);
    // 0 marks the clip as compressed.
    file->m_uncompressed = 0;
    CClipItem item;
    ZAR_CLIP_ITEM_PARAMS params{};
    params.Speed = 1.0;
    ASSERT_EQ(item.OpenFile(file, params, GENERIC_READ), 0);
    // A 486-line frame is two 243-line fields.
    const uint32_t lines = 486;
    std::vector<uint8_t> frame(1440 * lines);
    ASSERT_EQ(item.ExportFrame(0, 16, frame.data(), int32_t(lines)), 0);
    for (uint32_t p = 0; p < 2; ++p) {
        std::vector<uint8_t> got, want;
        for (uint32_t k = 0; k < lines / 2; ++k) {
            got.insert(got.end(), frame.begin() + (2 * k + p) * 1440, frame.begin() + (2 * k + p + 1) * 1440);
            want.insert(want.end(), source[p].begin() + k * 1440, source[p].begin() + (k + 1) * 1440);
        }
        EXPECT_GT(Psnr(want, got), 35.0) << "field " << p;
    }
}

namespace {

constexpr uint32_t kFrameLines = 486;

// A 32-bit frame of gentle gradients, alpha rising along the line.
std::vector<uint8_t> BgraFrame()
{
    // 720 pixels × 4 bytes × 486 lines, alpha running from 0 to 239 along each line.
    std::vector<uint8_t> f(720 * 4 * kFrameLines);
    for (uint32_t y = 0; y < kFrameLines; ++y)
        for (uint32_t x = 0; x < 720; ++x) {
            uint8_t* p = f.data() + (y * 720 + x) * 4;
            p[0] = uint8_t(40 + y / 4);
            p[1] = uint8_t(30 + x / 4);
            p[2] = uint8_t(200 - (x + y) / 8);
            p[3] = uint8_t(x / 3);
        }
    return f;
}

// Every fourth byte dropped: the colour bytes of a 32-bit frame as 24-bit.
std::vector<uint8_t> Colour(const std::vector<uint8_t>& bgra)
{
    std::vector<uint8_t> out;
    // Keeps the first three bytes of each pixel.
    for (size_t i = 0; i < bgra.size(); i += 4) out.insert(out.end(), bgra.begin() + i, bgra.begin() + i + 3);
    return out;
}

struct ImportClip {
    MemoryClipFile* file;
    CClipItem item;
    // Both fields get sectorsPerField sectors; the clip is writable, and key asks for the key
    // channel.
    ImportClip(uint16_t sectorsPerField, bool uncompressed, bool key = false)
    {
        file = new MemoryClipFile(std::vector<uint16_t>(2, sectorsPerField));
        file->m_uncompressed = uncompressed;
        file->m_writable = true;
        ZAR_CLIP_ITEM_PARAMS params{};
        params.Speed = 1.0;
        EXPECT_EQ(item.OpenFile(file, params, GENERIC_READ | GENERIC_WRITE, key), 0);
    }
};

}  // namespace

TEST_F(Codec, AFrameImportedIntoAClipExportsInEveryHostFormat)
{
    const std::vector<uint8_t> frame = BgraFrame();
    for (bool compressed : {false, true}) {
        // Uncompressed 525-line fields take 684 sectors; the compressed clip
        // gets 150 sectors a field from its rate.
        ImportClip clip(compressed ? 150 : 684, !compressed);
        // A rate of 150 × 30,720 gives 150 sectors a field, by the measure of the refusal cases
        // below, where 30,719 is under one sector a field.
        ASSERT_EQ(clip.item.ImportFrame(0, 0, frame.data(), int32_t(kFrameLines), 150 * 30720), 0) << compressed;
        // Formats 0, 1, 16 and 17 take 4, 3, 2 and 4 bytes a pixel.
        std::vector<uint8_t> bgra(frame.size()), bgr(720 * 3 * kFrameLines), yuv(1440 * kFrameLines),
            uyva(frame.size());
        ASSERT_EQ(clip.item.ExportFrame(0, 0, bgra.data(), int32_t(kFrameLines)), 0);
        ASSERT_EQ(clip.item.ExportFrame(0, 1, bgr.data(), int32_t(kFrameLines)), 0);
        ASSERT_EQ(clip.item.ExportFrame(0, 16, yuv.data(), int32_t(kFrameLines)), 0);
        ASSERT_EQ(clip.item.ExportFrame(0, 17, uyva.data(), int32_t(kFrameLines)), 0);
        // Compressed round trips get the looser bound.
        const double bound = compressed ? 30.0 : 35.0;
        EXPECT_GT(Psnr(Colour(frame), Colour(bgra)), bound) << compressed;
        EXPECT_GT(Psnr(Colour(frame), bgr), bound) << compressed;
        for (size_t i = 3; i < bgra.size(); i += 4) ASSERT_EQ(bgra[i], 255) << "fill exports opaque";
        // The board's own layout: the frame's lines converted as they stand.
        std::vector<uint8_t> board(1440 * kFrameLines);
        // The reference is the source frame run through the converter with a 720 × 4-byte stride.
        ConvertBgraToYuvField(frame.data(), board.data(), 720 * 4, kFrameLines);
        // Uncompressed, the YUV export must equal the converter's output byte for byte.
        if (!compressed) {
            EXPECT_EQ(yuv, board);
        }
        EXPECT_GT(Psnr(board, yuv), bound) << compressed;
        // 4:4:4: each pixel's luma is the board line's.
        std::vector<uint8_t> luma, exported;
        // Luma is every odd byte of the 4:2:2 reference and byte 1 of each 4:4:4 group.
        for (size_t i = 0; i < board.size(); i += 2) luma.push_back(board[i + 1]);
        for (size_t i = 0; i < uyva.size(); i += 4) exported.push_back(uyva[i + 1]);
        EXPECT_GT(Psnr(luma, exported), bound) << compressed;
    }
}

TEST_F(Codec, ImportReadsBottomUpFramesAndKeysAndRefusesWhatCannotBeWritten)
{
    const std::vector<uint8_t> frame = BgraFrame();
    // Bottom-up in and out is the same picture.
    ImportClip up(684, true);
    // A negative line count gives the frame bottom-up, both in and out.
    ASSERT_EQ(up.item.ImportFrame(0, 0, frame.data(), -int32_t(kFrameLines), 0), 0);
    std::vector<uint8_t> out(frame.size());
    ASSERT_EQ(up.item.ExportFrame(0, 0, out.data(), -int32_t(kFrameLines)), 0);
    EXPECT_GT(Psnr(Colour(frame), Colour(out)), 35.0);
    // The key channel takes the alpha unchanged: exported as 4:4:4 it comes back.
    ImportClip key(684, true, true);
    ASSERT_EQ(key.item.ImportFrame(0, 0, frame.data(), int32_t(kFrameLines), 0), 0);
    ASSERT_EQ(key.item.ExportFrame(0, 17, out.data(), int32_t(kFrameLines)), 0);
    // The first line's alpha must come back exactly.
    for (uint32_t x = 0; x < 720; ++x) ASSERT_EQ(out[4 * x + 3], frame[4 * x + 3]) << x;

    struct Case {
        const char* what;
        uint16_t sectors;
        bool uncompressed;
        uint32_t format, rate;
        int32_t result;
    } cases[] = {
        {"format 5", 684, true, 5, 0, ZAR_E_BAD_ARGUMENT},
        {"a compressed clip without a rate", 150, false, 0, 0xFFFFFFFFu, ZAR_E_BAD_ARGUMENT},
        {"a rate under one sector a field", 150, false, 0, 30719, ZAR_E_BAD_ARGUMENT},
        {"a field that cannot be compressed into 2 sectors", 150, false, 0, 2 * 30720, ZAR_E_DRIVER},
        {"an uncompressed field larger than its place", 600, true, 0, 0, ZAR_E_NO_ROOM},
    };
    for (const Case& c : cases) {
        ImportClip clip(c.sectors, c.uncompressed);
        // Field 0's sectors are read before and after each import to show a refusal writes
        // nothing.
        std::vector<uint8_t> before(size_t(c.sectors) * 512), after(before.size());
        ASSERT_EQ(clip.file->ReadFillField(0, before.data(), uint32_t(before.size())), 0);
        EXPECT_EQ(clip.item.ImportFrame(0, c.format, frame.data(), int32_t(kFrameLines), c.rate), c.result) << c.what;
        ASSERT_EQ(clip.file->ReadFillField(0, after.data(), uint32_t(after.size())), 0);
        EXPECT_EQ(before, after) << c.what << ": nothing written";
    }
}

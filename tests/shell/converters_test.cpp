// The format converters on the machine's drive C: Otq fields keep their
// compressed data behind a complete JFIF header (libjpeg-turbo decodes each
// to the source field's picture), Qlf planes are interleaved into the
// board's byte order with the alpha pass after the fill, the output writer
// writes whole megabytes, and damaged sources end with their result code
// before anything is allocated or written.
#include <gtest/gtest.h>
#include <jpeglib.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "amx_files.h"
#include "converter_files.h"
#include "include/zarply.h"
#include "shell/AmvToZar/amx_convert.h"
#include "lib/play/zar_clip_format.h"
#include "platform/win32/test_hooks.h"
#include "shell/OsqToZar/otq_convert.h"
#include "shell/QlfToZar/qlf_convert.h"
#include "shell/common/clip_info_block.h"
#include "shell/common/kiv_output_writer.h"
#include "tests/lib/play/clip_fields.h"
#include "tests/platform/win32/w32_machine.h"

namespace {

using convtest::Bytes;

// Reads a whole file from the machine's drive, 64 KiB at a time. It returns an empty vector when
// the file cannot be opened, so a missing output shows up as a failed comparison rather than a
// crash. The loop ends when ReadFile fails or reports zero bytes, which is how the end of the file
// is seen.
Bytes ReadMachineFile(const std::string& path)
{
    Bytes out;
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return out;
    uint8_t chunk[65536];
    DWORD got = 0;
    while (ReadFile(h, chunk, sizeof chunk, &got, nullptr) && got) out.insert(out.end(), chunk, chunk + got);
    CloseHandle(h);
    return out;
}

// Copies sizeof(T) bytes from 'offset' in host byte order. The memcpy lets unaligned offsets such
// as 306 or 346 be read. The caller must keep offset + sizeof(T) within the vector.
template <class T>
T At(const Bytes& b, size_t offset)
{
    T v;
    std::memcpy(&v, &b[offset], sizeof v);
    return v;
}

// The picture of a JPEG field as libjpeg-turbo decodes it (Y, Cb, Cr a
// pixel), or empty when it does not decode.
Bytes DecodeJpeg(const uint8_t* data, size_t size, int* width = nullptr, int* height = nullptr)
{
    jpeg_decompress_struct d;
    jpeg_error_mgr e;
    // The standard error manager would end the process on a bad stream. Its exit hook is replaced
    // by a throwing lambda so that the failure unwinds to the catch below, and the caller gets an
    // empty picture instead.
    d.err = jpeg_std_error(&e);
    e.error_exit = [](j_common_ptr) { throw std::runtime_error("libjpeg"); };
    Bytes out;
    try {
        jpeg_create_decompress(&d);
        jpeg_mem_src(&d, data, size);
        jpeg_read_header(&d, TRUE);
        // Asking for YCbCr output keeps the decoded samples in the stream's own colour space. Two
        // decodings can then be compared byte for byte, and the tests can read luma and chroma
        // directly at three bytes a pixel.
        d.out_color_space = JCS_YCbCr;
        jpeg_start_decompress(&d);
        if (width) *width = int(d.output_width);
        if (height) *height = int(d.output_height);
        // The buffer is sized from the decoder's output dimensions before any line is read. Each
        // pass points 'row' at the next output_scanline, which jpeg_read_scanlines advances by
        // one.
        out.resize(size_t(d.output_width) * d.output_height * 3);
        while (d.output_scanline < d.output_height) {
            JSAMPROW row = &out[size_t(d.output_scanline) * d.output_width * 3];
            jpeg_read_scanlines(&d, &row, 1);
        }
        jpeg_finish_decompress(&d);
    } catch (const std::exception&) {
        // Any partial picture is dropped, so a caller never sees half a decoded field.
        out.clear();
    }
    // The decompressor is destroyed on both paths, whether or not decoding finished.
    jpeg_destroy_decompress(&d);
    return out;
}

// Each test converts into the same two files under C:\conv. Convert below replaces both of them on
// every call.
class Converters : public ::testing::Test {
protected:
    // CreateDirectoryA fails when the directory already exists. That result is ignored, so every
    // test can call this and reuse the directory.
    void SetUp() override { CreateDirectoryA("C:\\conv", nullptr); }

    // Converts the source bytes with 'convert' into C:\conv\out.kiv.
    template <class Converter>
    int Convert(const Bytes& source, Converter convert, Bytes* output = nullptr, KivConvertProgress* progress = nullptr)
    {
        EXPECT_TRUE(shelltest::WriteMachineFile("C:\\conv\\source", source));
        // CREATE_ALWAYS truncates any output left by an earlier case, so the bytes read back
        // belong only to this conversion.
        HANDLE out = CreateFileA("C:\\conv\\out.kiv", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        EXPECT_NE(out, INVALID_HANDLE_VALUE);
        KivConvertProgress own;
        // When the caller passes no progress record, a local one is used, so the converter always
        // gets a record to write into.
        const int result = convert("C:\\conv\\source", out, progress ? progress : &own);
        // The output was opened without sharing, so it is closed before ReadMachineFile opens it
        // again for reading.
        CloseHandle(out);
        if (output) *output = ReadMachineFile("C:\\conv\\out.kiv");
        return result;
    }
};

// Two 525-line frames of numbered fields, as libjpeg-turbo compresses them.
std::vector<Bytes> JpegFields()
{
    std::vector<Bytes> fields;
    // Numbering starts at 1, so field k carries the number k + 1 and no field shows 0.
    for (uint32_t k = 0; k < 4; ++k) fields.push_back(clipfields::WideNumberedField(k + 1));
    return fields;
}

TEST_F(Converters, AnOtqFieldKeepsItsDataBehindTheJfifHeaderAndDecodesToItsPicture)
{
    convtest::OtqSpec spec;
    const std::vector<Bytes> jpeg = JpegFields();
    for (const Bytes& j : jpeg) spec.fields.push_back(convtest::OtqField(j));
    Bytes out;
    KivConvertProgress progress;
    ASSERT_EQ(Convert(convtest::OtqFile(spec), ConvertOtqFile, &out, &progress), KIV_CONVERT_OK);
    // For this four-field source, the record ends with a counter of 4 and a percent of 100.
    EXPECT_EQ(progress.counter, 4u);
    EXPECT_EQ(progress.percent, 100u);
    // The header, the 525-line format, the index of S + 1 sectors.
    EXPECT_EQ(0, std::memcmp(&out[0], "KIV0", 4));
    // The chunk count at offset 8 is 4 here. The Qlf test below expects 7 when a key pass is
    // present.
    EXPECT_EQ(At<uint32_t>(out, 8), 4u);
    const uint32_t indexBytes = 512;
    // Offset 12 marks where the index ends. The index begins at 344, where the entries are read
    // below, and four 4-byte entries fit in one 512-byte sector.
    EXPECT_EQ(At<uint32_t>(out, 12), 344 + indexBytes);
    // Offset 306 holds the picture's line count: 486 for this 525-line clip, and 576 for the
    // 625-line still further down.
    EXPECT_EQ(At<uint16_t>(out, 306), 486);
    EXPECT_EQ(At<uint16_t>(out, 314), 30);
    // Offset 316 is 0 for compressed fields and 1 for the Qlf planes below. Offset 320 holds the
    // frame count, 2 for four fields.
    EXPECT_EQ(At<uint32_t>(out, 316), 0u);
    EXPECT_EQ(At<uint32_t>(out, 320), 2u);
    EXPECT_EQ(At<uint32_t>(out, 324), 4u);
    // The source name comes back through the clip info block at byte 32. "Tape 7" is OtqSpec's
    // default name.
    const ClipSourceInfo info = ReadClipSourceInfo(&out[32]);
    EXPECT_TRUE(info.found);
    EXPECT_EQ(info.name, "Tape 7");
    // The clip passes the library's reader.
    kiv::Clip clip;
    ASSERT_EQ(kiv::ReadClip(
                  [&](uint64_t offset, void* buffer, uint32_t bytes) {
                      if (offset + bytes > out.size()) return false;
                      std::memcpy(buffer, &out[size_t(offset)], bytes);
                      return true;
                  },
                  &clip),
              0);
    ASSERT_EQ(clip.frames, 2u);
    // The data start past the one index sector and a 16-byte block. That block holds the 64-bit
    // data size, which the next test reads at 344 + 512.
    size_t at = 344 + indexBytes + 16;
    for (size_t f = 0; f < 4; ++f) {
        SCOPED_TRACE(f);
        // Each index entry is 4 bytes: a 16-bit sector count, then a 16-bit padding count. The
        // converted field takes one sector more than its source; for example, a 40-sector Otq
        // field becomes 41.
        const uint16_t sectors = At<uint16_t>(out, 344 + f * 4);
        EXPECT_EQ(sectors, spec.fields[f].size() / 512 + 1);
        EXPECT_EQ(At<uint16_t>(out, 346 + f * 4), 0);
        const uint8_t* field = &out[at];
        static const uint8_t app0[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46,
                                       0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
        EXPECT_EQ(0, std::memcmp(field, app0, sizeof app0));
        // Bytes 20 onward must be the 134 bytes that follow the source field's start-of-image,
        // which is the quantisation segment OtqField placed there.
        EXPECT_EQ(0, std::memcmp(field + 20, &spec.fields[f][2], 134)) << "the field's own tables";
        static const uint8_t sof[] = {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0xF8, 0x02, 0xD0, 0x03,
                                      0x01, 0x21, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01};
        // The frame and scan headers sit at the fixed offsets 574 and 593, so the header in front
        // of the entropy data has one layout for every field.
        EXPECT_EQ(0, std::memcmp(field + 574, sof, sizeof sof));
        static const uint8_t sos[] = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};
        EXPECT_EQ(0, std::memcmp(field + 593, sos, sizeof sos));
        EXPECT_EQ(field[sectors * 512 - 1], 0xFF);
        EXPECT_EQ(field[sectors * 512 - 74], 0xFF);
        // The converted field is decoded over its whole sector span. It must give exactly the
        // samples the source JPEG gives, which shows that its tables and entropy data arrived
        // intact.
        const Bytes picture = DecodeJpeg(field, sectors * 512u);
        const Bytes expected = DecodeJpeg(jpeg[f].data(), jpeg[f].size());
        ASSERT_FALSE(picture.empty());
        EXPECT_EQ(picture, expected);
        at += sectors * 512u;
    }
    // The file ends exactly where the last field's sectors end, so nothing follows the data.
    EXPECT_EQ(out.size(), at);
}

TEST_F(Converters, AFixedFieldSizeBecomesPaddingSectorsOfZeros)
{
    const Bytes jpeg = JpegFields()[0];
    // A field of 40 sectors, without and with a fixed size of 50.
    for (uint16_t fixed : {uint16_t(0), uint16_t(50)}) {
        SCOPED_TRACE(fixed);
        convtest::OtqSpec spec;
        spec.fixedSectors = fixed;
        // OtqField pads each field to 40 sectors, so the second case's fixed size of 50 asks for
        // 10 extra sectors per field.
        spec.fields = {convtest::OtqField(jpeg, 40), convtest::OtqField(jpeg, 40)};
        Bytes out;
        ASSERT_EQ(Convert(convtest::OtqFile(spec), ConvertOtqFile, &out), KIV_CONVERT_OK);
        EXPECT_EQ(At<uint16_t>(out, 344), 41);
        EXPECT_EQ(At<uint16_t>(out, 346), fixed ? 10 : 0);
        // The data size counts the 16-byte block plus both fields. Without a fixed size that is 16
        // + 2 × 512 × 41 = 42000; with 50 it is 16 + 2 × 512 × 51 = 52240.
        const uint64_t dataSize = At<uint64_t>(out, 344 + 512);
        EXPECT_EQ(dataSize, 16 + 2 * 512 * uint64_t(41 + (fixed ? 10 : 0)));
        const size_t first = 344 + 512 + 16;
        EXPECT_EQ(out[first + 41 * 512 - 1], 0xFF);
        if (fixed) {
            // OtqFile fills the source's padding sectors with 0xEE, but here the output's ten
            // padding sectors must be zeros. The converter writes its own padding rather than
            // copying the source's.
            EXPECT_EQ(Bytes(out.begin() + long(first + 41 * 512), out.begin() + long(first + 51 * 512)), Bytes(10 * 512, 0));
            EXPECT_EQ(out[first + 51 * 512], 0xFF) << "the second field follows";
        }
        EXPECT_EQ(ReadClipSourceInfo(&out[32]).found, true);
    }
}

TEST_F(Converters, ADamagedOtqFileEndsWithItsResult)
{
    const Bytes jpeg = JpegFields()[0];
    const Bytes field = convtest::OtqField(jpeg, 40);
    struct Case {
        const char* what;
        convtest::OtqSpec spec;
        size_t cutTo;  // 0: whole
        int result;
    };
    // Each case starts from two valid 40-sector fields and applies one change to them.
    auto spec = [&](auto change) {
        convtest::OtqSpec s;
        s.fields = {field, field};
        change(s);
        return s;
    };
    const Case cases[] = {
        {"version 2", spec([](convtest::OtqSpec& s) { s.version = 2; }), 0, KIV_CONVERT_NOT_FORMAT},
        {"cut inside a field", spec([](convtest::OtqSpec&) {}), 136 + 512 + 60 * 512, KIV_CONVERT_READ},
        {"a field of 811 sectors", spec([](convtest::OtqSpec& s) { s.table = {811, 40}; }), 0, KIV_CONVERT_DECODE},
        {"a field of no sectors", spec([](convtest::OtqSpec& s) { s.table = {0, 40}; }), 0, KIV_CONVERT_DECODE},
        {"a field above the fixed size", spec([](convtest::OtqSpec& s) { s.fixedSectors = 30; }), 0, KIV_CONVERT_DECODE},
        {"4F wraps in 32 bits", spec([](convtest::OtqSpec& s) { s.frames = 0x40000001; }), 0, KIV_CONVERT_READ},
        {"more frames than the file holds", spec([](convtest::OtqSpec& s) { s.frames = 100; }), 0, KIV_CONVERT_READ},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes source = convtest::OtqFile(c.spec);
        // A cutTo of zero leaves the source whole.
        if (c.cutTo) source.resize(c.cutTo);
        EXPECT_EQ(Convert(source, ConvertOtqFile), c.result);
    }
}

TEST_F(Converters, AnOtqNameIsTakenWithinItsTwentyByteField)
{
    convtest::OtqSpec spec;
    spec.fields = {convtest::OtqField(JpegFields()[0]), convtest::OtqField(JpegFields()[1])};
    spec.name = "ABCDEFGHIJKLMNOPQRST";  // 20 characters, no NUL within the field
    Bytes source = convtest::OtqFile(spec);
    // The field at 112 follows the name's 20 bytes directly. The name must end at byte 112 by its
    // position in the header, since it has no terminator.
    std::memset(&source[112], 0x41, 2);  // what follows the field is not part of the name
    source[112] = 0;                      // (N stays 0)
    source[113] = 0;
    // The 'X's fill bytes 114 to 135, up to the end of the 136-byte header. The two zero bytes at
    // 112 keep the fixed size at 0.
    std::memset(&source[114], 'X', 22);
    Bytes out;
    ASSERT_EQ(Convert(source, ConvertOtqFile, &out), KIV_CONVERT_OK);
    EXPECT_EQ(ReadClipSourceInfo(&out[32]).name, "ABCDEFGHIJKLMNOPQRST");
}

TEST_F(Converters, QlfPlanesAreInterleavedIntoTheBoardsOrderWithTheAlphaPassAfter)
{
    struct Case {
        const char* what;
        convtest::QlfSpec spec;
        uint32_t chunks, frames, fieldBytes;
    };
    const Case cases[] = {
        {"a 525-line 10-bit clip", {2, 1, 0x04, 502}, 4, 1, 350208},
        {"a 625-line still with a key", {1, 0, 0x88, 502}, 7, 1, 414720},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes out;
        KivConvertProgress progress;
        ASSERT_EQ(Convert(convtest::QlfFile(c.spec), ConvertQlfFile, &out, &progress), KIV_CONVERT_OK);
        // The case table holds no key flag of its own, so a key is inferred from the seven chunks.
        const bool key = c.chunks == 7, tenBit = c.spec.flags & 0x04, is625 = c.spec.flags & 0x80;
        const uint32_t fields = 2 * c.frames, lines = is625 ? 288 : 243;
        EXPECT_EQ(At<uint32_t>(out, 8), c.chunks);
        EXPECT_EQ(At<uint32_t>(out, 316), 1u) << "uncompressed";
        EXPECT_EQ(At<uint32_t>(out, 320), c.frames);
        EXPECT_EQ(progress.percent, 100u);
        EXPECT_EQ(progress.alphaPass, key ? 1u : 0u);
        // With a key, the header is 400 bytes and the index takes two sectors. Without one, it is
        // 344 bytes and one sector. The fill data start after the 16-byte block that follows the
        // index.
        const size_t indexBytes = 512, fillData = key ? 400 + 2 * indexBytes + 16 : 344 + indexBytes + 16;
        EXPECT_EQ(At<uint32_t>(out, 12), fillData - 16);
        const size_t index = key ? 368 + 16 : 328 + 16;
        EXPECT_EQ(At<uint16_t>(out, index), c.fieldBytes / 512);
        EXPECT_EQ(At<uint16_t>(out, index + 4), c.fieldBytes / 512) << "two index entries";
        // The file holds every fill field and, with a key, as many key fields again behind one
        // more 16-byte block.
        ASSERT_EQ(out.size(), fillData + fields * size_t(c.fieldBytes) * (key ? 2 : 1) + (key ? 16 : 0));
        for (uint32_t f = 0; f < fields; ++f) {
            const uint8_t* field = &out[fillData + size_t(f) * c.fieldBytes];
            // The samples straddle the four-pair groups (3, 4, 5, 7, 8), and the last one is the
            // last pair of the last line: 360 pairs a line.
            for (uint32_t k : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 1000u, 360 * lines - 1}) {
                // Each output pair of 4 bytes takes two bytes of the colour plane and two of the Y
                // plane at source offset p. Ten-bit lines skip two source bytes after every four
                // pairs. So k = 3 reads from 6 but k = 4 reads from 10, and 360 pairs span the
                // 900-byte line.
                const uint32_t p = 2 * k + (tenBit ? 2 * (k / 4) : 0);
                ASSERT_EQ(field[4 * k], convtest::QlfByte(1, f, p)) << k;
                ASSERT_EQ(field[4 * k + 1], convtest::QlfByte(0, f, p)) << k;
                ASSERT_EQ(field[4 * k + 2], convtest::QlfByte(1, f, p + 1)) << k;
                ASSERT_EQ(field[4 * k + 3], convtest::QlfByte(0, f, p + 1)) << k;
            }
            // Past a 525-line picture: black.
            if (!is625) {
                // Past 243 lines × 1440 bytes = 349920, the sector-rounded tail up to 350208 is
                // filled with black: 128 chroma, 16 luma.
                EXPECT_EQ(field[349920], 128);
                EXPECT_EQ(field[349921], 16);
                EXPECT_EQ(field[350207], 16);
            }
            if (!key) continue;
            // The key fields follow every fill field and a 16-byte block. Each key sample puts the
            // key plane's bytes 2k and 2k + 1 in the two luma positions, with 128 in the chroma
            // position.
            const uint8_t* keyField = &out[fillData + size_t(fields) * c.fieldBytes + 16 + size_t(f) * c.fieldBytes];
            for (uint32_t k : {0u, 5u, 360 * lines - 1}) {
                ASSERT_EQ(keyField[4 * k], 128);
                ASSERT_EQ(keyField[4 * k + 1], convtest::QlfByte(2, f, 2 * k));
                ASSERT_EQ(keyField[4 * k + 3], convtest::QlfByte(2, f, 2 * k + 1));
            }
        }
    }
}

TEST_F(Converters, AQlfFileThatIsNotOneOrIsCutShortEndsWithItsResult)
{
    struct Case {
        const char* what;
        convtest::QlfSpec spec;
        int result;
    } const cases[] = {
        {"the signature elsewhere", {2, 1, 0, 500}, KIV_CONVERT_NOT_FORMAT},
        {"kind 3", {3, 1, 0, 502}, KIV_CONVERT_NOT_FORMAT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Convert(convtest::QlfFile(c.spec), ConvertQlfFile), c.result);
    }
    // A frame count whose fields cannot lie in the file (2F wraps in 32 bits).
    Bytes source = convtest::QlfFile({2, 1, 0, 502});
    // Two times 0x80000001 is 0x100000002, which wraps to 2 in 32 bits and would look like the one
    // frame's two fields.
    const uint32_t frames = 0x80000001;
    std::memcpy(&source[52], &frames, 4);
    EXPECT_EQ(Convert(source, ConvertQlfFile), KIV_CONVERT_READ);
}

// Runs 'seen' at every read of a file, on the reading thread.
class OnEachRead : public w32::testhooks::FileReadWatcher {
public:
    // The watcher registers itself on construction and unregisters on destruction, so its scope
    // bounds the reads it sees.
    explicit OnEachRead(std::function<void()> seen) : seen_(std::move(seen)) { w32::testhooks::WatchFileReads(this); }
    ~OnEachRead() override { w32::testhooks::WatchFileReads(nullptr); }
    // This runs on the thread issuing the read, so the callback must only touch state that is
    // valid there.
    void Issuing(HANDLE, const OVERLAPPED*, DWORD) override { seen_(); }

private:
    std::function<void()> seen_;
};

TEST_F(Converters, WithAKeyTheFillPassRunsThePercentToFiftyAndTheAlphaPassOnToAHundred)
{
    KivConvertProgress progress;
    std::vector<std::pair<uint32_t, uint32_t>> seen;  // {alpha pass, percent} at each read
    {
        OnEachRead reads([&] { seen.emplace_back(progress.alphaPass, progress.percent); });
        // Flags 0x08 add a key plane: two frames give four fields and three planes.
        ASSERT_EQ(Convert(convtest::QlfFile({2, 2, 0x08, 502}), ConvertQlfFile, nullptr, &progress), KIV_CONVERT_OK);
    }
    std::vector<uint32_t> fill, alpha;
    for (const auto& [pass, percent] : seen) (pass ? alpha : fill).push_back(percent);
    ASSERT_FALSE(alpha.empty());
    // Each alpha-pass read takes one field's key plane, so the four fields give four reads.
    EXPECT_EQ(alpha.size(), 4u) << "one plane read a field";
    EXPECT_TRUE(std::is_sorted(fill.begin(), fill.end()));
    EXPECT_TRUE(std::is_sorted(alpha.begin(), alpha.end()));
    EXPECT_LE(fill.back(), 50u);
    EXPECT_GT(alpha.front(), 50u);
    EXPECT_EQ(alpha.back(), 100u);
    EXPECT_EQ(progress.percent, 100u);
    EXPECT_EQ(progress.alphaPass, 1u);
}

TEST_F(Converters, AbortingTheFillPassEndsWithoutTheAlphaPass)
{
    KivConvertProgress progress;
    // Abort is set before the call, so the conversion ends in the fill pass: the counter stays at
    // 0 and the alpha pass never starts.
    progress.abort = 1;
    EXPECT_EQ(Convert(convtest::QlfFile({2, 2, 0x08, 502}), ConvertQlfFile, nullptr, &progress), KIV_CONVERT_ABORTED);
    EXPECT_EQ(progress.alphaPass, 0u);
    EXPECT_EQ(progress.counter, 0u);
}

TEST_F(Converters, TheOutputWriterKeepsAFullBufferUntilTheNextWriteOrTheFlush)
{
    HANDLE out = CreateFileA("C:\\conv\\writer", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    CKivOutputWriter writer;
    Bytes data(3 * CKivOutputWriter::kBufferBytes + 100);
    // The term i / 4096 shifts the pattern every 4096 bytes. A block written at the wrong offset
    // would then differ from the data, even where the i × 7 part alone repeats.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + i / 4096);
    DWORD written = 0;
    // A write that exactly fills the buffer is held rather than written, so the file is still
    // empty afterwards.
    ASSERT_TRUE(writer.Write(out, data.data(), CKivOutputWriter::kBufferBytes, &written));
    EXPECT_EQ(written, CKivOutputWriter::kBufferBytes);
    EXPECT_EQ(GetFileSize(out, nullptr), 0u) << "nothing written yet";
    // The next write, here 10 bytes, pushes the held buffer out first.
    ASSERT_TRUE(writer.Write(out, data.data() + written, 10, &written));
    EXPECT_EQ(GetFileSize(out, nullptr), CKivOutputWriter::kBufferBytes);
    // A write of more than two megabytes: whole megabytes straight out.
    const DWORD rest = DWORD(data.size()) - CKivOutputWriter::kBufferBytes - 10;
    // The remaining 2 × kBufferBytes + 90 bytes go out partly directly. Whatever is still held is
    // counted by Held(), so the file size plus the held bytes always equals everything passed in.
    ASSERT_TRUE(writer.Write(out, data.data() + CKivOutputWriter::kBufferBytes + 10, rest, &written));
    EXPECT_EQ(written, rest);
    EXPECT_EQ(GetFileSize(out, nullptr) + writer.Held(), data.size());
    ASSERT_TRUE(writer.Flush(out));
    EXPECT_EQ(writer.Held(), 0u);
    CloseHandle(out);
    // After the flush, the file must match the data byte for byte, in order.
    EXPECT_EQ(ReadMachineFile("C:\\conv\\writer"), data);
}

// Amx fields of flat pictures, field n at luma 40 + 30 n.
std::vector<std::vector<uint8_t>> FlatAmxFields(int count, bool is625)
{
    std::vector<std::vector<uint8_t>> fields;
    for (int n = 0; n < count; ++n)
        fields.push_back(amxtest::AmxField([n](int c, int, int) { return c ? 128.0 : 40.0 + 30 * n; }, is625, 3));
    return fields;
}

TEST_F(Converters, AnAmxClipIsDecodedMappedAndEncodedWithItsFieldsInOrder)
{
    amxtest::AmxSpec spec;
    spec.fields = FlatAmxFields(4, false);
    spec.filler = 2;
    AmxConvertSettings settings;
    settings.setup = false;
    settings.dataRate = 1.0;
    settings.workers = 4;  // two processors' worth: fields finish out of order
    Bytes out;
    KivConvertProgress progress;
    ASSERT_EQ(Convert(amxtest::AmxFile(spec),
                      [&](const char* source, HANDLE output, KivConvertProgress* p) {
                          return ConvertAmxFile(source, output, settings, p);
                      },
                      &out, &progress),
              KIV_CONVERT_OK);
    EXPECT_EQ(progress.percent, 100u);
    // This four-field Amx clip ends with a counter of 3, where the Otq clip above ended with 4.
    EXPECT_EQ(progress.counter, 3u);
    kiv::Clip clip;
    ASSERT_EQ(kiv::ReadClip(
                  [&](uint64_t offset, void* buffer, uint32_t bytes) {
                      if (offset + bytes > out.size()) return false;
                      std::memcpy(buffer, &out[size_t(offset)], bytes);
                      return true;
                  },
                  &clip),
              0);
    ASSERT_EQ(clip.frames, 2u);
    EXPECT_EQ(At<uint32_t>(out, 324), 4u) << "525-line flags";
    // The Amx output's fields start at 344 + 512 + 16 = 872, past one index sector and the 16-byte
    // block.
    size_t at = 360 + 512;
    for (int n = 0; n < 4; ++n) {
        SCOPED_TRACE(n);
        const size_t size = size_t(At<uint16_t>(out, 344 + size_t(n) * 4)) * 512;
        ASSERT_GT(size, 0u);
        int width = 0, height = 0;
        const Bytes picture = DecodeJpeg(&out[at], size, &width, &height);
        ASSERT_FALSE(picture.empty());
        EXPECT_EQ(width, 720);
        EXPECT_EQ(height, 248);
        // The expected luma is the level mapping applied to the flat input. The two-level margin
        // allows for compression.
        const double expected = (40 + 30 * n) * 0.8588235294 + 16;
        EXPECT_NEAR(picture[(100 * 720 + 360) * 3], expected, 2.0);
        EXPECT_NEAR(picture[(100 * 720 + 360) * 3 + 1], 128 * 0.983823158 + 2.07063575, 2.0);
        at += size;
    }
    // The 64-bit data size counts the 16-byte block plus every field's sectors.
    EXPECT_EQ(At<uint64_t>(out, 344 + 512), 16 + (at - 360 - 512));
}

// The overlapped reads a conversion issues: their offsets in the order
// issued, and the most that were in flight (issued, not yet collected) at
// any one time.
class ReadsInFlight : public w32::testhooks::FileReadWatcher {
public:
    // Reads come from worker threads, so every member below is touched under lock_.
    ReadsInFlight() { w32::testhooks::WatchFileReads(this); }
    ~ReadsInFlight() override { w32::testhooks::WatchFileReads(nullptr); }
    void Issuing(HANDLE, const OVERLAPPED* request, DWORD) override
    {
        // Reads issued without an OVERLAPPED record are not counted.
        if (!request) return;
        std::lock_guard<std::mutex> hold(lock_);
        // The 64-bit offset is rebuilt from the two 32-bit halves of the request.
        offsets_.push_back(uint64_t(request->OffsetHigh) << 32 | request->Offset);
        inFlight_.insert(request);
        // 'most_' keeps the peak size of the in-flight set across the whole conversion.
        most_ = std::max(most_, inFlight_.size());
    }
    void Collected(HANDLE, const OVERLAPPED* request) override
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Only one entry is removed. The multiset lets a request record that is still outstanding
        // be issued again without losing count.
        if (auto at = inFlight_.find(request); at != inFlight_.end()) inFlight_.erase(at);
    }
    std::vector<uint64_t> Offsets()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return offsets_;
    }
    size_t Most()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return most_;
    }

private:
    std::mutex lock_;
    std::vector<uint64_t> offsets_;
    // The requests are keyed by address, so a record reused for later reads counts again each time
    // it is issued.
    std::multiset<const OVERLAPPED*> inFlight_;
    size_t most_ = 0;
};

TEST_F(Converters, TheAmxReaderKeepsUpToFourFieldReadsInFlightInFieldOrder)
{
    struct Case {
        const char* what;
        uint32_t kind;
        int fields;
        size_t bound;  // min(2F, 4)
    } const cases[] = {
        {"a still", 1, 2, 2},
        {"a one-frame clip", 2, 2, 2},
        {"a three-frame clip", 2, 6, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        amxtest::AmxSpec spec;
        spec.kind = c.kind;
        spec.fields = FlatAmxFields(c.fields, false);
        // Clips have one filler sector after each frame; stills have none.
        spec.filler = c.kind == 2 ? 1 : 0;
        // Where each field lies: behind the header and, for a clip, the
        // frame table, a filler sector after each frame.
        std::vector<uint64_t> expected = {0};
        uint64_t at = 512;
        // A clip's frame table is read at 512, right after the header, and its fields start one
        // sector later.
        if (c.kind == 2) {
            expected.push_back(512);
            at += 512;
        }
        for (int n = 0; n < c.fields; ++n) {
            expected.push_back(at);
            // After each odd field, that is after each frame, the filler sectors are skipped. With
            // a three-frame clip: 1024, then 1024 + s0, then 1024 + s0 + s1 + 512, and so on.
            at += spec.fields[size_t(n)].size() + (n % 2 ? 512 * spec.filler : 0);
        }
        AmxConvertSettings settings;
        settings.workers = 4;
        ReadsInFlight reads;
        const auto convert = [&](const char* s, HANDLE o, KivConvertProgress* p) {
            return ConvertAmxFile(s, o, settings, p);
        };
        EXPECT_EQ(Convert(amxtest::AmxFile(spec), convert), KIV_CONVERT_OK);
        EXPECT_EQ(reads.Offsets(), expected) << "the header, the table, then each field once in field order";
        // The peak is min(2F, 4): both fields of a one-frame file, and four for the six-field
        // clip.
        EXPECT_EQ(reads.Most(), c.bound);
    }
}

// Four fields held by the workers that took them until all four are taken
// (so four workers run at once), then handed on last to first: the writer
// gets them out of order.
class HandOffsLastToFirst {
public:
    // The events are manual-reset, so once set they release every later wait as well.
    HandOffsLastToFirst()
    {
        allTaken_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        for (HANDLE& e : handedIn_) e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    ~HandOffsLastToFirst()
    {
        CloseHandle(allTaken_);
        for (HANDLE e : handedIn_) CloseHandle(e);
    }
    void At(uint32_t field, bool handedIn)
    {
        // Fields from 4 upward pass straight through.
        if (field >= kFields) return;
        if (handedIn) {
            // Handing a field in releases the worker that holds the field before it.
            SetEvent(handedIn_[field]);
            return;
        }
        {
            std::lock_guard<std::mutex> hold(lock_);
            threads_.insert(GetCurrentThreadId());
            // The fourth field taken releases every waiting worker at once. This needs four
            // workers holding fields at the same moment.
            if (++taken_ == kFields) SetEvent(allTaken_);
        }
        // Machine time: the waits end at once unless fewer than four
        // workers run; then the minute passes without costing real time.
        bool inTime = WaitForSingleObject(allTaken_, 60000) == WAIT_OBJECT_0;
        // Field 3 waits only for all four to be taken. Field 2 waits for field 3's hand-in, and so
        // on down, so the order comes out 3, 2, 1, 0.
        if (field + 1 < kFields) inTime = inTime && WaitForSingleObject(handedIn_[field + 1], 60000) == WAIT_OBJECT_0;
        std::lock_guard<std::mutex> hold(lock_);
        order_.push_back(field);
        // Any wait that runs out is recorded, and the test reports it as fewer than four workers.
        timedOut_ = timedOut_ || !inTime;
    }
    std::vector<uint32_t> Order() const { return order_; }
    size_t Threads() const { return threads_.size(); }
    bool TimedOut() const { return timedOut_; }

private:
    static constexpr uint32_t kFields = 4;
    std::mutex lock_;
    HANDLE allTaken_;
    HANDLE handedIn_[kFields];
    uint32_t taken_ = 0;
    std::set<DWORD> threads_;
    std::vector<uint32_t> order_;
    bool timedOut_ = false;
};

TEST_F(Converters, TwoProcessorsRunFourWorkersAndTheFieldsAreStillWrittenInOrder)
{
    amxtest::AmxSpec spec;
    spec.fields = FlatAmxFields(4, false);
    AmxConvertSettings settings;  // workers: twice the processors
    settings.setup = false;
    settings.dataRate = 1.0;
    HandOffsLastToFirst handOffs;
    settings.handOffWatch = [&](uint32_t field, bool handedIn) { handOffs.At(field, handedIn); };
    // Two simulated processors give the default of four workers. The count is set back to 0 before
    // any assertion can leave the test.
    w32::testhooks::SetProcessorCount(2);
    Bytes out;
    KivConvertProgress progress;
    const auto convert = [&](const char* s, HANDLE o, KivConvertProgress* p) {
        return ConvertAmxFile(s, o, settings, p);
    };
    const int result = Convert(amxtest::AmxFile(spec), convert, &out, &progress);
    w32::testhooks::SetProcessorCount(0);
    ASSERT_EQ(result, KIV_CONVERT_OK);
    EXPECT_FALSE(handOffs.TimedOut()) << "fewer than four workers took the fields";
    // Four distinct thread ids show that each field was taken by a different worker.
    EXPECT_EQ(handOffs.Threads(), 4u);
    EXPECT_EQ(handOffs.Order(), (std::vector<uint32_t>{3, 2, 1, 0}));
    EXPECT_EQ(progress.counter, 3u);
    EXPECT_EQ(progress.percent, 100u);
    // In the file in field order all the same: field n's luma, its index
    // entry its size.
    size_t at = 360 + 512;
    for (int n = 0; n < 4; ++n) {
        SCOPED_TRACE(n);
        const size_t size = size_t(At<uint16_t>(out, 344 + size_t(n) * 4)) * 512;
        ASSERT_GT(size, 0u);
        ASSERT_LE(at + size, out.size());
        const Bytes picture = DecodeJpeg(&out[at], size);
        ASSERT_FALSE(picture.empty());
        EXPECT_NEAR(picture[(100 * 720 + 360) * 3], (40 + 30 * n) * 0.8588235294 + 16, 2.0);
        at += size;
    }
    EXPECT_EQ(at, out.size());
}

TEST_F(Converters, TheLevelMappingAtBlackWhiteAndTheChromaExtremes)
{
    struct Case {
        bool setup;
        double in, y, cb, cr;
    } const cases[] = {
        {false, 0, 16, 2.07063575, 0},
        {false, 255, 235, 255 * 0.983823158 + 2.07063575, 255},
        {true, 0, 0, 2.07063575, 0},
        {true, 255, 234.9999999999, 255 * 0.983823158 + 2.07063575, 255},
        {true, 128, 117.0858, 128 * 0.983823158 + 2.07063575, 128 * 1.243463256 - 31.16329675},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in << (c.setup ? " with set-up" : ""));
        // One sample per plane is enough: every plane is filled with the same input level and
        // mapped once.
        amx::Planes p;
        p.Reset(1);
        for (auto* plane : {&p.y, &p.cb, &p.cr}) std::fill(plane->begin(), plane->end(), c.in);
        MapAmxLevels(&p, c.setup);
        // The set-up flag moves the luma mapping, 0 going to 0 instead of 16. The chroma
        // expectations are the same in both modes.
        EXPECT_NEAR(p.y[0], c.y, 1e-3);
        EXPECT_NEAR(p.cb[0], c.cb, 1e-6);
        EXPECT_NEAR(p.cr[0], c.cr, 1e-6);
    }
    // Data rates are accepted from 1 to 15 inclusive. Both 0.5 and 16 fall outside.
    EXPECT_FALSE(AmxDataRateValid(0.5));
    EXPECT_FALSE(AmxDataRateValid(16));
    EXPECT_TRUE(AmxDataRateValid(1));
    EXPECT_TRUE(AmxDataRateValid(15));
}

TEST_F(Converters, AnAmxFileThatIsNotVideoOrIsDamagedEndsWithItsResult)
{
    const std::vector<std::vector<uint8_t>> fields = FlatAmxFields(2, false);
    auto convert = [&](const Bytes& source) {
        return Convert(source, [](const char* s, HANDLE o, KivConvertProgress* p) {
            return ConvertAmxFile(s, o, AmxConvertSettings{}, p);
        });
    };
    struct Case {
        const char* what;
        amxtest::AmxSpec spec;
        size_t cutTo;
        int result;
    } const cases[] = {
        {"kind 3", {3, false, 0, "Quenbar", 0, fields}, 0, KIV_CONVERT_NOT_VIDEO},
        {"another signature", {2, false, 0, "Quenbaz", 0, fields}, 0, KIV_CONVERT_NOT_FORMAT},
        {"a short header", {2, false, 0, "Quenbar", 0, fields}, 300, KIV_CONVERT_READ},
        {"T and 8F wrap in 32 bits", {2, false, 0x20000001, "Quenbar", 0, fields}, 0, KIV_CONVERT_READ},
        {"a field cut short", {2, false, 0, "Quenbar", 0, fields}, 1024 + 512, KIV_CONVERT_READ},
        {"a file ending where its last field starts", {2, false, 0, "Quenbar", 0, fields},
         1024 + fields[0].size(), KIV_CONVERT_READ},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes source = amxtest::AmxFile(c.spec);
        if (c.cutTo) source.resize(c.cutTo);
        EXPECT_EQ(convert(source), c.result);
    }
    // A still: one frame from the header's own entry.
    amxtest::AmxSpec still{1, true, 0, "Quenbar", 0, FlatAmxFields(2, true)};
    Bytes out;
    ASSERT_EQ(Convert(amxtest::AmxFile(still),
                      [](const char* s, HANDLE o, KivConvertProgress* p) {
                          return ConvertAmxFile(s, o, AmxConvertSettings{}, p);
                      },
                      &out),
              KIV_CONVERT_OK);
    EXPECT_EQ(At<uint16_t>(out, 306), 576);
    EXPECT_EQ(At<uint32_t>(out, 320), 1u);
}

}  // namespace

namespace {

// A board of the Amx converter's board path, standing in for the library:
// what it was asked to make and the frames it was given, in order.
struct FakeBoard {
    uint32_t standard = 525;
    // The value is a frame number. FakeImport compares it against the field number 2 × frame.
    int32_t failImportAt = -1;  // the import of this frame fails
    uint32_t createdFrames = 0, createdRate = 0, released = 0;
    std::string createdPath;
    std::vector<uint32_t> importedFields;
    std::vector<Bytes> importedFrames;
    std::vector<uint32_t> words6, words10;
};
FakeBoard* fake = nullptr;
// The item handed back on creation. Both the import and the release check it.
constexpr uint32_t kFakeItem = 0x1234;

int32_t FakeVersion(ZAR_BOARD, void* record)
{
    // Only the standard is written into the version record; the rest is left as the caller passed
    // it.
    std::memcpy(static_cast<uint8_t*>(record) + offsetof(ZAR_VERSION_INFO_EX, Standard), &fake->standard, 4);
    return ZAR_OK;
}
int32_t FakeCreate(ZAR_BOARD, void* record)
{
    auto* create = static_cast<ZAR_CLIP_ITEM_CREATE*>(record);
    // The path arrives as an integer word and is turned back into a string here.
    fake->createdPath = reinterpret_cast<const char*>(uintptr_t(create->Path));
    fake->createdFrames = create->Frames;
    fake->createdRate = create->FillRate;
    create->FillItem = kFakeItem;
    return ZAR_OK;
}
int32_t FakeImport(ZAR_BOARD, void* record)
{
    // The older request: 12 words.
    const auto* w = static_cast<const ZAR_PLY_IMPORT_OLDER*>(record)->Words;
    // A request for any other item, or with a word 5 other than 17, is refused as a bad argument.
    if (w[0] != kFakeItem || w[5] != 17) return ZAR_E_BAD_ARGUMENT;
    // Word 2 is the first field of the frame, so frame 2 fails at field 4.
    if (fake->failImportAt >= 0 && w[2] == uint32_t(2 * fake->failImportAt)) return ZAR_E_DRIVER;
    fake->importedFields.push_back(w[2]);
    fake->words6.push_back(w[6]);
    fake->words10.push_back(w[10]);
    const auto* pixels = reinterpret_cast<const uint8_t*>(uintptr_t(w[4]));
    // The whole frame is copied: 720 pixels × 4 bytes × 486 lines (576 at 625), taken from the
    // address in word 4.
    const size_t bytes = size_t(720) * (fake->standard == 625 ? 576 : 486) * 4;
    fake->importedFrames.emplace_back(pixels, pixels + bytes);
    return ZAR_OK;
}
int32_t FakeRelease(uint32_t item)
{
    if (item == kFakeItem) ++fake->released;
    return ZAR_OK;
}

amx::BoardApi FakeApi()
{
    amx::BoardApi api;
    // The current module's handle is used as the library, so there is a module handle that will
    // load and release.
    api.library = GetModuleHandleA(nullptr);
    api.DcGetVersionInfo = FakeVersion;
    api.PlyCreateClipItem = FakeCreate;
    api.PlyImport = FakeImport;
    api.DereferenceObject = FakeRelease;
    return api;
}

}  // namespace

TEST_F(Converters, TheBoardPathImportsWholeFramesInFrameOrderAfterCheckingTheStandard)
{
    amxtest::AmxSpec spec;
    spec.fields = FlatAmxFields(8, false);
    const Bytes source = amxtest::AmxFile(spec);
    ASSERT_TRUE(shelltest::WriteMachineFile("C:\\conv\\board.amx", source));
    const amx::BoardApi api = FakeApi();
    // An arbitrary nonzero handle. The fakes never look at it.
    ZAR_BOARD board = reinterpret_cast<ZAR_BOARD>(uintptr_t(0x77));
    AmxConvertSettings settings;
    settings.setup = false;
    settings.dataRate = 2.5;
    settings.workers = 4;  // fields finish out of order
    struct Case {
        const char* what;
        uint32_t standard;
        int32_t failImportAt;
        int result;
        size_t imported;
    } const cases[] = {
        {"a board of the file's standard", 525, -1, KIV_CONVERT_OK, 4},
        {"a 625-line board", 625, -1, KIV_CONVERT_STANDARD, 0},
        {"an import the board refuses", 525, 2, KIV_CONVERT_WRITE, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeBoard board0;
        board0.standard = c.standard;
        board0.failImportAt = c.failImportAt;
        // Each case gets a fresh board, so no record carries over between cases.
        fake = &board0;
        KivConvertProgress progress;
        EXPECT_EQ(ConvertAmxThroughBoard("C:\\conv\\board.amx", "P:\\KIV\\V\\F\\board.kiv", api, board, settings,
                                         &progress),
                  c.result);
        EXPECT_EQ(board0.importedFields.size(), c.imported);
        if (c.result == KIV_CONVERT_STANDARD) {
            EXPECT_EQ(board0.createdFrames, 0u) << "no clip made for a refused file";
            continue;
        }
        EXPECT_EQ(board0.createdPath, "P:\\KIV\\V\\F\\board.kiv");
        EXPECT_EQ(board0.createdFrames, 4u);
        // The fill rate is 2.5 × 1048576 = 2621440, the data rate in whole units of 1048576.
        EXPECT_EQ(board0.createdRate, uint32_t(2.5 * 1048576));
        // The item is released once even when an import fails.
        EXPECT_EQ(board0.released, 1u) << "the clip item let go";
        for (size_t f = 0; f < board0.importedFields.size(); ++f) {
            EXPECT_EQ(board0.importedFields[f], 2 * f) << "frame order";
            EXPECT_EQ(board0.words6[f], 1u);
            EXPECT_EQ(board0.words10[f], uint32_t(2.5 * 1048576));
            // Field 2f on the buffer's even rows, field 2f + 1 on its odd
            // ones, top line first (a field's line 100 in row 200 +
            // parity): Cb Y Cr 255 pixels.
            const Bytes& frame = board0.importedFrames[f];
            for (int parity = 0; parity < 2; ++parity) {
                const size_t row = size_t(2 * 100 + parity);
                const uint8_t* p = &frame[row * 720 * 4 + 360 * 4];
                const double y = (40 + 30 * (2 * f + parity)) * 0.8588235294 + 16;
                EXPECT_NEAR(p[1], y, 2.0) << "field " << 2 * f + parity;
                EXPECT_NEAR(p[5], y, 2.0);
                EXPECT_NEAR(p[0], 128, 2.0);
                EXPECT_EQ(p[0], p[4]) << "the pair's Cb repeated";
                EXPECT_EQ(p[2], p[6]) << "the pair's Cr repeated";
                EXPECT_EQ(p[3], 255);
            }
        }
        if (c.result == KIV_CONVERT_OK) {
            EXPECT_EQ(progress.counter, 6u);
            // The last frame is number 3 of 4 frames: 3 / 4 gives 75.
            EXPECT_EQ(progress.percent, 75u);  // the last frame's number over the frames
        }
    }
    // board0 ended with the last case, so the global is cleared rather than left pointing at it.
    fake = nullptr;
}

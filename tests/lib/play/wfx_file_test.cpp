// The wipe-pattern file reader: the packed body's codes (literal, copy,
// end) and the decoder's bounds, the three body forms and the split of a
// frame-interleaved body by field order, the header-only load, truncated
// files, and the file-time checks. The files are made by the test side's
// encoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/effects/zar_wfx_file.h"
#include "tests/lib/play/board_machine.h"
#include "tests/lib/play/wfx_encoder.h"

namespace {

using namespace boardmachine;
using namespace wfxenc;

const bool registered = (::testing::AddGlobalTestEnvironment(new BoardEnvironment("wfx-file")), true);

class WfxFile : public ::testing::Test {
protected:
    // The host path and the library's path of a file on drive C.
    static std::string Host(const std::string& name) { return folder + "/drives/C/" + name; }
    static std::string Dos(const std::string& name) { return "C:\\" + name; }

    // Decodes codes after a first sample into a buffer of 'outCount'.
    static bool Decode(uint16_t first, const std::vector<uint16_t>& codes, std::vector<uint16_t>* out,
                       size_t outCount = 64, size_t* written = nullptr)
    {
        const std::vector<uint32_t> words = Pack(first, codes);
        out->assign(outCount, 0xEEEE);
        size_t n = 0;
        const bool ok = ZarWfxDecode(words.data(), words.size(), out->data(), outCount, &n);
        if (written) *written = n;
        return ok;
    }
};

// The codes: literals add signed 15-bit deltas, copies replay 2 to 17
// stored deltas from an absolute history slot, and the end code stops the
// stream in either half of a word.
TEST_F(WfxFile, TheCodesOfAPackedBody)
{
    std::vector<uint16_t> out;
    size_t n = 0;
    // Literals +5, -3 (bit 14 the sign), +1; then a copy of slots 1-2: +5, -3.
    ASSERT_TRUE(Decode(100, {Literal(5), Literal(-3), Literal(1), Copy(1, 0), kEnd}, &out, 64, &n));
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(std::vector<uint16_t>(out.begin(), out.begin() + 6), (std::vector<uint16_t>{100, 105, 102, 103, 108, 105}));

    // A negative literal in a low half, copied by a code in a high half, adds the same signed delta.
    ASSERT_TRUE(Decode(50, {Literal(7), Literal(-20), Copy(1, 0), kEnd}, &out, 64, &n));
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(std::vector<uint16_t>(out.begin(), out.begin() + 5), (std::vector<uint16_t>{50, 57, 37, 44, 24}));
    // A copy may replay the deltas it has just stored itself.
    ASSERT_TRUE(Decode(50, {Literal(7), Literal(-20), Copy(2, 0), kEnd}, &out, 64, &n));
    EXPECT_EQ(out[4], uint16_t(50 + 7 - 20 - 20 - 20));

    // Count field 15: 17 samples; count field 0: 2.
    std::vector<uint16_t> codes(17, Literal(1));
    codes.push_back(Copy(1, 15));
    codes.push_back(kEnd);
    ASSERT_TRUE(Decode(0, codes, &out, 64, &n));
    EXPECT_EQ(n, 1u + 17 + 17);
    EXPECT_EQ(out[34], 34);
    ASSERT_TRUE(Decode(0, {Literal(2), Literal(2), Copy(1, 0), kEnd}, &out, 64, &n));
    EXPECT_EQ(n, 5u);

    // An end code in the high half leaves the low half unread (here a literal).
    const std::vector<uint32_t> high = {12, 9, uint32_t(kEnd) << 16 | Literal(1)};
    out.assign(8, 0);
    ASSERT_TRUE(ZarWfxDecode(high.data(), high.size(), out.data(), out.size(), &n));
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(out[1], 0);
    // In the low half it ends after the high half's literal.
    const std::vector<uint32_t> low = {12, 9, uint32_t(Literal(4)) << 16 | kEnd};
    ASSERT_TRUE(ZarWfxDecode(low.data(), low.size(), out.data(), out.size(), &n));
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(out[1], 13);
}

// The decoder refuses what the format does not allow: a stream that
// writes past the two fields, one that runs out of words before its end
// code, and a copy of a history slot no delta has filled.
TEST_F(WfxFile, TheDecoderRefusesStreamsTheFormatDoesNotAllow)
{
    std::vector<uint16_t> out;
    EXPECT_FALSE(Decode(0, {Literal(1), Literal(1), Literal(1), Literal(1), kEnd}, &out, 4)) << "five samples in four";
    EXPECT_EQ(out[3], 3) << "nothing written past the buffer";
    EXPECT_TRUE(Decode(0, {Literal(1), Literal(1), Literal(1), kEnd}, &out, 4)) << "exactly four";
    const std::vector<uint32_t> noEnd = {12, 0, uint32_t(Literal(1)) << 16 | Literal(1)};
    size_t n = 0;
    out.assign(8, 0);
    EXPECT_FALSE(ZarWfxDecode(noEnd.data(), noEnd.size(), out.data(), out.size(), &n));
    EXPECT_FALSE(Decode(0, {Literal(1), Copy(2, 0), kEnd}, &out)) << "slot 2 not filled yet";
    EXPECT_FALSE(Decode(0, {Literal(1), Copy(2047, 0), kEnd}, &out));
    EXPECT_FALSE(Decode(0, {Literal(1), Literal(1), Copy(2047, 0), kEnd}, &out, 4096)) << "slots far ahead are empty";
}

// Whole wipes of both line standards pack and decode to exactly
// 2 x 720 x lines samples, all 0 … 4095, equal to what was packed.
TEST_F(WfxFile, PackedWipesOfBothStandardsDecodeToTheirTwoFields)
{
    for (const uint32_t mode : {1u, 2u}) {
        const uint32_t lines = mode == 1 ? 243 : 288;
        SCOPED_TRACE(lines);
        const std::vector<uint16_t> wipe = DiagonalWipe(lines);
        const std::vector<uint32_t> words = Pack(wipe[0], Encode(wipe));
        FileSpec spec;
        spec.lines = lines;
        spec.fieldOrder = mode;
        spec.layout = 2;  // ignored for a packed body
        WritePacked(Host("packed.wfx"), spec, words);
        CWfxFile file(mode);
        ASSERT_EQ(file.Load(Dos("packed.wfx").c_str(), true, false), 1);
        ASSERT_EQ(file.PatternBytes(), uint64_t(2) * 720 * lines * 2);
        const std::vector<uint16_t> decoded(file.Pattern(), file.Pattern() + wipe.size());
        EXPECT_EQ(decoded, wipe);
        EXPECT_LE(*std::max_element(decoded.begin(), decoded.end()), 4095);
        EXPECT_LT(words.size() * 4, wipe.size() * 2 / 4) << "copies of the line above pack the ramp";
    }
}

// The packed header's rules: packed size 1 reads as unpacked, a packed
// size without flag 8 and a first word other than the packed size fail,
// and a body cut short fails (its missing words are never decoded).
TEST_F(WfxFile, PackedHeadersAndBodiesThatDoNotAgree)
{
    const std::vector<uint16_t> wipe = DiagonalWipe(243);
    FileSpec spec;
    spec.packedSizeField = 1;
    WriteUnpacked(Host("one.wfx"), spec, wipe);
    CWfxFile one(1);
    ASSERT_EQ(one.Load(Dos("one.wfx").c_str(), true, false), 1);
    EXPECT_EQ(std::vector<uint16_t>(one.Pattern(), one.Pattern() + wipe.size()), wipe);

    const std::vector<uint32_t> words = Pack(wipe[0], Encode(wipe));
    FileSpec noFlag;
    noFlag.flags = 3 | 0x10;  // not 3: the writer leaves flag 8 off
    WritePacked(Host("noflag.wfx"), noFlag, words);
    CWfxFile withoutFlag(1);
    EXPECT_EQ(withoutFlag.Load(Dos("noflag.wfx").c_str(), true, false), 0);
    EXPECT_EQ(withoutFlag.Pattern(), nullptr);

    std::vector<uint32_t> wrongFirst = words;
    wrongFirst[0] += 4;
    WritePacked(Host("first.wfx"), FileSpec{}, wrongFirst);
    CWfxFile first(1);
    EXPECT_EQ(first.Load(Dos("first.wfx").c_str(), true, false), 0);

    // The header names the whole body, the file holds half of it.
    FileSpec packedSpec;
    packedSpec.flags = 3 | ZAR_WFX_FLAG_PACKED;
    const ZAR_WFX_HEADER h = Header(packedSpec, uint32_t(words.size() * 4));
    Write(Host("cut.wfx"), h, {}, words.data(), words.size() * 2);
    CWfxFile cut(1);
    EXPECT_EQ(cut.Load(Dos("cut.wfx").c_str(), true, false), 0);

    // A file of another width, or lines not the board's, would upload memory that is not the pattern.
    FileSpec narrow;
    narrow.width = 360;
    WriteUnpacked(Host("narrow.wfx"), narrow, std::vector<uint16_t>(2 * 360 * 243, 7));
    CWfxFile narrowFile(1);
    EXPECT_EQ(narrowFile.Load(Dos("narrow.wfx").c_str(), true, false), 0);
    CWfxFile otherStandard(2);
    WriteUnpacked(Host("ntsc.wfx"), FileSpec{}, wipe);
    EXPECT_EQ(otherStandard.Load(Dos("ntsc.wfx").c_str(), true, false), 0);
    // A short header or another magic.
    std::filesystem::resize_file(Host("ntsc.wfx"), 95);
    EXPECT_EQ(CWfxFile(1).Load(Dos("ntsc.wfx").c_str(), true, false), 0);
    ZAR_WFX_HEADER magic = Header(FileSpec{}, 0);
    magic.Magic[0] = 'X';
    Write(Host("magic.wfx"), magic, {}, wipe.data(), wipe.size() * 2);
    EXPECT_EQ(CWfxFile(1).Load(Dos("magic.wfx").c_str(), true, false), 0);
    EXPECT_EQ(CWfxFile(1).Load(Dos("missing.wfx").c_str(), true, false), 0);
}

// A frame-interleaved body split by field order: a 525-line file's first
// line is the second field's line 0, a 625-line file's the first field's.
// Without split the body is kept as read. Field-sequential bodies load as
// they are.
TEST_F(WfxFile, FrameInterleavedBodiesSplitByFieldOrder)
{
    for (const uint32_t mode : {1u, 2u}) {
        const uint32_t lines = mode == 1 ? 243 : 288;
        SCOPED_TRACE(lines);
        std::vector<uint16_t> body(size_t(2) * lines * 720);
        for (size_t line = 0; line < 2 * lines; ++line)
            std::fill_n(body.begin() + line * 720, 720, uint16_t(line));  // each line holds its number
        FileSpec spec;
        spec.lines = lines;
        spec.fieldOrder = mode;
        spec.layout = 2;
        WriteUnpacked(Host("frame.wfx"), spec, body);
        CWfxFile file(mode);
        ASSERT_EQ(file.Load(Dos("frame.wfx").c_str(), true, false), 1);
        EXPECT_EQ(file.Header().Layout, 1u);
        const uint16_t* frameFirst = mode == 1 ? file.SecondField() : file.Pattern();
        const uint16_t* frameSecond = mode == 1 ? file.Pattern() : file.SecondField();
        EXPECT_EQ(frameFirst[0], 0);
        EXPECT_EQ(frameSecond[0], 1);
        EXPECT_EQ(frameFirst[5 * 720 + 3], 10);
        EXPECT_EQ(frameSecond[(lines - 1) * 720], 2 * lines - 1);

        CWfxFile unsplit(mode);
        ASSERT_EQ(unsplit.Load(Dos("frame.wfx").c_str(), false, false), 1);
        EXPECT_EQ(unsplit.Pattern(), nullptr);
        ASSERT_NE(unsplit.Frame(), nullptr);
        EXPECT_EQ(unsplit.Frame()[3 * 720], 3);
    }
    std::vector<uint16_t> sequential(2 * 720 * 243);
    for (size_t i = 0; i < sequential.size(); ++i) sequential[i] = uint16_t(i % 4096);
    WriteUnpacked(Host("seq.wfx"), FileSpec{}, sequential);
    CWfxFile file(1);
    ASSERT_EQ(file.Load(Dos("seq.wfx").c_str(), true, false), 1);
    EXPECT_EQ(std::vector<uint16_t>(file.Pattern(), file.Pattern() + sequential.size()), sequential);
}

// A truncated unpacked body loads with its missing samples 0 (never what
// the buffer held before); a header-only load reads the preview and no body.
TEST_F(WfxFile, TruncatedBodiesAndHeaderOnlyLoads)
{
    for (const uint32_t layout : {1u, 2u}) {
        SCOPED_TRACE(layout);
        FileSpec spec;
        spec.layout = layout;
        WriteUnpacked(Host("short.wfx"), spec, std::vector<uint16_t>(1000, 0x0777));
        CWfxFile file(1);
        // An earlier load filled the buffers with other values.
        WriteUnpacked(Host("full.wfx"), spec, std::vector<uint16_t>(2 * 720 * 243, 0x0FFF));
        ASSERT_EQ(file.Load(Dos("full.wfx").c_str(), true, false), 1);
        ASSERT_EQ(file.Load(Dos("short.wfx").c_str(), true, false), 1);
        const uint16_t* all = file.Pattern();
        const size_t nonZero = size_t(std::count_if(all, all + 2 * 720 * 243, [](uint16_t v) { return v != 0; }));
        EXPECT_EQ(nonZero, 1000u);
    }

    FileSpec spec;
    spec.preview.assign(8 * 24 * 4, 0x5A);
    spec.previewWidth = 8;
    spec.previewHeight = 24;
    spec.previewBits = 32;
    WriteUnpacked(Host("preview.wfx"), spec, DiagonalWipe(243));
    CWfxFile headerOnly(1);
    ASSERT_EQ(headerOnly.Load(Dos("preview.wfx").c_str(), true, true), 1);
    EXPECT_EQ(headerOnly.PreviewBytes(), 768u);
    EXPECT_EQ(headerOnly.Preview()[767], 0x5A);
    EXPECT_EQ(headerOnly.Pattern(), nullptr);
    EXPECT_STREQ(headerOnly.Header().Name, "Test Wipe");
    CWfxFile withBody(1);
    ASSERT_EQ(withBody.Load(Dos("preview.wfx").c_str(), true, false), 1);
    EXPECT_EQ(withBody.Pattern()[1], DiagonalWipe(243)[1]) << "the body follows the preview";

    // A preview far larger than any made is refused before it is allocated.
    FileSpec huge;
    huge.preview.assign(4, 0);
    huge.previewWidth = 0xFFFF;
    huge.previewHeight = 0xFFFF;
    huge.previewBits = 32;
    WriteUnpacked(Host("huge.wfx"), huge, {});
    EXPECT_EQ(CWfxFile(1).Load(Dos("huge.wfx").c_str(), true, true), 0);
}

// The last-write time is recorded after a load and compared later.
TEST_F(WfxFile, TouchingTheFileIsSeen)
{
    WriteUnpacked(Host("timed.wfx"), FileSpec{}, DiagonalWipe(243));
    CWfxFile file(1);
    ASSERT_EQ(file.Load(Dos("timed.wfx").c_str(), true, false), 1);
    ASSERT_EQ(file.RecordFileTime(), 1);
    EXPECT_EQ(file.IsFileUnchanged(), 1);
    std::filesystem::last_write_time(Host("timed.wfx"),
                                     std::filesystem::last_write_time(Host("timed.wfx")) + std::chrono::seconds(5));
    EXPECT_EQ(file.IsFileUnchanged(), 0);
    EXPECT_EQ(file.IsFileUnchanged(), 1) << "the new time is kept";
    std::filesystem::remove(Host("timed.wfx"));
    EXPECT_EQ(file.IsFileUnchanged(), 0);
    EXPECT_EQ(file.RecordFileTime(), 0);
}

}  // namespace

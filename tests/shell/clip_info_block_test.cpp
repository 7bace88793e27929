// The clip info block: the RIFF memory file its writer builds in a caller's
// 256 bytes, and what a reader takes back from a block.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "platform/winmm/mmsystem.h"
#include "shell/common/clip_info_block.h"

namespace {

using Block = std::array<uint8_t, KIV_CLIP_INFO_BLOCK_SIZE>;

// Reads a 32-bit word at any offset through memcpy, so no alignment is needed.
uint32_t Word(const Block& b, size_t at)
{
    uint32_t v;
    std::memcpy(&v, &b[at], 4);
    return v;
}

// Offsets follow from the checks: form type "ZAR " at 8, chunk id "KIVV" at 12, chunk size 116 at
// 16, record from 20 to 136. The RIFF size is 4 + 8 + 116 = 128.
TEST(ClipInfoBlock, WritingIntoZerosGivesTheRiffOfOneKivvChunkAndZerosAfterIt)
{
    Block block{};
    ASSERT_TRUE(WriteClipSourceInfo(block.data(), "Tape 7", TRUE));
    EXPECT_EQ(std::memcmp(&block[0], "RIFF", 4), 0);
    EXPECT_EQ(Word(block, 4), 128u);
    EXPECT_EQ(std::memcmp(&block[8], "ZAR KIVV", 8), 0);
    EXPECT_EQ(Word(block, 16), 116u);
    // The record at 20: zeros but the flag at 27 and the marks at 28-31.
    for (size_t i = 0; i < 27; ++i) EXPECT_EQ(block[20 + i], 0) << "record byte " << i;
    // Record byte 27 is 1 because TRUE was passed; the next test passes FALSE.
    EXPECT_EQ(block[20 + 27], 1);
    for (size_t i = 28; i < 32; ++i) EXPECT_EQ(block[20 + i], 128) << "record byte " << i;
    // The source name starts at record offset 36, block offset 56.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&block[20 + 36])), "Tape 7");
    for (size_t i = 136; i < block.size(); ++i) ASSERT_EQ(block[i], 0) << "block byte " << i;
}

// PutClipInfoChunk finds the existing "KIVV" chunk by id and overwrites its data in place. The
// RIFF size and the chunk size stay at 128 and 116, and nothing appears after byte 136.
TEST(ClipInfoBlock, ASecondWriteOverwritesTheRecordInPlace)
{
    Block block{};
    ASSERT_TRUE(WriteClipSourceInfo(block.data(), "first", FALSE));
    // A chunk written into the existing RIFF by its id, not appended.
    KIV_CLIP_SOURCE_INFO record{};
    std::strcpy(record.sourceName, "second");
    record.startTimecode = 0x01020304;
    // A return of 0 means success and -1 means failure.
    ASSERT_EQ(PutClipInfoChunk(block.data(), mmioFOURCC('K', 'I', 'V', 'V'), &record, sizeof record), 0);
    EXPECT_EQ(Word(block, 4), 128u);
    EXPECT_EQ(Word(block, 16), 116u);
    // The start time code sits at record offset 12.
    EXPECT_EQ(Word(block, 20 + 12), 0x01020304u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&block[20 + 36])), "second");
    for (size_t i = 136; i < block.size(); ++i) ASSERT_EQ(block[i], 0) << "block byte " << i;
}

// The chunk's size is forced to 100, so the 116-byte record no longer matches it. The put returns
// -1 and leaves every byte of the block as it was.
TEST(ClipInfoBlock, AKivvChunkOfAnotherSizeIsLeftAloneAndTheWriteFails)
{
    Block block{};
    ASSERT_TRUE(WriteClipSourceInfo(block.data(), "kept", FALSE));
    const uint32_t smaller = 100;
    std::memcpy(&block[16], &smaller, 4);
    const Block before = block;
    KIV_CLIP_SOURCE_INFO record{};
    EXPECT_EQ(PutClipInfoChunk(block.data(), mmioFOURCC('K', 'I', 'V', 'V'), &record, sizeof record), -1);
    EXPECT_EQ(block, before);
}

// A new id is appended at 136 as an 8-byte header plus 8 data bytes, so the RIFF size grows from
// 128 to 144.
TEST(ClipInfoBlock, ANewChunkIdGoesAfterTheFirstAndTheRiffSizeGrows)
{
    Block block{};
    ASSERT_TRUE(WriteClipSourceInfo(block.data(), "x", FALSE));
    const char extra[8] = "abcdefg";
    ASSERT_EQ(PutClipInfoChunk(block.data(), mmioFOURCC('X', 'T', 'R', 'A'), extra, sizeof extra), 0);
    EXPECT_EQ(Word(block, 4), 128u + 16u);
    EXPECT_EQ(std::memcmp(&block[136], "XTRA", 4), 0);
    EXPECT_EQ(Word(block, 140), 8u);
    // ... but one too large for the block fails.
    std::array<char, 200> big{};
    // The 200-byte chunk would end at 152 + 8 + 200 = 360, past the 256-byte block.
    EXPECT_EQ(PutClipInfoChunk(block.data(), mmioFOURCC('B', 'I', 'G', ' '), big.data(), big.size()), -1);
}

// 100 characters are cut to 79 at offsets 56 to 134, and the NUL at 135 is the record's last byte.
TEST(ClipInfoBlock, ALongNameIsCutTo79CharactersAndNulPadded)
{
    Block block{};
    const std::string name(100, 'n');
    ASSERT_TRUE(WriteClipSourceInfo(block.data(), name.c_str(), FALSE));
    for (size_t i = 0; i < 79; ++i) ASSERT_EQ(block[56 + i], 'n');
    EXPECT_EQ(block[56 + 79], 0);
    EXPECT_EQ(ReadClipSourceInfo(block.data()).name, std::string(79, 'n'));
}

// The reader finds the marker at any offset from 0 to 127. The record follows 12 bytes later, with
// the time code at record + 12 and the name at record + 36.
TEST(ClipInfoBlock, TheReaderFindsTheMarkerAtAnyOffsetUpTo127)
{
    struct Case {
        size_t at;
        bool found;
    };
    for (const Case c : {Case{0, true}, Case{1, true}, Case{64, true}, Case{127, true}, Case{128, false}}) {
        Block block{};
        std::memcpy(&block[c.at], "ZAR KIVV", 8);
        const size_t record = c.at + 12;
        const uint32_t code = 0x12345678;
        // This guard keeps the time-code write inside the block; for offset 128 it still writes,
        // and the marker is still not found.
        if (record + 16 <= block.size()) std::memcpy(&block[record + 12], &code, 4);
        // No NUL within the block after the name: at most 79 characters,
        // never past the block's end.
        for (size_t i = record + 36; i < block.size(); ++i) block[i] = 'q';
        const ClipSourceInfo info = ReadClipSourceInfo(block.data());
        EXPECT_EQ(info.found, c.found) << "marker at " << c.at;
        if (!c.found) continue;
        EXPECT_EQ(info.startTimecode, code) << "marker at " << c.at;
        EXPECT_EQ(info.name, std::string(std::min<size_t>(79, block.size() - (record + 36)), 'q')) << "marker at "
                                                                                                    << c.at;
    }
}

// Each byte holds two BCD digits: hours, minutes, seconds, frames. A 0x40 bit in the frame byte
// turns the last ':' into ';'.
TEST(ClipInfoBlock, ThePackedTimeCodeReadsAsDigitsWithTheDropFrameSeparator)
{
    EXPECT_EQ(FormatPackedTimecode(0x23595929), "23:59:59:29");
    EXPECT_EQ(FormatPackedTimecode(0x01020300 | 0x40 | 0x15), "01:02:03;15");
    // Bits beyond the digits do not show.
    EXPECT_EQ(FormatPackedTimecode(0xC0888880), "00:08:08:00");
}

}  // namespace

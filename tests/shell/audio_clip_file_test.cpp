// Audio clip files: the tape block, the header and the linked video files
// of the "BD11" chunk, read from files on the machine's drive, and the
// multimedia file I/O beneath them.
#include <gtest/gtest.h>

#include <string>

#include "platform/winmm/mmsystem.h"
#include "shell/common/audio_clip_file.h"
#include "shell_files.h"
#include "tests/platform/win32/w32_machine.h"

namespace {

using shelltest::Bytes;

// Each test writes its files under C:\kva on the machine's drive; SetUp ignores CreateDirectoryA's
// result, so a folder left by an earlier test does no harm.
class AudioClipFile : public ::testing::Test {
protected:
    void SetUp() override { CreateDirectoryA("C:\\kva", nullptr); }

    // The tests read header.bytes[0] through bytes[43], so 44 bytes of one fill value stand in for
    // a whole header whose bytes are easy to check.
    static Bytes Header(uint8_t fill)
    {
        Bytes h(44, fill);
        return h;
    }
    // The tape block comes first in a "BD11" chunk: head marker, name, time code and tail marker
    // in fields of 32, 256, 12 and 32 bytes. The tail can be replaced to build a damaged block.
    static Bytes TapeBlock(const char* name, const char* code, const char* tail = ZAR_AUDIO_CLIP_TAIL_MARKER)
    {
        Bytes b;
        shelltest::PutText(b, ZAR_AUDIO_CLIP_HEAD_MARKER, 32);
        shelltest::PutText(b, name, 256);
        shelltest::PutText(b, code, 12);
        shelltest::PutText(b, tail, 32);
        return b;
    }
    // One link record is 268 bytes: the first and last frame as 32-bit words, then a 260-byte
    // path. DamagedOrForeignFilesFail sizes its trailing chunk from this.
    static Bytes Link(uint32_t first, uint32_t last, const char* path)
    {
        Bytes b;
        shelltest::Put32(b, first);
        shelltest::Put32(b, last);
        shelltest::PutText(b, path, 260);
        return b;
    }
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // A failed write is reported and the test goes on with the path.
    static std::string Write(const char* name, const Bytes& bytes)
    {
        const std::string path = std::string("C:\\kva\\") + name;
        EXPECT_TRUE(shelltest::WriteMachineFile(path, bytes));
        return path;
    }
};

// Without the head marker the header is taken from the chunk's first byte. The name then comes
// back empty and the time code as zeros.
TEST_F(AudioClipFile, AChunkWithoutTheHeadMarkerReadsItsHeaderFromItsFirstByte)
{
    Bytes bd11 = Header(0x5A);
    // The link count follows the 44 header bytes.
    shelltest::Put32(bd11, 0);
    const std::string path = Write("plain.kva", shelltest::Riff("WAVE", {{"fmt ", Bytes(16, 1)}, {"BD11", bd11}}));
    // The buffers start as "junk" so the test shows the reader overwrites them even when the chunk
    // holds no name or code.
    char name[64] = "junk", code[16] = "junk";
    ZAR_AUDIO_CLIP_HEADER header{};
    ASSERT_TRUE(ReadAudioClipTapeInfo(path.c_str(), name, sizeof name, code, sizeof code, &header));
    EXPECT_STREQ(name, "");
    EXPECT_STREQ(code, "00:00:00:00");
    EXPECT_EQ(header.bytes[0], 0x5A);
    EXPECT_EQ(header.bytes[43], 0x5A);
    // A count of 0: no list.
    EXPECT_EQ(ReadAudioClipVideoLinks(path.c_str(), nullptr), nullptr);
}

// Chunk layout here: tape block, header, link count 2, then two records. ReadAudioClipVideoLinks
// builds its list in record order.
TEST_F(AudioClipFile, TheTapeBlockGivesNameAndTimeCodeAndTheLinksComeInFileOrder)
{
    Bytes bd11 = TapeBlock("Reel 12", "01:02:03:04");
    const Bytes h = Header(7);
    shelltest::Put(bd11, h.data(), h.size());
    shelltest::Put32(bd11, 2);
    for (const Bytes& l : {Link(0, 99, "C:\\clips\\a.kiv"), Link(5, 10, "C:\\clips\\b.kiv")})
        shelltest::Put(bd11, l.data(), l.size());
    // A "data" chunk after "BD11" shows the reader finds its chunk and stops at its end, whatever
    // follows.
    const std::string path = Write("linked.kva", shelltest::Riff("WAVE", {{"BD11", bd11}, {"data", Bytes(7, 0)}}));
    // Twelve bytes is just enough for "01:02:03:04" and its NUL; 11 is refused in
    // DamagedOrForeignFilesFail.
    char name[64], code[12];
    ZAR_AUDIO_CLIP_HEADER header{};
    ASSERT_TRUE(ReadAudioClipTapeInfo(path.c_str(), name, sizeof name, code, sizeof code, &header));
    EXPECT_STREQ(name, "Reel 12");
    EXPECT_STREQ(code, "01:02:03:04");
    EXPECT_EQ(header.bytes[0], 7);
    AudioClipVideoLinkEntry* list = ReadAudioClipVideoLinks(path.c_str(), &header);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->link.path, "C:\\clips\\a.kiv");
    EXPECT_EQ(list->link.lastFrame, 99u);
    ASSERT_NE(list->next, nullptr);
    EXPECT_STREQ(list->next->link.path, "C:\\clips\\b.kiv");
    EXPECT_EQ(list->next->link.firstFrame, 5u);
    EXPECT_EQ(list->next->next, nullptr);
    // Freeing takes the list's address and sets the caller's pointer to null, as the next check
    // shows.
    FreeAudioClipVideoLinks(&list);
    EXPECT_EQ(list, nullptr);
}

// Text longer than its field is cut inside the field: 300 't' in the 256-byte name field reads as
// 255, 14 digits in the 12-byte code field read as 11, and 300 'p' in the 260-byte path reads as
// 259.
TEST_F(AudioClipFile, FieldsWithoutTheirNulAreTerminatedWithinThem)
{
    Bytes bd11 = TapeBlock(std::string(300, 't').c_str(), "12345678901234");
    const Bytes h = Header(0);
    shelltest::Put(bd11, h.data(), h.size());
    shelltest::Put32(bd11, 1);
    const Bytes l = Link(1, 2, std::string(300, 'p').c_str());
    shelltest::Put(bd11, l.data(), l.size());
    const std::string path = Write("unterminated.kva", shelltest::Riff("WAVE", {{"BD11", bd11}}));
    // The buffers are larger than the fields, so the cuts come from the field widths and not from
    // the buffer sizes.
    char name[400], code[40];
    ZAR_AUDIO_CLIP_HEADER header{};
    ASSERT_TRUE(ReadAudioClipTapeInfo(path.c_str(), name, sizeof name, code, sizeof code, &header));
    EXPECT_EQ(std::string(name), std::string(255, 't'));
    EXPECT_EQ(std::string(code), "12345678901");
    AudioClipVideoLinkEntry* list = ReadAudioClipVideoLinks(path.c_str(), nullptr);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(std::string(list->link.path), std::string(259, 'p'));
    FreeAudioClipVideoLinks(&list);
}

TEST_F(AudioClipFile, DamagedOrForeignFilesFail)
{
    // A head marker with a wrong tail marker.
    Bytes wrongTail = TapeBlock("x", "00:00:00:01", "Tail - something else");
    const Bytes h = Header(0);
    shelltest::Put(wrongTail, h.data(), h.size());
    shelltest::Put32(wrongTail, 0);
    char name[64], code[12];
    ZAR_AUDIO_CLIP_HEADER header{};
    EXPECT_FALSE(ReadAudioClipTapeInfo(Write("tail.kva", shelltest::Riff("WAVE", {{"BD11", wrongTail}})).c_str(),
                                       name, sizeof name, code, sizeof code, &header));
    // A count of 3 with two complete records.
    Bytes shortList = h;
    shelltest::Put32(shortList, 3);
    for (int i = 0; i < 2; ++i) {
        const Bytes l = Link(0, 1, "C:\\x.kiv");
        shelltest::Put(shortList, l.data(), l.size());
    }
    EXPECT_EQ(ReadAudioClipVideoLinks(Write("short.kva", shelltest::Riff("WAVE", {{"BD11", shortList}})).c_str(),
                                      nullptr),
              nullptr);
    // The same with a chunk after it: the third record is not made of the
    // next chunk's bytes.
    Bytes sound(3 * 268, 0x41);
    EXPECT_EQ(ReadAudioClipVideoLinks(
                  Write("short_then_data.kva", shelltest::Riff("WAVE", {{"BD11", shortList}, {"data", sound}})).c_str(),
                  nullptr),
              nullptr);
    // Another form, and a WAVE without the chunk.
    Bytes good = h;
    // A header with count 0 is a valid chunk, so only the form type or the missing chunk can make
    // these two reads fail.
    shelltest::Put32(good, 0);
    EXPECT_FALSE(ReadAudioClipTapeInfo(Write("avi.kva", shelltest::Riff("AVI ", {{"BD11", good}})).c_str(), name,
                                       sizeof name, code, sizeof code, &header));
    EXPECT_FALSE(ReadAudioClipTapeInfo(Write("none.kva", shelltest::Riff("WAVE", {{"fmt ", good}})).c_str(), name,
                                       sizeof name, code, sizeof code, &header));
    // Buffers too small for a name or a time code are refused.
    const std::string plain = Write("ok.kva", shelltest::Riff("WAVE", {{"BD11", good}}));
    // With the valid file, a name buffer of 9 is refused, and a code buffer of 11 is one byte
    // short of "00:00:00:00" and its NUL.
    EXPECT_FALSE(ReadAudioClipTapeInfo(plain.c_str(), name, 9, code, sizeof code, &header));
    EXPECT_FALSE(ReadAudioClipTapeInfo(plain.c_str(), name, sizeof name, code, 11, &header));
    // A file that does not exist also gives false.
    EXPECT_FALSE(ReadAudioClipTapeInfo("C:\\kva\\missing.kva", name, sizeof name, code, sizeof code, &header));
}

// A RIFF form 'TEST' holding one chunk with an odd length of 3 is written, read back and searched,
// through the multimedia file calls.
TEST_F(AudioClipFile, AnAscentRewritesADirtySizeAndPadsAnOddChunk)
{
    char path[] = "C:\\kva\\written.riff";
    HMMIO file = mmioOpenA(path, nullptr, MMIO_CREATE | MMIO_READWRITE);
    ASSERT_NE(file, nullptr);
    MMCKINFO riff{}, chunk{};
    riff.fccType = mmioFOURCC('T', 'E', 'S', 'T');
    ASSERT_EQ(mmioCreateChunk(file, &riff, MMIO_CREATERIFF), MMSYSERR_NOERROR);
    chunk.ckid = mmioFOURCC('o', 'd', 'd', ' ');
    ASSERT_EQ(mmioCreateChunk(file, &chunk, 0), MMSYSERR_NOERROR);
    ASSERT_EQ(mmioWrite(file, "abc", 3), 3);
    ASSERT_EQ(mmioAscend(file, &chunk, 0), MMSYSERR_NOERROR);
    // Ascending from a chunk whose size was left at 0 writes the size of the bytes actually
    // written, 3.
    EXPECT_EQ(chunk.cksize, 3u);
    ASSERT_EQ(mmioAscend(file, &riff, 0), MMSYSERR_NOERROR);
    EXPECT_EQ(riff.cksize, 4u + 8u + 4u);  // type, header, 3 bytes and the pad
    ASSERT_EQ(mmioClose(file, 0), MMSYSERR_NOERROR);

    // The file is reopened for reading to check what the two ascents left on disk.
    file = mmioOpenA(path, nullptr, MMIO_READ);
    ASSERT_NE(file, nullptr);
    MMCKINFO found{};
    found.fccType = mmioFOURCC('T', 'E', 'S', 'T');
    ASSERT_EQ(mmioDescend(file, &found, nullptr, MMIO_FINDRIFF), MMSYSERR_NOERROR);
    EXPECT_EQ(found.cksize, 16u);
    // The form's data starts at byte 8, after its "RIFF" id and size word.
    EXPECT_EQ(found.dwDataOffset, 8u);
    MMCKINFO inner{};
    inner.ckid = mmioFOURCC('o', 'd', 'd', ' ');
    ASSERT_EQ(mmioDescend(file, &inner, &found, MMIO_FINDCHUNK), MMSYSERR_NOERROR);
    char text[4] = {};
    EXPECT_EQ(mmioRead(file, text, 4), 4);  // the three bytes and the pad
    // STREQ matching "abc" over the 4 bytes read shows the pad byte is zero.
    EXPECT_STREQ(text, "abc");
    // Nothing else in the form.
    EXPECT_EQ(mmioSeek(file, 12, SEEK_SET), 12);
    MMCKINFO absent{};
    absent.ckid = mmioFOURCC('n', 'o', 'n', 'e');
    EXPECT_EQ(mmioDescend(file, &absent, &found, MMIO_FINDCHUNK), MMIOERR_CHUNKNOTFOUND);
    mmioClose(file, 0);
    // Opening a missing file for reading gives a null handle rather than creating it.
    EXPECT_EQ(mmioOpenA(const_cast<char*>("C:\\kva\\absent.riff"), nullptr, MMIO_READ), nullptr);
}

}  // namespace

// DV AVI files and the option's DV exports: the audio a DV frame carries,
// the bytes of a written file, its finish (counts rewritten, unequal
// indexes deleted, the file ended at the last frame that fits), the tape
// deck's AV/C bytes, the export's commands and refusals, capture and
// playback through the stand-in option's DV port, and real DV from ffmpeg
// read back by ffmpeg and ffprobe.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "include/zardll.h"
#include "include/zarply.h"
#include "lib/core/zar_connection.h"
#include "lib/play/zar_dv_avi_file.h"
#include "outside/zariokd.h"
#include "platform/nt/machine.h"
#include "tests/lib/api/library_machine.h"

namespace {

// Registering at namespace scope runs the call during static initialisation, before any test
// starts; the bool exists only to give the call somewhere to run.
const bool registered = librarymachine::Register({"zardll-dv", {"ZARIOKD", "ZARKD", "ZARFSKD"}, -1, true});

using dvavi::CDvAviFile;

// The tests write through the guest path C:\dv\name and read back through this host path, so they
// rely on both naming the same file.
std::string HostPath(const std::string& name) { return nt::Machine::Folder() + "/drives/C/dv/" + name; }

// Reads the whole file as bytes; a file that cannot be opened gives an empty vector rather than an
// error.
std::vector<uint8_t> ReadHost(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// Little-endian 32-bit read with no bounds check, so at + 3 must lie inside b; bytes 10 00 00 00
// give 16.
uint32_t U32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
// Four bytes taken as text, for comparing chunk and list identifiers such as "RIFF" or "00db".
std::string Id(const std::vector<uint8_t>& b, size_t at) { return std::string(b.begin() + long(at), b.begin() + long(at) + 4); }

// A DV frame with an AAUX source pack in sequence 0's fourth audio block
// and a ramp in both channels; 'number' marks the frame's video bytes.
std::vector<uint8_t> SyntheticFrame(bool pal, uint32_t frequency, uint32_t extra, uint32_t quantisation = 0,
                                    uint8_t number = 0)
{
    // Every byte starts as 'number', so any byte outside the audio samples and packs identifies
    // the frame; tests later read byte 10 for this.
    std::vector<uint8_t> frame(dvavi::FrameBytes(pal), number);
    // Each 12,000-byte step is one DIF sequence (10 in a 120,000-byte 525-line frame, 12 in a
    // 625-line one); its nine audio blocks start at 480 and are 1,280 bytes apart.
    for (size_t s = 0; s < frame.size(); s += 12000)
        for (int b = 0; b < 9; ++b) frame[s + 480 + size_t(b) * 1280 + 3] = 0xFF;  // no pack
    // Written after the loop cleared every pack, so this is the only source pack in the frame:
    // sequence 0, block 3, byte 3.
    uint8_t* pack = &frame[480 + 3 * 1280 + 3];
    pack[0] = 0x50;
    pack[1] = uint8_t(extra);
    // Frequency code in bits 3 and up, quantisation in the low bits; code 1 with quantisation 0
    // gives 0x08.
    pack[4] = uint8_t(frequency << 3 | quantisation);
    // With 525 lines at code 0, the minimum is 1,580 and extra 22 makes 1,602, the count the
    // file-layout test expects.
    const uint32_t samples = dvavi::MinimumSamples(frequency, pal) + extra;
    // Channel 2 sits at the same offsets in the frame's second half, so SamplePosition must stay
    // inside the first half.
    const size_t half = pal ? 72000 : 60000;
    for (uint32_t n = 0; n < samples; ++n) {
        const size_t at = dvavi::SamplePosition(n, pal);
        // Channel 1 holds n high byte first, channel 2 its complement, so a file's PCM shows n and
        // ~n after conversion.
        frame[at] = uint8_t(n >> 8);
        frame[at + 1] = uint8_t(n);
        frame[half + at] = uint8_t(~n >> 8);
        frame[half + at + 1] = uint8_t(~n);
    }
    return frame;
}

class DvAviFile : public ::testing::Test {
protected:
    // Create writes under this host folder, so it must exist before any test opens a file there.
    void SetUp() override { std::filesystem::create_directories(nt::Machine::Folder() + "/drives/C/dv"); }
};

TEST(DvAudio, TheSourcePackGivesTheFramesSampleCount)
{
    // One row per frame: standard, frequency code, extra samples from the pack, quantisation, and
    // whether the pack is valid with the sample count it gives.
    struct Case {
        bool pal;
        uint32_t frequency, extra, quantisation;
        bool valid;
        uint32_t samples;
    } cases[] = {
        {true, 1, 0, 0, true, 1742},   {false, 0, 0, 0, true, 1580},  {false, 1, 0, 0, true, 1452},
        {false, 2, 0, 0, true, 1053},  {true, 0, 0, 0, true, 1896},   {true, 2, 0, 0, true, 1264},
        {false, 0, 22, 0, true, 1602}, {true, 0, 40, 0, true, 1936},  {true, 0, 41, 0, true, 1937},
        // 625-line frames vary further: 1,896 to 1,944 at 48 kHz, 1,742 to
        // 1,786 at 44.1 kHz, 1,264 to 1,296 at 32 kHz.
        {true, 0, 44, 0, true, 1940},  {true, 0, 48, 0, true, 1944},  {true, 0, 49, 0, false, 0},
        {true, 1, 44, 0, true, 1786},  {true, 1, 45, 0, false, 0},    {true, 2, 32, 0, true, 1296},
        {true, 2, 33, 0, false, 0},    {false, 0, 40, 0, true, 1620}, {false, 0, 41, 0, false, 0},
        {false, 1, 38, 0, false, 0},   {false, 2, 27, 0, true, 1080}, {false, 2, 0, 1, false, 0},
        {false, 0, 0, 1, false, 0},    {false, 3, 0, 0, false, 0},
    };
    // Each row also checks ExtractAudio, which must return the same count and 0 for a refused
    // pack.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.pal ? 625 : 525) << " f" << c.frequency << " +" << c.extra << " q"
                                        << c.quantisation);
        const std::vector<uint8_t> frame = SyntheticFrame(c.pal, c.frequency, c.extra, c.quantisation);
        const dvavi::FrameAudio audio = dvavi::ReadAudioPack(frame.data(), c.pal);
        EXPECT_EQ(audio.valid, c.valid);
        EXPECT_EQ(audio.samples, c.samples);
        // Room for the largest frame's samples as interleaved stereo pairs.
        std::vector<int16_t> pairs(2 * dvavi::kMaxSamplesPerFrame);
        EXPECT_EQ(dvavi::ExtractAudio(frame.data(), c.pal, pairs.data()), c.samples);
    }
    // 12-bit samples at 32 kHz are recognised, and carry no audio.
    EXPECT_TRUE(dvavi::ReadAudioPack(SyntheticFrame(false, 2, 0, 1).data(), false).twelveBit);
    // Rows are 525 then 625 lines, columns frequency codes 0 to 2; code 3 is expected to give code
    // 2's count, so 525 lines with code 3 expects 1,068.
    const uint32_t nominal[2][3] = {{1602, 1471, 1068}, {1920, 1764, 1280}};
    for (int pal = 0; pal < 2; ++pal)
        for (uint32_t code = 0; code < 4; ++code)
            EXPECT_EQ(dvavi::NominalSamples(code, pal != 0), nominal[pal][code == 3 ? 2 : code]);
    // A code outside 0 to 3 gives no nominal count.
    EXPECT_EQ(dvavi::NominalSamples(4, false), 0u);
}

TEST(DvAudio, EverySampleOfAChannelHasItsOwnPlaceInItsHalfOfTheFrame)
{
    for (bool pal : {false, true}) {
        // The largest valid counts from the previous test, so every sample a valid pack can
        // announce is placed.
        const uint32_t samples = pal ? 1944 : 1620;
        std::vector<bool> used(dvavi::FrameBytes(pal));
        for (uint32_t n = 0; n < samples; ++n) {
            const uint32_t at = dvavi::SamplePosition(n, pal);
            // Both bytes of the sample must lie in the first half, or channel 2 at half + at would
            // leave the frame.
            ASSERT_LT(at + 1, dvavi::FrameBytes(pal) / 2) << n;
            // In an audio block's sample area (bytes 8..79 of the block).
            const uint32_t inBlock = (at % 12000 - 480) % 1280;
            ASSERT_GE(inBlock, 8u);
            ASSERT_LT(inBlock, 80u);
            // The used map shows that no two sample numbers map to the same byte.
            ASSERT_FALSE(used[at]) << "sample " << n << " shares its place";
            used[at] = true;
        }
    }
}

TEST_F(DvAviFile, ATwoFrameFileHasTheLayoutOfTheFormat)
{
    CDvAviFile file(false);
    // Arguments as the header checks bear out: two frames claimed, frequency code 0 (48 kHz), and
    // 33,367 microseconds per frame.
    ASSERT_TRUE(file.Create(u"C:\\dv\\two.avi", 2, 0, 33367));
    const std::vector<uint8_t> frame = SyntheticFrame(false, 0, 22);
    ASSERT_EQ(file.AppendFrame(frame.data()), CDvAviFile::Append::Written);
    ASSERT_EQ(file.AppendFrame(frame.data()), CDvAviFile::Append::Written);
    ASSERT_TRUE(file.Finish());
    const std::vector<uint8_t> b = ReadHost(HostPath("two.avi"));
    // 1,602 stereo 16-bit samples a frame, 4 bytes each: 6,408 bytes.
    const uint32_t audioBytes = 1602 * 4;
    // The movi list's type field is at 338; each frame adds an 8-byte header and 120,000 video
    // bytes plus an 8-byte header and its audio, so idx is 342 + 2 × 126,424 = 253,190.
    const size_t movi = 338, idx = movi + 4 + 2 * (8 + 120000 + 8 + audioBytes);
    // The idx1 header then four 16-byte entries, one video and one audio for each frame.
    ASSERT_EQ(b.size(), idx + 8 + 4 * 16);
    EXPECT_EQ(Id(b, 0), "RIFF");
    EXPECT_EQ(U32(b, 4), b.size() - 8);
    EXPECT_EQ(Id(b, 8), "AVI ");
    // Main header fields by their standard offsets: microseconds per frame at 32, total frames at
    // 48, streams at 56, buffer size at 60, width and height at 64 and 68.
    EXPECT_EQ(Id(b, 24), "avih");
    EXPECT_EQ(U32(b, 28), 56u);
    EXPECT_EQ(U32(b, 32), 33367u);
    EXPECT_EQ(U32(b, 36), 3728000u);
    EXPECT_EQ(U32(b, 44), 0x810u);
    EXPECT_EQ(U32(b, 48), 2u);
    EXPECT_EQ(U32(b, 56), 2u);
    EXPECT_EQ(U32(b, 60), 120000u);
    EXPECT_EQ(U32(b, 64), 720u);
    EXPECT_EQ(U32(b, 68), 480u);
    EXPECT_EQ(Id(b, 100), "strh");
    EXPECT_EQ(U32(b, 104), 64u);
    EXPECT_EQ(Id(b, 108), "vids");
    EXPECT_EQ(Id(b, 112), "dvsd");
    // Scale 1,001 and rate 30,000 give 30000/1001 frames a second; the stream length at 140 is the
    // frame count.
    EXPECT_EQ(U32(b, 128), 1001u);
    EXPECT_EQ(U32(b, 132), 30000u);
    EXPECT_EQ(U32(b, 140), 2u);
    EXPECT_EQ(Id(b, 172), "strf");
    EXPECT_EQ(U32(b, 176), 40u);
    EXPECT_EQ(Id(b, 180 + 16), "dvsd");
    // The audio stream header: rate at 264, length in samples at 272 (2 × 1,602) and sample size
    // at 284.
    EXPECT_EQ(Id(b, 240), "auds");
    EXPECT_EQ(U32(b, 240 + 24), 48000u);
    EXPECT_EQ(U32(b, 272), 2 * 1602u);
    EXPECT_EQ(U32(b, 240 + 44), 4u);
    EXPECT_EQ(Id(b, 304), "strf");
    EXPECT_EQ(U32(b, 308), 18u);
    EXPECT_EQ(U32(b, 312), 0x00020001u);  // PCM, two channels
    EXPECT_EQ(Id(b, 330), "LIST");
    EXPECT_EQ(Id(b, movi), "movi");
    // The movi list size counts from its "movi" type up to the index, so it equals idx - movi.
    EXPECT_EQ(U32(b, 334), idx - movi);
    EXPECT_EQ(Id(b, movi + 4), "00db");
    EXPECT_EQ(U32(b, movi + 8), 120000u);
    EXPECT_EQ(Id(b, movi + 12 + 120000), "01wb");
    EXPECT_EQ(Id(b, idx), "idx1");
    EXPECT_EQ(U32(b, idx + 4), 64u);
    // Index offsets are relative to the movi type field: the first chunk sits 4 bytes in, and each
    // later one follows the previous chunk's 8-byte header and data.
    const uint32_t offsets[4] = {4, 4 + 120008, 4 + 120008 + 8 + audioBytes, 4 + 2 * 120008 + 8 + audioBytes};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const size_t e = idx + 8 + size_t(i) * 16;
        EXPECT_EQ(Id(b, e), i % 2 ? "01wb" : "00db");
        // 0x10 is the key-frame flag, set on audio entries as well as video ones.
        EXPECT_EQ(U32(b, e + 4), 0x10u);
        EXPECT_EQ(U32(b, e + 8), offsets[i]);
        EXPECT_EQ(U32(b, e + 12), i % 2 ? audioBytes : 120000u);
        EXPECT_EQ(Id(b, movi + offsets[i]), i % 2 ? "01wb" : "00db");
    }
    // The audio: channel 1 the ramp, channel 2 its complement.
    const size_t audio = movi + offsets[1] + 8;
    // The int16_t cast keeps the low 16 bits, the first sample's two bytes; sample 100 of the ramp
    // reads 100.
    EXPECT_EQ(int16_t(U32(b, audio + 4 * 100)), 100);
    EXPECT_EQ(int16_t(U32(b, audio + 4 * 100 + 2)), int16_t(~100));

    CDvAviFile pal(true);
    // A frameless 625-line file at frequency code 1 still finishes and gives 576 lines, 25 frames
    // a second and 44,100 Hz.
    ASSERT_TRUE(pal.Create(u"C:\\dv\\pal.avi", 1, 1, 40000));
    ASSERT_TRUE(pal.Finish());
    const std::vector<uint8_t> p = ReadHost(HostPath("pal.avi"));
    EXPECT_EQ(U32(p, 68), 576u);
    EXPECT_EQ(U32(p, 128), 1u);
    EXPECT_EQ(U32(p, 132), 25u);
    EXPECT_EQ(U32(p, 240 + 24), 44100u);
    // A refused Create leaves no file behind.
    EXPECT_FALSE(CDvAviFile(false).Create(u"C:\\dv\\bad.avi", 1, 4, 33367)) << "rate code 4";
    EXPECT_FALSE(std::filesystem::exists(HostPath("bad.avi")));
}

TEST_F(DvAviFile, AShortCaptureClaimsOnlyTheFramesItHolds)
{
    CDvAviFile file(true);
    // The 100 frames claimed at Create are more than the three written; Finish rewrites the counts
    // to what the file holds.
    ASSERT_TRUE(file.Create(u"C:\\dv\\short.avi", 100, 0, 40000));
    const std::vector<uint8_t> frame = SyntheticFrame(true, 0, 24, 0, 7);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(file.AppendFrame(frame.data()), CDvAviFile::Append::Written);
    ASSERT_TRUE(file.Finish());
    const std::vector<uint8_t> b = ReadHost(HostPath("short.avi"));
    EXPECT_EQ(U32(b, 48), 3u);
    EXPECT_EQ(U32(b, 140), 3u);
    // 625 lines at 48 kHz with 24 extra samples: 1,896 + 24 = 1,920 samples a frame.
    EXPECT_EQ(U32(b, 272), 3 * 1920u);

    CDvAviFile reader(true);
    ASSERT_TRUE(reader.Open(u"C:\\dv\\short.avi"));
    EXPECT_EQ(reader.Frames(), 3u);
    std::vector<uint8_t> back(144000);
    ASSERT_TRUE(reader.ReadFrame(2, back.data()));
    // A frame read back equals the bytes appended, audio included.
    EXPECT_EQ(back, frame);
    EXPECT_FALSE(reader.ReadFrame(3, back.data()));
    // Opening checks the file's standard against the board's, refusing a mismatch.
    EXPECT_FALSE(CDvAviFile(false).Open(u"C:\\dv\\short.avi")) << "a 625-line file on a 525-line board";
}

TEST_F(DvAviFile, ACaptureEndsWithTheLastFrameThatFitsTheRiffSizes)
{
    const std::vector<uint8_t> frame = SyntheticFrame(false, 0, 22);
    // Two chunk headers, the video and 1,602 × 4 audio bytes: 126,424 bytes a frame.
    const uint64_t perFrame = 16 + 120000 + 1602 * 4;
    // Room for two frames and their index, not three.
    CDvAviFile file(false, 342 + 2 * perFrame + 8 + 2 * 32 + 100);
    ASSERT_TRUE(file.Create(u"C:\\dv\\full.avi", 10, 0, 33367));
    EXPECT_EQ(file.AppendFrame(frame.data()), CDvAviFile::Append::Written);
    EXPECT_EQ(file.AppendFrame(frame.data()), CDvAviFile::Append::Written);
    // Full refuses the frame without spoiling the file, which Finish then ends after the two
    // frames written.
    EXPECT_EQ(file.AppendFrame(frame.data()), CDvAviFile::Append::Full);
    ASSERT_TRUE(file.Finish());
    CDvAviFile reader(false);
    ASSERT_TRUE(reader.Open(u"C:\\dv\\full.avi"));
    EXPECT_EQ(reader.Frames(), 2u);
}

TEST_F(DvAviFile, FinishingWithUnequalIndexesDeletesTheFile)
{
    CDvAviFile file(false);
    ASSERT_TRUE(file.Create(u"C:\\dv\\unequal.avi", 2, 0, 33367));
    const std::vector<uint8_t> frame = SyntheticFrame(false, 0, 22);
    ASSERT_EQ(file.AppendFrame(frame.data()), CDvAviFile::Append::Written);
    // A second video index entry against one audio entry makes the indexes unequal, so Finish
    // fails and removes the file.
    file.AddVideoIndexForTest(120000);
    EXPECT_FALSE(file.Finish());
    EXPECT_FALSE(std::filesystem::exists(HostPath("unequal.avi")));
}

// ---- The exports on a board with the option ----

class DvExports : public DvAviFile {
protected:
    void SetUp() override
    {
        // The base fixture's SetUp creates the host dv folder first.
        DvAviFile::SetUp();
        ASSERT_EQ(ZarDcOpenEx(0, &board_), ZAR_OK);
        shared_ = CBoardConnection::FromHandle(board_)->m_pShared;
        ASSERT_TRUE(shared_->Capabilities & ZAR_CAP_DV);
        // The board's standard picks the frame size for every file and source this fixture writes.
        pal_ = shared_->Standard == 625;
    }
    void TearDown() override
    {
        // Resets each setting a test may change, source and sink files, cassette and pool hold, so
        // the next test starts with the defaults.
        ZarIoKdSetDvFiles(0, u"", u"");
        ZarIoKdSetDeckCassette(0, true);
        ZarIoKdHoldDvPool(0, false);
        ZarDcClose(board_);
    }

    int32_t Avi(uint32_t command, uint32_t* handle, const char* path = nullptr, uint32_t fields = 0,
                uint32_t field = 0, const ZAR_CUE_STREAMS* cue = nullptr)
    {
        // The request words: command, path, handle word and cue as addresses, field count in word
        // 4 and a field number in word 7.
        uint32_t r[10] = {command, uint32_t(uintptr_t(path)), uint32_t(uintptr_t(handle)), uint32_t(uintptr_t(cue)),
                          fields, 0, 0, field, 0, 0};
        return ZarIoDvAviCommand(board_, r);
    }
    // Frames of the board's standard written where the option's port reads them.
    void WriteSource(const std::string& name, uint32_t frames)
    {
        std::ofstream out(HostPath(name), std::ios::binary);
        for (uint32_t f = 0; f < frames; ++f) {
            // Frame f carries 0x40 + f in its video bytes, so a captured or played frame shows
            // which source frame it came from.
            const std::vector<uint8_t> frame = SyntheticFrame(pal_, 0, 20, 0, uint8_t(0x40 + f));
            out.write(reinterpret_cast<const char*>(frame.data()), long(frame.size()));
        }
    }

    ZAR_BOARD board_ = nullptr;
    ZAR_BOARD_SHARED* shared_ = nullptr;
    bool pal_ = false;
};

TEST_F(DvExports, EachDeckCommandSendsItsAvcBytes)
{
    struct Case {
        uint32_t command, speed;
        int32_t result;
        // The opcode and operand as the deck answered, in the request's third word.
        uint32_t answer;  // opcode x 256 + operand as the deck answered
    } cases[] = {
        {2, 0, ZAR_OK, 0xC460},  {3, 0, ZAR_OK, 0xC275},  {4, 0, ZAR_OK, 0xC375},  {5, 0, ZAR_OK, 0xC37D},
        {6, 0, ZAR_OK, 0xC475},  {7, 0, ZAR_OK, 0xC465},  {8, 3, ZAR_OK, 0xC333},  {8, 16, ZAR_OK, 0xC33F},
        {9, 5, ZAR_OK, 0xC345},  {9, 99, ZAR_OK, 0xC34F}, {10, 0, ZAR_OK, 0xC330}, {11, 0, ZAR_OK, 0xC340},
        {131, 0, ZAR_OK, 0xC27D}, {0, 0, ZAR_E_DRIVER, 0}, {12, 0, ZAR_E_DRIVER, 0}, {130, 0, ZAR_E_DRIVER, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // 0xDEAD in the answer word shows whether a refused command left it untouched.
        uint32_t r[3] = {c.command, c.speed, 0xDEAD};
        EXPECT_EQ(ZarIoDvVcrCommand(board_, r), c.result);
        if (c.result != ZAR_OK) continue;
        EXPECT_EQ(r[2], c.answer);
        // The deck's transport state is the command it took last.
        uint32_t state[3] = {1, 0, 0};
        EXPECT_EQ(ZarIoDvVcrCommand(board_, state), ZAR_OK);
        EXPECT_EQ(state[2], c.answer);
    }
    // An empty deck rejects the transport commands (response 10): -1, the
    // answer word untouched; its state is still answered.
    ZarIoKdSetDeckCassette(0, false);
    uint32_t rejected[3] = {4, 0, 0xDEAD};
    EXPECT_EQ(ZarIoDvVcrCommand(board_, rejected), ZAR_E_DRIVER);
    EXPECT_EQ(rejected[2], 0xDEADu);
    uint32_t state[3] = {1, 0, 0};
    EXPECT_EQ(ZarIoDvVcrCommand(board_, state), ZAR_OK);
    // 131 is the table's last accepted command; the refused commands after it did not change the
    // state.
    EXPECT_EQ(state[2], 0xC27Du) << "the last command the deck took";
    ZarIoKdSetDeckCassette(0, true);

    const uint32_t capabilities = shared_->Capabilities;
    // Without the DV capability both the deck and the file exports refuse; the bit is put back for
    // the rest of the test.
    shared_->Capabilities &= ~uint32_t(ZAR_CAP_DV);
    uint32_t r[3] = {2, 0, 0};
    EXPECT_EQ(ZarIoDvVcrCommand(board_, r), ZAR_E_NOT_CAPABLE);
    uint32_t handle = 0;
    EXPECT_EQ(Avi(1, &handle, "C:\\dv\\x.avi"), ZAR_E_NOT_CAPABLE);
    shared_->Capabilities = capabilities;
}

TEST_F(DvExports, AviCommandsRefuseWhatTheyCannotDo)
{
    uint32_t handle = 0;
    // The field count is halved to frames: one field makes no frame and is refused, three fields
    // make one.
    EXPECT_EQ(Avi(2, &handle, "C:\\dv\\one.avi", 1), ZAR_E_BAD_ARGUMENT) << "one field";
    ASSERT_EQ(Avi(2, &handle, "C:\\dv\\one.avi", 3), ZAR_OK) << "three fields: one frame";
    // -30 is the answer when there is no capture or playback to start on this handle.
    EXPECT_EQ(Avi(12, &handle), -30) << "no worker to start";
    EXPECT_EQ(Avi(17, &handle), -30);
    EXPECT_EQ(Avi(5, &handle), ZAR_E_BAD_ARGUMENT) << "a number the file has no command for";
    EXPECT_EQ(Avi(100, &handle), ZAR_E_BAD_ARGUMENT);
    EXPECT_EQ(Avi(101, &handle), ZAR_E_BAD_ARGUMENT);
    EXPECT_EQ(Avi(0, &handle), ZAR_E_BAD_ARGUMENT);
    // Without a handle word there is nowhere to return or read a handle.
    EXPECT_EQ(Avi(64, nullptr), ZAR_E_BAD_ARGUMENT) << "no handle word";
    ASSERT_EQ(Avi(64, &handle), ZAR_OK);
    // Once closed, the handle is gone: a second close is refused.
    EXPECT_EQ(Avi(64, &handle), ZAR_E_BAD_HANDLE);
    const std::vector<uint8_t> b = ReadHost(HostPath("one.avi"));
    ASSERT_GT(b.size(), 48u);
    // A file closed without capturing claims no frames in the main header.
    EXPECT_EQ(U32(b, 48), 0u) << "nothing captured: no frame claimed";

    // Three fields make a one-frame file: its capture ends after one frame.
    WriteSource("one.dv", 2);
    // The port now reads its frames from this host file.
    ZarIoKdSetDvFiles(0, u"\\??\\C:\\dv\\one.dv", u"");
    ASSERT_EQ(Avi(2, &handle, "C:\\dv\\one.avi", 3), ZAR_OK);
    // Command 16 prepares the capture and 17 starts it; 12 starts a playback, which a capture
    // handle does not have.
    ASSERT_EQ(Avi(16, &handle), ZAR_OK);
    EXPECT_EQ(Avi(12, &handle), -30) << "a capture has no playback to start";
    ASSERT_EQ(Avi(17, &handle), ZAR_OK);
    // Gives the capture time to take its frame before the close finishes the file.
    Sleep(300);
    ASSERT_EQ(Avi(64, &handle), ZAR_OK);
    CDvAviFile one(pal_);
    ASSERT_TRUE(one.Open(u"C:\\dv\\one.avi"));
    // The source holds two frames but the file asked for three fields, so it stops at one.
    EXPECT_EQ(one.Frames(), 1u);

    uint32_t opened = 5;
    EXPECT_EQ(Avi(1, &opened, "C:\\dv\\missing.avi"), -70);
    // A failed open writes 0xFFFFFFFF into the handle word rather than leaving the old value.
    EXPECT_EQ(opened, 0xFFFFFFFFu);
    {
        std::ofstream junk(HostPath("junk.avi"), std::ios::binary);
        // A tiny file that starts with RIFF but holds no usable AVI.
        junk << "RIFF\x04\0\0\0AVI ";
    }
    EXPECT_EQ(Avi(1, &opened, "C:\\dv\\junk.avi"), -70);
}

// An index entry that does not point at its frame's chunk: the open fails
// (-70) rather than handing out other bytes as the frame.
TEST_F(DvExports, AnIndexEntryThatMissesItsFramesChunkFailsTheOpen)
{
    CDvAviFile file(pal_);
    ASSERT_TRUE(file.Create(u"C:\\dv\\indexed.avi", 4, 0, pal_ ? 40000 : 33367));
    const std::vector<uint8_t> frame = SyntheticFrame(pal_, 0, 20);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(file.AppendFrame(frame.data()), CDvAviFile::Append::Written);
    ASSERT_TRUE(file.Finish());
    const std::vector<uint8_t> good = ReadHost(HostPath("indexed.avi"));
    // The last 64 bytes are the index; the video entry's offset sits 8 bytes into each entry.
    const size_t index = good.size() - 4 * 16;  // frame 0's video entry, then its audio, then frame 1's
    ASSERT_EQ(Id(good, index), "00db");
    const uint32_t frame1 = U32(good, index + 2 * 16 + 8);
    uint32_t handle = 0;
    // The undamaged file opens, so each failure below comes from its changed offset.
    ASSERT_EQ(Avi(1, &handle, "C:\\dv\\indexed.avi"), ZAR_OK) << "the file as written";
    ASSERT_EQ(Avi(64, &handle), ZAR_OK);

    struct Case {
        const char* what;
        uint32_t offset;
    };
    for (const Case& c : {Case{"offset 0: the list's own type", 0}, Case{"4 bytes into the frame's chunk", 8},
                          Case{"frame 0's audio chunk", U32(good, index + 16 + 8)},
                          Case{"4 bytes before frame 1's chunk", frame1 - 4}}) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> damaged = good;
        // Only frame 0's video offset changes; each case points it somewhere other than that
        // frame's chunk.
        std::memcpy(damaged.data() + index + 8, &c.offset, 4);
        {
            // Truncating overwrites the previous case's copy.
            std::ofstream out(HostPath("damaged.avi"), std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(damaged.data()), long(damaged.size()));
        }
        uint32_t opened = 5;
        EXPECT_EQ(Avi(1, &opened, "C:\\dv\\damaged.avi"), -70);
        EXPECT_EQ(opened, 0xFFFFFFFFu);
        EXPECT_FALSE(CDvAviFile(pal_).Open(u"C:\\dv\\damaged.avi"));
    }
}

TEST_F(DvExports, ACaptureThroughTheDvPortWritesTheFramesItCaptured)
{
    WriteSource("source.dv", 4);
    ZarIoKdSetDvFiles(0, u"\\??\\C:\\dv\\source.dv", u"");
    uint32_t handle = 0;
    // Twelve fields make six frames, more than the four-frame source holds.
    ASSERT_EQ(Avi(2, &handle, "C:\\dv\\capture.avi", 12), ZAR_OK);
    ASSERT_EQ(Avi(16, &handle), ZAR_OK);
    ASSERT_EQ(Avi(17, &handle), ZAR_OK);
    // Long enough at either frame rate for six frames to arrive.
    Sleep(1000);  // six frames and more
    ASSERT_EQ(Avi(64, &handle), ZAR_OK);

    CDvAviFile reader(pal_);
    ASSERT_TRUE(reader.Open(u"C:\\dv\\capture.avi"));
    ASSERT_EQ(reader.Frames(), 6u);
    std::vector<uint8_t> frame(reader.FrameSize());
    for (uint32_t f = 0; f < 6; ++f) {
        ASSERT_TRUE(reader.ReadFrame(f, frame.data()));
        // The port reads the source again after its last frame, so frame f shows source frame f %
        // 4.
        EXPECT_EQ(frame[10], uint8_t(0x40 + f % 4)) << f;
    }

    // Played out again: the port's sink gets the cue's frames in order.
    ZarIoKdSetDvFiles(0, u"", u"\\??\\C:\\dv\\sink.dv");
    ASSERT_EQ(Avi(1, &handle, "C:\\dv\\capture.avi"), ZAR_OK);
    ZAR_CUE_STREAMS cue{};
    // The cue counts fields: In 2 is frame 1 and Out 10 ends before frame 5, so frames 1 to 4 are
    // played and sink frame k shows 0x40 + (k + 1) % 4.
    cue.In = 2;
    cue.Out = 10;
    ASSERT_EQ(Avi(11, &handle, nullptr, 0, 0, &cue), ZAR_OK);
    ASSERT_EQ(Avi(12, &handle), ZAR_OK);
    // Waits up to five seconds for four frames to reach the sink.
    for (int i = 0; i < 100 && std::filesystem::file_size(HostPath("sink.dv")) < 4u * reader.FrameSize(); ++i)
        Sleep(50);
    // Command 8 sends one frame by field; field 12 is frame 6, one past the last of six.
    EXPECT_EQ(Avi(8, &handle, nullptr, 0, 12), -71) << "frame 6 is beyond the file";
    ASSERT_EQ(Avi(64, &handle), ZAR_OK);
    const std::vector<uint8_t> sink = ReadHost(HostPath("sink.dv"));
    ASSERT_EQ(sink.size(), 4u * reader.FrameSize());
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(sink[k * reader.FrameSize() + 10], uint8_t(0x40 + (k + 1) % 4)) << k;
}

// Frames the port loses to a full pool: the file is finished with the
// frames it did capture, and its close says the capture is not whole.
TEST_F(DvExports, FramesThePortDropsFailTheCloseOfAFileThatKeepsWhatItCaptured)
{
    WriteSource("dropped.dv", 4);
    ZarIoKdSetDvFiles(0, u"\\??\\C:\\dv\\dropped.dv", u"");
    uint32_t handle = 0;
    ASSERT_EQ(Avi(2, &handle, "C:\\dv\\dropped.avi", 12), ZAR_OK);
    ASSERT_EQ(Avi(16, &handle), ZAR_OK);
    // Holding the pool makes the port lose the frames it receives while the capture runs.
    ZarIoKdHoldDvPool(0, true);
    ASSERT_EQ(Avi(17, &handle), ZAR_OK);
    Sleep(300);  // frames lost meanwhile
    ZarIoKdHoldDvPool(0, false);
    // After the pool is released, the capture reaches its six frames from later source frames.
    Sleep(1000);  // six frames and more
    // The close still finishes the file but reports that frames were dropped.
    EXPECT_EQ(Avi(64, &handle), ZAR_E_DV_FRAMES_DROPPED);
    CDvAviFile reader(pal_);
    ASSERT_TRUE(reader.Open(u"C:\\dv\\dropped.avi"));
    EXPECT_EQ(reader.Frames(), 6u);
}

TEST_F(DvExports, AFileOutlivesTheHandleThatOpenedIt)
{
    uint32_t handle = 0;
    ASSERT_EQ(Avi(2, &handle, "C:\\dv\\kept.avi", 4), ZAR_OK);
    // Closing and reopening the board leaves the file's handle usable through the new board
    // handle.
    ASSERT_EQ(ZarDcClose(board_), ZAR_OK);
    ASSERT_EQ(ZarDcOpenEx(0, &board_), ZAR_OK);
    // Its capture runs through the handle that starts it.
    WriteSource("kept.dv", 2);
    ZarIoKdSetDvFiles(0, u"\\??\\C:\\dv\\kept.dv", u"");
    ASSERT_EQ(Avi(16, &handle), ZAR_OK);
    ASSERT_EQ(Avi(17, &handle), ZAR_OK);
    Sleep(300);
    ASSERT_EQ(Avi(64, &handle), ZAR_OK);
    CDvAviFile kept(pal_);
    ASSERT_TRUE(kept.Open(u"C:\\dv\\kept.avi"));
    // Four fields: two frames, the whole source.
    EXPECT_EQ(kept.Frames(), 2u);
}

TEST_F(DvExports, TheOptionsStillCaptureChecksItsRecord)
{
    // The tallest image allowed is one field's lines: 288 at 625 lines, 243 at 525.
    const uint32_t fieldLines = shared_->Standard == 625 ? 288 : 243;
    uint8_t header[40] = {};  // a bitmap header
    // Builds a record that the capture accepts; each case below spoils one field of a fresh copy.
    auto good = [&] {
        ZAR_HPS_CAPTURE_IMAGE r{};
        r.Command = ZAR_HPS_CAPTURE_STILL;
        r.Source = 1;
        r.PixelFormat = ZAR_HPS_FORMAT_BGR;
        r.Width = 360;
        r.Height = 240;
        r.Contrast = 64;
        r.Brightness = 128;
        r.Saturation = 64;
        // The header's address goes into a 32-bit word of the record.
        r.BitmapHeader = uint32_t(uintptr_t(header));
        return r;
    };
    ZAR_HPS_CAPTURE_IMAGE r = good();
    ASSERT_EQ(ZarIoHpsCaptureImage(board_, &r), ZAR_OK);
    const std::vector<uint8_t> h(header, header + 40);
    // The bitmap header's standard offsets: size at 0, width at 4, bits a pixel at 14, image size
    // at 20; 360 × 240 × 3 is 259,200 bytes.
    EXPECT_EQ(U32(h, 0), 40u);
    EXPECT_EQ(U32(h, 4), 360u);
    EXPECT_EQ(h[14], 24) << "bits a pixel";
    EXPECT_EQ(U32(h, 20), 360u * 240 * 3) << "image size";

    struct Case {
        const char* what;
        void (*spoil)(ZAR_HPS_CAPTURE_IMAGE&, uint32_t lines);
    } cases[] = {
        {"field mode 3", [](ZAR_HPS_CAPTURE_IMAGE& c, uint32_t) { c.FieldMode = 3; }},
        {"bottom-up 2", [](ZAR_HPS_CAPTURE_IMAGE& c, uint32_t) { c.BottomUp = 2; }},
        {"control bit 2", [](ZAR_HPS_CAPTURE_IMAGE& c, uint32_t) { c.ControlBit = 2; }},
        {"pixel format 2", [](ZAR_HPS_CAPTURE_IMAGE& c, uint32_t) { c.PixelFormat = 2; }},
        {"width 15", [](ZAR_HPS_CAPTURE_IMAGE& c, uint32_t) { c.Width = 15; }},
        {"width 1281", [](ZAR_HPS_CAPTURE_IMAGE& c, uint32_t) { c.Width = 1281; }},
        {"height 15", [](ZAR_HPS_CAPTURE_IMAGE& c, uint32_t) { c.Height = 15; }},
        {"height past the field", [](ZAR_HPS_CAPTURE_IMAGE& c, uint32_t lines) { c.Height = lines + 1; }},
        {"margin 97", [](ZAR_HPS_CAPTURE_IMAGE& c, uint32_t) { c.TopMargin = 97; }},
        {"contrast 128", [](ZAR_HPS_CAPTURE_IMAGE& c, uint32_t) { c.Contrast = 128; }},
        {"brightness 256", [](ZAR_HPS_CAPTURE_IMAGE& c, uint32_t) { c.Brightness = 256; }},
        {"saturation 128", [](ZAR_HPS_CAPTURE_IMAGE& c, uint32_t) { c.Saturation = 128; }},
        {"a header that cannot be written", [](ZAR_HPS_CAPTURE_IMAGE& c, uint32_t) { c.BitmapHeader = 16; }},
    };
    for (const Case& c : cases) {
        r = good();
        c.spoil(r, fieldLines);
        EXPECT_EQ(ZarIoHpsCaptureImage(board_, &r), ZAR_E_BAD_ARGUMENT) << c.what;
    }
    r = good();
    r.Height = fieldLines;
    // Exactly one field's lines is the largest height accepted.
    EXPECT_EQ(ZarIoHpsCaptureImage(board_, &r), ZAR_OK) << "a whole field";

    const uint32_t present = shared_->IoBoardPresent;
    // Without the I/O board reported present the still capture is not possible; the value is put
    // back afterwards.
    shared_->IoBoardPresent = 0;
    r = good();
    EXPECT_EQ(ZarIoHpsCaptureImage(board_, &r), ZAR_E_NOT_CAPABLE);
    shared_->IoBoardPresent = present;
}

// ---- With real tools ----

bool Shell(const std::string& command)
{
    // Output is discarded; only a zero exit status counts as success.
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return status == 0;
}
std::string Output(const std::string& command)
{
    // Collects the command's standard output; if popen fails the result is empty, which fails the
    // comparisons that use it.
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[512];
        while (fgets(buffer, sizeof buffer, p)) out += buffer;
        pclose(p);
    }
    return out;
}

TEST_F(DvExports, DvFromFfmpegIsCapturedIntoAFileFfprobeAndFfmpegRead)
{
    // The generated source is 720 × 480 at 30000/1001, which only matches a 525-line board.
    if (pal_) GTEST_SKIP() << "the fixture is 525-line DV";
    ASSERT_TRUE(Shell("command -v ffmpeg")) << "ffmpeg is installed by ./zar setup (Debian's ffmpeg package)";
    const std::string dv = HostPath("tone.dv");
    // One second of test pattern with a 1 kHz stereo tone, written as raw DV with 16-bit PCM
    // audio.
    ASSERT_TRUE(Shell("ffmpeg -y -f lavfi -i testsrc=size=720x480:rate=30000/1001 -f lavfi -i "
                    "sine=frequency=1000:sample_rate=48000 -t 1 -ac 2 -c:v dvvideo -pix_fmt yuv411p -c:a pcm_s16le "
                    "-f dv " + dv));
    // At least twenty 120,000-byte frames, enough for the forty fields captured below.
    ASSERT_GE(std::filesystem::file_size(dv), 20u * 120000);
    ZarIoKdSetDvFiles(0, u"\\??\\C:\\dv\\tone.dv", u"");
    uint32_t handle = 0;
    ASSERT_EQ(Avi(2, &handle, "C:\\dv\\tone.avi", 40), ZAR_OK);
    ASSERT_EQ(Avi(16, &handle), ZAR_OK);
    ASSERT_EQ(Avi(17, &handle), ZAR_OK);
    // Allows the twenty frames to arrive before the close finishes the file.
    Sleep(2000);  // twenty frames and more
    ASSERT_EQ(Avi(64, &handle), ZAR_OK);

    const std::string avi = HostPath("tone.avi");
    const std::string video = Output("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                                     "stream=codec_name,width,height,r_frame_rate,nb_read_frames -of csv=p=0 " + avi);
    // ffprobe decodes every frame, so the count shows what the index and chunks really hold.
    EXPECT_EQ(video, "dvvideo,720,480,30000/1001,20\n");
    const std::string audio = Output("ffprobe -v error -select_streams a:0 -show_entries "
                                     "stream=codec_name,sample_rate,channels -of csv=p=0 " + avi);
    EXPECT_EQ(audio, "pcm_s16le,48000,2\n");

    // The tone: about 1000 zero crossings up a second in both channels.
    const std::string raw = HostPath("tone.raw");
    // ffmpeg reads the file's audio into interleaved little-endian 16-bit stereo.
    ASSERT_TRUE(Shell("ffmpeg -y -i " + avi + " -f s16le -acodec pcm_s16le " + raw));
    const std::vector<uint8_t> bytes = ReadHost(raw);
    const size_t pairs = bytes.size() / 4;
    // Twenty frames at about 1,601 samples each give about 32,000 pairs.
    ASSERT_GT(pairs, 20000u);
    for (int channel = 0; channel < 2; ++channel) {
        size_t ups = 0;
        double energy = 0;
        int16_t previous = 0;
        for (size_t i = 0; i < pairs; ++i) {
            // Pair i holds channel c at byte 4i + 2c, low byte first.
            const int16_t s = int16_t(bytes[4 * i + 2 * channel] | bytes[4 * i + 2 * channel + 1] << 8);
            // Counts rises through zero; a 1 kHz tone gives about 1,000 each second.
            if (previous < 0 && s >= 0) ++ups;
            energy += double(s) * s;
            previous = s;
        }
        const double seconds = double(pairs) / 48000;
        EXPECT_NEAR(double(ups) / seconds, 1000.0, 20.0) << "channel " << channel;
        // An RMS above 1,000 shows the channel is not silent.
        EXPECT_GT(std::sqrt(energy / double(pairs)), 1000.0) << "channel " << channel;
    }
}

TEST_F(DvExports, ADvAviWrittenByFfmpegOpensAndPlaysOutFrameByFrame)
{
    if (pal_) GTEST_SKIP() << "the fixture is 525-line DV";
    ASSERT_TRUE(Shell("command -v ffmpeg")) << "ffmpeg is installed by ./zar setup (Debian's ffmpeg package)";
    const std::string dv = HostPath("bars.dv"), avi = HostPath("bars.avi");
    ASSERT_TRUE(Shell("ffmpeg -y -f lavfi -i smptebars=size=720x480:rate=30000/1001 -f lavfi -i "
                    "sine=frequency=440:sample_rate=48000 -t 0.2 -ac 2 -c:v dvvideo -pix_fmt yuv411p -c:a pcm_s16le "
                    "-f dv " + dv));
    // Copying the DV frames into an AVI without re-encoding keeps each video chunk equal to the
    // source frame.
    ASSERT_TRUE(Shell("ffmpeg -y -i " + dv + " -c copy -f avi " + avi));
    const std::vector<uint8_t> source = ReadHost(dv);
    // The raw DV is a run of 120,000-byte frames; 0.2 seconds gives about six.
    const size_t frames = source.size() / 120000;
    ASSERT_GE(frames, 5u);

    ZarIoKdSetDvFiles(0, u"", u"\\??\\C:\\dv\\played.dv");
    uint32_t handle = 0;
    ASSERT_EQ(Avi(1, &handle, "C:\\dv\\bars.avi"), ZAR_OK);
    for (uint32_t f = 0; f < 3; ++f) {
        // Field 2f is frame f, the field number being halved to a frame.
        ASSERT_EQ(Avi(8, &handle, nullptr, 0, 2 * f), ZAR_OK) << f;
        // Each send starts the sink again: it holds the frame just sent.
        const std::vector<uint8_t> played = ReadHost(HostPath("played.dv"));
        ASSERT_EQ(played.size(), 120000u);
        // The sink holds the source's frame f byte for byte.
        EXPECT_TRUE(std::equal(played.begin(), played.end(), source.begin() + long(f) * 120000)) << f;
    }
    EXPECT_EQ(Avi(64, &handle), ZAR_OK);
}

}  // namespace

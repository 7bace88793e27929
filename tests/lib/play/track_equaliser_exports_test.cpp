// The equaliser through the library's exports on a simulated board: the
// track control designs the sections it selects and the board receives
// their words, a section that cannot be designed changes nothing, the
// track control reads the sections back, and the response of a section of
// no track.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "include/zardll.h"
#include "include/zarkd.h"
#include "include/zarkd_audio.h"
#include "lib/play/zar_biquad.h"
#include "tests/lib/play/board_machine.h"

namespace {

using namespace boardmachine;

// Exercises the library's track-equaliser exports against the simulated board. A track record is
// sent with ZarAudSetTrackControl, then checked in two ways: against the block the board holds,
// read straight from the device, and against what ZarAudGetTrackControl returns. The expected
// coefficient words come from designing the same parameters locally with CBiquad, so the export
// and the local designer must agree word for word. A last test compares the export's response of a
// stand-alone section with CBiquad's own response.
const bool registered =
    (::testing::AddGlobalTestEnvironment(new BoardEnvironment("track-equaliser-exports", {"ZARKD", "ZARFSKD"})), true);

// ZarAudSetTrackControl's record.
struct TrackRecord {
    uint32_t track;
    uint32_t values[3];
    ZAR_EQ_SECTION_PARAMS sections[4];
    uint32_t mask;
};
// Four bytes of track, twelve of values and four of mask leave 160 bytes for the four sections, so
// each ZAR_EQ_SECTION_PARAMS must take 40 bytes for the export to read the record at the right
// offsets.
static_assert(sizeof(TrackRecord) == 180);

ZAR_EQ_SECTION_PARAMS Section(int32_t type, int32_t gain, int32_t frequency, int32_t width)
{
    // Only type, gain step, frequency and width are set; the three trailing members start at zero.
    return ZAR_EQ_SECTION_PARAMS{type, gain, frequency, width, 0, 0, 0};
}

class TrackEqualiserExports : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ZarDcOpen(0, &board_), ZAR_OK); }
    void TearDown() override { ZarDcClose(board_); }

    // The track's block as the board keeps it.
    ZAR_AUDIO_TRACK_CONTROL BoardBlock(uint32_t track)
    {
        // Reads the block through the device itself rather than through the library, so the check
        // does not depend on the library's read-back path.
        HANDLE device = CreateFileA("\\\\.\\KIVZAR0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(device, INVALID_HANDLE_VALUE);
        // One buffer serves as request and answer: the track index goes in the first four bytes,
        // and the board's block comes back starting at offset 4.
        uint8_t answer[88] = {};
        std::memcpy(answer, &track, 4);
        DWORD bytes = 0;
        EXPECT_TRUE(DeviceIoControl(device, IOCTL_ZAR_AUD_GET_TRACK_CONTROL, answer, sizeof answer, answer,
                                    sizeof answer, &bytes, nullptr));
        CloseHandle(device);
        ZAR_AUDIO_TRACK_CONTROL block;
        std::memcpy(&block, answer + 4, sizeof block);
        return block;
    }
    static std::vector<uint32_t> WordsOf(const ZAR_AUDIO_EQ_SECTION& s)
    {
        return {s.Gain, s.Coefficient[0], s.Coefficient[1], s.Coefficient[2], s.Coefficient[3]};
    }
    static std::vector<uint32_t> Designed(const ZAR_EQ_SECTION_PARAMS& params)
    {
        // Designs the same parameters locally; Design returning 1 means the section could be
        // designed, and the test's expected words come from that design.
        CBiquad section;
        EXPECT_EQ(section.Design(params), 1);
        const int32_t* w = section.Words();
        return std::vector<uint32_t>(w, w + ZAR_EQ_WORDS);
    }

    ZAR_BOARD board_ = nullptr;
};

}  // namespace

TEST_F(TrackEqualiserExports, SelectedSectionsAreDesignedSentAndReadBack)
{
    TrackRecord r{};
    r.track = 3;
    r.values[1] = 192;
    r.sections[1] = Section(ZAR_EQ_PEAKING, 150, 400, 60);
    r.sections[3] = Section(ZAR_EQ_HIGH_SHELF, 90, 700, 0);
    // Each section is selected by ZAR_TRACK_EQ0 shifted left by its index, so this mask selects
    // the level and sections 1 and 3 and leaves sections 0 and 2 untouched.
    r.mask = ZAR_TRACK_LEVEL | (ZAR_TRACK_EQ0 << 1) | (ZAR_TRACK_EQ0 << 3);
    ASSERT_EQ(ZarAudSetTrackControl(board_, &r), ZAR_OK);
    const ZAR_AUDIO_TRACK_CONTROL block = BoardBlock(3);
    EXPECT_EQ(block.Level, 192);
    EXPECT_EQ(WordsOf(block.Eq[1]), Designed(r.sections[1]));
    EXPECT_EQ(WordsOf(block.Eq[3]), Designed(r.sections[3]));

    TrackRecord back{};
    back.track = 3;
    ASSERT_EQ(ZarAudGetTrackControl(board_, &back), ZAR_OK);
    EXPECT_EQ(back.values[1], 192u);
    EXPECT_EQ(back.sections[1].Type, ZAR_EQ_PEAKING);
    EXPECT_EQ(back.sections[1].GainStep, 150);
    // A gain step of 150 is 22 steps above the flat step of 128, and each step is 12/127 dB, which
    // gives about 2.08 dB.
    EXPECT_NEAR(back.sections[1].GainDb, 22 * 12.0 / 127, 1e-9);
    EXPECT_EQ(back.sections[3].Type, ZAR_EQ_HIGH_SHELF);
    EXPECT_EQ(back.sections[0].GainStep, 128);  // never selected: flat
}

TEST_F(TrackEqualiserExports, ASectionThatCannotBeDesignedChangesNothing)
{
    TrackRecord r{};
    r.track = 5;
    r.sections[0] = Section(ZAR_EQ_LOW_SHELF, 200, 300, 0);
    r.mask = ZAR_TRACK_EQ0;
    ASSERT_EQ(ZarAudSetTrackControl(board_, &r), ZAR_OK);
    const std::vector<uint32_t> before = WordsOf(BoardBlock(5).Eq[0]);

    // Section 0 is valid on its own, but section 2 in the same record is not; the whole call must
    // fail, and section 0 must keep what the first call stored, both on the board and in the
    // read-back.
    r.sections[0] = Section(ZAR_EQ_PEAKING, 60, 100, 100);
    r.sections[2] = Section(ZAR_EQ_PEAKING, 60, 1024, 100);  // frequency past its range
    r.mask = ZAR_TRACK_EQ0 | (ZAR_TRACK_EQ0 << 2);
    EXPECT_EQ(ZarAudSetTrackControl(board_, &r), ZAR_E_BAD_ARGUMENT);
    EXPECT_EQ(WordsOf(BoardBlock(5).Eq[0]), before);
    TrackRecord back{};
    back.track = 5;
    ASSERT_EQ(ZarAudGetTrackControl(board_, &back), ZAR_OK);
    EXPECT_EQ(back.sections[0].Type, ZAR_EQ_LOW_SHELF);
    EXPECT_EQ(back.sections[0].GainStep, 200);
}

TEST_F(TrackEqualiserExports, ResponseOfASectionOfNoTrack)
{
#pragma pack(push, 4)
    struct Request {
        ZAR_EQ_SECTION_PARAMS section;
        uint32_t mode, count;
        double start;
        uint32_t out;
    };
#pragma pack(pop)
    // With 4-byte packing the double sits right after the 40-byte section and the two words, at
    // offset 48, and the output word ends the record at 60 with no padding.
    static_assert(sizeof(Request) == 60);
    double response[16];
    const auto request = [&](ZAR_EQ_SECTION_PARAMS s, uint32_t mode, uint32_t count, double* out) {
        // The output buffer's address travels as a 32-bit word inside the request, in the same way
        // the track record carries its data.
        return Request{s, mode, count, 0.001, uint32_t(reinterpret_cast<uintptr_t>(out))};
    };
    const ZAR_EQ_SECTION_PARAMS bell = Section(ZAR_EQ_PEAKING, 200, 512, 128);
    Request r = request(bell, ZAR_EQ_RESPONSE_LINEAR, 16, response);
    ASSERT_EQ(ZarAudGetEqResponseEx(board_, &r), ZAR_OK);
    CBiquad expected;
    ASSERT_EQ(expected.Design(bell), 1);
    double own[16];
    ASSERT_EQ(expected.GetResponse(ZAR_EQ_RESPONSE_LINEAR, 16, own, 0.001), 1);
    // Compares bytes rather than values, so the export's response must match CBiquad's bit for
    // bit, not just approximately.
    EXPECT_EQ(std::memcmp(response, own, sizeof own), 0);

    // Each of the three calls below changes one thing from the good request: a count of 1, a
    // section type of 5, and a null output buffer. All three must be refused.
    r = request(bell, ZAR_EQ_RESPONSE_LINEAR, 1, response);
    EXPECT_EQ(ZarAudGetEqResponseEx(board_, &r), ZAR_E_BAD_ARGUMENT);
    r = request(Section(5, 200, 512, 128), ZAR_EQ_RESPONSE_LINEAR, 16, response);
    EXPECT_EQ(ZarAudGetEqResponseEx(board_, &r), ZAR_E_BAD_ARGUMENT);
    r = request(bell, ZAR_EQ_RESPONSE_LOG, 16, nullptr);
    EXPECT_EQ(ZarAudGetEqResponseEx(board_, &r), ZAR_E_BAD_ARGUMENT);
}

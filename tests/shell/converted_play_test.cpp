// Converted clips on the simulated 525-line board: an Otq file of
// compressed fields and a Qlf file of uncompressed planes, each converted
// into a clip file on drive C, opened through the library and played. The
// sources' fields carry their own numbers, so the board's output shows
// whether every field arrived, in its order and in its parity.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "converter_files.h"
#include "played_fields.h"
#include "include/zardll.h"
#include "shell/OsqToZar/otq_convert.h"
#include "shell/QlfToZar/qlf_convert.h"
#include "tests/lib/play/board_machine.h"
#include "tests/lib/play/clip_fields.h"

namespace {

using convtest::Bytes;
using namespace boardmachine;

const bool registered =
    (::testing::AddGlobalTestEnvironment(new BoardEnvironment("converted-play", {"ZARKD", "ZARFSKD"})), true);

constexpr uint32_t kFields = 6;

// The luma of column x in a field numbered k (the bands WideFieldNumber reads).
uint8_t NumberedLuma(uint32_t k, int x)
{
    const uint32_t digit = x < 240 ? k / 256 : x < 480 ? (k / 16) % 16 : k % 16;
    return uint8_t(16 + 10 * digit);
}

// A 525-line Qlf clip of 8-bit planes whose field f shows the number f + 1.
Bytes NumberedQlf(uint32_t fields)
{
    convtest::QlfSpec spec;
    spec.frames = fields / 2;
    Bytes file = convtest::QlfFile(spec);
    const uint32_t planeBytes = convtest::QlfPlaneBytes(0);
    for (uint32_t f = 0; f < fields; ++f) {
        uint8_t* y = &file[512 + size_t(f) * 2 * planeBytes];
        for (uint32_t i = 0; i < planeBytes; ++i) y[i] = NumberedLuma(f + 1, int(i % 720));
        std::memset(y + planeBytes, 128, planeBytes);  // Cb and Cr neutral
    }
    return file;
}

// Converts the source bytes with 'convert' into 'path'.
template <class Converter>
int ConvertInto(const std::string& path, const Bytes& source, Converter convert)
{
    EXPECT_TRUE(shelltest::WriteMachineFile("C:\\converted-source", source));
    HANDLE out = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    EXPECT_NE(out, INVALID_HANDLE_VALUE);
    KivConvertProgress progress;
    const int result = convert("C:\\converted-source", out, &progress);
    CloseHandle(out);
    return result;
}

class ConvertedPlay : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ZarDcOpen(0, &board_), ZAR_OK); }
    void TearDown() override
    {
        if (board_) ZarDcClose(board_);
    }

    ZAR_BOARD board_ = nullptr;
};

}  // namespace

TEST_F(ConvertedPlay, AnOtqFileOfCompressedFieldsPlaysFieldByField)
{
    convtest::OtqSpec spec;
    for (uint32_t k = 0; k < kFields; ++k) spec.fields.push_back(convtest::OtqField(clipfields::WideNumberedField(k + 1)));
    ASSERT_EQ(ConvertInto("C:\\otq.kiv", convtest::OtqFile(spec), ConvertOtqFile), KIV_CONVERT_OK);
    playtest::ExpectEveryFieldInOrder(playtest::PlayClip(board_, *hardware.boards[0], "C:\\otq.kiv", kFields), kFields);
}

TEST_F(ConvertedPlay, AQlfFileOfUncompressedPlanesPlaysFieldByField)
{
    ASSERT_EQ(ConvertInto("C:\\qlf.kiv", NumberedQlf(kFields), ConvertQlfFile), KIV_CONVERT_OK);
    playtest::ExpectEveryFieldInOrder(playtest::PlayClip(board_, *hardware.boards[0], "C:\\qlf.kiv", kFields), kFields);
}

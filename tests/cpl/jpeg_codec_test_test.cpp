// The Test page's JPEG codec test on the simulated boards of both
// standards: the stills each standard decodes and how they are sent, the
// record codec's capture request, the references it writes and then
// passes against, and its failures.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cpl/applet_strings.h"
#include "cpl/hardware_test/jpeg_codec_test.h"
#include "cpl/hardware_test/test_page.h"
#include "cpl/hardware_test/test_stills.h"
#include "include/zarply.h"
#include "sim/board.h"
#include "tests/cpl/applet_machine.h"

namespace {

using namespace testpage;
namespace script = user::script;

const bool registered = appletmachine::Register("cpl-jpeg-codec-test");

constexpr char kBase[] = "C:\\KivJpeg";

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

std::vector<std::string> Log(HWND page) { return Lines(script::Text(GetDlgItem(page, kLog))); }

void RunPage(CPropertyPage& page, std::function<void(HWND)> step)
{
    bool ran = false;
    appletmachine::RunPage(page, {[&](HWND hwnd) { ran = true, step(hwnd); }});
    EXPECT_TRUE(ran);
}

std::vector<uint8_t> ReadWhole(const std::string& path)
{
    std::vector<uint8_t> bytes;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return bytes;
    bytes.resize(GetFileSize(file, nullptr));
    DWORD got = 0;
    ReadFile(file, bytes.data(), DWORD(bytes.size()), &got, nullptr);
    bytes.resize(got);
    CloseHandle(file);
    return bytes;
}

// What the test sent to the codecs: each load's unit and bytes, and the
// capture request with its size words as they were at the call.
struct Sent {
    struct Load {
        uint32_t unit, length;
        std::vector<uint8_t> bytes;
    };
    std::vector<Load> loads;
    std::vector<ZAR_JPG_CAPTURE_DATA> captures;
    std::vector<uint32_t> capacities;
};

jpegtest::JpegAccess Recording(Sent& sent, int32_t captureResult = 0, std::function<void()> beforeLoad = {})
{
    const jpegtest::JpegAccess real = jpegtest::RealJpeg();
    jpegtest::JpegAccess a;
    a.loadData = [&sent, real, beforeLoad](ZAR_BOARD board, void* r) {
        if (beforeLoad) beforeLoad();
        const auto* load = static_cast<const ZAR_JPG_LOAD_DATA*>(r);
        const auto* bytes = reinterpret_cast<const uint8_t*>(uintptr_t(load->Buffer));
        sent.loads.push_back({load->Unit, load->Length, std::vector<uint8_t>(bytes, bytes + load->Length)});
        return real.loadData(board, r);
    };
    a.captureData = [&sent, real, captureResult](ZAR_BOARD board, void* r) {
        const auto* capture = static_cast<const ZAR_JPG_CAPTURE_DATA*>(r);
        sent.captures.push_back(*capture);
        for (int k : {9, 10})
            sent.capacities.push_back(*reinterpret_cast<const uint32_t*>(uintptr_t(capture->Words[k])));
        return captureResult < 0 ? captureResult : real.captureData(board, r);
    };
    return a;
}

// Width, height and the luma's sampling of a JPEG.
struct JpegShape {
    int width = 0, height = 0, components = 0, lumaH = 0, lumaV = 0;
};
JpegShape Shape(const unsigned char* bytes, size_t size)
{
    jpeg_decompress_struct d;
    jpeg_error_mgr e;
    d.err = jpeg_std_error(&e);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, bytes, static_cast<unsigned long>(size));
    JpegShape s;
    if (jpeg_read_header(&d, TRUE) == JPEG_HEADER_OK)
        s = {int(d.image_width), int(d.image_height), d.num_components, d.comp_info[0].h_samp_factor,
             d.comp_info[0].v_samp_factor};
    jpeg_destroy_decompress(&d);
    return s;
}

const teststills::Still& StillOf(int id)
{
    for (const teststills::Still& s : teststills::kStills)
        if (s.id == id) return s;
    return teststills::kStills[0];
}

// The mean difference of a codec's output field's luma from a JPEG's, over
// the field's active lines: about 0 when the codec shows that picture.
double LumaDifference(const sim::VideoField& field, const unsigned char* bytes, size_t size)
{
    jpeg_decompress_struct d;
    jpeg_error_mgr e;
    d.err = jpeg_std_error(&e);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, bytes, static_cast<unsigned long>(size));
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_YCbCr;
    jpeg_start_decompress(&d);
    std::vector<uint8_t> line(size_t(d.output_width) * 3);
    const int lines = field.Geometry().activeLines;
    double sum = 0;
    for (int l = 0; l < lines && d.output_scanline < d.output_height; ++l) {
        JSAMPROW row = line.data();
        jpeg_read_scanlines(&d, &row, 1);
        for (int x = 0; x < 720; ++x) sum += std::abs(int(line[size_t(x) * 3]) - int(field.Y()[l * 720 + x]));
    }
    jpeg_abort_decompress(&d);
    jpeg_destroy_decompress(&d);
    return sum / (double(lines) * 720);
}

// The mean difference of the luma of a captured frame (bottom-up, 32-bit
// pixels) from a codec's output field, over the frame's lines of one field
// (either of the two): about 0 when the capture shows that field.
double CapturedLumaDifference(const std::vector<uint8_t>& frame, const sim::VideoField& field)
{
    const int lines = field.Geometry().activeLines;
    double best = 1e9;
    for (int first = 0; first < 2; ++first) {
        double sum = 0;
        for (int l = 0; l < lines; ++l) {
            const size_t row = size_t(2 * lines - 1 - (2 * l + first));
            for (int x = 0; x < 720; ++x)
                sum += std::abs(int(frame[(row * 720 + size_t(x)) * 4 + 1]) - int(field.Y()[l * 720 + x]));
        }
        best = std::min(best, sum / (double(lines) * 720));
    }
    return best;
}

// A still as the codec shows it: its luma in a field of the board's
// geometry (the lines below the still's black).
sim::VideoField StillField(const teststills::Still& still, const sim::VideoGeometry& g)
{
    sim::VideoField field(g);
    field.Fill(16, 128, 128);
    jpeg_decompress_struct d;
    jpeg_error_mgr e;
    d.err = jpeg_std_error(&e);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, still.bytes, static_cast<unsigned long>(still.size));
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_YCbCr;
    jpeg_start_decompress(&d);
    std::vector<uint8_t> line(size_t(d.output_width) * 3);
    for (int l = 0; l < g.codecLines && d.output_scanline < d.output_height; ++l) {
        JSAMPROW row = line.data();
        jpeg_read_scanlines(&d, &row, 1);
        for (int x = 0; x < 720; ++x) field.Y()[l * 720 + x] = line[size_t(x) * 3];
    }
    jpeg_abort_decompress(&d);
    jpeg_destroy_decompress(&d);
    return field;
}

class JpegCodecTestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetAppletModule(appletmachine::Module());
        teststills::RegisterTestStills(appletmachine::Module());
        appletmachine::Select(0);
        script::TakeAnsweredMessageBoxes();
    }
    void TearDown() override
    {
        script::AnswerMessageBoxes(0);
        SetAppletModule(appletmachine::Module());
        appletmachine::Select(0);
    }
};

// The stills are single fields of the codec's size for their standard, in
// the 4:2:2 layout, each small enough for one load.
TEST_F(JpegCodecTestTest, EachStillIsOneCodecFieldOfItsStandard)
{
    for (const teststills::Still& s : teststills::kStills) {
        const bool pal = s.id == teststills::kCodec1Still625 || s.id == teststills::kCodec2Still625;
        const JpegShape shape = Shape(s.bytes, s.size);
        EXPECT_EQ(shape.width, 720) << s.id;
        EXPECT_EQ(shape.height, pal ? 288 : 248) << s.id;
        EXPECT_EQ(shape.components, 3) << s.id;
        EXPECT_EQ(shape.lumaH, 2) << s.id;
        EXPECT_EQ(shape.lumaV, 1) << s.id;
        EXPECT_LT(s.size, size_t(jpegtest::kLoadBytes)) << s.id;
    }
}

// On each standard: with "Generate Reference Data" the test sends its own
// standard's stills, padded, and the capture request, writes its five
// references into the standard's folder and passes; the next run compares
// against them and passes.
TEST_F(JpegCodecTestTest, EachStandardDecodesItsStillsWritesItsReferencesAndThenPassesAgainstThem)
{
    struct Case {
        uint32_t board;
        int still1, still2;
        const char* folder;
    };
    for (const Case& c : {Case{0, 160, 161, "NTSC"}, Case{1, 163, 164, "PAL"}}) {
        appletmachine::Select(c.board);
        CPpTest page;
        Sent sent;
        std::vector<std::vector<uint8_t>> references;
        // Codec 2's output as the encoded field is sent to it: its still.
        sim::Board& board = *appletmachine::hardware.boards[c.board];
        double codec2Before = -1;
        auto beforeLoad = [&] {
            if (sent.loads.size() == 2)
                codec2Before =
                    LumaDifference(board.VideoOut().Field(1, 0), StillOf(c.still2).bytes, StillOf(c.still2).size);
        };
        RunPage(page, [&](HWND hwnd) {
            page.m_reference.SetBaseFolder(kBase);
            CheckDlgButton(hwnd, kGenerate, BST_CHECKED);
            ASSERT_TRUE(page.RunTest(jpegtest::JpegCodecTest(page, Recording(sent, 0, beforeLoad))))
                << script::Text(GetDlgItem(hwnd, kLog));
            std::vector<std::string> expected = {"JPEG Codec Testing:"};
            for (int n = 1; n <= 5; ++n)
                expected.push_back("Generating reference data: JpegCodec_" + std::to_string(n) + ".crd.");
            expected.push_back("Passed.");
            EXPECT_EQ(Log(hwnd), expected);
            // The captures of the preview show the codecs' output: black after
            // the reset, each codec's still once it was sent (the decode
            // lands before the capture), and codec 2's decode of the encoded
            // field.
            const sim::VideoGeometry& geometry = board.VideoOut().Geometry();
            sim::VideoField black(geometry);
            black.Fill(16, 128, 128);
            const sim::VideoField still1 = StillField(StillOf(c.still1), geometry);
            const sim::VideoField still2 = StillField(StillOf(c.still2), geometry);
            const struct {
                const char* name;
                const sim::VideoField* shown;
            } shown[] = {{"JpegCodec_1.crd", &black},
                         {"JpegCodec_2.crd", &black},
                         {"JpegCodec_3.crd", &still1},
                         {"JpegCodec_4.crd", &still2},
                         {"JpegCodec_5.crd", &board.VideoOut().Field(1, 0)}};
            for (const auto& expect : shown) {
                std::vector<uint8_t> frame(page.m_reference.FrameBytes());
                ASSERT_TRUE(page.m_reference.LoadCompressedYuv(frame.data(), expect.name)) << expect.name;
                EXPECT_LT(CapturedLumaDifference(frame, *expect.shown), 1.0) << expect.name;
            }
            for (int n = 1; n <= 5; ++n) {
                const std::string path =
                    std::string(kBase) + "\\KIVTestPatterns\\" + c.folder + "\\JpegCodec_" + std::to_string(n) + ".crd";
                references.push_back(ReadWhole(path));
                EXPECT_FALSE(references.back().empty()) << path;
            }
            SetDlgItemTextA(hwnd, kLog, "");
            CheckDlgButton(hwnd, kGenerate, BST_UNCHECKED);
            EXPECT_TRUE(page.RunTest(jpegtest::JpegCodecTest(page, Recording(sent))));
            EXPECT_EQ(Log(hwnd), (std::vector<std::string>{"JPEG Codec Testing:", "Passed."}));
        });
        ASSERT_EQ(sent.loads.size(), 6u) << "board " << c.board;
        for (int id : {c.still1, c.still2}) {
            const teststills::Still* still = &StillOf(id);
            const Sent::Load& load = sent.loads[id == c.still1 ? 0 : 1];
            EXPECT_EQ(load.unit, id == c.still1 ? 0u : 1u) << id;
            ASSERT_EQ(load.length, jpegtest::kLoadBytes) << id;
            EXPECT_EQ(std::memcmp(load.bytes.data(), still->bytes, still->size), 0) << id;
            EXPECT_EQ(std::vector<uint8_t>(load.bytes.begin() + long(still->size), load.bytes.end()),
                      std::vector<uint8_t>(jpegtest::kLoadBytes - still->size, 0))
                << "padded with zeros: " << id;
        }
        // The encoded field goes to codec 2 at the size the capture reported.
        const Sent::Load& encoded = sent.loads[2];
        EXPECT_EQ(encoded.unit, 1u);
        EXPECT_GT(encoded.length, 0u);
        EXPECT_EQ(encoded.length % 512, 0u);
        EXPECT_EQ(encoded.bytes[0], 0xFF);
        EXPECT_EQ(encoded.bytes[1], 0xD8) << "a JPEG field";
        ASSERT_EQ(sent.captures.size(), 2u);
        const ZAR_JPG_CAPTURE_DATA& capture = sent.captures[0];
        EXPECT_EQ((std::vector<uint32_t>{capture.Words[0], capture.Words[1], capture.Words[2], capture.Words[3],
                                         capture.Words[4]}),
                  (std::vector<uint32_t>{0, 1, 31, 0, 0x416312D0}));
        EXPECT_NE(capture.Words[5], 0u);
        EXPECT_NE(capture.Words[6], 0u);
        EXPECT_EQ(sent.capacities[0], 524288u);
        EXPECT_EQ(sent.capacities[1], 524288u);
        for (int k : {7, 8, 11, 12}) EXPECT_EQ(capture.Words[k], 0u) << k;
        // Each codec decoded its still; codec 2 then the encoded field.
        EXPECT_LT(codec2Before, 2.0) << "codec 2 shows its still";
        const teststills::Still& still1 = StillOf(c.still1);
        EXPECT_LT(LumaDifference(board.VideoOut().Field(0, 0), still1.bytes, still1.size), 2.0)
            << "codec 1 shows its still";
        EXPECT_GT(LumaDifference(board.VideoOut().Field(1, 0), StillOf(c.still2).bytes, StillOf(c.still2).size), 10.0)
            << "codec 2 went on to the encoded field";
    }
}

// A still the applet lacks, a capture the board refuses, and a reference
// not there: each fails the pass with its own lines.
TEST_F(JpegCodecTestTest, AMissingStillARefusedCaptureAndAMissingReferenceFailThePass)
{
    struct Case {
        const char* what;
        bool noStills;
        int32_t captureResult;
        bool generate;
        std::vector<std::string> log;
        const char* box;
    };
    const Case cases[] = {
        {"no stills",
         true,
         0,
         true,
         {"JPEG Codec Testing:", "Generating reference data: JpegCodec_1.crd.",
          "Generating reference data: JpegCodec_2.crd.", "Error: Failed to load test JPG image from system.",
          "***** FAILED *****"},
         nullptr},
        {"capture refused",
         false,
         -1,
         true,
         {"JPEG Codec Testing:", "Generating reference data: JpegCodec_1.crd.",
          "Generating reference data: JpegCodec_2.crd.", "Generating reference data: JpegCodec_3.crd.",
          "Generating reference data: JpegCodec_4.crd.", "***** FAILED *****"},
         "Capture operation falied"},
        {"no reference",
         false,
         0,
         false,
         {"JPEG Codec Testing:", "-->Codec-1, Black Output. LoadCompressedYuv()", "***** FAILED *****"},
         "Failed to open reference data file <JpegCodec_1.crd>"},
    };
    for (const Case& c : cases) {
        CPpTest page;
        Sent sent;
        script::AnswerMessageBoxes(IDOK);
        RunPage(page, [&](HWND hwnd) {
            page.m_reference.SetBaseFolder(std::string(kBase) + "\\" + c.what);
            CheckDlgButton(hwnd, kGenerate, c.generate ? BST_CHECKED : BST_UNCHECKED);
            // A module of the applet's that carries no stills.
            if (c.noStills) SetAppletModule(reinterpret_cast<HINSTANCE>(0x630000));
            EXPECT_FALSE(page.RunTest(jpegtest::JpegCodecTest(page, Recording(sent, c.captureResult))));
            SetAppletModule(appletmachine::Module());
            EXPECT_EQ(Log(hwnd), c.log) << c.what;
        });
        const auto boxes = script::TakeAnsweredMessageBoxes();
        if (c.box) {
            ASSERT_EQ(boxes.size(), 1u) << c.what;
            EXPECT_EQ(boxes[0].text, c.box);
            EXPECT_EQ(boxes[0].type, UINT(MB_OK | MB_ICONSTOP));
        } else {
            EXPECT_TRUE(boxes.empty()) << c.what;
        }
    }
}

}  // namespace

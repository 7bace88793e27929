// Frame files through the media drive as programs see them: each frame
// file is its own frame of the clip (first, middle, last), every one of the
// eleven types reads as the clip's picture to outside programs and writes
// back into its frame, and a keyed HD frame as RLA gets the length the
// service measured, not the table's shorter one.
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "outside/pixosys/pixosys_io.h"
#include "tests/service/service_on_a_board.h"

using namespace zarsvc;
using namespace servicetest;

namespace {

struct ImageRelease {
    void operator()(pixosys::Image* image) const
    {
        if (image) image->Release();
    }
};
using ImagePtr = std::unique_ptr<pixosys::Image, ImageRelease>;

// Our reader's picture of an image file, BGRA top line first; empty when
// it cannot read it.
std::vector<uint8_t> DecodeWithPixosys(const std::vector<uint8_t>& file, const char* extension)
{
    Buffer buffer(pixosys::CreateMemIOBuffer(file.size()));
    if (!buffer) return {};
    std::memcpy(buffer->data, file.data(), file.size());
    buffer->length = file.size();
    pixosys::PixolibImageIO io(pixosys::TagList(pixosys::TAG_TEMPLATE, 1));
    if (!io.SetFormat(buffer.get(), extension)) return {};
    ImagePtr image(io.ReadImage());
    if (!image) return {};
    std::vector<uint8_t> out(size_t(image->width) * image->height * 4);
    for (int y = 0; y < image->height; ++y)
        std::memcpy(&out[size_t(y) * image->width * 4], image->rows[y], size_t(image->width) * 4);
    return out;
}

// Blue, green and red of two BGRA pictures alike; the first difference.
::testing::AssertionResult SameColours(const std::vector<uint8_t>& seen, const std::vector<uint8_t>& expected)
{
    if (seen.size() != expected.size())
        return ::testing::AssertionFailure() << seen.size() << " bytes, not " << expected.size();
    for (size_t i = 0; i < seen.size(); ++i)
        if (i % 4 != 3 && seen[i] != expected[i])
            return ::testing::AssertionFailure()
                   << "pixel " << i / 4 << " channel " << i % 4 << ": " << int(seen[i]) << ", not " << int(expected[i]);
    return ::testing::AssertionSuccess();
}

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += double(int(a[i]) - int(b[i])) * double(int(a[i]) - int(b[i]));
    if (sum == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * double(a.size()) / sum);
}

class ServiceFrameFiles : public ServiceOnABoard {
protected:
    uint32_t Frames() const override { return 5; }

    void SetUp() override
    {
        ServiceOnABoard::SetUp();
        folder_ = std::filesystem::path(::testing::TempDir()) /
                  (std::string("service-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder_);
    }
    // A frame file of a type: the frame's name as the drive lists it.
    std::string FramePath(const char* extension, uint32_t frame)
    {
        const std::vector<std::string> names = ListFolder(FrameFolder(extension));
        EXPECT_EQ(names.size(), Frames()) << extension;
        return frame < names.size() ? FrameFolder(extension) + names[frame] : std::string();
    }
    bool Run(const std::string& command)
    {
        const std::string line = "cd '" + folder_.string() + "' && { " + command + "; } >/dev/null 2>&1";
        return std::system(line.c_str()) == 0;
    }
    void Save(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        std::ofstream(folder_ / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    std::vector<uint8_t> Load(const std::string& name)
    {
        std::ifstream in(folder_ / name, std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    std::filesystem::path folder_;
};

}  // namespace

TEST_F(ServiceFrameFiles, TheFirstMiddleAndLastFrameFilesHoldThoseFrames)
{
    for (uint32_t frame : {0u, 2u, 4u}) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        // The board's own bytes, exactly as imported.
        const std::vector<uint8_t> raw = ReadWholeFile(FramePath("RAW", frame));
        EXPECT_TRUE(raw == Pattern(frame)) << raw.size() << " bytes, not frame " << frame << "'s";
        // A picture file: the library's picture of that frame, pixel for pixel.
        const std::vector<uint8_t> tga = ReadWholeFile(FramePath("TGA", frame));
        EXPECT_EQ(tga.size(), kImageTypes[0].sd486[0]);
        EXPECT_TRUE(SameColours(DecodeWithPixosys(tga, ".TGA"), LibraryPicture(frame)));
    }
    // A frame file past the clip's frames is none.
    EXPECT_EQ(ListFolder(FrameFolder("RAW")).size(), Frames());
}

TEST_F(ServiceFrameFiles, EveryTypeReadsAsTheClipsPictureInOtherProgramsAndOurs)
{
    if (std::system("command -v convert >/dev/null && command -v gm >/dev/null && command -v ilbmtoppm >/dev/null") != 0)
        GTEST_FAIL() << "ImageMagick, GraphicsMagick or netpbm is missing: ./zar setup installs them";
    const uint32_t frame = 3;
    const std::vector<uint8_t> expected = LibraryPicture(frame);
    ASSERT_FALSE(expected.empty());
    struct Case {
        const char* type;
        const char* command;  // the outside program's picture of "in" as BGRA into "out"; none: ours
    } cases[] = {
        {"TGA", "convert TGA:in -depth 8 BGRA:out"},
        {"BMP", "convert BMP:in -depth 8 BGRA:out"},
        {"IFF", "ilbmtoppm in > in.ppm && convert in.ppm -depth 8 BGRA:out"},
        {"PIC", nullptr},  // stb_image's reader
        {"RAS", "convert SUN:in -depth 8 BGRA:out"},
        {"RLA", "gm convert RLA:in -depth 8 RGB:rgb && convert -size 720x486 -depth 8 RGB:rgb BGRA:out"},
        {"SGI", "convert SGI:in -depth 8 BGRA:out"},
        {"TIF", "convert TIFF:in -depth 8 BGRA:out"},
        {"VPB", nullptr},  // our own layout: only our reader knows it
    };
    for (uint32_t i = 0; i < 9; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.type);
        const std::string path = FramePath(c.type, frame);
        const std::vector<uint8_t> file = ReadWholeFile(path);
        // The length the service measured and registered, within the table's.
        WIN32_FIND_DATAA listed;
        HANDLE find = FindFirstFileA(path.c_str(), &listed);
        ASSERT_NE(find, INVALID_HANDLE_VALUE);
        FindClose(find);
        EXPECT_EQ(file.size(), listed.nFileSizeLow);
        EXPECT_LE(file.size(), kImageTypes[i].sd486[0]);
        std::vector<uint8_t> seen;
        if (c.command) {
            Save("in", file);
            ASSERT_TRUE(Run(c.command));
            seen = Load("out");
        } else {
            seen = DecodeWithPixosys(file, kImageTypes[i].extension);
        }
        if (std::strcmp(c.type, "VPB") == 0) {
            // ".VPB" keeps the picture as 4:2:2 bytes: close, but not the same
            // where the chroma steps between two pairs.
            EXPECT_GT(Psnr(seen, expected), 35.0);
        } else {
            EXPECT_TRUE(SameColours(seen, expected));
        }
    }
    // ".YUV" and ".RAW" of an SD clip are the board's bytes; ImageMagick
    // takes them as the 4:2:2 picture they are.
    for (const char* type : {"YUV", "RAW"}) {
        SCOPED_TRACE(type);
        const std::vector<uint8_t> file = ReadWholeFile(FramePath(type, frame));
        EXPECT_TRUE(file == Pattern(frame));
        Save("in", file);
        EXPECT_TRUE(Run("identify -size 720x486 -depth 8 UYVY:in | grep -q ' 720x486 '"));
    }
}

TEST_F(ServiceFrameFiles, EveryTypeWrittenBackReplacesItsFrame)
{
    const char* types[] = {"TGA", "BMP", "IFF", "PIC", "RAS", "RLA", "SGI", "TIF", "VPB", "YUV", "RAW"};
    // Frame 0 takes frame 1's and frame 2's pictures in turn, so that each
    // write changes it.
    for (uint32_t i = 0; i < kTypeCount; ++i) {
        SCOPED_TRACE(types[i]);
        const uint32_t source = 1 + i % 2;
        const std::vector<uint8_t> file = ReadWholeFile(FramePath(types[i], source));
        ASSERT_FALSE(file.empty());
        // In pieces that split lines and headers alike.
        ASSERT_TRUE(WriteWholeFile(FramePath(types[i], 0), file, 100000)) << GetLastError();
        const std::vector<uint8_t> now = ReadWholeFile(FramePath("RAW", 0));
        if (i >= 9) {
            EXPECT_TRUE(now == Pattern(source)) << "the board's bytes go in as they are";
        } else {
            // Through RGB and back the 4:2:2 bytes move by a step or two.
            EXPECT_GT(Psnr(now, Pattern(source)), 40.0);
            EXPECT_LT(Psnr(now, Pattern(source == 1 ? 2 : 1)), 20.0) << "not the frame it was";
        }
    }
    // The frames not written are as they were.
    EXPECT_TRUE(ReadWholeFile(FramePath("RAW", 1)) == Pattern(1));
    EXPECT_TRUE(ReadWholeFile(FramePath("RAW", 4)) == Pattern(4));
}

TEST_F(ServiceFrameFiles, AKeyedHdFrameAsRlaIsAsLongAsTheMeasuredFile)
{
    // A keyed clip whose parts are HD (code 1): unwritten, so it shows a placard.
    constexpr char kHdClip[] = "P:\\KIV\\Media\\Clips\\HDKEY.kiv";
    ZAR_CLIP_ITEM_CREATE create{};
    create.Path = uint32_t(uintptr_t(kHdClip));
    create.Frames = 1;
    create.FillRate = create.KeyRate = 0xFFFFFFFF;
    create.Flags = 7;
    ASSERT_EQ(ZarPlyCreateClipItem(board_, &create), 0);
    ZarDereferenceObject(create.FillItem);
    if (create.KeyItem) ZarDereferenceObject(create.KeyItem);
    ASSERT_EQ(ZarDcSetSDTIType(board_, const_cast<char*>(kHdClip), 1, 1), 0);
    ZAR_FILE_INFO info{};
    ASSERT_EQ(ZarDcGetFileInfo(board_, const_cast<char*>(kHdClip), &info), 0);
    ASSERT_EQ(info.Flags & 7, 7u) << "keyed, both parts HD";

    // 15 bytes of run codes a 1920-sample line make the RLA with matte longer
    // than the table's 8,310,784.
    constexpr uint32_t kRla = 6, kMeasured = 8372900;
    FileContext* context = CreateFileContext(0, u"P:\\KIV\\Media\\Clips\\HDKEY.kiv\\HDKEY0.RLA");
    ASSERT_TRUE(context);
    uint32_t length = 0xFFFFFFFF;
    const uint8_t* data = nullptr;
    ASSERT_EQ(RenderFrame(context, kRla, 0, &length, 0, &data), 0);
    EXPECT_EQ(length, kMeasured);
    EXPECT_TRUE(EraseFileContext(context->id));
    // The drive gives the frame file that length, and reads it whole.
    const std::string folder = "P:\\RLA\\Media\\Clips\\HDKEY.kiv\\";
    WIN32_FIND_DATAA data2;
    HANDLE find = FindFirstFileA((folder + "*").c_str(), &data2);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    FindClose(find);
    EXPECT_EQ(data2.nFileSizeLow, kMeasured);
    EXPECT_EQ(ReadWholeFile(folder + data2.cFileName).size(), kMeasured);
}

// The service on a simulated board with a media volume, hosted in the
// test's process: start-up registers the types and connects the channel,
// contexts and bad requests answer -1 while the loop goes on, and one stop
// ends the loop.
#include "tests/service/service_on_a_board.h"

using namespace zarsvc;
using namespace servicetest;

namespace {

constexpr uint32_t kFrames = 3;
const std::string kRawFolder = FrameFolder("RAW");

std::vector<uint8_t> ReadFile(const std::string& path) { return ReadWholeFile(path); }

}  // namespace

TEST_F(ServiceOnABoard, StartUpRegistersTheTypesAndOneStopEndsTheLoop)
{
    // The clip shows as a folder of frame files of the board's own bytes.
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((kRawFolder + "*").c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE) << GetLastError();
    std::vector<std::pair<std::string, uint32_t>> files;
    do files.emplace_back(data.cFileName, data.nFileSizeLow);
    while (FindNextFileA(find, &data));
    FindClose(find);
    ASSERT_EQ(files.size(), kFrames);
    EXPECT_EQ(files[0].second, kFrameBytes);
    EXPECT_TRUE(Board(0).setup & 1) << "types registered";
    Stop();
    EXPECT_EQ(result_, (WorkerResult{0, 0}));
    EXPECT_EQ(Board(0).stop, nullptr) << "the board was cleaned up";
}

TEST_F(ServiceOnABoard, ContextsAndBadRequestsAnswerMinusOne)
{
    const std::u16string path = u"P:\\KIV\\Media\\Clips\\CLIP.kiv\\CLIP.0000.RAW";
    FileContext* a = CreateFileContext(0, path.c_str());
    FileContext* b = CreateFileContext(0, path.c_str());
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->id, b->id);
    EXPECT_EQ(a->path, u"P:\\KIV\\Media\\Clips\\CLIP.kiv") << "the frame file's clip";
    uint32_t length = 16;
    const uint8_t* bytes = nullptr;
    struct Case {
        const char* what;
        uint32_t type;
        uint64_t offset;
        uint32_t frame;
        int32_t result;
    } cases[] = {
        {"type 0", 0, 0, 0, -1},
        {"type 12", 12, 0, 0, -1},
        {"frame = frame count", kTypeRaw, 0, kFrames, -1},
        {"a read past the end carries nothing", kTypeRaw, kFrameBytes + 5, 0, 0},
        {"a good read", kTypeRaw, 0, 0, 0},
    };
    for (const Case& c : cases) {
        length = 16;
        EXPECT_EQ(RenderFrame(a, c.type, c.offset, &length, c.frame, &bytes), c.result) << c.what;
    }
    EXPECT_EQ(length, 16u);
    uint8_t* destination = nullptr;
    length = 16;
    EXPECT_EQ(PrepareWrite(b, kTypeRaw, 0xFFFFFFF8ull, &length, 0, &destination), -1) << "a huge offset";
    EXPECT_EQ(PrepareWrite(b, 12, 0, &length, 0, &destination), -1);
    EXPECT_TRUE(EraseFileContext(a->id));
    const uint32_t id = b->id;
    EXPECT_TRUE(EraseFileContext(id));
    EXPECT_FALSE(EraseFileContext(id)) << "a second close";
    // The loop still serves.
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((kRawFolder + "*").c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    FindClose(find);
    EXPECT_EQ(ReadFile(kRawFolder + std::string(data.cFileName)).size(), kFrameBytes);
}

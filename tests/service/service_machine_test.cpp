// The service on a simulated board with a media volume, hosted in the
// test's process: start-up registers the types and connects the channel,
// contexts and bad requests answer -1 while the loop goes on, and one stop
// ends the loop.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "include/zarply.h"
#include "service/zar_file_context.h"
#include "service/zar_service.h"
#include "lib/core/zar_app.h"
#include "tests/lib/play/media_library_machine.h"

using namespace zarsvc;

namespace {

constexpr char kClip[] = "P:\\KIV\\Media\\Clips\\CLIP.kiv";
constexpr char kRawFolder[] = "P:\\RAW\\Media\\Clips\\CLIP.kiv\\";
constexpr uint32_t kFrames = 3;
constexpr uint32_t kFrameBytes = 486 * 1440;

std::vector<uint8_t> Pattern(uint32_t seed)
{
    std::vector<uint8_t> bytes(kFrameBytes);
    for (uint32_t i = 0; i < kFrameBytes; ++i) bytes[i] = uint8_t(16 + (i * 7 + seed * 13 + i / 1440) % 200);
    return bytes;
}

std::vector<uint8_t> ReadFile(const std::string& path, uint32_t offset = 0, uint32_t count = 0xFFFFFFFF)
{
    std::vector<uint8_t> out;
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return out;
    SetFilePointer(h, LONG(offset), nullptr, FILE_BEGIN);
    std::vector<uint8_t> chunk(1 << 20);
    DWORD got = 0;
    while (out.size() < count && ::ReadFile(h, chunk.data(), DWORD(std::min<size_t>(chunk.size(), count - out.size())),
                                            &got, nullptr) &&
           got > 0)
        out.insert(out.end(), chunk.begin(), chunk.begin() + got);
    CloseHandle(h);
    return out;
}

class ServiceOnABoard : public MediaLibraryMachine {
protected:
    std::vector<sim::DriveConfig> Drives() override { return {Drive(0, 32768), Drive(1, 32768)}; }

    void SetUp() override
    {
        MediaFsMachine::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(Format(u"Media", {0, 1}), ZARFS_FORMAT_OK);
        ASSERT_TRUE(CreateDirectoryA("P:\\KIV\\Media\\Clips", nullptr)) << GetLastError();
        app_ = std::make_unique<CZarDll>();
        ASSERT_TRUE(app_->InitInstance());
        ZAR_BOARD board = nullptr;
        ASSERT_EQ(ZarDcOpenEx(0, &board), 0);
        ZAR_CLIP_ITEM_CREATE create{};
        create.Path = uint32_t(uintptr_t(kClip));
        create.Frames = kFrames;
        create.FillRate = create.KeyRate = 0xFFFFFFFF;
        create.Flags = 3;
        ASSERT_EQ(ZarPlyCreateClipItem(board, &create), 0);
        for (uint32_t frame = 0; frame < kFrames; ++frame) {
            std::vector<uint8_t> image = Pattern(frame);
            ZAR_PLY_IMPORT import{};
            import.Words[0] = create.FillItem;
            import.Words[2] = 2 * frame;
            import.Words[4] = uint32_t(uintptr_t(image.data()));
            import.Words[5] = 16;
            import.Words[6] = 1;
            import.Words[10] = 0xFFFFFFFF;
            ASSERT_EQ(ZarPlyImport(board, &import), 0) << frame;
        }
        ZarDereferenceObject(create.FillItem);
        ZarDcClose(board);
        ASSERT_TRUE(InitServiceContext(true, true));
        ASSERT_EQ(InitializeService(), (WorkerResult{0, 0}));
        loop_ = std::thread([this] { result_ = RunRequestLoop(0); });
    }
    void TearDown() override
    {
        if (loop_.joinable()) Stop();
        CleanupProcess();
        if (app_) app_->ExitInstance();
        app_.reset();
        MediaLibraryMachine::TearDown();
    }
    void Stop()
    {
        SignalStop(0);
        loop_.join();
    }

    std::unique_ptr<CZarDll> app_;
    std::thread loop_;
    WorkerResult result_{1, 1};
};

}  // namespace

TEST_F(ServiceOnABoard, StartUpRegistersTheTypesAndOneStopEndsTheLoop)
{
    // The clip shows as a folder of frame files of the board's own bytes.
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((std::string(kRawFolder) + "*").c_str(), &data);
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
    HANDLE find = FindFirstFileA((std::string(kRawFolder) + "*").c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    FindClose(find);
    EXPECT_EQ(ReadFile(kRawFolder + std::string(data.cFileName)).size(), kFrameBytes);
}

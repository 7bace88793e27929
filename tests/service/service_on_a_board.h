// The service on a simulated board with a media volume, hosted in the
// test's process: a clip of uncompressed frames, each its own pattern of
// the board's 4:2:2 bytes, made through the library; the service started
// and its loop for board 0 running until the test ends.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "include/zarply.h"
#include "lib/core/zar_app.h"
#include "service/zar_file_context.h"
#include "service/zar_service.h"
#include "tests/lib/play/media_library_machine.h"

namespace servicetest {

constexpr char kClip[] = "P:\\KIV\\Media\\Clips\\CLIP.kiv";
constexpr uint32_t kFrameBytes = 486 * 1440;

// Frame 'seed's 4:2:2 bytes (Cb Y Cr Y): no two frames alike, every
// colour within RGB's range, so that a picture file of it goes back into
// the same bytes within a step.
inline std::vector<uint8_t> Pattern(uint32_t seed)
{
    std::vector<uint8_t> bytes(kFrameBytes);
    for (uint32_t y = 0; y < 486; ++y)
        for (uint32_t x = 0; x < 720; x += 2) {
            uint8_t* pair = &bytes[y * 1440 + x * 2];
            pair[0] = uint8_t(108 + (x / 2 + seed * 7) % 40);
            pair[1] = uint8_t(60 + (x * 3 + y * 5 + seed * 17) % 130);
            pair[2] = uint8_t(108 + (y + seed * 11) % 40);
            pair[3] = uint8_t(60 + ((x + 1) * 3 + y * 5 + seed * 17) % 130);
        }
    return bytes;
}

// The folder of a clip's frame files under the type of 'extension'.
inline std::string FrameFolder(const char* extension)
{
    return std::string("P:\\") + extension + "\\Media\\Clips\\CLIP.kiv\\";
}

inline std::vector<uint8_t> ReadWholeFile(const std::string& path, uint32_t offset = 0,
                                          uint32_t count = 0xFFFFFFFF)
{
    std::vector<uint8_t> out;
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return out;
    SetFilePointer(h, LONG(offset), nullptr, FILE_BEGIN);
    std::vector<uint8_t> chunk(1 << 20);
    DWORD got = 0;
    while (out.size() < count &&
           ::ReadFile(h, chunk.data(), DWORD(std::min<size_t>(chunk.size(), count - out.size())), &got, nullptr) &&
           got > 0)
        out.insert(out.end(), chunk.begin(), chunk.begin() + got);
    CloseHandle(h);
    return out;
}

// Writes the file in pieces of 'piece' bytes; false when a write fails.
inline bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes, size_t piece = 256 * 1024)
{
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    for (size_t at = 0; ok && at < bytes.size(); at += piece) {
        DWORD put = 0;
        const DWORD n = DWORD(std::min(piece, bytes.size() - at));
        ok = ::WriteFile(h, bytes.data() + at, n, &put, nullptr) && put == n;
    }
    return CloseHandle(h) && ok;
}

// The names of a folder's files, in the order the drive lists them.
inline std::vector<std::string> ListFolder(const std::string& folder)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((folder + "*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return names;
    do names.emplace_back(data.cFileName);
    while (FindNextFileA(find, &data));
    FindClose(find);
    return names;
}

class ServiceOnABoard : public MediaLibraryMachine {
protected:
    std::vector<sim::DriveConfig> Drives() override { return {Drive(0, 32768), Drive(1, 32768)}; }
    // The clip's frames; each test may ask for more.
    virtual uint32_t Frames() const { return 3; }

    void SetUp() override
    {
        MediaFsMachine::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(Format(u"Media", {0, 1}), ZARFS_FORMAT_OK);
        ASSERT_TRUE(CreateDirectoryA("P:\\KIV\\Media\\Clips", nullptr)) << GetLastError();
        app_ = std::make_unique<CZarDll>();
        ASSERT_TRUE(app_->InitInstance());
        ASSERT_EQ(ZarDcOpenEx(0, &board_), 0);
        ZAR_CLIP_ITEM_CREATE create{};
        create.Path = uint32_t(uintptr_t(kClip));
        create.Frames = Frames();
        create.FillRate = create.KeyRate = 0xFFFFFFFF;
        create.Flags = 3;
        ASSERT_EQ(ZarPlyCreateClipItem(board_, &create), 0);
        for (uint32_t frame = 0; frame < Frames(); ++frame) {
            std::vector<uint8_t> image = Pattern(frame);
            ZAR_PLY_IMPORT import{};
            import.Words[0] = create.FillItem;
            import.Words[2] = 2 * frame;  // the import counts fields
            import.Words[4] = uint32_t(uintptr_t(image.data()));
            import.Words[5] = 16;
            import.Words[6] = 1;
            import.Words[10] = 0xFFFFFFFF;
            ASSERT_EQ(ZarPlyImport(board_, &import), 0) << frame;
        }
        ZarDereferenceObject(create.FillItem);
        ASSERT_TRUE(zarsvc::InitServiceContext(true, true));
        ASSERT_EQ(zarsvc::InitializeService(), (zarsvc::WorkerResult{0, 0}));
        // A machine thread from its start, as the service's own loops are:
        // a host thread the machine has not yet seen block would not count
        // as running, and the machine's time would run on through its work
        // (the driver's wait for an answer timing out under a slow host).
        loop_ = CreateThread(nullptr, 0, RunLoop, this, 0, nullptr);
        ASSERT_NE(loop_, nullptr);
    }
    void TearDown() override
    {
        if (loop_) Stop();
        zarsvc::CleanupProcess();
        if (board_) ZarDcClose(board_);
        if (app_) app_->ExitInstance();
        app_.reset();
        MediaLibraryMachine::TearDown();
    }
    void Stop()
    {
        zarsvc::SignalStop(0);
        WaitForSingleObject(loop_, INFINITE);
        CloseHandle(loop_);
        loop_ = nullptr;
    }
    // The library's own picture of a clip frame, BGRA top line first.
    std::vector<uint8_t> LibraryPicture(uint32_t frame)
    {
        std::vector<uint8_t> picture(size_t(720) * 486 * 4);
        ZAR_CLIP_ITEM_OPEN open{};
        open.Path = uint32_t(uintptr_t(kClip));
        open.Flags = 1;
        if (ZarPlyOpenClipItem(board_, &open) != 0) return {};
        ZAR_PLY_EXPORT request{};
        request.Words[0] = open.Item;
        request.Words[2] = frame;  // the export counts frames
        request.Words[5] = uint32_t(uintptr_t(picture.data()));
        const int32_t result = ZarPlyExport(board_, &request);
        ZarDereferenceObject(open.Item);
        if (result != 0) return {};
        return picture;
    }

    ZAR_BOARD board_ = nullptr;
    std::unique_ptr<CZarDll> app_;
    HANDLE loop_ = nullptr;
    zarsvc::WorkerResult result_{1, 1};

private:
    static DWORD WINAPI RunLoop(LPVOID self)
    {
        static_cast<ServiceOnABoard*>(self)->result_ = zarsvc::RunRequestLoop(0);
        return 0;
    }
};

}  // namespace servicetest

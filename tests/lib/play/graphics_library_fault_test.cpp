// Faults inside the outside graphics libraries: the guard that runs a call
// into such a library (a fault fails the call, guards nest, each thread has
// its own, a system call's own fault handling stays the kernel's, a fault
// outside every guard still ends the program), and the graphics files over
// title and image-reader libraries that fault in their open, read or close:
// the file reports failure, the process lives, and the next files (a title,
// a plug-in image, a bitmap) load whole in ImageMagick's colours.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "lib/effects/zar_gfx_file.h"
#include "lib/effects/zar_kvt_file.h"
#include "lib/effects/zar_vii_file.h"
#include "platform/nt/machine.h"
#include "platform/win32/fault_guard.h"
#include "platform/win32/w32_host.h"
#include "platform/win32/win32.h"

namespace {

// A bare machine: its C: drive holds the pictures; no drivers.
class BareMachine : public ::testing::Environment {
public:
    void SetUp() override
    {
        w32host::StayEmbedded();
        folder_ = (std::filesystem::temp_directory_path() / ("gfx-fault-" + std::to_string(getpid()))).string();
        std::filesystem::remove_all(folder_);
        nt::MachineOptions options;
        options.folder = folder_;
        options.loadDrivers = false;
        ASSERT_EQ(nt::Machine::Boot(options), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        nt::Machine::Shutdown();
        std::filesystem::remove_all(folder_);
    }

private:
    std::string folder_;
};
const bool registered = (::testing::AddGlobalTestEnvironment(new BareMachine), true);

// A load from an address nothing is mapped at.
__attribute__((noinline, no_sanitize("address", "undefined"))) int Crash()
{
    volatile uintptr_t nowhere = 16;
    return int(*reinterpret_cast<volatile uint32_t*>(nowhere));
}

}  // namespace

TEST(GuardedCalls, AFaultFailsItsOwnGuardOnlyAndTheThreadGoesOn)
{
    // A system call given memory the caller may not touch fails in the
    // kernel as it always has, and the guard around it sees no fault of
    // its own.
    const std::string path = "C:\\guarded.bin";
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(file, "0123456789", 10, &done, nullptr));
    // A page of the heap, low in the address space where the kernel takes
    // a caller's buffer as the caller's and touches it.
    void* page = std::aligned_alloc(4096, 4096);
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(mprotect(page, 4096, PROT_NONE), 0);
    // Once unguarded first, so that the kernel's own fault handler is in
    // place before the guards' handler, which then sees a fault first.
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    EXPECT_FALSE(ReadFile(file, page, 10, &done, nullptr));
    BOOL read = TRUE;
    EXPECT_TRUE(w32::RunGuarded([&] {
        SetFilePointer(file, 0, nullptr, FILE_BEGIN);
        read = ReadFile(file, page, 10, &done, nullptr);
    }));
    EXPECT_FALSE(read) << "the kernel's own check of the caller's buffer";
    mprotect(page, 4096, PROT_READ | PROT_WRITE);
    std::free(page);
    // The kernel's guards are whole after it: the file reads as written.
    char back[10] = {};
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    EXPECT_TRUE(ReadFile(file, back, 10, &done, nullptr));
    EXPECT_EQ(std::string(back, done), "0123456789");
    CloseHandle(file);
    DeleteFileA(path.c_str());

    // Guarded or not, the answer of a call that returns.
    int steps = 0;
    EXPECT_TRUE(w32::RunGuarded([&] { ++steps; }));
    EXPECT_EQ(steps, 1);
    EXPECT_EQ(w32::GuardedResult(-1, [] { return 7; }), 7);
    EXPECT_EQ(w32::GuardedResult(-1, [] { return Crash(); }), -1);

    // Nothing after the faulting access runs; the guard around it goes on,
    // and after the inner guard is gone the outer one still catches.
    bool afterFault = false, outerGoesOn = false, outerCaught = false;
    const bool outer = w32::RunGuarded([&] {
        const bool inner = w32::RunGuarded([&] {
            Crash();
            afterFault = true;
        });
        outerGoesOn = !inner;
        outerCaught = true;
        Crash();
        outerCaught = false;
    });
    EXPECT_FALSE(outer);
    EXPECT_FALSE(afterFault);
    EXPECT_TRUE(outerGoesOn);
    EXPECT_TRUE(outerCaught);

    // Three threads fault over and over at once: each fault lands on its
    // own thread's guard.
    std::atomic<int> caught{0}, returned{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                if (!w32::RunGuarded([&] {
                        if ((i + t) % 2) Crash();
                    }))
                    ++caught;
                else
                    ++returned;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(caught.load(), 75);
    EXPECT_EQ(returned.load(), 75);
}

namespace {

// After a guard ran and caught (the handler is in place), a fault with no
// guard around it.
void FaultAfterAGuard()
{
    w32::RunGuarded([] { Crash(); });
    Crash();
    std::_Exit(0);
}

// After nested guards, the inner one caught and both returned, a fault
// with no guard around it. (A thread made in the forked child would be the
// emulator's undoing, so the threads stay in the test above.)
void FaultAfterNestedGuards()
{
    w32::RunGuarded([] { w32::RunGuarded([] { Crash(); }); });
    Crash();
    std::_Exit(0);
}

}  // namespace

// How a fault that no guard takes ends a program: by the signal, or where
// AddressSanitizer's handler is the one passed to, by its report and exit.
#if defined(__SANITIZE_ADDRESS__)
const auto kEndedByTheFault = ::testing::ExitedWithCode(1);
#else
const auto kEndedByTheFault = ::testing::KilledBySignal(SIGSEGV);
#endif

TEST(GuardedCallsDeathTest, AFaultOutsideEveryGuardStillEndsTheProgram)
{
    EXPECT_EXIT(FaultAfterAGuard(), kEndedByTheFault, "");
    EXPECT_EXIT(FaultAfterNestedGuards(), kEndedByTheFault, "");
}

// ---- Graphics files over libraries that fault ----

namespace {

constexpr uint32_t kBoardLines = 486;
constexpr uint32_t kWidth = 64, kHeight = 48;

std::string HostPath(const std::string& name) { return nt::Machine::Folder() + "/drives/C/gfx/" + name; }
std::string MachinePath(const std::string& name) { return "C:\\gfx\\" + name; }

::testing::AssertionResult Magick(const std::string& arguments)
{
    if (std::system("command -v convert >/dev/null 2>&1") != 0)
        return ::testing::AssertionFailure() << "ImageMagick is missing: ./zar setup installs Debian's imagemagick";
    const std::string command = "cd '" + HostPath("") + "' && " + arguments + " 2>&1";
    if (std::system(command.c_str()) != 0) return ::testing::AssertionFailure() << "failed: " << command;
    return ::testing::AssertionSuccess();
}

// ImageMagick's pixels of a picture: top line first, blue, green, red, alpha.
std::vector<uint8_t> MagickPixels(const std::string& picture)
{
    if (!Magick("convert '" + picture + "' -depth 8 BGRA:pixels.raw")) return {};
    std::ifstream in(HostPath("pixels.raw"), std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

enum class FaultIn { kOpen, kRead, kClose };

class GraphicsLibraryFaults : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::filesystem::create_directories(HostPath(""));
        const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "!";
        ASSERT_TRUE(Magick("convert rose: -resize '" + size + "' PNG32:rose.kvt"));
        ASSERT_TRUE(Magick("convert rose: -flop -resize '" + size + "' PNG32:rose.vii"));
        ASSERT_TRUE(Magick("convert rose: -flip -resize '" + size + "' BMP3:rose.bmp"));
        for (const char* fault : {"open", "read", "close"})
            for (const char* extension : {"kvt", "vii"})
                std::filesystem::copy_file(HostPath(std::string("rose.") + extension),
                                           HostPath(std::string("rose-fault-") + fault + "." + extension));
        title_ = MagickPixels("rose.kvt");
        plugin_ = MagickPixels("rose.vii");
        bitmap_ = MagickPixels("rose.bmp");
        ASSERT_EQ(title_.size(), size_t(kWidth) * kHeight * 4);
        // A Windows folder means nothing to this platform's loader: the
        // program's own folder, where the faulting libraries lie, comes first.
        ASSERT_EQ(LoadKvtLibrary("C:\\faulting"), 1);
        ASSERT_EQ(LoadImagePluginLibrary("C:\\faulting"), 1);
    }

    // Line 'line' (0 the top) of a loaded image, as its reader keeps its rows.
    static const uint8_t* ImageLine(const CGfxFile& file, uint32_t line)
    {
        const uint32_t row = file.IsTopDown() ? line : file.Height() - 1 - line;
        return file.FirstLine() + size_t(row) * file.Stride();
    }

    // The picture loaded whole and in ImageMagick's colours, top line first.
    static void ExpectPicture(const CGfxFile& file, const std::vector<uint8_t>& magick, const std::string& what)
    {
        ASSERT_EQ(file.GetState(), CGfxFile::kLoaded) << what;
        ASSERT_EQ(file.Width(), kWidth) << what;
        ASSERT_EQ(file.Height(), kHeight) << what;
        ASSERT_EQ(file.Stride(), kWidth * 4) << what;
        for (uint32_t line = 0; line < kHeight; ++line)
            ASSERT_EQ(std::memcmp(ImageLine(file, line), &magick[size_t(line) * kWidth * 4], kWidth * 4), 0)
                << what << ", line " << line;
    }

    // The next ordinary users, three at once: a title, a plug-in image and a bitmap.
    static void ExpectOrdinaryFilesLoad(const std::string& after)
    {
        CGfxFileHolder holders[3];
        const std::pair<const char*, const std::vector<uint8_t>*> files[3] = {
            {"rose.kvt", &title_}, {"rose.vii", &plugin_}, {"rose.bmp", &bitmap_}};
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(OpenGraphicsFile(kBoardLines, 525, MachinePath(files[i].first).c_str(), &holders[i]), 1)
                << files[i].first << " after " << after;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(holders[i].file->LoadImage()) << files[i].first << " after " << after;
            ExpectPicture(*holders[i].file, *files[i].second, std::string(files[i].first) + " after " + after);
        }
    }

    static std::vector<uint8_t> title_, plugin_, bitmap_;
};
std::vector<uint8_t> GraphicsLibraryFaults::title_, GraphicsLibraryFaults::plugin_, GraphicsLibraryFaults::bitmap_;

}  // namespace

TEST_F(GraphicsLibraryFaults, AFaultInsideTheLibraryFailsThatFileAndTheNextFilesLoadWhole)
{
    struct Case {
        const char* extension;
        FaultIn fault;
    };
    const Case cases[] = {
        {"kvt", FaultIn::kOpen}, {"kvt", FaultIn::kRead}, {"kvt", FaultIn::kClose},
        {"vii", FaultIn::kOpen}, {"vii", FaultIn::kRead}, {"vii", FaultIn::kClose},
    };
    const char* names[] = {"open", "read", "close"};
    for (const Case& c : cases) {
        const std::string file = std::string("rose-fault-") + names[int(c.fault)] + "." + c.extension;
        const std::vector<uint8_t>& picture = std::string(c.extension) == "kvt" ? title_ : plugin_;
        SCOPED_TRACE(file);
        CGfxFileHolder holder;
        const int opened = OpenGraphicsFile(kBoardLines, 525, MachinePath(file).c_str(), &holder);
        switch (c.fault) {
        case FaultIn::kOpen:
            // No header without an open: no reader is kept.
            EXPECT_EQ(opened, 0);
            EXPECT_EQ(holder.file, nullptr);
            break;
        case FaultIn::kRead:
            ASSERT_EQ(opened, 1);
            EXPECT_FALSE(holder.file->LoadImage());
            EXPECT_NE(holder.file->GetState(), CGfxFile::kLoaded);
            EXPECT_EQ(holder.file->FirstLine(), nullptr) << "the image the read was given is freed";
            // Asked again, it fails again the same way.
            EXPECT_FALSE(holder.file->LoadImage());
            EXPECT_EQ(holder.file->FirstLine(), nullptr);
            break;
        case FaultIn::kClose:
            // The title reader closes after its header and again when it
            // goes; the plug-in reader when it goes. Every read still works.
            ASSERT_EQ(opened, 1);
            ASSERT_TRUE(holder.file->LoadImage());
            ExpectPicture(*holder.file, picture, file);
            holder.file.reset();
            break;
        }
        holder.file.reset();
        ExpectOrdinaryFilesLoad(file);
    }
}

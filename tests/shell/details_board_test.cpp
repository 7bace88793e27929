// The Details page with a simulated 625-line board: the shell stand-in
// loads the page in this process, whose board library opens board 0. A clip
// of the other standard is refused with the board's line count; a clip of
// the board's standard gets play and the slider over its frames.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "include/zardll.h"
#include "include/zarkd.h"
#include "outside/fpga_images.h"
#include "platform/host/embedded_machine.h"
#include "platform/user/commctrl.h"
#include "platform/user/script.h"
#include "shell_files.h"
#include "shell_servers.h"
#include "sim/pci_layouts.h"
#include "tests/support/folder_claim.h"
#include "tools/shell_standin.h"

namespace {

using shelltest::ClipSpec;

class BoardMachine : public ::testing::Environment {
public:
    void SetUp() override
    {
        folder_ = (std::filesystem::temp_directory_path() / ("details-board-" + std::to_string(getpid()))).string();
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        std::string why;
        ASSERT_TRUE(claim_.Claim(folder_, &why)) << why;
        ASSERT_TRUE(fpgaimages::InstallImageFiles(std::filesystem::path(folder_) / "drives/C/WINNT/system32/drivers", 0,
                                                  &why))
            << why;
        sim::BoardOptions board;
        board.standard = 625;
        hardware_ = sim::BuildTopology(sim::BoardsLayout(1, 4, board));
        embedded::MachineOptions options;
        options.folder = folder_;
        options.pci = hardware_.topology;
        options.drivers = {"ZARKD", "ZARFSKD"};
        // The page's status thread waits on the machine's clock like an
        // application: the host's clock, as under a machine host.
        options.virtualClock = false;
        ASSERT_TRUE(embedded::BootMachine(options, &why)) << why;
        // The library reads the board's standard from the driver's parameters.
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\ZARKD\\Parameters", 0,
                                  nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const DWORD standard = 625;
        RegSetValueExA(key, "Standard", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&standard), sizeof standard);
        RegCloseKey(key);
    }
    void TearDown() override
    {
        embedded::ShutdownMachine();
        claim_.Release();
        std::filesystem::remove_all(folder_);
    }

private:
    std::string folder_;
    FolderClaim claim_;
    sim::BuiltTopology hardware_;
};
const bool registered = (::testing::AddGlobalTestEnvironment(new BoardMachine), true);

class DetailsWithBoard : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(shelltest::RunServerEntry("KivPropertyPage.dll", "DllRegisterServer"), S_OK);
        CreateDirectoryA("C:\\board", nullptr);
    }
    struct Page {
        std::map<int, std::string> text;
        bool playEnabled = false, sliderEnabled = false;
        LRESULT rangeMax = -1;
        std::vector<std::string> boxes;
    };
    static Page Show(const ClipSpec& spec)
    {
        const std::string path = "C:\\board\\clip.kiv";
        EXPECT_TRUE(shelltest::WriteMachineFile(path, shelltest::KivClip(spec)));
        Page page;
        const shellstandin::SheetResult result = shellstandin::ShowProperties({path}, [&](HWND sheet) {
            user::script::Pump();
            HWND dialog = shellstandin::FirstPage(sheet);
            for (int id : {206, 207, 208}) page.text[id] = user::script::Text(GetDlgItem(dialog, id));
            page.playEnabled = IsWindowEnabled(GetDlgItem(dialog, 210));
            page.sliderEnabled = IsWindowEnabled(GetDlgItem(dialog, 209));
            page.rangeMax = SendMessageA(GetDlgItem(dialog, 209), TBM_GETRANGEMAX, 0, 0);
        });
        EXPECT_EQ(result.pages, 1) << result.why;
        for (const auto& box : user::script::TakeUnexpectedMessageBoxes())
            page.boxes.push_back(box.caption + ": " + box.text);
        return page;
    }
};

TEST_F(DetailsWithBoard, AClipOfTheOtherStandardIsRefusedWithTheBoardsLineCount)
{
    ClipSpec ntsc;  // 720 x 486
    const Page page = Show(ntsc);
    EXPECT_EQ(page.text.at(208), "File is wrong video standard\r\nHardware is configured for 576 line display.");
    EXPECT_FALSE(page.playEnabled);
    EXPECT_FALSE(page.sliderEnabled);
    EXPECT_TRUE(page.boxes.empty());
}

TEST_F(DetailsWithBoard, AClipOfTheBoardsStandardGetsPlayAndTheSliderOverItsFrames)
{
    ClipSpec pal;
    pal.height = 576;
    pal.rate = 25;
    pal.flags = 0;
    pal.frames = 10000;
    const Page page = Show(pal);
    EXPECT_EQ(page.text.at(206), "10000 frames");
    EXPECT_EQ(page.text.at(207), "4:2:2 MJPEG, 720 x 576, 25 fps");
    EXPECT_EQ(page.text.at(208), "");
    EXPECT_TRUE(page.playEnabled);
    EXPECT_TRUE(page.sliderEnabled);
    EXPECT_EQ(page.rangeMax, 9999);
    // Shown, the page takes the preview and builds its streams: a clip file
    // that holds no fields cannot be opened as an item, and the page names
    // the call that failed.
    ASSERT_EQ(page.boxes.size(), 1u);
    EXPECT_EQ(page.boxes[0], "Error: ZarPlyOpenClipItem returned -1");
}

// A clip longer than a 16-bit word counts: the slider spans all its frames,
// and its thumb dragged anywhere, or sent to the end by the keyboard, shows
// that frame as the current one.
TEST_F(DetailsWithBoard, TheSliderOfALongClipReachesEveryFrame)
{
    for (const uint32_t frames : {40000u, 70000u}) {
        SCOPED_TRACE(std::to_string(frames) + " frames");
        ClipSpec pal;
        pal.height = 576;
        pal.rate = 25;
        pal.flags = 0;
        pal.frames = frames;
        const std::string path = "C:\\board\\long.kiv";
        ASSERT_TRUE(shelltest::WriteMachineFile(path, shelltest::KivClip(pal)));
        LRESULT rangeMax = -1;
        std::vector<std::pair<int, std::string>> seen;  // where dragged, the Current field
        std::string atEnd;
        const shellstandin::SheetResult result = shellstandin::ShowProperties({path}, [&](HWND sheet) {
            user::script::Pump();
            HWND dialog = shellstandin::FirstPage(sheet);
            HWND slider = GetDlgItem(dialog, 209);
            rangeMax = SendMessageA(slider, TBM_GETRANGEMAX, 0, 0);
            for (const int to : {32767, 32768, 39999, 65535, 65536, 69999, 1234})
                if (to < int(frames)) {
                    user::script::Drag(slider, to);
                    seen.emplace_back(to, user::script::Text(GetDlgItem(dialog, 211)));
                }
            SetFocus(slider);
            user::script::Key(VK_HOME);
            user::script::Key(VK_END);
            atEnd = user::script::Text(GetDlgItem(dialog, 211));
        });
        ASSERT_EQ(result.pages, 1) << result.why;
        EXPECT_EQ(rangeMax, LRESULT(frames - 1));
        for (const auto& [to, current] : seen) EXPECT_EQ(current, std::to_string(to)) << "dragged to " << to;
        EXPECT_EQ(atEnd, std::to_string(frames - 1));
        // The clip holds no fields, so each scrub reports the item it could
        // not open; nothing else is reported.
        for (const auto& box : user::script::TakeUnexpectedMessageBoxes())
            EXPECT_EQ(box.caption + ": " + box.text, "Error: ZarPlyOpenClipItem returned -1");
    }
}

}  // namespace

namespace {

// The exception semaphore the page used is the library's, one for the
// process: it outlives the page, and the next user of the library in the
// process gets it whole.
TEST_F(DetailsWithBoard, ThePageLeavesTheLibrarysExceptionSemaphoreToTheLibrary)
{
    ClipSpec pal;
    pal.height = 576;
    pal.rate = 25;
    pal.flags = 0;
    pal.frames = 100;
    Show(pal);  // the page takes the semaphore once the clip fits the board
    using Initialize = int32_t (*)(ZAR_BOARD, uint32_t*);
    HMODULE library = GetModuleHandleA("ZarDll");
    ASSERT_NE(library, nullptr);
    const auto initialize = reinterpret_cast<Initialize>(
        reinterpret_cast<void (*)()>(GetProcAddress(library, "ZarExInitializeExceptionHandler")));
    ASSERT_NE(initialize, nullptr);
    uint32_t semaphore = 0;
    ASSERT_EQ(initialize(nullptr, &semaphore), ZAR_OK);
    const HANDLE handle = reinterpret_cast<HANDLE>(uintptr_t(semaphore));
    // An exception the board posted as the page closed may still be counted
    // in it: taken first, so the count below starts from none.
    while (WaitForSingleObject(handle, 0) == WAIT_OBJECT_0) {
    }
    LONG previous = -1;
    ASSERT_TRUE(ReleaseSemaphore(handle, 1, &previous)) << "the semaphore was closed with the page";
    EXPECT_EQ(previous, 0);
    EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_TIMEOUT) << "a semaphore, counting";
}

}  // namespace

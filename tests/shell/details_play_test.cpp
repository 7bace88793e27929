// The Details page playing clips on a simulated 525-line board: the shell
// stand-in loads the page in this process, whose board library opens
// board 0 and plays clip files of numbered motion-JPEG fields from drive C.
// The page's own fields, its play button, the streams it builds and the
// board's output show what it did; a failed board call would show as a
// message box.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "include/zarkd.h"
#include "include/zarkd_jpeg.h"
#include "outside/fpga_images.h"
#include "platform/host/embedded_machine.h"
#include "platform/user/commctrl.h"
#include "platform/user/script.h"
#include "shell_files.h"
#include "shell_servers.h"
#include "sim/board.h"
#include "sim/pci_layouts.h"
#include "tests/lib/play/clip_fields.h"
#include "tests/support/field_watch.h"
#include "tests/support/folder_claim.h"
#include "tools/shell_standin.h"

namespace {

using shelltest::Bytes;

sim::BuiltTopology hardware;

class PlayMachine : public ::testing::Environment {
public:
    void SetUp() override
    {
        folder_ = (std::filesystem::temp_directory_path() / ("details-play-" + std::to_string(getpid()))).string();
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        std::string why;
        ASSERT_TRUE(claim_.Claim(folder_, &why)) << why;
        ASSERT_TRUE(fpgaimages::InstallImageFiles(std::filesystem::path(folder_) / "drives/C/WINNT/system32/drivers", 0,
                                                  &why))
            << why;
        hardware = sim::BuildTopology(sim::BoardsLayout(1));
        embedded::MachineOptions options;
        options.folder = folder_;
        options.pci = hardware.topology;
        options.drivers = {"ZARKD", "ZARFSKD"};
        ASSERT_TRUE(embedded::BootMachine(options, &why)) << why;
        // The codecs loaded with their programme, as the board's
        // initialisation leaves them.
        HANDLE board = CreateFileA("\\\\.\\KIVZAR0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(board, INVALID_HANDLE_VALUE);
        ULONG flex[4] = {};
        DWORD bytes = 0;
        ASSERT_TRUE(DeviceIoControl(board, IOCTL_ZAR_FLEX_DOWNLOAD, flex, sizeof flex, flex, sizeof flex, &bytes, nullptr));
        ASSERT_TRUE(DeviceIoControl(board, IOCTL_ZAR_POST_FPGA_INIT, nullptr, 0, nullptr, 0, &bytes, nullptr));
        ZAR_JPEG_COMMAND reset{};
        reset.Command = ZAR_JPEG_CMD_RESET;
        reset.Channel = 2;
        ASSERT_TRUE(DeviceIoControl(board, IOCTL_ZAR_JPEG_COMMAND, &reset, sizeof reset, &reset, sizeof reset, &bytes,
                                    nullptr));
        CloseHandle(board);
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
};
const bool registered = (::testing::AddGlobalTestEnvironment(new PlayMachine), true);

class DetailsPlay : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(shelltest::RunServerEntry("KivPropertyPage.dll", "DllRegisterServer"), S_OK);
        CreateDirectoryA("C:\\play", nullptr);
        // An audio clip file is shown by the same page: the type is mapped
        // as a set-up would map it.
        HKEY type = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, ".kva", 0, nullptr, 0, KEY_WRITE, nullptr, &type, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExA(type, "", 0, REG_SZ, reinterpret_cast<const BYTE*>("KIVMediaFile"), 13);
        RegCloseKey(type);
        // Two clips of 6 frames: fields 1-12 and 17-28.
        using clipfields::WideNumberedFields;
        using shelltest::PlayableKivClip;
        ASSERT_TRUE(shelltest::WriteMachineFile("C:\\play\\a.kiv", PlayableKivClip(WideNumberedFields(1, 12))));
        ASSERT_TRUE(shelltest::WriteMachineFile("C:\\play\\b.kiv", PlayableKivClip(WideNumberedFields(17, 12))));
    }
    void TearDown() override
    {
        for (const auto& box : user::script::TakeUnexpectedMessageBoxes())
            ADD_FAILURE() << "message box " << box.caption << ": " << box.text;
    }

    // Pumps the page's messages while 'ms' of machine time pass, or until
    // 'done' holds.
    static void Run(int ms, const std::function<bool()>& done = nullptr)
    {
        for (int waited = 0; waited < ms; waited += 20) {
            user::script::Pump();
            if (done && done()) return;
            Sleep(20);
        }
        user::script::Pump();
    }
    static std::string Item(HWND page, int id) { return user::script::Text(GetDlgItem(page, id)); }
    static LRESULT Icon(HWND page) { return SendDlgItemMessageA(page, 210, BM_GETIMAGE, IMAGE_BITMAP, 0); }
};

TEST_F(DetailsPlay, AnAudioClipWithTwoLinkedVideoFilesPlaysThemAsOneStream)
{
    Bytes bd11(44, 0);
    shelltest::Put32(bd11, 2);
    for (const char* path : {"C:\\play\\a.kiv", "C:\\play\\b.kiv"}) {
        shelltest::Put32(bd11, 0);
        shelltest::Put32(bd11, 5);
        shelltest::PutText(bd11, path, 260);
    }
    const Bytes kva = shelltest::Riff(
        "WAVE", {{"fmt ", shelltest::PcmFormat()}, {"BD11", bd11}, {"data", shelltest::PcmSilence(0.5)}});
    ASSERT_TRUE(shelltest::WriteMachineFile("C:\\play\\linked.kva", kva));
    std::string format, length, out, current;
    std::vector<int> shown;
    bool played = false, ended = false;
    LRESULT slider = -1;
    const shellstandin::SheetResult result = shellstandin::ShowProperties({"C:\\play\\linked.kva"}, [&](HWND sheet) {
        user::script::Pump();
        HWND page = shellstandin::FirstPage(sheet);
        format = Item(page, 207);
        length = Item(page, 206);
        out = Item(page, 215);
        const LRESULT playIcon = Icon(page);
        // The audio stream and both files' items built and cued as one play.
        // The numbered field the output shows at each field start.
        auto watch = WatchOutputNumbers(*hardware.boards[0], clipfields::WideFieldNumber);
        user::script::Click(GetDlgItem(page, 210));
        played = Icon(page) != playIcon;
        Run(3000, [&] { return Icon(page) == playIcon; });
        watch->Stop();
        // A field shown for several field periods is noted once.
        shown = WithoutRepeats(watch->Samples());
        ended = Icon(page) == playIcon;
        current = Item(page, 211);
        slider = SendDlgItemMessageA(page, 209, TBM_GETPOS, 0, 0);
    });
    EXPECT_EQ(result.pages, 1) << result.why;
    EXPECT_EQ(format, "Multiple Video Files");
    EXPECT_EQ(length, "12 frames");
    EXPECT_EQ(out, "12");
    EXPECT_TRUE(played);
    EXPECT_TRUE(ended) << "the play ended by itself";
    // The end packet names the field after the last one played: the
    // current frame may read the count, where the slider stops at its end.
    EXPECT_EQ(current, "12");
    EXPECT_EQ(slider, 11);
    // The output moved on field by field through the first file's fields
    // (1-12) and then the second's (17-28), from the cued frame on.
    std::vector<int> expected;
    for (int f = 1; f <= 12; ++f) expected.push_back(f);
    for (int f = 17; f <= 28; ++f) expected.push_back(f);
    const auto first = std::find(shown.begin(), shown.end(), 1);
    EXPECT_EQ(std::vector<int>(first, shown.end()), expected) << testing::PrintToString(shown);
}

TEST_F(DetailsPlay, ThePlayEndsByItselfOnALaterPageOfTheProcess)
{
    // A page that came and went first: the exception semaphore the board
    // library hands out is its own, and must outlive the page.
    EXPECT_EQ(shellstandin::ShowProperties({"C:\\play\\b.kiv"}, [](HWND) { user::script::Pump(); }).pages, 1);
    std::string before, current;
    bool ended = false;
    LRESULT slider = -1;
    const shellstandin::SheetResult result = shellstandin::ShowProperties({"C:\\play\\a.kiv"}, [&](HWND sheet) {
        user::script::Pump();
        HWND page = shellstandin::FirstPage(sheet);
        before = Item(page, 211);
        const LRESULT playIcon = Icon(page);
        user::script::Click(GetDlgItem(page, 210));
        Run(3000, [&] { return Icon(page) == playIcon; });
        ended = Icon(page) == playIcon;
        current = Item(page, 211);
        slider = SendDlgItemMessageA(page, 209, TBM_GETPOS, 0, 0);
    });
    EXPECT_EQ(result.pages, 1) << result.why;
    EXPECT_EQ(before, "0") << "the current frame shown from the start";
    EXPECT_TRUE(ended) << "the end of play stopped the page's play";
    EXPECT_EQ(current, "6");
    EXPECT_EQ(slider, 5);
}

TEST_F(DetailsPlay, AnOutBelowInBecomesInPlusOneBeforeThePlay)
{
    std::string in, out;
    const shellstandin::SheetResult result = shellstandin::ShowProperties({"C:\\play\\a.kiv"}, [&](HWND sheet) {
        user::script::Pump();
        HWND page = shellstandin::FirstPage(sheet);
        SetDlgItemTextA(page, 214, "4");
        SetDlgItemTextA(page, 215, "2");
        user::script::Click(GetDlgItem(page, 210));
        in = Item(page, 214);
        out = Item(page, 215);
        user::script::Click(GetDlgItem(page, 210));  // stop
    });
    EXPECT_EQ(result.pages, 1) << result.why;
    EXPECT_EQ(in, "4");
    EXPECT_EQ(out, "5");
}

// In and Out past 32 bits lie beyond the clip's end: In becomes 0, Out the
// frame count, as for any other number beyond them.
TEST_F(DetailsPlay, AnInOrOutPastThirtyTwoBitsIsBeyondTheClipsEnd)
{
    struct Case {
        const char *in, *out;
        const char* expectedIn;
        bool outIsCount;
        const char* expectedOut;
    } cases[] = {
        {"0", "5000000000", "0", true, nullptr},
        {"4294967296", "3", "0", false, "3"},
        {"1", "99999999999999999999", "1", true, nullptr},
    };
    for (const Case& c : cases) {
        std::string in, out, length;
        const shellstandin::SheetResult result = shellstandin::ShowProperties({"C:\\play\\a.kiv"}, [&](HWND sheet) {
            user::script::Pump();
            HWND page = shellstandin::FirstPage(sheet);
            length = Item(page, 206);
            SetDlgItemTextA(page, 214, c.in);
            SetDlgItemTextA(page, 215, c.out);
            user::script::Click(GetDlgItem(page, 210));
            in = Item(page, 214);
            out = Item(page, 215);
            user::script::Click(GetDlgItem(page, 210));  // stop
        });
        EXPECT_EQ(result.pages, 1) << result.why;
        const std::string count = length.substr(0, length.find(' '));
        EXPECT_EQ(length, count + " frames");
        EXPECT_EQ(in, c.expectedIn) << c.in;
        EXPECT_EQ(out, c.outIsCount ? count : std::string(c.expectedOut)) << c.out;
    }
}

TEST_F(DetailsPlay, ASecondPageTakesThePreviewFromTheFirst)
{
    const shellstandin::SheetResult first = shellstandin::ShowProperties({"C:\\play\\a.kiv"}, [&](HWND sheet1) {
        user::script::Pump();
        HWND page1 = shellstandin::FirstPage(sheet1);
        HWND preview1 = GetDlgItem(page1, 208);
        EXPECT_FALSE(IsWindowEnabled(preview1)) << "the first page shows the preview";
        const LRESULT playIcon = Icon(page1);
        user::script::Click(GetDlgItem(page1, 210));
        ASSERT_NE(Icon(page1), playIcon);
        const shellstandin::SheetResult second = shellstandin::ShowProperties({"C:\\play\\b.kiv"}, [&](HWND sheet2) {
            user::script::Pump();
            HWND page2 = shellstandin::FirstPage(sheet2);
            EXPECT_FALSE(IsWindowEnabled(GetDlgItem(page2, 208))) << "the second page took the preview";
            // The first page let it go, and stopped its play on the way.
            EXPECT_EQ(Icon(page1), playIcon);
        });
        EXPECT_EQ(second.pages, 1) << second.why;
    });
    EXPECT_EQ(first.pages, 1) << first.why;
}

}  // namespace


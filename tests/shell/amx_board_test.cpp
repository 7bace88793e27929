// The Amx converter with a simulated 525-line board: AmvToZar binds
// "ZARDLL.DLL" and opens board 0 in this process, the hardware box is
// checked, and the folder browser offers only folders of the media drive.
// The board records the converted frames into a clip on P: through the
// library's import, the board's JPEG engine taking them (the host's way
// switched off), and the clip then plays through the library; a picture
// arrives upright whichever way the library imports it; a 625-line file is refused
// for the board's standard (the other way round runs against a stand-in
// board in converters_test).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "amx_files.h"
#include "include/zardll.h"
#include "include/zarfs.h"
#include "include/zarkd.h"
#include "include/zarkd_jpeg.h"
#include "outside/fpga_images.h"
#include "platform/host/embedded_machine.h"
#include "platform/user/script.h"
#include "played_fields.h"
#include "shell_files.h"
#include "shell_servers.h"
#include "sim/pci_layouts.h"
#include "tests/support/folder_claim.h"
#include "tools/shell_standin.h"

namespace {

sim::BuiltTopology hardware;

void SetDriverParameter(const char* name, DWORD value)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\ZARKD\\Parameters", 0,
                              nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

class BoardWithMediaDrive : public ::testing::Environment {
public:
    void SetUp() override
    {
        folder_ = (std::filesystem::temp_directory_path() / ("amx-board-" + std::to_string(getpid()))).string();
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        std::string why;
        ASSERT_TRUE(claim_.Claim(folder_, &why)) << why;
        ASSERT_TRUE(fpgaimages::InstallImageFiles(std::filesystem::path(folder_) / "drives/C/WINNT/system32/drivers", 0,
                                                  &why))
            << why;
        sim::BoardOptions board;
        board.standard = 525;
        for (int id = 0; id < 2; ++id) {
            sim::DriveConfig drive;
            drive.id = id;
            drive.blocks = 32768;
            drive.image = folder_ + "/drive" + std::to_string(id) + ".img";
            board.drives.push_back(drive);
        }
        hardware = sim::BuildTopology(sim::BoardsLayout(1, 4, board));
        embedded::MachineOptions options;
        options.folder = folder_;
        options.pci = hardware.topology;
        options.drivers = {"ZARKD", "ZARFSKD"};
        ASSERT_TRUE(embedded::BootMachine(options, &why)) << why;
        // The library reads the board's standard from the driver's parameters.
        SetDriverParameter("Standard", 525);
        // The codecs loaded with their programme, as the board's
        // initialisation leaves them.
        HANDLE device =
            CreateFileA("\\\\.\\KIVZAR0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        ULONG flex[4] = {};
        DWORD bytes = 0;
        ASSERT_TRUE(
            DeviceIoControl(device, IOCTL_ZAR_FLEX_DOWNLOAD, flex, sizeof flex, flex, sizeof flex, &bytes, nullptr));
        ASSERT_TRUE(DeviceIoControl(device, IOCTL_ZAR_POST_FPGA_INIT, nullptr, 0, nullptr, 0, &bytes, nullptr));
        ZAR_JPEG_COMMAND reset{};
        reset.Command = ZAR_JPEG_CMD_RESET;
        reset.Channel = 2;
        ASSERT_TRUE(DeviceIoControl(device, IOCTL_ZAR_JPEG_COMMAND, &reset, sizeof reset, &reset, sizeof reset, &bytes,
                                    nullptr));
        CloseHandle(device);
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
const bool registered = (::testing::AddGlobalTestEnvironment(new BoardWithMediaDrive), true);

constexpr char kClips[] = "P:\\KIV\\Media\\Clips";

// Whether the media drive lists the file (the drive answers a search).
bool Listed(const std::string& path)
{
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA(path.c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return false;
    FindClose(h);
    return true;
}

// An Amx clip whose field n shows the number n + 1 in the bands the board's
// output is read by, once its levels are mapped without set-up.
std::vector<uint8_t> NumberedAmx(bool is625, uint32_t frames)
{
    amxtest::AmxSpec spec;
    spec.is625 = is625;
    const int start = is625 ? 26 : 16;  // the 720 window's first source column
    for (uint32_t n = 0; n < 2 * frames; ++n) {
        const uint32_t k = n + 1;
        spec.fields.push_back(amxtest::AmxField(
            [k, start](int c, int x, int) {
                if (c) return 128.0;
                const int column = x - start;
                const uint32_t digit = column < 240 ? k / 256 : column < 480 ? (k / 16) % 16 : k % 16;
                return 10.0 * digit / 0.8588235294;  // 16 + 10 x digit on the board
            },
            is625, 3));
    }
    return amxtest::AmxFile(spec);
}

void StoreSetting(const char* key, const char* name, DWORD value)
{
    HKEY h = nullptr;
    const std::string path = std::string("Software\\KIV\\AmvToZar\\") + key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(h);
}

class AmxThroughTheBoard : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(shelltest::RunServerEntry("AmvToZar.dll", "DllRegisterServer"), S_OK);
        CreateDirectoryA("C:\\src", nullptr);
        // The media volume of both drives, and a folder on it.
        ZAR_BOARD board = nullptr;
        ASSERT_EQ(ZarDcOpenEx(0, &board), ZAR_OK);
        ZAR_VOLUME_INFO volume{};
        std::memcpy(volume.Name, u"Media", sizeof u"Media");
        volume.DriveCount = 2;
        volume.ScsiIds[0] = 0;
        volume.ScsiIds[1] = 1;
        ASSERT_EQ(ZarDcFormatVolume(board, &volume), ZAR_OK);
        ZarDcClose(board);
        ASSERT_TRUE(CreateDirectoryA(kClips, nullptr)) << GetLastError();
    }
    void SetUp() override
    {
        StoreSetting("Convert", "NtscSetup", 0);
        StoreSetting("Convert", "Hardware", 1);
    }
    void TearDown() override
    {
        user::script::ClearIdleSteps();
        user::script::AnswerMessageBoxes(0);
        for (const auto& box : user::script::TakeUnexpectedMessageBoxes())
            ADD_FAILURE() << "message box " << box.caption << ": " << box.text;
    }
    // Converts the files through the menu into the media drive's folder,
    // with the hardware box as found; the rows' statuses.
    static std::vector<std::string> Convert(const std::vector<std::string>& files, bool* hardwareChecked)
    {
        std::vector<std::string> statuses;
        std::vector<std::function<void(HWND)>> steps = shellstandin::ConvertDialogSteps(kClips, &statuses);
        steps.insert(steps.begin(), [hardwareChecked](HWND dialog) {
            HWND box = GetDlgItem(dialog, 214);
            *hardwareChecked = IsWindowEnabled(box) && SendMessageA(box, BM_GETCHECK, 0, 0) == BST_CHECKED;
        });
        user::script::SetIdleSteps(std::move(steps));
        const shellstandin::MenuResult menu = shellstandin::InvokeContextMenu(files);
        EXPECT_TRUE(menu.invoked) << menu.why;
        return statuses;
    }
};

}  // namespace

TEST_F(AmxThroughTheBoard, A625LineFileOntoThe525LineBoardIsRefusedAndLeavesNoClip)
{
    ASSERT_TRUE(shelltest::WriteMachineFile("C:\\src\\pal.amx", NumberedAmx(true, 1)));
    bool hardware = false;
    EXPECT_EQ(Convert({"C:\\src\\pal.amx"}, &hardware), std::vector<std::string>{"Incompatible video standard"});
    EXPECT_TRUE(hardware) << "a board bound: the hardware box is offered and checked";
    EXPECT_FALSE(Listed(std::string(kClips) + "\\pal.kiv"));
}

TEST_F(AmxThroughTheBoard, TheBoardRecordsAClipOnTheMediaDriveThatPlaysFieldByField)
{
    constexpr uint32_t kFrames = 3;
    ASSERT_TRUE(shelltest::WriteMachineFile("C:\\src\\ntsc.amx", NumberedAmx(false, kFrames)));
    bool hardwareChecked = false;
    // The frames go the board's way: through its JPEG engine.
    SetDriverParameter("SoftwareImport", 0);
    EXPECT_EQ(Convert({"C:\\src\\ntsc.amx"}, &hardwareChecked), std::vector<std::string>{"Success"});
    SetDriverParameter("SoftwareImport", 1);
    ASSERT_TRUE(hardwareChecked);
    const std::string clip = std::string(kClips) + "\\ntsc.kiv";
    ASSERT_TRUE(Listed(clip));
    ZAR_BOARD board = nullptr;
    ASSERT_EQ(ZarDcOpenEx(0, &board), ZAR_OK);
    playtest::ExpectEveryFieldInOrder(playtest::PlayClip(board, *hardware.boards[0], clip, 2 * kFrames), 2 * kFrames);
    ZarDcClose(board);
}

namespace {

// The luma the board's output shows at the middle column of a line a sixth
// of the way down each field and of one five sixths down, with the clip at
// 'path' cued (its first frame shown), sampled on the board's own context.
struct ShownHalves {
    std::mutex lock;
    bool sampled = false;
    int top[2] = {}, bottom[2] = {};
};

void SampleCuedFrame(ZAR_BOARD handle, sim::Board& board, const std::string& path, ShownHalves* shown)
{
    constexpr uint32_t kNone = 0xFFFFFFFF;
    ZAR_CLIP_ITEM_OPEN open{};
    open.Path = uint32_t(uintptr_t(path.c_str()));
    ASSERT_EQ(ZarPlyOpenClipItem(handle, &open), ZAR_OK) << path;
    uint32_t stream = 0;
    ASSERT_EQ(ZarPlyCreateClipStream(handle, &stream), ZAR_OK);
    ZAR_STREAM_ITEM entry{stream, open.Item, 0};
    EXPECT_EQ(ZarPlyClipStreamInsertItem(handle, &entry), ZAR_OK);
    ZAR_CUE_STREAMS cue{};
    cue.Out = 2;
    cue.Mode = ZAR_CUE_MODE_NORMAL;
    cue.ClipStream[0] = stream;
    cue.ClipStream[1] = kNone;
    EXPECT_EQ(ZarPlyCueStreams(handle, &cue), ZAR_OK);
    Sleep(100);  // the cued frame shows
    nt::ClockSchedule(board.Clock().NextFieldTime() + 1000, [&board, shown] {
        std::lock_guard<std::mutex> hold(shown->lock);
        for (int parity = 0; parity < 2; ++parity) {
            const sim::VideoField& field = board.VideoOut().Field(0, parity);
            shown->top[parity] = field.Y()[40 * 720 + 360];
            shown->bottom[parity] = field.Y()[200 * 720 + 360];
        }
        shown->sampled = true;
    });
    Sleep(100);
    ZarDereferenceObject(stream);
    ZarDereferenceObject(open.Item);
}

}  // namespace

TEST_F(AmxThroughTheBoard, APictureArrivesUprightEitherWayTheLibraryImportsIt)
{
    // Both fields bright in their top half, dark below.
    amxtest::AmxSpec spec;
    for (int n = 0; n < 2; ++n)
        spec.fields.push_back(
            amxtest::AmxField([](int c, int, int y) { return c ? 128.0 : y < 120 ? 200.0 : 30.0; }, false, 3));
    const std::vector<uint8_t> file = amxtest::AmxFile(spec);
    const double bright = 200 * 0.8588235294 + 16, dark = 30 * 0.8588235294 + 16;
    struct Case {
        const char* way;
        DWORD softwareImport;
        const char* clip;
    } const cases[] = {
        {"the board's JPEG engine", 0, "upright_board"},
        {"the host's import", 1, "upright_host"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.way);
        const std::string source = std::string("C:\\src\\") + c.clip + ".amx";
        ASSERT_TRUE(shelltest::WriteMachineFile(source.c_str(), file));
        bool hardwareChecked = false;
        SetDriverParameter("SoftwareImport", c.softwareImport);
        EXPECT_EQ(Convert({source}, &hardwareChecked), std::vector<std::string>{"Success"});
        SetDriverParameter("SoftwareImport", 1);
        ASSERT_TRUE(hardwareChecked);
        ZAR_BOARD board = nullptr;
        ASSERT_EQ(ZarDcOpenEx(0, &board), ZAR_OK);
        ShownHalves shown;
        SampleCuedFrame(board, *hardware.boards[0], std::string(kClips) + "\\" + c.clip + ".kiv", &shown);
        ZarDcClose(board);
        std::lock_guard<std::mutex> hold(shown.lock);
        ASSERT_TRUE(shown.sampled);
        for (int parity = 0; parity < 2; ++parity) {
            SCOPED_TRACE(parity);
            EXPECT_NEAR(shown.top[parity], bright, 12.0);
            EXPECT_NEAR(shown.bottom[parity], dark, 12.0);
        }
    }
}

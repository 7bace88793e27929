// The device-control, video-input, SCSI, version and audio exports on a
// machine with one simulated board (a drive at SCSI id 0 whose image file
// the test wrote) and a stand-in board 7 whose requests the tests read back
// or make fail. The library's own archive runs in this program.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "include/zardll.h"
#include "lib/core/zar_app.h"
#include "include/zarfs.h"
#include "include/zarkd.h"
#include "include/zarkd_jpeg.h"
#include "lib/core/zar_connection.h"
#include "outside/fpga_images.h"
#include "platform/host/embedded_machine.h"
#include "sim/pci_layouts.h"
#include "tests/lib/api/fake_board.h"

namespace {

// Board number under which fakeboard::Install puts a board whose requests the tests read back or
// make fail.
constexpr uint32_t kFake = 7;
// Size of the image file in blocks, also the drive size given to the simulator; the drive's last
// block is 1023.
constexpr uint32_t kDriveBlocks = 1024;
// Only id 0 has a drive configured, so a command to this id finds none.
constexpr uint32_t kAbsentId = 5;

// Set once by the environment's SetUp and shared by every test in the program.
std::string folder;
CZarDll* app = nullptr;
std::string imagePath;

// Block n of the drive image: its number in every word.
std::vector<uint8_t> ImageBlock(uint32_t n)
{
    // n*0x01010101 wraps modulo 2^32, and since the multiplier is odd each block still gets its
    // own word; block 2 gives 0x02020202 ^ 0xC0DE0000 = 0xC2DC0202.
    std::vector<uint32_t> words(128, n * 0x01010101u ^ 0xC0DE0000u);
    std::vector<uint8_t> bytes(512);
    // 128 words of 4 bytes fill exactly one 512-byte block, copied in host byte order.
    std::memcpy(bytes.data(), words.data(), 512);
    return bytes;
}

// Global environment: SetUp runs once before the first test and TearDown once after the last.
class MachineEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // The process id keeps concurrent runs apart; anything left by an earlier run of the same
        // id is removed first.
        folder = (std::filesystem::temp_directory_path() / ("zardll-device-" + std::to_string(getpid()))).string();
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        std::string why;
        // Writes the firmware image files into the machine's driver folder; on failure why holds
        // the reason, printed by the assertion.
        ASSERT_TRUE(fpgaimages::InstallImageFiles(std::filesystem::path(folder) / "drives/C/WINNT/system32/drivers", 0,
                                                  &why))
            << why;
        imagePath = folder + "/drive0.img";
        {
            // The stream's scope ends before the machine boots, so the whole image is flushed and
            // closed before the simulator opens it.
            std::ofstream image(imagePath, std::ios::binary);
            for (uint32_t n = 0; n < kDriveBlocks; ++n) {
                const auto block = ImageBlock(n);
                image.write(reinterpret_cast<const char*>(block.data()), 512);
            }
        }
        sim::BoardOptions board;
        sim::DriveConfig drive;
        drive.id = 0;
        drive.blocks = kDriveBlocks;
        drive.image = imagePath;
        // Makes the simulator use the image written above instead of creating its own.
        drive.createImage = false;
        board.drives = {drive};
        embedded::MachineOptions options;
        options.folder = folder;
        options.pci = sim::BuildTopology(sim::BoardsLayout(1, 4, board)).topology;
        options.drivers = {"ZARIOKD", "ZARKD", "ZARFSKD"};
        ASSERT_TRUE(embedded::BootMachine(options, &why)) << why;
        // Installed after the boot, next to the simulated board 0.
        fakeboard::Install(kFake);
        fakeboard::SetFileSystemLink(true);
        // The library as its loader sets it up; linked into this program, it
        // is made here, once the machine runs.
        app = new CZarDll;
        // The library is set up only after the machine runs.
        ASSERT_TRUE(app->InitInstance());
    }
    void TearDown() override
    {
        // Undoes the set-up in reverse order: the library exits before the machine shuts down, and
        // the folder goes last.
        app->ExitInstance();
        delete app;
        embedded::ShutdownMachine();
        std::filesystem::remove_all(folder);
    }
};
// The comma operator runs the registration during static initialisation; Google Test takes
// ownership of the environment.
const bool registered = (::testing::AddGlobalTestEnvironment(new MachineEnvironment), true);

// A reference into the connection's shared record: tests change capabilities and flags here
// directly and set them back before they end.
ZAR_BOARD_SHARED& SharedOf(ZAR_BOARD board) { return *CBoardConnection::FromHandle(board)->m_pShared; }

class DeviceExports : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Cleared before the open and again after it, so Codes() holds only the requests a test
        // makes itself.
        fakeboard::ResetOrders();
        ASSERT_EQ(ZarDcOpenEx(kFake, &fake_), ZAR_OK);
        fakeboard::ResetOrders();  // the requests of the open are not the test's
    }
    void TearDown() override { ZarDcClose(fake_); }
    ZAR_BOARD fake_ = nullptr;
};

// ---- Argument rules that send nothing ----

TEST_F(DeviceExports, ValuesOutOfRangeOrMissingCapabilitiesAreRefusedBeforeAnyRequest)
{
    struct Case {
        const char* what;
        int32_t result;
        // A plain function pointer: the case lambdas capture nothing, so they convert to it.
        int32_t (*call)(ZAR_BOARD);
    } cases[] = {
        {"genlock horizontal position 64", ZAR_E_BAD_ARGUMENT,
         [](ZAR_BOARD b) { uint32_t r[5] = {64, 128, 0, 0, 0}; return ZarDcSetGenlock(b, r); }},
        {"genlock phase 256", ZAR_E_BAD_ARGUMENT,
         [](ZAR_BOARD b) { uint32_t r[5] = {32, 256, 0, 0, 0}; return ZarDcSetGenlock(b, r); }},
        {"video-input mode 9", ZAR_E_BAD_ARGUMENT,
         [](ZAR_BOARD b) { uint32_t r[5] = {9, 0, 0, 0, 0}; return ZarVinSetMode(b, r); }},
        {"video-input mode 8 without the DV capability", ZAR_E_NOT_CAPABLE,
         [](ZAR_BOARD b) { uint32_t r[5] = {8, 0, 0, 0, 0}; return ZarVinSetMode(b, r); }},
        {"video-input mode 7 without SDI audio input", ZAR_E_NOT_CAPABLE,
         [](ZAR_BOARD b) { uint32_t r[5] = {7, 0, 0, 0, 0}; return ZarVinSetMode(b, r); }},
        {"system preferences batch 0", ZAR_E_BAD_ARGUMENT,
         [](ZAR_BOARD b) { uint8_t r[17] = {}; return ZarDcSetSystemPrefs(b, r); }},
        {"system preferences batch 41", ZAR_E_BAD_ARGUMENT,
         [](ZAR_BOARD b) { uint8_t r[17] = {41}; return ZarDcSetSystemPrefs(b, r); }},
        {"M2 routing word 0 = 4", ZAR_E_BAD_ARGUMENT,
         [](ZAR_BOARD b) { uint32_t r[5] = {4, 0, 0, 0, 0}; return ZarDcSetM2Routing(b, r); }},
        {"M2 routing word 2 = 2", ZAR_E_BAD_ARGUMENT,
         [](ZAR_BOARD b) { uint32_t r[5] = {0, 0, 2, 0, 0}; return ZarDcSetM2Routing(b, r); }},
        {"audio standard 4", ZAR_E_BAD_ARGUMENT,
         [](ZAR_BOARD b) { uint32_t r = 4; return ZarDcSetAudioStandards(b, &r); }},
        {"synchronise mode 3", ZAR_E_BAD_ARGUMENT, [](ZAR_BOARD b) { return ZarDcSynchronizeExecution(b, 3); }},
        {"master fade 256", ZAR_E_BAD_ARGUMENT, [](ZAR_BOARD b) { return ZarMixSetMasterFade(b, 256); }},
        {"time-code output source 2", ZAR_E_BAD_ARGUMENT,
         [](ZAR_BOARD b) { uint32_t r = 2; return ZarTcSetVideoOutputSource(b, &r); }},
        {"scaler proc amp 128", ZAR_E_BAD_ARGUMENT,
         [](ZAR_BOARD b) { uint32_t r[3] = {128, 0, 0}; return ZarHpsSetProcAmps(b, r); }},
        {"SDI mode without SDI output", ZAR_E_NOT_CAPABLE, [](ZAR_BOARD b) { return ZarIoSetSDIMode(b, 1); }},
        {"SCSI id 16", ZAR_E_BAD_ARGUMENT,
         [](ZAR_BOARD b) { ZAR_SCSI_COMMAND c{}; c.ScsiId = 16; return ZarScsiCommand(b, &c); }},
        {"SCSI query id 16", ZAR_E_BAD_ARGUMENT,
         [](ZAR_BOARD b) { uint8_t r[196] = {16}; return ZarScsiQueryDeviceInfo(b, r); }},
        {"audio track 8", ZAR_E_BAD_ARGUMENT,
         [](ZAR_BOARD b) { uint32_t r[45] = {8}; return ZarAudSetTrackControl(b, r); }},
        {"audio source 6", ZAR_E_BAD_ARGUMENT, [](ZAR_BOARD b) { uint32_t r = 6; return ZarAudSetSource(b, &r); }},
        {"audio source 2 without DV", ZAR_E_NOT_CAPABLE,
         [](ZAR_BOARD b) { uint32_t r = 2; return ZarAudSetSource(b, &r); }},
        {"level multiplier track 8", ZAR_E_BAD_ARGUMENT,
         [](ZAR_BOARD b) { return ZarAudSetTrackLevelMultiplier(b, 8, 1.0); }},
        {"level multiplier factor 129", ZAR_E_BAD_ARGUMENT,
         [](ZAR_BOARD b) { return ZarAudSetTrackLevelMultiplier(b, -1, 129.0); }},
        {"SDI receive without the option", ZAR_E_NOT_CAPABLE,
         [](ZAR_BOARD b) { uint32_t r[4] = {}; return ZarAudSetSdiRxMode(b, r); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fakeboard::ResetOrders();
        // Each case starts with an empty order list and must leave it empty, which shows the
        // refusal came before any request reached the board.
        EXPECT_EQ(c.call(fake_), c.result);
        EXPECT_TRUE(fakeboard::Codes().empty());
    }
}

// ---- Volume, file-system, board-mode and capture calls ----

TEST_F(DeviceExports, A24FpsModeOfZeroWithoutTheCapabilitySendsNothing)
{
    ZAR_BOARD_SHARED& shared = SharedOf(fake_);
    const uint32_t capabilities = shared.Capabilities;
    // Clears only the 24 fps bit; the full word is put back at the end, which an EXPECT failure
    // cannot skip.
    shared.Capabilities &= ~ZAR_CAP_24FPS;
    uint32_t mode = 0;
    // Mode 0 is accepted without the capability and without a request; mode 2 gets the raw result
    // -41, and neither sends anything.
    EXPECT_EQ(ZarSet24FpsMode(fake_, &mode), ZAR_OK);
    mode = 2;
    EXPECT_EQ(ZarSet24FpsMode(fake_, &mode), -41);
    EXPECT_TRUE(fakeboard::Codes().empty());
    shared.Capabilities = capabilities;
}

TEST_F(DeviceExports, FileSystemCallsTheDriverRefusesWriteNothingAndChangeNothing)
{
    ZAR_BOARD_SHARED& shared = SharedOf(fake_);
    const char letter = shared.MediaDriveLetter;
    // Every request to board kFake now fails, until the flag is cleared again below.
    fakeboard::orders.allFail = true;
    ZAR_FILE_SYSTEM_PREFS prefs;
    // Filled with 0x5A so the next check shows a failed get left the caller's record untouched.
    std::memset(&prefs, 0x5A, sizeof prefs);
    EXPECT_EQ(ZarDcGetFileSystemPrefs(fake_, &prefs), ZAR_E_DRIVER);
    EXPECT_EQ(prefs.DriveLetter, 0x5A);
    EXPECT_EQ(ZarDcSetFileSystemPrefs(fake_, &prefs), ZAR_E_DRIVER);
    EXPECT_EQ(ZarLockFileSystem(fake_, 1), ZAR_E_DRIVER);
    EXPECT_EQ(ZarUnlockFileSystem(fake_), ZAR_E_DRIVER);
    EXPECT_EQ(shared.MediaDriveLetter, letter);
    uint32_t list[1 + 146] = {1};
    EXPECT_EQ(ZarDcQueryVolumeInfo(fake_, list), ZAR_E_DRIVER);
    fakeboard::orders.allFail = false;
    // Counted after allFail is cleared: each refused request is still recorded once.
    EXPECT_EQ(fakeboard::CountOf(IOCTL_ZARFS_UNLOCK_FILE_SYSTEM), 1u);
    EXPECT_EQ(fakeboard::CountOf(IOCTL_ZARFS_GET_PREFERENCES), 1u) << "no refresh after a refused unlock";
}

TEST_F(DeviceExports, AJpegCaptureSendsTheCaptureCommandWithTheRecordsWordsInPlace)
{
    std::vector<uint8_t> buffers(2 * 4096);
    uint32_t sizes[2] = {4096, 4096};
    ZAR_JPG_CAPTURE_DATA record{};
    record.Words[0] = 1;           // b: rate mode
    record.Words[1] = 2;           // a: out point
    record.Words[2] = 31;          // c: the channel word, the fixed quantiser
    record.Words[3] = 48;          // d: upper size a field
    record.Words[4] = 0x416312D0;  // not read
    record.Words[5] = uint32_t(uintptr_t(buffers.data()));
    record.Words[6] = uint32_t(uintptr_t(buffers.data() + 4096));
    record.Words[9] = uint32_t(uintptr_t(&sizes[0]));
    record.Words[10] = uint32_t(uintptr_t(&sizes[1]));

    // Three records are refused in turn, each with one field made bad and restored at once:
    // channel word 32, a size of 0x10000000, and a size pointer of 0x10.
    record.Words[2] = 32;
    EXPECT_EQ(ZarJpgCaptureData(fake_, &record), ZAR_E_BAD_ARGUMENT);
    record.Words[2] = 31;
    sizes[1] = 0x10000000;
    EXPECT_EQ(ZarJpgCaptureData(fake_, &record), ZAR_E_BAD_ARGUMENT);
    sizes[1] = 4096;
    record.Words[10] = 0x10;
    EXPECT_EQ(ZarJpgCaptureData(fake_, &record), ZAR_E_BAD_ARGUMENT);
    record.Words[10] = uint32_t(uintptr_t(&sizes[1]));
    // None of the three refused records sent anything.
    EXPECT_TRUE(fakeboard::Codes().empty());

    // The stand-in board publishes no field: the capture gives up after its command.
    EXPECT_EQ(ZarJpgCaptureData(fake_, &record), ZAR_E_DRIVER);
    // (It holds the board's disks while it takes the channel.)
    // (The record channel's owner is asked around it.)
    std::vector<ULONG> codes = fakeboard::Codes();
    // Record-owner queries are removed before the order is checked.
    std::erase(codes, IOCTL_ZAR_JPEG_RECORD_OWNER);
    ASSERT_GE(codes.size(), 2u);
    EXPECT_EQ(codes.front(), IOCTL_ZAR_ACQUIRE_SCSI);
    // Once the first code is known to be the SCSI acquire, acquires and releases are removed so
    // only the capture's own requests remain in order.
    std::erase_if(codes, [](ULONG code) { return code == IOCTL_ZAR_ACQUIRE_SCSI || code == IOCTL_ZAR_RELEASE_SCSI; });
    ASSERT_GE(codes.size(), 3u);
    EXPECT_EQ(codes[0], IOCTL_ZAR_PLY_RESET_PLAYLIST);
    // The capture counts its fields once its record state began: it looks after its command.
    EXPECT_EQ(codes[1], IOCTL_ZAR_JPEG_COMMAND);
    EXPECT_EQ(codes[2], IOCTL_ZAR_JPEG_PLAYLIST_QUERY);
    uint32_t expected[46] = {};
    expected[0] = 64;   // capture
    expected[1] = 0;    // the record codec's unit
    expected[10] = 2;   // +40
    expected[12] = 1;   // +48
    expected[13] = 31;  // +52
    expected[14] = 48;  // +56
    expected[15] = 48;  // +60
    // lastInput keeps, per control code, the bytes of the last request sent with it.
    const std::vector<uint8_t>& sent = fakeboard::lastInput[IOCTL_ZAR_JPEG_COMMAND];
    // 46 words of 4 bytes: the command must be exactly 184 bytes and match word for word.
    ASSERT_EQ(sent.size(), sizeof expected);
    EXPECT_EQ(std::memcmp(sent.data(), expected, sizeof expected), 0);
    // The sizes are unchanged because the capture gave up before any field was counted.
    EXPECT_EQ(sizes[0], 4096u);
    EXPECT_EQ(sizes[1], 4096u);
}

// ---- What reaches the shared record, and when ----

TEST_F(DeviceExports, SettingsReachTheSharedRecordOnlyWhenTheBoardTookThem)
{
    ZAR_BOARD_SHARED& shared = SharedOf(fake_);
    // Batch 12 lies inside the accepted range (0 and 41 are refused in the first test); byte 12
    // gets a mark so the read-back can show the whole record went through.
    uint8_t prefs[17] = {12, 0, 0, 0, 1};
    prefs[12] = 'Q';
    const uint32_t batchBefore = shared.SystemPrefsBatch;
    const uint8_t fadeBefore = shared.MasterFade;
    fakeboard::orders.allFail = true;
    EXPECT_EQ(ZarDcSetSystemPrefs(fake_, prefs), ZAR_E_DRIVER);
    EXPECT_EQ(ZarMixSetMasterFade(fake_, 77), ZAR_E_DRIVER);
    uint32_t procAmps[3] = {1, 2, 3};
    EXPECT_EQ(ZarHpsSetProcAmps(fake_, procAmps), ZAR_E_DRIVER);
    const int32_t layer[9] = {1, 0, 0, 5, 2, 10, 20, 200, 100};  // kind 0, mode 5, source 2
    EXPECT_EQ(ZarMixSetDve(fake_, const_cast<int32_t*>(layer)), ZAR_E_DRIVER);
    // With every request failing, none of the four settings may reach the shared record.
    EXPECT_NE(shared.MixDve[7], 200u);
    EXPECT_EQ(shared.SystemPrefsBatch, batchBefore);
    EXPECT_EQ(shared.MasterFade, fadeBefore);
    EXPECT_NE(shared.ScalerProcAmp[2], 3u);

    fakeboard::orders.allFail = false;
    // Requests succeed again and the order list starts empty, so the count that follows holds only
    // this set.
    fakeboard::ResetOrders();
    EXPECT_EQ(ZarDcSetSystemPrefs(fake_, prefs), ZAR_OK);
    EXPECT_EQ(fakeboard::CountOf(IOCTL_ZAR_SET_SYSTEM_PREFS), 1u);
    uint8_t back[17] = {};
    EXPECT_EQ(ZarDcGetSystemPrefs(fake_, back), ZAR_OK);
    EXPECT_EQ(std::memcmp(back, prefs, 17), 0);
    EXPECT_EQ(ZarMixSetMasterFade(fake_, 77), ZAR_OK);
    EXPECT_EQ(shared.MasterFade, 77);
    EXPECT_EQ(ZarHpsSetProcAmps(fake_, procAmps), ZAR_OK);
    uint32_t procBack[3] = {};
    EXPECT_EQ(ZarHpsGetProcAmps(fake_, procBack), ZAR_OK);
    EXPECT_EQ(procBack[2], 3u);
    EXPECT_EQ(ZarMixSetDve(fake_, const_cast<int32_t*>(layer)), ZAR_OK);
    int32_t layerBack[9] = {};
    EXPECT_EQ(ZarMixGetDve(fake_, layerBack), ZAR_OK);
    EXPECT_EQ(std::memcmp(layerBack, layer, sizeof layer), 0);
    // Mode 5 in the low three bits and source 2 in the next three: 5 | (2 << 3) = 21.
    EXPECT_EQ(shared.MixDveBoard[0] & 0x3F, 5 | (2 << 3));
    EXPECT_EQ(shared.MixDveBoard[4], 200);
    EXPECT_EQ(shared.MixDveBoard[10], 100);
    // Kind 3 in the second word: refused before any request.
    const int32_t badKind[9] = {1, 3, 0, 0, 0, 0, 0, 0, 0};
    fakeboard::ResetOrders();
    EXPECT_EQ(ZarMixSetDownStreamKey(fake_, const_cast<int32_t*>(badKind)), ZAR_E_BAD_ARGUMENT);
    EXPECT_TRUE(fakeboard::Codes().empty());
}

// The preview selection and the proc amps go to the board unchanged, each
// to its own control code; values out of range and proc amps past B are
// refused before any request.
TEST_F(DeviceExports, PreviewAndProcAmpsGoToTheirCodesAndRangesAreRefusedBeforeAnyRequest)
{
    uint32_t preview[2] = {8, 0};
    EXPECT_EQ(ZarMixSetPreview(fake_, preview), ZAR_E_BAD_ARGUMENT);
    // Both preview words are checked: {8, 0} and {7, 5} are refused, and {7, 4} below is accepted.
    preview[0] = 7, preview[1] = 5;
    EXPECT_EQ(ZarMixSetPreview(fake_, preview), ZAR_E_BAD_ARGUMENT);
    uint8_t amp[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // Proc amps 0 and 1 exist, so index 2 is refused for both set and get.
    EXPECT_EQ(ZarMixSetProcAmp(fake_, 2, amp), ZAR_E_BAD_ARGUMENT);
    EXPECT_EQ(ZarMixGetProcAmp(fake_, 2, amp), ZAR_E_BAD_ARGUMENT);
    EXPECT_TRUE(fakeboard::Codes().empty());

    preview[1] = 4;
    EXPECT_EQ(ZarMixSetPreview(fake_, preview), ZAR_OK);
    EXPECT_EQ(ZarMixGetPreview(fake_, preview), ZAR_OK);
    EXPECT_EQ(ZarMixSetProcAmp(fake_, 0, amp), ZAR_OK);
    EXPECT_EQ(ZarMixSetProcAmp(fake_, 1, amp), ZAR_OK);
    EXPECT_EQ(ZarMixGetProcAmp(fake_, 0, amp), ZAR_OK);
    EXPECT_EQ(ZarMixGetProcAmp(fake_, 1, amp), ZAR_OK);
    // Six calls, six codes, in call order: preview set and get, proc amp sets for 0 and 1, then
    // gets for 0 and 1.
    EXPECT_EQ(fakeboard::Codes(), (std::vector<ULONG>{0x222090, 0x222094, 0x222060, 0x222064, 0x222160, 0x222164}));
    // The second proc amp set sends the caller's ten bytes as they are.
    const std::vector<uint8_t>& sent = fakeboard::lastInput[0x222064];
    EXPECT_EQ(sent, std::vector<uint8_t>(amp, amp + 10));

    fakeboard::orders.allFail = true;
    EXPECT_EQ(ZarMixSetPreview(fake_, preview), ZAR_E_DRIVER);
    EXPECT_EQ(ZarMixGetProcAmp(fake_, 1, amp), ZAR_E_DRIVER);
    // Refused as a bad argument though every request would fail, so the null check comes before
    // any request.
    EXPECT_EQ(ZarMixSetPreview(fake_, nullptr), ZAR_E_BAD_ARGUMENT);
}

// With word 3 = 2 the option board is asked first: the stand-in board has
// no option device, so its failure stops the call before the board's
// request; otherwise the board's request (and the synchronisation) come
// first.
TEST_F(DeviceExports, M2RoutingWithWordThreeTwoAsksTheOptionBoardFirst)
{
    // Forced on so the call takes the option-board path; set back at the end.
    SharedOf(fake_).IoBoardPresent = 1;
    uint32_t routing[5] = {1, 1, 1, 2, 0};
    EXPECT_EQ(ZarDcSetM2Routing(fake_, routing), ZAR_E_DRIVER);
    // The option board's failure ended the call before the board's own routing request.
    EXPECT_EQ(fakeboard::CountOf(IOCTL_ZAR_SET_M2_ROUTING), 0u);
    routing[3] = 0;
    // With word 3 = 0 the board's request and the synchronisation go out first; the call still
    // fails because the option board is asked after them.
    EXPECT_EQ(ZarDcSetM2Routing(fake_, routing), ZAR_E_DRIVER);
    const auto codes = fakeboard::Codes();
    ASSERT_EQ(codes.size(), 2u);
    EXPECT_EQ(codes[0], IOCTL_ZAR_SET_M2_ROUTING);
    EXPECT_EQ(codes[1], IOCTL_ZAR_SYNCHRONIZE_EXECUTION);
    SharedOf(fake_).IoBoardPresent = 0;
}

// Two pages, the second inaccessible: a record at the end of the first
// faults on any byte past its size.
struct GuardedRecord {
    // Two anonymous pages; the second is made inaccessible, so any access past the end of the
    // first faults.
    GuardedRecord()
    {
        base = static_cast<uint8_t*>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(base + 4096, 4096, PROT_NONE);
    }
    ~GuardedRecord() { munmap(base, 8192); }
    // Leaves exactly the given number of readable bytes before the guard page: At(400) is base +
    // 3696.
    uint32_t* At(size_t bytes) { return reinterpret_cast<uint32_t*>(base + 4096 - bytes); }
    uint8_t* base;
};

TEST_F(DeviceExports, APathThatDoesNotEndWithinItsLimitIsRefusedWithoutReadingPastIt)
{
    GuardedRecord guard;
    // Unended, running into the page that cannot be read.
    char* unended = reinterpret_cast<char*>(guard.At(400));
    std::memset(unended, 'a', 400);
    // Ended, but past the limit, in readable memory.
    std::string longPath = "P:\\" + std::string(300, 'b');
    const char* paths[] = {unended, longPath.c_str()};
    for (const char* path : paths) {
        SCOPED_TRACE(path == unended ? "unended" : "too long");
        ZAR_SCAN_MEDIA_FILES scan{};
        scan.Path = path;
        // Returns 1 but is never expected to run, since both paths are refused before any scan.
        scan.Callback = [](const char*, void*) -> int32_t { return 1; };
        EXPECT_EQ(ZarScanMediaFiles(fake_, &scan), ZAR_E_BAD_ARGUMENT);
        ZAR_FILE_LOCATION location{};
        EXPECT_EQ(ZarGetFileLocation(fake_, path, &location), ZAR_E_BAD_ARGUMENT);
    }
}

TEST_F(DeviceExports, TheVideoInputModeOfAnOlderHandleIsFourWordsAndGetAnswersTheLastModeSet)
{
    ZAR_BOARD older = nullptr;
    // Opened with ZarDcOpen rather than ZarDcOpenEx, so the handle takes the four-word video-input
    // layout.
    ASSERT_EQ(ZarDcOpen(kFake, &older), ZAR_OK);
    GuardedRecord guard;
    // Exactly 16 readable bytes: reading or writing a fifth word would fault.
    uint32_t* record = guard.At(16);
    const uint32_t mode[4] = {4, 1, 0, 3};
    std::memcpy(record, mode, sizeof mode);
    fakeboard::ResetOrders();
    EXPECT_EQ(ZarVinSetMode(older, record), ZAR_OK);
    // Filled with 0xEE so the get must write all four words back for the comparison to pass.
    std::memset(record, 0xEE, 16);
    EXPECT_EQ(ZarVinGetMode(older, record), ZAR_OK);
    EXPECT_EQ(std::memcmp(record, mode, sizeof mode), 0);
    EXPECT_EQ(fakeboard::CountOf(IOCTL_ZAR_I2C_COMMAND), 0u) << "the caller's record is never an I2C command";

    // The current layout: the fifth word asks for the input's set-up removal.
    uint32_t current[5] = {5, 0, 0, 0, 0x80000001u};
    fakeboard::ResetOrders();
    EXPECT_EQ(ZarVinSetMode(fake_, current), ZAR_OK);
    EXPECT_EQ(fakeboard::CountOf(IOCTL_ZAR_VIN_SET_STANDARDS), 1u);
    uint32_t back[5] = {};
    EXPECT_EQ(ZarVinGetMode(fake_, back), ZAR_OK);
    EXPECT_EQ(back[0], 5u);
    EXPECT_EQ(back[4], 0u) << "the stand-in board answers 0: no set-up removal";
    ZarDcClose(older);
}

TEST_F(DeviceExports, TheRecordMonitoringSwitchNeedsTheAudioLock)
{
    // The lock is asked for once, and without it no record command is sent.
    EXPECT_EQ(ZarAudEnableEE(fake_, 1), ZAR_E_AUDIO_LOCK) << "the stand-in board never grants the lock";
    EXPECT_EQ(fakeboard::CountOf(IOCTL_ZAR_AUD_ACQUIRE_AUDIO_LOCK), 1u);
    EXPECT_EQ(fakeboard::CountOf(IOCTL_ZAR_AUD_RECORD_COMMAND), 0u);
}

TEST_F(DeviceExports, AnUnreadableEepromGivesTheFallbackIdentification)
{
    uint8_t info[ZAR_VERSION_INFO_SIZE];
    // Filled with 0xCC so bytes the call did not write would show.
    std::memset(info, 0xCC, sizeof info);
    fakeboard::orders.allFail = true;
    ASSERT_EQ(ZarDcGetVersionInfo(fake_, info), ZAR_OK);
    // "SN000000" takes bytes 48 to 55 and its terminator byte 56; the loop checks bytes 56 to 64
    // are zero.
    EXPECT_STREQ(reinterpret_cast<const char*>(info + 48), "SN000000");
    for (int i = 8; i < 17; ++i) EXPECT_EQ(info[48 + i], 0) << i;
}

// ---- The level conversion ----

TEST(AudioLevels, EachKindConvertsItsRangeAndRefusesTheRest)
{
    struct Case {
        uint32_t kind, value;
        int32_t result;
        double db, gain;
    } cases[] = {
        {0, 0, ZAR_OK, -90.309, 0.0},
        {0, 1, ZAR_OK, -76.690919, 0.00014637},
        {0, 192, ZAR_OK, 0.0, 1.0},
        {0, 254, ZAR_OK, 11.823417, 3.900954},
        {0, 255, ZAR_OK, 12.041200, 4.0},
        {1, 128, ZAR_OK, 0.0, 1.0},
        // Inside each curve: the law's formula worked apart.
        {0, 100, ZAR_OK, -18.894087, 0.11357837},
        {0, 193, ZAR_OK, 0.169535, 1.01971022},
        {1, 129, ZAR_OK, -0.082955, 0.99049489},
        {1, 200, ZAR_OK, -8.257831, 0.38646349},
        {2, 2, ZAR_OK, -36.152431, 0.01557322},
        {2, 127, ZAR_OK, -0.082955, 0.99049489},
        {3, 128, ZAR_OK, -19.836270, 0.10190289},
        {4, 64, ZAR_OK, -27.433639, 0.04249306},
        {1, 255, ZAR_OK, -70.0, 0.0},
        {2, 1, ZAR_OK, -70.0, 0.0},
        {3, 255, ZAR_OK, 0.0, 1.0},
        {4, 0, ZAR_OK, -70.0, 0.0},
        {5, 8, ZAR_OK, 0.0, 1.0},
        {6, 15, ZAR_OK, 22.5, std::pow(10.0, 22.5 / 20)},
        {7, 63, ZAR_OK, -94.5, std::pow(10.0, -94.5 / 20)},
        {0, 256, ZAR_E_BAD_ARGUMENT, 0, 0},
        {5, 32, ZAR_E_BAD_ARGUMENT, 0, 0},
        {8, 0, ZAR_E_BAD_ARGUMENT, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind) + " value " + std::to_string(c.value));
        // Sentinels: a refused call must leave db at 1234.
        double db = 1234, gain = 1234;
        ASSERT_EQ(ZarAudCalcAudioDB(c.kind, c.value, &db, &gain), c.result);
        if (c.result != ZAR_OK) {
            EXPECT_EQ(db, 1234);
            continue;
        }
        // dB is checked to 1e-5 and gain to 1e-6.
        EXPECT_NEAR(db, c.db, 1e-5);
        EXPECT_NEAR(gain, c.gain, 1e-6);
    }
    // Null output pointers are accepted and return ZAR_OK.
    EXPECT_EQ(ZarAudCalcAudioDB(0, 100, nullptr, nullptr), ZAR_OK);
}

// ---- The simulated board ----

class SimulatedBoard : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ZarDcOpenEx(0, &board_), ZAR_OK); }
    void TearDown() override { ZarDcClose(board_); }
    ZAR_BOARD board_ = nullptr;
};

TEST_F(SimulatedBoard, TheDeviceTableShowsTheDriveAndItsLastBlockIsReachable)
{
    ZAR_SCSI_DEVICE_INFO info{};
    info.ScsiId = 0;
    ASSERT_EQ(ZarScsiQueryDeviceInfo(board_, &info), ZAR_OK);
    EXPECT_EQ(info.State, ZAR_SCSI_DEVICE_READY);
    // 1024 blocks, so the last block is 1023.
    EXPECT_EQ(info.LastBlock, kDriveBlocks - 1);

    std::vector<uint8_t> buffer(1024);
    struct Case {
        const char* what;
        uint32_t operation, id, first, count, offset;
        int32_t result;
    } cases[] = {
        {"the last block", ZAR_SCSI_OP_READ, 0, kDriveBlocks - 1, 1, 0, ZAR_OK},
        {"block 517", ZAR_SCSI_OP_READ, 0, 517, 1, 0, ZAR_OK},
        {"one past the last block", ZAR_SCSI_OP_READ, 0, kDriveBlocks, 1, 0, ZAR_E_BLOCK_RANGE},
        {"a write running past the end", ZAR_SCSI_OP_WRITE, 0, kDriveBlocks - 1, 2, 0, ZAR_E_BLOCK_RANGE},
        {"no drive at the id", ZAR_SCSI_OP_READ, kAbsentId, 0, 1, 0, ZAR_E_SCSI_DEVICE_STATE},
        {"board memory past its 16,384 blocks", ZAR_SCSI_OP_BOARD_READ, 0, 0, 1, 16384, ZAR_E_BAD_ARGUMENT},
        {"status without a sequential transfer", ZAR_SCSI_OP_SEQ_STATUS, 0, 0, 0, 0, ZAR_E_BAD_ARGUMENT},
        {"operation 9", 9, 0, 0, 0, 0, ZAR_E_BAD_ARGUMENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZAR_SCSI_COMMAND command{};
        command.Operation = c.operation;
        command.ScsiId = c.id;
        command.FirstBlock = c.first;
        command.BlockCount = c.count;
        command.BufferOffset = c.offset;
        // Commands that move no blocks get no buffer.
        command.Buffer = c.count ? uint32_t(reinterpret_cast<uintptr_t>(buffer.data())) : 0;
        // Cleared before each case so a read must fill the block itself.
        std::fill(buffer.begin(), buffer.end(), 0);
        ASSERT_EQ(ZarScsiCommand(board_, &command), c.result);
        if (c.result == ZAR_OK && c.operation == ZAR_SCSI_OP_READ) {
            // Block 517 must hold 517·0x01010101 mod 2^32 = 0x07070705, XORed with 0xC0DE0000,
            // giving 0xC7D90705 in every word.
            EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 512), ImageBlock(c.first));
        }
    }
}

TEST_F(SimulatedBoard, ACommandTheBusRefusesFailsAsTheRequestsStatusSays)
{
    // One block of buffer for the mode-sense answer.
    std::vector<uint8_t> buffer(512);
    const struct {
        const char* what;
        uint32_t id, page;
        int32_t result;
    } cases[] = {
        {"a mode sense to an id with no drive", kAbsentId, 8, ZAR_E_DRIVER},
        {"a mode sense of a page the drive lacks (check condition)", 0, 0x15, ZAR_E_DRIVER},
        {"a mode sense of the drive's caching page", 0, 8, ZAR_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ZAR_SCSI_COMMAND command{};
        command.Operation = ZAR_SCSI_OP_MODE_SENSE;
        command.ScsiId = c.id;
        command.BlockCount = 1;
        command.ModeSensePage = c.page;
        command.Buffer = uint32_t(reinterpret_cast<uintptr_t>(buffer.data()));
        // A missing drive and a check condition both come back as ZAR_E_DRIVER; the caching page
        // is read without error.
        EXPECT_EQ(ZarScsiCommand(board_, &command), c.result);
    }
}

TEST_F(SimulatedBoard, AJpegModeSetIsTheModeGetAnswers)
{
    for (uint32_t mode : {ZAR_JPEG_MODE_INITIALISED, ZAR_JPEG_MODE_HOLD, ZAR_JPEG_MODE_IDLE}) {
        SCOPED_TRACE(mode);
        // Both words get the same mode, and each must read back unchanged.
        uint32_t modes[2] = {mode, mode};
        ASSERT_EQ(ZarDcSetJpegMode(board_, modes), ZAR_OK);
        // Preset to 12345 so a get that wrote nothing cannot pass.
        uint32_t back[2] = {12345, 12345};
        ASSERT_EQ(ZarDcGetJpegMode(board_, back), ZAR_OK);
        EXPECT_EQ(back[0], mode);
        EXPECT_EQ(back[1], mode);
    }
}

TEST_F(SimulatedBoard, TheVersionRecordCarriesTheFilesTheBoardAndItsIdentification)
{
    uint8_t info[ZAR_VERSION_INFO_EX_SIZE] = {};
    ASSERT_EQ(ZarDcGetVersionInfoEx(board_, info), ZAR_OK);
    uint32_t library[2], standard, capabilities;
    std::memcpy(library, info, 8);
    std::memcpy(&standard, info + 40, 4);
    // The capability word sits at offset 85, unaligned, so it is copied out with memcpy rather
    // than read in place.
    std::memcpy(&capabilities, info + 85, 4);
    EXPECT_NE(library[0], 0u);
    // The record must give 525 at offset 40.
    EXPECT_EQ(standard, 525u);
    EXPECT_EQ(capabilities, SharedOf(board_).Capabilities);
    // The identification string at offset 48 is non-empty and fits in 16 characters plus its
    // terminator.
    EXPECT_GT(std::strlen(reinterpret_cast<const char*>(info + 48)), 0u);
    EXPECT_LT(std::strlen(reinterpret_cast<const char*>(info + 48)), 17u);
    uint8_t plain[ZAR_VERSION_INFO_SIZE] = {};
    ASSERT_EQ(ZarDcGetVersionInfo(board_, plain), ZAR_OK);
    // The shorter record must equal the first 85 bytes of the longer one.
    EXPECT_EQ(std::memcmp(plain, info, 85), 0);
}

TEST_F(SimulatedBoard, TheVersionRecordsFirmwareWordsAreTheBoardsReportThoughTheLibraryDidNotProgramIt)
{
    // The file system programmed the board at its start; the library found it loaded.
    uint32_t report[4] = {1, 0, 0, 0};
    DWORD returned = 0;
    // Asks the board directly through the connection's device handle for its firmware report,
    // bypassing the library.
    ASSERT_TRUE(DeviceIoControl(CBoardConnection::FromHandle(board_)->m_hBoard, IOCTL_ZAR_FLEX_DOWNLOAD, report,
                                sizeof report, report, sizeof report, &returned, nullptr));
    ASSERT_NE(report[1], 0u) << "firmware loaded";
    ASSERT_NE(report[2] | report[3], 0u);
    uint8_t info[ZAR_VERSION_INFO_EX_SIZE] = {};
    ASSERT_EQ(ZarDcGetVersionInfoEx(board_, info), ZAR_OK);
    uint32_t firmware[2];
    std::memcpy(firmware, info + 24, 8);
    // Words 2 and 3 of the report must appear as the record's two words at offset 24.
    EXPECT_EQ(firmware[0], report[2]);
    EXPECT_EQ(firmware[1], report[3]);
}

TEST_F(SimulatedBoard, ThePreviewAndBothProcAmpsReadBackAsTheyWereSet)
{
    uint32_t preview[2] = {6, 3}, previewBack[2] = {};
    ASSERT_EQ(ZarMixSetPreview(board_, preview), ZAR_OK);
    ASSERT_EQ(ZarMixGetPreview(board_, previewBack), ZAR_OK);
    EXPECT_EQ(previewBack[0], 6u);
    EXPECT_EQ(previewBack[1], 3u);
    for (uint32_t procAmp = 0; procAmp < 2; ++procAmp) {
        // Byte 4 differs between the two proc amps so a read-back of the wrong one would not
        // match.
        uint8_t amp[10] = {0, 0, 0, 0, uint8_t(100 + procAmp), 128, 140, 0, 60, 70}, back[10] = {};
        ASSERT_EQ(ZarMixSetProcAmp(board_, procAmp, amp), ZAR_OK) << procAmp;
        ASSERT_EQ(ZarMixGetProcAmp(board_, procAmp, back), ZAR_OK);
        EXPECT_EQ(std::memcmp(back, amp, 10), 0) << procAmp;
    }
}

}  // namespace

// ZarDll as a program loads it, on a machine with two simulated boards
// (the board driver, the media file system and the digital-I/O option) and
// a stand-in board 7 whose answers the tests order. Each test loads the
// library afresh and unloads it at its end: the section goes with its last
// mapping, so every test starts from a fresh one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <elf.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <vector>
#include <cstring>
#include <string>

#include "include/zardll.h"
#include "lib/api/zar_export_table.h"
#include "outside/fpga_images.h"
#include "platform/host/embedded_machine.h"
#include "platform/user/script.h"
#include "platform/win32/win32.h"
#include "sim/pci_layouts.h"
#include "tests/lib/api/fake_board.h"
#include "tools/zardll_bind.h"

namespace {

constexpr uint32_t kFakeBoard = 7;
constexpr char kParameters[] = "System\\CurrentControlSet\\Services\\ZARKD\\Parameters";

std::string folder;
sim::BuiltTopology hardware;

class BoardsEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // The folder name carries the process id so two test processes never share a tree, and
        // remove_all first clears what an earlier process with the same id left there.
        folder = (std::filesystem::temp_directory_path() / ("zardll-test-" + std::to_string(getpid()))).string();
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        std::string why;
        // The firmware image files must be in the machine's drivers directory before it boots. On
        // failure `why` holds the reason the assertion prints, and the ASSERT returns from SetUp
        // only.
        ASSERT_TRUE(fpgaimages::InstallImageFiles(std::filesystem::path(folder) / "drives/C/WINNT/system32/drivers", 0,
                                                  &why))
            << why;
        // BoardsLayout(2) gives the two simulated boards the tests open as 0 and 1.
        hardware = sim::BuildTopology(sim::BoardsLayout(2));
        embedded::MachineOptions options;
        options.folder = folder;
        options.pci = hardware.topology;
        options.drivers = {"ZARIOKD", "ZARKD", "ZARFSKD"};
        ASSERT_TRUE(embedded::BootMachine(options, &why)) << why;
        // The fake board is installed once the machine runs. Its file-system link starts on, the
        // same as each test's SetUp sets it again.
        fakeboard::Install(kFakeBoard);
        fakeboard::SetFileSystemLink(true);
    }
    void TearDown() override
    {
        // The machine is shut down before its folder is removed, because the machine's drive tree
        // lives inside that folder.
        embedded::ShutdownMachine();
        std::filesystem::remove_all(folder);
    }
};
// The environment is registered during static initialisation so gtest sets it up once before every
// test and tears it down after the last. The bool exists only so the call runs.
const bool registered = (::testing::AddGlobalTestEnvironment(new BoardsEnvironment), true);

// The library's exports, as a program that loads it by name finds them.
#define ZAR_CALLS(X)                                                                                           \
    X(DcOpen) X(DcOpenEx) X(DcClose) X(DcInitialize) X(DereferenceObject) X(ExInitializeExceptionHandler) \
    X(ExGetExceptionPacket)
// ZARDLL_CALLS expands the ZAR_CALLS list into one member per export. The same expansion must also
// supply the Load, Unload and module that the tests use, since the struct declares nothing else.
struct ZarDll {
    ZARDLL_CALLS(ZAR_CALLS)
};

// The section as another program of the machine sees it.
class SectionView {
public:
    // OpenFileMappingA only opens an existing section and never creates one, so Mapped() is false
    // when no program holds the library's section. The view covers ZAR_SHARED_VIEW_SIZE bytes.
    SectionView()
    {
        mapping_ = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, ZAR_SHARED_SECTION_NAME);
        if (mapping_) view_ = MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, ZAR_SHARED_VIEW_SIZE);
    }
    // Either handle may be null when the constructor's open or map failed, so each release is
    // guarded. The view is unmapped before the mapping handle is closed.
    ~SectionView()
    {
        if (view_) UnmapViewOfFile(view_);
        if (mapping_) CloseHandle(mapping_);
    }
    // Copying is deleted so two destructors never unmap or close the same view and handle.
    SectionView(const SectionView&) = delete;
    SectionView& operator=(const SectionView&) = delete;
    bool Mapped() const { return view_ != nullptr; }
    // Precondition: the view is mapped. Board() dereferences ZarSharedBoard's result without
    // checking, so a board number must stay below ZAR_DLL_MAX_BOARDS.
    ZAR_BOARD_SHARED& Board(uint32_t board) { return *ZarSharedBoard(view_, board); }

private:
    HANDLE mapping_ = nullptr;
    void* view_ = nullptr;
};

// Board 0 uses the bare key. Any other board appends its decimal number, so board 7 reads
// "...\Parameters7".
std::string KeyOf(uint32_t board) { return board ? kParameters + std::to_string(board) : kParameters; }

// The result is ignored, because deleting a key that is already absent leaves the state the tests
// want.
void RemoveParameters(uint32_t board) { RegDeleteKeyA(HKEY_LOCAL_MACHINE, KeyOf(board).c_str()); }

// The key is created if it is missing. The ASSERT_EQ returns from this helper only, so the calling
// test goes on after a failure.
void WriteParameter(uint32_t board, const char* name, DWORD value)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, KeyOf(board).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

// The value, or -1 when the key or the value is missing.
long ReadParameter(uint32_t board, const char* name)
{
    HKEY key = nullptr;
    // A missing key and a missing value both give -1. The value's registry type is read but never
    // checked.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, KeyOf(board).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return -1;
    DWORD value = 0, size = sizeof value, type = 0;
    const LSTATUS read = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    return read == ERROR_SUCCESS ? long(value) : -1;
}

bool EventExists(const std::string& name)
{
    // The event is opened with SYNCHRONIZE only to learn whether it exists, and the handle is
    // closed at once.
    HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, name.c_str());
    if (event) CloseHandle(event);
    return event != nullptr;
}

class ZarDllTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The orders are reset and the file-system link is turned on before the library loads, so
        // no test inherits another test's fake-board orders.
        fakeboard::ResetOrders();
        fakeboard::SetFileSystemLink(true);
        ASSERT_TRUE(dll.Load(ZARDLL_PATH)) << "ZarDll did not load: error " << GetLastError();
    }
    // Unloading at the end drops this process's mapping of the section, so the next test's load
    // starts from a fresh section.
    void TearDown() override { dll.Unload(); }

    // Unloaded and loaded again: with no other user, a fresh section.
    void Reload()
    {
        dll.Unload();
        ASSERT_TRUE(dll.Load(ZARDLL_PATH));
    }

    ZarDll dll;
};

TEST_F(ZarDllTest, FirstOpenWithoutAParametersKeyTakes525LinesAndWritesNoKey)
{
    // Board 0's key is removed so the open runs on its defaults only.
    RemoveParameters(0);
    ZAR_BOARD board = nullptr;
    ASSERT_EQ(dll.DcOpen(0, &board), ZAR_OK);
    EXPECT_EQ(board->Board, 0u);
    EXPECT_NE(board->BoardDevice, 0xFFFFFFFFu);
    EXPECT_NE(board->FileSystemDevice, 0xFFFFFFFFu);
    // The view is taken after the open, so it sees what the open wrote into board 0's shared
    // record.
    SectionView section;
    ASSERT_TRUE(section.Mapped());
    ZAR_BOARD_SHARED& r = section.Board(0);
    // With no key, board 0 takes the 525-line standard. Its line and timing fields match the 525
    // row of VideoFieldsOfEachStandard.
    EXPECT_EQ(r.Standard, 525u);
    EXPECT_EQ(r.FrameLines, 486u);
    EXPECT_EQ(r.FieldLines, 243u);
    EXPECT_EQ(r.FrameMicroseconds, 33367u);
    // OverBudget defaults to 30 when no value exists, the same as the -1 row of the next test.
    EXPECT_EQ(r.OverBudget, 30u);
    EXPECT_EQ(r.SystemPrefsBatch, 32u);
    EXPECT_GE(r.BoardState, uint32_t(ZAR_SHARED_STATE_FIRMWARE));
    EXPECT_EQ(r.Capabilities & ZAR_CAP_BASE, uint32_t(ZAR_CAP_BASE));
    EXPECT_EQ(r.IoBoardPresent, 1u) << "the machine carries the digital-I/O option";
    EXPECT_EQ(r.MixDve[3], 7u);
    EXPECT_EQ(r.MixEffects[8], 0xC00000u);
    EXPECT_EQ(r.MediaDriveLetter, 'P');
    // -1 means the open read its defaults without creating the Parameters key.
    EXPECT_EQ(ReadParameter(0, "AllowDataOverruns"), -1) << "no key was made";
    EXPECT_TRUE(EventExists("ZarEventAudioDmaOneShotRecord0"));
    EXPECT_EQ(dll.DcClose(board), ZAR_OK);
    // A second close of the same handle is refused, because the first close already ended the
    // handle.
    EXPECT_EQ(dll.DcClose(board), ZAR_E_BAD_HANDLE);
}

TEST_F(ZarDllTest, AllowDataOverrunsIsWrittenOnceAndCapsTheOverBudgetWithIt)
{
    // overBudget is the value written before the open (-1 writes none). allowStored writes
    // AllowDataOverruns as 0. shared is the OverBudget expected in the section, and stored is the
    // registry value expected after. For example, 45 without the allowance is capped to 30 in both
    // places, 25 stays 25, and 45 with the allowance stays 45.
    struct Case {
        long overBudget;  // -1: no value
        bool allowStored;
        uint32_t shared;
        long stored;
    } cases[] = {
        {45, false, 30, 30}, {31, false, 30, 30}, {30, false, 30, 30},
        {25, false, 25, 25}, {-1, false, 30, -1}, {45, true, 45, 45},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("OverBudget " + std::to_string(c.overBudget) + (c.allowStored ? ", allowed" : ""));
        // Board 1's key is removed on every pass so one case's values never carry into the next.
        RemoveParameters(1);
        // Standard 625 is written on every pass, so FrameLines must come out as 576.
        WriteParameter(1, "Standard", 625);
        if (c.overBudget >= 0) WriteParameter(1, "OverBudget", DWORD(c.overBudget));
        if (c.allowStored) WriteParameter(1, "AllowDataOverruns", 0);
        // Reloading gives each case a fresh section, so the open reads this case's registry values
        // instead of finding board 1 already set up.
        Reload();
        ZAR_BOARD board = nullptr;
        ASSERT_EQ(dll.DcOpen(1, &board), ZAR_OK);
        SectionView section;
        EXPECT_EQ(section.Board(1).OverBudget, c.shared);
        EXPECT_EQ(section.Board(1).Standard, 625u);
        EXPECT_EQ(section.Board(1).FrameLines, 576u);
        EXPECT_EQ(ReadParameter(1, "OverBudget"), c.stored);
        // When AllowDataOverruns is absent the open writes 1. A stored 0 is left as it is.
        EXPECT_EQ(ReadParameter(1, "AllowDataOverruns"), c.allowStored ? 0 : 1);
        EXPECT_EQ(dll.DcClose(board), ZAR_OK);
    }
    // Board 1's key is removed so later tests see no leftover parameters.
    RemoveParameters(1);
}

TEST_F(ZarDllTest, AFailedOpenGivesItsCodeAndMinusOneInTheHandle)
{
    // driverState is the state the fake board's driver reports. allFail makes every fake-board
    // request fail. presetState is written into the shared BoardState before the open, which lets
    // the last two cases start from a state the open must honour.
    struct Case {
        const char* what;
        uint32_t board;
        uint32_t driverState;
        bool allFail;
        uint32_t presetState;
        int32_t result;
    } cases[] = {
        {"board number 10", 10, 2, false, 0, ZAR_E_BAD_ARGUMENT},
        {"no device", 5, 2, false, 0, ZAR_E_NO_DEVICE},
        {"driver: no board", kFakeBoard, ZAR_BOARD_STATE_NONE, false, 0, ZAR_E_NO_BOARD},
        {"driver: bridge only", kFakeBoard, ZAR_BOARD_STATE_BRIDGE_ONLY, false, 0, ZAR_E_BOARD_UNKNOWN},
        {"board unavailable", kFakeBoard, 2, true, ZAR_SHARED_STATE_UNAVAILABLE, ZAR_E_BOARD_UNAVAILABLE},
        {"never initialised", kFakeBoard, 2, true, ZAR_SHARED_STATE_NEVER, ZAR_E_NO_DEVICE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reload();
        // The orders are reset after the Reload so only this case's orders apply to the open.
        fakeboard::ResetOrders();
        fakeboard::orders.boardState = c.driverState;
        SectionView section;
        ASSERT_TRUE(section.Mapped());
        // The guard keeps board 10, which lies past ZAR_DLL_MAX_BOARDS, from being indexed in the
        // shared view.
        if (c.board < ZAR_DLL_MAX_BOARDS) section.Board(c.board).BoardState = c.presetState;
        fakeboard::orders.allFail = c.allFail;
        ZAR_BOARD board = nullptr;
        EXPECT_EQ(dll.DcOpen(c.board, &board), c.result);
        // A failed open writes ZAR_INVALID_BOARD into the handle instead of leaving it nullptr.
        // DcOpenEx must give the same code as DcOpen in each case.
        EXPECT_EQ(board, ZAR_INVALID_BOARD);
        EXPECT_EQ(dll.DcOpenEx(c.board, &board), c.result);
        EXPECT_EQ(board, ZAR_INVALID_BOARD);
    }
    // A null pointer for the handle is refused as a bad argument.
    EXPECT_EQ(dll.DcOpen(0, nullptr), ZAR_E_BAD_ARGUMENT);
}

// ZarDcInitialize on an open handle: mode 0 only asks what is loaded and
// records it, mode 1 programs and sets the board up after, any other mode
// is refused before a request; a board the driver does not have fails
// whatever the mode. After each, the next open of the board works.
TEST_F(ZarDllTest, InitializeChecksOrProgramsTheFirmwareByItsMode)
{
    struct Case {
        const char* what;
        // reportAnswer is what the board reports as loaded: 0 means nothing, 1 means the firmware,
        // and 3 means the firmware with the DVE, as the rows show.
        uint32_t mode, driverState, reportAnswer;
        int32_t result;
        uint32_t state;  // the shared board state after; 0: as before
        bool programmed;
    } cases[] = {
        {"mode 0, loaded", 0, ZAR_BOARD_STATE_BOARD, 1, ZAR_OK, ZAR_SHARED_STATE_FIRMWARE, false},
        {"mode 0, loaded with the DVE", 0, ZAR_BOARD_STATE_BOARD, 3, ZAR_OK, ZAR_SHARED_STATE_FIRMWARE_DVE, false},
        {"mode 0, nothing loaded", 0, ZAR_BOARD_STATE_BOARD, 0, ZAR_E_FIRMWARE, 0, false},
        {"mode 1", 1, ZAR_BOARD_STATE_BOARD, 1, ZAR_OK, ZAR_SHARED_STATE_FIRMWARE, true},
        {"mode 2", 2, ZAR_BOARD_STATE_BOARD, 1, ZAR_E_BAD_ARGUMENT, 0, false},
        {"mode 0, no board", 0, ZAR_BOARD_STATE_NONE, 1, ZAR_E_DRIVER, ZAR_SHARED_STATE_NO_BOARD, false},
        {"mode 1, bridge only", 1, ZAR_BOARD_STATE_BRIDGE_ONLY, 1, ZAR_E_DRIVER, ZAR_SHARED_STATE_BRIDGE_ONLY, false},
    };
    // One view serves all cases. There is no Reload here, so each case starts from the section the
    // previous case left.
    SectionView section;
    ASSERT_TRUE(section.Mapped());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fakeboard::ResetOrders();
        ZAR_BOARD board = nullptr;
        // The open runs with the default orders so it succeeds before this case's driver state and
        // report are ordered.
        ASSERT_EQ(dll.DcOpen(kFakeBoard, &board), ZAR_OK);
        section.Board(kFakeBoard).BoardState = 77;  // none of the states: shows what the call wrote
        // Resetting here drops the requests the open made, so Codes and CountOf count only what
        // DcInitialize sends.
        fakeboard::ResetOrders();
        fakeboard::orders.boardState = c.driverState;
        fakeboard::orders.reportAnswer = c.reportAnswer;
        EXPECT_EQ(dll.DcInitialize(board, c.mode), c.result);
        EXPECT_EQ(section.Board(kFakeBoard).BoardState, c.state ? c.state : 77u);
        if (c.mode > 1) {
            // A mode above 1 is refused before any request reaches the board.
            EXPECT_TRUE(fakeboard::Codes().empty());
        }
        // IOCTL_ZAR_POST_FPGA_INIT is sent only when mode 1 programs a board the driver has.
        EXPECT_EQ(fakeboard::CountOf(IOCTL_ZAR_POST_FPGA_INIT), c.programmed ? 1u : 0u);
        EXPECT_EQ(dll.DcClose(board), ZAR_OK);
        // The orders are reset and the board opened again. A success here shows that no initialise
        // outcome, failed or not, blocks the board's next open.
        fakeboard::ResetOrders();
        ZAR_BOARD next = nullptr;
        EXPECT_EQ(dll.DcOpen(kFakeBoard, &next), ZAR_OK);
        EXPECT_EQ(dll.DcClose(next), ZAR_OK);
    }
}

TEST_F(ZarDllTest, AFirmwareThatCannotBeProgrammedIsReportedAndLeavesNoProgrammingState)
{
    fakeboard::orders.reportAnswer = 0;  // nothing loaded: the open programs it
    // Each message box is answered IDOK without a user, and every box is recorded for
    // TakeAnsweredMessageBoxes.
    user::script::AnswerMessageBoxes(IDOK);
    struct Case {
        bool requestFails;
        uint32_t programAnswer;
    } cases[] = {{true, 1}, {false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requestFails ? "the request fails" : "no firmware after it");
        fakeboard::orders.firmwareFails = c.requestFails;
        fakeboard::orders.programAnswer = c.programAnswer;
        ZAR_BOARD board = nullptr;
        EXPECT_EQ(dll.DcOpen(kFakeBoard, &board), ZAR_E_FIRMWARE);
        EXPECT_EQ(board, ZAR_INVALID_BOARD);
        SectionView section;
        // A failed programming must not leave the shared state at PROGRAMMING.
        EXPECT_NE(section.Board(kFakeBoard).BoardState, uint32_t(ZAR_SHARED_STATE_PROGRAMMING));
        const auto boxes = user::script::TakeAnsweredMessageBoxes();
        // Exactly one box appears for each failed open.
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, "Firmware programming failed.");
        // 0xF0 masks the icon bits of the box type, which must be MB_ICONSTOP.
        EXPECT_EQ(boxes[0].type & 0xF0, UINT(MB_ICONSTOP));
    }
    // The automatic answer is set back to 0 before the success path, which expects no box.
    user::script::AnswerMessageBoxes(0);
    // Once the firmware programs, the same board opens and is set up.
    fakeboard::orders.firmwareFails = false;
    fakeboard::orders.programAnswer = 1;
    ZAR_BOARD board = nullptr;
    ASSERT_EQ(dll.DcOpen(kFakeBoard, &board), ZAR_OK);
    SectionView section;
    EXPECT_EQ(section.Board(kFakeBoard).BoardState, uint32_t(ZAR_SHARED_STATE_FIRMWARE));
    EXPECT_EQ(fakeboard::CountOf(IOCTL_ZAR_POST_FPGA_INIT), 1u);
    // On a good handle mode 2 is still refused, while mode 0 succeeds.
    EXPECT_EQ(dll.DcInitialize(board, 2), ZAR_E_BAD_ARGUMENT);
    EXPECT_EQ(dll.DcInitialize(board, 0), ZAR_OK);
    EXPECT_EQ(dll.DcClose(board), ZAR_OK);
    // After the close, any call with the handle is refused.
    EXPECT_EQ(dll.DcInitialize(board, 0), ZAR_E_BAD_HANDLE);
}

TEST_F(ZarDllTest, TheFirstSetUpSendsEveryTracksLevelMultiplierToTheBoardOnce)
{
    ZAR_BOARD first = nullptr, second = nullptr;
    ASSERT_EQ(dll.DcOpen(kFakeBoard, &first), ZAR_OK);
    // The first open's set-up sends every track's multiplier in a single request. The second open
    // of the same board sends none.
    EXPECT_EQ(fakeboard::CountOf(IOCTL_ZAR_AUD_SET_TRACK_LEVEL_MULT), 1u);
    ASSERT_EQ(dll.DcOpen(kFakeBoard, &second), ZAR_OK);
    EXPECT_EQ(fakeboard::CountOf(IOCTL_ZAR_AUD_SET_TRACK_LEVEL_MULT), 1u) << "the set-up is the first open's";
    for (ZAR_BOARD b : {first, second}) EXPECT_EQ(dll.DcClose(b), ZAR_OK);
}

// Whether another thread (as another process would) takes the named mutex at once.
bool MutexFreeElsewhere(const char* name)
{
    // The probe runs on its own thread because a Win32 mutex is owned per thread. A wait on the
    // calling thread would succeed even while that thread already held the mutex.
    struct Probe {
        const char* name;
        bool free = false;
        static DWORD WINAPI Run(LPVOID p)
        {
            auto* probe = static_cast<Probe*>(p);
            HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, probe->name);
            // If the mutex does not exist, free stays false.
            if (!mutex) return 0;
            const DWORD waited = WaitForSingleObject(mutex, 0);
            // WAIT_ABANDONED counts as free, because the wait still acquired the mutex after its
            // owner ended without releasing it.
            probe->free = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
            // The probe releases the mutex it took so it never holds the board's mutex.
            if (probe->free) ReleaseMutex(mutex);
            CloseHandle(mutex);
            return 0;
        }
    } probe{name};
    HANDLE thread = CreateThread(nullptr, 0, Probe::Run, &probe, 0, nullptr);
    // The caller waits for the thread to finish, so `probe` on this stack outlives every use the
    // thread makes of it.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return probe.free;
}

TEST_F(ZarDllTest, TheFirmwareFailureIsShownWithTheBoardsSetUpMutexFree)
{
    // The board's set-up mutex name ends with the board number.
    const std::string mutex = "KIV_SOLVANE_DLL_BOARD" + std::to_string(kFakeBoard);
    fakeboard::orders.reportAnswer = 0;
    fakeboard::orders.firmwareFails = true;
    // Through the open and through ZarDcInitialize on an open handle.
    for (const bool byInitialize : {false, true}) {
        SCOPED_TRACE(byInitialize ? "ZarDcInitialize" : "ZarDcOpen");
        ZAR_BOARD board = nullptr;
        // On the initialise path the open must succeed first, so the firmware is made to program.
        // Failure is then ordered only for DcInitialize(board, 1).
        if (byInitialize) {
            fakeboard::orders.firmwareFails = false;
            fakeboard::orders.programAnswer = 1;
            ASSERT_EQ(dll.DcOpen(kFakeBoard, &board), ZAR_OK);
            fakeboard::orders.firmwareFails = true;
        }
        std::string said;
        bool freeWhileShown = false;
        // The idle step runs while the box is shown. It reads the box's text control, probes the
        // mutex from another thread, and clicks OK so the call can return.
        user::script::SetIdleSteps({[&](HWND box) {
            said = user::script::Text(GetDlgItem(box, 0xFFFF));
            freeWhileShown = MutexFreeElsewhere(mutex.c_str());
            user::script::Click(GetDlgItem(box, IDOK));
        }});
        if (byInitialize)
            EXPECT_EQ(dll.DcInitialize(board, 1), ZAR_E_FIRMWARE);
        else
            EXPECT_EQ(dll.DcOpen(kFakeBoard, &board), ZAR_E_FIRMWARE);
        // The steps are cleared because the lambda captures locals of this loop pass, and a later
        // box must not run it.
        user::script::ClearIdleSteps();
        EXPECT_EQ(said, "Firmware programming failed.");
        EXPECT_TRUE(freeWhileShown) << "another process's open of the board would wait for the user";
        if (byInitialize) {
            EXPECT_EQ(dll.DcClose(board), ZAR_OK);
        }
    }
}

TEST_F(ZarDllTest, AFirstOpenThatCouldNotCompleteIsDoneByTheNextOpen)
{
    // Without the file-system link the board itself opens, but the set-up cannot finish: no events
    // are made and none are registered.
    fakeboard::SetFileSystemLink(false);
    ZAR_BOARD first = nullptr;
    ASSERT_EQ(dll.DcOpen(kFakeBoard, &first), ZAR_OK);  // the board itself opens
    EXPECT_FALSE(EventExists("ZarEventAudioDmaOneShotRecord7"));
    EXPECT_EQ(fakeboard::CountOf(IOCTL_ZAR_AUD_REGISTER_EVENTS), 0u);
    fakeboard::SetFileSystemLink(true);
    ZAR_BOARD second = nullptr, third = nullptr;
    // With the link back on, the next open, here through DcOpenEx, completes the set-up. The third
    // open finds it already done.
    ASSERT_EQ(dll.DcOpenEx(kFakeBoard, &second), ZAR_OK);
    EXPECT_TRUE(EventExists("ZarEventAudioDmaOneShotRecord7"));
    ASSERT_EQ(dll.DcOpen(kFakeBoard, &third), ZAR_OK);
    // The set-up ran once: the events handed over and the SCSI table read once.
    EXPECT_EQ(fakeboard::CountOf(IOCTL_ZAR_AUD_REGISTER_EVENTS), 1u);
    // All 16 GET_SCSI_DEVICE requests come from the one table read.
    EXPECT_EQ(fakeboard::CountOf(IOCTL_ZAR_GET_SCSI_DEVICE), 16u);
    // Every open gets its own handle, and each one is closed once.
    EXPECT_NE(first, second);
    for (ZAR_BOARD b : {first, second, third}) EXPECT_EQ(dll.DcClose(b), ZAR_OK);
}

TEST_F(ZarDllTest, LumaAdjustLoadsTheInputGammaTableOnlyInsideItsRange)
{
    struct Case {
        // loaded tells whether the proc-amp table was sent, and entry64 is that table's entry 64.
        // For 21 and 0xFFFFFFFF, LumaAdjustInRange gives 10, and 10, like a missing value, loads
        // no table.
        long lumaAdjust;  // -1: no value
        bool loaded;
        int32_t entry64;
    } cases[] = {{12, true, 42}, {0, true, 30}, {10, false, 0}, {21, false, 0}, {-1, false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE("LumaAdjust " + std::to_string(c.lumaAdjust));
        // The key is removed and the library reloaded each pass, so only this case's LumaAdjust
        // reaches the open.
        RemoveParameters(kFakeBoard);
        if (c.lumaAdjust >= 0) WriteParameter(kFakeBoard, "LumaAdjust", DWORD(c.lumaAdjust));
        Reload();
        fakeboard::ResetOrders();
        ZAR_BOARD board = nullptr;
        ASSERT_EQ(dll.DcOpen(kFakeBoard, &board), ZAR_OK);
        EXPECT_EQ(fakeboard::CountOf(IOCTL_ZAR_VIN_LOAD_PROC_AMP_TABLE), c.loaded ? 1u : 0u);
        if (c.loaded) {
            // Each loaded table has 256 entries running from 0 to 127.
            ASSERT_EQ(fakeboard::lastGammaTable.size(), 256u);
            EXPECT_EQ(fakeboard::lastGammaTable[0], 0);
            EXPECT_EQ(fakeboard::lastGammaTable[64], c.entry64);
            EXPECT_EQ(fakeboard::lastGammaTable[255], 127);
        }
        EXPECT_EQ(dll.DcClose(board), ZAR_OK);
    }
    RemoveParameters(kFakeBoard);
}

TEST_F(ZarDllTest, CloseRefusesWhatThisProcessDoesNotHoldOpen)
{
    int local = 0;
    // None of these three values came from an open in this load, so each is refused.
    for (ZAR_BOARD bad : {static_cast<ZAR_BOARD>(nullptr), ZAR_INVALID_BOARD, reinterpret_cast<ZAR_BOARD>(&local)})
        EXPECT_EQ(dll.DcClose(bad), ZAR_E_BAD_HANDLE);
    ZAR_BOARD board = nullptr;
    ASSERT_EQ(dll.DcOpen(0, &board), ZAR_OK);
    // The handle from before the reload is unknown to the newly loaded library.
    Reload();  // the library's connections went with it
    EXPECT_EQ(dll.DcClose(board), ZAR_E_BAD_HANDLE);
}

TEST_F(ZarDllTest, TheSectionIsFreshOnceNoProgramMapsIt)
{
    ZAR_BOARD board = nullptr;
    ASSERT_EQ(dll.DcOpen(0, &board), ZAR_OK);
    {
        SectionView section;
        EXPECT_EQ(section.Board(0).Standard, 525u);
    }
    dll.Unload();
    // With the library unloaded and no view left, the named section no longer exists.
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, ZAR_SHARED_SECTION_NAME), nullptr);
    ASSERT_TRUE(dll.Load(ZARDLL_PATH));
    SectionView section;
    // A fresh section holds zeros in a board's record until that board is opened.
    EXPECT_EQ(section.Board(0).Standard, 0u);
    EXPECT_EQ(section.Board(0).BoardState, 0u);
}

TEST_F(ZarDllTest, ExceptionExportsShareOneQueueAndOneSemaphore)
{
    ZAR_EXCEPTION_PACKET packet{};
    // Before ExInitializeExceptionHandler creates the queue, reading a packet fails with
    // ZAR_E_DRIVER.
    EXPECT_EQ(dll.ExGetExceptionPacket(nullptr, &packet), ZAR_E_DRIVER) << "no queue yet";
    uint32_t first = 0, second = 0;
    EXPECT_EQ(dll.ExInitializeExceptionHandler(nullptr, nullptr), ZAR_E_BAD_ARGUMENT);
    ASSERT_EQ(dll.ExInitializeExceptionHandler(nullptr, &first), ZAR_OK);
    // The board argument makes no difference: a null board and an invalid board get the same
    // value.
    ASSERT_EQ(dll.ExInitializeExceptionHandler(ZAR_INVALID_BOARD, &second), ZAR_OK);
    EXPECT_NE(first, 0u);
    EXPECT_EQ(first, second);
    EXPECT_EQ(dll.ExGetExceptionPacket(nullptr, &packet), ZAR_E_DRIVER) << "an empty queue";
    EXPECT_EQ(dll.ExGetExceptionPacket(nullptr, nullptr), ZAR_E_BAD_ARGUMENT);
    // The value is a waitable handle. A zero-timeout wait times out, so it is not signalled while
    // the queue is empty.
    EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(uintptr_t(first)), 0), WAIT_TIMEOUT);
}

TEST_F(ZarDllTest, OnlyTheExportsAreVisible)
{
    // Internal names, including a mangled C++ member, must not resolve from outside the library.
    for (const char* hidden : {"ZarApp", "ZarSharedView", "SendDeviceRequest", "_ZN14CHandleObject7ReleaseEv"})
        EXPECT_EQ(GetProcAddress(dll.module, hidden), nullptr) << hidden;
    // DereferenceObject refuses values that name no object of its own.
    EXPECT_EQ(dll.DereferenceObject(0), ZAR_E_BAD_HANDLE);
    EXPECT_EQ(dll.DereferenceObject(0x10000), ZAR_E_BAD_HANDLE);
}

// The names of the export table.
std::set<std::string> TableNames()
{
// Each row of ZAR_EXPORT_TABLE becomes its name as a string literal, and the row's other columns
// are dropped.
#define ZAR_NAME_ROW(group, name, shape, Record, Older) #name,
    return {ZAR_EXPORT_TABLE(ZAR_NAME_ROW)};
#undef ZAR_NAME_ROW
}

// The defined global names of a 32-bit shared object's dynamic symbol
// table, read from the file as the dynamic loader reads it.
std::set<std::string> DynamicSymbols(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    // The whole file is read. An unreadable file gives an empty string, and so an empty set.
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> names;
    // A file shorter than an ELF header yields no names.
    if (file.size() < sizeof(Elf32_Ehdr)) return names;
    Elf32_Ehdr header;
    std::memcpy(&header, file.data(), sizeof header);
    // The section header table is copied from e_shoff, with e_shnum entries.
    std::vector<Elf32_Shdr> sections(header.e_shnum);
    std::memcpy(sections.data(), file.data() + header.e_shoff, header.e_shnum * sizeof(Elf32_Shdr));
    for (const Elf32_Shdr& section : sections) {
        if (section.sh_type != SHT_DYNSYM) continue;
        // A dynamic symbol section's sh_link indexes its string table, and each st_name is an
        // offset into that table.
        const char* strings = file.data() + sections[section.sh_link].sh_offset;
        for (uint32_t i = 0; i < section.sh_size / sizeof(Elf32_Sym); ++i) {
            Elf32_Sym symbol;
            std::memcpy(&symbol, file.data() + section.sh_offset + i * sizeof symbol, sizeof symbol);
            const int binding = ELF32_ST_BIND(symbol.st_info);
            // Undefined (imported) symbols and local symbols are skipped, so only the names the
            // object defines for others count.
            if (symbol.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK)) continue;
            names.insert(strings + symbol.st_name);
        }
    }
    return names;
}

TEST(ZarDllSymbols, TheDynamicSymbolTableHoldsExactlyTheTablesNames)
{
    const std::set<std::string> table = TableNames();
    // The table holds 281 names, and the library's dynamic symbols must equal them exactly: none
    // extra and none missing.
    EXPECT_EQ(table.size(), 281u);
    EXPECT_EQ(DynamicSymbols(ZARDLL_PATH), table);
}

TEST_F(ZarDllTest, AProgramResolvingEveryExportByNameBindsAllOfThem)
{
    size_t bound = 0;
    for (const std::string& name : TableNames()) {
        EXPECT_NE(GetProcAddress(dll.module, name.c_str()), nullptr) << name;
        // The bool adds 1 for each name that resolves, so the total must reach all 281.
        bound += GetProcAddress(dll.module, name.c_str()) != nullptr;
    }
    EXPECT_EQ(bound, 281u);
}

}  // namespace

// The Optimize Volume page: the checks of each file's location and of the
// whole range list, the progress display's arithmetic, and the page on a
// simulated board whose drives 0 and 1 make the media volume "Media": its
// volume list, its block map drawn by the hosted control, and a run of the
// optimiser to its end.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cpl/applet_strings.h"
#include "cpl/sheet/board_context.h"
#include "cpl/sheet/optimize_volume_page.h"
#include "sim/board.h"
#include "sim/scsi_disk.h"
#include "tests/cpl/applet_machine.h"
#include "tests/cpl/controls_seen.h"
#include "tests/cpl/picture_text.h"
#include "tests/cpl/disk_pages_machine.h"

namespace {

using appletmachine::RunPage;
namespace script = user::script;

const char kMachine[] = "cpl-optimize";
const bool registered = appletmachine::Register(kMachine, diskpages::Drives());

ZAR_FILE_LOCATION Sound()
{
    ZAR_FILE_LOCATION w{};
    w.EntryBlock = 2000, w.EntryBlocks = 2;
    w.VideoDataFirst = 3000, w.VideoDataBlocks = 500;
    w.VideoTableFirst = 3500, w.VideoTableBlocks = 4;
    return w;
}

TEST(OptimizeVolumeChecks, EachFileLocationIsCheckedForWhatCannotBeRight)
{
    struct Case {
        const char* what;
        void (*change)(ZAR_FILE_LOCATION&);
        bool problem;
    };
    const Case cases[] = {
        {"a sound file", [](ZAR_FILE_LOCATION&) {}, false},
        {"fill data without a fill index", [](ZAR_FILE_LOCATION& w) { w.VideoTableFirst = 0, w.VideoTableBlocks = 0; }, true},
        {"a fill index without fill data", [](ZAR_FILE_LOCATION& w) { w.VideoDataFirst = 0, w.VideoDataBlocks = 0; }, true},
        {"fill data of a negative size", [](ZAR_FILE_LOCATION& w) { w.VideoDataBlocks = 0x80000000u; }, true},
        {"a fill index too large", [](ZAR_FILE_LOCATION& w) { w.VideoTableBlocks = 0x2000001; }, true},
        {"key data of a negative size", [](ZAR_FILE_LOCATION& w) { w.AlphaDataFirst = 4000, w.AlphaDataBlocks = 0xFFFFFFFF; }, true},
        {"a key index too large", [](ZAR_FILE_LOCATION& w) { w.AlphaTableFirst = 4000, w.AlphaTableBlocks = 0x2000001; }, true},
        {"no file entry", [](ZAR_FILE_LOCATION& w) { w.EntryBlock = 0; }, true},
        {"a file entry of one block", [](ZAR_FILE_LOCATION& w) { w.EntryBlocks = 1; }, true},
        {"fill data past the drive", [](ZAR_FILE_LOCATION& w) { w.VideoDataBlocks = 7001; }, true},
        {"fill data to the drive's end", [](ZAR_FILE_LOCATION& w) { w.VideoDataBlocks = 7000; }, false},
        {"an index whose end wraps 32 bits", [](ZAR_FILE_LOCATION& w) { w.VideoTableFirst = 0xFFFFFFF0u, w.VideoTableBlocks = 0x20; }, true},
    };
    for (const Case& c : cases) {
        ZAR_FILE_LOCATION w = Sound();
        c.change(w);
        EXPECT_EQ(FileLocationHasProblem(w, 10000), c.problem) << c.what;
    }
}

TEST(OptimizeVolumeChecks, RangesMustNotOverlapAndMustEndByTheAllocatorsTop)
{
    std::vector<MapRange> apart = {{4, 5000, 2}, {0, 1024, 100}, {2, 1124, 10}};
    EXPECT_FALSE(RangeListHasProblem(apart, 8000));
    EXPECT_EQ(apart[0].start, 1024u) << "sorted by start";
    std::vector<MapRange> overlapping = {{0, 1024, 100}, {0, 1100, 100}};
    EXPECT_TRUE(RangeListHasProblem(overlapping, 8000));
    std::vector<MapRange> toTheTop = {{0, 7000, 1001}};
    EXPECT_FALSE(RangeListHasProblem(toTheTop, 8000)) << "the last range may end at the top + 1";
    std::vector<MapRange> pastTheTop = {{0, 7000, 1002}};
    EXPECT_TRUE(RangeListHasProblem(pastTheTop, 8000));
    std::vector<MapRange> wrapping = {{0, 0xFFFFFF00u, 0x200}};
    EXPECT_TRUE(RangeListHasProblem(wrapping, 0xFFFFFFF0u));
}

TEST(OptimizeVolumeChecks, AFinishedMoveIsNotCountedTwiceInTheTotal)
{
    ZAR_OPTIMIZE_PROGRESS p{};
    std::memcpy(p.Folder, u"P:\\KIV\\Media\\Clips", sizeof u"P:\\KIV\\Media\\Clips");
    std::memcpy(p.File, u"take.kiv", sizeof u"take.kiv");
    p.Blocks = 200, p.Done = 50, p.Total = 1000, p.Moved = 300;
    OptimizeProgressView view = ViewOfProgress(p);
    EXPECT_EQ(view.current, 500u);
    EXPECT_EQ(view.total, 400u) << "100 of the current move and 300 moved";
    EXPECT_EQ(view.file, "P:\\KIV\\Media\\Clips\\take.kiv");
    p.Done = 100, p.Moved = 500;  // the move ended and counts among the moved blocks
    view = ViewOfProgress(p);
    EXPECT_EQ(view.current, 1000u);
    EXPECT_EQ(view.total, 500u);
    p.Total = 0, p.Moved = 0, p.Done = 0;
    EXPECT_EQ(ViewOfProgress(p).total, 0u) << "an empty run divides by 1";
    EXPECT_EQ(PercentText(0), "0.0%");
    EXPECT_EQ(PercentText(1000), "100.0%");
    EXPECT_EQ(PercentText(5), "0.5%");
}

class OptimizeVolumePage : public ::testing::Test {
protected:
    void SetUp() override
    {
        appletmachine::Select(0);
        // The pages' own templates go with the applet's module.
        SetAppletModule(appletmachine::Module());
        diskpages::RegisterDriveMap();
        diskpages::EnsureMediaVolume();
        script::AnswerMessageBoxes(IDOK);
    }
    void TearDown() override
    {
        script::AnswerMessageBoxes(0);
        CoUninitialize();
    }
};

// Runs the page's messages until 'done' holds (at most ten virtual seconds).
template <typename Done>
bool PumpUntil(Done done)
{
    for (int i = 0; i < 1000 && !done(); ++i) {
        script::Pump();
        Sleep(10);
    }
    return done();
}

// The drive map as the page drew it: 'read' gets its device context and
// its client rectangle (rows of cells 4 pixels high from y = 2).
template <typename Read>
void ReadMap(HWND page, Read read)
{
    HWND map = GetDlgItem(page, CPpOptimizeVolume::kMap);
    UpdateWindow(map);
    HDC dc = GetDC(map);
    RECT r;
    GetClientRect(map, &r);
    read(dc, r);
    ReleaseDC(map, dc);
}

TEST_F(OptimizeVolumePage, ListsTheVolumeAndDrawsItsMapFromAnEmptyScan)
{
    CPpOptimizeVolume page;
    RunPage(page, {[&](HWND hwnd) {
        ASSERT_TRUE(PumpUntil([&] { return !page.Scanning(); }));
        EXPECT_EQ(script::Text(GetDlgItem(hwnd, CPpOptimizeVolume::kVolumeCombo)), "Media");
        EXPECT_EQ(script::Text(GetDlgItem(hwnd, CPpOptimizeVolume::kLevelCombo)), "Full");
        EXPECT_EQ(SendDlgItemMessageA(hwnd, CPpOptimizeVolume::kLevelCombo, CB_GETCOUNT, 0, 0), 3);
        EXPECT_TRUE(page.Map().Hosted());
        EXPECT_TRUE(page.Ranges().empty());
        EXPECT_FALSE(page.ProblemsFound());
        EXPECT_TRUE(IsWindowEnabled(GetDlgItem(hwnd, CPpOptimizeVolume::kOptimize)));
        EXPECT_TRUE(IsWindowEnabled(GetDlgItem(hwnd, CPpOptimizeVolume::kRefresh)));
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(hwnd, CPpOptimizeVolume::kAbort)));
        EXPECT_FALSE(IsWindowVisible(GetDlgItem(hwnd, CPpOptimizeVolume::kFilesInUse)));
        // The volume combo's label stands whole in the picture.
        HWND label = nullptr;
        for (HWND c = GetWindow(hwnd, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
            if (script::Text(c) == "Volume &Name:") label = c;
        ASSERT_NE(label, nullptr);
        EXPECT_TRUE(picturetext::WindowShowsText(label, "Volume &Name:"));
        // The map: the stored grey background, the leading system area blue,
        // the empty volume black.
        ReadMap(hwnd, [](HDC dc, const RECT& r) {
            EXPECT_EQ(GetPixel(dc, 1, 1) & 0xFFFFFF, 0x808080u);
            EXPECT_EQ(GetPixel(dc, 3, 2) & 0xFFFFFF, 0xFF0000u);
            const int middleRow = (r.bottom - 4) / 4 / 2;
            EXPECT_EQ(GetPixel(dc, r.right / 2, 2 + 4 * middleRow) & 0xFFFFFF, 0x000000u);
        });
    }});
    EXPECT_TRUE(script::TakeAnsweredMessageBoxes().empty());
}

// Changing to a board without a volume leaves no map of the board before
// and nothing to optimise.
TEST_F(OptimizeVolumePage, ABoardWithoutAVolumeDrawsNoMapAndCannotBeOptimised)
{
    CPpOptimizeVolume page;
    RunPage(page, {[&](HWND hwnd) {
        ASSERT_TRUE(PumpUntil([&] { return !page.Scanning(); }));
        ASSERT_TRUE(IsWindowEnabled(GetDlgItem(hwnd, CPpOptimizeVolume::kOptimize)));
        appletmachine::Select(1);
        page.Refresh();
        ASSERT_TRUE(PumpUntil([&] { return !page.Scanning(); }));
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(hwnd, CPpOptimizeVolume::kOptimize)));
        ReadMap(hwnd, [](HDC dc, const RECT& r) {
            const int middleRow = (r.bottom - 4) / 4 / 2;
            EXPECT_EQ(GetPixel(dc, r.right / 2, 2 + 4 * middleRow) & 0xFFFFFF, 0x808080u) << "the background, no cells";
            EXPECT_EQ(GetPixel(dc, 3, 2) & 0xFFFFFF, 0x808080u) << "no system area either";
        });
        appletmachine::Select(0);
        page.Refresh();
        ASSERT_TRUE(PumpUntil([&] { return !page.Scanning(); }));
        EXPECT_TRUE(IsWindowEnabled(GetDlgItem(hwnd, CPpOptimizeVolume::kOptimize))) << "board 0's volume again";
    }});
    script::TakeAnsweredMessageBoxes();
}

TEST_F(OptimizeVolumePage, AnOptimisationRunsWithProgressToItsCompletionAndScansAgain)
{
    CPpOptimizeVolume page;
    RunPage(page, {[&](HWND hwnd) {
        ASSERT_TRUE(PumpUntil([&] { return !page.Scanning(); }));
        SendMessageA(hwnd, WM_COMMAND, MAKEWPARAM(CPpOptimizeVolume::kOptimize, BN_CLICKED),
                     LPARAM(GetDlgItem(hwnd, CPpOptimizeVolume::kOptimize)));
        EXPECT_TRUE(page.Optimizing());
        EXPECT_TRUE(IsWindowEnabled(GetDlgItem(hwnd, CPpOptimizeVolume::kAbort)));
        for (int id : {CPpOptimizeVolume::kOptimize, CPpOptimizeVolume::kRefresh, CPpOptimizeVolume::kVolumeCombo,
                       CPpOptimizeVolume::kLevelCombo})
            EXPECT_FALSE(IsWindowEnabled(GetDlgItem(hwnd, id))) << id;
        ASSERT_TRUE(PumpUntil([&] { return !page.Optimizing(); }));
        ASSERT_TRUE(PumpUntil([&] { return !page.Scanning(); }));
        const std::string line = script::Text(GetDlgItem(hwnd, CPpOptimizeVolume::kFileLine));
        EXPECT_EQ(line.substr(line.size() - 6), " Done.") << line;
        EXPECT_TRUE(IsWindowEnabled(GetDlgItem(hwnd, CPpOptimizeVolume::kOptimize)));
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(hwnd, CPpOptimizeVolume::kAbort)));
        // The progress as the screen shows it: both percentages and the
        // "Total:" beside its own, each whole, as the run left them and at
        // the widest the progress writes; then after the next rescan.
        EXPECT_NE(script::Text(GetDlgItem(hwnd, CPpOptimizeVolume::kTotalPercent)), "");
        EXPECT_EQ(controlsseen::Unseen(hwnd, "optimized"), std::vector<std::string>{});
        for (int id : {CPpOptimizeVolume::kFilePercent, CPpOptimizeVolume::kTotalPercent})
            SetDlgItemTextA(hwnd, id, PercentText(1000).c_str());
        EXPECT_EQ(controlsseen::Unseen(hwnd, "optimized-widest"), std::vector<std::string>{});
        SendMessageA(hwnd, WM_COMMAND, MAKEWPARAM(CPpOptimizeVolume::kRefresh, BN_CLICKED),
                     LPARAM(GetDlgItem(hwnd, CPpOptimizeVolume::kRefresh)));
        ASSERT_TRUE(PumpUntil([&] { return !page.Scanning(); }));
        EXPECT_EQ(controlsseen::Unseen(hwnd, "optimized-rescanned"), std::vector<std::string>{});
    }});
    const auto boxes = script::TakeAnsweredMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Optimization Complete");
}

TEST_F(OptimizeVolumePage, ARescanDuringAScanWaitsForTheWorkerAndLeavesNoneBehind)
{
    CPpOptimizeVolume page;
    RunPage(page, {[&](HWND hwnd) {
        // Each refresh stops the last worker (which may be inside a sent
        // message) before starting the next.
        for (int i = 0; i < 3; ++i)
            SendMessageA(hwnd, WM_COMMAND, MAKEWPARAM(CPpOptimizeVolume::kVolumeCombo, CBN_SELCHANGE), 0);
        ASSERT_TRUE(PumpUntil([&] { return !page.Scanning(); }));
        EXPECT_TRUE(IsWindowEnabled(GetDlgItem(hwnd, CPpOptimizeVolume::kRefresh)));
    }});
    EXPECT_FALSE(page.Scanning());
}

TEST_F(OptimizeVolumePage, TheSiblingQueryOfAFormatListsTheVolumesAgainAndLetsOthersAnswer)
{
    CPpOptimizeVolume page;
    RunPage(page, {[&](HWND hwnd) {
        SendDlgItemMessageA(hwnd, CPpOptimizeVolume::kVolumeCombo, CB_RESETCONTENT, 0, 0);
        EXPECT_EQ(SendMessageA(hwnd, PSM_QUERYSIBLINGS, 0, 0), 0);
        EXPECT_EQ(script::Text(GetDlgItem(hwnd, CPpOptimizeVolume::kVolumeCombo)), "Media");
        PumpUntil([&] { return !page.Scanning(); });
    }});
}

TEST_F(OptimizeVolumePage, TheMapShowsEachFilesRangesAndAnAbortEndsTheRunAfterTheCurrentFile)
{
    // Three files with a gap where the first one was: the optimiser has
    // two files to move.
    ASSERT_TRUE(CreateDirectoryA("P:\\KIV\\Media\\Takes", nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    Drive drive;
    ASSERT_TRUE(drive.Open());
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(MakeMediaFile(drive, "P:\\KIV\\Media\\Takes\\take" + std::to_string(i) + ".kiv", 200,
                                  200 * 16));
    ZAR_FILE_LOCATION gap{};
    ASSERT_EQ(ZarGetFileLocation(Board().current, "P:\\KIV\\Media\\Takes\\take0.kiv", &gap), 0);
    ASSERT_TRUE(DeleteFileA("P:\\KIV\\Media\\Takes\\take0.kiv"));
    // The first move fills the gap; its writes there wait until the abort
    // has been sent, so the run cannot end before it on a host of any speed.
    sim::WriteGate& gate = appletmachine::Hardware().boards[0]->Drive(0)->Gate();
    CPpOptimizeVolume page;
    RunPage(page, {[&](HWND hwnd) {
        ASSERT_TRUE(PumpUntil([&] { return !page.Scanning(); }));
        // Each file: fill data, fill index and its entry.
        ASSERT_EQ(page.Ranges().size(), 6u);
        EXPECT_EQ(page.Ranges()[0].type, 0);
        EXPECT_EQ(page.Ranges()[0].size, 200u * 16);
        EXPECT_EQ(page.Ranges()[1].type, 2);
        EXPECT_EQ(page.Ranges()[2].type, 4);
        EXPECT_EQ(page.Ranges()[2].size, 2u);
        EXPECT_FALSE(page.ProblemsFound());
        ASSERT_TRUE(IsWindowEnabled(GetDlgItem(hwnd, CPpOptimizeVolume::kOptimize)));
        // The map shows fill data (green) somewhere along its rows.
        int green = 0;
        ReadMap(hwnd, [&green](HDC dc, const RECT& r) {
            for (int y = 2; y < r.bottom - 2; y += 4)
                for (int x = 3; x < r.right - 3; ++x) green += (GetPixel(dc, x, y) & 0xFFFFFF) == 0x00FF00;
        });
        EXPECT_GT(green, 0);

        gate.Close(gap.VideoDataFirst, gap.VideoDataBlocks);
        SendMessageA(hwnd, WM_COMMAND, MAKEWPARAM(CPpOptimizeVolume::kOptimize, BN_CLICKED), 0);
        const bool optimizing = page.Optimizing();
        SendMessageA(hwnd, WM_COMMAND, MAKEWPARAM(CPpOptimizeVolume::kAbort, BN_CLICKED), 0);
        const std::string aborting = script::Text(GetDlgItem(hwnd, CPpOptimizeVolume::kFileLine));
        gate.Open();
        ASSERT_TRUE(optimizing);
        EXPECT_EQ(aborting, "Aborting...please wait");
        ASSERT_TRUE(PumpUntil([&] { return !page.Optimizing(); }));
        EXPECT_EQ(script::Text(GetDlgItem(hwnd, CPpOptimizeVolume::kFileLine)), "Aborted");
        PumpUntil([&] { return !page.Scanning(); });
    }});
    gate.Open();
    std::vector<std::string> texts;
    for (const auto& box : script::TakeAnsweredMessageBoxes()) texts.push_back(box.text);
    // The stop is announced when a tick sees it before the end.
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "Optimization aborted");
    if (texts.size() == 2) {
        EXPECT_EQ(texts[0], "Optimization will stop after the current file.");
    }
}

// A volume with a damaged file entry: the damage is written on the drive
// and the file system reads its volumes again, as after a restart. What it
// still offers is checked by the page, which names the problem and keeps
// the optimiser from the volume until the file is gone; an entry whose
// runs cross another file's the file system leaves out itself.
TEST_F(OptimizeVolumePage, ADamagedFileIsReportedAndTheOptimiserWaitsUntilItIsGone)
{
    const std::string folder = "P:\\KIV\\Media\\Damaged";
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    const std::string sound = folder + "\\sound.kiv";
    {
        Drive drive;
        ASSERT_TRUE(drive.Open());
        ASSERT_TRUE(MakeMediaFile(drive, sound, 100, 100 * 16));
    }
    ZAR_FILE_LOCATION kept{};
    ASSERT_EQ(ZarGetFileLocation(Board().current, sound.c_str(), &kept), 0);
    struct Row {
        const char* what;
        void (*harm)(ZAR_FILE_INFO&, const ZAR_FILE_LOCATION& other);
        bool offered;  // the file system still lists the file
    };
    const Row rows[] = {
        {"fill data without a fill index",
         [](ZAR_FILE_INFO& e, const ZAR_FILE_LOCATION&) { e.VideoBodyTableFirst = 0, e.VideoBodyTableBlocks = 0; },
         true},
        {"a fill index without fill data",
         [](ZAR_FILE_INFO& e, const ZAR_FILE_LOCATION&) { e.VideoFirstBlock = 0, e.VideoBlocksPerDrive = 0; }, true},
        {"fill data over another file's",
         [](ZAR_FILE_INFO& e, const ZAR_FILE_LOCATION& other) { e.VideoFirstBlock = other.VideoDataFirst + 8; },
         false},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string broken = folder + "\\broken" + std::to_string(n++) + ".kiv";
        {
            Drive drive;
            ASSERT_TRUE(drive.Open());
            ASSERT_TRUE(MakeMediaFile(drive, broken, 100, 100 * 16));
        }
        ASSERT_NE(diskpages::DamageFileEntry(diskpages::DriveImage(kMachine, 0), broken,
                                             [&](ZAR_FILE_INFO& e) { row.harm(e, kept); }),
                  0u);
        ZAR_FILE_LOCATION w{};
        ASSERT_EQ(ZarGetFileLocation(Board().current, broken.c_str(), &w) == 0, row.offered);

        CPpOptimizeVolume page;
        RunPage(page, {[&](HWND hwnd) {
            ASSERT_TRUE(PumpUntil([&] { return !page.Scanning(); }));
            EXPECT_EQ(page.ProblemsFound(), row.offered);
            EXPECT_EQ(IsWindowEnabled(GetDlgItem(hwnd, CPpOptimizeVolume::kOptimize)) != 0, !row.offered);
            EXPECT_TRUE(IsWindowEnabled(GetDlgItem(hwnd, CPpOptimizeVolume::kRefresh)));
            // The sound file is on the map whatever its neighbour's state.
            const auto& ranges = page.Ranges();
            EXPECT_TRUE(std::any_of(ranges.begin(), ranges.end(), [&](const MapRange& r) {
                return r.type == 0 && r.start == kept.VideoDataFirst;
            }));
            if (!row.offered) return;
            // Gone, the volume can be optimised again.
            ASSERT_TRUE(DeleteFileA(broken.c_str()));
            SendMessageA(hwnd, WM_COMMAND, MAKEWPARAM(CPpOptimizeVolume::kRefresh, BN_CLICKED), 0);
            ASSERT_TRUE(PumpUntil([&] { return !page.Scanning(); }));
            EXPECT_FALSE(page.ProblemsFound());
            EXPECT_TRUE(IsWindowEnabled(GetDlgItem(hwnd, CPpOptimizeVolume::kOptimize)));
        }});
        const auto boxes = script::TakeAnsweredMessageBoxes();
        if (row.offered) {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].text,
                      "Problems were detected with one or more files on this volume.  You must run\n"
                      "the KIV Disk Tool to repair these errors before optimizing.");
        } else {
            EXPECT_TRUE(boxes.empty());
        }
    }
    ASSERT_TRUE(DeleteFileA(sound.c_str()));
}

}  // namespace

#include "demo_control_panel.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "mmddk.h"
#include "platform/user/commctrl.h"
#include "platform/user/script.h"
#include "platform/user/snapshot.h"
#include "platform/user/user.h"

namespace {

constexpr int kBoardTabs = 1241;
constexpr int kInfoReport = 1004;
// The SCSI page's device list and speed-test button.
constexpr int kScsiList = 1108;
constexpr int kSpeedTest = 1103;
constexpr int kPlotFrame = 1113;
// The File System page's first frame number, typed into.
constexpr int kFirstFrame = 1134;
constexpr char kTypedFirstFrame[] = "1234";

// The control-panel messages and record, as the Control Panel has them.
enum : UINT { kInit = 1, kGetCount = 2, kInquire = 3, kDoubleClick = 5 };
struct AppletInfo {
    int icon;
    int name;
    int info;
    LONG_PTR data;
};
using AppletProc = LONG (*)(HWND, UINT, LPARAM, LPARAM);

std::string TabText(HWND tabs, int i)
{
    char text[64] = {};
    TCITEMA item{};
    item.mask = TCIF_TEXT;
    item.pszText = text;
    item.cchTextMax = sizeof text;
    SendMessageA(tabs, TCM_GETITEMA, i, reinterpret_cast<LPARAM>(&item));
    return text;
}

// The build's library folder (next to the tools' folder), where the applet is.
std::string LibraryFolder()
{
    char path[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return std::string();
    return (std::filesystem::path(std::string(path, size_t(n))).parent_path().parent_path() / "lib").string();
}

std::string Slug(std::string text)
{
    for (char& c : text) c = (c == ' ') ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The speed test of the drive at id 0 on the SCSI page and its plot,
// written as the page's tests name it. The button reads "Cancel Test" while
// the worker measures; the sheet's messages run meanwhile. The page's
// default test reads some 400 MB, far more than the demo can wait for on
// the simulated board, so after kSpeedTestWaitMs it is cancelled: the plot
// keeps the samples measured by then and its curve ends where they end.
constexpr int kSpeedTestWaitMs = 15000;

// The picture's pixels as ImageMagick decodes them (a reading of its own,
// not the window layer's): 8-bit RGB rows, top row first.
bool ReadPictureRgb(const std::string& path, int* width, int* height, std::vector<uint8_t>* rgb)
{
    FILE* p = popen(("convert '" + path + "' -depth 8 ppm:- 2>/dev/null").c_str(), "r");
    if (!p) return false;
    int maxValue = 0;
    const bool header = std::fscanf(p, "P6 %d %d %d", width, height, &maxValue) == 3 && std::fgetc(p) != EOF &&
                        *width > 0 && *height > 0 && maxValue == 255;
    if (header) rgb->resize(size_t(*width) * size_t(*height) * 3);
    const bool read = header && std::fread(rgb->data(), 1, rgb->size(), p) == rgb->size();
    pclose(p);
    return read;
}

// Where the blue curve lies in the plot frame at 'frame' of the picture: the
// plot's top edge (its maximum, 30 MB/s) is the frame's row 14 and its
// bottom edge (5 MB/s) row 15 + (frame height - 58); a rate above the
// maximum is drawn on the top edge, one below the minimum on the bottom.
// The curve is inside when every pixel of it lies strictly between them.
void ReadSpeedCurve(const RECT& frame, ControlPanelRun* run)
{
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    if (!ReadPictureRgb(run->speedTestPicture, &width, &height, &rgb)) {
        run->speedTestCurve = "ImageMagick cannot read the picture";
        return;
    }
    constexpr int kTopEdge = 14;
    const int bottomEdge = 15 + int(frame.bottom - frame.top) - 58;
    int top = -1, bottom = -1;
    long count = 0;
    for (int y = std::max(0, int(frame.top)); y < std::min(height, int(frame.bottom)); ++y)
        for (int x = std::max(0, int(frame.left)); x < std::min(width, int(frame.right)); ++x) {
            const uint8_t* px = &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3];
            if (px[2] < 200 || px[0] > 60 || px[1] > 60) continue;
            if (top < 0) top = y - frame.top;
            bottom = y - frame.top;
            ++count;
        }
    if (count == 0) {
        run->speedTestCurve = "no curve in the plot";
        return;
    }
    run->speedTestCurve = std::to_string(count) + " curve pixels, rows " + std::to_string(top) + " to " +
                          std::to_string(bottom) + " of the plot frame (its top edge, 30 MB/s, row " +
                          std::to_string(kTopEdge) + "; its bottom edge, 5 MB/s, row " + std::to_string(bottomEdge) +
                          ")";
    run->speedTestCurveInside = top > kTopEdge && bottom < bottomEdge;
}

void RunSpeedTest(HWND sheet, HWND page, ControlPanelRun* run)
{
    HWND list = GetDlgItem(page, kScsiList);
    HWND button = GetDlgItem(page, kSpeedTest);
    LVITEMA item{};
    item.stateMask = LVIS_SELECTED;
    item.state = LVIS_SELECTED;
    SendMessageA(list, LVM_SETITEMSTATE, 0, reinterpret_cast<LPARAM>(&item));
    SendMessageA(page, WM_COMMAND, MAKEWPARAM(kSpeedTest, BN_CLICKED), reinterpret_cast<LPARAM>(button));
    if (user::script::Text(button) != "Cancel Test") {
        run->speedTestError = "the speed test of SCSI id 0 did not start";
        return;
    }
    for (int waited = 0; waited < kSpeedTestWaitMs && user::script::Text(button) == "Cancel Test"; waited += 10) {
        user::script::Pump();
        Sleep(10);
    }
    user::script::Pump();
    run->speedTestCancelled = user::script::Text(button) == "Cancel Test";
    if (run->speedTestCancelled)
        SendMessageA(page, WM_COMMAND, MAKEWPARAM(kSpeedTest, BN_CLICKED), reinterpret_cast<LPARAM>(button));
    user::script::Pump();
    if (user::script::Text(button) != "Speed Test") {
        run->speedTestError = "the speed test of SCSI id 0 did not stop when cancelled";
        return;
    }
    // The plot frame shows the page's memory bitmap when it paints.
    InvalidateRect(GetDlgItem(page, kPlotFrame), nullptr, FALSE);
    user::script::Pump();
    run->speedTestPicture = user::Snapshot(sheet, "scsi-page-speed-test");
    if (run->speedTestPicture.empty()) {
        run->speedTestError = "the speed-test plot was not written";
        return;
    }
    // The picture is the top-level window's, its origin the window's.
    RECT plot{}, top{};
    GetWindowRect(GetDlgItem(page, kPlotFrame), &plot);
    GetWindowRect(GetAncestor(sheet, GA_ROOT), &top);
    ReadSpeedCurve(RECT{plot.left - top.left, plot.top - top.top, plot.right - top.left, plot.bottom - top.top}, run);
}

}  // namespace

ControlPanelRun RunControlPanel(const std::string& machineFolder)
{
    ControlPanelRun run;
    if (std::getenv("ZAR_DLL_PATH") == nullptr) ::setenv("ZAR_DLL_PATH", LibraryFolder().c_str(), 1);
    HMODULE module = LoadLibraryA("KivControlPanel.cpl");
    if (!module) {
        run.error = "KivControlPanel.cpl could not be loaded";
        return run;
    }
    run.loaded = true;
    auto applet = reinterpret_cast<AppletProc>(reinterpret_cast<void*>(GetProcAddress(module, "CPlApplet")));
    if (!applet) {
        run.error = "KivControlPanel.cpl has no CPlApplet";
        FreeLibrary(module);
        return run;
    }
    user::SetPictureFolder(machineFolder + "/output");
    std::error_code madeOutput;  // a folder that cannot be made fails each picture's own check
    std::filesystem::create_directories(machineFolder + "/output", madeOutput);
    applet(nullptr, kInit, 0, 0);
    const LONG count = applet(nullptr, kGetCount, 0, 0);
    AppletInfo info{};
    applet(nullptr, kInquire, 0, reinterpret_cast<LPARAM>(&info));
    char name[128] = {};
    LoadStringA(reinterpret_cast<HINSTANCE>(module), static_cast<UINT>(info.name), name, sizeof name);
    run.name = name;
    if (count < 1) run.error = "the library offers no applet";
    // A board that fails its set-up brings message boxes before the sheet:
    // they are answered and reported rather than left waiting for a user.
    // Any other modal window the step meets first is closed, so the step
    // stays for the sheet; a second copy covers that case.
    bool sheetSeen = false;
    const user::script::Step workSheet = [&](HWND sheet) {
        if (sheetSeen) return;
        if (!SendMessageA(sheet, PSM_GETTABCONTROL, 0, 0)) {
            if (run.error.empty()) run.error = "\"" + user::script::Text(sheet) + "\" came up before the sheet";
            EndDialog(sheet, IDCANCEL);
            return;
        }
        sheetSeen = true;
        HWND boards = GetDlgItem(sheet, kBoardTabs);
        for (int i = 0; boards && i < int(SendMessageA(boards, TCM_GETITEMCOUNT, 0, 0)); ++i)
            run.tabs.push_back(TabText(boards, i));
        HWND pageTabs = reinterpret_cast<HWND>(SendMessageA(sheet, PSM_GETTABCONTROL, 0, 0));
        const int pages = pageTabs ? int(SendMessageA(pageTabs, TCM_GETITEMCOUNT, 0, 0)) : 0;
        for (int i = 0; i < pages; ++i) {
            SendMessageA(sheet, PSM_SETCURSEL, i, 0);
            user::script::Pump();
            const std::string page = TabText(pageTabs, i);
            run.pages.push_back(page);
            HWND shown = reinterpret_cast<HWND>(SendMessageA(sheet, PSM_GETCURRENTPAGEHWND, 0, 0));
            if (i == 0 && shown) run.infoReport = user::script::Text(GetDlgItem(shown, kInfoReport));
            // The whole sheet drawn again, so the page just made current
            // and the tab strip over it are in the picture.
            RedrawWindow(sheet, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
            const std::string path = user::Snapshot(sheet, "control-panel-" + Slug(page));
            if (!path.empty()) run.pictures.push_back(path);
            if (page == "SCSI" && shown) RunSpeedTest(sheet, shown, &run);
            if (page == "File System" && shown) {
                // Typed as a user types, read back; the sheet's Cancel keeps the stored number.
                HWND edit = GetDlgItem(shown, kFirstFrame);
                SendMessageA(edit, EM_SETSEL, 0, -1);
                user::script::Type(edit, kTypedFirstFrame);
                user::script::Pump();
                run.typedFirstFrame = user::script::Text(edit);
            }
        }
        SendMessageA(sheet, PSM_PRESSBUTTON, PSBTN_CANCEL, 0);
    };
    user::script::SetIdleSteps({workSheet, workSheet});
    user::script::AnswerMessageBoxes(IDOK);
    applet(nullptr, kDoubleClick, 0, info.data);
    user::script::AnswerMessageBoxes(0);
    user::script::ClearIdleSteps();
    for (const auto& box : user::script::TakeAnsweredMessageBoxes())
        if (run.error.empty()) run.error = "message box \"" + box.text + "\"";
    for (const auto& box : user::script::TakeUnexpectedMessageBoxes())
        if (run.error.empty()) run.error = "message box \"" + box.text + "\"";
    if (!sheetSeen && run.error.empty()) run.error = "the sheet did not come up";
    FreeLibrary(module);
    // The Wave Driver page had WinMM load ZARWAV.dll; it is let go now, so
    // it detaches while the machine still runs rather than at the
    // program's exit, after the machine's shutdown.
    mmReloadDrivers();
    return run;
}

void ShowControlPanel(const std::string& machineFolder) { PrintControlPanelRun(RunControlPanel(machineFolder)); }

namespace {

// A picture of the sheet as the summary names it: in the machine folder's
// output/, where the run puts every one.
std::string InOutput(const std::string& picture)
{
    return "output/" + std::filesystem::path(picture).filename().string();
}

}  // namespace

void PrintControlPanelRun(const ControlPanelRun& run)
{
    if (!run.error.empty()) {
        std::printf("  the control panel: %s\n", run.error.c_str());
        return;
    }
    std::printf("  applet \"%s\": boards", run.name.c_str());
    for (const auto& t : run.tabs) std::printf(" [%s]", t.c_str());
    std::printf(", pages");
    for (const auto& p : run.pages) std::printf(" [%s]", p.c_str());
    std::printf("\n");
    const size_t video = run.infoReport.find("Video Standard:");
    if (video != std::string::npos)
        std::printf("  Info page: %s\n", run.infoReport.substr(video, run.infoReport.find('\r', video) - video).c_str());
    for (size_t i = 0; i < run.pictures.size(); ++i)
        std::printf("  the %s page written to %s\n", i < run.pages.size() ? run.pages[i].c_str() : "next",
                    InOutput(run.pictures[i]).c_str());
    if (!run.speedTestPicture.empty())
        std::printf("  SCSI page speed test of id 0 (%s): its plot written to %s\n",
                    run.speedTestCancelled ? "cancelled after 15 s, the samples measured by then" : "run to its end",
                    InOutput(run.speedTestPicture).c_str());
    if (!run.speedTestCurve.empty())
        std::printf("  the plot read back by ImageMagick: %s\n", run.speedTestCurve.c_str());
    if (!run.speedTestError.empty()) std::printf("  SCSI page speed test: %s\n", run.speedTestError.c_str());
    std::printf("  File System page: \"%s\" typed into the first frame number, which reads \"%s\" (the sheet is "
                "cancelled: nothing stored)\n",
                kTypedFirstFrame, run.typedFirstFrame.c_str());
}

#include "demo_hardware_test.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "mmddk.h"
#include "platform/user/commctrl.h"
#include "platform/user/script.h"
#include "platform/user/snapshot.h"
#include "platform/user/user.h"
#include "sim/board.h"
#include "tools/demo_clock.h"
#include "tools/demo_picture.h"
#include "tools/demo_verdict.h"

namespace {

// The Test page's controls.
constexpr int kLog = 1004, kRunTests = 1153, kGenerate = 1149;
constexpr char kGateKey[] = "System\\CurrentControlSet\\Services\\ZARKD\\Parameters";

enum : UINT { kInit = 1, kGetCount = 2, kInquire = 3, kDoubleClick = 5 };
struct AppletInfo {
    int icon;
    int name;
    int info;
    LONG_PTR data;
};
using AppletProc = LONG (*)(HWND, UINT, LPARAM, LPARAM);

std::string LibraryFolder()
{
    char path[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return std::string();
    return (std::filesystem::path(std::string(path, size_t(n))).parent_path().parent_path() / "lib").string();
}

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

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

bool OpenGate(DWORD value)
{
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kGateKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return false;
    const bool ok =
        RegSetValueExA(key, "IKnowWhatIAmDoing", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) ==
        ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

// The log's lines printed as the applet writes them: a run of the whole
// group takes a while (longer on a slow or emulated host), and a section
// that printed nothing until its end would look hung. The applet adds each
// line to the log with EM_REPLACESEL.
WNDPROC gLogProc = nullptr;
std::string gLogPending;

// When the log last got a line, on the host's clock: one test can go on
// for a while without a line (a comparison of every band of the audio
// filter), and the section says meanwhile that it is still at work.
std::atomic<int64_t> gLastLineAt{0};

int64_t HostSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void PrintLogLine(const std::string& line)
{
    std::printf("    %s\n", line.c_str());
    gLastLineAt = HostSeconds();
}

LRESULT PrintingLog(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == EM_REPLACESEL && lParam != 0) {
        gLogPending += reinterpret_cast<const char*>(lParam);
        for (size_t end; (end = gLogPending.find("\r\n")) != std::string::npos; gLogPending.erase(0, end + 2))
            PrintLogLine(gLogPending.substr(0, end));
    }
    return CallWindowProcA(gLogProc, hwnd, msg, wParam, lParam);
}

// While the runs go on, a line every 10 s of the host's time in which the
// log got none; what the runs print is unchanged.
class QuietLogWatch {
public:
    QuietLogWatch()
    {
        gLastLineAt = HostSeconds();
        watcher_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!stop_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) {
                const int64_t quiet = HostSeconds() - gLastLineAt;
                if (quiet >= 10) {
                    std::printf("    (the test still runs: no new line for %lld s)\n", static_cast<long long>(quiet));
                    gLastLineAt = HostSeconds();
                }
            }
        });
    }
    ~QuietLogWatch()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        stop_.notify_one();
        watcher_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    std::thread watcher_;
};

// "Run Tests" once, the generate box set as asked; its log's lines, each
// printed as the run writes it.
std::vector<std::string> RunGroup(HWND page, bool generate)
{
    HWND box = GetDlgItem(page, kGenerate);
    const bool set = SendMessageA(box, BM_GETCHECK, 0, 0) == BST_CHECKED;
    if (set != generate) user::script::Click(box);  // setting it asks first; the answer is Yes
    std::printf("  %s:\n", generate ? "generating" : "comparing");
    HWND log = GetDlgItem(page, kLog);
    gLogPending.clear();
    gLogProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrA(log, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&PrintingLog)));
    user::script::Click(GetDlgItem(page, kRunTests));
    user::script::Pump();
    SetWindowLongPtrA(log, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(gLogProc));
    if (!gLogPending.empty()) PrintLogLine(gLogPending);
    return Lines(user::script::Text(log));
}

// The titles of the windows a failing comparison opens beside the log.
constexpr const char* kMapTitles[] = {"Y Error - Hilited", "Y Error Raw", "UV Error - Hilited", "UV Error converted to Y",
                                      "YUV Data Read Back (As RGB)"};

// The error maps a run left open: the first pictured, all closed; how many.
int CloseErrorMaps(HardwareTestRun& run)
{
    std::vector<std::pair<HWND, std::string>> maps;
    // The page's sheet owns them: they are top-level windows of the screen.
    EnumWindows(
        [](HWND hwnd, LPARAM param) -> BOOL {
            char text[128] = {};
            GetWindowTextA(hwnd, text, sizeof text);
            for (const char* title : kMapTitles)
                if (std::string(text) == title)
                    reinterpret_cast<std::vector<std::pair<HWND, std::string>>*>(param)->emplace_back(hwnd, text);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&maps));
    for (const auto& [map, title] : maps) {
        if (run.errorMapPicture.empty() && title.find("Error") != std::string::npos) {
            run.errorMapTitle = title;
            run.errorMapPicture = SnapshotPicture(map, "hardware-test-error-map");
        }
        PostMessageA(map, WM_COMMAND, IDCANCEL, 0);  // the window closes itself
    }
    user::script::Pump();
    return int(maps.size());
}

// A Run Tests log's lines from a test's title to its verdict.
std::vector<std::string> TestLines(const std::vector<std::string>& log, const std::string& title)
{
    auto from = std::find(log.begin(), log.end(), title);
    if (from == log.end()) return {};
    auto to = std::find_if(from + 1, log.end(), [](const std::string& l) {
        return l == "Passed." || l == "***** FAILED *****";
    });
    return {from, to == log.end() ? to : to + 1};
}

}  // namespace

HardwareTestRun RunHardwareTest(const std::string& machineFolder)
{
    HardwareTestRun run;
    if (std::getenv("ZAR_DLL_PATH") == nullptr) ::setenv("ZAR_DLL_PATH", LibraryFolder().c_str(), 1);
    if (!OpenGate(1)) {
        run.error = "the reference-data gate could not be set";
        return run;
    }
    HMODULE module = LoadLibraryA("KivControlPanel.cpl");
    auto applet = module ? reinterpret_cast<AppletProc>(reinterpret_cast<void*>(GetProcAddress(module, "CPlApplet")))
                         : nullptr;
    if (!applet) {
        run.error = "KivControlPanel.cpl could not be loaded";
        if (module) FreeLibrary(module);
        return run;
    }
    user::SetPictureFolder(machineFolder + "/output");
    std::error_code madeOutput;  // a folder that cannot be made fails each picture's own check
    std::filesystem::create_directories(machineFolder + "/output", madeOutput);
    applet(nullptr, kInit, 0, 0);
    applet(nullptr, kGetCount, 0, 0);
    AppletInfo info{};
    applet(nullptr, kInquire, 0, reinterpret_cast<LPARAM>(&info));

    // One step serves every modal loop: the sheet gets both runs. A run
    // must never wait on a window: any other modal window that opens is an
    // error, and is closed so the demo goes on. The error maps a failing
    // comparison leaves open beside the log are pictured (the first) and
    // closed after each run.
    bool sheetDone = false;
    const user::script::Step step = [&](HWND modal) {
        if (!SendMessageA(modal, PSM_GETTABCONTROL, 0, 0)) {
            if (run.error.empty()) run.error = "a run waited on the window \"" + user::script::Text(modal) + "\"";
            PostMessageA(modal, WM_COMMAND, IDCANCEL, 0);
            return;
        }
        if (sheetDone) return;
        sheetDone = true;
        HWND tabs = reinterpret_cast<HWND>(SendMessageA(modal, PSM_GETTABCONTROL, 0, 0));
        int test = -1;
        for (int i = 0; i < int(SendMessageA(tabs, TCM_GETITEMCOUNT, 0, 0)); ++i)
            if (TabText(tabs, i) == "Test") test = i;
        if (test < 0) {
            run.error = "the sheet has no Test page";
        } else {
            SendMessageA(modal, PSM_SETCURSEL, test, 0);
            user::script::Pump();
            HWND page = reinterpret_cast<HWND>(SendMessageA(modal, PSM_GETCURRENTPAGEHWND, 0, 0));
            for (const bool generate : {true, false}) {
                std::vector<std::string> log = RunGroup(page, generate);
                RedrawWindow(modal, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
                const std::string path =
                    SnapshotPicture(modal, generate ? "hardware-test-generate" : "hardware-test-compare");
                if (!path.empty()) run.pictures.push_back(path);
                (generate ? run.generateLog : run.compareLog) = std::move(log);
                run.mapsClosed += CloseErrorMaps(run);
            }
        }
        SendMessageA(modal, PSM_PRESSBUTTON, PSBTN_CANCEL, 0);
    };
    user::script::SetIdleSteps(std::vector<user::script::Step>(256, step));
    user::script::AnswerMessageBoxes(IDYES);
    {
        const QuietLogWatch watch;
        applet(nullptr, kDoubleClick, 0, info.data);
    }
    user::script::AnswerMessageBoxes(0);
    user::script::ClearIdleSteps();
    for (const auto& box : user::script::TakeAnsweredMessageBoxes())
        if (box.text != "Generate new Reference Data Files ?" && run.error.empty())
            run.error = "message box \"" + box.text + "\"";
    for (const auto& box : user::script::TakeUnexpectedMessageBoxes())
        if (run.error.empty()) run.error = "message box \"" + box.text + "\"";
    if (!sheetDone && run.error.empty()) run.error = "the sheet did not come up";
    FreeLibrary(module);
    mmReloadDrivers();
    OpenGate(0);
    return run;
}

void ShowHardwareTest(const std::string& machineFolder, sim::Board* board)
{
    std::printf("\n== The applet's hardware test: Run Tests on board 0, generating, then comparing ==\n");
    if (board != nullptr) {
        sim::VideoFeed& feed = board->VideoIn();
        const bool still = RunBetweenFields([&feed] { feed.UseTestPattern(); });
        std::printf("  video input: %s\n", still ? "the still test pattern (a bench's reference signal)"
                                                   : "did not take the still test pattern");
    }
    // Each run's log is printed as it goes.
    const HardwareTestRun run = RunHardwareTest(machineFolder);
    if (!run.error.empty()) std::printf("  the hardware test: %s\n", run.error.c_str());
    for (const auto& p : run.pictures) {
        std::printf("  picture %s\n", p.c_str());
        verdict::Wrote(p);
    }
    if (!run.errorMapPicture.empty()) {
        std::printf("  error map \"%s\": %s (%d preview windows closed)\n", run.errorMapTitle.c_str(),
                    run.errorMapPicture.c_str(), run.mapsClosed);
        verdict::Wrote(run.errorMapPicture);
    }
    verdict::Check(run.error.empty(), "the Test page runs both passes and the sheet closes by itself", run.error);
    // Both runs go through the whole group by themselves: every test prints
    // its title and comes to a verdict.
    const char* const group[] = {"JPEG/SCSI SDRAM Buffer R/W Testing:", "SCSI Controller Register R/W Testing:",
                                 "Video Framestore R/W Testing:",       "Video Mixer Testing:",
                                 "Graphics Framestore Test:",           "JPEG Codec Testing:",
                                 "Audio Testing: Digital Loopback, Unity:", "Timecode Processing Test"};
    for (const auto* log : {&run.generateLog, &run.compareLog}) {
        std::string missing;
        for (const char* title : group) {
            const std::vector<std::string> lines = TestLines(*log, title);
            if (lines.empty() || (lines.back() != "Passed." && lines.back() != "***** FAILED *****"))
                missing += std::string(missing.empty() ? "" : ", ") + title;
        }
        verdict::Check(missing.empty(),
                       std::string(log == &run.generateLog ? "generating" : "comparing") +
                           ", every test of Run Tests comes to its verdict without anyone at the window",
                       "no verdict: " + missing);
    }
    const std::vector<std::string> generated = TestLines(run.generateLog, "Video Mixer Testing:");
    size_t files = 0;
    for (int k = 0; k < 6; ++k)
        files += std::count(generated.begin(), generated.end(),
                            "Generating reference data: VideoMix_" + std::to_string(k) + ".crd.");
    verdict::Check(files == 6 && !generated.empty() && generated.back() == "Passed.",
                   "generating, the mixer test writes VideoMix_0.crd to VideoMix_5.crd and passes",
                   std::to_string(files) + " files, ending \"" + (generated.empty() ? "" : generated.back()) + "\"");
    // Comparing on the same still input, every reference the first run wrote
    // is read and every capture matches it.
    const std::vector<std::string> compared = TestLines(run.compareLog, "Video Mixer Testing:");
    const bool unread = std::any_of(compared.begin(), compared.end(), [](const std::string& l) {
        return l.find("LoadCompressedYuv()") != std::string::npos;
    });
    verdict::Check(!compared.empty() && !unread,
                   "comparing, the mixer test reads the references the first run wrote",
                   compared.empty() ? "no mixer test in the log" : "a reference was not read");
    auto stoppedAt = [](const std::vector<std::string>& lines) {
        if (lines.empty()) return std::string("not in the log");
        return "stopped at \"" + (lines.size() >= 2 ? lines[lines.size() - 2] : lines.back()) + "\"";
    };
    verdict::Check(!compared.empty() && compared.back() == "Passed.",
                   "comparing, the mixer test's captures match their references", stoppedAt(compared));
    const std::vector<std::string> codecs = TestLines(run.compareLog, "JPEG Codec Testing:");
    verdict::Check(!codecs.empty() && codecs.back() == "Passed.",
                   "comparing, the JPEG codec test's stills match their references", stoppedAt(codecs));
    const std::vector<std::string> timecode = TestLines(run.compareLog, "Timecode Processing Test");
    verdict::Check(!timecode.empty() && timecode.back() == "Passed.",
                   "the group goes on to its last test, the time-code test, which passes");
    verdict::Check(run.pictures.size() == 2 && run.errorMapPicture.empty(),
                   "both logs are written as pictures and no comparison leaves an error map",
                   std::to_string(run.pictures.size()) + " logs, error map " +
                       (run.errorMapPicture.empty() ? "none" : "\"" + run.errorMapTitle + "\""));
}

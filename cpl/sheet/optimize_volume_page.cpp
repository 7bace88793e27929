/*
 * Lists the board's volumes whose flags are clear, maps the chosen one by walking its media files
 * on a worker thread, and runs the library's optimiser on it. ScanMap sizes the map from the
 * volume's space info and starts ScanWorker. The library calls ScanCallback for each file, which
 * queues the path under foundLock_ and posts kScanFile, so OnScanFile adds that file's block
 * ranges on the UI thread. kScanDone then lets OnScanDone judge the results and enable Optimize.
 * OnOptimize starts a run that OnTimer polls every 200 ms until it ends, when EndRun restores the
 * controls and a fresh scan follows; StopScan and WaitForOptimiser settle both before the page
 * goes away.
 */
#include "optimize_volume_page.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "board_context.h"
#include "page_common.h"
#include "platform/win32/win32.h"

namespace {

// Control id for the labels and group boxes that the page never addresses.
constexpr int kStatic = -1;
// Passed to the map as its second size argument; with 100000 allocator blocks the map gets 104608,
// 1024 and 100000.
constexpr uint32_t kLeadingBlocks = 1024;
// Blocks past the allocator's last block up to the drive's end as the map
// draws it.
constexpr uint32_t kDirectoryBlocks = 4608;
// Upper bound OnScanDone waits for the worker to return after it posted kScanDone, which is one of
// the worker's last steps.
constexpr DWORD kScanWaitMs = 10000;
// Minimum gap between map repaints while files stream in, so a volume with thousands of files does
// not redraw the map once per file.
constexpr DWORD kRepaintMs = 500;

// Version 0x300, extent 14684 x 3096 HIMETRIC, BackColor 0x808080.
constexpr char kMapSite[] = "{28FC62E8-5AF0-11D3-A712-00E0811018C9} 00030000 5C390000 180C0000 80808000";

// Laid out in dialog units on a 252 x 218 page; the ids come from the page class, so the handlers
// and the template share them.
const DLGITEM kItems[] = {
    {"Button", "Optimization Settings", kStatic, BS_GROUPBOX, 7, 7, 238, 48, 0},
    {"Static", "Volume &Name:", kStatic, SS_LEFT, 14, 21, 50, 8, 0},
    {"ComboBox", "", CPpOptimizeVolume::kVolumeCombo, WS_TABSTOP | CBS_DROPDOWNLIST | WS_VSCROLL, 66, 19, 172, 80, 0},
    {"Static", "&Level:", kStatic, SS_LEFT, 14, 38, 50, 8, 0},
    {"ComboBox", "", CPpOptimizeVolume::kLevelCombo, WS_TABSTOP | CBS_DROPDOWNLIST, 66, 36, 80, 60, 0},
    {"Button", "Files In Use:", CPpOptimizeVolume::kFilesInUse, BS_AUTOCHECKBOX | WS_DISABLED, 160, 38, 70, 10, 0,
     true},
    {"Button", "Progress", kStatic, BS_GROUPBOX, 7, 60, 238, 56, 0},
    {"Static", "???", CPpOptimizeVolume::kFileLine, SS_LEFT | SS_NOPREFIX, 14, 72, 224, 8, 0},
    // "Total:" and the percentages side by side, never over each other:
    // room for "100.0%" after the label.
    {"Static", "", CPpOptimizeVolume::kFilePercent, SS_RIGHT, 38, 84, 26, 8, 0},
    {"msctls_progress32", "", CPpOptimizeVolume::kFileBar, WS_BORDER, 68, 83, 170, 10, 0},
    {"Static", "Total:", kStatic, SS_LEFT, 14, 100, 22, 8, 0},
    {"Static", "", CPpOptimizeVolume::kTotalPercent, SS_RIGHT, 38, 100, 26, 8, 0},
    {"msctls_progress32", "", CPpOptimizeVolume::kTotalBar, WS_BORDER, 68, 99, 170, 10, 0},
    {"OleControlSite", kMapSite, CPpOptimizeVolume::kMap, 0, 7, 122, 238, 68, 0},
    {"Button", "&Refresh", CPpOptimizeVolume::kRefresh, WS_TABSTOP | BS_PUSHBUTTON, 7, 197, 50, 14, 0},
    {"Button", "&Optimize", CPpOptimizeVolume::kOptimize, WS_TABSTOP | BS_PUSHBUTTON, 141, 197, 50, 14, 0},
    {"Button", "&Abort", CPpOptimizeVolume::kAbort, WS_TABSTOP | BS_PUSHBUTTON | WS_DISABLED, 195, 197, 50, 14, 0},
};
// The item count is taken from the array, so adding an item needs no second edit.
const DLGTEMPLATEA kTemplate = {CPpOptimizeVolume::IDD, "Optimize Volume", WS_CHILD | WS_CAPTION, 0, 0, 252, 218,
                                kItems, int(sizeof kItems / sizeof kItems[0]), 0, nullptr};

// Runs inside the constructor's base initialiser, so the site class is registered before
// CAppletPage registers the template and CPropertyPage takes its id.
const DLGTEMPLATEA& SiteRegistered()
{
    // The map's window class must exist before the template is shown.
    RegisterOleControlSite();
    return kTemplate;
}

}  // namespace

// Only connects handlers; no window exists yet, so all work on controls waits for OnInitDialog.
CPpOptimizeVolume::CPpOptimizeVolume() : CAppletPage(SiteRegistered())
{
    OnCommandRoute(kOptimize, BN_CLICKED, [this] { OnOptimize(); });
    OnCommandRoute(kRefresh, BN_CLICKED, [this] { ScanMap(); });
    // A new volume choice discards the old map and rescans at once.
    OnCommandRoute(kVolumeCombo, CBN_SELCHANGE, [this] { ScanMap(); });
    OnCommandRoute(kAbort, BN_CLICKED, [this] { OnAbort(); });
    // Posted by the worker once its walk has ended without being stopped.
    OnMessageRoute(kScanDone, [this](WPARAM, LPARAM) -> LRESULT {
        OnScanDone();
        return 0;
    });
    // Takes exactly one queued path per message. The queue can already be empty when StopScan
    // cleared it while posts were still pending, and then the message does nothing. The path is
    // moved out before OnScanFile, so the lock is not held while the library is asked where the
    // file lies.
    OnMessageRoute(kScanFile, [this](WPARAM, LPARAM) -> LRESULT {
        std::string path;
        {
            std::lock_guard<std::mutex> hold(foundLock_);
            if (found_.empty()) return 0;
            path = std::move(found_.front());
            found_.pop_front();
        }
        OnScanFile(path.c_str());
        return 0;
    });
    // Returning 0 lets the sheet pass the query on to the remaining pages; before Initialise has
    // run, the volume list is left alone.
    OnMessageRoute(PSM_QUERYSIBLINGS, [this](WPARAM what, LPARAM) -> LRESULT {
        // The SCSI page asks after a format; the query goes on to the others.
        if (what == 0 && created_ && !RefreshVolumeList()) Message("Failed to get volume information");
        return 0;
    });
}

// The worker holds this page's pointer, so it has to end before the members go.
CPpOptimizeVolume::~CPpOptimizeVolume() { StopScan(); }

// boxOpen_ stays true while the modal box runs its own message loop, during which OnTimer still
// fires and reads the flag to hold back further boxes and the end of a run.
int CPpOptimizeVolume::Message(const std::string& text, UINT type)
{
    boxOpen_ = true;
    const int answer = PageMessage(m_hWnd, text, type);
    boxOpen_ = false;
    return answer;
}

// Calls CPropertyPage's OnInitDialog, not CAppletPage's, so the shared Refresh is not run here;
// Initialise does the first fill and sets created_ for later Refresh calls.
BOOL CPpOptimizeVolume::OnInitDialog()
{
    CPropertyPage::OnInitDialog();
    m_dialogReady = true;
    map_.Attach(::GetDlgItem(m_hWnd, kMap));
    // Added in index order, and that index is what the optimiser receives: 0 Full, 1 Medium, 2
    // Light.
    for (const char* level : {"Full", "Medium", "Light"})
        SendDlgItemMessage(kLevelCombo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(level));
    Initialise();
    return TRUE;
}

void CPpOptimizeVolume::Refresh()
{
    // Board changes before the first Initialise are ignored, as the list and map are not set up
    // yet.
    if (created_) Initialise();
}

void CPpOptimizeVolume::Initialise()
{
    // Set first, so Refresh and the sibling query treat the page as set up from here on.
    created_ = true;
    if (!RefreshVolumeList()) Message("Failed to obtain volume information");
    SendDlgItemMessage(kLevelCombo, CB_SETCURSEL, 0);
    // Both bars span 0 to 1000, so a position of 500 puts a bar at its middle.
    for (int bar : {kFileBar, kTotalBar}) SendDlgItemMessage(bar, PBM_SETRANGE32, 0, 1000);
    SetDlgItemText(kFileLine, "");
    // Ends by starting a scan of whichever volume the list now selects.
    ScanMap();
}

// Keeps the user's choice across a reload by its exact text; if that volume has gone, the first
// entry is chosen instead. Volumes with any Flags bit set are left out of the combo, though
// volumes_ still holds every listed entry.
bool CPpOptimizeVolume::RefreshVolumeList()
{
    uint32_t listed = 0;
    if (!QueryPageVolumes(Board().current, &volumes_, &listed)) return false;
    const std::string selected = GetDlgItemText(kVolumeCombo);
    SendDlgItemMessage(kVolumeCombo, CB_RESETCONTENT);
    for (uint32_t i = 0; i < listed; ++i) {
        if (volumes_.volumes[i].Flags != 0) continue;
        const std::string name = PageVolumeName(volumes_.volumes[i]);
        SendDlgItemMessage(kVolumeCombo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
    }
    const LRESULT match =
        SendDlgItemMessage(kVolumeCombo, CB_FINDSTRINGEXACT, WPARAM(-1), reinterpret_cast<LPARAM>(selected.c_str()));
    SendDlgItemMessage(kVolumeCombo, CB_SETCURSEL, match == CB_ERR ? 0 : WPARAM(match));
    return true;
}

std::string CPpOptimizeVolume::VolumePath() const
{
    // Index 0 holds the default drive letter P. It is replaced by the media drive letter from the
    // system preferences when there is a board and the preferences report one, so letter M with
    // volume Clips gives the same folder on M: ending in Clips.
    std::string path = "P:\\KIV\\" + GetDlgItemText(kVolumeCombo);
    ZAR_SYSTEM_PREFS prefs{};
    if (Board().current && ZarDcGetSystemPrefs(Board().current, &prefs) == 0 && prefs.MediaDriveLetter)
        path[0] = prefs.MediaDriveLetter;
    return path;
}

// Stops the scan worker and waits until it has ended, running what it sends
// meanwhile: it may be inside a sent WM_USER+2.
void CPpOptimizeVolume::StopScan()
{
    // Nothing to do when no worker was started or OnScanDone already collected it.
    if (!scanThread_) return;
    SetEvent(scanStop_);
    // PM_NOREMOVE takes nothing off the queue, but PeekMessage delivers messages sent to this
    // thread while it looks, so a worker blocked in such a send can finish instead of deadlocking
    // this wait.
    while (WaitForSingleObject(scanThread_, 10) == WAIT_TIMEOUT) {
        MSG msg;
        PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
    }
    CloseHandle(scanThread_);
    CloseHandle(scanStop_);
    scanThread_ = scanStop_ = nullptr;
    // Paths still queued belong to the stopped scan; clearing them makes their pending kScanFile
    // messages find an empty queue.
    std::lock_guard<std::mutex> hold(foundLock_);
    found_.clear();
}

void CPpOptimizeVolume::ScanMap()
{
    // The old worker must be gone before scanPath_, ranges_ and the map are reset, since it reads
    // scanPath_ and its paths feed the ranges.
    StopScan();
    ranges_.clear();
    problems_ = false;
    scanPath_ = VolumePath();
    map_.ClearRangeList();
    driveSize_ = firstDirBlock_ = 0;
    // The folder handle exists only so the library can identify the volume through space.Handle;
    // it is closed right after the query.
    HANDLE folder = CreateFileA(scanPath_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ZAR_VOLUME_SPACE_INFO space{};
    int32_t result = -1;
    if (folder != INVALID_HANDLE_VALUE) {
        space.Handle = uint32_t(uintptr_t(folder));
        result = ZarGetVolumeSpaceInfoEx(Board().current, &space);
        CloseHandle(folder);
    }
    // A failed query and an allocator of 0 blocks both leave an empty map with Optimize disabled
    // and no worker.
    if (result != 0 || space.AllocatorBlocks == 0) {
        // No volume here (another board's, say): nothing to map or optimise.
        map_.SetDriveSize(0, 0, 0);
        ::EnableWindow(::GetDlgItem(m_hWnd, kOptimize), FALSE);
        ::InvalidateRect(map_.Window(), nullptr, TRUE);
        return;
    }
    // Example: 100000 allocator blocks give a drive of 104608 blocks, with the directory area
    // starting at block 100000.
    firstDirBlock_ = space.AllocatorBlocks;
    driveSize_ = firstDirBlock_ + kDirectoryBlocks;
    map_.SetDriveSize(LONG(driveSize_), LONG(kLeadingBlocks), LONG(firstDirBlock_));
    lastRepaint_ = GetTickCount();
    // Manual-reset and created unsignalled: once set, every later check by the worker and the
    // callback sees it.
    scanStop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Without the event the page cannot scan at all, so the sheet is asked to cancel.
    if (!scanStop_) {
        Message("Insufficient resource");
        ::PostMessageA(::GetParent(m_hWnd), PSM_PRESSBUTTON, PSBTN_CANCEL, 0);
        return;
    }
    scanThread_ = CreateThread(nullptr, 0, ScanWorker, this, 0, nullptr);
    // The event is released here, since StopScan only cleans up when a thread handle exists.
    if (!scanThread_) {
        CloseHandle(scanStop_);
        scanStop_ = nullptr;
        Message("Insufficient resources");
        ::PostMessageA(::GetParent(m_hWnd), PSM_PRESSBUTTON, PSBTN_CANCEL, 0);
        return;
    }
    ::EnableWindow(::GetDlgItem(m_hWnd, kOptimize), FALSE);
    ::EnableWindow(::GetDlgItem(m_hWnd, kRefresh), FALSE);
}

int32_t CPpOptimizeVolume::ScanCallback(const char* path, void* self)
{
    // The path is queued and posted, not sent: the walk holds its folder
    // open meanwhile, and the page's location query of the file must not
    // wait on it while the walk waits on the page.
    auto* page = static_cast<CPpOptimizeVolume*>(self);
    // Once the stop event is set, the callback returns 0 and queues nothing more; otherwise it
    // returns 1.
    if (WaitForSingleObject(page->scanStop_, 0) == WAIT_OBJECT_0) return 0;
    {
        std::lock_guard<std::mutex> hold(page->foundLock_);
        // The deque is shared with the UI thread's kScanFile handler and StopScan, hence the lock.
        page->found_.push_back(path);
    }
    ::PostMessageA(page->m_hWnd, kScanFile, 0, 0);
    return 1;
}

// Runs on its own thread for one ScanMap call and touches only scanPath_, the queue and the page's
// window handle, leaving all control work to the UI thread.
DWORD WINAPI CPpOptimizeVolume::ScanWorker(LPVOID self)
{
    auto* page = static_cast<CPpOptimizeVolume*>(self);
    ZAR_SCAN_MEDIA_FILES scan{page->scanPath_.c_str(), ScanCallback, page};
    ZarScanMediaFiles(Board().current, &scan);
    // The page redraws the map when it takes the end.
    if (WaitForSingleObject(page->scanStop_, 0) == WAIT_OBJECT_0) return 0;
    ::PostMessageA(page->m_hWnd, kScanDone, 0, 0);
    return 0;
}

void CPpOptimizeVolume::OnScanFile(const char* path)
{
    // Paths delivered after the scan was stopped or collected are dropped.
    if (!path || !scanThread_) return;
    ZAR_FILE_LOCATION w{};
    if (ZarGetFileLocation(Board().current, path, &w) != 0) return;
    // One file with a problem is enough to block optimising after this scan.
    if (FileLocationHasProblem(w, driveSize_)) problems_ = true;
    // Each range goes both to the control and to ranges_, which OnScanDone checks. The numbers tag
    // the kind of extent: 0 video data, 1 alpha data, 2 video table, 3 alpha table, 4 entry.
    auto add = [this](uint32_t start, uint32_t size, int32_t type) {
        map_.AddBlockRange(LONG(start), LONG(size), type);
        ranges_.push_back({type, start, size});
    };
    // Data and table extents count only when both start and size are non-zero; the entry range is
    // always added.
    if (w.VideoDataFirst && w.VideoDataBlocks) add(w.VideoDataFirst, w.VideoDataBlocks, 0);
    if (w.VideoTableFirst && w.VideoTableBlocks) add(w.VideoTableFirst, w.VideoTableBlocks, 2);
    if (w.AlphaDataFirst && w.AlphaDataBlocks) add(w.AlphaDataFirst, w.AlphaDataBlocks, 1);
    if (w.AlphaTableFirst && w.AlphaTableBlocks) add(w.AlphaTableFirst, w.AlphaTableBlocks, 3);
    add(w.EntryBlock, w.EntryBlocks, 4);
    // Unsigned subtraction keeps the elapsed time right across a wrap of the tick count.
    if (GetTickCount() - lastRepaint_ > kRepaintMs) {
        ::InvalidateRect(map_.Window(), nullptr, TRUE);
        lastRepaint_ = GetTickCount();
    }
}

void CPpOptimizeVolume::OnScanDone()
{
    // A stale kScanDone arriving after StopScan finds no thread and changes nothing.
    if (!scanThread_) return;
    WaitForSingleObject(scanThread_, kScanWaitMs);
    CloseHandle(scanThread_);
    CloseHandle(scanStop_);
    scanThread_ = scanStop_ = nullptr;
    ::RedrawWindow(map_.Window(), nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
    // RangeListHasProblem gets a copy, so ranges_ stays as the scan built it. A problem from
    // either check keeps Optimize disabled until a later clean scan.
    std::vector<MapRange> sorted = ranges_;
    if (RangeListHasProblem(sorted, firstDirBlock_)) problems_ = true;
    if (problems_) {
        Message("Problems were detected with one or more files on this volume.  You must run\n"
                "the KIV Disk Tool to repair these errors before optimizing.");
    } else {
        ::EnableWindow(::GetDlgItem(m_hWnd, kOptimize), TRUE);
    }
    ::EnableWindow(::GetDlgItem(m_hWnd, kRefresh), TRUE);
}

void CPpOptimizeVolume::OnOptimize()
{
    // Each run may announce its coming stop once.
    stopAnnounced_ = false;
    const std::string path = VolumePath();
    const LRESULT level = SendDlgItemMessage(kLevelCombo, CB_GETCURSEL);
    // CB_ERR, a negative value, falls back to level 0.
    ZAR_OPTIMIZE_VOLUME request{uint32_t(level < 0 ? 0 : level), path.c_str()};
    // Set before the call and cleared again if the start fails, so the timer never polls a run
    // that did not begin.
    optimizing_ = true;
    const int32_t result = ZarOptimizeVolume(Board().current, &request);
    if (result != 0) {
        optimizing_ = false;
        char text[80];
        std::snprintf(text, sizeof text, "Error(%d)\r\nFailed to start optimization", int(result));
        Message(text);
        return;
    }
    // The progress displays are zeroed before the first timer tick fills them.
    SetDlgItemText(kFilePercent, "0%");
    SetDlgItemText(kTotalPercent, "0%");
    SendDlgItemMessage(kFileBar, PBM_SETPOS, 0);
    SendDlgItemMessage(kTotalBar, PBM_SETPOS, 0);
    SetDlgItemText(kFileLine, "");
    HWND abort = ::GetDlgItem(m_hWnd, kAbort);
    ::EnableWindow(abort, TRUE);
    ::SetFocus(abort);
    for (int id : {int(kOptimize), int(kRefresh), int(kVolumeCombo), int(kLevelCombo)})
        ::EnableWindow(::GetDlgItem(m_hWnd, id), FALSE);
    // Polls every 200 ms; if the timer cannot be created, only this message reports it.
    if (!SetTimer(kProgressTimer, 200)) Message("Failed to moniter the optimization progress");
}

void CPpOptimizeVolume::OnTimer(UINT_PTR id)
{
    // Only this page's progress timer counts, and only while a run is marked active.
    if (id != kProgressTimer || !optimizing_) return;
    ZAR_OPTIMIZE_PROGRESS p{};
    std::string message;
    bool ended = false;
    // A failed query ends the page's tracking of the run, unless a box is already open, in which
    // case the whole tick is skipped.
    if (ZarQueryOptimizeProgress(Board().current, &p) != 0) {
        if (boxOpen_) return;
        message = "Failed to obtain the optimization progress";
        ended = true;
    } else {
        const OptimizeProgressView view = ViewOfProgress(p);
        SendDlgItemMessage(kFileBar, PBM_SETPOS, view.current);
        SetDlgItemText(kFilePercent, PercentText(view.current));
        SendDlgItemMessage(kTotalBar, PBM_SETPOS, view.total);
        SetDlgItemText(kTotalPercent, PercentText(view.total));
        // Shown once per run and only when no other box is open, so the notice cannot stack on a
        // box the timer already raised.
        if (p.Abort && !stopAnnounced_ && !boxOpen_) {
            stopAnnounced_ = true;
            message = "Optimization will stop after the current file.";
        }
        std::string line;
        // The library's Result picks the final line and box: ZAR_OPTIMIZE_ABORTED, any other
        // non-zero failure, or 0 for success.
        if (p.Ended) {
            if (p.Result == ZAR_OPTIMIZE_ABORTED) {
                line = "Aborted";
                message = "Optimization aborted";
            } else if (p.Result != 0) {
                line = "Failed: " + view.file;
                message = "Optimization failed";
            } else {
                line = view.file + " Done.";
                message = "Optimization Complete";
            }
            ended = true;
        } else {
            line = (p.Abort ? "Stopping after: " : "Optimizing: ") + view.file;
        }
        SetDlgItemText(kFileLine, line);
    }
    // While a box is open the end is not acted on: optimizing_ and the timer stay, so the first
    // tick after the box closes finds the run ended again and finishes it then.
    if (boxOpen_) return;
    if (ended) {
        // EndRun must come before ScanMap, because ScanMap disables the Optimize and Refresh
        // buttons that EndRun has just enabled, until the new scan finishes clean.
        EndRun();
        ScanMap();
    }
    // Boxes come last, so the controls are already settled while the modal loop runs.
    if (!message.empty()) Message(message);
}

void CPpOptimizeVolume::EndRun()
{
    // Polling stops before the controls are freed; optimizing_ is cleared last.
    KillTimer(kProgressTimer);
    for (int id : {int(kOptimize), int(kRefresh), int(kVolumeCombo), int(kLevelCombo)})
        ::EnableWindow(::GetDlgItem(m_hWnd, id), TRUE);
    ::SetFocus(::GetDlgItem(m_hWnd, kOptimize));
    ::EnableWindow(::GetDlgItem(m_hWnd, kAbort), FALSE);
    optimizing_ = false;
}

void CPpOptimizeVolume::OnAbort()
{
    // Only asks the library to abort; the run ends when a later timer tick sees Ended.
    SetDlgItemText(kFileLine, "Aborting...please wait");
    if (ZarAbortOptimizeVolume(Board().current) != 0) Message("Failed to abort the optimization");
}

// Closing the sheet while the optimiser runs: abort it and wait for its end.
void CPpOptimizeVolume::WaitForOptimiser()
{
    // Nothing to wait for when this page started no run.
    if (!optimizing_) return;
    ZAR_OPTIMIZE_PROGRESS p{};
    // Aborts only a run the library still reports as going; a failed query skips straight to
    // clean-up.
    if (ZarQueryOptimizeProgress(Board().current, &p) == 0 && !p.Ended) {
        ZarAbortOptimizeVolume(Board().current);
        // Polls every 10 ms and dispatches all pending messages in between, so the sheet's window
        // stays responsive; the loop also ends as soon as a query fails.
        while (ZarQueryOptimizeProgress(Board().current, &p) == 0 && !p.Ended) {
            Sleep(10);
            MSG msg;
            while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&msg);
                DispatchMessageA(&msg);
            }
        }
    }
    // In every case the page stops tracking, even if the library never reported an end.
    KillTimer(kProgressTimer);
    optimizing_ = false;
}

BOOL CPpOptimizeVolume::OnApply()
{
    // OK waits for the optimiser before the sheet goes on; OnReset does the same for Cancel.
    WaitForOptimiser();
    return CAppletPage::OnApply();
}

void CPpOptimizeVolume::OnReset()
{
    WaitForOptimiser();
    CAppletPage::OnReset();
}

void CPpOptimizeVolume::OnDestroy()
{
    // The optimiser and the scan are settled before the map control is released, as both can still
    // touch map_.
    WaitForOptimiser();
    StopScan();
    map_.Release();
    CAppletPage::OnDestroy();
}

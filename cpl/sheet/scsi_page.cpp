/*
 * Runs the SCSI page: a list of the board's SCSI IDs with volume membership and negotiated link
 * settings, a performance plot tab, a read speed test and volume formatting. RefreshDeviceList
 * fills one row per ID and records each ID's flags in flags_, which StartTest and OnFormat check
 * before acting. The speed test and the format run on worker threads that share page members with
 * the UI thread and post kNewSample, kTestEnded and kFormatEnded back. The plot is drawn into a
 * memory bitmap whenever the plot frame paints, and WaitForWorkers joins the threads before the
 * page goes.
 */
#include "scsi_page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "board_context.h"
#include "format_volume_dlg.h"
#include "page_common.h"
#include "platform/win32/win32.h"

namespace {

constexpr int kStatic = -1;
// Values of mode_ that say whether the list or the plot is shown.
constexpr int kModeList = 2;
constexpr int kModePlot = 3;
// ID 7 is never listed in a volume and is dropped from a format selection, but it can still be
// speed-tested.
constexpr uint32_t kOwnId = 7;
// Bits of flags_ that OnFormat collects for its warning. An ID with no drive holds kNoDrive
// instead.
constexpr uint32_t kFlagInVolume = 1, kFlagNameConflict = 2, kFlagDriveMissing = 4;
// Blocks that SpeedTestRange subtracts from the drive's capacity before taking the depth
// percentage.
constexpr uint32_t kSpeedTestReserve = 4608;
// StartTest refuses a transfer size above this many blocks.
constexpr uint32_t kMaxTransferBlocks = 8192;

// The list and the plot frame share one rectangle inside the tab control, and SetMode shows one of
// them at a time.
const DLGITEM kItems[] = {
    {"SysTabControl32", "", CPpScsi::kTabs, WS_TABSTOP, 7, 7, 238, 180, 0},
    {"SysListView32", "", CPpScsi::kList, WS_TABSTOP | WS_BORDER | LVS_REPORT | LVS_SHOWSELALWAYS, 12, 24, 228, 158, 0},
    {"Static", "", CPpScsi::kPlotFrame, SS_LEFT, 12, 24, 228, 158, 0, true},
    {"ListBox", "", CPpScsi::kHiddenList, WS_BORDER, 12, 24, 40, 20, 0, true},
    {"Static", "Test Direction:", CPpScsi::kDirectionLabel, SS_LEFT, 12, 196, 50, 8, 0, true},
    {"ComboBox", "", CPpScsi::kDirection, CBS_DROPDOWNLIST, 64, 194, 60, 50, 0, true},
    {"Button", "Format Volume...", CPpScsi::kFormat, WS_TABSTOP | BS_PUSHBUTTON, 7, 195, 72, 14, 0},
    {"Button", "Re-Scan SCSI Bus", CPpScsi::kRescan, WS_TABSTOP | BS_PUSHBUTTON, 87, 195, 76, 14, 0},
    {"Button", "Speed Test", CPpScsi::kSpeedTest, WS_TABSTOP | BS_PUSHBUTTON, 171, 195, 74, 14, 0},
};
const DLGTEMPLATEA kTemplate = {CPpScsi::IDD, "SCSI", WS_CHILD | WS_CAPTION, 0, 0, 252, 218,
                                kItems, int(sizeof kItems / sizeof kItems[0]), 0, nullptr};

struct Column {
    const char* title;
    int width;
};
// Entries match the enum below one to one. A width of 0 keeps a column filled but out of sight.
const Column kColumns[] = {{"ID", 32},   {"Volume", 76}, {"Stripe", 42}, {"Vendor", 76}, {"Product", 108},
                           {"Rev", 0},   {"Serial #", 0}, {"Size", 52},  {"Speed", 64},  {"Width", 48},
                           {"Offset", 0}, {"Cache", 0},  {"S/C", 0},     {"Status", 77}};
enum { kColId, kColVolume, kColStripe, kColVendor, kColProduct, kColRev, kColSerial, kColSize, kColSpeed,
       kColWidth, kColOffset, kColCache, kColSc, kColStatus };

// A fixed text field of the device record, read within its own bytes.
std::string Field(const char* text, size_t bytes) { return std::string(text, strnlen(text, bytes)); }

// The record is zeroed and given the ID before the query. Callers treat a return of 0 as success.
int32_t ReadDevice(uint32_t id, ZAR_SCSI_DEVICE_INFO* info)
{
    std::memset(info, 0, sizeof *info);
    info->ScsiId = id;
    return ZarScsiQueryDeviceInfo(Board().current, info);
}

}  // namespace

// Maps the negotiated period factor to a rate, doubled for a 16-bit bus: factor 25 gives 10.0 MB/s
// narrow and 20.0 MB/s wide. An unknown factor gives an empty cell.
std::string ScsiSpeedText(uint32_t factor, bool wide)
{
    struct Row {
        uint32_t factor;
        const char* narrow;
        const char* wide;
    };
    static const Row kRows[] = {{12, "20.0 MB/s", "40.0 MB/s"},
                                {25, "10.0 MB/s", "20.0 MB/s"},
                                {31, "8.0 MB/s", "16.0 MB/s"},
                                {37, "6.6 MB/s", "13.2 MB/s"},
                                {50, "5.0 MB/s", "10.0 MB/s"}};
    for (const Row& r : kRows)
        if (r.factor == factor) return wide ? r.wide : r.narrow;
    return {};
}

std::string ScsiSizeText(uint32_t lastBlock)
{
    // The last block's address plus one, in 64 bits: 32 bits overflow past 4 GB.
    const uint64_t bytes = (uint64_t(lastBlock) + 1) * 512;
    char text[32];
    // The byte count is cut to whole decimal megabytes before scaling. Last block 8388607 gives
    // 4294967296 bytes, which is 4294 MB, shown as 4.29 GB.
    std::snprintf(text, sizeof text, "%4.2f GB", double(bytes / 1000000) * 0.001);
    return text;
}

std::string FormatFailureText(int32_t result, uint32_t drives)
{
    // Driver results -28, -26 and -24 have their own texts. Any other failure gets the generic
    // text, in the plural when more than one drive was formatted.
    switch (result) {
    case -28:
        return "The name given would conflict with another volume.\nIf you were trying to reformat that volume, "
               "you didn't select all of the drives in the volume.";
    case -26: return "File are still being referenced on at least one of the specified volumes.";
    case -24: return "You must select an even number of devices when formatting a striped volume.";
    default: return std::string("There was a problem writing the data to the disk") + (drives > 1 ? "s." : ".");
    }
}

// Sample i starts at i/samples of the span (depth percent of the capacity past the reserve) and
// covers transfersPerSample times transferBlocks blocks. With last block 1004607 the usable
// capacity is 1000000, depth 50 gives a span of 500000, and with 100 samples of 4 transfers of 128
// blocks, sample 10 covers 50000 to 50512. A start within one sample of the span's end is pulled
// back, and the end is capped at the span. The function returns false, leaving first and end
// untouched, when no whole sample fits.
bool SpeedTestRange(const SpeedTestSettings& s, uint32_t lastBlock, uint32_t sample, uint32_t* first, uint32_t* end)
{
    const uint64_t capacity = uint64_t(lastBlock) + 1;
    if (capacity <= kSpeedTestReserve || s.samples == 0) return false;
    const uint64_t span = uint64_t(s.depth / 100.0 * double(capacity - kSpeedTestReserve));
    const uint64_t perSample = uint64_t(s.transfersPerSample) * s.transferBlocks;
    // A drive too small for one sample gives none.
    if (perSample == 0 || span < perSample) return false;
    uint64_t start = uint64_t(double(sample) / s.samples * double(span));
    uint64_t stop = start + perSample;
    if (start >= span - perSample) start = span - perSample;
    if (stop >= span) stop = span;
    *first = uint32_t(start);
    *end = uint32_t(stop);
    return true;
}

LRESULT CPlotFrame::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam)
{
    // The frame validates itself and draws nothing. The page paints it from the memory bitmap in
    // answer to kPlotPainted, and only in plot mode.
    if (msg == WM_PAINT) {
        ::ValidateRect(m_hWnd, nullptr);
        ::SendMessageA(::GetParent(m_hWnd), CPpScsi::kPlotPainted, 0, 0);
        return 0;
    }
    return CStatic::WindowProc(msg, wParam, lParam);
}

LRESULT CPageTabs::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam)
{
    // The tab control's body covers the list and the plot, so after it has painted, the page has
    // whichever one is shown repaint.
    const LRESULT result = CWnd::WindowProc(msg, wParam, lParam);
    if (msg == WM_PAINT) ::SendMessageA(::GetParent(m_hWnd), CPpScsi::kTabsPainted, 0, 0);
    return result;
}

CPpScsi::CPpScsi() : CAppletPage(kTemplate)
{
    // Button clicks, list and tab notifications, the workers' posted messages and the children's
    // paint signals all reach the page through these routes.
    OnCommandRoute(kSpeedTest, BN_CLICKED, [this] { OnSpeedTestButton(); });
    OnCommandRoute(kFormat, BN_CLICKED, [this] { OnFormat(); });
    OnCommandRoute(kRescan, BN_CLICKED, [this] { OnRescan(); });
    OnNotifyRoute(kList, NM_CLICK, [this](NMHDR*) -> LRESULT {
        EnableControls();
        return 0;
    });
    OnNotifyRoute(kTabs, TCN_SELCHANGE, [this](NMHDR*) -> LRESULT {
        // Tab 1 is Performance Plot; any other choice shows the list.
        SetMode(SendDlgItemMessage(kTabs, TCM_GETCURSEL) == 1 ? kModePlot : kModeList);
        return 0;
    });
    OnMessageRoute(kTestEnded, [this](WPARAM, LPARAM) -> LRESULT {
        OnTestEnded();
        return 0;
    });
    // Each new sample invalidates the frame, and its paint leads through kPlotPainted to DrawPlot.
    OnMessageRoute(kNewSample, [this](WPARAM, LPARAM) -> LRESULT {
        ::InvalidateRect(plotFrame_.m_hWnd, nullptr, FALSE);
        return 0;
    });
    OnMessageRoute(kTabsPainted, [this](WPARAM, LPARAM) -> LRESULT {
        HWND shown = mode_ == kModePlot ? plotFrame_.m_hWnd : list_.m_hWnd;
        if (shown) ::RedrawWindow(shown, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
        return 0;
    });
    OnMessageRoute(kPlotPainted, [this](WPARAM, LPARAM) -> LRESULT {
        if (mode_ == kModePlot) DrawPlot();
        return 0;
    });
    OnMessageRoute(kFormatEnded, [this](WPARAM, LPARAM) -> LRESULT {
        // Only a format the page gave up waiting for ends here.
        if (formatThread_ && formatTimedOut_) {
            // The worker has already stored its result and posted its end, and returns next.
            WaitForSingleObject(formatThread_, INFINITE);
            CloseHandle(formatThread_);
            formatThread_ = nullptr;
            OnFormatEnded(formatResult_);
        }
        return 0;
    });
    OnMessageRoute(WM_PAINT, [this](WPARAM, LPARAM) -> LRESULT {
        // In plot mode, a page repaint also invalidates the plot frame so it is drawn again.
        if (mode_ == kModePlot) ::InvalidateRect(plotFrame_.m_hWnd, nullptr, FALSE);
        return DefWindowProc(WM_PAINT, 0, 0);
    });
}

CPpScsi::~CPpScsi()
{
    // Workers are joined first because they read and write page members. The memory bitmap is
    // deselected before its DC is deleted, and deleted after that.
    WaitForWorkers();
    if (plotDc_) {
        SelectObject(plotDc_, plotOld_);
        DeleteDC(plotDc_);
    }
    if (plotBitmap_) DeleteObject(plotBitmap_);
    if (courier_) DeleteObject(courier_);
    if (courierNew_) DeleteObject(courierNew_);
}

int CPpScsi::Message(const std::string& text, UINT type) { return PageMessage(m_hWnd, text, type); }

BOOL CPpScsi::OnInitDialog()
{
    CPropertyPage::OnInitDialog();
    // m_dialogReady lets the sheet's board change refresh this page. created_, set at the end,
    // makes Refresh act only once everything below exists.
    m_dialogReady = true;
    courier_ = CreateFontA(15, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 0, 49, "Courier");
    courierNew_ = CreateFontA(15, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 0, 49, "Courier New");
    list_.SubclassDlgItem(kList, this);
    list_.SetExtendedStyle(LVS_EX_FULLROWSELECT);
    for (int i = 0; i < int(sizeof kColumns / sizeof kColumns[0]); ++i)
        list_.InsertColumn(i, kColumns[i].title, LVCFMT_LEFT, kColumns[i].width);
    plotFrame_.SubclassDlgItem(kPlotFrame, this);
    tabs_.SubclassDlgItem(kTabs, this);
    // The list and the plot lie inside the tab control, the page's first
    // control and so the top of its z-order: they go above it, or the tab
    // control's body would paint over them.
    for (HWND inside : {list_.m_hWnd, plotFrame_.m_hWnd})
        ::SetWindowPos(inside, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    // The plot is drawn in memory the frame's size and copied to it.
    RECT frame;
    ::GetClientRect(plotFrame_.m_hWnd, &frame);
    // The memory bitmap takes the frame's client size but is never smaller than 1 by 1. It is
    // filled with the face colour until the first drawing.
    plotWidth_ = frame.right, plotHeight_ = frame.bottom;
    HDC screen = GetDC(plotFrame_.m_hWnd);
    plotDc_ = CreateCompatibleDC(screen);
    plotBitmap_ = CreateCompatibleBitmap(screen, std::max(plotWidth_, 1), std::max(plotHeight_, 1));
    ReleaseDC(plotFrame_.m_hWnd, screen);
    plotOld_ = SelectObject(plotDc_, plotBitmap_);
    RECT all{0, 0, plotWidth_, plotHeight_};
    FillRect(plotDc_, &all, GetSysColorBrush(COLOR_3DFACE));
    for (const char* direction : {"READ", "WRITE", "READ/WRITE"})
        SendDlgItemMessage(kDirection, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(direction));
    TCITEMA tab{};
    tab.mask = TCIF_TEXT;
    tab.pszText = const_cast<char*>("SCSI Devices");
    // Tab 0 is the list and tab 1 the plot, the indexes used by SetMode and the TCN_SELCHANGE
    // route.
    SendDlgItemMessage(kTabs, TCM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&tab));
    tab.pszText = const_cast<char*>("Performance Plot");
    SendDlgItemMessage(kTabs, TCM_INSERTITEMA, 1, reinterpret_cast<LPARAM>(&tab));
    created_ = true;
    RefreshDeviceList();
    EnableControls();
    return TRUE;
}

BOOL CPpScsi::OnSetActive()
{
    EnableControls();
    return CAppletPage::OnSetActive();
}

void CPpScsi::Refresh()
{
    // Does nothing until OnInitDialog has finished.
    if (!created_) return;
    RefreshDeviceList();
    EnableControls();
}

void CPpScsi::SetMode(int mode)
{
    mode_ = mode;
    SendDlgItemMessage(kTabs, TCM_SETCURSEL, mode == kModePlot ? 1 : 0);
    ::ShowWindow(list_.m_hWnd, mode == kModeList ? SW_SHOW : SW_HIDE);
    ::ShowWindow(plotFrame_.m_hWnd, mode == kModePlot ? SW_SHOW : SW_HIDE);
    // Showing the plot also invalidates its frame, so a fresh drawing is copied in.
    if (mode == kModePlot) ::InvalidateRect(plotFrame_.m_hWnd, nullptr, FALSE);
}

bool CPpScsi::AnySelected() const { return list_.m_hWnd && list_.GetNextItem(-1, LVNI_SELECTED) >= 0; }

void CPpScsi::EnableControls()
{
    if (!m_hWnd) return;
    const bool selected = AnySelected();
    // Every child is updated, hidden ones included. During a test only the Speed Test button, then
    // labelled Cancel Test, stays enabled; otherwise Format and Speed Test need a selected row.
    for (HWND child = ::GetWindow(m_hWnd, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT)) {
        const int id = ::GetDlgCtrlID(child);
        if (running_)
            ::EnableWindow(child, id == kSpeedTest);
        else if (id == kFormat || id == kSpeedTest)
            ::EnableWindow(child, selected);
        else
            ::EnableWindow(child, TRUE);
    }
}

void CPpScsi::RefreshDeviceList()
{
    // Rows are inserted for IDs 0 up to kIds in order, so the row index equals the SCSI ID;
    // StartTest and OnFormat rely on this when reading selections.
    SetMode(kModeList);
    list_.DeleteAllItems();
    uint32_t listed = 0;
    PageVolumeList volumes;
    // When the volume query fails, listed is 0, so every detected drive shows as unformatted.
    if (QueryPageVolumes(Board().current, &volumes, &listed)) volumes_ = volumes;
    else listed = 0;
    for (uint32_t id = 0; id < kIds; ++id) {
        flags_[id] = 0;
        ZAR_SCSI_DEVICE_INFO info;
        const bool known = ReadDevice(id, &info) == 0;
        char text[64];
        std::snprintf(text, sizeof text, " %u", id);
        const int row = list_.InsertItem(int(id), text);
        // An ID whose query fails or that has no device gets kNoDrive, and only Not Detected in
        // the Vendor column.
        if (!known || info.State == ZAR_SCSI_DEVICE_NONE) {
            flags_[id] = kNoDrive;
            list_.SetItemText(row, kColVendor, "Not Detected");
            continue;
        }
        // ID 7 is flagged kNoDrive, yet its device columns are still filled; it gets no volume or
        // status.
        if (id == kOwnId) {
            flags_[id] = kNoDrive;
        } else {
            const ZAR_VOLUME_INFO* owner = nullptr;
            uint32_t position = 0;
            // The first volume that names this ID owns it. At most ZARFS_MAX_SCSI_IDS entries of a
            // volume are read, and position is the ID's place among them.
            for (uint32_t v = 0; v < listed && !owner; ++v) {
                const ZAR_VOLUME_INFO& volume = volumes_.volumes[v];
                for (uint32_t m = 0; m < std::min<uint32_t>(volume.DriveCount, ZARFS_MAX_SCSI_IDS); ++m)
                    if (volume.ScsiIds[m] == id) {
                        owner = &volume;
                        position = m;
                        break;
                    }
            }
            if (owner) {
                flags_[id] |= kFlagInVolume;
                list_.SetItemText(row, kColVolume, PageVolumeName(*owner).c_str());
                // The stripe column is filled only for volumes of more than one drive.
                if (owner->DriveCount > 1) {
                    std::snprintf(text, sizeof text, "%u", position);
                    list_.SetItemText(row, kColStripe, text);
                }
                std::string status;
                if (owner->Flags & ZARFS_VOLUME_INCOMPLETE) {
                    flags_[id] |= kFlagDriveMissing;
                    status = "Drive Missing";
                }
                // A volume with both problems reads Drive Missing, Name Conflict; one with neither
                // reads Ready.
                if (owner->Flags & ZARFS_VOLUME_NAME_CONFLICT) {
                    flags_[id] |= kFlagNameConflict;
                    status += std::string(status.empty() ? "" : ", ") + "Name Conflict";
                }
                list_.SetItemText(row, kColStatus, status.empty() ? "Ready" : status.c_str());
            } else {
                list_.SetItemText(row, kColVolume, "unformatted");
                list_.SetItemText(row, kColStatus, "unformatted");
            }
        }
        // The record's text fields need not end in a NUL, so each is read only within its own
        // size.
        list_.SetItemText(row, kColVendor, Field(info.VendorId, sizeof info.VendorId).c_str());
        list_.SetItemText(row, kColProduct, Field(info.ProductId, sizeof info.ProductId).c_str());
        list_.SetItemText(row, kColRev, Field(info.Revision, sizeof info.Revision).c_str());
        list_.SetItemText(row, kColSerial, Field(info.VendorSpecific, sizeof info.VendorSpecific).c_str());
        list_.SetItemText(row, kColSize, ScsiSizeText(info.LastBlock).c_str());
        list_.SetItemText(row, kColSpeed, ScsiSpeedText(info.NegotiatedPeriod, info.NegotiatedWide != 0).c_str());
        list_.SetItemText(row, kColWidth, info.NegotiatedWide ? "16 Bit" : "8 Bit");
        std::snprintf(text, sizeof text, "%u", info.NegotiatedOffset);
        list_.SetItemText(row, kColOffset, text);
        const char* cache = info.ReadCache && info.WriteCache ? "RW"
                            : info.ReadCache                   ? "R"
                            : info.WriteCache                  ? "W"
                                                               : "Off";
        list_.SetItemText(row, kColCache, cache);
        list_.SetItemText(row, kColSc, info.SlowCableInForce ? "On" : "Off");
    }
}

void CPpScsi::OnRescan()
{
    // The wait cursor is restored at the end on both paths.
    HCURSOR old = SetCursor(LoadCursorA(nullptr, IDC_WAIT));
    if (ZarLockFileSystem(Board().current, 1) != 0) {
        Message("Couldn't get an exclusive lock on the file system.\n\n(Ensure that no " + ProductName() +
                    " applications or Explorer windows are open.)",
                MB_ICONSTOP);
    } else {
        // This message box is the pause in which drives may be changed. The file system stays
        // locked until the box is closed, and the unlock follows.
        Message("File system successfully locked.  You may now add and remove SCSI drives.\nPress OK when done to "
                "perform SCSI bus re-scan.",
                MB_ICONINFORMATION);
        if (ZarUnlockFileSystem(Board().current) != 0)
            Message("Unexpected error during bus scan/file system unlocking.", MB_ICONSTOP);
    }
    // The list is rebuilt whether or not the lock was obtained.
    RefreshDeviceList();
    EnableControls();
    SetCursor(old);
}

// ---- Speed test ----

void CPpScsi::OnSpeedTestButton()
{
    // The same button starts a test or, while one runs, cancels it.
    if (running_)
        CancelTest();
    else
        StartTest();
}

void CPpScsi::StartTest()
{
    if (settings_.transferBlocks > kMaxTransferBlocks) {
        Message("Transfer size too large.");
        return;
    }
    // The plot is shown before the checks, so a refused test still leaves the plot tab up.
    SetMode(kModePlot);
    int selected = -1;
    // The first selected row is tested, and its row index is the ID.
    for (uint32_t id = 0; id < kIds && selected < 0; ++id)
        if (list_.GetItemState(int(id), LVIS_SELECTED) & LVIS_SELECTED) selected = int(id);
    if (selected < 0) {
        Message("Select a SCSI device from the list first.");
        return;
    }
    // ID 7 passes this check although it holds kNoDrive; the readiness query below still decides.
    if (flags_[selected] == kNoDrive && selected != int(kOwnId)) {
        Message("There is no device connected to the selected SCSI Device ID.");
        return;
    }
    ZAR_SCSI_DEVICE_INFO info;
    if (ReadDevice(uint32_t(selected), &info) != 0 || info.State != ZAR_SCSI_DEVICE_READY) {
        Message("Selected device is NOT READY.", MB_ICONSTOP);
        return;
    }
    // Old samples are zeroed so the curve restarts from the left.
    std::fill(std::begin(samples_), std::end(samples_), 0.0);
    ::InvalidateRect(plotFrame_.m_hWnd, nullptr, FALSE);
    testId_ = uint32_t(selected);
    abort_ = false;
    // running_ is set before the thread starts, so EnableControls leaves only the Cancel button
    // enabled. A failed CreateThread restores the idle state.
    running_ = true;
    EnableControls();
    SetDlgItemText(kSpeedTest, "Cancel Test");
    testThread_ = CreateThread(nullptr, 0, TestWorker, this, 0, nullptr);
    if (!testThread_) {
        running_ = false;
        SetDlgItemText(kSpeedTest, "Speed Test");
        EnableControls();
    }
}

// Copies the settings at the start, so changes during a test do not alter its ranges, although
// DrawPlot reads the live settings. Each sample times one streaming read of its range, stores the
// rate in samples_ and posts kNewSample. kTestEnded is posted on every way out of the loop.
DWORD WINAPI CPpScsi::TestWorker(LPVOID self)
{
    auto* page = static_cast<CPpScsi*>(self);
    const SpeedTestSettings s = page->settings_;
    ZAR_SCSI_DEVICE_INFO info;
    ReadDevice(page->testId_, &info);
    LARGE_INTEGER frequency{};
    QueryPerformanceFrequency(&frequency);
    // Megabytes per sample: 4 transfers of 128 blocks are 262144 bytes, or 0.262144 MB; read in
    // 0.01 s, they give 26.2 MB/s.
    const double megabytes = double(s.transfersPerSample) * s.transferBlocks * 512 * 1e-6;
    // From this point, DrawPlot passes samples_ to the plot.
    page->samplesValid_ = true;
    // The event is manual-reset, hence the ResetEvent before each read.
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // The command goes with a zeroed, 8-aligned 256-byte buffer whose start is an OVERLAPPED
    // carrying the event.
    alignas(8) uint8_t extended[256] = {};
    auto* overlapped = reinterpret_cast<OVERLAPPED*>(extended);
    overlapped->hEvent = done;
    // No more samples are taken than samples_ holds.
    const uint32_t count = std::min<uint32_t>(s.samples, kSampleCapacity);
    // Each sample's streaming read is ended (op 8) and its request's event
    // waited for before the next starts: the driver takes one streaming
    // request of the page's record at a time.
    auto endStreaming = [&] {
        ZAR_SCSI_COMMAND stop{};
        stop.Operation = ZAR_SCSI_OP_SEQ_END;
        stop.ScsiId = page->testId_;
        ZarScsiCommand(Board().current, &stop);
        WaitForSingleObject(done, INFINITE);
    };
    for (uint32_t i = 0; i < count && !page->abort_; ++i) {
        uint32_t first = 0, end = 0;
        // A range that cannot be formed ends the test.
        if (!SpeedTestRange(s, info.LastBlock, i, &first, &end)) break;
        LARGE_INTEGER before{}, after{};
        QueryPerformanceCounter(&before);
        ResetEvent(done);
        ZAR_SCSI_COMMAND read{};
        read.Operation = ZAR_SCSI_OP_SEQ_READ;
        read.ScsiId = page->testId_;
        read.FirstBlock = first;
        read.EndBlock = end;
        read.BlockCount = s.transferBlocks;
        // A failed read command ends the test without the end-of-streaming step.
        if (ZarScsiCommandEx(Board().current, &read, extended) < 0) break;
        // The request's event marks the end of this range: the status
        // word's "finished" may still be the last range's until the driver
        // starts this one. Between polls the machine's clock moves on.
        for (;;) {
            ZAR_SCSI_COMMAND status{};
            status.Operation = ZAR_SCSI_OP_SEQ_STATUS;
            status.ScsiId = page->testId_;
            // The status is polled about once a millisecond. A failed status command or an abort
            // leaves the wait early.
            if (ZarScsiCommand(Board().current, &status) < 0 || page->abort_) break;
            if (WaitForSingleObject(done, 1) == WAIT_OBJECT_0) break;
        }
        QueryPerformanceCounter(&after);
        // Streaming is ended after the second timestamp, so the time taken to stop is not counted;
        // it is ended on an abort too.
        endStreaming();
        if (page->abort_) break;
        // A frequency of 0 is treated as 1, so the division never divides by zero.
        const double seconds = double(after.QuadPart - before.QuadPart) / double(std::max<int64_t>(frequency.QuadPart, 1));
        // A zero time gives 0, which also ends the plotted curve at this sample.
        page->samples_[i] = seconds > 0 ? megabytes / seconds : 0.0;
        ::PostMessageA(page->m_hWnd, kNewSample, 0, 0);
    }
    CloseHandle(done);
    ::PostMessageA(page->m_hWnd, kTestEnded, 0, 0);
    // running_ is cleared only after kTestEnded is posted; a cancel that timed out relies on that
    // message to restore the page.
    page->running_ = false;
    return 0;
}

void CPpScsi::CancelTest()
{
    // The worker sees abort_ between polls and between samples.
    abort_ = true;
    if (testThread_ && WaitForSingleObject(testThread_, testWaitMs) == WAIT_TIMEOUT) {
        // The worker is left to end by itself: its end re-enables the page.
        Message("Drive performance test has timed out.  Check your SCSI devices and connections.",
                MB_ICONEXCLAMATION);
        return;
    }
    // When the worker ended in time, the page is restored at once. Its posted kTestEnded later
    // finds no thread and only resets the button and controls again.
    OnTestEnded();
}

void CPpScsi::OnTestEnded()
{
    // Joins and closes the worker only if one is still recorded, so a second call just resets the
    // button and controls.
    if (testThread_) {
        WaitForSingleObject(testThread_, INFINITE);
        CloseHandle(testThread_);
        testThread_ = nullptr;
    }
    running_ = false;
    SetDlgItemText(kSpeedTest, "Speed Test");
    EnableControls();
    if (mode_ == kModePlot) ::InvalidateRect(plotFrame_.m_hWnd, nullptr, FALSE);
}

void CPpScsi::DrawPlot()
{
    if (!plotDc_) return;
    PlotScales scales;
    scales.depth = settings_.depth;
    scales.maximum = settings_.maximum;
    // The sample count and scales come from the current settings. Until a worker has set
    // samplesValid_, no samples are passed, and only the frame, labels and grid are drawn.
    const int count = int(std::min<uint32_t>(settings_.samples, kSampleCapacity));
    DrawPerformancePlot(plotDc_, plotWidth_, plotHeight_, scales, samplesValid_ ? samples_ : nullptr, count,
                        courierNew_);
    HDC frame = GetDC(plotFrame_.m_hWnd);
    // The drawing is made in the memory DC and copied whole to the frame.
    BitBlt(frame, 0, 0, plotWidth_, plotHeight_, plotDc_, 0, 0, SRCCOPY);
    ReleaseDC(plotFrame_.m_hWnd, frame);
}

// ---- Format ----

DWORD WINAPI CPpScsi::FormatWorker(LPVOID self)
{
    auto* page = static_cast<CPpScsi*>(self);
    // The result is stored before kFormatEnded is posted; the page acts on that message only after
    // a timeout.
    page->formatResult_ = ZarDcFormatVolume(Board().current, &page->formatRecord_);
    ::PostMessageA(page->m_hWnd, kFormatEnded, 0, 0);
    return 0;
}

void CPpScsi::OnFormat()
{
    // Only one format runs at a time. A timed-out format still holds formatThread_ until its
    // kFormatEnded arrives.
    if (formatThread_) return;  // the last one has not ended yet
    std::vector<uint32_t> ids;
    uint32_t flags = 0;
    for (uint32_t id = 0; id < kIds; ++id) {
        if (!(list_.GetItemState(int(id), LVIS_SELECTED) & LVIS_SELECTED)) continue;
        // ID 7 is deselected and left out of the format.
        if (id == kOwnId) {
            list_.SetItemState(int(id), 0, LVIS_SELECTED);
            continue;
        }
        ids.push_back(id);
        flags |= flags_[id];
    }
    if (ids.empty()) {
        Message("You must select one or more SCSI devices to format as a volume.", MB_ICONEXCLAMATION);
        return;
    }
    // One drive, or an even count of two or more, is accepted: 3 is refused and 4 accepted.
    if (ids.size() >= 2 && ids.size() % 2) {
        Message("You must select an even number of devices when formatting a striped volume.", MB_ICONEXCLAMATION);
        return;
    }
    for (uint32_t id : ids)
        if (flags_[id] == kNoDrive) {
            Message("No drive was detected on one or more of the SCSI IDs you have selected.", MB_ICONEXCLAMATION);
            return;
        }
    if (flags) {
        std::string text = "One or more of the selected drives:\n\n";
        // The plain membership line appears only when membership is the sole flag. The conflict
        // and missing-drive lines are added whenever their bits are set.
        if (flags == kFlagInVolume) text += "  - is part of an existing volume\n";
        if (flags & kFlagNameConflict) text += "  - is part of a volume with a name conflict\n";
        if (flags & kFlagDriveMissing) text += "  - is part of a striped volume with missing drives\n";
        text += "\nDo you wish to continue?";
        if (Message(text, MB_YESNO | MB_ICONEXCLAMATION) != IDYES) return;
    }
    CFormatVolumeDlg dialog(this);
    if (dialog.DoModal() != IDOK) return;
    ZAR_VOLUME_INFO record{};
    // The name is converted into the record's UTF-16 name field. MultiByteToWideChar returns 0
    // when the name does not fit in ZARFS_NAME_CHARS units with its terminator, and that ends the
    // format.
    const int units = MultiByteToWideChar(CP_ACP, 0, dialog.m_volumeName.c_str(), -1, record.Name,
                                          int(ZARFS_NAME_CHARS));
    if (units <= 0) {
        Message("Conversion to unicode failed!");
        return;
    }
    for (uint32_t id : ids) {
        ZAR_SCSI_DEVICE_INFO info;
        // Each drive is checked for readiness again after the dialogs, just before formatting.
        if (ReadDevice(id, &info) != 0 || info.State != ZAR_SCSI_DEVICE_READY) {
            Message("Selected device is NOT READY.", MB_ICONSTOP);
            return;
        }
    }
    record.DriveCount = uint32_t(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) record.ScsiIds[i] = ids[i];
    // The request and the details for OnFormatEnded are kept in members, because the result may be
    // handled later from kFormatEnded.
    formatRecord_ = record;
    formatDrives_ = uint32_t(ids.size());
    formatCreateFolder_ = dialog.m_createFolder != 0;
    formatVolume_ = dialog.m_volumeName;
    formatFolder_ = dialog.m_folderName;
    formatTimedOut_ = false;
    formatThread_ = CreateThread(nullptr, 0, FormatWorker, this, 0, nullptr);
    if (!formatThread_) {
        Message("Insufficient resources");
        return;
    }
    // The page waits up to formatWaitMs on the UI thread. A format that ends in time is joined and
    // handled here.
    if (WaitForSingleObject(formatThread_, formatWaitMs) == WAIT_TIMEOUT) {
        // Its end (kFormatEnded) tells the result and refreshes the page.
        formatTimedOut_ = true;
        Message("Timeout formatting volume.  Check your SCSI devices and connections.", MB_ICONEXCLAMATION);
        return;
    }
    CloseHandle(formatThread_);
    formatThread_ = nullptr;
    OnFormatEnded(formatResult_);
}

void CPpScsi::OnFormatEnded(int32_t result)
{
    if (result == 0) {
        // The folder is created on the media drive letter from the system preferences, under KIV,
        // then the volume name, then the folder name. A failed preferences query or a failed
        // directory creation gives the same single message.
        if (formatCreateFolder_) {
            ZAR_SYSTEM_PREFS prefs{};
            bool made = ZarDcGetSystemPrefs(Board().current, &prefs) == 0;
            if (made) {
                const std::string path = std::string(1, prefs.MediaDriveLetter) + ":\\KIV\\" + formatVolume_ + "\\" +
                                         formatFolder_;
                made = CreateDirectoryA(path.c_str(), nullptr) != FALSE;
            }
            if (!made) Message("Failed to create default folder.", MB_ICONSTOP);
        }
        Message("Format Complete!");
    } else {
        Message("Format failed: " + FormatFailureText(result, formatDrives_));
    }
    // The list is rebuilt after success or failure alike.
    RefreshDeviceList();
    EnableControls();
    // The Optimize Volume page lists the volumes again.
    if (CPropertySheet* sheet = GetSheet()) ::SendMessageA(sheet->m_hWnd, PSM_QUERYSIBLINGS, 0, 0);
}

void CPpScsi::WaitForWorkers()
{
    // The speed-test worker stops at its next check of abort_. The format worker is waited for
    // until its format call returns.
    abort_ = true;
    for (HANDLE* thread : {&testThread_, &formatThread_}) {
        if (!*thread) continue;
        // Waiting in 10 ms steps with PeekMessageA lets messages sent to this thread be handled
        // while the workers finish.
        while (WaitForSingleObject(*thread, 10) == WAIT_TIMEOUT) {
            MSG msg;
            PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
        }
        CloseHandle(*thread);
        *thread = nullptr;
    }
    running_ = false;
}

void CPpScsi::OnDestroy()
{
    // Workers are joined before the window goes, so none posts to a destroyed page. The
    // destructor's later call finds no threads left.
    WaitForWorkers();
    CAppletPage::OnDestroy();
}

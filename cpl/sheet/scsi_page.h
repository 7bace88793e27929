// The "SCSI" page: the sixteen ids of the board's disk bus with what each
// drive reports and the media volume it belongs to; a bus re-scan under
// the file-system lock; a read-rate test of one drive plotted as it runs;
// and the format of a selection of drives as a new (striped) volume.
//
// Neither worker is ever terminated: after its time limit the page says
// so and the worker keeps running; its end brings the page back, and the
// page's end waits for it (an overlapped request of the page's own record
// may still be outstanding).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "include/zardll.h"
#include "include/zarkd.h"
#include "cpl/controls/list_ex.h"
#include "page_base.h"
#include "performance_plot.h"
#include "volume_list.h"

// The "Speed" cell of a synchronous transfer factor on an 8- or 16-bit bus;
// empty for a factor outside the table.
std::string ScsiSpeedText(uint32_t factor, bool wide);
// The "Size" cell: (last block + 1) × 512 bytes in GB, "%4.2f GB".
std::string ScsiSizeText(uint32_t lastBlock);
// The text of a format's result (after "Format failed: ").
std::string FormatFailureText(int32_t result, uint32_t drives);
// The speed test's sample ranges: [first, end) of sample i of 'count' over
// a drive with 'lastBlock'; false when the drive is too small for a sample.
struct SpeedTestSettings {
    uint32_t transferBlocks = 750;
    uint32_t transfersPerSample = 8;
    uint32_t depth = 100;  // percent of the drive
    uint32_t samples = 128;
    double maximum = 30.0;
};
bool SpeedTestRange(const SpeedTestSettings& settings, uint32_t lastBlock, uint32_t sample, uint32_t* first,
                    uint32_t* end);

class CPlotFrame : public CStatic {
public:
    LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;
};

// The tab control under the list and the plot: its body paints over the
// whole area they lie in, so after each of its paints it asks the page to
// paint the one on show again.
class CPageTabs : public CWnd {
public:
    LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;
};

class CPpScsi : public CAppletPage {
public:
    enum { IDD = 145 };
    enum : int {
        kList = 1108,
        kTabs = 1131,
        kPlotFrame = 1113,
        kFormat = 1117,
        kRescan = 1101,
        kSpeedTest = 1103,
        kHiddenList = 1098,
        kDirection = 1104,
        kDirectionLabel = 1105,
    };
    static constexpr UINT kTestEnded = WM_USER + 1000;
    static constexpr UINT kNewSample = WM_USER + 1001;
    static constexpr UINT kPlotPainted = WM_USER + 1002;
    static constexpr UINT kFormatEnded = WM_USER + 1003;
    static constexpr UINT kTabsPainted = WM_USER + 1004;
    static constexpr uint32_t kIds = 16;
    static constexpr uint32_t kNoDrive = 8;
    static constexpr int kSampleCapacity = 4096;

    CPpScsi();
    ~CPpScsi() override;

    void Refresh() override;
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    void OnDestroy() override;

    // For tests and the demo.
    CLstCtlEx& List() { return list_; }
    uint32_t FlagWord(uint32_t id) const { return flags_[id]; }
    const double* Samples() const { return samples_; }
    SpeedTestSettings& Settings() { return settings_; }
    bool TestRunning() const { return running_; }
    bool FormatRunning() const { return formatThread_ != nullptr; }
    int Mode() const { return mode_; }
    HDC PlotDc() const { return plotDc_; }
    void DrawPlot();
    // The format's worker waits this long before the page gives up on it.
    DWORD formatWaitMs = 10000;
    DWORD testWaitMs = 20000;

private:
    void RefreshDeviceList();
    void SetMode(int mode);
    void EnableControls();
    bool AnySelected() const;
    void OnRescan();
    void OnSpeedTestButton();
    void StartTest();
    void CancelTest();
    void OnTestEnded();
    void OnFormat();
    void OnFormatEnded(int32_t result);
    void WaitForWorkers();
    int Message(const std::string& text, UINT type = MB_OK);
    static DWORD WINAPI TestWorker(LPVOID self);
    static DWORD WINAPI FormatWorker(LPVOID self);

    CLstCtlEx list_;
    CPlotFrame plotFrame_;
    CPageTabs tabs_;
    PageVolumeList volumes_;
    uint32_t flags_[kIds] = {};
    SpeedTestSettings settings_;
    double samples_[kSampleCapacity] = {};
    bool samplesValid_ = false;
    std::atomic<bool> running_{false};
    std::atomic<bool> abort_{false};
    HANDLE testThread_ = nullptr;
    uint32_t testId_ = 0;
    int mode_ = 2;
    bool created_ = false;
    HDC plotDc_ = nullptr;
    HBITMAP plotBitmap_ = nullptr;
    HGDIOBJ plotOld_ = nullptr;
    int plotWidth_ = 0, plotHeight_ = 0;
    HFONT courier_ = nullptr, courierNew_ = nullptr;
    // The format in progress.
    HANDLE formatThread_ = nullptr;
    ZAR_VOLUME_INFO formatRecord_{};
    std::atomic<int32_t> formatResult_{0};
    uint32_t formatDrives_ = 0;
    bool formatCreateFolder_ = false;
    std::string formatVolume_, formatFolder_;
    bool formatTimedOut_ = false;
};

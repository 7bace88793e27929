// The "Optimize Volume" page: the healthy media volumes, the chosen one's
// block map drawn by the hosted drive-map control from a scan of its media
// files (each file's location checked for inconsistencies on the way), and
// the library's optimiser run at one of three levels with progress and
// abort.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "cpl/controls/drive_map_ctrl.h"
#include "include/zardll.h"
#include "page_base.h"
#include "volume_map_checks.h"
#include "volume_list.h"

class CPpOptimizeVolume : public CAppletPage {
public:
    enum { IDD = 125 };
    enum : int {
        kVolumeCombo = 1007,
        kLevelCombo = 1011,
        kFileLine = 1016,
        kFilePercent = 1001,
        kFileBar = 1017,
        kTotalPercent = 1002,
        kTotalBar = 1009,
        kMap = 1189,
        kRefresh = 1240,
        kOptimize = 1013,
        kAbort = 1019,
        kFilesInUse = 1203,
    };
    static constexpr UINT kScanDone = WM_USER + 1;
    static constexpr UINT kScanFile = WM_USER + 2;
    static constexpr UINT_PTR kProgressTimer = 1;

    CPpOptimizeVolume();
    ~CPpOptimizeVolume() override;

    void Refresh() override;
    BOOL OnInitDialog() override;
    BOOL OnApply() override;
    void OnReset() override;
    void OnTimer(UINT_PTR id) override;
    void OnDestroy() override;

    // For tests: the ranges of the last scan, whether it found problems,
    // and whether a scan worker runs.
    const std::vector<MapRange>& Ranges() const { return ranges_; }
    bool ProblemsFound() const { return problems_; }
    bool Scanning() const { return scanThread_ != nullptr; }
    bool Optimizing() const { return optimizing_; }
    CDriveMapCtrl& Map() { return map_; }

private:
    void Initialise();
    bool RefreshVolumeList();
    std::string VolumePath() const;
    void StopScan();
    void ScanMap();
    void OnScanFile(const char* path);
    void OnScanDone();
    void OnOptimize();
    void OnAbort();
    void EndRun();
    void WaitForOptimiser();
    int Message(const std::string& text, UINT type = MB_OK);
    static DWORD WINAPI ScanWorker(LPVOID self);
    static int32_t ScanCallback(const char* path, void* self);

    PageVolumeList volumes_;
    CDriveMapCtrl map_;
    uint32_t driveSize_ = 0;
    uint32_t firstDirBlock_ = 0;
    std::vector<MapRange> ranges_;
    bool created_ = false;
    bool optimizing_ = false;
    bool problems_ = false;
    bool stopAnnounced_ = false;
    bool boxOpen_ = false;
    HANDLE scanThread_ = nullptr;
    HANDLE scanStop_ = nullptr;
    std::string scanPath_;
    // Paths the walk found, taken one a WM_USER+2.
    std::mutex foundLock_;
    std::deque<std::string> found_;
    DWORD lastRepaint_ = 0;
};

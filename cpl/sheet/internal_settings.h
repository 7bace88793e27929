// The internal settings reached from the General page: a warning first
// (dialog 131), then the driver values kept in the board's ZARKD key and
// the RAM-file limits of its file-system preferences (dialog 132).
#pragma once

#include <cstdint>

#include "platform/ui/dialog.h"

struct InternalSettings {
    uint32_t overBudget = 30;
    uint32_t blackAdjust = 10;  // stored: shown + 10
    uint32_t lumaAdjust = 10;
    uint32_t allowDataOverruns = 1;
    uint32_t audioUnderflowLogging = 0;
};

// From the current board's key; a missing value keeps its default.
InternalSettings LoadInternalSettings();
// Writes every value, sending the preferences after each of the first
// three so the RAM-file limits reach the driver; false when anything failed.
bool SaveInternalSettings(const InternalSettings& settings);

class CInternalWarningDlg : public CDialog {
public:
    enum { IDD = 131 };
    explicit CInternalWarningDlg(CWnd* parent = nullptr) : CDialog(IDD, parent) {}
    BOOL OnInitDialog() override;
};

class CInternalSettingsDlg : public CDialog {
public:
    enum { IDD = 132 };
    explicit CInternalSettingsDlg(CWnd* parent = nullptr) : CDialog(IDD, parent) {}
    BOOL OnInitDialog() override;
    void OnOK() override;
};

// The "Wave Driver" page: the options of the board's Windows wave driver
// (through its mixer's private messages) and the digital audio input and
// output of the optional digital I/O board (through the board library).
#pragma once

#include <cstdint>

#include "page_base.h"
#include "platform/winmm/mmsystem.h"

class CPpWaveDriver : public CAppletPage {
public:
    enum { IDD = 165 };
    CPpWaveDriver();
    ~CPpWaveDriver() override;

    void Refresh() override;
    // The check run when the page is left and first in Apply.
    BOOL CheckSettings();

    BOOL OnInitDialog() override;
    BOOL OnKillActive() override;
    BOOL OnApply() override;
    void DoDataExchange(CDataExchange* dx) override;

    enum OutputMode { kSdiMode = 0, kDvMode = 1 };
    enum OutputRate { k48k, k44k, k32k, k32k4Channel };

    // Page fields, as the controls show them.
    int m_enabled = 0;
    int m_quality = 0;
    int m_forceRate = 0;
    int m_forcedRate = 0;
    int m_outputMode = kDvMode;
    int m_aesFormat = 0;
    int m_unbalancedLevel = 0;
    int m_outputRate = k48k;
    int m_outputGroup = 0, m_outputPair = 0;
    int m_inputGroup = 0, m_inputPair = 0;

private:
    void CloseMixer();
    bool FindMixer();
    bool Mixer(UINT message, void* record);
    void DisableDigitalControls();
    void ShowOnlyNotRunning();
    void Modified() { SetModified(TRUE); }
    void OnHardwareChange();
    void OnForceRate();
    void OnSdiOutput();
    void OnDvOutput();
    void OnOutputRate();
    void OnResetLevels();
    bool SendHardware();

    HMIXER mixer_ = nullptr;
    bool sdi_ = false;
    bool dv_ = false;
    bool created_ = false;
    bool hardwareModified_ = false;
    bool forcedRateChanged_ = false;
    bool rateChanged_ = false;
};

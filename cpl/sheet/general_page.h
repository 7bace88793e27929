// The "General" page: the current board's genlock, the 7.5 IRE setup of its
// outputs and input, the mode of video output 1 and its line standard.
// Genlock, encoder and input changes reach the board at once; Apply keeps
// them in the board's registry key; Cancel puts the board back.
#pragma once

#include <cstdint>
#include <functional>

#include "include/zardll.h"
#include "page_base.h"

class CPpGeneral : public CAppletPage {
public:
    enum { IDD = 127 };
    CPpGeneral();

    // The genlock record as the board driver keeps it: the horizontal
    // position, the subcarrier phase, the phase-override flag (the encoders
    // take the subcarrier phase while it is set; the page leaves it as the
    // board has it), genlock on ("Lock to External Reference"), and a word
    // the driver keeps as given, which carries the feedback-detection
    // choice. The record holds no lock status of its own: the "Locked:"
    // box shows whether the board's genlock is on.
    enum GenlockWord { kHorizontal, kSubcarrier, kPhaseOverride, kGenlockOn, kFeedbackDisabled, kGenlockWords };
    // The encoder record: the two outputs' setup, then video 1's mode.
    enum EncoderWord { kPrimarySetup, kSecondarySetup, kComposite, kEncoderWords };

    // The restart prompt (IDOK for "Restart Now") and the restart itself
    // are the sheet's; whoever builds the sheet sets them.
    std::function<INT_PTR(CWnd* owner)> restartPrompt;
    std::function<BOOL()> restartWindows;

    void Refresh() override;
    BOOL Save();

    BOOL OnInitDialog() override;
    BOOL OnApply() override;
    void OnReset() override;
    void OnTimer(UINT_PTR id) override;
    void OnHScroll(UINT code, UINT pos, CWnd* bar) override;

    // What the page keeps for one board.
    struct BoardState {
        bool loaded = false;
        uint32_t savedGenlock[kGenlockWords] = {};
        uint32_t savedEncoder[kEncoderWords] = {};
        uint32_t savedInputSetup = 1;
        uint32_t primarySetup = 1, secondarySetup = 1;        // 525
        uint32_t primarySetup625 = 0, secondarySetup625 = 0;  // 625
        uint32_t inputSetup = 1;
        uint32_t genlock[kGenlockWords] = {};
        uint32_t encoder[kEncoderWords] = {};
        uint32_t standard = 525;
    };
    const BoardState& State(uint32_t board) const { return boards_[board]; }
    bool RestartNeeded() const { return restartNeeded_; }

private:
    BoardState& Current();
    void LoadSavedVideoSettings(uint32_t board);
    bool SaveVideoSettings(const BoardState& s);
    void ShowStandard(const BoardState& s);
    void UpdateGenlockLabels();
    void OnLockChecks();
    void OnSetupChecks();
    void OnStandardRadios();
    void OnVideo1Mode();
    void OnInputSetup();
    void OnAdvancedSettings();

    BoardState boards_[ZAR_DLL_MAX_BOARDS];
    bool created_ = false;
    bool saving_ = false;
    bool restarting_ = false;
    bool restartNeeded_ = false;
};

// The board's video input with or without its 7.5 IRE setup; the library's
// result.
int32_t SetInputSetup(ZAR_BOARD board, uint32_t hasSetup);

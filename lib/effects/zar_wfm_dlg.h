// CWfmDlg: the modal proc-amp dialog ("Waveform/Vector Display"). The
// operator moves one of the board's proc amps while the composite
// waveform, the vectorscope, the component waveform and a small picture of
// the video are redrawn live; every change is sent to the board at once,
// and OK writes the final values and display settings into the caller's
// records. A worker thread renders a round per timer tick (the window
// thread does, when no worker could be started); the window thread
// gathers the controls' state for it. Each pane keeps its last picture, so
// it paints again whenever the window does.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "include/zardll.h"
#include "platform/ui/dialog.h"

class CBoardConnection;

namespace zarapi {

class CWaveform;

inline constexpr UINT kWfmDialogTemplate = 129;
// The dialog's control ids.
enum WfmControl : int {
    kWfmScroll = 1000, kWfmLineSlider = 1001, kWfmLineEdit = 1002, kWfmComposite = 1004, kWfmComponent = 1005,
    kWfmVector = 1006, kWfmPicture = 1007, kWfmLineSpin = 1008, kWfmHueLabel = 1009, kWfmField1 = 1014,
    kWfmField2 = 1015, kWfmAddSetup = 1016, kWfmZoom1 = 1017, kWfmUnity = 1034, kWfmHiLite = 1035,
    kWfmCompositeMode = 1036, kWfmVector100 = 1039, kWfmVector75 = 1040, kWfmParade = 1041,
    kWfmComponent75 = 1045, kWfmComponent100 = 1046, kWfmSingle = 1047, kWfmAllLines = 1048, kWfmZoom2 = 1049,
    kWfmCrLabel = 1054,
};
// The five proc-amp rows: slider, edit, spin and "C" button ids.
struct WfmRow {
    int slider, edit, spin, unity;
};
inline constexpr WfmRow kWfmRows[5] = {
    {1010, 1011, 1012, 1013}, {1018, 1019, 1020, 1021}, {1022, 1023, 1024, 1025}, {1026, 1027, 1028, 1029},
    {1030, 1031, 1032, 1033}};

class CWfmDlg : public CDialog {
public:
    // 'frame' is the picture grabbed at opening (288 × 243, 24 bits,
    // bottom-up), shown until the first round.
    CWfmDlg(CBoardConnection& connection, CWaveform& monitor, ZAR_PROC_AMP_WAVEFORM_DLG& record, bool pal,
            uint32_t fieldLines, std::vector<uint8_t> frame);
    ~CWfmDlg() override;

    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    void OnTimer(UINT_PTR id) override;
    void OnHScroll(UINT code, UINT pos, CWnd* bar) override;
    void OnVScroll(UINT code, UINT pos, CWnd* bar) override;
    LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;

    // The five values (luma gain, black level, chroma gain, hue or Cb
    // offset, Cr offset) and the display settings as the dialog holds them.
    const uint8_t* Values() const { return m_values; }

private:
    void SetRow(int row, int value, bool send);
    void SendValues();
    void ShowLine();
    void GatherSettings();
    void EnableLineControls(bool enable);
    void Round();
    void RenderDisplay(uint32_t display, const uint32_t* settings, bool capture);
    void KeepPane(int pane, const uint8_t* bits, size_t bytes);
    void DrawPane(int pane, HDC dc);
    void DrawPane(int pane);
    void StopWorker();
    static DWORD WINAPI Worker(LPVOID self);
    int FirstLine() const;

    CBoardConnection& m_connection;
    CWaveform& m_monitor;
    ZAR_PROC_AMP_WAVEFORM_DLG& m_record;
    const bool m_pal;
    const uint32_t m_fieldLines;
    uint8_t m_values[5] = {128, 128, 128, 128, 128};
    int m_page = 5760;

    std::mutex m_settingsLock;
    uint32_t m_settings[11] = {};
    std::vector<uint8_t> m_picture;  // 288 × 243, 24 bits
    // The four panes (composite, vectorscope, component, picture) and the
    // last picture each showed, drawn again on their WM_PAINT.
    CWnd m_panes[4];
    std::mutex m_paneLock;
    std::vector<uint8_t> m_paneBits[4];
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_ticksSinceScroll{255};
    HANDLE m_tick = nullptr;
    HANDLE m_worker = nullptr;
    bool m_running = false;  // between the opening and OK/Cancel (window thread)
};

// The body of ZarProcAmpWaveformDlg: the record checked, the dialog run
// modally; 1 after OK, 2 after Cancel, 0 when the board's frame could not
// be grabbed, −2 or −4.
int32_t RunProcAmpDialog(CBoardConnection& connection, ZAR_PROC_AMP_WAVEFORM_DLG* record);

}  // namespace zarapi

// CPpTest, the sheet's Test page: hardware diagnostics against the selected
// board, written line by line into a read-only log. The page owns what every
// test shares: the log, the repeat control, the pass/fail protocol, the
// locking of its controls while a test runs, the "Run Tests" group run, the
// hardware reset, and the gate behind which a technician may regenerate the
// reference data the image and audio tests compare against.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hardware_tests.h"
#include "cpl/sheet/page_base.h"
#include "test_reference.h"

class CImagePreviewDlg;
class CResponsePlotDlg;

namespace testpage {

inline constexpr int kLog = 1004;
inline constexpr int kRunTests = 1153;
inline constexpr int kRunScsi = 1139;
inline constexpr int kClear = 1137;
inline constexpr int kResetHardware = 1151;
inline constexpr int kRepeatMode = 1142;
inline constexpr int kRepeatCount = 1143;
inline constexpr int kAbort = 1144;
inline constexpr int kGenerate = 1149;
// The tests' own buttons (hidden: the tests enable them as they start).
inline constexpr int kTestBuffer = 1136, kTestFramestore = 1138, kTestMixer = 1146, kTestGraphics = 1147,
                     kTestJpeg = 1148, kTestDve = 1150, kTestAudio = 1152, kTestTimecode = 1160;
inline constexpr int kShowErrorSyndrome = 1140, kHiliteErrors = 1141, kPlotAudio = 1154, kMainBoard = 1155,
                     kDveModule = 1156, kDigitalIoBoard = 1157;

enum RepeatMode : int { kSingleTest = 0, kCounted = 1, kInfiniteLoop = 2 };

// How a step of a test ended: an Abort seen while it pumped messages ends
// the run without a message of its own.
enum class Step { kPassed, kFailed, kAborted };

// One hardware test as the common protocol runs it.
struct HardwareTest {
    const char* title;  // printed at the start of every pass
    int button;         // the test's own button
    // Runs before anything else; false (after its own message) ends the
    // test at once, with no title and no banner: the hardware it needs is
    // someone else's.
    std::function<bool()> acquire;
    // Gets the test's buffers; false (after its own message) skips the run.
    std::function<bool()> prepare;
    // One pass: every step in order, the first failing one printing its
    // messages.
    std::function<Step()> pass;
    // Frees what prepare got; runs whatever the outcome.
    std::function<void()> finish;
};

// The gate's key and value.
inline constexpr char kGateKey[] = "System\\CurrentControlSet\\Services\\ZARKD\\Parameters";
inline constexpr char kGateValue[] = "IKnowWhatIAmDoing";

}  // namespace testpage

class CPpTest : public CAppletPage, public testref::TestHost {
public:
    CPpTest();
    ~CPpTest() override;

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* dx) override;
    void Refresh() override;

    // testref::TestHost
    void PrintLine(const std::string& text) override;
    HWND MessageOwner() override { return m_hWnd; }
    void ShowImage(const std::vector<uint8_t>& bgrx, int width, int height, const std::string& title) override;

    // Dispatches every waiting message of the thread; the running flag.
    bool PumpMessages();
    // The control locker: state 1 disables everything but the log and
    // "Abort Test"; unless forced, nothing changes during a group run.
    void SetBusy(int state, bool force);
    void ShowAudioPlot();

    // Runs one test by the common protocol; true when a pass passed.
    bool RunTest(const testpage::HardwareTest& test);
    // "Run Tests": every test of the group list in order, repeated as the
    // repeat control says.
    void RunGroup();

    // The group list ("Run Tests") and the SCSI button's test; the tests
    // replace them with tests of their own.
    std::vector<testpage::HardwareTest> m_groupTests;
    std::function<testpage::HardwareTest()> m_scsiTest;

    // Page state.
    ZAR_BOARD m_board = nullptr;
    bool m_running = false;
    int m_controlState = 0;
    int m_scsiTestId = 0;
    CResponsePlotDlg* m_plot = nullptr;
    // The last failure's error map and read-back picture, each in a window
    // the run does not wait on.
    std::unique_ptr<CImagePreviewDlg> m_errorMaps[2];
    bool m_groupRun = false;
    int m_repeatCount = 1;
    int m_repeatMode = testpage::kSingleTest;
    int m_showErrorSyndrome = 1;
    int m_hiliteErrors = 0;
    int m_generateReference = 0;
    int m_plotAudio = 0;
    int m_mainBoard = 1;
    int m_dveModule = 0;
    int m_digitalIoBoard = 0;
    bool m_initialised = false;
    testref::CTestReference m_reference;
    hardwaretests::BoardAccess m_access = hardwaretests::RealBoard();

    // The SCSI test id the last Refresh found.
    int ScsiTestId() const { return m_scsiTestId; }

private:
    void OnModeChange();
    void OnAbort();
    void OnClear();
    void OnResetHardware();
    void OnGenerate();
    void OnRunScsi();
    void ApplyMode();
    void ReadGate();
    void SelectedBoard();
};

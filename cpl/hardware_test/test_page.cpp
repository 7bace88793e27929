/*
 * Builds the Test page from an in-code dialog template and routes its buttons to handlers for the
 * repeat control, the log, the hardware reset, the reference-generation check box and the SCSI and
 * group runs. Refresh re-reads the selected board, looks for a SCSI target, applies the repeat
 * mode and reads the registry gate, but does nothing until OnInitDialog has run. As the tests'
 * host, the page appends to the log and trims it, and pumps messages so Abort can clear the
 * running flag mid-test. It also locks its controls through SetBusy and keeps the plot and the
 * last failure's two image windows.
 */
#include "test_page.h"

#include <cstdio>

#include "cpl/applet_strings.h"
#include "image_preview_dlg.h"
#include "cpl/sheet/board_context.h"
#include "include/zarkd.h"
#include "hardware_tests.h"
#include "response_plot_dlg.h"

using namespace testpage;

namespace {

// Visible buttons and boxes join the tab order. The hidden variants start disabled and sit at x
// 500 and beyond, right of the 400-unit-wide template.
constexpr DWORD kButton = WS_TABSTOP | BS_PUSHBUTTON;
constexpr DWORD kCheck = WS_TABSTOP | BS_AUTOCHECKBOX;
constexpr DWORD kHiddenButton = kButton | WS_DISABLED;
constexpr DWORD kHiddenCheck = kCheck | WS_DISABLED;
// Character ceiling of the log: PrintLine drops the first two lines whenever an append would reach
// it.
constexpr int kLogLimit = 30000;

// The hidden controls sit outside the visible area: they have no handlers
// and only carry the members the tests read.
const DLGITEM kItems[] = {
    {"Edit", "", kLog, ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL | WS_BORDER, 7, 7, 290, 191, 0},
    {"Button", "Run Tests", kRunTests, kButton, 305, 7, 88, 14, 0},
    {"Button", "Run SCSI tests", kRunScsi, kButton, 305, 25, 88, 14, 0},
    {"Button", "Clear", kClear, kButton, 305, 43, 88, 14, 0},
    {"Button", "Reset Hardware", kResetHardware, kButton, 305, 61, 88, 14, 0},
    {"Button", "Repeat Control", IDC_STATIC, BS_GROUPBOX, 303, 82, 92, 80, 0},
    {"ComboBox", "", kRepeatMode, WS_TABSTOP | CBS_DROPDOWNLIST, 309, 94, 80, 60, 0},
    {"Static", "Repeat Count:", IDC_STATIC, SS_LEFT, 309, 113, 50, 8, 0},
    {"Edit", "", kRepeatCount, WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL | ES_NUMBER, 359, 111, 30, 12, 0},
    {"Button", "Abort Test", kAbort, kButton, 309, 140, 80, 14, 0},
    {"Button", "Generate Reference Data", kGenerate, kCheck, 302, 170, 96, 10, 0, true},
    {"Button", "Test JPEG/SCSI Buffer", kTestBuffer, kHiddenButton, 500, 7, 88, 14, 0, true},
    {"Button", "Test Video Framestore", kTestFramestore, kHiddenButton, 500, 25, 88, 14, 0, true},
    {"Button", "Test Video Mixer", kTestMixer, kHiddenButton, 500, 43, 88, 14, 0, true},
    {"Button", "Test Graphics Framestore", kTestGraphics, kHiddenButton, 500, 61, 88, 14, 0, true},
    {"Button", "Test JPEG Codecs", kTestJpeg, kHiddenButton, 500, 79, 88, 14, 0, true},
    {"Button", "Test DVE Module", kTestDve, kHiddenButton, 500, 97, 88, 14, 0, true},
    {"Button", "Test Audio Processing", kTestAudio, kHiddenButton, 500, 115, 88, 14, 0, true},
    {"Button", "Test Timecode Processing", kTestTimecode, kHiddenButton, 500, 133, 88, 14, 0, true},
    {"Button", "Calibrate Video Outputs", 1158, kHiddenButton, 500, 151, 88, 14, 0, true},
    {"Button", "Calibrate CAV Video Inputs", 1159, kHiddenButton, 500, 169, 88, 14, 0, true},
    {"Button", "Show Error Syndrome", kShowErrorSyndrome, kHiddenCheck, 600, 7, 88, 10, 0, true},
    {"Button", "HiLite Errors", kHiliteErrors, kHiddenCheck, 600, 19, 88, 10, 0, true},
    {"Button", "Plot Audio Data", kPlotAudio, kHiddenCheck, 600, 31, 88, 10, 0, true},
    {"Button", "Main Board", kMainBoard, kHiddenCheck, 600, 43, 88, 10, 0, true},
    {"Button", "DVE Module", kDveModule, kHiddenCheck, 600, 55, 88, 10, 0, true},
    {"Button", "Digital IO Board", kDigitalIoBoard, kHiddenCheck, 600, 67, 88, 10, 0, true},
    {"Button", " Main Board Diagnostics ", IDC_STATIC, BS_GROUPBOX, 700, 7, 90, 60, 0, true},
    {"Button", " Group Test Control ", IDC_STATIC, BS_GROUPBOX, 700, 70, 90, 60, 0, true},
    {"Button", " DVE Module Diagnostics ", IDC_STATIC, BS_GROUPBOX, 700, 133, 90, 30, 0, true},
    {"Button", " System Calibration ", IDC_STATIC, BS_GROUPBOX, 700, 166, 90, 30, 0, true},
};
// A child, captioned template of 400 by 205 dialog units holding every item above.
const DLGTEMPLATEA kTestDialog = {kDialogTest, "Test", WS_CHILD | WS_CAPTION, 0, 0, 400, 205,
                                  kItems, int(sizeof kItems / sizeof kItems[0]), 0, nullptr};

// Combo entries in RepeatMode order, so the selected index is the mode value itself.
const char* const kModes[] = {"Single Test", "Counted", "Infinite Loop"};

}  // namespace

// The reference helper gets the page as its host, so its lines go to this log and its boxes and
// image windows to this page.
CPpTest::CPpTest() : CAppletPage(kTestDialog), m_reference(*this)
{
    OnCommandRoute(kRepeatMode, CBN_SELCHANGE, [this] { OnModeChange(); });
    OnCommandRoute(kAbort, BN_CLICKED, [this] { OnAbort(); });
    OnCommandRoute(kClear, BN_CLICKED, [this] { OnClear(); });
    OnCommandRoute(kResetHardware, BN_CLICKED, [this] { OnResetHardware(); });
    OnCommandRoute(kGenerate, BN_CLICKED, [this] { OnGenerate(); });
    OnCommandRoute(kRunTests, BN_CLICKED, [this] { RunGroup(); });
    OnCommandRoute(kRunScsi, BN_CLICKED, [this] { OnRunScsi(); });
    // The group list is built once here. The SCSI test is built afresh on each click through the
    // stored factory, which the tests may replace.
    m_groupTests = hardwaretests::GroupTests(*this);
    m_scsiTest = [this] { return hardwaretests::ScsiTest(*this); };
    m_reference.SetBaseFolder(testref::AppletBaseFolder());
}

CPpTest::~CPpTest()
{
    // The image dialogs are owned by their unique_ptr slots, so only their windows are destroyed
    // here. The plot is a raw pointer and is deleted by hand.
    for (auto& map : m_errorMaps)
        if (map && map->m_hWnd) map->DestroyWindow();
    if (m_plot) {
        if (m_plot->m_hWnd) m_plot->DestroyWindow();
        delete m_plot;
    }
}

void CPpTest::DoDataExchange(CDataExchange* dx)
{
    DDX_CBIndex(dx, kRepeatMode, m_repeatMode);
    DDX_Text(dx, kRepeatCount, m_repeatCount);
    DDX_Check(dx, kShowErrorSyndrome, m_showErrorSyndrome);
    DDX_Check(dx, kHiliteErrors, m_hiliteErrors);
    DDX_Check(dx, kGenerate, m_generateReference);
    DDX_Check(dx, kPlotAudio, m_plotAudio);
    DDX_Check(dx, kMainBoard, m_mainBoard);
    DDX_Check(dx, kDveModule, m_dveModule);
    DDX_Check(dx, kDigitalIoBoard, m_digitalIoBoard);
    // After every exchange, in either direction, the two display flags are copied into the
    // reference helper, which reads them while comparing.
    m_reference.showErrorSyndrome = m_showErrorSyndrome != 0;
    m_reference.hiliteErrors = m_hiliteErrors != 0;
}

BOOL CPpTest::OnInitDialog()
{
    // The entries go in before the base initialisation runs, so any exchange it makes finds the
    // three modes to select from.
    for (const char* mode : kModes) SendDlgItemMessage(kRepeatMode, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(mode));
    CAppletPage::OnInitDialog();
    SelectedBoard();
    m_scsiTestId = 0;
    // Set before Refresh, which returns at once while the flag is false.
    m_initialised = true;
    Refresh();
    return TRUE;
}

void CPpTest::SelectedBoard()
{
    const BoardContext& c = Board();
    m_board = c.current;
    // 576 active lines mark the 625-line standard, which sends the helper to the PAL reference
    // folder; any other count uses NTSC.
    m_reference.SetStandard(c.activeLines == 576);
}

void CPpTest::Refresh()
{
    if (!m_initialised) return;
    SelectedBoard();
    // Ids 0 to 15 are queried in order, and the first answering with State 255 becomes the SCSI
    // test id. With no match the previous id stays, and with no board nothing is queried.
    for (uint32_t id = 0; id < 16 && m_board; ++id) {
        if (id == 7) continue;  // the board's own id
        ZAR_SCSI_DEVICE_INFO info{};
        info.ScsiId = id;
        if (ZarScsiQueryDeviceInfo(m_board, &info) >= 0 && info.State == 255) {
            m_scsiTestId = int(id);
            break;
        }
    }
    // A refresh ends any group run's hold on SetBusy before the mode and the gate are reapplied.
    m_groupRun = false;
    ApplyMode();
    ReadGate();
}

// A count of 0 would never be used up: a counted run is at least one pass.
void CPpTest::ApplyMode()
{
    if (m_repeatMode == kSingleTest) m_repeatCount = 1;
    if (m_repeatCount < 1) m_repeatCount = 1;
    // Writes the corrected count back. The count box is then enabled only in the Counted and
    // Infinite Loop modes.
    UpdateData(FALSE);
    ::EnableWindow(::GetDlgItem(m_hWnd, kRepeatCount), m_repeatMode != kSingleTest);
}

// Always the base key, never a board's own: the gate is the machine's.
void CPpTest::ReadGate()
{
    DWORD gate = 0;
    HKEY key = nullptr;
    // A missing key, a missing value or a value of another type all leave the gate at 0.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kGateKey, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
        DWORD type = 0, size = sizeof gate;
        if (RegQueryValueExA(key, kGateValue, nullptr, &type, reinterpret_cast<BYTE*>(&gate), &size) != ERROR_SUCCESS ||
            type != REG_DWORD)
            gate = 0;
        RegCloseKey(key);
    }
    // A zero gate both disables and hides the Generate box; any nonzero DWORD enables and shows
    // it.
    HWND box = ::GetDlgItem(m_hWnd, kGenerate);
    ::EnableWindow(box, gate != 0);
    ::ShowWindow(box, gate != 0 ? SW_SHOW : SW_HIDE);
}

void CPpTest::OnModeChange()
{
    // A failed validation, such as a bad count, leaves the mode as it was.
    if (!UpdateData(TRUE)) return;
    ApplyMode();
}

void CPpTest::OnAbort()
{
    // The controls are read first so the write-back does not overwrite the user's edits. Clearing
    // m_running is what a test sees on its next PumpMessages.
    UpdateData(TRUE);
    m_running = false;
    m_groupRun = false;
    UpdateData(FALSE);
}

void CPpTest::OnClear() { SetDlgItemText(kLog, ""); }

void CPpTest::OnResetHardware()
{
    // Nothing is reset when no board is selected.
    if (m_board) ZarDcReset(m_board, 127);
}

void CPpTest::OnGenerate()
{
    if (!UpdateData(TRUE)) return;
    // Only a newly checked box asks. Answering No unchecks it and keeps the repeat mode, while Yes
    // or an uncheck forces Single Test with a count of 1.
    if (m_generateReference &&
        ::MessageBoxA(m_hWnd, "Generate new Reference Data Files ?", LoadAppletString(kStringApplicationTitle).c_str(),
                    MB_YESNO | MB_ICONQUESTION) == IDNO) {
        m_generateReference = 0;
        UpdateData(FALSE);
        return;
    }
    m_repeatMode = kSingleTest;
    ApplyMode();
}

void CPpTest::OnRunScsi()
{
    // Nothing runs when no SCSI factory is set.
    if (m_scsiTest) RunTest(m_scsiTest());
}

void CPpTest::PrintLine(const std::string& line)
{
    HWND log = ::GetDlgItem(m_hWnd, kLog);
    if (!log) return;
    const std::string text = line + "\r\n";
    // Example: a log of 29,990 characters and a 12-character line reach 30,002, so everything
    // before the third line is deleted. A log too short to have a third line gives no positive
    // index and is kept whole.
    if (::GetWindowTextLengthA(log) + int(text.size()) >= kLogLimit) {
        const LRESULT third = ::SendMessageA(log, EM_LINEINDEX, 2, 0);
        if (third > 0) {
            ::SendMessageA(log, EM_SETSEL, 0, third);
            ::SendMessageA(log, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(""));
        }
    }
    // The caret moves to the end first, so the line is appended whatever the user had selected.
    const int end = ::GetWindowTextLengthA(log);
    ::SendMessageA(log, EM_SETSEL, end, end);
    ::SendMessageA(log, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
}

bool CPpTest::PumpMessages()
{
    MSG msg;
    // Every queued message of the thread is dispatched, an Abort click included, so OnAbort may
    // run here and the returned flag is already false.
    while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageA(&msg);
    }
    return m_running;
}

void CPpTest::SetBusy(int state, bool force)
{
    // During a group run only forced calls act, so the tests inside it cannot unlock the page
    // between them.
    if (!force && m_groupRun) return;
    // State 1 is not recorded, so m_controlState keeps the last state other than busy.
    if (state != 1) m_controlState = state;
    HWND count = ::GetDlgItem(m_hWnd, kRepeatCount);
    for (HWND child = ::GetWindow(m_hWnd, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT)) {
        const int id = ::GetDlgCtrlID(child);
        // Outside state 1 every child is enabled, the off-page controls included, except the count
        // box in Single Test.
        bool enable = !(child == count && m_repeatMode == kSingleTest);
        if (state == 1 && id != kLog && id != kAbort) enable = false;
        ::EnableWindow(child, enable);
    }
}

void CPpTest::ShowAudioPlot()
{
    // The plot dialog is made once and kept. If its window has been destroyed, it is created again
    // on the same object.
    if (!m_plot) m_plot = new CResponsePlotDlg;
    if (!m_plot->m_hWnd) m_plot->Create(this);
    m_plot->ShowWindow(SW_SHOW);
}

// A failing comparison's map and read-back picture stay open beside the log
// for the user to look at, each replacing the last failure's; a run never
// waits on them, so it ends with its verdict whoever started it.
void CPpTest::ShowImage(const std::vector<uint8_t>& bgrx, int width, int height, const std::string& title)
{
    BITMAPINFOHEADER header{};
    header.biSize = sizeof header;
    header.biWidth = width;
    // A positive biHeight declares the rows bottom-up, per the Windows bitmap convention.
    header.biHeight = height;
    header.biPlanes = 1;
    header.biBitCount = 32;
    header.biSizeImage = DWORD(bgrx.size());
    // Titles beginning "YUV Data Read Back" take slot 1 and all others, the error maps, take slot
    // 0, so each kind replaces only its own last window.
    auto& window = m_errorMaps[title.rfind("YUV Data Read Back", 0) == 0 ? 1 : 0];
    if (window && window->m_hWnd) window->DestroyWindow();
    // Assigning the new dialog deletes the old object, whose window was destroyed just above.
    window = std::make_unique<CImagePreviewDlg>(m_reference.Lines(), this);
    window->ShowModeless(&header, bgrx.data(), title, this);
}

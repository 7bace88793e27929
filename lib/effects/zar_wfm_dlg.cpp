// The proc-amp dialog: its template, the opening, the control changes, the
// rendering worker and OK/Cancel.

#include "zar_wfm_dlg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <utility>

#include "platform/user/commctrl.h"
#include "platform/user/user.h"
#include "zar_connection.h"
#include "zar_still_capture.h"
#include "zar_waveform.h"

namespace zarapi {

namespace {

constexpr UINT_PTR kTimerId = 1001;
constexpr UINT kTimerMs = 30;
constexpr int kPictureWidth = 288, kPictureHeight = 243;
// Rows are padded to a multiple of 4 bytes as a DIB needs: 288 × 3 = 864, plus 3 gives 867, and
// masking with ~3 gives 864 again, so this picture has no padding.
constexpr int kPictureStride = (kPictureWidth * 3 + 3) & ~3;
constexpr uint32_t kZooms[6] = {1, 2, 5, 10, 25, 50};
// The magnification radios' ids, in the same order as kZooms, so index z pairs the button with its
// factor: kZoomIds[2] (1050) is x5.
constexpr int kZoomIds[6] = {1017, 1049, 1050, 1051, 1052, 1053};
// Where each row's value sits in ZAR_PROC_AMP.
constexpr int kProcAmpByte[5] = {4, 6, 5, 8, 9};
// The panes in display order (composite, vectorscope, component), then the
// picture of the video.
constexpr int kPaneIds[4] = {kWfmComposite, kWfmVector, kWfmComponent, kWfmPicture};
// The picture's index in kPaneIds and m_paneBits; indexes 0 to 2 are also the display numbers
// handed to the waveform renderer.
constexpr int kPicturePane = 3;

constexpr DWORD kRadio = BS_AUTORADIOBUTTON | WS_TABSTOP;
constexpr DWORD kCheck = BS_AUTOCHECKBOX | WS_TABSTOP;

const DLGITEM kItems[] = {
    {"Static", "", kWfmComposite, SS_BLACKFRAME, 2, 2, 190, 152, 0},
    {"Static", "", kWfmVector, SS_BLACKFRAME, 196, 2, 190, 152, 0},
    {"Static", "", kWfmComponent, SS_BLACKFRAME, 2, 158, 190, 150, 0},
    {"Static", "", kWfmPicture, SS_BLACKFRAME, 196, 158, 192, 150, 0},
    {"Button", "Proc. Amp. Controls", -1, BS_GROUPBOX, 392, 2, 204, 122, 0},
    {"Static", "Luma Gain:", -1, 0, 396, 16, 48, 8, 0},
    {TRACKBAR_CLASSA, "", 1010, WS_TABSTOP, 444, 14, 84, 14, 0},
    {"Edit", "", 1011, WS_BORDER | ES_READONLY, 530, 14, 26, 12, 0},
    {UPDOWN_CLASSA, "", 1012, 0, 556, 14, 10, 12, 0},
    {"Button", "C", 1013, WS_TABSTOP, 570, 14, 16, 12, 0},
    {"Static", "Black Level:", -1, 0, 396, 34, 48, 8, 0},
    {TRACKBAR_CLASSA, "", 1018, WS_TABSTOP, 444, 32, 84, 14, 0},
    {"Edit", "", 1019, WS_BORDER | ES_READONLY, 530, 32, 26, 12, 0},
    {UPDOWN_CLASSA, "", 1020, 0, 556, 32, 10, 12, 0},
    {"Button", "C", 1021, WS_TABSTOP, 570, 32, 16, 12, 0},
    {"Static", "Chroma Gain:", -1, 0, 396, 52, 48, 8, 0},
    {TRACKBAR_CLASSA, "", 1022, WS_TABSTOP, 444, 50, 84, 14, 0},
    {"Edit", "", 1023, WS_BORDER | ES_READONLY, 530, 50, 26, 12, 0},
    {UPDOWN_CLASSA, "", 1024, 0, 556, 50, 10, 12, 0},
    {"Button", "C", 1025, WS_TABSTOP, 570, 50, 16, 12, 0},
    {"Static", "Cb Offset:", kWfmHueLabel, 0, 396, 70, 48, 8, 0},
    {TRACKBAR_CLASSA, "", 1026, WS_TABSTOP, 444, 68, 84, 14, 0},
    {"Edit", "", 1027, WS_BORDER | ES_READONLY, 530, 68, 26, 12, 0},
    {UPDOWN_CLASSA, "", 1028, 0, 556, 68, 10, 12, 0},
    {"Button", "C", 1029, WS_TABSTOP, 570, 68, 16, 12, 0},
    {"Static", "Cr Offset:", kWfmCrLabel, 0, 396, 88, 48, 8, 0},
    {TRACKBAR_CLASSA, "", 1030, WS_TABSTOP, 444, 86, 84, 14, 0},
    {"Edit", "", 1031, WS_BORDER | ES_READONLY, 530, 86, 26, 12, 0},
    {UPDOWN_CLASSA, "", 1032, 0, 556, 86, 10, 12, 0},
    {"Button", "C", 1033, WS_TABSTOP, 570, 86, 16, 12, 0},
    {"Button", "Proc Amp All Unity", kWfmUnity, WS_TABSTOP, 444, 104, 100, 14, 0},
    {"Button", "Line Select", -1, BS_GROUPBOX, 392, 126, 100, 124, 0},
    {TRACKBAR_CLASSA, "", kWfmLineSlider, TBS_VERT | WS_TABSTOP, 396, 138, 16, 106, 0},
    {"Edit", "", kWfmLineEdit, WS_BORDER | ES_READONLY, 416, 138, 30, 12, 0},
    {UPDOWN_CLASSA, "", kWfmLineSpin, 0, 446, 138, 10, 12, 0},
    {"Button", "HiLite", kWfmHiLite, kCheck, 416, 156, 60, 10, 0},
    {"Button", "Field-1", kWfmField1, kRadio | WS_GROUP, 416, 170, 60, 10, 0},
    {"Button", "Field-2", kWfmField2, kRadio, 416, 182, 60, 10, 0},
    {"Button", "Single", kWfmSingle, kRadio | WS_GROUP, 416, 198, 60, 10, 0},
    {"Button", "All Lines", kWfmAllLines, kRadio, 416, 210, 60, 10, 0},
    {"Button", "Horizontal Magnification", -1, BS_GROUPBOX, 496, 126, 100, 56, 0},
    {"Button", "x1", 1017, kRadio | WS_GROUP, 500, 138, 40, 10, 0},
    {"Button", "x2", 1049, kRadio, 546, 138, 40, 10, 0},
    {"Button", "x5", 1050, kRadio, 500, 152, 40, 10, 0},
    {"Button", "x10", 1051, kRadio, 546, 152, 40, 10, 0},
    {"Button", "x25", 1052, kRadio, 500, 166, 40, 10, 0},
    {"Button", "x50", 1053, kRadio, 546, 166, 40, 10, 0},
    {"ScrollBar", "", kWfmScroll, SBS_HORZ, 496, 186, 100, 10, 0},
    {"Button", "Composite", 1036, kRadio | WS_GROUP, 496, 202, 50, 10, 0},
    {"Button", "Luma", 1037, kRadio, 546, 202, 30, 10, 0},
    {"Button", "Chroma", 1038, kRadio, 496, 214, 50, 10, 0},
    {"Button", "Add Setup", kWfmAddSetup, kCheck, 546, 214, 50, 10, 0},
    {"Button", "75%", kWfmVector75, kRadio | WS_GROUP, 496, 228, 40, 10, 0},
    {"Button", "100%", kWfmVector100, kRadio, 546, 228, 40, 10, 0},
    {"Button", "Parade", 1041, kRadio | WS_GROUP, 392, 256, 40, 10, 0},
    {"Button", "Luma", 1042, kRadio, 436, 256, 30, 10, 0},
    {"Button", "Cb", 1043, kRadio, 470, 256, 24, 10, 0},
    {"Button", "Cr", 1044, kRadio, 498, 256, 24, 10, 0},
    {"Button", "75%", kWfmComponent75, kRadio | WS_GROUP, 526, 256, 30, 10, 0},
    {"Button", "100%", kWfmComponent100, kRadio, 560, 256, 34, 10, 0},
    {"Button", "OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP | WS_GROUP, 480, 290, 50, 14, 0},
    {"Button", "Cancel", IDCANCEL, WS_TABSTOP, 540, 290, 50, 14, 0},
};
// "MS Sans Serif" 8 (11 pixels at 96 dpi), drawn by the windows layer's
// own text with its sans face.
const DLGTEMPLATEA kTemplate{int(kWfmDialogTemplate),
                             "Waveform/Vector Display",
                             WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT,
                             0,
                             0,
                             600,
                             312,
                             kItems,
                             int(std::size(kItems)),
                             0,
                             nullptr,
                             8,
                             "MS Sans Serif"};

// The magnification radios' ids are not one run (other radios lie between
// them), so one is checked by unchecking the others by name.
void CheckZoom(HWND dialog, int id)
{
    for (int z : kZoomIds) CheckDlgButton(dialog, z, z == id ? BST_CHECKED : BST_UNCHECKED);
}

// The library module, with the dialog's template registered once.
HINSTANCE DialogModule()
{
    // The template is registered again whenever the module differs from the one last registered,
    // and the static mutex keeps two openings from registering it at the same time.
    HINSTANCE module = GraticuleModule();
    static std::mutex lock;
    std::lock_guard guard(lock);
    static HINSTANCE registered = nullptr;
    if (registered != module) {
        RegisterDialogTemplate(module, &kTemplate);
        registered = module;
    }
    // A resource module already set on CDialog is left alone; this one is installed only when none
    // is set.
    if (!CDialog::ResourceModule()) CDialog::SetResourceModule(module);
    return module;
}

bool WritableAt(uint32_t address, uint32_t bytes)
{
    // Checks the 32-bit record address as given; the caller turns a false result into
    // ZAR_E_BAD_ARGUMENT.
    return !IsBadWritePtr(reinterpret_cast<void*>(uintptr_t(address)), bytes);
}

// One field of the video, 288 × 243 in 24 bits, bottom-up.
bool GrabPicture(CBoardConnection& connection, uint32_t field, uint8_t* buffer)
{
    ZAR_HPS_CAPTURE_IMAGE r{};
    r.Command = ZAR_HPS_CAPTURE_STILL;
    // Field numbers start at 1 here: callers pass 1 at opening, and Round passes the field setting
    // plus one.
    r.Source = field;
    r.BottomUp = 1;
    r.PixelFormat = ZAR_HPS_FORMAT_BGR;
    r.Width = kPictureWidth;
    r.Height = kPictureHeight;
    r.Contrast = 64;
    r.Brightness = 128;
    r.Saturation = 64;
    r.ImageBuffer = uint32_t(uintptr_t(buffer));
    // True only when the capture returns ZAR_OK; on failure the buffer's contents are left as the
    // call left them.
    return HpsCaptureImage(connection, &r, 0) == ZAR_OK;
}

}  // namespace

CWfmDlg::CWfmDlg(CBoardConnection& connection, CWaveform& monitor, ZAR_PROC_AMP_WAVEFORM_DLG& record, bool pal,
                 uint32_t fieldLines, std::vector<uint8_t> frame)
    : CDialog(kWfmDialogTemplate), m_connection(connection), m_monitor(monitor), m_record(record), m_pal(pal),
      m_fieldLines(fieldLines), m_picture(size_t(kPictureStride) * kPictureHeight)
{
    DialogModule();
    // The opening frame is kept only when it is exactly one picture's size; otherwise the picture
    // pane paints its frame until the first round fills it.
    if (frame.size() == m_picture.size()) m_paneBits[kPicturePane] = std::move(frame);
}

CWfmDlg::~CWfmDlg()
{
    // Only the event is closed here; the worker's handle is closed and cleared in StopWorker.
    if (m_tick) CloseHandle(m_tick);
}

int CWfmDlg::FirstLine() const
{
    const bool second = IsDlgButtonChecked(kWfmField2) == BST_CHECKED;
    // Gives the line number of slider position 0 for the standard and the field checked; ShowLine
    // adds it to the slider position, so NTSC field 1 with the slider at 40 shows 61.
    return m_pal ? (second ? 336 : 23) : (second ? 20 : 21);
}

BOOL CWfmDlg::OnInitDialog()
{
    const uint32_t target = m_record.Words[0];
    const auto* procAmp = reinterpret_cast<const uint8_t*>(uintptr_t(m_record.ProcAmp));
    const auto* settings = reinterpret_cast<const uint32_t*>(uintptr_t(m_record.Word5));
    // 1. The rows the target has.
    SetDlgItemText(kWfmHueLabel, "Cb Offset:");
    // Target 4 has only four rows: the Cr row is hidden, and the fourth row is relabelled Hue;
    // under PAL that row is hidden as well.
    if (target == 4) {
        for (int id : {kWfmRows[4].slider, kWfmRows[4].edit, kWfmRows[4].spin, kWfmRows[4].unity, int(kWfmCrLabel)})
            ::ShowWindow(::GetDlgItem(m_hWnd, id), SW_HIDE);
        SetDlgItemText(kWfmHueLabel, "Hue:");
        if (m_pal)
            for (int id : {kWfmRows[3].slider, kWfmRows[3].edit, kWfmRows[3].spin, kWfmRows[3].unity, int(kWfmHueLabel)})
                ::ShowWindow(::GetDlgItem(m_hWnd, id), SW_HIDE);
    }
    // 2. Ranges and first values, sent once when the caller asks.
    for (int row = 0; row < 5; ++row) {
        ::SendDlgItemMessageA(m_hWnd, kWfmRows[row].slider, TBM_SETRANGE, TRUE, MAKELONG(0, 255));
        ::SendDlgItemMessageA(m_hWnd, kWfmRows[row].spin, UDM_SETRANGE32, 0, 255);
        // Without a caller's proc-amp record every row starts at 128. SetRow is told not to send,
        // so nothing reaches the board row by row.
        SetRow(row, procAmp ? procAmp[kProcAmpByte[row]] : 128, false);
    }
    // When the caller's third word is zero, the starting values are sent in one call after all
    // five rows are set.
    if (m_record.Words[2] == 0) SendValues();
    // 3, 4. Display settings: the caller's when given, each within its range.
    uint32_t line = 40, field = 0, zoom = 0, composite = 0, component = 0, setup = m_pal ? 0 : 1, start = 0;
    uint32_t vector100 = 0, component100 = 0, hilite = 0, allLines = 0;
    if (settings) {
        // A line outside the field falls back to 40; the other settings are clamped to the last
        // index of their radio group, so a stored zoom of 9 becomes 5 (x50).
        line = settings[kWfLine] < m_fieldLines ? settings[kWfLine] : 40;
        field = std::min(settings[kWfField], 1u);
        zoom = std::min(settings[kWfZoom], 5u);
        composite = std::min(settings[kWfCompositeMode], 2u);
        component = std::min(settings[kWfComponentMode], 3u);
        // Under PAL the Add Setup box stays unchecked whatever the settings say, and it is hidden
        // a few steps further on.
        if (!m_pal) setup = settings[kWfSetup] != 0;
        start = settings[kWfStart];
        vector100 = settings[kWfVectorBars100] != 0;
        component100 = settings[kWfComponent100] != 0;
        hilite = settings[kWfHighlight] != 0;
        allLines = settings[kWfWholeField] != 0;
    }
    ::CheckRadioButton(m_hWnd, kWfmField1, kWfmField2, field ? kWfmField2 : kWfmField1);
    CheckZoom(m_hWnd, kZoomIds[zoom]);
    ::CheckRadioButton(m_hWnd, 1036, 1038, 1036 + int(composite));
    ::CheckRadioButton(m_hWnd, 1041, 1044, 1041 + int(component));
    ::CheckRadioButton(m_hWnd, kWfmVector100, kWfmVector75, vector100 ? kWfmVector100 : kWfmVector75);
    ::CheckRadioButton(m_hWnd, kWfmComponent75, kWfmComponent100, component100 ? kWfmComponent100 : kWfmComponent75);
    ::CheckRadioButton(m_hWnd, kWfmSingle, kWfmAllLines, allLines ? kWfmAllLines : kWfmSingle);
    CheckDlgButton(kWfmAddSetup, setup ? BST_CHECKED : BST_UNCHECKED);
    if (m_pal) ::ShowWindow(::GetDlgItem(m_hWnd, kWfmAddSetup), SW_HIDE);
    CheckDlgButton(kWfmHiLite, hilite ? BST_CHECKED : BST_UNCHECKED);
    // The scroll range is 0..5759 and one page covers 5760 divided by the zoom: x5 gives a page of
    // 1152. The stored start is multiplied by 8 and clamped to 0..4608.
    m_page = int(std::lround(5760.0 / kZooms[zoom]));
    SCROLLINFO si{sizeof si, SIF_RANGE | SIF_PAGE | SIF_POS, 0, 5759, UINT(m_page),
                  std::clamp(int(start) * 8, 0, 5760 - m_page), 0};
    ::SetScrollInfo(::GetDlgItem(m_hWnd, kWfmScroll), SB_CTL, &si, TRUE);
    // 5. The line controls.
    ::SendDlgItemMessageA(m_hWnd, kWfmLineSlider, TBM_SETRANGE, TRUE, MAKELONG(0, m_fieldLines - 1));
    ::SendDlgItemMessageA(m_hWnd, kWfmLineSlider, TBM_SETPOS, TRUE, LPARAM(line));
    ::SendDlgItemMessageA(m_hWnd, kWfmLineSpin, UDM_SETRANGE32, WPARAM(m_fieldLines - 1), 0);
    ::SendDlgItemMessageA(m_hWnd, kWfmLineSpin, UDM_SETPOS32, 0, LPARAM(line));
    // The line edit shows the slider position plus FirstLine(), so it must come after the field
    // radios are checked.
    ShowLine();
    // Whole-field mode overrides the stored zoom and highlight: EnableLineControls(false) resets
    // them to x1 and unchecked.
    if (allLines) EnableLineControls(false);
    // 6. Each pane the size of its picture.
    const struct {
        int id, x, y, width, height;
    } panes[] = {{kWfmComposite, 4, 4, 284, int(WaveformHeight(0))},
                 {kWfmVector, 292, 4, 284, int(WaveformHeight(1))},
                 {kWfmComponent, 4, 255, 284, int(WaveformHeight(2))},
                 {kWfmPicture, 292, 255, kPictureWidth, kPictureHeight}};
    // Each waveform pane takes the height its display renders at, so DrawPane can copy the bitmap
    // one to one without stretching it.
    for (const auto& p : panes) ::MoveWindow(::GetDlgItem(m_hWnd, p.id), p.x, p.y, p.width, p.height, TRUE);
    // A pane paints its last picture; before it has one, its frame.
    for (int pane = 0; pane < 4; ++pane) {
        CWnd& w = m_panes[pane];
        w.SubclassDlgItem(UINT(kPaneIds[pane]), this);
        w.OnMessageRoute(WM_PAINT, [this, pane, &w](WPARAM wParam, LPARAM lParam) -> LRESULT {
            {
                std::lock_guard guard(m_paneLock);
                // The lock is held only to test for a picture and is released before DrawPane,
                // which takes the same non-recursive mutex itself; holding it across that call
                // would deadlock.
                if (m_paneBits[pane].empty()) return w.DefWindowProc(WM_PAINT, wParam, lParam);
            }
            PAINTSTRUCT ps;
            HDC dc = ::BeginPaint(w.m_hWnd, &ps);
            DrawPane(pane, dc);
            ::EndPaint(w.m_hWnd, &ps);
            return 0;
        });
    }
    // The settings are gathered before the worker starts, so its first round already reads the
    // controls as they were just set.
    GatherSettings();
    // 7. The timer, and the worker it wakes.
    m_tick = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ::SetTimer(m_hWnd, kTimerId, kTimerMs, nullptr);
    // When the thread cannot be created, m_worker stays null, and OnTimer and WindowProc then run
    // the rounds on the window thread.
    m_worker = CreateThread(nullptr, 0, Worker, this, 0, nullptr);
    if (m_worker) SetThreadPriority(m_worker, THREAD_PRIORITY_BELOW_NORMAL);
    m_running = true;
    return TRUE;
}

void CWfmDlg::SetRow(int row, int value, bool send)
{
    // Out-of-range input is clamped first, so a spin value of −3 becomes 0 and 300 becomes 255,
    // and the slider, spin, edit and m_values all agree.
    value = std::clamp(value, 0, 255);
    m_values[row] = uint8_t(value);
    ::SendDlgItemMessageA(m_hWnd, kWfmRows[row].slider, TBM_SETPOS, TRUE, value);
    ::SendDlgItemMessageA(m_hWnd, kWfmRows[row].spin, UDM_SETPOS32, 0, value);
    SetDlgItemInt(kWfmRows[row].edit, UINT(value), FALSE);
    if (send) SendValues();
}

void CWfmDlg::SendValues()
{
    const uint32_t target = m_record.Words[0];
    ZAR_BOARD handle = m_connection.AsHandle();
    if (target == 4) {
        // Target 4 takes four values, matching the four rows shown for it.
        uint8_t vin[4] = {m_values[0], m_values[1], m_values[2], m_values[3]};
        ZarVinSetProcAmp(handle, vin);
    } else if (target <= 1) {
        uint8_t record[10] = {};
        if (m_record.ProcAmp != 0) std::memcpy(record, reinterpret_cast<const void*>(uintptr_t(m_record.ProcAmp)), 10);
        for (int row = 0; row < 5; ++row) record[kProcAmpByte[row]] = m_values[row];
        ZarMixSetProcAmp(handle, target, record);
    }
}

void CWfmDlg::ShowLine()
{
    const int line = int(::SendDlgItemMessageA(m_hWnd, kWfmLineSlider, TBM_GETPOS, 0, 0));
    // Shows a line number only; the slider position itself is what the settings carry.
    SetDlgItemInt(kWfmLineEdit, UINT(line + FirstLine()), FALSE);
}

void CWfmDlg::EnableLineControls(bool enable)
{
    if (!enable) {
        // Whole-field mode shows the full width: x1, no highlight, a page of 5760, and the scroll
        // position forced to 0.
        CheckZoom(m_hWnd, 1017);
        CheckDlgButton(kWfmHiLite, BST_UNCHECKED);
        m_page = 5760;
        SCROLLINFO si{sizeof si, SIF_PAGE | SIF_POS, 0, 0, UINT(m_page), 0, 0};
        ::SetScrollInfo(::GetDlgItem(m_hWnd, kWfmScroll), SB_CTL, &si, TRUE);
    }
    // Enabling the controls again leaves the zoom at x1 and the highlight off; only disabling
    // resets them.
    for (int id : kZoomIds) ::EnableWindow(::GetDlgItem(m_hWnd, id), enable);
    for (int id : {int(kWfmHiLite), int(kWfmLineEdit), int(kWfmLineSlider), int(kWfmLineSpin)})
        ::EnableWindow(::GetDlgItem(m_hWnd, id), enable);
}

void CWfmDlg::GatherSettings()
{
    uint32_t s[kWfWords] = {};
    s[kWfLine] = uint32_t(::SendDlgItemMessageA(m_hWnd, kWfmLineSlider, TBM_GETPOS, 0, 0));
    s[kWfField] = IsDlgButtonChecked(kWfmField2) == BST_CHECKED;
    // When no radio in a group is checked, its setting stays 0; when several are checked, the last
    // one wins.
    for (uint32_t z = 0; z < 6; ++z)
        if (IsDlgButtonChecked(kZoomIds[z]) == BST_CHECKED) s[kWfZoom] = z;
    for (uint32_t m = 0; m < 3; ++m)
        if (IsDlgButtonChecked(1036 + int(m)) == BST_CHECKED) s[kWfCompositeMode] = m;
    for (uint32_t m = 0; m < 4; ++m)
        if (IsDlgButtonChecked(1041 + int(m)) == BST_CHECKED) s[kWfComponentMode] = m;
    s[kWfSetup] = IsDlgButtonChecked(kWfmAddSetup) == BST_CHECKED;
    // The live settings carry the raw scroll position, 0..5759; only the record written at OK
    // divides it by 8.
    s[kWfStart] = uint32_t(std::clamp(::GetScrollPos(::GetDlgItem(m_hWnd, kWfmScroll), SB_CTL), 0, 5759));
    s[kWfVectorBars100] = IsDlgButtonChecked(kWfmVector100) == BST_CHECKED;
    s[kWfComponent100] = IsDlgButtonChecked(kWfmComponent100) == BST_CHECKED;
    s[kWfHighlight] = IsDlgButtonChecked(kWfmHiLite) == BST_CHECKED;
    s[kWfWholeField] = IsDlgButtonChecked(kWfmAllLines) == BST_CHECKED;
    // Only the copy into m_settings is locked; reading the controls happens unlocked, on the
    // window thread.
    std::lock_guard guard(m_settingsLock);
    std::memcpy(m_settings, s, sizeof s);
}

void CWfmDlg::Round()
{
    // The settings are copied under the lock, so the whole round uses one consistent set while the
    // window thread keeps gathering.
    uint32_t s[kWfWords];
    {
        std::lock_guard guard(m_settingsLock);
        std::memcpy(s, m_settings, sizeof s);
    }
    // The composite pane's request captures the field all three show.
    for (uint32_t d = 0; d < 3; ++d) RenderDisplay(d, s, d == 0);
    // When the grab fails, the picture pane keeps its last picture and is neither stored nor
    // redrawn.
    if (!GrabPicture(m_connection, s[kWfField] + 1, m_picture.data())) return;
    if (s[kWfHighlight]) {
        // Bottom-up rows: the selected line scaled to the picture's height.
        const int line = int(s[kWfLine] * kPictureHeight / m_fieldLines);
        uint8_t* row = m_picture.data() + size_t(kPictureHeight - 1 - line) * kPictureStride;
        // Each byte of that row is raised by 64 and saturates, so 200 becomes 255 rather than
        // wrapping.
        for (int i = 0; i < kPictureWidth * 3; ++i) row[i] = uint8_t(std::min(255, row[i] + 64));
    }
    KeepPane(kPicturePane, m_picture.data(), m_picture.size());
    DrawPane(kPicturePane);
}

void CWfmDlg::RenderDisplay(uint32_t display, const uint32_t* settings, bool capture)
{
    BITMAPINFOHEADER header{};
    // The buffer holds one rendered display, at the display's own height times the fixed row size,
    // and is kept into its pane after the render.
    std::vector<uint8_t> image(kWaveformRowBytes * WaveformHeight(display));
    ZAR_WAVEFORM_REQUEST r{display, uint32_t(uintptr_t(settings)), uint32_t(uintptr_t(&header)),
                           uint32_t(uintptr_t(image.data())), 0, 0, capture ? 1u : 0u};
    // The renderer's result is not checked: whatever the buffer holds afterwards is kept and
    // drawn.
    m_monitor.RenderBitmap(m_connection, r);
    KeepPane(int(display), image.data(), image.size());
    DrawPane(int(display));
}

void CWfmDlg::KeepPane(int pane, const uint8_t* bits, size_t bytes)
{
    std::lock_guard guard(m_paneLock);
    // Copies the bits, so the caller's buffer (m_picture or a local image) can be reused or freed
    // at once.
    m_paneBits[pane].assign(bits, bits + bytes);
}

void CWfmDlg::DrawPane(int pane, HDC dc)
{
    const LONG width = pane == kPicturePane ? kPictureWidth : LONG(kWaveformWidth);
    // For the waveform panes, the pane index is the display number, so its height comes from
    // WaveformHeight.
    const LONG height = pane == kPicturePane ? kPictureHeight : LONG(WaveformHeight(uint32_t(pane)));
    BITMAPINFO info{};
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), width, height, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    std::lock_guard guard(m_paneLock);
    if (m_paneBits[pane].empty()) return;
    // A positive height in the header makes the DIB bottom-up, matching the rows as rendered and
    // grabbed; the lock is held across the copy so KeepPane cannot replace the bits during it.
    SetDIBitsToDevice(dc, 0, 0, DWORD(width), DWORD(height), 0, 0, 0, UINT(height), m_paneBits[pane].data(), &info,
                      DIB_RGB_COLORS);
}

void CWfmDlg::DrawPane(int pane)
{
    HWND window = m_panes[pane].m_hWnd;
    // Before OnInitDialog subclasses the panes their handles are null, and nothing is drawn.
    if (!window) return;
    if (HDC dc = ::GetDC(window)) {
        DrawPane(pane, dc);
        ::ReleaseDC(window, dc);
    }
}

LRESULT CWfmDlg::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam)
{
    // Default processing runs first, so the paint is complete before a round draws over the panes.
    const LRESULT result = CDialog::WindowProc(msg, wParam, lParam);
    // Without a worker the window thread renders, on paints as on ticks.
    if (msg == WM_PAINT && m_running && !m_worker) Round();
    return result;
}

DWORD WINAPI CWfmDlg::Worker(LPVOID self)
{
    auto* dialog = static_cast<CWfmDlg*>(self);
    // Woken by each tick rather than spinning: a round at most a tick, and
    // none while a slider or the scroll bar moved in the last 5 ticks.
    while (!dialog->m_stop.load()) {
        // The 200 ms timeout makes the loop check m_stop even when no tick arrives.
        WaitForSingleObject(dialog->m_tick, 200);
        if (dialog->m_stop.load()) break;
        // The counter is reset by OnHScroll and raised once a tick by OnTimer, so at 30 ms a tick
        // rounds resume 150 ms after the last horizontal move.
        if (dialog->m_ticksSinceScroll.load() >= 5) dialog->Round();
    }
    return 0;
}

void CWfmDlg::OnTimer(UINT_PTR id)
{
    if (id != kTimerId) return;
    GatherSettings();
    // Held at 255 so that the counter never grows without limit while nothing is moved.
    if (m_ticksSinceScroll.load() < 255) ++m_ticksSinceScroll;
    if (m_worker) {
        // The auto-reset event wakes the worker once; ticks that come while a round runs leave one
        // wake pending.
        if (m_tick) SetEvent(m_tick);
    } else if (m_running && m_ticksSinceScroll.load() >= 5) {
        Round();
    }
}

void CWfmDlg::OnHScroll(UINT code, UINT pos, CWnd* bar)
{
    if (!bar) return;
    const int id = bar->GetDlgCtrlID();
    // Every horizontal scroll, from a proc-amp slider or from the magnification bar, holds the
    // rounds off for five ticks; the vertical line controls do not.
    m_ticksSinceScroll = 0;
    if (id == kWfmScroll) {
        HWND scroll = bar->m_hWnd;
        int at = ::GetScrollPos(scroll, SB_CTL);
        switch (code) {
        case SB_LINELEFT: at -= 1; break;
        case SB_LINERIGHT: at += 1; break;
        // A page step is 16 units. Positions are clamped to 0..5760 − page, so at x1 (page 5760)
        // the bar always stays at 0.
        case SB_PAGELEFT: at -= 16; break;
        case SB_PAGERIGHT: at += 16; break;
        case SB_THUMBPOSITION:
        case SB_THUMBTRACK: at = int(pos); break;
        // Codes such as SB_ENDSCROLL leave the position as it is.
        default: return;
        }
        ::SetScrollPos(scroll, SB_CTL, std::clamp(at, 0, 5760 - m_page), TRUE);
        return;
    }
    for (int row = 0; row < 5; ++row)
        if (id == kWfmRows[row].slider)
            SetRow(row, int(::SendDlgItemMessageA(m_hWnd, id, TBM_GETPOS, 0, 0)), true);
}

void CWfmDlg::OnVScroll(UINT, UINT, CWnd* bar)
{
    if (!bar) return;
    const int id = bar->GetDlgCtrlID();
    if (id == kWfmLineSlider) {
        ::SendDlgItemMessageA(m_hWnd, kWfmLineSpin, UDM_SETPOS32, 0, ::SendDlgItemMessageA(m_hWnd, id, TBM_GETPOS, 0, 0));
        ShowLine();
        return;
    }
    if (id == kWfmLineSpin) {
        ::SendDlgItemMessageA(m_hWnd, kWfmLineSlider, TBM_SETPOS, TRUE, ::SendDlgItemMessageA(m_hWnd, id, UDM_GETPOS32, 0, 0));
        ShowLine();
        return;
    }
    for (int row = 0; row < 5; ++row)
        if (id == kWfmRows[row].spin)
            SetRow(row, int(int16_t(::SendDlgItemMessageA(m_hWnd, id, UDM_GETPOS32, 0, 0))), true);
}

BOOL CWfmDlg::OnCommand(WPARAM wParam, LPARAM lParam)
{
    const int id = LOWORD(wParam);
    // Only button clicks are handled here; every other notification goes to the base class.
    if (HIWORD(wParam) != BN_CLICKED) return CDialog::OnCommand(wParam, lParam);
    for (int row = 0; row < 5; ++row)
        if (id == kWfmRows[row].unity) {
            // Each row's C button returns that row alone to 128 and sends it.
            SetRow(row, 128, true);
            return TRUE;
        }
    if (id == kWfmUnity) {
        // The five rows are set without sending, then sent in one call instead of five.
        for (int row = 0; row < 5; ++row) SetRow(row, 128, false);
        SendValues();
        return TRUE;
    }
    if (id == kWfmField1 || id == kWfmField2) {
        ::CheckRadioButton(m_hWnd, kWfmField1, kWfmField2, id);
        // Changing the field changes FirstLine(), so the shown line number moves while the slider
        // keeps its position.
        ShowLine();
        return TRUE;
    }
    if (id == kWfmSingle || id == kWfmAllLines) {
        ::CheckRadioButton(m_hWnd, kWfmSingle, kWfmAllLines, id);
        EnableLineControls(id == kWfmSingle);
        return TRUE;
    }
    for (uint32_t z = 0; z < 6; ++z)
        if (id == kZoomIds[z]) {
            CheckZoom(m_hWnd, id);
            // The position is kept where possible but clamped to the new page: at x10 the page is
            // 576 and the highest position is 5184.
            m_page = int(std::lround(5760.0 / kZooms[z]));
            HWND scroll = ::GetDlgItem(m_hWnd, kWfmScroll);
            SCROLLINFO si{sizeof si, SIF_PAGE | SIF_POS, 0, 0, UINT(m_page),
                          std::clamp(::GetScrollPos(scroll, SB_CTL), 0, 5760 - m_page), 0};
            ::SetScrollInfo(scroll, SB_CTL, &si, TRUE);
            return TRUE;
        }
    if (id == kWfmVector75 || id == kWfmVector100) {
        ::CheckRadioButton(m_hWnd, kWfmVector100, kWfmVector75, id);
        // A change of colour-bar target redraws the vectorscope at once, from freshly gathered
        // settings and without a new capture.
        GatherSettings();
        uint32_t s[kWfWords];
        {
            std::lock_guard guard(m_settingsLock);
            std::memcpy(s, m_settings, sizeof s);
        }
        RenderDisplay(1, s, false);
        return TRUE;
    }
    return CDialog::OnCommand(wParam, lParam);
}

void CWfmDlg::StopWorker()
{
    ::KillTimer(m_hWnd, kTimerId);
    // The timer and m_running are stopped first so that the window thread starts no further round
    // itself.
    m_running = false;
    m_stop = true;
    if (!m_worker) return;
    if (m_tick) SetEvent(m_tick);
    // The worker's priority is raised so that it finishes its current round sooner while this
    // thread waits.
    SetThreadPriority(m_worker, THREAD_PRIORITY_ABOVE_NORMAL);
    // The worker may be drawing into this dialog's panes: its window
    // messages keep being served until it ended.
    while (WaitForSingleObject(m_worker, 0) == WAIT_TIMEOUT) {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        // The wait polls every 50 ms between message pumps instead of blocking, since a blocked
        // window thread would leave the worker waiting on the panes it draws into.
        Sleep(50);
    }
    CloseHandle(m_worker);
    m_worker = nullptr;
}

void CWfmDlg::OnOK()
{
    // The five values are written at their offsets in the caller's 10-byte record; the other bytes
    // keep the caller's contents.
    if (m_record.ProcAmp != 0) {
        auto* procAmp = reinterpret_cast<uint8_t*>(uintptr_t(m_record.ProcAmp));
        for (int row = 0; row < 5; ++row) procAmp[kProcAmpByte[row]] = m_values[row];
    }
    if (m_record.Word5 != 0) {
        GatherSettings();
        uint32_t s[kWfWords];
        {
            std::lock_guard guard(m_settingsLock);
            std::memcpy(s, m_settings, sizeof s);
        }
        // The record keeps the line as its slider position and the start
        // in pixels (the scroll position over 8), as it opened with them.
        s[kWfStart] = uint32_t(::GetScrollPos(::GetDlgItem(m_hWnd, kWfmScroll), SB_CTL)) / 8;
        // The settings are copied over the caller's block, whose first 44 bytes RunProcAmpDialog
        // checked as writable before opening.
        std::memcpy(reinterpret_cast<void*>(uintptr_t(m_record.Word5)), s, sizeof s);
    }
    // The worker is stopped before EndDialog, while the panes it draws into still exist.
    StopWorker();
    EndDialog(IDOK);
}

void CWfmDlg::OnCancel()
{
    StopWorker();
    EndDialog(IDCANCEL);
}

int32_t RunProcAmpDialog(CBoardConnection& connection, ZAR_PROC_AMP_WAVEFORM_DLG* record)
{
    // The caller's records are checked before anything else: 10 bytes for the proc-amp record and
    // 44 for the settings, each only when its address is nonzero.
    if (record->ProcAmp != 0 && !WritableAt(record->ProcAmp, 10)) return ZAR_E_BAD_ARGUMENT;
    if (record->Word5 != 0 && !WritableAt(record->Word5, 44)) return ZAR_E_BAD_ARGUMENT;
    CWaveform* monitor = BoardWaveform(connection.m_board);
    if (!monitor) return ZAR_E_DRIVER;
    std::vector<uint8_t> frame;
    try {
        frame.resize(size_t(kPictureStride) * kPictureHeight);
    } catch (const std::bad_alloc&) {
        return ZAR_E_NO_MEMORY;
    }
    // The frame the dialog opens on; without it there is no dialog.
    if (!GrabPicture(connection, 1, frame.data())) return 0;
    // PAL is chosen only when the shared block exists and reports 625.
    const bool pal = connection.m_pShared && connection.m_pShared->Standard == 625;
    CWfmDlg dialog(connection, *monitor, *record, pal, monitor->FieldLines(), std::move(frame));
    // DoModal's result is returned as is: IDOK after OK, IDCANCEL after Cancel.
    return int32_t(dialog.DoModal());
}

}  // namespace zarapi

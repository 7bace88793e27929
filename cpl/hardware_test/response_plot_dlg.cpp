/*
 * Provides the response plot dialog. Plot stores the samples as doubles along with the axis
 * bounds, then Draw paints the grid, labels and curve straight onto the black frame control's
 * device context. Re-Plot or a change of scale mode reads the edit fields and sets the Y bounds
 * from the chosen mode, then invalidates the window; WM_PAINT calls Draw only once m_plotReady is
 * set. When a pair of bounds is equal, Draw derives them instead: Y from the samples' minimum and
 * maximum, X from zero to the sample count. LabelField turns axis values into a fixed
 * nine-character field.
 */
#include "response_plot_dlg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "cpl/applet_strings.h"

namespace {

using namespace responseplot;

// The plot area's place in the frame: left and top margins, and what the
// labels take of the width and height.
constexpr int kLeft = 100, kTop = 14, kWidthTaken = 158, kHeightTaken = 58;
// As a COLORREF (0x00BBGGRR) this is blue; it is used for the axes, the grid and the label text.
constexpr COLORREF kAxisColor = 0xFF0000;
// Stands in for a zero range so the scaling in Draw and yOf never divides by zero.
constexpr double kSmallestRange = 1e-20;

// The kFrame control is the drawing surface; positions are in dialog units.
const DLGITEM kItems[] = {
    {"Static", "", kFrame, SS_BLACKFRAME, 7, 7, 406, 196, 0},
    {"Static", "Y - Max:", IDC_STATIC, SS_LEFT, 7, 212, 30, 8, 0},
    {"Edit", "", kYMax, WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL, 38, 210, 60, 12, 0},
    {"Static", "Y - Min:", IDC_STATIC, SS_LEFT, 7, 228, 30, 8, 0},
    {"Edit", "", kYMin, WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL, 38, 226, 60, 12, 0},
    {"ComboBox", "", kScaleMode, WS_TABSTOP | CBS_DROPDOWNLIST, 108, 210, 110, 60, 0},
    {"Static", "Range:", IDC_STATIC, SS_LEFT, 108, 228, 26, 8, 0},
    {"Edit", "", kRange, WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL, 136, 226, 50, 12, 0},
    {"Button", "Re-Plot", kReplot, WS_TABSTOP | BS_DEFPUSHBUTTON, 300, 210, 50, 14, 0},
    {"Button", "Close", IDOK, WS_TABSTOP | BS_PUSHBUTTON, 362, 210, 50, 14, 0},
};

const DLGTEMPLATEA kResponsePlotDialog = {kDialogResponsePlot,
                                          "Response Plot",
                                          WS_POPUP | WS_CAPTION | WS_SYSMENU,
                                          0,
                                          0,
                                          420,
                                          244,
                                          kItems,
                                          int(sizeof kItems / sizeof kItems[0]),
                                          0,
                                          nullptr};

// The index order is the m_scaleMode value that OnReplot switches on: 0 normal, 1 passband, 2
// stopband.
const char* const kScaleModes[] = {"Normal Y Max/Min", "Passband +/-<Range>", "Stopband +/-<Range> "};

std::string Fixed8(double value)
{
    char text[64];
    // snprintf truncates any output longer than 63 characters.
    std::snprintf(text, sizeof text, "%8.8f", value);
    return text;
}

void Text(HDC dc, int x, int y, const std::string& text) { TextOutA(dc, x, y, text.c_str(), int(text.size())); }

void Line(HDC dc, int x0, int y0, int x1, int y1)
{
    MoveToEx(dc, x0, y0, nullptr);
    LineTo(dc, x1, y1);
}

}  // namespace

namespace responseplot {

// Truncates after adding 0.4999, so 2.5 gives 2 and 2.5001 gives 3; a negative input moves toward
// zero, so -0.7 gives 0.
int Round(double x) { return int(x + 0.4999); }

std::string LabelField(double value)
{
    // Nine spaces plus the terminator; unwritten positions stay blank, so zero or a non-finite
    // value gives "    0.00 ".
    char field[10] = "         ";
    if (value == 0 || !std::isfinite(value)) {
        std::copy_n("    0.00", 8, field);
        return field;
    }
    const char sign = value < 0 ? '-' : ' ';
    const double a = std::fabs(value);
    int e = int(std::floor(std::log10(a))) + 1;  // digits before the point
    // Scales to four significant digits, e.g. 123.456: e = 3, digits = lround(1234.56) = 1235.
    long digits = std::lround(a / std::pow(10.0, e - 4));
    // Rounding can carry to five digits, e.g. 9999.7 gives 10000, which becomes 1000 with e raised
    // by one.
    if (digits >= 10000) {
        digits = std::lround(double(digits) / 10.0);
        ++e;
    }
    if (digits < 1000) {  // log10 rounded down past a power of ten
        digits *= 10;
        --e;
    }
    char d[5];
    std::snprintf(d, sizeof d, "%04ld", digits);
    auto put = [&field](int at, const char* text) { std::copy(text, text + std::strlen(text), field + at); };
    // Cases -1 to 4 are fixed point with the sign in position 3 and only some of the four digits
    // shown: 123.456 gives "    123. " and 0.0123 (digits 1230) gives "    0.01 ".
    switch (e) {
    case -1: field[3] = sign; put(4, "0.0"); field[7] = d[0]; break;
    case 0: field[3] = sign; put(4, "0."); field[6] = d[0]; field[7] = d[1]; break;
    case 1: field[3] = sign; field[4] = d[0]; field[5] = '.'; field[6] = d[1]; field[7] = d[2]; break;
    case 2: field[3] = sign; field[4] = d[0]; field[5] = d[1]; field[6] = '.'; field[7] = d[2]; break;
    case 3: field[3] = sign; field[4] = d[0]; field[5] = d[1]; field[6] = d[2]; field[7] = '.'; break;
    case 4: field[3] = sign; field[4] = d[0]; field[5] = d[1]; field[6] = d[2]; field[7] = d[3]; field[8] = '.'; break;
    // Scientific notation with three significant digits and an exponent capped at 99: 123456 (e =
    // 6, digits 1235) gives " 1.23E+05".
    default: {
        const int x = e - 1;
        field[0] = sign;
        field[1] = d[0];
        field[2] = '.';
        field[3] = d[1];
        field[4] = d[2];
        field[5] = 'E';
        field[6] = x < 0 ? '-' : '+';
        field[7] = char('0' + std::min(std::abs(x), 99) / 10);
        field[8] = char('0' + std::min(std::abs(x), 99) % 10);
        break;
    }
    }
    return field;
}

std::string TrimmedLabel(double value)
{
    std::string text = LabelField(value);
    // Only leading blanks go; the trailing blank stays, so "    0.01 " trims to "0.01 " with
    // length 5.
    return text.substr(std::min(text.find_first_not_of(' '), text.size()));
}

}  // namespace responseplot

CResponsePlotDlg::CResponsePlotDlg() : CDialog(kDialogResponsePlot)
{
    // Re-Plot and a new scale-mode selection both lead to OnReplot; the repaint it triggers does
    // the drawing.
    OnCommandRoute(kReplot, BN_CLICKED, [this] { OnReplot(); });
    OnCommandRoute(kScaleMode, CBN_SELCHANGE, [this] { OnReplot(); });
    OnMessageRoute(WM_PAINT, [this](WPARAM, LPARAM) -> LRESULT {
        PAINTSTRUCT ps;
        // BeginPaint/EndPaint validate the update region; Draw then paints through its own GetDC
        // on the frame.
        BeginPaint(m_hWnd, &ps);
        EndPaint(m_hWnd, &ps);
        if (m_plotReady) Draw();
        return 0;
    });
}

BOOL CResponsePlotDlg::Create(CWnd* parent)
{
    RegisterAppletDialog(&kResponsePlotDialog);
    return CDialog::Create(kDialogResponsePlot, parent);
}

BOOL CResponsePlotDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    for (const char* mode : kScaleModes) SendDlgItemMessage(kScaleMode, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(mode));
    // Until Plot runs, m_plotReady stays false and painting draws nothing.
    m_range = 0.01;
    m_plotReady = false;
    UpdateData(FALSE);
    return TRUE;
}

void CResponsePlotDlg::DoDataExchange(CDataExchange* dx)
{
    DDX_Text(dx, kYMax, m_yMax);
    DDX_Text(dx, kYMin, m_yMin);
    DDX_Text(dx, kRange, m_range);
    DDX_CBIndex(dx, kScaleMode, m_scaleMode);
}

// "Close" and Escape put the window away; the page makes a new one when
// it plots again.
void CResponsePlotDlg::OnOK() { DestroyWindow(); }
void CResponsePlotDlg::OnCancel() { DestroyWindow(); }

void CResponsePlotDlg::Plot(const short* samples, int count, const std::string& title, const std::string& xLabel,
                            const std::string& yLabel, double xMin, double xMax, double yMin, double yMax,
                            bool eraseFirst)
{
    std::vector<double> converted;
    try {
        // A negative count copies nothing; if allocation fails, the previous plot is kept
        // unchanged.
        converted.assign(samples, samples + std::max(count, 0));
    } catch (const std::bad_alloc&) {
        return;
    }
    m_samples = std::move(converted);
    m_title = title;
    m_xLabel = xLabel;
    m_yLabel = yLabel;
    m_xMin = xMin;
    m_xMax = xMax;
    m_yMin = yMin;
    m_yMax = yMax;
    // Clearing the flag first makes the synchronous redraw (RDW_UPDATENOW) erase without drawing;
    // Draw then paints once.
    if (eraseFirst && m_hWnd) {
        m_plotReady = false;
        ::RedrawWindow(m_hWnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    }
    m_plotReady = true;
    Draw();
}

void CResponsePlotDlg::OnReplot()
{
    // An unparsable field makes UpdateData fail, and nothing changes.
    if (!UpdateData(TRUE)) return;
    switch (m_scaleMode) {
    case 1:
        // With range 0.01 the axis runs from 0.99 to 1.01.
        m_yMax = 1 + m_range;
        m_yMin = 1 - m_range;
        break;
    case 2:
        m_yMax = 2 * m_range;
        m_yMin = 0;
        break;
    // Zeroing both bounds makes Draw rescale from the samples, so typed Y values are ignored in
    // this mode.
    default: m_yMin = m_yMax = 0; break;
    }
    ::InvalidateRect(m_hWnd, nullptr, TRUE);
}

void CResponsePlotDlg::Draw()
{
    HWND frame = ::GetDlgItem(m_hWnd, kFrame);
    if (!frame) return;
    SetWindowText(m_title);
    RECT client;
    ::GetClientRect(frame, &client);
    // The plot area spans kLeft to kLeft+W and kTop to kTop+H; the rest of the frame holds the
    // labels.
    const int W = client.right - client.left - kWidthTaken;
    const int H = client.bottom - client.top - kHeightTaken;

    const int count = int(m_samples.size());
    // The derived bounds are written back into the members, so later draws and the edit fields
    // keep them.
    if (m_yMin == m_yMax && count > 0) {
        const auto [lo, hi] = std::minmax_element(m_samples.begin(), m_samples.end());
        m_yMin = *lo;
        m_yMax = *hi;
    }
    SetDlgItemText(kYMax, Fixed8(m_yMax));
    SetDlgItemText(kYMin, Fixed8(m_yMin));
    if (m_xMin == m_xMax) {
        m_xMin = 0;
        m_xMax = count;
    }
    double xRange = m_xMax - m_xMin, yRange = m_yMax - m_yMin;
    if (xRange == 0) xRange = kSmallestRange;
    if (yRange == 0) yRange = kSmallestRange;

    HDC dc = ::GetDC(frame);
    HGDIOBJ oldBrush = SelectObject(dc, GetStockObject(NULL_BRUSH));
    HFONT font = CreateFontA(-12, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 1 /* FIXED_PITCH */, "Courier");
    HGDIOBJ oldFont = SelectObject(dc, font);
    HPEN axisPen = CreatePen(PS_SOLID, 1, kAxisColor);
    HGDIOBJ oldPen = SelectObject(dc, axisPen);
    SetTextColor(dc, kAxisColor);
    SetBkMode(dc, TRANSPARENT);

    m_divisions = 10;
    // Any tenth-step X label longer than seven characters after trimming (e.g. "1.23E+05") drops
    // the grid to 8 divisions to make room.
    for (int k = 0; k <= 10; ++k)
        if (TrimmedLabel(k / 10.0 * xRange + m_xMin).size() > 7) m_divisions = 8;
    const int d = m_divisions;
    for (int k = 0; k <= d; ++k)
        Text(dc, Round(double(W) * k / d) + 88, H + 22, TrimmedLabel(double(k) / d * xRange + m_xMin));
    size_t longest = 0;
    for (int k = 0; k <= 10; ++k) {
        const double v = k * 0.1 * yRange + m_yMin;
        // k = 0 puts the lowest value at the bottom, at H+7; longest then positions the Y axis
        // label.
        Text(dc, 20, Round((1 - k / 10.0) * H) + 7, LabelField(v));
        longest = std::max(longest, TrimmedLabel(v).size());
    }
    Text(dc, W / 2 + kLeft - 4 * int(m_xLabel.size()), H + 38, m_xLabel);
    // With the longest Y label at 5 characters, the vertical label sits at x = 28; it never goes
    // left of 8.
    const int labelX = std::max(8, 68 - 8 * int(longest));
    // Integer division here; each character takes a 14-pixel row, drawn one per line down the
    // left.
    const int labelY = H / 2 + (1 - int(m_yLabel.size()) / 2) * 14;
    for (size_t i = 0; i < m_yLabel.size(); ++i) Text(dc, labelX, labelY + int(i) * 14, std::string(1, m_yLabel[i]));

    for (int k = 0; k <= d; ++k) {
        const int x = Round(double(k) * W / d) + kLeft;
        Line(dc, x, kTop, x, H + 20);
    }
    for (int k = 0; k <= 10; ++k) {
        const int y = Round(double(k) * H / 10) + kTop;
        Line(dc, 95, y, W + 101, y);
    }
    Rectangle(dc, 101, 15, W + 100, H + 14);
    // Each inner vertical grid line gets horizontal ticks at twentieths (11 px wide) and fortieths
    // (7 px wide).
    for (int k = 1; k < d; ++k) {
        const int x = Round(double(k) * W / d) + kLeft;
        for (int j = 1; j <= 19; ++j) {
            const int y = Round(double(j) * H / 20) + kTop;
            Line(dc, x - 5, y, x + 6, y);
        }
        for (int j = 1; j <= 39; ++j) {
            const int y = Round(double(j) * H / 40) + kTop;
            Line(dc, x - 3, y, x + 4, y);
        }
    }
    // Each inner horizontal grid line gets vertical ticks at half and quarter divisions.
    for (int j = 1; j <= 9; ++j) {
        const int y = Round(double(j) * H / 10) + kTop;
        for (int i = 1; i <= 2 * d - 1; ++i) {
            const int x = Round(double(i) * W / (2 * d)) + kLeft;
            Line(dc, x, y - 5, x, y + 6);
        }
        for (int i = 1; i <= 4 * d - 1; ++i) {
            const int x = Round(double(i) * W / (4 * d)) + kLeft;
            Line(dc, x, y - 3, x, y + 4);
        }
    }

    HPEN curvePen = CreatePen(PS_SOLID, 1, m_curveColor);
    SelectObject(dc, curvePen);
    // Higher values map higher up the plot; out-of-range samples are clamped to its edge. With
    // yMin 0.99, yRange 0.02 and H 100, a value of 1.00 maps to 64.
    auto yOf = [&](double v) { return std::clamp(Round((1 - (v - m_yMin) / yRange) * H) + kTop, kTop, H + kTop); };
    if (count > 0) {
        MoveToEx(dc, kLeft, yOf(m_samples[0]), nullptr);
        // Sample i sits at i/count of the width, so the last sample falls one step short of the
        // right edge.
        for (int i = 0; i < count; ++i) LineTo(dc, Round(double(i) / count * W) + kLeft, yOf(m_samples[i]));
    }

    // The originals are selected back before the pens and font are deleted, since GDI objects
    // still selected into a DC must not be deleted.
    SelectObject(dc, oldPen);
    SelectObject(dc, oldFont);
    SelectObject(dc, oldBrush);
    DeleteObject(curvePen);
    DeleteObject(axisPen);
    DeleteObject(font);
    ::ReleaseDC(frame, dc);
}

/*
 * Draws the SCSI page's read-rate plot with GDI calls into a caller's device context, and formats
 * its axis numbers. PlotLabel fits a number into a fixed field according to its decimal exponent.
 * TrimmedPlotLabel gives the same text without leading blanks, for measuring and placing.
 * DrawPerformancePlot takes the plot area from PlotAreaOf, then paints the frame, the labels, the
 * white area with its grid and ticks, and finally the sample curve, restoring every GDI object it
 * selected.
 */
#include "performance_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr double kBottomRate = 5.0;
constexpr COLORREF kFrameGrey = 0xC0C0C0;
constexpr COLORREF kGridGrey = 0x808080;
constexpr COLORREF kCurve = 0xFF0000;
constexpr int kLabelGap = 6;  // pixels between two horizontal labels

// Rounds halves down for positive numbers: 2.5 gives 2 and 2.6 gives 3. Negative values are
// truncated toward zero.
int Round(double x) { return int(x + 0.4999); }

void Text(HDC dc, int x, int y, const std::string& text) { TextOutA(dc, x, y, text.c_str(), int(text.size())); }

void Line(HDC dc, int x0, int y0, int x1, int y1)
{
    MoveToEx(dc, x0, y0, nullptr);
    LineTo(dc, x1, y1);
}

}  // namespace

std::string PlotLabel(double value)
{
    // Zero, infinity and NaN give four blanks followed by 0.00, which is eight characters with no
    // trailing blank.
    std::string field(9, ' ');
    if (value == 0.0 || !std::isfinite(value)) {
        field.replace(4, 4, "0.00");
        return field.substr(0, 8);
    }
    // Four significant digits d0..d3 and the count of digits before the point.
    char digits[32];
    // %.3e writes d.ddde±XX, so indexes 0, 2, 3 and 4 hold the digits and the exponent starts at
    // index 6. e is that exponent plus one. For 12.34 the text is 1.234e+01 and e is 2, so case 2
    // places " 12.3" at column 3, giving "    12.3" once the trailing blank is removed.
    std::snprintf(digits, sizeof digits, "%.3e", std::fabs(value));
    const char d[4] = {digits[0], digits[2], digits[3], digits[4]};
    const int e = std::atoi(digits + 6) + 1;
    const char sign = value < 0 ? '-' : ' ';
    auto place = [&](int at, const std::string& text) { field.replace(size_t(at), text.size(), text); };
    switch (e) {
    case -1: place(3, std::string{sign, '0', '.', '0', d[0]}); break;
    case 0: place(3, std::string{sign, '0', '.', d[0], d[1]}); break;
    case 1: place(3, std::string{sign, d[0], '.', d[1], d[2]}); break;
    case 2: place(3, std::string{sign, d[0], d[1], '.', d[2]}); break;
    case 3: place(3, std::string{sign, d[0], d[1], d[2], '.'}); break;
    // From 1000 up (e at least 4), or below 0.01 (e at most -2), the label fills the field from
    // column 0: 1000 gives " 1.00E+03" and 0.001 gives " 1.00E-03".
    default: {
        const int shown = e - 1;
        char exponent[8];
        std::snprintf(exponent, sizeof exponent, "%c%02d", shown < 0 ? '-' : '+', std::abs(shown) % 100);
        place(0, std::string{sign, d[0], '.', d[1], d[2], 'E'} + exponent);
        break;
    }
    }
    // The field's trailing blanks are not part of the label.
    while (!field.empty() && field.back() == ' ') field.pop_back();
    return field;
}

std::string TrimmedPlotLabel(double value)
{
    const std::string label = PlotLabel(value);
    const size_t first = label.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : label.substr(first);
}

// The area starts 90 pixels in and 14 down (the PlotArea defaults). It leaves 28 pixels on the
// right and 44 at the bottom for labels, so a 400 by 300 frame gives a 282 by 242 area.
PlotArea PlotAreaOf(int width, int height)
{
    PlotArea a;
    a.width = width - 118;
    a.height = height - 58;
    return a;
}

void DrawPerformancePlot(HDC dc, int width, int height, const PlotScales& scales, const double* samples, int count,
                         HFONT font)
{
    const PlotArea area = PlotAreaOf(width, height);
    const int W = area.width, H = area.height;
    HGDIOBJ oldFont = SelectObject(dc, font ? font : GetStockObject(SYSTEM_FONT));
    const int oldMode = SetBkMode(dc, TRANSPARENT);
    HGDIOBJ oldPen = SelectObject(dc, GetStockObject(BLACK_PEN));
    HBRUSH grey = CreateSolidBrush(kFrameGrey);
    HGDIOBJ oldBrush = SelectObject(dc, grey);
    Rectangle(dc, 4, 4, width - 4, height - 4);

    // The horizontal scale: 8 divisions when a label would be too wide.
    int divisions = 10;
    // With depth 100 the labels are at most four characters (100. at the end), so there are 10
    // divisions. Depth 1000 reaches 1.00E+03, eight characters, and forces 8 divisions.
    for (int k = 0; k <= 10; ++k)
        if (TrimmedPlotLabel(k / 10.0 * scales.depth).size() > 7) divisions = 8;
    // Each label needs its own room: when the widest does not fit between two
    // grid lines, only every second (third...) line is labelled, so that no
    // two labels print over each other.
    int widest = 0;
    for (int k = 0; k <= divisions; ++k) {
        const std::string label = TrimmedPlotLabel(double(k) / divisions * scales.depth);
        SIZE size{0, 0};
        GetTextExtentPoint32A(dc, label.c_str(), int(label.size()), &size);
        widest = std::max(widest, int(size.cx));
    }
    int every = 1;
    while (every < divisions && W * every < (widest + kLabelGap) * divisions) ++every;
    // Labels start 12 pixels left of their grid line and sit below the area's bottom edge.
    for (int k = 0; k <= divisions; k += every)
        Text(dc, Round(W * double(k) / divisions) + 78, H + 22, TrimmedPlotLabel(double(k) / divisions * scales.depth));
    const std::string title = "Relative Location (%)";
    // The title is centred on the area on the assumption of about 8 pixels per character.
    Text(dc, W / 2 - 4 * int(title.size()) + 90, H + 38, title);

    // Eleven vertical labels run from 5 MB/s at the bottom line up to maximum at the top. Each
    // sits 7 pixels above its line so it straddles the line; with maximum 30 they read 5.00, 7.50
    // and so on up to 30.0. They are printed untrimmed, so the field's leading blanks shift them
    // right.
    size_t longest = 0;
    for (int k = 0; k <= 10; ++k) {
        const double value = k / 10.0 * (scales.maximum - kBottomRate) + kBottomRate;
        Text(dc, 20, Round((1 - k / 10.0) * H) + 7, PlotLabel(value));
        longest = std::max(longest, TrimmedPlotLabel(value).size());
    }
    const std::string units = "MB/SEC";
    // MB/SEC runs downward in 14-pixel rows, one character per row. It moves 8 pixels left for
    // each character of the longest label, but never left of x 8, and its rows are centred near
    // the area's middle height.
    const int unitsX = std::max(8, 58 - 8 * int(longest));
    const int unitsY = H / 2 + (1 - int(units.size()) / 2) * 14;
    for (size_t i = 0; i < units.size(); ++i) Text(dc, unitsX, unitsY + int(i) * 14, std::string(1, units[i]));

    // The white area is drawn with the black pen still selected and lies one pixel outside the
    // grid, which spans x 90 to W+90 and y 14 to H+14. LineTo leaves out its end point, which is
    // why each line's end coordinate is one pixel further.
    SelectObject(dc, GetStockObject(WHITE_BRUSH));
    Rectangle(dc, 89, 13, W + 92, H + 16);
    HPEN gridPen = CreatePen(PS_SOLID, 1, kGridGrey);
    SelectObject(dc, gridPen);
    for (int k = 0; k <= divisions; ++k) {
        const int x = Round(k * double(W) / divisions) + 90;
        Line(dc, x, 14, x, H + 15);
    }
    for (int k = 0; k <= 10; ++k) {
        const int y = Round(k * double(H) / 10) + 14;
        Line(dc, 90, y, W + 91, y);
    }
    // Each inner vertical line gets 5-pixel ticks at every twentieth of the height and 3-pixel
    // ticks at every fortieth. The shorter ticks also land on the twentieth positions, under the
    // longer ones.
    for (int k = 1; k < divisions; ++k) {
        const int x = Round(k * double(W) / divisions) + 90;
        for (int j = 1; j <= 19; ++j) {
            const int y = 14 + Round(j * double(H) / 20);
            Line(dc, x - 2, y, x + 3, y);
        }
        for (int j = 1; j <= 39; ++j) {
            const int y = 14 + Round(j * double(H) / 40);
            Line(dc, x - 1, y, x + 2, y);
        }
    }
    // In the same way, each inner horizontal line gets vertical ticks at half and quarter
    // divisions.
    for (int j = 1; j <= 9; ++j) {
        const int y = Round(j * double(H) / 10) + 14;
        for (int i = 1; i < 2 * divisions; ++i) {
            const int x = 90 + Round(i * double(W) / (2 * divisions));
            Line(dc, x, y - 2, x, y + 3);
        }
        for (int i = 1; i < 4 * divisions; ++i) {
            const int x = 90 + Round(i * double(W) / (4 * divisions));
            Line(dc, x, y - 1, x, y + 2);
        }
    }

    // The curve: from sample 0 up to the first later sample not above 0.
    if (samples && count > 1) {
        HPEN curvePen = CreatePen(PS_SOLID, 2, kCurve);
        SelectObject(dc, curvePen);
        // Sample 0 is always a point. Samples {12, 15, 0, 9} give two points, and the 9 after the
        // zero is not drawn.
        int points = 1;
        while (points < count && samples[points] > 0) ++points;
        for (int i = 0; i < points; ++i) {
            // x spreads all count samples over the width, so a curve that stops early ends short
            // of the right edge.
            const int x = 90 + Round(double(i) / (count - 1) * W);
            // Rates map linearly from 5 at the bottom to maximum at the top; with maximum 30, a
            // rate of 17.5 MB/s lands at half height. Rates outside that range are clamped onto
            // the area's top or bottom edge.
            int y = 14 + Round((1 - (samples[i] - kBottomRate) / (scales.maximum - kBottomRate)) * H);
            y = std::clamp(y, 14, 14 + H);
            if (i == 0)
                MoveToEx(dc, x, y, nullptr);
            else
                LineTo(dc, x, y);
        }
        // The grid pen goes back in before the curve pen is deleted, so the pen being deleted is
        // not selected.
        SelectObject(dc, gridPen);
        DeleteObject(curvePen);
    }
    // Objects are restored in reverse order. The created grey brush and grid pen are deleted only
    // after they are deselected.
    SelectObject(dc, oldPen);
    DeleteObject(gridPen);
    SelectObject(dc, oldBrush);
    DeleteObject(grey);
    SetBkMode(dc, oldMode);
    SelectObject(dc, oldFont);
}

// CResponsePlotDlg, the modeless "Response Plot" window of the Test page:
// a series of 16-bit samples drawn as a line graph over labelled, gridded
// axes, with the vertical scale re-chosen for pass-band and stop-band views.
#pragma once

#include <string>
#include <vector>

#include "platform/ui/dialog.h"

inline constexpr UINT kDialogResponsePlot = 156;

namespace responseplot {

inline constexpr int kFrame = 1061;
inline constexpr int kReplot = 1161;
inline constexpr int kYMax = 1162;
inline constexpr int kYMin = 1163;
inline constexpr int kScaleMode = 1164;
inline constexpr int kRange = 1165;

// The plots' nine-character number field: four significant digits, the
// sign in front; the exponent form outside 0.001 .. 99999.
std::string LabelField(double value);
// The field without its leading blanks.
std::string TrimmedLabel(double value);
// x + 0.4999 truncated: how the plot rounds a coordinate.
int Round(double x);

}  // namespace responseplot

class CResponsePlotDlg : public CDialog {
public:
    CResponsePlotDlg();
    ~CResponsePlotDlg() override = default;

    BOOL Create(CWnd* parent);
    // Replaces the plotted series (a failed allocation keeps the old one) and
    // draws it at once; equal minimum and maximum of an axis mean "the
    // data's own" (x: 0 .. count, y: the samples' extremes).
    void Plot(const short* samples, int count, const std::string& title, const std::string& xLabel,
              const std::string& yLabel, double xMin, double xMax, double yMin, double yMax, bool eraseFirst);

    // The curve's colour (0x00BBGGRR); callers may set it before plotting.
    COLORREF m_curveColor = 128;

    // What the last drawing used (tests).
    double YMin() const { return m_yMin; }
    double YMax() const { return m_yMax; }
    int Divisions() const { return m_divisions; }
    bool PlotReady() const { return m_plotReady; }

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* dx) override;
    void OnOK() override;
    void OnCancel() override;

private:
    void OnReplot();
    void Draw();

    std::vector<double> m_samples;
    std::string m_title, m_xLabel, m_yLabel;
    double m_xMin = 0, m_xMax = 0, m_yMin = 0, m_yMax = 0;
    double m_range = 0.01;
    int m_scaleMode = 0;
    int m_divisions = 10;
    bool m_plotReady = false;
};

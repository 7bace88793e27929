// The Response Plot window on the window layer's test machine: the number
// field of its labels, auto-scaling of a constant signal, the pass-band and
// stop-band scales, values clamped to the plot's edges and the switch to 8
// divisions for long labels, read from the pixels of its frame.
#include <string>
#include <vector>

#include "cpl/applet_strings.h"
#include "cpl/hardware_test/response_plot_dlg.h"
#include "tests/platform/user/ui_test.h"

namespace {

using namespace responseplot;
namespace script = user::script;

// An arbitrary handle that SetUp registers the applet's resources under before the plot window is
// created.
HINSTANCE const kModule = reinterpret_cast<HINSTANCE>(0x6162);
// COLORREF values are laid out 0x00BBGGRR, so the axis ticks are pure blue and the curve is dark
// red (128 in the red byte).
constexpr COLORREF kAxis = 0xFF0000, kCurve = 128;

class ResponsePlot : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitCommonControls();
        RegisterAppletResources(kModule);
        ASSERT_TRUE(plot_.Create(nullptr));
        plot_.ShowWindow(SW_SHOW);
        script::Pump();
        // The frame's client area holds the plot, as the tests read it: x runs from 100 to 100 +
        // W_ and y from 14 (the top edge) to 14 + H_ (the bottom edge), so the margins take 158
        // pixels across and 58 down.
        frame_ = GetDlgItem(plot_.m_hWnd, kFrame);
        RECT r;
        GetClientRect(frame_, &r);
        W_ = r.right - 158;
        H_ = r.bottom - 58;
        // Keeps the pixel checks meaningful: with a frame barely larger than its margins, the
        // fractions of W_ and H_ used below would fall on the same few pixels.
        ASSERT_GT(W_, 100);
        ASSERT_GT(H_, 50);
    }
    void TearDown() override
    {
        if (plot_.m_hWnd) plot_.DestroyWindow();
    }

    void PlotSeries(const std::vector<short>& s, double yMin, double yMax)
    {
        plot_.Plot(s.data(), int(s.size()), "Audio Left Output: Input Track=0, Pan=0.", "Sample Position",
                   "AMPLITUDE", 0, 0, yMin, yMax, true);
        // Lets the plot's paint be processed before any test reads pixels from the frame.
        script::Pump();
    }
    COLORREF Pixel(int x, int y) { return user::WindowPixel(frame_, x, y); }
    std::string Edit(int id) { return script::Text(GetDlgItem(plot_.m_hWnd, id)); }

    CResponsePlotDlg plot_;
    HWND frame_ = nullptr;
    int W_ = 0, H_ = 0;
};

TEST(ResponsePlotLabels, TheNineCharacterFieldKeepsFourSignificantDigits)
{
    const struct {
        double value;
        const char* field;
    } cases[] = {
        {0, "    0.00 "},       {0.0123, "    0.01 "},  {-0.5, "   -0.50 "},  {1.234, "    1.23 "},
        {12.345, "    12.3 "},  {-123.4, "   -123. "}, {1234, "    1234."},  {16384, " 1.63E+04"},
        {-32768, "-3.27E+04"},  {0.001, " 1.00E-03"},  {1e-20, " 1.00E-20"}, {99.999, "    100. "},
    };
    // Each field is exactly nine characters; for example, 99.999 rounds up to "100." and 16384
    // needs more than four digits, so it switches to exponent form.
    for (const auto& c : cases) {
        EXPECT_EQ(LabelField(c.value), c.field) << c.value;
        EXPECT_EQ(LabelField(c.value).size(), 9u);
    }
    EXPECT_EQ(TrimmedLabel(-32768), "-3.27E+04");
    EXPECT_EQ(TrimmedLabel(16384), "1.63E+04");
    // An exact half goes down (2.5 gives 2), while anything above it goes up.
    EXPECT_EQ(Round(2.5), 2);
    EXPECT_EQ(Round(2.5002), 3);
}

TEST_F(ResponsePlot, AConstantSignalScalesToTheSmallestRangeAndLiesOnTheBottomEdge)
{
    PlotSeries(std::vector<short>(200, 1234), 0, 0);
    EXPECT_TRUE(plot_.PlotReady());
    EXPECT_EQ(plot_.YMin(), 1234);
    EXPECT_EQ(plot_.YMax(), 1234);
    EXPECT_EQ(Edit(kYMax), "1234.00000000");
    EXPECT_EQ(Edit(kYMin), "1234.00000000");
    EXPECT_EQ(script::Text(plot_.m_hWnd), "Audio Left Output: Input Track=0, Pan=0.");
    // Every checked column across the middle has the curve on the bottom edge row (H_ + 14) and
    // not on the row above, because the range has collapsed to the single value 1234.
    for (int x : {100 + W_ / 3, 100 + W_ / 2 + 1, 100 + W_ * 3 / 4}) {
        EXPECT_EQ(Pixel(x, H_ + 14), kCurve) << x;
        EXPECT_NE(Pixel(x, H_ + 13), kCurve) << x;
    }
}

TEST_F(ResponsePlot, ValuesOutsideTheRangeAreDrawnOnTheNearestEdge)
{
    std::vector<short> s(200, 0);
    for (size_t i = 0; i < 100; ++i) s[i] = 30000;
    for (size_t i = 100; i < 200; ++i) s[i] = -30000;
    PlotSeries(s, -100, 100);
    // Samples 50 and 150 of 200 lie in the high and low halves; with W_ = 300, for example, they
    // are at x = 175 and x = 325.
    const int top = Round(50.0 / 200 * W_) + 100, bottom = Round(150.0 / 200 * W_) + 100;
    EXPECT_EQ(Pixel(top, 14), kCurve);
    EXPECT_EQ(Pixel(bottom, H_ + 14), kCurve);
    // The clamp keeps the curve inside the plot: no row of the frame above y = 14 takes its
    // colour.
    for (int y = 0; y < 14; ++y) EXPECT_NE(Pixel(top, y), kCurve) << "nothing above the plot at " << y;
    EXPECT_FALSE(user::Snapshot(plot_.m_hWnd, "response-plot-square").empty());
}

TEST_F(ResponsePlot, PassbandAndStopbandScalesFollowTheRange)
{
    PlotSeries(std::vector<short>(100, 1), -32768, 32768);
    EXPECT_EQ(Edit(kRange), "0.01");
    // With the data all 1 and the range 0.01, mode 1 centres the scale on the data (1 ± 0.01),
    // while mode 2 runs from 0 up to twice the range.
    const struct {
        int mode;
        double yMin, yMax;
        const char *minText, *maxText;
    } cases[] = {{1, 0.99, 1.01, "0.99000000", "1.01000000"}, {2, 0, 0.02, "0.00000000", "0.02000000"}};
    for (const auto& c : cases) {
        ASSERT_TRUE(script::Choose(GetDlgItem(plot_.m_hWnd, kScaleMode), c.mode));
        script::Pump();
        EXPECT_DOUBLE_EQ(plot_.YMin(), c.yMin) << c.mode;
        EXPECT_DOUBLE_EQ(plot_.YMax(), c.yMax) << c.mode;
        EXPECT_EQ(Edit(kYMin), c.minText);
        EXPECT_EQ(Edit(kYMax), c.maxText);
    }
    // Mode 0 scales to the data again; Re-Plot reads a new range.
    ASSERT_TRUE(script::Choose(GetDlgItem(plot_.m_hWnd, kScaleMode), 0));
    script::Pump();
    EXPECT_EQ(plot_.YMin(), 1);
    EXPECT_EQ(plot_.YMax(), 1);
    // A new range read in mode 1 gives 1 ± 0.5.
    SetDlgItemTextA(plot_.m_hWnd, kRange, "0.5");
    ASSERT_TRUE(script::Choose(GetDlgItem(plot_.m_hWnd, kScaleMode), 1));
    script::Pump();
    EXPECT_DOUBLE_EQ(plot_.YMax(), 1.5);
    EXPECT_DOUBLE_EQ(plot_.YMin(), 0.5);
}

TEST_F(ResponsePlot, LabelsLongerThanSevenCharactersGiveEightDivisions)
{
    // These are the x positions of the first division tick for ten and for eight divisions; the
    // ticks are drawn on row H_ + 18, below the bottom edge.
    const int tenth = Round(double(W_) / 10) + 100, eighth = Round(double(W_) / 8) + 100;
    PlotSeries(std::vector<short>(100, 0), -10, 10);  // labels 0 .. 100: ten divisions
    EXPECT_EQ(plot_.Divisions(), 10);
    EXPECT_EQ(Pixel(tenth, H_ + 18), kAxis);
    EXPECT_NE(Pixel(eighth, H_ + 18), kAxis);
    // With 16384 samples, the last label becomes "1.63E+04", which is longer than seven
    // characters, so the plot switches to eight divisions.
    PlotSeries(std::vector<short>(16384, 0), -10, 10);  // 1.63E+04 at the end
    EXPECT_EQ(plot_.Divisions(), 8);
    EXPECT_EQ(Pixel(eighth, H_ + 18), kAxis);
    EXPECT_NE(Pixel(tenth, H_ + 18), kAxis);
}

}  // namespace

// The spline curve of key-frame DVE moves: flat keys stay flat, the knots
// the preparation adds, the tension, the clamps, the range test and the
// straight-segment kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "lib/effects/zar_spline_curve.h"

namespace {

struct Knot {
    double time, value;
};

template <size_t N>
void AddKnots(CSplineCurve& curve, const Knot (&knots)[N])
{
    for (const Knot& k : knots) curve.AddKnot(k.time, k.value);
}

double SampleTime(uint32_t j, uint32_t n) { return j * (1.0 / (n - 1)) - (j == n - 1 ? 0.000001 : 0); }

TEST(SplineCurve, OneKnotOrEqualValuesGiveThatValueEverywhere)
{
    struct Case {
        int knots;
        uint32_t kind, clamp;
        double tension;
    } cases[] = {{1, 0, 0, 0}, {1, 1, 1, 1}, {3, 0, 2, 0.5}, {3, 1, 0, 1}, {3, 7, 1, 0}};
    for (const Case& c : cases) {
        CSplineCurve curve;
        curve.SetClamp(c.clamp, 0, 100);  // 300 lies outside both clamps: not applied
        for (int i = 0; i < c.knots; ++i) curve.AddKnot(i * 0.4, 300);
        ASSERT_EQ(curve.Sample(9, c.tension, c.kind), 1);
        for (double v : curve.Output()) EXPECT_EQ(v, 300) << c.knots << " " << c.kind;
    }
}

TEST(SplineCurve, FlatEndsStayExactlyFlat)
{
    CSplineCurve curve;
    AddKnots(curve, {{0, 10}, {0.3, 10}, {0.6, 20}, {1.0, 20}});
    const uint32_t n = 101;
    ASSERT_EQ(curve.Sample(n, 0, CSplineCurve::kSpline), 1);
    // The preparation put a knot just inside each flat end.
    const std::vector<double> times{0, 0.3, 0.3 + 0.000001, 0.6 - 0.000001, 0.6, 1.0};
    ASSERT_EQ(curve.Times().size(), times.size());
    for (size_t i = 0; i < times.size(); ++i) EXPECT_DOUBLE_EQ(curve.Times()[i], times[i]);
    double last = 10;
    for (uint32_t j = 0; j < n; ++j) {
        const double s = SampleTime(j, n), v = curve[j];
        if (s < 0.3) {
            EXPECT_EQ(v, 10) << j;
        }
        if (s > 0.6) {
            EXPECT_EQ(v, 20) << j;
        }
        EXPECT_GE(v, last - 1e-9) << j;  // rises, never dips
        last = v;
    }
    // Near-zero slope on leaving and entering the flat ends.
    EXPECT_LT(curve[31] - 10, 0.2);
    EXPECT_LT(20 - curve[59], 0.2);
    EXPECT_NEAR(curve[45], 15, 0.5);
}

TEST(SplineCurve, TwoKnotsAtOneTimeAreSeparated)
{
    CSplineCurve curve;
    AddKnots(curve, {{0, 0}, {0.5, 5}, {0.5, 8}, {1.0, 10}});
    ASSERT_EQ(curve.Sample(21, 0, CSplineCurve::kSpline), 1);
    // After the knot added behind the first: 0, 0.000001, 0.5, 0.5 + 1e-10, …
    EXPECT_EQ(curve.Times()[2], 0.5);
    EXPECT_EQ(curve.Times()[3], 0.5 + 1e-10);
    for (double v : curve.Output()) EXPECT_TRUE(std::isfinite(v));
}

TEST(SplineCurve, HighTensionComesNearerToFlatSteps)
{
    // A ramp keyed at thirds: how far the curve strays from the key value
    // within 0.05 of the inner keys. Tension flattens the curve there.
    auto strayNearKeys = [](double tension) {
        CSplineCurve curve;
        AddKnots(curve, {{0, 0}, {1.0 / 3, 10}, {2.0 / 3, 20}, {1.0, 30}});
        EXPECT_EQ(curve.Sample(301, tension, CSplineCurve::kSpline), 1);
        double most = 0;
        for (uint32_t j = 0; j < 301; ++j)
            for (const Knot k : {Knot{1.0 / 3, 10}, Knot{2.0 / 3, 20}})
                if (std::fabs(SampleTime(j, 301) - k.time) < 0.05) most = std::max(most, std::fabs(curve[j] - k.value));
        return most;
    };
    const double loose = strayNearKeys(0), tight = strayNearKeys(1);
    EXPECT_GT(loose, 1.5);
    EXPECT_LT(tight, 0.5 * loose);
    CSplineCurve curve;
    curve.AddKnot(0, 0);
    curve.AddKnot(1, 1);
    ASSERT_EQ(curve.Sample(3, 1, CSplineCurve::kSpline), 1);
    EXPECT_EQ(curve.Tension(), 50);
}

TEST(SplineCurve, ClampsCutTheOvershoot)
{
    const Knot knots[] = {{0, 100}, {0.3, 250}, {0.4, 5}, {0.7, 60}, {1.0, 120}};
    CSplineCurve free;
    AddKnots(free, knots);
    ASSERT_EQ(free.Sample(201, 0, CSplineCurve::kSpline), 1);
    const auto& raw = free.Output();
    ASSERT_GT(*std::max_element(raw.begin(), raw.end()), 255);
    ASSERT_LT(*std::min_element(raw.begin(), raw.end()), 0);
    struct Case {
        uint32_t mode;
        double low, high;
    } cases[] = {{CSplineCurve::kClampByte, 0, 255}, {CSplineCurve::kClampRange, 20, 200}};
    for (const Case& c : cases) {
        CSplineCurve curve;
        curve.SetClamp(c.mode, c.low, c.high);
        AddKnots(curve, knots);
        ASSERT_EQ(curve.Sample(201, 0, CSplineCurve::kSpline), 1);
        for (size_t j = 0; j < raw.size(); ++j) EXPECT_EQ(curve[j], std::clamp(raw[j], c.low, c.high)) << j;
    }
    // An overshoot to 260 and an undershoot to -3 as single values.
    CSplineCurve byte;
    byte.SetClamp(CSplineCurve::kClampByte);
    AddKnots(byte, {{0, 260}, {1.0, -3}});
    ASSERT_EQ(byte.Sample(2, 0, CSplineCurve::kSpline), 1);
    EXPECT_EQ(byte[0], 255);
    EXPECT_EQ(byte[1], 0);
}

TEST(SplineCurve, AFirstKnotAfterTimeZeroFailsTheSpline)
{
    CSplineCurve curve;
    AddKnots(curve, {{0.1, 0}, {1.0, 10}});
    EXPECT_EQ(curve.Sample(11, 0, CSplineCurve::kSpline), 0);
    CSplineCurve none;
    EXPECT_EQ(none.Sample(11, 0, CSplineCurve::kSpline), 0);
    CSplineCurve one;
    one.AddKnot(0, 1);
    EXPECT_EQ(one.Sample(1, 0, CSplineCurve::kSpline), 0);
}

TEST(SplineCurve, LinearKindStepsBySlopeOverTheSampleCount)
{
    CSplineCurve curve;
    AddKnots(curve, {{0, 0}, {1, 10}});
    ASSERT_EQ(curve.Sample(11, 0, CSplineCurve::kLinear), 1);
    const std::vector<double> times{0, 0.000001, 0.999999, 1};
    for (size_t i = 0; i < times.size(); ++i) EXPECT_DOUBLE_EQ(curve.Times()[i], times[i]);
    EXPECT_EQ(curve[0], 0);
    EXPECT_EQ(curve[1], 0);
    for (uint32_t j = 1; j < 11; ++j) EXPECT_DOUBLE_EQ(curve[j], 10 / 0.999998 * (j - 1) / 11) << j;
}

}  // namespace

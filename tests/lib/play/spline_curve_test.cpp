// The spline curve of key-frame DVE moves: flat keys stay flat, the knots
// the preparation adds, the tension, the clamps, the range test and the
// straight-segment kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "lib/effects/zar_spline_curve.h"

namespace {

// A key as the tests give it: a time on the 0..1 scale the samples cover, and the value the curve
// must pass through there.
struct Knot {
    double time, value;
};

// Taking the array by reference lets a braced list deduce N, so each test writes its keys inline;
// they are added in the order listed.
template <size_t N>
void AddKnots(CSplineCurve& curve, const Knot (&knots)[N])
{
    for (const Knot& k : knots) curve.AddKnot(k.time, k.value);
}

// The time of sample j of n, the same rule the model below uses: j/(n-1), except that the last
// sample is pulled back 0.000001 so it stays inside a curve ending at 1.0. For n = 101, sample 31
// lies at 0.31 and sample 100 at 0.999999. Callers pass n of at least 2.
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
    // Four keys become six: one knot 0.000001 after the last knot of the flat start and one
    // 0.000001 before the first knot of the flat end, each carrying its run's value.
    ASSERT_EQ(curve.Times().size(), times.size());
    for (size_t i = 0; i < times.size(); ++i) EXPECT_DOUBLE_EQ(curve.Times()[i], times[i]);
    double last = 10;
    for (uint32_t j = 0; j < n; ++j) {
        const double s = SampleTime(j, n), v = curve[j];
        // Samples up to 0.29 lie before the last flat-start knot and must equal 10 exactly, not
        // merely closely.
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
    // Samples 31 and 59 sit 0.01 inside the rise, at 0.31 and 0.59; staying within 0.2 of the flat
    // values shows the slope there is near zero.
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
    // The second knot at 0.5 is moved 1e-10 later, far less than the 0.000001 used for flat ends.
    // Every output staying finite is the check that no zero-width segment was divided by.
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
    // Tension() reports the mapped tension, not the parameter. The model's rule, parameter^5 × 49
    // + 1, gives 1 × 49 + 1 = 50 for parameter 1 and 1 for parameter 0.
    EXPECT_EQ(curve.Tension(), 50);
}

TEST(SplineCurve, ClampsCutTheOvershoot)
{
    // The drop from 250 to 5 within 0.1 drives the free spline above 255 and below 0, as the two
    // assertions after sampling confirm, so both clamps have something to cut.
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
        // Every clamped sample equals the free sample clamped to the bounds. The clamp therefore
        // works sample by sample after evaluation and leaves the curve unchanged wherever it is in
        // range.
        for (size_t j = 0; j < raw.size(); ++j) EXPECT_EQ(curve[j], std::clamp(raw[j], c.low, c.high)) << j;
    }
    // An overshoot to 260 and an undershoot to -3 as single values.
    CSplineCurve byte;
    // No bounds are given here; the byte clamp uses 0 and 255 regardless, as the model's Clamped
    // does.
    byte.SetClamp(CSplineCurve::kClampByte);
    AddKnots(byte, {{0, 260}, {1.0, -3}});
    // The two samples fall on 0 and 0.999999, both knot times after preparation, so the spline
    // gives exactly 260 and -3 there. The byte clamp turns these into 255 and 0.
    ASSERT_EQ(byte.Sample(2, 0, CSplineCurve::kSpline), 1);
    EXPECT_EQ(byte[0], 255);
    EXPECT_EQ(byte[1], 0);
}

TEST(SplineCurve, AFirstKnotAfterTimeZeroFailsTheSpline)
{
    CSplineCurve curve;
    AddKnots(curve, {{0.1, 0}, {1.0, 10}});
    // Samples begin at time 0, before the first key at 0.1, so the spline kind refuses with 0
    // rather than extrapolate, as the model's range check does.
    EXPECT_EQ(curve.Sample(11, 0, CSplineCurve::kSpline), 0);
    CSplineCurve none;
    EXPECT_EQ(none.Sample(11, 0, CSplineCurve::kSpline), 0);
    CSplineCurve one;
    one.AddKnot(0, 1);
    // One knot sampled once fails, though a single knot sampled nine times succeeds in the first
    // test.
    EXPECT_EQ(one.Sample(1, 0, CSplineCurve::kSpline), 0);
}

TEST(SplineCurve, LinearKindStepsBySlopeOverTheSampleCount)
{
    CSplineCurve curve;
    AddKnots(curve, {{0, 0}, {1, 10}});
    ASSERT_EQ(curve.Sample(11, 0, CSplineCurve::kLinear), 1);
    // Even with single-knot ends the preparation adds knots at 0.000001 and 0.999999, so the
    // linear kind walks three segments.
    const std::vector<double> times{0, 0.000001, 0.999999, 1};
    for (size_t i = 0; i < times.size(); ++i) EXPECT_DOUBLE_EQ(curve.Times()[i], times[i]);
    EXPECT_EQ(curve[0], 0);
    EXPECT_EQ(curve[1], 0);
    // Each later sample adds the middle segment's slope, 10/0.999998, times the samples since that
    // segment began, divided by the sample count 11 rather than by elapsed time. Sample 2 gives
    // about 0.909 and sample 10 about 8.18.
    for (uint32_t j = 1; j < 11; ++j) EXPECT_DOUBLE_EQ(curve[j], 10 / 0.999998 * (j - 1) / 11) << j;
}

}  // namespace

// ---- The whole curve against a model of its own ----

namespace {

// The curve as its definition gives it, with the slope system solved by
// dense elimination with row pivoting rather than the tridiagonal sweep.
struct SplineModel {
    // Knot times and values. Sample inserts knots into them, so one model serves one Sample call.
    std::vector<double> t, y;
    uint32_t clamp = CSplineCurve::kClampNone;
    double low = 0, high = 0;

    // The byte mode uses 0 and 255 and ignores low and high. The range mode applies low first, so
    // when low exceeds high the result is always high. Any other mode passes the value through.
    double Clamped(double v) const
    {
        if (clamp == CSplineCurve::kClampByte) return v <= 0 ? 0 : v >= 255 ? 255 : v;
        if (clamp == CSplineCurve::kClampRange) {
            if (v <= low) v = low;
            return v >= high ? high : v;
        }
        return v;
    }

    // Gaussian elimination with partial pivoting on copies of the matrix and right side. Each
    // column's largest remaining entry is swapped up before the rows below are eliminated, then
    // back substitution fills x from the last row upward.
    static std::vector<double> Solve(std::vector<std::vector<double>> a, std::vector<double> b)
    {
        const size_t k = b.size();
        for (size_t c = 0; c < k; ++c) {
            size_t best = c;
            for (size_t r = c + 1; r < k; ++r)
                if (std::fabs(a[r][c]) > std::fabs(a[best][c])) best = r;
            std::swap(a[c], a[best]);
            std::swap(b[c], b[best]);
            for (size_t r = c + 1; r < k; ++r) {
                const double m = a[r][c] / a[c][c];
                for (size_t q = c; q < k; ++q) a[r][q] -= m * a[c][q];
                b[r] -= m * b[c];
            }
        }
        std::vector<double> x(k);
        // Counting down with c-- > 0 visits k-1 through 0 without wrapping the unsigned index.
        for (size_t c = k; c-- > 0;) {
            double s = b[c];
            for (size_t q = c + 1; q < k; ++q) s -= a[c][q] * x[q];
            x[c] = s / a[c][c];
        }
        return x;
    }

    // Empty when the curve cannot be sampled.
    std::vector<double> Sample(uint32_t n, double tensionParameter, uint32_t kind)
    {
        // Maps the 0..1 parameter to a diagonal weight: 0 gives 1, 0.5 gives 0.03125 × 49 + 1 =
        // 2.53125, and 1 gives 50.
        const double tension = std::pow(tensionParameter, 5) * 49 + 1;
        // Equal values, including a single knot, return the constant before any other check, so
        // neither the range test nor the end knots below apply to them.
        if (std::all_of(y.begin(), y.end(), [&](double v) { return v == y[0]; })) return std::vector<double>(n, y[0]);
        // A last key before 1.0 is copied to 1.0, which makes the tail a flat run up to the end of
        // the timeline.
        if (t.back() != 1.0) {
            t.push_back(1.0);
            y.push_back(y.back());
        }
        const size_t given = y.size();
        // a ends as the last knot equal to the first value: for values 10, 10, 20, 20 it is 1.
        size_t a = 0;
        while (a + 1 < given && y[a + 1] == y[0]) ++a;
        // b ends as the first knot equal to the last value, 2 for 10, 10, 20, 20. The loop needs
        // no bound: the constant case has already returned, so some earlier value differs.
        size_t b = given - 1;
        while (y[b - 1] == y.back()) --b;
        const double tb = t[b], yb = y[b];
        // With times 0, 0.3, 0.6, 1.0 these inserts give 0, 0.3, 0.300001, 0.6, 1.0 and then 0,
        // 0.3, 0.300001, 0.599999, 0.6, 1.0. The old knot b has moved to b + 1, so the new knot
        // goes just before it, which is why t[b] and y[b] were saved first.
        t.insert(t.begin() + a + 1, t[a] + 0.000001);
        y.insert(y.begin() + a + 1, y[a]);
        t.insert(t.begin() + b + 1, tb - 0.000001);
        y.insert(y.begin() + b + 1, yb);
        std::vector<double> s(n);
        for (uint32_t j = 0; j < n; ++j) s[j] = j * (1.0 / (n - 1));
        s[n - 1] -= 0.000001;
        // k is at least 4: two or more given knots plus the two inserted ones. The end rows below
        // need this for h[k - 3].
        const size_t k = t.size();
        std::vector<double> out(n);
        // The knot at or before the sample (a sample on a knot starts its segment).
        auto segment = [&](double sj) {
            // i never passes k - 2, so t[i + 1] and y[i + 1] always exist, even for a sample
            // beyond the last knot.
            size_t i = 0;
            while (i + 2 < k && sj >= t[i + 1]) ++i;
            return i;
        };
        // The linear kind returns before the range check and without Clamped, so neither a late
        // first knot nor the clamp mode affects it.
        if (kind == CSplineCurve::kLinear) {
            // A segment is chosen only once a sample passes the current one's
            // right end: a sample on that end still counts in the old one.
            size_t i = 0, first = 0;
            double right = s[0] - 1;
            for (uint32_t j = 0; j < n; ++j) {
                if (s[j] > right) i = segment(s[j]), first = j, right = t[i + 1];
                // first is the sample that entered the segment, so the value steps from y[i] by
                // slope / n per sample rather than by elapsed time.
                out[j] = y[i] + (y[i + 1] - y[i]) / (t[i + 1] - t[i]) * double(j - first) / n;
            }
            return out;
        }
        // With t[k - 1] at 1.0 and the last sample at 0.999999, only a first knot after time 0 can
        // trip this.
        if (s[0] < t[0] || s[n - 1] > t[k - 1]) return {};
        std::vector<double> h(k - 1), d(k - 1);
        for (size_t i = 0; i + 1 < k; ++i) h[i] = t[i + 1] - t[i], d[i] = (y[i + 1] - y[i]) / h[i];
        // Rows 0 and k - 1 hold end conditions over the first two and the last two segments. Each
        // middle row ties a knot's slope to its neighbours'. Tension multiplies only the diagonal,
        // so a larger tension weighs each slope more against the same right side, giving the
        // smaller slopes the high-tension test measures.
        std::vector<std::vector<double>> m(k, std::vector<double>(k, 0));
        std::vector<double> r(k);
        m[0][0] = (h[0] + h[1]) * h[1] * tension;
        m[0][1] = (h[0] + h[1]) * (h[0] + h[1]);
        r[0] = (3 * h[0] + 2 * h[1]) * h[1] * d[0] + h[0] * h[0] * d[1];
        for (size_t i = 1; i + 1 < k; ++i) {
            m[i][i - 1] = h[i];
            m[i][i] = 2 * (h[i - 1] + h[i]) * tension;
            m[i][i + 1] = h[i - 1];
            r[i] = 3 * (h[i] * d[i - 1] + h[i - 1] * d[i]);
        }
        m[k - 1][k - 2] = (h[k - 3] + h[k - 2]) * (h[k - 3] + h[k - 2]);
        m[k - 1][k - 1] = (h[k - 3] + h[k - 2]) * h[k - 3] * tension;
        r[k - 1] = (3 * h[k - 2] + 2 * h[k - 3]) * h[k - 3] * d[k - 2] + h[k - 2] * h[k - 2] * d[k - 3];
        const std::vector<double> slope = Solve(m, r);
        size_t i = 0;
        double right = s[0] - 1;
        for (uint32_t j = 0; j < n; ++j) {
            if (s[j] > right) i = segment(s[j]), right = t[i + 1];
            const double hs = h[i], ds = d[i], u = s[j] - t[i];
            // c2 and c3 make the cubic start at y[i] with slope slope[i] and reach y[i + 1] with
            // slope slope[i + 1] after width hs. The value is evaluated in Horner form in u and
            // then clamped.
            const double c2 = (3 * ds - 2 * slope[i] - slope[i + 1]) / hs;
            const double c3 = (slope[i] + slope[i + 1] - 2 * ds) / (hs * hs);
            out[j] = Clamped(((c3 * u + c2) * u + slope[i]) * u + y[i]);
        }
        // With a flat start of two or more knots (a > 0), samples before t[a] are set to exactly
        // y[0], which is why the flat-ends test can demand equality.
        for (uint32_t j = 0; a > 0 && j < n && s[j] < t[a]; ++j) out[j] = y[0];
        // Likewise for a flat tail of two or more knots. After the two inserts the old knot b sits
        // at b + 2 (0.6 in the flat-ends example), and samples after it are set to the last value,
        // walking back from the end until one is not.
        for (uint32_t j = n; b < given - 1 && j-- > 0 && s[j] > t[b + 2];) out[j] = y.back();
        return out;
    }
};

}  // namespace

// Random key lists (flat runs at either end or none, a last key before or
// at 1.0, every clamp, both kinds, any tension) sampled by the curve and by
// the model above.
TEST(SplineCurve, EveryKeyListSamplesAsTheModelGives)
{
    const uint32_t seed = 20261216;
    std::mt19937 random(seed);
    auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random); };
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
    for (int round = 0; round < 400; ++round) {
        const int keys = pick(2, 7);
        std::vector<double> times{0};
        // Steps of at least 0.02 keep the times strictly rising, so no two keys share a time, a
        // case the model does not separate.
        for (int i = 1; i < keys; ++i) times.push_back(times.back() + uniform(0.02, 1.0));
        // Half the rounds scale the last key to 1.0. The others divide by the last time plus 0.02
        // to 0.5, leaving the last key short of 1.0 so the extension to 1.0 is exercised.
        const double scale = pick(0, 1) ? 1.0 / times.back() : 1.0 / (times.back() + uniform(0.02, 0.5));
        for (double& time : times) time *= scale;
        std::vector<double> values;
        // Each later value repeats the one before with a chance of one in three, giving flat runs
        // at the ends and inside.
        for (int i = 0; i < keys; ++i) values.push_back(i > 0 && pick(0, 2) == 0 ? values.back() : pick(-40, 300));
        const uint32_t clamp = uint32_t(pick(0, 2)), kind = uint32_t(pick(0, 1)), n = uint32_t(pick(2, 90));
        // A quarter of the tensions are exactly 0 or 1, the ends of the mapping; high always
        // exceeds low by at least 1.
        const double tension = pick(0, 3) == 0 ? pick(0, 1) : uniform(0, 1), low = pick(-20, 60), high = low + pick(1, 200);

        CSplineCurve curve;
        curve.SetClamp(clamp, low, high);
        SplineModel model{{}, {}, clamp, low, high};
        for (int i = 0; i < keys; ++i) {
            curve.AddKnot(times[i], values[i]);
            model.t.push_back(times[i]);
            model.y.push_back(values[i]);
        }
        const std::vector<double> expected = model.Sample(n, tension, kind);
        // Every list starts at time 0, so the model always yields samples.
        ASSERT_FALSE(expected.empty());
        ASSERT_EQ(curve.Sample(n, tension, kind), 1) << "seed " << seed << " round " << round;
        // The tolerance scales with the largest absolute key value, and is never taken below 1:
        // keys up to 300 allow 3e-5.
        double range = 1;
        for (double v : values) range = std::max(range, std::fabs(v));
        for (uint32_t j = 0; j < n; ++j)
            ASSERT_NEAR(curve[j], expected[j], 1e-7 * range)
                << "seed " << seed << " round " << round << " sample " << j << " of " << n << " kind " << kind;
    }
}

// The spline curve of a key-frame DVE move.

#include "zar_spline_curve.h"

#include <cmath>
#include <new>

namespace {

constexpr double kFlatEdge = 0.000001;   // the knot added inside a flat end, and the last sample's pull-back
constexpr double kTimeSplit = 1e-10;     // two knots at one time
constexpr double kPivotGuard = 1e-10;

double GuardedPivot(double p)
{
    if (p >= 0 && p < kPivotGuard) return kPivotGuard;
    if (p < 0 && p > -kPivotGuard) return -kPivotGuard;
    return p;
}

}  // namespace

void CSplineCurve::SetClamp(uint32_t mode, double minimum, double maximum)
{
    m_clamp = mode;
    m_minimum = minimum;
    m_maximum = maximum;
}

void CSplineCurve::AddKnot(double time, double value)
{
    m_times.push_back(time);
    m_values.push_back(value);
}

double CSplineCurve::Clamped(double v) const
{
    switch (m_clamp) {
    case kClampByte:
        if (v <= 0) return 0;
        return v >= 255 ? 255 : v;
    case kClampRange:
        if (v <= m_minimum) v = m_minimum;
        return v >= m_maximum ? m_maximum : v;
    default:
        return v;
    }
}

int CSplineCurve::Sample(uint32_t count, double tension, uint32_t kind)
{
    if (count < 2 || m_times.empty()) return 0;
    try {
        m_output.assign(count, 0.0);
        m_samples.assign(count, 0.0);
    } catch (const std::bad_alloc&) {
        m_output.clear();
        return 0;
    }
    m_kind = kind;
    m_tension = std::pow(tension, 5) * 49 + 1;

    bool flat = true;
    for (double v : m_values) flat = flat && v == m_values[0];
    if (flat) {
        m_output.assign(count, m_values[0]);
        return 1;
    }
    if (m_times.back() != 1.0) AddKnot(1.0, m_values.back());

    // The flat runs at both ends: values 0 … a equal the first, b … the
    // end equal the last.
    const size_t given = m_values.size();
    size_t a = 0;
    while (a + 1 < given && m_values[a + 1] == m_values[0]) ++a;
    size_t b = given - 1;
    while (b > 0 && m_values[b - 1] == m_values.back()) --b;
    m_times.insert(m_times.begin() + a + 1, m_times[a] + kFlatEdge);
    m_values.insert(m_values.begin() + a + 1, m_values[a]);
    // The knot that stood at b is now at b + 1.
    m_times.insert(m_times.begin() + b + 1, m_times[b + 1] - kFlatEdge);
    m_values.insert(m_values.begin() + b + 1, m_values[b + 1]);

    const double step = 1.0 / (count - 1);
    for (uint32_t j = 0; j < count; ++j) m_samples[j] = j * step;
    m_samples[count - 1] -= kFlatEdge;

    if (kind == kLinear) {
        EvaluateLinear();
        return 1;
    }
    if (kind != kSpline) return 1;
    if (!EvaluateSpline()) return 0;
    // The flat ends come out exactly flat, not merely near it.
    if (a > 0)
        for (uint32_t j = 0; j < count && m_samples[j] < m_times[a]; ++j) m_output[j] = m_values[0];
    if (b < given - 1) {
        const double runStart = m_times[b + 2];
        for (uint32_t j = count; j-- > 0 && m_samples[j] > runStart;) m_output[j] = m_values.back();
    }
    return 1;
}

uint32_t CSplineCurve::Segment(uint32_t i, double s) const
{
    const uint32_t k = uint32_t(m_times.size());
    while (i < k && s > m_times[i]) ++i;
    // A sample equal to a knot's time starts that knot's segment.
    if (i == k || (i > 0 && s < m_times[i])) --i;
    return i + 1 < k ? i : k - 2;
}

bool CSplineCurve::EvaluateSpline()
{
    std::vector<double>& t = m_times;
    const std::vector<double>& y = m_values;
    const uint32_t k = uint32_t(t.size());
    const uint32_t n = uint32_t(m_samples.size());
    for (uint32_t i = 0; i + 1 < k; ++i)
        for (uint32_t j = i + 1; j < k; ++j)
            if (t[j] == t[i]) t[j] += kTimeSplit;
    if (m_samples[0] < t[0] || m_samples[n - 1] > t[k - 1]) return false;

    std::vector<double> h(k - 1), d(k - 1);
    for (uint32_t i = 0; i + 1 < k; ++i) {
        h[i] = t[i + 1] - t[i];
        d[i] = (y[i + 1] - y[i]) / h[i];
    }
    // The tridiagonal slope system: sub, diagonal, super, right side.
    std::vector<double> sub(k), diag(k), super(k), rhs(k);
    diag[0] = (h[0] + h[1]) * h[1];
    super[0] = (h[0] + h[1]) * (h[0] + h[1]);
    rhs[0] = (3 * h[0] + 2 * h[1]) * h[1] * d[0] + h[0] * h[0] * d[1];
    for (uint32_t i = 1; i + 1 < k; ++i) {
        sub[i] = h[i];
        diag[i] = 2 * (h[i - 1] + h[i]);
        super[i] = h[i - 1];
        rhs[i] = 3 * (h[i] * d[i - 1] + h[i - 1] * d[i]);
    }
    const double hl = h[k - 3] + h[k - 2];
    sub[k - 1] = hl * hl;
    diag[k - 1] = hl * h[k - 3];
    rhs[k - 1] = (3 * h[k - 2] + 2 * h[k - 3]) * h[k - 3] * d[k - 2] + h[k - 2] * h[k - 2] * d[k - 3];
    for (double& v : diag) v *= m_tension;

    // Thomas algorithm, each pivot held away from 0.
    std::vector<double> gamma(k), m(k);
    double pivot = GuardedPivot(diag[0]);
    m[0] = rhs[0] / pivot;
    for (uint32_t j = 1; j < k; ++j) {
        gamma[j] = super[j - 1] / pivot;
        pivot = GuardedPivot(diag[j] - sub[j] * gamma[j]);
        m[j] = (rhs[j] - sub[j] * m[j - 1]) / pivot;
    }
    for (uint32_t j = k - 1; j-- > 0;) m[j] -= gamma[j + 1] * m[j + 1];

    uint32_t i = 0;
    double right = m_samples[0] - 1;
    double c0 = 0, c1 = 0, c2 = 0, c3 = 0;
    for (uint32_t j = 0; j < n; ++j) {
        const double s = m_samples[j];
        if (s > right) {
            i = Segment(i, s);
            const double hs = t[i + 1] - t[i];
            const double ds = (y[i + 1] - y[i]) / hs;
            c0 = y[i];
            c1 = m[i];
            c2 = (3 * ds - 2 * m[i] - m[i + 1]) / hs;
            c3 = (m[i] + m[i + 1] - 2 * ds) / (hs * hs);
            right = t[i + 1];
        }
        const double u = s - t[i];
        m_output[j] = Clamped(((c3 * u + c2) * u + c1) * u + c0);
    }
    return true;
}

// Each sample of a segment adds the segment's slope over the sample count
// to the segment's base value, counted from the segment's first sample.
void CSplineCurve::EvaluateLinear()
{
    const uint32_t n = uint32_t(m_samples.size());
    uint32_t i = 0, first = 0;
    double right = m_samples[0] - 1, base = 0, slope = 0;
    for (uint32_t j = 0; j < n; ++j) {
        if (m_samples[j] > right) {
            i = Segment(i, m_samples[j]);
            base = m_values[i];
            slope = (m_values[i + 1] - m_values[i]) / (m_times[i + 1] - m_times[i]);
            first = j;
            right = m_times[i + 1];
        }
        m_output[j] = base + slope * (j - first) / n;
    }
}

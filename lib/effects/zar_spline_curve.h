// One animated scalar of a key-frame DVE move: its knots (normalised time,
// value), turned in one call into a table of values at evenly spaced
// samples, one a field of the move. A cubic Hermite spline whose slopes
// solve a tridiagonal system with not-a-knot end rows and a tension factor
// on the diagonal, or straight segments. Flat stretches at either end of
// the key values stay exactly flat, and the curve eases into and out of
// them: the preparation adds a knot just inside each flat end.
#pragma once

#include <cstdint>
#include <vector>

class CSplineCurve {
public:
    enum Clamp : uint32_t { kClampNone = 0, kClampByte = 1, kClampRange = 2 };
    enum Kind : uint32_t { kSpline = 0, kLinear = 1 };

    CSplineCurve() = default;
    CSplineCurve(const CSplineCurve&) = delete;
    CSplineCurve& operator=(const CSplineCurve&) = delete;

    // The bounds matter only for kClampRange.
    void SetClamp(uint32_t mode, double minimum = 0, double maximum = 0);
    void AddKnot(double time, double value);

    // Fills the table with 'count' samples over 0 … 1; 'tension' is 0 … 1
    // (0 the plain not-a-knot spline, 1 nearly flat steps). 1 on success;
    // 0 when the table cannot be had, for fewer than two samples or no
    // knot, or when a spline's samples fall outside its knots (a first key
    // after time 0). A kind other than spline or linear leaves the table
    // at 0 and gives 1.
    int Sample(uint32_t count, double tension, uint32_t kind);

    const std::vector<double>& Output() const { return m_output; }
    double operator[](uint32_t sample) const { return m_output[sample]; }
    // The knots as the last preparation left them.
    const std::vector<double>& Times() const { return m_times; }
    const std::vector<double>& Values() const { return m_values; }
    double Tension() const { return m_tension; }

private:
    bool EvaluateSpline();
    void EvaluateLinear();
    double Clamped(double value) const;
    // The segment of sample j: the knot at or before it.
    uint32_t Segment(uint32_t segment, double sample) const;

    double m_tension = 1;
    std::vector<double> m_times, m_values;
    std::vector<double> m_samples;
    std::vector<double> m_output;
    uint32_t m_clamp = kClampNone;
    double m_minimum = 0, m_maximum = 0;
    uint32_t m_kind = kSpline;
};

// A ramp summed field by field: x(0) = start, x(f) = x(f - 1) + step, each
// sum rounded to a double, as the level, pan and fade items build theirs.
//
// Walking such a ramp a field at a time costs one loop a field, which an
// item length near 2^32 turns into billions of loops inside a create call.
// This walks it by runs instead, with the very same sums: while x stays
// inside one binade (one spacing u between doubles) every sum rounds the
// step to the same multiple of u, so x(f + k) = x(f) + k x (that multiple)
// exactly, and the fields where a key of x changes are found by bisection.
// Where that does not hold (a binade's edge, an odd x with a step half-way
// between two multiples of u, x near zero) it adds one field's step as the
// plain sum does. Every x it hands on is bit for bit the per-field sum's.
#pragma once

#include <cmath>
#include <cstdint>

namespace zarramp {

// How many further fields k = 1 .. run give x + k x *exactStep exactly
// the per-field sums (0 when the next field must be summed on its own).
inline uint64_t ExactRun(double x, double step, double* exactStep)
{
    if (!std::isfinite(x) || !std::isfinite(step) || x == 0) return 0;
    const double sign = x < 0 ? -1.0 : 1.0;
    const double a = std::fabs(x), s = step * sign;  // the ramp seen with x above zero
    int exponent = 0;
    std::frexp(a, &exponent);  // a in [2^(exponent-1), 2^exponent)
    const double low = std::ldexp(1.0, exponent - 1), high = std::ldexp(1.0, exponent);
    const double u = std::ldexp(1.0, exponent - 53);
    if (low < std::ldexp(1.0, -1000)) return 0;  // far below any level: no shortcut
    // Sums that stay two spacings inside the binade round on its grid.
    const double floor = low + 2 * u, ceiling = high - 2 * u;
    if (a < floor || a > ceiling) return 0;
    const double m = s / u;  // exact: a power of two
    // A step half-way between two multiples of u rounds each sum to the
    // even one: from an even x (in units of u) that is always x plus the
    // even multiple; an odd x takes one sum on its own and is even after.
    if (m - std::floor(m) == 0.5 && std::fmod(a / u, 2.0) != 0) return 0;
    const double rounded = std::nearbyint(m) * u;
    *exactStep = rounded * sign;
    constexpr uint64_t kAll = uint64_t(1) << 32;  // more fields than any ramp has
    if (rounded == 0) return kAll;  // every sum rounds back to x
    const double room = rounded > 0 ? ceiling - a : a - floor;
    double k = std::floor(room / std::fabs(rounded));
    if (k > double(kAll)) k = double(kAll);
    // The division rounded: the run ends where its last sum is still inside.
    while (k > 0 && (a + k * rounded > ceiling || a + k * rounded < floor)) k -= 1;
    return uint64_t(k);
}

// Walks fields 1 .. last of the ramp from 'start' by 'step', calling
// visit(f, x(f)) at field 1, at every field whose key(x) differs from the
// previous field's, and at the last field. (Field 1 is always visited: a
// caller may hold for field 0 a value other than its key's.) 'key' must
// not decrease as x grows.
// Returns the loops it took (at most a few dozen a visit, and a few a
// binade crossed), so a caller can see that it did not walk every field.
template <class Key, class Visit>
uint64_t WalkAccumulatedRamp(double start, double step, uint32_t last, Key key, Visit visit)
{
    if (last == 0) return 0;
    uint64_t loops = 1;
    double x = start + step;
    uint32_t f = 1;
    auto current = key(x);
    visit(f, x);
    while (f < last) {
        ++loops;
        double exactStep = 0;
        uint64_t run = ExactRun(x, step, &exactStep);
        if (run == 0) {
            x = x + step;
            ++f;
            const auto next = key(x);
            if (next != current || f == last) visit(f, x);
            current = next;
            continue;
        }
        if (run > uint64_t(last - f)) run = last - f;
        auto at = [&](uint64_t k) { return x + double(k) * exactStep; };
        if (key(at(run)) == current) {
            f += uint32_t(run);
            x = at(run);
            if (f == last) visit(f, x);
            continue;
        }
        // The first field of the run whose key differs: the key moves one
        // way along a run, so once it differs it stays different.
        uint64_t same = 0, differs = run;
        while (differs - same > 1) {
            ++loops;
            const uint64_t middle = same + (differs - same) / 2;
            (key(at(middle)) == current ? same : differs) = middle;
        }
        f += uint32_t(differs);
        x = at(differs);
        current = key(x);
        visit(f, x);
    }
    return loops;
}

}  // namespace zarramp

// MulDiv: a × b ÷ c through a 64-bit product, rounded half away from zero;
// -1 when c is 0 or the result does not fit in 32 bits.
#pragma once

#include <cstdint>

inline int MulDiv(int a, int b, int c)
{
    if (c == 0) return -1;
    int64_t product = int64_t(a) * b;
    const bool negative = (product < 0) != (c < 0);
    const int64_t magnitude = product < 0 ? -product : product;
    const int64_t divisor = c < 0 ? -int64_t(c) : int64_t(c);
    int64_t quotient = (magnitude + divisor / 2) / divisor;
    if (negative) quotient = -quotient;
    if (quotient > INT32_MAX || quotient < INT32_MIN) return -1;
    return int(quotient);
}

// What a thread's x87 unit does with a sum: the control word it runs with
// and a sum that rounds differently at double and at extended precision.
#pragma once

#include <cstdint>

#include "platform/nt/thread_fpu.h"

namespace x87 {

// The word a thread starts with on Linux (extended precision).
inline constexpr uint16_t kLinuxControlWord = 0x037F;

// Seven additions of the double nearest 1/7, each rounded as the unit's
// precision control says (a long double stays on the x87 unit whatever the
// optimiser does). Double arithmetic gives 1 - 2^-52; extended precision
// carries the low bits and rounds the result to 1.
inline double SumOfSevenSevenths()
{
    volatile double seventh = 1.0 / 7.0;
    long double sum = 0;
    for (int i = 0; i < 7; ++i) sum += seventh;
    return static_cast<double>(sum);
}

inline constexpr double kDoubleSum = 1.0 - 0x1p-52;  // as Python's float sum gives it

// Sets a control word for a scope and puts the one found back.
class ControlWordScope {
public:
    explicit ControlWordScope(uint16_t word) : saved_(ntfpu::ControlWord()) { ntfpu::SetControlWord(word); }
    ~ControlWordScope() { ntfpu::SetControlWord(saved_); }
    ControlWordScope(const ControlWordScope&) = delete;
    ControlWordScope& operator=(const ControlWordScope&) = delete;

private:
    uint16_t saved_;
};

}  // namespace x87

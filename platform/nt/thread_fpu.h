// The floating-point state every thread of the system starts with.
//
// A new NT thread's x87 unit rounds each result to double precision
// (control word 0x27F: 53-bit precision control, round to nearest, every
// exception masked); a Linux thread starts at extended precision (0x37F),
// so a sum kept on the x87 stack there rounds differently from the same sum
// on the real workstation, and ramps, fades and rate choices computed from
// it come out one step apart. Every thread the kernel, the host or the
// Win32 layer starts, and the main thread of each program, set the NT
// control word before any code of the system runs on them.
#pragma once

#include <cstdint>

namespace ntfpu {

// The x87 control word an NT thread starts with.
inline constexpr uint16_t kThreadControlWord = 0x027F;

inline uint16_t ControlWord()
{
#if defined(__i386__) || defined(__x86_64__)
    uint16_t word = 0;
    __asm__ volatile("fnstcw %0" : "=m"(word));
    return word;
#else
    return kThreadControlWord;
#endif
}

inline void SetControlWord(uint16_t word)
{
#if defined(__i386__) || defined(__x86_64__)
    __asm__ volatile("fldcw %0" : : "m"(word));
#else
    (void)word;
#endif
}

// Called first on every thread the system starts.
inline void StartThread() { SetControlWord(kThreadControlWord); }

}  // namespace ntfpu

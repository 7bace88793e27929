// A benchmark's command-line arguments. Every benchmark reads its counts
// through these, so an argument it cannot use (a typo, a word, a zero that
// would divide or loop for ever, one argument too many) is refused in one
// line on standard error naming the argument and what it takes, and the
// program ends with 2 before it measures anything; nothing runs on a value
// made up from a bad argument.
#pragma once

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace benchargs {

// "usage: <program> <the arguments before index> [<what>] ('<text>' is not)"
inline void Refuse(int index, char** argv, const char* what, const char* wanted)
{
    std::fprintf(stderr, "usage: %s", argv[0]);
    for (int i = 1; i < index; ++i) std::fprintf(stderr, " %s", argv[i]);
    std::fprintf(stderr, " [%s: %s] ('%s' is not)\n", what, wanted, argv[index]);
}

}  // namespace benchargs

// The whole number argv[index] gives, 'fallback' when it is not given; false
// after the usage line when it is not a number from 'least' to 'most'.
inline bool RangeArgument(int argc, char** argv, int index, const char* what, unsigned long least,
                          unsigned long most, unsigned long fallback, unsigned long* count)
{
    *count = fallback;
    if (argc <= index) return true;
    char* end = nullptr;
    const char* text = argv[index];
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (*text < '0' || *text > '9' || *end != '\0' || errno == ERANGE || value < least || value > most) {
        char wanted[96];
        if (most == ULONG_MAX)
            std::snprintf(wanted, sizeof wanted, "a whole number from %lu", least);
        else
            std::snprintf(wanted, sizeof wanted, "a whole number from %lu to %lu", least, most);
        benchargs::Refuse(index, argv, what, wanted);
        return false;
    }
    *count = value;
    return true;
}

// The whole number argv[index] gives when it is one of 'choices' ('count'
// of them), 'fallback' when it is not given; false after the usage line,
// which names the choices as 'wanted' ("525 or 625"), otherwise.
inline bool ChoiceArgument(int argc, char** argv, int index, const char* what, const unsigned long* choices,
                           int count, const char* wanted, unsigned long fallback, unsigned long* value)
{
    *value = fallback;
    if (argc <= index) return true;
    char* end = nullptr;
    const char* text = argv[index];
    errno = 0;
    const unsigned long given = std::strtoul(text, &end, 10);
    bool chosen = *text >= '0' && *text <= '9' && *end == '\0' && errno != ERANGE;
    if (chosen) {
        chosen = false;
        for (int i = 0; i < count; ++i) chosen = chosen || given == choices[i];
    }
    if (!chosen) {
        benchargs::Refuse(index, argv, what, wanted);
        return false;
    }
    *value = given;
    return true;
}

namespace benchargs {

// Digits with at most one decimal point among them, and a digit at least:
// "2", "2.5", ".5", "2." (no sign, exponent, hexadecimal or word).
inline bool PlainDecimal(const char* text)
{
    bool digit = false, point = false;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c >= '0' && *c <= '9') {
            digit = true;
        } else if (*c == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    return digit;
}

}  // namespace benchargs

// A decimal number (seconds, say) from 'least' to 'most', 'fallback' when
// it is not given; false after the usage line otherwise. Only plain
// decimal notation is read, as the whole-number arguments read only digits.
inline bool NumberArgument(int argc, char** argv, int index, const char* what, double least, double most,
                           double fallback, double* number)
{
    *number = fallback;
    if (argc <= index) return true;
    char* end = nullptr;
    const char* text = argv[index];
    errno = 0;
    const double value = benchargs::PlainDecimal(text) ? std::strtod(text, &end) : 0.0;
    if (end == nullptr || *end != '\0' || errno == ERANGE || !std::isfinite(value) || value < least || value > most) {
        char wanted[96];
        std::snprintf(wanted, sizeof wanted, "a number from %g to %g", least, most);
        benchargs::Refuse(index, argv, what, wanted);
        return false;
    }
    *number = value;
    return true;
}

// False after the usage line when more than 'takes' arguments were given:
// 'usage' names those it takes ("" for none).
inline bool NoFurtherArguments(int argc, char** argv, int takes, const char* usage)
{
    if (argc <= takes + 1) return true;
    std::fprintf(stderr, "usage: %s%s%s ('%s' is more than it takes)\n", argv[0], *usage ? " " : "", usage,
                 argv[takes + 1]);
    return false;
}

// Text a caller hands the library by address. It is read no further than
// the limit the export allows: a string that is not ended within it is
// refused, never followed on into memory that may not be readable.
#pragma once

#include <cstddef>
#include <string>

// The caller's NUL-terminated ANSI text, ended within 'limit' characters
// (its terminator counted); false when it is missing, not readable or not
// ended there.
bool ReadCallerText(const void* text, size_t limit, std::string* out);

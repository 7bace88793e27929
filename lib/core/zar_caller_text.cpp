#include "zar_caller_text.h"

#include <cstring>

#include "platform/win32/win32.h"

bool ReadCallerText(const void* text, size_t limit, std::string* out)
{
    const auto* s = static_cast<const char*>(text);
    // The test stops at the terminator or after 'limit' readable characters;
    // only those are read here.
    if (!s || limit == 0 || IsBadStringPtrA(s, limit)) return false;
    const size_t length = strnlen(s, limit);
    if (length == limit) return false;
    out->assign(s, length);
    return true;
}

// The configuration file of the codec stand-ins, read through the Win32
// layer like every file of the system.
#include <cstdlib>

#include "outside/hdc/hdc_stream.h"
#include "platform/win32/win32.h"

namespace hdc {

bool ReadConfiguration(const char* path, int& quality)
{
    if (!path) return false;
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
    char text[256] = {};
    DWORD read = 0;
    const BOOL ok = ReadFile(file, text, sizeof text - 1, &read, nullptr);
    CloseHandle(file);
    if (!ok) return false;
    std::string s(text, read);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    if (s.empty()) return true;
    if (s.rfind("quality=", 0) != 0) return false;
    char* end = nullptr;
    const long q = std::strtol(s.c_str() + 8, &end, 10);
    if (*end != '\0' || q < 1 || q > 100) return false;
    quality = int(q);
    return true;
}

}  // namespace hdc

// Profile (INI) files: a value by section and key. Names match without
// regard to case; a value runs to its line's end, without the blanks around
// it and without one pair of quotes around the whole; the caller's default
// stands for a key that is absent. The file is read whole through the
// machine's file system on every call, as nothing here caches it.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "win32.h"

namespace {

bool SameName(const std::string& a, const char* b)
{
    if (a.size() != std::strlen(b)) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

std::string Trim(const std::string& s)
{
    const size_t first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

bool ReadWhole(LPCSTR path, std::string* text)
{
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0) text->append(buffer, read);
    CloseHandle(file);
    return true;
}

// The value of section/key, or false when either is absent.
bool Lookup(LPCSTR section, LPCSTR key, LPCSTR path, std::string* value)
{
    std::string text;
    if (!section || !key || !path || !ReadWhole(path, &text)) return false;
    bool inSection = false;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = Trim(text.substr(at, end - at));
        at = end + 1;
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            const size_t close = line.find(']');
            inSection = close != std::string::npos && SameName(Trim(line.substr(1, close - 1)), section);
            continue;
        }
        const size_t equals = line.find('=');
        if (!inSection || equals == std::string::npos || !SameName(Trim(line.substr(0, equals)), key)) continue;
        *value = Trim(line.substr(equals + 1));
        if (value->size() >= 2 && value->front() == '"' && value->back() == '"') *value = value->substr(1, value->size() - 2);
        return true;
    }
    return false;
}

}  // namespace

DWORD GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault, LPSTR lpReturnedString,
                               DWORD nSize, LPCSTR lpFileName)
{
    if (!lpReturnedString || nSize == 0) return 0;
    std::string value;
    if (!Lookup(lpAppName, lpKeyName, lpFileName, &value)) value = Trim(lpDefault ? lpDefault : "");
    const size_t copied = std::min<size_t>(value.size(), nSize - 1);
    std::memcpy(lpReturnedString, value.data(), copied);
    lpReturnedString[copied] = '\0';
    return DWORD(copied);
}

UINT GetPrivateProfileIntA(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault, LPCSTR lpFileName)
{
    std::string value;
    if (!Lookup(lpAppName, lpKeyName, lpFileName, &value) || value.empty()) return UINT(nDefault);
    // Leading digits with an optional sign; none reads as 0.
    return UINT(std::strtol(value.c_str(), nullptr, 10));
}

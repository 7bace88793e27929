// Profile (INI) files: a value by section and key. Names match without
// regard to case; a value runs to its line's end, without the blanks around
// it and without one pair of quotes around the whole; the caller's default
// stands for a key that is absent. A key named twice (in one section or in
// a section that comes again) gives its first value.
//
// A reader asks for many values of one file in a row (the update
// description file: several per entry), so the file is parsed once into an
// index and kept while its size and times stay the same; reading and
// parsing it again on every call made a long file quadratic.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "win32.h"

namespace {

std::string Lower(std::string s)
{
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Trim(const std::string& s)
{
    const size_t first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// Section -> key -> value, names in lower case.
using Profile = std::map<std::string, std::map<std::string, std::string>>;

// What tells one version of a file from another without reading it.
struct Identity {
    LONGLONG size = -1;
    FILETIME written{}, created{};
    bool operator==(const Identity& o) const
    {
        return size == o.size && written.dwLowDateTime == o.written.dwLowDateTime &&
               written.dwHighDateTime == o.written.dwHighDateTime && created.dwLowDateTime == o.created.dwLowDateTime &&
               created.dwHighDateTime == o.created.dwHighDateTime;
    }
};

std::shared_ptr<const Profile> Parse(const std::string& text)
{
    auto profile = std::make_shared<Profile>();
    std::map<std::string, std::string>* section = nullptr;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = Trim(text.substr(at, end - at));
        at = end + 1;
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            const size_t close = line.find(']');
            section = close == std::string::npos ? nullptr : &(*profile)[Lower(Trim(line.substr(1, close - 1)))];
            continue;
        }
        const size_t equals = line.find('=');
        if (!section || equals == std::string::npos) continue;
        std::string value = Trim(line.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        section->emplace(Lower(Trim(line.substr(0, equals))), std::move(value));
    }
    return profile;
}

// The last file parsed, by its path as given.
std::mutex cacheLock;
std::string cachedPath;
Identity cachedIdentity;
std::shared_ptr<const Profile> cachedProfile;

// The file's index, parsed again only when the file changed; null when it
// cannot be read.
std::shared_ptr<const Profile> ProfileOf(LPCSTR path)
{
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    Identity identity;
    LARGE_INTEGER size{};
    const bool known = GetFileSizeEx(file, &size) && GetFileTime(file, &identity.created, nullptr, &identity.written);
    identity.size = known ? size.QuadPart : -1;
    {
        std::lock_guard<std::mutex> hold(cacheLock);
        if (known && cachedProfile && cachedPath == path && cachedIdentity == identity) {
            CloseHandle(file);
            return cachedProfile;
        }
    }
    std::string text;
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0) text.append(buffer, read);
    CloseHandle(file);
    std::shared_ptr<const Profile> profile = Parse(text);
    std::lock_guard<std::mutex> hold(cacheLock);
    cachedPath = path;
    cachedIdentity = identity;
    cachedProfile = known ? profile : nullptr;
    return profile;
}

// The value of section/key, or false when either is absent.
bool Lookup(LPCSTR section, LPCSTR key, LPCSTR path, std::string* value)
{
    if (!section || !key || !path) return false;
    const std::shared_ptr<const Profile> profile = ProfileOf(path);
    if (!profile) return false;
    const auto s = profile->find(Lower(section));
    if (s == profile->end()) return false;
    const auto k = s->second.find(Lower(key));
    if (k == s->second.end()) return false;
    *value = k->second;
    return true;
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

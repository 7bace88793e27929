// Reading the update description file. Its names arrive over the network:
// an expanded name that does not fit its 260-character field is left out
// rather than cut, as a cut name would name another file.
#include "cpl/update/upd_file.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "cpl/controls/utilities.h"

namespace {

// The folder of the program hosting the applet, up to its last '\'.
std::string AppFolder()
{
    // With a null module, this gives the hosting executable's path, not the applet's.
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, sizeof path);
    const char* slash = std::strrchr(path, '\\');
    // Keeps the trailing backslash, so "C:\Prog\host.exe" gives "C:\Prog\"; a path with no
    // backslash gives an empty folder.
    return slash ? std::string(path, size_t(slash - path + 1)) : std::string();
}

// "%Windows\" and "%AppPath\" (exactly, with case) at the name's start.
std::string ExpandMacros(const std::string& name)
{
    static const std::string windows = "%Windows\\", app = "%AppPath\\";
    // A case-sensitive prefix match: "%windows\" is not expanded and stays as written.
    if (name.compare(0, windows.size(), windows) == 0) {
        char folder[MAX_PATH] = {};
        GetWindowsDirectoryA(folder, sizeof folder);
        std::string expanded = folder;
        // Adds a separator only when one is missing, so a folder already ending in '\' is not
        // doubled.
        if (expanded.empty() || expanded.back() != '\\') expanded += '\\';
        return expanded + name.substr(windows.size());
    }
    if (name.compare(0, app.size(), app) == 0) return AppFolder() + name.substr(app.size());
    return name;
}

}  // namespace

void ParseVersionString(const char* text, DWORD* ms, DWORD* ls)
{
    DWORD part[4] = {0, 0, 0, 0};
    int n = 0;
    const char* p = text ? text : "";
    while (*p && n < 4) {
        while (*p == '.') ++p;  // empty pieces are skipped
        if (!*p) break;
        const char* end = std::strchr(p, '.');
        const std::string piece = end ? std::string(p, size_t(end - p)) : std::string(p);
        part[n++] = DWORD(std::atoi(piece.c_str()));
        p = end ? end : p + piece.size();
    }
    *ms = (part[0] << 16) | (part[1] & 0xFFFF);
    *ls = (part[2] << 16) | (part[3] & 0xFFFF);
}

void CUpdFile::Load(const std::string& path)
{
    const char* file = path.c_str();
    char value[MAX_PATH];
    description_.clear();
    installer_.clear();
    // The return value counts the chars copied, so a missing or empty key leaves the path empty.
    if (GetPrivateProfileStringA("Header", "ReadmeFile", "", value, sizeof value, file) > 0)
        description_ = folder_ + value;
    if (GetPrivateProfileStringA("Header", "PatchFile", "", value, sizeof value, file) > 0)
        installer_ = folder_ + value;
    entries_.clear();
    // Reads File1, File2, and so on, and stops at the first section without a Filename, so a gap
    // in the numbering ends the list.
    for (int n = 1;; ++n) {
        char section[32];
        std::snprintf(section, sizeof section, "File%d", n);
        if (GetPrivateProfileStringA(section, "Filename", "", value, sizeof value, file) == 0) break;
        const std::string name = ExpandMacros(value);
        // A name that is too long is skipped, but later sections are still read.
        if (name.size() >= MAX_PATH) continue;
        UpdFileEntry entry{};
        // The length is below MAX_PATH, so copying size+1 bytes includes the terminator and fits
        // the field.
        std::memcpy(entry.fileName, name.c_str(), name.size() + 1);
        char version[64];
        if (GetPrivateProfileStringA(section, "Version", "", version, sizeof version, file) > 0) {
            entry.hasVersion = TRUE;
            ParseVersionString(version, &entry.versionMS, &entry.versionLS);
        }
        // Any nonzero integer marks the entry optional.
        entry.optional = GetPrivateProfileIntA(section, "Optional", 0, file) != 0;
        entries_.push_back(entry);
    }
    // Sorts case-insensitively by name part only; every index the getters take follows this order,
    // not the sections' order.
    std::sort(entries_.begin(), entries_.end(), [](const UpdFileEntry& a, const UpdFileEntry& b) {
        return strcasecmp(FileNamePart(a.fileName).c_str(), FileNamePart(b.fileName).c_str()) < 0;
    });
}

// An out-of-range index gives an empty name rather than an error, like the other getters.
std::string CUpdFile::GetFilename(int i) const
{
    return Valid(i) ? entries_[size_t(i)].fileName : "";
}

std::string CUpdFile::GetDisplayName(int i) const
{
    return Valid(i) ? FileNamePart(entries_[size_t(i)].fileName) : "";
}

UpdVersion CUpdFile::GetVersion(int i) const
{
    if (!Valid(i)) return {FALSE, 0, 0};
    const UpdFileEntry& e = entries_[size_t(i)];
    return {e.hasVersion, e.versionMS, e.versionLS};
}

BOOL CUpdFile::IsOptional(int i) const
{
    return Valid(i) ? entries_[size_t(i)].optional : FALSE;
}

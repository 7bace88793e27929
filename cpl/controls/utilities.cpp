/*
 * Path and file helpers built on the Windows API. The version queries read a file's fixed version
 * block, and the path helpers split strings at their last separator or dot. The temporary name is
 * found by probing names in the temporary folder.
 */
#include "utilities.h"

#include <cstdio>
#include <vector>

#include "cpl/applet_strings.h"

bool GetFileVersion(const std::string& path, DWORD* ms, DWORD* ls)
{
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
    if (size == 0) return false;
    std::vector<char> block(size);
    if (!GetFileVersionInfoA(path.c_str(), handle, size, block.data())) return false;
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(block.data(), "\\", reinterpret_cast<LPVOID*>(&fixed), &length) || !fixed) return false;
    *ms = fixed->dwFileVersionMS;
    *ls = fixed->dwFileVersionLS;
    return true;
}

bool GetOwnVersion(DWORD* ms, DWORD* ls)
{
    char path[260] = {};
    if (GetModuleFileNameA(AppletModule(), path, sizeof path) == 0) return false;
    return GetFileVersion(path, ms, ls);
}

std::string FileNamePart(const std::string& path)
{
    const size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string FileTitlePart(const std::string& path)
{
    // The dot is sought in the whole string, so "C:\\a\\b.txt" gives "C:\\a\\b".
    const size_t dot = path.rfind('.');
    return dot == std::string::npos ? path : path.substr(0, dot);
}

std::string FileExtensionPart(const std::string& path)
{
    const size_t dot = path.rfind('.');
    return dot == std::string::npos ? path : path.substr(dot);
}

bool MakeUniqueTempName(const std::string& prefix, const std::string& suffix, std::string* name)
{
    char folder[260] = {};
    const DWORD n = GetTempPathA(sizeof folder, folder);
    // A return of the buffer size or more means the path did not fit.
    if (n == 0 || n >= sizeof folder) return false;
    for (unsigned counter = 0;; ++counter) {
        char candidate[600];
        std::snprintf(candidate, sizeof candidate, "%s%s%x%s", folder, prefix.c_str(), counter, suffix.c_str());
        HANDLE file = CreateFileA(candidate, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        // Any failure to open the candidate ends the search. The name is only chosen, not created.
        if (file == INVALID_HANDLE_VALUE) {
            *name = candidate;
            return true;
        }
        CloseHandle(file);
    }
}

HINSTANCE OpenLink(const std::string& text)
{
    if (text.empty()) return nullptr;
    return ShellExecuteA(nullptr, "open", text.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

/*
 * Loads libraries from a given folder before falling back to the system directory or the loader's
 * normal search by bare name. It also reads a module's fixed file version and finds the folder of
 * the loaded ZarDll module. The three functions share no state and need no call order.
 */
#include "zar_gfx_libraries.h"

#include <vector>

namespace gfxlibraries {

HMODULE Load(const char* folder, const char* file, bool systemFallback)
{
    if (folder && *folder) {
        std::string path = folder;
        // Adds a separator only when missing, so folders given with or without a trailing
        // backslash both work.
        if (path.back() != '\\') path += '\\';
        if (HMODULE m = LoadLibraryA((path + file).c_str())) return m;
    }
    if (!systemFallback) return LoadLibraryA(file);
    char system[MAX_PATH] = {};
    const UINT n = GetSystemDirectoryA(system, MAX_PATH);
    // A zero or full-buffer count means failure or truncation; returns null rather than loading
    // from a cut path.
    if (n == 0 || n >= MAX_PATH) return nullptr;
    return LoadLibraryA((std::string(system) + "\\" + file).c_str());
}

void FileVersion(HMODULE module, uint32_t version[2])
{
    version[0] = version[1] = 0;
    char path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameA(module, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return;
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
    if (size == 0) return;
    std::vector<uint8_t> block(size);
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (!GetFileVersionInfoA(path, 0, size, block.data()) ||
        !VerQueryValueA(block.data(), "\\", reinterpret_cast<LPVOID*>(&fixed), &length) || !fixed ||
        length < sizeof *fixed)
        return;
    version[0] = fixed->dwFileVersionMS;
    version[1] = fixed->dwFileVersionLS;
}

std::string OwnFolder()
{
    char path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameA(GetModuleHandleA("ZarDll"), path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return std::string();
    std::string s(path, n);
    const size_t slash = s.rfind('\\');
    // Drops the file name and its separator, so "C:\a\ZarDll.dll" gives "C:\a"; a path without a
    // backslash gives an empty string.
    return slash == std::string::npos ? std::string() : s.substr(0, slash);
}

}  // namespace gfxlibraries

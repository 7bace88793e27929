// The software-import tests: the codec library's load and the board's setting.

#include "zar_software_import.h"

#include <string>

#include "platform/win32/win32.h"
#include "zar_connection.h"

namespace zarapi {

namespace {
constexpr char kBoardParametersKey[] = "System\\CurrentControlSet\\Services\\ZARKD\\Parameters";
}

bool FirstMjpegCodecLoads()
{
    HMODULE codec = LoadLibraryA(kMjpegCodecLibrary1);
    if (!codec) return false;
    FreeLibrary(codec);
    return true;
}

bool SoftwareImportOn(uint32_t board)
{
    const std::string path = board == 0 ? std::string(kBoardParametersKey) : BoardObjectName(kBoardParametersKey, board);
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return true;
    DWORD type = 0, value = 1, size = sizeof value;
    const bool read = RegQueryValueExA(key, "SoftwareImport", nullptr, &type, reinterpret_cast<BYTE*>(&value),
                                       &size) == ERROR_SUCCESS &&
                      type == REG_DWORD && size == sizeof value;
    RegCloseKey(key);
    return !read || value != 0;
}

}  // namespace zarapi

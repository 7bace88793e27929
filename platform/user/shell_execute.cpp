// ShellExecuteA: the machine has no programs of the host to start, so a
// verb on a file is recorded in the machine's registry, where a test or a
// person watching the machine can read it.
#include <string>
#include <strings.h>

#include "user_internal.h"

HINSTANCE ShellExecuteA(HWND, LPCSTR operation, LPCSTR file, LPCSTR parameters, LPCSTR folder, INT show)
{
    auto code = [](int value) { return reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(value)); };
    const std::string target = file ? file : "";
    if (target.empty()) return code(SE_ERR_FNF);
    // A web or mail address opens in the machine's browser; anything else
    // must be a file of the machine.
    const bool address = target.find("://") != std::string::npos || target.rfind("mailto:", 0) == 0;
    std::string opened = target;
    if (!address && GetFileAttributesA(target.c_str()) == INVALID_FILE_ATTRIBUTES) {
        // The shell takes a text that is no file and starts as a web host's
        // name does for a web address, as a browser's address bar would.
        if (strncasecmp(target.c_str(), "www.", 4) != 0) return code(SE_ERR_FNF);
        opened = "http://" + target;
    }
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "System\\Machine\\ShellExecute", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr) != ERROR_SUCCESS)
        return code(SE_ERR_NOASSOC);
    DWORD index = 0;
    DWORD values = 0;
    for (char name[32];; ++index) {
        DWORD length = sizeof name;
        if (RegEnumValueA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        ++values;
    }
    const std::string record = std::string(operation ? operation : "") + "|" + opened + "|" +
                               (parameters ? parameters : "") + "|" + (folder ? folder : "") + "|" +
                               std::to_string(show);
    const LSTATUS error = RegSetValueExA(key, std::to_string(values).c_str(), 0, REG_SZ,
                                        reinterpret_cast<const BYTE*>(record.c_str()), DWORD(record.size() + 1));
    RegCloseKey(key);
    return code(error == ERROR_SUCCESS ? 42 : SE_ERR_NOASSOC);
}

/*
 * Helpers the settings pages share for message boxes, the product name, REG_DWORD values under
 * HKEY_LOCAL_MACHINE and dialog item text; each opens and closes what it uses within the call.
 */
#include "page_common.h"

#include <cstring>

#include "platform/ui/app.h"
#include "platform/ui/dialog.h"
#include "platform/win32/win32.h"

std::string ProductName()
{
    char text[64] = {};
    if (LoadStringA(CDialog::ResourceModule(), kProductNameString, text, sizeof text) > 0) return text;
    // Falls back to a built-in name when the resource string is missing or empty.
    return "Solvane";
}

int PageMessage(HWND owner, const std::string& text, UINT type)
{
    const CWinApp* app = AfxGetApp();
    // The app's name is used when it is set; otherwise the applet title captions the box.
    const std::string caption = app && !app->m_pszAppName.empty() ? app->m_pszAppName : kAppletTitle;
    return MessageBoxA(owner, text.c_str(), caption.c_str(), type);
}

bool ReadBoardDword(const char* key, const char* value, uint32_t* out)
{
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    DWORD type = 0, data = 0, size = sizeof data;
    const LONG r = RegQueryValueExA(k, value, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
    RegCloseKey(k);
    // A value of another type or size counts as missing and leaves *out untouched.
    if (r != ERROR_SUCCESS || type != REG_DWORD || size != sizeof data) return false;
    *out = data;
    return true;
}

bool WriteBoardDword(const char* key, const char* value, uint32_t data)
{
    HKEY k = nullptr;
    // The key is created when absent, so a first save works even where the key does not exist yet.
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) != ERROR_SUCCESS)
        return false;
    const DWORD d = data;
    const LONG r = RegSetValueExA(k, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&d), sizeof d);
    RegCloseKey(k);
    return r == ERROR_SUCCESS;
}

std::string DialogItemText(HWND dialog, int id)
{
    HWND item = GetDlgItem(dialog, id);
    const int length = item ? GetWindowTextLengthA(item) : 0;
    if (length <= 0) return {};
    std::string text(size_t(length) + 1, '\0');
    GetWindowTextA(item, text.data(), length + 1);
    // Shrinks to the text actually copied, in case that is shorter than the reported length.
    text.resize(std::strlen(text.c_str()));
    return text;
}

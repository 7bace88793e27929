/*
 * Keeps one process-wide application object, set by the CWinApp constructor and read by AfxGetApp
 * and AfxMessageBox. Profile calls map a section to HKEY_CURRENT_USER\Software\<registry key>\<app
 * name>\<section>, opening the key afresh for each call and closing it before returning.
 * CWinThread::Run pumps the thread's messages until WM_QUIT, then calls ExitInstance.
 */
#include "app.h"

#include <cstring>

namespace {
CWinApp* theApp = nullptr;
}

CWinApp* AfxGetApp() { return theApp; }

CWinApp::CWinApp(const char* appName)
{
    if (appName) m_pszAppName = appName;
    // The most recently constructed application wins; the destructor clears the pointer only if it
    // still names this object.
    theApp = this;
}

CWinApp::~CWinApp()
{
    if (theApp == this) theApp = nullptr;
}

int CWinThread::Run()
{
    MSG msg;
    BOOL got;
    while ((got = GetMessageA(&msg, nullptr, 0, 0)) != 0) {
        // A GetMessageA error (-1) ends the loop just as WM_QUIT does.
        if (got == -1) break;
        if (CallThreadMessageFilter(&msg)) continue;
        // Dialog navigation is offered to the top-level window that owns the target, after the
        // thread's message filter has had its chance.
        HWND root = msg.hwnd ? GetAncestor(msg.hwnd, GA_ROOT) : nullptr;
        if (root && IsDialogMessageA(root, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    ExitInstance();
    return static_cast<int>(msg.wParam);
}

void CWinApp::SetRegistryKey(const char* key) { m_pszRegistryKey = key ? key : ""; }

HKEY CWinApp::SectionKey(const char* section, bool create)
{
    // Without SetRegistryKey, reads return their defaults and writes fail. Key "Demo", app "Mixer"
    // and section "Settings" give "Software\Demo\Mixer\Settings".
    if (m_pszRegistryKey.empty() || !section) return nullptr;
    const std::string path = "Software\\" + m_pszRegistryKey + "\\" + m_pszAppName + "\\" + section;
    HKEY key = nullptr;
    LONG r = create ? RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr)
                    : RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key);
    return r == ERROR_SUCCESS ? key : nullptr;
}

UINT CWinApp::GetProfileInt(const char* section, const char* entry, int defaultValue)
{
    HKEY key = SectionKey(section, false);
    if (!key) return static_cast<UINT>(defaultValue);
    DWORD value = 0, type = 0, size = sizeof value;
    const LONG r = RegQueryValueExA(key, entry, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    // Only a REG_DWORD value counts; any other type yields the default.
    return r == ERROR_SUCCESS && type == REG_DWORD ? value : static_cast<UINT>(defaultValue);
}

BOOL CWinApp::WriteProfileInt(const char* section, const char* entry, int value)
{
    HKEY key = SectionKey(section, true);
    if (!key) return FALSE;
    const DWORD v = static_cast<DWORD>(value);
    const LONG r = RegSetValueExA(key, entry, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    RegCloseKey(key);
    return r == ERROR_SUCCESS;
}

std::string CWinApp::GetProfileString(const char* section, const char* entry, const char* defaultValue)
{
    HKEY key = SectionKey(section, false);
    if (!key) return defaultValue ? defaultValue : "";
    char buffer[1024] = {};
    // One byte less than the buffer, so a stored value without a NUL still ends at the zeroed last
    // byte; a longer value fails the query and yields the default.
    DWORD type = 0, size = sizeof buffer - 1;
    const LONG r = RegQueryValueExA(key, entry, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    return r == ERROR_SUCCESS && type == REG_SZ ? std::string(buffer) : std::string(defaultValue ? defaultValue : "");
}

BOOL CWinApp::WriteProfileString(const char* section, const char* entry, const char* value)
{
    HKEY key = SectionKey(section, true);
    if (!key) return FALSE;
    // A null value deletes the entry instead of writing it.
    const LONG r = value ? RegSetValueExA(key, entry, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                                          static_cast<DWORD>(std::strlen(value) + 1))
                         : RegDeleteValueA(key, entry);
    RegCloseKey(key);
    return r == ERROR_SUCCESS;
}

int AfxMessageBox(const char* text, UINT type)
{
    CWinApp* app = AfxGetApp();
    // The owner is the main window if there is one, else the active window; the caption is the app
    // name when set.
    HWND owner = app && app->m_pMainWnd ? app->m_pMainWnd->m_hWnd : GetActiveWindow();
    return MessageBoxA(owner, text, app && !app->m_pszAppName.empty() ? app->m_pszAppName.c_str() : nullptr, type);
}

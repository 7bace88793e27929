// CWinInetLib: the Internet library ("WININET.DLL") bound by name at run
// time, so the applet loads and runs on a machine without it. One instance
// for the process, bound on first use and freed when the applet unloads.
#pragma once

#include "platform/wininet/wininet.h"

class CWinInetLib {
public:
    // The entry points, in the order they are bound.
    static constexpr int kEntryCount = 8;
    static const char* const kEntryNames[kEntryCount];

    // True at once when already bound; else loads the library and binds
    // every entry point. One missing: the library is let go, false.
    bool Bind();
    // Lets the library go (the applet's unload).
    void Free();
    bool IsBound() const { return m_module != nullptr; }

    HMODULE m_module = nullptr;
    decltype(&InternetOpenA) pInternetOpen = nullptr;
    decltype(&InternetSetStatusCallback) pInternetSetStatusCallback = nullptr;
    decltype(&InternetConnectA) pInternetConnect = nullptr;
    decltype(&InternetCloseHandle) pInternetCloseHandle = nullptr;
    decltype(&InternetReadFile) pInternetReadFile = nullptr;
    decltype(&InternetGetLastResponseInfoA) pInternetGetLastResponseInfo = nullptr;  // bound, never called
    decltype(&FtpOpenFileA) pFtpOpenFile = nullptr;
    decltype(&FtpFindFirstFileA) pFtpFindFirstFile = nullptr;

private:
    void Clear();
};

// The process's instance.
CWinInetLib& WinInet();

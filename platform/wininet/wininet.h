// The Internet layer ("WININET.DLL") as far as the applet's update check
// uses it: a session, an anonymous FTP connection, a file found by name and
// its size, a file opened for reading in binary, reads, closing (which ends
// a call blocked on the handle in another thread), the handle-created
// status and the server's last reply. Loaded by name and bound with
// GetProcAddress; the declarations here are for the layer's own tests.
#pragma once

#include "win32.h"

using HINTERNET = void*;
using INTERNET_PORT = WORD;
using INTERNET_STATUS_CALLBACK = void (*)(HINTERNET hInternet, DWORD_PTR dwContext, DWORD dwInternetStatus,
                                          LPVOID lpvStatusInformation, DWORD dwStatusInformationLength);

// What the status callback receives with INTERNET_STATUS_HANDLE_CREATED.
struct INTERNET_ASYNC_RESULT {
    DWORD_PTR dwResult;  // the new handle
    DWORD dwError;
};

enum : DWORD {
    INTERNET_OPEN_TYPE_PRECONFIG = 0,
    INTERNET_OPEN_TYPE_DIRECT = 1,
    INTERNET_SERVICE_FTP = 1,
    INTERNET_DEFAULT_FTP_PORT = 21,
    INTERNET_FLAG_PASSIVE = 0x08000000,
    INTERNET_FLAG_RELOAD = 0x80000000,
    FTP_TRANSFER_TYPE_BINARY = 2,
    INTERNET_STATUS_HANDLE_CREATED = 60,
};
#define INTERNET_INVALID_STATUS_CALLBACK (reinterpret_cast<INTERNET_STATUS_CALLBACK>(-1L))

// The layer's errors (GetLastError).
enum : DWORD {
    ERROR_INTERNET_EXTENDED_ERROR = 12003,  // the server's reply: InternetGetLastResponseInfoA
    ERROR_INTERNET_NAME_NOT_RESOLVED = 12007,
    ERROR_INTERNET_OPERATION_CANCELLED = 12017,
    ERROR_INTERNET_INCORRECT_HANDLE_TYPE = 12018,
    ERROR_INTERNET_CONNECTION_ABORTED = 12030,
    ERROR_INTERNET_CANNOT_CONNECT = 12029,
    ERROR_FTP_TRANSFER_IN_PROGRESS = 12110,
};

extern "C" {
HINTERNET InternetOpenA(LPCSTR lpszAgent, DWORD dwAccessType, LPCSTR lpszProxy, LPCSTR lpszProxyBypass,
                        DWORD dwFlags);
INTERNET_STATUS_CALLBACK InternetSetStatusCallback(HINTERNET hInternet, INTERNET_STATUS_CALLBACK lpfnInternetCallback);
// The server name may carry ":port" (the tests' servers listen on any port);
// port 0 is 21. A null user is "anonymous".
HINTERNET InternetConnectA(HINTERNET hInternet, LPCSTR lpszServerName, INTERNET_PORT nServerPort,
                           LPCSTR lpszUserName, LPCSTR lpszPassword, DWORD dwService, DWORD dwFlags,
                           DWORD_PTR dwContext);
// One file by its path: its name and size. Fails with ERROR_NO_MORE_FILES
// when the server has no such file.
HINTERNET FtpFindFirstFileA(HINTERNET hConnect, LPCSTR lpszSearchFile, LPWIN32_FIND_DATAA lpFindFileData,
                            DWORD dwFlags, DWORD_PTR dwContext);
HINTERNET FtpOpenFileA(HINTERNET hConnect, LPCSTR lpszFileName, DWORD dwAccess, DWORD dwFlags, DWORD_PTR dwContext);
// TRUE with 0 bytes read at the file's end; FALSE when the data connection
// ends without the server's reply that the transfer is complete.
BOOL InternetReadFile(HINTERNET hFile, LPVOID lpBuffer, DWORD dwNumberOfBytesToRead, LPDWORD lpdwNumberOfBytesRead);
BOOL InternetCloseHandle(HINTERNET hInternet);
BOOL InternetGetLastResponseInfoA(LPDWORD lpdwError, LPSTR lpszBuffer, LPDWORD lpdwBufferLength);
}

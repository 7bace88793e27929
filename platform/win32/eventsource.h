// A program's event source (its own reports to the machine's event log)
// and a console program's control handlers.
#pragma once

#include "win32.h"

enum : WORD {
    EVENTLOG_SUCCESS = 0,
    EVENTLOG_ERROR_TYPE = 1,
    EVENTLOG_WARNING_TYPE = 2,
    EVENTLOG_INFORMATION_TYPE = 4,
};
// A source handle names the source its records carry; the records go to
// the machine's event log (NtReportEvent).
HANDLE RegisterEventSourceA(LPCSTR lpUNCServerName, LPCSTR lpSourceName);
BOOL ReportEventA(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PVOID lpUserSid, WORD wNumStrings,
                  DWORD dwDataSize, LPCSTR* lpStrings, LPVOID lpRawData);
BOOL DeregisterEventSource(HANDLE hEventLog);

enum : DWORD {
    CTRL_C_EVENT = 0,
    CTRL_BREAK_EVENT = 1,
    CTRL_CLOSE_EVENT = 2,
};
using PHANDLER_ROUTINE = BOOL (*)(DWORD dwCtrlType);
// A console program's handlers, the last added first: Ctrl+C (SIGINT)
// comes as CTRL_C_EVENT, SIGTERM as CTRL_BREAK_EVENT, each on a thread of
// its own. With no handler taking it, the process ends as the signal
// would have ended it.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add);


// Drains the board library's exception packets while the sheet is up, so
// its queue (a ring that drops packets when full) never fills.
#pragma once

#include "include/zardll.h"
#include "platform/win32/win32.h"

class CExceptionMonitor {
public:
    ~CExceptionMonitor() { Stop(); }
    bool Start(ZAR_BOARD board);
    void Stop();
    bool Running() const { return thread_ != nullptr; }

    struct Parameters {
        ZAR_BOARD board;
        HANDLE stop;
        HANDLE semaphore;
    };

private:
    HANDLE stop_ = nullptr;
    uint32_t semaphore_ = 0;  // the library's, not closed here
    HANDLE thread_ = nullptr;
    Parameters parameters_{};
};

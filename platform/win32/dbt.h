// Device-change broadcasts (WM_DEVICECHANGE): the event codes and the
// volume record a drive's arrival and removal carry.
#pragma once

#include "win32.h"

enum : DWORD {
    DBT_DEVICEARRIVAL = 0x8000,
    DBT_DEVICEQUERYREMOVE = 0x8001,
    DBT_DEVICEQUERYREMOVEFAILED = 0x8002,
    DBT_DEVICEREMOVEPENDING = 0x8003,
    DBT_DEVICEREMOVECOMPLETE = 0x8004,
    DBT_DEVTYP_VOLUME = 2,
    DBTF_MEDIA = 1,
    DBTF_NET = 2,
};

struct DEV_BROADCAST_VOLUME {
    DWORD dbcv_size;
    DWORD dbcv_devicetype;  // DBT_DEVTYP_VOLUME
    DWORD dbcv_reserved;
    DWORD dbcv_unitmask;    // bit 0 drive A, bit 1 B, ...
    WORD dbcv_flags;
};
static_assert(sizeof(DEV_BROADCAST_VOLUME) == 20);

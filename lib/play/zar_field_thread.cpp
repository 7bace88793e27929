// The board's disks held by a field thread, and its two plain requests.

#include "zar_field_thread.h"

#include <ctime>

#include "include/zardll.h"
#include "include/zarfs.h"
#include "include/zarkd.h"
#include "zar_file.h"

bool SendBoard(CBoardConnection* c, uint32_t code, void* block, uint32_t bytes)
{
    DWORD returned = 0;
    // The block is both input and output, so the driver's reply overwrites the request in place;
    // the returned byte count is dropped.
    return SendDeviceRequest(c->m_hBoard, code, block, bytes, block, bytes, &returned, nullptr) != 0;
}

void SendFileSystem(CBoardConnection* c, uint32_t code)
{
    if (c->m_hFileSystem == INVALID_HANDLE_VALUE) return;
    DWORD returned = 0;
    // The request's result is not looked at.
    SendDeviceRequest(c->m_hFileSystem, code, nullptr, 0, nullptr, 0, &returned, nullptr);
}

uint64_t ThreadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    // Seconds are scaled to nanoseconds before adding, e.g. 2 s and 5 ns give 2000000005.
    return uint64_t(t.tv_sec) * 1000000000ull + uint64_t(t.tv_nsec);
}

int32_t CBoardDisks::Hold()
{
    if (m_held) return ZAR_OK;
    if (!CZarFile::WaitFieldSyncMutex(m_c->m_board)) return ZAR_E_DRIVER;
    // Mutex first, then bus; a refused bus gives the mutex back so a failed Hold keeps nothing.
    if (!SendBoard(m_c, IOCTL_ZAR_ACQUIRE_SCSI)) {
        CZarFile::ReleaseFieldSyncMutex(m_c->m_board);
        return ZAR_E_DRIVER;
    }
    m_held = true;
    return ZAR_OK;
}

void CBoardDisks::Release()
{
    if (!m_held) return;
    // Bus before mutex, the reverse of Hold; a failed release request still clears m_held.
    SendBoard(m_c, IOCTL_ZAR_RELEASE_SCSI);
    CZarFile::ReleaseFieldSyncMutex(m_c->m_board);
    m_held = false;
}

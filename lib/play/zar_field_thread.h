// What the threads that move fields between board memory and the disks
// (the record thread, the play transfer, the live recording) share: the
// board's disks held for a batch of field moves, the two requests they send
// without a reply record, and the thread's CPU clock for its end figures.
//
// Locks: the board's field-sync mutex first, then its SCSI bus. A thread
// holds them only while it issues a batch and gives them back before every
// wait, so the other stream, a recording and other processes get the disks.
#pragma once

#include <cstdint>

#include "zar_connection.h"

// A request to the board driver whose record, if any, is both the input
// and the output; false when it fails.
bool SendBoard(CBoardConnection* c, uint32_t code, void* block = nullptr, uint32_t bytes = 0);
// A request without a record to the media file system, when it is open.
void SendFileSystem(CBoardConnection* c, uint32_t code);

// The CPU time of the calling thread in nanoseconds.
uint64_t ThreadCpuNs();

// The board's disks (field-sync mutex, then SCSI bus), held from Hold()
// until Release() or the end of the object.
class CBoardDisks {
public:
    explicit CBoardDisks(CBoardConnection* c) : m_c(c) {}
    ~CBoardDisks() { Release(); }
    CBoardDisks(const CBoardDisks&) = delete;
    CBoardDisks& operator=(const CBoardDisks&) = delete;

    // ZAR_E_DRIVER when the mutex did not come in time or the bus was
    // refused; nothing is then held. Holding already is no error.
    int32_t Hold();
    void Release();
    bool Held() const { return m_held; }

private:
    CBoardConnection* m_c;
    bool m_held = false;
};

// The live source's recording part. Its queue takes every field the ring
// reader hands to the board, so that a running live recording writes the
// same fields into a clip: a ring of N entries with a write counter and a
// read index; a reader that fell N entries or more behind was lapped: the
// entries it missed are counted and it goes on from the oldest entry still
// held, never taking a newer field for an older one. The live recording
// itself runs on a thread of the board connection that started it, until
// that connection's record-abort event, the out point, a failed write or
// the live source's end.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/win32/win32.h"

class CBoardConnection;
class CClipItem;
class CClipStream;
struct ZAR_RECORD_STATUS;

struct ZAR_LIVE_RECORD_ENTRY {
    uint32_t field;
    uint32_t key;
    uint32_t boardAddress;  // in 512-byte units
    uint32_t data;          // address of the field's bytes
    uint32_t sectors;
};
static_assert(sizeof(ZAR_LIVE_RECORD_ENTRY) == 20);

// What the record export hands a live recording.
struct ZAR_LIVE_RECORD_REQUEST {
    CClipItem* item;        // the target: a clip item open for writing,
    CClipStream* stream;    // or a clip stream (the item is then null)
    HANDLE trigger;         // non-null: the recording starts when it is set
    uint32_t in;            // record positions: the first field
    uint32_t out;           // the field the recording ends before
    uint32_t loopStart;     // with the loop flag: the first position
    uint32_t flags;         // the record's ZAR_RECORD_FLAG_...
    uint32_t divisor;       // with the decimation flag: every n-th frame
};

// How the last live recording of a board ended.
struct ZAR_LIVE_RECORD_END {
    int32_t result;
    uint32_t written;      // fields written into the target
    uint32_t substituted;  // fields recorded as a smaller one or empty
    uint32_t lapped;       // entries the queue lost before they were taken
    uint32_t wrongParity;  // entries passed over to keep the positions' parity
};

class CSysLiveSourceRecord {
public:
    static constexpr DWORD kQueueWaitMs = 20;
    static constexpr DWORD kStartedWaitMs = 3000;

    CSysLiveSourceRecord() = default;
    ~CSysLiveSourceRecord();
    CSysLiveSourceRecord(const CSysLiveSourceRecord&) = delete;
    CSysLiveSourceRecord& operator=(const CSysLiveSourceRecord&) = delete;

    // Sizes the queue for N entries; -4 when it cannot be made.
    int32_t Init(uint32_t entries);
    void Append(const ZAR_LIVE_RECORD_ENTRY& entry);
    // The next entry in order; false when none waits.
    bool Take(ZAR_LIVE_RECORD_ENTRY* entry);
    // Empties the queue (a recording's end).
    void Clear();

    HANDLE Event() const { return m_event; }
    uint32_t WriteCounter() const;
    uint32_t Lapped() const;

    // Starts a live recording on a thread of 'connection' (holding a
    // reference on the target) and waits until it has started: 0; -1 while
    // one runs or when it does not start within 3 s.
    int32_t StartRecording(CBoardConnection* connection, const ZAR_LIVE_RECORD_REQUEST& request);
    // Ends a running recording and waits for its thread (the live source's end).
    void EndRecording();
    bool Recording() const;
    // Record position, running flag and data rate, as the record status gives them.
    void FillRecordStatus(ZAR_RECORD_STATUS* status) const;
    static ZAR_LIVE_RECORD_END LastEnd(uint32_t board);

private:
    struct LiveRecording;
    static DWORD WINAPI RecordThread(LPVOID parameter);
    int32_t Record(LiveRecording& r);
    int32_t FindFirstEntry(CBoardConnection* connection);
    int32_t WriteEntry(LiveRecording& r, const ZAR_LIVE_RECORD_ENTRY& entry);
    int32_t CheckPlace(LiveRecording& r, CClipItem* item, uint32_t itemField, ZAR_LIVE_RECORD_ENTRY* entry);
    void Finish(LiveRecording& r, int32_t result);

    mutable std::mutex m_lock;  // guards the entries, both counters and the figures below; no wait or write while held
    std::vector<ZAR_LIVE_RECORD_ENTRY> m_entries;
    uint32_t m_write = 0;
    uint32_t m_read = 0;
    uint32_t m_lapped = 0;
    HANDLE m_event = nullptr;

    // The recording's figures, which the record status reads.
    bool m_running = false;
    uint32_t m_position = 0;
    uint32_t m_written = 0;
    double m_dataRate = 0.0;

    // Set once the running recording's thread has left the library's code
    // (a handle of its own): its end, which a process detach's loader lock
    // would hold back, is not waited for.
    HANDLE m_left = nullptr;
    HANDLE m_end = nullptr;     // set to end it from the live source's side
};

// The video record thread: empties the board's record channel onto the
// disks field by field, into a clip item's clip file, with the recording
// side file kept up to date so a body table can be restored after a crash.
// Record threads run on a board connection's behalf and watch its
// record-abort event; a record stop sets the event and waits for them.
#pragma once

#include <cstdint>

#include "include/zarkd_jpeg.h"
#include "platform/win32/win32.h"

class CBoardConnection;
class ZAR_CHANNEL_CONTEXT;
class CClipItem;
class CWaveItem;

struct ZAR_RECORD_REQUEST {
    CClipItem* target;       // the clip item recorded into (a reference is taken)
    uint32_t in;             // record position of the first field
    uint32_t out;            // 0xFFFFFFFF: no out point (until the stop)
    HANDLE startEvent;       // null: start at once
    uint32_t decimation;     // 0 or 1: every frame; n: every n-th frame
    uint32_t upperSize;      // the rate the board aims at, sectors a field
    uint32_t statistics;     // non-zero: show the buffer fullness at the end
};

// What the last video recording of a board did.
struct ZAR_RECORD_END {
    int32_t result;          // 0, or the failure that ended it
    uint32_t fieldsTaken;    // descriptors fetched from the record channel
    uint32_t fieldsWritten;
    uint32_t noRoom;         // fields the clip had no room for (whole frames, two fields each)
    uint32_t fieldsLost;     // fields of the recording's chosen frames, from its in point to where it
                             // ended (the out point when the board ran to it), that the clip did not
                             // keep: dropped or run past by the board, unpaired, or without room
    bool cut;                // ended before its out point by something other than its own process's stop
                             // (another process's record stop, the codec taken by a play): short
    bool sideFileKept;       // the side file was left (the recording did not end cleanly)
    uint64_t cpuNs;          // the thread's CPU time, its own driver requests included
};

inline constexpr DWORD kRecordReadyWaitMs = 3000;

// Starts the video record thread (time critical, appended to the
// connection's workers) and waits for it to report ready: 0, or -1 after
// ending it when it does not report within 3 s.
int32_t StartVideoRecord(CBoardConnection* connection, const ZAR_RECORD_REQUEST& request);
// Sets the record-abort event and waits for every worker of the connection
// to end (each bounded, as CZarDll::WaitForThreadEnd): 0 when all ended
// and every record thread among them ended well and whole, -1 when one
// still runs (its handle stays in the table) or a record thread ended in
// failure, ZAR_E_FIELDS_LOST when all ended well but the video recording
// kept fewer fields than its range (its end's fieldsLost).
int32_t StopRecord(CBoardConnection* connection);
// Takes the workers of earlier recordings that ended and were never
// stopped out of the connection's table, before a new recording starts:
// their results were their own recordings', not the new one's.
void ForgetEndedRecordThreads(CBoardConnection* connection);
// The board's one record channel (codec 0's encoder, its descriptor ring,
// the board's record banks) has one holder at a time, kept by the board
// driver for every process (its table of holders, hand-overs and releases
// is in the driver's record-channel owner). The library's users reach it
// through these:
//   - a take: StartKept at its thread's start (the next take number), its
//     count and end written as it goes, each only while the word is still
//     its own; a take waits first for a capture or render that holds the
//     channel to give it back (bounded).
//   - a capture or a render: CRecordChannelUse below.
//   - the record status and a take's end read the owner word.
bool AskRecordOwner(CBoardConnection* connection, ZAR_RECORD_OWNER_REQUEST* request);
uint32_t RecordOwnerWord(CBoardConnection* connection);  // 0 when the driver cannot be asked

// CRecordChannelUse is a capture's or a render's hold: taken (with the
// disks held, so that no take's thread is between a field's move and its
// count) and the channel reset at construction (unless asked not to),
// given back at the end of the scope; Reset() says whether the reset took.
// A take running on the channel is stopped first and let take what the
// board captured for it; a capture or render holding it is waited for
// (3 s of the machine's time, then taken to be gone).
class CRecordChannelUse {
public:
    // 'reset' false: a user that reads nothing from the channel (a render
    // without a target) takes it without resetting its play list.
    CRecordChannelUse(CBoardConnection* connection, ZAR_CHANNEL_CONTEXT& context, ZAR_RECORD_HOLDER holder,
                      bool reset = true);
    ~CRecordChannelUse();
    CRecordChannelUse(const CRecordChannelUse&) = delete;
    CRecordChannelUse& operator=(const CRecordChannelUse&) = delete;
    bool Reset() const { return m_reset; }
    // A take started on the board since the channel was taken: the
    // channel and the descriptors it publishes are that take's now.
    bool Overtaken() const;

private:
    bool Claim(bool evenIfLent);

    CBoardConnection* m_connection;
    ZAR_RECORD_HOLDER m_holder;
    uint32_t m_taken = 0;
    bool m_reset = false;
    bool m_failed = false;  // the driver could not be asked
};
ZAR_RECORD_END LastRecordEnd(uint32_t board);

// The recorder's counters of a board, which the record status reads: the
// last recorded field's entry as the video record thread took it, while a
// video recording of this process runs, and the fields it kept so far.
// (The fields kept are also in the driver's owner word, where every
// process's status reads them.)
struct ZAR_RECORDER_COUNTERS {
    bool running;
    uint32_t reference;  // the entry's word at 16
    uint32_t quantiser;  // its word at 20
    uint32_t size;       // its word at 8: blocks
    bool keeps;          // a video recording of this process is or was the board's last
    uint32_t kept;       // the fields it moved into its clip so far
};
ZAR_RECORDER_COUNTERS RecorderCounters(uint32_t board);

// The audio record thread: the board's recorded audio, half a DMA buffer
// at a time through the driver's record ring, into a wave record item
// (its Create done; a reference is taken). 'lockMode' is the audio lock the
// caller holds for the record (0, 1 or 2), given back at the end.
struct ZAR_AUDIO_RECORD_REQUEST {
    CWaveItem* wave;
    HANDLE startEvent;       // null: start at once
    uint32_t continuous;     // the record command's continuous-record flag
    uint32_t lockMode;
    // A render's recording: its start also starts the play armed to wait
    // for it (the board's linked start), so both begin on one sample.
    uint32_t bothInterfaces;
    // The board bytes a counted recording keeps (0: all until the stop).
    uint64_t byteLimit;
};
struct ZAR_AUDIO_RECORD_END {
    int32_t result;
    uint32_t halves;         // halves written to the wave item
    uint32_t lost;           // halves the ring had overwritten before they were taken
    uint64_t bytes;          // board bytes written
};
int32_t StartAudioRecord(CBoardConnection* connection, const ZAR_AUDIO_RECORD_REQUEST& request);
// The body of ZarPlyRecordItem; in its render form (an audio render's
// recording) the audio waits for the render's play to start, starts
// with it, and keeps the sound of its fields in to out, no more.
int32_t PlyRecordItem(CBoardConnection* connection, const struct ZAR_RECORD_ITEM& record, bool render);
ZAR_AUDIO_RECORD_END LastAudioRecordEnd(uint32_t board);
// The buffer-fullness lines of a recording's statistics box.
struct ZAR_FULLNESS {
    uint64_t sum[2] = {0, 0};
    uint32_t count[2] = {0, 0};
    uint32_t max[2] = {0, 0};
};
void FormatFullness(const ZAR_FULLNESS& fullness, char* text, size_t bytes);

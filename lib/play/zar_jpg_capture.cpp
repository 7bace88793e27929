// The one-frame JPEG capture through the record channel.

#include "zar_jpg_capture.h"

#include <cstddef>
#include <cstring>

#include "include/zarkd.h"
#include "include/zarkd_jpeg.h"
#include "zar_channel_context.h"
#include "zar_connection.h"
#include "zar_field_thread.h"
#include "zar_record.h"

namespace {

constexpr uint32_t kRecordChannel = 10;
constexpr uint32_t kHighestChannelWord = 31;
constexpr uint32_t kWrittenOffset = 1016;  // the record channel's published descriptors
// Codec 0's pending state change, in the channel's state record at 4.
constexpr uint32_t kRequestPendingOffset = 4 + offsetof(ZAR_VIDEO_CHANNEL_STATE, RequestPending);
constexpr uint32_t kRequestedStateOffset = 4 + offsetof(ZAR_VIDEO_CHANNEL_STATE, RequestedState);
constexpr uint32_t kSector = 512;
constexpr DWORD kPollMs = 20;
// A frame is published within a few fields; the wait ends long after that.
constexpr DWORD kPublishWaitMs = 2000;

struct Target {
    uint8_t* buffer;
    uint32_t* size;
    uint32_t capacity;
};

bool Writable(const void* p, uint32_t bytes) { return p && !IsBadWritePtr(const_cast<void*>(p), bytes); }

bool SendBoard(CBoardConnection& c, uint32_t code, void* in, DWORD inLength)
{
    DWORD returned = 0;
    return SendDeviceRequest(c.m_hBoard, code, in, inLength, nullptr, 0, &returned, nullptr) != 0;
}

void Release(CBoardConnection& c, const ZAR_JPEG_FIELD_DESCRIPTOR& d)
{
    if (d.Dropped || d.Size == 0) return;
    ZAR_JPEG_RELEASE_FIELD release{d.Parity, d.Size};
    SendBoard(c, IOCTL_ZAR_JPEG_RELEASE_SDRAM_FIELD, &release, sizeof release);
}

// Waits until the board has published more than 'taken' descriptors;
// false when the channel fell into error or the wait ran out. (The channel
// enters its record state at a field's start, so an idle state right after
// the command is no sign that it will not.)
bool WaitForField(ZAR_CHANNEL_CONTEXT& context, uint32_t taken)
{
    const DWORD start = GetTickCount();
    for (;;) {
        if (!context.QueryStatus()) return false;
        if (context.StatusWord(kWrittenOffset) != taken) return true;
        uint32_t state = 0;
        context.StateWord(&state);
        if (int32_t(state) < 0 || GetTickCount() - start > kPublishWaitMs) return false;
        Sleep(kPollMs);
    }
}

// Waits until the channel took the capture's record command (the command
// waits for that, but only so long): its record state began, which
// emptied the ring. False when the channel fell into error, another state
// was asked of it since, or the wait ran out.
bool WaitForRecordStart(ZAR_CHANNEL_CONTEXT& context)
{
    const DWORD start = GetTickCount();
    for (;;) {
        if (!context.QueryStatus()) return false;
        uint32_t state = 0;
        context.StateWord(&state);
        if (int32_t(state) < 0 || context.StatusWord(kRequestedStateOffset) != uint32_t(ZAR_VIDEO_RECORD)) return false;
        if (context.StatusWord(kRequestPendingOffset) == 0) return true;
        if (GetTickCount() - start > kPublishWaitMs) return false;
        Sleep(kPollMs);
    }
}

// The field's blocks from the board's memory into the caller's buffer.
// Each parity records into its own bank, and a frame's two fields start at
// the same address of theirs: the field is read through its own parity's
// bank, or the first field would be read twice.
bool ReadField(CBoardConnection& c, const ZAR_JPEG_FIELD_DESCRIPTOR& d, uint8_t* buffer)
{
    CBoardDisks disks(&c);
    if (disks.Hold() != ZAR_OK) return false;
    ZAR_DISK_REQUEST r{};
    r.Operation = ZAR_DISK_OP_SDRAM_READ;
    r.BlockCount = d.Size;
    r.AccessMode = (d.Parity & 1) ? ZAR_DISK_ACCESS_102 : ZAR_DISK_ACCESS_101;
    r.OwnsScsi = 1;
    r.UserBuffer = uint32_t(uintptr_t(buffer));
    r.UserBufferLength = d.Size * kSector;
    r.SdramAddress = d.Address * kSector;
    DWORD returned = 0;
    return SendDeviceRequest(c.m_hBoard, IOCTL_ZAR_DISK_REQUEST, &r, sizeof r, &r, sizeof r, &returned, nullptr) != 0;
}

// The capture stopped and every descriptor the board still holds handed back.
void Stop(CBoardConnection& c, ZAR_CHANNEL_CONTEXT& context, uint32_t taken)
{
    uint32_t word = 0;
    SendBoard(c, IOCTL_ZAR_JPEG_PLAYLIST_STOP, &word, sizeof word);
    if (!context.QueryStatus()) return;
    const uint32_t published = context.StatusWord(kWrittenOffset);
    while (taken != published) {
        ZAR_JPEG_FIELD_DESCRIPTOR d{};
        if (!context.GetNextEntry(&d)) break;
        ++taken;
        Release(c, d);
    }
}

}  // namespace

int32_t CaptureJpegFrame(CBoardConnection& connection, ZAR_JPG_CAPTURE_DATA* record)
{
    const uint32_t* w = record->Words;
    if (w[2] > kHighestChannelWord) return ZAR_E_BAD_ARGUMENT;
    Target targets[2];
    for (int k = 0; k < 2; ++k) {
        auto* size = reinterpret_cast<uint32_t*>(uintptr_t(w[9 + k]));
        if (!Writable(size, sizeof *size)) return ZAR_E_BAD_ARGUMENT;
        auto* buffer = reinterpret_cast<uint8_t*>(uintptr_t(w[5 + k]));
        const uint32_t capacity = *size;
        if (!Writable(buffer, capacity)) return ZAR_E_BAD_ARGUMENT;
        targets[k] = {buffer, size, capacity};
    }

    ZAR_CHANNEL_CONTEXT context(&connection, kRecordChannel);
    // A take recording on the board is stopped, and keeps what the board
    // captured for it, before the capture takes its channel.
    const CRecordChannelUse use(&connection, context, ZAR_RECORD_HOLDER_CAPTURE);
    if (!use.Reset()) return ZAR_E_DRIVER;
    if (!context.IssueJpegCapture(w[1], w[0], w[2], w[3])) return ZAR_E_DRIVER;
    // The capture's fields count from 0 once its record state has begun
    // (its start empties the ring): a stopped take the reset did not quite
    // end may still publish into the ring until then.
    if (!WaitForRecordStart(context)) {
        // A take that overtook the capture is the one recording: its codec
        // and ring are not the capture's to stop (the board refuses the
        // stop of an overtaken capture as well).
        if (!use.Overtaken()) Stop(connection, context, 0);
        return ZAR_E_DRIVER;
    }
    uint32_t published = 0;
    int32_t result = ZAR_OK;
    ZAR_JPEG_FIELD_DESCRIPTOR first{};
    for (Target& t : targets) {
        ZAR_JPEG_FIELD_DESCRIPTOR d{};
        if (!WaitForField(context, published) || !context.GetNextEntry(&d)) {
            result = ZAR_E_DRIVER;
            break;
        }
        ++published;
        // The two fields are one frame's, its first field first: a frame
        // the board could not give whole is no frame.
        const bool inFrame = &t == &targets[0]
                                 ? (d.Position & 1) == 0
                                 : d.Position == first.Position + 1 && (d.Parity & 1) != (first.Parity & 1);
        if (&t == &targets[0]) first = d;
        const uint64_t bytes = uint64_t(d.Size) * kSector;
        if (d.Dropped || d.Size == 0 || !inFrame) {
            result = ZAR_E_DRIVER;
        } else if (bytes > t.capacity) {
            *t.size = uint32_t(bytes);
            result = ZAR_E_DRIVER;
        } else if (!ReadField(connection, d, t.buffer)) {
            result = ZAR_E_DRIVER;
        } else {
            *t.size = uint32_t(bytes);
        }
        Release(connection, d);
        if (result != ZAR_OK) break;
    }
    // A take that started on the board meanwhile reset the channel and
    // records on it: what the capture read may be that take's fields, and
    // the channel is the take's to stop and drain, not the capture's.
    if (use.Overtaken()) return ZAR_E_DRIVER;
    Stop(connection, context, published);
    return result;
}

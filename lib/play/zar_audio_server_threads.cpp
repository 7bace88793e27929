// The audio server's threads: one filler per active track, which keeps its
// track's slice of every slot holding the position the slot is to hold,
// and the status thread, which turns the driver's exceptions into packets
// and the end of play, and cleans up once the play has stopped.

#include <cstring>

#include "include/zarkd.h"
#include "lib/core/zar_app.h"
#include "lib/core/zar_connection.h"
#include "zar_audio_server.h"
#include "zar_audio_stream.h"

namespace {

// The driver's exception record and its codes.
struct ZAR_AUD_DSRV_EXCEPTION {
    uint32_t Code;
    uint32_t Source;      // index in the active-track list
    uint32_t PositionLow;
    uint32_t PositionHigh;
};
static_assert(sizeof(ZAR_AUD_DSRV_EXCEPTION) == 16);

enum : uint32_t { kDriverStopped = 1, kDriverDataMissing = 2, kDriverDataBack = 3 };

// Packet kinds the server posts.
enum : uint32_t { kPacketEnd = 0, kPacketMissing = 9, kPacketReadFailed = 11, kPacketBack = 14 };

// Distance in slots, in the play's direction, that a slot code asks for.
int SlotDistance(uint32_t code)
{
    switch (code) {
    case 6: return 1;
    case 5: return 2;
    case 4: return 3;
    case 2: return -1;
    case 1: return -2;
    default: return 0;
    }
}

}  // namespace

DWORD WINAPI CAudioServer::FillerMain(LPVOID parameter)
{
    auto* start = static_cast<FillerStart*>(parameter);
    CAudioServer* server = start->server;
    const uint32_t source = start->source;
    delete start;
    if (server->m_oneShot)
        server->FillOneShot(source);
    else
        server->FillerLoop(source);
    return 0;
}

DWORD WINAPI CAudioServer::StatusMain(LPVOID parameter)
{
    static_cast<CAudioServer*>(parameter)->StatusLoop();
    return 0;
}

void CAudioServer::FillerLoop(uint32_t source)
{
    const HANDLE waits[2] = {m_stopEvent, m_trackEvents[source]};
    for (;;) {
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return;
        while (FillNext(source))
            if (WaitForSingleObject(m_stopEvent, 0) == WAIT_OBJECT_0) return;
    }
}

void CAudioServer::FillOneShot(uint32_t source)
{
    EnterCriticalSection(&m_lock);
    const int64_t position = m_exchange.Position[0];
    m_exchange.Filled[0][source] = position;
    LeaveCriticalSection(&m_lock);
    const uint32_t track = m_tracks[source].number, group = track / 4;
    int16_t* out = m_buffers[0].data() + (group ? m_groupSamples[0] : 0) + m_layout.ChannelOf(track);
    const uint32_t stride = m_layout.channels[group];
    ReadTrack(source, m_in, m_samplesPerBuffer, out + size_t(m_guard) * stride, stride);
    if (m_guard != 0 && m_samplesPerBuffer != 0) {
        // Guards continue the range round the loop, or are silent.
        const int64_t n = m_samplesPerBuffer;
        auto data = [&](int64_t j) { return out[size_t(m_guard + j) * stride]; };
        for (uint32_t i = 0; i < m_guard; ++i) {
            out[size_t(i) * stride] = m_loop ? data(((int64_t(i) - m_guard) % n + n) % n) : 0;
            out[size_t(m_guard + n + i) * stride] = m_loop ? data(int64_t(i) % n) : 0;
        }
    }
    EnterCriticalSection(&m_lock);
    m_exchange.Valid[0][source] = 1;
    SetEvent(m_doneEvents[0][source]);
    LeaveCriticalSection(&m_lock);
}

void CAudioServer::FollowCodes()
{
    const uint32_t slots = m_bufferCount;
    if (slots < 2) return;
    const uint32_t nowCode = m_scrub ? 3 : 0;
    uint32_t current = slots, found = 0;
    for (uint32_t s = 0; s < slots; ++s)
        if (m_exchange.Code[s] == nowCode) current = s, ++found;
    // Codes caught half written, or not yet written by the driver: the
    // positions stay until the driver's next signal.
    if (found != 1) return;
    const bool forward = m_exchange.Code[(current + 1) % slots] == 6;
    const bool backward = m_exchange.Code[(current + slots - 1) % slots] == 6;
    if (!forward && !backward) return;
    const int64_t base = m_exchange.Position[current];
    if (base == kUnused) return;
    const int64_t n = m_samplesPerBuffer;
    // The slot after one holding p in play order; round the loop the slot
    // after the one that holds the out point starts at the in point.
    auto next = [&](int64_t p, int direction) -> int64_t {
        if (p == kUnused) return kUnused;
        if (direction > 0) return m_loop && p + n >= m_out ? m_in : WrapPosition(p + n);
        return m_loop && p <= m_in ? m_out - n : WrapPosition(p - n);
    };
    for (uint32_t s = 0; s < slots; ++s) {
        const int distance = SlotDistance(m_exchange.Code[s]);
        if (s == current || distance == 0) continue;
        const int direction = (distance > 0) == forward ? 1 : -1;
        int64_t wanted = base;
        for (int step = 0; step < (distance > 0 ? distance : -distance); ++step) wanted = next(wanted, direction);
        if (m_exchange.Position[s] == wanted) continue;
        for (uint32_t k = 0; k < m_activeCount; ++k) {
            m_exchange.Valid[s][k] = 0;
            ResetEvent(m_doneEvents[s][k]);
        }
        m_exchange.Position[s] = wanted;
    }
}

bool CAudioServer::FillNext(uint32_t source)
{
    EnterCriticalSection(&m_lock);
    FollowCodes();
    // The slot now playing first, then by its code.
    const uint32_t nowCode = m_scrub ? 3 : 0;
    uint32_t best = kTracks, bestRank = 0;
    for (uint32_t s = 0; s < m_bufferCount; ++s) {
        const int64_t position = m_exchange.Position[s];
        if (position == kUnused) continue;
        if (m_exchange.Filled[s][source] == position && m_exchange.Valid[s][source]) continue;
        const uint32_t rank = (m_exchange.Code[s] == nowCode ? 8 : m_exchange.Code[s]) + 1;
        if (rank > bestRank) best = s, bestRank = rank;
    }
    if (best == kTracks) {
        LeaveCriticalSection(&m_lock);
        return false;
    }
    const int64_t position = m_exchange.Position[best];
    m_exchange.Valid[best][source] = 0;
    ResetEvent(m_doneEvents[best][source]);
    m_exchange.Filled[best][source] = position;
    LeaveCriticalSection(&m_lock);

    const uint32_t track = m_tracks[source].number, group = track / 4;
    int16_t* out = m_buffers[best].data() + (group ? m_groupSamples[0] : 0) + m_layout.ChannelOf(track);
    ReadTrack(source, position - m_guard, m_samplesWithGuards, out, m_layout.channels[group]);

    EnterCriticalSection(&m_lock);
    if (m_exchange.Position[best] == position && m_exchange.Filled[best][source] == position) {
        m_exchange.Valid[best][source] = 1;
        SetEvent(m_doneEvents[best][source]);
    }
    LeaveCriticalSection(&m_lock);
    return true;
}

// Samples [first, first + count) of a source's stream; round the loop a
// run that leaves the range at one end goes on at the other.
void CAudioServer::ReadTrack(uint32_t source, int64_t first, uint32_t count, int16_t* out, uint32_t stride)
{
    CAudioStream* stream = m_tracks[source].stream;
    while (count > 0) {
        int64_t at = first;
        uint32_t run = count;
        if (m_loop && m_loopLength > 0) {
            while (at < m_in) at += m_loopLength;
            while (at >= m_out) at -= m_loopLength;
            if (m_out - at < int64_t(run)) run = uint32_t(m_out - at);
        }
        if (!stream->Read(at, run, out, stride, true, nullptr))
            PostTrackPacket(kPacketReadFailed, at, m_tracks[source].number);
        out += size_t(run) * stride;
        first += run;
        count -= run;
    }
}

void CAudioServer::PostTrackPacket(uint32_t kind, int64_t position, uint32_t track)
{
    CZarDll* app = ZarApp();
    if (!app) return;
    ZAR_EXCEPTION_PACKET packet{};
    packet.Kind = kind;
    packet.Field = m_samplesPerField > 0 ? uint32_t(double(position) / m_samplesPerField + 0.005) : 0;
    packet.One = 2;
    packet.Stream = track;
    app->PostExceptionPacket(packet);
}

void CAudioServer::DiscardStaleNotices()
{
    // A play's stop may be reported twice (the driver at the range's end,
    // then the clean-up's own stop) after its status thread has read the
    // first and gone: the second would end the next play before it starts.
    // The driver's queue holds at most 32 notices.
    while (WaitForSingleObject(m_semaphore, 0) == WAIT_OBJECT_0) {
    }
    ZAR_AUD_DSRV_EXCEPTION e{};
    for (int n = 0; n < 64 && Request(IOCTL_ZAR_AUD_DSRV_GET_EXCEPTION, &e, sizeof e, &e, sizeof e); ++n) {
    }
}

void CAudioServer::StatusLoop()
{
    const HANDLE waits[2] = {m_semaphore, m_stopEvent};
    while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) {
        ZAR_AUD_DSRV_EXCEPTION e{};
        if (!Request(IOCTL_ZAR_AUD_DSRV_GET_EXCEPTION, &e, sizeof e, &e, sizeof e)) continue;
        const int64_t position = int64_t((uint64_t(e.PositionHigh) << 32) | e.PositionLow);
        const uint32_t track = e.Source < m_activeCount ? m_tracks[e.Source].number : e.Source;
        switch (e.Code) {
        case kDriverStopped:
            m_state = kStopping;
            m_current = position;
            SetEvent(m_stopEvent);
            break;
        case kDriverDataMissing:
            PostTrackPacket(kPacketMissing, position, track);
            break;
        case kDriverDataBack:
            PostTrackPacket(kPacketBack, position, track);
            break;
        default:
            break;  // underflows and lost entries are the driver's own tally
        }
    }
    m_state = kStopping;
    for (uint32_t k = 0; k < m_activeCount; ++k)
        if (m_tracks[k].fillerLeft) WaitForSingleObject(m_tracks[k].fillerLeft, INFINITE);
    for (uint32_t t = 0; t < kTracks; ++t)
        if (m_streams[t]) PostTrackPacket(kPacketEnd, m_current, t);
    CleanUp();
}

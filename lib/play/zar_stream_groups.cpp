// The stream group registry.

#include "zar_stream_groups.h"

#include <algorithm>

#include "lib/core/zar_kept_until_unload.h"

namespace {

// Longest single wait inside Wait; the group's membership is read again at least this often, so a
// stream that moved to another group stops holding the wait.
constexpr DWORD kWaitSliceMs = 50;

// A zero time-out poll: true only when the event is signalled at this moment, and a failed wait
// reads as not signalled.
bool Signalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

}  // namespace

CStreamGroups::CStreamGroups() { InitializeCriticalSection(&m_lock); }

CStreamGroups::~CStreamGroups() { DeleteCriticalSection(&m_lock); }

CStreamGroups& CStreamGroups::Instance()
{
    // Kept until the library unloads, not destroyed with the process's
    // statics: workers may still look at it while the process ends.
    static CStreamGroups* groups = KeptUntilUnload(new CStreamGroups);
    return *groups;
}

void CStreamGroups::Add(uint32_t key, HANDLE event)
{
    if (!event) return;
    EnterCriticalSection(&m_lock);
    // The lookup is by event, not by key, so an event has at most one registration and adding it
    // again only changes its key.
    auto it = std::find_if(m_pairs.begin(), m_pairs.end(), [&](const Pair& p) { return p.event == event; });
    if (it != m_pairs.end())
        it->key = key;
    else
        m_pairs.push_back({key, event});
    LeaveCriticalSection(&m_lock);
}

bool CStreamGroups::StillPlaying(HANDLE event, uint32_t* key)
{
    if (!event) return false;
    EnterCriticalSection(&m_lock);
    bool playing = false;
    auto it = std::find_if(m_pairs.begin(), m_pairs.end(), [&](const Pair& p) { return p.event == event; });
    if (it != m_pairs.end()) {
        // A signalled event means its stream has ended; the registration is dropped under the lock
        // and the call reports not playing.
        if (Signalled(event)) {
            m_pairs.erase(it);
        } else {
            playing = true;
            *key = it->key;
        }
    }
    LeaveCriticalSection(&m_lock);
    return playing;
}

std::vector<HANDLE> CStreamGroups::Events(uint32_t key) const
{
    std::vector<HANDLE> events;
    EnterCriticalSection(&m_lock);
    for (const Pair& p : m_pairs)
        if (p.key == key) events.push_back(p.event);
    LeaveCriticalSection(&m_lock);
    return events;
}

std::vector<HANDLE> CStreamGroups::Wait(uint32_t key, DWORD timeoutMs) const
{
    // The group is read again after every slice: a stream cued into another
    // group meanwhile has left this one, and its event (reset by that cue)
    // no longer says anything about this group.
    const DWORD begin = GetTickCount();
    for (;;) {
        std::vector<HANDLE> left = Events(key);
        // Events already signalled are taken out, so only the unfinished streams of the group are
        // waited on or returned.
        std::erase_if(left, [](HANDLE e) { return Signalled(e); });
        if (left.empty()) return left;
        DWORD slice = kWaitSliceMs;
        if (timeoutMs != INFINITE) {
            const DWORD spent = GetTickCount() - begin;
            // On time-out the caller gets the events that are still unsignalled.
            if (spent >= timeoutMs) return left;
            // The last slice is cut so the total stays within the time-out: with 120 ms allowed
            // and 100 spent, the slice is 20. Spent is below the time-out here, so the subtraction
            // cannot wrap.
            slice = std::min(slice, timeoutMs - spent);
        }
        // WaitForMultipleObjects takes at most MAXIMUM_WAIT_OBJECTS handles; the rest are waited
        // on in later rounds, since each round reads the group afresh.
        if (left.size() > MAXIMUM_WAIT_OBJECTS) left.resize(MAXIMUM_WAIT_OBJECTS);
        // The result is not checked: the next round finds out which events are signalled and
        // whether time is left.
        WaitForMultipleObjects(DWORD(left.size()), left.data(), TRUE, slice);
    }
}

void CStreamGroups::Remove(uint32_t key)
{
    EnterCriticalSection(&m_lock);
    std::erase_if(m_pairs, [&](const Pair& p) { return p.key == key; });
    LeaveCriticalSection(&m_lock);
}

void CStreamGroups::RemoveEvent(HANDLE event)
{
    EnterCriticalSection(&m_lock);
    std::erase_if(m_pairs, [&](const Pair& p) { return p.event == event; });
    LeaveCriticalSection(&m_lock);
}

void CStreamGroups::Clear()
{
    EnterCriticalSection(&m_lock);
    m_pairs.clear();
    LeaveCriticalSection(&m_lock);
}

size_t CStreamGroups::Count() const
{
    EnterCriticalSection(&m_lock);
    const size_t count = m_pairs.size();
    LeaveCriticalSection(&m_lock);
    return count;
}

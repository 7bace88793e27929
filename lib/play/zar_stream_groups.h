// The stream group registry: which streams play together. A cue registers
// the done event of each stream it cued under the group's key (the cue's
// stop event, 0 for the library's default group); a stop or the end of
// play waits for a group's events and removes the group. One registry a
// process; the events belong to the streams, never to the registry.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/win32/win32.h"

class CStreamGroups {
public:
    static CStreamGroups& Instance();

    // Registers an event under a key; an event already registered moves to
    // the new key.
    void Add(uint32_t key, HANDLE event);
    // True and the event's key when it is registered and not signalled (its
    // stream still plays); a signalled registration is dropped.
    bool StillPlaying(HANDLE event, uint32_t* key);
    std::vector<HANDLE> Events(uint32_t key) const;
    // Waits until every event of the group is signalled or has left the
    // group, within the time-out (INFINITE: none). Returns the events of the
    // group still not signalled.
    std::vector<HANDLE> Wait(uint32_t key, DWORD timeoutMs) const;
    void Remove(uint32_t key);
    // Drops one registration (a stream that ended on its own).
    void RemoveEvent(HANDLE event);
    // Forgets every registration: the events went with the machine that
    // made them.
    void Clear();
    size_t Count() const;

    ~CStreamGroups();  // at the library's unload

private:
    CStreamGroups();
    struct Pair {
        uint32_t key;
        HANDLE event;
    };
    mutable CRITICAL_SECTION m_lock;  // guards m_pairs; never held while waiting or setting an event
    std::vector<Pair> m_pairs;
};

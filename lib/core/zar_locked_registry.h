// One process-wide table of the library with the critical section that
// guards it. The table is made on first use, so a static initialiser of
// any unit finds it, and is never destroyed by the process's static
// destruction, since the library's threads and objects may outlive that.
// The unload frees it: with FreeAtUnload where the unload needs a table
// gone at a given point, else with the objects kept until the unload.
//
// T holds the table's fields, which are read and written only while 'lock'
// is held (Held for a scope). No wait, driver request or call out of the
// table's own unit is made while holding it.
#pragma once

#include <atomic>

#include "platform/win32/win32.h"
#include "zar_kept_until_unload.h"

template <class T>
class CLockedRegistry : public T {
public:
    // The process's table, made on first use.
    static CLockedRegistry& Get()
    {
        static CLockedRegistry* table = [] {
            auto* made = new CLockedRegistry;
            s_made.store(made);
            KeepUntilUnload([](void*) { FreeAtUnload(); }, made);
            return made;
        }();
        return *table;
    }
    // The table when one was made, else null (nothing is made).
    static CLockedRegistry* IfMade() { return s_made.load(); }
    // At the library's unload, once nothing uses the table any more.
    static void FreeAtUnload() { delete s_made.exchange(nullptr); }

    // The lock held for a scope.
    class Held {
    public:
        explicit Held(CLockedRegistry& table = Get()) : m_table(table) { EnterCriticalSection(&m_table.lock); }
        ~Held() { LeaveCriticalSection(&m_table.lock); }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

    private:
        CLockedRegistry& m_table;
    };

    CRITICAL_SECTION lock;  // guards T's fields; see the head of this file for what it may not be held across

private:
    CLockedRegistry() { InitializeCriticalSection(&lock); }
    ~CLockedRegistry() { DeleteCriticalSection(&lock); }
    CLockedRegistry(const CLockedRegistry&) = delete;
    CLockedRegistry& operator=(const CLockedRegistry&) = delete;

    static inline std::atomic<CLockedRegistry*> s_made{nullptr};
};

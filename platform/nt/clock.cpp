// The machine clock and its interrupt context (see clock.h). Relies on the
// Ke modules for what the context runs besides hardware events (interrupt
// delivery, the DPC queue) and for the thread record it puts to sleep.
//
// Virtual time moves only on the interrupt context, and only when it has
// nothing due and no registered machine thread is running; every wake
// counts the woken thread as running under DispatcherLock, the same lock
// under which that decision is taken, and every spin lock release counts
// the threads spinning on held locks as running again before it returns.
// A thread that stalls while it is the only one running and the context has
// nothing to do moves time itself (StallThread), exactly as the context
// would have, so a poll of a busy unit costs no hand-over.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ke_internal.h"
#include "thread_fpu.h"

namespace ki {
std::mutex DispatcherLock;
std::atomic<int64_t> BootSystemTime{0};
std::atomic<int> SpinnersUncounted{0};
}  // namespace ki

namespace {

using namespace ki;
using nt::ClockEventId;
using nt::ClockMode;
using SteadyClock = std::chrono::steady_clock;

// 2000-01-01 00:00:00 UTC: a virtual machine always boots at the same date
// so runs are reproducible.
constexpr LONGLONG VirtualBootSystemTime = 125911584000000000LL;
// 1601-01-01 to 1970-01-01 in 100 ns units.
constexpr LONGLONG UnixEpochSystemTime = 116444736000000000LL;

struct Event {
    std::function<void()> fn;
    LockedEventRoutine locked = nullptr;
    void* arg = nullptr;
    uint64_t when = 0;
    // A board's event or a timer's expiry: it touches only the device and
    // the dispatcher, never a driver's lock, so a stalling thread (which
    // may hold one) can run it in the context's place.
    bool inlineSafe = false;
};

struct ClockState {
    bool running = false;
    bool stopping = false;
    uint64_t epoch = 0;
    int runningThreads = 0;
    std::set<std::pair<uint64_t, ClockEventId>> order;
    std::unordered_map<ClockEventId, Event> events;
    ClockEventId nextId = 1;
    std::multimap<uint64_t, KTHREAD*> deadlines;
    std::vector<KTHREAD*> idleWaiters;
    std::vector<KTHREAD*> spinners;  // uncounted in SpinBlockBegin
    std::condition_variable contextCv;
    std::thread context;
    bool contextParked = false;  // the context waits for a kick, nothing in hand
    uint64_t runningDue = ki::NoDeadline;  // the time of the event the context runs, until it stalls
    std::multiset<uint64_t> stallEnds;     // real clock under Wait: where the threads' stalls end
    bool inlineBusy = false;     // a stalling thread runs an event in its place
    // Real clock under Wait: the client threads the machine woke and the
    // host has not yet run, by their serving thread: the machine time of
    // the wake, and the wall time past which it is no longer waited for.
    struct ClientHold {
        uint64_t at;
        int64_t wallLimit;
    };
    std::unordered_map<KTHREAD*, ClientHold> clientHolds;
    int contextStalls = 0;  // real clock: the interrupt context stalls (time must pass)
    // Real clock: since when an interrupt has waited for its routine (due,
    // or its lock held by a thread), or NoDeadline.
    uint64_t interruptHeldSince = ki::NoDeadline;
};

// Never destroyed: threads may still touch it while the process exits.
// Inline: a stall asks for it several times, and a stall is on every
// programmed board access.
[[gnu::always_inline]] inline ClockState& S()
{
    static ClockState* state = new ClockState;
    return *state;
}

std::atomic<int>& g_mode = nt::clock_state::Mode;
std::atomic<bool> g_running{false};
std::atomic<uint64_t>& g_virtualNow = nt::clock_state::VirtualNow;
std::atomic<int64_t> g_realBase{0};  // steady-clock ns at machine time 0
std::atomic<uint64_t> g_frozenNow{0};  // real time at the last stop
std::atomic<int> g_lateHost{static_cast<int>(nt::LateHost::Wait)};
// Real time under LateHost::Wait: the machine's time is the steady clock
// since g_realBase, but never past g_realCap (the earliest event not yet run,
// and the slack). The pair is written under the dispatcher lock inside an
// odd g_realSeq and read lock-free, so a reader never mixes two moments of
// it and time never goes back.
std::atomic<uint32_t> g_realSeq{0};
std::atomic<uint64_t> g_realCap{ki::NoDeadline};
std::atomic<uint64_t> g_hostLag{0};  // machine ns stood still for the host (virtual holds too)
std::atomic<uint64_t> g_clientLag{0};  // of it, for client threads the machine woke
std::atomic<bool> g_capForClient{false};  // the cap is a woken client thread's, not an event's
std::atomic<uint64_t> g_holdNs{0};   // real clock: the context sleeps this long before its next step

int64_t SteadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

// A short stall spins as a processor does. A yield would not do: on a
// loaded host the scheduler puts a yielding thread behind every other, and
// the microsecond stalls of a board access then cost the host's context a
// timeslice each.
void SpinFor(uint64_t ns)
{
    const int64_t until = SteadyNs() + static_cast<int64_t>(std::max<uint64_t>(ns, 1000));
    while (SteadyNs() < until) __builtin_ia32_pause();
}

bool IsVirtual() { return g_mode.load(std::memory_order_relaxed) == static_cast<int>(ClockMode::Virtual); }

bool Waits() { return g_lateHost.load(std::memory_order_relaxed) == static_cast<int>(nt::LateHost::Wait); }

// The real clock's two readings at one moment: the steady clock since the
// base, and the cap the machine's time may not pass.
struct RealReading {
    uint64_t free;
    uint64_t cap;
    bool forClient;
    uint64_t hostLag;    // the lag counted up to the cap's last move
    uint64_t clientLag;  // of it, the clients' share
};

RealReading ReadReal()
{
    for (;;) {
        const uint32_t seq = g_realSeq.load(std::memory_order_acquire);
        const int64_t base = g_realBase.load(std::memory_order_relaxed);
        const uint64_t cap = g_realCap.load(std::memory_order_relaxed);
        const bool forClient = g_capForClient.load(std::memory_order_relaxed);
        const uint64_t hostLag = g_hostLag.load(std::memory_order_relaxed);
        const uint64_t clientLag = g_clientLag.load(std::memory_order_relaxed);
        const uint64_t free = static_cast<uint64_t>(SteadyNs() - base);
        std::atomic_thread_fence(std::memory_order_acquire);
        if ((seq & 1) == 0 && g_realSeq.load(std::memory_order_relaxed) == seq)
            return {free, cap, forClient, hostLag, clientLag};
    }
}

// Moves the real clock's cap to 'wanted' (never below the time already
// read). If the machine's time stood at the old cap, the host was behind:
// the wall time it stood there is the host's lag, and the machine's time
// goes on from where it stood. 'forClient': the new cap waits for a client
// thread, not for an event, and the time stood there is the clients' share.
void SetCapLocked(uint64_t wanted, bool forClient)
{
    const uint32_t seq = g_realSeq.load(std::memory_order_relaxed);
    g_realSeq.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    const int64_t wall = SteadyNs();
    const uint64_t cap = g_realCap.load(std::memory_order_relaxed);
    uint64_t now = static_cast<uint64_t>(wall - g_realBase.load(std::memory_order_relaxed));
    if (now > cap) {
        g_realBase.store(wall - static_cast<int64_t>(cap), std::memory_order_relaxed);
        g_hostLag.fetch_add(now - cap, std::memory_order_relaxed);
        if (g_capForClient.load(std::memory_order_relaxed)) g_clientLag.fetch_add(now - cap, std::memory_order_relaxed);
        now = cap;
    }
    g_realCap.store(std::max(wanted, now), std::memory_order_relaxed);
    g_capForClient.store(forClient, std::memory_order_relaxed);
    g_realSeq.store(seq + 2, std::memory_order_release);
}

// Under Wait, while an interrupt waits for its routine: the machine time no
// later event may run before it, the time it was raised or, where a thread
// or the context stalls (a lock's holder may), that stall's end. NoDeadline
// when none waits.
uint64_t HeldInterruptLimitLocked()
{
    const ClockState& s = S();
    if (s.interruptHeldSince == NoDeadline || !Waits()) return NoDeadline;
    return s.stallEnds.empty() ? s.interruptHeldSince : std::max(s.interruptHeldSince, *s.stallEnds.begin());
}

// After a change to the pending events or the woken client threads: under
// Wait, the machine's real time may run only the slack past the earliest of
// them until the context has run it, or the host the client thread.
void RecapLocked(const std::set<std::pair<uint64_t, ClockEventId>>& order, uint64_t runningDue)
{
    if (IsVirtual() || !Waits() || !g_running.load(std::memory_order_relaxed)) return;
    const uint64_t event = std::min(runningDue, order.empty() ? NoDeadline : order.begin()->first);
    // A stall spins until the machine's time has passed it, on the context
    // or on a thread that may hold the lock the context or a client's
    // request waits for: it is never held up for a client.
    uint64_t client = NoDeadline;
    if (S().stallEnds.empty() && S().contextStalls == 0)
        for (const auto& [thread, hold] : S().clientHolds) client = std::min(client, hold.at);
    // An interrupt not yet served is an event not yet run: a context or a
    // lock's holder the host keeps off the processor must not let the next
    // field begin before the routine of this one has run (on a processor
    // at the interrupt's level nothing takes the holder away). A stall runs
    // the machine's time to its end.
    const uint64_t heldLimit = HeldInterruptLimitLocked();
    uint64_t held = heldLimit;
    if (heldLimit != NoDeadline && heldLimit != S().interruptHeldSince)
        held = heldLimit > nt::kHostSlackNs ? heldLimit - nt::kHostSlackNs : 0;  // to the stall's end
    const uint64_t first = std::min({event, client, held});
    SetCapLocked(first >= NoDeadline - nt::kHostSlackNs ? NoDeadline : first + nt::kHostSlackNs,
                 client < std::min(event, held));
}

// Lets go of the client thread 't' serves, if the machine waits for it.
void DropClientHoldLocked(KTHREAD* t)
{
    ClockState& s = S();
    if (s.clientHolds.empty() || s.clientHolds.erase(t) == 0) return;
    RecapLocked(s.order, s.runningDue);
    KickContextLocked();
}

// Client threads not back within the bound are late on their own from now
// on. The wall time left until the next one's bound, or -1 for none.
int64_t ExpireClientHoldsLocked()
{
    ClockState& s = S();
    if (s.clientHolds.empty()) return -1;
    const int64_t wall = SteadyNs();
    int64_t left = -1;
    const size_t before = s.clientHolds.size();
    for (auto it = s.clientHolds.begin(); it != s.clientHolds.end();) {
        if (it->second.wallLimit <= wall) {
            it = s.clientHolds.erase(it);
            continue;
        }
        const int64_t l = it->second.wallLimit - wall;
        left = left < 0 ? l : std::min(left, l);
        ++it;
    }
    if (s.clientHolds.size() != before) RecapLocked(s.order, s.runningDue);
    return left;
}

[[gnu::always_inline]] inline bool CountedLocked(KTHREAD* t) { return S().running && t->ClockEpoch == S().epoch; }

[[gnu::always_inline]] inline void EnterLocked(KTHREAD* t)
{
    ClockState& s = S();
    if (!s.running || OnInterruptContext || t->ClockEpoch == s.epoch) return;
    t->ClockEpoch = s.epoch;
    s.runningThreads++;
}

void WakeDueLocked(uint64_t now)
{
    auto& deadlines = S().deadlines;
    while (!deadlines.empty() && deadlines.begin()->first <= now) {
        KTHREAD* t = deadlines.begin()->second;
        t->Blocker.timedOut = true;
        WakeLocked(t);
    }
}

// Real time, once the interrupts and DPCs have run: wakes the threads whose
// wait ended by 'now' and before the first event still to run. A host that
// falls behind runs events late; a field that came before a wait's end must
// still end that wait, as it does on the virtual clock, and not lose to the
// time-out.
void WakeDueInOrderLocked(uint64_t now)
{
    ClockState& s = S();
    const uint64_t firstEvent = s.order.empty() ? NoDeadline : s.order.begin()->first;
    if (firstEvent == 0) return;
    WakeDueLocked(std::min(now, firstEvent - 1));
}

[[gnu::always_inline]] inline uint64_t NextDeadlineLocked()
{
    ClockState& s = S();
    uint64_t next = NoDeadline;
    if (!s.order.empty()) next = s.order.begin()->first;
    if (!s.deadlines.empty() && s.deadlines.begin()->first < next) next = s.deadlines.begin()->first;
    return next;
}

// The earliest time anything may be due (an event, a thread's deadline),
// never later than the truth: lowered as things are added and brought up
// to date as they go, all under the dispatcher lock. A stall on the
// interrupt context that ends before it has nothing to run and moves
// virtual time without the lock, inline in the driver (StallWithNothingDue):
// a programmed board access stalls once or twice, and most of its stalls
// have nothing due.
std::atomic<uint64_t>& g_nextDue = nt::clock_state::NextDue;

[[gnu::always_inline]] inline void DueAtLocked(uint64_t when)
{
    if (when < g_nextDue.load(std::memory_order_relaxed)) g_nextDue.store(when, std::memory_order_release);
}

[[gnu::always_inline]] inline void RefreshNextDueLocked()
{
    g_nextDue.store(NextDeadlineLocked(), std::memory_order_release);
}

[[noreturn]] void ContextFailed(const char* what)
{
    std::fprintf(stderr, "machine clock: the interrupt context stopped: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

// The machine time of what the calling thread runs for the machine (a due
// event, a DPC), or NoDeadline: a signal it gives belongs to that time
// (ki::SignalTimeLocked).
thread_local uint64_t t_runningEventDue = ki::NoDeadline;

struct RunningEvent {
    explicit RunningEvent(uint64_t when) : outer(t_runningEventDue) { t_runningEventDue = when; }
    ~RunningEvent() { t_runningEventDue = outer; }
    RunningEvent(const RunningEvent&) = delete;
    RunningEvent& operator=(const RunningEvent&) = delete;
    uint64_t outer;
};

// Runs the earliest event due at or before 'limit'; false when none is.
// Plain events run without the lock at DISPATCH_LEVEL.
bool RunDueEventLocked(Guard& lock, uint64_t limit)
{
    ClockState& s = S();
    if (s.order.empty() || s.order.begin()->first > limit) return false;
    auto [when, id] = *s.order.begin();
    s.order.erase(s.order.begin());
    RefreshNextDueLocked();
    auto node = s.events.extract(id);
    Event& e = node.mapped();
    if (IsVirtual() && when > g_virtualNow.load(std::memory_order_relaxed)) g_virtualNow.store(when);
    RunningEvent running(when);
    if (e.locked) {
        RecapLocked(s.order, s.runningDue);
        e.locked(e.arg, id);
        return true;
    }
    // While it runs, the machine's time waits for it as for one pending (a
    // slow host's model work is not the machine's time), unless it stalls.
    const uint64_t outer = s.runningDue;
    s.runningDue = std::min(outer, when);
    RecapLocked(s.order, s.runningDue);
    std::function<void()> fn = std::move(e.fn);
    lock.unlock();
    KIRQL saved = CurrentIrql;
    CurrentIrql = DISPATCH_LEVEL;
    fn();
    CurrentIrql = saved;
    lock.lock();
    s.runningDue = outer;
    RecapLocked(s.order, s.runningDue);
    return true;
}

void ParkLocked(Guard& lock)
{
    ClockState& s = S();
    s.contextParked = true;
    s.contextCv.wait(lock);
    s.contextParked = false;
}

void ContextMain()
{
    ntfpu::StartThread();  // interrupts and DPCs round as on an NT processor
    OnInterruptContext = true;
    CurrentIrql = DISPATCH_LEVEL;
    Current();
    ClockState& s = S();
    Guard lock(DispatcherLock);
    try {
        while (!s.stopping) {
            if (s.inlineBusy) {
                ParkLocked(lock);
                continue;
            }
            if (const uint64_t hold = g_holdNs.exchange(0); hold != 0) {
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::nanoseconds(hold));
                lock.lock();
                continue;
            }
            uint64_t now = nt::ClockNow();
            bool virtualTime = IsVirtual();
            // Time that jumped (a host held under Strict) first ends the
            // waits whose time-out came before the first event it passed;
            // the interrupts and DPCs an event already passed caused come
            // first, as they belong to that event's time.
            if (virtualTime && now > 0 && !InterruptDeliverableLocked() && !DpcQueuedLocked())
                WakeDueInOrderLocked(now - 1);
            // Real time: the interrupts and DPCs an event caused run before
            // the next event. On a host that falls behind, events are always
            // due, and taking them first would starve the interrupts for good.
            if (virtualTime && RunDueEventLocked(lock, now)) continue;
            if (InterruptDeliverableLocked()) {
                DeliverInterruptLocked(lock);
                continue;
            }
            if (DpcQueuedLocked()) {
                RunDpcLocked(lock);
                continue;
            }
            if (!virtualTime) {
                const uint64_t reached = std::min(now, HeldInterruptLimitLocked());
                WakeDueInOrderLocked(reached);
                if (RunDueEventLocked(lock, reached)) continue;
            }
            uint64_t next = NextDeadlineLocked();
            if (virtualTime) {
                // Everything due at this time has run; threads whose time
                // has come resume only now, so they see its effects.
                WakeDueLocked(now);
                if (s.runningThreads == 0) {
                    if (!s.idleWaiters.empty()) {
                        std::vector<KTHREAD*> idle;
                        idle.swap(s.idleWaiters);
                        for (KTHREAD* t : idle) WakeLocked(t);
                        continue;
                    }
                    next = NextDeadlineLocked();
                    if (next != NoDeadline) {
                        if (next > now) g_virtualNow.store(next);
                        continue;
                    }
                }
                ParkLocked(lock);
            } else {
                // While time stands for a client thread, nothing comes due
                // before its serving thread lets go (which kicks) or its
                // bound passes.
                const int64_t bound = ExpireClientHoldsLocked();
                const RealReading r = ReadReal();
                if (bound >= 0 && r.forClient && r.free >= r.cap && next > r.cap)
                    next = NoDeadline;
                if (next == NoDeadline && bound < 0) {
                    s.contextCv.wait(lock);
                } else {
                    // An event already due waits for a held interrupt:
                    // the holder's release kicks, its stall moves the limit.
                    uint64_t wait = next == NoDeadline ? NoDeadline : next > now ? next - now : 200000;
                    if (bound >= 0) wait = std::min<uint64_t>(wait, static_cast<uint64_t>(bound));
                    s.contextCv.wait_for(lock, std::chrono::nanoseconds(wait));
                }
            }
        }
    } catch (const KeBugCheckError& e) {
        char text[96];
        std::snprintf(text, sizeof text, "bug check 0x%08X", static_cast<unsigned>(e.code));
        ContextFailed(text);
    } catch (const std::exception& e) {
        ContextFailed(e.what());
    }
}

nt::ClockEventId ScheduleEvent(uint64_t when, std::function<void()> fn, bool inlineSafe)
{
    ClockState& s = S();
    Guard lock(DispatcherLock);
    ClockEventId id = s.nextId++;
    Event& e = s.events[id];
    e.fn = std::move(fn);
    e.when = when;
    e.inlineSafe = inlineSafe;
    s.order.emplace(when, id);
    DueAtLocked(when);
    RecapLocked(s.order, s.runningDue);
    // A stalling thread that runs events itself sees this one in time; the
    // context is kicked only when it is the one to run it.
    if (!s.inlineBusy) KickContextLocked();
    return id;
}

// Whether 't' may move time itself: the context would move it now, but for
// 't' being counted as running, and would run nothing before.
[[gnu::always_inline]] inline bool MayMoveTimeLocked(KTHREAD* t)
{
    ClockState& s = S();
    return s.running && !s.stopping && IsVirtual() && s.contextParked && CountedLocked(t) &&
           s.runningThreads == 1 && s.idleWaiters.empty() && !InterruptDeliverableLocked() && !DpcQueuedLocked();
}

// Moves virtual time to 'target' on the stalling thread 't', running the
// events due meanwhile as the context would; false as soon as something
// else must run first (another thread's wait ends, an event that is not
// safe here, an interrupt or DPC an event caused): the caller then blocks
// until 'target' and the context carries on from where this stopped.
bool MoveTimeInlineLocked(Guard& lock, KTHREAD* t, uint64_t target)
{
    ClockState& s = S();
    for (;;) {
        if (!MayMoveTimeLocked(t)) return false;
        uint64_t next = NextDeadlineLocked();
        if (next > target) {
            g_virtualNow.store(target);
            return true;
        }
        if (s.order.empty() || s.order.begin()->first != next) return false;  // a wait ends first
        if (!s.events.at(s.order.begin()->second).inlineSafe) return false;
        // The board's work, not the stalling routine's: kept apart as a
        // stall on the interrupt context keeps it.
        const uint64_t started = ThreadCpuNs();
        const uint64_t modelBefore = AccessModelCpuNs;
        s.inlineBusy = true;
        RunDueEventLocked(lock, next);
        s.inlineBusy = false;
        StallEventCpuNs += ThreadCpuNs() - started;
        AccessModelCpuNs = modelBefore;  // the event's whole run is counted just above
    }
}

// A stall's start and end move the point time may run to only while a
// client thread or an unserved interrupt holds it.
void RecapWhileHeldLocked(ClockState& s)
{
    if (!s.clientHolds.empty() || s.interruptHeldSince != NoDeadline) RecapLocked(s.order, s.runningDue);
}

}  // namespace

namespace ki {

bool ClockRunningLocked() { return S().running; }

uint64_t SignalTimeLocked()
{
    if (t_runningEventDue != NoDeadline) return t_runningEventDue;
    if (OnInterruptContext || !S().running) return 0;
    return nt::ClockNow();
}

uint64_t MachineSettledBeforeLocked()
{
    ClockState& s = S();
    if (!s.running) return NoDeadline;
    // An interrupt not yet served (or serving now) may still signal at the
    // time of what raised it.
    uint64_t settled = std::min({s.runningDue, EarliestQueuedDpcLocked(), EarliestInterruptCauseLocked()});
    if (!s.order.empty()) settled = std::min(settled, s.order.begin()->first);
    return settled;
}

uint64_t SwapSignalTime(uint64_t at)
{
    const uint64_t outer = t_runningEventDue;
    t_runningEventDue = at;
    return outer;
}

void ClockInterruptsHeldLocked(uint64_t since)
{
    ClockState& s = S();
    if (!s.running || IsVirtual()) since = NoDeadline;
    if (since == s.interruptHeldSince) return;
    s.interruptHeldSince = since;
    RecapLocked(s.order, s.runningDue);
}

// The context never needs a kick of its own (a DPC its interrupt routine
// queued, a device's event set from a routine it runs): it looks at its
// work again before it waits.
void KickContextLocked()
{
    if (!OnInterruptContext) S().contextCv.notify_one();
}

void BlockLocked(Guard& lock, KTHREAD* t, uint64_t deadline)
{
    ClockState& s = S();
    Blocker& b = t->Blocker;
    EnterLocked(t);
    // A serving thread that waits again has had its turn.
    if (b.servesClient) DropClientHoldLocked(t);
    // On the host's clock a time already past still waits its turn: the
    // context ends it once what was due before it has run (a thread the host
    // kept from running must not see a time-out the machine has not reached).
    if (deadline != NoDeadline && deadline <= nt::ClockNow() && (IsVirtual() || !s.running)) {
        b.timedOut = true;
        return;
    }
    b.blocked = true;
    b.timedOut = false;
    b.counted = CountedLocked(t);
    if (b.counted) s.runningThreads--;
    if (s.running) {
        bool earliest = false;
        if (deadline != NoDeadline) {
            b.deadline = s.deadlines.emplace(deadline, t);
            DueAtLocked(deadline);
            b.hasDeadline = true;
            earliest = b.deadline == s.deadlines.begin();
        }
        // The context only cares when time may move (virtual: nobody runs)
        // or when it must wake sooner than it planned (real).
        if (IsVirtual() ? s.runningThreads == 0 : earliest) KickContextLocked();
    }
    while (b.blocked) {
        if (!s.running && deadline != NoDeadline) {
            // No clock to move time: fall back to the host's.
            uint64_t now = nt::ClockNow();
            auto wait = std::chrono::nanoseconds(deadline > now ? deadline - now : 0);
            if (b.cv.wait_for(lock, wait) == std::cv_status::timeout && b.blocked) {
                b.timedOut = true;
                WakeLocked(t);
            }
        } else {
            b.cv.wait(lock);
        }
    }
}

void WakeLocked(KTHREAD* t)
{
    Blocker& b = t->Blocker;
    if (!b.blocked) return;
    b.blocked = false;
    // A client thread's wait ended here: the machine's time waits for the
    // host to run it, from the wait's own end (a time-out's deadline).
    if (b.servesClient && !IsVirtual() && Waits() && S().running) {
        uint64_t at = nt::ClockNow();
        if (b.hasDeadline && b.timedOut) at = std::min(at, b.deadline->first);
        S().clientHolds[t] = {at, SteadyNs() + static_cast<int64_t>(nt::kClientWaitBoundNs)};
        RecapLocked(S().order, S().runningDue);
        KickContextLocked();
    }
    if (b.hasDeadline) {
        S().deadlines.erase(b.deadline);
        b.hasDeadline = false;
        RefreshNextDueLocked();
    }
    if (b.counted && CountedLocked(t)) S().runningThreads++;
    b.cv.notify_one();
}

void RegisterNewThreadLocked(KTHREAD* t)
{
    ClockState& s = S();
    if (!s.running) return;
    t->ClockEpoch = s.epoch;
    s.runningThreads++;
}

bool CountInterruptLockHolder()
{
    if (OnInterruptContext || !IsVirtual()) return false;
    KTHREAD* t = Current();
    ClockState& s = S();
    Guard lock(DispatcherLock);
    if (!s.running || CountedLocked(t)) return false;
    EnterLocked(t);
    return true;
}

void UncountInterruptLockHolder()
{
    KTHREAD* t = Current();
    Guard lock(DispatcherLock);
    LeaveLocked(t);
}

void LeaveLocked(KTHREAD* t)
{
    if (t->Blocker.servesClient) DropClientHoldLocked(t);
    if (CountedLocked(t) && !t->Blocker.blocked && !t->Blocker.spinning) {
        if (--S().runningThreads == 0) KickContextLocked();
    }
    t->ClockEpoch = 0;
}

ClockEventId ScheduleLocked(uint64_t when, LockedEventRoutine routine, void* arg)
{
    ClockState& s = S();
    ClockEventId id = s.nextId++;
    Event& e = s.events[id];
    e.locked = routine;
    e.arg = arg;
    e.when = when;
    e.inlineSafe = true;
    s.order.emplace(when, id);
    DueAtLocked(when);
    RecapLocked(s.order, s.runningDue);
    KickContextLocked();
    return id;
}

bool CancelLocked(ClockEventId id)
{
    ClockState& s = S();
    auto it = s.events.find(id);
    if (it == s.events.end()) return false;
    s.order.erase({it->second.when, id});
    s.events.erase(it);
    RefreshNextDueLocked();
    RecapLocked(s.order, s.runningDue);
    return true;
}

// Time passes inline on the interrupt context (a stall inside an ISR or a
// DPC): due hardware events run, interrupts are not re-entered. No lock.
// The events' CPU time is kept apart from the routine's: on a real machine
// the board does that work itself while the processor spins.
[[gnu::always_inline]] inline void StallOnContext(uint64_t ns)
{
    if (IsVirtual()) {
        if (StallWithNothingDue(ns)) return;
        Guard lock(DispatcherLock);
        ClockState& s = S();
        uint64_t target = g_virtualNow.load() + ns;
        if (!s.order.empty() && s.order.begin()->first <= target) {
            const uint64_t started = ThreadCpuNs();
            const uint64_t modelBefore = AccessModelCpuNs;
            while (!s.order.empty() && s.order.begin()->first <= target && RunDueEventLocked(lock, target))
                WakeDueLocked(g_virtualNow.load());
            StallEventCpuNs += ThreadCpuNs() - started;
            AccessModelCpuNs = modelBefore;
        }
        if (g_virtualNow.load() < target) g_virtualNow.store(target);
        if (!s.deadlines.empty() && s.deadlines.begin()->first <= target) WakeDueLocked(target);
        return;
    }
    // Real time. Waits that end meanwhile end once the routine and the DPCs
    // are done (the DPC that satisfies one may already be queued). A stall
    // inside an event needs the machine's time to pass that event's.
    Guard lock(DispatcherLock);
    struct ContextStall {
        ContextStall()
        {
            S().contextStalls++;
            if (S().runningDue != NoDeadline || !S().clientHolds.empty()) {
                S().runningDue = NoDeadline;
                RecapLocked(S().order, NoDeadline);
            }
        }
        ~ContextStall()  // the lock is held again at every return
        {
            if (--S().contextStalls == 0 && !S().clientHolds.empty()) RecapLocked(S().order, S().runningDue);
        }
    } stalling;
    uint64_t target = nt::ClockNow() + ns;
    // Its end is noted as a thread's stall is: an interrupt waiting for its
    // routine meanwhile lets the machine's time run that far.
    struct StallEnd {
        std::multiset<uint64_t>::iterator note;
        explicit StallEnd(uint64_t end) : note(S().stallEnds.insert(end)) { RecapLocked(S().order, S().runningDue); }
        ~StallEnd()  // the lock is held again at every return
        {
            S().stallEnds.erase(note);
            RecapLocked(S().order, S().runningDue);
        }
    } stallEnd(target);
    for (;;) {
        uint64_t now = nt::ClockNow();
        // Only events of the stall's own span: on a host that is behind,
        // later events are due too and would never let the stall end.
        ClockState& s = S();
        if (!s.order.empty() && s.order.begin()->first <= std::min(now, target)) {
            const uint64_t started = ThreadCpuNs();
            const uint64_t modelBefore = AccessModelCpuNs;
            RunDueEventLocked(lock, std::min(now, target));
            StallEventCpuNs += ThreadCpuNs() - started;
            AccessModelCpuNs = modelBefore;
            continue;
        }
        if (now >= target) return;
        uint64_t until = s.order.empty() ? target : std::min(target, s.order.begin()->first);
        lock.unlock();
        if (until - now > 50000)
            std::this_thread::sleep_for(std::chrono::nanoseconds(until - now));
        else
            SpinFor(until - now);
        lock.lock();
    }
}

// A stall of any other thread (no lock). Virtual time: while the thread is
// the only machine thread running and the context is idle, it moves time
// itself and runs the board events and timer expiries due meanwhile, as the
// context would have; otherwise it sleeps on the clock until its end. Real
// time: it spins until the time has passed.
[[gnu::always_inline]] inline void StallThread(KTHREAD* t, uint64_t ns)
{
    Guard lock(DispatcherLock);
    ClockState& s = S();
    if (!s.running) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
        return;
    }
    if (!IsVirtual()) {
        // A stall is a stall: the thread spins on the machine's clock (which
        // waits for a late host as every wait does), and the context keeps
        // running the board meanwhile. Its end is noted: a context spinning
        // on a lock this thread holds lets time run that far, and no further.
        const uint64_t end = nt::ClockNow() + ns;
        const bool noted = Waits();
        const auto note = noted ? s.stallEnds.insert(end) : s.stallEnds.end();
        if (noted) RecapWhileHeldLocked(s);
        lock.unlock();
        for (uint64_t now = nt::ClockNow(); now < end; now = nt::ClockNow()) {
            if (end - now > 200000)
                std::this_thread::sleep_for(std::chrono::nanoseconds(end - now - 100000));
            else
                SpinFor(end - now);
        }
        if (noted) {
            lock.lock();
            s.stallEnds.erase(note);
            RecapWhileHeldLocked(s);
        }
        return;
    }
    EnterLocked(t);
    uint64_t deadline = g_virtualNow.load(std::memory_order_relaxed) + ns;
    if (MoveTimeInlineLocked(lock, t, deadline)) return;
    // Whatever ran inline may have left the context work it was not kicked for.
    KickContextLocked();
    while (nt::ClockNow() < deadline && s.running) BlockLocked(lock, t, deadline);
}

bool SpinBlockBegin(PKSPIN_LOCK lock)
{
    KTHREAD* t = Current();
    Guard guard(DispatcherLock);
    if (!CountedLocked(t) || t->Blocker.blocked) return false;
    if (t->Blocker.spinning) return true;
    // Paired with the release's store-then-look (ReleaseSpinRaw): either
    // that release sees this spinner and counts it again, or this sees the
    // lock free and the thread stays counted.
    SpinnersUncounted.fetch_add(1, std::memory_order_seq_cst);
    if (__atomic_load_n(lock, __ATOMIC_SEQ_CST) == 0) {
        SpinnersUncounted.fetch_sub(1, std::memory_order_seq_cst);
        return true;
    }
    ClockState& s = S();
    t->Blocker.spinning = true;
    s.spinners.push_back(t);
    if (--s.runningThreads == 0) KickContextLocked();
    return true;
}

void SpinBlockEnd()
{
    KTHREAD* t = Current();
    if (!t->Blocker.spinning) return;  // only this thread sets it
    Guard guard(DispatcherLock);
    if (!t->Blocker.spinning) return;
    ClockState& s = S();
    std::erase(s.spinners, t);
    SpinnersUncounted.fetch_sub(1, std::memory_order_seq_cst);
    t->Blocker.spinning = false;
    if (CountedLocked(t)) s.runningThreads++;
}

void RecountSpinners()
{
    Guard guard(DispatcherLock);
    ClockState& s = S();
    for (KTHREAD* t : s.spinners) {
        t->Blocker.spinning = false;
        if (CountedLocked(t)) s.runningThreads++;
    }
    SpinnersUncounted.fetch_sub(static_cast<int>(s.spinners.size()), std::memory_order_seq_cst);
    s.spinners.clear();
}

void ContextSpinStep()
{
    // Real time: the holder of the lock goes on by itself (a stall spins on
    // the machine's clock; a holder cannot wait). The context runs no event
    // while it spins, so the machine's time must not wait for one where the
    // holder stalls: it runs to the earliest stall's end (the holder's among
    // them), no further, so a holder the host keeps away is the host's lag
    // and not machine time. Waits that end meanwhile end once the context is
    // back at its loop: the DPC or the event that satisfies one may be the
    // next thing it runs.
    if (!IsVirtual() && Waits()) {
        Guard lock(DispatcherLock);
        ClockState& s = S();
        if (s.running && !s.stallEnds.empty() &&
            g_realCap.load(std::memory_order_relaxed) < *s.stallEnds.begin()) {
            s.runningDue = NoDeadline;
            SetCapLocked(*s.stallEnds.begin(), false);
        }
    }
    if (IsVirtual()) {
        Guard lock(DispatcherLock);
        ClockState& s = S();
        if (s.running && s.runningThreads == 0) {
            uint64_t next = NextDeadlineLocked();
            if (next != NoDeadline) {
                if (!s.order.empty() && s.order.begin()->first == next) {
                    RunDueEventLocked(lock, next);
                } else if (next > g_virtualNow.load()) {
                    g_virtualNow.store(next);
                }
                WakeDueLocked(g_virtualNow.load());
            }
        }
    }
    std::this_thread::yield();
}

uint64_t DeadlineFromTimeout(LONGLONG timeout)
{
    uint64_t now = nt::ClockNow();
    if (timeout == 0) return now;
    if (timeout < 0) {
        uint64_t units = timeout == INT64_MIN ? static_cast<uint64_t>(INT64_MAX) : static_cast<uint64_t>(-timeout);
        if (units > (NoDeadline - 1 - now) / 100) return NoDeadline - 1;
        return now + units * 100;
    }
    LONGLONG boot = BootSystemTime.load(std::memory_order_relaxed);
    if (timeout <= boot) return 0;
    uint64_t units = static_cast<uint64_t>(timeout - boot);
    if (units > (NoDeadline - 1) / 100) return NoDeadline - 1;
    return units * 100;
}

}  // namespace ki

namespace nt {

namespace clock_state {
std::atomic<int> Mode{static_cast<int>(ClockMode::Virtual)};
std::atomic<uint64_t> VirtualNow{0};
std::atomic<uint64_t> NextDue{ki::NoDeadline};
}  // namespace clock_state

uint64_t ClockRealNow()
{
    if (!g_running.load(std::memory_order_acquire)) return g_frozenNow.load(std::memory_order_relaxed);
    const RealReading r = ReadReal();
    return std::min(r.free, r.cap);
}

ClockMode ClockGetMode() { return static_cast<ClockMode>(g_mode.load()); }

LateHost ClockGetLateHost() { return static_cast<LateHost>(g_lateHost.load()); }

// The lag counted so far and the time standing now are read as one
// reading: a cap that moves between them counts what stood into the total
// and moves the base, and read apart the stretch would be counted in
// neither.
uint64_t ClockHostLag()
{
    if (IsVirtual() || !g_running.load(std::memory_order_acquire)) return g_hostLag.load();
    const RealReading r = ReadReal();
    return r.hostLag + (r.free > r.cap ? r.free - r.cap : 0);  // standing now, for its host
}

uint64_t ClockClientLag()
{
    if (IsVirtual() || !g_running.load(std::memory_order_acquire)) return g_clientLag.load();
    const RealReading r = ReadReal();
    return r.clientLag + (r.forClient && r.free > r.cap ? r.free - r.cap : 0);
}

void ClockServeClient(bool serving)
{
    KTHREAD* t = Current();
    Guard lock(DispatcherLock);
    if (!serving) DropClientHoldLocked(t);
    t->Blocker.servesClient = serving;
}

void ClockClientRan()
{
    KTHREAD* t = Current();
    if (!t->Blocker.servesClient) return;  // only this thread sets it
    Guard lock(DispatcherLock);
    DropClientHoldLocked(t);
}

void ClockHoldHost(uint64_t ns)
{
    ClockState& s = S();
    Guard lock(DispatcherLock);
    if (!s.running || ns == 0) return;
    if (!IsVirtual()) {
        g_holdNs.fetch_add(ns);
        KickContextLocked();
    } else if (Waits()) {
        g_hostLag.fetch_add(ns);
    } else {
        g_virtualNow.fetch_add(ns);
        KickContextLocked();
    }
}

bool ClockRunning() { return g_running.load(); }

void ClockStart(ClockMode mode, LateHost lateHost)
{
    KTHREAD* self = Current();
    ClockState& s = S();
    Guard lock(DispatcherLock);
    if (s.running) return;
    g_mode.store(static_cast<int>(mode));
    g_lateHost.store(static_cast<int>(lateHost));
    g_virtualNow.store(0);
    g_hostLag.store(0);
    g_clientLag.store(0);
    g_capForClient.store(false);
    s.clientHolds.clear();
    s.interruptHeldSince = NoDeadline;
    g_holdNs.store(0);
    g_realCap.store(NoDeadline);
    RefreshNextDueLocked();
    ResetRunTimes();
    g_realBase.store(SteadyNs());
    if (mode == ClockMode::Virtual) {
        BootSystemTime.store(VirtualBootSystemTime);
    } else {
        auto since1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        BootSystemTime.store(UnixEpochSystemTime + since1970 / 100);
    }
    s.epoch++;
    s.runningThreads = 0;
    s.stopping = false;
    s.running = true;
    g_running.store(true, std::memory_order_release);
    // The thread that boots the machine is its first machine thread, so
    // time does not run ahead while it sets the machine up.
    EnterLocked(self);
    s.context = std::thread(ContextMain);
}

void ClockStop()
{
    ClockState& s = S();
    Guard lock(DispatcherLock);
    if (!s.running || s.stopping) return;
    s.stopping = true;
    KickContextLocked();
    lock.unlock();
    s.context.join();
    lock.lock();
    g_frozenNow.store(ClockNow());
    s.clientHolds.clear();
    s.interruptHeldSince = NoDeadline;
    s.order.clear();
    s.events.clear();
    ForgetQueuedTimersLocked();
    RefreshNextDueLocked();
    ClearDpcQueueLocked();
    // Threads still sleeping on a deadline would never wake without the
    // clock: they time out now.
    while (!s.deadlines.empty()) {
        KTHREAD* t = s.deadlines.begin()->second;
        t->Blocker.timedOut = true;
        WakeLocked(t);
    }
    std::vector<KTHREAD*> idle;
    idle.swap(s.idleWaiters);
    for (KTHREAD* t : idle) WakeLocked(t);
    s.running = false;
    s.runningThreads = 0;
    g_running.store(false, std::memory_order_release);
}

ClockEventId ClockSchedule(uint64_t when, std::function<void()> fn) { return ScheduleEvent(when, std::move(fn), false); }

ClockEventId ClockScheduleHardware(uint64_t when, std::function<void()> fn)
{
    return ScheduleEvent(when, std::move(fn), true);
}

bool ClockCancel(ClockEventId id)
{
    Guard lock(DispatcherLock);
    return CancelLocked(id);
}

void ClockRunFor(uint64_t ns)
{
    if (OnInterruptContext) {
        StallOnContext(ns);
        return;
    }
    KTHREAD* t = Current();
    Guard lock(DispatcherLock);
    uint64_t deadline = ClockNow() + ns;
    while (ClockNow() < deadline) {
        bool wasRunning = S().running;
        BlockLocked(lock, t, deadline);
        if (!wasRunning || !S().running) break;
    }
}

void ClockRunUntilIdle()
{
    if (OnInterruptContext || !IsVirtual()) return;
    KTHREAD* t = Current();
    Guard lock(DispatcherLock);
    if (!S().running) return;
    S().idleWaiters.push_back(t);
    BlockLocked(lock, t, NoDeadline);
}

void ClockEnter()
{
    KTHREAD* t = Current();
    Guard lock(DispatcherLock);
    EnterLocked(t);
}

void ClockLeave()
{
    KTHREAD* t = Current();
    Guard lock(DispatcherLock);
    LeaveLocked(t);
}

void ClockKickInterruptContext()
{
    Guard lock(DispatcherLock);
    KickContextLocked();
}

bool ClockOnInterruptContext() { return OnInterruptContext; }

}  // namespace nt

// KeStallExecutionProcessor's stalls that have something due, or are not
// on the interrupt context.
void ki::StallExecutionProcessor(ULONG microseconds)
{
    if (microseconds == 0) return;
    uint64_t ns = static_cast<uint64_t>(microseconds) * 1000;
    if (ki::OnInterruptContext) {
        ki::StallOnContext(ns);
        return;
    }
    // The stalling thread may hold spin locks and be at device IRQL: time
    // passes all the same, as it would on a real processor.
    ki::StallThread(ki::Current(), ns);
}

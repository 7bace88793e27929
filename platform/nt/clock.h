// The machine clock and the machine's processor contexts.
//
// One clock drives everything time-related: kernel waits and timers,
// KeStallExecutionProcessor, the Win32 layer's Sleep and GetTickCount, and
// every timed event of the simulated hardware (field interrupts, bus busy
// times, drive latencies).
//
// Virtual mode (tests): time moves only when every machine thread is blocked
// (in a kernel wait, a stall, a delay or RunFor, or spinning on a spin lock
// its holder keeps through a stall) and nothing is left to run in
// the interrupt/DPC context; the clock then jumps to the earliest deadline
// (an event, a wait time-out, a stall's end) and runs what is due there. So
// a 3 s time-out costs no real time, and the same test always sees the same
// order of fields and time-outs.
//
// Real mode (the command-line front, the machine host): time is the host's
// monotonic clock since boot; events run when their time comes, and a wait's
// time-out ends it only once the events due before it (and the interrupts
// and DPCs they caused) have run. What a host that falls behind does to the
// machine is the clock's LateHost policy:
// - Wait (the default): the machine's time waits for its host, as an
//   emulator delivers late timer ticks instead of dropping them. Time never
//   runs more than kHostSlackNs past an event the interrupt context has not
//   yet run (or is running: a slow host's model work takes no machine
//   time, unless the event stalls), or past an interrupt raised and not yet
//   served (its routine may wait for a lock that a thread the host keeps
//   away holds: no later event runs before that routine); it stands there
//   until the host gets to it, and goes on from there. While the context spins on a lock, time
//   runs on to the end of a thread's stall (the lock's holder may be
//   stalling), no further. Every event runs in order and on time in machine
//   time, and the machine's clocks, waits and time-outs all run behind the
//   wall clock by the host's lag (ClockHostLag). A host that keeps up
//   changes nothing. A client thread of a machine host is part of the
//   machine: once the machine ended its wait (an object signalled, a
//   time-out come due), time runs at most the slack past that moment until
//   the host has run the thread, which its next request shows
//   (ClockServeClient); a client that does not come back within
//   kClientWaitBoundNs of wall time is late on its own from then on, so a
//   hung or dead client cannot stop the machine. What stood for clients is
//   counted apart (ClockClientLag). A client thread that runs and is slow
//   between its requests is the software's own lateness, as it is anywhere.
// - Strict: the machine keeps to the wall clock; a late host runs events
//   late, and the board's field clock passes the fields it was late for, as
//   it would a field interrupt nobody served.
//
// Hardware events and interrupt service routines run on one machine context
// thread ("the interrupt context"), which also drains the DPC queue at
// DISPATCH_LEVEL after the interrupts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace nt {

enum class ClockMode { Virtual, Real };

// What the machine does when its host falls behind its events (see above).
enum class LateHost { Wait, Strict };

// How far past an event not yet run the machine's time may go before it
// waits for its host: a host that keeps up wakes for its events well within
// it, and it stays far below a field, so no field is ever passed.
inline constexpr uint64_t kHostSlackNs = 2'000'000;

// How long, in wall time, the machine's time waits for a client thread it
// woke: far past what a loaded host's scheduler keeps a runnable thread
// waiting, far below what a person takes for a hung machine.
inline constexpr uint64_t kClientWaitBoundNs = 1'000'000'000;

using ClockEventId = uint64_t;

// The clock's own state, read by the inline ClockNow (clock.cpp owns it).
namespace clock_state {
extern std::atomic<int> Mode;             // a ClockMode
extern std::atomic<uint64_t> VirtualNow;  // machine ns, virtual mode
}  // namespace clock_state
uint64_t ClockRealNow();

// Nanoseconds since the machine booted. Inline: the board's units and every
// stall ask for it on each programmed access.
inline uint64_t ClockNow()
{
    if (clock_state::Mode.load(std::memory_order_relaxed) == static_cast<int>(ClockMode::Virtual))
        return clock_state::VirtualNow.load(std::memory_order_relaxed);
    return ClockRealNow();
}
ClockMode ClockGetMode();

// Starts the clock and the interrupt context (done by the machine at boot).
// The calling thread becomes the first machine thread, so virtual time does
// not run ahead while it sets the machine up. Stopping joins the context
// thread; events still scheduled and queued DPCs are dropped, and threads
// sleeping until a time wake as timed out.
void ClockStart(ClockMode mode, LateHost lateHost = LateHost::Wait);
void ClockStop();
bool ClockRunning();
LateHost ClockGetLateHost();

// Nanoseconds the machine's time has stood still since boot while its host
// caught up (LateHost::Wait): the machine's clock is this far behind the
// wall clock. Zero under Strict.
uint64_t ClockHostLag();
// The part of ClockHostLag the machine's time stood for client threads it
// woke and the host had not yet run.
uint64_t ClockClientLag();

// For the machine host's thread that serves one client thread: ClockServeClient
// (true) marks the calling thread so that each wake the machine gives it
// (the end of a wait or delay it serves) holds the machine's time for the
// client thread; ClockClientRan says that client thread came back (its next
// request arrived, or it is gone) and lets time go on. The hold also ends
// when the serving thread waits again, or after kClientWaitBoundNs.
// ClockServeClient(false) ends the marking (and any hold).
void ClockServeClient(bool serving);
void ClockClientRan();

// Fault: the host falls 'ns' behind the machine's events, as a busy or
// stopped host does (its interrupt context held back that long). On the
// virtual clock: under Wait the machine's time stands while the wall clock
// moves on by 'ns' (ClockHostLag grows by 'ns'); under Strict the machine's
// time jumps 'ns' and the events due meanwhile run late, in order. On the
// real clock the interrupt context sleeps 'ns' before its next step.
void ClockHoldHost(uint64_t ns);

// Runs 'fn' on the interrupt context at machine time 'when' (ns), at
// DISPATCH_LEVEL. Events with equal times run in the order they were
// scheduled; a time already past runs at once (time never goes back).
// Everything due at a time (events, the interrupts and DPCs they cause)
// runs before threads whose wait ends at that time resume. Safe from any
// thread and from inside an event. Returns an id for ClockCancel.
ClockEventId ClockSchedule(uint64_t when, std::function<void()> fn);
// The same for a simulated device's own event: it touches only the device
// (its state, its interrupt line, DMA to memory), never a driver's lock or
// wait, so a thread stalling in KeStallExecutionProcessor while nothing
// else can run may run it itself instead of handing over to the context.
ClockEventId ClockScheduleHardware(uint64_t when, std::function<void()> fn);
// Cancels a scheduled event; false when it already ran or was cancelled.
bool ClockCancel(ClockEventId id);

// Blocks the calling thread (counted as waiting) for 'ns' of machine time.
// In virtual mode the clock advances through everything due meanwhile.
void ClockRunFor(uint64_t ns);
// Virtual mode: blocks until no other machine thread can run and the
// interrupt context is idle, without moving time at all. Returns at once in
// real mode.
void ClockRunUntilIdle();

// Registers the calling host thread as a machine thread (counted as running
// until it waits). Kernel calls register threads lazily; a thread that ends
// unregisters itself. A host thread that blocks on something other than the
// kernel (join, a pipe) must first call ClockLeave so virtual time can move.
void ClockEnter();
void ClockLeave();

// Wakes the interrupt context because a device changed an interrupt line or
// a DPC was queued; the context then counts as running until idle again.
void ClockKickInterruptContext();

// True on the interrupt/DPC context thread.
bool ClockOnInterruptContext();

}  // namespace nt

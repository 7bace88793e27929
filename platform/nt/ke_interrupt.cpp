// Interrupt objects and interrupt delivery. The HAL reports line levels per
// system vector (KiSetInterruptLine); the interrupt context runs the
// vector's chain of service routines, each at its synchronize IRQL holding
// its interrupt lock. When that lock is held elsewhere (a thread inside
// KeSynchronizeExecution, perhaps stalling) the interrupt stays pending and
// is retried when a spin lock is released, so the context never waits on a
// thread that waits on the clock.
#include <cstdio>
#include <unordered_map>
#include <vector>

#include "kd_trace.h"
#include "clock.h"
#include "ke_internal.h"
#include "nt_ex.h"

using namespace ki;

namespace {

struct Line {
    std::vector<KINTERRUPT*> chain;  // in connection order
    bool asserted = false;
    bool edgePending = false;  // latched: a rising edge not yet serviced
    bool deferred = false;     // waiting for a held interrupt lock
    bool stuck = false;        // level: asserted and no routine claims it
    uint64_t raisedAt = NoDeadline;  // machine time it rose, until a routine claims it
    // The machine time of what raised it (a thread's register write: when
    // it wrote; a device's event: the event's own time; a routine on the
    // interrupt context: 0, its own cause's), until a delivery takes it:
    // what its routines and their DPCs signal belongs to that time.
    uint64_t causeAt = NoDeadline;
};

// The cause time of the delivery running now, or NoDeadline (DispatcherLock).
uint64_t g_inServiceCause = NoDeadline;

// DispatcherLock. Inline: every change of a line recounts them.
[[gnu::always_inline]] inline std::unordered_map<ULONG, Line>& Lines()
{
    static auto* lines = new std::unordered_map<ULONG, Line>;
    return *lines;
}
std::condition_variable g_disconnected;

bool Deliverable(const Line& line)
{
    if (line.chain.empty() || line.deferred) return false;
    if (line.chain.front()->Mode == Latched) return line.edgePending;
    return line.asserted && !line.stuck;
}

// After every change of a line (DispatcherLock): the count that every stall
// asks about (InterruptDeliverableLocked) instead of walking the lines.
void RecountLocked()
{
    int count = 0;
    for (auto& [vector, line] : Lines()) count += Deliverable(line) ? 1 : 0;
    DeliverableLines = count;
    // Since when the earliest interrupt not yet served (due, or waiting for
    // a held lock) was raised.
    uint64_t pendingSince = NoDeadline;
    if (count != 0 || InterruptsDeferred.load(std::memory_order_seq_cst) != 0)
        for (auto& [vector, line] : Lines())
            if (line.deferred || Deliverable(line))
                pendingSince = std::min(pendingSince, line.raisedAt != NoDeadline ? line.raisedAt : nt::ClockNow());
    ClockInterruptsHeldLocked(pendingSince);
}

// Releases an interrupt lock on the way out of a synchronized routine, even
// when the routine leaves by an exception.
struct SynchronizedScope {
    PKINTERRUPT interrupt;
    KIRQL old;
    bool counted;  // counted by the clock for the lock's sake only
    ~SynchronizedScope()
    {
        ReleaseSpinRaw(interrupt->ActualLock);
        if (counted) UncountInterruptLockHolder();
        CurrentIrql = old;
    }
};

}  // namespace

int ki::DeliverableLines = 0;

void ki::DeliverInterruptLocked(Guard& lock)
{
    Line* line = nullptr;
    ULONG vector = 0;
    for (auto& [v, l] : Lines()) {
        if (Deliverable(l)) {
            line = &l;
            vector = v;
            break;
        }
    }
    if (!line) return;
    bool latched = line->chain.front()->Mode == Latched;
    if (latched) line->edgePending = false;
    // A cause not known (a level line still asserted after its routine
    // claimed it) belongs to the event that raised it, as the context ends
    // the waits due before each event itself.
    const uint64_t causeAt = line->causeAt == NoDeadline ? 0 : line->causeAt;
    line->causeAt = NoDeadline;
    g_inServiceCause = causeAt;
    RecountLocked();
    KINTERRUPT* chain[16];
    size_t count = std::min<size_t>(line->chain.size(), 16);
    for (size_t i = 0; i < count; i++) {
        chain[i] = line->chain[i];
        chain[i]->Busy++;
    }
    lock.unlock();

    bool claimed = false;
    PKSPIN_LOCK blockedOn = nullptr;
    const RunTimeStamp started = RunTimeNow();
    RunTimeSource = static_cast<USHORT>(vector);
    const uint64_t outerTime = SwapSignalTime(causeAt);
    for (size_t i = 0; i < count && !claimed; i++) {
        KINTERRUPT* in = chain[i];
        CurrentIrql = in->SynchronizeIrql;
        if (!TryAcquireSpinRaw(in->ActualLock)) {
            blockedOn = in->ActualLock;
            CurrentIrql = DISPATCH_LEVEL;
            break;
        }
        claimed = in->ServiceRoutine(in, in->ServiceContext) != FALSE;
        if (KdTracing(KD_TRACE_INT)) KdTraceInterrupt(vector, reinterpret_cast<PVOID>(in->ServiceRoutine), claimed);
        ReleaseSpinRaw(in->ActualLock);
        CurrentIrql = DISPATCH_LEVEL;
    }
    SwapSignalTime(outerTime);
    RunTimeSource = 0;
    // A delivery put off for a held lock ran no routine to the end.
    if (!blockedOn || claimed) AccountInterrupt(vector, started);

    lock.lock();
    g_inServiceCause = NoDeadline;
    for (size_t i = 0; i < count; i++) chain[i]->Busy--;
    g_disconnected.notify_all();
    line = &Lines()[vector];
    if (claimed) line->raisedAt = NoDeadline;
    if (blockedOn) {
        // Retried later, for the same cause (or an earlier one that came
        // meanwhile).
        line->causeAt = std::min(line->causeAt, causeAt);
        if (latched) line->edgePending = true;
        line->deferred = true;
        InterruptsDeferred.fetch_add(1, std::memory_order_seq_cst);
        // The holder may have released between the failed try and the mark.
        if (__atomic_load_n(blockedOn, __ATOMIC_SEQ_CST) == 0) {
            line->deferred = false;
            InterruptsDeferred.fetch_sub(1, std::memory_order_seq_cst);
        }
        RecountLocked();
        return;
    }
    if (!latched && !claimed && line->asserted && !line->stuck) {
        // A real machine would take this interrupt forever; report it once
        // and wait for the line to change.
        line->stuck = true;
        std::fprintf(stderr, "kernel: interrupt on vector 0x%lx asserted but not claimed by any routine\n",
                     static_cast<unsigned long>(vector));
    }
    RecountLocked();
}

uint64_t ki::EarliestInterruptCauseLocked()
{
    uint64_t earliest = g_inServiceCause;
    if (DeliverableLines == 0 && InterruptsDeferred.load(std::memory_order_seq_cst) == 0) return earliest;
    for (auto& [vector, line] : Lines())
        if (line.deferred || Deliverable(line)) earliest = std::min(earliest, line.causeAt == NoDeadline ? 0 : line.causeAt);
    return earliest;
}

void ki::UndeferInterrupts()
{
    Guard lock(DispatcherLock);
    for (auto& [vector, line] : Lines()) {
        if (line.deferred) {
            line.deferred = false;
            InterruptsDeferred.fetch_sub(1, std::memory_order_seq_cst);
        }
    }
    RecountLocked();
    KickContextLocked();
}

void KiSetInterruptLine(ULONG systemVector, bool asserted)
{
    Guard lock(DispatcherLock);
    Line& line = Lines()[systemVector];
    if (asserted && !line.asserted) line.edgePending = true;
    if (asserted && line.raisedAt == NoDeadline) line.raisedAt = nt::ClockNow();
    if (asserted && line.causeAt == NoDeadline) line.causeAt = SignalTimeLocked();
    // A level line let down before any routine ran has no cause left (its
    // next rise is a new one); a latched one keeps its edge and its cause.
    const bool latched = !line.chain.empty() && line.chain.front()->Mode == Latched;
    if (!asserted && !(latched && line.edgePending)) {
        line.causeAt = NoDeadline;
        line.raisedAt = NoDeadline;
    }
    if (asserted != line.asserted) line.stuck = false;
    line.asserted = asserted;
    RecountLocked();
    if (Deliverable(line)) KickContextLocked();
}

NTSTATUS IoConnectInterrupt(PKINTERRUPT* interruptObject, PKSERVICE_ROUTINE routine, PVOID context,
                            PKSPIN_LOCK spinLock, ULONG vector, KIRQL irql, KIRQL synchronizeIrql,
                            KINTERRUPT_MODE mode, BOOLEAN shareVector, KAFFINITY, BOOLEAN)
{
    if (!interruptObject || !routine || synchronizeIrql < irql)
        return STATUS_INVALID_PARAMETER;
    if (CurrentIrql > PASSIVE_LEVEL) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, CurrentIrql, 0, vector, 0);
    auto in = new KINTERRUPT{};
    in->ServiceRoutine = routine;
    in->ServiceContext = context;
    in->SpinLock = 0;
    in->ActualLock = spinLock ? spinLock : &in->SpinLock;
    in->Vector = vector;
    in->Irql = irql;
    in->SynchronizeIrql = synchronizeIrql;
    in->Mode = mode;
    in->ShareVector = shareVector;
    Guard lock(DispatcherLock);
    Line& line = Lines()[vector];
    if (!line.chain.empty()) {
        KINTERRUPT* first = line.chain.front();
        if (!shareVector || !first->ShareVector || first->Mode != mode) {
            lock.unlock();
            delete in;
            return STATUS_INVALID_PARAMETER;
        }
    }
    line.chain.push_back(in);
    line.stuck = false;
    RecountLocked();
    if (Deliverable(line)) KickContextLocked();
    *interruptObject = in;
    return STATUS_SUCCESS;
}

void IoDisconnectInterrupt(PKINTERRUPT interrupt)
{
    if (OnInterruptContext || CurrentIrql > PASSIVE_LEVEL)
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, CurrentIrql, 0, reinterpret_cast<ULONG_PTR>(interrupt), 0);
    {
        Guard lock(DispatcherLock);
        auto it = Lines().find(interrupt->Vector);
        if (it != Lines().end()) {
            auto& chain = it->second.chain;
            std::erase(chain, interrupt);
            if (chain.empty()) {
                it->second.edgePending = false;
                if (it->second.deferred) InterruptsDeferred.fetch_sub(1);
                it->second.deferred = false;
            }
            RecountLocked();
        }
        // A delivery that took the object before it left the chain ends
        // before the object goes.
        g_disconnected.wait(lock, [&] { return interrupt->Busy == 0; });
    }
    delete interrupt;
}

BOOLEAN KeSynchronizeExecution(PKINTERRUPT interrupt, PKSYNCHRONIZE_ROUTINE routine, PVOID context)
{
    // KeRaiseIrql, inline: every programmed board access passes here.
    const KIRQL old = CurrentIrql;
    if (interrupt->SynchronizeIrql < old)
        KeBugCheckEx(IRQL_NOT_GREATER_OR_EQUAL, old, interrupt->SynchronizeIrql, 0, 0);
    CurrentIrql = interrupt->SynchronizeIrql;
    // Counted before the lock is taken: once it holds it, no time passes
    // for a holder the host is not running.
    const bool counted = CountInterruptLockHolder();
    AcquireSpinRaw(interrupt->ActualLock);
    SynchronizedScope scope{interrupt, old, counted};
    return routine(context);
}

/*
 * Reads the kernel's per-vector interrupt accounts and per-control-code dispatch accounts through
 * NtQuerySystemInformation, copies them into this module's own records, and subtracts two readings
 * to show what ran between them. Both readers fetch through QueryRecords, which grows the buffer
 * until the kernel's list fits. Each reader clears its output only after a successful fetch, so a
 * failed read leaves the caller's vector as it was. The RunTimesBetween overloads pair entries of
 * a before and an after reading and keep only those that saw activity.
 */
#include "machine_inspect.h"

#include "w32_internal.h"

namespace {

// The records of one class of the machine's accounts; the list can grow
// between the length asked and the read, so it asks again.
template <typename Record>
bool QueryRecords(SYSTEM_INFORMATION_CLASS infoClass, std::vector<Record>* records)
{
    // The first guess is 8 records; a longer list is handled by the retry below.
    records->resize(8);
    for (;;) {
        ULONG length = static_cast<ULONG>(records->size() * sizeof(Record)), needed = 0;
        NTSTATUS status = NtQuerySystemInformation(infoClass, records->data(), length, &needed);
        // The retry happens only when the kernel asks for more than was offered. A length mismatch
        // that reports no larger size falls through to the error path instead of looping forever.
        if (status == STATUS_INFO_LENGTH_MISMATCH && needed > length) {
            // Four spare records absorb entries added between this answer and the next call. For
            // example, a need of 10 records' bytes gives room for 14.
            records->resize(needed / sizeof(Record) + 4);
            continue;
        }
        if (!NT_SUCCESS(status)) {
            w32::SetLastNtError(status);
            return false;
        }
        // Trims to the records the kernel reported, dropping the spare slack.
        records->resize(needed / sizeof(Record));
        return true;
    }
}

}  // namespace

bool machineinspect::ReadInterruptRunTimes(std::vector<InterruptRunTime>* runTimes)
{
    std::vector<SYSTEM_INTERRUPT_RUN_TIME> records;
    if (!QueryRecords(SystemInterruptRunTimeInformation, &records)) return false;
    // The output is cleared only now, so a failed query above leaves it as it was.
    runTimes->clear();
    for (const SYSTEM_INTERRUPT_RUN_TIME& r : records)
        runTimes->push_back({r.Vector, r.Interrupts, r.InterruptNs, r.Dpcs, r.DpcNs, r.InterruptCpuNs, r.DpcCpuNs,
                             r.BoardEventCpuNs});
    return true;
}

std::vector<machineinspect::InterruptRunTime> machineinspect::RunTimesBetween(
    const std::vector<InterruptRunTime>& before, const std::vector<InterruptRunTime>& after)
{
    std::vector<InterruptRunTime> between;
    for (const InterruptRunTime& a : after) {
        InterruptRunTime d = a;
        for (const InterruptRunTime& b : before) {
            // Readings pair by vector. An after entry with no before match keeps its totals since
            // boot.
            if (b.vector != a.vector) continue;
            d.interrupts -= b.interrupts;
            d.interruptNs -= b.interruptNs;
            d.dpcs -= b.dpcs;
            d.dpcNs -= b.dpcNs;
            d.interruptCpuNs -= b.interruptCpuNs;
            d.dpcCpuNs -= b.dpcCpuNs;
            d.boardEventCpuNs -= b.boardEventCpuNs;
        }
        // Vectors with no new interrupts and no new DPCs are left out of the difference.
        if (d.interrupts || d.dpcs) between.push_back(d);
    }
    return between;
}

bool machineinspect::ReadControlDispatchRunTimes(std::vector<ControlDispatchRunTime>* runTimes)
{
    std::vector<SYSTEM_CONTROL_DISPATCH_RUN_TIME> records;
    if (!QueryRecords(SystemControlDispatchRunTimeInformation, &records)) return false;
    runTimes->clear();
    for (const SYSTEM_CONTROL_DISPATCH_RUN_TIME& r : records)
        runTimes->push_back({r.ControlCode, r.MajorFunction, r.Calls, r.Ns, r.CpuNs, r.BoardEventCpuNs});
    return true;
}

std::vector<machineinspect::ControlDispatchRunTime> machineinspect::RunTimesBetween(
    const std::vector<ControlDispatchRunTime>& before, const std::vector<ControlDispatchRunTime>& after)
{
    std::vector<ControlDispatchRunTime> between;
    for (const ControlDispatchRunTime& a : after) {
        ControlDispatchRunTime d = a;
        for (const ControlDispatchRunTime& b : before) {
            // A control code pairs only when its request kind (major) matches too.
            if (b.code != a.code || b.major != a.major) continue;
            d.calls -= b.calls;
            d.ns -= b.ns;
            d.cpuNs -= b.cpuNs;
            d.boardEventCpuNs -= b.boardEventCpuNs;
        }
        // Codes with no new calls are left out.
        if (d.calls) between.push_back(d);
    }
    return between;
}

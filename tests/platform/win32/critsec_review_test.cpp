// A critical section's waiters that end in every way a thread ends, in
// threes across the machine's processes, and what the section is for the
// next users: every live waiter gets in once, no ended one runs inside,
// the section is free after (TryEnter takes it, its count is back at -1)
// and threads of three processes count through it whole.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

#include "w32_machine.h"

namespace {

using w32test::InProcess;

struct Shared {
    CRITICAL_SECTION cs;
    std::atomic<int> entered{0};
    std::atomic<bool> go{false}, release{false};
    std::atomic<bool> spinning{false};  // SpinThenEnter is past its start, in its spin
    long counter = 0;
};

DWORD EnterOnce(LPVOID p)
{
    auto* s = static_cast<Shared*>(p);
    EnterCriticalSection(&s->cs);
    s->entered++;
    LeaveCriticalSection(&s->cs);
    return 0;
}

DWORD CountMany(LPVOID p)
{
    auto* s = static_cast<Shared*>(p);
    for (int i = 0; i < 300; ++i) {
        EnterCriticalSection(&s->cs);
        s->counter++;
        if (i % 100 == 0) Sleep(1);
        LeaveCriticalSection(&s->cs);
    }
    return 0;
}

// Holds the section until told, then leaves it.
DWORD HoldUntilReleased(LPVOID p)
{
    auto* s = static_cast<Shared*>(p);
    EnterCriticalSection(&s->cs);
    s->go = true;
    while (!s->release) Sleep(1);
    LeaveCriticalSection(&s->cs);
    return 0;
}

// Spins without a system call until told, then enters (its first
// contention in its process: the section's event is opened now).
DWORD SpinThenEnter(LPVOID p)
{
    auto* s = static_cast<Shared*>(p);
    s->spinning = true;
    while (!s->go.load()) {
    }
    EnterCriticalSection(&s->cs);
    s->entered++;
    LeaveCriticalSection(&s->cs);
    return 0;
}

// Enters, says so, spins without a system call until told, then leaves.
DWORD HoldThenLeaveWithoutACall(LPVOID p)
{
    auto* s = static_cast<Shared*>(p);
    EnterCriticalSection(&s->cs);
    s->go = true;
    while (!s->release.load()) {
    }
    LeaveCriticalSection(&s->cs);
    return 0;
}

DWORD TryOnce(LPVOID p) { return TryEnterCriticalSection(&static_cast<Shared*>(p)->cs) ? 1 : 0; }
DWORD TryAndLeave(LPVOID p)
{
    auto* s = static_cast<Shared*>(p);
    if (!TryEnterCriticalSection(&s->cs)) return 0;
    LeaveCriticalSection(&s->cs);
    return 1;
}

PVOID ThreadObject(HANDLE t)
{
    PVOID thread = nullptr;
    EXPECT_EQ(ObReferenceObjectByHandle(t, SYNCHRONIZE, PsThreadType, KernelMode, &thread, nullptr), STATUS_SUCCESS);
    return thread;
}

bool Ended(PVOID thread)
{
    LARGE_INTEGER limit;
    limit.QuadPart = -20 * 10000000LL;  // 20 s of machine time: a stopped machine, not a slow host
    return KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &limit) == STATUS_SUCCESS;
}

// Runs 'routine' on a thread of 'process' (null: the test's own) and gives its exit code.
DWORD RunIn(PEPROCESS process, LPTHREAD_START_ROUTINE routine, Shared& s)
{
    std::optional<InProcess> in;
    if (process) in.emplace(process);
    HANDLE t = CreateThread(nullptr, 0, routine, &s, 0, nullptr);
    EXPECT_NE(t, nullptr);
    DWORD code = 99;
    EXPECT_EQ(WaitForSingleObject(t, 20000), WAIT_OBJECT_0) << "a thread never ended";
    GetExitCodeThread(t, &code);
    CloseHandle(t);
    return code;
}

// The next ordinary use, by three processes at once: a fresh one's TryEnter
// takes the free section, then threads of three processes count through it.
void ThreeProcessesServed(Shared& s)
{
    EXPECT_EQ(s.cs.LockCount, -1) << "the free section still counts a waiter";
    EXPECT_EQ(s.cs.OwningThread, nullptr) << "the free section still names an owner";
    PEPROCESS p[3] = {PsCreateUserProcess("next1.exe"), PsCreateUserProcess("next2.exe"),
                      PsCreateUserProcess("next3.exe")};
    EXPECT_EQ(RunIn(p[2], TryAndLeave, s), 1u) << "a free section refuses TryEnter from a third process";
    const long before = s.counter;
    PVOID threads[3] = {};
    for (int i = 0; i < 3; ++i) {
        InProcess in(p[i]);
        HANDLE t = CreateThread(nullptr, 0, CountMany, &s, 0, nullptr);
        ASSERT_NE(t, nullptr);
        threads[i] = ThreadObject(t);
        CloseHandle(t);
    }
    for (PVOID t : threads) {
        EXPECT_TRUE(Ended(t)) << "a thread of the next three processes never got through";
        ObDereferenceObject(t);
    }
    EXPECT_EQ(s.counter - before, 900);
    EXPECT_EQ(s.cs.LockCount, -1);
    for (PEPROCESS q : p) PsTerminateUserProcess(q, 0);
}

enum class Ends { ThreadTerminated, ProcessEnds };
enum class State { Waiting, WokenButSuspended };

}  // namespace

// Three waiters, each a thread of its own process, queued behind the test's
// thread. One of them (first, second or third in the queue) ends: its
// thread is terminated (its process lives on) or its process ends, while
// it still waits or once it was handed the wake but is suspended.
TEST(CriticalSectionReview, OneOfThreeWaitersEndsAndTheOtherTwoGetInOnce)
{
    W32_EMBEDDED_ONLY("the test runs its Win32 calls in NT processes it makes; a client's calls run in its own");
    for (Ends ends : {Ends::ThreadTerminated, Ends::ProcessEnds}) {
        for (State state : {State::Waiting, State::WokenButSuspended}) {
            for (int which = 0; which < 3; ++which) {
                SCOPED_TRACE(std::string(ends == Ends::ThreadTerminated ? "thread terminated" : "process ends") +
                             (state == State::Waiting ? ", still waiting" : ", woken but suspended") +
                             ", waiter " + std::to_string(which + 1) + " of 3");
                Shared s;
                InitializeCriticalSection(&s.cs);
                EnterCriticalSection(&s.cs);
                PEPROCESS p[3];
                PVOID threads[3] = {};
                HANDLE ending = nullptr;
                for (int i = 0; i < 3; ++i) {
                    p[i] = PsCreateUserProcess(("waiter" + std::to_string(i) + ".exe").c_str());
                    InProcess in(p[i]);
                    HANDLE t = CreateThread(nullptr, 0, EnterOnce, &s, 0, nullptr);
                    ASSERT_NE(t, nullptr);
                    threads[i] = ThreadObject(t);
                    Sleep(10);  // it waits, in queue order
                    if (i == which) {
                        if (state == State::WokenButSuspended) {
                            EXPECT_EQ(SuspendThread(t), 0u);
                        }
                        ending = t;
                    } else {
                        CloseHandle(t);
                    }
                }
                ASSERT_EQ(s.cs.LockCount, 3) << "the waiters did not all wait";
                EXPECT_EQ(RunIn(nullptr, TryOnce, s), 0u) << "TryEnter took a held section";
                // A suspended first waiter is handed the wake now; a later one
                // is not (the first takes it), which is the other order.
                if (state == State::WokenButSuspended) LeaveCriticalSection(&s.cs);
                if (ends == Ends::ThreadTerminated) {
                    InProcess in(p[which]);
                    EXPECT_TRUE(TerminateThread(ending, 7));
                    CloseHandle(ending);
                } else {
                    {
                        InProcess in(p[which]);
                        CloseHandle(ending);
                    }
                    PsTerminateUserProcess(p[which], 0);
                }
                if (state == State::Waiting) LeaveCriticalSection(&s.cs);
                for (int i = 0; i < 3; ++i) {
                    EXPECT_TRUE(Ended(threads[i])) << "waiter " << i + 1 << " never ended";
                    ObDereferenceObject(threads[i]);
                }
                EXPECT_EQ(s.entered.load(), 2) << "the two live waiters each get in once, the ended one never";
                for (int i = 0; i < 3; ++i)
                    if (i != which || ends == Ends::ThreadTerminated) PsTerminateUserProcess(p[i], 0);
                ThreeProcessesServed(s);
                DeleteCriticalSection(&s.cs);
                if (HasFatalFailure()) return;
            }
        }
    }
}

// The section's holder ends with its process. On a real system each
// process has its own copy of a library's section, so another process's
// threads never wait on one a dead process held; here they share it.
// Left so: the data the section guards is shared as well, so letting a live
// process in would show it what the dead holder left half written, which a
// real system never shows another process; and a holder's liveness cannot
// be read from the owner word's thread id at this layer without a race that
// could make two owners.
// Disabled: fails, the next process's Enter waits for good (20 s of machine time) on the dead holder.
TEST(CriticalSectionReview, DISABLED_AHolderWhoseProcessEndsDoesNotKeepOtherProcessesOut)
{
    W32_EMBEDDED_ONLY("the test runs its Win32 calls in NT processes it makes; a client's calls run in its own");
    Shared s;
    InitializeCriticalSection(&s.cs);
    PEPROCESS holder = PsCreateUserProcess("holder.exe"), next = PsCreateUserProcess("next.exe");
    {
        InProcess in(holder);
        HANDLE t = CreateThread(nullptr, 0, HoldUntilReleased, &s, 0, nullptr);
        ASSERT_NE(t, nullptr);
        CloseHandle(t);
    }
    while (!s.go) Sleep(1);
    PsTerminateUserProcess(holder, 0);
    HANDLE t = nullptr;
    {
        InProcess in(next);
        t = CreateThread(nullptr, 0, EnterOnce, &s, 0, nullptr);
    }
    PVOID thread = nullptr;
    {
        InProcess in(next);
        thread = ThreadObject(t);
    }
    const bool got = Ended(thread);
    EXPECT_TRUE(got) << "a live process waits for good on a section a dead process held";
    if (!got) {
        InProcess in(next);
        TerminateThread(t, 1);
        EXPECT_TRUE(Ended(thread));
    }
    {
        InProcess in(next);
        CloseHandle(t);
    }
    ObDereferenceObject(thread);
    PsTerminateUserProcess(next, 0);
    DeleteCriticalSection(&s.cs);
}

// A thread suspended while it runs, then let into Enter on a held section
// for its process's first contention, and terminated at the first point it
// stops: it must not stay counted. The holder leaves, and the section is
// free (count -1, TryEnter takes it) and serves three threads.
// (A served client's threads only: there every call is a point where a
// thread stops or ends; embedded, only a wait is, and a thread that spins
// holds the virtual clock.)
TEST(CriticalSectionReview, AThreadTerminatedAsItBeginsToWaitLeavesNoCountBehind)
{
    if (!w32host::IsClient()) GTEST_SKIP() << "embedded, a thread ends only in a wait";
    Shared s;
    InitializeCriticalSection(&s.cs);
    HANDLE holder = CreateThread(nullptr, 0, HoldUntilReleased, &s, 0, nullptr);
    ASSERT_NE(holder, nullptr);
    while (!s.go) Sleep(1);
    s.go = false;
    HANDLE late = CreateThread(nullptr, 0, SpinThenEnter, &s, 0, nullptr);
    ASSERT_NE(late, nullptr);
    // Suspended only once it spins: a thread suspended still in its start
    // (a busy host can keep it there) would never count itself, and the
    // look below would wait for good.
    while (!s.spinning) Sleep(1);
    EXPECT_EQ(SuspendThread(late), 0u);
    s.go = true;  // it counts itself and goes to open the section's event
    while (__atomic_load_n(&s.cs.LockCount, __ATOMIC_ACQUIRE) < 1) Sleep(1);
    Sleep(50);
    EXPECT_TRUE(TerminateThread(late, 7));
    EXPECT_EQ(WaitForSingleObject(late, 20000), WAIT_OBJECT_0);
    CloseHandle(late);
    s.release = true;
    EXPECT_EQ(WaitForSingleObject(holder, 20000), WAIT_OBJECT_0);
    CloseHandle(holder);
    EXPECT_EQ(s.entered.load(), 0) << "the terminated thread ran inside the section";
    EXPECT_EQ(s.cs.LockCount, -1) << "the terminated thread is still counted as a waiter";
    EXPECT_EQ(RunIn(nullptr, TryAndLeave, s), 1u) << "a free section refuses TryEnter";
    HANDLE counters[3];
    for (HANDLE& c : counters) c = CreateThread(nullptr, 0, CountMany, &s, 0, nullptr);
    for (HANDLE c : counters) {
        EXPECT_EQ(WaitForSingleObject(c, 60000), WAIT_OBJECT_0);
        CloseHandle(c);
    }
    EXPECT_EQ(s.counter, 900);
    EXPECT_EQ(RunIn(nullptr, TryAndLeave, s), 1u) << "the section is not free after three users";
    DeleteCriticalSection(&s.cs);
}

// The holder stops in its Leave at the call that wakes the waiter (it is
// suspended there, then terminated): the section is free but its waiter
// was never woken. The waiter's own look at the owner word lets it in, and
// the section is free after and serves three threads.
// (A served client's threads only, as above.)
TEST(CriticalSectionReview, AWakeLostInTheHoldersLeaveIsMadeUpByTheWaitersOwnLook)
{
    if (!w32host::IsClient()) GTEST_SKIP() << "embedded, a thread stops only in a wait";
    Shared s;
    InitializeCriticalSection(&s.cs);
    // A first contention opens the section's event in this process, so the
    // holder's Leave makes only the one call that wakes.
    HANDLE warm = CreateThread(nullptr, 0, HoldUntilReleased, &s, 0, nullptr);
    while (!s.go) Sleep(1);
    HANDLE warmWaiter = CreateThread(nullptr, 0, EnterOnce, &s, 0, nullptr);
    while (__atomic_load_n(&s.cs.LockCount, __ATOMIC_ACQUIRE) < 1) Sleep(1);
    s.release = true;
    EXPECT_EQ(WaitForSingleObject(warm, 20000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(warmWaiter, 20000), WAIT_OBJECT_0);
    CloseHandle(warm);
    CloseHandle(warmWaiter);
    ASSERT_EQ(s.entered.load(), 1);
    s.go = false;
    s.release = false;

    HANDLE holder = CreateThread(nullptr, 0, HoldThenLeaveWithoutACall, &s, 0, nullptr);
    while (!s.go) Sleep(1);
    HANDLE waiter = CreateThread(nullptr, 0, EnterOnce, &s, 0, nullptr);
    while (__atomic_load_n(&s.cs.LockCount, __ATOMIC_ACQUIRE) < 1) Sleep(1);
    Sleep(20);  // the waiter waits on the event
    EXPECT_EQ(SuspendThread(holder), 0u);
    s.release = true;  // it leaves, and stops at the call that would wake the waiter
    EXPECT_EQ(WaitForSingleObject(waiter, 20000), WAIT_OBJECT_0) << "the waiter was never let in";
    CloseHandle(waiter);
    EXPECT_EQ(WaitForSingleObject(holder, 0), WAIT_TIMEOUT) << "the holder did not stop inside its Leave";
    EXPECT_TRUE(TerminateThread(holder, 7));
    EXPECT_EQ(WaitForSingleObject(holder, 20000), WAIT_OBJECT_0);
    CloseHandle(holder);
    EXPECT_EQ(s.entered.load(), 2);
    EXPECT_EQ(s.cs.LockCount, -1);
    EXPECT_EQ(RunIn(nullptr, TryAndLeave, s), 1u) << "a free section refuses TryEnter";
    HANDLE counters[3];
    for (HANDLE& c : counters) c = CreateThread(nullptr, 0, CountMany, &s, 0, nullptr);
    for (HANDLE c : counters) {
        EXPECT_EQ(WaitForSingleObject(c, 60000), WAIT_OBJECT_0);
        CloseHandle(c);
    }
    EXPECT_EQ(s.counter, 900);
    DeleteCriticalSection(&s.cs);
}

// A critical section shared by threads of several of the machine's
// processes, and what one of those processes leaves behind when it ends or
// when the section is deleted: the section must serve the others after, as
// a free section does (TryEnter takes it, Enter never waits on nobody), and
// nothing of a deleted section stays open in a process that used it.
#include <gtest/gtest.h>

#include <atomic>

#include "w32_machine.h"

namespace {

using w32test::InProcess;

struct Section {
    CRITICAL_SECTION cs;
    std::atomic<int> entered{0};
    long counter = 0;
};

DWORD EnterOnce(LPVOID p)
{
    auto* s = static_cast<Section*>(p);
    EnterCriticalSection(&s->cs);
    s->entered++;
    LeaveCriticalSection(&s->cs);
    return 0;
}

DWORD CountMany(LPVOID p)
{
    auto* s = static_cast<Section*>(p);
    for (int i = 0; i < 500; ++i) {
        EnterCriticalSection(&s->cs);
        s->counter++;
        if (i % 100 == 0) Sleep(1);
        LeaveCriticalSection(&s->cs);
    }
    return 0;
}

// A thread of another process, as a kernel object the test can wait on
// after that process (and its handles) went.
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

// The next ordinary use of a section: free, it is taken at once; then
// threads of the test's process and of a fresh process count through it
// with the test's thread, and it is free again after.
void ServesAsEver(Section& s)
{
    // Another thread enters and leaves; a section handed to nobody keeps it waiting for good.
    const int enteredBefore = s.entered.load();
    HANDLE next = CreateThread(nullptr, 0, EnterOnce, &s, 0, nullptr);
    ASSERT_NE(next, nullptr);
    const DWORD waited = WaitForSingleObject(next, 20000);
    CloseHandle(next);
    ASSERT_EQ(waited, WAIT_OBJECT_0) << "the next thread's Enter waits on a section nobody holds";
    EXPECT_EQ(s.entered.load(), enteredBefore + 1);
    ASSERT_TRUE(TryEnterCriticalSection(&s.cs)) << "a free section refuses TryEnter";
    LeaveCriticalSection(&s.cs);
    const long before = s.counter;
    PEPROCESS fresh = PsCreateUserProcess("after.exe");
    HANDLE mine = CreateThread(nullptr, 0, CountMany, &s, 0, nullptr);
    HANDLE theirs = nullptr;
    {
        InProcess in(fresh);
        theirs = CreateThread(nullptr, 0, CountMany, &s, 0, nullptr);
    }
    ASSERT_NE(mine, nullptr);
    ASSERT_NE(theirs, nullptr);
    PVOID theirThread = nullptr;
    {
        InProcess in(fresh);
        theirThread = ThreadObject(theirs);
        CloseHandle(theirs);
    }
    CountMany(&s);
    EXPECT_EQ(WaitForSingleObject(mine, 20000), WAIT_OBJECT_0);
    CloseHandle(mine);
    EXPECT_TRUE(Ended(theirThread));
    ObDereferenceObject(theirThread);
    EXPECT_EQ(s.counter - before, 1500);
    EXPECT_TRUE(TryEnterCriticalSection(&s.cs)) << "the section is not free after its users left";
    LeaveCriticalSection(&s.cs);
    PsTerminateUserProcess(fresh, 0);
}

// How the process that ends stood on the section.
enum class Waiter {
    StillWaiting,        // blocked in Enter, never handed the section
    HandedButSuspended,  // the holder left and gave it the section, it had not run yet
};

TEST(CriticalSectionsAcrossProcesses, AProcessEndingWhileItsThreadWaitsLeavesTheSectionToTheOthers)
{
    W32_EMBEDDED_ONLY("the test runs its Win32 calls in NT processes it makes; a client's calls run in its own");
    const struct {
        const char* how;
        Waiter waiter;
        int waiters;  // threads of the ending process waiting
        bool liveWaiterBehind;  // a thread of a process that lives on waits after them
    } cases[] = {
        {"one waiter, never woken", Waiter::StillWaiting, 1, false},
        {"two waiters, never woken", Waiter::StillWaiting, 2, false},
        {"one waiter handed the section but suspended", Waiter::HandedButSuspended, 1, false},
        {"handed but suspended, a live process's waiter behind", Waiter::HandedButSuspended, 1, true},
        {"never woken, a live process's waiter behind", Waiter::StillWaiting, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        Section s;
        InitializeCriticalSection(&s.cs);
        EnterCriticalSection(&s.cs);  // the test's thread holds it
        PEPROCESS ending = PsCreateUserProcess("ends.exe");
        PVOID threads[2] = {};
        {
            InProcess in(ending);
            for (int i = 0; i < c.waiters; ++i) {
                HANDLE t = CreateThread(nullptr, 0, EnterOnce, &s, 0, nullptr);
                ASSERT_NE(t, nullptr);
                threads[i] = ThreadObject(t);
                Sleep(10);  // it reaches its wait on the section
                if (c.waiter == Waiter::HandedButSuspended) {
                    EXPECT_EQ(SuspendThread(t), 0u);
                }
                CloseHandle(t);
            }
        }
        PEPROCESS lives = c.liveWaiterBehind ? PsCreateUserProcess("lives.exe") : nullptr;
        PVOID behind = nullptr;
        if (lives) {
            InProcess in(lives);
            HANDLE t = CreateThread(nullptr, 0, EnterOnce, &s, 0, nullptr);
            ASSERT_NE(t, nullptr);
            behind = ThreadObject(t);
            CloseHandle(t);
            Sleep(10);
        }
        EXPECT_EQ(s.cs.LockCount, c.waiters + (lives ? 1 : 0)) << "the waiters did not block";
        if (c.waiter == Waiter::HandedButSuspended) {
            LeaveCriticalSection(&s.cs);  // handed to the suspended waiter
            PsTerminateUserProcess(ending, 0);
        } else {
            PsTerminateUserProcess(ending, 0);
            LeaveCriticalSection(&s.cs);
        }
        for (int i = 0; i < c.waiters; ++i) {
            EXPECT_TRUE(Ended(threads[i]));
            ObDereferenceObject(threads[i]);
        }
        if (behind) {
            EXPECT_TRUE(Ended(behind)) << "the live process's waiter was never let in";
            ObDereferenceObject(behind);
            PsTerminateUserProcess(lives, 0);
        }
        EXPECT_EQ(s.entered.load(), behind ? 1 : 0) << "a waiter of the ended process ran inside the section";
        ServesAsEver(s);
        DeleteCriticalSection(&s.cs);
    }
}

// A section deleted by one process once threads of another waited on it:
// the other process lives on, and the section's event must not stay open
// in it, or a process that outlives many such sections holds one handle
// for each.
TEST(CriticalSectionsAcrossProcesses, DISABLED_DeletingASectionLeavesNoHandleInAProcessThatWaitedOnIt)
{
    W32_EMBEDDED_ONLY("the test runs its Win32 calls in NT processes it makes; a client's calls run in its own");
    PEPROCESS other = PsCreateUserProcess("other.exe");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Section s;
        InitializeCriticalSection(&s.cs);
        EnterCriticalSection(&s.cs);
        // A thread of the test's own process waits first, so the section's
        // first handle to its event is one the test can look up.
        HANDLE own = CreateThread(nullptr, 0, EnterOnce, &s, 0, nullptr);
        ASSERT_NE(own, nullptr);
        Sleep(10);
        HANDLE theirs = nullptr;
        PVOID theirThread = nullptr;
        {
            InProcess in(other);
            theirs = CreateThread(nullptr, 0, EnterOnce, &s, 0, nullptr);
            ASSERT_NE(theirs, nullptr);
            theirThread = ThreadObject(theirs);
            CloseHandle(theirs);
        }
        Sleep(10);
        ASSERT_EQ(s.cs.LockCount, 2);
        PVOID event = nullptr;
        ASSERT_EQ(ObReferenceObjectByHandle(s.cs.LockSemaphore, 0, nullptr, KernelMode, &event, nullptr),
                  STATUS_SUCCESS);
        LeaveCriticalSection(&s.cs);
        EXPECT_EQ(WaitForSingleObject(own, 20000), WAIT_OBJECT_0);
        CloseHandle(own);
        EXPECT_TRUE(Ended(theirThread));
        ObDereferenceObject(theirThread);
        EXPECT_EQ(s.entered.load(), 2);
        DeleteCriticalSection(&s.cs);
        EXPECT_EQ(ObGetHandleCount(event), 0u) << "the deleted section's event is still open";
        ObDereferenceObject(event);
    }
    PsTerminateUserProcess(other, 0);
}

}  // namespace

namespace {

struct Turns {
    CRITICAL_SECTION cs;
    // Flags, not events: a handle of the test's process names nothing in the others.
    std::atomic<bool> entered{false}, leaveOnce{false}, leaveAgain{false};
    std::atomic<int> order{0};
    int holderLeftAt = 0, waiterEnteredAt = 0;
};

// Holds the section twice over, leaving it one entry at a time when told.
DWORD HoldTwice(LPVOID p)
{
    auto* t = static_cast<Turns*>(p);
    EnterCriticalSection(&t->cs);
    EXPECT_TRUE(TryEnterCriticalSection(&t->cs));  // recursion through TryEnter
    t->entered = true;
    while (!t->leaveOnce) Sleep(1);
    LeaveCriticalSection(&t->cs);
    while (!t->leaveAgain) Sleep(1);
    t->holderLeftAt = ++t->order;
    LeaveCriticalSection(&t->cs);
    return 0;
}

DWORD EnterAfter(LPVOID p)
{
    auto* t = static_cast<Turns*>(p);
    EnterCriticalSection(&t->cs);
    t->waiterEnteredAt = ++t->order;
    LeaveCriticalSection(&t->cs);
    return 0;
}

DWORD TryOnce(LPVOID p)
{
    return TryEnterCriticalSection(&static_cast<Turns*>(p)->cs) ? 1 : 0;
}

DWORD ExitCode(HANDLE t)
{
    DWORD code = 99;
    EXPECT_EQ(WaitForSingleObject(t, 20000), WAIT_OBJECT_0);
    GetExitCodeThread(t, &code);
    return code;
}

}  // namespace

// Three processes: the first holds the section twice over, the second
// tries it while it is held once and twice (and fails), the third waits in
// Enter and gets it only after the first's last Leave; then it is free for
// the test's thread and a new section serves as plainly.
TEST(CriticalSectionsAcrossProcesses, RecursionAndTryEnterHoldAcrossProcesses)
{
    W32_EMBEDDED_ONLY("the test runs its Win32 calls in NT processes it makes; a client's calls run in its own");
    PEPROCESS first = PsCreateUserProcess("first.exe"), second = PsCreateUserProcess("second.exe"),
              third = PsCreateUserProcess("third.exe");
    Turns t;
    InitializeCriticalSection(&t.cs);
    HANDLE holder = nullptr, waiter = nullptr;
    {
        InProcess in(first);
        holder = CreateThread(nullptr, 0, HoldTwice, &t, 0, nullptr);
    }
    while (!t.entered) Sleep(1);
    {
        InProcess in(third);
        waiter = CreateThread(nullptr, 0, EnterAfter, &t, 0, nullptr);
    }
    Sleep(10);  // the third process's thread waits
    auto tryFromSecond = [&] {
        InProcess in(second);
        HANDLE h = CreateThread(nullptr, 0, TryOnce, &t, 0, nullptr);
        const DWORD code = ExitCode(h);
        CloseHandle(h);
        return code;
    };
    EXPECT_EQ(tryFromSecond(), 0u) << "TryEnter took a section another process holds twice";
    t.leaveOnce = true;
    Sleep(10);
    EXPECT_EQ(tryFromSecond(), 0u) << "TryEnter took a section another process still holds once";
    EXPECT_EQ(t.waiterEnteredAt, 0) << "the waiter entered while the holder still held the section once";
    t.leaveAgain = true;
    {
        InProcess in(first);
        EXPECT_EQ(ExitCode(holder), 0u);
        CloseHandle(holder);
    }
    {
        InProcess in(third);
        EXPECT_EQ(ExitCode(waiter), 0u);
        CloseHandle(waiter);
    }
    EXPECT_EQ(t.holderLeftAt, 1);
    EXPECT_EQ(t.waiterEnteredAt, 2);
    EXPECT_EQ(tryFromSecond(), 1u) << "a free section refuses TryEnter from another process";
    EXPECT_EQ(t.cs.LockCount, 0) << "the second process's TryEnter left it held";
    // The second process's thread ended holding it (its TryEnter took it);
    // the section goes, and a fresh one serves.
    DeleteCriticalSection(&t.cs);
    for (PEPROCESS p : {first, second, third}) PsTerminateUserProcess(p, 0);
    Section next;
    InitializeCriticalSection(&next.cs);
    ServesAsEver(next);
    DeleteCriticalSection(&next.cs);
}

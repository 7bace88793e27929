// Handle objects and the exception-packet queue of the library's frame, on
// a machine of their own (their locks, semaphore and mutex are the
// kernel's).
#include <atomic>
#include <vector>

#include "lib/core/zar_app.h"
#include "lib/core/zar_connection.h"
#include "lib/core/zar_exceptions.h"
#include "lib/core/zar_handles.h"
#include "lib/core/zar_option.h"
#include "tests/lib/api/fake_board.h"
#include "tests/platform/win32/w32_machine.h"

namespace {

// Counts TestItem destructions across tests; each test that checks it first sets it back to 0, so
// a count means deletions within that test alone.
std::atomic<int> destroyed{0};

// Its destructor bumps 'destroyed', so a test can see the exact moment the handle machinery
// deletes the object.
class TestItem : public CHandleObject {
public:
    ~TestItem() override { ++destroyed; }
};
// A second class derived from CHandleObject, so a lookup typed as TestItem can be shown to refuse
// a TestStream's handle.
class TestStream : public CHandleObject {};

// Runs 'body' on 'threads' Win32 threads at once and waits for all of them.
template <class Body>
void OnThreads(int threads, Body body)
{
    // Lives on this function's stack and is shared by every thread; that holds only because the
    // function waits for all threads before returning.
    struct Start {
        Body* body;
        HANDLE go;
    } start{&body, CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    // Each thread blocks on the manual-reset 'go' event, so all threads start 'body' together
    // after SetEvent, giving the most overlap between them.
    auto run = [](LPVOID p) -> DWORD {
        auto* s = static_cast<Start*>(p);
        WaitForSingleObject(s->go, INFINITE);
        (*s->body)();
        return 0;
    };
    std::vector<HANDLE> handles;
    for (int i = 0; i < threads; ++i) handles.push_back(CreateThread(nullptr, 0, run, &start, 0, nullptr));
    SetEvent(start.go);
    // TRUE waits for every thread; the Win32 wait limit of 64 handles bounds 'threads'.
    WaitForMultipleObjects(DWORD(handles.size()), handles.data(), TRUE, INFINITE);
    for (HANDLE h : handles) CloseHandle(h);
    CloseHandle(start.go);
}

// The object starts with the application's single reference: the first release deletes it, and the
// second finds no handle and deletes nothing.
TEST(HandleObjects, AHandleIsACounterAndDereferencingItTwiceIsRefused)
{
    destroyed = 0;
    auto* item = new TestItem;
    const uint32_t handle = item->Handle();
    EXPECT_NE(handle, 0u);
    // The handle value is not the object's address cut to 32 bits.
    EXPECT_NE(handle, uint32_t(reinterpret_cast<uintptr_t>(item)));
    EXPECT_EQ(CHandleObject::DereferenceHandle(handle), ZAR_OK);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(CHandleObject::DereferenceHandle(handle), ZAR_E_BAD_HANDLE);
    EXPECT_EQ(destroyed, 1);
}

TEST(HandleObjects, UnknownValuesAndStaleHandlesAreRefusedEvenWhenTheMemoryIsReused)
{
    auto* first = new TestItem;
    const uint32_t stale = first->Handle();
    ASSERT_EQ(CHandleObject::DereferenceHandle(stale), ZAR_OK);
    // Even when the new object reuses the freed memory, its handle must differ, so the library
    // cannot derive handle values from addresses.
    auto* second = new TestItem;  // likely in the memory the first had
    EXPECT_NE(second->Handle(), stale);
    // Covers zero, all ones, a small number, the stale handle and a value past the live one; none
    // may release anything.
    for (uint32_t value : {0u, 0xFFFFFFFFu, 1u, stale, second->Handle() + 1000})
        EXPECT_EQ(CHandleObject::DereferenceHandle(value), ZAR_E_BAD_HANDLE) << value;
    CHandleObject* found = nullptr;
    EXPECT_FALSE(CHandleObject::LookupHandle(stale, &found));
    // Releasing the second object leaves no live handle behind this test.
    EXPECT_EQ(CHandleObject::DereferenceHandle(second->Handle()), ZAR_OK);
}

TEST(HandleObjects, ALookupOfTheWrongClassFindsNothingAndKeepsNoReference)
{
    auto* stream = new TestStream;
    {
        // The typed lookup fails on a TestStream and, as the Lookups count of 1 below shows,
        // leaves nothing counted on the object.
        CHandleRef<TestItem> asItem(stream->Handle());
        EXPECT_FALSE(asItem);
        CHandleRef<TestStream> asStream(stream->Handle());
        ASSERT_TRUE(asStream);
        EXPECT_EQ(stream->Lookups(), 1);
    }
    EXPECT_EQ(stream->Lookups(), 0);
    // Lookups are counted apart from references, so leaving the scope restores Lookups to 0 and
    // keeps the application's single reference.
    EXPECT_EQ(stream->References(), 1);
    EXPECT_EQ(CHandleObject::DereferenceHandle(stream->Handle()), ZAR_OK);
}

TEST(HandleObjects, AnObjectInUseOutlivesItsLastDereferenceAndGoesWithTheUser)
{
    destroyed = 0;
    auto* item = new TestItem;
    const uint32_t handle = item->Handle();
    {
        // A lookup keeps the object alive: the release is accepted and the handle leaves the map,
        // but deletion waits until 'inUse' leaves scope.
        CHandleRef<TestItem> inUse(handle);
        ASSERT_TRUE(inUse);
        EXPECT_EQ(CHandleObject::DereferenceHandle(handle), ZAR_OK);
        EXPECT_EQ(destroyed, 0);
        EXPECT_EQ(CHandleObject::DereferenceHandle(handle), ZAR_E_BAD_HANDLE);  // already left the map
        EXPECT_EQ(inUse->References(), 0);
    }
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(CHandleObject::DereferenceHandle(handle), ZAR_E_BAD_HANDLE);
}

// Each case adds library holds with Reference() and then tries several application releases; only
// one is ever accepted. For example, with {2, 4, 1} the first release is accepted, the other three
// are refused, and the two library holds keep the object alive.
TEST(HandleObjects, AnApplicationsReleaseBeyondItsOwnReferencesIsRefused)
{
    // The library's holds (a stream's entry, a worker) are not the
    // application's to release, however many it asks for.
    struct Case {
        int libraryHolds;
        int applicationReleases;
        int accepted;
    };
    for (const Case c : {Case{0, 1, 1}, Case{0, 3, 1}, Case{1, 2, 1}, Case{2, 4, 1}}) {
        destroyed = 0;
        auto* item = new TestItem;
        const uint32_t handle = item->Handle();
        for (int i = 0; i < c.libraryHolds; ++i) item->Reference();
        int accepted = 0;
        for (int i = 0; i < c.applicationReleases; ++i) accepted += CHandleObject::DereferenceHandle(handle) == ZAR_OK;
        EXPECT_EQ(accepted, c.accepted) << c.libraryHolds << " held";
        // Only when the library holds nothing does the single accepted release delete the object.
        EXPECT_EQ(destroyed, c.libraryHolds == 0 ? 1 : 0) << "freed under the library's hold";
        if (c.libraryHolds == 0) continue;
        CHandleRef<TestItem> stillThere(handle);
        EXPECT_TRUE(stillThere) << "the handle stays while the library holds it";
        EXPECT_EQ(item->ApplicationReferences(), 0);
        for (int i = 0; i < c.libraryHolds; ++i) item->Release();
        // The lookup 'stillThere' keeps the object alive through the last Release; deletion
        // happens when it leaves scope at the end of the iteration, which is why the count after
        // the loop is 1.
        EXPECT_EQ(destroyed, 0) << "deleted under a lookup";
    }
    EXPECT_EQ(destroyed, 1);
}

TEST(HandleObjects, RacingDereferencesAndLookupsDeleteEachObjectExactlyOnce)
{
    destroyed = 0;
    constexpr int kRounds = 200;
    const size_t before = CHandleObject::LiveHandles();
    for (int round = 0; round < kRounds; ++round) {
        auto* item = new TestItem;
        // Each round the object has two owners: the application's reference and this library hold.
        item->Reference();  // the library's hold besides the application's reference
        const uint32_t handle = item->Handle();
        std::atomic<int> refused{0}, ticket{0};
        OnThreads(4, [&] {
            CHandleRef<TestItem> look(handle);  // a user beside the two owners
            // The atomic post-increment returns 0 to exactly one thread, so one thread drops the
            // library hold and the other three try application releases.
            if (ticket++ == 0)
                item->Release();  // the library lets go as the application's threads release
            else if (CHandleObject::DereferenceHandle(handle) != ZAR_OK)
                ++refused;
        });
        // Three application releases of its one reference: two refused
        // however they interleave, and one deletion, after the last user.
        ASSERT_EQ(refused, 2) << "round " << round;
        // 'destroyed' was reset only before the loop, so round r expects r + 1 deletions.
        ASSERT_EQ(destroyed, round + 1) << "round " << round;
    }
    // The handle map holds the same number of entries as before, so no round left a handle behind.
    EXPECT_EQ(CHandleObject::LiveHandles(), before);
}

// Derives the fields from n, so a packet's Kind (n) and Stream (0x10000 + n) show which put it
// came from.
ZAR_EXCEPTION_PACKET Packet(uint32_t n) { return ZAR_EXCEPTION_PACKET{n, n * 2, 1, 0x10000 + n, n, {n, 0, 0, 0}}; }

// The queue holds 32 packets: the 33rd put returns 0 and leaves the first 32 untouched.
TEST(ExceptionQueue, ThirtyThreePacketsKeepTheFirstThirtyTwoInOrder)
{
    CExceptionPacketQueue* queue = CExceptionPacketQueue::Create();
    ASSERT_NE(queue, nullptr);
    for (uint32_t n = 0; n < 32; ++n) ASSERT_EQ(queue->PutPacket(Packet(n)), 1);
    EXPECT_EQ(queue->PutPacket(Packet(32)), 0);
    // A zero-timeout wait takes one semaphore count without blocking; there is one count per
    // accepted packet and none for the dropped one.
    for (uint32_t n = 0; n < 32; ++n) ASSERT_EQ(WaitForSingleObject(queue->Semaphore(), 0), WAIT_OBJECT_0) << n;
    EXPECT_EQ(WaitForSingleObject(queue->Semaphore(), 0), WAIT_TIMEOUT);  // the dropped one counted nothing
    for (uint32_t n = 0; n < 32; ++n) {
        ZAR_EXCEPTION_PACKET got{};
        ASSERT_EQ(queue->GetPacket(&got), 1);
        EXPECT_EQ(got.Kind, n);
        EXPECT_EQ(got.Stream, 0x10000 + n);
    }
    ZAR_EXCEPTION_PACKET none{};
    EXPECT_EQ(queue->GetPacket(&none), 0);
    delete queue;
}

// Each batch of 20, 25 and 30 fits within the 32 the queue holds, but the 75 together pass it, so
// later packets must reuse room freed by earlier gets and still come out in put order.
TEST(ExceptionQueue, PacketsComeOutInOrderAcrossTheWrap)
{
    CExceptionPacketQueue* queue = CExceptionPacketQueue::Create();
    ASSERT_NE(queue, nullptr);
    uint32_t next = 0, expected = 0;
    for (int batch : {20, 25, 30}) {
        for (int i = 0; i < batch; ++i) ASSERT_EQ(queue->PutPacket(Packet(next++)), 1);
        for (int i = 0; i < batch; ++i) {
            ZAR_EXCEPTION_PACKET got{};
            ASSERT_EQ(queue->GetPacket(&got), 1);
            ASSERT_EQ(got.Kind, expected++);
            EXPECT_EQ(WaitForSingleObject(queue->Semaphore(), 0), WAIT_OBJECT_0);
        }
    }
    delete queue;
}

TEST(ExceptionQueue, PostersOnManyThreadsLoseNothingWhileThereIsRoom)
{
    CExceptionPacketQueue* queue = CExceptionPacketQueue::Create();
    ASSERT_NE(queue, nullptr);
    std::atomic<uint32_t> next{0};
    OnThreads(4, [&] {
        // 4 threads times 8 puts is exactly 32, the queue's capacity; the atomic 'next' gives each
        // put a distinct Kind from 0 to 31.
        for (int i = 0; i < 8; ++i) queue->PutPacket(Packet(next++));
    });
    std::vector<bool> seen(32, false);
    ZAR_EXCEPTION_PACKET got{};
    while (queue->GetPacket(&got)) seen.at(got.Kind) = true;
    for (uint32_t n = 0; n < 32; ++n) EXPECT_TRUE(seen[n]) << n;
    delete queue;
}

// ---- Board connections and device requests ----

class DeviceRequests : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The static flag keeps the fake board to one installation per program, as Install
        // requires, even if the suite's setup runs again.
        static bool installed = false;
        if (!installed) fakeboard::Install(7);
        installed = true;
    }
    // Each test starts with the default answers and an empty request log.
    void SetUp() override { fakeboard::ResetOrders(); }
};

struct PendingSender {
    HANDLE device;
    BOOL result = FALSE;
    static DWORD Run(LPVOID p)
    {
        auto* s = static_cast<PendingSender*>(p);
        DWORD returned = 0;
        // Sends the hold code with no OVERLAPPED on its own thread, so the main thread can see
        // whether the call blocks.
        s->result = SendDeviceRequest(s->device, fakeboard::kHoldCode, nullptr, 0, nullptr, 0, &returned, nullptr);
        return 0;
    }
};

// Spins until the fake driver has parked the request; CompleteHeld returns false if nothing is
// held yet.
void WaitUntilHeld()
{
    while (!fakeboard::held.load()) Sleep(1);
}

TEST_F(DeviceRequests, WithoutOverlappedARequestWaitsUntilTheDriverCompletesIt)
{
    HANDLE device = OpenBoardDevice(kBoardDevicePrefix, 7);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    PendingSender sender{device};
    HANDLE thread = CreateThread(nullptr, 0, PendingSender::Run, &sender, 0, nullptr);
    WaitUntilHeld();
    // The sender must still be blocked 100 ms after the driver has held the request.
    EXPECT_EQ(WaitForSingleObject(thread, 100), WAIT_TIMEOUT) << "returned while the request was pending";
    ASSERT_TRUE(fakeboard::CompleteHeld());
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(sender.result);
    CloseHandle(thread);
    CloseHandle(device);
}

TEST_F(DeviceRequests, WithTheCallersOverlappedAPendingRequestReturnsAtOnceAsSuccess)
{
    HANDLE device = OpenBoardDevice(kBoardDevicePrefix, 7);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD returned = 0;
    EXPECT_TRUE(SendDeviceRequest(device, fakeboard::kHoldCode, nullptr, 0, nullptr, 0, &returned, &overlapped));
    // The OVERLAPPED's Internal field carries the driver's pending status while the call itself
    // returns TRUE.
    EXPECT_EQ(overlapped.Internal, ULONG_PTR(STATUS_PENDING));
    WaitUntilHeld();
    ASSERT_TRUE(fakeboard::CompleteHeld());
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, INFINITE), WAIT_OBJECT_0);
    // A request the driver refuses is a failure in both forms.
    fakeboard::orders.allFail = true;
    ResetEvent(overlapped.hEvent);
    EXPECT_FALSE(SendDeviceRequest(device, IOCTL_ZAR_GET_BOARD_STATE, nullptr, 0, &returned, 4, &returned, &overlapped));
    EXPECT_FALSE(SendDeviceRequest(device, IOCTL_ZAR_GET_BOARD_STATE, nullptr, 0, &returned, 4, &returned, nullptr));
    CloseHandle(overlapped.hEvent);
    CloseHandle(device);
}

TEST_F(DeviceRequests, AConnectionNamesItsBoardsDevicesAndEventByTheBoardsDigit)
{
    // Each name is the prefix followed by the board number as a single digit.
    EXPECT_EQ(BoardObjectName(kBoardDevicePrefix, 3), "\\\\.\\KIVZAR3");
    EXPECT_EQ(BoardObjectName(kFileSystemDevicePrefix, 3), "\\\\.\\ZarFsDevice3");
    EXPECT_EQ(BoardObjectName(kIoDevicePrefix, 3), "\\\\.\\ZARIO3");
    EXPECT_EQ(BoardObjectName(ZAR_ABORT_EVENT_PREFIX, 3), "KIVZARRECEVENTABORT3");
    const size_t before = CBoardConnection::CountInList();
    {
        // Removing the file-system link leaves only the board device for the connection to open.
        fakeboard::SetFileSystemLink(false);
        CBoardConnection connection(7);  // the fake board, no file system, no option
        EXPECT_NE(connection.m_hBoard, INVALID_HANDLE_VALUE);
        EXPECT_EQ(connection.m_hFileSystem, INVALID_HANDLE_VALUE);
        EXPECT_EQ(connection.m_hIo, INVALID_HANDLE_VALUE);
        EXPECT_NE(connection.m_hAbortEvent, nullptr);
        HANDLE abort = OpenEventA(SYNCHRONIZE, FALSE, "KIVZARRECEVENTABORT7");
        EXPECT_NE(abort, nullptr) << "the abort event is named for the board";
        if (abort) CloseHandle(abort);
        // Without the option every request on its device fails.
        uint32_t state = 0;
        EXPECT_FALSE(SendOptionRequest(connection, 0x222054, &state, sizeof state));
        EXPECT_EQ(CBoardConnection::CountInList(), before + 1);
        // The head exposes the board number and the board device handle cut to 32 bits; the
        // unopened I/O device shows as all ones.
        const auto* head = reinterpret_cast<const ZAR_BOARD_CONNECTION_HEAD*>(connection.AsHandle());
        EXPECT_EQ(head->Board, 7u);
        EXPECT_EQ(head->BoardDevice, uint32_t(uintptr_t(connection.m_hBoard)));
        EXPECT_EQ(head->IoDevice, 0xFFFFFFFFu);
    }
    // The connection leaves the list when it is destroyed.
    EXPECT_EQ(CBoardConnection::CountInList(), before);
    {
        CBoardConnection nothing(5);  // no device of board 5 exists: nothing opened, nothing closed
        EXPECT_EQ(nothing.m_hBoard, INVALID_HANDLE_VALUE);
    }
    EXPECT_EQ(CBoardConnection::CountInList(), before);
}

TEST_F(DeviceRequests, AConnectionEndsItsWorkersByTheAbortEventAndJoinsThem)
{
    struct Worker {
        static DWORD Run(LPVOID p)
        {
            WaitForSingleObject(static_cast<HANDLE>(p), INFINITE);
            return 7;
        }
    };
    HANDLE thread = nullptr;
    {
        CBoardConnection connection(7);
        // Starts the named event unsignaled, so the worker cannot end before the destructor
        // signals it.
        ResetEvent(connection.m_hAbortEvent);
        HANDLE abortForWorker = OpenEventA(SYNCHRONIZE, FALSE, "KIVZARRECEVENTABORT7");
        ASSERT_NE(abortForWorker, nullptr);
        thread = CreateThread(nullptr, 0, Worker::Run, abortForWorker, 0, nullptr);
        // The test keeps its own duplicate of the thread handle so it can check the thread's end
        // after the connection is gone.
        HANDLE kept = nullptr;
        DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &kept, 0, FALSE, 2);
        connection.AddWorker(thread);
        thread = kept;
    }
    // The destructor returned only once the worker had ended by itself.
    DWORD code = 0;
    ASSERT_NE(thread, nullptr);
    // The thread ended with exit code 7, so it returned from its wait on the abort event.
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 7u);
    CloseHandle(thread);
}

TEST_F(DeviceRequests, AWorkerThatIgnoresTheAbortEventHoldsAConnectionsEndOnlyForABoundedTime)
{
    struct Worker {
        static DWORD Run(LPVOID p)
        {
            WaitForSingleObject(static_cast<HANDLE>(p), INFINITE);  // never the abort event
            return 0;
        }
    };
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, Worker::Run, release, 0, nullptr);
    HANDLE kept = nullptr;
    DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &kept, 0, FALSE, DUPLICATE_SAME_ACCESS);
    // The worker waits on an event of the test's own, so the destructor's abort signal never
    // reaches it.
    const DWORD start = GetTickCount();
    {
        CBoardConnection connection(7);
        connection.AddWorker(thread);
    }
    const DWORD spent = GetTickCount() - start;
    // The destructor waits at least kWorkerEndWaitMs, and less than twice that, before giving up
    // on the worker.
    EXPECT_GE(spent, CBoardConnection::kWorkerEndWaitMs);
    EXPECT_LT(spent, 2 * CBoardConnection::kWorkerEndWaitMs);
    EXPECT_EQ(WaitForSingleObject(kept, 0), WAIT_TIMEOUT) << "the worker was not stopped from outside";
    SetEvent(release);
    EXPECT_EQ(WaitForSingleObject(kept, INFINITE), WAIT_OBJECT_0);
    CloseHandle(kept);
    CloseHandle(release);
}

TEST_F(DeviceRequests, WaitingForAWorkersEndGivesUpAfterThreeSeconds)
{
    struct Worker {
        static DWORD Run(LPVOID p)
        {
            WaitForSingleObject(static_cast<HANDLE>(p), INFINITE);
            return 0;
        }
    };
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, Worker::Run, stop, 0, nullptr);
    const DWORD start = GetTickCount();
    // The thread is still running, so after at least 3000 ms the wait returns 0; the handle stays
    // open, as the second call reuses it.
    EXPECT_EQ(CZarDll::WaitForThreadEnd(thread), 0);
    EXPECT_GE(GetTickCount() - start, 3000u);
    SetEvent(stop);
    EXPECT_EQ(CZarDll::WaitForThreadEnd(thread), 1);  // which closed the handle
    CloseHandle(stop);
}

}  // namespace

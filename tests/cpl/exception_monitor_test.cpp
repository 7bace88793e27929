// The applet's exception monitor on the Win32 layer's test machine. The
// board library's two exception exports are replaced here by queues of the
// test's own, one a board handle, each with its semaphore released once a
// packet, so a test can queue packets, see which board's queue the monitor
// drains, and give it a semaphore that no longer counts its packets or that
// names no object at all.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>

#include "cpl/sheet/exception_monitor.h"
#include "platform/user/script.h"
#include "tests/platform/win32/w32_machine.h"

namespace {

struct TestQueue {
    HANDLE semaphore = nullptr;
    std::deque<ZAR_EXCEPTION_PACKET> packets;
    int fetches = 0;  // calls of ZarExGetExceptionPacket for this board
    int failed = 0;   // of them, those that found nothing
};

std::mutex queuesLock;
std::map<ZAR_BOARD, TestQueue> queues;
int initializations = 0;

ZAR_BOARD BoardHandle(uintptr_t n) { return reinterpret_cast<ZAR_BOARD>(n); }

// A board's queue with a fresh semaphore (or the object given in its place).
void MakeQueue(ZAR_BOARD board, HANDLE semaphore = nullptr)
{
    std::lock_guard<std::mutex> held(queuesLock);
    TestQueue& q = queues[board];
    q = TestQueue{};
    q.semaphore = semaphore ? semaphore : CreateSemaphoreA(nullptr, 0, 32, nullptr);
}

void Put(ZAR_BOARD board, int count)
{
    std::lock_guard<std::mutex> held(queuesLock);
    TestQueue& q = queues.at(board);
    for (int i = 0; i < count; ++i) {
        ZAR_EXCEPTION_PACKET packet{};
        packet.Kind = uint32_t(i);
        q.packets.push_back(packet);
        ReleaseSemaphore(q.semaphore, 1, nullptr);
    }
}

TestQueue Queue(ZAR_BOARD board)
{
    std::lock_guard<std::mutex> held(queuesLock);
    return queues.at(board);
}

// Until 'done' holds, in steps of the machine's clock; false after 'ms'.
template <class Done>
bool WaitUntil(Done done, DWORD ms = 2000)
{
    for (DWORD waited = 0; waited < ms; waited += 5) {
        if (done()) return true;
        Sleep(5);
    }
    return done();
}

void ForgetQueues()
{
    std::lock_guard<std::mutex> held(queuesLock);
    for (auto& [board, q] : queues) CloseHandle(q.semaphore);
    queues.clear();
    initializations = 0;
}

class ExceptionMonitorTest : public ::testing::Test {
protected:
    void TearDown() override { ForgetQueues(); }
};

}  // namespace

ZAR_API int32_t ZarExInitializeExceptionHandler(ZAR_BOARD board, uint32_t* semaphore)
{
    std::lock_guard<std::mutex> held(queuesLock);
    ++initializations;
    const auto q = queues.find(board);
    if (q == queues.end()) return ZAR_E_DRIVER;
    *semaphore = uint32_t(reinterpret_cast<uintptr_t>(q->second.semaphore));
    return ZAR_OK;
}

ZAR_API int32_t ZarExGetExceptionPacket(ZAR_BOARD board, ZAR_EXCEPTION_PACKET* packet)
{
    std::lock_guard<std::mutex> held(queuesLock);
    TestQueue& q = queues.at(board);
    ++q.fetches;
    if (q.packets.empty()) {
        // A worker that kept waking on an object that stays signalled would
        // never block again: after a hundred empty fetches the object is
        // reset, so such a worker shows as a count instead of a hang.
        if (++q.failed == 100) ResetEvent(q.semaphore);
        return ZAR_E_DRIVER;
    }
    *packet = q.packets.front();
    q.packets.pop_front();
    return ZAR_OK;
}

namespace {

TEST_F(ExceptionMonitorTest, ABoardChangeWhilePacketsAreQueuedDrainsTheNewBoardsQueue)
{
    const ZAR_BOARD first = BoardHandle(0x1000), second = BoardHandle(0x2000);
    MakeQueue(first);
    MakeQueue(second);
    CExceptionMonitor monitor;
    ASSERT_TRUE(monitor.Start(first));
    Put(first, 2);
    ASSERT_TRUE(WaitUntil([&] { return Queue(first).packets.empty(); })) << "the first board's queue is drained";
    // The board change: the monitor stops, packets arrive for both boards
    // meanwhile, and it starts again on the second.
    monitor.Stop();
    EXPECT_FALSE(monitor.Running());
    Put(second, 5);
    Put(first, 3);
    ASSERT_TRUE(monitor.Start(second));
    EXPECT_TRUE(WaitUntil([&] { return Queue(second).packets.empty(); })) << "the new board's queue is drained";
    monitor.Stop();
    EXPECT_EQ(Queue(second).fetches, 5) << "one fetch a packet, each with the new board's handle";
    EXPECT_EQ(Queue(first).packets.size(), 3u) << "the old board's queue is left alone";
    EXPECT_EQ(Queue(first).fetches, 2);
}

TEST_F(ExceptionMonitorTest, StoppingAMonitorThatNeverStartedDoesNothing)
{
    CExceptionMonitor idle;
    idle.Stop();
    idle.Stop();
    EXPECT_FALSE(idle.Running());
    EXPECT_EQ(initializations, 0) << "nothing was asked of the library";
    // A start the library refuses leaves it idle too, and its stop is as safe.
    CExceptionMonitor refused;
    EXPECT_FALSE(refused.Start(BoardHandle(0x3000)));
    EXPECT_FALSE(refused.Running());
    refused.Stop();
    EXPECT_FALSE(refused.Running());
}

// The semaphore's number naming an object that stays signalled (the
// library's semaphore closed and its number given to an event): the worker
// wakes, finds nothing to take and ends, instead of waking at once for ever.
TEST_F(ExceptionMonitorTest, AWakeWithNothingToTakeEndsTheWorkerInsteadOfSpinning)
{
    const ZAR_BOARD board = BoardHandle(0x4000);
    HANDLE signalled = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    MakeQueue(board, signalled);
    CExceptionMonitor monitor;
    ASSERT_TRUE(monitor.Start(board));
    ASSERT_TRUE(WaitUntil([&] { return Queue(board).fetches > 0; }));
    Sleep(50);
    EXPECT_EQ(Queue(board).fetches, 1) << "the worker fetched again after finding nothing";
    monitor.Stop();
    EXPECT_FALSE(monitor.Running());
}

// The semaphore's number naming no object: the wait fails, and the worker
// says so once, in a box captioned "Error" with the information icon and
// the system's text for the failure, then ends without fetching.
TEST_F(ExceptionMonitorTest, AFailedWaitIsReportedOnceWithTheSystemsTextAndEndsTheWorker)
{
    const ZAR_BOARD board = BoardHandle(0x5000);
    HANDLE none = reinterpret_cast<HANDLE>(uintptr_t(0x7FFFFFF0));  // a number no object was given
    MakeQueue(board, none);
    user::script::AnswerMessageBoxes(IDOK);
    user::script::TakeAnsweredMessageBoxes();
    CExceptionMonitor monitor;
    ASSERT_TRUE(monitor.Start(board));
    std::vector<user::script::MessageBoxRecord> boxes;
    EXPECT_TRUE(WaitUntil([&] {
        for (auto& box : user::script::TakeAnsweredMessageBoxes()) boxes.push_back(box);
        return !boxes.empty();
    }));
    Sleep(50);
    for (auto& box : user::script::TakeAnsweredMessageBoxes()) boxes.push_back(box);
    monitor.Stop();
    user::script::AnswerMessageBoxes(0);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Error");
    EXPECT_EQ(boxes[0].type & 0xF0u, UINT(MB_ICONINFORMATION));
    char expected[256] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_INVALID_HANDLE, 0,
                   expected, sizeof expected, nullptr);
    EXPECT_EQ(boxes[0].text, std::string(expected));
    EXPECT_FALSE(boxes[0].text.empty());
    EXPECT_EQ(Queue(board).fetches, 0);
    {
        std::lock_guard<std::mutex> held(queuesLock);
        queues.erase(board);  // there is no handle to close
    }
}

}  // namespace

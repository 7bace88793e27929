// RunParallel: every item once, in the caller when there is no one to share
// with, abort stopping the taking of items, the caller's priority and
// rounding mode as they were.
#include "service/hd/hd_parallel.h"

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <mutex>
#include <vector>

#include "hd_test_support.h"
#include "tests/platform/win32/w32_machine.h"

namespace {

struct Log {
    std::mutex lock;
    std::vector<int> items;
    std::vector<DWORD> threads;
    std::atomic<int> abortAt{-1};
    size_t takenAtAbort = 0;  // items logged once the abort was requested
};

void Record(pixosys::Image* image, void* argument, int index)
{
    auto& log = *static_cast<Log*>(argument);
    {
        std::lock_guard<std::mutex> g(log.lock);
        log.items.push_back(index);
        log.threads.push_back(GetCurrentThreadId());
    }
    if (image && index == log.abortAt) {
        image->RequestAbort();
        std::lock_guard<std::mutex> g(log.lock);
        log.takenAtAbort = log.items.size();
    }
}

struct ProcessorScope {
    explicit ProcessorScope(int n) { hd::SetProcessorCount(n); }
    ~ProcessorScope() { hd::SetProcessorCount(0); }
};

TEST(RunParallel, RunsEveryItemOnceWhereverItRuns)
{
    struct Case {
        int processors, count;
        bool inOrderInCaller;
    } cases[] = {
        {1, 0, true}, {1, 3, true}, {4, 0, true}, {4, 1, true}, {4, 50, false}, {40, 200, false},
    };
    for (const Case& c : cases) {
        ProcessorScope scope(c.processors);
        Log log;
        hd::RunParallel(Record, nullptr, &log, c.count);
        std::vector<int> sorted = log.items;
        std::sort(sorted.begin(), sorted.end());
        std::vector<int> expected(size_t(c.count));
        for (int i = 0; i < c.count; ++i) expected[size_t(i)] = i;
        EXPECT_EQ(sorted, expected) << c.processors << " processors, " << c.count << " items";
        if (c.inOrderInCaller) {
            EXPECT_EQ(log.items, expected);
            for (DWORD t : log.threads) EXPECT_EQ(t, GetCurrentThreadId());
        }
    }
}

TEST(RunParallel, AnAbortStopsTheTakingOfItems)
{
    for (int processors : {1, 4}) {
        ProcessorScope scope(processors);
        hdtest::ImageRef image(pixosys::Layout::Bgra8, 4, 4);
        Log log;
        log.abortAt = 2;
        hd::RunParallel(Record, image.get(), &log, 1000);
        // Items already taken may finish; once the abort is requested each
        // other thread finishes at most the one it took before it could see
        // the abort. (How many were taken before that depends on the host,
        // and an item taken before the abort but looked at after it does
        // not run: items 0 and 1 may not.)
        EXPECT_NE(std::find(log.items.begin(), log.items.end(), 2), log.items.end());
        EXPECT_LE(log.items.size(), log.takenAtAbort + size_t(processors - 1)) << processors;
        if (processors == 1) {
            EXPECT_EQ(log.items, (std::vector<int>{0, 1, 2}));
        }
    }
}

void Nothing(pixosys::Image*, void*, int) {}

TEST(RunParallel, TheCallerKeepsItsPriorityAndRoundingMode)
{
    ProcessorScope scope(4);
    for (int rounding : {FE_TONEAREST, FE_UPWARD}) {
        ASSERT_EQ(std::fesetround(rounding), 0);
        ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL));
        hd::RunParallel(Nothing, nullptr, nullptr, 16);
        EXPECT_EQ(std::fegetround(), rounding);
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_ABOVE_NORMAL);
        // No ideal processor is left chosen for the caller.
        EXPECT_EQ(SetThreadIdealProcessor(GetCurrentThread(), 3), DWORD(MAXIMUM_PROCESSORS));
        SetThreadIdealProcessor(GetCurrentThread(), MAXIMUM_PROCESSORS);
    }
    std::fesetround(FE_TONEAREST);
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
}

void ReadRounding(pixosys::Image*, void* argument, int index)
{
    static_cast<std::atomic<int>*>(argument)[index] = std::fegetround();
}

// Truncating whoever runs them: the workers, the caller among them, and
// the caller alone on one processor or with a single item. The caller's
// own mode is its own again afterwards.
TEST(RunParallel, ItemsRunTruncating)
{
    struct Case {
        int processors, count;
    } cases[] = {{3, 64}, {1, 5}, {4, 1}};
    for (const Case& c : cases) {
        ProcessorScope scope(c.processors);
        std::atomic<int> modes[64];
        for (auto& m : modes) m = -1;
        ASSERT_EQ(std::fesetround(FE_TONEAREST), 0);
        hd::RunParallel(ReadRounding, nullptr, modes, c.count);
        for (int i = 0; i < c.count; ++i)
            EXPECT_EQ(modes[i].load(), FE_TOWARDZERO) << c.processors << " processors, " << c.count << " items, item " << i;
        EXPECT_EQ(std::fegetround(), FE_TONEAREST) << c.processors << " processors, " << c.count << " items";
    }
}

}  // namespace

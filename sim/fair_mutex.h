// A recursive lock that hands itself over in the order it was asked for.
//
// The bridge's register window is such a lock. The board's own work (a
// field's codec run, a DMA burst) takes it again the moment it let it go; with
// an ordinary mutex a processor access waiting for it could be passed over
// for seconds while the board catches up on the real clock, and with it the
// interrupt lock that access holds. A real bus access waits at most for the
// transaction in progress, which is what arrival order gives.
//
// It is a ticket lock: taking it free is one atomic add and a load, and
// letting it go one more, since every register access of the driver passes
// through it. Only a thread that finds it held sleeps, on a condition
// variable that the holder signals only when someone sleeps there.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace sim {

class FairRecursiveMutex {
public:
    // Taking and letting go of a free lock are inline: every register
    // access with a side effect passes here.
    [[gnu::always_inline]] void lock()
    {
        void* const me = Self();
        // Only the holder ever stores its own id here.
        if (owner_.load(std::memory_order_relaxed) == me) {
            ++depth_;
            return;
        }
        const uint32_t ticket = nextTicket_.fetch_add(1, std::memory_order_acq_rel);
        if (serving_.load(std::memory_order_acquire) != ticket) WaitFor(ticket);
        owner_.store(me, std::memory_order_relaxed);
        depth_ = 1;
    }

    bool try_lock()
    {
        void* const me = Self();
        if (owner_.load(std::memory_order_relaxed) == me) {
            ++depth_;
            return true;
        }
        // Free means no ticket is out beyond the one being served: taking
        // that one is taking the lock.
        uint32_t serving = serving_.load(std::memory_order_acquire);
        if (!nextTicket_.compare_exchange_strong(serving, serving + 1, std::memory_order_acq_rel)) return false;
        owner_.store(me, std::memory_order_relaxed);
        depth_ = 1;
        return true;
    }

    [[gnu::always_inline]] void unlock()
    {
        if (--depth_ != 0) return;
        owner_.store(nullptr, std::memory_order_relaxed);
        serving_.fetch_add(1, std::memory_order_seq_cst);
        // A sleeper counted itself before it looked at 'serving_' (both
        // sequentially consistent), so either it saw the new turn or it is
        // counted here.
        if (waiters_.load(std::memory_order_seq_cst) != 0) WakeWaiters();
    }

    // Whether some thread has taken its place in line and waits: what a
    // test waits for before it lets go, as no sleep can promise it.
    bool HasWaiters() const { return waiters_.load(std::memory_order_seq_cst) != 0; }

private:
    // The calling thread's id: its thread pointer, unique among the
    // process's live threads, read without a call into the thread library.
    static void* Self() { return __builtin_thread_pointer(); }

    [[gnu::noinline]] void WakeWaiters()
    {
        std::lock_guard guard(sleep_);
        turn_.notify_all();
    }

    [[gnu::noinline]] void WaitFor(uint32_t ticket)
    {
        std::unique_lock guard(sleep_);
        waiters_.fetch_add(1, std::memory_order_seq_cst);
        while (serving_.load(std::memory_order_seq_cst) != ticket) turn_.wait(guard);
        waiters_.fetch_sub(1, std::memory_order_relaxed);
    }

    std::atomic<void*> owner_{nullptr};
    uint32_t depth_ = 0;                 // the holder's alone
    std::atomic<uint32_t> nextTicket_{0};  // the next arrival's place
    std::atomic<uint32_t> serving_{0};     // the place that holds the lock, or may take it
    std::atomic<uint32_t> waiters_{0};
    std::mutex sleep_;
    std::condition_variable turn_;
};

}  // namespace sim

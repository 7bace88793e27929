// What a simulated board does at every field start, noted on the machine's
// clock: a sample taken 1 us after each field begins (once the field's
// units have moved on), for tests that check the board's output or mix
// field by field while a clip plays.
//
//   auto watch = FieldWatch<int>::Start(board, [](sim::Board& b, uint64_t) { return ...; });
//   ... play ...
//   watch->Stop();
//   std::vector<int> seen = watch->Samples();
//
// The watch reschedules itself from the clock's own events, so it keeps
// pace with the fields on a clock of either kind; Stop ends it at the next
// field.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/nt/clock.h"
#include "sim/board.h"
#include "sim/video_io.h"

template <typename Sample>
class FieldWatch : public std::enable_shared_from_this<FieldWatch<Sample>> {
public:
    // 'take' gets the board and the time the field began.
    using Take = std::function<Sample(sim::Board&, uint64_t fieldStart)>;

    static std::shared_ptr<FieldWatch> Start(sim::Board& board, Take take)
    {
        std::shared_ptr<FieldWatch> watch(new FieldWatch(board, std::move(take)));
        watch->ScheduleNext();
        return watch;
    }

    void Stop() { stop_.store(true); }

    std::vector<Sample> Samples()
    {
        std::lock_guard<std::mutex> g(lock_);
        return samples_;
    }
    // The samples since the last take.
    std::vector<Sample> TakeSamples()
    {
        std::lock_guard<std::mutex> g(lock_);
        std::vector<Sample> out;
        out.swap(samples_);
        return out;
    }

private:
    static constexpr uint64_t kAfterFieldStartNs = 1000;

    FieldWatch(sim::Board& board, Take take) : board_(board), take_(std::move(take)) {}

    void ScheduleNext()
    {
        auto self = this->shared_from_this();
        nt::ClockSchedule(board_.Clock().NextFieldTime() + kAfterFieldStartNs, [self] { self->Tick(); });
    }
    void Tick()
    {
        if (stop_.load()) return;
        Sample sample = take_(board_, nt::ClockNow() - kAfterFieldStartNs);
        {
            std::lock_guard<std::mutex> g(lock_);
            samples_.push_back(std::move(sample));
        }
        ScheduleNext();
    }

    sim::Board& board_;
    Take take_;
    std::mutex lock_;
    std::vector<Sample> samples_;
    std::atomic<bool> stop_{false};
};

// The numbers the board's output (channel 0) showed, one a field, in the
// parity of the field that just began; 'number' reads a field's number.
inline std::shared_ptr<FieldWatch<int>> WatchOutputNumbers(sim::Board& board,
                                                           std::function<int(const sim::VideoField&)> number)
{
    return FieldWatch<int>::Start(board, [number = std::move(number)](sim::Board& b, uint64_t) {
        return number(b.VideoOut().Field(0, b.Clock().Parity()));
    });
}

// 'samples' with each run of equal neighbours noted once.
template <typename Sample>
std::vector<Sample> WithoutRepeats(const std::vector<Sample>& samples)
{
    std::vector<Sample> out;
    for (const Sample& s : samples)
        if (out.empty() || !(out.back() == s)) out.push_back(s);
    return out;
}

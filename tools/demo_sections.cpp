#include "tools/demo_sections.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "tools/demo_verdict.h"

namespace {

// Says, from a thread of the host's own, that the section named last still
// runs, each time 'every' of the host's time has gone by without a section
// beginning or ending. The machine's clock plays no part: this is about
// the person waiting, not about the machine.
class SectionWatch {
public:
    explicit SectionWatch(const SectionProgress& progress) : progress_(progress)
    {
        thread_ = std::thread([this] { Watch(); });
    }
    ~SectionWatch()
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            ended_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    void Begin(const std::string& name)
    {
        std::lock_guard<std::mutex> hold(lock_);
        name_ = name;
        running_ = true;
        began_ = lastLine_ = Clock::now();
        wake_.notify_one();
    }
    void End()
    {
        std::lock_guard<std::mutex> hold(lock_);
        running_ = false;
        wake_.notify_one();
    }

private:
    using Clock = std::chrono::steady_clock;

    void Watch()
    {
        std::unique_lock<std::mutex> hold(lock_);
        while (!ended_) {
            if (!running_) {
                wake_.wait(hold);
                continue;
            }
            const Clock::time_point due = lastLine_ + progress_.every;
            if (Clock::now() < due) {
                wake_.wait_until(hold, due);
                continue;
            }
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began_).count();
            std::fprintf(progress_.out, "  (the %s section still runs: %lld s so far)\n", name_.c_str(),
                         static_cast<long long>(seconds));
            std::fflush(progress_.out);
            lastLine_ = Clock::now();
        }
    }

    SectionProgress progress_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::string name_;
    bool running_ = false;
    bool ended_ = false;
    Clock::time_point began_, lastLine_;
    std::thread thread_;
};

}  // namespace

void RunDemoSections(const std::vector<DemoSection>& sections, const SectionProgress& progress)
{
    SectionWatch watch(progress);
    for (const DemoSection& section : sections) {
        verdict::BeginSection(section.name);
        watch.Begin(section.name);
        std::string thrown;
        try {
            section.show();
        } catch (const std::exception& e) {
            thrown = e.what();
        } catch (...) {
            thrown = "an exception that names nothing";
        }
        watch.End();
        if (!thrown.empty()) {
            std::fflush(stdout);
            verdict::Check(false, "the section runs to its end", "it stopped on: " + thrown);
        }
    }
}

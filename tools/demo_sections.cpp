#include "tools/demo_sections.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

#include "tools/demo_verdict.h"

namespace {

// What the output already shows of a line not yet ended: the text after the
// last newline of a stream that can be read back (a file); nothing where it
// cannot (a terminal, a pipe).
std::string ShownOfBegunLine(int fd)
{
    const off_t end = lseek(fd, 0, SEEK_CUR);
    if (end <= 0) return {};
    char tail[4096];
    const off_t from = end > off_t(sizeof tail) ? end - off_t(sizeof tail) : 0;
    const ssize_t got = pread(fd, tail, size_t(end - from), from);
    if (got <= 0) return {};
    const std::string text(tail, size_t(got));
    const size_t newline = text.rfind('\n');
    return newline == std::string::npos ? text : text.substr(newline + 1);
}

// The line that says a section still runs stands on a line of its own. A
// line the section has begun and not ended (a list it prints piece by
// piece) is not cut by it: the part still in the stream's buffer is taken
// back and the line is begun again after the progress line; a part the
// output already shows is ended there and repeated, so the section's line
// reads whole after the progress line. Under the stream's lock, so the
// section's own writes wait meanwhile.
void SayStillRuns(FILE* out, const std::string& name, long long seconds)
{
    flockfile(out);
    char* const base = out->_IO_write_base;
    char* const end = out->_IO_write_ptr;
    char* begun = end;
    if (base != nullptr)
        while (begun > base && begun[-1] != '\n') --begun;
    const std::string held(begun, size_t(end - begun));
    out->_IO_write_ptr = begun;
    const std::string shown = begun == base ? ShownOfBegunLine(fileno(out)) : std::string();
    if (!shown.empty()) std::fputc('\n', out);
    std::fprintf(out, "  (the %s section still runs: %lld s so far)\n", name.c_str(), seconds);
    std::fflush(out);
    std::fputs((shown + held).c_str(), out);
    funlockfile(out);
}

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
            SayStillRuns(progress_.out, name_, static_cast<long long>(seconds));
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

// Starts a test's client program as a process of its own (under
// $ZAR_EMULATOR when that is set, as every i386 program here must run) with
// ZAR_MACHINE naming the host's folder, and reads its output line by line.
// Its lines, its end and other conditions are waited for as long as the
// machine moves (machine_progress.h): the time the hosts of the machine
// folders named here publish, and the output of the processes started here.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <unistd.h>
#include <vector>

#include "tests/platform/host/machine_progress.h"

extern char** environ;

namespace hosttest {

// The machine folders this test watches: each one a child was started for.
struct WatchedMachines {
    std::mutex lock;
    std::vector<std::string> folders;
    static WatchedMachines& Of()
    {
        static WatchedMachines all;
        return all;
    }
    void Add(const std::string& folder)
    {
        std::lock_guard<std::mutex> hold(lock);
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    }
    long long Time()
    {
        std::lock_guard<std::mutex> hold(lock);
        long long time = 0;
        for (const std::string& folder : folders) time += PublishedMachineTime(folder);
        return time;
    }
};

// How far the machine got: its time, and 'output'.
inline Progress MachineProgress(long long output = 0) { return Progress{WatchedMachines::Of().Time(), output}; }

// A bound in machine time on a wait for what may never come. On the real
// clock a live machine's time always moves, so a wait that asks only that
// the machine move waits for good on a client whose calls the host holds
// back; with this bound it gives up once the machine has run that long
// without what it waits for (a host that falls behind slows the machine's
// time, so the bound does not shrink under load).
struct MachineSeconds {
    double seconds;
};

// Looks at 'done' until it holds, while the machine moves ('read') and
// within 'bound' of its time; false when either ran out first, *why then
// saying which.
template <typename Done, typename Read>
bool WaitWithinMachineTime(Done done, Read read, MachineSeconds bound, std::string* why,
                           std::chrono::milliseconds step = std::chrono::milliseconds(10))
{
    const long long start = WatchedMachines::Of().Time();
    const auto limit = static_cast<long long>(bound.seconds * 1e9);
    long long ran = 0;
    bool over = false;
    std::string still;
    const bool ended = WaitWhileMoving(
        [&] {
            if (done()) return true;
            ran = WatchedMachines::Of().Time() - start;
            over = ran > limit;
            return over;
        },
        read, StillBound(), RealClock(), &still, step);
    if (ended && !over) return true;
    if (over) {
        char text[160];
        std::snprintf(text, sizeof text, "the machine ran %.1f s of its time without it (the bound: %.1f s)",
                      double(ran) / 1e9, bound.seconds);
        *why = text;
    } else {
        *why = still;
    }
    return false;
}

class Child {
public:
    // 'withErrors': its standard error comes in the same lines.
    Child(const std::string& program, const std::vector<std::string>& args, const std::string& machineFolder,
          bool withErrors = false)
    {
        program_ = program;
        WatchedMachines::Of().Add(machineFolder);
        std::vector<std::string> argv;
        const char* emulator = std::getenv("ZAR_EMULATOR");
        if (emulator && *emulator) argv.push_back(emulator);
        argv.push_back(program);
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("ZAR_MACHINE=", 0) != 0) env.push_back(*e);
        env.push_back("ZAR_MACHINE=" + machineFolder);
        std::vector<char*> cenv;
        for (auto& e : env) cenv.push_back(e.data());
        cenv.push_back(nullptr);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (withErrors) posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        const int spawned = ::posix_spawnp(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        fd_ = out[0];
        if (spawned != 0) {
            pid_ = -1;
            ADD_FAILURE() << "could not start " << cargv[0] << " (for " << program << "): " << std::strerror(spawned);
            return;
        }
    }
    ~Child()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) ::close(fd_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child(Child&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)), fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)),
          outputEnded_(other.outputEnded_), program_(std::move(other.program_)), read_(other.read_),
          lastLine_(std::move(other.lastLine_)), exited_(other.exited_), namedUnstarted_(other.namedUnstarted_),
          stalled_(other.stalled_)
    {
    }
    bool Started() const { return pid_ > 0; }
    // Whether the child closed its output and every line of it was read.
    bool OutputEnded() const { return outputEnded_ && buffer_.empty(); }
    // Whether a wait on it gave up on a machine that stood still.
    bool Stalled() const { return stalled_; }

    // The next line of output: waited for as long as the machine moves; ""
    // (and a failure saying what was last seen) when it stood still for
    // StillBound() first, "" when the output ended.
    std::string Line()
    {
        std::string line;
        std::string still;
        const bool came = WaitWhileMoving([&] { return NextLine(0, &line); },
                                          [&] { return MachineProgress(read_); }, StillBound(), RealClock(), &still,
                                          std::chrono::milliseconds(0));
        if (!came) {
            stalled_ = true;
            ADD_FAILURE() << program_ << " gave no line: " << still << "; " << LastSeen();
        }
        return line;
    }
    // The next line within 'bound' of machine time: "" (and a failure
    // saying what was last seen) when it did not come in that time.
    std::string Line(MachineSeconds bound)
    {
        std::string line;
        std::string why;
        if (GaveUpBefore("gave no line")) return line;
        const bool came = WaitWithinMachineTime([&] { return NextLine(0, &line); },
                                                [&] { return MachineProgress(read_); }, bound, &why,
                                                std::chrono::milliseconds(0));
        if (!came) {
            stalled_ = true;
            line.clear();
            ADD_FAILURE() << program_ << " gave no line: " << why << "; " << LastSeen();
        }
        return line;
    }
    // The next line within 'timeoutMs' of the wall clock ("" when none
    // came): a look that expects nothing, for so long.
    std::string Line(int timeoutMs)
    {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     deadline - std::chrono::steady_clock::now())
                                     .count());
            if (NextLine(std::max(left, 0), &line) || left <= 0) return line;
        }
    }

    // The exit status, waited for as long as the machine moves (-1 with a
    // failure saying what was last seen when it stood still first).
    int Wait()
    {
        int status = -1;
        std::string still;
        const bool ended = WaitWhileMoving([&] { return Reaped(&status); },
                                           [&] { return MachineProgress(read_); }, StillBound(), RealClock(), &still);
        if (!ended) {
            stalled_ = true;
            ADD_FAILURE() << program_ << " did not end: " << still << "; " << LastSeen();
        }
        return status;
    }

    // The exit status within 'bound' of machine time (-1 with a failure
    // saying what was last seen when it did not end in that time).
    int Wait(MachineSeconds bound)
    {
        int status = -1;
        std::string why;
        if (GaveUpBefore("did not end")) return status;
        if (!WaitWithinMachineTime([&] { return Reaped(&status); }, [&] { return MachineProgress(read_); }, bound,
                                   &why)) {
            stalled_ = true;
            ADD_FAILURE() << program_ << " did not end: " << why << "; " << LastSeen();
        }
        return status;
    }

    // What this child was last seen to say, for a failure's message.
    std::string LastSeen() const
    {
        std::string seen = "its last line: '" + lastLine_ + "'";
        if (!buffer_.empty()) seen += ", then: '" + buffer_ + "'";
        if (outputEnded_) seen += ", then its output ended";
        return seen;
    }

    // Only while its process is this child's: once reaped, its pid is -1,
    // and kill(-1) would reach every process there is.
    void Kill()
    {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
    }
    // Its process (SIGSTOP and SIGCONT to it stand for a host that leaves
    // the machine without a processor for a while); -1 once it ended.
    pid_t Pid() const { return pid_; }
    // A signal as a console's Ctrl+C (SIGINT) or Ctrl+Break (SIGTERM) sends it.
    void Signal(int signal)
    {
        if (pid_ > 0) ::kill(pid_, signal);
    }

private:
    // A bounded wait on a child an earlier wait gave up on fails at once: a
    // line missed is not waited for again, bound after bound.
    bool GaveUpBefore(const char* what)
    {
        if (!stalled_) return false;
        ADD_FAILURE() << program_ << " " << what << ": not waited for, an earlier wait on it gave up; " << LastSeen();
        return true;
    }

    // A whole line from what came, else what comes within 'waitMs'.
    bool NextLine(int waitMs, std::string* line)
    {
        const size_t nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            *line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            lastLine_ = *line;
            return true;
        }
        if (outputEnded_ || fd_ < 0) {
            *line = "";
            NameUnstarted();
            return true;
        }
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, waitMs > 0 ? waitMs : 50) <= 0) return false;
        char chunk[256];
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n <= 0) {
            outputEnded_ = true;
            return false;
        }
        read_ += n;
        buffer_.append(chunk, size_t(n));
        return false;
    }
    // Whether the process ended (reaped here, or before): *status its exit status.
    bool Reaped(int* status)
    {
        if (pid_ > 0) {
            int raw = 0;
            if (::waitpid(pid_, &raw, WNOHANG) != pid_) return false;
            pid_ = -1;
            exited_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            if (exited_ == 127 && read_ == 0 && !namedUnstarted_) {
                namedUnstarted_ = true;
                ADD_FAILURE() << NotStarted();
            }
        }
        *status = exited_;
        return true;
    }
    // A child whose output ended before a word, and whose process ended with
    // 127 (what a process that could not run its program ends with: an i386
    // program started without the emulator on a host that needs it), is
    // named as one that did not start.
    void NameUnstarted()
    {
        if (read_ != 0 || pid_ <= 0) return;
        int status = -1;
        for (int i = 0; i < 100 && !Reaped(&status); ++i) ::usleep(10000);
    }
    std::string NotStarted() const
    {
        const char* emulator = std::getenv("ZAR_EMULATOR");
        return "the program " + program_ + " did not start (its process ended with 127 before a word; " +
               (emulator ? "ZAR_EMULATOR='" + std::string(emulator) + "'" : std::string("ZAR_EMULATOR unset")) +
               ": a host that needs the emulator for 32-bit programs runs them under it only when it is named)";
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
    bool outputEnded_ = false;
    std::string program_;
    long long read_ = 0;
    std::string lastLine_;
    int exited_ = -1;
    bool namedUnstarted_ = false;
    bool stalled_ = false;
};

// Polls 'condition' until it holds, as long as the machine moves; false
// (with a failure saying how long it stood still) when it stopped first.
template <typename Condition>
bool Eventually(Condition condition)
{
    std::string still;
    const bool held = WaitWhileMoving(condition, [] { return MachineProgress(); }, StillBound(), RealClock(), &still,
                                      std::chrono::milliseconds(10));
    if (!held) ADD_FAILURE() << "waited for a condition: " << still;
    return held;
}

// Polls 'condition' until it holds within 'bound' of machine time; false
// (with a failure saying what ran out) when it did not.
template <typename Condition>
bool Eventually(Condition condition, MachineSeconds bound)
{
    std::string why;
    const bool held = WaitWithinMachineTime(condition, [] { return MachineProgress(); }, bound, &why);
    if (!held) ADD_FAILURE() << "waited for a condition: " << why;
    return held;
}

// Polls 'condition' until it holds or the wall-clock time is up; its last
// answer (a look that expects it may not come).
template <typename Condition>
bool Eventually(Condition condition, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

}  // namespace hosttest

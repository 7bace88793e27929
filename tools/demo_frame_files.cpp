#include "tools/demo_frame_files.h"

#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/host/host_server.h"
#include "platform/nt/clock.h"
#include "platform/nt/machine.h"
#include "tools/demo_picture.h"
#include "tools/demo_verdict.h"
#include "win32.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Bounds for a service that fails, not pacing: under the emulator on a busy
// host its start-up takes tens of seconds.
constexpr int kStartSeconds = 600;
constexpr int kStopSeconds = 60;

// This thread waits outside the machine (on the service's output or its
// end): it leaves the machine's threads meanwhile, else a machine on the
// virtual clock, which moves time only when all of them wait in it, would
// hold still and the service's first call that waits on time (a stall of
// the board's bus) would never end.
class OutsideTheMachine {
public:
    OutsideTheMachine() { nt::ClockLeave(); }
    ~OutsideTheMachine() { nt::ClockEnter(); }
    OutsideTheMachine(const OutsideTheMachine&) = delete;
    OutsideTheMachine& operator=(const OutsideTheMachine&) = delete;
};

// ZarService.exe in console mode, a client process of this machine, its
// standard output read line by line.
class ServiceProcess {
public:
    bool Start(const std::string& machineFolder, std::string* why)
    {
        std::vector<std::string> argv;
        if (const char* emulator = std::getenv("ZAR_EMULATOR"); emulator && *emulator) argv.push_back(emulator);
        argv.push_back(ZARSERVICE_PROGRAM);
        argv.push_back("-d");
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "ZAR_MACHINE=", 12) != 0) env.push_back(*e);
        env.push_back("ZAR_MACHINE=" + machineFolder);
        std::vector<char*> cenv;
        for (auto& e : env) cenv.push_back(e.data());
        cenv.push_back(nullptr);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return *why = "no pipe", false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const int spawned = ::posix_spawnp(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        fd_ = out[0];
        if (spawned != 0) {
            pid_ = -1;
            return *why = std::string("cannot start ") + ZARSERVICE_PROGRAM, false;
        }
        return true;
    }
    ~ServiceProcess()
    {
        if (pid_ > 0) {
            OutsideTheMachine outside;
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) ::close(fd_);
    }
    // Lines until one starts with 'prefix' (true), the output ends or the time is up.
    bool WaitFor(const std::string& prefix, int seconds, std::string* seen)
    {
        OutsideTheMachine outside;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            for (size_t nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
                const std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                *seen += line + "\n";
                if (line.rfind(prefix, 0) == 0) return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) continue;
            char chunk[512];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return false;
            buffer_.append(chunk, size_t(n));
        }
    }
    // SIGTERM (a console break), then its exit status; -1 when it did not end in time.
    int Stop(int seconds)
    {
        if (pid_ <= 0) return -1;
        OutsideTheMachine outside;
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            ::usleep(20000);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
};

std::vector<uint8_t> ReadFrameFile(const std::string& path)
{
    std::vector<uint8_t> out;
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return out;
    std::vector<uint8_t> chunk(256 * 1024);
    DWORD got = 0;
    while (ReadFile(h, chunk.data(), DWORD(chunk.size()), &got, nullptr) && got > 0)
        out.insert(out.end(), chunk.begin(), chunk.begin() + got);
    CloseHandle(h);
    return out;
}

bool WriteFrameFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD put = 0;
    const bool ok = WriteFile(h, bytes.data(), DWORD(bytes.size()), &put, nullptr) && put == bytes.size();
    return CloseHandle(h) && ok;
}

std::vector<std::string> FrameNames(const std::string& folder)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return names;
    do names.emplace_back(data.cFileName);
    while (FindNextFileA(find, &data));
    FindClose(find);
    return names;
}

// The clip's folder under a still-image type ("P:\TGA\Vol\...\clip.kiv").
std::string TypeFolder(const std::string& clip, const char* type)
{
    std::string folder = clip;
    const size_t at = folder.find("\\KIV\\");
    if (at != std::string::npos) folder.replace(at + 1, 3, type);
    return folder;
}

// The frame file's two fields read by ImageMagick. The clip was recorded
// from a pattern that moves every frame, so a frame file that pairs its
// fields as the board's frames do shows one moment of it; a pairing a field
// off combs on every bar edge.
void CheckCombing(const fs::path& picture)
{
    std::string why;
    const double ratio = CombingRatio(picture, &why);
    std::printf("    its fields, by ImageMagick: %s\n",
                ratio < 0 ? why.c_str() : ("combing ratio " + verdict::Number(ratio)).c_str());
    verdict::Check(ratio >= 0 && ratio < 1.5,
                   "the frame file " + picture.filename().string() + " shows both fields from one frame of the pattern",
                   ratio < 0 ? why : "combing ratio " + verdict::Number(ratio));
}

// The pixel bytes of an uncompressed TGA of ours (18-byte header, no id).
double PsnrOfTgaPixels(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    if (a.size() != b.size() || a.size() <= 18) return 0;
    double sum = 0;
    for (size_t i = 18; i < a.size(); ++i) sum += double(int(a[i]) - int(b[i])) * double(int(a[i]) - int(b[i]));
    if (sum == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * double(a.size() - 18) / sum);
}

// A file that cannot be written (a folder in its place, a full disk) is a
// failed check of the section naming it and why; the close is checked too,
// as a full disk may show only there. Returns whether it was written.
bool Save(const fs::path& file, const std::vector<uint8_t>& bytes)
{
    std::error_code error;
    fs::create_directories(file.parent_path(), error);
    std::string why;
    FILE* f = std::fopen(file.string().c_str(), "wb");
    if (!f) {
        why = std::strerror(errno);
    } else {
        const bool put = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        if (!put) why = std::strerror(errno);
        if (std::fclose(f) != 0 && why.empty()) why = std::strerror(errno);
    }
    return verdict::WroteOrFailed(why.empty(), file, why);
}

// Stopping joins the threads that serve clients, which may wait on machine
// time meanwhile.
void StopServing()
{
    OutsideTheMachine outside;
    host::StopServer();
}

}  // namespace

void ShowServiceFrameFiles(const std::string& clip, const std::string& copy, const std::string& machineFolder)
{
    // The service is a client process of this machine: it is served for the while.
    const bool served = host::ServerRunning();
    std::string why;
    if (!served && !host::StartServer(nt::Machine::Folder(), &why)) {
        verdict::Check(false, "the machine serves the file-system service", why);
        return;
    }
    {
        ServiceProcess service;
        std::string seen;
        const auto started = std::chrono::steady_clock::now();
        const bool running = service.Start(nt::Machine::Folder(), &why) &&
                             service.WaitFor("Started service for device 0", kStartSeconds, &seen);
        if (!verdict::Check(running, "ZarService.exe -d starts in its console and serves board 0",
                            why.empty() ? "its output: " + seen : why)) {
            if (!served) StopServing();
            return;
        }
        std::printf("  ZarService.exe -d, a client process of the machine: serving board 0 after %.1f s of host time\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());

        // Frame files of two types, first, middle and last frame.
        const std::string tgaFolder = TypeFolder(clip, "TGA"), rawFolder = TypeFolder(clip, "RAW");
        const std::vector<std::string> tgas = FrameNames(tgaFolder), raws = FrameNames(rawFolder);
        std::printf("  %s\\ lists %zu frame files%s%s\n", tgaFolder.c_str(), tgas.size(), tgas.empty() ? "" : ": ",
                    tgas.empty() ? "" : (tgas.front() + " ... " + tgas.back()).c_str());
        verdict::Check(!tgas.empty() && tgas.size() == raws.size(), "the clip lists as many .TGA as .RAW frame files",
                       std::to_string(tgas.size()) + " and " + std::to_string(raws.size()));
        std::vector<uint8_t> first;
        if (!tgas.empty()) {
            size_t good = 0, picks = 0;
            for (size_t pick : {size_t(0), tgas.size() / 2, tgas.size() - 1}) {
                ++picks;
                const std::vector<uint8_t> tga = ReadFrameFile(tgaFolder + "\\" + tgas[pick]);
                const std::vector<uint8_t> raw = pick < raws.size() ? ReadFrameFile(rawFolder + "\\" + raws[pick])
                                                                    : std::vector<uint8_t>();
                // An uncompressed 720 x 486 TGA of 24 bits (no key); 486 lines of 1,440 bytes.
                const bool tgaOk = tga.size() == 18 + 720 * 486 * 3 && tga[2] == 2 && tga[16] == 24;
                const bool rawOk = raw.size() == 486 * 1440;
                good += tgaOk && rawOk;
                if (pick == 0 && tgaOk) first = tga;
                std::printf("    %s: %zu bytes; %s: %zu bytes\n", tgas[pick].c_str(), tga.size(),
                            pick < raws.size() ? raws[pick].c_str() : "-", raw.size());
                if (pick == tgas.size() / 2 && tgaOk) {
                    const fs::path out = fs::path(machineFolder) / "output" / ("frame-file-" + tgas[pick]);
                    if (Save(out, tga)) {
                        std::printf("    the middle frame as a picture file: %s\n", verdict::Shown(out).c_str());
                        CheckCombing(out);
                    }
                }
            }
            verdict::Check(good == picks, "the first, middle and last frame read as a 720 x 486 TGA and a RAW frame",
                           std::to_string(good) + " of " + std::to_string(picks));
        }

        // The first frame written as a TGA into the middle frame of the copy,
        // then read back from it: the import fits each field into the place
        // the clip holds for it. A write the service cannot import fails
        // its close. (Before, the picture it replaces, for comparison.)
        const std::string copyFolder = TypeFolder(copy, "TGA");
        const std::vector<std::string> copyNames = FrameNames(copyFolder);
        if (!first.empty() && !copyNames.empty()) {
            const std::string& name = copyNames[std::min(tgas.size() / 2, copyNames.size() - 1)];
            const std::string target = copyFolder + "\\" + name;
            const double was = PsnrOfTgaPixels(ReadFrameFile(target), first);
            const bool written = WriteFrameFile(target, first);
            const std::vector<uint8_t> back = ReadFrameFile(target);
            const double psnr = PsnrOfTgaPixels(back, first);
            std::printf("    the first frame written as %s of the copy: %s; read back at %s dB of it (the frame "
                        "it replaced: %s dB)\n",
                        name.c_str(), written ? "taken" : "refused", verdict::Number(psnr).c_str(),
                        verdict::Number(was).c_str());
            if (!back.empty()) {
                const fs::path out = fs::path(machineFolder) / "output" / ("frame-file-written-" + name);
                Save(out, back);
            }
            verdict::Check(written && psnr >= verdict::kPsnrFloorDb,
                           "a .TGA written into the copy's frame reads back as that picture",
                           written ? verdict::Number(psnr) + " dB" : "the write was refused");
        }
        // Its console break; the process is ended whatever came of that.
        const int status = service.Stop(kStopSeconds);
        std::printf("  ZarService.exe %s\n", status == 0    ? "ended on its console break"
                                             : status < 0 ? "went on after its console break: ended"
                                                          : ("ended with status " + std::to_string(status)).c_str());
    }
    if (!served) StopServing();
}

// Benchmark: the DEBI bus as the driver drives it on the simulated board.
//
// - Programmed accesses (one 16-bit register, synchronised with the
//   interrupt) through IOCTL_ZAR_DEBI_IO per second, against the same
//   control code's round trip with nothing to do on the board (a board-state
//   query) and a plain 2-byte memcpy per access in the same process. The
//   writes, reads and round trips run in turns (40 rounds), so a change of
//   the host's load weighs on all three alike; the ratio in the calling
//   thread's CPU time is given as the median and range of the rounds.
// - DEBI DMA through IOCTL_ZAR_DEBI_IO from user mode into the board's SDRAM
//   window and back, in bytes per second of host time, against a memcpy of
//   the same bytes. The bus time the simulated board charges (virtual clock)
//   is printed beside it.
//
//   debi_throughput [accesses] [dma-repeats]  (0 repeats: no DMA)
//
// With ZAR_MACHINE naming a running machine host it measures that machine's
// board 0 as a client process (bench_board.h).

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_board.h"
#include "bench/bench_host.h"
#include "bench/bench_rounds.h"

namespace {

constexpr ULONG kRegister = 0x5474;
constexpr ULONG kWindow = 0x9000;
constexpr ULONG kWindowBlock = 0xB404;

double ThreadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The calling thread's CPU time of the last Seconds() call: on a loaded host
// the wall time counts the other programs' turns too, the CPU time only the
// work itself (an embedded control code runs on the calling thread).
double lastCpuSeconds = 0;

template <typename F>
double Seconds(F f)
{
    const double cpu = ThreadCpuSeconds();
    auto start = std::chrono::steady_clock::now();
    f();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    lastCpuSeconds = ThreadCpuSeconds() - cpu;
    return wall;
}

bool DebiIo(HANDLE h, ULONG operation, ULONG mode, ULONG address, void* buffer, ULONG length, ULONG value = 0)
{
    ZAR_DEBI_REQUEST request{operation, mode, address, length, value, ULONG(reinterpret_cast<ULONG_PTR>(buffer)), 0};
    DWORD returned = 0;
    return DeviceIoControl(h, IOCTL_ZAR_DEBI_IO, &request, sizeof request, &request, sizeof request, &returned,
                           nullptr) &&
           returned == sizeof request;
}

struct DmaFigures {
    double hostBytesPerSecond;
    double busBytesPerSecond;
    bool ok;
};

// Pages the driver can lock wherever the benchmark runs: in a client of a
// machine host, memory from VirtualAlloc is shared with the host.
struct Pages {
    explicit Pages(ULONG length)
        : data(static_cast<UCHAR*>(VirtualAlloc(nullptr, length, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE)))
    {
    }
    ~Pages()
    {
        if (data) VirtualFree(data, 0, MEM_RELEASE);
    }
    UCHAR* data;
};

// 'repeats' round trips (to the board, back to the host) of 'length' bytes.
DmaFigures RunDma(HANDLE h, ULONG mode, ULONG length, int repeats)
{
    Pages out(length), in(length);
    if (!out.data || !in.data) return {0, 0, false};
    for (ULONG i = 0; i < length; ++i) out.data[i] = UCHAR(i * 7 + 3);
    bool ok = true;
    double machineStart = MachineSeconds();
    double seconds = Seconds([&] {
        for (int r = 0; r < repeats; ++r) {
            ok &= DebiIo(h, ZAR_DEBI_OP_PIO_WRITE, 0, kWindowBlock, nullptr, 0, 0);
            ok &= DebiIo(h, ZAR_DEBI_OP_DMA_TO_BOARD, mode, kWindow, out.data, length);
            ok &= DebiIo(h, ZAR_DEBI_OP_PIO_WRITE, 0, kWindowBlock, nullptr, 0, 0);
            ok &= DebiIo(h, ZAR_DEBI_OP_DMA_TO_HOST, mode, kWindow, in.data, length);
        }
    });
    double virtualSeconds = MachineSeconds() - machineStart;
    ok &= std::memcmp(in.data, out.data, length) == 0;
    double bytes = 2.0 * length * repeats;
    return {bytes / seconds, bytes / virtualSeconds, ok};
}

double MemcpyBytesPerSecond(ULONG length, int repeats)
{
    std::vector<UCHAR> a(length, 1), b(length);
    double seconds = Seconds([&] {
        for (int r = 0; r < 2 * repeats; ++r) {
            a[0] = UCHAR(r);
            std::memcpy(b.data(), a.data(), length);
            asm volatile("" : : "r"(b.data()) : "memory");
        }
    });
    return 2.0 * length * repeats / seconds;
}

// What an access adds to the round trip: its median in ns, or that it is
// lost in the round trip's own spread (a median at or under zero).
std::string OnBoard(const Spread& adds)
{
    char text[96];
    if (adds.median > 0)
        std::snprintf(text, sizeof text, "%.0f ns", adds.median);
    else
        std::snprintf(text, sizeof text, "within the round trip's spread (%.0f to %.0f ns a round)", adds.least,
                      adds.most);
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned long accessCount = 0, repeatCount = 0;
    // Accesses are counted in long, round trips in int, eight times over
    // for the small buffer.
    if (!RangeArgument(argc, argv, 1, "accesses", 1, LONG_MAX, 200000, &accessCount) ||
        !RangeArgument(argc, argv, 2, "repeats", 0, INT_MAX / 8, 64, &repeatCount) ||
        !NoFurtherArguments(argc, argv, 2, "[accesses] [repeats]"))
        return 2;
    PrintHowRun("debi_throughput");
    const long accesses = long(accessCount);
    const int repeats = int(repeatCount);
    BenchMachine machine("zar-debi");
    if (!machine.Start("debi_throughput")) return 1;
    HANDLE h = machine.Board();

    // ---- programmed accesses ----
    bool ok = true;
    for (long i = 0; i < 1000; ++i) ok &= DebiIo(h, ZAR_DEBI_OP_PIO_WRITE, 0, kRegister, nullptr, 0, ULONG(i));
    // Each value written is read back: the reads' outputs are checked
    // against the writes'.
    constexpr int kRounds = 40;
    const long each = std::max(1L, accesses / kRounds);
    double writeSeconds = 0, readSeconds = 0, stateSeconds = 0, writeCpu = 0, readCpu = 0, stateCpu = 0;
    std::vector<double> writeRatios, readRatios, writeOnBoard, readOnBoard;
    bool readBack = true;
    for (int round = 0; round < kRounds; ++round) {
        const double writeWall = Seconds([&] {
            for (long i = 0; i < each; ++i) ok &= DebiIo(h, ZAR_DEBI_OP_PIO_WRITE, 0, kRegister, nullptr, 0, ULONG(i));
        });
        writeSeconds += writeWall;
        const double roundWrite = lastCpuSeconds;
        const double readWall = Seconds([&] {
            for (long i = 0; i < each; ++i) {
                ZAR_DEBI_REQUEST request{ZAR_DEBI_OP_PIO_READ, 0, kRegister, 0, 0, 0, 0};
                DWORD returned = 0;
                ok &= DeviceIoControl(h, IOCTL_ZAR_DEBI_IO, &request, sizeof request, &request, sizeof request,
                                      &returned, nullptr) != 0;
                readBack &= request.Value == ULONG((each - 1) & 0xFFFF);
            }
        });
        readSeconds += readWall;
        const double roundRead = lastCpuSeconds;
        const double stateWall = Seconds([&] {
            ULONG state = 0;
            DWORD returned = 0;
            for (long i = 0; i < each; ++i)
                ok &= DeviceIoControl(h, IOCTL_ZAR_GET_BOARD_STATE, nullptr, 0, &state, sizeof state, &returned,
                                      nullptr) != 0;
        });
        stateSeconds += stateWall;
        const double roundState = lastCpuSeconds;
        writeOnBoard.push_back((writeWall - stateWall) / double(each) * 1e9);
        readOnBoard.push_back((readWall - stateWall) / double(each) * 1e9);
        writeCpu += roundWrite;
        readCpu += roundRead;
        stateCpu += roundState;
        writeRatios.push_back(roundWrite / roundState);
        readRatios.push_back(roundRead / roundState);
    }
    // The same register written by a control code that writes it at once
    // (no request queue): what the access itself costs beside the queue's part.
    Seconds([&] {
        DWORD returned = 0;
        for (long i = 0; i < accesses; ++i) {
            ULONG value = ULONG(i & 0xFFFF);
            ok &= DeviceIoControl(h, IOCTL_ZAR_SET_DEBI_REG_5474, &value, sizeof value, &value, sizeof value, &returned,
                                  nullptr) != 0;
        }
    });
    const double directCpu = lastCpuSeconds;
    if (!ok) {
        std::fprintf(stderr, "debi_throughput: a programmed access failed (error %lu)\n",
                     static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    USHORT source = 0x1234, target = 0;
    double copySeconds = Seconds([&] {
        for (long i = 0; i < accesses; ++i) {
            source = USHORT(i);
            std::memcpy(&target, &source, sizeof target);
            asm volatile("" : : "r"(&target) : "memory");
        }
    });
    const double done = double(each) * kRounds;
    double writes = done / writeSeconds, reads = done / readSeconds, copies = accesses / copySeconds;
    double states = done / stateSeconds;
    std::printf("programmed DEBI access through IOCTL_ZAR_DEBI_IO (16-bit register, synchronised with the "
                "interrupt), %ld each:\n",
                accesses);
    std::printf("  writes: %10.0f per second (%.0f ns each)\n", writes, 1e9 / writes);
    std::printf("  reads:  %10.0f per second (%.0f ns each)\n", reads, 1e9 / reads);
    // What an access adds to the round trip, round by round (each round's
    // three turns ran back to back, under the same load). A client of a
    // machine host waits on the host's turns as well, and an access that
    // adds less than the round trip's own spread shows no figure of its own.
    const Spread writeAdds = Summarise(writeOnBoard), readAdds = Summarise(readOnBoard);
    std::printf("  the control code's own round trip (a board-state query): %.0f ns; the access on the board "
                "(write / read, median of %d rounds): %s / %s\n",
                1e9 / states, kRounds, OnBoard(writeAdds).c_str(), OnBoard(readAdds).c_str());
    std::printf("  baseline, 2-byte memcpy: %.0f per second; ratio %.0fx (write), %.0fx (read)\n", copies,
                copies / writes, copies / reads);
    const double n = double(accesses);
    const Spread writeRatio = Summarise(writeRatios), readRatio = Summarise(readRatios);
    std::printf("  in the calling thread's CPU time: write %.0f ns, read %.0f ns, the round trip %.0f ns: a write "
                "%.2fx (%.2f-%.2f) and a read %.2fx (%.2f-%.2f) the round trip, median (range) of %d rounds; host "
                "load %s; goal <= 2x: %s\n",
                writeCpu / done * 1e9, readCpu / done * 1e9, stateCpu / done * 1e9, writeRatio.median,
                writeRatio.least, writeRatio.most, readRatio.median, readRatio.least, readRatio.most, kRounds,
                HostLoad().c_str(), writeRatio.median <= 2 && readRatio.median <= 2 ? "met" : "NOT met");
    std::printf("  the same register written by IOCTL_ZAR_SET_DEBI_REG_5474 (written at once, no queue): %.0f ns "
                "CPU, %.2fx the round trip\n",
                directCpu / n * 1e9, (directCpu / n) / (stateCpu / done));
    std::printf("  the register read back what was written last: %s\n", readBack ? "yes" : "NO");
    ok &= readBack;

    // ---- DMA ----
    // No round trips asked for: no DMA figures (nothing to divide by).
    if (repeats <= 0) return ok ? 0 : 1;
    struct {
        const char* what;
        ULONG mode;
        ULONG length;
    } runs[] = {
        {"mode 0 (user pages, 32,752-byte chunks), 1 MB", ZAR_DEBI_DMA_USER_PAGES, 1u << 20},
        {"mode 1 (page by page), 1 MB", ZAR_DEBI_DMA_USER_PAGE_BY_PAGE, 1u << 20},
        {"mode 2 (bounce buffer), 32,752 bytes", ZAR_DEBI_DMA_BOUNCE, 32752},
    };
    std::printf("DEBI DMA through IOCTL_ZAR_DEBI_IO into the SDRAM window and back, %d round trips each:\n", repeats);
    for (const auto& run : runs) {
        int n = run.length >= (1u << 20) ? repeats : repeats * 8;
        DmaFigures f = RunDma(h, run.mode, run.length, n);
        double copy = MemcpyBytesPerSecond(run.length, n);
        ok &= f.ok;
        std::printf("  %-46s %8.1f MB/s host time; memcpy %8.1f MB/s; ratio %.1fx; simulated bus %.1f MB/s%s\n",
                    run.what, f.hostBytesPerSecond / 1e6, copy / 1e6, copy / f.hostBytesPerSecond,
                    f.busBytesPerSecond / 1e6, f.ok ? "" : "  (DATA MISMATCH)");
    }

    return ok ? 0 : 1;
}

// Benchmark: the record thread's entry in the board's side file, a field.
// The recorder keeps no handle on the side file between its writes, so
// each entry takes the board's side-file mutex, opens the file, finds its
// record by its header (a 1,056-byte read), writes the 4-byte entry and
// closes the file (CZarLocalFile::SetSideFileField). Baseline in the same
// run and rounds: the 4-byte entry written through a handle kept open
// (a seek and a write). Both as the calling thread's CPU time, which
// counts the simulated kernel and file system that run in this process;
// the path's share of the field period is beside them.
//
//   side_file_entries [rounds] [fields-a-round]

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_board.h"
#include "bench/bench_host.h"
#include "bench/bench_mediafs.h"
#include "bench/bench_rounds.h"
#include "include/zarfs.h"
#include "lib/core/zar_connection.h"
#include "lib/play/zar_local_file.h"

namespace {

constexpr uint32_t kBlocks = 60;
constexpr uint32_t kFields = 300;
constexpr uint32_t kSlot = 0x2000;  // board memory a field is written from, in blocks

bool Bus(CBoardConnection& c, uint32_t code)
{
    DWORD returned = 0;
    return DeviceIoControl(c.m_hBoard, code, nullptr, 0, nullptr, 0, &returned, nullptr);
}

// The clip's first two fields on the drives, so its recording has a side
// file record to keep entries in.
bool StartRecording(CZarLocalFile& file, CBoardConnection& c)
{
    if (!Bus(c, IOCTL_ZAR_ACQUIRE_SCSI)) return false;
    bool ok = true;
    for (uint32_t k = 0; ok && k < 2; ++k) {
        ZAR_DISK_REQUEST request{};
        request.Operation = ZAR_DISK_OP_WRITE;
        request.AccessMode = ZAR_DISK_ACCESS_1;
        request.OwnsScsi = 1;
        ok = file.CheckFieldWrite(k, kBlocks) == ZAR_OK && file.TransferField({k, 0, kSlot, 0, 0, &request}) == ZAR_OK;
    }
    Bus(c, IOCTL_ZAR_RELEASE_SCSI);
    return ok && file.CreateSideFile(0) == 1;
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned long rounds = 0, repeat = 0;
    if (!RangeArgument(argc, argv, 1, "rounds", 1, 1000, 9, &rounds) ||
        !RangeArgument(argc, argv, 2, "fields-a-round", 1, 100000, 600, &repeat) ||
        !NoFurtherArguments(argc, argv, 2, "[rounds] [fields-a-round]"))
        return 2;
    PrintHowRun("side_file_entries");
    const std::string folder =
        (std::filesystem::temp_directory_path() / ("side_file_entries-" + std::to_string(getpid()))).string();
    const sim::BoardOptions board = BoardWithDrives(folder, 2, 8ull << 20);
    sim::BuiltTopology hardware;
    std::string why;
    if (!BootBenchMachine(folder, sim::BoardsLayout(1, 4, board), {"ZARKD", "ZARFSKD"}, &hardware, &why)) {
        std::fprintf(stderr, "side_file_entries: the machine did not start: %s\n", why.c_str());
        std::filesystem::remove_all(folder);
        return 1;
    }
    int status = 1;
    {
        CBoardConnection connection(0);
        auto* local = new CZarLocalFile(u"P:\\KIV\\Media\\Clips\\bench.kiv", &connection);
        HANDLE kept = INVALID_HANDLE_VALUE;
        if (!FormatMediaVolume(2) || !CreateDirectoryA("P:\\KIV\\Media\\Clips", nullptr) ||
            local->CreateFill(kBlocks, kFields / 2, 0, 0) != ZAR_OK || !StartRecording(*local, connection)) {
            std::fprintf(stderr, "side_file_entries: the volume, the clip or its side file could not be made\n");
        } else {
            const std::string side = CZarLocalFile::SideFilePath(0);
            kept = CreateFileA(side.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
            uint32_t pathField = 2, keptField = 2;
            bool failed = false;
            const auto comparison = benchrounds::Compare(
                int(rounds), int(repeat),
                [&] {
                    failed |= local->SetSideFileField(pathField, kBlocks) != ZAR_OK;
                    pathField = pathField + 1 < kFields ? pathField + 1 : 2;
                },
                [&] {
                    const uint16_t entry[2] = {uint16_t(kBlocks), 0};
                    LARGE_INTEGER at;
                    at.QuadPart = ZAR_SIDE_HEADER_BYTES + 4ll * keptField;
                    DWORD written = 0;
                    failed |= !SetFilePointerEx(kept, at, nullptr, FILE_BEGIN) ||
                              !WriteFile(kept, entry, sizeof entry, &written, nullptr) || written != sizeof entry;
                    keptField = keptField + 1 < kFields ? keptField + 1 : 2;
                });
            if (failed || kept == INVALID_HANDLE_VALUE) {
                std::fprintf(stderr, "side_file_entries: an entry could not be written\n");
            } else {
                std::printf("%lu rounds of %lu fields; field period %.3f ms\n", rounds, repeat, kFieldPeriod * 1e3);
                benchrounds::PrintComparison("entry a field (open, find, write)", comparison, int(rounds), 0);
                std::printf("  the path's CPU time a field: %.3f%% of the field period (%.3f-%.3f%%)\n",
                            100 * comparison.path.median / kFieldPeriod, 100 * comparison.path.least / kFieldPeriod,
                            100 * comparison.path.most / kFieldPeriod);
                status = 0;
            }
        }
        if (kept != INVALID_HANDLE_VALUE) CloseHandle(kept);
        local->Release();
    }
    embedded::ShutdownMachine();
    std::filesystem::remove_all(folder);
    return status;
}

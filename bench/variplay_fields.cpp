// Benchmark: the vari-play transfer thread at twice normal speed. A clip
// recorded first through the library (the video input's moving pattern) is
// cued in mode 5 on stream index 0 and played at 2.0 while the thread keeps
// the ring ahead of the shown node filled from the media volume. Reported:
// the thread's CPU time (its own driver requests included) a field period
// of the run's machine time, against the field period, and the nodes it
// appended a field.
//
//   variplay_fields [fields]

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench/bench_board.h"
#include "bench/bench_host.h"
#include "bench/bench_mediafs.h"
#include "include/zarfs.h"
#include "include/zarkd_jpeg.h"
#include "lib/core/zar_connection.h"
#include "lib/play/zar_clip_item.h"
#include "lib/play/zar_clip_stream.h"
#include "lib/play/zar_record.h"
#include "lib/play/zar_transport.h"
#include "lib/play/zar_variplay.h"
#include "sim/board.h"

namespace {

constexpr uint32_t kDrives = 2;
constexpr uint32_t kUpperSize = 60;

bool Control(CBoardConnection& c, uint32_t code, void* block, uint32_t bytes)
{
    DWORD returned = 0;
    return DeviceIoControl(c.m_hBoard, code, block, bytes, block, bytes, &returned, nullptr);
}

// Records 'fields' fields of the video input into a new media clip.
bool Record(CBoardConnection& c, const char16_t* path, uint32_t fields)
{
    auto* item = new CClipItem(&c);
    int32_t result = item->CreateFill(path, 2 * kUpperSize, fields / 2, 0, 0);
    if (result == ZAR_OK) {
        ZAR_RECORD_REQUEST request{};
        request.target = item;
        request.out = fields;
        request.upperSize = kUpperSize;
        result = StartVideoRecord(&c, request);
    }
    item->Release();
    if (result != ZAR_OK) return false;
    HANDLE thread = c.m_workers.empty() ? nullptr : c.m_workers.back();
    if (!thread || WaitForSingleObject(thread, 120000) != WAIT_OBJECT_0) return false;
    return StopRecord(&c) == ZAR_OK && LastRecordEnd(c.m_board).result == ZAR_OK;
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned long fieldArgument = 0;
    if (!RangeArgument(argc, argv, 1, "fields", 120, 100000, 600, &fieldArgument) ||
        !NoFurtherArguments(argc, argv, 1, "[fields]"))
        return 2;
    const uint32_t fields = uint32_t(fieldArgument) & ~1u;
    PrintHowRun("variplay_fields");
    const std::string folder =
        (std::filesystem::temp_directory_path() / ("variplay_fields-" + std::to_string(getpid()))).string();
    // The source clip of twice the fields (and 40), reserving twice the aimed
    // size a field striped over the drives, beside 512 MB for the volume
    // (sparse).
    const uint64_t driveBlocks = (1ull << 20) + (2ull * fields + 40) * 2 * kUpperSize / kDrives;
    const sim::BoardOptions board = BoardWithDrives(folder, kDrives, driveBlocks);
    sim::BuiltTopology hardware;
    std::string why;
    if (!BootBenchMachine(folder, sim::BoardsLayout(1, 4, board), {"ZARKD", "ZARFSKD"}, &hardware, &why)) {
        std::fprintf(stderr, "variplay_fields: the machine did not start: %s\n", why.c_str());
        std::filesystem::remove_all(folder);
        return 1;
    }
    int status = 1;
    {
        const bool formatted = FormatMediaVolume(kDrives);
        CBoardConnection connection(0);
        ZAR_BOARD_SHARED shared{};
        shared.Standard = 525;
        shared.SystemPrefsBatch = 8;
        shared.MediaDriveLetter = 'P';
        if (!connection.m_pShared) connection.m_pShared = &shared;
        ZAR_JPEG_COMMAND reset{};
        reset.Command = ZAR_JPEG_CMD_RESET;
        reset.Channel = 2;
        hardware.boards[0]->VideoIn().UseMovingTestPattern(30, 24);
        // Twice the fields played at 2.0, so that play never reaches the clip's end.
        const uint32_t clipFields = 2 * fields + 40;
        if (!formatted || !CreateDirectoryA("P:\\KIV\\Media\\Clips", nullptr) ||
            !Control(connection, IOCTL_ZAR_JPEG_COMMAND, &reset, sizeof reset) ||
            !Record(connection, u"P:\\KIV\\Media\\Clips\\source.kiv", clipFields)) {
            std::fprintf(stderr, "variplay_fields: the volume or the source clip could not be made\n");
        } else {
            auto* item = new CClipItem(&connection);
            ZAR_CLIP_ITEM_PARAMS params{};
            auto* stream = new CClipStream(&connection);
            HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            ZAR_CUE_STREAMS cue{};
            cue.Out = int32_t(clipFields);
            cue.Start = 20;
            cue.Mode = ZAR_CUE_MODE_VARI;
            cue.StopEvent = uint32_t(reinterpret_cast<uintptr_t>(stop));
            ZAR_JPEG_COMMAND play{};
            play.Command = ZAR_JPEG_CMD_PLAY_VARI;
            play.Channel = 0;
            play.Start = 20;
            play.End = clipFields;
            ZAR_VARIPLAY_SPEED speed{0, 2.0, 0, 0, 0};
            const double machineStart = MachineSeconds();
            const bool ok = item->Open(u"P:\\KIV\\Media\\Clips\\source.kiv", params, GENERIC_READ) == ZAR_OK &&
                            stream->InsertClip(item, 0) == ZAR_OK && stream->Cue(&connection, cue, 0) == ZAR_OK &&
                            PlySetVariPlaySpeed(connection, &speed) == ZAR_OK &&
                            Control(connection, IOCTL_ZAR_JPEG_COMMAND, &play, sizeof play);
            if (ok) Sleep(DWORD(double(fields) * kFieldPeriod * 1000.0 + 0.5));
            SetEvent(stop);
            const bool ended = WaitForSingleObject(CClipStream::TransferDoneEvent(0, 0), 120000) == WAIT_OBJECT_0;
            const double machineFields = (MachineSeconds() - machineStart) / kFieldPeriod;
            item->Release();
            stream->Release();
            CloseHandle(stop);
            const ZAR_VARIPLAY_END end = LastVariPlayEnd(0, 0);
            if (!ok || !ended || end.result != ZAR_OK) {
                std::fprintf(stderr, "variplay_fields: the vari-play run failed (result %d)\n", end.result);
            } else {
                const double period = kFieldPeriod * 1e6;
                const double threadUs = double(end.cpuNs) / 1e3 / machineFields;
                std::printf("variplay_fields: %.0f field periods of machine time at 2.0 from the media volume, "
                            "shown up to field %u\n",
                            machineFields, end.position);
                std::printf("  vari-play thread: %7.2f us CPU a field period = %5.2f%% of the %.2f ms field period\n",
                            threadUs, 100 * threadUs / period, period / 1e3);
                std::printf("  nodes appended:   %7.2f a field period (%u)\n", double(end.appended) / machineFields,
                            end.appended);
                status = 0;
            }
        }
    }
    embedded::ShutdownMachine();
    std::filesystem::remove_all(folder);
    return status;
}

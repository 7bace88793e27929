// A client program of a machine host that links ZarDll, one side of a live
// frame ring on board 0 (the live source refuses a recording in the process
// that plays, so each side is a process of its own):
//   live_ring_board_client write   makes the ring as a memory file clip item,
//       says "ring", records board 0's input into it once the reader says
//       it reads, until the reader has seen a frame, then says "recorded"
//   live_ring_board_client read    plays the ring on channel 1 through the
//       live source and says "played" once the writer's first frame reached
//       the ring and the live source has sent fields to the board
// Neither side waits on the clock for its outcome: each waits for the
// other's word (the reader reads, the reader saw a frame, the writer
// stopped), and the writer starts its recording again whenever the board
// ended it, so the outcome is the same on a host of any speed. (Whether the
// board has played the writer's frame by then depends on where the frame
// fell in the fields the live source had already queued: not asked here.)
// A failure is said with its code; a side that never hears from the other
// is ended by its test.
#include <cstdio>
#include <cstring>

#include "include/zardll.h"
#include "include/zarply.h"
#include "lib/play/zar_live_source.h"
#include "platform/win32/win32.h"

namespace {

constexpr char kRing[] = "LiveRingBoardClient";
constexpr char kReading[] = "LiveRingBoardReading";
constexpr char kPlayed[] = "LiveRingBoardPlayed";
constexpr char kStopped[] = "LiveRingBoardStopped";  // the writer records no more
// One frame through the ring shows every request of both sides reaching
// the driver.
constexpr uint32_t kFrames = 1;
// How often the writer looks whether its recording still runs.
constexpr DWORD kLookMs = 100;

int Write(ZAR_BOARD board)
{
    HANDLE reading = CreateEventA(nullptr, TRUE, FALSE, kReading);
    HANDLE played = CreateEventA(nullptr, TRUE, FALSE, kPlayed);
    HANDLE stopped = CreateEventA(nullptr, TRUE, FALSE, kStopped);
    ZAR_MEMFILE_CLIP_ITEM ring{};
    ring.RingName = uint32_t(uintptr_t(kRing));
    ring.Slots = 16;
    uint32_t item = 0;
    if (int32_t made = ZarPlyCreateMemfileClipItem(board, &ring, &item); made != ZAR_OK) {
        std::printf("memory file item %d\n", int(made));
        return 1;
    }
    std::printf("ring\n");
    std::fflush(stdout);
    int32_t started = ZAR_E_DRIVER;
    if (WaitForSingleObject(reading, INFINITE) == WAIT_OBJECT_0) {
        ZAR_RECORD_ITEM record{};
        record.Command = ZAR_RECORD_START_UNCHECKED;
        record.Video = item;
        started = ZarPlyRecordItem(board, &record);
        // The board may end a recording on its own; until the reader has
        // seen a frame, it records again.
        while (started == ZAR_OK && WaitForSingleObject(played, kLookMs) == WAIT_TIMEOUT) {
            ZAR_RECORD_STATUS status{};
            if (ZarPlyGetRecordStatus(board, &status) == ZAR_OK && !status.VideoRecording)
                started = ZarPlyRecordItem(board, &record);
        }
        ZAR_RECORD_ITEM stop{};
        stop.Command = ZAR_RECORD_STOP;
        ZarPlyRecordItem(board, &stop);
    }
    SetEvent(stopped);
    ZarDereferenceObject(item);
    CloseHandle(stopped);
    CloseHandle(reading);
    CloseHandle(played);
    if (started != ZAR_OK) {
        std::printf("record %d\n", int(started));
        return 1;
    }
    std::printf("recorded\n");
    return 0;
}

int Read(ZAR_BOARD board)
{
    HANDLE reading = CreateEventA(nullptr, TRUE, FALSE, kReading);
    HANDLE played = CreateEventA(nullptr, TRUE, FALSE, kPlayed);
    HANDLE stopped = CreateEventA(nullptr, TRUE, FALSE, kStopped);
    ZAR_LIVE_SOURCE_ENABLE enable{};
    enable.VideoRing = uint32_t(uintptr_t(kRing));
    enable.Channel = 1;
    enable.Flags = ZAR_LIVE_NO_AUDIO;
    const int32_t enabled = ZarPlySysLiveSourceEnable(board, &enable);
    SetEvent(reading);
    ZAR_LIVE_SOURCE_STATUS status{};
    // Until the writer's frame reached the ring and fields went to the
    // board, or the writer stopped (then one last look).
    const auto seen = [&] { return status.WriteCount >= 2 * kFrames && status.UnderRuns + status.Repeats != 0; };
    while (enabled == ZAR_OK) {
        const bool last = WaitForSingleObject(stopped, 20) == WAIT_OBJECT_0;
        if (ZarPlySysLiveSourceGetStatus(board, &status) == ZAR_OK && seen()) break;
        if (last) break;
    }
    SetEvent(played);
    ZarPlySysLiveSourceDisable(board);
    CloseHandle(stopped);
    CloseHandle(reading);
    CloseHandle(played);
    if (enabled != ZAR_OK) {
        std::printf("live source %d\n", int(enabled));
        return 1;
    }
    if (!seen()) {
        std::printf("%u frames published, %u fields sent\n", status.WriteCount / 2, status.UnderRuns + status.Repeats);
        return 1;
    }
    std::printf("played\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) return 2;
    const bool write = std::strcmp(argv[1], "write") == 0;
    if (!write && std::strcmp(argv[1], "read") != 0) return 2;
    ZAR_BOARD board = nullptr;
    if (int32_t opened = ZarDcOpen(0, &board); opened != ZAR_OK) {
        std::printf("open %d\n", int(opened));
        return 1;
    }
    const int rc = write ? Write(board) : Read(board);
    std::fflush(stdout);
    ZarDcClose(board);
    return rc;
}

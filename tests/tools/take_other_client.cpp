// A second client process on the board a take_client records on: it acts
// once on that recording while it runs, as another application of the
// same machine may.
//
//   take_other_client <act> <event> [<board>]
//
// <act> is one of
//   nothing  it only holds the board open
//   stop     the record stop (it records nothing of its own)
//   cue0     a play cued and started on clip stream 0, the codec that records
//   cue1     the same on clip stream 1, the other codec
// Once it holds the board (and, to cue, an empty clip stream: black
// fields) it makes the named event <event> and says "ready". When the
// recorder sets that event (its recording began) it waits a little machine
// time, so that it acts well inside the take, acts, and says
//   "<act> returned <code>"
// A play runs to its out point: "played to its end", or "play stopped" when
// it did not end in time. A step that fails is said with its code, and the
// program ends 1.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "include/zardll.h"
#include "include/zarply.h"
#include "platform/win32/win32.h"

namespace {

// A quarter of a 60-frame take: the record thread has kept fields by then,
// and most of the take is still to come.
constexpr DWORD kIntoTakeMs = 500;
constexpr DWORD kBegunWaitMs = 600000;  // of machine time
// Two seconds of black: as long as the rest of the take, so a play on the
// other codec runs beside it to its out point.
constexpr int32_t kPlayFields = 120;
constexpr DWORD kPlayWaitMs = 60000;

uint32_t Word(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

int Failed(const char* step, long code, long error = 0)
{
    std::printf("%s %ld (error %ld)\n", step, code, error);
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) return Failed("usage", argc);
    const std::string act = argv[1];
    const bool cues = act == "cue0" || act == "cue1";
    if (!cues && act != "nothing" && act != "stop") return Failed("act", 0);
    const uint32_t boardNumber = argc == 4 ? uint32_t(std::atoi(argv[3])) : 0;
    ZAR_BOARD board = nullptr;
    if (int32_t r = ZarDcOpenEx(boardNumber, &board); r != ZAR_OK) return Failed("open", r);
    uint32_t stream = 0;
    if (cues) {
        if (int32_t r = ZarPlyCreateClipStream(board, &stream); r != ZAR_OK) return Failed("stream", r);
    }
    HANDLE begun = CreateEventA(nullptr, TRUE, FALSE, argv[2]);
    if (!begun) return Failed("event", 0, long(GetLastError()));
    std::printf("ready\n");
    std::fflush(stdout);
    if (WaitForSingleObject(begun, kBegunWaitMs) != WAIT_OBJECT_0) return Failed("begun", 0);
    Sleep(kIntoTakeMs);

    int32_t result = ZAR_OK;
    HANDLE done = nullptr;
    if (act == "stop") {
        ZAR_RECORD_ITEM stop{};
        stop.Command = ZAR_RECORD_STOP;
        result = ZarPlyRecordItem(board, &stop);
    } else if (cues) {
        done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ZAR_CUE_STREAMS cue{};
        cue.Out = kPlayFields;
        cue.Mode = ZAR_CUE_MODE_NORMAL;
        cue.DoneEvent = Word(done);
        cue.ClipStream[act == "cue0" ? 0 : 1] = stream;
        result = ZarPlyCueStreams(board, &cue);
    }
    std::printf("%s returned %d\n", act.c_str(), int(result));
    std::fflush(stdout);

    int code = 0;
    if (done && (result == ZAR_OK || result == ZAR_E_RECORDING_TAKEN)) {
        ZAR_PLAY_STREAMS play{ZAR_PLAY_MODE_START, {}};
        if (int32_t r = ZarPlyPlayStreams(board, &play); r != ZAR_OK) return Failed("play", r);
        if (WaitForSingleObject(done, kPlayWaitMs) == WAIT_OBJECT_0) {
            std::printf("played to its end\n");
        } else {
            ZarPlyStopStreams(board, 0);
            std::printf("play stopped\n");
            code = 1;
        }
    }
    if (done) CloseHandle(done);
    if (stream) ZarDereferenceObject(stream);
    CloseHandle(begun);
    ZarDcClose(board);
    return code;
}

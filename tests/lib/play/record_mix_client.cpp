// A client program of a machine host that shares the board's record
// channel with other clients, as an application does through ZarDll, and
// says what it was told, one line a use:
//
//   take NAME STOP LOST FIELD LATE
//                               a take of 16 fields into the clip NAME, stopped
//                               after PAUSE ms or ended by its out point: the
//                               stop's result and the end packet's lost
//                               count and field (-1 -1 without a packet);
//                               LATE 1 when the stop came only once the
//                               take had ended (its out point, or a cut)
//   capture NAME RESULT         a one-frame capture; its two fields written to
//                               FOLDER/NAME.0 and FOLDER/NAME.1 when answered 0
//   render NAME RESULT CLIP     a render into the clip NAME (CLIP 1) or into
//                               none (CLIP 0)
//   play NAME RESULT CODEC      an empty clip stream cued on codec CODEC and
//                               played, stopped at PAUSE ms: the cue's result
//
// Arguments: FOLDER SEED TAG USES; the uses and their pauses are drawn from
// SEED. With SEED "final" it takes one whole take and one capture.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "include/zardll.h"
#include "include/zarply.h"
#include "platform/win32/win32.h"

namespace {

constexpr uint32_t kDataRate = 60 * 30720;  // 60 sectors a field at 525 lines
constexpr uint32_t kTakeFrames = 8;
constexpr uint32_t kTakeOut = 2 * kTakeFrames;
constexpr uint32_t kCapacity = 262144;
constexpr uint32_t kUntilItsEnd = 0xFFFFFFFF;
constexpr int kUntilItsEndPolls = 300;  // 3 s of the machine's time, 10 ms apart

uint32_t Word(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

std::string ClipPath(const std::string& name) { return "P:\\KIV\\Media\\Clips\\" + name + ".kiv"; }

int32_t Create(ZAR_BOARD board, const std::string& path, uint32_t frames, bool fixed, uint32_t* item)
{
    ZAR_CLIP_ITEM_CREATE create{};
    create.Path = Word(path.c_str());
    create.Frames = frames;
    create.FillRate = kDataRate;
    create.Flags = ZAR_CLIP_CREATE_RESERVE | (fixed ? uint32_t(ZAR_CLIP_CREATE_FIXED_SIZE) : 0u);
    const int32_t result = ZarPlyCreateClipItem(board, &create);
    *item = create.FillItem;
    return result;
}

void Take(ZAR_BOARD board, const std::string& name, uint32_t pauseMs)
{
    uint32_t item = 0;
    if (int32_t r = Create(board, ClipPath(name), kTakeFrames + 2, false, &item); r != ZAR_OK) {
        std::printf("take %s create %d\n", name.c_str(), int(r));
        return;
    }
    ZAR_EXCEPTION_PACKET packet{};
    while (ZarExGetExceptionPacket(board, &packet) == ZAR_OK) {
    }
    ZAR_RECORD_ITEM record{};
    record.Command = ZAR_RECORD_START;
    record.Video = item;
    record.DataRate = kDataRate;
    record.Out = kTakeOut;
    const int32_t started = ZarPlyRecordItem(board, &record);
    ZarDereferenceObject(item);  // the record thread holds its own
    if (started != ZAR_OK) {
        std::printf("take %s start %d\n", name.c_str(), int(started));
        return;
    }
    bool late = false;
    if (pauseMs == kUntilItsEnd) {
        // Until the board ran it to its out point (the status says so), or
        // long past the few hundred ms its range takes: a take cut by
        // another user never gets there, and its stop comes after the cut.
        ZAR_RECORD_STATUS status{};
        for (int i = 0; i < kUntilItsEndPolls; ++i) {
            if (ZarPlyGetRecordStatus(board, &status) == ZAR_OK && status.VideoRecording == 0 && status.Fields >= kTakeOut)
                break;
            Sleep(10);
        }
        late = true;
    } else if (pauseMs) {
        Sleep(pauseMs);
    }
    ZAR_RECORD_ITEM stop{};
    stop.Command = ZAR_RECORD_STOP;
    const int32_t stopped = ZarPlyRecordItem(board, &stop);
    int lost = -1, field = -1;
    while (ZarExGetExceptionPacket(board, &packet) == ZAR_OK)
        if (packet.Stream == 10 && packet.Kind == 0) lost = int(packet.Words[2]), field = int(packet.Field);
    std::printf("take %s %d %d %d %d\n", name.c_str(), int(stopped), lost, field, late ? 1 : 0);
}

void Capture(ZAR_BOARD board, const std::string& folder, const std::string& name)
{
    std::vector<uint8_t> buffers(2 * kCapacity);
    uint32_t sizes[2] = {kCapacity, kCapacity};
    ZAR_JPG_CAPTURE_DATA record{};
    record.Words[1] = 1;
    record.Words[2] = 31;
    record.Words[4] = 0x416312D0;
    record.Words[5] = Word(buffers.data());
    record.Words[6] = Word(buffers.data() + kCapacity);
    record.Words[9] = Word(&sizes[0]);
    record.Words[10] = Word(&sizes[1]);
    const int32_t result = ZarJpgCaptureData(board, &record);
    if (result == ZAR_OK) {
        for (int k = 0; k < 2; ++k) {
            const std::string path = folder + "/" + name + "." + std::to_string(k);
            if (FILE* f = std::fopen(path.c_str(), "wb")) {
                std::fwrite(buffers.data() + size_t(k) * kCapacity, 1, sizes[k] < kCapacity ? sizes[k] : kCapacity, f);
                std::fclose(f);
            }
        }
    }
    std::printf("capture %s %d\n", name.c_str(), int(result));
}

void Render(ZAR_BOARD board, const std::string& name, bool intoClip)
{
    ZAR_RENDER_VIDEO_STREAMS r{};
    r.Words[0] = 0xFFFFFFFF;
    r.Words[2] = 1;
    r.Words[4] = kDataRate;
    r.Words[17] = 0xFFFFFFFF;  // the preview left as it is
    uint32_t item = 0;
    if (intoClip) {
        if (int32_t c = Create(board, ClipPath(name), 2, true, &item); c != ZAR_OK) {
            std::printf("render %s create %d\n", name.c_str(), int(c));
            return;
        }
        r.Words[0] = item;
    }
    const int32_t result = ZarPlyRenderVideoStreams(board, &r);
    if (item) ZarDereferenceObject(item);
    std::printf("render %s %d %d\n", name.c_str(), int(result), intoClip ? 1 : 0);
}

// An empty clip stream (black fields) cued on codec 'codec' for a second's
// fields and played, stopped after 'pauseMs' unless it ended before.
void Play(ZAR_BOARD board, const std::string& name, uint32_t codec, uint32_t pauseMs)
{
    uint32_t stream = 0;
    if (int32_t r = ZarPlyCreateClipStream(board, &stream); r != ZAR_OK) {
        std::printf("play %s stream %d\n", name.c_str(), int(r));
        return;
    }
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ZAR_CUE_STREAMS cue{};
    cue.Out = 60;
    cue.Mode = ZAR_CUE_MODE_NORMAL;
    cue.DoneEvent = Word(done);
    cue.ClipStream[codec] = stream;
    const int32_t cued = ZarPlyCueStreams(board, &cue);
    int ended = 0;
    if (cued == ZAR_OK || cued == ZAR_E_RECORDING_TAKEN) {
        ZAR_PLAY_STREAMS play{ZAR_PLAY_MODE_START, {}};
        ZarPlyPlayStreams(board, &play);
        ended = WaitForSingleObject(done, pauseMs) == WAIT_OBJECT_0 ? 1 : 0;
        if (!ended) ZarPlyStopStreams(board, 0);
    }
    CloseHandle(done);
    ZarDereferenceObject(stream);
    std::printf("play %s %d %u\n", name.c_str(), int(cued), codec);
}

}  // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc != 5) {
        std::printf("usage %d\n", argc);
        return 1;
    }
    const std::string folder = argv[1], seed = argv[2], tag = argv[3];
    const int uses = std::atoi(argv[4]);
    ZAR_BOARD board = nullptr;
    if (int32_t opened = ZarDcOpenEx(0, &board); opened != ZAR_OK) {
        std::printf("open board %d\n", int(opened));
        return 1;
    }
    // The takes' end packets come through the exception queue.
    uint32_t semaphore = 0;
    if (int32_t r = ZarExInitializeExceptionHandler(board, &semaphore); r != ZAR_OK) {
        std::printf("exception handler %d\n", int(r));
        return 1;
    }
    if (seed == "final") {
        Take(board, tag + "take", kUntilItsEnd);
        Capture(board, folder, tag + "capture");
    } else {
        std::mt19937 random(uint32_t(std::strtoul(seed.c_str(), nullptr, 0)));
        for (int k = 0; k < uses; ++k) {
            const std::string name = tag + std::to_string(k);
            const uint32_t draw = random() % 6;
            // Every client begins with a take: the clients' first takes
            // start together.
            switch (k == 0 ? 0 : draw) {
            case 0:
            case 1: {
                // One take in six runs until it ended, so a cut take's lost
                // count is judged to its out point.
                const uint32_t pause = uint32_t(random() % 600);
                Take(board, name, pause >= 500 ? kUntilItsEnd : pause);
                break;
            }
            case 2: Capture(board, folder, name); break;
            case 3: Render(board, name, random() % 2 == 0); break;
            default: {
                const uint32_t codec = random() % 2;
                Play(board, name, codec, uint32_t(random() % 400));
                break;
            }
            }
        }
    }
    std::printf("done\n");
    ZarDcClose(board);
    return 0;
}

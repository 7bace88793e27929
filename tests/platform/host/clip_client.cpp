// A client program of a machine host that links ZarDll and works clips in
// P:\KIV\Media\Clips on board 0, as an application does, saying one line:
//
//   record N     makes the clips rec0 .. rec<N-1>, records each for a few
//                fields and lets it go: "recorded N" (whatever each
//                recording kept: only that it started is asked)
//   make N       makes the clips made0 .. made<N-1>, each frame in its
//                place and empty (it plays as the built-in picture): "made N"
//   open N       opens made0 .. made<N-1> for playing and lets each go:
//                "opened N"
//   hold NAME    makes the clip NAME and starts recording into it:
//                "recording", then waits for its end (the test kills it)
//   keep N       opens made0 .. made<N-1> for playing and keeps them:
//                "kept N", then waits for its end (the test kills it)
//
// A failure is said with the step and its code, and the program ends 1.
// A made clip is read back as soon as it is let go: one whose entry does
// not hold its frames is said as "unsettled" with the clip's name and what
// its entry holds, so a clip lost at its making fails the making, not a
// later open. An open that fails says the clip and its entry too.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "include/zardll.h"
#include "include/zarfs.h"
#include "include/zarply.h"
#include "platform/win32/win32.h"

namespace {

constexpr uint32_t kDataRate = 60 * 30720;  // 60 sectors a field at 525 lines
constexpr uint32_t kFrames = 2;

uint32_t Word(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

std::string ClipPath(const std::string& name) { return "P:\\KIV\\Media\\Clips\\" + name + ".kiv"; }

int Failed(const char* step, int32_t code)
{
    std::printf("%s %d\n", step, int(code));
    return 1;
}

// A new compressed clip's fill item; 'fixed': every field has its place
// from the start, as an import wants.
int32_t Create(ZAR_BOARD board, const std::string& path, bool fixed, uint32_t* item)
{
    ZAR_CLIP_ITEM_CREATE create{};
    create.Path = Word(path.c_str());
    create.Frames = kFrames;
    create.FillRate = kDataRate;
    create.Flags = ZAR_CLIP_CREATE_RESERVE | (fixed ? uint32_t(ZAR_CLIP_CREATE_FIXED_SIZE) : 0u);
    const int32_t result = ZarPlyCreateClipItem(board, &create);
    *item = create.FillItem;
    return result;
}

// What the clip's entry on the drive holds, as "kind K frames F", or the
// code that reading it failed with.
std::string EntryOf(ZAR_BOARD board, const std::string& path)
{
    ZAR_FILE_INFO entry{};
    const int32_t read = ZarDcGetFileInfo(board, const_cast<char*>(path.c_str()), &entry);
    if (read != ZAR_OK) return "entry " + std::to_string(read);
    return "kind " + std::to_string(entry.MediaKind) + " frames " + std::to_string(entry.FrameCount);
}

int FailedOn(ZAR_BOARD board, const char* step, int32_t code, const std::string& name)
{
    std::printf("%s %d %s %s\n", step, int(code), name.c_str(), EntryOf(board, ClipPath(name)).c_str());
    return 1;
}

int32_t StartRecording(ZAR_BOARD board, uint32_t item)
{
    ZAR_RECORD_ITEM record{};
    record.Command = ZAR_RECORD_START;
    record.Video = item;
    record.DataRate = kDataRate;
    record.Out = 2 * kFrames;
    return ZarPlyRecordItem(board, &record);
}

int Record(ZAR_BOARD board, int count)
{
    for (int i = 0; i < count; ++i) {
        uint32_t item = 0;
        if (int32_t r = Create(board, ClipPath("rec" + std::to_string(i)), false, &item); r != ZAR_OK)
            return Failed("create", r);
        const int32_t started = StartRecording(board, item);
        ZarDereferenceObject(item);  // the record thread holds its own
        if (started != ZAR_OK) return Failed("record", started);
        ZAR_RECORD_ITEM stop{};
        stop.Command = ZAR_RECORD_STOP;
        ZarPlyRecordItem(board, &stop);
    }
    std::printf("recorded %d\n", count);
    return 0;
}

int Make(ZAR_BOARD board, int count)
{
    for (int i = 0; i < count; ++i) {
        const std::string name = "made" + std::to_string(i);
        uint32_t item = 0;
        if (int32_t r = Create(board, ClipPath(name), true, &item); r != ZAR_OK) return Failed("create", r);
        ZarDereferenceObject(item);
        ZAR_FILE_INFO entry{};
        const std::string path = ClipPath(name);
        const int32_t read = ZarDcGetFileInfo(board, const_cast<char*>(path.c_str()), &entry);
        if (read != ZAR_OK || entry.MediaKind != ZARFS_MEDIA_FRAMES || entry.FrameCount != kFrames)
            return FailedOn(board, "unsettled", read, name);
    }
    std::printf("made %d\n", count);
    return 0;
}

// Opens made0 .. made<count-1> for playing; 'keep': they stay open.
int Open(ZAR_BOARD board, int count, bool keep)
{
    for (int i = 0; i < count; ++i) {
        const std::string name = "made" + std::to_string(i);
        const std::string path = ClipPath(name);
        ZAR_CLIP_ITEM_OPEN open{};
        open.Path = Word(path.c_str());
        if (int32_t r = ZarPlyOpenClipItem(board, &open); r != ZAR_OK) return FailedOn(board, "open", r, name);
        if (!keep) ZarDereferenceObject(open.Item);
    }
    std::printf("%s %d\n", keep ? "kept" : "opened", count);
    return 0;
}

int Keep(ZAR_BOARD board, int count)
{
    if (int result = Open(board, count, true); result != 0) return result;
    std::fflush(stdout);
    Sleep(INFINITE);
    return 0;
}

int Hold(ZAR_BOARD board, const std::string& name)
{
    uint32_t item = 0;
    if (int32_t r = Create(board, ClipPath(name), false, &item); r != ZAR_OK) return Failed("create", r);
    if (int32_t r = StartRecording(board, item); r != ZAR_OK) return Failed("record", r);
    std::printf("recording\n");
    std::fflush(stdout);
    Sleep(INFINITE);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc != 3) return Failed("usage", argc);
    ZAR_BOARD board = nullptr;
    if (int32_t opened = ZarDcOpenEx(0, &board); opened != ZAR_OK) return Failed("open board", opened);
    const std::string command = argv[1];
    int result = 1;
    if (command == "record") result = Record(board, std::atoi(argv[2]));
    else if (command == "make") result = Make(board, std::atoi(argv[2]));
    else if (command == "open") result = Open(board, std::atoi(argv[2]), false);
    else if (command == "keep") result = Keep(board, std::atoi(argv[2]));
    else if (command == "hold") result = Hold(board, argv[2]);
    else std::printf("unknown %s\n", argv[1]);
    ZarDcClose(board);
    return result;
}

// The export engine through ZarDll as a program loads it, on a machine with
// one simulated board whose input is a moving test pattern: live exports
// checked frame by frame against the input, with audio from the
// application's shared memory, and every way an export ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "include/zardll.h"
#include "include/zarply.h"
#include "outside/fpga_images.h"
#include "platform/gdi/gdi.h"
#include "platform/host/embedded_machine.h"
#include "platform/win32/win32.h"
#include "platform/winmm/mmsystem.h"
#include "sim/board.h"
#include "sim/pci_layouts.h"
#include "sim/video_io.h"
#include "tools/zardll_bind.h"
#include "tests/lib/api/exported_lines.h"

namespace {

std::string folder;
sim::BuiltTopology hardware;
constexpr int kPatternFrames = 6;
constexpr int kPatternStep = 40;

class ExportEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        folder = (std::filesystem::temp_directory_path() / ("zardll-export-" + std::to_string(getpid()))).string();
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        std::string why;
        ASSERT_TRUE(fpgaimages::InstallImageFiles(std::filesystem::path(folder) / "drives/C/WINNT/system32/drivers", 0,
                                                  &why))
            << why;
        hardware = sim::BuildTopology(sim::BoardsLayout(1, 4, sim::BoardOptions{}));
        hardware.boards[0]->VideoIn().UseMovingTestPattern(kPatternFrames, kPatternStep);
        embedded::MachineOptions options;
        options.folder = folder;
        options.pci = hardware.topology;
        options.drivers = {"ZARKD", "ZARFSKD"};
        ASSERT_TRUE(embedded::BootMachine(options, &why)) << why;
    }
    void TearDown() override
    {
        embedded::ShutdownMachine();
        std::filesystem::remove_all(folder);
    }
};
const bool registered = (::testing::AddGlobalTestEnvironment(new ExportEnvironment), true);

#define ZAR_CALLS(X)                                                                                                  \
    X(DcOpenEx) X(DcClose) X(HpsExport) X(HpsExportEx) X(HpsLiveExport) X(HpsLiveExportEx) X(PlyCreateVirtualItem)  \
    X(PlyCreateClipStream) X(PlyClipStreamInsertItem) X(DereferenceObject) X(DcSetAudioStandards)             \
    X(PlyOpenAudioItem) X(PlyCreateAudioStream) X(PlyAudioStreamInsertItem) X(PlyCueStreams) X(PlyPlayStreams)

// The library's exports, as a program that loads it by name finds them.
struct ZarDll {
    ZARDLL_CALLS(ZAR_CALLS)
};

// What the callbacks saw; the request's context points here.
struct Seen {
    int opens = 0;
    BITMAPINFOHEADER header{};
    bool hadAudioFormat = false;
    uint8_t audioFormat[18] = {};
    std::vector<std::vector<uint8_t>> frames;
    std::vector<ZAR_HPS_EXPORT_FRAME> descriptions;
    std::vector<uint32_t> samples;  // one u32 a stereo 16-bit sample frame
    std::vector<ZAR_HPS_EXPORT_AUDIO_BLOCK> blocks;
    std::vector<int32_t> ends;
    int32_t openAnswer = 0;
    uint32_t stopAfterFrames = 0;  // the frame callback answers 1 at this frame (0: never)
    HANDLE abortAtFrame = nullptr; // set by the frame callback at frame 'abortFrame'
    uint32_t abortFrame = 0;
    uint32_t overflowAfterFrame = 0; // the bridge overflows once this frame is handed on (0: never)
};
Seen& Of(uint32_t context) { return *reinterpret_cast<Seen*>(uintptr_t(context)); }

int32_t OnOpen(uint32_t context, const void* header, const void* audio, ZAR_HPS_EXPORT_FRAME*)
{
    Seen& s = Of(context);
    ++s.opens;
    std::memcpy(&s.header, header, sizeof s.header);
    s.hadAudioFormat = audio != nullptr;
    if (audio) std::memcpy(s.audioFormat, audio, sizeof s.audioFormat);
    return s.openAnswer;
}

int32_t OnFrame(uint32_t context, const void* image, ZAR_HPS_EXPORT_FRAME* frame)
{
    Seen& s = Of(context);
    const auto* bytes = static_cast<const uint8_t*>(image);
    s.frames.emplace_back(bytes, bytes + frame->Bytes);
    s.descriptions.push_back(*frame);
    if (s.abortAtFrame && frame->Index == s.abortFrame) SetEvent(s.abortAtFrame);
    if (s.overflowAfterFrame != 0 && frame->Index == s.overflowAfterFrame) hardware.boards[0]->Capture().InjectOverflow();
    return s.stopAfterFrames != 0 && frame->Index + 1 == s.stopAfterFrames ? 1 : 0;
}

int32_t OnAudio(uint32_t context, const void* samples, ZAR_HPS_EXPORT_AUDIO_BLOCK* block)
{
    Seen& s = Of(context);
    const auto* words = static_cast<const uint32_t*>(samples);
    s.samples.insert(s.samples.end(), words, words + block->Frames);
    s.blocks.push_back(*block);
    return 0;
}

void OnEnd(uint32_t context, int32_t result) { Of(context).ends.push_back(result); }

uint32_t Address(const void* p) { return uint32_t(uintptr_t(p)); }

class ZarDllExport : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dll.Load(ZARDLL_PATH));
        ASSERT_EQ(dll.DcOpenEx(0, &board), ZAR_OK);
        running = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ended = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        abort = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    void TearDown() override
    {
        for (HANDLE h : {running, ended, abort})
            if (h) CloseHandle(h);
        if (board) dll.DcClose(board);
        if (dll.module) FreeLibrary(dll.module);
    }

    ZAR_HPS_LIVE_EXPORT Live(uint32_t frames, uint32_t flags)
    {
        ZAR_HPS_LIVE_EXPORT r{};
        r.FrameCount = frames;
        r.Flags = flags;
        r.AbortEvent = Address(abort);
        r.EndEvent = Address(ended);
        r.RunningEvent = Address(running);
        r.Context = Address(&seen);
        r.Open = OnOpen;
        r.Frame = OnFrame;
        r.Audio = OnAudio;
        r.End = OnEnd;
        r.Result = 12345;
        return r;
    }
    ZAR_HPS_EXPORT File(uint32_t first, uint32_t end)
    {
        ZAR_HPS_EXPORT r{};
        r.FirstField = first;
        r.EndField = end;
        r.StartField = first;
        r.CueMode = ZAR_CUE_MODE_NORMAL;
        r.AbortEvent = Address(abort);
        r.EndEvent = Address(ended);
        r.RunningEvent = Address(running);
        r.Context = Address(&seen);
        r.Open = OnOpen;
        r.Frame = OnFrame;
        r.Audio = OnAudio;
        r.End = OnEnd;
        r.Result = 12345;
        return r;
    }
    bool Signalled(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

    ZarDll dll;
    ZAR_BOARD board = nullptr;
    HANDLE running = nullptr, ended = nullptr, abort = nullptr;
    Seen seen;
};

// The pattern frame whose field 'parity' (1: the frame's first field)
// matches the exported lines of one parity best, and how far off it is
// (mean absolute luma difference over a spread of lines).
struct Match {
    int frame = -1;
    double difference = 1e9;
};
Match MatchField(const std::vector<uint8_t>& uyvy, uint32_t stride, int exportedParity)
{
    const sim::VideoFeed& feed = hardware.boards[0]->VideoIn();
    Match best;
    for (int k = 0; k < kPatternFrames; ++k) {
        for (int fieldParity : {0, 1}) {
            const sim::VideoField& field = feed.Field(uint64_t(2 * k + (fieldParity == 1 ? 0 : 1)));
            double sum = 0;
            int count = 0;
            for (int y = 4; y < 230; y += 9) {
                const uint8_t* line = uyvy.data() + size_t(2 * y + exportedParity) * stride;
                const uint8_t* source = field.Y() + y * sim::VideoGeometry::kWidth;
                for (int x = 0; x < 720; x += 3, ++count) sum += std::abs(int(line[2 * x + 1]) - int(source[x]));
            }
            if (sum / count < best.difference) best = {k, sum / count};
        }
    }
    return best;
}

TEST_F(ZarDllExport, ALiveExportHandsOnConsecutiveFramesOfTheInput)
{
    const uint32_t count = 12;
    ZAR_HPS_LIVE_EXPORT r = Live(count, ZAR_HPS_EXPORT_UYVY);
    ASSERT_EQ(dll.HpsLiveExport(board, &r), ZAR_OK);
    EXPECT_EQ(r.Result, ZAR_OK);
    EXPECT_EQ(r.FramesDelivered, count);
    EXPECT_EQ(seen.ends, std::vector<int32_t>{ZAR_OK});
    EXPECT_TRUE(Signalled(running));
    EXPECT_TRUE(Signalled(ended));
    EXPECT_EQ(seen.opens, 1);
    EXPECT_FALSE(seen.hadAudioFormat);
    EXPECT_EQ(seen.header.biWidth, 720);
    EXPECT_EQ(seen.header.biHeight, 486);
    EXPECT_EQ(seen.header.biBitCount, 16);
    ASSERT_EQ(seen.frames.size(), count);

    const uint32_t stride = 720 * 2;
    int previous = -1;
    for (uint32_t i = 0; i < count; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(seen.descriptions[i].Index, i);
        EXPECT_EQ(seen.descriptions[i].Stride, stride);
        EXPECT_EQ(seen.descriptions[i].Bytes, stride * 486);
        // Both fields of the frame are fields of one frame of the input,
        // and each exported frame holds the next input frame: none dropped,
        // none repeated.
        int frameOfLines[2] = {-1, -1};
        for (int parity : {0, 1}) {
            const Match m = MatchField(seen.frames[i], stride, parity);
            EXPECT_LT(m.difference, 3.0) << "lines of parity " << parity;
            frameOfLines[parity] = m.frame;
        }
        EXPECT_EQ(frameOfLines[0], frameOfLines[1]) << "the frame's two fields come from two frames of the input";
        if (previous >= 0) {
            EXPECT_EQ(frameOfLines[1], (previous + 1) % kPatternFrames);
        }
        previous = frameOfLines[1];
    }
}

// Both pixel layouts: the frame's fields on the lines the output shows
// them on, the 24-bit bitmap read from its last line up.
TEST_F(ZarDllExport, EachLiveExportedFrameIsOneInputFrameWovenAsTheOutputShowsIt)
{
    for (const bool uyvy : {true, false}) {
        SCOPED_TRACE(uyvy ? "UYVY" : "24-bit");
        seen = Seen{};
        ZAR_HPS_LIVE_EXPORT r = Live(4, uyvy ? uint32_t(ZAR_HPS_EXPORT_UYVY) : 0u);
        ASSERT_EQ(dll.HpsLiveExport(board, &r), ZAR_OK);
        ASSERT_EQ(seen.frames.size(), 4u);
        ExpectOneInputFrameEach(hardware.boards[0]->VideoIn(), kPatternFrames, seen.frames,
                                seen.descriptions[0].Height, seen.descriptions[0].Stride, uyvy);
    }
}

TEST_F(ZarDllExport, A24BitLiveExportIsABottomUpBitmapOfTheInput)
{
    ZAR_HPS_LIVE_EXPORT r = Live(3, 0);
    ASSERT_EQ(dll.HpsLiveExportEx(board, &r), ZAR_OK);
    ASSERT_EQ(seen.frames.size(), 3u);
    EXPECT_EQ(seen.header.biBitCount, 24);
    EXPECT_EQ(seen.descriptions[0].Stride, 720u * 3);
    // A bitmap stores the picture's last line first: the bars (strong
    // colours) are at the end of the buffer, the grey patterns below them
    // at its start.
    auto coloured = [&](uint32_t bufferLine) {
        const uint8_t* line = seen.frames[2].data() + size_t(bufferLine) * 720 * 3;
        int n = 0;
        for (int x = 0; x < 720; ++x) {
            const uint8_t* p = line + 3 * x;
            n += std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}) > 100;
        }
        return n;
    };
    EXPECT_GT(coloured(485 - 10), 300) << "the picture's line 10 is in the bars";
    EXPECT_LT(coloured(10), 20) << "the picture's line 475 is below them";
}

// The application's live audio: a ring of 0x28000 stereo 16-bit sample
// frames behind an 84-byte header, each frame holding its own ring slot.
class LiveAudio {
public:
    explicit LiveAudio(uint64_t written)
    {
        const DWORD bytes = 84 + 0x28000 * 4;
        mapping_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, bytes, "AudioLiveMemObject0");
        view_ = static_cast<uint8_t*>(MapViewOfFile(mapping_, FILE_MAP_WRITE, 0, 0, bytes));
        auto* samples = reinterpret_cast<uint32_t*>(view_ + 84);
        for (uint32_t i = 0; i < 0x28000; ++i) samples[i] = i;
        std::memcpy(view_ + 48, &written, sizeof written);
    }
    ~LiveAudio()
    {
        if (view_) UnmapViewOfFile(view_);
        if (mapping_) CloseHandle(mapping_);
    }
    bool Ready() const { return view_ != nullptr; }

private:
    HANDLE mapping_ = nullptr;
    uint8_t* view_ = nullptr;
};

TEST_F(ZarDllExport, LiveAudioIsHandedOnInOrderFromAShortLagBehindTheWriter)
{
    // Far behind: the worker skips to 8192 sample frames short of the writer.
    const uint64_t written = 0x20000;
    LiveAudio audio(written);
    ASSERT_TRUE(audio.Ready());
    ZAR_HPS_LIVE_EXPORT r = Live(4, ZAR_HPS_EXPORT_UYVY | ZAR_HPS_EXPORT_AUDIO_ON);
    ASSERT_EQ(dll.HpsLiveExport(board, &r), ZAR_OK);
    EXPECT_EQ(r.SamplesDelivered, 8192u);
    ASSERT_EQ(seen.samples.size(), 8192u);
    for (uint32_t i = 0; i < 8192; ++i)
        if (seen.samples[i] != uint32_t(written - 8192 + i)) FAIL() << "sample frame " << i << " is " << seen.samples[i];
    uint64_t position = 0;
    for (const ZAR_HPS_EXPORT_AUDIO_BLOCK& b : seen.blocks) {
        EXPECT_EQ(b.Position, position);
        EXPECT_LE(b.Frames, 4096u);
        EXPECT_EQ(b.Bytes, b.Frames * 4);
        position += b.Frames;
    }
    ASSERT_TRUE(seen.hadAudioFormat);
    WAVEFORMATEX format;
    std::memcpy(&format, seen.audioFormat, sizeof format);
    EXPECT_EQ(format.wFormatTag, 1);
    EXPECT_EQ(format.nChannels, 2);
    EXPECT_EQ(format.wBitsPerSample, 16);
    EXPECT_EQ(format.nBlockAlign, 4);
    EXPECT_EQ(format.nAvgBytesPerSec, format.nSamplesPerSec * 4);
    EXPECT_TRUE(format.nSamplesPerSec == 48000 || format.nSamplesPerSec == 44100 || format.nSamplesPerSec == 32000 ||
                format.nSamplesPerSec == 22050)
        << format.nSamplesPerSec;
}

// An audio callback still running when the frames end: the export waits
// for it, so the job it reads is never gone under it.
std::atomic<int> audioInside{0};
std::atomic<int> audioCalls{0};
int32_t SlowAudio(uint32_t, const void*, ZAR_HPS_EXPORT_AUDIO_BLOCK*)
{
    ++audioInside;
    ++audioCalls;
    Sleep(300);
    --audioInside;
    return 0;
}

TEST_F(ZarDllExport, AnAbortedExportReturnsOnlyOnceItsAudioCallbackHasReturned)
{
    LiveAudio audio(0x10000);
    ASSERT_TRUE(audio.Ready());
    seen.abortAtFrame = abort;
    seen.abortFrame = 1;
    ZAR_HPS_LIVE_EXPORT r = Live(0, ZAR_HPS_EXPORT_UYVY | ZAR_HPS_EXPORT_AUDIO_ON);
    r.Audio = SlowAudio;
    EXPECT_EQ(dll.HpsLiveExport(board, &r), ZAR_EXPORT_ABORTED);
    EXPECT_GE(audioCalls.load(), 1);
    EXPECT_EQ(audioInside.load(), 0) << "the export returned while its audio callback ran";
    const int calls = audioCalls.load();
    Sleep(500);
    EXPECT_EQ(audioCalls.load(), calls) << "no audio after the export returned";
    EXPECT_EQ(seen.ends, std::vector<int32_t>{ZAR_EXPORT_ABORTED});
}

TEST_F(ZarDllExport, EveryWayAnExportEndsReachesTheEndCallbackAndTheEvents)
{
    struct Case {
        const char* what;
        bool live;
        uint32_t first, end;
        int32_t openAnswer;
        uint32_t stopAfterFrames;
        bool abortAtFrame3;
        bool abortBefore;
        uint32_t flags;
        int32_t result;
        int opens;
        uint32_t frames;
    } cases[] = {
        {"an empty field range", false, 20, 20, 0, 0, false, false, 0, ZAR_E_BAD_ARGUMENT, 0, 0},
        {"a range ending before it starts", false, 20, 10, 0, 0, false, false, 0, ZAR_E_BAD_ARGUMENT, 0, 0},
        {"the open callback refuses a file export", false, 0, 20, 1, 0, false, false, 0, ZAR_E_DRIVER, 1, 0},
        {"the open callback refuses a live export", true, 0, 0, 7, 0, false, false, 0, ZAR_E_DRIVER, 1, 0},
        {"the frame callback stops it", true, 0, 0, 0, 2, false, false, ZAR_HPS_EXPORT_UYVY, ZAR_E_DRIVER, 1, 1},
        {"aborted during the frames", true, 0, 0, 0, 0, true, false, ZAR_HPS_EXPORT_UYVY, ZAR_EXPORT_ABORTED, 1, 4},
        {"aborted before the first frame", true, 0, 0, 0, 0, false, true, ZAR_HPS_EXPORT_UYVY, ZAR_EXPORT_ABORTED, 1,
         0},
        {"audio asked for, but no shared memory", true, 0, 0, 0, 0, false, false, ZAR_HPS_EXPORT_AUDIO_ON,
         ZAR_E_DRIVER, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        seen = Seen{};
        seen.openAnswer = c.openAnswer;
        seen.stopAfterFrames = c.stopAfterFrames;
        if (c.abortAtFrame3) {
            seen.abortAtFrame = abort;
            seen.abortFrame = 3;
        }
        ResetEvent(abort);
        if (c.abortBefore) SetEvent(abort);
        SetEvent(running);  // the export resets it first
        int32_t result = 0, stored = 0;
        uint32_t frames = 0;
        if (c.live) {
            ZAR_HPS_LIVE_EXPORT r = Live(0, c.flags);
            result = dll.HpsLiveExport(board, &r);
            stored = r.Result;
            frames = r.FramesDelivered;
        } else {
            ZAR_HPS_EXPORT r = File(c.first, c.end);
            r.ExportFlags = c.flags;
            result = dll.HpsExport(board, &r);
            stored = r.Result;
            frames = r.FramesDelivered;
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(stored, c.result);
        EXPECT_EQ(seen.ends, std::vector<int32_t>{c.result}) << "the end callback, once, with the result";
        EXPECT_EQ(seen.opens, c.opens);
        EXPECT_EQ(frames, c.frames);
        // The frame that stopped the export was handed on but not counted.
        EXPECT_EQ(seen.frames.size(), c.frames + (c.stopAfterFrames ? 1 : 0));
        EXPECT_TRUE(Signalled(running));
        EXPECT_TRUE(Signalled(ended));
        ResetEvent(ended);
    }
}

// ---- exports of a cued range: they need the play engine's cue ----


// A clip stream holding one black virtual clip of 'frames' frames at 0.
uint32_t BlackStream(ZarDll& dll, ZAR_BOARD board, uint32_t frames)
{
    ZAR_VIRTUAL_ITEM item{0, frames, 0x100000, 0};
    EXPECT_EQ(dll.PlyCreateVirtualItem(board, &item), ZAR_OK);
    uint32_t stream = 0;
    EXPECT_EQ(dll.PlyCreateClipStream(board, &stream), ZAR_OK);
    ZAR_STREAM_ITEM entry{stream, item.Item, 0};
    EXPECT_EQ(dll.PlyClipStreamInsertItem(board, &entry), ZAR_OK);
    dll.DereferenceObject(item.Item);
    return stream;
}

// The board played black over the input's bars: every frame is black.
void ExpectBlackFrames(const std::vector<std::vector<uint8_t>>& frames)
{
    for (const std::vector<uint8_t>& f : frames)
        for (size_t at = 0; at < f.size(); at += 4 * 997) {
            EXPECT_NEAR(f[at + 1], 16, 3);
            EXPECT_NEAR(f[at], 128, 3);
        }
}

TEST_F(ZarDllExport, AFileExportDeliversEndHalfLessFirstHalfFramesOfWhatTheBoardPlayed)
{
    const uint32_t stream = BlackStream(dll, board, 30);
    HANDLE ready = CreateEventA(nullptr, TRUE, TRUE, nullptr);  // capture at once
    for (auto [first, end] : {std::pair{3u, 20u}, {4u, 21u}}) {
        SCOPED_TRACE(first);
        seen = Seen{};
        ZAR_HPS_EXPORT r = File(first, end);
        r.ExportFlags = ZAR_HPS_EXPORT_UYVY;
        r.CaptureReadyEvent = Address(ready);
        r.CueStreams[0] = stream;  // the cue request's clip stream 0
        ASSERT_EQ(dll.HpsExport(board, &r), ZAR_OK);
        EXPECT_EQ(r.FramesDelivered, end / 2 - first / 2);
        ASSERT_EQ(seen.frames.size(), end / 2 - first / 2);
        ExpectBlackFrames(seen.frames);
    }
    CloseHandle(ready);
    dll.DereferenceObject(stream);
}

// Short ranges, each ending by itself: the frame callback refuses a frame
// beyond the range, so an export that ran on would end with -1 instead.
TEST_F(ZarDllExport, AFileExportOfAShortRangeEndsAfterItsFramesAndOneInsideAFrameDeliversNone)
{
    const uint32_t stream = BlackStream(dll, board, 30);
    HANDLE ready = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    const struct {
        const char* what;
        uint32_t first, end;
        bool repeat;
        int32_t result;
        uint32_t frames;
    } cases[] = {
        {"an empty range", 4, 4, false, ZAR_E_BAD_ARGUMENT, 0},
        {"inside one frame, its first field", 4, 5, false, ZAR_OK, 0},
        {"inside one frame, at field 0", 0, 1, false, ZAR_OK, 0},
        {"inside one frame, repeating: nothing to repeat", 4, 5, true, ZAR_OK, 0},
        {"one frame from its second field", 5, 6, false, ZAR_OK, 1},
        {"one whole frame", 4, 6, false, ZAR_OK, 1},
        {"odd first, even end", 3, 8, false, ZAR_OK, 3},
        {"even first, odd end", 4, 9, false, ZAR_OK, 2},
        {"odd first, odd end", 3, 9, false, ZAR_OK, 3},
        {"even first, even end", 4, 10, false, ZAR_OK, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        seen = Seen{};
        seen.stopAfterFrames = c.frames + 1;
        ResetEvent(ended);
        SetEvent(running);  // the export resets it first
        ZAR_HPS_EXPORT r = File(c.first, c.end);
        r.CueFlags = c.repeat ? uint32_t(ZAR_CUE_FLAG_LOOP) : 0u;
        r.ExportFlags = ZAR_HPS_EXPORT_UYVY;
        r.CaptureReadyEvent = Address(ready);
        r.CueStreams[0] = stream;
        EXPECT_EQ(dll.HpsExport(board, &r), c.result);
        EXPECT_EQ(r.Result, c.result);
        EXPECT_EQ(r.FramesDelivered, c.frames);
        EXPECT_EQ(seen.opens, c.result == ZAR_OK ? 1 : 0);
        EXPECT_EQ(seen.ends, std::vector<int32_t>{c.result});
        EXPECT_TRUE(Signalled(ended));
        EXPECT_TRUE(Signalled(running));
        ASSERT_EQ(seen.frames.size(), c.frames) << "no frame beyond the range was handed on";
        for (uint32_t i = 0; i < c.frames; ++i) EXPECT_EQ(seen.descriptions[i].Field, (c.first & ~1u) + 2 * i);
        ExpectBlackFrames(seen.frames);
    }
    CloseHandle(ready);
    dll.DereferenceObject(stream);
}

// Repeat is how a caller asks for frames until it stops the export: the
// range's count no longer ends it, and the frames wrap from its end to its
// first frame.
TEST_F(ZarDllExport, ARepeatingFileExportRunsPastItsRangeUntilAborted)
{
    const uint32_t stream = BlackStream(dll, board, 30);
    HANDLE ready = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    seen.abortAtFrame = abort;
    seen.abortFrame = 5;
    ZAR_HPS_EXPORT r = File(0, 4);
    r.CueFlags = ZAR_CUE_FLAG_LOOP;
    r.ExportFlags = ZAR_HPS_EXPORT_UYVY;
    r.CaptureReadyEvent = Address(ready);
    r.CueStreams[0] = stream;
    EXPECT_EQ(dll.HpsExport(board, &r), ZAR_EXPORT_ABORTED);
    EXPECT_EQ(r.FramesDelivered, 6u);
    ASSERT_EQ(seen.frames.size(), 6u);
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(seen.descriptions[i].Field, 2 * (i % 2));
    ExpectBlackFrames(seen.frames);
    CloseHandle(ready);
    dll.DereferenceObject(stream);
}

TEST_F(ZarDllExport, AFileExportAbortedWhilePlayingEndsWithMinus80)
{
    const uint32_t stream = BlackStream(dll, board, 60);
    HANDLE ready = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    seen.abortAtFrame = abort;
    seen.abortFrame = 5;
    ZAR_HPS_EXPORT r = File(0, 120);
    r.ExportFlags = ZAR_HPS_EXPORT_UYVY;
    r.CaptureReadyEvent = Address(ready);
    r.CueStreams[0] = stream;
    EXPECT_EQ(dll.HpsExport(board, &r), ZAR_EXPORT_ABORTED);
    EXPECT_EQ(r.FramesDelivered, 6u);
    EXPECT_EQ(seen.ends, std::vector<int32_t>{ZAR_EXPORT_ABORTED});
    CloseHandle(ready);
    dll.DereferenceObject(stream);
}

TEST_F(ZarDllExport, AFileExportWithNoCaptureWithin30SecondsEndsWithMinus80)
{
    const uint32_t stream = BlackStream(dll, board, 30);
    HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);  // nobody starts the capture
    ZAR_HPS_EXPORT r = File(0, 20);
    r.CaptureReadyEvent = Address(never);
    r.CueStreams[0] = stream;
    const DWORD started = GetTickCount();
    EXPECT_EQ(dll.HpsExport(board, &r), ZAR_EXPORT_ABORTED);
    EXPECT_GE(GetTickCount() - started, 29000u);
    EXPECT_EQ(seen.ends, std::vector<int32_t>{ZAR_EXPORT_ABORTED});
    CloseHandle(never);
    dll.DereferenceObject(stream);
}

TEST_F(ZarDllExport, AFileExportFallingBehindCuesAgainAndStillDeliversEveryFrame)
{
    const uint32_t stream = BlackStream(dll, board, 60);
    HANDLE ready = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    ZAR_HPS_EXPORT r = File(0, 60);
    r.ExportFlags = ZAR_HPS_EXPORT_UYVY;
    r.CaptureReadyEvent = Address(ready);
    r.ReCueWhenBehind = 1;  // the ring stops at the bridge's first overflow
    r.CueStreams[0] = stream;
    seen.overflowAfterFrame = 5;
    ASSERT_EQ(dll.HpsExport(board, &r), ZAR_OK);
    EXPECT_EQ(r.ReCued, 1u);
    EXPECT_EQ(r.FramesDelivered, 30u);
    for (uint32_t i = 0; i < seen.descriptions.size(); ++i) EXPECT_EQ(seen.descriptions[i].Field, 2 * i);
    CloseHandle(ready);
    dll.DereferenceObject(stream);
}

// ---- unloading the library right after a play ----

// An audio stream holding a tone item of 'fields' at field 0.
uint32_t ToneStream(ZarDll& dll, ZAR_BOARD board, uint32_t hz, uint32_t fields)
{
    ZAR_AUDIO_ITEM_OPEN tone{};
    tone.SourceKind = ZAR_AUDIO_SOURCE_TONE;
    tone.Parameter[0] = hz;
    tone.Parameter[1] = 8000;
    tone.Mask = ZAR_AUDIO_MODIFY_OUT;
    tone.Settings.OutField = fields;
    uint32_t item = 0, stream = 0;
    EXPECT_EQ(dll.PlyOpenAudioItem(board, &tone, &item), ZAR_OK);
    EXPECT_EQ(dll.PlyCreateAudioStream(board, &stream), ZAR_OK);
    ZAR_STREAM_ITEM entry{stream, item, 0};
    EXPECT_EQ(dll.PlyAudioStreamInsertItem(board, &entry), ZAR_OK);
    dll.DereferenceObject(item);
    return stream;
}

// The play starts the cue worker, the clip's transfer thread and the audio
// server's fillers and status thread. Each must have left the library's
// code before the stop, the close and the unload that follow at once let
// its code go: one that had not runs in unmapped memory and the process
// dies. The stop comes at a different point of the start each round; every
// fourth round leaves the group playing for the unload to end.
TEST(ZarDllUnload, AGroupPlayedStoppedAndUnloadedAtOnceLeavesNoThreadInTheLibrary)
{
    constexpr uint32_t kFields = 120;
    constexpr uint32_t kNone = 0xFFFFFFFF;
    for (DWORD round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        ZarDll dll;
        ASSERT_TRUE(dll.Load(ZARDLL_PATH));
        ZAR_BOARD board = nullptr;
        ASSERT_EQ(dll.DcOpenEx(0, &board), ZAR_OK);
        uint32_t standard = 0;  // the simulated board plays its audio at 48 kHz
        ASSERT_EQ(dll.DcSetAudioStandards(board, &standard), ZAR_OK);
        ZAR_CUE_STREAMS cue{};
        cue.Out = int32_t(kFields);
        cue.Mode = ZAR_CUE_MODE_NORMAL;
        cue.ClipStream[0] = BlackStream(dll, board, kFields / 2);
        cue.ClipStream[1] = kNone;
        for (uint32_t t = 0; t < 2; ++t) cue.AudioStream[t] = ToneStream(dll, board, 1000 + 500 * t, kFields);
        ASSERT_EQ(dll.PlyCueStreams(board, &cue), ZAR_OK);
        ZAR_PLAY_STREAMS play{ZAR_PLAY_MODE_START, {}};
        ASSERT_EQ(dll.PlyPlayStreams(board, &play), ZAR_OK);
        Sleep(round % 4 * 20);
        play.Mode = ZAR_PLAY_MODE_STOP;
        if (round % 4 != 3) {
            EXPECT_EQ(dll.PlyPlayStreams(board, &play), ZAR_OK);
        }
        for (uint32_t stream : {cue.ClipStream[0], cue.AudioStream[0], cue.AudioStream[1]})
            dll.DereferenceObject(stream);
        EXPECT_EQ(dll.DcClose(board), ZAR_OK);
        EXPECT_TRUE(FreeLibrary(dll.module));
    }
}

}  // namespace

// The live frame ring between the two client processes of ./zar demo
// --host, through ZarDll's exports alone: the ring's writer is a memory file
// clip item that board 0 records into, its reader the board's live source.
// Besides the ring, the writer keeps a small named table of a checksum of
// every frame it published, which the reader checks the frames it played
// against.

#include "tools/demo_verdict.h"
#include "tools/demo_live_ring.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "include/zarply.h"
#include "lib/play/zar_live_ring.h"
#include "lib/play/zar_live_source.h"
#include "lib/play/zar_live_source_sync.h"
#include "tools/zardll_loader.h"
#include "win32.h"
#include "tools/zardll_bind.h"

namespace {

constexpr char kRingName[] = "ZarDemoLiveRing";
constexpr char kRingEvent[] = "ZarDemoLiveRingPublished";
constexpr char kFramesSection[] = "ZarDemoLiveFrames";
constexpr char kReadingEvent[] = "ZarDemoLiveReading";
constexpr char kPlayedEvent[] = "ZarDemoLivePlayed";
constexpr uint32_t kSlots = 16;
constexpr uint32_t kPlayChannel = 1;  // channel 0's JPEG unit records the ring
// The play lasts at least kPlayMs of machine time from the first frame and
// until kCompared frames have been compared, at most kWaitLimitMs: the host
// runs the machine on the real clock, whose time waits for a host that falls
// behind, so how fast the machine's seconds pass depends on the host, and the
// verdict is taken over frames, not seconds.
constexpr DWORD kPlayMs = 3000;
constexpr DWORD kWaitLimitMs = 60000;
constexpr DWORD kPollMs = 2;
constexpr uint32_t kCompared = 5;
constexpr uint32_t kComparedEvery = 15;  // frames between two compared
// Below this share of the wall clock's rate the host is said to be behind real time.
constexpr double kKeptUpShare = 0.9;

double WallSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The writer's table: for frame f (write count / 2), entry f % kNoted holds
// f + 1 (0: never noted) and the checksum of its two fields.
struct FrameNote {
    uint32_t framePlusOne;
    uint32_t checksum;
};
static_assert(sizeof(FrameNote) == 8);
constexpr uint32_t kNoted = 1024;
constexpr DWORD kFramesBytes = kNoted * sizeof(FrameNote);

#define LIVE_RING_CALLS(X)                                                                                   \
    X(DcOpenEx) X(DcClose) X(PlyCreateMemfileClipItem) X(PlyRecordItem) X(DereferenceObject)                  \
    X(PlySysLiveSourceEnable) X(PlySysLiveSourceDisable) X(PlySysLiveSourceGetStatus)
struct LiveRingCalls {
    ZARDLL_CALLS(LIVE_RING_CALLS)
};

// The library loaded by name (DemoZarDll first, which says where it is).
HMODULE LoadLibraryCalls(LiveRingCalls* calls)
{
    std::string missing = "ZarDll.dll";
    if (DemoZarDll() && calls->Load("ZarDll.dll", &missing)) return calls->module;
    verdict::Check(false, "ZarDll's item, record and live source calls are there", missing + " cannot be had");
    calls->Unload();
    return nullptr;
}

LiveRingCalls gCalls;

// A read-only view of the ring another part of the system made, with the
// header's layout taken once (the writer never changes it).
class RingView {
public:
    RingView()
    {
        mapping_ = OpenFileMappingA(FILE_MAP_READ, FALSE, kRingName);
        if (mapping_) header_ = static_cast<const ZAR_LIVE_RING_HEADER*>(MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 0));
        if (header_ && (!liveRing::IsPowerOfTwo(header_->Slots) || header_->Slots > liveRing::kMaxSlots)) {
            UnmapViewOfFile(header_);
            header_ = nullptr;
        }
    }
    ~RingView()
    {
        if (header_) UnmapViewOfFile(header_);
        if (mapping_) CloseHandle(mapping_);
    }
    RingView(const RingView&) = delete;
    RingView& operator=(const RingView&) = delete;

    bool Open() const { return header_ != nullptr; }
    uint32_t WriteCount() const { return liveRing::Load(header_->WriteCount); }
    uint32_t ReadCount() const { return liveRing::Load(header_->ReadCount); }
    uint32_t Dropped() const { return liveRing::Load(header_->Dropped); }

    // FNV-1a over both fields of the frame at write count w (even), each
    // at the size its slot says (clamped to the slot).
    uint32_t FrameChecksum(uint32_t w) const
    {
        const auto* base = reinterpret_cast<const uint8_t*>(header_);
        const auto* table = reinterpret_cast<const uint32_t*>(base + header_->TableOffset);
        uint32_t hash = 2166136261u;
        for (uint32_t field = w; field < w + 2; ++field) {
            const uint32_t slot = field & (header_->Slots - 1);
            uint32_t bytes = liveRing::Load(table[slot]);
            if (bytes > header_->SlotSize) bytes = header_->SlotSize;
            const uint8_t* data = base + header_->DataOffset + size_t(slot) * header_->SlotSize;
            for (uint32_t i = 0; i < bytes; ++i) hash = (hash ^ data[i]) * 16777619u;
            hash = (hash ^ bytes) * 16777619u;
        }
        return hash;
    }

private:
    HANDLE mapping_ = nullptr;
    const ZAR_LIVE_RING_HEADER* header_ = nullptr;
};

}  // namespace

// ---- The writer ----

DemoLiveRingWriter::DemoLiveRingWriter(unsigned long board)
{
    std::printf("\nLive frame ring %s, written from board %lu's input for the other client process\n", kRingName,
                board);
    HMODULE module = LoadLibraryCalls(&gCalls);
    if (!module) return;
    module_ = module;
    ZAR_BOARD handle = nullptr;
    const int32_t opened = gCalls.DcOpenEx(uint32_t(board), &handle);
    if (!verdict::Check(opened == ZAR_OK, "board " + std::to_string(board) + " opens through ZarDll for the ring",
                        ZarResultName(opened)))
        return;
    board_ = handle;
    // The frame table and the events exist before the other process is told to go.
    frames_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kFramesBytes, kFramesSection);
    notes_ = frames_ ? MapViewOfFile(frames_, FILE_MAP_WRITE, 0, 0, 0) : nullptr;
    reading_ = CreateEventA(nullptr, TRUE, FALSE, kReadingEvent);
    played_ = CreateEventA(nullptr, TRUE, FALSE, kPlayedEvent);
    if (!verdict::Check(notes_ && reading_ && played_, "the frame table and the events are made",
                        "error " + std::to_string(GetLastError())))
        return;
    ZAR_MEMFILE_CLIP_ITEM ring{};
    ring.RingName = uint32_t(uintptr_t(kRingName));
    ring.EventName = uint32_t(uintptr_t(kRingEvent));
    ring.Slots = kSlots;
    const int32_t made = gCalls.PlyCreateMemfileClipItem(handle, &ring, &item_);
    std::printf("  ZarPlyCreateMemfileClipItem (the ring's writer, %u slots): %s\n", kSlots,
                ZarResultName(made).c_str());
    if (!verdict::Check(made == ZAR_OK, "the ring's writer is made", ZarResultName(made))) item_ = 0;
}

DemoLiveRingWriter::~DemoLiveRingWriter()
{
    StopRecording();
    if (item_) gCalls.DereferenceObject(item_);
    if (notes_) UnmapViewOfFile(notes_);
    if (frames_) CloseHandle(frames_);
    if (reading_) CloseHandle(reading_);
    if (played_) CloseHandle(played_);
    if (board_) gCalls.DcClose(static_cast<ZAR_BOARD>(board_));
    if (module_) FreeLibrary(static_cast<HMODULE>(module_));
}

void DemoLiveRingWriter::StopRecording()
{
    if (!recording_) return;
    ZAR_RECORD_ITEM record{};
    record.Command = ZAR_RECORD_STOP;
    record.Video = item_;
    gCalls.PlyRecordItem(static_cast<ZAR_BOARD>(board_), &record);
    recording_ = false;
}

void DemoLiveRingWriter::Serve()
{
    if (!item_) return;
    RingView ring;
    if (!verdict::Check(ring.Open(), "the writer opens its ring to note its frames",
                        "error " + std::to_string(GetLastError())))
        return;
    // The feed starts once the other process reads the ring: a writer that
    // starts alone fills it and then drops every frame until then.
    if (!verdict::Check(WaitForSingleObject(reading_, kWaitLimitMs) == WAIT_OBJECT_0,
                        "the other process starts reading the ring", "it did not"))
        return;
    ZAR_RECORD_ITEM record{};
    record.Command = ZAR_RECORD_START_UNCHECKED;  // until the stop, as a live feed runs
    record.Video = item_;
    const int32_t started = gCalls.PlyRecordItem(static_cast<ZAR_BOARD>(board_), &record);
    recording_ = started == ZAR_OK;
    std::printf("  the other process reads the ring; ZarPlyRecordItem records board 0's input into it: %s\n",
                ZarResultName(started).c_str());
    if (!verdict::Check(recording_, "the board's input is recorded into the ring", ZarResultName(started))) return;
    // Each frame noted as it is published, until the other process has played enough.
    auto* notes = static_cast<FrameNote*>(notes_);
    uint32_t noted = ring.WriteCount() & ~1u;
    const uint32_t firstWrite = noted;
    const DWORD start = GetTickCount();
    bool done = false;
    while (!done) {
        // The reader plays for up to kWaitLimitMs from its first frame.
        done = WaitForSingleObject(played_, kPollMs) == WAIT_OBJECT_0 || GetTickCount() - start > 2 * kWaitLimitMs;
        for (const uint32_t write = ring.WriteCount(); write - noted >= 2; noted += 2)
            notes[(noted / 2) % kNoted] = FrameNote{noted / 2 + 1, ring.FrameChecksum(noted)};
    }
    StopRecording();
    std::printf("  recorded until the other process had played it: %u frames published, %u dropped (no room in "
                "the ring)%s\n",
                (ring.WriteCount() - firstWrite) / 2, ring.Dropped(),
                WaitForSingleObject(played_, 0) == WAIT_OBJECT_0 ? "" : "; the other process did not say it played");
}

// ---- The reader ----

void PlayDemoLiveRing(unsigned long board)
{
    std::printf("\nLive frame ring %s played on board %lu, channel %u, through its live source\n", kRingName, board,
                kPlayChannel);
    LiveRingCalls calls;
    HMODULE module = LoadLibraryCalls(&calls);
    if (!module) return;
    ZAR_BOARD handle = nullptr;
    const int32_t opened = calls.DcOpenEx(uint32_t(board), &handle);
    HANDLE reading = CreateEventA(nullptr, TRUE, FALSE, kReadingEvent);
    HANDLE played = CreateEventA(nullptr, TRUE, FALSE, kPlayedEvent);
    HANDLE frames = OpenFileMappingA(FILE_MAP_READ, FALSE, kFramesSection);
    const auto* notes = frames ? static_cast<const FrameNote*>(MapViewOfFile(frames, FILE_MAP_READ, 0, 0, 0)) : nullptr;
    RingView ring;
    verdict::Check(opened == ZAR_OK, "board " + std::to_string(board) + " opens through ZarDll to play the ring",
                   ZarResultName(opened));
    verdict::Check(reading && played && notes && ring.Open(), "the ring, its frame table and the events are there",
                   "they are missing");
    if (opened == ZAR_OK && reading && played && notes && ring.Open()) {
        ZAR_LIVE_SOURCE_ENABLE enable{};
        enable.VideoRing = uint32_t(uintptr_t(kRingName));
        enable.Channel = kPlayChannel;
        enable.Flags = ZAR_LIVE_NO_AUDIO;
        const int32_t enabled = calls.PlySysLiveSourceEnable(handle, &enable);
        std::printf("  ZarPlySysLiveSourceEnable (a clip item over the ring on a clip stream, cued and played): %s\n",
                    ZarResultName(enabled).c_str());
        if (verdict::Check(enabled == ZAR_OK, "the live source over the ring is enabled", ZarResultName(enabled))) {
            SetEvent(reading);
            // The play is timed from the first frame the writer publishes;
            // each frame the live source moves on to is checked against the
            // writer's note while the ring still holds it.
            ZAR_LIVE_SOURCE_STATUS first{}, status{};
            bool flowing = false;
            uint32_t nextCompared = 0, matched = 0;
            std::vector<uint32_t> compared;
            DWORD start = GetTickCount();
            double wallStart = WallSeconds();
            auto playing = [&] {
                const DWORD elapsed = GetTickCount() - start;
                if (!flowing) return elapsed < kWaitLimitMs;
                return elapsed < kWaitLimitMs && (elapsed < kPlayMs || compared.size() < kCompared);
            };
            while (playing()) {
                Sleep(kPollMs);
                if (calls.PlySysLiveSourceGetStatus(handle, &status) != ZAR_OK) continue;
                if (!flowing) {
                    if (status.WriteCount == 0) continue;
                    flowing = true;
                    first = status;
                    start = GetTickCount();
                    wallStart = WallSeconds();
                }
                const uint32_t read = status.ReadCount & ~1u;
                if (compared.size() == kCompared || read / 2 < nextCompared || read == status.WriteCount) continue;
                nextCompared = read / 2 + kComparedEvery;
                const FrameNote note = notes[(read / 2) % kNoted];
                if (note.framePlusOne != read / 2 + 1) continue;
                compared.push_back(read / 2);
                if (note.checksum == ring.FrameChecksum(read)) ++matched;
            }
            const double seconds = (GetTickCount() - start) / 1000.0;
            const double wallSeconds = WallSeconds() - wallStart;
            SetEvent(played);
            verdict::Check(flowing, "the other process's writer publishes frames into the ring", "nothing published");
            if (!flowing) {
                std::printf("  the writer published nothing\n");
            } else {
                calls.PlySysLiveSourceGetStatus(handle, &status);
                const uint32_t moved = (status.ReadCount - first.ReadCount) / 2;
                const uint32_t repeated = status.Repeats - first.Repeats, empty = status.UnderRuns - first.UnderRuns;
                // Each frame the play's transfer thread fed the board, the live
                // source moved on, repeated or found empty. These are the
                // frames fed, not the board's: the board shows a field every
                // field of machine time, and one fed late is shown again.
                const uint32_t boardFrames = moved + repeated + empty;
                SharedSectionView shared;
                const ZAR_BOARD_SHARED* record = shared.Board(uint32_t(board));
                const double frameRate = record && record->Standard == 625 ? 25.0 : 30000.0 / 1001.0;
                const double boardRate = seconds > 0 ? boardFrames / seconds : 0;
                const double machineRate = wallSeconds > 0 ? seconds / wallSeconds : 0;
                std::printf("  %.1f s of machine time from the first frame: the live source fed the board %u frames "
                            "(%.1f a second of machine time; the board shows %.2f, each frame not fed in time "
                            "again): moved on %u, repeated %u (the writer not far enough ahead), %u empty (nothing "
                            "new yet); %u dropped by the writer\n",
                            seconds, boardFrames, boardRate, frameRate, moved, repeated, empty,
                            status.Dropped - first.Dropped);
                std::printf("  the machine ran at %.2fx real time (%.1f s of machine time in %.1f s of the wall "
                            "clock; its time waits for a host that falls behind)\n",
                            machineRate, seconds, wallSeconds);
                // How fast the machine's time passes depends on the host;
                // that the ring carries a run of frames, each as written,
                // does not.
                verdict::Check(compared.size() == kCompared,
                               "the live source moves on through the ring past " + std::to_string(kCompared) +
                                   " frames to compare",
                               "it moved on " + std::to_string(moved) + " frames in " + verdict::Number(seconds) +
                                   " s of machine time");
                if (machineRate < kKeptUpShare)
                    verdict::Note("live ring: this host ran the machine at " + verdict::Number(machineRate, 2) +
                                  "x real time: the machine host's time waits for a host that falls behind, so "
                                  "every field is made and its frames come slower to the wall clock");
            }
            std::printf("  frames");
            for (uint32_t frame : compared) std::printf(" %u", frame);
            std::printf(" as played, against the writer's checksums: %u of %zu the same\n", matched, compared.size());
            verdict::Check(!compared.empty() && matched == compared.size(),
                           "the frames played are the frames the writer wrote",
                           std::to_string(matched) + " of " + std::to_string(compared.size()) + " the same");
            const int32_t disabled = calls.PlySysLiveSourceDisable(handle);
            std::printf("  ZarPlySysLiveSourceDisable: %s\n", ZarResultName(disabled).c_str());
        }
    }
    // Whatever happened here, the writer is not left waiting.
    if (reading) SetEvent(reading);
    if (played) SetEvent(played);
    if (notes) UnmapViewOfFile(notes);
    if (frames) CloseHandle(frames);
    if (reading) CloseHandle(reading);
    if (played) CloseHandle(played);
    if (opened == ZAR_OK) calls.DcClose(handle);
    FreeLibrary(module);
}

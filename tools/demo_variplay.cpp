// The demo's vari-speed play, an application of ZarDll: a cue in mode 5,
// the play started, the speed set live, the stop; the board's output
// watched field by field and matched against the recorded moving pattern.

#include "tools/demo_variplay.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "include/zarply.h"
#include "platform/nt/clock.h"
#include "sim/board.h"
#include "tools/demo_verdict.h"
#include "tools/zardll_bind.h"
#include "tools/zardll_loader.h"
#include "win32.h"

namespace {

#define VARIPLAY_CALLS(X)                                                                                       \
    X(PlyCueStreams) X(PlyPlayStreams) X(PlyStopStreams) X(PlySetVariPlaySpeed) X(PlyGetVariPlaySpeed) \
        X(ExGetExceptionPacket)

struct VariPlayCalls {
    ZARDLL_CALLS(VARIPLAY_CALLS)
};

constexpr uint32_t kSettleFields = 6;  // the ring and the display catch up with a new speed
constexpr uint32_t kJudgedFields = 18;
constexpr DWORD kFieldMs = 1001 / 60 + 1;
constexpr double kSpeedTolerance = 0.2;  // fields a field, over the judged fields
// Forwards first, then slower, backwards and faster; the take's middle is
// the start, so every speed stays inside it.
constexpr double kSpeeds[] = {1.0, 0.5, -1.0, 2.0};

// A coarse picture of a field's luminance: every 8th line, every 2nd sample.
using Thumb = std::vector<uint8_t>;
Thumb ThumbOf(const sim::VideoField& field)
{
    constexpr int W = sim::VideoGeometry::kWidth;
    Thumb t;
    const int lines = field.Geometry().activeLines;
    for (int line = 0; line < lines; line += 8)
        for (int x = 0; x < W; x += 2) t.push_back(field.Y()[line * W + x]);
    return t;
}

// The output of video channel 0 every field, in the parity of the field
// that began, as a coarse picture taken on the machine's clock.
struct FieldWatch : std::enable_shared_from_this<FieldWatch> {
    sim::Board* board = nullptr;
    std::mutex lock;
    std::vector<Thumb> shown;
    bool stop = false;

    void Start()
    {
        auto self = shared_from_this();
        nt::ClockSchedule(board->Clock().NextFieldTime() + 1000, [self] { self->Tick(); });
    }
    void Tick()
    {
        {
            std::lock_guard<std::mutex> g(lock);
            if (stop) return;
            shown.push_back(ThumbOf(board->VideoOut().Field(0, board->Clock().Parity())));
        }
        auto self = shared_from_this();
        nt::ClockSchedule(board->Clock().NextFieldTime() + 1000, [self] { self->Tick(); });
    }
    std::vector<Thumb> Take()
    {
        std::lock_guard<std::mutex> g(lock);
        std::vector<Thumb> out;
        out.swap(shown);
        return out;
    }
    void Stop()
    {
        std::lock_guard<std::mutex> g(lock);
        stop = true;
    }
};

// The frames of the moving pattern, as coarse pictures of their first fields.
class PatternFrames {
public:
    explicit PatternFrames(const sim::VideoFeed& feed)
    {
        for (uint64_t f = 0; f < 2 * feed.FrameCount(); f += 2) frames_.push_back(ThumbOf(feed.Field(f)));
    }
    size_t Count() const { return frames_.size(); }
    // The pattern frame a field shows: the closest on the coarse picture.
    int FrameOf(const Thumb& shown) const
    {
        int best = -1;
        uint64_t bestSad = ~0ull;
        for (size_t k = 0; k < frames_.size(); ++k) {
            const Thumb& t = frames_[k];
            if (t.size() != shown.size()) continue;
            uint64_t sad = 0;
            for (size_t i = 0; i < t.size(); ++i) sad += uint64_t(std::abs(int(t[i]) - int(shown[i])));
            if (sad < bestSad) {
                bestSad = sad;
                best = int(k);
            }
        }
        return best;
    }

private:
    std::vector<Thumb> frames_;
};

class VariPlay {
public:
    VariPlay(const DemoVariPlayContext& context, VariPlayCalls& zar) : c_(context), zar_(zar) {}

    void Run()
    {
        const PatternFrames pattern(c_.hardware->VideoIn());
        if (!verdict::Check(pattern.Count() >= 4, "the video input holds the moving pattern the vari-speed play is matched to",
                            "it holds " + std::to_string(pattern.Count()) + " frames of it"))
            return;
        Drain();
        HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ZAR_CUE_STREAMS cue{};
        cue.In = 0;
        cue.Out = int32_t(c_.fields);
        cue.Start = c_.fields / 3;
        cue.Mode = ZAR_CUE_MODE_VARI;
        cue.DoneEvent = uint32_t(reinterpret_cast<uintptr_t>(done));
        cue.ClipStream[0] = c_.clipStream;
        if (!Check(zar_.PlyCueStreams(c_.board, &cue), "ZarPlyCueStreams (mode 5)")) {
            CloseHandle(done);
            return;
        }
        std::printf("  vari-speed play: the take cued in mode 5 at field %u (ZarPlyCueStreams), its ring of fields "
                    "filled about the start\n",
                    cue.Start);
        auto watch = std::make_shared<FieldWatch>();
        watch->board = c_.hardware;
        watch->Start();
        ZAR_PLAY_STREAMS play{ZAR_PLAY_MODE_START, {}};
        if (Check(zar_.PlyPlayStreams(c_.board, &play), "ZarPlyPlayStreams")) {
            for (double speed : kSpeeds)
                if (!AtSpeed(speed, *watch, pattern)) break;
        }
        watch->Stop();
        Check(zar_.PlyStopStreams(c_.board, 0), "ZarPlyStopStreams");
        const bool ended = WaitForSingleObject(done, 3000) == WAIT_OBJECT_0;
        CloseHandle(done);
        std::printf("  stopped (ZarPlyStopStreams): the vari-play %s\n",
                    ended ? "ended (the cue's done event was set)" : "did not end within 3 s");
        verdict::Check(ended, "the vari-speed play ends on the stop", "it did not end within 3 s");
        PrintPackets();
        ZAR_VARIPLAY_SPEED after{0, 1.0, 0, 0, 0};
        const int32_t gone = zar_.PlySetVariPlaySpeed(c_.board, &after);
        std::printf("  a speed after the stop: ZarPlySetVariPlaySpeed gives %s\n", ZarResultName(gone).c_str());
    }

private:
    // One speed set live and the fields shown at it.
    bool AtSpeed(double speed, FieldWatch& watch, const PatternFrames& pattern)
    {
        ZAR_VARIPLAY_SPEED request{0, speed, 0, 0, 0};
        if (!Check(zar_.PlySetVariPlaySpeed(c_.board, &request), "ZarPlySetVariPlaySpeed")) return false;
        ZAR_VARIPLAY_SPEED got{0, 0.0, 0, 0, 0};
        Check(zar_.PlyGetVariPlaySpeed(c_.board, &got), "ZarPlyGetVariPlaySpeed");
        Sleep(kSettleFields * kFieldMs);
        watch.Take();
        Sleep(kJudgedFields * kFieldMs);
        const std::vector<Thumb> shown = watch.Take();
        // The pattern frames shown, and how far they moved (the pattern loops).
        const int period = int(pattern.Count());
        std::string frames;
        int previous = -1, moved = 0, steps = 0;
        for (const Thumb& t : shown) {
            const int frame = pattern.FrameOf(t);
            if (frame < 0) continue;
            if (frames.size() < 200) frames += (frames.empty() ? "" : " ") + std::to_string(frame);
            if (previous >= 0) {
                int step = (frame - previous) % period;
                if (step < 0) step += period;
                if (step >= period / 2) step -= period;
                moved += step;
                ++steps;
            }
            previous = frame;
        }
        // Two fields a frame: the fields a field the board played at.
        const double measured = steps > 0 ? 2.0 * moved / steps : 0.0;
        std::printf("    speed %+.1f (ZarPlyGetVariPlaySpeed reads %+.1f): %zu fields showed pattern frames %s: "
                    "%+.2f fields a field\n",
                    speed, got.Speed, shown.size(), frames.c_str(), measured);
        verdict::Check(steps >= int(kJudgedFields) / 2 && std::abs(measured - speed) <= kSpeedTolerance,
                       "the vari-speed play shows the take at " + verdict::Number(speed) + " fields a field",
                       verdict::Number(measured, 2));
        return true;
    }

    void Drain()
    {
        ZAR_EXCEPTION_PACKET packet{};
        while (zar_.ExGetExceptionPacket(c_.board, &packet) == ZAR_OK) {}
    }

    void PrintPackets()
    {
        ZAR_EXCEPTION_PACKET p{};
        while (zar_.ExGetExceptionPacket(c_.board, &p) == ZAR_OK) {
            const char* what = p.Kind == 0    ? "ended"
                               : p.Kind == 1  ? "the ring ran dry"
                               : p.Kind == 15 ? "stopped on a board error"
                               : p.Kind == 16 ? "stopped on a board error with data lost"
                                              : "another worker's";
            std::printf("    exception packet: kind %u (%s), field %u, unit %u\n", p.Kind, what, p.Field, p.Stream);
        }
    }

    // A library call that fails is a failed check naming the call and its
    // result: the steps after it did not run.
    bool Check(int32_t result, const char* what)
    {
        if (result >= 0) return true;
        verdict::Check(false, std::string("the vari-speed play's ") + what + " succeeds", ZarResultName(result));
        return false;
    }

    const DemoVariPlayContext& c_;
    VariPlayCalls& zar_;
};

}  // namespace

void ShowVariPlay(const DemoVariPlayContext& context)
{
    if (!verdict::Check(context.hardware && context.board && context.clipStream,
                        "the vari-speed play has a simulated board and the take's clip stream", "it has not") ||
        !verdict::Check(context.fields >= 60, "the take holds the 60 fields the vari-speed play runs through",
                        "it holds " + std::to_string(context.fields)))
        return;
    VariPlayCalls zar;
    std::string missing;
    if (!zar.Load("ZarDll.dll", &missing)) {
        verdict::Check(false, "ZarDll's vari-speed calls are there", missing + " cannot be had");
        return;
    }
    VariPlay(context, zar).Run();
}

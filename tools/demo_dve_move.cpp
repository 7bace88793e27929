// The demo's DVE move through the library: eight key frames (the picture
// shrinking to half size while it moves right and down, the crop window
// closing with it) made into a DVE item by the key-frame builder, placed on
// a DVE stream, cued and played on the DVE's four play-list channels, and
// stopped. What reached the DVE's registers each field is read from the
// effect units' register log.

#include "tools/demo_dve_move.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "include/zardll.h"
#include "include/zarkd.h"
#include "include/zarply.h"
#include "sim/board.h"
#include "tools/demo_board.h"
#include "tools/demo_verdict.h"
#include "tools/zardll_bind.h"
#include "tools/zardll_loader.h"
#include "win32.h"

namespace {

#define DVE_MOVE_CALLS(X)                                                                                            \
    X(DcOpenEx)                                                                                                      \
    X(DcClose) X(DveCreateEffectItemKF) X(DveCreateStream) X(DveStreamInsertItem) X(PlyCueStreams) X(PlyPlayStreams) \
        X(DereferenceObject)

struct DveMoveCalls {
    ZARDLL_CALLS(DVE_MOVE_CALLS)
};

constexpr uint32_t kFrames = 8;  // key frames, one a frame of the move
constexpr uint32_t kFields = 2 * kFrames;
constexpr uint32_t kKeyFrameBytes = sizeof(ZAR_DVE_KEY_FRAME);
constexpr uint32_t kListBytes = 60;  // the key-frame list's header
constexpr DWORD kFieldMs = 17;       // machine time

// The key-frame record: group flags, the groups' masks, then their blocks.
constexpr uint32_t kGroupPerspective = 4, kGroupCropping = 0x200;
constexpr uint32_t kPerspectiveMaskAt = 4, kCroppingMaskAt = 32;
constexpr uint32_t kPerspectiveAt = 40, kCroppingAt = 352;
constexpr uint32_t kX = 0, kY = 1, kScaleX = 6, kScaleY = 7, kStrength = 8, kEye = 11;

// The perspective registers' two sets (one a field parity) and the crop's
// right and bottom edges (field A).
constexpr uint32_t kPerspectiveSet[2] = {0xCC80, 0xCCE0};
constexpr uint32_t kCropRight = 0xCC44, kCropBottom = 0xCC54;

void Put(std::vector<uint8_t>& r, uint32_t at, const void* value, size_t bytes) { std::memcpy(&r[at], value, bytes); }
void PutWord(std::vector<uint8_t>& r, uint32_t at, uint32_t v) { Put(r, at, &v, sizeof v); }
void PutDouble(std::vector<uint8_t>& r, uint32_t at, double v) { Put(r, at, &v, sizeof v); }

// Frame k of the move: scale 1 -> 0.5, position 0 -> 0.25 right and down,
// the crop's right edge 719 -> 369 and bottom 485 -> 240.
std::vector<uint8_t> KeyFrames()
{
    std::vector<uint8_t> records(size_t(kFrames) * kKeyFrameBytes, 0);
    for (uint32_t k = 0; k < kFrames; ++k) {
        std::vector<uint8_t> r(kKeyFrameBytes, 0);
        const double t = double(k) / (kFrames - 1);
        PutWord(r, 0, kGroupPerspective | kGroupCropping);
        PutWord(r, kPerspectiveMaskAt, 1u << kX | 1u << kY | 1u << kScaleX | 1u << kScaleY);
        PutWord(r, kCroppingMaskAt, 0xF);  // left, top, right, bottom
        PutDouble(r, kPerspectiveAt + 8 * kX, 0.25 * t);
        PutDouble(r, kPerspectiveAt + 8 * kY, 0.25 * t);
        PutDouble(r, kPerspectiveAt + 8 * kScaleX, 1.0 - 0.5 * t);
        PutDouble(r, kPerspectiveAt + 8 * kScaleY, 1.0 - 0.5 * t);
        PutDouble(r, kPerspectiveAt + 8 * kStrength, 1.0);
        PutDouble(r, kPerspectiveAt + 8 * kEye, 1.0);
        const uint32_t crop[5] = {3, 0, 0, uint32_t(719 - 350 * t + 0.5), uint32_t(485 - 245 * t + 0.5)};
        Put(r, kCroppingAt, crop, sizeof crop);
        std::memcpy(&records[size_t(k) * kKeyFrameBytes], r.data(), r.size());
    }
    return records;
}

// What reached the DVE's registers in one field.
struct DveField {
    uint32_t set = 2;  // 0 or 1: the perspective set loaded; 2: none
    uint16_t half[18] = {};
    bool cropped = false;
    uint16_t right = 0, bottom = 0;

    int32_t Coefficient(uint32_t i) const { return int32_t(uint32_t(half[2 * i]) | uint32_t(half[2 * i + 1]) << 16); }
    bool SameAs(const DveField& o) const
    {
        return std::memcmp(half, o.half, sizeof half) == 0 && cropped == o.cropped && right == o.right &&
               bottom == o.bottom;
    }
};

bool PerspectiveRegister(uint32_t address, uint32_t* set, uint32_t* index)
{
    for (uint32_t s = 0; s < 2; ++s) {
        const uint32_t base = kPerspectiveSet[s];
        if (address >= base && address < base + 18 * 4 && (address - base) % 4 == 0) {
            *set = s;
            *index = (address - base) / 4;
            return true;
        }
    }
    return false;
}

std::vector<std::pair<uint64_t, DveField>> FieldsFromLog(const std::vector<sim::FxWrite>& log)
{
    std::vector<std::pair<uint64_t, DveField>> fields;
    for (const sim::FxWrite& w : log) {
        uint32_t set = 0, index = 0;
        const bool perspective = PerspectiveRegister(w.address, &set, &index);
        if (!perspective && w.address != kCropRight && w.address != kCropBottom) continue;
        if (fields.empty() || fields.back().first != w.field) fields.push_back({w.field, DveField{}});
        DveField& f = fields.back().second;
        if (perspective) {
            f.set = set;
            f.half[index] = w.value;
        } else {
            f.cropped = true;
            (w.address == kCropRight ? f.right : f.bottom) = w.value;
        }
    }
    return fields;
}

// Prints the fields, each change once; the number of fields whose
// placement differs from the field before.
uint32_t PrintFields(const std::vector<std::pair<uint64_t, DveField>>& fields)
{
    uint32_t moved = 0;
    const uint64_t first = fields.empty() ? 0 : fields.front().first;
    const DveField* previous = nullptr;
    uint32_t held = 0;
    for (const auto& [field, f] : fields) {
        // The held last nodes bring the same geometry every field.
        if (previous != nullptr && previous->SameAs(f)) {
            ++held;
            continue;
        }
        if (previous != nullptr && std::memcmp(previous->half, f.half, sizeof f.half) != 0) ++moved;
        previous = &f;
        char line[200];
        int n = std::snprintf(line, sizeof line, "    field %2llu:", static_cast<unsigned long long>(field - first));
        // The set holds c0, c4, c8, c3, c7, c11, c2, c6, c10 in that order:
        // c4 and c8 are where the first line starts in the picture, c6 the
        // picture's step a pixel, c7 the step from one line to the next.
        if (f.set < 2)
            n += std::snprintf(line + n, sizeof line - n, " set %u c4 %9d c6 %6d c7 %9d c8 %9d", f.set,
                               f.Coefficient(1), f.Coefficient(7), f.Coefficient(4), f.Coefficient(2));
        if (f.cropped)
            std::snprintf(line + n, sizeof line - n, "  crop right %3u bottom %3u", unsigned(f.right),
                          unsigned(f.bottom));
        std::printf("%s\n", line);
    }
    if (fields.empty()) std::printf("    nothing reached the DVE's registers\n");
    if (held > 0) std::printf("    the same again in each of the %u fields after, from the held last nodes\n", held);
    return moved;
}

class DveMove {
public:
    DveMove(DveMoveCalls& zar, ZAR_BOARD board, sim::EffectUnits& units) : zar_(zar), board_(board), units_(units) {}
    ~DveMove()
    {
        for (uint32_t handle : {stream_, item_})
            if (handle) zar_.DereferenceObject(handle);
    }
    DveMove(const DveMove&) = delete;
    DveMove& operator=(const DveMove&) = delete;

    void Run()
    {
        std::vector<uint8_t> records = KeyFrames();
        std::vector<uint8_t> list(kListBytes, 0);
        PutWord(list, 4, kFrames);
        PutWord(list, 8, uint32_t(reinterpret_cast<uintptr_t>(records.data())));
        PutWord(list, 12, 0);  // linear: the move's steps stay even
        if (!Check(zar_.DveCreateEffectItemKF(board_, &item_, list.data()), "ZarDveCreateEffectItemKF")) {
            item_ = 0;
            return;
        }
        if (!Check(zar_.DveCreateStream(board_, &stream_), "ZarDveCreateStream")) {
            stream_ = 0;
            return;
        }
        ZAR_STREAM_ITEM entry{stream_, item_, 0};
        if (!Check(zar_.DveStreamInsertItem(board_, &entry), "ZarDveStreamInsertItem")) return;
        std::printf("  a DVE item of %u fields from %u key frames (ZarDveCreateEffectItemKF) on a DVE stream\n",
                    kFields, kFrames);

        ZAR_CUE_STREAMS cue{};
        cue.In = 0;
        cue.Out = int32_t(kFields);
        cue.Start = 0;
        cue.Mode = ZAR_CUE_MODE_NORMAL;
        cue.DveStream = stream_;
        if (!Check(zar_.PlyCueStreams(board_, &cue), "ZarPlyCueStreams")) return;
        units_.ClearLog();
        units_.EnableLog(true);
        ZAR_PLAY_STREAMS play{ZAR_PLAY_MODE_START, {}};
        const bool played = Check(zar_.PlyPlayStreams(board_, &play), "ZarPlyPlayStreams");
        // The start's own wait, the move's fields and the DVE's pipeline.
        if (played) Sleep(kFieldMs * (kFields + 10));
        units_.EnableLog(false);
        play.Mode = ZAR_PLAY_MODE_STOP;
        Check(zar_.PlyPlayStreams(board_, &play), "ZarPlyPlayStreams (stop)");
        if (!played) return;
        std::printf("  played on the DVE's channels 301-304 and stopped; what reached the DVE each field:\n");
        const uint32_t moved = PrintFields(FieldsFromLog(units_.Log()));
        verdict::Check(moved + 2 >= kFields, "the DVE move changes the placement on each of its fields",
                       std::to_string(moved) + " changes");
        std::printf(
            "  (the simulated board keeps the DVE's geometry as registers and does not draw it: "
            "the programme pictures are not moved)\n");
    }

    // A library call that fails is a failed check naming the call and its
    // result: the steps after it did not run.
    static bool Check(int32_t result, const char* what)
    {
        if (result == ZAR_OK) return true;
        verdict::Check(false, std::string("the DVE move's ") + what + " succeeds", ZarResultName(result));
        return false;
    }

private:
    DveMoveCalls& zar_;
    ZAR_BOARD board_;
    sim::EffectUnits& units_;
    uint32_t item_ = 0, stream_ = 0;
};

}  // namespace

void ShowDveMove(const DemoEffectsContext& context)
{
    if (!verdict::Check(context.hardware != nullptr, "a simulated board shows the DVE move", "there is none"))
        return;
    DemoBoard probe(context.board);
    uint32_t dvePresent = 0;
    if (!probe.Open() || !probe.Call(IOCTL_ZAR_GET_DVE_STATE, "DVE state", nullptr, 0, &dvePresent, sizeof dvePresent))
        return;
    // A board without the module is a configuration of its own: its
    // play-list channels (301-304) stay off, and there is no move to show.
    if (!dvePresent) {
        verdict::Skip("the DVE move", "board " + std::to_string(context.board) + " has no DVE module fitted");
        return;
    }
    DveMoveCalls zar;
    std::string missing;
    if (!zar.Load("ZarDll.dll", &missing)) {
        verdict::Check(false, "ZarDll's DVE calls are there for the DVE move", missing + " cannot be had");
        return;
    }
    ZAR_BOARD board = nullptr;
    if (!DveMove::Check(zar.DcOpenEx(context.board, &board), "ZarDcOpenEx")) return;
    DveMove(zar, board, context.hardware->Effects()).Run();
    zar.DcClose(board);
}

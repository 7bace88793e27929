/*
 * Shows a wipe end to end through ZarDll against the simulated board. A circle pattern is
 * computed, written as a packed wipe-pattern file on the machine's drive C, loaded with
 * ZarMixLoadWipeFile, and compared with the board's wipe store. CWfxFile decodes the file into a
 * grey picture. A mix-effects item built on that file goes onto a wipe stream, which is cued and
 * played; the effect units' register log shows whether the item wrote the mix-effects registers
 * once a field. Every handle created is dereferenced after the steps, however far they got, and
 * then the board is closed.
 */
#include "tools/demo_wipe.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "include/zardll.h"
#include "include/zarply.h"
#include "lib/effects/zar_wfx_effect.h"
#include "lib/effects/zar_wfx_file.h"
#include "sim/board.h"
#include "sim/effects.h"
#include "tests/lib/play/wfx_encoder.h"
#include "tools/demo_picture.h"
#include "tools/demo_verdict.h"
#include "tools/zardll_bind.h"
#include "tools/zardll_loader.h"

namespace fs = std::filesystem;

namespace {

// These are the ZarDll entry points WipeCalls binds; Load names the first one that cannot be had.
#define WIPE_CALLS(X)                                                                                   \
    X(DcOpenEx) X(DcClose) X(DcGetVersionInfoEx) X(MixLoadWipeFile) X(MixCreateMixEffectsItem)           \
    X(PlyCreateWipeStream) X(PlyWipeStreamInsertItem) X(PlyCueStreams) X(PlyPlayStreams) X(DereferenceObject)

struct WipeCalls {
    ZARDLL_CALLS(WIPE_CALLS)
};

constexpr uint32_t kNoStream = 0xFFFFFFFF;
// The mix-effects unit's nine registers, which a wipe's nodes set.
constexpr uint32_t kMixEffectsFirst = 0x5428, kMixEffectsLast = 0x5448;

// The library's records carry 32-bit addresses, so a pointer goes in as its low 32 bits.
uint32_t Address(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

// A library call that fails is a failed check naming the call and its
// result: the steps after it do not run.
bool Succeeded(int32_t result, const char* what)
{
    // Zero and positive results pass; only negative results are failures.
    if (result >= 0) return true;
    verdict::Check(false, std::string(what) + " succeeds", ZarResultName(result));
    return false;
}

// A circle opening from the picture's centre: a sample's level is its
// distance from the centre, 0 … 4,095 at the corners.
std::vector<uint16_t> CircleWipe(uint32_t lines)
{
    std::vector<uint16_t> samples(size_t(2) * lines * wfxenc::FileSpec{}.width);
    // cx is the centre of the 720 columns and cy the centre of the 2 × lines frame lines. With 288
    // lines a field, the corner lies hypot(359.5, 287.5) ≈ 460 from the centre.
    const double cx = 359.5, cy = double(lines) - 0.5, corner = std::hypot(cx, cy);
    for (uint32_t f = 0; f < 2; ++f)
        for (uint32_t y = 0; y < lines; ++y)
            for (uint32_t x = 0; x < 720; ++x) {
                const double frameLine = 2.0 * y + f;
                const double d = std::hypot(double(x) - cx, frameLine - cy);
                samples[(size_t(f) * lines + y) * 720 + x] = uint16_t(std::min(4095.0, d * 4095.0 / corner));
            }
    return samples;
}

// Both fields of the decoded pattern woven into a frame, grey 0 … 255.
bool WritePattern(const fs::path& path, const uint16_t* pattern, uint32_t lines, std::string* why)
{
    std::vector<uint8_t> rgb(size_t(2) * lines * 720 * 3);
    for (uint32_t line = 0; line < 2 * lines; ++line)
        for (uint32_t x = 0; x < 720; ++x) {
            const uint16_t s = pattern[(size_t(line % 2) * lines + line / 2) * 720 + x];
            // 4,095 maps to 255 and 2,048 to 127 (integer division).
            const uint8_t grey = uint8_t(std::min<uint32_t>(s, 4095) * 255 / 4095);
            std::memset(&rgb[(size_t(line) * 720 + x) * 3], grey, 3);
        }
    return WriteRgbPng(path, 720, int(2 * lines), rgb.data(), why);
}

}  // namespace

void ShowWipe(const DemoEffectsContext& context)
{
    std::printf("  a wipe from a wipe-pattern file, through the library\n");
    WipeCalls zar;
    std::string missing;
    if (!zar.Load("ZarDll.dll", &missing)) {
        verdict::Check(false, "ZarDll's wipe calls are there", missing + " cannot be had");
        return;
    }
    ZAR_BOARD board = nullptr;
    if (!Succeeded(zar.DcOpenEx(context.board, &board), "ZarDcOpenEx")) return;
    std::vector<uint32_t> handles;
    auto run = [&]() -> bool {
        ZAR_VERSION_INFO_EX info{};
        zar.DcGetVersionInfoEx(board, &info);
        const uint32_t lines = info.Standard == 625 ? 288 : 243;

        // The file on the machine's drive C, packed as the format allows.
        const fs::path folder = fs::path(context.machineFolder) / "drives/C/wipes";
        std::error_code ec;
        fs::create_directories(folder, ec);
        const std::vector<uint16_t> circle = CircleWipe(lines);
        wfxenc::FileSpec spec;
        spec.lines = lines;
        spec.fieldOrder = lines == 243 ? 1 : 2;
        spec.name = "Circle";
        wfxenc::WritePacked((folder / "circle.wfx").string(), spec, wfxenc::Pack(circle[0], wfxenc::Encode(circle)));
        // A writable array whose address also goes into the wipe item, so it has to outlive
        // MixCreateMixEffectsItem.
        char name[] = "C:\\wipes\\circle.wfx";
        if (!Succeeded(zar.MixLoadWipeFile(board, name), "ZarMixLoadWipeFile")) return false;
        const std::vector<uint8_t> store = context.hardware->Effects().WipeStore();
        // The board's store holds the pattern after a three-byte marker.
        const bool same = store.size() == circle.size() * 2 &&
                          std::memcmp(store.data() + 4, circle.data() + 2, store.size() - 4) == 0;
        verdict::Check(same, "ZarMixLoadWipeFile uploads the decoded pattern into the board's wipe store",
                       std::to_string(store.size()) + " bytes");

        // The pattern as the library decodes it, as a picture.
        CWfxFile file(lines == 243 ? 1 : 0);
        // If the file does not decode, only the picture is left out; no check depends on it.
        if (file.Load(name, true, false) == 1 && file.Pattern()) {
            const fs::path output = fs::path(context.machineFolder) / "output";
            fs::create_directories(output, ec);
            const fs::path picture = output / "wipe-pattern.png";
            std::string why;
            if (WritePattern(picture, file.Pattern(), lines, &why))
                std::printf("  loaded circle.wfx (%u lines a field, packed); its decoded pattern: %s\n", lines,
                            verdict::Shown(picture).c_str());
            else
                std::printf("  the pattern could not be written: %s\n", why.c_str());
        }

        // A wipe item: the circle opening over one second, interpolated from two records.
        constexpr uint32_t kFrames = 60;
        ZAR_MIX_EFFECTS_RECORD records[2]{};
        records[0].Kind = records[1].Kind = 1;
        records[0].Position = 0;
        // Position runs from 0 to 4,095, the same range as the pattern's levels.
        records[1].Position = 4095;
        records[0].Sharpness = records[1].Sharpness = 64;
        records[0].RouteA = records[1].RouteA = 1;
        ZAR_MIX_EFFECTS_ITEM_RECORD item{Address(records), 0, Address(name), kFrames, 0};
        if (!Succeeded(zar.MixCreateMixEffectsItem(board, &item), "ZarMixCreateMixEffectsItem")) return false;
        // Each handle is listed as soon as it exists, so the cleanup after run() releases it even
        // if a later step fails.
        handles.push_back(item.Handle);
        uint32_t stream = kNoStream;
        if (!Succeeded(zar.PlyCreateWipeStream(board, &stream), "ZarPlyCreateWipeStream")) return false;
        handles.push_back(stream);
        ZAR_STREAM_ITEM entry{stream, item.Handle, 0};
        if (!Succeeded(zar.PlyWipeStreamInsertItem(board, &entry), "ZarPlyWipeStreamInsertItem")) return false;
        ZAR_CUE_STREAMS cue{};
        cue.Out = int32_t(kFrames);
        cue.Mode = ZAR_CUE_MODE_NORMAL;
        cue.ClipStream[0] = cue.ClipStream[1] = kNoStream;
        cue.WipeStream = stream;
        if (!Succeeded(zar.PlyCueStreams(board, &cue), "ZarPlyCueStreams")) return false;
        sim::EffectUnits& units = context.hardware->Effects();
        // Clearing and enabling the log just before play, and disabling it before stop, counts
        // only the writes made while the item plays.
        units.ClearLog();
        units.EnableLog(true);
        ZAR_PLAY_STREAMS play{ZAR_PLAY_MODE_START, {}};
        const bool played = Succeeded(zar.PlyPlayStreams(board, &play), "ZarPlyPlayStreams");
        if (played) Sleep(1300);  // machine time: the item's fields and the pipeline's
        units.EnableLog(false);
        play.Mode = ZAR_PLAY_MODE_STOP;
        // Stop is sent even when start failed.
        Succeeded(zar.PlyPlayStreams(board, &play), "ZarPlyPlayStreams (stop)");
        if (!played) return false;
        std::vector<uint64_t> fields;
        for (const sim::FxWrite& w : units.Log())
            if (w.address >= kMixEffectsFirst && w.address <= kMixEffectsLast &&
                (fields.empty() || fields.back() != w.field))
                fields.push_back(w.field);
        const uint64_t span = fields.empty() ? 0 : fields.back() - fields.front();
        std::printf("  a wipe item of %u frames on the wipe stream, played through the transport: the mix-effects "
                    "registers written on %zu fields over %llu fields\n",
                    kFrames, fields.size(), static_cast<unsigned long long>(span));
        // With 60 frames, the check needs at least 58 fields and a span of at least 56; writes on
        // fields 1000 … 1059 give 60 fields over a span of 59.
        verdict::Check(fields.size() >= kFrames - 2 && span + 3 >= kFrames - 1,
                       "the wipe item writes the mix-effects registers a field at a time over its frames",
                       std::to_string(fields.size()) + " fields");
        return true;
    };
    run();
    for (uint32_t handle : handles) zar.DereferenceObject(handle);
    zar.DcClose(board);
}

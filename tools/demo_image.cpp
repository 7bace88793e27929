// The demo's images in and out of clips: a colour-bar picture made on the
// host goes into frame 0 of a media clip through the host's M-JPEG codec
// and into frame 1 through the board's codec, comes back out in the four
// host formats, and a frame of the recorded take is rendered through the
// board into a second clip four times: alone, under a DVE move, under a
// dissolve and under a wipe on the wipe stream. Everything reaches the board through the
// library's exports (the board's software-import setting through the
// registry, as the control panel sets it).

#include "tools/demo_image.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "include/zarply.h"
#include "lib/effects/zar_wfx_effect.h"
#include "tests/lib/play/wfx_encoder.h"
#include "tools/demo_picture.h"
#include "tools/demo_verdict.h"
#include "tools/zardll_bind.h"
#include "tools/zardll_loader.h"
#include "win32.h"

namespace {

namespace fs = std::filesystem;

#define IMAGE_CALLS(X)                                                                                     \
    X(PlyCreateClipItem) X(PlyImport) X(PlyExport) X(PlyRenderVideoStreams) X(DereferenceObject)            \
        X(DveCreateEffectItemKF) X(DveCreateStream) X(DveStreamInsertItem) X(MixCreateMixEffectsItem)       \
            X(PlyCreateWipeStream) X(PlyWipeStreamInsertItem) X(GetSoftwareImportCapability) X(MixLoadWipeFile)

struct ImageCalls {
    ZARDLL_CALLS(IMAGE_CALLS)
};

constexpr uint32_t kWidth = 720, kLines = 486;  // a 525-line frame
constexpr uint32_t kMostLines = 576;            // a 625-line frame, the largest an export writes
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kFormatBgra = 0, kFormatBgr = 1, kFormatYuv = 16, kFormatCbYCrA = 17;
constexpr uint32_t kRenderedField = 40;  // the take's field the render shows
constexpr char kClipName[] = "image-demo.kiv";
constexpr char kRenderClipName[] = "image-render.kiv";
// The wipe: a ramp from the left edge (level 0) to the right (4,095), so
// that a wipe to a position p shows route B over the right p / 4,096 of the
// picture: three quarters here, the edge a quarter from the left (column
// 180 of 720), not the picture's middle.
constexpr int32_t kWipePosition = 3072;
constexpr char kRampWipe[] = "C:\\wipes\\ramp.wfx";
constexpr char kBoardParameters[] = "System\\CurrentControlSet\\Services\\ZARKD\\Parameters";

// The DVE move's key frames: the picture at full size, then at half size
// moved a quarter right and down (the key-frame record's perspective group).
constexpr uint32_t kKeyFrameListBytes = 60;
constexpr uint32_t kGroupPerspective = 4, kPerspectiveMaskAt = 4, kPerspectiveAt = 40;
constexpr uint32_t kX = 0, kY = 1, kScaleX = 6, kScaleY = 7, kStrength = 8, kEye = 11;

std::vector<uint8_t> ShrinkingMove()
{
    std::vector<uint8_t> records(2 * sizeof(ZAR_DVE_KEY_FRAME), 0);
    for (uint32_t k = 0; k < 2; ++k) {
        uint8_t* r = records.data() + k * sizeof(ZAR_DVE_KEY_FRAME);
        const uint32_t group = kGroupPerspective, mask = 1u << kX | 1u << kY | 1u << kScaleX | 1u << kScaleY;
        std::memcpy(r, &group, 4);
        std::memcpy(r + kPerspectiveMaskAt, &mask, 4);
        const double values[][2] = {{kX, 0.25 * k}, {kY, 0.25 * k}, {kScaleX, 1.0 - 0.5 * k},
                                    {kScaleY, 1.0 - 0.5 * k}, {kStrength, 1.0}, {kEye, 1.0}};
        for (const auto& v : values) std::memcpy(r + kPerspectiveAt + 8 * uint32_t(v[0]), &v[1], 8);
    }
    return records;
}
// The pictures' clip takes 150 sectors a field: colour bars' sharp edges
// stay within the PSNR floor (the take's 60 sectors sit right at it).
constexpr uint32_t kImageRate = 150 * 30720;

uint32_t Word(const void* p) { return uint32_t(uintptr_t(p)); }

// Colour bars over the top two thirds, a grey ramp below: 32-bit B, G, R, A
// pixels, lines top-down. Nine bars of 80 pixels whose edges blend over 16.
std::vector<uint8_t> Bars()
{
    static const uint8_t kBars[9][3] = {{235, 235, 235}, {191, 191, 191}, {0, 191, 191}, {191, 191, 0}, {0, 191, 0},
                                        {191, 0, 191},   {0, 0, 191},     {191, 0, 0},   {16, 16, 16}};  // B, G, R
    std::vector<uint8_t> image(size_t(kWidth) * kLines * 4);
    for (uint32_t y = 0; y < kLines; ++y)
        for (uint32_t x = 0; x < kWidth; ++x) {
            uint8_t* p = &image[(size_t(y) * kWidth + x) * 4];
            if (y < kLines * 2 / 3) {
                // Each edge blends over 16 pixels: a sharp colour edge is
                // what the 4:2:2 chroma cannot keep.
                const uint32_t bar = x / 80, into = x % 80;
                const uint32_t from = into < 8 && bar > 0 ? bar - 1 : bar;
                const uint32_t to = into >= 72 && bar < 8 ? bar + 1 : bar;
                const uint32_t weight = into < 8 && bar > 0 ? into + 8 : into >= 72 && bar < 8 ? into - 72 : 0;
                for (int c = 0; c < 3; ++c)
                    p[c] = uint8_t((kBars[from][c] * (16 - weight) + kBars[to][c] * weight + 8) / 16);
            } else {
                p[0] = p[1] = p[2] = uint8_t(16 + x * 219 / kWidth);
            }
            p[3] = 255;
        }
    return image;
}

// The worst of the three colours' PSNR between two BGRA pictures.
double ColourPsnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    double worst = 99.0;
    for (size_t c = 0; c < 3; ++c) {
        double sum = 0;
        size_t n = 0;
        for (size_t i = c; i < a.size() && i < b.size(); i += 4, ++n) sum += std::pow(double(a[i]) - b[i], 2);
        if (sum > 0) worst = std::min(worst, 10 * std::log10(255.0 * 255.0 * double(n) / sum));
    }
    return worst;
}

// How many distinct luminance-ish levels a picture holds (a picture, not a blank).
size_t Levels(const std::vector<uint8_t>& image)
{
    bool seen[256] = {};
    size_t count = 0;
    for (size_t i = 1; i < image.size(); i += 4)
        if (!seen[image[i]]) {
            seen[image[i]] = true;
            ++count;
        }
    return count;
}

bool WritePicture(const fs::path& path, const std::vector<uint8_t>& bgra)
{
    std::vector<uint8_t> rgb(size_t(kWidth) * kLines * 3);
    for (size_t i = 0, o = 0; o < rgb.size(); i += 4, o += 3) {
        rgb[o] = bgra[i + 2];
        rgb[o + 1] = bgra[i + 1];
        rgb[o + 2] = bgra[i];
    }
    std::string why;
    if (!WriteRgbPng(path, int(kWidth), int(kLines), rgb.data(), &why)) {
        std::printf("    %s not written: %s\n", path.string().c_str(), why.c_str());
        return false;
    }
    verdict::Wrote(path);
    return true;
}

class ImageSection {
public:
    ImageSection(const DemoImageContext& context, ImageCalls& zar) : c_(context), zar_(zar) {}
    ~ImageSection()
    {
        for (uint32_t handle : handles_) zar_.DereferenceObject(handle);
    }
    ImageSection(const ImageSection&) = delete;
    ImageSection& operator=(const ImageSection&) = delete;

    void Run()
    {
        const std::string path = c_.clipFolder + "\\" + kClipName;
        item_ = CreateClip(path, 2);
        if (!item_) return;
        std::printf("  images: clip item %s made for 2 frames (ZarPlyCreateClipItem)\n", path.c_str());
        source_ = Bars();
        WritePicture(fs::path(c_.outputFolder) / "image-source.png", source_);
        // The host's path needs the first M-JPEG codec library (word 0: 2).
        ZAR_IMPORT_CAPABILITY capability{};
        const int32_t asked = zar_.GetSoftwareImportCapability(c_.board, &capability);
        const bool hostCodec =
            verdict::Check(asked == ZAR_OK && capability.Words[0] == 2,
                           "the host's M-JPEG codec library is there for software import",
                           asked != ZAR_OK ? ZarResultName(asked) : "capability " + std::to_string(capability.Words[0]));
        if (hostCodec && Import(0, 1, "the host's M-JPEG codec") && Import(1, 0, "the board's codec") &&
            Export(0, "image-export") && Export(1, "image-export-board"))
            Render();
        RestoreSoftwareImport();
        zar_.DereferenceObject(item_);
    }

private:
    uint32_t CreateClip(const std::string& path, uint32_t frames)
    {
        DeleteFileA(path.c_str());  // from an earlier run
        ZAR_CLIP_ITEM_CREATE create{};
        create.Path = Word(path.c_str());
        create.Frames = frames;
        create.FillRate = kImageRate;
        create.Flags = ZAR_CLIP_CREATE_RESERVE;
        if (!Check(zar_.PlyCreateClipItem(c_.board, &create), "ZarPlyCreateClipItem")) return 0;
        return create.FillItem;
    }

    // The board's software-import setting: 1 imports through the host's
    // codec, 0 through the board's. The value found first is put back.
    void SetSoftwareImport(DWORD value)
    {
        HKEY key = nullptr;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kBoardParameters, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr) != ERROR_SUCCESS)
            return;
        if (!savedImport_) {
            DWORD type = 0, size = sizeof oldImport_;
            hadImport_ = RegQueryValueExA(key, "SoftwareImport", nullptr, &type, reinterpret_cast<BYTE*>(&oldImport_),
                                          &size) == ERROR_SUCCESS &&
                         type == REG_DWORD;
            savedImport_ = true;
        }
        RegSetValueExA(key, "SoftwareImport", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
        RegCloseKey(key);
    }
    void RestoreSoftwareImport()
    {
        if (!savedImport_) return;
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kBoardParameters, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
        if (hadImport_)
            RegSetValueExA(key, "SoftwareImport", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&oldImport_),
                           sizeof oldImport_);
        else
            RegDeleteValueA(key, "SoftwareImport");
        RegCloseKey(key);
    }

    bool Import(uint32_t frame, DWORD softwareImport, const char* path)
    {
        SetSoftwareImport(softwareImport);
        ZAR_PLY_IMPORT r{};
        r.Words[0] = item_;
        r.Words[1] = kNone;       // no key
        r.Words[2] = 2 * frame;   // the frame's first field
        r.Words[4] = Word(source_.data());
        r.Words[5] = kFormatBgra;
        r.Words[6] = 1;           // rate-controlled
        r.Words[10] = kImageRate;
        r.Words[12] = 1;          // dithered (the board's path)
        const int32_t result = zar_.PlyImport(c_.board, &r);
        std::printf("  a 720 x 486 picture of colour bars imported into frame %u through %s (ZarPlyImport): %s\n",
                    frame, path, ZarResultName(result).c_str());
        return verdict::Check(result == ZAR_OK,
                              std::string("a host picture is imported into a clip frame through ") + path,
                              ZarResultName(result));
    }

    // The export writes a whole frame of the board's standard in the
    // format's pixels (576 lines at 625): it lands in a buffer of the
    // largest such frame, and 'out' takes as much of it as it holds.
    int32_t ExportFrame(uint32_t item, uint32_t frame, uint32_t format, std::vector<uint8_t>& out)
    {
        const size_t pixelBytes = format == kFormatBgr ? 3 : format == kFormatYuv ? 2 : 4;
        std::vector<uint8_t> whole(size_t(kWidth) * kMostLines * pixelBytes);
        ZAR_PLY_EXPORT r{};
        r.Words[0] = item;
        r.Words[1] = kNone;
        r.Words[2] = frame;
        r.Words[4] = format;
        r.Words[5] = Word(whole.data());
        const int32_t result = zar_.PlyExport(c_.board, &r);
        std::copy_n(whole.begin(), std::min(out.size(), whole.size()), out.begin());
        return result;
    }

    // Frame 'frame' out in the four host formats, each checked against the
    // picture imported or the 32-bit export.
    bool Export(uint32_t frame, const char* picture)
    {
        std::vector<uint8_t> out(source_.size());
        const int32_t result = ExportFrame(item_, frame, kFormatBgra, out);
        if (!verdict::Check(result == ZAR_OK, "the imported frame exports as a picture", ZarResultName(result)))
            return false;
        const double psnr = ColourPsnr(source_, out);
        std::printf("  frame %u exported back (ZarPlyExport, 32-bit): PSNR against the picture %s dB\n", frame,
                    verdict::Number(psnr).c_str());
        WritePicture(fs::path(c_.outputFolder) / (std::string(picture) + ".png"), out);
        if (!verdict::Check(psnr >= verdict::kPsnrFloorDb,
                            "the exported frame is the imported picture (PSNR at least " +
                                verdict::Number(verdict::kPsnrFloorDb) + " dB)",
                            verdict::Number(psnr) + " dB"))
            return false;
        // The same frame as 24-bit pixels: the colours of the 32-bit export.
        std::vector<uint8_t> bgr(size_t(kWidth) * kLines * 3);
        const int32_t bgrResult = ExportFrame(item_, frame, kFormatBgr, bgr);
        bool same = bgrResult == ZAR_OK;
        for (size_t i = 0, o = 0; same && o < bgr.size(); i += 4, o += 3)
            same = bgr[o] == out[i] && bgr[o + 1] == out[i + 1] && bgr[o + 2] == out[i + 2];
        std::printf("  and as 24-bit pixels: %s\n", bgrResult != ZAR_OK ? ZarResultName(bgrResult).c_str()
                                                     : same ? "the same colours" : "other colours");
        if (!verdict::Check(same, "the 24-bit export holds the 32-bit export's colours",
                            bgrResult != ZAR_OK ? ZarResultName(bgrResult) : "other colours"))
            return false;
        // The board's own 4:2:2 layout and 4:4:4 with alpha: the same luma
        // in every pixel, the 4:4:4 even pixels with their group's chroma.
        std::vector<uint8_t> yuv(size_t(kWidth) * kLines * 2), uyva(source_.size());
        const int32_t yuvResult = ExportFrame(item_, frame, kFormatYuv, yuv);
        const int32_t uyvaResult = ExportFrame(item_, frame, kFormatCbYCrA, uyva);
        bool agree = yuvResult == ZAR_OK && uyvaResult == ZAR_OK;
        for (size_t p = 0; agree && p < size_t(kWidth) * kLines; ++p) {
            agree = uyva[4 * p + 1] == yuv[2 * p + 1] && uyva[4 * p + 3] == 255;
            if (agree && p % 2 == 0) agree = uyva[4 * p] == yuv[2 * p] && uyva[4 * p + 2] == yuv[2 * p + 2];
        }
        std::printf("  and as 4:2:2 (format 16) and 4:4:4 with alpha (format 17): %s\n",
                    yuvResult != ZAR_OK    ? ZarResultName(yuvResult).c_str()
                    : uyvaResult != ZAR_OK ? ZarResultName(uyvaResult).c_str()
                    : agree                ? "the same luma and chroma, alpha 255"
                                           : "they differ");
        return verdict::Check(agree, "the 4:2:2 and 4:4:4 exports hold the same picture",
                              yuvResult != ZAR_OK    ? ZarResultName(yuvResult)
                              : uyvaResult != ZAR_OK ? ZarResultName(uyvaResult)
                                                     : "they differ");
    }

    // A DVE stream with a move of the take's first two frames; 0 when it cannot be made.
    uint32_t DveStream()
    {
        std::vector<uint8_t> records = ShrinkingMove();
        std::vector<uint8_t> list(kKeyFrameListBytes, 0);
        const uint32_t words[3] = {0, 2, Word(records.data())};  // two key frames, linear
        std::memcpy(list.data(), words, sizeof words);
        uint32_t item = 0, stream = 0;
        if (!Check(zar_.DveCreateEffectItemKF(c_.board, &item, list.data()), "ZarDveCreateEffectItemKF")) return 0;
        handles_.push_back(item);
        if (!Check(zar_.DveCreateStream(c_.board, &stream), "ZarDveCreateStream")) return 0;
        handles_.push_back(stream);
        // At the rendered field: a render shows what is in force there.
        ZAR_STREAM_ITEM entry{stream, item, kRenderedField};
        return Check(zar_.DveStreamInsertItem(c_.board, &entry), "ZarDveStreamInsertItem") ? stream : 0;
    }

    // A wipe stream with one mix-effects item at the rendered field: a
    // half-way dissolve from codec 1's output (empty: black) to the take,
    // or a wipe from the take to codec 1's output by the ramp pattern. 0
    // when it cannot be made.
    uint32_t WipeStream(bool wipe)
    {
        ZAR_MIX_EFFECTS_RECORD records[2]{};
        for (ZAR_MIX_EFFECTS_RECORD& r : records) {
            if (wipe) {
                r.Kind = 1;  // by the pattern of the item's file
                r.Position = kWipePosition;
                r.RouteA = 0;
                r.RouteB = 1;
            } else {
                r.Kind = 0;  // dissolve
                r.Level = 128;
                r.RouteA = 1;
            }
        }
        if (wipe && !LoadRampWipe()) return 0;
        ZAR_MIX_EFFECTS_ITEM_RECORD item{Word(records), 0, wipe ? Word(kRampWipe) : 0, 4, 0};
        uint32_t stream = kNone;
        if (!Check(zar_.MixCreateMixEffectsItem(c_.board, &item), "ZarMixCreateMixEffectsItem")) return 0;
        handles_.push_back(item.Handle);
        if (!Check(zar_.PlyCreateWipeStream(c_.board, &stream), "ZarPlyCreateWipeStream")) return 0;
        handles_.push_back(stream);
        ZAR_STREAM_ITEM entry{stream, item.Handle, kRenderedField};
        return Check(zar_.PlyWipeStreamInsertItem(c_.board, &entry), "ZarPlyWipeStreamInsertItem") ? stream : 0;
    }

    // The ramp pattern as a wipe file on the machine's drive C, loaded into
    // the board's wipe store.
    bool LoadRampWipe()
    {
        constexpr uint32_t lines = kLines / 2;
        std::vector<uint16_t> ramp(size_t(2) * lines * kWidth);
        for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = uint16_t((i % kWidth) * 4095 / (kWidth - 1));
        wfxenc::FileSpec spec;
        spec.lines = lines;
        spec.fieldOrder = 1;
        spec.name = "Ramp";
        const fs::path folder = fs::path(c_.outputFolder).parent_path() / "drives/C/wipes";
        std::error_code made;
        fs::create_directories(folder, made);
        wfxenc::WritePacked((folder / "ramp.wfx").string(), spec, wfxenc::Pack(ramp[0], wfxenc::Encode(ramp)));
        char name[sizeof kRampWipe];
        std::memcpy(name, kRampWipe, sizeof name);
        return Check(zar_.MixLoadWipeFile(c_.board, name), "ZarMixLoadWipeFile");
    }

    // Where the wipe's edge lies in the rendered picture as ImageMagick reads
    // it back: the first column from which, in the colour bars (the top
    // third), every column is black; -1 when there is none.
    static int WipeEdgeOf(const fs::path& picture, std::string* why)
    {
        const std::string command = "convert '" + picture.string() + "' -crop " + std::to_string(kWidth) + "x" +
                                    std::to_string(kLines / 3) + "+0+0 -depth 8 ppm:- 2>&1";
        FILE* p = popen(command.c_str(), "r");
        if (!p) {
            *why = "ImageMagick's convert cannot be started";
            return -1;
        }
        int width = 0, height = 0, top = 0;
        std::vector<uint8_t> rgb;
        if (std::fscanf(p, "P6 %d %d %d", &width, &height, &top) == 3 && std::fgetc(p) != EOF && width > 0 &&
            height > 0 && top == 255) {
            rgb.resize(size_t(width) * size_t(height) * 3);
            if (std::fread(rgb.data(), 1, rgb.size(), p) != rgb.size()) rgb.clear();
        }
        pclose(p);
        if (rgb.empty()) {
            *why = "ImageMagick did not read " + picture.filename().string();
            return -1;
        }
        int edge = width;
        for (int x = width - 1; x >= 0; --x) {
            long brightest = 0;
            for (int y = 0; y < height; ++y) {
                const uint8_t* px = &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3];
                brightest = std::max<long>(brightest, std::max({px[0], px[1], px[2]}));
            }
            if (brightest > 40) break;
            edge = x;
        }
        if (edge == width) *why = "no black part on the right";
        return edge == width ? -1 : edge;
    }

    // The take's field rendered through the board into a frame of a second
    // clip: alone, under a DVE move, under a dissolve and under a wipe on the
    // wipe stream. Each picture is read back by ImageMagick: the dissolve and
    // the wipe differ from the take alone, and the wipe's edge is where its
    // position puts it. The simulated board does not draw the DVE's geometry,
    // so the DVE's render is judged as a render, with no picture of its own.
    void Render()
    {
        const std::string path = c_.clipFolder + "\\" + kRenderClipName;
        const uint32_t target = CreateClip(path, 4);
        if (!target) return;
        handles_.push_back(target);
        const uint32_t dve = DveStream(), dissolve = WipeStream(false), wipe = WipeStream(true);
        const struct {
            const char* what;
            const char* picture;  // none for the DVE's
            uint32_t dve, wipe;
        } renders[] = {{"the take", "image-render", 0, 0},
                       {"the take under a DVE move", nullptr, dve, 0},
                       {"the take under a half-way dissolve from black on the wipe stream", "image-render-dissolve", 0,
                        dissolve},
                       {"the take under a wipe to black on the wipe stream", "image-render-wipe", 0, wipe}};
        std::vector<fs::path> written(4);
        for (uint32_t frame = 0; frame < 4; ++frame) {
            const auto& job = renders[frame];
            if ((frame == 1 && !dve) || (frame == 2 && !dissolve) || (frame == 3 && !wipe)) continue;
            ZAR_RENDER_VIDEO_STREAMS r{};
            for (uint32_t& w : r.Words) w = kNone;
            r.Words[0] = target;
            r.Words[1] = 2 * frame;  // the target frame's first field
            r.Words[2] = 1;          // rate-controlled
            r.Words[3] = 0;
            r.Words[4] = kImageRate;
            r.Words[5] = kRenderedField;
            r.Words[6] = c_.clipStream;
            if (job.dve) r.Words[10] = job.dve;
            if (job.wipe) r.Words[11] = job.wipe;
            const int32_t result = zar_.PlyRenderVideoStreams(c_.board, &r);
            std::printf("  field %u of %s rendered through the board into frame %u of %s "
                        "(ZarPlyRenderVideoStreams): %s\n",
                        kRenderedField, job.what, frame, kRenderClipName, ZarResultName(result).c_str());
            if (!verdict::Check(result == ZAR_OK, std::string(job.what) + " renders into a clip frame",
                                ZarResultName(result)))
                continue;
            std::vector<uint8_t> out(source_.size());
            const int32_t exported = ExportFrame(target, frame, kFormatBgra, out);
            if (!verdict::Check(exported == ZAR_OK, std::string("the frame rendered from ") + job.what + " exports",
                                ZarResultName(exported)))
                continue;
            if (job.picture) {
                written[frame] = fs::path(c_.outputFolder) / (std::string(job.picture) + ".png");
                if (!WritePicture(written[frame], out)) written[frame].clear();
            }
            const size_t levels = Levels(out);
            const double psnr = ColourPsnr(source_, out);
            std::printf("  frame %u exported: %zu levels of green, PSNR against the imported picture %s dB\n", frame,
                        levels, verdict::Number(psnr).c_str());
            verdict::Check(levels > 16 && psnr < verdict::kPsnrFloorDb,
                           std::string("the frame rendered from ") + job.what +
                               " holds a picture of its own, not the imported one",
                           std::to_string(levels) + " levels, " + verdict::Number(psnr) + " dB");
            if (frame != 0) continue;
            // With nothing over it the render is the take's own frame.
            std::vector<uint8_t> take(source_.size());
            if (ExportFrame(c_.clipStream, kRenderedField / 2, kFormatBgra, take) != ZAR_OK) continue;
            const double same = ColourPsnr(take, out);
            std::printf("  frame %u against the take's frame %u: PSNR %s dB\n", frame, kRenderedField / 2,
                        verdict::Number(same).c_str());
            verdict::Check(same >= verdict::kPsnrFloorDb, "the take rendered alone is the take's frame",
                           verdict::Number(same) + " dB");
        }
        JudgeRenderPictures(written);
        verdict::Note("images: the simulated board's render compresses the programme as it is composed; the "
                      "DVE's geometry is not drawn into it");
    }

    // The render pictures as ImageMagick reads them: the dissolve and the
    // wipe each change the take's picture, and the wipe shows the take left
    // of its edge and black right of it, the edge where the position says.
    void JudgeRenderPictures(const std::vector<fs::path>& written)
    {
        if (written[0].empty()) return;
        std::string why;
        // The take moves every frame: a render that pairs the take's fields
        // as its frames do shows one moment of it, not two combed together.
        const double ratio = CombingRatio(written[0], &why);
        std::printf("  %s's fields, by ImageMagick: %s\n", written[0].filename().c_str(),
                    ratio < 0 ? why.c_str() : ("combing ratio " + verdict::Number(ratio)).c_str());
        verdict::Check(ratio >= 0 && ratio < 1.5, "the rendered take shows both fields from one frame of it",
                       ratio < 0 ? why : "combing ratio " + verdict::Number(ratio));
        for (uint32_t frame : {2u, 3u}) {
            if (written[frame].empty()) continue;
            const long differing = DifferingPixels(written[0], written[frame], &why);
            std::printf("  %s against %s, compared by ImageMagick: %s\n", written[frame].filename().c_str(),
                        written[0].filename().c_str(),
                        differing < 0 ? why.c_str() : (std::to_string(differing) + " pixels differ").c_str());
            // The dissolve changes the whole picture, the wipe the three
            // quarters right of its edge.
            const long least = frame == 2 ? long(kWidth * kLines / 2) : long(kWidth * kLines / 8);
            verdict::Check(differing > least,
                           written[frame].filename().string() + " differs from the take rendered alone where the " +
                               (frame == 2 ? "dissolve" : "wipe") + " acts (ImageMagick compare)",
                           differing < 0 ? why : std::to_string(differing) + " pixels");
        }
        if (written[3].empty()) return;
        // Route B over the pattern's levels above the position's share.
        const int expected = int(std::lround((kWidth - 1) * (1.0 - kWipePosition / 4095.0)));
        const int edge = WipeEdgeOf(written[3], &why);
        std::printf("  the wipe's edge read back by ImageMagick: %s (position %d of 4,095: column %d expected)\n",
                    edge < 0 ? why.c_str() : ("column " + std::to_string(edge)).c_str(), kWipePosition, expected);
        verdict::Check(edge > 0, "the wipe shows the take left of its edge and black right of it (ImageMagick reading)",
                       why);
        if (edge > 0)
            verdict::Check(std::abs(edge - expected) <= 8,
                           "the wipe's edge lies where its position puts it on the ramp (ImageMagick reading)",
                           "column " + std::to_string(edge) + ", expected " + std::to_string(expected));
    }

    bool Check(int32_t result, const char* what)
    {
        if (result >= 0) return true;
        std::printf("  images: %s gave %s\n", what, ZarResultName(result).c_str());
        verdict::Check(false, std::string(what) + " succeeds", ZarResultName(result));
        return false;
    }

    const DemoImageContext& c_;
    ImageCalls& zar_;
    uint32_t item_ = 0;
    std::vector<uint8_t> source_;
    std::vector<uint32_t> handles_;  // let go at the end
    bool savedImport_ = false, hadImport_ = false;
    DWORD oldImport_ = 0;
};

}  // namespace

void ShowImage(const DemoImageContext& context)
{
    if (!context.board || context.clipFolder.empty()) return;
    ImageCalls zar;
    std::string missing;
    if (!zar.Load("ZarDll.dll", &missing)) {
        std::printf("  images: ZarDll: %s cannot be had\n", missing.c_str());
        return;
    }
    ImageSection(context, zar).Run();
}

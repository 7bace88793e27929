// The demo's images in and out of clips: a colour-bar picture made on the
// host goes into frame 0 of a media clip, comes back out as a picture, and
// a frame of the recorded take is rendered through the board into frame 1.
// Everything reaches the board through the library's exports.

#include "tools/demo_image.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "include/zarply.h"
#include "tools/demo_picture.h"
#include "tools/demo_verdict.h"
#include "tools/zardll_bind.h"
#include "tools/zardll_loader.h"
#include "win32.h"

namespace {

namespace fs = std::filesystem;

#define IMAGE_CALLS(X) X(PlyCreateClipItem) X(PlyImport) X(PlyExport) X(PlyRenderVideoStreams) X(DereferenceObject)

struct ImageCalls {
    ZARDLL_CALLS(IMAGE_CALLS)
};

constexpr uint32_t kWidth = 720, kLines = 486;  // a 525-line frame
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kFormatBgra = 0, kFormatBgr = 1;
constexpr uint32_t kRenderedField = 40;  // the take's field the render shows
constexpr char kClipName[] = "image-demo.kiv";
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

    void Run()
    {
        const std::string path = c_.clipFolder + "\\" + kClipName;
        DeleteFileA(path.c_str());  // from an earlier run
        ZAR_CLIP_ITEM_CREATE create{};
        create.Path = Word(path.c_str());
        create.Frames = 2;
        create.FillRate = kImageRate;
        create.Flags = ZAR_CLIP_CREATE_RESERVE;
        if (!Check(zar_.PlyCreateClipItem(c_.board, &create), "ZarPlyCreateClipItem")) return;
        item_ = create.FillItem;
        std::printf("  images: clip item %s made for 2 frames (ZarPlyCreateClipItem)\n", path.c_str());
        if (Import() && Export()) Render();
        zar_.DereferenceObject(item_);
    }

private:
    bool Import()
    {
        source_ = Bars();
        ZAR_PLY_IMPORT r{};
        r.Words[0] = item_;
        r.Words[1] = kNone;       // no key
        r.Words[4] = Word(source_.data());
        r.Words[5] = kFormatBgra;
        r.Words[6] = 1;           // rate-controlled
        r.Words[10] = kImageRate;
        r.Words[12] = 1;          // dithered
        const int32_t result = zar_.PlyImport(c_.board, &r);
        std::printf("  a 720 x 486 picture of colour bars imported into frame 0 (ZarPlyImport): %s\n",
                    ZarResultName(result).c_str());
        WritePicture(fs::path(c_.outputFolder) / "image-source.png", source_);
        return verdict::Check(result == ZAR_OK, "a host picture is imported into a clip frame",
                              ZarResultName(result));
    }

    bool Export()
    {
        std::vector<uint8_t> out(source_.size());
        ZAR_PLY_EXPORT r{};
        r.Words[0] = item_;
        r.Words[1] = kNone;
        r.Words[4] = kFormatBgra;
        r.Words[5] = Word(out.data());
        const int32_t result = zar_.PlyExport(c_.board, &r);
        if (!verdict::Check(result == ZAR_OK, "the imported frame exports as a picture", ZarResultName(result)))
            return false;
        const double psnr = ColourPsnr(source_, out);
        std::printf("  frame 0 exported back (ZarPlyExport, 32-bit): PSNR against the picture %s dB\n",
                    verdict::Number(psnr).c_str());
        WritePicture(fs::path(c_.outputFolder) / "image-export.png", out);
        if (!verdict::Check(psnr >= verdict::kPsnrFloorDb,
                            "the exported frame is the imported picture (PSNR at least " +
                                verdict::Number(verdict::kPsnrFloorDb) + " dB)",
                            verdict::Number(psnr) + " dB"))
            return false;
        // The same frame as 24-bit pixels: the colours of the 32-bit export.
        std::vector<uint8_t> bgr(size_t(kWidth) * kLines * 3);
        r.Words[4] = kFormatBgr;
        r.Words[5] = Word(bgr.data());
        const int32_t bgrResult = zar_.PlyExport(c_.board, &r);
        bool same = bgrResult == ZAR_OK;
        for (size_t i = 0, o = 0; same && o < bgr.size(); i += 4, o += 3)
            same = bgr[o] == out[i] && bgr[o + 1] == out[i + 1] && bgr[o + 2] == out[i + 2];
        std::printf("  and as 24-bit pixels: %s\n", bgrResult != ZAR_OK ? ZarResultName(bgrResult).c_str()
                                                     : same ? "the same colours" : "other colours");
        return verdict::Check(same, "the 24-bit export holds the 32-bit export's colours",
                              bgrResult != ZAR_OK ? ZarResultName(bgrResult) : "other colours");
    }

    void Render()
    {
        ZAR_RENDER_VIDEO_STREAMS r{};
        for (uint32_t& w : r.Words) w = kNone;
        r.Words[0] = item_;
        r.Words[1] = 2;  // frame 1
        r.Words[2] = 1;  // rate-controlled
        r.Words[3] = 0;
        r.Words[4] = kImageRate;
        r.Words[5] = kRenderedField;
        r.Words[6] = c_.clipStream;
        const int32_t result = zar_.PlyRenderVideoStreams(c_.board, &r);
        std::printf("  field %u of the take rendered through the board into frame 1 (ZarPlyRenderVideoStreams): %s\n",
                    kRenderedField, ZarResultName(result).c_str());
        if (!verdict::Check(result == ZAR_OK, "a stream's frame renders into a clip frame", ZarResultName(result)))
            return;
        std::vector<uint8_t> out(source_.size());
        ZAR_PLY_EXPORT e{};
        e.Words[0] = item_;
        e.Words[1] = kNone;
        e.Words[2] = 1;
        e.Words[4] = kFormatBgra;
        e.Words[5] = Word(out.data());
        const int32_t exported = zar_.PlyExport(c_.board, &e);
        if (!verdict::Check(exported == ZAR_OK, "the rendered frame exports", ZarResultName(exported))) return;
        WritePicture(fs::path(c_.outputFolder) / "image-render.png", out);
        const size_t levels = Levels(out);
        const double psnr = ColourPsnr(source_, out);
        std::printf("  frame 1 exported: %zu levels of green, PSNR against frame 0's picture %s dB\n", levels,
                    verdict::Number(psnr).c_str());
        verdict::Check(levels > 16 && psnr < verdict::kPsnrFloorDb,
                       "the rendered frame holds a picture of its own, not frame 0's",
                       std::to_string(levels) + " levels, " + verdict::Number(psnr) + " dB against frame 0");
        verdict::Note("images: the simulated board's render compresses what its video input shows; the "
                      "composition itself is not drawn into the record path");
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

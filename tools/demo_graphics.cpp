#include "tools/demo_graphics.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/board.h"
#include "tools/demo_picture.h"
#include "tools/demo_verdict.h"
#include "tools/zardll_bind.h"

namespace fs = std::filesystem;

namespace {

#define GFX_CALLS(X) X(DcOpenEx) X(DcClose) X(DcGetVersionInfoEx) X(GfxLoadImage) X(GfxIsValidFormat) X(GfxGetFileInfo)
struct GfxCalls {
    ZARDLL_CALLS(GFX_CALLS)
};

constexpr uint32_t kWidth = 720;
constexpr uint32_t kPattern = 2;  // colour bars over two bands

uint32_t Address(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

// A card: a colour ramp left to right, darker towards the bottom, with a
// white frame; 24 bits, rows bottom-up as a bitmap keeps them.
std::vector<uint8_t> CardBitmap(uint32_t lines, std::vector<uint8_t>* rgb)
{
    const uint32_t stride = kWidth * 3;
    std::vector<uint8_t> b(54 + size_t(stride) * lines);
    b[0] = 'B';
    b[1] = 'M';
    Put32(b, 2, uint32_t(b.size()));
    Put32(b, 10, 54);
    Put32(b, 14, 40);
    Put32(b, 18, kWidth);
    Put32(b, 22, lines);
    b[26] = 1;
    b[28] = 24;
    Put32(b, 34, stride * lines);
    rgb->assign(size_t(kWidth) * lines * 3, 0);
    for (uint32_t y = 0; y < lines; ++y)
        for (uint32_t x = 0; x < kWidth; ++x) {
            const bool frame = x < 16 || x >= kWidth - 16 || y < 16 || y >= lines - 16;
            const uint32_t shade = 255 - 160 * y / lines;
            const uint8_t r = frame ? 255 : uint8_t(shade * x / kWidth);
            const uint8_t g = frame ? 255 : uint8_t(shade * (kWidth - x) / kWidth);
            const uint8_t bl = frame ? 255 : uint8_t(shade / 2);
            uint8_t* at = &b[54 + size_t(lines - 1 - y) * stride + x * 3];
            at[0] = bl;
            at[1] = g;
            at[2] = r;
            uint8_t* out = &(*rgb)[(size_t(y) * kWidth + x) * 3];
            out[0] = r;
            out[1] = g;
            out[2] = bl;
        }
    return b;
}

// Display line 'line' of store A's first buffer, pixel x: the frame's
// fields lie 1,024 rows apart.
uint32_t StoreA(sim::Board& board, uint32_t x, uint32_t line)
{
    const uint32_t base = (line & 1) ? 1024u * 256 : 0;
    return board.Effects().StorePixel(0, 0, base + (line / 2) * kWidth + x);
}

uint8_t Clamp(double v) { return uint8_t(std::clamp(v + 0.5, 0.0, 255.0)); }

// Store A as a picture: 'ycbcr' for pixels in the board's Cb, Y, Cr form
// (a pattern), else blue, green, red (a bitmap as loaded).
std::vector<uint8_t> StorePicture(sim::Board& board, uint32_t lines, bool ycbcr)
{
    std::vector<uint8_t> rgb(size_t(kWidth) * lines * 3);
    for (uint32_t y = 0; y < lines; ++y)
        for (uint32_t x = 0; x < kWidth; ++x) {
            const uint32_t p = StoreA(board, x, y);
            const uint8_t b0 = uint8_t(p), b1 = uint8_t(p >> 8), b2 = uint8_t(p >> 16);
            uint8_t* out = &rgb[(size_t(y) * kWidth + x) * 3];
            if (ycbcr) {
                const double l = (b1 - 16) * 1.164383;
                out[0] = Clamp(l + 1.596027 * (b2 - 128));
                out[1] = Clamp(l - 0.812967 * (b2 - 128) - 0.391762 * (b0 - 128));
                out[2] = Clamp(l + 2.017231 * (b0 - 128));
            } else {
                out[0] = b2;
                out[1] = b1;
                out[2] = b0;
            }
        }
    return rgb;
}

void WritePicture(const DemoGraphicsContext& context, const char* file, uint32_t lines, const std::vector<uint8_t>& rgb,
                  const char* what)
{
    const fs::path output = fs::path(context.machineFolder) / "output";
    std::error_code ec;
    fs::create_directories(output, ec);
    std::string why;
    const fs::path path = output / file;
    if (WriteRgbPng(path, int(kWidth), int(lines), rgb.data(), &why))
        std::printf("  %s: %s\n", what, verdict::Shown(path).c_str());
    else
        std::printf("  %s could not be written: %s\n", what, why.c_str());
}

}  // namespace

void ShowGraphics(const DemoGraphicsContext& context)
{
    GfxCalls zar;
    std::string missing;
    if (!context.hardware || !zar.Load("ZarDll.dll", &missing)) {
        std::printf("  ZarDll or its graphics calls are not there (%s)\n", missing.c_str());
        zar.Unload();
        return;
    }
    ZAR_BOARD board = nullptr;
    if (zar.DcOpenEx(uint32_t(context.board), &board) != ZAR_OK) {
        std::printf("  board %lu did not open through ZarDll\n", context.board);
        zar.Unload();
        return;
    }
    ZAR_VERSION_INFO_EX info{};
    zar.DcGetVersionInfoEx(board, &info);
    const uint32_t lines = info.Standard == 625 ? 576 : 486;

    // The card as a bitmap on the machine's drive C.
    const fs::path folder = fs::path(context.machineFolder) / "drives/C/gfx";
    fs::create_directories(folder);
    std::vector<uint8_t> card;
    const std::vector<uint8_t> bitmap = CardBitmap(lines, &card);
    std::ofstream(folder / "card.bmp", std::ios::binary)
        .write(reinterpret_cast<const char*>(bitmap.data()), std::streamsize(bitmap.size()));
    char name[] = "C:\\gfx\\card.bmp";
    uint32_t use = 0;
    const int32_t fits = zar.GfxIsValidFormat(board, name, &use);
    // The file's 40-byte bitmap information header.
    struct {
        uint32_t size;
        int32_t width, height;
        uint16_t planes, bits;
        uint32_t rest[6];
    } header{};
    const int32_t described = zar.GfxGetFileInfo(board, name, &header);
    std::printf("  card.bmp: %d x %d, %u bits, use %u, fits this board: %s\n", int(header.width),
                int(header.height), unsigned(header.bits), unsigned(use), fits ? "yes" : "no");
    verdict::Check(fits == 1 && use == 1 && described == ZAR_OK && header.bits == 24,
                   "a full-frame 24-bit bitmap is a still that fits the board",
                   "fits " + std::to_string(fits) + ", use " + std::to_string(use));

    // Into store A's first buffer (selection 2) on graphics channel 0.
    ZAR_GFX_LOAD_IMAGE load{};
    load.Words[0] = 0;
    load.Words[1] = 2;
    load.Words[3] = Address(name);
    const int32_t loaded = zar.GfxLoadImage(board, &load);
    const std::vector<uint8_t> fromStore = StorePicture(*context.hardware, lines, false);
    verdict::Check(loaded == ZAR_OK && fromStore == card, "the bitmap lands in store A pixel for pixel",
                   "result " + std::to_string(loaded));
    WritePicture(context, "graphics_bitmap.png", lines, fromStore, "store A after the bitmap");

    // A built-in pattern, opaque.
    ZAR_GFX_LOAD_IMAGE pattern{};
    pattern.Words[0] = 2;
    pattern.Words[1] = 2;
    pattern.Words[11] = kPattern;
    const int32_t patterned = zar.GfxLoadImage(board, &pattern);
    const uint32_t alpha = StoreA(*context.hardware, 360, lines / 2) >> 24;
    verdict::Check(patterned == ZAR_OK && alpha == 255, "test pattern 2 lands in store A, opaque",
                   "result " + std::to_string(patterned) + ", alpha " + std::to_string(alpha));
    WritePicture(context, "graphics_pattern.png", lines, StorePicture(*context.hardware, lines, true),
                 "store A after pattern 2");

    zar.DcClose(board);
    zar.Unload();
}

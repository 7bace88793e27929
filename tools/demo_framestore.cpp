// The demo's frame-store section: a frame of the video input grabbed into
// the store, read as a bottom-up BGR image through
// IOCTL_ZAR_VIN_FRAMESTORE_READ, written top-down as a picture, with the
// colours of a few points.

#include "tools/demo_picture.h"
#include "tools/demo_verdict.h"
#include "demo_framestore.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "demo_board.h"
#include "include/zarkd.h"
#include "win32.h"

namespace {

constexpr int kWidth = 720;
constexpr int kLineBytes = kWidth * 3;

// The store holds only what was grabbed into it: with the analog input
// selected (which arms the live grab) the input fills the bank not shown
// (bank 1 while bank 2 shows) for a few fields; bank 1 is then shown, and
// read.
bool GrabInput(DemoBoard& board)
{
    ZAR_VIN_MODE analog{1, 0, 0, 0, 0};
    uint32_t storeB[9] = {};  // ZAR_GFX_SETTINGS: store B's read mode at word 4, apply flags at word 8
    storeB[4] = 2;
    storeB[8] = 2;
    if (!board.Call(IOCTL_ZAR_VIN_SET_MODE, "the input mode", &analog, sizeof analog, &analog, sizeof analog) ||
        !board.Call(IOCTL_ZAR_GFX_SET_FRAMESTORE, "the store's bank", storeB, sizeof storeB, storeB, sizeof storeB))
        return false;
    for (int field = 0; field < 3; ++field) {
        uint32_t selector = 0, answer = 0;
        if (!board.Call(IOCTL_ZAR_SYNCHRONIZE_EXECUTION, "a field's wait", &selector, sizeof selector, &answer,
                        sizeof answer))
            return false;
    }
    storeB[4] = 1;
    return board.Call(IOCTL_ZAR_GFX_SET_FRAMESTORE, "the store's bank", storeB, sizeof storeB, storeB, sizeof storeB);
}

}  // namespace

void ShowFrameStore(const DemoFrameStoreContext& context)
{
    std::printf("\n== Input frame store ==\n");
    DemoBoard board(context.board);
    if (!board.Open() || !GrabInput(board)) return;
    // The store holds a whole frame: 486 lines at 525, 576 at 625; the
    // larger image serves either, filled first with a pattern no converted
    // line gives (a blue, green, red of 1, 2, 3), so the rows the frame
    // leaves alone show where it ends.
    const int lines = 576;
    std::vector<unsigned char> image(size_t(lines) * kLineBytes);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(1 + i % 3);
    ZAR_FRAMESTORE_READ request{ZAR_FS_KEY_OPAQUE, 0, ZAR_FS_FORMAT_BGR, 0,
                                uint32_t(reinterpret_cast<uintptr_t>(image.data())), 0};
    const auto start = std::chrono::steady_clock::now();
    if (!board.Call(IOCTL_ZAR_VIN_FRAMESTORE_READ, "the read", &request, sizeof request, &request, sizeof request))
        return;
    const double hostMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // A 525-line frame fills the image's first 486 rows, bottom-up.
    int height = lines;
    while (height > 0) {
        bool untouched = true;
        for (int x = 0; x < kLineBytes && untouched; ++x)
            untouched = image[size_t(height - 1) * kLineBytes + x] == 1 + x % 3;
        if (!untouched) break;
        --height;
    }
    std::printf("  read a %d x %d frame as BGR in %.0f ms of host time\n", kWidth, height, hostMs);
    auto pixel = [&](int x, int y) { return &image[(size_t(height - 1 - y) * kWidth + x) * 3]; };
    std::printf("  colours (R G B) along the middle line:");
    for (int x : {45, 135, 225, 315, 405, 495, 585, 675}) {
        const unsigned char* p = pixel(x, height / 2);
        std::printf(" (%d %d %d)", p[2], p[1], p[0]);
    }
    std::printf("\n");
    const std::filesystem::path output = std::filesystem::path(context.machineFolder) / "output";
    std::error_code ec;
    std::filesystem::create_directories(output, ec);
    const std::filesystem::path path = output / "framestore.png";
    std::vector<uint8_t> rgb(size_t(kWidth) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const unsigned char* p = pixel(x, y);
            uint8_t* to = &rgb[(size_t(y) * kWidth + x) * 3];
            to[0] = p[2];
            to[1] = p[1];
            to[2] = p[0];
        }
    std::string why;
    if (height > 0 && WriteRgbPng(path, kWidth, height, rgb.data(), &why))
        std::printf("  written to %s\n", verdict::Shown(path).c_str());
    else
        std::printf("  the picture could not be written to %s: %s\n", verdict::Shown(path).c_str(), why.c_str());
}

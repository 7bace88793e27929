// Still capture, the preview and the volume optimiser through ZarDll.

#include "tools/demo_verdict.h"
#include "tools/demo_media.h"
#include "tools/demo_picture.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "include/zardll.h"
#include "platform/user/snapshot.h"
#include "platform/user/user.h"
#include "tools/zardll_bind.h"
#include "tools/zardll_loader.h"
#include "win32.h"

namespace {

// The ZarDll exports this part binds by name: ZARDLL_CALLS gives MediaCalls one callable member
// for each entry here, and Load and Unload are used on it below.
#define MEDIA_CALLS(X) \
    X(DcOpenEx) X(DcClose) X(HpsCaptureImage) X(ScanMediaFiles) X(OptimizeVolume) X(QueryOptimizeProgress)
struct MediaCalls {
    ZARDLL_CALLS(MEDIA_CALLS)
};

// Creates machineFolder/output, ignoring any error through ec, and points the user layer's picture
// folder at it. It returns the name unchanged, so the folder is set only as a side effect and must
// be called just before each SnapshotPicture.
std::string Picture(const DemoMediaContext& context, const std::string& name)
{
    const std::filesystem::path output = std::filesystem::path(context.machineFolder) / "output";
    std::error_code ec;
    std::filesystem::create_directories(output, ec);
    user::SetPictureFolder(output.string());
    return name;
}

// A borderless, visible popup at the screen's top left, of the given size; the still is drawn into
// it and the preview is aimed at it, and SnapshotPicture writes what it shows.
HWND PictureWindow(int width, int height)
{
    HWND hwnd = CreateWindowExA(0, "STATIC", "", WS_POPUP | WS_VISIBLE, 0, 0, width, height, nullptr, nullptr,
                                nullptr, nullptr);
    UpdateWindow(hwnd);
    return hwnd;
}

void ShowStill(const MediaCalls& zar, ZAR_BOARD board, const DemoMediaContext& context)
{
    // At 4 bytes a pixel the buffer is 720 * 486 * 4 = 1,399,680 bytes, committed by VirtualAlloc
    // and zero-filled.
    const uint32_t w = 720, h = 486;
    void* image = VirtualAlloc(nullptr, w * h * 4, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    BITMAPINFO info{};
    ZAR_HPS_CAPTURE_IMAGE r{};
    r.Command = ZAR_HPS_CAPTURE_STILL;
    r.Source = 3;
    r.BottomUp = 1;  // as a device-independent bitmap stores its rows
    r.PixelFormat = ZAR_HPS_FORMAT_BGRA;
    r.Width = w;
    r.Height = h;
    r.Contrast = 64;
    r.Brightness = 128;
    r.Saturation = 64;
    // Both addresses go to the library as 32-bit fields; the capture fills info.bmiHeader, which
    // StretchDIBits then uses to read the buffer.
    r.BitmapHeader = uint32_t(uintptr_t(&info.bmiHeader));
    r.ImageBuffer = uint32_t(uintptr_t(image));
    // With no buffer the capture is not called: the result is ZAR_E_NO_MEMORY and the verdict
    // fails.
    const int32_t result = image ? zar.HpsCaptureImage(board, &r) : ZAR_E_NO_MEMORY;
    if (verdict::Check(result == ZAR_OK, "a still of the input is captured", ZarResultName(result))) {
        HWND hwnd = PictureWindow(int(w), int(h));
        HDC dc = GetDC(hwnd);
        StretchDIBits(dc, 0, 0, int(w), int(h), 0, 0, int(w), int(h), image, &info, DIB_RGB_COLORS, SRCCOPY);
        ReleaseDC(hwnd, dc);
        const std::string path = SnapshotPicture(hwnd, Picture(context, "still"));
        std::printf("  a 720 x 486 still of the input, 32 bits a pixel (%lu bytes), written to %s\n",
                    static_cast<unsigned long>(info.bmiHeader.biSizeImage), verdict::Shown(path).c_str());
        DestroyWindow(hwnd);
    }
    VirtualFree(image, 0, MEM_RELEASE);
}

void ShowPreview(const MediaCalls& zar, ZAR_BOARD board, const DemoMediaContext& context)
{
    // The drawing object the preview makes, registered as an installer would.
    HMODULE server = LoadLibraryA("ddraw.dll");
    // GetProcAddress's result is cast through a plain function pointer type first; with no module
    // or no export, registerServer stays null and the check fails.
    auto registerServer =
        server ? reinterpret_cast<int32_t (*)()>(reinterpret_cast<void (*)()>(GetProcAddress(server, "DllRegisterServer")))
               : nullptr;
    // DllRegisterServer returns 0 on success, so any other value fails the check and skips the
    // preview.
    if (!verdict::Check(registerServer && registerServer() == 0, "the drawing object ddraw.dll is registered",
                        server ? "DllRegisterServer failed" : "ddraw.dll cannot be had"))
        return;
    // A 400 x 263 window leaves a margin around the 360 x 243 picture placed at 20, 10: 20 + 360 +
    // 20 = 400 and 10 + 243 + 10 = 263.
    HWND hwnd = PictureWindow(400, 263);
    ZAR_HPS_CAPTURE_IMAGE r{};
    r.Command = ZAR_HPS_CAPTURE_PREVIEW;
    r.Source = 1;
    r.Width = 360;
    r.Height = 243;
    r.Contrast = 64;
    r.Brightness = 128;
    r.Saturation = 64;
    r.Window = uint32_t(uintptr_t(hwnd));
    r.WindowX = 20;
    r.WindowY = 10;
    r.Renderer = 1;  // straight into a DirectDraw surface
    const int32_t started = zar.HpsCaptureImage(board, &r);
    // The preview runs for about a second; the window is snapshotted only after the stop is asked.
    Sleep(1000);
    ZAR_HPS_CAPTURE_IMAGE stop{};
    stop.Command = ZAR_HPS_CAPTURE_PREVIEW_STOP;
    const int32_t stopped = zar.HpsCaptureImage(board, &stop);
    const std::string path = SnapshotPicture(hwnd, Picture(context, "preview"));
    std::printf("  preview of one field a frame at 360 x 243 in a window for a second: start %d, stop %d; "
                "the window written to %s\n",
                int(started), int(stopped), verdict::Shown(path).c_str());
    verdict::Check(started == ZAR_OK && stopped == ZAR_OK, "the preview starts and stops",
                   "start " + ZarResultName(started) + ", stop " + ZarResultName(stopped));
    DestroyWindow(hwnd);
}

// The callback ScanMediaFiles gets through scan: context is the files vector, each path is copied
// into it, and every call returns 1.
int32_t Collect(const char* path, void* context)
{
    static_cast<std::vector<std::string>*>(context)->push_back(path);
    return 1;
}

void ShowOptimise(const MediaCalls& zar, ZAR_BOARD board)
{
    // The first volume of the media drive.
    WIN32_FIND_DATAA found{};
    // The loop keeps the first directory entry other than "." and "..", in the order FindNextFileA
    // gives them, and stops there.
    HANDLE find = FindFirstFileA("P:\\KIV\\*", &found);
    std::string volume;
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = found.cFileName;
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && name != "." && name != "..") volume = name;
        } while (volume.empty() && FindNextFileA(find, &found));
        FindClose(find);
    }
    // A board without drives (one used for graphics alone) has no volume:
    // there is nothing to optimise.
    if (volume.empty()) {
        verdict::Skip("the volume optimised", "the media drive P: holds no media volume");
        return;
    }
    const std::string path = "P:\\KIV\\" + volume;
    std::vector<std::string> files;
    ZAR_SCAN_MEDIA_FILES scan{path.c_str(), Collect, &files};
    zar.ScanMediaFiles(board, &scan);
    std::printf("  %s holds %zu media files\n", path.c_str(), files.size());
    // Files ending in "-copy.kiv", which is 9 characters, are deleted before optimising; the size
    // > 9 test keeps compare in range and skips a name that is the suffix alone.
    for (const std::string& f : files)
        if (f.size() > 9 && f.compare(f.size() - 9, 9, "-copy.kiv") == 0)
            std::printf("  deleted %s: %s\n", f.c_str(), DeleteFileA(f.c_str()) ? "yes" : "no");

    ZAR_OPTIMIZE_VOLUME request{0, path.c_str()};
    const int32_t started = zar.OptimizeVolume(board, &request);
    if (!verdict::Check(started == ZAR_OK, "the optimiser starts on " + path, ZarResultName(started))) return;
    ZAR_OPTIMIZE_PROGRESS p{};
    // Starting from ~0u, the first poll prints unless Moved is itself ~0u; after that a line is
    // printed only when Moved changes or at the end.
    uint32_t lastMoved = ~0u;
    // Polls every 10 ms at most 6000 times, about a minute, and stops early once Ended is set. A
    // failing query is not checked, so p keeps the last values it was given.
    for (int i = 0; i < 6000 && !p.Ended; ++i) {
        Sleep(10);
        zar.QueryOptimizeProgress(board, &p);
        if (p.Moved != lastMoved || p.Ended) {
            std::printf("  optimising: %u of %u blocks moved, move of %u blocks from %u to %u %u%% done\n",
                        static_cast<unsigned>(p.Moved), static_cast<unsigned>(p.Total),
                        static_cast<unsigned>(p.Blocks), static_cast<unsigned>(p.Source),
                        static_cast<unsigned>(p.Destination), static_cast<unsigned>(p.Done));
            lastMoved = p.Moved;
        }
    }
    std::printf("  optimised (compaction): result %d\n", int(p.Result));
    // If the polls run out, Ended is still false and the verdict fails with the one-minute
    // message.
    verdict::Check(p.Ended && p.Result == ZAR_OK, "the optimiser runs to its end and succeeds",
                   p.Ended ? ZarResultName(int32_t(p.Result)) : "it had not ended after a minute");
}

}  // namespace

// Binds ZarDll, opens the board and runs the still, the preview and the optimiser in that order on
// the one handle, then closes and unloads. A failed load or open records a failed verdict and
// unloads. A step that fails ends only itself, and the later steps still run.
void ShowStillPreviewAndUpkeep(const DemoMediaContext& context)
{
    MediaCalls zar;
    std::string missing;
    if (!zar.Load("ZarDll.dll", &missing)) {
        verdict::Check(false, "ZarDll's capture and upkeep calls are there", missing + " cannot be had");
        zar.Unload();
        return;
    }
    ZAR_BOARD board = nullptr;
    const int32_t opened = zar.DcOpenEx(uint32_t(context.board), &board);
    if (opened != ZAR_OK) {
        verdict::Check(false, "board " + std::to_string(context.board) + " opens through ZarDll",
                       ZarResultName(opened));
        zar.Unload();
        return;
    }
    ShowStill(zar, board, context);
    ShowPreview(zar, board, context);
    ShowOptimise(zar, board);
    zar.DcClose(board);
    zar.Unload();
}

// The waveform monitor's three displays of the board's input through ZarDll,
// and the proc-amp dialog that shows them live.

#include "tools/demo_waveform.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "include/zardll.h"
#include "platform/user/script.h"
#include "platform/user/snapshot.h"
#include "platform/user/user.h"
#include "tools/demo_picture.h"
#include "tools/demo_verdict.h"
#include "tools/zardll_bind.h"
#include "tools/zardll_loader.h"
#include "win32.h"

namespace {

#define WAVEFORM_CALLS(X) X(DcOpenEx) X(DcClose) X(HpsGetWaveformBitmap) X(ProcAmpWaveformDlg)
struct WaveformCalls {
    ZARDLL_CALLS(WAVEFORM_CALLS)
};

struct Display {
    uint32_t index;
    const char* picture;
    const char* what;
};
constexpr Display kDisplays[] = {{0, "waveform_composite", "composite waveform"},
                                 {1, "waveform_vector", "vectorscope"},
                                 {2, "waveform_component", "component waveform (parade)"}};

// Pixels of full green over the graticule: the trace's brightest dots.
int BrightDots(const std::vector<uint8_t>& image, uint32_t bytes)
{
    int dots = 0;
    for (uint32_t i = 0; i + 2 < bytes; i += 3)
        if (image[i + 1] == 255 && image[i] != 255) ++dots;
    return dots;
}

// The proc-amp dialog over the same input, scripted: once its worker has
// drawn the panes it is written as a picture and cancelled. Target 99
// adjusts no proc amp of the board, and nothing is sent at opening.
void ShowProcAmpDialog(WaveformCalls& zar, ZAR_BOARD board)
{
    ZAR_PROC_AMP_WAVEFORM_DLG record{};
    record.Words[0] = 99;
    record.Words[2] = 1;
    std::string path;
    bool drawn = false;
    user::script::SetIdleSteps({[&](HWND dialog) {
        HWND composite = GetDlgItem(dialog, 1004);
        RECT r{};
        GetClientRect(composite, &r);
        for (int wait = 0; wait < 100 && !drawn; ++wait) {
            user::script::Pump();
            // Before its first round the pane shows the dialog's face.
            InvalidateRect(dialog, nullptr, TRUE);
            drawn = user::WindowPixel(composite, r.right / 2, r.bottom / 2) != GetSysColor(COLOR_3DFACE);
            if (!drawn) Sleep(30);
        }
        path = SnapshotPicture(dialog, "proc_amp_dialog");
        user::script::Click(GetDlgItem(dialog, IDCANCEL));
    }});
    const int32_t result = zar.ProcAmpWaveformDlg(board, &record);
    user::script::ClearIdleSteps();
    std::printf("  the proc-amp dialog: result %d (2: cancelled), panes %s, written to %s\n", int(result),
                drawn ? "drawn" : "not drawn", verdict::Shown(path).c_str());
    verdict::Check(result == 2 && drawn && !path.empty(), "the proc-amp dialog shown with its panes drawn");
}

}  // namespace

void ShowWaveformDisplays(const DemoWaveformContext& context)
{
    WaveformCalls zar;
    std::string missing;
    if (!zar.Load("ZarDll.dll", &missing)) {
        verdict::Check(false, "ZarDll's waveform calls are there", missing + " cannot be had");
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
    const std::filesystem::path output = std::filesystem::path(context.machineFolder) / "output";
    std::error_code ec;
    std::filesystem::create_directories(output, ec);
    user::SetPictureFolder(output.string());
    // The whole field of the input (its colour bars), with the 7.5 IRE
    // set-up scale the board keeps as its default settings.
    for (const Display& d : kDisplays) {
        BITMAPINFOHEADER header{};
        ZAR_WAVEFORM_REQUEST info{d.index, 0, uint32_t(uintptr_t(&header)), 0, 0, 0, 0};
        zar.HpsGetWaveformBitmap(board, &info);
        const int width = int(header.biWidth), height = int(header.biHeight);
        std::vector<uint8_t> image(header.biSizeImage);
        HWND hwnd = CreateWindowExA(0, "STATIC", "", WS_POPUP | WS_VISIBLE, 0, 0, width, height, nullptr, nullptr,
                                    nullptr, nullptr);
        UpdateWindow(hwnd);
        ZAR_WAVEFORM_REQUEST r{d.index, 0, uint32_t(uintptr_t(&header)), uint32_t(uintptr_t(image.data())),
                               uint32_t(uintptr_t(hwnd)), 1, 1};
        const int32_t result = zar.HpsGetWaveformBitmap(board, &r);
        const std::string path = result == ZAR_OK ? SnapshotPicture(hwnd, d.picture) : std::string();
        std::printf("  %s, %d x %d: result %d, written to %s\n", d.what, width, height, int(result),
                    verdict::Shown(path).c_str());
        verdict::Check(result == ZAR_OK && BrightDots(image, header.biSizeImage) > 0,
                       std::string("the ") + d.what + " of the input drawn with its trace");
        DestroyWindow(hwnd);
    }
    ShowProcAmpDialog(zar, board);
    zar.DcClose(board);
    zar.Unload();
}

// Still capture, the preview and the volume optimiser through ZarDll as a
// program loads it, on a machine with one simulated board (its input is the
// built-in colour bars) and a two-drive media volume.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "include/zardll.h"
#include "include/zarkd.h"
#include "outside/fpga_images.h"
#include "platform/host/embedded_machine.h"
#include "platform/user/script.h"
#include "platform/user/snapshot.h"
#include "platform/user/user.h"
#include "platform/win32/win32.h"
#include "sim/pci_layouts.h"
#include "tools/clip_file.h"
#include "tools/demo_clock.h"
#include "tools/media_volumes.h"
#include "tests/lib/api/media_clips.h"
#include "tools/zardll_bind.h"

namespace {

std::string folder;
sim::BuiltTopology hardware;

class MediaEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        BootMediaMachine("zardll-media", true, &folder, &hardware, &booted_);
        if (::testing::Test::HasFatalFailure()) return;
        // COM finds the drawing object's library by name.
        ::setenv("ZAR_DLL_PATH", ZAR_LIBRARY_DIR, 1);
        HMODULE server = LoadLibraryA(ZAR_LIBRARY_DIR "/libddraw.so");
        ASSERT_NE(server, nullptr);
        auto registerServer = reinterpret_cast<int32_t (*)()>(
            reinterpret_cast<void (*)()>(GetProcAddress(server, "DllRegisterServer")));
        ASSERT_NE(registerServer, nullptr);
        ASSERT_EQ(registerServer(), 0);
    }
    void TearDown() override
    {
        if (booted_) embedded::ShutdownMachine();
        std::filesystem::remove_all(folder);
    }

private:
    bool booted_ = false;
};
const bool registered = (::testing::AddGlobalTestEnvironment(new MediaEnvironment), true);

#define ZAR_CALLS(X)                                                                                                  \
    X(DcOpenEx) X(DcClose) X(ExInitializeExceptionHandler) X(ExGetExceptionPacket) X(HpsCaptureImage)                 \
    X(HpsCaptureQuery) X(HpsGetWaveformBitmap) X(ProcAmpWaveformDlg) X(OptimizeVolume) X(QueryOptimizeProgress)       \
    X(AbortOptimizeVolume) X(ScanMediaFiles) X(GetFileLocation) X(GetVolumeSpaceInfoEx) X(MixGetProcAmp)        \
    X(VinGetProcAmp) X(PlyCreateClipItem) X(PlyRecordItem) X(PlyGetRecordStatus) X(PlyOpenClipItem)                  \
    X(PlyCreateClipStream) X(PlyClipStreamInsertItem) X(PlyScrubStreams) X(PlyStopStreams) X(HpsExport)             \
    X(DereferenceObject)

// The library's exports, as a program that loads it by name finds them.
struct ZarDll {
    ZARDLL_CALLS(ZAR_CALLS)
};

class ZarDllMedia : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dll.Load(ZARDLL_PATH));
        ASSERT_EQ(dll.DcOpenEx(0, &board), ZAR_OK);
    }
    void TearDown() override
    {
        if (board) dll.DcClose(board);
        if (dll.module) FreeLibrary(dll.module);
    }

    ZarDll dll;
    ZAR_BOARD board = nullptr;
};

// Memory the board can write into, freed with the value.
struct HostBuffer {
    explicit HostBuffer(size_t bytes) : size(bytes)
    {
        data = static_cast<uint8_t*>(VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    }
    ~HostBuffer() { VirtualFree(data, 0, MEM_RELEASE); }
    uint32_t Address() const { return uint32_t(uintptr_t(data)); }
    uint8_t* data;
    size_t size;
};

ZAR_HPS_CAPTURE_IMAGE Still(uint32_t width, uint32_t height, uint32_t format, uint32_t buffer)
{
    ZAR_HPS_CAPTURE_IMAGE r{};
    r.Command = ZAR_HPS_CAPTURE_STILL;
    r.Source = 3;
    r.PixelFormat = format;
    r.Width = width;
    r.Height = height;
    r.Contrast = 64;
    r.Brightness = 128;
    r.Saturation = 64;
    r.ImageBuffer = buffer;
    return r;
}

// The 75 % bars of the input (Y, Cb, Cr) and their colours, studio range.
const int kBars[7][3] = {{180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
                         {84, 184, 198},  {65, 100, 212}, {35, 212, 114}};
void BarRgb(int bar, int rgb[3])
{
    const double y = kBars[bar][0] - 16.0, cb = kBars[bar][1] - 128.0, cr = kBars[bar][2] - 128.0;
    auto clamp = [](double v) { return int(std::lround(std::clamp(v, 0.0, 255.0))); };
    rgb[0] = clamp(1.164 * y + 1.596 * cr);
    rgb[1] = clamp(1.164 * y - 0.813 * cr - 0.392 * cb);
    rgb[2] = clamp(1.164 * y + 2.018 * cb);
}
// The middle column of bar i at width w.
int BarColumn(int bar, int width) { return (2 * bar + 1) * width / 14; }

TEST_F(ZarDllMedia, AStillOfTheColourBarsHasEachBarAtItsColumns)
{
    const uint32_t w = 720, h = 486;
    HostBuffer image(w * h * 4);
    BITMAPINFOHEADER header{};
    ZAR_HPS_CAPTURE_IMAGE r = Still(w, h, ZAR_HPS_FORMAT_BGRA, image.Address());
    r.BitmapHeader = uint32_t(uintptr_t(&header));
    ASSERT_EQ(dll.HpsCaptureImage(board, &r), ZAR_OK);
    EXPECT_EQ(header.biSizeImage, w * h * 4);
    EXPECT_EQ(header.biBitCount, 32);
    for (int line : {10, 150, 280}) {  // the bars fill the upper 60 % of the frame
        for (int bar = 0; bar < 7; ++bar) {
            int rgb[3];
            BarRgb(bar, rgb);
            const uint8_t* p = image.data + (size_t(line) * w + BarColumn(bar, w)) * 4;
            EXPECT_NEAR(p[2], rgb[0], 4) << "bar " << bar << " line " << line;
            EXPECT_NEAR(p[1], rgb[1], 4) << "bar " << bar << " line " << line;
            EXPECT_NEAR(p[0], rgb[2], 4) << "bar " << bar << " line " << line;
        }
    }

    // 4:2:2 as the board holds it: Cb Y Cr Y, each the bar's own.
    HostBuffer uyvy(w * h * 2);
    r = Still(w, h / 2, ZAR_HPS_FORMAT_UYVY, uyvy.Address());
    r.Source = 1;
    ASSERT_EQ(dll.HpsCaptureImage(board, &r), ZAR_OK);
    for (int bar = 0; bar < 7; ++bar) {
        const uint8_t* p = uyvy.data + size_t(40) * w * 2 + (BarColumn(bar, w) & ~1) * 2;
        EXPECT_NEAR(p[0], kBars[bar][1], 2) << bar;
        EXPECT_NEAR(p[1], kBars[bar][0], 2) << bar;
        EXPECT_NEAR(p[2], kBars[bar][2], 2) << bar;
    }
}

TEST_F(ZarDllMedia, CaptureRequestsOutsideTheLimitsAreRefused)
{
    HostBuffer image(1280 * 576 * 4);
    struct Case {
        const char* what;
        ZAR_HPS_CAPTURE_IMAGE r;
        int32_t result;
    } cases[] = {
        {"width 1281", Still(1281, 486, 0, image.Address()), ZAR_E_BAD_ARGUMENT},
        {"a line more than a frame", Still(720, 487, 0, image.Address()), ZAR_E_BAD_ARGUMENT},
        {"24 bits is a still format", Still(17, 16, 1, image.Address()), ZAR_OK},
        {"555 is not", Still(720, 486, ZAR_HPS_FORMAT_RGB555, image.Address()), ZAR_E_BAD_ARGUMENT},
        {"no image: only the header", Still(720, 486, 0, 0), ZAR_OK},
        {"a ring of 24", [&] {
             ZAR_HPS_CAPTURE_IMAGE r = Still(720, 486, 0, 0);
             r.Command = ZAR_HPS_CAPTURE_RING;
             r.RingCount = 24;
             return r;
         }(),
         ZAR_E_BAD_ARGUMENT},
        {"a preview without a window", [&] {
             ZAR_HPS_CAPTURE_IMAGE r = Still(360, 243, 0, 0);
             r.Command = ZAR_HPS_CAPTURE_PREVIEW;
             r.Window = 0x1234;
             return r;
         }(),
         ZAR_E_BAD_ARGUMENT},
        {"command 7", [&] {
             ZAR_HPS_CAPTURE_IMAGE r = Still(720, 486, 0, image.Address());
             r.Command = 7;
             return r;
         }(),
         ZAR_E_BAD_ARGUMENT},
    };
    for (Case& c : cases) EXPECT_EQ(dll.HpsCaptureImage(board, &c.r), c.result) << c.what;

    ZAR_HPS_CAPTURE_IMAGE r = Still(720, 486, 0, image.Address());
    EXPECT_EQ(dll.HpsCaptureImage(nullptr, &r), ZAR_E_BAD_HANDLE);
    EXPECT_EQ(dll.HpsCaptureImage(board, nullptr), ZAR_E_BAD_ARGUMENT);
    r = Still(17, 16, ZAR_HPS_FORMAT_BGR, 0);
    EXPECT_EQ(dll.HpsCaptureQuery(&r, ZAR_HPS_QUERY_STRIDE), 52);
    EXPECT_EQ(dll.HpsCaptureQuery(nullptr, ZAR_HPS_QUERY_STRIDE), ZAR_E_BAD_ARGUMENT);

    // The proc-amp dialog's records are checked before it opens.
    ZAR_PROC_AMP_WAVEFORM_DLG dialog{};
    dialog.ProcAmp = 0x10;
    EXPECT_EQ(dll.ProcAmpWaveformDlg(board, &dialog), ZAR_E_BAD_ARGUMENT);
    BITMAPINFOHEADER header{};
    ZAR_WAVEFORM_REQUEST wave{2, 0, uint32_t(uintptr_t(&header)), 0, 0, 0, 0};
    EXPECT_EQ(dll.HpsGetWaveformBitmap(board, &wave), ZAR_OK);
    EXPECT_EQ(header.biWidth, 284);
    EXPECT_EQ(header.biHeight, 243);
    EXPECT_EQ(header.biSizeImage, 852u * 243);
    wave.Display = 3;
    EXPECT_EQ(dll.HpsGetWaveformBitmap(board, &wave), ZAR_E_BAD_ARGUMENT);
    // Settings that would index past the captured field, the zoom table or
    // a line's interpolated samples are refused.
    wave.Display = 0;
    struct SettingsCase {
        uint32_t word, value;
        int32_t result;
    } settings[] = {{0, 40, ZAR_OK},    {0, 243, ZAR_E_BAD_ARGUMENT}, {2, 5, ZAR_OK},
                    {2, 6, ZAR_E_BAD_ARGUMENT}, {6, 5759, ZAR_OK},    {6, 5760, ZAR_E_BAD_ARGUMENT}};
    for (const SettingsCase& c : settings) {
        uint32_t words[11] = {40, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        words[c.word] = c.value;
        wave.Settings = uint32_t(uintptr_t(words));
        EXPECT_EQ(dll.HpsGetWaveformBitmap(board, &wave), c.result) << "word " << c.word << " = " << c.value;
    }
}

TEST_F(ZarDllMedia, TheWaveformMonitorDrawsTheInputsBarsOnEachDisplay)
{
    BITMAPINFOHEADER header{};
    std::vector<uint8_t> first(852 * 247), again(852 * 247);
    // A window flag without a window is refused before anything is drawn.
    ZAR_WAVEFORM_REQUEST wave{0, 0, uint32_t(uintptr_t(&header)), uint32_t(uintptr_t(first.data())), 0, 1, 1};
    EXPECT_EQ(dll.HpsGetWaveformBitmap(board, &wave), ZAR_E_BAD_ARGUMENT);
    for (uint32_t display = 0; display < 3; ++display) {
        wave = {display, 0, uint32_t(uintptr_t(&header)), uint32_t(uintptr_t(first.data())), 0, 0, 1};
        ASSERT_EQ(dll.HpsGetWaveformBitmap(board, &wave), ZAR_OK);
        EXPECT_EQ(header.biHeight, display == 2 ? 243 : 247);
        // Without a capture the last field is drawn again: the same picture.
        wave.Bitmap = uint32_t(uintptr_t(again.data()));
        wave.CaptureFirst = 0;
        ASSERT_EQ(dll.HpsGetWaveformBitmap(board, &wave), ZAR_OK);
        EXPECT_TRUE(first == again) << "display " << display;
        // Bright trace pixels: green at full strength over the grey graticule.
        int bright = 0;
        for (size_t i = 0; i + 2 < 852u * header.biHeight; i += 3)
            if (first[i + 1] == 255 && first[i] != 255) ++bright;
        EXPECT_GT(bright, 6) << "display " << display;
    }
    // The composite display of the bars: the 75 % white bar's luma with
    // set-up (code 180, 76.9 IRE) on the default settings.
    wave = {0, 0, uint32_t(uintptr_t(&header)), uint32_t(uintptr_t(first.data())), 0, 0, 1};
    ASSERT_EQ(dll.HpsGetWaveformBitmap(board, &wave), ZAR_OK);
    const int row = int(std::lround((180 + 1.7567) * 0.925 * 140 / 219)) + 247 - 196;
    EXPECT_EQ(first[size_t(row) * 852 + 40 * 3 + 1], 255);
}

// Pixels of a pane on a coarse grid that show something other than the
// dialog's face colour, after the whole dialog painted again: a pane that
// keeps no picture shows the face through its frame.
int PaintedPixels(HWND dialog, HWND pane)
{
    InvalidateRect(dialog, nullptr, TRUE);
    RECT r{};
    GetClientRect(pane, &r);
    int painted = 0;
    for (int y = 4; y < r.bottom - 4; y += 16)
        for (int x = 4; x < r.right - 4; x += 16)
            if (user::WindowPixel(pane, x, y) != GetSysColor(COLOR_3DFACE)) ++painted;
    return painted;
}
int GridPixels(HWND pane)
{
    RECT r{};
    GetClientRect(pane, &r);
    return int((r.bottom - 8 + 15) / 16) * int((r.right - 8 + 15) / 16);
}

// A scripted session of the proc-amp dialog (mixer proc amp 0 unless told):
// sliders moved (the luma gain's unless told), "All Lines" and "Single"
// chosen (unless told not to), optionally "Field-2", the panes waited for,
// then OK or Cancel. What the dialog showed, what the board holds and what
// the caller's records hold.
struct DialogSession {
    uint8_t procAmp[10] = {1, 2, 3, 4, 100, 110, 120, 7, 130, 140};
    uint32_t settings[11] = {9999, 0, 3, 0, 0, 1, 0, 0, 0, 0, 0};
    uint32_t target = 0;
    std::vector<std::pair<int, int>> drags = {{1010, 200}};  // slider, position
    bool switchLineModes = true;
    bool chooseField2 = false;
    ZAR_PROC_AMP_WAVEFORM_DLG record{};
    std::string lineShown, lineShownField2, hueLabel, caption;
    int lineControlsEnabledAtOpen = 0;  // of the magnification radios, "HiLite" and the line's edit, slider, spin
    bool zoomDisabledOnAllLines = false, x1OnAllLines = false, x1OnSingle = false, zoomEnabledOnSingle = false;
    bool otherRadiosKept = false, addSetupShown = false, addSetupChecked = false;
    std::vector<int> visibleRows;  // the proc-amp rows whose slider shows
    int panes[4] = {}, grid[4] = {};  // painted pixels of each pane, of so many
    bool pictureShowsBars = false;
    LONG fontHeight = 0;
    std::string fontFace;

    int32_t Run(ZarDll& dll, ZAR_BOARD board, int button)
    {
        record.Words[0] = target;
        record.Words[2] = 1;  // the first values are not sent
        record.ProcAmp = uint32_t(uintptr_t(procAmp));
        record.Word5 = uint32_t(uintptr_t(settings));
        using user::script::Item;
        user::script::SetIdleSteps({
            [&](HWND d) {
                char text[64] = {};
                GetWindowTextA(d, text, sizeof text);
                caption = text;
                lineShown = user::script::Text(Item(d, 1002));
                hueLabel = user::script::Text(Item(d, 1009));
                const int sliders[5] = {1010, 1018, 1022, 1026, 1030};
                for (int row = 0; row < 5; ++row)
                    if (IsWindowVisible(Item(d, sliders[row]))) visibleRows.push_back(row);
                addSetupShown = IsWindowVisible(Item(d, 1016)) != FALSE;
                addSetupChecked = IsDlgButtonChecked(d, 1016) == BST_CHECKED;
                LOGFONTA font{};
                GetObjectA(reinterpret_cast<HGDIOBJ>(SendMessageA(d, WM_GETFONT, 0, 0)), sizeof font, &font);
                fontHeight = font.lfHeight;
                fontFace = font.lfFaceName;
                // Before any round the picture pane shows the frame the
                // dialog opened on: the bars, the second one yellow.
                const COLORREF yellow = user::WindowPixel(Item(d, 1007), 3 * 288 / 14, 120);
                pictureShowsBars = GetRValue(yellow) > 150 && GetGValue(yellow) > 150 && GetBValue(yellow) < 64;
                for (int id : {1017, 1049, 1050, 1051, 1052, 1053, 1035, 1002, 1001, 1008})
                    if (IsWindowEnabled(Item(d, id))) ++lineControlsEnabledAtOpen;
                for (const auto& [slider, position] : drags) user::script::Drag(Item(d, slider), position);
            },
            [&](HWND d) {
                if (!switchLineModes) return;
                user::script::Click(Item(d, 1049));  // x2
                user::script::Click(Item(d, 1048));  // All Lines
                zoomDisabledOnAllLines = !IsWindowEnabled(Item(d, 1049)) && !IsWindowEnabled(Item(d, 1001));
                x1OnAllLines = IsDlgButtonChecked(d, 1017) == BST_CHECKED;
                user::script::Click(Item(d, 1047));  // Single
                x1OnSingle = IsDlgButtonChecked(d, 1017) == BST_CHECKED;
                zoomEnabledOnSingle = IsWindowEnabled(Item(d, 1049)) != FALSE;
                // The sub-mode and scale radios are not the magnification's.
                otherRadiosKept = IsDlgButtonChecked(d, 1036) == BST_CHECKED &&
                                  IsDlgButtonChecked(d, 1041) == BST_CHECKED &&
                                  IsDlgButtonChecked(d, 1040) == BST_CHECKED;
                if (chooseField2) {
                    user::script::Click(Item(d, 1015));
                    lineShownField2 = user::script::Text(Item(d, 1002));
                }
            },
            [&](HWND d) {
                // The worker's rounds (after the slider's five quiet ticks)
                // fill the three displays; each pane paints its picture
                // again when the dialog repaints.
                const int ids[4] = {1004, 1006, 1005, 1007};
                for (int i = 0; i < 4; ++i) grid[i] = GridPixels(Item(d, ids[i]));
                for (int wait = 0; wait < 200; ++wait) {
                    user::script::Pump();
                    bool all = true;
                    for (int i = 0; i < 4; ++i) {
                        panes[i] = PaintedPixels(d, Item(d, ids[i]));
                        all = all && panes[i] == grid[i];
                    }
                    if (all) break;
                    Sleep(30);
                }
                if (button == IDOK && target == 0) user::Snapshot(d, "proc_amp_dialog");
                user::script::Click(Item(d, button));
            },
        });
        const int32_t result = dll.ProcAmpWaveformDlg(board, &record);
        user::script::ClearIdleSteps();
        return result;
    }
};

TEST_F(ZarDllMedia, TheProcAmpDialogSendsEachChangeAndWritesItsRecordsOnOk)
{
    DialogSession session;
    ASSERT_EQ(session.Run(dll, board, IDOK), 1);
    EXPECT_EQ(session.caption, "Waveform/Vector Display");
    // The template's "MS Sans Serif" 8: 11 pixels at 96 dpi.
    EXPECT_EQ(session.fontHeight, -11);
    EXPECT_EQ(session.fontFace, "MS Sans Serif");
    // Line 9999 is outside the field: the dialog opens on line 40, shown
    // as 40 + 21 (the first line of field 1 at 525 lines).
    EXPECT_EQ(session.lineShown, "61");
    EXPECT_EQ(session.hueLabel, "Cb Offset:");
    EXPECT_EQ(session.visibleRows, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(session.lineControlsEnabledAtOpen, 10);
    EXPECT_TRUE(session.addSetupShown);
    EXPECT_TRUE(session.addSetupChecked);
    EXPECT_TRUE(session.zoomDisabledOnAllLines);
    EXPECT_TRUE(session.x1OnAllLines);
    EXPECT_TRUE(session.x1OnSingle);
    EXPECT_TRUE(session.zoomEnabledOnSingle);
    EXPECT_TRUE(session.otherRadiosKept);
    EXPECT_TRUE(session.pictureShowsBars);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(session.panes[i], session.grid[i]) << "pane " << i;
    // Bytes 4, 5, 6, 8, 9 are the dialog's; the others the caller's.
    const uint8_t expected[10] = {1, 2, 3, 4, 200, 110, 120, 7, 130, 140};
    EXPECT_EQ(std::vector<uint8_t>(session.procAmp, session.procAmp + 10), std::vector<uint8_t>(expected, expected + 10));
    const uint32_t settings[11] = {40, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint32_t>(session.settings, session.settings + 11), std::vector<uint32_t>(settings, settings + 11));
    uint8_t board0[10] = {};
    ASSERT_EQ(dll.MixGetProcAmp(board, 0, board0), ZAR_OK);
    EXPECT_EQ(board0[4], 200);
}

TEST_F(ZarDllMedia, CancellingTheProcAmpDialogLeavesTheRecordsAndTheLastValueSent)
{
    DialogSession session;
    ASSERT_EQ(session.Run(dll, board, IDCANCEL), 2);
    const uint8_t unchanged[10] = {1, 2, 3, 4, 100, 110, 120, 7, 130, 140};
    EXPECT_EQ(std::vector<uint8_t>(session.procAmp, session.procAmp + 10), std::vector<uint8_t>(unchanged, unchanged + 10));
    EXPECT_EQ(session.settings[0], 9999u);
    EXPECT_EQ(session.settings[2], 3u);
    uint8_t board0[10] = {};
    ASSERT_EQ(dll.MixGetProcAmp(board, 0, board0), ZAR_OK);
    EXPECT_EQ(board0[4], 200);
}

TEST_F(ZarDllMedia, EachProcAmpRowReachesItsByteOfTheRecordAndOfTheBoard)
{
    DialogSession session;
    // Luma gain, black level, chroma gain, Cb offset, Cr offset.
    session.drags = {{1010, 200}, {1018, 201}, {1022, 202}, {1026, 203}, {1030, 204}};
    session.switchLineModes = false;
    ASSERT_EQ(session.Run(dll, board, IDOK), 1);
    const std::vector<uint8_t> expected = {1, 2, 3, 4, 200, 202, 201, 7, 203, 204};
    EXPECT_EQ(std::vector<uint8_t>(session.procAmp, session.procAmp + 10), expected);
    uint8_t board0[10] = {};
    ASSERT_EQ(dll.MixGetProcAmp(board, 0, board0), ZAR_OK);
    EXPECT_EQ(std::vector<uint8_t>(board0 + 4, board0 + 10), std::vector<uint8_t>(expected.begin() + 4, expected.end()));
}

TEST_F(ZarDllMedia, TheDisplaySettingsOpenWithinTheirRangesAndComeBackOnOk)
{
    struct Case {
        const char* what;
        uint32_t in[11], out[11];
        std::string lineShown;  // field 2 of 525 lines starts at line 20
        int lineControlsEnabled;
        bool addSetup;
    } cases[] = {
        {"every word its own",
         {100, 1, 3, 2, 3, 0, 100, 1, 1, 1, 0},
         {100, 1, 3, 2, 3, 0, 100, 1, 1, 1, 0},
         "120",
         10,
         false},
        // Each word clamped; "All Lines" then forces x1 (the start with it)
        // and clears "HiLite", and greys the line controls.
        {"every word past its range",
         {9999, 7, 9, 9, 9, 1, 999999, 5, 5, 5, 5},
         {40, 1, 0, 2, 3, 1, 0, 1, 1, 0, 1},
         "60",
         0,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DialogSession session;
        std::copy(std::begin(c.in), std::end(c.in), session.settings);
        session.drags.clear();
        session.switchLineModes = false;
        ASSERT_EQ(session.Run(dll, board, IDOK), 1);
        EXPECT_EQ(session.lineShown, c.lineShown);
        EXPECT_EQ(session.lineControlsEnabledAtOpen, c.lineControlsEnabled);
        EXPECT_EQ(session.addSetupChecked, c.addSetup);
        EXPECT_EQ(std::vector<uint32_t>(session.settings, session.settings + 11),
                  std::vector<uint32_t>(std::begin(c.out), std::end(c.out)));
    }
}

// The standard the board opens with, from its parameters key; 0 removes
// the value (525 lines).
void WriteStandard(DWORD standard)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\ZARKD\\Parameters", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    if (standard) RegSetValueExA(key, "Standard", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&standard), sizeof standard);
    else RegDeleteValueA(key, "Standard");
    RegCloseKey(key);
}

TEST_F(ZarDllMedia, TheVideoInputProcAmpOn625LinesShowsThreeRowsAndNumbersItsFields)
{
    dll.DcClose(board);
    board = nullptr;
    FreeLibrary(dll.module);
    dll.module = nullptr;
    WriteStandard(625);
    ASSERT_TRUE(dll.Load(ZARDLL_PATH));
    ASSERT_EQ(dll.DcOpenEx(0, &board), ZAR_OK);
    DialogSession session;
    session.target = 4;
    session.chooseField2 = true;
    const int32_t result = session.Run(dll, board, IDOK);
    uint8_t vin[4] = {};
    const int32_t read = dll.VinGetProcAmp(board, vin);
    // The next tests open on 525 lines again.
    dll.DcClose(board);
    board = nullptr;
    FreeLibrary(dll.module);
    dll.module = nullptr;
    WriteStandard(0);
    ASSERT_TRUE(dll.Load(ZARDLL_PATH));
    ASSERT_EQ(dll.DcOpenEx(0, &board), ZAR_OK);

    ASSERT_EQ(result, 1);
    // Only luma gain, black level and chroma gain; no set-up at 625 lines.
    EXPECT_EQ(session.visibleRows, (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(session.addSetupShown);
    EXPECT_FALSE(session.addSetupChecked);
    // Line 40 of field 1 is line 63, of field 2 line 376.
    EXPECT_EQ(session.lineShown, "63");
    EXPECT_EQ(session.lineShownField2, "376");
    for (int i = 0; i < 4; ++i) EXPECT_EQ(session.panes[i], session.grid[i]) << "pane " << i;
    // OK writes the slider position (not the number shown), field 2, and no
    // set-up; the luma gain went to the video input's byte 0.
    const uint32_t settings[11] = {40, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint32_t>(session.settings, session.settings + 11), std::vector<uint32_t>(settings, settings + 11));
    EXPECT_EQ(session.procAmp[4], 200);
    ASSERT_EQ(read, ZAR_OK);
    EXPECT_EQ(vin[0], 200);
}

TEST_F(ZarDllMedia, AFreeRunningRingFillsAndStopsWithItsOverflowAnswer)
{
    const uint32_t w = 360, h = 243, count = 4;
    std::vector<std::unique_ptr<HostBuffer>> buffers;
    uint32_t list[count];
    for (uint32_t i = 0; i < count; ++i) {
        buffers.push_back(std::make_unique<HostBuffer>(w * h * 4));
        list[i] = buffers.back()->Address();
    }
    HostBuffer status(16);
    ZAR_HPS_CAPTURE_IMAGE r = Still(w, h, 0, 0);
    r.Command = ZAR_HPS_CAPTURE_RING;
    r.Source = 1;
    r.RingCount = count;
    r.RingBuffers = uint32_t(uintptr_t(list));
    r.RingStatus = status.Address();
    r.FreeRunning = 1;
    ASSERT_EQ(dll.HpsCaptureImage(board, &r), ZAR_OK);
    Sleep(200);
    auto* words = reinterpret_cast<volatile uint32_t*>(status.data);
    EXPECT_GT(words[0], 0u) << "buffers filled";
    ZAR_HPS_CAPTURE_IMAGE stop{};
    stop.Command = ZAR_HPS_CAPTURE_RING_STOP;
    stop.Answer = 77;
    ASSERT_EQ(dll.HpsCaptureImage(board, &stop), ZAR_OK);
    EXPECT_LE(stop.Answer, 1u) << "the driver's overflow answer";
    Sleep(100);
    EXPECT_EQ(words[0], 0xFFFFFFFFu) << "the ring has ended";
    // The first buffer holds the bars.
    int rgb[3];
    BarRgb(1, rgb);
    const uint8_t* p = buffers[0]->data + (size_t(20) * w + BarColumn(1, w)) * 4;
    EXPECT_NEAR(p[2], rgb[0], 6);
    EXPECT_NEAR(p[0], rgb[2], 6);
}

// ---- the preview in this process ----

HWND PreviewWindow()
{
    HWND hwnd = CreateWindowExA(0, "STATIC", "", WS_POPUP | WS_VISIBLE, 0, 0, 400, 300, nullptr, nullptr, nullptr,
                                nullptr);
    UpdateWindow(hwnd);
    return hwnd;
}

void SetDisplay(DWORD bits, DWORD red, DWORD green, DWORD blue)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\Display", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    for (auto [name, value] : {std::pair{"BitsPerPixel", bits}, {"RedMask", red}, {"GreenMask", green}, {"BlueMask", blue}})
        RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

ZAR_HPS_CAPTURE_IMAGE PreviewSettings(HWND hwnd, uint32_t renderer)
{
    ZAR_HPS_CAPTURE_IMAGE r = Still(360, 243, 0, 0);
    r.Command = ZAR_HPS_CAPTURE_PREVIEW;
    r.Source = 1;
    r.BottomUp = renderer == 0;  // a DrawDib bitmap is stored bottom row first
    r.Window = uint32_t(uintptr_t(hwnd));
    r.WindowX = 20;
    r.WindowY = 10;
    r.Renderer = renderer;
    return r;
}

TEST_F(ZarDllMedia, ThePreviewDrawsTheScalersPictureInTheWindow)
{
    struct Case {
        const char* what;
        uint32_t renderer;
        DWORD bits, red, green, blue;
        int tolerance;
    } cases[] = {
        {"DrawDib, 24 bits", 0, 32, 0xFF0000, 0xFF00, 0xFF, 4},
        {"DirectDraw, 32 bits", 1, 32, 0xFF0000, 0xFF00, 0xFF, 4},
        {"DirectDraw, 16 bits 5-5-5 (format 3)", 1, 16, 0x7C00, 0x3E0, 0x1F, 10},
        {"DirectDraw, 16 bits, green one bit up (format 4)", 1, 16, 0xF800, 0x7C0, 0x1F, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetDisplay(c.bits, c.red, c.green, c.blue);
        HWND hwnd = PreviewWindow();
        ZAR_HPS_CAPTURE_IMAGE r = PreviewSettings(hwnd, c.renderer);
        ASSERT_EQ(dll.HpsCaptureImage(board, &r), ZAR_OK);
        Sleep(300);  // some fields
        ZAR_HPS_CAPTURE_IMAGE stop{};
        stop.Command = ZAR_HPS_CAPTURE_PREVIEW_STOP;
        ASSERT_EQ(dll.HpsCaptureImage(board, &stop), ZAR_OK);
        for (int bar = 0; bar < 7; ++bar) {
            int rgb[3];
            BarRgb(bar, rgb);
            const COLORREF pixel = user::WindowPixel(hwnd, 20 + BarColumn(bar, 360), 10 + 30);
            EXPECT_NEAR(GetRValue(pixel), rgb[0], c.tolerance) << "bar " << bar;
            EXPECT_NEAR(GetGValue(pixel), rgb[1], c.tolerance) << "bar " << bar;
            EXPECT_NEAR(GetBValue(pixel), rgb[2], c.tolerance) << "bar " << bar;
        }
        DestroyWindow(hwnd);
    }
    SetDisplay(32, 0xFF0000, 0xFF00, 0xFF);
}

TEST_F(ZarDllMedia, APaletteDisplayEndsThePreviewWithItsCode)
{
    uint32_t semaphore = 0;
    ASSERT_EQ(dll.ExInitializeExceptionHandler(board, &semaphore), ZAR_OK);
    ZAR_EXCEPTION_PACKET packet{};
    while (dll.ExGetExceptionPacket(board, &packet) == ZAR_OK) {}
    SetDisplay(8, 0, 0, 0);
    HWND hwnd = PreviewWindow();
    ZAR_HPS_CAPTURE_IMAGE r = PreviewSettings(hwnd, 1);
    ASSERT_EQ(dll.HpsCaptureImage(board, &r), ZAR_OK);
    Sleep(200);
    ASSERT_EQ(dll.ExGetExceptionPacket(board, &packet), ZAR_OK);
    EXPECT_EQ(packet.Kind, 13u);
    EXPECT_EQ(int32_t(packet.Words[0]), -61);
    ZAR_HPS_CAPTURE_IMAGE stop{};
    stop.Command = ZAR_HPS_CAPTURE_PREVIEW_STOP;
    EXPECT_EQ(dll.HpsCaptureImage(board, &stop), ZAR_OK);
    SetDisplay(32, 0xFF0000, 0xFF00, 0xFF);
    DestroyWindow(hwnd);
}

// ---- volume maintenance ----

std::vector<uint8_t> ReadWhole(const std::string& path)
{
    std::vector<uint8_t> out, chunk(64 * 1024);
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << path;
    DWORD got = 0;
    while (ReadFile(h, chunk.data(), DWORD(chunk.size()), &got, nullptr) && got > 0)
        out.insert(out.end(), chunk.begin(), chunk.begin() + got);
    CloseHandle(h);
    return out;
}

int32_t Collect(const char* path, void* context)
{
    static_cast<std::vector<std::string>*>(context)->push_back(path);
    return 1;
}

TEST_F(ZarDllMedia, OptimisingLeavesEveryFileReadingTheSameWithNoRunsOverlapping)
{
    const char volume[] = "P:\\KIV\\Media";
    std::vector<std::string> paths;
    for (int i = 0; i < 4; ++i) paths.push_back(WriteClip("opt" + std::to_string(i) + ".kiv", 3 + i, i));
    // Gaps: the second and the fourth go.
    ASSERT_TRUE(DeleteFileA(paths[1].c_str()));
    ASSERT_TRUE(DeleteFileA(paths[3].c_str()));
    paths = {paths[0], paths[2]};
    std::vector<std::vector<uint8_t>> before;
    for (const std::string& p : paths) before.push_back(ReadWhole(p));

    std::vector<std::string> scanned;
    ZAR_SCAN_MEDIA_FILES scan{volume, Collect, &scanned};
    ASSERT_EQ(dll.ScanMediaFiles(board, &scan), ZAR_OK);
    std::sort(scanned.begin(), scanned.end());
    EXPECT_EQ(scanned, paths);

    ZAR_OPTIMIZE_VOLUME request{0, volume};
    ASSERT_EQ(dll.OptimizeVolume(board, &request), ZAR_OK);
    EXPECT_EQ(dll.OptimizeVolume(board, &request), ZAR_E_DRIVER) << "one run at a time";
    ZAR_OPTIMIZE_PROGRESS progress{};
    for (int i = 0; i < 600 && !progress.Ended; ++i) {
        Sleep(50);
        ASSERT_EQ(dll.QueryOptimizeProgress(board, &progress), ZAR_OK);
    }
    ASSERT_EQ(progress.Ended, 1u);
    EXPECT_EQ(progress.Result, 0);
    EXPECT_GT(progress.Total, 0u);
    EXPECT_EQ(progress.Moved, progress.Total);
    EXPECT_EQ(progress.Done, 100u) << "the file system counts the current move in percent";

    struct Run {
        uint32_t first, length;
        bool data;
    };
    std::vector<Run> runs;
    for (size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(ReadWhole(paths[i]), before[i]) << paths[i];
        ZAR_FILE_LOCATION where{};
        ASSERT_EQ(dll.GetFileLocation(board, paths[i].c_str(), &where), ZAR_OK);
        runs.push_back({where.EntryBlock, where.EntryBlocks, false});
        runs.push_back({where.VideoDataFirst, where.VideoDataBlocks, true});
        runs.push_back({where.VideoTableFirst, where.VideoTableBlocks, false});
    }
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.first < b.first; });
    for (size_t i = 1; i < runs.size(); ++i)
        EXPECT_LE(runs[i - 1].first + runs[i - 1].length, runs[i].first) << "runs overlap";
    // Compacted: the data runs lie back to back from block 1024.
    uint32_t position = 1024;
    for (const Run& r : runs)
        if (r.data) {
            EXPECT_EQ(r.first, position);
            position += r.length;
        }

    // Again: the volume is compact, so nothing but nothing moves.
    ASSERT_EQ(dll.OptimizeVolume(board, &request), ZAR_OK);
    progress = {};
    for (int i = 0; i < 600 && !progress.Ended; ++i) {
        Sleep(50);
        dll.QueryOptimizeProgress(board, &progress);
    }
    EXPECT_EQ(progress.Result, 0);
    EXPECT_EQ(progress.Total, 0u);
    for (const std::string& p : paths) DeleteFileA(p.c_str());
}

TEST_F(ZarDllMedia, MaintenanceCallsCheckTheirRecords)
{
    EXPECT_EQ(dll.QueryOptimizeProgress(board, nullptr), ZAR_E_BAD_ARGUMENT);
    EXPECT_EQ(dll.QueryOptimizeProgress(board, reinterpret_cast<ZAR_OPTIMIZE_PROGRESS*>(0x10)), ZAR_E_BAD_ARGUMENT);
    ZAR_OPTIMIZE_VOLUME missing{0, "P:\\KIV\\NoSuchVolume"};
    EXPECT_EQ(dll.OptimizeVolume(board, &missing), ZAR_E_DRIVER);
    ZAR_OPTIMIZE_VOLUME unreadable{0, reinterpret_cast<const char*>(0x10)};
    EXPECT_EQ(dll.OptimizeVolume(board, &unreadable), ZAR_E_BAD_ARGUMENT);
    std::string tooLong(300, 'a');
    ZAR_OPTIMIZE_VOLUME longPath{0, tooLong.c_str()};
    EXPECT_EQ(dll.OptimizeVolume(board, &longPath), ZAR_E_BAD_ARGUMENT);
    ZAR_FILE_LOCATION where{};
    EXPECT_EQ(dll.GetFileLocation(board, "P:\\KIV\\Media\\Clips\\none.kiv", &where), ZAR_E_DRIVER);
    EXPECT_EQ(dll.GetVolumeSpaceInfoEx(board, nullptr), ZAR_E_DRIVER);
    EXPECT_EQ(dll.AbortOptimizeVolume(nullptr), ZAR_E_BAD_HANDLE);

    HANDLE folder = CreateFileA("P:\\KIV\\Media", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(folder, INVALID_HANDLE_VALUE);
    ZAR_VOLUME_SPACE_INFO space{};
    space.Handle = uint32_t(uintptr_t(folder));
    EXPECT_EQ(dll.GetVolumeSpaceInfoEx(board, &space), ZAR_OK);
    EXPECT_GT(space.AllocatorBlocks, 1024u);
    CloseHandle(folder);
}

// ---- the export of a take of a moving picture ----

// The input's picture moves 40 samples a frame; its frames differ along
// every line, so a field tells which frame it came from.
constexpr int kMovingFrames = 12, kMovingStep = 40;

// Which of the input's frames the exported lines of one parity (0: the
// frame's even lines) show, by the mean luma difference against each
// frame's field of that parity, and how far off the best is. The reading
// is of the exported bytes against the input's own fields: it shares no
// code with the capture.
struct FieldMatch {
    int frame = -1;
    double difference = 1e9;
};
FieldMatch MatchExportedField(const std::vector<uint8_t>& uyvy, uint32_t stride, uint32_t lines, int parity)
{
    const sim::VideoFeed& feed = hardware.boards[0]->VideoIn();
    constexpr int W = sim::VideoGeometry::kWidth;
    FieldMatch best;
    for (int k = 0; k < kMovingFrames; ++k) {
        const sim::VideoField& field = feed.Field(uint64_t(2 * k + parity));
        double sum = 0;
        int count = 0;
        for (uint32_t y = 3; 2 * y + 1 < lines && y < uint32_t(field.Lines()); y += 7)
            for (int x = 1; x < W; x += 5, ++count)
                sum += std::abs(int(uyvy[size_t(2 * y + parity) * stride + 2 * size_t(x) + 1]) - int(field.Y()[y * W + x]));
        if (count > 0 && sum / count < best.difference) best = {k, sum / count};
    }
    return best;
}

// Combing read off the exported luma: neighbouring lines (one from each
// field) against lines two apart (one field). Near 1 or below for one
// moment of the picture; a pairing one field off shows several times that.
double ExportedCombing(const std::vector<uint8_t>& uyvy, uint32_t stride, uint32_t lines)
{
    auto luma = [&](uint32_t y, int x) { return int(uyvy[size_t(y) * stride + 2 * size_t(x) + 1]); };
    double across = 0, within = 0;
    for (uint32_t y = 1; y + 1 < lines; ++y)
        for (int x = 0; x < sim::VideoGeometry::kWidth; x += 3) {
            across += std::abs(luma(y, x) - luma(y - 1, x));
            within += std::abs(luma(y + 1, x) - luma(y - 1, x));
        }
    return within == 0 ? 1e9 : across / within;
}

struct ExportedFrames {
    std::vector<std::vector<uint8_t>> frames;
    ZAR_HPS_EXPORT_FRAME geometry{};
};
int32_t OnExportedFrame(uint32_t context, const void* image, ZAR_HPS_EXPORT_FRAME* frame)
{
    auto& seen = *reinterpret_cast<ExportedFrames*>(uintptr_t(context));
    const auto* bytes = static_cast<const uint8_t*>(image);
    seen.frames.emplace_back(bytes, bytes + frame->Bytes);
    seen.geometry = *frame;
    return 0;
}

// A take of the moving picture exported frame by frame: every exported
// frame holds the two fields of one frame of the take (no combing), the
// frames follow the take's one by one, and the first is the frame the
// export starts at, as scrubbing the take shows it. Ranges starting on
// either field of a frame.
TEST_F(ZarDllMedia, EveryExportedFrameOfAMovingTakeIsOneFrameOfIt)
{
    constexpr uint32_t kTakeFields = 40;
    sim::VideoFeed& feed = hardware.boards[0]->VideoIn();
    ASSERT_TRUE(RunBetweenFields([&feed] { feed.UseMovingTestPattern(kMovingFrames, kMovingStep); }));
    CreateDirectoryA("P:\\KIV\\Media\\Clips", nullptr);
    const char path[] = "P:\\KIV\\Media\\Clips\\moving-take.kiv";
    ZAR_CLIP_ITEM_CREATE create{};
    create.Path = uint32_t(uintptr_t(path));
    create.Frames = kTakeFields;
    create.FillRate = 60 * 30720;
    create.Flags = ZAR_CLIP_CREATE_RESERVE;
    ASSERT_EQ(dll.PlyCreateClipItem(board, &create), ZAR_OK);
    ZAR_RECORD_ITEM record{};
    record.Command = ZAR_RECORD_START;
    record.Video = create.FillItem;
    record.DataRate = create.FillRate;
    record.Out = kTakeFields;
    ASSERT_EQ(dll.PlyRecordItem(board, &record), ZAR_OK);
    dll.DereferenceObject(create.FillItem);
    // Until the record has its fields, however long the host takes.
    ZAR_RECORD_STATUS status{};
    for (int waited = 0; waited < 600; ++waited) {
        ASSERT_EQ(dll.PlyGetRecordStatus(board, &status), ZAR_OK);
        if (status.Fields >= kTakeFields && !status.VideoRecording) break;
        Sleep(100);
    }
    ZAR_RECORD_ITEM stop{};
    stop.Command = ZAR_RECORD_STOP;
    dll.PlyRecordItem(board, &stop);
    ASSERT_GE(status.Fields, kTakeFields);

    ZAR_CLIP_ITEM_OPEN open{};
    open.Path = uint32_t(uintptr_t(path));
    ASSERT_EQ(dll.PlyOpenClipItem(board, &open), ZAR_OK);
    uint32_t stream = 0;
    ASSERT_EQ(dll.PlyCreateClipStream(board, &stream), ZAR_OK);
    ZAR_STREAM_ITEM entry{stream, open.Item, 0};
    ASSERT_EQ(dll.PlyClipStreamInsertItem(board, &entry), ZAR_OK);
    dll.DereferenceObject(open.Item);

    // The take's first frame as the board shows it when scrubbed there.
    ZAR_SCRUB_STREAMS scrub{};
    scrub.ClipStream[0] = stream;
    ASSERT_EQ(dll.PlyScrubStreams(board, &scrub), ZAR_OK);
    Sleep(200);
    sim::VideoField shown;
    ASSERT_TRUE(RunBetweenFields([&] { shown = hardware.boards[0]->VideoOut().Field(0, 0); }));
    dll.PlyStopStreams(board, 0);
    int takeStart = -1;
    double nearest = 1e9;
    for (int k = 0; k < kMovingFrames; ++k) {
        const double psnr = sim::Psnr(shown, feed.Field(uint64_t(2 * k)));
        if (takeStart < 0 || -psnr < nearest) takeStart = k, nearest = -psnr;
    }
    ASSERT_GE(-nearest, 30.0) << "the scrubbed first field is a field of the input";

    HANDLE ready = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    const struct {
        uint32_t first, end;
    } ranges[] = {{0, 20}, {9, 24}};
    for (const auto& range : ranges) {
        SCOPED_TRACE("fields " + std::to_string(range.first) + "-" + std::to_string(range.end));
        ExportedFrames seen;
        ZAR_HPS_EXPORT r{};
        r.FirstField = range.first;
        r.EndField = range.end;
        r.StartField = range.first;
        r.CueMode = ZAR_CUE_MODE_NORMAL;
        r.CueStreams[0] = stream;
        r.CaptureReadyEvent = uint32_t(uintptr_t(ready));
        r.ExportFlags = ZAR_HPS_EXPORT_UYVY;
        r.Frame = OnExportedFrame;
        r.Context = uint32_t(uintptr_t(&seen));
        ASSERT_EQ(dll.HpsExport(board, &r), ZAR_OK);
        const uint32_t count = range.end / 2 - range.first / 2;
        ASSERT_EQ(seen.frames.size(), count);
        const uint32_t stride = seen.geometry.Stride, lines = seen.geometry.Height;
        for (uint32_t i = 0; i < count; ++i) {
            SCOPED_TRACE("exported frame " + std::to_string(i));
            const FieldMatch even = MatchExportedField(seen.frames[i], stride, lines, 0);
            const FieldMatch odd = MatchExportedField(seen.frames[i], stride, lines, 1);
            EXPECT_LT(even.difference, 4.0);
            EXPECT_LT(odd.difference, 4.0);
            EXPECT_EQ(even.frame, odd.frame) << "the frame's two fields come from two frames of the take";
            EXPECT_EQ(even.frame, (takeStart + int(range.first / 2 + i)) % kMovingFrames);
            EXPECT_LT(ExportedCombing(seen.frames[i], stride, lines), 1.5);
        }
    }
    CloseHandle(ready);
    dll.DereferenceObject(stream);
    ASSERT_TRUE(RunBetweenFields([&feed] { feed.UseTestPattern(); }));
}

}  // namespace

// Every line of a still is written, whatever its height: an odd height
// puts its extra line in one field. The buffer is poisoned first; no byte
// of it may keep the poison, and the last line shows the bars as the line
// above it does, in either orientation.
TEST_F(ZarDllMedia, AStillWritesEveryLineAtAnyHeight)
{
    struct Case {
        uint32_t width, height, format, bottomUp;
    } cases[] = {{360, 243, ZAR_HPS_FORMAT_BGRA, 0}, {360, 243, ZAR_HPS_FORMAT_BGR, 0},
                 {360, 243, ZAR_HPS_FORMAT_UYVY, 0}, {100, 17, ZAR_HPS_FORMAT_BGRA, 0},
                 {100, 99, ZAR_HPS_FORMAT_BGR, 1},   {720, 485, ZAR_HPS_FORMAT_BGRA, 1},
                 {720, 486, ZAR_HPS_FORMAT_BGRA, 0}, {64, 16, ZAR_HPS_FORMAT_UYVY, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " format " << c.format << " bottom-up "
                                        << c.bottomUp);
        ZAR_HPS_CAPTURE_IMAGE r = Still(c.width, c.height, c.format, 0);
        r.BottomUp = c.bottomUp;
        const uint32_t bytes = uint32_t(dll.HpsCaptureQuery(&r, ZAR_HPS_QUERY_IMAGE_SIZE));
        const uint32_t stride = uint32_t(dll.HpsCaptureQuery(&r, ZAR_HPS_QUERY_STRIDE));
        const uint32_t pixel = uint32_t(dll.HpsCaptureQuery(&r, ZAR_HPS_QUERY_BYTES_PER_PIXEL));
        ASSERT_EQ(bytes, stride * c.height);
        HostBuffer image(bytes + 64);
        std::memset(image.data, 0xA7, bytes + 64);
        r.ImageBuffer = image.Address();
        ASSERT_EQ(dll.HpsCaptureImage(board, &r), ZAR_OK);
        // 0xA7 is no colour of the bars in any format, so a line still
        // holding it in its first pixels was never written.
        for (uint32_t line = 0; line < c.height; ++line) {
            const uint8_t* p = image.data + size_t(line) * stride;
            bool poisoned = true;
            for (uint32_t b = 0; b < 4 * pixel; ++b) poisoned = poisoned && p[b] == 0xA7;
            ASSERT_FALSE(poisoned) << "line " << line << " of " << c.height << " never written";
        }
        for (uint32_t b = 0; b < 64; ++b) ASSERT_EQ(image.data[bytes + b], 0xA7) << "written past the image";
        // The picture's top (bars) is at the buffer's end when bottom-up:
        // the two rows at the buffer's far end hold the same bar colour.
        const size_t last = size_t(c.height - 1) * stride, before = size_t(c.height - 2) * stride;
        const uint32_t x = (BarColumn(0, int(c.width)) & ~1u) * pixel;
        for (uint32_t b = 0; b < pixel; ++b)
            EXPECT_NEAR(image.data[last + x + b], image.data[before + x + b], 6) << "byte " << b;
    }
}

// ZARKD's scaled capture: the scaler words over widths, heights, standards
// and crops, the prefilter and the scaler proc amp as tables, and the two
// scaler codes on a simulated board.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "tests/drivers/board/zarkd_ioctl_machine.h"

namespace {

ZAR_HPS_CAPTURE_REQUEST Request(ULONG width, ULONG height, ULONG fields = 1, ULONG crop = 0, ULONG top = 0,
                                ULONG order = 1)
{
    ZAR_HPS_CAPTURE_REQUEST r{};
    r.Fields = fields;
    r.FieldOrder = order;
    r.HorizontalCrop = crop;
    r.TopCrop = top;
    r.Width = width;
    r.Height = height;
    return r;
}

TEST(HpsScaler, FiveWordsOverWidthsHeightsStandardsAndCrops)
{
    const ZAR_HPS_GEOMETRY ntsc{525, 243, FALSE}, pal{625, 288, FALSE}, hdcam{525, 243, TRUE};
    struct Case {
        const char* what;
        ZAR_HPS_GEOMETRY g;
        ZAR_HPS_CAPTURE_REQUEST r;
        ULONG ctrl, vScale, vGain, hPrescale, hScale;
        ULONG topApplied, selection;
    } cases[] = {
        {"full width: no prescale, unity fine scale", ntsc, Request(720, 243), 0x8000, 0, 0x000000FF, 0x00020000,
         0x8040007B, 0, 0},
        {"half width: exactly half is not below half", ntsc, Request(360, 243), 0x8000, 0, 0x440000FF, 0x10040202,
         0x0040107B, 0, 4},
        {"just below half", ntsc, Request(359, 243), 0x8000, 0, 0x330000FF, 0x10040202, 0x0040307B, 0, 3},
        {"wider than the source", ntsc, Request(1280, 243), 0x8000, 0, 0x000000FF, 0x00020000, 0x0024107B, 0, 0},
        {"crop rounded up to even", ntsc, Request(702, 243, 1, 9), 0x8000, 0, 0x000000FF, 0x00020000, 0x80400085, 0,
         0},
        {"625 lines, top crop limited to the room left", pal, Request(720, 240, 1, 0, 96), 0x1E000, 0,
         0x000000FF, 0x00020000, 0x80400081, 48, 0},
        {"both fields: half the height a field", ntsc, Request(720, 486, 3), 0x8000, 0, 0x000000FF, 0x00020000,
         0x8040007B, 0, 0},
        {"24 fps mode 1 moves the start", hdcam, Request(720, 243), 0x8000, 0, 0x000000FF, 0x00020000, 0x80400151, 0,
         0},
        {"interpolation", ntsc, Request(720, 200), 0x8000, 0x1AA00D26, 0x000000FF, 0x00020000, 0x8040007B, 0, 0},
        {"interpolation, field order 2 swaps", ntsc, Request(720, 200, 1, 0, 0, 2), 0x8000, 0x1AA0131A, 0x000000FF,
         0x00020000, 0x8040007B, 0, 0},
        {"accumulation", ntsc, Request(720, 100), 0x8000, 0xCAE0A64C, 0x00010102, 0x00020000, 0x8040007B, 0, 0},
    };
    for (const Case& c : cases) {
        ZAR_HPS_SCALER s{};
        ZAR_HPS_CAPTURE_REQUEST r = c.r;
        ULONG w[5];
        ZarHpsScaleWords(&c.g, &s, &r, w);
        EXPECT_EQ(w[ZAR_HPS_W_CTRL], c.ctrl) << c.what;
        EXPECT_EQ(w[ZAR_HPS_W_V_SCALE], c.vScale) << c.what;
        EXPECT_EQ(w[ZAR_HPS_W_V_GAIN], c.vGain) << c.what;
        EXPECT_EQ(w[ZAR_HPS_W_H_PRESCALE], c.hPrescale) << c.what;
        EXPECT_EQ(w[ZAR_HPS_W_H_SCALE], c.hScale) << c.what;
        EXPECT_EQ(r.TopCrop, c.topApplied) << c.what;
        EXPECT_EQ(s.PreFilterSelection, c.selection) << c.what;
        EXPECT_EQ(s.LastVerticalGain, c.vGain) << c.what;
    }
}

TEST(HpsScaler, PrefilterModesAndProcAmp)
{
    struct Filter {
        ULONG mode, selection, gain, result;
    } filters[] = {
        {0, 4, 0x000000FF, 0x440000FF}, {0, 3, 0xFF0000FF, 0x330000FF}, {1, 4, 0x440000FF, 0x000000FF},
        {2, 0, 0x00010102, 0xFE010102}, {7, 2, 0x000000FF, 0x220000FF},
    };
    for (const Filter& f : filters) {
        ZAR_HPS_SCALER s{};
        s.PreFilterMode = f.mode;
        s.PreFilterSelection = f.selection;
        EXPECT_EQ(ZarHpsDeterminePreFilter(&s, f.gain), f.result) << f.mode << " " << f.selection;
    }

    struct Amp {
        ULONG brightness, contrast, saturation, mode, word;
    } amps[] = {
        {128, 64, 64, 0, 0x80400040}, {128, 0, 64, 0, 0x10000040},   {128, 100, 64, 2, 0xBF720049},
        {128, 120, 64, 2, 0xE27F0049}, {250, 127, 0, 0, 0xFF7F0000}, {0, 0, 0, 0, 0x00000000},
        // Values past 32 bits in the computation clamp at the top, not the bottom.
        {0, 0x02000000, 0, 0, 0xFF000000}, {0xFFFFFFFF, 64, 0, 0, 0xFF400000}, {0, 0x40000000, 0, 2, 0xFF7F0000},
    };
    for (const Amp& a : amps) {
        ZAR_HPS_SCALER s{};
        s.Brightness = a.brightness;
        s.Contrast = a.contrast;
        s.Saturation = a.saturation;
        s.PreFilterMode = a.mode;
        EXPECT_EQ(ZarHpsProcAmpWord(&s), a.word) << a.brightness << " " << a.contrast << " " << a.mode;
    }
}

class ZarkdHps : public ZarkdIoctlMachine {
protected:
    sim::Board& Board() { return *built_.boards[0]; }
};

TEST_F(ZarkdHps, ScalerCodesReachTheBridge)
{
    ULONG amps[3] = {100, 128, 64};
    ASSERT_EQ(Send(IOCTL_ZAR_HPS_SET_PROC_AMPS, amps, 12, nullptr, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(Board().Bridge().Written(ZAR_HPS_BCS_CTRL), 0xBF640040u);
    ULONG mode = 2;
    ASSERT_EQ(Send(IOCTL_ZAR_HPS_SET_PRE_FILTER, &mode, 4, nullptr, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(Board().Bridge().Written(ZAR_HPS_V_GAIN) >> 24, 0xFEu);
    EXPECT_EQ(Board().Bridge().Written(ZAR_HPS_BCS_CTRL), 0xBF720049u);
}

}  // namespace

namespace {

// ---- the capture channel on the virtual clock ----

class ZarkdCapture : public ZarkdIoctlMachine {
protected:
    void SetUp() override
    {
        ZarkdIoctlMachine::SetUp();
        if (HasFatalFailure()) return;
        ULONG io[4] = {0, 0, 0, 0};
        ASSERT_EQ(Send(IOCTL_ZAR_FLEX_DOWNLOAD, io, sizeof(io), io, sizeof(io)).status, STATUS_SUCCESS);
        ASSERT_EQ(Send(IOCTL_ZAR_POST_FPGA_INIT, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
        ext_->VinMonitorPaused = TRUE;
        WaitQueuesIdle();
    }
    sim::Board& Board() { return *built_.boards[0]; }

    static ZAR_HPS_CAPTURE_REQUEST Still(void* buffer, ULONG size, ULONG fields = 1, ULONG width = 360, ULONG height = 243)
    {
        ZAR_HPS_CAPTURE_REQUEST r = Request(width, height, fields);
        r.BufferAddress = ULONG(reinterpret_cast<ULONG_PTR>(buffer));
        r.BufferSize = size;
        r.Contrast = 64;
        r.Brightness = 128;
        r.Saturation = 64;
        return r;
    }
    // Sends without waiting; the request's OVERLAPPED is the last one.
    NTSTATUS Start(ZAR_HPS_CAPTURE_REQUEST* r)
    {
        return Send(IOCTL_ZAR_HPS_CAPTURE, r, sizeof(*r), r, sizeof(*r), false).status;
    }
    bool Done() { return overlapped_.back().Internal != ULONG_PTR(STATUS_PENDING); }
    void RunFields(uint64_t fields)
    {
        uint64_t target = Board().Clock().FieldCount() + fields;
        while (Board().Clock().FieldCount() < target) nt::ClockRunFor(1000000);
        nt::ClockRunUntilIdle();
    }
    void RunToParity(int parity)
    {
        do RunFields(1);
        while (Board().Clock().Parity() != parity);
    }

    // The input field 'field' scaled to w x h the nearest way, as BGRA,
    // through a BT.601 studio-range conversion in floating point.
    std::vector<uint8_t> Expected(uint64_t field, int w, int h)
    {
        const sim::VideoField& f = Board().VideoIn().Field(field);
        std::vector<uint8_t> out(size_t(w) * h * 4);
        const int L = f.Geometry().activeLines;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                int sx = x * 720 / w, sy = y * L / h;
                double Y = f.Y()[sy * 720 + sx] - 16.0, cb = f.Cb()[sy * 360 + sx / 2] - 128.0,
                       cr = f.Cr()[sy * 360 + sx / 2] - 128.0;
                auto clamp = [](double v) { return uint8_t(std::min(255.0, std::max(0.0, v + 0.5))); };
                uint8_t* o = &out[(size_t(y) * w + x) * 4];
                o[0] = clamp(1.164 * Y + 2.018 * cb);
                o[1] = clamp(1.164 * Y - 0.813 * cr - 0.392 * cb);
                o[2] = clamp(1.164 * Y + 1.596 * cr);
                o[3] = 255;
            }
        return out;
    }
    static int MaxDifference(const std::vector<uint8_t>& a, const uint8_t* b)
    {
        int most = 0;
        for (size_t i = 0; i < a.size(); ++i) most = std::max(most, std::abs(int(a[i]) - int(b[i])));
        return most;
    }
};

TEST_F(ZarkdCapture, RequestsOutsideTheTableAreRefused)
{
    std::vector<uint8_t> buffer(720 * 576 * 4);
    struct Case {
        const char* what;
        void (*edit)(ZAR_HPS_CAPTURE_REQUEST&);
        NTSTATUS status;
    } cases[] = {
        {"fields 4", [](ZAR_HPS_CAPTURE_REQUEST& r) { r.Fields = 4; }, STATUS_INVALID_DEVICE_REQUEST},
        {"width 15", [](ZAR_HPS_CAPTURE_REQUEST& r) { r.Width = 15; }, STATUS_INVALID_DEVICE_REQUEST},
        {"one field of 244 lines", [](ZAR_HPS_CAPTURE_REQUEST& r) { r.Height = 244; }, STATUS_INVALID_DEVICE_REQUEST},
        {"crop 97", [](ZAR_HPS_CAPTURE_REQUEST& r) { r.HorizontalCrop = 97; }, STATUS_INVALID_DEVICE_REQUEST},
        {"format 5", [](ZAR_HPS_CAPTURE_REQUEST& r) { r.PixelFormat = 5; }, STATUS_INVALID_DEVICE_REQUEST},
        {"buffer one byte short", [](ZAR_HPS_CAPTURE_REQUEST& r) { r.BufferSize = 360 * 4 * 243 - 1; },
         STATUS_INVALID_DEVICE_REQUEST},
        {"continuous with pitch 0", [](ZAR_HPS_CAPTURE_REQUEST& r) { r.Kind = 1; r.Pitch = 0; },
         STATUS_INVALID_DEVICE_REQUEST},
        {"continuous with pitch 1442", [](ZAR_HPS_CAPTURE_REQUEST& r) { r.Kind = 1; r.Pitch = 1442; },
         STATUS_INVALID_DEVICE_REQUEST},
        // A pitch below one line's 1,440 bytes: the lines would overlap and
        // the last one run past the buffer (bottom-up past its start).
        {"continuous with a pitch below a line, top-down",
         [](ZAR_HPS_CAPTURE_REQUEST& r) { r.Kind = 1; r.Pitch = 1436; }, STATUS_INVALID_DEVICE_REQUEST},
        {"continuous with a pitch below a line, bottom-up",
         [](ZAR_HPS_CAPTURE_REQUEST& r) { r.Kind = 1; r.Pitch = 4; r.BottomUp = 1; r.Height = 16; r.BufferSize = 64; },
         STATUS_INVALID_DEVICE_REQUEST},
        {"continuous in three bytes a pixel with a pitch below a line",
         [](ZAR_HPS_CAPTURE_REQUEST& r) { r.Kind = 1; r.PixelFormat = 1; r.Pitch = 1076; },
         STATUS_INVALID_DEVICE_REQUEST},
        {"ring of 3", [](ZAR_HPS_CAPTURE_REQUEST& r) { r.RingCount = 3; }, STATUS_UNSUCCESSFUL},
        {"ring of 64", [](ZAR_HPS_CAPTURE_REQUEST& r) { r.RingCount = 64; }, STATUS_UNSUCCESSFUL},
        {"ring address array unreadable", [](ZAR_HPS_CAPTURE_REQUEST& r) { r.RingCount = 2; r.RingAddresses = 16; },
         STATUS_ACCESS_VIOLATION},
        {"re-arm without a ring", [](ZAR_HPS_CAPTURE_REQUEST& r) { r.Kind = 5; }, STATUS_INVALID_DEVICE_REQUEST},
        {"ring stop without a ring", [](ZAR_HPS_CAPTURE_REQUEST& r) { r.Kind = 4; }, STATUS_SUCCESS},
        {"continuous stop with none running", [](ZAR_HPS_CAPTURE_REQUEST& r) { r.Kind = 2; }, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        ZAR_HPS_CAPTURE_REQUEST r = Still(buffer.data(), ULONG(buffer.size()));
        c.edit(r);
        Result res = Send(IOCTL_ZAR_HPS_CAPTURE, &r, sizeof(r), &r, sizeof(r));
        EXPECT_EQ(res.status, c.status) << c.what;
    }
    // Order 0 comes back as the board's default.
    ZAR_HPS_CAPTURE_REQUEST r = Still(buffer.data(), ULONG(buffer.size()));
    r.FieldOrder = 0;
    ASSERT_EQ(Send(IOCTL_ZAR_HPS_CAPTURE, &r, sizeof(r), &r, sizeof(r)).status, STATUS_SUCCESS);
    EXPECT_EQ(r.FieldOrder, 2u);
}

TEST_F(ZarkdCapture, SingleFieldCaptureEndsByParityAndHoldsTheScaledInput)
{
    struct Case {
        int startParity;
        uint64_t fields;  // field starts until the request completes
    } cases[] = {{1, 2}, {0, 3}};
    for (const Case& c : cases) {
        std::vector<uint8_t> buffer(360 * 243 * 4, 0xEE);
        ZAR_HPS_CAPTURE_REQUEST r = Still(buffer.data(), ULONG(buffer.size()));
        RunToParity(c.startParity);
        ASSERT_EQ(Start(&r), STATUS_PENDING);
        uint64_t begun = Board().Clock().FieldCount();
        while (!Done() && Board().Clock().FieldCount() < begun + 10) RunFields(1);
        ASSERT_TRUE(Done());
        EXPECT_EQ(Board().Clock().FieldCount() - begun, c.fields) << "started on parity " << c.startParity;
        EXPECT_EQ(NTSTATUS(overlapped_.back().Internal), STATUS_SUCCESS);
        // A parity-1 field (odd field numbers), scaled to 360 x 243.
        EXPECT_LE(MaxDifference(Expected(1, 360, 243), buffer.data()), 2) << "started on parity " << c.startParity;
        EXPECT_EQ(ext_->Hps.Current, nullptr);
    }
}

// A picture's orientation and field order: a frame takes each field on
// every other line, field order 1 putting the first field (parity 1) on
// the top line and order 2 the second; a bottom-up capture is the same
// picture turned upside down, for one field and for a frame alike.
TEST_F(ZarkdCapture, FramesInterleaveTheirFieldsByOrderAndBottomUpTurnsThePictureOver)
{
    constexpr int W = 360, kFieldLines = 243;
    const std::vector<uint8_t> first = Expected(1, W, kFieldLines), second = Expected(2, W, kFieldLines);
    const size_t lineBytes = size_t(W) * 4;
    ASSERT_GT(MaxDifference(first, second.data()), 16) << "the input's two fields must differ to tell them apart";
    struct Case {
        ULONG fields, order, bottomUp;
    } cases[] = {{3, 1, 0}, {3, 2, 0}, {3, 1, 1}, {3, 2, 1}, {1, 1, 1}, {2, 1, 0}, {2, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "fields " << c.fields << " order " << c.order << " bottom-up "
                                        << c.bottomUp);
        // The picture top-down, line by line from the fields, then turned over when asked.
        std::vector<const uint8_t*> lines;
        if (c.fields == 3) {
            const std::vector<uint8_t>& top = c.order == 1 ? first : second;
            const std::vector<uint8_t>& bottom = c.order == 1 ? second : first;
            for (int k = 0; k < kFieldLines; ++k) {
                lines.push_back(&top[k * lineBytes]);
                lines.push_back(&bottom[k * lineBytes]);
            }
        } else {
            const std::vector<uint8_t>& field = c.fields == 1 ? first : second;
            for (int k = 0; k < kFieldLines; ++k) lines.push_back(&field[k * lineBytes]);
        }
        if (c.bottomUp) std::reverse(lines.begin(), lines.end());
        std::vector<uint8_t> expected;
        for (const uint8_t* line : lines) expected.insert(expected.end(), line, line + lineBytes);

        std::vector<uint8_t> buffer(expected.size(), 0xEE);
        ZAR_HPS_CAPTURE_REQUEST r =
            Still(buffer.data(), ULONG(buffer.size()), c.fields, W, ULONG(lines.size()));
        r.FieldOrder = c.order;
        r.BottomUp = c.bottomUp;
        ASSERT_EQ(Send(IOCTL_ZAR_HPS_CAPTURE, &r, sizeof(r), &r, sizeof(r)).status, STATUS_SUCCESS);
        EXPECT_LE(MaxDifference(expected, buffer.data()), 2);
    }
}

TEST_F(ZarkdCapture, EightBufferRingFillsHoldsThePlayEngineAndResumes)
{
    constexpr ULONG kBytes = 360 * 243 * 4;
    std::vector<std::vector<uint8_t>> buffers(8, std::vector<uint8_t>(kBytes, 0xEE));
    ULONG addresses[8];
    for (int i = 0; i < 8; ++i) addresses[i] = ULONG(reinterpret_cast<ULONG_PTR>(buffers[i].data()));
    volatile LONG status[4] = {7, 7, 7, 7};
    ZAR_HPS_CAPTURE_REQUEST r = Still(nullptr, kBytes);
    r.RingCount = 8;
    r.RingAddresses = ULONG(reinterpret_cast<ULONG_PTR>(addresses));
    r.RingStatus = ULONG(reinterpret_cast<ULONG_PTR>(status));
    ASSERT_EQ(Send(IOCTL_ZAR_HPS_CAPTURE, &r, sizeof(r), &r, sizeof(r)).status, STATUS_SUCCESS);
    EXPECT_EQ(status[0], 0);
    EXPECT_EQ(status[1], 0);
    RunToParity(1);
    RunFields(4);
    EXPECT_EQ(status[0], 0) << "waits for the play engine's go";
    ext_->Hps.RingFlags |= ZAR_HPS_RING_GO;  // the play position reached the start + 2

    struct Frame {
        LONG filled;
        bool full, held;
        LONG consume;  // what the caller has consumed after the frame
    } frames[] = {
        {1, false, false, 0}, {2, false, false, 0}, {3, false, false, 0}, {4, true, false, 0},  // 4 behind: full
        {5, true, true, 0},   {5, true, true, 1},   {5, false, true, 1},  {5, false, false, 1},  // held until 4 behind
        {6, true, false, 5},  {7, true, true, 5},   {7, false, true, 5},  {7, false, false, 7},
        {8, false, false, 8},
    };
    RunToParity(1);  // the go flag is seen here
    for (size_t i = 0; i < std::size(frames); ++i) {
        RunToParity(1);
        const Frame& f = frames[i];
        EXPECT_EQ(status[0], f.filled) << "frame " << i;
        EXPECT_EQ(bool(ext_->Hps.RingFlags & ZAR_HPS_RING_FULL), f.full) << "frame " << i;
        EXPECT_EQ(bool(ext_->Hps.RingFlags & ZAR_HPS_RING_PLAY_HELD), f.held) << "frame " << i;
        status[1] = f.consume;
    }
    // Every buffer the ring filled holds the scaled input.
    for (int i = 0; i < 6; ++i) EXPECT_LE(MaxDifference(Expected(1, 360, 243), buffers[i].data()), 2) << i;

    ZAR_HPS_CAPTURE_REQUEST stop = r;
    stop.Kind = 4;
    ASSERT_EQ(Send(IOCTL_ZAR_HPS_CAPTURE, &stop, sizeof(stop), &stop, sizeof(stop)).status, STATUS_SUCCESS);
    EXPECT_EQ(status[0], -1);
    EXPECT_FALSE(ext_->HpsCircularRunning);
    EXPECT_EQ(ext_->Hps.RingCount, 0u);
}

TEST_F(ZarkdCapture, SmallRingsFillOnlyWhenTheCallerFallsBehind)
{
    struct Case {
        ULONG count;
        LONG fullAtLag;
    } cases[] = {{2, 2}, {4, 2}, {16, 12}};
    for (const Case& c : cases) {
        constexpr ULONG kBytes = 64 * 16 * 4;
        std::vector<std::vector<uint8_t>> buffers(c.count, std::vector<uint8_t>(kBytes));
        std::vector<ULONG> addresses(c.count);
        for (ULONG i = 0; i < c.count; ++i) addresses[i] = ULONG(reinterpret_cast<ULONG_PTR>(buffers[i].data()));
        volatile LONG status[4] = {};
        ZAR_HPS_CAPTURE_REQUEST r = Still(nullptr, kBytes, 1, 64, 16);
        r.RingCount = c.count;
        r.RingAddresses = ULONG(reinterpret_cast<ULONG_PTR>(addresses.data()));
        r.RingStatus = ULONG(reinterpret_cast<ULONG_PTR>(status));
        ASSERT_EQ(Send(IOCTL_ZAR_HPS_CAPTURE, &r, sizeof(r), &r, sizeof(r)).status, STATUS_SUCCESS);
        ext_->Hps.RingFlags |= ZAR_HPS_RING_GO;
        RunToParity(1);
        // A caller that takes each buffer as it is filled never fills the ring.
        for (int frame = 0; frame < 6; ++frame) {
            RunToParity(1);
            EXPECT_FALSE(ext_->Hps.RingFlags & ZAR_HPS_RING_FULL) << c.count << " frame " << frame;
            status[1] = status[0];
        }
        // One that stops taking them fills it at the high-water mark.
        LONG taken = status[1];
        for (int frame = 0; frame < 40 && !(ext_->Hps.RingFlags & ZAR_HPS_RING_FULL); ++frame) RunToParity(1);
        EXPECT_TRUE(ext_->Hps.RingFlags & ZAR_HPS_RING_FULL) << c.count;
        EXPECT_EQ(status[0] - taken, c.fullAtLag) << c.count;
        ZAR_HPS_CAPTURE_REQUEST stop = r;
        stop.Kind = 4;
        ASSERT_EQ(Send(IOCTL_ZAR_HPS_CAPTURE, &stop, sizeof(stop), &stop, sizeof(stop)).status, STATUS_SUCCESS);
    }
}

// A free-running ring fills without the play engine's go, from the frame
// after its request (here one that comes in a parity-0 field, which a
// capture of parity-1 fields would have left its first buffer without),
// counts the frames it drops while the caller is 4 behind, and each overflow
// the bridge reports.
TEST_F(ZarkdCapture, FreeRunningRingDropsFramesWhileFullAndCountsOverflows)
{
    constexpr ULONG kBytes = 64 * 16 * 4;
    std::vector<std::vector<uint8_t>> buffers(8, std::vector<uint8_t>(kBytes));
    ULONG addresses[8];
    for (int i = 0; i < 8; ++i) addresses[i] = ULONG(reinterpret_cast<ULONG_PTR>(buffers[i].data()));
    volatile LONG status[4] = {};
    ZAR_HPS_CAPTURE_REQUEST r = Still(nullptr, kBytes, 1, 64, 16);
    r.RingCount = 8;
    r.RingAddresses = ULONG(reinterpret_cast<ULONG_PTR>(addresses));
    r.RingStatus = ULONG(reinterpret_cast<ULONG_PTR>(status));
    r.FreeRunning = 1;
    RunToParity(0);
    ASSERT_EQ(Send(IOCTL_ZAR_HPS_CAPTURE, &r, sizeof(r), &r, sizeof(r)).status, STATUS_SUCCESS);
    RunToParity(1);
    EXPECT_EQ(status[0], 0) << "starts filling at the next frame";

    struct Frame {
        bool overflow;  // reported with the frame's field
        LONG filled, dropped, overflows;
        LONG consume;   // what the caller has consumed after the frame
    } frames[] = {
        {false, 1, 0, 0, 0}, {false, 2, 0, 0, 0}, {false, 3, 0, 0, 0}, {false, 4, 0, 0, 0},  // 4 behind
        {false, 4, 1, 0, 0}, {true, 4, 2, 1, 0},  {false, 4, 3, 1, 2},                        // dropped while full
        {false, 5, 3, 1, 2}, {false, 6, 3, 1, 2}, {true, 6, 4, 2, 6},  {false, 7, 4, 2, 7},
    };
    for (size_t i = 0; i < std::size(frames); ++i) {
        const Frame& f = frames[i];
        if (f.overflow) Board().Capture().InjectOverflow();
        RunToParity(1);
        EXPECT_EQ(status[0], f.filled) << "frame " << i;
        EXPECT_EQ(status[3], f.dropped) << "frame " << i;
        EXPECT_EQ(status[2], f.overflows) << "frame " << i;
        if (i == 0) {
            EXPECT_LE(MaxDifference(Expected(1, 64, 16), buffers[0].data()), 2) << "the first buffer";
        }
        status[1] = f.consume;
    }
    ZAR_HPS_CAPTURE_REQUEST stop = r;
    stop.Kind = 4;
    ASSERT_EQ(Send(IOCTL_ZAR_HPS_CAPTURE, &stop, sizeof(stop), &stop, sizeof(stop)).status, STATUS_SUCCESS);
    EXPECT_EQ(status[0], -1);
}

// A ring asked to stop at the first overflow stops there and keeps its
// buffers; a re-arm starts it over from the first buffer at the next go,
// and the buffers it fills then hold the input again.
TEST_F(ZarkdCapture, RingStoppedByAnOverflowIsRearmedAndFillsAgain)
{
    constexpr ULONG kBytes = 360 * 243 * 4;
    std::vector<std::vector<uint8_t>> buffers(4, std::vector<uint8_t>(kBytes, 0xEE));
    ULONG addresses[4];
    for (int i = 0; i < 4; ++i) addresses[i] = ULONG(reinterpret_cast<ULONG_PTR>(buffers[i].data()));
    volatile LONG status[4] = {};
    ZAR_HPS_CAPTURE_REQUEST r = Still(nullptr, kBytes);
    r.RingCount = 4;
    r.RingAddresses = ULONG(reinterpret_cast<ULONG_PTR>(addresses));
    r.RingStatus = ULONG(reinterpret_cast<ULONG_PTR>(status));
    r.Overflow = 1;
    ASSERT_EQ(Send(IOCTL_ZAR_HPS_CAPTURE, &r, sizeof(r), &r, sizeof(r)).status, STATUS_SUCCESS);
    ZAR_HPS_CAPTURE_REQUEST rearm = r;
    rearm.Kind = 5;
    rearm.StartPosition = 40;
    EXPECT_EQ(Send(IOCTL_ZAR_HPS_CAPTURE, &rearm, sizeof(rearm), &rearm, sizeof(rearm)).status, STATUS_UNSUCCESSFUL)
        << "a running ring is not re-armed";
    ext_->Hps.RingFlags |= ZAR_HPS_RING_GO;
    RunToParity(1);
    for (int frame = 0; frame < 3; ++frame) {
        RunToParity(1);
        status[1] = status[0];
    }
    ASSERT_EQ(status[0], 3);
    Board().Capture().InjectOverflow();
    RunToParity(1);
    EXPECT_EQ(status[2], 1);
    EXPECT_EQ(status[0], 3) << "no advance past the overflow";
    for (auto& b : buffers) std::fill(b.begin(), b.end(), 0xEE);
    RunFields(6);
    EXPECT_EQ(status[0], 3);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(buffers[i][0], 0xEE) << "buffer " << i << " written while stopped";

    ASSERT_EQ(Send(IOCTL_ZAR_HPS_CAPTURE, &rearm, sizeof(rearm), &rearm, sizeof(rearm)).status, STATUS_SUCCESS);
    EXPECT_EQ(status[0], 0);
    EXPECT_EQ(status[2], 0);
    EXPECT_EQ(ext_->Hps.StartPosition, 40u);
    RunFields(4);
    EXPECT_EQ(status[0], 0) << "waits for the go again";
    ext_->Hps.RingFlags |= ZAR_HPS_RING_GO;
    RunToParity(1);
    for (int frame = 0; frame < 3; ++frame) {
        RunToParity(1);
        status[1] = status[0];
    }
    EXPECT_EQ(status[0], 3);
    for (int i = 1; i < 3; ++i) EXPECT_LE(MaxDifference(Expected(1, 360, 243), buffers[i].data()), 2) << "buffer " << i;

    ZAR_HPS_CAPTURE_REQUEST stop = r;
    stop.Kind = 4;
    ASSERT_EQ(Send(IOCTL_ZAR_HPS_CAPTURE, &stop, sizeof(stop), &stop, sizeof(stop)).status, STATUS_SUCCESS);
    EXPECT_EQ(status[0], -1);
}

// The ring's status block lies wherever the caller put it, 4-aligned or
// not: at each byte offset the driver zeroes words 0-2, counts the frames it
// fills, drops and sees overflow into words 0, 3 and 2, follows the caller's
// consumed count in word 1, ends with -1, and leaves the bytes around the
// block alone. The words are read here as the caller reads them, four
// little-endian bytes.
TEST_F(ZarkdCapture, RingStatusBlockAtEveryByteOffset)
{
    constexpr ULONG kBytes = 64 * 16 * 4;
    std::vector<std::vector<uint8_t>> buffers(8, std::vector<uint8_t>(kBytes));
    ULONG addresses[8];
    for (int i = 0; i < 8; ++i) addresses[i] = ULONG(reinterpret_cast<ULONG_PTR>(buffers[i].data()));
    alignas(8) uint8_t memory[40];
    constexpr uint8_t kGuard = 0xA5;

    struct Frame {
        bool overflow;  // reported with the frame's field
        LONG filled, dropped, overflows;
        LONG consume;   // what the caller has consumed after the frame
    } frames[] = {
        {false, 1, 0, 0, 0}, {false, 2, 0, 0, 0}, {false, 3, 0, 0, 0}, {false, 4, 0, 0, 0},  // 4 behind
        {true, 4, 1, 1, 3},  {false, 5, 1, 1, 3}, {false, 6, 1, 1, 3}, {false, 7, 1, 1, 3},
        {true, 7, 2, 2, 7},  {false, 8, 2, 2, 8},
    };
    for (size_t offset = 0; offset < 8; ++offset) {
        SCOPED_TRACE("status block at byte offset " + std::to_string(offset));
        uint8_t* block = memory + offset;
        auto word = [&](int w) {
            return LONG(ULONG(block[4 * w]) | ULONG(block[4 * w + 1]) << 8 | ULONG(block[4 * w + 2]) << 16 |
                        ULONG(block[4 * w + 3]) << 24);
        };
        auto setWord = [&](int w, ULONG v) {
            for (int b = 0; b < 4; ++b) block[4 * w + b] = uint8_t(v >> (8 * b));
        };
        std::fill(std::begin(memory), std::end(memory), kGuard);
        setWord(0, 0x11223344);
        setWord(1, 0x55667788);
        setWord(2, 0x99AABBCC);
        setWord(3, 0);

        ZAR_HPS_CAPTURE_REQUEST r = Still(nullptr, kBytes, 1, 64, 16);
        r.RingCount = 8;
        r.RingAddresses = ULONG(reinterpret_cast<ULONG_PTR>(addresses));
        r.RingStatus = ULONG(reinterpret_cast<ULONG_PTR>(block));
        r.FreeRunning = 1;
        RunToParity(0);
        ASSERT_EQ(Send(IOCTL_ZAR_HPS_CAPTURE, &r, sizeof(r), &r, sizeof(r)).status, STATUS_SUCCESS);
        EXPECT_EQ(word(0), 0);
        EXPECT_EQ(word(1), 0);
        EXPECT_EQ(word(2), 0);
        RunToParity(1);
        for (size_t i = 0; i < std::size(frames); ++i) {
            const Frame& f = frames[i];
            if (f.overflow) Board().Capture().InjectOverflow();
            RunToParity(1);
            EXPECT_EQ(word(0), f.filled) << "frame " << i;
            EXPECT_EQ(word(3), f.dropped) << "frame " << i;
            EXPECT_EQ(word(2), f.overflows) << "frame " << i;
            EXPECT_EQ(word(1), LONG(i == 0 ? 0 : frames[i - 1].consume)) << "the caller's word is left alone";
            setWord(1, ULONG(f.consume));
        }
        ZAR_HPS_CAPTURE_REQUEST stop = r;
        stop.Kind = 4;
        ASSERT_EQ(Send(IOCTL_ZAR_HPS_CAPTURE, &stop, sizeof(stop), &stop, sizeof(stop)).status, STATUS_SUCCESS);
        EXPECT_EQ(word(0), -1);
        EXPECT_EQ(word(3), frames[std::size(frames) - 1].dropped);
        for (size_t b = 0; b < sizeof(memory); ++b) {
            if (b < offset || b >= offset + 16) {
                EXPECT_EQ(memory[b], kGuard) << "byte " << b << " outside the block";
            }
        }
    }
    // The channel serves a plain still afterwards.
    std::vector<uint8_t> still(360 * 243 * 4, 0xEE);
    ZAR_HPS_CAPTURE_REQUEST r = Still(still.data(), ULONG(still.size()));
    ASSERT_EQ(Send(IOCTL_ZAR_HPS_CAPTURE, &r, sizeof(r), &r, sizeof(r)).status, STATUS_SUCCESS);
    EXPECT_LE(MaxDifference(Expected(1, 360, 243), still.data()), 2);
}

// A status block that ends a page or crosses into the next one: its words
// count as anywhere else, the caller's word is read across the boundary,
// and nothing beside the block is written.
TEST_F(ZarkdCapture, RingStatusBlockAcrossAPageEnd)
{
    constexpr ULONG kBytes = 64 * 16 * 4;
    std::vector<std::vector<uint8_t>> buffers(4, std::vector<uint8_t>(kBytes));
    ULONG addresses[4];
    for (int i = 0; i < 4; ++i) addresses[i] = ULONG(reinterpret_cast<ULONG_PTR>(buffers[i].data()));
    std::vector<uint8_t> pages(3 * PAGE_SIZE);
    uint8_t* pageEnd = reinterpret_cast<uint8_t*>((reinterpret_cast<ULONG_PTR>(pages.data()) + 2 * PAGE_SIZE - 1) &
                                                  ~ULONG_PTR(PAGE_SIZE - 1));
    constexpr uint8_t kGuard = 0x5A;
    // Bytes of the block before the page's end: 16 ends it; fewer cross it,
    // at each alignment, one word split 3/1, 2/2 or 1/3.
    for (size_t before : {16, 15, 14, 13, 12, 10, 7, 5, 1}) {
        SCOPED_TRACE("block with " + std::to_string(before) + " bytes before the page's end");
        std::fill(pages.begin(), pages.end(), kGuard);
        uint8_t* block = pageEnd - before;
        auto word = [&](int w) {
            return LONG(ULONG(block[4 * w]) | ULONG(block[4 * w + 1]) << 8 | ULONG(block[4 * w + 2]) << 16 |
                        ULONG(block[4 * w + 3]) << 24);
        };
        auto setWord = [&](int w, ULONG v) {
            for (int b = 0; b < 4; ++b) block[4 * w + b] = uint8_t(v >> (8 * b));
        };
        setWord(3, 0);
        ZAR_HPS_CAPTURE_REQUEST r = Still(nullptr, kBytes, 1, 64, 16);
        r.RingCount = 4;
        r.RingAddresses = ULONG(reinterpret_cast<ULONG_PTR>(addresses));
        r.RingStatus = ULONG(reinterpret_cast<ULONG_PTR>(block));
        r.FreeRunning = 1;
        RunToParity(0);
        ASSERT_EQ(Send(IOCTL_ZAR_HPS_CAPTURE, &r, sizeof(r), &r, sizeof(r)).status, STATUS_SUCCESS);
        EXPECT_EQ(word(0), 0);
        EXPECT_EQ(word(1), 0);
        EXPECT_EQ(word(2), 0);
        RunToParity(1);
        // With 4 buffers the ring fills while the caller is less than 2
        // behind (the least high-water mark), else drops the frame.
        LONG filled = 0, dropped = 0;
        for (int frame = 0; frame < 8; ++frame) {
            const LONG consumed = frame < 4 ? 0 : filled;  // the caller falls behind, then catches up
            setWord(1, ULONG(consumed) | (frame == 5 ? 0x01000000u : 0u));  // a big jump across bytes once
            RunToParity(1);
            const LONG lag = LONG(ULONG(filled) - (ULONG(consumed) | (frame == 5 ? 0x01000000u : 0u)));
            if (lag < 2) ++filled; else ++dropped;
            EXPECT_EQ(word(0), filled) << "frame " << frame;
            EXPECT_EQ(word(3), dropped) << "frame " << frame;
        }
        ZAR_HPS_CAPTURE_REQUEST stop = r;
        stop.Kind = 4;
        ASSERT_EQ(Send(IOCTL_ZAR_HPS_CAPTURE, &stop, sizeof(stop), &stop, sizeof(stop)).status, STATUS_SUCCESS);
        EXPECT_EQ(word(0), -1);
        for (size_t b = 0; b < pages.size(); ++b) {
            const uint8_t* at = pages.data() + b;
            if (at < block || at >= block + 16) {
                ASSERT_EQ(pages[b], kGuard) << "byte " << (at - block) << " from the block";
            }
        }
    }
    std::vector<uint8_t> still(360 * 243 * 4, 0xEE);
    ZAR_HPS_CAPTURE_REQUEST r = Still(still.data(), ULONG(still.size()));
    ASSERT_EQ(Send(IOCTL_ZAR_HPS_CAPTURE, &r, sizeof(r), &r, sizeof(r)).status, STATUS_SUCCESS);
    EXPECT_LE(MaxDifference(Expected(1, 360, 243), still.data()), 2);
}

// A handle that closes with a capture running takes the capture with it:
// the ring an export started ends (its buffers released, word 0 at -1) and
// the preview's continuous capture stops, neither writing into the closed
// handle's memory again, while a third user's stills, between and after,
// are captured whole.
TEST_F(ZarkdCapture, ACapturesOwnerClosingEndsItAndAnotherUserCapturesOn)
{
    auto open = [] {
        return CreateFileA("\\\\.\\KIVZAR0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    };
    auto sendOn = [](HANDLE h, ZAR_HPS_CAPTURE_REQUEST* r) {
        OVERLAPPED ov{};
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD bytes = 0;
        if (!DeviceIoControl(h, IOCTL_ZAR_HPS_CAPTURE, r, sizeof(*r), r, sizeof(*r), &bytes, &ov) &&
            GetLastError() == ERROR_IO_PENDING)
            WaitForSingleObject(ov.hEvent, INFINITE);
        CloseHandle(ov.hEvent);
        return NTSTATUS(ov.Internal);
    };
    auto stillIsWhole = [&](const char* when) {
        std::vector<uint8_t> still(360 * 243 * 4, 0xEE);
        ZAR_HPS_CAPTURE_REQUEST r = Still(still.data(), ULONG(still.size()));
        ASSERT_EQ(Send(IOCTL_ZAR_HPS_CAPTURE, &r, sizeof(r), &r, sizeof(r)).status, STATUS_SUCCESS) << when;
        EXPECT_LE(MaxDifference(Expected(1, 360, 243), still.data()), 2) << when;
    };
    auto untouched = [](const std::vector<uint8_t>& b) {
        return std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0xEE; });
    };

    // The export's ring.
    HANDLE exporter = open();
    ASSERT_NE(exporter, INVALID_HANDLE_VALUE);
    constexpr ULONG kBytes = 64 * 16 * 4;
    std::vector<std::vector<uint8_t>> buffers(4, std::vector<uint8_t>(kBytes, 0xEE));
    ULONG addresses[4];
    for (int i = 0; i < 4; ++i) addresses[i] = ULONG(reinterpret_cast<ULONG_PTR>(buffers[i].data()));
    volatile LONG status[4] = {};
    ZAR_HPS_CAPTURE_REQUEST ring = Still(nullptr, kBytes, 1, 64, 16);
    ring.RingCount = 4;
    ring.RingAddresses = ULONG(reinterpret_cast<ULONG_PTR>(addresses));
    ring.RingStatus = ULONG(reinterpret_cast<ULONG_PTR>(status));
    ASSERT_EQ(sendOn(exporter, &ring), STATUS_SUCCESS);
    ext_->Hps.RingFlags |= ZAR_HPS_RING_GO;
    RunToParity(1);
    for (int frame = 0; frame < 2; ++frame) {
        RunToParity(1);
        status[1] = status[0];
    }
    ASSERT_EQ(status[0], 2);
    CloseHandle(exporter);
    EXPECT_EQ(status[0], -1) << "the ring ended";
    EXPECT_FALSE(ext_->HpsCircularRunning);
    EXPECT_EQ(ext_->Hps.RingCount, 0u);
    for (auto& b : buffers) std::fill(b.begin(), b.end(), 0xEE);
    RunFields(6);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(untouched(buffers[i])) << "ring buffer " << i << " written after the close";
    stillIsWhole("after the ring's owner closed");

    // The preview's continuous capture.
    HANDLE preview = open();
    ASSERT_NE(preview, INVALID_HANDLE_VALUE);
    std::vector<uint8_t> picture(180 * 120 * 4, 0xEE);
    ZAR_HPS_CAPTURE_REQUEST cont = Still(picture.data(), ULONG(picture.size()), 1, 180, 120);
    cont.Kind = 1;
    cont.Pitch = 180 * 4;
    ASSERT_EQ(sendOn(preview, &cont), STATUS_SUCCESS);
    RunFields(4);
    EXPECT_LE(MaxDifference(Expected(1, 180, 120), picture.data()), 2);
    stillIsWhole("while the preview runs");
    RunFields(4);
    EXPECT_EQ(ULONG(ext_->CaptureState), ULONG(ZAR_HPS_CONTINUOUS)) << "the preview resumed after the still";
    CloseHandle(preview);
    EXPECT_FALSE(ext_->Hps.Continuous);
    std::fill(picture.begin(), picture.end(), 0xEE);
    RunFields(6);
    EXPECT_TRUE(untouched(picture)) << "the preview's buffer written after the close";
    stillIsWhole("after the preview's owner closed");
}

// A capture whose buffer is over the channel's 4 MB is answered with
// success and nothing captured: a single image, a continuous capture and a
// ring start alike leave the channel as they found it (no ring left
// holding its buffers and answering every capture with nothing, no
// preview running), so the next still is captured.
TEST_F(ZarkdCapture, ABufferOverFourMegabytesCapturesNothingAndLeavesTheChannelFree)
{
    constexpr ULONG kTooLarge = 0x400001;
    struct Case {
        const char* what;
        ULONG kind, ringCount;
    } cases[] = {{"single image", 0, 0}, {"continuous", 1, 0}, {"ring of two", 0, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::vector<uint8_t>> buffers(c.ringCount ? c.ringCount : 1, std::vector<uint8_t>(kTooLarge, 0xEE));
        ULONG addresses[2] = {};
        for (size_t i = 0; i < buffers.size(); ++i) addresses[i] = ULONG(reinterpret_cast<ULONG_PTR>(buffers[i].data()));
        volatile LONG status[4] = {};
        ZAR_HPS_CAPTURE_REQUEST r = Still(c.ringCount ? nullptr : buffers[0].data(), kTooLarge);
        r.Kind = c.kind;
        r.Pitch = c.kind == 1 ? 360 * 4 : 0;
        r.RingCount = c.ringCount;
        r.RingAddresses = ULONG(reinterpret_cast<ULONG_PTR>(addresses));
        r.RingStatus = ULONG(reinterpret_cast<ULONG_PTR>(status));
        EXPECT_EQ(Send(IOCTL_ZAR_HPS_CAPTURE, &r, sizeof(r), &r, sizeof(r)).status, STATUS_SUCCESS);
        ext_->Hps.RingFlags |= c.ringCount ? ZAR_HPS_RING_GO : 0;
        RunFields(6);
        for (size_t i = 0; i < buffers.size(); ++i)
            EXPECT_TRUE(std::all_of(buffers[i].begin(), buffers[i].end(), [](uint8_t v) { return v == 0xEE; }))
                << "buffer " << i << " written";
        if (c.ringCount) {
            EXPECT_EQ(status[0], -1) << "the ring tells its caller it ended";
        }
        EXPECT_FALSE(ext_->Hps.RingFlags & ZAR_HPS_RING_RUNNING);
        EXPECT_EQ(ext_->Hps.RingCount, 0u);
        EXPECT_FALSE(ext_->HpsCircularRunning);
        EXPECT_FALSE(ext_->Hps.Continuous);
        EXPECT_EQ(ext_->Hps.Current, nullptr);

        std::vector<uint8_t> still(360 * 243 * 4, 0xEE);
        ZAR_HPS_CAPTURE_REQUEST next = Still(still.data(), ULONG(still.size()));
        ASSERT_EQ(Send(IOCTL_ZAR_HPS_CAPTURE, &next, sizeof(next), &next, sizeof(next)).status, STATUS_SUCCESS);
        EXPECT_LE(MaxDifference(Expected(1, 360, 243), still.data()), 2) << "the next still";
    }
}

// An export's ring started while the preview runs takes the channel from
// the preview as a still does: its buffers fill with the input, and once
// the ring stops the preview resumes by itself.
TEST_F(ZarkdCapture, ARingPreemptsThePreviewWhichResumesWhenTheRingStops)
{
    std::vector<uint8_t> preview(180 * 120 * 4, 0xEE);
    ZAR_HPS_CAPTURE_REQUEST cont = Still(preview.data(), ULONG(preview.size()), 1, 180, 120);
    cont.Kind = 1;
    cont.Pitch = 180 * 4;
    ASSERT_EQ(Send(IOCTL_ZAR_HPS_CAPTURE, &cont, sizeof(cont), &cont, sizeof(cont)).status, STATUS_SUCCESS);
    RunFields(4);
    ASSERT_EQ(ULONG(ext_->CaptureState), ULONG(ZAR_HPS_CONTINUOUS));

    constexpr ULONG kBytes = 64 * 16 * 4;
    std::vector<std::vector<uint8_t>> buffers(4, std::vector<uint8_t>(kBytes, 0xEE));
    ULONG addresses[4];
    for (int i = 0; i < 4; ++i) addresses[i] = ULONG(reinterpret_cast<ULONG_PTR>(buffers[i].data()));
    volatile LONG status[4] = {};
    ZAR_HPS_CAPTURE_REQUEST ring = Still(nullptr, kBytes, 1, 64, 16);
    ring.RingCount = 4;
    ring.RingAddresses = ULONG(reinterpret_cast<ULONG_PTR>(addresses));
    ring.RingStatus = ULONG(reinterpret_cast<ULONG_PTR>(status));
    ASSERT_EQ(Send(IOCTL_ZAR_HPS_CAPTURE, &ring, sizeof(ring), &ring, sizeof(ring)).status, STATUS_SUCCESS);
    ext_->Hps.RingFlags |= ZAR_HPS_RING_GO;
    RunToParity(1);
    for (int frame = 0; frame < 3; ++frame) {
        RunToParity(1);
        status[1] = status[0];
    }
    EXPECT_EQ(status[0], 3);
    for (int i = 0; i < 2; ++i) EXPECT_LE(MaxDifference(Expected(1, 64, 16), buffers[i].data()), 2) << "buffer " << i;
    std::fill(preview.begin(), preview.end(), 0xEE);
    RunToParity(1);
    EXPECT_EQ(preview[0], 0xEE) << "the preview waits while the ring runs";

    ZAR_HPS_CAPTURE_REQUEST stop = ring;
    stop.Kind = 4;
    ASSERT_EQ(Send(IOCTL_ZAR_HPS_CAPTURE, &stop, sizeof(stop), &stop, sizeof(stop)).status, STATUS_SUCCESS);
    EXPECT_EQ(status[0], -1);
    RunFields(4);
    EXPECT_EQ(ULONG(ext_->CaptureState), ULONG(ZAR_HPS_CONTINUOUS)) << "resumed without a request";
    std::fill(preview.begin(), preview.end(), 0xEE);
    RunFields(4);
    EXPECT_LE(MaxDifference(Expected(1, 180, 120), preview.data()), 2) << "the preview after the ring";

    ZAR_HPS_CAPTURE_REQUEST end = cont;
    end.Kind = 2;
    ASSERT_EQ(Send(IOCTL_ZAR_HPS_CAPTURE, &end, sizeof(end), &end, sizeof(end)).status, STATUS_SUCCESS);
    EXPECT_FALSE(ext_->Hps.Continuous);
}

// A still that cannot start while the preview runs captures nothing and
// leaves the preview running into its own buffer, and its stop ends it.
TEST_F(ZarkdCapture, AStillThatCannotStartLeavesThePreviewRunning)
{
    std::vector<uint8_t> preview(180 * 120 * 4, 0xEE);
    ZAR_HPS_CAPTURE_REQUEST cont = Still(preview.data(), ULONG(preview.size()), 1, 180, 120);
    cont.Kind = 1;
    cont.Pitch = 180 * 4;
    ASSERT_EQ(Send(IOCTL_ZAR_HPS_CAPTURE, &cont, sizeof(cont), &cont, sizeof(cont)).status, STATUS_SUCCESS);
    RunFields(4);
    std::vector<uint8_t> big(0x400001, 0xEE);
    ZAR_HPS_CAPTURE_REQUEST r = Still(big.data(), ULONG(big.size()));
    ASSERT_EQ(Send(IOCTL_ZAR_HPS_CAPTURE, &r, sizeof(r), &r, sizeof(r)).status, STATUS_SUCCESS);
    RunFields(4);
    EXPECT_TRUE(std::all_of(big.begin(), big.end(), [](uint8_t v) { return v == 0xEE; }));
    EXPECT_EQ(ULONG(ext_->CaptureState), ULONG(ZAR_HPS_CONTINUOUS));
    std::fill(preview.begin(), preview.end(), 0xEE);
    RunFields(4);
    EXPECT_LE(MaxDifference(Expected(1, 180, 120), preview.data()), 2) << "the preview runs on";
    ZAR_HPS_CAPTURE_REQUEST stop = cont;
    stop.Kind = 2;
    ASSERT_EQ(Send(IOCTL_ZAR_HPS_CAPTURE, &stop, sizeof(stop), &stop, sizeof(stop)).status, STATUS_SUCCESS);
    EXPECT_FALSE(ext_->Hps.Continuous);
    std::fill(preview.begin(), preview.end(), 0xEE);
    RunFields(4);
    EXPECT_TRUE(std::all_of(preview.begin(), preview.end(), [](uint8_t v) { return v == 0xEE; })) << "stopped";
    EXPECT_EQ(ext_->Hps.ContinuousMapBase, nullptr);
}

// A preview stopped, or its handle closed, while an export's ring has
// pre-empted it stays stopped: the ring runs on and fills, and when the
// ring ends the preview does not come back into the memory its owner gave
// up; another user's still is captured after.
TEST_F(ZarkdCapture, APreviewStoppedUnderARingStaysStoppedAndTheRingRunsOn)
{
    auto open = [] {
        return CreateFileA("\\\\.\\KIVZAR0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    };
    auto sendOn = [](HANDLE h, ZAR_HPS_CAPTURE_REQUEST* r) {
        OVERLAPPED ov{};
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD bytes = 0;
        if (!DeviceIoControl(h, IOCTL_ZAR_HPS_CAPTURE, r, sizeof(*r), r, sizeof(*r), &bytes, &ov) &&
            GetLastError() == ERROR_IO_PENDING)
            WaitForSingleObject(ov.hEvent, INFINITE);
        CloseHandle(ov.hEvent);
        return NTSTATUS(ov.Internal);
    };
    auto untouched = [](const std::vector<uint8_t>& b) {
        return std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0xEE; });
    };
    for (bool byClose : {false, true}) {
        SCOPED_TRACE(byClose ? "the preview's handle closed" : "the preview stopped");
        HANDLE previewer = open(), exporter = open();
        ASSERT_NE(previewer, INVALID_HANDLE_VALUE);
        ASSERT_NE(exporter, INVALID_HANDLE_VALUE);
        std::vector<uint8_t> preview(180 * 120 * 4, 0xEE);
        ZAR_HPS_CAPTURE_REQUEST cont = Still(preview.data(), ULONG(preview.size()), 1, 180, 120);
        cont.Kind = 1;
        cont.Pitch = 180 * 4;
        ASSERT_EQ(sendOn(previewer, &cont), STATUS_SUCCESS);
        RunFields(4);

        constexpr ULONG kBytes = 64 * 16 * 4;
        std::vector<std::vector<uint8_t>> buffers(4, std::vector<uint8_t>(kBytes, 0xEE));
        ULONG addresses[4];
        for (int i = 0; i < 4; ++i) addresses[i] = ULONG(reinterpret_cast<ULONG_PTR>(buffers[i].data()));
        volatile LONG status[4] = {};
        ZAR_HPS_CAPTURE_REQUEST ring = Still(nullptr, kBytes, 1, 64, 16);
        ring.RingCount = 4;
        ring.RingAddresses = ULONG(reinterpret_cast<ULONG_PTR>(addresses));
        ring.RingStatus = ULONG(reinterpret_cast<ULONG_PTR>(status));
        ASSERT_EQ(sendOn(exporter, &ring), STATUS_SUCCESS);
        ext_->Hps.RingFlags |= ZAR_HPS_RING_GO;
        RunToParity(1);
        RunToParity(1);
        status[1] = status[0];

        if (byClose) {
            CloseHandle(previewer);
        } else {
            ZAR_HPS_CAPTURE_REQUEST stop = cont;
            stop.Kind = 2;
            EXPECT_EQ(sendOn(previewer, &stop), STATUS_SUCCESS);
        }
        std::fill(preview.begin(), preview.end(), 0xEE);
        const LONG before = status[0];
        for (int frame = 0; frame < 3; ++frame) {
            RunToParity(1);
            status[1] = status[0];
        }
        EXPECT_EQ(status[0], before + 3) << "the ring runs on";
        for (auto& b : buffers) std::fill(b.begin(), b.end(), 0xEE);
        RunToParity(1);
        status[1] = status[0];
        bool filled = false;
        for (auto& b : buffers) filled = filled || MaxDifference(Expected(1, 64, 16), b.data()) <= 2;
        EXPECT_TRUE(filled) << "a ring buffer holds the input";

        ZAR_HPS_CAPTURE_REQUEST stopRing = ring;
        stopRing.Kind = 4;
        ASSERT_EQ(sendOn(exporter, &stopRing), STATUS_SUCCESS);
        EXPECT_EQ(status[0], -1);
        RunFields(6);
        EXPECT_FALSE(ext_->Hps.Continuous) << "the preview is not resumed";
        EXPECT_TRUE(untouched(preview)) << "the preview's memory written after its stop";
        EXPECT_EQ(ext_->HpsCaptureOwner, nullptr);

        std::vector<uint8_t> still(360 * 243 * 4, 0xEE);
        ZAR_HPS_CAPTURE_REQUEST r = Still(still.data(), ULONG(still.size()));
        ASSERT_EQ(Send(IOCTL_ZAR_HPS_CAPTURE, &r, sizeof(r), &r, sizeof(r)).status, STATUS_SUCCESS);
        EXPECT_LE(MaxDifference(Expected(1, 360, 243), still.data()), 2) << "the next still";
        if (!byClose) CloseHandle(previewer);
        CloseHandle(exporter);
    }
}

TEST_F(ZarkdCapture, StillPreemptsTheContinuousCaptureWhichResumesByItself)
{
    std::vector<uint8_t> preview(180 * 120 * 4, 0xEE), still(360 * 243 * 4, 0xEE);
    ZAR_HPS_CAPTURE_REQUEST cont = Still(preview.data(), ULONG(preview.size()), 1, 180, 120);
    cont.Kind = 1;
    cont.Pitch = 180 * 4;
    ASSERT_EQ(Send(IOCTL_ZAR_HPS_CAPTURE, &cont, sizeof(cont), &cont, sizeof(cont)).status, STATUS_SUCCESS);
    RunFields(4);
    EXPECT_EQ(ULONG(ext_->CaptureState), ULONG(ZAR_HPS_CONTINUOUS));
    EXPECT_LE(MaxDifference(Expected(1, 180, 120), preview.data()), 2);

    ZAR_HPS_CAPTURE_REQUEST r = Still(still.data(), ULONG(still.size()));
    ASSERT_EQ(Send(IOCTL_ZAR_HPS_CAPTURE, &r, sizeof(r), &r, sizeof(r)).status, STATUS_SUCCESS);
    EXPECT_LE(MaxDifference(Expected(1, 360, 243), still.data()), 2);
    RunFields(4);
    EXPECT_EQ(ULONG(ext_->CaptureState), ULONG(ZAR_HPS_CONTINUOUS)) << "resumed without a request";
    std::fill(preview.begin(), preview.end(), 0xEE);
    RunFields(4);
    EXPECT_LE(MaxDifference(Expected(1, 180, 120), preview.data()), 2);

    ZAR_HPS_CAPTURE_REQUEST stop = cont;
    stop.Kind = 2;
    ASSERT_EQ(Send(IOCTL_ZAR_HPS_CAPTURE, &stop, sizeof(stop), &stop, sizeof(stop)).status, STATUS_SUCCESS);
    EXPECT_FALSE(ext_->Hps.Continuous);
    std::fill(preview.begin(), preview.end(), 0xEE);
    RunFields(4);
    EXPECT_EQ(preview[0], 0xEE) << "nothing written after the stop";
}

// Handles of their own for the preview's owner and a second user, the
// fixture's handle taking stills throughout.
class ZarkdCaptureUsers : public ZarkdCapture {
protected:
    static HANDLE Open()
    {
        return CreateFileA("\\\\.\\KIVZAR0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    }
    // Sends on 'h' and runs the machine until the request completes (at
    // most 'fields' fields); false when it is still pending then.
    bool SendOn(HANDLE h, ZAR_HPS_CAPTURE_REQUEST* r, NTSTATUS* status, int fields = 20)
    {
        OVERLAPPED ov{};
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD bytes = 0;
        DeviceIoControl(h, IOCTL_ZAR_HPS_CAPTURE, r, sizeof(*r), r, sizeof(*r), &bytes, &ov);
        for (int i = 0; i < fields && ov.Internal == ULONG_PTR(STATUS_PENDING); ++i) RunFields(1);
        *status = NTSTATUS(ov.Internal);
        const bool done = ov.Internal != ULONG_PTR(STATUS_PENDING);
        if (done) CloseHandle(ov.hEvent);  // a pending one's event stays for its completion
        return done;
    }
    static bool Untouched(const std::vector<uint8_t>& b)
    {
        return std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0xEE; });
    }
    ZAR_HPS_CAPTURE_REQUEST Preview(std::vector<uint8_t>& memory, ULONG size)
    {
        ZAR_HPS_CAPTURE_REQUEST r = Still(memory.data(), size, 1, 180, 120);
        r.Kind = 1;
        r.Pitch = 180 * 4;
        return r;
    }
    void StillIsWhole(const std::string& when)
    {
        std::vector<uint8_t> still(360 * 243 * 4, 0xEE);
        ZAR_HPS_CAPTURE_REQUEST r = Still(still.data(), ULONG(still.size()));
        ASSERT_EQ(Send(IOCTL_ZAR_HPS_CAPTURE, &r, sizeof(r), &r, sizeof(r)).status, STATUS_SUCCESS) << when;
        EXPECT_LE(MaxDifference(Expected(1, 360, 243), still.data()), 2) << when;
    }
    // The next ordinary preview: it shows the input and stops.
    void PreviewStartsAndStops(const std::string& when)
    {
        HANDLE h = Open();
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        std::vector<uint8_t> memory(180 * 120 * 4, 0xEE);
        ZAR_HPS_CAPTURE_REQUEST r = Preview(memory, ULONG(memory.size()));
        NTSTATUS status;
        ASSERT_TRUE(SendOn(h, &r, &status)) << when;
        EXPECT_EQ(status, STATUS_SUCCESS) << when;
        RunFields(4);
        EXPECT_LE(MaxDifference(Expected(1, 180, 120), memory.data()), 2) << when << ": the next preview";
        ZAR_HPS_CAPTURE_REQUEST stop = r;
        stop.Kind = 2;
        ASSERT_TRUE(SendOn(h, &stop, &status)) << when;
        std::fill(memory.begin(), memory.end(), 0xEE);
        RunFields(4);
        EXPECT_TRUE(Untouched(memory)) << when << ": the next preview written after its stop";
        CloseHandle(h);
    }
};

// The preview's owner closing at any field after a still (or a ring) has
// pre-empted it and it has resumed: the preview stops and writes no more
// into the closed owner's memory.
TEST_F(ZarkdCaptureUsers, ThePreviewsOwnerClosingAsItResumesStopsIt)
{
    enum Preempt { kStill, kRing, kOwnRing };
    struct Case {
        const char* what;
        Preempt by;
        int fieldsBeforeClose;
    } cases[] = {
        {"still, close at once", kStill, 0}, {"still, one field on", kStill, 1}, {"still, two fields on", kStill, 2},
        {"still, three fields on", kStill, 3}, {"ring, close at once", kRing, 0}, {"ring, one field on", kRing, 1},
        // The owner's close ends its own ring first, which resumes the preview.
        {"the owner's own ring running at the close", kOwnRing, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE owner = Open();
        ASSERT_NE(owner, INVALID_HANDLE_VALUE);
        std::vector<uint8_t> memory(180 * 120 * 4, 0xEE);
        ZAR_HPS_CAPTURE_REQUEST cont = Preview(memory, ULONG(memory.size()));
        NTSTATUS status;
        ASSERT_TRUE(SendOn(owner, &cont, &status));
        ASSERT_EQ(status, STATUS_SUCCESS);
        RunFields(4);
        constexpr ULONG kBytes = 64 * 16 * 4;
        std::vector<std::vector<uint8_t>> buffers(2, std::vector<uint8_t>(kBytes, 0xEE));
        ULONG addresses[2];
        for (int i = 0; i < 2; ++i) addresses[i] = ULONG(reinterpret_cast<ULONG_PTR>(buffers[i].data()));
        volatile LONG words[4] = {};
        if (c.by == kStill) {
            StillIsWhole("the still that pre-empts the preview");
        } else {
            ZAR_HPS_CAPTURE_REQUEST ring = Still(nullptr, kBytes, 1, 64, 16);
            ring.RingCount = 2;
            ring.RingAddresses = ULONG(reinterpret_cast<ULONG_PTR>(addresses));
            ring.RingStatus = ULONG(reinterpret_cast<ULONG_PTR>(words));
            ring.FreeRunning = 1;
            ASSERT_TRUE(SendOn(c.by == kOwnRing ? owner : handle_, &ring, &status));
            ASSERT_EQ(status, STATUS_SUCCESS);
            RunToParity(1);
            RunToParity(1);
            EXPECT_GT(words[0], 0) << "the ring fills";
            if (c.by == kRing) {
                ZAR_HPS_CAPTURE_REQUEST stop = ring;
                stop.Kind = 4;
                ASSERT_EQ(Send(IOCTL_ZAR_HPS_CAPTURE, &stop, sizeof(stop), &stop, sizeof(stop)).status,
                          STATUS_SUCCESS);
                EXPECT_EQ(words[0], -1);
            }
        }
        RunFields(uint64_t(c.fieldsBeforeClose));
        CloseHandle(owner);
        std::fill(memory.begin(), memory.end(), 0xEE);
        RunFields(2);
        const uint64_t transferred = Board().Capture().FieldsTransferred();
        RunFields(6);
        EXPECT_TRUE(Untouched(memory)) << "the closed owner's memory written";
        EXPECT_EQ(Board().Capture().FieldsTransferred(), transferred) << "video DMA runs on after the close";
        if (c.by == kOwnRing) {
            EXPECT_EQ(words[0], -1) << "the owner's ring ended";
            EXPECT_EQ(ext_->Hps.RingCount, 0u);
        }
        EXPECT_FALSE(ext_->Hps.Continuous);
        EXPECT_EQ(ext_->HpsCaptureOwner, nullptr);
        StillIsWhole(c.what);
        PreviewStartsAndStops(c.what);
    }
}

// A ring that cannot start (its buffers over 4 MB) asked for while the
// preview runs: the export is told at once that its ring ended, and the
// preview runs on into its own memory, its owner's stop ends it.
TEST_F(ZarkdCaptureUsers, ARingThatCannotStartLeavesThePreviewRunning)
{
    HANDLE owner = Open(), exporter = Open();
    ASSERT_NE(owner, INVALID_HANDLE_VALUE);
    ASSERT_NE(exporter, INVALID_HANDLE_VALUE);
    std::vector<uint8_t> memory(180 * 120 * 4, 0xEE);
    ZAR_HPS_CAPTURE_REQUEST cont = Preview(memory, ULONG(memory.size()));
    NTSTATUS status;
    ASSERT_TRUE(SendOn(owner, &cont, &status));
    ASSERT_EQ(status, STATUS_SUCCESS);
    RunFields(4);

    constexpr ULONG kTooLarge = 0x400001;
    std::vector<std::vector<uint8_t>> buffers(2, std::vector<uint8_t>(kTooLarge, 0xEE));
    ULONG addresses[2];
    for (int i = 0; i < 2; ++i) addresses[i] = ULONG(reinterpret_cast<ULONG_PTR>(buffers[i].data()));
    volatile LONG words[4] = {5, 5, 5, 5};
    ZAR_HPS_CAPTURE_REQUEST ring = Still(nullptr, kTooLarge, 1, 64, 16);
    ring.RingCount = 2;
    ring.RingAddresses = ULONG(reinterpret_cast<ULONG_PTR>(addresses));
    ring.RingStatus = ULONG(reinterpret_cast<ULONG_PTR>(words));
    ASSERT_TRUE(SendOn(exporter, &ring, &status));
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(words[0], -1) << "the ring tells its caller it ended";
    EXPECT_EQ(words[3], 5) << "the dropped count is left";
    EXPECT_FALSE(ext_->HpsCircularRunning);
    ext_->Hps.RingFlags |= ZAR_HPS_RING_GO;  // a play reaching its start finds no ring
    RunFields(4);
    std::fill(memory.begin(), memory.end(), 0xEE);
    RunFields(4);
    EXPECT_LE(MaxDifference(Expected(1, 180, 120), memory.data()), 2) << "the preview runs on";
    for (auto& b : buffers) EXPECT_TRUE(Untouched(b)) << "a ring buffer written";
    StillIsWhole("beside the preview");
    ZAR_HPS_CAPTURE_REQUEST stop = cont;
    stop.Kind = 2;
    ASSERT_TRUE(SendOn(owner, &stop, &status));
    EXPECT_FALSE(ext_->Hps.Continuous);
    std::fill(memory.begin(), memory.end(), 0xEE);
    RunFields(4);
    EXPECT_TRUE(Untouched(memory)) << "written after its stop";
    CloseHandle(owner);
    CloseHandle(exporter);
    PreviewStartsAndStops("after the ring that could not start");
}

// A continuous capture asked for while one runs, from the same handle or
// another: the channel has one, so the second is refused at once, and the
// first runs on into its own memory, owned by its own handle, whose close
// ends it; nothing is written into the refused one's memory. The same
// holds when both are asked for while a still holds the channel, so they
// wait in the queue together.
TEST_F(ZarkdCaptureUsers, ASecondPreviewWhileOneRunsIsRefusedAndTheFirstRunsOn)
{
    constexpr ULONG kSize = 180 * 120 * 4;
    struct Case {
        const char* what;
        bool sameHandle, queued;
    } cases[] = {{"the same handle", true, false}, {"another handle", false, false},
                 {"another handle, both queued behind a still", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool sameHandle = c.sameHandle, queued = c.queued;
        HANDLE first = Open();
        HANDLE second = sameHandle ? first : Open();
        ASSERT_NE(first, INVALID_HANDLE_VALUE);
        ASSERT_NE(second, INVALID_HANDLE_VALUE);
        std::vector<uint8_t> a(kSize, 0xEE), b(kSize, 0xEE);
        ZAR_HPS_CAPTURE_REQUEST ra = Preview(a, kSize), rb = Preview(b, kSize);
        NTSTATUS status;
        if (queued) {
            std::vector<uint8_t> still(360 * 243 * 4, 0xEE);
            ZAR_HPS_CAPTURE_REQUEST rs = Still(still.data(), ULONG(still.size()));
            ASSERT_EQ(Start(&rs), STATUS_PENDING);
            OVERLAPPED ova{}, ovb{};
            ova.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            ovb.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            DWORD bytes = 0;
            DeviceIoControl(first, IOCTL_ZAR_HPS_CAPTURE, &ra, sizeof(ra), &ra, sizeof(ra), &bytes, &ova);
            DeviceIoControl(second, IOCTL_ZAR_HPS_CAPTURE, &rb, sizeof(rb), &rb, sizeof(rb), &bytes, &ovb);
            for (int i = 0; i < 20 && (ova.Internal == ULONG_PTR(STATUS_PENDING) ||
                                        ovb.Internal == ULONG_PTR(STATUS_PENDING));
                 ++i)
                RunFields(1);
            ASSERT_TRUE(Done()) << "the still";
            EXPECT_LE(MaxDifference(Expected(1, 360, 243), still.data()), 2) << "the still";
            EXPECT_EQ(NTSTATUS(ova.Internal), STATUS_SUCCESS);
            EXPECT_EQ(NTSTATUS(ovb.Internal), STATUS_INVALID_DEVICE_REQUEST) << "the second start";
            CloseHandle(ova.hEvent);
            CloseHandle(ovb.hEvent);
        } else {
            ASSERT_TRUE(SendOn(first, &ra, &status));
            ASSERT_EQ(status, STATUS_SUCCESS);
            RunFields(4);
            ASSERT_TRUE(SendOn(second, &rb, &status)) << "the second start is answered";
            EXPECT_EQ(status, STATUS_INVALID_DEVICE_REQUEST);
        }
        RunFields(4);
        EXPECT_TRUE(Untouched(b)) << "the refused preview's memory written";
        std::fill(a.begin(), a.end(), 0xEE);
        RunFields(4);
        EXPECT_LE(MaxDifference(Expected(1, 180, 120), a.data()), 2) << "the first preview runs on";
        StillIsWhole("beside the first preview");
        RunFields(4);
        CloseHandle(first);
        if (!sameHandle) CloseHandle(second);
        EXPECT_FALSE(ext_->Hps.Continuous) << "the first owner's close ended it";
        std::fill(a.begin(), a.end(), 0xEE);
        RunFields(6);
        EXPECT_TRUE(Untouched(a)) << "written after its owner closed";
        StillIsWhole("after both closed");
        PreviewStartsAndStops("after the refused start");
    }
}

TEST_F(ZarkdCapture, TheCapturePageTablesGoWithTheDriver)
{
    std::vector<uint8_t> buffer(360 * 243 * 4);
    ZAR_HPS_CAPTURE_REQUEST r = Still(buffer.data(), ULONG(buffer.size()));
    ASSERT_EQ(Start(&r), STATUS_PENDING);
    for (int i = 0; i < 10 && !Done(); ++i) RunFields(1);
    ASSERT_TRUE(Done());
    PADAPTER_OBJECT adapter = ext_->DmaAdapter[ZAR_PREVIEW_ADAPTER];
    EXPECT_GT(HalCommonBufferCount(adapter), 0u);
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    ASSERT_EQ(nt::IoUnloadDriver(u"ZARKD"), STATUS_SUCCESS);
    EXPECT_EQ(HalCommonBufferCount(adapter), 0u);
}

// The play engine's node timing: the ring's go flag when the play reaches
// the start position + 2, and a node that is due waits while the ring holds
// the play.
TEST_F(ZarkdCapture, ThePlayStartsTheRingAndWaitsWhileItIsFull)
{
    ZAR_HPS_STATE& h = ext_->Hps;
    const ULONG saved = h.RingFlags;
    h.StartPosition = 100;
    h.RingFlags = ZAR_HPS_RING_RUNNING;
    ZAR_PLAY_STATE play{};
    ZAR_NODE_RECORD node{};
    for (ULONG position : {100u, 101u}) {
        play.Position = position;
        ZarPlIsNodePlaytime(ext_, &play, &node, 0);
        EXPECT_FALSE(h.RingFlags & ZAR_HPS_RING_GO) << "position " << position;
    }
    play.Position = 102;
    node.Field = 200;  // not due yet
    EXPECT_EQ(ZarPlIsNodePlaytime(ext_, &play, &node, 0), 0u);
    EXPECT_TRUE(h.RingFlags & ZAR_HPS_RING_GO);

    node.Field = 102;
    for (UCHAR kind : {UCHAR(0), UCHAR(1)}) {
        node.TimingKind = kind;
        node.Flags = 0;
        play.Position = kind == 0 ? 102 : 104;
        h.RingFlags |= ZAR_HPS_RING_PLAY_HELD;
        EXPECT_EQ(ZarPlIsNodePlaytime(ext_, &play, &node, 0), 0u) << "timing kind " << int(kind);
        EXPECT_EQ(play.Held, 1u);
        h.RingFlags &= ~ZAR_HPS_RING_PLAY_HELD;
        EXPECT_EQ(ZarPlIsNodePlaytime(ext_, &play, &node, 0), 1u) << "timing kind " << int(kind);
        EXPECT_EQ(play.Held, 0u);
    }
    h.RingFlags = saved;
}

}  // namespace

namespace {

// The preview's stop, or its owner's close, while another user's request
// holds the channel or waits for it: a still that has pre-empted the
// preview, the preview's own start, or an export's ring, which is taken
// (its buffers locked, the channel answering as for a running ring) when
// it is asked for but gets video DMA 1 only when the queue comes to it.
// Whenever the stop lands, it ends the preview's DMA before its memory is
// given back: once the stop is answered nothing reaches that memory (the
// machine refuses and reports a transfer into pages nobody holds, as the
// real one would scribble on them). The still is captured whole, the ring
// runs and fills once the play reaches it, and after both a still and a
// new preview work. A third user reads the channel status throughout.
TEST_F(ZarkdCaptureUsers, APreviewStoppedWhileTheChannelIsBusyEndsBeforeItsMemoryGoesBack)
{
    enum Point {
        kBehindAStill,           // a still holds the channel: the stop, then the ring, queue behind it
        kBehindThePreviewStart,  // the preview's start holds it, its DMA running: the stop, then the ring
        kRingFirst,              // a still holds it: the ring, then the stop, queue behind it
        kRingPreempting,         // the ring holds it and stops the preview at the next field
        kRingProgramming,        // the ring holds it, the preview stopped, the ring programmed at this field
        kRingRunning,            // the ring's start has completed
    };
    enum Ring { kNoRing, kPaced, kFreeRunning };
    struct Case {
        const char* what;
        Point at;
        bool byClose;
        Ring ring;
        int fieldsBeforeStop;  // after the first request of the point
    } cases[] = {
        {"stop behind a still", kBehindAStill, false, kNoRing, 0},
        {"stop behind a still two fields on", kBehindAStill, false, kNoRing, 2},
        {"close behind a still", kBehindAStill, true, kNoRing, 0},
        {"stop behind a still, then a ring", kBehindAStill, false, kPaced, 0},
        {"stop behind a still two fields on, then a ring", kBehindAStill, false, kPaced, 2},
        {"close behind a still, then a ring", kBehindAStill, true, kPaced, 0},
        {"stop behind the preview's start", kBehindThePreviewStart, false, kNoRing, 0},
        {"stop behind the preview's start, then a ring", kBehindThePreviewStart, false, kPaced, 0},
        {"stop behind the preview's start, then a free-running ring", kBehindThePreviewStart, false, kFreeRunning, 0},
        {"a ring behind a still, then the stop", kRingFirst, false, kPaced, 0},
        {"a ring behind a still, then the stop two fields on", kRingFirst, false, kPaced, 2},
        {"a ring behind a still, then the close", kRingFirst, true, kPaced, 0},
        {"stop as the ring pre-empts the preview", kRingPreempting, false, kPaced, 0},
        {"close as the ring pre-empts the preview", kRingPreempting, true, kPaced, 0},
        {"stop as the ring is programmed", kRingProgramming, false, kPaced, 1},
        {"close as the ring is programmed", kRingProgramming, true, kPaced, 1},
        {"stop under the running ring", kRingRunning, false, kPaced, 0},
        {"close under the running free-running ring", kRingRunning, true, kFreeRunning, 0},
    };

    std::atomic<int> refused{0};
    sim::Trace& dma = Board().Capture().GetTrace();
    dma.SetSink([&refused](const std::string& line) {
        if (line.find("not writable") != std::string::npos) ++refused;
    });
    dma.Enable(true);

    HANDLE reader = Open();
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    auto readStatus = [&](const std::string& when) {
        std::vector<uint8_t> block(1104);
        block[0] = 10;
        OVERLAPPED ov{};
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD bytes = 0;
        DeviceIoControl(reader, IOCTL_ZAR_JPEG_PLAYLIST_QUERY, block.data(), 1104, block.data(), 1104, &bytes, &ov);
        EXPECT_EQ(NTSTATUS(ov.Internal), STATUS_SUCCESS) << when << ": the third user's status read";
        CloseHandle(ov.hEvent);
    };
    // Requests left with the driver; their status blocks outlive the row.
    std::deque<OVERLAPPED> pending;
    auto post = [&](HANDLE h, ZAR_HPS_CAPTURE_REQUEST* r) -> OVERLAPPED* {
        OVERLAPPED& ov = pending.emplace_back();
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD bytes = 0;
        DeviceIoControl(h, IOCTL_ZAR_HPS_CAPTURE, r, sizeof(*r), r, sizeof(*r), &bytes, &ov);
        return &ov;
    };
    auto isDone = [](const OVERLAPPED* ov) { return ov->Internal != ULONG_PTR(STATUS_PENDING); };

    // One row; a fatal failure ends the row.
    auto row = [&](const Case& c) {
        refused = 0;
        HANDLE owner = Open(), exporter = Open();
        ASSERT_NE(owner, INVALID_HANDLE_VALUE);
        ASSERT_NE(exporter, INVALID_HANDLE_VALUE);
        std::vector<uint8_t> memory(180 * 120 * 4, 0xEE);
        ZAR_HPS_CAPTURE_REQUEST cont = Preview(memory, ULONG(memory.size()));
        ZAR_HPS_CAPTURE_REQUEST stop = cont;
        stop.Kind = 2;
        NTSTATUS status;
        OVERLAPPED* previewStart = nullptr;
        if (c.at == kBehindThePreviewStart) {
            previewStart = post(owner, &cont);
        } else {
            ASSERT_TRUE(SendOn(owner, &cont, &status));
            ASSERT_EQ(status, STATUS_SUCCESS);
            RunFields(4);
        }

        constexpr ULONG kBytes = 64 * 16 * 4;
        std::vector<std::vector<uint8_t>> buffers(4, std::vector<uint8_t>(kBytes, 0xEE));
        ULONG addresses[4];
        for (int i = 0; i < 4; ++i) addresses[i] = ULONG(reinterpret_cast<ULONG_PTR>(buffers[i].data()));
        volatile LONG words[4] = {};
        ZAR_HPS_CAPTURE_REQUEST ring = Still(nullptr, kBytes, 1, 64, 16);
        ring.RingCount = 4;
        ring.RingAddresses = ULONG(reinterpret_cast<ULONG_PTR>(addresses));
        ring.RingStatus = ULONG(reinterpret_cast<ULONG_PTR>(words));
        ring.FreeRunning = c.ring == kFreeRunning ? 1 : 0;
        std::vector<uint8_t> still(360 * 243 * 4, 0xEE);
        ZAR_HPS_CAPTURE_REQUEST rs = Still(still.data(), ULONG(still.size()));

        // The stop: the owner's kind 2, or its handle closing on a thread of
        // its own (the close waits for the stop), left queued or waiting.
        OVERLAPPED* stopped = nullptr;
        HANDLE closer = nullptr;
        auto sendStop = [&] {
            RunFields(uint64_t(c.fieldsBeforeStop));
            if (!c.byClose) {
                stopped = post(owner, &stop);
                return;
            }
            closer = CreateThread(
                nullptr, 0, [](LPVOID h) -> DWORD { return CloseHandle(static_cast<HANDLE>(h)) ? 0 : 1; }, owner, 0,
                nullptr);
            ASSERT_NE(closer, nullptr);
            nt::ClockRunUntilIdle();  // the close has queued its stop and waits for it
        };
        auto stopAnswered = [&] {
            return c.byClose ? WaitForSingleObject(closer, 0) == WAIT_OBJECT_0 : isDone(stopped);
        };
        auto sendRing = [&]() -> OVERLAPPED* { return c.ring == kNoRing ? nullptr : post(exporter, &ring); };
        OVERLAPPED* ringStart = nullptr;
        OVERLAPPED* stillTaken = nullptr;
        switch (c.at) {
        case kBehindAStill:
            stillTaken = post(handle_, &rs);
            sendStop();
            readStatus("behind the still");
            ringStart = sendRing();
            break;
        case kBehindThePreviewStart:
            sendStop();
            readStatus("behind the preview's start");
            ringStart = sendRing();
            break;
        case kRingFirst:
            stillTaken = post(handle_, &rs);
            ringStart = sendRing();
            readStatus("the ring queued");
            sendStop();
            break;
        case kRingPreempting:
        case kRingProgramming:
            ringStart = sendRing();
            readStatus("the ring taking the channel");
            sendStop();
            ASSERT_FALSE(isDone(ringStart)) << "the ring's start is still to be served";
            break;
        case kRingRunning:
            ringStart = sendRing();
            for (int i = 0; i < 10 && !isDone(ringStart); ++i) RunFields(1);
            ASSERT_TRUE(isDone(ringStart));
            readStatus("the ring running");
            sendStop();
            break;
        }
        if (HasFatalFailure()) return;
        // From the moment the stop is answered, the preview's memory is its owner's again.
        for (int i = 0; i < 20 && !stopAnswered(); ++i) RunFields(1);
        ASSERT_TRUE(stopAnswered()) << "the stop is answered";
        if (stopped != nullptr) {
            EXPECT_EQ(NTSTATUS(stopped->Internal), STATUS_SUCCESS);
        }
        const int refusedAtStop = refused;
        std::fill(memory.begin(), memory.end(), 0xEE);
        for (int i = 0; i < 20 && !((!ringStart || isDone(ringStart)) && (!stillTaken || isDone(stillTaken))); ++i)
            RunFields(1);
        if (previewStart != nullptr) {
            EXPECT_TRUE(isDone(previewStart)) << "the preview's start";
        }
        if (stillTaken != nullptr) {
            ASSERT_TRUE(isDone(stillTaken)) << "the still";
            EXPECT_EQ(NTSTATUS(stillTaken->Internal), STATUS_SUCCESS);
            EXPECT_LE(MaxDifference(Expected(1, 360, 243), still.data()), 2) << "the still";
        }
        if (ringStart != nullptr) {
            ASSERT_TRUE(isDone(ringStart)) << "the ring's start";
            EXPECT_EQ(NTSTATUS(ringStart->Internal), STATUS_SUCCESS);
            // The play reaches the ring's start; the ring fills frame by frame.
            ext_->Hps.RingFlags |= ZAR_HPS_RING_GO;
            RunToParity(1);
            for (int frame = 0; frame < 3; ++frame) {
                RunToParity(1);
                words[1] = words[0];
            }
            EXPECT_GE(words[0], 2) << "the ring fills";
            for (auto& b : buffers) std::fill(b.begin(), b.end(), 0xEE);
            RunToParity(1);
            words[1] = words[0];
            bool filled = false;
            for (auto& b : buffers) filled = filled || MaxDifference(Expected(1, 64, 16), b.data()) <= 2;
            EXPECT_TRUE(filled) << "a ring buffer holds the input";
            readStatus("beside the ring");

            ZAR_HPS_CAPTURE_REQUEST stopRing = ring;
            stopRing.Kind = 4;
            ASSERT_TRUE(SendOn(exporter, &stopRing, &status));
            EXPECT_EQ(status, STATUS_SUCCESS);
            EXPECT_EQ(words[0], -1) << "the ring ended";
            for (auto& b : buffers) std::fill(b.begin(), b.end(), 0xEE);
        }
        RunFields(6);
        for (auto& b : buffers) EXPECT_TRUE(Untouched(b)) << "a ring buffer written outside the ring's life";
        EXPECT_TRUE(Untouched(memory)) << "the preview's memory written after its stop was answered";
        EXPECT_EQ(refused - refusedAtStop, 0) << "transfers into memory given back after the stop";
        EXPECT_FALSE(ext_->Hps.Continuous) << "the stopped preview came back";
        EXPECT_EQ(ext_->HpsCaptureOwner, nullptr);

        if (closer != nullptr) {
            WaitForSingleObject(closer, INFINITE);
            CloseHandle(closer);
        } else {
            CloseHandle(owner);
        }
        CloseHandle(exporter);
        readStatus("after the row");
        // The next still, waited for a few fields at most: a channel left
        // held would keep it for good.
        std::fill(still.begin(), still.end(), 0xEE);
        OVERLAPPED* next = post(handle_, &rs);
        for (int i = 0; i < 20 && !isDone(next); ++i) RunFields(1);
        ASSERT_TRUE(isDone(next)) << "the next still";
        EXPECT_EQ(NTSTATUS(next->Internal), STATUS_SUCCESS);
        EXPECT_LE(MaxDifference(Expected(1, 360, 243), still.data()), 2) << "the next still";
        PreviewStartsAndStops("the next preview");
        EXPECT_EQ(refused, 0) << "transfers into memory nobody holds";
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        row(c);
        for (OVERLAPPED& ov : pending) CloseHandle(ov.hEvent);
        pending.clear();
    }
    CloseHandle(reader);
    dma.Enable(false);
    dma.SetSink(nullptr);
}

}  // namespace

namespace {

// A request held inside the driver after the channel's checks and before it
// joins the queue, as a caller's thread is when it is preempted there: the
// lock of its memory (an MDL of exactly that size, asked for on the held
// thread) waits until the test lets it go. Every other allocation goes on.
constexpr ULONG kMdlTag = 0x206c644d;  // "Mdl "
thread_local bool heldHere = false;
std::atomic<SIZE_T> heldMdlBytes{0};
KEVENT heldReached, heldRelease;

bool HoldAtLock(POOL_TYPE, SIZE_T bytes, ULONG tag)
{
    if (heldHere && tag == kMdlTag && bytes == heldMdlBytes.load()) {
        heldHere = false;
        KeSetEvent(&heldReached, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&heldRelease, Executive, KernelMode, FALSE, nullptr);
    }
    return false;
}

// A capture accepted while no ring had the channel, overtaken before it
// joins the queue by another user's ring start, which takes the channel:
// a still, a preview's start or a second export's ring start, let go at
// the ring's acceptance (it then waits behind the ring's start) or some
// fields into the ring (it then finds the ring running). However it lands,
// it is never answered with success for nothing done: a still or a preview
// that succeeds holds the picture, and one that does not leaves its memory
// alone. The ring goes on as if the other were not there: its start
// succeeds, its own buffers fill and its own status block counts, its stop
// ends it. Nothing stays locked or is written into memory nobody holds; a
// third user reads the channel status throughout; the next still and
// preview work.
TEST_F(ZarkdCaptureUsers, ACaptureOvertakenByARingStartIsNeverAnsweredWithNothingDone)
{
    enum What { kStill, kPreviewStart, kRingStart };
    enum Before { kIdle, kPreviewRunning, kStillHolding };
    struct Case {
        const char* what;
        What other;
        Before before;
        bool freeRunning;
        int parity;           // of the field before the ring is accepted
        int fieldsBeforeLet;  // fields run between the ring's acceptance and letting the other go
    } cases[] = {
        {"still, idle channel, let go at once", kStill, kIdle, false, 1, 0},
        {"still, idle channel, one field on", kStill, kIdle, false, 0, 1},
        {"still, free-running ring filling", kStill, kIdle, true, 1, 3},
        {"still, the ring pre-empting the preview", kStill, kPreviewRunning, false, 0, 0},
        {"still, the ring running over the preview", kStill, kPreviewRunning, false, 1, 4},
        {"still, behind a third user's still and the ring", kStill, kStillHolding, false, 1, 0},
        {"preview start, idle channel, let go at once", kPreviewStart, kIdle, false, 0, 0},
        {"preview start, the ring running", kPreviewStart, kIdle, true, 1, 3},
        {"second ring start, let go at once", kRingStart, kIdle, false, 1, 0},
        {"second ring start, the first running", kRingStart, kIdle, true, 0, 3},
    };

    std::atomic<int> refused{0};
    sim::Trace& dma = Board().Capture().GetTrace();
    dma.SetSink([&refused](const std::string& line) {
        if (line.find("not writable") != std::string::npos) ++refused;
    });
    dma.Enable(true);
    HANDLE reader = Open();
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    auto readStatus = [&](const std::string& when) {
        std::vector<uint8_t> block(1104);
        block[0] = 10;
        OVERLAPPED ov{};
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD bytes = 0;
        DeviceIoControl(reader, IOCTL_ZAR_JPEG_PLAYLIST_QUERY, block.data(), 1104, block.data(), 1104, &bytes, &ov);
        EXPECT_EQ(NTSTATUS(ov.Internal), STATUS_SUCCESS) << when << ": the third user's status read";
        CloseHandle(ov.hEvent);
    };
    std::deque<OVERLAPPED> pending;
    auto post = [&](HANDLE h, ZAR_HPS_CAPTURE_REQUEST* r) -> OVERLAPPED* {
        OVERLAPPED& ov = pending.emplace_back();
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD bytes = 0;
        DeviceIoControl(h, IOCTL_ZAR_HPS_CAPTURE, r, sizeof(*r), r, sizeof(*r), &bytes, &ov);
        return &ov;
    };
    auto isDone = [](const OVERLAPPED* ov) { return ov->Internal != ULONG_PTR(STATUS_PENDING); };
    struct Ring {
        std::vector<std::vector<uint8_t>> buffers;
        ULONG addresses[4];
        volatile LONG words[4];
        ZAR_HPS_CAPTURE_REQUEST request;
    };
    auto makeRing = [&](Ring& ring, bool freeRunning) {
        constexpr ULONG kBytes = 64 * 16 * 4;
        ring.buffers.assign(4, std::vector<uint8_t>(kBytes, 0xEE));
        for (int i = 0; i < 4; ++i) ring.addresses[i] = ULONG(reinterpret_cast<ULONG_PTR>(ring.buffers[i].data()));
        for (auto& w : ring.words) w = 0x5A5A5A5A;
        ring.words[3] = 0;
        ring.request = Still(nullptr, kBytes, 1, 64, 16);
        ring.request.RingCount = 4;
        ring.request.RingAddresses = ULONG(reinterpret_cast<ULONG_PTR>(ring.addresses));
        ring.request.RingStatus = ULONG(reinterpret_cast<ULONG_PTR>(ring.words));
        ring.request.FreeRunning = freeRunning ? 1 : 0;
    };

    auto row = [&](const Case& c) {
        refused = 0;
        const SIZE_T mdlBytesBefore = ExPoolBytesWithTag(kMdlTag);
        HANDLE other = Open(), exporter = Open(), previewer = Open();
        ASSERT_NE(other, INVALID_HANDLE_VALUE);
        ASSERT_NE(exporter, INVALID_HANDLE_VALUE);
        ASSERT_NE(previewer, INVALID_HANDLE_VALUE);

        std::vector<uint8_t> previewMemory(180 * 120 * 4, 0xEE);
        ZAR_HPS_CAPTURE_REQUEST preview = Preview(previewMemory, ULONG(previewMemory.size()));
        NTSTATUS status;
        if (c.before == kPreviewRunning) {
            ASSERT_TRUE(SendOn(previewer, &preview, &status));
            ASSERT_EQ(status, STATUS_SUCCESS);
            RunFields(4);
        }

        // The other user's request and the memory it names.
        std::vector<uint8_t> stillMemory(360 * 243 * 4, 0xEE), otherPreviewMemory(180 * 120 * 4, 0xEE);
        Ring otherRing;
        makeRing(otherRing, false);
        ZAR_HPS_CAPTURE_REQUEST request;
        const volatile void* lockedFirst;
        SIZE_T lockedBytes;
        if (c.other == kPreviewStart) {
            request = Preview(otherPreviewMemory, ULONG(otherPreviewMemory.size()));
            lockedFirst = otherPreviewMemory.data();
            lockedBytes = otherPreviewMemory.size();
        } else if (c.other == kRingStart) {
            request = otherRing.request;
            lockedFirst = otherRing.words;  // its status block is locked first
            lockedBytes = 16;
        } else {
            request = Still(stillMemory.data(), ULONG(stillMemory.size()));
            lockedFirst = stillMemory.data();
            lockedBytes = stillMemory.size();
        }

        // A third user's still holding the channel.
        std::vector<uint8_t> thirdStill(360 * 243 * 4, 0xEE);
        ZAR_HPS_CAPTURE_REQUEST third = Still(thirdStill.data(), ULONG(thirdStill.size()));
        OVERLAPPED* thirdTaken = c.before == kStillHolding ? post(handle_, &third) : nullptr;

        // The other request, held past its checks.
        KeInitializeEvent(&heldReached, NotificationEvent, FALSE);
        KeInitializeEvent(&heldRelease, NotificationEvent, FALSE);
        heldMdlBytes = MmSizeOfMdl(const_cast<void*>(lockedFirst), lockedBytes);
        ExSetPoolFailureHook(HoldAtLock);
        struct Sender {
            HANDLE handle;
            ZAR_HPS_CAPTURE_REQUEST* request;
            OVERLAPPED ov;
        } sender{other, &request, {}};
        sender.ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        HANDLE thread = CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                auto* s = static_cast<Sender*>(p);
                heldHere = true;
                DWORD bytes = 0;
                DeviceIoControl(s->handle, IOCTL_ZAR_HPS_CAPTURE, s->request, sizeof(*s->request), s->request,
                                sizeof(*s->request), &bytes, &s->ov);
                heldHere = false;
                return 0;
            },
            &sender, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        KeWaitForSingleObject(&heldReached, Executive, KernelMode, FALSE, nullptr);

        // The ring is accepted meanwhile.
        while (Board().Clock().Parity() != c.parity) RunFields(1);
        Ring ring;
        makeRing(ring, c.freeRunning);
        OVERLAPPED* ringStart = post(exporter, &ring.request);
        readStatus("the ring accepted");
        RunFields(uint64_t(c.fieldsBeforeLet));
        KeSetEvent(&heldRelease, IO_NO_INCREMENT, FALSE);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        ExSetPoolFailureHook(nullptr);

        for (int i = 0; i < 20 && !(isDone(ringStart) && isDone(&sender.ov) && (!thirdTaken || isDone(thirdTaken)));
             ++i)
            RunFields(1);
        ASSERT_TRUE(isDone(ringStart)) << "the ring's start";
        EXPECT_EQ(NTSTATUS(ringStart->Internal), STATUS_SUCCESS) << "the ring's start";
        if (thirdTaken != nullptr) {
            ASSERT_TRUE(isDone(thirdTaken)) << "the third user's still";
            EXPECT_EQ(NTSTATUS(thirdTaken->Internal), STATUS_SUCCESS);
            EXPECT_LE(MaxDifference(Expected(1, 360, 243), thirdStill.data()), 2) << "the third user's still";
        }
        ASSERT_TRUE(isDone(&sender.ov)) << "the other request is answered";
        const NTSTATUS answered = NTSTATUS(sender.ov.Internal);
        readStatus("the other answered");

        // The ring fills its own buffers from the play's go.
        ext_->Hps.RingFlags |= ZAR_HPS_RING_GO;
        RunToParity(1);
        for (int frame = 0; frame < 3; ++frame) {
            RunToParity(1);
            ring.words[1] = ring.words[0];
        }
        EXPECT_GE(ring.words[0], 2) << "the ring's own status block counts";
        for (auto& b : ring.buffers) std::fill(b.begin(), b.end(), 0xEE);
        RunToParity(1);
        ring.words[1] = ring.words[0];
        bool filled = false;
        for (auto& b : ring.buffers) filled = filled || MaxDifference(Expected(1, 64, 16), b.data()) <= 2;
        EXPECT_TRUE(filled) << "a buffer of the ring holds the input";

        if (c.other == kStill) {
            if (answered == STATUS_SUCCESS) {
                EXPECT_LE(MaxDifference(Expected(1, 360, 243), stillMemory.data()), 2)
                    << "a still answered with success holds the picture";
            } else {
                EXPECT_TRUE(Untouched(stillMemory)) << "a refused still's memory written";
            }
        } else if (c.other == kPreviewStart) {
            if (answered != STATUS_SUCCESS) {
                EXPECT_TRUE(Untouched(otherPreviewMemory)) << "a refused preview's memory written";
            }
        } else {
            for (auto& b : otherRing.buffers) EXPECT_TRUE(Untouched(b)) << "the second ring's buffer written";
        }

        ZAR_HPS_CAPTURE_REQUEST stopRing = ring.request;
        stopRing.Kind = 4;
        ASSERT_TRUE(SendOn(exporter, &stopRing, &status));
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(ring.words[0], -1) << "the ring ended";
        EXPECT_EQ(ext_->Hps.RingCount, 0u);
        EXPECT_FALSE(ext_->HpsCircularRunning);
        for (auto& b : ring.buffers) std::fill(b.begin(), b.end(), 0xEE);
        RunFields(6);
        for (auto& b : ring.buffers) EXPECT_TRUE(Untouched(b)) << "a ring buffer written after its stop";
        if (c.before == kPreviewRunning) {
            std::fill(previewMemory.begin(), previewMemory.end(), 0xEE);
            RunFields(4);
            EXPECT_LE(MaxDifference(Expected(1, 180, 120), previewMemory.data()), 2) << "the preview resumes";
        }
        if (c.other == kPreviewStart && answered == STATUS_SUCCESS) {
            std::fill(otherPreviewMemory.begin(), otherPreviewMemory.end(), 0xEE);
            RunFields(4);
            EXPECT_LE(MaxDifference(Expected(1, 180, 120), otherPreviewMemory.data()), 2)
                << "the preview answered with success runs once the ring ends";
        }
        if (c.other == kRingStart) {
            for (auto& b : otherRing.buffers) EXPECT_TRUE(Untouched(b)) << "the second ring's buffer written";
        }

        CloseHandle(previewer);
        CloseHandle(other);
        CloseHandle(exporter);
        RunFields(4);
        EXPECT_FALSE(ext_->Hps.Continuous);
        EXPECT_EQ(ext_->HpsCaptureOwner, nullptr);
        EXPECT_EQ(ExPoolBytesWithTag(kMdlTag), mdlBytesBefore) << "memory left locked";
        readStatus("after the row");
        StillIsWhole(c.what);
        PreviewStartsAndStops(c.what);
        EXPECT_EQ(refused, 0) << "transfers into memory nobody holds";
        CloseHandle(sender.ov.hEvent);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        row(c);
        ExSetPoolFailureHook(nullptr);
        for (OVERLAPPED& ov : pending) CloseHandle(ov.hEvent);
        pending.clear();
    }
    CloseHandle(reader);
    dma.Enable(false);
    dma.SetSink(nullptr);
}

}  // namespace

namespace {

// An export's owner closing its handle with its ring anywhere from queued
// to running: the close returns once the ring has ended (word 0 at -1,
// its buffers given back), never while video DMA 1 still writes into the
// closing owner's memory. Another user's preview, pre-empted by the ring,
// resumes into its own memory; a third user's still, before and after, is
// captured whole.
class ZarkdRingOwnerClose : public ZarkdCaptureUsers {
protected:
    enum Point { kQueuedBehindAStill, kPreemptingThePreview, kRunning };
    struct Case {
        const char* what;
        Point at;
        bool freeRunning;
        int parity;  // of the field before the ring is asked for
        int fieldsBeforeClose;
    };
    void Row(const Case& c)
    {
        const SIZE_T mdlBytesBefore = ExPoolBytesWithTag(0x206c644d);
        HANDLE previewer = Open(), exporter = Open();
        ASSERT_NE(previewer, INVALID_HANDLE_VALUE);
        ASSERT_NE(exporter, INVALID_HANDLE_VALUE);
        std::vector<uint8_t> previewMemory(180 * 120 * 4, 0xEE);
        ZAR_HPS_CAPTURE_REQUEST preview = Preview(previewMemory, ULONG(previewMemory.size()));
        NTSTATUS status;
        ASSERT_TRUE(SendOn(previewer, &preview, &status));
        ASSERT_EQ(status, STATUS_SUCCESS);
        RunFields(4);

        constexpr ULONG kBytes = 64 * 16 * 4;
        std::vector<std::vector<uint8_t>> buffers(4, std::vector<uint8_t>(kBytes, 0xEE));
        ULONG addresses[4];
        for (int i = 0; i < 4; ++i) addresses[i] = ULONG(reinterpret_cast<ULONG_PTR>(buffers[i].data()));
        volatile LONG words[4] = {};
        ZAR_HPS_CAPTURE_REQUEST ring = Still(nullptr, kBytes, 1, 64, 16);
        ring.RingCount = 4;
        ring.RingAddresses = ULONG(reinterpret_cast<ULONG_PTR>(addresses));
        ring.RingStatus = ULONG(reinterpret_cast<ULONG_PTR>(words));
        ring.FreeRunning = c.freeRunning ? 1 : 0;

        std::vector<uint8_t> still(360 * 243 * 4, 0xEE);
        ZAR_HPS_CAPTURE_REQUEST rs = Still(still.data(), ULONG(still.size()));
        while (Board().Clock().Parity() != c.parity) RunFields(1);
        if (c.at == kQueuedBehindAStill) {
            ASSERT_EQ(Start(&rs), STATUS_PENDING);
        }
        OVERLAPPED ov{};
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD bytes = 0;
        DeviceIoControl(exporter, IOCTL_ZAR_HPS_CAPTURE, &ring, sizeof(ring), &ring, sizeof(ring), &bytes, &ov);
        if (c.at == kRunning) {
            for (int i = 0; i < 20 && ov.Internal == ULONG_PTR(STATUS_PENDING); ++i) RunFields(1);
            ASSERT_NE(ov.Internal, ULONG_PTR(STATUS_PENDING)) << "the ring's start";
        }
        RunFields(uint64_t(c.fieldsBeforeClose));
        if (c.at != kRunning) {
            ASSERT_EQ(ov.Internal, ULONG_PTR(STATUS_PENDING)) << "the ring's start is still to be served";
        }

        HANDLE closer = CreateThread(
            nullptr, 0, [](LPVOID h) -> DWORD { return CloseHandle(static_cast<HANDLE>(h)) ? 0 : 1; }, exporter, 0,
            nullptr);
        ASSERT_NE(closer, nullptr);
        nt::ClockRunUntilIdle();
        int fields = 0;
        for (; fields < 40 && WaitForSingleObject(closer, 0) != WAIT_OBJECT_0; ++fields) RunFields(1);
        ASSERT_EQ(WaitForSingleObject(closer, 0), WAIT_OBJECT_0) << "the close returns";
        EXPECT_EQ(words[0], -1) << "the ring ended before the close returned, " << fields << " fields on";
        EXPECT_FALSE(ext_->HpsCircularRunning) << "the ring's buffers given back before the close returned";
        CloseHandle(closer);
        for (auto& b : buffers) std::fill(b.begin(), b.end(), 0xEE);
        for (int i = 0; i < 20 && ov.Internal == ULONG_PTR(STATUS_PENDING); ++i) RunFields(1);
        EXPECT_NE(ov.Internal, ULONG_PTR(STATUS_PENDING)) << "the ring's start answered";
        RunFields(6);
        for (auto& b : buffers) EXPECT_TRUE(Untouched(b)) << "a ring buffer written after its owner's close";
        CloseHandle(ov.hEvent);
        if (c.at == kQueuedBehindAStill) {
            for (int i = 0; i < 20 && !Done(); ++i) RunFields(1);
            ASSERT_TRUE(Done()) << "the still";
            EXPECT_LE(MaxDifference(Expected(1, 360, 243), still.data()), 2) << "the still";
        }
        std::fill(previewMemory.begin(), previewMemory.end(), 0xEE);
        RunFields(4);
        EXPECT_LE(MaxDifference(Expected(1, 180, 120), previewMemory.data()), 2) << "the preview resumes";
        StillIsWhole(c.what);
        ZAR_HPS_CAPTURE_REQUEST stop = preview;
        stop.Kind = 2;
        ASSERT_TRUE(SendOn(previewer, &stop, &status));
        EXPECT_EQ(status, STATUS_SUCCESS);
        CloseHandle(previewer);
        EXPECT_FALSE(ext_->Hps.Continuous);
        EXPECT_EQ(ExPoolBytesWithTag(0x206c644d), mdlBytesBefore) << "memory left locked";
        PreviewStartsAndStops(c.what);
    }
};

TEST_F(ZarkdRingOwnerClose, WithItsRingRunning)
{
    const Case cases[] = {
        {"running, paced, waiting for the go", kRunning, false, 1, 2},
        {"running, paced, other parity", kRunning, false, 0, 1},
        {"running free", kRunning, true, 0, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Row(c);
    }
}

// The ring's start still pending keeps the handle's file open: the ring
// still ends before the handle's close returns.
TEST_F(ZarkdRingOwnerClose, WithItsRingStartStillPending)
{
    const Case cases[] = {
        {"queued behind a still", kQueuedBehindAStill, false, 1, 0},
        {"queued behind a still, other parity", kQueuedBehindAStill, false, 0, 0},
        {"pre-empting the preview", kPreemptingThePreview, false, 0, 0},
        {"pre-empting the preview, one field on", kPreemptingThePreview, false, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Row(c);
    }
}

}  // namespace

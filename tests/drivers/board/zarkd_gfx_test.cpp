// ZARKD's graphics frame stores against the simulated stores: settings and
// their read registers, pictures loaded through the BRS channel, erase, and
// the programme output of a keyed store.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/drivers/board/zarkd_fx_machine.h"

namespace {

// A DIB of 32-bit pixels (Cb | Y << 8 | Cr << 16 | key << 24), bottom-up.
struct Picture {
    ULONG width, height;
    std::vector<UCHAR> header = std::vector<UCHAR>(40, 0);
    std::vector<ULONG> pixels;  // memory order: the bottom line first

    Picture(ULONG w, ULONG h, ULONG (*at)(ULONG x, ULONG line)) : width(w), height(h), pixels(size_t(w) * h)
    {
        std::memcpy(&header[4], &w, 4);
        std::memcpy(&header[8], &h, 4);
        USHORT bits = 32;
        std::memcpy(&header[14], &bits, 2);
        for (ULONG l = 0; l < h; ++l)
            for (ULONG x = 0; x < w; ++x) pixels[size_t(h - 1 - l) * w + x] = at(x, l);
    }
};

class ZarkdGfx : public ZarkdFxMachine {
protected:
    // 'format' 17: the pixels are Cb, Y, Cr, key; 0: blue, green, red, alpha.
    NTSTATUS Load(Picture& p, ULONG store, ULONG target, ULONG flip = 0, ULONG format = 17)
    {
        ULONG r[18] = {};
        r[0] = 1;
        r[4] = flip;
        r[1] = target;
        r[2] = store;
        r[5] = ULONG(reinterpret_cast<ULONG_PTR>(p.header.data()));
        r[6] = 1;   // bottom line first
        r[7] = format;
        r[10] = ULONG(reinterpret_cast<ULONG_PTR>(p.pixels.data()));
        return Send(IOCTL_ZAR_GFX_LOAD_IMAGE, r, 72, r, 72).status;
    }
    NTSTATUS Settings(ZAR_GFX_SETTINGS s) { return Send(IOCTL_ZAR_GFX_SET_FRAMESTORE, &s, 36, &s, 36).status; }
    // Display line 'line' of a frame in a store's buffer, pixel x (origin at
    // 0, 0). The first field holds a 525-line frame's odd lines, a 625-line
    // frame's even ones.
    ULONG StoreAt(int store, int buffer, ULONG x, ULONG line)
    {
        const ULONG firstFieldLines = ext_->Standard == ZAR_STANDARD_625 ? 0 : 1;
        ULONG base = (line & 1) == firstFieldLines ? 0 : sim::fx::kSecondFieldPixels;
        return Fx().StorePixel(store, buffer, base + (line / 2) * 720 + x);
    }
};

TEST_F(ZarkdGfx, SettingsAreCheckedKeptAndWrittenToTheReadRegisters)
{
    const struct {
        const char* what;
        ZAR_GFX_SETTINGS s;
        NTSTATUS status;
    } cases[] = {
        {"store A, bad mode", {0, 0, 0, 0, 1, 0, 0, 0, 1}, STATUS_UNSUCCESSFUL},
        {"store A, bad selection", {1, 4, 0, 0, 1, 0, 0, 0, 1}, STATUS_UNSUCCESSFUL},
        {"store B off with no buffer", {0, 0, 0, 0, 255, 10, 0, 0, 2}, STATUS_SUCCESS},
        {"store B, mode 255 only with store B", {255, 0, 0, 0, 1, 0, 0, 0, 1}, STATUS_UNSUCCESSFUL},
        {"nothing flagged: anything goes", {9, 9, 0, 0, 9, 9, 0, 0, 0}, STATUS_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Settings(c.s), c.status);
    }
    Fx().ClearLog();
    // (100, 10): pair address (10 x 720 + 100) / 2 = 3,650: column 66, row 28.
    ASSERT_EQ(Settings({1, 3, 100, 10, 0, 0, 0, 0, 1}), STATUS_SUCCESS);
    EXPECT_EQ(Logged(0x547C, 0x5484), (std::vector<std::pair<uint32_t, uint16_t>>{{0x547C, 66}, {0x5480, 28}, {0x5484, 0x30}}));
    ZAR_GFX_SETTINGS back{};
    ASSERT_EQ(Send(IOCTL_ZAR_GFX_GET_FRAMESTORE, &back, 36, &back, 36).status, STATUS_SUCCESS);
    EXPECT_EQ(back.ModeA, 1u);
    EXPECT_EQ(back.SelectionA, 3u);
    EXPECT_EQ(back.ModeB, 255u) << "store B as last set";
    EXPECT_EQ(back.SelectionB, 10u);
    // Unchanged registers are not written again each field.
    Fx().ClearLog();
    RunFields(3);
    EXPECT_TRUE(Logged(0x547C, 0x5484).empty());
}

TEST_F(ZarkdGfx, StoreARowBitsFollowTheSelectionAndTheFieldParity)
{
    // (col 0, row 456): pair address 164,160, row address 1,282 = 0x502:
    // bits 8-10 give 5. Selection 1 shows the other bank on parity-0 fields,
    // selection 2 on parity-1 fields (bit 2 inverted: 1); 3 the motion region.
    const struct {
        ULONG selection;
        uint16_t parity0, parity1;  // the control register's bits 0-5
    } cases[] = {{0, 0x15, 0x15}, {1, 0x11, 0x15}, {2, 0x15, 0x11}, {3, 0x35, 0x35}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "selection " << c.selection);
        ASSERT_EQ(Settings({1, c.selection, 0, 456, 0, 0, 0, 0, 1}), STATUS_SUCCESS);
        for (int i = 0; i < 2; ++i) {
            RunFields(1);
            const ULONG parity = ext_->FieldParity & 1;
            EXPECT_EQ(Fx().Register(0x5480), 0x502);
            EXPECT_EQ(Fx().Register(0x5484) & 0x3F, parity ? c.parity1 : c.parity0) << "parity " << parity;
        }
    }
}

TEST_F(ZarkdGfx, APictureLoadedThroughBrsReadsBackIdenticalAndEraseBlackensBothBuffers)
{
    Picture p(64, 12, [](ULONG x, ULONG line) { return 0x80000000u | (line << 16) | (x << 8) | 0x40; });
    ASSERT_EQ(Settings({1, 0, 0, 0, 1, 0, 0, 0, 3}), STATUS_SUCCESS);
    ASSERT_EQ(Load(p, 0, 2), STATUS_SUCCESS);  // selection 2: buffer 1
    ASSERT_EQ(Load(p, 0, 1), STATUS_SUCCESS);  // selection 1: buffer 2
    for (int buffer = 0; buffer < 2; ++buffer)
        for (ULONG l = 0; l < p.height; ++l)
            for (ULONG x = 0; x < p.width; ++x)
                ASSERT_EQ(StoreAt(0, buffer, x, l), p.pixels[size_t(p.height - 1 - l) * p.width + x])
                    << "buffer " << buffer << " line " << l << " x " << x;

    ULONG store = 0;
    ASSERT_EQ(Send(IOCTL_ZAR_GFX_ERASE_FRAMESTORE, &store, 4, nullptr, 0).status, STATUS_SUCCESS);
    for (int buffer = 0; buffer < 2; ++buffer)
        for (ULONG l : {0u, 1u, 11u, 729u})
            for (ULONG x : {0u, 63u, 719u}) EXPECT_EQ(StoreAt(0, buffer, x, l), ZAR_GFX_BLACK) << buffer << "," << l << "," << x;
}

TEST_F(ZarkdGfx, BadImagesAreRefusedWithInvalidParameter)
{
    auto any = [](ULONG, ULONG) { return 0u; };
    const struct {
        ULONG width, height;
        NTSTATUS status;
    } cases[] = {{722, 2, STATUS_INVALID_PARAMETER}, {63, 2, STATUS_INVALID_PARAMETER},
                 {8, 731, STATUS_INVALID_PARAMETER}, {720, 730, STATUS_SUCCESS}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        Picture p(c.width, c.height, any);
        EXPECT_EQ(Load(p, 0, 2), c.status);
    }
    Picture p(8, 2, any);
    USHORT bits = 24;
    std::memcpy(&p.header[14], &bits, 2);
    EXPECT_EQ(Load(p, 0, 2), STATUS_INVALID_PARAMETER);
    p.header.assign(40, 0);
    ULONG r[18] = {1, 2, 0};
    r[5] = ULONG(reinterpret_cast<ULONG_PTR>(noAccess_));
    EXPECT_NE(Send(IOCTL_ZAR_GFX_LOAD_IMAGE, r, 72, r, 72).status, STATUS_SUCCESS);
    ULONG grabIntoA[18] = {3, 0, 0};
    EXPECT_EQ(Send(IOCTL_ZAR_GFX_LOAD_IMAGE, grabIntoA, 72, grabIntoA, 72).status, STATUS_UNSUCCESSFUL);
}

// Where a picture loaded from memory lands and what the store shows after:
// the load's target picks the buffer (0 the one not shown, 1 buffer 2, 2
// buffer 1), a buffer shown while it is written is switched away first, and
// the flip shows the buffer just loaded. Every target x flip x the buffer
// shown before, on both stores; the picture is looked for in the buffers
// themselves, the buffer shown in the read-back block and in the store's
// bank bit (store A's control bit 4, store B's 0x5474 bit 3: buffer 2).
TEST_F(ZarkdGfx, ALoadLandsInItsTargetsBufferAndTheStoreShowsAWholeBuffer)
{
    Picture before(64, 12, [](ULONG x, ULONG line) { return 0x80000000u | (line << 16) | (x << 8) | 0x11; });
    Picture loaded(64, 12, [](ULONG x, ULONG line) { return 0x80000000u | (x << 16) | (line << 8) | 0x77; });
    auto holds = [this](ULONG store, ULONG buffer, const Picture& p) {
        for (ULONG l = 0; l < p.height; l += 3)
            for (ULONG x : {0u, 31u, 63u})
                if (StoreAt(int(store), int(buffer) - 1, x, l) != p.pixels[size_t(p.height - 1 - l) * p.width + x])
                    return false;
        return true;
    };
    for (ULONG store : {0u, 1u})
        for (ULONG shownBefore : {1u, 2u})
            for (ULONG target : {0u, 1u, 2u})
                for (ULONG flip : {0u, 1u}) {
                    SCOPED_TRACE(testing::Message() << "store " << store << ", buffer " << shownBefore
                                                    << " shown, target " << target << ", flip " << flip);
                    // Both buffers hold the picture before; the store shows one.
                    ASSERT_EQ(Load(before, store, 1), STATUS_SUCCESS);
                    ASSERT_EQ(Load(before, store, 2), STATUS_SUCCESS);
                    const ULONG modeBefore = shownBefore == 2 ? 1 : 2;
                    ZAR_GFX_SETTINGS s{modeBefore, 0, 0, 0, modeBefore, 0, 0, 0, store == 0 ? 1u : 2u};
                    ASSERT_EQ(Settings(s), STATUS_SUCCESS);
                    RunFields(1);
                    ASSERT_EQ(Load(loaded, store, target, flip), STATUS_SUCCESS);
                    RunFields(1);
                    const ULONG written = target == 1 ? 2 : target == 2 ? 1 : shownBefore == 2 ? 1 : 2;
                    const ULONG other = 3 - written;
                    EXPECT_TRUE(holds(store, written, loaded)) << "the picture in buffer " << written;
                    EXPECT_TRUE(holds(store, other, before)) << "buffer " << other << " untouched";
                    const ULONG shown = flip ? written : written == shownBefore ? other : shownBefore;
                    ZAR_GFX_SETTINGS back{};
                    ASSERT_EQ(Send(IOCTL_ZAR_GFX_GET_FRAMESTORE, &back, 36, &back, 36).status, STATUS_SUCCESS);
                    EXPECT_EQ(store == 0 ? back.ModeA : back.ModeB, shown == 2 ? 1u : 2u) << "the mode read back";
                    const bool bank2 = store == 0 ? (Fx().Register(0x5484) & 0x10) != 0 : (Fx().Register(0x5474) & 0x8) != 0;
                    EXPECT_EQ(bank2 ? 2u : 1u, shown) << "the buffer the store reads out";
                }
}

TEST_F(ZarkdGfx, AGrabLandsInTheBufferItsTargetNamesWhateverTheLastLoadLeft)
{
    // A picture in store B's buffer 2 (shown after the load); a grab for
    // buffer 1 must still land in buffer 1, and one for buffer 2 in buffer 2.
    Picture p(64, 12, [](ULONG x, ULONG line) { return 0x80000000u | (line << 16) | (x << 8) | 0x40; });
    ASSERT_EQ(Load(p, 1, 1), STATUS_SUCCESS);  // selection 1: buffer 2
    auto grab = [this](ULONG target) {
        ULONG r[18] = {3, target, 1};
        return Send(IOCTL_ZAR_GFX_LOAD_IMAGE, r, 72, r, 72).status;
    };
    auto grabbed = [this](int buffer) { return StoreAt(1, buffer, 10, 4) >> 24 == 0xFF; };  // the input's key
    ASSERT_EQ(grab(0), STATUS_SUCCESS);
    EXPECT_TRUE(grabbed(0)) << "target 0 grabs into buffer 1";
    for (ULONG l = 0; l < p.height; ++l)
        ASSERT_EQ(StoreAt(1, 1, 5, l), p.pixels[size_t(p.height - 1 - l) * p.width + 5]) << "buffer 2 kept, line " << l;

    ASSERT_EQ(grab(1), STATUS_SUCCESS);
    EXPECT_TRUE(grabbed(1)) << "target 1 grabs into buffer 2";
}

// A grab runs its source's input mode (3: the programme looped back, 4: the
// preview, 5: the loop-back with bit 6) and then leaves the board's input
// path and its kept mode as it found them. A store B load runs the host's,
// and keeps it, so that no input is grabbed over the image, until the input
// is given back (IOCTL_ZAR_RESTORE_VIN_IO).
TEST_F(ZarkdGfx, GrabsAndStoreBLoadsSwitchTheInputPathAndPutItBack)
{
    ZAR_VIN_MODE analog{1, 1, 0, 0, 0};  // analog input 1, no live grab
    ASSERT_EQ(Send(IOCTL_ZAR_VIN_SET_MODE, &analog, sizeof analog, &analog, sizeof analog).status, STATUS_SUCCESS);
    RunFields(2);
    const uint16_t inputBits = 0x17, videoBits = 0xF7;  // the bits the input mode sets
    const uint16_t input = Board().Regs().Peek(0x5474) & inputBits, video = Board().Regs().Peek(0x4C40) & videoBits;
    ASSERT_EQ(video & 7, 0) << "the analog path";
    // The control words as written: 0x5474 at once, 0x4C40 with the next
    // field (a load is over before one starts).
    auto written = std::make_shared<std::vector<std::pair<uint32_t, uint16_t>>>();
    Board().Regs().WatchRange(0x4C40, 0x4C40, [written](uint32_t a, uint16_t v) { written->emplace_back(a, v); });
    Board().Regs().WatchRange(0x5474, 0x5474, [written](uint32_t a, uint16_t v) { written->emplace_back(a, v); });
    auto wrote = [written](uint32_t address, uint16_t mask, uint16_t bits) {
        return std::any_of(written->begin(), written->end(),
                           [&](const auto& w) { return w.first == address && (w.second & mask) == bits; });
    };

    // Store A holds a flat picture and the preview shows it.
    Picture flat(720, 486, [](ULONG, ULONG) { return 0x80AA7755u; });
    ASSERT_EQ(Load(flat, 0, 2), STATUS_SUCCESS);                        // store A, buffer 1
    ASSERT_EQ(Settings({2, 0, 0, 0, 1, 0, 0, 0, 1}), STATUS_SUCCESS);  // shown (read mode 2)
    ULONG preview[2] = {6, 0};
    ASSERT_EQ(Send(IOCTL_ZAR_MIX_SET_PREVIEW, preview, 8, preview, 8).status, STATUS_SUCCESS);

    const struct {
        ULONG source;  // 0: a picture loaded into store B
        uint16_t input;  // 0x5474's bits 1, 2 and 4 while it runs
        uint16_t path;   // 0x4C40's path bits (0-2, 5, 6) while it runs; 0xFFFF: not looked at
    } cases[] = {{3, 0x16, 0x02}, {4, 0x16, 0x22}, {5, 0x16, 0x42}, {0, 0x14, 0xFFFF}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "source " << c.source);
        written->clear();
        if (c.source == 0) {
            ASSERT_EQ(Load(flat, 1, 2), STATUS_SUCCESS);
        } else {
            ULONG r[18] = {c.source, 0, 1};
            ASSERT_EQ(Send(IOCTL_ZAR_GFX_LOAD_IMAGE, r, 72, r, 72).status, STATUS_SUCCESS);
        }
        EXPECT_TRUE(wrote(0x5474, 0x16, c.input)) << "the input control word of the input mode";
        if (c.path != 0xFFFF) {
            EXPECT_TRUE(wrote(0x4C40, 0x67, c.path)) << "the input path switched";
        }
        if (c.source == 4) {
            for (ULONG line : {0u, 1u, 300u})
                EXPECT_EQ(StoreAt(1, 0, 360, line) & 0xFFFFFF, 0xAA7755u) << "the preview grabbed, line " << line;
        }
        RunFields(2);
        if (c.source == 0) {
            EXPECT_EQ(Board().Regs().Peek(0x4C40) & 7, 3) << "the host's path kept after the load";
            EXPECT_EQ(ext_->Vin.Mode.Source, 3u);
            ASSERT_EQ(Send(IOCTL_ZAR_RESTORE_VIN_IO, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
            RunFields(2);
        }
        EXPECT_EQ(Board().Regs().Peek(0x5474) & inputBits, input) << "the input control word as it was";
        EXPECT_EQ(Board().Regs().Peek(0x4C40) & videoBits, video) << "the video path as it was";
        const ZAR_VIN_MODE& kept = ext_->Vin.Mode;
        EXPECT_EQ((std::vector<uint32_t>{kept.Source, kept.LockBitSuppression, kept.Word2, kept.Word3, kept.Word4}),
                  (std::vector<uint32_t>{1, 1, 0, 0, 0}))
            << "the kept mode";
    }
}

// Store A keyed over a flat matte by the downstream key, then faded.
TEST_F(ZarkdGfx, TheProgrammeShowsTheKeyedStoreOverTheInputAndTheFade)
{
    // White and opaque in the left half of the picture, transparent elsewhere.
    Picture p(64, 16, [](ULONG x, ULONG) { return x < 32 ? 0xFF80EB80u : 0x00801080u; });
    ASSERT_EQ(Settings({1, 0, 0, 0, 1, 0, 0, 0, 3}), STATUS_SUCCESS);
    // Written away from the shown buffer, then shown.
    ASSERT_EQ(Load(p, 0, 2, 1), STATUS_SUCCESS);
    EXPECT_EQ(Fx().Register(0x5484) & 0x20, 0) << "buffer 1 shown";
    UCHAR matte[10] = {1, 0, 0, 0, 0x40, 0x40, 0x40, 0};  // a dark grey matte under it
    ASSERT_EQ(Send(IOCTL_ZAR_MIX_SET_PROC_AMP0, matte, 10, matte, 10).status, STATUS_SUCCESS);
    UCHAR key[11] = {};
    key[0] = 4 << 3;  // the layer's source: store A
    key[10] = 255;
    ASSERT_EQ(Send(IOCTL_ZAR_MIX_SET_DOWN_STREAM_KEY, key, 11, nullptr, 0).status, STATUS_SUCCESS);
    UCHAR noFade = 255;  // the level: the whole picture
    ASSERT_EQ(Send(IOCTL_ZAR_MIX_SET_MASTER_FADE, &noFade, 1, nullptr, 0).status, STATUS_SUCCESS);
    UCHAR yuv[4];
    ZarMixRgbToYuv(0x404040, yuv);

    RunFields(2);
    for (int parity = 0; parity < 2; ++parity) {
        const sim::VideoField& f = Fx().Programme().Field(0, parity);
        for (int line : {0, 5}) {
            EXPECT_EQ(f.Y()[line * 720 + 10], 0xEB) << "keyed store, parity " << parity;
            EXPECT_EQ(f.Y()[line * 720 + 40], yuv[1]) << "matte where the key is 0";
        }
        EXPECT_EQ(f.Y()[100 * 720 + 10], yuv[1]) << "below the picture the store is empty";
    }

    UCHAR fade = 0;  // all the way down to black
    ASSERT_EQ(Send(IOCTL_ZAR_MIX_SET_MASTER_FADE, &fade, 1, nullptr, 0).status, STATUS_SUCCESS);
    RunFields(1);
    const sim::VideoField& faded = Fx().Programme().Field(0, Board().Clock().Parity());
    EXPECT_EQ(faded.Y()[10], 16);
    EXPECT_EQ(faded.Cb()[5], 128);
}

// Store B goes on air through the DVE key layer: a bitmap's red, keyed by
// its alpha, shows over the matte in BT.601 (Y 82, Cb 90, Cr 240) where
// the alpha is 255 and not where it is 0; with the layer's level at 0 the
// matte is all there is. Store A's downstream key stays off throughout.
TEST_F(ZarkdGfx, TheProgrammeShowsStoreBKeyedThroughTheDveLayer)
{
    // Blue, green, red, alpha: opaque red on the left, transparent on the right.
    Picture p(64, 16, [](ULONG x, ULONG) { return x < 32 ? 0xFFFF0000u : 0x00FF0000u; });
    ASSERT_EQ(Settings({1, 0, 0, 0, 1, 0, 0, 0, 3}), STATUS_SUCCESS);
    ASSERT_EQ(Load(p, 1, 2, 1, 0), STATUS_SUCCESS);  // buffer 1, then shown
    UCHAR matte[10] = {1, 0, 0, 0, 0x40, 0x40, 0x40, 0};
    ASSERT_EQ(Send(IOCTL_ZAR_MIX_SET_PROC_AMP0, matte, 10, matte, 10).status, STATUS_SUCCESS);
    UCHAR noKey[11] = {}, key[11] = {};
    key[10] = 255;
    ASSERT_EQ(Send(IOCTL_ZAR_MIX_SET_DOWN_STREAM_KEY, noKey, 11, nullptr, 0).status, STATUS_SUCCESS);
    ASSERT_EQ(Send(IOCTL_ZAR_MIX_SET_DVE, key, 11, nullptr, 0).status, STATUS_SUCCESS);
    UCHAR noFade = 255;  // the whole picture
    ASSERT_EQ(Send(IOCTL_ZAR_MIX_SET_MASTER_FADE, &noFade, 1, nullptr, 0).status, STATUS_SUCCESS);
    UCHAR yuv[4];
    ZarMixRgbToYuv(0x404040, yuv);

    RunFields(4);  // store B keeps the image: no grab of the input lands over it
    for (int parity = 0; parity < 2; ++parity) {
        const sim::VideoField& f = Fx().Programme().Field(0, parity);
        for (int line : {0, 5}) {
            EXPECT_NEAR(f.Y()[line * 720 + 10], 82, 1) << "store B's red, parity " << parity;
            EXPECT_NEAR(f.Cb()[line * 360 + 5], 90, 1);
            EXPECT_NEAR(f.Cr()[line * 360 + 5], 240, 1);
            EXPECT_EQ(f.Y()[line * 720 + 40], yuv[1]) << "the matte where the alpha is 0";
        }
        EXPECT_EQ(f.Y()[100 * 720 + 10], yuv[1]) << "below the picture";
    }
    ASSERT_EQ(Send(IOCTL_ZAR_MIX_SET_DVE, noKey, 11, nullptr, 0).status, STATUS_SUCCESS);
    RunFields(2);
    EXPECT_EQ(Fx().Programme().Field(0, 0).Y()[10], yuv[1]) << "the DVE layer at level 0";
}

// A picture whose every line differs from its neighbours, loaded into store
// B and read back through the input frame store, comes back as it went in
// on both standards: the load puts each field where the read-back takes it
// from.
class ZarkdGfxRoundTrip : public ZarkdGfx, public testing::WithParamInterface<const char*> {
protected:
    const char* Layout() const override { return GetParam(); }
    void SetUp() override
    {
        ZarkdGfx::SetUp();
        if (HasFatalFailure()) return;
        // The driver runs at the board's standard, as its registry would set it.
        ext_->Standard = ULONG(Board().Options().standard);
        ZarSetLineCounts(ext_);
    }
};

TEST_P(ZarkdGfxRoundTrip, AFrameLoadedIntoStoreBReadsBackLineForLine)
{
    const ULONG lines = ext_->Standard == ZAR_STANDARD_625 ? 576 : 486;
    // Chroma and key by line (a pair's chroma reads back as its first
    // pixel's), luma by line and pixel; even and odd lines keyed apart.
    Picture p(720, lines, [](ULONG x, ULONG line) {
        const ULONG y = (line * 7 + x) & 0xFF, c = line & 0xFF, key = (line & 1) ? 0xC0 : 0x30;
        return c | y << 8 | (255 - c) << 16 | key << 24;
    });
    ASSERT_EQ(Load(p, 1, 2), STATUS_SUCCESS);  // selection 2: buffer 1
    ASSERT_EQ(ZarGfxSetReadMode(ext_, 1, 2), STATUS_SUCCESS);  // store B shows and reads buffer 1
    std::vector<ULONG> back(p.pixels.size() + 1, 0xEEEEEEEE);
    ZAR_FRAMESTORE_READ r{ZAR_FS_KEY_ALPHA, 0, ZAR_FS_FORMAT_CBYCRA, 0, ULONG(reinterpret_cast<ULONG_PTR>(back.data())), 0};
    ASSERT_EQ(Send(IOCTL_ZAR_VIN_FRAMESTORE_READ, &r, sizeof r, &r, sizeof r).status, STATUS_SUCCESS);
    EXPECT_EQ(back.back(), 0xEEEEEEEEu) << "written past the frame";
    for (ULONG l = 0; l < lines; ++l) {
        const size_t row = size_t(lines - 1 - l) * 720;  // both bottom-up
        ASSERT_TRUE(std::equal(p.pixels.begin() + long(row), p.pixels.begin() + long(row + 720), back.begin() + long(row)))
            << "picture line " << l << " reads back as line " << ((back[row] >> 24) == 0xC0 ? "odd" : "even") << " "
            << (back[row] & 0xFF) << " (mod 256)";
    }
}

INSTANTIATE_TEST_SUITE_P(Standards, ZarkdGfxRoundTrip, testing::Values("one-board", "one-board-625"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param)[std::strlen(info.param) - 1] == '5' ? "Lines625" : "Lines525";
                         });

}  // namespace

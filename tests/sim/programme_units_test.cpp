// The programme's units as the board composes them: two known pictures in
// graphics stores A and B and a flat input, each unit set through its
// registers, the programme's pixels against the blend, wipe, key and filter
// computed here from the pictures alone; and each unit's fault switch
// taking just that unit out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/effects.h"
#include "tests/support/fake_host.h"

using namespace sim;

namespace {

constexpr int kLines = 243;  // a 525-line field's active lines

struct Pixel {
    int y, cb, cr, key;
};

// Store A: a luminance ramp along the line, bluish, its key rising along
// the line. Store B: bands down the field, reddish, opaque on the left
// half and clear on the right. The input: flat grey with a chroma step at
// pixel 360.
Pixel StoreA(int x, int) { return {20 + x % 200, 170, 100, x * 255 / 719}; }
Pixel StoreB(int x, int line) { return {60 + (line / 8) % 4 * 40, 90, 200, x < 360 ? 255 : 0}; }
Pixel Input(int x, int) { return {120, x < 360 ? 64 : 192, 128, 255}; }

uint16_t WipeLevel(int x, int) { return uint16_t(x * 4095 / 719); }  // 0 on the left, 4,095 on the right

int Blend(int a, int b, int share256) { return (a * (256 - share256) + b * share256 + 128) >> 8; }
int Key(int under, int over, int alpha255) { return (under * (255 - alpha255) + over * alpha255) / 255; }

struct ProgrammeUnits : ::testing::Test {
    simtest::FakeHost host;
    Board board;
    std::shared_ptr<VideoField> input;
    VideoField unplayed;

    void SetUp() override
    {
        board.Attach(&host);
        board.Reset();
        input = std::make_shared<VideoField>(VideoGeometry::Of(525));
        for (int l = 0; l < kLines; ++l)
            for (int x = 0; x < 720; ++x) {
                const Pixel p = Input(x, l);
                input->Y()[l * 720 + x] = uint8_t(p.y);
                input->Cb()[l * 360 + x / 2] = uint8_t(p.cb);
                input->Cr()[l * 360 + x / 2] = uint8_t(p.cr);
            }
        // Proc amp 0 neutral, no fade; stores store pixels as Cb, Y, Cr, key.
        const uint16_t neutral[5] = {128, 128, 16, 0, 0};
        for (int i = 0; i < 5; ++i) Set(fx::kProcAmp0 + 4 * uint32_t(i), neutral[i]);
        Set(fx::kMasterFade, 0);
        Set(fx::kVideoInputControl, fx::kStoreFormatYuv);
        Load(0, StoreA);
        Load(1, StoreB);
        Set(fx::kStoreAControl, 0);  // buffer 1, each field from its own area
    }

    void Set(uint32_t address, uint16_t value) { board.Regs().Write(address, value); }

    // Both field areas of a store's buffer 1 through BRS lines.
    void Load(int store, Pixel (*picture)(int, int))
    {
        const uint32_t writeRow = store == 0 ? fx::kStoreAWriteRow : fx::kStoreBWriteRow;
        const uint32_t write = store == 0 ? fx::kStoreAWrite : fx::kStoreBWrite;
        Set(write, store == 0 ? fx::kABusy : fx::kBBusy);
        for (uint16_t row : {uint16_t(0), uint16_t(1024)}) {
            Set(writeRow, row);
            for (int l = 0; l < kLines; ++l) {
                std::vector<uint8_t> line(720 * 4);
                for (int x = 0; x < 720; ++x) {
                    const Pixel p = picture(x, l);
                    line[x * 4] = uint8_t(p.cb), line[x * 4 + 1] = uint8_t(p.y), line[x * 4 + 2] = uint8_t(p.cr);
                    line[x * 4 + 3] = uint8_t(p.key);
                }
                board.Effects().OnBrsLine(line.data(), uint32_t(line.size()), uint32_t(l));
            }
        }
        Set(write, 0);
        Set(writeRow, 0);
    }

    // The wipe store: a kind-1 frame's lines while no store is busy.
    void LoadWipe()
    {
        for (int l = 0; l < 2 * kLines; ++l) {
            std::vector<uint8_t> line(1440);
            for (int x = 0; x < 720; ++x) {
                const uint16_t v = WipeLevel(x, l % kLines);
                line[x * 2] = uint8_t(v), line[x * 2 + 1] = uint8_t(v >> 8);
            }
            board.Effects().OnBrsLine(line.data(), uint32_t(line.size()), uint32_t(l));
        }
    }

    void MixEffects(const std::vector<uint8_t>& bytes)
    {
        for (size_t i = 0; i < 9; ++i) Set(fx::kMixEffects + 4 * uint32_t(i), i < bytes.size() ? bytes[i] : 0);
    }
    // A key layer: register 0 (mode, source), registers 1 and 2, the flags, the level.
    void Layer(uint32_t base, uint32_t level, uint16_t word, uint8_t r1, uint8_t r2, uint8_t flags, uint16_t l)
    {
        Set(base, word), Set(base + 4, r1), Set(base + 8, r2), Set(base + 12, flags), Set(level, l);
    }

    // One field shown and drawn (parity 1: the first field areas).
    const VideoField& Shown(int parity = 1)
    {
        board.Effects().OnField(1, parity, unplayed, false, input);
        return board.Effects().Programme().Field(0, parity);
    }
};

using Expect = std::function<Pixel(int x, int line)>;

// Luminance of every pixel and chroma of every even one on a set of lines,
// within 'tolerance'; the first miss is reported.
void ExpectPicture(const VideoField& f, const Expect& want, int tolerance, const std::string& what)
{
    for (int l : {0, 7, 8, 100, 242})
        for (int x = 0; x < 720; ++x) {
            const Pixel w = want(x, l);
            const int y = f.Y()[l * 720 + x], cb = f.Cb()[l * 360 + x / 2], cr = f.Cr()[l * 360 + x / 2];
            const bool chroma = x % 2 == 0;
            if (std::abs(y - w.y) > tolerance || (chroma && (std::abs(cb - w.cb) > tolerance ||
                                                              std::abs(cr - w.cr) > tolerance))) {
                ADD_FAILURE() << what << ": line " << l << " x " << x << " has Y " << y << " Cb " << cb << " Cr "
                              << cr << ", wanted " << w.y << " " << w.cb << " " << w.cr;
                return;
            }
        }
}

Expect Mixed(const Expect& a, const Expect& b, std::function<int(int x, int line)> share)
{
    return [=](int x, int l) {
        const Pixel pa = a(x, l), pb = b(x, l);
        const int k = share(x & ~1, l);  // a chroma pair mixes by its even pixel's share
        const int ky = share(x, l);
        return Pixel{Blend(pa.y, pb.y, ky), Blend(pa.cb, pb.cb, k), Blend(pa.cr, pb.cr, k), 255};
    };
}

Expect KeyedOver(const Expect& under, Pixel (*fill)(int, int), std::function<int(const Pixel&)> key)
{
    return [=](int x, int l) {
        const Pixel u = under(x, l), f = fill(x, l), e = fill(x & ~1, l);
        const int a = key(f), ae = key(e);
        return Pixel{Key(u.y, f.y, a), Key(u.cb, e.cb, ae), Key(u.cr, e.cr, ae), 255};
    };
}

// Route A store B, route B store A (the crosspoint's 2 and 4).
constexpr uint8_t kStoreBThenA = 2 | 4 << 3;

}  // namespace

// With every unit at rest the programme is the input; a mix by level gives
// each route its share (25, 50 and 75 % three different pictures, each the
// blend of the two stores); a wipe follows the wipe store's levels between
// its thresholds, and the reverse bit swaps the routes.
TEST_F(ProgrammeUnits, TheMixEffectsUnitMixesItsRoutesByLevelOrByTheWipe)
{
    ExpectPicture(Shown(), Input, 0, "all at rest: the input");
    LoadWipe();
    const Expect a = StoreB, b = StoreA;
    auto byLevel = [](int level) { return [level](int, int) { return (level * 256 + 127) / 255; }; };
    // The unit compares half a pattern level with its thresholds. Thresholds
    // 0 and 1,024: levels 0-2,048 ramp from route A to route B.
    auto ramp = [](int x, int l) { return std::min<int>(WipeLevel(x, l) / 2, 1024) * 256 / 1024; };
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        Expect want;
    } cases[] = {
        {"level 0: route A", {0, 0, 0, 0, 0, 0, 0, 2, kStoreBThenA}, a},
        {"25 %", {64, 0, 0, 0, 0, 0, 0, 2, kStoreBThenA}, Mixed(a, b, byLevel(64))},
        {"50 %", {128, 0, 0, 0, 0, 0, 0, 2, kStoreBThenA}, Mixed(a, b, byLevel(128))},
        {"75 %", {192, 0, 0, 0, 0, 0, 0, 2, kStoreBThenA}, Mixed(a, b, byLevel(192))},
        {"level 255: route B", {255, 0, 0, 0, 0, 0, 0, 2, kStoreBThenA}, b},
        {"input under store A at 50 %", {128, 0, 0, 0, 0, 0, 0, 2, 3 | 4 << 3}, Mixed(Input, b, byLevel(128))},
        {"store A under the input at 25 %", {64, 0, 0, 0, 0, 0, 0, 2, 4 | 3 << 3}, Mixed(b, Input, byLevel(64))},
        {"wipe between levels 0 and 2,048", {0, 64, 0, 1, 0, 0, 0, 0, kStoreBThenA}, Mixed(a, b, ramp)},
        {"the wipe reversed", {0, 64, 0, 1, 0, 0, 0, 0, kStoreBThenA | 0x40}, Mixed(b, a, ramp)},
        {"a hard wipe at level 2,048",
         {64, 64, 0, 1, 0, 0, 0, 0, kStoreBThenA},
         Mixed(a, b, [](int x, int l) { return WipeLevel(x, l) / 2 > 1024 ? 256 : 0; })},
    };
    std::vector<uint8_t> previous;
    for (const auto& c : cases) {
        MixEffects(c.bytes);
        const VideoField& f = Shown();
        ExpectPicture(f, c.want, 1, c.what);
        std::vector<uint8_t> luma(f.Y(), f.Y() + kLines * 720);
        EXPECT_NE(luma, previous) << c.what << " looks like the case before it";
        previous = luma;
    }
}

// A key layer keys its fill by the kind its flags give: the fill's own key,
// that key scaled by register 1, or a luminance key clipped at register 1
// with the gain of register 2 and the flags' low bits; the level scales
// it. The downstream key's fill is its source on the crosspoint; the DVE
// layer's is store B whatever its source bits.
TEST_F(ProgrammeUnits, TheKeyLayersKeyTheirFillByTheirKindAndLevel)
{
    const struct {
        const char* what;
        bool downstream;
        uint16_t word;
        uint8_t r1, r2, flags;
        uint16_t level;
        Expect want;
    } cases[] = {
        {"downstream, store A by its own key", true, 4 << 3, 0, 0, 0x80, 128,
         KeyedOver(Input, StoreA, [](const Pixel& p) { return p.key; })},
        {"downstream, store A's key at half its level", true, 4 << 3, 0, 0, 0x80, 64,
         KeyedOver(Input, StoreA, [](const Pixel& p) { return p.key * 64 / 128; })},
        {"downstream, store A's key scaled by 128", true, 7 | 4 << 3, 128, 0, 0x04, 128,
         KeyedOver(Input, StoreA, [](const Pixel& p) { return p.key * 128 / 255; })},
        {"downstream, store A keyed by luminance over 92, gain 8 quarters", true, 6 | 4 << 3, 92, 2, 0x00, 128,
         KeyedOver(Input, StoreA, [](const Pixel& p) { return std::clamp((p.y - 92) * 2, 0, 255); })},
        {"downstream, store B by its own key", true, 2 << 3, 255, 0, 0x04, 128,
         KeyedOver(Input, StoreB, [](const Pixel& p) { return p.key; })},
        {"DVE layer, store B by its own key", false, 0, 0, 0, 0x00, 128,
         KeyedOver(Input, StoreB, [](const Pixel& p) { return p.key; })},
        {"DVE layer with source bits of store A: still store B", false, 4 << 3, 255, 0, 0x04, 128,
         KeyedOver(Input, StoreB, [](const Pixel& p) { return p.key; })},
    };
    for (const auto& c : cases) {
        const uint32_t base = c.downstream ? fx::kDownstreamKey : fx::kDveKey;
        const uint32_t level = c.downstream ? fx::kDownstreamKeyLevel : fx::kDveKeyLevel;
        Layer(base, level, c.word, c.r1, c.r2, c.flags, c.level);
        ExpectPicture(Shown(), c.want, 1, c.what);
        Layer(base, level, 0, 0, 0, 0, 0);
    }
    ExpectPicture(Shown(), Input, 0, "both layers at level 0");
}

// The chroma filter smooths the chroma along the line, (1, 2, 1) / 4, and
// leaves the luminance.
TEST_F(ProgrammeUnits, TheChromaFilterLowPassesTheChromaAlongTheLine)
{
    Set(fx::kVideoInputControl, fx::kStoreFormatYuv | fx::kUvFilter);
    ExpectPicture(Shown(), [](int x, int l) {
        const int c = x / 2;
        auto cb = [l](int chroma) { return Input(std::clamp(chroma, 0, 359) * 2, l).cb; };
        return Pixel{Input(x, l).y, (cb(c - 1) + 2 * cb(c) + cb(c + 1) + 2) / 4, 128, 255};
    }, 0, "filtered");
}

// Each unit's fault switch takes that unit out and no other: with it dead
// the programme is what it would be without the unit; alive again, the
// unit is back.
TEST_F(ProgrammeUnits, ADeadUnitLeavesTheProgrammeAsItWouldBeWithoutIt)
{
    using Unit = EffectUnits::Unit;
    LoadWipe();
    const struct {
        Unit unit;
        std::function<void()> set;
        Expect without;
    } cases[] = {
        {Unit::kMixEffects, [&] { MixEffects({128, 0, 0, 0, 0, 0, 0, 2, kStoreBThenA}); }, Input},
        {Unit::kWipe, [&] { MixEffects({0, 128, 0, 1, 0, 0, 0, 0, kStoreBThenA}); }, StoreB},
        {Unit::kDveKey, [&] { Layer(fx::kDveKey, fx::kDveKeyLevel, 0, 0, 0, 0x80, 128); }, Input},
        {Unit::kDownstreamKey, [&] { Layer(fx::kDownstreamKey, fx::kDownstreamKeyLevel, 4 << 3, 0, 0, 0x80, 128); },
         Input},
        {Unit::kUvFilter, [&] { Set(fx::kVideoInputControl, fx::kStoreFormatYuv | fx::kUvFilter); }, Input},
        {Unit::kMasterFade, [&] { Set(fx::kMasterFade, 255); }, Input},
    };
    EffectUnits& units = board.Effects();
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.unit));
        c.set();
        const VideoField alive = Shown();
        units.SetUnitDead(c.unit, true);
        ExpectPicture(Shown(), c.without, 0, "dead");
        units.SetUnitDead(c.unit, false);
        EXPECT_TRUE(Shown() == alive) << "alive again";
        // Back at rest for the next unit.
        MixEffects({});
        Layer(fx::kDveKey, fx::kDveKeyLevel, 0, 0, 0, 0, 0);
        Layer(fx::kDownstreamKey, fx::kDownstreamKeyLevel, 0, 0, 0, 0, 0);
        Set(fx::kVideoInputControl, fx::kStoreFormatYuv);
        Set(fx::kMasterFade, 0);
    }
}

namespace {

// A key layer over a field, pixel by pixel as the layer's formula reads:
// the layer's key at each pixel (its kind's, before its level) times its
// level / 128, the fill keyed in by that share over 255; a chroma pair
// takes its even pixel's share.
void KeyOverPixelByPixel(VideoField& out, const programme::Picture& fill, const programme::KeyLayer& layer)
{
    if (layer.level == 0) return;
    for (int l = 0; l < out.Geometry().activeLines; ++l)
        for (int x = 0; x < VideoGeometry::kWidth; ++x) {
            const int fy = fill.fill.Y()[l * 720 + x], fk = fill.key.empty() ? 255 : fill.key[size_t(l) * 720 + x];
            int key = fk;
            if (layer.kind == programme::KeyKind::kScaledKey) key = fk * layer.scaleOrClip / 255;
            if (layer.kind == programme::KeyKind::kLumaKey) key = std::clamp((fy - layer.scaleOrClip) * layer.gain / 4, 0, 255);
            const int a = key * layer.level / 128;
            if (a == 0) continue;
            uint8_t& y = out.Y()[l * 720 + x];
            y = uint8_t(Key(y, fy, a));
            if (x % 2 == 0) {
                uint8_t& cb = out.Cb()[l * 360 + x / 2];
                uint8_t& cr = out.Cr()[l * 360 + x / 2];
                cb = uint8_t(Key(cb, fill.fill.Cb()[l * 360 + x / 2], a));
                cr = uint8_t(Key(cr, fill.fill.Cr()[l * 360 + x / 2], a));
            }
        }
}

}  // namespace

// A key layer gives, sample for sample, what its formula gives pixel by
// pixel: every kind (own key, scaled key at several scales, luminance key
// at several clips and gains), levels from 0 to full, fills with a key and
// opaque ones, over seeded random pictures.
TEST(KeyLayerSweep, EveryKindAndLevelKeysEachSampleAsTheFormula)
{
    using programme::KeyKind;
    const uint32_t seed = 20261217u;
    std::mt19937 random(seed);
    auto field = [&] {
        VideoField f(VideoGeometry::Of(525));
        for (uint8_t* plane : {f.Y(), f.Cb(), f.Cr()})
            for (int i = 0; i < kLines * (plane == f.Y() ? 720 : 360); ++i) plane[i] = uint8_t(random());
        return f;
    };
    struct Layer {
        KeyKind kind;
        int scaleOrClip, gain;
    };
    const Layer layers[] = {{KeyKind::kOwnKey, 0, 0},     {KeyKind::kScaledKey, 128, 0}, {KeyKind::kScaledKey, 255, 0},
                            {KeyKind::kScaledKey, 1, 0},  {KeyKind::kLumaKey, 92, 8},    {KeyKind::kLumaKey, 0, 1},
                            {KeyKind::kLumaKey, 200, 1023}};
    int compared = 0;
    for (const Layer& kind : layers)
        for (int level : {0, 1, 64, 127, 128})
            for (bool keyed : {true, false}) {
                programme::KeyLayer layer;
                layer.kind = kind.kind, layer.scaleOrClip = kind.scaleOrClip, layer.gain = kind.gain, layer.level = level;
                programme::Picture fill;
                fill.fill = field();
                if (keyed) {
                    fill.key.resize(size_t(kLines) * 720);
                    for (uint8_t& k : fill.key) k = uint8_t(random() % 4 == 0 ? 0 : random() % 4 == 0 ? 255 : random());
                }
                VideoField got = field();
                VideoField want = got;
                programme::KeyOver(got, fill, layer);
                KeyOverPixelByPixel(want, fill, layer);
                ++compared;
                ASSERT_TRUE(got == want) << "seed " << seed << ", kind " << int(kind.kind) << " " << kind.scaleOrClip
                                         << "/" << kind.gain << ", level " << level << (keyed ? ", keyed" : ", opaque");
            }
    EXPECT_EQ(compared, 70);
}

// A field read out of a store from any row, its lines going round the
// buffer's end, holds each pixel's Y, even pixel's Cb and Cr (or, read as a
// key, its key on grey chroma) exactly as the store's pixels hold them.
TEST_F(ProgrammeUnits, AStoreFieldReadFromAnyRowIsThePixelsItCovers)
{
    std::mt19937 random(7);
    std::vector<uint8_t> line(1536 * 4);
    Set(fx::kStoreAWrite, fx::kABusy | fx::kWide);
    Set(fx::kStoreAWriteRow, 1900);
    for (int l = 0; l < 2 * kLines; ++l) {
        for (uint8_t& b : line) b = uint8_t(random());
        board.Effects().OnBrsLine(line.data(), uint32_t(line.size()), uint32_t(l));
    }
    Set(fx::kStoreAWrite, 0);
    for (uint32_t row : {0u, 1u, 700u, 1900u, 1990u, 2044u, 2047u}) {
        VideoField f(VideoGeometry::Of(525));
        board.Effects().ReadStoreField(0, 1, row, f);
        std::string wrong;
        for (int l = 0; l < kLines && wrong.empty(); ++l)
            for (int x = 0; x < 720 && wrong.empty(); ++x) {
                const uint32_t p = board.Effects().StorePixel(0, 0, (row * 256 + uint32_t(l) * 720 + uint32_t(x)) % fx::kStorePixels);
                const bool same = f.Y()[l * 720 + x] == uint8_t(p >> 8) &&
                                  (x % 2 == 1 || (f.Cb()[l * 360 + x / 2] == uint8_t(p) &&
                                                  f.Cr()[l * 360 + x / 2] == uint8_t(p >> 16)));
                if (!same) wrong = "line " + std::to_string(l) + " x " + std::to_string(x);
            }
        EXPECT_EQ(wrong, "") << "from row " << row;
    }
}

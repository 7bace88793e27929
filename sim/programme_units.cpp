/*
 * Decodes the programme units' registers and composes a field with them. Settings::Read takes one
 * snapshot of the registers. Mix, Dve and Downstream decode that snapshot into MixEffects and
 * KeyLayer values. WipeShare gives route B's share at each wipe level, and MixInto blends two
 * fields in place by those shares. KeyOver lays a fill over the output by LayerKey's key, scaled
 * by the layer's level, and FilterChroma smooths the chroma planes. Every pixel loop covers only
 * the geometry's active lines, with full-width Y and half-width Cb and Cr.
 */
#include "programme_units.h"

#include <algorithm>

#include "board_regs.h"
#include "effects.h"

namespace sim::programme {

Settings Settings::Read(const BoardRegs& regs)
{
    Settings s;
    // Only each mix/effects register's low byte is kept, since each holds one byte.
    for (int i = 0; i < 9; ++i) s.mixEffects[i] = uint8_t(regs.Peek(fx::kMixEffects + 4 * uint32_t(i)) & 0xFF);
    for (int i = 0; i < 4; ++i) {
        s.dveKey[i] = regs.Peek(fx::kDveKey + 4 * uint32_t(i));
        s.downstreamKey[i] = regs.Peek(fx::kDownstreamKey + 4 * uint32_t(i));
    }
    s.dveLevel = regs.Peek(fx::kDveKeyLevel);
    s.downstreamLevel = regs.Peek(fx::kDownstreamKeyLevel);
    s.uvFilter = (regs.Peek(fx::kVideoInputControl) & fx::kUvFilter) != 0;
    return s;
}

MixEffects Settings::Mix() const
{
    const uint8_t* r = mixEffects;
    MixEffects m;
    m.routeA = r[8] & 0x7;
    m.routeB = (r[8] >> 3) & 0x7;
    // The reverse bit swaps the routes after both are decoded, so a wipe's thresholds then reveal
    // route A where they would have shown B.
    if (r[8] & 0x40) std::swap(m.routeA, m.routeB);
    m.mix = (r[7] & 0x2) != 0;
    m.level = r[0];
    // Byte 0 is read as signed here, so the low threshold can be negative. For example, byte 0 =
    // 0xFF and byte 2 = 0x0F give -16 + 15 = -1.
    m.low = int(int8_t(r[0])) * 16 + (r[2] & 0xF);
    m.high = int(r[1]) * 16 + (r[2] >> 4);
    return m;
}

bool Settings::ShowsPlayedAlone() const
{
    const MixEffects m = Mix();
    if (m.routeA != kRoutePlayed) return false;
    // A wipe between route 0 and another route counts as not alone, whatever its thresholds.
    return m.routeB == kRoutePlayed || (m.mix && m.level == 0);
}

KeyLayer Settings::Layer(const uint16_t (&regs)[4], uint16_t level)
{
    KeyLayer k;
    k.source = uint8_t((regs[0] >> 3) & 0x7);
    k.scaleOrClip = regs[1] & 0xFF;
    const uint8_t flags = uint8_t(regs[3] & 0xFF);
    // Gain is in quarters. For example, register 2 = 3 and flag bits 0-1 = 2 give 14, that is 3.5.
    k.gain = (regs[2] & 0xFF) * 4 + (flags & 0x3);
    if (flags & 0x80)
        k.kind = KeyKind::kOwnKey;
    else if (flags & 0x04)
        k.kind = KeyKind::kScaledKey;
    else
        k.kind = k.gain != 0 ? KeyKind::kLumaKey : KeyKind::kOwnKey;
    // A level byte above 128, such as 200, is held at 128, which is full strength.
    k.level = std::min<int>(level & 0xFF, 128);
    return k;
}

int WipeShare(const MixEffects& m, int level)
{
    // A high not above the low cuts hard: a level just above the low is all route B.
    if (m.high <= m.low) return level > m.low ? 256 : 0;
    if (level <= m.low) return 0;
    if (level >= m.high) return 256;
    // For example, low 100, high 300 and level 200 give 100 * 256 / 200 = 128, half of each route.
    return (level - m.low) * 256 / (m.high - m.low);
}

int LayerKey(const KeyLayer& layer, uint8_t fillY, uint8_t fillKey)
{
    switch (layer.kind) {
    case KeyKind::kScaledKey: return fillKey * layer.scaleOrClip / 255;
    // For example, Y 150, register 1 100 and gain 8 give 50 * 8 / 4 = 100.
    case KeyKind::kLumaKey: return std::clamp((int(fillY) - layer.scaleOrClip) * layer.gain / 4, 0, 255);
    case KeyKind::kOwnKey: break;
    }
    return fillKey;
}

void MixInto(VideoField& a, const VideoField& b, const std::vector<uint16_t>& shareOfB)
{
    const VideoGeometry& g = a.Geometry();
    // A share k of 256 yields y exactly and 0 yields x; the +128 rounds to nearest.
    auto mix = [](int x, int y, int k) { return uint8_t((x * (256 - k) + y * k + 128) >> 8); };
    for (int l = 0; l < g.activeLines; ++l) {
        uint8_t* y = a.Y() + l * VideoGeometry::kWidth;
        uint8_t* cb = a.Cb() + l * VideoGeometry::kChromaWidth;
        uint8_t* cr = a.Cr() + l * VideoGeometry::kChromaWidth;
        const uint8_t* by = b.Y() + l * VideoGeometry::kWidth;
        const uint8_t* bcb = b.Cb() + l * VideoGeometry::kChromaWidth;
        const uint8_t* bcr = b.Cr() + l * VideoGeometry::kChromaWidth;
        // shareOfB needs activeLines * kWidth entries, one a pixel.
        const uint16_t* k = shareOfB.data() + size_t(l) * VideoGeometry::kWidth;
        for (int x = 0; x < VideoGeometry::kWidth; ++x) {
            y[x] = mix(y[x], by[x], k[x]);
            if ((x & 1) == 0) {
                cb[x / 2] = mix(cb[x / 2], bcb[x / 2], k[x]);
                cr[x / 2] = mix(cr[x / 2], bcr[x / 2], k[x]);
            }
        }
    }
}

void KeyOver(VideoField& out, const Picture& fill, const KeyLayer& layer)
{
    if (layer.level == 0) return;
    // A pixel's share of the fill (0-255) follows from one byte: its fill's
    // luminance for a luminance key, else its key (255 for an opaque
    // source). One table a field instead of the layer's arithmetic a pixel.
    const bool byLuma = layer.kind == KeyKind::kLumaKey;
    int share[256];
    for (int v = 0; v < 256; ++v)
        share[v] = LayerKey(layer, uint8_t(byLuma ? v : 0), uint8_t(byLuma ? 255 : v)) * layer.level / 128;
    const VideoGeometry& g = out.Geometry();
    // Dividing by 255 lets a share of 255 give the fill exactly.
    auto blend = [](int under, int over, int a) { return uint8_t((under * (255 - a) + over * a) / 255); };
    for (int l = 0; l < g.activeLines; ++l) {
        uint8_t* y = out.Y() + l * VideoGeometry::kWidth;
        uint8_t* cb = out.Cb() + l * VideoGeometry::kChromaWidth;
        uint8_t* cr = out.Cr() + l * VideoGeometry::kChromaWidth;
        const uint8_t* fy = fill.fill.Y() + l * VideoGeometry::kWidth;
        const uint8_t* fcb = fill.fill.Cb() + l * VideoGeometry::kChromaWidth;
        const uint8_t* fcr = fill.fill.Cr() + l * VideoGeometry::kChromaWidth;
        // With no key and no luma key, 'by' is null and every pixel takes share[255].
        const uint8_t* fk = fill.key.empty() ? nullptr : fill.key.data() + size_t(l) * VideoGeometry::kWidth;
        // The byte each pixel's share is looked up by.
        const uint8_t* by = byLuma ? fy : fk;
        const int opaque = share[255];
        for (int c = 0; c < VideoGeometry::kChromaWidth; ++c) {
            const int even = 2 * c, odd = even + 1;
            // A chroma pair takes its even pixel's share.
            const int a = by ? share[by[even]] : opaque;
            if (a != 0) {
                y[even] = blend(y[even], fy[even], a);
                cb[c] = blend(cb[c], fcb[c], a);
                cr[c] = blend(cr[c], fcr[c], a);
            }
            const int b = by ? share[by[odd]] : opaque;
            if (b != 0) y[odd] = blend(y[odd], fy[odd], b);
        }
    }
}

void FilterChroma(VideoField& f)
{
    const VideoGeometry& g = f.Geometry();
    constexpr int n = VideoGeometry::kChromaWidth;
    uint8_t line[n];
    for (uint8_t* plane : {f.Cb(), f.Cr()})
        for (int l = 0; l < g.activeLines; ++l) {
            uint8_t* c = plane + l * n;
            // The line is copied first so each sample is filtered from unfiltered neighbours, not
            // ones already changed.
            std::copy(c, c + n, line);
            for (int x = 0; x < n; ++x) {
                const int left = line[x > 0 ? x - 1 : 0], right = line[x < n - 1 ? x + 1 : n - 1];
                // For example, neighbours 10 and 30 around 20 give (10 + 40 + 30 + 2) / 4 = 20;
                // the +2 rounds.
                c[x] = uint8_t((left + 2 * line[x] + right + 2) / 4);
            }
        }
}

}  // namespace sim::programme

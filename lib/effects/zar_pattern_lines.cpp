// The sample values of the line resources, as data: each line is a short
// description (flat field, bars, ramp, steps, bursts) expanded to its 2,160
// samples when the library's resources are registered.
//
// Levels are 10-bit studio range: black Y 64, white Y 940, zero chroma 512.
// A colour is given as R, G, B fractions and converted with the ITU-R
// BT.601 luma weights: Y = 64 + 876 Ey, Cb = 512 + 896 (B - Ey) / 1.772,
// Cr = 512 + 896 (R - Ey) / 1.402, rounded to the nearest sample value.
//
// Lines 226, 238, 239 and 240 are the board's reference lines and are
// written out exactly (see their builders); the others are this library's
// own test lines:
//   210 luma ramp, black to white across the line
//   211 Cb ramp 64 … 960 at mid grey (carried, used by no pattern)
//   212 five-step luma staircase 64 … 940
//   213 ten-step luma staircase 64 … 940
//   214 multiburst: white and black flags, then six packets of rising
//       frequency (0.5, 1, 2, 3, 4, 4.8 MHz at 13.5 MHz sampling), ±219 about mid grey
//   215 luma sweep about mid grey, 0.2 to 5.5 MHz across the line
//   216 / 217 / 218   75 % red / green / blue field (217, 218 carried only)
//   219 Cr ramp 64 … 960 at mid grey
//   220 / 221 / 222   100 % red / green / blue field (221, 222 carried only)
//   223 100 % yellow field
//   224 eight 75 % colour bars: white, yellow, cyan, green, magenta, red, blue, black
//   225 75 % grey field (Y 721)
//   227 eight colour bars, 75 % colours with a 100 % white bar
//   228 25 % grey field (Y 283)
//   229 chroma multiburst at mid grey (Y 502 edge to edge): a flat grey
//       flag, then six packets of rising frequency (0.5, 1, 1.5, 2, 2.5,
//       3 MHz at 13.5 MHz sampling), Cb ±224 about 512 and Cr opposite,
//       so the colour swings between blue and red-orange
//   230 seven 75 % colour bars: white, yellow, cyan, green, magenta, red, blue
//   231 reverse bars: blue, black, magenta, black, cyan, black, 75 % white
//   232 -I, 100 % white, +Q, black, then below-black, black and above-black
//       strips (Y 29, 64, 99) and black
//   233 10 % grey field (Y 152)
//   234 90 % grey field (Y 852)
//   235 vertical white lines every 60 samples on black (a crosshatch's verticals)
//   236 eight 100 % colour bars
//   237 below-black, black and above-black strips (Y 29, 64, 99) across black
//   241 100 % white, edge to edge
//   242 five Cb steps 64 … 960 at mid grey
//   243 luma ramp, white to black across the line
//   244 black field; 245 black with a 100 % white centre half (samples 180 … 539)
//   246 black with a 50 % grey centre half; 247 black field
//   248 black and white bars 90 samples wide
//   249 … 253 one burst across the whole line, ±219 about mid grey, at
//       0.5, 1, 2, 3 and 4.2 MHz
//   254 / 255 / 256   75 % cyan / magenta / yellow field
//   257 / 258   100 % cyan / magenta field

#include "zar_pattern_lines.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "lib/core/zar_kept_until_unload.h"
#include "platform/user/data_resources.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kBlack = 64, kWhite = 940, kGrey = 502, kZero = 512;

struct Sample3 {
    int y, cb, cr;
};

Sample3 Rgb(double r, double g, double b)
{
    const double ey = 0.299 * r + 0.587 * g + 0.114 * b;
    return Sample3{int(std::lround(64 + 876 * ey)), int(std::lround(512 + 896 * (b - ey) / 1.772)),
                   int(std::lround(512 + 896 * (r - ey) / 1.402))};
}

Sample3 Grey(int y) { return Sample3{y, kZero, kZero}; }

// One line being built: three arrays of 720 samples.
struct Line {
    uint16_t* y;
    uint16_t* cb;
    uint16_t* cr;
    void Set(uint32_t x, Sample3 s)
    {
        y[x] = uint16_t(s.y);
        cb[x] = uint16_t(s.cb);
        cr[x] = uint16_t(s.cr);
    }
    void Fill(uint32_t from, uint32_t to, Sample3 s)
    {
        for (uint32_t x = from; x < to; ++x) Set(x, s);
    }
};

// Equal bars across the line; the last takes what the division leaves.
void Bars(Line& line, const std::vector<Sample3>& bars)
{
    const uint32_t width = kLineSamples / uint32_t(bars.size());
    for (uint32_t i = 0; i < bars.size(); ++i)
        line.Fill(i * width, i + 1 == bars.size() ? kLineSamples : (i + 1) * width, bars[i]);
}

// Y from 'from' to 'to' across the line, chroma zero.
void LumaRamp(Line& line, int from, int to)
{
    for (uint32_t x = 0; x < kLineSamples; ++x)
        line.Set(x, Grey(int(std::lround(from + (to - from) * double(x) / (kLineSamples - 1)))));
}

void ChromaRamp(Line& line, bool blue)
{
    for (uint32_t x = 0; x < kLineSamples; ++x) {
        const int c = int(std::lround(64 + 896.0 * double(x) / (kLineSamples - 1)));
        line.Set(x, Sample3{kGrey, blue ? c : kZero, blue ? kZero : c});
    }
}

void LumaSteps(Line& line, uint32_t steps)
{
    std::vector<Sample3> bars;
    for (uint32_t i = 0; i < steps; ++i) bars.push_back(Grey(int(std::lround(kBlack + (kWhite - kBlack) * double(i) / (steps - 1)))));
    Bars(line, bars);
}

void CbSteps(Line& line)
{
    std::vector<Sample3> bars;
    for (int i = 0; i < 5; ++i) bars.push_back(Sample3{kGrey, 64 + 224 * i, kZero});
    Bars(line, bars);
}

// A sine about mid grey at 'mhz' (13.5 MHz sampling) over samples from … to.
void Burst(Line& line, uint32_t from, uint32_t to, double mhz)
{
    for (uint32_t x = from; x < to; ++x)
        line.Set(x, Grey(int(std::lround(kGrey + 219 * std::sin(2 * kPi * mhz / 13.5 * (x - from))))));
}

void Multiburst(Line& line)
{
    line.Fill(0, 60, Grey(kWhite));
    line.Fill(60, 120, Grey(kBlack));
    const double packets[6] = {0.5, 1, 2, 3, 4, 4.8};
    for (uint32_t i = 0; i < 6; ++i) Burst(line, 120 + i * 100, 120 + (i + 1) * 100, packets[i]);
}

// The chroma counterpart of the multiburst: the luma stays flat, so a
// filter along the line shows only as the packets losing amplitude, more
// the higher their frequency (chroma is carried at half the luma rate).
void ChromaMultiburst(Line& line)
{
    line.Fill(0, 120, Grey(kGrey));
    const double packets[6] = {0.5, 1, 1.5, 2, 2.5, 3};
    for (uint32_t i = 0; i < 6; ++i) {
        const uint32_t from = 120 + i * 100;
        for (uint32_t x = from; x < from + 100; ++x) {
            const int swing = int(std::lround(224 * std::sin(2 * kPi * packets[i] / 13.5 * (x - from))));
            line.Set(x, Sample3{kGrey, kZero + swing, kZero - swing});
        }
    }
}

void Sweep(Line& line)
{
    // The phase is the integral of a frequency rising linearly from 0.2 to 5.5 MHz.
    for (uint32_t x = 0; x < kLineSamples; ++x) {
        const double t = double(x) / 13.5;  // microseconds
        const double span = kLineSamples / 13.5;
        const double phase = 2 * kPi * (0.2 * t + (5.5 - 0.2) * t * t / (2 * span));
        line.Set(x, Grey(int(std::lround(kGrey + 219 * std::sin(phase)))));
    }
}

// The reference lines' shape: black for samples 0 … 3, a five-sample rise,
// the level up to sample 711, the rise mirrored, black for the last three.
// The rise's points are those of the white line (83, 225, 502, 779, 921 on
// 64 … 940), scaled to the level and rounded half up.
void Plateau(Line& line, int level)
{
    static const int whiteRise[5] = {83, 225, 502, 779, 921};
    line.Fill(0, kLineSamples, Grey(kBlack));
    for (uint32_t i = 0; i < 5; ++i) {
        const int v = int(std::floor(kBlack + (whiteRise[i] - kBlack) * double(level - kBlack) / (kWhite - kBlack) + 0.5));
        line.Set(4 + i, Grey(v));
        line.Set(kLineSamples - 4 - i, Grey(v));
    }
    line.Fill(9, 712, Grey(level));
}

// Line 226: all three components rise from 0 by 4 every two samples and
// hold at 1,020 once they reach it.
void ReferenceRamp(Line& line)
{
    for (uint32_t x = 0; x < kLineSamples; ++x) {
        const int v = std::min(4 * int(x / 2), 1020);
        line.Set(x, Sample3{v, v, v});
    }
}

void Strips(Line& line, bool withBars)
{
    if (withBars) {
        const Sample3 minusI{kBlack, 610, 418}, plusQ{kBlack, 608, 622};
        line.Fill(0, 128, minusI);
        line.Fill(128, 256, Grey(kWhite));
        line.Fill(256, 384, plusQ);
        line.Fill(384, kLineSamples, Grey(kBlack));
    } else {
        line.Fill(0, kLineSamples, Grey(kBlack));
    }
    line.Fill(480, 520, Grey(29));
    line.Fill(560, 600, Grey(99));
}

void Centre(Line& line, Sample3 outside, Sample3 inside)
{
    line.Fill(0, kLineSamples, outside);
    line.Fill(180, 540, inside);
}

const Sample3 kBars75[8] = {Rgb(.75, .75, .75), Rgb(.75, .75, 0), Rgb(0, .75, .75), Rgb(0, .75, 0),
                            Rgb(.75, 0, .75),   Rgb(.75, 0, 0),   Rgb(0, 0, .75),   Grey(kBlack)};

void Build(uint32_t id, Line& line)
{
    switch (id) {
    case 210: LumaRamp(line, kBlack, kWhite); break;
    case 211: ChromaRamp(line, true); break;
    case 212: LumaSteps(line, 5); break;
    case 213: LumaSteps(line, 10); break;
    case 214: Multiburst(line); break;
    case 215: Sweep(line); break;
    case 216: line.Fill(0, kLineSamples, Rgb(.75, 0, 0)); break;
    case 217: line.Fill(0, kLineSamples, Rgb(0, .75, 0)); break;
    case 218: line.Fill(0, kLineSamples, Rgb(0, 0, .75)); break;
    case 219: ChromaRamp(line, false); break;
    case 220: line.Fill(0, kLineSamples, Rgb(1, 0, 0)); break;
    case 221: line.Fill(0, kLineSamples, Rgb(0, 1, 0)); break;
    case 222: line.Fill(0, kLineSamples, Rgb(0, 0, 1)); break;
    case 223: line.Fill(0, kLineSamples, Rgb(1, 1, 0)); break;
    case 224: Bars(line, {kBars75, kBars75 + 8}); break;
    case 225: line.Fill(0, kLineSamples, Grey(721)); break;
    case 226: ReferenceRamp(line); break;
    case 227: {
        std::vector<Sample3> bars(kBars75, kBars75 + 8);
        bars[0] = Grey(kWhite);
        Bars(line, bars);
        break;
    }
    case 228: line.Fill(0, kLineSamples, Grey(283)); break;
    case 229: ChromaMultiburst(line); break;
    case 230: Bars(line, {kBars75, kBars75 + 7}); break;
    case 231: Bars(line, {kBars75[6], Grey(kBlack), kBars75[4], Grey(kBlack), kBars75[2], Grey(kBlack), kBars75[0]}); break;
    case 232: Strips(line, true); break;
    case 233: line.Fill(0, kLineSamples, Grey(152)); break;
    case 234: line.Fill(0, kLineSamples, Grey(852)); break;
    case 235:
        line.Fill(0, kLineSamples, Grey(kBlack));
        for (uint32_t x = 30; x < kLineSamples; x += 60) line.Fill(x, x + 2, Grey(kWhite));
        break;
    case 236: Bars(line, {Rgb(1, 1, 1), Rgb(1, 1, 0), Rgb(0, 1, 1), Rgb(0, 1, 0), Rgb(1, 0, 1), Rgb(1, 0, 0), Rgb(0, 0, 1), Grey(kBlack)}); break;
    case 237: Strips(line, false); break;
    case 238: line.Fill(0, kLineSamples, Grey(kBlack)); break;
    case 239: Plateau(line, kGrey); break;
    case 240: Plateau(line, kWhite); break;
    case 241: line.Fill(0, kLineSamples, Grey(kWhite)); break;
    case 242: CbSteps(line); break;
    case 243: LumaRamp(line, kWhite, kBlack); break;
    case 244: line.Fill(0, kLineSamples, Grey(kBlack)); break;
    case 245: Centre(line, Grey(kBlack), Grey(kWhite)); break;
    case 246: Centre(line, Grey(kBlack), Grey(kGrey)); break;
    case 247: line.Fill(0, kLineSamples, Grey(kBlack)); break;
    case 248: Bars(line, {Grey(kBlack), Grey(kWhite), Grey(kBlack), Grey(kWhite), Grey(kBlack), Grey(kWhite), Grey(kBlack), Grey(kWhite)}); break;
    case 249: Burst(line, 0, kLineSamples, 0.5); break;
    case 250: Burst(line, 0, kLineSamples, 1); break;
    case 251: Burst(line, 0, kLineSamples, 2); break;
    case 252: Burst(line, 0, kLineSamples, 3); break;
    case 253: Burst(line, 0, kLineSamples, 4.2); break;
    case 254: line.Fill(0, kLineSamples, Rgb(0, .75, .75)); break;
    case 255: line.Fill(0, kLineSamples, Rgb(.75, 0, .75)); break;
    case 256: line.Fill(0, kLineSamples, Rgb(.75, .75, 0)); break;
    case 257: line.Fill(0, kLineSamples, Rgb(0, 1, 1)); break;
    case 258: line.Fill(0, kLineSamples, Rgb(1, 0, 1)); break;
    }
}

}  // namespace

bool BuildLineResource(uint32_t id, uint16_t* samples)
{
    if (id < kFirstLineResource || id > kLastLineResource) return false;
    Line line{samples, samples + kLineSamples, samples + 2 * kLineSamples};
    Build(id, line);
    return true;
}

HINSTANCE LineResourceModule()
{
    // The module the library was loaded as (none when it is linked into a
    // program): registered once for each module it is asked for.
    static std::mutex lock;
    static std::set<HINSTANCE> registered;
    HINSTANCE module = GetModuleHandleA("ZarDll");
    std::lock_guard guard(lock);
    if (registered.insert(module).second) {
        uint16_t samples[3 * kLineSamples];
        uint8_t bytes[kLineResourceBytes];
        for (uint32_t id = kFirstLineResource; id <= kLastLineResource; ++id) {
            BuildLineResource(id, samples);
            for (uint32_t i = 0; i < 3 * kLineSamples; ++i) {  // little-endian whatever the host
                bytes[2 * i] = uint8_t(samples[i] & 0xFF);
                bytes[2 * i + 1] = uint8_t(samples[i] >> 8);
            }
            RegisterDataResource(module, id, RT_RCDATA, bytes, sizeof bytes);
        }
        // They go with the library, as a resource section does.
        KeepUntilUnload([](void* m) { DropDataResources(static_cast<HINSTANCE>(m)); }, module);
    }
    return module;
}

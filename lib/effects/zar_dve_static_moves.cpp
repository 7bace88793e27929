// The preset DVE moves.

#include "zar_dve_static_moves.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "lib/core/zar_connection.h"
#include "zar_dve_key_frame_builder.h"
#include "zar_dve_settings.h"

using namespace dvestatic;

namespace {

double GetD(const void* p, uint32_t offset)
{
    double v;
    std::memcpy(&v, static_cast<const uint8_t*>(p) + offset, sizeof v);
    return v;
}
void PutD(void* p, uint32_t offset, double v) { std::memcpy(static_cast<uint8_t*>(p) + offset, &v, sizeof v); }
uint32_t GetU(const void* p, uint32_t offset)
{
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(p) + offset, sizeof v);
    return v;
}
void PutU(void* p, uint32_t offset, uint32_t v) { std::memcpy(static_cast<uint8_t*>(p) + offset, &v, sizeof v); }

// The perspective doubles the moves name.
enum : uint32_t { kX = 0, kY = 1, kZ = 2, kRx = 3, kRy = 4, kRz = 5, kSx = 6, kSy = 7, kPe = 8 };

// ---- The move table ----

// The setters a field runs and the nodes it stores, in that order.
enum class Out : uint8_t {
    kNone,
    kP,   // perspective; position node
    kPW,  // perspective, warp; position and warp nodes
    kW,   // warp; warp node
    kTW,  // trail/shadow, warp; warp and trail/shadow nodes
    kT,   // trail/shadow; trail/shadow node
};

// The progress a term is a power of.
enum class Var : uint8_t {
    kT,       // t
    kU,       // u = t x F
    kTG,      // t x G
    kTF,      // t x F
    kM,       // m = max(0, 1.5 t - 0.5)
    kBounce,  // bounce(t)
    kFade,    // the trail fade L(t)
    kOne,
};

// For kPerspective, 'at' is a double index; for the warp targets it is a byte offset into the warp
// words.
enum class Target : uint8_t {
    kPerspective,  // double 'at' of the perspective record
    kWarpDouble,   // double at byte 'at' of the warp record
    kWarpInt,      // i32 at byte 'at', truncated
    kWarpWord,     // u32 at byte 'at'
    kTrailLevel,   // the working trail/shadow level
};

// kConst uses term.base, kP0 uses the page start work.p0, and kPattern uses params.pattern.
enum class Base : uint8_t { kConst, kP0, kPattern };
// kAmplitude and kStrength come from the record, and kD is the page travel work.p1 - work.p0.
enum class Factor : uint8_t { kOne, kAmplitude, kStrength, kD };

// value = base + c x factor x v^p, or with 'oneMinus' base + c x (1 - v^p).
struct Term {
    Target target;
    uint32_t at;
    Var var;
    // With p = 1 the value skips pow and uses the variable directly.
    double c, p = 1;
    double base = 0;
    // A oneMinus term ignores its factor entirely.
    bool oneMinus = false;
    Base baseFrom = Base::kConst;
    Factor factor = Factor::kOne;
};

enum class Special : uint8_t {
    kNone,
    kDive,         // t < 1: z = 2 t, scales 1; t = 1: z 0, scales 0
    kInterpolate,  // start perspective + t x (end - start)
};

// The sine step: warp type 6 or 7, d20 = 0.2, d28 = phase (sign x v + offset),
// i36 = the strength of v (sin-t, or sin-u that is 0 on odd whole turns).
struct Sine {
    uint32_t type = 0;  // 0: none
    double sign = 0, offset = 0;
    bool onU = false;
};

struct MoveRow {
    MoveRow() = default;
    MoveRow(Out o, std::vector<Term> t, Sine s = {}, bool travelSpins = false, Special sp = Special::kNone)
        : out(o), terms(std::move(t)), sine(s), spin(travelSpins), special(sp)
    {
    }
    Out out = Out::kNone;
    std::vector<Term> terms;
    Sine sine;
    bool spin = false;
    Special special = Special::kNone;
};

// Term makers.
Term Persp(uint32_t index, double c, Var v = Var::kT, double p = 1) { return {Target::kPerspective, index, v, c, p}; }
// A scale of 1 - t^p. For example, Scale(kSx, 3) at t = 0.5 gives 1 - 0.125 = 0.875.
Term Scale(uint32_t index, double p) { return {Target::kPerspective, index, Var::kT, 1, p, 0, true}; }
Term WarpD(uint32_t at, double c, Var v = Var::kT, double p = 1, double base = 0)
{
    return {Target::kWarpDouble, at, v, c, p, base};
}
// For example, sphere(0.25, 4.75, 0.5) gives 5.0 at t = 0, 2.625 at t = 0.25 and 0.25 at t = 1.
Term WarpOneMinus(uint32_t at, double base, double c, double p)
{
    return {Target::kWarpDouble, at, Var::kT, c, p, base, true};
}
Term Fade() { return {Target::kTrailLevel, 0, Var::kFade, 1}; }
// With c = 1 and p = 1 the warp double at byte 12 moves from work.p0 at t = 0 to work.p1 at t = 1.
// A larger c or p overshoots p1 or lags behind it.
Term PageTravel(double c, double p) { return {Target::kWarpDouble, 12, Var::kT, c, p, 0, false, Base::kP0, Factor::kD}; }
Term ByAmplitude(uint32_t at, double c, double p) { return {Target::kWarpDouble, at, Var::kT, c, p, 0, false, Base::kConst, Factor::kAmplitude}; }
// Stored as the truncated integer of strength × v^p.
Term ByStrength(uint32_t at, Var v, double p) { return {Target::kWarpInt, at, v, 1, p, 0, false, Base::kConst, Factor::kStrength}; }
// With c = 0, the value is params.pattern on every field.
Term Pattern() { return {Target::kWarpWord, 20, Var::kOne, 0, 1, 0, false, Base::kPattern}; }

// Each caller passes an x-scale term, which is pushed both as itself and as the same term moved to
// the y scale.
void Both(std::vector<Term>& terms, Term a)
{
    terms.push_back(a);
    a.at = a.at == kSx ? kSy : a.at;
    terms.push_back(a);
}

// Built once on first use through a function-local static. Slot 48 is never assigned, so it keeps
// the default row: no terms, Out::kNone, and a field that sets and stores nothing.
const std::array<MoveRow, kMoves>& Moves()
{
    static const std::array<MoveRow, kMoves> rows = [] {
        std::array<MoveRow, kMoves> m{};
        // 0-18: slides and squeezes: x and y as multiples of t, scales 1 - t.
        const struct {
            double x, y;
            bool sx, sy;
        } slides[19] = {{1, 0, 0, 0},     {-1, 0, 0, 0},   {0, 1, 0, 0},     {0, -1, 0, 0},   {1, -1, 0, 0},
                        {1, 1, 0, 0},     {-1, -1, 0, 0},  {-1, 1, 0, 0},    {0.5, 0, 1, 0},  {-0.5, 0, 1, 0},
                        {0, 0.5, 0, 1},   {0, -0.5, 0, 1}, {0, 0, 1, 0},     {0, 0, 0, 1},    {0.5, -0.5, 1, 1},
                        {0.5, 0.5, 1, 1}, {-0.5, -0.5, 1, 1}, {-0.5, 0.5, 1, 1}, {0, 0, 1, 1}};
        for (uint32_t i = 0; i < 19; ++i) {
            MoveRow& r = m[i];
            r.out = Out::kP;
            if (slides[i].sx) r.terms.push_back(Scale(kSx, 1));
            if (slides[i].sy) r.terms.push_back(Scale(kSy, 1));
            if (slides[i].x != 0) r.terms.push_back(Persp(kX, slides[i].x));
            if (slides[i].y != 0) r.terms.push_back(Persp(kY, slides[i].y));
        }
        // 19-30: a turn with a sine ripple of strength sin-t, some with a drift in t².
        const Sine s6Up{6, 1, 0.1}, s6Down{6, -1, -0.1}, s7Down{7, -1, -0.5}, s7Up{7, 1, -0.25};
        const struct {
            uint32_t axis;
            double degrees;
            uint32_t drift;
            double driftBy;
            Sine sine;
        } turns[12] = {{kRy, 76, kX, 0.5, s6Up},     {kRy, -76, kX, -0.5, s6Down}, {kRx, -79, kY, 0.5, s7Down},
                       {kRx, 79, kY, -0.5, s7Up},    {kRy, -103, kX, 0.5, s6Up},   {kRy, 103, kX, -0.5, s6Down},
                       {kRx, 101, kY, 0.5, s7Down},  {kRx, -101, kY, -0.5, s7Up},  {kRy, -90, kX, 0, s6Up},
                       {kRy, 90, kX, 0, s6Down},     {kRx, 90, kY, 0, s7Down},     {kRx, -90, kY, 0, s7Up}};
        for (uint32_t i = 0; i < 12; ++i) {
            MoveRow& r = m[19 + i];
            r.out = Out::kPW;
            r.terms.push_back(Persp(turns[i].axis, turns[i].degrees));
            if (turns[i].driftBy != 0) r.terms.push_back(Persp(turns[i].drift, turns[i].driftBy, Var::kT, 2));
            r.sine = turns[i].sine;
        }
        // 31-43: turns in u = t F while shrinking, some with a second turn in t G.
        const struct {
            uint32_t number, axis;
            double degrees;
            uint32_t second;
            double secondBy;
            Sine sine;
        } spins[] = {
            {31, kRy, -90, 0, 0, s6Up},     {32, kRy, 90, 0, 0, s6Down},     {33, kRx, 90, 0, 0, s7Down},
            {34, kRx, -90, 0, 0, s7Up},     {35, kRz, 90, 0, 0, {}},         {36, kRz, -90, 0, 0, {}},
            {37, kRy, -90, kRx, 90, s6Up},  {38, kRy, -90, kRz, 90, s6Up},   {39, kRx, 90, kRy, -90, s7Down},
            {40, kRx, 90, kRz, 90, s7Down}, {41, kRz, 90, kRx, 90, s7Down},  {42, kRz, -90, kRy, 90, s7Down},
        };
        for (const auto& s : spins) {
            MoveRow& r = m[s.number];
            // Turns about z (35 and 36) have no sine, so they store only position nodes.
            r.out = s.sine.type ? Out::kPW : Out::kP;
            r.terms.push_back(Persp(s.axis, s.degrees, Var::kU));
            if (s.secondBy != 0) r.terms.push_back(Persp(s.second, s.secondBy, Var::kTG));
            Both(r.terms, Scale(kSx, 1));
            r.sine = s.sine;
            r.sine.onU = true;
            r.sine.sign = s.sine.sign;
        }
        {
            MoveRow& r = m[43];
            r.out = Out::kPW;
            r.terms = {Persp(kRy, -90, Var::kU), Persp(kRx, 60, Var::kU), Persp(kRz, -30, Var::kU)};
            Both(r.terms, Scale(kSx, 1));
            r.sine = s6Up;
            r.sine.onU = true;
        }
        // 44-46: a dive into the distance, 45 and 46 turning as they go.
        m[44] = {Out::kP, {}, {}, false, Special::kDive};
        m[45] = {Out::kP, {Persp(kRz, 90, Var::kU)}, {}, false, Special::kDive};
        m[46] = {Out::kP, {Persp(kRz, -90, Var::kU)}, {}, false, Special::kDive};
        m[47] = {Out::kP, {}, {}, false, Special::kInterpolate};
        // 49-60: page turns across the page positions.
        for (uint32_t i = 49; i <= 60; ++i) m[i] = {Out::kW, {PageTravel(1, 1)}, {}, true};
        // 61-68: spheres.
        auto sphere = [](double base, double c, double p) { return WarpOneMinus(4, base, c, p); };
        m[61] = {Out::kPW, {sphere(0.25, 4.75, 0.5)}};
        Both(m[61].terms, Scale(kSx, 3));
        // The y bounce starts at 0, swings six half-cosine periods in t^2.5 damped by √(1 - t),
        // and ends at -0.33.
        m[62] = {Out::kPW, {sphere(0.1, 4.9, 0.3), Persp(kY, -0.33, Var::kBounce)}};
        Both(m[62].terms, Scale(kSx, 3));
        // m stays 0 until t = 1/3, so these terms are 0 at first. At t = 2/3, m = 0.5 and the
        // value is ±0.25.
        m[63] = {Out::kW, {sphere(0.1, 4.9, 0.37), WarpD(28, -1, Var::kM, 2)}};
        m[64] = {Out::kW, {sphere(0.1, 4.9, 0.37), WarpD(28, 1, Var::kM, 2)}};
        m[65] = {Out::kW, {sphere(0.1, 4.9, 0.37), WarpD(36, -1, Var::kM, 2)}};
        m[66] = {Out::kW, {sphere(0.1, 4.9, 0.37), WarpD(36, 1, Var::kM, 2)}};
        m[67] = {Out::kPW, {sphere(0.1, 4.9, 0.2), Persp(kRz, 90, Var::kTF)}};
        Both(m[67].terms, Scale(kSx, 3));
        m[68] = {Out::kPW, {sphere(0.1, 4.9, 0.2), Persp(kRz, -90, Var::kTF)}};
        Both(m[68].terms, Scale(kSx, 3));
        // 69: the trail fades; 70-72: splashes.
        m[69] = {Out::kT, {Fade()}};
        // The warp double at byte 28 is t, byte 4 is amplitude × √t and byte 20 is -2.5 t, while
        // the integer at byte 68 stays at the full strength.
        m[70] = {Out::kTW,
                 {WarpD(28, 1), ByAmplitude(4, 1, 0.5), WarpD(20, -2.5), ByStrength(68, Var::kOne, 1), Fade()}};
        // Here the term at byte 28 is a constant 1 (c = 0, base 1), and the strength at byte 68
        // rises as strength × t.
        m[71] = {Out::kTW,
                 {WarpD(28, 0, Var::kT, 1, 1.0), ByAmplitude(4, 1, 0.5), WarpD(20, -3), ByStrength(68, Var::kT, 1), Fade()}};
        m[72] = {Out::kPW,
                 {WarpD(28, 0, Var::kT, 1, 1.0), WarpD(36, -1), ByAmplitude(4, 0.25, 1), WarpD(20, 5),
                  ByStrength(68, Var::kT, 1)}};
        Both(m[72].terms, Scale(kSx, 3));
        // 73, 75: page turns with a turn or a tilt; 74 a tilt with a ripple.
        m[73] = {Out::kPW, {PageTravel(1.5, 1.5), Persp(kRz, -90, Var::kTF)}, {}, true};
        Both(m[73].terms, Scale(kSx, 3));
        // The inline term sets the perspective double kPe to 1 + 10 √t.
        m[74] = {Out::kPW, {Persp(kRx, 80), {Target::kPerspective, kPe, Var::kT, 10, 0.5, 1}}, s7Up};
        Both(m[74].terms, Scale(kSx, 5));
        // Row 75 gives z = -0.25 t^0.75, kPe = 1 + 7.5 t^0.33, page travel p0 + 2 d t³ and a warp
        // angle of 180 - 60 t. It has no spin flag.
        m[75] = {Out::kPW,
                 {Persp(kRx, 70), Persp(kZ, -0.25, Var::kT, 0.75), {Target::kPerspective, kPe, Var::kT, 7.5, 0.33, 1},
                  PageTravel(2, 3), WarpD(20, -60, Var::kT, 1, 180)}};
        // 76-83: random warps, 78-83 turning.
        m[76] = {Out::kTW, {WarpD(4, 0.25, Var::kT, 0.5), WarpD(12, 0.25, Var::kT, 0.5), Pattern(), Fade()}};
        const struct {
            uint32_t axis;
            double degrees;
        } randomTurns[7] = {{0, 0}, {kRy, -90}, {kRy, 90}, {kRx, 90}, {kRx, -90}, {kRz, 90}, {kRz, -90}};
        for (uint32_t i = 0; i < 7; ++i) {
            MoveRow& r = m[77 + i];
            r.out = Out::kPW;
            r.terms = {WarpD(4, 0.5, Var::kT, 0.4), WarpD(12, 0.5, Var::kT, 0.4), Pattern()};
            Both(r.terms, Scale(kSx, 1.5));
            if (randomTurns[i].degrees != 0) r.terms.push_back(Persp(randomTurns[i].axis, randomTurns[i].degrees, Var::kTF));
        }
        // 84-87: sine ripples growing as t^0.4 while sliding away.
        const struct {
            uint32_t at, axis;
            double sign;
        } ripples[4] = {{12, kX, 1}, {12, kX, -1}, {4, kY, 1}, {4, kY, -1}};
        for (uint32_t i = 0; i < 4; ++i)
            m[84 + i] = {Out::kPW,
                         {ByAmplitude(ripples[i].at, 0.1, 0.4), ByStrength(36, Var::kT, 0.4),
                          Persp(ripples[i].axis, ripples[i].sign, Var::kT, 2)}};
        return m;
    }();
    return rows;
}

// ---- Evaluation ----

struct Progress {
    double t, u, f, g, m;
};

// m = 0 gives 255, m = 0.5 gives trunc(127.5) = 127, and m = 1 gives 0. Since m is 0 up to t =
// 1/3, the level holds 255 until then.
double Fade(double m) { return std::trunc(255 * (1 - std::cos(kPi * (1 - m))) / 2); }
// Runs from 0 at t = 0 to exactly 1 at t = 1, where the √(1 - t) damping reaches 0.
double Bounce(double t) { return t == 0 ? 0 : 1 - std::fabs(std::cos(6 * kPi * std::pow(t, 2.5))) * std::sqrt(1 - t); }

double VarValue(Var v, const Progress& p)
{
    switch (v) {
    case Var::kT: return p.t;
    case Var::kU: return p.u;
    case Var::kTG: return p.t * p.g;
    case Var::kTF: return p.t * p.f;
    case Var::kM: return p.m;
    case Var::kBounce: return Bounce(p.t);
    case Var::kFade: return Fade(p.m);
    case Var::kOne: return 1;
    }
    // Only reached for a value outside the enumerators, which then counts as 0.
    return 0;
}

double TermValue(const Term& term, const Progress& p, const DveStaticParams& params, const DveStaticWork& work)
{
    // A non-integer p applied to a negative variable yields NaN, so such terms depend on the
    // variable staying non-negative.
    const double x = term.p == 1 ? VarValue(term.var, p) : std::pow(VarValue(term.var, p), term.p);
    double base = term.base;
    if (term.baseFrom == Base::kP0) base = work.p0;
    if (term.baseFrom == Base::kPattern) base = params.pattern;
    if (term.oneMinus) return base + term.c * (1 - x);
    double factor = 1;
    switch (term.factor) {
    case Factor::kAmplitude: factor = params.amplitude; break;
    case Factor::kStrength: factor = params.strength; break;
    case Factor::kD: factor = work.d; break;
    case Factor::kOne: break;
    }
    return base + term.c * factor * x;
}

void Apply(const Term& term, double value, DveStaticWork& work)
{
    switch (term.target) {
    case Target::kPerspective: PutD(work.perspective, 8 * term.at, value); break;
    case Target::kWarpDouble: PutD(work.warp.Words, term.at, value); break;
    // The value is truncated toward zero as a signed integer and then stored as its 32-bit
    // pattern, so -1.7 becomes the word for -1.
    case Target::kWarpInt: PutU(work.warp.Words, term.at, uint32_t(int32_t(std::trunc(value)))); break;
    case Target::kWarpWord: PutU(work.warp.Words, term.at, uint32_t(value)); break;
    // The trail level goes into word 0 of the working trail, which is sent later by the kT and kTW
    // outputs.
    case Target::kTrailLevel: work.trail.Words[0] = uint32_t(value); break;
    }
}

// sin-t, or sin-u: 0 while the whole turns of u are odd.
int32_t SineStrength(double v, bool onU, int32_t a)
{
    if (onU && int64_t(std::floor(v)) % 2 != 0) return 0;
    const double s = std::sin(kPi * v);
    return int32_t(std::trunc(a * (s * s)));
}

// Copies sizeof(ZAR_DVE_PERSPECTIVE) bytes out of the 128-byte working array into a typed record
// before the setter.
int32_t SetWorkingPerspective(CBoardConnection& c, const DveStaticWork& work)
{
    ZAR_DVE_PERSPECTIVE p;
    std::memcpy(&p, work.perspective, sizeof p);
    return dve::SetPerspective(c, &p);
}

}  // namespace

// ---- Parameters ----

DveStaticParams DveStaticParams::From(const uint8_t* r)
{
    DveStaticParams p;
    p.effect = GetU(r, kEffect);
    p.strength = int32_t(GetU(r, kStrength));
    p.startAngle = GetD(r, kStartAngle);
    p.spinRate = GetD(r, kSpinRate);
    p.spinMode = GetU(r, kSpinMode);
    p.curl = GetD(r, kCurlSize);
    p.rotation = GetD(r, kRotation);
    p.pattern = GetU(r, kPattern);
    p.wave = GetD(r, kWave);
    p.amplitude = GetD(r, kAmplitude);
    return p;
}

void DveDefaultPerspective(uint8_t (&record)[128])
{
    // Zeroes everything, then puts 1.0 in doubles 6, 7, 8 and 11 (bytes 48, 56, 64 and 88).
    std::memset(record, 0, sizeof record);
    static constexpr uint32_t kOnes[] = {kSx, kSy, kPe, 11};
    for (uint32_t d : kOnes) PutD(record, 8 * d, 1.0);
}

// ---- Page positions and spin ----

namespace {

// kOne gives 1, kHalfOnePlusU gives (1 + u)/2, kHalf gives 0.5, and kOnePlusHalfU gives 1 + u/2.
enum class P0Kind : uint8_t { kOne, kHalfOnePlusU, kHalf, kOnePlusHalfU };
// k166 is a constant 1.66, k066 is 0.66 u + 1, and k033 is 0.33 u + 1.33.
enum class GKind : uint8_t { k166, k066, k033 };

// A sector of the page angle: a in (low, high] (or [low, high] when
// 'closed'); u = (a - from) / 45 or (from - a) / 45.
struct PageRow {
    uint32_t splits;  // bit s: split mode s
    double low, high;
    bool closed;
    double from;
    bool rising;      // u = (a - from) / 45
    P0Kind p0;
    GKind g;
};

// Each mask has one bit per split mode; for example, kSplit15 matches modes 1 and 5.
constexpr uint32_t kSplit15 = 1u << 1 | 1u << 5, kSplit26 = 1u << 2 | 1u << 6, kSplit3 = 1u << 3, kSplit0 = 1u;

// Rows are scanned in order and the first row matching both the split and the sector wins. The
// -1e300 lower bound leaves each first sector open below.
const PageRow kPageRows[] = {
    {kSplit15, -1e300, 45, false, 0, true, P0Kind::kOne, GKind::k166},
    {kSplit15, 45, 90, false, 90, false, P0Kind::kHalfOnePlusU, GKind::k066},
    {kSplit15, 90, 135, false, 90, true, P0Kind::kHalfOnePlusU, GKind::k066},
    {kSplit15, 135, 180, false, 180, false, P0Kind::kOne, GKind::k033},
    {kSplit26, -1e300, 45, false, 0, true, P0Kind::kHalfOnePlusU, GKind::k166},
    {kSplit26, 45, 90, false, 90, false, P0Kind::kOne, GKind::k066},
    {kSplit26, 270, 315, true, 270, true, P0Kind::kOne, GKind::k066},
    {kSplit26, 315, 360, false, 360, false, P0Kind::kHalfOnePlusU, GKind::k033},
    {kSplit3, -1e300, 45, false, 0, true, P0Kind::kHalf, GKind::k166},
    {kSplit3, 45, 90, false, 90, false, P0Kind::kHalf, GKind::k066},
    {kSplit0, -1e300, 45, false, 0, true, P0Kind::kOnePlusHalfU, GKind::k033},
    {kSplit0, 45, 90, false, 90, false, P0Kind::kOnePlusHalfU, GKind::k066},
    {kSplit0, 90, 135, false, 90, true, P0Kind::kOnePlusHalfU, GKind::k066},
    {kSplit0, 135, 180, false, 180, false, P0Kind::kOnePlusHalfU, GKind::k033},
    {kSplit0, 180, 225, false, 180, true, P0Kind::kOnePlusHalfU, GKind::k033},
    {kSplit0, 225, 270, false, 270, false, P0Kind::kOnePlusHalfU, GKind::k066},
    {kSplit0, 270, 315, false, 270, true, P0Kind::kOnePlusHalfU, GKind::k066},
    {kSplit0, 315, 360, false, 360, false, P0Kind::kOnePlusHalfU, GKind::k033},
};

// This is 1/45, turning degrees into a fraction of a 45° sector.
constexpr double kOver45 = 0.022222222222222223;

}  // namespace

// Tracing split 1, a = 60, c = 1: the (45, 90] row falls from 90, so u = 30/45 ≈ 0.667. Then p0 =
// (1 + u)/2 ≈ 0.833, g = 0.66 u + 1 = 1.44, and p1 = -(1.44 + 0.333) ≈ -1.773.
DvePagePositions DvePagePositionsFor(double c, double a, uint32_t split)
{
    for (const PageRow& row : kPageRows) {
        // The split > 31 test comes first because shifting 1u by 32 or more is undefined.
        if (split > 31 || !(row.splits & (1u << split))) continue;
        const bool inside = (row.closed ? a >= row.low : a > row.low) && a <= row.high;
        if (!inside) continue;
        const double u = row.rising ? (a - row.from) * kOver45 : (row.from - a) * kOver45;
        double p0 = 1.0;
        switch (row.p0) {
        case P0Kind::kOne: p0 = 1.0; break;
        case P0Kind::kHalfOnePlusU: p0 = (1 + u) / 2; break;
        case P0Kind::kHalf: p0 = 0.5; break;
        case P0Kind::kOnePlusHalfU: p0 = 1 + u / 2; break;
        }
        double g = 1.66;
        switch (row.g) {
        case GKind::k166: g = 1.66; break;
        case GKind::k066: g = 0.66 * u + 1; break;
        case GKind::k033: g = 0.33 * u + 1.33; break;
        }
        return {p0, -(g * c + 0.5 * u)};
    }
    // The warp setter's reduction leaves no angle outside its split mode's rows.
    return {0, 0};
}

// Mode 1 turns linearly by 60 × spinRate over the move. Mode 2 goes out and back: the cosine
// factor is 0 at t = 0 and t = 1 and 1 at t = 0.5. With a rate of 1, the angle peaks at start +
// 30.
double DveSpinAngle(const DveStaticParams& p, double t)
{
    switch (p.spinMode) {
    case 1: return p.startAngle + t * p.spinRate * 60;
    case 2: return p.startAngle + (0.5 - 0.5 * std::cos(2 * kPi * t)) * p.spinRate * 30;
    default: return p.startAngle;
    }
}

int32_t DveSetWorkingWarp(CBoardConnection& c, DveStaticWork& work)
{
    // DveClampWarp runs on work.warp itself, so the clamped values are both what is sent and what
    // stays for later reads.
    DveClampWarp(work.warp);
    return dve::SetWarp(c, &work.warp);
}

// ---- The warp prepared before the loop ----

namespace {

uint32_t PageSplit(uint32_t effect)
{
    // Page effects 49 to 54 map to splits 0, 1, 5, 2, 6 and 3, and 55 to 60 repeat that cycle.
    static constexpr uint32_t kSplits[6] = {0, 1, 5, 2, 6, 3};  // 49-54 and 55-60
    if (effect == 73) return 3;
    if (effect == 75) return 1;
    return kSplits[(effect - 49) % 6];
}

// Reads the curl at byte 4, the angle at byte 20 and the split mode in word 7.
DvePagePositions PagePositionsOf(const ZAR_DVE_WARP& w)
{
    return DvePagePositionsFor(GetD(w.Words, 4), GetD(w.Words, 20), w.Words[7]);
}

}  // namespace

int32_t DvePrepareStaticWarp(CBoardConnection& c, DveStaticParams& params, DveStaticWork& work, uint8_t* record)
{
    const uint32_t e = params.effect;
    ZAR_DVE_WARP& w = work.warp;
    w = {};
    if ((e >= 49 && e <= 60) || e == 73 || e == 75) {
        w.Words[0] = (e >= 55 && e <= 60) ? 2 : 1;
        w.Words[7] = PageSplit(e);
        // Effect 75 uses half the curl and a fixed angle of 180.
        PutD(w.Words, 4, e == 75 ? params.curl / 2 : params.curl);
        PutD(w.Words, 20, e == 75 ? 180.0 : params.startAngle);
        PutU(w.Words, 40, uint32_t(params.strength));
        PutD(w.Words, 48, 3.0);
        if (e == 75) {
            // This move turns its page without a spin.
            params.spinRate = 0;
            params.spinMode = 0;
            // The zero spin is also written back into the caller's record, but only when the
            // record is writable.
            if (record && !IsBadWritePtr(record, kRecordSize)) {
                PutD(record, kSpinRate, 0);
                PutU(record, kSpinMode, 0);
            }
        }
        // The negated range test also refuses a NaN rate.
        if (!(params.spinRate >= -1 && params.spinRate <= 1) || params.spinMode > 2) return ZAR_E_BAD_ARGUMENT;
        if (int32_t r = DveSetWorkingWarp(c, work)) return r;
        DvePagePositions at = PagePositionsOf(w);
        // Positions are taken at the end angle and then at the start angle. The start angle goes
        // last, so it is the one left set. The kept range combines both: the larger p0 and the
        // smaller p1.
        if (params.spinMode == 1 || params.spinMode == 2) {
            PutD(w.Words, 20, DveSpinAngle(params, 1));
            if (int32_t r = DveSetWorkingWarp(c, work)) return r;
            const DvePagePositions end = PagePositionsOf(w);
            PutD(w.Words, 20, DveSpinAngle(params, 0));
            if (int32_t r = DveSetWorkingWarp(c, work)) return r;
            const DvePagePositions start = PagePositionsOf(w);
            at = {std::max(start.p0, end.p0), std::min(start.p1, end.p1)};
        }
        work.p0 = at.p0;
        work.p1 = at.p1;
        // PageTravel terms multiply by d, so d is what carries the page from p0 to p1.
        work.d = at.p1 - at.p0;
        return ZAR_OK;
    }
    if (e >= 61 && e <= 68) {
        w.Words[0] = 3;
        PutD(w.Words, 4, 5.0);
        // Effects 67 and 68 get -1 at byte 12; the other spheres get 1.
        PutD(w.Words, 12, e >= 67 ? -1.0 : 1.0);
        PutD(w.Words, 20, 1.0);
        PutU(w.Words, 44, uint32_t(params.strength));
        PutD(w.Words, 48, 2.0);
        return DveSetWorkingWarp(c, work);
    }
    if (e >= 70 && e <= 72) {
        w.Words[0] = 4;
        PutD(w.Words, 4, params.amplitude);
        PutD(w.Words, 12, params.wave);
        PutD(w.Words, 36, 1.0);
        PutD(w.Words, 44, 1.0);
        return DveSetWorkingWarp(c, work);
    }
    // The pattern goes into word 5, but nothing is sent here; the first send happens in the field
    // loop.
    if (e >= 76 && e <= 83) {
        w.Words[0] = 5;
        w.Words[5] = params.pattern;
        return ZAR_OK;
    }
    // Effects 84 and 85 use type 6 and 86 and 87 type 7. As with the random warps, nothing is sent
    // before the loop.
    if (e >= 84 && e <= 87) {
        w.Words[0] = e <= 85 ? 6 : 7;
        PutD(w.Words, 20, params.wave);
    }
    // All other effects keep the zeroed warp and send nothing.
    return ZAR_OK;
}

// ---- A field of a move ----

int32_t DveRunStaticMove(CDveMoveNodes& move, CBoardConnection& c, const DveStaticParams& params, DveStaticWork& work,
                         uint32_t field, double t)
{
    // Effects past the table have no per-field work.
    if (params.effect >= kMoves) return ZAR_OK;
    const MoveRow& row = Moves()[params.effect];
    // For example, rotation 0.25 gives f = 1, so u = t and g = 0.37.
    const double f = 4 * params.rotation;
    const Progress p{t, t * f, f, 0.37 * f, std::max(0.0, 1.5 * t - 0.5)};

    // Terms apply in row order, and targets a row doesn't touch keep their earlier values, since
    // the working records are never reset between fields.
    for (const Term& term : row.terms) Apply(term, TermValue(term, p, params, work), work);
    if (row.spin && (params.spinMode == 1 || params.spinMode == 2)) PutD(work.warp.Words, 20, DveSpinAngle(params, t));
    // The sine writes come after the terms and overwrite the warp type and bytes 20, 28 and 36 on
    // every field.
    if (row.sine.type) {
        const double v = row.sine.onU ? p.u : p.t;
        work.warp.Words[0] = row.sine.type;
        PutD(work.warp.Words, 20, 0.2);
        PutD(work.warp.Words, 28, row.sine.sign * v + row.sine.offset);
        PutU(work.warp.Words, 36, uint32_t(SineStrength(v, row.sine.onU, params.strength)));
    }
    // For example, t = 0.5 gives z = 1 with scales 1. Any t ≥ 1 zeroes z and both scales.
    if (row.special == Special::kDive) {
        const bool end = t >= 1;
        PutD(work.perspective, 8 * kZ, end ? 0 : 2 * t);
        PutD(work.perspective, 8 * kSx, end ? 0 : 1.0);
        PutD(work.perspective, 8 * kSy, end ? 0 : 1.0);
    } else if (row.special == Special::kInterpolate) {
        // Only doubles 0 to 14 are interpolated. The last 8 bytes are copied from the start
        // perspective unchanged.
        for (uint32_t d = 0; d < 15; ++d) {
            const double from = GetD(work.startPerspective, 8 * d);
            PutD(work.perspective, 8 * d, from + t * (GetD(work.endPerspective, 8 * d) - from));
        }
        std::memcpy(work.perspective + 120, work.startPerspective + 120, 8);
    }

    // The setter gets a const copy of the trail; the working trail itself is not passed.
    const ZAR_DVE_TRAIL_SHADOW trail = work.trail;
    switch (row.out) {
    case Out::kNone:
        return ZAR_OK;
    case Out::kP:
        if (int32_t r = SetWorkingPerspective(c, work)) return r;
        dvemove::StorePx(move, c, field);
        return ZAR_OK;
    case Out::kPW:
        if (int32_t r = SetWorkingPerspective(c, work)) return r;
        if (int32_t r = DveSetWorkingWarp(c, work)) return r;
        dvemove::StorePx(move, c, field);
        dvemove::StoreWp(move, c, field);
        return ZAR_OK;
    case Out::kW:
        if (int32_t r = DveSetWorkingWarp(c, work)) return r;
        dvemove::StoreWp(move, c, field);
        return ZAR_OK;
    case Out::kTW:
        if (int32_t r = dve::SetTrailShadow(c, &trail)) return r;
        if (int32_t r = DveSetWorkingWarp(c, work)) return r;
        dvemove::StoreWp(move, c, field);
        dvemove::StoreDs(move, c, field);
        return ZAR_OK;
    case Out::kT:
        if (int32_t r = dve::SetTrailShadow(c, &trail)) return r;
        dvemove::StoreDs(move, c, field);
        return ZAR_OK;
    }
    return ZAR_OK;
}

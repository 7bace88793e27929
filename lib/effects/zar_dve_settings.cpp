// The DVE settings. The caller records and the register records live in
// the board's shared record; what the Parts give the process (the
// perspective register record, the reference perspective, the crop
// rectangles, the softness and ramp tables, the page work record) is kept
// here a board at a time.

#include "zar_dve_settings.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "include/zarkd.h"
#include "lib/core/zar_connection.h"
#include "zar_color_space.h"
#include "zar_dve_geometry.h"
#include "zar_dve_records.h"

namespace dve {
namespace {

// Per-board state is kept for this many boards, and Board and PerspectiveRecord pick a slot by
// board number modulo it, so board 12 uses slot 2.
constexpr uint32_t kBoards = 10;
constexpr double kPi = 3.14159265358979323846;
// Added before truncating toward zero, so Rnd rounds exact halves toward zero: Rnd(2.5) is 2,
// Rnd(2.6) is 3 and Rnd(-2.6) is -3.
constexpr double kRound = 0.49999999999;

// The page warp's work record (warp types 1 and 2).
struct PageWork {
    // ComputePage sets these: x and y are the page line's slopes divided by |c|, and z is +1 or
    // -1.
    double x, y, z;
    uint32_t flag;
    // wc is 1/cos and ws is 0.75/sin of the angle of (x, y); flag is 1 when |ws| is larger than
    // |wc|.
    double wc, ws;
    // range and shift are written by ComputeWarpRecord. A minimumRange of 4 means no floor; any
    // other value raises range to at least that value, so the zero that Reset leaves here sets no
    // floor.
    uint32_t minimumRange, range, shift;
};

// Settings derived for one board and kept in the process rather than in the shared record.
struct BoardState {
    // The perspective register record that ComputeAndSendPerspective builds and sends, and that
    // PerspectiveRecord hands out.
    uint8_t perspective[96] = {};
    // The default perspective written by Reset; DefaultGeometry compares the stored perspective
    // with it byte for byte.
    uint8_t reference[128] = {};
    // full and safe are set by Reset; effective is rewritten by ComputeCropping and read when the
    // border record is built.
    DveRect full{}, safe{}, effective{};
    // Softness tables built by Reset and passed to BuildDveBorderRecord; they are zero until Reset
    // has run.
    uint32_t softA[kDveSoftnessEntries] = {}, softB[kDveSoftnessEntries] = {};
    // Ramp tables built and sent to the board by Reset, and read by GetBorderPreview.
    uint8_t ramp[kDveRampTables * kDveRampEntries] = {};
    PageWork page{};
};

struct ProcessState {
    // The platform's lock, not a host mutex: a thread waiting for it waits
    // on the machine, so the machine's clock moves on while the holder
    // sleeps on it (a builder holds it across its settings' device calls).
    ProcessState() { InitializeCriticalSection(&lock); }
    CRITICAL_SECTION lock;
    // While true, Send returns without contacting the board, and the perspective record gets only
    // the coefficients of the field that parity selects.
    bool capture = false;
    // Only the low bit is read: 0 makes a capture write field 0, and 1 makes it write field 1.
    uint32_t parity = 0;
    BoardState boards[kBoards];
};

// The function-local static is built on first use, so the critical section exists before anything
// can enter it.
ProcessState& State()
{
    static ProcessState state;
    return state;
}

BoardState& Board(const CBoardConnection& c) { return State().boards[c.m_board % kBoards]; }
ZAR_BOARD_SHARED& Shared(CBoardConnection& c) { return *c.m_pShared; }

// A null shared pointer, or any standard other than 625, gives the non-625 standard.
DveStandard StandardOf(const CBoardConnection& c) { return DveStandardFor(c.m_pShared && c.m_pShared->Standard == 625); }

int32_t Rnd(double x) { return int32_t(int64_t(x > 0 ? x + kRound : x - kRound)); }
// Keeps divisors off zero while keeping their sign: 0 becomes 1e-10, -5e-11 becomes -1e-10, and
// 0.3 is returned unchanged.
double Guarded(double d)
{
    if (d >= 0 && d < 1e-10) return 1e-10;
    if (d < 0 && d > -1e-10) return -1e-10;
    return d;
}

double D(const void* record, uint32_t offset)
{
    double v;
    std::memcpy(&v, static_cast<const uint8_t*>(record) + offset, sizeof v);
    return v;
}
uint32_t U(const void* record, uint32_t offset)
{
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(record) + offset, sizeof v);
    return v;
}
int32_t I(const void* record, uint32_t offset) { return int32_t(U(record, offset)); }
void PutD(void* record, uint32_t offset, double v) { std::memcpy(static_cast<uint8_t*>(record) + offset, &v, sizeof v); }
void PutU(void* record, uint32_t offset, uint32_t v) { std::memcpy(static_cast<uint8_t*>(record) + offset, &v, sizeof v); }
// Only the low 16 bits are stored, so -1 is written as 0xFFFF.
void PutI16(uint8_t* record, uint32_t offset, int32_t v)
{
    const auto s = uint16_t(int16_t(v));
    std::memcpy(record + offset, &s, sizeof s);
}

// A request of the board; its failure is not the setter's.
void Send(CBoardConnection& c, uint32_t code, void* in, uint32_t inLength, void* out, uint32_t outLength)
{
    // During a capture the settings are still computed and stored, but no request goes to the
    // board.
    if (State().capture) return;
    DWORD returned = 0;
    // The result and the returned length are ignored. Any reply lands in out, which several
    // callers set to their stored register record, so the board's answer replaces it.
    SendDeviceRequest(c.m_hBoard, code, in, inLength, out, outLength, &returned, nullptr);
}

// True only when the stored perspective equals the reference exactly and the warp type is 0; after
// any non-default warp or perspective it is false.
bool DefaultGeometry(CBoardConnection& c)
{
    return std::memcmp(Shared(c).DvePerspective, Board(c).reference, 128) == 0 && U(Shared(c).DveWarp, 0) == 0;
}

// The split mode at byte 28 counts only for page warps (types 1 and 2); every other type gives 0.
uint32_t SplitMode(CBoardConnection& c)
{
    const uint32_t type = U(Shared(c).DveWarp, 0);
    return type == 1 || type == 2 ? U(Shared(c).DveWarp, 28) : 0;
}

// The cropping register record from the stored cropping and geometry.
void ComputeCropping(CBoardConnection& c)
{
    DveCropping cropping;
    std::memcpy(&cropping, Shared(c).DveCropping, sizeof cropping);
    const bool byDefault = DefaultGeometry(c);
    const DveStandard standard = StandardOf(c);
    // The effective rectangle is kept on the board state because the border record is built from
    // it; ComputeAndSendBorder must therefore run after this when the cropping changes.
    Board(c).effective = DveEffectiveCrop(cropping, byDefault, standard);
    uint8_t record[kDveCroppingRecordSize];
    BuildDveCroppingRecord(Board(c).effective, byDefault, SplitMode(c), standard, record);
    // Only the shared record is updated here, and each caller decides whether to send it.
    std::memcpy(Shared(c).DveCroppingRecord, record, sizeof record);
}

void ComputeAndSendBorder(CBoardConnection& c)
{
    DveBorder border;
    std::memcpy(&border, Shared(c).DveBorder, sizeof border);
    uint8_t record[kDveBorderRecordSize];
    BuildDveBorderRecord(border, U(Shared(c).DveKey, 0), Board(c).effective, StandardOf(c), Board(c).softA, Board(c).softB,
                         record);
    std::memcpy(Shared(c).DveBorderRecord, record, sizeof record);
    // The same buffer is both input and output, so the board's reply overwrites the stored border
    // register record.
    Send(c, IOCTL_ZAR_DVE_SET_BORDER, Shared(c).DveBorderRecord, kDveBorderRecordSize, Shared(c).DveBorderRecord,
         kDveBorderRecordSize);
}

// The perspective register record from the stored perspective, filter,
// pixel effect and cropping, sent unless capturing.
void ComputeAndSendPerspective(CBoardConnection& c)
{
    ProcessState& s = State();
    ZAR_BOARD_SHARED& shared = Shared(c);
    // The record is built in place in the board state, so any field a capture skips keeps the
    // value from the last computation.
    uint8_t* r = Board(c).perspective;
    ZAR_DVE_PERSPECTIVE record;
    std::memcpy(&record, shared.DvePerspective, sizeof record);
    CDveGeometry& geometry = DveGeometry();
    const DveVideoShape shape = DveShapeOf(shared);
    // The transform must be computed before either field's coefficients are asked for.
    geometry.ComputeTransform(shape, record);
    PutU(r, 0, 3);
    // Outside a capture both fields are written; during a capture only field 0 (even parity) or
    // only field 1 (odd parity) is written.
    const bool odd = s.parity & 1;
    // The nine coefficients in the board's order, and the three further ones.
    static constexpr uint32_t kOrder[9] = {0, 4, 8, 3, 7, 11, 2, 6, 10};
    if (!(s.capture && odd)) {
        geometry.ComputeFieldCoefficients(shape, 0);
        // kOrder places the coefficients in the board's order: slot 0 takes coefficient 0, slot 1
        // takes coefficient 4, slot 3 takes coefficient 3, and so on. Field 0 fills bytes 4 to 39
        // and then 84 to 95.
        for (uint32_t i = 0; i < 9; ++i) PutU(r, 4 + 4 * i, uint32_t(geometry.Coefficients()[kOrder[i]]));
        PutU(r, 84, uint32_t(geometry.Coefficients()[1]));
        PutU(r, 88, uint32_t(geometry.Coefficients()[5]));
        PutU(r, 92, uint32_t(geometry.Coefficients()[9]));
    }
    // Field 1 fills bytes 44 to 79; only the first field carries the three further coefficients.
    if (!(s.capture && !odd)) {
        geometry.ComputeFieldCoefficients(shape, 1);
        for (uint32_t i = 0; i < 9; ++i) PutU(r, 44 + 4 * i, uint32_t(geometry.Coefficients()[kOrder[i]]));
    }
    // Bytes 42 and 82 mark an automatic filter. They stay 0 when the caller chose filter mode 1,
    // which Set2DFilter sends on its own.
    r[42] = r[82] = 0;
    // In mode 0 the filter sizes come from the upper-left 2x2 of the composed matrix. They are
    // written back at offsets 4 and 8, so Get2DFilter reports the values in use.
    if (U(shared.Dve2DFilter, 0) == 0) {
        const auto& a = geometry.Composed().Elements;
        uint32_t h = 0, v = 0;
        DveAutomaticFilter(a[0][0], a[0][1], a[1][0], a[1][1], &h, &v);
        r[42] = r[82] = 1;
        if (!(s.capture && odd)) r[40] = uint8_t(h), r[41] = uint8_t(v);
        if (!(s.capture && !odd)) r[80] = uint8_t(h), r[81] = uint8_t(v);
        PutU(shared.Dve2DFilter, 4, h);
        PutU(shared.Dve2DFilter, 8, v);
    }
    // The low five bits come from the pixel effect word at offset 8, bit 5 from the perspective
    // word at offset 120, and bit 6 from the word at offset 124. A pixel word of 0x25 with word
    // 120 set gives 0x25; with neither perspective word set it gives 0x05.
    const uint8_t flags = uint8_t((U(shared.DvePixelEffect, 8) & 31) | (U(shared.DvePerspective, 120) ? 0x20 : 0) |
                                  (U(shared.DvePerspective, 124) ? 0x40 : 0));
    r[43] = r[83] = flags;
    // Cropping mode 0 follows the geometry, so its record is recomputed whenever the perspective
    // changes.
    if (U(shared.DveCropping, 0) == 0) ComputeCropping(c);
    Send(c, IOCTL_ZAR_DVE_SET_PERSPECTIVE, r, 96, nullptr, 0);
}

// ---- Warp ----

bool In(double v, double low, double high) { return v >= low && v <= high; }

// Checks each type's parameters by byte offset. For example, a page warp (type 1 or 2) with 0.6 at
// offset 4 is rejected, and split modes 4 and 7 are refused.
bool WarpValid(const void* w)
{
    switch (U(w, 0)) {
    case 1:
    case 2: {
        const uint32_t split = U(w, 28);
        // Integer fields pass through In as doubles, so the comparisons with 0 and 127 are exact.
        return In(D(w, 4), 0.01, 0.5) && In(D(w, 12), -2, 2) && (split <= 3 || split == 5 || split == 6) &&
               In(I(w, 40), 0, 127) && In(D(w, 48), 1, 10);
    }
    case 3:
        return In(D(w, 4), 0.01, 5) && In(D(w, 12), -1, 1) && In(D(w, 20), -1, 1) && In(D(w, 28), -1, 1) &&
               In(D(w, 36), -1, 1) && In(I(w, 44), 0, 127) && In(D(w, 48), 1, 10);
    case 4:
        return In(D(w, 4), 0, 1) && In(D(w, 12), 0, 10) && In(D(w, 20), 0, 1) && In(D(w, 28), 0.01, 2.5) &&
               In(D(w, 36), -1, 1) && In(D(w, 44), -1, 1) && In(D(w, 52), -1, 1) && In(D(w, 60), -1, 1) &&
               In(I(w, 68), 0, 127);
    case 5: return In(D(w, 4), 0, 1) && In(D(w, 12), 0, 1) && In(I(w, 20), 0, 15);
    case 6:
    case 7: return In(D(w, 4), 0, 1) && In(D(w, 12), 0, 1) && In(D(w, 20), 0, 10) && In(D(w, 28), 0, 1) && In(I(w, 36), 0, 127);
    default: return true;  // type 0 has no parameters; above 7 is stored only
    }
}

// The page work record, with the page angle reduced into the range of
// its split mode (written back into the record).
void ComputePage(PageWork& page, void* w)
{
    // p is the page position; it is kept off zero. The angle is brought into 0 to 360: -30 becomes
    // 330 and 400 becomes 40, while 360 stays 360.
    const double p = Guarded(D(w, 12));
    double a = D(w, 20);
    while (a < 0) a += 360;
    while (a > 360) a -= 360;
    // Each split mode folds the angle into its own range.
    switch (U(w, 28)) {
    case 1:
    case 5:
        // Modes 1 and 5 mirror about 180, so 300 becomes 60.
        if (a > 180) a = 360 - a;
        break;
    case 2:
    case 6:
        // In modes 2 and 6, 120 becomes 60 and 200 becomes 340, so the angle ends outside 90 to
        // 270.
        if (a > 90 && a <= 180) a = 180 - a;
        else if (a > 180 && a <= 270) a = 540 - a;
        break;
    case 3:
        // Mode 3 folds into 0 to 90: 120 becomes 60, 200 becomes 20 and 300 becomes 60.
        if (a > 90 && a <= 180) a = 180 - a;
        else if (a > 180 && a <= 270) a = a - 180;
        else if (a > 270 && a <= 360) a = 360 - a;
        break;
    default: break;
    }
    // The reduced angle is written back into the caller's record, so SetWarp stores it and GetWarp
    // returns it.
    PutD(w, 20, a);
    constexpr double kFourThirds = 1.3333333333333333;
    double b, c;
    int sx, sy;
    bool upper;  // Z: +1 when c >= 0 in the upper rows, -1 when c > 0 in the others
    // b is the angle measured from the horizontal axis (a, 180 - a, a - 180 or 360 - a). sx and sy
    // are the signs of its quadrant, and upper picks the sign rule for z.
    if (a <= 45) b = a, c = 0, sx = 1, sy = 1, upper = true;
    else if (a <= 90) b = a, c = 0, sx = 1, sy = 1, upper = true;
    else if (a <= 135) b = 180 - a, c = 0, sx = 1, sy = -1, upper = false;
    else if (a <= 180) b = 180 - a, c = 0, sx = 1, sy = -1, upper = false;
    else if (a <= 225) b = a - 180, c = 0, sx = -1, sy = -1, upper = false;
    else if (a <= 270) b = a - 180, c = 0, sx = -1, sy = -1, upper = false;
    else if (a <= 315) b = 360 - a, c = 0, sx = -1, sy = 1, upper = true;
    else b = 360 - a, c = 0, sx = -1, sy = 1, upper = true;
    // The clamp keeps tan finite and nonzero: a b of 90 is used as 89.9.
    b = std::clamp(b, 0.1, 89.9);
    const double t = std::tan(b * 0.01745329252);
    // For each octant c is where the page line crosses. For a = 30 and p = 0.2, t = 0.5774 and c =
    // 0.2 + 0.2887 = 0.4887.
    if (a <= 45) c = p + t / 2;
    else if (a <= 90) c = 0.5 + p * t;
    else if (a <= 135) c = 0.5 - p * t;
    else if (a <= 180) c = 1 - p - t / 2;
    else if (a <= 225) c = 1 - p + t / 2;
    else if (a <= 270) c = 0.5 + (1 - p) * t;
    else if (a <= 315) c = 0.5 - (1 - p) * t;
    else c = p - t / 2;
    // Continuing the example, x = 0.5774 / 0.4887 = 1.181 and y = 1.333 / 0.4887 = 2.728; z is +1
    // because the angle is in the upper rows and c >= 0.
    page.x = sx * t / std::fabs(c);
    page.y = sy * kFourThirds / std::fabs(c);
    page.z = upper ? (c >= 0 ? 1.0 : -1.0) : (c > 0 ? -1.0 : 1.0);
    const double theta = std::atan2(page.y, page.x);
    page.wc = 1 / std::cos(theta);
    page.ws = 0.75 / std::sin(theta);
    // In the example theta = 66.6 degrees, wc = 2.516 and ws = 0.817, so flag is 0.
    page.flag = std::fabs(page.ws) > std::fabs(page.wc) ? 1 : 0;
}

// The value at offset 48 is clamped to 1..10 and mapped to 0..23: 1 gives 0, 4 gives 8 and 10
// gives 23.
uint8_t SpeedByte(const void* w) { return uint8_t((std::clamp(D(w, 48), 1.0, 10.0) - 1) * 2.5 + 0.5); }

// Caps only from above; a negative value passes through unchanged.
int32_t Capped(int32_t v, int32_t cap) { return std::min(v, cap); }

// Builds the warp register record in place in the shared record. Bytes that a type does not write
// keep their previous contents. SetWarp calls this only for types 0 to 7.
void ComputeWarpRecord(CBoardConnection& c, void* w)
{
    const uint32_t type = U(w, 0);
    uint8_t* r = Shared(c).DveWarpRecord;
    PageWork& page = Board(c).page;
    const DveStandard standard = StandardOf(c);
    const double lf = standard.last, pa = standard.lineScale, pb = standard.pixelAspect;
    const double f = 16.0 * standard.frameLines;
    // This runs first because the later terms read the page work, and because it rewrites the
    // angle in w.
    if (type == 1 || type == 2) ComputePage(page, w);

    r[0] = 1;
    switch (type) {
    case 0: r[1] = 0, r[2] = 7, r[58] = 0; break;
    case 1:
    case 2: {
        r[59] = SpeedByte(w);
        r[1] = uint8_t(type);
        // Every bit of byte 2 is set anew: bit 0 marks type 2, bit 3 is flag, bit 4 is the sign of
        // the dominant slope, and bits 5 to 7 come at the next step. Type 2 with flag 0, a
        // positive y and split 1 gives 0x21.
        uint8_t mode = uint8_t(r[2] & ~7);
        if (type == 2) mode |= 1;
        mode = uint8_t((mode & ~0x18) | (page.flag ? 0x08 : 0) | (((page.flag ? page.x : page.y) < 0) ? 0x10 : 0));
        r[2] = uint8_t((mode & 0x1F) | ((U(w, 28) & 7) << 5));
        // Bits 0 to 6 come from the word at offset 40. Bit 7 is bit 0 of the word at offset 44 for
        // type 1, and is always 1 for type 2.
        r[58] = uint8_t((I(w, 40) & 0x7F) | ((type == 1 ? (U(w, 44) & 1) : 1) << 7));
        break;
    }
    case 3: r[59] = SpeedByte(w), r[1] = 3, r[2] = 226, r[58] = uint8_t(I(w, 44) & 127); break;
    case 4: r[1] = 4, r[2] = 226, r[58] = uint8_t(I(w, 68) & 127); break;
    case 5: r[1] = 5, r[2] = 3, r[58] = 0; break;
    case 6: r[1] = 6, r[2] = 4, r[58] = uint8_t(I(w, 36) & 127); break;
    case 7: r[1] = 7, r[2] = 5, r[58] = uint8_t(I(w, 36) & 127); break;
    }

    // Centre terms.
    int32_t centre[6] = {};
    // q is a vertical scale term from the last line and the line scale; types 3 and 4 multiply
    // their second centre value by it.
    const double q = (lf / 719) * (lf / 719) / (0.75 * 0.75) * pa * pa;
    if (type == 3) {
        centre[2] = Capped(Rnd(pa * pa * D(w, 20) * 2048), 2047);
        centre[4] = Capped(Rnd(q * D(w, 12) * 2048), 2047);
    } else if (type == 4) {
        centre[2] = Capped(Rnd(D(w, 44) * 2048), 2047);
        centre[4] = Capped(Rnd(q * D(w, 36) * 2048), 2047);
    } else if (type == 1 || type == 2) {
        const double rr = Guarded(page.x * page.x + page.y * page.y);
        const double e = -page.x * page.y / rr;
        // Centre values are fixed point with 2048 as one. Entries 1 and 5 are capped at 2047, and
        // entries 0 and 3 are clamped to plus or minus 24576.
        centre[0] = std::clamp(Rnd((page.x * page.z / rr + 0.75 * e) * 11504), -24576, 24576);
        centre[1] = Capped(Rnd(page.y * page.y / rr * 2048), 2047);
        centre[2] = Rnd(11504 / (16 * lf) * 0.75 * e * -2048);
        centre[3] = std::clamp(Rnd((1 - 1.3333333333333333 * page.z * page.y / rr - page.x * page.x / rr) * 16 * lf), -24576, 24576);
        centre[4] = Rnd(16 * lf / 11504 * 1.3333333333333333 * e * -2048);
        centre[5] = Capped(Rnd(page.x * page.x / rr * 2048), 2047);
    }
    // The six centre terms go to bytes 3 to 14 as 16-bit values.
    for (uint32_t i = 0; i < 6; ++i) PutI16(r, 3 + 2 * i, centre[i]);

    // Ramp terms.
    int32_t ramp[7] = {};
    uint8_t colour[3] = {}, back = 0;
    if (type == 1 || type == 2) {
        const double phi = kPi * D(w, 4);
        ramp[0] = Capped(Rnd(pa / page.wc * 2048), 2047);
        ramp[1] = -Rnd(pa / page.ws * (lf / 719) * 2048);
        ramp[2] = Rnd(11504 * phi * pb);
        ramp[3] = Rnd(11504 * phi / page.wc);
        ramp[4] = Rnd(-phi * f / page.ws);
        const CColorSpace yuv(U(w, 36));
        colour[0] = uint8_t(yuv.Y), colour[1] = uint8_t(yuv.Cb), colour[2] = uint8_t(yuv.Cr);
        // Colours are converted from the 32-bit value at offset 36 to Y, Cb and Cr bytes; back is
        // set from whether the word at offset 32 is nonzero.
        back = U(w, 32) ? 1 : 0;
    } else if (type == 3) {
        ramp[5] = Rnd((D(w, 28) + 0.5) * 11504);
        // Types 3 and 4 place their ramp centre at (value + 0.5) of the width and height, with 24
        // added to the vertical term.
        ramp[6] = Rnd((D(w, 36) + 0.5) * f) + 24;
    } else if (type == 4) {
        ramp[5] = Rnd((D(w, 52) + 0.5) * 11504);
        ramp[6] = Rnd((D(w, 60) + 0.5) * f) + 24;
    } else if (type >= 5) {
        ramp[0] = Rnd(D(w, 4) * 2048);
        ramp[1] = -Rnd((lf / 719) * D(w, 12) * 2048);
    }
    // The seven ramp terms fill bytes 15 to 28, and the colours and back flag fill bytes 29 to 32;
    // all are zero for types 0 and above 7.
    for (uint32_t i = 0; i < 7; ++i) PutI16(r, 15 + 2 * i, ramp[i]);
    r[29] = colour[0], r[30] = colour[1], r[31] = colour[2], r[32] = back;

    // Scale terms.
    constexpr double k24 = 16777216.0;
    if (type == 1 || type == 2) {
        // s is the step along the dominant axis. It is |wc| when flag is set; otherwise it is |ws|
        // scaled from 719 pixels to the last line.
        const double s = page.flag ? std::fabs(page.wc) : std::fabs(page.ws * 719 / lf);
        const int32_t n = Rnd(D(w, 4) * 11504 / s);
        // With n = 1500, n + 4 = 1504, so range is 1. Then qq = 8192 / 1506 = 5, which the loop
        // halves to 2 and then 1, giving a shift of 2.
        uint32_t range = n + 4 < 1023 ? 0 : n + 4 < 2047 ? 1 : n + 4 < 4095 ? 2 : 3;
        if (page.minimumRange != 4) range = std::max(range, page.minimumRange);
        uint32_t shift = 0, qq = (4096u << range) / uint32_t(std::max(n + 6, 1));
        while (qq > 1 && shift < 3) qq >>= 1, ++shift;
        page.range = range;
        page.shift = shift;
        // The fields at 34 and 38 are 32-bit words, so 2^24 stands for one.
        PutU(r, 34, uint32_t(Rnd(double(1u << range) * s / (D(w, 4) * 11504) * k24)));
        PutU(r, 38, uint32_t(Rnd(pb * D(w, 4) * 11504)));
        // Byte 33 keeps bits 4 to 6. The shift goes into bits 0 and 1 and the range into bits 2
        // and 3, and bit 7 is cleared; types 3 and 4 set bit 7 instead.
        r[33] = uint8_t((r[33] & 0x70) | shift | (range << 2));
    } else if (type == 3) {
        // The value at offset 4 (0.01..5) maps to k between 0.01 (at 0.01) and 99.01 (at 5, where
        // the fraction is capped at 0.99). Bytes 38 and 42 hold k and 1/k.
        const double k = 1 / (1 - std::min((D(w, 4) - 0.01) / 4.99, 0.99)) - 1 + 0.01;
        PutU(r, 38, uint32_t(Rnd(k24 * k)));
        PutU(r, 42, uint32_t(Rnd(k24 / k)));
        PutU(r, 34, 2048);
        r[33] = uint8_t((r[33] & 0x70) | 0x80);
    } else if (type == 4) {
        // 2^23 stands for one here. The fields at 46 and 50 are truncated rather than rounded.
        PutU(r, 54, uint32_t(Rnd(D(w, 4) * 8388608.0)));
        PutU(r, 38, uint32_t(Rnd(D(w, 28) * k24)));
        PutU(r, 42, uint32_t(Rnd(k24 / D(w, 28))));
        PutU(r, 34, 2048);
        PutU(r, 46, uint32_t(int64_t(D(w, 12) * 2.5 * k24)));
        PutU(r, 50, uint32_t(int64_t(D(w, 20) * 2048)));
        r[33] = uint8_t((r[33] & 0x70) | 0x80);
    } else if (type == 5) {
        PutU(r, 34, U(w, 20));
    } else if (type == 6 || type == 7) {
        PutU(r, 38, uint32_t(int64_t(D(w, 20) * (type == 6 ? 5 : 10) * k24)));
        PutU(r, 42, uint32_t(int64_t(D(w, 28) * 2048)));
        PutU(r, 34, 9);
        r[33] = uint8_t(r[33] & 0x70);
    }
}

// ---- Tables ----

void SendWarpTable(CBoardConnection& c, uint32_t table, uint32_t index, const void* data)
{
    // The request carries the table's address, not its bytes, so data must stay valid until Send
    // returns.
    struct {
        uint32_t table, index, address;
    } request{table, index, uint32_t(reinterpret_cast<uintptr_t>(data))};
    Send(c, IOCTL_ZAR_DVE_WARP_TABLE_LOAD, &request, sizeof request, nullptr, 0);
}

// Rounds halves away from zero, unlike Rnd: 2.5 gives 3 and -2.5 gives -3.
int64_t Nearest(double x) { return x >= 0 ? int64_t(std::floor(x + 0.5)) : -int64_t(std::floor(-x + 0.5)); }

}  // namespace

// ---- Lock and capture ----

void Lock() { EnterCriticalSection(&State().lock); }
void Unlock() { LeaveCriticalSection(&State().lock); }
void SetCapture(bool capture) { State().capture = capture; }
bool Capturing() { return State().capture; }
void SetFieldParity(uint32_t parity) { State().parity = parity; }

// The returned pointer refers to the process state, and its bytes change with the next perspective
// computation for any board in the same slot.
const uint8_t* PerspectiveRecord(uint32_t board) { return State().boards[board % kBoards].perspective; }

// ---- Setters and getters ----

int32_t SetPerspective(CBoardConnection& c, const ZAR_DVE_PERSPECTIVE* record)
{
    LockGuard guard;
    // The record is stored without checks, and the register record is rebuilt from it.
    std::memcpy(Shared(c).DvePerspective, record, 128);
    ComputeAndSendPerspective(c);
    return ZAR_OK;
}

int32_t GetPerspective(CBoardConnection& c, ZAR_DVE_PERSPECTIVE* record)
{
    LockGuard guard;
    std::memcpy(record, Shared(c).DvePerspective, 128);
    return ZAR_OK;
}

int32_t Set2DFilter(CBoardConnection& c, const ZAR_DVE_2D_FILTER* record)
{
    // Mode 0 derives the filter from the geometry. Mode 1 takes horizontal up to 16 and vertical
    // up to 8, so mode 1 with 17 is rejected.
    const uint32_t mode = U(record, 0);
    if (mode > 1 || (mode == 1 && (U(record, 4) > 16 || U(record, 8) > 8))) return ZAR_E_BAD_ARGUMENT;
    LockGuard guard;
    std::memcpy(Shared(c).Dve2DFilter, record, 12);
    // A manual filter is sent as it stands; the automatic mode instead rebuilds the perspective,
    // which fills in and sends the sizes.
    if (mode == 1) Send(c, IOCTL_ZAR_DVE_SET_FILTER, Shared(c).Dve2DFilter, 12, nullptr, 0);
    else ComputeAndSendPerspective(c);
    return ZAR_OK;
}

int32_t Get2DFilter(CBoardConnection& c, ZAR_DVE_2D_FILTER* record)
{
    LockGuard guard;
    std::memcpy(record, Shared(c).Dve2DFilter, 12);
    return ZAR_OK;
}

int32_t SetKey(CBoardConnection& c, const ZAR_DVE_KEY* record)
{
    DveKey key;
    std::memcpy(&key, record, sizeof key);
    if (key.mode > 2 || key.selectA > 3 || key.selectB > 5 || key.clip > 255 || key.gainIndex > 255) return ZAR_E_BAD_ARGUMENT;
    LockGuard guard;
    std::memcpy(Shared(c).DveKey, record, sizeof key);
    // Steps back m_board records to the first board's record, then from the boards' offset to the
    // key gain table of the same shared block. This relies on every board's record sitting in one
    // array inside that block.
    const auto* gains = reinterpret_cast<const uint32_t*>(reinterpret_cast<const uint8_t*>(c.m_pShared - c.m_board) -
                                                          ZAR_SHARED_BOARDS_OFFSET + ZAR_SHARED_KEY_GAIN_OFFSET);
    uint8_t r[kDveKeyRecordSize];
    BuildDveKeyRecord(key, gains, r);
    std::memcpy(Shared(c).DveKeyRecord, r, sizeof r);
    // Only 9 bytes go to and come back from the board, and the reply replaces the stored key
    // record.
    Send(c, IOCTL_ZAR_DVE_SET_KEY, Shared(c).DveKeyRecord, 9, Shared(c).DveKeyRecord, 9);
    return ZAR_OK;
}

int32_t GetKey(CBoardConnection& c, ZAR_DVE_KEY* record)
{
    LockGuard guard;
    std::memcpy(record, Shared(c).DveKey, 28);
    return ZAR_OK;
}

namespace {
bool BorderValid(const ZAR_DVE_BORDER* record)
{
    DveBorder b;
    std::memcpy(&b, record, sizeof b);
    // The height limit applies only without aspect lock.
    return b.rampPattern <= 7 && b.width <= 255 && (b.aspectLock || b.height <= 120) && b.softness <= 26 && b.level <= 255;
}
}  // namespace

int32_t SetBorder(CBoardConnection& c, const ZAR_DVE_BORDER* record)
{
    if (!BorderValid(record)) return ZAR_E_BAD_ARGUMENT;
    LockGuard guard;
    std::memcpy(Shared(c).DveBorder, record, 36);
    ComputeAndSendBorder(c);
    return ZAR_OK;
}

int32_t GetBorder(CBoardConnection& c, ZAR_DVE_BORDER* record)
{
    LockGuard guard;
    std::memcpy(record, Shared(c).DveBorder, 36);
    return ZAR_OK;
}

// Builds colours from the candidate border and the board's ramp tables without storing anything.
// colours64 must hold kDveRampEntries words, and the ramp tables are zero before Reset.
int32_t GetBorderPreview(CBoardConnection& c, const ZAR_DVE_BORDER* record, uint32_t* colours64)
{
    if (!BorderValid(record)) return ZAR_E_BAD_ARGUMENT;
    LockGuard guard;
    DveBorder border;
    std::memcpy(&border, record, sizeof border);
    uint32_t colours[kDveRampEntries];
    BuildDveBorderPreview(border, Board(c).ramp, colours);
    std::memcpy(colours64, colours, sizeof colours);
    return ZAR_OK;
}

int32_t SetPixelEffect(CBoardConnection& c, const ZAR_DVE_PIXEL_EFFECT* record)
{
    LockGuard guard;
    std::memcpy(Shared(c).DvePixelEffect, record, 12);
    // The caller's record is sent as the register record, and the board's reply replaces that copy
    // only.
    std::memcpy(Shared(c).DvePixelEffectRecord, record, 12);
    Send(c, IOCTL_ZAR_DVE_SET_PIXEL, Shared(c).DvePixelEffectRecord, 12, Shared(c).DvePixelEffectRecord, 12);
    // The perspective flags byte takes its low five bits from the pixel effect, so the perspective
    // is rebuilt too.
    ComputeAndSendPerspective(c);
    return ZAR_OK;
}

int32_t GetPixelEffect(CBoardConnection& c, ZAR_DVE_PIXEL_EFFECT* record)
{
    LockGuard guard;
    std::memcpy(record, Shared(c).DvePixelEffect, 12);
    return ZAR_OK;
}

int32_t SetCropping(CBoardConnection& c, const ZAR_DVE_CROPPING* record)
{
    DveCropping cropping;
    std::memcpy(&cropping, record, sizeof cropping);
    if (cropping.mode > 3) return ZAR_E_BAD_ARGUMENT;
    // Only the caller's own rectangle (mode 3) is used, so only it is checked.
    const uint32_t last = StandardOf(c).last;
    if (cropping.mode == 3 && (cropping.left > 719 || cropping.right > 719 || cropping.top > last || cropping.bottom > last))
        return ZAR_E_BAD_ARGUMENT;
    LockGuard guard;
    std::memcpy(Shared(c).DveCropping, record, sizeof cropping);
    // The order matters: the cropping record is computed and then sent, and then the border is
    // rebuilt from the new effective rectangle.
    ComputeCropping(c);
    Send(c, IOCTL_ZAR_DVE_SET_CROPPING, Shared(c).DveCroppingRecord, 16, Shared(c).DveCroppingRecord, 16);
    ComputeAndSendBorder(c);
    return ZAR_OK;
}

int32_t GetCropping(CBoardConnection& c, ZAR_DVE_CROPPING* record)
{
    LockGuard guard;
    std::memcpy(record, Shared(c).DveCropping, 20);
    return ZAR_OK;
}

int32_t SetTrailShadow(CBoardConnection& c, const ZAR_DVE_TRAIL_SHADOW* record)
{
    DveTrailShadow t;
    std::memcpy(&t, record, sizeof t);
    const DveStandard standard = StandardOf(c);
    // For example, a horizontal offset of 721 or a vertical offset of fieldLines - 2 is rejected.
    if (t.level > 255 || t.mode > 2 || t.density > 255 || t.horizontalOffset < -720 || t.horizontalOffset > 720 ||
        t.verticalOffset < 0 || t.verticalOffset > int32_t(standard.fieldLines) - 3 || t.decay > 127 || t.positionMode > 5)
        return ZAR_E_BAD_ARGUMENT;
    LockGuard guard;
    std::memcpy(Shared(c).DveTrailShadow, record, sizeof t);
    uint8_t r[kDveTrailShadowRecordSize];
    BuildDveTrailShadowRecord(t, standard, r);
    std::memcpy(Shared(c).DveTrailShadowRecord, r, sizeof r);
    Send(c, IOCTL_ZAR_DVE_SET_TRAIL_SHADOW, Shared(c).DveTrailShadowRecord, 24, Shared(c).DveTrailShadowRecord, 24);
    return ZAR_OK;
}

int32_t GetTrailShadow(CBoardConnection& c, ZAR_DVE_TRAIL_SHADOW* record)
{
    LockGuard guard;
    std::memcpy(record, Shared(c).DveTrailShadow, 36);
    return ZAR_OK;
}

int32_t SetWarp(CBoardConnection& c, ZAR_DVE_WARP* record)
{
    if (!WarpValid(record)) return ZAR_E_BAD_ARGUMENT;
    LockGuard guard;
    const uint32_t type = U(record, 0);
    // This runs before the copy so that the stored warp holds the reduced page angle. Types above
    // 7 leave the warp register record as it was.
    if (type <= 7) ComputeWarpRecord(c, record);  // reduces a page angle in the caller's record
    std::memcpy(Shared(c).DveWarp, record, 72);
    if (type > 7) return ZAR_OK;  // stored; the register record keeps what it held
    Send(c, IOCTL_ZAR_DVE_SET_WARP, Shared(c).DveWarpRecord, 63, Shared(c).DveWarpRecord, 63);
    // Split mode and DefaultGeometry both read the warp, so the cropping is recomputed and sent
    // after every warp change.
    ComputeCropping(c);
    Send(c, IOCTL_ZAR_DVE_SET_CROPPING, Shared(c).DveCroppingRecord, 16, Shared(c).DveCroppingRecord, 16);
    return ZAR_OK;
}

int32_t GetWarp(CBoardConnection& c, ZAR_DVE_WARP* record)
{
    LockGuard guard;
    std::memcpy(record, Shared(c).DveWarp, 72);
    return ZAR_OK;
}

int32_t SetFreeze(CBoardConnection& c, ZAR_DVE_FREEZE* record)
{
    // Word 0 takes 0 to 3, word 4 takes 0 or 1, and word 8 takes up to 127.
    if (U(record, 0) > 3 || U(record, 4) > 1 || U(record, 8) > 127) return ZAR_E_BAD_ARGUMENT;
    LockGuard guard;
    std::memcpy(Shared(c).DveFreeze, record, 12);
    std::memcpy(Shared(c).DveFreezeRecord, record, 12);
    // The reply is written into the caller's record, not into the shared freeze record.
    Send(c, IOCTL_ZAR_DVE_SET_FREEZE, Shared(c).DveFreezeRecord, 12, record, 12);
    return ZAR_OK;
}

int32_t GetFreeze(CBoardConnection& c, ZAR_DVE_FREEZE* record)
{
    LockGuard guard;
    uint8_t answer[12];
    std::memcpy(answer, Shared(c).DveFreeze, 12);
    DWORD returned = 0;
    // This request bypasses Send, so it reaches the board even during a capture. On failure the
    // stored values are returned unchanged.
    if (SendDeviceRequest(c.m_hBoard, IOCTL_ZAR_DVE_GET_FREEZE, answer, 12, answer, 12, &returned, nullptr))
        std::memcpy(Shared(c).DveFreeze, answer, 12);
    std::memcpy(record, Shared(c).DveFreeze, 12);
    return ZAR_OK;
}

int32_t InitPerspectiveLut(CBoardConnection& c)
{
    LockGuard guard;
    std::vector<uint16_t> table(kDvePerspectiveLutEntries);
    // Each entry is 16 bits, hence the length of twice the entry count.
    BuildDvePerspectiveLut(*reinterpret_cast<uint16_t(*)[kDvePerspectiveLutEntries]>(table.data()));
    Send(c, IOCTL_ZAR_DVE_INIT_PERSPECTIVE_LUT, table.data(), kDvePerspectiveLutEntries * 2, nullptr, 0);
    return 1;
}

// Reads each setting from its byte offset in the key frame and applies it through the usual
// setters, whose checks and results still apply. A rejected part keeps its previous settings, and
// the return codes are ignored.
int32_t ScrubKeyFrame(CBoardConnection& c, const ZAR_DVE_KEY_FRAME* frame, uint32_t capture)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(frame);
    LockGuard guard;
    SetCapture(capture != 0);
    ZAR_DVE_PERSPECTIVE perspective;
    ZAR_DVE_WARP warp;
    ZAR_DVE_TRAIL_SHADOW trail;
    ZAR_DVE_KEY key;
    ZAR_DVE_BORDER border;
    ZAR_DVE_PIXEL_EFFECT pixel;
    ZAR_DVE_CROPPING cropping;
    ZAR_DVE_FREEZE freeze;
    std::memcpy(&perspective, bytes + 40, sizeof perspective);
    std::memcpy(&warp, bytes + 168, sizeof warp);
    std::memcpy(&trail, bytes + 240, sizeof trail);
    std::memcpy(&key, bytes + 276, sizeof key);
    std::memcpy(&border, bytes + 304, sizeof border);
    std::memcpy(&pixel, bytes + 340, sizeof pixel);
    std::memcpy(&cropping, bytes + 352, sizeof cropping);
    std::memcpy(&freeze, bytes + 372, sizeof freeze);
    // Word 0 of the freeze is forced to 0 before it is applied.
    freeze.Words[0] = 0;
    // The perspective goes before the warp and the cropping. The cropping comes after the border,
    // so the border is rebuilt once more from the final effective rectangle.
    SetPerspective(c, &perspective);
    SetWarp(c, &warp);
    SetTrailShadow(c, &trail);
    SetKey(c, &key);
    SetBorder(c, &border);
    SetPixelEffect(c, &pixel);
    SetCropping(c, &cropping);
    SetFreeze(c, &freeze);
    SetCapture(false);
    return ZAR_OK;
}

// ---- Reset ----

void BuildWarpTables(const std::function<void(uint32_t, uint32_t, const void*, uint32_t)>& take)
{
    // Table 0: asin(x) - x.
    {
        // x runs over [0, 1) in steps of 1/65536. At i = 32768, x = 0.5 and the entry is 0.0236 *
        // 65536, which rounds to 1546.
        std::vector<uint16_t> t(65536);
        for (uint32_t i = 0; i < t.size(); ++i) {
            const double x = i / 65536.0;
            t[i] = uint16_t(int64_t((std::asin(x) - x) * 65536 + kRound));
        }
        take(0, 0, t.data(), uint32_t(t.size() * sizeof t[0]));
    }
    {
        std::vector<uint16_t> t(32768);
        // At i = 4096 the entry is 16384; the last entry, i = 32767, gives about 46340.
        for (uint32_t i = 0; i < t.size(); ++i) t[i] = uint16_t(int64_t(std::sqrt(i / 4096.0) * 16384 + kRound));
        take(1, 0, t.data(), uint32_t(t.size() * sizeof t[0]));
    }
    {
        std::vector<int16_t> t(2048);
        for (uint32_t i = 0; i < t.size(); ++i)
            t[i] = int16_t(std::clamp<int64_t>(int64_t(std::sin(i * kPi / 1024 - kPi) * 32768), -32767, 32767));
        take(2, 0, t.data(), uint32_t(t.size() * sizeof t[0]));
    }
    {
        std::vector<uint16_t> t(256);
        for (uint32_t i = 0; i < t.size(); ++i)
            t[i] = uint16_t(std::min<int64_t>(int64_t((1 - std::cos(i * kPi / 256)) * 0.5 * 65536 + kRound), 65535));
        take(3, 0, t.data(), uint32_t(t.size() * sizeof t[0]));
    }
    {
        std::vector<uint8_t> t(128);
        for (uint32_t i = 0; i < t.size(); ++i) {
            // The first half counts up from 0 to 63. The second half counts down with bit 6 set: i
            // = 64 gives 63 | 64 = 127, and i = 100 gives 28 | 64 = 92.
            uint32_t v = (i & 64) ? 128 - i : i;
            if (v == 64) v = 63;
            t[i] = uint8_t(v | (i & 64));
        }
        take(4, 0, t.data(), uint32_t(t.size() * sizeof t[0]));
    }
    // There are 25 index pairs for tables 5 and 6, with exponents 1.0 to 10.6 in steps of 0.4.
    for (uint32_t index = 0; index <= 24; ++index) {
        const double e = 1 + 0.4 * std::min<uint32_t>(index, 24);
        std::vector<uint8_t> five(1024), six(1024);
        for (uint32_t j = 0; j < 1024; ++j) {
            // With index 0 and j = 512, s = sin(pi/3) = 0.866, so five gets 110 and six gets 55.
            const double s = std::pow(std::sin(2 * std::asin(j / 1024.0)), e);
            five[j] = uint8_t(Nearest(s * 127));
            const int64_t v = Nearest(s * 63);
            // In table 6 bit 6 carries a sign and the low six bits hold the magnitude.
            six[j] = uint8_t(v < 0 ? (-v) | 64 : v);
        }
        take(5, index, five.data(), uint32_t(five.size() * sizeof five[0]));
        take(6, index, six.data(), uint32_t(six.size() * sizeof six[0]));
    }
    {
        std::vector<int16_t> t(2048);
        for (uint32_t i = 0; i < t.size(); ++i)
            t[i] = int16_t(std::clamp<int64_t>(int64_t(std::sin(i * kPi / 1024) * 32768), -32767, 32767));
        take(7, 0, t.data(), uint32_t(t.size() * sizeof t[0]));
        // Tables 7 and 8 get the same sine from 0 to 2 pi.
        take(8, 0, t.data(), uint32_t(t.size() * sizeof t[0]));
    }
}

void LoadWarpTables(CBoardConnection& c)
{
    // The length argument is not used; each table goes to the board by its address.
    BuildWarpTables([&c](uint32_t table, uint32_t index, const void* data, uint32_t) { SendWarpTable(c, table, index, data); });
}

void Reset(CBoardConnection& c, bool tablesLater)
{
    // Without a shared record there is no standard or stored settings, so nothing is reset.
    if (!c.m_pShared) return;
    LockGuard guard;
    ZAR_BOARD_SHARED& shared = Shared(c);
    const DveStandard standard = StandardOf(c);
    // (1) The tables wait for a later reset, and nothing is sent meanwhile.
    if (tablesLater) SetCapture(true);
    else LoadWarpTables(c);
    // (2)
    std::memset(shared.Dve2DFilter, 0, 12);
    std::memset(shared.DvePixelEffect, 0, 12);
    // The freeze is sent here (unless a capture is running); the trail shadow and warp below are
    // only stored until step (11).
    ZAR_DVE_FREEZE freeze{{0, 0, 4}};
    SetFreeze(c, &freeze);
    // (3)
    const DveTrailShadow trail{255, 0, 0, 0, 45, int32_t(standard.fieldLines / 16), 0, 31, 0};
    std::memcpy(shared.DveTrailShadow, &trail, sizeof trail);
    std::memset(shared.DveWarp, 0, 72);
    // Zeroing the page work leaves minimumRange at 0, so page warps get no range floor.
    Board(c).page = PageWork{};
    // (4)
    if (!tablesLater) InitPerspectiveLut(c);
    // (5)
    double defaults[16] = {};
    // The reference is stored before the perspective is set, so DefaultGeometry holds for the
    // default perspective with the warp already cleared.
    defaults[6] = defaults[7] = defaults[8] = defaults[11] = 1.0;
    std::memcpy(Board(c).reference, defaults, 128);
    ZAR_DVE_PERSPECTIVE perspective;
    std::memcpy(&perspective, defaults, sizeof perspective);
    // (7) before the perspective, whose cropping follows it
    Board(c).full = DveFullPicture(standard);
    Board(c).safe = DveSafeDefault(standard);
    Board(c).effective = Board(c).safe;
    // The stored cropping must be in place before SetPerspective, because the perspective
    // recomputes cropping in mode 0.
    const DveCropping cropping{0, 10, 2, 710, standard.last - 3};
    std::memcpy(shared.DveCropping, &cropping, sizeof cropping);
    SetPerspective(c, &perspective);
    // (6)
    ZAR_DVE_KEY key{{0, 0, 0, 64, 8, 0xC00000, 0}};
    SetKey(c, &key);
    // (8)
    BuildDveSoftnessTables(standard, Board(c).softA, Board(c).softB);
    // (9)
    BuildDveRampTables(Board(c).ramp);
    // The ramp tables are built before the border, whose preview reads them; the softness tables
    // are built just before, and the border record reads them.
    Send(c, IOCTL_ZAR_DVE_LOAD_COEFFICIENTS, Board(c).ramp, sizeof Board(c).ramp, nullptr, 0);
    // (10)
    ZAR_DVE_BORDER border{{1, 1, 0, 0xC0C0C0, 42, 20, 4, 127, 1}};
    // The border is applied three times: with its first colour, then with word 3 changed, then
    // with word 0 cleared. Each one is sent, and only the last stays stored.
    SetBorder(c, &border);
    border.Words[3] = 0xC0C000;
    SetBorder(c, &border);
    border.Words[0] = 0;
    SetBorder(c, &border);
    // (11)
    ZAR_DVE_PIXEL_EFFECT pixel{};
    SetPixelEffect(c, &pixel);
    ZAR_DVE_CROPPING crop;
    std::memcpy(&crop, shared.DveCropping, sizeof crop);
    // The stored cropping and trail shadow are applied through their setters, so their register
    // records are built and, outside a capture, sent.
    SetCropping(c, &crop);
    ZAR_DVE_TRAIL_SHADOW trailRecord;
    std::memcpy(&trailRecord, &trail, sizeof trailRecord);
    SetTrailShadow(c, &trailRecord);
    ZAR_DVE_WARP warp{};
    // The type 0 warp comes last and recomputes and sends the cropping once more.
    SetWarp(c, &warp);
    // (12)
    SetCapture(false);
}

uint32_t Capabilities(uint32_t n)
{
    auto in = [n](uint32_t low, uint32_t high) { return n >= low && n <= high; };
    // The default is 0x83; each listed range of n replaces it with its own mask.
    uint32_t mask = 0x83;
    if (in(19, 30) || in(61, 66) || n == 72 || n == 74 || in(84, 87)) mask = 0x87;
    else if (in(31, 43) || n == 67 || n == 68) mask = 0xA7;
    else if (n == 45 || n == 46 || in(77, 83)) mask = 0xA3;
    else if (n == 47) mask = 0xC3;
    else if (in(49, 60)) mask = 0x9F;
    else if (in(69, 71)) mask = 0x03;
    else if (n == 73) mask = 0xBF;
    else if (n == 75) mask = 0x97;
    else if (n == 76) mask = 0x23;
    // n of 70 to 72 or 84 to 87 also sets bits 8 and 9: n = 70 gives 0x03 | 0x300 = 0x303, and n =
    // 85 gives 0x387.
    if (in(70, 72) || in(84, 87)) mask |= 0x300;
    return mask;
}

}  // namespace dve

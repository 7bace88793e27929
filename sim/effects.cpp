/*
 * Models a board's video effects hardware: two frame stores, A and B, each with two buffers of
 * 32-bit pixels (Cb in the low byte, then Y, Cr and a key in the top byte), a wipe pattern store,
 * and the chain that builds the programme output from each field's registers. Register writes in
 * the watched ranges come into Write, which logs and traces them. OnBrsLine lands transferred
 * lines in a store or in the wipe store. OnField captures one Shown record per field parity but
 * does not draw it; Draw composes that field only when something reads the programme, or just
 * before data it depends on is overwritten. composeLock_ guards shown_ and the programme,
 * wipeLock_ guards the wipe store, and grabLock_ guards the queue of live grabs into store B.
 * Every store read calls LandGrabs first.
 */
#include "effects.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "board_regs.h"

namespace sim {

using namespace fx;

namespace {

uint8_t Clamp(int v) { return uint8_t(std::clamp(v, 0, 255)); }

// Lines of exactly this many bytes that arrive while neither store is busy are taken as wipe
// pattern data; transfers of any other size are counted and dropped.
constexpr uint32_t kWipeLineBytes = 1440;  // a kind-1 frame's line: 720 16-bit levels

}  // namespace

// Every store buffer starts at zero pixels. Writes to each watched register range are routed
// through Write.
EffectUnits::EffectUnits(BoardRegs& regs, int standard, const VideoOutput& codecs)
    : regs_(regs), codecs_(codecs), grabField_(VideoGeometry::Of(standard)), programme_(standard)
{
    for (auto& store : stores_)
        for (auto& buffer : store) buffer.assign(kStorePixels, 0);
    auto write = [this](uint32_t a, uint16_t v) { Write(a, v); };
    regs_.WatchRange(kProcAmp0, 0x5467, write);
    regs_.WatchRange(0x546C, 0x54A4, write);
    regs_.WatchRange(0x5004, 0x5020, write);
    regs_.WatchRange(0x4C04, 0x4C08, write);
    regs_.WatchRange(0x4C80, 0x4C80, write);
    regs_.WatchRange(0x4D00, 0x4D00, write);
    regs_.WatchRange(kFrameTransfer, kFrameTransfer, write);
    regs_.WatchRange(kDveFirst, kDveLast, write);
}

// Loop-back stays active for kLoopbackFields fields after the last loop-back grab. A parity-0
// field lies kSecondFieldPixels further into the store, which is kSecondFieldPixels / 256 rows,
// since one row is 256 pixels.
uint32_t EffectUnits::LoopbackRow(int parity) const
{
    const uint32_t row = loopbackRow_.load();
    if (row == kNoLocation || lastField_.load() > loopbackUntil_.load()) return kNoLocation;
    return row + (parity == 0 ? kSecondFieldPixels / 256 : 0);
}

// Reports false without drawing unless a loop-back is active. Otherwise it first draws the field
// if it is still waiting.
bool EffectUnits::RenderField(int parity, VideoField& out) const
{
    if (LoopbackRow(parity) == kNoLocation) return false;
    std::lock_guard lock(composeLock_);
    if (shown_[parity & 1].waiting) Draw(parity & 1);
    out = programme_.Field(0, parity);
    trace_("render: the programme's parity-%d field handed to the render unit", parity & 1);
    return true;
}

// Store contents and the wipe store are kept. Only the write log, the ignored-line count, the
// loop-back and the grab markers start over.
void EffectUnits::Reset()
{
    log_.clear();
    brsIgnored_ = 0;
    loopbackRow_ = kNoLocation;
    for (auto& buffer : grabbed_) buffer[0] = buffer[1] = 0;
    trace_("reset");
}

uint16_t EffectUnits::Register(uint32_t address) const { return regs_.Peek(address); }

void EffectUnits::Write(uint32_t address, uint16_t value)
{
    if (logging_) log_.push_back({field_, address, value});
    trace_("0x%04x := 0x%04x", address, value);
}

// Returns a pointer into the buffer at the pixel taken modulo the store size. The caller must not
// write past the buffer's end, as OnBrsLine's chunking ensures.
uint32_t* EffectUnits::StoreLine(int store, int buffer, uint32_t pixel)
{
    LandGrabs(store);
    return stores_[store & 1][buffer & 1].data() + (pixel % kStorePixels);
}

uint32_t EffectUnits::StorePixel(int store, int buffer, uint32_t pixel) const
{
    LandGrabs(store);
    return stores_[store & 1][buffer & 1][pixel % kStorePixels];
}

std::vector<uint8_t> EffectUnits::WipeStore() const
{
    std::lock_guard lock(wipeLock_);
    return wipeStore_;
}

void EffectUnits::ReadStoreField(int store, int buffer, uint32_t row, VideoField& out) const
{
    // Here the buffer number is 1-based (1 or 2, matching the "buffer + 1" of the traces), so
    // buffer - 1 selects the vector. The base is the row times 256 with no column and no
    // second-field offset.
    StoreToField(store, {(buffer - 1) & 1, row * 256, kLinePixels}, false, out);
}

EffectUnits::StoreRead EffectUnits::ReadOut(int store, uint16_t control, uint16_t row, uint16_t column, int parity)
{
    StoreRead r{};
    if (store == 0) {
        row = uint16_t((row & 0xFF) | (control & kStoreARowHigh) << 8);
        r.buffer = (control & kStoreABank2) ? 1 : 0;
    } else {
        r.buffer = (control & kStoreBBank2) ? 1 : 0;
    }
    // Rows are 128 columns of 2 pixels each. For example, row 2 and column 3 give base (2*128+3)*2
    // = 518, plus kSecondFieldPixels for a parity-0 field.
    r.base = (uint32_t(row) * 128 + (column & 0x7F)) * 2 + (parity == 0 ? kSecondFieldPixels : 0);
    // The line stride depends on the motion-region bit, so the same row and column select
    // different pixels at the two line lengths.
    r.lineLength = (control & kMotionRegion) ? kWideLinePixels : kLinePixels;
    return r;
}

void EffectUnits::StoreToField(int store, const StoreRead& read, bool key, VideoField& out) const
{
    LandGrabs(store);
    const std::vector<uint32_t>& pixels = stores_[store & 1][read.buffer & 1];
    const VideoGeometry& g = out.Geometry();
    for (int l = 0; l < g.activeLines; ++l) {
        uint8_t* y = out.Y() + l * VideoGeometry::kWidth;
        uint8_t* cb = out.Cb() + l * VideoGeometry::kChromaWidth;
        uint8_t* cr = out.Cr() + l * VideoGeometry::kChromaWidth;
        // Line l starts read.lineLength pixels after line l-1, taken modulo the store size, so
        // reads can start anywhere and wrap.
        const uint32_t lineBase = (read.base + uint32_t(l) * read.lineLength) % kStorePixels;
        if (lineBase + VideoGeometry::kWidth > kStorePixels) {
            // A line that runs past the buffer's end goes on at its start.
            for (int x = 0; x < VideoGeometry::kWidth; ++x) {
                const uint32_t p = pixels[(lineBase + uint32_t(x)) % kStorePixels];
                y[x] = uint8_t(key ? p >> 24 : p >> 8);
                if ((x & 1) == 0) {
                    cb[x / 2] = key ? 128 : uint8_t(p);
                    cr[x / 2] = key ? 128 : uint8_t(p >> 16);
                }
            }
            continue;
        }
        const uint32_t* line = pixels.data() + lineBase;
        // A key read shows the top byte as luma with neutral chroma (128), giving a grey picture
        // of the key.
        if (key) {
            for (int x = 0; x < VideoGeometry::kWidth; ++x) y[x] = uint8_t(line[x] >> 24);
            std::memset(cb, 128, VideoGeometry::kChromaWidth);
            std::memset(cr, 128, VideoGeometry::kChromaWidth);
            continue;
        }
        // Cb and Cr come from the even pixel of each pair; the odd pixel's chroma bytes are
        // ignored.
        for (int c = 0; c < VideoGeometry::kChromaWidth; ++c) {
            const uint32_t even = line[2 * c];
            y[2 * c] = uint8_t(even >> 8);
            y[2 * c + 1] = uint8_t(line[2 * c + 1] >> 8);
            cb[c] = uint8_t(even);
            cr[c] = uint8_t(even >> 16);
        }
    }
}

// Strips the row bit that would point into the second field, so the grab base and the loop-back
// row always refer to the first field's row.
uint32_t EffectUnits::GrabRow() const { return Register(kStoreBWriteRow) & ~uint32_t(kSecondFieldPixels / 256); }

int EffectUnits::StoreBReadBuffer() const { return (regs_.Peek(kStoreBControl) & kStoreBBank2) ? 1 : 0; }

uint64_t EffectUnits::GrabbedField(int buffer, int which) const
{
    std::lock_guard lock(composeLock_);
    return grabbed_[buffer & 1][which & 1];
}

void EffectUnits::PreviewField(int parity, VideoField& out) const
{
    std::lock_guard lock(composeLock_);
    ComposePreview(parity, out);
}

// Must be called with composeLock_ held. Sources 0 and 1 are the codecs; 2 and 3 are store B, fill
// and key; 6 and 7 are store A, fill and key. Any other value shows the programme, drawn first if
// it is still waiting.
void EffectUnits::ComposePreview(int parity, VideoField& out) const
{
    out.Resize(Geometry());
    const uint16_t source = Register(kPreview) & kPreviewSourceMask;
    switch (source) {
    case 0:
    case 1: out = codecs_.Field(source, parity); return;
    case 2:
    case 3:
        StoreToField(1,
                     ReadOut(1, regs_.Peek(kStoreBControl), Register(kStoreBRow), Register(kStoreBColumn), parity),
                     source == 3, out);
        return;
    case 6:
    case 7:
        StoreToField(0,
                     ReadOut(0, Register(kStoreAControl), Register(kStoreARow), Register(kStoreAColumn), parity),
                     source == 7, out);
        return;
    default: {
        if (shown_[parity & 1].waiting) Draw(parity & 1);
        out = programme_.Field(0, parity);
        return;
    }
    }
}

// Store A takes the line while its write is busy, otherwise store B does. With neither busy, only
// lines of wipe-pattern length are kept.
void EffectUnits::OnBrsLine(const uint8_t* data, uint32_t bytes, uint32_t line)
{
    int store;
    int buffer;
    uint16_t control;
    uint16_t row;
    if (Register(kStoreAWrite) & kABusy) {
        store = 0;
        control = Register(kStoreAWrite);
        buffer = (control & kAWriteBuffer2) ? 1 : 0;
        row = Register(kStoreAWriteRow);
    } else if (Register(kStoreBWrite) & kBBusy) {
        store = 1;
        control = Register(kStoreBWrite);
        buffer = (control & kBWriteBuffer2) ? 1 : 0;
        row = Register(kStoreBWriteRow);
    } else {
        brsIgnored_ += 1;
        // Waiting fields that use the wipe are drawn before the pattern changes, so they use the
        // pattern they were shown with.
        if (bytes == kWipeLineBytes) {
            {
                // A field still to be drawn wipes by the pattern it was shown with.
                std::lock_guard compose(composeLock_);
                for (int parity = 0; parity < 2; ++parity)
                    if (shown_[parity].waiting && Wiped(shown_[parity])) Draw(parity);
            }
            std::lock_guard lock(wipeLock_);
            if (line == 0) wipeStore_.clear();
            const size_t at = size_t(line) * kWipeLineBytes;
            if (wipeStore_.size() < at + bytes) wipeStore_.resize(at + bytes);
            std::memcpy(wipeStore_.data() + at, data, bytes);
        }
        return;
    }
    {
        // A field still to be drawn keys the store as it was.
        std::lock_guard lock(composeLock_);
        // Store A is drawn for fields keyed from it; store B also for fields whose DVE layer is
        // on.
        for (int parity = 0; parity < 2; ++parity) {
            const Shown& s = shown_[parity];
            if (s.waiting && (store == 0 ? Keyed(s) : KeyedB(s))) Draw(parity);
        }
    }
    const uint32_t lineLength = (control & kWide) ? kWideLinePixels : kLinePixels;
    const uint32_t start = ((uint32_t(row) * 128 + (control & 0x7F)) * 2 + line * lineLength) % kStorePixels;
    const bool yuv = (Register(kVideoInputControl) & kStoreFormatYuv) != 0;
    // A line that runs past the buffer's end goes on at its start, as the
    // read-out does (a scroll's lines go round the store).
    const uint32_t all = std::min<uint32_t>(bytes / 4, kStorePixels);
    for (uint32_t done = 0; done < all;) {
        const uint32_t at = (start + done) % kStorePixels;
        // Each chunk stops at the buffer's end. For example, with at = kStorePixels - 100 and 720
        // pixels, 100 pixels land at the end and the remaining 620 at the start.
        const uint32_t pixels = std::min(all - done, kStorePixels - at);
        uint32_t* out = StoreLine(store, buffer, at);
        const uint8_t* in = data + size_t(done) * 4;
        if (yuv) {
            std::memcpy(out, in, size_t(pixels) * 4);
        } else {
            // Blue, green, red, alpha: the store takes the colour as
            // studio-range Cb, Y, Cr and the alpha as the pixel's key.
            for (uint32_t x = 0; x < pixels; ++x) {
                const uint8_t* p = in + x * 4;
                out[x] = StorePixelOfRgb(p[2], p[1], p[0], p[3]);
            }
        }
        done += pixels;
    }
}

// Adding 16.5 or 128.5 and truncating with int() rounds to the nearest whole number. Results
// outside 0..255 are clamped, and the alpha becomes the key byte.
uint32_t EffectUnits::StorePixelOfRgbInFloatingPoint(int r, int g, int b, int alpha)
{
    // BT.601, full-range RGB into studio range.
    const int y = int(0.256788 * r + 0.504129 * g + 0.097906 * b + 16.5);
    const int cb = int(0.439216 * b - 0.148223 * r - 0.290993 * g + 128.5);
    const int cr = int(0.439216 * r - 0.367789 * g - 0.071427 * b + 128.5);
    return uint32_t(Clamp(cb)) | uint32_t(Clamp(y)) << 8 | uint32_t(Clamp(cr)) << 16 | uint32_t(alpha & 0xFF) << 24;
}

namespace {

// The conversion's coefficients and offsets are doubles that are whole
// multiples of 2^-56, so each product with a channel value is a whole
// number of 2^-56 units, and the three products and the offset sum
// exactly in 64 bits (mod 2^64: every component lies in [0, 256), its
// whole part the top byte). One load and add a term replaces the
// floating-point unit, which an emulator runs through library routines.
constexpr double kUnitsPerOne = 72057594037927936.0;  // 2^56
uint64_t Units(double v) { return uint64_t(v * kUnitsPerOne); }

// Nine tables of 256 precomputed products, one per coefficient, so one pixel costs nine look-ups
// and adds.
struct RgbTerms {
    // y: r, g, b; cb: b, r, g; cr: r, g, b (the terms subtracted as positive)
    uint64_t terms[9][256];
    uint64_t yOffset, chromaOffset;
};

const RgbTerms& Terms()
{
    static const RgbTerms terms = [] {
        RgbTerms t{};
        const double c[9] = {0.256788, 0.504129, 0.097906, 0.439216, 0.148223,
                             0.290993, 0.439216, 0.367789, 0.071427};
        for (int k = 0; k < 9; ++k)
            for (uint64_t v = 0; v < 256; ++v) t.terms[k][v] = Units(c[k]) * v;
        t.yOffset = Units(16.5);
        t.chromaOffset = Units(128.5);
        return t;
    }();
    return terms;
}

// Whether an exact sum lies within 2^-20 of a whole number: the floating-
// point sum, rounded at each step, may truncate to either side there.
bool NearWhole(uint64_t units)
{
    // kNear is 2^36 units, which is 2^-20 of one. Adding it shifts the window so that a fraction
    // within kNear of either whole number lands below 2*kNear. A fraction of exactly 0 gives 2^36,
    // which counts as near, and so does one of 2^56 - 2^26, which wraps to 2^36 - 2^26.
    constexpr uint64_t kFraction = (uint64_t(1) << 56) - 1, kNear = uint64_t(1) << 36;
    return ((units + kNear) & kFraction) < 2 * kNear;
}

}  // namespace

uint32_t EffectUnits::StorePixelOfRgb(int r, int g, int b, int alpha)
{
    const RgbTerms& t = Terms();
    const auto& k = t.terms;
    // Chroma subtracts with wrap-around mod 2^64; since the exact result lies in [0, 256), the
    // wrapped sum equals it, and its top byte (>> 56) is the channel.
    const uint64_t y = k[0][r & 0xFF] + k[1][g & 0xFF] + k[2][b & 0xFF] + t.yOffset;
    const uint64_t cb = k[3][b & 0xFF] - k[4][r & 0xFF] - k[5][g & 0xFF] + t.chromaOffset;
    const uint64_t cr = k[6][r & 0xFF] - k[7][g & 0xFF] - k[8][b & 0xFF] + t.chromaOffset;
    // The few sums at a whole number (an exact .0 in decimal, say) take the
    // floating-point path, so every pixel stays as it always was.
    if (NearWhole(y) || NearWhole(cb) || NearWhole(cr)) return StorePixelOfRgbInFloatingPoint(r, g, b, alpha);
    return uint32_t(cb >> 56) | uint32_t(y >> 56) << 8 | uint32_t(cr >> 56) << 16 | uint32_t(alpha & 0xFF) << 24;
}

uint32_t EffectUnits::GrabBase(int parity) const
{
    const uint32_t base = (GrabRow() * 128 + (Register(kStoreBWrite) & 0x7F)) * 2;
    return parity == 0 ? base + kSecondFieldPixels : base;
}

// Writes a field of 720-pixel lines into 'buffer' from 'base'. Every pixel gets the same key byte,
// and each pixel pair shares the pair's Cb and Cr.
void EffectUnits::WriteGrab(const VideoField& from, uint32_t base, uint8_t key, std::vector<uint32_t>& buffer)
{
    const VideoGeometry& g = from.Geometry();
    const uint32_t keyBits = uint32_t(key) << 24;
    for (int l = 0; l < g.activeLines; ++l) {
        // A grab placed near the store's end stops there, as a write does.
        const uint32_t start = (base + uint32_t(l) * 720) % kStorePixels;
        // Unlike a transferred line, a grab line is cut at the buffer's end instead of wrapping: a
        // line starting 100 pixels before the end writes only 100 pixels.
        const int pixels = int(std::min<uint32_t>(VideoGeometry::kWidth, kStorePixels - start));
        uint32_t* out = buffer.data() + start;
        const uint8_t* y = from.Y() + l * VideoGeometry::kWidth;
        const uint8_t* cb = from.Cb() + l * VideoGeometry::kChromaWidth;
        const uint8_t* cr = from.Cr() + l * VideoGeometry::kChromaWidth;
        // Two pixels share their chroma: built once a pair.
        const int pairs = pixels / 2;
        for (int c = 0; c < pairs; ++c) {
            const uint32_t chroma = uint32_t(cb[c]) | uint32_t(cr[c]) << 16 | keyBits;
            out[2 * c] = chroma | uint32_t(y[2 * c]) << 8;
            out[2 * c + 1] = chroma | uint32_t(y[2 * c + 1]) << 8;
        }
        // When a cut leaves an odd count, the last pixel still takes the chroma of its pair's
        // index.
        if (pixels & 1)
            out[pixels - 1] = uint32_t(cb[pairs]) | uint32_t(y[pixels - 1]) << 8 | uint32_t(cr[pairs]) << 16 | keyBits;
    }
}

// Grabs go into the buffer not being read by store B. grabbed_ records which field went there,
// with index 1 for the parity-0 (second) field and 0 marking the board's own output.
void EffectUnits::Grab(const VideoField& from, int parity, uint8_t key, uint64_t inputField)
{
    LandGrabs(1);
    const int buffer = 1 - StoreBReadBuffer();
    const uint32_t base = GrabBase(parity);
    WriteGrab(from, base, key, stores_[1][buffer]);
    grabbed_[buffer][parity == 0 ? 1 : 0] = inputField;
    trace_("grab: parity-%d field %s into buffer %d at row %u", parity,
           inputField ? "of the input" : "of the output", buffer + 1, base / 256);
}

// Unlike Grab, this only queues the field and keeps it alive through the shared pointer; the
// pixels are written when the queue lands.
void EffectUnits::GrabLive(std::shared_ptr<const VideoField> from, int parity, uint8_t key, uint64_t inputField)
{
    const int buffer = 1 - StoreBReadBuffer();
    const uint32_t base = GrabBase(parity);
    bool many;
    {
        std::lock_guard lock(grabLock_);
        // A queued grab of exactly the same pixels is written over whole
        // by this one, with nothing read between: it need never land.
        const int lines = from->Geometry().activeLines;
        std::erase_if(queuedGrabs_, [&](const QueuedGrab& q) {
            return q.buffer == buffer && q.base == base && q.from->Geometry().activeLines == lines;
        });
        queuedGrabs_.push_back({std::move(from), buffer, base, key});
        grabsQueued_.store(true, std::memory_order_release);
        // More than 8 queued grabs left after de-duplication means grabs at differing places, so
        // the queue is landed now.
        many = queuedGrabs_.size() > 8;
    }
    // A run of grabs that move about the store is landed rather than held.
    if (many) LandQueuedGrabs();
    grabbed_[buffer][parity == 0 ? 1 : 0] = inputField;
    trace_("grab: parity-%d field %s into buffer %d at row %u", parity,
           inputField ? "of the input" : "of the output", buffer + 1, base / 256);
}

// Writes every queued grab in queue order, so a later grab over the same pixels wins, then empties
// the queue and clears the queued flag.
void EffectUnits::LandQueuedGrabs() const
{
    std::lock_guard lock(grabLock_);
    for (const QueuedGrab& q : queuedGrabs_) WriteGrab(*q.from, q.base, q.key, stores_[1][q.buffer]);
    queuedGrabs_.clear();
    grabsQueued_.store(false, std::memory_order_release);
}

namespace {

using Table = std::array<uint8_t, 256>;

// Each plane's samples of the active lines through its table; the lines
// below them are copied as they are. 'from' may be 'to'.
void MapField(const VideoField& from, VideoField& to, const Table& y, const Table& cb, const Table& cr)
{
    // Fields of different geometry are first copied whole and then mapped in place, so the copy
    // takes the source's geometry.
    if (&from != &to && !(from.Geometry().codecLines == to.Geometry().codecLines &&
                          from.Geometry().activeLines == to.Geometry().activeLines)) {
        to = from;
        MapField(to, to, y, cb, cr);
        return;
    }
    const VideoGeometry& g = to.Geometry();
    const size_t luma = size_t(g.activeLines) * VideoGeometry::kWidth;
    const size_t chroma = size_t(g.activeLines) * VideoGeometry::kChromaWidth;
    auto map = [](const uint8_t* in, uint8_t* out, size_t n, const Table& t) {
        for (size_t i = 0; i < n; ++i) out[i] = t[in[i]];
    };
    map(from.Y(), to.Y(), luma, y);
    map(from.Cb(), to.Cb(), chroma, cb);
    map(from.Cr(), to.Cr(), chroma, cr);
    if (&from == &to) return;
    // Lines below the active lines, up to codecLines, are copied unchanged from the source.
    const size_t lumaAll = size_t(g.codecLines) * VideoGeometry::kWidth;
    const size_t chromaAll = size_t(g.codecLines) * VideoGeometry::kChromaWidth;
    std::memcpy(to.Y() + luma, from.Y() + luma, lumaAll - luma);
    std::memcpy(to.Cb() + chroma, from.Cb() + chroma, chromaAll - chroma);
    std::memcpy(to.Cr() + chroma, from.Cr() + chroma, chromaAll - chroma);
}

Table Compose(const Table& first, const Table& then)
{
    Table t;
    // Applies 'first' and then 'then'. For example, composing the proc-amp table with the fade
    // table lets Draw make one pass per sample.
    for (int i = 0; i < 256; ++i) t[i] = then[first[i]];
    return t;
}

}  // namespace

// Fill and key read from the same place in the store, the key taken from each pixel's top byte,
// with the same wrap at the buffer's end.
void EffectUnits::StoreToPicture(int store, const StoreRead& read, programme::Picture& out) const
{
    out.fill.Resize(Geometry());
    StoreToField(store, read, false, out.fill);
    const VideoGeometry& g = Geometry();
    out.key.resize(size_t(g.activeLines) * VideoGeometry::kWidth);
    LandGrabs(store);
    const std::vector<uint32_t>& pixels = stores_[store & 1][read.buffer & 1];
    for (int l = 0; l < g.activeLines; ++l) {
        uint8_t* key = out.key.data() + size_t(l) * VideoGeometry::kWidth;
        const uint32_t lineBase = (read.base + uint32_t(l) * read.lineLength) % kStorePixels;
        if (lineBase + VideoGeometry::kWidth > kStorePixels) {
            for (int x = 0; x < VideoGeometry::kWidth; ++x)
                key[x] = uint8_t(pixels[(lineBase + uint32_t(x)) % kStorePixels] >> 24);
            continue;
        }
        const uint32_t* line = pixels.data() + lineBase;
        for (int x = 0; x < VideoGeometry::kWidth; ++x) key[x] = uint8_t(line[x] >> 24);
    }
}

// Only store routes set out.key; other routes leave it empty. The played route falls back to the
// input field when no played field was kept, and the input route is black unless the field was
// shown live.
void EffectUnits::RouteSource(int route, int parity, const Shown& s, programme::Picture& out) const
{
    using namespace programme;
    out.key.clear();
    switch (route) {
    case kRoutePlayed: out.fill = s.played ? *s.played : *s.input; return;
    case kRouteCodec1: out.fill = codecs_.Field(1, parity); return;
    case kRouteInput:
        if (s.live) {
            out.fill = *s.live;
            return;
        }
        break;
    case kRouteStoreB:
        StoreToPicture(1, ReadOut(1, s.storeBControl, s.storeBRow, s.storeBColumn, parity), out);
        return;
    case kRouteStoreA:
        StoreToPicture(0, ReadOut(0, s.storeAControl, s.storeARow, s.storeAColumn, parity), out);
        return;
    default: break;
    }
    out.fill.Resize(Geometry());
    out.fill.Fill(16, 128, 128);  // nothing on this route: black
}

// Gives one share per active pixel. A mix gives every pixel (level*256+127)/255: a level of 255
// gives 256 and a level of 128 gives 129. A wipe reads each pixel's 16-bit little-endian level
// from the wipe store, keeps 12 bits and halves them to 0..2047 before programme::WipeShare.
void EffectUnits::Shares(const programme::MixEffects& m, int parity, std::vector<uint16_t>& out) const
{
    const VideoGeometry& g = Geometry();
    out.assign(size_t(g.activeLines) * VideoGeometry::kWidth, 0);
    if (m.mix) {
        std::fill(out.begin(), out.end(), uint16_t((m.level * 256 + 127) / 255));
        return;
    }
    std::lock_guard lock(wipeLock_);
    // The wipe store holds both fields' lines, a parity-1 field reading the first half. Lines
    // beyond the stored pattern, or any line while the wipe unit is dead, get level 0.
    const size_t linesAField = wipeStore_.size() / kWipeLineBytes / 2;
    const size_t first = parity == 1 ? 0 : linesAField;  // a parity-1 field reads the store's first half
    for (int l = 0; l < g.activeLines; ++l)
        for (int x = 0; x < VideoGeometry::kWidth; ++x) {
            int level = 0;
            const size_t at = ((first + size_t(l)) * 720 + size_t(x)) * 2;
            if (!Dead(Unit::kWipe) && size_t(l) < linesAField && at + 1 < wipeStore_.size())
                level = ((wipeStore_[at] | wipeStore_[at + 1] << 8) & 0xFFF) >> 1;
            out[size_t(l) * VideoGeometry::kWidth + size_t(x)] = uint16_t(programme::WipeShare(m, level));
        }
}

void EffectUnits::MixRoutes(int parity, const Shown& s, VideoField& out) const
{
    using namespace programme;
    const MixEffects m = s.units.Mix();
    Picture picture;
    RouteSource(m.routeA, parity, s, picture);
    // The B route is skipped when it is the same route as A, or when a mix at level 0 would leave
    // A unchanged.
    if (m.routeB != m.routeA && !(m.mix && m.level == 0)) {
        Picture b;
        RouteSource(m.routeB, parity, s, b);
        std::vector<uint16_t> shares;
        Shares(m, parity, shares);
        MixInto(picture.fill, b.fill, shares);
    }
    out = std::move(picture.fill);
}

// Applied in this order: the DVE key over the field, then the downstream key, then the chroma
// filter.
void EffectUnits::KeyLayersAndFilter(int parity, const Shown& s, VideoField& out) const
{
    using namespace programme;
    const KeyLayer dve = s.units.Dve(), downstream = s.units.Downstream();
    if (dve.level != 0) {
        Picture fill;
        RouteSource(kRouteStoreB, parity, s, fill);  // the DVE's output, its geometry not modelled
        KeyOver(out, fill, dve);
    }
    if (downstream.level != 0) {
        Picture fill;
        RouteSource(downstream.source, parity, s, fill);
        KeyOver(out, fill, downstream);
    }
    if (s.units.uvFilter) FilterChroma(out);
}

namespace {

// Whether a field shows a route: on the mix/effects unit or as a key layer's fill.
bool ShowsRoute(const programme::Settings& u, int route, bool dveFill)
{
    const programme::MixEffects m = u.Mix();
    if (!u.ShowsPlayedAlone() && (m.routeA == route || m.routeB == route)) return true;
    if (u.Downstream().level != 0 && u.Downstream().source == route) return true;
    return dveFill && u.Dve().level != 0;
}

}  // namespace

bool EffectUnits::KeyedB(const Shown& s) { return ShowsRoute(s.units, programme::kRouteStoreB, true); }

bool EffectUnits::Keyed(const Shown& s) { return ShowsRoute(s.units, programme::kRouteStoreA, false); }

// A field uses the wipe pattern when it goes through the mix/effects unit and does not mix.
bool EffectUnits::Wiped(const Shown& s) { return !s.units.ShowsPlayedAlone() && !s.units.Mix().mix; }

// Holds composeLock_ for the whole call. A grab needs store B's grab bit, store B not busy
// writing, no store hold, and a video path other than the host. The grab takes the input directly
// except on the loop-back path.
void EffectUnits::OnField(uint64_t field, int parity, const VideoField& played, bool playedValid,
                          std::shared_ptr<const VideoField> input)
{
    std::lock_guard lock(composeLock_);
    field_ = field;
    const uint16_t video = Register(kVideoControl);
    const uint16_t path = video & kVideoPathMask;
    const bool grab = (regs_.Peek(kStoreBControl) & kGrab) && !(Register(kStoreBWrite) & kBBusy) &&
                      !(video & kStoreHold) && path != kVideoPathHost;
    std::shared_ptr<const VideoField> live = grab && path != kVideoPathLoopback ? input : nullptr;
    lastField_ = field;
    // Only what the field needs is kept; it is drawn when read.
    Shown& s = shown_[parity & 1];
    s.waiting = true;
    // Only a pointer to 'played' is kept, so the caller must not change it before the field is
    // drawn; BeforePlayedChanges draws it first. Without a valid played field, the input is kept
    // instead.
    s.played = playedValid ? &played : nullptr;
    s.input = playedValid ? nullptr : input;
    for (int i = 0; i < 5; ++i) s.procAmp[i] = uint8_t(Register(kProcAmp0 + 4 * i) & 0xFF);
    s.units = programme::Settings::Read(regs_);
    // A dead unit's registers are zeroed in the captured settings, so Draw and the route checks
    // see that unit as off.
    if (Dead(Unit::kMixEffects)) std::fill(std::begin(s.units.mixEffects), std::end(s.units.mixEffects), 0);
    if (Dead(Unit::kDveKey)) s.units.dveLevel = 0;
    if (Dead(Unit::kDownstreamKey)) s.units.downstreamLevel = 0;
    if (Dead(Unit::kUvFilter)) s.units.uvFilter = false;
    // The input is kept for the input route only when the settings show it somewhere.
    s.live = ShowsRoute(s.units, programme::kRouteInput, false) ? input : nullptr;
    // The field before keeps the store reads written in its interrupt;
    // this field's are taken once its own interrupt has written them.
    Shown& before = shown_[(parity & 1) ^ 1];
    // Latching the previous field now fixes its store reads at the values its interrupt wrote;
    // this field's reads are latched by the next OnField or by Draw, whichever comes first.
    if (before.waiting && !before.storesRead) LatchStoreReads(before);
    s.storesRead = false;
    s.fade = Dead(Unit::kMasterFade) ? 0 : Register(kMasterFade);
    programme_.CountShown(0);
    if (!grab) return;
    if (live) {
        GrabLive(std::move(live), parity, inputKey_, field);
        return;
    }
    // Loop-back: the board's own output of this field.
    if (video & kLoopbackPreview) {
        // The loop-back grab takes the preview when kLoopbackPreview is set, and otherwise the
        // programme drawn now. Either is grabbed with full key and inputField 0, and the grab's
        // row is remembered for RenderField.
        ComposePreview(parity, grabField_);
        Grab(grabField_, parity, 0xFF, 0);
    } else {
        Draw(parity & 1);
        Grab(programme_.Field(0, parity), parity, 0xFF, 0);
    }
    loopbackRow_ = GrabRow();
    loopbackUntil_ = field + kLoopbackFields;
}

void EffectUnits::LatchStoreReads(Shown& s) const
{
    s.storeBControl = regs_.Peek(kStoreBControl);
    s.storeBRow = Register(kStoreBRow);
    s.storeBColumn = Register(kStoreBColumn);
    s.storeAControl = Register(kStoreAControl);
    s.storeARow = Register(kStoreARow);
    s.storeAColumn = Register(kStoreAColumn);
    s.storesRead = true;
}

// Draws a waiting field before the played field it points to is replaced.
void EffectUnits::BeforePlayedChanges(int parity)
{
    std::lock_guard lock(composeLock_);
    if (shown_[parity & 1].waiting && shown_[parity & 1].played) Draw(parity & 1);
}

// Draws both waiting fields before returning, so the returned programme is complete. The reference
// outlives the lock, however.
const VideoOutput& EffectUnits::Programme() const
{
    std::lock_guard lock(composeLock_);
    for (int parity = 0; parity < 2; ++parity)
        if (shown_[parity].waiting) Draw(parity);
    return programme_;
}

// The old field through the mix/effects unit, the proc amp, the keys, the
// chroma filter and the master fade. The proc amp and the fade are tables of
// the field's registers, one look-up a sample (together one table when
// nothing comes between them).
void EffectUnits::Draw(int parity) const
{
    // A field drawn before the next OnField latches its store reads here.
    Shown& s = shown_[parity];
    if (!s.storesRead) LatchStoreReads(s);
    VideoField& out = programme_.Field(0, parity);
    const uint8_t* r = s.procAmp;
    // Full luma gain with zero chroma gain is treated as a matte: the whole field is filled with Y
    // = r[2] and chroma r[3] + 128, r[4] + 128.
    const bool matte = r[0] == 255 && r[1] == 0;
    Table procY, procCb, procCr, fadeY, fadeC;
    for (int v = 0; v < 256; ++v) {
        // Luma gain r[0]/128 about 16, then the offset r[2]; r[0] = 128 and r[2] = 16 leave v
        // unchanged. Chroma gain r[1]/128 about 128, then the signed offsets r[3] and r[4].
        procY[v] = Clamp((v - 16) * r[0] / 128 + r[2]);
        procCb[v] = Clamp(128 + (v - 128) * r[1] / 128 + int8_t(r[3]));
        procCr[v] = Clamp(128 + (v - 128) * r[1] / 128 + int8_t(r[4]));
    }
    // The register holds how far the programme is faded: 0 none, 255 black
    // (the driver writes 255 less the level asked for).
    const int gain = 255 - (s.fade & 0xFF);
    for (int v = 0; v < 256; ++v) {
        fadeY[v] = uint8_t(16 + (v - 16) * gain / 255);
        fadeC[v] = uint8_t(128 + (v - 128) * gain / 255);
    }
    const bool mixed = !s.units.ShowsPlayedAlone();
    const bool layered = s.units.Dve().level != 0 || s.units.Downstream().level != 0 || s.units.uvFilter;
    if (mixed)
        MixRoutes(parity, s, out);
    else if (matte || layered)
        out = s.played ? *s.played : *s.input;
    if (matte) {
        out.Fill(uint8_t(r[2]), uint8_t((r[3] + 128) & 0xFF), uint8_t((r[4] + 128) & 0xFF));
    } else if (!mixed && !layered) {
        const VideoField& source = s.played ? *s.played : *s.input;
        // With nothing between the proc amp and the fade, one combined table maps the source
        // straight into the programme field.
        MapField(source, out, Compose(procY, fadeY), Compose(procCb, fadeC), Compose(procCr, fadeC));
    } else {
        // When a mix or layers are involved, the proc amp is applied in place; the keys and the
        // filter then come before the fade, so the fade needs its own pass.
        MapField(out, out, procY, procCb, procCr);
    }
    if (matte || mixed || layered) {
        KeyLayersAndFilter(parity, s, out);
        if (gain != 255) MapField(out, out, fadeY, fadeC, fadeC);
    }
    // Dropping the field references lets the played and input fields go, and a field is never
    // drawn twice for one OnField.
    s.waiting = false;
    s.played = nullptr;
    s.input.reset();
    s.live.reset();
}

}  // namespace sim

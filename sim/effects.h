// The board's effect units behind DEBI: the two proc amps, the mixer (mix
// effects, DVE key, downstream key, master fade, preview, M2 route), the
// graphics frame stores A and B with their memory, and the DVE's register
// file; and the board's programme output composed from them each field.
//
// What this unit assumes where the driver's side leaves the hardware open:
// - The units' registers (proc amps and mixer 0x5400-0x5494, graphics read
//   0x547C-0x54A4 and write windows 0x5004-0x5020, 0x4C04-0x4D00, frame
//   transfer 0x5800, DVE 0xC000-0xDC04) are plain registers of the board's
//   file that read back as written; with the log on, every write to them is
//   recorded with the field it came in. The DVE's geometry and the M2
//   route are only recorded: nothing on the driver's side gives them a
//   meaning.
// - 0x5474 has three roles in the driver: the JPEG codecs' control bits
//   (0-1), the video input's set-up and lock bits (0, 1, 2, 4), and store
//   B's read control with the grab strobe (0, 2-5). This model takes bits
//   0-2 and 4 as the input path's, and bit 3 as store B's bank: set, store B
//   shows and the read-back port reads buffer 2; clear, buffer 1 (read mode
//   1 sets it, mode 2 clears it, mode 3 follows the field). So a "bank" 1
//   (read mode 1) is buffer 2, which a load with selection 1 writes, and
//   bank 2 is buffer 1, which selection 2 writes.
// - The grab (0x5474 bit 0) writes, on every field it is set while no BRS
//   transfer has the store and 0x4C40's hold bit (7) is clear, the source
//   that 0x4C40's video path selects into store B's other buffer (the one
//   its bank does not show), at the write window's frame (0x4C04 row less
//   its 1,024 bit, 0x4C08 column), a parity-0 field 1,024 rows after a
//   parity-1 one: path 0 or 1
//   the live input (with the key SetInputKey gives), path 2 (loop-back) the
//   programme output, or with 0x4C40 bit 5 the preview output; path 3 (the
//   host's transfers) grabs nothing. A grab armed by a register write lands
//   on the next field.
// - Preview output (0x5470 bits 0-2): source 0 and 1 codec 0's and codec
//   1's output fields, 2 store B's shown bank, 3 its key, 6 store A as it is
//   read out, 7 store A's key; 4 and 5 (the DVE, not modelled) the
//   programme. A key is shown as luminance on grey chroma.
// - 0x4C08 bit 8 is store B's write buffer (0 buffer 1, 1 buffer 2), as the
//   BRS channel sets it; bit 9 is its busy/write-enable bit. The graphics
//   loader's "write enable" in bit 8 is thus overruled by the BRS command's
//   buffer word at each pass. 0x5008: bit 9 write buffer, bit 10 busy.
// - Channels 402 and 403 are the mixer's DVE key (0x5488-0x5494, level
//   0x544C) and the downstream key (0x5450-0x545C, level 0x5460).
// - A store holds two buffers of 2,048 rows x 256 pixels-pairs' worth of
//   32-bit pixels (Cb, Y, Cr, key; 524,288 pixels), addressed in pixel pairs
//   as row x 128 + column. An image line is 720 pixels (1,536 in the wide
//   layout); a frame's second field lies 1,024 rows after its first.
// - BRS lines land in the store whose busy bit is set (A before B), at its
//   write window, one line after the other, in the pixel format 0x5C00's
//   bit 3 names as they land: set, Cb, Y, Cr, key as they stand (the
//   board's own frames, patterns); clear, blue, green, red, alpha (host
//   images), which the store takes as BT.601 studio-range Cb, Y, Cr with
//   the alpha as key; a transfer with no store busy
//   (kinds 0 and 1) is only counted, except that its 1,440-byte lines (a
//   kind-1 frame: the mixer's wipe pattern) are kept as the wipe store, the
//   last such frame, which the mix/effects unit wipes by.
// - Read-out, the same for both stores: the read mode's bit is the bank
//   (store A 0x5484 bit 4, store B 0x5474 bit 3): set, the store shows
//   buffer 2, which a load with selection 1 writes; clear, buffer 1, which
//   selection 2 writes (read mode 1 sets it, 2 clears it, 3 follows the
//   field's parity, so a parity-1 field shows buffer 2 and a parity-0 one
//   buffer 1, as a selection-3 load writes the first and second field).
//   A parity-1 field reads from the read address, a parity-0 field from
//   1,024 rows further: each field its own lines (a selection of 1 or 2
//   moves one field's start by those rows, so both read the same area).
//   The read registers take effect in the field whose interrupt writes them
//   (the driver writes them in the vertical interval, before the active
//   lines): a field reads the stores as its interrupt left the registers,
//   taken when the next field begins or when the field is first drawn.
//   (Read mode 3 writes the field's own parity as the bank each field, so
//   each field shows its own buffer.) The other units' registers take
//   effect from the field after the write.
//   The control's bit 5 (selection 3) reads the motion region: lines of
//   1,536 pixels, the wide layout crawls are written in; else lines of 720.
//   Store A's read row is 0x5480's low byte with bits 8-10 from its
//   control's bits 0-2; store B's is 0x54A4. The column register (0-127)
//   adds pixel pairs. Addresses wrap at the buffer's end, for reads and
//   BRS writes alike: a scroll's lines go round the store.
// - Programme output each field: the mix/effects unit's picture of its two
//   routes (all registers 0: the field decoded by codec 0 when it has
//   played, else the input); proc amp 0 applied (registers 0-4: luma gain
//   /128, chroma gain /128, black level around 16, Cb and Cr offsets as
//   signed bytes; 255 in register 0 with 0 in register 1 is the matte:
//   luma register 2, Cb and Cr registers 3 and 4 less 128); the DVE key
//   layer (the DVE's geometry is not modelled: its layer carries store B as
//   read out, as the preview's source 2 shows it) and the downstream key
//   layer over it, each by its key times its level (0x544C, 0x5460, 0-128);
//   the chroma filter; then the master fade (0x5464: the amount faded to
//   black, 0 the full picture, 255 black; the driver writes 255 less the
//   level asked for, and blanks the output with 255 at shut-down). The
//   routes, keys and filter are programme_units.h's.
// - Loop-back (0x4C40's video path bits 0-2 at 2: the board's own output as
//   its input, as a render and a capture set it): a field grabbed into
//   store B through it makes the frame there the render's. For the fields of the render's
//   hand-over after it (kLoopbackFields), the JPEG path's measure (0x4400
//   with bit 0 set) reads back where store B holds the frame's field of the
//   last whole field's parity (the other than the field running's) instead
//   of the activity: the parity-0 field 1,024 rows
//   after the write row, the parity-1 field at it. Those are the render's
//   frame locations; then the activity reads back again. In the same
//   fields the render unit (codec 0 encoding its input) compresses the
//   programme output as composed, field for field of the same parity,
//   instead of the input: the driver gives the input back to the live
//   source as the render's record half starts, while the board still
//   shows the rendered frame (its codec outputs hold the frame's fields,
//   the effect units keep their settings).
// - The programme is drawn only when something reads it: each field keeps
//   its source and the registers it was shown with, and is drawn from them
//   at the first read, exactly as it would have been at its field. Its
//   source stays as it was until then: the input's fields are held, codec
//   0's output field is drawn from before the codec decodes into it again
//   (the board says when), a field that shows a store is drawn before a
//   BRS line changes it, and a wiped field before the wipe store changes;
//   codec 1's output and store reads are as they stand when drawn. Whoever writes codec 0's output fields directly (a
//   test) reads the programme first if it wants the field shown before.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "programme_units.h"
#include "trace.h"
#include "video_io.h"

namespace sim {

class BoardRegs;

namespace fx {
inline constexpr uint32_t kProcAmp0 = 0x5400;
inline constexpr uint32_t kProcAmp1 = 0x5414;
inline constexpr uint32_t kDveKeyLevel = 0x544C;
inline constexpr uint32_t kDownstreamKeyLevel = 0x5460;
inline constexpr uint32_t kMasterFade = 0x5464;
inline constexpr uint32_t kPreview = 0x5470;
inline constexpr uint32_t kStoreBControl = 0x5474;
inline constexpr uint32_t kStoreAColumn = 0x547C;
inline constexpr uint32_t kStoreARow = 0x5480;
inline constexpr uint32_t kStoreAControl = 0x5484;
inline constexpr uint32_t kStoreBColumn = 0x549C;
inline constexpr uint32_t kStoreBRowHigh = 0x54A0;
inline constexpr uint32_t kStoreBRow = 0x54A4;
inline constexpr uint32_t kStoreAWriteRow = 0x5004;
inline constexpr uint32_t kStoreAWrite = 0x5008;
inline constexpr uint32_t kStoreBWriteRow = 0x4C04;
inline constexpr uint32_t kStoreBWrite = 0x4C08;
inline constexpr uint32_t kFrameTransfer = 0x5800;
inline constexpr uint32_t kVideoControl = 0x4C40;
inline constexpr uint32_t kVideoInputControl = 0x5C00;
inline constexpr uint16_t kStoreFormatYuv = 0x8;  // in 0x5C00: the host's store pixels are Cb, Y, Cr, key
inline constexpr uint16_t kVideoPathMask = 0x7, kVideoPathLoopback = 0x2, kVideoPathHost = 0x3;
inline constexpr uint16_t kLoopbackPreview = 0x20, kStoreHold = 0x80;
inline constexpr uint16_t kPreviewSourceMask = 0x7;
inline constexpr uint32_t kNoLocation = 0xFFFFFFFFu;
inline constexpr uint64_t kLoopbackFields = 6;  // a loop-back grab's frame is read back in this many fields after it
inline constexpr uint32_t kDveFirst = 0xC000;
inline constexpr uint32_t kDveLast = 0xDC04;

inline constexpr uint16_t kGrab = 0x1, kStoreBBank2 = 0x8;
inline constexpr uint16_t kStoreABank2 = 0x10;
inline constexpr uint16_t kStoreARowHigh = 0x7;  // the read row's bits 8-10
inline constexpr uint16_t kMotionRegion = 0x20;  // in either store's read control: lines of 1,536 pixels
inline constexpr uint32_t kLinePixels = 720, kWideLinePixels = 1536;
inline constexpr uint16_t kAWriteBuffer2 = 0x200, kABusy = 0x400, kWide = 0x800;
inline constexpr uint16_t kBWriteBuffer2 = 0x100, kBBusy = 0x200;

inline constexpr uint32_t kStorePixels = 524288;
inline constexpr uint32_t kSecondFieldPixels = 1024 * 256;
}  // namespace fx

struct FxWrite {
    uint64_t field;
    uint32_t address;
    uint16_t value;
};

class EffectUnits {
public:
    // 'codecs': the playing codecs' output fields, which the preview shows.
    EffectUnits(BoardRegs& regs, int standard, const VideoOutput& codecs);
    void Reset();

    // Once per field, after the codecs: grabs, and keeps what the programme
    // shows this field.
    void OnField(uint64_t field, int parity, const VideoField& played, bool playedValid,
                 std::shared_ptr<const VideoField> input);
    // Codec 0 is about to decode into its output field of 'parity'.
    void BeforePlayedChanges(int parity);
    // A BRS line (from the bridge's DMA 3).
    void OnBrsLine(const uint8_t* data, uint32_t bytes, uint32_t line);

    // A store's pixel (Cb | Y << 8 | Cr << 16 | key << 24) at a pixel address.
    uint32_t StorePixel(int store, int buffer, uint32_t pixel) const;
    // A host pixel (full-range RGB and alpha) as the store keeps it.
    // StorePixelOfRgb is the store's own path; the floating-point one is
    // the formula it must match for every input.
    static uint32_t StorePixelOfRgb(int r, int g, int b, int alpha);
    static uint32_t StorePixelOfRgbInFloatingPoint(int r, int g, int b, int alpha);
    // A field of a store's buffer (1 or 2) from a row address, as the JPEG
    // path's encode source reads it: 4:4:4 pixels to 4:2:2, the chroma of
    // even columns.
    void ReadStoreField(int store, int buffer, uint32_t row, VideoField& out) const;
    uint16_t Register(uint32_t address) const;
    const VideoGeometry& Geometry() const { return programme_.Geometry(); }

    // Store B's buffer (0 buffer 1, 1 buffer 2) that its bank shows and the
    // read-back port reads; a grab writes the other one.
    int StoreBReadBuffer() const;
    // The key a grab of the live input carries.
    void SetInputKey(uint8_t key) { inputKey_ = key; }
    // The input field a buffer's field area was last grabbed from: 'which'
    // 0 the area at row 0, where parity-1 fields land, 1 the area 1,024
    // rows on, where parity-0 fields land (the store's order, not the
    // frame's: a frame starts on its parity-0 field); 0 when it holds no grab.
    uint64_t GrabbedField(int buffer, int which) const;
    // The preview output's field of a parity as the board shows it now.
    void PreviewField(int parity, VideoField& out) const;
    // Where store B holds the rendered frame's field of a parity, in the
    // fields after a loop-back grab; kNoLocation at other times.
    uint32_t LoopbackRow(int parity) const;
    // In those fields, the render unit's source: the programme output's
    // last field of a parity as composed (graphics stores and keys
    // included). False at other times, when the codec takes its input.
    bool RenderField(int parity, VideoField& out) const;

    // A fault switch for tests: a dead unit no longer acts on its registers
    // (a dead master fade fades nothing, a dead mix/effects unit shows route
    // 0 alone, a dead wipe store reads level 0, a dead key layer keys
    // nothing, a dead chroma filter passes the chroma unfiltered).
    enum class Unit { kMasterFade, kMixEffects, kWipe, kDveKey, kDownstreamKey, kUvFilter };
    void SetUnitDead(Unit unit, bool dead)
    {
        const unsigned bit = 1u << unsigned(unit);
        if (dead)
            deadUnits_ |= bit;
        else
            deadUnits_ &= ~bit;
    }

    // The register log: every write to the units, stamped with its field.
    void EnableLog(bool on) { logging_ = on; }
    const std::vector<FxWrite>& Log() const { return log_; }
    void ClearLog() { log_.clear(); }
    uint64_t BrsLinesIgnored() const { return brsIgnored_; }
    // The last kind-1 frame sent (the wipe pattern), line after line.
    std::vector<uint8_t> WipeStore() const;

    // The programme output's last fields (drawn now where they were not yet),
    // and as a picture.
    const VideoOutput& Programme() const;
    bool Capture(const std::string& path, std::string* error = nullptr) const
    {
        return Programme().Capture(0, path, error);
    }

    Trace& GetTrace() { return trace_; }

private:
    void Write(uint32_t address, uint16_t value);
    uint32_t* StoreLine(int store, int buffer, uint32_t pixel);
    // Writes a field into store B's grab buffer; 'inputField' names the
    // input field it came from (0 for an output). A field of the live input
    // (held unchanged by its feed) is only queued: most fields a grab takes
    // are grabbed over before anything reads store B, and copying each one
    // would cost more than the rest of a field. A queued grab lands, in the
    // order grabbed, before anything reads or writes store B's pixels.
    void Grab(const VideoField& from, int parity, uint8_t key, uint64_t inputField);
    void GrabLive(std::shared_ptr<const VideoField> from, int parity, uint8_t key, uint64_t inputField);
    uint32_t GrabBase(int parity) const;
    static void WriteGrab(const VideoField& from, uint32_t base, uint8_t key, std::vector<uint32_t>& buffer);
    // Lands the queued grabs; before any access to store B's pixels.
    void LandGrabs(int store) const
    {
        if ((store & 1) == 1 && grabsQueued_.load(std::memory_order_acquire)) LandQueuedGrabs();
    }
    void LandQueuedGrabs() const;
    // Where a store's read-out of a field starts, from its read registers.
    struct StoreRead {
        int buffer;           // 0 buffer 1, 1 buffer 2
        uint32_t base;        // pixel address of the field's first line
        uint32_t lineLength;  // pixels from one line to the next
    };
    static StoreRead ReadOut(int store, uint16_t control, uint16_t row, uint16_t column, int parity);
    // A store's buffer from pixel address 'base', 'lineLength' pixels a
    // line, as a field: its fill or (key) its key as luminance on grey
    // chroma.
    void StoreToField(int store, const StoreRead& read, bool key, VideoField& out) const;
    void ComposePreview(int parity, VideoField& out) const;  // composeLock_ held
    // The first row of the frame a grab writes: the write row without its
    // second-field bit (a load leaves the row of its second pass there).
    uint32_t GrabRow() const;
    // What a programme field shows, kept until it is drawn.
    struct Shown {
        bool waiting = false;
        const VideoField* played = nullptr;       // codec 0's output field, or
        std::shared_ptr<const VideoField> input;  // the input's
        std::shared_ptr<const VideoField> live;   // the input, when a route shows it
        programme::Settings units;
        uint8_t procAmp[5] = {};
        uint16_t storeAControl = 0, storeARow = 0, storeAColumn = 0, fade = 0;
        uint16_t storeBControl = 0, storeBRow = 0, storeBColumn = 0;
        bool storesRead = false;  // the store read registers above are the field's
    };
    // Takes the stores' read registers as they stand for a field.
    void LatchStoreReads(Shown& s) const;  // composeLock_ held
    static bool Keyed(const Shown& s);   // store A shown (keyed or routed)
    static bool KeyedB(const Shown& s);  // store B shown (keyed or routed)
    static bool Wiped(const Shown& s);   // the wipe store shown
    bool Dead(Unit unit) const { return (deadUnits_.load() >> unsigned(unit)) & 1u; }
    // A source on the programme's crosspoint as the field shows it.
    void RouteSource(int route, int parity, const Shown& s, programme::Picture& out) const;
    // The mix/effects unit's picture of a field; then the key layers and the
    // chroma filter over it (proc amp 0 comes between them).
    void MixRoutes(int parity, const Shown& s, VideoField& out) const;
    void KeyLayersAndFilter(int parity, const Shown& s, VideoField& out) const;
    void Draw(int parity) const;  // composeLock_ held
    // A store's read-out with each pixel's key.
    void StoreToPicture(int store, const StoreRead& read, programme::Picture& out) const;
    // Route B's share of each pixel of a field (wipeLock_ taken).
    void Shares(const programme::MixEffects& m, int parity, std::vector<uint16_t>& out) const;

    BoardRegs& regs_;
    const VideoOutput& codecs_;
    // Store B's pixels change as queued grabs land, also in a reader's
    // call; grabLock_ guards the queue and the landing.
    mutable std::vector<uint32_t> stores_[2][2];
    struct QueuedGrab {
        std::shared_ptr<const VideoField> from;
        int buffer;
        uint32_t base;
        uint8_t key;
    };
    mutable std::mutex grabLock_;
    mutable std::vector<QueuedGrab> queuedGrabs_;
    mutable std::atomic<bool> grabsQueued_{false};
    uint64_t grabbed_[2][2] = {};
    uint8_t inputKey_ = 255;
    std::atomic<unsigned> deadUnits_{0};
    VideoField grabField_;
    std::vector<FxWrite> log_;
    bool logging_ = false;
    uint64_t field_ = 0;
    uint64_t brsIgnored_ = 0;
    // The loop-back grab's write row and the last field it is read back
    // in; read by the JPEG path on the driver's thread.
    std::atomic<uint32_t> loopbackRow_{fx::kNoLocation};
    std::atomic<uint64_t> loopbackUntil_{0}, lastField_{0};
    mutable std::mutex wipeLock_;
    std::vector<uint8_t> wipeStore_;
    // Guards shown_ and the programme's fields: fields are kept on the
    // machine's clock and drawn by whoever reads them.
    mutable std::mutex composeLock_;
    mutable Shown shown_[2];
    mutable VideoOutput programme_;
    Trace trace_{"effects"};
};

}  // namespace sim

// The graphics stream tests' fixture, their model of the programme and
// their judge, shared by the test programs that play graphics streams on a
// simulated board: the board opened with a graphics stream, items made as
// an operator makes them, the programme output read field by field; a
// model, written from the items' motion formulas and the board's one node
// a field, of what each programme field of a play shows; and a judge that
// plays a stream and holds every field of it to the model.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "include/zardll.h"
#include "lib/core/zar_connection.h"
#include "lib/effects/zar_gfx_effect.h"
#include "lib/effects/zar_gfx_motion.h"
#include "lib/play/zar_channel_context.h"
#include "platform/nt/machine.h"
#include "tests/lib/play/board_machine.h"

namespace gfxstreams {

using namespace boardmachine;
using namespace gfxmotion;


inline constexpr uint32_t kNone = 0xFFFFFFFF;
inline constexpr uint32_t kBoardLines = 486;

// The folder of a test program's images on the machine's drive C, its
// own for each program (defined by the program).
inline std::string ImageFolder();
inline std::string HostPath(const std::string& name)
{
    return nt::Machine::Folder() + "/drives/C/" + ImageFolder() + "/" + name;
}
inline std::string MachinePath(const std::string& name) { return "C:\\" + ImageFolder() + "\\" + name; }

// The seeds a seeded sweep plays: the one the environment variable
// 'variable' names, or else a fixed list, so that every run (and CI) plays
// the same streams and a failure is met again.
inline std::vector<uint32_t> SweepSeeds(const char* variable, std::initializer_list<uint32_t> fixed)
{
    if (const char* given = std::getenv(variable)) return {uint32_t(std::strtoul(given, nullptr, 10))};
    return fixed;
}
inline uint32_t Address(const void* p) { return uint32_t(uintptr_t(p)); }

// A 32-bit bitmap, rows bottom-up; pixel (x, line from the top) from 'at'.
template <class At>
void WriteBitmap(const std::string& name, uint32_t width, uint32_t height, At at)
{
    std::vector<uint8_t> b(54 + size_t(width) * height * 4);
    auto put32 = [&](size_t o, uint32_t v) { std::memcpy(&b[o], &v, 4); };
    b[0] = 'B';
    b[1] = 'M';
    put32(2, uint32_t(b.size()));
    put32(10, 54);
    put32(14, 40);
    put32(18, width);
    put32(22, height);
    b[26] = 1;
    b[28] = 32;
    put32(34, width * height * 4);
    for (uint32_t line = 0; line < height; ++line)
        for (uint32_t x = 0; x < width; ++x) put32(54 + (size_t(height - 1 - line) * width + x) * 4, at(x, line));
    std::ofstream(HostPath(name), std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// A still of 720 x 486 whose pixels carry 'tag', their line and column.
inline uint32_t StillPixel(uint32_t tag, uint32_t x, uint32_t line)
{
    return 0xFF000000u | (tag * 80 & 0xFF) << 16 | (line & 0xFF) << 8 | (x & 0xFF);  // tags told apart by their red
}

// Another user of the board calling beside a play, as another process or
// thread of an application would: on a thread of the machine's own, made
// as the library makes its threads. The machine counts it from the moment
// it is made, so its call starts at the machine time it was started at
// and its work between its requests takes no machine time, however late
// the host runs it. (A host thread the machine does not know of is
// counted only from its first wait: meanwhile the clock runs on by the
// host's pace, and the call lands at a field that changes from run to run.)
class OtherUser {
public:
    explicit OtherUser(std::function<int32_t()> call) : call_(std::move(call))
    {
        thread_ = CreateThread(nullptr, 0, Run, this, 0, nullptr);
    }
    ~OtherUser() { Join(); }
    OtherUser(const OtherUser&) = delete;
    OtherUser& operator=(const OtherUser&) = delete;
    // Waits (on the machine's clock) for the call to end; its result.
    int32_t Join()
    {
        if (thread_) {
            WaitForSingleObject(thread_, INFINITE);
            CloseHandle(thread_);
            thread_ = nullptr;
        }
        return result_;
    }

private:
    static DWORD WINAPI Run(LPVOID self)
    {
        auto* user = static_cast<OtherUser*>(self);
        user->result_ = user->call_();
        return 0;
    }
    std::function<int32_t()> call_;
    HANDLE thread_ = nullptr;
    int32_t result_ = -1;
};

class GfxItems : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(HostPath(""));
        ASSERT_EQ(ZarDcOpen(0, &board_), ZAR_OK);
        connection_ = CBoardConnection::FromHandle(board_);
        ASSERT_NE(connection_, nullptr);
        ASSERT_EQ(ZarGfxCreateStream(board_, &stream_), ZAR_OK);
        Keep(stream_);
    }
    void TearDown() override
    {
        for (uint32_t handle : handles_) ZarDereferenceObject(handle);
        ZarDcClose(board_);
    }
    uint32_t Keep(uint32_t handle)
    {
        handles_.push_back(handle);
        return handle;
    }
    // A still item from a file (or none, or a pattern); its handle or kNone.
    uint32_t Still(uint32_t source, const std::string& name, uint32_t frames, int32_t* result = nullptr,
                   uint32_t pattern = 0, uint32_t colour = 0)
    {
        const std::string path = MachinePath(name);
        ZAR_GFX_STILL_RECORD r{source, name.empty() ? 0 : Address(path.c_str()), pattern, 0, colour, frames};
        uint32_t handle = 0;
        const int32_t got = ZarGfxCreateStillItem(board_, &handle, Address(&r));
        if (result) *result = got;
        if (got != ZAR_OK) {
            EXPECT_EQ(handle, kNone);
            return kNone;
        }
        return Keep(handle);
    }
    void Insert(uint32_t item, uint32_t position)
    {
        ZAR_STREAM_ITEM entry{stream_, item, position};
        ASSERT_EQ(ZarGfxStreamInsertItem(board_, &entry), ZAR_OK);
    }
    // A crawl or scroll record: name, direction, speed, position and lengths.
    struct Motion {
        alignas(8) uint8_t r[kRecordSize] = {};
        uint32_t key[7] = {};
        uint32_t length = 0;
        std::string path;
        Motion(const std::string& name, uint32_t direction)
        {
            path = MachinePath(name);
            Put(kName, Address(path.c_str()));
            Put(kDirection, direction);
            Put(kLevelFlag, 1);
            Put(kLevel, 255);
            Put(kKey, Address(key));
            Put(kLengthAddress, Address(&length));
        }
        void Put(uint32_t at, uint32_t v) { std::memcpy(r + at, &v, 4); }
        void PutReal(uint32_t at, double v) { std::memcpy(r + at, &v, 8); }
        uint32_t Get(uint32_t at) const
        {
            uint32_t v;
            std::memcpy(&v, r + at, 4);
            return v;
        }
    };
    int32_t Create(bool crawl, Motion& m, uint32_t* item, uint32_t* dve)
    {
        *item = *dve = 0;
        const int32_t result = crawl ? ZarGfxCreateCrawlItem(board_, item, dve, m.r)
                                     : ZarGfxCreateScrollItem(board_, item, dve, m.r);
        if (result == ZAR_OK) {
            Keep(*item);
            Keep(*dve);
        }
        return result;
    }
    static sim::EffectUnits& Fx() { return hardware.boards[0]->Effects(); }
    // Which buffer of store A holds the still tagged 'tag' (-1: neither).
    // The board takes the still's bottom-up flag as its field order: a
    // frame line may come from the other field's line of its pair.
    static int BufferWith(uint32_t tag)
    {
        for (int buffer = 0; buffer < 2; ++buffer) {
            bool all = true;
            for (uint32_t line : {0u, 1u, 200u, 485u})
                for (uint32_t x : {0u, 359u, 719u}) {
                    const uint32_t base = (line & 1) ? sim::fx::kSecondFieldPixels : 0;
                    // The store keeps the bitmap's colour as BT.601 Cb, Y, Cr, each frame line in place.
                    const uint32_t p = Fx().StorePixel(0, buffer, base + (line / 2) * 720 + x);
                    const uint32_t want = StillPixel(tag, x, line);
                    const double r = (want >> 16) & 0xFF, g = (want >> 8) & 0xFF, b = want & 0xFF;
                    const double y = 16 + 0.256788 * r + 0.504129 * g + 0.097906 * b;
                    const double cb = 128 - 0.148223 * r - 0.290993 * g + 0.439216 * b;
                    const double cr = 128 + 0.439216 * r - 0.367789 * g - 0.071427 * b;
                    all = all && std::abs(double(p & 0xFF) - cb) <= 1.5 && std::abs(double(p >> 8 & 0xFF) - y) <= 1.5 &&
                          std::abs(double(p >> 16 & 0xFF) - cr) <= 1.5 && (p >> 24) == 0xFF;
                }
            if (all) return buffer;
        }
        return -1;
    }
    // The last word of entry 'i' of the graphics channel's node table.
    static uint32_t ModeWordOf(uint32_t channel, uint32_t i)
    {
        uint32_t word;
        std::memcpy(&word, GfxNodeClass().Entry(0, channel, i) + 20, 4);
        return word;
    }

    ZAR_BOARD board_ = nullptr;
    CBoardConnection* connection_ = nullptr;
    uint32_t stream_ = kNone;
    std::vector<uint32_t> handles_;
};

// ---- On the programme output ----

struct Ycc {
    double y, cb, cr;
};

// BT.601 studio-range Y, Cb, Cr of a pixel 0xAARRGGBB.
inline Ycc Bt601(uint32_t argb)
{
    const double r = (argb >> 16) & 0xFF, g = (argb >> 8) & 0xFF, b = argb & 0xFF;
    return {16 + 0.256788 * r + 0.504129 * g + 0.097906 * b, 128 - 0.148223 * r - 0.290993 * g + 0.439216 * b,
            128 + 0.439216 * r - 0.367789 * g - 0.071427 * b};
}

inline uint32_t Opaque(double r, double g, double b)
{
    return 0xFF000000u | uint32_t(r + 0.5) << 16 | uint32_t(g + 0.5) << 8 | uint32_t(b + 0.5);
}

// Two stills told apart by their colours, each frame's second-field lines
// unlike its first's, so a field that shows the other field's lines shows.
inline uint32_t BarsPixel(uint32_t x, uint32_t line)
{
    static const uint8_t bars[8][3] = {{180, 180, 180}, {190, 180, 40}, {30, 170, 180}, {40, 180, 50},
                                       {170, 40, 170},  {180, 40, 40},  {40, 40, 180},  {90, 90, 90}};
    const double gain = (0.45 + 0.55 * line / kBoardLines) * ((line & 1) ? 0.6 : 1.0);
    const uint8_t* c = bars[x / 90];
    return Opaque(c[0] * gain, c[1] * gain, c[2] * gain);
}
inline uint32_t RampPixel(uint32_t x, uint32_t line)
{
    return Opaque(30 + 190.0 * line / (kBoardLines - 1), 200 - 150.0 * x / 719, (line & 1) ? 200 : 40);
}

// Pictures whose lines and columns can each be told from the others: a
// few bits of a hash, as a grey.
inline uint32_t Hash(uint32_t v)
{
    v *= 0x9E3779B1u;
    v ^= v >> 15;
    v *= 0x85EBCA77u;
    v ^= v >> 13;
    return v;
}
inline uint32_t Grey(uint32_t level) { return 0xFF000000u | level * 0x010101u; }
// A crawl's pixel: every column and every line its own greys.
inline uint32_t CrawlPixel(uint32_t column, uint32_t line) { return Grey(20 + (Hash(column) + 61 * line) % 200); }

inline constexpr uint32_t kFieldLines = kBoardLines / 2;
// A parity-1 field carries a 525-line frame's odd lines, a parity-0 field
// its even ones.
inline uint32_t FrameLine(uint32_t fieldLine, int parity) { return 2 * fieldLine + (parity == 1 ? 1 : 0); }

inline int Near(const sim::VideoField& f, uint32_t fieldLine, uint32_t x, const Ycc& want, double tolerance)
{
    const double y = f.Y()[fieldLine * 720 + x], cb = f.Cb()[fieldLine * 360 + x / 2],
                 cr = f.Cr()[fieldLine * 360 + x / 2];
    return std::abs(y - want.y) <= tolerance && std::abs(cb - want.cb) <= tolerance &&
           std::abs(cr - want.cr) <= tolerance;
}

// The matte the programme shows where no store is keyed on: proc amp 0's
// flat colour.
inline constexpr uint32_t kMatte = 0xFF404040u;

class GfxOnAir : public GfxItems {
protected:
    static constexpr uint64_t kAfterFieldStart = 1000000;  // ns: the field's interrupt has long run

    void TearDown() override
    {
        Send(IOCTL_ZAR_MIX_SET_DOWN_STREAM_KEY, KeyRecord(0));
        Send(IOCTL_ZAR_MIX_SET_DVE, KeyRecord(0));
        std::vector<uint8_t> none(10, 0);
        Send(IOCTL_ZAR_MIX_SET_PROC_AMP0, none);
        GfxItems::TearDown();
    }
    static sim::FieldClock& Clock() { return hardware.boards[0]->Clock(); }
    bool Send(uint32_t code, std::vector<uint8_t> record)
    {
        DWORD returned = 0;
        return DeviceIoControl(connection_->m_hBoard, code, record.data(), DWORD(record.size()), record.data(),
                               DWORD(record.size()), &returned, nullptr) != 0;
    }
    static std::vector<uint8_t> KeyRecord(uint8_t level)
    {
        std::vector<uint8_t> key(11, 0);
        key[0] = 4 << 3;  // the downstream key's source: store A (the DVE layer carries store B)
        key[10] = level;
        return key;
    }
    // Both stores erased, each shown in 'mode'; the channel's store keyed
    // in full over a grey matte (store A by the downstream key, store B by
    // the DVE layer), the other not at all, nothing faded.
    void OnAir(uint32_t channel, uint32_t mode)
    {
        ASSERT_EQ(ZarGfxEraseFramestore(board_, 0), ZAR_OK);
        ASSERT_EQ(ZarGfxEraseFramestore(board_, 1), ZAR_OK);
        ZAR_GFX_FRAMESTORE show{{mode, 0, 0, 0, mode, 0, 0, 0, 3}};
        ASSERT_EQ(ZarGfxSetFramestore(board_, &show), ZAR_OK);
        ASSERT_TRUE(Send(IOCTL_ZAR_MIX_SET_DOWN_STREAM_KEY, KeyRecord(channel == 0 ? 255 : 0)));
        ASSERT_TRUE(Send(IOCTL_ZAR_MIX_SET_DVE, KeyRecord(channel == 1 ? 255 : 0)));
        ASSERT_TRUE(Send(IOCTL_ZAR_MIX_SET_PROC_AMP0, {1, 0, 0, 0, 0x40, 0x40, 0x40, 0, 0, 0}));
        ASSERT_EQ(ZarMixSetMasterFade(board_, 255), ZAR_OK);
    }
    // Cues the stream on the channel from 'at' up to 'out' and starts it.
    void Start(uint32_t channel, int32_t out, int32_t at = 0)
    {
        ZAR_CUE_STREAMS cue{};
        cue.Start = at;
        cue.Out = out;
        cue.Mode = ZAR_CUE_MODE_NORMAL;
        cue.ClipStream[0] = cue.ClipStream[1] = kNone;
        for (uint32_t& s : cue.AudioStream) s = kNone;
        cue.GraphicsStream[0] = cue.GraphicsStream[1] = kNone;
        cue.GraphicsStream[channel] = stream_;
        ASSERT_EQ(ZarPlyCueStreams(board_, &cue), ZAR_OK);
        ZAR_PLAY_STREAMS start{ZAR_PLAY_MODE_START, {}};
        ASSERT_EQ(ZarPlyPlayStreams(board_, &start), ZAR_OK);
    }
    void Stop()
    {
        ZAR_PLAY_STREAMS stop{ZAR_PLAY_MODE_STOP, {}};
        EXPECT_EQ(ZarPlyPlayStreams(board_, &stop), ZAR_OK);
    }
    // Runs the machine's clock to 1 ms into the next field; the one before
    // it, whose parity is returned, is then whole on the programme. Not at
    // the field's very start: reading the programme also draws the field
    // just begun, with the stores' read registers as they stand, and that
    // field's interrupt may still be writing them (its stalls move the clock
    // and end waits meanwhile), so the field would show its predecessor's
    // bank or not by the host's speed.
    static int NextField()
    {
        const uint64_t target = Clock().NextFieldTime() + kAfterFieldStart;
        const uint64_t now = nt::ClockNow();
        if (target > now) nt::ClockRunFor(target - now);
        return 1 - Clock().Parity();
    }
    static const sim::VideoField& Programme(int parity) { return Fx().Programme().Field(0, parity); }
    void Remove(uint32_t item)
    {
        ZAR_STREAM_ITEM entry{stream_, item, 0};
        ASSERT_EQ(ZarGfxStreamRemoveItem(board_, &entry), ZAR_OK);
    }
};

// Whether a programme field shows a picture's lines of one parity, every
// sixth of them at six columns.
inline bool ShowsLines(const sim::VideoField& f, uint32_t (*picture)(uint32_t, uint32_t), int lineParity)
{
    for (uint32_t l = 0; l < kFieldLines; l += 6)
        for (uint32_t x : {0u, 100u, 250u, 360u, 500u, 718u})
            if (!Near(f, l, x, Bt601(picture(x, FrameLine(l, lineParity))), 2)) return false;
    return true;
}

// ---- Streams of several items, every field judged against a model ----


// What a programme field shows of a graphics stream: a still's image, a
// scroll's image from a top line, a crawl at a column, or nothing known.
struct Picture {
    enum Kind { kUnknown, kStill, kScroll, kCrawl } kind = kUnknown;
    int image = 0;  // which still or scroll image
    int at = 0;     // the scroll's top line, the crawl's left column
    bool operator==(const Picture& o) const { return kind == o.kind && image == o.image && at == o.at; }
    bool operator!=(const Picture& o) const { return !(*this == o); }
};

inline std::string Describe(const Picture& p)
{
    switch (p.kind) {
    case Picture::kStill: return "still " + std::to_string(p.image);
    case Picture::kScroll: return "scroll " + std::to_string(p.image) + "@" + std::to_string(p.at);
    case Picture::kCrawl: return "crawl@" + std::to_string(p.at);
    default: return "?";
    }
}

// The stream's items as the operator makes them.
struct StreamItem {
    Picture::Kind kind = Picture::kStill;
    int image = 0;            // still: 0 bars, 1 ramp, 2 a built-in pattern; scroll: 0 or 1 (two images)
    bool second = false;      // scroll direction 2, crawl direction 3
    bool dveFlag = false;     // set: the nodes play at their fields; clear: two fields later
    bool tall = false;        // scroll: an image taller than the store's scroll ring
    uint32_t motionStart = 0;
    uint32_t length = 12;     // still: its fields; motion items: worked out from the record's formula
};

inline constexpr uint32_t kMotionDelay = 3;  // fields a motion item holds its last picture
// The built-in pattern a still may show: one solid, opaque colour.
inline constexpr uint32_t kSolidPattern = 36, kPatternColour = 0xFF3070B0u;
inline constexpr uint32_t kCrawlWidth = 1200, kCrawlTop = 200, kCrawlHeight = 40;
inline constexpr double kCrawlSpeed = 12.0;  // pixels a field
// Scrolls: 972 lines at 486 x 2 / 120 = 8.1 field lines a field, inside
// the store's scroll ring; 1,944 lines at 486 x 3 / 120 = 12.15 field
// lines a field, far beyond it.
inline constexpr uint32_t kShortScroll = 972, kTallScroll = 1944;
inline constexpr double kShortCustom = 2.0, kTallCustom = 3.0;
inline constexpr double kShortSpeed = 486.0 * kShortCustom / 120.0, kTallSpeed = 486.0 * kTallCustom / 120.0;

inline uint32_t ScrollHeight(const StreamItem& s) { return s.tall ? kTallScroll : kShortScroll; }
inline double ScrollSpeed(const StreamItem& s) { return s.tall ? kTallSpeed : kShortSpeed; }

// Two scroll images: four bands across, each line its own four greys, the
// second image's greys unlike the first's.
inline uint32_t ScrollImagePixel(int image, uint32_t x, uint32_t line)
{
    return Grey(20 + Hash(line * 4 + x / 180 + uint32_t(image) * 1000003u) % 200);
}

// One node of the model: its stream field, its timing (0 at its field, 2
// fields later when the item's DVE flag is clear) and what it shows.
struct ModelNode {
    uint32_t field;
    uint32_t late;
    Picture picture;
    int entry = 0;  // the stream entry it belongs to
};

// The nodes of an item, by the motion's formulas: a still's two, a motion
// item's node at 0 before a later motion start, one a field of the motion,
// and its last values held at its last field.
inline std::vector<ModelNode> ItemNodes(const StreamItem& s, uint32_t position)
{
    std::vector<ModelNode> nodes;
    const uint32_t late = s.dveFlag ? 0 : 2;
    auto put = [&](uint32_t f, Picture p) {
        if (!nodes.empty() && nodes.back().field == position + f) nodes.back().picture = p;
        else nodes.push_back({position + f, late, p});
    };
    if (s.kind == Picture::kStill) {
        put(0, {Picture::kStill, s.image, 0});
        put(s.length - 1, {Picture::kStill, s.image, 0});
        return nodes;
    }
    uint32_t end;
    std::function<Picture(uint32_t)> at;
    if (s.kind == Picture::kScroll) {
        const double v = ScrollSpeed(s);
        const uint32_t h = ScrollHeight(s);
        end = s.motionStart + uint32_t(std::trunc((double(h) - kBoardLines) / v * 0.5 + 0.49999999999));
        at = [=](uint32_t j) {
            const int moved = 2 * int(std::trunc(j * v));
            return Picture{Picture::kScroll, s.image, s.second ? int(h - kBoardLines) - moved : moved};
        };
    } else {
        const double step = kCrawlSpeed * 0.5;
        end = s.motionStart + uint32_t(std::trunc((kCrawlWidth - 720.0) / step * 0.5 + 0.49999999999));
        const uint32_t span = end - s.motionStart;
        at = [=](uint32_t j) {
            const uint32_t k = s.second ? span - j : j;
            return Picture{Picture::kCrawl, 0, 2 * int(std::trunc(k * step))};
        };
    }
    if (s.motionStart > 0) put(0, at(0));
    for (uint32_t j = 0; j < end - s.motionStart; ++j) put(s.motionStart + j, at(j));
    if (s.length > end) put(s.length - 1, at(end - s.motionStart - 1));
    return nodes;
}

// A stream played from 'start' to 'out', looped back to 'in' or not.
struct StreamPlay {
    std::vector<StreamItem> items;  // back to back from 0
    uint32_t start = 0, in = 0, out = 0;
    bool loop = false;
    uint32_t channel = 0;
    // The read mode both stores show at the cue (1 or 2): which buffer
    // each still of the play goes into.
    uint32_t cueMode = 1;
};

// The model of the programme: what board field q of the play (0 its first)
// shows. The nodes go to the board in stream order, from the node in force
// at the cue, to the last node before the out point, then (looped) from the
// node in force at the in point again, each pass after the last; the board
// takes one node a field, the first in line once it is due (its field, or
// two fields later, passed in the play's own count of fields, which runs on
// across a wrap); until the first is taken, the picture of the cue's field
// shows. A wrap keeps the field's parity: a pass of an odd count of
// fields plays one field fewer. The board may take its first node some fields into the play
// ('firstTaken': the nodes reach it after it started); the nodes behind
// it then come late until a gap between two nodes' fields lets them catch up.
struct ModelledPlay {
    std::vector<Picture> pictures;
    std::vector<int> entries;  // the entry (and pass) each field's picture comes from
};
inline ModelledPlay ModelProgramme(const StreamPlay& play, uint32_t fields, uint32_t firstTaken)
{
    std::vector<ModelNode> all;
    uint32_t position = 0;
    for (const StreamItem& s : play.items) {
        for (ModelNode n : ItemNodes(s, position)) {
            n.entry = int(&s - play.items.data());
            all.push_back(n);
        }
        position += s.length;
    }
    auto inForce = [&](uint32_t at) {
        size_t k = 0;
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].field <= at) k = i;
        return k;
    };
    size_t last = 0;
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i].field < play.out) last = i;
    // The board keeps the field parity across a wrap: a pass of an odd
    // number of fields goes back to the field after the in point (the
    // pass's first field, play.out - passLength).
    const uint32_t passLength = (play.out - play.in) & ~1u;
    struct Queued {
        int64_t due;
        Picture picture;
        int entry;
    };
    std::vector<Queued> queue;
    for (uint32_t pass = 0; queue.size() < fields + 8 && pass < 64; ++pass) {
        const size_t from = pass == 0 ? inForce(play.start) : inForce(play.in);
        for (size_t i = from; i <= last; ++i) {
            const int64_t field = i == from && pass > 0 ? play.in : all[i].field;
            int64_t due = int64_t(pass) * passLength + field - play.in + all[i].late;
            // A late node that comes due past the pass's end is due that many
            // fields past the end in the board's count of the next pass: its
            // positions run on from the out point as from the in point, and
            // the first of them the board plays is the pass's first field.
            if (all[i].late > 0 && field + all[i].late >= play.out)
                due = int64_t(pass + 1) * passLength - play.in +
                      std::max<int64_t>(field + all[i].late - play.out, play.out - passLength);
            queue.push_back({due, all[i].picture, all[i].entry + 1000 * int(pass)});
        }
        if (!play.loop) break;
    }
    ModelledPlay shown;
    Picture now = all[inForce(play.start)].picture;
    int entry = all[inForce(play.start)].entry;
    size_t head = 0;
    for (uint32_t q = 0; q < fields; ++q) {
        const int64_t time = int64_t(play.start) - play.in + q;
        if (q >= firstTaken && head < queue.size() && queue[head].due <= time) {
            now = queue[head].picture;
            entry = queue[head++].entry;
        }
        shown.pictures.push_back(now);
        shown.entries.push_back(entry);
    }
    return shown;
}

// The crawl's luma, line by line (looked up many times a field).
inline const std::vector<std::vector<double>>& CrawlLuma()
{
    static std::vector<std::vector<double>> luma;
    if (luma.empty())
        for (uint32_t line = 0; line < kCrawlHeight; ++line) {
            luma.emplace_back();
            for (uint32_t c = 0; c < kCrawlWidth; ++c) luma.back().push_back(Bt601(CrawlPixel(c, line)).y);
        }
    return luma;
}

// Whether a programme field shows 'p' (a field with its own lines).
inline bool FieldShows(const sim::VideoField& f, int parity, const Picture& p)
{
    switch (p.kind) {
    case Picture::kStill:
        if (p.image == 2) return ShowsLines(f, [](uint32_t, uint32_t) { return kPatternColour; }, parity);
        return ShowsLines(f, p.image == 0 ? BarsPixel : RampPixel, parity);
    case Picture::kScroll:
        for (uint32_t l = 0; l < kFieldLines; l += 7)
            for (uint32_t band = 0; band < 4; ++band) {
                const uint32_t x = 90 + 180 * band;
                const uint32_t line = uint32_t(p.at) + FrameLine(l, parity);
                if (std::abs(double(f.Y()[l * 720 + x]) - Bt601(ScrollImagePixel(p.image, x, line)).y) > 2) return false;
            }
        return true;
    case Picture::kCrawl: {
        const double matte = Bt601(kMatte).y;
        for (uint32_t l = kCrawlTop / 2 - 4; l < (kCrawlTop + kCrawlHeight) / 2 + 4; l += 1) {
            const int line = int(FrameLine(l, parity)) - int(kCrawlTop);
            const bool in = line >= 0 && line < int(kCrawlHeight);
            for (uint32_t x = l % 5; x < 720; x += 5) {
                const double want = in ? CrawlLuma()[size_t(line)][size_t(p.at) + x] : matte;
                if (std::abs(double(f.Y()[l * 720 + x]) - want) > 2) return false;
            }
        }
        return Near(f, 20, 360, Bt601(kMatte), 2) && Near(f, kFieldLines - 20, 360, Bt601(kMatte), 2);
    }
    default:
        return false;
    }
}

// What a field that is none of the pictures expected shows, for the report.
inline std::string WhatItShows(const sim::VideoField& f, int parity, const StreamPlay& play)
{
    for (int image = 0; image < 3; ++image) {
        if (FieldShows(f, parity, {Picture::kStill, image, 0})) return "still " + std::to_string(image);
        if (FieldShows(f, 1 - parity, {Picture::kStill, image, 0}))
            return "still " + std::to_string(image) + " with the other field's lines";
    }
    for (const StreamItem& s : play.items) {
        if (s.kind == Picture::kScroll)
            for (int top = -1; top + kBoardLines <= ScrollHeight(s) + 1; ++top)
                if (FieldShows(f, parity, {Picture::kScroll, s.image, top}))
                    return "scroll " + std::to_string(s.image) + "@" + std::to_string(top);
        if (s.kind == Picture::kCrawl)
            for (int c = 0; c + 720 <= int(kCrawlWidth); ++c)
                if (FieldShows(f, parity, {Picture::kCrawl, 0, c})) return "crawl@" + std::to_string(c);
    }
    std::string lines;
    for (uint32_t l : {0u, 60u, 120u, 180u, 240u})
        lines += " " + std::to_string(int(f.Y()[l * 720 + 90])) + "/" + std::to_string(int(f.Y()[l * 720 + 630]));
    return "none of them (Y at field lines 0, 60, ... 240:" + lines + ")";
}

// Board fields a play's pictures may stand behind (or, for a board that
// started before the test's first look, ahead of) the fields the test
// counts from its start.
inline constexpr int kMaxLag = 8;
// Fields the lag may change by at a wrap: none (the model keeps the
// board's field parity and the nodes' timings across it).
inline constexpr int kWrapShift = 0;
// Board fields into a play at which its first node may be taken.
inline constexpr uint32_t kMaxFirstTaken = 3;
// A hand-over from one entry to the next (or a wrap): the fields around it
// (this many either side) whose pictures it may spoil.
inline constexpr int kHandOverReach = 3;
// What a hand-over may cost on air, in fields, by the kinds it goes from
// and to. Every hand-over between stills and scrolls, out of a crawl, and
// from a crawl to a crawl costs nothing: the next content goes into lines
// no field on air reads any more, in the field before the board shows it.
// Into a crawl from a still or a scroll, the crawl's first two fields (and
// no other field) may be spoilt: they show the erase under way, the
// outgoing picture torn by the matte, then the matte. The crawl's motion
// region needs both buffers of the store cleared (the board's erase: four
// transfers of a 720 x 365 frame, some 42 ms at the board's rate, two and
// a half fields) before its strips, and nothing may be cleared before the
// outgoing picture's last field is on air.
inline size_t HandOverCost(Picture::Kind from, Picture::Kind to)
{
    constexpr size_t kCrawlClearFields = 2;
    return to == Picture::kCrawl && from != Picture::kCrawl ? kCrawlClearFields : 0;
}


class GfxStreams : public GfxOnAir {
protected:
    void SetUp() override
    {
        GfxOnAir::SetUp();
        if (HasFatalFailure()) return;
        static bool written = false;
        if (!written) {
            WriteBitmap("bars.bmp", 720, kBoardLines, BarsPixel);
            WriteBitmap("ramp.bmp", 720, kBoardLines, RampPixel);
            for (int image = 0; image < 2; ++image)
                for (uint32_t h : {kShortScroll, kTallScroll})
                    WriteBitmap(ScrollName(image, h), 720, h,
                                [image](uint32_t x, uint32_t line) { return ScrollImagePixel(image, x, line); });
            WriteBitmap("band1200.bmp", kCrawlWidth, kCrawlHeight, CrawlPixel);
            written = true;
        }
    }
    static std::string ScrollName(int image, uint32_t height)
    {
        return "scroll" + std::to_string(image) + "_" + std::to_string(height) + ".bmp";
    }
    // The item made as the operator makes it; its length filled in.
    uint32_t Make(StreamItem& s)
    {
        uint32_t item = kNone, dve = 0;
        if (s.kind == Picture::kStill) {
            item = s.image == 2 ? Still(1, "", s.length, nullptr, kSolidPattern, kPatternColour)
                                : Still(0, s.image == 0 ? "bars.bmp" : "ramp.bmp", s.length);
        } else {
            const bool crawl = s.kind == Picture::kCrawl;
            Motion m(crawl ? "band1200.bmp" : ScrollName(s.image, ScrollHeight(s)),
                     crawl ? (s.second ? 3 : 4) : (s.second ? 2 : 1));
            if (crawl) {
                m.PutReal(kSpeed, kCrawlSpeed);
                m.Put(kPosition, kCrawlTop);
            } else {
                m.Put(kSpeed, 3);
                m.PutReal(kCustomSpeed, s.tall ? kTallCustom : kShortCustom);
            }
            m.Put(kMotionStart, s.motionStart);
            m.Put(kDelay, kMotionDelay);
            EXPECT_EQ(Create(crawl, m, &item, &dve), ZAR_OK);
            s.length = m.length;
        }
        if (item != kNone && s.dveFlag) {
            EXPECT_EQ(ZarGfxItemSetDVEFlag(item, 1), ZAR_OK);
        }
        return item;
    }
    // Plays the stream and judges every field of it (and of a second pass
    // when looped) against the model. Empty, or what went wrong.
    std::string PlayAndJudge(StreamPlay& play)
    {
        std::vector<uint32_t> made;
        uint32_t position = 0;
        for (StreamItem& s : play.items) {
            const uint32_t item = Make(s);
            if (item == kNone) return "an item was refused";
            made.push_back(item);
            Insert(item, position);
            position += s.length;
        }
        if (play.out == 0 || play.out > position) play.out = position;
        if (play.start >= play.out) play.start = play.out - 1;
        if (play.in > play.start) play.in = 0;
        OnAir(play.channel, play.cueMode);
        ZAR_CUE_STREAMS cue{};
        cue.In = int32_t(play.in);
        cue.Out = int32_t(play.out);
        cue.Start = int32_t(play.start);
        cue.Mode = ZAR_CUE_MODE_NORMAL;
        cue.Flags = play.loop ? uint32_t(ZAR_CUE_FLAG_LOOP) : 0u;
        cue.ClipStream[0] = cue.ClipStream[1] = kNone;
        for (uint32_t& s : cue.AudioStream) s = kNone;
        cue.GraphicsStream[0] = cue.GraphicsStream[1] = kNone;
        cue.GraphicsStream[play.channel] = stream_;
        std::string wrong;
        if (ZarPlyCueStreams(board_, &cue) != ZAR_OK) wrong = "the cue failed";
        ZAR_PLAY_STREAMS start{ZAR_PLAY_MODE_START, {}};
        if (wrong.empty() && ZarPlyPlayStreams(board_, &start) != ZAR_OK) wrong = "the play failed";
        // Every field of the play: once to the out point, looped through the
        // wrap and a whole second pass.
        const uint32_t fields = (play.out - play.start) + (play.loop ? play.out - play.in + 2 : 0);
        std::vector<ModelledPlay> models;
        for (uint32_t taken = 0; taken <= kMaxFirstTaken; ++taken)
            models.push_back(ModelProgramme(play, fields + 2 * kMaxLag, taken));
        const ModelledPlay* model = &models[0];
        auto at = [&](int i, int lag) { return size_t(std::clamp(i - lag, 0, int(model->pictures.size()) - 1)); };
        auto wanted = [&](int i, int lag) { return model->pictures[at(i, lag)]; };
        std::vector<Picture> seen;
        std::vector<std::string> other;
        for (uint32_t i = 0; wrong.empty() && i < fields; ++i) {
            // Another user of the board acts before the field (a test's own hook).
            if (onField_) onField_(i);
            const int parity = NextField();
            const sim::VideoField& f = Programme(parity);
            Picture found;
            std::vector<Picture> tried;
            for (const ModelledPlay& each : models) {
                model = &each;
                for (int lag = -kMaxLag; lag <= kMaxLag && found.kind == Picture::kUnknown; ++lag) {
                    const Picture p = wanted(int(i), lag);
                    if (std::find(tried.begin(), tried.end(), p) != tried.end()) continue;
                    tried.push_back(p);
                    if (FieldShows(f, parity, p)) found = p;
                }
            }
            seen.push_back(found);
            other.push_back(found.kind == Picture::kUnknown ? WhatItShows(f, parity, play) : "");
        }
        Stop();
        for (uint32_t item : made) Remove(item);
        if (!wrong.empty()) return wrong;
        const std::string after = PlainStillShown(play.channel);
        if (!after.empty()) return after;
        // One lag for the play: every field shows the model's picture that
        // many fields back, after a wrap as before it. Where the picture passes
        // from one entry to the next (or wraps), the next entry's content
        // shares the store's lines with the picture on air and goes in
        // while the board plays: the fields around it are told apart as
        // what the hand-over costs on air, at most HandOverCost of them a
        // hand-over by the kinds it joins. The lag that leaves
        // the fewest fields wrong is reported with them.
        struct Judged {
            size_t wrong = 0, handOver = 0, worstHandOver = 0;
            bool overCost = false;
            std::string list, costs;
        };
        auto judge = [&](int firstLag, int wrapShift, bool describe) {
            Judged j;
            std::map<int, size_t> perHandOver;  // by the field the hand-over happens at
            for (size_t i = 0; i < seen.size(); ++i) {
                const int lag = model->entries[at(int(i), firstLag)] >= 1000 ? firstLag + wrapShift : firstLag;
                if (seen[i] == wanted(int(i), lag)) continue;
                // The hand-over into the entry the field belongs to when one
                // is within reach, else the next one: a field is charged to
                // the hand-over whose cost it is (an item of a field or two
                // puts two hand-overs within reach of one field).
                int handOver = -1;
                for (int d = 0; d >= -kHandOverReach && handOver < 0; --d) {
                    const size_t k = at(int(i) + d, lag);
                    if (k > 0 && model->entries[k] != model->entries[k - 1]) handOver = int(k);
                }
                for (int d = 1; d <= kHandOverReach && handOver < 0; ++d) {
                    const size_t k = at(int(i) + d, lag);
                    if (k > 0 && model->entries[k] != model->entries[k - 1]) handOver = int(k);
                }
                if (handOver >= 0) {
                    ++j.handOver;
                    const size_t cost = ++perHandOver[handOver];
                    j.worstHandOver = std::max(j.worstHandOver, cost);
                    // Only the fields the cost names: the incoming item's
                    // first ones, none before them.
                    const size_t allowed = HandOverCost(model->pictures[size_t(handOver) - 1].kind,
                                                        model->pictures[size_t(handOver)].kind);
                    const size_t field = at(int(i), lag);
                    if (cost > allowed || field < size_t(handOver) || field - size_t(handOver) >= allowed)
                        j.overCost = true;
                } else {
                    ++j.wrong;
                }
                if (describe && j.list.size() < 3000)
                    j.list += "\n  field " + std::to_string(i) + (handOver >= 0 ? " (hand-over)" : "") + ": " +
                              (seen[i].kind == Picture::kUnknown ? other[i] : Describe(seen[i])) + ", model " +
                              Describe(wanted(int(i), lag));
            }
            if (describe)
                for (const auto& [k, cost] : perHandOver)
                    j.costs += "\n  cost " + std::to_string(cost) + " " +
                               Describe(model->pictures[size_t(k) - 1]).substr(0, 5) + "->" +
                               Describe(model->pictures[size_t(k)]).substr(0, 5);
            return j;
        };
        Judged best;
        best.wrong = seen.size() + 1;
        int bestLag = 0, bestShift = 0;
        const ModelledPlay* bestModel = &models[0];
        for (const ModelledPlay& each : models) {
            model = &each;
            for (int lag = -kMaxLag; lag <= kMaxLag; ++lag)
                for (int shift = -kWrapShift; shift <= kWrapShift; ++shift) {
                    const Judged j = judge(lag, shift, false);
                    const bool better = j.wrong < best.wrong || (j.wrong == best.wrong && j.handOver < best.handOver);
                    if (better) best = j, bestLag = lag, bestShift = shift, bestModel = &each;
                }
        }
        model = bestModel;
        best = judge(bestLag, bestShift, true);
        handOverFields_ += best.handOver;
        // ZAR_GFX_SHOW lists what every play's hand-overs cost, passed or not.
        if (std::getenv("ZAR_GFX_SHOW") && best.handOver)
            std::printf("hand-overs of %s (lag %d, after a wrap %d):%s\n", Name(play).c_str(), bestLag,
                        bestLag + bestShift, (best.list + best.costs).c_str());
        if (best.wrong == 0 && !best.overCost) return "";
        return std::to_string(best.wrong) + " of " + std::to_string(seen.size()) +
               " fields wrong away from a hand-over, at most " + std::to_string(best.worstHandOver) +
               " at one hand-over, at lag " + std::to_string(bestLag) + " (after a wrap " +
               std::to_string(bestLag + bestShift) + "), first node taken at the board's field " +
               std::to_string(bestModel - models.data()) + ":" + best.list;
    }
    // The next ordinary use after a play: a still loaded at once on the
    // channel shows whole, each field its own lines. Empty, or what it shows.
    std::string PlainStillShown(uint32_t channel)
    {
        const std::string name = MachinePath("ramp.bmp");
        ZAR_GFX_LOAD_IMAGE load{};
        load.Words[0] = 0;  // a file by name
        load.Words[2] = channel;
        load.Words[3] = Address(name.c_str());
        load.Words[4] = 1;  // at once
        if (ZarGfxLoadImage(board_, &load) != ZAR_OK) return "the still after the play was refused";
        NextField();
        for (int i = 0; i < 2; ++i) {
            const int parity = NextField();
            if (!ShowsLines(Programme(parity), RampPixel, parity))
                return "the still after the play shows " + WhatItShows(Programme(parity), parity, StreamPlay{});
        }
        return "";
    }
    // Fields the hand-overs of the plays so far cost on air.
    size_t handOverFields_ = 0;
    // Called before each field of a judged play is run (empty: nothing).
    std::function<void(uint32_t)> onField_;
    static std::string Name(const StreamPlay& play)
    {
        std::ostringstream o;
        for (const StreamItem& s : play.items) {
            o << (s.kind == Picture::kStill ? "still" : s.kind == Picture::kScroll ? "scroll" : "crawl");
            if (s.kind != Picture::kCrawl) o << s.image;
            if (s.kind != Picture::kStill) o << (s.second ? " dir2" : " dir1") << (s.tall ? " tall" : "");
            if (s.motionStart) o << " from " << s.motionStart;
            o << (s.dveFlag ? " dve" : "") << " | ";
        }
        o << "channel " << play.channel << (play.loop ? ", looped" : ", once") << ", cued at " << play.start
          << ", in " << play.in << ", out " << play.out;
        if (play.cueMode != 1) o << ", stores in mode " << play.cueMode << " at the cue";
        return o.str();
    }
    // The table's rows whose first item is of 'first': each pair of kinds
    // in both orders, played once and looped, cued at 0 and inside the
    // first item; direction, channel, DVE flag and scroll height each taken
    // both ways across the rows of a pair (every two of them meet).
    void RunPairTable(Picture::Kind first)
    {
        const Picture::Kind kinds[3] = {Picture::kStill, Picture::kScroll, Picture::kCrawl};
        // A two-level orthogonal array over four factors: every pair of
        // their levels meets in its eight rows.
        static const int kRows[8][4] = {{0, 0, 0, 0}, {0, 1, 1, 1}, {1, 0, 1, 1}, {1, 1, 0, 0},
                                        {0, 0, 1, 0}, {0, 1, 0, 1}, {1, 0, 0, 1}, {1, 1, 1, 0}};
        std::vector<std::string> failures;
        int played = 0;
        for (Picture::Kind second : kinds)
            for (int row = 0; row < 8; ++row) {
                const int* r = kRows[row];
                StreamPlay play;
                play.loop = row % 2 == 1;
                play.channel = uint32_t(r[1]);
                StreamItem a, b;
                a.kind = first;
                b.kind = second;
                // Every fourth row's stills are the built-in pattern instead
                // of a bitmap: each order of each pair meets one.
                a.image = first == Picture::kStill && row % 4 == 2 ? 2 : 0;
                b.image = second == Picture::kStill && row % 4 == 3 ? 2 : first == second ? 1 : 0;
                a.second = r[0] == 1;
                b.second = (r[0] == 1) != (row >= 4);
                a.dveFlag = r[2] == 1;
                b.dveFlag = r[2] == 1 ? row < 4 : row >= 4;
                a.tall = r[3] == 1;
                b.tall = r[3] != 1 || row == 7;
                a.motionStart = row == 3 ? 2 : 0;
                play.items = {a, b};
                // Cued at 0, or at field 5, inside every first item made here.
                play.start = row / 2 % 2 == 1 ? 5 : 0;
                StreamPlay& made = play;
                // ZAR_GFX_ONLY plays only the rows whose name holds it.
                if (const char* only = std::getenv("ZAR_GFX_ONLY"); only && Name(made).find(only) == std::string::npos)
                    continue;
                SCOPED_TRACE(Name(made));
                const std::string wrong = PlayAndJudge(made);
                ++played;
                if (!wrong.empty()) failures.push_back(Name(made) + ": " + wrong);
            }
        std::string all;
        for (const std::string& f : failures) all += "\n" + f;
        EXPECT_EQ(failures.size(), 0u) << failures.size() << " of " << played << " plays wrong:" << all;
    }
};

// Streams at the edges the pair tables leave out, each field judged against
// the model and a plain still shown after each play.
class GfxStreamEdges : public GfxStreams {
protected:
    // A graphics channel's status block: its channel number, and the words
    // of its state and play position (the board's own count of the play).
    static constexpr uint32_t kStatusChannelA = 200, kStatusStateWord = 616, kStatusPositionWord = 572;
    static constexpr uint32_t kStatusPlaying = 32;
    static constexpr uint32_t kMaxLooks = 20000;  // 20 s of the machine's clock
    // Another user's load of an image into a store, not shown.
    int32_t LoadUnshown(uint32_t store, const std::string& image)
    {
        ZAR_GFX_LOAD_IMAGE l{};
        l.Words[0] = 0;
        l.Words[2] = store;
        l.Words[3] = Address(image.c_str());
        l.Words[4] = 0;  // not shown
        return ZarGfxLoadImage(board_, &l);
    }
    // Plays 'play' with another user's call started 'intoMs' into the
    // play's field 'field', as another process would make it beside the
    // play; the call must succeed. What the judge found wrong, or "".
    std::string PlayBesideOtherUser(StreamPlay& play, uint32_t field, uint32_t intoMs, std::function<int32_t()> call)
    {
        std::unique_ptr<OtherUser> user;
        onField_ = [&](uint32_t i) {
            if (i != field) return;
            if (intoMs) nt::ClockRunFor(uint64_t(intoMs) * 1000000);
            user = std::make_unique<OtherUser>(call);
        };
        const std::string wrong = PlayAndJudge(play);
        onField_ = nullptr;
        if (!user) return wrong + "; the other user's call was never made";
        const int32_t result = user->Join();
        if (result != ZAR_OK) return wrong + "; the other user's call failed: " + std::to_string(result);
        return wrong;
    }
    // As PlayBesideOtherUser, the other user's call made once the board's
    // play of the channel has reached 'position' (its status word, which
    // the stream's own hand-overs go by), wherever the play's start fell
    // among the fields run: until then the user looks at the status every
    // millisecond of the machine's clock. A third user meanwhile only
    // reads the channel's status, as a monitor does, until the play ends.
    std::string PlayBesideOtherUserAt(StreamPlay& play, uint32_t position, std::function<int32_t()> call)
    {
        const uint32_t channel = play.channel;
        uint32_t reachedAt = 0xFFFFFFFF;
        auto waitThenCall = [&]() -> int32_t {
            ZAR_CHANNEL_CONTEXT context(connection_, kStatusChannelA + channel);
            for (uint32_t looks = 0; looks < kMaxLooks; ++looks) {
                if (context.QueryStatus() && context.StatusWord(kStatusStateWord) == kStatusPlaying &&
                    context.StatusWord(kStatusPositionWord) >= position) {
                    reachedAt = context.StatusWord(kStatusPositionWord);
                    return call();
                }
                Sleep(1);
            }
            return -1;
        };
        std::atomic<bool> ended{false};
        uint32_t monitorLooks = 0;
        OtherUser monitor([&]() -> int32_t {
            ZAR_CHANNEL_CONTEXT context(connection_, kStatusChannelA + channel);
            while (!ended) {
                if (!context.QueryStatus()) return -1;
                ++monitorLooks;
                Sleep(3);
            }
            return ZAR_OK;
        });
        std::string wrong = PlayBesideOtherUser(play, 0, 0, waitThenCall);
        ended = true;
        if (monitor.Join() != ZAR_OK) wrong += "; the monitor's status read failed";
        if (monitorLooks == 0) wrong += "; the monitor never read the status";
        if (reachedAt != position)
            wrong += "; the other user's call was made at position " + std::to_string(reachedAt) + ", not " +
                     std::to_string(position);
        return wrong;
    }
    static StreamItem StillOf(int image, uint32_t length, bool dve = false)
    {
        StreamItem s;
        s.kind = Picture::kStill;
        s.image = image;
        s.length = length;
        s.dveFlag = dve;
        return s;
    }
    static StreamItem MotionOf(Picture::Kind kind, bool dve = false)
    {
        StreamItem s;
        s.kind = kind;
        s.dveFlag = dve;
        return s;
    }
    struct Case {
        std::vector<StreamItem> items;
        bool loop;
        uint32_t channel;
        uint32_t start = 0;
        uint32_t in = 0, out = 0;  // out 0: the stream's end
        uint32_t cueMode = 1;
    };
    void RunCases(const std::vector<Case>& cases)
    {
        for (const Case& c : cases) {
            StreamPlay play;
            play.items = c.items;
            play.loop = c.loop;
            play.channel = c.channel;
            play.start = c.start;
            play.in = c.in;
            play.out = c.out;
            play.cueMode = c.cueMode;
            // ZAR_GFX_ONLY plays only the cases whose name holds it.
            if (const char* only = std::getenv("ZAR_GFX_ONLY"); only && Name(play).find(only) == std::string::npos)
                continue;
            std::ostringstream lengths;
            for (const StreamItem& s : play.items) lengths << s.length << " ";
            const std::string wrong = PlayAndJudge(play);
            EXPECT_EQ(wrong, "") << Name(play) << " (item lengths " << lengths.str() << ")";
        }
    }
};

}  // namespace gfxstreams

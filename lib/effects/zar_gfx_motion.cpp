// Crawl and scroll items: their motion nodes, the strips and lines they
// stream into the board's motion region, and their creation with the
// companion DVE item.

#include "zar_gfx_motion.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

#include "include/zardll.h"
#include "include/zarkd.h"
#include "lib/api/zar_export_frame.h"
#include "zar_caller_text.h"
#include "zar_connection.h"
#include "zar_dve_move_item.h"
#include "zar_dve_move_nodes.h"
#include "zar_dve_shift_moves.h"

namespace {

using namespace gfxmotion;

constexpr uint32_t kMotionRegion = 3;     // store selector and frame-store mode of the motion region
constexpr uint32_t kWideLine = 1536;      // pixels a frame-store line of the motion region
constexpr uint32_t kStreamStrip = 256;    // pixels a streamed strip
constexpr uint32_t kFrameStrip = 720;     // pixels a strip loaded at once
constexpr uint32_t kStripMargin = 4;      // strip lines beyond the crawl height
constexpr uint32_t kStripHead = 2;        // strip lines before the image
constexpr uint32_t kMaxCrawlHeight = 256;
constexpr uint32_t kScrollPiece = 64;     // lines a scroll load at most
constexpr uint32_t kCueChannel0 = 13, kCueChannel1 = 14, kCueScroll1 = 6, kCueCrawl1 = 7;
// Rounds the motion's end to the nearest field, halves down.
constexpr double kRoundEnd = 0.49999999999;

uint32_t Word(const uint8_t* r, uint32_t at)
{
    uint32_t v;
    std::memcpy(&v, r + at, 4);
    return v;
}
double Real(const uint8_t* r, uint32_t at)
{
    double v;
    std::memcpy(&v, r + at, 8);
    return v;
}
uint32_t ActiveLines(const CBoardConnection& c) { return c.m_pShared ? c.m_pShared->FrameLines : 0; }

// The length address of a record, tested writable when given.
bool LengthWritable(const uint8_t* r)
{
    const uint32_t address = Word(r, kLengthAddress);
    return address == 0 || !IsBadWritePtr(reinterpret_cast<void*>(uintptr_t(address)), 4);
}
void WriteLength(const uint8_t* r, uint32_t length)
{
    if (const uint32_t address = Word(r, kLengthAddress)) std::memcpy(reinterpret_cast<void*>(uintptr_t(address)), &length, 4);
}

// The item's length E + delay + fade-out, refused (false) past 32 bits.
bool ItemLength(const uint8_t* r, uint64_t motionEnd, uint32_t* length)
{
    const uint64_t total = motionEnd + Word(r, kDelay) + Word(r, kFadeOut);
    if (total > UINT32_MAX || total == 0) return false;
    *length = uint32_t(total);
    return true;
}

// The motion nodes: a node at 0 when the motion starts later, one a field
// of the motion, and the last values held at the item's last field.
template <class Values>
bool BuildMotionNodes(CNodeArray<CGfxNode>& nodes, uint32_t kind, uint32_t start, uint32_t end, uint32_t length,
                      Values values)
{
    try {
        nodes.Reserve(size_t(end - start) + 2);
        uint32_t offset = 0;
        int32_t board = 0;
        auto put = [&](uint32_t frame) {
            CGfxNode node(frame, kind);
            node.Set(offset, board, frame);
            nodes.SetOrInsert(node);
        };
        if (start > 0) {
            values(0, &offset, &board);
            put(0);
        }
        for (uint32_t j = 0; j < end - start; ++j) {
            values(j, &offset, &board);
            put(start + j);
        }
        if (length > end) put(length - 1);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

BITMAPINFOHEADER InfoOf(const CGfxFile& file, uint32_t width, uint32_t height)
{
    BITMAPINFOHEADER h = file.InfoHeader();
    h.biSize = sizeof h;
    h.biWidth = LONG(width);
    h.biHeight = LONG(height);
    h.biBitCount = WORD(file.BitsPerPixel());
    h.biSizeImage = uint32_t(uint64_t(file.BitsPerPixel() / 8) * width * height);
    return h;
}

}  // namespace

// ---- The crawl ----

CGfxEffectCrawlItem::CGfxEffectCrawlItem(int32_t* result, CBoardConnection* connection, const void* record)
{
    HoldBoard(connection);
    *result = ZAR_E_BAD_ARGUMENT;
    if (!record || !connection || !zarframe::Accessible(record, kRecordSize)) return;
    auto* r = static_cast<uint8_t*>(const_cast<void*>(record));
    if ((Word(r, kLevelFlag) != 0 && Word(r, kLevel) > 255) || !LengthWritable(r)) return;
    std::string name;
    if (!ReadCallerText(reinterpret_cast<const void*>(uintptr_t(Word(r, kName))), MAX_PATH, &name)) return;
    CGfxFileHolder holder;
    if (!OpenGraphicsFile(*connection, name.c_str(), &holder) || holder.file->BitsPerPixel() != 32 ||
        !holder.file->FitsUse(kGfxUseCrawl))
        return;
    const CGfxFile& file = *holder.file;
    m_crawlHeight = (file.Height() + 1) & ~1u;
    const uint32_t lines = ActiveLines(*connection);
    if (m_crawlHeight > kMaxCrawlHeight || m_crawlHeight > lines) return;

    int32_t position = int32_t(Word(r, kPosition));
    if (position == -2) position = 0;
    else if (position == -1) position = int32_t(lines - m_crawlHeight);
    else if (position < 0) return;  // only -1 and -2 have a meaning below 0
    const uint32_t top = uint32_t(position);
    std::memcpy(r + kPosition, &top, 4);
    if (uint64_t(top) + m_crawlHeight > lines) return;
    m_firstFieldLine = top / 2;
    m_storeOffset = m_firstFieldLine * kWideLine;
    m_columnBytes = (file.BitsPerPixel() / 8) * (m_crawlHeight + kStripMargin);

    const uint32_t direction = Word(r, kDirection);
    if (direction != 3 && direction != 4) return;
    m_directionFlag = direction == 4 ? 1 : 0;
    const double speed = Real(r, kSpeed);
    if (!(speed >= 0.01 && speed <= 12.0)) return;
    m_step = speed * 0.5;

    SetImageName(name);
    m_motionStart = Word(r, kMotionStart);
    const uint64_t end = m_motionStart + uint64_t(std::trunc((file.Width() - 720.0) / m_step * 0.5 + kRoundEnd));
    uint32_t length;
    if (end > UINT32_MAX || !ItemLength(r, end, &length)) return;
    m_motionEnd = uint32_t(end);
    m_length = length;
    WriteLength(r, length);
    m_leadIn = std::min<uint32_t>(uint32_t(std::trunc(560.0 / m_step * 0.5)), 256);

    const uint32_t span = m_motionEnd - m_motionStart;
    const double step = m_step;
    const bool growing = m_directionFlag == 1;
    auto values = [span, step, growing](uint32_t j, uint32_t* offset, int32_t* board) {
        const uint32_t k = growing ? j : span - j;
        const auto t = uint32_t(std::trunc(k * step));
        *offset = 2 * t;
        *board = int32_t(t);
    };
    if (!BuildMotionNodes(m_nodes, kGfxNodeCrawl, m_motionStart, m_motionEnd, m_length, values)) {
        m_nodes.Clear();
        *result = ZAR_E_NO_MEMORY;
        return;
    }
    *result = ZAR_OK;
}

CEffectItem* CGfxEffectCrawlItem::CreateEmpty() const
{
    auto* item = new CGfxEffectCrawlItem;
    CopyBaseInto(*item);
    item->m_length = 0;
    item->m_leadIn = m_leadIn;
    item->m_step = m_step;
    item->m_motionEnd = m_motionEnd;
    item->m_directionFlag = m_directionFlag;
    item->m_firstFieldLine = m_firstFieldLine;
    item->m_storeOffset = m_storeOffset;
    item->m_columnBytes = m_columnBytes;
    item->m_crawlHeight = m_crawlHeight;
    item->m_motionStart = m_motionStart;
    return item;
}

int32_t CGfxEffectCrawlItem::LoadCrawlImage(CBoardConnection& connection, uint32_t channel, bool zeroIfKept)
{
    std::lock_guard guard(GfxLock());
    GfxChannelState& s = GfxChannel(&connection, channel);
    uint64_t now = 0;
    if (s.crawl.file && s.crawl.file->GetState() == CGfxFile::kLoaded && s.crawl.name == ImageName() &&
        GfxFileTime(ImageName(), &now) && now == s.crawlTime && s.strip.size() >= size_t(m_columnBytes) * kFrameStrip) {
        m_fileTime = now;
        if (zeroIfKept) std::fill(s.strip.begin(), s.strip.end(), 0);
        return ZAR_OK;
    }
    std::vector<uint8_t>().swap(s.strip);
    s.crawl.file.reset();
    s.crawl.name.clear();
    if (!GfxFileTime(ImageName(), &m_fileTime)) return ZAR_E_DRIVER;
    if (!OpenGraphicsFile(connection, ImageName().c_str(), &s.crawl)) return ZAR_E_BAD_ARGUMENT;
    s.crawlTime = m_fileTime;
    try {
        s.strip.assign(size_t(m_columnBytes) * kFrameStrip, 0);
    } catch (const std::exception&) {
        return ZAR_E_NO_MEMORY;
    }
    if (!s.crawl.file->LoadImage() || s.crawl.file->BitsPerPixel() != 32) {
        s.crawl.file.reset();
        s.crawl.name.clear();
        return ZAR_E_DRIVER;
    }
    return ZAR_OK;
}

int32_t CGfxEffectCrawlItem::LoadStrip(CBoardConnection& connection, uint32_t channel, uint32_t column, uint32_t width)
{
    std::lock_guard guard(GfxLock());
    GfxChannelState& s = GfxChannel(&connection, channel);
    if (!s.crawl.file || s.strip.empty()) return ZAR_E_DRIVER;
    const CGfxFile& file = *s.crawl.file;
    const uint32_t pixel = file.BitsPerPixel() / 8;
    const uint32_t stripLines = m_crawlHeight + kStripMargin;
    if (uint64_t(pixel) * width * stripLines > s.strip.size()) return ZAR_E_DRIVER;
    if (column < file.Width()) {
        const uint32_t count = std::min(width, file.Width() - column);
        // The strip goes bottom line first: a top-down image's lines are
        // taken in reverse.
        for (uint32_t line = 0; line < file.Height(); ++line) {
            const uint32_t row = file.IsTopDown() ? file.Height() - 1 - line : line;
            std::memcpy(&s.strip[(size_t(kStripHead) + line) * width * pixel],
                        file.FirstLine() + size_t(row) * file.Stride() + size_t(column) * pixel, size_t(count) * pixel);
        }
    }
    const BITMAPINFOHEADER header = InfoOf(file, width, stripLines);
    const uint32_t format = file.BitsPerPixel() == 32 ? 0 : 1;
    if (width == kStreamStrip)
        return SendLoad(connection, kMotionRegion, channel, 0, header, 1, format, m_storeOffset + column - kWideLine, 0,
                        s.strip.data(), 1);
    return SendLoad(connection, 0, channel, 1, header, 1, format, 0, m_firstFieldLine - 1, s.strip.data(), 0);
}

int32_t CGfxEffectCrawlItem::AdvanceCrawl(CBoardConnection& connection, double distance, uint32_t channel)
{
    uint32_t width;
    {
        std::lock_guard guard(GfxLock());
        const GfxChannelState& s = GfxChannel(&connection, channel);
        if (!s.crawl.file) return ZAR_OK;
        width = s.crawl.file->Width();
    }
    int32_t result = ZAR_OK;
    if (m_directionFlag == 1) {
        m_target += distance;
        if (m_target <= m_nextStrip || m_nextStrip >= width) return ZAR_OK;
        do {
            result = LoadStreamStrip(connection, channel, m_nextStrip);
            m_nextStrip += kStreamStrip;
        } while (m_nextStrip < m_target);
        return result;
    }
    m_target -= distance;
    if (m_target >= m_nextStrip || m_nextStrip < kStreamStrip) return ZAR_OK;
    m_nextStrip -= kStreamStrip;
    for (;;) {
        result = LoadStreamStrip(connection, channel, m_nextStrip);
        // Column 0 is the image's first: nothing lies before it.
        if (m_nextStrip <= m_target || m_nextStrip < kStreamStrip) break;
        m_nextStrip -= kStreamStrip;
    }
    return result;
}

int32_t CGfxEffectCrawlItem::LoadStreamStrip(CBoardConnection& connection, uint32_t channel, uint32_t column)
{
    int64_t& held = m_slotColumn[(column / kStreamStrip) % (kWideLine / kStreamStrip)];
    if (m_trustSlots && held == int64_t(column)) return ZAR_OK;
    const int32_t result = LoadStrip(connection, channel, column, kStreamStrip);
    held = result == ZAR_OK ? int64_t(column) : -1;
    return result;
}

uint32_t CGfxEffectCrawlItem::FieldOnAir(uint32_t told) const
{
    const uint32_t behind = FieldsBehindPosition();
    return told > behind ? told - behind : 0;
}

uint32_t CGfxEffectCrawlItem::ColumnAt(uint32_t field)
{
    const CGfxNode* node = m_nodes.AtOrBefore(field);
    return node ? node->ImageOffset() : 0;
}

double CGfxEffectCrawlItem::TargetAt(uint32_t field)
{
    const double column = ColumnAt(field);
    return m_directionFlag == 1 ? column + kFrameStrip + m_ahead : column - m_ahead;
}

int32_t CGfxEffectCrawlItem::AdvanceTo(CBoardConnection& connection, double target, uint32_t channel)
{
    // Once the next pass's strips went in, this pass's lead beyond its own
    // end would only land on them.
    if (m_passLimit >= 0) target = m_directionFlag == 1 ? std::min(target, m_passLimit) : std::max(target, m_passLimit);
    const double distance = m_directionFlag == 1 ? target - m_target : m_target - target;
    return distance > 0 ? AdvanceCrawl(connection, distance, channel) : ZAR_OK;
}

int32_t CGfxEffectCrawlItem::LoadForPlay(CBoardConnection* connection, uint32_t from, uint32_t channel)
{
    if (!connection) return ZAR_E_DRIVER;
    // A play that reaches the item inside shows the motion from there: the
    // picture until the first node is the one of field 'from', and the
    // strips start from the column on air while the channel's position
    // word names that field (the same column at a cue; a few fields
    // earlier for a load while the channel plays, which the strips then
    // cover too).
    m_elapsed = from;
    m_ahead = 0;
    m_leadInDue = true;
    m_passLimit = -1;
    if (m_passPrepared && !BandAloneInStore(*connection, channel)) {
        // Someone else wrote the store during the pass (an application's
        // load, another process's): the strips prepared for the wrap stand
        // among that picture, which only an erase takes away.
        m_passPrepared = false;
    }
    if (m_passPrepared) {
        // The wrap of a loop: the picture stays, the strips the next pass
        // needs went in ahead; only those still missing go now.
        m_passPrepared = false;
        if (const int32_t loaded = LoadCrawlImage(*connection, channel, true)) return loaded;
        m_trustSlots = true;
        const int32_t result = LoadStripsFrom(*connection, from, channel);
        m_trustSlots = false;
        return result;
    }
    for (int64_t& held : m_slotColumn) held = -1;
    // The image is read before the store is erased: the picture on air
    // stays whole while the file is read, and the erase and the strips
    // follow each other closely.
    if (const int32_t loaded = LoadCrawlImage(*connection, channel, true)) return loaded;
    const uint32_t writes = ReadStoreWrites(*connection, channel);
    bool clear;
    {
        std::lock_guard guard(GfxLock());
        const GfxChannelState& s = GfxChannel(connection, channel);
        clear = s.crawlBand == int64_t(m_firstFieldLine) && s.crawlBandHeight == m_crawlHeight &&
                s.crawlBandWrites == writes;
    }
    if (clear) {
        // A crawl before it in the same play left the store clear but for
        // this band: its strips, written over the band, are all there is to
        // load (the erase would take the board some two and a half fields).
        // They go before the block, whose registers the field on air would
        // otherwise still take.
        const int32_t result = LoadStripsFrom(*connection, from, channel);
        if (WriteFrameStoreBlock(*connection, channel, kMotionRegion, kMotionRegion, ColumnAt(from)) != ZAR_OK)
            return ZAR_E_BAD_ARGUMENT;
        return result;
    }
    EraseGraphicsChannel(*connection, channel);
    if (WriteFrameStoreBlock(*connection, channel, kMotionRegion, kMotionRegion, ColumnAt(from)) != ZAR_OK)
        return ZAR_E_BAD_ARGUMENT;
    const int32_t result = LoadStripsFrom(*connection, from, channel);
    std::lock_guard guard(GfxLock());
    GfxChannelState& s = GfxChannel(connection, channel);
    s.crawlBand = int64_t(m_firstFieldLine);
    s.crawlBandHeight = m_crawlHeight;
    // The erase counts as one write; a write by anyone between the count
    // read above and the erase leaves the count past this, and the next
    // crawl erases again.
    s.crawlBandWrites = writes + 1;
    return result;
}

bool CGfxEffectCrawlItem::BandAloneInStore(CBoardConnection& connection, uint32_t channel) const
{
    const uint32_t writes = ReadStoreWrites(connection, channel);
    std::lock_guard guard(GfxLock());
    const GfxChannelState& s = GfxChannel(&connection, channel);
    return s.crawlBand == int64_t(m_firstFieldLine) && s.crawlBandHeight == m_crawlHeight &&
           s.crawlBandWrites == writes;
}

int32_t CGfxEffectCrawlItem::LoadStripsFrom(CBoardConnection& connection, uint32_t from, uint32_t channel)
{
    const uint32_t c = ColumnAt(FieldOnAir(from));
    if (m_directionFlag == 1) {
        m_nextStrip = c & ~(kStreamStrip - 1);
        m_target = m_nextStrip;
        return AdvanceCrawl(connection, (c & (kStreamStrip - 1)) + double(kFrameStrip), channel);
    }
    const uint32_t rest = (c + kFrameStrip) & (kStreamStrip - 1);
    const uint32_t pad = rest ? kStreamStrip - rest : 0;
    m_nextStrip = c + kFrameStrip + pad;
    m_target = m_nextStrip;
    return AdvanceCrawl(connection, double(pad) + kFrameStrip, channel);
}

void CGfxEffectCrawlItem::PrepareNewPass(CBoardConnection* connection, uint32_t from, uint32_t last, uint32_t channel)
{
    if (!connection) return;
    uint32_t width;
    {
        std::lock_guard guard(GfxLock());
        const GfxChannelState& s = GfxChannel(connection, channel);
        if (!s.crawl.file) return;
        width = s.crawl.file->Width();
    }
    // What the rest of this pass shows, from the column on air now to the
    // pass's last: its strips go in first and stay.
    const uint32_t now = ColumnAt(FieldOnAir(m_elapsed)), end = ColumnAt(last);
    const double limit = m_directionFlag == 1 ? double(end) + kFrameStrip : double(end);
    AdvanceTo(*connection, limit, channel);
    m_passLimit = limit;
    const int64_t shownLo = std::min(now, end), shownHi = int64_t(std::max(now, end)) + kFrameStrip;
    // The next pass's first picture and the strips its first fields need,
    // wherever their slot holds nothing the rest of this pass shows.
    const uint32_t a = ColumnAt(FieldOnAir(from)), b = ColumnAt(from);
    const uint32_t lo = std::min(a, b) & ~(kStreamStrip - 1);
    const uint64_t hi = uint64_t(std::max(a, b)) + kFrameStrip;
    for (uint64_t column = lo; column < hi && column < width; column += kStreamStrip) {
        const int64_t held = m_slotColumn[(column / kStreamStrip) % (kWideLine / kStreamStrip)];
        if (held == int64_t(column)) continue;
        if (held >= 0 && held < shownHi && held + kStreamStrip > shownLo) continue;
        LoadStreamStrip(*connection, channel, uint32_t(column));
    }
    m_passPrepared = true;
}

int32_t CGfxEffectCrawlItem::Advance(CBoardConnection* connection, uint32_t fields, uint32_t channel)
{
    if (!connection || fields == 0) return ZAR_OK;
    // The first advance after a load is the lead-in (the stream's next
    // item); it is no field of the motion.
    if (m_leadInDue) {
        m_leadInDue = false;
        m_ahead = double(fields) * m_step * 2;
        return AdvanceTo(*connection, TargetAt(FieldOnAir(m_elapsed)), channel);
    }
    // The motion region holds 1,536 columns: the shown 720, the lead-in's
    // 560 and one strip, nothing spare. A strip lands on the columns 1,536
    // before (or after) its own, so it may go only once the board no longer
    // shows them. The position word runs ahead of the node on air: the
    // strips follow the column the board shows, read from the node in force
    // at that field (exact, however the motion's fractions fall and
    // wherever the play was cued), so a strip that goes never lands on a
    // column still on air (nor on one shown again).
    m_elapsed = uint32_t(std::min<uint64_t>(uint64_t(m_elapsed) + fields, UINT32_MAX));
    return AdvanceTo(*connection, TargetAt(FieldOnAir(m_elapsed)), channel);
}

void CGfxEffectCrawlItem::ShowFirst(CBoardConnection* connection, CEffectItemFiles*, uint32_t channel)
{
    if (!connection || !m_leadInDue) return;
    m_leadInDue = false;
    m_ahead = m_leadIn * m_step * 2;
    AdvanceTo(*connection, TargetAt(FieldOnAir(m_elapsed)), channel);
}

void CGfxEffectCrawlItem::UnloadBefore(CBoardConnection* connection, uint32_t channel, CEffectItemFiles* next)
{
    std::lock_guard guard(GfxLock());
    GfxChannelState& s = GfxChannel(connection, channel);
    const auto* following = dynamic_cast<const CGfxEffectCrawlItem*>(next);
    if (following && following->ImageName() == s.crawl.name && s.crawl.file) {
        std::fill(s.strip.begin(), s.strip.end(), 0);
        if (following != this) m_passPrepared = false;
        return;
    }
    m_passPrepared = false;
    m_passLimit = -1;
    s.crawl.file.reset();
    s.crawl.name.clear();
    std::vector<uint8_t>().swap(s.strip);
}

void CGfxEffectCrawlItem::TakeOver(CBoardConnection* connection, uint32_t channel, CEffectItem*)
{
    if (connection) EraseGraphicsChannel(*connection, channel);
}

void CGfxEffectCrawlItem::ReleaseChannel(CBoardConnection* connection, uint32_t channel, CEffectItem* following)
{
    if (connection) EraseGraphicsChannel(*connection, channel);
    UnloadBefore(connection, channel, dynamic_cast<CEffectItemFiles*>(following));
}

int32_t CGfxEffectCrawlItem::WriteImmediate(CBoardConnection* connection, const ZAR_EFFECT_FRAME&, CGenNode* node,
                                            uint32_t, uint32_t channel)
{
    const auto* gfx = dynamic_cast<const CGfxNode*>(node);
    if (!connection || !gfx) return ZAR_E_DRIVER;
    if (const int32_t loaded = LoadCrawlImage(*connection, channel, false)) return loaded;
    if (const int32_t strip = LoadStrip(*connection, channel, gfx->ImageOffset(), kFrameStrip)) return strip;
    return WriteFrameStoreBlock(*connection, channel, ReadShownFrameStore(*connection, channel));
}

void CGfxEffectCrawlItem::CueHook(ZAR_CUE_STATE* cueState, uint32_t channel)
{
    if (!cueState) return;
    if (channel == 0) {
        cueState->words[kCueChannel0] = 1;
    } else if (channel == 1) {
        cueState->words[kCueChannel1] = 1;
        cueState->words[kCueCrawl1] = 1;
    }
}

// ---- The scroll ----

CGfxEffectScrollItem::CGfxEffectScrollItem(int32_t* result, CBoardConnection* connection, const void* record)
{
    HoldBoard(connection);
    *result = ZAR_E_BAD_ARGUMENT;
    if (!record || !connection || !connection->m_pShared || !zarframe::Accessible(record, kRecordSize)) return;
    const auto* r = static_cast<const uint8_t*>(record);
    if (!LengthWritable(r)) return;
    std::string name;
    if (!ReadCallerText(reinterpret_cast<const void*>(uintptr_t(Word(r, kName))), MAX_PATH, &name)) return;
    CGfxFileHolder holder;
    if (!OpenGraphicsFile(*connection, name.c_str(), &holder) || holder.file->BitsPerPixel() != 32 ||
        !holder.file->FitsUse(kGfxUseScroll))
        return;
    const CGfxFile& file = *holder.file;
    SetImageName(name);
    const uint32_t direction = Word(r, kDirection);
    if (direction != 1 && direction != 2) return;
    m_directionFlag = direction == 1 ? 1 : 0;
    const uint32_t lines = ActiveLines(*connection);
    switch (Word(r, kSpeed)) {
    case 0: m_speed = 1.0; break;
    case 1: m_speed = 2.0; break;
    case 2: m_speed = 3.0; break;
    case 3: {
        const double custom = Real(r, kCustomSpeed);
        if (Word(r, kLevelFlag) == 0 || !(custom > 0 && custom <= 3.0)) return;
        const double frameRate = connection->m_pShared->Standard == 625 ? 25.0 : 30.0;
        m_speed = (lines * custom) / (frameRate * 4.0);
        break;
    }
    default:
        return;
    }
    m_motionStart = Word(r, kMotionStart);
    const uint64_t end =
        m_motionStart + uint64_t(std::trunc((double(file.Height()) - lines) / m_speed * 0.5 + kRoundEnd));
    uint32_t length;
    if (end > UINT32_MAX || !ItemLength(r, end, &length)) return;
    m_motionEnd = uint32_t(end);
    m_length = length;
    WriteLength(r, length);
    const double ahead = (364.0 - connection->m_pShared->FieldLines) / m_speed;
    m_leadIn = ahead > 0 ? std::min<uint32_t>(uint32_t(std::trunc(ahead)), 256) : 0;

    const double speed = m_speed;
    const int32_t sign = m_directionFlag == 1 ? 1 : -1;
    auto values = [speed, sign](uint32_t j, uint32_t* offset, int32_t* board) {
        const auto t = uint32_t(std::trunc(j * speed));
        *offset = 2 * t;
        *board = sign * 360 * int32_t(t);
    };
    if (!BuildMotionNodes(m_nodes, kGfxNodeScroll, m_motionStart, m_motionEnd, m_length, values)) {
        m_nodes.Clear();
        *result = ZAR_E_NO_MEMORY;
        return;
    }
    m_bottomUp = file.IsTopDown() ? 0 : 1;
    *result = ZAR_OK;
}

CEffectItem* CGfxEffectScrollItem::CreateEmpty() const
{
    auto* item = new CGfxEffectScrollItem;
    CopyBaseInto(*item);
    item->m_length = 0;
    item->m_leadIn = m_leadIn;
    item->m_speed = m_speed;
    item->m_directionFlag = m_directionFlag;
    item->m_motionEnd = m_motionEnd;
    item->m_bottomUp = m_bottomUp;
    item->m_motionStart = m_motionStart;
    return item;
}

int32_t CGfxEffectScrollItem::OpenScrollFile(CBoardConnection& connection, uint32_t channel)
{
    std::lock_guard guard(GfxLock());
    GfxChannelState& s = GfxChannel(&connection, channel);
    CGfxFileHolder& holder = s.scroll;
    uint64_t now = 0;
    if (holder.file && holder.file->GetState() >= CGfxFile::kHeaderRead && holder.name == ImageName() &&
        GfxFileTime(ImageName(), &now) && now == s.scrollTime) {
        m_fileTime = now;
        return ZAR_OK;
    }
    holder.file.reset();
    holder.name.clear();
    if (!GfxFileTime(ImageName(), &m_fileTime)) return ZAR_E_DRIVER;
    s.scrollTime = m_fileTime;
    return OpenGraphicsFile(connection, ImageName().c_str(), &holder) ? ZAR_OK : ZAR_E_BAD_ARGUMENT;
}

uint32_t CGfxEffectScrollItem::LinesAvailable(const CGfxFile& file) const
{
    if (file.GetCacheMode() == CGfxFile::kCacheWindow) return file.ActiveLines();
    if (file.GetCacheMode() != CGfxFile::kCacheRing || file.RingLoaded() <= m_nextLine) return 0;
    const uint64_t size = file.RingLinesSize();
    return uint32_t(std::min<uint64_t>(file.RingLoaded() - m_nextLine, size - m_nextLine % size));
}

void CGfxEffectScrollItem::StartAt(uint32_t line, uint32_t activeLines)
{
    m_nextLine = line;
    m_storeLine = m_directionFlag == 1 ? line / 2 : (activeLines - line) / 2;
}

int32_t CGfxEffectScrollItem::LoadScrollLines(CBoardConnection& connection, uint32_t lines, uint32_t mode,
                                              uint32_t channel)
{
    std::lock_guard guard(GfxLock());
    CGfxFileHolder& holder = GfxChannel(&connection, channel).scroll;
    if (!holder.file) return ZAR_E_DRIVER;
    CGfxFile& file = *holder.file;
    if (lines == 0 || m_nextLine >= file.Height()) return ZAR_OK;
    if (file.BitsPerPixel() != 32 && file.BitsPerPixel() != 24) return ZAR_E_DRIVER;
    if (m_directionFlag == 0) m_storeLine -= lines / 2;
    const uint8_t* pixels = nullptr;
    if (file.GetCacheMode() == CGfxFile::kCacheRing) {
        pixels = file.RingLines(m_nextLine, lines);
    } else if (file.GetCacheMode() == CGfxFile::kCacheWindow) {
        const uint32_t first = m_directionFlag == 1 ? m_nextLine : file.Height() - std::min(file.Height(), m_nextLine + lines);
        pixels = file.WindowLines(first, lines);
    }
    if (!pixels) return ZAR_E_DRIVER;
    const BITMAPINFOHEADER header = InfoOf(file, file.Width(), lines);
    const uint32_t format = file.BitsPerPixel() == 32 ? 0 : 1;
    // The board takes the block in the order it lies in the cache: a ring
    // streamed from the top holds it top line first whatever the file's
    // own row order.
    const uint32_t bottomUp = file.CachedLinesBottomUp() ? 1 : 0;
    auto load = [&](uint32_t selector, uint32_t atOnce) {
        return SendLoad(connection, selector, channel, atOnce, header, bottomUp, format, 0, m_storeLine, pixels, 0);
    };
    int32_t result = ZAR_OK;
    switch (mode) {
    case 1:
        load(0, 1);
        m_blockLine = m_storeLine;
        WriteFrameStoreBlock(connection, channel, ReadShownFrameStore(connection, channel), 0, 0, m_storeLine);
        result = load(0, 1);
        break;
    case 2:
        load(0, 1);
        result = load(0, 1);
        break;
    case 3: {
        const uint32_t store = ReadShownFrameStore(connection, channel) == 1 ? 2 : 1;
        load(store, 0);
        result = WriteFrameStoreBlock(connection, channel, store, 0, 0, m_storeLine);
        break;
    }
    default:
        result = load(kMotionRegion, 0);
        break;
    }
    if (file.GetCacheMode() == CGfxFile::kCacheRing) file.AdvanceRing(lines);
    m_nextLine += lines;
    if (m_directionFlag == 1) m_storeLine += lines / 2;
    return result;
}

int32_t CGfxEffectScrollItem::StreamScrollLines(CBoardConnection& connection, uint32_t lines, uint32_t mode,
                                                uint32_t channel)
{
    auto pieces = [&](uint32_t count) {
        int32_t result = ZAR_OK;
        while (count > 0) {
            const uint32_t piece = std::min(count, kScrollPiece);
            result = LoadScrollLines(connection, piece, mode, channel);
            count -= piece;
        }
        return result;
    };
    auto available = [&]() -> uint32_t {
        std::lock_guard guard(GfxLock());
        const CGfxFileHolder& holder = GfxChannel(&connection, channel).scroll;
        return holder.file ? LinesAvailable(*holder.file) : 0;
    };
    const uint32_t a = available();
    if (lines <= a) return pieces(lines);
    pieces(a);
    if (available() == 0) return ZAR_OK;
    return pieces(lines - a);
}

uint32_t CGfxEffectScrollItem::FieldsInMotion(uint32_t fields)
{
    const uint64_t from = m_elapsed, to = uint64_t(m_elapsed) + fields;
    m_elapsed = uint32_t(std::min<uint64_t>(to, UINT32_MAX));
    return uint32_t(std::max<uint64_t>(to, m_motionStart) - std::max<uint64_t>(from, m_motionStart));
}

int32_t CGfxEffectScrollItem::LoadForPlay(CBoardConnection* connection, uint32_t from, uint32_t channel)
{
    const bool whilePlaying = m_whilePlaying;
    m_whilePlaying = false;
    if (!connection) return ZAR_E_DRIVER;
    // The screen from the line on air when the channel takes the item's
    // field 'from' next (a play cued inside the item shows the motion from
    // there), and the streaming where a play from the start has it then:
    // the lines of the fields moved so far that the screen's first line
    // does not yet hold are carried, as the fraction of a line is.
    const uint32_t behind = FieldsBehindPosition();
    const CGfxNode* node = m_nodes.AtOrBefore(from > behind ? from - behind : 0);
    const uint32_t line = node ? node->ImageOffset() : 0;
    m_elapsed = from;
    const double moved = 2.0 * m_speed * (std::max(from, m_motionStart) - m_motionStart);
    m_carry = std::max(0.0, moved - line);
    if (const int32_t opened = OpenScrollFile(*connection, channel)) return opened;
    const uint32_t lines = ActiveLines(*connection);
    uint32_t a;
    {
        std::lock_guard guard(GfxLock());
        CGfxFile& file = *GfxChannel(connection, channel).scroll.file;
        // The ring starts with the screen from 'line' and as much again ahead.
        const uint32_t direction = m_directionFlag == 1 ? CGfxFile::kFromTop : CGfxFile::kFromBottom;
        if (!file.StartRing(direction, line + file.RingLinesSize() / 2)) return ZAR_E_DRIVER;
        StartAt(line, lines);
        a = LinesAvailable(file);
    }
    if (whilePlaying) {
        // A load while the channel plays (a loop's wrap, or the item reached
        // from the one before it, a field or a few into it): the board shows
        // the item from its nodes, so neither the shown block nor a load at
        // once may touch the picture (the block would put a frame-mode read
        // of another line on air for a field); the screen's lines go the way
        // the streaming sends them (each image line keeps its store line).
        return StreamScrollLines(*connection, lines, 4, channel);
    }
    int32_t result;
    if (lines > a) {
        if (const int32_t first = LoadScrollLines(*connection, a, 1, channel)) return first;
        result = LoadScrollLines(*connection, lines - a, 2, channel);
    } else {
        result = LoadScrollLines(*connection, lines, 1, channel);
    }
    // Until its first node the board shows the screen of field 'from', as
    // a play from the start shows it there (the screen loaded may begin a
    // few lines earlier).
    const CGfxNode* shown = m_nodes.AtOrBefore(from);
    const uint32_t shownLine = shown ? shown->ImageOffset() : 0;
    if (result == ZAR_OK && shownLine > line) {
        const uint32_t rows = (shownLine - line) / 2;
        WriteFrameStoreBlock(*connection, channel, ReadShownFrameStore(*connection, channel), 0, 0,
                             m_directionFlag == 1 ? m_blockLine + rows : m_blockLine - rows);
    }
    return result;
}

void CGfxEffectScrollItem::PreparePassStart(CBoardConnection* connection, uint32_t from, uint32_t channel)
{
    if (!connection || OpenScrollFile(*connection, channel) != ZAR_OK) return;
    // The screen of the pass's first field and the lead a load goes ahead
    // by: each image line has its own store line, so these lines stay
    // where the board reads them at the wrap (the streaming of the pass
    // passes them by, it does not write over them), and the wrap's load,
    // which comes a few fields after the board wrapped, has them on air.
    const CGfxNode* node = m_nodes.AtOrBefore(from);
    const uint32_t line = node ? node->ImageOffset() : 0;
    const uint32_t lines = ActiveLines(*connection);
    {
        std::lock_guard guard(GfxLock());
        CGfxFile& file = *GfxChannel(connection, channel).scroll.file;
        const uint32_t direction = m_directionFlag == 1 ? CGfxFile::kFromTop : CGfxFile::kFromBottom;
        if (!file.StartRing(direction, line + file.RingLinesSize() / 2)) return;
        StartAt(line, lines);
    }
    const auto lead = uint32_t(std::trunc(2.0 * m_leadIn * m_speed)) & ~1u;
    StreamScrollLines(*connection, lines + lead, 4, channel);
}

int32_t CGfxEffectScrollItem::Advance(CBoardConnection* connection, uint32_t fields, uint32_t channel)
{
    if (!connection || fields == 0) return ZAR_OK;
    const uint32_t moving = FieldsInMotion(fields);
    {
        std::lock_guard guard(GfxLock());
        const CGfxFileHolder& holder = GfxChannel(connection, channel).scroll;
        if (moving == 0 || !holder.file || m_nextLine >= holder.file->Height()) return ZAR_OK;
    }
    m_carry += 2.0 * moving * m_speed;
    const uint32_t n = uint32_t(std::trunc(m_carry)) & ~1u;  // whole field lines: an even count
    m_carry -= n;
    return StreamScrollLines(*connection, n, 4, channel);
}

void CGfxEffectScrollItem::ShowFirst(CBoardConnection* connection, CEffectItemFiles*, uint32_t channel)
{
    if (!connection) return;
    m_carry += 2.0 * m_leadIn * m_speed;
    const uint32_t n = uint32_t(std::trunc(m_carry)) & ~1u;
    m_carry -= n;
    StreamScrollLines(*connection, n, 4, channel);
}

void CGfxEffectScrollItem::UnloadBefore(CBoardConnection* connection, uint32_t channel, CEffectItemFiles* next)
{
    std::lock_guard guard(GfxLock());
    CGfxFileHolder& holder = GfxChannel(connection, channel).scroll;
    const auto* following = dynamic_cast<const CGfxEffectScrollItem*>(next);
    if (following && following->ImageName() == holder.name) return;
    holder.file.reset();
    holder.name.clear();
}

void CGfxEffectScrollItem::ReleaseChannel(CBoardConnection* connection, uint32_t channel, CEffectItem* following)
{
    UnloadBefore(connection, channel, dynamic_cast<CEffectItemFiles*>(following));
}

int32_t CGfxEffectScrollItem::ShowWindow(CBoardConnection& connection, uint32_t channel, uint32_t line, bool exact,
                                         uint32_t extra, uint32_t mode)
{
    if (const int32_t opened = OpenScrollFile(connection, channel)) return opened;
    const uint32_t lines = ActiveLines(connection);
    {
        std::lock_guard guard(GfxLock());
        CGfxFile& file = *GfxChannel(&connection, channel).scroll.file;
        const uint32_t direction = m_directionFlag == 1 ? CGfxFile::kFromTop : CGfxFile::kFromBottom;
        const uint32_t first = m_directionFlag == 1 ? line : file.Height() - std::min(file.Height(), line + lines);
        if (!file.PrepareWindow(direction, first, exact, extra)) return ZAR_E_DRIVER;
        StartAt(line, lines);
    }
    return LoadScrollLines(connection, lines, mode, channel);
}

int32_t CGfxEffectScrollItem::WriteImmediate(CBoardConnection* connection, const ZAR_EFFECT_FRAME&, CGenNode* node,
                                             uint32_t, uint32_t channel)
{
    const auto* gfx = dynamic_cast<const CGfxNode*>(node);
    if (!connection || !gfx) return ZAR_E_DRIVER;
    // The frame shown is the node's: the image line its motion has reached.
    return ShowWindow(*connection, channel, gfx->ImageOffset(), false, 0, 3);
}

void CGfxEffectScrollItem::CueHook(ZAR_CUE_STATE* cueState, uint32_t channel)
{
    if (!cueState) return;
    if (channel == 0) {
        cueState->words[kCueChannel0] = 1;
    } else if (channel == 1) {
        cueState->words[kCueChannel1] = 1;
        cueState->words[kCueScroll1] = 1;
    }
}

// ---- Creation with the companion DVE item ----

int32_t CreateGfxMotionItems(CBoardConnection& connection, bool crawl, void* handle, void* dveHandle,
                             const void* record)
{
    const uint32_t none = 0xFFFFFFFF;
    const bool dveWritable = dveHandle && !IsBadWritePtr(dveHandle, 4);
    if (dveWritable) std::memcpy(dveHandle, &none, 4);
    std::memcpy(handle, &none, 4);
    if (!dveWritable) return ZAR_E_BAD_ARGUMENT;
    int32_t result = ZAR_E_NO_MEMORY;
    CGfxEffectItem* item = nullptr;
    uint32_t motionEnd = 0;
    double step = 0;
    if (crawl) {
        auto* c = new (std::nothrow) CGfxEffectCrawlItem(&result, &connection, record);
        if (c) motionEnd = c->MotionEnd(), step = c->Step();
        item = c;
    } else {
        auto* s = new (std::nothrow) CGfxEffectScrollItem(&result, &connection, record);
        if (s) motionEnd = s->MotionEnd(), step = s->Speed();
        item = s;
    }
    if (!item) return ZAR_E_NO_MEMORY;
    if (result != ZAR_OK) {
        item->Release();
        return result;
    }
    CDveMoveNodes move;
    {
        dvemove::CaptureScope capture;
        result = BuildDveShiftMove(move, connection, record, item->Length(), motionEnd, step);
    }
    uint32_t dve = none;
    if (result == ZAR_OK) result = MakeDveMoveItem(connection, std::move(move), &dve);
    if (result != ZAR_OK) {
        item->Release();
        return result;
    }
    const uint32_t answer = item->Handle();
    std::memcpy(handle, &answer, 4);
    std::memcpy(dveHandle, &dve, 4);
    return ZAR_OK;
}

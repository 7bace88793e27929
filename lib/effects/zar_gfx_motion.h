// Graphics crawls and scrolls: a wide, low strip moving across the picture,
// and a tall image moving up or down it, on the graphics channels. Each
// item computes its motion once, as one node a field that says how far the
// picture has moved in whole pixel pairs or field lines; while it plays it
// streams the part of its image about to come into view into the board's
// motion region (store selector 3): 256-pixel strips for a crawl, lines
// through the file's line cache for a scroll. A companion DVE item (built
// by the export from the same record) adds the fraction of the motion.
#pragma once

#include <cstdint>
#include <string>

#include "zar_gfx_effect.h"

// The creation record of crawls and scrolls (52 bytes), by byte offset.
namespace gfxmotion {
enum : uint32_t {
    kRecordSize = 52,
    kName = 0,
    kDirection = 4,
    kLevelFlag = 8,       // crawl: when set, the level must be 0 … 255; scroll: must be set for speed mode 3
    kSpeed = 12,          // crawl: f64 pixels a field; scroll: u32 speed mode
    kCustomSpeed = 16,    // scroll: f64
    kPosition = 20,       // crawl: the strip's top in frame lines (-2 top, -1 bottom), written back
    kMotionStart = 24,
    kFadeIn = 28,
    kDelay = 32,
    kFadeOut = 36,
    kLengthAddress = 40,
    kLevel = 44,
    kKey = 48,
};
}  // namespace gfxmotion

class CGfxEffectCrawlItem final : public CGfxEffectItem {
public:
    CGfxEffectCrawlItem() = default;
    // *result: 0; -2 for a refused record value or an image that is not a
    // 32-bit crawl of this board; -4 when the nodes cannot be made.
    CGfxEffectCrawlItem(int32_t* result, CBoardConnection* connection, const void* record);

    CEffectItem* CreateEmpty() const override;
    int32_t WriteImmediate(CBoardConnection* connection, const ZAR_EFFECT_FRAME& frame, CGenNode* node,
                           uint32_t arrayIndex, uint32_t channel) override;
    void TakeOver(CBoardConnection* connection, uint32_t channel, CEffectItem* previous) override;
    void ReleaseChannel(CBoardConnection* connection, uint32_t channel, CEffectItem* following) override;
    void CueHook(ZAR_CUE_STATE* cueState, uint32_t channel) override;
    void Rebase(uint32_t firstFrame) override { m_motionStart = m_motionStart > firstFrame ? m_motionStart - firstFrame : 0; }

    int32_t LoadForPlay(CBoardConnection* connection, uint32_t from, uint32_t channel) override;
    int32_t PrepareLoad(CBoardConnection*, uint32_t) override { return ZAR_E_DRIVER; }
    int32_t Advance(CBoardConnection* connection, uint32_t fields, uint32_t channel) override;
    void UnloadBefore(CBoardConnection* connection, uint32_t channel, CEffectItemFiles* next) override;
    // The start item was loaded just before: the lead-in goes ahead.
    void ShowFirst(CBoardConnection* connection, CEffectItemFiles* next, uint32_t channel) override;
    // Whether the store holds nothing but this crawl's band: the board's
    // count of the store's writes is the one the band's erase left.
    bool BandAloneInStore(CBoardConnection& connection, uint32_t channel) const;
    void PrepareNewPass(CBoardConnection* connection, uint32_t from, uint32_t last, uint32_t channel) override;
    void CancelNewPass() override { m_passPrepared = false; }
    uint32_t LeadInCount() const override { return m_leadIn; }
    bool AdvancesWhilePlaying() const override { return true; }

    // Strips loaded ahead of a target column that moved by 'distance' pixels.
    int32_t AdvanceCrawl(CBoardConnection& connection, double distance, uint32_t channel);

    double Step() const { return m_step; }
    uint32_t MotionStart() const { return m_motionStart; }
    uint32_t MotionEnd() const { return m_motionEnd; }
    uint32_t CrawlHeight() const { return m_crawlHeight; }
    uint32_t FirstFieldLine() const { return m_firstFieldLine; }
    uint32_t NextStripColumn() const { return m_nextStrip; }

private:
    // The image into the channel's crawl holder (kept when unchanged): 0, -1, -2 or -4.
    int32_t LoadCrawlImage(CBoardConnection& connection, uint32_t channel, bool zeroIfKept);
    // One strip of width 256 (streaming) or 720 (at once) from image column 'column'.
    int32_t LoadStrip(CBoardConnection& connection, uint32_t channel, uint32_t column, uint32_t width);
    // A streaming strip from image column 'column' (a multiple of the
    // strip's width), unless the motion region still holds it and may be
    // trusted to.
    int32_t LoadStreamStrip(CBoardConnection& connection, uint32_t channel, uint32_t column);
    // The strips of the picture at the item's field 'from' and the lead
    // beyond it, from the column on air there.
    int32_t LoadStripsFrom(CBoardConnection& connection, uint32_t from, uint32_t channel);
    // The item's field on air while the channel's position word names its field 'told'.
    uint32_t FieldOnAir(uint32_t told) const;
    // The image column at the picture's left edge at the item's field (the node in force).
    uint32_t ColumnAt(uint32_t field);
    // Where the strips must reach while the board shows the item's field:
    // the far edge of the picture, and the lead-in beyond it once it went.
    double TargetAt(uint32_t field);
    // Strips loaded up to a target; nothing when the target is not ahead.
    int32_t AdvanceTo(CBoardConnection& connection, double target, uint32_t channel);

    uint32_t m_leadIn = 0;
    double m_step = 0;
    uint32_t m_motionEnd = 0;
    uint32_t m_directionFlag = 0;
    uint32_t m_nextStrip = 0;
    double m_target = 0;
    uint32_t m_firstFieldLine = 0;
    uint32_t m_storeOffset = 0;
    uint32_t m_columnBytes = 0;
    uint32_t m_crawlHeight = 0;
    uint32_t m_motionStart = 0;
    uint32_t m_elapsed = 0;  // the item's field the channel's position word names
    double m_ahead = 0;        // pixels the lead-in went ahead of the picture
    bool m_leadInDue = false;  // loaded, the lead-in not yet gone ahead
    // The image column each of the motion region's strip slots holds (the
    // region is six strips wide; -1 unknown), and whether it may be
    // trusted: only across the wrap of a loop, where this item alone wrote.
    int64_t m_slotColumn[6] = {-1, -1, -1, -1, -1, -1};
    bool m_trustSlots = false;
    bool m_passPrepared = false;  // the next pass's strips went in ahead of the wrap
    double m_passLimit = -1;      // once prepared: how far this pass's strips still reach
};

class CGfxEffectScrollItem final : public CGfxEffectItem {
public:
    CGfxEffectScrollItem() = default;
    // *result as for the crawl; the image must be a 32-bit scroll.
    CGfxEffectScrollItem(int32_t* result, CBoardConnection* connection, const void* record);

    CEffectItem* CreateEmpty() const override;
    int32_t WriteImmediate(CBoardConnection* connection, const ZAR_EFFECT_FRAME& frame, CGenNode* node,
                           uint32_t arrayIndex, uint32_t channel) override;
    void ReleaseChannel(CBoardConnection* connection, uint32_t channel, CEffectItem* following) override;
    void CueHook(ZAR_CUE_STATE* cueState, uint32_t channel) override;
    void Rebase(uint32_t firstFrame) override { m_motionStart = m_motionStart > firstFrame ? m_motionStart - firstFrame : 0; }

    int32_t LoadForPlay(CBoardConnection* connection, uint32_t from, uint32_t channel) override;
    int32_t PrepareLoad(CBoardConnection*, uint32_t) override { return ZAR_E_DRIVER; }
    int32_t Advance(CBoardConnection* connection, uint32_t fields, uint32_t channel) override;
    void UnloadBefore(CBoardConnection* connection, uint32_t channel, CEffectItemFiles* next) override;
    void ShowFirst(CBoardConnection* connection, CEffectItemFiles* next, uint32_t channel) override;
    // The wrap of a loop back into the item, or the item reached while the
    // channel plays: the picture runs on from its nodes, so the next load
    // only restarts the streaming.
    void PrepareNewPass(CBoardConnection*, uint32_t, uint32_t, uint32_t) override { m_whilePlaying = true; }
    void LoadWhilePlaying(uint32_t) override { m_whilePlaying = true; }
    void PreparePassStart(CBoardConnection* connection, uint32_t from, uint32_t channel) override;
    void CancelNewPass() override { m_whilePlaying = false; }
    uint32_t LeadInCount() const override { return m_leadIn; }
    bool AdvancesWhilePlaying() const override { return true; }

    double Speed() const { return m_speed; }
    uint32_t MotionStart() const { return m_motionStart; }
    uint32_t MotionEnd() const { return m_motionEnd; }
    uint32_t NextImageLine() const { return m_nextLine; }
    uint32_t StoreLine() const { return m_storeLine; }

private:
    int32_t OpenScrollFile(CBoardConnection& connection, uint32_t channel);
    int32_t LoadScrollLines(CBoardConnection& connection, uint32_t lines, uint32_t mode, uint32_t channel);
    int32_t StreamScrollLines(CBoardConnection& connection, uint32_t lines, uint32_t mode, uint32_t channel);
    // Lines the cache can give from the next image line without wrapping.
    uint32_t LinesAvailable(const CGfxFile& file) const;
    // Next image line and frame-store line for a play from image line 'line'.
    void StartAt(uint32_t line, uint32_t activeLines);
    // The fields of an advance that fall after the motion start.
    uint32_t FieldsInMotion(uint32_t fields);
    // One screen from image line 'line' through the window cache.
    int32_t ShowWindow(CBoardConnection& connection, uint32_t channel, uint32_t line, bool exact, uint32_t extra,
                       uint32_t mode);

    uint32_t m_leadIn = 0;
    double m_speed = 0;
    double m_carry = 0;
    uint32_t m_directionFlag = 0;
    uint32_t m_nextLine = 0;
    uint32_t m_storeLine = 0;
    uint32_t m_motionEnd = 0;
    uint32_t m_bottomUp = 1;
    uint32_t m_motionStart = 0;
    uint32_t m_elapsed = 0;    // the item's field the channel's position word names
    uint32_t m_blockLine = 0;  // the frame-store line a play's load showed first
    bool m_whilePlaying = false;  // the next load comes while the channel plays the item's nodes
};

// The bodies of ZarGfxCreateCrawlItem and ZarGfxCreateScrollItem: the
// graphics item, then its companion DVE item from the same record; both
// handles (or -1) into the caller's words. A DVE item that cannot be built
// releases the graphics item again and gives the builder's result.
int32_t CreateGfxMotionItems(CBoardConnection& connection, bool crawl, void* handle, void* dveHandle,
                             const void* record);

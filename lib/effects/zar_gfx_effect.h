// Graphics items on the board's two graphics channels: the graphics node
// (one 24-byte entry on board channel 200 or 201), the item base, the still
// item, and the graphics stream that plays them, loading each item's image
// into a frame store before its turn.
//
// Stills are double-buffered: while one frame store (1 or 2) is on air the
// next still is loaded into the other, and the next still's nodes carry
// the store to switch to in their last word (the channel's node mode word;
// 255 for a still without image). The library keeps, per board and
// graphics channel, the active item, the images last loaded (one holder an
// item kind), the still load target, the display target, the node mode
// word and whether the channel was seen playing since its reset. All of it
// is freed when the library unloads.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "lib/effects/zar_effect_channels.h"
#include "zar_effect_stream_files.h"
#include "zar_gfx_file.h"

class CBoardConnection;

inline constexpr uint32_t ZAR_GFX_STREAM_ID = 3;
inline constexpr uint32_t ZAR_GFX_ITEM_TYPE = 104;
// The node mode word of a still without image.
inline constexpr uint32_t ZAR_GFX_NO_IMAGE = 255;

// Node kinds (payload word 0).
enum : uint32_t { kGfxNodeStill = 0, kGfxNodeScroll = 1, kGfxNodeCrawl = 2 };

// The still creation record (ZarGfxCreateStillItem).
struct ZAR_GFX_STILL_RECORD {
    uint32_t Source;     // 0 file, 1 built-in pattern, 2 none
    uint32_t FileName;   // address of the name, 0 for none
    uint32_t Pattern;    // source 1
    uint32_t AlphaMode;  // source 1
    uint32_t Colour;     // source 1
    uint32_t Frames;     // the item's length in fields
};
static_assert(sizeof(ZAR_GFX_STILL_RECORD) == 24);

enum : uint32_t { kGfxSourceFile = 0, kGfxSourcePattern = 1, kGfxSourceNone = 2 };

// The per-board, per-channel state of the graphics items.
struct GfxChannelState {
    CEffectItem* active = nullptr;
    CGfxFileHolder still, crawl, scroll;
    uint64_t stillTime = 0, crawlTime = 0, scrollTime = 0;  // each holder's file time at its load
    std::vector<uint8_t> strip;  // the crawl's strip buffer
    uint32_t loadTarget = 1;
    uint32_t displayTarget = 1;
    uint32_t modeWord = 0;
    uint32_t seenPlaying = 0;
    // Within one play: the store is clear but for the band of a crawl at
    // this first field line and height (-1: not known clear), as long as
    // the board's count of the store's writes still reads crawlBandWrites
    // (a load by the application or by another process moves it on). Any
    // load of this process other than a crawl's strips and every cue
    // forget it too.
    int64_t crawlBand = -1;
    uint32_t crawlBandHeight = 0;
    uint32_t crawlBandWrites = 0;
};
// The cell of (board, channel); a channel other than 0 or 1 counts as 1.
GfxChannelState& GfxChannel(uint32_t board, uint32_t channel);
GfxChannelState& GfxChannel(const CBoardConnection* connection, uint32_t channel);
// Guards the holders and targets against the loader, worker and caller threads.
std::recursive_mutex& GfxLock();
// Every holder freed (the library unloads).
void FreeGfxStates();

const CNodeClass& GfxNodeClass();
CEffectChannels& GfxEffectChannels();

// The frame-store block's word 0 of the channel's half.
uint32_t ReadShownFrameStore(CBoardConnection& connection, uint32_t channel);
// The block with both halves {store, word1, column, row} and the channel's
// request word: 0, or -2 when the board refuses it.
int32_t WriteFrameStoreBlock(CBoardConnection& connection, uint32_t channel, uint32_t store, uint32_t word1 = 0,
                             uint32_t column = 0, uint32_t row = 0);
// The still load target: the store not on air.
void PrepareLoadTarget(CBoardConnection& connection, uint32_t channel);
// The display target flips; the mode word follows (255 without image).
void ToggleDisplayTarget(const CBoardConnection* connection, uint32_t channel, bool noImage);
// The graphics channel's frame stores erased (crawls).
void EraseGraphicsChannel(CBoardConnection& connection, uint32_t channel);
// The board's count of loads into the channel's store and erases of it,
// whoever made them (a crawl's strips not counted); 0 when it cannot be read.
uint32_t ReadStoreWrites(CBoardConnection& connection, uint32_t channel);
// The last-write time of a file; false when it cannot be opened or read.
bool GfxFileTime(const std::string& name, uint64_t* time);

class CGfxNode final : public CSparseNode {
public:
    CGfxNode() = default;
    explicit CGfxNode(uint32_t frame, uint32_t kind = kGfxNodeStill) : CSparseNode(frame), m_kind(kind) {}
    // One step: the image offset, the board offset v (P1 = v & 127, P2 = v >> 7) and the frame.
    void Set(uint32_t imageOffset, int32_t boardOffset, uint32_t frame);

    uint32_t Kind() const { return m_kind; }
    uint32_t ImageOffset() const { return m_imageOffset; }
    uint32_t Payload(uint32_t i) const { return i == 0 ? m_kind : i == 1 ? m_p1 : i == 2 ? m_p2 : 0; }

    const CNodeClass* NodeClass() const override { return &GfxNodeClass(); }
    uint32_t PayloadSize() const override { return 16; }
    void WritePayload(uint8_t* out) const override;
    // A still's last word is the channel's node mode word.
    void WriteSlot(CBoardConnection* connection, uint32_t index, uint32_t frame, bool last, uint8_t fieldFlags,
                   uint32_t channel, uint8_t slotFlag) const override;
    // Resets the channel and clears its seen-playing mark.
    void ResetChannel(CBoardConnection* connection, uint32_t channel) const override;
    // 0 until the channel was once seen in state 32 after its reset.
    uint32_t GetChannelPosition(CBoardConnection* connection, uint32_t channel, uint32_t* second) const override;

private:
    uint32_t m_kind = kGfxNodeStill;
    uint32_t m_imageOffset = 0;
    uint32_t m_p1 = 0, m_p2 = 0;
};

class CGfxEffectItem : public CEffectItemFiles {
public:
    CGfxEffectItem() { SetSingleArray(&m_nodes); }
    ~CGfxEffectItem() override;

    uint32_t GetType() const override { return ZAR_GFX_ITEM_TYPE; }
    CEffectItem** ActiveCell(CBoardConnection* connection, uint32_t channel) override;
    uint8_t GetSlotFlag() const override { return uint8_t(m_slotFlag); }
    // ZarGfxItemSetDVEFlag: the slot flag becomes 1 for 0, else 0.
    void SetDveFlag(uint32_t flag) { m_slotFlag = flag == 0 ? 1 : 0; }

    const CNodeArray<CGfxNode>& Nodes() const { return m_nodes; }
    const std::string& ImageName() const { return m_imageName; }
    uint64_t FileTime() const { return m_fileTime; }

protected:
    // The copy of CreateEmpty keeps the slot flag, the name and the file time.
    void CopyBaseInto(CGfxEffectItem& item) const;
    void SetImageName(const std::string& name);
    // The image-load record's common words, sent with LoadGraphicsImage.
    static int32_t SendLoad(CBoardConnection& connection, uint32_t selector, uint32_t channel, uint32_t atOnce,
                            const BITMAPINFOHEADER& header, uint32_t bottomUp, uint32_t format, uint32_t word32,
                            uint32_t word36, const void* pixels, uint32_t word68);

    CNodeArray<CGfxNode> m_nodes;
    uint32_t m_slotFlag = 1;
    uint64_t m_fileTime = 0;
    std::string m_imageName;
};

class CGfxEffectStillItem final : public CGfxEffectItem {
public:
    CGfxEffectStillItem() = default;
    // *result: 0; -2 for a record not readable, a source other than 0, 1,
    // 2, a file that is not a still of this board or a pattern that does
    // not render; -4 when the nodes cannot be made.
    CGfxEffectStillItem(int32_t* result, CBoardConnection* connection, const void* record);

    CEffectItem* CreateEmpty() const override;
    int32_t WriteImmediate(CBoardConnection* connection, const ZAR_EFFECT_FRAME& frame, CGenNode* node,
                           uint32_t arrayIndex, uint32_t channel) override;
    void TakeOver(CBoardConnection*, uint32_t, CEffectItem*) override { m_mask = 0; }
    void ReleaseChannel(CBoardConnection* connection, uint32_t channel, CEffectItem* following) override;
    void CueHook(ZAR_CUE_STATE* cueState, uint32_t channel) override;

    int32_t LoadForPlay(CBoardConnection* connection, uint32_t frameRef, uint32_t channel) override;
    // The image after next into the free store, while 'loadedNow' (a still with image) plays.
    int32_t PrepareLoadAfter(CBoardConnection* connection, CEffectItemFiles* loadedNow, uint32_t channel) override;
    void UnloadBefore(CBoardConnection* connection, uint32_t channel, CEffectItemFiles* next) override;
    void ShowFirst(CBoardConnection* connection, CEffectItemFiles* next, uint32_t channel) override;
    uint32_t LeadInCount() const override { return 256; }
    void LoadWhilePlaying(uint32_t shownFrom) override
    {
        m_whilePlaying = true;
        m_shownFrom = shownFrom;
    }
    bool ShowsFromLoadStore() const override { return true; }

    // 0, -1, -2 or -28 (the image is in that store already; nothing sent).
    int32_t LoadStillImage(CBoardConnection& connection, uint32_t channel, uint32_t target, uint32_t atOnce);

    uint32_t Source() const { return m_source; }
    bool NoImage() const { return m_source == kGfxSourceNone; }
    uint32_t LoadedMask() const { return m_mask; }
    // The stores' contents are unknown again (a new play: anything may
    // have written or erased them since the last one).
    void ForgetStores() { m_mask = 0; }
    // The image is in the target store as this item put it there: nothing
    // (this stream, the application or another process) wrote the store
    // since.
    bool HoldsImage(CBoardConnection& connection, uint32_t channel, uint32_t target) const;

private:
    uint32_t m_source = kGfxSourceNone;
    uint32_t m_pattern = 0, m_alphaMode = 0, m_colour = 0;
    uint32_t m_mask = 0;
    // The channel store's write count (any process's loads and erases)
    // just after this item's image went into each target: a set mask bit
    // holds only while the count stays there.
    uint32_t m_maskWrites[3] = {};
    bool m_whilePlaying = false;  // the next load comes while the channel plays
    uint32_t m_shownFrom = 0;     // the position word past which the board shows the still
};

class CGfxEffectStream final : public CEffectStreamFiles {
public:
    using CEffectStreamFiles::CEffectStreamFiles;
    ~CGfxEffectStream() override;

    ZarEffectKind Kind() const override { return ZarEffectKind::kGraphics; }
    CEffectChannels& Channels() const override { return GfxEffectChannels(); }
    bool TakesItem(const CPlayItem& item) const override
    {
        return dynamic_cast<const CGfxEffectItem*>(&item) != nullptr;
    }
    CGenNode* NextNode(CPosition& position, bool* entryChanged) const override;
    // The graphics play command: {0, channel, 1, 0 …}.
    void HaltChannel(CBoardConnection* connection, uint32_t channel) override;
    int32_t StartWorker(CBoardConnection* connection, const ZAR_CUE_STREAMS& request, uint32_t channel) override;
    int32_t RunOnce(CBoardConnection* connection, const ZAR_CUE_STREAMS& request, uint32_t channel) override;
    using CEffectStreamFiles::LoadItem;
    int32_t LoadItem(CBoardConnection* connection, uint32_t frameRef, uint32_t from, CEffectItemFiles* item,
                     const CGenNode* node, uint32_t channel) override;
    int32_t PreloadItem(CBoardConnection* connection, CEffectItemFiles* item, uint32_t channel) override;

protected:
    CFileLoaders& Loaders() const override;
    // The next content shares the stores with the picture on air: it goes
    // in only as the board reaches it.
    bool HandsOverAsShown() const override { return true; }
    void FeedNodes(CBoardConnection* connection, CPosition cursor, const CGenNode* lastNode, uint8_t fieldFlags,
                   bool* more, uint32_t channel) override;
    void OnWrap(CBoardConnection* connection, const CPosition& cursor, uint32_t channel) override;

private:
    // The cue's frame-store targets, before the start item loads: the load
    // target the store not on air; the display target that store when
    // play starts on a still, else the store on air.
    void PrepareTargets(CBoardConnection* connection, const ZAR_CUE_STREAMS& request, uint32_t channel);

    CEffectItemFiles* m_loadedNow[2] = {};
};

// The bitmap header of an image the graphics loader sends to the board.
BITMAPINFOHEADER GfxFrameHeader(uint32_t width, uint32_t height, uint32_t bits, uint32_t imageBytes);

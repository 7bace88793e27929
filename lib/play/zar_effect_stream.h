// Effect streams: the time line of one kind of effect, a list of effect
// items at field positions that the transport cues and plays beside the
// clip and audio streams. The kinds themselves (mixer, wipe, DVE, graphics,
// audio level, pan and equaliser, ...) derive from this base.
//
// The base keeps the list by the play-stream rules (sorted by position, one
// reference an entry, no two items in one frame), and adds what every kind
// shares: every item carries the same number of node arrays, the list is
// not changed while a channel of the stream plays, the node of an array in
// force at a frame, one frame shown at once, and the cue. Feeding the nodes
// to the board while a cue plays (the worker, the channel's busy state, the
// halt) belongs to the kinds.
#pragma once

#include <atomic>
#include <cstdint>

#include "include/zarply.h"
#include "platform/win32/win32.h"
#include "zar_effect_item.h"
#include "zar_play_item.h"

class CBoardConnection;

// Which slot of a cue or scrub request a stream may stand in.
enum class ZarEffectKind : uint32_t {
    kNone,
    kGraphics,
    kDve,
    kWipe,
    kMixer,
    kMasterFade,
    kProcAmp,
    kAudioLevel,
    kAudioPan,
    kAudioEq,
    kPreviewBus,
    kM2Route,
};

// The transport's cue state: 17 words the effect items' cue hooks fill.
struct ZAR_CUE_STATE {
    uint32_t words[17];
};
static_assert(sizeof(ZAR_CUE_STATE) == 68);

// One position shown at once: the field and which field of it.
struct ZAR_EFFECT_FRAME {
    uint32_t field;
    uint32_t fieldKind;  // ZAR_SHOW_...
};
enum : uint32_t {
    ZAR_SHOW_BOTH_FIELDS = 0,  // shown as the frame's first field
    ZAR_SHOW_FIRST_FIELD = 1,
    ZAR_SHOW_SECOND_FIELD = 2,
};
static_assert(sizeof(ZAR_EFFECT_FRAME) == 8);

// Which node of an array a search at a frame gives.
enum class ZarNodeSearch : uint32_t {
    kInForceOrFirst = 0,  // the node in force; before every node: the first node
    kInForce = 1,         // the node in force; before every node: none
    kNext = 2,            // the first node at or after the frame; after every node: the last
    kExact = 3,           // a node at exactly the frame, else none
};

// A stream's cursor on one node array: the node and the entry whose item
// holds it (both null: none).
struct CPosition {
    CGenNode* node = nullptr;
    const CPlayStream::Entry* entry = nullptr;
    uint32_t arrayIndex = 0;

    CEffectItem* Item() const { return entry ? static_cast<CEffectItem*>(entry->item) : nullptr; }
    // The node's field on the stream's time line.
    uint32_t StreamFrame() const { return entry->position + node->Frame(); }
};

// Where a cue starts an array: the cursors at the out point (its last
// node), the in point and the start position.
struct ZAR_CUE_CURSORS {
    CPosition end;
    CPosition in;
    CPosition start;
    bool startFellBack;  // nothing in force at the start: the cue starts at the in point
};

class CEffectStream : public CPlayStream {
public:
    explicit CEffectStream(CBoardConnection* connection) : CPlayStream(connection) {}

    virtual ZarEffectKind Kind() const = 0;
    bool TakesItem(const CPlayItem& item) const override { return dynamic_cast<const CEffectItem*>(&item) != nullptr; }

    // The stream query record: the item's position, its first field on the
    // stream and its end there. -1 on an empty stream (the stream-wide
    // fields zeroed), ZAR_E_BAD_HANDLE for an item not on this stream.
    int32_t Query(ZAR_STREAM_QUERY* query) override;
    // ZAR_E_BAD_ARGUMENT for an index past the list, the stream-wide fields
    // filled.
    int32_t QueryByIndex(ZAR_STREAM_QUERY* query) override;

    // 0; ZAR_E_ITEM_ON_STREAM for an item on a stream already;
    // ZAR_E_BAD_ARGUMENT for an item whose array count is not the stream's
    // (taken from its first item); -1 for an item of another class, one
    // that would share a frame with an entry, or while a channel plays.
    virtual int32_t InsertItem(CEffectItem* item, uint32_t position);
    // False while any channel of the stream plays, or for an item not on
    // this stream; the list is then unchanged.
    bool RemoveItem(CEffectItem* item);
    // False while any channel plays, for an item not on this stream, or
    // when the new place is taken (the item then stays where it was).
    bool RepositionItem(CEffectItem* item, uint32_t position);
    // The entry of an item on this stream, or null.
    const Entry* FindEntry(const CEffectItem* item) const;

    // The node of array 'arrayIndex' a search at a stream frame gives.
    virtual CPosition FindPosition(uint32_t frame, uint32_t arrayIndex, ZarNodeSearch search) const;
    // The node after the cursor's: the next one of its item's array, else
    // the first node of the next entry whose array is not empty; the cursor
    // then names that node (none after the last). entryChanged: it moved to
    // another entry.
    virtual CGenNode* NextNode(CPosition& position, bool* entryChanged) const;
    // The cursors a cue of the request starts the array with.
    ZAR_CUE_CURSORS CueCursors(const ZAR_CUE_STREAMS& request, uint32_t arrayIndex) const;

    // Writes, at once, the setting in force at one frame to the channel.
    // 0; -1 while the channel plays or a list change runs; -2 for a field
    // kind other than 0, 1, 2; else the first failing item write's result.
    virtual int32_t ShowFrame(CBoardConnection* connection, const ZAR_EFFECT_FRAME& frame, uint32_t channel);
    // Prepares the stream's play from a cue request (kind 1: a render cue):
    // modes 1 and 5 show the start and start the worker, mode 2 feeds one
    // pass on the calling thread. 0 for an empty stream; -1 while the
    // channel plays; -2 for another mode; else the worker's start result.
    virtual int32_t Cue(CBoardConnection* connection, const ZAR_CUE_STREAMS& request, ZAR_CUE_STATE* cueState,
                        uint32_t kind, uint32_t channel);
    // Signalled when the stream's play on the channel has ended; null when
    // nothing plays.
    virtual HANDLE WorkerEvent(uint32_t channel) const = 0;

    // ---- what the kinds give: the worker and their channels ----
    // A kind without a worker (none is built on this base alone) refuses to
    // play: its cue fails with ZAR_E_DRIVER, and no channel of it is busy.
    virtual int32_t StartWorker(CBoardConnection*, const ZAR_CUE_STREAMS&, uint32_t /*channel*/) { return ZAR_E_DRIVER; }
    // One pass of the worker on the calling thread.
    virtual int32_t RunOnce(CBoardConnection*, const ZAR_CUE_STREAMS&, uint32_t /*channel*/) { return ZAR_E_DRIVER; }
    // Nodes are queued or a loader runs on the channel.
    virtual bool IsChannelBusy(uint32_t /*channel*/) const { return false; }
    virtual uint32_t GetChannelCount() const { return 1; }
    // Stops the channel's module.
    virtual void HaltChannel(CBoardConnection*, uint32_t /*channel*/) {}
    // Stops the file loader of a file-based kind.
    virtual void StopLoader(uint32_t /*channel*/) {}

    uint32_t ArrayCount() const { return m_arrayCount; }
    uint32_t Mode() const { return m_mode; }
    bool Looping() const { return m_loop; }
    bool Busy() const { return m_busy.load() != 0; }

protected:
    static CEffectItem* ItemOf(const Entry& entry) { return static_cast<CEffectItem*>(entry.item); }
    // The entry in force at a field: the last one at or before it, the
    // first one when the field comes before every entry (list not empty).
    const Entry& EntryInForce(uint32_t field) const;
    // Some channel plays (file-based kinds stop their loaders first when asked).
    bool AnyChannelBusy(bool stopLoaders);

    std::atomic<uint32_t> m_busy{0};  // a list change or a cue runs
    uint32_t m_mode = 0;              // of the last cue
    uint32_t m_arrayCount = 0;
    bool m_loop = false;

private:
    // Holds the busy flag for a scope (scopes nest: a reposition removes and inserts).
    class BusyScope {
    public:
        explicit BusyScope(std::atomic<uint32_t>& busy) : m_busy(busy), m_before(busy.exchange(1)) {}
        ~BusyScope() { m_busy = m_before; }
        BusyScope(const BusyScope&) = delete;
        BusyScope& operator=(const BusyScope&) = delete;

    private:
        std::atomic<uint32_t>& m_busy;
        uint32_t m_before;
    };
};

// The body of the stream-entry exports of every effect family: the block
// {stream, item, position}, the stream of the family's kind and an item it
// takes (else ZAR_E_BAD_HANDLE); insert gives the stream's result, remove
// and reposition 0 or -1.
enum class ZarStreamEntryOp : uint32_t { kInsert, kRemove, kReposition };
int32_t PlyEffectStreamEntry(const ZAR_STREAM_ITEM& entry, ZarEffectKind kind, ZarStreamEntryOp op);

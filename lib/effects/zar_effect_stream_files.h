// File-loading effect streams: the node-fed streams whose items take their
// content from files (wipe patterns, graphics) that must be in board memory
// before the item plays. Two things are added to the node worker:
//
// - a loader thread per stream class, board and channel that shows a frame
//   (ShowFrame) off the caller's thread: requests queue there, the newest
//   replacing one not yet taken (its stream reference dropped), and the
//   stream is kept alive while its request waits;
// - a load scheduler the worker runs after each feeding pass: it loads the
//   next entry's content once the current one has played, and posts packet
//   6 when a load finished after its item should have started, 7 when it
//   failed.
//
// The families (wipe, graphics) give their loader table, their items' file
// slots (CEffectItemFiles) and what a class adds to the node worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "zar_effect_stream_nodes.h"

// Exception packets of the load scheduler.
inline constexpr uint32_t ZAR_EFFECT_LOAD_LATE = 6;
inline constexpr uint32_t ZAR_EFFECT_LOAD_FAILED = 7;
// A loader that does not end in time.
inline constexpr int32_t ZAR_E_LOADER_BUSY = -26;
// An item's load that the board did not take (not a failure of the play).
inline constexpr int32_t ZAR_E_NOT_TAKEN = -28;

// The items of the file-loading streams: their content slots.
class CEffectItemFiles : public CEffectItem {
public:
    using CEffectItem::CEffectItem;

    // The file the item takes its content from; empty for none.
    const std::string& FileName() const { return m_fileName; }
    bool HasFile() const { return !m_fileName.empty(); }

    // Loads the content for a play that reaches the item at its own field
    // 'from' (0 at its start; later for a cue, an in point or a late load
    // inside it): what the board shows from there on; 0 when loaded,
    // ZAR_E_NOT_TAKEN when the board did not take it, else a failure.
    virtual int32_t LoadForPlay(CBoardConnection*, uint32_t /*from*/, uint32_t /*channel*/) { return 0; }
    // Gets ready for a later load (reads the file, sends nothing).
    virtual int32_t PrepareLoad(CBoardConnection*, uint32_t /*channel*/) { return 0; }
    // Told the fields elapsed since its last call while it plays.
    virtual int32_t Advance(CBoardConnection*, uint32_t /*fields*/, uint32_t /*channel*/) { return 0; }
    // The item's content leaves the board (unless kept for the next load).
    virtual void UnloadContent(CBoardConnection*, uint32_t /*channel*/, bool /*keep*/) {}
    // The first item of a play was loaded; 'next' is the one after it.
    virtual void ShowFirst(CBoardConnection*, CEffectItemFiles* /*next*/, uint32_t /*channel*/) {}
    // Gets ready for a later load while 'loadedNow' is the item loaded.
    virtual int32_t PrepareLoadAfter(CBoardConnection* connection, CEffectItemFiles* /*loadedNow*/, uint32_t channel)
    {
        return PrepareLoad(connection, channel);
    }
    // The stream moves past the item; 'next' (may be null) is loaded after it.
    virtual void UnloadBefore(CBoardConnection* connection, uint32_t channel, CEffectItemFiles* /*next*/)
    {
        UnloadContent(connection, channel, false);
    }
    // A looped play is about to wrap from the item's field 'last' (the
    // pass's last one) back to its field 'from': content the next pass
    // shows first goes in ahead of the wrap wherever the rest of this pass
    // does not show there, so the next LoadForPlay has only the rest to do.
    virtual void PrepareNewPass(CBoardConnection*, uint32_t /*from*/, uint32_t /*last*/, uint32_t /*channel*/) {}
    // A play starts afresh: nothing prepared for a wrap holds.
    virtual void CancelNewPass() {}
    // A looped play is cued past the in point inside the item, which opens
    // each pass: the content the first pass after the wrap shows from its
    // field 'from' goes in now, while nothing plays, as a play cued at the
    // in point has it in place when it wraps.
    virtual void PreparePassStart(CBoardConnection*, uint32_t /*from*/, uint32_t /*channel*/) {}
    // The next LoadForPlay comes from a load pass while the channel plays
    // (the item reached from the one before it, or a loop's new pass), not
    // from a cue: the board places the picture from the item's nodes, so
    // the load must not move what it shows. The board has taken the item's
    // first node once the channel's position word passes 'shownFrom'.
    virtual void LoadWhilePlaying(uint32_t /*shownFrom*/) {}
    // The item shows from the store the next load of the stream writes
    // (a still: double-buffered stores), so nothing may be loaded ahead
    // until the board has moved past it.
    virtual bool ShowsFromLoadStore() const { return false; }
    // Fields the item is advanced by once loaded, to load ahead of its play.
    virtual uint32_t LeadInCount() const { return 0; }
    // Fields the channel's position word runs ahead of the item's node on
    // air: the word names the field the board takes next, and a node timed
    // by the slot flag goes on air two fields after its own.
    uint32_t FieldsBehindPosition() const { return 1 + (GetSlotFlag() == 1 ? 2 : 0); }
    // The item streams content while it plays, so the load scheduler keeps
    // advancing it even with no entry after it.
    virtual bool AdvancesWhilePlaying() const { return false; }

protected:
    void RegisterFile(std::string name) { m_fileName = std::move(name); }

private:
    std::string m_fileName;
};

class CEffectStreamFiles;

// One loader of a class, board and channel: the request waiting, its
// thread and events. Guarded by 'lock'.
struct CFileLoader {
    CFileLoader();
    ~CFileLoader();
    CFileLoader(const CFileLoader&) = delete;
    CFileLoader& operator=(const CFileLoader&) = delete;

    CBoardConnection* connection = nullptr;
    ZAR_EFFECT_FRAME request{};
    uint32_t channel = 0;
    HANDLE thread = nullptr;
    HANDLE left = nullptr;  // set once the thread has left the library's code
    DWORD threadId = 0;
    std::atomic<uint32_t> running{0};  // from the thread's creation until it has closed its events
    CRITICAL_SECTION lock;
    HANDLE requestEvent = nullptr;     // manual reset
    HANDLE quitEvent = nullptr;        // manual reset
    CEffectStreamFiles* pending = nullptr;  // holds one reference until its request has run
    std::atomic<uint32_t> releasing{0};     // the loader thread drops a stream reference
};

// The loaders of one stream class: boards x channels a board.
class CFileLoaders {
public:
    explicit CFileLoaders(uint32_t channelsPerBoard);
    // Null out of range.
    CFileLoader* At(uint32_t board, uint32_t channel);
    uint32_t Count() const;
    CFileLoader* AtIndex(uint32_t index);

private:
    uint32_t m_channelsPerBoard;
    std::unique_ptr<CFileLoader[]> m_loaders;
};

// Tells a loader to end and waits for it at most 'ms': 0 once it has
// ended or none ran, ZAR_E_LOADER_BUSY when it still runs. On the loader's
// own thread (a stream it drops stops its loader) it is only told.
int32_t StopFileLoader(CFileLoader& loader, DWORD ms);
// Every class's loaders told to end, as the library unloads.
void StopFileLoadersAtUnload();
// The locks of every class's loaders that no longer run made again. A
// lock's wait event, made as it is first contended, is a handle of the
// process it was made in; for a test program, whose machine (and with it
// the process's handles) is replaced under the library, once the loaders
// were told to end and the library's threads are gone.
void ResetFileLoaderLocks();

class CEffectStreamFiles : public CEffectStreamNodes {
public:
    static constexpr DWORD kStopWait = 5000;  // ms a loader is given to end

    using CEffectStreamNodes::CEffectStreamNodes;
    ~CEffectStreamFiles() override;

    // Queues the frame to the channel's loader: 0; -1 while a worker plays
    // the channel; 0 at once for an empty list.
    int32_t ShowFrame(CBoardConnection* connection, const ZAR_EFFECT_FRAME& frame, uint32_t channel) override;
    // Stops every channel's loader first: ZAR_E_LOADER_BUSY when one does
    // not end; else as the base.
    int32_t InsertItem(CEffectItem* item, uint32_t position) override;
    // A worker plays the channel, or (for any thread but the loader's own)
    // its loader runs.
    bool IsChannelBusy(uint32_t channel) const override;
    // 1 while a worker plays, 2 while the loader runs, else 0.
    int32_t ChannelBusyState(uint32_t channel) const;
    void StopLoader(uint32_t channel) override { StopLoaderWithin(channel, m_stopWait); }
    // 0 once the loader has ended (or none ran); ZAR_E_LOADER_BUSY when it
    // did not end within 'ms'. On the loader's own thread it is only told
    // to end.
    int32_t StopLoaderWithin(uint32_t channel, DWORD ms);
    void SetStopWait(DWORD ms) { m_stopWait = ms; }

    // As the base, then: a frame at or past the end of the entry found
    // (its position + its item's length) moves the cursor to the first node
    // of the next entry's array; past the last entry the cue's searches
    // (kInForceOrFirst) keep the entry, so a play running past the items
    // still ends on their last node, and the others find none: a file
    // item shows nothing once it has ended.
    CPosition FindPosition(uint32_t frame, uint32_t arrayIndex, ZarNodeSearch search) const override;

    // Stops the channel's loader first (ZAR_E_LOADER_BUSY when it does not
    // end): a loader left from a shown frame would hold the channel busy.
    int32_t Cue(CBoardConnection* connection, const ZAR_CUE_STREAMS& request, ZAR_CUE_STATE* cueState, uint32_t kind,
                uint32_t channel) override;
    int32_t StartWorker(CBoardConnection* connection, const ZAR_CUE_STREAMS& request, uint32_t channel) override;
    int32_t RunOnce(CBoardConnection* connection, const ZAR_CUE_STREAMS& request, uint32_t channel) override;

    // Loads an item's content for a play that reaches it at its own field
    // 'from' (see LoadForPlay): packet 6 when the channel's position is
    // already past frameRef, the item's start (+2 for items timed by their
    // slot flag); ZAR_E_NOT_TAKEN counts as loaded.
    virtual int32_t LoadItem(CBoardConnection* connection, uint32_t frameRef, uint32_t from, CEffectItemFiles* item,
                             const CGenNode* node, uint32_t channel);
    // From the item's start.
    int32_t LoadItem(CBoardConnection* connection, uint32_t frameRef, CEffectItemFiles* item, const CGenNode* node,
                     uint32_t channel)
    {
        return LoadItem(connection, frameRef, 0, item, node, channel);
    }
    virtual int32_t PreloadItem(CBoardConnection* connection, CEffectItemFiles* item, uint32_t channel);
    // The class's loader of a channel on this stream's board.
    CFileLoader* GetLoader(uint32_t channel) const;

protected:
    virtual CFileLoaders& Loaders() const = 0;
    bool LoadPass(CBoardConnection* connection, uint32_t channel) override;
    void Unload(CBoardConnection* connection, const CPosition& position, uint32_t channel) override;
    // Posts a load packet {kind, position, stream id, channel, board}.
    void PostLoadPacket(CBoardConnection* connection, uint32_t kind, uint32_t position, uint32_t channel);
    // The entry in force at the start, loaded before the channel plays.
    int32_t LoadStart(CBoardConnection* connection, const ZAR_CUE_STREAMS& request, uint32_t channel);

private:
    static DWORD WINAPI LoaderEntry(LPVOID parameter);
    static void RunLoader(CFileLoader& loader);
    static void DropStream(CFileLoader& loader, CEffectStreamFiles* stream);
    // Where the load scheduler stands: the entry whose content is loaded,
    // the play's range, and the channel's loop pass when last looked at.
    struct WrapTaking {
        bool carried = false;
        uint64_t position = 0;  // the position word then
        uint64_t count = 0;     // the same in this pass's count, run on past its end
        uint32_t queued = 0;
    };
    struct LoadCursor {
        bool active = false;
        size_t entry = 0;
        uint32_t lastPosition = 0;
        uint32_t in = 0;
        uint32_t out = 0xFFFFFFFF;
        bool passSeen = false;
        uint32_t pass = 0;
        bool passPrepared = false;  // the wrap's content went in ahead
        bool passChanged = false;   // the board wrapped; the new pass's first entry is not yet loaded
        // The preload of the entry after next, held back until the board
        // shows the entry loaded now: it goes into the store the entry before
        // is shown from until then.
        size_t preload = SIZE_MAX;
        uint32_t preloadAt = 0;     // the position word from which it may go
        bool preloadAfterWrap = false;  // and the pass must change first
        uint32_t preloadPass = 0;
        uint64_t handOverAt = 0;    // the position word of the next hand-over, as last worked out
        uint32_t quickLooks = 0;    // passes made sooner than the pace for it
        bool positionSeen = false;  // the channel has once reported where it plays
        size_t wrapFor = SIZE_MAX;  // the entry whose hand-over near the wrap 'wrap' holds
        WrapTaking wrap;
        // Where the board took this pass's first node, when nodes queued
        // at the wrap held it behind its own timing, or the position after
        // its first when its count leaves that one out; UINT64_MAX otherwise.
        uint64_t passTaken = UINT64_MAX;
        // The position whose node in force the board took first in the pass.
        uint64_t takenFrom = 0;
    };
    // Where each pass ends: the out point, or the last entry's end.
    uint64_t PassEnd(const LoadCursor& cursor) const;
    // The entry that opens each pass: the one in force at the in point.
    size_t PassFirstEntry(const LoadCursor& cursor) const;
    // Where the board takes an entry's first node near a wrap (the next
    // pass's first node when the entry is not in this pass): in this pass's count or, carried,
    // in the next pass's; and how many fields that is behind the node's own
    // timing.
    WrapTaking WrapHandOver(size_t nextEntry, bool nextInPass, const LoadCursor& cursor) const;
    // Where the board takes an entry's first node in a pass whose first
    // node it took late (the nodes queued at the wrap): the nodes behind it
    // follow one a field until a gap between their fields lets them catch
    // up. UINT64_MAX when the pass's first node was on time or the entry
    // is not in the pass.
    uint64_t TakenInPass(size_t entry, const LoadCursor& cursor) const;
    // The position after 'first' when the board's count of a self-timed
    // play leaves it out: the count keeps odd positions on one field
    // parity, and a play that starts at an odd position (its first field
    // is always of parity 1), or wraps to an odd in point at an even out
    // point, goes on two positions later. The board still takes one node
    // a field, so its nodes come a field behind their positions until a
    // gap between them. UINT64_MAX when the count runs on.
    uint64_t PositionLeftOut(const ZAR_CUE_STREAMS& request, uint64_t first, bool wrap) const;
    // Calls visit(entry, field, late, firstOfEntry) for each node the board
    // plays in the pass, in order, from the one in force at the in point;
    // stops where visit answers true, and says whether it did.
    template <typename Visit>
    bool VisitPassNodes(const LoadCursor& cursor, Visit&& visit) const;
    // Whether the hand-over follows what the board shows: the next entry's
    // content goes in once both entries' node timings let the board reach
    // it (after a wrap too), an entry queued behind late nodes is told the
    // fields as it shows them, and the preload of the entry after next waits
    // until the entry loaded now is shown (it may go where the entry before
    // is shown from). Else the hand-over goes by the loaded entry's end
    // alone and preloads at once.
    virtual bool HandsOverAsShown() const { return false; }
    // Sooner than the feeding pace while the channel has not yet reported
    // where it plays and a hand-over is due within a few fields of the cue.
    DWORD NextPassIn(uint32_t channel, DWORD pace) override;
    // One look of the load scheduler: at most one hand-over.
    bool LoadOnePass(CBoardConnection* connection, uint32_t channel);
    // Runs the preload held back in the cursor.
    void RunPreload(CBoardConnection* connection, LoadCursor& cursor, uint32_t channel);
    static CEffectItemFiles* FileItem(const Entry& entry);
    // The entry's own field at a stream position: 0 up to its start, at
    // most its length.
    static uint32_t FieldInto(const Entry& entry, uint32_t position);

    LoadCursor m_load[2];
    DWORD m_stopWait = kStopWait;
};

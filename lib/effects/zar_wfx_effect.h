// Dissolves and wipes: the mix-effects record's board form, the upload of
// a wipe pattern into the board's mixer, the mix-effects item (one node a
// frame on the wipe channel 401) and the wipe stream that plays it,
// loading each item's wipe-pattern file before the item plays.
//
// A board holds one wipe pattern at a time: the library keeps, a board,
// the wipe file last loaded (reloaded only when another file is asked for
// or the file changed on disk), the board's upload counter, and the item
// active on each of the two mixer channel cells. All of it is freed when
// the library unloads.
#pragma once

#include <cstdint>
#include <string>

#include "lib/effects/zar_effect_channels.h"
#include "zar_effect_stream_files.h"
#include "zar_wfx_file.h"

class CBoardConnection;

// ZAR_MIX_EFFECTS: nine signed words.
struct ZAR_MIX_EFFECTS_RECORD {
    int32_t Kind;       // 0 dissolve, 1 wipe from a file, 2 wipe (reversed), 3 dissolve through a colour
    int32_t Level;      // kinds 0 and 3: the low byte
    int32_t Position;   // 0 … 4,095
    int32_t Softness;   // 0 … 2,047
    int32_t Sharpness;  // 0 … 127
    int32_t RouteA;     // ≤ 4
    int32_t RouteB;     // ≤ 4
    int32_t Border;     // ≤ 5, 0 none
    int32_t Colour;     // 0x00BBGGRR
};
static_assert(sizeof(ZAR_MIX_EFFECTS_RECORD) == 36);

// The mix-effects item's creation record (20 bytes).
struct ZAR_MIX_EFFECTS_ITEM_RECORD {
    uint32_t Records;     // address of ZAR_MIX_EFFECTS_RECORD[]
    uint32_t PerRecord;   // non-zero: a node a record; 0: interpolate between the first two
    uint32_t Path;        // address of the wipe file's path (kind 1)
    uint32_t Count;       // frames, at least 1
    uint32_t Handle;      // written by the library, 0xFFFFFFFF on failure
};
static_assert(sizeof(ZAR_MIX_EFFECTS_ITEM_RECORD) == 20);

inline constexpr uint32_t ZAR_WIPE_STREAM_ID = 4;
inline constexpr uint32_t ZAR_WFX_PACKED_BYTES = 9;

// Packs a record into its 9-byte board form in place (bytes a kind does
// not set keep their values). ZAR_E_BAD_ARGUMENT for a record not
// writable at 36 bytes or a field out of range.
int32_t PackMixEffectsRecord(const void* record, uint8_t (&packed)[ZAR_WFX_PACKED_BYTES]);

// Uploads the loaded pattern (its first three bytes become 0x00, 0x00,
// 0xA5) with the board's kind-1 transfer: 0 and the board's new counter
// in *counter; ZAR_E_NOT_TAKEN when the counter came back unchanged;
// -1 for a pattern shorter than the board's frame; -2 without a file.
int32_t UploadWipePattern(CBoardConnection& connection, CWfxFile* file, uint32_t* counter);
// The body of ZarMixLoadWipeFile, with the library's counter of the board.
int32_t MixLoadWipeFile(CBoardConnection& connection, const char* path);

// The wipe file mode of a board: 1 at 525 lines, 2 at 625.
uint32_t WfxModeOf(const CBoardConnection& connection);
// Every board's wipe state freed (the library unloads).
void FreeWipeStates();
// The board's upload counter of the wipe items (tests).
uint32_t WipeUploadCounter(uint32_t board);

const CNodeClass& WfxNodeClass();
CEffectChannels& WipeEffectChannels();

class CWfxNode final : public CGenNode {
public:
    CWfxNode() = default;
    CWfxNode(uint32_t frame, const uint8_t (&packed)[ZAR_WFX_PACKED_BYTES]);
    const uint8_t* Packed() const { return m_packed; }
    uint8_t* Packed() { return m_packed; }
    const CNodeClass* NodeClass() const override { return &WfxNodeClass(); }
    uint32_t PayloadSize() const override { return ZAR_WFX_PACKED_BYTES; }
    void WritePayload(uint8_t* out) const override;

private:
    uint8_t m_packed[ZAR_WFX_PACKED_BYTES] = {};
};

class CWfxEffectItem final : public CEffectItemFiles {
public:
    CWfxEffectItem() { SetSingleArray(&m_nodes); }
    // *result: 0; -2 for a record not readable, a count of 0 or a record
    // refused by the packer; -1 for records of two kinds, an unknown kind
    // or a wipe file that does not load; -4 when the nodes cannot be made.
    CWfxEffectItem(int32_t* result, CBoardConnection* connection, const ZAR_MIX_EFFECTS_ITEM_RECORD& record);
    ~CWfxEffectItem() override;

    uint32_t GetType() const override { return 106; }
    CEffectItem* CreateEmpty() const override;
    // A wipe item holds a node every frame: a node's place in the array is
    // its frame, and a sub-range's copies count from the range's start.
    CGenNode* FindNode(uint32_t frame, CNodeArrayBase& array) const override;
    int32_t WriteImmediate(CBoardConnection* connection, const ZAR_EFFECT_FRAME& frame, CGenNode* node,
                           uint32_t arrayIndex, uint32_t channel) override;
    CGenNode* NodeAtFrame(uint32_t frame, uint32_t entryPosition, uint32_t arrayIndex) const override;
    // Loads the wipe for the board if needed and uploads it.
    void TakeOver(CBoardConnection* connection, uint32_t channel, CEffectItem* previous) override;
    CEffectItem** ActiveCell(CBoardConnection* connection, uint32_t channel) override;
    void LockActiveCells() override;
    void UnlockActiveCells() override;
    // Cue-state word 4: the first node's routes and border byte; word 9: a wipe stands at the start.
    void CueHook(ZAR_CUE_STATE* cueState, uint32_t channel) override;

    int32_t LoadForPlay(CBoardConnection* connection, uint32_t frameRef, uint32_t channel) override;
    int32_t PrepareLoad(CBoardConnection* connection, uint32_t channel) override;
    void UnloadContent(CBoardConnection* connection, uint32_t channel, bool keep) override;

    // Rewrites every node's routes and border (ZarMixEffectsItemSetVideoRoute).
    void SetVideoRoute(uint32_t routeA, uint32_t routeB, uint32_t border);
    const std::string& WipeName() const { return m_wipeName; }
    const CNodeArray<CWfxNode>& Nodes() const { return m_nodes; }

private:
    // 1 when the board holds this item's wipe (loading it if needed), 0
    // when it could not be loaded; 0 without a file too.
    int32_t EnsureLoaded(CBoardConnection& connection);
    int32_t Upload(CBoardConnection& connection);

    std::string m_wipeName;
    CNodeArray<CWfxNode> m_nodes;
};

class CWfxEffectStream final : public CEffectStreamFiles {
public:
    using CEffectStreamFiles::CEffectStreamFiles;
    ZarEffectKind Kind() const override { return ZarEffectKind::kWipe; }
    CEffectChannels& Channels() const override { return WipeEffectChannels(); }
    bool TakesItem(const CPlayItem& item) const override
    {
        return dynamic_cast<const CWfxEffectItem*>(&item) != nullptr;
    }
    // Items with a file show through the loader; the others at once.
    int32_t ShowFrame(CBoardConnection* connection, const ZAR_EFFECT_FRAME& frame, uint32_t channel) override;
    // A zeroed mixer play command.
    void HaltChannel(CBoardConnection* connection, uint32_t channel) override;

protected:
    CFileLoaders& Loaders() const override;
};

// Mix effects: the record packer, the wipe upload, the boards' wipe state,
// the mix-effects item and the wipe stream.

#include "zar_wfx_effect.h"

#include <algorithm>
#include <atomic>
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include "include/zardll.h"
#include "include/zarkd.h"
#include "lib/core/zar_kept_until_unload.h"
#include "zar_color_space.h"
#include "zar_connection.h"

namespace {

constexpr uint32_t kWipeChannel = 401;
constexpr uint32_t kWipeLineBytes = 1440;
constexpr uint32_t kScrubWipeUnit = 1;
constexpr uint32_t kCueStateWipeRoutes = 4;
constexpr uint32_t kCueStateWipe = 9;

// What the library keeps for the wipe items of one board.
struct WipeState {
    std::unique_ptr<CWfxFile> file;  // the wipe last loaded
    // Lowered before each new load and upload; UploadWipePattern replaces it with the value the
    // board returns.
    uint32_t counter = 0;            // the board's upload counter of the items
    CEffectItem* active[2] = {};     // the item active on mixer channel cell 0 and 1
};

// The wipe states' lock: the platform's recursive lock, so that a change
// of the item current on a cell holds it across the new item's upload (taken
// again inside), and a thread waiting for it waits on the machine.
class WipeMutex {
public:
    WipeMutex() { InitializeCriticalSection(&m_section); }
    ~WipeMutex() { DeleteCriticalSection(&m_section); }
    WipeMutex(const WipeMutex&) = delete;
    WipeMutex& operator=(const WipeMutex&) = delete;
    void lock() { EnterCriticalSection(&m_section); }
    void unlock() { LeaveCriticalSection(&m_section); }

private:
    CRITICAL_SECTION m_section;
};

WipeMutex& WipeLock()
{
    // The lock is allocated once and kept until the library unloads, so it outlives the process's
    // other statics.
    static auto* lock = KeptUntilUnload(new WipeMutex);
    return *lock;
}
// Kept until the library unloads (emptied by FreeWipeStates, then freed),
// not destroyed with the process's statics: a worker may still be ending
// then.
std::atomic<bool> g_wipeStatesMade{false};
WipeState* WipeStates()
{
    static auto* states = [] {
        auto* made = KeptUntilUnload(new std::array<WipeState, ZAR_DLL_MAX_BOARDS>);
        // The flag is set only after the array exists, so a destructor that sees it set can take
        // the lock and touch the states.
        g_wipeStatesMade.store(true);
        return made;
    }();
    return states->data();
}
// The counter of ZarMixLoadWipeFile, a board.
uint32_t g_libraryCounter[ZAR_DLL_MAX_BOARDS] = {};

uint32_t BoardOf(const CBoardConnection* connection)
{
    // A null connection or an out-of-range board number maps to board 0.
    return connection && connection->m_board < ZAR_DLL_MAX_BOARDS ? connection->m_board : 0;
}

// trunc(value + 0.5): the interpolation's rounding.
int32_t Round(double value) { return int32_t(std::trunc(value + 0.5)); }

}  // namespace

// ---- The packer and the upload ----

int32_t PackMixEffectsRecord(const void* record, uint8_t (&packed)[ZAR_WFX_PACKED_BYTES])
{
    // The record must be writable as well as readable; a null record or a failed check gives
    // ZAR_E_BAD_ARGUMENT before anything is packed.
    if (!record || IsBadWritePtr(const_cast<void*>(record), sizeof(ZAR_MIX_EFFECTS_RECORD))) return ZAR_E_BAD_ARGUMENT;
    ZAR_MIX_EFFECTS_RECORD r;
    std::memcpy(&r, record, sizeof r);
    // Fields outside their ranges are refused with nothing written to packed.
    if (r.Kind < 0 || r.Kind > 3 || r.Position < 0 || r.Position > 4095 || r.Softness < 0 || r.Softness > 2047 ||
        r.Sharpness < 0 || r.Sharpness > 127 || r.RouteA > 4 || r.RouteB > 4 || r.Border > 5)
        return ZAR_E_BAD_ARGUMENT;
    const int32_t w = r.Sharpness < 2 ? 1 : r.Sharpness;
    const double f = (4095.0 - r.Position) / 4095.0;
    const double g = 2048.0 / (128 - w);
    // Worked case: Sharpness 64 gives w 64 and g 32. At Position 4095, f is 0, so lo is −32 and hi
    // is 0; at Position 0, f is 1, so lo is 2047 and hi is 2079.
    int32_t lo = int32_t(std::trunc((r.Softness + 2047 + g) * f - g)) - r.Softness;
    int32_t hi = lo + r.Softness + int32_t(std::trunc(g));
    // lo is clamped to the signed 12-bit range and hi only capped at 4095, so hi keeps any
    // negative value.
    lo = std::clamp(lo, -2048, 2047);
    hi = std::min(hi, 4095);
    if (r.Kind == 1 || r.Kind == 2) {
        // packed is read as well as written: bits not set here keep their earlier contents. Bit 0
        // of byte 7 records nonzero softness, and bit 1 is cleared.
        packed[7] = uint8_t((packed[7] & ~0x03) | (r.Softness != 0 ? 1 : 0));
        packed[0] = uint8_t(lo >> 4);
        packed[1] = uint8_t(hi >> 4);
        // Bytes 0 and 1 hold the high eight bits of lo and hi, and byte 2 their low nibbles: lo
        // −32 gives 0xFE in byte 0 and 0 in the low nibble.
        packed[2] = uint8_t(((hi & 15) << 4) | (lo & 15));
        packed[3] = uint8_t(128 - w);
        // Bit 6 of byte 8 marks a kind-2 wipe; kind 1 clears it.
        packed[8] = uint8_t(r.Kind == 2 ? packed[8] | 0x40 : packed[8] & ~0x40);
        if (r.Border != 0) {
            // Borders 1..5 are stored as 0..4 in bits 2 to 4 of byte 7, with bit 7 of byte 8 set;
            // border 0 clears both.
            packed[7] = uint8_t((packed[7] & ~0x1C) | ((r.Border - 1) << 2));
            packed[8] |= 0x80;
        } else {
            packed[7] &= uint8_t(~0x1C);
            packed[8] &= uint8_t(~0x80);
        }
    } else {
        // Dissolves (kinds 0 and 3) set byte 7's low five bits to 0x02, plus bit 0 for kind 3, and
        // carry the level in byte 0.
        packed[7] = uint8_t((packed[7] & ~0x1F) | 0x02 | (r.Kind == 3 ? 1 : 0));
        packed[0] = uint8_t(r.Level);
        packed[8] &= uint8_t(~0x80);
    }
    // Kind 0 leaves the colour bytes as they were.
    if (r.Kind != 0) {
        const CColorSpace colour(uint32_t(r.Colour));
        packed[4] = uint8_t(colour.Y);
        packed[5] = uint8_t(colour.Cb);
        packed[6] = uint8_t(colour.Cr);
    }
    // Bits 6 and 7 are kept, and the routes fill bits 0–2 and 3–5: RouteA 2 with RouteB 3 gives 2
    // | 24 = 26.
    packed[8] = uint8_t((packed[8] & 0xC0) | (r.RouteA & 7) | ((r.RouteB & 7) << 3));
    return ZAR_OK;
}

uint32_t WfxModeOf(const CBoardConnection& connection)
{
    return connection.m_pShared && connection.m_pShared->Standard == 625 ? 2 : 1;
}

int32_t UploadWipePattern(CBoardConnection& connection, CWfxFile* file, uint32_t* counter)
{
    if (!file || !counter) return ZAR_E_BAD_ARGUMENT;
    // A 625-line board's mode gives 576 lines, and any other gives 486; at 1440 bytes a line, the
    // upload is 829 440 or 699 840 bytes.
    const uint32_t frameLines = WfxModeOf(connection) == 2 ? 576 : 486;
    const uint32_t length = frameLines * kWipeLineBytes;
    auto* pattern = reinterpret_cast<uint8_t*>(file->Pattern());
    // The file's pattern must hold a whole frame and be writable, since its first three bytes are
    // overwritten.
    if (!pattern || file->PatternBytes() < length || IsBadWritePtr(pattern, length)) return ZAR_E_DRIVER;
    // The mixer's marker of a pattern in its first three bytes.
    pattern[0] = 0x00;
    pattern[1] = 0x00;
    pattern[2] = 0xA5;
    ZAR_BRS_DMA_COMMAND command{};
    command.Kind = 1;
    command.ByteLength = length;
    command.HostAddress = uint32_t(reinterpret_cast<uintptr_t>(pattern));
    command.UploadCounter = *counter;
    DWORD returned = 0;
    // The request's own result says nothing more than the counter does.
    SendDeviceRequest(connection.m_hBoard, IOCTL_ZAR_BRS_DMA_COMMAND, &command, sizeof command, &command,
                      sizeof command, &returned, nullptr);
    // The counter is both sent and read back; an unchanged counter means the board did not take
    // the pattern, and *counter is then left as it was.
    if (command.UploadCounter == *counter) return ZAR_E_NOT_TAKEN;
    *counter = command.UploadCounter;
    return ZAR_OK;
}

int32_t MixLoadWipeFile(CBoardConnection& connection, const char* path)
{
    std::unique_ptr<CWfxFile> file(new (std::nothrow) CWfxFile(WfxModeOf(connection)));
    if (!file || !file->Load(path, true, false)) return ZAR_E_DRIVER;
    std::lock_guard guard(WipeLock());
    uint32_t& counter = g_libraryCounter[BoardOf(&connection)];
    // The library's own counter for the board is lowered before the upload, as EnsureLoaded lowers
    // the item counter for a new file.
    --counter;
    return UploadWipePattern(connection, file.get(), &counter);
}

void FreeWipeStates()
{
    std::lock_guard guard(WipeLock());
    // Only the loaded files are released; the array and the active cells stay.
    for (uint32_t b = 0; b < ZAR_DLL_MAX_BOARDS; ++b) WipeStates()[b].file.reset();
}

uint32_t WipeUploadCounter(uint32_t board)
{
    std::lock_guard guard(WipeLock());
    // A board number out of range reads as 0.
    return board < ZAR_DLL_MAX_BOARDS ? WipeStates()[board].counter : 0;
}

// ---- Nodes, channels and loaders ----

const CNodeClass& WfxNodeClass()
{
    static const CNodeClass* cls = KeptUntilUnload(new CNodeClass(kWipeChannel, 1, 1, 8 + ZAR_WFX_PACKED_BYTES));
    return *cls;
}

CEffectChannels& WipeEffectChannels()
{
    static auto* channels = KeptUntilUnload(new CEffectChannels(ZAR_WIPE_STREAM_ID, 1));
    return *channels;
}

CWfxNode::CWfxNode(uint32_t frame, const uint8_t (&packed)[ZAR_WFX_PACKED_BYTES]) : CGenNode(frame)
{
    std::memcpy(m_packed, packed, sizeof m_packed);
}

void CWfxNode::WritePayload(uint8_t* out) const { std::memcpy(out, m_packed, sizeof m_packed); }

// ---- The item ----

CWfxEffectItem::CWfxEffectItem(int32_t* result, CBoardConnection* connection,
                               const ZAR_MIX_EFFECTS_ITEM_RECORD& record)
    : CWfxEffectItem()
{
    // m_length and the held board are set even when the record is refused, and *result stays
    // ZAR_E_BAD_ARGUMENT until the records prove readable.
    m_length = record.Count;
    HoldBoard(connection);
    *result = ZAR_E_BAD_ARGUMENT;
    if (record.Count == 0) return;
    const bool perRecord = record.PerRecord != 0;
    // The records read: one a frame, or the two ends; counted in 64 bits.
    const uint64_t recordCount = perRecord ? record.Count : 2;
    const uint64_t bytes = recordCount * sizeof(ZAR_MIX_EFFECTS_RECORD);
    const auto* records = reinterpret_cast<const ZAR_MIX_EFFECTS_RECORD*>(uintptr_t(record.Records));
    // The byte count is computed in 64 bits and refused above UINT32_MAX before the read check, so
    // a huge Count cannot wrap.
    if (!records || bytes > UINT32_MAX || IsBadReadPtr(records, UINT_PTR(bytes))) return;
    auto at = [records](uint32_t i) {
        ZAR_MIX_EFFECTS_RECORD r;
        std::memcpy(&r, records + i, sizeof r);
        return r;
    };
    const ZAR_MIX_EFFECTS_RECORD first = at(0);
    const ZAR_MIX_EFFECTS_RECORD end = recordCount > 1 ? at(1) : first;
    *result = ZAR_E_DRIVER;
    // Both ends must be of the same kind, or the item is refused with ZAR_E_DRIVER.
    if (recordCount > 1 && first.Kind != end.Kind) return;
    // A single-frame item that is not per record uses the end record, both for its kind and for
    // its one node.
    const int32_t kind = !perRecord && record.Count == 1 ? end.Kind : first.Kind;
    switch (kind) {
    case 0:
    case 3:
        m_wipeName = "Dissolve";
        break;
    case 1: {
        const auto* path = reinterpret_cast<const char*>(uintptr_t(record.Path));
        // The path is read up to MAX_PATH characters, and the name is cut at the first NUL within
        // them.
        if (!path || IsBadStringPtrA(path, MAX_PATH)) return;
        m_wipeName.assign(path, strnlen(path, MAX_PATH));
        // Loaded once as a check, released again: the board loads it to play.
        CWfxFile check(connection ? WfxModeOf(*connection) : 1);
        if (!check.Load(m_wipeName.c_str(), true, false)) return;
        break;
    }
    case 2:
        break;
    default:
        return;
    }

    uint8_t packed[ZAR_WFX_PACKED_BYTES] = {};
    // False when the packer refuses a record.
    auto put = [&](uint32_t i, const ZAR_MIX_EFFECTS_RECORD& r) {
        ZAR_MIX_EFFECTS_RECORD copy = r;  // the packer tests its record writable
        if (PackMixEffectsRecord(&copy, packed) != ZAR_OK) return false;
        m_nodes.Append(CWfxNode(i, packed));
        return true;
    };
    bool packedAll = true;
    try {
        m_nodes.Reserve(record.Count);
        if (perRecord) {
            for (uint32_t i = 0; i < record.Count && packedAll; ++i) packedAll = put(i, at(i));
        } else if (record.Count == 1) {
            packedAll = put(0, end);
        } else {
            // Interpolation runs over Count − 1 steps: with Count 5, Position 0 to 4095 gives
            // 2047.5 at i = 2, and Round makes that 2048.
            const double d = record.Count - 1;
            auto lerp = [d](int32_t a, int32_t b, uint32_t i) { return Round(a + i * (double(b) - a) / d); };
            auto lerpColour = [&](uint32_t i) {
                int32_t colour = 0;
                for (int shift = 0; shift < 24; shift += 8)
                    colour |= lerp((first.Colour >> shift) & 0xFF, (end.Colour >> shift) & 0xFF, i) << shift;
                return colour;
            };
            const bool wipe = kind == 1 || kind == 2;
            // Softness, sharpness and colour are interpolated only when any of them differs
            // between the ends; otherwise every node keeps the first record's values.
            const bool restRuns = !(first.Softness == end.Softness && first.Sharpness == end.Sharpness &&
                                    first.Colour == end.Colour);
            for (uint32_t i = 0; i < record.Count && packedAll; ++i) {
                ZAR_MIX_EFFECTS_RECORD r = first;
                if (wipe) {
                    r.Position = lerp(first.Position, end.Position, i);
                    if (restRuns) {
                        r.Softness = lerp(first.Softness, end.Softness, i);
                        r.Sharpness = lerp(first.Sharpness, end.Sharpness, i);
                        r.Colour = lerpColour(i);
                    }
                } else {
                    r.Level = lerp(first.Level, end.Level, i);
                    // Dissolves interpolate the level, and kind 3 also the colour when the ends'
                    // colours differ.
                    if (kind == 3 && first.Colour != end.Colour) r.Colour = lerpColour(i);
                }
                packedAll = put(i, r);
            }
        }
    } catch (const std::exception&) {
        // An allocation failure while reserving or appending leaves the item with no nodes and
        // reports ZAR_E_NO_MEMORY.
        m_nodes.Clear();
        *result = ZAR_E_NO_MEMORY;
        return;
    }
    if (!packedAll) {
        // A record the packer refuses empties the nodes already appended, so a refused item holds
        // none.
        m_nodes.Clear();
        *result = ZAR_E_BAD_ARGUMENT;
        return;
    }
    // Only kind 1 names a file; a kind-2 wipe keeps an empty name and registers nothing.
    if (kind == 1) RegisterFile(m_wipeName);
    *result = ZAR_OK;
}

CWfxEffectItem::~CWfxEffectItem()
{
    // An item can stand in a cell only once the states are made; one that
    // never did (a build that failed, the process's first item) makes
    // nothing here, where running out of memory could not be reported.
    if (!g_wipeStatesMade.load()) return;
    std::lock_guard guard(WipeLock());
    // Every board's cells are scanned, so no cell keeps pointing at this item once it is
    // destroyed.
    for (uint32_t b = 0; b < ZAR_DLL_MAX_BOARDS; ++b)
        for (CEffectItem*& cell : WipeStates()[b].active)
            if (cell == this) cell = nullptr;
}

CEffectItem* CWfxEffectItem::CreateEmpty() const
{
    // The copy carries the name, the file and the board but no nodes.
    auto* item = new CWfxEffectItem;
    item->m_wipeName = m_wipeName;
    if (HasFile()) item->RegisterFile(FileName());
    item->HoldBoard(Board());
    return item;
}

CGenNode* CWfxEffectItem::FindNode(uint32_t frame, CNodeArrayBase& array) const
{
    // The frame is used directly as the node index; a frame past the end gives null.
    return frame < array.GetCount() ? array.GetAt(frame) : nullptr;
}

CGenNode* CWfxEffectItem::NodeAtFrame(uint32_t frame, uint32_t entryPosition, uint32_t arrayIndex) const
{
    CNodeArrayBase* array = Array(arrayIndex);
    if (!array || array->IsEmpty()) return nullptr;
    // Frames at or before the entry give the first node, and frames past the end give the last:
    // entry 10 with frame 12 gives node 2.
    if (frame <= entryPosition) return array->GetFirst();
    const uint32_t index = frame - entryPosition;
    return index < array->GetCount() ? array->GetAt(index) : array->GetLast();
}

int32_t CWfxEffectItem::WriteImmediate(CBoardConnection* connection, const ZAR_EFFECT_FRAME&, CGenNode* node,
                                       uint32_t, uint32_t)
{
    if (!connection || !node) return ZAR_OK;
    auto* wipe = static_cast<CWfxNode*>(node);
    DWORD returned = 0;
    // File-backed wipes send the packed record straight to the mixer effects; others put the
    // node's address on the scrub list.
    if (HasFile()) {
        uint8_t packed[ZAR_WFX_PACKED_BYTES];
        std::memcpy(packed, wipe->Packed(), sizeof packed);
        SendDeviceRequest(connection->m_hBoard, IOCTL_ZAR_MIX_SET_MIX_EFFECTS, packed, sizeof packed, packed,
                          sizeof packed, &returned, nullptr);
        return ZAR_OK;
    }
    uint32_t request[2] = {kScrubWipeUnit, uint32_t(reinterpret_cast<uintptr_t>(wipe->Packed()))};
    SendDeviceRequest(connection->m_hBoard, IOCTL_ZAR_SCRUB_LIST_SET_NODE, request, sizeof request, nullptr, 0,
                      &returned, nullptr);
    return ZAR_OK;
}

int32_t CWfxEffectItem::EnsureLoaded(CBoardConnection& connection)
{
    if (!HasFile()) return 0;
    WipeState& state = WipeStates()[BoardOf(&connection)];
    if (state.file) {
        // A file already loaded with the same name and unchanged on disk is reused, and the
        // counter is left as it is.
        if (state.file->FileName() == m_wipeName && state.file->IsFileUnchanged()) return 1;
        state.file.reset();
    }
    // The counter is lowered before the load and stays lowered when the load fails; state.file is
    // then left empty and 0 is returned.
    --state.counter;
    std::unique_ptr<CWfxFile> file(new (std::nothrow) CWfxFile(WfxModeOf(connection)));
    if (!file || !file->Load(m_wipeName.c_str(), true, false) || !file->RecordFileTime()) return 0;
    state.file = std::move(file);
    return 1;
}

int32_t CWfxEffectItem::Upload(CBoardConnection& connection)
{
    // The lock spans both the load check and the upload, so the state's file cannot be replaced
    // between them.
    std::lock_guard guard(WipeLock());
    if (!EnsureLoaded(connection)) return ZAR_E_DRIVER;
    WipeState& state = WipeStates()[BoardOf(&connection)];
    return UploadWipePattern(connection, state.file.get(), &state.counter);
}

void CWfxEffectItem::TakeOver(CBoardConnection* connection, uint32_t, CEffectItem*)
{
    // The result of the upload is not passed on.
    if (connection && HasFile()) Upload(*connection);
}

// The cells are read and written only between these two (the activation
// holds them locked), as an item's destructor clears its cells under the
// same lock.
void CWfxEffectItem::LockActiveCells() { WipeLock().lock(); }
void CWfxEffectItem::UnlockActiveCells() { WipeLock().unlock(); }

CEffectItem** CWfxEffectItem::ActiveCell(CBoardConnection* connection, uint32_t channel)
{
    // Channel 1 uses cell 1, and any other channel uses cell 0.
    return &WipeStates()[BoardOf(connection)].active[channel == 1 ? 1 : 0];
}

void CWfxEffectItem::CueHook(ZAR_CUE_STATE* cueState, uint32_t)
{
    if (!cueState || m_nodes.IsEmpty()) return;
    // Byte 8 of the first node holds the routes and its top two flags.
    cueState->words[kCueStateWipeRoutes] = m_nodes.GetFirst()->Packed()[8];
    cueState->words[kCueStateWipe] = 1;
}

// One pattern serves every field of the item (its nodes carry the wipe's
// position): a play that reaches it inside uploads what a play from its
// start uploads.
int32_t CWfxEffectItem::LoadForPlay(CBoardConnection* connection, uint32_t, uint32_t)
{
    if (!HasFile()) return ZAR_OK;  // a dissolve or a kind-2 wipe uploads nothing
    return connection ? Upload(*connection) : ZAR_E_DRIVER;
}

int32_t CWfxEffectItem::PrepareLoad(CBoardConnection* connection, uint32_t)
{
    if (!HasFile() || !connection) return ZAR_OK;
    std::lock_guard guard(WipeLock());
    // The file is loaded into the board's state without being uploaded.
    return EnsureLoaded(*connection) ? ZAR_OK : ZAR_E_DRIVER;
}

void CWfxEffectItem::UnloadContent(CBoardConnection* connection, uint32_t, bool keep)
{
    // With keep set, or without a file, the board's loaded wipe stays.
    if (keep || !HasFile()) return;
    std::lock_guard guard(WipeLock());
    WipeStates()[BoardOf(connection)].file.reset();
}

void CWfxEffectItem::SetVideoRoute(uint32_t routeA, uint32_t routeB, uint32_t border)
{
    for (uint32_t i = 0; i < m_nodes.GetCount(); ++i) {
        uint8_t* packed = m_nodes.GetAt(i)->Packed();
        // Bit 6 (the kind-2 flag) is kept, and bit 7 is rebuilt, so border 0 clears it together
        // with bits 2 to 4 of byte 7.
        uint8_t byte8 = uint8_t((packed[8] & 0x40) | (routeA & 7) | ((routeB & 7) << 3));
        if (border != 0) {
            packed[7] = uint8_t((packed[7] & ~0x1C) | (((border - 1) & 7) << 2));
            byte8 |= 0x80;
        } else {
            packed[7] &= uint8_t(~0x1C);
        }
        packed[8] = byte8;
    }
}

// ---- The stream ----

CFileLoaders& CWfxEffectStream::Loaders() const
{
    static auto* loaders = KeptUntilUnload(new CFileLoaders(1));
    return *loaders;
}

int32_t CWfxEffectStream::ShowFrame(CBoardConnection* connection, const ZAR_EFFECT_FRAME& frame, uint32_t channel)
{
    // An empty stream shows nothing and succeeds.
    if (m_entries.empty()) return ZAR_OK;
    const auto* item = dynamic_cast<const CWfxEffectItem*>(EntryInForce(frame.field).item);
    // A file-backed wipe goes through the file streams' path, which loads the pattern before
    // showing the frame.
    if (item && item->HasFile()) return CEffectStreamFiles::ShowFrame(connection, frame, channel);
    // Shown at once; a frame still queued is older and goes with its loader.
    if (StopLoaderWithin(channel, kStopWait) != ZAR_OK) return ZAR_E_DRIVER;
    return CEffectStream::ShowFrame(connection, frame, channel);
}

void CWfxEffectStream::HaltChannel(CBoardConnection* connection, uint32_t)
{
    if (!connection) return;
    // An all-zero play command is sent; its reply is not read.
    ZAR_PLAY_COMMAND command{};
    DWORD returned = 0;
    SendDeviceRequest(connection->m_hBoard, IOCTL_ZAR_MIX_PLAY_COMMAND, &command, sizeof command, &command,
                      sizeof command, &returned, nullptr);
}

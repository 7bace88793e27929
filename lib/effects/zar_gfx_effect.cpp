// Graphics items: the per-channel frame-store state, the graphics node, the
// item base, the still item and the graphics stream.

#include "zar_gfx_effect.h"

#include <array>
#include <cstring>
#include <memory>
#include <new>

#include "include/zardll.h"
#include "include/zarkd.h"
#include "lib/api/zar_export_frame.h"
#include "lib/core/zar_kept_until_unload.h"
#include "zar_channel_context.h"
#include "zar_connection.h"
#include "zar_gfx_exports.h"
#include "zar_pattern_frame.h"

namespace {

constexpr uint32_t kGfxChannelA = 200;  // graphics channel 0; 201 channel 1
constexpr uint32_t kGfxStateWord = 616, kGfxPositionWord = 572, kGfxSecondWord = 608, kGfxWritesWord = 984;
constexpr uint32_t kPlaying = 32;
constexpr uint32_t kPatternFormat = 17;
// Cue-state words the graphics items fill (byte offset / 4).
constexpr uint32_t kCueChannel1Still = 5, kCueChannel0 = 13, kCueChannel1 = 14;

// ZAR_GFX_LOAD_IMAGE, by word.
enum : uint32_t {
    kLoadSource = 0,
    kLoadSelector = 1,
    kLoadChannel = 2,
    kLoadAtOnce = 4,
    kLoadHeader = 5,
    kLoadBottomUp = 6,
    kLoadFormat = 7,
    kLoadColumn = 8,
    kLoadLine = 9,
    kLoadPixels = 10,
    kLoadStrip = 17,
};

// A null connection or a board index at or past ZAR_DLL_MAX_BOARDS falls back to board 0, so every
// state lookup stays inside the array.
uint32_t BoardIndex(const CBoardConnection* connection)
{
    return connection && connection->m_board < ZAR_DLL_MAX_BOARDS ? connection->m_board : 0;
}

// Keeps only the low 32 bits of the address, the width of one load-record word; the header and
// pixel addresses travel this way.
uint32_t WordOf(const void* address) { return uint32_t(uintptr_t(address)); }

// The same buffer is sent and received, so the board's reply overwrites the record in place; the
// returned byte count is dropped and only the request's success is reported.
bool BoardInOut(CBoardConnection& c, uint32_t code, void* record, DWORD length)
{
    DWORD returned = 0;
    return SendDeviceRequest(c.m_hBoard, code, record, length, record, length, &returned, nullptr) != FALSE;
}

// Kept until the library unloads (emptied by FreeGfxStates, then freed),
// not destroyed with the process's statics: a worker or loader may still
// be ending then.
GfxChannelState* States()
{
    // Two cells per board, laid out as board * 2 + channel, so board 3 channel 1 is cell 7.
    static auto* states = KeptUntilUnload(new std::array<GfxChannelState, ZAR_DLL_MAX_BOARDS * 2>);
    return states->data();
}

}  // namespace

// ---- The per-channel state ----

std::recursive_mutex& GfxLock()
{
    // Recursive because holders of the lock call code that takes it again: LoadStillImage holds it
    // across SendLoad, which locks again for a load whose strip word is 0.
    static auto* lock = KeptUntilUnload(new std::recursive_mutex);
    return *lock;
}

GfxChannelState& GfxChannel(uint32_t board, uint32_t channel)
{
    // Any channel other than 0 counts as 1, so channel 5 on board 2 lands in cell 5, the same cell
    // as channel 1.
    return States()[(board < ZAR_DLL_MAX_BOARDS ? board : 0) * 2 + (channel == 0 ? 0 : 1)];
}

GfxChannelState& GfxChannel(const CBoardConnection* connection, uint32_t channel)
{
    return GfxChannel(BoardIndex(connection), channel);
}

// Only the three file holders and the strip buffer are released; targets, mode word and crawl-band
// fields keep their values. The swap with an empty vector gives back the strip's capacity, which
// clear would keep.
void FreeGfxStates()
{
    std::lock_guard guard(GfxLock());
    for (uint32_t i = 0; i < ZAR_DLL_MAX_BOARDS * 2; ++i) {
        GfxChannelState& s = States()[i];
        s.still.file.reset();
        s.crawl.file.reset();
        s.scroll.file.reset();
        std::vector<uint8_t>().swap(s.strip);
    }
}

const CNodeClass& GfxNodeClass()
{
    // The last argument, 24, matches the per-entry stride WriteSlot uses when it patches a still's
    // mode word at byte 20 of each entry.
    static const CNodeClass* cls = KeptUntilUnload(new CNodeClass(kGfxChannelA, 1, 2, 24));
    return *cls;
}

CEffectChannels& GfxEffectChannels()
{
    static auto* channels = KeptUntilUnload(new CEffectChannels(ZAR_GFX_STREAM_ID, 2));
    return *channels;
}

// The block starts zeroed, so a failed request reads 0, which is neither store; PrepareLoadTarget
// and PrepareTargets then treat it like store 2 being on air and pick store 1 to load.
uint32_t ReadShownFrameStore(CBoardConnection& connection, uint32_t channel)
{
    ZAR_GFX_FRAMESTORE block{};
    BoardInOut(connection, IOCTL_ZAR_GFX_GET_FRAMESTORE, &block, sizeof block);
    return block.Words[channel == 0 ? 0 : 4];
}

// Both halves of the block get the same four words; word 8 chooses the channel, 1 for channel 0
// and 2 for any other. The header comment gives the return values.
int32_t WriteFrameStoreBlock(CBoardConnection& connection, uint32_t channel, uint32_t store, uint32_t word1,
                             uint32_t column, uint32_t row)
{
    ZAR_GFX_FRAMESTORE block{};
    for (uint32_t half : {0u, 4u}) {
        block.Words[half] = store;
        block.Words[half + 1] = word1;
        block.Words[half + 2] = column;
        block.Words[half + 3] = row;
    }
    block.Words[8] = channel == 0 ? 1 : 2;
    return BoardInOut(connection, IOCTL_ZAR_GFX_SET_FRAMESTORE, &block, sizeof block) ? ZAR_OK : ZAR_E_BAD_ARGUMENT;
}

// The board is read before the lock is taken, so no device request is made while holding it. Shown
// 1 gives target 2; shown 2 or 0 gives target 1.
void PrepareLoadTarget(CBoardConnection& connection, uint32_t channel)
{
    const uint32_t shown = ReadShownFrameStore(connection, channel);
    std::lock_guard guard(GfxLock());
    GfxChannel(&connection, channel).loadTarget = shown == 1 ? 2 : 1;
}

// A display target of 2 or of any value other than 1 becomes 1. The mode word is what WriteSlot
// copies into each still node's last word: the store, or 255 for a still without image.
void ToggleDisplayTarget(const CBoardConnection* connection, uint32_t channel, bool noImage)
{
    std::lock_guard guard(GfxLock());
    GfxChannelState& s = GfxChannel(connection, channel);
    s.displayTarget = s.displayTarget == 1 ? 2 : 1;
    s.modeWord = noImage ? ZAR_GFX_NO_IMAGE : s.displayTarget;
}

void EraseGraphicsChannel(CBoardConnection& connection, uint32_t channel)
{
    // Here only channel 1 selects the second channel; every other value erases channel 0's stores.
    uint32_t which = channel == 1 ? 1 : 0;
    DWORD returned = 0;
    SendDeviceRequest(connection.m_hBoard, IOCTL_ZAR_GFX_ERASE_FRAMESTORE, &which, sizeof which, nullptr, 0, &returned,
                      nullptr);
}

// A failed status query gives 0; HoldsImage then matches only an item whose recorded count was
// also 0.
uint32_t ReadStoreWrites(CBoardConnection& connection, uint32_t channel)
{
    ZAR_CHANNEL_CONTEXT context(&connection, kGfxChannelA + (channel == 0 ? 0 : 1));
    if (!context.QueryStatus()) return 0;
    return context.StatusWord(kGfxWritesWord);
}

bool GfxFileTime(const std::string& name, uint64_t* time)
{
    // The file is opened for reading only to fetch its times, and shared for reading so an open
    // reader elsewhere does not block it.
    HANDLE file = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    FILETIME written{};
    const bool read = GetFileTime(file, nullptr, nullptr, &written) != FALSE;
    CloseHandle(file);
    // The two FILETIME halves are packed into one 64-bit value, which LoadStillImage compares with
    // the holder's stillTime; on failure *time is left untouched.
    if (read) *time = (uint64_t(written.dwHighDateTime) << 32) | written.dwLowDateTime;
    return read;
}

// ---- The node ----

void CGfxNode::Set(uint32_t imageOffset, int32_t boardOffset, uint32_t frame)
{
    m_imageOffset = imageOffset;
    // The low 7 bits of the offset go to P1 and the rest, shifted with its sign, to P2: 300 gives
    // P1 44 and P2 2, and -1 gives P1 127 and P2 0xFFFFFFFF.
    m_p1 = uint32_t(boardOffset) & 127;
    m_p2 = uint32_t(boardOffset >> 7);
    m_frame = frame;
}

void CGfxNode::WritePayload(uint8_t* out) const
{
    // Four words, 16 bytes, matching PayloadSize; the fourth payload word is always 0.
    const uint32_t words[4] = {m_kind, m_p1, m_p2, 0};
    std::memcpy(out, words, sizeof words);
}

void CGfxNode::WriteSlot(CBoardConnection* connection, uint32_t index, uint32_t frame, bool last, uint8_t fieldFlags,
                         uint32_t channel, uint8_t slotFlag) const
{
    CGenNode::WriteSlot(connection, index, frame, last, fieldFlags, channel, slotFlag);
    // Only still nodes get their last word replaced, and only for a slot index inside the class's
    // table; scroll and crawl nodes keep what the base wrote.
    if (m_kind != kGfxNodeStill || !connection || index >= CNodeClass::kSlots) return;
    uint8_t* table = GfxNodeClass().Table(connection->m_board, channel);
    if (!table) return;
    uint32_t mode;
    {
        std::lock_guard guard(GfxLock());
        // The mode word is copied out under the lock and written into the table after it is
        // released, so the table write does not hold the lock.
        mode = GfxChannel(connection, channel).modeWord;
    }
    std::memcpy(table + index * 24 + 20, &mode, sizeof mode);
}

void CGfxNode::ResetChannel(CBoardConnection* connection, uint32_t channel) const
{
    CGenNode::ResetChannel(connection, channel);
    std::lock_guard guard(GfxLock());
    // Clearing the mark makes GetChannelPosition report 0 again until the board's state word next
    // reads 32.
    GfxChannel(connection, channel).seenPlaying = 0;
}

uint32_t CGfxNode::GetChannelPosition(CBoardConnection* connection, uint32_t channel, uint32_t* second) const
{
    // 0xFFFFFFFF means no position; LoadForPlay does not count it as the still being reached.
    if (!connection) return 0xFFFFFFFF;
    ZAR_CHANNEL_CONTEXT context(connection, kGfxChannelA + (channel == 0 ? 0 : 1));
    context.QueryStatus();  // a failed query leaves the block as sent: its words read 0
    {
        std::lock_guard guard(GfxLock());
        uint32_t& seen = GfxChannel(connection, channel).seenPlaying;
        // Until the channel has been seen playing, position and second both read 0. The query that
        // first sees state 32 still returns 0; the real position comes from the next call on.
        if (!seen) {
            if (context.StatusWord(kGfxStateWord) == kPlaying) seen = 1;
            if (second) *second = 0;
            return 0;
        }
    }
    if (second) *second = context.StatusWord(kGfxSecondWord);
    return context.StatusWord(kGfxPositionWord);
}

// ---- The item base ----

CGfxEffectItem::~CGfxEffectItem()
{
    std::lock_guard guard(GfxLock());
    // Every cell still naming this item is cleared, so no cell keeps pointing at a destroyed item.
    for (uint32_t i = 0; i < ZAR_DLL_MAX_BOARDS * 2; ++i)
        if (States()[i].active == this) States()[i].active = nullptr;
}

CEffectItem** CGfxEffectItem::ActiveCell(CBoardConnection* connection, uint32_t channel)
{
    // The cell lives in the state array kept until unload; it is handed out without taking
    // GfxLock.
    return &GfxChannel(connection, channel).active;
}

void CGfxEffectItem::CopyBaseInto(CGfxEffectItem& item) const
{
    item.m_slotFlag = m_slotFlag;
    item.m_fileTime = m_fileTime;
    item.m_name = m_name;
    // The image name goes through SetImageName so the copy registers the file as the source did;
    // an empty name is skipped, leaving the m_name copied just above.
    if (!m_imageName.empty()) item.SetImageName(m_imageName);
    item.HoldBoard(Board());
}

void CGfxEffectItem::SetImageName(const std::string& name)
{
    m_imageName = name;
    m_name.assign(name.begin(), name.end());
    RegisterFile(name);
}

int32_t CGfxEffectItem::SendLoad(CBoardConnection& connection, uint32_t selector, uint32_t channel, uint32_t atOnce,
                                 const BITMAPINFOHEADER& header, uint32_t bottomUp, uint32_t format, uint32_t word32,
                                 uint32_t word36, const void* pixels, uint32_t word68)
{
    // A strip word of 0 marks a load that is not a crawl strip; such a load can change more than a
    // crawl's band, so the channel's known-clear band is dropped.
    if (word68 == 0) {
        std::lock_guard guard(GfxLock());
        GfxChannel(&connection, channel).crawlBand = -1;  // more than a crawl's band changes
    }
    // The record starts zeroed, so every word not set below goes to the board as 0; the source
    // word is always 1.
    ZAR_GFX_LOAD_IMAGE r{};
    r.Words[kLoadSource] = 1;
    r.Words[kLoadSelector] = selector;
    r.Words[kLoadChannel] = channel == 1 ? 1 : 0;
    r.Words[kLoadAtOnce] = atOnce;
    // The header and pixels are passed by address, so both must stay alive until LoadGraphicsImage
    // returns; LoadStillImage keeps the pattern frame and holds the file holder under the lock for
    // that span.
    r.Words[kLoadHeader] = WordOf(&header);
    r.Words[kLoadBottomUp] = bottomUp;
    r.Words[kLoadFormat] = format;
    r.Words[kLoadColumn] = word32;
    r.Words[kLoadLine] = word36;
    r.Words[kLoadPixels] = WordOf(pixels);
    r.Words[kLoadStrip] = word68;
    return LoadGraphicsImage(connection, &r);
}

// ---- The still item ----

CGfxEffectStillItem::CGfxEffectStillItem(int32_t* result, CBoardConnection* connection, const void* record)
{
    // The board is held before any check, so an item that fails construction still holds it; every
    // early return below leaves *result at ZAR_E_BAD_ARGUMENT.
    HoldBoard(connection);
    *result = ZAR_E_BAD_ARGUMENT;
    if (!record || !connection || !zarframe::Accessible(record, sizeof(ZAR_GFX_STILL_RECORD))) return;
    ZAR_GFX_STILL_RECORD r;
    // The caller's record is copied once after the access check, and every later field is read
    // from this copy.
    std::memcpy(&r, record, sizeof r);
    // The length is stored even when a later check fails.
    m_length = r.Frames;
    // A still of no fields has no last field to hold its second node.
    if (r.Frames == 0) return;
    // FileName is a 32-bit address of the caller's string; 0 means no name, which only a pattern
    // or a no-image still can do without failing.
    const auto* name = reinterpret_cast<const char*>(uintptr_t(r.FileName));
    if (name && IsBadStringPtrA(name, MAX_PATH)) return;
    // The name is cut at MAX_PATH characters, the same span IsBadStringPtrA checked.
    if (name) SetImageName(std::string(name, strnlen(name, MAX_PATH)));
    m_source = r.Source;
    switch (r.Source) {
    case kGfxSourcePattern: {
        m_pattern = r.Pattern;
        m_alphaMode = r.AlphaMode;
        m_colour = r.Colour;
        CPatternFrame frame;
        // The pattern is rendered here only to prove it renders; LoadStillImage renders it again
        // for each load.
        if (!frame.Render(*connection, m_pattern, m_colour, m_alphaMode)) return;
        break;
    }
    case kGfxSourceFile: {
        CGfxFileHolder holder;
        // The file is opened only to check it suits a still; the local holder drops it at the end
        // of this case.
        if (!name || !OpenGraphicsFile(*connection, name, &holder) || !holder.file->FitsUse(kGfxUseStill)) return;
        break;
    }
    case kGfxSourceNone:
        break;
    default:
        return;
    }
    try {
        // A still has two nodes, at its first and last field; for Frames 1 both calls name field
        // 0.
        m_nodes.SetOrInsert(CGfxNode(0));
        m_nodes.SetOrInsert(CGfxNode(r.Frames - 1));
    } catch (const std::exception&) {
        *result = ZAR_E_NO_MEMORY;
        return;
    }
    *result = ZAR_OK;
}

CEffectItem* CGfxEffectStillItem::CreateEmpty() const
{
    // Settings and name carry over; nodes, length and the store mask do not, so the copy starts
    // knowing of no loaded store.
    auto* item = new CGfxEffectStillItem;
    CopyBaseInto(*item);
    item->m_source = m_source;
    item->m_pattern = m_pattern;
    item->m_alphaMode = m_alphaMode;
    item->m_colour = m_colour;
    return item;
}

int32_t CGfxEffectStillItem::LoadStillImage(CBoardConnection& connection, uint32_t channel, uint32_t target,
                                            uint32_t atOnce)
{
    // A still without image is accepted only on channel 1, where the board is told to restore its
    // video input; no store is written and the mask is left alone.
    if (m_source == kGfxSourceNone) {
        if (channel != 1) return ZAR_E_BAD_ARGUMENT;
        DWORD returned = 0;
        SendDeviceRequest(connection.m_hBoard, IOCTL_ZAR_RESTORE_VIN_IO, nullptr, 0, nullptr, 0, &returned, nullptr);
        return ZAR_OK;
    }
    // The lock is held for the rest of the load, device requests included, so another thread's
    // UnloadBefore cannot reset the holder while its pixels are being sent.
    std::lock_guard guard(GfxLock());
    std::unique_ptr<CPatternFrame> pattern;
    BITMAPINFOHEADER header{};
    const void* pixels = nullptr;
    uint32_t bottomUp = 0, format = 0;
    if (m_source == kGfxSourcePattern) {
        pattern = std::make_unique<CPatternFrame>();
        if (!pattern->Render(connection, m_pattern, m_colour, m_alphaMode)) return ZAR_E_BAD_ARGUMENT;
        const uint32_t lines = pattern->Lines();
        // Pattern frames are 720 pixels wide at 32 bits, with as many lines as the pattern
        // rendered and kPatternLineBytes per line.
        header = GfxFrameHeader(720, lines, 32, lines * kPatternLineBytes);
        format = kPatternFormat;
        pixels = pattern->Frame();
    } else {
        GfxChannelState& s = GfxChannel(&connection, channel);
        CGfxFileHolder& holder = s.still;
        uint64_t now = 0;
        // The image the holder loaded for an earlier still of the same,
        // unchanged file is used as it is.
        const bool kept = holder.file && holder.file->GetState() == CGfxFile::kLoaded && holder.name == ImageName() &&
                          GfxFileTime(ImageName(), &now) && now == s.stillTime;
        if (kept) {
            m_fileTime = now;
        } else {
            // The old image is dropped before anything new is opened; if the file time cannot be
            // read, the holder stays empty and the call fails with ZAR_E_DRIVER.
            holder.file.reset();
            holder.name.clear();
            if (!GfxFileTime(ImageName(), &m_fileTime)) return ZAR_E_DRIVER;
            if (!OpenGraphicsFile(connection, ImageName().c_str(), &holder)) return ZAR_E_BAD_ARGUMENT;
            // The time is recorded before the image loads; if the load fails, the holder is
            // emptied, so the next call cannot reuse it whatever stillTime says.
            s.stillTime = m_fileTime;
            if (!holder.file->LoadImage()) {
                holder.file.reset();
                holder.name.clear();
                return ZAR_E_DRIVER;
            }
        }
        const CGfxFile& f = *holder.file;
        // Only 32- and 24-bit images are sent; their format words are 0 and 1, against 17 for
        // patterns.
        if (f.BitsPerPixel() != 32 && f.BitsPerPixel() != 24) return ZAR_E_DRIVER;
        header = GfxFrameHeader(f.Width(), f.Height(), f.BitsPerPixel(), uint32_t(f.ImageBytes()));
        format = f.BitsPerPixel() == 32 ? 0 : 1;
        bottomUp = f.IsTopDown() ? 0 : 1;  // the reader's own line order
        pixels = f.FirstLine();
    }
    // Target 0, used by ShowFirst and WriteImmediate, always loads and never touches the mask;
    // stores 1 and 2 are skipped with ZAR_E_NOT_TAKEN when this item's image is known to be there
    // still.
    if (target != 0 && HoldsImage(connection, channel, target)) return ZAR_E_NOT_TAKEN;
    const uint32_t writesBefore = target != 0 ? ReadStoreWrites(connection, channel) : 0;
    const int32_t result = SendLoad(connection, target, channel, atOnce, header, bottomUp, format, 0, 0, pixels, 0);
    // Only a store that took the image counts as holding it: a failed load
    // marked as done would put the store's stale picture on air.
    // Nor does one that another writer's load or erase may have followed
    // into the store before the count was read: its next use loads again.
    if (result == ZAR_OK && target != 0) {
        const uint32_t writesAfter = ReadStoreWrites(connection, channel);
        // Only our own write may lie between the two reads: before 7 and after 8 sets the bit (bit
        // 1 for store 1, bit 2 for store 2) and records 8; after 9 clears it.
        if (writesAfter == writesBefore + 1) {
            m_mask |= 1u << target;
            m_maskWrites[target] = writesAfter;
        } else {
            m_mask &= ~(1u << target);
        }
    }
    return result;
}

bool CGfxEffectStillItem::HoldsImage(CBoardConnection& connection, uint32_t channel, uint32_t target) const
{
    // A target outside 1 and 2 or with its bit clear is never held; otherwise the store's write
    // count must still be the one recorded just after this item's load.
    if (target == 0 || target > 2 || !(m_mask & (1u << target))) return false;
    return ReadStoreWrites(connection, channel) == m_maskWrites[target];
}

// A still shows one image at every field: a play that reaches it inside
// loads what a play from its start loads.
int32_t CGfxEffectStillItem::LoadForPlay(CBoardConnection* connection, uint32_t, uint32_t channel)
{
    if (!connection) return ZAR_E_DRIVER;
    uint32_t target;
    {
        std::lock_guard guard(GfxLock());
        target = GfxChannel(connection, channel).loadTarget;
    }
    // The while-playing mark set by LoadWhilePlaying is one-shot: it is cleared here whether or
    // not a load follows.
    const bool whilePlaying = m_whilePlaying;
    m_whilePlaying = false;
    const bool loading = !HoldsImage(*connection, channel, target);
    // The store on air is read before the load only when the check after it needs it.
    const uint32_t shownBefore = whilePlaying && loading ? ReadShownFrameStore(*connection, channel) : 0;
    // A store this item still holds is not loaded again, and the call returns ZAR_E_NOT_TAKEN.
    const int32_t result = loading ? LoadStillImage(*connection, channel, target, 0) : ZAR_E_NOT_TAKEN;
    // A load that ends after the board reached the still (a still before it
    // shorter than the transfer, a load that came late) finds the store it
    // writes on air (the still's node names it), and the board turns the
    // store away from it for the transfer: the still's store is shown again,
    // or the other one would stay on air until the still's last node. Before
    // the board reaches the still its node selects the store itself.
    if (whilePlaying && loading && result == ZAR_OK && !NoImage()) {
        const uint32_t shownAfter = ReadShownFrameStore(*connection, channel);
        // The position comes from a throwaway still node; the 0 it reports until the channel is
        // seen playing counts as not reached.
        const uint32_t position = CGfxNode(0).GetChannelPosition(connection, channel, nullptr);
        const bool reached = position != 0xFFFFFFFF && position > m_shownFrom;
        if (shownAfter != target && (shownAfter != shownBefore || reached))
            WriteFrameStoreBlock(*connection, channel, target);
    }
    std::lock_guard guard(GfxLock());
    uint32_t& loadTarget = GfxChannel(connection, channel).loadTarget;
    // The load target flips on every call, even a failed or skipped one, so the next still loads
    // into the other store: target 2 becomes 1.
    loadTarget = loadTarget == 1 ? 2 : 1;
    return result;
}

int32_t CGfxEffectStillItem::PrepareLoadAfter(CBoardConnection* connection, CEffectItemFiles* loadedNow,
                                              uint32_t channel)
{
    const auto* now = dynamic_cast<const CGfxEffectStillItem*>(loadedNow);
    // Loading ahead happens only when the item now loading and this one are both stills with an
    // image; otherwise nothing is sent and the result is ZAR_OK.
    if (!connection || !now || now->NoImage() || NoImage()) return ZAR_OK;
    uint32_t target;
    {
        std::lock_guard guard(GfxLock());
        target = GfxChannel(connection, channel).loadTarget;
    }
    // The target is not flipped here, so when this item's own LoadForPlay later finds the same
    // target and an unchanged write count, HoldsImage is true and nothing is sent again.
    return LoadStillImage(*connection, channel, target, 0);
}

void CGfxEffectStillItem::UnloadBefore(CBoardConnection* connection, uint32_t channel, CEffectItemFiles* next)
{
    // The mask is cleared first, whatever happens to the holder.
    m_mask = 0;
    std::lock_guard guard(GfxLock());
    CGfxFileHolder& holder = GfxChannel(connection, channel).still;
    const auto* following = dynamic_cast<const CGfxEffectStillItem*>(next);
    // The holder is kept only when the next item is a still naming the same non-empty file, so its
    // LoadStillImage can reuse the loaded image if the file time is unchanged.
    if (following && !following->ImageName().empty() && following->ImageName() == holder.name) return;
    holder.file.reset();
    holder.name.clear();
}

void CGfxEffectStillItem::ReleaseChannel(CBoardConnection* connection, uint32_t channel, CEffectItem* following)
{
    // A following item that is not a CEffectItemFiles casts to null, and the holder is then freed.
    UnloadBefore(connection, channel, dynamic_cast<CEffectItemFiles*>(following));
}

void CGfxEffectStillItem::ShowFirst(CBoardConnection* connection, CEffectItemFiles*, uint32_t channel)
{
    if (!connection) return;
    // Store 1 is selected before the image is sent with no store target and at once; both results
    // are ignored.
    WriteFrameStoreBlock(*connection, channel, 1);
    LoadStillImage(*connection, channel, 0, 1);
}

int32_t CGfxEffectStillItem::WriteImmediate(CBoardConnection* connection, const ZAR_EFFECT_FRAME&, CGenNode* node,
                                            uint32_t, uint32_t channel)
{
    // Only a graphics node is accepted; any other node type, or a null connection, fails with
    // ZAR_E_DRIVER.
    if (!connection || !dynamic_cast<CGfxNode*>(node)) return ZAR_E_DRIVER;
    const int32_t load = LoadStillImage(*connection, channel, 0, 1);
    // ZAR_E_NOT_TAKEN passes like ZAR_OK; any other failure is returned before the frame-store
    // block is written.
    if (load != ZAR_OK && load != ZAR_E_NOT_TAKEN) return load;
    // A still without image writes 255; otherwise the store already on air is written back.
    const uint32_t store = NoImage() ? ZAR_GFX_NO_IMAGE : ReadShownFrameStore(*connection, channel);
    return WriteFrameStoreBlock(*connection, channel, store);
}

void CGfxEffectStillItem::CueHook(ZAR_CUE_STATE* cueState, uint32_t channel)
{
    if (!cueState) return;
    // Channels other than 0 and 1 set no cue words; channel 1 also sets the still word.
    if (channel == 0) {
        cueState->words[kCueChannel0] = 1;
    } else if (channel == 1) {
        cueState->words[kCueChannel1] = 1;
        cueState->words[kCueChannel1Still] = 1;
    }
}

// ---- The stream ----

CGfxEffectStream::~CGfxEffectStream()
{
    // Both channels' loaders are stopped before the stream goes.
    StopLoader(0);
    StopLoader(1);
}

CFileLoaders& CGfxEffectStream::Loaders() const
{
    // One static set of two loaders serves every graphics stream and lives until the library
    // unloads.
    static auto* loaders = KeptUntilUnload(new CFileLoaders(2));
    return *loaders;
}

CGenNode* CGfxEffectStream::NextNode(CPosition& position, bool* entryChanged) const
{
    bool changed = false;
    CGenNode* node = CEffectStreamFiles::NextNode(position, &changed);
    if (entryChanged) *entryChanged = changed;
    // When the position enters a new entry holding a still, the display target flips, so that
    // still's nodes carry the other store in their last word.
    if (changed && ChannelIndex() >= 0)
        if (const auto* still = dynamic_cast<const CGfxEffectStillItem*>(position.Item()))
            ToggleDisplayTarget(Connection(), uint32_t(ChannelIndex()), still->NoImage());
    return node;
}

void CGfxEffectStream::OnWrap(CBoardConnection* connection, const CPosition& cursor, uint32_t channel)
{
    const auto* still = dynamic_cast<const CGfxEffectStillItem*>(cursor.Item());
    if (!still) return;
    // A pass of this one still wraps onto the picture on air: nothing loads
    // it into the other store, so its nodes go on naming the store it shows
    // from (the other one holds whatever was there before the play).
    const ZAR_CUE_STREAMS& request = Request();
    // An Out of 0 or less gives UINT32_MAX as the pass's last field.
    const uint32_t passLast = request.Out > 0 ? uint32_t(request.Out) - 1 : UINT32_MAX;
    // The still in force at the pass's last field wraps onto itself and keeps its store; any other
    // still flips the target as on a normal entry change.
    if (cursor.entry == &EntryInForce(passLast)) return;
    ToggleDisplayTarget(connection, channel, still->NoImage());
}

void CGfxEffectStream::FeedNodes(CBoardConnection* connection, CPosition cursor, const CGenNode* lastNode,
                                 uint8_t fieldFlags, bool* more, uint32_t channel)
{
    // A still's cursor feeds no further nodes: nothing is sent and *more is set to false.
    if (dynamic_cast<const CGfxEffectStillItem*>(cursor.Item())) {
        *more = false;
        return;
    }
    CEffectStreamFiles::FeedNodes(connection, cursor, lastNode, fieldFlags, more, channel);
}

void CGfxEffectStream::HaltChannel(CBoardConnection* connection, uint32_t channel)
{
    if (!connection) return;
    // Nine words, {0, channel, 1} and six zeros; any channel other than 1 goes as 0, and the
    // board's reply is ignored.
    uint32_t command[9] = {0, channel == 1 ? 1u : 0u, 1};
    BoardInOut(*connection, IOCTL_ZAR_GFX_PLAY_COMMAND, command, sizeof command);
}

void CGfxEffectStream::PrepareTargets(CBoardConnection* connection, const ZAR_CUE_STREAMS& request, uint32_t channel)
{
    // A stream without entries leaves the targets and the remembered item as they were.
    if (!connection || m_entries.empty()) return;
    const uint32_t shown = ReadShownFrameStore(*connection, channel);
    // Only the entry in force at the cue's start decides whether play opens on a still.
    const auto* still = dynamic_cast<const CGfxEffectStillItem*>(EntryInForce(request.Start).item);
    // Which store held which image is known only within one play: a store
    // a still is told it holds may have been erased or written over since
    // (by the application, another play or another channel), and a load it
    // skips for that would leave the matte on air.
    for (const Entry& entry : m_entries)
        if (auto* each = dynamic_cast<CGfxEffectStillItem*>(entry.item)) each->ForgetStores();
    std::lock_guard guard(GfxLock());
    GfxChannelState& s = GfxChannel(connection, channel);
    // With store 1 on air, loads go to 2 and a still start shows from 2, while other content keeps
    // 1; with 0 read, the load target is 1, a still shows 1 and other content 2.
    s.loadTarget = shown == 1 ? 2 : 1;
    s.crawlBand = -1;  // the application may have written the store since
    if (still) {
        s.displayTarget = shown == 1 ? 2 : 1;
        s.modeWord = still->NoImage() ? ZAR_GFX_NO_IMAGE : s.displayTarget;
    } else {
        s.displayTarget = shown == 1 ? 1 : 2;
    }
    // The item last loaded on this channel is forgotten, so the first PreloadItem of the play
    // loads nothing ahead.
    m_loadedNow[channel & 1] = nullptr;
}

int32_t CGfxEffectStream::StartWorker(CBoardConnection* connection, const ZAR_CUE_STREAMS& request, uint32_t channel)
{
    // The targets are set before the base starts the worker, so the first item's load finds them
    // ready.
    PrepareTargets(connection, request, channel);
    return CEffectStreamFiles::StartWorker(connection, request, channel);
}

int32_t CGfxEffectStream::RunOnce(CBoardConnection* connection, const ZAR_CUE_STREAMS& request, uint32_t channel)
{
    // The same preparation as StartWorker, before a single run.
    PrepareTargets(connection, request, channel);
    return CEffectStreamFiles::RunOnce(connection, request, channel);
}

int32_t CGfxEffectStream::LoadItem(CBoardConnection* connection, uint32_t frameRef, uint32_t from,
                                   CEffectItemFiles* item, const CGenNode* node, uint32_t channel)
{
    // The item is remembered per channel (channel & 1) so PreloadItem can tell the next item what
    // plays now.
    m_loadedNow[channel & 1] = item;
    return CEffectStreamFiles::LoadItem(connection, frameRef, from, item, node, channel);
}

int32_t CGfxEffectStream::PreloadItem(CBoardConnection* connection, CEffectItemFiles* item, uint32_t channel)
{
    // A null item gives ZAR_OK without any load.
    return item ? item->PrepareLoadAfter(connection, m_loadedNow[channel & 1], channel) : ZAR_OK;
}

BITMAPINFOHEADER GfxFrameHeader(uint32_t width, uint32_t height, uint32_t bits, uint32_t imageBytes)
{
    BITMAPINFOHEADER h{};
    h.biSize = sizeof h;
    h.biWidth = LONG(width);
    // The height is always positive whatever the line order; the order travels in the load
    // record's bottom-up word.
    h.biHeight = LONG(height);
    h.biPlanes = 1;
    h.biBitCount = WORD(bits);
    // Frames are sent uncompressed; biSizeImage carries the byte count the caller computed.
    h.biCompression = BI_RGB;
    h.biSizeImage = imageBytes;
    return h;
}

// ZarPlyRenderVideoStreams: one frame of a composition (clip streams with
// the effect streams acting on them) cued in the cue's one-frame form, run
// through the board's render command into its record path, and, with a
// target clip item on the media volume, its two compressed fields written
// into the target's frame. One render runs at a time in a process: the
// render flag and the cue state record are the process's.
//
// ZarPlyRenderAudioStreams: the board's audio streams cued in their render
// form over a range of the play list, and their mix recorded into a wave
// record item. The recording starts with the render's play (the board
// starts both on one sample), keeps the range's fields of sound and ends
// with the render cue's group: the cue worker sets the connection's
// record-abort event when a render cue with audio ends.
//
// The 160-byte request: +0 first position, +4 end position (after the
// first; fields, as the cue counts them),
// +12 the cue's mode, +16 a render setting the library keeps for the board,
// +20, +52, +84, +116 the per-track audio, level, pan and equaliser streams
// (tracks 0-7), +148 the wave record item, +152 the cue's flags, +156 the
// recording's flags.

#include "zar_render_exports.h"

#include <array>
#include <atomic>
#include <mutex>
#include <optional>

#include "include/zardll.h"
#include "lib/api/zar_export_frame.h"
#include "lib/core/zar_connection.h"
#include "include/zarkd_jpeg.h"
#include "zar_board_import.h"
#include "zar_record.h"
#include "zar_channel_context.h"
#include "zar_record.h"
#include "zar_audio_stream.h"
#include "zar_clip_item.h"
#include "zar_clip_stream.h"
#include "zar_effect_stream.h"
#include "zar_field_thread.h"
#include "zar_transport.h"

namespace {

std::array<std::atomic<uint32_t>, ZAR_DLL_MAX_BOARDS> g_renderSetting{};

constexpr uint32_t kTracks = 8;

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr int32_t kCrawlInForce = -56, kScrollInForce = -57;
constexpr int32_t kTooFewFields = -81, kRenderRefused = -82;
constexpr uint32_t kSdlAdvance = 3968;
constexpr uint32_t kEntriesWaitingOffset = 1016;

std::mutex g_renderLock;
std::atomic<uint32_t> g_renderFlag{0};

bool Given(uint32_t handle) { return handle != 0 && handle != kNone; }

// Cue-state words the effect items' cue hooks fill.
enum CueWord : uint32_t {
    kDveFirstWord = 0,
    kDveKeyed = 1,
    kGraphicsScroll1 = 6,
    kGraphicsCrawl1 = 7,
    kDveInForce = 8,
    kWipeInForce = 9,
    kMixer0InForce = 10,
    kMixer1InForce = 11,
    kMasterFadeInForce = 12,
    kGraphics0InForce = 13,
    kGraphics1InForce = 14,
    kProcAmpAInForce = 15,
    kProcAmpBInForce = 16,
};

void SetEnableMask(CBoardConnection* connection, uint32_t module, uint32_t mask)
{
    uint32_t block[3] = {module, 0, mask};
    SendBoard(connection, IOCTL_ZAR_PLY_SET_ENABLE_MASK, block, sizeof block);
}

// What the render made or changed, put back however it ends.
class CRenderScope {
public:
    explicit CRenderScope(CBoardConnection* connection) : m_connection(connection) {}
    ~CRenderScope()
    {
        g_renderFlag.store(0);
        RestorePreview();
        if (m_ownStream) m_ownStream->Release();
    }
    CRenderScope(const CRenderScope&) = delete;
    CRenderScope& operator=(const CRenderScope&) = delete;

    void OwnStream(CClipStream* stream) { m_ownStream = stream; }
    void PreviewChanged(const ZAR_MIX_PREVIEW& previous)
    {
        m_previous = previous;
        m_previewChanged = true;
    }
    void RestorePreview()
    {
        if (!m_previewChanged) return;
        m_previewChanged = false;
        ZarMixSetPreview(reinterpret_cast<ZAR_BOARD>(m_connection), &m_previous);
    }
    void ReleaseStream()
    {
        if (m_ownStream) m_ownStream->Release();
        m_ownStream = nullptr;
    }

private:
    CBoardConnection* m_connection;
    CClipStream* m_ownStream = nullptr;
    ZAR_MIX_PREVIEW m_previous{};
    bool m_previewChanged = false;
};

struct RenderTarget {
    explicit RenderTarget(uint32_t handle) : item(handle) {}
    CHandleRef<CClipItem> item;
    uint32_t mode = 0;
    boardimport::FieldSizes nominal, largest;
};

// The target's checks and its fields' sizes (ZAR_OK, or the result to give).
int32_t PrepareTarget(CBoardConnection* connection, const uint32_t* w, RenderTarget& t)
{
    if (!t.item || !t.item->File() || t.item->File()->IsOnMediaVolume() != 1) return ZAR_E_BAD_HANDLE;
    const bool is625 = connection->m_pShared && connection->m_pShared->Standard == 625;
    const uint32_t rate = w[4];
    uint32_t s = 0, r = 0;
    if (t.item->IsUncompressed()) {
        t.mode = 3;
        s = r = is625 ? boardimport::kUncompressedSectors625 : boardimport::kUncompressedSectors525;
    } else {
        if (t.mode == 3 || rate == kNone) return ZAR_E_BAD_ARGUMENT;
        s = rate / (is625 ? 25600u : 30720u);
        const uint64_t margin = connection->m_pShared ? connection->m_pShared->OverBudget : 0;
        r = uint32_t(uint64_t(s) * (100 + margin) / 100);
    }
    t.nominal = {s, s};
    t.largest = {r, r};
    const uint32_t n = w[1];
    for (uint32_t i = 0; i < 2; ++i) {
        const uint32_t field = i == 0 ? n : (n | 1);
        ZAR_FIELD_LOCATION* node = nullptr;
        const int32_t found = t.item->GetFieldNode(field, &node);
        // A field written before keeps its place; one the clip holds no
        // data for yet (no place) takes the rate's sizes.
        const uint32_t place = found == ZAR_OK && node ? uint32_t(node->used) + node->padding : 0;
        if (place != 0) {
            (i == 0 ? t.nominal.first : t.nominal.second) = place;
            (i == 0 ? t.largest.first : t.largest.second) = place;
            if (t.mode == 0) t.mode = 1;
        } else if (found != ZAR_OK && found != ZAR_E_FIELD_RANGE) {
            return found;
        } else if (found == ZAR_OK && !node) {
            return ZAR_E_DRIVER;
        }
    }
    return ZAR_OK;
}

int32_t RenderLocked(CBoardConnection* connection, ZAR_RENDER_VIDEO_STREAMS* request)
{
    uint32_t selector = 0;
    SendBoard(connection, IOCTL_ZAR_SYNCHRONIZE_EXECUTION, &selector, sizeof selector);
    ZAR_CUE_STREAMS cue{};
    ZAR_JPEG_COMMAND render{};
    ZAR_CHANNEL_CONTEXT record(connection, 10);
    if (!request || IsBadWritePtr(request, sizeof *request)) return ZAR_E_BAD_ARGUMENT;
    const uint32_t* w = request->Words;

    const bool withTarget = Given(w[0]);
    RenderTarget target(withTarget ? w[0] : 0);
    target.mode = w[2];
    // The render runs on the record channel's codec, with a target or
    // without: a take recording on the board ends where the render takes
    // the channel, and is told so.
    if (withTarget) {
        if (int32_t result = PrepareTarget(connection, w, target); result != ZAR_OK) return result;
    }
    std::optional<CRecordChannelUse> channel;
    channel.emplace(connection, record, withTarget ? ZAR_RECORD_HOLDER_RENDER : ZAR_RECORD_HOLDER_RENDER_NO_TARGET,
                    withTarget);

    cue.In = int32_t(w[5]);
    cue.Out = int32_t(w[5] + 2);
    cue.Start = w[5];
    cue.Mode = ZAR_CUE_MODE_FIRST_FRAME;
    ZAR_CUE_STATE& state = TransportCueState();
    state = {};
    CRenderScope scope(connection);

    if (Given(w[10])) {
        CHandleRef<CEffectStream> dve(w[10]);
        if (!dve || dve->Kind() != ZarEffectKind::kDve) return ZAR_E_BAD_HANDLE;
        const int32_t cued = dve->Cue(connection, cue, &state, 1, 0);
        if (cued != ZAR_OK && cued != ZAR_E_NOTHING_TO_CUE) return cued;
    }
    const bool dveInForce = state.words[kDveInForce] != 0;
    if (dveInForce) {
        render.Flags |= 1u << 0;
        render.RenderWord160 = 1;
        render.End = 4;
        g_renderFlag.store(0);
        SetEnableMask(connection, 5, 15);
    } else {
        g_renderFlag.store(1);
        render.RenderWord160 = 0;
        render.End = 2;
    }

    cue.ClipStream[0] = w[6];
    cue.ClipStream[1] = w[7];
    cue.DveStream = 0;  // cued above
    if (!Given(w[6])) {
        auto* own = new CClipStream(connection);
        scope.OwnStream(own);
        cue.ClipStream[0] = own->Handle();
    }
    cue.GraphicsStream[0] = w[8];
    cue.GraphicsStream[1] = w[9];
    cue.WipeStream = w[11];
    cue.MixerStream[0] = w[12];
    cue.MixerStream[1] = w[13];
    cue.MasterFadeStream = w[14];
    cue.ProcAmpStream[0] = w[15];
    cue.ProcAmpStream[1] = w[16];
    // A take that started since the channel was taken records on codec 0:
    // the render's cue would take the codec from it.
    if (channel->Overtaken()) return kTooFewFields;
    const int32_t cued = PlyCueStreams(*connection, &cue, 1);
    g_renderFlag.store(0);
    // A take that started between the look and the cue keeps its codec:
    // the board refused the cue, and the render was overtaken.
    if (cued != ZAR_OK) return channel->Overtaken() ? kTooFewFields : cued;
    if (state.words[kGraphicsScroll1]) return kScrollInForce;
    if (state.words[kGraphicsCrawl1]) return kCrawlInForce;

    const uint32_t first = state.words[kDveFirstWord];
    const bool keyed = dveInForce && (state.words[kDveKeyed] == 0 || (first & 0x7) != 0) && (first & 0x18) != 0;
    render.RenderWord164 = keyed ? 1 : 0;
    render.RenderRecord = withTarget ? 1 : 0;
    render.Channel = Given(w[7]) ? 2 : 0;
    const uint32_t* words = state.words;
    if (words[kWipeInForce] || words[kMixer0InForce] || words[kMixer1InForce] || words[kMasterFadeInForce]) {
        render.Flags |= 1u << 3;
        const uint32_t mask = (words[kWipeInForce] ? 1u : 0u) | (words[kMixer0InForce] ? 2u : 0u) |
                              (words[kMixer1InForce] ? 4u : 0u) | (words[kMasterFadeInForce] ? 8u : 0u);
        SetEnableMask(connection, 4, mask);
    }
    if (words[kProcAmpAInForce]) {
        render.Flags |= 1u << 8;
        SetEnableMask(connection, 8, 2);
    }
    if (words[kProcAmpBInForce]) {
        render.Flags |= 1u << 9;
        SetEnableMask(connection, 9, 2);
    }
    if (words[kGraphics0InForce]) render.Flags |= 1u << 1;
    if (words[kGraphics1InForce]) render.Flags |= 1u << 2;

    if (w[17] != kNone) {
        render.VideoInputMode = 6;
        ZAR_MIX_PREVIEW previous{};
        if (int32_t result = ZarMixGetPreview(reinterpret_cast<ZAR_BOARD>(connection), &previous); result != ZAR_OK)
            return result;
        ZAR_MIX_PREVIEW shown{{w[17], w[18]}};
        if (int32_t result = ZarMixSetPreview(reinterpret_cast<ZAR_BOARD>(connection), &shown); result != ZAR_OK)
            return result;
        scope.PreviewChanged(previous);
    } else {
        render.VideoInputMode = 4;
    }

    render.Command = ZAR_JPEG_CMD_RENDER;
    render.RateMode = target.mode;
    render.FixedQuantiser = w[3];
    render.UpperSize[0] = target.nominal.first;
    render.UpperSize[1] = target.nominal.second;
    render.HardLimit[0] = target.largest.first;
    render.HardLimit[1] = target.largest.second;
    render.Wait = 1;
    // A take that started since the channel was taken records on it now:
    // the render is not sent over it.
    if (channel->Overtaken()) return kTooFewFields;
    if (!SendBoard(connection, IOCTL_ZAR_JPEG_COMMAND, &render, sizeof render))
        return channel->Overtaken() ? kTooFewFields : kRenderRefused;
    ZAR_CHANNEL_CONTEXT(connection, 20).AdvanceSdlHead(kSdlAdvance);
    ZAR_CHANNEL_CONTEXT(connection, 30).AdvanceSdlHead(kSdlAdvance);
    scope.RestorePreview();
    scope.ReleaseStream();
    if (!withTarget) return ZAR_OK;

    // A take that started on the board meanwhile reset the channel: the
    // fields it publishes are the take's, none of them the render's. (The
    // take's first fields come two fields after its start at the soonest.)
    if (channel->Overtaken()) return kTooFewFields;
    if (!record.QueryStatus() || record.StatusWord(kEntriesWaitingOffset) < 2) return kTooFewFields;
    ZAR_JPEG_FIELD_DESCRIPTOR fields[2] = {};
    for (ZAR_JPEG_FIELD_DESCRIPTOR& d : fields)
        if (!record.GetNextEntry(&d)) return kTooFewFields;
    boardimport::FieldSizes compressed{fields[0].Size, fields[1].Size};
    const int32_t written = boardimport::WriteCompressedFrame(connection, target.item.Get(), w[1], compressed);
    if (written != ZAR_E_NO_ROOM) return written;
    // The rendered frame did not fit its places: compressed again to the
    // nominal sizes from where the render left it on the board. A board that
    // names no frame location for it leaves nothing to compress again: the
    // input would be compressed in its place.
    if (render.FrameStoreSource == 0) return written;
    const uint32_t locations[3] = {render.FrameStoreSource, render.Target[0], render.Target[1]};
    if (int32_t result = boardimport::CompressFrame(connection, 0, nullptr, 1, 0, locations, target.nominal,
                                                    target.nominal, &compressed, false);
        result != ZAR_OK)
        return result;
    return boardimport::WriteCompressedFrame(connection, target.item.Get(), w[1], compressed);
}

}  // namespace

uint32_t VideoRenderFlag() { return g_renderFlag.load(); }

int32_t PlyRenderVideoStreams(CBoardConnection* connection, ZAR_RENDER_VIDEO_STREAMS* request)
{
    if (!connection) return ZAR_E_BAD_ARGUMENT;
    // Two renders at once would clear and fill one cue state record.
    std::lock_guard<std::mutex> one(g_renderLock);
    return RenderLocked(connection, request);
}

int32_t DoZarPlyRenderVideoStreams(const ExportCall& call, void* record)
{
    return PlyRenderVideoStreams(call.connection, static_cast<ZAR_RENDER_VIDEO_STREAMS*>(record));
}

uint32_t RenderAudioSetting(uint32_t board)
{
    return board < ZAR_DLL_MAX_BOARDS ? g_renderSetting[board].load() : 0;
}

int32_t PlyRenderAudioStreams(CBoardConnection* connection, ZAR_RENDER_AUDIO_STREAMS* request)
{
    if (!connection || !request) return ZAR_E_BAD_ARGUMENT;
    const uint32_t* w = request->Words;
    const uint32_t first = w[0], end = w[1];
    if (end <= first) return ZAR_E_BAD_ARGUMENT;
    if (connection->m_board < ZAR_DLL_MAX_BOARDS) g_renderSetting[connection->m_board].store(w[4]);

    ZAR_CUE_STREAMS cue{};
    cue.In = int32_t(first);
    cue.Out = int32_t(end);
    cue.Start = first;
    cue.Mode = w[3];
    cue.Flags = w[38];
    bool anyTrack = false;
    for (uint32_t t = 0; t < kTracks; ++t) {
        cue.AudioStream[t] = w[5 + t];
        cue.AudioLevelStream[t] = w[13 + t];
        cue.AudioPanStream[t] = w[21 + t];
        cue.AudioEqStream[t] = w[29 + t];
        anyTrack |= Given(w[5 + t]);
    }
    // A list without audio tracks renders as silence of the range's length,
    // as a track with nothing in the range does: the board's audio is cued
    // with an empty track of the render's own. Without it the render's play
    // would never start and its recording would wait for the caller's stop.
    CAudioStream* silence = anyTrack ? nullptr : new CAudioStream(connection);
    if (silence) cue.AudioStream[0] = silence->Handle();
    const int32_t cued = PlyCueStreams(*connection, &cue, 1);
    // A cued audio server holds the track by a reference of its own until it
    // stops; the render's own is given up here.
    if (silence) silence->Release();
    if (cued != ZAR_OK) return cued;

    // The mix recorded into the item: it starts with the render's play and
    // keeps the sound of the range's fields; the cue's end ends it.
    ZAR_RECORD_ITEM record{};
    record.Command = ZAR_RECORD_START;
    record.Audio = w[37];
    record.In = first;
    record.Out = end;
    record.Flags = uint8_t(w[39]);
    return PlyRecordItem(connection, record, true);
}

int32_t DoZarPlyRenderAudioStreams(const ExportCall& call, void* record)
{
    return PlyRenderAudioStreams(call.connection, static_cast<ZAR_RENDER_AUDIO_STREAMS*>(record));
}

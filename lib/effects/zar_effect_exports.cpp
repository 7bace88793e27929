// The exports of the effect streams built so far: placing items on the
// streams of every effect family, the mixer-family streams and the master
// fade and M2 route items, run in the library's frame.

#include <cstring>
#include <new>

#include "lib/api/zar_export_frame.h"
#include "zar_effect_stream.h"
#include "zar_mix_effect_item.h"
#include "zar_mix_effect_stream.h"

namespace {

// The three stream-entry exports of one family, whose streams are of 'kind'.
#define ZAR_EFFECT_STREAM_ENTRY(family, kind)                                                           \
    int32_t DoZar##family##InsertItem(const ExportCall&, ZAR_STREAM_ITEM* entry)                        \
    {                                                                                                   \
        return PlyEffectStreamEntry(*entry, ZarEffectKind::kind, ZarStreamEntryOp::kInsert);            \
    }                                                                                                   \
    int32_t DoZar##family##RemoveItem(const ExportCall&, ZAR_STREAM_ITEM* entry)                        \
    {                                                                                                   \
        return PlyEffectStreamEntry(*entry, ZarEffectKind::kind, ZarStreamEntryOp::kRemove);            \
    }                                                                                                   \
    int32_t DoZar##family##RepositionItem(const ExportCall&, ZAR_STREAM_ITEM* entry)                    \
    {                                                                                                   \
        return PlyEffectStreamEntry(*entry, ZarEffectKind::kind, ZarStreamEntryOp::kReposition);        \
    }

ZAR_EFFECT_STREAM_ENTRY(PlyWipeStream, kWipe)
ZAR_EFFECT_STREAM_ENTRY(PlyMixerStream, kMixer)
ZAR_EFFECT_STREAM_ENTRY(PlyMasterFadeStream, kMasterFade)
ZAR_EFFECT_STREAM_ENTRY(PlyProcAmpStream, kProcAmp)
ZAR_EFFECT_STREAM_ENTRY(PlyPreviewBusStream, kPreviewBus)
ZAR_EFFECT_STREAM_ENTRY(PlyM2RouteStream, kM2Route)
ZAR_EFFECT_STREAM_ENTRY(GfxStream, kGraphics)
ZAR_EFFECT_STREAM_ENTRY(DveStream, kDve)
ZAR_EFFECT_STREAM_ENTRY(AudLevelStream, kAudioLevel)
ZAR_EFFECT_STREAM_ENTRY(AudPanStream, kAudioPan)
ZAR_EFFECT_STREAM_ENTRY(AudEqStream, kAudioEq)

// A stream of the class for the call's board; its handle into the caller's
// word (the frame tested it writable). A stream that cannot be allocated
// gives -4 and -1 in the word.
template <class Stream>
int32_t CreateStream(const ExportCall& call, void* answer)
{
    Stream* stream = new (std::nothrow) Stream(call.connection);
    const uint32_t handle = stream ? stream->Handle() : 0xFFFFFFFF;
    std::memcpy(answer, &handle, sizeof handle);
    return stream ? ZAR_OK : ZAR_E_NO_MEMORY;
}

int32_t DoZarPlyCreateMixerStream(const ExportCall& call, void* answer)
{
    return CreateStream<CMixEffectStream>(call, answer);
}
int32_t DoZarPlyCreateMasterFadeStream(const ExportCall& call, void* answer)
{
    return CreateStream<CFadeEffectStream>(call, answer);
}
int32_t DoZarPlyCreateProcAmpStream(const ExportCall& call, void* answer)
{
    return CreateStream<CProcAmpEffectStream>(call, answer);
}
int32_t DoZarPlyCreatePreviewBusStream(const ExportCall& call, void* answer)
{
    return CreateStream<CPreviewBusEffectStream>(call, answer);
}
int32_t DoZarPlyCreateM2RouteStream(const ExportCall& call, void* answer)
{
    return CreateStream<CM2RouteEffectStream>(call, answer);
}

// An item from the caller's 16-byte record; its handle into the record's
// last word, -1 there when the record was refused or memory ran out.
template <class Item>
int32_t CreateMixItem(void* record)
{
    ZAR_MIX_EFFECT_RECORD copy;
    std::memcpy(&copy, record, sizeof copy);
    int32_t result = ZAR_E_NO_MEMORY;
    uint32_t handle = 0xFFFFFFFF;
    try {
        if (auto* item = new (std::nothrow) Item(&result, copy)) {
            if (result == ZAR_OK)
                handle = item->Handle();
            else
                item->Release();
        }
    } catch (const std::bad_alloc&) {
        result = ZAR_E_NO_MEMORY;  // the nodes ran out part way; the half-built item is gone with its handle
    }
    std::memcpy(static_cast<uint8_t*>(record) + offsetof(ZAR_MIX_EFFECT_RECORD, Handle), &handle, sizeof handle);
    return result;
}

int32_t DoZarMixCreateMasterFadeItem(const ExportCall&, void* record) { return CreateMixItem<CFadeEffectItem>(record); }
int32_t DoZarMixCreateM2RouteItem(const ExportCall&, void* record) { return CreateMixItem<CM2RouteEffectItem>(record); }

}  // namespace

#define ZAR_EXPAND_EFFECT ZAR_DEFINE_EXPORT
#include "lib/api/zar_export_groups.h"

ZAR_EXPORT_TABLE(ZAR_EXPORT_ROW_BY_GROUP)

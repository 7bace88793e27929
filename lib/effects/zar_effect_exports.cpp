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

int32_t DoZarMixCreateMasterFadeItem(const ExportCall&, void* record)
{
    return CreateFromMixRecord<CFadeEffectItem>(record);
}
int32_t DoZarMixCreateM2RouteItem(const ExportCall&, void* record)
{
    return CreateFromMixRecord<CM2RouteEffectItem>(record);
}

}  // namespace

#define ZAR_EXPAND_EFFECT ZAR_DEFINE_EXPORT
#include "lib/api/zar_export_groups.h"

ZAR_EXPORT_TABLE(ZAR_EXPORT_ROW_BY_GROUP)

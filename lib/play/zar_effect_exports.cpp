// The exports of the effect streams built so far: placing items on the
// streams of every effect family, run in the library's frame.

#include "lib/api/zar_export_frame.h"
#include "zar_effect_stream.h"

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

// Each use defines three exports for one family: for example, (DveStream, kDve) gives
// DoZarDveStreamInsertItem, DoZarDveStreamRemoveItem and DoZarDveStreamRepositionItem. Each hands
// the caller's entry to PlyEffectStreamEntry with ZarEffectKind::kDve and its own
// ZarStreamEntryOp. The ExportCall goes unused, so the board connection plays no part in these
// exports.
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

}  // namespace

// This define must come before the include below, because the preprocessor expands the header's
// uses of ZAR_EXPAND_EFFECT only with what is defined at that point.
#define ZAR_EXPAND_EFFECT ZAR_DEFINE_EXPORT
#include "lib/api/zar_export_groups.h"

// The Do functions above have internal linkage in the unnamed namespace. Any table row that names
// them must therefore be expanded in this file, after the include.
ZAR_EXPORT_TABLE(ZAR_EXPORT_ROW_BY_GROUP)

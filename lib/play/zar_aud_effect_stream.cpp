// The audio effect streams: the node worker on a track's channel.

#include "zar_aud_effect_stream.h"

#include "zar_connection.h"

const ZAR_AUD_EFFECT_FAMILY kAudLevelFamily{ZarEffectKind::kAudioLevel, AudLevelEffectChannels};
const ZAR_AUD_EFFECT_FAMILY kAudPanFamily{ZarEffectKind::kAudioPan, AudPanEffectChannels};
const ZAR_AUD_EFFECT_FAMILY kAudEqFamily{ZarEffectKind::kAudioEq, AudEqEffectChannels};

void CAudEffectStream::HaltChannel(CBoardConnection* connection, uint32_t)
{
    if (connection) SendAudioEffectPlayCommand(*connection);
}

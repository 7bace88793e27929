// The audio effect streams: the node worker on a track's channel, and
// the board's overrides of the track it plays.

#include "zar_aud_effect_stream.h"

#include <cstring>

#include "include/zarkd.h"
#include "include/zarkd_audio.h"
#include "zar_aud_effect_item.h"
#include "zar_connection.h"

namespace {

// True when the play item's dynamic type is Item or derives from it; each family uses this to tell
// whether an item belongs on its channel.
template <class Item>
bool Takes(const CPlayItem& item)
{
    return dynamic_cast<const Item*>(&item) != nullptr;
}

}  // namespace

// Each family's last field is the byte count of its override request, sent in and read back: 70
// for level, 66 for pan and 12 for the equaliser. Only records longer than 12 bytes carry key
// points, and only level's reaches the gain-law word.
const ZAR_AUD_EFFECT_FAMILY kAudLevelFamily{ZarEffectKind::kAudioLevel, AudLevelEffectChannels,
                                            Takes<CAudLevelEffectItem>, IOCTL_ZAR_AUD_LEVEL_OVERRIDE, 70};
const ZAR_AUD_EFFECT_FAMILY kAudPanFamily{ZarEffectKind::kAudioPan, AudPanEffectChannels, Takes<CAudPanEffectItem>,
                                          IOCTL_ZAR_AUD_PAN_OVERRIDE, 66};
const ZAR_AUD_EFFECT_FAMILY kAudEqFamily{ZarEffectKind::kAudioEq, AudEqEffectChannels, Takes<CAudEqEffectItem>,
                                         IOCTL_ZAR_AUD_EQ_OVERRIDE, 12};

// Without a connection there is nothing to send, so halting does nothing.
void CAudEffectStream::HaltChannel(CBoardConnection* connection, uint32_t)
{
    if (connection) SendAudioEffectPlayCommand(*connection);
}

// Fills one override request, sends it with the family's byte count both ways, and returns the
// field the board reports in the answer.
uint32_t CAudEffectStream::SendOverride(CBoardConnection* connection, uint32_t kind, const uint32_t* frames,
                                        const uint8_t* values, uint32_t count, uint32_t flags)
{
    ZAR_AUDIO_OVERRIDE_REQUEST request{};
    request.Track = uint32_t(ChannelIndex());
    request.Hold = kind;
    // The equaliser's 12-byte request has no room for points, so it carries only the track and the
    // hold kind even when points are given.
    const bool points = m_family.overrideBytes > 12 && count > 0;
    if (points) {
        request.KeyCount = count;
        std::memcpy(request.KeyTime, frames, count * sizeof *frames);
        std::memcpy(request.KeyValue, values, count);
        request.GainLaw = flags & 1;  // the level's word; outside the pan's shorter record
    }
    DWORD returned = 0;
    // A refused request leaves the track as it was; the answer word stays 0.
    SendDeviceRequest(connection->m_hBoard, m_family.overrideCode, &request, m_family.overrideBytes, &request,
                      m_family.overrideBytes, &returned, nullptr);
    return request.CurrentField;
}

int32_t CAudEffectStream::SetOverride(CBoardConnection* connection, void* record)
{
    ZAR_AUD_OVERRIDE o;
    std::memcpy(&o, record, sizeof o);
    // A stream with no channel index has no track to override.
    if (ChannelIndex() < 0 || !connection) return ZAR_E_NOT_PLAYING;
    uint32_t frames[ZAR_AUDIO_OVERRIDE_KEYS] = {};
    uint8_t values[ZAR_AUDIO_OVERRIDE_KEYS] = {};
    uint32_t count = 0;
    const auto* pairs = reinterpret_cast<const uint32_t*>(uintptr_t(o.Points));
    // Points are sent only for kind 0; any other kind goes to the board with none. Each point is
    // two caller words, frame then value, hence 8 bytes a point.
    if (o.Kind == 0 && pairs && o.Count >= 1 && m_family.overrideBytes > 12) {
        // The board's record holds ten points.
        if (o.Count > ZAR_AUDIO_OVERRIDE_KEYS || IsBadReadPtr(pairs, UINT_PTR(uint64_t(o.Count) * 8)))
            return ZAR_E_BAD_ARGUMENT;
        for (uint32_t i = 0; i < o.Count; ++i) {
            // Frames must strictly rise: pairs at frames 10 then 10, or 10 then 5, are refused.
            // Only each value word's low byte is kept.
            if (i > 0 && pairs[2 * i] <= pairs[2 * i - 2]) return ZAR_E_BAD_ARGUMENT;
            frames[i] = pairs[2 * i];
            values[i] = uint8_t(pairs[2 * i + 1]);
        }
        count = o.Count;
    }
    const uint32_t answer = SendOverride(connection, o.Kind, frames, values, count, o.Flags);
    // The answer goes into the caller's own record, not the local copy.
    std::memcpy(static_cast<uint8_t*>(record) + offsetof(ZAR_AUD_OVERRIDE, Result), &answer, sizeof answer);
    return ZAR_OK;
}

int32_t CAudEffectStream::OverrideAtFrame(CBoardConnection* connection, void* record)
{
    ZAR_AUD_OVERRIDE_AT o;
    std::memcpy(&o, record, sizeof o);
    if (ChannelIndex() < 0 || !connection) return ZAR_E_NOT_PLAYING;
    uint32_t frame = 0;
    uint8_t value = 0;
    uint32_t count = 0;
    // Kind 0 with a non-zero frame sends the stream's own value in force at that frame as one
    // point. With no node in force at that frame, it sends no points.
    if (o.Kind == 0 && o.Frame != 0 && m_family.overrideBytes > 12) {
        const CPosition at = FindPosition(o.Frame, 0, ZarNodeSearch::kInForce);
        if (at.node) {
            frame = o.Frame;
            // Only level and pan families get here, since the equaliser's 12-byte record fails the
            // check above, so the node is a value node.
            value = static_cast<const CAudValueNode*>(at.node)->Value();
            count = 1;
        }
    }
    const uint32_t answer = SendOverride(connection, o.Kind, &frame, &value, count, o.Flags);
    std::memcpy(static_cast<uint8_t*>(record) + offsetof(ZAR_AUD_OVERRIDE_AT, Result), &answer, sizeof answer);
    return ZAR_OK;
}

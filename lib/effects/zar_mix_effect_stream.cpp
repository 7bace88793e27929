// The mixer-family effect streams' halts and the items they take.

#include "zar_mix_effect_stream.h"

#include "include/zarkd.h"
#include "zar_connection.h"
#include "zar_mix_effect_item.h"
#include "zar_mixer_items.h"

namespace {

// A zeroed play command (stop) to a module; the result is not reported.
void SendZeroedPlayCommand(CBoardConnection* connection, uint32_t code)
{
    // A null connection sends nothing, so the halt quietly does nothing.
    if (!connection) return;
    ZAR_PLAY_COMMAND command{};
    DWORD returned = 0;
    // The same buffer serves as input and output; whether the request succeeded and what it
    // returned are both ignored.
    SendDeviceRequest(connection->m_hBoard, code, &command, sizeof command, &command, sizeof command, &returned,
                      nullptr);
}

}  // namespace

// Takes an item only when it is a CMixEffectItem, as found by dynamic_cast.
bool CMixEffectStream::TakesItem(const CPlayItem& item) const
{
    return dynamic_cast<const CMixEffectItem*>(&item) != nullptr;
}

// The channel is ignored, so halting either mixer channel sends the same stop to the whole mix
// module.
void CMixEffectStream::HaltChannel(CBoardConnection* connection, uint32_t)
{
    SendZeroedPlayCommand(connection, IOCTL_ZAR_MIX_PLAY_COMMAND);
}

bool CFadeEffectStream::TakesItem(const CPlayItem& item) const
{
    return dynamic_cast<const CFadeEffectItem*>(&item) != nullptr;
}

void CFadeEffectStream::HaltChannel(CBoardConnection* connection, uint32_t)
{
    // The fade stops through the mixer's play code, the same request as
    // CMixEffectStream::HaltChannel.
    SendZeroedPlayCommand(connection, IOCTL_ZAR_MIX_PLAY_COMMAND);
}

bool CProcAmpEffectStream::TakesItem(const CPlayItem& item) const
{
    return dynamic_cast<const CProcAmpEffectItem*>(&item) != nullptr;
}

// Unlike the other halts, this names the module by channel, so only that proc amp is stopped.
void CProcAmpEffectStream::HaltChannel(CBoardConnection* connection, uint32_t channel)
{
    if (!connection) return;
    // Value-initialised, so every field other than Command and Module is sent as zero.
    ZAR_INDEXED_PLAY_COMMAND command{};
    command.Command = ZAR_PLAY_STOP;
    command.Module = channel;
    DWORD returned = 0;
    SendDeviceRequest(connection->m_hBoard, IOCTL_ZAR_PROC_AMP_PLAY_COMMAND, &command, sizeof command, &command,
                      sizeof command, &returned, nullptr);
}

bool CPreviewBusEffectStream::TakesItem(const CPlayItem& item) const
{
    return dynamic_cast<const CPreviewBusEffectItem*>(&item) != nullptr;
}

void CPreviewBusEffectStream::HaltChannel(CBoardConnection* connection, uint32_t)
{
    SendZeroedPlayCommand(connection, IOCTL_ZAR_BUS_PLAY_COMMAND);
}

bool CM2RouteEffectStream::TakesItem(const CPlayItem& item) const
{
    return dynamic_cast<const CM2RouteEffectItem*>(&item) != nullptr;
}

void CM2RouteEffectStream::HaltChannel(CBoardConnection* connection, uint32_t)
{
    // The M2 route uses the preview bus's play code, so halting it sends the same stop as
    // CPreviewBusEffectStream::HaltChannel.
    SendZeroedPlayCommand(connection, IOCTL_ZAR_BUS_PLAY_COMMAND);
}

// The DVE effect stream's table, the items it takes and its halt.

#include "zar_dve_effect_stream.h"

#include "include/zarkd.h"
#include "lib/core/zar_connection.h"
#include "lib/core/zar_kept_until_unload.h"
#include "zar_dve_effect_item.h"

namespace {

constexpr uint32_t kDveStreamId = 8;

}  // namespace

CEffectChannels& DveEffectChannels()
{
    // Kept until the library unloads, not destroyed at exit: a worker may
    // still be leaving then.
    static CEffectChannels* table = KeptUntilUnload(new CEffectChannels(kDveStreamId, 1));
    return *table;
}

bool CDveEffectStream::TakesItem(const CPlayItem& item) const
{
    return dynamic_cast<const CDveEffectItem*>(&item) != nullptr;
}

void CDveEffectStream::HaltChannel(CBoardConnection* connection, uint32_t)
{
    if (!connection) return;
    ZAR_PLAY_COMMAND command{};
    command.Command = ZAR_PLAY_STOP;
    command.SelfTimed = 1;
    DWORD returned = 0;
    SendDeviceRequest(connection->m_hBoard, IOCTL_ZAR_DVE_PLAY_COMMAND, &command, sizeof command, &command,
                      sizeof command, &returned, nullptr);
}

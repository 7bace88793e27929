// The exports of wipes and mix effects: loading a wipe-pattern file into
// the board, setting the mix effects at once, the mix-effects item and its
// video route, and the wipe stream.

#include <cstring>
#include <new>
#include <string>

#include "lib/api/zar_export_frame.h"
#include "lib/core/zar_caller_text.h"
#include "lib/core/zar_connection.h"
#include "zar_wfx_effect.h"

namespace {

int32_t DoZarMixLoadWipeFile(const ExportCall& call, void* record)
{
    std::string path;
    if (!ReadCallerText(record, MAX_PATH, &path)) return ZAR_E_BAD_ARGUMENT;
    return MixLoadWipeFile(*call.connection, path.c_str());
}

// The record and its board form are kept once the board took them.
int32_t DoZarMixSetMixEffects(const ExportCall& call, void* record)
{
    ZAR_BOARD_SHARED& shared = *call.connection->m_pShared;
    uint8_t packed[ZAR_WFX_PACKED_BYTES];
    std::memcpy(packed, shared.MixEffectsBoard, sizeof packed);
    const int32_t packing = PackMixEffectsRecord(record, packed);
    if (packing != ZAR_OK) return packing;
    DWORD returned = 0;
    if (!SendDeviceRequest(call.connection->m_hBoard, IOCTL_ZAR_MIX_SET_MIX_EFFECTS, packed, sizeof packed, nullptr, 0,
                           &returned, nullptr))
        return ZAR_E_DRIVER;
    std::memcpy(shared.MixEffectsBoard, packed, sizeof packed);
    std::memcpy(shared.MixEffects, record, sizeof shared.MixEffects);
    return ZAR_OK;
}

// The item's handle goes to the record's last word, 0xFFFFFFFF there when
// it could not be made.
int32_t DoZarMixCreateMixEffectsItem(const ExportCall& call, void* record)
{
    ZAR_MIX_EFFECTS_ITEM_RECORD copy;
    std::memcpy(&copy, record, sizeof copy);
    int32_t result = ZAR_E_NO_MEMORY;
    uint32_t handle = 0xFFFFFFFF;
    try {
        auto* item = new (std::nothrow) CWfxEffectItem(&result, call.connection, copy);
        if (item && result == ZAR_OK)
            handle = item->Handle();
        else if (item)
            item->Release();
    } catch (const std::bad_alloc&) {
        result = ZAR_E_NO_MEMORY;  // the nodes ran out part way; the half-built item is gone with its handle
    }
    std::memcpy(static_cast<uint8_t*>(record) + offsetof(ZAR_MIX_EFFECTS_ITEM_RECORD, Handle), &handle, sizeof handle);
    return result;
}

int32_t DoZarMixEffectsItemSetVideoRoute(const ExportCall&, uint32_t handle, uint32_t routeA, uint32_t routeB,
                                         uint32_t border)
{
    CHandleRef<CWfxEffectItem> item(handle);
    if (!item) return ZAR_E_BAD_HANDLE;
    item->SetVideoRoute(routeA, routeB, border);
    return ZAR_OK;
}

int32_t DoZarPlyCreateWipeStream(const ExportCall& call, void* answer)
{
    auto* stream = new (std::nothrow) CWfxEffectStream(call.connection);
    const uint32_t handle = stream ? stream->Handle() : 0xFFFFFFFF;
    std::memcpy(answer, &handle, sizeof handle);
    return stream ? ZAR_OK : ZAR_E_NO_MEMORY;
}

}  // namespace

#define ZAR_EXPAND_WIPE ZAR_DEFINE_EXPORT
#include "lib/api/zar_export_groups.h"

ZAR_EXPORT_TABLE(ZAR_EXPORT_ROW_BY_GROUP)

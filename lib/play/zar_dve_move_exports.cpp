// The create exports of DVE moves built from presets and key frames, run
// in the library's frame: the frame has found the board and tested the
// caller's u32 for the item's handle.

#include <cstring>
#include <utility>

#include "lib/api/zar_export_frame.h"
#include "zar_dve_key_frame_builder.h"
#include "zar_dve_move_item.h"
#include "zar_dve_static_builder.h"

namespace {

template <class Build>
int32_t CreateDveMove(const ExportCall& call, void* handle, Build build)
{
    CDveMoveNodes move;
    int32_t result;
    {
        dvemove::CaptureScope capture;
        result = build(move);
    }
    uint32_t item = 0xFFFFFFFF;
    if (result == ZAR_OK) result = MakeDveMoveItem(*call.connection, std::move(move), &item);
    if (result != ZAR_OK) item = 0xFFFFFFFF;
    std::memcpy(handle, &item, sizeof item);
    return result;
}

}  // namespace

int32_t DoZarDveCreateEffectItem(const ExportCall& call, void* handle, void* record)
{
    return CreateDveMove(call, handle,
                         [&](CDveMoveNodes& move) { return BuildDveStaticMove(move, *call.connection, record); });
}

int32_t DoZarDveCreateEffectItemKF(const ExportCall& call, void* handle, void* list)
{
    return CreateDveMove(call, handle,
                         [&](CDveMoveNodes& move) { return BuildDveKeyFrameMove(move, *call.connection, list); });
}

// Until the DVE effect item takes moves, a built move makes no item. The
// rows of the two exports stay in the group of exports not built yet.
int32_t MakeDveMoveItem(CBoardConnection&, CDveMoveNodes&&, uint32_t*) { return ZAR_E_DRIVER; }

#define ZAR_EXPAND_DVEMOVE ZAR_DEFINE_EXPORT
#include "lib/api/zar_export_groups.h"

ZAR_EXPORT_TABLE(ZAR_EXPORT_ROW_BY_GROUP)

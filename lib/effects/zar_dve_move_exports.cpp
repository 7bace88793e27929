// The create exports of DVE moves built from presets and key frames, run
// in the library's frame: the frame has found the board and tested the
// caller's u32 for the item's handle.

#include <cstring>
#include <new>
#include <utility>

#include "lib/api/zar_export_frame.h"
#include "zar_dve_effect_item.h"
#include "zar_dve_key_frame_builder.h"
#include "zar_dve_move_item.h"
#include "zar_dve_shift_moves.h"
#include "zar_dve_static_builder.h"

namespace {

template <class Build>
int32_t CreateDveMove(const ExportCall& call, void* handle, Build build)
{
    int32_t result;
    uint32_t item = 0xFFFFFFFF;
    try {
        CDveMoveNodes move;
        {
            dvemove::CaptureScope capture;
            result = build(move);
        }
        if (result == ZAR_OK) result = MakeDveMoveItem(*call.connection, std::move(move), &item);
    } catch (const std::bad_alloc&) {
        result = ZAR_E_NO_MEMORY;  // the nodes ran out part way: no item, and the caller is told so
    }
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

// The vari-speed item of a clip item: the key block, the vertical filter
// of fields left in place (8 unless given) and the placement mode.
int32_t DoZarDveCreateVariSpeedItem(const ExportCall& call, void* handle, uint32_t clip, void* key)
{
    return CreateDveMove(call, handle, [&](CDveMoveNodes& move) {
        return BuildDveVariSpeedMove(move, *call.connection, clip, key, 8, 0);
    });
}

int32_t DoZarDveCreateVariSpeedItemEx1(const ExportCall& call, void* handle, uint32_t clip, void* key, uint32_t filter)
{
    return CreateDveMove(call, handle, [&](CDveMoveNodes& move) {
        return BuildDveVariSpeedMove(move, *call.connection, clip, key, uint8_t(filter), 0);
    });
}

// Ex2's record: the clip item's handle, the key block, the filter, the mode.
int32_t DoZarDveCreateVariSpeedItemEx2(const ExportCall& call, void* handle, void* record)
{
    constexpr uint32_t kRecordBytes = 10;
    if (!record || IsBadReadPtr(record, kRecordBytes)) {
        const uint32_t none = 0xFFFFFFFF;
        std::memcpy(handle, &none, sizeof none);
        return ZAR_E_BAD_ARGUMENT;
    }
    uint8_t r[kRecordBytes];
    std::memcpy(r, record, sizeof r);
    uint32_t clip, key;
    std::memcpy(&clip, r, 4);
    std::memcpy(&key, r + 4, 4);
    return CreateDveMove(call, handle, [&](CDveMoveNodes& move) {
        return BuildDveVariSpeedMove(move, *call.connection, clip, reinterpret_cast<const void*>(uintptr_t(key)), r[8],
                                     r[9]);
    });
}

int32_t MakeDveMoveItem(CBoardConnection& connection, CDveMoveNodes&& move, uint32_t* handle)
{
    return CreateDveEffectItem(
        connection,
        [&move](CDveEffectItem& item, CBoardConnection&) {
            item.SetNodes(std::move(move.us), std::move(move.px), std::move(move.wp), std::move(move.ds));
            item.SetLength(move.fields);
            if (move.named) item.SetName(std::u16string(move.name.begin(), move.name.end()));
            return ZAR_OK;
        },
        handle);
}

#define ZAR_EXPAND_DVEMOVE ZAR_DEFINE_EXPORT
#include "lib/api/zar_export_groups.h"

ZAR_EXPORT_TABLE(ZAR_EXPORT_ROW_BY_GROUP)

// The DVE item and stream exports, run in the library's frame: the key and
// video route of a built DVE item, and the creation of a DVE stream. (The
// items are placed on their streams by the effect family's stream-entry
// exports; the moves are built by the DVE move exports.)

#include <cstring>
#include <new>

#include "lib/api/zar_export_frame.h"
#include "zar_dve_effect_item.h"
#include "zar_dve_effect_stream.h"

namespace {

// The frame tested the key record and found the board.
int32_t DoZarDveItemSetKey(const ExportCall& call, uint32_t itemHandle, void* key)
{
    CHandleRef<CDveEffectItem> item(itemHandle);
    if (!item) return ZAR_E_BAD_HANDLE;
    return item->SetKey(*call.connection, *static_cast<const ZAR_DVE_KEY*>(key));
}

int32_t DoZarDveItemSetVideoRoute(const ExportCall&, uint32_t itemHandle, uint32_t route)
{
    CHandleRef<CDveEffectItem> item(itemHandle);
    if (!item) return ZAR_E_BAD_HANDLE;
    return item->SetVideoRoute(route);
}

// The frame tested the handle word writable. A stream that cannot be
// allocated gives -4 and -1 in the word.
int32_t DoZarDveCreateStream(const ExportCall& call, void* answer)
{
    auto* stream = new (std::nothrow) CDveEffectStream(call.connection);
    const uint32_t handle = stream ? stream->Handle() : 0xFFFFFFFF;
    std::memcpy(answer, &handle, sizeof handle);
    return stream ? ZAR_OK : ZAR_E_NO_MEMORY;
}

}  // namespace

#define ZAR_EXPAND_DVEITEM ZAR_DEFINE_EXPORT
#include "lib/api/zar_export_groups.h"

ZAR_EXPORT_TABLE(ZAR_EXPORT_ROW_BY_GROUP)

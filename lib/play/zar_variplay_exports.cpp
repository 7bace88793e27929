// The vari-play speed exports: the speed, ramp time, display mode and
// vertical filter of a clip stream playing in cue mode 5, set on and read
// from the vari-play object of the board and stream index while it exists.

#include "lib/api/zar_export_frame.h"
#include "zar_connection.h"
#include "zar_transport.h"
#include "zar_variplay.h"

namespace {

int32_t CheckVariPlaySpeed(const ZAR_VARIPLAY_SPEED& r)
{
    if (r.Index > 1 || !(r.Speed >= -2.0 && r.Speed <= 2.0) || r.Time > 30000 || r.VerticalFilter > 8)
        return ZAR_E_BAD_ARGUMENT;
    return ZAR_OK;
}

int32_t DoZarPlySetVariPlaySpeed(const ExportCall& call, void* record)
{
    return PlySetVariPlaySpeed(*call.connection, static_cast<ZAR_VARIPLAY_SPEED*>(record));
}
int32_t DoZarPlyGetVariPlaySpeed(const ExportCall& call, void* record)
{
    return PlyGetVariPlaySpeed(*call.connection, static_cast<ZAR_VARIPLAY_SPEED*>(record));
}

}  // namespace

int32_t PlySetVariPlaySpeed(CBoardConnection& connection, ZAR_VARIPLAY_SPEED* request)
{
    const ZAR_VARIPLAY_SPEED r = *request;
    if (const int32_t bad = CheckVariPlaySpeed(r)) return bad;
    return WithVariPlay(connection.m_board, r.Index, [&r](CVariPlay& play) { return play.SetSpeed(r); });
}

int32_t PlyGetVariPlaySpeed(CBoardConnection& connection, ZAR_VARIPLAY_SPEED* request)
{
    ZAR_VARIPLAY_SPEED r = *request;
    if (const int32_t bad = CheckVariPlaySpeed(r)) return bad;
    const int32_t result = WithVariPlay(connection.m_board, r.Index, [&r](CVariPlay& play) { return play.GetSpeed(&r); });
    if (result == ZAR_OK) *request = r;
    return result;
}

#define ZAR_EXPAND_VARIPLAY ZAR_DEFINE_EXPORT
#include "lib/api/zar_export_groups.h"
ZAR_EXPORT_TABLE(ZAR_EXPORT_ROW_BY_GROUP)

// The transport's exports: cue, play, stop, scrub and the status reads,
// their rows of the export table run in the library's frame.

#include "lib/api/zar_export_frame.h"
#include "zar_transport.h"

namespace {

// Widens the 32-bit handle value an export receives to pointer width through uintptr_t, so the
// upper bits are zero. For example, 0x1A4 becomes the handle 0x00000000000001A4.
HANDLE AsHandle(uint32_t value) { return reinterpret_cast<HANDLE>(uintptr_t(value)); }

// Each of these functions casts the export's record pointer to that call's request type and hands
// it on, with the call's connection, to the matching Ply function. No check of the record is made
// here.
int32_t DoZarPlyCueStreams(const ExportCall& call, void* record)
{
    return PlyCueStreams(*call.connection, static_cast<ZAR_CUE_STREAMS*>(record));
}
int32_t DoZarPlyPlayStreams(const ExportCall& call, void* record)
{
    return PlyPlayStreams(*call.connection, static_cast<const ZAR_PLAY_STREAMS*>(record));
}
// The unnamed argument is ignored: this export always stops the default group.
int32_t DoZarPlyStopStreams(const ExportCall& call, uint32_t) { return PlyStopStreams(*call.connection); }
int32_t DoZarPlyStopStreamsEx(const ExportCall& call, uint32_t stopEvent)
{
    return PlyStopStreamsEx(*call.connection, AsHandle(stopEvent));
}
int32_t DoZarPlySetSmoothScrubSpeed(const ExportCall& call, double speed, uint32_t time)
{
    return PlySetSmoothScrubSpeed(*call.connection, speed, time);
}
int32_t DoZarPlyGetSmoothScrubStatus(const ExportCall& call, void* record)
{
    return PlyGetSmoothScrubStatus(*call.connection, record);
}
int32_t DoZarPlyScrubStreams(const ExportCall& call, void* record)
{
    return PlyScrubStreams(*call.connection, static_cast<const ZAR_SCRUB_STREAMS*>(record));
}
int32_t DoZarPlyGetPlayStatus(const ExportCall& call, void* record)
{
    return PlyGetPlayStatus(*call.connection, static_cast<ZAR_PLAY_STATUS*>(record));
}
int32_t DoZarPlyGetRecordStatus(const ExportCall& call, void* record)
{
    return PlyGetRecordStatus(*call.connection, static_cast<ZAR_RECORD_STATUS*>(record));
}
int32_t DoZarJpgLoadData(const ExportCall& call, void* record)
{
    return JpgLoadData(*call.connection, static_cast<const ZAR_JPG_LOAD_DATA*>(record));
}

}  // namespace

// Defined before the include so that zar_export_groups.h expands the transport group with
// ZAR_DEFINE_EXPORT, which supplies the rows that the table below collects.
#define ZAR_EXPAND_TRANSPORT ZAR_DEFINE_EXPORT
#include "lib/api/zar_export_groups.h"

ZAR_EXPORT_TABLE(ZAR_EXPORT_ROW_BY_GROUP)

// The frame's checks, shared by every export of the table.

#include "zar_export_frame.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zar_engine.h"
#include "zar_handles.h"

namespace zarframe {

bool Accessible(const void* record, size_t bytes)
{
    return record && !IsBadReadPtr(record, bytes) && !IsBadWritePtr(const_cast<void*>(record), bytes);
}

bool HandleKnown(uint32_t handle)
{
    CHandleObject* object = nullptr;
    if (!CHandleObject::LookupHandle(handle, &object)) return false;
    object->EndLookup();
    return true;
}

namespace {

// The block {stream, item, position}: both handles known, the stream a
// stream and the item an item; a swapped pair is refused here. The
// stream's own class test (its kind of item) is the body's.
int32_t CheckStreamItem(const ZAR_STREAM_ITEM& entry)
{
    return ZarEngine().StreamAndItem(entry.Stream, entry.Item) ? ZAR_OK : ZAR_E_BAD_HANDLE;
}

}  // namespace

int32_t Check(ExportCall& call, ZAR_BOARD board, size_t size, size_t older)
{
    if (call.handle == ExportHandle::kBoard || call.handle == ExportHandle::kStreamItem) {
        // A call entered on the connection: a close meanwhile waits for it
        // and frees nothing it uses (Enter leaves the call).
        call.connection = CBoardConnection::EnterCallOn(board);
        if (!call.connection) return ZAR_E_BAD_HANDLE;
        call.olderLayout = older != 0 && !call.connection->m_openedByExtendedCall;
        if (call.olderLayout) size = older;
    }
    if (size != 0 && !Accessible(call.record, size)) return ZAR_E_BAD_ARGUMENT;
    if (call.handle == ExportHandle::kStreamItem) return CheckStreamItem(*static_cast<const ZAR_STREAM_ITEM*>(call.record));
    return ZAR_OK;
}

int32_t NotBuilt(const ExportCall& call)
{
    if (call.handle == ExportHandle::kObject && !HandleKnown(call.object)) return ZAR_E_BAD_HANDLE;
    if (call.handle == ExportHandle::kRecordHandle && call.record &&
        !HandleKnown(*static_cast<const uint32_t*>(call.record)))
        return ZAR_E_BAD_HANDLE;
    OutputDebugStringA((std::string(call.name) + ": not available in this version of the library\n").c_str());
    return ZAR_E_DRIVER;
}

bool LibTraceFromText(const char* text) { return text && *text && std::strcmp(text, "0") != 0; }

bool LibTraceOn = LibTraceFromText(std::getenv("ZAR_LIBTRACE"));

void TraceCall(const char* name, ExportHandle kind, ZAR_BOARD board, uint32_t object, const void* record,
               int32_t result)
{
    char line[160];
    if (kind == ExportHandle::kObject)
        std::snprintf(line, sizeof line, "zardll: %s handle 0x%x record %p -> %d\n", name, object, record, result);
    else if (kind == ExportHandle::kBoardNumber)
        std::snprintf(line, sizeof line, "zardll: %s board %u record %p -> %d\n", name, object, record, result);
    else
        std::snprintf(line, sizeof line, "zardll: %s board %p record %p -> %d\n", name, static_cast<void*>(board),
                      record, result);
    OutputDebugStringA(line);
}

}  // namespace zarframe

// The exports of still capture, volume maintenance, the preview and the
// export engine. Each holds the library's module state for the call, tests
// the caller's record at its exact size (ZAR_E_BAD_ARGUMENT, nothing
// written) and the board handle (ZAR_E_BAD_HANDLE), and calls the body;
// nothing thrown crosses.

#include <cstring>
#include <new>
#include <string>

#include "include/zardll.h"
#include "zar_app.h"
#include "zar_connection.h"
#include "zar_export_frame.h"
#include "zar_hps_export.h"
#include "zar_still_capture.h"
#include "zar_volume_maintenance.h"

namespace {

template <class Body>
int32_t Guarded(Body body)
{
    try {
        return body();
    } catch (...) {
        return ZAR_E_NO_MEMORY;
    }
}

template <class Record>
bool Accessible(Record* record)
{
    return record && !IsBadReadPtr(record, sizeof *record) && !IsBadWritePtr(record, sizeof *record);
}

// The export's frame around a body that takes the board's connection.
template <class Body>
int32_t OnBoard(ZAR_BOARD handle, Body body)
{
    if (!ZarApp()) return ZAR_E_DRIVER;
    CBoardConnection* connection = CBoardConnection::EnterCallOn(handle);
    if (!connection) return ZAR_E_BAD_HANDLE;
    const int32_t result = Guarded([&] { return body(*connection); });
    connection->LeaveCall();
    return result;
}

}  // namespace

// The exports below are each wrapped in the frame's trace.
#define ZAR_EXPAND_MEDIA ZAR_DEFINE_TRACED
#include "zar_export_groups.h"
ZAR_EXPORT_TABLE(ZAR_EXPORT_ROW_BY_GROUP)

int32_t zarbody::ZarHpsCaptureImage(ZAR_BOARD handle, ZAR_HPS_CAPTURE_IMAGE* request)
{
    if (!Accessible(request)) return ZAR_E_BAD_ARGUMENT;
    return OnBoard(handle, [&](CBoardConnection& c) { return zarapi::HpsCaptureImage(c, request, 0); });
}

int32_t zarbody::ZarHpsCaptureQuery(ZAR_HPS_CAPTURE_IMAGE* request, uint32_t kind)
{
    if (!Accessible(request)) return ZAR_E_BAD_ARGUMENT;
    if (!ZarApp()) return ZAR_E_DRIVER;
    return zarapi::HpsCaptureQuery(*request, kind);
}

int32_t zarbody::ZarHpsGetWaveformBitmap(ZAR_BOARD handle, ZAR_WAVEFORM_REQUEST* request)
{
    if (!Accessible(request)) return ZAR_E_BAD_ARGUMENT;
    return OnBoard(handle, [&](CBoardConnection& c) { return zarapi::HpsGetWaveformBitmap(c, request); });
}

int32_t zarbody::ZarProcAmpWaveformDlg(ZAR_BOARD handle, ZAR_PROC_AMP_WAVEFORM_DLG* request)
{
    if (!Accessible(request)) return ZAR_E_BAD_ARGUMENT;
    return OnBoard(handle, [&](CBoardConnection& c) { return zarapi::ProcAmpWaveformDlg(c, request); });
}

int32_t zarbody::ZarOptimizeVolume(ZAR_BOARD handle, ZAR_OPTIMIZE_VOLUME* request)
{
    if (!Accessible(request)) return ZAR_E_BAD_ARGUMENT;
    return OnBoard(handle, [&](CBoardConnection& c) { return zarapi::OptimizeVolume(c, *request); });
}

int32_t zarbody::ZarQueryOptimizeProgress(ZAR_BOARD handle, ZAR_OPTIMIZE_PROGRESS* progress)
{
    if (!Accessible(progress)) return ZAR_E_BAD_ARGUMENT;
    return OnBoard(handle, [&](CBoardConnection&) { return zarapi::QueryOptimizeProgress(progress); });
}

int32_t zarbody::ZarAbortOptimizeVolume(ZAR_BOARD handle)
{
    return OnBoard(handle, [&](CBoardConnection&) { return zarapi::AbortOptimizeVolume(); });
}

int32_t zarbody::ZarScanMediaFiles(ZAR_BOARD handle, ZAR_SCAN_MEDIA_FILES* request)
{
    if (!Accessible(request)) return ZAR_E_BAD_ARGUMENT;
    return OnBoard(handle, [&](CBoardConnection&) { return zarapi::ScanMediaFiles(*request); });
}

int32_t zarbody::ZarGetFileLocation(ZAR_BOARD handle, const char* path, ZAR_FILE_LOCATION* location)
{
    if (!Accessible(location) || !path || IsBadStringPtrA(path, MAX_PATH)) return ZAR_E_BAD_ARGUMENT;
    return OnBoard(handle, [&](CBoardConnection& c) {
        // The path must end within the characters tested; beyond them it
        // may run into memory that cannot be read.
        const size_t length = strnlen(path, MAX_PATH);
        if (length == MAX_PATH) return int32_t(ZAR_E_BAD_ARGUMENT);
        return zarapi::GetFileLocation(c, std::string(path, length).c_str(), location);
    });
}

int32_t zarbody::ZarGetVolumeSpaceInfoEx(ZAR_BOARD handle, ZAR_VOLUME_SPACE_INFO* space)
{
    if (!Accessible(space)) return ZAR_E_DRIVER;  // this export answers an unwritable record so
    return OnBoard(handle, [&](CBoardConnection& c) { return zarapi::GetVolumeSpaceInfoEx(c, space); });
}

// The export engine's job lives on this frame and has ended its worker
// before the export returns.
int32_t zarbody::ZarHpsExport(ZAR_BOARD handle, ZAR_HPS_EXPORT* request)
{
    if (!Accessible(request)) return ZAR_E_BAD_ARGUMENT;
    return OnBoard(handle, [&](CBoardConnection& c) { return zarapi::CHpsExport(c).RunExport(*request); });
}

int32_t zarbody::ZarHpsExportEx(ZAR_BOARD handle, ZAR_HPS_EXPORT* request)
{
    return zarbody::ZarHpsExport(handle, request);
}

int32_t zarbody::ZarHpsLiveExport(ZAR_BOARD handle, ZAR_HPS_LIVE_EXPORT* request)
{
    if (!Accessible(request)) return ZAR_E_BAD_ARGUMENT;
    return OnBoard(handle, [&](CBoardConnection& c) { return zarapi::CHpsExport(c).RunLiveExport(*request); });
}

int32_t zarbody::ZarHpsLiveExportEx(ZAR_BOARD handle, ZAR_HPS_LIVE_EXPORT* request)
{
    return zarbody::ZarHpsLiveExport(handle, request);
}

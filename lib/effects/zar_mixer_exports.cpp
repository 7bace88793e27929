// The mixer's exports: the preview selection and the two proc amps set and
// read on the board at once, and the mixer, proc-amp and preview-bus items
// that change them field by field from a stream. The frame has looked the
// board handle up and tested the record at its size before a body runs.

#include <cstring>
#include <new>

#include "include/zarkd.h"
#include "lib/api/zar_export_frame.h"
#include "lib/core/zar_handles.h"
#include "zar_connection.h"
#include "zar_mixer_items.h"

namespace {

constexpr uint32_t kPreviewSources = 8, kPreviewModes = 5;
constexpr DWORD kProcAmpBytes = sizeof(ZAR_MIX_PROC_AMP);

bool BoardInOut(const ExportCall& call, uint32_t code, void* record, DWORD length)
{
    DWORD returned = 0;
    return SendDeviceRequest(call.connection->m_hBoard, code, record, length, record, length, &returned, nullptr) !=
           FALSE;
}

// ---- Preview ----

int32_t DoZarMixSetPreview(const ExportCall& call, void* record)
{
    ZAR_MIX_PREVIEW preview;
    std::memcpy(&preview, record, sizeof preview);
    if (preview.Words[0] >= kPreviewSources || preview.Words[1] >= kPreviewModes) return ZAR_E_BAD_ARGUMENT;
    return BoardInOut(call, IOCTL_ZAR_MIX_SET_PREVIEW, record, sizeof preview) ? ZAR_OK : ZAR_E_DRIVER;
}

int32_t DoZarMixGetPreview(const ExportCall& call, void* record)
{
    return BoardInOut(call, IOCTL_ZAR_MIX_GET_PREVIEW, record, sizeof(ZAR_MIX_PREVIEW)) ? ZAR_OK : ZAR_E_DRIVER;
}

// ---- Proc amps ----

int32_t ProcAmpRequest(const ExportCall& call, uint32_t procAmp, void* record, const uint32_t (&codes)[2])
{
    if (procAmp > 1) return ZAR_E_BAD_ARGUMENT;
    return BoardInOut(call, codes[procAmp], record, kProcAmpBytes) ? ZAR_OK : ZAR_E_DRIVER;
}

int32_t DoZarMixSetProcAmp(const ExportCall& call, uint32_t procAmp, void* record)
{
    return ProcAmpRequest(call, procAmp, record, {IOCTL_ZAR_MIX_SET_PROC_AMP0, IOCTL_ZAR_MIX_SET_PROC_AMP1});
}

int32_t DoZarMixGetProcAmp(const ExportCall& call, uint32_t procAmp, void* record)
{
    return ProcAmpRequest(call, procAmp, record, {IOCTL_ZAR_MIX_GET_PROC_AMP0, IOCTL_ZAR_MIX_GET_PROC_AMP1});
}

// ---- Items ----

int32_t DoZarMixCreateMixerItem(const ExportCall&, void* record) { return CreateFromMixRecord<CMixEffectItem>(record); }
int32_t DoZarMixCreateProcAmpItem(const ExportCall&, void* record)
{
    return CreateFromMixRecord<CProcAmpEffectItem>(record);
}
int32_t DoZarMixCreatePreviewBusItem(const ExportCall&, void* record)
{
    return CreateFromMixRecord<CPreviewBusEffectItem>(record);
}

int32_t DoZarMixerItemSetVideoRoute(const ExportCall&, uint32_t handle, uint32_t first, uint32_t second)
{
    CHandleRef<CMixEffectItem> item(handle);
    if (!item) return ZAR_E_BAD_HANDLE;
    item->SetVideoRoute(first, second);
    return ZAR_OK;
}

int32_t DoZarProcAmpItemSetDVEFlag(const ExportCall&, uint32_t handle, uint32_t flag)
{
    CHandleRef<CProcAmpEffectItem> item(handle);
    if (!item) return ZAR_E_BAD_HANDLE;
    item->SetDveFlag(flag != 0);
    return ZAR_OK;
}

}  // namespace

#define ZAR_EXPAND_MIXER ZAR_DEFINE_EXPORT
#include "lib/api/zar_export_groups.h"

ZAR_EXPORT_TABLE(ZAR_EXPORT_ROW_BY_GROUP)

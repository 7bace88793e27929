// The waveform monitor's two exports: the monitor's picture (or its display
// settings) as a bitmap, and the proc-amp dialog. The frame below declares
// them (zar_still_capture.h) and reaches them here, in the same library.

#include <cstring>

#include "platform/user/user.h"
#include "zar_connection.h"
#include "zar_still_capture.h"
#include "zar_waveform.h"
#include "zar_wfm_dlg.h"

namespace zarapi {

namespace {

bool Writable(uint32_t address, uint32_t bytes)
{
    return address != 0 && !IsBadWritePtr(reinterpret_cast<void*>(uintptr_t(address)), bytes);
}

}  // namespace

int32_t HpsGetWaveformBitmap(CBoardConnection& connection, ZAR_WAVEFORM_REQUEST* request)
{
    const ZAR_WAVEFORM_REQUEST& r = *request;
    if (r.Display > 2) return ZAR_E_BAD_ARGUMENT;
    if (r.Settings != 0 && !Writable(r.Settings, 44)) return ZAR_E_BAD_ARGUMENT;
    // The settings index the captured field (line, word 0), the zoom table
    // (word 2) and the 5,760 interpolated samples of a line (start, word 6).
    if (r.Settings != 0) {
        uint32_t words[11];
        std::memcpy(words, reinterpret_cast<const void*>(uintptr_t(r.Settings)), sizeof words);
        if (words[0] >= BoardActiveLines(connection).field || words[2] > 5 || words[6] > 5759)
            return ZAR_E_BAD_ARGUMENT;
    }
    if (!Writable(r.BitmapHeader, sizeof(BITMAPINFOHEADER))) return ZAR_E_BAD_ARGUMENT;
    const uint32_t height = WaveformHeight(r.Display);
    if (r.Bitmap != 0 && !Writable(r.Bitmap, kWaveformRowBytes * height)) return ZAR_E_BAD_ARGUMENT;
    if ((r.Window != 0 || r.DrawInWindow != 0) && !IsWindow(reinterpret_cast<HWND>(uintptr_t(r.Window))))
        return ZAR_E_BAD_ARGUMENT;
    CWaveform* monitor = BoardWaveform(connection.m_board);
    if (!monitor) return ZAR_E_DRIVER;
    if (r.Bitmap == 0) {
        monitor->GetDisplaySettings(r);
        return ZAR_OK;
    }
    monitor->RenderBitmap(connection, r);
    return ZAR_OK;
}

int32_t ProcAmpWaveformDlg(CBoardConnection& connection, ZAR_PROC_AMP_WAVEFORM_DLG* request)
{
    return RunProcAmpDialog(connection, request);
}

}  // namespace zarapi

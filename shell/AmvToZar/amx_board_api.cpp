/*
 * Binds the board library for the converter: each name in kBoardApiNames is resolved into the
 * entries table at the same index, and the eight exports the converter calls are then copied from
 * that table into typed pointers. Binding is all or none, and UnbindBoardApi frees the library and
 * empties the struct again. OpenConverterBoard and MediaDriveLetter use only the typed pointers
 * and check Bound() first, so an unbound struct gives them a null board or a 0 drive letter.
 */
#include "shell/AmvToZar/amx_board_api.h"

#include <cstring>

namespace amx {

// entries[i] holds the export named by element i, so this order fixes the table's layout. The
// array's size is kBoardApiCount, so adding a name means raising the count.
const char* const kBoardApiNames[kBoardApiCount] = {
    "ZarIoGetFramestore", "ZarIoSetFramestore", "ZarIoGetCaptureProcAmp", "ZarIoSetCaptureProcAmp",
    "ZarIoDvAviCommand", "ZarIoDvVcrCommand", "ZarIoGetDvVcrStatus", "ZarIoGetDvCodec", "ZarIoSetDvCodec",
    "ZarIoHpsCaptureImage", "ZarIoSdiQueryEdh", "ZarDcQueryVolumeSpace", "ZarDcQueryVolumeInfo", "ZarDcSetAppInfo",
    "ZarDcGetFileInfo", "ZarDveItemSetKey", "ZarDveStreamRepositionItem", "ZarDveStreamRemoveItem",
    "ZarDveStreamInsertItem", "ZarDveCreateStream", "ZarDveCreateEffectItemKF", "ZarDveCreateVariSpeedItem",
    "ZarDveCreateEffectItem", "ZarDveGetCapabilities", "ZarDveGetFreeze", "ZarDveSetFreeze", "ZarDveGetWarp",
    "ZarDveSetWarp", "ZarDveGetTrailShadow", "ZarDveSetTrailShadow", "ZarDveGetCropping", "ZarDveSetCropping",
    "ZarDveGetPixelEffect", "ZarDveSetPixelEffect", "ZarDveGetBorderPreview", "ZarDveGetBorder", "ZarDveSetBorder",
    "ZarDveGetKey", "ZarDveSetKey", "ZarDveGet2DFilter", "ZarDveSet2DFilter", "ZarDveInitPerspectiveLut",
    "ZarDveGetTransformMatrices", "ZarDveGetPerspective", "ZarDveSetPerspective", "ZarGfxItemSetDVEFlag",
    "ZarGfxStreamRepositionItem", "ZarGfxStreamRemoveItem", "ZarGfxStreamInsertItem", "ZarGfxCreateStream",
    "ZarGfxCreateStillItem", "ZarGfxCreateCrawlItem", "ZarGfxCreateScrollItem", "ZarGfxGetFileInfo",
    "ZarGfxIsValidFormat", "ZarGfxEraseFramestore", "ZarGfxReadFramestore", "ZarGfxGetFramestore",
    "ZarGfxSetFramestore", "ZarGfxLoadImage", "ZarExGetExceptionPacket", "ZarExInitializeExceptionHandler",
    "ZarJpgCaptureData", "ZarJpgLoadData", "ZarDcGetJpegMode", "ZarDcSetJpegMode", "ZarPlyBuildSubRange",
    "ZarPlyImport", "ZarPlyExportThumbnail", "ZarPlyExport", "ZarPlySetStreamProperties", "ZarPlyGetRecordStatus",
    "ZarPlyGetPlayStatus", "ZarPlyRenderAudioStreams", "ZarPlyRenderVideoStreams", "ZarPlyStopStreams",
    "ZarPlyPlayStreams", "ZarPlyCueStreams", "ZarPlyScrubStreams", "ZarPlyIsStreamEmpty", "ZarPlyStreamQueryByIndex",
    "ZarPlyStreamQuery", "ZarPlyProcAmpStreamRepositionItem", "ZarPlyMasterFadeStreamRepositionItem",
    "ZarPlyMixerStreamRepositionItem", "ZarPlyAudioStreamRepositionItem", "ZarPlyClipStreamRepositionItem",
    "ZarPlyWipeStreamRepositionItem", "ZarPlyProcAmpStreamRemoveItem", "ZarPlyMasterFadeStreamRemoveItem",
    "ZarPlyMixerStreamRemoveItem", "ZarPlyAudioStreamRemoveItem", "ZarPlyClipStreamRemoveItem",
    "ZarPlyWipeStreamRemoveItem", "ZarPlyProcAmpStreamInsertItem", "ZarPlyMasterFadeStreamInsertItem",
    "ZarPlyMixerStreamInsertItem", "ZarPlyAudioStreamInsertItem", "ZarPlyClipStreamInsertItem",
    "ZarPlyWipeStreamInsertItem", "ZarPlyCreateProcAmpStream", "ZarPlyCreateMasterFadeStream",
    "ZarPlyCreateWipeStream", "ZarPlyCreateMixerStream", "ZarDereferenceObject", "ZarPlyCreateAudioStream",
    "ZarPlyCreateClipStream", "ZarPlyRecordItem", "ZarPlyItemQuery", "ZarPlyCloneAudioItem", "ZarPlyModifyAudioItem",
    "ZarPlyQueryAudioItem", "ZarPlyOpenAudioItem", "ZarPlyCreateWaveRecItem", "ZarPlyModifyClipItem",
    "ZarPlyOpenClipItem", "ZarPlyCreateClipItem", "ZarScsiQueryDeviceInfo", "ZarScsiCommand",
    "ZarMixCreateProcAmpItem", "ZarMixCreateMasterFadeItem", "ZarMixCreateMixerItem", "ZarMixCreateMixEffectsItem",
    "ZarMixGetProcAmp", "ZarMixSetProcAmp", "ZarMixGetDve", "ZarMixSetDve", "ZarMixLoadWipeFile",
    "ZarMixGetMixEffects", "ZarMixSetMixEffects", "ZarMixGetDownStreamKey", "ZarMixSetDownStreamKey",
    "ZarMixGetMasterFade", "ZarMixSetMasterFade", "ZarMixGetPreview", "ZarMixSetPreview", "ZarHpsGetWaveformBitmap",
    "ZarVinGetMode", "ZarVinSetMode", "ZarVinGetProcAmp", "ZarVinSetProcAmp", "ZarHpsCaptureQuery",
    "ZarHpsCaptureImage", "ZarProcAmpWaveformDlg", "ZarTcSetBase", "ZarTcSetVideoOutputSource",
    "ZarAudGetAesRxStatus", "ZarAudGetAesTxMode", "ZarAudSetAesTxMode", "ZarAudGetSdiTxMode", "ZarAudSetSdiTxMode",
    "ZarAudGetSdiRxMode", "ZarAudSetSdiRxMode", "ZarAudGetSource", "ZarAudSetSource", "ZarAudSetTrackLevelMultiplier",
    "ZarAudEqStreamRepositionItem", "ZarAudEqStreamRemoveItem", "ZarAudEqStreamInsertItem", "ZarAudCreateEqStream",
    "ZarAudCreateEqItem", "ZarAudPanStreamRepositionItem", "ZarAudPanStreamRemoveItem", "ZarAudPanStreamInsertItem",
    "ZarAudCreatePanStream", "ZarAudCreatePanItem", "ZarAudLevelStreamRepositionItem", "ZarAudLevelStreamRemoveItem",
    "ZarAudLevelStreamInsertItem", "ZarAudCreateLevelStream", "ZarAudCreateLevelItem", "ZarAudCalcAudioDB",
    "ZarAudGetRecVuLevel", "ZarAudGetPlayVuLevel", "ZarAudGetMasterControl", "ZarAudSetMasterControl",
    "ZarAudGetCodec", "ZarAudSetCodec", "ZarAudGetEqResponse", "ZarAudGetTrackControl", "ZarAudSetTrackControl",
    "ZarDcReset", "ZarDcGetVersionInfo", "ZarDcGetSystemPrefs", "ZarDcSetSystemPrefs", "ZarDcGetVideoPrefs",
    "ZarDcSetVideoPrefs", "ZarDcGetAudioStandards", "ZarDcSetAudioStandards", "ZarDcGetEncoder", "ZarDcSetEncoder",
    "ZarDcFormatVolume", "ZarDcSynchronizeExecution", "ZarDcGetCalibration", "ZarDcSetCalibration", "ZarDcGetGenlock",
    "ZarDcSetGenlock", "ZarDcGetM2Routing", "ZarDcSetM2Routing", "ZarDcInitialize", "ZarDcClose", "ZarDcOpen",
};

namespace {

// Finds the name by a linear string compare and casts the stored FARPROC, through a plain function
// pointer, to the typed pointer. A name absent from the table leaves the target unchanged, and
// after the reset in BindBoardApi that means null.
template <typename F>
void Take(const BoardApi& api, const char* name, F* to)
{
    for (size_t i = 0; i < kBoardApiCount; ++i)
        if (std::strcmp(kBoardApiNames[i], name) == 0) {
            *to = reinterpret_cast<F>(reinterpret_cast<void (*)()>(api.entries[i]));
            return;
        }
}

}  // namespace

// The struct is emptied first, so every failure returns it empty. One missing export frees the
// library and fails the whole bind. The library handle is stored only after every name resolved,
// and the typed pointers are filled last from the completed table.
bool BindBoardApi(const char* library, BoardApi* api)
{
    *api = BoardApi{};
    HMODULE module = LoadLibraryA(library);
    if (!module) return false;
    for (size_t i = 0; i < kBoardApiCount; ++i) {
        api->entries[i] = GetProcAddress(module, kBoardApiNames[i]);
        if (!api->entries[i]) {
            FreeLibrary(module);
            *api = BoardApi{};
            return false;
        }
    }
    api->library = module;
    Take(*api, "ZarDcOpen", &api->DcOpen);
    Take(*api, "ZarDcInitialize", &api->DcInitialize);
    Take(*api, "ZarDcClose", &api->DcClose);
    Take(*api, "ZarDcGetSystemPrefs", &api->DcGetSystemPrefs);
    Take(*api, "ZarDcGetVersionInfo", &api->DcGetVersionInfo);
    Take(*api, "ZarPlyCreateClipItem", &api->PlyCreateClipItem);
    Take(*api, "ZarPlyImport", &api->PlyImport);
    Take(*api, "ZarDereferenceObject", &api->DereferenceObject);
    return true;
}

// An unbound struct is only reset. Afterwards Bound() is false and every pointer is null.
void UnbindBoardApi(BoardApi* api)
{
    if (api->library) FreeLibrary(api->library);
    *api = BoardApi{};
}

// Board 0 is opened, and an error or the invalid handle both give null, so callers test only for
// null. Initialisation tries mode 0 and then mode 1. A board that takes neither is closed before
// null is returned.
ZAR_BOARD OpenConverterBoard(const BoardApi& api)
{
    if (!api.Bound()) return nullptr;
    ZAR_BOARD board = ZAR_INVALID_BOARD;
    if (api.DcOpen(0, &board) != ZAR_OK || board == ZAR_INVALID_BOARD) return nullptr;
    if (api.DcInitialize(board, 0) == ZAR_OK || api.DcInitialize(board, 1) == ZAR_OK) return board;
    api.DcClose(board);
    return nullptr;
}

// Gives 0 when the struct is unbound, the board is null or the preferences call fails.
char MediaDriveLetter(const BoardApi& api, ZAR_BOARD board)
{
    ZAR_SYSTEM_PREFS prefs{};
    if (!api.Bound() || !board || api.DcGetSystemPrefs(board, &prefs) != ZAR_OK) return 0;
    return prefs.MediaDriveLetter;
}

}  // namespace amx

// Every export of ZarDll, one row each, as an X-macro list:
//
//   X(group, name, shape, Record, Older)
//
// group   where the body lives: FRAME (the open, close and queue exports
//         written out in zar_exports.cpp), PLAY (the play engine's stream
//         and item queries), DEVICE (device control, video input, SCSI,
//         versions, mixer settings and the calls that are one control code),
//         AUDIO (the audio bodies), MEDIA (still capture, volume
//         maintenance, preview and export, written out by hand in
//         zar_media_exports.cpp, whose argument lists are their own),
//         AUDIOPLAY (audio items, streams and the audio server), CREATE (the
//         creation of clip items and streams, and recording), TRANSPORT (cue,
//         play, stop, scrub and status), EFFECT (placing items on the effect
//         streams), VOLUME (media files and volumes, clips by path, the
//         file system's preferences and lock, the board's 24 fps mode and
//         HD proxy names, the JPEG capture: zar_volume_exports.cpp), DVIO
//         (the option's DV deck, DV AVI files and still capture:
//         zar_dv_exports.cpp), WIPE (wipe patterns, mix-effects items and
//         the wipe stream), MIXER (preview, proc amps and the mixer,
//         preview-bus and proc-amp items), GFX (graphics files, images and
//         frame-store read-back), VARIPLAY (vari-speed play), DVEITEM (DVE
//         items and the DVE stream), DVEMOVE (DVE moves built from presets
//         and key frames), and LATER (the exports whose bodies are not built yet:
//         they test their arguments and fail with -1, zar_exports_later.cpp).
// shape   the C argument list (ZAR_EXPORT_SHAPES below; zar_export_frame.h
//         gives each one's types); shapes beginning with B take the board
//         handle first.
// Record  the type of the record the frame tests for read and write access,
//         at sizeof(Record), before the body runs; void: the frame tests no
//         record (the export takes none, or the body tests its own, as the
//         queries do by their size word). The export's C declaration in the
//         public header takes this type or void*.
// Older   the record's type for a handle from ZarDcOpen when the export still
//         takes the older layout (void: the same layout for both).
//
// The library expands the rows into its exports; the tests expand them into
// a table they walk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/zardll.h"
#include "include/zarfs.h"
#include "include/zarkd.h"
#include "include/zarply.h"

// clang-format off
#define ZAR_EXPORT_TABLE(X) \
    /* Device control */ \
    X(FRAME,     ZarDcOpen,                            OPEN,  void,                    void) \
    X(FRAME,     ZarDcOpenEx,                          OPEN,  void,                    void) \
    X(FRAME,     ZarDcClose,                           B,     void,                    void) \
    X(FRAME,     ZarDcInitialize,                      BV,    void,                    void) \
    X(DEVICE,    ZarDcReset,                           BV,    void,                    void) \
    X(DEVICE,    ZarDcGetVersionInfo,                  BR,    ZAR_VERSION_INFO,        void) \
    X(DEVICE,    ZarDcGetVersionInfoEx,                BR,    ZAR_VERSION_INFO_EX,     void) \
    X(DEVICE,    ZarDcSetGenlock,                      BR,    ZAR_GENLOCK,             void) \
    X(DEVICE,    ZarDcGetGenlock,                      BR,    ZAR_GENLOCK,             void) \
    X(DEVICE,    ZarDcSetSystemPrefs,                  BR,    ZAR_SYSTEM_PREFS,        ZAR_SYSTEM_PREFS) \
    X(DEVICE,    ZarDcGetSystemPrefs,                  BR,    ZAR_SYSTEM_PREFS,        ZAR_SYSTEM_PREFS) \
    X(DEVICE,    ZarDcSetAudioStandards,               BR,    uint32_t,                void) \
    X(DEVICE,    ZarDcGetAudioStandards,               BR,    uint32_t,                void) \
    X(DEVICE,    ZarDcSetM2Routing,                    BR,    ZAR_M2_ROUTING,          void) \
    X(DEVICE,    ZarDcGetM2Routing,                    BR,    ZAR_M2_ROUTING,          void) \
    X(DEVICE,    ZarDcSetVideoPrefs,                   BR,    ZAR_VIDEO_PREFS,         void) \
    X(DEVICE,    ZarDcGetVideoPrefs,                   BR,    ZAR_VIDEO_PREFS,         void) \
    X(DEVICE,    ZarDcSetEncoder,                      BR,    ZAR_ENCODER,             void) \
    X(DEVICE,    ZarDcGetEncoder,                      BR,    ZAR_ENCODER,             void) \
    X(DEVICE,    ZarDcSetJpegMode,                     BR,    ZAR_JPEG_MODES,          void) \
    X(DEVICE,    ZarDcGetJpegMode,                     BR,    ZAR_JPEG_MODES,          void) \
    X(DEVICE,    ZarDcSetCalibration,                  BR,    ZAR_CALIBRATION,         void) \
    X(DEVICE,    ZarDcGetCalibration,                  BR,    ZAR_CALIBRATION,         void) \
    X(DEVICE,    ZarDcSynchronizeExecution,            BV,    void,                    void) \
    X(DEVICE,    ZarDcFormatVolume,                    BR,    ZAR_VOLUME_INFO,         void) \
    X(VOLUME,    ZarDcGetFileInfo,                     BRR,   void,                    void) \
    X(VOLUME,    ZarDcSetAppInfo,                      BRR,   void,                    void) \
    X(VOLUME,    ZarDcSetSDTIType,                     BRVV,  void,                    void) \
    X(VOLUME,    ZarDcQueryVolumeInfo,                 BR,    void,                    void) \
    X(VOLUME,    ZarDcQueryVolumeSpace,                BR,    ZAR_VOLUME_SPACE_QUERY,  void) \
    X(VOLUME,    ZarDcGetFileSystemPrefs,              BR,    ZAR_FILE_SYSTEM_PREFS,   void) \
    X(VOLUME,    ZarDcSetFileSystemPrefs,              BR,    ZAR_FILE_SYSTEM_PREFS,   void) \
    /* Digital I/O option */ \
    X(DVIO,      ZarIoDvAviCommand,                    BR,    ZAR_DV_AVI_COMMAND,      void) \
    X(DVIO,      ZarIoDvVcrCommand,                    BR,    ZAR_DV_VCR_COMMAND,      void) \
    X(DEVICE,    ZarIoDvFcpCommand,                    BR,    ZAR_DV_FCP_COMMAND,      void) \
    X(DEVICE,    ZarIoGetDvVcrStatus,                  BR,    ZAR_DV_VCR_STATUS,       void) \
    X(DEVICE,    ZarIoQueryDvVcrTimecode,              BR,    ZAR_DV_VCR_TIMECODE,     void) \
    X(DEVICE,    ZarIoSetDvCodec,                      BR,    ZAR_DV_CODEC,            void) \
    X(DEVICE,    ZarIoDvSetAudioMix,                   BV,    void,                    void) \
    X(DEVICE,    ZarIoGetDvCodec,                      BR,    ZAR_DV_CODEC,            void) \
    X(DEVICE,    ZarIoSdiQueryEdh,                     BR,    ZAR_SDI_EDH,             void) \
    X(DEVICE,    ZarIoSetCaptureProcAmp,               BR,    ZAR_CAPTURE_PROC_AMP,    void) \
    X(DEVICE,    ZarIoGetCaptureProcAmp,               BR,    ZAR_CAPTURE_PROC_AMP,    void) \
    X(DEVICE,    ZarIoSetFramestore,                   BR,    ZAR_IO_FRAMESTORE,       void) \
    X(DEVICE,    ZarIoGetFramestore,                   BR,    ZAR_IO_FRAMESTORE,       void) \
    X(DEVICE,    ZarIoSetSDIOutput,                    BR,    ZAR_SDI_OUTPUT,          void) \
    X(DEVICE,    ZarIoSetSDIMode,                      BV,    void,                    void) \
    X(DEVICE,    ZarIoGetSDIMode,                      BR,    uint32_t,                void) \
    /* Exception packets */ \
    X(FRAME,     ZarExInitializeExceptionHandler,      XR,    uint32_t,                void) \
    X(FRAME,     ZarExGetExceptionPacket,              XR,    ZAR_EXCEPTION_PACKET,    void) \
    /* SCSI */ \
    X(DEVICE,    ZarScsiCommand,                       BR,    ZAR_SCSI_COMMAND,        void) \
    X(DEVICE,    ZarScsiCommandEx,                     BRR,   ZAR_SCSI_COMMAND,        void) \
    X(DEVICE,    ZarScsiQueryDeviceInfo,               BR,    ZAR_SCSI_DEVICE_INFO,    void) \
    /* Time code */ \
    X(DEVICE,    ZarTcSetVideoOutputSource,            BR,    uint32_t,                void) \
    X(DEVICE,    ZarTcSetBase,                         BR,    ZAR_TC_BASE,             void) \
    /* Video input */ \
    X(DEVICE,    ZarVinSetProcAmp,                     BR,    uint32_t,                void) \
    X(DEVICE,    ZarVinGetProcAmp,                     BR,    uint32_t,                void) \
    X(DEVICE,    ZarVinSetMode,                        BR,    ZAR_VIN_MODE,            ZAR_VIN_MODE_OLDER) \
    X(DEVICE,    ZarVinGetMode,                        BR,    ZAR_VIN_MODE,            ZAR_VIN_MODE_OLDER) \
    X(DEVICE,    ZarVinSetHorizontalPosition,          BV,    void,                    void) \
    /* Scaler settings */ \
    X(DEVICE,    ZarHpsSetProcAmps,                    BR,    ZAR_HPS_PROC_AMPS,       void) \
    X(DEVICE,    ZarHpsGetProcAmps,                    BR,    ZAR_HPS_PROC_AMPS,       void) \
    X(DEVICE,    ZarHpsSetPreFilter,                   BV,    void,                    void) \
    X(DEVICE,    ZarHpsGetPreFilter,                   BR,    uint32_t,                void) \
    /* Audio */ \
    X(AUDIO,     ZarAudGetPlayVuLevel,                 BR,    ZAR_PLAY_VU_LEVELS,      void) \
    X(AUDIO,     ZarAudGetRecVuLevel,                  BR,    ZAR_REC_VU_LEVELS,       void) \
    X(AUDIO,     ZarAudCalcAudioDB,                    DB,    void,                    void) \
    X(AUDIO,     ZarAudEnableEE,                       BV,    void,                    void) \
    X(AUDIO,     ZarAudSetTrackControl,                BR,    ZAR_TRACK_CONTROL,       void) \
    X(AUDIO,     ZarAudGetTrackControl,                BR,    ZAR_TRACK_CONTROL,       void) \
    X(AUDIO,     ZarAudSetSource,                      BR,    uint32_t,                void) \
    X(AUDIO,     ZarAudGetSource,                      BR,    uint32_t,                void) \
    X(AUDIO,     ZarAudSetSdiRxMode,                   BR,    ZAR_SDI_AUDIO_MODE,      void) \
    X(AUDIO,     ZarAudGetSdiRxMode,                   BR,    ZAR_SDI_AUDIO_MODE,      void) \
    X(AUDIO,     ZarAudSetSdiTxMode,                   BR,    ZAR_SDI_AUDIO_MODE,      void) \
    X(AUDIO,     ZarAudGetSdiTxMode,                   BR,    ZAR_SDI_AUDIO_MODE,      void) \
    X(AUDIO,     ZarAudSetAesTxMode,                   BR,    ZAR_AES_TX_MODE,         void) \
    X(AUDIO,     ZarAudGetAesTxMode,                   BR,    ZAR_AES_TX_MODE,         void) \
    X(AUDIO,     ZarAudGetAesRxStatus,                 BR,    uint32_t,                void) \
    X(AUDIO,     ZarAudSetMasterControl,               BR,    ZAR_AUDIO_MASTER_CONTROL, void) \
    X(AUDIO,     ZarAudGetMasterControl,               BR,    ZAR_AUDIO_MASTER_CONTROL, void) \
    X(AUDIO,     ZarAudGetEqResponse,                  BVVVR, void,                    void) \
    X(AUDIO,     ZarAudGetEqResponseEx,                BR,    ZAR_EQ_RESPONSE,         void) \
    X(AUDIO,     ZarAudSetCodec,                       BR,    ZAR_AUDIO_CODEC,         void) \
    X(AUDIO,     ZarAudGetCodec,                       BR,    ZAR_AUDIO_CODEC,         void) \
    X(AUDIO,     ZarAudCreateLevelItem,                BRR,   uint32_t,                void) \
    X(AUDIO,     ZarAudCreateLevelStream,              BR,    uint32_t,                void) \
    X(EFFECT,    ZarAudLevelStreamInsertItem,          BSI,   ZAR_STREAM_ITEM,         void) \
    X(EFFECT,    ZarAudLevelStreamRemoveItem,          BSI,   ZAR_STREAM_ITEM,         void) \
    X(EFFECT,    ZarAudLevelStreamRepositionItem,      BSI,   ZAR_STREAM_ITEM,         void) \
    X(AUDIO,     ZarAudCreatePanItem,                  BRR,   uint32_t,                void) \
    X(AUDIO,     ZarAudCreatePanStream,                BR,    uint32_t,                void) \
    X(EFFECT,    ZarAudPanStreamInsertItem,            BSI,   ZAR_STREAM_ITEM,         void) \
    X(EFFECT,    ZarAudPanStreamRemoveItem,            BSI,   ZAR_STREAM_ITEM,         void) \
    X(EFFECT,    ZarAudPanStreamRepositionItem,        BSI,   ZAR_STREAM_ITEM,         void) \
    X(AUDIO,     ZarAudCreateEqItem,                   BRR,   uint32_t,                void) \
    X(AUDIO,     ZarAudCreateEqStream,                 BR,    uint32_t,                void) \
    X(EFFECT,    ZarAudEqStreamInsertItem,             BSI,   ZAR_STREAM_ITEM,         void) \
    X(EFFECT,    ZarAudEqStreamRemoveItem,             BSI,   ZAR_STREAM_ITEM,         void) \
    X(EFFECT,    ZarAudEqStreamRepositionItem,         BSI,   ZAR_STREAM_ITEM,         void) \
    X(AUDIO,     ZarAudSetTrackLevelMultiplier,        BID,   void,                    void) \
    /* Mixer */ \
    X(MIXER,     ZarMixSetPreview,                     BR,    ZAR_MIX_PREVIEW,         void) \
    X(MIXER,     ZarMixGetPreview,                     BR,    ZAR_MIX_PREVIEW,         void) \
    X(MIXER,     ZarMixSetProcAmp,                     BVR,   ZAR_MIX_PROC_AMP,        void) \
    X(MIXER,     ZarMixGetProcAmp,                     BVR,   ZAR_MIX_PROC_AMP,        void) \
    X(DEVICE,    ZarMixSetMasterFade,                  BV,    void,                    void) \
    X(DEVICE,    ZarMixGetMasterFade,                  BR,    uint32_t,                void) \
    X(DEVICE,    ZarMixSetDownStreamKey,               BR,    ZAR_MIX_LAYER,           void) \
    X(DEVICE,    ZarMixGetDownStreamKey,               BR,    ZAR_MIX_LAYER,           void) \
    X(DEVICE,    ZarMixSetDve,                         BR,    ZAR_MIX_LAYER,           void) \
    X(DEVICE,    ZarMixGetDve,                         BR,    ZAR_MIX_LAYER,           void) \
    X(WIPE,      ZarMixSetMixEffects,                  BR,    ZAR_MIX_LAYER,           void) \
    X(DEVICE,    ZarMixGetMixEffects,                  BR,    ZAR_MIX_LAYER,           void) \
    X(WIPE,      ZarMixLoadWipeFile,                   BR,    void,                    void) \
    X(WIPE,      ZarMixCreateMixEffectsItem,           BR,    ZAR_MIX_EFFECTS_ITEM,    void) \
    X(MIXER,     ZarMixCreateMixerItem,                BR,    ZAR_MIX_ITEM,            void) \
    X(WIPE,      ZarMixEffectsItemSetVideoRoute,       VVVV,  void,                    void) \
    X(MIXER,     ZarMixerItemSetVideoRoute,            VVV,   void,                    void) \
    X(EFFECT,    ZarMixCreateMasterFadeItem,           BR,    ZAR_MIX_ITEM,            void) \
    X(MIXER,     ZarMixCreateProcAmpItem,              BR,    ZAR_MIX_ITEM,            void) \
    X(MIXER,     ZarMixCreatePreviewBusItem,           BR,    ZAR_MIX_ITEM,            void) \
    X(EFFECT,    ZarMixCreateM2RouteItem,              BR,    ZAR_MIX_ITEM,            void) \
    /* Graphics */ \
    X(GFX,       ZarGfxLoadImage,                      BR,    ZAR_GFX_LOAD_IMAGE,      void) \
    X(GFX,       ZarGfxLoadImageEx,                    BRV,   ZAR_GFX_LOAD_IMAGE,      void) \
    X(GFX,       ZarGfxReadFramestore,                 BR,    ZAR_FRAMESTORE_READ,     void) \
    X(DEVICE,    ZarGfxEraseFramestore,                BV,    void,                    void) \
    X(DEVICE,    ZarGfxSetFramestore,                  BR,    ZAR_GFX_FRAMESTORE,      void) \
    X(DEVICE,    ZarGfxGetFramestore,                  BR,    ZAR_GFX_FRAMESTORE,      void) \
    X(GFX,       ZarGfxIsValidFormat,                  BRR,   void,                    void) \
    X(GFX,       ZarGfxGetFileInfo,                    BRR,   void,                    void) \
    X(GFX,       ZarGfxCreateScrollItem,               BRRR,  uint32_t,                void) \
    X(GFX,       ZarGfxCreateCrawlItem,                BRRR,  uint32_t,                void) \
    X(GFX,       ZarGfxCreateStillItem,                BRV,   uint32_t,                void) \
    X(GFX,       ZarGfxCreateStream,                   BR,    uint32_t,                void) \
    X(EFFECT,    ZarGfxStreamInsertItem,               BSI,   ZAR_STREAM_ITEM,         void) \
    X(EFFECT,    ZarGfxStreamRemoveItem,               BSI,   ZAR_STREAM_ITEM,         void) \
    X(EFFECT,    ZarGfxStreamRepositionItem,           BSI,   ZAR_STREAM_ITEM,         void) \
    X(GFX,       ZarGfxItemSetDVEFlag,                 VV,    void,                    void) \
    /* JPEG data */ \
    X(TRANSPORT, ZarJpgLoadData,                       BR,    ZAR_JPG_LOAD_DATA,       void) \
    X(VOLUME,    ZarJpgCaptureData,                    BR,    ZAR_JPG_CAPTURE_DATA,    void) \
    /* DVE */ \
    X(DVE,       ZarDveSetFreeze,                      BR,    ZAR_DVE_FREEZE,          void) \
    X(DVE,       ZarDveGetFreeze,                      BR,    ZAR_DVE_FREEZE,          void) \
    X(DVE,       ZarDveSetPerspective,                 BR,    ZAR_DVE_PERSPECTIVE,     void) \
    X(DVE,       ZarDveGetTransformMatrices,           BRRR,  void,                    void) \
    X(DVE,       ZarDveGetPerspective,                 BR,    ZAR_DVE_PERSPECTIVE,     void) \
    X(DVE,       ZarDveInitPerspectiveLut,             B,     void,                    void) \
    X(DVE,       ZarDveSet2DFilter,                    BR,    ZAR_DVE_2D_FILTER,       void) \
    X(DVE,       ZarDveGet2DFilter,                    BR,    ZAR_DVE_2D_FILTER,       void) \
    X(DVE,       ZarDveSetKey,                         BR,    ZAR_DVE_KEY,             void) \
    X(DVE,       ZarDveGetKey,                         BR,    ZAR_DVE_KEY,             void) \
    X(DVE,       ZarDveSetBorder,                      BR,    ZAR_DVE_BORDER,          void) \
    X(DVE,       ZarDveGetBorder,                      BR,    ZAR_DVE_BORDER,          void) \
    X(DVE,       ZarDveGetBorderPreview,               BRR,   ZAR_DVE_BORDER,          void) \
    X(DVE,       ZarDveSetPixelEffect,                 BR,    ZAR_DVE_PIXEL_EFFECT,    void) \
    X(DVE,       ZarDveGetPixelEffect,                 BR,    ZAR_DVE_PIXEL_EFFECT,    void) \
    X(DVE,       ZarDveSetCropping,                    BR,    ZAR_DVE_CROPPING,        void) \
    X(DVE,       ZarDveGetCropping,                    BR,    ZAR_DVE_CROPPING,        void) \
    X(DVE,       ZarDveSetTrailShadow,                 BR,    ZAR_DVE_TRAIL_SHADOW,    void) \
    X(DVE,       ZarDveGetTrailShadow,                 BR,    ZAR_DVE_TRAIL_SHADOW,    void) \
    X(DVE,       ZarDveSetWarp,                        BR,    ZAR_DVE_WARP,            void) \
    X(DVE,       ZarDveGetWarp,                        BR,    ZAR_DVE_WARP,            void) \
    X(DVE,       ZarDveGetCapabilities,                BVR,   uint32_t,                void) \
    X(DVEMOVE,   ZarDveCreateEffectItem,               BRR,   uint32_t,                void) \
    X(DVEITEM,   ZarDveItemSetKey,                     BVR,   ZAR_DVE_KEY,             void) \
    X(DVEITEM,   ZarDveItemSetVideoRoute,              VV,    void,                    void) \
    X(DVE,       ZarDveScrubKeyFrame,                  BRV,   ZAR_DVE_KEY_FRAME,       void) \
    X(DVEMOVE,   ZarDveCreateEffectItemKF,             BRR,   uint32_t,                void) \
    X(DVEMOVE,   ZarDveCreateVariSpeedItem,            BRVR,  uint32_t,                void) \
    X(DVEMOVE,   ZarDveCreateVariSpeedItemEx1,         BRVRV, uint32_t,                void) \
    X(DVEMOVE,   ZarDveCreateVariSpeedItemEx2,         BRR,   uint32_t,                void) \
    X(DVEITEM,   ZarDveCreateStream,                   BR,    uint32_t,                void) \
    X(EFFECT,    ZarDveStreamInsertItem,               BSI,   ZAR_STREAM_ITEM,         void) \
    X(EFFECT,    ZarDveStreamRemoveItem,               BSI,   ZAR_STREAM_ITEM,         void) \
    X(EFFECT,    ZarDveStreamRepositionItem,           BSI,   ZAR_STREAM_ITEM,         void) \
    /* Play engine: items */ \
    X(CREATE,    ZarPlyCreateClipItem,                 BR,    ZAR_CLIP_ITEM_CREATE,    void) \
    X(CREATE,    ZarPlyOpenClipItem,                   BR,    ZAR_CLIP_ITEM_OPEN,      void) \
    X(CREATE,    ZarPlyCreateVirtualItem,              BR,    ZAR_VIRTUAL_ITEM,        void) \
    X(CREATE,    ZarPlyCreateClipCallbackItem,         BR,    ZAR_CLIP_CALLBACK_ITEM,  void) \
    X(CREATE,    ZarPlyCreateMemfileClipItem,          BRR,   ZAR_MEMFILE_CLIP_ITEM,   void) \
    X(CREATE,    ZarPlyModifyClipItem,                 VR,    ZAR_CLIP_ITEM_PARAMS,    void) \
    X(CREATE,    ZarPlyCreateWaveRecItem,              BR,    ZAR_WAVE_REC_ITEM,       void) \
    X(AUDIOPLAY, ZarPlyOpenAudioItem,                  BRR,   ZAR_AUDIO_ITEM_OPEN,     void) \
    X(AUDIOPLAY, ZarPlyOpenAudioItemEx,                BRRV,  ZAR_AUDIO_ITEM_OPEN,     void) \
    X(AUDIOPLAY, ZarPlyCloneAudioItem,                 BVRV,  uint32_t,                void) \
    X(AUDIOPLAY, ZarPlyCreateAudioCallbackItem,        BR,    ZAR_AUDIO_CALLBACK_ITEM, void) \
    X(AUDIOPLAY, ZarPlyQueryAudioItem,                 VR,    ZAR_AUDIO_ITEM_OPEN,     void) \
    X(AUDIOPLAY, ZarPlyModifyAudioItem,                VR,    ZAR_AUDIO_ITEM_MODIFY,   void) \
    X(PLAY,      ZarPlyItemQuery,                      R,     void,                    void) \
    X(CREATE,    ZarPlyRecordItem,                     BR,    ZAR_RECORD_ITEM,         void) \
    /* Play engine: streams */ \
    X(CREATE,    ZarPlyCreateClipStream,               BR,    uint32_t,                void) \
    X(AUDIOPLAY, ZarPlyCreateAudioStream,              BR,    uint32_t,                void) \
    X(EFFECT,    ZarPlyCreateMixerStream,              BR,    uint32_t,                void) \
    X(WIPE,      ZarPlyCreateWipeStream,               BR,    uint32_t,                void) \
    X(EFFECT,    ZarPlyCreateMasterFadeStream,         BR,    uint32_t,                void) \
    X(EFFECT,    ZarPlyCreateProcAmpStream,            BR,    uint32_t,                void) \
    X(EFFECT,    ZarPlyCreatePreviewBusStream,         BR,    uint32_t,                void) \
    X(EFFECT,    ZarPlyCreateM2RouteStream,            BR,    uint32_t,                void) \
    X(CREATE,    ZarPlyClipStreamInsertItem,           BSI,   ZAR_STREAM_ITEM,         void) \
    X(AUDIOPLAY, ZarPlyAudioStreamInsertItem,          BSI,   ZAR_STREAM_ITEM,         void) \
    X(EFFECT,    ZarPlyWipeStreamInsertItem,           BSI,   ZAR_STREAM_ITEM,         void) \
    X(EFFECT,    ZarPlyMixerStreamInsertItem,          BSI,   ZAR_STREAM_ITEM,         void) \
    X(EFFECT,    ZarPlyMasterFadeStreamInsertItem,     BSI,   ZAR_STREAM_ITEM,         void) \
    X(EFFECT,    ZarPlyProcAmpStreamInsertItem,        BSI,   ZAR_STREAM_ITEM,         void) \
    X(EFFECT,    ZarPlyPreviewBusStreamInsertItem,     BSI,   ZAR_STREAM_ITEM,         void) \
    X(EFFECT,    ZarPlyM2RouteStreamInsertItem,        BSI,   ZAR_STREAM_ITEM,         void) \
    X(CREATE,    ZarPlyClipStreamRemoveItem,           BSI,   ZAR_STREAM_ITEM,         void) \
    X(AUDIOPLAY, ZarPlyAudioStreamRemoveItem,          BSI,   ZAR_STREAM_ITEM,         void) \
    X(EFFECT,    ZarPlyWipeStreamRemoveItem,           BSI,   ZAR_STREAM_ITEM,         void) \
    X(EFFECT,    ZarPlyMixerStreamRemoveItem,          BSI,   ZAR_STREAM_ITEM,         void) \
    X(EFFECT,    ZarPlyMasterFadeStreamRemoveItem,     BSI,   ZAR_STREAM_ITEM,         void) \
    X(EFFECT,    ZarPlyProcAmpStreamRemoveItem,        BSI,   ZAR_STREAM_ITEM,         void) \
    X(EFFECT,    ZarPlyPreviewBusStreamRemoveItem,     BSI,   ZAR_STREAM_ITEM,         void) \
    X(EFFECT,    ZarPlyM2RouteStreamRemoveItem,        BSI,   ZAR_STREAM_ITEM,         void) \
    X(CREATE,    ZarPlyClipStreamRepositionItem,       BSI,   ZAR_STREAM_ITEM,         void) \
    X(AUDIOPLAY, ZarPlyAudioStreamRepositionItem,      BSI,   ZAR_STREAM_ITEM,         void) \
    X(EFFECT,    ZarPlyWipeStreamRepositionItem,       BSI,   ZAR_STREAM_ITEM,         void) \
    X(EFFECT,    ZarPlyMixerStreamRepositionItem,      BSI,   ZAR_STREAM_ITEM,         void) \
    X(EFFECT,    ZarPlyMasterFadeStreamRepositionItem, BSI,   ZAR_STREAM_ITEM,         void) \
    X(EFFECT,    ZarPlyProcAmpStreamRepositionItem,    BSI,   ZAR_STREAM_ITEM,         void) \
    X(EFFECT,    ZarPlyPreviewBusStreamRepositionItem, BSI,   ZAR_STREAM_ITEM,         void) \
    X(EFFECT,    ZarPlyM2RouteStreamRepositionItem,    BSI,   ZAR_STREAM_ITEM,         void) \
    X(PLAY,      ZarPlyStreamQuery,                    R,     void,                    void) \
    X(PLAY,      ZarPlyStreamQueryByIndex,             R,     void,                    void) \
    X(PLAY,      ZarPlyIsStreamEmpty,                  V,     void,                    void) \
    X(PLAY,      ZarPlyGetStreamModeFlags,             VR,    void,                    void) \
    X(PLAY,      ZarPlySetStreamModeFlags,             VV,    void,                    void) \
    /* Play engine: transport, status, export and import */ \
    X(TRANSPORT, ZarPlyCueStreams,                     BR,    ZAR_CUE_STREAMS,         void) \
    X(TRANSPORT, ZarPlyPlayStreams,                    BR,    ZAR_PLAY_STREAMS,        void) \
    X(TRANSPORT, ZarPlyStopStreams,                    BV,    void,                    void) \
    X(TRANSPORT, ZarPlyStopStreamsEx,                  BV,    void,                    void) \
    X(TRANSPORT, ZarPlySetSmoothScrubSpeed,            BDV,   void,                    void) \
    X(TRANSPORT, ZarPlyGetSmoothScrubStatus,           BR,    ZAR_SMOOTH_SCRUB_STATUS, void) \
    X(VARIPLAY,  ZarPlySetVariPlaySpeed,               BR,    ZAR_VARIPLAY_SPEED,      void) \
    X(VARIPLAY,  ZarPlyGetVariPlaySpeed,               BR,    ZAR_VARIPLAY_SPEED,      void) \
    X(PLAY,      ZarPlyRenderVideoStreams,             BR,    ZAR_RENDER_VIDEO_STREAMS, void) \
    X(PLAY,      ZarPlyRenderAudioStreams,             BR,    ZAR_RENDER_AUDIO_STREAMS, void) \
    X(PLAY,      ZarPlySetStreamProperties,            BR,    void,                    void) \
    X(TRANSPORT, ZarPlyScrubStreams,                   BR,    ZAR_SCRUB_STREAMS,       void) \
    X(TRANSPORT, ZarPlyGetPlayStatus,                  BR,    ZAR_PLAY_STATUS,         void) \
    X(TRANSPORT, ZarPlyGetRecordStatus,                BR,    ZAR_RECORD_STATUS,       void) \
    X(PLAY,      ZarPlyExport,                         BR,    ZAR_PLY_EXPORT,          void) \
    X(PLAY,      ZarPlyExportThumbnail,                BR,    void,                    void) \
    X(PLAY,      ZarPlyImport,                         BR,    ZAR_PLY_IMPORT,          ZAR_PLY_IMPORT_OLDER) \
    X(PLAY,      ZarPlyJpgExport,                      BR,    ZAR_PLY_JPG_EXPORT,      void) \
    X(PLAY,      ZarPlyJpgImport,                      BR,    ZAR_PLY_JPG_IMPORT,      void) \
    X(CREATE,    ZarPlyBuildSubRange,                  R,     ZAR_SUB_RANGE,           void) \
    X(PLAY,      ZarPlyCopyStreamRange,                BR,    ZAR_COPY_STREAM_RANGE,   void) \
    X(PLAY,      ZarPlyOverrideStream,                 R,     ZAR_OVERRIDE_STREAM,     void) \
    X(PLAY,      ZarPlyOverrideStreamEx,               R,     ZAR_OVERRIDE_STREAM_EX,  void) \
    X(AUDIOPLAY, ZarPlyReadAudioStreamData,            R,     ZAR_AUDIO_STREAM_READ,   void) \
    X(CREATE,    ZarPlySysLiveSourceEnable,            BR,    ZAR_LIVE_SOURCE_ENABLE,  void) \
    X(CREATE,    ZarPlySysLiveSourceDisable,           B,     void,                    void) \
    X(CREATE,    ZarPlySysLiveSourceGetStatus,         BR,    ZAR_LIVE_SOURCE_STATUS,  void) \
    X(CREATE,    ZarPlySysLiveSourceGetSync,           BR,    ZAR_LIVE_SOURCE_SYNC,    void) \
    X(CREATE,    ZarPlySysLiveSourceSetSync,           BR,    ZAR_LIVE_SOURCE_SYNC,    void) \
    /* Other calls */ \
    X(FRAME,     ZarDereferenceObject,                 V,     void,                    void) \
    X(MIXER,     ZarProcAmpItemSetDVEFlag,             VV,    void,                    void) \
    X(MEDIA,     ZarYUVToRGB,                          YUV,   void,                    void) \
    X(VOLUME,    ZarSet24FpsMode,                      BR,    uint32_t,                void) \
    X(VOLUME,    ZarGet24FpsMode,                      BR,    uint32_t,                void) \
    X(VOLUME,    ZarSetHDProxyExtensions,              BRR,   void,                    void) \
    X(VOLUME,    ZarGetHDProxyExtensions,              BRR,   void,                    void) \
    X(DEVICE,    ZarSetUserVirtualFrameName,           BR,    void,                    void) \
    X(VOLUME,    ZarLockFileSystem,                    BV,    void,                    void) \
    X(VOLUME,    ZarUnlockFileSystem,                  B,     void,                    void) \
    X(VOLUME,    ZarGetSoftwareImportCapability,       BR,    ZAR_IMPORT_CAPABILITY,   void) \
    /* Still capture, volume maintenance, preview and export */ \
    X(MEDIA,     ZarHpsCaptureImage,                   BR,    ZAR_HPS_CAPTURE_IMAGE,   ZAR_HPS_CAPTURE_IMAGE) \
    X(MEDIA,     ZarHpsCaptureQuery,                   RV,    ZAR_HPS_CAPTURE_IMAGE,   ZAR_HPS_CAPTURE_IMAGE) \
    X(MEDIA,     ZarHpsGetWaveformBitmap,              BR,    ZAR_WAVEFORM_REQUEST,    void) \
    X(DVIO,      ZarIoHpsCaptureImage,                 BR,    ZAR_HPS_CAPTURE_IMAGE,   ZAR_HPS_CAPTURE_IMAGE) \
    X(MEDIA,     ZarProcAmpWaveformDlg,                BR,    ZAR_PROC_AMP_WAVEFORM_DLG, void) \
    X(MEDIA,     ZarHpsExport,                         BR,    ZAR_HPS_EXPORT,          void) \
    X(MEDIA,     ZarHpsExportEx,                       BR,    ZAR_HPS_EXPORT,          void) \
    X(MEDIA,     ZarHpsLiveExport,                     BR,    ZAR_HPS_LIVE_EXPORT,     void) \
    X(MEDIA,     ZarHpsLiveExportEx,                   BR,    ZAR_HPS_LIVE_EXPORT,     void) \
    X(MEDIA,     ZarOptimizeVolume,                    BR,    ZAR_OPTIMIZE_VOLUME,     void) \
    X(MEDIA,     ZarQueryOptimizeProgress,             BR,    ZAR_OPTIMIZE_PROGRESS,   void) \
    X(MEDIA,     ZarAbortOptimizeVolume,               B,     void,                    void) \
    X(MEDIA,     ZarScanMediaFiles,                    BR,    ZAR_SCAN_MEDIA_FILES,    void) \
    X(MEDIA,     ZarGetFileLocation,                   BRR,   void,                    void) \
    X(MEDIA,     ZarGetVolumeSpaceInfoEx,              BR,    void,                    void)


// The shapes, each with its handle: Board (looked up among the process's
// connections), StreamItem (the board, then the {stream, item, position}
// block), Object (an item or stream handle first), RecordHandle (an item or
// stream handle in the record's first word) or None. ZAR_ARGUMENTS_<shape>
// names a shape's arguments in order: the library defines each export's
// parameters under these names (zar_export_frame.h gives their types), the
// tests call every export with arguments of these names.
#define ZAR_EXPORT_SHAPES(S) \
    S(OPEN,  None) \
    S(B,     Board) \
    S(BR,    Board) \
    S(BV,    Board) \
    S(BRR,   Board) \
    S(BVR,   Board) \
    S(BRV,   Board) \
    S(BRRV,  Board) \
    S(BRVV,  Board) \
    S(BRRR,  Board) \
    S(BVRV,  Board) \
    S(BVVVR, Board) \
    S(BRVR,  Board) \
    S(BRVRV, Board) \
    S(BSI,   StreamItem) \
    S(BDV,   Board) \
    S(BID,   Board) \
    S(DB,    None) \
    S(R,     RecordHandle) \
    S(RV,    None) \
    S(V,     Object) \
    S(VV,    Object) \
    S(VVV,   Object) \
    S(VVVV,  Object) \
    S(VR,    Object) \
    S(XR,    None) \
    S(YUV,   None)
// Each list is wrapped in parentheses so that ZAR_DEFINE_TRACED can paste it straight after
// zarbody::<name> as a complete call, e.g. zarbody::ZarDcOpen (number, opened). Its names must
// equal those ZAR_PARAMS_<shape> declares, because the traced lambda captures the export's
// parameters by reference under these names. For OPEN, ZAR_ENTER_OPEN gives 'number' to the frame
// as the object and 'opened' as the record, with the kBoardNumber kind.
#define ZAR_ARGUMENTS_OPEN  (number, opened)
// B carries the board alone. ZAR_ENTER_B passes it with kBoard and a null record, and ZAR_ARGS_B
// is empty, so a Do<name> body receives only the ExportCall and takes its connection from
// call.connection. Run's guard calls LeaveCall on that connection when the export returns. Each B
// row has a void Record, so no size is passed.
#define ZAR_ARGUMENTS_B     (board)
// Most rows use BR. The record is parameter 1 with its declared type, and Enter receives
// sizeof(Record) and sizeof(Older) (0 for void) for it. ZarVinSetMode, for one, passes
// sizeof(ZAR_VIN_MODE) and sizeof(ZAR_VIN_MODE_OLDER), and Check gets both counts. A row with a
// void Record, such as ZarDcQueryVolumeInfo, passes 0 and leaves the record to its body.
#define ZAR_ARGUMENTS_BR    (board, record)
// BV passes one uint32_t by value after the board. ZAR_ENTER_BV gives the frame a null record, so
// the trace line shows no record address. Every BV row has void Record and Older, so any range
// check of the value is the body's.
#define ZAR_ARGUMENTS_BV    (board, value)
// BRR adds a second pointer, typed Param<F, 2> from the public declaration. Only the first pointer
// is handed to the frame, so ZarScsiCommandEx's ZAR_SCSI_COMMAND is tested at its size while
// 'second' reaches the body untested. The static_assert still covers 'second': with a non-void
// Record it must be declared as a pointer to that Record, a pointer to void, or ZAR_BOARD, or the
// build stops.
#define ZAR_ARGUMENTS_BRR   (board, record, second)
// BVR puts the value before the record, so the record is Param<F, 2>. The frame still receives the
// record and tests it: at sizeof(uint32_t), 4 bytes, for ZarDveGetCapabilities, and at
// sizeof(ZAR_MIX_PROC_AMP) for ZarMixSetProcAmp. The value is not given to the frame, so it does
// not appear in the trace line.
#define ZAR_ARGUMENTS_BVR   (board, value, record)
// BRV is BR with a trailing value. The record stays parameter 1 and is tested at the row's size,
// for example ZAR_GFX_LOAD_IMAGE for ZarGfxLoadImageEx and ZAR_DVE_KEY_FRAME for
// ZarDveScrubKeyFrame. The value goes only to the body.
#define ZAR_ARGUMENTS_BRV   (board, record, value)
// ZAR_PARAMS_BRRV types 'second' as void*, where BRR takes it from the declaration.
// ZarPlyOpenAudioItemEx is this shape's one row, and the frame tests only its ZAR_AUDIO_ITEM_OPEN
// record at parameter 1; 'second' and 'value' go to the body alone.
#define ZAR_ARGUMENTS_BRRV  (board, record, second, value)
// BRVV serves ZarDcSetSDTIType alone, whose Record is void. Its record pointer reaches the frame
// and the trace line, but the size passed is kZarRecordBytes<void>, which is 0. Both values go
// only to the body.
#define ZAR_ARGUMENTS_BRVV  (board, record, value, value2)
// ZAR_PARAMS_BRRR types both extra pointers as void*. For the scroll and crawl items the frame
// tests the first pointer at sizeof(uint32_t). ZarDveGetTransformMatrices has a void Record and
// leaves all three pointers to its body.
#define ZAR_ARGUMENTS_BRRR  (board, record, second, third)
// BVRV places the record between two values. Its row is ZarPlyCloneAudioItem: the record, Param<F,
// 2>, is tested at sizeof(uint32_t), and 'value' and 'value2' pass through in declaration order.
#define ZAR_ARGUMENTS_BVRV  (board, value, record, value2)
// BVVVR puts the record fifth, as Param<F, 4>, and ZAR_ENTER_BVVVR hands the frame a null record
// in its place. So for ZarAudGetEqResponse neither the frame's tests nor the trace line see that
// pointer, which fits its void Record.
#define ZAR_ARGUMENTS_BVVVR (board, value, value2, value3, record)
// BRVR names its fourth argument 'second' although it follows the value, because the names number
// pointers (record, second) and values (value) separately, matching ZAR_PARAMS_BRVR, where
// 'second' is void*. ZarDveCreateVariSpeedItem's record is tested at sizeof(uint32_t).
#define ZAR_ARGUMENTS_BRVR  (board, record, value, second)
// BRVRV extends BRVR with a final 'value2' for ZarDveCreateVariSpeedItemEx1. Again only the record
// at parameter 1 is tested, at sizeof(uint32_t), and 'second' stays void*.
#define ZAR_ARGUMENTS_BRVRV (board, record, value, second, value2)
// BSI passes the {stream, item, position} block as 'entry'. ZAR_ENTER_BSI sends the block as the
// record with kStreamItem, so besides the board lookup the frame tests it at
// sizeof(ZAR_STREAM_ITEM), the Record of each BSI row. The insert, remove and reposition bodies
// then run with the block as their only extra argument.
#define ZAR_ARGUMENTS_BSI   (board, entry)
// BDV carries a double 'speed' and a value after the board, for ZarPlySetSmoothScrubSpeed. Neither
// is passed to the frame, so rejecting a bad speed is left to the body, and the speed does not
// show in the trace line.
#define ZAR_ARGUMENTS_BDV   (board, speed, value)
// BID's 'track' is a signed int32_t, unlike the uint32_t values of the other shapes, so a negative
// track number reaches the body of ZarAudSetTrackLevelMultiplier unchanged, along with the double
// 'factor'. The frame sees only the board.
#define ZAR_ARGUMENTS_BID   (board, track, factor)
// DB takes no board: ZAR_ENTER_DB passes kNone with a null board and record, so
// ZarAudCalcAudioDB's 'dB' and 'gain' pointers are neither tested nor traced. Its static_assert
// passes because the Record is void, which lets kPointerFits accept any pointer, double* included.
#define ZAR_ARGUMENTS_DB    (kind, value, dB, gain)
// R's one argument is the record, Param<F, 0>. ZAR_ENTER_R passes it with kRecordHandle, a null
// board and object 0, so the handle the frame works with is read from the record's first word. The
// three query rows have void Record and pass size 0, while ZarPlyBuildSubRange, for one, has the
// frame test sizeof(ZAR_SUB_RANGE).
#define ZAR_ARGUMENTS_R     (record)
// RV is ZarHpsCaptureQuery's list: the record first, then a value, tagged kNone, so no handle is
// looked up. The row names ZAR_HPS_CAPTURE_IMAGE as both Record and Older, so either layout gives
// the same byte count. Under ZAR_DEFINE_TRACED the call becomes zarbody::ZarHpsCaptureQuery
// (record, value).
#define ZAR_ARGUMENTS_RV    (record, value)
// V passes a lone item or stream handle. ZAR_ENTER_V puts it in the frame's object slot,
// ExportCall.object, with kObject and a null board, so the trace shows that handle where other
// calls show a board. ZarPlyIsStreamEmpty and ZarDereferenceObject use this shape.
#define ZAR_ARGUMENTS_V     (handle)
// VV adds one value after the handle. Its rows are the two DVE-flag setters,
// ZarDveItemSetVideoRoute and ZarPlySetStreamModeFlags; all have void Record, so no record size
// reaches the frame.
#define ZAR_ARGUMENTS_VV    (handle, value)
// VVV serves ZarMixerItemSetVideoRoute: the handle, then two values that only the body sees.
#define ZAR_ARGUMENTS_VVV   (handle, value, value2)
// VVVV serves ZarMixEffectsItemSetVideoRoute, with one value more than VVV; the frame again gets
// just the handle as object.
#define ZAR_ARGUMENTS_VVVV  (handle, value, value2, value3)
// VR pairs a handle with a record at parameter 1, and both reach the frame: the handle as the
// object, the record tested at sizeof(Record), e.g. ZAR_CLIP_ITEM_PARAMS for ZarPlyModifyClipItem.
// ZarPlyGetStreamModeFlags has a void Record and passes size 0.
#define ZAR_ARGUMENTS_VR    (handle, record)
// XR has BR's board-first argument order, but ZAR_ENTER_XR tags it kNone instead of kBoard. So the
// exception-packet calls hand their board to the frame and the trace without the kind that asks
// for a lookup among the connections.
#define ZAR_ARGUMENTS_XR    (board, record)
// YUV gives the frame no handle and no record, as DB does. ZarYUVToRGB's width, line count and two
// buffers all go straight to its body, with 'source' read-only as const void* and 'destination'
// writable.
#define ZAR_ARGUMENTS_YUV   (width, lines, source, destination)
// clang-format on

// The bytes the frame tests of a row's record: sizeof, none for void.
template <class Record>
inline constexpr size_t kZarRecordBytes = sizeof(Record);
// sizeof(void) is ill-formed, so void needs this explicit specialization. Its 0 bytes stands for
// no record in a row's Record column and for the same layout in its Older column;
// ZAR_DEFINE_EXPORT_WITH passes both columns to Enter as byte counts.
template <>
inline constexpr size_t kZarRecordBytes<void> = 0;

// Expands one group's rows with ZAR_EXPAND_<group>, which the including file
// defines for the groups it builds; the others expand to nothing.
#define ZAR_EXPORT_ROW_BY_GROUP(group, name, shape, Record, Older) ZAR_EXPAND_##group(name, shape, Record, Older)

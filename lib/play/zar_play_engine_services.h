// The play engine's side of the engine services: what the core and the
// frame ask of the play engine (its audio, its clips, its cues). The
// effects floor above derives from it, adds what it answers for (the DVE,
// graphics and wipe states, the waveform monitor, the audio effect items)
// and registers the whole as the library loads: the engine services are
// registered by the top floor, so no floor includes one above it.
#pragma once

#include "lib/core/zar_engine.h"

class CPlayEngineServices : public CEngineServices {
public:
    void CreateAudioServer(CBoardConnection& connection) override;
    void DeleteAudioServer(uint32_t board) override;
    void EndPlay(CBoardConnection& connection) override;
    void StopPlayAtUnload() override;

    bool StreamAndItem(uint32_t stream, uint32_t item) override;
    int32_t CueStreams(CBoardConnection& connection, ZAR_CUE_STREAMS* request) override;
    int32_t StopStreams(CBoardConnection& connection, HANDLE stopEvent) override;
    int32_t ReadClipEntry(CBoardConnection& connection, const std::u16string& path, ZAR_FILE_INFO* entry) override;
    int32_t ReadClipInfo(const std::u16string& path, ZAR_FILE_INFO* info) override;
    int32_t WriteClipAppInfo(CBoardConnection& connection, const std::u16string& path, bool onMediaDrive,
                             const uint8_t* block) override;
    int32_t SetClipSdtiType(CBoardConnection& connection, const std::u16string& path, uint32_t video,
                            uint32_t alpha) override;
    int32_t JpgCaptureData(CBoardConnection& connection, ZAR_JPG_CAPTURE_DATA* record) override;

    int32_t DesignTrackEq(uint32_t track, uint32_t sectionMask, const void* sections,
                          ZAR_AUDIO_EQ_SECTION* words) override;
    void ReadTrackEq(uint32_t track, void* sections) override;
    int32_t EqResponse(const void* section, uint32_t mode, uint32_t count, double* out, double start) override;
    void CreateAudioScrub(uint32_t board) override;
    void DeleteAudioScrub(uint32_t board) override;
};

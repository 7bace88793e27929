// The play engine's side of the engine services: what the core and the
// frame below it ask of the engine, registered as the library loads. The
// archive zarapi keeps this unit in every program that links it (its
// CMakeLists names the anchor below), so a program of the archive finds
// the engine registered as the shared library does.

#include <cstring>
#include <exception>

#include "lib/api/zar_still_capture.h"
#include "lib/api/zar_waveform.h"
#include "lib/core/zar_engine.h"
#include "lib/core/zar_connection.h"
#include "zar_aud_effect_item.h"
#include "zar_aud_effect_stream.h"
#include "zar_audio_scrub.h"
#include "zar_audio_server.h"
#include "zar_audio_track.h"
#include "zar_dve_geometry.h"
#include "zar_dve_position_nodes.h"
#include "zar_dve_settings.h"
#include "zar_effect_stream_files.h"
#include "zar_gfx_effect.h"
#include "zar_jpg_capture.h"
#include "zar_local_file.h"
#include "zar_play_item.h"
#include "zar_system_file.h"
#include "zar_transport.h"
#include "zar_wfx_effect.h"

namespace {

// An item built from a copy of the caller's record: its handle, or
// 0xFFFFFFFF and the reason the record was refused.
template <class Item, class Record>
int32_t CreateItem(const void* record, uint32_t* handle)
{
    if (!record || IsBadReadPtr(record, sizeof(Record))) {
        *handle = 0xFFFFFFFF;
        return ZAR_E_BAD_ARGUMENT;
    }
    Record copy;
    std::memcpy(&copy, record, sizeof copy);
    int32_t result = ZAR_OK;
    auto* item = new Item(&result, copy);
    if (result != ZAR_OK) {
        item->Release();
        *handle = 0xFFFFFFFF;
        return result;
    }
    *handle = item->Handle();
    return ZAR_OK;
}

// What a board keeps for the process: its waveform monitor, found by the
// board's number while these objects live.
class CPlayBoardObjects final : public CBoardEngineObjects {
public:
    explicit CPlayBoardObjects(CBoardConnection& connection)
        : m_board(connection.m_board),
          m_waveform(connection.m_pShared, connection.m_pShared ? connection.m_pShared->Standard : 525,
                     zarapi::BoardActiveLines(connection).field)
    {
        zarapi::SetBoardWaveform(m_board, &m_waveform);
    }
    ~CPlayBoardObjects() override { zarapi::SetBoardWaveform(m_board, nullptr); }

private:
    uint32_t m_board;
    zarapi::CWaveform m_waveform;
};

class CPlayEngineServices final : public CEngineServices {
public:
    CBoardEngineObjects* BuildBoardObjects(CZarDll&, CBoardConnection& connection) override
    {
        return new CPlayBoardObjects(connection);
    }
    bool InitInstance(CZarDll&) override
    {
        DveGeometry().SetDefaults();
        return true;
    }
    void SetDveGeometryDefaults() override { DveGeometry().SetDefaults(); }
    void ResetDve(CBoardConnection& connection, uint32_t flag) override { dve::Reset(connection, flag != 0); }
    void StartBoard(CBoardConnection& connection) override { BuildVariSpeedNodeTables(connection); }
    void CreateAudioServer(CBoardConnection& connection) override { ZarCreateAudioServer(&connection); }
    void DeleteAudioServer(uint32_t board) override { ZarDeleteAudioServer(board); }
    void EndPlay(CBoardConnection& connection) override { EndPlayOnConnection(connection); }
    void StopPlayAtUnload() override
    {
        StopCueWorkersAtUnload();
        StopFileLoadersAtUnload();
    }
    void ExitInstance(CZarDll&) override
    {
        FreeWipeStates();
        FreeGfxStates();
    }

    bool StreamAndItem(uint32_t stream, uint32_t item) override
    {
        CHandleRef<CPlayStream> isStream(stream);
        CHandleRef<CPlayItem> isItem(item);
        return isStream && isItem;
    }

    int32_t CueStreams(CBoardConnection& connection, ZAR_CUE_STREAMS* request) override
    {
        return PlyCueStreams(connection, request);
    }
    int32_t StopStreams(CBoardConnection& connection, HANDLE stopEvent) override
    {
        return PlyStopStreamsEx(connection, stopEvent);
    }
    int32_t ReadClipEntry(CBoardConnection& connection, const std::u16string& path, ZAR_FILE_INFO* entry) override
    {
        return CZarLocalFile::ReadFileEntry(&connection, path, entry);
    }
    int32_t ReadClipInfo(const std::u16string& path, ZAR_FILE_INFO* info) override
    {
        return CZarSystemFile::ReadClipInfo(path, info);
    }
    int32_t WriteClipAppInfo(CBoardConnection& connection, const std::u16string& path, bool onMediaDrive,
                             const uint8_t* block) override
    {
        return onMediaDrive ? CZarLocalFile::WriteAppInfo(&connection, path, block)
                            : CZarSystemFile::WriteClipInfo(path, block);
    }
    int32_t SetClipSdtiType(CBoardConnection& connection, const std::u16string& path, uint32_t video,
                            uint32_t alpha) override
    {
        return CZarLocalFile::SetSdtiType(&connection, path, video, alpha);
    }
    int32_t JpgCaptureData(CBoardConnection& connection, ZAR_JPG_CAPTURE_DATA* record) override
    {
        return CaptureJpegFrame(connection, record);
    }

    int32_t DesignTrackEq(uint32_t track, uint32_t sectionMask, const void* sections,
                          ZAR_AUDIO_EQ_SECTION* words) override
    {
        CAudioTrack* equaliser = ZarAudioTrack(track);
        if (!equaliser) return ZAR_E_BAD_ARGUMENT;
        const auto selected = [sectionMask](uint32_t n) { return (sectionMask & (ZAR_TRACK_EQ0 << n)) != 0; };
        const auto params = [sections](uint32_t n) {
            ZAR_EQ_SECTION_PARAMS block;
            std::memcpy(&block, static_cast<const uint8_t*>(sections) + n * sizeof block, sizeof block);
            return block;
        };
        // All selected sections are tried before any is kept.
        for (uint32_t n = 0; n < CAudioTrack::kSections; ++n) {
            CBiquad trial;
            if (selected(n) && !trial.Design(params(n))) return ZAR_E_BAD_ARGUMENT;
        }
        for (uint32_t n = 0; n < CAudioTrack::kSections; ++n) {
            if (!selected(n)) continue;
            equaliser->SetEqSection(n, params(n));
            std::memcpy(&words[n], equaliser->Section(n).Words(), sizeof words[n]);
        }
        return ZAR_OK;
    }
    void ReadTrackEq(uint32_t track, void* sections) override
    {
        const CAudioTrack* equaliser = ZarAudioTrack(track);
        if (!equaliser) return;
        for (uint32_t n = 0; n < CAudioTrack::kSections; ++n) {
            ZAR_EQ_SECTION_PARAMS block;
            equaliser->GetEqSection(n, &block);
            std::memcpy(static_cast<uint8_t*>(sections) + n * sizeof block, &block, sizeof block);
        }
    }
    int32_t EqResponse(const void* section, uint32_t mode, uint32_t count, double* out, double start) override
    {
        ZAR_EQ_SECTION_PARAMS params;
        std::memcpy(&params, section, sizeof params);
        // A section of no track: designed apart, so concurrent queries never
        // share one.
        CBiquad designed;
        if (!designed.Design(params) || !designed.GetResponse(mode, count, out, start)) return ZAR_E_BAD_ARGUMENT;
        return ZAR_OK;
    }
    void CreateAudioScrub(uint32_t board) override { ZarCreateAudioScrub(board); }
    void DeleteAudioScrub(uint32_t board) override { ZarDeleteAudioScrub(board); }

    int32_t CreateAudioEffectItem(AudioEffect kind, const void* record, uint32_t* handle) override
    {
        switch (kind) {
        case AudioEffect::kLevel: return CreateItem<CAudLevelEffectItem, ZAR_AUD_LEVEL_ITEM>(record, handle);
        case AudioEffect::kPan: return CreateItem<CAudPanEffectItem, ZAR_AUD_PAN_ITEM>(record, handle);
        case AudioEffect::kEq: return CreateItem<CAudEqEffectItem, ZAR_AUD_EQ_ITEM>(record, handle);
        }
        return CEngineServices::CreateAudioEffectItem(kind, record, handle);
    }

    // Runs inside an export: no exception may leave it, so a stream that
    // cannot be made is ZAR_E_NO_MEMORY.
    int32_t CreateAudioEffectStream(AudioEffect kind, CBoardConnection* connection, uint32_t* handle) override
    {
        CHandleObject* stream = nullptr;
        try {
            switch (kind) {
            case AudioEffect::kLevel: stream = new CAudLevelEffectStream(connection); break;
            case AudioEffect::kPan: stream = new CAudPanEffectStream(connection); break;
            case AudioEffect::kEq: stream = new CAudEqEffectStream(connection); break;
            }
        } catch (const std::exception&) {
            return ZAR_E_NO_MEMORY;
        }
        if (!stream) return ZAR_E_BAD_ARGUMENT;
        *handle = stream->Handle();
        return ZAR_OK;
    }
};

CPlayEngineServices services;

struct Registration {
    Registration() { ZarRegisterEngine(&services); }
} registration;

}  // namespace

// The anchor the archive's link keeps (-u): nothing reads it.
extern "C" const int zar_play_engine_services_anchor = 0;

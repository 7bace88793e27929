// The engine services as the library registers them: the play engine's,
// plus what the effects floor answers for (the DVE's geometry, reset and
// vari-speed tables, the wipe and graphics states and file loaders, the
// waveform monitor a board keeps, the audio effect items and streams).
// This floor is the top of the library, so it registers the whole. The
// archive zarapi keeps this unit in every program that links it (its
// CMakeLists names the anchor below), so a program of the archive finds
// the engine registered as the shared library does.

#include <cstring>
#include <exception>
#include <new>

#include "lib/core/zar_connection.h"
#include "lib/play/zar_play_engine_services.h"
#include "zar_aud_effect_item.h"
#include "zar_aud_effect_stream.h"
#include "zar_dve_geometry.h"
#include "zar_dve_position_nodes.h"
#include "zar_dve_settings.h"
#include "zar_effect_stream_files.h"
#include "zar_gfx_effect.h"
#include "zar_still_capture.h"
#include "zar_variplay_dve.h"
#include "zar_waveform.h"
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
    int32_t result = ZAR_E_NO_MEMORY;
    *handle = 0xFFFFFFFF;
    try {
        if (auto* item = new (std::nothrow) Item(&result, copy)) {
            if (result != ZAR_OK) {
                item->Release();
                return result;
            }
            *handle = item->Handle();
        }
    } catch (const std::bad_alloc&) {
        // The nodes ran out part way; the half-built item is gone with its handle.
        return ZAR_E_NO_MEMORY;
    }
    return result;
}

// What a board keeps for the process: its waveform monitor, found by the
// board's number while these objects live.
class CBoardMonitorObjects final : public CBoardEngineObjects {
public:
    explicit CBoardMonitorObjects(CBoardConnection& connection)
        : m_board(connection.m_board),
          m_waveform(connection.m_pShared, connection.m_pShared ? connection.m_pShared->Standard : 525,
                     zarapi::BoardActiveLines(connection).field)
    {
        zarapi::SetBoardWaveform(m_board, &m_waveform);
    }
    ~CBoardMonitorObjects() override { zarapi::SetBoardWaveform(m_board, nullptr); }

private:
    uint32_t m_board;
    zarapi::CWaveform m_waveform;
};

class CEffectsEngineServices final : public CPlayEngineServices {
public:
    CBoardEngineObjects* BuildBoardObjects(CZarDll&, CBoardConnection& connection) override
    {
        return new CBoardMonitorObjects(connection);
    }
    bool InitInstance(CZarDll&) override
    {
        DveGeometry().SetDefaults();
        return true;
    }
    void SetDveGeometryDefaults() override { DveGeometry().SetDefaults(); }
    void ResetDve(CBoardConnection& connection, uint32_t flag) override { dve::Reset(connection, flag != 0); }
    void StartBoard(CBoardConnection& connection) override { BuildVariSpeedNodeTables(connection); }
    void StopPlayAtUnload() override
    {
        CPlayEngineServices::StopPlayAtUnload();
        StopFileLoadersAtUnload();
    }
    void ResetDveForVariPlay(CBoardConnection& connection, uint32_t index, bool half,
                             uint32_t (&images)[6][13]) override
    {
        ::ResetDveForVariPlay(connection, index, half, images);
    }
    void RestoreDveAfterVariPlay(CBoardConnection& connection) override { ::RestoreDveAfterVariPlay(connection); }
    void ExitInstance(CZarDll&) override
    {
        FreeWipeStates();
        FreeGfxStates();
    }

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

CEffectsEngineServices services;

struct Registration {
    Registration() { ZarRegisterEngine(&services); }
} registration;

}  // namespace

// The anchor the archive's link keeps (-u): nothing reads it.
extern "C" const int zar_engine_services_anchor = 0;

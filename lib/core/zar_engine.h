// What the core and the frame ask of the floors above them, in narrow
// interfaces: the play engine's (CEngineServices) and the device bodies'
// (CDeviceServices). The core sits below both and includes neither; each
// registers its implementation from a static initialiser of the same
// library. Until one does, its stand-in below runs, which builds nothing,
// sends nothing and knows no object of that floor.
#pragma once

#include <cstdint>
#include <string>

#include "include/zardll.h"
#include "include/zarfs.h"
#include "include/zarkd_audio.h"
#include "include/zarply.h"
#include "platform/win32/win32.h"

class CZarDll;
class CBoardConnection;

// What the engine builds for one board at its first open in a process (the
// audio server, the audio scrub worker, the waveform monitor); deleted when
// the library unloads.
class CBoardEngineObjects {
public:
    virtual ~CBoardEngineObjects() = default;
};

class CEngineServices {
public:
    virtual ~CEngineServices() = default;
    // At library load, after the section: the DVE geometry defaults, the
    // audio tracks, the maps and the per-board tables. False fails the load.
    virtual bool InitInstance(CZarDll&) { return true; }
    // At unload, after the boards' objects went: the per-board caches.
    virtual void ExitInstance(CZarDll&) {}
    // The DVE parameters reset after a firmware load; 'flag' is the
    // post-firmware set-up's flag (non-zero: tables later).
    virtual void ResetDve(CBoardConnection&, uint32_t /*flag*/) {}
    // The DVE geometry's settings set again (the system preferences were set).
    virtual void SetDveGeometryDefaults() {}
    // The board's objects, built on the board's own connection; null for none.
    virtual CBoardEngineObjects* BuildBoardObjects(CZarDll&, CBoardConnection&) { return nullptr; }
    // The board's preview started and its DVE state initialised.
    virtual void StartBoard(CBoardConnection&) {}
    // At unload, before the board's objects are deleted: its preview stopped.
    virtual void StopBoard(uint32_t /*board*/) {}

    // ---- The play engine's objects and workers ----
    // The board's audio server, made at the board's first open in the
    // process on its own connection, and deleted as the library unloads.
    virtual void CreateAudioServer(CBoardConnection&) {}
    virtual void DeleteAudioServer(uint32_t /*board*/) {}
    // What plays on a connection being closed ended: its groups' cue
    // workers and what they started.
    virtual void EndPlay(CBoardConnection&) {}
    // As the library unloads: every group still playing ended, since its
    // cue worker uses the board objects the unload frees.
    virtual void StopPlayAtUnload() {}
    // True when 'stream' is a play stream's handle and 'item' a play
    // item's (the insert, remove and reposition calls' check).
    virtual bool StreamAndItem(uint32_t /*stream*/, uint32_t /*item*/) { return false; }
    // A cue of the board's streams as a group, and its stop with the event
    // set once the group has stopped; an export's result.
    virtual int32_t CueStreams(CBoardConnection&, ZAR_CUE_STREAMS*) { return ZAR_E_DRIVER; }
    virtual int32_t StopStreams(CBoardConnection&, HANDLE /*stopEvent*/) { return ZAR_E_DRIVER; }
    // A clip's entry on the board's media drive, read through the file
    // system; ZAR_OK or the reason it could not be read.
    virtual int32_t ReadClipEntry(CBoardConnection&, const std::u16string& /*path*/, ZAR_FILE_INFO*)
    {
        return ZAR_E_DRIVER;
    }
    // A clip on an ordinary volume described in the media entry's form.
    virtual int32_t ReadClipInfo(const std::u16string& /*path*/, ZAR_FILE_INFO*) { return ZAR_E_DRIVER; }
    // A clip's 256-byte application block replaced, on the media drive
    // through its entry, elsewhere in the clip file.
    virtual int32_t WriteClipAppInfo(CBoardConnection&, const std::u16string& /*path*/, bool /*onMediaDrive*/,
                                     const uint8_t* /*block*/)
    {
        return ZAR_E_DRIVER;
    }
    // The two SDTI words of a clip on the media drive.
    virtual int32_t SetClipSdtiType(CBoardConnection&, const std::u16string& /*path*/, uint32_t, uint32_t)
    {
        return ZAR_E_DRIVER;
    }
    // One frame compressed by the record codec into the caller's buffers
    // (ZarJpgCaptureData); the record is accessible at its size.
    virtual int32_t JpgCaptureData(CBoardConnection&, ZAR_JPG_CAPTURE_DATA*) { return ZAR_E_DRIVER; }

    // ---- The track equaliser and the audio scrub ----
    // The sections of 'track' its mask selects (ZAR_TRACK_EQ0 << n), from
    // four 40-byte section blocks: all designed or none; the designed
    // sections' DSP words written to 'words' (four sections).
    virtual int32_t DesignTrackEq(uint32_t /*track*/, uint32_t sectionMask, const void* /*sections*/,
                                  ZAR_AUDIO_EQ_SECTION* /*words*/)
    {
        return (sectionMask & (ZAR_TRACK_EQ0 * 0xF)) ? ZAR_E_DRIVER : ZAR_OK;
    }
    // The track's four section blocks as designed, written to 'sections'.
    virtual void ReadTrackEq(uint32_t /*track*/, void* /*sections*/) {}
    // The magnitude response of one section block, 'count' doubles to 'out'.
    virtual int32_t EqResponse(const void* /*section*/, uint32_t /*mode*/, uint32_t /*count*/, double* /*out*/,
                               double /*start*/)
    {
        return ZAR_E_DRIVER;
    }
    // The board's scrub worker, made after its audio events and deleted
    // before its audio server.
    virtual void CreateAudioScrub(uint32_t /*board*/) {}
    virtual void DeleteAudioScrub(uint32_t /*board*/) {}

    // ---- Audio effect items and streams ----
    enum class AudioEffect { kLevel, kPan, kEq };
    // An item of the kind from the caller's record (its level or pan
    // item record, read at its size): its handle, or 0xFFFFFFFF and the
    // reason the record was refused.
    virtual int32_t CreateAudioEffectItem(AudioEffect, const void* /*record*/, uint32_t* handle)
    {
        *handle = 0xFFFFFFFF;
        return ZAR_E_DRIVER;
    }
    // A stream of the kind on the connection: its handle.
    virtual int32_t CreateAudioEffectStream(AudioEffect, CBoardConnection*, uint32_t* handle)
    {
        *handle = 0xFFFFFFFF;
        return ZAR_E_DRIVER;
    }

    // ---- What vari-speed play asks of the DVE (on the effects floor) ----
    // Before a play on vari-speed channel 'index' (1 keys from the second
    // input): every DVE parameter group at rest, and the DVE position
    // registers of the play's three shift levels, each parity, written to
    // 'images' (half: levels of -0.5, 0 and 0.5 of a line, else 0, 0 and 1).
    virtual void ResetDveForVariPlay(CBoardConnection&, uint32_t /*index*/, bool /*half*/,
                                     uint32_t (&/*images*/)[6][13])
    {
    }
    // After the play stopped: the perspective and the 2-D filter at rest.
    virtual void RestoreDveAfterVariPlay(CBoardConnection&) {}
};

// The services in force (the stand-in until the engine registers).
CEngineServices& ZarEngine();
// Called once by the engine's own code as the library loads.
void ZarRegisterEngine(CEngineServices* services);

// What the device bodies end as a board's objects go at unload.
class CDeviceServices {
public:
    virtual ~CDeviceServices() = default;
    // Before the engine lets go of the board: a running volume optimiser
    // ended and the board's preview destroyed.
    virtual void ReleaseBoard(uint32_t /*board*/) {}
};

CDeviceServices& ZarDevices();
void ZarRegisterDevices(CDeviceServices* services);

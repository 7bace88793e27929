// The cue and play transport: a board's streams cued as a group, started
// on an event, stopped together; where the board's channels are.
//
// A cue prepares every stream it names (clip streams start their transfer
// threads, effect streams their workers, audio streams the board's audio
// server), registers each stream's done event under the group's key (the
// cue's stop event, 0 for the library's default one) and starts one cue
// worker, which programs the board's play-list modules, waits for the
// start or the stop event and, after the start, for the group's end.
#pragma once

#include <cstdint>

#include "include/zarply.h"
#include "platform/win32/win32.h"

class CBoardConnection;
struct ZAR_CUE_STATE;

inline constexpr DWORD kCueReadyWaitMs = 1000;
inline constexpr DWORD kAudioTakeWaitMs = 5000;
// How long a stop waits for the streams of its group to end; a stream
// still playing after it is reported, never taken for stopped.
inline constexpr DWORD kStopWaitMs = 10000;

// 0, -2, -9, -73 (everything but the audio cued), a stream's cue failure,
// or -1 when the cue worker did not get ready. render: 1 for a render cue.
int32_t PlyCueStreams(CBoardConnection& connection, ZAR_CUE_STREAMS* request, uint32_t render = 0);
int32_t PlyPlayStreams(CBoardConnection& connection, const ZAR_PLAY_STREAMS* request);
// Stop the default group, or the group keyed by a stop event (which is set
// first): 0, or -1 when a stream of the group did not end within
// kStopWaitMs (it stays registered as playing).
int32_t PlyStopStreams(CBoardConnection& connection);
int32_t PlyStopStreamsEx(CBoardConnection& connection, HANDLE stopEvent);
// At the library's unload, before the boards' objects go: the groups whose
// cue workers still run are stopped, and the workers waited for (bounded).
void StopCueWorkersAtUnload();
// As a board connection closes: the groups whose cue workers run on it are
// stopped and their workers waited for, and its clip transfers ended (each
// wait bounded), so nothing started on the connection runs past its close.
void EndPlayOnConnection(CBoardConnection& connection);
int32_t PlyScrubStreams(CBoardConnection& connection, const ZAR_SCRUB_STREAMS* request);
int32_t PlyGetPlayStatus(CBoardConnection& connection, ZAR_PLAY_STATUS* status);
int32_t PlyGetRecordStatus(CBoardConnection& connection, ZAR_RECORD_STATUS* status);
int32_t PlySetSmoothScrubSpeed(CBoardConnection& connection, double speed, uint32_t timeMs);
int32_t PlyGetSmoothScrubStatus(CBoardConnection& connection, void* record14);
int32_t PlySetVariPlaySpeed(CBoardConnection& connection, ZAR_VARIPLAY_SPEED* request);
int32_t PlyGetVariPlaySpeed(CBoardConnection& connection, ZAR_VARIPLAY_SPEED* request);
int32_t JpgLoadData(CBoardConnection& connection, const ZAR_JPG_LOAD_DATA* request);

// The library's default start event (set by ZarPlyPlayStreams mode 1) and
// the play-started event (reset by every cue, set by the cue worker once
// the board's modules were started); both manual reset.
HANDLE PlayDefaultStartEvent();
HANDLE PlayStartedEvent();
// Closes those two and the default stop event; the next use makes new ones.
// For a test program, whose machine (and with it the process's handles) is
// replaced under the library between tests.
void CloseTransportEvents();
// The cue state record the effect items' cue hooks fill.
ZAR_CUE_STATE& TransportCueState();

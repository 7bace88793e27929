// The render exports: one frame of a composition rendered through the board
// (and written into a media clip's frame), and a range of the board's audio
// play list rendered into an audio item.
#pragma once

#include <cstdint>

#include "include/zarply.h"

class CBoardConnection;
struct ExportCall;

// The bodies, callable without the export frame (the tests call them).
int32_t PlyRenderVideoStreams(CBoardConnection* connection, ZAR_RENDER_VIDEO_STREAMS* request);
int32_t PlyRenderAudioStreams(CBoardConnection* connection, ZAR_RENDER_AUDIO_STREAMS* request);
// The render setting the last audio render left for a board (0 before one).
uint32_t RenderAudioSetting(uint32_t board);
// 1 while a video render's cue runs without a DVE effect in force, else 0.
uint32_t VideoRenderFlag();

// The rows of the export table (group PLAY).
int32_t DoZarPlyRenderVideoStreams(const ExportCall& call, void* record);
int32_t DoZarPlyRenderAudioStreams(const ExportCall& call, void* record);

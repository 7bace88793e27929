// The cue and play transport: a board's streams cued as a group, started
// on an event, stopped together; where the board's channels are.
#pragma once

#include <cstdint>

#include "include/zarply.h"
#include "platform/win32/win32.h"

class CBoardConnection;

int32_t PlyCueStreams(CBoardConnection& connection, ZAR_CUE_STREAMS* request);
int32_t PlyStopStreams(CBoardConnection& connection);
// Sets the stop event, then stops the group keyed by it.
int32_t PlyStopStreamsEx(CBoardConnection& connection, HANDLE stopEvent);

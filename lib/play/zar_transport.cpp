// Stand-in until the transport is built: nothing cues.
#include "zar_transport.h"

int32_t PlyCueStreams(CBoardConnection&, ZAR_CUE_STREAMS*) { return -1; }
int32_t PlyStopStreams(CBoardConnection&) { return 0; }
int32_t PlyStopStreamsEx(CBoardConnection&, HANDLE) { return 0; }

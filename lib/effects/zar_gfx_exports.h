// The graphics loader's steps, shared by its exports and by whatever loads
// images into the frame stores for the graphics items.
#pragma once

#include <cstdint>

class CBoardConnection;

// Before a load: the frame-store settings read back, marked for graphics
// channel 'channel' (0 or 1; any other: nothing sent) with the offsets
// cleared, and sent again. False when a request failed.
bool SetImageFramestores(CBoardConnection& connection, uint32_t channel);
// One ZAR_GFX_LOAD_IMAGE (72 bytes): 0; -2 bad record, unreadable header
// or pixels, or a refused request; -1 a file no reader loads at 32 bits.
int32_t LoadGraphicsImage(CBoardConnection& connection, void* record);
// One ZAR_FRAMESTORE_READ (24 bytes) filled by the board: 0, or -2 for a
// bad record or a destination not writable for the whole frame.
int32_t GfxReadFramestore(CBoardConnection& connection, void* record);

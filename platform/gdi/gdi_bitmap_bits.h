// GetBitmapBits: a bitmap's pixels as bytes.
#pragma once

#include "gdi.h"

// Copies up to 'count' bytes of the bitmap's rows, top row first, each row
// padded to 2 bytes as a device-dependent bitmap's are; the bytes copied.
LONG GetBitmapBits(HBITMAP bitmap, LONG count, LPVOID bits);

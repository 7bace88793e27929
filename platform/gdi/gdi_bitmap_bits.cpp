// GetBitmapBits: a bitmap's rows as bytes, top row first.
#include <algorithm>
#include <cstring>

#include "gdi_internal.h"
#include "gdi_bitmap_bits.h"
#include "gdi_surface.h"

LONG GetBitmapBits(HBITMAP bitmap, LONG count, LPVOID bits)
{
    std::lock_guard guard(gdi::Lock());
    gdi::Surface* s = gdi::SurfaceOfBitmap(bitmap);
    if (!s || count < 0 || !bits) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A device-dependent bitmap's rows are padded to a 16-bit boundary.
    const LONG rowBytes = LONG(((s->width * s->bpp + 15) / 16) * 2);
    const LONG usedBytes = LONG((s->width * s->bpp + 7) / 8);
    auto* out = static_cast<uint8_t*>(bits);
    LONG copied = 0;
    for (int y = 0; y < s->height && copied < count; ++y) {
        const LONG take = std::min(rowBytes, count - copied);
        std::memset(out + copied, 0, size_t(take));
        std::memcpy(out + copied, s->Row(y), size_t(std::min(take, usedBytes)));
        copied += take;
    }
    return copied;
}

// ZarPlyOverrideStream and ZarPlyOverrideStreamEx: an override of a node-fed
// effect stream, a value at a frame or a list of up to ten points. The
// play engine's export header declares them; their bodies stand with the
// node-fed streams they reach.

#include <climits>

#include "lib/play/zar_image_exports.h"
#include "zar_effect_stream_nodes.h"

namespace {

template <class T>
T* Pointer(uint32_t word)
{
    return reinterpret_cast<T*>(uintptr_t(word));
}

constexpr uint32_t kOverridePoints = 10;

}  // namespace

int32_t PlyOverrideStream(ZAR_OVERRIDE_STREAM* request)
{
    if (!request) return ZAR_E_BAD_ARGUMENT;
    CHandleRef<CEffectStreamNodes> stream(request->Words[0]);
    if (!stream) return ZAR_E_BAD_HANDLE;
    return stream->OverrideAtFrame(stream->Connection(), request);
}

int32_t PlyOverrideStreamEx(ZAR_OVERRIDE_STREAM_EX* request)
{
    if (!request) return ZAR_E_BAD_ARGUMENT;
    const uint32_t* w = request->Words;
    const void* points = Pointer<const void>(w[2]);
    const uint32_t count = w[3];
    CHandleRef<CEffectStreamNodes> stream(w[0]);
    if (!stream) return ZAR_E_BAD_HANDLE;
    // The board's override record holds ten points of 8 bytes.
    if (count > kOverridePoints || (points && IsBadReadPtr(points, UINT_PTR(count) * 8))) return ZAR_E_BAD_ARGUMENT;
    return stream->SetOverride(stream->Connection(), request);
}

int32_t DoZarPlyOverrideStream(const ExportCall&, void* record)
{
    return PlyOverrideStream(static_cast<ZAR_OVERRIDE_STREAM*>(record));
}

int32_t DoZarPlyOverrideStreamEx(const ExportCall&, void* record)
{
    return PlyOverrideStreamEx(static_cast<ZAR_OVERRIDE_STREAM_EX*>(record));
}

// The exports of audio items and streams: their rows of the export table,
// run in the library's frame (which has tested each record at its size).

#include <cstring>

#include "lib/api/zar_export_frame.h"
#include "zar_audio_item.h"
#include "zar_audio_stream.h"

namespace {

constexpr uint32_t kNoHandle = 0xFFFFFFFF;

int32_t OpenItem(const ExportCall& call, const void* record, void* handleOut, uint32_t flags)
{
    auto* handle = static_cast<uint32_t*>(handleOut);
    if (!zarframe::Accessible(handle, sizeof *handle)) return ZAR_E_BAD_ARGUMENT;
    *handle = kNoHandle;
    ZAR_AUDIO_ITEM_OPEN open;
    std::memcpy(&open, record, sizeof open);
    auto* item = new CAudioItem(call.connection);
    const int32_t result = item->Open(open, flags);
    if (result != ZAR_OK) {
        item->Release();
        return result;
    }
    *handle = item->Handle();
    return ZAR_OK;
}

int32_t DoZarPlyOpenAudioItem(const ExportCall& call, void* record, void* item)
{
    return OpenItem(call, record, item, 0);
}

int32_t DoZarPlyOpenAudioItemEx(const ExportCall& call, void* record, void* item, uint32_t flags)
{
    return OpenItem(call, record, item, flags);
}

int32_t DoZarPlyCloneAudioItem(const ExportCall&, uint32_t item, void* newItem, uint32_t flags)
{
    auto* handle = static_cast<uint32_t*>(newItem);
    *handle = kNoHandle;
    CHandleRef<CAudioItem> source(item);
    if (!source) return ZAR_E_BAD_HANDLE;
    CAudioItem* clone = nullptr;
    const int32_t result = source->Clone(flags, &clone);
    if (result != ZAR_OK) return result;
    *handle = clone->Handle();
    return ZAR_OK;
}

int32_t DoZarPlyCreateAudioCallbackItem(const ExportCall& call, void* record)
{
    auto* r = static_cast<ZAR_AUDIO_CALLBACK_ITEM*>(record);
    if (r->Frames == 0 || r->Callback == 0) {
        r->Item = kNoHandle;
        return ZAR_E_BAD_ARGUMENT;
    }
    auto* item = new CAudioItem(call.connection);
    item->MakeMapped(r->Frames, r->Context, reinterpret_cast<ZarAudioMapCallback>(static_cast<uintptr_t>(r->Callback)));
    r->Item = item->Handle();
    return ZAR_OK;
}

int32_t DoZarPlyQueryAudioItem(const ExportCall&, uint32_t handle, void* record)
{
    CHandleRef<CAudioItem> item(handle);
    if (!item) return ZAR_E_BAD_HANDLE;
    return item->Query(static_cast<ZAR_AUDIO_ITEM_OPEN*>(record));
}

int32_t DoZarPlyModifyAudioItem(const ExportCall&, uint32_t handle, void* record)
{
    CHandleRef<CAudioItem> item(handle);
    if (!item) return ZAR_E_BAD_HANDLE;
    ZAR_AUDIO_ITEM_MODIFY modify;
    std::memcpy(&modify, record, sizeof modify);
    return item->Modify(modify.Mask, modify.Settings);
}

int32_t DoZarPlyCreateAudioStream(const ExportCall& call, void* record)
{
    auto* stream = new CAudioStream(call.connection);
    *static_cast<uint32_t*>(record) = stream->Handle();
    return ZAR_OK;
}

// The stream and item of an entry record, each of the audio classes.
struct AudioEntry {
    explicit AudioEntry(const ZAR_STREAM_ITEM& entry) : stream(entry.Stream), item(entry.Item) {}
    explicit operator bool() const { return stream && item; }
    CHandleRef<CAudioStream> stream;
    CHandleRef<CAudioItem> item;
};

int32_t DoZarPlyAudioStreamInsertItem(const ExportCall&, ZAR_STREAM_ITEM* entry)
{
    AudioEntry e(*entry);
    if (!e) return ZAR_E_BAD_HANDLE;
    return e.stream->InsertItem(e.item.Get(), entry->Position);
}

int32_t DoZarPlyAudioStreamRemoveItem(const ExportCall&, ZAR_STREAM_ITEM* entry)
{
    AudioEntry e(*entry);
    if (!e) return ZAR_E_BAD_HANDLE;
    return e.stream->RemoveItem(e.item.Get()) ? ZAR_OK : ZAR_E_DRIVER;
}

int32_t DoZarPlyAudioStreamRepositionItem(const ExportCall&, ZAR_STREAM_ITEM* entry)
{
    AudioEntry e(*entry);
    if (!e) return ZAR_E_BAD_HANDLE;
    return e.stream->RepositionItem(e.item.Get(), entry->Position) == 1 ? ZAR_OK : ZAR_E_DRIVER;
}

int32_t DoZarPlyReadAudioStreamData(const ExportCall&, void* record)
{
    ZAR_AUDIO_STREAM_READ r;
    std::memcpy(&r, record, sizeof r);
    // The handle first, as every export naming an object in its record.
    CHandleRef<CAudioStream> stream(r.Stream);
    if (!stream) return ZAR_E_BAD_HANDLE;
    if (r.SampleRate < CAudioObj::kMinRate || r.SampleRate > CAudioObj::kMaxRate || r.Stride == 0)
        return ZAR_E_BAD_ARGUMENT;
    // The buffer's size in 64 bits: a product past the address space is refused, not wrapped.
    const uint64_t bytes = uint64_t(r.Count) * r.Stride * sizeof(int16_t);
    auto* buffer = reinterpret_cast<int16_t*>(static_cast<uintptr_t>(r.Buffer));
    if (bytes > SIZE_MAX || (bytes != 0 && !zarframe::Accessible(buffer, size_t(bytes)))) return ZAR_E_BAD_ARGUMENT;
    if (r.Count == 0) return ZAR_OK;
    stream->Reference();
    const double fps = ZarBoard24Fps(stream->Connection()) ? kZarFrameRate24 : 0;
    stream->Prepare(r.SampleRate, fps);
    const int64_t position = int64_t((uint64_t(r.PositionHigh) << 32) | r.PositionLow);
    const bool ok = stream->Read(position, r.Count, buffer, r.Stride, true, nullptr);
    stream->Release();
    return ok ? int32_t(ZAR_OK) : int32_t(ZAR_E_AUDIO_READ);
}

}  // namespace

#define ZAR_EXPAND_AUDIOPLAY ZAR_DEFINE_EXPORT
#include "lib/api/zar_export_groups.h"

ZAR_EXPORT_TABLE(ZAR_EXPORT_ROW_BY_GROUP)

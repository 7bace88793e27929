// The exports that create, open and modify clip, virtual, callback, memory
// file and wave record items, create clip streams and put clip items on
// them, and start and stop recording. A body checks its record, builds the
// object (whose construction registers its handle) and writes the handle
// back; a body that fails after building the object drops it again and
// writes all ones into the handle field.

#include <algorithm>
#include <cstring>
#include <string>

#include "include/zarkd.h"
#include "lib/api/zar_export_frame.h"
#include "lib/core/zar_library_threads.h"
#include "zar_audio_item.h"
#include "zar_clip_stream.h"
#include "zar_create_records.h"
#include "zar_live_sink_file.h"
#include "zar_live_source.h"
#include "zar_local_file.h"
#include "zar_record.h"
#include "zar_transport.h"
#include "zar_wave_item.h"

ZAR_FIELD_SECTORS FieldSectorsForRate(const ZAR_BOARD_SHARED* shared, uint32_t rate)
{
    const bool is625 = shared && shared->Standard == 625;
    if (rate == kUncompressedRate || rate == kUncompressedRate - 1) {
        const uint32_t whole = is625 ? CZarLocalFile::kUncompressed625 : CZarLocalFile::kUncompressed525;
        return {whole, whole};
    }
    // Bytes a second over (fields a second x 512-byte sectors).
    const uint32_t nominal = rate / (is625 ? 50u * 512u : 60u * 512u);
    const uint64_t margin = shared ? shared->OverBudget : 0;
    return {nominal, uint32_t(std::min<uint64_t>(uint64_t(nominal) * (100 + margin) / 100, 0xFFFFFFFFu))};
}

namespace {

constexpr uint32_t kNoHandle = 0xFFFFFFFF;
constexpr DWORD kAudioLockWaitMs = 5000;
constexpr uint32_t kRecordAudioLockMode = 1;
constexpr size_t kMaxPath = 260;

template <class T>
T* FromWord(uint32_t word)
{
    return reinterpret_cast<T*>(uintptr_t(word));
}

// A caller's ANSI string of a record word; false when it is missing or not
// readable (an empty string counts as given unless 'nonEmpty').
bool ReadString(uint32_t word, std::string* text, bool nonEmpty, size_t limit = kMaxPath)
{
    const char* s = FromWord<const char>(word);
    if (!s || IsBadStringPtrA(s, limit)) return false;
    const size_t length = strnlen(s, limit);
    if (length == limit) return false;  // longer than any name taken: never cut short
    *text = std::string(s, length);
    return !nonEmpty || !text->empty();
}

// The absolute path of a caller's ANSI path, wide; false when it cannot be formed.
bool FullPath(uint32_t word, std::u16string* path)
{
    std::string given;
    if (!ReadString(word, &given, true)) return false;
    char full[kMaxPath];
    const DWORD n = GetFullPathNameA(given.c_str(), sizeof full, full, nullptr);
    if (n == 0 || n >= sizeof full) return false;
    std::u16string wide(n + 1, u'\0');
    const int chars = MultiByteToWideChar(0, 0, full, int(n), reinterpret_cast<LPWSTR>(wide.data()), int(wide.size()));
    if (chars <= 0) return false;
    wide.resize(size_t(chars));
    *path = std::move(wide);
    return true;
}

// The handle of a new item for the caller when 'result' is 0; else the item
// is dropped and the caller gets all ones.
uint32_t HandOut(CPlayItem* item, int32_t result)
{
    if (result == ZAR_OK) return item->Handle();
    item->Release();
    return kNoHandle;
}

const ZAR_BOARD_SHARED* SharedOf(const ExportCall& call) { return call.connection->m_pShared; }

// ---- items ----

int32_t DoZarPlyCreateClipItem(const ExportCall& call, void* record)
{
    auto& r = *static_cast<ZAR_CLIP_ITEM_CREATE*>(record);
    const bool withKey = r.Flags & ZAR_CLIP_CREATE_KEY;
    if (r.Frames == 0 || r.FillRate == 0 || (withKey && r.KeyRate == 0)) return ZAR_E_BAD_ARGUMENT;
    r.FillItem = r.KeyItem = kNoHandle;
    std::u16string path;
    if (!FullPath(r.Path, &path)) return ZAR_E_DRIVER;
    const uint32_t reserve = r.Flags & ZAR_CLIP_CREATE_RESERVE ? 1 : 0;
    const uint32_t fixedSize = r.Flags & ZAR_CLIP_CREATE_FIXED_SIZE ? 1 : 0;

    auto* fill = new CClipItem(call.connection);
    const uint32_t fillSectors = FieldSectorsForRate(SharedOf(call), r.FillRate).reserved;
    int32_t result = fill->CreateFill(path, fillSectors, r.Frames, reserve, fixedSize);
    if (result == ZAR_OK && withKey) {
        auto* key = new CClipItem(call.connection);
        const uint32_t keySectors = FieldSectorsForRate(SharedOf(call), r.KeyRate).reserved;
        result = key->CreateKey(*fill, keySectors, reserve, fixedSize);
        // Neither channel is handed out when the key cannot be made.
        r.KeyItem = HandOut(key, result);
    }
    r.FillItem = HandOut(fill, result);
    return result;
}

int32_t DoZarPlyOpenClipItem(const ExportCall& call, void* record)
{
    auto& r = *static_cast<ZAR_CLIP_ITEM_OPEN*>(record);
    r.Item = kNoHandle;
    std::u16string path;
    if (!FullPath(r.Path, &path)) return ZAR_E_DRIVER;
    const uint32_t access = r.Flags & ZAR_CLIP_OPEN_WRITE ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
    auto* item = new CClipItem(call.connection);
    ZAR_CLIP_ITEM_PARAMS params;
    std::memcpy(&params, &r.Params, sizeof params);
    const int32_t result = item->Open(path, params, access, r.Flags & ZAR_CLIP_OPEN_KEY);
    r.Item = HandOut(item, result);
    return result;
}

int32_t DoZarPlyCreateVirtualItem(const ExportCall& call, void* record)
{
    auto& r = *static_cast<ZAR_VIRTUAL_ITEM*>(record);
    if (r.Frames == 0) return ZAR_E_BAD_ARGUMENT;
    switch (r.Kind) {
    case ZAR_VIRTUAL_BLACK:
    case ZAR_VIRTUAL_USER_FRAME:
    case ZAR_VIRTUAL_OPAQUE_KEY: {
        const uint32_t rate = r.DataRate ? r.DataRate : kDefaultDataRate;
        auto* item = new CClipItem(call.connection);
        const int32_t result = item->CreateVirtual(r.Kind, FieldSectorsForRate(SharedOf(call), rate).nominal, r.Frames);
        r.Item = HandOut(item, result);
        return result;
    }
    case ZAR_VIRTUAL_SILENCE: return CAudioItem::CreateSilence(call.connection, r.Frames, &r.Item);
    default: return ZAR_E_BAD_ARGUMENT;
    }
}

int32_t DoZarPlyCreateClipCallbackItem(const ExportCall& call, void* record)
{
    auto& r = *static_cast<ZAR_CLIP_CALLBACK_ITEM*>(record);
    if (r.Fields == 0 || r.Callback == 0) return ZAR_E_BAD_ARGUMENT;
    auto* item = new CClipItem(call.connection);
    const auto callback = reinterpret_cast<ZarClipFieldCallback>(uintptr_t(r.Callback));
    const int32_t result = item->CreateCallback(callback, r.Context, r.Fields / 2);
    r.Item = HandOut(item, result);
    return result;
}

int32_t DoZarPlyCreateMemfileClipItem(const ExportCall& call, void* record, void* handle)
{
    const auto& r = *static_cast<const ZAR_MEMFILE_CLIP_ITEM*>(record);
    if (!zarframe::Accessible(handle, sizeof(uint32_t))) return ZAR_E_BAD_ARGUMENT;
    const bool powerOfTwo = r.Slots != 0 && (r.Slots & (r.Slots - 1)) == 0;
    std::string ring, event;
    if (!powerOfTwo || r.Slots < 8 || r.Slots > 256 || !ReadString(r.RingName, &ring, true)) return ZAR_E_BAD_ARGUMENT;
    if (r.EventName && !ReadString(r.EventName, &event, false)) return ZAR_E_BAD_ARGUMENT;
    const uint32_t rate = r.DataRate ? r.DataRate : kDefaultDataRate;
    auto* item = new CClipItem(call.connection);
    const int32_t result = item->CreateMemfile(ring, event, FieldSectorsForRate(SharedOf(call), rate).nominal, r.Slots,
                                               CSysLiveSinkVideoFile::kEndlessFrames);
    const uint32_t out = HandOut(item, result);
    std::memcpy(handle, &out, sizeof out);
    return result;
}

int32_t DoZarPlyModifyClipItem(const ExportCall&, uint32_t handle, void* record)
{
    CHandleRef<CClipItem> item(handle);
    if (!item) return ZAR_E_BAD_HANDLE;
    ZAR_CLIP_ITEM_PARAMS params;
    std::memcpy(&params, record, sizeof params);
    return item->Modify(params);
}

// The new item's handle is the result (handles are positive).
int32_t DoZarPlyCreateWaveRecItem(const ExportCall& call, void* record)
{
    const auto& r = *static_cast<const ZAR_WAVE_REC_ITEM*>(record);
    if (r.Mode == ZAR_WAVE_MODE_FILE && r.Path == 0) return ZAR_E_BAD_ARGUMENT;
    if (r.Mode > ZAR_WAVE_MODE_SECTION || r.Rate < 4000 || r.Rate > 48000) return ZAR_E_BAD_ARGUMENT;
    if (r.Samples != 0 && r.Fields != 0) return ZAR_E_BAD_ARGUMENT;
    if (r.Mode == ZAR_WAVE_MODE_SECTION && r.Samples == 0 && r.Fields == 0) return ZAR_E_BAD_ARGUMENT;
    ZAR_WAVE_CREATE request{};
    request.mode = r.Mode;
    if (r.Path && !ReadString(r.Path, &request.path, true)) return ZAR_E_BAD_ARGUMENT;
    if (r.Mode == ZAR_WAVE_MODE_SECTION && !ReadString(r.SectionName, &request.sectionName, true))
        return ZAR_E_BAD_ARGUMENT;
    request.rate = r.Rate;
    request.channelCode = r.ChannelCode;
    request.eightBit = r.EightBit;
    request.event = FromWord<void>(r.Event);
    request.samples = r.Samples;
    request.fields = r.Fields;
    request.flags = r.Flags;
    auto* item = new CWaveItem(call.connection);
    const int32_t result = item->Create(request);
    if (result != ZAR_OK) {
        item->Release();
        return result;
    }
    return int32_t(item->Handle());
}

int32_t DoZarPlyBuildSubRange(const ExportCall&, void* record)
{
    uint32_t words[4];
    std::memcpy(words, record, sizeof words);
    CHandleRef<CPlayItem> item(words[0]);
    if (!item) return ZAR_E_BAD_HANDLE;
    CPlayItem* built = nullptr;
    const int32_t result = item->BuildSubRange({words[1], words[2]}, &built);
    if (result != ZAR_OK) return result;
    words[3] = built->Handle();
    std::memcpy(static_cast<uint8_t*>(record) + 12, &words[3], sizeof words[3]);
    return ZAR_OK;
}

// ---- streams ----

int32_t DoZarPlyCreateClipStream(const ExportCall& call, void* record)
{
    auto* stream = new CClipStream(call.connection);
    const uint32_t handle = stream->Handle();
    std::memcpy(record, &handle, sizeof handle);
    return ZAR_OK;
}

// The frame found both handles; a clip stream takes only clip items.
struct ClipEntry {
    explicit ClipEntry(const ZAR_STREAM_ITEM& entry) : stream(entry.Stream), item(entry.Item) {}
    explicit operator bool() const { return stream && item; }
    CHandleRef<CClipStream> stream;
    CHandleRef<CClipItem> item;
};

int32_t DoZarPlyClipStreamInsertItem(const ExportCall&, ZAR_STREAM_ITEM* entry)
{
    ClipEntry e(*entry);
    if (!e) return ZAR_E_BAD_HANDLE;
    return e.stream->InsertClip(e.item.Get(), entry->Position);
}

int32_t DoZarPlyClipStreamRemoveItem(const ExportCall&, ZAR_STREAM_ITEM* entry)
{
    ClipEntry e(*entry);
    if (!e) return ZAR_E_BAD_HANDLE;
    return e.stream->RemoveItem(e.item.Get()) ? ZAR_OK : ZAR_E_DRIVER;
}

int32_t DoZarPlyClipStreamRepositionItem(const ExportCall&, ZAR_STREAM_ITEM* entry)
{
    ClipEntry e(*entry);
    if (!e) return ZAR_E_BAD_HANDLE;
    return e.stream->RepositionItem(e.item.Get(), entry->Position) == 1 ? ZAR_OK : ZAR_E_DRIVER;
}

// ---- recording ----

// The audio lock a record takes for its audio, given back by the audio
// record thread at its end (or here when the record does not start).
bool AcquireRecordAudioLock(CBoardConnection* c)
{
    uint32_t lock[3] = {kRecordAudioLockMode, kAudioLockWaitMs, 0};
    DWORD returned = 0;
    return SendDeviceRequest(c->m_hBoard, IOCTL_ZAR_AUD_ACQUIRE_AUDIO_LOCK, lock, sizeof lock, lock, sizeof lock,
                             &returned, nullptr) &&
           lock[2] != 0;
}

void ReleaseRecordAudioLock(CBoardConnection* c)
{
    uint32_t lock[2] = {kRecordAudioLockMode, 0};
    DWORD returned = 0;
    SendDeviceRequest(c->m_hBoard, IOCTL_ZAR_AUD_RELEASE_AUDIO_LOCK, lock, sizeof lock, lock, sizeof lock, &returned,
                      nullptr);
}

bool RangeIsZero(const ZAR_RECORD_ITEM& r)
{
    return r.In == 0 && r.Out == 0 && (!(r.Flags & ZAR_RECORD_FLAG_LOOP) || r.Position == 0);
}

bool RangeIsValid(const ZAR_RECORD_ITEM& r)
{
    if (!(r.In < r.Out)) return false;
    return !(r.Flags & ZAR_RECORD_FLAG_LOOP) || (r.In <= r.Position && r.Position < r.Out);
}

// A stop deferred to an event: once it comes, the record-abort event ends
// the recording's threads (the next stop or the board's close takes them
// out of the table). The waiting thread is one of the connection's workers
// and ends with any other stop or the close too, so it never outlives the
// connection. The stop is this process's own, counted before the abort as
// StopRecord counts it, so the take it ends is not told it was cut.
struct DeferredStopEvents {
    HANDLE stop;
    HANDLE abort;
    uint32_t board;
};

DWORD WINAPI DeferredStop(LPVOID parameter)
{
    const DeferredStopEvents events = *static_cast<DeferredStopEvents*>(parameter);
    delete static_cast<DeferredStopEvents*>(parameter);
    HANDLE both[2] = {events.stop, events.abort};
    if (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0) {
        CBoardConnection::CountRecordStop(events.board);
        SetEvent(events.abort);
    }
    return 0;
}

// The board's bytes (16-bit stereo at the board's rate) of 'fields' video
// fields: 59.94 fields a second at 525 lines, 50 at 625.
uint64_t RenderBytes(const ZAR_BOARD_SHARED* shared, uint32_t fields)
{
    const uint64_t rate = shared && shared->SampleRate ? shared->SampleRate : 48000;
    const bool is625 = shared && shared->Standard == 625;
    const uint64_t samples = is625 ? (uint64_t(fields) * rate + 25) / 50
                                   : (uint64_t(fields) * rate * 1001 + 30000) / 60000;
    return samples * 4;
}

int32_t StopRecording(CBoardConnection* c, const ZAR_RECORD_ITEM& r)
{
    if (r.EventMode != ZAR_RECORD_EVENT_MODE_WAIT) {
        const int32_t stopped = StopRecord(c);
        return stopped == ZAR_OK || stopped == ZAR_E_FIELDS_LOST ? stopped : ZAR_E_DRIVER;
    }
    HANDLE event = FromWord<void>(r.Event);
    if (!event || !c->m_hAbortEvent) return ZAR_E_BAD_ARGUMENT;
    auto* events = new DeferredStopEvents{event, c->m_hAbortEvent, c->m_board};
    HANDLE left = nullptr;
    HANDLE thread = CreateLibraryThread(DeferredStop, events, 0, &left);
    if (!thread) {
        delete events;
        return ZAR_E_DRIVER;
    }
    c->AddWorker(thread, left);
    return ZAR_OK;
}

int32_t DoZarPlyRecordItem(const ExportCall& call, void* record)
{
    return PlyRecordItem(call.connection, *static_cast<const ZAR_RECORD_ITEM*>(record), false);
}

}  // namespace

int32_t PlyRecordItem(CBoardConnection* c, const ZAR_RECORD_ITEM& r, bool render)
{
    if (r.Command > ZAR_RECORD_START_UNCHECKED) return ZAR_E_BAD_ARGUMENT;
    const bool kindKnown = r.Kind <= ZAR_RECORD_KIND_UNCOMPRESSED || r.Kind == 255;
    if (r.Video != 0 && !kindKnown) return ZAR_E_BAD_ARGUMENT;
    // A board the live source drives records what the live source plays.
    CSysLiveSource* live = CSysLiveSource::Find(c);
    if (live) {
        const int32_t handled = live->Record(r);
        if (handled != ZAR_OK) return handled;
    }
    if (r.Command == ZAR_RECORD_STOP) return StopRecording(c, r);

    const bool checked = r.Command == ZAR_RECORD_START;
    if (checked) {
        if (!RangeIsZero(r) && !RangeIsValid(r)) return ZAR_E_BAD_ARGUMENT;
        if (r.Video != 0 && RangeIsZero(r)) return ZAR_E_BAD_ARGUMENT;
        if (r.Video == 0 && r.Audio == 0) return ZAR_E_BAD_ARGUMENT;
    }
    CHandleRef<CClipItem> clip(r.Video);
    // A clip stream is recorded into only on a board the live source drives.
    CHandleRef<CClipStream> stream(live && !clip ? r.Video : 0);
    if (r.Video != 0 && !clip && !stream) {
        if (!zarframe::HandleKnown(r.Video)) return ZAR_E_BAD_HANDLE;
        return CHandleRef<CClipStream>(r.Video) ? ZAR_E_DRIVER : ZAR_E_BAD_ARGUMENT;
    }
    if (clip && !(clip->File() && (clip->File()->GetAccessMode() & GENERIC_WRITE))) return ZAR_E_DRIVER;
    CHandleRef<CWaveItem> wave(r.Audio);
    if (r.Audio != 0 && !wave) return zarframe::HandleKnown(r.Audio) ? ZAR_E_BAD_ARGUMENT : ZAR_E_BAD_HANDLE;
    const bool hasVideo = clip || stream;
    if (!hasVideo && (r.Command == ZAR_RECORD_START_UNCHECKED || !wave)) return ZAR_E_BAD_ARGUMENT;

    const bool waitForEvent = r.EventMode == ZAR_RECORD_EVENT_MODE_WAIT;
    // A render's recording starts with the render's play, whose start it links.
    HANDLE startEvent = render ? PlayStartedEvent() : waitForEvent ? FromWord<void>(r.Event) : nullptr;
    if (waitForEvent && !startEvent) return ZAR_E_BAD_ARGUMENT;

    bool lockTaken = false;
    if (wave) {
        const ZAR_BOARD_SHARED* shared = c->m_pShared;
        if (!live && shared && shared->AudioLockWord == 0) {
            if (!AcquireRecordAudioLock(c)) return ZAR_E_AUDIO_LOCK;
            lockTaken = true;
        }
        const uint32_t boardRate = shared && shared->SampleRate ? shared->SampleRate : 48000;
        const int32_t prepared = wave->PrepareForRecord(boardRate);
        if (prepared != ZAR_OK) {
            if (lockTaken) ReleaseRecordAudioLock(c);
            return prepared;
        }
    }
    ForgetEndedRecordThreads(c);
    if (c->m_hAbortEvent) ResetEvent(c->m_hAbortEvent);

    if (wave) {
        ZAR_AUDIO_RECORD_REQUEST audio{};
        audio.wave = wave.Get();
        audio.startEvent = startEvent;
        audio.continuous = r.Flags & ZAR_RECORD_FLAG_CONTINUOUS_AUDIO ? 1 : 0;
        audio.lockMode = kRecordAudioLockMode;
        audio.bothInterfaces = render ? 1 : 0;
        if (render) audio.byteLimit = RenderBytes(c->m_pShared, r.Out - r.In);
        const int32_t started = StartAudioRecord(c, audio);
        if (started != ZAR_OK) {
            // A thread that ran gave the lock back already; once more is harmless.
            if (lockTaken) ReleaseRecordAudioLock(c);
            return started;
        }
    }
    if (live && hasVideo) {
        const bool toTheStop = r.Command == ZAR_RECORD_START_UNCHECKED && RangeIsZero(r);
        ZAR_LIVE_RECORD_REQUEST request{};
        request.item = clip.Get();
        request.stream = stream.Get();
        request.trigger = startEvent;
        request.in = r.In;
        request.out = toTheStop ? 0xFFFFFFFF : r.Out;
        request.loopStart = r.Position;
        request.flags = r.Flags;
        request.divisor = r.FrameDivisor;
        const int32_t started = live->StartRecording(c, request);
        if (started != ZAR_OK) {
            StopRecord(c);  // the audio thread, when one started
            return started;
        }
    } else if (clip) {
        ZAR_RECORD_REQUEST video{};
        video.target = clip.Get();
        video.in = r.In;
        const bool toTheStop = r.Command == ZAR_RECORD_START_UNCHECKED && RangeIsZero(r);
        video.out = toTheStop ? 0xFFFFFFFF : r.Out;
        video.startEvent = startEvent;
        video.decimation = r.Flags & ZAR_RECORD_FLAG_DECIMATE ? r.FrameDivisor : 0;
        const uint32_t rate = r.Kind == ZAR_RECORD_KIND_UNCOMPRESSED ? kUncompressedRate
                              : r.DataRate                            ? r.DataRate
                                                                      : kDefaultDataRate;
        video.upperSize = FieldSectorsForRate(c->m_pShared, rate).nominal;
        const int32_t started = StartVideoRecord(c, video);
        if (started != ZAR_OK) {
            StopRecord(c);  // the audio thread, when one started
            return started;
        }
    }
    return ZAR_OK;
}

// ---- the live source ----

namespace {

int32_t DoZarPlySysLiveSourceEnable(const ExportCall& call, void* record)
{
    return CSysLiveSource::Enable(call.connection, record);
}
int32_t DoZarPlySysLiveSourceDisable(const ExportCall& call) { return CSysLiveSource::Disable(call.connection); }
int32_t DoZarPlySysLiveSourceGetStatus(const ExportCall& call, void* record)
{
    CSysLiveSource* live = CSysLiveSource::Find(call.connection);
    if (!live) return ZAR_E_DRIVER;
    const ZAR_LIVE_SOURCE_STATUS status = live->Status();
    std::memcpy(record, &status, sizeof status);
    return ZAR_OK;
}
int32_t DoZarPlySysLiveSourceGetSync(const ExportCall& call, void* record)
{
    CSysLiveSource* live = CSysLiveSource::Find(call.connection);
    if (!live) return ZAR_E_DRIVER;
    live->GetSync(static_cast<uint32_t*>(record));
    return ZAR_OK;
}
int32_t DoZarPlySysLiveSourceSetSync(const ExportCall& call, void* record)
{
    CSysLiveSource* live = CSysLiveSource::Find(call.connection);
    if (!live) return ZAR_E_DRIVER;
    live->SetSync(static_cast<const uint32_t*>(record));
    return ZAR_OK;
}

}  // namespace

#define ZAR_EXPAND_CREATE ZAR_DEFINE_EXPORT
#include "lib/api/zar_export_groups.h"

ZAR_EXPORT_TABLE(ZAR_EXPORT_ROW_BY_GROUP)

// Audio items: the source built for an open record, the settings block, and
// the reads of the three kinds.

#include "zar_audio_item.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "lib/core/zar_caller_text.h"
#include "lib/core/zar_connection.h"
#include "zar_audio_obj_avi.h"
#include "zar_audio_obj_mem_file.h"
#include "zar_audio_obj_tone.h"
#include "zar_audio_obj_user.h"
#include "zar_audio_obj_wav.h"
#include "zar_audio_stream.h"

namespace {

constexpr size_t kMaxPath = 260;
// A fraction this close to the next frame counts as that frame.
constexpr uint16_t kAlmostWhole = 65281;

// The caller's ANSI path as a full path, or empty when it is not readable.
std::u16string FullPath(uint32_t address)
{
    std::string path;
    if (!ReadCallerText(reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), kMaxPath, &path)) return {};
    char full[kMaxPath] = {};
    const DWORD length = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
    if (length == 0 || length >= sizeof full) return {};
    std::u16string wide(length + 1, u'\0');
    const int n = MultiByteToWideChar(0, 0, full, int(length), reinterpret_cast<LPWSTR>(wide.data()), int(wide.size()));
    wide.resize(n > 0 ? size_t(n) : 0);
    return wide;
}

std::string SectionName(uint32_t address)
{
    const char* name = reinterpret_cast<const char*>(static_cast<uintptr_t>(address));
    if (!name || IsBadStringPtrA(name, kMaxPath)) return {};
    return std::string(name, strnlen(name, kMaxPath));
}

void Silence(int16_t* buffer, uint32_t count, uint32_t stride)
{
    for (uint32_t i = 0; i < count; ++i) buffer[size_t(i) * stride] = 0;
}

}  // namespace

double ZarBoardFrameRate(const CBoardConnection* connection)
{
    const ZAR_BOARD_SHARED* record = connection ? connection->m_pShared : nullptr;
    if (record && record->FrameRate > 0) return record->FrameRate;
    return record && record->Standard == 625 ? 25.0 : 30000.0 / 1001.0;
}

bool ZarBoard24Fps(const CBoardConnection* connection)
{
    return connection && connection->m_pShared && connection->m_pShared->Fps24Mode != 0;
}

CAudioItem::CAudioItem(CBoardConnection* connection)
    : m_connection(connection), m_frameRate(ZarBoardFrameRate(connection))
{
    HoldBoard(connection);
    InitializeCriticalSection(&m_readLock);
}

CAudioItem::~CAudioItem()
{
    if (m_source) m_source->Unprepare();
    DeleteCriticalSection(&m_readLock);
}

void CAudioItem::AttachToStream(CPlayStream* stream, uint32_t position)
{
    CPlayItem::AttachToStream(stream, position);
    if (auto* audio = dynamic_cast<CAudioStream*>(stream)) m_frameRate = audio->FrameRate();
}

int32_t CAudioItem::BuildSource(const ZAR_AUDIO_ITEM_OPEN& record)
{
    const uint32_t* p = record.Parameter;
    switch (record.SourceKind) {
    case ZAR_AUDIO_SOURCE_WAVE:
    case ZAR_AUDIO_SOURCE_AVI: {
        std::u16string path = FullPath(p[0]);
        if (path.empty()) return ZAR_E_BAD_ARGUMENT;
        m_name = path;
        if (record.SourceKind == ZAR_AUDIO_SOURCE_WAVE)
            m_source = std::make_unique<CAudioObjWav>(std::move(path));
        else
            m_source = std::make_unique<CAudioObjAvi>(std::move(path), p[1]);
        return ZAR_OK;
    }
    case ZAR_AUDIO_SOURCE_TONE:
        m_source = std::make_unique<CAudioObjTone>(p[0], p[1]);
        return ZAR_OK;
    case ZAR_AUDIO_SOURCE_USER: {
        CAudioUserClipParams params;
        params.context = p[0];
        params.open = reinterpret_cast<ZarAudioOpenCallback>(static_cast<uintptr_t>(p[1]));
        params.read = reinterpret_cast<ZarAudioReadCallback>(static_cast<uintptr_t>(p[2]));
        params.close = reinterpret_cast<ZarAudioCloseCallback>(static_cast<uintptr_t>(p[3]));
        params.set = true;
        if (!params.open || !params.read) return ZAR_E_BAD_ARGUMENT;
        m_source = std::make_unique<CAudioObjUser>(params);
        return ZAR_OK;
    }
    case ZAR_AUDIO_SOURCE_MEMORY: {
        std::string section = SectionName(p[0]);
        if (section.empty()) return ZAR_E_BAD_ARGUMENT;
        m_name.assign(section.begin(), section.end());
        m_source = std::make_unique<CAudioObjMemFile>(std::move(section), p[1] != 0);
        return ZAR_OK;
    }
    default:
        return ZAR_E_BAD_ARGUMENT;
    }
}

int32_t CAudioItem::Open(const ZAR_AUDIO_ITEM_OPEN& record, uint32_t flags)
{
    m_flags = flags;
    m_kind = kSource;
    m_sourceKind = record.SourceKind;
    m_record = record;
    m_frameRate = (flags & kOpen24Fps) ? kZarFrameRate24 : ZarBoardFrameRate(m_connection);
    int32_t result = BuildSource(record);
    if (result != ZAR_OK) return result;
    result = m_source->Prepare(m_frameRate);
    if (result != ZAR_OK) return result;
    if (!(record.Mask & ZAR_AUDIO_MODIFY_OUT)) {
        // Whole frames of the source, one more frame for a source shorter
        // than a frame or one that ends just short of a frame.
        CFrameTime out = m_source->OutPoint();
        const uint32_t whole = out.Whole();
        m_length = whole * 2;
        if (m_length == 0 || out.Fraction() >= kAlmostWhole) m_length = whole * 2 + 2;
        m_source->SetOutPoint(CFrameTime::FromField(m_length));
    }
    return Modify(record.Mask, record.Settings);
}

int32_t CAudioItem::Modify(uint32_t mask, const ZAR_AUDIO_MODIFY& s)
{
    if (m_kind != kSource || !m_source) return ZAR_E_DRIVER;
    // Values that can be refused are tested before anything changes.
    if ((mask & ZAR_AUDIO_MODIFY_REVERSE) && s.Reverse > 1) return ZAR_E_BAD_ARGUMENT;
    if ((mask & ZAR_AUDIO_MODIFY_SPEED) && (!std::isfinite(s.Speed) || s.Speed == 0)) return ZAR_E_BAD_ARGUMENT;
    if (mask & ZAR_AUDIO_MODIFY_LENGTH) {
        auto* stream = dynamic_cast<CAudioStream*>(m_stream);
        if (stream && !stream->AcceptsLength(this, s.Length)) return ZAR_E_STREAM_LENGTH;
    }
    if ((mask & ZAR_AUDIO_MODIFY_OUT) && m_stream) {
        auto* stream = dynamic_cast<CAudioStream*>(m_stream);
        if (stream && !stream->AcceptsLength(this, s.OutField)) return ZAR_E_STREAM_LENGTH;
    }
    if (mask & ZAR_AUDIO_MODIFY_SPEED) {
        const int32_t result = m_source->SetSpeed(s.Speed);
        if (result != ZAR_OK) return result;
    }
    EnterCriticalSection(&m_readLock);
    if (mask & ZAR_AUDIO_MODIFY_LENGTH) m_length = s.Length;
    if (mask & ZAR_AUDIO_MODIFY_IN) m_source->SetInPoint(CFrameTime::FromFixed(s.InWhole, s.InFraction));
    if (mask & ZAR_AUDIO_MODIFY_OUT) {
        m_source->SetOutPoint(CFrameTime::FromField(s.OutField));
        m_length = s.OutField;
    }
    if (mask & ZAR_AUDIO_MODIFY_REVERSE) m_source->SetReverse(s.Reverse);
    if (mask & ZAR_AUDIO_MODIFY_QUALITY) m_source->SetQuality(s.Quality);
    if (mask & ZAR_AUDIO_MODIFY_EXACT) m_source->SetExactSpeed(s.ExactSpeed);
    if (mask & ZAR_AUDIO_MODIFY_FADES) m_source->SetFades(s.FadeIn, s.FadeOut);
    if (mask & ZAR_AUDIO_MODIFY_FILTER) {
        CAudioUserFilterParams filter;
        filter.context = s.FilterContext;
        filter.callback = reinterpret_cast<ZarAudioFilterCallback>(static_cast<uintptr_t>(s.FilterCallback));
        m_source->SetFilter(filter);
    }
    LeaveCriticalSection(&m_readLock);
    return ZAR_OK;
}

void CAudioItem::MakeSilence(uint32_t frames)
{
    m_kind = kSilence;
    m_length = frames * 2;
}

void CAudioItem::MakeMapped(uint32_t frames, uint32_t context, ZarAudioMapCallback callback)
{
    m_kind = kMapped;
    m_mappedFrames = frames;
    m_mapContext = context;
    m_map = callback;
    m_length = frames * 2;
}

int32_t CAudioItem::Query(ZAR_AUDIO_ITEM_OPEN* record) const
{
    if (m_kind != kSource || !m_source) return ZAR_E_DRIVER;
    const uint32_t nameBuffer = record->Parameter[0];
    *record = m_record;
    const bool named = m_sourceKind == ZAR_AUDIO_SOURCE_WAVE || m_sourceKind == ZAR_AUDIO_SOURCE_AVI ||
                       m_sourceKind == ZAR_AUDIO_SOURCE_MEMORY;
    if (named) {
        // The name goes into the caller's buffer when one is given and holds it.
        record->Parameter[0] = nameBuffer;
        char* out = reinterpret_cast<char*>(static_cast<uintptr_t>(nameBuffer));
        const int size = WideCharToMultiByte(0, 0, reinterpret_cast<LPCWSTR>(m_name.c_str()), -1, nullptr, 0, nullptr,
                                             nullptr);
        if (out && size > 0 && !IsBadWritePtr(out, size_t(size)))
            WideCharToMultiByte(0, 0, reinterpret_cast<LPCWSTR>(m_name.c_str()), -1, out, size, nullptr, nullptr);
    }
    CAudioObj& s = *m_source;
    ZAR_AUDIO_MODIFY& out = record->Settings;
    // The position is reported, not a length to ask for: a record queried
    // and given back to a modify changes nothing it should not.
    record->Mask = ZAR_AUDIO_MODIFY_ALL & ~ZAR_AUDIO_MODIFY_LENGTH;
    out.Length = m_stream ? m_position : 0xFFFFFFFF;
    CFrameTime in = s.InPoint();
    out.InWhole = in.Whole();
    out.InFraction = in.Fraction();
    out.OutField = m_length;
    out.Speed = s.Speed();
    out.Reverse = s.Reverse();
    out.Quality = s.Quality();
    out.ExactSpeed = s.ExactSpeed();
    out.FadeIn = s.FadeIn();
    out.FadeOut = s.FadeOut();
    out.FilterContext = s.Filter().context;
    out.FilterCallback = uint32_t(reinterpret_cast<uintptr_t>(s.Filter().callback));
    return ZAR_OK;
}

int32_t CAudioItem::Clone(uint32_t flags, CAudioItem** clone) const
{
    *clone = nullptr;
    if (m_kind != kSource || !m_source) return ZAR_E_DRIVER;
    ZAR_AUDIO_ITEM_OPEN record{};
    record.Parameter[0] = 0;
    if (Query(&record) != ZAR_OK) return ZAR_E_DRIVER;
    record.Parameter[0] = m_record.Parameter[0];
    // The clone reopens the source by the name this item resolved.
    std::string ansi;
    if (m_sourceKind == ZAR_AUDIO_SOURCE_WAVE || m_sourceKind == ZAR_AUDIO_SOURCE_AVI ||
        m_sourceKind == ZAR_AUDIO_SOURCE_MEMORY) {
        const int size = WideCharToMultiByte(0, 0, reinterpret_cast<LPCWSTR>(m_name.c_str()), -1, nullptr, 0, nullptr,
                                             nullptr);
        ansi.assign(size > 0 ? size_t(size) : 1, '\0');
        if (size > 0)
            WideCharToMultiByte(0, 0, reinterpret_cast<LPCWSTR>(m_name.c_str()), -1, ansi.data(), size, nullptr,
                                nullptr);
        record.Parameter[0] = uint32_t(reinterpret_cast<uintptr_t>(ansi.c_str()));
    }
    // Every setting but the stream position.
    record.Mask = ZAR_AUDIO_MODIFY_ALL & ~ZAR_AUDIO_MODIFY_LENGTH;
    auto* item = new CAudioItem(m_connection);
    const int32_t result = item->Open(record, flags);
    if (result != ZAR_OK) {
        item->Release();
        return result;
    }
    *clone = item;
    return ZAR_OK;
}

int32_t CAudioItem::CreateSilence(CBoardConnection* connection, uint32_t frames, uint32_t* handle)
{
    *handle = 0xFFFFFFFF;
    if (frames == 0) return ZAR_E_BAD_ARGUMENT;
    auto* item = new CAudioItem(connection);
    item->MakeSilence(frames);
    *handle = item->Handle();
    return ZAR_OK;
}

int64_t CAudioItem::StartSample(double samplesPerField) const
{
    return int64_t(double(m_position) * samplesPerField + 0.5);
}

int64_t CAudioItem::EndSample(double samplesPerField) const
{
    return int64_t((double(m_position) + double(m_length)) * samplesPerField + 0.5);
}

bool CAudioItem::Read(int64_t position, uint32_t count, uint32_t rate, int16_t* buffer, uint32_t stride)
{
    const double samplesPerField = double(rate) / (2.0 * m_frameRate);
    return ReadAt(position - StartSample(samplesPerField), count, rate, buffer, stride);
}

bool CAudioItem::ReadAt(int64_t offset, uint32_t count, uint32_t rate, int16_t* buffer, uint32_t stride)
{
    switch (m_kind) {
    case kSource: {
        EnterCriticalSection(&m_readLock);
        const int32_t result = m_source ? m_source->ReadSamples(offset, count, rate, buffer, stride) : ZAR_E_DRIVER;
        LeaveCriticalSection(&m_readLock);
        return result == ZAR_OK;
    }
    case kMapped:
        return ReadMapped(offset, count, rate, buffer, stride);
    case kSilence:
    default:
        Silence(buffer, count, stride);
        return true;
    }
}

// Each frame of the range plays the frame its callback names; consecutive
// frames that name consecutive frames of one item are read as one piece.
bool CAudioItem::ReadMapped(int64_t offset, uint32_t count, uint32_t rate, int16_t* buffer, uint32_t stride)
{
    const double frameRate = ZarBoard24Fps(m_connection) ? kZarFrameRate24 : m_frameRate;
    const double samplesPerFrame = double(rate) / frameRate;
    auto frameStart = [&](int64_t frame) { return int64_t(double(frame) * samplesPerFrame + 0.5); };
    auto frameOf = [&](int64_t sample) {
        int64_t f = int64_t(std::floor(double(sample) / samplesPerFrame));
        while (f > 0 && frameStart(f) > sample) --f;
        while (frameStart(f + 1) <= sample) ++f;
        return f;
    };
    bool ok = true;
    int64_t at = offset;
    const int64_t end = offset + count;
    while (at < end) {
        const int64_t first = frameOf(at);
        // The run: frames first.. that map to consecutive frames of one item.
        uint32_t handle = 0xFFFFFFFF, itemFrame = 0;
        const bool mapped = first >= 0 && first < int64_t(m_mappedFrames) && m_map &&
                            m_map(m_mapContext, uint32_t(first), &handle, &itemFrame) != 0;
        int64_t last = first;
        while (mapped && frameStart(last + 1) < end && last + 1 < int64_t(m_mappedFrames)) {
            uint32_t nextHandle = 0, nextFrame = 0;
            if (m_map(m_mapContext, uint32_t(last + 1), &nextHandle, &nextFrame) == 0 || nextHandle != handle ||
                nextFrame != itemFrame + (last + 1 - first))
                break;
            ++last;
        }
        const int64_t runEnd = std::min(end, frameStart(last + 1));
        const uint32_t n = uint32_t(runEnd - at);
        int16_t* out = buffer + size_t(at - offset) * stride;
        CHandleRef<CAudioItem> target(mapped && handle != 0 ? handle : 0xFFFFFFFF);
        // A mapped item names only plain items: no chain of maps can loop.
        if (target && target.Get() != this && target->ItemKind() != kMapped) {
            const int64_t targetOffset = frameStart(itemFrame) + (at - frameStart(first));
            ok = target->ReadAt(targetOffset, n, rate, out, stride) && ok;
        } else {
            Silence(out, n, stride);
        }
        at = runEnd;
    }
    return ok;
}

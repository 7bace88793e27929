// The clip item: creation and opening over a clip file, the range rules,
// the output-to-source field mapping and the field operations.
//
// A looping item wraps in source fields: a position that runs past the
// range comes back by whole multiples of the range's own length, at any
// speed and in either direction, so a loop never reads outside [in, out)
// and always covers all of it.

#include "zar_clip_item.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "zar_clip_stream.h"
#include "zar_connection.h"
#include "zar_live_sink_file.h"
#include "zar_live_source_file.h"
#include "zar_local_file.h"
#include "zar_mjpeg_format.h"
#include "zar_pixel_converters.h"
#include "zar_system_file.h"
#include "zar_virtual_black_file.h"

namespace {

// A clip on the board's media drive is a media-volume clip; any other an
// ordinary-volume clip.
CZarFile* MakeClipFile(CBoardConnection* connection, const std::u16string& path)
{
    const ZAR_BOARD_SHARED* shared = connection ? connection->m_pShared : nullptr;
    const char media = shared && shared->MediaDriveLetter ? shared->MediaDriveLetter : 'P';
    const bool onMedia = path.size() >= 2 && path[1] == u':' && (path[0] & ~0x20) == char16_t(media & ~0x20);
    if (onMedia) return new (std::nothrow) CZarLocalFile(path, connection);
    return new (std::nothrow) CZarSystemFile(path, connection);
}

CClipItem::FileMaker fileMaker = MakeClipFile;

// Zero frames or more fields than 32 bits count.
bool BadFrameCount(uint32_t frames) { return frames == 0 || frames > 0x7FFFFFFFu; }

int64_t FloorMod(int64_t a, int64_t m) { return ((a % m) + m) % m; }

// What a board line being exported holds.
enum class LineKind {
    kFill,     // a picture
    kKey,      // a key channel's values: alpha as a host image gave it
    kLumaKey,  // a picture's studio-scale luma taken as a key
};

// One board line into one line of a host format. A 24-bit key image has no
// converter of its own: the key line shows as its grey.
//
// A key channel holds alpha unchanged from the host images imported into it
// (every import format stores its alpha or full-range luma as it stands), so
// its 32-bit export gives the values back as they are, as the 4:4:4 and
// 4:2:2 exports do, and an image round-trips. A picture taken as a key (a
// fill channel named as the key of an export) is studio-range video: black
// 16 must come out transparent and white 235 opaque, so its luma is
// stretched to full range.
void ExportLine(const uint8_t* line, uint32_t format, LineKind kind, uint8_t* out)
{
    const bool key = kind != LineKind::kFill;
    switch (format) {
    case ZAR_HOST_YUV422:
        if (key) ConvertKeyField16(line, out, kBoardLineBytes, 1);
        else std::memcpy(out, line, kBoardLineBytes);
        return;
    case ZAR_HOST_CBYCRA:
        if (key) ConvertKeyFieldToUyva(line, out, kBoardLineBytes, 1);
        else ConvertYuvFieldToUyva(line, out, kBoardLineBytes, 1, 255);
        return;
    case ZAR_HOST_BGRA:
        if (kind == LineKind::kKey) ConvertAlphaKeyFieldToBgra(line, out, kBoardLineBytes, 1);
        else if (kind == LineKind::kLumaKey) ConvertKeyFieldToBgra(line, out, kBoardLineBytes, 1);
        else ConvertYuvFieldToBgra(line, out, kBoardLineBytes, 1, 255);
        return;
    case ZAR_HOST_BGR: ConvertYuvFieldToRgb(line, out, kBoardLineBytes, 1); return;
    }
}

uint32_t HostPixelBytes(uint32_t format)
{
    switch (format) {
    case ZAR_HOST_BGRA:
    case ZAR_HOST_CBYCRA: return 4;
    case ZAR_HOST_BGR: return 3;
    case ZAR_HOST_YUV422: return 2;
    default: return 0;
    }
}

}  // namespace

void CClipItem::SetFileMaker(FileMaker maker) { fileMaker = maker; }

CClipItem::CClipItem(CBoardConnection* connection) : m_connection(connection) { HoldBoard(connection); }

CClipItem::CClipItem(const CClipItem& other)
    : CPlayItem(other.m_length, other.m_name),
      m_connection(other.m_connection),
      m_file(other.m_file),
      m_keyChannel(other.m_keyChannel),
      m_in(other.m_in),
      m_out(other.m_out),
      m_speed(other.m_speed),
      m_phase(other.m_phase),
      m_repeat(other.m_repeat),
      m_repeatOffset(other.m_repeatOffset),
      m_loopOffset(other.m_loopOffset),
      m_flags(other.m_flags)
{
    HoldBoard(m_connection);
    if (m_file) m_file->AddRef();
}

CClipItem::~CClipItem()
{
    if (m_file) m_file->Release();
}

int32_t CClipItem::Attach(CZarFile* file)
{
    if (!file) return ZAR_E_NO_MEMORY;
    if (m_file) m_file->Release();
    m_file = file;
    return ZAR_OK;
}

void CClipItem::AttachToStream(CPlayStream* stream, uint32_t position)
{
    CPlayItem::AttachToStream(stream, position);
    m_clipStream = dynamic_cast<CClipStream*>(stream);
}

void CClipItem::DetachFromStream()
{
    CPlayItem::DetachFromStream();
    m_clipStream = nullptr;
}

// ---- creators ----

int32_t CClipItem::CreateFill(const std::u16string& path, uint32_t sectorsPerField, uint32_t frames,
                              uint32_t reserve, uint32_t fixedSize)
{
    int32_t result = Attach(fileMaker ? fileMaker(m_connection, path) : nullptr);
    if (result != ZAR_OK) return result;
    m_name = path;
    m_in = 0;
    m_out = m_length = 2 * frames;
    return m_file->CreateFill(sectorsPerField, frames, reserve, fixedSize);
}

int32_t CClipItem::CreateKey(CClipItem& fill, uint32_t sectorsPerField, uint32_t reserve, uint32_t fixedSize)
{
    if (!fill.m_file) return ZAR_E_BAD_ARGUMENT;
    fill.m_file->AddRef();
    Attach(fill.m_file);
    m_name = fill.m_name;
    m_length = fill.m_length;
    m_in = fill.m_in;
    m_out = fill.m_out;
    int32_t result = m_file->CreateKey(sectorsPerField, m_length / 2, reserve, fixedSize);
    if (result == ZAR_OK) m_keyChannel = 1;
    return result;
}

namespace {

// The largest field of stream fields [first, end), in sectors.
uint32_t LargestField(const CClipStream& source, uint32_t first, uint32_t end)
{
    uint32_t largest = 1;
    for (uint32_t k = first; k < end; ++k) largest = std::max(largest, source.GetFieldSize(k));
    return largest;
}

// The field moved whole through one host buffer: an uncompressed 625-line field.
constexpr uint32_t kCopyBufferBytes = 414720;

}  // namespace

int32_t CClipItem::CreateFillFrom(const std::u16string& path, const CClipStream& source, uint32_t first,
                                  uint32_t end, uint32_t flags)
{
    const uint32_t frames = end / 2 > first / 2 ? end / 2 - first / 2 : 0;
    if (frames == 0 || frames > 0x7FFFFFFFu) return ZAR_E_BAD_ARGUMENT;
    return CreateFill(path, LargestField(source, first, end), frames, flags & ZAR_CLIP_CREATE_RESERVE ? 1 : 0,
                      flags & ZAR_CLIP_CREATE_FIXED_SIZE ? 1 : 0);
}

int32_t CClipItem::CreateKeyFrom(CClipItem& fill, const CClipStream& source, uint32_t first, uint32_t end,
                                 uint32_t flags)
{
    const uint32_t frames = end / 2 > first / 2 ? end / 2 - first / 2 : 0;
    if (frames == 0 || frames != fill.m_length / 2) return ZAR_E_BAD_ARGUMENT;
    return CreateKey(fill, LargestField(source, first, end), flags & ZAR_CLIP_CREATE_RESERVE ? 1 : 0,
                     flags & ZAR_CLIP_CREATE_FIXED_SIZE ? 1 : 0);
}

int32_t CClipItem::CopyFieldsFrom(const CClipStream& source, uint32_t first, volatile LONG* progress,
                                  const volatile LONG* abort)
{
    if (!m_file) return ZAR_E_DRIVER;
    void* buffer = VirtualAlloc(nullptr, kCopyBufferBytes, MEM_COMMIT, PAGE_READWRITE);
    if (!buffer) return ZAR_E_NO_MEMORY;
    const uint32_t board = m_connection ? m_connection->m_board : 0;
    int32_t result = ZAR_OK;
    for (uint32_t n = 0; n < m_length && result == ZAR_OK; ++n) {
        const uint32_t sectors = source.GetFieldSize(first + n);
        if (sectors == 0) result = ZAR_E_DRIVER;
        else if (uint64_t(sectors) * 512 > kCopyBufferBytes) result = ZAR_E_NO_ROOM;
        if (result == ZAR_OK) result = source.ReadField(first + n, buffer, kCopyBufferBytes);
        if (result != ZAR_OK) break;
        if (!CZarFile::WaitFieldSyncMutex(board)) {
            result = ZAR_E_DRIVER;
            break;
        }
        ZAR_FIELD_LOCATION* node = nullptr;
        result = CheckFieldWrite(n, sectors);
        if (result == ZAR_OK) result = m_keyChannel ? m_file->GetKeyNode(n, &node) : m_file->GetFillNode(n, &node);
        if (result == ZAR_OK) result = node ? m_file->WriteAt(*node, buffer, sectors * 512) : ZAR_E_DRIVER;
        CZarFile::ReleaseFieldSyncMutex(board);
        if (result == ZAR_OK && progress) InterlockedIncrement(progress);
        if (result == ZAR_OK && (n & 1) && abort && *abort) break;
    }
    VirtualFree(buffer, 0, MEM_RELEASE);
    return result;
}

int32_t CClipItem::Open(const std::u16string& path, const ZAR_CLIP_ITEM_PARAMS& params, uint32_t access, bool key)
{
    CZarFile* file = nullptr;
    if (!CZarFile::FindOpenClipFile(path, &file)) file = fileMaker ? fileMaker(m_connection, path) : nullptr;
    if (!file) return ZAR_E_NO_MEMORY;
    m_name = path;
    return OpenFile(file, params, access, key);
}

int32_t CClipItem::OpenFile(CZarFile* file, const ZAR_CLIP_ITEM_PARAMS& params, uint32_t access, bool key)
{
    int32_t result = Attach(file);
    if (result != ZAR_OK) return result;
    result = m_file->OpenForAccess(access);
    if (result != ZAR_OK) return result;
    m_keyChannel = key ? 1 : 0;
    m_speed = 1.0;
    m_repeat = 1;
    m_flags = params.Flags;
    return SetRange(params);
}

void CClipItem::SetWholeRange(uint32_t frames)
{
    m_in = 0;
    m_out = m_length = 2 * frames;
}

int32_t CClipItem::CreateVirtual(uint32_t kind, uint32_t sectorsPerField, uint32_t frames)
{
    if (kind != 0 && kind != 2 && kind != 3) return ZAR_E_DRIVER;
    if (BadFrameCount(frames)) return ZAR_E_BAD_ARGUMENT;
    if (kind != 2) {
        const int32_t result = Attach(new (std::nothrow) CZarVirtualBlackFile(m_connection, frames, sectorsPerField,
                                                                              kind == 3));
        if (result != ZAR_OK) return result;
        m_name.clear();
        SetWholeRange(frames);
        return ZAR_OK;
    }
    // The shared record may hold a name without its terminator: never read
    // past the array.
    const ZAR_BOARD_SHARED* shared = m_connection ? m_connection->m_pShared : nullptr;
    if (!shared) return ZAR_E_BAD_ARGUMENT;
    const size_t capacity = sizeof shared->UserVirtualFrame / sizeof shared->UserVirtualFrame[0];
    std::u16string path;
    for (size_t k = 0; k < capacity && shared->UserVirtualFrame[k]; ++k) path += char16_t(shared->UserVirtualFrame[k]);
    if (path.empty()) return ZAR_E_BAD_ARGUMENT;
    CZarFile* file = nullptr;
    if (!CZarFile::FindOpenClipFile(path, &file)) file = fileMaker ? fileMaker(m_connection, path) : nullptr;
    int32_t result = Attach(file);
    if (result != ZAR_OK) return result;
    result = m_file->OpenForAccess(GENERIC_READ);
    if (result != ZAR_OK) return result;
    m_name = path;
    m_in = 0;
    m_out = 2;
    m_length = 2 * frames;
    m_flags |= ZAR_CLIP_ITEM_LOOP;
    return ZAR_OK;
}

int32_t CClipItem::CreateCallback(ZarClipFieldCallback callback, uint32_t context, uint32_t frames)
{
    if (!callback || BadFrameCount(frames)) return ZAR_E_BAD_ARGUMENT;
    const int32_t result = Attach(new (std::nothrow) CZarCallbackFile(m_connection, callback, context, frames));
    if (result != ZAR_OK) return result;
    m_name.clear();
    SetWholeRange(frames);
    return ZAR_OK;
}

int32_t CClipItem::CreateMemfile(const std::string& mappingName, const std::string& eventName,
                                 uint32_t sectorsPerField, uint32_t slots, uint32_t frames)
{
    if (BadFrameCount(frames)) return ZAR_E_BAD_ARGUMENT;
    auto* file = new (std::nothrow) CSysLiveSinkVideoFile(m_connection);
    int32_t result = Attach(file);
    if (result != ZAR_OK) return result;
    result = file->OpenRing(sectorsPerField, slots, mappingName, eventName);
    if (result != ZAR_OK) return result;
    m_name.clear();
    SetWholeRange(frames);
    return ZAR_OK;
}

int32_t CClipItem::CreateLiveSource(CSysLiveSourceSync* sync, CSysLiveSourceRecord* queue,
                                    const std::string& mappingName, uint32_t frames)
{
    if (BadFrameCount(frames)) return ZAR_E_BAD_ARGUMENT;
    auto* file = new (std::nothrow) CSysLiveSourceVideoFile(m_connection);
    int32_t result = Attach(file);
    if (result != ZAR_OK) return result;
    result = file->OpenRing(sync, queue, mappingName);
    if (result != ZAR_OK) return result;
    m_name.clear();
    SetWholeRange(frames);
    return ZAR_OK;
}

// ---- range ----

int32_t CClipItem::SetRange(const ZAR_CLIP_ITEM_PARAMS& params)
{
    return ApplyRange(params, false);
}

int32_t CClipItem::Modify(const ZAR_CLIP_ITEM_PARAMS& params)
{
    if (params.Set & ZAR_CLIP_SET_SPEED) m_speed = params.Speed;
    if (params.Set & ZAR_CLIP_SET_FLAGS) m_flags = params.Flags;
    int32_t result = ApplyRange(params, true);
    if (result != ZAR_OK) return result;
    if ((params.Set & ZAR_CLIP_SET_POSITION) && m_clipStream) m_clipStream->RepositionItem(this, params.Position);
    return ZAR_OK;
}

int32_t CClipItem::ApplyRange(const ZAR_CLIP_ITEM_PARAMS& params, bool modify)
{
    if (!m_file) return ZAR_E_BAD_ARGUMENT;
    const uint64_t frames = m_file->GetFrameCount();
    const uint64_t fields = 2 * frames;
    const uint32_t set = params.Set;
    double speed = m_speed;
    if (!modify && (set & ZAR_CLIP_SET_SPEED)) speed = params.Speed;
    const bool forward = speed >= 0;
    uint32_t in = m_in, out = m_out, length = m_length;
    double phase = m_phase;

    if (set & ZAR_CLIP_SET_RANGE) {
        if (params.Length < (modify ? 1u : 2u)) return ZAR_E_BAD_ARGUMENT;
        if (modify) {
            if (params.InFrame >= frames) return ZAR_E_BAD_ARGUMENT;
            if (!(set & ZAR_CLIP_SET_OUT)) {
                if (forward && params.InFrame >= m_out / 2) return ZAR_E_BAD_ARGUMENT;
                if (!forward && params.InFrame <= m_out / 2) return ZAR_E_BAD_ARGUMENT;
            }
            if (!forward && params.InFrame == 0) return ZAR_E_BAD_ARGUMENT;
        }
        length = params.Length;
        in = 2 * params.InFrame + ((params.Phase & 0x8000) ? 1 : 0);
        phase = (params.Phase & 0x7FFF) / 32768.0;
        if (forward) {
            if (set & ZAR_CLIP_SET_OUT) {
                if (!(in < params.OutField && params.OutField <= fields)) return ZAR_E_BAD_ARGUMENT;
                out = params.OutField;
            } else if (!modify) {
                const double end = std::trunc(double(length) * speed + in + 0.4999999);
                out = uint32_t(std::min<double>(double(fields), end));
                out = std::max(out, in + 2);
            }
        } else {
            if (set & ZAR_CLIP_SET_OUT) {
                if (!(params.OutField < in && params.OutField < fields)) return ZAR_E_BAD_ARGUMENT;
                out = params.OutField;
            } else if (!modify) {
                out = uint32_t(std::max(0.0, std::trunc(double(length) * speed + in + 0.4999999)));
            }
            if (in < 2) return ZAR_E_BAD_ARGUMENT;
        }
    } else if (!modify) {
        if (forward) {
            in = 0;
            out = uint32_t(fields);
            if (set & ZAR_CLIP_SET_OUT) {
                if (params.OutField > fields) return ZAR_E_BAD_ARGUMENT;
                out = params.OutField;
            }
            length = speed == 0 ? out : std::max(1u, uint32_t(std::trunc(out / speed + 0.4999999)));
        } else {
            in = uint32_t(fields);
            out = 0;
            if (set & ZAR_CLIP_SET_OUT) {
                if (uint64_t(params.OutField) + 2 > fields) return ZAR_E_BAD_ARGUMENT;  // no 32-bit wrap
                out = params.OutField;
            }
            // A reverse item counts its output fields: the range over the speed's size.
            length = std::max(2u, uint32_t(std::trunc((in - out) / -speed + 0.4999999)));
        }
        phase = 0;
    } else if (set & ZAR_CLIP_SET_OUT) {
        if (forward && !(params.OutField / 2 <= frames && params.OutField > in)) return ZAR_E_BAD_ARGUMENT;
        if (!forward && !(params.OutField < in && params.OutField / 2 < frames)) return ZAR_E_BAD_ARGUMENT;
        out = params.OutField;
    }
    // A new length keeps the rules of the stream the item stands on, at
    // the place it stands or is moved to: an entry that overlapped its
    // neighbour, or whose move was then refused, would leave the stream.
    if (modify && m_clipStream && length != m_length) {
        const uint32_t at = (set & ZAR_CLIP_SET_POSITION) ? params.Position : m_position;
        if (!m_clipStream->Fits(this, at, length)) return ZAR_E_BAD_ARGUMENT;
    }
    m_speed = speed;
    m_in = in;
    m_out = out;
    m_length = length;
    m_phase = phase;
    if (set & ZAR_CLIP_SET_REPEAT) m_repeat = params.Repeat;
    return ZAR_OK;
}

uint32_t CClipItem::MapToSourceFrame(uint32_t n) const
{
    int64_t s = m_speed >= 0 ? MapForward(n) : MapReverse(n);
    return uint32_t(std::max<int64_t>(0, s));
}

int32_t CClipItem::MapForward(uint32_t output) const
{
    const bool loop = m_flags & ZAR_CLIP_ITEM_LOOP;
    int64_t n = output;
    if (loop) n += m_loopOffset;
    if (m_repeat > 1) {
        const int64_t d = m_repeat;
        n = (n & 1) ^ (2 * d * ((m_repeatOffset + n / 2) / d));
    }
    const int64_t in = m_in, out = m_out;
    auto raw = [&](int64_t k) { return int64_t(std::trunc(double(k) * m_speed + m_phase + double(in))); };
    int64_t s = raw(n);
    if (s >= out) s = loop && out > in ? in + FloorMod(s - in, out - in) : out - 1;

    if (m_flags & ZAR_CLIP_ITEM_FIXED_PARITY) return int32_t((s & ~1) | ((m_flags & ZAR_CLIP_ITEM_SECOND_FIELD) ? 1 : 0));
    if (m_flags & ZAR_CLIP_ITEM_OUTPUT_PARITY) return int32_t((s & ~1) | (n & 1));
    if ((m_flags & ZAR_CLIP_ITEM_NO_PARITY_FIX) || (s & 1) == (n & 1)) return int32_t(s);
    if (m_speed >= 1.0) return int32_t(s >= out - 2 ? s : s + 1);
    // Slower than real time: a source field shown over several outputs keeps
    // its place; the first of a new field is moved back to keep the pair.
    const int64_t rawS = raw(n);
    const int64_t p = raw(n - 1);
    if (p == rawS) return int32_t(s);
    const int64_t q = raw(n + 1);
    if (q == rawS && raw(n - 2) == p) return int32_t(s);
    return int32_t(std::max(in, s - 1));
}

int32_t CClipItem::MapReverse(uint32_t output) const
{
    const bool loop = m_flags & ZAR_CLIP_ITEM_LOOP;
    const bool toOut = m_flags & ZAR_CLIP_ITEM_REVERSE_TO_OUT;
    int64_t n = output;
    if (loop) n += m_loopOffset;
    if (m_repeat > 1) {
        const int64_t d = m_repeat;
        n = (n & 1) ^ (2 * d * ((m_repeatOffset + n / 2) / d));
    }
    const int64_t in = m_in, out = m_out;
    auto raw = [&](int64_t k) { return int64_t(std::ceil(double(k) * m_speed + double(in - 2) + m_phase)); };
    // The lowest field reverse play reaches, and the span [low, in) a loop repeats.
    const int64_t low = std::max<int64_t>(0, toOut ? out : out - 1);
    int64_t s = raw(n);
    if (s < low) {
        if (loop && in > low)
            s = in - 1 - FloorMod(low - 1 - s, in - low);
        else
            s = low;
    }

    if (m_flags & ZAR_CLIP_ITEM_FIXED_PARITY) return int32_t((s & ~1) | ((m_flags & ZAR_CLIP_ITEM_SECOND_FIELD) ? 1 : 0));
    if (m_flags & ZAR_CLIP_ITEM_OUTPUT_PARITY) return int32_t((s & ~1) | (n & 1));
    if ((m_flags & ZAR_CLIP_ITEM_NO_PARITY_FIX) || (s & 1) == (n & 1)) return int32_t(s);
    if (m_speed <= -1.0) return int32_t(s > out ? s - 1 : s);
    const int64_t rawS = raw(n);
    const int64_t p = raw(n - 1);
    if (p == rawS) return int32_t(s);
    const int64_t q = raw(n + 1);
    if (q == rawS && raw(n - 2) == p) return int32_t(s);
    return int32_t(s >= in - 2 ? s : s + 1);
}

bool CClipItem::LoopPeriodIsWhole(uint32_t* period) const
{
    const double span = m_speed >= 0 ? double(m_out) - m_in : double(m_in) - m_out;
    if (m_speed == 0 || span <= 0) return false;
    const double fields = span / std::fabs(m_speed);
    if (fields != std::floor(fields) || fields > 0xFFFFFFFFu) return false;
    *period = uint32_t(fields);
    return true;
}

int32_t CClipItem::BuildSubRange(ZAR_ITEM_RANGE range, CPlayItem** newItem)
{
    *newItem = nullptr;
    const uint32_t from = range.start, to = range.end;
    if (!(from < to) || to / 2 > m_length / 2) return ZAR_E_BAD_ARGUMENT;
    auto* copy = new (std::nothrow) CClipItem(*this);
    if (!copy) return ZAR_E_NO_MEMORY;
    const uint32_t d = m_repeat;
    if (d > 1) copy->m_repeatOffset = (from / 2 + m_repeatOffset) % d;
    if (m_flags & ZAR_CLIP_ITEM_LOOP) {
        // The copy starts where this item is at 'from'; the source-side wrap
        // makes any offset valid, so it is only reduced by a whole period.
        uint64_t offset = uint64_t(m_loopOffset) + from;
        uint32_t period = 0;
        if (LoopPeriodIsWhole(&period) && period > 0) offset %= period;
        copy->m_loopOffset = uint32_t(offset);
    } else {
        // The source position of 'from', frame-quantised the way the repeat maps it.
        const double start = d > 1 ? 2.0 * d * ((from / 2 + m_repeatOffset) / d) : double(from);
        if (m_speed >= 0) {
            const double x = start * m_speed + m_in + m_phase;
            copy->m_in = uint32_t(std::trunc(x));
            const double end = std::trunc(double(to) * m_speed + m_in + m_phase);
            copy->m_out = uint32_t(std::min<double>(m_out, std::max<double>(end, copy->m_in + 2.0)));
            copy->m_phase = x - copy->m_in;
        } else {
            double x = start * m_speed + m_in + m_phase;
            if (d <= 1)
                while (x < 2) x += 2;
            copy->m_in = uint32_t(std::trunc(x));
            copy->m_phase = x - copy->m_in;
            copy->m_out = uint32_t(std::max(0.0, std::trunc(double(to) * m_speed + m_in + m_phase)));
        }
    }
    copy->m_length = to - from;
    *newItem = copy;
    return ZAR_OK;
}

// ---- field operations ----

int32_t CClipItem::GetFieldNode(uint32_t n, ZAR_FIELD_LOCATION** node)
{
    if (!m_file || m_length == 0) return ZAR_E_DRIVER;
    // Past the end: the matching field of the last frame.
    if (n >= m_length) n = ((m_length - 1) & ~1u) | (n & 1);
    if (n >= m_length) n = m_length - 1;
    const uint32_t s = MapToSourceFrame(n);
    return m_keyChannel ? m_file->GetKeyNode(s, node) : m_file->GetFillNode(s, node);
}

int32_t CClipItem::GetFieldSize(uint32_t n)
{
    if (!m_file || n >= m_length) return ZAR_E_DRIVER;
    const uint32_t s = MapToSourceFrame(n);
    return int32_t(m_keyChannel ? m_file->GetKeyFieldSize(s) : m_file->GetFillFieldSize(s));
}

int32_t CClipItem::FieldToBoard(uint32_t n, uint32_t boardBlock, uint32_t keyWord)
{
    if (!m_file || n >= m_length) return ZAR_E_DRIVER;
    const uint32_t s = MapToSourceFrame(n);
    return m_keyChannel ? m_file->KeyFieldToBoard(s, boardBlock, keyWord)
                        : m_file->FillFieldToBoard(s, boardBlock, keyWord);
}

int32_t CClipItem::FieldToBoardSync(uint32_t n, uint32_t boardBlock, uint32_t value20, uint32_t value96)
{
    if (!m_file || n >= m_length) return ZAR_E_DRIVER;
    const uint32_t s = MapToSourceFrame(n);
    return m_keyChannel ? m_file->KeyFieldToBoardSync(s, boardBlock, value20, value96)
                        : m_file->FillFieldToBoardSync(s, boardBlock, value20, value96);
}

int32_t CClipItem::ReadField(uint32_t n, void* buffer, uint32_t bytes)
{
    if (!m_file || n >= m_length) return ZAR_E_DRIVER;
    const uint32_t s = MapToSourceFrame(n);
    return m_keyChannel ? m_file->ReadKeyField(s, buffer, bytes) : m_file->ReadFillField(s, buffer, bytes);
}

int32_t CClipItem::CheckFieldWrite(uint32_t field, uint32_t sectors)
{
    if (!m_file) return ZAR_E_DRIVER;
    return m_keyChannel ? m_file->CheckKeyFieldWrite(field, sectors) : m_file->CheckFieldWrite(field, sectors);
}

int32_t CClipItem::TransferField(ZAR_FIELD_TRANSFER transfer)
{
    if (!m_file) return ZAR_E_DRIVER;
    transfer.key = m_keyChannel;
    return m_file->TransferField(transfer);
}

int32_t CClipItem::CreateSideFile()
{
    return m_file ? m_file->CreateSideFile(m_keyChannel) : 0;
}

int32_t CClipItem::GetFieldPlacement(uint32_t n, uint32_t* target, uint32_t* block, uint32_t* sectors)
{
    if (!m_file || n >= m_length) return ZAR_E_DRIVER;
    return m_file->GetFieldPlacement(MapToSourceFrame(n), target, block, sectors);
}

uint32_t CClipItem::GetFieldParity(uint32_t n)
{
    if (!m_file || n >= m_length) return n & 1;
    return m_file->GetFieldParity(MapToSourceFrame(n));
}

uint32_t CClipItem::IsUncompressed()
{
    if (!m_file) return 0;
    return m_keyChannel ? m_file->IsKeyUncompressed() : m_file->IsFillUncompressed();
}

// ---- frame export ----

// A board JPEG field of this many sectors, in place, into 4:2:2 lines.
int32_t CClipItem::Decompress(uint8_t* field, uint32_t sectors, std::unique_ptr<uint8_t[]>& scratch)
{
    if (!m_decompressor) m_decompressor.reset(new (std::nothrow) CMjpegDecompressor);
    if (!m_decompressor || !scratch) return ZAR_E_DRIVER;
    const bool lines625 = m_connection && m_connection->m_pShared && m_connection->m_pShared->Standard == 625;
    if (m_decompressor->DecompressFrame(mjpeg::kUyvy, lines625, sectors, field, scratch.get()) != 0)
        return ZAR_E_DRIVER;
    std::memcpy(field, scratch.get(), size_t(mjpeg::kFieldWidth) * 2 * mjpeg::FieldHeight(lines625));
    return ZAR_OK;
}

int32_t CClipItem::ExportFrame(uint32_t frame, uint32_t format, void* image, int32_t height, bool asKey)
{
    const uint32_t pixelBytes = HostPixelBytes(format);
    if (pixelBytes == 0 || !image || height == 0) return ZAR_E_BAD_ARGUMENT;
    if (!m_file || 2 * uint64_t(frame) + 1 >= m_length) return ZAR_E_DRIVER;
    const uint32_t lines = uint32_t(std::abs(height));
    const uint32_t hostLine = 720 * pixelBytes;
    std::unique_ptr<uint8_t[]> fields[2];
    for (auto& f : fields) {
        f.reset(new (std::nothrow) uint8_t[kExportFieldBytes]);
        if (!f) return ZAR_E_NO_MEMORY;
    }
    const bool uncompressed = m_keyChannel ? m_file->IsKeyUncompressed() : m_file->IsFillUncompressed();
    const LineKind kind = m_keyChannel ? LineKind::kKey : asKey ? LineKind::kLumaKey : LineKind::kFill;
    const uint32_t missing = kind == LineKind::kKey ? kNoKey : kYuvBlack;
    std::unique_ptr<uint8_t[]> scratch;
    if (!uncompressed) {
        scratch.reset(new (std::nothrow) uint8_t[kExportFieldBytes]);
        if (!scratch) return ZAR_E_NO_MEMORY;
    }
    const uint32_t board = m_connection ? m_connection->m_board : 0;
    const bool locked = CZarFile::WaitFieldSyncMutex(board);
    if (!locked) return ZAR_E_DRIVER;
    int32_t result = ZAR_OK;
    for (uint32_t p = 0; p < 2 && result == ZAR_OK; ++p) {
        uint8_t* data = fields[p].get();
        const uint32_t n = 2 * frame + p;
        ZAR_FIELD_LOCATION* node = nullptr;
        const bool present = GetFieldNode(n, &node) == ZAR_OK && node && node->used != 0;
        const int32_t sectors = present ? GetFieldSize(n) : 0;
        if (!present || sectors <= 0 || uint64_t(sectors) * 512 > kExportFieldBytes ||
            ReadField(n, data, uint32_t(sectors) * 512) != ZAR_OK) {
            // A missing field shows as black; a key channel's as no key.
            for (uint32_t k = 0; k < kExportFieldBytes / 4; ++k) std::memcpy(data + 4 * k, &missing, 4);
            continue;
        }
        if (!uncompressed) result = Decompress(data, uint32_t(sectors), scratch);
    }
    CZarFile::ReleaseFieldSyncMutex(board);
    if (result != ZAR_OK) return result;
    auto* out = static_cast<uint8_t*>(image);
    for (uint32_t line = 0; line < lines; ++line) {
        const uint32_t fieldLine = line / 2;
        const uint8_t* source = fields[line & 1].get() + size_t(fieldLine) * kBoardLineBytes;
        if (size_t(fieldLine + 1) * kBoardLineBytes > kExportFieldBytes) source = fields[line & 1].get();
        const uint32_t row = height < 0 ? lines - 1 - line : line;
        ExportLine(source, format, kind, out + size_t(row) * hostLine);
    }
    return ZAR_OK;
}

// ---- frame import ----

namespace {

// One host line into one board line of the fill or the key channel.
void ImportLine(const uint8_t* in, uint32_t format, bool key, uint8_t* line)
{
    switch (format) {
    case ZAR_HOST_YUV422:
        if (key) ConvertKeyField16(in, line, kBoardLineBytes, 1);
        else std::memcpy(line, in, kBoardLineBytes);
        return;
    case ZAR_HOST_CBYCRA:
        if (key) ConvertUyvaToKeyField(in, line, 720 * 4, 1);
        else ConvertUyvaToYuvField(in, line, 720 * 4, 1);
        return;
    case ZAR_HOST_BGRA:
        if (key) ConvertBgraToKeyField(in, line, 720 * 4, 1);
        else ConvertBgraToYuvField(in, line, 720 * 4, 1);
        return;
    case ZAR_HOST_BGR:
        if (key) ConvertRgbToKeyField(in, line, 720 * 3, 1);
        else ConvertRgbToYuvField(in, line, 720 * 3, 1);
        return;
    }
}

// Board fields of an uncompressed clip: 243 lines at 525, 288 at 625, in
// whole sectors.
constexpr uint32_t kUncompressedSectors525 = 684, kUncompressedSectors625 = 810;

// Further rounds of rate control for a compressed field that ended past its place.
constexpr uint32_t kFitRounds = 4;

}  // namespace

int32_t CClipItem::ImportFrame(uint32_t field, uint32_t format, const void* image, int32_t height, uint32_t dataRate)
{
    const uint32_t pixelBytes = HostPixelBytes(format);
    if (pixelBytes == 0 || !image || height == 0) return ZAR_E_BAD_ARGUMENT;
    if (!m_file) return ZAR_E_DRIVER;
    const bool lines625 = m_connection && m_connection->m_pShared && m_connection->m_pShared->Standard == 625;
    const bool key = m_keyChannel != 0;
    const bool uncompressed = key ? m_file->IsKeyUncompressed() : m_file->IsFillUncompressed();
    // A compressed field's place: the clip's rate in sectors a field.
    const uint32_t place = uncompressed ? (lines625 ? kUncompressedSectors625 : kUncompressedSectors525)
                                        : dataRate / (lines625 ? 25600 : 30720);
    if (!uncompressed && (dataRate == 0xFFFFFFFFu || place == 0)) return ZAR_E_BAD_ARGUMENT;
    std::unique_ptr<uint8_t[]> lines[2], coded[2];
    for (auto& f : lines) {
        f.reset(new (std::nothrow) uint8_t[kExportFieldBytes]);
        if (!f) return ZAR_E_NO_MEMORY;
    }
    // Split the frame into its fields; lines past the frame stay black.
    const uint32_t frameLines = uint32_t(std::abs(height));
    const uint32_t fieldLines = uint32_t(mjpeg::FieldHeight(lines625));
    const auto* in = static_cast<const uint8_t*>(image);
    for (uint32_t p = 0; p < 2; ++p) {
        uint8_t* data = lines[p].get();
        for (uint32_t k = 0; k < kExportFieldBytes / 4; ++k) std::memcpy(data + 4 * k, &kYuvBlack, 4);
        for (uint32_t k = 0; k < fieldLines; ++k) {
            const uint32_t line = 2 * k + p;
            if (line >= frameLines) break;
            const uint32_t row = height < 0 ? frameLines - 1 - line : line;
            ImportLine(in + size_t(row) * 720 * pixelBytes, format, key, data + size_t(k) * kBoardLineBytes);
        }
    }
    uint32_t sectors[2] = {place, place};
    const uint8_t* out[2] = {lines[0].get(), lines[1].get()};
    if (!uncompressed) {
        std::lock_guard<std::mutex> compressing(m_compressorLock);
        if (!m_compressor) m_compressor.reset(new (std::nothrow) CMjpegCompressor);
        if (!m_compressor) return ZAR_E_NO_MEMORY;
        for (uint32_t p = 0; p < 2; ++p) {
            coded[p].reset(new (std::nothrow) uint8_t[kExportFieldBytes]);
            if (!coded[p]) return ZAR_E_NO_MEMORY;
            // Rate control may stop a little past the place; it goes on from
            // the quality it reached for a few more rounds. A field it still
            // cannot bring within its place is refused.
            uint32_t size = 0;
            for (uint32_t round = 0;; ++round) {
                size = place * 512;
                if (m_compressor->CompressFrames(lines625, true, 0, mjpeg::kUyvy, &m_quality, 0, lines[p].get(),
                                                 coded[p].get(), kExportFieldBytes, &size) != 0)
                    return ZAR_E_DRIVER;
                if (size <= place * 512 || round == kFitRounds) break;
            }
            sectors[p] = (size + 511) / 512;
            if (sectors[p] > place) return ZAR_E_DRIVER;
            std::memset(coded[p].get() + size, 0, size_t(sectors[p]) * 512 - size);
            out[p] = coded[p].get();
        }
    }
    const uint32_t board = m_connection ? m_connection->m_board : 0;
    if (!CZarFile::WaitFieldSyncMutex(board)) return ZAR_E_DRIVER;
    int32_t result = ZAR_OK;
    for (uint32_t p = 0; p < 2 && result == ZAR_OK; ++p) {
        ZAR_FIELD_LOCATION* node = nullptr;
        result = CheckFieldWrite(field + p, sectors[p]);
        if (result == ZAR_OK) result = key ? m_file->GetKeyNode(field + p, &node) : m_file->GetFillNode(field + p, &node);
        if (result == ZAR_OK && !node) result = ZAR_E_DRIVER;
        if (result == ZAR_OK) result = m_file->WriteAt(*node, out[p], sectors[p] * 512);
    }
    CZarFile::ReleaseFieldSyncMutex(board);
    return result;
}

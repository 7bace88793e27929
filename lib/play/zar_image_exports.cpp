// ZarPlyExport and ZarPlyImport on the host: frames of clip items (or of the
// item a clip stream holds at a frame) out to and in from host images in
// formats 0, 1, 16 and 17. ZarPlyJpgExport and ZarPlyJpgImport: one field's
// stored (compressed) data out and in as it stands.

#include "zar_image_exports.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <atomic>

#include "lib/api/zar_export_frame.h"
#include "lib/api/zar_software_import.h"
#include "zar_board_import.h"
#include "zar_clip_item.h"
#include "zar_clip_stream.h"

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;

bool Given(uint32_t handle) { return handle != 0 && handle != kNone; }

uint32_t FrameLines(const CBoardConnection* connection)
{
    return connection && connection->m_pShared && connection->m_pShared->Standard == 625 ? 576 : 486;
}

uint32_t PixelBytes(uint32_t format)
{
    switch (format) {
    case ZAR_HOST_BGRA:
    case ZAR_HOST_CBYCRA: return 4;
    case ZAR_HOST_BGR: return 3;
    case ZAR_HOST_YUV422: return 2;
    default: return 0;
    }
}

// A clip item, or the clip item a clip stream holds at the frame (the frame
// then counted within that item); one reference held while in use.
class CResolvedClip {
public:
    CResolvedClip(uint32_t handle, uint32_t frame) : m_frame(frame)
    {
        if (CHandleRef<CClipItem> item(handle); item) {
            m_item = item.Get();
            m_item->Reference();
            return;
        }
        CHandleRef<CClipStream> stream(handle);
        if (!stream) return;
        const uint64_t field = 2 * uint64_t(frame);
        for (const CPlayStream::Entry& e : stream->Entries()) {
            auto* clip = dynamic_cast<CClipItem*>(e.item);
            const uint64_t end = uint64_t(e.position & ~1u) + (clip ? clip->Length() & ~1u : 0);
            if (!clip || field < (e.position & ~1u) || field >= end) continue;
            m_item = clip;
            m_item->Reference();
            m_frame = uint32_t((field - (e.position & ~1u)) / 2);
            return;
        }
    }
    ~CResolvedClip()
    {
        if (m_item) m_item->Release();
    }
    CResolvedClip(const CResolvedClip&) = delete;
    CResolvedClip& operator=(const CResolvedClip&) = delete;

    CClipItem* Item() const { return m_item; }
    uint32_t Frame() const { return m_frame; }

private:
    CClipItem* m_item = nullptr;
    uint32_t m_frame;
};

}  // namespace

int32_t PlyExport(CBoardConnection* connection, ZAR_PLY_EXPORT* request)
{
    if (!request) return ZAR_E_BAD_ARGUMENT;
    const uint32_t* w = request->Words;
    const uint32_t fillHandle = w[0], keyHandle = w[1], fillFrame = w[2], keyFrame = w[3], format = w[4];
    auto* destination = reinterpret_cast<uint8_t*>(uintptr_t(w[5]));
    const uint32_t pixelBytes = PixelBytes(format);
    if (pixelBytes == 0) return ZAR_E_BAD_ARGUMENT;
    // A 24-bit image has nowhere to put a key.
    const bool withKey = Given(keyHandle) && format != ZAR_HOST_BGR;
    const uint32_t lines = FrameLines(connection);
    // The fill image, then for format 16 the key image of the same size.
    const uint64_t imageBytes = uint64_t(lines) * 720 * pixelBytes;
    const uint64_t bytes = imageBytes * (withKey && format == ZAR_HOST_YUV422 ? 2 : 1);
    if (!destination || IsBadWritePtr(destination, UINT_PTR(bytes))) return ZAR_E_BAD_ARGUMENT;

    std::unique_ptr<CResolvedClip> key;
    if (withKey) {
        key.reset(new (std::nothrow) CResolvedClip(keyHandle, keyFrame));
        if (!key) return ZAR_E_NO_MEMORY;
        if (!key->Item()) return ZAR_E_BAD_ARGUMENT;
    }
    CResolvedClip fill(fillHandle, fillFrame);
    if (!fill.Item()) return ZAR_E_BAD_ARGUMENT;
    if (int32_t result = fill.Item()->ExportFrame(fill.Frame(), format, destination, int32_t(lines)); result != 0)
        return result;
    if (!key) return ZAR_OK;

    std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[size_t(lines) * 2880]);
    if (!work) return ZAR_E_NO_MEMORY;
    if (int32_t result = key->Item()->ExportFrame(key->Frame(), format, work.get(), int32_t(lines), true);
        result != 0)
        return result;
    if (format == ZAR_HOST_YUV422) {
        // Format 16 has 1,440-byte lines: the key image follows the fill
        // image at lines x 1,440.
        std::memcpy(destination + imageBytes, work.get(), size_t(imageBytes));
        return ZAR_OK;
    }
    // Formats 0 and 17: the key's alpha into the fill's alpha bytes.
    for (size_t i = 3; i < size_t(lines) * 2880; i += 4) destination[i] = work[i];
    return ZAR_OK;
}

namespace {

int32_t PlyImportOnHost(CBoardConnection* connection, ZAR_PLY_IMPORT* request);

// Host import stays available until it reports that it is not possible.
std::atomic<bool> g_softwareImport{true};
constexpr int32_t kHostImportImpossible = -3;

// The sectors a field of a part takes: nominal, and with the board's overhead.
boardimport::FieldBudget PartBudget(const CBoardConnection* connection, uint32_t rate)
{
    const bool is625 = FrameLines(connection) == 576;
    uint64_t sectors = rate == kNone ? (is625 ? boardimport::kUncompressedSectors625
                                              : boardimport::kUncompressedSectors525)
                                     : rate / (is625 ? 25600u : 30720u);
    const uint64_t overhead = connection && connection->m_pShared ? connection->m_pShared->OverBudget : 0;
    return {uint32_t(sectors), uint32_t(sectors * (100 + overhead) / 100)};
}

struct ImportPart {
    CClipItem* item;
    uint32_t field, mode, value, rate, dither;
};

// One part's words checked against its item: an uncompressed clip takes
// mode 3 at no rate; a compressed one refuses both.
int32_t CheckPart(ImportPart& part)
{
    if (part.mode != 0 && part.mode != 1 && part.mode != 3) return ZAR_E_BAD_ARGUMENT;
    if (part.mode == 0 && part.value > 31) return ZAR_E_BAD_ARGUMENT;
    if (part.dither > 1) return ZAR_E_BAD_ARGUMENT;
    ZAR_FIELD_LOCATION* node = nullptr;
    const int32_t found = part.item->GetFieldNode(part.field, &node);
    if (found != ZAR_OK && found != ZAR_E_FIELD_RANGE) return ZAR_E_BAD_ARGUMENT;
    if (part.item->IsUncompressed()) {
        part.mode = 3;
        part.rate = kNone;
    } else if (part.mode == 3 || part.rate == kNone) {
        return ZAR_E_BAD_ARGUMENT;
    }
    return ZAR_OK;
}

// The board's way: the frame through the board's JPEG engine, the key (when
// named) after the fill.
int32_t PlyImportOnBoard(CBoardConnection* connection, const ZAR_PLY_IMPORT* request)
{
    const uint32_t* w = request->Words;
    const uint32_t format = w[5];
    const auto* image = reinterpret_cast<const uint8_t*>(uintptr_t(w[4]));
    if (!image || (format != ZAR_HOST_BGRA && format != ZAR_HOST_YUV422 && format != ZAR_HOST_CBYCRA))
        return ZAR_E_BAD_ARGUMENT;
    const uint32_t lines = FrameLines(connection);
    const bool withKey = Given(w[1]);
    const uint64_t imageBytes = uint64_t(lines) * 720 * PixelBytes(format);
    const bool keyBehind = withKey && format == ZAR_HOST_YUV422;
    if (IsBadReadPtr(image, UINT_PTR(imageBytes * (keyBehind ? 2 : 1)))) return ZAR_E_BAD_ARGUMENT;
    CHandleRef<CClipItem> fill(w[0]);
    if (!fill) return ZAR_E_BAD_HANDLE;
    CHandleRef<CClipItem> key(withKey ? w[1] : 0);
    if (withKey && !key) return ZAR_E_BAD_HANDLE;
    ImportPart parts[2] = {{fill.Get(), w[2], w[6], w[8], w[10], w[12]},
                           {key.Get(), w[3], w[7], w[9], w[11], w[13]}};
    for (uint32_t i = 0; i < (withKey ? 2u : 1u); ++i)
        if (int32_t result = CheckPart(parts[i]); result != ZAR_OK) return result;

    auto importPart = [&](const ImportPart& part, uint32_t partFormat, const uint8_t* partImage) {
        const boardimport::FieldBudget budget = PartBudget(connection, part.rate);
        return boardimport::ImportFrameFields(connection, part.item, part.field, partFormat, partImage, part.mode,
                                              part.value, &budget, part.dither != 0);
    };
    if (int32_t result = importPart(parts[0], format, image); result != ZAR_OK || !withKey) return result;
    if (keyBehind) return importPart(parts[1], ZAR_HOST_YUV422, image + imageBytes);
    // The key image: each source pixel's fourth byte as a grey pixel.
    const size_t keyBytes = size_t(lines) * boardimport::kWorkLineBytes;
    std::unique_ptr<uint8_t[]> keyImage(new (std::nothrow) uint8_t[keyBytes]);
    if (!keyImage) return ZAR_E_NO_MEMORY;
    for (size_t i = 0; i < keyBytes; i += 4) {
        const uint8_t pixel[4] = {128, image[i + 3], 128, 255};
        std::memcpy(keyImage.get() + i, pixel, 4);
    }
    return importPart(parts[1], ZAR_HOST_CBYCRA, keyImage.get());
}

}  // namespace

int32_t PlyImport(CBoardConnection* connection, ZAR_PLY_IMPORT* request)
{
    if (!request) return ZAR_E_BAD_ARGUMENT;
    const uint32_t board = connection ? connection->m_board : 0;
    if (g_softwareImport.load() && zarapi::SoftwareImportOn(board)) {
        const int32_t result = PlyImportOnHost(connection, request);
        if (result != kHostImportImpossible) return result;
        g_softwareImport.store(false);
    }
    return PlyImportOnBoard(connection, request);
}

namespace {

int32_t PlyImportOnHost(CBoardConnection* connection, ZAR_PLY_IMPORT* request)
{
    const uint32_t* w = request->Words;
    const uint32_t fillHandle = w[0], keyHandle = w[1], fillField = w[2], keyField = w[3], format = w[5];
    const void* image = reinterpret_cast<const void*>(uintptr_t(w[4]));
    const uint32_t fillRate = w[10], keyRate = w[11];
    const uint32_t pixelBytes = PixelBytes(format);
    const uint32_t lines = FrameLines(connection);
    // Format 16 carries the key image behind the fill image.
    const uint64_t imageBytes = uint64_t(lines) * 720 * pixelBytes;
    const bool keyBehind = Given(keyHandle) && format == ZAR_HOST_YUV422;
    if (pixelBytes == 0 || !image || IsBadReadPtr(image, UINT_PTR(imageBytes * (keyBehind ? 2 : 1))))
        return ZAR_E_BAD_ARGUMENT;
    CHandleRef<CClipItem> fill(fillHandle);
    if (!fill) return ZAR_E_BAD_HANDLE;
    CHandleRef<CClipItem> key(Given(keyHandle) ? keyHandle : 0);
    if (Given(keyHandle) && !key) return ZAR_E_BAD_HANDLE;
    if (int32_t result = fill->ImportFrame(fillField, format, image, int32_t(lines), fillRate); result != 0)
        return result;
    if (!key) return ZAR_OK;
    const void* keyImage = keyBehind ? static_cast<const uint8_t*>(image) + imageBytes : image;
    return key->ImportFrame(keyField, format, keyImage, int32_t(lines), keyRate);
}

}  // namespace

// ---- compressed fields as they stand ----

namespace {

// The caller's buffer is smaller than the field (its size is written back).
constexpr int32_t kBufferTooSmall = -91;

template <class T>
T* Pointer(uint32_t word)
{
    return reinterpret_cast<T*>(uintptr_t(word));
}

}  // namespace

int32_t PlyJpgExport(ZAR_PLY_JPG_EXPORT* request)
{
    if (!request) return ZAR_E_BAD_ARGUMENT;
    uint32_t* w = request->Words;
    const uint32_t handle = w[0], field = w[1], capacity = w[3];
    auto* buffer = Pointer<uint8_t>(w[2]);
    // A zero-byte buffer is one smaller than any field: the call then only
    // says the field's size, so a caller can ask for it first.
    if (capacity != 0 && (!buffer || IsBadWritePtr(buffer, capacity))) return ZAR_E_BAD_ARGUMENT;
    // A stream's field: the item at the field's frame, the field within it.
    CResolvedClip clip(handle, field / 2);
    if (!clip.Item()) return ZAR_E_BAD_HANDLE;
    const uint32_t n = 2 * clip.Frame() + (field & 1);
    const int32_t sectors = clip.Item()->GetFieldSize(n);
    if (sectors < 0) return sectors;
    const uint64_t bytes = uint64_t(sectors) * 512;
    w[4] = uint32_t(bytes);
    if (bytes > capacity) return kBufferTooSmall;
    if (bytes == 0) return ZAR_OK;
    return clip.Item()->ReadField(n, buffer, uint32_t(bytes));
}

int32_t PlyJpgImport(CBoardConnection* connection, ZAR_PLY_JPG_IMPORT* request)
{
    if (!request) return ZAR_E_BAD_ARGUMENT;
    const uint32_t* w = request->Words;
    const uint32_t field = w[1], count = w[3];
    const auto* buffer = Pointer<const uint8_t>(w[2]);
    if (count % 512 != 0 || (count && (!buffer || IsBadReadPtr(buffer, count)))) return ZAR_E_BAD_ARGUMENT;
    CHandleRef<CClipItem> item(w[0]);
    if (!item) return ZAR_E_BAD_HANDLE;
    CZarFile* file = item->File();
    if (!file) return ZAR_E_DRIVER;
    const bool key = item->IsKey();
    const uint32_t sectors = count / 512;
    auto lookUp = [&](ZAR_FIELD_LOCATION** node) {
        return key ? file->GetKeyNode(field, node) : file->GetFillNode(field, node);
    };
    ZAR_FIELD_LOCATION* node = nullptr;
    const int32_t found = lookUp(&node);
    if (found == ZAR_OK) {
        // A field written before keeps its place: the data must fit it.
        if (node && node->used != 0 && sectors > uint32_t(node->used) + node->padding) return ZAR_E_DRIVER;
    } else if (found != ZAR_E_FIELD_RANGE || sectors == 0) {
        return ZAR_E_DRIVER;
    }
    if (sectors == 0) return ZAR_E_DRIVER;  // nothing to write
    const uint32_t board = connection ? connection->m_board : 0;
    if (!CZarFile::WaitFieldSyncMutex(board)) return ZAR_E_DRIVER;
    int32_t result = item->CheckFieldWrite(field, sectors);
    if (result == ZAR_OK) result = lookUp(&node) == ZAR_OK && node ? ZAR_OK : ZAR_E_DRIVER;
    if (result == ZAR_OK && file->WriteAt(*node, buffer, count) != ZAR_OK) result = ZAR_E_DRIVER;
    CZarFile::ReleaseFieldSyncMutex(board);
    return result;
}

int32_t DoZarPlyJpgExport(const ExportCall&, void* record)
{
    return PlyJpgExport(static_cast<ZAR_PLY_JPG_EXPORT*>(record));
}

int32_t DoZarPlyJpgImport(const ExportCall& call, void* record)
{
    return PlyJpgImport(call.connection, static_cast<ZAR_PLY_JPG_IMPORT*>(record));
}

int32_t DoZarPlyExport(const ExportCall& call, void* record)
{
    return PlyExport(call.connection, static_cast<ZAR_PLY_EXPORT*>(record));
}

int32_t DoZarPlyImport(const ExportCall& call, void* record)
{
    if (!call.olderLayout) return PlyImport(call.connection, static_cast<ZAR_PLY_IMPORT*>(record));
    // A ZarDcOpen handle's request is the current one without the two
    // dither flags: it runs as a current request with both flags clear.
    static_assert(sizeof(ZAR_PLY_IMPORT_OLDER) == 48 && sizeof(ZAR_PLY_IMPORT) == 56);
    ZAR_PLY_IMPORT current{};
    std::memcpy(&current, record, sizeof(ZAR_PLY_IMPORT_OLDER));
    const int32_t result = PlyImport(call.connection, &current);
    std::memcpy(record, &current, sizeof(ZAR_PLY_IMPORT_OLDER));
    return result;
}

// ---- a stream range copied into a new clip ----

namespace {

constexpr size_t kMaxPath = 260;
constexpr uint32_t kCreationFlags = ZAR_CLIP_CREATE_RESERVE | ZAR_CLIP_CREATE_FIXED_SIZE;

// The caller's ANSI path made absolute (-4 when it cannot be) and wide (-1).
int32_t AbsoluteWidePath(const char* given, std::u16string* path)
{
    char full[kMaxPath];
    const DWORD n = GetFullPathNameA(given, sizeof full, full, nullptr);
    if (n == 0 || n >= sizeof full) return ZAR_E_NO_MEMORY;
    std::u16string wide(n + 1, u'\0');
    const int chars = MultiByteToWideChar(0, 0, full, int(n), reinterpret_cast<LPWSTR>(wide.data()), int(wide.size()));
    if (chars <= 0) return ZAR_E_DRIVER;
    wide.resize(size_t(chars));
    *path = std::move(wide);
    return ZAR_OK;
}

// An even, non-empty field range.
bool FrameRange(uint32_t first, uint32_t end) { return first % 2 == 0 && end % 2 == 0 && end > first; }

}  // namespace

int32_t PlyCopyStreamRange(CBoardConnection* connection, ZAR_COPY_STREAM_RANGE* request)
{
    if (!request) return ZAR_E_BAD_ARGUMENT;
    const uint32_t* w = request->Words;
    const uint32_t fillFirst = w[2], keyFirst = w[3], fillEnd = w[4], keyEnd = w[5];
    const uint32_t fillFlags = w[6], keyFlags = w[7];
    const char* given = Pointer<const char>(w[8]);
    auto* progress = Pointer<volatile LONG>(w[9]);
    const auto* abort = Pointer<const volatile LONG>(w[10]);
    const bool withKey = Given(w[1]);
    if (!Given(w[0]) || !FrameRange(fillFirst, fillEnd) || (fillFlags & ~kCreationFlags) != 0)
        return ZAR_E_BAD_ARGUMENT;
    if (withKey &&
        (!FrameRange(keyFirst, keyEnd) || keyEnd - keyFirst != fillEnd - fillFirst || (keyFlags & ~kCreationFlags) != 0))
        return ZAR_E_BAD_ARGUMENT;
    if (!given || IsBadStringPtrA(given, kMaxPath) || strnlen(given, kMaxPath) == 0 ||
        strnlen(given, kMaxPath) == kMaxPath)
        return ZAR_E_BAD_ARGUMENT;
    if ((progress && IsBadWritePtr(const_cast<LONG*>(progress), sizeof(LONG))) ||
        (abort && IsBadReadPtr(const_cast<const LONG*>(abort), sizeof(LONG))))
        return ZAR_E_BAD_ARGUMENT;
    CHandleRef<CClipStream> fillStream(w[0]);
    if (!fillStream) return ZAR_E_BAD_HANDLE;
    CHandleRef<CClipStream> keyStream(withKey ? w[1] : 0);
    if (withKey && !keyStream) return ZAR_E_BAD_HANDLE;
    std::u16string path;
    if (int32_t result = AbsoluteWidePath(given, &path); result != ZAR_OK) return result;

    // The items only carry the copy: the new clip is finished and closed
    // when they are released, whatever the result.
    auto* fill = new (std::nothrow) CClipItem(connection);
    if (!fill) return ZAR_E_NO_MEMORY;
    CClipItem* key = nullptr;
    int32_t result = fill->CreateFillFrom(path, *fillStream.Get(), fillFirst, fillEnd, fillFlags);
    if (result == ZAR_OK && withKey) {
        key = new (std::nothrow) CClipItem(connection);
        result = key ? key->CreateKeyFrom(*fill, *keyStream.Get(), keyFirst, keyEnd, keyFlags) : ZAR_E_NO_MEMORY;
    }
    if (result == ZAR_OK) result = fill->CopyFieldsFrom(*fillStream.Get(), fillFirst, progress, abort);
    if (result == ZAR_OK && key) result = key->CopyFieldsFrom(*keyStream.Get(), keyFirst, progress, abort);
    if (key) key->Release();
    fill->Release();
    return result;
}

int32_t DoZarPlyCopyStreamRange(const ExportCall& call, void* record)
{
    return PlyCopyStreamRange(call.connection, static_cast<ZAR_COPY_STREAM_RANGE*>(record));
}

// A frame's thumbnail is not served: the export fails and does nothing.
int32_t DoZarPlyExportThumbnail(const ExportCall&, void*) { return ZAR_E_DRIVER; }

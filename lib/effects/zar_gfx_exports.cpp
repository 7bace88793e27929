// The graphics exports: images loaded into the board's graphics frame
// stores (from a graphics file, the caller's memory or a built-in pattern),
// a frame store read back into the caller's memory, and what a graphics
// file is and whether it fits this board. Whatever the source, the board
// receives a 40-byte bitmap information header and 32-bit pixels in the
// caller's address space with one load request.

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "include/zarkd.h"
#include "lib/api/zar_export_frame.h"
#include "lib/core/zar_caller_text.h"
#include "lib/core/zar_connection.h"
#include "zar_gfx_effect.h"
#include "zar_gfx_exports.h"
#include "zar_gfx_motion.h"
#include "zar_gfx_file.h"
#include "zar_pattern_frame.h"

namespace {

// ZAR_GFX_LOAD_IMAGE, by word.
enum : uint32_t {
    kLoadSource = 0,
    kLoadStoreSelector = 1,
    kLoadChannel = 2,
    kLoadFileName = 3,
    kLoadHeader = 5,
    kLoadBottomUp = 6,
    kLoadPixelFormat = 7,
    kLoadPixels = 10,
    kLoadPattern = 11,
    kLoadAlphaMode = 12,
    kLoadColour = 13,
    kLoadResult = 14,  // and the two words after it
    kLoadWords = 18,
};
enum : uint32_t { kSourceFile = 0, kSourceMemory = 1, kSourcePattern = 2, kSourceLast = 6, kSourceFirstBoard = 3 };
constexpr uint32_t kPatternPixelFormat = 17;

// ZAR_GFX_FRAMESTORE, by word: each graphics channel's half of four words
// (the store shown, its mode, horizontal and vertical offsets), then the
// word naming the channel a request is about (1 channel 0, 2 channel 1).
enum : uint32_t { kStoreShownB = 4, kStoreRequest = 8 };
constexpr uint32_t kStoreOffsets[] = {2, 3, 6, 7};

// ZAR_FRAMESTORE_READ as the library reads it, by word.
enum : uint32_t { kReadFields = 0, kReadStore = 1, kReadFormat = 2, kReadHeader = 3, kReadFill = 4, kReadSecond = 5 };
constexpr uint32_t kSynchroniseBeforeRead = 2;

template <class T>
T* Address(uint32_t word)
{
    return reinterpret_cast<T*>(uintptr_t(word));
}
uint32_t WordOf(const void* address) { return uint32_t(uintptr_t(address)); }

bool Readable(uint32_t address, uint64_t bytes)
{
    return address != 0 && bytes <= 0xFFFFFFFFu && !IsBadReadPtr(Address<void>(address), UINT_PTR(bytes));
}
bool Writable(uint32_t address, uint64_t bytes)
{
    return address != 0 && bytes <= 0xFFFFFFFFu && !IsBadWritePtr(Address<void>(address), UINT_PTR(bytes));
}

bool BoardRequest(CBoardConnection& c, uint32_t code, void* in, DWORD inLength, void* out, DWORD outLength)
{
    DWORD returned = 0;
    return SendDeviceRequest(c.m_hBoard, code, in, inLength, out, outLength, &returned, nullptr) != FALSE;
}
bool BoardInOut(CBoardConnection& c, uint32_t code, void* record, DWORD length)
{
    return BoardRequest(c, code, record, length, record, length);
}

uint32_t ActiveLines(const CBoardConnection& c) { return c.m_pShared ? c.m_pShared->FrameLines : 0; }

bool RecordChecks(const uint32_t* r)
{
    const bool boardSource = r[kLoadSource] >= kSourceFirstBoard;
    return r[kLoadSource] <= kSourceLast && r[kLoadStoreSelector] <= 3 && r[kLoadChannel] <= 1 &&
           !((boardSource || r[kLoadResult] != 0) && r[kLoadChannel] != 1) &&
           !(r[kLoadSource] == kSourcePattern && r[kLoadAlphaMode] > kPatternAlphaFromLuma);
}

}  // namespace

bool SetImageFramestores(CBoardConnection& connection, uint32_t channel)
{
    if (channel > 1) return false;
    ZAR_GFX_FRAMESTORE block{};
    if (!BoardInOut(connection, IOCTL_ZAR_GFX_GET_FRAMESTORE, &block, sizeof block)) return false;
    block.Words[kStoreRequest] = channel == 0 ? 1 : 2;
    for (uint32_t w : kStoreOffsets) block.Words[w] = 0;
    return BoardInOut(connection, IOCTL_ZAR_GFX_SET_FRAMESTORE, &block, sizeof block);
}

int32_t LoadGraphicsImage(CBoardConnection& connection, void* record)
{
    if (!record || !zarframe::Accessible(record, sizeof(ZAR_GFX_LOAD_IMAGE))) return ZAR_E_BAD_ARGUMENT;
    uint32_t r[kLoadWords];
    std::memcpy(r, record, sizeof r);
    if (!RecordChecks(r)) return ZAR_E_BAD_ARGUMENT;

    // The reader or pattern frame a load makes lives only as long as the load.
    CGfxFileHolder holder;
    std::unique_ptr<CPatternFrame> pattern;
    BITMAPINFOHEADER built{};
    if (r[kLoadSource] == kSourceFile) {
        std::string name;
        if (!ReadCallerText(Address<const char>(r[kLoadFileName]), MAX_PATH, &name)) return ZAR_E_BAD_ARGUMENT;
        if (!OpenGraphicsFile(connection, name.c_str(), &holder) || !holder.file->LoadImage() ||
            holder.file->BitsPerPixel() != 32)
            return ZAR_E_DRIVER;
        const CGfxFile& f = *holder.file;
        built = GfxFrameHeader(f.Width(), f.Height(), 32, uint32_t(f.ImageBytes()));
        r[kLoadSource] = kSourceMemory;
        r[kLoadHeader] = WordOf(&built);
        r[kLoadPixels] = WordOf(f.FirstLine());
        r[kLoadBottomUp] = f.IsTopDown() ? 0 : 1;  // the reader's own line order
        r[kLoadPixelFormat] = 0;                   // its pixels are blue, green, red, alpha
    } else if (r[kLoadSource] == kSourcePattern) {
        pattern = std::make_unique<CPatternFrame>();
        if (!pattern->Render(connection, r[kLoadPattern], r[kLoadColour], r[kLoadAlphaMode]))
            return ZAR_E_BAD_ARGUMENT;
        const uint32_t lines = pattern->Lines();
        built = GfxFrameHeader(720, lines, 32, lines * kPatternLineBytes);
        r[kLoadSource] = kSourceMemory;
        r[kLoadHeader] = WordOf(&built);
        r[kLoadBottomUp] = 0;
        r[kLoadPixelFormat] = kPatternPixelFormat;
        r[kLoadPixels] = WordOf(pattern->Frame());
    }
    if (r[kLoadSource] == kSourceMemory) {
        if (!Readable(r[kLoadHeader], sizeof(BITMAPINFOHEADER))) return ZAR_E_BAD_ARGUMENT;
        BITMAPINFOHEADER header;
        std::memcpy(&header, Address<const void>(r[kLoadHeader]), sizeof header);
        // The board reads width x height x 4 bytes whatever the header's size
        // says: a smaller size would let it read past the caller's pixels.
        const uint64_t boardBytes = uint64_t(uint32_t(header.biWidth)) * uint32_t(header.biHeight) * 4;
        if (header.biSizeImage < boardBytes || !Readable(r[kLoadPixels], header.biSizeImage))
            return ZAR_E_BAD_ARGUMENT;
    }
    if (!BoardInOut(connection, IOCTL_ZAR_GFX_LOAD_IMAGE, r, sizeof r)) return ZAR_E_BAD_ARGUMENT;
    if (r[kLoadResult] != 0) std::memcpy(static_cast<uint32_t*>(record) + kLoadResult, r + kLoadResult, 12);
    return ZAR_OK;
}

int32_t GfxReadFramestore(CBoardConnection& connection, void* record)
{
    if (!record || !zarframe::Accessible(record, sizeof(ZAR_FRAMESTORE_READ))) return ZAR_E_BAD_ARGUMENT;
    auto* r = static_cast<uint32_t*>(record);
    const uint32_t fields = r[kReadFields], store = r[kReadStore], format = r[kReadFormat];
    const uint32_t lines = ActiveLines(connection);
    const bool bgr = format == ZAR_FS_FORMAT_BGR;
    const uint64_t bytes = uint64_t(lines) * (bgr ? 2160 : 2880);
    if (fields > 2 || store < 1 || store > 2 || !Writable(r[kReadHeader], sizeof(BITMAPINFOHEADER)) ||
        (fields == 1 && bgr) ||
        (format != ZAR_FS_FORMAT_BGRA && !bgr && format != ZAR_FS_FORMAT_CBYCRA) || lines == 0 ||
        !Writable(r[kReadFill], bytes) || (fields == 2 && !Writable(r[kReadSecond], bytes)))
        return ZAR_E_BAD_ARGUMENT;

    // The store set for the read, and put back as it was afterwards; the
    // board's answers are not looked at.
    ZAR_GFX_FRAMESTORE kept{};
    BoardInOut(connection, IOCTL_ZAR_GFX_GET_FRAMESTORE, &kept, sizeof kept);
    ZAR_GFX_FRAMESTORE read = kept;
    read.Words[kStoreRequest] = 2;
    read.Words[kStoreShownB] = fields == 2 ? 1 : store;
    BoardInOut(connection, IOCTL_ZAR_GFX_SET_FRAMESTORE, &read, sizeof read);
    uint32_t selector = kSynchroniseBeforeRead, answer = 0;
    BoardRequest(connection, IOCTL_ZAR_SYNCHRONIZE_EXECUTION, &selector, sizeof selector, &answer, sizeof answer);
    BoardInOut(connection, IOCTL_ZAR_VIN_FRAMESTORE_READ, record, sizeof(ZAR_FRAMESTORE_READ));
    const BITMAPINFOHEADER header = GfxFrameHeader(720, lines, bgr ? 24 : 32, uint32_t(bytes));
    std::memcpy(Address<void>(r[kReadHeader]), &header, sizeof header);
    BoardInOut(connection, IOCTL_ZAR_GFX_SET_FRAMESTORE, &kept, sizeof kept);
    return ZAR_OK;
}

namespace {

int32_t DoZarGfxLoadImage(const ExportCall& call, void* record)
{
    SetImageFramestores(*call.connection, static_cast<const uint32_t*>(record)[kLoadChannel]);
    return LoadGraphicsImage(*call.connection, record);
}

int32_t DoZarGfxLoadImageEx(const ExportCall& call, void* record, uint32_t options)
{
    if (!(options & 1)) SetImageFramestores(*call.connection, static_cast<const uint32_t*>(record)[kLoadChannel]);
    return LoadGraphicsImage(*call.connection, record);
}

int32_t DoZarGfxReadFramestore(const ExportCall& call, void* record)
{
    return GfxReadFramestore(*call.connection, record);
}

bool ReadName(const void* name, std::string* out) { return ReadCallerText(name, MAX_PATH, out); }

int32_t DoZarGfxIsValidFormat(const ExportCall& call, void* name, void* answer)
{
    CGfxFileHolder holder;
    uint32_t use = 0;
    std::string text;
    if (!ReadName(name, &text) || !OpenGraphicsFile(*call.connection, text.c_str(), &holder) ||
        !holder.file->GetUse(&use, false))
        return 0;
    if (answer && !IsBadWritePtr(answer, sizeof use)) std::memcpy(answer, &use, sizeof use);
    return holder.file->FitsUse(use) ? 1 : 0;
}

int32_t DoZarGfxGetFileInfo(const ExportCall& call, void* name, void* block)
{
    if (!block || IsBadWritePtr(block, sizeof(BITMAPINFOHEADER))) return ZAR_E_BAD_ARGUMENT;
    CGfxFileHolder holder;
    std::string text;
    if (!ReadName(name, &text) || !OpenGraphicsFile(*call.connection, text.c_str(), &holder))
        return ZAR_E_DRIVER;
    std::memcpy(block, &holder.file->InfoHeader(), sizeof(BITMAPINFOHEADER));
    return ZAR_OK;
}

// The item's handle, or -1 after a failure, into the caller's u32.
template <class Item>
int32_t CreateGfxItem(const ExportCall& call, void* handle, const void* record)
{
    int32_t result = ZAR_E_NO_MEMORY;
    auto* item = new (std::nothrow) Item(&result, call.connection, record);
    uint32_t answer = 0xFFFFFFFF;
    if (item && result == ZAR_OK)
        answer = item->Handle();
    else if (item)
        item->Release();
    std::memcpy(handle, &answer, sizeof answer);
    return result;
}

// The frame tested the handle word writable.
int32_t DoZarGfxCreateStillItem(const ExportCall& call, void* handle, uint32_t record)
{
    return CreateGfxItem<CGfxEffectStillItem>(call, handle, reinterpret_cast<const void*>(uintptr_t(record)));
}

// The frame tested the item's handle word writable.
int32_t DoZarGfxCreateScrollItem(const ExportCall& call, void* handle, void* dveHandle, void* record)
{
    return CreateGfxMotionItems(*call.connection, false, handle, dveHandle, record);
}

int32_t DoZarGfxCreateCrawlItem(const ExportCall& call, void* handle, void* dveHandle, void* record)
{
    return CreateGfxMotionItems(*call.connection, true, handle, dveHandle, record);
}

int32_t DoZarGfxCreateStream(const ExportCall& call, void* answer)
{
    auto* stream = new (std::nothrow) CGfxEffectStream(call.connection);
    const uint32_t handle = stream ? stream->Handle() : 0xFFFFFFFF;
    std::memcpy(answer, &handle, sizeof handle);
    return stream ? ZAR_OK : ZAR_E_NO_MEMORY;
}

int32_t DoZarGfxItemSetDVEFlag(const ExportCall&, uint32_t handle, uint32_t flag)
{
    CHandleRef<CGfxEffectItem> item(handle);
    if (!item) return ZAR_E_BAD_HANDLE;
    item->SetDveFlag(flag);
    return ZAR_OK;
}

}  // namespace

#define ZAR_EXPAND_GFX ZAR_DEFINE_EXPORT
#include "lib/api/zar_export_groups.h"

ZAR_EXPORT_TABLE(ZAR_EXPORT_ROW_BY_GROUP)

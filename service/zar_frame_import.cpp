// Frame import and new media files: written bytes collect in the frame's
// slot and are imported into the clip (and an HD clip's SD proxy) when the
// writer's last handle goes; new preferences, the free space for a media
// file, and the creation of a media file with its HD and SD forms.
#include <algorithm>
#include <cstring>

#include "platform/win32/dbt.h"
#include "service/hd/hd_engine.h"
#include "service/zar_file_context.h"
#include "service/zar_service_colour.h"

namespace zarsvc {

namespace {

// Imports written bytes into clips and handles preferences, free space and media file creation.
// HandleWrite calls PrepareWrite per chunk, and PrepareWrite collects the bytes in the frame
// slot's `written` buffer, growing it as needed. HandleCleanup then calls ImportFrame, which turns
// those bytes into the clip's frame and discards both the written and rendered buffers. Image
// formats are read back with PixolibImageIO and centred to the picture size. They are then
// imported as BGRA for SD, or as an encoded HD carrier followed by a fitted copy into the SD proxy
// clip. Preferences, free-space queries and media file creation are each answered with a single
// response.
constexpr uint32_t kFormatBgra = 0, kFormatYuv = 16;
constexpr uint32_t kLineBytes = 1440;
// Used as the "uncompressed" rate and as the ceiling that real rates are kept below.
constexpr uint32_t kUncompressed = 0xFFFFFFFF;
// Size of the UTF-16 path field; the payload's numeric words start right after it.
constexpr uint32_t kPathBytes = 1024;

struct ImageReleaser {
    void operator()(pixosys::Image* image) const
    {
        if (image) image->Release();
    }
};
using Picture = std::unique_ptr<pixosys::Image, ImageReleaser>;

// A UTF-16 path within its 1024-byte field, as ANSI; false when unterminated.
bool PathField(const uint8_t* field, std::string* out)
{
    std::u16string wide;
    bool ended = false;
    for (uint32_t i = 0; i + 1 < kPathBytes; i += 2) {
        char16_t c;
        // memcpy reads the unit without assuming the payload is aligned.
        std::memcpy(&c, field + i, 2);
        if (c == 0) {
            ended = true;
            break;
        }
        wide.push_back(c);
    }
    if (!ended || wide.empty()) return false;
    const int n = WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(wide.c_str()), -1, nullptr, 0, nullptr,
                                      nullptr);
    if (n <= 0) return false;
    out->assign(size_t(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(wide.c_str()), -1, out->data(), n, nullptr, nullptr);
    out->resize(size_t(n - 1));
    return true;
}

uint32_t Word(const uint8_t* p, size_t at)
{
    uint32_t v;
    std::memcpy(&v, p + at, 4);
    return v;
}

// The data rate a clip's fields were sized for, from the clip itself: its
// stream's sectors over its frames at the standard's frame rate. Never 0.
uint32_t ClipRate(uint32_t sectors, uint32_t frames, uint32_t standard)
{
    // An empty stream or clip reports kUncompressed instead of dividing by zero.
    if (sectors == 0 || frames == 0) return kUncompressed;
    const uint64_t fps = standard == 625 ? 25 : 30;
    // For example, 1000 sectors over 25 frames at 625 gives 1000 × 512 × 25 / 25 = 512,000. The
    // clamp keeps a real rate from being 0 or equal to kUncompressed.
    const uint64_t rate = uint64_t(sectors) * 512 * fps / frames;
    return uint32_t(std::clamp<uint64_t>(rate, 1, kUncompressed - 1));
}

// Imports one frame of `data` in `format` into the fill item, and into the key item when `key` is
// nonzero. The data rates are derived from the clip's video and alpha streams, and the library's
// status is returned.
int32_t Import(BoardState& b, const FileContext& c, uint32_t fill, uint32_t key, uint32_t frame, uint32_t format,
               const void* data, uint32_t processing)
{
    ZAR_PLY_IMPORT request{};
    request.Words[0] = fill;
    request.Words[1] = key;
    // Frame numbers are doubled because the library's import counts fields.
    request.Words[2] = request.Words[3] = 2 * frame;
    request.Words[4] = uint32_t(uintptr_t(data));
    request.Words[5] = format;
    request.Words[6] = request.Words[7] = 1;
    request.Words[10] = ClipRate(c.fileInfo.VideoStreamValue[0], c.frameCount, c.clipStandard);
    request.Words[11] = ClipRate(c.fileInfo.AlphaStreamValue[0], c.frameCount, c.clipStandard);
    request.Words[12] = processing;
    return ZarPlyImport(b.handle, &request);
}

// The picture fitted to an SD frame: field dominance reversed for 486
// lines, each field resized to 720 x lines / 2 and interleaved again.
Picture FitToSdFrame(pixosys::Image* picture, uint32_t lines)
{
    Picture source(pixosys::Image::CropOfImage(picture, 0, 0, picture->width, picture->height));
    if (!source) return nullptr;
    // Field dominance is reversed only for a 486-line frame.
    if (lines == 486) source->ReverseFieldDominance();
    Picture fitted(pixosys::MakeImage(pixosys::Layout::Bgra8, 720, int(lines)));
    if (!fitted) return nullptr;
    for (int field = 0; field < 2; ++field) {
        Picture half(source->CopyField(field));
        Picture resized(half ? half->ResizeOfImage(720, int(lines / 2), 2, 100) : nullptr);
        if (!resized) return nullptr;
        // Each field is resized to `lines / 2` rows and interleaved, with field 0 on even rows and
        // field 1 on odd rows. For 576 lines, each field fills 288 rows of 720 BGRA pixels (2880
        // bytes).
        for (int y = 0; y < resized->height; ++y)
            std::memcpy(fitted->rows[2 * y + field], resized->rows[y], 720 * 4);
    }
    return fitted;
}

// An HD picture into the carrier through the HD codec; false on failure.
bool EncodeIntoCarrier(pixosys::Image* picture, int format, uint8_t* carrier)
{
    hd::HD_CODEC_CONTEXT* context = hd::CreateHdCodecContext(1);
    if (!context) return false;
    // Packing runs only after a successful encode, and the context is destroyed either way.
    const bool ok = hd::EncodeHdImage(picture, 0, context, format) && hd::PackHdFrame(context, carrier, format);
    hd::DestroyHdCodecContext(context);
    return ok;
}

// Writes the picture, fitted to the board's SD frame, into the proxy clip named from the clip's
// path and the shared suffixes. The key item is opened with the same path and flags 3. Every item
// opened here is dereferenced before returning, including the fill item when the key open fails.
int32_t ImportIntoProxy(BoardState& b, FileContext* c, pixosys::Image* picture, uint32_t frame)
{
    Picture fitted = FitToSdFrame(picture, b.lines);
    if (!fitted) return -1;
    std::string sd, hd;
    {
        // The suffixes are copied under the lock so that no library call runs while it is held.
        std::lock_guard<std::mutex> g(Shared().lock);
        sd = Shared().sdSuffix;
        hd = Shared().hdSuffix;
    }
    const std::u16string proxy = MakeProxyClipName(c->path, sd, hd);
    if (proxy.empty()) return -1;
    const std::string ansi = ToAnsi(proxy);
    if (ansi.empty()) return -1;
    ZAR_CLIP_ITEM_OPEN open{};
    open.Path = uint32_t(uintptr_t(ansi.c_str()));
    open.Flags = 1;
    if (int32_t r = ZarPlyOpenClipItem(b.handle, &open); r != 0) return r;
    uint32_t key = 0;
    if (c->hasKey) {
        ZAR_CLIP_ITEM_OPEN keyOpen{};
        keyOpen.Path = open.Path;
        keyOpen.Flags = 3;
        if (ZarPlyOpenClipItem(b.handle, &keyOpen) != 0) {
            ZarDereferenceObject(open.Item);
            return -1;
        }
        key = keyOpen.Item;
    }
    const int32_t result = Import(b, *c, open.Item, key, frame, kFormatBgra, fitted->rows[0], 0);
    ZarDereferenceObject(open.Item);
    if (key) ZarDereferenceObject(key);
    return result;
}

// Decodes the written bytes as the type's image format, using the same options the export side
// sets. The result is imported into the clip, plus the proxy for HD clips.
int32_t ImportImageFormat(BoardState& b, FileContext* c, uint32_t typeId, uint32_t frame, FrameSlot* slot)
{
    const ImageType& row = kImageTypes[typeId - 1];
    pixosys::TagList tags(0x10000000, 1, 0);
    pixosys::PixolibImageIO io(tags);
    if (!io.SetFormat(slot->written.get(), row.extension)) return -1;
    if (row.flags & 2) io.SetFormatOption(row.extraOption, 0.0);
    if (row.flags & 1) io.SetFormatOption(row.alphaOption, c->hasKey ? 1.0 : 0.0);
    Picture picture(io.ReadImage());
    if (!picture) return -1;
    int width, height;
    PictureSize(*c, b.lines, &width, &height);
    // A picture whose layout is not BGRA8 is cropped too, even at the right size, with offsets of
    // 0.
    if (picture->width != width || picture->height != height || picture->layout != pixosys::Layout::Bgra8) {
        // Centred; an odd vertical shift moves one line toward zero so the
        // fields keep their order.
        const int sx = (picture->width - width) / 2;
        int sy = (picture->height - height) / 2;
        // For example, a 489-row source for 486 rows gives sy = 1, which becomes 0. A 480-row
        // source gives sy = -3, which becomes -2.
        if (sy % 2 != 0) sy += sy > 0 ? -1 : 1;
        Picture centred(pixosys::Image::CropOfImage(picture.get(), sx, sy, width, height));
        if (!centred) return -1;
        picture = std::move(centred);
    }
    // An SD clip takes the BGRA picture directly with processing 0.
    if (!c->isHd) return Import(b, *c, c->fillItem, c->hasKey ? c->keyItem : 0, frame, kFormatBgra, picture->rows[0], 0);

    SharedState& shared = Shared();
    const size_t half = size_t(b.lines) * kLineBytes;
    std::vector<uint8_t> carrier(half * (c->hasKey ? 2 : 1));
    if (c->hdCode <= 3) {
        // HD-codec import refuses a clip of the other standard and uses the board's standard for
        // the carrier format.
        if (!shared.hdCodec || (c->clipStandard != 0 && c->clipStandard != b.standard)) return -1;
        const int format = b.standard == 625 ? 4 : 3;
        if (!EncodeIntoCarrier(picture.get(), format, carrier.data())) return -1;
        if (c->hasKey) {
            // The key is carried as the alpha channel turned into a grey picture, encoded into the
            // second carrier.
            Picture grey(ConvertAlphaToGrey(picture.get()));
            if (!grey || !EncodeIntoCarrier(grey.get(), format, carrier.data() + half)) return -1;
        }
    } else {
        if (!shared.dvcProHd) return -1;
        const size_t bytes = size_t(width) * height * 2;
        std::vector<uint8_t> fill(bytes), key(c->hasKey ? bytes : 0);
        // The fill and the key are converted to 4:2:2 together and then compressed into their own
        // carrier halves.
        ConvertBgraToUyvy(picture.get(), fill.data(), c->hasKey ? key.data() : nullptr);
        uint32_t size = 0;
        if (shared.dvcCompress(4, 2, int(c->hdCode), fill.data(), carrier.data(), &size) != 0) return -1;
        if (c->hasKey && shared.dvcCompress(4, 2, int(c->hdCode), key.data(), carrier.data() + half, &size) != 0)
            return -1;
    }
    if (int32_t r = Import(b, *c, c->fillItem, c->hasKey ? c->keyItem : 0, frame, kFormatYuv, carrier.data(), 0);
        r != 0)
        return r;
    // The carrier import must succeed before the proxy is written; the proxy's status then becomes
    // the result.
    return ImportIntoProxy(b, c, picture.get(), frame);
}

// Raw bytes, and every type of an SD clip, import into the fill item only, using the preference's
// video processing; image formats pass 0 instead. Bytes beyond one frame are ignored.
int32_t ImportBoardBytes(BoardState& b, FileContext* c, uint32_t typeId, uint32_t frame, FrameSlot* slot)
{
    const uint32_t processing = PrefsSnapshot().ImportProcessingVideo;
    const pixosys::MemIOBuffer* written = slot->written.get();
    if (typeId == kTypeRaw || !c->isHd) {
        // Only a whole frame of the board's bytes imports.
        if (written->length < size_t(b.lines) * kLineBytes) return -1;
        return Import(b, *c, c->fillItem, 0, frame, kFormatYuv, written->data, processing);
    }
    int width, height;
    PictureSize(*c, b.lines, &width, &height);
    // An HD 4:2:2 file must hold at least width × height × 2 bytes, and is compressed into one
    // carrier with no key.
    if (written->length < size_t(width) * height * 2) return -1;
    std::vector<uint8_t> carrier(size_t(b.lines) * kLineBytes);
    SharedState& shared = Shared();
    if (c->hdCode <= 3) {
        if (!shared.hdCodec) return -1;
        hd::HD_CODEC_CONTEXT* context = hd::CreateHdCodecContext(1);
        if (!context) return -1;
        const int format = b.standard == 625 ? 4 : 3;
        uint8_t *luma, *cb, *cr;
        hd::GetHdCodecPlanes(context, &luma, &cb, &cr);
        // Encoding through the HD codec needs all three planes and a 1920 × 1080 picture; anything
        // else fails the import.
        bool ok = luma && cb && cr && width == 1920 && height == 1080;
        if (ok) ConvertUyvyToHdPlanes(written->data, luma, cb, cr);
        // EncodeHdImage is given no picture, so it encodes from the planes just filled.
        ok = ok && hd::EncodeHdImage(nullptr, 0, context, format) && hd::PackHdFrame(context, carrier.data(), format);
        hd::DestroyHdCodecContext(context);
        if (!ok) return -1;
    } else {
        if (!shared.dvcProHd) return -1;
        uint32_t size = 0;
        if (shared.dvcCompress(4, 2, int(c->hdCode), written->data, carrier.data(), &size) != 0) return -1;
    }
    return Import(b, *c, c->fillItem, 0, frame, kFormatYuv, carrier.data(), processing);
}

// A slot that does not exist, or that holds no written bytes, counts as success.
int32_t ImportFrame(FileContext* c, uint32_t typeId, uint32_t frame)
{
    FrameSlot* slot = c->Slot(typeId, frame);
    if (!slot || !slot->written) return 0;
    BoardState& b = Board(c->boardIndex);
    const int32_t result = typeId <= 9 ? ImportImageFormat(b, c, typeId, frame, slot)
                                       : ImportBoardBytes(b, c, typeId, frame, slot);
    // Both buffers are dropped whatever the result. The next read therefore renders from the clip
    // again, and a failed import is not retried.
    slot->rendered.reset();
    slot->written.reset();
    return result;
}

}  // namespace

// Makes room in the slot's written buffer for `*length` bytes at `offset`, possibly cutting
// `*length`, and returns the place to put them. HandleWrite passes that place and the accepted
// length to SendResponse.
int32_t PrepareWrite(FileContext* c, uint32_t typeId, uint64_t offset, uint32_t* length, uint32_t frame,
                     uint8_t** destination)
{
    if (typeId < 1 || typeId > kTypeCount) return -1;
    BoardState& b = Board(c->boardIndex);
    // Before the clip is first opened, a file that records 525 or 625 and differs from the board's
    // standard is refused.
    if (c->fillItem == 0) {
        ZAR_FILE_INFO info{};
        if (ZarDcGetFileInfo(b.handle, const_cast<char*>(c->ansiPath.c_str()), &info) == 0 &&
            (info.VideoStandard == 525 || info.VideoStandard == 625) && info.VideoStandard != b.standard)
            return -1;
        if (int32_t r = OpenClipOfContext(c); r != 0) return r;
    }
    FrameSlot* slot = c->Slot(typeId, frame);
    if (!slot) return -1;
    // Bytes past the longest file of the type could never import: refused
    // before any room is made for them.
    if (offset + *length > WrittenFileLimit(*c, typeId, b.standard)) return -1;
    if (!slot->written) {
        const uint32_t capacity = TypeCapacity(*c, typeId, b.standard);
        if (capacity == 0) return -1;
        // The first write of a slot allocates the type's full capacity at once.
        slot->written.reset(pixosys::CreateMemIOBuffer(capacity));
        if (!slot->written) return -1;
    }
    pixosys::MemIOBuffer* buffer = slot->written.get();
    const uint64_t capacity = buffer->capacity;
    const uint64_t end = offset + *length;
    bool grew = true;
    if (end <= 0xFFFFFFFFull && end > capacity) {
        // Growth is at least one `growthStep`. For example, capacity 1000 and step 500 with a
        // write ending at 1200 give 1500.
        const uint64_t grown = std::max<uint64_t>(end, capacity + c->growthStep);
        Buffer larger(pixosys::CreateMemIOBuffer(size_t(grown)));
        // A failed allocation keeps the old buffer, and AcceptedWriteLength then trims the write
        // to what fits.
        grew = larger != nullptr;
        if (larger) {
            std::memcpy(larger->data, buffer->data, buffer->length);
            larger->length = buffer->length;
            slot->written = std::move(larger);
            buffer = slot->written.get();
        }
    }
    // `capacity` still holds the size before growth, which matters only when growth failed.
    const int64_t accepted = AcceptedWriteLength(offset, *length, capacity, !grew);
    if (accepted < 0) return -1;
    *length = uint32_t(accepted);
    if (*length == 0) {
        *destination = nullptr;
        return 0;
    }
    // A gap before `offset` is zeroed. For example, length 100 and a 50-byte write at 200 zero
    // bytes 100 to 199, and the length becomes 250.
    if (offset > buffer->length) std::memset(buffer->data + buffer->length, 0, size_t(offset - buffer->length));
    *destination = buffer->data + offset;
    buffer->length = std::max<size_t>(buffer->length, size_t(offset + *length));
    return 0;
}

// Returns the bytes to accept, or -1. For example, offset 0xFFFFFF00 with length 0x200 gives -1.
// If growth failed with capacity 1000, a 500-byte write at 900 gets 100, and one at 1000 gets 0.
int64_t AcceptedWriteLength(uint64_t offset, uint32_t length, uint64_t capacity, bool growthFailed)
{
    // A file of the media drive ends where a 32-bit length does.
    if (offset + length > 0xFFFFFFFFull) return -1;
    if (!growthFailed || offset + length <= capacity) return length;
    // What fits is taken; the rest is refused.
    return offset >= capacity ? 0 : int64_t(std::min<uint64_t>(length, capacity - offset));
}

// Mirrors HandleRead: one response per accepted chunk, ending when the request is covered, on an
// error, or on a chunk of 0.
void HandleWrite(uint32_t index, uint32_t fileId, uint32_t typeId, uint32_t offsetLow, uint32_t offsetHigh,
                 uint32_t length, uint32_t frame)
{
    BoardState& b = Board(index);
    const uint64_t offset = (uint64_t(offsetHigh) << 32) | offsetLow;
    uint32_t remaining = length, taken = 0;
    for (;;) {
        ZARFS_SERVICE_RESPONSE response{};
        response.Kind = ZARFS_SREQ_WRITE;
        FileContext* context = nullptr;
        uint32_t accepted = remaining;
        uint8_t* destination = nullptr;
        if (!FindFileContext(fileId, &context) ||
            PrepareWrite(context, typeId, offset + taken, &accepted, frame, &destination) != 0) {
            response.Status = uint32_t(-1);
            accepted = 0;
        }
        response.Result = accepted;
        b.response = response;
        SendResponse(index, &b.response, sizeof b.response, destination, accepted);
        remaining -= accepted;
        taken += accepted;
        if (remaining == 0 || response.Status != 0 || accepted == 0) break;
    }
}

// Reports success only when the context exists and ImportFrame returns 0.
void HandleCleanup(uint32_t index, uint32_t fileId, uint32_t typeId, uint32_t frame)
{
    BoardState& b = Board(index);
    b.response = ZARFS_SERVICE_RESPONSE{};
    b.response.Kind = ZARFS_SREQ_CLEANUP;
    b.response.Status = uint32_t(-1);
    FileContext* context = nullptr;
    if (FindFileContext(fileId, &context) && ImportFrame(context, typeId, frame) == 0) b.response.Status = 0;
    SendResponse(index, &b.response, sizeof b.response, nullptr, 0);
}

// Computes file sizes for the new preferences on a copy of the type list, outside the lock.
// Preferences and list are stored together only if that succeeds. A failure answers Status -1 with
// a count of 0 and zeroed types.
void HandleUpdatePreferences(uint32_t index, const uint8_t* payload)
{
    BoardState& b = Board(index);
    struct {
        uint32_t kind, status, count;
        ZARFS_FILE_TYPE types[kTypeCount];
    } answer{};
    // The answer is three words plus one entry per type, and the assert pins its size at 496
    // bytes.
    static_assert(sizeof answer == 496);
    answer.kind = ZARFS_SREQ_UPDATE_PREFERENCES;
    answer.status = uint32_t(-1);
    ZAR_FILE_SYSTEM_PREFS prefs;
    std::memcpy(&prefs, payload, sizeof prefs);
    SharedState& shared = Shared();
    TypeList list{};
    bool haveList;
    {
        std::lock_guard<std::mutex> g(shared.lock);
        haveList = shared.list != nullptr;
        if (haveList) list = *shared.list;
    }
    // New preferences count only once their sizes are known.
    if (haveList && ComputeFileSizes(prefs, b.lines, &list) == 0) {
        char oldLetter;
        {
            std::lock_guard<std::mutex> g(shared.lock);
            oldLetter = char(shared.prefs.DriveLetter);
            shared.prefs = prefs;
            // The list is checked again because the lock was released during the computation.
            if (shared.list) *shared.list = list;
        }
        // A changed drive letter is announced as the old drive's removal, then the new drive's
        // arrival.
        if (char(prefs.DriveLetter) != oldLetter) {
            BroadcastDrive(DBT_DEVICEREMOVECOMPLETE, oldLetter);
            BroadcastDrive(DBT_DEVICEARRIVAL, char(prefs.DriveLetter));
        }
        answer.status = 0;
        answer.count = std::min<uint32_t>(list.count, kTypeCount);
        std::memcpy(answer.types, list.types, sizeof answer.types);
    }
    SendResponse(index, &answer, sizeof answer, nullptr, 0);
}

// Reads a path, then two words at bytes 1024 and 1028, and passes them to the volume-space query.
void HandleAvailableSpace(uint32_t index, const uint8_t* payload)
{
    BoardState& b = Board(index);
    b.response = ZARFS_SERVICE_RESPONSE{};
    b.response.Kind = ZARFS_SREQ_GET_AVAILABLE_SPACE;
    std::string path;
    if (!PathField(payload, &path)) {
        b.response.Status = uint32_t(-1);
    } else {
        ZAR_VOLUME_SPACE_QUERY query{};
        query.Words[0] = uint32_t(uintptr_t(path.c_str()));
        query.Words[1] = Word(payload, kPathBytes);
        query.Words[2] = Word(payload, kPathBytes + 4);
        if (ZarDcQueryVolumeSpace(b.handle, &query) == 0) {
            // The driver passes on six words: the result, a 0, the two figures.
            b.response.Result = query.Words[3];
            // Words 4 to 7 of the query are copied into the response, starting at `More + 4`.
            std::memcpy(b.response.More + 4, &query.Words[4], 16);
        } else {
            b.response.Status = uint32_t(-1);
        }
    }
    SendResponse(index, &b.response, sizeof b.response, nullptr, 0);
}

// Reads a name and six words from bytes 1024 to 1044 of the payload. A nonzero SDTI type first
// creates an HD-named file with uncompressed rates and sets its SDTI type. The SD-named file
// follows only when the HD file was created and flag bit 1 is set. Without an SDTI type, only the
// given name is created. Any failure answers Status -1.
void HandleCreateMediaFile(uint32_t index, const uint8_t* payload)
{
    BoardState& b = Board(index);
    b.response = ZARFS_SERVICE_RESPONSE{};
    b.response.Kind = ZARFS_SREQ_CREATE_MEDIA_FILE;
    std::string name;
    if (!PathField(payload, &name)) {
        b.response.Status = uint32_t(-1);
        SendResponse(index, &b.response, sizeof b.response, nullptr, 0);
        return;
    }
    const uint32_t fillRate = Word(payload, 1024), keyRate = Word(payload, 1028), word = Word(payload, 1032);
    const uint32_t sdtiType = Word(payload, 1036), sdtiSecond = Word(payload, 1040), flags = Word(payload, 1044);
    // A nonzero key rate adds bit 4, which creates the key item and is checked again below before
    // releasing it.
    const uint32_t createFlags = keyRate != 0 ? 7 : 3;
    std::string hdSuffix, sdSuffix;
    {
        std::lock_guard<std::mutex> g(Shared().lock);
        hdSuffix = Shared().hdSuffix;
        sdSuffix = Shared().sdSuffix;
    }
    auto create = [&](const std::string& path, uint32_t fill, uint32_t key) {
        ZAR_CLIP_ITEM_CREATE record{};
        record.Path = uint32_t(uintptr_t(path.c_str()));
        record.Frames = word;
        record.FillRate = fill;
        record.KeyRate = key;
        record.Flags = createFlags;
        if (ZarPlyCreateClipItem(b.handle, &record) != 0) return false;
        // The items returned by the create call are released at once; only the file's existence is
        // needed.
        if (record.FillItem) ZarDereferenceObject(record.FillItem);
        if ((createFlags & 4) && record.KeyItem) ZarDereferenceObject(record.KeyItem);
        return true;
    };
    bool ok = true, makeSd = true;
    if (sdtiType != 0) {
        const std::string hdName = MakeMediaFileName(name, true, hdSuffix, sdSuffix);
        ok = create(hdName, kUncompressed, kUncompressed);
        if (ok) ZarDcSetSDTIType(b.handle, const_cast<char*>(hdName.c_str()), sdtiType, sdtiSecond);
        name = MakeMediaFileName(name, false, hdSuffix, sdSuffix);
        makeSd = ok && (flags & 1) != 0;
    }
    // On the non-SDTI path `ok` is still true here, so the SD create alone decides the result.
    if (makeSd) ok = create(name, fillRate, keyRate) && ok;
    if (!ok) b.response.Status = uint32_t(-1);
    SendResponse(index, &b.response, sizeof b.response, nullptr, 0);
}

}  // namespace zarsvc

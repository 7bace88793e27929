// Frame export: a read of a still-image file renders its clip frame once
// into an image file in memory (SD pictures from the board library, HD
// frames decoded from their SD carriers), and every read of that frame is
// answered from it.
#include <algorithm>
#include <cstring>

#include "platform/gdi/gdi.h"
#include "platform/gdi/gdi_bitmap_bits.h"
#include "service/hd/hd_engine.h"
#include "service/zar_file_context.h"
#include "service/zar_service_colour.h"

namespace zarsvc {

namespace {

// Serves reads of still-image files by rendering the requested clip frame once into an in-memory
// file and answering every later read of that frame from it. HandleRead asks RenderFrame for one
// chunk at a time. RenderFrame opens the clip, finds the frame's slot for the file type and, on
// the first read only, fills `slot->rendered` through one of three renderers chosen by type id. SD
// pictures come straight from the board library as BGRA. HD frames are exported as carrier bytes
// and decoded through the HD engine or the DVCProHD decompressor, then cropped by the preferences
// and encoded by PixolibImageIO.
constexpr uint32_t kFormatBgra = 0, kFormatYuv = 16;
// Bytes per line of a board frame; a carrier holds `b.lines` such lines.
constexpr uint32_t kLineBytes = 1440;
constexpr uint32_t kOpaque = 0xFFFF;

// Deleter so a Picture is freed through the image's own Release; a null image is skipped.
struct ImageReleaser {
    void operator()(pixosys::Image* image) const
    {
        if (image) image->Release();
    }
};
using Picture = std::unique_ptr<pixosys::Image, ImageReleaser>;

// Callers test the result for null before drawing into it.
Picture NewPicture(int width, int height)
{
    return Picture(pixosys::MakeImage(pixosys::Layout::Bgra8, width, height));
}

// The four channel values are passed in the order b, g, r, a.
void FillPicture(pixosys::Image* picture, uint32_t b, uint32_t g, uint32_t r, uint32_t a)
{
    const uint32_t value[4] = {b, g, r, a};
    picture->Fill(value);
}

uint32_t ByteOf(const uint8_t* carrier, size_t at) { return carrier[at]; }

// True when any of bytes 0, 2 or 4 equals 0x80; callers then skip DVCProHD decompression for that
// carrier.
bool HoldsNoDvcData(const uint8_t* carrier)
{
    return ByteOf(carrier, 0) == 0x80 || ByteOf(carrier, 2) == 0x80 || ByteOf(carrier, 4) == 0x80;
}

// The carrier format the HD engine takes for the clip's standard.
int CarrierFormat(uint32_t standard) { return standard == 625 ? 4 : 3; }

// Asks the board library for one frame of the fill item, plus the key item when `withKey` is set,
// written to `destination` in `format`. The library's status is returned, and 0 means the frame
// was written.
int32_t Export(BoardState& b, FileContext* c, uint32_t frame, uint32_t format, bool withKey, void* destination)
{
    ZAR_PLY_EXPORT request{};
    request.Words[0] = c->fillItem;
    // A key word of 0 exports without a key.
    request.Words[1] = withKey ? c->keyItem : 0;
    // The library's export counts frames (its import counts fields).
    request.Words[2] = request.Words[3] = frame;
    request.Words[4] = format;
    request.Words[5] = uint32_t(uintptr_t(destination));
    return ZarPlyExport(b.handle, &request);
}

// HDCAM-type carrier into the picture; false when the decode failed.
bool DecodeHdCarrier(const uint8_t* carrier, int format, pixosys::Image* picture, bool isKey)
{
    hd::HD_CODEC_CONTEXT* context = hd::CreateHdCodecContext(0);
    if (!context) return true;  // the picture stays as made
    const char* placard = nullptr;
    // The frame is decoded only when both unpacking and correction succeed; either failure chooses
    // a placard text instead.
    if (!hd::UnpackHdFrame(carrier, context, format)) placard = "No HDCAM data";
    else if (!hd::CorrectHdFrame(context)) placard = "Invalid HDCAM data";
    bool ok = true;
    if (placard) {
        // A key picture gets no text: its colour channels are set to kOpaque and its alpha to 0.
        if (isKey) FillPicture(picture, kOpaque, kOpaque, kOpaque, 0);
        else DrawPlacard(picture, placard, 0xFFFFFF);
    } else {
        // Only a failing decode makes the result false; a placard still counts as success, so the
        // read is served with the placard.
        ok = hd::DecodeHdImage(picture, 0, context, format) != 0;
    }
    // The context is destroyed on every path once it exists.
    hd::DestroyHdCodecContext(context);
    return ok;
}

// The rendered image file of one frame in one of the image formats.
int32_t RenderImageFormat(BoardState& b, FileContext* c, uint32_t typeId, uint32_t frame, Buffer* out)
{
    // The type row is indexed from 1; RenderFrame sends only type ids 1 to 9 here.
    const ImageType& row = kImageTypes[typeId - 1];
    // Image formats refuse a clip whose recorded standard differs from the board's. A standard of
    // 0 is treated as matching.
    if (c->clipStandard != 0 && c->clipStandard != b.standard) return -1;
    const uint32_t capacity = TypeCapacity(*c, typeId, b.standard);
    if (capacity == 0) return -1;
    // The buffer reaches `out` only after WriteImage succeeds, so any failure leaves the slot
    // unrendered and the next read tries again.
    Buffer buffer(pixosys::CreateMemIOBuffer(capacity));
    if (!buffer) return -1;
    int width, height;
    PictureSize(*c, b.lines, &width, &height);
    Picture picture = NewPicture(width, height);
    if (!picture) return -1;
    SharedState& shared = Shared();
    if (!c->isHd) {
        // The library writes the frame's top line first from this address.
        if (int32_t r = Export(b, c, frame, kFormatBgra, c->hasKey, picture->rows[0]); r != 0) return r;
    } else {
        // One carrier is `b.lines * kLineBytes` bytes, and a key carrier follows the fill carrier
        // directly, doubling the vector.
        const size_t half = size_t(b.lines) * kLineBytes;
        std::vector<uint8_t> carrier(half * (c->hasKey ? 2 : 1));
        if (int32_t r = Export(b, c, frame, kFormatYuv, c->hasKey, carrier.data()); r != 0) return r;
        const uint32_t code = c->hdCode;
        // Codes 0 to 3 go through the HD engine; any other code goes through DVCProHD.
        if (code <= 3) {
            // The clip's own standard picks the carrier format, falling back to the board's when
            // the clip records none: 625 gives 4, anything else gives 3.
            const int format = CarrierFormat(c->clipStandard ? c->clipStandard : b.standard);
            if (!shared.hdCodec) {
                // Without the codec the read still succeeds and serves this placard.
                DrawPlacard(picture.get(), "HD codec not available", 0x0000FF);
            } else {
                if (!DecodeHdCarrier(carrier.data(), format, picture.get(), false)) return -1;
                if (c->hasKey) {
                    Picture key = NewPicture(width, height);
                    if (!key) return -1;
                    if (!DecodeHdCarrier(carrier.data() + half, format, key.get(), true)) return -1;
                    // The key is decoded into a picture of its own, and that picture then supplies
                    // the fill picture's alpha.
                    SetAlphaFromKey(picture.get(), key.get());
                }
            }
        } else if (!shared.dvcProHd) {
            FillPicture(picture.get(), 0, 0, kOpaque, kOpaque);
        } else if (HoldsNoDvcData(carrier.data())) {
            DrawPlacard(picture.get(), "Invalid DVCProHD data", 0xFFFFFF);
        } else {
            // One decoded 4:2:2 frame takes width × height × 2 bytes. For 1920 × 1080 that is
            // 4,147,200 bytes, and the key's frame is placed right after it.
            const size_t bytes = size_t(width) * height * 2;
            std::vector<uint8_t> decoded(bytes * (c->hasKey ? 2 : 1));
            if (shared.dvcDecompress(4, 2, int(code), carrier.data(), decoded.data(), nullptr) != 0) return -1;
            // A key carrier flagged by HoldsNoDvcData is skipped rather than failing the read.
            if (c->hasKey && !HoldsNoDvcData(carrier.data() + half) &&
                shared.dvcDecompress(4, 2, int(code), carrier.data() + half, decoded.data() + bytes, nullptr) != 0)
                return -1;
            ConvertUyvyToBgra(decoded.data(), picture.get());
        }
    }
    const ZAR_FILE_SYSTEM_PREFS prefs = PrefsSnapshot();
    // The crop is symmetric. For example, width 720 with HCrop 8 keeps 704 columns starting at
    // column 8.
    if (prefs.HCrop != 0 || prefs.VCrop != 0) {
        const int64_t w = int64_t(width) - 2 * int64_t(prefs.HCrop), h = int64_t(height) - 2 * int64_t(prefs.VCrop);
        // A crop that leaves no row or column fails the read.
        if (w < 1 || h < 1) return -1;
        Picture cropped(pixosys::Image::CropOfImage(picture.get(), int(prefs.HCrop), int(prefs.VCrop), int(w),
                                                    int(h)));
        if (!cropped) return -1;
        picture = std::move(cropped);
    }
    pixosys::TagList tags(0x10000000, 1, 0);
    pixosys::PixolibImageIO io(tags);
    if (!io.SetFormat(buffer.get(), row.extension)) return -1;
    // Flag bit 2 sets the type's extra option to 0. Flag bit 1 sets the alpha option to 1 when the
    // clip has a key, and to 0 otherwise.
    if (row.flags & 2) io.SetFormatOption(row.extraOption, 0.0);
    if (row.flags & 1) io.SetFormatOption(row.alphaOption, c->hasKey ? 1.0 : 0.0);
    if (!io.WriteImage(picture.get())) return -1;
    *out = std::move(buffer);
    return 0;
}

// ".RAW", or ".YUV" of an SD clip: the board's own bytes.
int32_t RenderBoardBytes(BoardState& b, FileContext* c, uint32_t frame, Buffer* out)
{
    // Room for the clip's frame whatever the board's standard.
    const uint32_t lines = std::max<uint32_t>(b.lines, c->clipStandard == 625 ? 576 : 486);
    // Capacity covers the larger of the board's lines and the clip's; the length is the board's.
    // For example, with 486 board lines and a 625 clip, room is 576 × 1440 bytes and the length is
    // 486 × 1440.
    Buffer buffer(pixosys::CreateMemIOBuffer(size_t(lines) * kLineBytes));
    if (!buffer) return -1;
    buffer->length = size_t(b.lines) * kLineBytes;
    // The key is never exported into these bytes.
    if (int32_t r = Export(b, c, frame, kFormatYuv, false, buffer->data); r != 0) return r;
    *out = std::move(buffer);
    return 0;
}

// ".YUV" of an HD clip: the decoded frame as 4:2:2 bytes, black without a
// codec or data.
int32_t RenderHdYuv(BoardState& b, FileContext* c, uint32_t frame, Buffer* out)
{
    int width, height;
    PictureSize(*c, b.lines, &width, &height);
    const size_t bytes = size_t(width) * height * 2;
    Buffer buffer(pixosys::CreateMemIOBuffer(bytes));
    if (!buffer) return -1;
    buffer->length = bytes;
    // Every byte pair is preset to 128, 16, so any path that decodes nothing still returns a full
    // buffer of that value.
    for (size_t i = 0; i < bytes; i += 2) {
        buffer->data[i] = 128;
        buffer->data[i + 1] = 16;
    }
    // The carrier is the clip's own frame, which on a board of the other
    // standard is not the board's size: room for the larger of the two.
    const uint32_t carrierLines = std::max<uint32_t>(b.lines, c->clipStandard == 625 ? 576 : 486);
    std::vector<uint8_t> carrier(size_t(carrierLines) * kLineBytes);
    if (int32_t r = Export(b, c, frame, kFormatYuv, false, carrier.data()); r != 0) return r;
    SharedState& shared = Shared();
    if (c->hdCode <= 3) {
        // With no codec, or no context, the preset buffer is returned as success.
        hd::HD_CODEC_CONTEXT* context = shared.hdCodec ? hd::CreateHdCodecContext(0) : nullptr;
        if (context) {
            const int format = CarrierFormat(c->clipStandard ? c->clipStandard : b.standard);
            bool ok = true;
            // A carrier without data, or one its outer code cannot vouch for, stays black.
            if (hd::UnpackHdFrame(carrier.data(), context, format) && hd::CorrectHdFrame(context)) {
                // The decode is run with no target picture; the result is read back from the
                // codec's planes.
                ok = hd::DecodeHdImage(nullptr, 0, context, format) != 0;
                if (ok) {
                    uint8_t *luma, *cb, *cr;
                    hd::GetHdCodecPlanes(context, &luma, &cb, &cr);
                    // Only a 1920 × 1080 frame is converted; any other size keeps the preset
                    // bytes.
                    if (width == 1920 && height == 1080) ConvertHdPlanesToUyvy(luma, cb, cr, buffer->data);
                }
            }
            hd::DestroyHdCodecContext(context);
            // Only a failed decode fails the read; unpack or correction failures keep the preset
            // bytes.
            if (!ok) return -1;
        }
    } else if (shared.dvcProHd && !HoldsNoDvcData(carrier.data())) {
        // DVCProHD decompresses straight into the served buffer.
        if (shared.dvcDecompress(4, 2, int(c->hdCode), carrier.data(), buffer->data, nullptr) != 0) return -1;
    }
    *out = std::move(buffer);
    return 0;
}

}  // namespace

// Returns 0 with `*length` cut to the bytes available at `offset` and `*data` pointing at them. A
// nonzero result is an error.
int32_t RenderFrame(FileContext* c, uint32_t typeId, uint64_t offset, uint32_t* length, uint32_t frame,
                    const uint8_t** data)
{
    if (typeId < 1 || typeId > kTypeCount) return -1;
    // The clip must be open before its slot and board state are used.
    if (int32_t r = OpenClipOfContext(c); r != 0) return r;
    FrameSlot* slot = c->Slot(typeId, frame);
    if (!slot) return -1;
    BoardState& b = Board(c->boardIndex);
    if (!slot->rendered) {
        int32_t r;
        // Types up to 9 are image formats. The raw type, or any type of an SD clip, takes the
        // board's bytes; the remaining type for an HD clip takes decoded 4:2:2.
        if (typeId <= 9) r = RenderImageFormat(b, c, typeId, frame, &slot->rendered);
        else if (typeId == kTypeRaw || !c->isHd) r = RenderBoardBytes(b, c, frame, &slot->rendered);
        else r = RenderHdYuv(b, c, frame, &slot->rendered);
        // Each renderer assigns `slot->rendered` only at its end, so a failure leaves the slot
        // empty and the next read renders again.
        if (r != 0) return r;
    }
    const pixosys::MemIOBuffer* buffer = slot->rendered.get();
    const uint64_t size = buffer->length;
    *length = offset >= size ? 0 : uint32_t(std::min<uint64_t>(*length, size - offset));
    *data = *length ? buffer->data + offset : nullptr;
    return 0;
}

// Always fills the picture with B, G, R of 0 and alpha kOpaque. Pictures at least 56 rows tall
// also get `text` drawn into a 16-row GDI bitmap, which is copied into rows 40 to 55. Only B, G
// and R are copied, so the alpha stays as filled.
void DrawPlacard(pixosys::Image* picture, const char* text, uint32_t colour)
{
    FillPicture(picture, 0, 0, 0, kOpaque);
    if (picture->height < 56) return;
    HBITMAP bitmap = CreateBitmap(picture->width, 16, 1, 32, nullptr);
    HDC dc = CreateCompatibleDC(nullptr);
    if (bitmap && dc) {
        HGDIOBJ old = SelectObject(dc, bitmap);
        SetTextColor(dc, colour);
        SetBkColor(dc, 0);
        TextOutA(dc, 0, 0, text, int(std::strlen(text)));
        // The old object is restored before the bitmap's bits are read and before it is deleted.
        SelectObject(dc, old);
        std::vector<uint8_t> bits(size_t(picture->width) * 4 * 16);
        // The bitmap is 32 bits per pixel, so each of its 16 rows is `width × 4` bytes, matching
        // `bits`.
        GetBitmapBits(bitmap, LONG(bits.size()), bits.data());
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < picture->width; ++x) {
                const uint8_t* p = &bits[(size_t(y) * picture->width + x) * 4];
                uint8_t* q = picture->rows[40 + y] + x * picture->pixelStride;
                q[picture->offsetB] = p[0];
                q[picture->offsetG] = p[1];
                q[picture->offsetR] = p[2];
            }
    }
    // Each handle is freed on its own, so a partial failure of CreateBitmap or CreateCompatibleDC
    // still releases the other.
    if (dc) DeleteDC(dc);
    if (bitmap) DeleteObject(bitmap);
}

// Answers one read request as a series of responses, each carrying the next chunk from `offset +
// sent`. The loop ends when the request is covered, on an error (Status -1, Result 0), or when a
// chunk comes back empty at the end of the file.
void HandleRead(uint32_t index, uint32_t fileId, uint32_t typeId, uint32_t offsetLow, uint32_t offsetHigh,
                uint32_t length, uint32_t frame)
{
    BoardState& b = Board(index);
    // The 64-bit offset is rebuilt from its two 32-bit halves.
    const uint64_t offset = (uint64_t(offsetHigh) << 32) | offsetLow;
    uint32_t remaining = length, sent = 0;
    for (;;) {
        ZARFS_SERVICE_RESPONSE response{};
        response.Kind = ZARFS_SREQ_READ;
        FileContext* context = nullptr;
        uint32_t available = remaining;
        const uint8_t* data = nullptr;
        if (!FindFileContext(fileId, &context) ||
            RenderFrame(context, typeId, offset + sent, &available, frame, &data) != 0) {
            response.Status = uint32_t(-1);
            available = 0;
        }
        response.Result = available;
        // The response is kept in the board state while it is sent.
        b.response = response;
        SendResponse(index, &b.response, sizeof b.response, data, available);
        remaining -= available;
        sent += available;
        if (remaining == 0 || response.Status != 0 || available == 0) break;
    }
}

}  // namespace zarsvc

// Frames into clip fields through the board's JPEG engine (see the header).

#include "zar_board_import.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "include/zarkd.h"
#include "include/zarkd_jpeg.h"
#include "zar_channel_context.h"
#include "zar_clip_item.h"
#include "zar_field_thread.h"
#include "zar_file.h"
#include "zar_record.h"

namespace boardimport {

namespace {

constexpr uint32_t kWidth = 720;
constexpr uint32_t kYuvLineBytes = 1440;
constexpr uint32_t kBgraLineBytes = 2880;
// Neighbour differences whose magnitudes sum to 8 code values or more mark
// an edge or texture, which dither would only blur.
constexpr int32_t kDitherLimit = 0x80000;
constexpr uint32_t kTapMask = 0x50000000u;

uint32_t DefaultSeed() { return (uint32_t(std::rand()) << 15) + uint32_t(std::rand()); }

std::atomic<DitherSeedSource> g_seedSource{nullptr};

uint32_t FrameLines(const CBoardConnection* connection)
{
    return connection && connection->m_pShared && connection->m_pShared->Standard == 625 ? 576 : 486;
}

uint32_t UncompressedSectors(const CBoardConnection* connection)
{
    return FrameLines(connection) == 576 ? kUncompressedSectors625 : kUncompressedSectors525;
}

// One converted line: Y, Cb, Cr as signed 16.16 values (chroma without its
// offset) and the alpha bytes.
struct ConvertedLine {
    int32_t y[kWidth], cb[kWidth], cr[kWidth];
    uint8_t a[kWidth];
};

void ConvertBgraLine(const uint8_t* in, ConvertedLine& out)
{
    for (uint32_t x = 0; x < kWidth; ++x, in += 4) {
        const int32_t b = in[0], g = in[1], r = in[2];
        out.y[x] = 16829 * r + 33039 * g + 6416 * b + 16 * 65536;
        out.cb[x] = -9714 * r - 19070 * g + 28784 * b;
        out.cr[x] = 28784 * r - 24103 * g - 4681 * b;
        out.a[x] = in[3];
    }
}

uint8_t Round(int32_t v, int32_t offset)
{
    return uint8_t(std::clamp(((v + 0x8000) >> 16) + offset, 0, 255));
}

// A component nudged by the generator's low 16 bits away from its most
// different neighbour, where the area around it is smooth but not flat.
int32_t Dither(int32_t centre, int32_t left, int32_t right, int32_t up, int32_t down, uint32_t noise)
{
    const int32_t d[4] = {centre - left, centre - right, centre - up, centre - down};
    int64_t sum = 0;
    for (int32_t v : d) sum += v < 0 ? -int64_t(v) : int64_t(v);
    if (sum <= 0 || sum >= kDitherLimit) return centre;
    int32_t chosen = d[0];
    for (int i = 1; i < 4; ++i)
        if (std::abs(int64_t(d[i])) > std::abs(int64_t(chosen))) chosen = d[i];
    const int32_t step = int32_t(noise & 0xFFFF);
    return chosen <= 0 ? centre + step : centre - step;
}

void WriteWorkLine(const ConvertedLine& line, const ConvertedLine& up, const ConvertedLine& down, bool dither,
                   CDitherGenerator& generator, uint8_t* out)
{
    for (uint32_t x = 0; x < kWidth; ++x, out += 4) {
        int32_t y = line.y[x], cb = line.cb[x], cr = line.cr[x];
        if (dither && x > 0 && x + 1 < kWidth) {
            const uint32_t noise = generator.Next();
            y = Dither(y, line.y[x - 1], line.y[x + 1], up.y[x], down.y[x], noise);
            cb = Dither(cb, line.cb[x - 1], line.cb[x + 1], up.cb[x], down.cb[x], noise);
            cr = Dither(cr, line.cr[x - 1], line.cr[x + 1], up.cr[x], down.cr[x], noise);
        }
        out[0] = Round(cb, 128);
        out[1] = Round(y, 0);
        out[2] = Round(cr, 128);
        out[3] = line.a[x];
    }
}

void ConvertBgraFrame(const uint8_t* image, uint32_t lines, bool dither, uint32_t seed, uint8_t* work)
{
    // A ring of three lines: each output line has the line above it (the
    // top line itself for the first) and the one below (the bottom line
    // itself for the last).
    std::unique_ptr<ConvertedLine[]> ring(new ConvertedLine[3]);
    CDitherGenerator generator(seed);
    ConvertBgraLine(image, ring[0]);
    for (uint32_t k = 0; k < lines; ++k) {
        if (k + 1 < lines) ConvertBgraLine(image + size_t(k + 1) * kBgraLineBytes, ring[(k + 1) % 3]);
        const ConvertedLine& line = ring[k % 3];
        const ConvertedLine& up = k == 0 ? line : ring[(k + 2) % 3];
        const ConvertedLine& down = k + 1 < lines ? ring[(k + 1) % 3] : line;
        WriteWorkLine(line, up, down, dither, generator, work + size_t(k) * kWorkLineBytes);
    }
}

void ExpandYuvFrame(const uint8_t* image, uint32_t lines, uint8_t* work)
{
    for (uint32_t k = 0; k < lines; ++k) {
        const uint8_t* in = image + size_t(lines - 1 - k) * kYuvLineBytes;
        uint8_t* out = work + size_t(k) * kWorkLineBytes;
        for (uint32_t x = 0; x < kWidth; x += 2, in += 4, out += 8) {
            const uint8_t pair[8] = {in[0], in[1], in[2], 255, in[0], in[3], in[2], 255};
            std::memcpy(out, pair, sizeof pair);
        }
    }
}

// The work frame into store B; the frame's three board locations come back.
bool UploadFrame(CBoardConnection* connection, const uint8_t* work, uint32_t lines, uint32_t locations[3])
{
    // The store's loader takes bitmaps: bottom line first.
    std::unique_ptr<uint8_t[]> bitmap(new (std::nothrow) uint8_t[size_t(lines) * kWorkLineBytes]);
    if (!bitmap) return false;
    for (uint32_t k = 0; k < lines; ++k)
        std::memcpy(bitmap.get() + size_t(lines - 1 - k) * kWorkLineBytes, work + size_t(k) * kWorkLineBytes,
                    kWorkLineBytes);
    uint8_t header[40] = {};
    const uint32_t headerWords[3] = {40, kWidth, lines};
    std::memcpy(header, headerWords, sizeof headerWords);
    const uint16_t planes = 1, bits = 32;
    std::memcpy(header + 12, &planes, 2);
    std::memcpy(header + 14, &bits, 2);
    uint32_t request[18] = {};
    request[0] = 1;   // the caller's pixels
    request[1] = 1;   // the store's second buffer
    request[2] = 1;   // store B
    request[5] = uint32_t(uintptr_t(header));
    request[6] = 1;   // the frame's first field on its first line, whatever the standard's own order
    request[7] = 17;  // Cb, Y, Cr, A pixels as they stand
    request[10] = uint32_t(uintptr_t(bitmap.get()));
    request[14] = ZAR_GFX_LOAD_LOCATIONS;
    if (!SendBoard(connection, IOCTL_ZAR_GFX_LOAD_IMAGE, request, sizeof request)) return false;
    // The loader fills the store from the bitmap's bottom row, so the
    // store's first field holds the frame's odd lines. The clip's first
    // field is the frame's even lines (the host's import and export
    // interleave them so): the codec takes the two field rows crossed.
    locations[0] = request[14];
    locations[1] = request[16];
    locations[2] = request[15];
    return true;
}

}  // namespace

uint32_t CDitherGenerator::Next()
{
    const uint32_t taps = m_value & kTapMask;
    m_value = (m_value << 1) | (taps == 0 || taps == kTapMask ? 1u : 0u);
    return m_value;
}

void SetDitherSeedSource(DitherSeedSource source) { g_seedSource.store(source); }

uint32_t NextDitherSeed()
{
    const DitherSeedSource source = g_seedSource.load();
    return source ? source() : DefaultSeed();
}

void BuildWorkFrame(uint32_t format, const uint8_t* image, uint32_t lines, bool dither, uint32_t seed, uint8_t* work)
{
    switch (format) {
    case 0: ConvertBgraFrame(image, lines, dither, seed, work); break;
    case 16: ExpandYuvFrame(image, lines, work); break;
    default: std::memcpy(work, image, size_t(lines) * kWorkLineBytes); break;
    }
}

int32_t CompressFrame(CBoardConnection* connection, uint32_t format, const void* image, uint32_t mode,
                      uint32_t value, const uint32_t* locations, FieldSizes sizes, FieldSizes limits,
                      FieldSizes* compressed, bool dither)
{
    if (!connection || !compressed) return ZAR_E_BAD_ARGUMENT;
    // Without an image the frame must already be on the board.
    if (!image && !locations) return ZAR_E_BAD_ARGUMENT;
    if (sizes.first == UncompressedSectors(connection)) mode = 3;
    const uint32_t lines = FrameLines(connection);
    uint32_t at[3] = {};
    if (image) {
        std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[size_t(lines) * kWorkLineBytes]);
        if (!work) return format == 16 ? ZAR_E_NO_MEMORY : ZAR_E_DRIVER;
        try {
            BuildWorkFrame(format, static_cast<const uint8_t*>(image), lines, dither,
                           dither ? NextDitherSeed() : 0, work.get());
        } catch (const std::bad_alloc&) {
            return ZAR_E_DRIVER;
        }
        if (!UploadFrame(connection, work.get(), lines, at)) return ZAR_E_DRIVER;
    } else {
        std::memcpy(at, locations, sizeof at);
    }
    ZAR_JPEG_COMMAND command{};
    command.Command = ZAR_JPEG_CMD_RECORD_MEASURE;
    command.End = 2;
    command.RateMode = mode;
    command.FixedQuantiser = value;
    command.UpperSize[0] = sizes.first;
    command.UpperSize[1] = sizes.second;
    command.HardLimit[0] = limits.first;
    command.HardLimit[1] = limits.second;
    command.FrameStoreSource = at[0];
    command.Target[0] = at[1];
    command.Target[1] = at[2];
    command.Wait = 1;
    if (!SendBoard(connection, IOCTL_ZAR_JPEG_COMMAND, &command, sizeof command)) return ZAR_E_DRIVER;
    compressed->first = command.MeasuredSize[0];
    compressed->second = command.MeasuredSize[1];
    return ZAR_OK;
}

int32_t WriteCompressedFrame(CBoardConnection* connection, CClipItem* item, uint32_t n, FieldSizes compressed)
{
    if (!connection || !item) return ZAR_E_BAD_ARGUMENT;
    if (!CZarFile::WaitFieldSyncMutex(connection->m_board)) return ZAR_E_DRIVER;
    int32_t result = item->CheckFieldWrite(n, compressed.first);
    if (result == ZAR_OK) result = item->CheckFieldWrite(n + 1, compressed.second);
    for (uint32_t p = 0; p < 2 && result == ZAR_OK; ++p) {
        // The board's first and second compressed-field buffers, no host buffer.
        ZAR_DISK_REQUEST write{};
        write.Operation = ZAR_DISK_OP_WRITE;
        result = item->TransferField({n + p, 0, 0, p, 1, &write});
    }
    CZarFile::ReleaseFieldSyncMutex(connection->m_board);
    return result;
}

int32_t ImportFrameFields(CBoardConnection* connection, CClipItem* item, uint32_t n, uint32_t format,
                          const void* image, uint32_t mode, uint32_t value, const FieldBudget* budget,
                          bool dither)
{
    if (!connection || !item) return ZAR_E_BAD_ARGUMENT;
    uint32_t aim[2] = {}, place[2] = {};
    for (uint32_t p = 0; p < 2; ++p) {
        ZAR_FIELD_LOCATION* node = nullptr;
        const int32_t found = item->GetFieldNode(n + p, &node);
        if (found == ZAR_OK && node && uint32_t(node->used) + node->padding != 0) {
            // A field written before keeps its place.
            aim[p] = place[p] = uint32_t(node->used) + node->padding;
        } else if ((found == ZAR_OK || found == ZAR_E_FIELD_RANGE) && budget) {
            aim[p] = budget->first;
            place[p] = budget->second;
        } else {
            return found == ZAR_OK ? ZAR_E_DRIVER : found;
        }
    }
    // The frame goes through the record channel's codec (and graphics store
    // B, which a render grabs into): the channel is held for the upload,
    // the compression and the move of its two fields to the clip, as a
    // capture holds it. A take running on the board ends where the import
    // takes the channel, and is told so; a capture or render that holds it
    // is waited for. Overtaken meanwhile (a take started, or a play took
    // codec 0), what the codec left in the record banks is the other's:
    // the import fails and keeps none of it as the frame's.
    ZAR_CHANNEL_CONTEXT record(connection, 10);
    const CRecordChannelUse channel(connection, record, ZAR_RECORD_HOLDER_CAPTURE, false);
    if (!channel.Reset() || channel.Overtaken()) return ZAR_E_DRIVER;
    FieldSizes compressed;
    if (int32_t result = CompressFrame(connection, format, image, mode, value, nullptr, {aim[0], aim[1]},
                                       {place[0], place[1]}, &compressed, dither);
        result != ZAR_OK)
        return result;
    if (channel.Overtaken()) return ZAR_E_DRIVER;
    // A compressed field larger than its place would run into the next one.
    if (compressed.first > place[0] || compressed.second > place[1]) return ZAR_E_DRIVER;
    const int32_t written = WriteCompressedFrame(connection, item, n, compressed);
    if (written == ZAR_OK && channel.Overtaken()) return ZAR_E_DRIVER;
    return written;
}

}  // namespace boardimport

// A Qlf file: a 512-byte header, then per field its Y plane, its
// colour-difference plane (Cb and Cr alternating) and, when flagged, its
// key plane, each rounded up to whole sectors. 10-bit sources follow every
// 8 bytes of samples with 2 bytes of low bits, which are dropped. The last
// 288 bytes of a 525-line fill field (beyond its 243 lines) are black.
#include "shell/QlfToZar/qlf_convert.h"

#include <cstring>
#include <new>
#include <vector>

#include "shell/common/kiv_convert_io.h"
#include "shell/common/kiv_output_writer.h"

namespace {

// Sector size for planes, index padding and output fields; the header is a single sector of the
// same size.
constexpr uint32_t kSector = 512;
constexpr uint32_t kHeaderBytes = 512;
// Bits of header byte 60: 625 lines, 10-bit samples, and a key plane after each field's two
// planes.
constexpr uint8_t kFlag625 = 0x80, kFlag10Bit = 0x04, kFlagKey = 0x08;

// Moves the read position forward by 'bytes' from where it is; false only when SetFilePointer
// returns its failure value.
bool Skip(HANDLE file, DWORD bytes) { return SetFilePointer(file, LONG(bytes), nullptr, FILE_CURRENT) != 0xFFFFFFFF; }

// Percentage rounded to nearest: 1 done of 3 gives (200 + 3) / 6 = 33. It is only called inside
// the field loops, so total is never zero there.
uint32_t Percent(uint32_t done, uint32_t total) { return uint32_t((uint64_t(done) * 200 + total) / (2 * uint64_t(total))); }

// Layout worked out once by Run and read by both passes: lines per field, bytes per source line
// and per sector-rounded plane, sectors per output field, and the field count.
struct Geometry {
    bool is625, tenBit, key;
    uint32_t lines, lineBytes, planeBytes, sectors, fields;
    // The plane's byte of sample pair k (its first byte; the second follows).
    uint32_t At(uint32_t k) const { return 2 * k + (tenBit ? 2 * (k / 4) : 0); }
};

// One conversion: Run reads the header and sizes the buffers, then WriteHeaderChunks, FillPass
// and, with a key plane, AlphaPass each append to the output in that order through writer_, and
// Flush ends it.
class QlfConversion {
public:
    QlfConversion(HANDLE source, HANDLE output, KivConvertProgress* progress)
        : source_(source), output_(output), progress_(progress)
    {
    }
    int Run();

private:
    // A write counts only when the writer reports success and took every byte.
    bool Put(const void* data, DWORD bytes)
    {
        DWORD written = 0;
        return writer_.Write(output_, data, bytes, &written) && written == bytes;
    }
    int WriteHeaderChunks();
    int FillPass();
    int AlphaPass();

    HANDLE source_, output_;
    KivConvertProgress* progress_;
    CKivOutputWriter writer_;
    Geometry g_{};
    // first_ and second_ hold one source plane each (Y and colour-difference in the fill pass, the
    // key in the alpha pass); out_ holds one output field of g_.sectors sectors.
    std::vector<uint8_t> first_, second_, out_;
};

int QlfConversion::WriteHeaderChunks()
{
    // Four bytes per index entry, rounded up to whole sectors: 100 fields take 400 bytes, padded
    // to 512.
    const uint32_t indexBytes = (4 * g_.fields + kSector - 1) / kSector * kSector;
    const uint32_t formats = g_.key ? 2 : 1;
    // Layout: a 16-byte file header, the info chunk at 16 (chunk header plus the 256-byte block),
    // one 40-byte format chunk per stream from 288, then each stream's index chunk of 16 +
    // indexBytes.
    const size_t indexStart = 288 + 40 * formats;
    std::vector<uint8_t> head(indexStart + formats * (16 + size_t(indexBytes)), 0);
    std::memcpy(&head[0], "KIV0", 4);
    // The third word is the header's whole size, where FillPass's data chunk begins.
    const uint32_t words[3] = {16, g_.key ? 7u : 4u, uint32_t(head.size())};
    std::memcpy(&head[4], words, sizeof words);
    PutKivChunkHeader(&head[16], 272, 1, 0);  // the info block stays empty
    for (uint32_t stream = 0; stream < formats; ++stream) {
        uint8_t* f = &head[288 + 40 * stream];
        PutKivChunkHeader(f, 40, 0, stream);
        const uint16_t format[6] = {720, uint16_t(g_.is625 ? 576 : 486), 8, 4, 3, uint16_t(g_.is625 ? 25 : 30)};
        std::memcpy(f + 16, format, sizeof format);
        // The second word counts frames, half the fields; stream 1, the key, differs from stream 0
        // only by bit 1 of the third word.
        const uint32_t formatWords[3] = {1, g_.fields / 2, (g_.is625 ? 0u : 4u) | (stream ? 2u : 0u)};
        std::memcpy(f + 28, formatWords, sizeof formatWords);
        uint8_t* index = &head[indexStart + stream * (16 + size_t(indexBytes))];
        PutKivChunkHeader(index, uint64_t(indexBytes) + 16, 2, stream);
        for (uint32_t e = 0; e < g_.fields; ++e) {
            // Every entry gives the same g_.sectors sectors and a second count of 0, matching the
            // passes, which write exactly one out_ per field.
            const uint16_t entry[2] = {uint16_t(g_.sectors), 0};
            std::memcpy(index + 16 + size_t(e) * 4, entry, sizeof entry);
        }
    }
    return Put(head.data(), DWORD(head.size())) ? KIV_CONVERT_OK : KIV_CONVERT_WRITE;
}

int QlfConversion::FillPass()
{
    uint8_t chunk[16];
    // The data chunk's size is known in advance, since every field is g_.sectors sectors.
    PutKivChunkHeader(chunk, 16 + uint64_t(g_.fields) * g_.sectors * kSector, 3, 0);
    if (!Put(chunk, sizeof chunk)) return KIV_CONVERT_WRITE;
    progress_->counter = 0;
    progress_->alphaPass = 0;
    // 360 sample pairs per line: a pair is two bytes of the Y plane and two of the
    // colour-difference plane.
    const uint32_t pairs = 360 * g_.lines;
    for (uint32_t i = 0; i < g_.fields; ++i) {
        if (progress_->abort) return KIV_CONVERT_ABORTED;
        progress_->counter = i + 1;
        progress_->percent = g_.key ? Percent(i + 1, g_.fields) / 2 : Percent(i + 1, g_.fields);
        if (!ReadWhole(source_, first_.data(), g_.planeBytes) || !ReadWhole(source_, second_.data(), g_.planeBytes))
            return KIV_CONVERT_READ;
        // The key plane is passed over here and read in AlphaPass.
        if (g_.key && !Skip(source_, g_.planeBytes)) return KIV_CONVERT_READ;
        // Each pair k becomes four output bytes: chroma, luma, chroma, luma. The chroma alternates
        // Cb and Cr as the source plane does.
        for (uint32_t k = 0; k < pairs; ++k) {
            const uint32_t at = g_.At(k);
            out_[4 * k] = second_[at];
            out_[4 * k + 1] = first_[at];
            out_[4 * k + 2] = second_[at + 1];
            out_[4 * k + 3] = first_[at + 1];
        }
        for (size_t b = 4 * size_t(pairs); b < out_.size(); ++b) out_[b] = (b & 1) ? 16 : 128;
        if (!Put(out_.data(), DWORD(out_.size()))) return KIV_CONVERT_WRITE;
    }
    return KIV_CONVERT_OK;
}

int QlfConversion::AlphaPass()
{
    // Rewinds to the first field so the second pass walks the same field layout from the start.
    if (SetFilePointer(source_, LONG(kHeaderBytes), nullptr, FILE_BEGIN) == 0xFFFFFFFF) return KIV_CONVERT_READ;
    progress_->alphaPass = 1;
    uint8_t chunk[16];
    PutKivChunkHeader(chunk, 16 + uint64_t(g_.fields) * g_.sectors * kSector, 3, 1);
    if (!Put(chunk, sizeof chunk)) return KIV_CONVERT_WRITE;
    progress_->counter = 0;
    const uint32_t pairs = 360 * g_.lines;
    for (uint32_t i = 0; i < g_.fields; ++i) {
        if (progress_->abort) return KIV_CONVERT_ABORTED;
        progress_->counter = i + 1;
        // The alpha pass covers 50 to 100 percent, the fill pass having reported 0 to 50.
        progress_->percent = Percent(i + 1, g_.fields) / 2 + 50;
        // Each field's Y and colour-difference planes are skipped, leaving the read at its key
        // plane.
        if (!Skip(source_, 2 * g_.planeBytes) || !ReadWhole(source_, first_.data(), g_.planeBytes))
            return KIV_CONVERT_READ;
        // Chroma is 128 throughout, and the key plane's samples go into the luma bytes.
        std::memset(out_.data(), 128, out_.size());
        for (uint32_t k = 0; k < pairs; ++k) {
            const uint32_t at = g_.At(k);
            out_[4 * k + 1] = first_[at];
            out_[4 * k + 3] = first_[at + 1];
        }
        if (!Put(out_.data(), DWORD(out_.size()))) return KIV_CONVERT_WRITE;
    }
    return KIV_CONVERT_OK;
}

int QlfConversion::Run()
{
    uint8_t header[kHeaderBytes];
    if (!ReadWhole(source_, header, sizeof header)) return KIV_CONVERT_READ;
    uint32_t kind = 0, frames = 0;
    std::memcpy(&kind, header + 32, 4);
    std::memcpy(&frames, header + 52, 4);
    // Only kinds 1 and 2 are accepted, together with the fixed text at byte 502.
    if (std::memcmp(header + 502, "Corvanelo", 10) != 0 || (kind != 1 && kind != 2)) return KIV_CONVERT_NOT_FORMAT;
    const uint8_t flags = header[60];
    g_.is625 = flags & kFlag625;
    g_.tenBit = flags & kFlag10Bit;
    g_.key = flags & kFlagKey;
    g_.lines = g_.is625 ? 288 : 243;
    g_.lineBytes = g_.tenBit ? 900 : 720;
    // Example: 525 lines at 8 bits give 720 × 243 = 174,960 bytes, rounded up to 342 sectors, or
    // 175,104 bytes.
    g_.planeBytes = (g_.lineBytes * g_.lines + kSector - 1) / kSector * kSector;
    g_.sectors = g_.is625 ? 810 : 684;
    // The fields must lie in the file (2F wraps in 32 bits).
    const uint64_t fields = kind == 1 ? 2 : 2 * uint64_t(frames);
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(source_, &size)) return KIV_CONVERT_READ;
    // Each field holds two or three planes; a file too short for them is refused before any buffer
    // is allocated or any output is written.
    if (kHeaderBytes + fields * (g_.key ? 3 : 2) * g_.planeBytes > uint64_t(size.QuadPart)) return KIV_CONVERT_READ;
    g_.fields = uint32_t(fields);
    try {
        first_.resize(g_.planeBytes);
        second_.resize(g_.planeBytes);
        out_.resize(size_t(g_.sectors) * kSector);
    } catch (const std::bad_alloc&) {
        return KIV_CONVERT_MEMORY;
    }
    // The order matters: the key's data chunk follows the fill's, as the index layout expects.
    if (int r = WriteHeaderChunks(); r != KIV_CONVERT_OK) return r;
    if (int r = FillPass(); r != KIV_CONVERT_OK) return r;
    if (g_.key)
        if (int r = AlphaPass(); r != KIV_CONVERT_OK) return r;
    return writer_.Flush(output_) ? KIV_CONVERT_OK : KIV_CONVERT_WRITE;
}

}  // namespace

// Opens the source read-only while allowing other readers, and closes it whatever Run returns; the
// output handle stays the caller's.
int ConvertQlfFile(const char* source, HANDLE output, KivConvertProgress* progress)
{
    HANDLE file = CreateFileA(source, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return KIV_CONVERT_READ;
    const int result = QlfConversion(file, output, progress).Run();
    CloseHandle(file);
    return result;
}

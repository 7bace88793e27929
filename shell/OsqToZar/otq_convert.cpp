// An Otq file: a 136-byte header, a table of each field's sector count,
// then the fields. A field's sectors hold its start of image, its
// quantisation-table segment (bytes 2-135) and, from byte 169, the
// entropy-coded picture; the output field replaces the first 169 bytes
// by the 607-byte JFIF header and completes the sector with 74 FF bytes.
// The field table is checked before anything is written: a field of more
// than 810 sectors (one field's buffer), of none, or longer than the fixed
// field size cannot be converted.
#include "shell/OsqToZar/otq_convert.h"

#include <cstring>
#include <new>
#include <vector>

#include "shell/common/clip_info_block.h"
#include "shell/common/jpeg_tables.h"
#include "shell/common/kiv_convert_io.h"
#include "shell/common/kiv_output_writer.h"

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kHeaderBytes = 136;
constexpr uint32_t kMaxFieldSectors = 810;  // 414,720 bytes
constexpr uint32_t kDataStart = 169;
constexpr uint32_t kFillerBytes = 74;

template <class T>
T Get(const uint8_t* at)
{
    T v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

class OtqConversion {
public:
    OtqConversion(HANDLE source, HANDLE output, KivConvertProgress* progress)
        : source_(source), output_(output), progress_(progress)
    {
    }
    int Run();

private:
    bool Put(const void* data, DWORD bytes)
    {
        DWORD written = 0;
        return writer_.Write(output_, data, bytes, &written) && written == bytes;
    }
    int WriteHeaderChunks(const uint8_t* header, const std::vector<uint16_t>& table, uint32_t frames, uint32_t fixed);

    HANDLE source_, output_;
    KivConvertProgress* progress_;
    CKivOutputWriter writer_;
};

int OtqConversion::WriteHeaderChunks(const uint8_t* header, const std::vector<uint16_t>& table, uint32_t frames,
                                     uint32_t fixed)
{
    const bool is625 = Get<uint16_t>(header + 82) != 0;
    const uint32_t fields = 2 * frames;
    const uint32_t indexBytes = (8 * frames + kSector - 1) / kSector * kSector;
    std::vector<uint8_t> head;
    try {
        head.assign(344 + size_t(indexBytes) + 16, 0);
    } catch (const std::bad_alloc&) {
        return KIV_CONVERT_MEMORY;
    }
    std::memcpy(&head[0], "KIV0", 4);
    const uint32_t words[3] = {16, 4, 344 + indexBytes};
    std::memcpy(&head[4], words, sizeof words);
    PutKivChunkHeader(&head[16], 272, 1, 0);
    // The source name: within its 20-byte field, at most 79 characters.
    char name[21] = {};
    std::memcpy(name, header + 92, 20);
    WriteClipSourceInfo(&head[32], name, fixed != 0);
    PutKivChunkHeader(&head[288], 40, 0, 0);
    const uint16_t format[6] = {720, uint16_t(is625 ? 576 : 486), 8, 4, 3, uint16_t(is625 ? 25 : 30)};
    std::memcpy(&head[304], format, sizeof format);
    const uint32_t formatWords[3] = {0, frames, is625 ? 0u : 4u};
    std::memcpy(&head[316], formatWords, sizeof formatWords);
    PutKivChunkHeader(&head[328], uint64_t(indexBytes) + 16, 2, 0);
    uint64_t sectors = 0;
    for (uint32_t f = 0; f < fields; ++f) {
        const uint16_t entry[2] = {uint16_t(table[f] + 1), uint16_t(fixed ? fixed - table[f] : 0)};
        std::memcpy(&head[344 + size_t(f) * 4], entry, sizeof entry);
        sectors += uint64_t(entry[0]) + entry[1];
    }
    PutKivChunkHeader(&head[344 + indexBytes], 16 + kSector * sectors, 3, 0);
    return Put(head.data(), DWORD(head.size())) ? KIV_CONVERT_OK : KIV_CONVERT_WRITE;
}

int OtqConversion::Run()
{
    uint8_t header[kHeaderBytes];
    if (!ReadWhole(source_, header, sizeof header)) return KIV_CONVERT_READ;
    if (std::memcmp(header, "WEK2", 4) != 0 || Get<uint16_t>(header + 80) != 1) return KIV_CONVERT_NOT_FORMAT;
    const uint32_t frames = Get<uint32_t>(header + 88);
    const uint32_t fixed = Get<uint16_t>(header + 112);
    // The table and at least a sector a field must lie in the file, before
    // anything is allocated (2F and 4F wrap in 32 bits).
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(source_, &size)) return KIV_CONVERT_READ;
    const uint64_t fields64 = 2 * uint64_t(frames);
    const uint64_t tableBytes = (4 * uint64_t(frames) + kSector - 1) / kSector * kSector;
    if (kHeaderBytes + tableBytes + fields64 * kSector > uint64_t(size.QuadPart)) return KIV_CONVERT_READ;
    const uint32_t fields = uint32_t(fields64);
    std::vector<uint16_t> table;
    std::vector<uint8_t> field, scratch;
    try {
        table.resize(tableBytes / 2);
        field.resize(kMaxFieldSectors * kSector);
        scratch.resize(kSector);
    } catch (const std::bad_alloc&) {
        return KIV_CONVERT_MEMORY;
    }
    if (tableBytes && !ReadWhole(source_, table.data(), DWORD(tableBytes))) return KIV_CONVERT_READ;
    for (uint32_t f = 0; f < fields; ++f)
        if (table[f] == 0 || table[f] > kMaxFieldSectors || (fixed && table[f] > fixed)) return KIV_CONVERT_DECODE;

    if (int r = WriteHeaderChunks(header, table, frames, fixed); r != KIV_CONVERT_OK) return r;
    uint8_t jfif[kivjpeg::kJfifHeaderBytes];
    uint8_t filler[kFillerBytes];
    std::memset(filler, 0xFF, sizeof filler);
    const std::vector<uint8_t> zeros(kSector, 0);
    const bool is625 = Get<uint16_t>(header + 82) != 0;
    for (uint32_t f = 0; f < fields; ++f) {
        if (progress_->abort) return KIV_CONVERT_ABORTED;
        progress_->percent = uint32_t((uint64_t(f + 1) * 200 + fields) / (2 * uint64_t(fields)));
        const uint32_t s = table[f];
        if (!ReadWhole(source_, field.data(), s * kSector)) return KIV_CONVERT_READ;
        const uint32_t pad = fixed ? fixed - s : 0;
        for (uint32_t p = 0; p < pad; ++p)
            if (!ReadWhole(source_, scratch.data(), kSector)) return KIV_CONVERT_READ;
        kivjpeg::WriteJfifHeader(jfif, field.data() + 2, is625);
        if (!Put(jfif, sizeof jfif) || !Put(field.data() + kDataStart, s * kSector - kDataStart) ||
            !Put(filler, sizeof filler))
            return KIV_CONVERT_WRITE;
        for (uint32_t p = 0; p < pad; ++p)
            if (!Put(zeros.data(), kSector)) return KIV_CONVERT_WRITE;
        progress_->counter = f + 1;
    }
    return writer_.Flush(output_) ? KIV_CONVERT_OK : KIV_CONVERT_WRITE;
}

}  // namespace

int ConvertOtqFile(const char* source, HANDLE output, KivConvertProgress* progress)
{
    HANDLE file = CreateFileA(source, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return KIV_CONVERT_READ;
    const int result = OtqConversion(file, output, progress).Run();
    CloseHandle(file);
    return result;
}

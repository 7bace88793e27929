// The wipe-pattern file reader and the packed body's decoder.

#include "zar_wfx_file.h"

#include <cstring>
#include <new>

namespace {

// Load refuses any header whose first four bytes differ from these, and the constructor writes
// them into its default header.
constexpr char kMagic[4] = {'D', 'W', 'F', 'X'};

// Open for reading, everyone else may read and write it too.
HANDLE OpenForReading(const std::string& name)
{
    // OPEN_EXISTING makes a missing file fail with INVALID_HANDLE_VALUE instead of creating one.
    // The share flags let another process keep the file open for writing while it is read.
    return CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                       nullptr);
}

// Reads up to 'bytes' (64-bit count, in 32-bit pieces); the bytes read.
uint64_t ReadUpTo(HANDLE file, void* buffer, uint64_t bytes)
{
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t done = 0;
    while (done < bytes) {
        // Each piece is at most 0x10000000 bytes, so it fits a DWORD; for example, 0x30000000
        // bytes are read in three pieces. The loop stops on an error or at end of file (0 read),
        // so callers compare the total with what they asked for.
        const DWORD piece = DWORD(bytes - done > 0x10000000 ? 0x10000000 : bytes - done);
        DWORD read = 0;
        if (!ReadFile(file, out + done, piece, &read, nullptr) || read == 0) break;
        done += read;
    }
    return done;
}

template <class T>
std::unique_ptr<T[]> Zeroed(uint64_t count)
{
    // A count of 0, a byte size that overflows size_t and a failed allocation all give null, so
    // callers test only for null. The trailing () value-initialises the array to zeros.
    if (count == 0 || count > SIZE_MAX / sizeof(T)) return nullptr;
    return std::unique_ptr<T[]>(new (std::nothrow) T[size_t(count)]());
}

// Closes the handle on every return path of Load once the open has succeeded.
class FileCloser {
public:
    explicit FileCloser(HANDLE file) : m_file(file) {}
    ~FileCloser() { CloseHandle(m_file); }
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;

private:
    HANDLE m_file;
};

}  // namespace

// words[0] (the packed size) is not read here. The low half of words[1] is the first sample, and
// each later word gives its high half's code before its low half's.
bool ZarWfxDecode(const uint32_t* words, size_t wordCount, uint16_t* out, size_t outCount, size_t* written)
{
    *written = 0;
    if (wordCount < 2 || outCount == 0) return false;
    uint16_t history[ZAR_WFX_HISTORY] = {};
    // Because writePosition starts at 1, the k-th delta lands in slot k, so slot k is filled once
    // stored ≥ k. Slot 0 is first written by the 2,048th delta, after the wrap.
    uint64_t stored = 0;  // deltas stored so far: slot s is filled once stored reaches s (2,048 for slot 0)
    uint32_t writePosition = 1;
    uint16_t current = uint16_t(words[1]);
    out[0] = current;
    size_t position = 1;
    auto apply = [&](uint16_t delta) {
        if (position >= outCount) return false;
        current = uint16_t(current + delta);
        out[position++] = current;
        history[writePosition] = delta;
        writePosition = (writePosition + 1) % ZAR_WFX_HISTORY;
        ++stored;
        return true;
    };
    auto filled = [&](uint32_t slot) { return stored >= (slot == 0 ? ZAR_WFX_HISTORY : slot); };
    // One code: 1 goes on, 0 is the end code, -1 a refused stream.
    auto code = [&](uint16_t c) -> int {
        if (c & 0x8000) {
            // A 15-bit two's-complement delta, sign in bit 14.
            const uint16_t delta = (c & 0x4000) ? uint16_t(c | 0x8000) : uint16_t(c & 0x7FFF);
            return apply(delta) ? 1 : -1;
        }
        // Worked case: 0x0123 gives slot 18 and count 5, so it replays the deltas in slots 18 to
        // 22 and needs at least 22 stored. Codes 0x0000 to 0x000F all mean slot 0, the end code. A
        // copy can still wrap into slot 0, and that needs a full history.
        const uint32_t slot = (c >> 4) & 0x7FF, count = (c & 0xF) + 2u;
        if (slot == 0) return 0;
        for (uint32_t j = 0; j < count; ++j) {
            const uint32_t from = (slot + j) % ZAR_WFX_HISTORY;
            if (!filled(from) || !apply(history[from])) return -1;
        }
        return 1;
    };
    for (size_t w = 2; w < wordCount; ++w) {
        for (const uint16_t half : {uint16_t(words[w] >> 16), uint16_t(words[w])}) {
            const int result = code(half);
            if (result <= 0) {
                *written = position;
                return result == 0;
            }
        }
    }
    *written = position;
    return false;  // the packed size ran out before the end code
}

// Mode 1 gives 243 field lines and any other mode gives 288. The default header describes the
// board's own shape until a load replaces it.
CWfxFile::CWfxFile(uint32_t mode) : m_boardLines(mode == 1 ? 243 : 288)
{
    std::memcpy(m_header.Magic, kMagic, sizeof kMagic);
    m_header.BitsPerSample = 16;
    m_header.Width = ZAR_WFX_WIDTH;
    m_header.Lines = m_boardLines;
    m_header.Unnamed52 = 1;
    m_header.FieldOrder = mode == 1 ? 1 : 2;
    m_header.Layout = 2;
    m_header.Flags = 3;
}

void CWfxFile::ReleaseBody()
{
    m_frame.reset();
    m_pattern.reset();
    m_packed.reset();
    m_packedWords = 0;
}

int CWfxFile::Load(const char* name, bool split, bool headerOnly)
{
    if (!name) return 0;
    m_name = name;
    HANDLE file = OpenForReading(m_name);
    if (file == INVALID_HANDLE_VALUE) return 0;
    FileCloser closer(file);
    ReleaseBody();
    m_preview.reset();
    m_previewBytes = 0;

    ZAR_WFX_HEADER header;
    if (ReadUpTo(file, &header, sizeof header) != sizeof header) return 0;
    if (std::memcmp(header.Magic, kMagic, sizeof kMagic) != 0) return 0;
    // The header is kept before the shape checks, so after a refused shape Header() still reports
    // the file's values.
    m_header = header;
    if (header.Flags & ZAR_WFX_FLAG_PREVIEW) {
        // Worked case: 24 bits, 60 lines and width 90 give 3 × 60 × 90 = 16,200 bytes. Fewer than
        // 8 bits a pixel truncate to 0 bytes, and then no preview is kept.
        const uint64_t bytes =
            uint64_t(header.PreviewBitsPerPixel / 8) * header.PreviewHeight * uint64_t(header.PreviewWidth);
        if (bytes > ZAR_WFX_MAX_PREVIEW) return 0;
        if (bytes > 0) {
            m_preview = Zeroed<uint8_t>(bytes);
            if (!m_preview) return 0;
            m_previewBytes = uint32_t(bytes);
            ReadUpTo(file, m_preview.get(), bytes);
        }
    }
    // A header-only load skips the shape check and leaves the body released.
    if (headerOnly) return 1;
    // The upload sends the board's frame: a body of another shape would
    // send memory that is not the pattern, or too little of it.
    if (header.Width != ZAR_WFX_WIDTH || header.Lines != m_boardLines) return 0;
    // A packed size of 1 is treated like 0, an unpacked body.
    if (header.PackedSize == 1) m_header.PackedSize = 0;
    if (!ReadBody(file, split)) {
        ReleaseBody();
        return 0;
    }
    return 1;
}

bool CWfxFile::ReadBody(HANDLE file, bool split)
{
    if (m_header.PackedSize != 0) return ReadPacked(file);
    const uint64_t fieldSamples = FieldSamples(), lineBytes = uint64_t(m_header.Width) * 2;
    // Worked case: at 720 × 288, a field is 207,360 samples, so the frame read is 829,440 bytes.
    if (m_header.Layout == 2 && !split) {
        m_frame = Zeroed<uint16_t>(fieldSamples * 2);
        if (!m_frame) return false;
        ReadUpTo(file, m_frame.get(), fieldSamples * 4);  // short reads leave zeros
        return true;
    }
    m_pattern = Zeroed<uint16_t>(fieldSamples * 2);
    if (!m_pattern) return false;
    if (m_header.Layout == 2) {
        // Header() then reports field after field, matching the split buffer.
        m_header.Layout = 1;
        uint16_t* first = m_pattern.get();
        uint16_t* second = first + fieldSamples;
        // Field order 1: a frame's first line is the second field's.
        uint16_t* early = m_header.FieldOrder == 1 ? second : first;
        uint16_t* late = m_header.FieldOrder == 1 ? first : second;
        for (uint64_t i = 0; i < m_header.Lines; ++i) {
            // A short line stops the split, and the remaining lines of both fields stay zero.
            if (ReadUpTo(file, early + i * m_header.Width, lineBytes) != lineBytes) break;
            if (ReadUpTo(file, late + i * m_header.Width, lineBytes) != lineBytes) break;
        }
        return true;
    }
    // The second field is read only when the first came back whole.
    if (ReadUpTo(file, m_pattern.get(), fieldSamples * 2) == fieldSamples * 2)
        ReadUpTo(file, m_pattern.get() + fieldSamples, fieldSamples * 2);
    return true;
}

bool CWfxFile::ReadPacked(HANDLE file)
{
    if (!(m_header.Flags & ZAR_WFX_FLAG_PACKED)) return false;
    const uint64_t packed = m_header.PackedSize;
    // Whole words only, the first sample's word at least, and no more than
    // a literal a sample with the end code could take.
    const uint64_t samples = FieldSamples() * 2;
    // Worked case: on a 625-line board, samples = 414,720, so the largest packed size accepted is
    // 8 + 829,440 + 4 = 829,452 bytes.
    if (packed % 4 != 0 || packed < 8 || packed > 8 + samples * 2 + 4) return false;
    m_pattern = Zeroed<uint16_t>(samples);
    m_packed = Zeroed<uint32_t>(packed / 4);
    if (!m_pattern || !m_packed) return false;
    m_packedWords = size_t(packed / 4);
    if (ReadUpTo(file, m_packed.get(), packed) != packed) return false;  // a cut body is refused
    // The first packed word must repeat the header's packed size.
    if (m_packed[0] != m_header.PackedSize) return false;
    const bool decoded = Unpack() == 1;
    // The packed words are freed whether or not decoding succeeded.
    m_packed.reset();
    m_packedWords = 0;
    return decoded;
}

int CWfxFile::Unpack()
{
    if (!m_pattern || !m_packed) return 0;
    size_t written = 0;
    // outCount covers both fields, so a stream that writes past the second field fails.
    return ZarWfxDecode(m_packed.get(), m_packedWords, m_pattern.get(), size_t(FieldSamples() * 2), &written) ? 1 : 0;
}

bool CWfxFile::ReadLastWriteTime(FILETIME* time) const
{
    // Only read sharing is allowed here, so the open fails while another handle has write access.
    // RecordFileTime and IsFileUnchanged then return 0.
    HANDLE file = CreateFileA(m_name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool read = GetFileTime(file, nullptr, nullptr, time) != FALSE;
    CloseHandle(file);
    return read;
}

int CWfxFile::RecordFileTime()
{
    FILETIME time{};
    if (!ReadLastWriteTime(&time)) return 0;
    m_fileTime = time;
    return 1;
}

int CWfxFile::IsFileUnchanged()
{
    FILETIME time{};
    if (!ReadLastWriteTime(&time)) return 0;
    // When the time differs, the new time is kept, so the next call returns 1 unless the file
    // changes again.
    if (time.dwLowDateTime == m_fileTime.dwLowDateTime && time.dwHighDateTime == m_fileTime.dwHighDateTime) return 1;
    m_fileTime = time;
    return 0;
}

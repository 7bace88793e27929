// Wipe-pattern files ("DWFX"): a 96-byte header, an optional preview
// image the library keeps but never reads, and a body of two fields of
// 16-bit wipe levels (0 … 4095), either as they are (field after field, or
// the two fields' lines interleaved) or packed as deltas with a 2,048-entry
// history of the deltas applied.
//
// The reader takes nothing on trust: every buffer it fills is zeroed when
// made (a short unpacked body leaves its missing samples 0), the body must
// match the board (720 samples a line, the board's field lines), sizes are
// computed in 64 bits, and a packed body that is cut short, writes past the
// two fields, runs past its packed size or copies a history slot no delta
// has filled fails the load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/win32/win32.h"

#pragma pack(push, 1)
struct ZAR_WFX_HEADER {
    char Magic[4];               // "DWFX"
    uint32_t Reserved0;
    char Name[32];               // zero-terminated
    uint32_t BitsPerSample;      // 16
    uint32_t Width;              // samples a line
    uint32_t Lines;              // lines a field
    uint32_t Unnamed52;
    uint32_t FieldOrder;         // 1: a frame-interleaved body starts with the second field's line
    uint32_t Layout;             // 1 field after field, 2 frame-interleaved
    uint32_t PackedSize;         // 0 (or 1): not packed; else the packed body's bytes
    uint32_t Flags;              // ZAR_WFX_FLAG_...
    uint32_t Reserved72;
    uint16_t PreviewWidth;
    uint16_t Unnamed78;
    uint16_t PreviewBitsPerPixel;
    uint16_t PreviewHeight;
    uint8_t Reserved84[12];
};
#pragma pack(pop)
static_assert(sizeof(ZAR_WFX_HEADER) == 96);

inline constexpr uint32_t ZAR_WFX_FLAG_PREVIEW = 4;
inline constexpr uint32_t ZAR_WFX_FLAG_PACKED = 8;
inline constexpr uint32_t ZAR_WFX_WIDTH = 720;
inline constexpr uint32_t ZAR_WFX_HISTORY = 2048;
// The largest preview the reader keeps: far above any the system makes.
inline constexpr uint64_t ZAR_WFX_MAX_PREVIEW = 4u << 20;

// Decodes a packed body (its 32-bit words, the first being the packed
// size) into 'out'. False for a stream that ends without its end code,
// writes more than 'outCount' samples or copies a history slot no delta
// has filled; *written: the samples written.
bool ZarWfxDecode(const uint32_t* words, size_t wordCount, uint16_t* out, size_t outCount, size_t* written);

class CWfxFile {
public:
    // Mode 1: a board at 525 lines (243 lines a field), else 625 (288).
    explicit CWfxFile(uint32_t mode);
    CWfxFile(const CWfxFile&) = delete;
    CWfxFile& operator=(const CWfxFile&) = delete;

    // 1 on success, 0 on failure (the object then holds no body). Split: a
    // frame-interleaved body is separated into the two fields (layout 1).
    int Load(const char* name, bool split, bool headerOnly);
    // Decodes the packed body held during a load; 0 without a pattern
    // buffer or for a stream the reader refuses.
    int Unpack();
    // 1 when the named file's last-write time was read and kept.
    int RecordFileTime();
    // 1 when the named file's last-write time is the one kept; otherwise
    // the current one is kept and 0 returned (also when it cannot be read).
    int IsFileUnchanged();

    const ZAR_WFX_HEADER& Header() const { return m_header; }
    const std::string& FileName() const { return m_name; }
    // Both fields, the first then the second; null without a body.
    uint16_t* Pattern() const { return m_pattern.get(); }
    uint16_t* SecondField() const { return m_pattern ? m_pattern.get() + FieldSamples() : nullptr; }
    // Bytes of both fields.
    uint64_t PatternBytes() const { return m_pattern ? FieldSamples() * 4 : 0; }
    // An unsplit frame-interleaved body as read.
    const uint16_t* Frame() const { return m_frame.get(); }
    const uint8_t* Preview() const { return m_preview.get(); }
    uint32_t PreviewBytes() const { return m_previewBytes; }
    // The lines a field of this board has.
    uint32_t BoardLines() const { return m_boardLines; }

private:
    uint64_t FieldSamples() const { return uint64_t(m_header.Width) * m_header.Lines; }
    void ReleaseBody();
    bool ReadBody(HANDLE file, bool split);
    bool ReadPacked(HANDLE file);
    bool ReadLastWriteTime(FILETIME* time) const;

    ZAR_WFX_HEADER m_header{};
    uint32_t m_boardLines;
    std::unique_ptr<uint8_t[]> m_preview;
    uint32_t m_previewBytes = 0;
    std::unique_ptr<uint16_t[]> m_frame;
    std::unique_ptr<uint16_t[]> m_pattern;
    std::unique_ptr<uint32_t[]> m_packed;  // only during a load
    size_t m_packedWords = 0;
    std::string m_name;
    FILETIME m_fileTime{};
};

// The built-in wipe's reader and upload. The header fields are read at
// their offsets in the file: the applet keeps no copy of the library's
// header type.
#include "wipe_upload.h"

#include <cstring>
#include <vector>

#include "cpl/applet_strings.h"
#include "include/zarkd.h"
#include "test_page.h"

namespace wipeupload {

namespace {

constexpr size_t kHeaderBytes = 96;
constexpr uint32_t kHistory = 2048;
constexpr uint32_t kFlagPreview = 4, kFlagPacked = 8;
constexpr uint32_t kValuesALine = 720;

uint32_t U32(const uint8_t* p, size_t offset)
{
    uint32_t v;
    std::memcpy(&v, p + offset, 4);
    return v;
}

uint16_t U16(const uint8_t* p, size_t offset)
{
    uint16_t v;
    std::memcpy(&v, p + offset, 2);
    return v;
}

}  // namespace

bool DecodeWipe(const uint32_t* words, size_t wordCount, uint16_t* out, size_t outCount)
{
    if (wordCount < 2 || outCount == 0) return false;
    std::vector<uint16_t> history(kHistory, 0);
    uint64_t stored = 0;  // slot s holds a delta once s deltas were stored (2,048 for slot 0)
    uint32_t writeAt = 1;
    uint16_t current = uint16_t(words[1]);
    out[0] = current;
    size_t position = 1;
    auto apply = [&](uint16_t delta) {
        if (position >= outCount) return false;
        current = uint16_t(current + delta);
        out[position++] = current;
        history[writeAt] = delta;
        writeAt = (writeAt + 1) % kHistory;
        ++stored;
        return true;
    };
    // 1 goes on, 0 is the end code, -1 refuses the stream.
    auto code = [&](uint16_t c) -> int {
        if (c & 0x8000) return apply((c & 0x4000) ? uint16_t(c | 0x8000) : uint16_t(c & 0x7FFF)) ? 1 : -1;
        const uint32_t slot = (c >> 4) & 0x7FF, count = (c & 0xF) + 2u;
        if (slot == 0) return 0;
        for (uint32_t j = 0; j < count; ++j) {
            const uint32_t from = (slot + j) % kHistory;
            if (stored < (from == 0 ? kHistory : from) || !apply(history[from])) return -1;
        }
        return 1;
    };
    for (size_t w = 2; w < wordCount; ++w)
        for (const uint16_t half : {uint16_t(words[w] >> 16), uint16_t(words[w])})
            if (const int r = code(half); r <= 0) return r == 0;
    return false;  // the packed size ran out before the end code
}

bool UploadWipe(CPpTest& page, int resourceId)
{
    const uint32_t linesAField = uint32_t(page.m_reference.Lines() / 2);
    HINSTANCE module = AppletModule();
    HRSRC found = FindResourceA(module, MAKEINTRESOURCE(resourceId), RT_RCDATA);
    if (!found) return false;
    const auto* bytes = static_cast<const uint8_t*>(LockResource(LoadResource(module, found)));
    const uint64_t size = SizeofResource(module, found);
    if (!bytes || size < kHeaderBytes || std::memcmp(bytes, "DWFX", 4) != 0) return false;
    // The fields must fill exactly the frame the board takes.
    if (U32(bytes, 44) != kValuesALine || U32(bytes, 48) != linesAField) return false;
    const uint32_t flags = U32(bytes, 68);
    uint64_t previewBytes = 0;
    if (flags & kFlagPreview)  // the width is the u16 at 76; the u16 after it is another field
        previewBytes = uint64_t(U16(bytes, 80) / 8) * U16(bytes, 82) * U16(bytes, 76);
    uint32_t packedSize = U32(bytes, 64);
    if (packedSize == 1) packedSize = 0;
    if (packedSize == 0 || !(flags & kFlagPacked)) return false;
    if (kHeaderBytes + previewBytes + packedSize > size) return false;

    std::vector<uint32_t> packed((packedSize + 3) / 4, 0);
    std::memcpy(packed.data(), bytes + kHeaderBytes + previewBytes, packedSize);
    if (packed[0] != packedSize) return false;
    std::vector<uint16_t> fields(size_t(kValuesALine) * linesAField * 2, 0);
    if (!DecodeWipe(packed.data(), packedSize / 4, fields.data(), fields.size())) return false;
    // The board recognises an uploaded wipe by its first three bytes.
    auto* first = reinterpret_cast<uint8_t*>(fields.data());
    first[0] = 0x00, first[1] = 0x00, first[2] = 0xA5;

    ZAR_BRS_DMA_COMMAND command{};
    command.Kind = 1;
    command.FieldSynchronous = 0;
    command.Source = 0;
    command.ByteLength = uint32_t(page.m_reference.Lines()) * 1440;
    command.HostAddress = uint32_t(reinterpret_cast<uintptr_t>(fields.data()));
    page.m_access.control(page.m_board, IOCTL_ZAR_BRS_DMA_COMMAND, &command, sizeof command, &command, sizeof command);
    return true;
}

}  // namespace wipeupload

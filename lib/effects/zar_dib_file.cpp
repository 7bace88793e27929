/*
 * Reads Windows bitmap files through a Win32 handle for the graphics loader. ReadHeader checks the
 * file and information headers, turning a 12-byte core header into the 40-byte form, then stores
 * the geometry through SetGeometry and the pixel offset, and moves the state to kHeaderRead.
 * GetUse needs that header only once. LoadImage reads the header again and then LoadPixels fills
 * m_image with 32-bit rows, setting kLoaded. ReadLines reads raw bytes counted from the pixel
 * data, reopening the file when it is closed.
 */
#include "zar_dib_file.h"

#include <cstring>
#include <exception>
#include <new>

namespace {

// The file header plus the 40-byte information header. A file shorter than this is refused before
// anything is read.
constexpr uint32_t kHeadersBytes = 54;
constexpr uint32_t kInfoBytes = 40;
constexpr uint32_t kCoreBytes = 12;
constexpr uint16_t kBitmapType = 0x4D42;  // "BM"

#pragma pack(push, 1)
// Packed so the 16-bit width and height sit at their offsets in the file.
struct CoreHeader {
    uint32_t size;
    uint16_t width;
    uint16_t height;
    uint16_t planes;
    uint16_t bits;
};
#pragma pack(pop)

}  // namespace

CDibFile::CDibFile(std::string name, uint32_t activeLines) : CGfxFile(std::move(name), activeLines) {}

CDibFile::~CDibFile() { Close(); }

bool CDibFile::Open()
{
    // An open handle is reused and only rewound.
    if (m_file == INVALID_HANDLE_VALUE) {
        m_file = CreateFileA(m_name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (m_file == INVALID_HANDLE_VALUE) return false;
    }
    LARGE_INTEGER zero{};
    return SetFilePointerEx(m_file, zero, nullptr, FILE_BEGIN) != FALSE;
}

void CDibFile::Close()
{
    if (m_file == INVALID_HANDLE_VALUE) return;
    CloseHandle(m_file);
    m_file = INVALID_HANDLE_VALUE;
}

uint64_t CDibFile::FileBytes()
{
    LARGE_INTEGER size{};
    // Gives 0 when the size query fails, so every size check made against it refuses the file.
    return GetFileSizeEx(m_file, &size) && size.QuadPart > 0 ? uint64_t(size.QuadPart) : 0;
}

bool CDibFile::ReadAt(uint64_t offset, void* destination, uint32_t bytes)
{
    LARGE_INTEGER at{};
    at.QuadPart = LONGLONG(offset);
    DWORD got = 0;
    // A short read counts as a failure, so a cut-off file never passes a half-filled buffer as
    // read.
    return SetFilePointerEx(m_file, at, nullptr, FILE_BEGIN) && ReadFile(m_file, destination, bytes, &got, nullptr) &&
           got == bytes;
}

bool CDibFile::ReadHeader(bool keepOpen)
{
    // One flag carries every step, so the close at the end is reached on every path.
    bool good = Open() && FileBytes() >= kHeadersBytes;
    uint8_t headers[kHeadersBytes] = {};
    if (good) good = ReadAt(0, headers, kHeadersBytes);
    GfxBitmapFileHeader file{};
    BITMAPINFOHEADER info{};
    if (good) {
        std::memcpy(&file, headers, sizeof file);
        std::memcpy(&info, headers + sizeof file, sizeof info);
        // Example: a core header of 100 x 50 at 24 bits gives biSizeImage 100 * 50 * 24 / 8 =
        // 15000.
        if (info.biSize == kCoreBytes) {
            CoreHeader core;
            std::memcpy(&core, headers + sizeof file, sizeof core);
            info = {};
            info.biSize = kInfoBytes;
            info.biWidth = core.width;
            info.biHeight = core.height;
            info.biPlanes = core.planes;
            info.biBitCount = core.bits;
            info.biCompression = BI_RGB;
            info.biSizeImage = uint32_t(uint64_t(core.width) * core.height * core.bits / 8);
        }
        good = file.type == kBitmapType && info.biPlanes == 1 && info.biCompression == BI_RGB &&
               (info.biBitCount == 24 || info.biBitCount == 32) && info.biWidth > 0 && info.biHeight > 0;
    }
    if (good) {
        const uint64_t bytesPerPixel = info.biBitCount / 8;
        // Rows are padded to 4 bytes. Example: 24 bits and width 101 give 303 bytes, and (303 + 3)
        // & ~3 = 304.
        const uint64_t stride = (bytesPerPixel * uint64_t(info.biWidth) + 3) & ~uint64_t(3);
        good = SetGeometry(uint64_t(info.biWidth), uint64_t(info.biHeight), info.biBitCount, stride);
    }
    if (good) {
        m_pixelOffset = file.pixelOffset;
        m_state = kHeaderRead;
    }
    // The handle stays open only after a good header read that was asked to keep it.
    if (!good || !keepOpen) Close();
    return good;
}

bool CDibFile::GetUse(uint32_t* use, bool keepOpen)
{
    // Only a file still empty reads its header; later calls answer from the state and give use
    // still.
    if (m_state == kEmpty && !ReadHeader(keepOpen)) return false;
    if (use) *use = kGfxUseStill;
    return true;
}

bool CDibFile::LoadPixels()
{
    const uint64_t width = m_width, height = m_height;
    const uint64_t fileBytes = FileBytes();
    // A pixel offset past the file's end is refused, so the subtraction below cannot wrap.
    if (fileBytes < m_pixelOffset) return false;
    const uint64_t held = fileBytes - m_pixelOffset;
    const uint64_t outStride = width * 4;
    const uint64_t inStride = m_stride;
    // The file must hold every pixel its header claims before anything is
    // allocated for them: a short file with a huge header is refused, not
    // answered with the header's gigabytes. (A 24-bit file's last row need
    // not carry its padding.)
    const uint64_t needed = m_bitsPerPixel == 32 ? outStride * height : inStride * (height - 1) + width * 3;
    // Example: 24 bits, width 101, height 2: needed = 304 * 1 + 303 = 607 bytes.
    if (held < needed || outStride * height > kGfxMaxImageBytes) return false;
    try {
        m_image.assign(size_t(outStride * height), 0);
    } catch (const std::exception&) {  // bad_alloc, or length_error past max_size
        // Swapping with an empty vector also frees what the vector had reserved.
        std::vector<uint8_t>().swap(m_image);
        return false;
    }
    if (m_bitsPerPixel == 32) {
        // Already the board's depth: read as it stands.
        return ReadAt(m_pixelOffset, m_image.data(), uint32_t(outStride * height));
    }
    // 24 bits: each padded row expanded to 4-byte pixels (alpha 255).
    std::vector<uint8_t> row(static_cast<size_t>(inStride));
    for (uint64_t y = 0; y < height; ++y) {
        // The last row is read without its padding, matching the size checked above.
        const auto bytes = uint32_t(y + 1 < height ? inStride : width * 3);
        if (!ReadAt(m_pixelOffset + y * inStride, row.data(), bytes)) return false;
        uint8_t* out = m_image.data() + y * outStride;
        for (uint64_t x = 0; x < width; ++x) {
            out[x * 4 + 0] = row[x * 3 + 0];
            out[x * 4 + 1] = row[x * 3 + 1];
            out[x * 4 + 2] = row[x * 3 + 2];
            out[x * 4 + 3] = 255;
        }
    }
    SetGeometry(width, height, 32, outStride);
    return true;
}

bool CDibFile::LoadImage()
{
    // Drops any earlier image before the header is read again.
    ReleaseImage();
    // The header again: a 24-bit image loaded before left 32-bit geometry.
    bool good = ReadHeader(true) && LoadPixels();
    if (good)
        m_state = kLoaded;
    else
        ReleaseImage();
    // Closed on both outcomes; ReadLines reopens the file when needed.
    Close();
    return good;
}

bool CDibFile::ReadLines(uint8_t* destination, uint64_t bytes, uint64_t offset)
{
    if (m_file == INVALID_HANDLE_VALUE && !Open()) return false;
    // ReadAt takes a 32-bit count, so a larger request is refused.
    if (bytes > 0xFFFFFFFFu) return false;
    return ReadAt(m_pixelOffset + offset, destination, uint32_t(bytes));
}

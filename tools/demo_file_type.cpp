/*
 * Checks whether a file's first bytes match the format its extension names, giving an empty string
 * on a match and a short reason otherwise. FileTypeProblem lowercases the extension and rejects
 * anything that is not a regular file. It then reads up to 18 head bytes and picks a check by
 * extension. PNG, WAVE and AVI are matched against fixed signatures through StartsWith, and a
 * mismatch's reason quotes up to four leading bytes through Starts. TGA goes to TgaProblem, which
 * checks header fields and, for uncompressed types, the file size.
 */
#include "tools/demo_file_type.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

namespace verdict {
namespace {

// The first bytes of a file, as many as it has up to 'count'.
std::vector<uint8_t> Head(const std::filesystem::path& file, size_t count)
{
    std::vector<uint8_t> bytes(count);
    std::ifstream in(file, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(count));
    // gcount is what the read actually got, so a 5-byte file yields a 5-byte vector; every check
    // below tests sizes before indexing.
    bytes.resize(size_t(std::max<std::streamsize>(in.gcount(), 0)));
    return bytes;
}

bool StartsWith(const std::vector<uint8_t>& bytes, size_t at, const char* text)
{
    const size_t length = std::strlen(text);
    // The size test runs first so memcmp never reads past the head; a 10-byte head fails
    // StartsWith(head, 8, "WAVE") because 10 < 12.
    return bytes.size() >= at + length && std::memcmp(bytes.data() + at, text, length) == 0;
}

// "it starts P6": the first bytes a reader would see, printable ones as
// they are.
std::string Starts(const std::vector<uint8_t>& bytes)
{
    if (bytes.empty()) return "it is empty";
    std::string shown;
    for (size_t i = 0; i < std::min<size_t>(bytes.size(), 4); ++i) {
        char byte[8];
        // Unprintable bytes are shown as escapes, so a leading 0x89 reads "\x89" rather than a raw
        // byte.
        if (std::isprint(bytes[i]))
            std::snprintf(byte, sizeof byte, "%c", bytes[i]);
        else
            std::snprintf(byte, sizeof byte, "\\x%02x", bytes[i]);
        shown += byte;
    }
    return "it starts " + shown;
}

// Bytes D0 02 give 720; the caller guarantees at + 1 is in range, which TgaProblem does by
// requiring 18 bytes first.
uint32_t Le16(const std::vector<uint8_t>& b, size_t at) { return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8; }

// A TGA has no signature: its header is read as a TGA reader reads it, and
// an uncompressed one must hold all its pixels.
std::string TgaProblem(const std::filesystem::path& file, const std::vector<uint8_t>& b)
{
    if (b.size() < 18) return "not a TGA (shorter than its header)";
    const uint32_t idLength = b[0], mapType = b[1], imageType = b[2];
    const uint32_t mapLength = Le16(b, 5), mapDepth = b[7];
    const uint32_t width = Le16(b, 12), height = Le16(b, 14), depth = b[16];
    const bool knownType = imageType == 1 || imageType == 2 || imageType == 3 || imageType == 9 ||
                           imageType == 10 || imageType == 11;
    const bool knownDepth = depth == 8 || depth == 15 || depth == 16 || depth == 24 || depth == 32;
    if (mapType > 1 || !knownType || !knownDepth || width == 0 || height == 0)
        return "not a TGA (image type " + std::to_string(imageType) + ", " + std::to_string(width) + " x " +
               std::to_string(height) + " at " + std::to_string(depth) + " bits)";
    // Types 9 to 11 are run-length encoded, so their size cannot be predicted from the header and
    // only types 1 to 3 get the size check.
    if (imageType > 3) return {};
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(file, error);
    // Bits are rounded up to whole bytes, so 15 bits counts as 2. With no id or map, 720 x 486 at
    // 24 bits needs 18 + 1,049,760 = 1,049,778 bytes.
    const uintmax_t needed = 18 + idLength + uintmax_t(mapLength) * ((mapDepth + 7) / 8) +
                             uintmax_t(width) * height * ((depth + 7) / 8);
    // A size that cannot be read is reported as 0 of the needed bytes.
    if (error || size < needed)
        return "a TGA cut short (" + std::to_string(error ? 0 : size) + " of " + std::to_string(needed) + " bytes)";
    return {};
}

}  // namespace

std::string FileTypeProblem(const std::filesystem::path& file)
{
    std::string extension = file.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    std::error_code error;
    // A folder in the file's place also lands here; the error_code overload keeps a failed query
    // from throwing.
    if (!std::filesystem::is_regular_file(file, error)) return "not there";
    const std::vector<uint8_t> head = Head(file, 18);
    if (extension == ".png") {
        static const char kSignature[] = "\x89PNG\r\n\x1a\n";
        return StartsWith(head, 0, kSignature) ? std::string() : "not a PNG (" + Starts(head) + ")";
    }
    // In a RIFF file a 4-byte length follows the tag, so the form type sits at offset 8.
    if (extension == ".wav")
        return StartsWith(head, 0, "RIFF") && StartsWith(head, 8, "WAVE") ? std::string()
                                                                          : "not a WAVE file (" + Starts(head) + ")";
    if (extension == ".avi")
        return StartsWith(head, 0, "RIFF") && StartsWith(head, 8, "AVI ") ? std::string()
                                                                          : "not an AVI file (" + Starts(head) + ")";
    if (extension == ".tga") return TgaProblem(file, head);
    // A log passes once it is a regular file; its bytes are not examined.
    if (extension == ".log") return {};
    return "a name whose type the demo does not know (" + (extension.empty() ? "no extension" : extension) + ")";
}

}  // namespace verdict

// The tip's text, built from the clip file's header and chunk headers only
// (the board is never opened for a tip).
#include "kiv_tip_text.h"

#include <cstdio>
#include <iterator>

#include "platform/user/user.h"
#include "shell/common/kiv_clip_file.h"

namespace {

// Per coding kind: what the tip says of a fill stream and of a key stream.
// Kinds 0 and 1 are preceded by the standard line.
struct KindTexts {
    const char* video;
    const char* alpha;
};
// Indexed by codingKind. Kinds 0 and 1 get the standard line from BuildKivTip; from kind 3 on,
// each video text begins with its own frame-rate line instead, and kind 2 has neither.
constexpr KindTexts kKinds[] = {
    {"MJPEG video ", "\nMJPEG alpha "},
    {"Uncompressed video ", "\nUncompressed alpha "},
    {"MPEG video ", "\nMPEG alpha "},
    {"29.97 fps\nSony HDCam 59.94i video ", "\nSony HDCam 59.94i alpha "},
    {"24 fps\nSony HDCam 23.98p video ", "\nSony HDCam 23.98p alpha "},
    {"25 fps\nSony HDCam 50i video ", "\nSony HDCam 50i alpha "},
    {"30 fps\nDVCProHD 30i video ", "\nDVCProHD 30i alpha "},
    {"29.97\nDVCProHD 30iX video ", "\nDVCProHD 30iX alpha "},
    {"25 fps\nDVCProHD 25i video ", "\nDVCProHD 25i alpha "},
    {"30 fps\nDVCProHD 30p video ", "\nDVCProHD 30p alpha "},
    {"29.97 fps\nDVCProHD 30pX video ", "\nDVCProHD 30pX alpha "},
    {"25 fps\nDVCProHD 25p video ", "\nDVCProHD 25p alpha "},
    {"24 fps\nDVCProHD 24p video ", "\nDVCProHD 24p alpha "},
    {"23.98 fps\nDVCProHD 24pX video ", "\nDVCProHD 24pX alpha "},
    {"60 fps\nDVCProHD 60p video ", "\nDVCProHD 60p alpha "},
    {"59.95 fps\nDVCProHD 60pX video ", "\nDVCProHD 60pX alpha "},
};
constexpr KindTexts kUnknownKind = {"??? video ", "\n??? alpha "};

const KindTexts& TextsOf(uint32_t kind) { return kind < std::size(kKinds) ? kKinds[kind] : kUnknownKind; }

// "%2.1f MB/s" of a stream, or nothing for uncompressed video or without
// a data size or frames.
std::string DataRate(const KIV_FORMAT_CHUNK& format, uint64_t dataSize)
{
    // Returning early also keeps the division below from dividing by a zero frame count.
    if (format.codingKind == 1 || dataSize == 0 || format.frameCount == 0) return {};
    const uint64_t bytesPerFrame = dataSize / format.frameCount;
    // 525-line streams always use 29.97, whatever frameRate holds.
    const double rate = (format.flags & KIV_FORMAT_525_LINES) ? 29.97 : double(format.frameRate);
    char text[32];
    // For example, 10485760 bytes over 100 frames is 104857 bytes a frame (integer division),
    // which is 0.0999994 MB, times 25 gives 2.49998, shown as "2.5 MB/s".
    std::snprintf(text, sizeof text, "%2.1f MB/s", double(bytesPerFrame) / 1048576.0 * rate);
    return text;
}

std::string LoadText(HINSTANCE module, UINT id)
{
    char text[256];
    const int n = LoadStringA(module, id, text, sizeof text);
    // A missing resource makes LoadStringA return 0, which gives an empty string; longer text is
    // cut to 255 characters.
    return n > 0 ? std::string(text, size_t(n)) : std::string();
}

}  // namespace

void RegisterKivExtStrings(HINSTANCE module)
{
    RegisterStringResource(module, IDS_KIVEXT_NAME, "KivExt");
    RegisterStringResource(module, IDS_KIVEXT_UNREADABLE_HTML, "<b>Unable to read.</b>");
    RegisterStringResource(module, IDS_KIVEXT_UNREADABLE, "Unable to  read.");
    RegisterStringResource(module, IDS_KIVEXT_NOT_VALID, "Not a valid KIV Media File");
    RegisterStringResource(module, IDS_KIVEXT_BAD_HEADER, "Invalid KIV file header");
}

std::string BuildKivTip(HINSTANCE module, const char* path)
{
    const KivClipSummary clip = ReadKivClipSummary(path);
    // For each failing status the tip is only that status's loaded message.
    switch (clip.status) {
    case KivClipSummary::Unreadable: return LoadText(module, IDS_KIVEXT_UNREADABLE);
    case KivClipSummary::NotValid: return LoadText(module, IDS_KIVEXT_NOT_VALID);
    case KivClipSummary::BadHeader: return LoadText(module, IDS_KIVEXT_BAD_HEADER);
    case KivClipSummary::Ok: break;
    }
    const KIV_FORMAT_CHUNK& fill = clip.fill;
    char line[48];
    // "frame" takes an "s" for every count except 1, including 0.
    std::snprintf(line, sizeof line, "%lu frame%s\n", static_cast<unsigned long>(fill.frameCount),
                  fill.frameCount == 1 ? "" : "s");
    std::string tip = line;
    if (fill.codingKind == 0 || fill.codingKind == 1) {
        tip += KivStandardText(fill) + "\n";
        if (fill.codingKind == 0 && (fill.flags & KIV_FORMAT_PROGRESSIVE)) tip += "progressive scan\n";
    }
    tip += TextsOf(fill.codingKind).video;
    tip += DataRate(fill, clip.fillDataSize);
    // The key stream's texts begin with a newline, so they always start on a line of their own
    // after the fill's data rate.
    if (clip.keyRead) {
        tip += TextsOf(clip.key.codingKind).alpha;
        tip += DataRate(clip.key, clip.keyDataSize);
    }
    return tip;
}

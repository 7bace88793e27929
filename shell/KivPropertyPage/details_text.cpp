// The Details page's texts, driven by one table of coding kinds.
#include "details_text.h"

#include <cstdio>
#include <iterator>

namespace {

// One row per coding kind, picked by the format's codingKind.
struct KindRow {
    const char* name;       // in the format line
    const char* alphaName;  // in the alpha line
    uint16_t width, height;  // 0: the file's
    const char* rateText;   // with the 525-line flag
};
// Rows follow the kind's number: kind 0 is the first row, kind 3 the fourth.
constexpr KindRow kKinds[] = {
    {"4:2:2 MJPEG", "MJPEG", 0, 0, "29.97"},
    {"4:2:2 Uncompressed YUV", "Uncompressed YUV", 0, 0, "29.97"},
    {"4:2:2 MPEG", "MPEG", 0, 0, "29.97"},
    {"Sony HDCam 60i", "Sony HDCam 60i", 1920, 1080, "29.97"},
    {"Sony HDCam 24p", "Sony HDCam 24p", 1920, 1080, "23.98"},
    {"Sony HDCam 50i", "Sony HDCam 50i", 1920, 1080, "50"},
    {"DVCProHD 30i", "DVCProHD 30i", 1920, 1080, "30"},
    {"DVCProHD 30iX", "DVCProHD 30iX", 1920, 1080, "29.97"},
    {"DVCProHD 25i", "DVCProHD 25i", 1920, 1080, "25"},
    {"DVCProHD 30p", "DVCProHD 30p", 1920, 1080, "30"},
    {"DVCProHD 30pX", "DVCProHD 30pX", 1920, 1080, "29.97"},
    {"DVCProHD 25p", "DVCProHD 25p", 1920, 1080, "25"},
    {"DVCProHD 24p", "DVCProHD 24p", 1920, 1080, "24"},
    {"DVCProHD 24pX", "DVCProHD 24pX", 1920, 1080, "29.97"},
    {"DVCProHD 60p", "DVCProHD 60p", 1080, 720, "60"},
    {"DVCProHD 60pX", "DVCProHD 60pX", 1080, 720, "59.94"},
};
// Used for any kind at or beyond the table's end.
constexpr KindRow kUnknown = {"???", "???", 0, 0, "29.97"};

// With 16 rows, a codingKind of 16 or more yields kUnknown.
const KindRow& RowOf(uint32_t kind) { return kind < std::size(kKinds) ? kKinds[kind] : kUnknown; }

}  // namespace

std::string DetailsFormatLine(const KIV_FORMAT_CHUNK& fill)
{
    const KindRow& row = RowOf(fill.codingKind);
    // A row's fixed size wins; a zero in the row takes the file's own width or height.
    const unsigned width = row.width ? row.width : fill.width, height = row.height ? row.height : fill.height;
    std::string rate = row.rateText;
    // The row's rate text is shown only for 525-line files; any other file shows its frameRate as
    // a number.
    if (!(fill.flags & KIV_FORMAT_525_LINES)) rate = std::to_string(fill.frameRate);
    char line[160];
    // Row 0 with a 720 x 486 file, the 525-line flag set and no progressive flag gives "4:2:2
    // MJPEG, 720 x 486, 29.97 fps".
    std::snprintf(line, sizeof line, "%s, %u x %u, %s fps%s", row.name, width, height, rate.c_str(),
                  (fill.flags & KIV_FORMAT_PROGRESSIVE) ? " Progressive" : "");
    return line;
}

std::string DetailsAlphaLine(const KIV_FORMAT_CHUNK& key)
{
    return std::string(RowOf(key.codingKind).alphaName) + " Alpha Channel";
}

// Rate 30 and 9000 frames: 9000 / 30 = 300 is over 180, so 300 is tried next, and 9000 / 300 = 30
// returns 300. The 64-bit spacing keeps base * times from wrapping, so the loop always ends.
uint32_t DetailsTickSpacing(uint32_t rate, uint32_t count)
{
    const uint32_t base = rate ? rate : 1;
    if (count / base <= 180) return base;
    for (uint64_t times = 10;; times += 10) {
        const uint64_t spacing = base * times;
        if (count / spacing <= 180) return uint32_t(spacing);
    }
}

void DetailsCorrectRange(uint32_t count, uint32_t& in, uint32_t& out)
{
    // The count == 0 test comes first, so count - 1 is never evaluated with a count of 0.
    if (count == 0 || in > count - 1) in = 0;
    if (out > count) out = count;
    // With count 0 both ends become 0, since out is not below in.
    if (out < in) out = in + 1;
}

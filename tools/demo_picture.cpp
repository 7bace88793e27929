/*
 * Writes the demo's PNG pictures and reads pictures back through ImageMagick. The writers hand a
 * pixel surface or a window to the gdi or user layer's PNG writer, then pass the outcome through
 * PictureWritten. That step notes a written file or fails a check with the reason, so callers only
 * need the returned flag. DifferingPixels and CombingRatio run ImageMagick's compare and convert
 * through popen and parse what those print. They return -1 and set 'why' when the tool cannot
 * start or its output cannot be read.
 */
#include "tools/demo_picture.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/gdi/gdi_surface.h"
#include "platform/user/snapshot.h"
#include "tools/demo_verdict.h"

namespace {

// The flag is returned unchanged, so each writer can end with this call.
bool PictureWritten(bool written, const std::filesystem::path& path, const std::string& why)
{
    if (written)
        verdict::Wrote(path);
    else
        verdict::Check(false, "the picture " + verdict::Shown(path) + " is written", why);
    return written;
}

}  // namespace

bool WriteRgbPng(const std::filesystem::path& path, int width, int height, const uint8_t* rgb, std::string* why)
{
    std::error_code error;
    // The error_code is ignored here; a folder that cannot be made shows as WritePng's failure and
    // its reason.
    std::filesystem::create_directories(path.parent_path(), error);
    // The PNG writer reads BGR rows.
    gdi::Surface surface;
    surface.width = width;
    surface.height = height;
    surface.bpp = 24;
    surface.stride = width * 3;
    surface.owned.resize(size_t(width) * height * 3);
    // Each pixel's first and third bytes are swapped. Stride is width*3 with no padding, so 'rgb'
    // must hold width*height tightly packed pixels; 'i + 2 <' stops at the last whole pixel.
    for (size_t i = 0; i + 2 < surface.owned.size(); i += 3) {
        surface.owned[i] = rgb[i + 2];
        surface.owned[i + 1] = rgb[i + 1];
        surface.owned[i + 2] = rgb[i];
    }
    // 'bits' points into 'owned', which lives until WritePng has returned.
    surface.bits = surface.owned.data();
    std::string reason;
    const bool written = gdi::WritePng(surface, path.string(), &reason);
    // 'why' may be null; the reason still reaches the check.
    if (why) *why = reason;
    return PictureWritten(written, path, reason);
}

bool WriteOutputPng(const std::filesystem::path& path, const sim::VideoOutput& output, int source, std::string* why)
{
    // FrameRgb weaves the source's two fields into one frame; an empty result means it could not
    // convert them.
    const std::vector<uint8_t> rgb = output.FrameRgb(source);
    const int width = sim::VideoGeometry::kWidth;
    if (rgb.empty()) {
        const std::string reason = path.string() + ": the output frame could not be converted";
        if (why) *why = reason;
        return PictureWritten(false, path, reason);
    }
    // The height comes from the byte count. For example, W*3*480 bytes at width W gives 480 lines.
    return WriteRgbPng(path, width, int(rgb.size() / (size_t(width) * 3)), rgb.data(), why);
}

bool WriteWindowPicture(HWND__* window, const std::filesystem::path& path, std::string* why)
{
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    std::string reason;
    const bool written = user::WriteWindowPng(window, path.string(), &reason);
    if (why) *why = reason;
    return PictureWritten(written, path, reason);
}

std::string SnapshotPicture(HWND__* window, const std::string& name)
{
    const std::filesystem::path path = std::filesystem::path(user::PictureFolder()) / (name + ".png");
    // An empty string is the only failure signal this caller gets.
    return WriteWindowPicture(window, path) ? path.string() : std::string();
}

long DifferingPixels(const std::filesystem::path& a, const std::filesystem::path& b, std::string* why)
{
    // compare writes the count of differing pixels to standard error and
    // exits 0 (alike), 1 (different) or 2 (it could not read them).
    const std::string command = "compare -metric AE '" + a.string() + "' '" + b.string() + "' null: 2>&1";
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        *why = "ImageMagick's compare cannot be started";
        return -1;
    }
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    // pclose returns the command's wait status, which the WIF macros below take apart.
    const int status = pclose(p);
    char* end = nullptr;
    // strtod reads the leading number, so a count printed in exponent form is accepted too; 'end'
    // unmoved means no number at all.
    const double count = std::strtod(out.c_str(), &end);
    // Exit codes 0 and 1 are both answers; anything above 1, an abnormal end or no number makes
    // compare's own output the reason.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) > 1 || end == out.c_str()) {
        *why = "compare " + a.filename().string() + " " + b.filename().string() + ": " + out;
        return -1;
    }
    return long(count);
}

double CombingRatio(const std::filesystem::path& picture, std::string* why)
{
    // The picture's luminance as ImageMagick reads it (a reading that does
    // not go through the code that wrote it), one byte a pixel.
    const std::string command = "convert '" + picture.string() + "' -colorspace gray -depth 8 pgm:- 2>&1";
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        *why = "ImageMagick's convert cannot be started";
        return -1;
    }
    int width = 0, height = 0, top = 0;
    std::vector<uint8_t> luma;
    // The header is "P5 width height maxval"; fgetc then eats the single whitespace byte before
    // the pixels. A maxval of 255 means one byte a pixel, and height > 2 leaves at least one line
    // with a neighbour on each side.
    if (std::fscanf(p, "P5 %d %d %d", &width, &height, &top) == 3 && std::fgetc(p) != EOF && width > 0 &&
        height > 2 && top == 255) {
        luma.resize(size_t(width) * size_t(height));
        // A short read empties the buffer, so it is reported as unreadable below.
        if (std::fread(luma.data(), 1, luma.size(), p) != luma.size()) luma.clear();
    }
    pclose(p);
    if (luma.empty()) {
        *why = "ImageMagick did not read " + picture.filename().string();
        return -1;
    }
    // Neighbouring lines belong to the two fields, lines two apart to one.
    // Where the fields show different moments, neighbours differ far more
    // than lines of one field do.
    double across = 0, within = 0;
    for (int y = 1; y + 1 < height; ++y)
        for (int x = 0; x < width; ++x) {
            const size_t at = size_t(y) * size_t(width) + size_t(x);
            across += std::abs(int(luma[at]) - int(luma[at - size_t(width)]));
            within += std::abs(int(luma[at + size_t(width)]) - int(luma[at - size_t(width)]));
        }
    // A picture with no vertical change gives -1 instead of a division by zero.
    if (within == 0) {
        *why = picture.filename().string() + " has no vertical detail to judge its fields by";
        return -1;
    }
    return across / within;
}

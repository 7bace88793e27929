#include "tools/demo_picture.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/gdi/gdi_surface.h"
#include "tools/demo_verdict.h"

bool WriteRgbPng(const std::filesystem::path& path, int width, int height, const uint8_t* rgb, std::string* why)
{
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    // The PNG writer reads BGR rows.
    gdi::Surface surface;
    surface.width = width;
    surface.height = height;
    surface.bpp = 24;
    surface.stride = width * 3;
    surface.owned.resize(size_t(width) * height * 3);
    for (size_t i = 0; i + 2 < surface.owned.size(); i += 3) {
        surface.owned[i] = rgb[i + 2];
        surface.owned[i + 1] = rgb[i + 1];
        surface.owned[i + 2] = rgb[i];
    }
    surface.bits = surface.owned.data();
    if (!gdi::WritePng(surface, path.string(), why)) return false;
    verdict::Wrote(path);
    return true;
}

bool WriteOutputPng(const std::filesystem::path& path, const sim::VideoOutput& output, int source, std::string* why)
{
    const std::vector<uint8_t> rgb = output.FrameRgb(source);
    const int width = sim::VideoGeometry::kWidth;
    if (rgb.empty()) {
        *why = path.string() + ": the output frame could not be converted";
        return false;
    }
    return WriteRgbPng(path, width, int(rgb.size() / (size_t(width) * 3)), rgb.data(), why);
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
    const int status = pclose(p);
    char* end = nullptr;
    const double count = std::strtod(out.c_str(), &end);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) > 1 || end == out.c_str()) {
        *why = "compare " + a.filename().string() + " " + b.filename().string() + ": " + out;
        return -1;
    }
    return long(count);
}

#include "tools/demo_picture.h"

#include <turbojpeg.h>

#include <algorithm>
#include <memory>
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

bool WriteFieldJpegAsFramePng(const std::filesystem::path& path, const uint8_t* jpeg, size_t bytes, std::string* why)
{
    std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
    int width = 0, height = 0, subsampling = 0, colours = 0;
    if (!tj || tjDecompressHeader3(tj.get(), jpeg, static_cast<unsigned long>(bytes), &width, &height, &subsampling,
                                   &colours) != 0 ||
        width <= 0 || height <= 0) {
        *why = "not a JPEG picture";
        return false;
    }
    std::vector<uint8_t> field(size_t(width) * height * 3);
    if (tjDecompress2(tj.get(), jpeg, static_cast<unsigned long>(bytes), field.data(), width, width * 3, height,
                      TJPF_RGB, 0) != 0) {
        *why = std::string("the JPEG picture does not decode: ") + tjGetErrorStr2(tj.get());
        return false;
    }
    std::vector<uint8_t> frame(field.size() * 2);
    const size_t line = size_t(width) * 3;
    for (int y = 0; y < height; ++y)
        for (int copy = 0; copy < 2; ++copy)
            std::copy_n(&field[y * line], line, &frame[(2 * size_t(y) + copy) * line]);
    return WriteRgbPng(path, width, 2 * height, frame.data(), why);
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

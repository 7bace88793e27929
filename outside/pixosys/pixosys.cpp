// The image objects of the Pixosys stand-in: one zero-filled block of
// pixels a image, rows packed, and a table of row pointers into it.
#include "outside/pixosys/pixosys.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace pixosys {

namespace {

struct LayoutInfo {
    Layout layout;
    int bits;
    int r, g, b, a;  // byte offsets; a -1 when the layout has no alpha
    enum Kind { Byte, Word, Float } kind;
};

constexpr LayoutInfo kLayouts[] = {
    {Layout::Bgra8, 32, 2, 1, 0, 3, LayoutInfo::Byte},
    {Layout::Rgba8, 32, 0, 1, 2, 3, LayoutInfo::Byte},
    {Layout::Bgra16, 64, 4, 2, 0, 6, LayoutInfo::Word},
    {Layout::Rgba16, 64, 0, 2, 4, 6, LayoutInfo::Word},
    {Layout::BgraFloat, 128, 8, 4, 0, 12, LayoutInfo::Float},
    {Layout::RgbaFloat, 128, 0, 4, 8, 12, LayoutInfo::Float},
    {Layout::Rgb8, 24, 0, 1, 2, -1, LayoutInfo::Byte},
};

const LayoutInfo* InfoOf(Layout layout)
{
    for (const LayoutInfo& info : kLayouts)
        if (info.layout == layout) return &info;
    return nullptr;
}

uint32_t ToWord(float f)
{
    float v = std::clamp(f, 0.0f, 1.0f) * 65535.0f + 0.5f;
    return static_cast<uint32_t>(v);
}

}  // namespace

Image* MakeImage(Layout layout, int width, int height)
{
    const LayoutInfo* info = InfoOf(layout);
    if (!info || width < 1 || height < 1) return nullptr;
    auto* image = new Image;
    image->layout = layout;
    image->width = width;
    image->height = height;
    image->bitsPerPixel = info->bits;
    image->offsetR = info->r;
    image->offsetG = info->g;
    image->offsetB = info->b;
    image->offsetA = info->a;
    image->pixelStride = info->bits / 8;
    const size_t rowBytes = size_t(width) * size_t(image->pixelStride);
    image->pixels_.assign(rowBytes * size_t(height), 0);
    image->rowTable_.resize(size_t(height));
    for (int y = 0; y < height; ++y) image->rowTable_[size_t(y)] = image->pixels_.data() + rowBytes * size_t(y);
    image->rows = image->rowTable_.data();
    return image;
}

Image* NewImage(const uintptr_t* tags)
{
    Image* model = nullptr;
    Layout layout = Layout::Bgra8;
    bool layoutGiven = false;
    long width = 0, height = 0;
    for (const uintptr_t* t = tags; t && t[0] != TAG_END; t += 2) {
        switch (t[0]) {
        case TAG_TEMPLATE: model = reinterpret_cast<Image*>(t[1]); break;
        case TAG_WIDTH: width = long(t[1]); break;
        case TAG_HEIGHT: height = long(t[1]); break;
        case TAG_CHANNEL:
            layout = static_cast<Layout>(t[1]);
            layoutGiven = true;
            break;
        default: return nullptr;  // a tag this library does not know
        }
    }
    if (model) {
        if (!layoutGiven) layout = model->layout;
        if (width == 0) width = model->width;
        if (height == 0) height = model->height;
    }
    Image* image = MakeImage(layout, int(width), int(height));
    if (image && model) {
        image->aspectX = model->aspectX;
        image->aspectY = model->aspectY;
    }
    return image;
}

void Image::Release()
{
    if (--references_ == 0) delete this;
}

void Image::ReadPixel(int x, int y, uint32_t value[4]) const
{
    const LayoutInfo& info = *InfoOf(layout);
    const uint8_t* p = Pixel(x, y);
    const int offsets[4] = {info.b, info.g, info.r, info.a};
    for (int c = 0; c < 4; ++c) {
        const int o = offsets[c];
        if (o < 0) {
            value[c] = 65535;
            continue;
        }
        switch (info.kind) {
        case LayoutInfo::Byte: value[c] = p[o] * 257u; break;
        case LayoutInfo::Word: {
            uint16_t w;
            std::memcpy(&w, p + o, 2);
            value[c] = w;
            break;
        }
        case LayoutInfo::Float: {
            float f;
            std::memcpy(&f, p + o, 4);
            value[c] = ToWord(f);
            break;
        }
        }
    }
}

void Image::WritePixel(int x, int y, const uint32_t value[4])
{
    const LayoutInfo& info = *InfoOf(layout);
    uint8_t* p = Pixel(x, y);
    const int offsets[4] = {info.b, info.g, info.r, info.a};
    for (int c = 0; c < 4; ++c) {
        const int o = offsets[c];
        if (o < 0) continue;
        const uint32_t v = std::min<uint32_t>(value[c], 65535);
        switch (info.kind) {
        case LayoutInfo::Byte: p[o] = uint8_t(v >> 8); break;
        case LayoutInfo::Word: {
            const uint16_t w = uint16_t(v);
            std::memcpy(p + o, &w, 2);
            break;
        }
        case LayoutInfo::Float: {
            const float f = float(v) / 65535.0f;
            std::memcpy(p + o, &f, 4);
            break;
        }
        }
    }
}

void Image::ReadPixelFloat(int x, int y, float value[4]) const
{
    const LayoutInfo& info = *InfoOf(layout);
    const uint8_t* p = Pixel(x, y);
    const int offsets[4] = {info.b, info.g, info.r, info.a};
    for (int c = 0; c < 4; ++c) {
        const int o = offsets[c];
        if (o < 0) {
            value[c] = 1.0f;
            continue;
        }
        switch (info.kind) {
        case LayoutInfo::Byte: value[c] = float(p[o]) / 255.0f; break;
        case LayoutInfo::Word: {
            uint16_t w;
            std::memcpy(&w, p + o, 2);
            value[c] = float(w) / 65535.0f;
            break;
        }
        case LayoutInfo::Float: std::memcpy(&value[c], p + o, 4); break;
        }
    }
}

void Image::WritePixelFloat(int x, int y, const float value[4])
{
    const LayoutInfo& info = *InfoOf(layout);
    uint8_t* p = Pixel(x, y);
    const int offsets[4] = {info.b, info.g, info.r, info.a};
    for (int c = 0; c < 4; ++c) {
        const int o = offsets[c];
        if (o < 0) continue;
        switch (info.kind) {
        case LayoutInfo::Byte: p[o] = uint8_t(std::clamp(value[c], 0.0f, 1.0f) * 255.0f + 0.5f); break;
        case LayoutInfo::Word: {
            const uint16_t w = uint16_t(ToWord(value[c]));
            std::memcpy(p + o, &w, 2);
            break;
        }
        case LayoutInfo::Float: std::memcpy(p + o, &value[c], 4); break;
        }
    }
}

Image* Image::CropOfImage(Image* source, int x, int y, int width, int height)
{
    if (!source) return nullptr;
    Image* image = MakeImage(source->layout, width, height);
    if (!image) return nullptr;
    image->aspectX = source->aspectX;
    image->aspectY = source->aspectY;
    const int left = std::max(x, 0), right = std::min(x + width, source->width);
    const int top = std::max(y, 0), bottom = std::min(y + height, source->height);
    for (int sy = top; sy < bottom; ++sy)
        if (right > left)
            std::memcpy(image->Pixel(left - x, sy - y), source->Pixel(left, sy),
                        size_t(right - left) * size_t(source->pixelStride));
    return image;
}

void Image::DoMultiProcess(ItemFunction item, void* argument, int count)
{
    if (count <= 0) return;
    const int threads = std::clamp(int(std::thread::hardware_concurrency()), 1, std::min(count, 16));
    std::atomic<int> next{0};
    auto work = [&] {
        for (int i = next++; i < count; i = next++) item(this, argument, i);
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
}

}  // namespace pixosys

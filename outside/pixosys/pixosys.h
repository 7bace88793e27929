// The image objects of the outside image library Pixosys, as far as the HD
// engine uses them: images of a few pixel layouts with their geometry, row
// table and pixel aspect, reference counts, an abort check, the integer and
// float pixel readers and writers, NewImage by tag list, CropOfImage and
// DoMultiProcess. The tag and layout numbers are this layer's own ids.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace pixosys {

// NewImage's tag list: (tag, value) pairs, ended by TAG_END.
enum : uintptr_t {
    TAG_END = 0,
    TAG_TEMPLATE = 0x10000000,  // an Image*: layout and aspects come from it
    TAG_WIDTH = 0x10000002,
    TAG_HEIGHT = 0x10000003,
    TAG_CHANNEL = 0x10000005,   // a Layout
};

// Pixel layouts: bits a pixel and the byte offsets of R, G, B, A.
enum class Layout : uint32_t {
    Bgra8 = 1,      // 32 bits: B 0, G 1, R 2, A 3
    Rgba8 = 2,      // 32 bits: R 0, G 1, B 2, A 3
    Bgra16 = 3,     // 64 bits: B 0, G 2, R 4, A 6
    Rgba16 = 4,     // 64 bits: R 0, G 2, B 4, A 6
    BgraFloat = 5,  // 128 bits: B 0, G 4, R 8, A 12; 0.0 ... 1.0
    RgbaFloat = 6,  // 128 bits: R 0, G 4, B 8, A 12
    Rgb8 = 7,       // 24 bits: R 0, G 1, B 2, no alpha (reads as full)
};

class Image;
using ItemFunction = void (*)(Image* image, void* argument, int index);

class Image {
public:
    int width = 0;
    int height = 0;
    int bitsPerPixel = 0;
    int offsetR = 0, offsetG = 0, offsetB = 0, offsetA = 0;  // -1: no alpha
    int pixelStride = 0;                                     // bytes
    uint8_t** rows = nullptr;                                // one pointer a line
    double aspectX = 1.0;                                    // horizontal pixel aspect
    double aspectY = 1.0;                                    // vertical pixel aspect
    Layout layout = Layout::Bgra8;

    void AddReference() { ++references_; }
    // Drops a reference; the last one frees the image.
    void Release();
    // True once RequestAbort was called: long work over the image stops.
    bool CheckAbort() const { return aborted_.load(); }
    void RequestAbort() { aborted_ = true; }

    // Four 16-bit values (blue, green, red, alpha) in 32-bit words; 8-bit
    // channels widen by 257, float ones scale by 65535 (clamped).
    void ReadPixel(int x, int y, uint32_t value[4]) const;
    void WritePixel(int x, int y, const uint32_t value[4]);
    // Four floats 0.0 ... 1.0 in the same order.
    void ReadPixelFloat(int x, int y, float value[4]) const;
    void WritePixelFloat(int x, int y, const float value[4]);

    // A new image of width x height cut from 'source' at (x, y); parts
    // outside the source (negative offsets, past its end) are zero.
    static Image* CropOfImage(Image* source, int x, int y, int width, int height);
    // Sets every pixel to one value (blue, green, red, alpha; 16 bits each,
    // as WritePixel takes them).
    void Fill(const uint32_t value[4]);
    // A new image of width x height cut from this one at (x, y), as
    // CropOfImage; none when the size is below 1.
    Image* ImageCrop(int x, int y, int width, int height);
    // A new image of one field: lines field, field + 2, ... (field 0 or 1).
    Image* CopyField(int field);
    // A new image resampled to width x height. Filter 2 is the smooth
    // (bicubic) filter; quality 1 ... 100; none for a size below 1.
    Image* ResizeOfImage(int width, int height, int filter, int quality);
    // Moves every line down by one (the top line repeats), so the field
    // that came first comes second.
    void ReverseFieldDominance();
    // Runs item(this, argument, i) for every i below count, spread over the
    // host's processors; returns when all have run.
    void DoMultiProcess(ItemFunction item, void* argument, int count);

private:
    friend Image* NewImage(const uintptr_t* tags);
    friend Image* MakeImage(Layout layout, int width, int height);
    Image() = default;
    uint8_t* Pixel(int x, int y) const { return rows[y] + x * pixelStride; }
    std::vector<uint8_t> pixels_;
    std::vector<uint8_t*> rowTable_;
    std::atomic<int> references_{1};
    std::atomic<bool> aborted_{false};
};

// A zero-filled image; none for an unknown layout or a size below 1.
Image* NewImage(const uintptr_t* tags);
// Shorthand of NewImage with the channel, width and height tags.
Image* MakeImage(Layout layout, int width, int height);

}  // namespace pixosys

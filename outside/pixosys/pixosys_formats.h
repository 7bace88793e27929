// What the image-file formats share: a bounded byte writer into the
// caller's memory file, a bounded big/little-endian reader, BGRA row access
// to any image, and each format's writer and reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "outside/pixosys/pixosys.h"

namespace pixosys::formats {

// Writes into a fixed span; once a write does not fit, every later write is
// dropped and Ok() is false, so a writer checks once at its end.
class ByteSink {
public:
    ByteSink(uint8_t* data, size_t capacity) : data_(data), capacity_(capacity) {}
    bool Ok() const { return ok_; }
    size_t Length() const { return length_; }

    // A span of n bytes to fill directly; null (and not Ok) when it does not fit.
    uint8_t* Reserve(size_t n)
    {
        if (!ok_ || n > capacity_ - length_) {
            ok_ = false;
            return nullptr;
        }
        uint8_t* p = data_ + length_;
        length_ += n;
        return p;
    }
    void Bytes(const void* p, size_t n)
    {
        if (uint8_t* d = Reserve(n)) std::memcpy(d, p, n);
    }
    void Zeros(size_t n)
    {
        if (uint8_t* d = Reserve(n)) std::memset(d, 0, n);
    }
    void U8(uint32_t v) { Le(v, 1); }
    void Le16(uint32_t v) { Le(v, 2); }
    void Le32(uint32_t v) { Le(v, 4); }
    void Be16(uint32_t v) { Be(v, 2); }
    void Be32(uint32_t v) { Be(v, 4); }
    // Patches a big- or little-endian word already written at 'at'.
    void PatchBe32(size_t at, uint32_t v);
    void PatchLe32(size_t at, uint32_t v);

private:
    void Le(uint32_t v, int n)
    {
        if (uint8_t* d = Reserve(size_t(n)))
            for (int i = 0; i < n; ++i) d[i] = uint8_t(v >> (8 * i));
    }
    void Be(uint32_t v, int n)
    {
        if (uint8_t* d = Reserve(size_t(n)))
            for (int i = 0; i < n; ++i) d[i] = uint8_t(v >> (8 * (n - 1 - i)));
    }
    uint8_t* data_;
    size_t capacity_;
    size_t length_ = 0;
    bool ok_ = true;
};

// Reads from a span; past its end every read gives 0 and Ok() turns false.
class ByteSource {
public:
    ByteSource(const uint8_t* data, size_t length) : data_(data), length_(length) {}
    bool Ok() const { return ok_; }
    size_t Position() const { return position_; }
    size_t Left() const { return length_ - position_; }
    void Seek(size_t at)
    {
        if (at > length_) ok_ = false;
        else position_ = at;
    }
    // n bytes in place; null (and not Ok) when fewer are left.
    const uint8_t* Take(size_t n)
    {
        if (!ok_ || n > length_ - position_) {
            ok_ = false;
            return nullptr;
        }
        const uint8_t* p = data_ + position_;
        position_ += n;
        return p;
    }
    uint32_t U8() { return Le(1); }
    uint32_t Le16() { return Le(2); }
    uint32_t Le32() { return Le(4); }
    uint32_t Be16() { return Be(2); }
    uint32_t Be32() { return Be(4); }

private:
    uint32_t Le(int n)
    {
        const uint8_t* p = Take(size_t(n));
        uint32_t v = 0;
        if (p)
            for (int i = 0; i < n; ++i) v |= uint32_t(p[i]) << (8 * i);
        return v;
    }
    uint32_t Be(int n)
    {
        const uint8_t* p = Take(size_t(n));
        uint32_t v = 0;
        if (p)
            for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
        return v;
    }
    const uint8_t* data_;
    size_t length_;
    size_t position_ = 0;
    bool ok_ = true;
};

// One row of any image as B, G, R, A bytes (alpha 255 where it has none).
void ReadRowBgra(const Image& image, int y, uint8_t* bgra);
// A new Bgra8 image for a reader, with the preferred pixel aspect; none
// for a size below 1 or above what a frame file can sensibly hold.
Image* NewReadImage(uint32_t width, uint32_t height);
// Row y of a Bgra8 image.
inline uint8_t* RowBgra(Image* image, int y) { return image->rows[y]; }

// The writers: the file's uncompressed form, with the alpha channel when
// 'alpha'. False when the file does not fit the sink.
bool WriteTga(const Image& image, bool alpha, ByteSink& out);
bool WriteBmp(const Image& image, bool alpha, ByteSink& out);
bool WriteIff(const Image& image, bool alpha, ByteSink& out);
bool WritePic(const Image& image, bool alpha, ByteSink& out);
bool WriteRas(const Image& image, bool alpha, ByteSink& out);
bool WriteRla(const Image& image, bool alpha, ByteSink& out);
bool WriteSgi(const Image& image, bool alpha, ByteSink& out);
bool WriteTif(const Image& image, bool alpha, ByteSink& out);
bool WriteVpb(const Image& image, bool alpha, ByteSink& out);

// The readers: a new Bgra8 image, or none for bytes that are not a
// readable file of the format.
Image* ReadTga(const uint8_t* data, size_t length);
Image* ReadBmp(const uint8_t* data, size_t length);
Image* ReadIff(const uint8_t* data, size_t length);
Image* ReadPic(const uint8_t* data, size_t length);
Image* ReadRas(const uint8_t* data, size_t length);
Image* ReadRla(const uint8_t* data, size_t length);
Image* ReadSgi(const uint8_t* data, size_t length);
Image* ReadTif(const uint8_t* data, size_t length);
Image* ReadVpb(const uint8_t* data, size_t length);

}  // namespace pixosys::formats

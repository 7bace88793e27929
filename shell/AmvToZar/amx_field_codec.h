// The Amx field codec: decoding a 768-pixel-wide motion-JPEG field of an
// Amx file (entropy-coded data only, read as 16-bit little-endian words)
// into 720-wide planes, and encoding such planes again as a self-contained
// baseline JPEG field of a KIV media file, with the rate control that
// picks the quality. Each conversion worker keeps its own codec objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

namespace amx {

// A decoding or encoding failure; the worker turns each into its result.
class CJpegError : public std::runtime_error {
public:
    enum Kind { Decoding, Encoding };
    CJpegError(Kind kind, const char* what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

inline constexpr int kWidth = 720;
inline constexpr int kSourceWidth = 768;
inline constexpr size_t kEncodeBufferBytes = 1658880;

// A field's samples: Y 720 a line, Cb and Cr 360 a line.
struct Planes {
    int lines = 0;
    std::vector<double> y, cb, cr;
    // 'lines' lines of black (Y 16, Cb and Cr 128).
    void Reset(int lineCount);
};

// The quantisation tables (natural order) a field's table index selects,
// and those of an encoding quality (0 coarsest, 31 finest).
void DecoderTables(uint8_t index, uint8_t luma[64], uint8_t chroma[64]);
void EncoderTables(int quality, uint8_t luma[64], uint8_t chroma[64]);

// The float 8 x 8 transforms (factored), on natural-order blocks of true
// coefficients.
void ForwardTransform(const double in[64], double out[64]);
void InverseTransform(const double in[64], double out[64]);

// A baseline Huffman coder of the standard's tables (luminance when
// 'chroma' is false); 'emit' receives each code or value as (bits, count).
class BlockCoder {
public:
    using Emit = std::function<void(uint32_t bits, int count)>;
    explicit BlockCoder(Emit emit);
    // One quantised block (natural order); 'predictor' is the component's DC.
    void Encode(const int16_t block[64], bool chroma, int* predictor);

private:
    Emit emit_;
};

class FieldDecoder {
public:
    FieldDecoder();
    // Decodes the field into 'out': 525 lines (is625 false) fill 248 lines,
    // the 240 decoded ones from the top and black below; 625 lines fill 288.
    void Decode(const uint8_t* data, size_t bytes, bool is625, uint8_t tableIndex, Planes* out);

private:
    struct Table {
        uint16_t lookup[65536];  // code of up to 16 bits, left-aligned -> (length << 8) | symbol, 0 none
    };
    std::vector<Table> tables_;  // luma DC, chroma DC, luma AC, chroma AC
};

class FieldEncoder {
public:
    // The field (720 wide, 248 or 288 lines) as a JPEG field at 'quality',
    // padded with FF bytes to whole 512-byte sectors; its size in bytes.
    size_t Encode(const Planes& in, bool is625, int quality, std::vector<uint8_t>* out);
    // The same in two steps, for the rate control's attempts on one field:
    // Prepare transforms the field once, Encode quantises and codes the
    // prepared field at each quality.
    void Prepare(const Planes& in, bool is625);
    size_t Encode(int quality, std::vector<uint8_t>* out);

private:
    bool is625_ = false;
    std::vector<double> coefficients_;  // the prepared field's blocks, in coding order, transform-scaled
};

// The rate control's limits of a target T: H = T (100 + upper) / 100 and
// Lo = T (100 - lower) / 100, both rounded half up.
struct RateLimits {
    int target, high, low;
};
RateLimits LimitsOf(int target, int upperPercent, int lowerPercent);

// Picks the quality: 'encode' encodes at a quality and gives the size in
// sectors. 'correction' is the worker's running correction. The accepted
// quality; CJpegError (Encoding) when no size is accepted.
int ControlRate(const RateLimits& limits, int sourceSectors, int* correction, const std::function<int(int)>& encode);

}  // namespace amx

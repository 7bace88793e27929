// The Amx field codec. An Amx field is baseline JPEG without markers or
// byte stuffing: the entropy-coded data of 4:2:2 minimum coded units (two
// luminance blocks, a Cb and a Cr block), 48 to a strip of 8 lines, read as
// 16-bit little-endian words whose bits are taken from the top down. The
// Huffman tables are the standard's; the quantisation tables are the
// standard's scaled by the field's table index. The encoder writes the
// board's field: the 607-byte JFIF header, 45 units to a strip of a
// 720-wide field, EOI and FF padding to whole sectors.
#include "shell/AmvToZar/amx_field_codec.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "shell/common/jpeg_tables.h"

namespace amx {

namespace {

using kivjpeg::HuffmanSpec;

constexpr int kSector = 512;

// The factored 8-point transform's constants, computed once from
// pi = acos(-1): cos(pi/4), 0.5 / cos(pi/8) and 0.5 / cos(3pi/8), and what
// follows from them. Its outputs are the true coefficients times
// 8 s(u) s(v), s(0) = 1, s(k) = sqrt 2 cos(k pi / 16): the quantiser and
// the dequantiser take those factors with their tables.
struct TransformConstants {
    double c4, k1, k3;     // cos(pi/4), 0.5 / cos(pi/8), 0.5 / cos(3pi/8)
    double r6;             // cos(3pi/8) = (k3 - k1) / 2
    double c4x2, c2x2;     // 2 cos(pi/4), 2 cos(pi/8) = 1 / k1
    double k1x2, k3x2;     // 1 / cos(pi/8), 1 / cos(3pi/8)
    double scale[8];       // s(k)
    double unscale[64];    // 1 / (8 s(u) s(v)): to the true coefficients
    double prescale[64];   // s(u) s(v) / 8: from the true coefficients
    TransformConstants()
    {
        const double pi = std::acos(-1.0);
        c4 = std::cos(pi / 4);
        k1 = 0.5 / std::cos(pi / 8);
        k3 = 0.5 / std::cos(3 * pi / 8);
        r6 = (k3 - k1) / 2;
        c4x2 = 2 * c4;
        c2x2 = 1 / k1;
        k1x2 = 2 * k1;
        k3x2 = 2 * k3;
        scale[0] = 1;
        for (int k = 1; k < 8; ++k) scale[k] = std::cos(k * pi / 16) / c4;
        for (int v = 0; v < 8; ++v)
            for (int u = 0; u < 8; ++u) {
                unscale[v * 8 + u] = 1 / (8 * scale[u] * scale[v]);
                prescale[v * 8 + u] = scale[u] * scale[v] / 8;
            }
    }
};
const TransformConstants& Constants()
{
    static const TransformConstants constants;
    return constants;
}

// Two doubles side by side: the passes over columns run two columns at a
// time (SSE2 where the build has it, plain doubles elsewhere).
typedef double Pair __attribute__((vector_size(16), aligned(8)));

// One factored forward pass over 8 values 'stride' apart, in place; T is
// double or Pair (two independent passes side by side).
template <class T>
inline void ForwardPass(T* d, int stride, const TransformConstants& k)
{
    T* const p[8] = {d, d + stride, d + 2 * stride, d + 3 * stride,
                     d + 4 * stride, d + 5 * stride, d + 6 * stride, d + 7 * stride};
    const T t0 = *p[0] + *p[7], t7 = *p[0] - *p[7];
    const T t1 = *p[1] + *p[6], t6 = *p[1] - *p[6];
    const T t2 = *p[2] + *p[5], t5 = *p[2] - *p[5];
    const T t3 = *p[3] + *p[4], t4 = *p[3] - *p[4];
    // Even part.
    const T e10 = t0 + t3, e13 = t0 - t3, e11 = t1 + t2, e12 = t1 - t2;
    *p[0] = e10 + e11;
    *p[4] = e10 - e11;
    const T z1 = (e12 + e13) * k.c4;
    *p[2] = e13 + z1;
    *p[6] = e13 - z1;
    // Odd part.
    const T o10 = t4 + t5, o11 = t5 + t6, o12 = t6 + t7;
    const T z5 = (o10 - o12) * k.r6;
    const T z2 = o10 * k.k1 + z5;
    const T z4 = o12 * k.k3 + z5;
    const T z3 = o11 * k.c4;
    const T z11 = t7 + z3, z13 = t7 - z3;
    *p[5] = z13 + z2;
    *p[3] = z13 - z2;
    *p[1] = z11 + z4;
    *p[7] = z11 - z4;
}

// One factored inverse pass over 8 prescaled coefficients 'stride' apart,
// in place.
template <class T>
inline void InversePass(T* d, int stride, const TransformConstants& k)
{
    T* const p[8] = {d, d + stride, d + 2 * stride, d + 3 * stride,
                     d + 4 * stride, d + 5 * stride, d + 6 * stride, d + 7 * stride};
    // Even part.
    const T e10 = *p[0] + *p[4], e11 = *p[0] - *p[4];
    const T e13 = *p[2] + *p[6];
    const T e12 = (*p[2] - *p[6]) * k.c4x2 - e13;
    const T a0 = e10 + e13, a3 = e10 - e13, a1 = e11 + e12, a2 = e11 - e12;
    // Odd part.
    const T z13 = *p[5] + *p[3], z10 = *p[5] - *p[3];
    const T z11 = *p[1] + *p[7], z12 = *p[1] - *p[7];
    const T b7 = z11 + z13;
    const T b11 = (z11 - z13) * k.c4x2;
    const T z5 = (z10 + z12) * k.c2x2;
    const T b10 = z12 * k.k1x2 - z5;
    const T b12 = z5 - z10 * k.k3x2;
    const T b6 = b12 - b7;
    const T b5 = b11 - b6;
    const T b4 = b10 + b5;
    *p[0] = a0 + b7;
    *p[7] = a0 - b7;
    *p[1] = a1 + b6;
    *p[6] = a1 - b6;
    *p[2] = a2 + b5;
    *p[5] = a2 - b5;
    *p[4] = a3 + b4;
    *p[3] = a3 - b4;
}

void Transpose(double block[64])
{
    for (int y = 0; y < 8; ++y)
        for (int x = y + 1; x < 8; ++x) std::swap(block[y * 8 + x], block[x * 8 + y]);
}

// The two passes of a separable transform, each over the columns two at a
// time: columns, transpose, columns again (the rows), transpose back.
template <void (*PassOf)(Pair*, int, const TransformConstants&)>
void TwoPasses(double block[64])
{
    const TransformConstants& k = Constants();
    Pair* pairs = reinterpret_cast<Pair*>(block);
    for (int x = 0; x < 4; ++x) PassOf(pairs + x, 4, k);
    Transpose(block);
    for (int x = 0; x < 4; ++x) PassOf(pairs + x, 4, k);
    Transpose(block);
}

// The forward transform without its output factors (see TransformConstants).
void ScaledForward(double block[64]) { TwoPasses<ForwardPass<Pair>>(block); }

// The inverse transform of prescaled coefficients.
void ScaledInverse(double block[64]) { TwoPasses<InversePass<Pair>>(block); }

// Scales a base table by 'percent', each entry kept within 1-255.
void Scale(const uint8_t* base, long percent, uint8_t* out)
{
    for (int i = 0; i < 64; ++i) out[i] = uint8_t(std::clamp<long>((base[i] * percent + 50) / 100, 1, 255));
}

// The code (right-aligned) and length of each symbol of a table.
struct CodeTable {
    uint16_t code[256] = {};
    uint8_t length[256] = {};
    explicit CodeTable(const HuffmanSpec& spec)
    {
        uint32_t code_ = 0;
        size_t k = 0;
        for (int len = 1; len <= 16; ++len) {
            for (int n = 0; n < spec.counts[len - 1]; ++n, ++k) {
                code[spec.symbols[k]] = uint16_t(code_++);
                length[spec.symbols[k]] = uint8_t(len);
            }
            code_ <<= 1;
        }
    }
};
const CodeTable& Codes(int which)
{
    static const CodeTable tables[4] = {CodeTable(kivjpeg::kLumaDc), CodeTable(kivjpeg::kChromaDc),
                                        CodeTable(kivjpeg::kLumaAc), CodeTable(kivjpeg::kChromaAc)};
    return tables[which];
}

int SizeOf(int v)
{
    int s = 0;
    for (unsigned a = unsigned(v < 0 ? -v : v); a; a >>= 1) ++s;
    return s;
}

// Bits of a marker-less field: 16-bit little-endian words, top bit first
// (the bytes of each word swapped give the bits in reading order).
class WordBits {
public:
    WordBits(const uint8_t* data, size_t bytes) : bytes_(bytes / 2 * 2 + 4, 0xFF), total_((bytes / 2) * 16)
    {
        for (size_t i = 0; i + 1 < bytes; i += 2) {
            bytes_[i] = data[i + 1];
            bytes_[i + 1] = data[i];
        }
    }
    // The next 16 bits, left-aligned; bits past the end read as 1.
    uint32_t Peek() const
    {
        const size_t i = at_ / 8;
        const uint32_t v = uint32_t(bytes_[i]) << 16 | uint32_t(bytes_[i + 1]) << 8 | bytes_[i + 2];
        return (v >> (8 - at_ % 8)) & 0xFFFF;
    }
    void Skip(int count)
    {
        if (at_ + size_t(count) > total_) throw CJpegError(CJpegError::Decoding, "the field's data ends inside a code");
        at_ += size_t(count);
    }
    int Receive(int count)
    {
        const int v = int(Peek() >> (16 - count));
        Skip(count);
        return v;
    }

private:
    std::vector<uint8_t> bytes_;
    size_t total_;
    size_t at_ = 0;
};

int Extend(int v, int s) { return v < (1 << (s - 1)) ? v - (1 << s) + 1 : v; }

// The JPEG bit writer: bytes, a 00 after every FF, the last byte completed
// with 1-bits; running out of the buffer is an encoding error.
class JpegBits {
public:
    JpegBits(uint8_t* out, size_t capacity) : out_(out), capacity_(capacity) {}
    // The low 'count' bits (at most 16) of 'bits', top bit first.
    void Put(uint32_t bits, int count)
    {
        pending_ = pending_ << count | (bits & ((1u << count) - 1));
        filled_ += count;
        while (filled_ >= 8) {
            filled_ -= 8;
            const uint8_t byte = uint8_t(pending_ >> filled_);
            Store(byte);
            if (byte == 0xFF) Store(0x00);
        }
        pending_ &= (1u << filled_) - 1;
    }
    void Finish()
    {
        if (filled_) Put((1u << (8 - filled_)) - 1, 8 - filled_);
    }
    size_t Size() const { return size_; }

private:
    void Store(uint8_t b)
    {
        if (size_ >= capacity_) throw CJpegError(CJpegError::Encoding, "the encoded field overruns its buffer");
        out_[size_++] = b;
    }
    uint8_t* out_;
    size_t capacity_;
    size_t size_ = 0;
    uint32_t pending_ = 0;  // the bits not yet stored, right-aligned
    int filled_ = 0;
};

}  // namespace

void Planes::Reset(int lineCount)
{
    lines = lineCount;
    y.assign(size_t(kWidth) * size_t(lineCount), 16.0);
    cb.assign(size_t(kWidth / 2) * size_t(lineCount), 128.0);
    cr.assign(size_t(kWidth / 2) * size_t(lineCount), 128.0);
}

void DecoderTables(uint8_t index, uint8_t luma[64], uint8_t chroma[64])
{
    // Index 3 is the standard's table; each step is a quarter of it.
    const long percent = 25L * (long(index) + 1);
    Scale(kivjpeg::kLumaQuant, percent, luma);
    Scale(kivjpeg::kChromaQuant, percent, chroma);
}

void EncoderTables(int quality, uint8_t luma[64], uint8_t chroma[64])
{
    // From ten times the standard's table (0) down to a twentieth of it
    // (31), each step 16 % finer.
    const long percent = std::lround(1000.0 * std::pow(0.84, std::clamp(quality, 0, 31)));
    Scale(kivjpeg::kLumaQuant, percent, luma);
    Scale(kivjpeg::kChromaQuant, percent, chroma);
}

void ForwardTransform(const double in[64], double out[64])
{
    double block[64];
    std::copy(in, in + 64, block);
    ScaledForward(block);
    const double* unscale = Constants().unscale;
    for (int i = 0; i < 64; ++i) out[i] = block[i] * unscale[i];
}

void InverseTransform(const double in[64], double out[64])
{
    const double* prescale = Constants().prescale;
    for (int i = 0; i < 64; ++i) out[i] = in[i] * prescale[i];
    ScaledInverse(out);
}

namespace {

// A baseline Huffman coding of one quantised block through 'emit'.
template <class Emit>
void EncodeBlock(const int16_t block[64], bool chroma, int* predictor, Emit&& emit)
{
    const CodeTable& dc = Codes(chroma ? 1 : 0);
    const CodeTable& ac = Codes(chroma ? 3 : 2);
    auto value = [&](int v, int s) {
        if (s) emit(uint32_t(v < 0 ? v - 1 : v) & ((1u << s) - 1), s);
    };
    const int diff = block[0] - *predictor;
    *predictor = block[0];
    const int ds = SizeOf(diff);
    emit(dc.code[ds], dc.length[ds]);
    value(diff, ds);
    int run = 0;
    for (int k = 1; k < 64; ++k) {
        const int v = block[kivjpeg::kZigZag[k]];
        if (v == 0) {
            ++run;
            continue;
        }
        for (; run > 15; run -= 16) emit(ac.code[0xF0], ac.length[0xF0]);
        const int s = SizeOf(v);
        const int symbol = run << 4 | s;
        emit(ac.code[symbol], ac.length[symbol]);
        value(v, s);
        run = 0;
    }
    if (run) emit(ac.code[0x00], ac.length[0x00]);
}

}  // namespace

BlockCoder::BlockCoder(Emit emit) : emit_(std::move(emit)) {}

void BlockCoder::Encode(const int16_t block[64], bool chroma, int* predictor)
{
    EncodeBlock(block, chroma, predictor, emit_);
}

FieldDecoder::FieldDecoder() : tables_(4)
{
    const HuffmanSpec* specs[4] = {&kivjpeg::kLumaDc, &kivjpeg::kChromaDc, &kivjpeg::kLumaAc, &kivjpeg::kChromaAc};
    for (int t = 0; t < 4; ++t) {
        std::memset(tables_[size_t(t)].lookup, 0, sizeof tables_[size_t(t)].lookup);
        uint32_t code = 0;
        size_t k = 0;
        for (int len = 1; len <= 16; ++len) {
            for (int n = 0; n < specs[t]->counts[len - 1]; ++n, ++k, ++code) {
                const uint32_t first = code << (16 - len), last = (code + 1) << (16 - len);
                for (uint32_t c = first; c < last; ++c)
                    tables_[size_t(t)].lookup[c] = uint16_t(len << 8 | specs[t]->symbols[k]);
            }
            code <<= 1;
        }
    }
}

void FieldDecoder::Decode(const uint8_t* data, size_t bytes, bool is625, uint8_t tableIndex, Planes* out)
{
    uint8_t quant[2][64];
    DecoderTables(tableIndex, quant[0], quant[1]);
    // The inverse transform's input factors go with the dequantiser.
    double dequant[2][64];
    const double* prescale = Constants().prescale;
    for (int t = 0; t < 2; ++t)
        for (int i = 0; i < 64; ++i) dequant[t][i] = quant[t][i] * prescale[i];
    const int strips = is625 ? 36 : 30;
    const int lumaStart = is625 ? 26 : 16;
    out->Reset(is625 ? 288 : 248);
    WordBits bits(data, bytes);
    auto decode = [&](const Table& t) {
        const uint16_t entry = t.lookup[bits.Peek()];
        if (!entry) throw CJpegError(CJpegError::Decoding, "no code of 16 bits or fewer");
        bits.Skip(entry >> 8);
        return int(entry & 0xFF);
    };
    int predictor[3] = {0, 0, 0};
    double coefficients[64];
    for (int strip = 0; strip < strips; ++strip) {
        for (int unit = 0; unit < kSourceWidth / 16; ++unit) {
            for (int b = 0; b < 4; ++b) {
                const int component = b < 2 ? 0 : b - 1;
                const bool chroma = component > 0;
                const int size = decode(tables_[chroma ? 1 : 0]);
                if (size > 11) throw CJpegError(CJpegError::Decoding, "a DC difference of more than 11 bits");
                predictor[component] += size ? Extend(bits.Receive(size), size) : 0;
                std::fill(std::begin(coefficients), std::end(coefficients), 0.0);
                coefficients[0] = double(predictor[component]) * dequant[chroma][0];
                bool dcOnly = true;
                for (int k = 1; k < 64;) {
                    const int rs = decode(tables_[chroma ? 3 : 2]);
                    const int run = rs >> 4, s = rs & 15;
                    if (s == 0) {
                        if (run != 15) break;
                        // Sixteen zeros stand before a coefficient: a run
                        // that leaves no place for it is a damaged block.
                        k += 16;
                        if (k > 63) throw CJpegError(CJpegError::Decoding, "a run of zeros past position 63");
                        continue;
                    }
                    k += run;
                    if (k > 63) throw CJpegError(CJpegError::Decoding, "a coefficient past position 63");
                    const int natural = kivjpeg::kZigZag[k];
                    coefficients[natural] = double(Extend(bits.Receive(s), s)) * dequant[chroma][natural];
                    dcOnly = false;
                    ++k;
                }
                // Where the block lands in the 720-wide planes: its columns
                // from 'first' to 'last' (exclusive), none when it lies
                // outside them.
                const int sourceX = chroma ? unit * 8 : unit * 16 + b * 8;
                const int start = chroma ? lumaStart / 2 : lumaStart;
                const int width = chroma ? kWidth / 2 : kWidth;
                const int first = std::max(0, start - sourceX), last = std::min(8, start + width - sourceX);
                if (first >= last) continue;
                // A block of its DC alone transforms to that value in every
                // sample: the transform's passes add and subtract zeros.
                if (!dcOnly) ScaledInverse(coefficients);
                std::vector<double>& plane = component == 0 ? out->y : component == 1 ? out->cb : out->cr;
                for (int y = 0; y < 8; ++y) {
                    double* row = &plane[size_t(strip * 8 + y) * size_t(width) + size_t(sourceX - start)];
                    const double* samples = dcOnly ? coefficients : coefficients + y * 8;
                    for (int x = first; x < last; ++x)
                        row[x] = std::min(std::max(samples[dcOnly ? 0 : x] + 128.0, 0.0), 255.0);
                }
            }
        }
    }
}

void FieldEncoder::Prepare(const Planes& in, bool is625)
{
    is625_ = is625;
    const int strips = is625 ? 36 : 31;
    coefficients_.resize(size_t(strips) * (kWidth / 16) * 4 * 64);
    double* block = coefficients_.data();
    for (int strip = 0; strip < strips; ++strip) {
        for (int unit = 0; unit < kWidth / 16; ++unit) {
            for (int b = 0; b < 4; ++b, block += 64) {
                const int component = b < 2 ? 0 : b - 1;
                const bool chroma = component > 0;
                const int x0 = chroma ? unit * 8 : unit * 16 + b * 8;
                const int width = chroma ? kWidth / 2 : kWidth;
                const std::vector<double>& plane = component == 0 ? in.y : component == 1 ? in.cb : in.cr;
                for (int y = 0; y < 8; ++y) {
                    const int line = std::min(strip * 8 + y, in.lines - 1);
                    const double* row = &plane[size_t(line) * size_t(width) + size_t(x0)];
                    for (int x = 0; x < 8; ++x) block[y * 8 + x] = row[x] - 128.0;
                }
                ScaledForward(block);
            }
        }
    }
}

size_t FieldEncoder::Encode(const Planes& in, bool is625, int quality, std::vector<uint8_t>* out)
{
    Prepare(in, is625);
    return Encode(quality, out);
}

size_t FieldEncoder::Encode(int quality, std::vector<uint8_t>* out)
{
    if (coefficients_.empty()) throw CJpegError(CJpegError::Encoding, "no field was prepared for encoding");
    uint8_t quant[2][64];
    EncoderTables(quality, quant[0], quant[1]);
    uint8_t dqt[kivjpeg::kDqtBytes];
    kivjpeg::WriteDqtSegment(dqt, quant[0], quant[1]);
    // The transform's output factors go with the quantiser's divisors.
    alignas(16) double divide[2][64];
    const double* unscale = Constants().unscale;
    for (int t = 0; t < 2; ++t)
        for (int i = 0; i < 64; ++i) divide[t][i] = unscale[i] / quant[t][i];
    out->resize(kEncodeBufferBytes);
    kivjpeg::WriteJfifHeader(out->data(), dqt, is625_);
    JpegBits bits(out->data() + kivjpeg::kJfifHeaderBytes, kEncodeBufferBytes - kivjpeg::kJfifHeaderBytes);
    const auto emit = [&bits](uint32_t b, int count) { bits.Put(b, count); };
    int predictor[3] = {0, 0, 0};
    int16_t block[64];
    const double* coefficients = coefficients_.data();
    const size_t blocks = coefficients_.size() / 64;
    for (size_t n = 0; n < blocks; ++n, coefficients += 64) {
        const int b = int(n % 4);
        const int component = b < 2 ? 0 : b - 1;
        const bool chroma = component > 0;
        const Pair* c = reinterpret_cast<const Pair*>(coefficients);
        const Pair* d = reinterpret_cast<const Pair*>(divide[chroma]);
        for (int i = 0; i < 32; ++i) {
            const Pair v = c[i] * d[i];
            for (int h = 0; h < 2; ++h) {
                // Most coefficients quantise to 0: a magnitude under 0.5
                // has an exponent under that of 0.5 (read from its bits,
                // no floating-point comparison), and needs no rounding.
                const double value = v[h];
                uint64_t bits;
                std::memcpy(&bits, &value, sizeof bits);
                block[2 * i + h] = ((bits >> 52) & 0x7FF) < 0x3FE
                                       ? 0
                                       : int16_t(std::clamp(std::lround(v[h]), -1023L, 1023L));
            }
        }
        EncodeBlock(block, chroma, &predictor[component], emit);
    }
    bits.Finish();
    size_t size = kivjpeg::kJfifHeaderBytes + bits.Size();
    // EOI, then FF up to the next sector boundary, at least two of them.
    size_t end = (size + 2 + 2 + kSector - 1) / kSector * kSector;
    if (end > kEncodeBufferBytes) throw CJpegError(CJpegError::Encoding, "the encoded field overruns its buffer");
    (*out)[size++] = 0xFF;
    (*out)[size++] = 0xD9;
    std::fill(out->begin() + long(size), out->begin() + long(end), uint8_t(0xFF));
    out->resize(end);
    return end;
}

RateLimits LimitsOf(int target, int upperPercent, int lowerPercent)
{
    auto roundHalfUp = [](int numerator) { return (numerator + 50) / 100; };
    return {target, roundHalfUp(target * (100 + upperPercent)), roundHalfUp(target * (100 - lowerPercent))};
}

int ControlRate(const RateLimits& limits, int sourceSectors, int* correction, const std::function<int(int)>& encode)
{
    const int t = limits.target;
    for (int i = 0; i < 52; ++i) {
        const int q = std::clamp(i < 10 ? *correction - (sourceSectors - t) / 5 + 31 : i - 10, 0, 31);
        const int s = encode(q);
        if (!((q == 31 && s < t) || (q == 0 && s > t))) {
            const int d = s - t > 0 ? s - t + 4 : s - t;
            *correction += int(std::trunc(std::max(0.25, 0.75 - 0.05 * i) * double(d / -5)));
        }
        if (q == 0 && s > limits.high) break;
        if ((q == 31 && s < limits.low) || (limits.low <= s && s <= limits.high) || std::abs(s - t) < 10) return q;
    }
    throw CJpegError(CJpegError::Encoding, "no quality gives a field near its target size");
}

}  // namespace amx

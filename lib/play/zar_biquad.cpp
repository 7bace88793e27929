// One equaliser section: design, quantisation and magnitude response.
//
// The constants are the DSP's: its rounding, its word range and the
// frequency grid of 1024 steps from 100 Hz at 44.1 kHz. The design keeps
// the analog prototype's numerator (c0, c1, c2), K and Q, since the
// response is drawn from them rather than from the quantised words.

#include "zar_biquad.h"

#include <cmath>

#include "platform/win32/win32.h"

namespace {

constexpr double kPi = 3.14159265359;
constexpr double kDbPerStep = 0.09448818897637795;  // 12/127
constexpr double kFrequencyRatio = 1.00527864112;
constexpr double kLowestFrequency = 0.0022675736961451248;  // 100 Hz at 44.1 kHz
constexpr double kOneOver255 = 0.00392156862745098;
constexpr double kShelfQ = 0.7071;
constexpr double kOneOverShelfQ = 1.4142271248762552;
constexpr double kRounding = 0.49999999999;
constexpr double kLogFloor = 2.0833333333333333e-05;  // 1/48000

constexpr int32_t kUnityStep = 128;

// Rounded half away from zero, then held inside the word range.
int32_t QuantiseWord(double coefficient, double scale)
{
    double product = coefficient * scale;
    product = coefficient > 0 ? product + kRounding : product - kRounding;
    product = std::trunc(product);
    if (coefficient > 0) return product > CBiquad::kWordMax ? CBiquad::kWordMax : int32_t(product);
    return product < CBiquad::kWordMin ? CBiquad::kWordMin : int32_t(product);
}

}  // namespace

CBiquad::CBiquad()
{
    Design(ZAR_EQ_SECTION_PARAMS{ZAR_EQ_FLAT, kUnityStep, 512, 128, 0, 0, 0});
}

int CBiquad::Design(const ZAR_EQ_SECTION_PARAMS& params)
{
    const int32_t type = params.Type;
    if (type < ZAR_EQ_FLAT || type > ZAR_EQ_HIGH_SHELF) return 0;
    if (params.GainStep < 0 || params.GainStep > 255) return 0;
    if (type != ZAR_EQ_FLAT && (params.FrequencyStep < 0 || params.FrequencyStep > 1023 || params.WidthStep < 0 ||
                                params.WidthStep > 255))
        return 0;
    m_params = params;
    m_a = std::pow(10.0, (params.GainStep - kUnityStep) * kDbPerStep * 0.05);
    // Steps next to unity are too small to design well in the DSP's words:
    // such a section is a plain gain, as a flat one is.
    const bool plainGain = type == ZAR_EQ_FLAT || (params.GainStep >= 127 && params.GainStep <= 129);
    if (type != ZAR_EQ_FLAT) {
        const double r = std::pow(kFrequencyRatio, params.FrequencyStep) * kLowestFrequency;
        m_f = type == ZAR_EQ_PEAKING ? r : type == ZAR_EQ_LOW_SHELF ? r / 2 : r / 2 + 0.25;
        if (type == ZAR_EQ_PEAKING) {
            const double w = params.WidthStep * kOneOver255;
            m_q = w * w * w * 20 + 0.1;
        } else {
            m_q = kShelfQ;
        }
        m_k = std::tan(kPi * m_f);
        const double k2 = m_k * m_k;
        if (type == ZAR_EQ_PEAKING) {
            m_c0 = 1, m_c1 = m_k * m_a / m_q, m_c2 = k2;
        } else if (type == ZAR_EQ_LOW_SHELF) {
            m_c0 = 1, m_c1 = std::sqrt(m_a) * m_k * kOneOverShelfQ, m_c2 = m_a * k2;
        } else {
            m_c0 = m_a, m_c1 = std::sqrt(m_a) * m_k * kOneOverShelfQ, m_c2 = k2;
        }
    }
    if (plainGain) {
        m_b0 = m_a, m_b1 = m_b2 = m_a1 = m_a2 = 0;
    } else {
        const double k2 = m_k * m_k;
        const double norm = 1 / (m_k / m_q + k2 + 1);
        m_b0 = (m_c2 + m_c0 + m_c1) * norm;
        m_b1 = 2 * (m_c2 - m_c0) * norm;
        m_b2 = (m_c0 - m_c1 + m_c2) * norm;
        // The feedback terms carry the sign the DSP adds them with.
        m_a1 = 2 * (1 - k2) * norm;
        m_a2 = -(k2 + 1 - m_k / m_q) * norm;
    }
    const double coefficients[ZAR_EQ_WORDS] = {m_b0, m_b1, m_b2, m_a1, m_a2};
    QuantiseCoefficients(coefficients, m_words);
    return 1;
}

void CBiquad::QuantiseCoefficients(const double coefficients[ZAR_EQ_WORDS], int32_t words[ZAR_EQ_WORDS])
{
    static constexpr double kScale[ZAR_EQ_WORDS] = {32768, 65536, 32768, 65536, 65536};
    for (uint32_t i = 0; i < ZAR_EQ_WORDS; ++i) words[i] = QuantiseWord(coefficients[i], kScale[i]);
    int32_t& a1 = words[ZAR_EQ_A1];
    if (a1 >= kA1Pull)
        a1 -= 8;
    else if (a1 <= -kA1Pull)
        a1 += 8;
}

void CBiquad::GetParams(ZAR_EQ_SECTION_PARAMS* out) const
{
    *out = m_params;
    out->GainDb = 20 * std::log10(m_a);
    out->Frequency = m_f;
    out->Quality = m_q;
}

double CBiquad::MagnitudeAt(double k) const
{
    const double k2 = k * k;
    const double n1 = m_c2 - m_c0 * k2, n2 = m_c1 * k;
    const double d1 = m_k * m_k - k2, d2 = m_k * k / m_q;
    return std::sqrt((n1 * n1 + n2 * n2) / (d1 * d1 + d2 * d2));
}

int CBiquad::GetResponse(uint32_t mode, uint32_t count, double* out, double start) const
{
    if (mode != ZAR_EQ_RESPONSE_LINEAR && mode != ZAR_EQ_RESPONSE_LOG) return 0;
    // Two points at least: the steps divide the range by count - 1.
    if (count < 2) return 0;
    const uint64_t bytes = uint64_t(count) * sizeof(double);
    if (!out || bytes > UINT32_MAX || IsBadWritePtr(out, UINT_PTR(bytes))) return 0;
    if (m_params.Type < ZAR_EQ_FLAT || m_params.Type > ZAR_EQ_HIGH_SHELF) return 0;
    if (m_params.Type == ZAR_EQ_FLAT) {
        for (uint32_t i = 0; i < count; ++i) out[i] = m_a;
        return 1;
    }
    const double last = double(count - 1);
    if (mode == ZAR_EQ_RESPONSE_LINEAR) {
        const double step = (kPi / 2) / last;
        for (uint32_t i = 0; i < count; ++i) out[i] = MagnitudeAt(std::tan(i * step));
        return 1;
    }
    if (!(start > kLogFloor)) start = kLogFloor;
    const double ratio = 0.5 / start;
    for (uint32_t i = 0; i < count; ++i) {
        const double frequency = start * std::pow(ratio, i / last);
        out[i] = MagnitudeAt(std::tan(kPi * frequency));
    }
    return 1;
}

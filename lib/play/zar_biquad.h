// One equaliser section of a board track: a second-order filter designed on
// the host by the bilinear transform from a small block of integer steps
// (type, gain, frequency, width), quantised into the five fixed-point
// words the board's DSP takes, and able to report its magnitude response
// for drawing an equaliser curve.
#pragma once

#include <cstddef>
#include <cstdint>

// The caller's section block. The three doubles are written by GetParams
// and ignored on input.
struct ZAR_EQ_SECTION_PARAMS {
    int32_t Type;           // ZAR_EQ_FLAT ... ZAR_EQ_HIGH_SHELF
    int32_t GainStep;       // 0-255, 128 is 0 dB, a step 12/127 dB
    int32_t FrequencyStep;  // 0-1023 (peaking and shelves)
    int32_t WidthStep;      // 0-255 (peaking and shelves)
    double GainDb;
    double Frequency;       // cycles a sample
    double Quality;
};
static_assert(sizeof(ZAR_EQ_SECTION_PARAMS) == 40);
static_assert(offsetof(ZAR_EQ_SECTION_PARAMS, GainDb) == 16);
static_assert(offsetof(ZAR_EQ_SECTION_PARAMS, Quality) == 32);

enum : int32_t { ZAR_EQ_FLAT = 0, ZAR_EQ_PEAKING = 1, ZAR_EQ_LOW_SHELF = 2, ZAR_EQ_HIGH_SHELF = 3 };

// Response scales of GetResponse.
enum : uint32_t { ZAR_EQ_RESPONSE_LINEAR = 0, ZAR_EQ_RESPONSE_LOG = 1 };

// The quantised section in the DSP's order.
enum : uint32_t { ZAR_EQ_B0, ZAR_EQ_B1, ZAR_EQ_B2, ZAR_EQ_A1, ZAR_EQ_A2, ZAR_EQ_WORDS };

class CBiquad {
public:
    // Word limits of the DSP's coefficient registers, and the a1 magnitude
    // from which the word is pulled 8 toward zero to keep the poles inside.
    static constexpr int32_t kWordMax = 131067;
    static constexpr int32_t kWordMin = -131068;
    static constexpr int32_t kA1Pull = 126977;

    // The flat section of unity gain.
    CBiquad();

    // Coefficients b0, b1, b2, a1, a2 as the DSP's words: b0 and b2 in
    // 1/32768, the others in 1/65536, rounded half away from zero, held in
    // the word range, and a1 pulled toward zero near its limit.
    static void QuantiseCoefficients(const double coefficients[ZAR_EQ_WORDS], int32_t words[ZAR_EQ_WORDS]);

    // 1 once designed; 0 for a type or step out of range (the previous
    // design stays).
    int Design(const ZAR_EQ_SECTION_PARAMS& params);
    // The stored steps with the gain in dB, the frequency and the Q.
    void GetParams(ZAR_EQ_SECTION_PARAMS* out) const;
    // 'count' magnitudes into 'out': linear mode from 0 to half the sampling
    // rate, log mode from 'start' (cycles a sample) to 0.5. 1, or 0 (nothing
    // written) for fewer than two points, an unknown mode or an array not
    // writable for count doubles.
    int GetResponse(uint32_t mode, uint32_t count, double* out, double start) const;

    const int32_t* Words() const { return m_words; }
    double Gain() const { return m_a; }
    double Frequency() const { return m_f; }
    double Quality() const { return m_q; }

private:
    // |H| of the analog prototype at the pre-warped frequency k.
    double MagnitudeAt(double k) const;

    ZAR_EQ_SECTION_PARAMS m_params{};
    double m_c0 = 0, m_c1 = 0, m_c2 = 0;  // numerator of the analog prototype
    double m_a = 1, m_f = 0, m_k = 0, m_q = 0;
    double m_b0 = 1, m_b1 = 0, m_b2 = 0, m_a1 = 0, m_a2 = 0;
    int32_t m_words[ZAR_EQ_WORDS] = {};
};

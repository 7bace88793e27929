// The track equaliser: section design and its refusals, the DSP's words
// against figures worked out apart from the library
// (data/eq_reference.py), the word limits, the fader table and the
// magnitude response, which must describe the filter the words make.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "lib/play/zar_audio_track.h"
#include "lib/play/zar_biquad.h"

namespace {

ZAR_EQ_SECTION_PARAMS Section(int32_t type, int32_t gain, int32_t frequency, int32_t width)
{
    return ZAR_EQ_SECTION_PARAMS{type, gain, frequency, width, 0, 0, 0};
}

std::vector<int32_t> WordsOf(const CBiquad& section)
{
    return std::vector<int32_t>(section.Words(), section.Words() + ZAR_EQ_WORDS);
}

const std::vector<int32_t> kFlatUnity{32768, 0, 0, 0, 0};

// A page that can be read and not written, after a writable one.
struct GuardedPages {
    GuardedPages()
    {
        page = size_t(sysconf(_SC_PAGESIZE));
        base = static_cast<uint8_t*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        std::memset(base, 0x5A, 2 * page);
        mprotect(base + page, page, PROT_READ);
    }
    ~GuardedPages() { munmap(base, 2 * page); }
    bool Untouched() const
    {
        for (size_t i = 0; i < 2 * page; ++i)
            if (base[i] != 0x5A) return false;
        return true;
    }
    size_t page;
    uint8_t* base;
};

TEST(TrackEqualiser, NewTrackHasFlatSectionsAndTheFaderTableEnds)
{
    CAudioTrack track;
    for (uint32_t n = 0; n < CAudioTrack::kSections; ++n) {
        int32_t words[ZAR_EQ_WORDS] = {-1, -1, -1, -1, -1};
        ASSERT_EQ(track.GetEqCoefficients(n, words), 1);
        EXPECT_EQ(std::vector<int32_t>(words, words + ZAR_EQ_WORDS), kFlatUnity) << "section " << n;
        ZAR_EQ_SECTION_PARAMS params{};
        ASSERT_EQ(track.GetEqSection(n, &params), 1);
        EXPECT_EQ(params.Type, ZAR_EQ_FLAT);
        EXPECT_EQ(params.GainStep, 128);
        EXPECT_EQ(params.FrequencyStep, 512);
        EXPECT_EQ(params.WidthStep, 128);
        EXPECT_DOUBLE_EQ(params.GainDb, 0.0);
    }
    EXPECT_EQ(track.FaderWord(0), 0u);
    EXPECT_EQ(track.FaderWord(255), 131071u);
    // Between the ends, figures of the reference script.
    const struct {
        uint32_t level, word;
    } kFader[] = {{1, 4}, {64, 1309}, {128, 10123}, {192, 42508}, {254, 128949}};
    for (const auto& c : kFader) EXPECT_EQ(track.FaderWord(c.level), c.word) << "level " << c.level;
    for (uint32_t i = 1; i < 256; ++i) EXPECT_GT(track.FaderWord(i), track.FaderWord(i - 1)) << "level " << i;
}

TEST(TrackEqualiser, WordsMatchTheReferenceDesign)
{
    // data/eq_reference.py: the design formulas worked in Python.
    const struct {
        ZAR_EQ_SECTION_PARAMS params;
        std::vector<int32_t> words;
    } kCases[] = {
        {Section(0, 200, 9999, -5), {71715, 0, 0, 0, 0}},  // a flat gain ignores frequency and width
        {Section(1, 130, 512, 128), {32796, -123254, 30230, 123254, -60515}},
        {Section(1, 255, 300, 40), {48702, -109429, 6143, 109429, -44155}},
        {Section(1, 0, 0, 255), {32759, -131012, 32754, 131004, -65490}},  // a1 pulled 8 toward zero
        {Section(1, 60, 1023, 255), {32755, 130905, 32730, -130897, -65434}},
        {Section(2, 200, 300, 0), {33154, -127824, 30841, 127861, -62409}},
        {Section(2, 20, 800, 0), {28214, -91450, 19240, 87581, -33239}},
        {Section(3, 40, 700, 50), {23400, 39184, 6981, -21872, -12539}},
        {Section(3, 240, 1023, 255), {33075, 129597, 31751, -129608, -64096}},
    };
    for (const auto& c : kCases) {
        CBiquad section;
        ASSERT_EQ(section.Design(c.params), 1);
        EXPECT_EQ(WordsOf(section), c.words) << "type " << c.params.Type << " gain " << c.params.GainStep
                                             << " frequency " << c.params.FrequencyStep << " width "
                                             << c.params.WidthStep;
    }
}

TEST(TrackEqualiser, GainStepsNextToUnityArePlainGains)
{
    for (int32_t type : {ZAR_EQ_PEAKING, ZAR_EQ_LOW_SHELF, ZAR_EQ_HIGH_SHELF}) {
        CBiquad section;
        ASSERT_EQ(section.Design(Section(type, 128, 300, 100)), 1);
        EXPECT_EQ(WordsOf(section), kFlatUnity) << "type " << type;
        ASSERT_EQ(section.Design(Section(type, 127, 300, 100)), 1);
        EXPECT_EQ(WordsOf(section), (std::vector<int32_t>{int32_t(std::lround(32768 * section.Gain())), 0, 0, 0, 0}));
        EXPECT_LT(section.Gain(), 1.0);
        ASSERT_EQ(section.Design(Section(type, 129, 300, 100)), 1);
        EXPECT_GT(section.Words()[ZAR_EQ_B0], 32768);
        EXPECT_EQ(section.Words()[ZAR_EQ_A1], 0);
    }
    CBiquad bell;
    ASSERT_EQ(bell.Design(Section(ZAR_EQ_PEAKING, 130, 512, 128)), 1);
    EXPECT_NE(bell.Words()[ZAR_EQ_B1], 0);
    EXPECT_NE(bell.Words()[ZAR_EQ_A1], 0);
}

TEST(TrackEqualiser, OutOfRangeSectionsAreRefusedAndKeepThePreviousDesign)
{
    const ZAR_EQ_SECTION_PARAMS kRefused[] = {
        Section(4, 130, 512, 128),  Section(-1, 130, 512, 128), Section(1, 256, 512, 128),
        Section(0, -1, 512, 128),   Section(1, 130, 1024, 128), Section(2, 130, -1, 0),
        Section(1, 130, 512, 256),  Section(3, 130, 512, -1),
    };
    for (const ZAR_EQ_SECTION_PARAMS& refused : kRefused) {
        CAudioTrack track;
        ASSERT_EQ(track.SetEqSection(2, Section(ZAR_EQ_PEAKING, 140, 400, 60)), 1);
        const std::vector<int32_t> before = WordsOf(track.Section(2));
        EXPECT_EQ(track.SetEqSection(2, refused), 0) << "type " << refused.Type << " gain " << refused.GainStep
                                                     << " frequency " << refused.FrequencyStep << " width "
                                                     << refused.WidthStep;
        EXPECT_EQ(WordsOf(track.Section(2)), before);
        ZAR_EQ_SECTION_PARAMS kept{};
        track.GetEqSection(2, &kept);
        EXPECT_EQ(kept.Type, ZAR_EQ_PEAKING);
        EXPECT_EQ(kept.GainStep, 140);
    }
    // Only sections 0-3 exist.
    CAudioTrack track;
    ZAR_EQ_SECTION_PARAMS params{};
    int32_t words[ZAR_EQ_WORDS];
    double response[4];
    EXPECT_EQ(track.SetEqSection(4, Section(ZAR_EQ_FLAT, 100, 0, 0)), 0);
    EXPECT_EQ(track.GetEqSection(4, &params), 0);
    EXPECT_EQ(track.GetEqCoefficients(4, words), 0);
    EXPECT_EQ(track.GetEqResponse(4, ZAR_EQ_RESPONSE_LINEAR, 4, response, 0), 0);
}

TEST(TrackEqualiser, WordsAreRoundedHeldInRangeAndA1IsPulledNearItsLimit)
{
    const struct {
        double coefficients[ZAR_EQ_WORDS];
        int32_t words[ZAR_EQ_WORDS];
    } kCases[] = {
        // away from zero past a half; an exact half stays, as the added
        // 0.49999999999 falls short of it
        {{1.6 / 32768, 2.5 / 65536, -1.6 / 32768, 0, -2.5 / 65536}, {2, 2, -2, 0, -2}},
        // the word range, each sign
        {{5.0, 3.0, -5.0, 0, -3.0}, {131067, 131067, -131068, 0, -131068}},
        // a1 at 126977 or more in magnitude moves 8 toward zero, after the limit
        {{0, 0, 0, 126977.0 / 65536, 0}, {0, 0, 0, 126969, 0}},
        {{0, 0, 0, -126977.0 / 65536, 0}, {0, 0, 0, -126969, 0}},
        {{0, 0, 0, 126976.0 / 65536, 0}, {0, 0, 0, 126976, 0}},
        {{0, 0, 0, 3.0, 0}, {0, 0, 0, 131059, 0}},
        {{0, 0, 0, -3.0, 0}, {0, 0, 0, -131060, 0}},
    };
    for (const auto& c : kCases) {
        int32_t words[ZAR_EQ_WORDS];
        CBiquad::QuantiseCoefficients(c.coefficients, words);
        EXPECT_EQ(std::vector<int32_t>(words, words + ZAR_EQ_WORDS),
                  std::vector<int32_t>(c.words, c.words + ZAR_EQ_WORDS));
    }
}

TEST(TrackEqualiser, ParameterQueryReportsGainFrequencyAndQ)
{
    CBiquad section;
    ASSERT_EQ(section.Design(Section(ZAR_EQ_PEAKING, 255, 0, 255)), 1);
    ZAR_EQ_SECTION_PARAMS out{};
    section.GetParams(&out);
    EXPECT_EQ(out.Type, ZAR_EQ_PEAKING);
    EXPECT_EQ(out.GainStep, 255);
    EXPECT_EQ(out.WidthStep, 255);
    EXPECT_NEAR(out.GainDb, 12.0, 1e-9);
    EXPECT_NEAR(out.Frequency, 100.0 / 44100, 1e-15);
    EXPECT_NEAR(out.Quality, 20.1, 1e-12);
    ASSERT_EQ(section.Design(Section(ZAR_EQ_LOW_SHELF, 0, 1023, 0)), 1);
    section.GetParams(&out);
    EXPECT_NEAR(out.GainDb, -128 * 12.0 / 127, 1e-9);
    EXPECT_NEAR(out.Quality, 0.7071, 1e-12);
    EXPECT_NEAR(out.Frequency, std::pow(1.00527864112, 1023) * (100.0 / 44100) / 2, 1e-12);
}

// |H| of the words as the DSP runs them, at 'frequency' cycles a sample.
double WordsMagnitude(const CBiquad& s, double frequency)
{
    const int32_t* w = s.Words();
    const std::complex<double> z1 = std::polar(1.0, -2 * M_PI * frequency), z2 = z1 * z1;
    const std::complex<double> n = w[ZAR_EQ_B0] / 32768.0 + w[ZAR_EQ_B1] / 65536.0 * z1 + w[ZAR_EQ_B2] / 32768.0 * z2;
    const std::complex<double> d = 1.0 - w[ZAR_EQ_A1] / 65536.0 * z1 - w[ZAR_EQ_A2] / 65536.0 * z2;
    return std::abs(n / d);
}

TEST(TrackEqualiser, ResponseDescribesTheFilterAndPeaksAtTheCentre)
{
    // The response is the designed section's; the words differ from it by
    // their rounding, felt most near DC where the poles crowd the circle.
    constexpr double kTolerance = 1e-2;
    for (const ZAR_EQ_SECTION_PARAMS& params :
         {Section(ZAR_EQ_PEAKING, 200, 512, 128), Section(ZAR_EQ_PEAKING, 40, 300, 30),
          Section(ZAR_EQ_LOW_SHELF, 220, 400, 0), Section(ZAR_EQ_HIGH_SHELF, 30, 600, 0)}) {
        CBiquad s;
        ASSERT_EQ(s.Design(params), 1);
        double linear[33], log[33];
        ASSERT_EQ(s.GetResponse(ZAR_EQ_RESPONSE_LINEAR, 33, linear, 0), 1);
        ASSERT_EQ(s.GetResponse(ZAR_EQ_RESPONSE_LOG, 33, log, 0.001), 1);
        for (uint32_t i = 0; i < 32; ++i) {  // the last linear point is the Nyquist edge itself
            const double f = 0.5 * i / 32;
            EXPECT_NEAR(linear[i], WordsMagnitude(s, f), kTolerance * WordsMagnitude(s, f)) << "point " << i;
            const double g = 0.001 * std::pow(500.0, i / 32.0);
            EXPECT_NEAR(log[i], WordsMagnitude(s, g), kTolerance * WordsMagnitude(s, g)) << "point " << i;
        }
    }
    // A bell reaches exactly its gain at its centre, and unity far from it.
    CBiquad bell;
    ASSERT_EQ(bell.Design(Section(ZAR_EQ_PEAKING, 230, 512, 128)), 1);
    double at[2];
    ASSERT_EQ(bell.GetResponse(ZAR_EQ_RESPONSE_LOG, 2, at, bell.Frequency()), 1);
    EXPECT_NEAR(at[0], bell.Gain(), 1e-9 * bell.Gain());
    double edges[5];
    ASSERT_EQ(bell.GetResponse(ZAR_EQ_RESPONSE_LINEAR, 5, edges, 0), 1);
    EXPECT_NEAR(edges[0], 1.0, 1e-12);
    // A flat gain answers its gain everywhere; a log start at or below
    // 1/48000 starts there.
    CBiquad flat;
    ASSERT_EQ(flat.Design(Section(ZAR_EQ_FLAT, 100, 0, 0)), 1);
    double flatResponse[3];
    ASSERT_EQ(flat.GetResponse(ZAR_EQ_RESPONSE_LOG, 3, flatResponse, 0.01), 1);
    for (double v : flatResponse) EXPECT_DOUBLE_EQ(v, flat.Gain());
    double fromZero[3], fromFloor[3];
    ASSERT_EQ(bell.GetResponse(ZAR_EQ_RESPONSE_LOG, 3, fromZero, 0), 1);
    ASSERT_EQ(bell.GetResponse(ZAR_EQ_RESPONSE_LOG, 3, fromFloor, 1.0 / 48000), 1);
    EXPECT_EQ(std::memcmp(fromZero, fromFloor, sizeof fromZero), 0);
}

TEST(TrackEqualiser, ResponseRefusalsWriteNothing)
{
    CBiquad bell;
    ASSERT_EQ(bell.Design(Section(ZAR_EQ_PEAKING, 200, 512, 128)), 1);
    // One point would divide by count - 1; no mode past logarithmic.
    double one[2] = {-7, -7};
    EXPECT_EQ(bell.GetResponse(ZAR_EQ_RESPONSE_LINEAR, 1, one, 0), 0);
    EXPECT_EQ(bell.GetResponse(ZAR_EQ_RESPONSE_LOG, 1, one, 0.01), 0);
    EXPECT_EQ(bell.GetResponse(ZAR_EQ_RESPONSE_LINEAR, 0, one, 0), 0);
    EXPECT_EQ(bell.GetResponse(2, 2, one, 0), 0);
    EXPECT_EQ(one[0], -7);
    EXPECT_EQ(one[1], -7);
    EXPECT_EQ(bell.GetResponse(ZAR_EQ_RESPONSE_LINEAR, 4, nullptr, 0), 0);
    // An array whose end runs into a read-only page, and a count whose
    // byte size wraps in 32 bits to what the array holds.
    GuardedPages pages;
    double* nearEnd = reinterpret_cast<double*>(pages.base + pages.page - 2 * sizeof(double));
    EXPECT_EQ(bell.GetResponse(ZAR_EQ_RESPONSE_LINEAR, 3, nearEnd, 0), 0);
    EXPECT_EQ(bell.GetResponse(ZAR_EQ_RESPONSE_LINEAR, 0x20000002u, nearEnd, 0), 0);
    EXPECT_TRUE(pages.Untouched());
    EXPECT_EQ(bell.GetResponse(ZAR_EQ_RESPONSE_LINEAR, 2, nearEnd, 0), 1);
    // The coefficients' block is checked the same way.
    CAudioTrack track;
    GuardedPages more;
    EXPECT_EQ(track.GetEqCoefficients(0, reinterpret_cast<int32_t*>(more.base + more.page - 16)), 0);
    EXPECT_TRUE(more.Untouched());
}

}  // namespace

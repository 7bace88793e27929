// A track's fader table and its four equaliser sections.

#include "zar_audio_track.h"

#include <cmath>
#include <cstring>

#include "platform/win32/win32.h"

namespace {

// The DSP's gain law: a cube-root curve from -96.3296 dB (off) to
// +12.0412 dB (4 x unity), with the words rounded as the sections' are.
constexpr double kFloorDb = -96.3296, kTopDb = 12.0412;
constexpr double kExponent = 0.33333;
// Just under a half, so an exact half rounds down.
constexpr double kRounding = 0.49999999999;
constexpr uint32_t kWordLimit = 131072, kWordTop = 131071;

uint32_t FaderEntry(uint32_t i)
{
    // Entry 255 gives 12.0412 dB, about 4 x unity.
    const double db = std::pow(i / 255.0, kExponent) * (kTopDb - kFloorDb) + kFloorDb;
    const double word = std::trunc(std::pow(10.0, db / 20) * CAudioTrack::kUnityWord + kRounding);
    // At entry 255 the word comes to 131072, reaches the limit, and is stored as 131071.
    return word >= kWordLimit ? kWordTop : uint32_t(word);
}

}  // namespace

CAudioTrack::CAudioTrack()
{
    // The table is filled once, at construction, and never changes afterwards.
    for (uint32_t i = 0; i < kFaderEntries; ++i) m_fader[i] = FaderEntry(i);
}

int CAudioTrack::SetEqSection(uint32_t n, const ZAR_EQ_SECTION_PARAMS& params)
{
    // An out-of-range n leaves every section untouched.
    return n < kSections ? m_sections[n].Design(params) : 0;
}

int CAudioTrack::GetEqSection(uint32_t n, ZAR_EQ_SECTION_PARAMS* out) const
{
    if (n >= kSections) return 0;
    m_sections[n].GetParams(out);
    return 1;
}

int CAudioTrack::GetEqResponse(uint32_t n, uint32_t mode, uint32_t count, double* out, double start) const
{
    return n < kSections ? m_sections[n].GetResponse(mode, count, out, start) : 0;
}

int CAudioTrack::GetEqCoefficients(uint32_t n, int32_t* out) const
{
    constexpr UINT_PTR kBytes = ZAR_EQ_WORDS * sizeof(int32_t);
    // The block must be writable for all five words (20 bytes) before anything is copied.
    if (n >= kSections || !out || IsBadWritePtr(out, kBytes)) return 0;
    std::memcpy(out, m_sections[n].Words(), kBytes);
    return 1;
}

CAudioTrack* ZarAudioTrack(uint32_t track)
{
    // A function-local static, built on the first call; each track's constructor fills its own
    // fader table.
    static CAudioTrack tracks[CAudioTrack::kTracks];
    return track < CAudioTrack::kTracks ? &tracks[track] : nullptr;
}

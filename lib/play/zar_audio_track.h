// One board track's equaliser record: the track's own fader table of DSP
// gain words and its four cascaded sections. The process keeps eight of
// them; a response query of a section of no track designs its own.
//
// The fader table here is the DSP's gain law for the track's words; the
// level conversion and the level items follow the system's fader law
// (zar_fader_law.h), which this table does not replace.
#pragma once

#include <array>
#include <cstdint>

#include "zar_biquad.h"

class CAudioTrack {
public:
    static constexpr uint32_t kSections = 4;
    static constexpr uint32_t kFaderEntries = 256;
    static constexpr uint32_t kTracks = 8;
    static constexpr uint32_t kUnityWord = 32768;

    // The fader table filled and four flat sections of unity gain.
    CAudioTrack();

    // Section n (0-3); 0 for another n, else what the section answers.
    int SetEqSection(uint32_t n, const ZAR_EQ_SECTION_PARAMS& params);
    int GetEqSection(uint32_t n, ZAR_EQ_SECTION_PARAMS* out) const;
    int GetEqResponse(uint32_t n, uint32_t mode, uint32_t count, double* out, double start) const;
    // The five quantised words of section n into a 20-byte block; 0 for
    // another n or a block not writable.
    int GetEqCoefficients(uint32_t n, int32_t* out) const;

    const CBiquad& Section(uint32_t n) const { return m_sections[n]; }
    uint32_t FaderWord(uint32_t level) const { return m_fader[level]; }

private:
    std::array<uint32_t, kFaderEntries> m_fader{};
    std::array<CBiquad, kSections> m_sections;
};

// The process's eight tracks (null for a track past them).
CAudioTrack* ZarAudioTrack(uint32_t track);

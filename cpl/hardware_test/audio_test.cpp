// The audio processing test. The board plays a chirp on one track at a
// time and records its own mix (the loop-back of the play-cord request);
// each output channel is compared with its reference: exactly for the
// digital path, within a tolerance for the analog one.
#include "audio_test.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "cpl/applet_strings.h"
#include "include/zarkd.h"
#include "include/zarkd_audio.h"
#include "response_plot_dlg.h"
#include "test_page.h"

namespace audiotest {

using testpage::HardwareTest;
using testpage::Step;

namespace {

constexpr uint32_t kResetAudio = 64;
constexpr uint32_t kLockBoth = 2;
constexpr uint32_t kLockWaitMs = 5000;
constexpr int kDspPolls = 999;
constexpr DWORD kDspPollMs = 1;
constexpr int kChannels = 4;  // a play buffer's frame: four tracks
// The bank a play buffer fills: 16,384 frames of four 16-bit channels.
constexpr uint32_t kPlayBufferBytes = uint32_t(kSamples) * kChannels * 2;
constexpr uint32_t kEqSections = 0xF0;
constexpr uint32_t kEverything = 0xFFFFFFFF;
constexpr uint32_t kLeft = 0, kRight = 255;
constexpr double kPi = 3.14159265;
constexpr int kStartSample = 3072;
constexpr double kAnalogThreshold = 10.0;
constexpr COLORREF kLeftColour = 0xFF0000, kRightColour = 0x00FF00, kErrorColour = 0x0000FF;

// The 180-byte track control, word n at byte 4n: track, pan, two levels,
// four parameter sets of ten words from word 4, the selection mask at 44.
struct TrackControl {
    uint32_t words[45] = {};
};
static_assert(sizeof(TrackControl) == 180);

struct Buffers {
    std::vector<int16_t> playA, playB, capture, channel, reference;
    std::vector<double> chirp;
    std::vector<int> errors;
};

// What one run keeps: the lock, the buffers and the track control whose
// untouched words keep their values from one send to the next.
struct Run {
    bool locked = false;
    Buffers b;
    TrackControl track;
};

std::string Format(const char* format, int a, int b)
{
    char text[160];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

void StopBox(CPpTest& page, const char* text)
{
    MessageBoxA(page.m_hWnd, text, LoadAppletString(kStringApplicationTitle).c_str(), MB_OK | MB_ICONSTOP);
}

bool Control(CPpTest& page, uint32_t code, void* in, uint32_t inSize, void* out, uint32_t outSize)
{
    return page.m_access.control(page.m_board, code, in, inSize, out, outSize);
}

// The DSP takes the command in its own time: its busy flag is polled,
// giving the processor away between polls. The pause is a millisecond, not
// a zero-length sleep: a zero sleep lets no time pass on a machine whose
// clock only runs while its threads wait, so the DSP there would never be
// seen to finish.
void SendTrackControl(CPpTest& page, TrackControl& record)
{
    ZarAudSetTrackControl(page.m_board, record.words);
    uint32_t busy = 1;
    for (int poll = 0; poll < kDspPolls; ++poll) {
        busy = 1;
        Control(page, IOCTL_ZAR_GET_DSP_STATE, nullptr, 0, &busy, sizeof busy);
        if (busy == 0) break;
        Sleep(kDspPollMs);
    }
    if (busy != 0) StopBox(page, "DSP Command timeout error.");
}

// The track's settings: unity sets {0, 128, 512, 64} or the band-pass sets
// {1, 160, 384 + 128 j, 40}.
void SetTrack(TrackControl& r, uint32_t track, uint32_t pan, uint32_t level, uint32_t trim, bool bandPass,
              uint32_t mask)
{
    r.words[0] = track;
    r.words[1] = pan;
    r.words[2] = level;
    r.words[3] = trim;
    for (uint32_t j = 0; j < 4; ++j) {
        uint32_t* set = &r.words[4 + 10 * j];
        if (bandPass) {
            set[0] = 1, set[1] = 160, set[2] = 384 + 128 * j, set[3] = 40;
        } else {
            set[0] = 0, set[1] = 128, set[2] = 512, set[3] = 64;
        }
    }
    r.words[44] = mask;
}

// Every track's equaliser set to the unity sets, odd tracks panned right.
void ResetTracks(CPpTest& page, Run& run)
{
    for (uint32_t t = 0; t < 8; ++t) {
        SetTrack(run.track, t, t % 2 ? kRight : kLeft, 0, 255, false, kEqSections);
        SendTrackControl(page, run.track);
    }
}

void SetCodec(CPpTest& page, uint16_t inputWord)
{
    ZAR_AUDIO_CODEC codec{};
    ZarAudGetCodec(page.m_board, &codec);
    const uint16_t words[7] = {0, 0, inputWord, 0x8808, 0x8808, 0x8808, 0x0808};
    const uint32_t tail[2] = {5, 0xFFFFFFFF};
    std::memcpy(codec.Bytes, words, sizeof words);
    std::memcpy(codec.Bytes + 14, tail, sizeof tail);
    ZarAudSetCodec(page.m_board, &codec);
}

void PlayCord(CPpTest& page, Buffers& b)
{
    auto address = [](const void* p) { return uint32_t(uintptr_t(p)); };
    ZAR_AUDIO_PLAYCORD cord{1, address(b.playA.data()), address(b.playB.data()), address(b.capture.data())};
    Control(page, IOCTL_ZAR_AUD_PLAYCORD, &cord, sizeof cord, &cord, sizeof cord);
}

bool PlotShown(CPpTest& page) { return page.m_plot && page.m_plot->m_hWnd; }

void Plot(CPpTest& page, const int16_t* samples, const std::string& title, COLORREF colour, bool eraseFirst)
{
    if (!PlotShown(page)) return;
    page.m_plot->m_curveColor = colour;
    page.m_plot->Plot(samples, kSamples, title, "Sample Position", "AMPLITUDE", 0, 0, -32768, 32768, eraseFirst);
}

// One output of one track: how it is played, shown and checked.
struct Leg {
    int track;
    uint32_t pan;
    double amplitude, phase;
    bool slow;
    std::string plotTitle;
    COLORREF colour;
    bool eraseFirst;
    std::string reference;
    int mode;           // the comparer's: 0 exact, 1 within the threshold
    std::string where;  // the failure's line
};

// The leg's reference written (while generating), or read and compared.
Step CheckReference(CPpTest& page, Run& run, const Leg& leg)
{
    testref::CTestReference& ref = page.m_reference;
    Buffers& b = run.b;
    if (page.m_generateReference)
        return ref.SaveRawAudio(b.channel.data(), kSamples, leg.reference) ? Step::kPassed : Step::kFailed;
    if (!ref.LoadRawAudio(b.reference.data(), kSamples, leg.reference)) {
        // "-->Left Channel Test." gives "-->Left Channel Test. LoadRawAudio()".
        std::string line = leg.where;
        if (!line.empty() && line.back() == '.') line.pop_back();
        page.PrintLine(line + ". LoadRawAudio()");
        return Step::kFailed;
    }
    if (ref.CompareAudio(b.reference.data(), b.channel.data(), kSamples, leg.mode, b.errors.data()))
        return Step::kPassed;
    page.PrintLine(leg.where);
    if (PlotShown(page)) {
        std::vector<int16_t> map(kSamples);
        for (int i = 0; i < kSamples; ++i) map[i] = int16_t(std::min(b.errors[i], 32767));
        Plot(page, map.data(), Format("Audio Error: Input Track=%d, Pan=%d.", leg.track, int(leg.pan)), kErrorColour,
             false);
    }
    return Step::kFailed;
}

Step PlayLeg(CPpTest& page, Run& run, const Leg& leg)
{
    Buffers& b = run.b;
    MakeChirp(b.chirp.data(), kSamples, leg.amplitude, leg.phase, leg.slow);
    PlaceTrack(b.playA.data(), b.playB.data(), b.chirp.data(), kSamples, leg.track);
    run.track.words[1] = leg.pan;
    SendTrackControl(page, run.track);
    PlayCord(page, b);
    ExtractChannel(b.capture.data(), b.channel.data(), kSamples, leg.pan == kLeft ? 0 : 1);
    Plot(page, b.channel.data(), leg.plotTitle, leg.colour, leg.eraseFirst);
    return CheckReference(page, run, leg);
}

// Stages A and B: each track's chirp to the left, then to the right.
Step EveryTrack(CPpTest& page, Run& run, bool bandPass)
{
    const char* left = bandPass ? "BPLeft_%d.ard" : "UnityLeft_%d.ard";
    const char* right = bandPass ? "BPRight_%d.ard" : "UnityRight_%d.ard";
    for (int t = 0; t < 8; ++t) {
        const double amplitude = 0.25 + t * 0.0625;
        SetTrack(run.track, uint32_t(t), kLeft, bandPass ? 175 : 180, bandPass ? 190 : 255, bandPass, kEverything);
        const Leg legs[2] = {
            {t, kLeft, amplitude, 0.0, false, Format("Audio Left Output: Input Track=%d, Pan=%d.", t, int(kLeft)),
             kLeftColour, t == 0, Format(left, t, 0), 0, Format("-->Track: %d, Pan: LEFT", t, 0)},
            {t, kRight, amplitude, kPi, false, Format("Audio Right Output: Input Track=%d, Pan=%d.", t, int(kRight)),
             kRightColour, false, Format(right, t, 0), 0, Format("-->Track: %d, Pan: RIGHT", t, 0)},
        };
        for (const Leg& leg : legs)
            if (const Step r = PlayLeg(page, run, leg); r != Step::kPassed) return r;
        if (!page.PumpMessages()) return Step::kAborted;
    }
    return Step::kPassed;
}

// Stage C: track 0 through the codec's analog path, compared within the
// tolerance.
Step AnalogLoopback(CPpTest& page, Run& run)
{
    SetCodec(page, 0x8808);
    page.m_reference.audioErrorThreshold = kAnalogThreshold;
    ResetTracks(page, run);
    SetTrack(run.track, 0, kLeft, 180, 255, false, kEverything);
    const Leg legs[2] = {
        {0, kLeft, 0.5, 0.0, true, "Analog Loopback Test: Left Output", kLeftColour, true, "AnalogLeft_0.ard", 1,
         "-->Left Channel Test."},
        {0, kRight, 0.5, kPi, true, "Analog Loopback Test: Right Output", kRightColour, false, "AnalogRight_0.ard", 1,
         "-->Right Channel Test."},
    };
    for (const Leg& leg : legs)
        if (const Step r = PlayLeg(page, run, leg); r != Step::kPassed) return r;
    return Step::kPassed;
}

bool Allocate(Buffers& b)
{
    try {
        b.playA.assign(size_t(kSamples) * kChannels, 0);
        b.playB.assign(size_t(kSamples) * kChannels, 0);
        b.capture.assign(size_t(kSamples) * 2, 0);
        b.channel.assign(kSamples, 0);
        b.reference.assign(kSamples, 0);
        b.chirp.assign(kSamples, 0.0);
        b.errors.assign(kSamples, 0);
    } catch (const std::bad_alloc&) {
        b = Buffers{};
        return false;
    }
    return true;
}

}  // namespace

void MakeChirp(double* out, int n, double amplitude, double phase, bool slow)
{
    const double f = slow ? 75.0 : 250.0;
    for (int k = 0; k < n; ++k) {
        if (k < 64) {
            out[k] = 0.0;
            continue;
        }
        const double t = (k - 64) / 8128.0;
        out[k] = amplitude * std::sin(6.2831853 * f * t * t * t + phase);
    }
}

void PlaceTrack(int16_t* a, int16_t* b, const double* chirp, int n, int track)
{
    std::fill(a, a + size_t(n) * kChannels, int16_t(0));
    std::fill(b, b + size_t(n) * kChannels, int16_t(0));
    int16_t* buffer = track < 4 ? a : b;
    const int channel = track % 4;
    for (int k = 0; k < n; ++k) buffer[size_t(k) * kChannels + channel] = int16_t(int(chirp[k] * 32768 + 0.4999999));
}

void ExtractChannel(const int16_t* capture, int16_t* out, int n, int channel)
{
    for (int k = 0; k < n; ++k) out[k] = capture[size_t(k) * 2 + channel];
}

HardwareTest AudioTest(CPpTest& page)
{
    auto run = std::make_shared<Run>();
    HardwareTest t;
    t.title = "Audio Testing: Digital Loopback, Unity:";
    t.button = testpage::kTestAudio;
    t.acquire = [&page, run] {
        uint32_t lock[3] = {kLockBoth, kLockWaitMs, 0};
        run->locked =
            Control(page, IOCTL_ZAR_AUD_ACQUIRE_AUDIO_LOCK, lock, sizeof lock, lock, sizeof lock) && lock[2] != 0;
        if (run->locked) return true;
        StopBox(page,
                "Failed to acquire an exclusive lock on the audio hardware.\n\n"
                "Please ensure you are not currently playing or recording audio.");
        page.PrintLine("***** Unable to perform audio tests *****");
        if (page.m_repeatMode != testpage::kSingleTest) page.m_groupRun = false;
        return false;
    };
    t.prepare = [&page, run] {
        page.m_reference.audioStartSample = kStartSample;
        uint32_t standard = 0;
        ZarDcGetAudioStandards(page.m_board, &standard);
        ZarDcReset(page.m_board, kResetAudio);
        ZarDcSetAudioStandards(page.m_board, &standard);
        SetCodec(page, 0x0808);
        ZAR_AUDIO_MASTER_CONTROL master{{255, 255}};
        ZarAudSetMasterControl(page.m_board, &master);
        uint32_t mask[4] = {kEverything, 0, 0, 0};
        Control(page, IOCTL_ZAR_AUD_SET_ACTIVE_TRACK_MASK, mask, sizeof mask, nullptr, 0);
        // The driver answers the size of a bank's buffer in bytes: with all
        // eight tracks, 16,384 frames of four channels each.
        uint32_t size = kSamples;
        if (!Control(page, IOCTL_ZAR_AUD_CALC_PLAY_DMA_SIZE, &size, sizeof size, &size, sizeof size) ||
            size != kPlayBufferBytes) {
            StopBox(page, "Unable to set audio DMA size.");
            return false;
        }
        if (!Allocate(run->b)) return false;
        run->track = TrackControl{};
        if (page.m_plotAudio) page.ShowAudioPlot();
        return true;
    };
    t.pass = [&page, run] {
        ResetTracks(page, *run);
        if (const Step r = EveryTrack(page, *run, false); r != Step::kPassed) return r;
        page.PrintLine("Passed.");
        page.PrintLine("Audio Testing: Bandpass EQ Filter:");
        if (const Step r = EveryTrack(page, *run, true); r != Step::kPassed) return r;
        page.PrintLine("Passed.");
        page.PrintLine("Audio Testing: Analog Loopback, Unity:");
        return AnalogLoopback(page, *run);
    };
    t.finish = [&page, run] {
        if (run->locked) {
            uint32_t release[2] = {kLockBoth, 0};
            Control(page, IOCTL_ZAR_AUD_RELEASE_AUDIO_LOCK, release, sizeof release, release, sizeof release);
            run->locked = false;
        }
        run->b = Buffers{};
    };
    return t;
}

}  // namespace audiotest

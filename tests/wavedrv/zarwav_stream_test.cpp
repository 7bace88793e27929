// Wave-out and wave-in through WinMM: the header rules, the formats each
// direction takes, and a tone played while the board's loop-back is
// recorded, with nothing lost or repeated on the way.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "include/zarwav.h"
#include "tests/support/temp_folder.h"
#include "tests/wavedrv/zarwav_machine.h"
#include "tools/wave_file.h"

namespace {

WAVEFORMATEX Pcm(DWORD rate, WORD channels = 2, WORD bits = 16)
{
    WORD block = WORD(channels * bits / 8);
    return WAVEFORMATEX{WAVE_FORMAT_PCM, channels, rate, rate * block, block, bits, 0};
}

class ZarWavStream : public ZarWavMachine {
protected:
    void SetUp() override
    {
        ZarWavMachine::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(waveOutGetNumDevs(), 1u);
        ASSERT_EQ(waveInGetNumDevs(), 1u);
        event_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    }
    void TearDown() override
    {
        if (event_ != nullptr) CloseHandle(event_);
        ZarWavMachine::TearDown();
    }
    // The record mix: the digital wave, the play mix looped back.
    HMIXER SelectLoopBack()
    {
        HMIXER mixer = nullptr;
        EXPECT_EQ(mixerOpen(&mixer, 0, 0, 0, 0), MMSYSERR_NOERROR);
        std::vector<DWORD> items{0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
        MIXERCONTROLDETAILS d{sizeof d, 4, 1, {}, sizeof(DWORD), items.data()};
        d.cMultipleItems = 10;
        EXPECT_EQ(mixerSetControlDetails(reinterpret_cast<HMIXEROBJ>(mixer), &d, MIXER_OBJECTF_HMIXER),
                  MMSYSERR_NOERROR);
        return mixer;
    }
    // Waits for the driver to return a header.
    void WaitDone(const WAVEHDR& h)
    {
        for (int i = 0; i < 1000 && !(h.dwFlags & WHDR_DONE); ++i) WaitForSingleObject(event_, 1000);
        ASSERT_TRUE(h.dwFlags & WHDR_DONE);
    }
    // A reset while playing or paused: every buffer comes back done at
    // once, the position starts again from zero, and the next buffer alone
    // counts (one device open a test: each case has its own machine).
    void ResetThenOneMoreBuffer(bool paused)
    {
        constexpr DWORD kBytes = 19200;  // 100 ms at 48 kHz, 16-bit stereo
        WAVEFORMATEX f = Pcm(48000);
        HWAVEOUT h = nullptr;
        ASSERT_EQ(waveOutOpen(&h, 0, &f, DWORD_PTR(event_), 0, CALLBACK_EVENT), MMSYSERR_NOERROR);
        auto bytes = [&] {
            MMTIME t{};
            t.wType = TIME_BYTES;
            EXPECT_EQ(waveOutGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
            return t.u.cb;
        };
        std::vector<std::vector<char>> data(5, std::vector<char>(kBytes, 9));
        std::vector<WAVEHDR> headers(5);
        for (size_t i = 0; i < 4; ++i) {
            headers[i] = MakeHeader(data[i].data(), kBytes);
            ASSERT_EQ(waveOutPrepareHeader(h, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
            ASSERT_EQ(waveOutWrite(h, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        }
        WaitDone(headers[0]);
        if (paused) {
            ASSERT_EQ(waveOutPause(h), MMSYSERR_NOERROR);
        }
        EXPECT_GE(bytes(), kBytes);
        ASSERT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(headers[i].dwFlags & (WHDR_DONE | WHDR_INQUEUE), DWORD(WHDR_DONE)) << i;
        EXPECT_EQ(bytes(), 0u) << "the position starts again";
        headers[4] = MakeHeader(data[4].data(), kBytes);
        ASSERT_EQ(waveOutPrepareHeader(h, &headers[4], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutWrite(h, &headers[4], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        WaitDone(headers[4]);
        EXPECT_EQ(bytes(), kBytes) << "the new buffer alone";
        for (WAVEHDR& hd : headers) EXPECT_EQ(waveOutUnprepareHeader(h, &hd, sizeof hd), MMSYSERR_NOERROR);
        EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
    }
    HANDLE event_ = nullptr;
};

TEST_F(ZarWavStream, CapabilitiesNameBothDevices)
{
    WAVEOUTCAPSA out{};
    ASSERT_EQ(waveOutGetDevCapsA(0, &out, sizeof out), MMSYSERR_NOERROR);
    EXPECT_STREQ(out.szPname, "Solvane Wave Out");
    EXPECT_EQ(out.wMid, 191);
    EXPECT_EQ(out.dwFormats, 0xFFFu);
    EXPECT_EQ(out.wChannels, 2);
    EXPECT_EQ(out.dwSupport, DWORD(WAVECAPS_VOLUME | WAVECAPS_LRVOLUME));
    WAVEINCAPSA in{};
    ASSERT_EQ(waveInGetDevCapsA(0, &in, sizeof in), MMSYSERR_NOERROR);
    EXPECT_STREQ(in.szPname, "Solvane Wave In");
    EXPECT_EQ(waveOutGetDevCapsA(1, &out, sizeof out), MMSYSERR_BADDEVICEID);
}

TEST_F(ZarWavStream, EachDirectionTakesItsFormats)
{
    struct Row {
        bool out;
        WAVEFORMATEX format;
        MMRESULT expected;
    } rows[] = {
        {false, Pcm(8000), WAVERR_BADFORMAT},
        {true, Pcm(8000), MMSYSERR_NOERROR},
        {false, Pcm(11025, 1, 8), MMSYSERR_NOERROR},
        {false, Pcm(48000), MMSYSERR_NOERROR},
        {true, Pcm(3999), WAVERR_BADFORMAT},
        {true, Pcm(96000), MMSYSERR_NOERROR},
        {true, Pcm(96001), WAVERR_BADFORMAT},
        {true, Pcm(44100, 3), WAVERR_BADFORMAT},
        {true, Pcm(44100, 2, 24), WAVERR_BADFORMAT},
    };
    for (const Row& r : rows) {
        WAVEFORMATEX f = r.format;
        // The query answers without opening, the open as the query did.
        if (r.out) {
            EXPECT_EQ(waveOutOpen(nullptr, 0, &f, 0, 0, WAVE_FORMAT_QUERY), r.expected) << f.nSamplesPerSec;
            HWAVEOUT h = nullptr;
            ASSERT_EQ(waveOutOpen(&h, 0, &f, 0, 0, 0), r.expected) << f.nSamplesPerSec;
            if (h != nullptr) {
                EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
            }
        } else {
            EXPECT_EQ(waveInOpen(nullptr, 0, &f, 0, 0, WAVE_FORMAT_QUERY), r.expected) << f.nSamplesPerSec;
            HWAVEIN h = nullptr;
            ASSERT_EQ(waveInOpen(&h, 0, &f, 0, 0, 0), r.expected) << f.nSamplesPerSec;
            if (h != nullptr) {
                EXPECT_EQ(waveInClose(h), MMSYSERR_NOERROR);
            }
        }
    }
    // One program at a time on a device.
    WAVEFORMATEX f = Pcm(48000);
    HWAVEOUT first = nullptr, second = nullptr;
    ASSERT_EQ(waveOutOpen(&first, 0, &f, 0, 0, 0), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutOpen(&second, 0, &f, 0, 0, 0), MMSYSERR_ALLOCATED);
    EXPECT_EQ(waveOutClose(first), MMSYSERR_NOERROR);
}

// A program that closes the device may open it again at once: the close
// has let go of the device by the time it returns, also when the board
// gave back the last buffer just before. Every round plays a buffer to its
// end, closes, and opens again without a pause.
TEST_F(ZarWavStream, ADeviceClosedAfterItsLastBufferOpensAgainAtOnce)
{
    constexpr DWORD kBytes = 1920;  // 10 ms at 48 kHz, 16-bit stereo
    WAVEFORMATEX f = Pcm(48000);
    std::vector<char> data(kBytes, 3);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        HWAVEOUT h = nullptr;
        ASSERT_EQ(waveOutOpen(&h, 0, &f, DWORD_PTR(event_), 0, CALLBACK_EVENT), MMSYSERR_NOERROR);
        WAVEHDR header = MakeHeader(data.data(), kBytes);
        ASSERT_EQ(waveOutPrepareHeader(h, &header, sizeof header), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutWrite(h, &header, sizeof header), MMSYSERR_NOERROR);
        WaitDone(header);
        EXPECT_EQ(waveOutUnprepareHeader(h, &header, sizeof header), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
    }
}

TEST_F(ZarWavStream, AHeaderMustBePreparedAndQueuedOnce)
{
    WAVEFORMATEX f = Pcm(48000);
    HWAVEOUT h = nullptr;
    ASSERT_EQ(waveOutOpen(&h, 0, &f, DWORD_PTR(event_), 0, CALLBACK_EVENT), MMSYSERR_NOERROR);
    std::vector<char> data(16384);
    WAVEHDR header = MakeHeader(data.data(), DWORD(data.size()));
    EXPECT_EQ(waveOutWrite(h, &header, sizeof header), WAVERR_UNPREPARED);
    ASSERT_EQ(waveOutPrepareHeader(h, &header, sizeof header), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(h, &header, sizeof header), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutWrite(h, &header, sizeof header), WAVERR_STILLPLAYING);
    EXPECT_EQ(waveOutUnprepareHeader(h, &header, sizeof header), WAVERR_STILLPLAYING);
    EXPECT_EQ(waveOutClose(h), WAVERR_STILLPLAYING) << "a close would lose the queued buffer";
    WaitDone(header);
    MMTIME t{};
    t.wType = TIME_BYTES;
    ASSERT_EQ(waveOutGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
    EXPECT_EQ(t.wType, UINT(TIME_BYTES));
    EXPECT_EQ(t.u.cb, 16384u);
    t.wType = TIME_MS;
    ASSERT_EQ(waveOutGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
    EXPECT_EQ(t.wType, UINT(TIME_SAMPLES));
    EXPECT_EQ(t.u.sample, 4096u);
    EXPECT_EQ(waveOutGetPosition(h, &t, 8), MMSYSERR_ERROR);
    EXPECT_EQ(waveOutUnprepareHeader(h, &header, sizeof header), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
}

TEST_F(ZarWavStream, ResetReturnsEveryQueuedBuffer)
{
    WAVEFORMATEX f = Pcm(48000);
    HWAVEOUT h = nullptr;
    ASSERT_EQ(waveOutOpen(&h, 0, &f, DWORD_PTR(event_), 0, CALLBACK_EVENT), MMSYSERR_NOERROR);
    std::vector<std::vector<char>> data(8, std::vector<char>(32768));
    std::vector<WAVEHDR> headers(8);
    for (size_t i = 0; i < headers.size(); ++i) {
        headers[i] = MakeHeader(data[i].data(), DWORD(data[i].size()));
        ASSERT_EQ(waveOutPrepareHeader(h, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutWrite(h, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    ASSERT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
    for (const WAVEHDR& hd : headers) EXPECT_EQ(hd.dwFlags & (WHDR_DONE | WHDR_INQUEUE), DWORD(WHDR_DONE));
    EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
}

TEST_F(ZarWavStream, AResetWhilePlayingStartsThePositionAgainAndTheNextBufferAloneCounts)
{
    ResetThenOneMoreBuffer(false);
}

TEST_F(ZarWavStream, AResetWhilePausedStartsThePositionAgainAndTheNextBufferAloneCounts)
{
    ResetThenOneMoreBuffer(true);
}

// A wave-in reset stops the input, gives back every buffer done and starts
// the position again from zero: input waits for the next start, and after
// it the position counts the new buffer alone.
TEST_F(ZarWavStream, AWaveInResetStartsThePositionAgainAndTheNextBufferAloneCounts)
{
    constexpr DWORD kBytes = 8192;
    WAVEFORMATEX f = Pcm(48000);
    HWAVEIN in = nullptr;
    ASSERT_EQ(waveInOpen(&in, 0, &f, DWORD_PTR(event_), 0, CALLBACK_EVENT), MMSYSERR_NOERROR);
    auto bytes = [&] {
        MMTIME t{};
        t.wType = TIME_BYTES;
        EXPECT_EQ(waveInGetPosition(in, &t, sizeof t), MMSYSERR_NOERROR);
        return t.u.cb;
    };
    std::vector<std::vector<char>> data(4, std::vector<char>(kBytes));
    std::vector<WAVEHDR> headers(4);
    for (size_t i = 0; i < 3; ++i) {
        headers[i] = MakeHeader(data[i].data(), kBytes);
        ASSERT_EQ(waveInPrepareHeader(in, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(waveInAddBuffer(in, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    ASSERT_EQ(waveInStart(in), MMSYSERR_NOERROR);
    WaitDone(headers[0]);
    EXPECT_GE(bytes(), kBytes);
    ASSERT_EQ(waveInReset(in), MMSYSERR_NOERROR);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(headers[i].dwFlags & (WHDR_DONE | WHDR_INQUEUE), DWORD(WHDR_DONE)) << i;
    EXPECT_EQ(bytes(), 0u) << "the position starts again";
    headers[3] = MakeHeader(data[3].data(), kBytes);
    ASSERT_EQ(waveInPrepareHeader(in, &headers[3], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInAddBuffer(in, &headers[3], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    Sleep(100);
    EXPECT_EQ(bytes(), 0u) << "no input before the start";
    EXPECT_FALSE(headers[3].dwFlags & WHDR_DONE);
    ASSERT_EQ(waveInStart(in), MMSYSERR_NOERROR);
    WaitDone(headers[3]);
    EXPECT_EQ(headers[3].dwBytesRecorded, kBytes);
    EXPECT_EQ(bytes(), kBytes) << "the new buffer alone";
    ASSERT_EQ(waveInReset(in), MMSYSERR_NOERROR);
    for (WAVEHDR& hd : headers) EXPECT_EQ(waveInUnprepareHeader(in, &hd, sizeof hd), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);
}

// Frequency by zero crossings, peak, and the largest step between
// neighbouring samples against what the tone allows.
struct Tone {
    double hz = 0, peak = 0, amplitude = 0, worstStep = 0;
};
Tone Measure(const std::vector<int16_t>& s, size_t from, size_t count, double rate)
{
    Tone t;
    size_t crossings = 0;
    double power = 0;
    for (size_t n = from + 1; n < from + count; ++n) {
        if ((s[n - 1] < 0) != (s[n] < 0)) ++crossings;
        t.peak = std::max(t.peak, std::fabs(double(s[n])));
        t.worstStep = std::max(t.worstStep, std::fabs(double(s[n]) - s[n - 1]));
        power += double(s[n]) * s[n];
    }
    t.hz = crossings / 2.0 / (count / rate);
    t.amplitude = std::sqrt(2 * power / (count - 1));
    return t;
}

TEST_F(ZarWavStream, ATonePlayedComesBackThroughTheLoopBackWhole)
{
    HMIXER mixer = SelectLoopBack();
    if (HasFailure()) return;

    constexpr double kHz = 997;  // no whole number of cycles in a buffer: a lost one shows
    constexpr DWORD kRate = 48000, kPlayBuffers = 12, kPlayFrames = 4000, kRecBuffers = 8, kRecFrames = 2048;
    WAVEFORMATEX f = Pcm(kRate);
    HWAVEIN in = nullptr;
    HWAVEOUT out = nullptr;
    ASSERT_EQ(waveInOpen(&in, 0, &f, DWORD_PTR(event_), 0, CALLBACK_EVENT), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutOpen(&out, 0, &f, DWORD_PTR(event_), 0, CALLBACK_EVENT), MMSYSERR_NOERROR);

    std::vector<std::vector<int16_t>> recData(kRecBuffers, std::vector<int16_t>(2 * kRecFrames));
    std::vector<WAVEHDR> rec(kRecBuffers);
    for (DWORD i = 0; i < kRecBuffers; ++i) {
        rec[i] = MakeHeader(reinterpret_cast<LPSTR>(recData[i].data()), 4 * kRecFrames);
        ASSERT_EQ(waveInPrepareHeader(in, &rec[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(waveInAddBuffer(in, &rec[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    std::vector<std::vector<int16_t>> playData(kPlayBuffers, std::vector<int16_t>(2 * kPlayFrames));
    std::vector<WAVEHDR> play(kPlayBuffers);
    for (DWORD b = 0; b < kPlayBuffers; ++b) {
        for (DWORD n = 0; n < kPlayFrames; ++n) {
            const int16_t v = int16_t(std::lround(4000 * std::sin(2 * M_PI * kHz * (b * kPlayFrames + n) / kRate)));
            playData[b][2 * n] = playData[b][2 * n + 1] = v;
        }
        play[b] = MakeHeader(reinterpret_cast<LPSTR>(playData[b].data()), 4 * kPlayFrames);
        ASSERT_EQ(waveOutPrepareHeader(out, &play[b], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    ASSERT_EQ(waveInStart(in), MMSYSERR_NOERROR);
    for (WAVEHDR& h : play) ASSERT_EQ(waveOutWrite(out, &h, sizeof h), MMSYSERR_NOERROR);

    // Recorded buffers in the order they come back, each queued again.
    std::vector<int16_t> recorded;
    DWORD next = 0;
    while (recorded.size() < 2 * kRate * 1.2) {
        WAVEHDR& h = rec[next % kRecBuffers];
        WaitDone(h);
        if (HasFatalFailure()) break;
        ASSERT_EQ(h.dwBytesRecorded, 4 * kRecFrames) << "buffer " << next;
        const auto* s = reinterpret_cast<const int16_t*>(h.lpData);
        recorded.insert(recorded.end(), s, s + h.dwBytesRecorded / 2);
        h.dwFlags &= ~WHDR_DONE;
        ASSERT_EQ(waveInAddBuffer(in, &h, sizeof h), MMSYSERR_NOERROR);
        ++next;
    }
    for (WAVEHDR& h : play) WaitDone(h);
    MMTIME t{};
    t.wType = TIME_BYTES;
    ASSERT_EQ(waveOutGetPosition(out, &t, sizeof t), MMSYSERR_NOERROR);
    EXPECT_EQ(t.u.cb, kPlayBuffers * kPlayFrames * 4);
    ASSERT_EQ(waveInReset(in), MMSYSERR_NOERROR);
    for (WAVEHDR& h : rec) EXPECT_TRUE(h.dwFlags & WHDR_DONE);
    EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
    mixerClose(mixer);

    // The left channel from where the tone starts, half a second of it.
    std::vector<int16_t> left;
    for (size_t n = 0; n < recorded.size(); n += 2) left.push_back(recorded[n]);
    size_t start = 0;
    while (start < left.size() && std::abs(left[start]) < 500) ++start;
    ASSERT_LT(start + kRate / 2, left.size()) << "no tone came back";
    Tone tone = Measure(left, start + 100, kRate / 2, kRate);
    EXPECT_NEAR(tone.hz, kHz, kHz * 0.01);
    EXPECT_GT(tone.amplitude, 1000) << "the tone comes back at a level";
    EXPECT_LT(tone.peak, 32000) << "and unclipped";
    // A lost or repeated stretch would jump; a whole tone never steps more
    // than its slope allows.
    EXPECT_LT(tone.worstStep, tone.amplitude * 2 * M_PI * kHz / kRate * 1.2);

    // Written as a WAVE file, the recording opens in an ordinary tool.
    TempFolder folder;
    const std::string file = folder.Path().string() + "/loopback.wav";
    std::string error;
    ASSERT_TRUE(wavefile::Write(file, recorded.data(), uint32_t(recorded.size() / 2), 2, kRate, &error)) << error;
    if (std::system("python3 -c 'import wave' 2>/dev/null") != 0) GTEST_SKIP() << "no python3 to open the file with";
    const std::string check = "python3 -c \"import sys, wave; w = wave.open(sys.argv[1]); "
                              "sys.exit(0 if (w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes()) == "
                              "(2, 2, 48000, " + std::to_string(recorded.size() / 2) + ") else 1)\" " + file;
    EXPECT_EQ(std::system(check.c_str()), 0) << check;
}

// A pause stops the tone and the position where they are, the output goes
// silent (it does not hold the last sample), and a restart plays on from
// the very sample the pause stopped at. Judged on the loop-back's recording:
// where the tone stops against when the pause was asked for, and the tone
// before and after the gap spliced together as one whole tone.
TEST_F(ZarWavStream, APauseStopsTheToneWhereItIsAndARestartPlaysOnFromThere)
{
    HMIXER mixer = SelectLoopBack();
    if (HasFailure()) return;
    constexpr double kHz = 997;
    constexpr DWORD kRate = 48000, kPlayBuffers = 12, kPlayFrames = 4000, kRecBuffers = 8, kRecFrames = 2048;
    constexpr DWORD kToneFrames = kPlayBuffers * kPlayFrames;
    constexpr DWORD kField = kRate / 50;  // the longer field of the two standards
    WAVEFORMATEX f = Pcm(kRate);
    HWAVEIN in = nullptr;
    HWAVEOUT out = nullptr;
    ASSERT_EQ(waveInOpen(&in, 0, &f, DWORD_PTR(event_), 0, CALLBACK_EVENT), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutOpen(&out, 0, &f, DWORD_PTR(event_), 0, CALLBACK_EVENT), MMSYSERR_NOERROR);
    std::vector<std::vector<int16_t>> recData(kRecBuffers, std::vector<int16_t>(2 * kRecFrames));
    std::vector<WAVEHDR> rec(kRecBuffers);
    for (DWORD i = 0; i < kRecBuffers; ++i) {
        rec[i] = MakeHeader(reinterpret_cast<LPSTR>(recData[i].data()), 4 * kRecFrames);
        ASSERT_EQ(waveInPrepareHeader(in, &rec[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(waveInAddBuffer(in, &rec[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    std::vector<std::vector<int16_t>> playData(kPlayBuffers, std::vector<int16_t>(2 * kPlayFrames));
    std::vector<WAVEHDR> play(kPlayBuffers);
    for (DWORD b = 0; b < kPlayBuffers; ++b) {
        for (DWORD n = 0; n < kPlayFrames; ++n) {
            const int16_t v = int16_t(std::lround(4000 * std::sin(2 * M_PI * kHz * (b * kPlayFrames + n) / kRate)));
            playData[b][2 * n] = playData[b][2 * n + 1] = v;
        }
        play[b] = MakeHeader(reinterpret_cast<LPSTR>(playData[b].data()), 4 * kPlayFrames);
        ASSERT_EQ(waveOutPrepareHeader(out, &play[b], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    std::vector<int16_t> recorded;
    DWORD next = 0;
    auto recordUntil = [&](size_t frames) {
        while (recorded.size() < 2 * frames) {
            WAVEHDR& h = rec[next % kRecBuffers];
            WaitDone(h);
            if (HasFatalFailure()) return;
            const auto* s = reinterpret_cast<const int16_t*>(h.lpData);
            recorded.insert(recorded.end(), s, s + h.dwBytesRecorded / 2);
            h.dwFlags &= ~WHDR_DONE;
            ASSERT_EQ(waveInAddBuffer(in, &h, sizeof h), MMSYSERR_NOERROR);
            ++next;
        }
    };
    auto inFrames = [&] {
        MMTIME t{};
        t.wType = TIME_SAMPLES;
        EXPECT_EQ(waveInGetPosition(in, &t, sizeof t), MMSYSERR_NOERROR);
        return size_t(t.u.sample);
    };
    auto outBytes = [&] {
        MMTIME t{};
        t.wType = TIME_BYTES;
        EXPECT_EQ(waveOutGetPosition(out, &t, sizeof t), MMSYSERR_NOERROR);
        return size_t(t.u.cb);
    };

    ASSERT_EQ(waveInStart(in), MMSYSERR_NOERROR);
    recordUntil(kRate / 10);
    const size_t writtenAt = inFrames();
    for (WAVEHDR& h : play) ASSERT_EQ(waveOutWrite(out, &h, sizeof h), MMSYSERR_NOERROR);
    recordUntil(kRate / 10 + kRate * 3 / 10);
    const size_t pausedAt = inFrames();
    ASSERT_EQ(waveOutPause(out), MMSYSERR_NOERROR);
    const size_t heard = outBytes() / 4;
    recordUntil(recorded.size() / 2 + kRate / 4);
    EXPECT_EQ(outBytes() / 4, heard) << "the position holds while paused";
    const size_t restartedAt = inFrames();
    ASSERT_EQ(waveOutRestart(out), MMSYSERR_NOERROR);
    recordUntil(restartedAt + kToneFrames - heard + kRate / 4);
    if (HasFatalFailure()) return;
    for (WAVEHDR& h : play) EXPECT_TRUE(h.dwFlags & WHDR_DONE);
    EXPECT_EQ(outBytes(), size_t(kToneFrames) * 4);
    ASSERT_EQ(waveInReset(in), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
    mixerClose(mixer);

    // The left channel: the tone, a silent gap, the tone again, silence.
    std::vector<int16_t> left;
    for (size_t n = 0; n < recorded.size(); n += 2) left.push_back(recorded[n]);
    constexpr int kQuiet = 8;
    auto loud = [&](size_t n) { return std::abs(left[n]) > kQuiet; };
    size_t start = 0;
    while (start < left.size() && !loud(start)) ++start;
    // The gap: the first stretch of a field's length without the tone.
    size_t gapStart = start, quiet = 0;
    for (; gapStart + quiet < left.size() && quiet < kField; ++quiet)
        if (loud(gapStart + quiet)) gapStart += quiet + 1, quiet = 0;
    size_t gapEnd = gapStart + quiet;
    while (gapEnd < left.size() && !loud(gapEnd)) ++gapEnd;
    // The tone's end: where the output stops moving. A run dry holds the
    // last sample to the end of the DMA half it ran dry in (512 frames at
    // most), then the output is silent.
    constexpr size_t kFlat = 16, kHalf = 512;  // a 997 Hz tone never stays on one value for 16 samples
    auto flat = [&](size_t n) {
        for (size_t k = 1; k < kFlat; ++k)
            if (left[n + k] != left[n]) return false;
        return true;
    };
    size_t toneEnd = gapEnd;
    while (toneEnd + kFlat < left.size() && !flat(toneEnd)) ++toneEnd;
    ASSERT_LT(toneEnd + kFlat, left.size()) << "no end of the tone came back";
    const bool held = loud(toneEnd);  // the held value is the tone's last sample
    size_t silentFrom = toneEnd;
    while (held && silentFrom < left.size() && left[silentFrom] == left[toneEnd]) ++silentFrom;
    EXPECT_LE(silentFrom - toneEnd, kHalf) << "the last sample is held to the end of its half at most";
    ASSERT_LT(silentFrom + kField, left.size()) << "the output never went silent after the end of play";
    const size_t before = gapStart - start, after = toneEnd + (held ? 1 : 0) - gapEnd;

    // The tone stops within a field of the pause, measured on the recording's
    // own time line from where the tone began against when it was written.
    const double latency = double(start) - double(writtenAt);
    EXPECT_NEAR(double(gapStart), double(pausedAt) + latency, kField) << "the tone stops at the pause";
    EXPECT_NEAR(double(gapEnd), double(restartedAt) + latency, kField) << "and comes back at the restart";
    // What was heard before the gap is the position the pause kept, and no
    // sample is lost or played twice across it.
    EXPECT_NEAR(double(before), double(heard), 2);
    EXPECT_NEAR(double(before + after), double(kToneFrames), 2);
    // Spliced, the two parts are one whole tone: the restart went on from the
    // sample the pause stopped at.
    std::vector<int16_t> spliced(left.begin() + long(start), left.begin() + long(gapStart));
    spliced.insert(spliced.end(), left.begin() + long(gapEnd), left.begin() + long(gapEnd + after));
    const size_t window = kRate / 20;
    ASSERT_GT(before, window);
    ASSERT_GT(after, window);
    Tone tone = Measure(spliced, before - window, 2 * window, kRate);
    EXPECT_NEAR(tone.hz, kHz, kHz * 0.02);
    EXPECT_LT(tone.worstStep, tone.amplitude * 2 * M_PI * kHz / kRate * 1.2) << "a jump at the splice";
    // The output is silent after the pause and after the end of play, not
    // held at its last sample.
    for (size_t n = gapStart; n < gapEnd; ++n) ASSERT_LE(std::abs(left[n]), kQuiet) << "in the pause at " << n;
    for (size_t n = silentFrom; n < left.size(); ++n) ASSERT_LE(std::abs(left[n]), kQuiet) << "after the end at " << n;
}

// What the board plays, judged on its own mix (every frame it sends out,
// at the sample clock it runs at): a tone written at any rate and format
// the device takes sounds at its own pitch and lasts as long as it was
// written, whether it passed as it was or was converted to the rate the
// board answered. The board's clock is the rate a stream opened on the
// free board asked for: the smallest board rate at or above the program's,
// or the rate the settings force.
class ZarWavPitch : public ZarWavStream {
protected:
    struct Heard {
        double clock = 0, hz = 0, seconds = 0;
    };
    static ULONG BoardRateFor(ULONG rate, ULONG forced)
    {
        if (forced != 0) return forced;
        return rate <= 22050 ? 22050 : rate <= 32000 ? 32000 : rate <= 44100 ? 44100 : 48000;
    }
    void Force(HMIXER mixer, ULONG rate)
    {
        ZARWAV_SETTINGS s{sizeof s, 1, rate != 0, rate != 0 ? rate : 48000, 3};
        ASSERT_EQ(mixerMessage(mixer, ZARWAV_MXDM_SET_SETTINGS, DWORD_PTR(&s), 0), MMSYSERR_NOERROR);
    }
    // Plays 'seconds' of a 1 kHz tone and measures it on the board's mix.
    Heard Play(const WAVEFORMATEX& f, double seconds)
    {
        Heard heard;
        constexpr double kHz = 1000;
        const DWORD frames = DWORD(f.nSamplesPerSec * seconds);
        std::vector<BYTE> data;
        for (DWORD n = 0; n < frames; ++n) {
            const double v = 8000 * std::sin(2 * M_PI * kHz * n / f.nSamplesPerSec);
            for (WORD c = 0; c < f.nChannels; ++c) {
                if (f.wBitsPerSample == 16) {
                    const int16_t s = int16_t(std::lround(v));
                    data.push_back(BYTE(s & 0xFF));
                    data.push_back(BYTE((s >> 8) & 0xFF));
                } else {
                    data.push_back(BYTE(128 + std::lround(v / 256)));
                }
            }
        }
        const_cast<std::vector<int16_t>&>(Board().Audio().Mix()).clear();
        Board().Audio().KeepMix(true);
        HWAVEOUT h = nullptr;
        WAVEFORMATEX format = f;
        EXPECT_EQ(waveOutOpen(&h, 0, &format, DWORD_PTR(event_), 0, CALLBACK_EVENT), MMSYSERR_NOERROR);
        if (h == nullptr) return heard;
        WAVEHDR header = MakeHeader(data.data(), DWORD(data.size()));
        EXPECT_EQ(waveOutPrepareHeader(h, &header, sizeof header), MMSYSERR_NOERROR);
        EXPECT_EQ(waveOutWrite(h, &header, sizeof header), MMSYSERR_NOERROR);
        WaitDone(header);
        heard.clock = Board().Audio().SampleRate();
        MMTIME t{};
        t.wType = TIME_BYTES;
        EXPECT_EQ(waveOutGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
        EXPECT_NEAR(double(t.u.cb), double(data.size()), 2.0 * f.nBlockAlign) << "the position counts the program's bytes";
        EXPECT_EQ(waveOutUnprepareHeader(h, &header, sizeof header), MMSYSERR_NOERROR);
        EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
        Board().Audio().KeepMix(false);
        const std::vector<int16_t>& mix = Board().Audio().Mix();
        // From the first loud frame to the last that still moves (a queue
        // run dry holds its last value to the end of the board's half).
        size_t first = 0, last = 0;
        for (size_t n = 1; n < mix.size() / 2; ++n)
            if (std::abs(mix[2 * n]) > 200 && mix[2 * n] != mix[2 * n - 2]) {
                if (first == 0) first = n;
                last = n;
            }
        const size_t window = size_t(heard.clock * seconds * 0.75);
        if (last <= first || first + window >= mix.size() / 2) return heard;
        size_t crossings = 0;
        for (size_t n = first + 1; n <= first + window; ++n)
            if ((mix[2 * (n - 1)] < 0) != (mix[2 * n] < 0)) ++crossings;
        heard.seconds = double(last - first) / heard.clock;
        heard.hz = crossings / 2.0 / (double(window) / heard.clock);
        return heard;
    }
};

TEST_F(ZarWavPitch, EveryRateAndFormatSoundsAtItsPitchForItsLength)
{
    HMIXER mixer = nullptr;
    ASSERT_EQ(mixerOpen(&mixer, 0, 0, 0, 0), MMSYSERR_NOERROR);
    struct Row {
        DWORD rate;
        WORD channels, bits;
        ULONG forced;
    } rows[] = {
        {48000, 2, 16, 0}, {44100, 2, 16, 0}, {32000, 2, 16, 0}, {22050, 1, 16, 0}, {11025, 1, 8, 0},
        {8000, 2, 8, 0},   {96000, 2, 16, 0}, {44100, 2, 16, 48000}, {48000, 2, 16, 44100}, {48000, 1, 16, 0},
        // One past each board rate: the next rate up, converted.
        {22051, 1, 16, 0}, {32001, 2, 16, 0}, {44101, 2, 8, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.rate << " Hz, " << r.channels << " x " << r.bits << " bits, forced "
                                        << r.forced);
        Force(mixer, r.forced);
        const Heard heard = Play(Pcm(r.rate, r.channels, r.bits), 0.4);
        if (HasFatalFailure()) break;
        EXPECT_EQ(heard.clock, double(BoardRateFor(r.rate, r.forced))) << "the board's clock";
        EXPECT_NEAR(heard.hz, 1000, 10) << "the tone's pitch";
        EXPECT_NEAR(heard.seconds, 0.4, 0.01) << "the tone's length";
    }
    Force(mixer, 0);
    // The next ordinary use: a plain 48 kHz stream played whole.
    const Heard heard = Play(Pcm(48000), 0.2);
    EXPECT_NEAR(heard.hz, 1000, 10);
    EXPECT_NEAR(heard.seconds, 0.2, 0.01);
    mixerClose(mixer);
}

// Wave-in at each rate and format it takes records the board's analogue
// input true: a 1 kHz tone comes back at 1 kHz at the program's rate, and
// the position counts what was recorded.
TEST_F(ZarWavPitch, EveryWaveInRateRecordsTheInputAtItsPitch)
{
    std::atomic<double> clock{48000};
    Board().Audio().SetAnalogueInput([&](uint64_t frame, int) {
        return int16_t(std::lround(8000 * std::sin(2 * M_PI * 1000 * double(frame) / clock.load())));
    });
    struct Row {
        DWORD rate;
        WORD channels, bits;
    } rows[] = {{11025, 1, 8}, {22050, 2, 16}, {32000, 2, 16}, {44100, 1, 16}, {48000, 2, 8}, {48000, 2, 16}};
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.rate << " Hz, " << r.channels << " x " << r.bits << " bits");
        WAVEFORMATEX f = Pcm(r.rate, r.channels, r.bits);
        HWAVEIN in = nullptr;
        ASSERT_EQ(waveInOpen(&in, 0, &f, DWORD_PTR(event_), 0, CALLBACK_EVENT), MMSYSERR_NOERROR);
        clock = Board().Audio().SampleRate();
        const DWORD bytes = f.nAvgBytesPerSec / 10;  // 100 ms a buffer
        std::vector<std::vector<BYTE>> data(5, std::vector<BYTE>(bytes));
        std::vector<WAVEHDR> headers(5);
        for (size_t i = 0; i < headers.size(); ++i) {
            headers[i] = MakeHeader(data[i].data(), bytes);
            ASSERT_EQ(waveInPrepareHeader(in, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
            ASSERT_EQ(waveInAddBuffer(in, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        }
        ASSERT_EQ(waveInStart(in), MMSYSERR_NOERROR);
        for (WAVEHDR& h : headers) WaitDone(h);
        if (HasFatalFailure()) return;
        MMTIME t{};
        t.wType = TIME_BYTES;
        ASSERT_EQ(waveInGetPosition(in, &t, sizeof t), MMSYSERR_NOERROR);
        EXPECT_EQ(t.u.cb, 5 * bytes);
        // The left channel of the last four buffers as signed values.
        std::vector<double> left;
        for (size_t i = 1; i < headers.size(); ++i) {
            EXPECT_EQ(headers[i].dwBytesRecorded, bytes) << i;
            for (DWORD at = 0; at + f.nBlockAlign <= headers[i].dwBytesRecorded; at += f.nBlockAlign) {
                const BYTE* b = data[i].data() + at;
                left.push_back(r.bits == 16 ? double(int16_t(b[0] | b[1] << 8)) : (double(b[0]) - 128) * 256);
            }
        }
        size_t crossings = 0;
        double peak = 0;
        for (size_t n = 1; n < left.size(); ++n) {
            if ((left[n - 1] < 0) != (left[n] < 0)) ++crossings;
            peak = std::max(peak, std::fabs(left[n]));
        }
        EXPECT_NEAR(crossings / 2.0 / (double(left.size()) / r.rate), 1000, 10) << "the tone's pitch";
        EXPECT_NEAR(peak, 8000, 600) << "the tone's level";
        ASSERT_EQ(waveInReset(in), MMSYSERR_NOERROR);
        for (WAVEHDR& h : headers) EXPECT_EQ(waveInUnprepareHeader(in, &h, sizeof h), MMSYSERR_NOERROR);
        EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);
    }
    Board().Audio().SetAnalogueInput(nullptr);
}

// The order a program hears: the open, each buffer back in the order it
// was written (an empty one and one shorter than a sample frame too, a
// looped one after all its passes), the close. The position counts every
// pass of the loop; a break ends the loop once the passes already on
// their way to the board have played.
struct Calls {
    std::mutex lock;
    std::vector<std::pair<UINT, DWORD_PTR>> heard;
    HANDLE event;
};
void CALLBACK OnWave(HWAVEOUT, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR)
{
    auto* c = reinterpret_cast<Calls*>(instance);
    {
        std::lock_guard<std::mutex> hold(c->lock);
        c->heard.emplace_back(message, message == WOM_DONE ? param1 : 0);
    }
    SetEvent(c->event);
}

TEST_F(ZarWavStream, BuffersComeBackInOrderAndALoopPlaysItsPasses)
{
    Calls calls;
    calls.event = event_;
    WAVEFORMATEX f = Pcm(48000);
    HWAVEOUT h = nullptr;
    ASSERT_EQ(waveOutOpen(&h, 0, &f, DWORD_PTR(&OnWave), DWORD_PTR(&calls), CALLBACK_FUNCTION), MMSYSERR_NOERROR);
    auto bytes = [&] {
        MMTIME t{};
        t.wType = TIME_BYTES;
        EXPECT_EQ(waveOutGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
        return t.u.cb;
    };
    constexpr DWORD kBlock = 4800;  // 25 ms
    std::vector<char> data(9600, 5);
    struct Buffer {
        DWORD length, flags, loops;
    } buffers[] = {{kBlock, 0, 0}, {0, 0, 0}, {2, 0, 0}, {kBlock, WHDR_BEGINLOOP | WHDR_ENDLOOP, 3}, {kBlock, 0, 0}};
    std::vector<WAVEHDR> headers(5);
    for (size_t i = 0; i < headers.size(); ++i) {
        headers[i] = MakeHeader(data.data(), buffers[i].length);
        ASSERT_EQ(waveOutPrepareHeader(h, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        headers[i].dwFlags |= buffers[i].flags;
        headers[i].dwLoops = buffers[i].loops;
    }
    for (WAVEHDR& hd : headers) ASSERT_EQ(waveOutWrite(h, &hd, sizeof hd), MMSYSERR_NOERROR);
    for (WAVEHDR& hd : headers) WaitDone(hd);
    EXPECT_EQ(bytes(), 5 * kBlock) << "one block, nothing, nothing, three passes, one block";

    // A long loop broken in its third pass, then the next buffer.
    WAVEHDR loop = MakeHeader(data.data(), 9600), after = MakeHeader(data.data(), kBlock);
    ASSERT_EQ(waveOutPrepareHeader(h, &loop, sizeof loop), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutPrepareHeader(h, &after, sizeof after), MMSYSERR_NOERROR);
    loop.dwFlags |= WHDR_BEGINLOOP | WHDR_ENDLOOP;
    loop.dwLoops = 1000;
    const DWORD start = bytes();
    ASSERT_EQ(waveOutWrite(h, &loop, sizeof loop), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(h, &after, sizeof after), MMSYSERR_NOERROR);
    for (int i = 0; i < 100000 && bytes() - start < 2 * 9600 + 100; ++i) WaitForSingleObject(event_, 10);
    ASSERT_EQ(waveOutBreakLoop(h), MMSYSERR_NOERROR);
    const DWORD brokenIn = (bytes() - start) / 9600;  // the pass playing when the break came
    WaitDone(loop);
    WaitDone(after);
    // The passes already handed to the board (at most 40960 bytes ahead of
    // it) still play; no pass starts after them.
    const DWORD passes = (bytes() - start - kBlock) / 9600;
    EXPECT_GE(passes, brokenIn + 1) << "the pass the break came in plays to its end";
    EXPECT_LE(passes, brokenIn + 1 + (40960 + 9599) / 9600) << "the loop ends after the passes in flight";
    for (WAVEHDR* hd : {&loop, &after}) EXPECT_EQ(waveOutUnprepareHeader(h, hd, sizeof *hd), MMSYSERR_NOERROR);
    for (WAVEHDR& hd : headers) EXPECT_EQ(waveOutUnprepareHeader(h, &hd, sizeof hd), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);

    std::vector<std::pair<UINT, DWORD_PTR>> expected{{WOM_OPEN, 0}};
    for (WAVEHDR& hd : headers) expected.emplace_back(WOM_DONE, DWORD_PTR(&hd));
    expected.emplace_back(WOM_DONE, DWORD_PTR(&loop));
    expected.emplace_back(WOM_DONE, DWORD_PTR(&after));
    expected.emplace_back(WOM_CLOSE, 0);
    std::lock_guard<std::mutex> hold(calls.lock);
    EXPECT_EQ(calls.heard, expected);
}

// The wave-out volume is the mixer's Wave levels: set through the device
// it reaches the board's PCM-out codec register and is announced as the
// Wave volume of both lines; read back, it is the levels times 257.
TEST_F(ZarWavStream, TheWaveOutVolumeIsTheMixersWaveLevel)
{
    struct Heard {
        std::mutex lock;
        std::vector<DWORD> controls;
    } heard;
    HMIXER mixer = nullptr;
    ASSERT_EQ(mixerOpen(&mixer, 0,
                        DWORD_PTR(+[](HANDLE, UINT message, DWORD_PTR instance, DWORD_PTR control, DWORD_PTR) {
                            auto* h = reinterpret_cast<Heard*>(instance);
                            std::lock_guard<std::mutex> hold(h->lock);
                            if (message == MM_MIXM_CONTROL_CHANGE) h->controls.push_back(DWORD(control));
                        }),
                        DWORD_PTR(&heard), CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    WAVEFORMATEX f = Pcm(48000);
    HWAVEOUT h = nullptr;
    ASSERT_EQ(waveOutOpen(&h, 0, &f, 0, 0, 0), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutSetVolume(h, 0x2000C800), MMSYSERR_NOERROR);  // left 0xC800 (level 200), right 0x2000 (32)
    DWORD volume = 0;
    ASSERT_EQ(waveOutGetVolume(h, &volume), MMSYSERR_NOERROR);
    EXPECT_EQ(volume, DWORD(32 * 257) << 16 | 200 * 257);
    const auto five = [](int level) { return 31 - int(std::lround(31 * std::pow(level / 255.0, 0.43308))); };
    EXPECT_EQ(Board().Audio().CodecRegister(0x18), five(200) << 8 | five(32)) << "Wave is in the play mix by default";
    DWORD mixerValues[2] = {};
    MIXERCONTROLDETAILS d{sizeof d, 16, 2, {}, sizeof(DWORD), mixerValues};
    ASSERT_EQ(mixerGetControlDetailsA(reinterpret_cast<HMIXEROBJ>(mixer), &d, MIXER_OBJECTF_HMIXER), MMSYSERR_NOERROR);
    EXPECT_EQ(mixerValues[0], 200u * 257);
    EXPECT_EQ(mixerValues[1], 32u * 257);
    EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
    // Without an open device, by its ID.
    ASSERT_EQ(waveOutSetVolume(reinterpret_cast<HWAVEOUT>(0), 0x80008000), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutGetVolume(reinterpret_cast<HWAVEOUT>(0), &volume), MMSYSERR_NOERROR);
    EXPECT_EQ(volume, DWORD(128 * 257) << 16 | 128 * 257);
    for (int i = 0; i < 1000; ++i) {
        {
            std::lock_guard<std::mutex> hold(heard.lock);
            if (heard.controls.size() >= 4) break;
        }
        Sleep(10);
    }
    {
        std::lock_guard<std::mutex> hold(heard.lock);
        EXPECT_EQ(heard.controls, (std::vector<DWORD>{6, 16, 6, 16}));
    }
    mixerClose(mixer);
}

// A wave-in stop gives back the buffer being filled with what it holds and
// keeps the others; the next start fills them on, and a reset then gives
// every one back.
TEST_F(ZarWavStream, AWaveInStopReturnsThePartBufferAndTheNextStartGoesOn)
{
    WAVEFORMATEX f = Pcm(48000);
    HWAVEIN in = nullptr;
    ASSERT_EQ(waveInOpen(&in, 0, &f, DWORD_PTR(event_), 0, CALLBACK_EVENT), MMSYSERR_NOERROR);
    constexpr DWORD kBytes = 192000;  // a second each
    std::vector<std::vector<char>> data(3, std::vector<char>(kBytes));
    std::vector<WAVEHDR> headers(3);
    for (size_t i = 0; i < headers.size(); ++i) {
        headers[i] = MakeHeader(data[i].data(), kBytes);
        ASSERT_EQ(waveInPrepareHeader(in, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(waveInAddBuffer(in, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    auto bytes = [&] {
        MMTIME t{};
        t.wType = TIME_BYTES;
        EXPECT_EQ(waveInGetPosition(in, &t, sizeof t), MMSYSERR_NOERROR);
        return t.u.cb;
    };
    ASSERT_EQ(waveInStart(in), MMSYSERR_NOERROR);
    for (int i = 0; i < 100000 && bytes() < 40000; ++i) WaitForSingleObject(event_, 10);
    ASSERT_EQ(waveInStop(in), MMSYSERR_NOERROR);
    EXPECT_TRUE(headers[0].dwFlags & WHDR_DONE) << "the part buffer comes back";
    EXPECT_GE(headers[0].dwBytesRecorded, 40000u);
    EXPECT_LT(headers[0].dwBytesRecorded, kBytes);
    EXPECT_EQ(headers[0].dwBytesRecorded % 4, 0u) << "in whole sample frames";
    EXPECT_EQ(headers[0].dwBytesRecorded, bytes()) << "the position counts what it holds";
    EXPECT_FALSE(headers[1].dwFlags & WHDR_DONE);
    EXPECT_FALSE(headers[2].dwFlags & WHDR_DONE);
    const DWORD stoppedAt = bytes();
    ASSERT_EQ(waveInStart(in), MMSYSERR_NOERROR);
    WaitDone(headers[1]);
    EXPECT_EQ(headers[1].dwBytesRecorded, kBytes) << "the next buffer fills whole";
    EXPECT_GE(bytes(), stoppedAt + kBytes);
    ASSERT_EQ(waveInReset(in), MMSYSERR_NOERROR);
    EXPECT_TRUE(headers[2].dwFlags & WHDR_DONE);
    for (WAVEHDR& hd : headers) EXPECT_EQ(waveInUnprepareHeader(in, &hd, sizeof hd), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);
}

// A converted stream whose program writes its next buffer after the
// driver had to finish the last one off: the guessed end is mended on the
// board, and what plays is one whole tone across the two buffers. Then,
// with the wave devices switched off, an open is refused as allocated, and
// switched on again the device plays as before.
TEST_F(ZarWavPitch, AConvertedStreamWrittenInTwoGoesPlaysOneWholeTone)
{
    HMIXER mixer = nullptr;
    ASSERT_EQ(mixerOpen(&mixer, 0, 0, 0, 0), MMSYSERR_NOERROR);
    Force(mixer, 48000);
    constexpr double kHz = 1000;
    constexpr DWORD kRate = 44100, kFrames = 8820;  // 200 ms a buffer
    std::vector<std::vector<int16_t>> data(2, std::vector<int16_t>(2 * kFrames));
    for (DWORD b = 0; b < 2; ++b)
        for (DWORD n = 0; n < kFrames; ++n)
            data[b][2 * n] = data[b][2 * n + 1] =
                int16_t(std::lround(8000 * std::sin(2 * M_PI * kHz * (b * kFrames + n) / kRate)));
    const_cast<std::vector<int16_t>&>(Board().Audio().Mix()).clear();
    Board().Audio().KeepMix(true);
    WAVEFORMATEX f = Pcm(kRate);
    HWAVEOUT h = nullptr;
    ASSERT_EQ(waveOutOpen(&h, 0, &f, DWORD_PTR(event_), 0, CALLBACK_EVENT), MMSYSERR_NOERROR);
    std::vector<WAVEHDR> headers(2);
    for (DWORD b = 0; b < 2; ++b) {
        headers[b] = MakeHeader(data[b].data(), 4 * kFrames);
        ASSERT_EQ(waveOutPrepareHeader(h, &headers[b], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    ASSERT_EQ(waveOutWrite(h, &headers[0], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    auto bytes = [&] {
        MMTIME t{};
        t.wType = TIME_BYTES;
        EXPECT_EQ(waveOutGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
        return t.u.cb;
    };
    for (int i = 0; i < 100000 && bytes() < 4 * kFrames / 4; ++i) WaitForSingleObject(event_, 5);
    ASSERT_FALSE(headers[0].dwFlags & WHDR_DONE) << "the second buffer comes while the first plays";
    ASSERT_EQ(waveOutWrite(h, &headers[1], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    for (WAVEHDR& hd : headers) WaitDone(hd);
    EXPECT_NEAR(double(bytes()), 2.0 * 4 * kFrames, 8);
    for (WAVEHDR& hd : headers) EXPECT_EQ(waveOutUnprepareHeader(h, &hd, sizeof hd), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
    Board().Audio().KeepMix(false);
    const std::vector<int16_t>& mix = Board().Audio().Mix();
    size_t first = 0;
    while (2 * first < mix.size() && std::abs(mix[2 * first]) < 200) ++first;
    const size_t frames = 48000 * 2 * kFrames / kRate;
    ASSERT_LT(2 * (first + frames), mix.size());
    // The tone at the mix's level, and no step between neighbours beyond
    // what its slope allows.
    double peak = 0, worst = 0;
    for (size_t n = first + 1; n < first + frames - 10; ++n) {
        peak = std::max(peak, std::fabs(double(mix[2 * n])));
        worst = std::max(worst, std::fabs(double(mix[2 * n]) - mix[2 * n - 2]));
    }
    EXPECT_LT(worst, peak * 2 * M_PI * kHz / 48000 * 1.1) << "a seam where the second buffer joins";

    // Switched off: refused as allocated, the query still answers.
    ZARWAV_SETTINGS off{sizeof off, 0, 0, 48000, 3};
    ASSERT_EQ(mixerMessage(mixer, ZARWAV_MXDM_SET_SETTINGS, DWORD_PTR(&off), 0), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutOpen(nullptr, 0, &f, 0, 0, WAVE_FORMAT_QUERY), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutOpen(&h, 0, &f, 0, 0, 0), MMSYSERR_ALLOCATED);
    HWAVEIN in = nullptr;
    WAVEFORMATEX f48 = Pcm(48000);
    EXPECT_EQ(waveInOpen(&in, 0, &f48, 0, 0, 0), MMSYSERR_ALLOCATED);
    Force(mixer, 0);
    const Heard heard = Play(Pcm(48000), 0.2);
    EXPECT_NEAR(heard.hz, 1000, 10);
    EXPECT_NEAR(heard.seconds, 0.2, 0.01);
    mixerClose(mixer);
}

}  // namespace

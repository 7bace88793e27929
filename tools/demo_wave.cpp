// The demo's wave-driver section. WinMM finds ZARWAV.dll in the machine's
// driver list (written here when missing) and loads it from the build's
// library folder; everything after that is what any Windows program does.

#include "tools/demo_picture.h"
#include "tools/demo_verdict.h"
#include "demo_wave.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "include/zarwav.h"
#include "mmddk.h"
#include "script.h"
#include "snapshot.h"
#include "wave_file.h"

namespace {

namespace fs = std::filesystem;

// Both directions use 48 kHz 16-bit stereo at four bytes a frame, so byte counts are frames × 4
// and sample counts are frames × 2.
constexpr DWORD kRate = 48000;
constexpr double kLeftHz = 1002, kRightHz = 2004;  // the audio section's two tones
// 4096 of 32768 full scale is 20·log10(1/8) ≈ -18.06 dBFS at the peak, which the ±0.5 dB check
// accepts as -18.
constexpr double kAmplitude = 4096;                 // -18 dBFS: the mix's gain brings it back unclipped
// 20 buffers of 4,800 frames (100 ms each) give 96,000 frames, which is two seconds at 48 kHz.
constexpr DWORD kPlayFrames = 4800, kPlayBuffers = 20;  // two seconds
// Eight 50 ms record buffers are requeued in turn, so their count does not limit the recording's
// length.
constexpr DWORD kRecFrames = 2400, kRecBuffers = 8;

std::string LibraryFolder()
{
    char path[4096] = {};
    // The link names the running program, e.g. /build/bin/demo, which gives /build/lib. readlink
    // does not terminate the text, so n sets the length and one byte is kept spare; a failure
    // gives an empty string.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return std::string();
    return (fs::path(std::string(path, size_t(n))).parent_path().parent_path() / "lib").string();
}

// The driver list names ZARWAV.dll for wave and mixer devices.
void ListDriver()
{
    HKEY key = nullptr;
    // If the key cannot be opened or created, nothing is listed; WinMM then finds no devices, and
    // the caller's check reports that.
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kMmDriversKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return;
    for (const char* value : {"wave", "mixer"}) {
        char name[64] = {};
        DWORD type = 0, size = sizeof name;
        // An existing value is left as it is; only missing ones are written.
        if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(name), &size) == ERROR_SUCCESS) continue;
        // 11 bytes are the ten characters of ZARWAV.dll plus the terminating NUL that REG_SZ data
        // carries.
        RegSetValueExA(key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>("ZARWAV.dll"), 11);
        std::printf("  driver list: %s = ZARWAV.dll\n", value);
    }
    RegCloseKey(key);
}

void ShowMixer(HMIXER mixer)
{
    MIXERCAPSA caps{};
    mixerGetDevCapsA(0, &caps, sizeof caps);
    // vDriverVersion holds the major number in its high byte and the minor in its low byte, so
    // 0x0102 prints as 1.2.
    std::printf("  mixer \"%s\" (maker %u, product %u, version %u.%u), %lu destinations:\n", caps.szPname, caps.wMid,
                caps.wPid, caps.vDriverVersion >> 8, caps.vDriverVersion & 0xFF, static_cast<unsigned long>(caps.cDestinations));
    auto object = reinterpret_cast<HMIXEROBJ>(mixer);
    // Line IDs are probed upward from 0, and the walk stops at the first one the mixer rejects; at
    // most 22 are tried.
    for (DWORD id = 0; id < 22; ++id) {
        MIXERLINEA line{};
        line.cbStruct = sizeof line;
        line.dwLineID = id;
        if (mixerGetLineInfoA(object, &line, MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_LINEID) != MMSYSERR_NOERROR) break;
        std::vector<MIXERCONTROLA> controls(line.cControls);
        MIXERLINECONTROLSA lc{sizeof lc, id, {0}, line.cControls, sizeof(MIXERCONTROLA), controls.data()};
        mixerGetLineControlsA(object, &lc, MIXER_OBJECTF_HMIXER | MIXER_GETLINECONTROLSF_ALL);
        std::string names;
        for (const MIXERCONTROLA& c : controls) names += std::string(names.empty() ? "" : ", ") + c.szName;
        const bool source = line.fdwLine & MIXERLINE_LINEF_SOURCE;
        std::printf("    %s%2lu %-16s %-6s%s: %s\n", source ? "  " : "", static_cast<unsigned long>(id), line.szName,
                    line.szShortName, (line.fdwLine & MIXERLINE_LINEF_ACTIVE) ? " (on)" : "", names.c_str());
    }
}

bool SetRecordSource(HMIXER mixer, DWORD item)
{
    // Ten flags with only the chosen one set select that single item; item must be below 10.
    std::vector<DWORD> items(10, 0);
    items[item] = 1;
    // cMultipleItems shares a union that the aggregate initialiser left empty, so it is assigned
    // afterwards; the details go to the control with ID 4.
    MIXERCONTROLDETAILS d{sizeof d, 4, 1, {}, sizeof(DWORD), items.data()};
    d.cMultipleItems = 10;
    return mixerSetControlDetails(reinterpret_cast<HMIXEROBJ>(mixer), &d, MIXER_OBJECTF_HMIXER) == MMSYSERR_NOERROR;
}

struct Measure {
    double hz = 0, dbfs = -120;
};
Measure MeasureChannel(const std::vector<int16_t>& frames, int channel, size_t from, size_t to)
{
    Measure m;
    double power = 0;
    size_t crossings = 0;
    for (size_t n = from + 1; n < to; ++n) {
        // Frames are interleaved left then right, so frame n of a channel sits at index 2n +
        // channel.
        const int16_t a = frames[2 * (n - 1) + channel], b = frames[2 * n + channel];
        power += double(b) * b;
        if ((a < 0) != (b < 0)) ++crossings;
    }
    // A range of one frame or less still divides by one; with no power the level stays at -120.
    const size_t count = to > from + 1 ? to - from - 1 : 1;
    // Each period crosses zero twice: a 1,002 Hz tone over 48,000 samples changes sign about 2,004
    // times, and 2004 / 2 / 1 s gives 1,002 Hz.
    m.hz = crossings / 2.0 / (double(count) / kRate);
    // Mean power against full scale, plus 3.01 dB to quote a sine by its peak: amplitude 4096
    // gives 10·log10(1/128) = -21.07, reported as -18.06 dBFS.
    if (power > 0) m.dbfs = 10 * std::log10(power / count / (32768.0 * 32768.0)) + 3.01;
    return m;
}

// Plays the two tones and records the loop-back meanwhile; the frames recorded.
std::vector<int16_t> PlayAndRecord()
{
    std::vector<int16_t> recorded;
    // One auto-reset event serves both devices, so a wake-up may belong to either; every wait
    // below therefore rechecks the buffer's WHDR_DONE flag.
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    WAVEFORMATEX f{WAVE_FORMAT_PCM, 2, kRate, kRate * 4, 4, 16, 0};
    HWAVEIN in = nullptr;
    HWAVEOUT out = nullptr;
    MMRESULT r = waveInOpen(&in, 0, &f, DWORD_PTR(event), 0, CALLBACK_EVENT);
    if (r == MMSYSERR_NOERROR) r = waveOutOpen(&out, 0, &f, DWORD_PTR(event), 0, CALLBACK_EVENT);
    if (r != MMSYSERR_NOERROR) {
        verdict::Check(false, "waveIn and waveOut open the board's devices", "MMRESULT " + std::to_string(r));
        if (in != nullptr) waveInClose(in);
        CloseHandle(event);
        return recorded;
    }
    std::vector<std::vector<int16_t>> recData(kRecBuffers, std::vector<int16_t>(2 * kRecFrames));
    std::vector<WAVEHDR> rec(kRecBuffers);
    for (DWORD i = 0; i < kRecBuffers; ++i) {
        rec[i] = MakeHeader(reinterpret_cast<LPSTR>(recData[i].data()), 4 * kRecFrames);
        waveInPrepareHeader(in, &rec[i], sizeof(WAVEHDR));
        waveInAddBuffer(in, &rec[i], sizeof(WAVEHDR));
    }
    std::vector<std::vector<int16_t>> playData(kPlayBuffers, std::vector<int16_t>(2 * kPlayFrames));
    std::vector<WAVEHDR> play(kPlayBuffers);
    for (DWORD b = 0; b < kPlayBuffers; ++b) {
        for (DWORD n = 0; n < kPlayFrames; ++n) {
            // Time runs on across buffers (b × 4800 + n), so each tone continues without a phase
            // jump at buffer edges.
            const double t = double(b * kPlayFrames + n) / kRate;
            playData[b][2 * n] = int16_t(std::lround(kAmplitude * std::sin(2 * M_PI * kLeftHz * t)));
            playData[b][2 * n + 1] = int16_t(std::lround(kAmplitude * std::sin(2 * M_PI * kRightHz * t)));
        }
        play[b] = MakeHeader(reinterpret_cast<LPSTR>(playData[b].data()), 4 * kPlayFrames);
        waveOutPrepareHeader(out, &play[b], sizeof(WAVEHDR));
    }
    // Recording starts before the first waveOutWrite, so the tones' onset is captured.
    waveInStart(in);
    for (WAVEHDR& h : play) waveOutWrite(out, &h, sizeof h);
    // Stops at 2 s × 48,000 frames × 2 channels = 192,000 samples, taking the buffers in the order
    // they were queued: 0 … 7, then around again.
    for (DWORD next = 0; recorded.size() < size_t(2) * kRate * 2;) {
        WAVEHDR& h = rec[next % kRecBuffers];
        // Up to 100 one-second waits per buffer; a buffer still not done ends the recording with
        // what has come so far.
        for (int i = 0; i < 100 && !(h.dwFlags & WHDR_DONE); ++i) WaitForSingleObject(event, 1000);
        if (!(h.dwFlags & WHDR_DONE)) break;
        const auto* s = reinterpret_cast<const int16_t*>(h.lpData);
        recorded.insert(recorded.end(), s, s + h.dwBytesRecorded / 2);
        // Clearing WHDR_DONE before requeueing keeps a later pass from taking the old contents as
        // new.
        h.dwFlags &= ~WHDR_DONE;
        waveInAddBuffer(in, &h, sizeof h);
        ++next;
    }
    for (WAVEHDR& h : play)
        for (int i = 0; i < 100 && !(h.dwFlags & WHDR_DONE); ++i) WaitForSingleObject(event, 1000);
    MMTIME position{};
    position.wType = TIME_BYTES;
    waveOutGetPosition(out, &position, sizeof position);
    std::printf("  played %lu bytes through waveOutWrite (the driver's position: %lu bytes)\n",
                static_cast<unsigned long>(kPlayBuffers * kPlayFrames * 4), static_cast<unsigned long>(position.u.cb));
    // Reset returns the buffers still queued, which has to happen before their headers are
    // unprepared and the devices closed; the data vectors live until return.
    waveInReset(in);
    waveOutReset(out);
    for (WAVEHDR& h : rec) waveInUnprepareHeader(in, &h, sizeof h);
    for (WAVEHDR& h : play) waveOutUnprepareHeader(out, &h, sizeof h);
    waveInClose(in);
    waveOutClose(out);
    CloseHandle(event);
    return recorded;
}

// DRV_CONFIGURE as the control panel sends it; the dialog's picture taken
// and the dialog closed with OK.
void ShowConfigureDialog(const fs::path& output)
{
    HDRVR driver = OpenDriver(u"ZARWAV.dll", nullptr, 0);
    if (!verdict::Check(driver != nullptr, "the wave driver opens for its configuration dialog", "OpenDriver failed"))
        return;
    const std::string picture = (output / "zarwav-dialog-101.png").string();
    bool cameUp = false, written = false;
    // The step notes that the dialog came up, writes its picture, and clicks OK to close it.
    user::script::SetIdleSteps({[&](HWND modal) {
        cameUp = true;
        written = WriteWindowPicture(modal, picture);
        user::script::Click(GetDlgItem(modal, IDOK));
    }});
    SendDriverMessage(driver, DRV_CONFIGURE, 0, 0);
    // Cleared right away, so later modal windows are not scripted and the step's captured locals
    // are not used after they go out of scope.
    user::script::ClearIdleSteps();
    CloseDriver(driver, 0, 0);
    verdict::Check(cameUp, "the wave driver's configuration dialog comes up", "it did not");
    if (written) std::printf("  the configuration dialog 101: %s\n", verdict::Shown(picture).c_str());
}

}  // namespace

void ShowWaveDriver(const DemoWaveContext& context)
{
    std::printf("\n== Wave driver: the board's sound through WinMM ==\n");
    // Set only when not already given, so a caller's own path is kept; empty if the executable's
    // path could not be read.
    if (std::getenv("ZAR_DLL_PATH") == nullptr) ::setenv("ZAR_DLL_PATH", LibraryFolder().c_str(), 1);
    ListDriver();
    // Makes WinMM reread the driver list that ListDriver may just have written.
    mmReloadDrivers();
    WAVEOUTCAPSA outCaps{};
    WAVEINCAPSA inCaps{};
    if (!verdict::Check(waveOutGetNumDevs() != 0 && mixerGetNumDevs() != 0, "WinMM lists the board's devices",
                        "it lists none: the wave driver did not load"))
        return;
    waveOutGetDevCapsA(0, &outCaps, sizeof outCaps);
    waveInGetDevCapsA(0, &inCaps, sizeof inCaps);
    std::printf("  WinMM lists \"%s\", \"%s\" and one mixer\n", outCaps.szPname, inCaps.szPname);
    HMIXER mixer = nullptr;
    const MMRESULT mixerOpened = mixerOpen(&mixer, 0, 0, 0, 0);
    if (!verdict::Check(mixerOpened == MMSYSERR_NOERROR, "the board's mixer opens through WinMM",
                        "MMRESULT " + std::to_string(mixerOpened)))
        return;
    ShowMixer(mixer);
    SetRecordSource(mixer, 5);  // Digital - Wave: the play mix looped back
    std::printf("  record source: Digital - Wave; playing 1,002 Hz left and 2,004 Hz right at -18 dBFS for two seconds\n");
    std::vector<int16_t> recorded = PlayAndRecord();
    mixerClose(mixer);
    const fs::path output = fs::path(context.machineFolder) / "output";
    std::error_code ec;
    fs::create_directories(output, ec);
    if (!recorded.empty()) {
        std::string error;
        const std::string file = (output / "wave-driver-loopback.wav").string();
        if (verdict::WroteOrFailed(wavefile::Write(file, recorded.data(), uint32_t(recorded.size() / 2), 2, kRate, &error),
                                   file, error)) {
            std::printf("  recorded %lu frames with waveIn: %s\n", static_cast<unsigned long>(recorded.size() / 2),
                        verdict::Shown(file).c_str());
        }
        size_t start = 0;
        while (start < recorded.size() / 2 && std::abs(recorded[2 * start]) < 200) ++start;
        const size_t end = std::min(recorded.size() / 2, start + kRate);
        // Less than a quarter second (12,000 frames) of tone counts as none. For example, an onset
        // at 3,000 in 96,000 frames measures frames 3,100 … 51,000.
        if (end > start + kRate / 4) {
            for (int channel = 0; channel < 2; ++channel) {
                Measure m = MeasureChannel(recorded, channel, start + 100, end);
                std::printf("    %s: %.0f Hz at %.1f dBFS\n", channel == 0 ? "left " : "right", m.hz, m.dbfs);
                verdict::CheckTone(std::string(channel == 0 ? "left" : "right") + " side recorded with waveIn", m.hz,
                                   m.dbfs, channel == 0 ? 1002 : 2004, -18);
            }
        } else {
            std::printf("    no tone came back\n");
            verdict::Check(false, "the tones played through waveOut come back through waveIn", "no tone came back");
        }
    }
    ShowConfigureDialog(output);
    mmReloadDrivers();  // the driver saves its mixer settings to the board as it goes
}

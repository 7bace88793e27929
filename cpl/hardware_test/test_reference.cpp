/*
 * Saves and loads the test reference data under a base folder and compares captured frames and
 * audio against it. Frames are stored zlib-compressed in a PAL or NTSC subfolder, and audio as raw
 * 16-bit samples beside those subfolders. Frames hold four bytes per pixel (Cb, Y, Cr, alpha),
 * with chroma compared only on even pixels, and CheckYUV walks them as two interleaved fields.
 * Every outcome goes through the host: lines in its log, stop boxes owned by its window, and
 * error-map and read-back windows from ShowImage. The display flags and the audio start and
 * threshold are read as members at each comparison.
 */
#include "test_reference.h"

#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include "cpl/applet_strings.h"
#include "platform/win32/win32.h"

namespace testref {

namespace {

// Byte offsets of the components within a four-byte pixel.
constexpr int kCb = 0, kY = 1, kCr = 2, kA = 3;

std::string Format(const char* format, const std::string& text)
{
    // Output beyond 599 characters is cut; the format takes a single %s.
    char line[600];
    std::snprintf(line, sizeof line, format, text.c_str());
    return line;
}

std::string FormatNumber(const char* format, long value)
{
    char line[128];
    std::snprintf(line, sizeof line, format, value);
    return line;
}

// The whole of a file, or false when it cannot be opened.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* data)
{
    // Opened with write sharing too, so a file another program holds open for writing can still be
    // read.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const DWORD size = GetFileSize(file, nullptr);
    // A size that cannot be read, or a failed read, leaves the data empty or short but still
    // returns true; the loaders reject such data by its length.
    data->assign(size == INVALID_FILE_SIZE ? 0 : size, 0);
    DWORD got = 0;
    if (!data->empty()) ReadFile(file, data->data(), DWORD(data->size()), &got, nullptr);
    data->resize(got);
    CloseHandle(file);
    return true;
}

// Creates (or replaces) the file with 'data', making its folders first.
bool WriteWholeFile(const std::string& path, const void* data, size_t size)
{
    // The search starts at index 3 to pass over a drive root. Each folder prefix is then created
    // in turn, and a failure, as for a folder that exists, is ignored. Example: C:\A\B\f.bin
    // creates C:\A, then C:\A\B.
    for (size_t at = path.find('\\', 3); at != std::string::npos; at = path.find('\\', at + 1))
        CreateDirectoryA(path.substr(0, at).c_str(), nullptr);
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    // A short write counts as a failure.
    const bool ok = WriteFile(file, data, DWORD(size), &written, nullptr) && written == size;
    CloseHandle(file);
    return ok;
}

// |d| of a byte difference taken as a signed byte.
uint8_t Magnitude(uint8_t d) { return d > 127 ? uint8_t(256 - d) : d; }

// Highlighting sets only the red byte of a BGRX pixel, giving pure red on the black map. Otherwise
// the pixel becomes a grey of the difference's size, e.g. a difference byte of 253 (-3) gives grey
// 3.
void Mark(uint8_t* pixel, uint8_t d, bool hilite)
{
    if (hilite) {
        pixel[2] = 255;
        return;
    }
    pixel[0] = pixel[1] = pixel[2] = Magnitude(d);
}

uint8_t Clamp(double v)
{
    // Example: 254.6 gives 255 and 0.4 gives 0, while -3.2 becomes -2 and is clamped to 0.
    const int i = int(v + 0.499999);  // toward zero, as a cast does
    return uint8_t(i < 0 ? 0 : i > 255 ? 255 : i);
}

}  // namespace

std::string MaskText(uint32_t mask, bool sixteenBits)
{
    std::string text;
    // Bits run from most to least significant, X for set, with a colon after bit 8 in the 16-bit
    // form. Example: 0x0105 as 16 bits gives 0000000X:00000X0X.
    for (int bit = sixteenBits ? 15 : 7; bit >= 0; --bit) {
        text += (mask >> bit) & 1 ? 'X' : '0';
        if (sixteenBits && bit == 8) text += ':';
    }
    return text;
}

void YuvToRgb(const uint8_t* frame, int lines, uint8_t* rgb)
{
    for (int line = 0; line < lines; ++line) {
        const uint8_t* in = frame + size_t(line) * kBytesPerLine;
        uint8_t* out = rgb + size_t(line) * kBytesPerLine;
        for (int x = 0; x < kFrameWidth; ++x) {
            const uint8_t* p = in + x * 4;
            int cb, cr;
            // Even pixels carry their own chroma. An odd pixel averages its neighbours', except
            // the last, which copies its left neighbour's because it has no right one.
            if (x % 2 == 0) {
                cb = p[kCb];
                cr = p[kCr];
            } else if (x == kFrameWidth - 1) {
                cb = p[kCb - 4];
                cr = p[kCr - 4];
            } else {
                cb = (p[kCb - 4] + p[kCb + 4]) / 2;
                cr = (p[kCr - 4] + p[kCr + 4]) / 2;
            }
            // BT.601 studio range to full-range RGB, written in B, G, R order with opaque alpha.
            const double y = 1.164383 * (p[kY] - 16), u = cb - 128, v = cr - 128;
            uint8_t* o = out + x * 4;
            o[0] = Clamp(y + 2.017231 * u);
            o[1] = Clamp(y - 0.812967 * v - 0.391762 * u);
            o[2] = Clamp(y + 1.596027 * v);
            o[3] = 255;
        }
    }
}

std::vector<uint8_t> ErrorMap(const uint8_t* reference, const uint8_t* captured, int lines, int component,
                              bool hilite)
{
    const size_t bytes = size_t(lines) * kBytesPerLine;
    // Pixels with no difference stay all-zero, which is black.
    std::vector<uint8_t> map(bytes, 0);
    for (size_t at = 0; at < bytes; at += 4) {
        const bool even = (at / 4) % kFrameWidth % 2 == 0;
        // Differences wrap modulo 256, so 0 means equal and bytes above 127 stand for negative
        // differences.
        auto diff = [&](int b) { return uint8_t(captured[at + b] - reference[at + b]); };
        if (component == kLuma) {
            if (diff(kY)) Mark(&map[at], diff(kY), hilite);
        } else if (component == kChroma && even) {
            if (diff(kCb)) Mark(&map[at], diff(kCb), hilite);
            // Both chroma differences mark the same pixel, so a Cr difference overwrites the grey
            // set for Cb.
            if (diff(kCr)) Mark(&map[at], diff(kCr), hilite);
        }
    }
    return map;
}

std::string AppletBaseFolder()
{
    char path[MAX_PATH] = {};
    DWORD n = GetModuleFileNameA(AppletModule(), path, sizeof path);
    // Falls back to the process's own executable when the applet module's name cannot be read.
    if (n == 0) n = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string folder(path, n);
    const size_t cut = folder.find_last_of('\\');
    // The folder keeps its trailing backslash; a path without any backslash gives an empty folder.
    return cut == std::string::npos ? std::string() : folder.substr(0, cut + 1);
}

void CTestReference::SetBaseFolder(const std::string& folder)
{
    m_base = folder;
    // The trailing backslash lets the path helpers append names directly. An empty base stays
    // empty, which leaves the paths relative.
    if (!m_base.empty() && m_base.back() != '\\') m_base += '\\';
}

std::string CTestReference::FramePath(const std::string& name) const
{
    // The 625-line standard reads from PAL and any other from NTSC; audio files have no standard
    // subfolder.
    return m_base + "KIVTestPatterns\\" + (m_625 ? "PAL\\" : "NTSC\\") + name;
}

std::string CTestReference::AudioPath(const std::string& name) const { return m_base + "KIVTestPatterns\\" + name; }

void CTestReference::StopBox(const std::string& text)
{
    MessageBoxA(m_host.MessageOwner(), text.c_str(), LoadAppletString(kStringApplicationTitle).c_str(),
                MB_OK | MB_ICONSTOP);
}

// A failed compression writes nothing: an empty or cut reference would
// fail every later comparison for a reason that is no fault of the board.
bool CTestReference::SaveCompressedYuv(const uint8_t* frame, const std::string& name)
{
    m_host.PrintLine(Format("Generating reference data: %s.", name));
    const uLong source = uLong(FrameBytes());
    // The buffer is an eighth larger than the frame. compress takes the buffer size in length and
    // returns the packed size, and only that many bytes are written.
    std::vector<Bytef> packed(source + source / 8);
    uLongf length = uLongf(packed.size());
    if (compress(packed.data(), &length, frame, source) != Z_OK) {
        StopBox(Format("Failed to compress reference data <%s>", name));
        return false;
    }
    if (!WriteWholeFile(FramePath(name), packed.data(), length)) {
        StopBox(Format("Failed to write reference data file <%s>", name));
        return false;
    }
    return true;
}

// Both the length and zlib's own verdict must hold: a 625-line frame in the
// 525 folder fills the smaller frame exactly and stops with Z_BUF_ERROR.
bool CTestReference::LoadCompressedYuv(uint8_t* frame, const std::string& name)
{
    std::vector<uint8_t> packed;
    if (!ReadWholeFile(FramePath(name), &packed)) {
        StopBox(Format("Failed to open reference data file <%s>", name));
        return false;
    }
    // length enters as the frame's capacity and returns as the count of bytes unpacked.
    uLongf length = uLongf(FrameBytes());
    const int result = uncompress(frame, &length, packed.data(), uLong(packed.size()));
    if (result != Z_OK || length != FrameBytes()) {
        StopBox("Reference data decompression failed.");
        return false;
    }
    return true;
}

bool CTestReference::SaveRawAudio(const short* samples, int count, const std::string& name)
{
    m_host.PrintLine(Format("Generating reference data: %s.", name));
    // Two bytes per sample, in memory order.
    if (!WriteWholeFile(AudioPath(name), samples, size_t(count) * 2)) {
        StopBox(Format("Failed to write Audio reference data file <%s>", name));
        return false;
    }
    return true;
}

// Only a file of exactly the samples asked for is a reference: a short one
// would be compared with what the buffer held before.
bool CTestReference::LoadRawAudio(short* samples, int count, const std::string& name)
{
    std::vector<uint8_t> data;
    if (!ReadWholeFile(AudioPath(name), &data)) {
        StopBox(Format("Failed to open Audio reference data file <%s>", name));
        return false;
    }
    // A longer file is rejected just as a shorter one is.
    if (data.size() != size_t(count) * 2) {
        StopBox(Format("Failed to read Audio reference data file <%s>", name));
        return false;
    }
    std::memcpy(samples, data.data(), data.size());
    return true;
}

bool CTestReference::CheckYUV(const uint8_t* reference, const uint8_t* captured, int component, int* errors,
                              uint32_t* mask, bool border)
{
    int count = 0;
    uint32_t bits = 0;
    const int F = Lines() / 2;
    const int firstLine = border ? 4 : 0, endLine = border ? F - 4 : F;
    const int firstPixel = border ? 16 : 0, endPixel = border ? 704 : kFrameWidth;
    auto differ = [&](uint8_t r, uint8_t c) {
        if (r == c) return;
        ++count;
        // Each differing byte counts once and ORs its differing bits into the mask, so the mask
        // shows which bit positions were ever wrong.
        bits |= uint32_t(r ^ c);
    };
    for (int field = 0; field < 2; ++field)
        for (int fl = firstLine; fl < endLine; ++fl) {
            const size_t line = size_t(2 * fl + field) * kBytesPerLine;
            for (int x = firstPixel; x < endPixel; ++x) {
                const uint8_t* r = reference + line + x * 4;
                const uint8_t* c = captured + line + x * 4;
                const bool even = x % 2 == 0;
                switch (component) {
                case kLuma: differ(r[kY], c[kY]); break;
                case kChroma:
                    if (even) differ(r[kCb], c[kCb]), differ(r[kCr], c[kCr]);
                    break;
                case kAlpha: differ(r[kA], c[kA]); break;
                case kLumaAndChroma:
                    differ(r[kY], c[kY]);
                    if (even) differ(r[kCb], c[kCb]), differ(r[kCr], c[kCr]);
                    break;
                // This case and the two after it check the reference alone, against black luma 16,
                // neutral chroma 128 and full alpha; the captured frame is not read.
                case kBlackLuma: differ(r[kY], 16); break;
                case kNeutralChroma:
                    if (even) differ(r[kCb], 128), differ(r[kCr], 128);
                    break;
                case kOpaqueAlpha:
                    if (r[kA] < 255) {
                        ++count;
                        bits |= uint32_t(255 - r[kA]);
                    }
                    break;
                default: break;
                }
            }
        }
    // Either output pointer may be null.
    if (errors) *errors = count;
    if (mask) *mask = bits;
    // Only luma and chroma failures open windows, and only with the error-syndrome flag set. Only
    // luma, chroma and alpha failures beep and print, and the other components fail silently.
    if (count && showErrorSyndrome && (component == kLuma || component == kChroma))
        ShowErrorMaps(reference, captured, component);
    if (count && (component == kLuma || component == kChroma || component == kAlpha)) {
        MessageBeep(MB_OK);
        static const char* const kFailed[] = {"Luma Data Failed, Found %d Luma Errors",
                                              "Chroma Data Failed, Found %d Luma Errors",
                                              "Alpha Data Failed, Found %d Alpha Errors"};
        m_host.PrintLine(FormatNumber(kFailed[component], count));
        m_host.PrintLine(Format("Data Fail Mask: %s", MaskText(bits)));
    }
    return count == 0;
}

void CTestReference::ShowErrorMaps(const uint8_t* reference, const uint8_t* captured, int component)
{
    const int lines = Lines();
    const char* title = component == kLuma ? (hiliteErrors ? "Y Error - Hilited" : "Y Error Raw")
                                           : (hiliteErrors ? "UV Error - Hilited" : "UV Error converted to Y");
    m_host.ShowImage(ErrorMap(reference, captured, lines, component, hiliteErrors), kFrameWidth, lines, title);
    std::vector<uint8_t> rgb(FrameBytes());
    // The read-back picture is the captured frame converted, showing what the board returned.
    YuvToRgb(captured, lines, rgb.data());
    m_host.ShowImage(rgb, kFrameWidth, lines, "YUV Data Read Back (As RGB)");
}

bool CTestReference::CompareAudio(const short* reference, const short* captured, int count, int mode, int* errorMap)
{
    // The search reaches 8 samples either side; a start below 8 would read
    // before the capture.
    const int start = std::max(audioStartSample, 8), end = count - 16;  // i < end
    // Too few samples for the search window fail without touching errorMap.
    if (end <= start) return false;
    // Example: 1,000 samples with audioStartSample 0 give start 8 and end 984, and the furthest
    // read is index 983 + 16 - 8 = 991.
    auto at = [&](int i, int k) { return captured[i + k - 8]; };
    int shift = 0;
    long long best = -1;
    // Shifts 0 to 16 compare the reference with the capture moved -8 to +8 samples, and the
    // smallest sum of magnitude differences wins, the earliest on a tie. Magnitudes are compared,
    // so an inverted capture aligns too.
    for (int k = 0; k <= 16; ++k) {
        long long sum = 0;
        for (int i = start; i < end; ++i) sum += std::llabs(std::abs(reference[i]) - std::abs(at(i, k)));
        if (best < 0 || sum < best) best = sum, shift = k;
    }
    // Samples outside start to end keep 0 in the map.
    if (errorMap) std::fill(errorMap, errorMap + count, 0);
    // Mode 0 is exact: any sample whose value differs counts, even one differing only in sign,
    // whose recorded amplitude is then 0.
    if (mode == 0) {
        int errors = 0, largest = 0;
        for (int i = start; i < end; ++i) {
            if (reference[i] == at(i, shift)) continue;
            const int amplitude = std::abs(std::abs(reference[i]) - std::abs(at(i, shift)));
            if (errorMap) errorMap[i] = amplitude;
            largest = std::max(largest, amplitude);
            ++errors;
        }
        if (errors) {
            m_host.PrintLine(FormatNumber("Audio Errors Found: %d", errors));
            m_host.PrintLine(FormatNumber("Maximum Error amplitude = %d", largest));
        }
        return errors == 0;
    }
    // Mode 1 takes the root of the summed squared magnitude differences, divides it by the sample
    // count less the start setting and 16, and passes below the threshold; any other mode fails.
    if (mode == 1) {
        double squares = 0;
        for (int i = start; i < end; ++i) {
            const int e = std::abs(reference[i]) - std::abs(at(i, shift));
            if (errorMap) errorMap[i] = std::abs(e);
            squares += double(e) * e;
        }
        const double merit = std::sqrt(squares) / double(count - audioStartSample - 16);
        return merit < audioErrorThreshold;
    }
    return false;
}

}  // namespace testref

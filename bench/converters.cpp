// Benchmark: the media converters' speed in MB of source a second, each
// against a plain copy of the same file (ReadFile and WriteFile of 1 MB
// blocks) in the same process, on the machine's drive C; then the Amx
// software path's time a field with one worker and with twice the
// processors; and the Amx software path's codec work on one field (decode,
// level mapping, rate-controlled encode, as a worker does it) as CPU time
// against libjpeg-turbo transcoding the same field (decode of the
// 768-wide field, encode of the 720-wide one) in the same run.
//
//   converters
#include <turbojpeg.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_host.h"
#include "bench/bench_rounds.h"
#include "platform/nt/machine.h"
#include "platform/win32/w32_host.h"
#include "platform/win32/win32.h"
#include "shell/AmvToZar/amx_convert.h"
#include "shell/AmvToZar/amx_field_codec.h"
#include "shell/OsqToZar/otq_convert.h"
#include "shell/QlfToZar/qlf_convert.h"
#include "tests/shell/amx_files.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Wall time in seconds since start, read from the steady clock so that a change of the system
// clock cannot distort a measurement.
double Since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Writes the whole buffer with one WriteFile into a file that is created or truncated; the length
// is passed as a DWORD, so a buffer must stay under 4 GB.
void Put(const char* path, const Bytes& bytes)
{
    HANDLE f = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD put = 0;
    WriteFile(f, bytes.data(), DWORD(bytes.size()), &put, nullptr);
    CloseHandle(f);
}

// The baseline for each converter: it copies in 1 MB blocks until a read fails or returns zero
// bytes at the end of the file, and its time includes opening and closing both files, as the
// converters' times do.
double Copy(const char* from, const char* to)
{
    const auto start = std::chrono::steady_clock::now();
    HANDLE in = CreateFileA(from, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE out = CreateFileA(to, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    std::vector<uint8_t> block(1 << 20);
    DWORD got = 0, put = 0;
    while (ReadFile(in, block.data(), DWORD(block.size()), &got, nullptr) && got)
        WriteFile(out, block.data(), got, &put, nullptr);
    CloseHandle(in);
    CloseHandle(out);
    return Since(start);
}

// Times one conversion into C:\bench\out.kiv, which each run overwrites. A nonzero result is
// printed, but its time is still returned and reported.
template <class Convert>
double Run(const char* source, Convert convert)
{
    const auto start = std::chrono::steady_clock::now();
    HANDLE out = CreateFileA("C:\\bench\\out.kiv", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    KivConvertProgress progress;
    const int result = convert(source, out, &progress);
    CloseHandle(out);
    if (result != 0) std::printf("  (conversion ended with %d)\n", result);
    return Since(start);
}

// Builds an Otq source: a 136-byte header with the frame count at offset 88, then a table of
// 16-bit sector counts, then 2 x frames fields of sectors x 512 bytes each. For 60 frames of 80
// sectors the data is 120 x 40,960 = 4,915,200 bytes.
Bytes OtqFile(uint32_t frames, uint16_t sectors)
{
    Bytes b(136, 0);
    std::memcpy(&b[0], "WEK2", 4);
    b[80] = 1;
    std::memcpy(&b[88], &frames, 4);
    // The table is 4 x frames bytes rounded up to whole 512-byte sectors (60 frames: 240 bytes
    // become 512). The loop below fills 2 x frames two-byte entries, which is exactly 4 x frames
    // bytes, so it stays inside the table.
    Bytes table((4 * frames + 511) / 512 * 512, 0);
    for (uint32_t f = 0; f < 2 * frames; ++f) std::memcpy(&table[f * 2], &sectors, 2);
    b.insert(b.end(), table.begin(), table.end());
    // The byte pattern also depends on the field number, so no two fields are alike.
    for (uint32_t f = 0; f < 2 * frames; ++f)
        for (uint32_t i = 0; i < sectors * 512u; ++i) b.push_back(uint8_t(i * 7 + f));
    return b;
}

// Builds a Qlf source: a 512-byte header, then 2 x frames fields of three 720 x 288 planes. For 5
// frames that is 10 x 3 x 207,360 = 6,220,800 bytes after the header.
Bytes QlfFile(uint32_t frames)
{
    Bytes b(512, 0);
    const uint32_t kind = 2, planeBytes = 720 * 288;
    std::memcpy(&b[32], &kind, 4);
    std::memcpy(&b[52], &frames, 4);
    b[60] = 0x88;  // 625 lines with a key
    std::memcpy(&b[502], "Corvanelo", 10);
    for (uint32_t i = 0; i < 2 * frames * 3 * planeBytes; ++i) b.push_back(uint8_t(i * 13));
    return b;
}

// MB here means 2^20 bytes; a last figure above 1 means the conversion took longer than the plain
// copy.
void Report(const char* what, size_t bytes, double converted, double copied)
{
    const double mb = double(bytes) / 1048576.0;
    std::printf("%s: %.1f MB source, %.2f MB/s (copy %.2f MB/s), %.2fx the copy's time\n", what, mb, mb / converted,
                mb / copied, converted / copied);
}

// One Amx field's codec work as the worker does it, against libjpeg-turbo
// (accurate integer transform, 4:2:2) decoding the same picture as a
// 768-wide JPEG field and encoding its 720 middle columns again.
void CompareAmxFieldCodec(const amxtest::Picture& picture)
{
    constexpr int kLines = 240, kRounds = 7;
    const std::vector<uint8_t> field = amxtest::AmxField(picture, false, 3);
    const AmxConvertSettings settings;
    // The rate control's target in 512-byte sectors a field: dataRate is taken as MB a second and
    // spread over 30 frames of 2 fields. A dataRate of 3 would give 3,145,728 / 512 / 60 = 102
    // sectors.
    const int target = int(settings.dataRate * 1048576.0 / 512 / 30 / 2);
    const amx::RateLimits limits = amx::LimitsOf(target, settings.upperThreshold, settings.lowerThreshold);
    amx::FieldDecoder decoder;
    amx::FieldEncoder encoder;
    amx::Planes planes;
    std::vector<uint8_t> encoded;
    int correction = 0, attempts = 0;
    // The timed work: decode, level mapping and encoder setup, then rate control, which calls the
    // encode back at each quality it tries. Sizes go in and out in sectors, and correction and
    // attempts carry over from one round to the next.
    const auto ours = [&] {
        decoder.Decode(field.data(), field.size(), false, 3, &planes);
        MapAmxLevels(&planes, settings.setup);
        encoder.Prepare(planes, false);
        amx::ControlRate(limits, int(field.size() / 512), &correction, [&](int quality) {
            ++attempts;
            return int(encoder.Encode(quality, &encoded) / 512);
        });
    };

    // The same picture as a standard JPEG field (quality 50: the standard's
    // tables, as table index 3), made once.
    std::vector<uint8_t> source[3] = {std::vector<uint8_t>(768 * kLines), std::vector<uint8_t>(384 * kLines),
                                      std::vector<uint8_t>(384 * kLines)};
    // Samples the picture into 4:2:2 planes, luma 768 wide and each chroma plane 384 wide, each
    // value rounded and clamped to 0-255.
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < kLines; ++y)
            for (int x = 0; x < (c ? 384 : 768); ++x)
                source[c][size_t(y * (c ? 384 : 768) + x)] =
                    uint8_t(std::clamp(std::lround(picture(c, x, y)), 0L, 255L));
    tjhandle compressor = tjInitCompress(), decompressor = tjInitDecompress();
    // Both buffers are sized by tjBufSize for the worst case, which TJFLAG_NOREALLOC requires,
    // since the library must never grow them.
    std::vector<unsigned char> jpeg(tjBufSize(768, kLines, TJSAMP_422)), out(tjBufSize(720, kLines, TJSAMP_422));
    const unsigned char* in[3] = {source[0].data(), source[1].data(), source[2].data()};
    unsigned char* jpegData = jpeg.data();
    unsigned long jpegSize = jpeg.size();
    // The source JPEG is made once, outside the timed work; jpegSize becomes the stream's real
    // length.
    tjCompressFromYUVPlanes(compressor, in, 768, nullptr, kLines, TJSAMP_422, &jpegData, &jpegSize, 50,
                            TJFLAG_ACCURATEDCT | TJFLAG_NOREALLOC);
    std::vector<uint8_t> decoded[3] = {std::vector<uint8_t>(768 * kLines), std::vector<uint8_t>(384 * kLines),
                                       std::vector<uint8_t>(384 * kLines)};
    bool libraryFailed = false;
    // The library's side of each round: it decodes the whole 768-wide field, then encodes the
    // 720-wide window again. Any failure sets libraryFailed, which is reported once after all
    // rounds.
    const auto library = [&] {
        unsigned char* planesOut[3] = {decoded[0].data(), decoded[1].data(), decoded[2].data()};
        libraryFailed |= tjDecompressToYUVPlanes(decompressor, jpeg.data(), jpegSize, planesOut, 768, nullptr, kLines,
                                                 TJFLAG_ACCURATEDCT) != 0;
        // The 720 columns from 16 (chroma from 8), as the Amx decoder keeps.
        const unsigned char* window[3] = {decoded[0].data() + 16, decoded[1].data() + 8, decoded[2].data() + 8};
        // Each window row still advances by the full plane width, so the strides are the decoded
        // widths, not 720.
        const int strides[3] = {768, 384, 384};
        unsigned char* o = out.data();
        // The size is reset every round because the compressor writes the stream's length back
        // into it.
        unsigned long size = out.size();
        libraryFailed |= tjCompressFromYUVPlanes(compressor, window, 720, strides, kLines, TJSAMP_422, &o, &size, 50,
                                                 TJFLAG_ACCURATEDCT | TJFLAG_NOREALLOC) != 0;
    };
    const benchrounds::Comparison c = benchrounds::Compare(kRounds, 1, ours, library);
    tjDestroy(compressor);
    tjDestroy(decompressor);
    if (libraryFailed) std::printf("  (libjpeg-turbo refused the field)\n");
    std::printf("Amx field codec, one 525-line field (CPU time; %d encodes in all for the rate control):\n", attempts);
    benchrounds::PrintComparison("decode, map, rate-controlled encode", c, kRounds, 5.0);
}

}  // namespace

int main(int argc, char** argv)
{
    if (!NoFurtherArguments(argc, argv, 0, "")) return 2;
    PrintHowRun("converters");
    w32host::StayEmbedded();
    const std::string folder =
        (std::filesystem::temp_directory_path() / ("bench-converters-" + std::to_string(getpid()))).string();
    // Clears any folder left under the same process id before the machine is booted in it.
    std::filesystem::remove_all(folder);
    nt::MachineOptions options;
    options.folder = folder;
    // The machine boots without loading drivers; the benchmark only reads and writes files on
    // drive C.
    options.loadDrivers = false;
    if (nt::Machine::Boot(options) != STATUS_SUCCESS) {
        std::printf("the machine did not boot\n");
        return 1;
    }
    CreateDirectoryA("C:\\bench", nullptr);

    const Bytes otq = OtqFile(60, 80);
    Put("C:\\bench\\source.otq", otq);
    // Three runs each; each run times one conversion and one copy of the same source file.
    for (int run = 0; run < 3; ++run)
        Report("Otq, 120 fields of 80 sectors", otq.size(), Run("C:\\bench\\source.otq", ConvertOtqFile),
               Copy("C:\\bench\\source.otq", "C:\\bench\\copy"));

    const Bytes qlf = QlfFile(5);
    Put("C:\\bench\\source.qlf", qlf);
    for (int run = 0; run < 3; ++run)
        Report("Qlf, 10 fields of 625 lines with a key", qlf.size(), Run("C:\\bench\\source.qlf", ConvertQlfFile),
               Copy("C:\\bench\\source.qlf", "C:\\bench\\copy"));

    // Eight fields whose luma offset rises by 2 a field, so that each field differs, over the same
    // checkered chroma.
    amxtest::AmxSpec spec;
    for (int n = 0; n < 8; ++n)
        spec.fields.push_back(amxtest::AmxField(
            [n](int c, int x, int y) { return c ? 128.0 + 30 * ((x / 16 + y / 8) % 2) : 40.0 + 2 * n + (x * 3 + y * 5) % 150; },
            false, 3));
    // The codec comparison uses the picture of field 0 of the file below.
    CompareAmxFieldCodec(
        [](int c, int x, int y) { return c ? 128.0 + 30 * ((x / 16 + y / 8) % 2) : 40.0 + (x * 3 + y * 5) % 150; });
    const Bytes amx = amxtest::AmxFile(spec);
    Put("C:\\bench\\source.amx", amx);
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    // One worker, then twice the processor count; on a single-processor host the second run has 2
    // workers.
    for (uint32_t workers : {1u, 2 * uint32_t(info.dwNumberOfProcessors)}) {
        AmxConvertSettings settings;
        settings.workers = workers;
        const double seconds = Run("C:\\bench\\source.amx", [&](const char* s, HANDLE o, KivConvertProgress* p) {
            return ConvertAmxFile(s, o, settings, p);
        });
        Report(workers == 1 ? "Amx, 8 fields, 1 worker" : "Amx, 8 fields, 2 x processors", amx.size(), seconds,
               Copy("C:\\bench\\source.amx", "C:\\bench\\copy"));
        // The run's time spread over its 8 fields, in ms: 0.4 s gives 50 ms a field.
        std::printf("  %.1f ms a field with %u worker(s)\n", seconds * 1000 / 8, workers);
    }
    // The machine is shut down before its folder is removed.
    nt::Machine::Shutdown();
    std::filesystem::remove_all(folder);
    return 0;
}

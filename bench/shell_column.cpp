// Benchmark: the "Video Standard" column of a folder of clip files, as the
// shell stand-in asks the column handler for it (through COM, each file's
// header and chunk headers read by the handler, the text handed back as a
// BSTR), against reading the same headers with ReadFile alone. Host time a
// file; the machine's files live on drive C: through its host file system.
//
//   shell_column [files]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_host.h"
#include "platform/nt/machine.h"
#include "platform/win32/w32_host.h"
#include "platform/win32/win32.h"
#include "shell/common/kiv_clip_file.h"
#include "tools/shell_standin.h"

namespace {

double Since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A PAL clip file's headers: the file header, a fill format, an info
// chunk and an index chunk, as the converters lay them out.
std::vector<uint8_t> ClipBytes(uint32_t frames)
{
    std::vector<uint8_t> b;
    auto put = [&b](const void* p, size_t n) { b.insert(b.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n); };
    const KIV_FILE_HEADER h{{'K', 'I', 'V', '0'}, 16, 3, 0};
    put(&h, sizeof h);
    KIV_FORMAT_CHUNK f{};
    f.header = {sizeof f, KIV_CHUNK_FORMAT, 0};
    f.width = 720;
    f.height = 576;
    f.frameRate = 25;
    f.frameCount = frames;
    put(&f, sizeof f);
    KIV_INFO_CHUNK info{};
    info.header = {sizeof info, KIV_CHUNK_INFO, 0};
    put(&info, sizeof info);
    const KIV_CHUNK_HEADER index{16 + 512, KIV_CHUNK_INDEX, 0};
    put(&index, sizeof index);
    b.resize(b.size() + 512);
    return b;
}

// The baseline: the same reads, by ReadFile alone: the header, then each
// chunk header, the format chunk's rest, a skip past any other chunk.
bool ReadHeaders(const std::string& path, KIV_FORMAT_CHUNK& fill)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    KIV_FILE_HEADER header;
    DWORD got = 0;
    bool ok = ReadFile(file, &header, sizeof header, &got, nullptr) && got == sizeof header;
    for (uint32_t i = 0; ok && i < header.chunkCount; ++i) {
        KIV_CHUNK_HEADER chunk;
        if (!ReadFile(file, &chunk, sizeof chunk, &got, nullptr) || got != sizeof chunk || chunk.size < 16) break;
        if (chunk.type == KIV_CHUNK_FORMAT && chunk.size == sizeof fill) {
            ok = ReadFile(file, reinterpret_cast<uint8_t*>(&fill) + 16, sizeof fill - 16, &got, nullptr);
            continue;
        }
        LARGE_INTEGER by;
        by.QuadPart = int64_t(chunk.size - 16);
        if (!SetFilePointerEx(file, by, nullptr, FILE_CURRENT)) break;
    }
    CloseHandle(file);
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned long fileArgument = 0;
    if (!RangeArgument(argc, argv, 1, "files", 1, 1000000, 1000, &fileArgument) ||
        !NoFurtherArguments(argc, argv, 1, "[files]"))
        return 2;
    const int files = int(fileArgument);
    PrintHowRun("shell_column");
    w32host::StayEmbedded();
    const std::string folder =
        (std::filesystem::temp_directory_path() / ("shell-column-" + std::to_string(getpid()))).string();
    std::filesystem::remove_all(folder);
    nt::MachineOptions options;
    options.folder = folder;
    options.loadDrivers = false;
    if (nt::Machine::Boot(options) != STATUS_SUCCESS) {
        std::printf("the machine did not boot\n");
        return 1;
    }
    ::setenv("ZAR_DLL_PATH", SHELL_SERVER_DIR, 1);
    if (shellstandin::RegisterServer("KivCol.dll", true) != 0) {
        std::printf("KivCol did not register\n");
        return 1;
    }
    CreateDirectoryA("C:\\clips", nullptr);
    const std::vector<uint8_t> bytes = ClipBytes(250);
    std::vector<std::string> paths;
    for (int i = 0; i < files; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "C:\\clips\\clip%04d.kiv", i);
        HANDLE f = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD put = 0;
        WriteFile(f, bytes.data(), DWORD(bytes.size()), &put, nullptr);
        CloseHandle(f);
        paths.push_back(name);
    }
    std::printf("%d clip files of %zu bytes on C:\n", files, bytes.size());
    for (int run = 0; run < 3; ++run) {
        auto start = std::chrono::steady_clock::now();
        const std::vector<std::string> lines = shellstandin::ColumnTexts("C:\\clips");
        const double column = Since(start);
        start = std::chrono::steady_clock::now();
        int read = 0;
        for (const std::string& path : paths) {
            KIV_FORMAT_CHUNK fill{};
            read += ReadHeaders(path, fill) && fill.height == 576;
        }
        const double baseline = Since(start);
        std::printf("run %d: column %zu texts, %.1f us a file; ReadFile alone (%d read) %.1f us a file; ratio %.2fx\n",
                    run + 1, lines.size(), column * 1e6 / files, read, baseline * 1e6 / files, column / baseline);
    }
    nt::Machine::Shutdown();
    std::filesystem::remove_all(folder);
    return 0;
}

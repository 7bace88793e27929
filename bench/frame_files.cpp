// Benchmark: frame files through the media drive, with the file-system
// service's loop in this process. A ".TGA" frame file of an SD clip read
// whole through P: twice on one handle: the first read renders the frame
// (the library's picture, written as a TGA), the second comes from the
// service's memory; against a pread of the same bytes from a host file.
// Then an HD clip: a 1920 x 1080 ".TGA" written into its frame (encoded
// into the SD carrier by the HD engine on all processors) and read back
// (decoded on all processors).
//
//   frame_files [rounds]

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_board.h"
#include "bench/bench_host.h"
#include "bench/bench_mediafs.h"
#include "include/zarply.h"
#include "lib/core/zar_app.h"
#include "outside/pixosys/pixosys_io.h"
#include "service/zar_service.h"

namespace {

constexpr uint32_t kDrives = 2;
constexpr char kClip[] = "P:\\KIV\\Media\\Clips\\SD.kiv";
constexpr char kHdClip[] = "P:\\KIV\\Media\\Clips\\HD.kiv";
// An HD clip's picture also goes into its SD proxy, the clip of the same
// name with the SD suffix.
constexpr char kHdProxy[] = "P:\\KIV\\Media\\Clips\\HD_SD.kiv";

double Since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool CreateClip(ZAR_BOARD board, const char* path, uint32_t frames)
{
    ZAR_CLIP_ITEM_CREATE create{};
    create.Path = uint32_t(uintptr_t(path));
    create.Frames = frames;
    create.FillRate = create.KeyRate = 0xFFFFFFFF;
    create.Flags = 3;
    if (ZarPlyCreateClipItem(board, &create) != 0) return false;
    // Each frame a picture of 4:2:2 bytes.
    std::vector<uint8_t> image(486 * 1440);
    bool ok = true;
    for (uint32_t frame = 0; frame < frames && ok; ++frame) {
        for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(64 + (i * 3 + frame * 29 + i / 1440) % 128);
        ZAR_PLY_IMPORT import{};
        import.Words[0] = create.FillItem;
        import.Words[2] = 2 * frame;
        import.Words[4] = uint32_t(uintptr_t(image.data()));
        import.Words[5] = 16;
        import.Words[6] = 1;
        import.Words[10] = 0xFFFFFFFF;
        ok = ZarPlyImport(board, &import) == 0;
    }
    ZarDereferenceObject(create.FillItem);
    return ok;
}

// The first frame file of a clip under a type.
std::string FirstFrameFile(const char* clip, const char* type)
{
    std::string folder = clip;
    folder.replace(3, 3, type);
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return {};
    FindClose(find);
    return folder + "\\" + data.cFileName;
}

// Reads the file whole 'times' times on one handle; seconds of each read.
std::vector<double> ReadRounds(const std::string& path, int times, std::vector<uint8_t>* bytes)
{
    std::vector<double> seconds;
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return seconds;
    const DWORD size = GetFileSize(h, nullptr);
    bytes->assign(size, 0);
    for (int k = 0; k < times; ++k) {
        SetFilePointer(h, 0, nullptr, FILE_BEGIN);
        const auto start = std::chrono::steady_clock::now();
        DWORD got = 0;
        if (!ReadFile(h, bytes->data(), size, &got, nullptr) || got != size) break;
        seconds.push_back(Since(start));
    }
    CloseHandle(h);
    return seconds;
}

double PlainRead(const std::string& folder, const std::vector<uint8_t>& bytes)
{
    const std::string path = folder + "/plain.tga";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    (void)!::pwrite(fd, bytes.data(), bytes.size(), 0);
    std::vector<uint8_t> back(bytes.size());
    const auto start = std::chrono::steady_clock::now();
    (void)!::pread(fd, back.data(), back.size(), 0);
    const double seconds = Since(start);
    ::close(fd);
    ::unlink(path.c_str());
    return seconds;
}

// A 1920 x 1080 TGA of ours: a smooth picture, written by the image library.
std::vector<uint8_t> HdTga()
{
    std::unique_ptr<pixosys::Image, void (*)(pixosys::Image*)> picture(
        pixosys::MakeImage(pixosys::Layout::Bgra8, 1920, 1080), [](pixosys::Image* i) { i->Release(); });
    for (int y = 0; y < 1080; ++y)
        for (int x = 0; x < 1920; ++x) {
            uint8_t* p = picture->rows[y] + 4 * x;
            p[0] = uint8_t(x / 8);
            p[1] = uint8_t(y / 5);
            p[2] = uint8_t((x + y) / 12);
            p[3] = 255;
        }
    pixosys::MemIOBuffer* buffer = pixosys::CreateMemIOBuffer(1920 * 1080 * 4 + 1024);
    pixosys::PixolibImageIO io(pixosys::TagList(pixosys::TAG_TEMPLATE, 1));
    std::vector<uint8_t> out;
    if (io.SetFormat(buffer, ".TGA") && (io.SetFormatOption(pixosys::OPTION_ALPHA, 0.0), io.WriteImage(picture.get())))
        out.assign(buffer->data, buffer->data + buffer->length);
    pixosys::DestroyMemIOBuffer(buffer);
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned long roundArgument = 0;
    if (!RangeArgument(argc, argv, 1, "rounds", 2, 10000, 3, &roundArgument) ||
        !NoFurtherArguments(argc, argv, 1, "[rounds]"))
        return 2;
    const int rounds = int(roundArgument);
    PrintHowRun("frame_files");
    const std::string folder =
        (std::filesystem::temp_directory_path() / ("frame_files-" + std::to_string(getpid()))).string();
    const sim::BoardOptions board = BoardWithDrives(folder, kDrives, 1ull << 20);
    sim::BuiltTopology hardware;
    std::string why;
    if (!BootBenchMachine(folder, sim::BoardsLayout(1, 4, board), {"ZARKD", "ZARFSKD"}, &hardware, &why)) {
        std::fprintf(stderr, "frame_files: the machine did not start: %s\n", why.c_str());
        std::filesystem::remove_all(folder);
        return 1;
    }
    ::setenv("ZAR_DLL_PATH", HD_LIBRARY_DIR, 1);
    int status = 1;
    {
        CZarDll app;
        ZAR_BOARD zar = nullptr;
        const bool ready = FormatMediaVolume(kDrives) && CreateDirectoryA("P:\\KIV\\Media\\Clips", nullptr) &&
                           app.InitInstance() && ZarDcOpenEx(0, &zar) == 0 && CreateClip(zar, kClip, 2) &&
                           CreateClip(zar, kHdClip, 1) && CreateClip(zar, kHdProxy, 1) && ZarDcSetSDTIType(zar, const_cast<char*>(kHdClip), 1, 0) == 0;
        zarsvc::InitServiceContext(true, true);
        const bool started = ready && zarsvc::InitializeService() == zarsvc::WorkerResult{0, 0};
        // The simulated board has no HD I/O option, for which the service
        // would take the HD codec into use; the HD path is what is measured
        // here, so it is taken into use as on a board with that option.
        if (started) {
            zarsvc::SharedState& shared = zarsvc::Shared();
            std::lock_guard<std::mutex> lock(shared.lock);
            shared.hdCodec = true;
            shared.hdSuffix = "HD";
            shared.sdSuffix = "SD";
        }
        if (!started) {
            std::fprintf(stderr, "frame_files: the volume, the clips or the service could not be made\n");
        } else {
            std::thread loop([] { zarsvc::RunRequestLoop(0); });
            std::vector<uint8_t> bytes;
            const std::vector<double> sd = ReadRounds(FirstFrameFile(kClip, "TGA"), rounds, &bytes);
            if (sd.size() == size_t(rounds)) {
                const double plain = PlainRead(folder, bytes);
                double memory = 0;
                for (size_t k = 1; k < sd.size(); ++k) memory += sd[k];
                memory /= double(sd.size() - 1);
                std::printf("SD .TGA frame file (%zu bytes) through P:: first read (render) %.1f ms, later reads "
                            "(memory) %.2f ms; pread of the same bytes %.3f ms (x%.2f)\n",
                            bytes.size(), sd[0] * 1e3, memory * 1e3, plain * 1e3, memory / plain);
                status = 0;
            }
            const std::string hd = FirstFrameFile(kHdClip, "TGA");
            const std::vector<uint8_t> tga = HdTga();
            HANDLE h = CreateFileA(hd.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            DWORD put = 0;
            auto start = std::chrono::steady_clock::now();
            const bool written = h != INVALID_HANDLE_VALUE &&
                                 WriteFile(h, tga.data(), DWORD(tga.size()), &put, nullptr) && CloseHandle(h);
            const double encode = Since(start);
            std::vector<uint8_t> back;
            const std::vector<double> decoded = written ? ReadRounds(hd, 1, &back) : std::vector<double>();
            if (written && decoded.size() == 1) {
                std::printf("HD .TGA frame file (%zu bytes, %u processors): written (decode of the file, HD "
                            "encode into the carrier, import) %.1f ms; read (export, HD decode, TGA) %.1f ms\n",
                            tga.size(), std::thread::hardware_concurrency(), encode * 1e3, decoded[0] * 1e3);
            } else {
                std::printf("HD .TGA frame file: %s (error %lu)\n", written ? "not read back" : "not written",
                            static_cast<unsigned long>(GetLastError()));
                status = 1;
            }
            zarsvc::SignalStop(0);
            loop.join();
        }
        zarsvc::CleanupProcess();
        if (zar) ZarDcClose(zar);
        app.ExitInstance();
    }
    embedded::ShutdownMachine();
    std::filesystem::remove_all(folder);
    return status;
}

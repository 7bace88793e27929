// Benchmark: the Optimize Volume page's map scan of a volume holding a
// thousand media files, as the page does it: the library's media-file walk,
// for each file its location query, the location checks and its ranges
// given to the drive-map control through IDispatch; then the range-list
// check, and one paint of the whole map at the page's size into a memory
// bitmap. Host time a file (location query alone, and all of a file's work)
// and the time of one paint.
//
//   drive_map_scan [files]   (in folders of a thousand)

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_board.h"
#include "bench/bench_host.h"
#include "bench/bench_media_files.h"
#include "cpl/sheet/volume_map_checks.h"
#include "include/zardll.h"
#include "shell/KivShared/drive_map_ctrl.h"

namespace {

constexpr uint32_t kDrives = 2;
// A folder of a media volume holds at most 2,048 files (the folder entry's
// slots); the files go into folders of a thousand, as a large volume's
// clips would lie.
constexpr uint32_t kFilesAFolder = 1000;
// Each file takes 483 blocks at the same place on every drive (480 of data,
// a body-table block, its 1,024-byte entry): 4,330 fit on the 1 GB drives
// beside the volume's directory and folders; 4,000 leave room.
constexpr unsigned long kMostFiles = 4000;
constexpr uint32_t kDirectoryBlocks = 4608;
// The page's map: 14684 x 3096 HIMETRIC.
constexpr int kMapWidth = 555, kMapHeight = 117;

double Since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Scan {
    ZAR_BOARD board = nullptr;
    IDispatch* map = nullptr;
    uint32_t driveSize = 0;
    std::vector<MapRange> ranges;
    uint32_t files = 0, problems = 0;
    double locationSeconds = 0;
};

int32_t OneFile(const char* path, void* context)
{
    auto* scan = static_cast<Scan*>(context);
    const auto start = std::chrono::steady_clock::now();
    ZAR_FILE_LOCATION w{};
    const int32_t found = ZarGetFileLocation(scan->board, path, &w);
    scan->locationSeconds += Since(start);
    ++scan->files;
    if (found != 0) return 1;
    if (FileLocationHasProblem(w, scan->driveSize)) ++scan->problems;
    auto add = [scan](uint32_t first, uint32_t size, int32_t type) {
        const LONG args[] = {LONG(first), LONG(size), type};
        InvokeWithLongs(scan->map, DISPID_DRIVEMAP_ADDBLOCKRANGE, DISPATCH_METHOD, args, 3);
        scan->ranges.push_back({type, first, size});
    };
    if (w.VideoDataFirst && w.VideoDataBlocks) add(w.VideoDataFirst, w.VideoDataBlocks, 0);
    if (w.VideoTableFirst && w.VideoTableBlocks) add(w.VideoTableFirst, w.VideoTableBlocks, 2);
    if (w.AlphaDataFirst && w.AlphaDataBlocks) add(w.AlphaDataFirst, w.AlphaDataBlocks, 1);
    if (w.AlphaTableFirst && w.AlphaTableBlocks) add(w.AlphaTableFirst, w.AlphaTableBlocks, 3);
    add(w.EntryBlock, w.EntryBlocks, 4);
    return 1;
}

bool RegisterDriveMap()
{
    HMODULE server = LoadLibraryA("KivShared.dll");
    if (!server) return false;
    auto entry =
        reinterpret_cast<HRESULT (*)()>(reinterpret_cast<void (*)()>(GetProcAddress(server, "DllRegisterServer")));
    const bool ok = entry && entry() == S_OK;
    FreeLibrary(server);
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned long fileArgument = 0;
    if (!RangeArgument(argc, argv, 1, "files", 1, kMostFiles, 1000, &fileArgument) ||
        !NoFurtherArguments(argc, argv, 1, "[files]"))
        return 2;
    PrintHowRun("drive_map_scan");
    const uint32_t files = uint32_t(fileArgument);
    const std::string folder =
        (std::filesystem::temp_directory_path() / ("drive_map_scan-" + std::to_string(getpid()))).string();
    const sim::BoardOptions board = BoardWithDrives(folder, kDrives, 1u << 21);  // 1 GB a drive, sparse
    sim::BuiltTopology hardware;
    std::string why;
    if (!BootBenchMachine(folder, sim::BoardsLayout(1, 4, board), {"ZARKD", "ZARFSKD"}, &hardware, &why)) {
        std::fprintf(stderr, "drive_map_scan: the machine did not start: %s\n", why.c_str());
        std::filesystem::remove_all(folder);
        return 1;
    }
    int status = 1;
    {
        ::setenv("ZAR_DLL_PATH", KIVSHARED_DIR, 1);
        Drive drive;
        bool made = FormatMediaVolume(kDrives) && drive.Open();
        for (uint32_t i = 0; made && i < files; ++i) {
            const std::string folderPath = "P:\\KIV\\Media\\Clips" + std::to_string(i / kFilesAFolder);
            if (i % kFilesAFolder == 0 && !CreateDirectoryA(folderPath.c_str(), nullptr)) {
                std::fprintf(stderr, "drive_map_scan: folder %s could not be made (error %lu)\n", folderPath.c_str(),
                             static_cast<unsigned long>(GetLastError()));
                made = false;
                break;
            }
            made = MakeMediaFile(drive, folderPath + "\\clip" + std::to_string(i) + ".kiv", 30, 30 * 16);
            if (!made)
                std::fprintf(stderr, "drive_map_scan: media file %u of %u could not be made (error %lu)\n", i + 1,
                             files, static_cast<unsigned long>(GetLastError()));
        }
        Scan scan;
        CoInitialize(nullptr);
        IDriveMapCtrl* map = nullptr;
        if (!made || !RegisterDriveMap() || ZarDcOpenEx(0, &scan.board) != 0 ||
            FAILED(CoCreateInstance(CLSID_DriveMapCtrl, nullptr, CLSCTX_INPROC_SERVER, IID_IDriveMapCtrl,
                                    reinterpret_cast<void**>(&map)))) {
            std::fprintf(stderr, "drive_map_scan: the volume, its files, the board or the map could not be had\n");
        } else {
            scan.map = map;
            HANDLE volume = CreateFileA("P:\\KIV\\Media", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
            ZAR_VOLUME_SPACE_INFO space{};
            space.Handle = uint32_t(uintptr_t(volume));
            ZarGetVolumeSpaceInfoEx(scan.board, &space);
            CloseHandle(volume);
            scan.driveSize = space.AllocatorBlocks + kDirectoryBlocks;
            map->SetDriveSize(LONG(scan.driveSize), 1024, LONG(space.AllocatorBlocks));

            const auto start = std::chrono::steady_clock::now();
            ZAR_SCAN_MEDIA_FILES request{"P:\\KIV\\Media", OneFile, &scan};
            const int32_t walked = ZarScanMediaFiles(scan.board, &request);
            std::vector<MapRange> sorted = scan.ranges;
            const bool rangeProblem = RangeListHasProblem(sorted, space.AllocatorBlocks);
            const double scanSeconds = Since(start);

            HDC dc = CreateCompatibleDC(nullptr);
            HBITMAP bitmap = CreateCompatibleBitmap(dc, kMapWidth, kMapHeight);
            HGDIOBJ old = SelectObject(dc, bitmap);
            IViewObject* view = nullptr;
            map->QueryInterface(IID_IViewObject, reinterpret_cast<void**>(&view));
            const RECT bounds{0, 0, kMapWidth, kMapHeight};
            constexpr int kPaints = 20;
            const auto paintStart = std::chrono::steady_clock::now();
            for (int i = 0; i < kPaints; ++i)
                view->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, dc, &bounds, nullptr, nullptr, 0);
            const double paintSeconds = Since(paintStart) / kPaints;
            view->Release();
            SelectObject(dc, old);
            DeleteObject(bitmap);
            DeleteDC(dc);

            std::printf("map scan of a volume with %u media files (walk result %d, %zu ranges, %u file problems, "
                        "range check %s), %s:\n",
                        scan.files, int(walked), scan.ranges.size(), scan.problems,
                        rangeProblem ? "FAILED" : "passed", HostLoad().c_str());
            std::printf("  whole scan            %8.3f s   %8.3f ms a file\n", scanSeconds,
                        1e3 * scanSeconds / std::max<uint32_t>(scan.files, 1));
            std::printf("  location query alone  %8.3f s   %8.3f ms a file\n", scan.locationSeconds,
                        1e3 * scan.locationSeconds / std::max<uint32_t>(scan.files, 1));
            std::printf("  one paint of the map (%dx%d, %zu ranges)  %8.3f ms\n", kMapWidth, kMapHeight,
                        scan.ranges.size(), 1e3 * paintSeconds);
            status = scan.files == files && !rangeProblem && scan.problems == 0 ? 0 : 1;
        }
        if (map) map->Release();
        if (scan.board) ZarDcClose(scan.board);
        CoUninitialize();
    }
    embedded::ShutdownMachine();
    std::filesystem::remove_all(folder);
    return status;
}

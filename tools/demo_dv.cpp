// The demo's DV section. The option's DV port reads its frames from a
// file in the machine's drive C: DV with colour bars and a 1 kHz tone made
// by ffmpeg when it is installed, else the port's blank frames. ZarDll
// captures them into a DV AVI file, which is then read back: the frame
// count in its header, and ffprobe's view of it when ffprobe is there.

#include "tools/demo_verdict.h"
#include "tools/demo_dv.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "include/zardll.h"
#include "outside/zariokd.h"
#include "tools/zardll_bind.h"
#include "win32.h"

namespace {

namespace fs = std::filesystem;

#define DV_CALLS(X) X(DcOpenEx) X(DcClose) X(DcGetVersionInfoEx) X(IoDvAviCommand) X(IoDvVcrCommand)
struct DvCalls {
    ZARDLL_CALLS(DV_CALLS)
};

constexpr uint32_t kSeconds = 3;

std::string Capture(const std::string& command)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

bool HaveTool(const char* name) { return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0; }

int32_t Avi(DvCalls& zar, ZAR_BOARD board, uint32_t command, uint32_t* handle, const char* path = nullptr,
            uint32_t fields = 0)
{
    uint32_t r[10] = {command, uint32_t(uintptr_t(path)), uint32_t(uintptr_t(handle)), 0, fields, 0, 0, 0, 0, 0};
    return zar.IoDvAviCommand(board, r);
}

uint32_t Word(const std::vector<char>& bytes, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t(bytes[at + size_t(i)]);
    return v;
}

}  // namespace

void ShowDvCapture(const DemoDvContext& context)
{
    DvCalls zar;
    if (!zar.Load("ZarDll.dll")) {
        std::printf("  ZarDll or its DV calls are not there\n");
        zar.Unload();
        return;
    }
    ZAR_BOARD board = nullptr;
    if (zar.DcOpenEx(uint32_t(context.board), &board) != ZAR_OK) {
        std::printf("  board %lu did not open through ZarDll\n", context.board);
        zar.Unload();
        return;
    }
    ZAR_VERSION_INFO_EX info{};
    zar.DcGetVersionInfoEx(board, &info);
    uint32_t deck[3] = {1, 0, 0};
    const int32_t deckResult = zar.IoDvVcrCommand(board, deck);
    if (deckResult == ZAR_E_NOT_CAPABLE) {
        std::printf("  board %lu has no digital-I/O option: no DV port to capture from\n", context.board);
        zar.DcClose(board);
        zar.Unload();
        return;
    }
    std::printf("  the tape deck's transport state: result %d, answer 0x%04X\n", int(deckResult), unsigned(deck[2]));
    const bool pal = info.Standard == 625;

    const fs::path drive = fs::path(context.machineFolder) / "drives/C/dv";
    std::error_code made;  // without the folder, ffmpeg writes nothing and the port shows blank frames
    fs::create_directories(drive, made);
    std::u16string source;
    if (HaveTool("ffmpeg")) {
        const std::string size = pal ? "720x576" : "720x480", rate = pal ? "25" : "30000/1001";
        const std::string command = "ffmpeg -y -f lavfi -i smptebars=size=" + size + ":rate=" + rate +
                                    " -f lavfi -i sine=frequency=1000:sample_rate=48000 -t 1 -ac 2 -c:v dvvideo "
                                    "-pix_fmt " + (pal ? "yuv420p" : "yuv411p") + " -c:a pcm_s16le -f dv " +
                                    (drive / "source.dv").string() + " >/dev/null 2>&1";
        if (std::system(command.c_str()) == 0) source = u"\\??\\C:\\dv\\source.dv";
    }
    std::printf("  the DV port's source: %s\n",
                source.empty() ? "blank frames (ffmpeg is not installed)" : "colour bars and a 1 kHz tone from ffmpeg");
    ZarIoKdSetDvFiles(uint32_t(context.board), source, u"");

    const uint32_t frames = kSeconds * (pal ? 25 : 30);
    uint32_t handle = 0;
    int32_t result = Avi(zar, board, 2, &handle, "C:\\dv\\capture.avi", 2 * frames);
    if (result == ZAR_OK) result = Avi(zar, board, 16, &handle);
    if (result == ZAR_OK) result = Avi(zar, board, 17, &handle);
    if (result == ZAR_OK) Sleep(kSeconds * 1000 + 1000);
    const int32_t closed = Avi(zar, board, 64, &handle);
    verdict::Check(result == ZAR_OK && closed == ZAR_OK, "the capture of " + std::to_string(frames) + " frames runs and closes",
          "result " + std::to_string(result) + ", close " + std::to_string(closed));
    ZarIoKdSetDvFiles(uint32_t(context.board), u"", u"");
    zar.DcClose(board);
    zar.Unload();

    const fs::path output = fs::path(context.machineFolder) / "output" / "dv_capture.avi";
    std::error_code error;
    fs::create_directories(output.parent_path(), error);
    fs::copy_file(drive / "capture.avi", output, fs::copy_options::overwrite_existing, error);
    // A copy that cannot be made (a folder in its place, a full disk) is
    // named; the capture itself is then read on the machine's drive.
    const fs::path read = error ? drive / "capture.avi" : output;
    if (error) verdict::WroteOrFailed(false, output, error.message());
    std::ifstream in(read, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const uint32_t written = bytes.size() > 52 ? Word(bytes, 48) : 0;
    verdict::Check(written == frames, "the DV AVI file claims the " + std::to_string(frames) + " frames captured",
          std::to_string(written));
    if (!bytes.empty() && !error) verdict::Wrote(output);
    if (HaveTool("ffprobe") && !bytes.empty()) {
        const std::string probe = Capture("ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate "
                                          "-of csv=p=0 " + read.string() + " | tr '\\n' ' '");
        std::printf("  ffprobe reads it as: %s\n", probe.c_str());
        verdict::Check(probe.find("dvvideo,720,") != std::string::npos && probe.find("pcm_s16le") != std::string::npos,
              "ffprobe reads a DV video stream and a PCM audio stream", probe);
        // The stored rate is the standard's exact one, as a player reads it.
        const std::string rate = Capture("ffprobe -v error -select_streams v:0 -show_entries stream=r_frame_rate "
                                         "-of csv=p=0 " + read.string() + " | tr -d '\\n'");
        const std::string want = pal ? "25/1" : "30000/1001";
        std::printf("  its video stream's rate as ffprobe reads it: %s frames a second\n", rate.c_str());
        verdict::Check(rate == want, "the DV AVI file's video rate is " + want, rate);
    }
}

// The media converters as a user of the shell meets them. The Otq file is
// written the way the older recorder kept its fields: each a start of
// image, the 134-byte quantisation segment, 33 unused bytes and the
// entropy-coded data from byte 169, behind a 136-byte header and the field
// table. Both fields of a frame hold the same picture, so the frame the
// library exports is the picture with each line twice, whatever the field
// dominance.
#include "tools/demo_converters.h"

#include <turbojpeg.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "include/zarply.h"
#include "platform/com/objbase.h"
#include "platform/user/script.h"
#include "tools/demo_picture.h"
#include "tools/demo_verdict.h"
#include "tools/shell_standin.h"
#include "tools/zardll_bind.h"
#include "tools/zardll_loader.h"

namespace fs = std::filesystem;

namespace {

#define CONVERTED_CALLS(X) X(DcOpen) X(DcClose) X(PlyOpenClipItem) X(PlyExport) X(DereferenceObject)
struct ConvertedCalls {
    ZARDLL_CALLS(CONVERTED_CALLS)
};

constexpr int kWidth = 720, kFieldLines = 248, kFrameLines = 486;  // a 525-line clip
// The export writes a frame of the board's standard: up to 576 lines (625).
constexpr int kMostFrameLines = 576;
constexpr uint32_t kFrames = 2;
constexpr char kFolder[] = "C:\\convert-demo";
constexpr char kSource[] = "C:\\convert-demo\\bars.otq";
constexpr char kOutputFolder[] = "C:\\convert-demo\\kiv";
constexpr char kClip[] = "C:\\convert-demo\\kiv\\bars.kiv";
constexpr uint32_t kHostYuv422 = 16, kHostBgra = 0;
constexpr uint32_t kNone = 0xFFFFFFFF;

using Bytes = std::vector<uint8_t>;

// The field's picture as planes: 4:2:2 colour bars over the top two thirds
// (studio levels), a luma ramp below.
struct FieldPicture {
    Bytes y, cb, cr;
};

FieldPicture Bars()
{
    // Y, Cb, Cr of white, yellow, cyan, green, magenta, red, blue, black.
    static const uint8_t kBars[8][3] = {{180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
                                        {84, 184, 198},  {65, 100, 212}, {35, 212, 114}, {16, 128, 128}};
    FieldPicture p{Bytes(size_t(kWidth) * kFieldLines), Bytes(size_t(kWidth / 2) * kFieldLines),
                   Bytes(size_t(kWidth / 2) * kFieldLines)};
    for (int line = 0; line < kFieldLines; ++line)
        for (int x = 0; x < kWidth; ++x) {
            const bool bars = line < kFieldLines * 2 / 3;
            const uint8_t* bar = kBars[x / 90];
            p.y[size_t(line) * kWidth + x] = bars ? bar[0] : uint8_t(16 + x * 219 / kWidth);
            if (x % 2 == 0) {
                p.cb[size_t(line) * kWidth / 2 + x / 2] = bars ? bar[1] : 128;
                p.cr[size_t(line) * kWidth / 2 + x / 2] = bars ? bar[2] : 128;
            }
        }
    return p;
}

// The picture as a baseline JPEG field of the standard's tables; empty when
// it cannot be compressed.
Bytes CompressField(FieldPicture& p)
{
    std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitCompress(), tjDestroy);
    if (!tj) return {};
    const unsigned char* planes[3] = {p.y.data(), p.cb.data(), p.cr.data()};
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    if (tjCompressFromYUVPlanes(tj.get(), planes, kWidth, nullptr, kFieldLines, TJSAMP_422, &jpeg, &size, 85, 0) != 0)
        return {};
    Bytes out(jpeg, jpeg + size);
    tjFree(jpeg);
    return out;
}

// The JPEG field laid out as an Otq field, whole sectors.
Bytes OtqField(const Bytes& jpeg)
{
    Bytes tables = {0xFF, 0xDB, 0x00, 0x84};
    size_t at = 2, data = 0;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
        const uint8_t marker = jpeg[at + 1];
        const size_t length = size_t(jpeg[at + 2]) << 8 | jpeg[at + 3];
        if (marker == 0xDB)
            for (size_t t = at + 4; t + 65 <= at + 2 + length; t += 65) tables.insert(tables.end(), &jpeg[t], &jpeg[t] + 65);
        if (marker == 0xDA) {
            data = at + 2 + length;
            break;
        }
        at += 2 + length;
    }
    if (data == 0 || tables.size() != 134) return {};
    Bytes field = {0xFF, 0xD8};
    field.insert(field.end(), tables.begin(), tables.end());
    field.resize(169, 0);
    field.insert(field.end(), jpeg.begin() + long(data), jpeg.end());
    field.resize((field.size() + 511) / 512 * 512, 0);
    return field;
}

// A 525-line Otq file (version 1) of 'frames' frames of the field.
Bytes OtqFile(const Bytes& field, uint32_t frames)
{
    Bytes file(136, 0);
    std::memcpy(&file[0], "WEK2", 4);
    const uint16_t version = 1;
    std::memcpy(&file[80], &version, 2);
    std::memcpy(&file[88], &frames, 4);
    std::memcpy(&file[92], "Bars", 4);
    Bytes table((2 * frames * 2 + 511) / 512 * 512, 0);
    const uint16_t sectors = uint16_t(field.size() / 512);
    for (uint32_t f = 0; f < 2 * frames; ++f) std::memcpy(&table[f * 2], &sectors, 2);
    file.insert(file.end(), table.begin(), table.end());
    for (uint32_t f = 0; f < 2 * frames; ++f) file.insert(file.end(), field.begin(), field.end());
    return file;
}

bool WriteMachineFile(const char* path, const Bytes& bytes)
{
    HANDLE f = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok = WriteFile(f, bytes.data(), DWORD(bytes.size()), &written, nullptr) && written == bytes.size();
    return CloseHandle(f) && ok;
}

// The PSNR of the exported frame's luma (4:2:2 bytes, Cb Y Cr Y) against
// the field picture's, each picture line standing for two frame lines.
double LumaPsnr(const Bytes& frame, const FieldPicture& p)
{
    double sum = 0;
    size_t n = 0;
    for (int row = 0; row < kFrameLines; ++row)
        for (int x = 0; x < kWidth; ++x, ++n) {
            const double d = double(frame[size_t(row) * kWidth * 2 + 2 * x + 1]) - p.y[size_t(row / 2) * kWidth + x];
            sum += d * d;
        }
    return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(n) / sum);
}

bool WriteBgraPicture(const fs::path& path, const Bytes& bgra)
{
    Bytes rgb(size_t(kWidth) * kFrameLines * 3);
    for (size_t i = 0, o = 0; o < rgb.size(); i += 4, o += 3) {
        rgb[o] = bgra[i + 2];
        rgb[o + 1] = bgra[i + 1];
        rgb[o + 2] = bgra[i];
    }
    std::string why;
    if (WriteRgbPng(path, kWidth, kFrameLines, rgb.data(), &why)) return true;
    std::printf("  %s not written: %s\n", path.string().c_str(), why.c_str());
    return false;
}

// Converts the source through its context menu; the row's status.
std::string ConvertThroughTheMenu()
{
    std::vector<std::string> statuses;
    user::script::SetIdleSteps(shellstandin::ConvertDialogSteps(kOutputFolder, &statuses));
    const shellstandin::MenuResult menu = shellstandin::InvokeContextMenu({kSource});
    user::script::ClearIdleSteps();
    const std::string item = menu.items.empty() ? "" : menu.items[0];
    std::printf("  context menu of %s: %d handler(s), item \"%s\"%s\n", kSource, menu.handlers, item.c_str(),
                menu.invoked ? ", invoked" : (", not invoked: " + menu.why).c_str());
    verdict::Check(menu.invoked && item == "Convert to KIV media files",
                   "the Otq file's context menu offers \"Convert to KIV media files\"", menu.why);
    const std::string status = statuses.empty() ? "<no row>" : statuses[0];
    std::printf("  the dialog converted it into %s: %s\n", kOutputFolder, status.c_str());
    return status;
}

// The clip's first frame through the library: its luma against the
// source's, and the frame as a picture.
void ShowFirstFrame(const FieldPicture& picture, const fs::path& output)
{
    ConvertedCalls zar;
    std::string missing;
    if (!zar.Load("ZarDll.dll", &missing)) {
        verdict::Check(false, "ZarDll loads", missing);
        return;
    }
    ZAR_BOARD board = nullptr;
    const int32_t opened = zar.DcOpen(0, &board);
    if (!verdict::Check(opened == ZAR_OK, "board 0 opens through ZarDll", ZarResultName(opened))) {
        zar.Unload();
        return;
    }
    ZAR_CLIP_ITEM_OPEN open{};
    open.Path = uint32_t(uintptr_t(kClip));
    const int32_t clip = zar.PlyOpenClipItem(board, &open);
    std::printf("  %s opened through the library (ZarPlyOpenClipItem): %s\n", kClip, ZarResultName(clip).c_str());
    if (verdict::Check(clip == ZAR_OK, "the converted clip opens as a clip item", ZarResultName(clip))) {
        // Room for the largest frame an export writes; the 525-line clip's
        // picture is judged on its first lines.
        Bytes yuv(size_t(kWidth) * kMostFrameLines * 2), bgra(size_t(kWidth) * kMostFrameLines * 4);
        ZAR_PLY_EXPORT request{};
        request.Words[0] = open.Item;
        request.Words[1] = kNone;
        request.Words[4] = kHostYuv422;
        request.Words[5] = uint32_t(uintptr_t(yuv.data()));
        const int32_t asYuv = zar.PlyExport(board, &request);
        request.Words[4] = kHostBgra;
        request.Words[5] = uint32_t(uintptr_t(bgra.data()));
        const int32_t asBgra = zar.PlyExport(board, &request);
        std::printf("  frame 0 exported (ZarPlyExport) as 4:2:2 bytes: %s, as 32-bit pixels: %s\n",
                    ZarResultName(asYuv).c_str(), ZarResultName(asBgra).c_str());
        if (verdict::Check(asYuv == ZAR_OK && asBgra == ZAR_OK, "the clip's first frame exports",
                           ZarResultName(asYuv != ZAR_OK ? asYuv : asBgra))) {
            const fs::path file = output / "converter-first-frame.png";
            if (WriteBgraPicture(file, bgra)) std::printf("  the first frame written to %s\n", file.string().c_str());
            const double psnr = LumaPsnr(yuv, picture);
            std::printf("  its luma against the Otq file's picture: PSNR %s dB\n", verdict::Number(psnr).c_str());
            verdict::Check(psnr >= verdict::kPsnrFloorDb,
                           "the first frame is the Otq file's picture (luma PSNR at least " +
                               verdict::Number(verdict::kPsnrFloorDb) + " dB)",
                           verdict::Number(psnr) + " dB");
        }
        zar.DereferenceObject(open.Item);
    }
    zar.DcClose(board);
    zar.Unload();
}

}  // namespace

void ShowConverters(const DemoConvertersContext& context)
{
    const long hr = shellstandin::RegisterServer("OsqToZar.dll", true);
    std::printf("  OsqToZar.dll registered (DllRegisterServer): 0x%08lX\n", static_cast<unsigned long>(hr));
    if (!verdict::Check(hr == 0, "OsqToZar.dll registers itself")) return;
    FieldPicture picture = Bars();
    const Bytes field = OtqField(CompressField(picture));
    CreateDirectoryA(kFolder, nullptr);
    CreateDirectoryA(kOutputFolder, nullptr);
    DeleteFileA(kClip);  // from an earlier run
    const bool written = !field.empty() && WriteMachineFile(kSource, OtqFile(field, kFrames));
    std::printf("  %s written: %u frames of colour bars, %zu bytes a field\n", kSource, kFrames, field.size());
    if (!verdict::Check(written, "an Otq file of colour bars is written on drive C")) return;
    const std::string status = ConvertThroughTheMenu();
    if (!verdict::Check(status == "Success", "the conversion succeeds", status)) return;
    ShowFirstFrame(picture, fs::path(context.machineFolder) / "output");
    // The server goes once nothing of it is alive.
    CoFreeUnusedLibraries();
}

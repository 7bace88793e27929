// The service's answers as programs meet them on the media drive: a frame
// file read in pieces, HD frames it cannot decode shown as placards, a
// picture of another size centred into the frame and the next read
// rendering anew, crop preferences resizing the registered files (a crop
// that leaves no picture refused), a drive-letter change announced once
// each way, media files made and free space asked through the port file, an
// HD picture written back through the HD codec with its SD proxy, and bad
// requests.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "outside/pixosys/pixosys_io.h"
#include "platform/user/user.h"
#include "platform/win32/dbt.h"
#include "tests/service/service_on_a_board.h"

using namespace zarsvc;
using namespace servicetest;

namespace {

// The HD codec's libraries, found where the build puts them.
const bool hdLibraries = (::setenv("ZAR_DLL_PATH", HD_LIBRARY_DIR, 1), true);

struct ImageRelease {
    void operator()(pixosys::Image* image) const
    {
        if (image) image->Release();
    }
};
using ImagePtr = std::unique_ptr<pixosys::Image, ImageRelease>;

ImagePtr Decode(const std::vector<uint8_t>& file, const char* extension)
{
    Buffer buffer(pixosys::CreateMemIOBuffer(file.size()));
    if (!buffer) return nullptr;
    std::memcpy(buffer->data, file.data(), file.size());
    buffer->length = file.size();
    pixosys::PixolibImageIO io(pixosys::TagList(pixosys::TAG_TEMPLATE, 1));
    if (!io.SetFormat(buffer.get(), extension)) return nullptr;
    return ImagePtr(io.ReadImage());
}

std::vector<uint8_t> EncodeTga(pixosys::Image* image)
{
    Buffer buffer(pixosys::CreateMemIOBuffer(size_t(image->width) * image->height * 4 + 1024));
    pixosys::PixolibImageIO io(pixosys::TagList(pixosys::TAG_TEMPLATE, 1));
    if (!buffer || !io.SetFormat(buffer.get(), ".TGA") || !io.WriteImage(image)) return {};
    return std::vector<uint8_t>(buffer->data, buffer->data + buffer->length);
}

// Blue, green, red of a pixel.
struct Rgb {
    int b, g, r;
};
Rgb At(pixosys::Image* image, int x, int y)
{
    const uint8_t* p = image->rows[y] + x * image->pixelStride;
    return {p[image->offsetB], p[image->offsetG], p[image->offsetR]};
}

// The placard: black but for text of one colour in rows 40 to 55.
::testing::AssertionResult IsPlacard(pixosys::Image* image, bool (*ofTheColour)(Rgb))
{
    if (!image) return ::testing::AssertionFailure() << "no picture";
    int text = 0;
    for (int y = 0; y < image->height; ++y)
        for (int x = 0; x < image->width; ++x) {
            const Rgb c = At(image, x, y);
            if (c.b == 0 && c.g == 0 && c.r == 0) continue;
            if (y < 40 || y > 55)
                return ::testing::AssertionFailure() << "not black at " << x << ", " << y << " outside the text rows";
            if (ofTheColour(c)) ++text;
        }
    if (text == 0) return ::testing::AssertionFailure() << "no text in rows 40 to 55";
    return ::testing::AssertionSuccess();
}

// A clip of one HD frame whose SDTI type is 'code', its frame's carrier
// made of 'carrier' (the board's bytes as they would be recorded).
void MakeHdClip(ZAR_BOARD board, const char* path, uint32_t code, const std::vector<uint8_t>& carrier)
{
    ZAR_CLIP_ITEM_CREATE create{};
    create.Path = uint32_t(uintptr_t(path));
    create.Frames = 1;
    create.FillRate = create.KeyRate = 0xFFFFFFFF;
    create.Flags = 3;
    ASSERT_EQ(ZarPlyCreateClipItem(board, &create), 0);
    ZAR_PLY_IMPORT import{};
    import.Words[0] = create.FillItem;
    import.Words[4] = uint32_t(uintptr_t(carrier.data()));
    import.Words[5] = 16;
    import.Words[6] = 1;
    import.Words[10] = 0xFFFFFFFF;
    ASSERT_EQ(ZarPlyImport(board, &import), 0);
    ZarDereferenceObject(create.FillItem);
    ASSERT_EQ(ZarDcSetSDTIType(board, const_cast<char*>(path), code, 0), 0);
    ZAR_FILE_INFO info{};
    ASSERT_EQ(ZarDcGetFileInfo(board, const_cast<char*>(path), &info), 0);
    ASSERT_EQ(info.Flags & 2, 2u) << "an HD clip";
}

class ServiceRequests : public ServiceOnABoard {
protected:
    std::string FramePath(const char* extension, uint32_t frame, const char* clip = "CLIP")
    {
        const std::string folder = std::string("P:\\") + extension + "\\Media\\Clips\\" + clip + ".kiv\\";
        const std::vector<std::string> names = ListFolder(folder);
        return frame < names.size() ? folder + names[frame] : std::string();
    }
    ZAR_FILE_SYSTEM_PREFS Prefs()
    {
        ZAR_FILE_SYSTEM_PREFS prefs{};
        EXPECT_EQ(ZarDcGetFileSystemPrefs(board_, &prefs), 0);
        return prefs;
    }
};

}  // namespace

TEST_F(ServiceRequests, AFrameFileReadInTwoHalvesIsTheFileReadWhole)
{
    const std::string path = FramePath("TGA", 1);
    const std::vector<uint8_t> whole = ReadWholeFile(path);
    ASSERT_EQ(whole.size(), kImageTypes[0].sd486[0]);
    const uint32_t half = uint32_t(whole.size() / 2) + 7;  // splits a line
    std::vector<uint8_t> pieces = ReadWholeFile(path, 0, half);
    const std::vector<uint8_t> rest = ReadWholeFile(path, half);
    pieces.insert(pieces.end(), rest.begin(), rest.end());
    EXPECT_TRUE(pieces == whole);
}

TEST_F(ServiceRequests, HdFramesItCannotDecodeShowPlacards)
{
    SharedState& shared = Shared();
    // The codecs as start-up found them, whatever this test sets.
    struct Restore {
        SharedState& shared;
        const bool hdCodec = shared.hdCodec, dvcProHd = shared.dvcProHd;
        ~Restore()
        {
            shared.hdCodec = hdCodec;
            shared.dvcProHd = dvcProHd;
        }
    } restore{shared};
    // The board's black: a carrier with 0x80 at bytes 0, 2 and 4 holds no
    // DVCPro HD frame.
    std::vector<uint8_t> black(kFrameBytes);
    for (size_t i = 0; i < black.size(); i += 2) {
        black[i] = 0x80;
        black[i + 1] = 0x10;
    }
    ASSERT_NO_FATAL_FAILURE(MakeHdClip(board_, "P:\\KIV\\Media\\Clips\\HDCAM.kiv", 1, Pattern(4)));
    ASSERT_NO_FATAL_FAILURE(MakeHdClip(board_, "P:\\KIV\\Media\\Clips\\DVC.kiv", 4, black));

    // No HD codec: the HD engine's frame is a red line on black.
    shared.hdCodec = false;
    ImagePtr hd = Decode(ReadWholeFile(FramePath("TGA", 0, "HDCAM")), ".TGA");
    ASSERT_TRUE(hd);
    EXPECT_EQ(hd->width, 1920);
    EXPECT_EQ(hd->height, 1080);
    EXPECT_TRUE(IsPlacard(hd.get(), [](Rgb c) { return c.r > 128 && c.g == 0 && c.b == 0; }));
    // Its ".YUV" is the studio black of 4:2:2 bytes, not a fresh buffer's.
    const std::vector<uint8_t> yuv = ReadWholeFile(FramePath("YUV", 0, "HDCAM"));
    ASSERT_EQ(yuv.size(), size_t(1920) * 1080 * 2);
    size_t notBlack = 0;
    for (size_t i = 0; i < yuv.size(); i += 2) notBlack += yuv[i] != 128 || yuv[i + 1] != 16;
    EXPECT_EQ(notBlack, 0u);

    // A DVCPro HD carrier without data: white words on black.
    shared.dvcProHd = true;
    ImagePtr dvc = Decode(ReadWholeFile(FramePath("TGA", 0, "DVC")), ".TGA");
    EXPECT_TRUE(IsPlacard(dvc.get(), [](Rgb c) { return c.r > 128 && c.g > 128 && c.b > 128; }));
}

TEST_F(ServiceRequests, APictureOfAnotherSizeIsCentredAndTheNextReadRendersAnew)
{
    const std::vector<uint8_t> before = ReadWholeFile(FramePath("TGA", 0));
    ASSERT_FALSE(before.empty());
    // 800 x 600, black with a white square at (140, 156): centred, the
    // frame shows it at (100, 100). A shift of 57 lines would swap the
    // fields: the odd one moves a line toward zero, to 56.
    ImagePtr picture(pixosys::MakeImage(pixosys::Layout::Bgra8, 800, 600));
    ASSERT_TRUE(picture);
    const uint32_t black[4] = {0, 0, 0, 0xFFFF};
    picture->Fill(black);
    const uint32_t white[4] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    for (int y = 156; y < 176; ++y)
        for (int x = 140; x < 160; ++x) picture->WritePixel(x, y, white);
    const std::vector<uint8_t> tga = EncodeTga(picture.get());
    ASSERT_FALSE(tga.empty());
    ASSERT_TRUE(WriteWholeFile(FramePath("TGA", 0), tga)) << GetLastError();

    const std::vector<uint8_t> raw = ReadWholeFile(FramePath("RAW", 0));
    ASSERT_EQ(raw.size(), kFrameBytes);
    auto luma = [&](int x, int y) { return int(raw[size_t(y) * 1440 + size_t(x) * 2 + 1]); };
    for (int at : {100, 119}) {
        EXPECT_GT(luma(at, 110), 200) << "column " << at;
        EXPECT_GT(luma(110, at), 200) << "line " << at;
    }
    for (int at : {98, 121}) {
        EXPECT_LT(luma(at, 110), 40) << "column " << at;
        EXPECT_LT(luma(110, at), 40) << "line " << at;
    }
    EXPECT_LT(luma(110, 99), 40) << "line 99: shifted by 56, not 57";
    EXPECT_LT(luma(110, 120), 40) << "line 120";
    // The same frame file read again is the new picture, not the first rendering.
    ImagePtr after = Decode(ReadWholeFile(FramePath("TGA", 0)), ".TGA");
    ASSERT_TRUE(after);
    EXPECT_GT(At(after.get(), 110, 110).g, 200);
    EXPECT_LT(At(after.get(), 300, 300).g, 40);
}

TEST_F(ServiceRequests, ACropResizesTheRegisteredFilesAndOneLeavingNoPictureIsRefused)
{
    ZAR_FILE_SYSTEM_PREFS prefs = Prefs();
    prefs.HCrop = 8;
    ASSERT_EQ(ZarDcSetFileSystemPrefs(board_, &prefs), 0);
    EXPECT_EQ(Prefs().HCrop, 8u);
    // A 704-pixel-wide image file, listed at the length it reads.
    for (const char* type : {"TGA", "BMP", "SGI"}) {
        SCOPED_TRACE(type);
        const std::string path = FramePath(type, 2);
        WIN32_FIND_DATAA listed;
        HANDLE find = FindFirstFileA(path.c_str(), &listed);
        ASSERT_NE(find, INVALID_HANDLE_VALUE);
        FindClose(find);
        const std::vector<uint8_t> file = ReadWholeFile(path);
        EXPECT_EQ(file.size(), listed.nFileSizeLow);
        ImagePtr image = Decode(file, (std::string(".") + type).c_str());
        ASSERT_TRUE(image);
        EXPECT_EQ(image->width, 704);
        EXPECT_EQ(image->height, 486);
    }
    // Half the width cropped from each side leaves nothing: the service
    // refuses and the drive keeps the crop it had.
    prefs.HCrop = 360;
    ZarDcSetFileSystemPrefs(board_, &prefs);
    EXPECT_EQ(Prefs().HCrop, 8u);
    ImagePtr image = Decode(ReadWholeFile(FramePath("TGA", 1)), ".TGA");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 704);
}

namespace {

std::vector<std::pair<WPARAM, DWORD>> deviceChanges;

LRESULT CALLBACK RecordDeviceChanges(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_DEVICECHANGE) {
        const auto* volume = reinterpret_cast<const DEV_BROADCAST_VOLUME*>(lParam);
        deviceChanges.emplace_back(wParam, volume ? volume->dbcv_unitmask : 0);
        return TRUE;
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

}  // namespace

TEST_F(ServiceRequests, ADriveLetterChangeIsAnnouncedOnceEachWay)
{
    WNDCLASSA recording{};
    recording.lpfnWndProc = RecordDeviceChanges;
    recording.lpszClassName = "ServiceDeviceChanges";
    RegisterClassA(&recording);
    HWND window = CreateWindowExA(0, "ServiceDeviceChanges", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr,
                                  nullptr);
    ASSERT_NE(window, nullptr);
    auto collect = [&] {
        deviceChanges.clear();
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
        return deviceChanges;
    };
    collect();
    ZAR_FILE_SYSTEM_PREFS prefs = Prefs();
    ASSERT_EQ(prefs.DriveLetter, 'P');
    // Another crop, the same letter: nothing to announce.
    prefs.VCrop = 2;
    ASSERT_EQ(ZarDcSetFileSystemPrefs(board_, &prefs), 0);
    EXPECT_TRUE(collect().empty());
    // P: goes and Q: comes, each named in its own record when it is read.
    prefs.DriveLetter = 'Q';
    ASSERT_EQ(ZarDcSetFileSystemPrefs(board_, &prefs), 0);
    const std::vector<std::pair<WPARAM, DWORD>> expected = {{DBT_DEVICEREMOVECOMPLETE, 1u << ('P' - 'A')},
                                                            {DBT_DEVICEARRIVAL, 1u << ('Q' - 'A')}};
    EXPECT_EQ(collect(), expected);
    prefs.DriveLetter = 'P';
    ZarDcSetFileSystemPrefs(board_, &prefs);
    DestroyWindow(window);
}

TEST_F(ServiceRequests, AnUnterminatedOpenPathAndASecondCloseAreRefused)
{
    // A path without a '.' names itself.
    FileContext* context = CreateFileContext(0, u"P:\\KIV\\Media\\Clips\\NODOT");
    ASSERT_TRUE(context);
    EXPECT_EQ(context->path, u"P:\\KIV\\Media\\Clips\\NODOT");
    EXPECT_TRUE(EraseFileContext(context->id));
    context = CreateFileContext(0, u"P:\\KIV\\Media\\Clips\\CLIP.kiv\\CLIP0000.RAW");
    ASSERT_TRUE(context);
    const uint32_t id = context->id;
    // The answers as the loop would send them, with the loop ended (the
    // driver takes an answer only to a request it made).
    Stop();
    // The whole payload is one name without its zero.
    std::vector<uint8_t> payload(ZARFS_SERVICE_PAYLOAD_BYTES);
    for (size_t i = 0; i < payload.size(); i += 2) {
        payload[i] = 'A';
        payload[i + 1] = 0;
    }
    HandleOpen(0, payload.data());
    EXPECT_EQ(Board(0).response.Status, uint32_t(-1));
    HandleClose(0, id);
    EXPECT_EQ(Board(0).response.Status, 0u);
    HandleClose(0, id);
    EXPECT_EQ(Board(0).response.Status, uint32_t(-1)) << "a second close";
}

namespace {

// A file written whole through one handle: whether the writes and the close
// each succeeded, and the close's error.
struct Written {
    bool wrote = false, closed = false;
    DWORD closeError = 0;
};
Written WriteThenClose(const std::string& path, const std::vector<uint8_t>& bytes, uint64_t at = 0)
{
    Written w;
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return w;
    LONG high = LONG(at >> 32);
    DWORD put = 0;
    w.wrote = SetFilePointer(h, LONG(uint32_t(at)), &high, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
              WriteFile(h, bytes.data(), DWORD(bytes.size()), &put, nullptr) && put == bytes.size();
    w.closed = CloseHandle(h) != FALSE;
    if (!w.closed) w.closeError = GetLastError();
    return w;
}

}  // namespace

// Data that cannot be imported as the frame's picture: the writer's close
// fails with an error and the frame is what it was. A real picture written
// the same way closes cleanly and lands.
TEST_F(ServiceRequests, AWrittenFrameThatCannotBeImportedFailsItsCloseAndLeavesTheFrame)
{
    const std::vector<uint8_t> tga = ReadWholeFile(FramePath("TGA", 2));
    ASSERT_EQ(tga.size(), kImageTypes[0].sd486[0]);
    std::vector<uint8_t> garbage(4096);
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t(i * 37 + 11);
    const std::vector<uint8_t> raw1000(1000, 0x80);
    struct Case {
        const char* what;
        const char* extension;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"garbage as a .TGA", "TGA", garbage},
        {"half a .TGA", "TGA", std::vector<uint8_t>(tga.begin(), tga.begin() + tga.size() / 2)},
        {"1,000 bytes of a .RAW as a .TGA", "TGA", raw1000},
        {"1,000 bytes as a .RAW", "RAW", raw1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = FramePath(c.extension, 1);
        const std::vector<uint8_t> before = ReadWholeFile(FramePath("RAW", 1));
        ASSERT_EQ(before.size(), kFrameBytes);
        const Written w = WriteThenClose(path, c.bytes);
        EXPECT_TRUE(w.wrote);
        EXPECT_FALSE(w.closed) << "the close of a picture that was not imported";
        EXPECT_EQ(w.closeError, DWORD(ERROR_GEN_FAILURE));
        EXPECT_TRUE(ReadWholeFile(FramePath("RAW", 1)) == before) << "the frame changed";
        // The file is closed all the same: it opens again, and a reader's
        // close has nothing to report.
        HANDLE again = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(again, INVALID_HANDLE_VALUE) << GetLastError();
        uint8_t first[18];
        DWORD got = 0;
        EXPECT_TRUE(ReadFile(again, first, sizeof first, &got, nullptr));
        EXPECT_TRUE(CloseHandle(again)) << GetLastError();
    }
    // The whole .TGA of frame 2 into frame 0 imports, and its close says so:
    // frame 0 is now frame 2's picture, but for the rounding of the colour
    // conversions there and back.
    const Written whole = WriteThenClose(FramePath("TGA", 0), tga);
    EXPECT_TRUE(whole.wrote);
    EXPECT_TRUE(whole.closed) << whole.closeError;
    const std::vector<uint8_t> now = ReadWholeFile(FramePath("RAW", 0)), two = ReadWholeFile(FramePath("RAW", 2));
    ASSERT_EQ(now.size(), two.size());
    int worst = 0;
    for (size_t i = 0; i < now.size(); ++i) worst = std::max(worst, std::abs(int(now[i]) - int(two[i])));
    EXPECT_LE(worst, 4);
}

namespace {

// PSNR of the pixel bytes of two uncompressed TGA files of one size (after
// their 18-byte headers).
double PsnrOfTgaPixels(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    if (a.size() != b.size() || a.size() <= 18) return 0;
    double sum = 0;
    for (size_t i = 18; i < a.size(); ++i) sum += double(int(a[i]) - int(b[i])) * double(int(a[i]) - int(b[i]));
    return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(a.size() - 18) / sum);
}

}  // namespace

// A picture written into a frame of a compressed clip lands: the import
// compresses each field into the place the clip holds for it, however close
// to that place rate control ends. The clip is made by the library and
// copied through the drive as a file-copy program would; the copy's frame
// takes another frame's picture and, as the demo writes it, its own.
TEST_F(ServiceRequests, APictureWrittenIntoACompressedClipsFrameLands)
{
    const uint32_t rate = 120 * 30720;  // 120 sectors a field
    ZAR_CLIP_ITEM_CREATE create{};
    create.Path = uint32_t(uintptr_t("P:\\KIV\\Media\\Clips\\CODED.kiv"));
    create.Frames = 3;
    create.FillRate = rate;
    create.KeyRate = 0xFFFFFFFF;
    create.Flags = 3;
    ASSERT_EQ(ZarPlyCreateClipItem(board_, &create), 0);
    for (uint32_t frame = 0; frame < 3; ++frame) {
        std::vector<uint8_t> image = Pattern(frame * 5 + 1);
        ZAR_PLY_IMPORT import{};
        import.Words[0] = create.FillItem;
        import.Words[2] = 2 * frame;
        import.Words[4] = uint32_t(uintptr_t(image.data()));
        import.Words[5] = 16;
        import.Words[6] = 1;
        import.Words[10] = rate;
        ASSERT_EQ(ZarPlyImport(board_, &import), 0) << frame;
    }
    ZarDereferenceObject(create.FillItem);
    const std::vector<uint8_t> view = ReadWholeFile("P:\\KIV\\Media\\Clips\\CODED.kiv");
    ASSERT_GT(view.size(), 360u);
    HANDLE copy = CreateFileA("P:\\KIV\\Media\\Clips\\COPY.kiv", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(copy, INVALID_HANDLE_VALUE) << GetLastError();
    for (size_t at = 0; at < view.size(); at += 65536) {
        DWORD length = DWORD(std::min<size_t>(65536, view.size() - at)), done = 0;
        ASSERT_TRUE(WriteFile(copy, view.data() + at, length, &done, nullptr)) << GetLastError();
    }
    ASSERT_TRUE(CloseHandle(copy)) << GetLastError();

    struct Case {
        const char* clip;
        uint32_t from, into;
    };
    for (const Case& c : {Case{"CODED", 1, 0}, Case{"COPY", 1, 0}, Case{"COPY", 2, 2}}) {
        SCOPED_TRACE(std::string(c.clip) + ": frame " + std::to_string(c.from) + " into frame " +
                     std::to_string(c.into));
        const std::vector<uint8_t> picture = ReadWholeFile(FramePath("TGA", c.from, c.clip));
        const std::vector<uint8_t> before = ReadWholeFile(FramePath("TGA", c.into, c.clip));
        ASSERT_EQ(picture.size(), kImageTypes[0].sd486[0]);
        const Written w = WriteThenClose(FramePath("TGA", c.into, c.clip), picture);
        EXPECT_TRUE(w.wrote);
        EXPECT_TRUE(w.closed) << w.closeError;
        const std::vector<uint8_t> after = ReadWholeFile(FramePath("TGA", c.into, c.clip));
        const double landed = PsnrOfTgaPixels(after, picture);
        EXPECT_GT(landed, 30.0);
        if (c.from != c.into) {
            EXPECT_GT(landed, PsnrOfTgaPixels(before, picture) + 10.0) << "the frame did not change";
        }
    }
}

namespace {

// The largest difference between two frames' bytes of one size (-1 when
// the sizes differ).
int WorstByteDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    if (a.size() != b.size()) return -1;
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

}  // namespace

// A picture written while a viewer holds the same frame file open is the
// writer's to answer for: it is imported at the writer's own close, which
// fails when the picture cannot be imported and succeeds when it lands,
// whether the viewer lets go before or after; the viewer's close never
// fails. The frame is judged through the .RAW of the clip, another file
// than the one both handles hold, while the viewer still holds its own.
// Two writers at once each answer for their own bytes.
TEST_F(ServiceRequests, APictureWrittenBesideAViewerIsImportedAtTheWritersOwnClose)
{
    const std::string path = FramePath("TGA", 1);
    const std::vector<uint8_t> own = ReadWholeFile(path);  // frame 1's picture, to put back
    const std::vector<uint8_t> picture = ReadWholeFile(FramePath("TGA", 2));
    const std::vector<uint8_t> pictureBytes = ReadWholeFile(FramePath("RAW", 2));
    ASSERT_EQ(picture.size(), kImageTypes[0].sd486[0]);
    ASSERT_EQ(pictureBytes.size(), kFrameBytes);
    std::vector<uint8_t> garbage(4096);
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t(i * 37 + 11);

    struct Case {
        const char* what;
        const std::vector<uint8_t>* bytes;
        bool lands;
        bool writerFirst;
    };
    const Case cases[] = {
        {"garbage, the writer closing first", &garbage, false, true},
        {"garbage, the viewer closing first", &garbage, false, false},
        {"a whole .TGA, the writer closing first", &picture, true, true},
        {"a whole .TGA, the viewer closing first", &picture, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(WriteThenClose(path, own).closed) << "frame 1's own picture back";
        const std::vector<uint8_t> before = ReadWholeFile(FramePath("RAW", 1));
        ASSERT_GT(WorstByteDifference(before, pictureBytes), 20) << "frame 1 already shows the picture";

        // The viewer has read the frame; the writer writes the whole file.
        HANDLE viewer = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(viewer, INVALID_HANDLE_VALUE) << GetLastError();
        uint8_t head[18];
        DWORD got = 0;
        EXPECT_TRUE(ReadFile(viewer, head, sizeof head, &got, nullptr));
        HANDLE writer = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(writer, INVALID_HANDLE_VALUE) << GetLastError();
        DWORD put = 0;
        EXPECT_TRUE(WriteFile(writer, c.bytes->data(), DWORD(c.bytes->size()), &put, nullptr));
        EXPECT_EQ(put, c.bytes->size());

        if (!c.writerFirst) {
            EXPECT_TRUE(CloseHandle(viewer)) << "the viewer's close: " << GetLastError();
        }
        const BOOL writerClosed = CloseHandle(writer);
        const DWORD writerError = writerClosed ? 0 : GetLastError();
        const std::vector<uint8_t> after = ReadWholeFile(FramePath("RAW", 1));
        if (c.writerFirst) {
            EXPECT_TRUE(CloseHandle(viewer)) << "the viewer's close: " << GetLastError();
        }

        if (c.lands) {
            EXPECT_TRUE(writerClosed) << writerError;
            EXPECT_LE(WorstByteDifference(after, pictureBytes), 4) << "the picture did not land at the writer's close";
        } else {
            EXPECT_FALSE(writerClosed) << "the close of a picture that was not imported";
            EXPECT_EQ(writerError, DWORD(ERROR_GEN_FAILURE));
            EXPECT_TRUE(after == before) << "the frame changed";
        }
        // Read anew once both are gone, the frame's own file says the same.
        const double psnr = PsnrOfTgaPixels(ReadWholeFile(path), picture);
        if (c.lands) {
            EXPECT_GT(psnr, 40.0);
        } else {
            EXPECT_LT(psnr, 30.0);
        }
    }

    // Two writers at once are judged apart: what one wrote does not spoil
    // the other's picture, whichever closes first.
    for (bool garbageFirst : {true, false}) {
        SCOPED_TRACE(garbageFirst ? "two writers, garbage closing first" : "two writers, the picture closing first");
        ASSERT_TRUE(WriteThenClose(path, own).closed) << "frame 1's own picture back";
        HANDLE writers[2];
        for (HANDLE& w : writers) {
            w = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                            nullptr);
            ASSERT_NE(w, INVALID_HANDLE_VALUE) << GetLastError();
        }
        HANDLE spoiler = writers[0], painter = writers[1];
        DWORD put = 0;
        EXPECT_TRUE(WriteFile(painter, picture.data(), DWORD(picture.size()), &put, nullptr));
        EXPECT_TRUE(WriteFile(spoiler, garbage.data(), DWORD(garbage.size()), &put, nullptr));
        if (garbageFirst) {
            EXPECT_FALSE(CloseHandle(spoiler)) << "the garbage's close";
        }
        EXPECT_TRUE(CloseHandle(painter)) << "the picture's close: " << GetLastError();
        EXPECT_LE(WorstByteDifference(ReadWholeFile(FramePath("RAW", 1)), pictureBytes), 4);
        if (!garbageFirst) {
            EXPECT_FALSE(CloseHandle(spoiler)) << "the garbage's close";
        }
        EXPECT_LE(WorstByteDifference(ReadWholeFile(FramePath("RAW", 1)), pictureBytes), 4);
    }
}

// A frame file cannot grow past what its type could ever import: a write
// far beyond it is refused before the service makes room for it, and the
// frame is left alone.
TEST_F(ServiceRequests, AWritePastTheLongestFileOfItsTypeIsRefused)
{
    const std::vector<uint8_t> before = ReadWholeFile(FramePath("RAW", 1));
    ASSERT_EQ(before.size(), kFrameBytes);
    const std::vector<uint8_t> sixteen(16, 0x55);
    struct Case {
        const char* extension;
        uint64_t at;
    };
    for (const Case& c : {Case{"TGA", 512ull << 20}, Case{"TGA", 2ull * kImageTypes[0].hd1080[1]},
                          Case{"RAW", kFrameBytes}, Case{"RAW", 512ull << 20}}) {
        SCOPED_TRACE(std::string(c.extension) + " at " + std::to_string(c.at));
        const Written w = WriteThenClose(FramePath(c.extension, 1), sixteen, c.at);
        EXPECT_FALSE(w.wrote);
        EXPECT_TRUE(ReadWholeFile(FramePath("RAW", 1)) == before);
    }
}

namespace {

// The port file's command to make a media file: the name in the field the
// drive completes with the port's folder in front, then the six words.
std::vector<uint8_t> CreateCommand(const std::u16string& name, uint32_t prefixChars, const uint32_t (&words)[6])
{
    const uint32_t nameBytes = (ZARFS_PORT_PATH_CHARS - prefixChars) * 2;
    std::vector<uint8_t> command(8 + nameBytes + sizeof words, 0);
    const uint32_t total = uint32_t(command.size()), code = ZARFS_PORT_CMD_CREATE_MEDIA_FILE;
    std::memcpy(command.data(), &total, 4);
    std::memcpy(command.data() + 4, &code, 4);
    std::memcpy(command.data() + 8, name.data(), name.size() * 2);
    std::memcpy(command.data() + 8 + nameBytes, words, sizeof words);
    return command;
}

bool Exists(const char* path)
{
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA(path, &found);
    if (find == INVALID_HANDLE_VALUE) return false;
    FindClose(find);
    return true;
}

}  // namespace

TEST_F(ServiceRequests, MediaFilesAreMadeThroughThePortFileWithTheirHdAndSdForms)
{
    {
        std::lock_guard<std::mutex> g(Shared().lock);
        Shared().hdSuffix = "HD";
        Shared().sdSuffix = "SD";
    }
    HANDLE port = CreateFileA("P:\\KIV\\Media\\Clips\\___port0___", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
    const uint32_t prefix = uint32_t(std::strlen("P:\\KIV\\Media\\Clips\\"));
    auto run = [&](const std::u16string& name, uint32_t sdtiType, uint32_t flags) {
        // Fill and key rates, frames, the SDTI types, the flags.
        const uint32_t words[6] = {1843200, 0, 2, sdtiType, 0, flags};
        const std::vector<uint8_t> command = CreateCommand(name, prefix, words);
        DWORD done = 0;
        SetFilePointer(port, 0, nullptr, FILE_BEGIN);
        if (!WriteFile(port, command.data(), DWORD(command.size()), &done, nullptr)) return false;
        uint32_t reply[2] = {};
        SetFilePointer(port, 0, nullptr, FILE_BEGIN);
        return ReadFile(port, reply, sizeof reply, &done, nullptr) && reply[0] == 8 && reply[1] == 0;
    };
    // SDTI type 0: the file itself.
    EXPECT_TRUE(run(u"Fresh.kiv", 0, 0));
    EXPECT_TRUE(Exists("P:\\KIV\\Media\\Clips\\Fresh.kiv"));
    EXPECT_FALSE(run(u"Fresh.kiv", 0, 0)) << "it exists: the service answers -1";
    // An SDTI type and flags bit 0: the HD form and its SD proxy, not the name given.
    EXPECT_TRUE(run(u"Take.kiv", 1, 1));
    EXPECT_TRUE(Exists("P:\\KIV\\Media\\Clips\\Take_HD.kiv"));
    EXPECT_TRUE(Exists("P:\\KIV\\Media\\Clips\\Take_SD.kiv"));
    EXPECT_FALSE(Exists("P:\\KIV\\Media\\Clips\\Take.kiv"));
    ZAR_FILE_INFO info{};
    ASSERT_EQ(ZarDcGetFileInfo(board_, const_cast<char*>("P:\\KIV\\Media\\Clips\\Take_HD.kiv"), &info), 0);
    EXPECT_EQ(info.VideoSdtiType, 1u);
    // Without flags bit 0 only the HD form.
    EXPECT_TRUE(run(u"Solo.kiv", 1, 0));
    EXPECT_TRUE(Exists("P:\\KIV\\Media\\Clips\\Solo_HD.kiv"));
    EXPECT_FALSE(Exists("P:\\KIV\\Media\\Clips\\Solo_SD.kiv"));
    CloseHandle(port);
}

// The port file's question for free space: the service answers with the
// library's own figures for the volume and the rates given, the result
// first, then a zero word, then the two 64-bit figures.
TEST_F(ServiceRequests, FreeSpaceIsAnsweredWithTheLibrarysFiguresInTheirPlaces)
{
    HANDLE port = CreateFileA("P:\\KIV\\Media\\Clips\\___port0___", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
    const char volume[] = "P:\\KIV\\Media";  // what the drive puts in front of an empty name
    const uint32_t nameBytes = (ZARFS_PORT_PATH_CHARS - uint32_t(std::strlen(volume))) * 2;
    const uint32_t rates[][2] = {{1843200, 0}, {0xFFFFFFFF, 0xFFFFFFFF}, {1000000, 500000}};
    for (const auto& rate : rates) {
        std::vector<uint8_t> command(8 + nameBytes + 8, 0);
        const uint32_t total = uint32_t(command.size()), code = ZARFS_PORT_CMD_GET_AVAILABLE_SPACE;
        std::memcpy(command.data(), &total, 4);
        std::memcpy(command.data() + 4, &code, 4);
        std::memcpy(command.data() + 8 + nameBytes, rate, 8);
        DWORD done = 0;
        SetFilePointer(port, 0, nullptr, FILE_BEGIN);
        ASSERT_TRUE(WriteFile(port, command.data(), DWORD(command.size()), &done, nullptr)) << GetLastError();
        uint32_t reply[8] = {};
        SetFilePointer(port, 0, nullptr, FILE_BEGIN);
        ASSERT_TRUE(ReadFile(port, reply, sizeof reply, &done, nullptr));
        ASSERT_EQ(done, 32u);
        ZAR_VOLUME_SPACE_QUERY query{};
        query.Words[0] = uint32_t(reinterpret_cast<uintptr_t>(volume));
        query.Words[1] = rate[0];
        query.Words[2] = rate[1];
        ASSERT_EQ(ZarDcQueryVolumeSpace(board_, &query), 0);
        EXPECT_NE(query.Words[4] | query.Words[5], 0u) << "a volume with room";
        const uint32_t expected[8] = {32, 0, query.Words[3], 0,
                                      query.Words[4], query.Words[5], query.Words[6], query.Words[7]};
        for (int w = 0; w < 8; ++w) EXPECT_EQ(reply[w], expected[w]) << "word " << w << ", fill rate " << rate[0];
    }
    CloseHandle(port);
}

namespace {

// Over blue, green and red of two pictures of one size.
double Psnr(pixosys::Image* a, pixosys::Image* b)
{
    double sum = 0;
    for (int y = 0; y < a->height; ++y)
        for (int x = 0; x < a->width; ++x) {
            const Rgb p = At(a, x, y), q = At(b, x, y);
            sum += double(p.b - q.b) * (p.b - q.b) + double(p.g - q.g) * (p.g - q.g) + double(p.r - q.r) * (p.r - q.r);
        }
    const double mse = sum / (3.0 * a->width * a->height);
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace

TEST_F(ServiceRequests, AnHdPictureWrittenReadsBackAndUpdatesItsSdProxy)
{
    ASSERT_TRUE(hdLibraries);
    // The libraries are there; this machine's board carries no HD option,
    // which start-up asks for besides.
    struct Restore {
        bool was = Shared().hdCodec;
        ~Restore() { Shared().hdCodec = was; }
    } restore;
    Shared().hdCodec = true;
    {
        std::lock_guard<std::mutex> g(Shared().lock);
        Shared().hdSuffix = "HD";
        Shared().sdSuffix = "SD";
    }
    std::vector<uint8_t> black(kFrameBytes);
    for (size_t i = 0; i < black.size(); i += 2) {
        black[i] = 0x80;
        black[i + 1] = 0x10;
    }
    ASSERT_NO_FATAL_FAILURE(MakeHdClip(board_, "P:\\KIV\\Media\\Clips\\BIG_HD.kiv", 1, black));
    ZAR_CLIP_ITEM_CREATE proxy{};
    proxy.Path = uint32_t(uintptr_t("P:\\KIV\\Media\\Clips\\BIG_SD.kiv"));
    proxy.Frames = 1;
    proxy.FillRate = proxy.KeyRate = 0xFFFFFFFF;
    proxy.Flags = 3;
    ASSERT_EQ(ZarPlyCreateClipItem(board_, &proxy), 0);
    ZarDereferenceObject(proxy.FillItem);

    // A smooth 1920 x 1080 picture.
    ImagePtr picture(pixosys::MakeImage(pixosys::Layout::Bgra8, 1920, 1080));
    ASSERT_TRUE(picture);
    for (int y = 0; y < 1080; ++y)
        for (int x = 0; x < 1920; ++x) {
            const uint32_t value[4] = {uint32_t(x / 8) * 257, uint32_t(y / 5) * 257, uint32_t((x + y) / 12) * 257,
                                       0xFFFF};
            picture->WritePixel(x, y, value);
        }
    const std::vector<uint8_t> tga = EncodeTga(picture.get());
    ASSERT_TRUE(WriteWholeFile(FramePath("TGA", 0, "BIG_HD"), tga)) << GetLastError();

    // Back through the HD codec: the floor leaves room below the 35 dB and
    // more the stand-in codec reaches on pictures like this one.
    ImagePtr back = Decode(ReadWholeFile(FramePath("TGA", 0, "BIG_HD")), ".TGA");
    ASSERT_TRUE(back);
    ASSERT_EQ(back->width, 1920);
    EXPECT_GT(Psnr(back.get(), picture.get()), 33.0);
    // The SD proxy's frame now shows the same picture at 720 x 486.
    ImagePtr sd = Decode(ReadWholeFile(FramePath("TGA", 0, "BIG_SD")), ".TGA");
    ASSERT_TRUE(sd);
    ASSERT_EQ(sd->width, 720);
    for (const auto& at : {std::pair<int, int>{360, 243}, {100, 400}, {600, 60}}) {
        const Rgb seen = At(sd.get(), at.first, at.second);
        const int x = at.first * 1920 / 720, y = at.second * 1080 / 486;
        EXPECT_NEAR(seen.b, x / 8, 12) << at.first << ", " << at.second;
        EXPECT_NEAR(seen.g, y / 5, 12) << at.first << ", " << at.second;
        EXPECT_NEAR(seen.r, (x + y) / 12, 12) << at.first << ", " << at.second;
    }
}


namespace {

// The service's side of one exchange played by hand on its own connection
// to the drive: the request taken, the answer sent 'delayMs' of machine
// time later, and whether the driver then ended that answer (took it or
// refused it) within two minutes of machine time.
struct HandServed {
    HANDLE driver = nullptr;
    DWORD delayMs = 0;
    uint32_t kind = 0;
    bool answerEnded = false;
};

DWORD WINAPI ServeOneByHand(LPVOID argument)
{
    auto* s = static_cast<HandServed*>(argument);
    ZARFS_SERVICE_REQUEST request{};
    OVERLAPPED taken{};
    taken.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD done = 0;
    if (!DeviceIoControl(s->driver, IOCTL_ZARFS_SEND_SERVICE_REQUEST, nullptr, 0, &request, sizeof request, &done,
                         &taken) &&
        GetLastError() != ERROR_IO_PENDING) {
        CloseHandle(taken.hEvent);
        return 1;
    }
    GetOverlappedResult(s->driver, &taken, &done, TRUE);
    CloseHandle(taken.hEvent);
    s->kind = request.Kind;
    Sleep(s->delayMs);
    // The preferences accepted, with no file types to replace.
    uint32_t answer[124] = {ZARFS_SREQ_UPDATE_PREFERENCES, 0, 0};
    OVERLAPPED sent{};
    sent.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const BOOL at = DeviceIoControl(s->driver, IOCTL_ZARFS_SEND_SERVICE_RESPONSE, answer, sizeof answer, nullptr, 0,
                                    &done, &sent);
    s->answerEnded = at || GetLastError() != ERROR_IO_PENDING || WaitForSingleObject(sent.hEvent, 120000) == WAIT_OBJECT_0;
    if (!s->answerEnded) {
        CancelIo(s->driver);
        GetOverlappedResult(s->driver, &sent, &done, TRUE);
    }
    CloseHandle(sent.hEvent);
    return 0;
}

}  // namespace

// The driver gives up on an answer after 60 s of machine time. The answer
// that comes after that must not wait for good: the service sending it
// would never take its next request, nor see its stop. The answer after it
// is taken as the next exchange's own.
TEST_F(ServiceRequests, AnAnswerTheDriverGaveUpOnEndsAndTheNextExchangeIsServed)
{
    Stop();
    HANDLE driver = CreateFileA("\\\\.\\ZarFsDevice0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(driver, INVALID_HANDLE_VALUE);
    // A list of no types only connects the channel to this handle.
    auto connect = [&] {
        uint8_t noTypes[4 + sizeof(ZARFS_FILE_TYPE)] = {};  // the count, then room for one record
        OVERLAPPED o{};
        o.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD done = 0;
        BOOL ok = DeviceIoControl(driver, IOCTL_ZARFS_REGISTER_FILE_TYPES, noTypes, sizeof noTypes, nullptr, 0,
                                  &done, &o);
        if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(driver, &o, &done, TRUE);
        CloseHandle(o.hEvent);
        return ok != FALSE;
    };
    struct Case {
        const char* what;
        DWORD delayMs;
        int32_t setResult;
    };
    const Case cases[] = {
        {"an answer 61 s late", 61000, -1},
        {"the next exchange answered at once", 0, 0},
    };
    ZAR_FILE_SYSTEM_PREFS prefs = Prefs();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(connect());
        HandServed served;
        served.driver = driver;
        served.delayMs = c.delayMs;
        HANDLE service = CreateThread(nullptr, 0, ServeOneByHand, &served, 0, nullptr);
        ASSERT_NE(service, nullptr);
        prefs.VCrop = prefs.VCrop == 2 ? 4 : 2;
        EXPECT_EQ(ZarDcSetFileSystemPrefs(board_, &prefs), c.setResult);
        WaitForSingleObject(service, INFINITE);
        CloseHandle(service);
        EXPECT_EQ(served.kind, uint32_t(ZARFS_SREQ_UPDATE_PREFERENCES));
        EXPECT_TRUE(served.answerEnded) << "the service's answer still waits for a taker";
    }
    EXPECT_EQ(Prefs().VCrop, prefs.VCrop) << "the answered change holds";
    CloseHandle(driver);
}

// Frames into clip fields through the board's JPEG engine: the conversion
// to the board's 4:4:4 work frame and its dither, and, on a simulated board
// with a media volume, the upload into store B, the compression of the
// uploaded frame and the write of both fields into a media clip, read back
// through the host's export.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "include/zarkd_jpeg.h"
#include "include/zardll.h"
#include "lib/core/zar_app.h"
#include "lib/core/zar_connection.h"
#include "lib/core/zar_pixel_converters.h"
#include "lib/play/zar_board_import.h"
#include "lib/play/zar_clip_item.h"
#include "lib/play/zar_clip_stream.h"
#include "lib/effects/zar_dve_effect_item.h"
#include "lib/effects/zar_dve_effect_stream.h"
#include "lib/effects/zar_gfx_effect.h"
#include "lib/effects/zar_mix_effect_item.h"
#include "lib/play/zar_image_exports.h"
#include "lib/play/zar_render_exports.h"
#include "lib/play/zar_transfer.h"
#include "lib/play/zar_transport.h"
#include "platform/nt/machine.h"
#include "tests/lib/play/board_request_spy.h"
#include "tests/lib/play/media_library_machine.h"

namespace {

using namespace boardimport;

constexpr uint32_t kLines = 486;  // a 525-line frame

std::vector<uint8_t> Flat(uint8_t b, uint8_t g, uint8_t r, uint8_t a = 255)
{
    std::vector<uint8_t> f(720 * 4 * kLines);
    for (size_t i = 0; i < f.size(); i += 4) {
        f[i] = b;
        f[i + 1] = g;
        f[i + 2] = r;
        f[i + 3] = a;
    }
    return f;
}

// Gentle gradients: neighbours differ by a fraction of a code value.
std::vector<uint8_t> Gradient(uint32_t lines = kLines)
{
    std::vector<uint8_t> f(720 * 4 * lines);
    for (uint32_t y = 0; y < lines; ++y)
        for (uint32_t x = 0; x < 720; ++x) {
            uint8_t* p = f.data() + (y * 720 + x) * 4;
            p[0] = uint8_t(40 + y / 4);
            p[1] = uint8_t(30 + x / 4);
            p[2] = uint8_t(200 - (x + y) / 8);
            p[3] = uint8_t(x / 3);
        }
    return f;
}

std::vector<uint8_t> Work(const std::vector<uint8_t>& image, bool dither, uint32_t seed = 12345)
{
    std::vector<uint8_t> work(size_t(kLines) * kWorkLineBytes);
    BuildWorkFrame(0, image.data(), kLines, dither, seed, work.data());
    return work;
}

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t step = 1, size_t from = 0)
{
    double sum = 0;
    size_t n = 0;
    for (size_t i = from; i < a.size() && i < b.size(); i += step, ++n) sum += std::pow(double(a[i]) - b[i], 2);
    return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(n) / sum);
}

}  // namespace

TEST(BoardImportConversion, WhiteAndBlackTakeTheirStudioLevels)
{
    struct Case {
        uint8_t value, y;
    } cases[] = {{255, 235}, {0, 16}};
    for (const Case& c : cases) {
        const std::vector<uint8_t> work = Work(Flat(c.value, c.value, c.value, 77), true);
        for (size_t i = 0; i < work.size(); i += 4) {
            ASSERT_EQ(work[i], 128) << "Cb at " << i;
            ASSERT_EQ(work[i + 1], c.y) << "Y at " << i;
            ASSERT_EQ(work[i + 2], 128) << "Cr at " << i;
            ASSERT_EQ(work[i + 3], 77) << "alpha at " << i;
        }
    }
}

TEST(BoardImportConversion, OnlyGentleGradientsAreDithered)
{
    // A flat area: every neighbour difference is 0, so nothing moves.
    const std::vector<uint8_t> flat = Flat(10, 120, 200);
    EXPECT_EQ(Work(flat, true), Work(flat, false));
    // A gentle gradient is dithered inside each line, never at its ends.
    const std::vector<uint8_t> gradient = Gradient();
    const std::vector<uint8_t> plain = Work(gradient, false), dithered = Work(gradient, true);
    size_t changed = 0;
    for (uint32_t line = 0; line < kLines; ++line)
        for (uint32_t x = 0; x < 720; ++x)
            for (uint32_t c = 0; c < 4; ++c) {
                const size_t i = size_t(line) * kWorkLineBytes + 4 * x + c;
                if (plain[i] == dithered[i]) continue;
                ASSERT_TRUE(x != 0 && x != 719 && c != 3) << "line " << line << " pixel " << x << " byte " << c;
                EXPECT_LE(std::abs(int(plain[i]) - int(dithered[i])), 1) << i;
                ++changed;
            }
    EXPECT_GT(changed, plain.size() / 20);
    // The same seed dithers the same way; another seed differently.
    EXPECT_EQ(Work(gradient, true, 99), Work(gradient, true, 99));
    EXPECT_NE(Work(gradient, true, 99), Work(gradient, true, 100));
}

TEST(BoardImportConversion, TheGeneratorRunsItsGoldenSequence)
{
    // From an independent script of the rule (double; bit 0 set when the old
    // bits 0x50000000 are both clear or both set): both set, both clear,
    // one set, then the top bits shifted out.
    const uint32_t want[] = {0xA0000001u, 0x40000003u, 0x80000006u, 0xDu, 0x1Bu, 0x37u};
    CDitherGenerator g(0x50000000u);
    for (uint32_t w : want) EXPECT_EQ(g.Next(), w);
}

TEST(BoardImportConversion, TheSeedSourceCanBeReplaced)
{
    SetDitherSeedSource([]() -> uint32_t { return 0xC0FFEEu; });
    EXPECT_EQ(NextDitherSeed(), 0xC0FFEEu);
    SetDitherSeedSource(nullptr);
}

TEST(BoardImportConversion, FourTwoTwoLinesExpandBottomUpWithAnOpaqueKey)
{
    std::vector<uint8_t> yuv(1440 * kLines);
    for (uint32_t line = 0; line < kLines; ++line)
        for (uint32_t x = 0; x < 1440; ++x) yuv[line * 1440 + x] = uint8_t(line + x);
    std::vector<uint8_t> work(size_t(kLines) * kWorkLineBytes);
    BuildWorkFrame(16, yuv.data(), kLines, false, 0, work.data());
    // The image's last line is the frame's first.
    const uint8_t* source = yuv.data() + size_t(kLines - 1) * 1440;
    const uint8_t want[8] = {source[0], source[1], source[2], 255, source[0], source[3], source[2], 255};
    EXPECT_EQ(std::memcmp(work.data(), want, 8), 0);
}

namespace {


class BoardImport : public MediaLibraryMachine {
protected:
    std::vector<sim::DriveConfig> Drives() override { return {Drive(0, 32768), Drive(1, 32768)}; }
    // The simulated board's standard, and with it the library's.
    virtual int Standard() const { return 525; }
    uint32_t Lines() const { return Standard() == 625 ? 576 : 486; }

    void Configure(nt::MachineOptions& options) override
    {
        sim::BoardOptions board;
        board.drives = Drives();
        board.standard = Standard();
        built_ = sim::BuildTopology(sim::BoardsLayout(1, 4, board));
        options.pci = built_.topology;
        options.loadDrivers = false;
    }
    // The board driver takes the board's standard from its key when it starts.
    void BeforeBoardDriverLoads() override
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\ZARKD\\Parameters", 0,
                                  nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const DWORD standard = DWORD(Standard());
        RegSetValueExA(key, "Standard", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&standard), sizeof standard);
        RegCloseKey(key);
    }

    void SetUp() override
    {
        MediaFsMachine::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(Format(u"Media", {0, 1}), ZARFS_FORMAT_OK);
        ASSERT_TRUE(CreateDirectoryA("P:\\KIV\\Media\\Clips", nullptr)) << GetLastError();
        connection_ = std::make_unique<CBoardConnection>(0);
        ASSERT_NE(connection_->m_hBoard, INVALID_HANDLE_VALUE);
        shared_.Standard = uint32_t(Standard());
        shared_.SystemPrefsBatch = 8;
        shared_.MediaDriveLetter = 'P';
        connection_->m_pShared = &shared_;
        // The codecs loaded, as the board's initialisation leaves them.
        ZAR_JPEG_COMMAND reset{};
        reset.Command = ZAR_JPEG_CMD_RESET;
        reset.Channel = 2;
        DWORD bytes = 0;
        ASSERT_TRUE(SendDeviceRequest(connection_->m_hBoard, IOCTL_ZAR_JPEG_COMMAND, &reset, sizeof reset, &reset,
                                      sizeof reset, &bytes, nullptr));
    }
    void TearDown() override
    {
        // Closed as the library closes a board: what a test left playing
        // (a render's own clip stream) ends before the machine goes.
        if (connection_) EndPlayOnConnection(*connection_);
        connection_.reset();
        MediaLibraryMachine::TearDown();
    }

    // A one-frame fill clip on the media volume.
    CClipItem* Clip(uint32_t sectorsPerField, const char16_t* name = u"imported")
    {
        auto* item = new CClipItem(connection_.get());
        EXPECT_EQ(item->CreateFill(u"P:\\KIV\\Media\\Clips\\" + std::u16string(name) + u".kiv", sectorsPerField, 1, 0,
                                   0),
                  0);
        return item;
    }

    // The colour bytes of the frame exported back on the host, against the
    // source's.
    double ExportedPsnr(CClipItem* item, const std::vector<uint8_t>& source)
    {
        std::vector<uint8_t> out(source.size());
        EXPECT_EQ(item->ExportFrame(0, 0, out.data(), int32_t(kLines)), 0);
        double worst = 99;
        for (size_t c = 0; c < 3; ++c) worst = std::min(worst, Psnr(source, out, 4, c));
        return worst;
    }

    ZAR_BOARD_SHARED shared_{};
    std::unique_ptr<CBoardConnection> connection_;
};

}  // namespace

TEST_F(BoardImport, AFrameGoesThroughTheBoardIntoUncompressedAndCompressedMediaClips)
{
    const std::vector<uint8_t> frame = Gradient();
    struct Case {
        const char* what;
        const char16_t* name;
        uint32_t sectors, mode;
        FieldBudget budget;
        double bound;
    } cases[] = {
        {"uncompressed", u"plain", kUncompressedSectors525, 3, {kUncompressedSectors525, kUncompressedSectors525},
         35.0},
        // The compressed frame is checked as a JPEG stream here; its picture
        // through the host's decompressor in ImagesEndToEnd.
        {"compressed", u"coded", 120, 1, {120, 132}, 0.0},
    };
    for (const Case& c : cases) {
        CClipItem* item = Clip(c.sectors, c.name);
        ASSERT_EQ(ImportFrameFields(connection_.get(), item, 0, 0, frame.data(), c.mode, 0, &c.budget, true), 0)
            << c.what;
        for (uint32_t n = 0; n < 2; ++n) {
            ZAR_FIELD_LOCATION* node = nullptr;
            ASSERT_EQ(item->GetFieldNode(n, &node), 0);
            EXPECT_GT(node->used, 0) << c.what << " field " << n;
            EXPECT_LE(uint32_t(node->used), c.budget.second) << c.what << " field " << n;
        }
        if (c.bound > 0) {
            EXPECT_GT(ExportedPsnr(item, frame), c.bound) << c.what;
        } else {
            for (uint32_t n = 0; n < 2; ++n) {
                const int32_t sectors = item->GetFieldSize(n);
                ASSERT_GT(sectors, 0) << n;
                std::vector<uint8_t> field(size_t(sectors) * 512);
                ASSERT_EQ(item->ReadField(n, field.data(), uint32_t(field.size())), 0) << n;
                EXPECT_EQ(field[0], 0xFF) << n;
                EXPECT_EQ(field[1], 0xD8) << "a JPEG stream's start, field " << n;
            }
        }
        item->Release();
    }
}

TEST_F(BoardImport, AFieldLargerThanItsPlaceIsRefusedAndNothingIsWritten)
{
    const std::vector<uint8_t> frame = Gradient();
    CClipItem* item = Clip(120);
    const FieldBudget tiny{2, 2};
    EXPECT_EQ(ImportFrameFields(connection_.get(), item, 0, 0, frame.data(), 1, 0, &tiny, false), ZAR_E_DRIVER);
    for (uint32_t n = 0; n < 2; ++n) {
        ZAR_FIELD_LOCATION* node = nullptr;
        ASSERT_EQ(item->GetFieldNode(n, &node), 0);
        EXPECT_EQ(node->used, 0) << "field " << n;
    }
    item->Release();
}

TEST_F(BoardImport, TheUncompressedFieldSizeMeansUncompressedWhateverTheMode)
{
    const std::vector<uint8_t> frame = Gradient();
    FieldSizes out;
    const FieldSizes sizes{kUncompressedSectors525, kUncompressedSectors525};
    ASSERT_EQ(CompressFrame(connection_.get(), 0, frame.data(), 1, 0, nullptr, sizes, sizes, &out, false), 0);
    EXPECT_EQ(out.first, kUncompressedSectors525);
    EXPECT_EQ(out.second, kUncompressedSectors525);
    // Without an image the frame must be named by its board locations.
    EXPECT_EQ(CompressFrame(connection_.get(), 0, nullptr, 1, 0, nullptr, sizes, sizes, &out, false),
              ZAR_E_BAD_ARGUMENT);
}

namespace {

ZAR_RENDER_VIDEO_STREAMS RenderRequest(uint32_t target, uint32_t mode, uint32_t rate)
{
    ZAR_RENDER_VIDEO_STREAMS r{};
    r.Words[0] = target;
    r.Words[2] = mode;
    r.Words[4] = rate;
    r.Words[17] = 0xFFFFFFFF;  // the preview left as it is
    return r;
}

}  // namespace

TEST_F(BoardImport, ARenderRefusesTargetsItCannotWriteBeforeItCuesAnything)
{
    CClipItem* coded = Clip(120, u"coded");
    CClipItem* plain = Clip(kUncompressedSectors525, u"plain");
    struct Case {
        const char* what;
        ZAR_RENDER_VIDEO_STREAMS request;
        int32_t result;
    } cases[] = {
        {"mode 3 for a compressed target", RenderRequest(coded->Handle(), 3, 120 * 30720), ZAR_E_BAD_ARGUMENT},
        {"no data rate for a compressed target", RenderRequest(coded->Handle(), 1, 0xFFFFFFFF), ZAR_E_BAD_ARGUMENT},
        {"a target that is no clip item", RenderRequest(0x7777, 1, 120 * 30720), ZAR_E_BAD_HANDLE},
    };
    for (Case& c : cases) EXPECT_EQ(PlyRenderVideoStreams(connection_.get(), &c.request), c.result) << c.what;
    // A DVE stream handle naming something else.
    ZAR_RENDER_VIDEO_STREAMS dve = RenderRequest(plain->Handle(), 3, 0);
    dve.Words[10] = coded->Handle();
    EXPECT_EQ(PlyRenderVideoStreams(connection_.get(), &dve), ZAR_E_BAD_HANDLE);
    EXPECT_EQ(VideoRenderFlag(), 0u) << "the render flag is down whichever way the render ended";
    coded->Release();
    plain->Release();
}

namespace {

// The render as the board sees it: every control request logged on its way
// to the board driver, the board handle handed out so that the preview
// exports the render calls take it.
class BoardRender : public BoardImport {
protected:
    void SetUp() override
    {
        BoardImport::SetUp();
        if (HasFatalFailure()) return;
        app_ = std::make_unique<CZarDll>();
        connection_->m_handedOut = true;
        board_ = connection_->AsHandle();
        requestspy::Attach(u"\\Device\\Zar0");
    }
    void TearDown() override
    {
        requestspy::Detach();
        BoardImport::TearDown();
        app_.reset();
    }

    // The render commands (command word 96) the board was sent.
    static std::vector<requestspy::Request> RenderCommands()
    {
        std::vector<requestspy::Request> found;
        for (requestspy::Request& r : requestspy::Of(IOCTL_ZAR_JPEG_COMMAND))
            if (r.Word(0) == ZAR_JPEG_CMD_RENDER) found.push_back(std::move(r));
        return found;
    }

    // The render command a request without streams and effects sends: the
    // words the render sets, every other byte 0.
    static std::vector<uint8_t> ExpectedCommand(uint32_t mode, uint32_t value, FieldSizes nominal,
                                                FieldSizes largest, bool target, bool preview)
    {
        ZAR_JPEG_COMMAND c{};
        c.Command = ZAR_JPEG_CMD_RENDER;
        c.End = 2;  // no DVE effect in force
        c.RateMode = mode;
        c.FixedQuantiser = value;
        c.UpperSize[0] = nominal.first;
        c.UpperSize[1] = nominal.second;
        c.HardLimit[0] = largest.first;
        c.HardLimit[1] = largest.second;
        c.Wait = 1;
        c.RenderRecord = target ? 1 : 0;
        c.VideoInputMode = preview ? 6 : 4;
        const auto* bytes = reinterpret_cast<const uint8_t*>(&c);
        return std::vector<uint8_t>(bytes, bytes + sizeof c);
    }

    // The command as sent, word by word against the expected one.
    static void ExpectCommand(const requestspy::Request& sent, const std::vector<uint8_t>& expected)
    {
        ASSERT_EQ(sent.input.size(), expected.size());
        requestspy::Request want{sent.code, expected};
        for (size_t offset = 0; offset < expected.size(); offset += 4)
            EXPECT_EQ(sent.Word(offset), want.Word(offset)) << "the render command's word at +" << offset;
    }

    std::unique_ptr<CZarDll> app_;
    ZAR_BOARD board_ = nullptr;
};

}  // namespace

TEST_F(BoardRender, AModeThreeRenderIntoACompressedTargetSendsOnlyTheSynchronisation)
{
    CClipItem* coded = Clip(120, u"coded");
    requestspy::Clear();
    ZAR_RENDER_VIDEO_STREAMS r = RenderRequest(coded->Handle(), 3, 120 * 30720);
    EXPECT_EQ(PlyRenderVideoStreams(connection_.get(), &r), ZAR_E_BAD_ARGUMENT);
    const std::vector<requestspy::Request> sent = requestspy::Log();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, IOCTL_ZAR_SYNCHRONIZE_EXECUTION);
    EXPECT_EQ(sent[0].Word(0), 0u);
    coded->Release();
}

TEST_F(BoardRender, WithoutATargetTheRenderSendsItsCommandAdvancesBothSdlHeadsAndQueriesNoRecordChannel)
{
    ZAR_RENDER_VIDEO_STREAMS r = RenderRequest(0, 2, 0);
    r.Words[3] = 7;
    requestspy::Clear();
    ASSERT_EQ(PlyRenderVideoStreams(connection_.get(), &r), ZAR_OK);
    const std::vector<requestspy::Request> commands = RenderCommands();
    ASSERT_EQ(commands.size(), 1u);
    ExpectCommand(commands[0], ExpectedCommand(2, 7, {0, 0}, {0, 0}, false, false));
    // Both clip-play units' heads move on by 3,968 blocks, after the command.
    const std::vector<requestspy::Request> heads = requestspy::Of(IOCTL_ZAR_JPEG_ADVANCE_SDL_HEAD_ADDR);
    ASSERT_EQ(heads.size(), 2u);
    for (uint32_t unit = 0; unit < 2; ++unit) {
        EXPECT_EQ(heads[unit].Word(0), unit);
        EXPECT_EQ(heads[unit].Word(8), 3968u);
    }
    for (const requestspy::Request& q : requestspy::Of(IOCTL_ZAR_JPEG_PLAYLIST_QUERY))
        EXPECT_NE(q.Word(0), 10u) << "the record channel is not queried without a target";
    for (const requestspy::Request& q : requestspy::Of(IOCTL_ZAR_PLY_RESET_PLAYLIST))
        EXPECT_NE(q.Word(0), 10u) << "nor is its play list reset";
    EXPECT_EQ(VideoRenderFlag(), 0u);
}

TEST_F(BoardRender, ATargetsFieldWrittenBeforeKeepsItsSizeAndAFreshOneTakesTheRatesSizes)
{
    shared_.OverBudget = 10;
    CClipItem* coded = Clip(120, u"coded");
    // Field 0 written with 40 sectors; field 1 not yet.
    ASSERT_EQ(coded->CheckFieldWrite(0, 40), ZAR_OK);
    ZAR_RENDER_VIDEO_STREAMS r = RenderRequest(coded->Handle(), 0, 100 * 30720);
    requestspy::Clear();
    PlyRenderVideoStreams(connection_.get(), &r);  // the command's words are what this test is about
    const std::vector<requestspy::Request> commands = RenderCommands();
    ASSERT_EQ(commands.size(), 1u);
    // Mode 0 becomes 1 for a field that exists; the fresh field: the rate's
    // 100 sectors, 110 with the board's 10 % margin.
    ExpectCommand(commands[0], ExpectedCommand(1, 0, {40, 100}, {40, 110}, true, false));
    coded->Release();
}

TEST_F(BoardRender, RenderedFieldsLargerThanTheTargetsPlacesAreCompressedAgainToTheirPlaces)
{
    CClipItem* coded = Clip(120, u"coded");
    // Both fields hold kPlace sectors already: the render, which aims its
    // fields by its own samples, overruns them with a busy picture.
    constexpr uint32_t kPlace = 40;
    ASSERT_EQ(coded->CheckFieldWrite(0, kPlace), ZAR_OK);
    ASSERT_EQ(coded->CheckFieldWrite(1, kPlace), ZAR_OK);
    std::vector<uint8_t> busy(720 * 4 * kLines);
    for (size_t i = 0; i < busy.size(); ++i) busy[i] = uint8_t(96 + (i * 37 + i / 2880 * 91) % 64);
    CClipItem* shown = Clip(kUncompressedSectors525, u"busy");
    ASSERT_EQ(shown->ImportFrame(0, 0, busy.data(), int32_t(kLines), 0), ZAR_OK);
    auto* clips = new CClipStream(connection_.get());
    ASSERT_EQ(clips->InsertClip(shown, 0), ZAR_OK);
    ZAR_RENDER_VIDEO_STREAMS r = RenderRequest(coded->Handle(), 1, 100 * 30720);
    r.Words[6] = clips->Handle();
    requestspy::Clear();
    EXPECT_EQ(PlyRenderVideoStreams(connection_.get(), &r), ZAR_OK);
    const std::vector<requestspy::Request> commands = RenderCommands();
    ASSERT_EQ(commands.size(), 1u);
    ExpectCommand(commands[0], ExpectedCommand(1, 0, {kPlace, kPlace}, {kPlace, kPlace}, true, false));
    // The rendered frame compressed again from where the render left it:
    // store B's buffer and the rows of its two fields, the parity-0 field
    // 1,024 rows after the parity-1 one, to the places' sizes.
    std::vector<requestspy::Request> again;
    for (requestspy::Request& c : requestspy::Of(IOCTL_ZAR_JPEG_COMMAND))
        if (c.Word(0) == ZAR_JPEG_CMD_RECORD_MEASURE) again.push_back(std::move(c));
    ASSERT_EQ(again.size(), 1u);
    const requestspy::Request& c = again[0];
    EXPECT_TRUE(c.Word(120) == 1 || c.Word(120) == 2) << c.Word(120);
    EXPECT_EQ(c.Word(124), c.Word(128) + 1024);
    EXPECT_EQ(c.Word(48), 1u);
    for (size_t at : {56u, 60u}) EXPECT_EQ(c.Word(at), kPlace) << at;
    for (uint32_t n = 0; n < 2; ++n) {
        ZAR_FIELD_LOCATION* node = nullptr;
        ASSERT_EQ(coded->GetFieldNode(n, &node), ZAR_OK);
        EXPECT_GT(node->used, 0) << "field " << n;
        EXPECT_LE(node->used, int32_t(kPlace)) << "field " << n;
        std::vector<uint8_t> field(size_t(kPlace) * 512);
        ASSERT_EQ(coded->ReadField(n, field.data(), uint32_t(field.size())), 0) << n;
        EXPECT_EQ(field[0], 0xFF) << n;
        EXPECT_EQ(field[1], 0xD8) << "a JPEG stream's start, field " << n;
    }
    clips->Release();
    shown->Release();
    coded->Release();
}

TEST_F(BoardRender, TheRendersPreviewIsPutBackWhenTheRenderCommandFails)
{
    ZAR_MIX_PREVIEW before{};
    ASSERT_EQ(ZarMixGetPreview(board_, &before), ZAR_OK);
    const ZAR_MIX_PREVIEW shown{{(before.Words[0] + 1) % 8, (before.Words[1] + 1) % 5}};
    ZAR_RENDER_VIDEO_STREAMS r = RenderRequest(0, 1, 0);
    r.Words[17] = shown.Words[0];
    r.Words[18] = shown.Words[1];
    requestspy::failCode = IOCTL_ZAR_JPEG_COMMAND;
    requestspy::failWord = ZAR_JPEG_CMD_RENDER;
    requestspy::Clear();
    EXPECT_EQ(PlyRenderVideoStreams(connection_.get(), &r), -82);
    requestspy::failCode = 0;
    const std::vector<requestspy::Request> commands = RenderCommands();
    ASSERT_EQ(commands.size(), 1u);
    ExpectCommand(commands[0], ExpectedCommand(1, 0, {0, 0}, {0, 0}, false, true));
    // Shown for the render, then the old one back.
    const std::vector<requestspy::Request> set = requestspy::Of(IOCTL_ZAR_MIX_SET_PREVIEW);
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(set[0].Word(0), shown.Words[0]);
    EXPECT_EQ(set[0].Word(4), shown.Words[1]);
    ZAR_MIX_PREVIEW after{};
    ASSERT_EQ(ZarMixGetPreview(board_, &after), ZAR_OK);
    EXPECT_EQ(after.Words[0], before.Words[0]);
    EXPECT_EQ(after.Words[1], before.Words[1]);
    EXPECT_TRUE(requestspy::Of(IOCTL_ZAR_JPEG_ADVANCE_SDL_HEAD_ADDR).empty()) << "nothing after the failed command";
    EXPECT_EQ(VideoRenderFlag(), 0u);
}

// One render at a time in a process: the render flag and the cue state
// record are the process's. A second thread's render, started from inside
// the first once that one's fields are rendered and given a while to run,
// reaches the board only after the first has ended, and then renders.
TEST_F(BoardRender, ASecondThreadsRenderWaitsUntilTheFirstHasEnded)
{
    struct Second {
        CBoardConnection* connection;
        ZAR_RENDER_VIDEO_STREAMS request;
        int32_t result;
    } second{connection_.get(), RenderRequest(0, 2, 0), 1};
    auto synchronisations = [] { return requestspy::Of(IOCTL_ZAR_SYNCHRONIZE_EXECUTION).size(); };
    HANDLE thread = nullptr;
    size_t whileFirstRan = 0;
    std::atomic<bool> started{false};
    requestspy::patchReply = [&](ULONG code, uint8_t*, ULONG) {
        if (code != IOCTL_ZAR_JPEG_ADVANCE_SDL_HEAD_ADDR || started.exchange(true)) return;
        thread = CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                auto* s = static_cast<Second*>(p);
                s->result = PlyRenderVideoStreams(s->connection, &s->request);
                return 0;
            },
            &second, 0, nullptr);
        // A render's first request is its synchronisation: the second's
        // must not come while the first still runs. (A slow host only
        // gives it less of a chance to show a fault, never a false one.)
        for (int i = 0; i < 50 && synchronisations() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        whileFirstRan = synchronisations();
    };
    requestspy::Clear();
    ZAR_RENDER_VIDEO_STREAMS first = RenderRequest(0, 1, 0);
    ASSERT_EQ(PlyRenderVideoStreams(connection_.get(), &first), ZAR_OK);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
    CloseHandle(thread);
    requestspy::patchReply = nullptr;
    EXPECT_EQ(whileFirstRan, 1u) << "the second render reached the board while the first ran";
    EXPECT_EQ(second.result, ZAR_OK);
    const std::vector<requestspy::Request> commands = RenderCommands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].Word(48), 1u) << "the first render's mode";
    EXPECT_EQ(commands[1].Word(48), 2u) << "then the second's";
    EXPECT_EQ(VideoRenderFlag(), 0u);
}

TEST_F(BoardImport, AnAudioRenderNeedsItsEndAfterItsFirstFrame)
{
    ZAR_RENDER_AUDIO_STREAMS r{};
    r.Words[0] = 10;
    r.Words[1] = 10;
    EXPECT_EQ(PlyRenderAudioStreams(connection_.get(), &r), ZAR_E_BAD_ARGUMENT);
    r.Words[1] = 9;
    EXPECT_EQ(PlyRenderAudioStreams(connection_.get(), &r), ZAR_E_BAD_ARGUMENT);
}

TEST_F(BoardImport, WithSoftwareImportOffAFrameAndItsAlphaGoTheBoardsWay)
{
    const char* key = "System\\CurrentControlSet\\Services\\ZARKD\\Parameters";
    HKEY parameters = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &parameters, nullptr),
              ERROR_SUCCESS);
    const DWORD off = 0;
    RegSetValueExA(parameters, "SoftwareImport", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&off), sizeof off);
    CClipItem* fill = Clip(kUncompressedSectors525, u"fill");
    auto* keyItem = new CClipItem(connection_.get());
    ASSERT_EQ(keyItem->CreateKey(*fill, kUncompressedSectors525, 0, 0), 0);
    const std::vector<uint8_t> frame = Gradient();

    ZAR_PLY_IMPORT request{};
    request.Words[0] = fill->Handle();
    request.Words[1] = keyItem->Handle();
    request.Words[4] = uint32_t(uintptr_t(frame.data()));
    request.Words[5] = 0;
    request.Words[6] = request.Words[7] = 3;
    request.Words[10] = request.Words[11] = 0xFFFFFFFF;
    request.Words[12] = 1;  // the fill dithered
    ZAR_PLY_IMPORT bad = request;
    bad.Words[5] = 1;  // 24-bit images have no board path
    EXPECT_EQ(PlyImport(connection_.get(), &bad), ZAR_E_BAD_ARGUMENT);
    bad = request;
    bad.Words[6] = 0, bad.Words[8] = 32;  // a fixed quantiser outside 0-31
    EXPECT_EQ(PlyImport(connection_.get(), &bad), ZAR_E_BAD_ARGUMENT);
    ASSERT_EQ(PlyImport(connection_.get(), &request), ZAR_OK);
    RegDeleteValueA(parameters, "SoftwareImport");
    RegCloseKey(parameters);

    EXPECT_GT(ExportedPsnr(fill, frame), 35.0);
    // The key clip holds each pixel's alpha as its luminance: the 32-bit
    // and the 4:4:4 exports give it back as it went in.
    for (uint32_t format : {0u, 17u}) {
        std::vector<uint8_t> out(frame.size());
        ASSERT_EQ(keyItem->ExportFrame(0, format, out.data(), int32_t(kLines)), 0);
        for (size_t i = 3; i < frame.size(); i += 4)
            ASSERT_NEAR(out[i], frame[i], 1) << "format " << format << ", pixel " << i / 4;
    }
    keyItem->Release();
    fill->Release();
}

// The uncompressed field size of the board's standard means uncompressed
// fields (mode 3) whatever mode the caller asked for: 684 sectors at 525
// lines, 810 at 625; the other standard's size is an ordinary budget.
TEST_F(BoardRender, EachStandardsUncompressedFieldSizeSendsModeThree)
{
    const struct {
        uint32_t standard, sectors, mode;
    } cases[] = {{525, 684, 3}, {625, 810, 3}, {625, 684, 1}, {525, 810, 1}};
    const uint32_t locations[3] = {1, 2, 3};
    // The command stops at the spy: only the words sent are of interest.
    requestspy::failCode = IOCTL_ZAR_JPEG_COMMAND;
    requestspy::failWord = ZAR_JPEG_CMD_RECORD_MEASURE;
    for (const auto& c : cases) {
        shared_.Standard = c.standard;
        requestspy::Clear();
        FieldSizes out{};
        EXPECT_EQ(CompressFrame(connection_.get(), 0, nullptr, 1, 0, locations, {c.sectors, c.sectors},
                                {c.sectors, c.sectors}, &out, false),
                  ZAR_E_DRIVER);
        const std::vector<requestspy::Request> sent = requestspy::Of(IOCTL_ZAR_JPEG_COMMAND);
        ASSERT_EQ(sent.size(), 1u) << c.standard << " " << c.sectors;
        EXPECT_EQ(sent[0].Word(48), c.mode) << c.standard << " " << c.sectors;
    }
    requestspy::failCode = 0;
    shared_.Standard = 525;
}

namespace {

// Imports through ZarPlyImport's body, with the board's software-import
// setting as given (the outside codec library found through ZAR_DLL_PATH).
class ImagesEndToEnd : public BoardRender {
protected:
    void SetUp() override
    {
        const char* kept = std::getenv("ZAR_DLL_PATH");
        keptPath_ = kept ? kept : "";
        hadPath_ = kept != nullptr;
        ::setenv("ZAR_DLL_PATH", MJPEG_CODEC_FOLDER, 1);
        BoardRender::SetUp();
    }
    void TearDown() override
    {
        SetSoftwareImport(nullptr);
        BoardRender::TearDown();
        if (hadPath_)
            ::setenv("ZAR_DLL_PATH", keptPath_.c_str(), 1);
        else
            ::unsetenv("ZAR_DLL_PATH");
    }

    // The board's SoftwareImport value: 1, 0, or none (null).
    static void SetSoftwareImport(const DWORD* value)
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\ZARKD\\Parameters", 0,
                                  nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        if (value)
            RegSetValueExA(key, "SoftwareImport", 0, REG_DWORD, reinterpret_cast<const BYTE*>(value), sizeof *value);
        else
            RegDeleteValueA(key, "SoftwareImport");
        RegCloseKey(key);
    }

    int32_t Import(CClipItem* item, const std::vector<uint8_t>& frame, uint32_t rate)
    {
        ZAR_PLY_IMPORT r{};
        r.Words[0] = item->Handle();
        r.Words[1] = 0xFFFFFFFF;  // no key
        r.Words[4] = uint32_t(uintptr_t(frame.data()));
        r.Words[5] = 0;  // 32-bit B, G, R, A
        r.Words[6] = 1;  // rate-controlled
        r.Words[10] = rate;
        return PlyImport(connection_.get(), &r);
    }

    int32_t Export(CClipItem* item, uint32_t format, void* destination)
    {
        ZAR_PLY_EXPORT r{{item->Handle(), 0xFFFFFFFF, 0, 0, format, uint32_t(uintptr_t(destination))}};
        return PlyExport(connection_.get(), &r);
    }

    // Renders a still keyed over a clip and judges the target's fields.
    void RenderKeyedStill(bool fade);

    std::string keptPath_;
    bool hadPath_ = false;
};

// The colour bytes of a 32-bit frame as 24-bit pixels.
std::vector<uint8_t> ColourOf(const std::vector<uint8_t>& bgra)
{
    std::vector<uint8_t> out;
    out.reserve(bgra.size() / 4 * 3);
    for (size_t i = 0; i < bgra.size(); i += 4) out.insert(out.end(), bgra.begin() + i, bgra.begin() + i + 3);
    return out;
}

// The end-to-end import on a board of each standard.
class ImagesEndToEndEachStandard : public ImagesEndToEnd, public ::testing::WithParamInterface<int> {
protected:
    int Standard() const override { return GetParam(); }
};

}  // namespace

// A host frame goes into a compressed media clip by the host's codec and by
// the board's, and each comes back in the four host formats close to the
// picture it was.
TEST_P(ImagesEndToEndEachStandard, AFrameImportedByEitherPathExportsInEveryHostFormat)
{
    const uint32_t lines = Lines();
    const std::vector<uint8_t> frame = Gradient(lines);
    std::vector<uint8_t> board(1440 * lines);
    ConvertBgraToYuvField(frame.data(), board.data(), 720 * 4, lines);
    // 150 sectors a field at either standard's field rate.
    const uint32_t rate = 150 * (Standard() == 625 ? 25600 : 30720);
    const struct {
        const char* what;
        DWORD softwareImport;
        const char16_t* name;
        bool uploads;  // the board path uploads the frame into a frame store
    } paths[] = {{"the host's codec", 1, u"host", false}, {"the board's codec", 0, u"board", true}};
    for (const auto& p : paths) {
        SCOPED_TRACE(p.what);
        SetSoftwareImport(&p.softwareImport);
        CClipItem* item = Clip(150, p.name);
        requestspy::Clear();
        ASSERT_EQ(Import(item, frame, rate), ZAR_OK);
        EXPECT_EQ(requestspy::Of(IOCTL_ZAR_GFX_LOAD_IMAGE).empty(), !p.uploads);
        for (uint32_t n = 0; n < 2; ++n) {
            ZAR_FIELD_LOCATION* node = nullptr;
            ASSERT_EQ(item->GetFieldNode(n, &node), ZAR_OK);
            EXPECT_GT(node->used, 0) << "field " << n;
            EXPECT_LE(node->used, 150 * (100 + int32_t(shared_.OverBudget)) / 100) << "field " << n;
        }
        std::vector<uint8_t> bgra(frame.size()), bgr(720 * 3 * lines), yuv(1440 * lines), uyva(frame.size());
        ASSERT_EQ(Export(item, 0, bgra.data()), ZAR_OK);
        ASSERT_EQ(Export(item, 1, bgr.data()), ZAR_OK);
        ASSERT_EQ(Export(item, 16, yuv.data()), ZAR_OK);
        ASSERT_EQ(Export(item, 17, uyva.data()), ZAR_OK);
        const std::vector<uint8_t> colour = ColourOf(frame);
        double worst = 99;
        for (size_t c = 0; c < 3; ++c) worst = std::min(worst, Psnr(colour, ColourOf(bgra), 3, c));
        EXPECT_GT(worst, 30.0) << "32-bit";
        EXPECT_EQ(ColourOf(bgra), bgr) << "24-bit: the 32-bit export's colours";
        for (size_t i = 3; i < bgra.size(); i += 4) ASSERT_EQ(bgra[i], 255) << "a fill exports opaque";
        EXPECT_GT(Psnr(board, yuv, 2, 1), 30.0) << "the board layout's luma";
        EXPECT_GT(Psnr(board, yuv, 4, 0), 30.0) << "the board layout's Cb";
        std::vector<uint8_t> luma;
        for (size_t i = 1; i < uyva.size(); i += 4) luma.push_back(uyva[i]);
        std::vector<uint8_t> boardLuma;
        for (size_t i = 1; i < board.size(); i += 2) boardLuma.push_back(board[i]);
        EXPECT_GT(Psnr(boardLuma, luma), 30.0) << "4:4:4 luma";
        item->Release();
    }
}

INSTANTIATE_TEST_SUITE_P(BothStandards, ImagesEndToEndEachStandard, ::testing::Values(525, 625),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

// A DVE move over a clip renders through the board into a target clip on
// the media volume; the target's frame reads back as a picture. (The
// simulated render compresses the board's video input in the composition's
// place: the picture is the input's.)
TEST_F(ImagesEndToEnd, ADveMoveOverAClipRendersIntoATargetThatReadsBack)
{
    built_.boards[0]->VideoIn().UseMovingTestPattern(30, 24);
    // The clip under the move: the gradient through the board's codec.
    const DWORD board = 0;
    SetSoftwareImport(&board);
    CClipItem* source = Clip(150, u"source");
    ASSERT_EQ(Import(source, Gradient(), 150 * 30720), ZAR_OK);
    auto* clips = new CClipStream(connection_.get());
    ASSERT_EQ(clips->InsertClip(source, 0), ZAR_OK);

    // A four-field move: one node of each kind at its start.
    uint32_t move = 0;
    ASSERT_EQ(CreateDveEffectItem(*connection_, [](CDveEffectItem& item, CBoardConnection&) {
                  item.SetLength(4);
                  const uint32_t us[27] = {}, px[13] = {}, ds[6] = {};
                  uint32_t wp[19] = {1};  // a warp record of type 0
                  CDveUsNode u;
                  u.Load(0, us);
                  item.UsNodes().SetOrInsert(u);
                  CDvePxNode p;
                  p.Load(0, px);
                  item.PxNodes().SetOrInsert(p);
                  CDveWpNode w;
                  w.Load(0, wp, 0);
                  item.WpNodes().SetOrInsert(w);
                  CDveDsNode d;
                  d.Load(0, ds);
                  item.DsNodes().SetOrInsert(d);
                  return int32_t(ZAR_OK);
              }, &move),
              ZAR_OK);
    auto* dve = new CDveEffectStream(connection_.get());
    {
        CHandleRef<CDveEffectItem> item(move);
        ASSERT_TRUE(item);
        ASSERT_EQ(dve->InsertItem(item.Get(), 0), ZAR_OK);
    }

    CClipItem* target = Clip(120, u"target");
    ZAR_RENDER_VIDEO_STREAMS r = RenderRequest(target->Handle(), 1, 120 * 30720);
    r.Words[1] = 0;  // the target's field 0
    r.Words[5] = 0;  // the stream's field 0: the clip under the move's start
    r.Words[6] = clips->Handle();
    r.Words[10] = dve->Handle();
    requestspy::Clear();
    ASSERT_EQ(PlyRenderVideoStreams(connection_.get(), &r), ZAR_OK);
    const std::vector<requestspy::Request> commands = RenderCommands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].Word(144) & 1u, 1u) << "the DVE among the modules the render starts";
    EXPECT_EQ(commands[0].Word(160), 1u);
    EXPECT_EQ(commands[0].Word(156), 1u) << "into the record path";
    EXPECT_EQ(VideoRenderFlag(), 0u);

    for (uint32_t n = 0; n < 2; ++n) {
        ZAR_FIELD_LOCATION* node = nullptr;
        ASSERT_EQ(target->GetFieldNode(n, &node), ZAR_OK);
        EXPECT_GT(node->used, 0) << "field " << n;
    }
    std::vector<uint8_t> picture(720 * 4 * kLines);
    ASSERT_EQ(Export(target, 0, picture.data()), ZAR_OK);
    bool seen[256] = {};
    size_t levels = 0;
    for (size_t i = 1; i < picture.size(); i += 4)
        if (!seen[picture[i]]) seen[picture[i]] = true, ++levels;
    EXPECT_GT(levels, 16u) << "a picture, not a flat field";

    dve->Release();
    clips->Release();
    target->Release();
    source->Release();
    CHandleRef<CDveEffectItem>(move)->Release();
}

namespace {

// A 4:4:4 picture no flip or field swap leaves as it is: the luma rises
// down the frame, the lines of the second field stand 40 codes above their
// first-field neighbours' ramp, and the chroma rises across.
std::vector<uint8_t> LopsidedUyva(uint32_t lines)
{
    std::vector<uint8_t> f(size_t(lines) * 2880);
    for (uint32_t y = 0; y < lines; ++y)
        for (uint32_t x = 0; x < 720; ++x) {
            uint8_t* p = f.data() + (size_t(y) * 720 + x) * 4;
            p[0] = uint8_t(64 + x / 8);
            p[1] = uint8_t(20 + (y / 2) * 150 / (lines / 2) + (y & 1) * 40);
            p[2] = 128;
            p[3] = 255;
        }
    return f;
}

}  // namespace

// One 4:4:4 picture into a clip by the host's codec and by the board's:
// read back, both show it the way it went in, each field in its place.
TEST_P(ImagesEndToEndEachStandard, AFourFourFourPictureComesBackTheSameByEitherPath)
{
    const uint32_t lines = Lines();
    const std::vector<uint8_t> picture = LopsidedUyva(lines);
    for (DWORD softwareImport : {1u, 0u}) {
        SCOPED_TRACE(softwareImport ? "the host's codec" : "the board's codec");
        SetSoftwareImport(&softwareImport);
        CClipItem* item = Clip(lines == 576 ? kUncompressedSectors625 : kUncompressedSectors525,
                               softwareImport ? u"host" : u"board");
        ZAR_PLY_IMPORT r{};
        r.Words[0] = item->Handle();
        r.Words[1] = 0xFFFFFFFF;
        r.Words[4] = uint32_t(uintptr_t(picture.data()));
        r.Words[5] = 17;
        r.Words[6] = 3;
        r.Words[10] = 0xFFFFFFFF;
        ASSERT_EQ(PlyImport(connection_.get(), &r), ZAR_OK);
        std::vector<uint8_t> out(picture.size());
        ASSERT_EQ(Export(item, 17, out.data()), ZAR_OK);
        for (uint32_t y : {0u, 1u, 2u, 3u, 240u, 241u, lines - 2, lines - 1}) {
            const size_t at = (size_t(y) * 720 + 360) * 4;
            EXPECT_NEAR(out[at + 1], picture[at + 1], 2) << "luma of line " << y;
            EXPECT_NEAR(out[at], picture[at], 2) << "Cb of line " << y;
        }
        item->Release();
    }
}

namespace {

// A picture a render must keep as it is: eight colour bars across, the
// frame brightening from top to bottom, and the second field's lines darker
// than the first's, so that a flip, a field swap or another picture all
// show.
std::vector<uint8_t> BarsFrame(uint32_t lines = kLines)
{
    static const uint8_t bars[8][3] = {{180, 180, 180}, {40, 180, 190}, {180, 170, 30}, {50, 180, 40},
                                       {170, 40, 170},  {40, 40, 180},  {180, 40, 40},  {90, 90, 90}};
    std::vector<uint8_t> f(size_t(720) * 4 * lines);
    for (uint32_t y = 0; y < lines; ++y)
        for (uint32_t x = 0; x < 720; ++x) {
            const double gain = (0.45 + 0.55 * y / lines) * ((y & 1) ? 0.6 : 1.0);
            uint8_t* p = f.data() + (size_t(y) * 720 + x) * 4;
            for (int c = 0; c < 3; ++c) p[c] = uint8_t(bars[x / 90][c] * gain + 0.5);
            p[3] = 255;
        }
    return f;
}

// A clip field's stored JPEG decoded by ImageMagick: the active lines'
// pixels, R, G, B (the field's Y, Cb, Cr taken through JFIF's conversion).
std::vector<uint8_t> FieldByImageMagick(CClipItem* item, uint32_t n, uint32_t activeLines)
{
    const int32_t sectors = item->GetFieldSize(n);
    if (sectors <= 0) return {};
    std::vector<uint8_t> jpeg(size_t(sectors) * 512);
    if (item->ReadField(n, jpeg.data(), uint32_t(jpeg.size())) != ZAR_OK) return {};
    const std::string base = ::testing::TempDir() + "render-field-" + std::to_string(::getpid());
    std::ofstream(base + ".jpg", std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()),
                                                         std::streamsize(jpeg.size()));
    const std::string command = "convert '" + base + ".jpg' -depth 8 RGB:'" + base + ".rgb' 2>/dev/null";
    if (std::system(command.c_str()) != 0) return {};
    std::ifstream in(base + ".rgb", std::ios::binary);
    std::vector<uint8_t> rgb((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove((base + ".jpg").c_str());
    std::remove((base + ".rgb").c_str());
    if (rgb.size() < size_t(720) * 3 * activeLines) return {};
    rgb.resize(size_t(720) * 3 * activeLines);
    return rgb;
}

// JFIF's full-range Y, Cb, Cr of an ImageMagick pixel: the field's own
// stored values again.
struct Stored {
    double y, cb, cr;
};
Stored StoredOf(const uint8_t* rgb)
{
    const double r = rgb[0], g = rgb[1], b = rgb[2];
    return {0.299 * r + 0.587 * g + 0.114 * b, 128 - 0.168736 * r - 0.331264 * g + 0.5 * b,
            128 + 0.5 * r - 0.418688 * g - 0.081312 * b};
}

// BT.601 studio-range Y, Cb, Cr of a full-range colour.
Stored Bt601(double r, double g, double b)
{
    return {16 + 0.256788 * r + 0.504129 * g + 0.097906 * b, 128 - 0.148223 * r - 0.290993 * g + 0.439216 * b,
            128 + 0.439216 * r - 0.367789 * g - 0.071427 * b};
}

// A render's request: the clip stream's field 0 into the target's frame 0,
// rate-controlled at 150 sectors a field.
ZAR_RENDER_VIDEO_STREAMS ClipRender(CClipItem* target, CClipStream* clips)
{
    ZAR_RENDER_VIDEO_STREAMS r = RenderRequest(target->Handle(), 1, 150 * 30720);
    for (uint32_t w = 8; w < 17; ++w) r.Words[w] = 0xFFFFFFFF;
    r.Words[1] = 0;
    r.Words[5] = 0;
    r.Words[6] = clips->Handle();
    return r;
}

}  // namespace

// A render of a clip with no effects over it writes the picture the board
// shows, the clip's frame, not the video input: each field of the target,
// decoded by ImageMagick, is the clip's field decoded the same way.
TEST_F(ImagesEndToEnd, AnEffectsFreeRenderReadsBackAsTheClip)
{
    built_.boards[0]->VideoIn().UseMovingTestPattern(30, 24);
    const DWORD host = 1;
    SetSoftwareImport(&host);
    CClipItem* source = Clip(150, u"shown");
    ASSERT_EQ(Import(source, BarsFrame(), 150 * 30720), ZAR_OK);
    auto* clips = new CClipStream(connection_.get());
    ASSERT_EQ(clips->InsertClip(source, 0), ZAR_OK);
    CClipItem* target = Clip(150, u"rendered");
    ZAR_RENDER_VIDEO_STREAMS r = ClipRender(target, clips);
    ASSERT_EQ(PlyRenderVideoStreams(connection_.get(), &r), ZAR_OK);

    for (uint32_t n = 0; n < 2; ++n) {
        const std::vector<uint8_t> clip = FieldByImageMagick(source, n, 243);
        const std::vector<uint8_t> rendered = FieldByImageMagick(target, n, 243);
        ASSERT_FALSE(clip.empty()) << "field " << n << " of the clip";
        ASSERT_FALSE(rendered.empty()) << "field " << n << " of the render";
        EXPECT_GT(Psnr(clip, rendered), 35.0) << "field " << n;
    }
    clips->Release();
    target->Release();
    source->Release();
}

// A graphics still over the clip, keyed in full by the downstream key,
// rendered into a target: where the still's alpha keys it on, the rendered
// frame shows the still's colour; elsewhere the clip. With 'fade', a
// master-fade stream at the full picture plays with the still before the
// render, and over the render too.
void ImagesEndToEnd::RenderKeyedStill(bool fade)
{
    const DWORD host = 1;
    SetSoftwareImport(&host);
    CClipItem* source = Clip(150, u"under");
    ASSERT_EQ(Import(source, Flat(128, 128, 128), 150 * 30720), ZAR_OK);
    auto* clips = new CClipStream(connection_.get());
    ASSERT_EQ(clips->InsertClip(source, 0), ZAR_OK);

    // The still: an opaque green upper half, a transparent magenta lower half.
    const uint8_t green[3] = {40, 170, 60};  // R, G, B
    const std::string folder = nt::Machine::DriveFolder('C') + "/render";
    std::filesystem::create_directories(folder);
    {
        std::vector<uint8_t> b(54 + size_t(720) * kLines * 4);
        auto put32 = [&](size_t o, uint32_t v) { std::memcpy(&b[o], &v, 4); };
        b[0] = 'B';
        b[1] = 'M';
        put32(2, uint32_t(b.size()));
        put32(10, 54);
        put32(14, 40);
        put32(18, 720);
        put32(22, kLines);
        b[26] = 1;
        b[28] = 32;
        for (uint32_t line = 0; line < kLines; ++line)  // rows bottom-up
            for (uint32_t x = 0; x < 720; ++x) {
                const bool upper = line < kLines / 2;
                const uint32_t v = upper ? 0xFF000000u | uint32_t(green[0]) << 16 | uint32_t(green[1]) << 8 | green[2]
                                         : 0x00FF00FFu;
                put32(54 + (size_t(kLines - 1 - line) * 720 + x) * 4, v);
            }
        std::ofstream(folder + "/still.bmp", std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                                                     std::streamsize(b.size()));
    }
    shared_.FrameLines = kLines;  // the graphics files are read for the board's frame
    uint32_t stream = 0, still = 0;
    ASSERT_EQ(ZarGfxCreateStream(board_, &stream), ZAR_OK);
    const char* name = "C:\\render\\still.bmp";
    ZAR_GFX_STILL_RECORD record{0, uint32_t(uintptr_t(name)), 0, 0, 0, 4};
    ASSERT_EQ(ZarGfxCreateStillItem(board_, &still, uint32_t(uintptr_t(&record))), ZAR_OK);
    ZAR_STREAM_ITEM entry{stream, still, 0};
    ASSERT_EQ(ZarGfxStreamInsertItem(board_, &entry), ZAR_OK);
    uint32_t fadeStream = 0xFFFFFFFF, fadeItem = 0xFFFFFFFF;
    if (fade) {
        const uint8_t levels[2] = {255, 255};  // the whole picture throughout
        ZAR_MIX_EFFECT_RECORD fadeRecord{uint32_t(uintptr_t(levels)), 0, 4, 0};
        ASSERT_EQ(ZarMixCreateMasterFadeItem(board_, &fadeRecord), ZAR_OK);
        fadeItem = fadeRecord.Handle;
        ASSERT_EQ(ZarPlyCreateMasterFadeStream(board_, &fadeStream), ZAR_OK);
        ZAR_STREAM_ITEM fadeEntry{fadeStream, fadeItem, 0};
        ASSERT_EQ(ZarPlyMasterFadeStreamInsertItem(board_, &fadeEntry), ZAR_OK);
    }

    if (fade) {
        // Played first, as an editor looks at it before rendering.
        ZAR_CUE_STREAMS cue{};
        cue.Out = 4;
        cue.Mode = ZAR_CUE_MODE_NORMAL;
        uint32_t* words = reinterpret_cast<uint32_t*>(&cue);
        for (size_t w = offsetof(ZAR_CUE_STREAMS, ClipStream) / 4; w < sizeof cue / 4; ++w) words[w] = 0xFFFFFFFF;
        cue.GraphicsStream[0] = stream;
        cue.MasterFadeStream = fadeStream;
        ASSERT_EQ(ZarPlyCueStreams(board_, &cue), ZAR_OK);
        ZAR_PLAY_STREAMS start{ZAR_PLAY_MODE_START, {}};
        ASSERT_EQ(ZarPlyPlayStreams(board_, &start), ZAR_OK);
        Sleep(100);
        ZAR_PLAY_STREAMS stop{ZAR_PLAY_MODE_STOP, {}};
        ASSERT_EQ(ZarPlyPlayStreams(board_, &stop), ZAR_OK);
    }

    // Store A keyed over the programme in full by the mixer's downstream key.
    int32_t fullKey[9] = {1, 2, 0, 0, 4, 0, 0, 0, 0}, noKey[9] = {};  // source 4: store A
    ASSERT_EQ(ZarMixSetDownStreamKey(board_, fullKey), ZAR_OK);

    CClipItem* target = Clip(150, u"keyed");
    ZAR_RENDER_VIDEO_STREAMS r = ClipRender(target, clips);
    r.Words[8] = stream;  // graphics channel 0: store A
    r.Words[14] = fadeStream;
    ASSERT_EQ(PlyRenderVideoStreams(connection_.get(), &r), ZAR_OK);
    ZarMixSetDownStreamKey(board_, noKey);
    const Stored keyed = Bt601(green[0], green[1], green[2]), clip = Bt601(128, 128, 128);
    for (uint32_t n = 0; n < 2; ++n) {
        const std::vector<uint8_t> rendered = FieldByImageMagick(target, n, 243);
        ASSERT_FALSE(rendered.empty()) << "field " << n;
        const struct {
            const char* what;
            uint32_t line;
            Stored want;
        } places[] = {{"the still's top", 4, keyed},
                      {"the still's middle", 60, keyed},
                      {"above the key's edge", 115, keyed},
                      {"below the key's edge", 128, clip},
                      {"the clip's bottom", 238, clip}};
        for (const auto& p : places)
            for (uint32_t x : {8u, 360u, 711u}) {
                const Stored got = StoredOf(&rendered[(size_t(p.line) * 720 + x) * 3]);
                EXPECT_NEAR(got.y, p.want.y, 4) << p.what << ", field " << n << ", x " << x;
                EXPECT_NEAR(got.cb, p.want.cb, 4) << p.what << ", field " << n << ", x " << x;
                EXPECT_NEAR(got.cr, p.want.cr, 4) << p.what << ", field " << n << ", x " << x;
            }
    }
    if (fade) {
        ZarDereferenceObject(fadeItem);
        ZarDereferenceObject(fadeStream);
    }
    ZarDereferenceObject(still);
    ZarDereferenceObject(stream);
    clips->Release();
    target->Release();
    source->Release();
}

TEST_F(ImagesEndToEnd, ARenderShowsAGraphicsStillWhereItsKeyIsOn) { RenderKeyedStill(false); }

namespace {

// A thread of this machine waits on the graphics loader's lock held by the
// test's thread and takes it once left: 'true' when it did within its time.
// A lock first contended on a machine keeps the wait event it made there.
bool GraphicsLoaderLockServesAWaiter(ZAR_BOARD board)
{
    uint32_t handle = 0;
    if (ZarGfxCreateStream(board, &handle) != ZAR_OK) return false;
    bool served = false;
    {
        CHandleRef<CEffectStreamFiles> stream(handle);
        CFileLoader* loader = stream ? stream->GetLoader(0) : nullptr;
        if (loader) {
            EnterCriticalSection(&loader->lock);
            HANDLE waiter = CreateThread(
                nullptr, 0,
                [](LPVOID parameter) -> DWORD {
                    CRITICAL_SECTION* lock = static_cast<CRITICAL_SECTION*>(parameter);
                    EnterCriticalSection(lock);
                    LeaveCriticalSection(lock);
                    return 0;
                },
                &loader->lock, 0, nullptr);
            // Left only once the waiter waits on it.
            for (int i = 0; waiter && i < 1000 && __atomic_load_n(&loader->lock.LockCount, __ATOMIC_ACQUIRE) < 1; ++i)
                Sleep(1);
            LeaveCriticalSection(&loader->lock);
            served = waiter && WaitForSingleObject(waiter, 5000) == WAIT_OBJECT_0;
            if (waiter) CloseHandle(waiter);
        }
    }
    ZarDereferenceObject(handle);
    return served;
}

}  // namespace

// A test program replaces its machine under the library: after a play and
// a render of a graphics stream and a master-fade stream, nothing of the
// first machine is left in the library for the next play or render to trip
// on (the cue of the next play once failed on the first machine's events;
// a graphics loader's lock contended on the first machine once waited on a
// handle of it: a stop for a gone handle, or for good on whatever object the
// number named on the second).
TEST_F(ImagesEndToEnd, ASecondRenderAfterTheBoardWasClosedRendersAsTheFirst)
{
    RenderKeyedStill(true);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(GraphicsLoaderLockServesAWaiter(board_)) << "first machine";
    TearDown();
    SetUp();
    if (HasFatalFailure()) return;
    // A file loader's lock waits on an event of this machine.
    EXPECT_TRUE(GraphicsLoaderLockServesAWaiter(board_)) << "second machine";
    // The transport's events are events of this machine, not set.
    for (HANDLE event : {PlayDefaultStartEvent(), PlayStartedEvent(), PlayDefaultStopEvent()}) {
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
        EXPECT_TRUE(SetEvent(event));
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
        ResetEvent(event);
    }
    // The effect streams' channels wait on events of this machine: each
    // signalled, as no worker plays its channel.
    for (auto create : {ZarPlyCreateMasterFadeStream, ZarGfxCreateStream}) {
        uint32_t handle = 0;
        ASSERT_EQ(create(board_, &handle), ZAR_OK);
        {
            CHandleRef<CEffectStreamNodes> stream(handle);
            ASSERT_TRUE(stream);
            for (uint32_t channel = 0; channel < stream->GetChannelCount(); ++channel)
                EXPECT_EQ(WaitForSingleObject(stream->GetDoneEvent(channel), 0), WAIT_OBJECT_0)
                    << "stream id " << stream->GetStreamId(channel) << ", channel " << channel;
        }
        ZarDereferenceObject(handle);
    }
    RenderKeyedStill(true);
}

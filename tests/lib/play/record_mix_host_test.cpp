// The board's record channel shared as an operator's board is: a machine
// host on the real clock with the moving picture whose every field tells
// its number on the input, and client processes that record takes (stopped
// at seeded points or run to their out points), capture frames, render
// into clips or into none and play on either codec, side by side; two of them start with a take at
// once. Every clip is then read from the drives and every kept field
// decoded by libjpeg-turbo: a take is told what it kept (its stop and its
// end packet's lost count against its fields) and keeps only its input's
// fields, in order; a capture answered 0 gives one frame of the input; a
// render answered 0 keeps its own black frame. Then an ordinary take is
// whole and a capture true.
//
// The recorder's fixture (record_fixture.h) gives its picture and its
// reading of a stored field.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#include "tests/lib/play/record_fixture.h"
#pragma GCC diagnostic pop

#include <sstream>

#include "platform/host/host_server.h"
#include "platform/win32/w32_host.h"
#include "tests/platform/host/child_process.h"

namespace {

constexpr uint32_t kMixTakeOut = 16;  // the client's takes
constexpr int kRenderBlackAtMost = 40;

// The brightest luma of a stored field, by libjpeg-turbo (-1 when it does
// not decode whole).
int Brightest(const std::vector<uint8_t>& bytes)
{
    jpeg_decompress_struct d{};
    JpegFailure failure{};
    d.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<JpegFailure*>(c->err)->jump, 1); };
    failure.manager.output_message = [](j_common_ptr) {};
    jpeg_create_decompress(&d);
    if (setjmp(failure.jump)) {
        jpeg_destroy_decompress(&d);
        return -1;
    }
    jpeg_mem_src(&d, bytes.data(), (unsigned long)bytes.size());
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_YCbCr;
    jpeg_start_decompress(&d);
    std::vector<uint8_t> row(size_t(d.output_width) * d.output_components);
    int brightest = 0;
    while (d.output_scanline < d.output_height) {
        JSAMPROW r = row.data();
        jpeg_read_scanlines(&d, &r, 1);
        for (size_t x = 0; x < d.output_width; ++x) brightest = std::max(brightest, int(row[x * d.output_components]));
    }
    jpeg_finish_decompress(&d);
    const bool warned = failure.manager.num_warnings != 0;
    jpeg_destroy_decompress(&d);
    return warned ? -1 : brightest;
}

std::vector<uint8_t> FileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class RecordMixHost : public MediaLibraryMachine {
protected:
    std::vector<sim::DriveConfig> Drives() override { return {Drive(0, 32768), Drive(1, 32768)}; }
    void Configure(nt::MachineOptions& options) override
    {
        MediaLibraryMachine::Configure(options);
        options.clock = nt::ClockMode::Real;
    }
    void SetUp() override
    {
        w32host::StayEmbedded();
        MediaLibraryMachine::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(Format(u"Media", {0, 1}), ZARFS_FORMAT_OK);
        ASSERT_TRUE(CreateDirectoryA("P:\\KIV\\Media\\Clips", nullptr)) << GetLastError();
        connection_ = std::make_unique<CBoardConnection>(0);
        shared_.Standard = 525;
        shared_.MediaDriveLetter = 'P';
        connection_->m_pShared = &shared_;
        std::string error;
        ASSERT_TRUE(built_.boards[0]->VideoIn().LoadFile(WriteTellingPicture(Folder(), kModelPictureFrames), &error))
            << error;
        std::string why;
        HandClaimToHost();
        ASSERT_TRUE(host::StartServer(Folder(), &why)) << why;
    }
    void TearDown() override
    {
        host::StopServer();
        connection_.reset();
        MediaLibraryMachine::TearDown();
    }

    // A client's lines up to its "done".
    std::vector<std::string> Lines(hosttest::Child& client)
    {
        std::vector<std::string> lines;
        for (int i = 0; i < 200; ++i) {
            const std::string line = client.Line();
            if (line.empty() || line == "done") break;
            lines.push_back(line);
        }
        EXPECT_EQ(client.Wait(), 0) << "the client's end";
        return lines;
    }

    // The clip's fields, each read back and decoded: the picture's field it
    // shows (-1 where not whole), and the brightest luma of each.
    struct Clip {
        std::vector<int> which, brightest;
    };
    Clip ReadClipBack(const std::string& name)
    {
        Clip c;
        const std::string narrow = "P:\\KIV\\Media\\Clips\\" + name + ".kiv";
        CZarLocalFile file(std::u16string(narrow.begin(), narrow.end()), connection_.get());
        if (file.OpenForAccess(GENERIC_READ) != 0) return c;
        const uint32_t fields = file.GetFrameCount() * 2;
        std::vector<uint8_t> host(CZarLocalFile::kMaxTransferBytes);
        for (uint32_t n = 0; n < fields; ++n) {
            const uint32_t used = file.GetFillFieldSize(n);
            if (used == 0 || file.ReadFillField(n, host.data(), uint32_t(host.size())) != 0) {
                c.which.push_back(-1);
                c.brightest.push_back(-1);
                continue;
            }
            const std::vector<uint8_t> bytes(host.begin(), host.begin() + size_t(used) * 512);
            const ReadBack r = ReadStoredField(bytes);
            c.which.push_back(r.whole ? r.number : -1);
            c.brightest.push_back(Brightest(bytes));
        }
        return c;
    }

    // One line a client said, judged by what the drives and its files hold.
    void Judge(const std::string& line, bool ordinary)
    {
        SCOPED_TRACE(line);
        std::istringstream in(line);
        std::string kind, name;
        in >> kind >> name;
        if (kind == "take") {
            int stop = 1, lost = -2, field = -2, late = 0;
            in >> stop >> lost >> field >> late;
            const Clip c = ReadClipBack(name);
            const uint32_t kept = uint32_t(c.which.size());
            ++takes_;
            for (size_t n = 0; n < c.which.size(); ++n) {
                EXPECT_GE(c.which[n], 0) << "kept field " << n << " does not decode whole";
                if (n > 0 && c.which[n] >= 0 && c.which[0] >= 0) {
                    EXPECT_EQ(uint32_t(c.which[n] - c.which[0] + kModelPictureFields) % kModelPictureFields, n)
                        << "kept field " << n << " shows the picture's field " << c.which[n] << " after "
                        << c.which[0] << ": not the input's next";
                }
            }
            EXPECT_TRUE(stop == ZAR_OK || stop == ZAR_E_FIELDS_LOST) << "the take's stop " << stop;
            ASSERT_GE(lost, 0) << "the take had no end packet";
            EXPECT_EQ(uint32_t(field), kept) << "the end packet's field against the fields kept";
            EXPECT_EQ(stop == ZAR_E_FIELDS_LOST, lost != 0) << "the stop against the lost count";
            EXPECT_LE(kept + uint32_t(lost), kMixTakeOut) << "kept and lost past the take's range";
            // A take cut by another user counts its lost fields to its out
            // point; one its own stop ended first counts only the fields
            // the board had handed over by then. Where the stop may have
            // come first only the bound above holds both; a take whose
            // stop came once it had ended was cut by another.
            if (stop == ZAR_E_FIELDS_LOST) {
                ++cut_;
                if (late) {
                    ++cutJudged_;
                    EXPECT_EQ(kept + uint32_t(lost), kMixTakeOut)
                        << "a take cut before its stop: kept and lost are not its whole range";
                }
            }
            if (ordinary) {
                EXPECT_EQ(stop, ZAR_OK) << "the ordinary take";
                EXPECT_EQ(kept, kMixTakeOut) << "the ordinary take";
            }
        } else if (kind == "capture") {
            int result = 1;
            in >> result;
            if (ordinary) {
                EXPECT_EQ(result, ZAR_OK) << "the ordinary capture";
            }
            if (result != ZAR_OK) {
                EXPECT_EQ(result, ZAR_E_DRIVER) << "a capture's failure";
                return;
            }
            ++captures_;
            int numbers[2] = {-1, -1};
            for (int k = 0; k < 2; ++k) {
                const ReadBack r = ReadStoredField(FileBytes(Folder() + "/" + name + "." + std::to_string(k)));
                EXPECT_TRUE(r.whole) << "captured field " << k << ": " << r.why;
                numbers[k] = r.number;
            }
            EXPECT_TRUE(numbers[0] >= 0 && numbers[0] % 2 == 0 && numbers[1] == numbers[0] + 1)
                << "the captured frame holds the picture's fields " << numbers[0] << " and " << numbers[1]
                << ", not one frame's two in order";
        } else if (kind == "render") {
            int result = 1, intoClip = 0;
            in >> result >> intoClip;
            EXPECT_TRUE(result == ZAR_OK || result == -81 || result == -82 || result == ZAR_E_DRIVER)
                << "the render's answer " << result;
            if (result != ZAR_OK || !intoClip) return;
            ++renders_;
            const Clip c = ReadClipBack(name);
            EXPECT_FALSE(c.brightest.empty()) << "a render told done kept nothing";
            for (size_t n = 0; n < c.brightest.size(); ++n)
                EXPECT_TRUE(c.brightest[n] >= 0 && c.brightest[n] <= kRenderBlackAtMost)
                    << "the rendered field " << n << " is not the render's black frame (brightest luma "
                    << c.brightest[n] << ")";
        } else if (kind == "play") {
            // A play takes codec 0 from a take recording there, and says so.
            int result = 1;
            in >> result;
            EXPECT_TRUE(result == ZAR_OK || result == ZAR_E_RECORDING_TAKEN) << "the play's cue " << result;
            ++plays_;
        } else {
            ADD_FAILURE() << "the client said something unknown";
        }
    }

    ZAR_BOARD_SHARED shared_{};
    std::unique_ptr<CBoardConnection> connection_;
    int takes_ = 0, cut_ = 0, cutJudged_ = 0, captures_ = 0, renders_ = 0, plays_ = 0;
};

}  // namespace

TEST_F(RecordMixHost, ClientsSharingTheRecordChannelAreEachToldWhatTheyKeptAndKeepNothingForeign)
{
    const char* given = std::getenv("ZAR_SWEEP_SEED");
    const uint32_t seed = given ? uint32_t(std::strtoul(given, nullptr, 0)) : 1271u;
    SCOPED_TRACE("seed " + std::to_string(seed));
    constexpr int kUses = 8;
    std::vector<std::string> said[2];
    {
        // Both begin with a take, started together.
        hosttest::Child a(RECORD_MIX_CLIENT_PATH, {Folder(), std::to_string(seed * 2 + 1), "a", std::to_string(kUses)},
                          Folder());
        hosttest::Child b(RECORD_MIX_CLIENT_PATH, {Folder(), std::to_string(seed * 2 + 2), "b", std::to_string(kUses)},
                          Folder());
        ASSERT_TRUE(a.Started() && b.Started());
        said[0] = Lines(a);
        said[1] = Lines(b);
    }
    for (const auto& lines : said) {
        EXPECT_EQ(lines.size(), size_t(kUses)) << "a client did not say every use";
        for (const std::string& line : lines) Judge(line, false);
    }
    std::printf("the mix: %d takes (%d cut, %d of them before their stop), %d captures and %d renders into clips "
                "told done, %d plays\n",
                takes_, cut_, cutJudged_, captures_, renders_, plays_);
    // The next ordinary users.
    hosttest::Child last(RECORD_MIX_CLIENT_PATH, {Folder(), "final", "ordinary", "0"}, Folder());
    ASSERT_TRUE(last.Started());
    const std::vector<std::string> lines = Lines(last);
    EXPECT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) Judge(line, true);
}

// The record channel's users right after a render, on the recorder's own
// fixture (its telling picture, its take and capture judged from the drive
// and by libjpeg-turbo): the next user at every field across the render's
// hand-over, and a render of a third connection that comes while a take
// still waits out the hand-over of the render before it. Each sequence
// ends with an ordinary take and capture judged whole.
//
// The recorder's fixture is shared with its own program (record_fixture.h).
// Its fixtures live in an anonymous namespace, meant for one file: taken
// in here, the compiler would warn of each test class built on them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#include "tests/lib/play/record_fixture.h"
#pragma GCC diagnostic pop

namespace {

// The brightest luma of a stored field, by libjpeg-turbo (-1 when it does
// not decode): the render here renders black, the input's picture is
// textured, so a rendered field's brightest pixel stays near black.
int BrightestLuma(const std::vector<uint8_t>& bytes)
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
    jpeg_destroy_decompress(&d);
    return brightest;
}

constexpr int kBlackAtMost = 40;

class RenderHandOverProbe : public RenderHeld {
protected:
    // A render of its own connection into a clip of its own (or into none).
    int32_t RendersBeside(bool intoClip) { return OtherRenders(intoClip); }
    // A render into a clip of its own that is read back: the brightest
    // luma of each field it kept.
    int32_t RendersKeeping(std::vector<int>* brightest)
    {
        const std::u16string path = u"P:\\KIV\\Media\\Clips\\kept render.kiv";
        CBoardConnection renderer(0);
        renderer.m_pShared = &shared_;
        ZAR_RENDER_VIDEO_STREAMS r{};
        r.Words[2] = 1;
        r.Words[4] = 60 * 30720;
        r.Words[17] = 0xFFFFFFFF;
        auto* target = new CClipItem(&renderer);
        int32_t result = target->CreateFill(path, kFieldSectorsRoom, 2, 1, 0);
        if (result == ZAR_OK) {
            r.Words[0] = target->Handle();
            result = PlyRenderVideoStreams(&renderer, &r);
        }
        target->Release();
        brightest->clear();
        {
            CZarLocalFile file(path, &renderer);
            if (file.OpenForAccess(GENERIC_READ) == 0) {
                std::vector<uint8_t> host(CZarLocalFile::kMaxTransferBytes);
                const uint32_t fields = file.GetFrameCount() * 2;
                for (uint32_t n = 0; n < fields; ++n) {
                    const uint32_t used = file.GetFillFieldSize(n);
                    if (file.ReadFillField(n, host.data(), uint32_t(host.size())) != 0) brightest->push_back(-1);
                    else brightest->push_back(BrightestLuma(std::vector<uint8_t>(host.begin(), host.begin() + size_t(used) * 512)));
                }
            }
        }
        DeleteFileA("P:\\KIV\\Media\\Clips\\kept render.kiv");
        return result;
    }
    static std::string Fields(const std::vector<int>& brightest)
    {
        std::string text;
        for (int b : brightest) text += " " + std::to_string(b);
        return text.empty() ? " none" : text;
    }
};

// The next user at n fields after a render returned, n from 0 to 12 (a
// render without a target returns inside its hand-over, one into a clip
// just after it): a take records its input whole and is told whole, a
// capture gives one frame of the input. The user alternates by n, and the
// render's kind by n too, so every field meets both users and both kinds
// within the table.
TEST_F(RenderHandOverProbe, TheNextUserAtEveryFieldAfterARenderFindsTheInput)
{
    for (uint32_t n = 0; n <= 12; ++n) {
        const bool intoClip = (n / 2) % 2 == 1;
        const bool takes = n % 2 == 0;
        SCOPED_TRACE(std::string(takes ? "a take " : "a capture ") + std::to_string(n) + " fields after a render " +
                     (intoClip ? "into a clip" : "without a target"));
        ASSERT_EQ(RendersBeside(intoClip), ZAR_OK) << "the render";
        WaitFields(built_.boards[0]->Clock().FieldCount(), n);
        std::printf("%s %u fields after a render %s\n", takes ? "a take" : "a capture", n,
                    intoClip ? "into a clip" : "without a target");
        if (takes) ExpectTakeWhole();
        else EXPECT_EQ(OtherCaptures(), ZAR_OK) << "the capture";
        if (HasFatalFailure()) return;
    }
    ExpectOrdinaryUsesWhole("the sweep");
}

// Three users: a render without a target, a take or a capture started as it
// returns (so its record waits out the render's hand-over), and a render of
// another connection k fields into that start, while the wait may still
// run. Whoever gets the channel: a render told done kept its own (black)
// frame, read back from the drive; the take keeps only input fields,
// whole, and is told whole or short by exactly what it missed (the capture
// judges its own frame); the second render answers done or told it was
// overtaken; the next ordinary take and capture are whole. (Before the
// waiting record gave the input back only once, about one round in six at
// field 1 left the render told done with the input's picture in its clip.)
TEST_F(RenderHandOverProbe, ARenderThatComesWhileARecordWaitsOutAHandOverKeepsItsOwnFrame)
{
    {
        // The judge: a render alone keeps its black frame.
        std::vector<int> brightest;
        ASSERT_EQ(RendersKeeping(&brightest), ZAR_OK);
        std::printf("a render alone: its fields' brightest luma%s\n", Fields(brightest).c_str());
        ASSERT_FALSE(brightest.empty());
        for (int b : brightest) EXPECT_TRUE(b >= 0 && b <= kBlackAtMost) << "a render alone keeps " << b;
    }
    // The waiting user reaches the driver's record about a field after its
    // start, so fields 1 and 2 are tried several times, the later ones once.
    for (bool takes : {true, false}) {
        const std::vector<uint32_t> fields =
            takes ? std::vector<uint32_t>{1, 1, 1, 1, 1, 1, 2, 2, 3, 5, 7} : std::vector<uint32_t>{1, 1, 1, 1, 2, 2};
        for (uint32_t k : fields) {
            const char* waiting = takes ? "take" : "capture";
            SCOPED_TRACE("a second render " + std::to_string(k) + " fields into the " + waiting + "'s start");
            ASSERT_EQ(RendersBeside(false), ZAR_OK) << "the first render";
            const uint64_t from = built_.boards[0]->Clock().FieldCount();
            Outcome o;
            Beside user([this, &o, takes] {
                if (takes) o = OrdinaryTake();
                else return OtherCaptures();
                return int32_t(0);
            });
            WaitFields(from, k);
            std::vector<int> brightest;
            const int32_t rendered = RendersKeeping(&brightest);
            const int32_t answered = user.Join();
            if (takes)
                std::printf("second render at field %u of the take: answered %d, its fields' brightest luma%s; the "
                            "take stopped %d, kept %u, lost %u\n",
                            k, rendered, Fields(brightest).c_str(), o.stop, o.kept, o.end.fieldsLost);
            else
                std::printf("second render at field %u of the capture: answered %d, its fields' brightest luma%s; the "
                            "capture answered %d\n",
                            k, rendered, Fields(brightest).c_str(), answered);
            if (rendered == ZAR_OK) {
                EXPECT_FALSE(brightest.empty()) << "a render told done kept nothing";
                for (size_t n = 0; n < brightest.size(); ++n)
                    EXPECT_TRUE(brightest[n] >= 0 && brightest[n] <= kBlackAtMost)
                        << "the rendered field " << n << " is not the render's black frame (brightest luma "
                        << brightest[n] << ")";
            }
            if (takes) CheckTake(o, true);
            EXPECT_TRUE(rendered == ZAR_OK || rendered == -81 || rendered == -82)
                << "the second render's answer " << rendered;
            if (HasFatalFailure()) return;
            ExpectOrdinaryUsesWhole("the three");
            if (HasFatalFailure()) return;
        }
    }
}

}  // namespace

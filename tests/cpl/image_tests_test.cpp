// The Test page's image operations against the simulated boards: the
// built-in wipe's upload (its reader and the checks that keep it inside its
// resource) and the capture into a frame-store bank.
#include <cstring>
#include <string>
#include <vector>

#include "cpl/applet_strings.h"
#include "cpl/image_tests.h"
#include "cpl/test_page.h"
#include "cpl/wipe_upload.h"
#include "include/zarkd.h"
#include "tests/cpl/applet_machine.h"
#include "tests/lib/play/wfx_encoder.h"

namespace {

using namespace testpage;
namespace script = user::script;

const bool registered = appletmachine::Register("cpl-image-tests");

void RunPage(CPropertyPage& page, std::function<void(HWND)> step)
{
    bool ran = false;
    appletmachine::RunPage(page, {[&](HWND hwnd) { ran = true, step(hwnd); }});
    EXPECT_TRUE(ran);
}

// A wipe resource as the applet carries it: the 8 × 24, 32-bit preview
// whose header word after the width is 1, then the packed fields.
struct WipeResource {
    std::vector<uint16_t> samples;
    std::vector<uint8_t> bytes;
};

WipeResource MakeWipe(uint32_t linesAField)
{
    WipeResource w;
    w.samples = wfxenc::DiagonalWipe(linesAField);
    const std::vector<uint32_t> words = wfxenc::Pack(w.samples[0], wfxenc::Encode(w.samples));
    wfxenc::FileSpec spec;
    spec.lines = linesAField;
    spec.flags = 3 | ZAR_WFX_FLAG_PACKED;
    spec.preview.assign(8 * 24 * 4, 0x5A);
    spec.previewWidth = 8;
    spec.previewHeight = 24;
    spec.previewBits = 32;
    ZAR_WFX_HEADER h = wfxenc::Header(spec, uint32_t(words.size() * 4));
    h.Unnamed78 = 1;
    w.bytes.resize(sizeof h);
    std::memcpy(w.bytes.data(), &h, sizeof h);
    w.bytes.insert(w.bytes.end(), spec.preview.begin(), spec.preview.end());
    const auto* body = reinterpret_cast<const uint8_t*>(words.data());
    w.bytes.insert(w.bytes.end(), body, body + words.size() * 4);
    return w;
}

void PutU32(std::vector<uint8_t>& b, size_t offset, uint32_t v) { std::memcpy(b.data() + offset, &v, 4); }

class ImageTestsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetAppletModule(appletmachine::Module());
        appletmachine::Select(0);
    }
    void TearDown() override { appletmachine::Select(0); }
};

// The upload sends both fields of the unpacked wipe, marked in its first
// three bytes, in one frame transfer of the board's size, on either
// standard; the board driver takes it.
TEST_F(ImageTestsTest, TheBuiltInWipeIsUnpackedAndUploadedForEitherStandard)
{
    struct Case {
        uint32_t board;
        int resource;
        uint32_t linesAField;
    };
    for (const Case& c : {Case{0, wipeupload::kWipe525, 243}, Case{1, wipeupload::kWipe625, 288}}) {
        const WipeResource wipe = MakeWipe(c.linesAField);
        ASSERT_TRUE(RegisterDataResource(appletmachine::Module(), UINT(c.resource), RT_RCDATA, wipe.bytes.data(),
                                         DWORD(wipe.bytes.size())));
        appletmachine::Select(c.board);
        CPpTest page;
        const hardwaretests::BoardAccess real = hardwaretests::RealBoard();
        std::vector<ZAR_BRS_DMA_COMMAND> sent;
        std::vector<uint8_t> data;
        bool accepted = false;
        page.m_access.control = [&](ZAR_BOARD b, uint32_t code, void* in, uint32_t inSize, void* out, uint32_t outSize) {
            if (code == IOCTL_ZAR_BRS_DMA_COMMAND) {
                sent.push_back(*static_cast<ZAR_BRS_DMA_COMMAND*>(in));
                const auto* p = reinterpret_cast<const uint8_t*>(uintptr_t(sent.back().HostAddress));
                data.assign(p, p + sent.back().ByteLength);
            }
            const bool ok = real.control(b, code, in, inSize, out, outSize);
            if (code == IOCTL_ZAR_BRS_DMA_COMMAND) accepted = ok;
            return ok;
        };
        RunPage(page, [&](HWND) {
            ASSERT_EQ(page.m_reference.Lines(), int(c.linesAField * 2));
            EXPECT_TRUE(wipeupload::UploadWipe(page, c.resource)) << "board " << c.board;
        });
        ASSERT_EQ(sent.size(), 1u) << "board " << c.board;
        EXPECT_EQ(sent[0].Kind, 1u);
        EXPECT_EQ(sent[0].FieldSynchronous, 0u);
        EXPECT_EQ(sent[0].Source, 0u);
        EXPECT_EQ(sent[0].ByteLength, c.linesAField * 2 * 1440);
        EXPECT_TRUE(accepted) << "the board driver takes the transfer";
        ASSERT_EQ(data.size(), wipe.samples.size() * 2);
        EXPECT_EQ(data[0], 0x00);
        EXPECT_EQ(data[1], 0x00);
        EXPECT_EQ(data[2], 0xA5);
        EXPECT_EQ(std::memcmp(data.data() + 3, reinterpret_cast<const uint8_t*>(wipe.samples.data()) + 3, data.size() - 3),
                  0)
            << "both fields as packed";
    }
}

// Every resource that is no packed wipe of the board's size, or whose
// preview or body would be read past its end, is refused before anything
// is sent.
TEST_F(ImageTestsTest, AWipeThatIsNotAPackedWipeOfTheBoardsSizeIsRefused)
{
    const WipeResource good = MakeWipe(243);
    const size_t body = sizeof(ZAR_WFX_HEADER) + 8 * 24 * 4;
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> change;
    };
    const Case cases[] = {
        {"packed size word 1", [](std::vector<uint8_t>& b) { PutU32(b, 64, 1); }},
        {"packed size word 0", [](std::vector<uint8_t>& b) { PutU32(b, 64, 0); }},
        {"no packed flag", [](std::vector<uint8_t>& b) { PutU32(b, 68, 3 | ZAR_WFX_FLAG_PREVIEW); }},
        {"no magic", [](std::vector<uint8_t>& b) { b[0] = 'X'; }},
        {"625 lines on a 525 board", [](std::vector<uint8_t>& b) { PutU32(b, 48, 288); }},
        {"first word is not the packed size", [body](std::vector<uint8_t>& b) { PutU32(b, body, 4); }},
        {"preview past the end", [](std::vector<uint8_t>& b) { b[76] = 0xFF, b[77] = 0xFF; }},
        {"body cut short", [](std::vector<uint8_t>& b) { b.resize(b.size() - 4); }},
        {"header cut short", [](std::vector<uint8_t>& b) { b.resize(80); }},
        {"stream without its end code", [](std::vector<uint8_t>& b) { PutU32(b, b.size() - 4, 0x80018001); }},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = good.bytes;
        c.change(bytes);
        ASSERT_TRUE(RegisterDataResource(appletmachine::Module(), UINT(wipeupload::kWipe525), RT_RCDATA, bytes.data(),
                                         DWORD(bytes.size())));
        CPpTest page;
        int sent = 0;
        page.m_access.control = [&](ZAR_BOARD, uint32_t, void*, uint32_t, void*, uint32_t) { return ++sent, true; };
        RunPage(page, [&](HWND) { EXPECT_FALSE(wipeupload::UploadWipe(page, wipeupload::kWipe525)) << c.what; });
        EXPECT_EQ(sent, 0) << c.what;
    }
    CPpTest page;
    RunPage(page, [&](HWND) { EXPECT_FALSE(wipeupload::UploadWipe(page, 999)) << "no such resource"; });
}

// Capturing into the bank on display first moves the display to the other
// bank; capturing into the other bank leaves it.
TEST_F(ImageTestsTest, CapturingIntoTheShownBankFirstMovesTheDisplay)
{
    CPpTest page;
    RunPage(page, [&](HWND) {
        std::vector<uint8_t> frame(page.m_reference.FrameBytes());
        ZAR_GFX_FRAMESTORE store{};
        ZarGfxGetFramestore(page.m_board, &store);
        store.Words[4] = imagetests::kBankA;
        ZarGfxSetFramestore(page.m_board, &store);
        EXPECT_GE(imagetests::Capture(page, frame.data(), imagetests::kBankB, imagetests::kProgramOutput), 0);
        ZarGfxGetFramestore(page.m_board, &store);
        EXPECT_EQ(store.Words[4], imagetests::kBankA) << "another bank stays on display";
        EXPECT_GE(imagetests::Capture(page, frame.data(), imagetests::kBankA, imagetests::kPreviewOutput), 0);
        ZarGfxGetFramestore(page.m_board, &store);
        EXPECT_EQ(store.Words[4], imagetests::kBankB);
    });
}

}  // namespace

// The Details page through the shell stand-in, on a machine without a
// board: the handler found by the file's type, given the selection, its
// page filled from the clip file; and the page's texts of every coding
// kind, the slider's ticks and the play range's corrections.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/user/script.h"
#include "shell/KivPropertyPage/details_text.h"
#include "shell/common/audio_clip_file.h"
#include "shell/common/clip_info_block.h"
#include "shell_files.h"
#include "shell_servers.h"
#include "tests/cpl/controls_seen.h"
#include "tests/cpl/dialog_checks.h"
#include "tests/cpl/picture_text.h"
#include "tests/platform/win32/w32_machine.h"
#include "tools/shell_standin.h"

namespace {

using shelltest::ClipSpec;

// Each test here shows the page on a machine without a board. TearDown takes and drops any message
// boxes still queued, so a test that checks TakeUnexpectedMessageBoxes sees only boxes raised by
// its own page.
class DetailsPage : public ::testing::Test {
protected:
    // Runs once per suite: registers the handler and makes the folder for the clips. The
    // registration test calls it again after unregistering, so the tests after it still find the
    // handler.
    static void SetUpTestSuite()
    {
        ASSERT_EQ(shelltest::RunServerEntry("KivPropertyPage.dll", "DllRegisterServer"), S_OK);
        CreateDirectoryA("C:\\details", nullptr);
    }
    void TearDown() override { user::script::TakeUnexpectedMessageBoxes(); }

    // Writes the spec as a KIV clip under C:\details and returns its machine path. A failed write
    // is only an EXPECT failure, so the path is returned either way.
    static std::string Clip(const char* name, const ClipSpec& spec)
    {
        const std::string path = std::string("C:\\details\\") + name;
        EXPECT_TRUE(shelltest::WriteMachineFile(path, shelltest::KivClip(spec)));
        return path;
    }
    // The page's field texts, by control id.
    static std::map<int, std::string> PageOf(const std::vector<std::string>& files, shellstandin::SheetResult* result)
    {
        std::map<int, std::string> texts;
        *result = shellstandin::ShowProperties(files, [&](HWND sheet) {
            // The page's messages are pumped first, so its fields have been filled from the clip
            // before they are read.
            user::script::Pump();
            HWND page = shellstandin::FirstPage(sheet);
            // Only the listed ids are read. Any other id looked up in the map comes back as an
            // empty string.
            for (int id : {204, 205, 206, 207, 208, 211, 212, 214, 215})
                texts[id] = user::script::Text(GetDlgItem(page, id));
            // Control 210 is the play button. Its state is stored as text so one map carries both
            // the fields and the button.
            texts[210] = IsWindowEnabled(GetDlgItem(page, 210)) ? "enabled" : "disabled";
        });
        return texts;
    }
};

// Checks each key the server writes, then unregisters and checks that every key is gone.
// Re-registering at the end keeps the rest of the suite working, because suite setup does not run
// again.
TEST_F(DetailsPage, RegistrationNamesTheHandlerOfTheKivAndKvaTypes)
{
    const std::string clsid = "{946516D9-D60A-11D1-B988-00A0C906C98A}";
    EXPECT_EQ(shelltest::RegistryText(HKEY_CLASSES_ROOT, ".kiv"), "KIVMediaFile");
    EXPECT_EQ(shelltest::RegistryText(HKEY_CLASSES_ROOT, ".kva"), "KIVMediaFile") << "audio clips get the page too";
    EXPECT_EQ(shelltest::RegistryText(HKEY_CLASSES_ROOT, "KIVMediaFile"), "KIV Media File");
    EXPECT_EQ(shelltest::RegistryText(HKEY_CLASSES_ROOT, "KIVMediaFile\\shellex\\PropertySheetHandlers\\KIVPage"), clsid);
    EXPECT_EQ(shelltest::RegistryText(HKEY_CLASSES_ROOT, "CLSID\\" + clsid + "\\InprocServer32"),
              "C:\\WINNT\\system32\\KivPropertyPage.dll");
    EXPECT_EQ(shelltest::RegistryText(HKEY_CLASSES_ROOT, "CLSID\\" + clsid + "\\InprocServer32", "ThreadingModel"),
              "Apartment");
    EXPECT_EQ(shelltest::RegistryText(HKEY_CLASSES_ROOT, "CLSID\\" + clsid + "\\ProgID"), "KIVPropExt.KIVPropExt.1");
    EXPECT_TRUE(shelltest::KeyExists(HKEY_CLASSES_ROOT, "CLSID\\" + clsid + "\\Programmable"));
    EXPECT_EQ(shelltest::RegistryText(HKEY_CLASSES_ROOT, "KIVPropExt.KIVPropExt\\CurVer"), "KIVPropExt.KIVPropExt.1");

    ASSERT_EQ(shelltest::RunServerEntry("KivPropertyPage.dll", "DllUnregisterServer"), S_OK);
    EXPECT_EQ(shelltest::RegistryText(HKEY_CLASSES_ROOT, ".kiv"), "<absent>");
    EXPECT_EQ(shelltest::RegistryText(HKEY_CLASSES_ROOT, ".kva"), "<absent>");
    for (const std::string key : {"KIVMediaFile", "KIVPropExt.KIVPropExt", "KIVPropExt.KIVPropExt.1"})
        EXPECT_FALSE(shelltest::KeyExists(HKEY_CLASSES_ROOT, key)) << key;
    EXPECT_FALSE(shelltest::KeyExists(HKEY_CLASSES_ROOT, "CLSID\\" + clsid));
    SetUpTestSuite();
}

// With two files selected, one handler is created but none is initialised, so no page is added to
// the sheet.
TEST_F(DetailsPage, TwoSelectedFilesAddNoPage)
{
    const std::string a = Clip("a.kiv", ClipSpec{}), b = Clip("b.kiv", ClipSpec{});
    shellstandin::SheetResult result;
    PageOf({a, b}, &result);
    EXPECT_EQ(result.handlers, 1);
    EXPECT_EQ(result.initialised, 0);
    EXPECT_EQ(result.pages, 0);
}

TEST_F(DetailsPage, WithoutABoardThePageShowsTheClipAndHardwareNotAvailable)
{
    // A zeroed 256-byte info block carrying the source name. The 32-bit code is copied in at byte
    // 32 (20 + 12), and the page is expected to show it as 01:02:03;12.
    uint8_t block[256] = {};
    ASSERT_TRUE(WriteClipSourceInfo(block, "Reel 9", FALSE));
    const uint32_t code = 0x01020300 | 0x40 | 0x12;
    std::memcpy(block + 20 + 12, &code, 4);
    ClipSpec spec;
    spec.frames = 300;
    // Key kind 1 gives the alpha line of coding kind 1, matching the second entry in the
    // DetailsText alpha table below.
    spec.key = true;
    spec.keyKind = 1;
    spec.infoBlock = block;
    shellstandin::SheetResult result;
    auto page = PageOf({Clip("reel.kiv", spec)}, &result);
    ASSERT_EQ(result.pages, 1) << result.why;
    EXPECT_EQ(page[204], "Reel 9");
    EXPECT_EQ(page[205], "01:02:03;12");
    EXPECT_EQ(page[206], "300 frames");
    EXPECT_EQ(page[207], "4:2:2 MJPEG, 720 x 486, 29.97 fps");
    EXPECT_EQ(page[212], "Uncompressed YUV Alpha Channel");
    // For a 300-frame clip the fields 214 and 215 read 0 and 300.
    EXPECT_EQ(page[214], "0");
    EXPECT_EQ(page[215], "300");
    // With no board the status field reads "Hardware not available" and play stays disabled. No
    // message box is raised.
    EXPECT_EQ(page[208], "Hardware not available");
    EXPECT_EQ(page[210], "disabled");
    EXPECT_TRUE(user::script::TakeUnexpectedMessageBoxes().empty());
}

TEST_F(DetailsPage, SourceTextsWithoutAndWithAnEmptyRecord)
{
    shellstandin::SheetResult result;
    // A clip without an info block shows "Unavailable" in both source fields. A record whose name
    // is empty shows "Not Specified" and a zero code with colons instead.
    EXPECT_EQ(PageOf({Clip("none.kiv", ClipSpec{})}, &result)[204], "Unavailable");
    EXPECT_EQ(PageOf({Clip("none.kiv", ClipSpec{})}, &result)[205], "Unavailable");
    uint8_t block[256] = {};
    ASSERT_TRUE(WriteClipSourceInfo(block, "", FALSE));
    ClipSpec spec;
    spec.infoBlock = block;
    auto page = PageOf({Clip("empty.kiv", spec)}, &result);
    EXPECT_EQ(page[204], "Not Specified");
    EXPECT_EQ(page[205], "00:00:00:00");
}

// The page as the screen shows it: every label and field whole when it
// comes up, after its tab is clicked (the tab control under the page
// repaints), and after the focus moves through its fields.
TEST_F(DetailsPage, ThePageShowsEveryControlOverItsSheetsTabs)
{
    uint8_t block[256] = {};
    ASSERT_TRUE(WriteClipSourceInfo(block, "Reel 9", FALSE));
    ClipSpec spec;
    spec.frames = 300;
    spec.infoBlock = block;
    // Missing controls from all three checkpoints are gathered here, so a single failure lists
    // every checkpoint where a control was hidden.
    std::vector<std::string> unseen;
    shellstandin::SheetResult result = shellstandin::ShowProperties({Clip("seen.kiv", spec)}, [&](HWND sheet) {
        user::script::Pump();
        for (auto& u : controlsseen::Unseen(sheet, "details-shown")) unseen.push_back(u);
        HWND tabs = reinterpret_cast<HWND>(SendMessageA(sheet, PSM_GETTABCONTROL, 0, 0));
        ASSERT_NE(tabs, nullptr);
        // Clicking the tab makes the tab control under the page repaint, which is the case the
        // second check covers.
        user::script::Choose(tabs, 0);
        SetFocus(tabs);
        user::script::Pump();
        for (auto& u : controlsseen::Unseen(sheet, "details-tab-clicked")) unseen.push_back(u);
        HWND page = shellstandin::FirstPage(sheet);
        for (int id : {204, 205, 206, 207, 208}) SetFocus(GetDlgItem(page, id));
        user::script::Pump();
        for (auto& u : controlsseen::Unseen(sheet, "details-fields-visited")) unseen.push_back(u);
    });
    ASSERT_EQ(result.pages, 1) << result.why;
    EXPECT_EQ(unseen, std::vector<std::string>{});
}

// A source tape name of 79 characters is longer than its field: a user
// clicks into the field, Home shows its start and End brings its end into
// the picture. The field is a tab stop.
TEST_F(DetailsPage, TheEndOfALongSourceTapeNameCanBeBroughtIntoView)
{
    // Worked length: the 24-character start grows by " reel" to 74 characters. Cutting to 71 and
    // adding the 8-character " LASTBIT" gives 79, with "LASTBIT" at indices 72 to 78.
    std::string name = "Studio Four archive reel";
    while (name.size() < 72) name += " reel";
    name = name.substr(0, 71) + " LASTBIT";
    ASSERT_EQ(name.size(), 79u);
    uint8_t block[256] = {};
    ASSERT_TRUE(WriteClipSourceInfo(block, name.c_str(), FALSE));
    ClipSpec spec;
    spec.infoBlock = block;
    const std::string clip = Clip("long.kiv", spec);
    std::string text;
    // The flags that should end false start out true. If the callback never runs, the EXPECT_FALSE
    // checks then fail instead of passing.
    bool startShown = false, endShownBefore = true, endShown = false, startAgain = true;
    DWORD style = 0;
    shellstandin::ShowProperties({clip}, [&](HWND sheet) {
        user::script::Pump();
        HWND page = shellstandin::FirstPage(sheet);
        HWND field = GetDlgItem(page, 204);
        const HFONT font = picturetext::FontOf(field);
        text = user::script::Text(field);
        style = DWORD(GetWindowLongA(field, GWL_STYLE));
        // The field is clicked first so it has the focus that Home and End need.
        user::script::Click(field);
        user::script::Key(VK_HOME);
        startShown = picturetext::WindowShowsText(field, "Studio Four", font);
        endShownBefore = picturetext::WindowShowsText(field, "LASTBIT", font);
        user::script::Key(VK_END);
        SetFocus(nullptr);  // no caret over the letters
        endShown = picturetext::WindowShowsText(field, "LASTBIT", font);
        startAgain = picturetext::WindowShowsText(field, "Studio Four", font);
    });
    EXPECT_EQ(text, name);
    EXPECT_TRUE(startShown) << "Home shows the name's start";
    EXPECT_FALSE(endShownBefore) << "the name is longer than its field";
    EXPECT_TRUE(endShown) << "End brings the name's end into the picture";
    EXPECT_FALSE(startAgain) << "and its start out of it";
    EXPECT_TRUE(style & WS_TABSTOP);
}

// A click on the first word of the long name, or on its last once End has
// brought it into view, puts the caret there and leaves the field showing
// what it showed: the click's focus does not scroll it to its end.
TEST_F(DetailsPage, AClickOnTheFirstOrLastWordOfALongSourceTapeNameLeavesItInView)
{
    std::string name = "Studio Four archive reel";
    while (name.size() < 72) name += " reel";
    name = name.substr(0, 71) + " LASTBIT";
    uint8_t block[256] = {};
    ASSERT_TRUE(WriteClipSourceInfo(block, name.c_str(), FALSE));
    ClipSpec spec;
    spec.infoBlock = block;
    const std::string clip = Clip("clicked.kiv", spec);
    // caret stays -1 unless the click left an empty selection. found is false when the word is not
    // drawn or the click misses.
    struct Seen {
        bool found = false;
        int caret = -1;
        bool start = false, end = false;
    } first, last;
    shellstandin::ShowProperties({clip}, [&](HWND sheet) {
        user::script::Pump();
        HWND field = GetDlgItem(shellstandin::FirstPage(sheet), 204);
        const HFONT font = picturetext::FontOf(field);
        // The key scrolls the field, and the focus is dropped so no caret covers the text. The
        // word is then located in the drawn picture and clicked.
        auto clickOn = [&](const char* word, UINT key, Seen* seen) {
            SetFocus(field);
            user::script::Key(key);
            SetFocus(nullptr);
            const POINT at = dialogchecks::WhereShown(field, word, font);
            seen->found = at.x >= 0 && user::script::ClickAt(field, at);
            DWORD start = 0, end = 0;
            SendMessageA(field, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
            // A collapsed selection is the caret. A click that selected text records -1, which
            // fails the range checks below.
            seen->caret = start == end ? int(end) : -1;
            SetFocus(nullptr);  // no caret over the letters
            seen->start = picturetext::WindowShowsText(field, "Studio Four", font);
            seen->end = picturetext::WindowShowsText(field, "LASTBIT", font);
        };
        clickOn("Studio", VK_HOME, &first);
        clickOn("LASTBIT", VK_END, &last);
    });
    ASSERT_TRUE(first.found) << "\"Studio\" in the field's picture";
    // "Studio" spans indices 0 to 5, so a caret strictly between 0 and 6 lies inside the word.
    EXPECT_GT(first.caret, 0);
    EXPECT_LT(first.caret, 6) << "the caret inside the first word";
    EXPECT_TRUE(first.start) << "the start stays in the picture";
    EXPECT_FALSE(first.end);
    ASSERT_TRUE(last.found) << "\"LASTBIT\" in the field's picture";
    // "LASTBIT" starts at index 72 of the 79-character name, so the caret must fall strictly
    // between 72 and 79.
    EXPECT_GT(last.caret, 72);
    EXPECT_LT(last.caret, 79) << "the caret inside the last word";
    EXPECT_TRUE(last.end) << "the end stays in the picture";
    EXPECT_FALSE(last.start);
}

TEST_F(DetailsPage, BadClipFilesAreReportedAndThePageStays)
{
    // A 10-byte file is refused with a single error box, yet the sheet still gets its page.
    EXPECT_TRUE(shelltest::WriteMachineFile("C:\\details\\short.kiv", shelltest::Bytes(10, 'x')));
    shellstandin::SheetResult result;
    PageOf({"C:\\details\\short.kiv"}, &result);
    EXPECT_EQ(result.pages, 1);
    auto boxes = user::script::TakeUnexpectedMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Error");
    EXPECT_EQ(boxes[0].text, "Not a valid KIV Media File.");
    ClipSpec wide;
    // A clip whose header size is 20 is recognised as a KIV file but reported as an unknown
    // format.
    wide.headerSize = 20;
    PageOf({Clip("wide.kiv", wide)}, &result);
    boxes = user::script::TakeUnexpectedMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Unknown KIV Media File format.");
}

TEST_F(DetailsPage, AnAudioClipWithTwoLinkedVideoFilesShowsMultipleVideoFiles)
{
    const std::string a = Clip("first.kiv", ClipSpec{}), b = Clip("second.kiv", ClipSpec{});
    // The chunk is 44 zero bytes, then an entry count of 2. Each entry holds two 32-bit values, 0
    // and 9, and a 260-byte path. With both entries the page totals 20 frames.
    shelltest::Bytes bd11(44, 0);
    shelltest::Put32(bd11, 2);
    for (const std::string& path : {a, b}) {
        shelltest::Put32(bd11, 0);
        shelltest::Put32(bd11, 9);
        shelltest::PutText(bd11, path.c_str(), 260);
    }
    ASSERT_TRUE(shelltest::WriteMachineFile("C:\\details\\sound.kva", shelltest::Riff("WAVE", {{"BD11", bd11}})));
    // The server's own registration gives the audio clip its page.
    shellstandin::SheetResult result;
    auto page = PageOf({"C:\\details\\sound.kva"}, &result);
    ASSERT_EQ(result.pages, 1) << result.why;
    // Linked video files produce the "Multiple Video Files" format line and leave the alpha line
    // empty.
    EXPECT_EQ(page[207], "Multiple Video Files");
    EXPECT_EQ(page[212], "");
    EXPECT_EQ(page[206], "20 frames");
}

TEST(DetailsText, FormatLinesOfEveryCodingKind)
{
    struct Case {
        uint32_t kind;
        uint32_t flags;
        const char* line;
    };
    const Case cases[] = {
        {0, 4, "4:2:2 MJPEG, 720 x 486, 29.97 fps"},
        {1, 4 | 1, "4:2:2 Uncompressed YUV, 720 x 486, 29.97 fps Progressive"},
        {0, 0, "4:2:2 MJPEG, 720 x 486, 25 fps"},
        {2, 4, "4:2:2 MPEG, 720 x 486, 29.97 fps"},
        {3, 4, "Sony HDCam 60i, 1920 x 1080, 29.97 fps"},
        {4, 4, "Sony HDCam 24p, 1920 x 1080, 23.98 fps"},
        {5, 4, "Sony HDCam 50i, 1920 x 1080, 50 fps"},
        {6, 4, "DVCProHD 30i, 1920 x 1080, 30 fps"},
        {7, 4, "DVCProHD 30iX, 1920 x 1080, 29.97 fps"},
        {8, 4, "DVCProHD 25i, 1920 x 1080, 25 fps"},
        {9, 4, "DVCProHD 30p, 1920 x 1080, 30 fps"},
        {10, 4, "DVCProHD 30pX, 1920 x 1080, 29.97 fps"},
        {11, 4, "DVCProHD 25p, 1920 x 1080, 25 fps"},
        {12, 4, "DVCProHD 24p, 1920 x 1080, 24 fps"},
        {13, 4, "DVCProHD 24pX, 1920 x 1080, 29.97 fps"},
        {14, 4, "DVCProHD 60p, 1080 x 720, 60 fps"},
        {15, 4 | 1, "DVCProHD 60pX, 1080 x 720, 59.94 fps Progressive"},
        {5, 0, "Sony HDCam 50i, 1920 x 1080, 25 fps"},
        {16, 4, "???, 720 x 486, 29.97 fps"},
    };
    for (const Case& c : cases) {
        ClipSpec spec;
        spec.rate = 25;
        const KIV_FORMAT_CHUNK f = shelltest::Format(spec, 0, c.kind, c.flags);
        EXPECT_EQ(DetailsFormatLine(f), c.line) << "kind " << c.kind;
    }
    const char* const alpha[] = {"MJPEG", "Uncompressed YUV", "MPEG", "Sony HDCam 60i", "Sony HDCam 24p",
                                 "Sony HDCam 50i", "DVCProHD 30i", "DVCProHD 30iX", "DVCProHD 25i", "DVCProHD 30p",
                                 "DVCProHD 30pX", "DVCProHD 25p", "DVCProHD 24p", "DVCProHD 24pX", "DVCProHD 60p",
                                 "DVCProHD 60pX", "???"};
    for (uint32_t kind = 0; kind <= 16; ++kind)
        EXPECT_EQ(DetailsAlphaLine(shelltest::Format(ClipSpec{}, 1, kind, 2)), std::string(alpha[kind]) + " Alpha Channel");
}

TEST(DetailsText, TickSpacingAndThePlayRange)
{
    // Worked: 10000 frames at 25 fps get a tick every 250 frames, 40 ticks. At 4500 frames a tick
    // falls every 25 frames, 180 ticks.
    EXPECT_EQ(DetailsTickSpacing(25, 10000), 250u);
    EXPECT_EQ(DetailsTickSpacing(25, 4500), 25u);
    EXPECT_EQ(DetailsTickSpacing(30, 1000000), 5700u);  // 1,000,000 / 5,400 is above 180
    // A frame rate of 0 does not divide by zero.
    EXPECT_EQ(DetailsTickSpacing(0, 100), 1u);
    EXPECT_EQ(DetailsTickSpacing(0, 1000), 10u);
    struct Case {
        uint32_t count, in, out, wantIn, wantOut;
    };
    // The cases cover each correction. A valid range is kept. An in point past the count drops to
    // 0. An out point past the count is clamped to 100. An out point before the in point becomes
    // in + 1, 61.
    for (const Case c : {Case{100, 10, 50, 10, 50}, Case{100, 150, 50, 0, 50}, Case{100, 10, 500, 10, 100},
                         Case{100, 60, 20, 60, 61}}) {
        uint32_t in = c.in, out = c.out;
        DetailsCorrectRange(c.count, in, out);
        EXPECT_EQ(in, c.wantIn);
        EXPECT_EQ(out, c.wantOut);
    }
}

}  // namespace

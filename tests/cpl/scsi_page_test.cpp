// The SCSI page: its cells' texts, the plot's labels and pixels, and the
// page on a simulated board with four drives (0 and 1 the volume "Media",
// 2 narrow and unformatted, 3 above 4 GB): the device list, the format
// checks and a format, and the speed test measured on the machine's clock,
// run to its end and cancelled.
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "cpl/applet_strings.h"
#include "cpl/controls/column_header_ctrl.h"
#include "cpl/sheet/board_context.h"
#include "cpl/sheet/format_volume_dlg.h"
#include "cpl/sheet/scsi_page.h"
#include "tests/cpl/applet_machine.h"
#include "tests/cpl/dialog_checks.h"
#include "tests/cpl/picture_text.h"
#include "tests/platform/user/screen_picture.h"
#include "tests/cpl/disk_pages_machine.h"

namespace {

using appletmachine::RunPage;
namespace script = user::script;

const bool registered = appletmachine::Register("cpl-scsi", diskpages::Drives());

TEST(ScsiPageTexts, SpeedsOfTheFiveTransferFactorsOnBothWidths)
{
    struct Case {
        uint32_t factor;
        const char* narrow;
        const char* wide;
    };
    const Case cases[] = {{12, "20.0 MB/s", "40.0 MB/s"}, {25, "10.0 MB/s", "20.0 MB/s"}, {31, "8.0 MB/s", "16.0 MB/s"},
                          {37, "6.6 MB/s", "13.2 MB/s"},  {50, "5.0 MB/s", "10.0 MB/s"}, {0, "", ""},
                          {13, "", ""}};
    for (const Case& c : cases) {
        EXPECT_EQ(ScsiSpeedText(c.factor, false), c.narrow) << c.factor;
        EXPECT_EQ(ScsiSpeedText(c.factor, true), c.wide) << c.factor;
    }
}

TEST(ScsiPageTexts, SizesCountTheLastBlockAndPass4GBWithoutWrapping)
{
    EXPECT_EQ(ScsiSizeText(16383), "0.01 GB");
    EXPECT_EQ(ScsiSizeText(8999999), "4.61 GB") << "9,000,000 blocks";
    EXPECT_EQ(ScsiSizeText(0xFFFFFFFFu), "2199.02 GB") << "2^32 blocks";
}

TEST(ScsiPageTexts, EachFormatResultHasItsReason)
{
    EXPECT_EQ(FormatFailureText(-28, 2),
              "The name given would conflict with another volume.\nIf you were trying to reformat that volume, you "
              "didn't select all of the drives in the volume.");
    EXPECT_EQ(FormatFailureText(-26, 1), "File are still being referenced on at least one of the specified volumes.");
    EXPECT_EQ(FormatFailureText(-24, 3), "You must select an even number of devices when formatting a striped volume.");
    EXPECT_EQ(FormatFailureText(-25, 1), "There was a problem writing the data to the disk.");
    EXPECT_EQ(FormatFailureText(-27, 2), "There was a problem writing the data to the disks.");
    EXPECT_EQ(FormatFailureText(-1, 2), "There was a problem writing the data to the disks.");
}

TEST(ScsiPageTexts, SpeedTestSamplesSpanTheDriveLessItsReserveAndATooSmallDriveHasNone)
{
    SpeedTestSettings s;  // 750-block transfers, 8 a sample, 128 samples over 100 %
    uint32_t first = 0, end = 0;
    // 16,384 blocks (last block 16,383): a span of 11,776, 6,000 a sample.
    ASSERT_TRUE(SpeedTestRange(s, 16383, 0, &first, &end));
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(end, 6000u);
    ASSERT_TRUE(SpeedTestRange(s, 16383, 127, &first, &end));
    EXPECT_EQ(first, 5776u) << "the last samples keep within the span";
    EXPECT_EQ(end, 11776u);
    EXPECT_FALSE(SpeedTestRange(s, 4608 + 5998, 0, &first, &end)) << "a span of 5,999 holds no sample";
    EXPECT_FALSE(SpeedTestRange(s, 100, 0, &first, &end));
    // Past 4 GB the span is still counted in 64 bits.
    ASSERT_TRUE(SpeedTestRange(s, 0xFFFFFFFFu, 64, &first, &end));
    EXPECT_EQ(first, uint32_t((uint64_t(1) << 32) / 2 - 4608 / 2));
}

TEST(ScsiPagePlot, LabelsPlaceFourDigitsByTheirExponent)
{
    struct Case {
        double value;
        const char* label;
    };
    const Case cases[] = {{0.0, "    0.00"},    {5.0, "    5.00"},     {7.5, "    7.50"},   {30.0, "    30.0"},
                          {12.5, "    12.5"},   {0.5, "    0.50"},     {0.05, "    0.05"},   {100.0, "    100."},
                          {-2.5, "   -2.50"},   {0.001, " 1.00E-03"},  {1e-20, " 1.00E-20"}, {12345.0, " 1.23E+04"},
                          {-0.00025, "-2.50E-04"}};
    for (const Case& c : cases) EXPECT_EQ(PlotLabel(c.value), c.label) << c.value;
    EXPECT_EQ(TrimmedPlotLabel(30.0), "30.0");
}

// A memory bitmap the size of a plot frame.
struct PlotCanvas {
    PlotCanvas(int w, int h) : width(w), height(h)
    {
        dc = CreateCompatibleDC(nullptr);
        bitmap = CreateCompatibleBitmap(dc, w, h);
        old = SelectObject(dc, bitmap);
    }
    ~PlotCanvas()
    {
        SelectObject(dc, old);
        DeleteObject(bitmap);
        DeleteDC(dc);
    }
    COLORREF At(int x, int y) const { return GetPixel(dc, x, y) & 0xFFFFFF; }
    int width, height;
    HDC dc;
    HBITMAP bitmap;
    HGDIOBJ old;
};

TEST(ScsiPagePlot, TheGridAndTheCurveLieAtThePlotAreasCoordinates)
{
    PlotCanvas canvas(418, 258);  // W = 300, H = 200
    double samples[11] = {30, 30, 17.5, 5, 5, 0, 30, 30, 30, 30, 30};
    DrawPerformancePlot(canvas.dc, canvas.width, canvas.height, PlotScales{}, samples, 11, nullptr);
    EXPECT_EQ(canvas.At(4, 4), 0x000000u) << "the frame's outline";
    EXPECT_EQ(canvas.At(6, 6), 0xC0C0C0u) << "the frame";
    EXPECT_EQ(canvas.At(89, 150), 0x000000u) << "the plot's outline";
    EXPECT_EQ(canvas.At(391, 215), 0x000000u);
    EXPECT_EQ(canvas.At(90, 14 + 7), 0x808080u) << "the first vertical grid line";
    EXPECT_EQ(canvas.At(90 + 15, 14 + 7), 0xFFFFFFu) << "inside a division";
    EXPECT_EQ(canvas.At(90 + 30, 14 + 7), 0x808080u) << "x = r(W/10) + 90";
    EXPECT_EQ(canvas.At(90 + 15, 14 + 20), 0x808080u) << "y = r(H/10) + 14, a horizontal line";
    // The curve (blue): sample 0 at the top, sample 2 at the middle; sample
    // 5 is unmeasured, so nothing is drawn right of sample 4.
    EXPECT_EQ(canvas.At(90, 14), 0xFF0000u);
    EXPECT_EQ(canvas.At(90 + 60, 14 + 100), 0xFF0000u);
    EXPECT_EQ(canvas.At(90 + 105, 14 + 200), 0xFF0000u) << "5 MB/s lies on the bottom edge";
    for (int x = 90 + 181; x < 90 + 300; ++x)
        for (int y = 14; y < 14 + 60; ++y) ASSERT_NE(canvas.At(x, y), 0xFF0000u) << x << "," << y;
}

// The horizontal labels under the plot, in the page's plot frame (228
// units: W = 224) with the page's font: each label stands apart from its
// neighbours in the picture (a run of ink no wider than one label), and
// enough of them are drawn to read the scale.
TEST(ScsiPagePlot, TheHorizontalLabelsDoNotPrintOverEachOther)
{
    HFONT font = CreateFontA(15, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 0, 49, "Courier New");
    for (double depth : {100.0, 1.0, 12345.0}) {
        SCOPED_TRACE(depth);
        PlotCanvas canvas(342, 257);
        PlotScales scales;
        scales.depth = depth;
        DrawPerformancePlot(canvas.dc, canvas.width, canvas.height, scales, nullptr, 0, font);
        HGDIOBJ old = SelectObject(canvas.dc, font);
        TEXTMETRICA tm{};
        GetTextMetricsA(canvas.dc, &tm);
        int widest = 0;
        for (int k = 0; k <= 10; ++k) {
            const std::string label = TrimmedPlotLabel(k / 10.0 * depth);
            SIZE size{};
            GetTextExtentPoint32A(canvas.dc, label.c_str(), int(label.size()), &size);
            widest = std::max(widest, int(size.cx));
        }
        SelectObject(canvas.dc, old);
        const int H = canvas.height - 58, top = H + 22;
        // Columns with label ink, gathered into runs that blank gaps of more
        // than two pixels (the space inside a label) separate.
        std::vector<std::pair<int, int>> runs;
        int lastInk = -100;
        for (int x = 6; x < canvas.width - 6; ++x) {
            bool ink = false;
            for (int y = top; y < top + tm.tmHeight && !ink; ++y) ink = canvas.At(x, y) == 0x000000u;
            if (!ink) continue;
            if (x - lastInk > 3) runs.emplace_back(x, x);
            runs.back().second = x;
            lastInk = x;
        }
        EXPECT_GE(runs.size(), 5u);
        for (const auto& r : runs) EXPECT_LE(r.second - r.first + 1, widest) << "a run at " << r.first;
    }
    DeleteObject(font);
}

class ScsiPage : public ::testing::Test {
protected:
    void SetUp() override
    {
        appletmachine::Select(0);
        // The pages' own templates go with the applet's module.
        SetAppletModule(appletmachine::Module());
        diskpages::EnsureMediaVolume();
        script::AnswerMessageBoxes(IDOK);
    }
    void TearDown() override { script::AnswerMessageBoxes(0); }

    static std::string Cell(CPpScsi& page, int row, int column) { return page.List().GetItemText(row, column); }
    static void Select(CPpScsi& page, std::initializer_list<int> rows)
    {
        page.List().SetItemState(-1, 0, LVIS_SELECTED);
        for (int r : rows) page.List().SetItemState(r, LVIS_SELECTED, LVIS_SELECTED);
    }
    static void Click(HWND page, int id) { SendMessageA(page, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), LPARAM(GetDlgItem(page, id))); }
    std::vector<std::string> seen;
    static std::vector<std::string> Answered()
    {
        std::vector<std::string> texts;
        for (const auto& box : script::TakeAnsweredMessageBoxes()) texts.push_back(box.text);
        return texts;
    }
};

TEST_F(ScsiPage, ListsTheSixteenIdsWithTheirDrivesAndVolumes)
{
    CPpScsi page;
    RunPage(page, {[&](HWND hwnd) {
        HWND list = GetDlgItem(hwnd, CPpScsi::kList);
        const struct {
            const char* title;
            int width;
        } columns[] = {{"ID", 32},   {"Volume", 76}, {"Stripe", 42},  {"Vendor", 76}, {"Product", 108},
                       {"Rev", 0},   {"Serial #", 0}, {"Size", 52},    {"Speed", 64},  {"Width", 48},
                       {"Offset", 0}, {"Cache", 0},  {"S/C", 0},      {"Status", 77}};
        for (int i = 0; i < 14; ++i) {
            char text[32] = {};
            LVCOLUMNA column{};
            column.mask = LVCF_TEXT | LVCF_WIDTH;
            column.pszText = text;
            column.cchTextMax = sizeof text;
            ASSERT_TRUE(SendMessageA(list, LVM_GETCOLUMNA, i, LPARAM(&column))) << i;
            EXPECT_STREQ(text, columns[i].title);
            EXPECT_EQ(column.cx, columns[i].width) << columns[i].title;
        }
        ASSERT_EQ(page.List().GetItemCount(), 16);
        EXPECT_EQ(Cell(page, 0, 0), " 0");
        EXPECT_EQ(Cell(page, 0, 1), "Media");
        EXPECT_EQ(Cell(page, 0, 2), "0");
        EXPECT_EQ(Cell(page, 1, 2), "1");
        EXPECT_EQ(Cell(page, 0, 13), "Ready");
        EXPECT_EQ(Cell(page, 0, 3), "SOLVSIM ") << "as the drive reports it";
        EXPECT_EQ(Cell(page, 0, 8), "40.0 MB/s");
        EXPECT_EQ(Cell(page, 0, 9), "16 Bit");
        EXPECT_EQ(Cell(page, 2, 1), "unformatted");
        EXPECT_EQ(Cell(page, 2, 13), "unformatted");
        EXPECT_EQ(Cell(page, 2, 2), "");
        EXPECT_EQ(Cell(page, 2, 8), "10.0 MB/s");
        EXPECT_EQ(Cell(page, 2, 9), "8 Bit");
        EXPECT_EQ(Cell(page, 3, 7), "4.61 GB");
        EXPECT_EQ(Cell(page, 4, 3), "Not Detected");
        // The picture of the list (the folder ZAR_TEST_PICTURES names keeps it)
        // shows its header and its rows' texts.
        EXPECT_FALSE(user::Snapshot(GetParent(hwnd), "scsi-page-devices").empty());
        const picturetext::Picture shown = picturetext::PictureOf(hwnd);
        const HFONT font = picturetext::FontOf(list);
        for (const char* text : {"ID", "Volume", "Stripe", "Vendor", "Product", "Media", "SOLVSIM", "VIRTUAL DISK",
                                 "unformatted", "Host Adapter"})
            EXPECT_TRUE(picturetext::Shows(shown, picturetext::InkOf(text, font))) << "\"" << text << "\" in the picture";
        EXPECT_EQ(Cell(page, 4, 1), "");
        EXPECT_EQ(page.FlagWord(4), 8u);
        EXPECT_EQ(page.FlagWord(7), 8u);
        EXPECT_EQ(page.FlagWord(0), 1u);
        EXPECT_EQ(page.FlagWord(2), 0u);
        // Nothing selected: neither button.
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(hwnd, CPpScsi::kFormat)));
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(hwnd, CPpScsi::kSpeedTest)));
        EXPECT_TRUE(IsWindowEnabled(GetDlgItem(hwnd, CPpScsi::kRescan)));
        EXPECT_FALSE(IsWindowVisible(GetDlgItem(hwnd, CPpScsi::kDirection)));
    }});
}

// The sixteen rows and fourteen columns overflow the list both ways: its
// bars bring the last row and then the last columns into view, and the
// picture shows them.
TEST_F(ScsiPage, TheListScrollsToItsLastRowAndItsLastColumn)
{
    CPpScsi page;
    RunPage(page, {[&](HWND hwnd) {
        HWND list = GetDlgItem(hwnd, CPpScsi::kList);
        const HFONT font = picturetext::FontOf(list);
        auto shows = [&](const char* text) { return picturetext::Shows(picturetext::PictureOf(list), picturetext::InkOf(text, font)); };
        ASSERT_EQ(page.List().GetItemCount(), 16);
        EXPECT_TRUE(shows("ID"));
        EXPECT_FALSE(shows("Status")) << "the last column lies right of the list";
        EXPECT_FALSE(shows("15")) << "the last row lies below it";
        SendMessageA(list, WM_VSCROLL, SB_BOTTOM, 0);
        EXPECT_TRUE(shows("15")) << "the last row's id";
        EXPECT_TRUE(shows("14"));
        SendMessageA(list, WM_HSCROLL, SB_RIGHT, 0);
        EXPECT_FALSE(user::Snapshot(GetParent(hwnd), "scsi-page-scrolled").empty());
        for (const char* text : {"Size", "Speed", "Width", "Status", "unformatted"})
            EXPECT_TRUE(shows(text)) << "\"" << text << "\" in the picture";
        EXPECT_FALSE(shows("Volume")) << "the first columns scrolled out";
    }});
}

TEST_F(ScsiPage, AFormatIsCheckedBeforeAnyDialogAndSkipsTheBoardsOwnId)
{
    CPpScsi page;
    RunPage(page, {[&](HWND hwnd) {
        Click(hwnd, CPpScsi::kFormat);
        Select(page, {0, 1, 2});
        Click(hwnd, CPpScsi::kFormat);
        Select(page, {2, 4});
        Click(hwnd, CPpScsi::kFormat);
        Select(page, {7});
        Click(hwnd, CPpScsi::kFormat);
        EXPECT_FALSE(page.List().GetItemState(7, LVIS_SELECTED) & LVIS_SELECTED) << "id 7 is deselected";
        seen = Answered();
    }});
    EXPECT_EQ(seen, (std::vector<std::string>{
                              "You must select one or more SCSI devices to format as a volume.",
                              "You must select an even number of devices when formatting a striped volume.",
                              "No drive was detected on one or more of the SCSI IDs you have selected.",
                              "You must select one or more SCSI devices to format as a volume."}));
}

TEST_F(ScsiPage, OneDriveWithIdSevenFormatsAsAVolumeOfOneWithItsDefaultFolder)
{
    CPpScsi page;
    RunPage(page, {[&](HWND hwnd) {
                       Select(page, {2, 7});
                       Click(hwnd, CPpScsi::kFormat);  // returns once the dialog and the format ended
                       EXPECT_EQ(Cell(page, 2, 1), "Solo");
                       EXPECT_EQ(Cell(page, 2, 2), "") << "a volume of one drive has no stripe position";
                       EXPECT_EQ(Cell(page, 2, 13), "Ready");
                       seen = Answered();
                   },
                   [&](HWND) {
                       // Inside the dialog's own loop.
                       HWND dialog = GetActiveWindow();
                       ASSERT_EQ(script::Text(dialog), "Format Volume Information");
                       EXPECT_EQ(script::Text(GetDlgItem(dialog, CFormatVolumeDlg::kFolderName)), "Folder");
                       EXPECT_EQ(IsDlgButtonChecked(dialog, CFormatVolumeDlg::kCreateFolder), UINT(BST_CHECKED));
                       SetDlgItemTextA(dialog, CFormatVolumeDlg::kVolumeName, "Solo");
                       SendMessageA(dialog, WM_COMMAND, IDOK, 0);
                   }});
    EXPECT_EQ(seen, (std::vector<std::string>{"Format Complete!"}));
    ZAR_SYSTEM_PREFS prefs{};
    ASSERT_EQ(ZarDcGetSystemPrefs(Board().current, &prefs), 0);
    const std::string folder = std::string(1, prefs.MediaDriveLetter) + ":\\KIV\\Solo\\Folder";
    EXPECT_FALSE(CreateDirectoryA(folder.c_str(), nullptr)) << folder;
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS)) << "the default folder was made";
}

// The bytes of the small drives 0 to 2, as their images hold them.
// Each image whole, read in one go: 8 MB a drive taken a byte at a time
// costs seconds under the emulator, and a case reads them twice.
std::vector<std::string> SmallDriveImages()
{
    std::vector<std::string> images;
    for (int id = 0; id < 3; ++id) {
        std::ifstream in(diskpages::DriveImage("cpl-scsi", id), std::ios::binary | std::ios::ate);
        std::string bytes(in ? size_t(in.tellg()) : 0, '\0');
        in.seekg(0);
        in.read(bytes.data(), std::streamsize(bytes.size()));
        EXPECT_EQ(size_t(in.gcount()), bytes.size()) << "drive " << id;
        EXPECT_EQ(bytes.size(), 16384u * 512) << "drive " << id;
        images.push_back(std::move(bytes));
    }
    return images;
}

std::string MediaVolumeFolder()
{
    ZAR_SYSTEM_PREFS prefs{};
    EXPECT_EQ(ZarDcGetSystemPrefs(Board().current, &prefs), 0);
    return std::string(1, prefs.MediaDriveLetter) + ":\\KIV\\Media";
}

HANDLE OpenFolder(const std::string& path)
{
    return CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The file system refuses these before it touches a drive; the page tells
// the user why. (An odd number of drives never reaches the file system from
// the page: the page refuses it itself, as the test above shows.)
TEST_F(ScsiPage, AFormatTheFileSystemRefusesTellsTheUserWhyAndChangesNoDrive)
{
    const struct {
        const char* what;
        std::initializer_list<int> rows;
        const char* name;
        bool folderOpen;
        std::string message;
    } cases[] = {
        {"a name another volume has", {2}, "Media", false,
         "Format failed: The name given would conflict with another volume.\nIf you were trying to reformat that "
         "volume, you didn't select all of the drives in the volume."},
        {"a folder of the volume open", {0, 1}, "Other", true,
         "Format failed: File are still being referenced on at least one of the specified volumes."},
    };
    script::AnswerMessageBoxes(IDYES);  // "Do you wish to continue?" for drives that hold a volume
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> before = SmallDriveImages();
        HANDLE folder = c.folderOpen ? OpenFolder(MediaVolumeFolder()) : INVALID_HANDLE_VALUE;
        ASSERT_EQ(folder != INVALID_HANDLE_VALUE, c.folderOpen);
        std::vector<std::string> volumes;
        CPpScsi page;
        RunPage(page, {[&](HWND hwnd) {
                           Select(page, c.rows);
                           Click(hwnd, CPpScsi::kFormat);
                           for (int row = 0; row < 2; ++row) volumes.push_back(Cell(page, row, 1));
                           seen = Answered();
                       },
                       [&](HWND) {
                           HWND dialog = GetActiveWindow();
                           ASSERT_EQ(script::Text(dialog), "Format Volume Information");
                           SetDlgItemTextA(dialog, CFormatVolumeDlg::kVolumeName, c.name);
                           SendMessageA(dialog, WM_COMMAND, IDOK, 0);
                       }});
        if (folder != INVALID_HANDLE_VALUE) CloseHandle(folder);
        std::vector<std::string> told;
        for (const std::string& text : seen)
            if (text.rfind("One or more of the selected drives:", 0) != 0) told.push_back(text);
        EXPECT_EQ(told, std::vector<std::string>{c.message});
        EXPECT_EQ(volumes, (std::vector<std::string>{"Media", "Media"}));
        EXPECT_TRUE(SmallDriveImages() == before) << "a drive changed";
    }
}

// What the library answers for each refusal: the three a caller can put
// right by their codes, the others as a failed request.
TEST_F(ScsiPage, TheLibraryAnswersARefusedFormatWithItsReason)
{
    const struct {
        const char* what;
        std::vector<uint32_t> ids;
        const char16_t* name;
        bool folderOpen;
        int32_t result;
    } cases[] = {
        {"an odd number of drives", {0, 1, 2}, u"Three", false, -24},
        {"a folder of the volume open", {0, 1}, u"Other", true, -26},
        {"a name another volume has", {2}, u"media", false, -28},
        {"a drive not there", {2, 4}, u"Other", false, ZAR_E_DRIVER},
        {"a name a file cannot have", {2}, u"a:b", false, ZAR_E_DRIVER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> before = SmallDriveImages();
        HANDLE folder = c.folderOpen ? OpenFolder(MediaVolumeFolder()) : INVALID_HANDLE_VALUE;
        ASSERT_EQ(folder != INVALID_HANDLE_VALUE, c.folderOpen);
        ZAR_VOLUME_INFO record{};
        std::memcpy(record.Name, c.name, std::char_traits<char16_t>::length(c.name) * 2);
        record.DriveCount = uint32_t(c.ids.size());
        for (size_t i = 0; i < c.ids.size(); ++i) record.ScsiIds[i] = c.ids[i];
        EXPECT_EQ(ZarDcFormatVolume(Board().current, &record), c.result);
        if (folder != INVALID_HANDLE_VALUE) CloseHandle(folder);
        EXPECT_TRUE(SmallDriveImages() == before) << "a drive changed";
        PageVolumeList list;
        uint32_t listed = 0;
        ASSERT_TRUE(QueryPageVolumes(Board().current, &list, &listed));
        bool media = false;
        for (uint32_t i = 0; i < listed; ++i) media = media || PageVolumeName(list.volumes[i]) == "Media";
        EXPECT_TRUE(media) << "the volume is still there";
    }
}

// A drive that fails the format's writes is the disks' failure, not one of
// the refusals: the page still says so.
TEST_F(ScsiPage, AFormatADriveFailsTellsTheUserTheDiskFailed)
{
    script::AnswerMessageBoxes(IDYES);  // drive 2 may hold a volume from an earlier case
    sim::ScsiDisk* drive = appletmachine::Hardware().boards[0]->Drive(2);
    drive->Faults().badBlock = 0;  // where the volume entry goes
    CPpScsi page;
    RunPage(page, {[&](HWND hwnd) {
                       Select(page, {2});
                       Click(hwnd, CPpScsi::kFormat);
                       seen = Answered();
                   },
                   [&](HWND) {
                       HWND dialog = GetActiveWindow();
                       ASSERT_EQ(script::Text(dialog), "Format Volume Information");
                       SetDlgItemTextA(dialog, CFormatVolumeDlg::kVolumeName, "Broken");
                       SendMessageA(dialog, WM_COMMAND, IDOK, 0);
                   }});
    drive->Faults().badBlock = -1;
    std::vector<std::string> told;
    for (const std::string& text : seen)
        if (text.rfind("One or more of the selected drives:", 0) != 0) told.push_back(text);
    EXPECT_EQ(told, std::vector<std::string>{"Format failed: There was a problem writing the data to the disk."});
}

TEST_F(ScsiPage, ASpeedTestMeasuresEverySampleOnTheMachinesClockAndCanBeCancelled)
{
    CPpScsi page;
    RunPage(page, {[&](HWND hwnd) {
        page.Settings().samples = 6;
        page.Settings().transferBlocks = 100;
        page.Settings().transfersPerSample = 2;
        Select(page, {2});
        Click(hwnd, CPpScsi::kSpeedTest);
        EXPECT_EQ(page.Mode(), 3);
        EXPECT_EQ(script::Text(GetDlgItem(hwnd, CPpScsi::kSpeedTest)), "Cancel Test");
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(hwnd, CPpScsi::kRescan)));
        for (int i = 0; i < 3000 && page.TestRunning(); ++i) {
            script::Pump();
            Sleep(10);
        }
        script::Pump();
        ASSERT_FALSE(page.TestRunning());
        for (int i = 0; i < 6; ++i) {
            EXPECT_GT(page.Samples()[i], 0.0) << i;
            EXPECT_TRUE(std::isfinite(page.Samples()[i])) << i;
        }
        EXPECT_EQ(page.Samples()[6], 0.0);
        script::Pump();
        EXPECT_FALSE(user::Snapshot(GetParent(hwnd), "scsi-page-speed-test").empty());
        EXPECT_EQ(script::Text(GetDlgItem(hwnd, CPpScsi::kSpeedTest)), "Speed Test");
        EXPECT_TRUE(IsWindowEnabled(GetDlgItem(hwnd, CPpScsi::kRescan)));

        // The plot and the list lie inside the tab control: whatever the tab
        // control repaints (the controls enabled again at the test's end, a
        // tab chosen), the one on show stays over it. The plot is judged by
        // its colours: its grid's white field and the blue curve.
        HWND frame = GetDlgItem(hwnd, CPpScsi::kPlotFrame), list = GetDlgItem(hwnd, CPpScsi::kList);
        HWND tabs = GetDlgItem(hwnd, CPpScsi::kTabs);
        // Every other pixel of every other row is enough to see a 2-pixel
        // curve and a field.
        auto count = [](HWND window, COLORREF colour) {
            RECT r{};
            GetClientRect(window, &r);
            int n = 0;
            for (int y = 0; y < r.bottom; y += 2)
                for (int x = 0; x < r.right; x += 2) n += user::WindowPixel(window, x, y) == colour;
            return n;
        };
        auto expectPlot = [&](const char* when) {
            EXPECT_GT(count(frame, RGB(255, 255, 255)), 1000) << "the grid's field " << when;
            EXPECT_GT(count(frame, RGB(0, 0, 255)), 0) << "the curve " << when;
        };
        auto chooseTab = [&](int index) {
            RECT r{};
            SendMessageA(tabs, TCM_GETITEMRECT, WPARAM(index), LPARAM(&r));
            script::ClickAt(tabs, POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2});
            script::Pump();
        };
        expectPlot("at the test's end");
        chooseTab(0);
        EXPECT_EQ(page.Mode(), 2);
        EXPECT_GT(count(list, GetSysColor(COLOR_WINDOW)), 1000) << "the list's field over the tab control";
        chooseTab(1);
        EXPECT_EQ(page.Mode(), 3);
        expectPlot("shown again");

        // Cancelled at once: what was measured stays, the rest is 0.
        page.Settings().samples = 64;
        Click(hwnd, CPpScsi::kSpeedTest);
        Click(hwnd, CPpScsi::kSpeedTest);
        EXPECT_FALSE(page.TestRunning());
        EXPECT_EQ(page.Samples()[63], 0.0);
        EXPECT_EQ(script::Text(GetDlgItem(hwnd, CPpScsi::kSpeedTest)), "Speed Test");
        seen = Answered();
    }});
    EXPECT_TRUE(seen.empty());
}

TEST_F(ScsiPage, ASpeedTestOfAnEmptyIdOrNoSelectionIsRefused)
{
    CPpScsi page;
    RunPage(page, {[&](HWND hwnd) {
        Click(hwnd, CPpScsi::kSpeedTest);
        Select(page, {5});
        Click(hwnd, CPpScsi::kSpeedTest);
        seen = Answered();
    }});
    EXPECT_EQ(seen, (std::vector<std::string>{"Select a SCSI device from the list first.",
                                                    "There is no device connected to the selected SCSI Device ID."}));
}

TEST_F(ScsiPage, ARescanLocksTheFileSystemAndListsTheDrivesAgain)
{
    CPpScsi page;
    bool ran = false;
    EXPECT_EQ(RunPage(page, {[&](HWND hwnd) {
        ran = true;
        Click(hwnd, CPpScsi::kRescan);
        EXPECT_EQ(Cell(page, 0, 1), "Media");
        seen = Answered();
    }}), IDCANCEL);
    EXPECT_TRUE(ran);
    EXPECT_EQ(seen, (std::vector<std::string>{"File system successfully locked.  You may now add and remove "
                                                    "SCSI drives.\nPress OK when done to perform SCSI bus re-scan."}));
}

// Each part of each of the list's bars, clicked where the picture shows it:
// an arrow scrolls a line, the trough a page, the thumb dragged to the far
// end brings the last row (and the last column) into view, and the chosen
// drive stays chosen.
TEST_F(ScsiPage, EachPartOfTheListsScrollBarsTakesItsClickAndTheSelectionStays)
{
    CPpScsi page;
    RunPage(page, {[&](HWND hwnd) {
        HWND list = GetDlgItem(hwnd, CPpScsi::kList);
        const HFONT font = picturetext::FontOf(list);
        auto shows = [&](const char* text) { return picturetext::Shows(picturetext::PictureOf(list), picturetext::InkOf(text, font)); };
        auto selected = [&] {
            std::vector<int> rows;
            for (int i = -1; (i = page.List().GetNextItem(i, LVNI_SELECTED)) >= 0;) rows.push_back(i);
            return rows;
        };
        auto pos = [&](int bar) {
            SCROLLINFO si{sizeof si, SIF_ALL, 0, 0, 0, 0, 0};
            GetScrollInfo(list, bar, &si);
            return si;
        };
        Select(page, {2});
        UpdateWindow(hwnd);
        const int top = int(SendMessageA(list, LVM_GETTOPINDEX, 0, 0));
        ASSERT_EQ(top, 0);
        // Down arrow: a line.
        auto bar = screenpicture::SeeBar(list, true);
        ASSERT_GE(bar.thumbFrom, 0) << "the vertical bar's thumb in the picture";
        script::ClickAt(list, screenpicture::At(bar, true, bar.to - 8));
        EXPECT_EQ(SendMessageA(list, LVM_GETTOPINDEX, 0, 0), 1);
        EXPECT_EQ(selected(), std::vector<int>{2}) << "the click chose no drive";
        // Up arrow: back a line.
        bar = screenpicture::SeeBar(list, true);
        script::ClickAt(list, screenpicture::At(bar, true, bar.from + 8));
        EXPECT_EQ(SendMessageA(list, LVM_GETTOPINDEX, 0, 0), 0);
        // The trough below the thumb: a page, to the last rows.
        bar = screenpicture::SeeBar(list, true);
        const SCROLLINFO v = pos(SB_VERT);
        script::ClickAt(list, screenpicture::At(bar, true, (bar.thumbTo + bar.to - 16) / 2));
        EXPECT_EQ(SendMessageA(list, LVM_GETTOPINDEX, 0, 0), std::min<int>(int(v.nPage), v.nMax - int(v.nPage) + 1));
        EXPECT_TRUE(shows("15")) << "the last row in the picture";
        // The thumb dragged back to the top.
        bar = screenpicture::SeeBar(list, true);
        script::DragAt(list, screenpicture::At(bar, true, (bar.thumbFrom + bar.thumbTo) / 2), screenpicture::At(bar, true, 0));
        EXPECT_EQ(SendMessageA(list, LVM_GETTOPINDEX, 0, 0), 0);
        EXPECT_TRUE(shows("ID"));
        // The horizontal bar: the right arrow moves the rows and the header
        // left; the thumb dragged to the right end shows the last column.
        auto across = screenpicture::SeeBar(list, false);
        ASSERT_GE(across.thumbFrom, 0) << "the horizontal bar's thumb in the picture";
        script::ClickAt(list, screenpicture::At(across, false, across.to - 8));
        EXPECT_GT(pos(SB_HORZ).nPos, 0);
        across = screenpicture::SeeBar(list, false);
        script::DragAt(list, screenpicture::At(across, false, (across.thumbFrom + across.thumbTo) / 2),
                       screenpicture::At(across, false, across.to));
        const SCROLLINFO h = pos(SB_HORZ);
        EXPECT_EQ(h.nPos, h.nMax - int(h.nPage) + 1);
        for (const char* text : {"Status", "Width"}) EXPECT_TRUE(shows(text)) << "\"" << text << "\" in the picture";
        EXPECT_EQ(selected(), std::vector<int>{2}) << "no click on a bar chose a drive";
        EXPECT_FALSE(user::Snapshot(GetParent(hwnd), "scsi-page-bars-clicked").empty());
    }});
}

// The list's header is the applet's: a right click on it shows the column
// menu (every column, the visible ones ticked), a column hidden at width 0
// is shown from it, and its "Columns..." line opens the Columns dialog,
// which lists every column.
TEST_F(ScsiPage, ARightClickOnTheHeaderShowsTheColumnMenuAndReachesTheColumnsDialog)
{
    CPpScsi page;
    std::vector<std::string> dialogLines;
    bool dialogSeen = false;
    RunPage(page, {[&](HWND hwnd) {
                       HWND list = GetDlgItem(hwnd, CPpScsi::kList);
                       HWND header = reinterpret_cast<HWND>(SendMessageA(list, LVM_GETHEADER, 0, 0));
                       ASSERT_NE(header, nullptr);
                       EXPECT_EQ(page.List().m_header.m_hWnd, header) << "the header was given the applet's class";
                       // Where the picture shows the "Volume" heading.
                       const POINT at = dialogchecks::WhereShown(header, "Volume", picturetext::FontOf(list));
                       ASSERT_GE(at.x, 0);
                       script::RightClickAt(header, at);
                       const std::vector<std::string> menu = script::LastMenu();
                       const std::vector<std::string> expected = {"&Columns...", "-", "*ID", "*Volume", "*Stripe", "*Vendor",
                                                                  "*Product", "Rev", "Serial #", "*Size", "*Speed", "*Width",
                                                                  "Offset", "Cache", "S/C", "*Status"};
                       EXPECT_EQ(menu, expected);
                       // "Rev" shown again from the menu.
                       script::ChooseMenuCommand(CColumnHeaderCtrl::kFirstColumnCommand + 5);
                       script::RightClickAt(header, at);
                       EXPECT_GE(SendMessageA(list, LVM_GETCOLUMNWIDTH, 5, 0), CColumnHeaderCtrl::kVisibleWidth);
                       // The Columns dialog: a modal dialog over the sheet.
                       script::ChooseMenuCommand(CColumnHeaderCtrl::kColumnsCommand);
                       script::RightClickAt(header, at);
                       EXPECT_TRUE(dialogSeen);
                   },
                   [&](HWND) {
                       HWND dialog = FindWindowA(nullptr, "Columns");
                       ASSERT_NE(dialog, nullptr) << "the Columns dialog on the screen";
                       dialogSeen = true;
                       HWND lines = GetDlgItem(dialog, CColumnsDlg::kList);
                       for (int i = 0; i < int(SendMessageA(lines, LB_GETCOUNT, 0, 0)); ++i) {
                           char text[64] = {};
                           SendMessageA(lines, LB_GETTEXT, i, reinterpret_cast<LPARAM>(text));
                           dialogLines.push_back(text);
                       }
                       EXPECT_FALSE(user::Snapshot(nullptr, "scsi-columns-dialog").empty());
                       script::Click(GetDlgItem(dialog, IDOK));
                   }});
    EXPECT_TRUE(dialogSeen);
    EXPECT_EQ(dialogLines.size(), 14u);
}

}  // namespace

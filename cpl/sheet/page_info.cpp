/*
 * Fills the Info page with a text report of the applet, driver, firmware and file versions and the
 * board's I/O options, and offers copy and update buttons. Refresh reads the board's extended
 * version info into the shared board context. VersionReport then formats that info with Build,
 * Dotted and IoOptionsText, adding the versions of driver and library files found under the
 * Windows folder. DrawProductPicture paints the page's bitmap, which RegisterProductBitmap hands
 * to the module under kProductBitmap so that the template's bitmap static can name it.
 */
#include "page_info.h"

#include <cstdio>
#include <cstring>

#include "board_context.h"
#include "cpl/applet_strings.h"
#include "cpl/update/software_update_dlg.h"
#include "cpl/controls/utilities.h"

namespace {

// The right-hand column is 94 units wide, so that the title and the update
// button's text fit on one line; the report gives up the 8 units.
const DLGITEM kItems[] = {
    {"EDIT", "", kInfoReport, ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL | WS_BORDER | WS_TABSTOP, 7, 7, 142,
     196, 0},
    {"STATIC", MAKEINTRESOURCEA(kProductBitmap), 1100, SS_BITMAP, 161, 7, 80, 40, 0},
    {"STATIC", "Solvane Hardware Manager", IDC_STATIC, SS_CENTER, 154, 52, 94, 10, 0},
    {"STATIC", "Made by Ostreva", IDC_STATIC, SS_CENTER, 154, 64, 94, 10, 0},
    {"STATIC", "www.ostreva.example", kInfoLink, SS_CENTER | SS_NOTIFY, 154, 76, 94, 10, 0},
    {"BUTTON", "<< Copy", kInfoCopy, BS_PUSHBUTTON | WS_TABSTOP, 166, 150, 70, 14, 0},
    {"BUTTON", "Check For Software &Update", kInfoUpdate, BS_PUSHBUTTON | WS_TABSTOP, 154, 170, 94, 14, 0},
};
// CAppletPage registers this template and uses kDialogInfo as the page's id.
const DLGTEMPLATEA kDialog = {kDialogInfo, "Info", WS_CHILD | WS_CAPTION, 0, 0, 252, 218, kItems,
                              int(sizeof kItems / sizeof kItems[0]), 0, nullptr};

// The product picture: the board seen from above, green, with its chips,
// its bus connector's gold fingers along the bottom and the name on it.
HBITMAP DrawProductPicture()
{
    constexpr int kWidth = 120, kHeight = 60;
    // A 120 x 60 bitmap at 32 bits per pixel; if creation fails, nullptr is returned, which
    // RegisterProductBitmap treats as nothing to register.
    HBITMAP picture = CreateBitmap(kWidth, kHeight, 1, 32, nullptr);
    if (!picture) return nullptr;
    HDC dc = CreateCompatibleDC(nullptr);
    // The old bitmap is reselected before the DC is deleted, so the picture leaves the DC unowned.
    HGDIOBJ old = SelectObject(dc, picture);
    // Each fill creates and deletes its own brush.
    auto fill = [dc](RECT r, COLORREF colour) {
        HBRUSH brush = CreateSolidBrush(colour);
        FillRect(dc, &r, brush);
        DeleteObject(brush);
    };
    fill({0, 0, kWidth, kHeight}, GetSysColor(COLOR_BTNFACE));
    fill({2, 4, kWidth - 2, kHeight - 8}, RGB(0, 110, 60));
    // Strips 2 units wide every 4 units, from x = 14 to x = 102, which makes 23 of them.
    for (int x = 14; x < kWidth - 14; x += 4) fill({x, kHeight - 8, x + 2, kHeight - 2}, RGB(210, 170, 40));
    fill({10, 10, 40, 30}, RGB(30, 30, 30));
    fill({46, 10, 66, 22}, RGB(30, 30, 30));
    fill({72, 10, 92, 22}, RGB(30, 30, 30));
    fill({100, 8, 116, 40}, RGB(170, 170, 180));  // the video connectors' bracket
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(255, 255, 255));
    HGDIOBJ oldFont = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
    TextOutA(dc, 44, 32, "Solvane", 7);
    SelectObject(dc, oldFont);
    SelectObject(dc, old);
    DeleteDC(dc);
    return picture;
}

// A version as two words, most significant first: a.b.c.d.
void Parts(const uint32_t v[2], unsigned short out[4])
{
    // Example: {0x00020001, 0x00030010} gives 2, 1, 3 and 16.
    out[0] = static_cast<unsigned short>(v[0] >> 16), out[1] = static_cast<unsigned short>(v[0] & 0xFFFF);
    out[2] = static_cast<unsigned short>(v[1] >> 16), out[3] = static_cast<unsigned short>(v[1] & 0xFFFF);
}

std::string Build(const uint32_t v[2])
{
    unsigned short p[4];
    Parts(v, p);
    char text[64];
    // Those example parts print as 2.1.3 (Build 16); Dotted prints them as 2.1.3.16.
    std::snprintf(text, sizeof text, "%hu.%hu.%hu (Build %hu)", p[0], p[1], p[2], p[3]);
    return text;
}

std::string Dotted(const uint32_t v[2])
{
    unsigned short p[4];
    Parts(v, p);
    char text[64];
    std::snprintf(text, sizeof text, "%hu.%hu.%hu.%hu", p[0], p[1], p[2], p[3]);
    return text;
}

// A file's version as "a.b.c (Build d)", or empty without one.
std::string FileBuild(const std::string& path)
{
    DWORD ms = 0, ls = 0;
    // No file or no version resource gives an empty string, which the report prints as not
    // installed or version unknown.
    if (!GetFileVersion(path, &ms, &ls)) return std::string();
    const uint32_t v[2] = {ms, ls};
    return Build(v);
}

// in and out are bit numbers in the capabilities word, with -1 where that direction does not
// exist; the set bits choose the text for both, in only or out only.
struct OptionItem {
    int in, out;  // bit numbers; -1 none
    const char* both;
    const char* inOnly;
    const char* outOnly;
};
// Twelve entries, printed in this order over three lines of five, five and two.
const OptionItem kOptions[12] = {
    {0, 4, " Composite,", " Composite In,", " Composite Out,"},
    {1, 5, " S-Video,", " S-Video In,", " S-Video Out,"},
    {2, 6, " Component,", " Component In,", " Component Out,"},
    {16, 18, " SDI,", " SDI In,", " SDI Out,"},
    {17, 19, " DV,", " DV In,", " DV Out,"},
    {10, 14, " Balanced Audio,", " Balanced Audio In,", " Balanced Audio Out,"},
    {8, 12, " Line In/Out,", " Line In,", " Line Out,"},
    {9, -1, "", " Aux In,", ""},
    {20, 22, " AES,", " AES In,", " AES Out,"},
    {21, 23, " S/PDIF,", " S/PDIF In,", " S/PDIF Out,"},
    {11, 15, " LTC,", " LTC In,", " LTC Out,"},
    {-1, 7, "", "", " VITC Out,"},
};

}  // namespace

void RegisterProductBitmap(HINSTANCE module)
{
    HBITMAP picture = DrawProductPicture();
    if (!picture) return;
    RegisterBitmapResource(module, kProductBitmap, picture);
    DeleteObject(picture);  // the module keeps its own copy
}

std::string IoOptionsText(uint32_t options)
{
    // Zero gives the short None line; set bits that match no entry still produce the full
    // three-line layout.
    if (options == 0) return "IO Options: None";
    std::string items[12];
    for (int i = 0; i < 12; ++i) {
        const OptionItem& o = kOptions[i];
        const bool in = o.in >= 0 && (options >> o.in) & 1;
        const bool out = o.out >= 0 && (options >> o.out) & 1;
        // An entry with neither of its bits set contributes nothing.
        items[i] = in && out ? o.both : in ? o.inOnly : out ? o.outOnly : "";
    }
    std::string text = "IO Options:" + items[0] + items[1] + items[2] + items[3] + items[4] + "\r\n\t" + items[5] +
                       items[6] + items[7] + items[8] + items[9] + "\r\n\t" + items[10] + items[11];
    // The final comma becomes a period only when the text ends with an item, that is, when LTC or
    // VITC is present; options 0x80 ends the third line with " VITC Out.".
    if (!text.empty() && text.back() == ',') text.back() = '.';
    return text;
}

std::string VersionReport(const ZAR_VERSION_INFO_EX& v, const std::string& windows)
{
    std::string r;
    // Section headers come from applet strings; each line is a tab-separated label and value for
    // the multiline edit.
    r += "\r\n-- " + LoadAppletString(kStringDrivers) + " --\r\n";
    r += "ZARDLL.DLL:\t" + Build(v.Library) + "\r\n";
    r += "ZARKD.SYS:\t" + Build(v.BoardDriver) + "\r\n";
    r += "Firmware Version:\t" + Dotted(v.Firmware) + "\r\n";
    char line[128];
    std::snprintf(line, sizeof line, "PCB Rev:  \t%u.%u\r\n", v.RevisionMajor, v.RevisionMinor);
    r += line;
    // The zeroed 18-byte buffer gives the copied id a terminator whenever the field is shorter
    // than the buffer.
    char id[18] = {};
    std::memcpy(id, v.HardwareId, sizeof v.HardwareId);
    r += std::string("Hardware ID:\t") + id + "\r\n";
    // The I/O board section, with its driver file's version and its firmware, appears only when
    // the board reports the I/O board present.
    if (v.IoBoardPresent) {
        r += "\r\n-- Dervo Digital I/O Board --\r\n";
        const std::string io = FileBuild(windows + "system32\\drivers\\ZARIOKD.SYS");
        r += io.empty() ? std::string("version unknown\r\n") : "ZARIOKD.SYS:\t" + io + "\r\n";
        r += "Firmware Version:\t" + Dotted(v.IoFirmware) + "\r\n";
    }
    r += "\r\n-- " + LoadAppletString(kStringFileSystem) + " --\r\n";
    r += "ZARFSKD.SYS:\t" + Build(v.FileSystemDriver) + "\r\n";
    r += "ZarService.exe:\t" + Build(v.Service) + "\r\n";
    r += "\r\n-- Title Support --\r\n";
    r += "INTSCR.DLL:\t" + Dotted(v.TitleComponent) + "\r\n";
    const std::string title = FileBuild(windows + "system32\\KivTitle.dll");
    r += title.empty() ? std::string("Not Installed\r\n") : "KivTitle.DLL:\t" + title + "\r\n";
    r += "\r\n-- Sync Support --\r\n";
    const std::string sync = FileBuild(windows + "system32\\KivSync.dll");
    r += "KivSync.dll:\t" + (sync.empty() ? std::string("Not Installed\r\n") : sync + "\r\n");
    const std::string tandrel = FileBuild(windows + "system32\\drivers\\TANDRELKD.SYS");
    r += "TANDRELKD.SYS:\t" + (tandrel.empty() ? std::string("Not Installed\r\n") : tandrel + "\r\n");
    r += "\r\n";
    const uint32_t options = v.Capabilities;
    // Bits 31 and 30 of Capabilities must both be set for the dual-standard line.
    if ((options >> 31 & 1) && (options >> 30 & 1)) r += "Dual Standard NTSC/PAL\r\n";
    // 525 and 625 are the line counts matched to NTSC and PAL; any other value prints Unknown.
    r += std::string("Video Standard: ") + (v.Standard == 525 ? "NTSC" : v.Standard == 625 ? "PAL" : "Unknown") + "\r\n";
    if (v.IoBoardPresent) r += "Digital IO Board: Present\r\n";
    r += IoOptionsText(options) + "\r\n";
    // The two lines appear when bit 29 is set or either low bit of Fps24 is; bit 0 answers the
    // first line and bit 1 the second.
    if ((options >> 29 & 1) || (v.Fps24 & 3)) {
        r += "\r\n" + LoadAppletString(kStringHdMain) + ": " + ((v.Fps24 & 1) ? "Yes.\r\n" : "No.\r\n");
        r += LoadAppletString(kStringHdIo) + ": " + ((v.Fps24 & 2) ? "Yes.\r\n" : "No.\r\n");
    }
    return r;
}

CPpInfo::CPpInfo() : CAppletPage(kDialog), m_link("") {}

BOOL CPpInfo::OnInitDialog()
{
    // The link is subclassed before the base OnInitDialog, whose Refresh fills the report.
    m_link.SubclassDlgItem(kInfoLink, this);
    return CAppletPage::OnInitDialog();
}

void CPpInfo::Refresh()
{
    if (!m_hWnd) return;
    std::string report;
    DWORD ms = 0, ls = 0;
    // The applet's own version heads the report only when it can be read.
    if (GetOwnVersion(&ms, &ls)) {
        const uint32_t own[2] = {ms, ls};
        report += LoadAppletString(kStringManager) + " Version:\t" + Build(own) + "\r\n";
    }
    BoardContext& b = Board();
    // The result is kept in the shared board context as well as printed; on failure the report
    // keeps only the applet line.
    if (ZarDcGetVersionInfoEx(b.current, &b.version) != 0) {
        ::MessageBoxA(m_hWnd, "Failed to obtain version information", LoadAppletString(kStringApplicationTitle).c_str(),
                    MB_OK | MB_ICONSTOP);
    } else {
        char folder[MAX_PATH] = {};
        GetWindowsDirectoryA(folder, MAX_PATH);
        std::string windows = folder;
        // Ensures a single trailing backslash, so the file paths can be appended as they are.
        if (windows.empty() || windows.back() != '\\') windows += '\\';
        report += VersionReport(b.version, windows);
    }
    SetDlgItemText(kInfoReport, report);
}

void CPpInfo::OnCopy()
{
    HWND edit = ::GetDlgItem(m_hWnd, kInfoReport);
    DWORD start = 0, end = 0;
    ::SendMessageA(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    // With nothing selected, the whole report is selected, scrolled into view and copied; an
    // existing selection is copied as it is.
    if (start == end) {
        ::SendMessageA(edit, EM_SETSEL, 0, -1);
        ::SendMessageA(edit, EM_SCROLLCARET, 0, 0);
    }
    ::SendMessageA(edit, WM_COPY, 0, 0);
}

BOOL CPpInfo::OnCommand(WPARAM wParam, LPARAM lParam)
{
    // Copy and update clicks are handled here; every other command goes to the base page.
    if (LOWORD(wParam) == kInfoCopy && HIWORD(wParam) == BN_CLICKED) {
        OnCopy();
        return TRUE;
    }
    if (LOWORD(wParam) == kInfoUpdate && HIWORD(wParam) == BN_CLICKED) {
        CheckForSoftwareUpdate();
        return TRUE;
    }
    return CAppletPage::OnCommand(wParam, lParam);
}

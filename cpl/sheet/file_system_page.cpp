/*
 * Runs the File System page: the volume's drive letter, crop limits, frame numbering, import
 * contour options, SCSI write verification and the choice between software and hardware import.
 * Refresh fills the controls from the board's file-system preferences, a SCSI ioctl and a registry
 * value. While it does, filling_ stops OnCommand from marking the page modified. CollectPrefs
 * reads and checks the controls back into the preferences, both when the page is left and on
 * apply. OnApply then sends the preferences, the SCSI flag and the import choice to the board.
 */
#include "file_system_page.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "board_context.h"
#include "page_common.h"
#include "platform/win32/win32.h"
#include "settings_ids.h"

namespace {

constexpr char kSoftwareImport[] = "SoftwareImport";
// Crop values must be below this limit, so the spin's top value is 719.
constexpr uint32_t kMaxHorizontalCrop = 720;  // exclusive
constexpr uint32_t kMaxFirstFrame = 1000000000;
constexpr uint32_t kMaxDigits = 10;

// 486 lines for the 525-line standard; 576 for any other standard.
uint32_t VerticalLimit() { return Board().version.Standard == 525 ? 486 : 576; }

// A number edit's value, read from the whole of its text: blanks around
// it, a sign and any number of leading zeros are allowed. A number too
// large for 32 bits reads as the largest one, so that the limits below
// clamp it or refuse it instead of taking it as 0 (or as whatever a short
// buffer kept of its leading zeros); a negative one in a signed edit is
// its two's complement, out of any limit; an empty edit is 0, as the
// system's own reading gives; text that is no number reads as the largest.
uint32_t ReadNumberEdit(HWND page, int id, bool isSigned)
{
    const std::string text = DialogItemText(page, id);
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return 0;
    const size_t last = text.find_last_not_of(' ');
    size_t at = first;
    const bool negative = text[at] == '-';
    if (text[at] == '+' || text[at] == '-') ++at;
    // A lone sign such as "-" reads as 0x80000000 in a signed edit and as UINT32_MAX in an
    // unsigned one. A minus sign in an unsigned edit also reads as UINT32_MAX.
    if (at > last || (negative && !isSigned)) return negative && isSigned ? 0x80000000u : UINT32_MAX;
    uint64_t value = 0;
    for (size_t i = at; i <= last; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return negative ? 0x80000000u : UINT32_MAX;
        value = value * 10 + uint64_t(text[i] - '0');
        // For example, "99999999999" passes 4294967295 partway through. It is then held at
        // 4294967296, which returns as UINT32_MAX and is refused or clamped by the limits.
        if (value > UINT32_MAX) value = uint64_t(UINT32_MAX) + 1;  // past 32 bits: stays past
    }
    if (!negative) return value > UINT32_MAX ? UINT32_MAX : uint32_t(value);
    // For example, "-5" gives 0xFFFFFFFB. Since that is at least 720, CollectPrefs refuses it.
    return value > 0x80000000u ? 0x80000000u : uint32_t(-int64_t(value));
}

}  // namespace

// Any nonzero stored value reads as 1. On a failed read, *flag is left untouched.
bool GetSoftwareImport(uint32_t* flag)
{
    uint32_t value = 0;
    if (!ReadBoardDword(Board().boardKey, kSoftwareImport, &value)) return false;
    *flag = value ? 1 : 0;
    return true;
}

bool SetSoftwareImport(uint32_t flag) { return WriteBoardDword(Board().boardKey, kSoftwareImport, flag); }

void FillFreeDriveLetters(HWND combo)
{
    SendMessageA(combo, CB_RESETCONTENT, 0, 0);
    const DWORD used = GetLogicalDrives();
    // Bit i of GetLogicalDrives stands for drive 'A'+i. Letters whose bit is set are already in
    // use and are skipped.
    for (int i = 0; i < 26; ++i) {
        if (used & (1u << i)) continue;
        const char text[3] = {char('A' + i), ':', '\0'};
        SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
    }
}

CPpFileSystem::CPpFileSystem() : CAppletPage(IDD)
{
    OnCommandRoute(cplid::kSoftwareBased, BN_CLICKED, [this] { OnSoftwareBased(); });
    // Choosing hardware import clears the flag, so the next switch to software import runs the
    // capability check again.
    OnCommandRoute(cplid::kHardwareBased, BN_CLICKED, [this] { capabilityChecked_ = false; });
}

BOOL CPpFileSystem::OnInitDialog()
{
    CPropertyPage::OnInitDialog();
    m_dialogReady = true;
    created_ = true;
    Refresh();
    return TRUE;
}

bool CPpFileSystem::ScsiPrefs(uint32_t code, void* record)
{
    const HANDLE device = reinterpret_cast<HANDLE>(uintptr_t(Board().current->FileSystemDevice));
    DWORD returned = 0;
    return DeviceIoControl(device, code, record, sizeof(ZAR_SCSI_PREFS), record, sizeof(ZAR_SCSI_PREFS), &returned,
                           nullptr) != FALSE;
}

void CPpFileSystem::Refresh()
{
    // Does nothing until OnInitDialog has created the controls.
    if (!created_) return;
    BoardContext& c = Board();
    // Marks the control changes that follow as the code's own, so OnCommand does not mark the page
    // modified.
    filling_ = true;
    SendDlgItemMessage(cplid::kHorizontalSpin, UDM_SETRANGE32, 0, kMaxHorizontalCrop - 1);
    SendDlgItemMessage(cplid::kVerticalSpin, UDM_SETRANGE32, 0, VerticalLimit() - 1);

    // The volume's own letter is in use, so it is not among the free ones.
    HWND letters = ::GetDlgItem(m_hWnd, cplid::kDriveLetter);
    FillFreeDriveLetters(letters);
    char own[8];
    std::snprintf(own, sizeof own, "%c:", c.prefs.DriveLetter);
    if (::SendMessageA(letters, CB_FINDSTRINGEXACT, WPARAM(-1), reinterpret_cast<LPARAM>(own)) == CB_ERR)
        ::SendMessageA(letters, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(own));
    ::SendMessageA(letters, CB_SELECTSTRING, WPARAM(-1), reinterpret_cast<LPARAM>(own));

    SetDlgItemInt(cplid::kHorizontalCrop, c.prefs.HCrop, TRUE);
    SetDlgItemInt(cplid::kVerticalCrop, c.prefs.VCrop, TRUE);
    SetDlgItemInt(cplid::kFirstFrame, c.prefs.BaseFrameNumber, FALSE);
    SetDlgItemInt(cplid::kMinDigits, c.prefs.MinFrameDigits, FALSE);
    CheckDlgButton(cplid::kContourVideo, c.prefs.ImportProcessingVideo == 1);
    CheckDlgButton(cplid::kContourAlpha, c.prefs.ImportProcessingAlpha == 1);

    ZAR_SCSI_PREFS scsi{};
    // If the ioctl fails, the verify checkbox keeps its current state.
    if (ScsiPrefs(IOCTL_ZARFS_GET_SCSI_PREFS, &scsi)) CheckDlgButton(cplid::kVerifyScsi, scsi.VerifyWrite ? 1 : 0);

    uint32_t software = 1;
    // A missing value is written back as 1, so software import becomes the stored default.
    if (!GetSoftwareImport(&software)) {
        software = 1;
        SetSoftwareImport(software);
    }
    CheckDlgButton(cplid::kSoftwareBased, software == 1);
    CheckDlgButton(cplid::kHardwareBased, software == 0);
    filling_ = false;
}

BOOL CPpFileSystem::OnCommand(WPARAM wParam, LPARAM lParam)
{
    const UINT code = HIWORD(wParam);
    // A nonzero lParam means the notification came from a control. Menu and accelerator commands
    // therefore never mark the page modified.
    if (!filling_ && lParam && (code == BN_CLICKED || code == CBN_SELCHANGE || code == EN_CHANGE)) SetModified(TRUE);
    return CPropertyPage::OnCommand(wParam, lParam);
}

BOOL CPpFileSystem::OnSetActive()
{
    const BOOL shown = CPropertyPage::OnSetActive();
    // The capability check runs once the page is up, so its warning has
    // the page behind it.
    if (created_ && IsDlgButtonChecked(cplid::kSoftwareBased)) {
        // Set so the posted click does not mark the page modified. OnSoftwareBased clears it on
        // every path.
        filling_ = true;
        PostMessage(WM_COMMAND, MAKEWPARAM(cplid::kSoftwareBased, BN_CLICKED),
                    reinterpret_cast<LPARAM>(::GetDlgItem(m_hWnd, cplid::kSoftwareBased)));
    }
    return shown;
}

void CPpFileSystem::OnSoftwareBased()
{
    if (capabilityChecked_) {
        filling_ = false;
        return;
    }
    ZAR_IMPORT_CAPABILITY capability{};
    if (ZarGetSoftwareImportCapability(Board().current, &capability) != 0) {
        filling_ = false;  // else the page would never be marked modified again
        return;
    }
    // A result of 0 or 1 produces a warning. Any other value means software import is fully
    // available, and no message is shown.
    if (capability.Words[0] == 0)
        PageMessage(m_hWnd, "WARNING: Software import mode not available due to missing DLLs.", MB_ICONEXCLAMATION);
    else if (capability.Words[0] == 1)
        PageMessage(m_hWnd,
                    "WARNING: Software import mode available for uncompressed KIV files only,\n"
                    "due to missing MJPEG decoder DLL.",
                    MB_ICONEXCLAMATION);
    capabilityChecked_ = true;
    filling_ = false;
}

BOOL CPpFileSystem::CollectPrefs()
{
    BoardContext& c = Board();
    // 'P' is used when no letter is selected.
    char letter = 'P';
    const int selected = static_cast<int>(SendDlgItemMessage(cplid::kDriveLetter, CB_GETCURSEL));
    if (selected != CB_ERR) {
        char text[16] = {};
        SendDlgItemMessage(cplid::kDriveLetter, CB_GETLBTEXT, selected, reinterpret_cast<LPARAM>(text));
        letter = text[0];
    }
    // Read signed and compared unsigned: a negative entry is out of range.
    const uint32_t hcrop = ReadNumberEdit(m_hWnd, cplid::kHorizontalCrop, true);
    const uint32_t vcrop = ReadNumberEdit(m_hWnd, cplid::kVerticalCrop, true);
    if (hcrop >= kMaxHorizontalCrop || vcrop >= VerticalLimit()) {
        PageMessage(m_hWnd, "Cropping values are out of range.", MB_ICONEXCLAMATION);
        return FALSE;
    }
    uint32_t first = ReadNumberEdit(m_hWnd, cplid::kFirstFrame, false);
    // A frame number or digit count that is too large is clamped and shown back in the edit
    // instead of being refused. Only the crop values can refuse the page.
    if (first > kMaxFirstFrame) {
        first = kMaxFirstFrame;
        SetDlgItemInt(cplid::kFirstFrame, first, FALSE);
    }
    uint32_t digits = ReadNumberEdit(m_hWnd, cplid::kMinDigits, false);
    if (digits > kMaxDigits) {
        digits = kMaxDigits;
        SetDlgItemInt(cplid::kMinDigits, digits, FALSE);
    }
    // The preferences change only after every check has passed, so a refused entry leaves them as
    // they were.
    c.prefs.DriveLetter = uint8_t(letter);
    c.prefs.HCrop = hcrop;
    c.prefs.VCrop = vcrop;
    c.prefs.BaseFrameNumber = first;
    c.prefs.MinFrameDigits = digits;
    c.prefs.ImportProcessingVideo = IsDlgButtonChecked(cplid::kContourVideo) ? 1 : 0;
    c.prefs.ImportProcessingAlpha = IsDlgButtonChecked(cplid::kContourAlpha) ? 1 : 0;
    return TRUE;
}

// Leaving the page with crop values out of range keeps it in front.
BOOL CPpFileSystem::OnKillActive() { return CollectPrefs(); }

BOOL CPpFileSystem::OnApply()
{
    // A page that was never shown applies nothing.
    if (!created_) return CPropertyPage::OnApply();
    if (!CollectPrefs()) return FALSE;
    BoardContext& c = Board();
    ZAR_SCSI_PREFS scsi{};
    // The SCSI record is read, only VerifyWrite is changed, and the record is written back. If the
    // read fails, nothing is written.
    if (ScsiPrefs(IOCTL_ZARFS_GET_SCSI_PREFS, &scsi)) {
        scsi.VerifyWrite = IsDlgButtonChecked(cplid::kVerifyScsi) ? 1 : 0;
        ScsiPrefs(IOCTL_ZARFS_SET_SCSI_PREFS, &scsi);
    }
    // If the board refuses the preferences, apply stops here, and the software-import value is not
    // written.
    if (ZarDcSetFileSystemPrefs(c.current, &c.prefs) != 0) {
        PageMessage(m_hWnd, "Failed to send information to " + ProductName() + " File System", MB_ICONSTOP);
        return FALSE;
    }
    SetSoftwareImport(IsDlgButtonChecked(cplid::kSoftwareBased) ? 1 : 0);
    return CPropertyPage::OnApply();
}

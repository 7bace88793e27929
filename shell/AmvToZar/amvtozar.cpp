// AmvToZar: the server of class AmvZarConvert, the context-menu handler
// that converts Amx clips and Amj stills into KIV media files. Its dialog
// adds the data rate, the NTSC set-up and, with a board bound through
// "ZARDLL.DLL", the hardware-assist box; the settings are kept per user.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>

#include "platform/user/commctrl.h"
#include "platform/user/user.h"
#include "shell/AmvToZar/amx_board_api.h"
#include "shell/AmvToZar/amx_convert.h"
#include "shell/AmvToZar/amx_settings.h"
#include "shell/common/convert_shell.h"
#include "shell/common/converter_registration.h"

namespace {

// The same value as the braced string in kRegistryScript.
constexpr CLSID CLSID_AmvZarConvert = {0xD1A6AB03, 0x60C4, 0x11D3, {0x97, 0xC2, 0x00, 0xE0, 0x81, 0x10, 0x2E, 0x92}};

// Passed to every object through ConvertMenu and to the server exports.
kivshell::ModuleCount moduleCount;
// Set on process attach.
HINSTANCE moduleInstance = nullptr;

// Registers the class and hooks two extensions to this converter, each with its file type,
// description and menu name.
const std::string kRegistryScript = ConverterRegistryScript({
    "{D1A6AB03-60C4-11D3-97C2-00E081102E92}", "AmvZarConvert", "AmvToZar.AmvZarConvert", nullptr,
    {{".amx", "AMXFile", "Ambrel AMV Video File", "AMXMenu"}, {".amj", "AMJFile", "Ambrel AMV Still File", "AMJMenu"}}});

// Both the template registered in DllMain and the id the extension reports from DialogId.
constexpr int IDD_AMX_CONVERT = 103;
constexpr int IDC_RATE_EDIT = 202;
constexpr int IDC_RATE_SPIN = 204;
constexpr int IDC_RATE_LABEL = 205;
constexpr int IDC_SETUP_LIST = 208;
constexpr int IDC_SETUP_LABEL = 209;
constexpr int IDC_COMPRESSION_GROUP = 210;
constexpr int IDC_VIDEO_GROUP = 211;
constexpr int IDC_HARDWARE = 214;

// The added controls take rows from y 146 to y 192.
const DLGITEM kAmxItems[] = {
    {"Button", "Compression", IDC_COMPRESSION_GROUP, BS_GROUPBOX, 7, 146, 120, 30, 0},
    {"Static", "&Data Rate (MB/s) :", IDC_RATE_LABEL, 0, 14, 159, 62, 8, 0},
    {"Edit", "", IDC_RATE_EDIT, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 78, 157, 34, 12, 0},
    {UPDOWN_CLASSA, "", IDC_RATE_SPIN, UDS_ARROWKEYS, 112, 157, 10, 12, 0},
    {"Button", "Video ( NTSC only )", IDC_VIDEO_GROUP, BS_GROUPBOX, 134, 146, 123, 30, 0},
    {"Static", "Setting:", IDC_SETUP_LABEL, 0, 141, 159, 30, 8, 0},
    {WC_COMBOBOXA, "", IDC_SETUP_LIST, CBS_DROPDOWNLIST | WS_TABSTOP, 172, 157, 80, 40, 0},
    {"Button", "Hardware - Assist", IDC_HARDWARE, BS_AUTOCHECKBOX | WS_TABSTOP, 141, 182, 100, 10, 0},
};
constexpr short kAmxExtraHeight = 50;
ConvertDialogTemplate amxDialog;

const ConverterKind kAmx{"AMV", "KIV Media Conversion", false, nullptr};

// The board library, bound at the first object and freed at unload.
std::mutex apiLock;
// Set at the first attempt whether or not binding succeeds, so a missing library is tried once per
// load; DllMain clears it on detach.
bool apiTried = false;
amx::BoardApi boardApi;

// Returns the global struct itself. When binding failed, Bound() is false and OpenConverterBoard
// gives a null board.
const amx::BoardApi& BoundApi()
{
    std::lock_guard<std::mutex> hold(apiLock);
    if (!apiTried) {
        apiTried = true;
        amx::BindBoardApi("ZARDLL.DLL", &boardApi);
    }
    return boardApi;
}

// Text that is not a number reads as 0 through atof, so an empty box gives 0.0.
double ValueOf(HWND edit)
{
    char text[64] = {};
    GetWindowTextA(edit, text, sizeof text);
    return std::atof(text);
}

// Always two decimals: 2.5 shows as "2.50".
void ShowRate(HWND edit, double rate)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", rate);
    SetWindowTextA(edit, text);
}

// The dialog's additions for one invocation.
class AmxDialog final : public ConvertDialogExtension {
public:
    // The api reference points at the global struct. A null board means no hardware assist and no
    // media drive checks.
    AmxDialog(const amx::BoardApi& api, ZAR_BOARD board) : api_(api), board_(board) {}
    int DialogId() const override { return IDD_AMX_CONVERT; }
    void Init(HWND dialog) override;
    void Notify(HWND dialog, const NMHDR* header) override;
    bool BeforeBrowse(HWND dialog, BROWSEINFOA* browse) override;
    void RunStarts(HWND dialog) override;
    void Closing(HWND dialog) override;
    uint64_t SpaceNeeded(const std::string& source, uint64_t sourceBytes) override;
    bool MakesItsOwnOutput() const override { return hardwareRun_; }
    int Convert(const char* source, const char* outputPath, HANDLE output, KivConvertProgress* progress) override;

private:
    static int BrowseCallback(HWND browser, UINT message, LPARAM parameter, LPARAM data);
    bool FolderAllowed(const std::string& path) const;
    // False without a board, whatever the box shows.
    bool Hardware(HWND dialog) const
    {
        return board_ && SendMessageA(GetDlgItem(dialog, IDC_HARDWARE), BM_GETCHECK, 0, 0) == BST_CHECKED;
    }

    const amx::BoardApi& api_;
    ZAR_BOARD board_;
    AmxStoredSettings stored_;
    // Stays 0 without a board; BeforeBrowse refreshes it at each browse.
    char mediaDrive_ = 0;
    // Latched in BeforeBrowse, then read by the browse filter, MakesItsOwnOutput and Convert, so
    // the box is read once per run.
    bool hardwareRun_ = false;
    // Filled by RunStarts; SpaceNeeded and Convert read it.
    AmxConvertSettings run_;
};

// Settings keep the rate in hundredths, so a stored 350 shows as "3.50". The spin's range is wide
// because Notify does the stepping and clamping itself. The stored setup value is used as the list
// index: 0 for no setup, 1 for setup. Without a board the hardware box is unchecked and disabled.
void AmxDialog::Init(HWND dialog)
{
    stored_ = LoadAmxSettings();
    ShowRate(GetDlgItem(dialog, IDC_RATE_EDIT), stored_.dataRate / 100.0);
    SendDlgItemMessageA(dialog, IDC_RATE_SPIN, UDM_SETRANGE32, WPARAM(-32767), LPARAM(32767));
    HWND list = GetDlgItem(dialog, IDC_SETUP_LIST);
    SendMessageA(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("0 IRE (no setup)"));
    SendMessageA(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("7.5 IRE (setup)"));
    SendMessageA(list, CB_SETCURSEL, stored_.ntscSetup, 0);
    HWND hardware = GetDlgItem(dialog, IDC_HARDWARE);
    EnableWindow(hardware, board_ != nullptr);
    SendMessageA(hardware, BM_SETCHECK, board_ && stored_.hardware ? BST_CHECKED : BST_UNCHECKED, 0);
}

// Each spin step moves the typed value by 0.01 times the delta and clamps it to 1 through 15.
// "3.50" up one gives 3.51, "15.00" stays at 15.00, and an empty box steps to 1.00.
void AmxDialog::Notify(HWND dialog, const NMHDR* header)
{
    if (!header || header->idFrom != UINT_PTR(IDC_RATE_SPIN) || header->code != UDN_DELTAPOS) return;
    const auto* step = reinterpret_cast<const NMUPDOWN*>(header);
    HWND edit = GetDlgItem(dialog, IDC_RATE_EDIT);
    ShowRate(edit, std::clamp(ValueOf(edit) + step->iDelta * 0.01, 1.0, 15.0));
}

// With no known media drive, every folder passes. A software run may use any folder except one on
// the media drive, whose letter is matched ignoring case. A hardware run needs a path on that
// drive with ":\KIV\" from its second character and another backslash from the eighth on. With
// drive E, "E:\KIV\A\B" passes and "E:\KIV\A" does not.
bool AmxDialog::FolderAllowed(const std::string& path) const
{
    if (!mediaDrive_) return true;
    const bool onMedia = path.size() >= 2 && path[1] == ':' && std::toupper(path[0]) == std::toupper(mediaDrive_);
    if (!hardwareRun_) return !onMedia;
    // On the media drive under \KIV\, one folder further down.
    return onMedia && path.compare(1, 6, ":\\KIV\\") == 0 && path.find('\\', 7) != std::string::npos;
}

// The dialog reaches this static callback through the browse parameter set in BeforeBrowse. OK is
// enabled only for a selection that has a file-system path and passes FolderAllowed.
int AmxDialog::BrowseCallback(HWND browser, UINT message, LPARAM parameter, LPARAM data)
{
    if (message != BFFM_SELCHANGED) return 0;
    const auto* self = reinterpret_cast<const AmxDialog*>(data);
    char path[MAX_PATH] = {};
    const bool named = SHGetPathFromIDListA(reinterpret_cast<LPCITEMIDLIST>(parameter), path);
    SendMessageA(browser, BFFM_ENABLEOK, 0, named && self->FolderAllowed(path));
    return 0;
}

// Each failed check shows a message box and returns false. The drive and the hardware choice are
// set here, before the browser opens, because its callback reads them. A hardware run roots the
// browser at the media drive's KIV folder, for example "E:\KIV\".
bool AmxDialog::BeforeBrowse(HWND dialog, BROWSEINFOA* browse)
{
    const double rate = ValueOf(GetDlgItem(dialog, IDC_RATE_EDIT));
    if (!AmxDataRateValid(rate)) {
        MessageBoxA(dialog, "Invalid data rate", kAmx.caption, MB_OK | MB_ICONEXCLAMATION);
        return false;
    }
    mediaDrive_ = 0;
    hardwareRun_ = Hardware(dialog);
    if (board_) {
        mediaDrive_ = amx::MediaDriveLetter(api_, board_);
        if (!mediaDrive_) {
            MessageBoxA(dialog, "Failed to obtain media drive information.", kAmx.caption, MB_OK | MB_ICONEXCLAMATION);
            return false;
        }
    }
    if (hardwareRun_) {
        char root[16];
        std::snprintf(root, sizeof root, "%c:\\KIV\\", mediaDrive_);
        browse->pidlRoot = MakePathIDListA(root);
    }
    browse->lpfn = BrowseCallback;
    browse->lParam = reinterpret_cast<LPARAM>(this);
    return true;
}

// Copies the dialog's values into the run settings, with the setup flag true only for list index
// 1. It then disables those controls so they cannot change during the run.
void AmxDialog::RunStarts(HWND dialog)
{
    run_.dataRate = ValueOf(GetDlgItem(dialog, IDC_RATE_EDIT));
    run_.setup = SendDlgItemMessageA(dialog, IDC_SETUP_LIST, CB_GETCURSEL, 0, 0) == 1;
    run_.upperThreshold = int(stored_.upperThreshold);
    run_.lowerThreshold = int(stored_.lowerThreshold);
    for (int id : {IDC_RATE_EDIT, IDC_RATE_SPIN, IDC_SETUP_LIST, IDC_HARDWARE}) EnableWindow(GetDlgItem(dialog, id), FALSE);
}

// The rate is saved in hundredths and rounded: "3.456" gives 346. Any list state other than index
// 0, including no selection, saves setup as 1.
void AmxDialog::Closing(HWND dialog)
{
    stored_.dataRate = uint32_t(std::lround(ValueOf(GetDlgItem(dialog, IDC_RATE_EDIT)) * 100));
    const LRESULT setup = SendDlgItemMessageA(dialog, IDC_SETUP_LIST, CB_GETCURSEL, 0, 0);
    stored_.ntscSetup = setup == 0 ? 0 : 1;
    stored_.hardware = SendDlgItemMessageA(dialog, IDC_HARDWARE, BM_GETCHECK, 0, 0) == BST_CHECKED;
    StoreAmxSettings(stored_, board_ != nullptr);
}

// The estimate uses the run's data rate, so RunStarts must come first. An unreadable header gives
// 0, and the size argument is not used.
uint64_t AmxDialog::SpaceNeeded(const std::string& source, uint64_t)
{
    AmxHeaderInfo info;
    return ReadAmxHeader(source.c_str(), &info) ? AmxSpaceNeeded(info, run_.dataRate) : 0;
}

// A hardware run is given the output path; the software path writes to the open handle.
int AmxDialog::Convert(const char* source, const char* outputPath, HANDLE output, KivConvertProgress* progress)
{
    // With the hardware box checked the board records the clip itself.
    if (hardwareRun_) return ConvertAmxThroughBoard(source, outputPath, api_, board_, run_, progress);
    return ConvertAmxFile(source, output, run_, progress);
}

// Each object opens its own board through the shared binding and closes it in its destructor; its
// dialog extensions copy that handle.
class AmvZarConvert final : public kivshell::ConvertMenu {
public:
    explicit AmvZarConvert(kivshell::ModuleCount& module)
        : ConvertMenu(module, moduleInstance, kAmx), api_(BoundApi()), board_(amx::OpenConverterBoard(api_))
    {
    }

protected:
    ~AmvZarConvert() override
    {
        if (board_) api_.DcClose(board_);
    }
    std::unique_ptr<ConvertDialogExtension> MakeExtension() override
    {
        return std::make_unique<AmxDialog>(api_, board_);
    }

private:
    const amx::BoardApi& api_;
    ZAR_BOARD board_;
};

// On attach the instance is kept and the added controls are registered into amxDialog. On detach
// the library is freed under the lock and the attempt flag is cleared, so a later load binds
// afresh.
BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        moduleInstance = instance;
        RegisterConvertDialog(instance, &amxDialog, IDD_AMX_CONVERT, kAmxItems, int(std::size(kAmxItems)),
                                        kAmxExtraHeight);
    } else if (reason == DLL_PROCESS_DETACH) {
        std::lock_guard<std::mutex> hold(apiLock);
        amx::UnbindBoardApi(&boardApi);
        apiTried = false;
    }
    return TRUE;
}
ZAR_DLL_ENTRY("AmvToZar", DllMain);

}  // namespace

KIVSHELL_SERVER_EXPORTS(AmvZarConvert, CLSID_AmvZarConvert, moduleCount, moduleInstance, kRegistryScript.c_str())

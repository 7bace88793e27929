/*
 * Runs the General page for whichever board is current and keeps one BoardState per board in
 * boards_. The first Refresh for a board reads its saved values from the board's registry key,
 * pushes the saved encoder record to the board and snapshots the genlock record. Every Refresh
 * after that reads the live records and fills the controls. Control handlers send genlock, encoder
 * and input-setup changes to the board at once. Save reads every control back, writes the registry
 * and may ask for a restart, while OnReset puts the snapshots back. A timer polls whether the
 * board is locked to an external reference.
 */
#include "general_page.h"

#include <cstdio>
#include <cstring>

#include "board_context.h"
#include "include/zarkd.h"
#include "internal_settings.h"
#include "page_common.h"
#include "settings_ids.h"

namespace {

// Timer id for the lock poll. OnTimer ignores every other id, and OnReset kills this one.
constexpr UINT_PTR kLockTimer = 0;
constexpr UINT kLockPollMs = 100;
constexpr uint32_t kStandardSwitchBit = 1u << 30;  // the board runs 525 or 625 as told
constexpr uint32_t kNoSetupMode = 0x80000001;
// Dialog id used by the default restartPrompt set in the constructor.
constexpr int kRestartDialog = 129;

// The video-input mode record; the page touches only its setup word.
struct VinMode {
    uint32_t words[4];
    uint32_t setup;  // bit 0 set: the input has no setup
};
// Pins the record at five 32-bit words, so that setup stays the fifth word after the four the page
// never touches.
static_assert(sizeof(VinMode) == 20);

// The standard the board is actually running. A BoardState's standard is only what the page has
// chosen, which can differ until a restart.
uint32_t RunningStandard() { return Board().version.Standard; }

// The board driver reports a declared lock to an external reference in bit 1
// of the input control register; the genlock record's words only echo what
// was asked for.
constexpr uint32_t kInputControlRegister = 0x5474;
constexpr uint32_t kExternalLockedBit = 0x2;

// Reads the input control register through the driver's DEBI I/O call. A null board or a failed
// call counts as not locked rather than an error.
bool BoardReportsExternalLock(ZAR_BOARD board)
{
    if (!board) return false;
    ZAR_DEBI_REQUEST r{};
    r.Operation = ZAR_DEBI_OP_PIO_READ;
    r.BoardAddress = kInputControlRegister;
    DWORD returned = 0;
    const HANDLE device = reinterpret_cast<HANDLE>(uintptr_t(board->BoardDevice));
    if (!DeviceIoControl(device, IOCTL_ZAR_DEBI_IO, &r, sizeof r, &r, sizeof r, &returned, nullptr)) return false;
    return (r.Value & kExternalLockedBit) != 0;
}
ZAR_BOARD CurrentBoard() { return Board().current; }

// Accepts only a REG_DWORD of exactly four bytes. On any other type, size or a missing value, *out
// is left untouched, so callers preload their defaults.
bool ReadKeyValue(HKEY key, const char* name, uint32_t* out)
{
    DWORD type = 0, data = 0, size = sizeof data;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof data)
        return false;
    *out = data;
    return true;
}

bool WriteKeyValue(HKEY key, const char* name, uint32_t value)
{
    const DWORD data = value;
    return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data) == ERROR_SUCCESS;
}

}  // namespace

// Reads the whole mode record first so the other words go back to the board unchanged, and returns
// the read's error without writing if that fails. A nonzero hasSetup stores 1; zero stores
// kNoSetupMode.
int32_t SetInputSetup(ZAR_BOARD board, uint32_t hasSetup)
{
    VinMode mode{};
    const int32_t got = ZarVinGetMode(board, &mode);
    if (got != 0) return got;
    mode.setup = hasSetup ? 1 : kNoSetupMode;
    return ZarVinSetMode(board, &mode);
}

CPpGeneral::CPpGeneral() : CAppletPage(IDD)
{
    // Defaults for a sheet that supplies none: the prompt shows dialog kRestartDialog, and the
    // restart reports failure, which makes Save tell the user to restart manually.
    restartPrompt = [](CWnd* owner) { return CDialog(kRestartDialog, owner).DoModal(); };
    restartWindows = [] { return FALSE; };
    for (int id : {cplid::kExternalLock, cplid::kFeedbackDetection}) OnCommandRoute(id, BN_CLICKED, [this] { OnLockChecks(); });
    for (int id : {cplid::kVideo1Setup, cplid::kVideo2Setup}) OnCommandRoute(id, BN_CLICKED, [this] { OnSetupChecks(); });
    for (int id : {cplid::kNtsc, cplid::kPal}) OnCommandRoute(id, BN_CLICKED, [this] { OnStandardRadios(); });
    for (int id : {cplid::kComponent, cplid::kComposite}) OnCommandRoute(id, BN_CLICKED, [this] { OnVideo1Mode(); });
    OnCommandRoute(cplid::kInputHasSetup, BN_CLICKED, [this] { OnInputSetup(); });
    OnCommandRoute(cplid::kAdvancedSettings, BN_CLICKED, [this] { OnAdvancedSettings(); });
}

// Indexes boards_ by the context's current board, so every handler works on the state of the board
// selected at the time of the call.
CPpGeneral::BoardState& CPpGeneral::Current() { return boards_[Board().currentBoard]; }

BOOL CPpGeneral::OnInitDialog()
{
    CPropertyPage::OnInitDialog();
    // created_ must be set before Refresh, because Refresh does nothing until the dialog exists.
    m_dialogReady = true;
    created_ = true;
    Refresh();
    return TRUE;
}

void CPpGeneral::LoadSavedVideoSettings(uint32_t board)
{
    // Fills in what Cancel restores and what the 525/625 setup pairs start from. The encoder
    // baseline comes from the board, then registry values override the defaults set below.
    BoardState& s = boards_[board];
    ZarDcGetEncoder(CurrentBoard(), s.savedEncoder);
    VinMode mode{};
    ZarVinGetMode(CurrentBoard(), &mode);
    // Bit 0 of the mode's setup word means no setup, so it is inverted here. For example,
    // kNoSetupMode has bit 0 set and gives savedInputSetup 0.
    s.savedInputSetup = (mode.setup & 1) ? 0 : 1;
    s.standard = RunningStandard();
    s.primarySetup625 = 0, s.secondarySetup625 = 0;
    s.primarySetup = 1, s.secondarySetup = 1;
    s.inputSetup = 1;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, Board().boardKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        uint32_t standard = 0;
        // A Standard of 0 in the registry is ignored, so the running standard stays.
        if (ReadKeyValue(key, "Standard", &standard) && standard != 0) s.standard = standard;
        ReadKeyValue(key, "PrimarySetup", &s.primarySetup);
        ReadKeyValue(key, "SecondarySetup", &s.secondarySetup);
        ReadKeyValue(key, "PrimarySetup625", &s.primarySetup625);
        ReadKeyValue(key, "SecondarySetup625", &s.secondarySetup625);
        ReadKeyValue(key, "InputSetup", &s.inputSetup);
        ReadKeyValue(key, "Video1Mode", &s.savedEncoder[kComposite]);
        RegCloseKey(key);
    }
    // The saved encoder's setup words take the pair for the standard the board runs now. For
    // example, a board running 625 gets PrimarySetup625 and SecondarySetup625, whatever the
    // registry's Standard says.
    const bool pal = RunningStandard() == 625;
    s.savedEncoder[kPrimarySetup] = pal ? s.primarySetup625 : s.primarySetup;
    s.savedEncoder[kSecondarySetup] = pal ? s.secondarySetup625 : s.secondarySetup;
}

void CPpGeneral::Refresh()
{
    if (!created_) return;
    const BoardContext& c = Board();
    BoardState& s = Current();
    // Only the first visit per board loads the saved values and takes the snapshot. Later visits
    // keep the page's edits, because s is kept across board switches.
    if (!s.loaded) {
        LoadSavedVideoSettings(c.currentBoard);
        ZarDcSetEncoder(CurrentBoard(), s.savedEncoder);
        ZarDcGetGenlock(CurrentBoard(), s.savedGenlock);
        s.loaded = true;
    }
    ZarDcGetGenlock(CurrentBoard(), s.genlock);
    ZarDcGetEncoder(CurrentBoard(), s.encoder);

    // Ranges must be set before the positions, otherwise a position outside the default trackbar
    // range would be clipped.
    SendDlgItemMessage(cplid::kHorizontalSlider, TBM_SETRANGE, TRUE, MAKELONG(0, 63));
    SendDlgItemMessage(cplid::kSubcarrierSlider, TBM_SETRANGE, TRUE, MAKELONG(0, 255));
    SendDlgItemMessage(cplid::kHorizontalSlider, TBM_SETPOS, TRUE, s.genlock[kHorizontal]);
    SendDlgItemMessage(cplid::kSubcarrierSlider, TBM_SETPOS, TRUE, s.genlock[kSubcarrier]);

    const bool switchable = (c.version.Capabilities & kStandardSwitchBit) != 0;
    // A board without the switch capability is forced to 525 and its standard radios are hidden,
    // so Save also reads 525 from the unchecked PAL radio.
    if (!switchable) s.standard = 525;
    for (int id : {cplid::kStandardGroup, cplid::kNtsc, cplid::kPal})
        ::ShowWindow(::GetDlgItem(m_hWnd, id), switchable ? SW_SHOW : SW_HIDE);
    ShowStandard(s);

    CheckDlgButton(cplid::kComposite, s.encoder[kComposite] == 1);
    CheckDlgButton(cplid::kComponent, s.encoder[kComposite] != 1);
    CheckDlgButton(cplid::kExternalLock, s.genlock[kGenlockOn] ? 1 : 0);
    CheckDlgButton(cplid::kFeedbackDetection, s.genlock[kFeedbackDisabled] ? 0 : 1);
    // Besides setting the labels, this also writes the genlock record just read back to the board.
    UpdateGenlockLabels();
    SetTimer(kLockTimer, kLockPollMs);
}

void CPpGeneral::ShowStandard(const BoardState& s)
{
    const bool pal = s.standard == 625;
    CheckDlgButton(cplid::kNtsc, !pal);
    CheckDlgButton(cplid::kPal, pal);
    // The Video 1 checkbox maps to the secondary setup and Video 2 to the primary, for whichever
    // standard is shown.
    CheckDlgButton(cplid::kVideo1Setup, (pal ? s.secondarySetup625 : s.secondarySetup) ? 1 : 0);
    CheckDlgButton(cplid::kVideo2Setup, (pal ? s.primarySetup625 : s.primarySetup) ? 1 : 0);
    // PAL has no setup on its input.
    for (int id : {cplid::kInputGroup, cplid::kInputHasSetup}) ::EnableWindow(::GetDlgItem(m_hWnd, id), !pal);
    // Under PAL the box is shown unchecked, but s.inputSetup keeps its 525 value, which Save
    // leaves alone while PAL is chosen.
    CheckDlgButton(cplid::kInputHasSetup, pal ? 0 : (s.inputSetup ? 1 : 0));
}

void CPpGeneral::UpdateGenlockLabels()
{
    BoardState& s = Current();
    // Each label update also sends the genlock record to the board, which is how slider and
    // checkbox edits take effect live.
    ZarDcSetGenlock(CurrentBoard(), s.genlock);
    char text[32];
    // Horizontal 32 shows 0ns. For example, 45 gives (45 - 32) * 1000 / 13.5, which shows as
    // "963ns".
    std::snprintf(text, sizeof text, "%4.0fns", (double(s.genlock[kHorizontal]) - 32.0) * 1000.0 / 13.5);
    SetDlgItemText(cplid::kHorizontalLabel, text);
    // Subcarrier 128 shows 0.00. For example, 255 gives 127 * 1.40625 = 178.59, and 0 gives
    // -180.00.
    std::snprintf(text, sizeof text, "%3.2f", (double(s.genlock[kSubcarrier]) - 128.0) * 1.40625);
    SetDlgItemText(cplid::kSubcarrierLabel, text);
}

void CPpGeneral::OnTimer(UINT_PTR id)
{
    if (id != kLockTimer) return;
    // The poll reads into a scratch record so that s.genlock, which may hold unapplied edits, is
    // not overwritten.
    uint32_t scratch[kGenlockWords] = {};
    ZarDcGetGenlock(CurrentBoard(), scratch);
    // "Locked" needs both genlock switched on in the record and the lock bit reported by the
    // register.
    const bool locked = scratch[kGenlockOn] != 0 && BoardReportsExternalLock(CurrentBoard());
    CheckDlgButton(cplid::kLocked, locked ? 1 : 0);
}

void CPpGeneral::OnHScroll(UINT code, UINT pos, CWnd* bar)
{
    if (!bar || code == TB_THUMBPOSITION || code == TB_ENDTRACK) return;
    const int id = bar->GetDlgCtrlID();
    if (id != cplid::kHorizontalSlider && id != cplid::kSubcarrierSlider) return;
    // During a thumb drag the message's pos is used. Line and page moves ask the control for its
    // position, since pos is only meaningful for thumb codes.
    const uint32_t position = code == TB_THUMBTRACK ? pos : uint32_t(bar->SendMessage(TBM_GETPOS));
    Current().genlock[id == cplid::kHorizontalSlider ? kHorizontal : kSubcarrier] = position;
    UpdateGenlockLabels();
}

void CPpGeneral::OnLockChecks()
{
    const bool external = IsDlgButtonChecked(cplid::kExternalLock) != 0;
    // The sliders, their labels and the feedback checkbox are only enabled while external lock is
    // on.
    for (int id : {cplid::kHorizontalSlider, cplid::kSubcarrierSlider, cplid::kHorizontalCaption,
                   cplid::kSubcarrierCaption, cplid::kHorizontalLabel, cplid::kSubcarrierLabel, cplid::kDegreeSign,
                   cplid::kFeedbackDetection})
        ::EnableWindow(::GetDlgItem(m_hWnd, id), external);
    BoardState& s = Current();
    s.genlock[kGenlockOn] = external ? 1 : 0;
    s.genlock[kFeedbackDisabled] = IsDlgButtonChecked(cplid::kFeedbackDetection) ? 0 : 1;
    UpdateGenlockLabels();
}

void CPpGeneral::OnSetupChecks()
{
    BoardState& s = Current();
    const uint32_t secondary = IsDlgButtonChecked(cplid::kVideo1Setup) ? 1 : 0;
    const uint32_t primary = IsDlgButtonChecked(cplid::kVideo2Setup) ? 1 : 0;
    // Edits go into the 525 or 625 pair according to the standard chosen on the page, not the one
    // the board runs.
    if (s.standard == 625)
        s.secondarySetup625 = secondary, s.primarySetup625 = primary;
    else
        s.secondarySetup = secondary, s.primarySetup = primary;
    // The outputs show it live only in the standard they run.
    if (s.standard == RunningStandard()) {
        s.encoder[kSecondarySetup] = secondary;
        s.encoder[kPrimarySetup] = primary;
        ZarDcSetEncoder(CurrentBoard(), s.encoder);
    }
}

void CPpGeneral::OnStandardRadios()
{
    BoardState& s = Current();
    // Changing the standard only updates the page. The board switches after a restart, which Save
    // asks for when this differs from RunningStandard.
    s.standard = IsDlgButtonChecked(cplid::kPal) ? 625 : 525;
    ShowStandard(s);
}

void CPpGeneral::OnVideo1Mode()
{
    BoardState& s = Current();
    s.encoder[kComposite] = IsDlgButtonChecked(cplid::kComposite) ? 1 : 0;
    ZarDcSetEncoder(CurrentBoard(), s.encoder);
}

void CPpGeneral::OnInputSetup()
{
    BoardState& s = Current();
    s.inputSetup = IsDlgButtonChecked(cplid::kInputHasSetup) ? 1 : 0;
    // The library's result is ignored here, so a failed write leaves the checkbox and s.inputSetup
    // out of step with the board.
    SetInputSetup(CurrentBoard(), s.inputSetup);
}

void CPpGeneral::OnAdvancedSettings()
{
    // The settings dialog only opens after the warning dialog is confirmed. Its OK sets the
    // restart flag and saves at once, which brings up the restart prompt.
    if (CInternalWarningDlg(this).DoModal() != IDOK) return;
    if (CInternalSettingsDlg(this).DoModal() != IDOK) return;
    restartNeeded_ = true;
    Save();
}

bool CPpGeneral::SaveVideoSettings(const BoardState& s)
{
    const BoardContext& c = Board();
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, c.boardKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return false;
    // For the chosen standard's pair, the encoder words (just read from the checkboxes) are
    // written. The other standard's pair keeps its stored values. For example, with PAL chosen,
    // PrimarySetup625 comes from encoder[kPrimarySetup] and PrimarySetup from s.primarySetup.
    const bool pal = s.standard == 625;
    const struct {
        const char* name;
        uint32_t value;
    } values[] = {
        {"HorizontalPosition", s.genlock[kHorizontal]},
        {"MainSubcarrierPhase", s.genlock[kSubcarrier]},
        {"ExternalGenlock", s.genlock[kGenlockOn]},
        {"DisableFeedbackLoopDetection", s.genlock[kFeedbackDisabled]},
        {"Standard", s.standard},
        {"PrimarySetup625", pal ? s.encoder[kPrimarySetup] : s.primarySetup625},
        {"SecondarySetup625", pal ? s.encoder[kSecondarySetup] : s.secondarySetup625},
        {"PrimarySetup", pal ? s.primarySetup : s.encoder[kPrimarySetup]},
        {"SecondarySetup", pal ? s.secondarySetup : s.encoder[kSecondarySetup]},
        {"InputSetup", s.inputSetup},
        {"Video1Mode", s.encoder[kComposite]},
    };
    bool ok = true;
    // The write is evaluated before ok, so every value is attempted even after one fails.
    for (const auto& v : values) ok = WriteKeyValue(key, v.name, v.value) && ok;
    RegCloseKey(key);
    // The digital I/O driver reads the standard from its own key.
    WriteBoardDword(c.ioKey, "Standard", s.standard);
    return ok;
}

BOOL CPpGeneral::Save()
{
    // Pressing the sheet's OK below applies the pages again; once the
    // restart was chosen the sheet is on its way out and asks nothing more.
    if (saving_ || restarting_) return TRUE;
    // saving_ guards against re-entry while the restart prompt or the sheet's OK is in progress.
    saving_ = true;
    BoardState& s = Current();
    s.genlock[kHorizontal] = uint32_t(SendDlgItemMessage(cplid::kHorizontalSlider, TBM_GETPOS));
    s.genlock[kSubcarrier] = uint32_t(SendDlgItemMessage(cplid::kSubcarrierSlider, TBM_GETPOS));
    s.genlock[kGenlockOn] = IsDlgButtonChecked(cplid::kExternalLock) ? 1 : 0;
    s.genlock[kFeedbackDisabled] = IsDlgButtonChecked(cplid::kFeedbackDetection) ? 0 : 1;
    s.standard = IsDlgButtonChecked(cplid::kPal) ? 625 : 525;
    s.encoder[kComposite] = IsDlgButtonChecked(cplid::kComposite) ? 1 : 0;
    s.encoder[kSecondarySetup] = IsDlgButtonChecked(cplid::kVideo1Setup) ? 1 : 0;
    s.encoder[kPrimarySetup] = IsDlgButtonChecked(cplid::kVideo2Setup) ? 1 : 0;
    // Under PAL the input checkbox is forced unchecked, so it is only read back for 525.
    if (s.standard == 525) s.inputSetup = IsDlgButtonChecked(cplid::kInputHasSetup) ? 1 : 0;

    if (!SaveVideoSettings(s)) {
        PageMessage(m_hWnd, "Failed to save settings", MB_ICONSTOP);
        saving_ = false;
        return FALSE;
    }
    // A chosen standard different from the running one always requires a restart, on top of a
    // restart already flagged by the advanced settings.
    if (s.standard != RunningStandard()) restartNeeded_ = true;
    if (restartNeeded_) {
        if (restartPrompt(this) == IDOK) {
            restarting_ = true;
            // Pressing OK makes the sheet apply every page again. This page's Save then returns at
            // once because restarting_ is set.
            if (HWND sheet = ::GetParent(m_hWnd)) ::SendMessageA(sheet, PSM_PRESSBUTTON, PSBTN_OK, 0);
            if (!restartWindows())
                PageMessage(m_hWnd, "Unable to obtain privileges to restart system.  Please do so manually.",
                            MB_ICONSTOP);
        } else {
            // Declining clears the flag. A later Save prompts again only if the standard still
            // differs from the running one.
            restartNeeded_ = false;
        }
    }
    saving_ = false;
    return TRUE;
}

BOOL CPpGeneral::OnApply()
{
    if (created_) Save();
    return CPropertyPage::OnApply();
}

void CPpGeneral::OnReset()
{
    // The lock poll stops before the board is put back to the snapshot taken on the first Refresh
    // and the saved input setup.
    KillTimer(kLockTimer);
    BoardState& s = Current();
    ZarDcSetGenlock(CurrentBoard(), s.savedGenlock);
    ZarDcSetEncoder(CurrentBoard(), s.savedEncoder);
    SetInputSetup(CurrentBoard(), s.savedInputSetup);
    CPropertyPage::OnReset();
}

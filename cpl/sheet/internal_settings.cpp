/*
 * Backs the advanced settings reached from the General page: a warning dialog, then a dialog for
 * five values kept in the board's registry key plus the RAM-file limits kept in the board
 * context's file system preferences. kValues pairs each registry name with a member pointer, so
 * loading and saving walk one table. OnOK checks every edit, stores the RAM-file limits into the
 * context, then saves the rest. It only closes when saving succeeds.
 */
#include "internal_settings.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board_context.h"
#include "page_common.h"
#include "settings_ids.h"

namespace {

// Valid range is 1 to this value. OnOK refuses anything outside it before saving.
constexpr uint32_t kMaxOverBudget = 100;
constexpr uint32_t kMaxRamFiles = 128;
constexpr uint32_t kMaxRamFileKb = 8192;
// Black and luma adjust are shown as -10..10 but stored as 0..20. For example, stored 13 shows as
// 3.
constexpr int kAdjustOffset = 10;

// A member pointer lets one loop read or write each named uint32_t field of InternalSettings.
struct Value {
    const char* name;
    uint32_t InternalSettings::*field;
};
constexpr Value kValues[] = {
    {"OverBudget", &InternalSettings::overBudget},
    {"BlackAdjust", &InternalSettings::blackAdjust},
    {"LumaAdjust", &InternalSettings::lumaAdjust},
    {"AllowDataOverruns", &InternalSettings::allowDataOverruns},
    {"AudioUnderflowLogging", &InternalSettings::audioUnderflowLogging},
};

// A whole number in an edit: digits only (a leading '-' when signed, or
// '+'), blanks around it, read from the whole of its text, so that any
// number of leading zeros leaves the value it shows. One too large for a
// long reads as the largest (or, negative, the smallest), which every
// range check refuses.
bool ReadNumber(HWND dialog, int id, bool isSigned, long* out)
{
    const std::string text = DialogItemText(dialog, id);
    // Text of only blanks, or a lone sign, is refused.
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return false;
    const size_t last = text.find_last_not_of(' ');
    size_t at = first;
    const bool negative = text[at] == '-';
    // A leading '+' is accepted even for unsigned fields. Only '-' is refused there.
    if (negative && !isSigned) return false;
    if (text[at] == '+' || text[at] == '-') ++at;
    if (at > last) return false;
    constexpr long long kBeyond = 1LL << 40;  // past every range, and past 32 bits
    long long value = 0;
    for (size_t i = at; i <= last; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
        // Capping at kBeyond stops overflow on long digit strings. For example, "99999999999999"
        // stops at 2^40 and then clamps to LONG_MAX, where long is 32 bits. "  007 " reads 7.
        value = std::min<long long>(value * 10 + (text[i] - '0'), kBeyond);
    }
    if (negative) value = -value;
    *out = long(std::clamp<long long>(value, LONG_MIN, LONG_MAX));
    return true;
}

}  // namespace

InternalSettings LoadInternalSettings()
{
    InternalSettings s;
    // A name missing from the key leaves the member's default in place.
    for (const Value& v : kValues) ReadBoardDword(Board().boardKey, v.name, &(s.*v.field));
    return s;
}

bool SaveInternalSettings(const InternalSettings& settings)
{
    BoardContext& c = Board();
    // Only the RAM-file limits are confirmed here: the rest of the record goes
    // as the file system has it, so a page's edit that was never applied does
    // not reach the board (and stays undone by the sheet's Cancel).
    ZAR_FILE_SYSTEM_PREFS sent{};
    // If the current preferences cannot be read, no record is sent, and the first three values
    // count as failures even when their registry write succeeded.
    const bool haveApplied = ZarDcGetFileSystemPrefs(c.current, &sent) == 0;
    sent.TotalRAMFiles = c.prefs.TotalRAMFiles;
    sent.RAMFileMaxSize = c.prefs.RAMFileMaxSize;
    bool ok = true;
    for (size_t i = 0; i < std::size(kValues); ++i) {
        HKEY key = nullptr;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, c.boardKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
            ERROR_SUCCESS) {
            ok = false;
            if (i + 1 == std::size(kValues)) return false;
            continue;
        }
        const DWORD data = settings.*kValues[i].field;
        const bool written =
            RegSetValueExA(key, kValues[i].name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data) ==
            ERROR_SUCCESS;
        RegCloseKey(key);
        if (!written) {
            ok = false;
            continue;
        }
        if (i < 3 && (!haveApplied || ZarDcSetFileSystemPrefs(c.current, &sent) != 0)) ok = false;
    }
    return ok;
}

BOOL CInternalWarningDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    SendDlgItemMessage(cplid::kWarningIcon, STM_SETICON, reinterpret_cast<WPARAM>(LoadIconA(nullptr, IDI_WARNING)));
    MessageBeep(MB_ICONEXCLAMATION);
    return TRUE;
}

BOOL CInternalSettingsDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    const InternalSettings s = LoadInternalSettings();
    const BoardContext& c = Board();
    SetDlgItemInt(cplid::kOverBudget, s.overBudget, FALSE);
    SetDlgItemInt(cplid::kRamFiles, c.prefs.TotalRAMFiles, FALSE);
    // The size is stored in bytes and shown in kB. For example, 8388608 shows as 8192.
    SetDlgItemInt(cplid::kRamFileSize, c.prefs.RAMFileMaxSize / 1024, FALSE);
    // Passing TRUE shows the value as signed, so stored 0 appears as -10.
    SetDlgItemInt(cplid::kBlackAdjust, UINT(int(s.blackAdjust) - kAdjustOffset), TRUE);
    SetDlgItemInt(cplid::kLumaAdjust, UINT(int(s.lumaAdjust) - kAdjustOffset), TRUE);
    CheckDlgButton(cplid::kAllowDataOverruns, s.allowDataOverruns ? 1 : 0);
    CheckDlgButton(cplid::kAudioUnderflowLogging, s.audioUnderflowLogging ? 1 : 0);
    return TRUE;
}

void CInternalSettingsDlg::OnOK()
{
    long overBudget = 0, ramFiles = 0, ramKb = 0, black = 0, luma = 0;
    auto refuse = [this](const std::string& text) { PageMessage(m_hWnd, text, MB_ICONEXCLAMATION); };
    if (!ReadNumber(m_hWnd, cplid::kOverBudget, false, &overBudget))
        return refuse("Please enter a valid number for OverBudget");
    if (!ReadNumber(m_hWnd, cplid::kRamFiles, false, &ramFiles))
        return refuse("Please enter a valid number for max. number of RAM files.");
    if (!ReadNumber(m_hWnd, cplid::kRamFileSize, false, &ramKb))
        return refuse("Please enter a valid number for max. size of a RAM file.");
    // Over Budget's range is checked before the adjust fields are read, so the user sees the
    // refusals in this order.
    if (overBudget < 1 || overBudget > long(kMaxOverBudget)) {
        char text[128];
        std::snprintf(text, sizeof text, "Invalid Over Budget value.\r\n\r\nPlease enter and integer from 1 to %d",
                      int(kMaxOverBudget));
        return refuse(text);
    }
    if (!ReadNumber(m_hWnd, cplid::kBlackAdjust, true, &black))
        return refuse("Please enter a valid number for Black Adjust");
    if (!ReadNumber(m_hWnd, cplid::kLumaAdjust, true, &luma))
        return refuse("Please enter a valid number for Luma Adjust");
    // The RAM fields have no lower bound beyond ReadNumber refusing a minus sign, so 0 is
    // accepted.
    if (ramFiles > long(kMaxRamFiles)) return refuse("The upper limit for max. number of RAM files is 128.");
    if (ramKb > long(kMaxRamFileKb)) return refuse("The upper limit for max. size of a RAM file is 8192kB.");
    if (black < -kAdjustOffset || black > kAdjustOffset) return refuse("The range for Black Adjust is -10 to + 10.");
    if (luma < -kAdjustOffset || luma > kAdjustOffset) return refuse("The range for Luma Adjust is -10 to + 10.");

    BoardContext& c = Board();
    c.prefs.TotalRAMFiles = uint32_t(ramFiles);
    // For example, the 8192 kB maximum becomes 8388608 bytes, well within uint32_t.
    c.prefs.RAMFileMaxSize = uint32_t(ramKb) * 1024;
    InternalSettings s;
    s.overBudget = uint32_t(overBudget);
    s.blackAdjust = uint32_t(black + kAdjustOffset);
    s.lumaAdjust = uint32_t(luma + kAdjustOffset);
    s.allowDataOverruns = IsDlgButtonChecked(cplid::kAllowDataOverruns) ? 1 : 0;
    s.audioUnderflowLogging = IsDlgButtonChecked(cplid::kAudioUnderflowLogging) ? 1 : 0;
    // The RAM-file limits are already in the context at this point, even when saving fails and the
    // dialog stays open.
    if (!SaveInternalSettings(s)) return refuse("Failed to save these values");
    EndDialog(IDOK);
}

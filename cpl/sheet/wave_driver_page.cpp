/*
 * Runs the Wave Driver property page: it finds the wave driver's mixer by its device name, reads
 * the driver's settings through mixer messages and the I/O board's SDI, DV and AES modes through
 * the board library, and shows them in the controls. Control changes only set flags and mark the
 * page modified. CheckSettings asks the user to confirm rate choices when the page is left or
 * applied, and OnApply then writes everything back through SendHardware. Refresh does nothing
 * until OnInitDialog has set created_, and each call closes and looks up the mixer again.
 */
#include "wave_driver_page.h"

#include <cstring>
#include <string>

#include "board_context.h"
#include "include/zarwav.h"
#include "page_common.h"
#include "settings_ids.h"

namespace {

// Capability bits of the board version that mark SDI and DV support.
constexpr uint32_t kSdiOption = 1u << 18;
constexpr uint32_t kDvOption = 1u << 19;
// Same order as the forced-rate combo entries, so a combo index maps straight to a rate in Hz and
// back.
constexpr uint32_t kForcedRates[] = {48000, 44100, 32000, 22050};

const char* const kQualities[] = {"Low", "Medium", "High"};
const char* const kForcedRateTexts[] = {"48 kHz", "44.1 kHz", "32 kHz", "22.05 kHz"};
const char* const kOutputRates[] = {"48 kHz", "44.1 kHz", "32 kHz", "32 kHz (4-Channel)"};
const char* const kGroups[] = {"Group 1", "Group 2", "Group 3", "Group 4"};
const char* const kPairs[] = {"Ch.1 / Ch.2", "Ch.2 / Ch.1", "Ch.3 / Ch.4", "Ch.4 / Ch.3"};

// Every control of the page but the "not running" text.
const int kAllControls[] = {cplid::kWaveEnabled, cplid::kQuality, cplid::kQualityLabel, cplid::kForceRate,
                            cplid::kForcedRate, cplid::kSdiOutput, cplid::kDvOutput, cplid::kAesProfessional,
                            cplid::kAesConsumer, cplid::kLevelSpdif, cplid::kLevelSmpte, cplid::kOutputRate,
                            cplid::kOutputGroup, cplid::kOutputPair, cplid::kInputGroupList, cplid::kInputPair,
                            cplid::kOutputGroupLabel, cplid::kOutputPairLabel, cplid::kInputGroupLabel,
                            cplid::kInputPairLabel, cplid::kInputOptionsGroup, cplid::kSdiOptionsGroup,
                            cplid::kResetLevels, cplid::kModeGroup, cplid::kAesGroup, cplid::kLevelGroup,
                            cplid::kOutputRateLabel, cplid::kDigitalOutputGroup};
// What stays usable without a digital I/O board.
const int kWaveControls[] = {cplid::kWaveEnabled, cplid::kResetLevels, cplid::kQualityLabel, cplid::kQuality,
                             cplid::kForceRate, cplid::kForcedRate};

// An index outside 0..3 gives "(Unknown)kHz" instead of reading past the table; the text goes into
// the force confirmation.
const char* RateText(int index)
{
    static const char* const texts[] = {"48kHz", "44.1kHz", "32kHz", "22.05kHz"};
    return index >= 0 && index < 4 ? texts[index] : "(Unknown)kHz";
}

// Both read the shared board context on every call instead of keeping a copy.
ZAR_BOARD CurrentBoard() { return Board().current; }
bool IoBoard() { return Board().version.IoBoardPresent != 0; }

}  // namespace

// Each control that changes hardware state reaches OnHardwareChange; the force, output mode,
// output rate and reset controls have handlers of their own that first set a flag or apply a rule.
CPpWaveDriver::CPpWaveDriver() : CAppletPage(IDD)
{
    for (int id : {cplid::kWaveEnabled, cplid::kAesProfessional, cplid::kAesConsumer, cplid::kLevelSpdif,
                   cplid::kLevelSmpte})
        OnCommandRoute(id, BN_CLICKED, [this] { OnHardwareChange(); });
    for (int id : {cplid::kQuality, cplid::kForcedRate, cplid::kOutputGroup, cplid::kOutputPair,
                   cplid::kInputGroupList, cplid::kInputPair})
        OnCommandRoute(id, CBN_SELCHANGE, [this] { OnHardwareChange(); });
    OnCommandRoute(cplid::kForceRate, BN_CLICKED, [this] { OnForceRate(); });
    OnCommandRoute(cplid::kSdiOutput, BN_CLICKED, [this] { OnSdiOutput(); });
    OnCommandRoute(cplid::kDvOutput, BN_CLICKED, [this] { OnDvOutput(); });
    OnCommandRoute(cplid::kOutputRate, CBN_SELCHANGE, [this] { OnOutputRate(); });
    OnCommandRoute(cplid::kResetLevels, BN_CLICKED, [this] { OnResetLevels(); });
}

// Releases the mixer FindMixer opened, if any.
CPpWaveDriver::~CPpWaveDriver() { CloseMixer(); }

// Radio groups give 0 for their first button: m_outputMode 0 is kSdiMode, m_aesFormat 0 the
// professional button, m_unbalancedLevel 0 the S/PDIF button.
void CPpWaveDriver::DoDataExchange(CDataExchange* dx)
{
    DDX_Check(dx, cplid::kWaveEnabled, m_enabled);
    DDX_CBIndex(dx, cplid::kQuality, m_quality);
    DDX_Check(dx, cplid::kForceRate, m_forceRate);
    DDX_CBIndex(dx, cplid::kForcedRate, m_forcedRate);
    DDX_Radio(dx, cplid::kSdiOutput, m_outputMode);
    DDX_Radio(dx, cplid::kAesProfessional, m_aesFormat);
    DDX_Radio(dx, cplid::kLevelSpdif, m_unbalancedLevel);
    DDX_CBIndex(dx, cplid::kOutputRate, m_outputRate);
    DDX_CBIndex(dx, cplid::kOutputGroup, m_outputGroup);
    DDX_CBIndex(dx, cplid::kOutputPair, m_outputPair);
    DDX_CBIndex(dx, cplid::kInputGroupList, m_inputGroup);
    DDX_CBIndex(dx, cplid::kInputPair, m_inputPair);
}

BOOL CPpWaveDriver::OnInitDialog()
{
    // The combos are filled before the base OnInitDialog runs the data exchange, so the index
    // fields select entries that exist.
    auto fill = [this](int id, const char* const* texts, int count) {
        for (int i = 0; i < count; ++i) SendDlgItemMessage(id, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(texts[i]));
    };
    fill(cplid::kQuality, kQualities, 3);
    fill(cplid::kForcedRate, kForcedRateTexts, 4);
    fill(cplid::kOutputRate, kOutputRates, 4);
    for (int id : {cplid::kOutputGroup, cplid::kInputGroupList}) fill(id, kGroups, 4);
    for (int id : {cplid::kOutputPair, cplid::kInputPair}) fill(id, kPairs, 4);
    CPropertyPage::OnInitDialog();
    // created_ gates Refresh, OnKillActive and OnApply; before it is set they skip or pass
    // through.
    m_dialogReady = true;
    created_ = true;
    Refresh();
    return TRUE;
}

void CPpWaveDriver::CloseMixer()
{
    if (mixer_) mixerClose(mixer_);
    mixer_ = nullptr;
}

bool CPpWaveDriver::FindMixer()
{
    // Opens the first mixer whose product name begins with kZarWavMixerName; a device whose caps
    // cannot be read, or that fails to open, is skipped.
    const UINT count = mixerGetNumDevs();
    for (UINT id = 0; id < count; ++id) {
        MIXERCAPSA caps{};
        if (mixerGetDevCapsA(id, &caps, sizeof caps) != MMSYSERR_NOERROR) continue;
        if (std::strncmp(caps.szPname, kZarWavMixerName, std::strlen(kZarWavMixerName)) != 0) continue;
        HMIXER mixer = nullptr;
        if (mixerOpen(&mixer, id, 0, 0, MIXER_OBJECTF_MIXER) == MMSYSERR_NOERROR) {
            mixer_ = mixer;
            return true;
        }
    }
    return false;
}

bool CPpWaveDriver::Mixer(UINT message, void* record)
{
    // False when no mixer is open or the driver answers the message with anything but 0.
    return mixer_ && mixerMessage(mixer_, message, reinterpret_cast<DWORD_PTR>(record), 0) == 0;
}

// Used when no matching mixer exists: every control is disabled and hidden, and only the
// not-running text is shown.
void CPpWaveDriver::ShowOnlyNotRunning()
{
    for (int id : kAllControls) {
        HWND control = ::GetDlgItem(m_hWnd, id);
        ::EnableWindow(control, FALSE);
        ::ShowWindow(control, SW_HIDE);
    }
    ::ShowWindow(::GetDlgItem(m_hWnd, cplid::kNotRunning), SW_SHOW);
}

// Disables every control not in kWaveControls, leaving the wave driver's own options usable.
void CPpWaveDriver::DisableDigitalControls()
{
    for (int id : kAllControls) {
        bool keep = false;
        for (int w : kWaveControls) keep = keep || w == id;
        if (!keep) ::EnableWindow(::GetDlgItem(m_hWnd, id), FALSE);
    }
}

void CPpWaveDriver::Refresh()
{
    // Before OnInitDialog the controls do not exist, so the call is ignored.
    if (!created_) return;
    CloseMixer();
    const uint32_t options = Board().version.Capabilities;
    sdi_ = (options & kSdiOption) != 0;
    dv_ = (options & kDvOption) != 0;
    // Without the mixer the page shows only the not-running text and reads nothing.
    if (!FindMixer()) return ShowOnlyNotRunning();

    // Without an I/O board only the wave options stay enabled; with one but no SDI the SDI output
    // and routing controls are disabled; with SDI but no DV only the DV button is.
    if (!IoBoard()) {
        DisableDigitalControls();
    } else if (!sdi_) {
        for (int id : {cplid::kSdiOutput, cplid::kSdiOptionsGroup, cplid::kOutputGroupLabel, cplid::kOutputPairLabel,
                       cplid::kOutputGroup, cplid::kOutputPair, cplid::kInputOptionsGroup, cplid::kInputGroupLabel,
                       cplid::kInputPairLabel, cplid::kInputGroupList, cplid::kInputPair})
            ::EnableWindow(::GetDlgItem(m_hWnd, id), FALSE);
    } else if (!dv_) {
        ::EnableWindow(::GetDlgItem(m_hWnd, cplid::kDvOutput), FALSE);
    }
    // With SDI the only digital output, it must be on.
    if (sdi_ && !dv_) {
        ZAR_SDI_AUDIO_MODE tx{};
        // Words[3] is the word SendHardware writes as the SDI-on flag; a 0 is set to 1 and written
        // back, and a failed read leaves the board as it is.
        if (ZarAudGetSdiTxMode(CurrentBoard(), &tx) >= 0 && tx.Words[3] == 0) {
            tx.Words[3] = 1;
            ZarAudSetSdiTxMode(CurrentBoard(), &tx);
        }
    }

    // The record's size is set before the get message, as SendHardware also sends it first.
    ZARWAV_SETTINGS settings{};
    settings.cbStruct = sizeof settings;
    // When the driver returns no settings every control is disabled and UpdateData is skipped, so
    // the fields keep their old values.
    if (!Mixer(ZARWAV_MXDM_GET_SETTINGS, &settings)) {
        for (int id : kAllControls) ::EnableWindow(::GetDlgItem(m_hWnd, id), FALSE);
        return;
    }
    m_enabled = settings.Enabled ? 1 : 0;
    m_forceRate = settings.ForceSampleRate ? 1 : 0;
    // The driver counts quality from 1, the combo from 0: quality 2 becomes index 1, "Medium".
    m_quality = int(settings.InterpQuality) - 1;
    // A rate not in kForcedRates leaves m_forcedRate at its previous index.
    for (int i = 0; i < 4; ++i)
        if (settings.SampleRate == kForcedRates[i]) m_forcedRate = i;
    ::EnableWindow(::GetDlgItem(m_hWnd, cplid::kForcedRate), m_forceRate != 0);

    if (IoBoard()) {
        ZAR_SDI_AUDIO_MODE tx{}, rx{};
        ZAR_DV_CODEC codec{};
        ZAR_AES_TX_MODE aes{};
        bool ok = true, codecRead = false;
        // The reads are chained: each runs only when the ones before it succeeded, and any failure
        // disables the digital controls without touching their fields.
        if (sdi_) ok = ZarAudGetSdiTxMode(CurrentBoard(), &tx) >= 0 && ZarAudGetSdiRxMode(CurrentBoard(), &rx) >= 0;
        if (ok && dv_) ok = codecRead = ZarIoGetDvCodec(CurrentBoard(), &codec) >= 0;
        if (ok) ok = ZarAudGetAesTxMode(CurrentBoard(), &aes) >= 0;
        if (!ok) {
            DisableDigitalControls();
        } else {
            // DV mode is shown whenever SDI output is off, even on a board without DV.
            const bool sdiOn = sdi_ && tx.Words[3] != 0;
            m_outputMode = sdiOn ? kSdiMode : kDvMode;
            m_aesFormat = aes.Words[0] ? 1 : 0;
            // AES level word 1 maps to the first radio button (0); any other value maps to the
            // second.
            m_unbalancedLevel = aes.Words[1] == 1 ? 0 : 1;
            // The rate comes from the SDI mode when SDI is on, else from the DV codec when it was
            // read; otherwise it keeps its old value.
            if (sdiOn)
                m_outputRate = int(tx.Words[2]);
            else if (codecRead)
                m_outputRate = int(codec.Words[2]);
            if (sdi_) {
                m_outputGroup = int(tx.Words[0]), m_outputPair = int(tx.Words[1]);
                m_inputGroup = int(rx.Words[0]), m_inputPair = int(rx.Words[1]);
            }
        }
    }
    UpdateData(FALSE);
}

void CPpWaveDriver::OnHardwareChange()
{
    // OnApply writes to the hardware only while this is set and clears it only after SendHardware
    // succeeds.
    hardwareModified_ = true;
    Modified();
}

void CPpWaveDriver::OnForceRate()
{
    // The check box is read first so the forced-rate list follows its new state; the flag makes
    // CheckSettings ask for confirmation.
    UpdateData(TRUE);
    ::EnableWindow(::GetDlgItem(m_hWnd, cplid::kForcedRate), m_forceRate != 0);
    forcedRateChanged_ = true;
    OnHardwareChange();
}

void CPpWaveDriver::OnSdiOutput()
{
    // With SDI, choosing it resets the rate to k48k; without SDI the radio is pushed back to DV
    // and nothing is marked modified.
    if (sdi_) {
        UpdateData(TRUE);
        m_outputRate = k48k;  // SDI runs at 48 kHz unless told otherwise
        UpdateData(FALSE);
        OnHardwareChange();
    } else {
        m_outputMode = kDvMode;
        UpdateData(FALSE);
    }
}

void CPpWaveDriver::OnDvOutput()
{
    // Without DV the radio is pushed back to SDI and nothing is marked modified.
    if (dv_) {
        OnHardwareChange();
    } else {
        m_outputMode = kSdiMode;
        UpdateData(FALSE);
    }
}

void CPpWaveDriver::OnOutputRate()
{
    // Marks the rate as picked by the user, so CheckSettings warns once about 44.1 or 32 kHz on
    // SDI.
    rateChanged_ = true;
    OnHardwareChange();
}

void CPpWaveDriver::OnResetLevels()
{
    // Only a Yes answer sends the reset; a failed message is reported.
    if (PageMessage(m_hWnd, "Reset all wave driver levels to 0 dB?", MB_YESNO | MB_ICONQUESTION) != IDYES) return;
    ZARWAV_RESET_LEVELS reset{sizeof reset, 1};
    if (!Mixer(ZARWAV_MXDM_RESET_LEVELS, &reset)) PageMessage(m_hWnd, "Failed to reset levels!\n", MB_ICONSTOP);
}

BOOL CPpWaveDriver::CheckSettings()
{
    // The controls are read into the fields first; FALSE keeps the page active when it is left, or
    // stops Apply.
    UpdateData(TRUE);
    if (IoBoard() && m_outputMode == kSdiMode) {
        // 4-channel 32 kHz on SDI is refused whatever was changed.
        if (m_outputRate == k32k4Channel) {
            PageMessage(m_hWnd, "32kHz 4-Channel playback is only available in DV mode.", MB_ICONEXCLAMATION);
            return FALSE;
        }
        // Warned only after the user picked the rate; once accepted the flag is cleared, so the
        // warning returns only after another rate change.
        if ((m_outputRate == k44k || m_outputRate == k32k) && rateChanged_) {
            const std::string r = m_outputRate == k32k ? "32kHz" : "44.1kHz";
            const std::string text = "Warning: SDI output cannot run at " + r + " and will be disabled.\n\n" +
                                     "(S/PDIF and AES/EBU will continue to function at " + r + ".)";
            if (PageMessage(m_hWnd, text, MB_OKCANCEL | MB_ICONEXCLAMATION) == IDCANCEL) return FALSE;
            rateChanged_ = false;
        }
    }
    // The same pattern for the forced rate: confirmed once per change, and No keeps the page open.
    if (m_forceRate && forcedRateChanged_) {
        const std::string r = RateText(m_forcedRate);
        const std::string text = "Are you sure you want to force the sample rate to " + r +
                                 "?\n\nNote:  All playback will be interpolated to " + r +
                                 ".  Recording will\nonly operate at " + r + ".";
        if (PageMessage(m_hWnd, text, MB_YESNO | MB_ICONQUESTION) == IDNO) return FALSE;
        forcedRateChanged_ = false;
    }
    return TRUE;
}

// Before the dialog exists there is nothing to check.
BOOL CPpWaveDriver::OnKillActive() { return created_ ? CheckSettings() : TRUE; }

bool CPpWaveDriver::SendHardware()
{
    // A forced-rate index outside 0..3 sends rate 0; quality goes back to the driver's 1-based
    // scale.
    ZARWAV_SETTINGS settings{sizeof settings, uint32_t(m_enabled), uint32_t(m_forceRate),
                             m_forcedRate >= 0 && m_forcedRate < 4 ? kForcedRates[m_forcedRate] : 0,
                             uint32_t(m_quality + 1)};
    // The driver settings go first; a failure there stops before any board call.
    if (!Mixer(ZARWAV_MXDM_SET_SETTINGS, &settings)) return false;
    if (!IoBoard()) return true;
    const bool sdiMode = m_outputMode == kSdiMode;
    if (sdi_) {
        // Only in SDI mode do words 2 and 3 carry the rate and the on flag; in DV mode both are 0,
        // which Refresh then reads as SDI off.
        ZAR_SDI_AUDIO_MODE tx{{uint32_t(m_outputGroup), uint32_t(m_outputPair), sdiMode ? uint32_t(m_outputRate) : 0,
                               sdiMode ? 1u : 0u}};
        if (ZarAudSetSdiTxMode(CurrentBoard(), &tx) < 0) return false;
        ZAR_SDI_AUDIO_MODE rx{{uint32_t(m_inputGroup), uint32_t(m_inputPair), 0, 0}};
        if (ZarAudSetSdiRxMode(CurrentBoard(), &rx) < 0) return false;
    }
    // The reverse of the Refresh mapping: level radio 0 sends 1.
    ZAR_AES_TX_MODE aes{{m_aesFormat ? 1u : 0u, m_unbalancedLevel == 0 ? 1u : 0u}};
    if (ZarAudSetAesTxMode(CurrentBoard(), &aes) < 0) return false;
    // The DV codec is read, changed in word 2 only and written back, so its other words stay as
    // the board had them.
    if (dv_ && !sdiMode) {
        ZAR_DV_CODEC codec{};
        if (ZarIoGetDvCodec(CurrentBoard(), &codec) < 0) return false;
        codec.Words[2] = uint32_t(m_outputRate);
        if (ZarIoSetDvCodec(CurrentBoard(), &codec) < 0) return false;
    }
    return true;
}

BOOL CPpWaveDriver::OnApply()
{
    if (!created_) return CPropertyPage::OnApply();
    if (!CheckSettings()) return FALSE;
    // A failed send keeps hardwareModified_ set so the next Apply tries again; the base OnApply
    // runs either way.
    if (hardwareModified_) {
        if (SendHardware())
            hardwareModified_ = false;
        else
            PageMessage(m_hWnd, "Failed to update hardware!\n", MB_ICONSTOP);
    }
    return CPropertyPage::OnApply();
}

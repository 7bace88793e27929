/*
 * Builds the in-memory templates of the three settings pages (File System, General, Wave Driver)
 * and of the two modal internal-settings dialogs, and registers them with a module. Each dialog's
 * controls are a constant DLGITEM array whose row order is their creation order. Template pairs an
 * array with the dialog's id, caption, style and size, and counts the rows itself. kTemplates
 * collects the five, and RegisterSettingsTemplates passes each entry's address to
 * RegisterDialogTemplate. The tables have static storage, so those pointers stay valid after the
 * call.
 */
#include "settings_templates.h"

#include <iterator>

#include "platform/user/commctrl.h"
#include "settings_ids.h"

namespace {

using namespace cplid;

// Id of every label and frame the code never addresses, so many rows share it.
constexpr int kStatic = -1;
// DS_CONTROL lets a page sit inside the property sheet as a child and join its tab navigation; the
// modal style gives a captioned popup with a close box.
constexpr DWORD kPage = WS_CHILD | DS_CONTROL;
constexpr DWORD kModal = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
constexpr DWORD kGroup = BS_GROUPBOX;
constexpr DWORD kCheck = WS_TABSTOP | BS_AUTOCHECKBOX;
// WS_GROUP starts a radio group, and the kRadio rows after it join that group until the next
// WS_GROUP control. This is why a check box that follows radios adds WS_GROUP, as kContourVideo
// does after the two encoding radios.
constexpr DWORD kFirstRadio = WS_TABSTOP | WS_GROUP | BS_AUTORADIOBUTTON;
constexpr DWORD kRadio = BS_AUTORADIOBUTTON;
// A drop-down list accepts no typing; the height given to these combos (60, 70, 120) is that of
// the dropped list, not of the closed box.
constexpr DWORD kList = WS_TABSTOP | CBS_DROPDOWNLIST;
// ES_NUMBER accepts digits only; the signed variant leaves it out so a minus sign can be typed in
// crops and adjustments.
constexpr DWORD kNumber = WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL | ES_NUMBER;
constexpr DWORD kSignedNumber = WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL;
// UDS_AUTOBUDDY takes the control created just before as buddy, so each spin row must directly
// follow its edit. UDS_SETBUDDYINT writes the value into that edit, and UDS_NOTHOUSANDS keeps
// separators out of it.
constexpr DWORD kSpin = UDS_SETBUDDYINT | UDS_AUTOBUDDY | UDS_ALIGNRIGHT | UDS_ARROWKEYS | UDS_NOTHOUSANDS;
constexpr DWORD kSlider = WS_TABSTOP | TBS_HORZ | TBS_AUTOTICKS;

// The vertical crop row comes before the horizontal one, and each spin row sits right after the
// edit it drives.
const DLGITEM kFileSystemItems[] = {
    {"Static", "Solvane Drive &Letter:", kStatic, SS_LEFT, 10, 12, 90, 8, 0},
    {"ComboBox", "", kDriveLetter, kList | CBS_SORT, 104, 10, 40, 120, 0},
    {"Button", "Exported Frame Files", kStatic, kGroup, 7, 30, 256, 46, 0},
    {"Static", "Number frames starting with:", kStatic, SS_LEFT, 14, 44, 146, 8, 0},
    {"Edit", "", kFirstFrame, kNumber, 164, 42, 60, 13, 0},
    {"Static", "Minimum digits for frame numbers:", kStatic, SS_LEFT, 14, 59, 146, 8, 0},
    {"Edit", "", kMinDigits, kNumber, 164, 57, 30, 13, 0},
    {"Button", "Import Options", kStatic, kGroup, 7, 82, 256, 108, 0},
    {"Static", "&Vertical Cropping:", kStatic, SS_LEFT, 14, 96, 96, 8, 0},
    {"Edit", "", kVerticalCrop, kSignedNumber, 116, 94, 36, 13, 0},
    {UPDOWN_CLASSA, "", kVerticalSpin, kSpin, 152, 94, 10, 13, 0},
    {"Static", "&Horizontal Cropping:", kStatic, SS_LEFT, 14, 112, 96, 8, 0},
    {"Edit", "", kHorizontalCrop, kSignedNumber, 116, 110, 36, 13, 0},
    {UPDOWN_CLASSA, "", kHorizontalSpin, kSpin, 152, 110, 10, 13, 0},
    {"Static", "Image Encoding Method:", kStatic, SS_LEFT, 14, 130, 100, 8, 0},
    {"Button", "Software based", kSoftwareBased, kFirstRadio, 116, 129, 90, 10, 0},
    {"Button", "Hardware based", kHardwareBased, kRadio, 116, 141, 90, 10, 0},
    {"Static", "Adaptive Contour Control:", kStatic, SS_LEFT, 14, 159, 100, 8, 0},
    {"Button", "for Video data", kContourVideo, kCheck | WS_GROUP, 116, 158, 90, 10, 0},
    {"Button", "for Alpha data", kContourAlpha, kCheck, 116, 170, 90, 10, 0},
    {"Button", "Verify SCSI write operations", kVerifyScsi, kCheck | WS_GROUP, 10, 198, 150, 10, 0},
};

// kLocked is a plain BS_CHECKBOX without WS_TABSTOP, so clicking it does not toggle its check;
// BS_LEFTTEXT puts the caption left of the box.
const DLGITEM kGeneralItems[] = {
    {"Button", "Genlock", kStatic, kGroup, 7, 5, 256, 90, 0},
    {"Button", "&Lock to External Reference", kExternalLock, kCheck, 14, 18, 130, 10, 0},
    {"Button", "Locked:", kLocked, BS_CHECKBOX | BS_LEFTTEXT, 190, 18, 44, 10, 0},
    {"Button", "&Video Feedback Detection", kFeedbackDetection, kCheck, 14, 32, 130, 10, 0},
    {"Static", "&Horizontal Position", kHorizontalCaption, SS_LEFT, 14, 50, 76, 8, 0},
    {TRACKBAR_CLASSA, "", kHorizontalSlider, kSlider, 92, 46, 116, 16, 0},
    {"Static", "", kHorizontalLabel, SS_RIGHT, 210, 50, 40, 8, 0},
    {"Static", "&Subcarrier", kSubcarrierCaption, SS_LEFT, 14, 72, 76, 8, 0},
    {TRACKBAR_CLASSA, "", kSubcarrierSlider, kSlider, 92, 68, 116, 16, 0},
    {"Static", "", kSubcarrierLabel, SS_RIGHT, 210, 72, 32, 8, 0},
    {"Static", "\xB0", kDegreeSign, SS_LEFT, 243, 72, 8, 8, 0},
    {"Button", "Video 1 Output Mode:", kStatic, kGroup, 7, 100, 126, 54, 0},
    {"Button", "&Component (CAV)", kComponent, kFirstRadio, 14, 113, 110, 10, 0},
    {"Button", "C&omposite", kComposite, kRadio, 14, 126, 110, 10, 0},
    {"Button", "&Add 7.5 IRE Setup", kVideo1Setup, kCheck | WS_GROUP, 14, 139, 110, 10, 0},
    {"Button", "Video 2 Output Mode:", kStatic, kGroup, 138, 100, 125, 30, 0},
    {"Button", "Add &7.5 IRE Setup", kVideo2Setup, kCheck, 145, 113, 110, 10, 0},
    {"Button", "Video Input Mode", kInputGroup, kGroup, 138, 132, 125, 22, 0},
    {"Button", "&Input Has Setup", kInputHasSetup, kCheck, 145, 141, 110, 10, 0},
    {"Button", "Video Standard", kStandardGroup, kGroup, 7, 158, 126, 36, 0},
    {"Button", "&NTSC", kNtsc, kFirstRadio, 14, 172, 44, 10, 0},
    {"Button", "&PAL", kPal, kRadio, 66, 172, 44, 10, 0},
    {"Button", "A&dvanced Settings...", kAdvancedSettings, WS_TABSTOP | WS_GROUP, 170, 178, 93, 14, 0},
};

// The last row is the only one with a trailing true. It lies inside the Digital Audio - Output
// frame (x 7–263, y 58–152), at y 90 across the full page width. kOutputRate carries WS_GROUP to
// close the level radios' group.
const DLGITEM kWaveDriverItems[] = {
    {"Button", "&Enable Solvane wave devices", kWaveEnabled, kCheck, 10, 8, 140, 10, 0},
    {"Static", "&Interpolation Quality:", kQualityLabel, SS_LEFT, 10, 25, 94, 8, 0},
    {"ComboBox", "", kQuality, kList, 106, 23, 60, 60, 0},
    {"Button", "&Forced sample rate:", kForceRate, kCheck, 10, 42, 94, 10, 0},
    {"ComboBox", "", kForcedRate, kList, 106, 40, 60, 70, 0},
    {"Button", "&Reset levels to 0 dB", kResetLevels, WS_TABSTOP, 178, 8, 85, 14, 0},
    {"Button", "Digital Audio - Output", kDigitalOutputGroup, kGroup, 7, 58, 256, 94, 0},
    // The level group's caption needs 98 units; the two groups before it
    // give up what their radios do not use.
    {"Button", "Mode", kModeGroup, kGroup, 12, 68, 80, 36, 0},
    {"Button", "Enable SDI output", kSdiOutput, kFirstRadio, 16, 78, 74, 10, 0},
    {"Button", "Enable DV output", kDvOutput, kRadio, 16, 90, 74, 10, 0},
    {"Button", "AES Format", kAesGroup, kGroup, 96, 68, 62, 36, 0},
    {"Button", "Professional", kAesProfessional, kFirstRadio, 100, 78, 56, 10, 0},
    {"Button", "Consumer", kAesConsumer, kRadio, 100, 90, 56, 10, 0},
    {"Button", "UnBal Digital Audio Level", kLevelGroup, kGroup, 162, 68, 98, 36, 0},
    {"Button", "S/PDIF (RCA)", kLevelSpdif, kFirstRadio, 166, 78, 90, 10, 0},
    {"Button", "SMPTE-276m (BNC)", kLevelSmpte, kRadio, 166, 90, 90, 10, 0},
    {"Static", "Sample Rate:", kOutputRateLabel, SS_LEFT, 14, 111, 56, 8, 0},
    {"ComboBox", "", kOutputRate, kList | WS_GROUP, 72, 109, 90, 70, 0},
    {"Button", "SDI Options", kSdiOptionsGroup, kGroup, 12, 124, 248, 25, 0},
    {"Static", "Group:", kOutputGroupLabel, SS_LEFT, 16, 135, 28, 8, 0},
    {"ComboBox", "", kOutputGroup, kList, 46, 133, 54, 70, 0},
    {"Static", "Channels (L/R):", kOutputPairLabel, SS_LEFT, 110, 135, 66, 8, 0},
    {"ComboBox", "", kOutputPair, kList, 178, 133, 62, 70, 0},
    {"Button", "Digital Audio - Input", kInputOptionsGroup, kGroup, 7, 156, 256, 30, 0},
    {"Static", "SDI Group:", kInputGroupLabel, SS_LEFT, 12, 169, 44, 8, 0},
    {"ComboBox", "", kInputGroupList, kList, 58, 167, 54, 70, 0},
    {"Static", "SDI Channels (L/R):", kInputPairLabel, SS_LEFT, 116, 169, 82, 8, 0},
    {"ComboBox", "", kInputPair, kList, 200, 167, 60, 70, 0},
    {"Static", "Solvane wave driver not running", kNotRunning, SS_CENTER, 7, 90, 256, 10, 0, true},
};

// Cancel is the default button, so Enter dismisses the warning; Proceed (IDOK) must be chosen
// explicitly.
const DLGITEM kInternalWarningItems[] = {
    {"Static", "", kWarningIcon, SS_ICON, 10, 10, 20, 20, 0},
    {"Static", "Warning:", kStatic, SS_LEFT, 40, 10, 180, 8, 0},
    {"Static", "Changing the internal settings may have adverse effects on the operation of your Solvane.", kStatic,
     SS_LEFT, 40, 22, 180, 18, 0},
    {"Static",
     "In most cases the user should NOT attempt to adjust these settings unless it is under the instruction of "
     "Ostreva technical support.",
     kStatic, SS_LEFT, 40, 44, 180, 26, 0},
    {"Static", "You have been warned.", kStatic, SS_LEFT, 40, 74, 180, 8, 0},
    {"Button", "Proceed", IDOK, WS_TABSTOP | BS_PUSHBUTTON, 60, 92, 50, 14, 0},
    {"Button", "Cancel", IDCANCEL, WS_TABSTOP | BS_DEFPUSHBUTTON, 120, 92, 50, 14, 0},
};

// Every edit uses the signed style, so any of these values may be typed negative; OK is the
// default button here.
const DLGITEM kInternalSettingsItems[] = {
    {"Static", "Over Budget:", kStatic, SS_LEFT, 10, 12, 100, 8, 0},
    {"Edit", "", kOverBudget, kSignedNumber, 116, 10, 40, 13, 0},
    {"Static", "%", kStatic, SS_LEFT, 160, 12, 10, 8, 0},
    {"Static", "Maximum # of RAM files:", kStatic, SS_LEFT, 10, 30, 100, 8, 0},
    {"Edit", "", kRamFiles, kSignedNumber, 116, 28, 40, 13, 0},
    {"Static", "Maximum size of a RAM file:", kStatic, SS_LEFT, 10, 48, 100, 8, 0},
    {"Edit", "", kRamFileSize, kSignedNumber, 116, 46, 40, 13, 0},
    {"Static", "kB", kStatic, SS_LEFT, 160, 48, 12, 8, 0},
    {"Static", "Black Adjustment:", kStatic, SS_LEFT, 10, 66, 100, 8, 0},
    {"Edit", "", kBlackAdjust, kSignedNumber, 116, 64, 40, 13, 0},
    {"Static", "Luma Gain Adjustment:", kStatic, SS_LEFT, 10, 84, 100, 8, 0},
    {"Edit", "", kLumaAdjust, kSignedNumber, 116, 82, 40, 13, 0},
    {"Button", "Allow overbudget to be exceeded during record", kAllowDataOverruns, kCheck, 10, 102, 190, 10, 0},
    {"Button", "Enable Audio DMA Underflow error logging", kAudioUnderflowLogging, kCheck, 10, 116, 190, 10, 0},
    {"Button", "OK", IDOK, WS_TABSTOP | BS_DEFPUSHBUTTON, 60, 136, 50, 14, 0},
    {"Button", "Cancel", IDCANCEL, WS_TABSTOP, 120, 136, 50, 14, 0},
};

// N is deduced from the array reference, so the item count passed as int(N) always equals the
// array's length and cannot drift when rows are added.
template <size_t N>
constexpr DLGTEMPLATEA Template(int id, const char* caption, DWORD style, short cx, short cy, const DLGITEM (&items)[N])
{
    return {id, caption, style, 0, 0, cx, cy, items, int(N), 0, nullptr};
}

// The three pages share one size, 270×212, and differ only in id, caption and items; the two modal
// dialogs each have their own size.
const DLGTEMPLATEA kTemplates[] = {
    Template(kFileSystemDialog, "File System", kPage, 270, 212, kFileSystemItems),
    Template(kGeneralDialog, "General", kPage, 270, 212, kGeneralItems),
    Template(kWaveDriverDialog, "Wave Driver", kPage, 270, 212, kWaveDriverItems),
    Template(kInternalWarningDialog, "Proceed to Internal Settings?", kModal, 230, 114, kInternalWarningItems),
    Template(kInternalSettingsDialog, "Internal settings", kModal, 210, 158, kInternalSettingsItems),
};

}  // namespace

// Registers the five templates in table order, handing over pointers into the static table rather
// than copies made here.
void RegisterSettingsTemplates(HINSTANCE module)
{
    for (const DLGTEMPLATEA& t : kTemplates) RegisterDialogTemplate(module, &t);
}

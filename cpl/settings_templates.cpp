/*
 * Builds in-memory dialog templates for three property pages (File System, General, Wave Driver)
 * and two modal dialogs (an internal-settings warning and the internal settings). Each item array
 * lists controls in tab and creation order, giving class, text, id, style and position in dialog
 * units. The Template helper pairs each array with its id, caption, style and size.
 * RegisterSettingsTemplates hands every table entry to RegisterDialogTemplate for the given
 * module. The ids come from settings_ids.h, which the page code also uses to reach the controls.
 */
#include "settings_templates.h"

#include <iterator>

#include "platform/user/commctrl.h"
#include "settings_ids.h"

namespace {

using namespace cplid;

// Id for controls the code never addresses: captions and group boxes.
constexpr int kStatic = -1;
// DS_CONTROL lets a page dialog sit inside the sheet as a child and join its tab navigation.
constexpr DWORD kPage = WS_CHILD | DS_CONTROL;
constexpr DWORD kModal = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
constexpr DWORD kGroup = BS_GROUPBOX;
constexpr DWORD kCheck = WS_TABSTOP | BS_AUTOCHECKBOX;
// WS_GROUP starts a new radio group, and the kRadio items that follow join it. That is why the
// first checkbox after a radio group carries its own WS_GROUP, for example kContourVideo,
// kVideo1Setup and kVerifyScsi. Without it, the checkbox would join the preceding group.
constexpr DWORD kFirstRadio = WS_TABSTOP | WS_GROUP | BS_AUTORADIOBUTTON;
constexpr DWORD kRadio = BS_AUTORADIOBUTTON;
constexpr DWORD kList = WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST;
// ES_NUMBER blocks anything but digits. The signed variant leaves it out so that a minus sign can
// be typed; the crop edits are read signed.
constexpr DWORD kNumber = WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL | ES_NUMBER;
constexpr DWORD kSignedNumber = WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL;
// UDS_AUTOBUDDY attaches each spin to the control created just before it. Every spin therefore has
// to follow its edit directly in the item array. UDS_SETBUDDYINT writes the spin position into
// that edit as a number.
constexpr DWORD kSpin = UDS_SETBUDDYINT | UDS_AUTOBUDDY | UDS_ALIGNRIGHT | UDS_ARROWKEYS | UDS_NOTHOUSANDS;
constexpr DWORD kSlider = WS_TABSTOP | TBS_HORZ | TBS_AUTOTICKS;

// CBS_SORT on the drive list keeps the letters in order, including the volume's own letter when
// Refresh adds it at the end. The combo box heights give the size of the dropped-down list.
const DLGITEM kFileSystemItems[] = {
    {"Static", "Solvane Drive &Letter:", kStatic, SS_LEFT, 10, 12, 90, 8, 0},
    {"ComboBox", "", kDriveLetter, kList | CBS_SORT, 104, 10, 40, 120, 0},
    {"Button", "Exported Frame Files", kStatic, kGroup, 7, 30, 238, 46, 0},
    {"Static", "Number frames starting with:", kStatic, SS_LEFT, 14, 44, 120, 8, 0},
    {"Edit", "", kFirstFrame, kNumber, 150, 42, 60, 13, 0},
    {"Static", "Minimum digits for frame numbers:", kStatic, SS_LEFT, 14, 59, 130, 8, 0},
    {"Edit", "", kMinDigits, kNumber, 150, 57, 30, 13, 0},
    {"Button", "Import Options", kStatic, kGroup, 7, 82, 238, 96, 0},
    {"Static", "&Vertical Cropping:", kStatic, SS_LEFT, 14, 96, 80, 8, 0},
    {"Edit", "", kVerticalCrop, kSignedNumber, 100, 94, 36, 13, 0},
    {UPDOWN_CLASSA, "", kVerticalSpin, kSpin, 136, 94, 10, 13, 0},
    {"Static", "&Horizontal Cropping:", kStatic, SS_LEFT, 14, 112, 80, 8, 0},
    {"Edit", "", kHorizontalCrop, kSignedNumber, 100, 110, 36, 13, 0},
    {UPDOWN_CLASSA, "", kHorizontalSpin, kSpin, 136, 110, 10, 13, 0},
    {"Static", "Image Encoding Method:", kStatic, SS_LEFT, 14, 130, 90, 8, 0},
    {"Button", "Software based", kSoftwareBased, kFirstRadio, 110, 129, 70, 10, 0},
    {"Button", "Hardware based", kHardwareBased, kRadio, 180, 129, 62, 10, 0},
    {"Static", "Adaptive Contour Control:", kStatic, SS_LEFT, 14, 150, 90, 8, 0},
    {"Button", "for Video data", kContourVideo, kCheck | WS_GROUP, 110, 149, 70, 10, 0},
    {"Button", "for Alpha data", kContourAlpha, kCheck, 180, 149, 62, 10, 0},
    {"Button", "Verify SCSI write operations", kVerifyScsi, kCheck | WS_GROUP, 10, 188, 150, 10, 0},
};

// kLocked is a plain BS_CHECKBOX, not an auto one, so clicking it does not toggle its check; only
// code changes it.
const DLGITEM kGeneralItems[] = {
    {"Button", "Genlock", kStatic, kGroup, 7, 5, 238, 90, 0},
    {"Button", "&Lock to External Reference", kExternalLock, kCheck, 14, 18, 110, 10, 0},
    {"Button", "Locked:", kLocked, BS_CHECKBOX | BS_LEFTTEXT, 170, 18, 40, 10, 0},
    {"Button", "&Video Feedback Detection", kFeedbackDetection, kCheck, 14, 32, 110, 10, 0},
    {"Static", "&Horizontal Position", kHorizontalCaption, SS_LEFT, 14, 50, 70, 8, 0},
    {TRACKBAR_CLASSA, "", kHorizontalSlider, kSlider, 84, 46, 110, 16, 0},
    {"Static", "", kHorizontalLabel, SS_RIGHT, 196, 50, 40, 8, 0},
    {"Static", "&Subcarrier", kSubcarrierCaption, SS_LEFT, 14, 72, 70, 8, 0},
    {TRACKBAR_CLASSA, "", kSubcarrierSlider, kSlider, 84, 68, 110, 16, 0},
    {"Static", "", kSubcarrierLabel, SS_RIGHT, 196, 72, 32, 8, 0},
    {"Static", "\xB0", kDegreeSign, SS_LEFT, 229, 72, 8, 8, 0},
    {"Button", "Video 1 Output Mode:", kStatic, kGroup, 7, 100, 118, 54, 0},
    {"Button", "&Component (CAV)", kComponent, kFirstRadio, 14, 113, 100, 10, 0},
    {"Button", "C&omposite", kComposite, kRadio, 14, 126, 100, 10, 0},
    {"Button", "&Add 7.5 IRE Setup", kVideo1Setup, kCheck | WS_GROUP, 14, 139, 100, 10, 0},
    {"Button", "Video 2 Output Mode:", kStatic, kGroup, 130, 100, 115, 30, 0},
    {"Button", "Add &7.5 IRE Setup", kVideo2Setup, kCheck, 137, 113, 100, 10, 0},
    {"Button", "Video Input Mode", kInputGroup, kGroup, 130, 132, 115, 22, 0},
    {"Button", "&Input Has Setup", kInputHasSetup, kCheck, 137, 141, 100, 10, 0},
    {"Button", "Video Standard", kStandardGroup, kGroup, 7, 158, 118, 36, 0},
    {"Button", "&NTSC", kNtsc, kFirstRadio, 14, 170, 40, 10, 0},
    {"Button", "&PAL", kPal, kRadio, 60, 170, 40, 10, 0},
    {"Button", "A&dvanced Settings...", kAdvancedSettings, WS_TABSTOP | WS_GROUP, 160, 176, 85, 14, 0},
};

// The last item carries one more field than the others. It overlaps the output group's area at y
// 90.
const DLGITEM kWaveDriverItems[] = {
    {"Button", "&Enable Solvane wave devices", kWaveEnabled, kCheck, 10, 8, 130, 10, 0},
    {"Static", "&Interpolation Quality:", kQualityLabel, SS_LEFT, 10, 25, 80, 8, 0},
    {"ComboBox", "", kQuality, kList, 92, 23, 60, 60, 0},
    {"Button", "&Forced sample rate:", kForceRate, kCheck, 10, 42, 80, 10, 0},
    {"ComboBox", "", kForcedRate, kList, 92, 40, 60, 70, 0},
    {"Button", "&Reset levels to 0 dB", kResetLevels, WS_TABSTOP, 165, 8, 80, 14, 0},
    {"Button", "Digital Audio - Output", kDigitalOutputGroup, kGroup, 7, 58, 238, 92, 0},
    {"Button", "Mode", kModeGroup, kGroup, 12, 68, 74, 36, 0},
    {"Button", "Enable SDI output", kSdiOutput, kFirstRadio, 16, 78, 68, 10, 0},
    {"Button", "Enable DV output", kDvOutput, kRadio, 16, 90, 68, 10, 0},
    {"Button", "AES Format", kAesGroup, kGroup, 90, 68, 70, 36, 0},
    {"Button", "Professional", kAesProfessional, kFirstRadio, 94, 78, 62, 10, 0},
    {"Button", "Consumer", kAesConsumer, kRadio, 94, 90, 62, 10, 0},
    {"Button", "UnBal Digital Audio Level", kLevelGroup, kGroup, 164, 68, 78, 36, 0},
    {"Button", "S/PDIF (RCA)", kLevelSpdif, kFirstRadio, 168, 78, 72, 10, 0},
    {"Button", "SMPTE-276m (BNC)", kLevelSmpte, kRadio, 168, 90, 72, 10, 0},
    {"Static", "Sample Rate:", kOutputRateLabel, SS_LEFT, 12, 110, 50, 8, 0},
    {"ComboBox", "", kOutputRate, kList | WS_GROUP, 62, 108, 84, 70, 0},
    {"Button", "SDI Options", kSdiOptionsGroup, kGroup, 150, 104, 92, 42, 0},
    {"Static", "Group:", kOutputGroupLabel, SS_LEFT, 154, 116, 34, 8, 0},
    {"ComboBox", "", kOutputGroup, kList, 190, 114, 48, 70, 0},
    {"Static", "Channels (L/R):", kOutputPairLabel, SS_LEFT, 154, 130, 34, 8, 0},
    {"ComboBox", "", kOutputPair, kList, 190, 128, 48, 70, 0},
    {"Button", "Digital Audio - Input", kInputOptionsGroup, kGroup, 7, 154, 238, 40, 0},
    {"Static", "SDI Group:", kInputGroupLabel, SS_LEFT, 12, 168, 40, 8, 0},
    {"ComboBox", "", kInputGroupList, kList, 54, 166, 54, 70, 0},
    {"Static", "SDI Channels (L/R):", kInputPairLabel, SS_LEFT, 114, 168, 70, 8, 0},
    {"ComboBox", "", kInputPair, kList, 186, 166, 54, 70, 0},
    {"Static", "Solvane wave driver not running", kNotRunning, SS_CENTER, 7, 90, 238, 10, 0, true},
};

// Cancel is the default push button, so pressing Enter in this warning cancels instead of
// proceeding.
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

// Every edit here uses kSignedNumber, so a minus sign can be typed in each of them.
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

// Takes the item count from the array's own size N, so the count cannot disagree with the array.
// Every template is placed at 0,0.
template <size_t N>
constexpr DLGTEMPLATEA Template(int id, const char* caption, DWORD style, short cx, short cy, const DLGITEM (&items)[N])
{
    return {id, caption, style, 0, 0, cx, cy, items, int(N), 0, nullptr};
}

// The three pages share one size, 252 by 206 dialog units. The two modal dialogs have their own
// sizes.
const DLGTEMPLATEA kTemplates[] = {
    Template(kFileSystemDialog, "File System", kPage, 252, 206, kFileSystemItems),
    Template(kGeneralDialog, "General", kPage, 252, 206, kGeneralItems),
    Template(kWaveDriverDialog, "Wave Driver", kPage, 252, 206, kWaveDriverItems),
    Template(kInternalWarningDialog, "Proceed to Internal Settings?", kModal, 230, 114, kInternalWarningItems),
    Template(kInternalSettingsDialog, "Internal settings", kModal, 210, 158, kInternalSettingsItems),
};

}  // namespace

// Registers the templates one by one, in table order.
void RegisterSettingsTemplates(HINSTANCE module)
{
    for (const DLGTEMPLATEA& t : kTemplates) RegisterDialogTemplate(module, &t);
}

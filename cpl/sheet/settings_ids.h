// Dialog and control ids of the applet's settings pages and the internal
// settings dialogs.
#pragma once

namespace cplid {

// Dialog ids and control ids share one unnamed enum; Template in settings_templates.cpp takes the
// dialog ids and the DLGITEM rows take the control ids, so a control's value must not repeat
// another control's within its own dialog.
enum : int {
    // File System page (dialog 126).
    kFileSystemDialog = 126,
    kHorizontalCrop = 1031,
    kVerticalCrop = 1032,
    kDriveLetter = 1033,
    kHorizontalSpin = 1036,
    kVerticalSpin = 1037,
    kFirstFrame = 1134,
    kMinDigits = 1135,
    kContourVideo = 1204,
    kContourAlpha = 1205,
    kVerifyScsi = 1246,
    kHardwareBased = 1248,
    kSoftwareBased = 1249,

    // General page (dialog 127).
    kGeneralDialog = 127,
    kAdvancedSettings = 1048,
    kHorizontalSlider = 1052,
    kHorizontalLabel = 1053,
    kSubcarrierSlider = 1054,
    kSubcarrierLabel = 1055,
    kComponent = 1132,
    kComposite = 1133,
    kVideo1Setup = 1191,
    kFeedbackDetection = 1192,
    kNtsc = 1193,
    kPal = 1194,
    kExternalLock = 1195,
    kLocked = 1196,
    kHorizontalCaption = 1197,
    kSubcarrierCaption = 1198,
    kVideo2Setup = 1199,
    kStandardGroup = 1200,
    kDegreeSign = 1206,
    kInputHasSetup = 1250,
    kInputGroup = 1251,

    // Internal settings (dialogs 131 and 132).
    kInternalWarningDialog = 131,
    kInternalSettingsDialog = 132,
    kWarningIcon = 1005,
    kOverBudget = 1008,
    kRamFiles = 1201,
    kRamFileSize = 1202,
    kAudioUnderflowLogging = 1247,
    kAllowDataOverruns = 1252,
    kBlackAdjust = 9021,
    kLumaAdjust = 9022,

    // Wave Driver page (dialog 165).
    kWaveDriverDialog = 165,
    kSdiOutput = 1207,
    kDvOutput = 1208,
    kAesProfessional = 1209,
    kAesConsumer = 1210,
    kLevelSpdif = 1211,
    kLevelSmpte = 1212,
    kOutputRate = 1213,
    kForcedRate = 1214,
    kOutputGroup = 1216,
    kOutputPair = 1217,
    // Not the General page's kInputGroup (1251): that one is a group frame, while this is the Wave
    // Driver page's SDI group drop-down list.
    kInputGroupList = 1218,
    kInputPair = 1219,
    kWaveEnabled = 1220,
    kQuality = 1221,
    kForceRate = 1222,
    kQualityLabel = 1224,
    kOutputGroupLabel = 1231,
    kOutputPairLabel = 1232,
    kInputGroupLabel = 1233,
    kInputPairLabel = 1234,
    kResetLevels = 1236,
    kNotRunning = 1237,
    kInputOptionsGroup = 1238,
    kSdiOptionsGroup = 1239,
    // Frames and captions that are disabled with their controls.
    kModeGroup = 1270,
    kAesGroup = 1271,
    kLevelGroup = 1272,
    kOutputRateLabel = 1273,
    kDigitalOutputGroup = 1274,
};

}  // namespace cplid

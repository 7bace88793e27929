// The seven pages of the applet's sheet, in the sheet's order: Info,
// General, SCSI, File System, Optimize Volume, Wave Driver, Test. Each page
// class is declared in its own header; the General, File System and Wave
// Driver pages live in their own files (page_general.*, page_file_system.*,
// page_wave_driver.*).
#pragma once

#include "page_base.h"
#include "page_file_system.h"
#include "page_general.h"
#include "page_info.h"
#include "page_wave_driver.h"

// Pages whose behaviour comes later: each shows its dialog.
class CPpScsi : public CAppletPage {
public:
    CPpScsi();
};

class CPpOptimizeVolume : public CAppletPage {
public:
    CPpOptimizeVolume();
};

class CPpTest : public CAppletPage {
public:
    CPpTest();
};

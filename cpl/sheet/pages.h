// The seven pages of the applet's sheet, in the sheet's order: Info,
// General, SCSI, File System, Optimize Volume, Wave Driver, Test. Each page
// class is declared in its own header; the settings pages are
// general_page.*, file_system_page.*, wave_driver_page.*.
#pragma once

#include "page_base.h"
#include "file_system_page.h"
#include "general_page.h"
#include "optimize_volume_page.h"
#include "scsi_page.h"
#include "page_info.h"
#include "cpl/hardware_test/test_page.h"
#include "wave_driver_page.h"


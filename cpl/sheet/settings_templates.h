// The dialog templates of the settings pages (126 File System, 127 General,
// 165 Wave Driver) and of the internal settings (131, 132).
#pragma once

#include "platform/user/user.h"

void RegisterSettingsTemplates(HINSTANCE module);

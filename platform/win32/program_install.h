// A service program installing itself where the machine's service manager
// starts it.
#pragma once

#include "win32.h"

// Copies the running program's file to a drive path of the machine
// (C:\WINNT\System32\NAME.exe), as a program the machine can start; the
// folders on the way must exist. FALSE with the error otherwise.
BOOL InstallOwnProgram(LPCSTR lpMachinePath);

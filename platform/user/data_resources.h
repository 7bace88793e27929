// The data resources of a module dropped as the module unloads, as a
// resource section goes with its module: what RegisterDataResource kept
// for it, replaced copies too. Until then the copies stay where a caller
// may have locked them.
#pragma once

#include "user.h"

void DropDataResources(HINSTANCE module);

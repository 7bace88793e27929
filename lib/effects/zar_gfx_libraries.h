// The outside libraries the graphics files read through, loaded once a
// process: where to look for them and their file versions.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win32/win32.h"

namespace gfxlibraries {

// "<folder>\<file>" loaded, else the fallback ("<system directory>\<file>"
// or the file's name alone): null when neither loads.
HMODULE Load(const char* folder, const char* file, bool systemFallback);
// The library's file version words (MS, LS): {0, 0} without a record.
void FileVersion(HMODULE module, uint32_t version[2]);
// The folder of the library's own module (where its outside libraries are
// installed beside it).
std::string OwnFolder();

}  // namespace gfxlibraries

// Small routines the applet's pages share: file versions, path parts, a
// unique temporary file name, and opening a link.
#pragma once

#include <string>

#include "platform/user/user.h"

// The fixed file version of a file; false (outputs untouched) without one.
bool GetFileVersion(const std::string& path, DWORD* ms, DWORD* ls);
// The version of the applet's own library.
bool GetOwnVersion(DWORD* ms, DWORD* ls);
// After the last '\' or '/'; the whole path without either.
std::string FileNamePart(const std::string& path);
// Up to the last '.', or the whole path without one.
std::string FileTitlePart(const std::string& path);
// From the last '.' on, the dot included; the whole path without one.
std::string FileExtensionPart(const std::string& path);
// <temporary folder><prefix><counter in hex><suffix> for the first counter
// naming no existing file; false when the temporary folder is unknown.
bool MakeUniqueTempName(const std::string& prefix, const std::string& suffix, std::string* name);
// Opens the link with the shell's "open" verb; what the shell answered, 0
// for an empty text.
HINSTANCE OpenLink(const std::string& text);

// The info tip of a KIV media file: frames, standard, format, data rate and
// alpha channel, one line each.
#pragma once

#include <string>

#include "platform/win32/win32.h"

// String resources of the server.
enum : UINT {
    IDS_KIVEXT_NAME = 100,
    IDS_KIVEXT_UNREADABLE_HTML = 101,
    IDS_KIVEXT_UNREADABLE = 102,
    IDS_KIVEXT_NOT_VALID = 103,
    IDS_KIVEXT_BAD_HEADER = 104,
};
void RegisterKivExtStrings(HINSTANCE module);

// The tip's text for the file; a file that cannot be read or is no clip
// file gets the module's string saying so.
std::string BuildKivTip(HINSTANCE module, const char* path);

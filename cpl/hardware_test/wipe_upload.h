// The applet's built-in wipe: a wipe-pattern file ("DWFX") carried as a data
// resource of the applet, unpacked here and sent to the board's wipe buffer
// for the graphics test's wipe stage. The applet reads the format itself;
// the library's reader is not part of its interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/user/user.h"

class CPpTest;

namespace wipeupload {

inline constexpr int kWipe525 = 162, kWipe625 = 165;

// Decodes a packed body (its 32-bit words, the first being the packed size)
// into 'out': false for a stream without its end code, one that writes past
// 'outCount' samples, or a copy from a history slot no delta has filled.
bool DecodeWipe(const uint32_t* words, size_t wordCount, uint16_t* out, size_t outCount);

// Finds the RCDATA resource 'resourceId' of the applet, unpacks its two
// fields for the board's standard and uploads them. False when the resource
// is missing, is no packed wipe of the board's size, or its preview or
// packed body lie past its end; nothing is sent then.
bool UploadWipe(CPpTest& page, int resourceId);

// Registers the applet's two built-in wipes (packed at build time) as its
// RCDATA resources kWipe525 and kWipe625 of 'module'.
void RegisterBuiltInWipes(HINSTANCE module);

}  // namespace wipeupload

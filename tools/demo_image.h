// The demo's images in and out of clips, an application of ZarDll: a host
// picture imported into two frames of a media clip by the host's codec and
// by the board's (ZarPlyImport), those frames exported back in the four
// host formats (ZarPlyExport), and a clip stream's frame rendered through
// the board into a second clip alone, under a DVE move and under a
// dissolve on the wipe stream (ZarPlyRenderVideoStreams), each with its
// verdict; the pictures go to the machine folder's output.
#pragma once

#include <cstdint>
#include <string>

#include "include/zardll.h"

struct DemoImageContext {
    ZAR_BOARD board = nullptr;  // an open board of the library's
    std::string clipFolder;     // a folder of the media volume (machine path)
    std::string outputFolder;   // where the pictures go (host path)
    uint32_t clipStream = 0;    // a clip stream holding a take at position 0
};

// Prints the part; a failure ends it with its reason.
void ShowImage(const DemoImageContext& context);

// The demo's media-converter section: an Otq file of colour bars, made
// here, converted through the Otq converter's context menu in the shell
// stand-in into a KIV media file on drive C, and the clip's first frame
// read back through ZarDll as a picture, with its verdicts.
#pragma once

#include <string>

struct DemoConvertersContext {
    std::string machineFolder;  // the picture goes to <machineFolder>/output
};

void ShowConverters(const DemoConvertersContext& context);

// The demo's frame files: the file-system service ZarService.exe, run in
// its console mode as a client process of this machine (which serves it for
// the while), renders the recorded clip's frames as the still-image files
// of the media drive: ".TGA" and ".RAW" frame files are read, and a ".TGA"
// is written into a frame of the clip's copy and read back.
#pragma once

#include <string>

// 'clip' and 'copy' are the clip file and its copy on P:; the pictures go
// to <machineFolder>/output. Every wait is bounded; a failure ends the part.
void ShowServiceFrameFiles(const std::string& clip, const std::string& copy, const std::string& machineFolder);

// The file names of the two outside M-JPEG codec libraries the library
// loads itself (LoadLibraryA finds "zarmjpg1.dll" as libzarmjpg1.so). The
// first also serves the decompressor, and its presence is what software
// import needs.
#pragma once

inline constexpr const char* kMjpegCodecLibrary1 = "zarmjpg1.dll";
inline constexpr const char* kMjpegCodecLibrary2 = "zarmjpg2.dll";

// Qlf clips and Qlk stills into uncompressed 4:2:2 KIV media files: the
// source's sample planes interleaved into the board's byte order a field
// at a time, the fill first and then, when the source has a key plane, the
// alpha pass.
#pragma once

#include "platform/win32/win32.h"
#include "shell/common/kiv_convert.h"

// Converts 'source' into the KIV media file open as 'output' (written from
// its start); the result code. progress->alphaPass is 1 during the alpha pass.
int ConvertQlfFile(const char* source, HANDLE output, KivConvertProgress* progress);

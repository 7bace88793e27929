// Otq files into KIV media files, without decoding the pictures: each
// field keeps its compressed data and gets a complete JFIF header made of
// the fixed template and the field's own quantisation tables.
#pragma once

#include "platform/win32/win32.h"
#include "shell/common/kiv_convert.h"

// Converts 'source' into the KIV media file open as 'output' (written from
// its start); the result code.
int ConvertOtqFile(const char* source, HANDLE output, KivConvertProgress* progress);

// Amx clips and Amj stills into KIV media files, the software path: every
// field decoded, its levels mapped to the board's video range and encoded
// again towards the chosen data rate by several workers at once, the
// fields written in field order whatever order the workers finish in.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/win32/win32.h"
#include "shell/AmvToZar/amx_board_api.h"
#include "shell/AmvToZar/amx_field_codec.h"
#include "shell/common/kiv_convert.h"

struct AmxConvertSettings {
    double dataRate = 5.0;   // MB/s (1,048,576 bytes)
    bool setup = true;       // 7.5 IRE set-up in the source
    int upperThreshold = 10;  // percent over the target a field may take
    int lowerThreshold = 30;  // percent under it
    uint32_t workers = 0;     // 0: twice the processors
    // For tests: run by a worker just before (false) and after (true) it
    // hands a converted field to the writer or the import queue.
    std::function<void(uint32_t field, bool handedIn)> handOffWatch;
};

// A data rate the dialog takes: 1 to 15 MB/s.
inline bool AmxDataRateValid(double rate) { return rate >= 1.0 && rate <= 15.0; }

// What the shell reads of an Amx header before a conversion starts.
struct AmxHeaderInfo {
    uint32_t frames = 0;  // 1 for a still
    bool is625 = false;
};
// False when the header cannot be read, lacks the signature or is not of
// a still or a clip.
bool ReadAmxHeader(const char* source, AmxHeaderInfo* info);
// The bytes a software-path conversion asks to have free: the frames at
// 'dataRate' MB/s, 10 % more.
uint64_t AmxSpaceNeeded(const AmxHeaderInfo& info, double dataRate);

// The decoded field's levels mapped to the board's range, in place, each
// sample kept within 0-255.
void MapAmxLevels(amx::Planes* planes, bool setup);

// Converts 'source' into the KIV media file open as 'output'; the result code.
int ConvertAmxFile(const char* source, HANDLE output, const AmxConvertSettings& settings, KivConvertProgress* progress);

// The hardware-assisted path: the board records the decoded, mapped frames
// into a new clip at 'clipPath' (on its media drive) at the chosen data
// rate; the board's line standard must be the file's. The result code.
int ConvertAmxThroughBoard(const char* source, const char* clipPath, const amx::BoardApi& api, ZAR_BOARD board,
                           const AmxConvertSettings& settings, KivConvertProgress* progress);

// One field's mapped planes as the board's import frame holds it: 'lines'
// lines of 32-bit pixels (Cb, Y, Cr, 255; a pair's second pixel repeats
// its Cb and Cr) on every other row of 'frame' from row 'parity' on (the
// first field on the even rows), the frame's top line first.
void PutFieldIntoImportFrame(const amx::Planes& planes, int lines, int parity, uint8_t* frame);

// What the converters share: the words a conversion shares with its
// dialog, and the result codes the dialog shows.
#pragma once

#include <cstdint>

// The conversion's shared words: fields done, percent, abort request (the
// dialog reads the first two and sets the third).
struct KivConvertProgress {
    volatile uint32_t counter = 0;
    volatile uint32_t percent = 0;
    volatile uint32_t abort = 0;
    volatile uint32_t alphaPass = 0;  // the Qlf converter's second pass
};

// The converters' result codes (the worker's exit code).
enum KivConvertResult : int {
    KIV_CONVERT_OK = 0,
    KIV_CONVERT_FAILED = 1,
    KIV_CONVERT_READ = 2,
    KIV_CONVERT_WRITE = 3,
    KIV_CONVERT_MEMORY = 4,
    KIV_CONVERT_NOT_VIDEO = 5,
    KIV_CONVERT_DECODE = 6,
    KIV_CONVERT_ENCODE = 7,
    KIV_CONVERT_ABORTED = 8,
    KIV_CONVERT_TERMINATE = 9,
    KIV_CONVERT_NOT_FORMAT = 10,
    KIV_CONVERT_STANDARD = 11,
};

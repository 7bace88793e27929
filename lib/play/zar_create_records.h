// The size of a field for a data rate, which every creator of clip
// storage shares.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/zardll.h"
#include "zar_clip_item.h"

// A data rate meaning "uncompressed" (all ones, or all ones but bit 0).
inline constexpr uint32_t kUncompressedRate = 0xFFFFFFFF;
// The rate a body that accepts 0 takes for it.
inline constexpr uint32_t kDefaultDataRate = 0x500000;

struct ZAR_FIELD_SECTORS {
    uint32_t nominal;   // what a field of the rate takes
    uint32_t reserved;  // with the board's allocation margin on top
};
// The sectors a field of a rate takes on the board's standard: rate / (60
// or 50 fields x 512 bytes), and the margin in percent of the shared record
// on top; an uncompressed rate takes a whole field either way.
ZAR_FIELD_SECTORS FieldSectorsForRate(const ZAR_BOARD_SHARED* shared, uint32_t rate);

// The records of the item and stream creation exports, and the size of a
// field for a data rate, which every creator of clip storage shares.
// Pointers travel in the records as 32-bit words (the library is 32-bit).
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/zardll.h"
#include "zar_clip_item.h"

#pragma pack(push, 1)
// ZarPlyCreateClipItem.
struct ZAR_CLIP_ITEM_CREATE {
    uint32_t Path;       // ANSI
    uint32_t Frames;     // non-zero
    uint32_t FillRate;   // bytes a second, non-zero
    uint32_t KeyRate;    // bytes a second; required with ZAR_CLIP_CREATE_KEY
    uint32_t Flags;      // ZAR_CLIP_CREATE_...
    uint32_t FillItem;   // out
    uint32_t KeyItem;    // out
};

// ZarPlyOpenClipItem.
struct ZAR_CLIP_ITEM_OPEN {
    uint32_t Path;       // ANSI
    ZAR_CLIP_ITEM_PARAMS Params;  // its item field unused
    uint32_t Flags;      // ZAR_CLIP_OPEN_...
    uint32_t Item;       // out
};

// ZarPlyCreateClipCallbackItem.
struct ZAR_CLIP_CALLBACK_ITEM {
    uint32_t Fields;     // non-zero; the item gets Fields / 2 frames
    uint32_t Context;    // handed to the callback
    uint32_t Callback;   // ZarClipFieldCallback, non-zero
    uint32_t Item;       // out
};

// ZarPlyCreateMemfileClipItem (read only; the handle goes out separately).
struct ZAR_MEMFILE_CLIP_ITEM {
    uint32_t RingName;   // ANSI, non-empty
    uint32_t EventName;  // ANSI, or 0 for an unnamed event
    uint32_t Slots;      // fields the ring holds: a power of two from 8 to 256
    uint32_t DataRate;   // bytes a second the slots are sized for; 0: the default rate
};

// ZarPlyCreateWaveRecItem.
struct ZAR_WAVE_REC_ITEM {
    uint32_t Mode;        // ZAR_WAVE_MODE_...
    uint32_t Path;        // ANSI; file mode: required; section mode: the backing file or 0
    uint32_t Rate;        // 4,000 to 48,000
    uint32_t ChannelCode; // ZAR_WAVE_STEREO, _MONO_LEFT, _MONO_RIGHT
    uint32_t EightBit;
    uint32_t Event;       // signalled after each write, or 0
    uint32_t SectionName; // ANSI (section mode)
    uint32_t Samples;     // the length in sample frames, or
    uint32_t Fields;      // the length in video fields (not both)
    uint32_t Flags;       // ZAR_WAVE_CREATE_ALWAYS, _KEEP_FILE, _OPEN_EXISTING
};  // every word is the caller's: the export returns the new item's handle

// ZarPlyRecordItem.
struct ZAR_RECORD_ITEM {
    uint32_t Command;     // ZAR_RECORD_...
    uint32_t Video;       // a clip item open for writing, or a clip stream; 0: none
    uint32_t Audio;       // a wave record item; 0: none
    uint32_t Kind;        // 0, 1, 2, 3 (uncompressed) or 255
    uint32_t Word16;
    uint32_t DataRate;    // bytes a second
    uint32_t Word24;
    uint32_t EventMode;   // 1: start on the event (start), stop on it (stop)
    uint32_t In;          // fields
    uint32_t Out;
    uint32_t Position;    // the loop start
    uint32_t Event;
    uint8_t Flags;        // ZAR_RECORD_FLAG_...
    uint8_t Reserved[3];
    uint32_t FrameDivisor;  // with ZAR_RECORD_FLAG_DECIMATE: every n-th frame
};
#pragma pack(pop)
static_assert(sizeof(ZAR_CLIP_ITEM_CREATE) == 28);
static_assert(sizeof(ZAR_CLIP_ITEM_OPEN) == 54);
static_assert(offsetof(ZAR_CLIP_ITEM_OPEN, Flags) == 46);
static_assert(sizeof(ZAR_CLIP_CALLBACK_ITEM) == 16);
static_assert(sizeof(ZAR_MEMFILE_CLIP_ITEM) == 16);
static_assert(sizeof(ZAR_WAVE_REC_ITEM) == 40);
static_assert(sizeof(ZAR_RECORD_ITEM) == 56);
static_assert(offsetof(ZAR_RECORD_ITEM, EventMode) == 28);
static_assert(offsetof(ZAR_RECORD_ITEM, Event) == 44);
static_assert(offsetof(ZAR_RECORD_ITEM, Flags) == 48);

enum : uint32_t {
    ZAR_CLIP_CREATE_RESERVE = 1,
    ZAR_CLIP_CREATE_FIXED_SIZE = 2,
    ZAR_CLIP_CREATE_KEY = 4,
};
enum : uint32_t {
    ZAR_CLIP_OPEN_WRITE = 1,
    ZAR_CLIP_OPEN_KEY = 2,
};
enum : uint32_t {
    ZAR_RECORD_STOP = 0,
    ZAR_RECORD_START = 1,
    ZAR_RECORD_START_UNCHECKED = 2,  // no range or target checks; the video thread always starts
};
enum : uint32_t {
    ZAR_RECORD_KIND_UNCOMPRESSED = 3,
    ZAR_RECORD_EVENT_MODE_WAIT = 1,
};
enum : uint8_t {
    ZAR_RECORD_FLAG_LOOP = 1,
    ZAR_RECORD_FLAG_DECIMATE = 2,
    ZAR_RECORD_FLAG_CONTINUOUS_AUDIO = 4,
};
enum : uint32_t {
    ZAR_VIRTUAL_BLACK = 0,
    ZAR_VIRTUAL_SILENCE = 1,
    ZAR_VIRTUAL_USER_FRAME = 2,
    ZAR_VIRTUAL_OPAQUE_KEY = 3,
};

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

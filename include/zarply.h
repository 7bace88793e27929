// The play engine's side of ZarDll as applications call it: the records of
// the item and stream queries, the result codes the play engine adds to the
// frame's, and the exports of items and streams.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/zardll.h"

enum : int32_t {
    ZAR_E_NO_ROOM = -12,           // no room for a recorded field
    ZAR_E_STREAM_LENGTH = -11,     // the owning stream refuses an item's new length
    ZAR_E_FRAME_COUNT = -14,       // the frame count of a copied range differs
    ZAR_E_ITEM_ON_STREAM = -15,    // the item already stands on a stream
    ZAR_E_CLIP_EXISTS = -28,       // the media clip to create exists already (or a section name in use)
    ZAR_E_FILE_WRITE = -32,        // a file could not be sized or its header written
    ZAR_E_NOTHING_TO_CUE = -31,    // a stream had nothing to cue (the cue goes on)
    ZAR_E_SAMPLE_RATE = -49,       // the board's sample rate is not a whole multiple of the item's
    ZAR_E_AUDIO_NOT_TAKEN = -73,   // the board's audio could not be taken (everything else was cued)
    ZAR_E_NO_VARIPLAY = -74,       // no vari-play object or no running worker
    ZAR_E_FIELDS_LOST = -75,       // a recording ended well but kept fewer fields than its range
    ZAR_E_RECORDING_TAKEN = -76,   // cued, but its codec was recording: that recording ended there
    ZAR_E_UNIT_STOP = -100,        // a transfer could not stop its unit at start (internal)
};

// ZarPlyStreamQuery / ZarPlyStreamQueryByIndex.
struct ZAR_STREAM_QUERY {
    uint32_t Stream;
    uint32_t Index;       // by-index query only
    uint32_t Item;        // in/out; 0 or all ones: no item
    uint32_t Position;    // the item's field position on the stream
    uint32_t RangeStart;
    uint32_t RangeEnd;
    uint32_t First;       // first entry's position (0 when empty)
    uint32_t End;         // last entry's position plus its length (0 when empty)
    uint32_t Count;
};
static_assert(sizeof(ZAR_STREAM_QUERY) == 36);

// ZarPlyItemQuery.
struct ZAR_ITEM_QUERY {
    uint32_t Item;
    uint32_t Type;
    uint32_t NameBuffer;  // address of a caller buffer for the name in the ANSI code page; 0: not wanted
    uint32_t Frames;
    uint32_t References;
};
static_assert(sizeof(ZAR_ITEM_QUERY) == 20);

// The cue request (ZarPlyCueStreams): one board's streams cued as a group.
// Handles 0 or all ones name nothing; positions are field numbers.
struct ZAR_CUE_STREAMS {
    int32_t In;
    int32_t Out;
    uint32_t Start;
    uint32_t Mode;             // ZAR_CUE_MODE_...
    uint32_t Flags;            // ZAR_CUE_FLAG_...
    uint32_t StartEvent;
    uint32_t StopEvent;        // also the key of the stream group
    uint32_t DoneEvent;
    uint32_t ClipStream[2];
    uint32_t AudioStream[8];
    uint32_t GraphicsStream[2];
    uint32_t DveStream;
    uint32_t WipeStream;
    uint32_t MixerStream[2];
    uint32_t MasterFadeStream;
    uint32_t ProcAmpStream[2];
    uint32_t AudioLevelStream[8];
    uint32_t AudioPanStream[8];
    uint32_t AudioEqStream[8];
    uint32_t PreviewBusStream;
    uint32_t M2RouteStream;
    uint32_t Unused212;
};
static_assert(sizeof(ZAR_CUE_STREAMS) == 216);
static_assert(offsetof(ZAR_CUE_STREAMS, ClipStream) == 32);
static_assert(offsetof(ZAR_CUE_STREAMS, PreviewBusStream) == 204);

enum : uint32_t {
    ZAR_CUE_MODE_NORMAL = 1,
    ZAR_CUE_MODE_FIRST_FRAME = 2,  // clip streams load their first frame on the caller's thread
    ZAR_CUE_MODE_AUDIO = 4,
    ZAR_CUE_MODE_VARI = 5,
};
enum : uint32_t {
    ZAR_CUE_FLAG_LOOP = 1,
    ZAR_CUE_FLAG_LOOPING_ITEMS = 2,
    ZAR_CUE_FLAG_SHOW_HOLD = 4,       // passed in the JPEG start command
    ZAR_CUE_FLAG_SHORT_QUEUE = 8,     // a clip transfer queues 15 fields ahead instead of 30
    ZAR_CUE_FLAG_VARI_DVE = 0x30,     // with vari-play: the DVE set-up, which forbids a DVE stream
    ZAR_CUE_FLAG_HOLD_FRAME = 64,     // also passed in the JPEG start command
};

// ZarPlyPlayStreams.
struct ZAR_PLAY_STREAMS {
    uint32_t Mode;  // ZAR_PLAY_MODE_...; other modes do nothing
    uint32_t Unused[4];
};
static_assert(sizeof(ZAR_PLAY_STREAMS) == 20);
enum : uint32_t { ZAR_PLAY_MODE_STOP = 0, ZAR_PLAY_MODE_START = 1 };

// ZarPlyGetPlayStatus: where a board channel is.
struct ZAR_PLAY_STATUS {
    uint32_t Kind;      // in: the status kind, 1-15 but 13
    uint32_t Index;     // in
    uint32_t Position;  // out: fields
    uint32_t Counter;   // out, kind 1: the unit's frame counter
    uint32_t Zero;      // out, kind 1: 0
    uint32_t Playing;   // out: 1 while playing
};
static_assert(sizeof(ZAR_PLAY_STATUS) == 24);

// ZarPlyGetRecordStatus.
#pragma pack(push, 4)
struct ZAR_RECORD_STATUS {
    uint32_t Fields;          // fields recorded
    uint32_t VideoRecording;  // 1 while the video record channel records
    uint32_t AudioRecording;  // 1 while the audio record channel records
    uint32_t Reference;       // the last recorded field's entry: its word at 16
    uint32_t Quantiser;       // its word at 20, low byte
    double DataRate;          // its size word x the frame rate x 1,024: bytes a second
};
#pragma pack(pop)
static_assert(sizeof(ZAR_RECORD_STATUS) == 28);
static_assert(offsetof(ZAR_RECORD_STATUS, DataRate) == 20);

// ZarPlyScrubStreams: one position of a set of streams shown at once.
struct ZAR_SCRUB_STREAMS {
    uint32_t Position;
    uint32_t FieldMode;         // 0 both fields, 1 the first, 2 the second
    uint32_t AudioScrubLength;  // at most 720; 0: no audio scrub
    uint32_t ClipStream[2];
    uint32_t AudioStream[8];
    uint32_t GraphicsStream[2];
    uint32_t DveStream;
    uint32_t WipeStream;
    uint32_t MixerStream[2];
    uint32_t MasterFadeStream;
    uint32_t ProcAmpStream[2];
    uint32_t AudioLevelStream[8];
    uint32_t AudioPanStream[8];
    uint32_t AudioEqStream[8];
    uint32_t PreviewBusStream;
    uint32_t M2RouteStream;
};
static_assert(sizeof(ZAR_SCRUB_STREAMS) == 192);
static_assert(offsetof(ZAR_SCRUB_STREAMS, GraphicsStream) == 52);
static_assert(offsetof(ZAR_SCRUB_STREAMS, PreviewBusStream) == 184);

// ZarPlySetVariPlaySpeed / ZarPlyGetVariPlaySpeed.
#pragma pack(push, 1)
struct ZAR_VARIPLAY_SPEED {
    uint32_t Index;   // the clip stream index, 0 or 1
    double Speed;     // -2.0..2.0
    uint32_t Time;    // ramp time in ms, at most 30,000
    uint32_t DisplayMode;
    uint8_t VerticalFilter;  // 0-8
};
#pragma pack(pop)
static_assert(sizeof(ZAR_VARIPLAY_SPEED) == 21);
static_assert(offsetof(ZAR_VARIPLAY_SPEED, Speed) == 4 && offsetof(ZAR_VARIPLAY_SPEED, Time) == 12);
static_assert(offsetof(ZAR_VARIPLAY_SPEED, DisplayMode) == 16);
static_assert(offsetof(ZAR_VARIPLAY_SPEED, VerticalFilter) == 20);

// ZarJpgLoadData: compressed data shown by a JPEG unit.
struct ZAR_JPG_LOAD_DATA {
    uint32_t Unused0;
    uint32_t Unit;    // 0 or 1
    uint32_t Buffer;  // address of the data
    uint32_t Length;  // bytes, a non-zero multiple of 512
};
static_assert(sizeof(ZAR_JPG_LOAD_DATA) == 16);

// ZarPlyCreateVirtualItem: a clip or audio item with no storage.
struct ZAR_VIRTUAL_ITEM {
    uint32_t Kind;      // 0, 2, 3 video (black, ...); 1 audio (silence)
    uint32_t Frames;    // non-zero
    uint32_t DataRate;  // video kinds: the rate the item's field space is sized for
    uint32_t Item;      // out: the new item's handle
};
static_assert(sizeof(ZAR_VIRTUAL_ITEM) == 16);

// ZarPlyGetSmoothScrubStatus: the audio scrub's position, as the audio
// engine gives it.
struct ZAR_SMOOTH_SCRUB_STATUS {
    uint8_t Bytes[14];
};
static_assert(sizeof(ZAR_SMOOTH_SCRUB_STATUS) == 14);

// ZarPlyBuildSubRange: an item's range [In, Out) as a new item.
struct ZAR_SUB_RANGE {
    uint32_t Item;
    uint32_t In;
    uint32_t Out;
    uint32_t NewItem;  // out
};
static_assert(sizeof(ZAR_SUB_RANGE) == 16);

// ZarPlySysLiveSourceGetSync / ZarPlySysLiveSourceSetSync.
struct ZAR_LIVE_SOURCE_SYNC {
    uint32_t Settings[3];
};
static_assert(sizeof(ZAR_LIVE_SOURCE_SYNC) == 12);

// Records of the engine's calls still to come, of whole words.
struct ZAR_RENDER_VIDEO_STREAMS { uint32_t Words[19]; };
struct ZAR_RENDER_AUDIO_STREAMS { uint32_t Words[40]; };
struct ZAR_PLY_EXPORT { uint32_t Words[6]; };
struct ZAR_PLY_IMPORT { uint32_t Words[14]; };
struct ZAR_PLY_IMPORT_OLDER { uint32_t Words[12]; };  // a ZarDcOpen handle's import request
struct ZAR_PLY_JPG_EXPORT { uint32_t Words[5]; };
struct ZAR_PLY_JPG_IMPORT { uint32_t Words[4]; };
struct ZAR_COPY_STREAM_RANGE { uint32_t Words[11]; };
struct ZAR_OVERRIDE_STREAM { uint32_t Words[5]; };
struct ZAR_OVERRIDE_STREAM_EX { uint32_t Words[6]; };

// ---- Audio items and streams ----

enum : uint32_t {
    ZAR_AUDIO_SOURCE_WAVE = 0,    // a RIFF WAVE file
    ZAR_AUDIO_SOURCE_AVI = 1,     // the audio stream of an AVI file
    ZAR_AUDIO_SOURCE_TONE = 2,    // a generated sine tone
    ZAR_AUDIO_SOURCE_USER = 3,    // the application's callbacks
    ZAR_AUDIO_SOURCE_MEMORY = 4,  // a WAVE image in a named shared-memory section
};

// Bits of ZAR_AUDIO_MODIFY's mask: each part applies only with its bit.
enum : uint32_t {
    ZAR_AUDIO_MODIFY_LENGTH = 0x1,    // a new length in fields, which the owning stream must accept
    ZAR_AUDIO_MODIFY_IN = 0x2,
    ZAR_AUDIO_MODIFY_OUT = 0x4,       // out point as a field number: also the item's length
    ZAR_AUDIO_MODIFY_SPEED = 0x8,
    ZAR_AUDIO_MODIFY_REVERSE = 0x10,
    ZAR_AUDIO_MODIFY_QUALITY = 0x20,
    ZAR_AUDIO_MODIFY_EXACT = 0x40,
    ZAR_AUDIO_MODIFY_FADES = 0x80,
    ZAR_AUDIO_MODIFY_FILTER = 0x100,
    ZAR_AUDIO_MODIFY_ALL = 0x1FF,
};

#pragma pack(push, 1)
// The settings of a source item (50 bytes). A query writes the item's
// position on its stream into Length (all ones when on none) and leaves
// the length bit out of the mask it returns.
struct ZAR_AUDIO_MODIFY {
    uint32_t Length;
    uint32_t InWhole;             // in point: frames and a 1/65,536 fraction
    uint16_t InFraction;
    uint32_t OutField;
    double Speed;
    uint32_t Reverse;             // 0 or 1
    uint32_t Quality;
    uint32_t ExactSpeed;
    uint32_t FadeIn;              // output samples
    uint32_t FadeOut;
    uint32_t FilterContext;
    uint32_t FilterCallback;      // void (*)(context, int16_t* samples, stride, count, int64_t position)
};
static_assert(sizeof(ZAR_AUDIO_MODIFY) == 50);

// ZarPlyOpenAudioItem, ZarPlyOpenAudioItemEx and ZarPlyQueryAudioItem (74 bytes).
struct ZAR_AUDIO_ITEM_OPEN {
    uint32_t SourceKind;          // ZAR_AUDIO_SOURCE_...
    // By kind: path or section name (ANSI) and the AVI stream index or the
    // live flag; tone frequency (Hz) and amplitude; the user callbacks
    // {context, open, read, close}.
    uint32_t Parameter[4];
    uint32_t Mask;                // ZAR_AUDIO_MODIFY_...; with ZAR_AUDIO_MODIFY_OUT the length comes from OutField
    ZAR_AUDIO_MODIFY Settings;
};
static_assert(sizeof(ZAR_AUDIO_ITEM_OPEN) == 74);
static_assert(offsetof(ZAR_AUDIO_ITEM_OPEN, Settings) == 24);

// ZarPlyModifyAudioItem (54 bytes).
struct ZAR_AUDIO_ITEM_MODIFY {
    uint32_t Mask;
    ZAR_AUDIO_MODIFY Settings;
};
static_assert(sizeof(ZAR_AUDIO_ITEM_MODIFY) == 54);
#pragma pack(pop)

// Names the item and frame that frame 'frame' of a mapped item plays:
// non-zero when it did; an item handle of 0 or all ones plays silence.
using ZarAudioMapCallback = uint32_t (*)(uint32_t context, uint32_t frame, uint32_t* item, uint32_t* itemFrame);

// ZarPlyCreateAudioCallbackItem (16 bytes): an item chosen frame by frame.
struct ZAR_AUDIO_CALLBACK_ITEM {
    uint32_t Frames;              // non-zero
    uint32_t Context;
    uint32_t Callback;            // ZarAudioMapCallback
    uint32_t Item;                // out: the new item's handle
};
static_assert(sizeof(ZAR_AUDIO_CALLBACK_ITEM) == 16);

// ZarPlyReadAudioStreamData (28 bytes): a stream's samples at any rate,
// gaps filled with silence.
struct ZAR_AUDIO_STREAM_READ {
    uint32_t Stream;
    uint32_t SampleRate;          // 1,000 to 384,000
    uint32_t PositionLow;         // first sample
    uint32_t PositionHigh;
    uint32_t Count;               // samples
    uint32_t Stride;              // samples from one written sample to the next (non-zero)
    uint32_t Buffer;              // int16_t*, writable for Count x Stride samples
};
static_assert(sizeof(ZAR_AUDIO_STREAM_READ) == 28);

ZAR_API int32_t ZarPlyItemQuery(ZAR_ITEM_QUERY* query);
ZAR_API int32_t ZarPlyStreamQuery(ZAR_STREAM_QUERY* query);
ZAR_API int32_t ZarPlyStreamQueryByIndex(ZAR_STREAM_QUERY* query);
// 1 when the handle is unknown, not a stream, or the stream is empty.
ZAR_API int32_t ZarPlyIsStreamEmpty(uint32_t stream);
ZAR_API int32_t ZarPlyGetStreamModeFlags(uint32_t stream, uint32_t* flags);
ZAR_API int32_t ZarPlySetStreamModeFlags(uint32_t stream, uint32_t flags);
// Checks the 12-byte record and does nothing else.
ZAR_API int32_t ZarPlySetStreamProperties(ZAR_BOARD board, void* record);

// ---- Clip items: their parameter block ----

#pragma pack(push, 1)
// The clip item parameter block (ZarPlyModifyClipItem; inside the open record).
struct ZAR_CLIP_ITEM_PARAMS {
    uint32_t Item;       // modify only
    uint32_t Set;        // ZAR_CLIP_SET_...
    uint32_t Position;   // new position on the item's clip stream (fields)
    uint32_t InFrame;
    uint16_t Phase;      // bit 15: start on the second field; low 15 bits: fraction / 32768
    uint32_t Length;     // output fields
    uint32_t OutField;
    double Speed;
    uint32_t Repeat;
    uint32_t Flags;      // ZAR_CLIP_ITEM_...
};
#pragma pack(pop)
static_assert(sizeof(ZAR_CLIP_ITEM_PARAMS) == 42);
static_assert(offsetof(ZAR_CLIP_ITEM_PARAMS, Phase) == 16);
static_assert(offsetof(ZAR_CLIP_ITEM_PARAMS, Speed) == 26);
static_assert(offsetof(ZAR_CLIP_ITEM_PARAMS, Repeat) == 34);
static_assert(offsetof(ZAR_CLIP_ITEM_PARAMS, Flags) == 38);

enum : uint32_t {
    ZAR_CLIP_SET_RANGE = 1,     // in point and length
    ZAR_CLIP_SET_SPEED = 2,
    ZAR_CLIP_SET_OUT = 4,
    ZAR_CLIP_SET_REPEAT = 8,
    ZAR_CLIP_SET_POSITION = 16,
    ZAR_CLIP_SET_FLAGS = 32,
};

enum : uint32_t {
    ZAR_CLIP_ITEM_LOOP = 1,
    ZAR_CLIP_ITEM_FIXED_PARITY = 2,
    ZAR_CLIP_ITEM_SECOND_FIELD = 4,      // with FIXED_PARITY: always the odd field
    ZAR_CLIP_ITEM_NO_PARITY_FIX = 8,
    ZAR_CLIP_ITEM_OUTPUT_PARITY = 16,
    ZAR_CLIP_ITEM_HOLD_LAST = 32,
    ZAR_CLIP_ITEM_REVERSE_TO_OUT = 64,
};

// ---- The creation exports' records ----
// Pointers travel in the records as 32-bit words (the library is 32-bit).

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
    ZAR_RECORD_FLAG_SIDE_FILE = 0x10,   // live recording: keeps the recording side file
    ZAR_RECORD_FLAG_SUBSTITUTE = 0x20,  // live recording: a field that does not fit is replaced
};
// ZAR_WAVE_REC_ITEM's words.
enum : uint32_t {
    ZAR_WAVE_MODE_FILE = 0,
    ZAR_WAVE_MODE_SECTION = 1,
};
enum : uint32_t {
    ZAR_WAVE_STEREO = 0,
    ZAR_WAVE_MONO_LEFT = 1,
    ZAR_WAVE_MONO_RIGHT = 2,
};
enum : uint32_t {
    ZAR_WAVE_CREATE_ALWAYS = 1,  // else create new
    ZAR_WAVE_KEEP_FILE = 2,
    ZAR_WAVE_OPEN_EXISTING = 4,  // takes precedence
};
enum : uint32_t {
    ZAR_VIRTUAL_BLACK = 0,
    ZAR_VIRTUAL_SILENCE = 1,
    ZAR_VIRTUAL_USER_FRAME = 2,
    ZAR_VIRTUAL_OPAQUE_KEY = 3,
};

// JPEG channels: codec access, channel states, SDRAM field ring, record descriptors, bit-rate control, commands.
//
// The module's per-board state (ZAR_JPEG_STATE) lives in the device extension as
// ext->Jpeg; its entry points used by other modules are declared below.
#pragma once

#include "platform/nt/kernel.h"
#include "include/zarkd.h"
#include "include/zarkd_jpeg.h"

struct ZAR_DEVICE_EXTENSION;
using PZAR_DEVICE_EXTENSION = ZAR_DEVICE_EXTENSION*;

inline constexpr ULONG ZAR_JPEG_CHANNEL_COUNT = 2;
inline constexpr ULONG ZAR_JPEG_REGISTER_IMAGE = 858;   // bytes the driver keeps of what it wrote to a codec
// Field-signal slots (one per channel) through which the VBI DPC signals a
// channel's state change and its waited command's completion.
inline constexpr ULONG ZAR_FIELD_SIGNAL_JPEG_STATE = 16;
inline constexpr ULONG ZAR_FIELD_SIGNAL_JPEG_COMMAND = 18;

// Rate control of a video channel, derived from the record command.
struct ZAR_JPEG_RATE {
    ULONG Mode;                // 0 fixed, 1/2 controlled, 3 unconstrained, 255 from the field count
    ULONG FixedQuantiser;
    ULONG Upper[2];            // per field parity, blocks
    ULONG Row[2];              // table row = upper / 5
    ULONG Hard[2];
    ULONG Lower[2];
    ULONG Target[2];
    ULONG LastSize[2];
    ULONG LastQuantiser[2];
    BOOLEAN Keep[2];
};

// No field seen yet, where a field parity (0 or 1) is kept.
inline constexpr ULONG ZAR_JPEG_NO_PARITY = 2;

struct ZAR_JPEG_CHANNEL {
    ZAR_VIDEO_CHANNEL_STATE State;  // what user mode reads
    ZAR_JPEG_RATE Rate;
    KEVENT StateEvent;              // state change taken effect
    KEVENT CommandEvent;            // waited command done
    ULONG FieldSlotState;           // field-signal slots the VBI DPC sets the two events from
    ULONG FieldSlotCommand;
    ULONG PreparedCount;            // record: descriptors prepared (the ring's write count follows once measured)
    LONG PreviousDescriptor;        // the one prepared two fields ago, -1 none
    LONG LastDescriptor;            // and one field ago
    ULONG ProcessParity;            // the board's field parity at the last progress check; kParityUnknown when torn
    ULONG RecordParity;             // record: the field parity at the last record step, ZAR_JPEG_NO_PARITY before the first
    ULONG CodecInits;               // set-ups of this channel's codec so far
    ULONG RecordCodecInits;         // record: the codec's set-ups when the recording began
};

// The record channel's one holder (zar_jpeg_owner.cpp, where its table is).
inline constexpr ULONG ZAR_RECORD_LOST_HANDLES = 8;
struct ZAR_RECORD_OWNER {
    ULONG Holder;                   // ZAR_RECORD_HOLDER_...
    PFILE_OBJECT File;              // the handle that holds it; null for nobody and a play
    ULONG Word;                     // the owner word, ZAR_RECORD_KEPT_...
    // The handle whose take or lending the word's number is: a take keeps
    // it when a play takes its codec (its count stands), so its process's
    // end still stops the word running.
    PFILE_OBJECT WordFile;
    // Handles the channel was taken from, that have not taken it again
    // since: the record requests they still send are refused while
    // another handle holds the channel.
    PFILE_OBJECT Lost[ZAR_RECORD_LOST_HANDLES];
    // Handles a capture's or render's hold was taken from, until that use
    // gives the channel back (its release, refused as its number moved on)
    // or the handle is cleaned up: the use's late cue or stop of codec 0
    // is refused whoever holds the channel now.
    PFILE_OBJECT LostLent[ZAR_RECORD_LOST_HANDLES];
};

struct ZAR_JPEG_STATE {
    ZAR_JPEG_CHANNEL Channel[ZAR_JPEG_CHANNEL_COUNT];
    ULONG CodecControl;             // board register 0xB880 shadow
    ULONG CodecControlAtField;      // as it stood when the field began
    ULONG Direction;                // 0xB900 shadow
    ULONG PathControl;              // 0x4400 shadow
    ULONG SdramAddress[ZAR_JPEG_CHANNEL_COUNT];  // 0xA800 / 0xA810 shadows
    ULONG RecordedBlocks[2];        // per parity: all recorded
    ULONG QueuedBlocks[2];          // and not yet released by the library
    ULONG DescriptorOverflows;      // fields dropped because the ring was full of unread descriptors
    ULONG RenderSample[4];
    // The video input a render switched from to its own source, while it
    // holds it: given back at the render's own step, or by whatever ends
    // the render before that (a take, a capture, a play, a reset), so no
    // later user records the render's source.
    ULONG RenderInputMode;
    BOOLEAN RenderHoldsInput;
    // The field the input went back at: for the render's hand-over fields
    // after it the board's render unit still compresses the board's own
    // output, not the input, so a recording from the input starts after them.
    ULONG RenderInputGivenAt;
    BOOLEAN RenderHandOver;
    ULONG ClockDiscontinuity;       // set by the time-code master clock when its count jumps
    ULONG ClockCountdown;           // that clock's discontinuity countdown
    ULONG OptionHold;               // digital-I/O option flags in 24 fps mode 2 (1 without the option)
    ULONG OptionParity;
    KSPIN_LOCK Lock;                // stands in for the interrupt while the board's sync level is low
    ZAR_RECORD_OWNER Owner;         // guarded by OwnerLock
    KSPIN_LOCK OwnerLock;
    // Orders the set-ups of codec 0's record and render commands: one that
    // waits for its fields inside its set-up would otherwise finish it over
    // the set-up of a command its sender's channel was taken for meanwhile.
    KMUTEX RecordSetUp;
    BOOLEAN EventsReady;
    UCHAR RegisterImage[ZAR_JPEG_CHANNEL_COUNT][ZAR_JPEG_REGISTER_IMAGE];
};

// ---- codec access, reset and set-up ----
void ZarJpegRegWrite(PZAR_DEVICE_EXTENSION ext, ULONG codec, ULONG reg, ULONG value);
USHORT ZarJpegRegRead(PZAR_DEVICE_EXTENSION ext, ULONG codec, ULONG reg);
void ZarJpegRegWrite16(PZAR_DEVICE_EXTENSION ext, ULONG codec, ULONG reg, ULONG value);
void ZarJpegRegWrite24(PZAR_DEVICE_EXTENSION ext, ULONG codec, ULONG reg, ULONG value);
void ZarJpegRegWrite32(PZAR_DEVICE_EXTENSION ext, ULONG codec, ULONG reg, ULONG value);
NTSTATUS ZarJpegReset(PZAR_DEVICE_EXTENSION ext);
NTSTATUS ZarJpegCodecInit(PZAR_DEVICE_EXTENSION ext, ULONG codec, const ZAR_JPEG_COMMAND* command);
void ZarJpegEnableRealtimeMode(PZAR_DEVICE_EXTENSION ext, ULONG codec, BOOLEAN on);
// Gives the video input a render took back (once); at interrupt level or
// synchronised with the interrupt.
void ZarJpegGiveBackRenderInput(PZAR_DEVICE_EXTENSION ext);
void ZarJpegSetVideoDirection(PZAR_DEVICE_EXTENSION ext, ULONG codec, ULONG direction);
inline constexpr ULONG ZAR_JPEG_DECODE = 32;
inline constexpr ULONG ZAR_JPEG_ENCODE = 64;
// Prepares the channels' events (once per board, before the first command).
void ZarJpegInitialize(PZAR_DEVICE_EXTENSION ext);

// ---- channel states ----
// A channel's state word (0 stopped, 1 idle ... 32 playing, 64 recording,
// negative in error).
ULONG ZarJpegGetState(PZAR_DEVICE_EXTENSION ext, ULONG channel);
// Requests 'state' for channel 0, 1 or 2 (both) and, below dispatch level,
// waits for it at most 500 ms (STATUS_TIMEOUT then).
NTSTATUS ZarJpegSetState(PZAR_DEVICE_EXTENSION ext, ULONG channel, ULONG state);
ULONG ZarJpegSafeRequestStateChange(PZAR_DEVICE_EXTENSION ext, ULONG channel, ULONG state);
void ZarJpegVbiStateChange(PZAR_DEVICE_EXTENSION ext, ULONG channel);
NTSTATUS ZarJpegSlavePlayStartup(PZAR_DEVICE_EXTENSION ext, ULONG channel);
// Playlist initialisation of channel 10, 20 or 30.
void ZarJpegPlaylistInit(PZAR_DEVICE_EXTENSION ext, ULONG channel);

// ---- field play and record ----
void ZarJpegSetCodecSdramAddress(PZAR_DEVICE_EXTENSION ext, ULONG codec, ULONG block, BOOLEAN uncompressed);
void ZarJpegSetDisplayBuffer(PZAR_DEVICE_EXTENSION ext, ULONG channel);
void ZarPlyUpdateScrubPosition(ZAR_VIDEO_CHANNEL_STATE* state, ULONG position);
// The channel's SDRAM head (the block at which the next frame is placed);
// the caller has checked channel < ZAR_JPEG_CHANNEL_COUNT.
ULONG ZarJpegSafeGetSdlAddress(PZAR_DEVICE_EXTENSION ext, ULONG channel);
ULONG ZarJpegSafeSdlAddHead(PZAR_DEVICE_EXTENSION ext, const ZAR_JPEG_COMMAND* command);
// Places the command's frame at its channel's head, describing it in
// 'display'; returns how often the head wrapped (0 or 1).
ULONG ZarScrubJpegSetNode(PZAR_DEVICE_EXTENSION ext, const ZAR_JPEG_COMMAND* command, ZAR_JPEG_DISPLAY* display);
// A scrub-list entry's video parts (kind bit 0x100: channel 0, 0x200: channel 1).
void ZarScrubJpegProcessNode(PZAR_DEVICE_EXTENSION ext, ULONG kind, const ZAR_JPEG_DISPLAY* parts);
// Moves one recorded field's interleaved audio into its field area.
NTSTATUS ZarJpegAviAudioRecCopy(PZAR_DEVICE_EXTENSION ext, ZAR_VIDEO_CHANNEL_STATE* state,
                                const ZAR_JPEG_FIELD_DESCRIPTOR* descriptor);
// Blocks of the field the codec measured last (the maximum field size in rate mode 3).
ULONG ZarJpegGetCompressedSize(PZAR_DEVICE_EXTENSION ext, ULONG channel);
// Whether the codec's last field carries coded data after its headers.
BOOLEAN ZarJpegFieldCoded(PZAR_DEVICE_EXTENSION ext, ULONG channel);

// ---- bit-rate control ----
void ZarJpegCommandSetBitRateControl(PZAR_DEVICE_EXTENSION ext, ULONG channel, const ZAR_JPEG_COMMAND* command);
ULONG ZarJpegCalculateQFactor(PZAR_DEVICE_EXTENSION ext, ULONG channel, ZAR_JPEG_FIELD_DESCRIPTOR* prepared,
                              const ZAR_JPEG_FIELD_DESCRIPTOR* previous);
NTSTATUS ZarJpegProcessCountCheck(PZAR_DEVICE_EXTENSION ext, ULONG channel);
// Notes the codec's process count for the next check without judging it:
// for a field whose count a set-up of the codec restarted.
void ZarJpegProcessCountCheckSkip(PZAR_DEVICE_EXTENSION ext, ULONG channel);
// Rate mode 255: the quantiser follows the count of recorded fields.
ULONG ZarJpegQuantiserFromFieldCount(ULONG fields);
inline constexpr ULONG ZAR_JPEG_RATE_UNCONSTRAINED = 3;
inline constexpr ULONG ZAR_JPEG_RATE_FROM_FIELD_COUNT = 255;

// ---- commands ----
NTSTATUS ZarJpegCodecErrorReset(PZAR_DEVICE_EXTENSION ext);
// One channel in error out of it: the channel idle, its own codec
// initialised again and its error words cleared; the other channel and its
// codec keep running as they were.
NTSTATUS ZarJpegChannelErrorReset(PZAR_DEVICE_EXTENSION ext, ULONG channel);

// Runs 'routine' synchronised with the board interrupt (or under the
// module's lock while the board's sync level is 2 or less).
BOOLEAN ZarJpegSynchronize(PZAR_DEVICE_EXTENSION ext, PKSYNCHRONIZE_ROUTINE routine, PVOID context);

// ---- channel states (zar_jpeg_state.cpp) ----
void ZarPlyJpegPreProcessNode(PZAR_DEVICE_EXTENSION ext);
void ZarPlyJpegPostProcessNode(PZAR_DEVICE_EXTENSION ext);
NTSTATUS ZarJpegSafePlaylistQuery(PZAR_DEVICE_EXTENSION ext, PVOID buffer);
NTSTATUS ZarJpegSafePlaylistStop(PZAR_DEVICE_EXTENSION ext, PVOID buffer);

// ---- field play and record through the SDRAM (zar_jpeg_field.cpp) ----
void ZarPlyJpegProcessNode(PZAR_DEVICE_EXTENSION ext);
inline constexpr ULONG ZAR_JPEG_FIELD_DESCRIPTOR_SIZE = 32;
NTSTATUS ZarJpegGetNextEntry(PZAR_DEVICE_EXTENSION ext, ULONG channel, PVOID descriptor);
NTSTATUS ZarJpegReleaseSdramField(PZAR_DEVICE_EXTENSION ext, const ULONG* field);
NTSTATUS ZarJpegSafeAdvanceSdlHeadAddr(PZAR_DEVICE_EXTENSION ext, PVOID buffer);

// ---- codec set-up and register access (zar_jpeg_codec.cpp) ----
NTSTATUS ZarJpegControl(PZAR_DEVICE_EXTENSION ext, PVOID buffer);

// ---- the record channel's owner (zar_jpeg_owner.cpp) ----
NTSTATUS ZarJpegRecordOwner(PZAR_DEVICE_EXTENSION ext, PVOID buffer, PFILE_OBJECT file);
// A play or hold asked of codec 0 through 'file' took the codec.
void ZarJpegRecordOwnerPlayCued(PZAR_DEVICE_EXTENSION ext, PFILE_OBJECT file);
// A handle's clean-up: what it still holds of the channel goes back.
void ZarJpegRecordOwnerCleanup(PZAR_DEVICE_EXTENSION ext, PFILE_OBJECT file);
// Whether 'file' holds the channel as a take, capture or render.
bool ZarJpegRecordOwnerHeldBy(PZAR_DEVICE_EXTENSION ext, PFILE_OBJECT file);
// A record or render 'command' of a handle that held the channel when it
// began and no longer does: if the handle's clean-up gave the channel
// back meanwhile, the codec it started is stopped, a render's input goes
// back, and the answer is true.
bool ZarJpegRecordOwnerUndoStartOfGone(PZAR_DEVICE_EXTENSION ext, ULONG command);
// What a record request of a handle moves: codec 0 set up to record or
// render, codec 0 stopped, the descriptor ring (a descriptor taken or a
// field's blocks given back), or a play or hold cued on codec 0.
enum class ZAR_RECORD_REQUEST_KIND { Start, Stop, Ring, Cue };
// STATUS_ACCESS_DENIED for a request of a handle the channel was taken
// from while another handle holds it (a cue, and a stop while a take
// holds, only from a capture or render overtaken and not yet given back);
// STATUS_SUCCESS otherwise.
NTSTATUS ZarJpegRecordOwnerAdmits(PZAR_DEVICE_EXTENSION ext, PFILE_OBJECT file, ZAR_RECORD_REQUEST_KIND kind);

// ---- commands and playlist status (zar_jpeg_command.cpp) ----
// 'file': the caller's handle (null from inside the driver).
NTSTATUS ZarJpegCommand(PZAR_DEVICE_EXTENSION ext, PVOID buffer, PFILE_OBJECT file = nullptr);
NTSTATUS ZarJpegSafeGetPlaylistStatus(PZAR_DEVICE_EXTENSION ext, PVOID buffer);

// Audio clip files (.kva): RIFF WAVE files whose private chunk "BD11" says
// which tape the sound came from and which video clip files go with it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win32/win32.h"

inline constexpr char ZAR_AUDIO_CLIP_HEAD_MARKER[] = "Head - Nep Tape and Timecode 01";
inline constexpr char ZAR_AUDIO_CLIP_TAIL_MARKER[] = "Tail - Nep Tape and Timecode 01";

#pragma pack(push, 1)
// Present at the chunk's start only when its first 32 bytes are the head
// marker.
struct ZAR_AUDIO_CLIP_TAPE_BLOCK {
    char headMarker[32];
    char tapeName[256];
    char timecode[12];  // "HH:MM:SS:FF" and its NUL
    char tailMarker[32];
};
// Kept whole; its fields are not read here.
struct ZAR_AUDIO_CLIP_HEADER {
    uint8_t bytes[44];
};
struct ZAR_AUDIO_CLIP_VIDEO_LINK {
    uint32_t firstFrame;
    uint32_t lastFrame;
    char path[260];  // a KIV media file
};
#pragma pack(pop)
static_assert(sizeof(ZAR_AUDIO_CLIP_TAPE_BLOCK) == 332);
static_assert(sizeof(ZAR_AUDIO_CLIP_HEADER) == 44);
static_assert(sizeof(ZAR_AUDIO_CLIP_VIDEO_LINK) == 268);

// One entry of a file's list of linked video files, in file order. The
// path is always terminated within its field.
struct AudioClipVideoLinkEntry {
    ZAR_AUDIO_CLIP_VIDEO_LINK link;
    AudioClipVideoLinkEntry* next;
};

// The tape name (at most nameChars - 1 characters) and time code
// (timecodeChars >= 12) of the file's tape block, their defaults "" and
// "00:00:00:00" without one, and the 44-byte header.
BOOL ReadAudioClipTapeInfo(const char* path, char* tapeName, size_t nameChars, char* timecode,
                           size_t timecodeChars, ZAR_AUDIO_CLIP_HEADER* header);
// The linked video files, or null when there are none or the file is
// short of what its count promises; the header is copied when asked for.
AudioClipVideoLinkEntry* ReadAudioClipVideoLinks(const char* path, ZAR_AUDIO_CLIP_HEADER* header);
// Frees every entry and clears the list.
void FreeAudioClipVideoLinks(AudioClipVideoLinkEntry** list);

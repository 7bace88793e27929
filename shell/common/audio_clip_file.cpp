// The "BD11" chunk of an audio clip file, read with the multimedia file
// I/O. Texts read from the file are terminated within their fields before
// anything uses them: the file is not trusted to hold the NULs.
#include "audio_clip_file.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "platform/winmm/mmsystem.h"

namespace {

// The file, descended into its WAVE form and its "BD11" chunk.
class Bd11Reader {
public:
    bool Open(const char* path)
    {
        if (!path) return false;
        file_ = mmioOpenA(const_cast<char*>(path), nullptr, MMIO_READ | MMIO_DENYWRITE);
        if (!file_) return false;
        riff_.fccType = mmioFOURCC('W', 'A', 'V', 'E');
        chunk_.ckid = mmioFOURCC('B', 'D', '1', '1');
        if (mmioDescend(file_, &riff_, nullptr, MMIO_FINDRIFF) == MMSYSERR_NOERROR &&
            mmioDescend(file_, &chunk_, &riff_, MMIO_FINDCHUNK) == MMSYSERR_NOERROR)
            return true;
        Close();
        return false;
    }
    // Both ascents must succeed.
    bool Close()
    {
        if (!file_) return false;
        const bool ok = mmioAscend(file_, &chunk_, 0) == MMSYSERR_NOERROR &&
                        mmioAscend(file_, &riff_, 0) == MMSYSERR_NOERROR;
        mmioClose(file_, 0);
        file_ = nullptr;
        return ok;
    }
    ~Bd11Reader()
    {
        if (file_) mmioClose(file_, 0);
    }
    // Only bytes of "BD11" itself: a read that would run on into the next
    // chunk is short.
    bool Read(void* data, LONG bytes)
    {
        const LONG at = mmioSeek(file_, 0, SEEK_CUR);
        const int64_t end = int64_t(chunk_.dwDataOffset) + chunk_.cksize;
        if (at < 0 || bytes < 0 || int64_t(at) + bytes > end) return false;
        return mmioRead(file_, static_cast<char*>(data), bytes) == bytes;
    }

    // The tape block when the chunk starts with one, else back at the
    // chunk's start; false on a short read or a wrong tail marker.
    bool ReadTapeBlock(std::string& name, std::string& timecode)
    {
        name.clear();
        timecode = "00:00:00:00";
        ZAR_AUDIO_CLIP_TAPE_BLOCK block;
        if (!Read(block.headMarker, sizeof block.headMarker)) return false;
        if (std::memcmp(block.headMarker, ZAR_AUDIO_CLIP_HEAD_MARKER, sizeof block.headMarker) != 0)
            return mmioSeek(file_, -LONG(sizeof block.headMarker), SEEK_CUR) >= 0;
        if (!Read(block.tapeName, sizeof block.tapeName) || !Read(block.timecode, sizeof block.timecode) ||
            !Read(block.tailMarker, sizeof block.tailMarker))
            return false;
        if (std::memcmp(block.tailMarker, ZAR_AUDIO_CLIP_TAIL_MARKER, sizeof block.tailMarker) != 0) return false;
        name.assign(block.tapeName, strnlen(block.tapeName, sizeof block.tapeName - 1));
        timecode.assign(block.timecode, strnlen(block.timecode, sizeof block.timecode - 1));
        return true;
    }

private:
    HMMIO file_ = nullptr;
    MMCKINFO riff_{};
    MMCKINFO chunk_{};
};

}  // namespace

BOOL ReadAudioClipTapeInfo(const char* path, char* tapeName, size_t nameChars, char* timecode,
                           size_t timecodeChars, ZAR_AUDIO_CLIP_HEADER* header)
{
    if (!tapeName || nameChars <= 9 || !timecode || timecodeChars <= 11 || !header) return FALSE;
    tapeName[0] = 0;
    std::strcpy(timecode, "00:00:00:00");
    Bd11Reader reader;
    if (!reader.Open(path)) return FALSE;
    std::string name, code;
    if (!reader.ReadTapeBlock(name, code) || !reader.Read(header, sizeof *header)) return FALSE;
    const size_t n = std::min(name.size(), nameChars - 1);
    std::memcpy(tapeName, name.data(), n);
    tapeName[n] = 0;
    const size_t c = std::min(code.size(), timecodeChars - 1);
    std::memcpy(timecode, code.data(), c);
    timecode[c] = 0;
    return reader.Close();
}

AudioClipVideoLinkEntry* ReadAudioClipVideoLinks(const char* path, ZAR_AUDIO_CLIP_HEADER* header)
{
    Bd11Reader reader;
    if (!reader.Open(path)) return nullptr;
    std::string name, code;
    ZAR_AUDIO_CLIP_HEADER own;
    uint32_t count = 0;
    if (!reader.ReadTapeBlock(name, code) || !reader.Read(&own, sizeof own) || !reader.Read(&count, sizeof count))
        return nullptr;
    if (header) *header = own;
    AudioClipVideoLinkEntry* list = nullptr;
    AudioClipVideoLinkEntry** tail = &list;
    for (uint32_t i = 0; i < count; ++i) {
        auto* entry = new (std::nothrow) AudioClipVideoLinkEntry{};
        if (!entry || !reader.Read(&entry->link, sizeof entry->link)) {
            delete entry;
            FreeAudioClipVideoLinks(&list);
            return nullptr;
        }
        entry->link.path[sizeof entry->link.path - 1] = 0;
        *tail = entry;
        tail = &entry->next;
    }
    reader.Close();
    return list;
}

void FreeAudioClipVideoLinks(AudioClipVideoLinkEntry** list)
{
    if (!list) return;
    while (AudioClipVideoLinkEntry* entry = *list) {
        *list = entry->next;
        delete entry;
    }
}

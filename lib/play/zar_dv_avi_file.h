// DV AVI files (type 2): a RIFF "AVI " form with a DV video stream
// ("vids"/"dvsd") and a 16-bit stereo PCM stream ("auds") whose samples
// come out of the DV frames themselves. The writer is our own small RIFF
// writer; the reader stands on CRiffReader.
//
// A written file's headers tell what it holds: the frame and sample counts
// in "avih" and both "strh" are rewritten at finish from what was written,
// so a short or aborted capture claims no frame it lacks. RIFF sizes and
// index offsets are 32 bits: a frame that would carry the file past them
// is refused (AppendFrame gives Full), and the file finishes with the
// frames before it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/play/zar_riff_reader.h"
#include "platform/win32/win32.h"

namespace dvavi {

inline constexpr uint32_t kFrameBytes525 = 120000;
inline constexpr uint32_t kFrameBytes625 = 144000;
inline constexpr uint32_t kMaxSamplesPerFrame = 1944;  // 48 kHz at 625 lines: 1896 + 48

// The line standard's frame: its bytes and DIF sequences.
inline uint32_t FrameBytes(bool pal) { return pal ? kFrameBytes625 : kFrameBytes525; }

// Nominal samples a frame for a rate code (0 48 kHz, 1 44.1 kHz, 2 and 3
// 32 kHz); 0 for another code.
uint32_t NominalSamples(uint32_t rateCode, bool pal);
// The rate of a rate code, 0 for another code.
uint32_t RateOf(uint32_t rateCode);
// The least samples a frame of the frequency (0 48, 1 44.1, 2 32 kHz).
uint32_t MinimumSamples(uint32_t frequency, bool pal);

// The audio of one DV frame as its AAUX source pack describes it.
struct FrameAudio {
    bool valid = false;      // a source pack of 16-bit samples was found
    uint32_t frequency = 0;  // 0 48, 1 44.1, 2 32 kHz
    uint32_t samples = 0;    // sample pairs in the frame
    bool twelveBit = false;  // 12-bit samples: not carried (no audio)
};
FrameAudio ReadAudioPack(const uint8_t* frame, bool pal);

// The frame's audio as interleaved 16-bit left/right pairs into 'pairs'
// (room for kMaxSamplesPerFrame pairs); the pair count, 0 without valid
// 16-bit audio. 12-bit audio gives no samples.
uint32_t ExtractAudio(const uint8_t* frame, bool pal, int16_t* pairs);

// Where IEC 61834-2 puts audio sample n of channel 1 in a frame (channel 2
// lies half a frame further): the byte of its high half.
uint32_t SamplePosition(uint32_t n, bool pal);

class CDvAviFile {
public:
    enum class Append { Written, Full, Failed };
    static constexpr uint64_t kRiffLimit = 0xFFFFFFFFull;

    // sizeLimit bounds the whole file (the RIFF limit; tests pass less).
    explicit CDvAviFile(bool pal, uint64_t sizeLimit = kRiffLimit);
    ~CDvAviFile();
    CDvAviFile(const CDvAviFile&) = delete;
    CDvAviFile& operator=(const CDvAviFile&) = delete;

    // Writing: the headers for 'frames' frames at the rate code; false
    // (nothing left behind) when the code is bad or a write fails.
    bool Create(const std::u16string& path, uint32_t frames, uint32_t rateCode, uint32_t microsecondsPerFrame);
    // One DV frame (FrameBytes bytes) and its audio.
    Append AppendFrame(const uint8_t* frame);
    // Writes "idx1", rewrites the counts and sizes, closes. False when the
    // indexes differ in length or a write fails: the file is then deleted.
    bool Finish();
    // Closes a file being written without finishing it and deletes it.
    void Discard();

    // Reading: false when the file is not a DV AVI of this line standard.
    bool Open(const std::u16string& path);
    bool ReadFrame(uint32_t index, uint8_t* frame);

    uint32_t Frames() const { return m_reading ? uint32_t(m_video.size()) : m_requestedFrames; }
    uint32_t FramesWritten() const { return uint32_t(m_video.size()); }
    uint32_t FrameSize() const { return m_frameBytes; }
    bool Pal() const { return m_pal; }
    bool Writing() const { return m_file != INVALID_HANDLE_VALUE; }

    // For tests: an index entry added without its chunk (unequal indexes).
    void AddVideoIndexForTest(uint32_t size) { m_video.push_back({size, 0}); }

private:
    struct IndexEntry {
        uint32_t size;
        uint32_t offset;  // of the chunk header, from the "movi" list's type field
    };

    bool WriteAt(uint64_t offset, const void* data, uint32_t bytes);
    bool WriteChunk(uint32_t id, const void* data, uint32_t bytes, std::vector<IndexEntry>* index);
    bool WriteU32(uint64_t offset, uint32_t value) { return WriteAt(offset, &value, 4); }

    bool m_pal;
    uint64_t m_sizeLimit;
    uint32_t m_frameBytes;
    std::u16string m_path;
    HANDLE m_file = INVALID_HANDLE_VALUE;
    bool m_reading = false;
    CRiffReader m_reader;
    uint64_t m_moviBody = 0;  // file offset of the "movi" list's type field
    uint64_t m_end = 0;       // where the next chunk goes
    uint32_t m_requestedFrames = 0;
    uint32_t m_samplesWritten = 0;
    std::vector<IndexEntry> m_video, m_audio;
    std::vector<int16_t> m_audioWork;
};

}  // namespace dvavi

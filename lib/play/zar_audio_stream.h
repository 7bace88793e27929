// An audio stream: one board track's time line of audio items. It reads as
// one continuous run of 16-bit samples at any sample position: the items
// that cover a range read their parts and the gaps between them are
// silence. The audio server's fillers and ZarPlyReadAudioStreamData read it.
#pragma once

#include <cstdint>

#include "zar_play_item.h"

class CAudioItem;

class CAudioStream : public CPlayStream {
public:
    explicit CAudioStream(CBoardConnection* connection);

    bool TakesItem(const CPlayItem& item) const override;
    int32_t SetModeFlags(uint32_t flags) override { return flags == 0 ? ZAR_OK : ZAR_E_BAD_ARGUMENT; }

    // Samples of a field at 'rate' for a cue of 'framesPerSecond' (0: the
    // board's rate); reads then count at that rate.
    void Prepare(uint32_t rate, double framesPerSecond = 0);
    // Field 'field' as a sample: trunc(field x samples per field + 0.5).
    int64_t FieldToSample(int64_t field) const;

    // 'count' samples from stream sample 'position' every 'stride' samples
    // of 'buffer'; with 'fillGaps' what no item covers is written as
    // silence. 'end' tells whether the range reached past the last item.
    // False when an item's read failed (the others are still read).
    bool Read(int64_t position, uint32_t count, int16_t* buffer, uint32_t stride, bool fillGaps, bool* end);

    // Whether 'item', standing on this stream, may grow or shrink to 'length'
    // fields without sharing a frame with the entry after it.
    bool AcceptsLength(const CAudioItem* item, uint32_t length) const;

    double FrameRate() const { return m_frameRate; }
    uint32_t SampleRate() const { return m_rate; }
    double SamplesPerField() const { return m_samplesPerField; }

private:
    double m_frameRate;
    double m_samplesPerField = 0;
    uint32_t m_rate = 0;
};

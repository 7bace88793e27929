// Audio streams: the field-to-sample scale of a cue and the gap-filling read.

#include "zar_audio_stream.h"

#include <algorithm>

#include "zar_audio_item.h"

namespace {

// Writes zero into 'count' samples spaced 'stride' apart, leaving the interleaved samples between
// them as they were.
void Silence(int16_t* buffer, int64_t count, uint32_t stride)
{
    for (int64_t i = 0; i < count; ++i) buffer[size_t(i) * stride] = 0;
}

}  // namespace

CAudioStream::CAudioStream(CBoardConnection* connection)
    : CPlayStream(connection), m_frameRate(ZarBoardFrameRate(connection))
{
}

bool CAudioStream::TakesItem(const CPlayItem& item) const { return dynamic_cast<const CAudioItem*>(&item) != nullptr; }

void CAudioStream::Prepare(uint32_t rate, double framesPerSecond)
{
    m_frameRate = framesPerSecond > 0 ? framesPerSecond : ZarBoardFrameRate(m_connection);
    m_rate = rate;
    // Samples per field are half the samples per frame: 48000 Hz at 25 frames a second gives 48000
    // / 50 = 960.
    m_samplesPerField = double(rate) / (2.0 * m_frameRate);
    // Items keep the rate of the time line they stand on.
    for (const Entry& e : m_entries) static_cast<CAudioItem*>(e.item)->AttachToStream(this, e.position);
}

// Rounds half up for non-negative fields: at 800.8 samples per field, field 3 is 2402.4 + 0.5,
// truncated to 2402.
int64_t CAudioStream::FieldToSample(int64_t field) const { return int64_t(double(field) * m_samplesPerField + 0.5); }

bool CAudioStream::Read(int64_t position, uint32_t count, int16_t* buffer, uint32_t stride, bool fillGaps, bool* end)
{
    const double spf = m_samplesPerField;
    const int64_t stop = position + count;
    auto itemOf = [](const Entry& e) { return static_cast<CAudioItem*>(e.item); };
    // The first entry whose end lies after the range's first sample.
    auto it = std::upper_bound(m_entries.begin(), m_entries.end(), position,
                               [&](int64_t s, const Entry& e) { return s < itemOf(e)->EndSample(spf); });
    bool ok = true;
    int64_t at = position;
    for (; it != m_entries.end() && at < stop; ++it) {
        CAudioItem* item = itemOf(*it);
        // Clamping to 'at' keeps an overlapping item from rewriting samples already read.
        const int64_t start = std::max(at, item->StartSample(spf));
        const int64_t itemEnd = std::min(stop, item->EndSample(spf));
        // An item starting at or past the range's end stops the walk.
        if (start >= stop) break;
        if (fillGaps && start > at) Silence(buffer + size_t(at - position) * stride, start - at, stride);
        if (itemEnd > start)
            ok = item->Read(start, uint32_t(itemEnd - start), m_rate, buffer + size_t(start - position) * stride,
                            stride) && ok;
        // Taking the larger keeps a shorter item from moving 'at' back.
        at = std::max(at, itemEnd);
    }
    if (fillGaps && at < stop) Silence(buffer + size_t(at - position) * stride, stop - at, stride);
    // With no entries, 'end' is true; otherwise it is true only when the range stops past the last
    // item's end sample.
    if (end) *end = m_entries.empty() || stop > itemOf(m_entries.back())->EndSample(spf);
    return ok;
}

bool CAudioStream::AcceptsLength(const CAudioItem* item, uint32_t length) const
{
    auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.item == item; });
    if (it == m_entries.end()) return true;
    // The end (position plus length) must stay on the time line, as at insertion.
    if (uint64_t(it->position) + length > 0xFFFFFFFFu) return false;
    const auto next = it + 1;
    if (next == m_entries.end()) return true;
    // Masking bit 0 turns fields into frames. An end of 101 (frame 100) against a next position of
    // 100 is accepted; an end of 102 against 101 (frame 100) is refused.
    return (EntryEnd(it->position, length) & ~1u) <= (next->position & ~1u);
}

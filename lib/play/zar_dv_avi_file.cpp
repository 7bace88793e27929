// DV AVI files: the writer, the reader and the audio carried in DV frames.

#include "zar_dv_avi_file.h"

#include <cstring>

namespace dvavi {

namespace {

// Audio blocks: nine a DIF sequence of 12000 bytes, the first at byte 480
// (its pack at +3, its samples at +8), then every 1280 bytes.
constexpr uint32_t kSequenceBytes = 12000;
constexpr uint32_t kFirstAudioBlock = 480;
constexpr uint32_t kAudioBlockStride = 1280;
constexpr uint32_t kAudioBlocks = 9;

// Extra samples a frame may carry above its minimum, by frequency: a
// 625-line frame is longer and its count varies further (48 kHz: 1,896 to
// 1,944).
constexpr uint32_t kMaxExtra525[3] = {40, 37, 27};
constexpr uint32_t kMaxExtra625[3] = {48, 44, 32};
constexpr uint32_t kMinimum525[3] = {1580, 1452, 1053};
constexpr uint32_t kMinimum625[3] = {1896, 1742, 1264};
constexpr uint32_t kNominal525[3] = {1602, 1471, 1068};
constexpr uint32_t kNominal625[3] = {1920, 1764, 1280};
constexpr uint32_t kRates[3] = {48000, 44100, 32000};

uint32_t Sequences(bool pal) { return pal ? 12 : 10; }

// The file's fixed layout: where the header fields that finishing rewrites lie.
constexpr uint64_t kRiffSize = 4;
constexpr uint64_t kAvihTotalFrames = 48;
constexpr uint64_t kVideoLength = 140;
constexpr uint64_t kAudioLength = 272;
constexpr uint64_t kMoviSize = 334;
constexpr uint64_t kMoviType = 338;
constexpr uint32_t kHeaderBytes = 342;

constexpr uint32_t kKeyFrame = 0x10;

void Put(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void Put16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

}  // namespace

uint32_t NominalSamples(uint32_t rateCode, bool pal)
{
    if (rateCode > 3) return 0;
    const uint32_t f = rateCode == 3 ? 2 : rateCode;
    return pal ? kNominal625[f] : kNominal525[f];
}

uint32_t RateOf(uint32_t rateCode) { return rateCode > 3 ? 0 : kRates[rateCode == 3 ? 2 : rateCode]; }

uint32_t MinimumSamples(uint32_t frequency, bool pal)
{
    if (frequency > 2) return 0;
    return pal ? kMinimum625[frequency] : kMinimum525[frequency];
}

uint32_t SamplePosition(uint32_t n, bool pal)
{
    // IEC 61834-2: the sample's DIF sequence (within the channel's half),
    // its audio block in the sequence and its place in the block.
    const uint32_t sequences = Sequences(pal) / 2;
    const uint32_t perRow = pal ? 54 : 45;  // samples before a block's next sample slot
    const uint32_t sequence = (n / 3 + 2 * (n % 3)) % sequences;
    const uint32_t block = 3 * (n % 3) + (n % perRow) / (perRow / 3);
    const uint32_t slot = n / perRow;
    return sequence * kSequenceBytes + kFirstAudioBlock + block * kAudioBlockStride + 8 + 2 * slot;
}

namespace {

// Every sample's place for a line standard, worked out once: the capture
// worker gathers a frame's audio every frame, and the place of sample n
// never changes.
struct SamplePositions {
    uint32_t at[kMaxSamplesPerFrame];
    explicit SamplePositions(bool pal)
    {
        for (uint32_t n = 0; n < kMaxSamplesPerFrame; ++n) at[n] = SamplePosition(n, pal);
    }
};

const uint32_t* PositionsOf(bool pal)
{
    static const SamplePositions positions525(false), positions625(true);
    return pal ? positions625.at : positions525.at;
}

}  // namespace

FrameAudio ReadAudioPack(const uint8_t* frame, bool pal)
{
    FrameAudio audio;
    for (uint32_t s = 0; s < Sequences(pal); ++s) {
        for (uint32_t b = 0; b < kAudioBlocks; ++b) {
            const uint8_t* pack = frame + s * kSequenceBytes + kFirstAudioBlock + b * kAudioBlockStride + 3;
            if (pack[0] != 0x50) continue;
            const uint32_t frequency = (pack[4] >> 3) & 7, quantisation = pack[4] & 7, extra = pack[1] & 0x3F;
            if (frequency > 2 || extra > (pal ? kMaxExtra625 : kMaxExtra525)[frequency]) continue;
            // 12-bit samples: only at 32 kHz. They are nonlinear and packed
            // three bytes for two; this file carries no audio for them.
            if (quantisation == 1 && frequency == 2) {
                audio.twelveBit = true;
                continue;
            }
            if (quantisation != 0) continue;
            audio.valid = true;
            audio.twelveBit = false;
            audio.frequency = frequency;
            audio.samples = MinimumSamples(frequency, pal) + extra;
            return audio;
        }
    }
    return audio;
}

uint32_t ExtractAudio(const uint8_t* frame, bool pal, int16_t* pairs)
{
    const FrameAudio audio = ReadAudioPack(frame, pal);
    if (!audio.valid) return 0;
    const uint32_t half = Sequences(pal) / 2 * kSequenceBytes;
    const uint32_t* positions = PositionsOf(pal);
    for (uint32_t n = 0; n < audio.samples; ++n) {
        const uint8_t* left = frame + positions[n];
        const uint8_t* right = left + half;
        pairs[2 * n] = int16_t(uint16_t(left[0] << 8 | left[1]));
        pairs[2 * n + 1] = int16_t(uint16_t(right[0] << 8 | right[1]));
    }
    return audio.samples;
}

// ---- CDvAviFile ----

CDvAviFile::CDvAviFile(bool pal, uint64_t sizeLimit)
    : m_pal(pal), m_sizeLimit(sizeLimit), m_frameBytes(FrameBytes(pal)), m_audioWork(2 * kMaxSamplesPerFrame)
{
}

CDvAviFile::~CDvAviFile()
{
    if (m_file != INVALID_HANDLE_VALUE) CloseHandle(m_file);
}

bool CDvAviFile::WriteAt(uint64_t offset, const void* data, uint32_t bytes)
{
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG(offset);
    DWORD written = 0;
    return SetFilePointerEx(m_file, at, nullptr, FILE_BEGIN) && WriteFile(m_file, data, bytes, &written, nullptr) &&
           written == bytes;
}

bool CDvAviFile::Create(const std::u16string& path, uint32_t frames, uint32_t rateCode, uint32_t microsecondsPerFrame)
{
    const uint32_t samples = NominalSamples(rateCode, m_pal), rate = RateOf(rateCode);
    if (samples == 0 || m_file != INVALID_HANDLE_VALUE || m_reading) return false;
    m_file = CreateFileW(path.c_str(), GENERIC_WRITE | GENERIC_READ, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (m_file == INVALID_HANDLE_VALUE) return false;
    m_path = path;
    m_requestedFrames = frames;
    const uint32_t height = m_pal ? 576 : 480;

    std::vector<uint8_t> h;
    auto id = [&](const char (&s)[5]) { Put(h, RiffId(s)); };
    id("RIFF");
    Put(h, 0);  // sizes are written at finish
    id("AVI ");
    id("LIST");
    Put(h, 310);
    id("hdrl");
    id("avih");
    Put(h, 56);
    for (uint32_t v : {microsecondsPerFrame, 3728000u, 0u, 0x810u, frames, 0u, 2u, m_frameBytes, 720u, height, 0u, 0u,
                       0u, 0u})
        Put(h, v);
    id("LIST");
    Put(h, 124);
    id("strl");
    id("strh");
    Put(h, 64);
    id("vids");
    id("dvsd");
    // The 525-line rate is the standard's exact 30000/1001: 2997/100 would
    // drift from the frames' time by a frame every nine hours, and players
    // would not take it for the standard's rate.
    for (uint32_t v : {0u, 0u, 0u, m_pal ? 1u : 1001u, m_pal ? 25u : 30000u, 0u, frames, m_frameBytes, 0u, 0u, 0u, 0u,
                       720u, height})
        Put(h, v);
    id("strf");
    Put(h, 40);
    for (uint32_t v : {40u, 720u, height}) Put(h, v);
    Put16(h, 1);
    Put16(h, 24);
    id("dvsd");
    Put(h, m_frameBytes);
    for (int i = 0; i < 4; ++i) Put(h, 0);
    id("LIST");
    Put(h, 102);
    id("strl");
    id("strh");
    Put(h, 64);
    id("auds");
    for (uint32_t v : {0u, 0u, 0u, 0u, 1u, rate, 0u, frames * samples, samples * 4, 0u, 4u, 0u, 0u, 0u, 0u}) Put(h, v);
    id("strf");
    Put(h, 18);
    Put16(h, 1);
    Put16(h, 2);
    Put(h, rate);
    Put(h, rate * 4);
    Put16(h, 4);
    Put16(h, 16);
    Put16(h, 0);
    id("LIST");
    Put(h, 4);
    id("movi");
    if (h.size() != kHeaderBytes || !WriteAt(0, h.data(), uint32_t(h.size()))) {
        Discard();
        return false;
    }
    m_moviBody = kMoviType;
    m_end = kHeaderBytes;
    return true;
}

bool CDvAviFile::WriteChunk(uint32_t id, const void* data, uint32_t bytes, std::vector<IndexEntry>* index)
{
    const uint32_t head[2] = {id, bytes};
    if (!WriteAt(m_end, head, 8) || (bytes != 0 && !WriteAt(m_end + 8, data, bytes))) return false;
    index->push_back({bytes, uint32_t(m_end - m_moviBody)});
    m_end += 8 + bytes;  // both kinds of chunk have even sizes
    return true;
}

CDvAviFile::Append CDvAviFile::AppendFrame(const uint8_t* frame)
{
    if (m_file == INVALID_HANDLE_VALUE) return Append::Failed;
    const uint32_t pairs = ExtractAudio(frame, m_pal, m_audioWork.data());
    // The file with this frame and the whole index must stay inside the
    // 32-bit sizes and offsets of RIFF.
    const uint64_t after = m_end + 16 + m_frameBytes + pairs * 4ull;
    const uint64_t index = 8 + (m_video.size() + 1) * 32ull;
    if (after + index > m_sizeLimit) return Append::Full;
    if (!WriteChunk(RiffId("00db"), frame, m_frameBytes, &m_video) ||
        !WriteChunk(RiffId("01wb"), m_audioWork.data(), pairs * 4, &m_audio))
        return Append::Failed;
    m_samplesWritten += pairs;
    return Append::Written;
}

bool CDvAviFile::Finish()
{
    if (m_file == INVALID_HANDLE_VALUE) return false;
    if (m_video.size() != m_audio.size()) {
        Discard();
        return false;
    }
    std::vector<uint8_t> idx;
    Put(idx, RiffId("idx1"));
    Put(idx, uint32_t(m_video.size() * 32));
    for (size_t i = 0; i < m_video.size(); ++i) {
        for (uint32_t v : {RiffId("00db"), kKeyFrame, m_video[i].offset, m_video[i].size}) Put(idx, v);
        for (uint32_t v : {RiffId("01wb"), kKeyFrame, m_audio[i].offset, m_audio[i].size}) Put(idx, v);
    }
    const uint64_t fileEnd = m_end + idx.size();
    const uint32_t frames = uint32_t(m_video.size());
    bool ok = WriteAt(m_end, idx.data(), uint32_t(idx.size())) && WriteU32(kRiffSize, uint32_t(fileEnd - 8)) &&
              WriteU32(kMoviSize, uint32_t(m_end - kMoviType)) && WriteU32(kAvihTotalFrames, frames) &&
              WriteU32(kVideoLength, frames) && WriteU32(kAudioLength, m_samplesWritten);
    // A file opened again to be finished may be longer than what it holds.
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG(fileEnd);
    ok = ok && SetFilePointerEx(m_file, at, nullptr, FILE_BEGIN) && SetEndOfFile(m_file);
    if (!ok) {
        Discard();
        return false;
    }
    CloseHandle(m_file);
    m_file = INVALID_HANDLE_VALUE;
    return true;
}

void CDvAviFile::Discard()
{
    if (m_file != INVALID_HANDLE_VALUE) CloseHandle(m_file);
    m_file = INVALID_HANDLE_VALUE;
    if (!m_path.empty()) DeleteFileW(m_path.c_str());
    m_path.clear();
}

bool CDvAviFile::Open(const std::u16string& path)
{
    if (m_file != INVALID_HANDLE_VALUE || !m_reader.Open(path, RiffId("AVI "))) return false;
    const RiffChunk& riff = m_reader.Outer();
    RiffChunk hdrl, avih, movi, idx1;
    uint32_t a[14];
    if (!m_reader.FindChunk(riff, RiffId("LIST"), &hdrl, RiffId("hdrl")) ||
        !m_reader.FindChunk(hdrl, RiffId("avih"), &avih) || avih.size < 56 || !m_reader.ReadAt(avih.body, a, 56))
        return false;
    if (a[4] == 0 || a[8] != 720 || a[9] != (m_pal ? 576u : 480u)) return false;
    // The stream lists in order: the first is the video, the second must be
    // 16-bit stereo PCM.
    RiffChunk strl[2];
    int lists = 0;
    for (uint64_t at = hdrl.body + 4; lists < 2;) {
        RiffChunk c;
        if (!m_reader.ChunkAt(hdrl, at, &c)) break;
        if (c.id == RiffId("LIST") && c.form == RiffId("strl")) strl[lists++] = c;
        at = c.End();
    }
    if (lists < 2) return false;
    RiffChunk strh, strf;
    uint32_t type = 0;
    uint16_t format[8];
    if (!m_reader.FindChunk(strl[1], RiffId("strh"), &strh) || !m_reader.ReadAt(strh.body, &type, 4) ||
        type != RiffId("auds") || !m_reader.FindChunk(strl[1], RiffId("strf"), &strf) || strf.size < 16 ||
        !m_reader.ReadAt(strf.body, format, 16) || format[0] != 1 || format[1] != 2 || format[7] != 16)
        return false;
    if (!m_reader.FindChunk(riff, RiffId("LIST"), &movi, RiffId("movi")) ||
        !m_reader.FindChunk(riff, RiffId("idx1"), &idx1))
        return false;
    // The index by stream: entries of stream 00 are the video, of 01 the
    // audio (a file of another writer may interleave them unevenly).
    std::vector<uint32_t> entries(idx1.size / 4 / 4 * 4);
    if (!entries.empty() && !m_reader.ReadAt(idx1.body, entries.data(), uint32_t(entries.size() * 4))) return false;
    std::vector<uint32_t> videoIds;
    for (size_t i = 0; i + 3 < entries.size(); i += 4) {
        const uint32_t stream = entries[i] & 0xFFFF;
        const IndexEntry e{entries[i + 3], entries[i + 2]};
        if (stream == ('0' | '0' << 8)) {
            m_video.push_back(e);
            videoIds.push_back(entries[i]);
        } else if (stream == ('0' | '1' << 8)) {
            m_audio.push_back(e);
        }
    }
    // Every video chunk must lie inside "movi", hold a whole frame, and be
    // there: a damaged index would otherwise hand out bytes from elsewhere
    // as a frame.
    for (size_t i = 0; i < m_video.size(); ++i) {
        const IndexEntry& e = m_video[i];
        if (e.size != m_frameBytes || movi.body + e.offset + 8 + e.size > movi.body + movi.size) return false;
        uint32_t header[2];
        if (!m_reader.ReadAt(movi.body + e.offset, header, 8) || header[0] != videoIds[i] || header[1] != e.size)
            return false;
    }
    if (m_video.empty()) return false;
    m_moviBody = movi.body;
    m_reading = true;
    return true;
}

bool CDvAviFile::ReadFrame(uint32_t index, uint8_t* frame)
{
    if (!m_reading || index >= m_video.size()) return false;
    return m_reader.ReadAt(m_moviBody + m_video[index].offset + 8, frame, m_frameBytes);
}

}  // namespace dvavi

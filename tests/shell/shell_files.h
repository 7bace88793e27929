// Files the shell's tests put on the machine's drive C: audio clip files
// and KIV media files built byte by byte, so each case shows the bytes it
// is about.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/win32.h"
#include "shell/common/kiv_clip_file.h"

namespace shelltest {

using Bytes = std::vector<uint8_t>;

inline void Put(Bytes& b, const void* data, size_t size)
{
    const auto* p = static_cast<const uint8_t*>(data);
    b.insert(b.end(), p, p + size);
}
inline void PutText(Bytes& b, const char* text, size_t field)
{
    Bytes f(field, 0);
    std::memcpy(f.data(), text, std::min(field, std::strlen(text)));
    Put(b, f.data(), f.size());
}
inline void Put32(Bytes& b, uint32_t v) { Put(b, &v, 4); }

// A RIFF file of the form with these chunks (id, data), pad bytes added.
inline Bytes Riff(const char* form, const std::vector<std::pair<std::string, Bytes>>& chunks)
{
    Bytes body;
    Put(body, form, 4);
    for (const auto& [id, data] : chunks) {
        Put(body, id.data(), 4);
        Put32(body, uint32_t(data.size()));
        Put(body, data.data(), data.size());
        if (data.size() & 1) body.push_back(0);
    }
    Bytes file;
    Put(file, "RIFF", 4);
    Put32(file, uint32_t(body.size()));
    Put(file, body.data(), body.size());
    return file;
}

inline bool WriteMachineFile(const std::string& path, const Bytes& bytes)
{
    HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    DWORD put = 0;
    const bool ok = WriteFile(f, bytes.data(), DWORD(bytes.size()), &put, nullptr) && put == bytes.size();
    CloseHandle(f);
    return ok;
}

// A KIV media file: header, the formats, the info chunk, then per stream an
// index chunk and (with dataBytes) a data chunk of that size, its header
// included.
struct ClipSpec {
    uint16_t width = 720, height = 486, rate = 30;
    uint32_t kind = 0, frames = 1, flags = 4;
    bool key = false;
    uint32_t keyKind = 0;
    uint64_t dataBytes = 0;
    const uint8_t* infoBlock = nullptr;
    uint32_t headerSize = 16;
};
inline KIV_FORMAT_CHUNK Format(const ClipSpec& s, uint32_t stream, uint32_t kind, uint32_t flags)
{
    KIV_FORMAT_CHUNK f{};
    f.header = {sizeof f, KIV_CHUNK_FORMAT, stream};
    f.width = s.width;
    f.height = s.height;
    f.constant8 = 8;
    f.constant4 = 4;
    f.constant3 = 3;
    f.frameRate = s.rate;
    f.codingKind = kind;
    f.frameCount = s.frames;
    f.flags = flags;
    return f;
}
inline Bytes KivClip(const ClipSpec& s)
{
    Bytes b;
    const uint32_t streams = s.key ? 2 : 1;
    const uint32_t chunks = 1 + streams + streams * (s.dataBytes ? 2 : 1);
    KIV_FILE_HEADER h{{'K', 'I', 'V', '0'}, s.headerSize, chunks, 0};
    Put(b, &h, sizeof h);
    const KIV_FORMAT_CHUNK fill = Format(s, 0, s.kind, s.flags);
    Put(b, &fill, sizeof fill);
    if (s.key) {
        const KIV_FORMAT_CHUNK key = Format(s, 1, s.keyKind, s.flags | KIV_FORMAT_KEY);
        Put(b, &key, sizeof key);
    }
    KIV_INFO_CHUNK info{};
    info.header = {sizeof info, KIV_CHUNK_INFO, 0};
    if (s.infoBlock) std::memcpy(info.infoBlock, s.infoBlock, sizeof info.infoBlock);
    Put(b, &info, sizeof info);
    for (uint32_t stream = 0; stream < streams; ++stream) {
        const KIV_CHUNK_HEADER index{16 + 512, KIV_CHUNK_INDEX, stream};
        Put(b, &index, sizeof index);
        b.resize(b.size() + 512);
        // The data's bytes are never read by the shell: zeros.
        if (!s.dataBytes) continue;
        const KIV_CHUNK_HEADER data{s.dataBytes, KIV_CHUNK_DATA, stream};
        Put(b, &data, sizeof data);
        b.resize(b.size() + size_t(s.dataBytes - 16));
    }
    return b;
}

// A KIV media file the board can play: 525-line fields (an even count) of
// motion JPEG, each padded to whole sectors, a fill stream only.
inline Bytes PlayableKivClip(const std::vector<Bytes>& fields, const uint8_t* infoBlock = nullptr)
{
    const uint32_t frames = uint32_t(fields.size() / 2);
    const uint32_t indexBytes = (frames * 8 + 511) / 512 * 512;
    std::vector<uint16_t> index(size_t(frames) * 4, 0);  // a field's sectors and its padding
    uint64_t sectors = 0;
    for (size_t f = 0; f < fields.size(); ++f) {
        index[f * 2] = uint16_t((fields[f].size() + 511) / 512);
        sectors += index[f * 2];
    }
    Bytes b;
    KIV_FILE_HEADER h{{'K', 'I', 'V', '0'}, 16, 4, 344 + indexBytes};
    Put(b, &h, sizeof h);
    KIV_INFO_CHUNK info{};
    info.header = {sizeof info, KIV_CHUNK_INFO, 0};
    if (infoBlock) std::memcpy(info.infoBlock, infoBlock, sizeof info.infoBlock);
    Put(b, &info, sizeof info);
    ClipSpec spec;
    spec.frames = frames;
    const KIV_FORMAT_CHUNK fill = Format(spec, 0, 0, 4);
    Put(b, &fill, sizeof fill);
    const KIV_CHUNK_HEADER indexHeader{16 + indexBytes, KIV_CHUNK_INDEX, 0};
    Put(b, &indexHeader, sizeof indexHeader);
    Bytes body(indexBytes, 0);
    std::memcpy(body.data(), index.data(), index.size() * 2);
    Put(b, body.data(), body.size());
    const KIV_CHUNK_HEADER data{16 + sectors * 512, KIV_CHUNK_DATA, 0};
    Put(b, &data, sizeof data);
    for (const Bytes& field : fields) {
        const size_t at = b.size();
        Put(b, field.data(), field.size());
        b.resize(at + (field.size() + 511) / 512 * 512);
    }
    return b;
}

// A RIFF form's "fmt " chunk of 16-bit stereo PCM at 48 kHz, and silence
// of that form lasting 'seconds'.
inline Bytes PcmFormat()
{
    Bytes f;
    const uint16_t tag = 1, channels = 2, align = 4, bits = 16;
    const uint32_t rate = 48000, bytesPerSecond = rate * align;
    Put(f, &tag, 2);
    Put(f, &channels, 2);
    Put32(f, rate);
    Put32(f, bytesPerSecond);
    Put(f, &align, 2);
    Put(f, &bits, 2);
    return f;
}
inline Bytes PcmSilence(double seconds) { return Bytes(size_t(seconds * 48000) * 4, 0); }

}  // namespace shelltest

// An Amx file: a 512-byte header, for a clip a table of 8-byte frame
// entries (sectors of the first and second field, filler sectors after the
// frame, each field's quantisation-table index), then the fields. The
// reader hands the fields out in order under its lock; each worker
// decodes, maps and encodes on its own codec objects; the writer keeps
// finished fields sorted and writes each once all before it are out.
// The frame table must lie in the file before anything is allocated.
#include "shell/AmvToZar/amx_convert.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <vector>

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kHeaderBytes = 512;

struct AmxField {
    uint32_t number = 0;
    uint8_t tableIndex = 0;
    std::vector<uint8_t> data;
};

struct FieldPlace {
    uint64_t offset;
    uint32_t sectors;
    uint8_t tableIndex;
};

void PutChunkHeader(uint8_t* at, uint64_t size, uint32_t type, uint32_t stream)
{
    std::memcpy(at, &size, 8);
    std::memcpy(at + 8, &type, 4);
    std::memcpy(at + 12, &stream, 4);
}

bool ReadAt(HANDLE file, uint64_t offset, void* buffer, DWORD bytes)
{
    LONG high = LONG(offset >> 32);
    if (SetFilePointer(file, LONG(uint32_t(offset)), &high, FILE_BEGIN) == 0xFFFFFFFF && GetLastError() != NO_ERROR)
        return false;
    DWORD got = 0;
    return ReadFile(file, buffer, bytes, &got, nullptr) && got == bytes;
}

bool WriteAt(HANDLE file, uint64_t offset, const void* data, DWORD bytes)
{
    LONG high = LONG(offset >> 32);
    if (SetFilePointer(file, LONG(uint32_t(offset)), &high, FILE_BEGIN) == 0xFFFFFFFF && GetLastError() != NO_ERROR)
        return false;
    DWORD put = 0;
    return WriteFile(file, data, bytes, &put, nullptr) && put == bytes;
}

class AmxConversion {
public:
    AmxConversion(HANDLE source, HANDLE output, const AmxConvertSettings& settings, KivConvertProgress* progress)
        : source_(source), output_(output), settings_(settings), progress_(progress)
    {
    }
    int Run();

private:
    int Open();
    bool NextField(AmxField* field, int* error);
    int Write(uint32_t number, const std::vector<uint8_t>& encoded, size_t size);
    int Work();
    static DWORD WorkerEntry(LPVOID self) { return DWORD(static_cast<AmxConversion*>(self)->Work()); }

    HANDLE source_, output_;
    AmxConvertSettings settings_;
    KivConvertProgress* progress_;
    bool is625_ = false;
    uint32_t frames_ = 0, indexBytes_ = 0;
    std::vector<FieldPlace> places_;
    std::atomic<bool> failed_{false};

    std::mutex readLock_;  // guards next_ and the source's file position
    uint32_t next_ = 0;

    std::mutex writeLock_;  // guards everything below and the output's file position
    std::map<uint32_t, std::vector<uint8_t>> waiting_;
    uint32_t expected_ = 0;
    uint64_t written_ = 0, totalSectors_ = 0;
    std::vector<uint16_t> index_;
};

int AmxConversion::Open()
{
    uint8_t header[kHeaderBytes];
    if (!ReadAt(source_, 0, header, sizeof header)) return KIV_CONVERT_READ;
    if (std::memcmp(header + 504, "Quenbar", 8) != 0) return KIV_CONVERT_NOT_FORMAT;
    uint32_t kind = 0;
    std::memcpy(&kind, header + 32, 4);
    if (kind != 1 && kind != 2) return KIV_CONVERT_NOT_VIDEO;
    is625_ = header[60] & 0x80;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(source_, &size)) return KIV_CONVERT_READ;
    std::vector<uint8_t> table;
    uint64_t dataStart = kHeaderBytes;
    if (kind == 1) {
        frames_ = 1;
        table.assign(header + 44, header + 50);
        table.push_back(header[52]);
        table.push_back(header[53]);
    } else {
        std::memcpy(&frames_, header + 52, 4);
        // The frame table must lie in the file (T and 8F wrap in 32 bits).
        const uint64_t tableBytes = frames_ ? ((uint64_t(frames_) - 1) / 64 + 1) * kSector : 0;
        if (kHeaderBytes + tableBytes > uint64_t(size.QuadPart)) return KIV_CONVERT_READ;
        try {
            table.resize(size_t(tableBytes));
        } catch (const std::bad_alloc&) {
            return KIV_CONVERT_MEMORY;
        }
        if (tableBytes && !ReadAt(source_, kHeaderBytes, table.data(), DWORD(tableBytes))) return KIV_CONVERT_READ;
        dataStart += tableBytes;
    }
    uint64_t at = dataStart;
    places_.reserve(size_t(frames_) * 2);
    for (uint32_t f = 0; f < frames_; ++f) {
        const uint8_t* e = &table[size_t(f) * 8];
        const uint16_t filler = uint16_t(e[4] | e[5] << 8);
        places_.push_back({at, e[0], e[6]});
        places_.push_back({at + uint64_t(e[0]) * kSector, e[2], e[7]});
        at += (uint64_t(e[0]) + e[2] + filler) * kSector;
    }
    indexBytes_ = uint32_t((8 * uint64_t(frames_) + kSector - 1) / kSector * kSector);
    index_.assign(indexBytes_ / 2, 0);
    return KIV_CONVERT_OK;
}

bool AmxConversion::NextField(AmxField* field, int* error)
{
    std::lock_guard<std::mutex> hold(readLock_);
    if (next_ >= places_.size()) return false;
    const FieldPlace& p = places_[next_];
    field->number = next_;
    field->tableIndex = p.tableIndex;
    field->data.resize(size_t(p.sectors) * kSector);
    if (!ReadAt(source_, p.offset, field->data.data(), DWORD(field->data.size()))) {
        *error = KIV_CONVERT_READ;
        return false;
    }
    ++next_;
    return true;
}

int AmxConversion::Write(uint32_t number, const std::vector<uint8_t>& encoded, size_t size)
{
    std::lock_guard<std::mutex> hold(writeLock_);
    waiting_.emplace(number, std::vector<uint8_t>(encoded.begin(), encoded.begin() + long(size)));
    const uint64_t fieldsStart = 360 + uint64_t(indexBytes_);
    for (auto head = waiting_.begin(); head != waiting_.end() && head->first == expected_; head = waiting_.begin()) {
        const std::vector<uint8_t>& bytes = head->second;
        if (!WriteAt(output_, fieldsStart + written_, bytes.data(), DWORD(bytes.size()))) return KIV_CONVERT_WRITE;
        written_ += bytes.size();
        index_[size_t(expected_) * 2] = uint16_t(bytes.size() / kSector);
        totalSectors_ += bytes.size() / kSector;
        progress_->counter = expected_;
        ++expected_;
        progress_->percent = uint32_t((uint64_t(expected_) * 200 + places_.size()) / (2 * uint64_t(places_.size())));
        waiting_.erase(head);
    }
    return KIV_CONVERT_OK;
}

int AmxConversion::Work()
{
    const double bytesPerSecond = settings_.dataRate * 1048576.0;
    const int target = int(bytesPerSecond / kSector / (is625_ ? 25 : 30) / 2);
    const amx::RateLimits limits = amx::LimitsOf(target, settings_.upperThreshold, settings_.lowerThreshold);
    int correction = 0;
    int result = KIV_CONVERT_OK;
    try {
        amx::FieldDecoder decoder;
        amx::FieldEncoder encoder;
        amx::Planes planes;
        std::vector<uint8_t> encoded;
        AmxField field;
        for (;;) {
            if (progress_->abort) return KIV_CONVERT_ABORTED;
            if (failed_) return KIV_CONVERT_TERMINATE;
            int error = KIV_CONVERT_OK;
            if (!NextField(&field, &error)) {
                result = error;
                break;
            }
            decoder.Decode(field.data.data(), field.data.size(), is625_, field.tableIndex, &planes);
            MapAmxLevels(&planes, settings_.setup);
            size_t size = 0;
            amx::ControlRate(limits, int(field.data.size() / kSector), &correction, [&](int quality) {
                size = encoder.Encode(planes, is625_, quality, &encoded);
                return int(size / kSector);
            });
            if ((result = Write(field.number, encoded, size)) != KIV_CONVERT_OK) break;
        }
    } catch (const amx::CJpegError& e) {
        result = e.kind() == amx::CJpegError::Decoding ? KIV_CONVERT_DECODE : KIV_CONVERT_ENCODE;
    } catch (...) {
        result = KIV_CONVERT_FAILED;
    }
    if (result != KIV_CONVERT_OK) failed_ = true;
    return result;
}

int AmxConversion::Run()
{
    if (int r = Open(); r != KIV_CONVERT_OK) return r;
    // The header chunks now, the index and the data chunk's header once
    // every field's size is known.
    uint8_t head[344] = {};
    std::memcpy(head, "KIV0", 4);
    const uint32_t words[3] = {16, 4, 344 + indexBytes_};
    std::memcpy(head + 4, words, sizeof words);
    PutChunkHeader(head + 16, 272, 1, 0);
    PutChunkHeader(head + 288, 40, 0, 0);
    const uint16_t format[6] = {720, uint16_t(is625_ ? 576 : 486), 8, 4, 3, uint16_t(is625_ ? 25 : 30)};
    std::memcpy(head + 304, format, sizeof format);
    const uint32_t formatWords[3] = {0, frames_, is625_ ? 0u : 4u};
    std::memcpy(head + 316, formatWords, sizeof formatWords);
    PutChunkHeader(head + 328, uint64_t(indexBytes_) + 16, 2, 0);
    if (!WriteAt(output_, 0, head, sizeof head)) return KIV_CONVERT_WRITE;

    uint32_t workers = settings_.workers;
    if (!workers) {
        SYSTEM_INFO info{};
        GetSystemInfo(&info);
        workers = 2 * std::max<DWORD>(1, info.dwNumberOfProcessors);
    }
    std::vector<HANDLE> threads;
    for (uint32_t w = 0; w < workers; ++w) {
        HANDLE t = CreateThread(nullptr, 0, WorkerEntry, this, 0, nullptr);
        if (!t) {
            failed_ = true;
            break;
        }
        SetThreadPriority(t, THREAD_PRIORITY_BELOW_NORMAL);
        threads.push_back(t);
    }
    int result = threads.size() == workers ? KIV_CONVERT_OK : KIV_CONVERT_FAILED;
    for (HANDLE t : threads) {
        WaitForSingleObject(t, INFINITE);
        DWORD code = 0;
        GetExitCodeThread(t, &code);
        if (code != KIV_CONVERT_OK && code != KIV_CONVERT_TERMINATE) result = int(code);
        CloseHandle(t);
    }
    if (result != KIV_CONVERT_OK) return result;
    std::vector<uint8_t> tail(size_t(indexBytes_) + 16, 0);
    std::memcpy(tail.data(), index_.data(), indexBytes_);
    PutChunkHeader(&tail[indexBytes_], 16 + uint64_t(kSector) * totalSectors_, 3, 0);
    return WriteAt(output_, 344, tail.data(), DWORD(tail.size())) ? KIV_CONVERT_OK : KIV_CONVERT_WRITE;
}

}  // namespace

void MapAmxLevels(amx::Planes* planes, bool setup)
{
    auto map = [](std::vector<double>& plane, double gain, double offset) {
        for (double& v : plane) v = std::clamp(v * gain + offset, 0.0, 255.0);
    };
    if (setup)
        map(planes->y, 0.9284578696, -1.7567567568);
    else
        map(planes->y, 0.8588235294, 16.0);
    map(planes->cb, 0.983823158, 2.07063575);
    map(planes->cr, 1.243463256, -31.16329675);
}

bool ReadAmxHeader(const char* source, AmxHeaderInfo* info)
{
    HANDLE file = CreateFileA(source, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    uint8_t header[kHeaderBytes];
    const bool read = ReadAt(file, 0, header, sizeof header);
    CloseHandle(file);
    if (!read || std::memcmp(header + 504, "Quenbar", 8) != 0) return false;
    uint32_t kind = 0;
    std::memcpy(&kind, header + 32, 4);
    if (kind != 1 && kind != 2) return false;
    info->frames = 1;
    if (kind == 2) std::memcpy(&info->frames, header + 52, 4);
    info->is625 = header[60] & 0x80;
    return true;
}

uint64_t AmxSpaceNeeded(const AmxHeaderInfo& info, double dataRate)
{
    return uint64_t(double(info.frames) * dataRate * 1048576.0 / (info.is625 ? 25 : 30) * 1.1);
}

int ConvertAmxFile(const char* source, HANDLE output, const AmxConvertSettings& settings, KivConvertProgress* progress)
{
    HANDLE file = CreateFileA(source, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return KIV_CONVERT_READ;
    const int result = AmxConversion(file, output, settings, progress).Run();
    CloseHandle(file);
    return result;
}

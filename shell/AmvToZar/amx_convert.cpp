// An Amx file: a 512-byte header, for a clip a table of 8-byte frame
// entries (sectors of the first and second field, filler sectors after the
// frame, each field's quantisation-table index), then the fields. The
// reader keeps a few field reads in flight ahead of the workers and hands
// the fields out in order under its lock; each worker
// decodes, maps and encodes on its own codec objects; the writer keeps
// finished fields sorted and writes each once all before it are out.
// The frame table must lie in the file before anything is allocated.
// Through the board, the workers hand their fields to the import queue
// instead: frames wait there until both fields are in, and the import
// thread gives them to the board in frame order.
#include "shell/AmvToZar/amx_convert.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "include/zarply.h"
#include "shell/common/kiv_convert_io.h"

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

bool ReadAt(HANDLE file, uint64_t offset, void* buffer, DWORD bytes)
{
    LONG high = LONG(offset >> 32);
    if (SetFilePointer(file, LONG(uint32_t(offset)), &high, FILE_BEGIN) == 0xFFFFFFFF && GetLastError() != NO_ERROR)
        return false;
    DWORD got = 0;
    return ReadFile(file, buffer, bytes, &got, nullptr) && got == bytes;
}

// A read at 'offset' of a file opened for overlapped reading, waited for.
bool ReadAtOnce(HANDLE file, uint64_t offset, void* buffer, DWORD bytes)
{
    OVERLAPPED request{};
    request.Offset = DWORD(offset);
    request.OffsetHigh = DWORD(offset >> 32);
    request.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!request.hEvent) return false;
    DWORD got = 0;
    ReadFile(file, buffer, bytes, nullptr, &request);
    const bool read = GetOverlappedResult(file, &request, &got, TRUE) && got == bytes;
    CloseHandle(request.hEvent);
    return read;
}

bool WriteAt(HANDLE file, uint64_t offset, const void* data, DWORD bytes)
{
    LONG high = LONG(offset >> 32);
    if (SetFilePointer(file, LONG(uint32_t(offset)), &high, FILE_BEGIN) == 0xFFFFFFFF && GetLastError() != NO_ERROR)
        return false;
    DWORD put = 0;
    return WriteFile(file, data, bytes, &put, nullptr) && put == bytes;
}

// The source's fields read ahead: up to four reads in flight (two for a
// still), in field order. Taking a field waits for its own read and starts
// the read of the next field not yet asked for, in the slot it frees.
class AmxFieldReader {
public:
    AmxFieldReader(HANDLE file, const std::vector<FieldPlace>& places)
        : file_(file), places_(places), depth_(uint32_t(std::min<size_t>(places.size(), kMaxReadsInFlight)))
    {
    }
    ~AmxFieldReader()
    {
        // A read still in flight writes into its slot's buffer: wait for it.
        for (; taken_ < requested_; ++taken_) {
            Slot& slot = slots_[taken_ % depth_];
            DWORD got = 0;
            GetOverlappedResult(file_, &slot.request, &got, TRUE);
        }
        for (Slot& slot : slots_)
            if (slot.done) CloseHandle(slot.done);
    }
    // False when the reads' events cannot be made.
    bool Start()
    {
        for (uint32_t i = 0; i < depth_; ++i)
            if (!(slots_[i].done = CreateEventA(nullptr, TRUE, FALSE, nullptr))) return false;
        std::lock_guard<std::mutex> hold(lock_);
        while (requested_ < depth_) Request(requested_++);
        return true;
    }
    // The next field in field order; false when there is none (*error 0)
    // or its read failed or came short (*error 2). 'field's buffer is
    // taken for a later read.
    bool Next(AmxField* field, int* error)
    {
        std::lock_guard<std::mutex> hold(lock_);
        *error = KIV_CONVERT_OK;
        if (failed_) *error = KIV_CONVERT_READ;
        if (failed_ || taken_ >= places_.size()) return false;
        Slot& slot = slots_[taken_ % depth_];
        DWORD got = 0;
        const bool read = GetOverlappedResult(file_, &slot.request, &got, TRUE) && got == slot.data.size();
        const uint32_t number = taken_++;
        if (!read) {
            failed_ = true;
            *error = KIV_CONVERT_READ;
            return false;
        }
        field->number = number;
        field->tableIndex = places_[number].tableIndex;
        field->data.swap(slot.data);
        if (requested_ < places_.size()) Request(requested_++);
        return true;
    }

private:
    static constexpr size_t kMaxReadsInFlight = 4;
    struct Slot {
        OVERLAPPED request{};
        HANDLE done = nullptr;
        std::vector<uint8_t> data;
    };
    // Starts the read of field 'number' into its slot; a read that fails at
    // once leaves its status in the request for Next to find.
    void Request(uint32_t number)
    {
        Slot& slot = slots_[number % depth_];
        const FieldPlace& place = places_[number];
        slot.data.resize(size_t(place.sectors) * kSector);
        slot.request = OVERLAPPED{};
        slot.request.Offset = DWORD(place.offset);
        slot.request.OffsetHigh = DWORD(place.offset >> 32);
        ResetEvent(slot.done);
        slot.request.hEvent = slot.done;
        ReadFile(file_, slot.data.data(), DWORD(slot.data.size()), nullptr, &slot.request);
    }

    HANDLE file_;
    const std::vector<FieldPlace>& places_;
    const uint32_t depth_;
    std::mutex lock_;  // guards everything below
    Slot slots_[kMaxReadsInFlight];
    uint32_t requested_ = 0, taken_ = 0;
    bool failed_ = false;
};

// Where the converted fields go when the board records them.
struct BoardTarget {
    const amx::BoardApi* api = nullptr;
    ZAR_BOARD board = nullptr;
    const char* clipPath = nullptr;
};

// A frame of the import queue: its picture and how many fields are in.
struct ImportFrame {
    std::unique_ptr<uint8_t[]> pixels;
    int fields = 0;
};

class AmxConversion {
public:
    AmxConversion(HANDLE source, HANDLE output, const AmxConvertSettings& settings, KivConvertProgress* progress)
        : source_(source), output_(output), settings_(settings), progress_(progress)
    {
    }
    AmxConversion(HANDLE source, const BoardTarget& target, const AmxConvertSettings& settings,
                  KivConvertProgress* progress)
        : source_(source), output_(nullptr), settings_(settings), progress_(progress), target_(target)
    {
    }
    ~AmxConversion()
    {
        for (HANDLE event : {frameReady_, caughtUp_})
            if (event) CloseHandle(event);
    }
    int Run();

private:
    bool ThroughBoard() const { return target_.api != nullptr; }
    int Open();
    int StartFile();
    int StartClip();
    int Finish(int result);
    int Write(uint32_t number, const std::vector<uint8_t>& encoded, size_t size);
    int HandIn(uint32_t number, const amx::Planes& planes);
    int Work();
    int Import();
    uint32_t WorkerCount() const;
    // Sets the shared error flag, waking the workers that wait for the board.
    void Fail()
    {
        std::lock_guard<std::mutex> hold(importLock_);
        failed_ = true;
        if (caughtUp_) SetEvent(caughtUp_);
    }
    static DWORD WorkerEntry(LPVOID self) { return DWORD(static_cast<AmxConversion*>(self)->Work()); }
    static DWORD ImportEntry(LPVOID self) { return DWORD(static_cast<AmxConversion*>(self)->Import()); }

    HANDLE source_, output_;
    AmxConvertSettings settings_;
    KivConvertProgress* progress_;
    bool is625_ = false;
    uint32_t frames_ = 0, indexBytes_ = 0;
    std::vector<FieldPlace> places_;
    std::atomic<bool> failed_{false};

    std::unique_ptr<AmxFieldReader> reader_;

    std::mutex writeLock_;  // guards everything below and the output's file position
    std::map<uint32_t, std::vector<uint8_t>> waiting_;
    uint32_t expected_ = 0;
    uint64_t written_ = 0, totalSectors_ = 0;
    std::vector<uint16_t> index_;

    // The board's way. The queue's lock guards queue_ and nextImport_;
    // frameReady_ wakes the import thread, caughtUp_ the workers waiting
    // for it (both are the machine's events, so waits on them count as
    // blocked on the machine's clock).
    BoardTarget target_;
    uint32_t workers_ = 0, clipItem_ = 0;
    std::mutex importLock_;
    std::map<uint32_t, ImportFrame> queue_;
    uint32_t nextImport_ = 0;
    std::atomic<bool> stopImport_{false};
    HANDLE frameReady_ = nullptr, caughtUp_ = nullptr;
};

constexpr uint32_t kImportFormat = 17;  // 32-bit Cb, Y, Cr, alpha pixels
constexpr uint32_t kCodingMode = 1;     // rate-controlled

int ImportLines(bool is625) { return is625 ? 288 : 243; }

int AmxConversion::Open()
{
    uint8_t header[kHeaderBytes];
    if (!ReadAtOnce(source_, 0, header, sizeof header)) return KIV_CONVERT_READ;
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
        if (tableBytes && !ReadAtOnce(source_, kHeaderBytes, table.data(), DWORD(tableBytes))) return KIV_CONVERT_READ;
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
    try {
        reader_.reset(new AmxFieldReader(source_, places_));
        return reader_->Start() ? KIV_CONVERT_OK : KIV_CONVERT_MEMORY;
    } catch (const std::bad_alloc&) {
        return KIV_CONVERT_MEMORY;
    }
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
            if (!reader_->Next(&field, &error)) {
                result = error;
                break;
            }
            decoder.Decode(field.data.data(), field.data.size(), is625_, field.tableIndex, &planes);
            MapAmxLevels(&planes, settings_.setup);
            if (ThroughBoard()) {
                if (settings_.handOffWatch) settings_.handOffWatch(field.number, false);
                result = HandIn(field.number, planes);
                if (settings_.handOffWatch) settings_.handOffWatch(field.number, true);
                if (result != KIV_CONVERT_OK) break;
                continue;
            }
            size_t size = 0;
            encoder.Prepare(planes, is625_);
            amx::ControlRate(limits, int(field.data.size() / kSector), &correction, [&](int quality) {
                size = encoder.Encode(quality, &encoded);
                return int(size / kSector);
            });
            if (settings_.handOffWatch) settings_.handOffWatch(field.number, false);
            result = Write(field.number, encoded, size);
            if (settings_.handOffWatch) settings_.handOffWatch(field.number, true);
            if (result != KIV_CONVERT_OK) break;
        }
    } catch (const amx::CJpegError& e) {
        result = e.kind() == amx::CJpegError::Decoding ? KIV_CONVERT_DECODE : KIV_CONVERT_ENCODE;
    } catch (...) {
        result = KIV_CONVERT_FAILED;
    }
    if (result != KIV_CONVERT_OK) Fail();
    return result;
}

int AmxConversion::StartFile()
{
    // The header chunks now, the index and the data chunk's header once
    // every field's size is known.
    uint8_t head[344] = {};
    std::memcpy(head, "KIV0", 4);
    const uint32_t words[3] = {16, 4, 344 + indexBytes_};
    std::memcpy(head + 4, words, sizeof words);
    PutKivChunkHeader(head + 16, 272, 1, 0);
    PutKivChunkHeader(head + 288, 40, 0, 0);
    const uint16_t format[6] = {720, uint16_t(is625_ ? 576 : 486), 8, 4, 3, uint16_t(is625_ ? 25 : 30)};
    std::memcpy(head + 304, format, sizeof format);
    const uint32_t formatWords[3] = {0, frames_, is625_ ? 0u : 4u};
    std::memcpy(head + 316, formatWords, sizeof formatWords);
    PutKivChunkHeader(head + 328, uint64_t(indexBytes_) + 16, 2, 0);
    return WriteAt(output_, 0, head, sizeof head) ? KIV_CONVERT_OK : KIV_CONVERT_WRITE;
}

// The board must run the file's line standard; the clip is made only then,
// so that a refused file leaves nothing on the media drive.
int AmxConversion::StartClip()
{
    const amx::BoardApi& api = *target_.api;
    ZAR_VERSION_INFO version{};
    if (api.DcGetVersionInfo(target_.board, &version) != ZAR_OK) return KIV_CONVERT_WRITE;
    uint32_t standard = 0;
    std::memcpy(&standard, version.Bytes + offsetof(ZAR_VERSION_INFO_EX, Standard), 4);
    if (standard != (is625_ ? 625u : 525u)) return KIV_CONVERT_STANDARD;
    ZAR_CLIP_ITEM_CREATE create{};
    create.Path = uint32_t(uintptr_t(target_.clipPath));
    create.Frames = frames_;
    create.FillRate = uint32_t(std::lround(settings_.dataRate * 1048576.0));
    if (api.PlyCreateClipItem(target_.board, &create) != ZAR_OK) return KIV_CONVERT_WRITE;
    clipItem_ = create.FillItem;
    frameReady_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    caughtUp_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    return frameReady_ && caughtUp_ ? KIV_CONVERT_OK : KIV_CONVERT_MEMORY;
}

uint32_t AmxConversion::WorkerCount() const
{
    if (settings_.workers) return settings_.workers;
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return 2 * std::max<DWORD>(1, info.dwNumberOfProcessors);
}

int AmxConversion::Run()
{
    if (int r = Open(); r != KIV_CONVERT_OK) return r;
    if (int r = ThroughBoard() ? StartClip() : StartFile(); r != KIV_CONVERT_OK) return Finish(r);
    workers_ = WorkerCount();
    HANDLE importer = nullptr;
    if (ThroughBoard()) {
        importer = CreateThread(nullptr, 0, ImportEntry, this, 0, nullptr);
        if (!importer) return Finish(KIV_CONVERT_FAILED);
        SetThreadPriority(importer, THREAD_PRIORITY_ABOVE_NORMAL);
    }
    std::vector<HANDLE> threads;
    for (uint32_t w = 0; w < workers_; ++w) {
        HANDLE t = CreateThread(nullptr, 0, WorkerEntry, this, 0, nullptr);
        if (!t) {
            failed_ = true;
            break;
        }
        SetThreadPriority(t, THREAD_PRIORITY_BELOW_NORMAL);
        threads.push_back(t);
    }
    int result = threads.size() == workers_ ? KIV_CONVERT_OK : KIV_CONVERT_FAILED;
    for (HANDLE t : threads) {
        WaitForSingleObject(t, INFINITE);
        DWORD code = 0;
        GetExitCodeThread(t, &code);
        if (code != KIV_CONVERT_OK && code != KIV_CONVERT_TERMINATE) result = int(code);
        CloseHandle(t);
    }
    if (importer) {
        if (result != KIV_CONVERT_OK) {
            stopImport_ = true;
            SetEvent(frameReady_);
        }
        WaitForSingleObject(importer, INFINITE);
        DWORD code = 0;
        GetExitCodeThread(importer, &code);
        CloseHandle(importer);
        if (result == KIV_CONVERT_OK) result = int(code);
    }
    if (result != KIV_CONVERT_OK || ThroughBoard()) return Finish(result);
    std::vector<uint8_t> tail(size_t(indexBytes_) + 16, 0);
    std::memcpy(tail.data(), index_.data(), indexBytes_);
    PutKivChunkHeader(&tail[indexBytes_], 16 + uint64_t(kSector) * totalSectors_, 3, 0);
    return WriteAt(output_, 344, tail.data(), DWORD(tail.size())) ? KIV_CONVERT_OK : KIV_CONVERT_WRITE;
}

// The clip item let go: the library finishes the clip with what it holds.
int AmxConversion::Finish(int result)
{
    if (clipItem_) target_.api->DereferenceObject(clipItem_);
    clipItem_ = 0;
    return result;
}

int AmxConversion::HandIn(uint32_t number, const amx::Planes& planes)
{
    const int lines = ImportLines(is625_);
    const size_t frameBytes = size_t(amx::kWidth) * size_t(lines) * 2 * 4;
    const uint32_t frame = number / 2;
    std::unique_lock<std::mutex> hold(importLock_);
    ImportFrame& entry = queue_[frame];
    if (!entry.pixels) {
        entry.pixels.reset(new (std::nothrow) uint8_t[frameBytes]);
        if (!entry.pixels) {
            queue_.erase(frame);
            return KIV_CONVERT_MEMORY;
        }
    }
    PutFieldIntoImportFrame(planes, lines, int(number % 2), entry.pixels.get());
    if (++entry.fields == 2) SetEvent(frameReady_);
    // More frames waiting than there are workers: let the board catch up.
    while (queue_.size() > workers_ && !failed_ && !stopImport_ && !progress_->abort) {
        ResetEvent(caughtUp_);
        hold.unlock();
        WaitForSingleObject(caughtUp_, INFINITE);
        hold.lock();
    }
    return KIV_CONVERT_OK;
}

int AmxConversion::Import()
{
    const amx::BoardApi& api = *target_.api;
    while (!stopImport_) {
        std::unique_ptr<uint8_t[]> pixels;
        uint32_t frame = 0;
        {
            std::lock_guard<std::mutex> hold(importLock_);
            auto head = queue_.begin();
            if (head != queue_.end() && head->first == nextImport_ && head->second.fields == 2) {
                frame = head->first;
                pixels = std::move(head->second.pixels);
                queue_.erase(head);
            }
        }
        if (!pixels) {
            if (nextImport_ >= frames_) break;
            WaitForSingleObject(frameReady_, INFINITE);
            continue;
        }
        ZAR_PLY_IMPORT_OLDER request{};  // a ZarDcOpen handle's layout
        request.Words[0] = clipItem_;
        request.Words[2] = frame * 2;
        request.Words[4] = uint32_t(uintptr_t(pixels.get()));
        request.Words[5] = kImportFormat;
        request.Words[6] = kCodingMode;
        request.Words[10] = uint32_t(std::lround(settings_.dataRate * 1048576.0));
        const int32_t imported = api.PlyImport(target_.board, &request);
        pixels.reset();
        if (imported != ZAR_OK) {
            Fail();
            return KIV_CONVERT_WRITE;
        }
        {
            std::lock_guard<std::mutex> hold(importLock_);
            ++nextImport_;
            SetEvent(caughtUp_);
        }
        progress_->counter = frame * 2;
        progress_->percent = uint32_t((uint64_t(frame) * 200 + frames_) / (2 * uint64_t(frames_)));
    }
    SetEvent(caughtUp_);
    return KIV_CONVERT_OK;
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

namespace {

HANDLE OpenSource(const char* source)
{
    return CreateFileA(source, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

}  // namespace

int ConvertAmxFile(const char* source, HANDLE output, const AmxConvertSettings& settings, KivConvertProgress* progress)
{
    HANDLE file = OpenSource(source);
    if (file == INVALID_HANDLE_VALUE) return KIV_CONVERT_READ;
    const int result = AmxConversion(file, output, settings, progress).Run();
    CloseHandle(file);
    return result;
}

int ConvertAmxThroughBoard(const char* source, const char* clipPath, const amx::BoardApi& api, ZAR_BOARD board,
                           const AmxConvertSettings& settings, KivConvertProgress* progress)
{
    if (!api.Bound() || !board) return KIV_CONVERT_WRITE;
    HANDLE file = OpenSource(source);
    if (file == INVALID_HANDLE_VALUE) return KIV_CONVERT_READ;
    const int result = AmxConversion(file, BoardTarget{&api, board, clipPath}, settings, progress).Run();
    CloseHandle(file);
    return result;
}

void PutFieldIntoImportFrame(const amx::Planes& planes, int lines, int parity, uint8_t* frame)
{
    auto byte = [](double v) { return uint8_t(std::lround(std::clamp(v, 0.0, 255.0))); };
    const size_t rowBytes = size_t(amx::kWidth) * 4;
    for (int k = 0; k < lines && k < planes.lines; ++k) {
        // The frame's top line first: the library's import reads a frame
        // from its first row unless given a negative height, which the
        // request of a ZarDcOpen handle has no word for.
        uint8_t* row = frame + size_t(2 * k + parity) * rowBytes;
        const double* y = &planes.y[size_t(k) * amx::kWidth];
        const double* cb = &planes.cb[size_t(k) * amx::kWidth / 2];
        const double* cr = &planes.cr[size_t(k) * amx::kWidth / 2];
        for (int pair = 0; pair < amx::kWidth / 2; ++pair) {
            uint8_t* p = row + size_t(pair) * 8;
            const uint8_t u = byte(cb[pair]), v = byte(cr[pair]);
            p[0] = u;
            p[1] = byte(y[2 * pair]);
            p[2] = v;
            p[3] = 255;
            p[4] = u;
            p[5] = byte(y[2 * pair + 1]);
            p[6] = v;
            p[7] = 255;
        }
    }
}

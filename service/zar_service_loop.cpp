// The service's start-up (the image library, the HD libraries, boards 0 to
// 9 with their driver connections, the still-image types and SDTI flags,
// the media-file suffixes), the per-board overlapped request loop with its
// dispatch, the clean-up, and the table of still-image types.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "include/zarsvc_msg.h"
#include "outside/pixosys/pixosys_io.h"
#include "platform/user/user.h"
#include "platform/win32/dbt.h"
#include "service/hd/hd_engine.h"
#include "service/zar_service.h"

namespace zarsvc {

const ImageType kImageTypes[kTypeCount] = {
    {".TGA", 3, 0x746DC6, 0x1746DC6, {1049778, 1399698}, {1244178, 1658898}, 0, {6220818, 8294418}, {2764818, 3686418}},
    {".BMP", 3, 0x746DC6, 0, {1049814, 1399746}, {1244214, 1658946}, 0, {6220854, 8294466}, {2764854, 3686466}},
    {".IFF", 3, 0, 0x1746DC6, {1049808, 1049808}, {1244208, 1244208}, 0, {6220848, 6220848}, {2764848, 2764848}},
    {".PIC", 3, 0x746DC6, 0x1746DC6, {1049868, 1399792}, {1244268, 1658992}, 1, {6220908, 8294512}, {2764908, 3686512}},
    {".RAS", 1, 0x746DC6, 0, {1049792, 1399712}, {1244192, 1658912}, 0, {6220832, 8294432}, {2764832, 3686432}},
    {".RLA", 3, 0x746DC6, 0x1746DC6, {1064108, 1417916}, {1261208, 1680356}, 0, {6280940, 8310784}, {0, 0}},
    {".SGI", 3, 0x746DC6, 0x1746DC6, {1050272, 1400192}, {1244672, 1659392}, 0, {6221312, 8294912}, {2765312, 3686912}},
    {".TIF", 3, 0x746DC6, 0x3746DC6, {1050250, 1400184}, {1244690, 1659424}, 0, {6221586, 8295200}, {0, 0}},
    {".VPB", 3, 0, 0, {735914, 735914}, {871874, 871874}, 0, {4352876, 4352876}, {0, 0}},
    {".YUV", 0, 0, 0, {699840, 699840}, {829440, 829440}, 0, {4147200, 4147200}, {1843200, 1843200}},
    {".RAW", 0, 0, 0, {699840, 699840}, {829440, 829440}, 0, {699840, 699840}, {699840, 699840}},
};

namespace {

constexpr uint32_t kWaitHint = 20000;
constexpr uint32_t kIoOptionHd = 0x20000000;
constexpr uint32_t kRawSize625 = 829440;
// Four bytes a pixel of 1920 x 1080 and a quarter more for headers and
// per-line run codes.
constexpr size_t kMeasureCapacity = size_t(1920) * 1080 * 5;
constexpr char kParametersKey[] = "System\\CurrentControlSet\\Services\\ZARFSKD\\Parameters";

BoardState boards[kMaxBoards];
// Guards each board's stop handle: a console break signals it from another
// thread while a loop's cleanup may be closing it.
std::mutex stopLock;
SharedState shared;

// One record a drive letter, never changed: a posted broadcast is read when
// its receiver gets to it, after later ones may have been posted, and one
// record shared by all of them would by then name another letter (a
// letter's removal read as the new letter's).
struct VolumeRecords {
    DEV_BROADCAST_VOLUME letter[26];
    VolumeRecords()
    {
        for (uint32_t i = 0; i < 26; ++i)
            letter[i] = DEV_BROADCAST_VOLUME{sizeof(DEV_BROADCAST_VOLUME), DBT_DEVTYP_VOLUME, 0, 1u << i, 0};
    }
};
const VolumeRecords volumeRecords;

// One control request; without an OVERLAPPED it waits for the result.
bool SendDriverControl(HANDLE handle, uint32_t code, const void* in, uint32_t inLength, void* out,
                       uint32_t outLength, OVERLAPPED* overlapped)
{
    DWORD returned = 0;
    if (overlapped) {
        const BOOL ok = DeviceIoControl(handle, code, const_cast<void*>(in), inLength, out, outLength, &returned,
                                        overlapped);
        return ok || GetLastError() == ERROR_IO_PENDING;
    }
    OVERLAPPED own{};
    own.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!own.hEvent) return false;
    BOOL ok = DeviceIoControl(handle, code, const_cast<void*>(in), inLength, out, outLength, &returned, &own);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(handle, &own, &returned, TRUE);
    CloseHandle(own.hEvent);
    return ok != FALSE;
}

void Report() { ReportStatus(SERVICE_START_PENDING, 0, 0, kWaitHint); }

WorkerResult Fail(uint32_t index, uint32_t event, uint32_t code)
{
    ReportServiceEvent(EVENTLOG_ERROR_TYPE, event);
    CleanupDevice(index);
    return {kServiceSpecificError, code};
}

// A REG_SZ of at most 64 bytes, terminated whatever the value held.
void ReadSuffix(HKEY key, const char* name, const char* fallback, std::string* out)
{
    char text[65] = {};
    std::strncpy(text, fallback, sizeof text - 1);
    DWORD type = 0, size = 64;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) != ERROR_SUCCESS ||
        type != REG_SZ) {
        std::memset(text, 0, sizeof text);
        std::strncpy(text, fallback, sizeof text - 1);
    }
    text[64] = 0;
    *out = text;
}

// An export of the DVCPro HD library, as the type it has.
SharedState::DvcProCall Entry(HMODULE module, const char* name)
{
    SharedState::DvcProCall call = nullptr;
    FARPROC proc = GetProcAddress(module, name);
    static_assert(sizeof call == sizeof proc);
    std::memcpy(&call, &proc, sizeof call);
    return call;
}

void FreeListReference()
{
    std::lock_guard<std::mutex> g(shared.lock);
    if (shared.listReferences > 0 && --shared.listReferences == 0) {
        delete shared.list;
        shared.list = nullptr;
    }
}

}  // namespace

BoardState& Board(uint32_t index) { return boards[index]; }
SharedState& Shared() { return shared; }

ZAR_FILE_SYSTEM_PREFS PrefsSnapshot()
{
    std::lock_guard<std::mutex> g(shared.lock);
    return shared.prefs;
}

void FillTypeList(TypeList* list, uint32_t standard)
{
    std::memset(list, 0, sizeof *list);
    list->count = kTypeCount;
    const bool is525 = standard == 525;
    for (uint32_t i = 0; i < kTypeCount; ++i) {
        const ImageType& row = kImageTypes[i];
        ZARFS_FILE_TYPE& t = list->types[i];
        t.Value = i + 1;
        t.Presentation = 2;
        for (int k = 0; k < 3; ++k) t.Extension[k] = char16_t(row.extension[1 + k]);
        const uint32_t* sd = is525 ? row.sd486 : row.sd576;
        t.FrameSize = sd[0];
        t.FrameSizeAlpha = sd[1];
        t.DotBeforeNumber = row.formatFlag;
        t.FrameSizeSdti = row.hd1080[0];
        t.FrameSizeSdtiAlpha = row.hd1080[1];
        t.FrameSizeSdtiHigh = row.hd720[0];
        t.FrameSizeSdtiHighAlpha = row.hd720[1];
    }
    if (!is525) {
        ZARFS_FILE_TYPE& raw = list->types[kTypeRaw - 1];
        raw.FrameSizeSdti = raw.FrameSizeSdtiAlpha = kRawSize625;
        raw.FrameSizeSdtiHigh = raw.FrameSizeSdtiHighAlpha = kRawSize625;
    }
}

int ComputeFileSizes(const ZAR_FILE_SYSTEM_PREFS& prefs, uint32_t lines, TypeList* list)
{
    // A crop that leaves no picture is refused: the driver keeps its sizes.
    if (uint64_t(prefs.HCrop) * 2 >= 720 || uint64_t(prefs.VCrop) * 2 >= lines) return -1;
    const int hCrop = int(prefs.HCrop), vCrop = int(prefs.VCrop);
    struct Blank {
        int width, height;
        pixosys::Image* image;
    } blanks[3] = {{720 - 2 * hCrop, int(lines) - 2 * vCrop, nullptr},
                   {1920 - 2 * hCrop, 1080 - 2 * vCrop, nullptr},
                   {1280 - 2 * hCrop, 720 - 2 * vCrop, nullptr}};
    bool made = true;
    for (Blank& b : blanks) {
        const uintptr_t tags[] = {pixosys::TAG_WIDTH, uintptr_t(b.width), pixosys::TAG_HEIGHT, uintptr_t(b.height),
                                  pixosys::TAG_CHANNEL, uintptr_t(pixosys::Layout::Bgra8), pixosys::TAG_END};
        b.image = b.width > 0 && b.height > 0 ? pixosys::NewImage(tags) : nullptr;
        made = made && b.image;
    }
    // Room for any format's file of the largest picture: a fixed-length RLA
    // with matte of 1920 x 1080 (8,372,900 bytes) outgrows the table's
    // 8,310,784, so the table cannot bound the measure.
    pixosys::MemIOBuffer* buffer = made ? pixosys::CreateMemIOBuffer(kMeasureCapacity) : nullptr;
    auto release = [&] {
        for (Blank& b : blanks)
            if (b.image) b.image->Release();
        if (buffer) pixosys::DestroyMemIOBuffer(buffer);
    };
    if (!buffer) {
        release();
        return -1;
    }
    pixosys::TagList tagList(0x10000000, 1, 0);
    pixosys::PixolibImageIO io(tagList);
    // The length of the file one format writes; 0 when it writes none.
    auto measure = [&](const ImageType& row, pixosys::Image* image, double alpha) -> uint32_t {
        buffer->length = 0;
        if (!io.SetFormat(buffer, row.extension)) return 0;
        if (row.flags & 2) io.SetFormatOption(row.extraOption, 0.0);
        io.SetFormatOption(row.alphaOption, alpha);
        return io.WriteImage(image) ? uint32_t(buffer->length) : 0;
    };
    for (uint32_t i = 0; i < list->count && i < kTypeCount; ++i) {
        ZARFS_FILE_TYPE& t = list->types[i];
        const ImageType& row = kImageTypes[t.Value >= 1 && t.Value <= kTypeCount ? t.Value - 1 : i];
        if (t.Value >= kTypeYuv) {
            const uint32_t size = lines == 486 ? row.sd486[0] : row.sd576[0];
            t.FrameSize = t.FrameSizeAlpha = size;
            continue;
        }
        uint32_t* fields[3][2] = {{&t.FrameSize, &t.FrameSizeAlpha},
                                  {&t.FrameSizeSdti, &t.FrameSizeSdtiAlpha},
                                  {&t.FrameSizeSdtiHigh, &t.FrameSizeSdtiHighAlpha}};
        for (int k = 0; k < 3; ++k) {
            // A format the table gives no 720-line size stays without one.
            if (k == 2 && row.hd720[0] == 0) {
                *fields[k][0] = *fields[k][1] = 0;
                continue;
            }
            *fields[k][0] = measure(row, blanks[k].image, 0.0);
            *fields[k][1] = (row.flags & 1) ? measure(row, blanks[k].image, 1.0) : *fields[k][0];
        }
    }
    release();
    return 0;
}

std::string MakeMediaFileName(const std::string& name, bool hd, const std::string& hdSuffix,
                              const std::string& sdSuffix)
{
    const size_t length = name.size();
    if (length <= 4) return name;
    std::string base = name;
    size_t cut = length - 4;
    // Only the two characters before the extension are taken as a suffix.
    if (length >= 7 && name[length - 7] == '_') {
        const std::string suffix = name.substr(length - 6, 2);
        if ((!hdSuffix.empty() && suffix == hdSuffix) || (!sdSuffix.empty() && suffix == sdSuffix)) cut = length - 7;
    }
    base.resize(cut);
    return base + "_" + (hd ? hdSuffix : sdSuffix) + ".kiv";
}

void BroadcastDrive(uint32_t event, char letter)
{
    if (letter < 'A' || letter > 'Z') return;
    const DEV_BROADCAST_VOLUME* record = &volumeRecords.letter[letter - 'A'];
    PostMessageA(HWND_BROADCAST, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(record));
}

WorkerResult InitializeService()
{
    for (BoardState& b : boards) b.setup = 0;
    if (!pixosys::InitPixolib(&shared.imageLibraryState)) {
        ReportServiceEvent(EVENTLOG_ERROR_TYPE, ZARSVC_MSG_IMAGE_LIBRARY_INIT_FAILED);
        CleanupDevice(0);
        return {kServiceSpecificError, 2};
    }
    shared.imageLibrary = true;
    bool encoderLoads = false;
    if (HMODULE encoder = LoadLibraryA("hdc_enc.dll")) {
        FreeLibrary(encoder);
        encoderLoads = true;
    }
    // The HD engine binds its codec libraries from the program's folder. The
    // codec counts as usable only when that binding succeeded too: without
    // it HD frames get the "not available" placard, not an unpainted picture.
    char program[MAX_PATH] = {};
    const bool bound = GetModuleFileNameA(nullptr, program, sizeof program - 1) > 0 && hd::BindHdCodec(program) != 0;
    shared.hdCodec = encoderLoads && bound;
    if (HMODULE dvc = LoadLibraryA("DVCProHD.DLL")) {
        shared.dvcCompress = Entry(dvc, "DVCProHD_Compress");
        shared.dvcDecompress = Entry(dvc, "DVCProHD_Decompress");
        shared.dvcProHd = shared.dvcCompress && shared.dvcDecompress;
    }
    boards[0].setup |= kSetupImageLibrary;
    pixosys::SetPrefDouble(0x20000003, 1.0);
    pixosys::SetPrefDouble(0x20000004, 1.0);
    Report();
    bool anyOpened = false, anyHdOption = false;
    for (uint32_t index = 0; index < kMaxBoards; ++index) {
        BoardState& b = boards[index];
        if (ZarDcOpenEx(index, &b.handle) != 0) {
            b.handle = nullptr;
            continue;
        }
        b.setup |= kSetupBoardOpen;
        anyOpened = true;
        Report();
        {
            std::lock_guard<std::mutex> hold(stopLock);
            b.stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        }
        if (!b.stop) return Fail(index, ZARSVC_MSG_STOP_EVENT_FAILED, 1);
        Report();
        ZAR_VERSION_INFO_EX version{};
        if (ZarDcGetVersionInfo(b.handle, &version) != 0) return Fail(index, ZARSVC_MSG_VERSION_INFO_FAILED, 5);
        b.standard = version.Standard;
        b.lines = b.standard == 525 ? 486 : 576;
        Report();
        char device[] = "\\\\.\\ZarFsDevice0";
        device[sizeof device - 2] = char('0' + index);
        b.driver = CreateFileA(device, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                               DWORD(FILE_FLAG_OVERLAPPED) | DWORD(FILE_ATTRIBUTE_NORMAL), nullptr);
        if (b.driver == INVALID_HANDLE_VALUE) {
            b.driver = nullptr;
            return Fail(index, ZARSVC_MSG_FS_DRIVER_OPEN_FAILED, 6);
        }
        Report();
        TypeList list;
        bool first = false, allocated;
        {
            std::lock_guard<std::mutex> g(shared.lock);
            if (!shared.list) shared.list = new (std::nothrow) TypeList{};
            allocated = shared.list != nullptr;
            if (allocated) first = shared.listReferences++ == 0;
        }
        if (!allocated) return Fail(index, ZARSVC_MSG_OUT_OF_MEMORY, 10);
        b.setup |= kSetupListReference;
        FillTypeList(&list, b.standard);
        ZAR_FILE_SYSTEM_PREFS prefs{};
        if (!SendDriverControl(b.driver, IOCTL_ZARFS_GET_PREFERENCES, nullptr, 0, &prefs, sizeof prefs, nullptr))
            return Fail(index, ZARSVC_MSG_PREFS_READ_FAILED, 11);
        if (ComputeFileSizes(prefs, b.lines, &list) != 0) return Fail(index, ZARSVC_MSG_FILE_SIZES_FAILED, 12);
        {
            std::lock_guard<std::mutex> g(shared.lock);
            shared.prefs = prefs;
            // The shared list keeps its 11 records for the preference answers.
            if (first) *shared.list = list;
        }
        // The driver keeps one list of types for all its devices: later
        // boards only connect their channels.
        if (!first) list.count = 0;
        if (!SendDriverControl(b.driver, IOCTL_ZARFS_REGISTER_FILE_TYPES, &list, sizeof list, nullptr, 0, nullptr))
            return Fail(index, ZARSVC_MSG_FILE_TYPES_REGISTER_FAILED, 7);
        b.setup |= kSetupTypesRegistered;
        {
            std::lock_guard<std::mutex> g(shared.lock);
            ++shared.registeredBoards;
        }
        const bool hdOption = (version.Capabilities & kIoOptionHd) != 0;
        uint32_t sdti = 0;
        if (shared.hdCodec && hdOption) sdti |= 1;
        if (shared.dvcProHd && hdOption) sdti |= 2;
        if (b.standard != 525) sdti |= 4;
        if (!SendDriverControl(b.driver, IOCTL_ZARFS_REGISTER_SDTI_FLAGS, &sdti, sizeof sdti, nullptr, 0, nullptr))
            return Fail(index, ZARSVC_MSG_SDTI_FLAGS_REGISTER_FAILED, 7);
        BroadcastDrive(DBT_DEVICEARRIVAL, char(prefs.DriveLetter));
        anyHdOption = anyHdOption || hdOption;
        Report();
    }
    if (!anyOpened) {
        ReportServiceEvent(EVENTLOG_ERROR_TYPE, ZARSVC_MSG_DLL_INIT_FAILED);
        return {kServiceSpecificError, 3};
    }
    if (!anyHdOption) shared.hdCodec = shared.dvcProHd = false;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        std::string sd, hd;
        ReadSuffix(key, "SDAppendName", "SD", &sd);
        ReadSuffix(key, "HDAppendName", "HD", &hd);
        RegCloseKey(key);
        std::lock_guard<std::mutex> g(shared.lock);
        shared.sdSuffix = sd;
        shared.hdSuffix = hd;
    }
    return {0, 0};
}

void CleanupDevice(uint32_t index)
{
    BoardState& b = boards[index];
    if (b.setup & kSetupTypesRegistered) {
        bool last;
        {
            std::lock_guard<std::mutex> g(shared.lock);
            last = shared.registeredBoards > 0 && --shared.registeredBoards == 0;
        }
        // One list serves every board: it goes with the last of them.
        if (last) SendDriverControl(b.driver, IOCTL_ZARFS_UNREGISTER_FILE_TYPES, nullptr, 0, nullptr, 0, nullptr);
        b.setup &= ~kSetupTypesRegistered;
    }
    if (b.setup & kSetupListReference) {
        FreeListReference();
        b.setup &= ~kSetupListReference;
    }
    if (b.setup & kSetupBoardOpen) {
        ZarDcClose(b.handle);
        b.handle = nullptr;
        b.setup &= ~kSetupBoardOpen;
    }
    // The image library serves every loop: CleanupProcess ends it.
    {
        std::lock_guard<std::mutex> hold(stopLock);
        if (b.stop) CloseHandle(b.stop);
        b.stop = nullptr;
    }
    if (b.driver) CloseHandle(b.driver);
    b.driver = nullptr;
}

void CleanupProcess()
{
    if (boards[0].setup & kSetupImageLibrary) {
        pixosys::CleanupPixolib();
        boards[0].setup &= ~kSetupImageLibrary;
    }
    shared.imageLibrary = false;
}

void SignalStop(uint32_t index)
{
    std::lock_guard<std::mutex> hold(stopLock);
    if (boards[index].stop) SetEvent(boards[index].stop);
}

bool SendResponse(uint32_t index, const void* response, uint32_t responseBytes, const void* data,
                  uint32_t dataBytes)
{
    return SendDriverControl(boards[index].driver, IOCTL_ZARFS_SEND_SERVICE_RESPONSE, response, responseBytes,
                             const_cast<void*>(data), dataBytes, nullptr);
}

namespace {

// The driver still holds a request whose status block and event are the
// loop's own: it is cancelled and waited for before the loop lets go of
// them, else its completion would later write into a stack long gone and
// set a closed (or reused) event.
void AbandonPendingRequest(HANDLE driver, OVERLAPPED* overlapped)
{
    CancelIo(driver);
    DWORD returned = 0;
    GetOverlappedResult(driver, overlapped, &returned, TRUE);
}

void Dispatch(uint32_t index)
{
    BoardState& b = boards[index];
    const uint8_t* payload = b.request.Payload;
    uint32_t w[6];
    std::memcpy(w, payload, sizeof w);
    std::memset(&b.response, 0, sizeof b.response);
    b.response.Kind = b.request.Kind;
    switch (b.request.Kind) {
    case ZARFS_SREQ_OPEN: HandleOpen(index, payload); break;
    case ZARFS_SREQ_CLEANUP: HandleCleanup(index, w[0], w[1], w[2]); break;
    case ZARFS_SREQ_CLOSE: HandleClose(index, w[0]); break;
    case ZARFS_SREQ_READ: HandleRead(index, w[0], w[1], w[2], w[3], w[4], w[5]); break;
    case ZARFS_SREQ_WRITE: HandleWrite(index, w[0], w[1], w[2], w[3], w[4], w[5]); break;
    case ZARFS_SREQ_UPDATE_PREFERENCES: HandleUpdatePreferences(index, payload); break;
    case ZARFS_SREQ_GET_AVAILABLE_SPACE: HandleAvailableSpace(index, payload); break;
    case ZARFS_SREQ_CREATE_MEDIA_FILE: HandleCreateMediaFile(index, payload); break;
    default: break;  // not answered
    }
}

}  // namespace

WorkerResult RunRequestLoop(uint32_t index)
{
    BoardState& b = boards[index];
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!overlapped.hEvent) return {kServiceSpecificError, 8};
    WorkerResult result{0, 0};
    for (;;) {
        std::memset(&b.request, 0, sizeof b.request);
        if (!SendDriverControl(b.driver, IOCTL_ZARFS_SEND_SERVICE_REQUEST, nullptr, 0, &b.request, sizeof b.request,
                               &overlapped)) {
            result = {kServiceSpecificError, 9};
            break;
        }
        HANDLE both[2] = {b.stop, overlapped.hEvent};
        const DWORD waited = WaitForMultipleObjects(2, both, FALSE, INFINITE);
        if (waited == WAIT_OBJECT_0) {
            ResetEvent(b.stop);
            AbandonPendingRequest(b.driver, &overlapped);
            break;
        }
        if (waited != WAIT_OBJECT_0 + 1) {
            // A request stays pending: issuing another would give it up.
            result = {kServiceSpecificError, 9};
            AbandonPendingRequest(b.driver, &overlapped);
            break;
        }
        ResetEvent(overlapped.hEvent);
        DWORD returned = 0;
        if (!GetOverlappedResult(b.driver, &overlapped, &returned, FALSE)) {
            // The driver gave the request back unfilled (cancelled or torn down).
            if (GetLastError() == ERROR_OPERATION_ABORTED || returned == 0) {
                result = {kServiceSpecificError, 9};
                break;
            }
        }
        Dispatch(index);
    }
    CleanupDevice(index);
    CloseHandle(overlapped.hEvent);
    return result;
}

}  // namespace zarsvc

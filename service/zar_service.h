// ZarService: the file-system service that serves still-image files on the
// media drive from clip frames. Its shell (command line, service manager,
// status reports, event source), its start-up and per-board request loops,
// the open-file contexts, frame export and frame import. One header for the
// service's modules; tests host the same code in their own process.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "include/zardll.h"
#include "include/zarfs.h"
#include "include/zarply.h"
#include "platform/win32/eventsource.h"
#include "platform/win32/win32.h"

namespace zarsvc {

constexpr uint32_t kMaxBoards = 10;
constexpr uint32_t kTypeCount = 11;
constexpr uint32_t kTypeRaw = 11, kTypeYuv = 10;
constexpr uint32_t kSpecificSuccess = 0;
constexpr uint32_t kServiceSpecificError = 1066;  // ERROR_SERVICE_SPECIFIC_ERROR

struct WorkerResult {
    uint32_t win32 = 0;
    uint32_t specific = 0;
    bool operator==(const WorkerResult& o) const { return win32 == o.win32 && specific == o.specific; }
};

// One row of the still-image type table.
struct ImageType {
    char extension[8];
    uint32_t flags;        // bit 0 a variant with alpha; bit 1 extra option 0.0 before writing
    uint32_t alphaOption;
    uint32_t extraOption;
    uint32_t sd486[2];     // without alpha, with alpha
    uint32_t sd576[2];
    uint32_t formatFlag;
    uint32_t hd1080[2];
    uint32_t hd720[2];
};
extern const ImageType kImageTypes[kTypeCount];

// The list the driver registers: a count and 11 records.
struct TypeList {
    uint32_t count;
    ZARFS_FILE_TYPE types[kTypeCount];
};
static_assert(sizeof(TypeList) == 488);

// Setup flags of a board index.
enum : uint32_t {
    kSetupTypesRegistered = 1,
    kSetupBoardOpen = 2,
    kSetupImageLibrary = 4,
    kSetupListReference = 8,
};

struct BoardState {
    ZAR_BOARD handle = nullptr;
    uint32_t setup = 0;
    HANDLE stop = nullptr;
    HANDLE driver = nullptr;
    uint32_t standard = 525;
    uint32_t lines = 486;
    ZARFS_SERVICE_REQUEST request{};
    ZARFS_SERVICE_RESPONSE response{};
};

// What every board shares: preferences, the type list, suffixes and the
// codec flags. Preferences and list are replaced under the lock; a request
// works on one snapshot of them.
struct SharedState {
    std::mutex lock;
    ZAR_FILE_SYSTEM_PREFS prefs{};
    TypeList* list = nullptr;
    uint32_t listReferences = 0;
    uint32_t registeredBoards = 0;  // boards whose types are registered
    std::string hdSuffix, sdSuffix;
    bool hdCodec = false;
    bool dvcProHd = false;
    using DvcProCall = int(__attribute__((stdcall)) *)(int, int, int, const void*, void*, uint32_t*);
    DvcProCall dvcCompress = nullptr;
    DvcProCall dvcDecompress = nullptr;
    uint32_t imageLibraryState = 0;
    bool imageLibrary = false;
};

BoardState& Board(uint32_t index);
SharedState& Shared();
// A copy of the preferences as they stand now.
ZAR_FILE_SYSTEM_PREFS PrefsSnapshot();

// ---- shell ----
int ServiceProgramMain(int argc, char** argv);
void InstallService();
void RemoveService();
void DebugService();
WorkerResult RunServiceWorker();
void StopAllDevices();
bool AddEventSource();
void ReportServiceEvent(uint16_t type, uint32_t identifier);
// Status reports in console mode go to standard output.
bool ReportStatus(uint32_t state, uint32_t win32ExitCode, uint32_t serviceExitCode, uint32_t waitHint);
// Console mode; 'quiet' keeps its status reports off standard output (a
// program that hosts the service's loops itself).
bool InitServiceContext(bool console, bool quiet = false);
// The seconds RemoveService waits for a stop before "stop failed".
constexpr uint32_t kRemoveStopSeconds = 60;

// ---- start-up and the request loop ----
WorkerResult InitializeService();
void CleanupDevice(uint32_t index);
// Ends what start-up made for the process once no loop runs.
void CleanupProcess();
WorkerResult RunRequestLoop(uint32_t index);
void SignalStop(uint32_t index);
// The driver's answer to one request; false when the driver refused it.
bool SendResponse(uint32_t index, const void* response, uint32_t responseBytes, const void* data,
                  uint32_t dataBytes);
int ComputeFileSizes(const ZAR_FILE_SYSTEM_PREFS& prefs, uint32_t lines, TypeList* list);
void FillTypeList(TypeList* list, uint32_t standard);
std::string MakeMediaFileName(const std::string& name, bool hd, const std::string& hdSuffix,
                              const std::string& sdSuffix);
void BroadcastDrive(uint32_t event, char letter);

// ---- file contexts (open, close) ----
struct FileContext;
FileContext* CreateFileContext(uint32_t boardIndex, const char16_t* path);
bool FindFileContext(uint32_t id, FileContext** context);
bool EraseFileContext(uint32_t id);
// "" when the proxy would be the clip itself.
std::u16string MakeProxyClipName(const std::u16string& path, const std::string& sdSuffix, const std::string& hdSuffix);
void HandleOpen(uint32_t index, const uint8_t* payload);
void HandleClose(uint32_t index, uint32_t fileId);

// ---- export and import ----
void HandleRead(uint32_t index, uint32_t fileId, uint32_t typeId, uint32_t offsetLow, uint32_t offsetHigh,
                uint32_t length, uint32_t frame);
void HandleWrite(uint32_t index, uint32_t fileId, uint32_t typeId, uint32_t offsetLow, uint32_t offsetHigh,
                 uint32_t length, uint32_t frame);
void HandleCleanup(uint32_t index, uint32_t fileId, uint32_t typeId, uint32_t frame);
void HandleUpdatePreferences(uint32_t index, const uint8_t* payload);
void HandleAvailableSpace(uint32_t index, const uint8_t* payload);
void HandleCreateMediaFile(uint32_t index, const uint8_t* payload);

// The bytes a write at 'offset' may put into a buffer of 'capacity' (after
// its growth failed, what fits); -1 when the end does not fit 32 bits.
int64_t AcceptedWriteLength(uint64_t offset, uint32_t length, uint64_t capacity, bool growthFailed);

}  // namespace zarsvc

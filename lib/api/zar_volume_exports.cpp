// The volume, file, clip-access and board-mode exports: media files and
// volumes asked through the board's file-system device, the same questions
// of clips on ordinary volumes answered from the clip files (through the
// play engine's services), the file system's preferences and lock, the
// board's 24 fps mode and HD proxy names, and the one-frame JPEG capture.
// The frame has looked the board handle up, and tested the record of the
// rows that name one, before a body runs.

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "include/zardll.h"
#include "include/zarfs.h"
#include "include/zario.h"
#include "include/zarkd.h"
#include "zar_engine.h"
#include "zar_export_frame.h"
#include "zar_caller_text.h"
#include "zar_option.h"
#include "zar_software_import.h"

namespace {

// The board lacks the 24 fps (and HD proxy) capability.
constexpr int32_t kNo24FpsCapability = -41;
constexpr char kFileSystemParametersKey[] = "System\\CurrentControlSet\\Services\\ZARFSKD\\Parameters";
constexpr char kHdProxyValue[] = "HDAppendName";
constexpr char kSdProxyValue[] = "SDAppendName";
constexpr DWORD kProxyNameBytes = 64;
constexpr UINT_PTR kLongestPathText = 32768;
constexpr uint32_t kAppInfoBytes = 256;
// Uncompressed fields, and the bytes a second a sector a field stands for.
constexpr uint32_t kUncompressedSectors525 = 684;
constexpr uint32_t kUncompressedSectors625 = 810;
constexpr uint32_t kRatePerSector525 = 30720;
constexpr uint32_t kRatePerSector625 = 25600;
constexpr uint32_t kUncompressedRate = 0xFFFFFFFF;
constexpr uint64_t kSector = 512;

ZAR_BOARD_SHARED& Shared(const ExportCall& call) { return *call.connection->m_pShared; }

bool FileSystemRequest(const ExportCall& call, uint32_t code, const void* in, DWORD inLength, void* out,
                       DWORD outLength)
{
    DWORD returned = 0;
    return SendDeviceRequest(call.connection->m_hFileSystem, code, const_cast<void*>(in), inLength, out, outLength,
                             &returned, nullptr) != FALSE;
}

bool ReadText(const void* text, std::string* out) { return ReadCallerText(text, kLongestPathText, out); }

bool Has24FpsCapability(const ExportCall& call) { return (Shared(call).Capabilities & ZAR_CAP_24FPS) != 0; }

// ---- Paths ----

bool FullPath(const char* path, std::string* full)
{
    char buffer[MAX_PATH];
    const DWORD n = GetFullPathNameA(path, sizeof buffer, buffer, nullptr);
    if (n == 0 || n >= sizeof buffer) return false;
    full->assign(buffer, n);
    return true;
}

// A path on the board's media drive: its drive letter, or for a path
// without one the current directory's, is the board's.
bool OnMediaDrive(const ExportCall& call, const std::string& path)
{
    char drive = 0;
    if (path.size() >= 2 && path[1] == ':') {
        drive = path[0];
    } else {
        char current[MAX_PATH] = {};
        if (GetCurrentDirectoryA(sizeof current, current)) drive = current[0];
    }
    return drive && std::toupper(uint8_t(drive)) == std::toupper(uint8_t(Shared(call).MediaDriveLetter));
}

// The ANSI path in the ANSI code page as a wide string; empty when it does not convert.
std::u16string Wide(const std::string& text)
{
    std::u16string wide(text.size() + 1, u'\0');
    const int n = MultiByteToWideChar(0, 0, text.c_str(), int(text.size()), reinterpret_cast<LPWSTR>(wide.data()),
                                      int(wide.size()));
    wide.resize(n > 0 ? size_t(n) : 0);
    return wide;
}

struct ClipPath {
    std::string full;
    std::u16string wide;
    bool onMediaDrive = false;
};

// The caller's path made absolute and wide: -2 for text that cannot be
// read, -1 when it cannot be resolved.
int32_t Resolve(const ExportCall& call, const void* path, ClipPath* clip)
{
    std::string given;
    if (!ReadText(path, &given)) return ZAR_E_BAD_ARGUMENT;
    if (!FullPath(given.c_str(), &clip->full)) return ZAR_E_DRIVER;
    clip->wide = Wide(clip->full);
    if (clip->wide.empty()) return ZAR_E_DRIVER;
    clip->onMediaDrive = OnMediaDrive(call, clip->full);
    return ZAR_OK;
}

// ---- Volume space ----

uint32_t SectorsPerField(uint32_t rate, bool is625)
{
    if (rate == kUncompressedRate) return is625 ? kUncompressedSectors625 : kUncompressedSectors525;
    return rate / (is625 ? kRatePerSector625 : kRatePerSector525);
}

uint32_t WithOverhead(uint32_t sectors, uint32_t percent)
{
    return uint32_t(uint64_t(sectors) * (100 + uint64_t(percent)) / 100);
}

void Put64(uint32_t* words, uint64_t value)
{
    words[0] = uint32_t(value);
    words[1] = uint32_t(value >> 32);
}

int32_t MediaVolumeSpace(const ExportCall& call, const std::string& path, const uint32_t overhead[2], uint32_t* out)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return ZAR_E_DRIVER;
    ZAR_VOLUME_SPACE_INFO space{};
    space.Handle = uint32_t(uintptr_t(file));
    space.VideoBlocksPerField = overhead[0];
    space.AlphaBlocksPerField = overhead[1];
    const bool answered =
        FileSystemRequest(call, IOCTL_ZARFS_GET_VOLUME_SPACE_INFO, &space, sizeof space, &space, sizeof space);
    CloseHandle(file);
    if (!answered) return ZAR_E_DRIVER;
    out[0] = space.Frames;
    Put64(out + 1, (uint64_t(space.FreeBlocks[1]) << 32 | space.FreeBlocks[0]) * kSector);
    Put64(out + 3, (uint64_t(space.TotalBlocks[1]) << 32 | space.TotalBlocks[0]) * kSector);
    return ZAR_OK;
}

int32_t OrdinaryVolumeSpace(const std::string& path, const uint32_t overhead[2], uint32_t* out)
{
    // Frames are counted against the larger stream; when neither comes to
    // a sector a field there is nothing to count with.
    const uint32_t larger = std::max(overhead[0], overhead[1]);
    if (larger == 0) return ZAR_E_BAD_ARGUMENT;
    std::string folder = path;
    if (path.size() >= 3 && path[1] == ':') {
        folder = path.substr(0, 3);
    } else {
        const size_t slash = path.find_last_of('\\');
        if (slash != std::string::npos) folder = path.substr(0, slash + 1);
    }
    ULARGE_INTEGER available{}, total{};
    if (!GetDiskFreeSpaceExA(folder.c_str(), &available, &total, nullptr)) return ZAR_E_DRIVER;
    const uint64_t frames = available.QuadPart / kSector / larger / 2;
    out[0] = uint32_t(std::min<uint64_t>(frames, 0xFFFFFFFF));
    Put64(out + 1, available.QuadPart);
    Put64(out + 3, total.QuadPart);
    return ZAR_OK;
}

// The board's file-system state kept in the shared record: the media drive's letter.
void RefreshFileSystemState(const ExportCall& call)
{
    ZAR_FILE_SYSTEM_PREFS prefs{};
    if (FileSystemRequest(call, IOCTL_ZARFS_GET_PREFERENCES, nullptr, 0, &prefs, sizeof prefs))
        Shared(call).MediaDriveLetter = prefs.DriveLetter ? char(prefs.DriveLetter) : 'P';
}

// One proxy name into the caller's 64 bytes: the value's text, cut to fit
// with its end, or the default when the value cannot be read.
void ReadProxyName(HKEY key, const char* value, const char* fallback, char* out)
{
    char text[kProxyNameBytes] = {};
    DWORD type = 0, size = sizeof text;
    const bool read = RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) ==
                          ERROR_SUCCESS &&
                      type == REG_SZ;
    if (!read) {
        std::strcpy(out, fallback);
        return;
    }
    // The names are kept without their end; a name of all 64 bytes loses its last.
    size_t length = std::min<size_t>(size, kProxyNameBytes - 1);
    length = std::find(text, text + length, '\0') - text;
    std::memcpy(out, text, length);
    out[length] = '\0';
}

}  // namespace

// ---- Volumes ----

int32_t DoZarDcQueryVolumeInfo(const ExportCall& call, void* record)
{
    if (!record || IsBadReadPtr(record, sizeof(uint32_t))) return ZAR_E_BAD_ARGUMENT;
    // The driver fills as many entries as the count says: the whole list
    // must be the caller's to write.
    const uint64_t bytes = uint64_t(*static_cast<const uint32_t*>(record)) * sizeof(ZAR_VOLUME_INFO) + 4;
    if (bytes > 0xFFFFFFFF || !zarframe::Accessible(record, size_t(bytes))) return ZAR_E_BAD_ARGUMENT;
    return FileSystemRequest(call, IOCTL_ZARFS_QUERY_VOLUME_INFO, record, DWORD(bytes), record, DWORD(bytes))
               ? ZAR_OK
               : ZAR_E_DRIVER;
}

int32_t DoZarDcQueryVolumeSpace(const ExportCall& call, void* record)
{
    uint32_t* words = static_cast<uint32_t*>(record);
    const void* path = reinterpret_cast<const void*>(uintptr_t(words[0]));
    std::string given;
    if (!path || words[1] == 0 || !ReadText(path, &given)) return ZAR_E_BAD_ARGUMENT;
    const ZAR_BOARD_SHARED& shared = Shared(call);
    const bool is625 = shared.Standard == ZAR_STANDARD_625;
    const uint32_t overhead[2] = {WithOverhead(SectorsPerField(words[1], is625), shared.OverBudget),
                                  WithOverhead(SectorsPerField(words[2], is625), shared.OverBudget)};
    std::string full;
    if (!FullPath(given.c_str(), &full)) return ZAR_E_DRIVER;
    uint32_t out[5];
    const int32_t result = OnMediaDrive(call, full) ? MediaVolumeSpace(call, full, overhead, out)
                                                    : OrdinaryVolumeSpace(full, overhead, out);
    if (result == ZAR_OK) std::memcpy(words + 3, out, sizeof out);
    return result;
}

// ---- The file system's preferences and lock ----

int32_t DoZarDcGetFileSystemPrefs(const ExportCall& call, void* record)
{
    ZAR_FILE_SYSTEM_PREFS prefs{};
    if (!FileSystemRequest(call, IOCTL_ZARFS_GET_PREFERENCES, nullptr, 0, &prefs, sizeof prefs)) return ZAR_E_DRIVER;
    std::memcpy(record, &prefs, sizeof prefs);
    return ZAR_OK;
}

int32_t DoZarDcSetFileSystemPrefs(const ExportCall& call, void* record)
{
    ZAR_FILE_SYSTEM_PREFS prefs;
    std::memcpy(&prefs, record, sizeof prefs);
    return FileSystemRequest(call, IOCTL_ZARFS_SET_PREFERENCES, &prefs, sizeof prefs, nullptr, 0) ? ZAR_OK
                                                                                                  : ZAR_E_DRIVER;
}

int32_t DoZarLockFileSystem(const ExportCall& call, uint32_t value)
{
    return FileSystemRequest(call, IOCTL_ZARFS_LOCK_FILE_SYSTEM, &value, sizeof value, nullptr, 0) ? ZAR_OK
                                                                                                  : ZAR_E_DRIVER;
}

int32_t DoZarUnlockFileSystem(const ExportCall& call)
{
    if (!FileSystemRequest(call, IOCTL_ZARFS_UNLOCK_FILE_SYSTEM, nullptr, 0, nullptr, 0)) return ZAR_E_DRIVER;
    RefreshFileSystemState(call);
    return ZAR_OK;
}

// ---- Clip files by path ----

int32_t DoZarDcGetFileInfo(const ExportCall& call, void* record, void* second)
{
    if (!second || !zarframe::Accessible(second, sizeof(ZAR_FILE_INFO))) return ZAR_E_BAD_ARGUMENT;
    ClipPath clip;
    if (int32_t resolved = Resolve(call, record, &clip); resolved != ZAR_OK) return resolved;
    ZAR_FILE_INFO info{};
    const int32_t result = clip.onMediaDrive ? ZarEngine().ReadClipEntry(*call.connection, clip.wide, &info)
                                             : ZarEngine().ReadClipInfo(clip.wide, &info);
    if (result == ZAR_OK) std::memcpy(second, &info, sizeof info);
    return result;
}

int32_t DoZarDcSetAppInfo(const ExportCall& call, void* record, void* second)
{
    if (!second || IsBadReadPtr(second, kAppInfoBytes)) return ZAR_E_BAD_ARGUMENT;
    ClipPath clip;
    if (int32_t resolved = Resolve(call, record, &clip); resolved != ZAR_OK) return resolved;
    uint8_t block[kAppInfoBytes];
    std::memcpy(block, second, sizeof block);
    return ZarEngine().WriteClipAppInfo(*call.connection, clip.wide, clip.onMediaDrive, block);
}

int32_t DoZarDcSetSDTIType(const ExportCall& call, void* record, uint32_t value, uint32_t value2)
{
    ClipPath clip;
    if (int32_t resolved = Resolve(call, record, &clip); resolved != ZAR_OK) return resolved;
    // Only a media file carries SDTI words; nothing else is changed.
    if (!clip.onMediaDrive) return ZAR_E_DRIVER;
    return ZarEngine().SetClipSdtiType(*call.connection, clip.wide, value, value2);
}

// ---- Board modes ----

int32_t DoZarSet24FpsMode(const ExportCall& call, void* record)
{
    uint32_t mode;
    std::memcpy(&mode, record, sizeof mode);
    if (!Has24FpsCapability(call)) return int32_t(mode) > 0 ? kNo24FpsCapability : ZAR_OK;
    DWORD returned = 0;
    if (!SendDeviceRequest(call.connection->m_hBoard, IOCTL_ZAR_SET_HDCAM_24FPS_MODE, &mode, sizeof mode, nullptr, 0,
                           &returned, nullptr) ||
        !SendOptionRequest(*call.connection, IOCTL_ZARIO_SET_24FPS_MODE, &mode, sizeof mode))
        return ZAR_E_DRIVER;
    Shared(call).Fps24Mode = mode;
    return ZAR_OK;
}

int32_t DoZarGet24FpsMode(const ExportCall& call, void* record)
{
    const uint32_t mode = Shared(call).Fps24Mode;
    std::memcpy(record, &mode, sizeof mode);
    return ZAR_OK;
}

int32_t DoZarSetHDProxyExtensions(const ExportCall& call, void* record, void* second)
{
    if (!Has24FpsCapability(call)) return kNo24FpsCapability;
    std::string hd, sd;
    if (!ReadText(record, &hd) || !ReadText(second, &sd)) return ZAR_E_BAD_ARGUMENT;
    HKEY key = nullptr;
    // A key that cannot be made keeps nothing: the caller must hear so.
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kFileSystemParametersKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return ZAR_E_DRIVER;
    // Each name is kept without its end.
    const bool written = RegSetValueExA(key, kSdProxyValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(sd.data()),
                                        DWORD(sd.size())) == ERROR_SUCCESS &&
                         RegSetValueExA(key, kHdProxyValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(hd.data()),
                                        DWORD(hd.size())) == ERROR_SUCCESS;
    RegCloseKey(key);
    return written ? ZAR_OK : ZAR_E_DRIVER;
}

int32_t DoZarGetHDProxyExtensions(const ExportCall& call, void* record, void* second)
{
    if (!Has24FpsCapability(call)) return kNo24FpsCapability;
    if (!record || !second || IsBadWritePtr(record, kProxyNameBytes) || IsBadWritePtr(second, kProxyNameBytes))
        return ZAR_E_BAD_ARGUMENT;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kFileSystemParametersKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return ZAR_E_DRIVER;
    ReadProxyName(key, kHdProxyValue, "HD", static_cast<char*>(record));
    ReadProxyName(key, kSdProxyValue, "SD", static_cast<char*>(second));
    RegCloseKey(key);
    return ZAR_OK;
}

int32_t DoZarGetSoftwareImportCapability(const ExportCall& call, void* record)
{
    ZAR_IMPORT_CAPABILITY capability{};
    capability.Words[0] = zarapi::FirstMjpegCodecLoads() ? 2 : 0;
    capability.Words[1] = zarapi::SoftwareImportOn(call.connection->m_board) ? 0 : 1;
    std::memcpy(record, &capability, sizeof capability);
    return ZAR_OK;
}

// ---- The JPEG capture ----

int32_t DoZarJpgCaptureData(const ExportCall& call, void* record)
{
    return ZarEngine().JpgCaptureData(*call.connection, static_cast<ZAR_JPG_CAPTURE_DATA*>(record));
}

#define ZAR_EXPAND_VOLUME ZAR_DEFINE_EXPORT
#include "zar_export_groups.h"

ZAR_EXPORT_TABLE(ZAR_EXPORT_ROW_BY_GROUP)

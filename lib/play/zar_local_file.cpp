// The clip on a media volume. Fields are placed round-robin over the
// stripe's drives, each drive's fields packed back to back from the first
// block of the clip's run; the field locations live in the body-table
// section the file system shares, so what is recorded here is what the
// file system writes back as the clip's index.

#include "zar_local_file.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "include/zardll.h"
#include "zar_connection.h"
#include "zar_empty_field.h"
#include "zar_side_file.h"
#include "zar_stale_side_file.h"

namespace {

constexpr uint32_t kSector = 512;
constexpr uint8_t kStatusPreset = 255;
constexpr size_t kNameRoom = 512;  // characters of a section name the file system returns, at least

uint32_t HandleWord(HANDLE h) { return uint32_t(reinterpret_cast<uintptr_t>(h)); }
uint32_t Address(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }
uint32_t IndexSectors(uint32_t frames) { return (frames * 8 + kSector - 1) / kSector; }

[[noreturn]] void Fail(int32_t code) { throw CZarFile::ZarFileError{code}; }

// One control code on a file of the media drive, through an open of its own.
int32_t OnClip(CBoardConnection* connection, const std::u16string& path, DWORD access, uint32_t code, void* record,
               uint32_t bytes, uint32_t outBytes)
{
    HANDLE file = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return ZAR_E_DRIVER;
    const uint32_t handle = HandleWord(file);
    std::memcpy(record, &handle, sizeof handle);
    DWORD returned = 0;
    const BOOL ok = SendDeviceRequest(connection->m_hFileSystem, code, record, bytes, outBytes ? record : nullptr,
                                      outBytes, &returned, nullptr);
    CloseHandle(file);
    return ok ? ZAR_OK : ZAR_E_DRIVER;
}

}  // namespace

CZarLocalFile::CZarLocalFile(std::u16string path, CBoardConnection* connection)
    : CZarFile(std::move(path), connection ? connection->m_board : 0), m_connection(connection)
{
    m_request.Operation = ZAR_DISK_OP_READ;
    m_request.ScsiStatus = kStatusPreset;
    if (m_connection && m_connection->m_pShared && m_connection->m_pShared->Standard == 625) m_standard = 625;
}

CZarLocalFile::~CZarLocalFile()
{
    bool onDisk = true;
    if (m_file != INVALID_HANDLE_VALUE && Writable()) onDisk = Finish();
    onDisk = CloseAll() && onDisk;
    // The recording's side file is all that restores the clip until both
    // its settled entry and its body table are on the disks: the release
    // of the body table writes the table, so only a clean finish and
    // release let it go. Otherwise it stays for the next discovery.
    if (onDisk) DeleteSideFile();
    else CloseSideFile();
}

bool CZarLocalFile::CloseAll()
{
    bool released = true;
    if (m_file != INVALID_HANDLE_VALUE && m_bodyTable) {
        ZARFS_BODY_TABLE_DEREFERENCE request{HandleWord(m_file), 0};
        released = FileSystem(IOCTL_ZARFS_DEREFERENCE_BODY_TABLE, &request, sizeof request);
    }
    for (Channel& c : m_channels) {
        if (c.nodes) UnmapViewOfFile(c.nodes);
        if (c.section) CloseHandle(c.section);
        c.nodes = nullptr;
        c.section = nullptr;
    }
    if (m_file != INVALID_HANDLE_VALUE) CloseHandle(m_file);
    m_file = INVALID_HANDLE_VALUE;
    return released;
}

bool CZarLocalFile::FileSystem(uint32_t code, void* record, uint32_t bytes, void* out, uint32_t outBytes)
{
    if (!m_connection) return false;
    DWORD returned = 0;
    return SendDeviceRequest(m_connection->m_hFileSystem, code, record, bytes, out, outBytes, &returned, nullptr) != 0;
}

bool CZarLocalFile::Disk(ZAR_DISK_REQUEST& request)
{
    if (!m_connection) return false;
    // A copy between host and board memory runs no bus command: only a
    // failure writes its status, so it starts from success.
    const bool copyOnly = request.Operation == ZAR_DISK_OP_SDRAM_WRITE || request.Operation == ZAR_DISK_OP_SDRAM_READ ||
                          request.Operation == ZAR_DISK_OP_JPEG_FIELD_WRITE;
    request.ScsiStatus = copyOnly ? 0 : kStatusPreset;
    DWORD returned = 0;
    const BOOL ok = SendDeviceRequest(m_connection->m_hBoard, IOCTL_ZAR_DISK_REQUEST, &request, sizeof request,
                                      &request, sizeof request, &returned, nullptr);
    return ok && request.ScsiStatus == 0;
}

uint32_t CZarLocalFile::Fps24Mode() const
{
    return m_connection && m_connection->m_pShared ? m_connection->m_pShared->Fps24Mode : 0;
}

void CZarLocalFile::OpenFile(DWORD access, DWORD disposition)
{
    m_file = CreateFileW(m_path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (m_file == INVALID_HANDLE_VALUE)
        Fail(disposition == CREATE_NEW && GetLastError() == ERROR_FILE_EXISTS ? int32_t(ZAR_E_CLIP_EXISTS)
                                                                                : int32_t(ZAR_E_DRIVER));
    m_accessMode = access;
}

void CZarLocalFile::FileInfo(ZARFS_GET_FILE_INFO* info)
{
    *info = {};
    info->Handle = HandleWord(m_file);
    if (!FileSystem(IOCTL_ZARFS_GET_FILE_INFO, info, sizeof *info, info, sizeof *info)) Fail(ZAR_E_DRIVER);
    if (info->Result != 0) Fail(int32_t(info->Result));
}

void CZarLocalFile::MapNodes(uint32_t channel, const char16_t* name)
{
    Channel& c = m_channels[channel];
    // The file system made the section; a name that opens nothing is a failure.
    c.section = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, name);
    if (!c.section) Fail(ZAR_E_DRIVER);
    c.nodes = static_cast<ZAR_FIELD_LOCATION*>(
        MapViewOfFile(c.section, FILE_MAP_ALL_ACCESS, 0, 0, size_t(m_fieldCount) * sizeof(ZAR_FIELD_LOCATION)));
    if (!c.nodes) Fail(ZAR_E_DRIVER);
}

int32_t CZarLocalFile::CreateFill(uint32_t sectorsPerField, uint32_t frames, uint32_t reserve, uint32_t fixedSize)
{
    return Create(0, sectorsPerField, frames, reserve, fixedSize);
}

int32_t CZarLocalFile::CreateKey(uint32_t sectorsPerField, uint32_t frames, uint32_t reserve, uint32_t fixedSize)
{
    return Create(1, sectorsPerField, frames, reserve, fixedSize);
}

int32_t CZarLocalFile::Create(uint32_t channel, uint32_t s, uint32_t frames, uint32_t reserve, uint32_t fixedSize)
{
    try {
        Channel& c = m_channels[channel];
        if (c.present || s == 0 || frames == 0 || frames > (1u << 23)) Fail(ZAR_E_DRIVER);
        if (m_file == INVALID_HANDLE_VALUE) {
            OpenFile(GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
            m_madeHere = true;
            ZARFS_GET_FILE_INFO info;
            FileInfo(&info);
            m_volume = info.Volume;
            m_frameCount = frames;
        } else if (frames != m_frameCount) {
            Fail(ZAR_E_DRIVER);
        }
        if (!Writable()) Fail(ZAR_E_DRIVER);
        const uint32_t drives = std::max<uint32_t>(1, m_volume.DriveCount);
        const uint32_t uncompressed = m_standard == 625 ? kUncompressed625 : kUncompressed525;
        const uint64_t perDrive = uint64_t((2ull * frames + drives - 1) / drives) * s;
        if (perDrive > 0xFFFFFFFFull) Fail(ZAR_E_DRIVER);

        ZARFS_ALLOCATE_VIDEO_SPACE space{};
        space.Handle = HandleWord(m_file);
        space.TableBlocks = IndexSectors(frames);
        space.DataBlocks = uint32_t(perDrive);
        space.Flags = (m_standard == 625 ? ZARFS_ALLOCATE_625 : 0) | (s == uncompressed ? ZARFS_ALLOCATE_SDTI : 0) |
                      (channel ? ZARFS_ALLOCATE_ALPHA : 0);
        if (!FileSystem(IOCTL_ZARFS_ALLOCATE_VIDEO_SPACE, &space, sizeof space, &space, sizeof space)) Fail(ZAR_E_DRIVER);
        if (space.Result != 0) Fail(space.Result);
        m_volume = space.Volume;
        if (m_volume.DriveCount == 0 || m_volume.DriveCount > ZARFS_MAX_DRIVES) Fail(ZAR_E_DRIVER);
        c.first = space.DataFirstOut;
        c.blocks = space.DataBlocksOut;
        c.end = c.first + c.blocks;
        c.tableFirst = space.TableFirstOut;
        c.tableBlocks = space.TableBlocksOut;
        m_uncompressed = s == uncompressed;
        m_fieldCount = 2 * frames;
        m_sectorsPerField = s;
        m_reserve = reserve;
        m_fixedSize = fixedSize;
        m_allowOverruns = ReadAllowDataOverruns(m_board);

        if (!m_bodyTable) {
            ZARFS_BODY_TABLE_REFERENCE table{};
            table.Handle = HandleWord(m_file);
            table.FrameCount = frames;
            table.Kept = reserve ? s << 16 : 0;
            if (!FileSystem(IOCTL_ZARFS_CREATE_NEW_BODY_TABLE, &table, sizeof table)) Fail(ZAR_E_DRIVER);
            m_bodyTable = true;
        }
        ZARFS_BODY_TABLE_ADD_NODES nodes{HandleWord(m_file), c.tableFirst, c.tableBlocks, 0};
        // The section's name is the clip's path on the drive, "_A" added for the key.
        std::vector<char16_t> name(std::max<size_t>(m_path.size(), kNameRoom) + 8, 0);
        if (!FileSystem(channel ? IOCTL_ZARFS_ADD_ALPHA_NODES_TO_BODY_TABLE : IOCTL_ZARFS_ADD_VIDEO_NODES_TO_BODY_TABLE,
                        &nodes, sizeof nodes, name.data(), uint32_t((name.size() - 1) * sizeof(char16_t))))
            Fail(ZAR_E_DRIVER);
        MapNodes(channel, name.data());
        if (fixedSize) {
            // Every field has its place from the start; a field not yet
            // recorded is empty and plays as the built-in picture.
            for (uint32_t k = 0; k < m_fieldCount; ++k)
                c.nodes[k] = {{m_volume.ScsiIds[k % drives], (k / drives) * s + c.first}, 0, uint16_t(s)};
            c.next = m_fieldCount;
            c.frames = frames;
            c.totalBlocks = uint64_t(m_fieldCount) * s;
        }
        c.present = true;
        return ZAR_OK;
    } catch (const ZarFileError& e) {
        // A clip being made that could not be set up (its fill's or its key's
        // space refused, a body table not made) is removed whole, its space
        // with it, so its name can be created again. A clip holding recorded
        // fields is kept.
        if (m_madeHere && !m_modified && m_file != INVALID_HANDLE_VALUE) {
            CloseAll();
            DeleteFileW(m_path.c_str());
        }
        return e.code;
    }
}

int32_t CZarLocalFile::OpenForAccess(uint32_t access)
{
    if (m_file != INVALID_HANDLE_VALUE) return ZAR_OK;
    try {
        OpenFile(access, OPEN_EXISTING);
        ZARFS_GET_FILE_INFO info;
        FileInfo(&info);
        if (info.MediaKind != ZARFS_MEDIA_FRAMES) Fail(ZAR_E_DRIVER);
        m_standard = info.VideoStandard == 625 ? 625 : 525;
        m_volume = info.Volume;
        if (m_volume.DriveCount == 0 || m_volume.DriveCount > ZARFS_MAX_DRIVES) Fail(ZAR_E_DRIVER);
        m_frameCount = info.FrameCount;
        m_fieldCount = 2 * info.FrameCount;
        m_uncompressed = (info.Flags & ZARFS_FILE_VIDEO_SDTI) != 0;
        struct Part {
            uint32_t first, blocks, tableFirst, tableBlocks;
            bool present;
        } parts[2] = {
            {info.VideoDataFirst, info.VideoDataBlocks, info.VideoTableFirst, info.VideoTableBlocks, true},
            {info.AlphaDataFirst, info.AlphaDataBlocks, info.AlphaTableFirst, info.AlphaTableBlocks,
             (info.Flags & ZARFS_FILE_HAS_ALPHA) != 0},
        };
        for (uint32_t ch = 0; ch < 2; ++ch) {
            if (!parts[ch].present || m_fieldCount == 0) continue;
            Channel& c = m_channels[ch];
            c.first = parts[ch].first;
            c.blocks = parts[ch].blocks;
            c.end = c.first + c.blocks;
            c.tableFirst = parts[ch].tableFirst;
            c.tableBlocks = parts[ch].tableBlocks;
            ZARFS_BODY_TABLE_REFERENCE table{};
            table.Handle = HandleWord(m_file);
            table.Table = uint8_t(ch);
            std::vector<char16_t> name(std::max<size_t>(m_path.size(), kNameRoom) + 8, 0);
            if (!FileSystem(IOCTL_ZARFS_REFERENCE_BODY_TABLE, &table, sizeof table, name.data(),
                            uint32_t((name.size() - 1) * sizeof(char16_t))))
                Fail(ZAR_E_DRIVER);
            m_bodyTable = true;
            MapNodes(ch, name.data());
            c.next = m_fieldCount;
            c.frames = m_frameCount;
            c.present = true;
        }
        return ZAR_OK;
    } catch (const ZarFileError& e) {
        CloseAll();
        return e.code;
    }
}

int32_t CZarLocalFile::CheckWrite(uint32_t channel, uint32_t n, uint32_t s)
{
    Channel& c = m_channels[channel];
    if (!Writable() || !c.nodes || n / 2 >= m_frameCount || n / 2 > c.next / 2) return ZAR_E_DRIVER;
    ZAR_FIELD_LOCATION& node = c.nodes[n];
    if (n != c.next) {
        // Recorded again: it keeps its place, the sectors it gives up become padding.
        const uint32_t room = uint32_t(node.used) + node.padding;
        if (s > room) return ZAR_E_NO_ROOM;
        node.used = uint16_t(s);
        node.padding = uint16_t(room - s);
        m_modified = true;
        return ZAR_OK;
    }
    const uint32_t drives = m_volume.DriveCount;
    uint32_t first = c.first;
    if (n >= drives) {
        const ZAR_FIELD_LOCATION& before = c.nodes[n - drives];
        first = before.place[1] + before.used + before.padding;
    }
    const uint32_t padding = m_reserve && s < m_sectorsPerField ? m_sectorsPerField - s : 0;
    if (s > 0xFFFF || (!m_allowOverruns && s > m_sectorsPerField)) return ZAR_E_NO_ROOM;
    // Whatever the settings, a field never reaches past the clip's run.
    if (uint64_t(first) + s + padding > c.end) return ZAR_E_NO_ROOM;
    node = {{m_volume.ScsiIds[n % drives], first}, uint16_t(s), uint16_t(padding)};
    ++c.next;
    if (n & 1) {
        c.frames = std::max(c.frames, c.next / 2);
        const ZAR_FIELD_LOCATION& previous = c.nodes[n - 1];
        c.totalBlocks += uint64_t(previous.used) + previous.padding + node.used + node.padding;
    }
    m_modified = true;
    return ZAR_OK;
}

int32_t CZarLocalFile::GetNode(uint32_t channel, uint32_t field, ZAR_FIELD_LOCATION** node)
{
    if (field >= m_fieldCount) return ZAR_E_FIELD_RANGE;
    const Channel& c = m_channels[channel];
    *node = c.nodes ? &c.nodes[field] : &m_empty;
    return ZAR_OK;
}

int32_t CZarLocalFile::TransferField(const ZAR_FIELD_TRANSFER& t)
{
    ZAR_FIELD_LOCATION* node;
    if (GetNode(t.key ? 1 : 0, t.field, &node) != ZAR_OK || node->used == 0) return ZAR_E_DRIVER;
    ZAR_DISK_REQUEST own{};
    own.Operation = ZAR_DISK_OP_WRITE;
    own.OwnsScsi = 1;
    ZAR_DISK_REQUEST& r = t.request ? *t.request : own;
    r.TargetId = node->place[0];
    r.FirstBlock = node->place[1];
    r.BlockCount = node->used;
    r.SdramAddress = t.boardSlot * kSector;
    if (t.setBuffer || !t.request) r.AccessMode = t.secondBuffer ? ZAR_DISK_ACCESS_102 : ZAR_DISK_ACCESS_101;
    return Disk(r) ? ZAR_OK : ZAR_E_DRIVER;
}

int32_t CZarLocalFile::WriteFieldFromBoard(const ZAR_FIELD_LOCATION& location, uint32_t key, uint32_t boardSlot)
{
    ZAR_DISK_REQUEST r{};
    r.Operation = ZAR_DISK_OP_WRITE;
    r.TargetId = location.place[0];
    r.FirstBlock = location.place[1];
    r.BlockCount = location.used;
    r.AccessMode = key ? ZAR_DISK_ACCESS_2 : ZAR_DISK_ACCESS_1;
    r.OwnsScsi = 1;
    r.SdramAddress = boardSlot * kSector;
    return Disk(r) ? ZAR_OK : ZAR_E_DRIVER;
}

int32_t CZarLocalFile::WriteAt(const ZAR_FIELD_LOCATION& location, const void* buffer, uint32_t length)
{
    // Whole sectors only: a tail that is not one would be lost.
    if (!buffer || length < kSector || length > kMaxTransferBytes || length % kSector != 0) return ZAR_E_DRIVER;
    ZAR_DISK_REQUEST r{};
    r.Operation = ZAR_DISK_OP_WRITE;
    r.TargetId = location.place[0];
    r.FirstBlock = location.place[1];
    r.BlockCount = length / kSector;
    r.AccessMode = ZAR_DISK_ACCESS_STAGED;
    r.UserBuffer = Address(buffer);
    r.UserBufferLength = length;
    if (!Disk(r)) return ZAR_E_DRIVER;
    m_modified = true;
    return ZAR_OK;
}

int32_t CZarLocalFile::FieldToBoard(uint32_t channel, uint32_t field, uint32_t slot, bool direct, uint32_t word20,
                                    uint32_t word96, uint32_t keyWord)
{
    ZAR_FIELD_LOCATION* node;
    if (int32_t result = GetNode(channel, field, &node); result != ZAR_OK) return result;
    ZAR_DISK_REQUEST r{};
    r.AccessMode = channel ? ZAR_DISK_ACCESS_2 : ZAR_DISK_ACCESS_1;
    r.OwnsScsi = direct ? word20 : 1;
    r.SdramAddress = slot * kSector;
    r.JpegChannel = keyWord;
    r.FieldOffset = direct ? word96 : 0;
    if (node->used != 0) {
        r.Operation = direct ? ZAR_DISK_OP_JPEG_FIELD_READ : ZAR_DISK_OP_READ;
        r.TargetId = node->place[0];
        r.FirstBlock = node->place[1];
        r.BlockCount = node->used;
    } else {
        if (Fps24Mode() == 1) return ZAR_OK;
        const EmptyFieldImage image = GetEmptyFieldImage(channel == 1, m_standard == 625);
        if (!image.bytes) return ZAR_E_NO_MEMORY;
        r.Operation = direct ? ZAR_DISK_OP_JPEG_FIELD_WRITE : ZAR_DISK_OP_SDRAM_WRITE;
        r.BlockCount = image.sectors;
        r.UserBuffer = Address(image.bytes);
        r.UserBufferLength = image.length;
    }
    return Disk(r) ? ZAR_OK : ZAR_E_DRIVER;
}

int32_t CZarLocalFile::ReadField(uint32_t channel, uint32_t field, void* buffer, uint32_t bytes)
{
    ZAR_FIELD_LOCATION* node;
    if (int32_t result = GetNode(channel, field, &node); result != ZAR_OK) return result;
    if (!buffer) return ZAR_E_BAD_ARGUMENT;
    if (node->used == 0) {
        if (Fps24Mode() == 1) return ZAR_OK;
        const EmptyFieldImage image = GetEmptyFieldImage(channel == 1, m_standard == 625);
        if (!image.bytes) return ZAR_E_NO_MEMORY;
        if (bytes < image.length) return ZAR_E_BAD_ARGUMENT;
        std::memcpy(buffer, image.bytes, image.length);
        return ZAR_OK;
    }
    // The caller's buffer must hold the whole field: the board writes it all.
    if (uint64_t(node->used) * kSector > bytes) return ZAR_E_BAD_ARGUMENT;
    if (!WaitFieldSyncMutex(m_board)) return ZAR_E_DRIVER;
    ZAR_DISK_REQUEST r{};
    r.Operation = ZAR_DISK_OP_READ;
    r.TargetId = node->place[0];
    r.FirstBlock = node->place[1];
    r.BlockCount = node->used;
    r.AccessMode = ZAR_DISK_ACCESS_STAGED;
    r.UserBuffer = Address(buffer);
    r.UserBufferLength = node->used * kSector;
    const bool ok = Disk(r);
    ReleaseFieldSyncMutex(m_board);
    return ok ? ZAR_OK : ZAR_E_DRIVER;
}

uint32_t CZarLocalFile::FieldSize(uint32_t channel, uint32_t field)
{
    ZAR_FIELD_LOCATION* node;
    if (GetNode(channel, field, &node) != ZAR_OK || node->used == 0)
        return Fps24Mode() == 1 ? (m_standard == 625 ? kUncompressed625 : kUncompressed525) : EmptyFieldSize();
    return node->used;
}

int32_t CZarLocalFile::CopyFields(uint32_t channel, CZarFile* source, uint32_t first, uint32_t last,
                                  volatile LONG* progress, volatile LONG* abort)
{
    if (!source || last < first || (last - first + 1) / 2 != m_frameCount) return ZAR_E_FRAME_COUNT;
    void* buffer = VirtualAlloc(nullptr, kMaxTransferBytes, MEM_COMMIT, PAGE_READWRITE);
    if (!buffer) return ZAR_E_NO_MEMORY;
    int32_t result = ZAR_OK;
    for (uint32_t k = first; k <= last && result == ZAR_OK; ++k) {
        const uint32_t n = k - first;
        if (!WaitFieldSyncMutex(m_board)) {
            result = ZAR_E_DRIVER;
            break;
        }
        const uint32_t sectors = channel ? source->GetKeyFieldSize(k) : source->GetFillFieldSize(k);
        ZAR_FIELD_LOCATION* node = nullptr;
        if (sectors * kSector > kMaxTransferBytes) result = ZAR_E_NO_ROOM;
        if (result == ZAR_OK) result = CheckWrite(channel, n, sectors);
        if (result == ZAR_OK) result = GetNode(channel, n, &node);
        if (result == ZAR_OK && uint64_t(node->place[1]) + sectors > m_channels[channel].end) result = ZAR_E_NO_ROOM;
        if (result == ZAR_OK)
            result = channel ? source->ReadKeyField(k, buffer, kMaxTransferBytes)
                             : source->ReadFillField(k, buffer, kMaxTransferBytes);
        if (result == ZAR_OK) result = WriteAt(*node, buffer, sectors * kSector);
        ReleaseFieldSyncMutex(m_board);
        if (result == ZAR_OK && progress) InterlockedIncrement(progress);
        if (result == ZAR_OK && (n & 1) && abort && *abort) break;
    }
    VirtualFree(buffer, 0, MEM_RELEASE);
    return result;
}

bool CZarLocalFile::Finish()
{
    ZARFS_UPDATE_VIDEO_FILE update{};
    update.Handle = HandleWord(m_file);
    const Channel& fill = m_channels[0];
    update.FrameCount = fill.present ? fill.frames : m_channels[1].frames;
    ZARFS_UPDATE_PART* parts[2] = {&update.Video, &update.Alpha};
    for (uint32_t ch = 0; ch < 2; ++ch) {
        const Channel& c = m_channels[ch];
        if (!c.present) continue;
        // The index holds whole frames: the field of a frame left half
        // recorded is no part of the clip, and its entry must read as none.
        for (uint32_t k = 2 * update.FrameCount; c.nodes && k < m_fieldCount; ++k) c.nodes[k] = {};
        ZARFS_UPDATE_PART& p = *parts[ch];
        p.TableReserved = c.tableBlocks;
        p.DataReserved = c.blocks;
        const uint32_t frames = update.FrameCount;
        p.TableUsed = frames ? std::min(IndexSectors(frames), c.tableBlocks) : 0;
        // Blocks used per drive: up to the end of the furthest field.
        uint32_t end = c.first;
        if (m_fixedSize) {
            end = frames ? c.end : c.first;
        } else {
            for (uint32_t k = 0; k < 2 * frames; ++k)
                end = std::max(end, c.nodes[k].place[1] + c.nodes[k].used + c.nodes[k].padding);
        }
        p.DataUsed = std::min(end - c.first, c.blocks);
        p.ValueA = frames ? uint32_t(c.totalBlocks) : 0;
        update.Parts |= ch ? ZARFS_UPDATE_ALPHA : ZARFS_UPDATE_VIDEO;
    }
    if (update.Parts == 0) return true;
    return FileSystem(IOCTL_ZARFS_UPDATE_VIDEO_FILE, &update, sizeof update, &update, sizeof update);
}

// ---- clip-entry operations ----

int32_t CZarLocalFile::ReadFileEntry(CBoardConnection* connection, const std::u16string& path, ZAR_FILE_INFO* entry)
{
    static_assert(sizeof(ZAR_FILE_INFO) >= 4);
    return OnClip(connection, path, GENERIC_READ, IOCTL_ZARFS_GET_FILE_ENTRY, entry, 4, sizeof *entry);
}

int32_t CZarLocalFile::WriteAppInfo(CBoardConnection* connection, const std::u16string& path, const uint8_t* block)
{
    ZARFS_SET_APP_FILE_ENTRY_INFO record{};
    std::memcpy(record.AppData, block, sizeof record.AppData);
    return OnClip(connection, path, GENERIC_READ | GENERIC_WRITE, IOCTL_ZARFS_SET_APP_FILE_ENTRY_INFO, &record,
                  sizeof record, 0);
}

int32_t CZarLocalFile::SetSdtiType(CBoardConnection* connection, const std::u16string& path, uint32_t video,
                                   uint32_t alpha)
{
    ZARFS_SET_SDTI_TYPE record{0, video, alpha};
    return OnClip(connection, path, GENERIC_READ | GENERIC_WRITE, IOCTL_ZARFS_SET_SDTI_TYPE, &record, sizeof record, 0);
}

// ---- the side file ----

std::string CZarLocalFile::SideFilePath(uint32_t board)
{
    char windows[MAX_PATH] = {};
    const UINT length = GetWindowsDirectoryA(windows, sizeof windows);
    if (length == 0 || length >= sizeof windows) return {};
    // Board 0 keeps the name the file system has always read; the others
    // get their own beside it, so two recording boards never share one.
    std::string path = std::string(windows) + "\\system32\\drivers\\!KIVBKUP";
    if (board > 0) path += std::to_string(board);
    return path + ".!BT";
}

int32_t CZarLocalFile::CreateSideFile(uint32_t channel)
{
    const uint32_t ch = channel ? 1 : 0;
    const Channel& c = m_channels[ch];
    if (m_fieldCount == 0 || !c.nodes || uint32_t(c.nodes[0].used) + c.nodes[0].padding == 0) return 0;
    // A record this clip wrote before (its other channel's, or this one's
    // recorded again) stays in the file until the clip settles; only the
    // handle is let go.
    CloseSideFile();
    m_sidePath = SideFilePath(m_board);
    if (m_sidePath.empty()) return 0;
    m_sideCovered = uint32_t(c.nodes[0].used) + c.nodes[0].padding;
    m_sideChannel = ch;
    const size_t table = size_t(ZarSideRecordBytes(m_fieldCount) - ZAR_SIDE_HEADER_BYTES);
    std::vector<uint8_t> bytes(ZAR_SIDE_HEADER_BYTES + table, 0);
    ZAR_SIDE_FILE_HEADER header{};
    std::memcpy(header.Path, m_path.data(), std::min<size_t>(m_path.size(), ZAR_SIDE_PATH_WRITTEN) * 2);
    header.FieldCount = m_fieldCount;
    header.Covered = uint16_t(m_sideCovered);
    header.Channel = uint16_t(ch);
    // The stamp ties the record to this recording: a clip made later under
    // the same name is never rebuilt from it.
    ZAR_FILE_INFO entry{};
    if (ReadFileEntry(m_connection, m_path, &entry) == ZAR_OK) {
        header.Stamp = ZAR_SIDE_STAMPED;
        header.TableFirst = c.tableFirst;
        header.CreationLow = uint32_t(entry.CreationTime);
        header.CreationHigh = uint32_t(entry.CreationTime >> 32);
    }
    std::memcpy(bytes.data(), &header, sizeof header);
    for (uint32_t k = 0; k < m_fieldCount; ++k) {
        std::memcpy(&bytes[ZAR_SIDE_HEADER_BYTES + 4 * size_t(k)], &c.nodes[k].used, 2);
        std::memcpy(&bytes[ZAR_SIDE_HEADER_BYTES + 4 * size_t(k) + 2], &c.nodes[k].padding, 2);
    }
    CSideFileLock lock(m_board);
    // The earlier records this file still restores go on after this clip's.
    bool fits = true;
    const std::vector<uint8_t> earlier = EarlierSideRecords(&fits);
    if (!fits) {
        // More open unsettled clips than a file holds: none of them is
        // given up for this recording, which goes without a side file.
        OutputDebugStringA("ZarDll: the side file holds no room for another recording's record: recording without it\n");
        return 0;
    }
    bytes.insert(bytes.end(), earlier.begin(), earlier.end());
    // The new file is written whole under another name and put in the old
    // one's place by one rename: a machine death at any point leaves the
    // old file or the new one, never the earlier clips' records lost. No
    // recorder keeps the file open between its writes, so the rename is
    // never refused for an earlier clip still recording.
    const std::string temporary = SideFileTemporaryPath(m_sidePath);
    HANDLE fresh = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
    if (fresh == INVALID_HANDLE_VALUE) return 0;
    DWORD written = 0;
    const bool whole = WriteFile(fresh, bytes.data(), DWORD(bytes.size()), &written, nullptr) &&
                       written == bytes.size() && FlushFileBuffers(fresh);
    CloseHandle(fresh);
    // Short, or not put in place: this recording goes without a side file;
    // the old one stands as it was, every earlier record in it.
    if (!whole || !MoveFileExA(temporary.c_str(), m_sidePath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileA(temporary.c_str());
        OutputDebugStringA("ZarDll: the side file could not be written anew: recording without it\n");
        return 0;
    }
    m_sideHeader = header;
    m_sideOffset = 0;
    m_sideKept = true;
    return 1;
}

std::string CZarLocalFile::SideFileTemporaryPath(const std::string& sidePath)
{
    return sidePath.substr(0, sidePath.size() - 3) + "!NW";
}

bool CZarLocalFile::WriteSideEntries(uint32_t field, const SideEntry* entries, uint32_t count, bool flush)
{
    // Under the mutex: a recording rewriting the file meanwhile would copy
    // the record as it was and put the copy in place after this write.
    CSideFileLock lock(m_board);
    HANDLE side = CreateFileA(m_sidePath.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (side == INVALID_HANDLE_VALUE) {
        m_sideKept = false;
        return false;
    }
    auto standsAt = [&](uint32_t offset) {
        ZAR_SIDE_FILE_HEADER found{};
        LARGE_INTEGER at;
        at.QuadPart = LONGLONG(offset);
        DWORD got = 0;
        return SetFilePointerEx(side, at, nullptr, FILE_BEGIN) &&
               ReadFile(side, &found, sizeof found, &got, nullptr) && got == sizeof found &&
               std::memcmp(&found, &m_sideHeader, sizeof found) == 0;
    };
    bool found = standsAt(m_sideOffset);
    if (!found) {
        // A later recording wrote the file anew, this record after its own.
        const std::vector<uint8_t> file = ReadSideFileBytes(m_sidePath);
        for (const ZAR_SIDE_FILE_RECORD& r : SideFileRecords(file)) {
            if (r.place.Bytes == 0 || std::memcmp(&r.place.Header, &m_sideHeader, sizeof m_sideHeader) != 0) continue;
            m_sideOffset = r.place.Offset;
            found = true;
            break;
        }
    }
    bool ok = found;
    for (uint32_t i = 0; ok && i < count; ++i) {
        LARGE_INTEGER at;
        at.QuadPart = LONGLONG(m_sideOffset) + ZAR_SIDE_HEADER_BYTES + 4ll * (field + i);
        DWORD written = 0;
        ok = SetFilePointerEx(side, at, nullptr, FILE_BEGIN) &&
             WriteFile(side, &entries[i], sizeof entries[i], &written, nullptr) && written == sizeof entries[i];
    }
    if (ok && flush) FlushFileBuffers(side);
    CloseHandle(side);
    // The record was cleared (its clip restored) or the file went: nothing
    // of this recording is kept there any more.
    if (!found) m_sideKept = false;
    return ok;
}

int32_t CZarLocalFile::AppendSideFile(uint32_t first, uint32_t wrap, uint32_t limit, uint32_t count)
{
    if (!m_sideKept) return ZAR_E_DRIVER;
    // Runs of consecutive fields, each written in one visit of the file.
    std::vector<SideEntry> run;
    uint32_t field = first, runFirst = first;
    auto writeRun = [&]() {
        const bool ok = run.empty() || WriteSideEntries(runFirst, run.data(), uint32_t(run.size()), true);
        run.clear();
        return ok;
    };
    for (uint32_t i = 0; i < count; ++i) {
        if (field >= limit) {
            if (!writeRun()) return ZAR_E_DRIVER;
            field = wrap;
        }
        if (field >= m_fieldCount) return ZAR_E_DRIVER;
        if (run.empty()) runFirst = field;
        run.push_back({0, uint16_t(m_sideCovered)});
        ++field;
    }
    if (!writeRun()) return ZAR_E_DRIVER;
    return ZAR_OK;
}

int32_t CZarLocalFile::SetSideFileField(uint32_t field, uint32_t used)
{
    if (!m_sideKept || field >= m_fieldCount) return ZAR_E_DRIVER;
    SideEntry entry{uint16_t(used), uint16_t(used < m_sideCovered ? m_sideCovered - used : 0)};
    // The field's own node knows its padding (none when the clip does not
    // keep a field's full size): the file system rebuilds the places of
    // every later field from these entries, so they must be the node's.
    const Channel& c = m_channels[m_sideChannel];
    if (c.nodes && c.nodes[field].used == used) entry.padding = c.nodes[field].padding;
    return WriteSideEntries(field, &entry, 1, false) ? ZAR_OK : ZAR_E_DRIVER;
}

bool CZarLocalFile::NamesThisClip(const ZAR_SIDE_FILE_RECORD& r) const
{
    return ZarSideRecordNamesClip(r.place.Header, m_path.data(), m_path.size());
}

// The records of the board's side file, as it stands, that another clip or
// this clip's other channel still needs: a part still reserved (its
// recording's application holds the clip open, or died before settling
// it) has nothing else that restores it. A settled part's table is on the
// disk, a clip gone needs nothing, and a record of an earlier clip of the
// same name restores nothing. Every such record is kept, however many;
// *fits is false when they leave no room for this clip's own. Called under
// the board's side-file mutex.
std::vector<uint8_t> CZarLocalFile::EarlierSideRecords(bool* fits) const
{
    *fits = true;
    const std::vector<uint8_t> file = ReadSideFileBytes(m_sidePath);
    std::vector<uint8_t> kept;
    uint32_t records = 1;  // this clip's own comes first
    for (const ZAR_SIDE_FILE_RECORD& r : SideFileRecords(file)) {
        const ZAR_SIDE_FILE_HEADER& h = r.place.Header;
        // A record cut short or naming no clip restores nothing whole.
        if (r.clip.empty() || r.place.Bytes == 0) continue;
        const uint32_t part = h.Channel ? 1 : 0;
        if (NamesThisClip(r) && part == m_sideChannel) continue;  // this recording's record replaces it
        ZAR_FILE_INFO entry{};
        if (ReadFileEntry(m_connection, r.clip, &entry) == ZAR_OK) {
            const bool reserved = (entry.Flags & (part ? ZARFS_FILE_ALPHA_RESERVED : ZARFS_FILE_VIDEO_RESERVED)) != 0;
            const uint32_t tableFirst = part ? entry.AlphaBodyTableFirst : entry.VideoBodyTableFirst;
            if (!reserved || !ZarSideRecordRestores(h, entry.CreationTime, tableFirst, reserved)) continue;
        } else {
            // Not under its name: a clip renamed while its part is still
            // reserved (its recorder gone, a player holding it open) keeps
            // its record for its last handle's recovery.
            const auto read = [](CBoardConnection& c, const std::u16string& clip, ZAR_FILE_INFO* found) {
                return ReadFileEntry(&c, clip, found);
            };
            if (!SideRecordsClipRenamed(*m_connection, h, r.clip, read)) continue;
        }
        if (++records > ZAR_SIDE_MAX_RECORDS) {
            *fits = false;
            return {};
        }
        kept.insert(kept.end(), file.begin() + ptrdiff_t(r.place.Offset),
                    file.begin() + ptrdiff_t(r.place.Offset + r.place.Bytes));
    }
    return kept;
}

void CZarLocalFile::CloseSideFile() { m_sideKept = false; }

// The clip settled (its entry and body tables on the disks): every record
// naming it goes, its other channel's and any older one of its name with
// it. The file goes with them when it names no other clip. Only a clip that
// wrote a record here does this.
int32_t CZarLocalFile::DeleteSideFile()
{
    if (!m_sideKept) return ZAR_OK;
    CloseSideFile();
    CSideFileLock lock(m_board);
    const std::vector<uint8_t> file = ReadSideFileBytes(m_sidePath);
    bool others = false;
    std::vector<uint32_t> mine;
    for (const ZAR_SIDE_FILE_RECORD& r : SideFileRecords(file)) {
        if (r.clip.empty()) continue;
        if (NamesThisClip(r)) mine.push_back(r.place.Offset);
        else others = true;
    }
    if (mine.empty()) return ZAR_OK;
    if (!others) {
        DeleteFileA(m_sidePath.c_str());
        return ZAR_OK;
    }
    HANDLE side = CreateFileA(m_sidePath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (side == INVALID_HANDLE_VALUE) return ZAR_OK;
    const char16_t none = 0;
    for (uint32_t offset : mine) {
        LARGE_INTEGER at;
        at.QuadPart = LONGLONG(offset);
        DWORD written = 0;
        if (SetFilePointerEx(side, at, nullptr, FILE_BEGIN)) WriteFile(side, &none, sizeof none, &written, nullptr);
    }
    FlushFileBuffers(side);
    CloseHandle(side);
    return ZAR_OK;
}

// The clip file on an ordinary volume. Fields are laid out one after the
// other in the order they are recorded, each written at its place as soon
// as the board has copied it out, so no buffer is held from one field to
// the next and a play from another file can never tear a recorded frame.

#include "zar_system_file.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "include/zardll.h"
#include "zar_connection.h"
#include "zar_empty_field.h"

namespace {

// Size of one sector in bytes; field sizes, data lengths and board addresses are all counted in
// these sectors.
constexpr uint32_t kSector = 512;

// Keeps only the low 32 bits of the pointer's value for the disk request's buffer field.
uint32_t Address(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }
// Each failure in the create and open paths ends up here; the method that started the path catches
// the throw and returns its code.
[[noreturn]] void Fail() { throw CZarFile::ZarFileError{ZAR_E_DRIVER}; }

void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Seeks, then reads; a short read counts as a failure, so partial data is never reported as read.
bool ReadAt(HANDLE file, uint64_t at, void* data, uint32_t bytes)
{
    LARGE_INTEGER position;
    position.QuadPart = LONGLONG(at);
    DWORD got = 0;
    return SetFilePointerEx(file, position, nullptr, FILE_BEGIN) && ReadFile(file, data, bytes, &got, nullptr) &&
           got == bytes;
}

// Seeks, then writes; a short write counts as a failure.
bool WriteAt64(HANDLE file, uint64_t at, const void* data, uint32_t bytes)
{
    LARGE_INTEGER position;
    position.QuadPart = LONGLONG(at);
    DWORD written = 0;
    return SetFilePointerEx(file, position, nullptr, FILE_BEGIN) && WriteFile(file, data, bytes, &written, nullptr) &&
           written == bytes;
}

// Wraps the handle as the positioned reader that kiv::ReadClip takes.
kiv::ReadAt Reader(HANDLE file)
{
    return [file](uint64_t at, void* out, uint32_t n) { return ReadAt(file, at, out, n); };
}

// Coding kind 1 -> 0, kinds 3-15 -> 1-13, else 0: the media file entry's sub-kind.
uint32_t SubKind(uint32_t kind) { return kind >= 3 && kind <= 15 ? kind - 2 : 0; }

}  // namespace

// With no connection the board number is 0. The standard becomes 625 only when the shared block
// says 625; any other value gives 525.
CZarSystemFile::CZarSystemFile(std::u16string path, CBoardConnection* connection)
    : CZarFile(std::move(path), connection ? connection->m_board : 0), m_connection(connection)
{
    if (m_connection && m_connection->m_pShared) m_standard = m_connection->m_pShared->Standard == 625 ? 625 : 525;
}

// A file still being written is finished before it closes, so that its format chunks, indexes and
// length are right; the result of Finish is not used.
CZarSystemFile::~CZarSystemFile()
{
    if (m_file != INVALID_HANDLE_VALUE && Writable()) Finish();
    Close();
    if (m_buffer) VirtualFree(m_buffer, 0, MEM_RELEASE);
}

// The key store lasts only while the file is open. Closing it deletes it, so key fields that
// Finish has not moved are lost.
void CZarSystemFile::Close()
{
    if (m_file != INVALID_HANDLE_VALUE) CloseHandle(m_file);
    m_file = INVALID_HANDLE_VALUE;
    if (m_keyStore != INVALID_HANDLE_VALUE) {
        CloseHandle(m_keyStore);
        DeleteFileW(m_keyStorePath.c_str());
    }
    m_keyStore = INVALID_HANDLE_VALUE;
}

bool CZarSystemFile::WriteFile64(HANDLE file, uint64_t at, const void* data, uint32_t bytes)
{
    return WriteAt64(file, at, data, bytes);
}

bool CZarSystemFile::ReadFile64(HANDLE file, uint64_t at, void* data, uint32_t bytes)
{
    return ReadAt(file, at, data, bytes);
}

// Allocated on first use and freed only in the destructor. A null return means the allocation
// failed, and callers report no memory.
uint8_t* CZarSystemFile::Buffer()
{
    // Memory a disk request may name: a client of a machine host shares
    // VirtualAlloc's memory with it.
    if (!m_buffer) m_buffer = static_cast<uint8_t*>(VirtualAlloc(nullptr, kBufferBytes, MEM_COMMIT, PAGE_READWRITE));
    return m_buffer;
}

// Succeeds only when the device request succeeds and the status is still 0.
bool CZarSystemFile::Disk(ZAR_DISK_REQUEST& request)
{
    if (!m_connection) return false;
    // Copies between host and board memory write their status only when they fail.
    request.ScsiStatus = 0;
    DWORD returned = 0;
    const BOOL ok = SendDeviceRequest(m_connection->m_hBoard, IOCTL_ZAR_DISK_REQUEST, &request, sizeof request,
                                      &request, sizeof request, &returned, nullptr);
    return ok && request.ScsiStatus == 0;
}

// Sets the frame count, the index size and the index and data positions for that many frames; the
// key's data start is set by its callers.
void CZarSystemFile::Positions(uint32_t frames)
{
    m_frames = frames;
    m_indexBytes = kiv::IndexBytes(frames);
    const kiv::Layout layout = kiv::ComputeLayout(true, frames, 0, 0);
    m_channels[0].indexBody = layout.fillIndexHeader + kiv::kChunkHeaderBytes;
    m_channels[1].indexBody = layout.keyIndexHeader + kiv::kChunkHeaderBytes;
    m_channels[0].dataStart = layout.fillData;
}

// Only an object with no open file can create a clip. s is the number of sectors per field,
// limited to kMaxFieldSectors.
int32_t CZarSystemFile::CreateFill(uint32_t s, uint32_t frames, uint32_t reserve, uint32_t fixedSize)
{
    if (m_file != INVALID_HANDLE_VALUE) return ZAR_E_DRIVER;
    if (s == 0 || s > kMaxFieldSectors || frames == 0 || frames > kiv::kMaxFrames) return ZAR_E_DRIVER;
    try {
        // OPEN_ALWAYS reuses a file already at the path; the SetEndOfFile below cuts off anything
        // past the new head.
        m_file = CreateFileW(m_path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (m_file == INVALID_HANDLE_VALUE) Fail();
        m_accessMode = GENERIC_READ | GENERIC_WRITE;
        Positions(frames);
        // Everything before the fill data: the header, the info chunk, both
        // format chunks (the fill's rewritten at the finish), both index
        // chunks and the fill data chunk's header.
        const kiv::Layout layout = kiv::ComputeLayout(true, frames, 0, 0);
        // Zero-filled from offset 0 up to the start of the fill data, so index entries not yet
        // written read as empty fields.
        std::vector<uint8_t> head(size_t(layout.fillData), 0);
        std::memcpy(head.data(), "KIV0", 4);
        Put32(&head[4], kiv::kHeaderBytes);
        Put32(&head[8], kiv::kLibraryChunkCount);
        // Offset 12 holds the position of the fill data chunk's header; LayOutFor rewrites it when
        // the index shrinks.
        Put32(&head[12], uint32_t(layout.fillDataHeader));
        kiv::WriteChunkHeader(&head[kiv::kInfoChunkOffset], kiv::kInfoChunkBytes, kiv::kInfo, 0);
        const bool is625 = m_standard == 625;
        kiv::WriteFormatChunk(&head[kiv::kFillFormatOffset], 0, is625, 0, 0);
        kiv::WriteFormatChunk(&head[kiv::kKeyFormatOffset], 1, is625, 0, 0);
        kiv::WriteChunkHeader(&head[layout.fillIndexHeader], m_indexBytes + 16, kiv::kIndex, 0);
        kiv::WriteChunkHeader(&head[layout.keyIndexHeader], m_indexBytes + 16, kiv::kIndex, 1);
        // The data chunk's size covers only its header for now; Finish writes the real size.
        kiv::WriteChunkHeader(&head[layout.fillDataHeader], 16, kiv::kData, 0);
        if (!WriteFile64(m_file, 0, head.data(), uint32_t(head.size())) || !SetEndOfFile(m_file)) {
            Close();
            Fail();
        }
        Channel& fill = m_channels[0];
        fill = {};
        fill.present = fill.writing = true;
        // A field size of 810 sectors (625) or 684 sectors (525) marks the channel as uncompressed
        // in its format chunk.
        fill.uncompressed = s == (is625 ? 810u : 684u);
        fill.indexBody = layout.fillIndexHeader + 16;
        fill.dataStart = layout.fillData;
        // Two fields for each frame, all unplaced at first.
        fill.fields.assign(size_t(frames) * 2, ZAR_FIELD_LOCATION{});
        m_channels[1].indexBody = layout.keyIndexHeader + 16;
        m_sectorsPerField = s;
        m_reserve = reserve;
        m_fixedSize = fixedSize;
        m_created = true;
        // With fixed-size fields every place is reserved now, and the file grows to hold all of
        // them.
        if (fixedSize && !ReserveFixedFields(fill, s)) {
            Close();
            Fail();
        }
        return ZAR_OK;
    } catch (const ZarFileError& e) {
        return e.code;
    }
}

// The key is either recorded into a temporary store beside a clip this object is creating, or
// appended behind the fill data of a clip that exists already.
int32_t CZarSystemFile::CreateKey(uint32_t s, uint32_t frames, uint32_t reserve, uint32_t fixedSize)
{
    if (s == 0 || s > kMaxFieldSectors || frames == 0) return ZAR_E_DRIVER;
    Channel& key = m_channels[1];
    try {
        if (m_file != INVALID_HANDLE_VALUE) {
            // The key of the clip this object is creating: its fields wait in
            // a store of their own until the fill data's end is known.
            if (!m_created || key.present || frames != m_frames) Fail();
            m_keyStorePath = m_path + u".key~";
            m_keyStore = CreateFileW(m_keyStorePath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
            if (m_keyStore == INVALID_HANDLE_VALUE) Fail();
            // Pending key fields get offsets from 0 in the store; WriteAt and Finish use the flag
            // to find where the key data is.
            key.pending = true;
            key.dataStart = 0;
        } else {
            // A key added to an existing clip: its data follow the fill data.
            m_file = CreateFileW(m_path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
            if (m_file == INVALID_HANDLE_VALUE) Fail();
            m_accessMode = GENERIC_READ | GENERIC_WRITE;
            kiv::Clip clip;
            // The clip must have key chunks, no recorded key yet, and at least as many frames as
            // the new key.
            if (kiv::ReadClip(Reader(m_file), &clip) != ZAR_OK || !clip.keyChunks || clip.keyPresent ||
                clip.frames < frames) {
                Close();
                Fail();
            }
            m_standard = clip.is625 ? 625 : 525;
            Positions(clip.frames);
            Channel& fill = m_channels[0];
            fill.present = true;
            fill.uncompressed = kiv::CodingKindUncompressed(clip.fillKind);
            fill.dataStart = clip.fillData;
            fill.dataSectors = clip.fillSectors;
            fill.fields = std::move(clip.fill);
            // A next of 2 × frames marks every fill field as placed. writing stays false, so
            // Finish leaves the fill as it is.
            fill.next = 2 * clip.frames;
            // The key data goes right after the fill data and its chunk header. For example, fill
            // data at 8192 with 100 sectors puts the key data at 8192 + 51200 + the header bytes.
            key.dataStart = clip.fillData + clip.fillSectors * kSector + kiv::kChunkHeaderBytes;
        }
        key.present = key.writing = true;
        key.uncompressed = s == (m_standard == 625 ? 810u : 684u);
        key.dataSectors = 0;
        key.next = 0;
        key.fields.assign(size_t(m_frames) * 2, ZAR_FIELD_LOCATION{});
        m_sectorsPerField = s;
        m_reserve = reserve;
        m_fixedSize = fixedSize;
        if (fixedSize && !ReserveFixedFields(key, s)) Fail();
        return ZAR_OK;
    } catch (const ZarFileError& e) {
        return e.code;
    }
}

int32_t CZarSystemFile::OpenForAccess(uint32_t access)
{
    // A file that is already open returns success whatever access is asked for.
    if (m_file != INVALID_HANDLE_VALUE) return ZAR_OK;
    try {
        const bool write = (access & GENERIC_WRITE) != 0;
        // A writer opens the file exclusively; a reader shares it with other readers only.
        m_file = CreateFileW(m_path.c_str(), access, write ? DWORD(0) : DWORD(FILE_SHARE_READ), nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        if (m_file == INVALID_HANDLE_VALUE) Fail();
        m_accessMode = access;
        kiv::Clip clip;
        if (kiv::ReadClip(Reader(m_file), &clip) != ZAR_OK) {
            Close();
            Fail();
        }
        m_standard = clip.is625 ? 625 : 525;
        Positions(clip.frames);
        Channel& fill = m_channels[0];
        fill.present = true;
        fill.uncompressed = kiv::CodingKindUncompressed(clip.fillKind);
        fill.dataStart = clip.fillData;
        fill.dataSectors = clip.fillSectors;
        fill.fields = std::move(clip.fill);
        fill.next = 2 * clip.frames;
        if (clip.keyPresent) {
            Channel& key = m_channels[1];
            key.present = true;
            key.uncompressed = kiv::CodingKindUncompressed(clip.keyKind);
            key.dataStart = clip.keyData;
            key.dataSectors = clip.keySectors;
            key.fields = std::move(clip.key);
            key.next = 2 * clip.frames;
        }
        return ZAR_OK;
    } catch (const ZarFileError& e) {
        return e.code;
    }
}

// Places field n with u sectors. n may lie in the frame being filled but not beyond it: with next
// 4, fields 4 and 5 pass and 6 is refused.
int32_t CZarSystemFile::CheckWrite(uint32_t channel, uint32_t n, uint32_t u)
{
    Channel& c = m_channels[channel];
    if (!Writable() || !c.writing || n >= c.fields.size() || n / 2 > c.next / 2) return ZAR_E_DRIVER;
    // No field of the board is larger; the buffer that carries it is not either.
    if (u > kMaxFieldSectors) return ZAR_E_NO_ROOM;
    ZAR_FIELD_LOCATION& l = c.fields[n];
    // A field that is not next is rewritten in place. It must fit in its old used plus padding,
    // and the unused part becomes padding. A field never placed has no room, so only an empty
    // field fits.
    if (n != c.next) {
        const uint32_t room = uint32_t(l.used) + l.padding;
        if (u > room) return ZAR_E_NO_ROOM;
        c.recorded = true;
        l.used = uint16_t(u);
        l.padding = uint16_t(room - u);
        return ZAR_OK;
    }
    c.recorded = true;
    // A new field goes right after the channel's data so far, with its byte offset split into high
    // and low words.
    const uint64_t offset = c.dataStart + c.dataSectors * kSector;
    l.place[0] = uint32_t(offset >> 32);
    l.place[1] = uint32_t(offset);
    l.used = uint16_t(u);
    // With a reserve, each field is padded up to the sectors per field: at 810 sectors, a
    // 600-sector field gets 210 of padding.
    l.padding = uint16_t(m_reserve && u < m_sectorsPerField ? m_sectorsPerField - u : 0);
    c.dataSectors += uint64_t(l.used) + l.padding;
    ++c.next;
    return ZAR_OK;
}

int32_t CZarSystemFile::GetNode(uint32_t channel, uint32_t field, ZAR_FIELD_LOCATION** node)
{
    // The range is checked against the frame count. A field past the channel's vector, such as a
    // key that was never made, gets m_empty and reads as empty.
    if (field >= 2 * m_frames) return ZAR_E_FIELD_RANGE;
    std::vector<ZAR_FIELD_LOCATION>& fields = m_channels[channel].fields;
    *node = field < fields.size() ? &fields[field] : &m_empty;
    return ZAR_OK;
}

// Copies a field from the board's slot into the host buffer, then writes it at its place in the
// file or key store. CheckWrite must have placed the field first.
int32_t CZarSystemFile::TransferField(const ZAR_FIELD_TRANSFER& t)
{
    const uint32_t channel = t.key ? 1 : 0;
    Channel& c = m_channels[channel];
    if (!c.writing || t.field >= c.next) return ZAR_E_DRIVER;
    const ZAR_FIELD_LOCATION& l = c.fields[t.field];
    uint8_t* buffer = Buffer();
    if (!buffer) return ZAR_E_NO_MEMORY;
    // The buffer is taken before the empty check, so an empty field still fails when the buffer
    // cannot be allocated.
    if (l.used == 0) return ZAR_OK;
    ZAR_DISK_REQUEST r{};
    r.Operation = ZAR_DISK_OP_SDRAM_READ;
    r.BlockCount = l.used;
    // The second buffer's access mode is used when the call sets a buffer or has no request;
    // otherwise the request's own mode is kept.
    r.AccessMode = t.setBuffer || !t.request ? uint32_t(t.secondBuffer ? ZAR_DISK_ACCESS_102 : ZAR_DISK_ACCESS_101)
                                             : t.request->AccessMode;
    r.OwnsScsi = 1;
    r.UserBuffer = Address(buffer);
    r.UserBufferLength = l.used * kSector;
    r.SdramAddress = t.boardSlot * kSector;
    r.JpegChannel = t.request ? t.request->JpegChannel : 0;
    if (!Disk(r)) return ZAR_E_DRIVER;
    return WriteFile64(FieldFile(channel), kiv::FieldOffset(l), buffer, l.used * kSector) ? ZAR_OK : ZAR_E_DRIVER;
}

int32_t CZarSystemFile::WriteAt(const ZAR_FIELD_LOCATION& location, const void* buffer, uint32_t length)
{
    if (!buffer || length < kSector || length > kBufferBytes || length % kSector != 0) return ZAR_E_DRIVER;
    if (m_file == INVALID_HANDLE_VALUE || !Writable()) return ZAR_E_DRIVER;
    // A key field of the clip being created is placed in the key's store
    // until the finish: its location, as GetKeyNode hands it out, says so.
    const std::vector<ZAR_FIELD_LOCATION>& key = m_channels[1].fields;
    // std::less gives a total order over pointers, so testing a location that lies outside the key
    // vector is well defined.
    const std::less<const ZAR_FIELD_LOCATION*> before;
    // The location is a key field of a pending key exactly when its address falls inside the key's
    // field vector; such a field is written to the store.
    const bool stored = m_channels[1].pending && !key.empty() && !before(&location, key.data()) &&
                        before(&location, key.data() + key.size());
    return WriteFile64(stored ? m_keyStore : m_file, kiv::FieldOffset(location), buffer, length) ? ZAR_OK
                                                                                               : ZAR_E_DRIVER;
}

int32_t CZarSystemFile::WriteFrameFields(uint32_t field, const void* first, const void* second)
{
    // The field must be odd; it and the field before it form the frame's pair, so 5 writes fields
    // 4 and 5.
    if (field == 0 || (field & 1) == 0) return ZAR_E_DRIVER;
    const void* data[2] = {first, second};
    for (uint32_t i = 0; i < 2; ++i) {
        ZAR_FIELD_LOCATION* node = nullptr;
        if (GetNode(0, field - 1 + i, &node) != ZAR_OK) return ZAR_E_DRIVER;
        // An empty field (recorded as the built-in empty image) has nothing to write.
        if (node->used != 0 && WriteAt(*node, data[i], node->used * kSector) != ZAR_OK) return ZAR_E_DRIVER;
    }
    return ZAR_OK;
}

// Sends a stored field to the board's slot, either as a direct JPEG field write or into board
// memory. An empty field sends the built-in empty image instead of file data.
int32_t CZarSystemFile::FieldToBoard(uint32_t channel, uint32_t field, uint32_t slot, bool direct, uint32_t word20,
                                     uint32_t word96, uint32_t keyWord)
{
    ZAR_FIELD_LOCATION* l;
    if (int32_t result = GetNode(channel, field, &l); result != ZAR_OK) return result;
    ZAR_DISK_REQUEST r{};
    r.Operation = direct ? ZAR_DISK_OP_JPEG_FIELD_WRITE : ZAR_DISK_OP_SDRAM_WRITE;
    r.AccessMode = channel ? ZAR_DISK_ACCESS_2 : ZAR_DISK_ACCESS_1;
    r.OwnsScsi = direct ? word20 : 1;
    r.FieldOffset = direct ? word96 : 0;
    r.SdramAddress = slot * kSector;
    r.JpegChannel = keyWord;
    if (l->used != 0) {
        uint8_t* buffer = Buffer();
        if (!buffer) return ZAR_E_NO_MEMORY;
        // Checked before the read so that a damaged size cannot overrun the buffer.
        if (l->used > kMaxFieldSectors || !ReadFile64(FieldFile(channel), kiv::FieldOffset(*l), buffer, l->used * kSector))
            return ZAR_E_DRIVER;
        r.BlockCount = l->used;
        r.UserBuffer = Address(buffer);
        r.UserBufferLength = l->used * kSector;
    } else {
        const EmptyFieldImage image = GetEmptyFieldImage(channel == 1, m_standard == 625);
        if (!image.bytes) return ZAR_E_NO_MEMORY;
        r.BlockCount = image.sectors;
        r.UserBuffer = Address(image.bytes);
        r.UserBufferLength = image.length;
    }
    return Disk(r) ? ZAR_OK : ZAR_E_DRIVER;
}

// The caller's buffer must hold the whole field, or the whole empty image for an empty one.
int32_t CZarSystemFile::ReadField(uint32_t channel, uint32_t field, void* buffer, uint32_t bytes)
{
    ZAR_FIELD_LOCATION* l;
    if (int32_t result = GetNode(channel, field, &l); result != ZAR_OK) return result;
    if (!buffer) return ZAR_E_BAD_ARGUMENT;
    if (l->used == 0) {
        const EmptyFieldImage image = GetEmptyFieldImage(channel == 1, m_standard == 625);
        if (!image.bytes) return ZAR_E_NO_MEMORY;
        if (bytes < image.length) return ZAR_E_BAD_ARGUMENT;
        std::memcpy(buffer, image.bytes, image.length);
        return ZAR_OK;
    }
    if (uint64_t(l->used) * kSector > bytes) return ZAR_E_BAD_ARGUMENT;
    return ReadFile64(FieldFile(channel), kiv::FieldOffset(*l), buffer, l->used * kSector) ? ZAR_OK : ZAR_E_DRIVER;
}

uint32_t CZarSystemFile::FieldSize(uint32_t channel, uint32_t field)
{
    ZAR_FIELD_LOCATION* l;
    // Fields out of range and empty fields both report the size of the empty field.
    if (GetNode(channel, field, &l) != ZAR_OK || l->used == 0) return EmptyFieldSize();
    return l->used;
}

// Field k is put at dataStart + k × sectors × 512, with used 0 and all its sectors as padding.
// Each later write then goes through CheckWrite's rewrite branch.
bool CZarSystemFile::ReserveFixedFields(Channel& c, uint32_t sectors)
{
    for (size_t k = 0; k < c.fields.size(); ++k) {
        const uint64_t offset = c.dataStart + uint64_t(k) * sectors * kSector;
        c.fields[k] = {{uint32_t(offset >> 32), uint32_t(offset)}, 0, uint16_t(sectors)};
    }
    c.next = uint32_t(c.fields.size());
    c.dataSectors = uint64_t(c.fields.size()) * sectors;
    // The room is the file's from the start; a key kept in its own store
    // until the finish gets its room there.
    HANDLE file = FieldFile(uint32_t(&c - m_channels));
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG(c.dataStart + c.dataSectors * kSector);
    // Grows the file, or the store, to the end of the reserved space.
    return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && SetEndOfFile(file);
}

bool CZarSystemFile::MoveData(uint64_t from, uint64_t to, uint64_t bytes)
{
    // Towards the start of the file only: each piece is read before the
    // pieces written ahead of it can reach it.
    uint8_t* buffer = Buffer();
    if (!buffer || to > from) return false;
    for (uint64_t done = 0; done < bytes;) {
        const uint32_t n = uint32_t(std::min<uint64_t>(kBufferBytes, bytes - done));
        if (!ReadFile64(m_file, from + done, buffer, n) || !WriteFile64(m_file, to + done, buffer, n)) return false;
        done += n;
    }
    return true;
}

bool CZarSystemFile::LayOutFor(uint32_t frames, uint64_t fillSectors)
{
    // The index of a clip holds its frames, rounded up to whole sectors:
    // a clip stopped before the count it was created for gets the smaller
    // index, and its fill data move down behind it, so that every reader
    // finds the chunks where the frame count puts them.
    const kiv::Layout layout = kiv::ComputeLayout(true, frames, 0, 0);
    Channel& fill = m_channels[0];
    if (layout.fillData != fill.dataStart && !MoveData(fill.dataStart, layout.fillData, fillSectors * kSector))
        return false;
    // How far the fill data moved down; it is 0 when the layout did not change.
    const uint64_t shift = fill.dataStart - layout.fillData;
    for (ZAR_FIELD_LOCATION& l : fill.fields) {
        // Unplaced fields keep offset 0, which lies below the data, so they are left as they are.
        if (kiv::FieldOffset(l) < fill.dataStart) continue;  // not placed
        const uint64_t offset = kiv::FieldOffset(l) - shift;
        l.place[0] = uint32_t(offset >> 32);
        l.place[1] = uint32_t(offset);
    }
    m_indexBytes = layout.indexBytes;
    fill.indexBody = layout.fillIndexHeader + kiv::kChunkHeaderBytes;
    fill.dataStart = layout.fillData;
    m_channels[1].indexBody = layout.keyIndexHeader + kiv::kChunkHeaderBytes;
    uint8_t header[kiv::kChunkHeaderBytes];
    const uint32_t dataHeader = uint32_t(layout.fillDataHeader);
    std::vector<uint8_t> keyIndex(m_indexBytes, 0);
    // Rewrites the fill data header position that CreateFill put at offset 12.
    bool ok = WriteFile64(m_file, 12, &dataHeader, sizeof dataHeader);
    kiv::WriteChunkHeader(header, m_indexBytes + 16, kiv::kIndex, 0);
    ok = ok && WriteFile64(m_file, layout.fillIndexHeader, header, sizeof header);
    kiv::WriteChunkHeader(header, m_indexBytes + 16, kiv::kIndex, 1);
    ok = ok && WriteFile64(m_file, layout.keyIndexHeader, header, sizeof header);
    // The key index reads as no key until a recorded key stream fills it.
    return ok && (keyIndex.empty() || WriteFile64(m_file, m_channels[1].indexBody, keyIndex.data(),
                                                  uint32_t(keyIndex.size())));
}

// Writes the final format chunks, indexes and data headers, moves the stored key behind the fill,
// and cuts the file at the end of the last data. Once done, both channels stop writing, so calling
// it again does nothing.
int32_t CZarSystemFile::Finish()
{
    Channel& fill = m_channels[0];
    Channel& key = m_channels[1];
    if (!fill.writing && !key.writing) return ZAR_OK;
    const bool is625 = m_standard == 625;
    // Whole frames only; a clip of fixed-size fields keeps all it reserved.
    auto framesOf = [this](const Channel& c) { return m_fixedSize ? m_frames : std::min(m_frames, c.next / 2); };
    auto sectorsOf = [](const Channel& c, uint32_t frames) {
        uint64_t sectors = 0;
        for (uint32_t k = 0; k < 2 * frames; ++k) sectors += uint64_t(c.fields[k].used) + c.fields[k].padding;
        return sectors;
    };
    auto index = [this](const Channel& c, uint32_t frames) {
        std::vector<uint8_t> body(m_indexBytes, 0);
        for (uint32_t k = 0; k < 2 * frames; ++k) {
            // Each index entry is 4 bytes: the used sectors, then the padding, 2 bytes each.
            std::memcpy(&body[4 * k], &c.fields[k].used, 2);
            std::memcpy(&body[4 * k + 2], &c.fields[k].padding, 2);
        }
        return body;
    };
    bool ok = true;
    uint8_t chunk[kiv::kFormatChunkBytes];
    uint8_t header[kiv::kChunkHeaderBytes];
    // A key written after the fill gets the frame count the clip was opened with.
    const uint32_t frames = fill.writing ? framesOf(fill) : m_frames;
    if (fill.writing) {
        const uint64_t sectors = sectorsOf(fill, frames);
        // Only a clip this object created has its index shrunk and its data moved down.
        ok = !m_created || LayOutFor(frames, sectors);
        kiv::WriteFormatChunk(chunk, 0, is625, fill.uncompressed ? 1 : 0, frames);
        std::vector<uint8_t> body = index(fill, frames);
        // The chunk size counts the 16-byte header plus the data bytes.
        kiv::WriteChunkHeader(header, 16 + sectors * kSector, kiv::kData, 0);
        ok = ok && WriteFile64(m_file, kiv::kFillFormatOffset, chunk, sizeof chunk) &&
             (body.empty() || WriteFile64(m_file, fill.indexBody, body.data(), uint32_t(body.size()))) &&
             WriteFile64(m_file, fill.dataStart - kiv::kChunkHeaderBytes, header, sizeof header);
        fill.dataSectors = sectors;
        fill.writing = false;
    }
    // The end of the fill data, where a key data chunk's header goes.
    uint64_t end = fill.dataStart + fill.dataSectors * kSector;
    if (ok && key.writing && !key.recorded) {
        // A key prepared and never recorded: the file says so with a key
        // frame count of 0 and has no key data chunk.
        kiv::WriteFormatChunk(chunk, 1, is625, 0, 0);
        ok = WriteFile64(m_file, kiv::kKeyFormatOffset, chunk, sizeof chunk);
        key.writing = false;
    }
    if (ok && key.writing) {
        // The key takes the fill's frames; key fields beyond them are left out,
        // missing ones stay empty.
        const uint32_t keyFrames = frames;
        // The key is cut to the fill's frames; key frames that were never recorded are cleared
        // below, so they read as empty.
        std::vector<ZAR_FIELD_LOCATION> fields(key.fields.begin(), key.fields.begin() + 2 * keyFrames);
        for (uint32_t k = 2 * std::min(keyFrames, framesOf(key)); k < fields.size(); ++k) fields[k] = {};
        key.fields = fields;
        const uint64_t sectors = sectorsOf(key, keyFrames);
        const uint64_t start = end + kiv::kChunkHeaderBytes;
        if (key.pending) {
            // The stored key fields move behind the fill data, in order.
            uint8_t* buffer = Buffer();
            ok = buffer != nullptr;
            uint64_t from = 0;
            // Copies the store from its start. Each piece is zeroed first, and the read count is
            // not checked, so a short read leaves zeros in the file.
            for (uint64_t done = 0; ok && done < sectors * kSector;) {
                const uint32_t n = uint32_t(std::min<uint64_t>(kBufferBytes, sectors * kSector - done));
                std::memset(buffer, 0, n);
                DWORD got = 0;
                LARGE_INTEGER at;
                at.QuadPart = LONGLONG(from + done);
                ok = SetFilePointerEx(m_keyStore, at, nullptr, FILE_BEGIN) &&
                     ReadFile(m_keyStore, buffer, n, &got, nullptr) && WriteFile64(m_file, start + done, buffer, n);
                done += n;
            }
        } else {
            // A key added to an existing clip must already start right after the fill data; if it
            // does not, the finish fails.
            ok = start == key.dataStart;
        }
        kiv::WriteFormatChunk(chunk, 1, is625, key.uncompressed ? 1 : 0, keyFrames);
        std::vector<uint8_t> body = index(key, keyFrames);
        kiv::WriteChunkHeader(header, 16 + sectors * kSector, kiv::kData, 1);
        ok = ok && WriteFile64(m_file, kiv::kKeyFormatOffset, chunk, sizeof chunk) &&
             (body.empty() || WriteFile64(m_file, key.indexBody, body.data(), uint32_t(body.size()))) &&
             WriteFile64(m_file, end, header, sizeof header);
        end = start + sectors * kSector;
        key.writing = false;
    }
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG(end);
    // The file ends right after the last data chunk, dropping any room reserved past it.
    ok = ok && SetFilePointerEx(m_file, at, nullptr, FILE_BEGIN) && SetEndOfFile(m_file);
    return ok ? ZAR_OK : ZAR_E_DRIVER;
}

// Opens the clip only to read it, then fills the info block. Its time comes from the file's last
// write, since the clip holds none.
int32_t CZarSystemFile::ReadClipInfo(const std::u16string& path, ZAR_FILE_INFO* info)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return ZAR_E_DRIVER;
    kiv::Clip clip;
    const int32_t result = kiv::ReadClip(Reader(file), &clip);
    CloseHandle(file);
    if (result != ZAR_OK) return result;
    std::memset(info, 0, sizeof *info);
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW(path.c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        info->CreationTime = (uint64_t(found.ftLastWriteTime.dwHighDateTime) << 32) | found.ftLastWriteTime.dwLowDateTime;
        FindClose(find);
    }
    // Copies the 8-byte fill sector count into the stream value as it is.
    std::memcpy(info->VideoStreamValue, &clip.fillSectors, 8);
    info->MediaKind = 1;
    info->VideoStandard = clip.is625 ? 625 : 525;
    info->FrameCount = clip.frames;
    info->VideoBodyTableBlocks = kiv::IndexBytes(clip.frames) / kSector;
    // Flag 2 means the fill is uncompressed, 1 means key chunks exist, and 4 means the key is
    // uncompressed.
    uint32_t flags = kiv::CodingKindUncompressed(clip.fillKind) ? 2 : 0;
    if (clip.keyChunks) {
        info->AlphaBodyTableBlocks = kiv::IndexBytes(clip.frames) / kSector;
        flags |= 1;
        if (kiv::CodingKindUncompressed(clip.keyKind)) flags |= 4;
    }
    if (clip.keyPresent) std::memcpy(info->AlphaStreamValue, &clip.keySectors, 8);
    info->Flags = flags;
    info->VideoSdtiType = SubKind(clip.fillKind);
    info->AlphaSdtiType = SubKind(clip.keyKind);
    std::memcpy(info->AppData, clip.info, sizeof info->AppData);
    const size_t slash = path.find_last_of(u'\\');
    const std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
    // The name is cut to ZARFS_NAME_CHARS − 1 characters, so the zero from the memset stays at its
    // end; each character is 2 bytes.
    std::memcpy(info->Name, name.data(), std::min<size_t>(name.size(), ZARFS_NAME_CHARS - 1) * 2);
    return ZAR_OK;
}

int32_t CZarSystemFile::WriteClipInfo(const std::u16string& path, const uint8_t* block)
{
    if (!block) return ZAR_E_BAD_ARGUMENT;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return ZAR_E_DRIVER;
    // Only the info block of a clip file: another file is left as it is.
    uint8_t head[kiv::kInfoBlockOffset];
    // The info block is written only when the file starts with the clip tag.
    const bool ok = ReadAt(file, 0, head, sizeof head) && std::memcmp(head, "KIV0", 4) == 0 &&
                    WriteAt64(file, kiv::kInfoBlockOffset, block, kiv::kInfoBlockBytes);
    CloseHandle(file);
    return ok ? ZAR_OK : ZAR_E_DRIVER;
}

// A clip file held in memory, for the clip item, stream and transfer tests:
// F frames whose fields have the sizes the test gives (0 = an empty field).
// Each field's data is its own byte pattern. Loads into board memory go to
// the board as host-to-board requests when a connection is given, and are
// kept in a list either way.
#pragma once

#include <cstring>
#include <mutex>
#include <vector>

#include "include/zarkd.h"
#include "lib/core/zar_connection.h"
#include "lib/play/zar_file.h"

// Keeps every field in one buffer. Each field's location holds target 0 in place[0], its start in
// sectors in place[1], its sector count in used, and padding, which starts at 0.
class MemoryClipFile : public CZarFile {
public:
    // One record for each FillFieldToBoard call on a field in range, whichever fill or key variant
    // made the call.
    struct Load {
        uint32_t field, block;
    };

    // Fields are laid end to end. For example, sectors {2, 0, 3} gives offsets 0, 2 and 2 and a
    // buffer of 5 sectors.
    MemoryClipFile(std::vector<uint16_t> sectors, CBoardConnection* connection = nullptr, std::u16string path = {})
        : CZarFile(std::move(path)), m_connection(connection)
    {
        m_accessMode = GENERIC_READ;
        uint32_t offset = 0;
        for (uint32_t k = 0; k < sectors.size(); ++k) {
            m_fields.push_back({{0, offset}, sectors[k], 0});
            offset += sectors[k];
        }
        // At least one sector is allocated, so a file made only of empty fields still gets a
        // buffer; its memsets then copy zero bytes.
        const size_t bytes = size_t(std::max<uint32_t>(offset, 1)) * 512;
        m_data = static_cast<uint8_t*>(VirtualAlloc(nullptr, bytes, MEM_COMMIT, PAGE_READWRITE));
        // Each field is filled with the low byte of its index, so field 257 holds 0x01 bytes, the
        // same as field 1.
        for (uint32_t k = 0; k < m_fields.size(); ++k)
            std::memset(m_data + size_t(m_fields[k].place[1]) * 512, int(k & 0xFF), size_t(m_fields[k].used) * 512);
    }
    // Fields with the given contents (each padded to whole sectors).
    MemoryClipFile(const std::vector<std::vector<uint8_t>>& fields, CBoardConnection* connection)
        : MemoryClipFile(SectorsOf(fields), connection)
    {
        // The delegated constructor already filled each field with its pattern. Zeroing it first
        // leaves the bytes past the given content as zeros rather than pattern.
        for (uint32_t k = 0; k < fields.size(); ++k) {
            uint8_t* at = m_data + size_t(m_fields[k].place[1]) * 512;
            std::memset(at, 0, size_t(m_fields[k].used) * 512);
            std::memcpy(at, fields[k].data(), fields[k].size());
        }
    }
    ~MemoryClipFile() override { VirtualFree(m_data, 0, MEM_RELEASE); }
    // Rounds up to whole sectors: 513 bytes gives 2 sectors, and 0 bytes gives an empty field.
    static std::vector<uint16_t> SectorsOf(const std::vector<std::vector<uint8_t>>& fields)
    {
        std::vector<uint16_t> sectors;
        for (const auto& f : fields) sectors.push_back(uint16_t((f.size() + 511) / 512));
        return sectors;
    }

    // Returns a copy taken under the lock, because loads are recorded under the same lock.
    std::vector<Load> Loads()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_loads;
    }
    void SetAccess(uint32_t access) { m_accessMode = access; }
    // Counts the calls to OpenForAccess.
    uint32_t opens = 0;

    // Counts two fields to a frame, so with an odd number of fields the last one is not counted.
    uint32_t GetFrameCount() override { return uint32_t(m_fields.size() / 2); }
    int32_t CreateFill(uint32_t, uint32_t, uint32_t, uint32_t) override { return ZAR_OK; }
    int32_t CreateKey(uint32_t, uint32_t, uint32_t, uint32_t) override { return ZAR_OK; }
    int32_t OpenForAccess(uint32_t access) override
    {
        ++opens;
        m_accessMode = access;
        return ZAR_OK;
    }
    // Writable files take a field of up to the sectors it was made with.
    int32_t CheckFieldWrite(uint32_t field, uint32_t sectors) override
    {
        // Both field writes and WriteAt are refused unless m_writable is set.
        if (!m_writable) return ZAR_E_DRIVER;
        if (field >= m_fields.size()) return ZAR_E_FIELD_RANGE;
        ZAR_FIELD_LOCATION& l = m_fields[field];
        // The room is used plus padding, so shrinking a field moves the freed sectors into
        // padding. For example, with 4 used, writing 3 sectors leaves used 3 and padding 1;
        // writing 4 again fits, and writing 5 returns ZAR_E_NO_ROOM.
        const uint32_t room = uint32_t(l.used) + l.padding;
        if (sectors > room) return ZAR_E_NO_ROOM;
        l.used = uint16_t(sectors);
        l.padding = uint16_t(room - sectors);
        return ZAR_OK;
    }
    int32_t WriteAt(const ZAR_FIELD_LOCATION& at, const void* buffer, uint32_t length) override
    {
        // Accepts only whole sectors that fit inside the location's used plus padding.
        if (!m_writable || length % 512 != 0 || length / 512 > uint32_t(at.used) + at.padding) return ZAR_E_DRIVER;
        std::memcpy(m_data + size_t(at.place[1]) * 512, buffer, length);
        return ZAR_OK;
    }
    int32_t TransferField(const ZAR_FIELD_TRANSFER&) override { return ZAR_E_DRIVER; }
    int32_t GetFillNode(uint32_t field, ZAR_FIELD_LOCATION** node) override
    {
        if (field >= m_fields.size()) return ZAR_E_FIELD_RANGE;
        *node = &m_fields[field];
        return ZAR_OK;
    }
    // Key fields are the same fields as fill fields in every call.
    int32_t CheckKeyFieldWrite(uint32_t field, uint32_t sectors) override { return CheckFieldWrite(field, sectors); }
    int32_t GetKeyNode(uint32_t field, ZAR_FIELD_LOCATION** node) override { return GetFillNode(field, node); }
    int32_t FillFieldToBoard(uint32_t field, uint32_t block, uint32_t = 0) override
    {
        // A field out of range is refused before anything is recorded.
        if (field >= m_fields.size()) return ZAR_E_FIELD_RANGE;
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_loads.push_back({field, block});
        }
        if (!m_connection) return ZAR_OK;
        const ZAR_FIELD_LOCATION& l = m_fields[field];
        // Builds a copy from the field's bytes in host memory to board memory at byte address
        // block * 512.
        ZAR_DISK_REQUEST r{};
        r.Operation = ZAR_DISK_OP_SDRAM_WRITE;
        r.TargetId = 255;
        r.BlockCount = l.used;
        r.AccessMode = 2;
        r.OwnsScsi = 1;
        r.ScsiStatus = 0;  // a board memory copy leaves the status as sent unless it failed
        r.UserBuffer = uint32_t(reinterpret_cast<uintptr_t>(m_data + size_t(l.place[1]) * 512));
        r.UserBufferLength = uint32_t(l.used) * 512;
        r.SdramAddress = block * 512;
        DWORD returned = 0;
        // Succeeds only when the device call succeeds and ScsiStatus comes back 0.
        return SendDeviceRequest(m_connection->m_hBoard, IOCTL_ZAR_DISK_REQUEST, &r, sizeof r, &r, sizeof r,
                                 &returned, nullptr) && r.ScsiStatus == 0
                   ? ZAR_OK
                   : ZAR_E_DRIVER;
    }
    // The sync and key load variants all go through FillFieldToBoard, so every load lands in the
    // same list.
    int32_t FillFieldToBoardSync(uint32_t field, uint32_t block, uint32_t = 0, uint32_t = 0) override
    {
        return FillFieldToBoard(field, block);
    }
    int32_t KeyFieldToBoard(uint32_t field, uint32_t block, uint32_t = 0) override { return FillFieldToBoard(field, block); }
    int32_t KeyFieldToBoardSync(uint32_t field, uint32_t block, uint32_t = 0, uint32_t = 0) override
    {
        return FillFieldToBoard(field, block);
    }
    int32_t ReadFillField(uint32_t field, void* buffer, uint32_t bytes) override
    {
        if (field >= m_fields.size()) return ZAR_E_FIELD_RANGE;
        const ZAR_FIELD_LOCATION& l = m_fields[field];
        // An empty field, or a buffer smaller than the field's whole sectors, fails; otherwise
        // exactly used * 512 bytes are copied.
        if (l.used == 0 || bytes < uint32_t(l.used) * 512) return ZAR_E_DRIVER;
        std::memcpy(buffer, m_data + size_t(l.place[1]) * 512, size_t(l.used) * 512);
        return ZAR_OK;
    }
    int32_t ReadKeyField(uint32_t field, void* buffer, uint32_t bytes) override
    {
        return ReadFillField(field, buffer, bytes);
    }
    uint32_t GetFillFieldSize(uint32_t field) override
    {
        // A field out of range or an empty field reports EmptyFieldSize().
        if (field >= m_fields.size() || m_fields[field].used == 0) return EmptyFieldSize();
        return m_fields[field].used;
    }
    uint32_t GetKeyFieldSize(uint32_t field) override { return GetFillFieldSize(field); }
    uint32_t IsFillUncompressed() override { return m_uncompressed; }
    uint32_t IsKeyUncompressed() override { return m_uncompressed; }
    int32_t GetFieldPlacement(uint32_t field, uint32_t* target, uint32_t* block, uint32_t* sectors) override
    {
        // For a field out of range the outputs are left untouched; for an empty field they are
        // written and 0 is still returned.
        if (field >= m_fields.size()) return 0;
        *target = m_fields[field].place[0];
        *block = m_fields[field].place[1];
        *sectors = m_fields[field].used;
        return m_fields[field].used != 0;
    }

    // Reported for both fill and key.
    uint32_t m_uncompressed = 0;
    bool m_writable = false;

private:
    CBoardConnection* m_connection;
    std::vector<ZAR_FIELD_LOCATION> m_fields;
    uint8_t* m_data = nullptr;
    std::mutex m_lock;
    std::vector<Load> m_loads;
};

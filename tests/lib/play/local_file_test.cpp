// Clips on a media volume through the library: recorded field by field
// (from board memory and from host buffers), placed round-robin over the
// volume's drives, read back through the library and through the drive
// letter byte for byte, and a clip written through the drive letter read
// through the library; WriteAt's lengths, an existing name, the padding of
// an overrun and the recording side file.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "lib/core/zar_connection.h"
#include "lib/core/zar_side_file.h"
#include "lib/play/zar_clip_format.h"
#include "lib/play/zar_local_file.h"
#include "lib/play/zar_system_file.h"
#include "tests/lib/play/media_library_machine.h"

namespace {

constexpr char16_t kClip[] = u"P:\\KIV\\Media\\Clips\\take.kiv";
constexpr uint32_t kSlot = 0x2000;  // board memory the test stages fields in, in 512-byte units

// The byte depends on the field number, the position in the field and the sector index (i >> 9),
// so a field read from the wrong field or with its sectors out of order fails the compare. Field 1
// gives 31 at byte 0 and 32 at byte 512: 31 + 3584 + 1 = 3616, and 3616 mod 256 is 32.
uint8_t FieldByte(uint32_t field, uint32_t i) { return uint8_t(field * 31 + i * 7 + (i >> 9)); }

// A field's expected content, always whole sectors of 512 bytes. The same call builds what is
// written and what a read is checked against.
std::vector<uint8_t> FieldData(uint32_t field, uint32_t sectors)
{
    std::vector<uint8_t> data(size_t(sectors) * 512);
    for (size_t i = 0; i < data.size(); ++i) data[i] = FieldByte(field, uint32_t(i));
    return data;
}

// Host memory a disk request may name.
struct HostBuffer {
    // VirtualAlloc gives committed, page-aligned memory. The disk requests below pass its address
    // as a 32-bit value.
    explicit HostBuffer(size_t n) : bytes(static_cast<uint8_t*>(VirtualAlloc(nullptr, n, MEM_COMMIT, PAGE_READWRITE))) {}
    ~HostBuffer() { VirtualFree(bytes, 0, MEM_RELEASE); }
    uint8_t* bytes;
};

// Reads through the drive letter in 64 KiB chunks until ReadFile fails or returns no bytes. A file
// that cannot be opened gives an empty vector, which the caller treats as a failure.
std::vector<uint8_t> ReadWhole(const char16_t* path)
{
    std::vector<uint8_t> out;
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return out;
    std::vector<uint8_t> chunk(65536);
    DWORD got = 0;
    while (ReadFile(h, chunk.data(), DWORD(chunk.size()), &got, nullptr) && got > 0)
        out.insert(out.end(), chunk.begin(), chunk.begin() + got);
    CloseHandle(h);
    return out;
}

// Whether the folder lists the file.
bool Listed(const char* path)
{
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(path, &data);
    if (find == INVALID_HANDLE_VALUE) return false;
    FindClose(find);
    return true;
}

// The parameter is the drive count. Drives() turns it into the simulated machine's drives, and
// SetUp formats them all as one volume named Media.
class MediaClip : public MediaLibraryMachine, public ::testing::WithParamInterface<int> {
protected:
    std::vector<sim::DriveConfig> Drives() override
    {
        std::vector<sim::DriveConfig> drives;
        for (int i = 0; i < DriveCount(); ++i) drives.push_back(Drive(i));
        return drives;
    }
    // Virtual so that MediaClipTwoDrives, used by TEST_F where there is no parameter, can fix the
    // count without GetParam.
    virtual int DriveCount() const { return GetParam(); }

    void SetUp() override
    {
        MediaFsMachine::SetUp();
        // Stops here if the machine did not start, so nothing is formatted or opened on a
        // half-built machine.
        if (HasFatalFailure()) return;
        std::vector<ULONG> ids;
        for (int i = 0; i < DriveCount(); ++i) ids.push_back(ULONG(i));
        // The ids 0 to n-1 are exactly the drives Drives() configured, so every drive joins the
        // volume.
        ASSERT_EQ(Format(u"Media", ids), ZARFS_FORMAT_OK);
        // Made through the drive letter; kClip and every other clip path here lie in this folder.
        ASSERT_TRUE(CreateDirectoryA("P:\\KIV\\Media\\Clips", nullptr)) << GetLastError();
        connection_ = std::make_unique<CBoardConnection>(0);
        ASSERT_NE(connection_->m_hBoard, INVALID_HANDLE_VALUE);
        ASSERT_NE(connection_->m_hFileSystem, INVALID_HANDLE_VALUE);
    }
    void TearDown() override
    {
        connection_.reset();
        MediaLibraryMachine::TearDown();
    }

    // One DeviceIoControl with the record as both input and output, so results the driver writes
    // back, such as ScsiStatus, reach the caller. Returns only whether the call itself succeeded.
    bool Board(uint32_t code, void* record = nullptr, DWORD bytes = 0)
    {
        DWORD returned = 0;
        return DeviceIoControl(connection_->m_hBoard, code, record, bytes, record, bytes, &returned, nullptr);
    }
    // Host memory to board memory and back, the bus held by the caller.
    bool BoardMemory(uint32_t op, uint8_t* host, uint32_t sectors, uint32_t slot)
    {
        ZAR_DISK_REQUEST r{};
        r.Operation = op;
        r.BlockCount = sectors;
        r.AccessMode = ZAR_DISK_ACCESS_1;
        r.OwnsScsi = 1;
        r.SdramAddress = slot * 512;
        r.UserBuffer = uint32_t(reinterpret_cast<uintptr_t>(host));
        r.UserBufferLength = sectors * 512;
        r.ScsiStatus = 0;  // a copy writes its status only when it fails
        return Board(IOCTL_ZAR_DISK_REQUEST, &r, sizeof r) && r.ScsiStatus == 0;
    }

    // Returns a reference-counted file. Callers wrap it in FilePtr so it is given up with Release,
    // never delete.
    CZarLocalFile* NewFile(const char16_t* path = kClip) { return new CZarLocalFile(path, connection_.get()); }

    std::unique_ptr<CBoardConnection> connection_;
};

void ReleaseFile(CZarFile* f) { f->Release(); }
using FilePtr = std::unique_ptr<CZarLocalFile, void (*)(CZarFile*)>;

TEST_P(MediaClip, ThreeHundredFieldsReadBackIdenticalThroughTheLibraryAndTheDrive)
{
    // 150 frames of two fields each, each field at most 40 sectors, the size CreateFill is given.
    constexpr uint32_t kFrames = 150, kFields = 2 * kFrames, kPerField = 40;
    const uint32_t drives = uint32_t(DriveCount());
    // Sizes run from 1 to 40 and differ from field to field: n = 0 gives 1, n = 2 gives 15 and n =
    // 6 gives 1 + 42 mod 40 = 3.
    auto sectorsOf = [](uint32_t n) { return 1 + (n * 7) % kPerField; };
    // Sized to the library's largest transfer, so every field and every ReadFillField below fits.
    HostBuffer host(CZarLocalFile::kMaxTransferBytes);
    {
        FilePtr file(NewFile(), ReleaseFile);
        ASSERT_EQ(file->CreateFill(kPerField, kFrames, 0, 0), ZAR_OK);
        ASSERT_EQ(file->Drives(), drives);
        // Both BoardMemory and the TransferField request claim the bus (OwnsScsi), so it is taken
        // here. It is released before the ReadFillField loop, which runs without it.
        ASSERT_TRUE(Board(IOCTL_ZAR_ACQUIRE_SCSI));
        // The next expected sector on each drive, used to check that each drive's fields follow
        // one another.
        std::vector<uint32_t> cursor(drives, 0);
        for (uint32_t n = 0; n < kFields; ++n) {
            const uint32_t sectors = sectorsOf(n);
            std::vector<uint8_t> data = FieldData(n, sectors);
            std::memcpy(host.bytes, data.data(), data.size());
            // Must come before GetFillNode and the write, because it gives field n its place and
            // size.
            ASSERT_EQ(file->CheckFieldWrite(n, sectors), ZAR_OK) << n;
            ZAR_FIELD_LOCATION* node;
            ASSERT_EQ(file->GetFillNode(n, &node), ZAR_OK);
            // Round robin: field n on drive n mod d, each drive's fields back to back.
            if (n < drives) cursor[n] = node->place[1];
            EXPECT_EQ(node->place[0], n % drives) << n;
            EXPECT_EQ(node->place[1], cursor[n % drives]) << n;
            cursor[n % drives] += sectors;
            // Every third field goes from host memory through WriteAt and the rest through board
            // memory and TransferField, so both write paths are interleaved in one clip.
            if (n % 3 == 0) {
                ASSERT_EQ(file->WriteAt(*node, host.bytes, sectors * 512), ZAR_OK) << n;
            } else {
                // The recorder's way: the field from board memory to its place.
                ASSERT_TRUE(BoardMemory(ZAR_DISK_OP_SDRAM_WRITE, host.bytes, sectors, kSlot));
                ZAR_DISK_REQUEST request{};
                request.Operation = ZAR_DISK_OP_WRITE;
                request.AccessMode = ZAR_DISK_ACCESS_1;
                request.OwnsScsi = 1;
                ASSERT_EQ(file->TransferField({n, 0, kSlot, 0, 0, &request}), ZAR_OK) << n;
            }
        }
        // Back from the disk to board memory, then to the host: the same bytes.
        for (uint32_t n : {0u, 1u, 151u, 299u}) {
            ASSERT_EQ(file->FillFieldToBoard(n, kSlot), ZAR_OK);
            // Zeroed first, so bytes left over from staging cannot pass the compare after the
            // board read.
            std::memset(host.bytes, 0, sectorsOf(n) * 512);
            ASSERT_TRUE(BoardMemory(ZAR_DISK_OP_SDRAM_READ, host.bytes, sectorsOf(n), kSlot));
            EXPECT_EQ(std::memcmp(host.bytes, FieldData(n, sectorsOf(n)).data(), sectorsOf(n) * 512), 0) << n;
        }
        ASSERT_TRUE(Board(IOCTL_ZAR_RELEASE_SCSI));
        // Compares only the field's own sectors, since the buffer is larger than most fields.
        for (uint32_t n = 0; n < kFields; ++n) {
            ASSERT_EQ(file->ReadFillField(n, host.bytes, CZarLocalFile::kMaxTransferBytes), ZAR_OK);
            ASSERT_EQ(std::memcmp(host.bytes, FieldData(n, sectorsOf(n)).data(), sectorsOf(n) * 512), 0) << n;
        }
    }  // finished: the clip settled with its 150 frames

    // Through the drive letter: a clip file whose every field is the field recorded.
    std::vector<uint8_t> view = ReadWhole(kClip);
    ASSERT_FALSE(view.empty());
    kiv::Clip clip;
    // Tests at > size before size - at < n so the subtraction cannot wrap. It answers false on a
    // short read instead of copying past the view.
    auto reader = [&view](uint64_t at, void* out, uint32_t n) {
        if (at > view.size() || view.size() - at < n) return false;
        std::memcpy(out, &view[at], n);
        return true;
    };
    ASSERT_EQ(kiv::ReadClip(reader, &clip), ZAR_OK);
    ASSERT_EQ(clip.frames, kFrames);
    for (uint32_t n = 0; n < kFields; ++n) {
        // The parsed index gives each field's sector count, and FieldOffset gives its byte offset
        // within the file read through the drive letter.
        ASSERT_EQ(clip.fill[n].used, sectorsOf(n)) << n;
        ASSERT_EQ(std::memcmp(&view[kiv::FieldOffset(clip.fill[n])], FieldData(n, sectorsOf(n)).data(),
                              sectorsOf(n) * 512),
                  0)
            << n;
    }

    // The other way round: that clip file written through the drive letter
    // becomes a media clip the library reads field for field.
    constexpr char16_t kCopy[] = u"P:\\KIV\\Media\\Clips\\copy.kiv";
    // CREATE_NEW fails if the name exists, so the copy is a file made only by this write.
    HANDLE out = CreateFileW(kCopy, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(out, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(out, view.data(), DWORD(view.size()), &written, nullptr));
    ASSERT_EQ(written, view.size());
    CloseHandle(out);
    // The recorded clip and its copy must read the same. kFields (300) is one past the last field,
    // so asking for it gives ZAR_E_FIELD_RANGE.
    for (const char16_t* path : {kClip, kCopy}) {
        FilePtr file(NewFile(path), ReleaseFile);
        ASSERT_EQ(file->OpenForAccess(GENERIC_READ), ZAR_OK);
        EXPECT_EQ(file->GetFrameCount(), kFrames);
        for (uint32_t n = 0; n < kFields; ++n) {
            ASSERT_EQ(file->GetFillFieldSize(n), sectorsOf(n));
            ASSERT_EQ(file->ReadFillField(n, host.bytes, CZarLocalFile::kMaxTransferBytes), ZAR_OK);
            ASSERT_EQ(std::memcmp(host.bytes, FieldData(n, sectorsOf(n)).data(), sectorsOf(n) * 512), 0) << n;
        }
        ZAR_FIELD_LOCATION* node;
        EXPECT_EQ(file->GetFillNode(kFields, &node), ZAR_E_FIELD_RANGE);
    }
}

// Runs the suite with 2 and 4 drives, each run named by its drive count.
INSTANTIATE_TEST_SUITE_P(Drives, MediaClip, ::testing::Values(2, 4),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

class MediaClipTwoDrives : public MediaClip {
protected:
    int DriveCount() const override { return 2; }
};

TEST_F(MediaClipTwoDrives, WriteAtTakesWholeSectorsUpToAnUncompressedFieldAndAnExistingNameIsRefused)
{
    // The largest transfer plus one sector, all 0x5A, so the lengths below are read from the
    // buffer.
    HostBuffer host(CZarLocalFile::kMaxTransferBytes + 512);
    std::memset(host.bytes, 0x5A, CZarLocalFile::kMaxTransferBytes + 512);
    FilePtr file(NewFile(), ReleaseFile);
    // 810 sectors a field, which is 810 * 512 = 414,720 bytes, the first length tried.
    ASSERT_EQ(file->CreateFill(810, 2, 0, 0), ZAR_OK);
    ASSERT_EQ(file->CheckFieldWrite(0, 810), ZAR_OK);
    ZAR_FIELD_LOCATION* node;
    ASSERT_EQ(file->GetFillNode(0, &node), ZAR_OK);
    const struct {
        uint32_t length;
        int32_t result;
    } cases[] = {{414720, ZAR_OK}, {414721, ZAR_E_DRIVER}, {511, ZAR_E_DRIVER}, {1000, ZAR_E_DRIVER}, {512, ZAR_OK}};
    for (const auto& c : cases) EXPECT_EQ(file->WriteAt(*node, host.bytes, c.length), c.result) << c.length;
    EXPECT_EQ(file->WriteAt(*node, nullptr, 512), ZAR_E_DRIVER);

    // A second object on the same path cannot create the clip while the first holds it.
    FilePtr again(NewFile(), ReleaseFile);
    EXPECT_EQ(again->CreateFill(40, 2, 0, 0), ZAR_E_CLIP_EXISTS);
}

TEST_F(MediaClipTwoDrives, AClipCopiedFromAnotherClipFileHoldsItsFieldsAndARangeOfOtherFramesIsRefused)
{
    // The source: a clip of 3 frames on an ordinary volume.
    ASSERT_TRUE(CreateDirectoryA("C:\\clips", nullptr));
    // The source is on an ordinary volume. Its field n is n + 3 sectors, so sizes run from 3 to 8.
    auto* source = new CZarSystemFile(u"C:\\clips\\source.kiv", connection_.get());
    ASSERT_EQ(source->CreateFill(16, 3, 0, 0), ZAR_OK);
    for (uint32_t n = 0; n < 6; ++n) {
        std::vector<uint8_t> data = FieldData(n, n + 3);
        ZAR_FIELD_LOCATION* l;
        ASSERT_EQ(source->CheckFieldWrite(n, n + 3), ZAR_OK);
        ASSERT_EQ(source->GetFillNode(n, &l), ZAR_OK);
        ASSERT_EQ(source->WriteAt(*l, data.data(), uint32_t(data.size())), ZAR_OK);
    }
    // Released and reopened with OpenForAccess, so the copy reads the source as a finished clip
    // rather than one being made.
    source->Release();
    source = new CZarSystemFile(u"C:\\clips\\source.kiv", connection_.get());
    ASSERT_EQ(source->OpenForAccess(GENERIC_READ), ZAR_OK);

    FilePtr file(NewFile(), ReleaseFile);
    ASSERT_EQ(file->CreateFill(16, 3, 0, 0), ZAR_OK);
    // The copy counts what it has copied here. It stays 0 when the range is refused and ends at 6,
    // the fields copied.
    volatile LONG progress = 0;
    EXPECT_EQ(file->CopyFillFields(source, 0, 3, &progress, nullptr), ZAR_E_FRAME_COUNT);
    EXPECT_EQ(progress, 0);
    // 0 to 5 copies all six fields of the source's three frames, each keeping its own size.
    ASSERT_EQ(file->CopyFillFields(source, 0, 5, &progress, nullptr), ZAR_OK);
    EXPECT_EQ(progress, 6);
    HostBuffer host(CZarLocalFile::kMaxTransferBytes);
    for (uint32_t n = 0; n < 6; ++n) {
        ASSERT_EQ(file->GetFillFieldSize(n), n + 3);
        ASSERT_EQ(file->ReadFillField(n, host.bytes, CZarLocalFile::kMaxTransferBytes), ZAR_OK);
        EXPECT_EQ(std::memcmp(host.bytes, FieldData(n, n + 3).data(), (n + 3) * 512), 0) << n;
    }
    source->Release();
}

TEST_F(MediaClipTwoDrives, ACreateWhoseSpaceIsRefusedLeavesNoClipAndTheNameCanBeCreatedAgain)
{
    // Free blocks of the first volume, compared before and after each failed create.
    auto freeBlocks = [this] {
        ULONGLONG total = 0, free = 0;
        ZarFsHwGetVolumeSpaceInfo(Volumes().at(0), &total, &free);
        return free;
    };
    // Two drives of 16,384 blocks; a channel of F frames takes F x its
    // sectors a field on each drive.
    const struct {
        const char* what;
        uint32_t fillSectors, keySectors, frames;  // no key when keySectors is 0
    } cases[] = {
        {"the fill's space refused", 810, 0, 100000},
        {"the key's space refused after the fill's was given", 5, 40, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ULONGLONG before = freeBlocks();
        {
            FilePtr file(NewFile(), ReleaseFile);
            if (c.keySectors == 0) {
                EXPECT_EQ(file->CreateFill(c.fillSectors, c.frames, 0, 0), ZARFS_ALLOCATE_E_NO_SPACE);
            } else {
                ASSERT_EQ(file->CreateFill(c.fillSectors, c.frames, 0, 0), ZAR_OK);
                EXPECT_EQ(file->CreateKey(c.keySectors, c.frames, 0, 0), ZARFS_ALLOCATE_E_NO_SPACE);
            }
        }
        EXPECT_FALSE(Listed("P:\\KIV\\Media\\Clips\\take.kiv")) << "no clip left behind";
        EXPECT_EQ(freeBlocks(), before) << "every block the failed create took is free again";
        FilePtr file(NewFile(), ReleaseFile);
        ASSERT_EQ(file->CreateFill(40, 2, 0, 0), ZAR_OK);
        // A create refused because the name exists leaves that clip alone.
        FilePtr again(NewFile(), ReleaseFile);
        EXPECT_EQ(again->CreateFill(40, 2, 0, 0), ZAR_E_CLIP_EXISTS);
        EXPECT_TRUE(Listed("P:\\KIV\\Media\\Clips\\take.kiv"));
        // Released before the delete through the drive letter, so the next case starts with no
        // clip at kClip.
        file.reset();
        ASSERT_TRUE(DeleteFileW(kClip)) << GetLastError();
    }
}

TEST_F(MediaClipTwoDrives, AFieldOfAFrameLeftHalfRecordedHasNoEntryInTheFinishedIndex)
{
    // Stopped after 7 fields of a clip made for 10 frames: 3 whole frames.
    {
        FilePtr file(NewFile(), ReleaseFile);
        ASSERT_EQ(file->CreateFill(20, 10, 0, 0), ZAR_OK);
        // Only CheckFieldWrite, no data: seven fields of 4 to 10 sectors. The clip is closed when
        // the scope ends.
        for (uint32_t n = 0; n < 7; ++n) ASSERT_EQ(file->CheckFieldWrite(n, 4 + n), ZAR_OK) << n;
    }
    const std::vector<uint8_t> view = ReadWhole(kClip);
    ASSERT_GT(view.size(), 344u + 512u);
    uint32_t frames = 0;
    // The frame count stored at byte 320 of the finished file: 7 fields make 3 whole frames.
    std::memcpy(&frames, &view[288 + 32], 4);
    ASSERT_EQ(frames, 3u);
    // The index body of a clip without key stream starts at 344.
    for (uint32_t n = 0; n < 128; ++n) {
        uint32_t entry = 0;
        std::memcpy(&entry, &view[344 + 4 * n], 4);
        // Fields 0 to 5 keep their sizes 4 to 9. Field 6, of the half-recorded frame, and every
        // later one read 0.
        EXPECT_EQ(entry, n < 6 ? 4 + n : 0u) << "field " << n;
    }
}

TEST_F(MediaClipTwoDrives, AnOverrunLeavesNoNegativePaddingAndAReRecordedFieldKeepsItsRoom)
{
    HKEY key;
    // Set under board 0's parameters before the clip is made. With it, a field larger than the
    // fill's size is accepted.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, CZarFile::ParametersKeyPath(0).c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    DWORD one = 1;
    ASSERT_EQ(RegSetValueExA(key, "AllowDataOverruns", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
              ERROR_SUCCESS);
    RegCloseKey(key);
    FilePtr file(NewFile(), ReleaseFile);
    ASSERT_EQ(file->CreateFill(10, 4, /*reserve*/ 1, 0), ZAR_OK);
    ZAR_FIELD_LOCATION* node;
    // 15 sectors against a fill of 10: taken as an overrun.
    ASSERT_EQ(file->CheckFieldWrite(0, 15), ZAR_OK);
    ASSERT_EQ(file->GetFillNode(0, &node), ZAR_OK);
    EXPECT_EQ(node->used, 15);
    EXPECT_EQ(node->padding, 0) << "an overrun gets no padding, never a negative one";
    ASSERT_EQ(file->CheckFieldWrite(1, 4), ZAR_OK);
    ASSERT_EQ(file->GetFillNode(1, &node), ZAR_OK);
    // 10 - 4 = 6 sectors of padding for a field under its size.
    EXPECT_EQ(node->padding, 6);
    // Field 0 recorded again: smaller fits and the rest becomes padding, larger does not.
    EXPECT_EQ(file->CheckFieldWrite(0, 16), ZAR_E_NO_ROOM);
    ASSERT_EQ(file->CheckFieldWrite(0, 5), ZAR_OK);
    ASSERT_EQ(file->GetFillNode(0, &node), ZAR_OK);
    EXPECT_EQ(node->used, 5);
    EXPECT_EQ(node->padding, 10);
    // Only fields 0 and 1 exist, so 2 is the next and 3 is refused.
    EXPECT_EQ(file->CheckFieldWrite(3, 4), ZAR_E_NO_ROOM) << "a field beyond the next";
    // Field 2 goes on drive 0 after field 0's room; a field past the run is refused.
    ASSERT_EQ(file->CheckFieldWrite(2, 10), ZAR_OK);
    ZAR_FIELD_LOCATION* first;
    ASSERT_EQ(file->GetFillNode(0, &first), ZAR_OK);
    ASSERT_EQ(file->GetFillNode(2, &node), ZAR_OK);
    // Starts 15 sectors after field 0, the room field 0 took, not the 5 it now uses.
    EXPECT_EQ(node->place[1], first->place[1] + 15);
}

TEST_F(MediaClipTwoDrives, TheSideFileIsTheBoardsOwnAndHoldsTheClipAndItsFieldEntries)
{
    // Board 0's path has no number, and board 3's carries it.
    EXPECT_NE(CZarLocalFile::SideFilePath(0).find("\\system32\\drivers\\!KIVBKUP.!BT"), std::string::npos);
    EXPECT_NE(CZarLocalFile::SideFilePath(3).find("\\system32\\drivers\\!KIVBKUP3.!BT"), std::string::npos);
    FilePtr file(NewFile(), ReleaseFile);
    ASSERT_EQ(file->CreateFill(20, 3, 1, 0), ZAR_OK);
    // Returns 0 while no field is recorded and 1 once one is.
    EXPECT_EQ(file->CreateSideFile(0), 0) << "no field recorded yet: nothing written";
    ASSERT_EQ(file->CheckFieldWrite(0, 12), ZAR_OK);
    ASSERT_EQ(file->CreateSideFile(0), 1);
    ASSERT_EQ(file->AppendSideFile(1, 0, 6, 7), ZAR_OK);  // fields 1-5, then wraps to 0 and 1
    ASSERT_EQ(file->SetSideFileField(2, 7), ZAR_OK);
    std::vector<uint8_t> bytes;
    {
        HANDLE h = CreateFileA(CZarLocalFile::SideFilePath(0).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        bytes.resize(4096);
        DWORD got = 0;
        ASSERT_TRUE(ReadFile(h, bytes.data(), DWORD(bytes.size()), &got, nullptr));
        bytes.resize(got);
        CloseHandle(h);
    }
    // One 1056-byte header and one 512-byte block of field entries.
    ASSERT_EQ(bytes.size(), 1056u + 512u);
    // The record begins with the clip's path as a null-terminated UTF-16 string.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(bytes.data())), kClip);
    auto u32 = [&](size_t at) { uint32_t v; std::memcpy(&v, &bytes[at], 4); return v; };
    auto u16 = [&](size_t at) { uint16_t v; std::memcpy(&v, &bytes[at], 2); return v; };
    // 6 fields, the 3 frames of the clip.
    EXPECT_EQ(u32(1032), 6u);
    EXPECT_EQ(u16(1036), 20u);
    EXPECT_EQ(u16(1038), 0u);
    EXPECT_EQ(u16(1056), 0u) << "field 0 rewritten by the wrap";
    EXPECT_EQ(u16(1058), 20u);
    // Field 2's four-byte entry holds the 7 set for it and 13, which is its 20 sectors less 7.
    EXPECT_EQ(u16(1056 + 8), 7u);
    EXPECT_EQ(u16(1056 + 10), 13u);
    EXPECT_EQ(file->DeleteSideFile(), ZAR_OK);
    // Deleting the record removes the whole file.
    EXPECT_EQ(GetFileAttributesA(CZarLocalFile::SideFilePath(0).c_str()), INVALID_FILE_ATTRIBUTES);
}

// A new record starts the file, stamped with its recording (the entry's
// creation time and the part's body table). What stands after it in the
// board's file is read by the shared bounded walk: a damaged count of an
// earlier record ends the walk and costs the recording nothing, and a
// record of this clip under its name in other letters is this clip's and
// is replaced, as the media file system matches names.
TEST_F(MediaClipTwoDrives, ANewRecordIsStampedAndADamagedOrStaleEarlierRecordIsNotKept)
{
    // An earlier record of another clip or name: a header carrying path and count, then 512 bytes
    // of entries with a non-zero first byte.
    auto header = [](std::u16string path, uint32_t count) {
        std::vector<uint8_t> r(ZAR_SIDE_HEADER_BYTES + 512, 0);
        ZAR_SIDE_FILE_HEADER h{};
        std::memcpy(h.Path, path.data(), path.size() * 2);
        h.FieldCount = count;
        std::memcpy(r.data(), &h, sizeof h);
        r[ZAR_SIDE_HEADER_BYTES] = 1;
        return r;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> before;
    } cases[] = {
        {"a count that wraps 32 bits when rounded", header(u"P:\\KIV\\Media\\Clips\\other.kiv", 0x3FFFFE00)},
        {"the largest count", header(u"P:\\KIV\\Media\\Clips\\other.kiv", 0xFFFFFFFF)},
        {"this clip's own name in other letters", header(u"p:\\kiv\\media\\clips\\TAKE.KIV", 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the clip the previous case left, so CreateFill can make it again. The first case
        // has none to delete.
        DeleteFileW(reinterpret_cast<LPCWSTR>(kClip));
        {
            // The board's side file is written by hand with the case's earlier record before the
            // new record is made.
            HANDLE h = CreateFileA(CZarLocalFile::SideFilePath(0).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0,
                                   nullptr);
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            DWORD written = 0;
            ASSERT_TRUE(WriteFile(h, c.before.data(), DWORD(c.before.size()), &written, nullptr));
            CloseHandle(h);
        }
        FilePtr file(NewFile(), ReleaseFile);
        ASSERT_EQ(file->CreateFill(20, 3, 1, 0), ZAR_OK);
        ASSERT_EQ(file->CheckFieldWrite(0, 12), ZAR_OK);
        ASSERT_EQ(file->CreateSideFile(0), 1);
        const std::vector<uint8_t> bytes = ReadSideFileBytes(CZarLocalFile::SideFilePath(0));
        const std::vector<ZAR_SIDE_FILE_RECORD> records = SideFileRecords(bytes);
        // In every case the earlier record is dropped and only this clip's remains.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].clip, kClip);
        ZAR_FILE_INFO entry{};
        // The clip's file entry, which the stamp's creation time and body table must match.
        ASSERT_EQ(CZarLocalFile::ReadFileEntry(connection_.get(), kClip, &entry), ZAR_OK);
        const ZAR_SIDE_FILE_HEADER& h = records[0].place.Header;
        EXPECT_EQ(h.Stamp, ZAR_SIDE_STAMPED);
        EXPECT_EQ(ZarSideRecordCreation(h), entry.CreationTime);
        EXPECT_EQ(h.TableFirst, entry.VideoBodyTableFirst);
        EXPECT_EQ(h.FieldCount, 6u);
        file.reset();
        EXPECT_EQ(GetFileAttributesA(CZarLocalFile::SideFilePath(0).c_str()), INVALID_FILE_ATTRIBUTES)
            << "the settled clip let its record go, and the file with it";
    }
}

// The shared walk over damaged files: sizes in 64 bits, a record that does
// not fit ends the walk, and no more than the bound is read.
TEST(SideFileWalk, ACountPastTheFileEndsTheWalkAndManyRecordsAreBounded)
{
    // A record whose count is written at the FieldCount offset, followed by 'entries' bytes.
    auto record = [](uint32_t count, size_t entries) {
        std::vector<uint8_t> r(ZAR_SIDE_HEADER_BYTES + entries, 0);
        const std::u16string path = u"P:\\KIV\\Media\\Clips\\a.kiv";
        std::memcpy(r.data(), path.data(), path.size() * 2);
        std::memcpy(r.data() + offsetof(ZAR_SIDE_FILE_HEADER, FieldCount), &count, 4);
        return r;
    };
    // The entry bytes are count * 4 rounded up to 512, computed in 64 bits. 0x3FFFFE00 * 4 =
    // 0xFFFFF800. 0xFFFFFFFF * 4 = 0x3FFFFFFFC, which rounds to 0x400000000.
    EXPECT_EQ(ZarSideRecordBytes(0x3FFFFE00u), 1056ull + 0xFFFFF800ull);
    EXPECT_EQ(ZarSideRecordBytes(0xFFFFFFFFu), 1056ull + 0x400000000ull);
    // Each count claims more than the file holds. The walk keeps that record with Bytes 0 and
    // stops, so the valid record after it is not read. Entries covers the rest of the file: 512 +
    // 1056 + 512 = 2080 bytes, or 520 words.
    for (uint32_t count : {0x3FFFFE00u, 0x3FFFFFFFu, 0x40000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(count);
        std::vector<uint8_t> file = record(count, 512);
        const std::vector<uint8_t> next = record(2, 512);
        file.insert(file.end(), next.begin(), next.end());
        const auto records = SideFileRecords(file);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].place.Bytes, 0u) << "it does not fit the file";
        EXPECT_EQ(records[0].place.Entries, (512u + 1056 + 512) / 4);
    }
    std::vector<uint8_t> many;
    // 3000 valid one-field records, more than the walk reads. It stops at ZAR_SIDE_MAX_RECORDS.
    for (int i = 0; i < 3000; ++i) {
        const auto r = record(1, 512);
        many.insert(many.end(), r.begin(), r.end());
    }
    EXPECT_EQ(SideFileRecords(many).size(), ZAR_SIDE_MAX_RECORDS);
}

}  // namespace

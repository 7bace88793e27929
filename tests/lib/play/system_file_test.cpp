// Clip files on an ordinary volume through the board: fill and key recorded
// from board memory, the file laid out as the format says and re-opened
// byte for byte, empty fields as the built-in pictures (valid baseline
// JPEG of a black field), a field too large refused before any transfer,
// clip info read and written, a key refused for a file without key
// chunks, and every variant of a recorded clip laid out by its frame count
// so that it reads in the library and copied onto the media drive.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstring>
#include <memory>
#include <vector>

#include "lib/core/zar_connection.h"
#include "lib/play/zar_clip_format.h"
#include "lib/play/zar_empty_field.h"
#include "lib/play/zar_local_file.h"
#include "lib/play/zar_system_file.h"
#include "tests/lib/play/media_library_machine.h"

namespace {

constexpr char16_t kClip[] = u"C:\\clips\\take.kiv";
// A place in board memory counted in sectors. BoardMemory multiplies it by 512, giving byte
// address 0x400000.
constexpr uint32_t kSlot = 0x2000;

// Bytes differ by field, by channel and by position. The added sector index (i >> 9) keeps one
// sector from repeating another: field 1 fill holds 13 at byte 0 and 14 at byte 512. Zero sectors
// give an empty vector.
std::vector<uint8_t> FieldData(uint32_t field, uint32_t key, uint32_t sectors)
{
    std::vector<uint8_t> data(size_t(sectors) * 512);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(field * 13 + key * 101 + i * 3 + (i >> 9));
    return data;
}

// The board is handed this buffer's address as a 32-bit number, and the destructor releases the
// whole allocation.
struct HostBuffer {
    explicit HostBuffer(size_t n) : bytes(static_cast<uint8_t*>(VirtualAlloc(nullptr, n, MEM_COMMIT, PAGE_READWRITE))) {}
    ~HostBuffer() { VirtualFree(bytes, 0, MEM_RELEASE); }
    uint8_t* bytes;
};

// Files end through Release rather than delete. FilePtr uses this as its deleter, and the tests
// close a file by letting its FilePtr go out of scope.
void ReleaseFile(CZarFile* f) { f->Release(); }
using FilePtr = std::unique_ptr<CZarSystemFile, void (*)(CZarFile*)>;

class SystemClip : public MediaLibraryMachine {
protected:
    // MediaFsMachine's set-up is called directly. A fatal failure there returns before the clips
    // folder and the board connection are made.
    void SetUp() override
    {
        MediaFsMachine::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(CreateDirectoryA("C:\\clips", nullptr)) << GetLastError();
        connection_ = std::make_unique<CBoardConnection>(0);
        ASSERT_NE(connection_->m_hBoard, INVALID_HANDLE_VALUE);
    }
    void TearDown() override
    {
        // The board connection is dropped before the base fixture tears down.
        connection_.reset();
        MediaLibraryMachine::TearDown();
    }
    // The same record serves as input and output buffer, so what the driver writes back lands in
    // it; the result is DeviceIoControl's success alone.
    bool Board(uint32_t code, void* record = nullptr, DWORD bytes = 0)
    {
        DWORD returned = 0;
        return DeviceIoControl(connection_->m_hBoard, code, record, bytes, record, bytes, &returned, nullptr);
    }
    // Moves sectors between the host buffer and board memory at byte address slot × 512, in the
    // direction op sets. Success needs both the call and a zero ScsiStatus. The tests acquire SCSI
    // through Board before these calls and release it after.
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
        return Board(IOCTL_ZAR_DISK_REQUEST, &r, sizeof r) && r.ScsiStatus == 0;
    }
    CZarSystemFile* NewFile(const char16_t* path = kClip) { return new CZarSystemFile(path, connection_.get()); }
    std::unique_ptr<CBoardConnection> connection_;
};

// Field sizes of the recording; 0 leaves a field empty.
uint32_t FillSectors(uint32_t n) { return n == 5 ? 0 : 1 + n % 7; }
// Key fields take 2, 3 or 4 sectors in turn. Field 8 is the empty key field, as field 5 is the
// empty fill field.
uint32_t KeySectors(uint32_t n) { return n == 8 ? 0 : 2 + n % 3; }

TEST_F(SystemClip, FillAndKeyRecordedThroughTheBoardReadBackByteExact)
{
    // Ten frames are twenty fields, two per frame, which the loops below count.
    constexpr uint32_t kFrames = 10;
    HostBuffer host(CZarSystemFile::kBufferBytes);
    {
        FilePtr file(NewFile(), ReleaseFile);
        ASSERT_EQ(file->CreateFill(20, kFrames, 0, 0), ZAR_OK);
        ASSERT_EQ(file->CreateKey(20, kFrames, 0, 0), ZAR_OK) << "a key prepared on the fill file being created";
        ASSERT_TRUE(Board(IOCTL_ZAR_ACQUIRE_SCSI));
        for (uint32_t n = 0; n < 2 * kFrames; ++n) {
            for (uint32_t key = 0; key < 2; ++key) {
                const uint32_t sectors = key ? KeySectors(n) : FillSectors(n);
                std::vector<uint8_t> data = FieldData(n, key, sectors);
                // An empty field stages nothing on the board, but it is still checked and
                // transferred like the others.
                if (!data.empty()) std::memcpy(host.bytes, data.data(), data.size());
                if (sectors) {
                    ASSERT_TRUE(BoardMemory(ZAR_DISK_OP_SDRAM_WRITE, host.bytes, sectors, kSlot));
                }
                // Larger than any field: refused before the board is asked for it.
                EXPECT_EQ(key ? file->CheckKeyFieldWrite(n, 811) : file->CheckFieldWrite(n, 811), ZAR_E_NO_ROOM);
                // The real size is checked before each transfer, for both channels alike.
                ASSERT_EQ(key ? file->CheckKeyFieldWrite(n, sectors) : file->CheckFieldWrite(n, sectors), ZAR_OK);
                ZAR_DISK_REQUEST request{};
                request.AccessMode = ZAR_DISK_ACCESS_1;
                // The request is blank apart from the access mode, the same mode BoardMemory uses;
                // TransferField is given kSlot as the field's place in board memory.
                ASSERT_EQ(file->TransferField({n, key, kSlot, 0, 0, &request}), ZAR_OK) << n << " " << key;
            }
        }
        ASSERT_TRUE(Board(IOCTL_ZAR_RELEASE_SCSI));
    }

    uint64_t fillSectors = 0, keySectors = 0;
    // The expected layout totals every field's sectors per channel, and true asks for a layout
    // with key chunks.
    for (uint32_t n = 0; n < 2 * kFrames; ++n) fillSectors += FillSectors(n), keySectors += KeySectors(n);
    const kiv::Layout layout = kiv::ComputeLayout(true, kFrames, fillSectors, keySectors);
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW(kClip, &found);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    FindClose(find);
    // The two 32-bit halves of the found size are joined before the comparison with the layout's
    // end.
    EXPECT_EQ((uint64_t(found.nFileSizeHigh) << 32) | found.nFileSizeLow, layout.end);

    FilePtr file(NewFile(), ReleaseFile);
    ASSERT_EQ(file->OpenForAccess(GENERIC_READ), ZAR_OK);
    EXPECT_EQ(file->GetFrameCount(), kFrames);
    for (uint32_t n = 0; n < 2 * kFrames; ++n) {
        for (uint32_t key = 0; key < 2; ++key) {
            const uint32_t sectors = key ? KeySectors(n) : FillSectors(n);
            ASSERT_EQ(key ? file->ReadKeyField(n, host.bytes, CZarSystemFile::kBufferBytes)
                          : file->ReadFillField(n, host.bytes, CZarSystemFile::kBufferBytes),
                      ZAR_OK);
            if (sectors == 0) {
                // An empty field is the built-in picture of its channel.
                const EmptyFieldImage image = GetEmptyFieldImage(key, false);
                ASSERT_NE(image.bytes, nullptr);
                // An empty field reports 9, and 9 × 512 = 4608 bytes is the length of the 525-line
                // picture that the memcmp covers.
                EXPECT_EQ(key ? file->GetKeyFieldSize(n) : file->GetFillFieldSize(n), 9u);
                EXPECT_EQ(std::memcmp(host.bytes, image.bytes, 4608), 0) << n << " " << key;
            } else {
                EXPECT_EQ(std::memcmp(host.bytes, FieldData(n, key, sectors).data(), sectors * 512), 0) << n << " " << key;
            }
        }
    }
    // The empty field goes to the board as the picture.
    ASSERT_TRUE(Board(IOCTL_ZAR_ACQUIRE_SCSI));
    // Field 5 is the empty fill field, so what reaches the slot must be the picture's 9 sectors.
    ASSERT_EQ(file->FillFieldToBoard(5, kSlot), ZAR_OK);
    // Clearing the buffer first keeps bytes left from earlier reads from passing the compare.
    std::memset(host.bytes, 0, 4608);
    ASSERT_TRUE(BoardMemory(ZAR_DISK_OP_SDRAM_READ, host.bytes, 9, kSlot));
    EXPECT_EQ(std::memcmp(host.bytes, GetEmptyFieldImage(false, false).bytes, 4608), 0);
    ASSERT_TRUE(Board(IOCTL_ZAR_RELEASE_SCSI));
    // The file is released before the path-based clip info calls below.
    file.reset();

    // The clip's information in the media file entry's form, and its info block replaced.
    ZAR_FILE_INFO info;
    ASSERT_EQ(CZarSystemFile::ReadClipInfo(kClip, &info), ZAR_OK);
    EXPECT_EQ(info.FrameCount, kFrames);
    EXPECT_EQ(info.VideoStandard, 525u);
    EXPECT_EQ(info.VideoStreamValue[0], fillSectors);
    EXPECT_EQ(info.AlphaStreamValue[0], keySectors);
    // Bit 0 of Flags is the one the variant test expects of every clip the library writes, where
    // it marks the key chunks.
    EXPECT_EQ(info.Flags, 1u);
    EXPECT_EQ(info.VideoBodyTableBlocks, 1u);
    EXPECT_EQ(std::u16string(info.Name), u"take.kiv");
    uint8_t block[256];
    // Every byte of the block differs from its neighbours, so a shifted or partial write would
    // show in the comparison.
    for (int i = 0; i < 256; ++i) block[i] = uint8_t(i ^ 0x55);
    ASSERT_EQ(CZarSystemFile::WriteClipInfo(kClip, block), ZAR_OK);
    ASSERT_EQ(CZarSystemFile::ReadClipInfo(kClip, &info), ZAR_OK);
    EXPECT_EQ(std::memcmp(info.AppData, block, 256), 0);
    // A path that does not exist is refused with ZAR_E_DRIVER.
    EXPECT_EQ(CZarSystemFile::ReadClipInfo(u"C:\\clips\\none.kiv", &info), ZAR_E_DRIVER);
}

TEST_F(SystemClip, AKeyIsAddedToAClipWithKeyChunksAndRefusedWithoutThem)
{
    // A clip of 2 frames written by the library without a key, then given one.
    {
        FilePtr file(NewFile(), ReleaseFile);
        // Two frames give fields 0 to 3, and no key is created in this pass.
        ASSERT_EQ(file->CreateFill(8, 2, 1, 0), ZAR_OK);
        for (uint32_t n = 0; n < 4; ++n) {
            ASSERT_EQ(file->CheckFieldWrite(n, 3), ZAR_OK);
            ZAR_FIELD_LOCATION* l;
            ASSERT_EQ(file->GetFillNode(n, &l), ZAR_OK);
            EXPECT_EQ(l->padding, 5) << "reserved size in sectors a field";
            std::vector<uint8_t> data = FieldData(n, 0, 3);
            // Each field is checked, then located, then written at that location; the same order
            // is kept for every write below.
            ASSERT_EQ(file->WriteAt(*l, data.data(), 3 * 512), ZAR_OK);
        }
    }
    {
        FilePtr file(NewFile(), ReleaseFile);
        // A fresh file object on the finished clip adds the key. Because the library's clips carry
        // key chunks, this succeeds.
        ASSERT_EQ(file->CreateKey(4, 2, 0, 0), ZAR_OK);
        for (uint32_t n = 0; n < 4; ++n) {
            ASSERT_EQ(file->CheckKeyFieldWrite(n, 2), ZAR_OK);
            ZAR_FIELD_LOCATION* l;
            ASSERT_EQ(file->GetKeyNode(n, &l), ZAR_OK);
            std::vector<uint8_t> data = FieldData(n, 1, 2);
            ASSERT_EQ(file->WriteAt(*l, data.data(), 2 * 512), ZAR_OK);
        }
    }
    HostBuffer host(CZarSystemFile::kBufferBytes);
    {
        FilePtr file(NewFile(), ReleaseFile);
        ASSERT_EQ(file->OpenForAccess(GENERIC_READ), ZAR_OK);
        for (uint32_t n = 0; n < 4; ++n) {
            // Fill and key are read in turn into the same buffer, each compared before the next
            // read overwrites it.
            ASSERT_EQ(file->ReadFillField(n, host.bytes, CZarSystemFile::kBufferBytes), ZAR_OK);
            EXPECT_EQ(std::memcmp(host.bytes, FieldData(n, 0, 3).data(), 3 * 512), 0) << n;
            ASSERT_EQ(file->ReadKeyField(n, host.bytes, CZarSystemFile::kBufferBytes), ZAR_OK);
            EXPECT_EQ(std::memcmp(host.bytes, FieldData(n, 1, 2).data(), 2 * 512), 0) << n;
        }
    }

    // Fill and key written from host buffers into a clip being created.
    constexpr char16_t kBoth[] = u"C:\\clips\\both.kiv";
    {
        FilePtr file(NewFile(kBoth), ReleaseFile);
        ASSERT_EQ(file->CreateFill(8, 2, 0, 0), ZAR_OK);
        ASSERT_EQ(file->CreateKey(8, 2, 0, 0), ZAR_OK);
        for (uint32_t n = 0; n < 4; ++n) {
            for (uint32_t key = 0; key < 2; ++key) {
                ZAR_FIELD_LOCATION* l;
                ASSERT_EQ(key ? file->CheckKeyFieldWrite(n, 2 + key) : file->CheckFieldWrite(n, 2 + key), ZAR_OK);
                ASSERT_EQ(key ? file->GetKeyNode(n, &l) : file->GetFillNode(n, &l), ZAR_OK);
                std::vector<uint8_t> data = FieldData(n, key, 2 + key);
                ASSERT_EQ(file->WriteAt(*l, data.data(), uint32_t(data.size())), ZAR_OK);
            }
        }
    }
    {
        FilePtr file(NewFile(kBoth), ReleaseFile);
        ASSERT_EQ(file->OpenForAccess(GENERIC_READ), ZAR_OK);
        for (uint32_t n = 0; n < 4; ++n) {
            for (uint32_t key = 0; key < 2; ++key) {
                ASSERT_EQ(key ? file->ReadKeyField(n, host.bytes, CZarSystemFile::kBufferBytes)
                              : file->ReadFillField(n, host.bytes, CZarSystemFile::kBufferBytes),
                          ZAR_OK);
                EXPECT_EQ(std::memcmp(host.bytes, FieldData(n, key, 2 + key).data(), (2 + key) * 512), 0) << n << key;
            }
        }
    }

    // A file of 4 chunks has no key format or key index: no key can be added.
    const uint32_t i = kiv::IndexBytes(1);
    // The layout for a file without key chunks, with one frame and 2 fill sectors; the file below
    // is built by hand from it.
    const kiv::Layout layout = kiv::ComputeLayout(false, 1, 2, 0);
    std::vector<uint8_t> bytes(size_t(layout.end), 0);
    std::memcpy(bytes.data(), "KIV0", 4);
    // The word at 8 is the chunk count, 4 here, which LayoutDisagreement reads as no key chunks.
    // The word at 12 is the fill data chunk's offset.
    const uint32_t words[] = {16, 4, uint32_t(layout.fillDataHeader)};
    std::memcpy(&bytes[4], words, sizeof words);
    // The info chunk runs from 16 to 288, where the format chunk starts; the frame count is read
    // 32 bytes into that chunk.
    kiv::WriteChunkHeader(&bytes[16], 272, kiv::kInfo, 0);
    kiv::WriteFormatChunk(&bytes[288], 0, false, 0, 1);
    kiv::WriteChunkHeader(&bytes[layout.fillIndexHeader], i + 16, kiv::kIndex, 0);
    // Read as two 32-bit index entries, each has low half 1 and high half 0. Summing both halves
    // gives 2 sectors, matching the layout's 2 fill sectors and the data chunk's 1024 bytes.
    const uint16_t entries[4] = {1, 0, 1, 0};
    std::memcpy(&bytes[layout.fillIndexHeader + 16], entries, sizeof entries);
    kiv::WriteChunkHeader(&bytes[layout.fillDataHeader], 16 + 1024, kiv::kData, 0);
    constexpr char16_t kFour[] = u"C:\\clips\\four.kiv";
    // CREATE_NEW fails if the file already exists, so a clip left from another run is never
    // reused.
    HANDLE h = CreateFileW(kFour, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, bytes.data(), DWORD(bytes.size()), &written, nullptr));
    CloseHandle(h);
    FilePtr four(NewFile(kFour), ReleaseFile);
    EXPECT_EQ(four->OpenForAccess(GENERIC_READ), ZAR_OK) << "the file itself is readable";
    // A second object is made on the same path while the first is still held; the first is
    // released before the key is tried on the second.
    FilePtr keyed(new CZarSystemFile(u"C:\\clips\\four.kiv", connection_.get()), ReleaseFile);
    four.reset();
    EXPECT_EQ(keyed->CreateKey(4, 1, 0, 0), ZAR_E_DRIVER);
}

// ---- Clip variants, read by the library and copied onto the media drive ----

uint32_t Get32(const std::vector<uint8_t>& b, uint64_t at)
{
    // Reads outside the vector yield 0, so a short file fails the checks instead of being read
    // past its end.
    uint32_t v = 0;
    if (at + 4 <= b.size()) std::memcpy(&v, &b[at], 4);
    return v;
}
// The low word comes first, then the high word shifted up 32 bits.
uint64_t Get64(const std::vector<uint8_t>& b, uint64_t at) { return Get32(b, at) | uint64_t(Get32(b, at + 4)) << 32; }

// A reader that trusts nothing but the frame count: every chunk must lie
// where the format's index rule puts it for that count, back to back, and
// the file must end where the last chunk does. "" when it does, else the
// first disagreement.
std::string LayoutDisagreement(const std::vector<uint8_t>& b)
{
    // A file shorter than 416 bytes, or one without the magic, is rejected at once.
    if (b.size() < 416 || std::memcmp(b.data(), "KIV0", 4) != 0) return "no header";
    // More than 4 chunks means the key format and key index are present, which moves the fill
    // index data from 344 to 384.
    const bool keyChunks = Get32(b, 8) > 4;
    const uint32_t frames = Get32(b, 288 + 32);
    // Frame counts come from the format chunks, 32 bytes in: the fill one at 288 and, when
    // present, the key one at 328.
    const uint32_t keyFrames = keyChunks ? Get32(b, 328 + 32) : 0;
    const uint64_t i = kiv::IndexBytes(frames);
    const uint64_t fillIndex = keyChunks ? 384 : 344;
    // The data header follows the index data. With key chunks, the key index header sits at 384 +
    // i and its data runs from 400 + i to 400 + 2i; without them, the fill index ends at 344 + i.
    const uint64_t dataHeader = keyChunks ? 400 + 2 * i : 344 + i;
    // A chunk header is a 64-bit size that counts its own 16 bytes, then a type and a stream. The
    // checks use type 2 for index and 3 for data, and stream 0 for fill and 1 for key.
    auto chunk = [&](uint64_t at, uint64_t size, uint32_t type, uint32_t stream) {
        return Get64(b, at) == size && Get32(b, at + 8) == type && Get32(b, at + 12) == stream;
    };
    if (Get32(b, 12) != dataHeader) return "the header's data offset " + std::to_string(Get32(b, 12));
    if (!chunk(fillIndex - 16, i + 16, 2, 0)) return "the fill index chunk";
    if (keyChunks && !chunk(384 + i, i + 16, 2, 1)) return "the key index chunk";
    // Every 32-bit entry adds its low and high 16-bit halves. Entries past two per frame must be
    // zero; a non-zero one is noted in why but still summed.
    auto sectorsOf = [&](uint64_t index, std::string* why) {
        uint64_t sectors = 0;
        for (uint64_t k = 0; k < i / 4; ++k) {
            const uint32_t entry = Get32(b, index + 4 * k);
            if (k >= 2 * uint64_t(frames) && entry != 0) *why = "an index entry past the last frame";
            sectors += (entry & 0xFFFF) + (entry >> 16);
        }
        return sectors;
    };
    std::string why;
    const uint64_t df = 512 * sectorsOf(fillIndex, &why);
    if (!chunk(dataHeader, 16 + df, 3, 0)) return "the fill data chunk";
    uint64_t end = dataHeader + 16 + df;
    // A key frame count of 0 means key chunks exist without a key data chunk, as with a key that
    // was prepared but never recorded.
    if (keyFrames != 0) {
        if (keyFrames != frames) return "the key frame count";
        const uint64_t dk = 512 * sectorsOf(400 + i, &why);
        if (!chunk(end, 16 + dk, 3, 1)) return "the key data chunk";
        end += 16 + dk;
    }
    // Index faults are reported only once every chunk lies where expected.
    if (!why.empty()) return why;
    if (b.size() != end) return "the file ends at " + std::to_string(b.size()) + ", its chunks at " + std::to_string(end);
    return "";
}

// Reads in 64 KiB pieces until ReadFile fails or returns nothing. A file that cannot be opened
// gives an empty vector, which LayoutDisagreement reports as no header.
std::vector<uint8_t> ReadWhole(const char16_t* path)
{
    std::vector<uint8_t> out;
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return out;
    std::vector<uint8_t> piece(65536);
    DWORD got = 0;
    while (ReadFile(h, piece.data(), DWORD(piece.size()), &got, nullptr) && got > 0)
        out.insert(out.end(), piece.begin(), piece.begin() + got);
    CloseHandle(h);
    return out;
}

// How much of a clip one channel reads, the library's way.
template <typename File>
void ExpectFields(File& file, uint32_t key, uint32_t fields, uint32_t recorded, uint32_t (*sizeOf)(uint32_t),
                  uint8_t* buffer, const char* where)
{
    // Fields at or past recorded, and recorded fields of size 0, must read as the channel's empty
    // picture.
    for (uint32_t n = 0; n < fields; ++n) {
        SCOPED_TRACE(std::string(where) + (key ? " key field " : " fill field ") + std::to_string(n));
        ASSERT_EQ(key ? file.ReadKeyField(n, buffer, CZarSystemFile::kBufferBytes)
                      : file.ReadFillField(n, buffer, CZarSystemFile::kBufferBytes),
                  ZAR_OK);
        const uint32_t sectors = n < recorded ? sizeOf(n) : 0;
        if (sectors == 0) {
            EXPECT_EQ(std::memcmp(buffer, GetEmptyFieldImage(key, false).bytes, 4608), 0) << "the empty picture";
        } else {
            ASSERT_EQ(std::memcmp(buffer, FieldData(n, key, sectors).data(), sectors * 512), 0);
        }
    }
}

// Field 3 is the only empty fill field; the others take 1 to 6 sectors.
uint32_t VariantFillSectors(uint32_t n) { return n == 3 ? 0 : 1 + n % 6; }
// Key fields are never empty and take 1 to 4 sectors.
uint32_t VariantKeySectors(uint32_t n) { return 1 + n % 4; }

TEST_F(SystemClip, EveryClipVariantIsLaidOutByItsFrameCountAndReadsInTheLibraryAndOnTheMediaDrive)
{
    ASSERT_EQ(Format(u"Media", {0, 1}), ZARFS_FORMAT_OK);
    ASSERT_TRUE(CreateDirectoryA("P:\\KIV\\Media\\Clips", nullptr)) << GetLastError();
    // A key may be absent, created with no field written, or written alongside the fill.
    enum Key { kNoKey, kKeyPrepared, kKeyRecorded };
    constexpr uint32_t kSectorsPerField = 8;
    // created is the frame count the clip is made for, and recordedFields the number of fields
    // actually written. info and timeCode choose what goes into the info block, and fixedSize is
    // passed to CreateFill and CreateKey.
    const struct Variant {
        const char* name;
        uint32_t created, recordedFields;
        Key key;
        bool info, timeCode, fixedSize;
    } variants[] = {
        {"plain", 10, 20, kNoKey, false, false, false},
        {"keyed", 10, 20, kKeyRecorded, false, false, false},
        {"key-never-recorded", 10, 20, kKeyPrepared, false, false, false},
        {"with-info", 10, 20, kNoKey, true, false, false},
        {"with-time-code", 10, 20, kKeyRecorded, true, true, false},
        {"stopped-at-10-of-65", 65, 20, kNoKey, false, false, false},
        {"stopped-at-10-of-100-keyed", 100, 20, kKeyRecorded, true, true, false},
        {"stopped-mid-frame", 100, 21, kKeyRecorded, false, false, false},
        {"stopped-before-any-frame", 65, 1, kNoKey, false, false, false},  // no media clip: it holds no frame
        {"fixed-size-10-of-20", 20, 20, kNoKey, false, false, true},
        {"fixed-size-keyed-3-of-70", 70, 6, kKeyRecorded, false, true, true},
    };
    HostBuffer host(CZarSystemFile::kBufferBytes);
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        const std::string name = std::string(v.name) + ".kiv";
        // The ASCII name is widened character by character into both UTF-16 paths.
        const std::u16string ordinary = u"C:\\clips\\" + std::u16string(name.begin(), name.end());
        const std::u16string media = u"P:\\KIV\\Media\\Clips\\" + std::u16string(name.begin(), name.end());
        {
            FilePtr file(NewFile(ordinary.c_str()), ReleaseFile);
            ASSERT_EQ(file->CreateFill(kSectorsPerField, v.created, 0, v.fixedSize), ZAR_OK);
            if (v.key != kNoKey) {
                ASSERT_EQ(file->CreateKey(kSectorsPerField, v.created, 0, v.fixedSize), ZAR_OK);
            }
            for (uint32_t n = 0; n < v.recordedFields; ++n) {
                // Only kKeyRecorded writes key fields; kKeyPrepared creates the key and leaves it
                // empty.
                for (uint32_t key = 0; key < (v.key == kKeyRecorded ? 2u : 1u); ++key) {
                    const uint32_t sectors = key ? VariantKeySectors(n) : VariantFillSectors(n);
                    ZAR_FIELD_LOCATION* l;
                    ASSERT_EQ(key ? file->CheckKeyFieldWrite(n, sectors) : file->CheckFieldWrite(n, sectors), ZAR_OK);
                    ASSERT_EQ(key ? file->GetKeyNode(n, &l) : file->GetFillNode(n, &l), ZAR_OK);
                    // An empty field is checked and located, but nothing is written for it.
                    if (sectors == 0) continue;
                    const std::vector<uint8_t> data = FieldData(n, key, sectors);
                    ASSERT_EQ(file->WriteAt(*l, data.data(), uint32_t(data.size())), ZAR_OK);
                }
            }
        }  // finished as it closes
        // The block stays all zero when neither info nor time code is set, and the AppData checks
        // below then expect zeros.
        uint8_t block[256] = {};
        if (v.info || v.timeCode) {
            uint8_t* record = kiv::PrepareRecord(block);
            ASSERT_NE(record, nullptr);
            // The name is copied without its terminator; the zeroed block supplies one.
            if (v.info) std::memcpy(record + 36, v.name, std::strlen(v.name));
            if (v.timeCode) {
                ASSERT_TRUE(kiv::SetStartTimeCode(block, {1, 2, 3, 4, true}));
            }
            ASSERT_EQ(CZarSystemFile::WriteClipInfo(ordinary, block), ZAR_OK);
        }
        // A fixed-size clip keeps its created frame count. Otherwise only whole frames count, so
        // 21 written fields give 10 frames and a single field gives 0.
        const uint32_t frames = v.fixedSize ? v.created : v.recordedFields / 2;
        // Fields are expected back only in whole frames. Of 21 written fields the first 20 return,
        // and the odd field of an unfinished frame is not read.
        const uint32_t recorded = 2 * (v.recordedFields / 2);
        // A key stream exists only when key fields were written and at least one whole frame was
        // recorded.
        const bool keyStream = v.key == kKeyRecorded && frames > 0;

        const std::vector<uint8_t> bytes = ReadWhole(ordinary.c_str());
        EXPECT_EQ(LayoutDisagreement(bytes), "");
        EXPECT_EQ(Get32(bytes, 288 + 32), frames);
        EXPECT_EQ(Get32(bytes, 328 + 32), keyStream ? frames : 0u);
        if (v.fixedSize) {
            // Fixed size reserves every frame in the fill data chunk, whose offset is the word at
            // 12. For fixed-size-10-of-20 that chunk is 16 + 2 × 20 × 8 × 512 = 163856 bytes.
            EXPECT_EQ(Get64(bytes, Get32(bytes, 12)), 16 + uint64_t(2) * frames * kSectorsPerField * 512)
                << "room for every frame";
        }

        // The library's own reader, with the clip's information.
        {
            FilePtr file(NewFile(ordinary.c_str()), ReleaseFile);
            ASSERT_EQ(file->OpenForAccess(GENERIC_READ), ZAR_OK);
            ASSERT_EQ(file->GetFrameCount(), frames);
            // All 2 × frames fields are read, so for fixed-size-keyed-3-of-70 fields 6 to 139 must
            // be empty pictures.
            ExpectFields(*file, 0, 2 * frames, recorded, VariantFillSectors, host.bytes, "library");
            if (keyStream) ExpectFields(*file, 1, 2 * frames, recorded, VariantKeySectors, host.bytes, "library");
        }
        ZAR_FILE_INFO info;
        ASSERT_EQ(CZarSystemFile::ReadClipInfo(ordinary, &info), ZAR_OK);
        EXPECT_EQ(info.FrameCount, frames);
        EXPECT_EQ(info.Flags & 1, 1u) << "the library's clips carry the key chunks";
        // AlphaStreamValue is non-zero exactly when a key stream was recorded.
        EXPECT_EQ(info.AlphaStreamValue[0] != 0, keyStream);
        EXPECT_EQ(std::memcmp(info.AppData, block, 256), 0);
        kiv::TimeCode tc{};
        if (v.timeCode) {
            ASSERT_TRUE(kiv::GetStartTimeCode(info.AppData, &tc));
            // Time codes are compared through their encoded form.
            EXPECT_EQ(kiv::EncodeTimeCode(tc), kiv::EncodeTimeCode({1, 2, 3, 4, true}));
        }

        // Copied onto the media drive as any program copies a file; a
        // media clip holds at least one frame.
        if (frames == 0) continue;
        HANDLE out = CreateFileW(media.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        ASSERT_NE(out, INVALID_HANDLE_VALUE) << GetLastError();
        DWORD written = 0;
        // The write's error is captured before CloseHandle can overwrite it, and the handle is
        // closed before either assertion can return.
        const BOOL wrote = WriteFile(out, bytes.data(), DWORD(bytes.size()), &written, nullptr);
        const DWORD writeError = wrote ? 0 : GetLastError();
        const BOOL closed = CloseHandle(out);
        ASSERT_TRUE(wrote) << "error " << writeError;
        ASSERT_TRUE(closed) << "error " << GetLastError();
        // The whole file must go out in one WriteFile call.
        ASSERT_EQ(written, bytes.size());

        // And read there: by the library as a media clip, and back through the drive letter.
        {
            // The copy is opened as a media clip and released through the same deleter as the
            // library's files.
            std::unique_ptr<CZarLocalFile, void (*)(CZarFile*)> clip(new CZarLocalFile(media, connection_.get()),
                                                                     ReleaseFile);
            ASSERT_EQ(clip->OpenForAccess(GENERIC_READ), ZAR_OK);
            ASSERT_EQ(clip->GetFrameCount(), frames);
            ExpectFields(*clip, 0, 2 * frames, recorded, VariantFillSectors, host.bytes, "media");
            if (keyStream) ExpectFields(*clip, 1, 2 * frames, recorded, VariantKeySectors, host.bytes, "media");
        }
        ZAR_FILE_INFO entry{};
        ASSERT_EQ(CZarLocalFile::ReadFileEntry(connection_.get(), media, &entry), ZAR_OK);
        EXPECT_EQ(entry.FrameCount, frames);
        EXPECT_EQ(std::memcmp(entry.AppData, block, 256), 0);
        const std::vector<uint8_t> view = ReadWhole(media.c_str());
        EXPECT_EQ(LayoutDisagreement(view), "");
        // The frame count is read from the key format chunk when a key stream exists, and from the
        // fill one otherwise; either must equal frames.
        EXPECT_EQ(Get32(view, keyStream ? 328 + 32 : 288 + 32), frames);
    }
}

TEST(EmptyFieldImages, AreBaselineJpegsOfABlackFieldAtTheirExactSizes)
{
    // One decompressor serves all four images and is destroyed at the end.
    tjhandle decoder = tjInitDecompress();
    ASSERT_NE(decoder, nullptr);
    for (bool is625 : {false, true}) {
        for (bool key : {false, true}) {
            const EmptyFieldImage image = GetEmptyFieldImage(key, is625);
            ASSERT_NE(image.bytes, nullptr);
            // 4608 bytes is 9 sectors for 525 lines and 5120 bytes is 10 sectors for 625, whole
            // sectors as the next check requires.
            EXPECT_EQ(image.length, is625 ? 5120u : 4608u);
            EXPECT_EQ(image.sectors * 512, image.length);
            // JFIF sits at bytes 6 to 9, after the start-of-image marker and the APP0 marker and
            // its length.
            EXPECT_EQ(std::memcmp(image.bytes + 6, "JFIF", 4), 0);
            int width = 0, height = 0, sampling = 0, colours = 0;
            ASSERT_EQ(tjDecompressHeader3(decoder, image.bytes, image.length, &width, &height, &sampling, &colours), 0);
            EXPECT_EQ(width, 720);
            EXPECT_EQ(height, is625 ? 288 : 243);
            EXPECT_EQ(sampling, TJSAMP_422);
            std::vector<uint8_t> gray(size_t(width) * height);
            ASSERT_EQ(tjDecompress2(decoder, image.bytes, image.length, gray.data(), width, 0, height, TJPF_GRAY, 0), 0)
                << tjGetErrorStr2(decoder);
            // Every 997th pixel must decode to 16 within 1, the black level of studio-range luma.
            // The stride reaches pixels across many rows and columns.
            for (size_t p = 0; p < gray.size(); p += 997) ASSERT_NEAR(gray[p], 16, 1) << p;
        }
    }
    tjDestroy(decoder);
}

}  // namespace

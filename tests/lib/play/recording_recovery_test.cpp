// A recording cut short comes back from its side file: the recorder's
// process killed (its handles closed by the system, the clip never
// settled) or the whole machine gone (the drives stop, the machine boots
// again), at several points of the recording. After each, the whole frames
// recorded play back byte for byte, the side file is gone, and the volume
// holds exactly the blocks its entries name (nothing left reserved).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "lib/core/zar_connection.h"
#include "lib/play/zar_local_file.h"
#include "platform/nt/nt_internal.h"
#include "tests/lib/play/media_library_machine.h"

namespace {

constexpr char16_t kClip[] = u"P:\\KIV\\Media\\Clips\\take.kiv";
constexpr uint32_t kPerField = 40, kFrames = 60;

// The first field is the largest: a side file that took its padding from
// the first field would misplace every smaller field after it.
uint32_t SectorsOf(uint32_t n) { return kPerField - (n * 7) % 29; }

std::vector<uint8_t> FieldData(uint32_t field)
{
    std::vector<uint8_t> data(size_t(SectorsOf(field)) * 512);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(field * 13 + i * 5 + (i >> 9));
    return data;
}

struct HostBuffer {
    explicit HostBuffer(size_t n) : bytes(static_cast<uint8_t*>(VirtualAlloc(nullptr, n, MEM_COMMIT, PAGE_READWRITE))) {}
    ~HostBuffer() { VirtualFree(bytes, 0, MEM_RELEASE); }
    uint8_t* bytes;
};

class RecordingRecovery : public MediaLibraryMachine {
protected:
    void SetUp() override
    {
        MediaFsMachine::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(Format(u"Media", {0, 1}), ZARFS_FORMAT_OK);
        ASSERT_TRUE(CreateDirectoryA("P:\\KIV\\Media\\Clips", nullptr)) << GetLastError();
    }

    ZARFS_HW_VOLUME* Volume()
    {
        for (ZARFS_HW_VOLUME* v : Volumes())
            if (ZarFsHwVolumeUsable(v)) return v;
        return nullptr;
    }
    ULONGLONG FreeBlocks() { return ZarFsVolAllocGetFreeBlocks(&Volume()->Alloc); }
    std::string SideFile() { return Folder() + "/drives/C/WINNT/system32/drivers/!KIVBKUP.!BT"; }

    // Records 'fields' fields the way the recorder does (the field on the
    // disk, then its side-file entry; entries ahead every ten fields), in a
    // process of its own. The clip object is left as a killed process
    // leaves it: never destroyed, only held in a list that is never freed
    // either, so it is still reachable when the test program ends.
    void Record(PEPROCESS process, uint32_t fields, CZarLocalFile** out)
    {
        static auto* leftByKilledRecorders = new std::vector<const void*>;
        InProcess in(process);
        auto* connection = new CBoardConnection(0);
        auto* file = new CZarLocalFile(kClip, connection);
        leftByKilledRecorders->insert(leftByKilledRecorders->end(), {connection, file});
        *out = file;
        HostBuffer host(CZarLocalFile::kMaxTransferBytes);
        ASSERT_EQ(file->CreateFill(kPerField, kFrames, 0, 0), ZAR_OK);
        for (uint32_t n = 0; n < fields; ++n) {
            std::vector<uint8_t> data = FieldData(n);
            std::memcpy(host.bytes, data.data(), data.size());
            ASSERT_EQ(file->CheckFieldWrite(n, SectorsOf(n)), ZAR_OK) << n;
            ZAR_FIELD_LOCATION* node;
            ASSERT_EQ(file->GetFillNode(n, &node), ZAR_OK);
            ASSERT_EQ(file->WriteAt(*node, host.bytes, uint32_t(data.size())), ZAR_OK) << n;
            if (n == 0) {
                ASSERT_EQ(file->CreateSideFile(0), 1);
                continue;
            }
            ASSERT_EQ(file->SetSideFileField(n, SectorsOf(n)), ZAR_OK);
            if ((n + 1) % 10 == 0) {
                ASSERT_EQ(file->AppendSideFile(n + 1, 0, 2 * kFrames, 10), ZAR_OK);
            }
        }
    }

    std::vector<char> ReadSideFile()
    {
        std::ifstream in(SideFile(), std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(in), {});
    }

    // The machine stops at once (the drives take no more writes), and boots
    // again with the side file as the stop left it (none when empty, unless
    // 'sideExists': then one cut short to nothing).
    void CrashAndBoot(PEPROCESS recorder, const std::vector<char>& side, bool sideExists = false)
    {
        for (int id : {0, 1}) Disk(id)->Faults().writeBytesLeft = 0;
        // Nothing the system does after the stop reaches the drives.
        PsTerminateUserProcess(recorder, STATUS_SUCCESS);
        Reboot();
        std::filesystem::remove(SideFile());
        if (!side.empty() || sideExists)
            std::ofstream(SideFile(), std::ios::binary).write(side.data(), std::streamsize(side.size()));
        for (int id : {0, 1}) Disk(id)->Faults().writeBytesLeft = -1;
        ASSERT_EQ(LoadDriver(u"ZARKD"), STATUS_SUCCESS);
        nt::ClockRunUntilIdle();
        ASSERT_EQ(LoadFs(), STATUS_SUCCESS);
    }

    // The clip holds 'frames' frames whose fields read back as recorded, the
    // side file is gone, and the volume's free space is what it was before
    // the clip less exactly what the clip's entry names, before and after a
    // fresh discovery: the drives unloaded and found again restore nothing
    // twice and bring back no side file.
    void ExpectRecovered(uint32_t frames, ULONGLONG freeBefore)
    {
        ExpectClipAsRecorded(frames, freeBefore);
        if (HasFatalFailure()) return;
        ASSERT_EQ(RestartFs(), STATUS_SUCCESS);
        nt::ClockRunUntilIdle();
        SCOPED_TRACE("after a fresh discovery");
        ExpectClipAsRecorded(frames, freeBefore);
    }

    void ExpectClipAsRecorded(uint32_t frames, ULONGLONG freeBefore)
    {
        ZAR_FILE_INFO entry{};
        {
            CBoardConnection connection(0);
            ASSERT_EQ(CZarLocalFile::ReadFileEntry(&connection, kClip, &entry), ZAR_OK);
            EXPECT_EQ(entry.FrameCount, frames);
            EXPECT_EQ(entry.Flags & ZARFS_FILE_VIDEO_RESERVED, 0u);
            if (frames != 0) {
                CZarLocalFile file(kClip, &connection);
                ASSERT_EQ(file.OpenForAccess(GENERIC_READ), ZAR_OK);
                ASSERT_EQ(file.GetFrameCount(), frames);
                HostBuffer host(CZarLocalFile::kMaxTransferBytes);
                for (uint32_t n = 0; n < 2 * frames; ++n) {
                    ASSERT_EQ(file.GetFillFieldSize(n), SectorsOf(n)) << n;
                    ASSERT_EQ(file.ReadFillField(n, host.bytes, CZarLocalFile::kMaxTransferBytes), ZAR_OK) << n;
                    ASSERT_EQ(std::memcmp(host.bytes, FieldData(n).data(), SectorsOf(n) * 512), 0) << n;
                }
            } else {
                EXPECT_EQ(entry.VideoBlocksPerDrive, 0u);
                EXPECT_EQ(entry.VideoBodyTableBlocks, 0u);
            }
        }
        EXPECT_FALSE(std::filesystem::exists(SideFile()));
        const ULONGLONG named = ULONGLONG(entry.VideoBlocksPerDrive) + entry.VideoBodyTableBlocks + ZARFS_FILE_ENTRY_BLOCKS;
        EXPECT_EQ(FreeBlocks(), freeBefore - named);
    }
};

TEST_F(RecordingRecovery, AKilledRecorderLeavesTheWholeFramesItRecorded)
{
    struct Case {
        const char* what;
        uint32_t fields;
        uint32_t frames;
    } cases[] = {
        {"before the first field", 0, 0},
        {"after the first field of a frame", 21, 10},
        {"after a whole frame, entries written ahead", 24, 12},
        {"after the first field only", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeleteFileW(kClip);
        const ULONGLONG freeBefore = FreeBlocks();
        PEPROCESS recorder = PsCreateUserProcess("recorder.exe");
        CZarLocalFile* file = nullptr;
        Record(recorder, c.fields, &file);
        if (HasFatalFailure()) return;
        PsTerminateUserProcess(recorder, STATUS_SUCCESS);
        ExpectRecovered(c.frames, freeBefore);
    }
}

// One machine stop a test: the library keeps handles of the machine it
// first met (the field-sync mutex), which a boot within a test would make stale.
struct MachineStop {
    const char* what;
    uint32_t fields;
    uint32_t frames;
    bool duringFinish;  // stopped once the finished entry was written, before its body table
};

class RecordingRecoveryAfterAStop : public RecordingRecovery, public ::testing::WithParamInterface<MachineStop> {};

TEST_P(RecordingRecoveryAfterAStop, TheMachineBootsWithTheWholeFramesRecorded)
{
    const MachineStop& c = GetParam();
    const ULONGLONG freeBefore = FreeBlocks();
    PEPROCESS recorder = PsCreateUserProcess("recorder.exe");
    CZarLocalFile* file = nullptr;
    Record(recorder, c.fields, &file);
    if (HasFatalFailure()) return;
    std::vector<char> side = ReadSideFile();
    if (c.duringFinish) {
        // The finish writes the entry (two blocks) and then would write
        // the body table: the drives stop between the two.
        for (int id : {0, 1}) Disk(id)->Faults().writeBytesLeft = ZARFS_FILE_ENTRY_BLOCKS * kBlock;
        InProcess in(recorder);
        file->Release();
    }
    CrashAndBoot(recorder, side);
    if (HasFatalFailure()) return;
    ExpectRecovered(c.frames, freeBefore);
}

INSTANTIATE_TEST_SUITE_P(Stops, RecordingRecoveryAfterAStop,
                         ::testing::Values(MachineStop{"BeforeTheFirstField", 0, 0, false},
                                           MachineStop{"AfterTheFirstFieldOfAFrame", 21, 10, false},
                                           MachineStop{"AfterAWholeFrame", 30, 15, false},
                                           MachineStop{"DuringTheFinish", 30, 15, true}),
                         [](const ::testing::TestParamInfo<MachineStop>& info) { return std::string(info.param.what); });

// The machine stopped at a cut through a recording's writes: the field
// data on the drives, then the side file (its header and table made with
// the first field, then one entry a field). Whatever the cut, every frame
// whose two fields and their entries were written comes back, and no side
// file is left, not even one cut short inside its header.
struct RecordingCut {
    const char* what;
    uint32_t fields;       // fields recorded whole (data, then entry)
    bool nextFieldData;    // the next field's data written, its entry not
    int sideBytes;         // the side file cut to this length (-1: as written)
    uint32_t frames;       // whole frames after the boot
};

class RecordingRecoveryAtACut : public RecordingRecovery, public ::testing::WithParamInterface<RecordingCut> {};

TEST_P(RecordingRecoveryAtACut, TheMachineBootsWithEveryWholeFrameAndNoSideFileLeft)
{
    const RecordingCut& c = GetParam();
    const ULONGLONG freeBefore = FreeBlocks();
    PEPROCESS recorder = PsCreateUserProcess("recorder.exe");
    CZarLocalFile* file = nullptr;
    Record(recorder, c.fields, &file);
    if (HasFatalFailure()) return;
    if (c.nextFieldData) {
        InProcess in(recorder);
        const uint32_t n = c.fields;
        std::vector<uint8_t> data = FieldData(n);
        HostBuffer host(CZarLocalFile::kMaxTransferBytes);
        std::memcpy(host.bytes, data.data(), data.size());
        ASSERT_EQ(file->CheckFieldWrite(n, SectorsOf(n)), ZAR_OK);
        ZAR_FIELD_LOCATION* node;
        ASSERT_EQ(file->GetFillNode(n, &node), ZAR_OK);
        ASSERT_EQ(file->WriteAt(*node, host.bytes, uint32_t(data.size())), ZAR_OK);
    }
    std::vector<char> side = ReadSideFile();
    if (c.sideBytes >= 0) {
        ASSERT_GE(side.size(), size_t(c.sideBytes));
        side.resize(size_t(c.sideBytes));
    }
    CrashAndBoot(recorder, side, c.sideBytes >= 0);
    if (HasFatalFailure()) return;
    ExpectRecovered(c.frames, freeBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, RecordingRecoveryAtACut,
    ::testing::Values(RecordingCut{"TheFirstFieldOnlyOnTheDrives", 0, true, -1, 0},
                      RecordingCut{"TheSideFileMadeButEmpty", 1, false, 0, 0},
                      RecordingCut{"TheSideFileHeaderCutAt512Bytes", 1, false, 512, 0},
                      RecordingCut{"TheSideFileHeaderCutAt1040Bytes", 1, false, 1040, 0},
                      RecordingCut{"TheSideFileHeaderCutOneByteShort", 1, false, 1055, 0},
                      RecordingCut{"TheSideFileCutInsideItsFirstEntry", 1, false, 1058, 0},
                      RecordingCut{"TheSecondFieldOnTheDrivesItsEntryNot", 1, true, -1, 0},
                      RecordingCut{"TheFirstFrameWhole", 2, false, -1, 1},
                      RecordingCut{"TheThirdFieldOnTheDrivesItsEntryNot", 2, true, -1, 1},
                      RecordingCut{"ElevenFieldsTheLastEntryAheadOfItsFrame", 11, false, -1, 5},
                      RecordingCut{"TheTwelfthFieldOnTheDrivesItsEntryNot", 11, true, -1, 5}),
    [](const ::testing::TestParamInfo<RecordingCut>& info) { return std::string(info.param.what); });

}  // namespace

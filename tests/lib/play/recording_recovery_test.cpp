// A recording cut short comes back from its side file: the recorder's
// process killed (its handles closed by the system, the clip never
// settled) or the whole machine gone (the drives stop, the machine boots
// again), at several points of the recording. After each, the whole frames
// recorded play back byte for byte, the side file is gone, and the volume
// holds exactly the blocks its entries name (nothing left reserved).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "lib/core/zar_connection.h"
#include "lib/core/zar_side_file.h"
#include "lib/core/zar_stale_side_file.h"
#include "lib/play/zar_local_file.h"
#include "platform/nt/clock.h"
#include "platform/nt/nt_internal.h"
#include "platform/nt/nt_syscall.h"
#include "tests/lib/play/media_library_machine.h"

namespace {

constexpr char16_t kClip[] = u"P:\\KIV\\Media\\Clips\\take.kiv";
constexpr uint32_t kPerField = 40, kFrames = 60;

// The first field is the largest: a side file that took its padding from
// the first field would misplace every smaller field after it.
uint32_t SectorsOf(uint32_t n) { return kPerField - (n * 7) % 29; }

// A field as the codec leaves it: a picture's start, then bytes of its own
// ('clip' tells the clips of one test apart).
std::vector<uint8_t> FieldData(uint32_t field, uint32_t clip = 0)
{
    std::vector<uint8_t> data(size_t(SectorsOf(field)) * 512);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(field * 13 + i * 5 + (i >> 9) + clip * 71);
    data[0] = 0xFF;
    data[1] = 0xD8;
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
        Record(process, kClip, kFrames, fields, out);
    }
    void Record(PEPROCESS process, const std::u16string& path, uint32_t frames, uint32_t fields, CZarLocalFile** out,
                uint32_t clip = 0, bool writeData = true)
    {
        static auto* leftByKilledRecorders = new std::vector<const void*>;
        InProcess in(process);
        auto* connection = new CBoardConnection(0);
        auto* file = new CZarLocalFile(path, connection);
        leftByKilledRecorders->insert(leftByKilledRecorders->end(), {connection, file});
        *out = file;
        ASSERT_EQ(file->CreateFill(kPerField, frames, 0, 0), ZAR_OK);
        RecordChannel(file, 0, frames, fields, clip, writeData);
    }
    // Records 'fields' fields of a channel into an open clip as the recorder
    // does (in the caller's process); entries ahead never past the clip's end.
    void RecordChannel(CZarLocalFile* file, uint32_t channel, uint32_t frames, uint32_t fields, uint32_t clip,
                       bool writeData = true, uint32_t first = 0)
    {
        HostBuffer host(CZarLocalFile::kMaxTransferBytes);
        for (uint32_t n = first; n < fields; ++n) {
            std::vector<uint8_t> data = FieldData(n, clip);
            std::memcpy(host.bytes, data.data(), data.size());
            ZAR_FIELD_LOCATION* node;
            if (channel == 0) {
                ASSERT_EQ(file->CheckFieldWrite(n, SectorsOf(n)), ZAR_OK) << n;
                ASSERT_EQ(file->GetFillNode(n, &node), ZAR_OK);
            } else {
                ASSERT_EQ(file->CheckKeyFieldWrite(n, SectorsOf(n)), ZAR_OK) << n;
                ASSERT_EQ(file->GetKeyNode(n, &node), ZAR_OK);
            }
            if (writeData) {
                ASSERT_EQ(file->WriteAt(*node, host.bytes, uint32_t(data.size())), ZAR_OK) << n;
            }
            if (n == 0) {
                ASSERT_EQ(file->CreateSideFile(channel), 1);
                continue;
            }
            ASSERT_EQ(file->SetSideFileField(n, SectorsOf(n)), ZAR_OK);
            if ((n + 1) % 10 == 0 && n + 1 < 2 * frames) {
                ASSERT_EQ(file->AppendSideFile(n + 1, 0, 2 * frames, std::min(10u, 2 * frames - (n + 1))), ZAR_OK);
            }
        }
    }

    // The clip at 'path' is settled and holds 'frames' frames of the
    // channel, each field read back as recorded for clip 'clip'.
    void ExpectFields(const std::u16string& path, uint32_t channel, uint32_t frames, uint32_t clip)
    {
        CBoardConnection connection(0);
        ZAR_FILE_INFO entry{};
        ASSERT_EQ(CZarLocalFile::ReadFileEntry(&connection, path, &entry), ZAR_OK);
        EXPECT_EQ(entry.Flags & (ZARFS_FILE_VIDEO_RESERVED | ZARFS_FILE_ALPHA_RESERVED), 0u);
        ASSERT_EQ(entry.MediaKind, ZARFS_MEDIA_FRAMES) << "the clip was given up";
        CZarLocalFile file(path, &connection);
        ASSERT_EQ(file.OpenForAccess(GENERIC_READ), ZAR_OK);
        ASSERT_EQ(file.GetFrameCount(), frames);
        HostBuffer host(CZarLocalFile::kMaxTransferBytes);
        for (uint32_t n = 0; n < 2 * frames; ++n) {
            const uint32_t size = channel ? file.GetKeyFieldSize(n) : file.GetFillFieldSize(n);
            ASSERT_EQ(size, SectorsOf(n)) << n;
            ASSERT_EQ(channel ? file.ReadKeyField(n, host.bytes, CZarLocalFile::kMaxTransferBytes)
                              : file.ReadFillField(n, host.bytes, CZarLocalFile::kMaxTransferBytes),
                      ZAR_OK)
                << n;
            ASSERT_EQ(std::memcmp(host.bytes, FieldData(n, clip).data(), SectorsOf(n) * 512), 0) << n;
        }
    }

    // A clip made whole without a recording (as an import or a copy makes
    // one): its fields written, its table and entry settled at its close.
    void MakeSettledClip(const std::u16string& path, uint32_t frames, uint32_t clip)
    {
        CBoardConnection connection(0);
        CZarLocalFile file(path, &connection);
        ASSERT_EQ(file.CreateFill(kPerField, frames, 0, 0), ZAR_OK);
        HostBuffer host(CZarLocalFile::kMaxTransferBytes);
        for (uint32_t n = 0; n < 2 * frames; ++n) {
            std::vector<uint8_t> data = FieldData(n, clip);
            std::memcpy(host.bytes, data.data(), data.size());
            ASSERT_EQ(file.CheckFieldWrite(n, SectorsOf(n)), ZAR_OK) << n;
            ZAR_FIELD_LOCATION* node;
            ASSERT_EQ(file.GetFillNode(n, &node), ZAR_OK);
            ASSERT_EQ(file.WriteAt(*node, host.bytes, uint32_t(data.size())), ZAR_OK) << n;
        }
    }

    // The clips the side file's records name, in order ("" for a cleared one).
    std::vector<std::u16string> SideFileClips()
    {
        std::vector<char> bytes = ReadSideFile();
        std::vector<std::u16string> clips;
        for (const ZAR_SIDE_FILE_RECORD& r : SideFileRecords(std::vector<uint8_t>(bytes.begin(), bytes.end())))
            clips.push_back(r.clip);
        return clips;
    }

    std::vector<char> ReadSideFile()
    {
        std::ifstream in(SideFile(), std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(in), {});
    }

    // The machine stops at once (the drives take no more writes), and boots
    // again with the side file as the stop left it (none when empty, unless
    // 'sideExists': then one cut short to nothing).
    void CrashAndBoot(PEPROCESS recorder, const std::vector<char>& side, bool sideExists = false,
                      bool drivesAway = false)
    {
        for (int id : {0, 1}) Disk(id)->Faults().writeBytesLeft = 0;
        // Nothing the system does after the stop reaches the drives.
        PsTerminateUserProcess(recorder, STATUS_SUCCESS);
        Reboot();
        std::filesystem::remove(SideFile());
        if (!side.empty() || sideExists)
            std::ofstream(SideFile(), std::ios::binary).write(side.data(), std::streamsize(side.size()));
        for (int id : {0, 1}) Disk(id)->Faults().writeBytesLeft = -1;
        // The volume's drives out of the machine at the boot.
        for (int id : {0, 1}) Disk(id)->Faults().stopsAnswering = drivesAway;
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

// Clips recorded one after another on the board and all still open (their
// applications hold them, nothing settled) when the machine dies: each
// keeps its record in the side file, however many there are, and each
// comes back whole.
class OpenClipsThenTheMachineDies : public RecordingRecovery, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(OpenClipsThenTheMachineDies, EveryClipComesBackWhole)
{
    constexpr uint32_t kClipFrames = 6, kClipFields = 10;
    const uint32_t clips = GetParam();
    PEPROCESS recorder = PsCreateUserProcess("recorder.exe");
    auto path = [](uint32_t i) { return u"P:\\KIV\\Media\\Clips\\open" + std::u16string(1, char16_t(u'a' + i)) + u".kiv"; };
    for (uint32_t i = 0; i < clips; ++i) {
        CZarLocalFile* file = nullptr;
        Record(recorder, path(i), kClipFrames, kClipFields, &file, i);
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(SideFileClips().size(), clips) << "every open clip keeps its record";
    CrashAndBoot(recorder, ReadSideFile());
    if (HasFatalFailure()) return;
    for (uint32_t i = 0; i < clips; ++i) {
        SCOPED_TRACE(i);
        ExpectFields(path(i), 0, kClipFields / 2, i);
    }
    EXPECT_FALSE(std::filesystem::exists(SideFile()));
}

INSTANTIATE_TEST_SUITE_P(Deaths, OpenClipsThenTheMachineDies, ::testing::Values(9u, 10u, 12u));

// A key recorded into a clip whose fill is still open: both records stay,
// and both channels come back whole.
TEST_F(RecordingRecovery, AKeyRecordedOverAnOpenFillKeepsTheFillsRestore)
{
    constexpr uint32_t kClipFrames = 12, kClipFields = 24;
    PEPROCESS recorder = PsCreateUserProcess("recorder.exe");
    CZarLocalFile* file = nullptr;
    Record(recorder, kClip, kClipFrames, kClipFields, &file, 0);
    if (HasFatalFailure()) return;
    {
        InProcess in(recorder);
        ASSERT_EQ(file->CreateKey(kPerField, kClipFrames, 0, 0), ZAR_OK);
        RecordChannel(file, 1, kClipFrames, kClipFields, 1);
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(SideFileClips(), (std::vector<std::u16string>{kClip, kClip}));
    CrashAndBoot(recorder, ReadSideFile());
    if (HasFatalFailure()) return;
    ExpectFields(kClip, 0, kClipFields / 2, 0);
    ExpectFields(kClip, 1, kClipFields / 2, 1);
    EXPECT_FALSE(std::filesystem::exists(SideFile()));
}

// Two clips restored at a boot; a clip is then made under the first one's
// name without a recording. Later discoveries leave it as it was made:
// the records were cleared by the recovery that used them, and even put
// back (a clearing that never reached the disk) they restore only the
// recording they were written for.
TEST_F(RecordingRecovery, AClipMadeUnderARestoredClipsNameIsNeverRewrittenFromItsRecord)
{
    const std::u16string a = u"P:\\KIV\\Media\\Clips\\a.kiv", b = u"P:\\KIV\\Media\\Clips\\b.kiv";
    PEPROCESS recorder = PsCreateUserProcess("recorder.exe");
    CZarLocalFile* file = nullptr;
    Record(recorder, a, 12, 24, &file, 1);
    Record(recorder, b, 12, 24, &file, 2);
    if (HasFatalFailure()) return;
    const std::vector<char> side = ReadSideFile();
    CrashAndBoot(recorder, side);
    if (HasFatalFailure()) return;
    ExpectFields(a, 0, 12, 1);
    ExpectFields(b, 0, 12, 2);
    EXPECT_FALSE(std::filesystem::exists(SideFile())) << "the recovery clears the records it used";

    ASSERT_TRUE(DeleteFileW(reinterpret_cast<LPCWSTR>(a.c_str())));
    MakeSettledClip(a, 12, 3);
    if (HasFatalFailure()) return;
    ASSERT_EQ(RestartFs(), STATUS_SUCCESS);
    ExpectFields(a, 0, 12, 3);
    std::ofstream(SideFile(), std::ios::binary).write(side.data(), std::streamsize(side.size()));
    ASSERT_EQ(RestartFs(), STATUS_SUCCESS);
    ExpectFields(a, 0, 12, 3);
    ExpectFields(b, 0, 12, 2);
    EXPECT_FALSE(std::filesystem::exists(SideFile()));
}

// A recorder holding two clips is killed: each clip's last handle restores
// it from its own record and clears that record, the other's staying for
// its clip until its turn; then the file goes, and a clip made later under
// the first one's name is left as it was made by the next discovery.
TEST_F(RecordingRecovery, AKilledRecordersTwoClipsClearTheirRecordsAsTheyAreRestored)
{
    const std::u16string a = u"P:\\KIV\\Media\\Clips\\a.kiv", b = u"P:\\KIV\\Media\\Clips\\b.kiv";
    PEPROCESS recorder = PsCreateUserProcess("recorder.exe");
    CZarLocalFile* file = nullptr;
    Record(recorder, a, 12, 24, &file, 1);
    Record(recorder, b, 12, 24, &file, 2);
    if (HasFatalFailure()) return;
    EXPECT_EQ(SideFileClips(), (std::vector<std::u16string>{b, a}));
    PsTerminateUserProcess(recorder, STATUS_SUCCESS);
    ExpectFields(a, 0, 12, 1);
    ExpectFields(b, 0, 12, 2);
    EXPECT_FALSE(std::filesystem::exists(SideFile())) << "the recoveries clear the records they used";

    ASSERT_TRUE(DeleteFileW(reinterpret_cast<LPCWSTR>(a.c_str())));
    MakeSettledClip(a, 12, 3);
    if (HasFatalFailure()) return;
    ASSERT_EQ(RestartFs(), STATUS_SUCCESS);
    ExpectFields(a, 0, 12, 3);
    ExpectFields(b, 0, 12, 2);
}

// A record whose entries name fields that never reached the drives (their
// places hold no picture's start) restores none of them: the clip is given
// up, its space freed, rather than kept with fields that do not decode.
TEST_F(RecordingRecovery, FieldsWhosePlacesHoldNoPictureAreNotRestored)
{
    const ULONGLONG freeBefore = FreeBlocks();
    PEPROCESS recorder = PsCreateUserProcess("recorder.exe");
    CZarLocalFile* file = nullptr;
    Record(recorder, kClip, kFrames, 30, &file, 0, false);
    if (HasFatalFailure()) return;
    CrashAndBoot(recorder, ReadSideFile());
    if (HasFatalFailure()) return;
    ExpectRecovered(0, freeBefore);
}

// A record whose volume is not here at a boot waits for it; the records
// used at that boot are cleared, so a clip made later under a restored
// clip's name is never rewritten by a later discovery.
TEST_F(RecordingRecovery, ARecordWaitingForItsVolumeKeepsNoUsedRecordBesideIt)
{
    PEPROCESS recorder = PsCreateUserProcess("recorder.exe");
    CZarLocalFile* file = nullptr;
    Record(recorder, kClip, 12, 24, &file, 1);
    if (HasFatalFailure()) return;
    std::vector<char> side = ReadSideFile();
    // A record of a clip on a volume whose drives are not in the machine.
    std::vector<char> elsewhere(ZAR_SIDE_HEADER_BYTES + 512, 0);
    const std::u16string away = u"P:\\KIV\\Away\\Clips\\x.kiv";
    std::memcpy(elsewhere.data(), away.data(), away.size() * 2);
    const uint32_t count = 2, entry = 1;
    std::memcpy(elsewhere.data() + offsetof(ZAR_SIDE_FILE_HEADER, FieldCount), &count, 4);
    std::memcpy(elsewhere.data() + ZAR_SIDE_HEADER_BYTES, &entry, 4);
    std::memcpy(elsewhere.data() + ZAR_SIDE_HEADER_BYTES + 4, &entry, 4);
    side.insert(side.end(), elsewhere.begin(), elsewhere.end());
    CrashAndBoot(recorder, side);
    if (HasFatalFailure()) return;
    ExpectFields(kClip, 0, 12, 1);
    EXPECT_EQ(SideFileClips(), (std::vector<std::u16string>{u"", away}));

    ASSERT_TRUE(DeleteFileW(reinterpret_cast<LPCWSTR>(kClip)));
    MakeSettledClip(kClip, 12, 3);
    if (HasFatalFailure()) return;
    ASSERT_EQ(RestartFs(), STATUS_SUCCESS);
    ExpectFields(kClip, 0, 12, 3);
    EXPECT_EQ(SideFileClips(), (std::vector<std::u16string>{u"", away}));
}

// Recordings that start and clips that settle on one board at once, from
// two threads and from two processes: every recording finds its record in
// the side file until its clip settles, and a settled clip's record goes.
class SideFileChangesAtOnce : public RecordingRecovery, public ::testing::WithParamInterface<bool> {};

TEST_P(SideFileChangesAtOnce, EveryRecordingKeepsItsRecord)
{
    constexpr int kRounds = 150;
    const bool processes = GetParam();
    PEPROCESS owners[2] = {nullptr, nullptr};
    if (processes) {
        owners[0] = PsCreateUserProcess("first.exe");
        owners[1] = PsCreateUserProcess("second.exe");
    }
    std::atomic<int> lost{0}, kept{0};
    auto work = [&](int who) {
        std::unique_ptr<InProcess> in;
        if (owners[who]) in = std::make_unique<InProcess>(owners[who]);
        HostBuffer host(CZarLocalFile::kMaxTransferBytes);
        std::vector<uint8_t> data = FieldData(0, uint32_t(who));
        std::memcpy(host.bytes, data.data(), data.size());
        for (int round = 0; round < kRounds; ++round) {
            const std::u16string path = u"P:\\KIV\\Media\\Clips\\t" + std::u16string(1, char16_t(u'0' + who)) +
                                        std::u16string(1, char16_t(u'a' + round % 26)) + u".kiv";
            DeleteFileW(reinterpret_cast<LPCWSTR>(path.c_str()));
            CBoardConnection connection(0);
            auto file = std::make_unique<CZarLocalFile>(path, &connection);
            ZAR_FIELD_LOCATION* node = nullptr;
            if (file->CreateFill(kPerField, 1, 0, 0) != ZAR_OK || file->CheckFieldWrite(0, SectorsOf(0)) != ZAR_OK ||
                file->GetFillNode(0, &node) != ZAR_OK ||
                file->WriteAt(*node, host.bytes, uint32_t(data.size())) != ZAR_OK || file->CreateSideFile(0) != 1) {
                ++lost;
                continue;
            }
            bool found = false;
            for (const std::u16string& clip : SideFileClips()) found |= clip == path;
            (found ? kept : lost)++;
            file.reset();
        }
    };
    struct Start {
        decltype(work)* body;
        int who;
        static DWORD WINAPI Run(LPVOID p)
        {
            auto* s = static_cast<Start*>(p);
            (*s->body)(s->who);
            return 0;
        }
    } starts[2] = {{&work, 0}, {&work, 1}};
    HANDLE threads[2];
    for (int i = 0; i < 2; ++i) threads[i] = CreateThread(nullptr, 0, Start::Run, &starts[i], 0, nullptr);
    ASSERT_EQ(WaitForMultipleObjects(2, threads, TRUE, INFINITE), WAIT_OBJECT_0);
    for (HANDLE t : threads) CloseHandle(t);
    EXPECT_EQ(lost.load(), 0);
    EXPECT_EQ(kept.load(), 2 * kRounds);
    EXPECT_FALSE(std::filesystem::exists(SideFile())) << "every clip settled: no record is left";
}

INSTANTIATE_TEST_SUITE_P(Boards, SideFileChangesAtOnce, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "TwoProcesses" : "TwoThreads");
                         });

// The side-file mutex exists whenever the media file system runs, made by
// the file system itself: no library needs to have made it, so the file
// system never finds it missing and changes the file unguarded.
TEST_F(RecordingRecovery, TheSideFileMutexExistsWhileTheFileSystemRuns)
{
    HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, ZAR_SIDE_MUTEX_NAME);
    EXPECT_NE(mutex, nullptr) << "no side-file mutex before any library made one";
    if (mutex != nullptr) CloseHandle(mutex);
    ASSERT_EQ(RestartFs(), STATUS_SUCCESS);
    mutex = OpenMutexA(SYNCHRONIZE, FALSE, ZAR_SIDE_MUTEX_NAME);
    EXPECT_NE(mutex, nullptr) << "none after the file system started again";
    if (mutex != nullptr) CloseHandle(mutex);
}

// A library thread holds the side-file mutex and asks the file system for
// a clip's entry while a killed recorder's clip is recovered: the recovery
// waits for the mutex before it takes the drive's lock, so the entry comes
// at once (on the machine clock), and the recovery then clears its record.
TEST_F(RecordingRecovery, ALibraryHoldingTheSideFileMutexIsNeverStalledByARecovery)
{
    PEPROCESS recorder = PsCreateUserProcess("recorder.exe");
    CZarLocalFile* file = nullptr;
    Record(recorder, kClip, 12, 24, &file, 0);
    if (HasFatalFailure()) return;
    HANDLE holding = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    struct Holder {
        HANDLE holding;
        uint64_t asked = 0, answered = 0;
        int32_t result = -1;
        static DWORD WINAPI Run(LPVOID p)
        {
            auto* h = static_cast<Holder*>(p);
            CSideFileLock lock(0);
            SetEvent(h->holding);
            Sleep(100);  // the recovery starts meanwhile
            CBoardConnection connection(0);
            ZAR_FILE_INFO entry{};
            h->asked = nt::ClockNow();
            h->result = CZarLocalFile::ReadFileEntry(&connection, kClip, &entry);
            h->answered = nt::ClockNow();
            return 0;
        }
    } holder{holding};
    HANDLE thread = CreateThread(nullptr, 0, Holder::Run, &holder, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(holding, INFINITE), WAIT_OBJECT_0);
    PsTerminateUserProcess(recorder, STATUS_SUCCESS);
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    CloseHandle(thread);
    CloseHandle(holding);
    EXPECT_EQ(holder.result, ZAR_OK);
    EXPECT_LT(holder.answered - holder.asked, 1000000000ull) << "the entry waited for the recovery's mutex wait";
    ExpectFields(kClip, 0, 12, 0);
    EXPECT_FALSE(std::filesystem::exists(SideFile())) << "the recovery cleared its record";
}


// ---- a recording's life against a small model ----

// How a recording ends: the machine dies, or its recorder is killed (with
// or without a player holding the clip open, whose close is then the
// clip's last handle).
enum class LifeEnd { MachineDeath, RecorderKill, RecorderKillPlayerOpen };
// What happens to the clip or the board meanwhile.
enum class Meanwhile {
    Nothing,
    Rename,              // the clip renamed after the kill, before its last handle closes
    TimeSet,             // a caller sets the clip's time while it records
    DrivesAway,          // the machine boots without the volume's drives; they come back later
    DrivesAwayFirstOpen, // the same, with an application's first open of the board while they are away
    SecondRecording,     // another clip starts recording (rewriting the side file) while this one records
    RenameThenSecondRecording,  // renamed after the kill, then another recorder starts before the last handle closes
    RenameThenFirstOpen,        // renamed after the kill, then an application's first open before the last handle closes
};

struct LifeCase {
    const char* what;
    LifeEnd end;
    Meanwhile meanwhile;
};

constexpr char16_t kMoved[] = u"P:\\KIV\\Media\\Clips\\moved.kiv";
constexpr char16_t kSecond[] = u"P:\\KIV\\Media\\Clips\\second.kiv";
constexpr uint32_t kLifeFrames = 20, kBeforeEvent = 12, kAfterEvent = 12, kSecondFields = 10;

// The model: each clip that comes back, under its name then, with its
// frames. Every field recorded (its data, then its entry) comes back in
// whole frames, whatever happened meanwhile.
struct ModelClip {
    std::u16string path;
    uint32_t frames;
    uint32_t clip;  // the clip's field contents
};
std::vector<ModelClip> LifeModel(const LifeCase& c)
{
    std::vector<ModelClip> back;
    const bool renamed = c.meanwhile == Meanwhile::Rename || c.meanwhile == Meanwhile::RenameThenSecondRecording ||
                         c.meanwhile == Meanwhile::RenameThenFirstOpen;
    back.push_back({renamed ? kMoved : kClip, (kBeforeEvent + kAfterEvent) / 2, 1});
    if (c.meanwhile == Meanwhile::SecondRecording || c.meanwhile == Meanwhile::RenameThenSecondRecording)
        back.push_back({kSecond, kSecondFields / 2, 2});
    return back;
}

class RecordingLife : public RecordingRecovery, public ::testing::WithParamInterface<LifeCase> {
protected:
    static NTSTATUS OpenNt(const std::u16string& path, ACCESS_MASK access, HANDLE* handle)
    {
        std::u16string full = u"\\??\\" + path;
        UNICODE_STRING name{USHORT(full.size() * 2), USHORT(full.size() * 2), full.data()};
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        IO_STATUS_BLOCK iosb{};
        return NtCreateFile(handle, access | SYNCHRONIZE, &attributes, &iosb, nullptr, 0,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                            FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    }
    // A copy-times tool: the clip's last write time set through a handle of its own.
    static void SetTime(const std::u16string& path, LONGLONG time)
    {
        HANDLE h = nullptr;
        ASSERT_EQ(OpenNt(path, GENERIC_READ | GENERIC_WRITE, &h), STATUS_SUCCESS);
        UCHAR basic[40] = {};
        std::memcpy(basic + 16, &time, 8);
        IO_STATUS_BLOCK iosb{};
        EXPECT_EQ(NtSetInformationFile(h, &iosb, basic, sizeof basic, FileBasicInformation), STATUS_SUCCESS);
        NtClose(h);
    }
    static void Rename(const std::u16string& from, const std::u16string& to)
    {
        HANDLE h = nullptr;
        ASSERT_EQ(OpenNt(from, DELETE, &h), STATUS_SUCCESS);
        const std::u16string name = to.substr(to.rfind(u'\\') + 1);
        std::vector<UCHAR> record(offsetof(FILE_RENAME_INFORMATION, FileName) + name.size() * 2);
        auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(record.data());
        info->FileNameLength = ULONG(name.size() * 2);
        std::memcpy(info->FileName, name.data(), name.size() * 2);
        IO_STATUS_BLOCK iosb{};
        EXPECT_EQ(NtSetInformationFile(h, &iosb, info, ULONG(record.size()), FileRenameInformation), STATUS_SUCCESS);
        NtClose(h);
    }
    // An application's first open of the board, as the library does it.
    static void FirstOpen()
    {
        CBoardConnection connection(0);
        DeleteStaleSideFile(connection, CZarLocalFile::SideFilePath(0),
                            [](CBoardConnection& c, const std::u16string& clip, ZAR_FILE_INFO* entry) {
                                return CZarLocalFile::ReadFileEntry(&c, clip, entry);
                            });
    }
};

TEST_P(RecordingLife, EveryRecordedFrameComesBackAsTheModelSays)
{
    const LifeCase& c = GetParam();
    PEPROCESS recorder = PsCreateUserProcess("recorder.exe");
    CZarLocalFile* file = nullptr;
    Record(recorder, kClip, kLifeFrames, kBeforeEvent, &file, 1);
    if (HasFatalFailure()) return;
    if (c.meanwhile == Meanwhile::TimeSet) SetTime(kClip, 0x01D6000012345678LL);
    if (c.meanwhile == Meanwhile::SecondRecording) {
        CZarLocalFile* second = nullptr;
        Record(recorder, kSecond, kLifeFrames, kSecondFields, &second, 2);
        EXPECT_EQ(SideFileClips(), (std::vector<std::u16string>{kSecond, kClip}));
    }
    if (HasFatalFailure()) return;
    {
        InProcess in(recorder);
        RecordChannel(file, 0, kLifeFrames, kBeforeEvent + kAfterEvent, 1, true, kBeforeEvent);
    }
    if (HasFatalFailure()) return;

    if (c.end == LifeEnd::MachineDeath) {
        const bool away = c.meanwhile == Meanwhile::DrivesAway || c.meanwhile == Meanwhile::DrivesAwayFirstOpen;
        CrashAndBoot(recorder, ReadSideFile(), false, away);
        if (HasFatalFailure()) return;
        if (away) {
            EXPECT_EQ(GetFileAttributesA("P:\\KIV\\Media"), INVALID_FILE_ATTRIBUTES) << "the volume is away";
            if (c.meanwhile == Meanwhile::DrivesAwayFirstOpen) FirstOpen();
            EXPECT_EQ(SideFileClips(), (std::vector<std::u16string>{kClip})) << "the record waits for its volume";
            for (int id : {0, 1}) Disk(id)->Faults().stopsAnswering = false;
            ASSERT_EQ(RestartFs(), STATUS_SUCCESS);
            nt::ClockRunUntilIdle();
        }
    } else {
        PEPROCESS player = PsCreateUserProcess("player.exe");
        HANDLE held = nullptr;
        if (c.end == LifeEnd::RecorderKillPlayerOpen) {
            InProcess in(player);
            ASSERT_EQ(OpenNt(kClip, GENERIC_READ, &held), STATUS_SUCCESS);
        }
        PsTerminateUserProcess(recorder, STATUS_SUCCESS);
        if (c.meanwhile == Meanwhile::Rename || c.meanwhile == Meanwhile::RenameThenSecondRecording ||
            c.meanwhile == Meanwhile::RenameThenFirstOpen) {
            InProcess in(player);
            Rename(kClip, kMoved);
        }
        if (c.meanwhile == Meanwhile::RenameThenFirstOpen) {
            FirstOpen();
            if (held != nullptr) {
                EXPECT_EQ(SideFileClips(), (std::vector<std::u16string>{kClip})) << "the renamed clip's record is kept";
            }
        }
        // Another application's recording writes the side file anew: the
        // renamed clip's record goes on in it.
        PEPROCESS other = nullptr;
        if (c.meanwhile == Meanwhile::RenameThenSecondRecording) {
            other = PsCreateUserProcess("recorder2.exe");
            CZarLocalFile* second = nullptr;
            Record(other, kSecond, kLifeFrames, kSecondFields, &second, 2);
            if (held != nullptr) {
                EXPECT_EQ(SideFileClips(), (std::vector<std::u16string>{kSecond, kClip}))
                    << "the renamed clip's record is kept";
            }
        }
        if (HasFatalFailure()) return;
        if (held != nullptr) {
            InProcess in(player);
            NtClose(held);
        }
        PsTerminateUserProcess(player, STATUS_SUCCESS);
        if (other != nullptr) PsTerminateUserProcess(other, STATUS_SUCCESS);
        nt::ClockRunUntilIdle();
    }
    if (HasFatalFailure()) return;
    for (const ModelClip& m : LifeModel(c)) {
        SCOPED_TRACE(std::string(m.path.begin(), m.path.end()));
        ExpectFields(m.path, 0, m.frames, m.clip);
    }
    EXPECT_FALSE(std::filesystem::exists(SideFile())) << "every record used is cleared";
}

std::vector<LifeCase> LifeCases()
{
    std::vector<LifeCase> cases;
    const struct {
        LifeEnd end;
        const char* name;
    } ends[] = {{LifeEnd::MachineDeath, "MachineDeath"},
                {LifeEnd::RecorderKill, "RecorderKill"},
                {LifeEnd::RecorderKillPlayerOpen, "RecorderKillPlayerOpen"}};
    const struct {
        Meanwhile meanwhile;
        const char* name;
    } meanwhiles[] = {{Meanwhile::Nothing, "Nothing"},
                      {Meanwhile::Rename, "Rename"},
                      {Meanwhile::TimeSet, "TimeSet"},
                      {Meanwhile::DrivesAway, "DrivesAway"},
                      {Meanwhile::DrivesAwayFirstOpen, "DrivesAwayFirstOpen"},
                      {Meanwhile::SecondRecording, "SecondRecording"},
                      {Meanwhile::RenameThenSecondRecording, "RenameThenSecondRecording"},
                      {Meanwhile::RenameThenFirstOpen, "RenameThenFirstOpen"}};
    static std::vector<std::string> names;
    names.reserve(32);
    for (const auto& e : ends)
        for (const auto& m : meanwhiles) {
            // A volume away is a boot's: only after a machine death. A
            // rename needs the recorder gone (it holds the clip without
            // sharing its deletion): only after a kill.
            const bool away = m.meanwhile == Meanwhile::DrivesAway || m.meanwhile == Meanwhile::DrivesAwayFirstOpen;
            if (away && e.end != LifeEnd::MachineDeath) continue;
            const bool rename = m.meanwhile == Meanwhile::Rename || m.meanwhile == Meanwhile::RenameThenSecondRecording ||
                                m.meanwhile == Meanwhile::RenameThenFirstOpen;
            if (rename && e.end == LifeEnd::MachineDeath) continue;
            names.push_back(std::string(e.name) + "_" + m.name);
            cases.push_back({names.back().c_str(), e.end, m.meanwhile});
        }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Lives, RecordingLife, ::testing::ValuesIn(LifeCases()),
                         [](const ::testing::TestParamInfo<LifeCase>& info) { return std::string(info.param.what); });

// ---- a machine death at each point of a side file's rewrite ----

// Clips A and B are recording (open, unsettled) when clip C's recording
// starts and writes the side file anew: under another name first, then in
// the old one's place by a rename. The machine dies before, during or after
// each write and the rename; at the boot every open clip's record is
// readable and its clip comes back whole, and the next first open removes
// a half-made new file.
struct RewriteKill {
    const char* what;
    int temporaryBytes;  // the new file as far as it was written (-1: not begun, -2: whole)
    bool renamed;        // the new file in the old one's place
    uint32_t secondFields;  // C's fields recorded (2: its next entry written after the rename)
};

class RewriteKilled : public RecordingRecovery, public ::testing::WithParamInterface<RewriteKill> {};

TEST_P(RewriteKilled, EveryOpenClipsRecordIsReadableAtTheBoot)
{
    const RewriteKill& k = GetParam();
    const std::u16string a = u"P:\\KIV\\Media\\Clips\\a.kiv", b = u"P:\\KIV\\Media\\Clips\\b.kiv",
                         c = u"P:\\KIV\\Media\\Clips\\c.kiv";
    PEPROCESS recorder = PsCreateUserProcess("recorder.exe");
    CZarLocalFile* file = nullptr;
    Record(recorder, a, 12, 24, &file, 1);
    Record(recorder, b, 12, 20, &file, 2);
    if (HasFatalFailure()) return;
    const std::vector<char> before = ReadSideFile();
    struct stat old{};
    ASSERT_EQ(::stat(SideFile().c_str(), &old), 0);
    Record(recorder, c, 12, k.secondFields, &file, 3);
    if (HasFatalFailure()) return;
    const std::vector<char> after = ReadSideFile();
    struct stat fresh{};
    ASSERT_EQ(::stat(SideFile().c_str(), &fresh), 0);
    // The open clips' handles did not keep the new file from taking the
    // old one's place: it was never written over in place.
    EXPECT_NE(fresh.st_ino, old.st_ino) << "the side file was rewritten in place";
    EXPECT_EQ(SideFileClips(), (std::vector<std::u16string>{c, b, a}));
    const std::string temporary = SideFile().substr(0, SideFile().size() - 3) + "!NW";
    ASSERT_FALSE(std::filesystem::exists(temporary));

    if (k.temporaryBytes != -1) {
        // The new file's bytes as the rewrite wrote them: C's record, then
        // the earlier ones (its entries before the rename are those of its
        // first field).
        std::vector<char> made = after;
        if (k.temporaryBytes >= 0) made.resize(size_t(k.temporaryBytes));
        if (!k.renamed) std::ofstream(temporary, std::ios::binary).write(made.data(), std::streamsize(made.size()));
    }
    CrashAndBoot(recorder, k.renamed ? after : before);
    if (HasFatalFailure()) return;
    ExpectFields(a, 0, 12, 1);
    ExpectFields(b, 0, 10, 2);
    {
        CBoardConnection connection(0);
        ZAR_FILE_INFO entry{};
        ASSERT_EQ(CZarLocalFile::ReadFileEntry(&connection, c, &entry), ZAR_OK);
        EXPECT_EQ(entry.Flags & ZARFS_FILE_VIDEO_RESERVED, 0u) << "C is settled";
        EXPECT_EQ(entry.FrameCount, k.renamed ? k.secondFields / 2 : 0u);
    }
    if (k.renamed && k.secondFields / 2 > 0) ExpectFields(c, 0, k.secondFields / 2, 3);
    EXPECT_FALSE(std::filesystem::exists(SideFile())) << "every record used is cleared";
    CBoardConnection connection(0);
    DeleteStaleSideFile(connection, CZarLocalFile::SideFilePath(0),
                        [](CBoardConnection& conn, const std::u16string& clip, ZAR_FILE_INFO* entry) {
                            return CZarLocalFile::ReadFileEntry(&conn, clip, entry);
                        });
    EXPECT_FALSE(std::filesystem::exists(temporary)) << "the first open removes a half-made new file";
}

INSTANTIATE_TEST_SUITE_P(
    Points, RewriteKilled,
    ::testing::Values(RewriteKill{"BeforeTheNewFile", -1, false, 1},
                      RewriteKill{"TheNewFileMadeEmpty", 0, false, 1},
                      RewriteKill{"InsideTheNewRecordsHeader", 700, false, 1},
                      RewriteKill{"InsideTheEarlierRecordsCopy", 1056 + 512 + 900, false, 1},
                      RewriteKill{"TheNewFileWholeNotRenamed", -2, false, 1},
                      RewriteKill{"RightAfterTheRename", -2, true, 1},
                      RewriteKill{"AfterTheNextEntryWrite", -2, true, 2}),
    [](const ::testing::TestParamInfo<RewriteKill>& info) { return std::string(info.param.what); });

}  // namespace

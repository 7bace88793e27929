// A recording cut short comes back from its side file: the recorder's
// process killed (its handles closed by the system, the clip never
// settled) or the whole machine gone (the drives stop, the machine boots
// again), at several points of the recording. After each, the whole frames
// recorded play back byte for byte, the side file is gone, and the volume
// holds exactly the blocks its entries name (nothing left reserved).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "lib/core/zar_connection.h"
#include "lib/core/zar_side_file.h"
#include "lib/play/zar_local_file.h"
#include "platform/nt/clock.h"
#include "platform/nt/nt_internal.h"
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
                       bool writeData = true)
    {
        HostBuffer host(CZarLocalFile::kMaxTransferBytes);
        for (uint32_t n = 0; n < fields; ++n) {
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

}  // namespace

// Discovery over the simulated drives: which drives make a volume (counts,
// indexes, names and creation times that agree), volumes hidden behind a
// name already taken, drives too small for the fixed regions, folder slots
// that repeat a file, the body-table backup restored into its clip at the
// next discovery, and a start-up whose drive spins up late.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "mediafs_machine.h"
#include "platform/nt/clock.h"

namespace {

class ZarFsDiscovery : public MediaFsMachine {
protected:
    // Ids 0-6 and 8-15 (7 is the host adapter), and a small drive at 15.
    std::vector<sim::DriveConfig> Drives() override
    {
        std::vector<sim::DriveConfig> drives;
        for (int id = 0; id < 15; ++id)
            if (id != 7) drives.push_back(Drive(id, 8192));
        drives.push_back(Drive(15, ZARFS_MIN_DRIVE_BLOCKS - 1));
        return drives;
    }

    ZARFS_VOLUME_ENTRY Entry(int id)
    {
        ZARFS_VOLUME_ENTRY e;
        auto bytes = ImageBlocks(id, 0, 2);
        std::memcpy(&e, bytes.data(), sizeof e);
        return e;
    }
    void PutEntry(int id, ZARFS_VOLUME_ENTRY e)
    {
        ZarFsHwSetChecksum(&e, ZarFsEntryVolume);
        WriteImageBlocks(id, 0, &e, sizeof e);
    }
    static ZARFS_VOLUME_ENTRY NewEntry(const std::u16string& name, ULONG count, ULONG index, ULONGLONG time = 1000)
    {
        ZARFS_VOLUME_ENTRY e{};
        std::memcpy(e.Magic, "VOL0", 4);
        e.Version = ZARFS_VOLUME_VERSION;
        e.CreationTime = time;
        e.DriveCount = count;
        e.DriveIndex = index;
        ZarFsHwStoreName(e.Name, name.data(), ULONG(name.size()));
        return e;
    }
    std::vector<ZARFS_HW_VOLUME*> Usable()
    {
        std::vector<ZARFS_HW_VOLUME*> out;
        for (ZARFS_HW_VOLUME* v : Volumes())
            if (ZarFsHwVolumeUsable(v)) out.push_back(v);
        return out;
    }
};

TEST_F(ZarFsDiscovery, FourteenDrivesMakeOneStripedVolume)
{
    ASSERT_EQ(Format(u"Wide", {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14}), ZARFS_FORMAT_OK);
    ASSERT_EQ(RestartFs(), STATUS_SUCCESS);
    auto volumes = Usable();
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0]->DriveCount, 14u);
    EXPECT_EQ(volumes[0]->ScsiIds[7], 8u);
    EXPECT_EQ(volumes[0]->ScsiIds[13], 14u);
    ULONGLONG total, free;
    ZarFsHwGetVolumeSpaceInfo(volumes[0], &total, &free);
    EXPECT_EQ(free, 14ull * (8191 - 4608 - 1023));
}

TEST_F(ZarFsDiscovery, DriveCountsAndIndexesOnDisk)
{
    struct Row {
        const char* name;
        std::vector<std::pair<int, ZARFS_VOLUME_ENTRY>> entries;
        size_t usable, listed;
    } rows[] = {
        {"one drive", {{0, NewEntry(u"A", 1, 0)}}, 1, 1},
        {"two drives", {{0, NewEntry(u"A", 2, 0)}, {1, NewEntry(u"A", 2, 1)}}, 1, 1},
        {"second drive missing", {{0, NewEntry(u"A", 2, 0)}}, 0, 1},
        {"odd count", {{0, NewEntry(u"A", 3, 0)}, {1, NewEntry(u"A", 3, 1)}, {2, NewEntry(u"A", 3, 2)}}, 0, 0},
        {"count zero", {{0, NewEntry(u"A", 0, 0)}}, 0, 0},
        {"count sixteen", {{0, NewEntry(u"A", 16, 0)}}, 0, 0},
        {"index beyond the count", {{0, NewEntry(u"A", 1, 1)}}, 0, 0},
        {"different times", {{0, NewEntry(u"A", 2, 0, 1)}, {1, NewEntry(u"A", 2, 1, 2)}}, 0, 2},
        {"two drives claim one index", {{0, NewEntry(u"A", 2, 0)}, {1, NewEntry(u"A", 2, 0)}, {2, NewEntry(u"A", 2, 1)}},
         1, 2},
        {"a drive too small", {{15, NewEntry(u"A", 1, 0)}}, 0, 0},
        // A rename cut short between the drives: one volume all the same.
        {"names apart, time and count agree", {{0, NewEntry(u"New", 2, 0)}, {1, NewEntry(u"Old", 2, 1)}}, 1, 1},
        {"names and times apart", {{0, NewEntry(u"New", 2, 0, 1)}, {1, NewEntry(u"Old", 2, 1, 2)}}, 0, 2},
        {"names and counts apart", {{0, NewEntry(u"New", 2, 0)}, {1, NewEntry(u"Old", 4, 1)}}, 0, 2},
    };
    const ZARFS_VOLUME_ENTRY blank{};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (int id : {0, 1, 2, 15}) WriteImageBlocks(id, 0, &blank, sizeof blank);
        for (const auto& [id, entry] : row.entries) PutEntry(id, entry);
        ASSERT_EQ(RestartFs(), STATUS_SUCCESS);
        EXPECT_EQ(Usable().size(), row.usable);
        EXPECT_EQ(Volumes().size(), row.listed);
    }
}

TEST_F(ZarFsDiscovery, TheSecondVolumeOfANameIsHiddenUntilTheFirstGoes)
{
    ASSERT_EQ(Format(u"Media", {0}), ZARFS_FORMAT_OK);
    ZARFS_VOLUME_ENTRY copy = Entry(0);
    copy.CreationTime += 1;
    PutEntry(3, copy);
    ASSERT_EQ(RestartFs(), STATUS_SUCCESS);
    auto volumes = Volumes();
    ASSERT_EQ(volumes.size(), 2u);
    EXPECT_EQ(volumes[0]->ScsiIds[0], 0u);
    EXPECT_EQ(volumes[0]->Flags, 0u);
    EXPECT_EQ(volumes[1]->ScsiIds[0], 3u);
    EXPECT_EQ(volumes[1]->Flags, ZARFS_VOLUME_NAME_CONFLICT);
    EXPECT_EQ(ZarFsHwOpenVolume(Hw(), u"media", 5), volumes[0]);
    ZarFsHwCloseVolume(volumes[0]);
    ULONGLONG total, free;
    ZarFsHwGetVolumeSpaceInfo(volumes[1], &total, &free);
    EXPECT_EQ(total, 0u);

    // Its drive taken out, the first volume goes and the second takes the name.
    ZarFsHwRemoveDeviceFromVolume(Hw(), volumes[0], 0);
    volumes = Volumes();
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0]->Flags, 0u);
    EXPECT_NE(ZarFsHwOpenVolume(Hw(), u"MEDIA", 5), nullptr);
}

TEST_F(ZarFsDiscovery, FormatRefusesASmallDrive)
{
    EXPECT_EQ(Format(u"Small", {15}), ZARFS_FORMAT_E_DRIVE_UNUSABLE);
}

// Two slots name one file entry: the first in walk order (folders by slot,
// then file slots) keeps it; the other is cleared on disk and logged, and
// the rest of the volume mounts.
TEST_F(ZarFsDiscovery, ASlotRepeatingAFileIsClearedAndTheVolumeStillMounts)
{
    struct Row {
        const char* what;
        ULONG folder, slot;  // where the repeat is written
    } rows[] = {
        {"in a later folder", 1, 3},
        {"later in the same folder", 0, 5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(Format(u"Media", {0}), ZARFS_FORMAT_OK);
        ZARFS_HW_VOLUME* v = Usable().at(0);
        ULONG a = 0, b = 0, one = 0, two = 0;
        ASSERT_EQ(ZarFsHwCreateFolder(Hw(), v, u"A", 1, &a), STATUS_SUCCESS);
        ASSERT_EQ(ZarFsHwCreateFolder(Hw(), v, u"B", 1, &b), STATUS_SUCCESS);
        for (auto [folder, name, block] : {std::tuple{a, u"one.kiv", &one}, std::tuple{b, u"two.kiv", &two}}) {
            ZAR_FILE_INFO clip{};
            clip.CreationTime = 5;
            ZarFsHwStoreName(clip.Name, name, 7);
            ASSERT_EQ(ZarFsHwCreateFileEntry(Hw(), v, folder, &clip, block), STATUS_SUCCESS);
        }
        // The repeat, written behind the driver's back.
        const ULONG at = ZarFsHwFolderBlock(v->FolderAreaFirst, row.folder);
        ZARFS_DIR_ENTRY folder;
        auto bytes = ImageBlocks(0, at, ZARFS_DIR_ENTRY_BLOCKS);
        std::memcpy(&folder, bytes.data(), sizeof folder);
        folder.FileSlots[row.slot] = one;
        ++folder.FileCount;
        ZarFsHwSetChecksum(&folder, ZarFsEntryDir);
        WriteImageBlocks(0, at, &folder, sizeof folder);
        nt::EventLogClear();

        ASSERT_EQ(RestartFs(), STATUS_SUCCESS);
        ASSERT_EQ(Usable().size(), 1u);
        v = Usable()[0];
        ZARFS_DIR_ENTRY read;
        ASSERT_EQ(ZarFsHwReadDirEntry(Hw(), v, a, &read), STATUS_SUCCESS);
        EXPECT_EQ(read.FileSlots[0], one);
        EXPECT_EQ(read.FileCount, 1u);
        ASSERT_EQ(ZarFsHwReadDirEntry(Hw(), v, b, &read), STATUS_SUCCESS);
        EXPECT_EQ(read.FileSlots[0], two);
        EXPECT_EQ(read.FileCount, 1u);
        // Gone from the disk too, not just from the cache.
        bytes = ImageBlocks(0, at, ZARFS_DIR_ENTRY_BLOCKS);
        std::memcpy(&folder, bytes.data(), sizeof folder);
        EXPECT_EQ(folder.FileSlots[row.slot], 0u);
        EXPECT_TRUE(ZarFsHwVerifyChecksum(&folder, ZarFsEntryDir, FALSE));

        auto events = FsEvents(ZARFS_MSG_FILE_ERROR);
        ASSERT_EQ(events.size(), 1u);
        ASSERT_EQ(events[0].data.size(), sizeof(ZARFS_REPEATED_SLOT));
        ZARFS_REPEATED_SLOT record;
        std::memcpy(&record, events[0].data.data(), sizeof record);
        EXPECT_EQ(record.Card, 0u);
        EXPECT_EQ(record.ScsiId, 0u);
        EXPECT_EQ(record.FolderSlot, row.folder);
        EXPECT_EQ(record.FileSlot, row.slot);
        EXPECT_EQ(record.EntryBlock, one);
        EXPECT_EQ(record.KeptFolderSlot, a);
        EXPECT_EQ(record.KeptFileSlot, 0u);

        // A second start finds nothing more to drop.
        nt::EventLogClear();
        ASSERT_EQ(RestartFs(), STATUS_SUCCESS);
        EXPECT_EQ(Usable().size(), 1u);
        EXPECT_TRUE(FsEvents(ZARFS_MSG_FILE_ERROR).empty());
    }
}

// A folder slot (checksum valid) that names a block no file entry can be,
// or an entry whose runs cannot be its own: that clip is logged and left
// out, the drive loads with every other clip, and no block stays claimed
// for the clip left out.
TEST_F(ZarFsDiscovery, ASlotNamingNoUsableFileIsLeftOutAndTheRestOfTheVolumeLoads)
{
    ASSERT_EQ(Format(u"Media", {0}), ZARFS_FORMAT_OK);
    ZARFS_HW_VOLUME* v = Usable().at(0);
    ULONG folder = 0;
    ASSERT_EQ(ZarFsHwCreateFolder(Hw(), v, u"Clips", 5, &folder), STATUS_SUCCESS);
    ULONG table = 0, data = 0;
    ASSERT_EQ(ZarFsVolAllocAllocateUpperSpace(&v->Alloc, 1, &table), STATUS_SUCCESS);
    ASSERT_TRUE(ZarFsVolAllocAllocateLowerSpace(&v->Alloc, 100, &data));
    auto newClip = [&](const char16_t* name, ULONG dataFirst, ULONG tableFirst, ULONG* block) {
        ZAR_FILE_INFO clip{};
        clip.CreationTime = 5;
        clip.MediaKind = ZARFS_MEDIA_FRAMES;
        clip.FrameCount = 1;
        clip.VideoFirstBlock = dataFirst;
        clip.VideoBlocksPerDrive = 100;
        clip.VideoBodyTableFirst = tableFirst;
        clip.VideoBodyTableBlocks = 1;
        ZarFsHwStoreName(clip.Name, name, ULONG(std::char_traits<char16_t>::length(name)));
        ASSERT_EQ(ZarFsHwCreateFileEntry(Hw(), v, folder, &clip, block), STATUS_SUCCESS);
    };
    ULONG good = 0, badTable = 0, badData = 0;
    newClip(u"good.kiv", data, table, &good);
    newClip(u"table.kiv", data + 100, 0x7FFFFF00, &badTable);     // its body table past the drive
    newClip(u"data.kiv", 0x7FFFFF00, table + 8, &badData);        // its frames past the drive
    ASSERT_EQ(RestartFs(), STATUS_SUCCESS);
    v = Usable().at(0);

    const ULONG at = ZarFsHwFolderBlock(v->FolderAreaFirst, folder);
    ZARFS_DIR_ENTRY clean;
    auto bytes = ImageBlocks(0, at, ZARFS_DIR_ENTRY_BLOCKS);
    std::memcpy(&clean, bytes.data(), sizeof clean);
    // The two bad entries' own slots first come out, so only the damage under test remains.
    ZARFS_DIR_ENTRY base = clean;
    for (ULONG& slot : base.FileSlots)
        if (slot == badTable || slot == badData) slot = 0;
    base.FileCount = 1;
    ZarFsHwSetChecksum(&base, ZarFsEntryDir);
    WriteImageBlocks(0, at, &base, sizeof base);
    ASSERT_EQ(RestartFs(), STATUS_SUCCESS);
    v = Usable().at(0);
    const ULONGLONG freeBefore = ZarFsVolAllocGetFreeBlocks(&v->Alloc);
    ULONG bad = 0;
    while (base.FileSlots[bad] != 0) ++bad;

    struct Case {
        const char* what;
        ULONG block;
    } cases[] = {
        {"a data block of another clip", data + 3},
        {"the body table of another clip", table},
        {"the folder area", v->FolderAreaFirst + 4},
        {"past the drive", ULONG(kDriveBlocks + 50)},
        {"an entry whose body table is past the drive", badTable},
        {"an entry whose frames are past the drive", badData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZARFS_DIR_ENTRY damaged = base;
        damaged.FileSlots[bad] = c.block;
        damaged.FileCount = 2;
        ZarFsHwSetChecksum(&damaged, ZarFsEntryDir);
        WriteImageBlocks(0, at, &damaged, sizeof damaged);
        nt::EventLogClear();
        ASSERT_EQ(RestartFs(), STATUS_SUCCESS);
        ASSERT_EQ(Usable().size(), 1u);
        v = Usable()[0];
        ZARFS_DIR_ENTRY read;
        ASSERT_EQ(ZarFsHwReadDirEntry(Hw(), v, folder, &read), STATUS_SUCCESS);
        EXPECT_EQ(read.FileSlots[bad], 0u);
        ZAR_FILE_INFO entry;
        ASSERT_EQ(ZarFsHwReadFileEntry(Hw(), v, good, &entry), STATUS_SUCCESS);
        EXPECT_TRUE(ZarFsHwNameEquals(entry.Name, u"good.kiv", 8));
        EXPECT_EQ(ZarFsVolAllocGetFreeBlocks(&v->Alloc), freeBefore);
        auto events = FsEvents(ZARFS_MSG_FILE_ERROR);
        ASSERT_EQ(events.size(), 1u);
        ZARFS_REPEATED_SLOT record;
        ASSERT_EQ(events[0].data.size(), sizeof record);
        std::memcpy(&record, events[0].data.data(), sizeof record);
        EXPECT_EQ(record.FileSlot, bad);
        EXPECT_EQ(record.EntryBlock, c.block);
        EXPECT_EQ(record.KeptFolderSlot, 0xFFFFFFFFu);
    }
}

// A recorder's backup names the clip; discovery writes its nodes over the
// clip's body table (zero-padded to the table's length) and deletes the file.
// Only this board's file is read, and only when it names this card's drive
// letter and volume; another board's file is left as it is, and so is one
// whose volume is not here (its drives may come back).
TEST_F(ZarFsDiscovery, TheBodyTableBackupIsRestoredIntoItsClipByItsOwnCardOnly)
{
    ASSERT_EQ(Format(u"Media", {0, 1}), ZARFS_FORMAT_OK);
    ZARFS_HW_VOLUME* v = Usable().at(0);
    ULONG folder = 0;
    ASSERT_EQ(ZarFsHwCreateFolder(Hw(), v, u"Clips", 5, &folder), STATUS_SUCCESS);
    ULONG table = 0, data = 0;
    ASSERT_EQ(ZarFsVolAllocAllocateUpperSpace(&v->Alloc, 2, &table), STATUS_SUCCESS);
    ASSERT_TRUE(ZarFsVolAllocAllocateLowerSpace(&v->Alloc, 500, &data));
    // Two clips of four frames in the folder; only take.kiv has a body table.
    for (const char16_t* name : {u"other.kiv", u"take.kiv"}) {
        bool take = name[0] == u't';
        ZAR_FILE_INFO clip{};
        clip.CreationTime = 5;
        clip.MediaKind = ZARFS_MEDIA_FRAMES;
        clip.FrameCount = 4;
        clip.VideoBodyTableFirst = take ? table : 0;
        clip.VideoBodyTableBlocks = take ? 2 : 0;
        clip.VideoFirstBlock = take ? data : 0;
        clip.VideoBlocksPerDrive = take ? 500 : 0;
        ZarFsHwStoreName(clip.Name, name, ULONG(std::char_traits<char16_t>::length(name)));
        ULONG block = 0;
        ASSERT_EQ(ZarFsHwCreateFileEntry(Hw(), v, folder, &clip, &block), STATUS_SUCCESS);
    }
    const ULONG garbage[256] = {0xDEAD, 0xBEEF};
    std::vector<UCHAR> restoredTable(1024, 0);
    for (ULONG i = 0; i < 8; ++i) {
        ULONG node = 100 + i;
        std::memcpy(restoredTable.data() + i * 4, &node, 4);
    }
    // Each field's first sector holds the start of a picture, as a recorded
    // field's does (drive k mod 2, each drive's fields back to back).
    ULONG place[2] = {data, data};
    for (ULONG i = 0; i < 8; ++i) {
        const UCHAR soi[512] = {0xFF, 0xD8, 0xFF};
        WriteImageBlocks(int(i % 2), place[i % 2], soi, sizeof soi);
        place[i % 2] += 100 + i;
    }
    const auto drivers = std::filesystem::path(Folder()) / "drives/C/WINNT/system32/drivers";
    WCHAR own[ZARFS_BACKUP_NAME_CHARS];
    ZarFsBTBackupFileName(0, own);
    EXPECT_EQ(std::u16string(own), u"\\SystemRoot\\system32\\drivers\\!KIVBKUP.!BT");
    WCHAR board3[ZARFS_BACKUP_NAME_CHARS];
    ZarFsBTBackupFileName(3, board3);
    EXPECT_EQ(std::u16string(board3), u"\\SystemRoot\\system32\\drivers\\!KIVBKUP3.!BT");

    // The clip is settled: only a record stamped with its own recording
    // (its creation time and body table) rewrites its table.
    struct Case {
        const char* file;
        const char16_t* path;
        bool restored;
        bool remains;
        uint64_t creation = 5;  // the stamp's creation time; 0: a record without a stamp
    } cases[] = {
        {"!KIVBKUP.!BT", u"P:\\KIV\\Media\\Clips\\take.kiv", true, false},
        {"!KIVBKUP.!BT", u"p:\\kiv\\MEDIA\\clips\\TAKE.KIV", true, false},   // names match without case
        {"!KIVBKUP1.!BT", u"P:\\KIV\\Media\\Clips\\take.kiv", false, true},   // board 1's
        {"!KIVBKUP.!BT", u"Q:\\KIV\\Media\\Clips\\take.kiv", false, false},   // another drive
        {"!KIVBKUP.!BT", u"P:\\KIV\\Other\\Clips\\take.kiv", false, true},    // a volume not here
        {"!KIVBKUP.!BT", u"P:\\KIV\\Media\\Clips\\take.kiv", false, false, 0},  // no stamp: a settled clip stays
        {"!KIVBKUP.!BT", u"P:\\KIV\\Media\\Clips\\take.kiv", false, false, 4},  // an earlier clip of the name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.path[0]) + " stamp " + std::to_string(c.creation));
        WriteImageBlocks(0, table, garbage, sizeof garbage);
        // Header: the path, the node count at 1032, the alpha byte at 1038.
        std::vector<UCHAR> file(ZARFS_BACKUP_HEADER_BYTES + 8 * 4);
        std::u16string path = c.path;
        std::memcpy(file.data(), path.data(), path.size() * 2);
        ULONG count = 8;
        std::memcpy(file.data() + ZARFS_BACKUP_COUNT_OFFSET, &count, 4);
        if (c.creation != 0) {
            ZAR_SIDE_FILE_HEADER h{};
            std::memcpy(&h, file.data(), sizeof h);
            h.Stamp = ZAR_SIDE_STAMPED;
            h.TableFirst = table;
            h.CreationLow = uint32_t(c.creation);
            h.CreationHigh = uint32_t(c.creation >> 32);
            std::memcpy(file.data(), &h, sizeof h);
        }
        std::memcpy(file.data() + ZARFS_BACKUP_HEADER_BYTES, restoredTable.data(), 8 * 4);
        auto backup = drivers / c.file;
        std::ofstream(backup, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
        nt::EventLogClear();
        ASSERT_EQ(RestartFs(), STATUS_SUCCESS);

        auto now = ImageBlocks(0, table, 2);
        if (c.restored) {
            EXPECT_EQ(now, restoredTable);
        } else {
            EXPECT_EQ(std::memcmp(now.data(), garbage, sizeof garbage), 0);
        }
        EXPECT_EQ(std::filesystem::exists(backup), c.remains);
        auto recovered = FsEvents(ZARFS_MSG_BODY_TABLE_RECOVERED);
        ASSERT_EQ(recovered.size(), c.restored ? 1u : 0u);
        if (c.restored) {
            EXPECT_EQ(recovered[0].data.size(), 16u);  // "take.kiv" in UTF-16
        }
        std::filesystem::remove(backup);
    }
}

// Damaged side files. Discovery neither crashes nor hangs over any of them,
// and no clip changes: the settled clip's entry and body table read as they
// were, and nothing is logged as recovered.
TEST_F(ZarFsDiscovery, ADamagedSideFileChangesNoClip)
{
    ASSERT_EQ(Format(u"Media", {0, 1}), ZARFS_FORMAT_OK);
    ZARFS_HW_VOLUME* v = Usable().at(0);
    ULONG folder = 0;
    ASSERT_EQ(ZarFsHwCreateFolder(Hw(), v, u"Clips", 5, &folder), STATUS_SUCCESS);
    ULONG table = 0, data = 0, block = 0;
    ASSERT_EQ(ZarFsVolAllocAllocateUpperSpace(&v->Alloc, 2, &table), STATUS_SUCCESS);
    ASSERT_TRUE(ZarFsVolAllocAllocateLowerSpace(&v->Alloc, 500, &data));
    ZAR_FILE_INFO clip{};
    clip.CreationTime = 5;
    clip.MediaKind = ZARFS_MEDIA_FRAMES;
    clip.FrameCount = 4;
    clip.VideoBodyTableFirst = table;
    clip.VideoBodyTableBlocks = 2;
    clip.VideoFirstBlock = data;
    clip.VideoBlocksPerDrive = 500;
    ZarFsHwStoreName(clip.Name, u"take.kiv", 8);
    ASSERT_EQ(ZarFsHwCreateFileEntry(Hw(), v, folder, &clip, &block), STATUS_SUCCESS);
    std::vector<ULONG> settledTable(256, 0);
    for (ULONG i = 0; i < 8; ++i) settledTable[i] = 20 + i;
    WriteImageBlocks(0, table, settledTable.data(), settledTable.size() * 4);
    const auto entryBefore = ImageBlocks(0, block, 2);
    const auto tableBefore = ImageBlocks(0, table, 2);

    // A record: the path, the count, 'entries' bytes of entries {1, 0}.
    auto record = [](std::u16string path, uint32_t count, size_t entries, uint64_t creation = 0, ULONG first = 0) {
        std::vector<UCHAR> r(ZARFS_BACKUP_HEADER_BYTES + entries, 0);
        ZAR_SIDE_FILE_HEADER h{};
        std::memcpy(h.Path, path.data(), path.size() * 2);
        h.FieldCount = count;
        h.Covered = 1;
        if (creation != 0) {
            h.Stamp = ZAR_SIDE_STAMPED;
            h.TableFirst = first;
            h.CreationLow = uint32_t(creation);
            h.CreationHigh = uint32_t(creation >> 32);
        }
        std::memcpy(r.data(), &h, sizeof h);
        for (size_t k = 0; k + 4 <= entries; k += 4) r[ZARFS_BACKUP_HEADER_BYTES + k] = 1;
        return r;
    };
    auto join = [](std::vector<std::vector<UCHAR>> parts) {
        std::vector<UCHAR> all;
        for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    const std::u16string take = u"P:\\KIV\\Media\\Clips\\take.kiv";
    std::vector<UCHAR> many;
    for (int i = 0; i < 3000; ++i) {
        auto r = record(u"P:\\KIV\\Media\\Clips\\x" + std::u16string(1, char16_t(u'a' + i % 26)) + u".kiv", 1, 512);
        many.insert(many.end(), r.begin(), r.end());
    }
    struct Case {
        const char* what;
        std::vector<UCHAR> file;
        bool remains;  // the file waits for a volume not here
    } cases[] = {
        {"a count that overflows 32 bits when rounded to sectors", record(take, 0x3FFFFE00, 64), false},
        {"the largest count", record(take, 0xFFFFFFFF, 512), false},
        {"a header cut short", [&] { auto r = record(take, 8, 0); r.resize(1040); return r; }(), false},
        {"a header and no entry", record(take, 8, 0), false},
        {"an entry cut in half", record(take, 8, 2), false},
        {"a second record whose count runs past the file",
         join({record(u"P:\\KIV\\Media\\Clips\\b.kiv", 2, 512), record(take, 0x3FFFFE00, 512)}), false},
        {"3000 records", many, false},
        {"a foreign volume", record(u"P:\\KIV\\Nowhere\\Clips\\take.kiv", 8, 512), true},
        {"a foreign drive", record(u"Q:\\KIV\\Media\\Clips\\take.kiv", 8, 512), false},
        {"a record without a stamp naming the settled clip", record(take, 8, 512), false},
        {"a record of an earlier clip of the name", record(take, 8, 512, 4, table), false},
        {"the clip's own record over fields that hold no picture", record(take, 8, 512, 5, table), false},
    };
    const auto side = std::filesystem::path(Folder()) / "drives/C/WINNT/system32/drivers/!KIVBKUP.!BT";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(side, std::ios::binary).write(reinterpret_cast<const char*>(c.file.data()), c.file.size());
        nt::EventLogClear();
        ASSERT_EQ(RestartFs(), STATUS_SUCCESS);
        EXPECT_EQ(ImageBlocks(0, block, 2), entryBefore);
        EXPECT_EQ(ImageBlocks(0, table, 2), tableBefore);
        EXPECT_TRUE(FsEvents(ZARFS_MSG_BODY_TABLE_RECOVERED).empty());
        EXPECT_EQ(std::filesystem::exists(side), c.remains);
        std::filesystem::remove(side);
    }
}

// The walk is bounded: a file of many records yields at most the bound,
// and a count no file could hold ends it with the entries the file has.
TEST(ZarFsBackupRecords, TheWalkReadsAtMostItsBoundAndACountPastTheFileEndsIt)
{
    auto record = [](std::u16string path, uint32_t count, size_t entries) {
        std::vector<UCHAR> r(ZARFS_BACKUP_HEADER_BYTES + entries, 0);
        std::memcpy(r.data(), path.data(), path.size() * 2);
        std::memcpy(r.data() + ZARFS_BACKUP_COUNT_OFFSET, &count, 4);
        for (size_t k = 0; k + 4 <= entries; k += 4) r[ZARFS_BACKUP_HEADER_BYTES + k] = 1;
        return r;
    };
    std::vector<UCHAR> file;
    for (uint32_t i = 0; i < 5000; ++i) {
        auto r = record(u"P:\\KIV\\Media\\Clips\\a.kiv", 1, 512);
        file.insert(file.end(), r.begin(), r.end());
    }
    ZARFS_BT_BACKUP* parsed = nullptr;
    ASSERT_TRUE(ZarFsParseBTBackup(file.data(), ULONG(file.size()), &parsed));
    EXPECT_EQ(ZarFsBTBackupRecords(parsed), ZAR_SIDE_MAX_RECORDS);
    ZarFsFreeBTBackup(parsed);

    for (uint32_t count : {0x3FFFFE00u, 0x40000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(count);
        auto f = record(u"P:\\KIV\\Media\\Clips\\a.kiv", count, 1024);
        auto tail = record(u"P:\\KIV\\Media\\Clips\\b.kiv", 2, 512);
        f.insert(f.end(), tail.begin(), tail.end());
        ASSERT_TRUE(ZarFsParseBTBackup(f.data(), ULONG(f.size()), &parsed));
        // The first holds what the file has after it, and nothing follows it.
        EXPECT_EQ(ZarFsBTBackupRecords(parsed), 1u);
        EXPECT_EQ(parsed->NodeCount, (1024u + 1056 + 512) / 4);
        ZarFsFreeBTBackup(parsed);
    }
}

// A backup holds a record a clip: the newest recording's first, then the
// earlier clips it still restores, each rounded to whole sectors. A
// record whose clip let it go (its path cleared) is passed over, and one
// cut short ends the file.
TEST(ZarFsBackupRecords, EachRecordNamingAClipIsReadAndAClearedOneIsPassedOver)
{
    const ULONG f = 10 | (2u << 16);
    auto record = [&](std::u16string path, ULONG count) {
        std::vector<UCHAR> r(ZARFS_BACKUP_HEADER_BYTES + (count * 4 + 511) / 512 * 512);
        std::memcpy(r.data(), path.data(), path.size() * 2);
        std::memcpy(r.data() + ZARFS_BACKUP_COUNT_OFFSET, &count, 4);
        for (ULONG k = 0; k < count; ++k) std::memcpy(r.data() + ZARFS_BACKUP_HEADER_BYTES + 4 * k, &f, 4);
        return r;
    };
    auto cleared = record(u"P:\\KIV\\Media\\Clips\\gone.kiv", 200);
    cleared[0] = cleared[1] = 0;
    struct Case {
        const char* what;
        std::vector<std::vector<UCHAR>> records;
        size_t cut;  // bytes taken off the end
        std::vector<std::u16string> names;
        std::vector<ULONG> counts;
    } cases[] = {
        {"one clip", {record(u"P:\\KIV\\Media\\Clips\\a.kiv", 20)}, 0, {u"a.kiv"}, {20}},
        {"a new recording before an open clip",
         {record(u"P:\\KIV\\Media\\Clips\\b.kiv", 300), record(u"P:\\KIV\\Media\\Clips\\a.kiv", 20)}, 0,
         {u"b.kiv", u"a.kiv"}, {300, 20}},
        {"the new recording's clip let its record go",
         {cleared, record(u"P:\\KIV\\Media\\Clips\\a.kiv", 20)}, 0, {u"a.kiv"}, {20}},
        {"the last record cut short",
         {record(u"P:\\KIV\\Media\\Clips\\b.kiv", 300), record(u"P:\\KIV\\Media\\Clips\\a.kiv", 200)}, 400,
         {u"b.kiv", u"a.kiv"}, {300, 156}},
        {"every record cleared", {cleared}, 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<UCHAR> file;
        for (const auto& r : c.records) file.insert(file.end(), r.begin(), r.end());
        file.resize(file.size() - c.cut);
        ZARFS_BT_BACKUP* parsed = nullptr;
        EXPECT_EQ(ZarFsParseBTBackup(file.data(), ULONG(file.size()), &parsed) != FALSE, !c.names.empty());
        ASSERT_EQ(ZarFsBTBackupRecords(parsed), c.names.size());
        const ZARFS_BT_BACKUP* b = parsed;
        for (size_t i = 0; i < c.names.size(); ++i, b = b->Next) {
            EXPECT_TRUE(ZarFsHwNameEquals(b->File, reinterpret_cast<PCWSTR>(c.names[i].data()), ULONG(c.names[i].size())))
                << i;
            EXPECT_EQ(b->NodeCount, c.counts[i]) << i;
            EXPECT_EQ(b->Nodes[0], f) << i;
        }
        ZarFsFreeBTBackup(parsed);
    }
}

// The library decides which record is a clip's own by the rule the file
// system names files by: for every character, a record naming a clip in
// one case names the file the file system finds under the other.
TEST(ZarFsBackupRecords, ARecordNamesAClipExactlyAsTheFileSystemMatchesItsName)
{
    const std::u16string folder = u"P:\\KIV\\Media\\Clips\\";
    for (ULONG c = 1; c < 0x10000; ++c) {
        const WCHAR ch = WCHAR(c), up = RtlUpcaseUnicodeChar(ch);
        WCHAR stored[ZARFS_NAME_CHARS] = {ch};
        ZAR_SIDE_FILE_HEADER h{};
        const std::u16string recorded = folder + char16_t(ch), opened = folder + char16_t(up);
        std::memcpy(h.Path, recorded.data(), recorded.size() * 2);
        ASSERT_EQ(ZarSideRecordNamesClip(h, opened.data(), opened.size()),
                  ZarFsHwNameEquals(stored, reinterpret_cast<PCWSTR>(&up), 1) != FALSE)
            << std::hex << c;
    }
}

// A backup cut short while it grew keeps its whole entries; the run of
// recorded fields ends at the first entry without sectors, at one that
// would pass the clip's run, and is cut to whole frames.
TEST_F(ZarFsDiscovery, ABackupCutShortKeepsItsWholeEntriesAndItsRecordedFramesEndAtTheFirstGap)
{
    ASSERT_EQ(Format(u"Media", {0}), ZARFS_FORMAT_OK);
    auto parse = [](std::vector<ULONG> nodes, size_t extraBytes, ULONG count) {
        std::vector<UCHAR> file(ZARFS_BACKUP_HEADER_BYTES + nodes.size() * 4 + extraBytes);
        std::u16string path = u"P:\\KIV\\Media\\Clips\\take.kiv";
        std::memcpy(file.data(), path.data(), path.size() * 2);
        std::memcpy(file.data() + ZARFS_BACKUP_COUNT_OFFSET, &count, 4);
        if (!nodes.empty()) std::memcpy(file.data() + ZARFS_BACKUP_HEADER_BYTES, nodes.data(), nodes.size() * 4);
        ZARFS_BT_BACKUP* parsed = nullptr;
        ZarFsParseBTBackup(file.data(), ULONG(file.size()), &parsed);
        return parsed;
    };
    const ULONG f = 10 | (2u << 16);  // 10 sectors used, 2 of padding
    struct Case {
        const char* what;
        std::vector<ULONG> nodes;
        size_t extraBytes;
        ULONG count;
        ULONG drives, blocks;
        ULONG recorded;
    } cases[] = {
        {"every entry recorded", {f, f, f, f}, 0, 4, 1, 1000, 4},
        {"the last frame half recorded", {f, f, f, 0}, 0, 4, 1, 1000, 2},
        {"cut short inside an entry", {f, f, f, f}, 2, 8, 1, 1000, 4},
        {"cut short after the first field of a frame", {f, f, f}, 0, 8, 1, 1000, 2},
        {"a field past the run", {f, f, f, f}, 0, 4, 1, 36, 2},
        {"two drives share the fields", {f, f, f, f}, 0, 4, 2, 24, 4},
        {"a gap before later entries", {f, f, 0, 0, f, f}, 0, 6, 1, 1000, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZARFS_BT_BACKUP* parsed = parse(c.nodes, c.extraBytes, c.count);
        ASSERT_NE(parsed, nullptr);
        EXPECT_EQ(ZarFsBTBackupRecordedFields(parsed, c.drives, c.blocks), c.recorded);
        EXPECT_TRUE(ZarFsHwNameEquals(parsed->File, u"take.kiv", 8));
        ZarFsFreeBTBackup(parsed);
    }
    EXPECT_EQ(parse({}, 3, 8), nullptr) << "not one whole entry";
}

// The file system's start-up scan with drive 1 of a two-drive volume still
// spinning up: the board's scan waits for the drive (a start, then its
// readiness polls), and the file system waits for the scan, however long a
// drive may legitimately take; it starts either way, with the volume whole
// when the drive came ready and incomplete when it never did.
struct LateDrive {
    const char* what;
    bool startsAtPowerOn;
    uint64_t spinUpSeconds;
    ULONG state;  // drive 1 as the scan left it
    bool usable;
};
void PrintTo(const LateDrive& row, std::ostream* out) { *out << row.what; }

class ZarFsLateDrive : public ZarFsDiscovery, public ::testing::WithParamInterface<LateDrive> {
protected:
    std::vector<sim::DriveConfig> Drives() override
    {
        sim::DriveConfig late = Drive(1);
        late.startAtPowerOn = GetParam().startsAtPowerOn;
        late.spinUpNs = GetParam().spinUpSeconds * 1'000'000'000ull;
        return {Drive(0), late};
    }
    bool LoadFsAtSetUp() const override { return false; }
};

TEST_P(ZarFsLateDrive, TheFileSystemStartsAfterTheScanWaitedForTheDrive)
{
    const LateDrive& row = GetParam();
    PutEntry(0, NewEntry(u"Media", 2, 0));
    PutEntry(1, NewEntry(u"Media", 2, 1));
    ASSERT_EQ(LoadFs(), STATUS_SUCCESS);
    if (row.state == ZAR_SCSI_DEVICE_READY) {
        EXPECT_GE(nt::ClockNow(), row.spinUpSeconds * 1'000'000'000ull) << "the scan waited for the drive";
    }
    EXPECT_EQ(Hw()->Drives[0].Device.State, ZAR_SCSI_DEVICE_READY);
    EXPECT_EQ(Hw()->Drives[1].Device.State, row.state);
    EXPECT_TRUE(FsEvents(ZARFS_MSG_INIT_ERROR).empty()) << "no start-up step failed";
    auto volumes = Volumes();
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(ZarFsHwVolumeUsable(volumes[0]), row.usable);
    if (row.usable) {
        EXPECT_EQ(volumes[0]->ScsiIds[1], 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    SpinUps, ZarFsLateDrive,
    ::testing::Values(LateDrive{"ready 40 s after power-on", true, 40, ZAR_SCSI_DEVICE_READY, true},
                      LateDrive{"started by the scan, ready 75 s later", false, 75, ZAR_SCSI_DEVICE_READY, true},
                      LateDrive{"never ready", true, 200, ZAR_SCSI_DEVICE_NOT_READY, false}),
    [](const ::testing::TestParamInfo<LateDrive>& info) {
        std::string name;
        for (const char* c = info.param.what; *c; ++c)
            if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
        return name;
    });

}  // namespace

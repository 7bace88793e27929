// The volume, file, clip-access and board-mode exports on a machine whose
// board has a two-drive media volume (drive P:) beside the host-backed C:,
// and the one-frame JPEG capture through the board's record codec.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "include/zardll.h"
#include "include/zarfs.h"
#include "include/zarkd.h"
#include "include/zarkd_jpeg.h"
#include "include/zarply.h"
#include "lib/core/zar_app.h"
#include "lib/core/zar_connection.h"
#include "tests/lib/play/media_library_machine.h"

namespace {

// A clip on the board's media drive P:, which the space, file-info and SDTI calls treat
// differently from the same file name on the host drive.
constexpr char kMediaClip[] = "P:\\KIV\\Media\\Clips\\volume.kiv";
// The same file name on the host-backed C: drive, used to show how each clip call behaves off the
// media drive.
constexpr char kHostClip[] = "C:\\volume.kiv";
// The registry key under HKEY_LOCAL_MACHINE that the HD-proxy name tests read, write and delete.
// Each test that empties it puts its own values back before reading.
constexpr char kFsParameters[] = "System\\CurrentControlSet\\Services\\ZARFSKD\\Parameters";
// Stored as the shared block's OverBudget. The sector counts in the space test are the plain
// counts raised by 30 % and rounded down: 102 × 1.3 = 132.6 gives 132, and 684 × 1.3 = 889.2 gives
// 889.
constexpr uint32_t kOverBudget = 30;

// The export records carry addresses in 32-bit words, so the low 32 bits of the pointer are what
// gets passed.
uint32_t Word(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

class VolumeExports : public MediaLibraryMachine {
protected:
    void SetUp() override
    {
        MediaFsMachine::SetUp();
        if (HasFatalFailure()) return;
        // Formats volume "Media" over drives 0 and 1, the two-drive media volume that appears as
        // P:. The clips folder is then created on it for CreateClip.
        ASSERT_EQ(Format(u"Media", {0, 1}), ZARFS_FORMAT_OK);
        ASSERT_TRUE(CreateDirectoryA("P:\\KIV\\Media\\Clips", nullptr)) << GetLastError();
        // The digital-I/O option's driver takes the 24 fps mode beside the board's.
        ASSERT_EQ(InstallDriver(u"ZARIOKD", "ZARIOKD.sys"), STATUS_SUCCESS);
        // The option driver has to be installed before it can be loaded. Both must succeed for the
        // 24 fps test to reach the option.
        ASSERT_EQ(LoadDriver(u"ZARIOKD"), STATUS_SUCCESS);
        app_ = std::make_unique<CZarDll>();
        connection_ = std::make_unique<CBoardConnection>(0);
        // Without an open board handle every export below would fail, so the fixture stops here.
        ASSERT_NE(connection_->m_hBoard, INVALID_HANDLE_VALUE);
        // 525 is the line standard whose per-field sector cost (132 at 0x300000 bytes a second)
        // the host-volume space test divides by.
        shared_.Standard = 525;
        shared_.SystemPrefsBatch = 8;
        shared_.MediaDriveLetter = 'P';
        shared_.OverBudget = kOverBudget;
        connection_->m_pShared = &shared_;
        // Marks the shared block as handed to the application, as an open would leave it, before
        // the connection is turned into the handle the exports take.
        connection_->m_handedOut = true;  // as an open hands it to the application
        board_ = connection_->AsHandle();
    }
    void TearDown() override
    {
        // The connection is released before the application object, and both before the base
        // tear-down.
        connection_.reset();
        app_.reset();
        MediaLibraryMachine::TearDown();
    }

    // A clip of 'frames' frames at 'path', its item let go again.
    void CreateClip(const char* path, uint32_t frames)
    {
        // The fields are the path as a 32-bit word, the frame count and a rate of 0x300000 bytes a
        // second, with the rest zero. The export fills FillItem, which is dereferenced at once so
        // that only the file stays.
        ZAR_CLIP_ITEM_CREATE create{Word(path), frames, 0x300000, 0, 0, 0, 0};
        ASSERT_EQ(ZarPlyCreateClipItem(board_, &create), ZAR_OK);
        EXPECT_EQ(ZarDereferenceObject(create.FillItem), ZAR_OK);
    }

    // What the file system answers for a space request of these figures.
    ZAR_VOLUME_SPACE_INFO DriverSpace(uint32_t fill, uint32_t key)
    {
        // Backup semantics are needed for CreateFileA to open a directory. The handle stands for
        // the volume in the space request.
        HANDLE folder = CreateFileA("P:\\KIV\\Media", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        EXPECT_NE(folder, INVALID_HANDLE_VALUE);
        // The folder handle, the fill and key sectors a field, and zeroed outputs. The same record
        // is sent and received, so the driver writes Frames, FreeBlocks and TotalBlocks in place.
        ZAR_VOLUME_SPACE_INFO space{uint32_t(uintptr_t(folder)), fill, key, 0, {}, {}, 0};
        DWORD returned = 0;
        EXPECT_TRUE(SendDeviceRequest(connection_->m_hFileSystem, IOCTL_ZARFS_GET_VOLUME_SPACE_INFO, &space,
                                      sizeof space, &space, sizeof space, &returned, nullptr));
        CloseHandle(folder);
        return space;
    }

    ZAR_BOARD_SHARED shared_{};
    std::unique_ptr<CZarDll> app_;
    std::unique_ptr<CBoardConnection> connection_;
    ZAR_BOARD board_ = nullptr;
};

// Joins two 32-bit words, low word first, into one 64-bit value. For example, words 4 and 5 give
// the free bytes and words 6 and 7 the total bytes.
uint64_t Out64(const ZAR_VOLUME_SPACE_QUERY& q, int at) { return uint64_t(q.Words[at + 1]) << 32 | q.Words[at]; }

// ---- Volume space ----

TEST_F(VolumeExports, VolumeSpaceCountsFramesFromTheSectorsAFieldTheRatesCostWithTheMargin)
{
    // Sectors a field with the 30 % margin: 0x300000 bytes a second is 102
    // sectors at 525 lines (132 with the margin), 122 at 625 (158);
    // uncompressed fields are 684 (889) and 810 (1053).
    struct Case {
        const char* what;
        uint32_t standard, fill, key;
        // The sectors a field, margin included, that the driver is asked about directly, giving
        // the figures the export's answer must match.
        uint32_t fillSectors, keySectors;
    } cases[] = {
        {"525, fill only", 525, 0x300000, 0, 132, 0},
        {"625, fill only", 625, 0x300000, 0, 158, 0},
        {"525, uncompressed fill and key", 525, 0xFFFFFFFF, 0xFFFFFFFF, 889, 889},
        {"625, compressed fill, uncompressed key", 625, 0x300000, 0xFFFFFFFF, 158, 1053},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        shared_.Standard = c.standard;
        // Word 3 is preset to 0xAAAAAAAA and words 4 to 7 to 1, so each output can be seen to be
        // written. Word 0 is then replaced by the media folder, since the export is asked about
        // the folder rather than the clip.
        ZAR_VOLUME_SPACE_QUERY query{{Word(kMediaClip), c.fill, c.key, 0xAAAAAAAA, 1, 1, 1, 1}};
        query.Words[0] = Word("P:\\KIV\\Media");
        ASSERT_EQ(ZarDcQueryVolumeSpace(board_, &query), ZAR_OK);
        // The driver's own answer for the same sector counts. The export must report its frame
        // count as it stands.
        const ZAR_VOLUME_SPACE_INFO expected = DriverSpace(c.fillSectors, c.keySectors);
        EXPECT_EQ(query.Words[3], expected.Frames);
        EXPECT_GT(query.Words[3], 0u);
        // FreeBlocks is two 32-bit halves counted in 512-byte blocks. The export reports bytes, so
        // the block count is multiplied by 512.
        EXPECT_EQ(Out64(query, 4), (uint64_t(expected.FreeBlocks[1]) << 32 | expected.FreeBlocks[0]) * 512);
        EXPECT_EQ(Out64(query, 6), (uint64_t(expected.TotalBlocks[1]) << 32 | expected.TotalBlocks[0]) * 512);
    }
}

TEST_F(VolumeExports, OrdinaryVolumeSpaceComesFromTheSystemsFreeBytes)
{
    // A host path takes the system's free-space path rather than the media driver's.
    ZAR_VOLUME_SPACE_QUERY query{{Word("C:\\"), 0x300000, 0, 0, 0, 0, 0, 0}};
    ASSERT_EQ(ZarDcQueryVolumeSpace(board_, &query), ZAR_OK);
    ULARGE_INTEGER available{}, total{};
    ASSERT_TRUE(GetDiskFreeSpaceExA("C:\\", &available, &total, nullptr));
    // The total is compared as the system reports it, since the total does not move between the
    // two calls.
    EXPECT_EQ(Out64(query, 6), total.QuadPart);
    // The host's free space may move between the two questions: the frames
    // agree with the bytes the export saw.
    EXPECT_EQ(query.Words[3], uint32_t(std::min<uint64_t>(Out64(query, 4) / 512 / 132 / 2, 0xFFFFFFFF)));
}

TEST_F(VolumeExports, VolumeSpaceRefusesAMissingPathOrFirstRateAndRatesBelowOneSectorOffTheMediaDrive)
{
    struct Case {
        const char* what;
        const char* path;
        uint32_t fill, key;
        int32_t result;
    } cases[] = {
        {"no path", nullptr, 0x300000, 0, ZAR_E_BAD_ARGUMENT},
        {"stream 0 at rate 0, stream 1 uncompressed", "P:\\KIV\\Media", 0, 0xFFFFFFFF, ZAR_E_BAD_ARGUMENT},
        {"both below a sector a field, ordinary volume", "C:\\", 1000, 0, ZAR_E_BAD_ARGUMENT},
        {"a media folder that is not there", "P:\\KIV\\Nowhere", 0x300000, 0, ZAR_E_DRIVER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Words 3 to 7 are preset to 7, so any output the export writes before refusing would
        // show.
        ZAR_VOLUME_SPACE_QUERY query{{Word(c.path), c.fill, c.key, 7, 7, 7, 7, 7}};
        EXPECT_EQ(ZarDcQueryVolumeSpace(board_, &query), c.result);
        for (int w = 3; w < 8; ++w) EXPECT_EQ(query.Words[w], 7u) << "nothing written";
    }
}

// ---- The volume list ----

TEST_F(VolumeExports, TheVolumeListIsSentOnlyWhenTheCallerCanTakeEveryEntryItsCountAsksFor)
{
    // A 4-byte entry count followed by room for exactly one entry. The count of 1 tells the export
    // how many entries the caller can take.
    std::vector<uint8_t> list(4 + sizeof(ZAR_VOLUME_INFO), 0);
    list[0] = 1;
    ASSERT_EQ(ZarDcQueryVolumeInfo(board_, list.data()), ZAR_OK);
    // On return the count holds the number of entries written. With one media volume that is 1.
    EXPECT_EQ(list[0], 1u);
    const auto* entry = reinterpret_cast<const ZAR_VOLUME_INFO*>(list.data() + 4);
    // The name is UTF-16, compared over its first 5 units.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(entry->Name), 5), u"Media");
    EXPECT_EQ(entry->DriveCount, 2u);

    // One page before an inaccessible one holds 7 entries; a count of 8, or
    // one whose size passes 4 GB, is refused untouched.
    void* pages = ::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    // The second page is made inaccessible, so any write past the first 4096 bytes would fault
    // instead of going unnoticed.
    ASSERT_EQ(::mprotect(static_cast<uint8_t*>(pages) + 4096, 4096, PROT_NONE), 0);
    auto* page = static_cast<uint32_t*>(pages);
    for (uint32_t count : {8u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(count);
        page[0] = count;
        page[1] = 0x5A5A5A5A;
        // Each count is refused before anything is written. Eight entries would cross into the
        // protected page, and the two large counts make a size above 32 bits.
        EXPECT_EQ(ZarDcQueryVolumeInfo(board_, page), ZAR_E_BAD_ARGUMENT);
        EXPECT_EQ(page[0], count);
        EXPECT_EQ(page[1], 0x5A5A5A5Au);
    }
    page[0] = 7;
    // Seven entries fit the readable page, so the call is accepted. Only the one existing entry is
    // written, and the count is set to 1.
    EXPECT_EQ(ZarDcQueryVolumeInfo(board_, page), ZAR_OK);
    EXPECT_EQ(page[0], 1u);
    ::munmap(pages, 8192);
    EXPECT_EQ(ZarDcQueryVolumeInfo(board_, nullptr), ZAR_E_BAD_ARGUMENT);
}

// ---- Preferences and the lock ----

TEST_F(VolumeExports, PreferencesRoundTripAndTheUnlockRefreshesTheMediaDriveLetter)
{
    ZAR_FILE_SYSTEM_PREFS prefs{};
    // The drive letter comes back as the shared block's 'P'.
    ASSERT_EQ(ZarDcGetFileSystemPrefs(board_, &prefs), ZAR_OK);
    EXPECT_EQ(prefs.DriveLetter, 'P');
    ZAR_FILE_SYSTEM_PREFS changed = prefs;
    // Two fields are changed so the round trip shows they are stored, not just echoed.
    changed.MinFrameDigits = prefs.MinFrameDigits + 2;
    changed.BaseFrameNumber = 17;
    ASSERT_EQ(ZarDcSetFileSystemPrefs(board_, &changed), ZAR_OK);
    ZAR_FILE_SYSTEM_PREFS back{};
    ASSERT_EQ(ZarDcGetFileSystemPrefs(board_, &back), ZAR_OK);
    EXPECT_EQ(std::memcmp(&back, &changed, sizeof back), 0);
    // Restores the original preferences so later tests see them unchanged.
    EXPECT_EQ(ZarDcSetFileSystemPrefs(board_, &prefs), ZAR_OK);
    // 0x10 stands for an unreadable address, which is refused as a bad argument.
    EXPECT_EQ(ZarDcGetFileSystemPrefs(board_, reinterpret_cast<ZAR_FILE_SYSTEM_PREFS*>(0x10)), ZAR_E_BAD_ARGUMENT);

    // The lock is refused while a file of the volume is open.
    HANDLE folder = CreateFileA("P:\\KIV\\Media", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(folder, INVALID_HANDLE_VALUE);
    // With the folder still open, the lock is refused by the driver.
    EXPECT_EQ(ZarLockFileSystem(board_, 1), ZAR_E_DRIVER);
    CloseHandle(folder);
    ASSERT_EQ(ZarLockFileSystem(board_, 1), ZAR_OK);
    // While the volume is locked, even opening its folder fails.
    EXPECT_EQ(CreateFileA("P:\\KIV\\Media", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS, nullptr),
              INVALID_HANDLE_VALUE);
    // The shared letter is spoiled before the unlock, so the check below shows the unlock rewrites
    // it as 'P' from the file system.
    shared_.MediaDriveLetter = 'Q';
    ASSERT_EQ(ZarUnlockFileSystem(board_), ZAR_OK);
    EXPECT_EQ(shared_.MediaDriveLetter, 'P');
    folder = CreateFileA("P:\\KIV\\Media", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    EXPECT_NE(folder, INVALID_HANDLE_VALUE);
    CloseHandle(folder);
}

// ---- Clips by path ----

TEST_F(VolumeExports, FileInfoAndTheApplicationBlockOfAMediaClipAndOfAClipFileElsewhere)
{
    CreateClip(kMediaClip, 10);
    CreateClip(kHostClip, 10);
    uint8_t block[256];
    // Because 7 is odd, i × 7 + 1 gives all 256 byte values once each. A block stored at the wrong
    // offset therefore cannot compare equal.
    for (size_t i = 0; i < sizeof block; ++i) block[i] = uint8_t(i * 7 + 1);
    for (const char* path : {kMediaClip, kHostClip}) {
        SCOPED_TRACE(path);
        // The const_cast is needed only because the export takes a non-const path.
        ASSERT_EQ(ZarDcSetAppInfo(board_, const_cast<char*>(path), block), ZAR_OK);
        ZAR_FILE_INFO info{};
        ASSERT_EQ(ZarDcGetFileInfo(board_, const_cast<char*>(path), &info), ZAR_OK);
        EXPECT_EQ(info.VideoStandard, 525u);
        EXPECT_EQ(std::memcmp(info.AppData, block, sizeof block), 0);
        // Name holds only the file name in UTF-16, so its first 10 units are compared, not the
        // path.
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(info.Name), 10), u"volume.kiv");
        // Flips the first byte so the second path stores a different block, showing each file
        // keeps its own.
        block[0] ^= 0xFF;
    }

    // The SDTI words reach a media clip's entry (which keeps a type only
    // for a part recorded as SDTI); a clip file elsewhere is left as it was.
    EXPECT_EQ(ZarDcSetSDTIType(board_, const_cast<char*>(kMediaClip), 3, 5), ZAR_OK);
    ZAR_FILE_INFO before{}, after{};
    ASSERT_EQ(ZarDcGetFileInfo(board_, const_cast<char*>(kHostClip), &before), ZAR_OK);
    // Off the media drive the SDTI call fails with a driver error. The file info before and after
    // must match byte for byte.
    EXPECT_EQ(ZarDcSetSDTIType(board_, const_cast<char*>(kHostClip), 3, 5), ZAR_E_DRIVER);
    ASSERT_EQ(ZarDcGetFileInfo(board_, const_cast<char*>(kHostClip), &after), ZAR_OK);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    // The host clip is removed so the host drive is left as it was.
    DeleteFileA(kHostClip);
}

TEST_F(VolumeExports, ClipCallsRefuseUnreadableArgumentsAndMissingFilesWritingNothing)
{
    ZAR_FILE_INFO info;
    // Every byte is 0x5A, so untouched() can show that no failing call wrote any part of the
    // record.
    std::memset(&info, 0x5A, sizeof info);
    const auto untouched = [&info] {
        for (size_t i = 0; i < sizeof info; ++i)
            if (reinterpret_cast<const uint8_t*>(&info)[i] != 0x5A) return false;
        return true;
    };
    char missing[] = "P:\\KIV\\Media\\Clips\\missing.kiv";
    char missingHost[] = "C:\\missing.kiv";
    // A missing file fails with a driver error on both drives, and nothing is written.
    EXPECT_EQ(ZarDcGetFileInfo(board_, missing, &info), ZAR_E_DRIVER);
    EXPECT_EQ(ZarDcGetFileInfo(board_, missingHost, &info), ZAR_E_DRIVER);
    EXPECT_EQ(ZarDcGetFileInfo(board_, nullptr, &info), ZAR_E_BAD_ARGUMENT);
    // 0x10 stands for an unreadable path and is refused before any driver request.
    EXPECT_EQ(ZarDcGetFileInfo(board_, reinterpret_cast<void*>(0x10), &info), ZAR_E_BAD_ARGUMENT);
    EXPECT_TRUE(untouched());
    // An unreadable output record is refused as a bad argument even though the file is missing.
    EXPECT_EQ(ZarDcGetFileInfo(board_, missing, reinterpret_cast<void*>(0x10)), ZAR_E_BAD_ARGUMENT);
    // A null block is checked before the file, so it is a bad argument rather than a driver error.
    EXPECT_EQ(ZarDcSetAppInfo(board_, missing, nullptr), ZAR_E_BAD_ARGUMENT);
    uint8_t block[256] = {};
    EXPECT_EQ(ZarDcSetAppInfo(board_, missing, block), ZAR_E_DRIVER);
    EXPECT_EQ(ZarDcSetSDTIType(board_, missing, 1, 2), ZAR_E_DRIVER);
}

// ---- Board modes ----

TEST_F(VolumeExports, The24FpsModeNeedsTheCapabilityAndReachesTheBoardAndTheOption)
{
    // Without the capability, mode 0 is still accepted, but mode 1 returns -41 and the shared mode
    // stays 0.
    shared_.Capabilities = 0;
    shared_.Fps24Mode = 0;
    uint32_t mode = 0;
    EXPECT_EQ(ZarSet24FpsMode(board_, &mode), ZAR_OK);
    mode = 1;
    EXPECT_EQ(ZarSet24FpsMode(board_, &mode), -41);
    EXPECT_EQ(shared_.Fps24Mode, 0u);

    shared_.Capabilities = ZAR_CAP_24FPS;
    // With the capability, mode 1 reaches the board and the option driver. The shared block then
    // records it, and Get reads it back.
    ASSERT_EQ(ZarSet24FpsMode(board_, &mode), ZAR_OK);
    EXPECT_EQ(shared_.Fps24Mode, 1u);
    uint32_t back = 0;
    ASSERT_EQ(ZarGet24FpsMode(board_, &back), ZAR_OK);
    EXPECT_EQ(back, 1u);
    // A mode the board refuses is not kept.
    mode = 3;
    // The board refuses mode 3. The shared block keeps the last accepted mode, 1.
    EXPECT_EQ(ZarSet24FpsMode(board_, &mode), ZAR_E_DRIVER);
    EXPECT_EQ(shared_.Fps24Mode, 1u);
    EXPECT_EQ(ZarSet24FpsMode(board_, nullptr), ZAR_E_BAD_ARGUMENT);
    EXPECT_EQ(ZarGet24FpsMode(board_, nullptr), ZAR_E_BAD_ARGUMENT);
}

TEST_F(VolumeExports, HdProxyNamesNeedTheCapabilityAndReadBackWithTheirDefaults)
{
    char hd[64], sd[64];
    shared_.Capabilities = 0;
    // Without the capability, both the set and the get return -41.
    EXPECT_EQ(ZarSetHDProxyExtensions(board_, const_cast<char*>("H"), const_cast<char*>("S")), -41);
    EXPECT_EQ(ZarGetHDProxyExtensions(board_, hd, sd), -41);

    shared_.Capabilities = ZAR_CAP_24FPS;
    // Deleting the key first ensures that the values are absent, not left over from an earlier
    // run.
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, kFsParameters);
    HKEY key = nullptr;
    // A key without the values reads the defaults.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kFsParameters, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    RegDeleteValueA(key, "HDAppendName");
    RegDeleteValueA(key, "SDAppendName");
    // A key that exists without the two values reads as the defaults "HD" and "SD".
    ASSERT_EQ(ZarGetHDProxyExtensions(board_, hd, sd), ZAR_OK);
    EXPECT_STREQ(hd, "HD");
    EXPECT_STREQ(sd, "SD");

    ASSERT_EQ(ZarSetHDProxyExtensions(board_, const_cast<char*>("_hi"), const_cast<char*>("_lo")), ZAR_OK);
    char stored[16] = {};
    DWORD type = 0, size = sizeof stored;
    ASSERT_EQ(RegQueryValueExA(key, "HDAppendName", nullptr, &type, reinterpret_cast<BYTE*>(stored), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, DWORD(REG_SZ));
    // The stored size of 3 is "_hi" without its terminating zero. The get must supply the end
    // itself.
    EXPECT_EQ(size, 3u) << "kept without its end";
    ASSERT_EQ(ZarGetHDProxyExtensions(board_, hd, sd), ZAR_OK);
    EXPECT_STREQ(hd, "_hi");
    EXPECT_STREQ(sd, "_lo");
    // A name shorter than the default ends where it ends.
    ASSERT_EQ(ZarSetHDProxyExtensions(board_, const_cast<char*>("X"), const_cast<char*>("Y")), ZAR_OK);
    ASSERT_EQ(ZarGetHDProxyExtensions(board_, hd, sd), ZAR_OK);
    EXPECT_STREQ(hd, "X");
    EXPECT_STREQ(sd, "Y");
    // One of all 64 bytes comes back cut to fit with its end.
    const std::string longName(64, 'L');
    ASSERT_EQ(ZarSetHDProxyExtensions(board_, const_cast<char*>(longName.c_str()), const_cast<char*>("Y")), ZAR_OK);
    ASSERT_EQ(ZarGetHDProxyExtensions(board_, hd, sd), ZAR_OK);
    // A 64-byte name is cut to 63 characters plus its end, so it fits the 64-byte buffer.
    EXPECT_EQ(std::string(hd), std::string(63, 'L'));
    RegCloseKey(key);

    EXPECT_EQ(ZarSetHDProxyExtensions(board_, nullptr, const_cast<char*>("Y")), ZAR_E_BAD_ARGUMENT);
    EXPECT_EQ(ZarGetHDProxyExtensions(board_, hd, reinterpret_cast<void*>(0x10)), ZAR_E_BAD_ARGUMENT);
    ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, kFsParameters), ERROR_SUCCESS);
    // Once the key itself is gone, the get fails with a driver error rather than reading the
    // defaults.
    EXPECT_EQ(ZarGetHDProxyExtensions(board_, hd, sd), ZAR_E_DRIVER);
}

namespace {

// Deletes a key with everything under it; false when some part stays.
bool DeleteTree(HKEY parent, const char* path)
{
    HKEY key = nullptr;
    // A key that cannot be opened counts as not deleted.
    if (RegOpenKeyExA(parent, path, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return false;
    char name[256];
    DWORD size = sizeof name;
    bool gone = true;
    // Index 0 is always taken, because deleting a subkey moves the next one into its place. The
    // loop stops at the first subkey that stays.
    while (gone && RegEnumKeyExA(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
        gone = DeleteTree(key, name);
        // RegEnumKeyExA replaces size with the name's length, so it is reset before each call.
        size = sizeof name;
    }
    RegCloseKey(key);
    // A parent key can only be deleted once it is empty, so this runs after the subkeys.
    return gone && RegDeleteKeyA(parent, path) == ERROR_SUCCESS;
}

}  // namespace

// Names that cannot be kept are a failure, not a success: here the file
// system's service key stands only until the next start (volatile), so a
// parameters key that must outlive it cannot be made beneath it.
TEST_F(VolumeExports, HdProxyNamesThatCannotBeKeptFail)
{
    shared_.Capabilities = ZAR_CAP_24FPS;
    const char* service = "System\\CurrentControlSet\\Services\\ZARFSKD";
    ASSERT_TRUE(DeleteTree(HKEY_LOCAL_MACHINE, service));
    HKEY key = nullptr;
    // The volatile service key is recreated with nothing under it.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, service, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(ZarSetHDProxyExtensions(board_, const_cast<char*>("_hi"), const_cast<char*>("_lo")), ZAR_E_DRIVER);
    // A failed set must leave no parameters key behind.
    EXPECT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kFsParameters, 0, KEY_READ, &key), ERROR_SUCCESS) << "nothing made";
}

TEST_F(VolumeExports, SoftwareImportCapabilityFindsTheCodecLibraryAndReadsTheBoardsSetting)
{
    // The old value is copied into a string, because setenv may replace the memory getenv
    // returned.
    const char* kept = std::getenv("ZAR_DLL_PATH");
    const std::string before = kept ? kept : "";
    ::setenv("ZAR_DLL_PATH", FAKE_CODEC_DIR, 1);
    const char* key = "System\\CurrentControlSet\\Services\\ZARKD\\Parameters";
    HKEY parameters = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &parameters, nullptr),
              ERROR_SUCCESS);
    struct Case {
        const char* what;
        bool present;
        DWORD value;
        uint32_t off;
    } cases[] = {{"no setting", false, 0, 0}, {"switched off", true, 0, 1}, {"switched on", true, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RegDeleteValueA(parameters, "SoftwareImport");
        if (c.present)
            RegSetValueExA(parameters, "SoftwareImport", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&c.value),
                           sizeof c.value);
        // Both words are preset to 9 so each can be seen to be written.
        ZAR_IMPORT_CAPABILITY capability{{9, 9}};
        ASSERT_EQ(ZarGetSoftwareImportCapability(board_, &capability), ZAR_OK);
        EXPECT_EQ(capability.Words[0], 2u);
        EXPECT_EQ(capability.Words[1], c.off);
    }
    RegDeleteValueA(parameters, "SoftwareImport");
    RegCloseKey(parameters);
    // Restores ZAR_DLL_PATH, or removes it if it was unset, so later tests search as before.
    if (kept)
        ::setenv("ZAR_DLL_PATH", before.c_str(), 1);
    else
        ::unsetenv("ZAR_DLL_PATH");
    EXPECT_EQ(ZarGetSoftwareImportCapability(board_, nullptr), ZAR_E_BAD_ARGUMENT);
}

// ---- The JPEG capture ----

TEST_F(VolumeExports, AJpegCaptureFillsBothFieldBuffersWithTheCodecsFields)
{
    // A moving pattern gives the codec changing fields to compress.
    built_.boards[0]->VideoIn().UseMovingTestPattern(30, 24);
    ZAR_JPEG_COMMAND reset{};
    reset.Command = ZAR_JPEG_CMD_RESET;
    // Resets the codec on channel 2 before the capture.
    reset.Channel = 2;
    DWORD bytes = 0;
    ASSERT_TRUE(SendDeviceRequest(connection_->m_hBoard, IOCTL_ZAR_JPEG_COMMAND, &reset, sizeof reset, &reset,
                                  sizeof reset, &bytes, nullptr));
    // Each field gets 512 KiB, carved from one allocation as two halves.
    constexpr uint32_t kCapacity = 524288;
    auto* buffers = static_cast<uint8_t*>(VirtualAlloc(nullptr, 2 * kCapacity, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(buffers, nullptr);
    // Each size goes in as the buffer's capacity and comes back as the bytes written.
    uint32_t sizes[2] = {kCapacity, kCapacity};
    // As the applet's codec test fills it: a fixed quantiser, out point 1 (one frame), channel word 31.
    ZAR_JPG_CAPTURE_DATA record{};
    record.Words[1] = 1;
    record.Words[2] = 31;
    record.Words[4] = 0x416312D0;
    record.Words[5] = Word(buffers);
    record.Words[6] = Word(buffers + kCapacity);
    // Words 9 and 10 take the addresses of the sizes, not the sizes, so the export can write back
    // each field's length.
    record.Words[9] = Word(&sizes[0]);
    record.Words[10] = Word(&sizes[1]);
    ASSERT_EQ(ZarJpgCaptureData(board_, &record), ZAR_OK);
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        EXPECT_GT(sizes[k], 0u);
        EXPECT_LT(sizes[k], kCapacity);
        // Each field's length is a whole number of 512-byte sectors.
        EXPECT_EQ(sizes[k] % 512, 0u);
        EXPECT_EQ(buffers[k * kCapacity], 0xFF);
        // 0xFF 0xD8 is the JPEG start-of-image marker.
        EXPECT_EQ(buffers[k * kCapacity + 1], 0xD8) << "a field starts with its image's start";
    }

    // A field larger than its buffer leaves the buffer alone and says what it needs.
    std::memset(buffers, 0x5A, 64);
    sizes[0] = 512;
    sizes[1] = kCapacity;
    EXPECT_EQ(ZarJpgCaptureData(board_, &record), ZAR_E_DRIVER);
    // The refused call raises sizes[0] to the length the field needs.
    EXPECT_GT(sizes[0], 512u);
    EXPECT_EQ(buffers[0], 0x5A);

    // A channel word above 31 or a buffer not writable at its size is refused.
    record.Words[2] = 32;
    sizes[0] = kCapacity;
    // Word 2 of 32 is one past the highest channel word accepted.
    EXPECT_EQ(ZarJpgCaptureData(board_, &record), ZAR_E_BAD_ARGUMENT);
    record.Words[2] = 31;
    static const uint8_t kReadOnly[4096] = {1};
    // A static const array stands for a buffer that cannot be written at its size.
    record.Words[6] = Word(kReadOnly);
    sizes[1] = sizeof kReadOnly;
    EXPECT_EQ(ZarJpgCaptureData(board_, &record), ZAR_E_BAD_ARGUMENT);
    // On refusal the size is left as given.
    EXPECT_EQ(sizes[1], sizeof kReadOnly);
    VirtualFree(buffers, 0, MEM_RELEASE);
}

}  // namespace

// Whose shared-memory sections a machine keeps once the clips' users are
// gone: the media file system keeps the body table of each of the last 32
// clips released (a clip opened again takes its table from memory, not from
// the disk), and each table is one section, so a host that served clips
// holds up to 32 sections (memory files) with no client left. That is
// meant; past 32 the oldest goes, and a table removed by name goes at once.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "mediafs_machine.h"

namespace {

class ZarFsSectionHolder : public MediaFsClipsFolder {
protected:
    void SetUp() override
    {
        MediaFsClipsFolder::SetUp();
        if (HasFatalFailure()) return;
        // One clip entry; every name below shares its table on the disk.
        const ULONG frames = 10;
        const ULONG blocks = ZarFsHwGetBodyTableSize(frames) / kBlock;
        ULONG tableFirst = 0;
        ASSERT_EQ(ZarFsVolAllocAllocateUpperSpace(&volume_->Alloc, blocks, &tableFirst), STATUS_SUCCESS);
        entry_.MediaKind = ZARFS_MEDIA_FRAMES;
        entry_.FrameCount = frames;
        entry_.VideoFirstBlock = 2000;
        entry_.VideoBlocksPerDrive = frames * 2;
        entry_.VideoBodyTableFirst = tableFirst;
        entry_.VideoBodyTableBlocks = blocks;
        ZarFsHwStoreName(entry_.Name, u"take.kiv", 8);
        ASSERT_EQ(ZarFsHwCreateFileEntry(Hw(), volume_, folder_, &entry_, &entryBlock_), STATUS_SUCCESS);
    }

    static std::u16string Name(int i)
    {
        const std::string digits = std::to_string(i);
        return u"\\KIV\\Media\\Clips\\c" + std::u16string(digits.begin(), digits.end()) + u".kiv";
    }
    static UNICODE_STRING Unicode(const std::u16string& name)
    {
        return {USHORT(name.size() * 2), USHORT(name.size() * 2), const_cast<PWCHAR>(name.data())};
    }
    // A clip's table taken and let go, as a client's open and close do.
    void OpenAndClose(int i)
    {
        const std::u16string name = Name(i);
        UNICODE_STRING s = Unicode(name);
        ZARFS_BT_OBJECT* object = nullptr;
        ASSERT_EQ(ZarFsBTReferenceObject(&Card()->BodyTables, &s, volume_, entryBlock_, &entry_, &object), STATUS_SUCCESS);
        ZarFsBTDereferenceObject(&Card()->BodyTables, object);
    }

    ULONG entryBlock_ = 0;
    ZAR_FILE_INFO entry_{};
};

TEST_F(ZarFsSectionHolder, TheBodyTablesOfTheLast32ClipsReleasedHoldOneSectionEach)
{
    const int start = SectionFiles();
    ASSERT_NO_FATAL_FAILURE(OpenAndClose(0));
    EXPECT_EQ(SectionFiles(), start + 1) << "the released clip's table stays, with its section";
    ASSERT_NO_FATAL_FAILURE(OpenAndClose(0));
    EXPECT_EQ(SectionFiles(), start + 1) << "opened again, the same table";
    for (int i = 1; i < 40; ++i) ASSERT_NO_FATAL_FAILURE(OpenAndClose(i));
    EXPECT_EQ(SectionFiles(), start + 32) << "past 32 the oldest goes";

    const std::u16string last = Name(39);
    UNICODE_STRING s = Unicode(last);
    ZarFsBTRemoveObjectByName(&Card()->BodyTables, &s);
    EXPECT_EQ(SectionFiles(), start + 31) << "a table removed by name goes at once";
}

}  // namespace

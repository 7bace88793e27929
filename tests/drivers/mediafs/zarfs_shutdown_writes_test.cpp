// A recorder may go on filling its clip's body table after the machine has
// told the drive it shuts down, until its process is ended: what it wrote
// after the drive's last write-back must still reach the disk when its
// handle goes, and the next boot reads every field it filled. Two clips
// side by side, one made and one grown, and the next boot's own clip.

#include <gtest/gtest.h>

#include <string>

#include "platform/nt/machine.h"
#include "tests/drivers/mediafs/mediafs_control.h"

namespace {

constexpr ULONG kFrames = 4;

ULONG Counts(ULONG clip, ULONG field) { return (field + 1 + 2 * clip) | ((field + 3) << 16); }

class ShutdownWritesTest : public ControlDrive {
protected:
    static constexpr ACCESS_MASK kWrite = GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE;

    static ULONG Word(HANDLE h) { return ULONG(reinterpret_cast<ULONG_PTR>(h)); }

    // The body table's view, by the section name the drive gives it.
    ZARFS_BODY_TABLE_NODE* MapByName(const WCHAR* name)
    {
        std::u16string full = u"\\BaseNamedObjects\\" + std::u16string(reinterpret_cast<const char16_t*>(name));
        UNICODE_STRING text{USHORT(full.size() * 2), USHORT(full.size() * 2), full.data()};
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        HANDLE section = nullptr;
        EXPECT_EQ(ZwOpenSection(&section, SECTION_ALL_ACCESS, &attributes), STATUS_SUCCESS);
        PVOID view = nullptr;
        SIZE_T size = 0;
        EXPECT_EQ(ZwMapViewOfSection(section, NtCurrentProcess(), &view, 0, 0, nullptr, &size, ViewUnmap, 0,
                                     PAGE_READWRITE),
                  STATUS_SUCCESS);
        return static_cast<ZARFS_BODY_TABLE_NODE*>(view);
    }

    // A clip made as a recorder makes one, its table empty and its handle kept.
    struct Made {
        HANDLE file;
        ZARFS_BODY_TABLE_NODE* nodes;
        ZARFS_ALLOCATE_VIDEO_SPACE space;
    };
    Made MakeClip(const std::u16string& name)
    {
        Made m{};
        EXPECT_EQ(Open(u"\\KIV\\Media\\Clips\\" + name, FILE_CREATE, FILE_NON_DIRECTORY_FILE, &m.file, nullptr, kWrite),
                  STATUS_SUCCESS);
        m.space.DataBlocks = 200;
        m.space.TableBlocks = 1;
        EXPECT_EQ(FileControl(IOCTL_ZARFS_ALLOCATE_VIDEO_SPACE, m.file, &m.space), STATUS_SUCCESS);
        ZARFS_BODY_TABLE_REFERENCE made{};
        made.Handle = Word(m.file);
        made.FrameCount = kFrames;
        EXPECT_EQ(Control(IOCTL_ZARFS_CREATE_NEW_BODY_TABLE, &made, sizeof made, nullptr, 0), STATUS_SUCCESS);
        ZARFS_BODY_TABLE_ADD_NODES add{};
        add.Handle = Word(m.file);
        add.TableFirst = m.space.TableFirstOut;
        add.TableBlocks = m.space.TableBlocksOut;
        WCHAR section[128] = {};
        EXPECT_EQ(Control(IOCTL_ZARFS_ADD_VIDEO_NODES_TO_BODY_TABLE, &add, sizeof add, section, sizeof section),
                  STATUS_SUCCESS);
        m.nodes = MapByName(section);
        return m;
    }

    // Fields [from, to) filled; the last fill settles the entry, as a
    // recorder's end does, at to / 2 frames.
    void Fill(Made& m, ULONG clip, ULONG from, ULONG to, bool settle = true)
    {
        ULONG used = 0;
        for (ULONG k = 0; k < to; ++k) {
            if (k >= from) m.nodes[k].Counts = Counts(clip, k);
            used += (k + 1 + 2 * clip) + (k + 3);
        }
        if (!settle) return;
        ZARFS_UPDATE_VIDEO_FILE u{};
        u.FrameCount = to / 2;
        u.Video = {m.space.TableBlocksOut, m.space.DataBlocksOut, m.space.TableBlocksOut, used, used, 7};
        u.Parts = ZARFS_UPDATE_VIDEO;
        ASSERT_EQ(FileControl(IOCTL_ZARFS_UPDATE_VIDEO_FILE, m.file, &u), STATUS_SUCCESS);
    }

    void Boot()
    {
        control_ = INVALID_HANDLE_VALUE;  // went with the machine's processes
        Reboot();
        ASSERT_EQ(LoadDriver(u"ZARKD"), STATUS_SUCCESS);
        nt::ClockRunUntilIdle();
        ASSERT_EQ(LoadFs(), STATUS_SUCCESS);
        control_ = CreateFileA("\\\\.\\ZarFsDevice0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(control_, INVALID_HANDLE_VALUE);
    }

    void ExpectWhole(const std::u16string& name, ULONG clip)
    {
        SCOPED_TRACE(std::string(name.begin(), name.end()));
        HANDLE file;
        ASSERT_EQ(Open(u"\\KIV\\Media\\Clips\\" + name, FILE_OPEN, 0, &file, nullptr, kWrite), STATUS_SUCCESS);
        EXPECT_EQ(Entry(file).FrameCount, kFrames);
        ZARFS_BODY_TABLE_REFERENCE ref{};
        ref.Handle = Word(file);
        WCHAR section[128] = {};
        ASSERT_EQ(Control(IOCTL_ZARFS_REFERENCE_BODY_TABLE, &ref, sizeof ref, section, sizeof section), STATUS_SUCCESS);
        ZARFS_BODY_TABLE_NODE* nodes = MapByName(section);
        ASSERT_NE(nodes, nullptr);
        for (ULONG k = 0; k < 2 * kFrames; ++k) EXPECT_EQ(nodes[k].Counts, Counts(clip, k)) << "field " << k;
        NtClose(file);
    }
};

TEST_F(ShutdownWritesTest, FieldsWrittenAfterTheShutdownNoticeReachTheDisk)
{
    // One clip filled before the notice and one half before, half after;
    // a third begun after it.
    Made before = MakeClip(u"before.kiv");
    ASSERT_NO_FATAL_FAILURE(Fill(before, 0, 0, 2 * kFrames));
    Made across = MakeClip(u"across.kiv");
    ASSERT_NO_FATAL_FAILURE(Fill(across, 1, 0, kFrames, false));
    nt::IoShutdownSystem();
    ASSERT_NO_FATAL_FAILURE(Fill(across, 1, kFrames, 2 * kFrames));
    Made after = MakeClip(u"after.kiv");
    ASSERT_NO_FATAL_FAILURE(Fill(after, 2, 0, 2 * kFrames));
    ASSERT_NO_FATAL_FAILURE(Boot());
    ExpectWhole(u"before.kiv", 0);
    ExpectWhole(u"across.kiv", 1);
    ExpectWhole(u"after.kiv", 2);
    // The booted drive makes and keeps a clip of its own.
    Made next = MakeClip(u"next.kiv");
    ASSERT_NO_FATAL_FAILURE(Fill(next, 3, 0, 2 * kFrames));
    NtClose(next.file);
    ExpectWhole(u"next.kiv", 3);
}

}  // namespace

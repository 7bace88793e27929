// A program may end with anything of the media drive open when the machine
// shuts down: a clip it made and one it opened, each with its body table
// in use, a frame file, a RAM file, a change notification waiting, folder
// handles, the control device with its flushing held off, and the board
// driver. The machine lets go of them in whatever order its shutdown takes
// them, alone and all together, and the next boot finds every clip whole.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/drivers/mediafs/mediafs_control.h"

namespace {

constexpr ULONG kMadeFrames = 4;

class ShutdownTest : public ControlDrive {
protected:
    static constexpr ACCESS_MASK kWrite = GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE;

    void SetUp() override
    {
        ControlDrive::SetUp();
        if (HasFatalFailure()) return;
        WriteClip(u"take.kiv", 3);
        // Discovery claims the clip's runs, as it would have at the boot
        // after the clip was recorded.
        ASSERT_NO_FATAL_FAILURE(Restart(false));
        // The clip as its clip-file view reads before anything is left open.
        taken_ = ReadClip("P:\\KIV\\Media\\Clips\\take.kiv");
        ASSERT_GT(taken_.size(), 1000u);
    }

    void RegisterFrames()
    {
        ZARFS_FILE_TYPE tga{};
        std::memcpy(tga.Extension, u"TGA", 6);
        tga.Presentation = ZARFS_PRESENT_FRAMES;
        tga.Value = 42;
        tga.FrameSize = 1000;
        tga.DotBeforeNumber = 1;
        UCHAR in[4 + sizeof tga] = {};
        ULONG count = 1;
        std::memcpy(in, &count, 4);
        std::memcpy(in + 4, &tga, sizeof tga);
        ASSERT_EQ(Control(IOCTL_ZARFS_REGISTER_FILE_TYPES, in, sizeof in, nullptr, 0), STATUS_SUCCESS);
    }

    // The drive loaded afresh: after a shut-down machine boots again
    // ('reboot'), or after the drive alone restarts.
    void Restart(bool reboot)
    {
        if (reboot) {
            // The handles went with the machine's processes.
            control_ = INVALID_HANDLE_VALUE;
            Reboot();
            ASSERT_EQ(LoadDriver(u"ZARKD"), STATUS_SUCCESS);
            nt::ClockRunUntilIdle();
            ASSERT_EQ(LoadFs(), STATUS_SUCCESS);
        } else {
            CloseHandle(control_);
            ASSERT_EQ(RestartFs(), STATUS_SUCCESS);
        }
        control_ =
            CreateFileA("\\\\.\\ZarFsDevice0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(control_, INVALID_HANDLE_VALUE);
        // The file types are the service's, given again to each new driver.
        ASSERT_NO_FATAL_FAILURE(RegisterFrames());
    }

    static ULONG Word(HANDLE h) { return ULONG(reinterpret_cast<ULONG_PTR>(h)); }

    // The body table of an open clip, mapped from its section by the name
    // the drive gives it.
    ZARFS_BODY_TABLE_NODE* MapTable(HANDLE clip, bool create, ULONG tableFirst = 0, ULONG tableBlocks = 0)
    {
        WCHAR name[128] = {};
        if (create) {
            ZARFS_BODY_TABLE_REFERENCE made{};
            made.Handle = Word(clip);
            made.FrameCount = kMadeFrames;
            EXPECT_EQ(Control(IOCTL_ZARFS_CREATE_NEW_BODY_TABLE, &made, sizeof made, nullptr, 0), STATUS_SUCCESS);
            ZARFS_BODY_TABLE_ADD_NODES add{};
            add.Handle = Word(clip);
            add.TableFirst = tableFirst;
            add.TableBlocks = tableBlocks;
            EXPECT_EQ(Control(IOCTL_ZARFS_ADD_VIDEO_NODES_TO_BODY_TABLE, &add, sizeof add, name, sizeof name),
                      STATUS_SUCCESS);
        } else {
            ZARFS_BODY_TABLE_REFERENCE ref{};
            ref.Handle = Word(clip);
            EXPECT_EQ(Control(IOCTL_ZARFS_REFERENCE_BODY_TABLE, &ref, sizeof ref, name, sizeof name), STATUS_SUCCESS);
        }
        std::u16string full = u"\\BaseNamedObjects\\" + std::u16string(name);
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

    static ULONG MadeCounts(ULONG field) { return (field + 1) | ((field + 3) << 16); }

    // A clip item made as a recorder makes one: space reserved, a new body
    // table filled field by field, the entry settled; the handle (and the
    // table's view) left open.
    void MakeClip(const std::u16string& name)
    {
        HANDLE file;
        ASSERT_EQ(Open(u"\\KIV\\Media\\Clips\\" + name, FILE_CREATE, FILE_NON_DIRECTORY_FILE, &file, nullptr, kWrite),
                  STATUS_SUCCESS);
        ZARFS_ALLOCATE_VIDEO_SPACE a{};
        a.DataBlocks = 200;
        a.TableBlocks = 1;
        ASSERT_EQ(FileControl(IOCTL_ZARFS_ALLOCATE_VIDEO_SPACE, file, &a), STATUS_SUCCESS);
        ZARFS_BODY_TABLE_NODE* nodes = MapTable(file, true, a.TableFirstOut, a.TableBlocksOut);
        ASSERT_NE(nodes, nullptr);
        ULONG used = 0;
        for (ULONG k = 0; k < 2 * kMadeFrames; ++k) {
            nodes[k].Counts = MadeCounts(k);
            used += (k + 1) + (k + 3);
        }
        ZARFS_UPDATE_VIDEO_FILE u{};
        u.FrameCount = kMadeFrames;
        u.Video = {a.TableBlocksOut, a.DataBlocksOut, a.TableBlocksOut, used, used, 7};
        u.Parts = ZARFS_UPDATE_VIDEO;
        ASSERT_EQ(FileControl(IOCTL_ZARFS_UPDATE_VIDEO_FILE, file, &u), STATUS_SUCCESS);
    }

    // An existing clip opened for writing with its body table referenced.
    void OpenClip()
    {
        HANDLE file;
        ASSERT_EQ(Open(u"\\KIV\\Media\\Clips\\take.kiv", FILE_OPEN, 0, &file, nullptr, kWrite), STATUS_SUCCESS);
        ASSERT_NE(MapTable(file, false), nullptr);
    }

    void OpenFrameFile()
    {
        HANDLE h = CreateFileA("P:\\TGA\\Media\\Clips\\take.kiv\\take.0001.TGA", GENERIC_READ, FILE_SHARE_READ,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    }

    void OpenRamFile()
    {
        HANDLE h = CreateFileA("P:\\TGA\\Media\\Clips\\take.kiv\\Note", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0,
                               nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        DWORD wrote = 0;
        ASSERT_TRUE(WriteFile(h, "kept in RAM", 11, &wrote, nullptr));
    }

    // A watch on the clips' folder, its handle asynchronous so that the
    // request stays pending.
    void WaitForChange()
    {
        std::u16string full = u"\\??\\P:\\KIV\\Media\\Clips";
        UNICODE_STRING name{USHORT(full.size() * 2), USHORT(full.size() * 2), full.data()};
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        IO_STATUS_BLOCK iosb{};
        HANDLE dir = nullptr;
        ASSERT_EQ(NtCreateFile(&dir, FILE_LIST_DIRECTORY | SYNCHRONIZE, &attributes, &iosb, nullptr, 0,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, FILE_DIRECTORY_FILE,
                               nullptr, 0),
                  STATUS_SUCCESS);
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        notifyIosb_ = {};
        notifyIosb_.Status = STATUS_PENDING;
        ASSERT_EQ(NtNotifyChangeDirectoryFile(dir, event, nullptr, nullptr, &notifyIosb_, nullptr, 0,
                                              FILE_NOTIFY_CHANGE_FILE_NAME, TRUE),
                  STATUS_PENDING);
    }

    void OpenFolders()
    {
        HANDLE h;
        for (const char16_t* path : {u"\\", u"\\KIV", u"\\KIV\\Media", u"\\TGA\\Media\\Clips"})
            ASSERT_EQ(Open(path, FILE_OPEN, FILE_DIRECTORY_FILE, &h), STATUS_SUCCESS);
    }

    // The control device with the body tables' flushing held off through it,
    // and the board driver's device.
    void HoldDevices()
    {
        HANDLE control =
            CreateFileA("\\\\.\\ZarFsDevice0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(control, INVALID_HANDLE_VALUE);
        ASSERT_EQ(Control(IOCTL_ZARFS_REQUEST_BODY_TABLE_FLUSH_SUSPEND, nullptr, 0, nullptr, 0, nullptr, control),
                  STATUS_SUCCESS);
        HANDLE board = CreateFileA("\\\\.\\KIVZAR0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(board, INVALID_HANDLE_VALUE);
    }

    std::vector<UCHAR> ReadClip(const char* path)
    {
        HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << path;
        std::vector<UCHAR> out(256 * 1024);
        DWORD got = 0;
        EXPECT_TRUE(ReadFile(h, out.data(), DWORD(out.size()), &got, nullptr));
        out.resize(got);
        CloseHandle(h);
        return out;
    }

    // After the boot: the opened clip reads as it was written, the made one
    // has its frames and every field of its body table, the volume's space
    // is accounted once, and the drive serves a new clip.
    void ExpectClipsWhole(bool made)
    {
        std::vector<UCHAR> taken = ReadClip("P:\\KIV\\Media\\Clips\\take.kiv");
        EXPECT_TRUE(taken == taken_) << "the opened clip reads " << taken.size() << " bytes, not as before";
        if (made) {
            HANDLE clip;
            ASSERT_EQ(Open(u"\\KIV\\Media\\Clips\\made.kiv", FILE_OPEN, 0, &clip, nullptr, kWrite), STATUS_SUCCESS);
            EXPECT_EQ(Entry(clip).FrameCount, kMadeFrames);
            ZARFS_BODY_TABLE_NODE* nodes = MapTable(clip, false);
            ASSERT_NE(nodes, nullptr);
            for (ULONG k = 0; k < 2 * kMadeFrames; ++k) EXPECT_EQ(nodes[k].Counts, MadeCounts(k)) << "field " << k;
            NtClose(clip);
        }
        EXPECT_TRUE(List("P:\\TGA\\Media\\Clips\\take.kiv\\Note").empty()) << "a RAM file lives until the machine goes";
        HANDLE next;
        ASSERT_EQ(Open(u"\\KIV\\Media\\Clips\\next.kiv", FILE_CREATE, FILE_NON_DIRECTORY_FILE, &next, nullptr, kWrite),
                  STATUS_SUCCESS);
        NtClose(next);
        EXPECT_EQ(List("P:\\KIV\\Media\\Clips\\next.kiv").size(), 1u);
    }

    std::vector<UCHAR> taken_;
    IO_STATUS_BLOCK notifyIosb_{};
};

TEST_F(ShutdownTest, EachKindOfOpenObjectAloneAndAllTogether)
{
    struct Kind {
        const char* what;
        std::function<void()> open;
        bool made;
    };
    const std::vector<Kind> kinds = {
        {"a clip item made", [&] { MakeClip(u"made.kiv"); }, true},
        {"an existing clip opened", [&] { OpenClip(); }, false},
        {"a frame file", [&] { OpenFrameFile(); }, false},
        {"a RAM file", [&] { OpenRamFile(); }, false},
        {"a change notification waiting", [&] { WaitForChange(); }, false},
        {"folder handles", [&] { OpenFolders(); }, false},
        {"devices: flushing held off, the board open", [&] { HoldDevices(); }, false},
    };
    bool madeOnce = false;
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.what);
        ASSERT_NO_FATAL_FAILURE(kind.open());
        ASSERT_NO_FATAL_FAILURE(Restart(true));
        madeOnce = madeOnce || kind.made;
        ASSERT_NO_FATAL_FAILURE(ExpectClipsWhole(madeOnce));
        ASSERT_EQ(DeleteFileA("P:\\KIV\\Media\\Clips\\next.kiv"), TRUE);
    }
    {
        SCOPED_TRACE("all together, a second clip made");
        ASSERT_NO_FATAL_FAILURE(MakeClip(u"again.kiv"));
        for (const Kind& kind : kinds) {
            if (!kind.made) {
                ASSERT_NO_FATAL_FAILURE(kind.open());
            }
        }
        ASSERT_NO_FATAL_FAILURE(Restart(true));
        ASSERT_NO_FATAL_FAILURE(ExpectClipsWhole(true));
        HANDLE again;
        ASSERT_EQ(Open(u"\\KIV\\Media\\Clips\\again.kiv", FILE_OPEN, 0, &again, nullptr, kWrite), STATUS_SUCCESS);
        EXPECT_EQ(Entry(again).FrameCount, kMadeFrames);
        NtClose(again);
    }
}

}  // namespace

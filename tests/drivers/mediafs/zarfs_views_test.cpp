// Every file type is a view of the same volumes: one table of what each
// operation does to each kind of node through the native type, a type of
// presentation 1 and a type that shows clips as folders of frames, judged
// by the native listing against the rules of deletion, renaming and moving
// (only the native view renames, moves or deletes what lies on disk once
// for all views; frame files are views of one frame, RAM files are the
// view's own). A native clip moved into a foreign view's folder is that
// view's clip for the next opener there.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/drivers/mediafs/mediafs_control.h"

namespace {

enum class Node { Clip, EmptyFolder, FullFolder, Volume, RamFile, FrameFile };
enum class Op { OpenAsFile, OpenAsFolder, Rename, MoveOut, Disposition, DeleteOnClose };

const char* NodeName(Node n)
{
    switch (n) {
    case Node::Clip: return "clip";
    case Node::EmptyFolder: return "empty folder";
    case Node::FullFolder: return "folder with files";
    case Node::Volume: return "volume";
    case Node::RamFile: return "RAM file";
    case Node::FrameFile: return "frame file";
    }
    return "?";
}

const char* OpName(Op o)
{
    switch (o) {
    case Op::OpenAsFile: return "open as file";
    case Op::OpenAsFolder: return "open as folder";
    case Op::Rename: return "rename";
    case Op::MoveOut: return "move out";
    case Op::Disposition: return "delete disposition";
    case Op::DeleteOnClose: return "delete on close";
    }
    return "?";
}

// The rules, from how the views are defined, not from the driver.
struct Model {
    ULONG presentation;  // 0 native, 1, or frames (2)
    Node node;

    bool Directory() const
    {
        switch (node) {
        case Node::Clip: return presentation == ZARFS_PRESENT_FRAMES;
        case Node::EmptyFolder:
        case Node::FullFolder:
        case Node::Volume: return true;
        default: return false;
        }
    }
    // Deletion allowed: what lies on disk once for every view goes only
    // through the native one, and a folder only empty; the views' own
    // files (frame and RAM files) always.
    bool Deletable() const
    {
        switch (node) {
        case Node::Clip:
        case Node::EmptyFolder: return presentation == 0;
        case Node::RamFile:
        case Node::FrameFile: return true;
        default: return false;
        }
    }
    // What a deletion takes: a frame file is a view of a frame, and stays.
    bool GoneAfterDeletion() const { return Deletable() && node != Node::FrameFile; }
    bool Renamable() const
    {
        return presentation == 0 && (node == Node::Clip || node == Node::EmptyFolder || node == Node::FullFolder ||
                                     node == Node::Volume);
    }
    bool Movable() const { return presentation == 0 && node == Node::Clip; }
};

class ViewsTest : public ControlDrive {
protected:
    static constexpr ACCESS_MASK kAll = GENERIC_READ | GENERIC_WRITE | DELETE | SYNCHRONIZE;

    void SetUp() override
    {
        ControlDrive::SetUp();
        if (HasFatalFailure()) return;
        ZARFS_FILE_TYPE files{}, frames{};
        std::memcpy(files.Extension, u"AVI", 6);
        files.Presentation = 1;
        files.Value = 7;
        std::memcpy(frames.Extension, u"TGA", 6);
        frames.Presentation = ZARFS_PRESENT_FRAMES;
        frames.Value = 42;
        frames.FrameSize = 1000;
        frames.DotBeforeNumber = 1;
        UCHAR in[4 + 2 * sizeof(ZARFS_FILE_TYPE)] = {};
        ULONG count = 2;
        std::memcpy(in, &count, 4);
        std::memcpy(in + 4, &files, sizeof files);
        std::memcpy(in + 4 + sizeof files, &frames, sizeof frames);
        ASSERT_EQ(Control(IOCTL_ZARFS_REGISTER_FILE_TYPES, in, sizeof in, nullptr, 0), STATUS_SUCCESS);
        WriteClip(u"frames.kiv", 3);
        ASSERT_TRUE(CreateDirectoryA("P:\\KIV\\Media\\Other", nullptr)) << GetLastError();
    }

    static std::u16string Type(ULONG presentation)
    {
        return presentation == 0 ? u"\\KIV" : presentation == 1 ? u"\\AVI" : u"\\TGA";
    }
    static std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
    static std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

    static bool Listed(const std::u16string& nativeFolder, const std::u16string& name)
    {
        for (const Found& f : List(("P:" + Narrow(nativeFolder) + "\\*").c_str()))
            if (Wide(f.name) == name) return true;
        return false;
    }

    struct Made {
        std::u16string folder;  // below the type folder: where the node lies
        std::u16string name;
        std::u16string nativeFolder;  // where the native listing shows it
    };

    // A fresh node of the kind, made natively (a RAM file through the frames view).
    Made Make(Node node, const std::u16string& tag)
    {
        switch (node) {
        case Node::Clip:
            CloseHandle(CreateFileA(("P:\\KIV\\Media\\Clips\\c" + Narrow(tag) + ".kiv").c_str(), GENERIC_WRITE, 0,
                                    nullptr, CREATE_NEW, 0, nullptr));
            return {u"\\Media\\Clips", u"c" + tag + u".kiv", u"\\KIV\\Media\\Clips"};
        case Node::EmptyFolder:
            EXPECT_TRUE(CreateDirectoryA(("P:\\KIV\\Media\\E" + Narrow(tag)).c_str(), nullptr));
            return {u"\\Media", u"E" + tag, u"\\KIV\\Media"};
        case Node::FullFolder:
            EXPECT_TRUE(CreateDirectoryA(("P:\\KIV\\Media\\F" + Narrow(tag)).c_str(), nullptr));
            CloseHandle(CreateFileA(("P:\\KIV\\Media\\F" + Narrow(tag) + "\\x.kiv").c_str(), GENERIC_WRITE, 0,
                                    nullptr, CREATE_NEW, 0, nullptr));
            return {u"\\Media", u"F" + tag, u"\\KIV\\Media"};
        case Node::Volume:
            return {u"", u"Media", u"\\KIV"};
        case Node::RamFile:
            CloseHandle(CreateFileA(("P:\\TGA\\Media\\Clips\\frames.kiv\\n" + Narrow(tag)).c_str(), GENERIC_WRITE,
                                    0, nullptr, CREATE_NEW, 0, nullptr));
            return {u"\\Media\\Clips\\frames.kiv", u"n" + tag, u"\\TGA\\Media\\Clips\\frames.kiv"};
        case Node::FrameFile:
            return {u"\\Media\\Clips\\frames.kiv", u"frames.0001.TGA", u"\\TGA\\Media\\Clips\\frames.kiv"};
        }
        return {};
    }

    static NTSTATUS Rename(HANDLE file, const std::u16string& target)
    {
        std::vector<UCHAR> buffer(sizeof(FILE_RENAME_INFORMATION) + target.size() * 2);
        auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
        info->FileNameLength = ULONG(target.size() * 2);
        std::memcpy(info->FileName, target.data(), target.size() * 2);
        IO_STATUS_BLOCK iosb{};
        return NtSetInformationFile(file, &iosb, info, ULONG(buffer.size()), FileRenameInformation);
    }
    static NTSTATUS Dispose(HANDLE file)
    {
        FILE_DISPOSITION_INFORMATION d{};
        d.DeleteFile = TRUE;
        IO_STATUS_BLOCK iosb{};
        return NtSetInformationFile(file, &iosb, &d, sizeof d, FileDispositionInformation);
    }
};

TEST_F(ViewsTest, EachOperationOnEachNodeThroughEachViewFollowsTheRules)
{
    int n = 0;
    for (ULONG presentation : {0u, 1u, ZARFS_PRESENT_FRAMES})
        for (Node node : {Node::Clip, Node::EmptyFolder, Node::FullFolder, Node::Volume, Node::RamFile, Node::FrameFile})
            for (Op op : {Op::OpenAsFile, Op::OpenAsFolder, Op::Rename, Op::MoveOut, Op::Disposition,
                          Op::DeleteOnClose}) {
                // RAM and frame files are of the frames view only.
                if ((node == Node::RamFile || node == Node::FrameFile) && presentation != ZARFS_PRESENT_FRAMES)
                    continue;
                const Model model{presentation, node};
                const std::u16string tag = Wide(std::to_string(n++));
                SCOPED_TRACE(std::string(OpName(op)) + " of a " + NodeName(node) + " through presentation " +
                             std::to_string(presentation));
                const Made made = Make(node, tag);
                const std::u16string path = Type(presentation) + made.folder + u"\\" + made.name;
                const ULONG asDirectory = model.Directory() ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE;
                HANDLE h = nullptr;
                switch (op) {
                case Op::OpenAsFile:
                case Op::OpenAsFolder: {
                    const bool folder = op == Op::OpenAsFolder;
                    const NTSTATUS expected = folder == model.Directory() ? STATUS_SUCCESS
                                              : folder                   ? STATUS_NOT_A_DIRECTORY
                                                                         : STATUS_FILE_IS_A_DIRECTORY;
                    EXPECT_EQ(Open(path, FILE_OPEN, folder ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE, &h),
                              expected);
                    if (NT_SUCCESS(expected)) NtClose(h);
                    EXPECT_TRUE(Listed(made.nativeFolder, made.name));
                    break;
                }
                case Op::Rename: {
                    const std::u16string renamed = made.name + u"r";
                    ASSERT_EQ(Open(path, FILE_OPEN, asDirectory, &h, nullptr, kAll), STATUS_SUCCESS);
                    EXPECT_EQ(Rename(h, renamed), model.Renamable() ? STATUS_SUCCESS : STATUS_ACCESS_DENIED);
                    NtClose(h);
                    EXPECT_EQ(Listed(made.nativeFolder, renamed), model.Renamable());
                    EXPECT_EQ(Listed(made.nativeFolder, made.name), !model.Renamable());
                    if (node == Node::Volume && model.Renamable()) {
                        // The volume takes its name back for the cases after this one.
                        ASSERT_EQ(Open(u"\\KIV\\Mediar", FILE_OPEN, FILE_DIRECTORY_FILE, &h, nullptr, kAll),
                                  STATUS_SUCCESS);
                        EXPECT_EQ(Rename(h, u"Media"), STATUS_SUCCESS);
                        NtClose(h);
                    }
                    break;
                }
                case Op::MoveOut: {
                    ASSERT_EQ(Open(path, FILE_OPEN, asDirectory, &h, nullptr, kAll), STATUS_SUCCESS);
                    const std::u16string target = u"\\??\\P:" + Type(presentation) + u"\\Media\\Other\\" + made.name;
                    EXPECT_EQ(Rename(h, target), model.Movable() ? STATUS_SUCCESS : STATUS_ACCESS_DENIED);
                    NtClose(h);
                    EXPECT_EQ(Listed(u"\\KIV\\Media\\Other", made.name), model.Movable());
                    EXPECT_EQ(Listed(made.nativeFolder, made.name), !model.Movable());
                    break;
                }
                case Op::Disposition:
                    ASSERT_EQ(Open(path, FILE_OPEN, asDirectory, &h, nullptr, kAll), STATUS_SUCCESS);
                    EXPECT_EQ(Dispose(h), model.Deletable() ? STATUS_SUCCESS : STATUS_CANNOT_DELETE);
                    NtClose(h);
                    EXPECT_EQ(Listed(made.nativeFolder, made.name), !model.GoneAfterDeletion());
                    break;
                case Op::DeleteOnClose: {
                    // Refused at the create where the node may not be deleted:
                    // never a handle that closes with the node kept.
                    const NTSTATUS opened = Open(path, FILE_OPEN, asDirectory | FILE_DELETE_ON_CLOSE, &h, nullptr, kAll);
                    EXPECT_EQ(opened, model.Deletable() ? STATUS_SUCCESS : STATUS_CANNOT_DELETE);
                    if (NT_SUCCESS(opened)) {
                        EXPECT_EQ(NtClose(h), STATUS_SUCCESS);
                    }
                    EXPECT_EQ(Listed(made.nativeFolder, made.name), !model.GoneAfterDeletion());
                    break;
                }
                }
            }
    // The next ordinary use: a clip made, listed and deleted natively.
    HANDLE h;
    ASSERT_EQ(Open(u"\\KIV\\Media\\Clips\\last.kiv", FILE_CREATE, FILE_DELETE_ON_CLOSE, &h, nullptr, kAll),
              STATUS_SUCCESS);
    EXPECT_TRUE(Listed(u"\\KIV\\Media\\Clips", u"last.kiv"));
    NtClose(h);
    EXPECT_FALSE(Listed(u"\\KIV\\Media\\Clips", u"last.kiv"));
}

// A folder made through a foreign view with delete on close could never be
// deleted through it: it is refused before anything is made. A folder
// given a file after its delete-on-close open stays, and its cleanup says so.
TEST_F(ViewsTest, DeleteOnCloseThatCannotDeleteIsNeverASuccess)
{
    HANDLE h;
    for (const char16_t* type : {u"\\AVI", u"\\TGA"}) {
        SCOPED_TRACE(Narrow(type));
        EXPECT_EQ(Open(std::u16string(type) + u"\\Media\\New", FILE_CREATE, FILE_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE,
                       &h, nullptr, kAll),
                  STATUS_CANNOT_DELETE);
        EXPECT_FALSE(Listed(u"\\KIV\\Media", u"New"));
    }
    ASSERT_EQ(Open(u"\\KIV\\Media\\Filled", FILE_CREATE, FILE_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE, &h, nullptr, kAll),
              STATUS_SUCCESS);
    CloseHandle(CreateFileA("P:\\KIV\\Media\\Filled\\x.kiv", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    EXPECT_EQ(NtClose(h), STATUS_DIRECTORY_NOT_EMPTY) << "the close says the folder was kept";
    EXPECT_TRUE(Listed(u"\\KIV\\Media", u"Filled"));
    EXPECT_TRUE(Listed(u"\\KIV\\Media\\Filled", u"x.kiv"));
}

// Moved in from the native view, a clip is each view's own clip there: a
// second opener through the frames view finds a folder of frames and may
// not rename it; through presentation 1 a file it may not rename; natively
// a file it may. The mover's own handle stays the native one it opened.
TEST_F(ViewsTest, ANativeClipMovedIntoAForeignViewIsThatViewsClip)
{
    int n = 0;
    for (ULONG presentation : {0u, 1u, ZARFS_PRESENT_FRAMES}) {
        SCOPED_TRACE(presentation);
        const Model model{presentation, Node::Clip};
        const std::u16string tag = Wide(std::to_string(n++));
        const Made made = Make(Node::Clip, u"m" + tag);
        HANDLE mover;
        ASSERT_EQ(Open(u"\\KIV\\Media\\Clips\\" + made.name, FILE_OPEN, 0, &mover, nullptr, kAll), STATUS_SUCCESS);
        const std::u16string there = Type(presentation) + u"\\Media\\Other\\" + made.name;
        ASSERT_EQ(Rename(mover, u"\\??\\P:" + there), STATUS_SUCCESS);
        EXPECT_TRUE(Listed(u"\\KIV\\Media\\Other", made.name));
        EXPECT_FALSE(Listed(u"\\KIV\\Media\\Clips", made.name));

        HANDLE second;
        EXPECT_EQ(Open(there, FILE_OPEN, FILE_DIRECTORY_FILE, &second, nullptr, kAll),
                  model.Directory() ? STATUS_SUCCESS : STATUS_NOT_A_DIRECTORY);
        if (model.Directory()) NtClose(second);
        ASSERT_EQ(Open(there, FILE_OPEN, 0, &second, nullptr, kAll), STATUS_SUCCESS);
        const std::u16string renamed = u"r" + made.name;
        EXPECT_EQ(Rename(second, renamed), model.Renamable() ? STATUS_SUCCESS : STATUS_ACCESS_DENIED);
        EXPECT_EQ(Dispose(second), model.Deletable() ? STATUS_SUCCESS : STATUS_CANNOT_DELETE);
        NtClose(second);
        NtClose(mover);
        EXPECT_EQ(Listed(u"\\KIV\\Media\\Other", renamed), model.Renamable() && !model.Deletable());
        EXPECT_EQ(Listed(u"\\KIV\\Media\\Other", made.name), !model.Renamable());
    }
    // A move into the frames view of the clip's own folder is a rename there.
    const Made made = Make(Node::Clip, u"same");
    HANDLE h;
    ASSERT_EQ(Open(u"\\KIV\\Media\\Clips\\" + made.name, FILE_OPEN, 0, &h, nullptr, kAll), STATUS_SUCCESS);
    EXPECT_EQ(Rename(h, u"\\??\\P:\\TGA\\Media\\Clips\\renamed.kiv"), STATUS_SUCCESS);
    NtClose(h);
    EXPECT_TRUE(Listed(u"\\KIV\\Media\\Clips", u"renamed.kiv"));
    EXPECT_FALSE(Listed(u"\\KIV\\Media\\Clips", made.name));
}

}  // namespace

// The update description file: the profile rules it is read by, version
// strings, the path macros, the list's end and order, and names that do not
// fit their field; a long file read once.
#include <cstdio>
#include <fstream>
#include <string>

#include "cpl/update/upd_file.h"
#include "tests/platform/user/ui_test.h"

namespace {

// Writes a description file into the machine's temporary folder and loads it.
CUpdFile Load(const std::string& text, const char* name = "ZAR1.UPD")
{
    char folder[MAX_PATH] = {};
    GetTempPathA(sizeof folder, folder);
    const std::string path = std::string(folder) + name;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr);
    CloseHandle(file);
    CUpdFile upd;
    upd.SetServerFolder("/ZAR/");
    upd.Load(path);
    return upd;
}

std::string WindowsFolder()
{
    char folder[MAX_PATH] = {};
    GetWindowsDirectoryA(folder, sizeof folder);
    return folder;
}

}  // namespace

TEST(UpdFile, VersionStringsGiveTheirTwoWords)
{
    struct Case {
        const char* text;
        DWORD ms, ls;
    };
    const Case cases[] = {{"10.20.30", 0x000A0014, 0x001E0000}, {"4.1", 0x00040001, 0},
                          {"4.1.0.57", 0x00040001, 0x00000039}, {"1..2", 0x00010002, 0},
                          {"", 0, 0},                          {"7.x.3", 0x00070000, 0x00030000}};
    for (const Case& c : cases) {
        DWORD ms = 1, ls = 1;
        ParseVersionString(c.text, &ms, &ls);
        EXPECT_EQ(ms, c.ms) << c.text;
        EXPECT_EQ(ls, c.ls) << c.text;
    }
}

TEST(UpdFile, TheExampleGivesItsPathsAndEntriesInNameOrder)
{
    const CUpdFile upd = Load("[Header]\r\nReadmeFile=readme.txt\r\nPatchFile=setup.exe\r\n"
                              "[File1]\r\nFilename=%Windows\\system32\\drivers\\b.sys\r\nVersion=4.1.0.57\r\n"
                              "[file2]\r\nFILENAME = %AppPath\\A.exe \r\nVersion=4.1\r\nOptional=-1\r\n"
                              "[File3]\r\nFilename=%windows\\c.dll\r\nVersion=\r\nOptional=0\r\n"
                              "[File5]\r\nFilename=after-a-gap.dll\r\n");
    EXPECT_EQ(upd.DescriptionPath(), "/ZAR/readme.txt");
    EXPECT_EQ(upd.InstallerPath(), "/ZAR/setup.exe");
    ASSERT_EQ(upd.GetCount(), 3) << "the list ends at the first missing section";
    EXPECT_EQ(upd.GetDisplayName(0), "A.exe");
    EXPECT_EQ(upd.GetDisplayName(1), "b.sys");
    EXPECT_EQ(upd.GetDisplayName(2), "c.dll");
    EXPECT_EQ(upd.GetFilename(1), WindowsFolder() + "\\system32\\drivers\\b.sys");
    EXPECT_EQ(upd.GetFilename(2), "%windows\\c.dll") << "a macro has its exact case";
    const std::string app = upd.GetFilename(0);
    EXPECT_EQ(app.substr(app.size() - 6), "\\A.exe");
    EXPECT_NE(app.find(":\\"), std::string::npos) << "the program's own folder";
    EXPECT_TRUE(upd.IsOptional(0)) << "-1";
    EXPECT_FALSE(upd.IsOptional(1)) << "absent";
    EXPECT_FALSE(upd.IsOptional(2)) << "0";
    const UpdVersion b = upd.GetVersion(1), c = upd.GetVersion(2);
    EXPECT_TRUE(b.hasVersion);
    EXPECT_EQ(b.ms, 0x00040001u);
    EXPECT_EQ(b.ls, 0x00000039u);
    EXPECT_FALSE(c.hasVersion) << "an empty Version";
    EXPECT_EQ(upd.GetFilename(3), "");
    EXPECT_FALSE(upd.GetVersion(-1).hasVersion);
}

TEST(UpdFile, AMissingFileAndAnOverlongNameAreHandled)
{
    CUpdFile none;
    none.SetServerFolder("/ZAR/");
    none.Load("C:\\no\\such.UPD");
    EXPECT_EQ(none.GetCount(), 0);
    EXPECT_EQ(none.DescriptionPath(), "");

    // 250 characters after the macro fit the line read (259), but the
    // program's folder makes the name longer than its field.
    char program[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, program, sizeof program);
    const std::string folder(program, std::string(program).rfind('\\') + 1);
    ASSERT_GT(folder.size() + 250, 259u) << folder;
    const CUpdFile upd = Load("[File1]\nFilename=%AppPath\\" + std::string(250, 'x') + "\n[File2]\nFilename=short.dll\n",
                              "ZAR2.UPD");
    ASSERT_EQ(upd.GetCount(), 1) << "the overlong entry is left out, the list goes on";
    EXPECT_EQ(upd.GetDisplayName(0), "short.dll");
}

namespace {

// Bytes this process has read from files so far, as the host counts them.
long long BytesReadByProcess()
{
    std::ifstream io("/proc/self/io");
    std::string name;
    long long value = 0;
    while (io >> name >> value)
        if (name == "rchar:") return value;
    return -1;
}

}  // namespace

TEST(UpdFile, AFileOfFiveHundredEntriesIsReadOnceAndARewriteIsSeen)
{
    // Five values are asked for each entry; reading the file for each of
    // them made a long list quadratic (55 s for this one).
    std::string text = "[Header]\r\nReadmeFile=readme.txt\r\n";
    for (int n = 1; n <= 500; ++n) {
        char entry[160];
        std::snprintf(entry, sizeof entry, "[File%d]\r\nFilename=%%Windows\\system32\\file%03d.dll\r\nVersion=1.%d\r\n%s",
                      n, 501 - n, n, n % 2 ? "Optional=1\r\n" : "");
        text += entry;
    }
    const long long before = BytesReadByProcess();
    ASSERT_GE(before, 0) << "the host does not count reads";
    const CUpdFile upd = Load(text, "ZAR3.UPD");
    const long long read = BytesReadByProcess() - before;
    EXPECT_LT(read, 4 * static_cast<long long>(text.size())) << "the file is read once, not for every value";
    ASSERT_EQ(upd.GetCount(), 500);
    EXPECT_EQ(upd.GetDisplayName(0), "file001.dll");
    EXPECT_EQ(upd.GetVersion(0).ms, 0x00010000u | 500) << "file001 is entry 500";
    EXPECT_FALSE(upd.IsOptional(0));
    EXPECT_EQ(upd.GetDisplayName(499), "file500.dll");
    EXPECT_TRUE(upd.IsOptional(499));

    // The same name rewritten: the new text is what is read.
    const CUpdFile shorter = Load("[Header]\r\nPatchFile=new.exe\r\n[File1]\r\nFilename=one.dll\r\n", "ZAR3.UPD");
    EXPECT_EQ(shorter.GetCount(), 1);
    EXPECT_EQ(shorter.InstallerPath(), "/ZAR/new.exe");
    EXPECT_EQ(shorter.DescriptionPath(), "");
}

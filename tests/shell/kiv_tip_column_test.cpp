// The info tip (KivExt) and the video-standard column (KivCol) through COM,
// as the shell reaches them: registered, made by class identifier, given a
// file or a folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/shell/shlobj.h"
#include "shell/common/com_server.h"
#include "shell_files.h"
#include "shell_servers.h"
#include "tests/platform/win32/w32_machine.h"

namespace {

using shelltest::ClipSpec;

// The class identifier of the info tip; kTipKey spells the same value in registry form, and the
// tests check the two together.
constexpr CLSID CLSID_KivTip = {0x112CE09D, 0x1B63, 0x4e42, {0x97, 0x11, 0x7F, 0x5A, 0xF3, 0x1E, 0x61, 0x63}};
// The class identifier of the column provider; kColKey is its registry form.
constexpr CLSID CLSID_KivColInfo = {0xFE3DA6BA, 0xD7D2, 0x4119, {0x85, 0xE6, 0xF2, 0xA3, 0x95, 0x81, 0x22, 0x34}};
const std::string kTipKey = "CLSID\\{112CE09D-1B63-4e42-9711-7F5AF31E6163}";
const std::string kColKey = "CLSID\\{FE3DA6BA-D7D2-4119-85E6-F2A395812234}";
// Both servers add their CLSID as a named value under this key in HKEY_LOCAL_MACHINE, and
// unregistration must remove it again.
const std::string kApproved = "Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";

class KivTipAndColumn : public ::testing::Test {
protected:
    // Registers both servers once for the whole suite. The registration test unregisters them and
    // then calls this again, so tests that run after it still find the classes.
    static void SetUpTestSuite()
    {
        ASSERT_EQ(shelltest::RunServerEntry("KivExt.dll", "DllRegisterServer"), S_OK);
        ASSERT_EQ(shelltest::RunServerEntry("KivCol.dll", "DllRegisterServer"), S_OK);
        // The result is ignored, because the folder may already exist from an earlier run.
        CreateDirectoryA("C:\\clips", nullptr);
    }
    // Each test runs on a COM apartment of its own; the CoUninitialize in TearDown balances this
    // call.
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr))); }
    void TearDown() override { CoUninitialize(); }

    // Writes a clip built from 'spec' to C:\clips\name and returns the full path. A failed write
    // is only recorded, so the test goes on and reads whatever is on disk.
    static std::string Clip(const char* name, const ClipSpec& spec)
    {
        const std::string path = std::string("C:\\clips\\") + name;
        EXPECT_TRUE(shelltest::WriteMachineFile(path, shelltest::KivClip(spec)));
        return path;
    }
    // Drives the tip the way the shell does: create it by CLSID, Load the file through
    // IPersistFile, ask for IQueryInfo, then GetInfoTip. Marker strings stand in for a missing
    // object or interface.
    static std::string Tip(const std::string& path)
    {
        IPersistFile* file = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_KivTip, nullptr, CLSCTX_INPROC_SERVER, IID_IPersistFile,
                                   reinterpret_cast<void**>(&file)),
                  S_OK);
        // Returning early keeps a failed creation from dereferencing a null pointer.
        if (!file) return "<no object>";
        const std::u16string wide = kivshell::ToWide(path);
        EXPECT_EQ(file->Load(wide.c_str(), STGM_READ), S_OK);
        IQueryInfo* info = nullptr;
        EXPECT_EQ(file->QueryInterface(IID_IQueryInfo, reinterpret_cast<void**>(&info)), S_OK);
        // IPersistFile is released before the tip is used; the IQueryInfo pointer holds its own
        // reference to the object.
        file->Release();
        if (!info) return "<no IQueryInfo>";
        LPWSTR tip = nullptr;
        EXPECT_EQ(info->GetInfoTip(0, &tip), S_OK);
        info->Release();
        // The tip was allocated with the COM task allocator, so it is converted first and only
        // then freed with CoTaskMemFree.
        const std::string text = kivshell::ToAnsi(tip);
        CoTaskMemFree(tip);
        return text;
    }
    // The column's text, or "<S_FALSE>".
    static std::string Column(const std::string& folder, const std::string& file)
    {
        // The column is driven the shell's way: Initialize with the folder, GetColumnInfo(0) to
        // learn the column's scid, then GetItemData for one file under that scid.
        IColumnProvider* column = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_KivColInfo, nullptr, CLSCTX_INPROC_SERVER, IID_IColumnProvider,
                                   reinterpret_cast<void**>(&column)),
                  S_OK);
        if (!column) return "<no object>";
        SHCOLUMNINIT init{};
        const std::u16string wideFolder = kivshell::ToWide(folder);
        // No terminator is copied; the zero-initialised struct supplies it, as long as the path is
        // shorter than wszFolder.
        std::copy(wideFolder.begin(), wideFolder.end(), init.wszFolder);
        EXPECT_EQ(column->Initialize(&init), S_OK);
        SHCOLUMNINFO info{};
        EXPECT_EQ(column->GetColumnInfo(0, &info), S_OK);
        SHCOLUMNDATA item{};
        const std::u16string wideFile = kivshell::ToWide(folder + "\\" + file);
        std::copy(wideFile.begin(), wideFile.end(), item.wszFile);
        // pwszExt points at the last dot inside wszFile, or at the terminating zero when there is
        // no dot. For "C:\clips\pal.kiv" the dot is at index 12, so pwszExt reads ".kiv".
        const size_t dot = wideFile.rfind(u'.');
        item.pwszExt = dot == std::u16string::npos ? item.wszFile + wideFile.size() : item.wszFile + dot;
        VARIANT value;
        // Initialising the VARIANT lets VariantClear below run on it whatever GetItemData left
        // there.
        VariantInit(&value);
        const HRESULT hr = column->GetItemData(&info.scid, &item, &value);
        column->Release();
        // S_FALSE means the provider declined the file; it is checked before the VT_BSTR
        // expectation so that a declined file is not reported as a wrong type.
        if (hr == S_FALSE) return "<S_FALSE>";
        EXPECT_EQ(hr, S_OK);
        EXPECT_EQ(value.vt, VT_BSTR);
        const std::string text = kivshell::ToAnsi(value.bstrVal);
        VariantClear(&value);
        return text;
    }
};

// Relies on the registration done in SetUpTestSuite, checks each key and value both servers write,
// then unregisters them and checks that everything is gone.
TEST_F(KivTipAndColumn, RegistrationWritesEveryKeyAndUnregistrationRemovesThem)
{
    const std::string module = "C:\\WINNT\\system32\\KivExt.dll";
    EXPECT_EQ(shelltest::RegistryText(HKEY_CLASSES_ROOT, kTipKey), "KivTip Class");
    EXPECT_EQ(shelltest::RegistryText(HKEY_CLASSES_ROOT, kTipKey + "\\InprocServer32"), module);
    EXPECT_EQ(shelltest::RegistryText(HKEY_CLASSES_ROOT, kTipKey + "\\InprocServer32", "ThreadingModel"), "Apartment");
    EXPECT_EQ(shelltest::RegistryText(HKEY_CLASSES_ROOT, kTipKey + "\\ProgID"), "KivExt.KivTip.1");
    EXPECT_EQ(shelltest::RegistryText(HKEY_CLASSES_ROOT, kTipKey + "\\VersionIndependentProgID"), "KivExt.KivTip");
    EXPECT_EQ(shelltest::RegistryText(HKEY_CLASSES_ROOT, "KivExt.KivTip\\CurVer"), "KivExt.KivTip.1");
    EXPECT_EQ(shelltest::RegistryText(HKEY_CLASSES_ROOT, "KivExt.KivTip.1\\CLSID"),
              "{112CE09D-1B63-4e42-9711-7F5AF31E6163}");
    EXPECT_EQ(shelltest::RegistryText(HKEY_CLASSES_ROOT, ".KIV\\ShellEx\\{00021500-0000-0000-C000-000000000046}"),
              "{112CE09D-1B63-4e42-9711-7F5AF31E6163}");
    EXPECT_EQ(shelltest::RegistryText(HKEY_LOCAL_MACHINE, kApproved, "{112CE09D-1B63-4e42-9711-7F5AF31E6163}"),
              "KIV Media File information");
    EXPECT_EQ(shelltest::RegistryText(HKEY_CLASSES_ROOT, kColKey + "\\InprocServer32"),
              "C:\\WINNT\\system32\\KivCol.dll");
    EXPECT_EQ(shelltest::RegistryText(HKEY_CLASSES_ROOT, kColKey + "\\ProgID"), "KivCol.KivColInfo.1");
    EXPECT_EQ(shelltest::RegistryText(HKEY_CLASSES_ROOT, "KivCol.KivColInfo\\CurVer"), "KivCol.KivColInfo.1");
    EXPECT_EQ(shelltest::RegistryText(HKEY_CLASSES_ROOT,
                                      "Folder\\Shellex\\ColumnHandlers\\{FE3DA6BA-D7D2-4119-85E6-F2A395812234}"),
              "KIV Media File Column Provider");
    EXPECT_EQ(shelltest::RegistryText(HKEY_LOCAL_MACHINE, kApproved, "{FE3DA6BA-D7D2-4119-85E6-F2A395812234}"),
              "KIV Media File Column Provider");

    ASSERT_EQ(shelltest::RunServerEntry("KivExt.dll", "DllUnregisterServer"), S_OK);
    ASSERT_EQ(shelltest::RunServerEntry("KivCol.dll", "DllUnregisterServer"), S_OK);
    // Every key that unregistration must delete completely; the key's name is streamed into the
    // message so a failure names the key left behind.
    for (const std::string& key : {kTipKey, kColKey, std::string("KivExt.KivTip"), std::string("KivExt.KivTip.1"),
                                   std::string("KivCol.KivColInfo"), std::string("KivCol.KivColInfo.1"),
                                   std::string(".KIV\\ShellEx\\{00021500-0000-0000-C000-000000000046}"),
                                   std::string("Folder\\Shellex\\ColumnHandlers\\{FE3DA6BA-D7D2-4119-85E6-F2A395812234}")})
        EXPECT_FALSE(shelltest::KeyExists(HKEY_CLASSES_ROOT, key)) << key;
    EXPECT_EQ(shelltest::RegistryText(HKEY_LOCAL_MACHINE, kApproved, "{112CE09D-1B63-4e42-9711-7F5AF31E6163}"),
              "<absent>");
    EXPECT_EQ(shelltest::RegistryText(HKEY_LOCAL_MACHINE, kApproved, "{FE3DA6BA-D7D2-4119-85E6-F2A395812234}"),
              "<absent>");
    // The shared parents stay.
    EXPECT_TRUE(shelltest::KeyExists(HKEY_CLASSES_ROOT, "Folder\\Shellex\\ColumnHandlers"));
    // With its keys gone, COM can no longer find the tip's class.
    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_KivTip, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
              REGDB_E_CLASSNOTREG);
    // Registers the servers again, since the test order may put other tests after this one.
    SetUpTestSuite();
}

TEST_F(KivTipAndColumn, APalMjpegClipOfOneFrameGivesItsFramesStandardFormatAndRate)
{
    ClipSpec pal;
    pal.height = 576;
    pal.rate = 25;
    pal.flags = 0;
    // 16 + 209715 = 209731 bytes. At 25 frames a second the 209715 frame bytes come to 5242875
    // bytes a second, which the tip shows as 5.0 MB/s.
    pal.dataBytes = 16 + 1048576 / 5;  // a fifth of a megabyte a frame
    EXPECT_EQ(Tip(Clip("pal.kiv", pal)), "1 frame\nPAL 25 fps\nMJPEG video 5.0 MB/s");
    EXPECT_EQ(Column("C:\\clips", "pal.kiv"), "PAL 25 fps");
}

TEST_F(KivTipAndColumn, StandardLinesAndRates)
{
    struct Case {
        const char* name;
        ClipSpec spec;
        const char* tip;
        const char* column;
    };
    ClipSpec ntscUncompressed;
    ntscUncompressed.kind = 1;
    ntscUncompressed.frames = 10;
    // For the uncompressed kind the expected tip has no MB/s figure after "Uncompressed video ".
    ntscUncompressed.dataBytes = 16 + 10 * 700000;
    ClipSpec size720x480;
    // Height 480 with flags 0 is expected to give the size "720x480" instead of a standard's name,
    // in both the tip and the column.
    size720x480.height = 480;
    size720x480.flags = 0;
    size720x480.frames = 2;
    ClipSpec ntss486;
    // With the progressive flag the expected tip says "NTSC" without a rate and adds a
    // "progressive scan" line.
    ntss486.flags = KIV_FORMAT_PROGRESSIVE;
    ntss486.frames = 4;
    ntss486.rate = 30;
    // 262144 bytes a frame at 30 frames a second is 7864320 bytes a second, shown as 7.5 MB/s.
    ntss486.dataBytes = 16 + 4 * 262144;
    ClipSpec keyed;
    keyed.frames = 2;
    keyed.key = true;
    keyed.keyKind = 1;
    // Half a megabyte a frame, which at about 30 frames a second the tip shows as 15.0 MB/s. The
    // key adds an alpha line after the video line.
    keyed.dataBytes = 16 + 2 * 524288;
    const Case cases[] = {
        {"uncompressed.kiv", ntscUncompressed, "10 frames\nNTSC 29.97 fps\nUncompressed video ", "NTSC 29.97 fps"},
        {"size.kiv", size720x480, "2 frames\n720x480\nMJPEG video ", "720x480"},
        {"progressive.kiv", ntss486, "4 frames\nNTSC\nprogressive scan\nMJPEG video 7.5 MB/s", "NTSC"},
        {"keyed.kiv", keyed, "2 frames\nNTSC 29.97 fps\nMJPEG video 15.0 MB/s\nUncompressed alpha ", "NTSC 29.97 fps"},
    };
    for (const Case& c : cases) {
        const std::string path = Clip(c.name, c.spec);
        EXPECT_EQ(Tip(path), c.tip) << c.name;
        EXPECT_EQ(Column("C:\\clips", c.name), c.column) << c.name;
    }
}

TEST_F(KivTipAndColumn, EveryCodingKindHasItsTipAndAlphaText)
{
    const char* const video[] = {
        "MJPEG video ", "Uncompressed video ", "MPEG video ", "29.97 fps\nSony HDCam 59.94i video ",
        "24 fps\nSony HDCam 23.98p video ", "25 fps\nSony HDCam 50i video ", "30 fps\nDVCProHD 30i video ",
        "29.97\nDVCProHD 30iX video ", "25 fps\nDVCProHD 25i video ", "30 fps\nDVCProHD 30p video ",
        "29.97 fps\nDVCProHD 30pX video ", "25 fps\nDVCProHD 25p video ", "24 fps\nDVCProHD 24p video ",
        "23.98 fps\nDVCProHD 24pX video ", "60 fps\nDVCProHD 60p video ", "59.95 fps\nDVCProHD 60pX video ",
        "??? video "};
    const char* const alpha[] = {
        "MJPEG", "Uncompressed", "MPEG", "Sony HDCam 59.94i", "Sony HDCam 23.98p", "Sony HDCam 50i",
        "DVCProHD 30i", "DVCProHD 30iX", "DVCProHD 25i", "DVCProHD 30p", "DVCProHD 30pX", "DVCProHD 25p",
        "DVCProHD 24p", "DVCProHD 24pX", "DVCProHD 60p", "DVCProHD 60pX", "???"};
    // Kinds 0 to 16 index both tables; each clip keys its alpha with the same kind as its video.
    for (uint32_t kind = 0; kind <= 16; ++kind) {
        ClipSpec spec;
        spec.kind = kind;
        spec.key = true;
        spec.keyKind = kind;
        spec.frames = 3;
        const std::string name = "kind" + std::to_string(kind) + ".kiv";
        // Only kinds 0 and 1 expect the standard line; for the other kinds the expected video text
        // carries its own rate.
        const std::string standard = kind <= 1 ? "NTSC 29.97 fps\n" : "";
        EXPECT_EQ(Tip(Clip(name.c_str(), spec)),
                  "3 frames\n" + standard + video[kind] + "\n" + alpha[kind] + " alpha ")
            << "kind " << kind;
    }
}

TEST_F(KivTipAndColumn, FilesThatAreNoClipsOrCannotBeReadSaySo)
{
    // Ten bytes of 'K' are too short to be a clip.
    EXPECT_TRUE(shelltest::WriteMachineFile("C:\\clips\\ten.kiv", shelltest::Bytes(10, 'K')));
    EXPECT_EQ(Tip("C:\\clips\\ten.kiv"), "Not a valid KIV Media File");
    // The column gives empty text, not S_FALSE, for a .kiv file it cannot describe.
    EXPECT_EQ(Column("C:\\clips", "ten.kiv"), "");
    ClipSpec wide;
    // A header size of 20 is rejected with its own message.
    wide.headerSize = 20;
    EXPECT_EQ(Tip(Clip("header20.kiv", wide)), "Invalid KIV file header");
    EXPECT_EQ(Column("C:\\clips", "header20.kiv"), "");
    // Held open by another with no sharing: this reader may not read it.
    const std::string locked = Clip("locked.kiv", ClipSpec{});
    // Share mode 0 keeps the tip's Load from opening the file while this handle is held; the
    // handle is closed only after both checks.
    HANDLE holder = CreateFileA(locked.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Tip(locked), "Unable to  read.");
    EXPECT_EQ(Column("C:\\clips", "locked.kiv"), "");
    CloseHandle(holder);
    // A missing file gives the same text as a locked one, double space included.
    EXPECT_EQ(Tip("C:\\clips\\missing.kiv"), "Unable to  read.");
}

TEST_F(KivTipAndColumn, DamagedChunkWalksStop)
{
    // A chunk size below a header's would move the walk backwards; a huge
    // chunk count with nothing behind it would keep it reading.
    shelltest::Bytes backwards = shelltest::KivClip(ClipSpec{});
    const uint64_t tiny = 8;
    // The 8 bytes at offset 16 are overwritten with 8.
    std::memcpy(&backwards[16], &tiny, 8);  // the fill format's size
    EXPECT_TRUE(shelltest::WriteMachineFile("C:\\clips\\backwards.kiv", backwards));
    // Nothing read: a cleared fill format.
    EXPECT_EQ(Tip("C:\\clips\\backwards.kiv"), "0 frames\n0x0\nMJPEG video ");
    shelltest::Bytes many = shelltest::KivClip(ClipSpec{});
    const uint32_t huge = 0xFFFFFFFF;
    // The 4 bytes at offset 8 are set to the largest count; the walk still stops at the file's
    // end, and the tip describes the one real frame.
    std::memcpy(&many[8], &huge, 4);
    EXPECT_TRUE(shelltest::WriteMachineFile("C:\\clips\\many.kiv", many));
    EXPECT_EQ(Tip("C:\\clips\\many.kiv"), "1 frame\nNTSC 29.97 fps\nMJPEG video ");
}

// Checks the column's self-description field by field, then which file names GetItemData accepts.
TEST_F(KivTipAndColumn, TheColumnDescribesItselfAndAnswersOnlyKivFiles)
{
    IColumnProvider* column = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_KivColInfo, nullptr, CLSCTX_INPROC_SERVER, IID_IColumnProvider,
                               reinterpret_cast<void**>(&column)),
              S_OK);
    SHCOLUMNINFO info{};
    ASSERT_EQ(column->GetColumnInfo(0, &info), S_OK);
    constexpr GUID format = {0xB62F5910, 0x6528, 0x11D1, {0x96, 0x11, 0x00, 0x00, 0xF8, 0x1E, 0x0D, 0x0D}};
    EXPECT_TRUE(info.scid.fmtid == format);
    EXPECT_EQ(info.scid.pid, 1u);
    EXPECT_EQ(info.vt, VT_LPSTR);
    EXPECT_EQ(info.fmt, DWORD(LVCFMT_LEFT));
    EXPECT_EQ(info.cChars, 16u);
    EXPECT_EQ(info.csFlags, DWORD(SHCOLSTATE_TYPE_STR));
    EXPECT_EQ(kivshell::ToAnsi(info.wszTitle), "Video Standard");
    EXPECT_EQ(kivshell::ToAnsi(info.wszDescription), "Indicates the video standard of KIV Media Files");
    // The provider has only column 0; any further index gets S_FALSE.
    EXPECT_EQ(column->GetColumnInfo(1, &info), S_FALSE);
    column->Release();
    Clip("other.kivx", ClipSpec{});
    // An extension longer than .kiv is declined, so the whole extension must match.
    EXPECT_EQ(Column("C:\\clips", "other.kivx"), "<S_FALSE>");
    Clip("UPPER.KIV", ClipSpec{});
    // An upper-case .KIV is accepted, so the extension match ignores case.
    EXPECT_EQ(Column("C:\\clips", "UPPER.KIV"), "NTSC 29.97 fps");
}

}  // namespace

// The converters' shell as the shell reaches it: OsqToZar and QlfToZar
// registered, their context menu found by file type through the shell
// stand-in, and the dialog converting the selection into a folder chosen
// in the folder browser, one file after another, with a status per row.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "converter_files.h"
#include "platform/user/script.h"
#include "shell/common/convert_shell.h"
#include "shell_servers.h"
#include "tests/lib/play/clip_fields.h"
#include "tests/platform/win32/w32_machine.h"
#include "tools/shell_standin.h"

namespace {

using convtest::Bytes;

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

uint32_t SizeOf(const std::string& path)
{
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 0;
    const DWORD size = GetFileSize(h, nullptr);
    CloseHandle(h);
    return size;
}

Bytes Otq(uint32_t frames)
{
    convtest::OtqSpec spec;
    const Bytes field = convtest::OtqField(clipfields::WideNumberedField(1));
    for (uint32_t f = 0; f < 2 * frames; ++f) spec.fields.push_back(field);
    return convtest::OtqFile(spec);
}

class ConvertMenu : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(shelltest::RunServerEntry("OsqToZar.dll", "DllRegisterServer"), S_OK);
        ASSERT_EQ(shelltest::RunServerEntry("QlfToZar.dll", "DllRegisterServer"), S_OK);
        CreateDirectoryA("C:\\src", nullptr);
    }
    void SetUp() override
    {
        folder_ = std::string("C:\\out") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        CreateDirectoryA(folder_.c_str(), nullptr);
    }
    void TearDown() override
    {
        user::script::ClearIdleSteps();
        user::script::AnswerMessageBoxes(0);
        for (const auto& box : user::script::TakeUnexpectedMessageBoxes())
            ADD_FAILURE() << "message box " << box.caption << ": " << box.text;
    }
    // Converts the files through the menu into the test's folder; the rows' statuses.
    std::vector<std::string> Convert(const std::vector<std::string>& files,
                                     std::function<void(HWND)> whileRunning = nullptr)
    {
        std::vector<std::string> statuses;
        user::script::SetIdleSteps(shellstandin::ConvertDialogSteps(folder_, &statuses, std::move(whileRunning)));
        const shellstandin::MenuResult menu = shellstandin::InvokeContextMenu(files);
        EXPECT_TRUE(menu.invoked) << menu.why;
        EXPECT_EQ(menu.items, std::vector<std::string>{"Convert to KIV media files"});
        return statuses;
    }
    std::string folder_;
};

TEST_F(ConvertMenu, RegistrationWritesTheTypesHandlersAndClassesAndUnregistrationRemovesThem)
{
    struct Key {
        const char* key;
        const char* value;
        const char* text;
    } const keys[] = {
        {".otq", "", "OTQFile"},
        {"OTQFile", "", "Ambrel Osq Video File"},
        {"OTQFile\\shellex\\ContextMenuHandlers", "", "OTQMenu"},
        {"OTQFile\\shellex\\ContextMenuHandlers\\OTQMenu", "", "{D3AE6B7B-606E-11D3-97C1-00E081102E92}"},
        {"OsqToZar.OsqZarConvert\\CurVer", "", "OsqToZar.OsqZarConvert.1"},
        {"CLSID\\{D3AE6B7B-606E-11D3-97C1-00E081102E92}\\InprocServer32", "ThreadingModel", "Apartment"},
        {"CLSID\\{D3AE6B7B-606E-11D3-97C1-00E081102E92}\\TypeLib", "", "{D3AE6B6E-606E-11D3-97C1-00E081102E92}"},
        {".qlk", "", "QLKFile"},
        {"QLFFile", "", "Corvanelo Video File"},
        {"QLKFile\\shellex\\ContextMenuHandlers\\QLKMenu", "", "{B4696305-80DB-11D3-9806-00E081102E92}"},
        {"CLSID\\{B4696305-80DB-11D3-9806-00E081102E92}\\ProgID", "", "QlrToZar.QlrZarConvert.1"},
    };
    for (const Key& k : keys) EXPECT_EQ(shelltest::RegistryText(HKEY_CLASSES_ROOT, k.key, k.value), k.text) << k.key;
    ASSERT_EQ(shelltest::RunServerEntry("OsqToZar.dll", "DllUnregisterServer"), S_OK);
    EXPECT_FALSE(shelltest::KeyExists(HKEY_CLASSES_ROOT, "OTQFile"));
    EXPECT_FALSE(shelltest::KeyExists(HKEY_CLASSES_ROOT, "CLSID\\{D3AE6B7B-606E-11D3-97C1-00E081102E92}"));
    EXPECT_TRUE(shelltest::KeyExists(HKEY_CLASSES_ROOT, "QLFFile")) << "the other server's keys stay";
    ASSERT_EQ(shelltest::RunServerEntry("OsqToZar.dll", "DllRegisterServer"), S_OK);
}

TEST_F(ConvertMenu, TheSelectionIsConvertedIntoTheChosenFolderOneFileAfterAnother)
{
    ASSERT_TRUE(shelltest::WriteMachineFile("C:\\src\\clip.v1.otq", Otq(2)));
    ASSERT_TRUE(shelltest::WriteMachineFile("C:\\src\\empty.otq", {}));
    Bytes notOtq = Otq(1);
    notOtq[80] = 2;  // version 2
    ASSERT_TRUE(shelltest::WriteMachineFile("C:\\src\\v2.otq", notOtq));
    const std::vector<std::string> statuses = Convert({"C:\\src\\clip.v1.otq", "C:\\src\\empty.otq", "C:\\src\\v2.otq"});
    EXPECT_EQ(statuses, (std::vector<std::string>{"Success", "Cancelled", "Not OTQ file"}));
    EXPECT_GT(SizeOf(folder_ + "\\clip.v1.kiv"), 4u * 512);
    EXPECT_FALSE(Exists(folder_ + "\\empty.kiv"));
    EXPECT_FALSE(Exists(folder_ + "\\v2.kiv")) << "a failed conversion leaves no file";
}

TEST_F(ConvertMenu, NoToTheOverwriteQuestionKeepsTheExistingFile)
{
    ASSERT_TRUE(shelltest::WriteMachineFile("C:\\src\\kept.otq", Otq(1)));
    ASSERT_TRUE(shelltest::WriteMachineFile(folder_ + "\\kept.kiv", Bytes(7, 0x5A)));
    user::script::AnswerMessageBoxes(IDNO);
    EXPECT_EQ(Convert({"C:\\src\\kept.otq"}), std::vector<std::string>{"Cancelled"});
    const auto boxes = user::script::TakeAnsweredMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, folder_ + "\\kept.kiv exists already. Do you want to overwrite it?");
    EXPECT_EQ(boxes[0].caption, "KIV Media Conversion");
    EXPECT_EQ(SizeOf(folder_ + "\\kept.kiv"), 7u);
}

TEST_F(ConvertMenu, AbortEndsTheCurrentFileDeletesItsOutputAndLeavesTheRest)
{
    ASSERT_TRUE(shelltest::WriteMachineFile("C:\\src\\long.otq", Otq(400)));
    ASSERT_TRUE(shelltest::WriteMachineFile("C:\\src\\next.otq", Otq(1)));
    std::string button;
    const std::vector<std::string> statuses = Convert({"C:\\src\\long.otq", "C:\\src\\next.otq"}, [&](HWND dialog) {
        button = user::script::Text(GetDlgItem(dialog, IDCANCEL));
        user::script::Click(GetDlgItem(dialog, IDCANCEL));
    });
    EXPECT_EQ(button, "Abort");
    EXPECT_EQ(statuses, (std::vector<std::string>{"Aborted", ""}));
    EXPECT_FALSE(Exists(folder_ + "\\long.kiv"));
    EXPECT_FALSE(Exists(folder_ + "\\next.kiv"));
}

TEST_F(ConvertMenu, ASourceLargerThanTheFreeSpaceAsksFirst)
{
    ASSERT_TRUE(shelltest::WriteMachineFile("C:\\src\\big.otq", Bytes(1000, 1)));
    const char* paths[] = {"C:\\src\\big.otq"};
    HGLOBAL drop = MakeDropFilesA(paths, 1);
    std::vector<std::string> statuses;
    user::script::SetIdleSteps(shellstandin::ConvertDialogSteps(folder_, &statuses));
    user::script::AnswerMessageBoxes(IDNO);
    const ConverterKind kind{"OTQ", "KIV Media Conversion", false, [](const char*, HANDLE, KivConvertProgress*) {
                                 return 0;
                             }};
    HINSTANCE self = GetModuleHandleA(nullptr);
    RegisterConvertDialog(self);
    RunConvertDialog(self, nullptr, reinterpret_cast<HDROP>(drop), kind, [](const std::string&, uint64_t* free) {
        *free = 1000;
        return true;
    });
    GlobalFree(drop);
    EXPECT_EQ(ConvertSpaceNeeded(1000), 1100u);
    const auto boxes = user::script::TakeAnsweredMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "You are running out of disk space. Do you want to continue?");
    EXPECT_EQ(statuses, std::vector<std::string>{"Cancelled"});
}

TEST(ConvertShell, TheOutputPathDropsTheLastExtensionAndMustFit)
{
    EXPECT_EQ(ConvertOutputPath("C:\\out\\", "C:\\src\\clip.v1.otq"), "C:\\out\\clip.v1.kiv");
    EXPECT_EQ(ConvertOutputPath("C:\\out\\", "D:/a/still"), "C:\\out\\still.kiv");
    const std::string deep = "C:\\" + std::string(250, 'f') + "\\";
    EXPECT_EQ(ConvertOutputPath(deep, "C:\\src\\clip.otq"), "") << "too long for 260 characters: Cancelled";
    const ConverterKind qlf{"QLF", "QlrToZar", true, nullptr};
    EXPECT_EQ(ConvertResultText(qlf, 2), "Failed to read QLF file");
    EXPECT_EQ(ConvertResultText(qlf, 10), "Not QLF file");
    EXPECT_EQ(ConvertResultText(qlf, 8), "Aborted");
}

}  // namespace

// The converters' shell as the shell reaches it: OsqToZar and QlfToZar
// registered, their context menu found by file type through the shell
// stand-in, and the dialog converting the selection into a folder chosen
// in the folder browser, one file after another, with a status per row.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "amx_files.h"
#include "converter_files.h"
#include "platform/user/commctrl.h"
#include "platform/user/script.h"
#include "platform/win32/test_hooks.h"
#include "shell/AmvToZar/amx_board_api.h"
#include "shell/common/convert_shell.h"
#include "shell_servers.h"
#include "tests/lib/play/clip_fields.h"
#include "tests/platform/win32/w32_machine.h"
#include "tools/shell_standin.h"

namespace {

using convtest::Bytes;

// A path exists when its attributes can be read.
bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Returns 0 both for an empty file and for one that cannot be opened.
uint32_t SizeOf(const std::string& path)
{
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 0;
    const DWORD size = GetFileSize(h, nullptr);
    CloseHandle(h);
    return size;
}

// Builds an OTQ clip of 2 * frames copies of the same numbered field.
Bytes Otq(uint32_t frames)
{
    convtest::OtqSpec spec;
    const Bytes field = convtest::OtqField(clipfields::WideNumberedField(1));
    for (uint32_t f = 0; f < 2 * frames; ++f) spec.fields.push_back(field);
    return convtest::OtqFile(spec);
}

// A one-frame Amx clip of flat fields (luma 40 and 70).
Bytes Amx(uint32_t kind = 2)
{
    amxtest::AmxSpec spec;
    spec.kind = kind;
    for (int n = 0; n < 2; ++n)
        spec.fields.push_back(amxtest::AmxField([n](int c, int, int) { return c ? 128.0 : 40.0 + 30 * n; }, false, 3));
    return amxtest::AmxFile(spec);
}

// Returns 0xFFFFFFFF when the key under HKCU\Software\KIV\AmvToZar cannot be opened.
DWORD StoredSetting(const char* key, const char* name)
{
    HKEY h = nullptr;
    DWORD value = 0xFFFFFFFF, size = sizeof value;
    const std::string path = std::string("Software\\KIV\\AmvToZar\\") + key;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return value;
    RegQueryValueExA(h, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(h);
    return value;
}

// Creates the key if needed and writes the value as a REG_DWORD, as the dialog stores its
// settings.
void StoreSetting(const char* key, const char* name, DWORD value)
{
    HKEY h = nullptr;
    const std::string path = std::string("Software\\KIV\\AmvToZar\\") + key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(h);
}

// The data rate's spin control stepped by 'delta' hundredths.
void Spin(HWND dialog, int delta)
{
    // Sends the dialog a UDN_DELTAPOS notification from control 204, as if the up-down control had
    // moved. The rate text in 202 then changes, from 2.50 to 2.60 for a delta of 10.
    NMUPDOWN step{};
    step.hdr.hwndFrom = GetDlgItem(dialog, 204);
    step.hdr.idFrom = 204;
    step.hdr.code = UDN_DELTAPOS;
    step.iDelta = delta;
    SendMessageA(dialog, WM_NOTIFY, 204, reinterpret_cast<LPARAM>(&step));
}

class ConvertMenu : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(shelltest::RunServerEntry("OsqToZar.dll", "DllRegisterServer"), S_OK);
        ASSERT_EQ(shelltest::RunServerEntry("QlfToZar.dll", "DllRegisterServer"), S_OK);
        ASSERT_EQ(shelltest::RunServerEntry("AmvToZar.dll", "DllRegisterServer"), S_OK);
        CreateDirectoryA("C:\\src", nullptr);
    }
    void SetUp() override
    {
        // Each test's output folder is named after the test, so outputs and overwrite questions
        // never cross between tests.
        folder_ = std::string("C:\\out") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        CreateDirectoryA(folder_.c_str(), nullptr);
    }
    void TearDown() override
    {
        // Clears the scripted steps and answers. Any message box that came up without a scripted
        // answer fails the test.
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
        // The steps run inside InvokeContextMenu and fill statuses there, so the vector holds the
        // rows' texts only once the call returns.
        user::script::SetIdleSteps(shellstandin::ConvertDialogSteps(folder_, &statuses, std::move(whileRunning)));
        const shellstandin::MenuResult menu = shellstandin::InvokeContextMenu(files);
        EXPECT_TRUE(menu.invoked) << menu.why;
        // Exactly one menu item is expected for every selection these tests make.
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
        {".amx", "", "AMXFile"},
        {"AMXFile", "", "Ambrel AMV Video File"},
        {"AMXFile\\shellex\\ContextMenuHandlers\\AMXMenu", "", "{D1A6AB03-60C4-11D3-97C2-00E081102E92}"},
        {".amj", "", "AMJFile"},
        {"AMJFile", "", "Ambrel AMV Still File"},
        {"AMJFile\\shellex\\ContextMenuHandlers", "", "AMJMenu"},
        {"AmvToZar.AmvZarConvert\\CurVer", "", "AmvToZar.AmvZarConvert.1"},
        {"CLSID\\{D1A6AB03-60C4-11D3-97C2-00E081102E92}\\VersionIndependentProgID", "", "AmvToZar.AmvZarConvert"},
        {"CLSID\\{D1A6AB03-60C4-11D3-97C2-00E081102E92}\\InprocServer32", "ThreadingModel", "Apartment"},
    };
    // An empty value name reads the key's default value.
    for (const Key& k : keys) EXPECT_EQ(shelltest::RegistryText(HKEY_CLASSES_ROOT, k.key, k.value), k.text) << k.key;
    // Unregistering one server removes its own keys and leaves the others'.
    ASSERT_EQ(shelltest::RunServerEntry("OsqToZar.dll", "DllUnregisterServer"), S_OK);
    EXPECT_FALSE(shelltest::KeyExists(HKEY_CLASSES_ROOT, "OTQFile"));
    EXPECT_FALSE(shelltest::KeyExists(HKEY_CLASSES_ROOT, "CLSID\\{D3AE6B7B-606E-11D3-97C1-00E081102E92}"));
    EXPECT_TRUE(shelltest::KeyExists(HKEY_CLASSES_ROOT, "QLFFile")) << "the other server's keys stay";
    // Registered again so later tests in the suite still find the OTQ handler.
    ASSERT_EQ(shelltest::RunServerEntry("OsqToZar.dll", "DllRegisterServer"), S_OK);
}

TEST_F(ConvertMenu, TheSelectionIsConvertedIntoTheChosenFolderOneFileAfterAnother)
{
    ASSERT_TRUE(shelltest::WriteMachineFile("C:\\src\\clip.v1.otq", Otq(2)));
    ASSERT_TRUE(shelltest::WriteMachineFile("C:\\src\\empty.otq", {}));
    // Setting byte 80 to 2 marks the file as version 2, which the converter rejects as "Not OTQ
    // file".
    Bytes notOtq = Otq(1);
    notOtq[80] = 2;  // version 2
    ASSERT_TRUE(shelltest::WriteMachineFile("C:\\src\\v2.otq", notOtq));
    const std::vector<std::string> statuses = Convert({"C:\\src\\clip.v1.otq", "C:\\src\\empty.otq", "C:\\src\\v2.otq"});
    // An empty source comes back Cancelled, and neither it nor the rejected file leaves an output.
    EXPECT_EQ(statuses, (std::vector<std::string>{"Success", "Cancelled", "Not OTQ file"}));
    EXPECT_GT(SizeOf(folder_ + "\\clip.v1.kiv"), 4u * 512);
    EXPECT_FALSE(Exists(folder_ + "\\empty.kiv"));
    EXPECT_FALSE(Exists(folder_ + "\\v2.kiv")) << "a failed conversion leaves no file";
}

TEST_F(ConvertMenu, NoToTheOverwriteQuestionKeepsTheExistingFile)
{
    ASSERT_TRUE(shelltest::WriteMachineFile("C:\\src\\kept.otq", Otq(1)));
    ASSERT_TRUE(shelltest::WriteMachineFile(folder_ + "\\kept.kiv", Bytes(7, 0x5A)));
    // IDNO answers the overwrite question. The row is Cancelled and the 7-byte file is left as it
    // was.
    user::script::AnswerMessageBoxes(IDNO);
    EXPECT_EQ(Convert({"C:\\src\\kept.otq"}), std::vector<std::string>{"Cancelled"});
    const auto boxes = user::script::TakeAnsweredMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, folder_ + "\\kept.kiv exists already. Do you want to overwrite it?");
    EXPECT_EQ(boxes[0].caption, "KIV Media Conversion");
    EXPECT_EQ(SizeOf(folder_ + "\\kept.kiv"), 7u);
}

// Holds the first file read of any thread but the one that made it (the
// dialog's) until the test opens the gate: the conversion's worker waits
// there, its file begun.
class HeldFirstRead : public w32::testhooks::FileReadWatcher {
public:
    // Manual-reset events, both unsignalled. The watcher is installed on construction, and the
    // constructing thread becomes the owner whose reads are never held.
    HeldFirstRead()
        : owner_(GetCurrentThreadId()), arrived_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
          gate_(CreateEventA(nullptr, TRUE, FALSE, nullptr))
    {
        w32::testhooks::WatchFileReads(this);
    }
    ~HeldFirstRead() override
    {
        // The watcher is removed before the gate is opened, so no new read can be held. A worker
        // still waiting is released before the handles close.
        w32::testhooks::WatchFileReads(nullptr);
        SetEvent(gate_);
        CloseHandle(arrived_);
        CloseHandle(gate_);
    }
    void Issuing(HANDLE, const OVERLAPPED*, DWORD) override
    {
        // exchange returns the old value, so only the first read on another thread passes this
        // test. Every later read, and every read on the owner's thread, goes straight through.
        if (GetCurrentThreadId() == owner_ || held_.exchange(true)) return;
        SetEvent(arrived_);
        WaitForSingleObject(gate_, INFINITE);
    }
    // Machine time: a worker that never reads lets the minute pass at once.
    bool WaitUntilHeld() { return WaitForSingleObject(arrived_, 60000) == WAIT_OBJECT_0; }
    // Lets the held read, and every read after it, go on.
    void Open() { SetEvent(gate_); }

private:
    const DWORD owner_;
    const HANDLE arrived_, gate_;
    std::atomic<bool> held_{false};
};

TEST_F(ConvertMenu, AbortEndsTheCurrentFileDeletesItsOutputAndLeavesTheRest)
{
    ASSERT_TRUE(shelltest::WriteMachineFile("C:\\src\\long.otq", Otq(2)));
    ASSERT_TRUE(shelltest::WriteMachineFile("C:\\src\\next.otq", Otq(1)));
    std::string button;
    bool held = false;
    // Constructed on the test's thread before Convert, so that thread's reads are never held.
    HeldFirstRead read;
    // Abort while the first file's worker is held at its first read.
    const std::vector<std::string> statuses = Convert({"C:\\src\\long.otq", "C:\\src\\next.otq"}, [&](HWND dialog) {
        held = read.WaitUntilHeld();
        button = user::script::Text(GetDlgItem(dialog, IDCANCEL));
        user::script::Click(GetDlgItem(dialog, IDCANCEL));
        read.Open();
    });
    EXPECT_TRUE(held);
    EXPECT_EQ(button, "Abort");
    EXPECT_EQ(statuses, (std::vector<std::string>{"Aborted", ""}));
    EXPECT_FALSE(Exists(folder_ + "\\long.kiv"));
    EXPECT_FALSE(Exists(folder_ + "\\next.kiv"));
}

TEST_F(ConvertMenu, ASourceLargerThanTheFreeSpaceAsksFirst)
{
    // The 1000-byte source equals the free space reported below. ConvertSpaceNeeded(1000) is 1100,
    // which exceeds it, so the dialog asks first.
    ASSERT_TRUE(shelltest::WriteMachineFile("C:\\src\\big.otq", Bytes(1000, 1)));
    const char* paths[] = {"C:\\src\\big.otq"};
    // The drop list is freed after the dialog returns.
    HGLOBAL drop = MakeDropFilesA(paths, 1);
    std::vector<std::string> statuses;
    user::script::SetIdleSteps(shellstandin::ConvertDialogSteps(folder_, &statuses));
    // IDNO to the disk-space question leaves the row Cancelled.
    user::script::AnswerMessageBoxes(IDNO);
    const ConverterKind kind{"OTQ", "KIV Media Conversion", false, [](const char*, HANDLE, KivConvertProgress*) {
                                 return 0;
                             }};
    HINSTANCE self = GetModuleHandleA(nullptr);
    RegisterConvertDialog(self);
    // The callback reports 1000 free bytes and returns true, so the space check runs without the
    // real drive.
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

TEST_F(ConvertMenu, AmxFilesConvertAtTheStoredDataRateAndTheDialogKeepsItsSettings)
{
    // Settings are stored in hundredths and in raw units. The thresholds are outside their ranges
    // to show the dialog clamps them and writes the clamped values back.
    StoreSetting("Convert", "DataRate", 250);
    StoreSetting("Convert", "NtscSetup", 0);
    StoreSetting("Compression", "UpperThreshold", 5);     // clamped to 10
    StoreSetting("Compression", "LowerThreshold", 200);   // clamped to 100
    ASSERT_TRUE(shelltest::WriteMachineFile("C:\\src\\one.amx", Amx()));
    ASSERT_TRUE(shelltest::WriteMachineFile("C:\\src\\three.amx", Amx(3)));
    std::string rate, stepped, setup;
    bool hardwareEnabled = true;
    std::vector<std::string> statuses;
    std::vector<std::function<void(HWND)>> steps = shellstandin::ConvertDialogSteps(folder_, &statuses);
    // Inserted first, so it runs before the folder steps. It reads the rate, spins up by 10 and
    // back down, so DataRate is 250 again when stored.
    steps.insert(steps.begin(), [&](HWND dialog) {
        rate = user::script::Text(GetDlgItem(dialog, 202));
        Spin(dialog, 10);
        stepped = user::script::Text(GetDlgItem(dialog, 202));
        setup = user::script::Text(GetDlgItem(dialog, 208));
        hardwareEnabled = IsWindowEnabled(GetDlgItem(dialog, 214));
        Spin(dialog, -10);
    });
    user::script::SetIdleSteps(std::move(steps));
    const shellstandin::MenuResult menu = shellstandin::InvokeContextMenu({"C:\\src\\one.amx", "C:\\src\\three.amx"});
    ASSERT_TRUE(menu.invoked) << menu.why;
    EXPECT_EQ(rate, "2.50");
    EXPECT_EQ(stepped, "2.60");
    EXPECT_EQ(setup, "0 IRE (no setup)");
    EXPECT_FALSE(hardwareEnabled) << "no board here: the software path";
    // The kind-3 file is refused as "Non-video file" and leaves no output.
    EXPECT_EQ(statuses, (std::vector<std::string>{"Success", "Non-video file"}));
    const uint32_t size = SizeOf(folder_ + "\\one.kiv");
    EXPECT_GT(size, 360u + 512 + 2 * 512);
    EXPECT_FALSE(Exists(folder_ + "\\three.kiv"));
    EXPECT_EQ(StoredSetting("Convert", "DataRate"), 250u);
    EXPECT_EQ(StoredSetting("Convert", "NtscSetup"), 0u);
    EXPECT_EQ(StoredSetting("Compression", "UpperThreshold"), 10u);
    EXPECT_EQ(StoredSetting("Compression", "LowerThreshold"), 100u);
}

TEST_F(ConvertMenu, AnAmxDataRateOutsideOneToFifteenStartsNothing)
{
    ASSERT_TRUE(shelltest::WriteMachineFile("C:\\src\\rate.amx", Amx()));
    // Both 0.50 and 16.00 lie outside 1 to 15. Start (201) only shows "Invalid data rate", and the
    // row's status column (subitem 1) stays empty.
    for (const char* rate : {"0.50", "16.00"}) {
        SCOPED_TRACE(rate);
        std::string status = "<unread>";
        user::script::AnswerMessageBoxes(IDOK);
        user::script::SetIdleSteps({
            [rate](HWND dialog) {
                SetDlgItemTextA(dialog, 202, rate);
                user::script::Click(GetDlgItem(dialog, 201));
            },
            [&](HWND dialog) {
                char text[64] = {};
                LVITEMA item{};
                item.iSubItem = 1;
                item.pszText = text;
                item.cchTextMax = sizeof text;
                SendDlgItemMessageA(dialog, IDC_CONVERT_LIST, LVM_GETITEMTEXTA, 0, reinterpret_cast<LPARAM>(&item));
                status = text;
                // Leaving 5.00 in the field before Cancel is why DataRate reads 500 after the
                // loop.
                SetDlgItemTextA(dialog, 202, "5.00");
                user::script::Click(GetDlgItem(dialog, IDCANCEL));
            },
        });
        ASSERT_TRUE(shellstandin::InvokeContextMenu({"C:\\src\\rate.amx"}).invoked);
        const auto boxes = user::script::TakeAnsweredMessageBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, "Invalid data rate");
        EXPECT_EQ(boxes[0].caption, "KIV Media Conversion");
        EXPECT_EQ(status, "") << "no browser, no row started";
        EXPECT_FALSE(Exists(folder_ + "\\rate.kiv"));
    }
    EXPECT_EQ(StoredSetting("Convert", "DataRate"), 500u);
}

TEST(AmxBoardApi, TheBindingTakesAllTwoHundredAndTwoExportsOrNone)
{
    ::setenv("ZAR_DLL_PATH", SHELL_SERVER_DIR, 1);
    HMODULE library = LoadLibraryA("ZARDLL.DLL");
    ASSERT_NE(library, nullptr) << GetLastError();
    // Each name in kBoardApiNames is first checked as a direct export, then through BindBoardApi,
    // with names 0 to 201 at the ends of the table.
    for (const char* name : amx::kBoardApiNames) EXPECT_NE(GetProcAddress(library, name), nullptr) << name;
    FreeLibrary(library);
    amx::BoardApi api;
    ASSERT_TRUE(amx::BindBoardApi("ZARDLL.DLL", &api));
    for (size_t i = 0; i < amx::kBoardApiCount; ++i) EXPECT_NE(api.entries[i], nullptr) << amx::kBoardApiNames[i];
    EXPECT_EQ(std::string(amx::kBoardApiNames[0]), "ZarIoGetFramestore");
    EXPECT_EQ(std::string(amx::kBoardApiNames[201]), "ZarDcOpen");
    EXPECT_NE(api.DcOpen, nullptr);
    EXPECT_NE(api.PlyImport, nullptr);
    amx::UnbindBoardApi(&api);
    EXPECT_FALSE(api.Bound());
    // A library without the board's exports, and none at all.
    EXPECT_FALSE(amx::BindBoardApi("QlfToZar.dll", &api));
    EXPECT_FALSE(api.Bound());
    EXPECT_EQ(GetModuleHandleA("QlfToZar.dll"), nullptr) << "freed again";
    EXPECT_FALSE(amx::BindBoardApi("NOSUCH.DLL", &api));
    EXPECT_EQ(amx::OpenConverterBoard(api), nullptr);
}

TEST(ConvertShell, TheOutputPathDropsTheLastExtensionAndMustFit)
{
    EXPECT_EQ(ConvertOutputPath("C:\\out\\", "C:\\src\\clip.v1.otq"), "C:\\out\\clip.v1.kiv");
    EXPECT_EQ(ConvertOutputPath("C:\\out\\", "D:/a/still"), "C:\\out\\still.kiv");
    const std::string deep = "C:\\" + std::string(250, 'f') + "\\";
    // "C:\" + 250 characters + "\" + "clip.kiv" is 262 characters, over the 260 limit, so the path
    // comes back empty.
    EXPECT_EQ(ConvertOutputPath(deep, "C:\\src\\clip.otq"), "") << "too long for 260 characters: Cancelled";
    const ConverterKind qlf{"QLF", "QlrToZar", true, nullptr};
    // Result codes 2, 10 and 8 become the texts shown in a row's status, two of them naming the
    // kind.
    EXPECT_EQ(ConvertResultText(qlf, 2), "Failed to read QLF file");
    EXPECT_EQ(ConvertResultText(qlf, 10), "Not QLF file");
    EXPECT_EQ(ConvertResultText(qlf, 8), "Aborted");
}

}  // namespace

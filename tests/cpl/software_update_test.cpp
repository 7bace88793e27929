// The software update: binding the Internet library by name, the version
// decision and the list, the download's figures, and the whole road against
// an anonymous FTP server on loopback (Debian's pyftpdlib): the description
// viewed, the installer run or saved, and the server's failures, a cut
// transfer and an abort in the middle of a throttled one.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cpl/applet_strings.h"
#include "cpl/update/ftp_client.h"
#include "cpl/update/software_update_dlg.h"
#include "cpl/update/update_progress_dlg.h"
#include "cpl/update/wininet_lib.h"
#include "platform/user/commctrl.h"
#include "platform/user/commdlg.h"
#include "tests/platform/user/ui_test.h"
#include "tests/platform/wininet/ftp_server.h"

using ftptest::FtpServer;
namespace script = user::script;

namespace {

// Every call gives the same handle value, so the resources registered in SetUp and the server name
// set by UseServer belong to one module.
HINSTANCE Module() { return reinterpret_cast<HINSTANCE>(0x610000); }

// "temp" picks GetTempPathA's folder and any other word picks the Windows directory. The buffer
// starts zeroed, so a failed call returns an empty string. GetTempPathA ends its path with a
// backslash, which is why callers append file names directly.
std::string MachineFolder(const char* which)
{
    char folder[MAX_PATH] = {};
    if (std::strcmp(which, "temp") == 0)
        GetTempPathA(sizeof folder, folder);
    else
        GetWindowsDirectoryA(folder, sizeof folder);
    return folder;
}

void WriteMachineFile(const std::string& path, const std::string& bytes)
{
    // CREATE_ALWAYS truncates an existing file, so each call leaves exactly the given bytes; the
    // count written is not checked.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // ASSERT_NE returns from this helper only; the calling test goes on after the failure is
    // recorded.
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
    DWORD written = 0;
    WriteFile(file, bytes.data(), DWORD(bytes.size()), &written, nullptr);
    CloseHandle(file);
}

std::string ReadMachineFile(const std::string& path)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    // The "<missing>" marker lets tests compare a file that cannot be opened in the same EXPECT_EQ
    // as its contents.
    if (file == INVALID_HANDLE_VALUE) return "<missing>";
    std::string bytes;
    char buffer[8192];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0) bytes.append(buffer, read);
    CloseHandle(file);
    return bytes;
}

// What the shell was asked to open: "verb|file|parameters|folder|show" each.
std::vector<std::string> ShellOpened()
{
    std::vector<std::string> records;
    HKEY key = nullptr;
    // With no ShellExecute key the list is empty, which callers read as nothing opened.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\Machine\\ShellExecute", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return records;
    // Values are named "0", "1", ... and read in order; the first missing index ends the list.
    for (int i = 0;; ++i) {
        char value[600] = {};
        DWORD size = sizeof value, type = 0;
        if (RegQueryValueExA(key, std::to_string(i).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(value), &size) !=
            ERROR_SUCCESS)
            break;
        records.push_back(value);
    }
    RegCloseKey(key);
    return records;
}

// The files to be deleted at the next restart (their paths, as the list
// holds them), in lower case.
std::string PendingDeletions()
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\Session Manager", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return "";
    // The value is a list of UTF-16 strings; 8192 zeroed units give RegQueryValueExW its room, and
    // size is passed in bytes.
    std::vector<char16_t> list(8192);
    DWORD size = DWORD(list.size() * 2), type = 0;
    RegQueryValueExW(key, u"PendingFileRenameOperations", nullptr, &type, reinterpret_cast<BYTE*>(list.data()), &size);
    RegCloseKey(key);
    std::string text;
    // Each unit is narrowed to a char and lowered. Zero units, which end each path in the list,
    // become '|', so all the paths can be searched as one string.
    for (size_t i = 0; i < size / 2; ++i) text += list[i] ? char(std::tolower(char(list[i]))) : '|';
    return text;
}

// The names in the machine's temporary folder.
std::vector<std::string> TemporaryFiles()
{
    std::vector<std::string> names;
    WIN32_FIND_DATAA found{};
    HANDLE find = FindFirstFileA((MachineFolder("temp") + "*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        // Only files are kept, and the names are sorted, so two snapshots taken around a run
        // compare equal unless a file was added or removed.
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(found.cFileName);
    } while (FindNextFileA(find, &found));
    FindClose(find);
    std::sort(names.begin(), names.end());
    return names;
}

std::string Lower(std::string s)
{
    // The cast to unsigned char keeps bytes above 0x7F from reaching tolower as negative values.
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Bytes(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    // The fill is deterministic, and the seed makes installers differ between tests. The (i >> 8)
    // term breaks the 256-byte period of i*131. With seed 3, byte 0 is 21 and byte 256 is (33536 +
    // 21 + 1) & 0xFF = 22, not 21 again.
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    return s;
}

std::string TitleOf(HWND hwnd)
{
    char text[128] = {};
    // At most 127 characters are kept, which is enough for the dialog titles compared in Step.
    GetWindowTextA(hwnd, text, sizeof text);
    return text;
}

std::vector<std::vector<std::string>> ListRows(HWND list)
{
    std::vector<std::vector<std::string>> rows;
    const int count = int(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0));
    for (int r = 0; r < count; ++r) {
        std::vector<std::string> row;
        // Three sub-items are read for each row (file name, installed version, new version), each
        // into its own zeroed 128-byte buffer.
        for (int c = 0; c < 3; ++c) {
            char text[128] = {};
            LVITEMA item{};
            item.iSubItem = c;
            item.pszText = text;
            item.cchTextMax = sizeof text;
            SendMessageA(list, LVM_GETITEMTEXTA, WPARAM(r), reinterpret_cast<LPARAM>(&item));
            row.push_back(text);
        }
        rows.push_back(row);
    }
    return rows;
}

void Press(HWND dialog, int id)
{
    // The click is posted rather than sent, so the modal loop handles it after Step returns
    // instead of inside it.
    PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

// Works the update's dialogs from inside their modal loops as a user
// would: each time a loop is idle it looks at the dialog on top and does
// what the plan says for it, then stays armed for the next idle.
struct Road {
    // Commands pressed on the Software Update dialog, one a visit.
    std::vector<int> updateCommands;
    bool run = true;             // "File Download": run, else save
    std::string savePath;        // the name typed into "Save As"
    std::vector<int> questions;  // answers to "Do you want to abort...?", in order
    // Called while the download dialog is on top; true when it acted.
    std::function<bool(HWND)> onDownload;
    // When true, the road takes the update, check and download snapshots and opens the details
    // view.
    bool pictures = false;

    std::vector<std::string> boxes;  // every message box's text
    // The rows of the update list as seen on the first visit to the Software Update dialog.
    std::vector<std::vector<std::string>> listRows;
    int updateVisits = 0;
    // Set once CheckForSoftwareUpdate has returned, so idle calls that come later do nothing.
    bool finished = false;

    void Arm()
    {
        // This replaces the idle steps with the single call to Step; Step re-arms first on each
        // visit, which keeps the plan active for every later idle.
        script::SetIdleSteps({[this](HWND modal) { Step(modal); }});
    }

    // Checks run in a fixed order: message boxes first, then the update list, the check status,
    // "File Download", "Save As" and the download dialog. A dialog matching none of them only
    // sleeps.
    void Step(HWND modal)
    {
        if (finished) return;
        Arm();
        const std::string title = TitleOf(modal);
        // A window with control 0xFFFF is treated as a message box; its text is recorded before it
        // is answered.
        if (HWND text = GetDlgItem(modal, 0xFFFF)) {
            const std::string body = script::Text(text);
            boxes.push_back(body);
            int answer = IDOK;
            if (body == "Do you want to abort the download?") {
                // The abort answers are used in order. Once they run out the answer is IDNO, so an
                // unplanned abort question keeps the download going.
                answer = questions.empty() ? IDNO : questions.front();
                if (!questions.empty()) questions.erase(questions.begin());
            }
            Press(modal, answer);
            return;
        }
        if (title == "Software Update" && GetDlgItem(modal, kUpdateList)) return Update(modal);
        // The Software Update dialog without the list is the checking stage. It is pictured once,
        // and only after its status text has appeared.
        if (title == "Software Update" && pictures && !pictured167 && script::Text(GetDlgItem(modal, kUpdateStatus)) != "") {
            pictured167 = !user::Snapshot(modal, "update-check-167").empty();
        }
        if (title == "File Download") {
            CheckDlgButton(modal, kRunInstaller, run ? BST_CHECKED : BST_UNCHECKED);
            CheckDlgButton(modal, kSaveInstaller, run ? BST_UNCHECKED : BST_CHECKED);
            return Press(modal, IDOK);
        }
        if (title == "Save As") {
            SetDlgItemTextA(modal, kFileDialogName, savePath.c_str());
            return Press(modal, IDOK);
        }
        if (title == "Download New Update") {
            if (pictures && !pictured136 && script::Text(GetDlgItem(modal, kDownloadCaption)) == "Downloading")
                pictured136 = !user::Snapshot(modal, "download-136").empty();
            if (onDownload && onDownload(modal)) return;
        }
        // Without this sleep an idle dialog would spin without the machine's clock advancing, so
        // throttled transfers would never progress.
        Sleep(1);  // nothing to do: let the machine's time move
    }

    void Update(HWND modal)
    {
        // Only the first visit reads the rows and takes pictures. Details is sent rather than
        // posted, so the second snapshot shows the details view.
        if (updateVisits++ == 0) {
            listRows = ListRows(GetDlgItem(modal, kUpdateList));
            if (pictures) {
                user::Snapshot(modal, "software-update-135");
                SendMessageA(modal, WM_COMMAND, MAKEWPARAM(kUpdateDetails, BN_CLICKED), 0);
                user::Snapshot(modal, "software-update-135-details");
            }
        }
        // When the planned commands are used up, Cancel ends the dialog, so every road finishes.
        if (updateCommands.empty()) return Press(modal, IDCANCEL);
        const int command = updateCommands.front();
        updateCommands.erase(updateCommands.begin());
        Press(modal, command);
    }

    // Runs the Info page's command to its end.
    void Check()
    {
        // Arming before the call gives the first modal loop a step. Clearing afterwards keeps this
        // road's callbacks out of later cases and tests.
        Arm();
        CheckForSoftwareUpdate();
        finished = true;
        script::ClearIdleSteps();
    }

    // Each flag is set only when Snapshot returned a non-empty result, and it stops the picture
    // being taken again.
    bool pictured167 = false;
    bool pictured136 = false;
};

class SoftwareUpdate : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegisterAppletResources(Module());
        ::setenv("ZAR_DLL_PATH", WININET_LIBRARY_DIR, 1);
        // Freeing first makes every test start with the library unbound, whatever the last test
        // left behind.
        WinInet().Free();
    }
    void TearDown() override
    {
        WinInet().Free();
        script::ClearIdleSteps();
    }
    // Names the server in the update's host string.
    static void UseServer(const std::string& name) { RegisterStringResource(Module(), kStringUpdateServer, name.c_str()); }

    // The server's tree as the road's tests want it: a description file
    // whose one entry calls for an update, a readme and an installer.
    static void Publish(const FtpServer& server, const std::string& installer)
    {
        server.Put("ZAR/ZAR.upd",
                   "[Header]\r\nReadmeFile=readme.txt\r\nPatchFile=setup.exe\r\n"
                   "[File1]\r\nFilename=%Windows\\system32\\drivers\\ZARKD.sys\r\nVersion=1.0.0.2\r\n");
        server.Put("ZAR/readme.txt", "What is new in 1.0.0.2.\r\n");
        server.Put("ZAR/setup.exe", installer);
    }
};

CUpdFile LoadUpd(const std::string& text)
{
    // Every call overwrites the same temporary file, so each case loads only its own text.
    const std::string path = MachineFolder("temp") + "decide.upd";
    WriteMachineFile(path, text);
    CUpdFile upd;
    // The server folder is set before Load.
    upd.SetServerFolder("/ZAR/");
    upd.Load(path);
    return upd;
}

}  // namespace

TEST_F(SoftwareUpdate, TheLibraryIsBoundByNameWithItsEightEntryPointsInOrder)
{
    const std::vector<std::string> expected = {"InternetOpenA",    "InternetSetStatusCallback",
                                               "InternetConnectA", "InternetCloseHandle",
                                               "InternetReadFile", "InternetGetLastResponseInfoA",
                                               "FtpOpenFileA",     "FtpFindFirstFileA"};
    // The order of kEntryNames is checked as well as its eight names.
    ASSERT_EQ(std::vector<std::string>(CWinInetLib::kEntryNames, CWinInetLib::kEntryNames + 8), expected);

    ::setenv("ZAR_DLL_PATH", PARTIAL_WININET_DIR, 1);
    // A failed bind leaves both the module and the entry points null, with no partial binding.
    EXPECT_FALSE(WinInet().Bind()) << "FtpFindFirstFileA is missing";
    EXPECT_EQ(WinInet().m_module, nullptr);
    EXPECT_EQ(WinInet().pInternetOpen, nullptr);

    ::setenv("ZAR_DLL_PATH", WININET_LIBRARY_DIR, 1);
    ASSERT_TRUE(WinInet().Bind());
    HMODULE module = WinInet().m_module;
    EXPECT_EQ(reinterpret_cast<void*>(WinInet().pFtpFindFirstFile),
              reinterpret_cast<void*>(GetProcAddress(module, "FtpFindFirstFileA")));
    EXPECT_EQ(reinterpret_cast<void*>(WinInet().pInternetOpen),
              reinterpret_cast<void*>(GetProcAddress(module, "InternetOpenA")));
    // A second Bind keeps the first module rather than loading it again.
    EXPECT_TRUE(WinInet().Bind()) << "bound already";
    EXPECT_EQ(WinInet().m_module, module);

    // Without the library the update says so and goes no further.
    WinInet().Free();
    ::setenv("ZAR_DLL_PATH", "/nonexistent", 1);
    Road road;
    // With no library, the road ends at the first message box; the update dialog never appears.
    road.Check();
    EXPECT_EQ(road.boxes, std::vector<std::string>{"Error: Couldn't load WININET.DLL"});
}

TEST_F(SoftwareUpdate, TheVersionDecisionAndTheListFollowTheInstalledVersionRecords)
{
    // The machine's records: ZARKD.sys 1.0.0.1, KivTitle.dll 3.2.0.14.
    const std::string zarkd = "%Windows\\system32\\drivers\\ZARKD.sys";
    const std::string title = "%Windows\\system32\\KivTitle.dll";
    const std::string gone = "%Windows\\system32\\gone.dll";
    struct Case {
        const char* what;
        std::string files;  // the [FileN] sections
        bool needed;
        std::vector<std::vector<std::string>> rows;
    };
    const auto section = [](int n, const std::string& name, const std::string& rest) {
        return "[File" + std::to_string(n) + "]\r\nFilename=" + name + "\r\n" + rest;
    };
    const Case cases[] = {
        {"no [File1]", "", false, {}},
        {"same MS, lower installed LS", section(1, zarkd, "Version=1.0.0.2\r\n"), true,
         {{"ZARKD.sys", "1.0.0 (Build 1)", "1.0.0 (Build 2)"}}},
        {"installed higher", section(1, zarkd, "Version=1.0.0.0\r\n") + section(2, title, "Version=3.1\r\n"), false,
         {{"KivTitle.dll", "3.2.0 (Build 14)", "3.1.0 (Build 0)"}, {"ZARKD.sys", "1.0.0 (Build 1)", "1.0.0 (Build 0)"}}},
        {"a missing optional file", section(1, gone, "Version=2.0\r\nOptional=1\r\n") + section(2, zarkd, "Version=1.0.0.1\r\n"),
         false, {{"ZARKD.sys", "1.0.0 (Build 1)", "1.0.0 (Build 1)"}}},
        {"a missing file", section(1, gone, "Version=2.0\r\n"), true, {{"gone.dll", "Not Available", "2.0.0 (Build 0)"}}},
        {"a missing file without a version", section(1, gone, ""), true, {{"gone.dll", "File Not Found", ""}}},
    };
    // Each case builds a fresh dialog, whose idle step reads the rows and cancels. The expected
    // rows are sorted by file name, not section order, and a missing optional file gets no row.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CUpdFile upd = LoadUpd("[Header]\r\n" + c.files);
        EXPECT_EQ(UpdateNeeded(upd), c.needed);
        Road road;
        script::SetIdleSteps({[&](HWND modal) {
            road.listRows = ListRows(GetDlgItem(modal, kUpdateList));
            Press(modal, IDCANCEL);
        }});
        CSoftwareUpdateDlg dialog(nullptr, &upd);
        EXPECT_EQ(dialog.DoModal(), IDCANCEL);
        EXPECT_EQ(road.listRows, c.rows);
    }
}

TEST_F(SoftwareUpdate, TheDownloadShowsTheNearestWholePercentAndWholeKilobytes)
{
    // Rounding goes to the nearest whole percent: 2 of 3 is 66.67, shown as 67.
    EXPECT_EQ(DownloadPercent(1, 3), 33);
    EXPECT_EQ(DownloadPercent(2, 3), 67);
    EXPECT_EQ(DownloadPercent(3, 3), 100);
    EXPECT_EQ(DownloadPercent(0, 0), 0);
    // Equal maximal values must still give 100, so the product must not wrap in 32 bits.
    EXPECT_EQ(DownloadPercent(0xFFFFFFFF, 0xFFFFFFFF), 100) << "no overflow";
    // Kilobytes are truncated: 1023 bytes shows as 0 and 1024 as 1.
    EXPECT_EQ(DownloadKb(1023), 0u);
    EXPECT_EQ(DownloadKb(1024), 1u);
}

TEST_F(SoftwareUpdate, TheWholeRoadViewsTheDescriptionAndRunsOrSavesTheInstaller)
{
    FtpServer server;
    ASSERT_GT(server.Port(), 0) << "the FTP server did not start";
    const std::string installer = Bytes(70000, 3);
    Publish(server, installer);
    UseServer(server.Name());
    // A file of the temporary folder's first name is never opened again.
    const std::string temp = MachineFolder("temp");
    // A ZAR0.UPD already present makes the description's copy go to ZAR1.UPD, leaving the existing
    // file untouched.
    WriteMachineFile(temp + "ZAR0.UPD", "someone else's");

    Road road;
    road.pictures = true;
    road.updateCommands = {kUpdateViewDescription, kUpdateDownloadNow};
    road.run = true;
    road.Check();
    // Viewing the description and running the installer raise no message box.
    EXPECT_EQ(road.boxes, std::vector<std::string>{});
    EXPECT_EQ(road.listRows, (std::vector<std::vector<std::string>>{{"ZARKD.sys", "1.0.0 (Build 1)", "1.0.0 (Build 2)"}}));
    EXPECT_EQ(ReadMachineFile(temp + "ZAR0.UPD"), "someone else's");
    EXPECT_EQ(ReadMachineFile(temp + "ZAR1.UPD"), "<missing>") << "the description's copy is deleted once read";
    EXPECT_TRUE(road.pictured167);
    EXPECT_TRUE(road.pictured136);

    const std::vector<std::string> opened = ShellOpened();
    ASSERT_EQ(opened.size(), 2u);
    const std::string readme = temp + "0.txt";
    const std::string setup = temp + "setup0.exe";
    // Each shell record is "verb|file|parameters|folder|show"; here the parameters and folder are
    // empty and the show value is 1.
    EXPECT_EQ(opened[0], "open|" + readme + "|||1");
    EXPECT_EQ(opened[1], "open|" + setup + "|||1");
    EXPECT_EQ(ReadMachineFile(readme), "What is new in 1.0.0.2.\r\n");
    EXPECT_EQ(ReadMachineFile(setup), installer);
    const std::string pending = PendingDeletions();
    // The search uses each path without its first two characters, lowered as PendingDeletions
    // lowers the list.
    EXPECT_NE(pending.find(Lower(readme.substr(2))), std::string::npos) << pending;
    EXPECT_NE(pending.find(Lower(setup.substr(2))), std::string::npos) << pending;

    // Saved: where the user chose, and told.
    const std::string saved = temp + "kept-setup.exe";
    Road save;
    save.updateCommands = {kUpdateDownloadNow};
    save.run = false;
    save.savePath = saved;
    save.Check();
    // Saving ends with one "Download complete" box, where running ended with none.
    EXPECT_EQ(save.boxes, std::vector<std::string>{"Download complete"});
    EXPECT_EQ(ReadMachineFile(saved), installer);
    EXPECT_EQ(ShellOpened().size(), 2u) << "a saved installer is not run";
}

TEST_F(SoftwareUpdate, EachFailureOfTheServerEndsTheRoadWithItsMessage)
{
    // One server, changed between the cases (stopped last); the cut
    // transfer needs a server of its own.
    FtpServer server;
    // The cut transfer runs on its own server, started with --cut, which holds the installer
    // published just below.
    FtpServer cutting({"--cut", "3000"});
    ASSERT_GT(server.Port(), 0);
    ASSERT_GT(cutting.Port(), 0);
    const std::string installer = Bytes(20000, 5);
    Publish(cutting, installer);
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string name;  // the host string
        std::string message;
    };
    const Case cases[] = {
        {"a name the library makes no handle for", nullptr, "127.0.0.1:0", "Failed to connect to the web server."},
        {"no description file", [&] { server.Remove("ZAR/ZAR.upd"); }, server.Name(),
         "No information is available on the web server."},
        {"a zero-length installer", [&] { Publish(server, ""); }, server.Name(),
         "Failed to obtain information from web server"},
        {"a transfer cut short", nullptr, cutting.Name(), "Download failed."},
        // A release's list is a few kilobytes; a server offering far more
        // is refused before the file is stored or parsed.
        {"a description file past its limit",
         [&] { server.Put("ZAR/ZAR.upd", "[Header]\r\n;" + std::string(kUpdateDescriptionLimit, 'x') + "\r\n"); },
         server.Name(), "Failed to obtain information from the web server."},
        {"server stopped", [&] { server.Stop(); }, server.Name(), "Failed to connect to the web server."},
    };
    // Each case publishes again first, undoing the previous case's change. The stopping case must
    // stay last, because the cases before it need a running server.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Publish(server, installer);
        if (c.arrange) c.arrange();
        UseServer(c.name);
        // Both snapshots are taken before the road, so the checks after it compare only what this
        // case did.
        const size_t openedBefore = ShellOpened().size();
        const std::vector<std::string> filesBefore = TemporaryFiles();
        Road road;
        road.updateCommands = {kUpdateDownloadNow};
        road.Check();
        EXPECT_EQ(road.boxes, std::vector<std::string>{c.message});
        EXPECT_EQ(ShellOpened().size(), openedBefore) << "nothing is run";
        EXPECT_EQ(TemporaryFiles(), filesBefore) << "no part of a description or an installer is left behind";
    }
}

TEST_F(SoftwareUpdate, AnAbortAnsweredYesEndsAThrottledDownloadAndEnterOrNoKeepIt)
{
    // 2,000 bytes a second: a 6,000-byte installer takes three seconds.
    FtpServer server({"--throttle", "2000"});
    ASSERT_GT(server.Port(), 0);
    const std::string installer = Bytes(6000, 9);
    Publish(server, installer);
    UseServer(server.Name());
    const std::string temp = MachineFolder("temp");

    // Enter, then Abort answered No: the download goes on to its end.
    Road keep;
    keep.updateCommands = {kUpdateDownloadNow};
    keep.questions = {IDNO};
    int pressed = 0;
    keep.onDownload = [&](HWND modal) {
        // At most two presses are made, and only while the download caption shows.
        if (pressed >= 2 || script::Text(GetDlgItem(modal, kDownloadCaption)) != "Downloading") return false;
        if (pressed++ == 0) {
            // Enter is sent synchronously, so IsWindow right after proves the dialog survived it.
            SendMessageA(modal, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);  // Enter
            EXPECT_TRUE(IsWindow(modal));
        } else {
            // The second press asks to abort; the planned IDNO answer lets the download finish.
            Press(modal, IDCANCEL);
        }
        return true;
    };
    keep.Check();
    EXPECT_EQ(keep.boxes, std::vector<std::string>{"Do you want to abort the download?"});
    // One shell record: the installer from the keep road was run.
    ASSERT_EQ(ShellOpened().size(), 1u);
    EXPECT_EQ(ReadMachineFile(temp + "setup0.exe"), installer);

    // Abort answered Yes: the dialog ends, its blocked read ended by the
    // close and its worker joined well within the joins' ten seconds.
    server.Put("ZAR/setup.exe", Bytes(200000, 11));
    Road abort;
    abort.updateCommands = {kUpdateDownloadNow};
    abort.questions = {IDYES};
    DWORD abortedAt = 0;
    abort.onDownload = [&](HWND modal) {
        if (abortedAt || script::Text(GetDlgItem(modal, kDownloadCaption)) != "Downloading") return false;
        abortedAt = GetTickCount();
        Press(modal, IDCANCEL);
        return true;
    };
    abort.Check();
    // Time is measured from the Cancel press to the return of the whole check.
    EXPECT_LT(GetTickCount() - abortedAt, 10000u);
    EXPECT_EQ(abort.boxes, std::vector<std::string>{"Do you want to abort the download?"});
    EXPECT_EQ(ShellOpened().size(), 1u) << "an aborted installer is not run";
    // The kept setup0.exe still exists, so the aborted download was named setup1.exe.
    EXPECT_EQ(GetFileAttributesA((temp + "setup1.exe").c_str()), INVALID_FILE_ATTRIBUTES)
        << "the aborted installer's part is deleted";
}

TEST_F(SoftwareUpdate, AnAbortWhileTheServerLeavesTheSizeQueryUnansweredEndsTheDownload)
{
    // With --mute-size, the abort is pressed while the status still reads "Retrieving
    // information...", so the request for the size has not been answered.
    FtpServer server({"--mute-size"});
    ASSERT_GT(server.Port(), 0);
    Publish(server, Bytes(5000, 13));
    UseServer(server.Name());
    Road road;
    road.updateCommands = {kUpdateDownloadNow};
    road.questions = {IDYES};
    bool aborted = false;
    road.onDownload = [&](HWND modal) {
        if (aborted || script::Text(GetDlgItem(modal, kUpdateStatus)) != "Retrieving information...") return false;
        aborted = true;
        Press(modal, IDCANCEL);
        return true;
    };
    road.Check();
    EXPECT_TRUE(aborted);
    EXPECT_EQ(road.boxes, std::vector<std::string>{"Do you want to abort the download?"});
    // No shell record: the abort ran nothing.
    EXPECT_EQ(ShellOpened().size(), 0u);
}

TEST_F(SoftwareUpdate, TheClientsStepsReportTheirOutcomesAfterTheStepEvent)
{
    FtpServer server;
    ASSERT_GT(server.Port(), 0);
    const std::string installer = Bytes(10000, 17);
    Publish(server, installer);
    ASSERT_TRUE(WinInet().Bind());
    // A manual-reset event stays signalled until reset; ended resets it after each wait, so the
    // next step's signal is fresh.
    HANDLE step = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const auto ended = [&] {
        // Each client call only starts its step and returns true. The outcome is read after the
        // event is signalled, or the wait gives up after thirty seconds.
        const bool signalled = WaitForSingleObject(step, 30000) == WAIT_OBJECT_0;
        ResetEvent(step);
        return signalled;
    };
    const std::string temp = MachineFolder("temp");
    {
        CFtpClient client;
        ASSERT_TRUE(client.Connect(server.Name(), step));
        ASSERT_TRUE(ended());
        EXPECT_TRUE(client.Connected());
        EXPECT_EQ(client.Host(), server.Name());

        ASSERT_TRUE(client.FindFile("/ZAR/setup.exe", step));
        ASSERT_TRUE(ended());
        EXPECT_EQ(client.FoundSize(), 10000u);
        client.CloseFile();
        ASSERT_TRUE(client.FindFile("/ZAR/none.exe", step));
        ASSERT_TRUE(ended());
        // A file that is not found reports size 0 rather than failing the step.
        EXPECT_EQ(client.FoundSize(), 0u) << "not found";
        client.CloseFile();
        ASSERT_TRUE(client.OpenFile("/ZAR/none.exe", step));
        ASSERT_TRUE(ended());
        EXPECT_FALSE(client.FileOpened());
        client.CloseFile();

        HANDLE local = CreateFileA((temp + "whole.bin").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_TRUE(client.OpenFile("/ZAR/setup.exe", step));
        ASSERT_TRUE(ended());
        ASSERT_TRUE(client.ReadToFile(local, step));
        ASSERT_TRUE(ended());
        EXPECT_TRUE(client.ReadCompleted());
        client.CloseFile();
        CloseHandle(local);
        EXPECT_FALSE(client.FileOpened());
        EXPECT_EQ(client.BytesRead(), 10000u) << "kept after the close";
        EXPECT_TRUE(ReadMachineFile(temp + "whole.bin") == installer);

        // A local write that falls short: the read is not completed (the
        // transfer is cut off, and the connection with it).
        WriteMachineFile(temp + "readonly.bin", "");
        // The handle is open for reading only, so every local write fails.
        HANDLE readOnly = CreateFileA((temp + "readonly.bin").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_TRUE(client.OpenFile("/ZAR/setup.exe", step));
        ASSERT_TRUE(ended());
        ASSERT_TRUE(client.FileOpened());
        ASSERT_TRUE(client.ReadToFile(readOnly, step));
        ASSERT_TRUE(ended());
        EXPECT_FALSE(client.ReadCompleted());
        // No bytes were counted, because the first write already failed.
        EXPECT_EQ(client.BytesRead(), 0u);
        client.CloseFile();
        CloseHandle(readOnly);
        // The client is closed before it is reused for a new connection.
        client.Close();

        // A request the library makes no handle for: the start still
        // returns, and the outcome is false.
        ASSERT_TRUE(client.Connect("127.0.0.1:0", step));
        ASSERT_TRUE(ended());
        EXPECT_FALSE(client.Connected());
    }  // freed: every worker joined
    // The event is closed only after the client's scope has ended, so no worker can signal a
    // handle that is already closed.
    CloseHandle(step);
}

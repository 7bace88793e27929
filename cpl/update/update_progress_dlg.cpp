/*
 * Runs a network fetch as a chain of steps inside a modal dialog. OnInitDialog creates two
 * manual-reset events and a monitor thread, then posts kStart. Each derived OnStepMessage starts a
 * client call that signals m_stepEvent when it ends. The monitor turns that signal into the
 * message listed for the current step, which comes back into OnStepMessage. The step number is
 * atomic because the monitor reads it. Fail or Succeed end the dialog, and OnDestroy closes the
 * files, deletes an unfinished local file, joins the monitor and closes the events.
 */
#include "update_progress_dlg.h"

#include <cstdio>

#include "cpl/applet_strings.h"
#include "platform/user/commctrl.h"
#include "cpl/controls/utilities.h"

namespace {

// kStart begins the chain, and the other three report the ends of steps 1 to 3 when a dialog's
// StepMessages lists them.
constexpr UINT kStart = WM_USER + 1;
constexpr UINT kStepOne = WM_USER + 2;
constexpr UINT kStepTwo = WM_USER + 3;
constexpr UINT kStepThree = WM_USER + 4;
constexpr UINT_PTR kProgressTimer = 1;
// The bound on OnDestroy's wait for the monitor after the stop event is set.
constexpr DWORD kMonitorJoinMs = 10000;

constexpr DWORD kModal = DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU;

// The check and fetch dialogs share these items; the status text is replaced before the dialog is
// seen.
const DLGITEM kStepItems[] = {
    {"STATIC", "???", kUpdateStatus, SS_LEFT, 10, 10, 194, 18, 0},
    {"BUTTON", "Abort", IDCANCEL, BS_DEFPUSHBUTTON | WS_TABSTOP, 82, 34, 50, 14, 0},
};
const DLGTEMPLATEA kUpdateCheckDialog = {int(kDialogUpdateCheck), "Software Update", kModal, 0, 0, 214, 56, kStepItems,
                                         int(sizeof kStepItems / sizeof kStepItems[0]), 0, nullptr};
const DLGTEMPLATEA kFetchFileDialog = {int(kDialogFetchFile), "Software Update", kModal, 0, 0, 214, 56, kStepItems,
                                       int(sizeof kStepItems / sizeof kStepItems[0]), 0, nullptr};

const DLGITEM kDownloadItems[] = {
    {"STATIC", "", kDownloadCaption, SS_LEFT, 10, 8, 194, 8, 0},
    {"STATIC", "", kUpdateStatus, SS_LEFT, 10, 20, 194, 8, 0},
    {PROGRESS_CLASSA, "", kDownloadProgress, WS_BORDER, 10, 34, 194, 10, 0},
    {"STATIC", "Transferred:", IDC_STATIC, SS_LEFT, 10, 50, 52, 8, 0},
    {"STATIC", "", kDownloadKb, SS_LEFT, 64, 50, 70, 8, 0},
    {"STATIC", "", kDownloadPercent, SS_RIGHT, 150, 50, 54, 8, 0},
    {"BUTTON", "Abort", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 82, 64, 50, 14, 0},
};
const DLGTEMPLATEA kDownloadDialog = {int(kDialogDownload), "Download New Update", kModal, 0, 0, 214, 86, kDownloadItems,
                                      int(sizeof kDownloadItems / sizeof kDownloadItems[0]), 0, nullptr};

// Passing b even when the format has one %s is harmless, as the extra argument is ignored;
// snprintf cuts the result at 599 chars.
std::string Format(const char* format, const std::string& a, const std::string& b = std::string())
{
    char text[600];
    std::snprintf(text, sizeof text, format, a.c_str(), b.c_str());
    return text;
}

}  // namespace

void RegisterUpdateProgressTemplates()
{
    RegisterAppletDialog(&kUpdateCheckDialog);
    RegisterAppletDialog(&kFetchFileDialog);
    RegisterAppletDialog(&kDownloadDialog);
}

// Drops the remainder: 1536 bytes give 1.
DWORD DownloadKb(DWORD bytes) { return bytes >> 10; }

int DownloadPercent(DWORD bytes, DWORD size)
{
    if (size == 0) return 0;
    // Double arithmetic avoids DWORD overflow in bytes*100 and rounds to the nearest percent: 1 of
    // 3 bytes gives 33, and 2 of 3 gives 67.
    return int(double(bytes) * 100.0 / double(size) + 0.5);
}

HANDLE CreateUniqueTempFile(const std::string& prefix, const std::string& suffix, std::string* path)
{
    // The name is free when it is chosen; another writer may take it before
    // the file is made, so a name that exists by then moves on to the next.
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::string name;
        // If no candidate name can be made, the search ends at once.
        if (!MakeUniqueTempName(prefix, suffix, &name)) return INVALID_HANDLE_VALUE;
        // CREATE_NEW fails when the name exists, so an existing file is never opened.
        HANDLE file = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            *path = name;
            return file;
        }
        // Only the two "exists" codes retry, up to 64 times; any other error ends the search.
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    return INVALID_HANDLE_VALUE;
}

CUpdateProgressDlg::CUpdateProgressDlg(UINT templateId, const StepMessages& stepMessages, CFtpClient* client,
                                       const std::string& remotePath, const LocalTarget& local)
    : m_client(client), m_remotePath(remotePath), m_local(local), m_stepMessages(stepMessages)
{
    // Registered here so the templates exist before DoModal uses m_nIDTemplate.
    RegisterUpdateProgressTemplates();
    m_nIDTemplate = templateId;
    // All three step messages are routed, but only those in m_stepMessages are ever posted; the
    // comma operator runs the handler and yields 0.
    OnMessageRoute(kStart, [this](WPARAM, LPARAM) { return OnStepMessage(kStart), LRESULT(0); });
    for (UINT message : {kStepOne, kStepTwo, kStepThree})
        OnMessageRoute(message, [this, message](WPARAM, LPARAM) { return OnStepMessage(message), LRESULT(0); });
}

BOOL CUpdateProgressDlg::OnInitDialog()
{
    CDlg::OnInitDialog();
    // Step 0 maps to no message, so a step signal before the first SetStep posts nothing.
    m_step = 0;
    // Manual-reset events stay signalled until reset, so a set stop event ends any later wait too.
    m_stepEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    m_stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // The thread starts only when both events exist; otherwise m_monitor stays null and the dialog
    // fails below.
    if (m_stepEvent && m_stopEvent) m_monitor = CreateThread(nullptr, 0, &CUpdateProgressDlg::Monitor, this, 0, nullptr);
    ResetControls();
    if (!m_monitor) {
        Fail("Insufficient resource");
        return TRUE;
    }
    // Posted rather than called, so the first step runs once the dialog is up and its message loop
    // is running.
    PostMessage(kStart);
    return TRUE;
}

DWORD WINAPI CUpdateProgressDlg::Monitor(LPVOID parameter)
{
    auto* dialog = static_cast<CUpdateProgressDlg*>(parameter);
    const HANDLE events[2] = {dialog->m_stopEvent, dialog->m_stepEvent};
    for (;;) {
        // Stop is first in the array, and the lowest signalled index is reported, so stopping wins
        // over a pending step.
        const DWORD which = WaitForMultipleObjects(2, events, FALSE, INFINITE);
        // A stop signal or a failed wait ends the thread.
        if (which != WAIT_OBJECT_0 + 1) return 0;
        // A step's end is taken once: the event is cleared before the post,
        // and stays set for a worker that ends while nobody is waiting.
        ResetEvent(dialog->m_stepEvent);
        const int step = dialog->Step();
        // Steps 1 to 3 index the array. For CFetchFileDlg's {kStepTwo, kStepThree, 0}, the end of
        // step 1 posts kStepTwo and the end of step 2 posts kStepThree.
        const UINT message = step >= 1 && step <= 3 ? dialog->m_stepMessages[size_t(step - 1)] : 0;
        if (message != 0) ::PostMessageA(dialog->m_hWnd, message, 0, 0);
    }
}

void CUpdateProgressDlg::OnDestroy()
{
    // The timer is killed first, so no tick reads the client after its file is closed.
    KillTimer(kProgressTimer);
    if (m_client) m_client->CloseFile();
    CloseLocalFile();
    // Only a file this dialog made is deleted, and only when Succeed was never reached.
    if (m_madeLocalFile && !m_succeeded) DeleteFileA(m_local.path.c_str());
    m_madeLocalFile = false;
    // The stop event releases the monitor's wait, and the join is bounded by kMonitorJoinMs.
    if (m_stopEvent) SetEvent(m_stopEvent);
    if (m_monitor) {
        WaitForSingleObject(m_monitor, kMonitorJoinMs);
        CloseHandle(m_monitor);
        m_monitor = nullptr;
    }
    // Nulling each handle leaves nothing to be closed twice.
    for (HANDLE* event : {&m_stepEvent, &m_stopEvent})
        if (*event) {
            CloseHandle(*event);
            *event = nullptr;
        }
    CDlg::OnDestroy();
}

void CUpdateProgressDlg::Fail(const char* text)
{
    MessageBox(text, LoadAppletString(kStringApplicationTitle), MB_OK | MB_ICONEXCLAMATION);
    EndDialog(IDCANCEL);
}

bool CUpdateProgressDlg::CreateLocalFile()
{
    CloseLocalFile();
    // A temporary target gets its name in m_local.path only when the file is made.
    if (m_local.temporary)
        m_localFile = CreateUniqueTempFile(m_local.prefix, m_local.suffix, &m_local.path);
    else
        // The user chose this name and agreed to replace what is there.
        m_localFile = CreateFileA(m_local.path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                  nullptr);
    if (m_localFile == INVALID_HANDLE_VALUE) return false;
    // Marks the file for OnDestroy's deletion unless the dialog succeeds.
    m_madeLocalFile = true;
    return true;
}

void CUpdateProgressDlg::CloseLocalFile()
{
    if (m_localFile != INVALID_HANDLE_VALUE) CloseHandle(m_localFile);
    m_localFile = INVALID_HANDLE_VALUE;
}

bool CUpdateProgressDlg::OpenedWithLocalFile(const char* notOpened, const char* noLocalFile)
{
    // FileOpened reports the result of the open step whose end brought this message.
    if (!m_client->FileOpened()) return Fail(notOpened), false;
    if (!CreateLocalFile()) return Fail(noLocalFile), false;
    return true;
}

bool CUpdateProgressDlg::ReadIntoLocalFile(int step, DWORD limit)
{
    SetStep(step);
    // The step is set before the read starts, so the monitor maps the read's end to this step's
    // message.
    if (!m_client->ReadToFile(m_localFile, m_stepEvent, limit))
        return Fail("Failed to obtain information from web server"), false;
    return true;
}

void CUpdateProgressDlg::EndRead()
{
    // A short read fails, and OnDestroy then deletes the partial file.
    if (!m_client->ReadCompleted()) return Fail("Failed to obtain information from the web server.");
    m_client->CloseFile();
    CloseLocalFile();
    Succeed();
}

void CUpdateProgressDlg::Succeed()
{
    // Set before EndDialog so OnDestroy keeps the file.
    m_succeeded = true;
    EndDialog(IDOK);
}

// ---- The description file's check ----

CUpdateCheckDlg::CUpdateCheckDlg(CFtpClient* client, const std::string& host, const std::string& remotePath)
    : CUpdateProgressDlg(kDialogUpdateCheck, {kStepOne, kStepTwo, kStepThree}, client, remotePath,
                         LocalTarget::Temporary("ZAR", ".UPD")),
      m_host(host)
{
}

// kStart connects (step 1), kStepOne opens the file (step 2), kStepTwo reads it within
// kUpdateDescriptionLimit (step 3), and kStepThree finishes.
void CUpdateCheckDlg::OnStepMessage(UINT message)
{
    switch (message) {
    case kStart:
        SetStep(1);
        Status(Format("Connecting to %s...", m_host));
        // Fail runs here only when the call cannot start; a connection that fails later is caught
        // at kStepOne.
        if (!m_client->Connect(m_host, m_stepEvent)) Fail("Failed to connect to the web server.");
        break;
    case kStepOne:
        if (!m_client->Connected()) return Fail("Failed to connect to the web server.");
        SetStep(2);
        Status("Retrieving information...");
        if (!m_client->OpenFile(m_remotePath, m_stepEvent)) Fail("Failed to obtain information from web server");
        break;
    case kStepTwo:
        if (!OpenedWithLocalFile("No information is available on the web server.",
                                 "Failed to store information in local machine"))
            return;
        Status("Retrieving information...");
        ReadIntoLocalFile(3, kUpdateDescriptionLimit);
        break;
    case kStepThree:
        EndRead();
        break;
    }
}

// ---- The description (readme) file ----

CFetchFileDlg::CFetchFileDlg(CFtpClient* client, const std::string& remotePath, const LocalTarget& local)
    : CUpdateProgressDlg(kDialogFetchFile, {kStepTwo, kStepThree, 0}, client, remotePath, local)
{
}

// Uses the connection already made, so opening is step 1 and its end arrives as kStepTwo.
void CFetchFileDlg::OnStepMessage(UINT message)
{
    switch (message) {
    case kStart:
        SetStep(1);
        Status("Opening file...");
        if (!m_client->OpenFile(m_remotePath, m_stepEvent)) Fail("Failed to connect to the web server.");
        break;
    case kStepTwo:
        if (!OpenedWithLocalFile("The file does not exist on the web server.",
                                 "Failed to save information in local machine"))
            return;
        Status("Retrieving information...");
        ReadIntoLocalFile(2);
        break;
    case kStepThree:
        EndRead();
        break;
    }
}

// ---- The installer's download ----

CDownloadDlg::CDownloadDlg(CFtpClient* client, const std::string& remotePath, const LocalTarget& local)
    : CUpdateProgressDlg(kDialogDownload, {kStepOne, kStepTwo, kStepThree}, client, remotePath, local)
{
}

// The 0 to 100 range matches DownloadPercent's output.
void CDownloadDlg::ResetControls()
{
    SetDlgItemText(kDownloadKb, "0");
    SetDlgItemText(kDownloadPercent, "0%");
    SetDlgItemText(kDownloadCaption, "");
    SetDlgItemText(kUpdateStatus, "");
    SendDlgItemMessage(kDownloadProgress, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
    SendDlgItemMessage(kDownloadProgress, PBM_SETPOS, 0);
}

void CDownloadDlg::OnStepMessage(UINT message)
{
    switch (message) {
    case kStart:
        SetStep(1);
        Status("Retrieving information...");
        // Step 1 finds the installer's size before the file is opened for reading.
        if (!m_client->FindFile(m_remotePath, m_stepEvent)) Fail("Failed to obtain information from web server");
        break;
    case kStepOne:
        m_size = m_client->FoundSize();
        // A size of 0 fails, because the percentage and the completeness check both rely on it.
        if (m_size == 0) return Fail("Failed to obtain information from web server");
        m_client->CloseFile();  // ends the find
        SetStep(2);
        Status("Retrieving information...");
        if (!m_client->OpenFile(m_remotePath, m_stepEvent)) Fail("Failed to obtain information from web server");
        break;
    case kStepTwo:
        if (!OpenedWithLocalFile("No information is available on the web server.",
                                 "Failed to store information in local machine"))
            return;
        SetDlgItemText(kDownloadCaption, "Downloading");
        Status(Format("%s from %s", FileNamePart(m_remotePath), m_client->Host()));
        if (!ReadIntoLocalFile(3)) return;
        m_done = false;
        // Completion is decided by the timer, not by the step messages; it ticks once a second.
        SetTimer(kProgressTimer, 1000);
        break;
    case kStepThree:
        // kStepThree only closes both files and sets m_done; the next tick decides between success
        // and failure.
        m_client->CloseFile();
        CloseLocalFile();
        m_done = true;
        break;
    }
}

void CDownloadDlg::OnTimer(UINT_PTR id)
{
    // While the abort question is up the figures wait: the download's end
    // is taken after the answer, so a Yes never meets a closed dialog.
    if (id != kProgressTimer || m_asking) return;
    // BytesRead is still valid after the file is closed, so the last tick shows the final figures.
    const DWORD bytes = m_client->BytesRead();
    SetDlgItemText(kDownloadKb, std::to_string(DownloadKb(bytes)) + " KB");
    const int percent = DownloadPercent(bytes, m_size);
    SetDlgItemText(kDownloadPercent, std::to_string(percent) + "%");
    SendDlgItemMessage(kDownloadProgress, PBM_SETPOS, WPARAM(percent));
    if (!m_done) return;
    // The timer is stopped before the dialog ends, so no tick decides twice.
    KillTimer(kProgressTimer);
    // Whole only when every byte of the size found came: a transfer cut
    // short is never taken for the installer.
    if (m_client->ReadCompleted() && bytes == m_size)
        Succeed();
    else
        Fail("Download failed.");
}

void CDownloadDlg::OnOK() {}  // Enter leaves the download running

void CDownloadDlg::OnCancel()
{
    // The message box runs its own message loop, so m_asking holds OnTimer back until the answer.
    m_asking = true;
    const int answer = MessageBox("Do you want to abort the download?", LoadAppletString(kStringApplicationTitle),
                                  MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
    m_asking = false;
    // No keeps the download running; Yes ends with IDCANCEL, and OnDestroy deletes the partial
    // file.
    if (answer == IDYES) EndDialog(IDCANCEL);
}

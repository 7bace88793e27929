// The software update's three progress dialogs: each runs its network steps
// on the client's workers and moves from step to step on messages that its
// monitor thread posts when a step's worker signals the step event.
//   CUpdateCheckDlg (167): connect, open and fetch the description file into
//     a new temporary file;
//   CFetchFileDlg (168): fetch the description (readme) file;
//   CDownloadDlg (136): find the installer's size, then download it with
//     progress; it is complete only when every byte of that size came.
// Dialog state changes only on the user-interface thread; the monitor only
// waits and posts. When a dialog ends, whatever its result, the client's
// file steps are closed (ending a blocked call) and the monitor joined; the
// connection stays open for the next dialog. A local file the dialog made
// and did not end with IDOK is deleted: a cut description or installer is
// never left to be taken for a whole one.
#pragma once

#include <array>
#include <atomic>
#include <string>

#include "cpl/controls/dlg.h"
#include "ftp_client.h"

inline constexpr UINT kDialogUpdateCheck = 167;
inline constexpr UINT kDialogFetchFile = 168;
inline constexpr UINT kDialogDownload = 136;
inline constexpr int kUpdateStatus = 1094;
inline constexpr int kDownloadCaption = 1069;
inline constexpr int kDownloadKb = 1070;
inline constexpr int kDownloadProgress = 1072;
inline constexpr int kDownloadPercent = 1074;
// The longest description file taken from the server (bytes): a release's
// list is a few kilobytes; a longer file is refused, not stored.
inline constexpr DWORD kUpdateDescriptionLimit = 256 * 1024;

// The download's figures: whole kilobytes (the remainder dropped) and the
// nearest whole percent of 'size' (0 for a size of 0).
DWORD DownloadKb(DWORD bytes);
int DownloadPercent(DWORD bytes, DWORD size);

// Creates a new file <temporary folder><prefix><n><suffix> for writing,
// with the first counter n whose name is free, never opening a file that
// already exists; INVALID_HANDLE_VALUE when none can be made.
HANDLE CreateUniqueTempFile(const std::string& prefix, const std::string& suffix, std::string* path);

// Where a progress dialog writes what it fetches: a new temporary file
// (prefix and suffix), or a path the user chose (replaced when it exists).
struct LocalTarget {
    static LocalTarget Temporary(const std::string& prefix, const std::string& suffix) { return {true, prefix, suffix, {}}; }
    static LocalTarget Chosen(const std::string& path) { return {false, {}, {}, path}; }
    bool temporary;
    std::string prefix, suffix;
    std::string path;
};

class CUpdateProgressDlg : public CDlg {
public:
    // The local file written (a temporary one is named when it is made).
    const std::string& LocalPath() const { return m_local.path; }

protected:
    // The messages the ends of steps 1, 2 and 3 are reported with (0: none).
    using StepMessages = std::array<UINT, 3>;
    CUpdateProgressDlg(UINT templateId, const StepMessages& stepMessages, CFtpClient* client,
                       const std::string& remotePath, const LocalTarget& local);

    BOOL OnInitDialog() override;
    void OnDestroy() override;
    // Sets the dialog's controls to their start.
    virtual void ResetControls() { SetDlgItemText(kUpdateStatus, ""); }
    // WM_USER+1 (start) to WM_USER+4.
    virtual void OnStepMessage(UINT message) = 0;

    void SetStep(int step) { m_step.store(step); }
    int Step() const { return m_step.load(); }
    void Status(const std::string& text) { SetDlgItemText(kUpdateStatus, text); }
    // Shows the message, then ends with IDCANCEL.
    void Fail(const char* text);
    // Creates the local file; false when it cannot be made.
    bool CreateLocalFile();
    void CloseLocalFile();
    // The steps every fetch shares, each failing with its message: the
    // server's file opened and the local file made; the read into it
    // started as 'step' ('limit' as the client's read takes it); at the
    // read's end both files closed and the dialog ended with IDOK unless the
    // read came short.
    bool OpenedWithLocalFile(const char* notOpened, const char* noLocalFile);
    bool ReadIntoLocalFile(int step, DWORD limit = 0);
    void EndRead();
    // Ends with IDOK, keeping the local file.
    void Succeed();

    static DWORD WINAPI Monitor(LPVOID dialog);

    CFtpClient* m_client;
    std::string m_remotePath;
    LocalTarget m_local;
    std::atomic<int> m_step{0};
    HANDLE m_stepEvent = nullptr;
    HANDLE m_stopEvent = nullptr;
    HANDLE m_monitor = nullptr;
    HANDLE m_localFile = INVALID_HANDLE_VALUE;
    bool m_madeLocalFile = false;  // this dialog made (or replaced) it
    bool m_succeeded = false;
    StepMessages m_stepMessages;
};

class CUpdateCheckDlg : public CUpdateProgressDlg {
public:
    CUpdateCheckDlg(CFtpClient* client, const std::string& host, const std::string& remotePath);

protected:
    void OnStepMessage(UINT message) override;
    std::string m_host;
};

class CFetchFileDlg : public CUpdateProgressDlg {
public:
    CFetchFileDlg(CFtpClient* client, const std::string& remotePath, const LocalTarget& local);

protected:
    void OnStepMessage(UINT message) override;
};

class CDownloadDlg : public CUpdateProgressDlg {
public:
    CDownloadDlg(CFtpClient* client, const std::string& remotePath, const LocalTarget& local);
    void OnOK() override;
    void OnCancel() override;

protected:
    void ResetControls() override;
    void OnStepMessage(UINT message) override;
    void OnTimer(UINT_PTR id) override;

    DWORD m_size = 0;
    bool m_done = false;
    bool m_asking = false;  // the abort question is up
};

// Registers the three templates with the applet's module.
void RegisterUpdateProgressTemplates();

// KIVPropExt: the "Details" property page of KIV media files (.kiv) and
// audio clip files (.kva). The object is the shell's handler (it is given
// the selection and adds the page) and the page itself: it shows the
// clip's source, time code, length, format and alpha channel, and with a
// board of the clip's standard plays, scrubs and previews it.
#pragma once

#include <atomic>
#include <string>

#include "include/zardll.h"
#include "include/zarply.h"
#include "platform/shell/shlobj.h"
#include "shell/common/audio_clip_file.h"
#include "shell/common/com_server.h"
#include "shell/common/kiv_clip_file.h"

// Dialog 102 and its controls.
enum : int {
    IDD_DETAILS = 102,
    IDC_SOURCE_TAPE = 204,
    IDC_TIMECODE = 205,
    IDC_LENGTH = 206,
    IDC_FORMAT = 207,
    IDC_PREVIEW = 208,
    IDC_SLIDER = 209,
    IDC_PLAY = 210,
    IDC_CURRENT = 211,
    IDC_ALPHA = 212,
    IDC_IN = 214,
    IDC_OUT = 215,
};
// The play button's pictures.
enum : UINT { IDB_PLAY = 204, IDB_STOP = 205 };

// Registers the module's dialog and pictures.
void RegisterDetailsResources(HINSTANCE module);

class KivPropExt final : public kivshell::RefCounted<IShellExtInit>, public IShellPropSheetExt {
public:
    explicit KivPropExt(kivshell::ModuleCount& module);

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override { return RefCounted<IShellExtInit>::AddRef(); }
    ULONG Release() override { return RefCounted<IShellExtInit>::Release(); }
    HRESULT Initialize(LPCITEMIDLIST folder, IDataObject* selection, HKEY progIdKey) override;
    HRESULT AddPages(LPFNADDPROPSHEETPAGE add, LPARAM parameter) override;
    HRESULT ReplacePage(UINT, LPFNADDPROPSHEETPAGE, LPARAM) override { return E_NOTIMPL; }

private:
    ~KivPropExt() override;

    static INT_PTR DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
    static UINT PageCallback(HWND, UINT message, PROPSHEETPAGEA* page);
    static DWORD StatusThread(LPVOID self);

    // The page (details_page.cpp).
    void Fill();
    bool FillFromClip(const std::string& clipPath);
    void OpenBoard();
    void SetMixerDefaults();
    bool BuildStreams();
    void DropStreams();
    void PlayOrStop();
    void Stop();
    void Scrub(int code);
    void ShowFrame();
    void TakePreview();
    void ReleasePreview();
    void KeepPreviewInPlace();
    void PollStatus();
    void Teardown();
    void ApiError(const char* function, int32_t result);
    void Error(const std::string& text);
    uint32_t Frames() const { return clip_.fill.frameCount; }

    std::string selected_;
    std::string audioClip_;
    ZAR_AUDIO_CLIP_HEADER audioHeader_{};
    AudioClipVideoLinkEntry* links_ = nullptr;

    HWND dialog_ = nullptr;
    ZAR_BOARD board_ = nullptr;
    uint32_t clipStream_ = 0, audioStream_ = 0, thirdStream_ = 0;
    ZAR_VERSION_INFO version_{};
    KivClipDetails clip_;
    bool clipRead_ = false;
    uint32_t current_ = 0;
    std::atomic<bool> playing_{false}, previewing_{false};
    // The board's unit starts a play at the next field: until the status
    // has once said "playing", a status of "not playing" is that of the
    // start, not of the end.
    bool playRunning_ = false;
    bool counted_ = false;
    std::atomic<bool> stopRequest_{false};
    HANDLE exceptionSemaphore_ = nullptr;  // the library's; never closed here
    HANDLE statusThread_ = nullptr;
    DWORD statusThreadId_ = 0;
    HBITMAP playPicture_ = nullptr, stopPicture_ = nullptr;
    POINT previewAt_{-1, -1};
};

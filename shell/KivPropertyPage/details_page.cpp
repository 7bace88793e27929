// The Details page: filled from the clip file when it is made, then play,
// scrub and preview through the board library. The dialog runs on the
// shell's thread; the status thread only waits and polls, and hands what
// it sees to the dialog as messages, so the page's state has one writer.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "details_text.h"
#include "include/zarkd.h"
#include "kiv_prop_ext.h"
#include "platform/user/commctrl.h"
#include "platform/user/user.h"
#include "shell/common/clip_info_block.h"

namespace {

// Process-wide: the pages that ran their initialisation and are not yet
// destroyed, and the request that the page holding the preview let it go.
// The request is an atomic word: several pages' threads write and poll it.
std::atomic<int> pageCount{0};
// Set by a page that wants the preview and cleared by the holder in ReleasePreview; TakePreview
// waits for it to clear.
std::atomic<bool> releasePreview{false};
// Where the preview was last placed in the process (screen coordinates).
std::mutex previewPlaceLock;  // guards previewPlace; nothing else is done under it
// Stays -1,-1 until some page first places the preview; KeepPreviewInPlace compares against it to
// tell a real move from a repeat.
POINT previewPlace{-1, -1};

// What the status thread hands the dialog.
enum : UINT {
    WM_DETAILS_PLAY_ENDED = WM_APP + 1,  // wParam: the frame it ended at
    WM_DETAILS_POSITION = WM_APP + 2,    // wParam: frame, lParam: 1 while playing
    WM_DETAILS_RELEASE = WM_APP + 3,     // another page wants the preview
};

// WM_ACTIVATE by a mouse click.
constexpr WORD kClickActive = 2;

// The board library's request structures carry pointers and handles as 32-bit words; this keeps
// the low 32 bits of the address.
uint32_t Word(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

// Every preview request goes through here with the same fixed picture levels; the callers differ
// only in command, window and size.
ZAR_HPS_CAPTURE_IMAGE PreviewRequest(uint32_t command, HWND window, uint32_t width, uint32_t height)
{
    ZAR_HPS_CAPTURE_IMAGE r{};
    r.Command = command;
    r.Window = Word(window);
    r.Width = width;
    r.Height = height;
    r.Contrast = 63;
    r.Brightness = 127;
    r.Saturation = 63;
    r.Renderer = 1;
    return r;
}

}  // namespace

// The box is owned by the dialog, so it is modal to the page.
void KivPropExt::Error(const std::string& text) { MessageBoxA(dialog_, text.c_str(), "Error", MB_OK | MB_ICONINFORMATION); }

// Shows the call and its signed result, for example "ZarPlyScrubStreams returned -5".
void KivPropExt::ApiError(const char* function, int32_t result)
{
    char text[160];
    std::snprintf(text, sizeof text, "%s returned %d", function, int(result));
    Error(text);
}

// Runs once, from WM_INITDIALOG; play and the slider start disabled and only OpenBoard enables
// them, when the board and the clip agree.
void KivPropExt::Fill()
{
    // Counted before anything can fail; counted_ lets Teardown undo it exactly once.
    ++pageCount;
    counted_ = true;
    SendDlgItemMessageA(dialog_, IDC_PLAY, BM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(playPicture_));
    SetDlgItemInt(dialog_, IDC_IN, 0, FALSE);
    SetDlgItemInt(dialog_, IDC_CURRENT, current_, FALSE);
    EnableWindow(GetDlgItem(dialog_, IDC_PLAY), FALSE);
    EnableWindow(GetDlgItem(dialog_, IDC_SLIDER), FALSE);
    int linked = 0;
    // links_ is set only when a .KVA file was selected, so for a plain clip linked stays 0.
    for (AudioClipVideoLinkEntry* e = links_; e; e = e->next) ++linked;
    // Several linked files have no single format to show, so only the first file is read, for the
    // board's standard check.
    if (linked > 1) {
        SetDlgItemTextA(dialog_, IDC_FORMAT, "Multiple Video Files");
        SetDlgItemTextA(dialog_, IDC_ALPHA, "");
        // The first linked file's format decides whether the board can
        // play the group.
        clip_ = ReadKivClipDetails(links_->link.path);
        clipRead_ = clip_.status == KivClipDetails::Ok;
        if (clipRead_) {
            uint32_t total = 0;
            for (AudioClipVideoLinkEntry* e = links_; e; e = e->next)
                total += e->link.lastFrame >= e->link.firstFrame ? e->link.lastFrame - e->link.firstFrame + 1 : 0;
            clip_.fill.frameCount = total;
            SetDlgItemInt(dialog_, IDC_OUT, total, FALSE);
            SetDlgItemTextA(dialog_, IDC_LENGTH, (std::to_string(total) + " frames").c_str());
        }
    } else if (!FillFromClip(linked == 1 ? links_->link.path : selected_)) {
        return;
    }
    // Also reached when the first linked file could not be read; OpenBoard then shows the wrong
    // standard text because clipRead_ is false.
    OpenBoard();
}

bool KivPropExt::FillFromClip(const std::string& clipPath)
{
    // Each status other than Ok shows its own message and returns false before clipRead_ is set.
    clip_ = ReadKivClipDetails(clipPath.c_str());
    switch (clip_.status) {
    case KivClipDetails::Unreadable: {
        // The window layer keeps no message table: the code is shown.
        char text[96];
        std::snprintf(text, sizeof text, "The clip file cannot be opened (system error %lu).",
                      static_cast<unsigned long>(clip_.error));
        Error(text);
        return false;
    }
    case KivClipDetails::NotValid: Error("Not a valid KIV Media File."); return false;
    case KivClipDetails::UnknownFormat: Error("Unknown KIV Media File format."); return false;
    case KivClipDetails::Ok: break;
    }
    clipRead_ = true;
    std::string source = "Unavailable", timecode = "Unavailable";
    // Source and timecode stay "Unavailable" when the file has no info block or the block has no
    // source entry.
    const ClipSourceInfo info = clip_.infoRead ? ReadClipSourceInfo(clip_.info.infoBlock) : ClipSourceInfo{};
    if (info.found) {
        // A source entry with an empty name shows "Not Specified" instead of a blank field.
        source = info.name.empty() ? "Not Specified" : info.name;
        timecode = FormatPackedTimecode(info.startTimecode);
    }
    SetDlgItemInt(dialog_, IDC_OUT, Frames(), FALSE);
    SetDlgItemTextA(dialog_, IDC_LENGTH, (std::to_string(Frames()) + " frames").c_str());
    SetDlgItemTextA(dialog_, IDC_SOURCE_TAPE, source.c_str());
    SetDlgItemTextA(dialog_, IDC_TIMECODE, timecode.c_str());
    SetDlgItemTextA(dialog_, IDC_FORMAT, DetailsFormatLine(clip_.fill).c_str());
    // The alpha line is left empty when the file has no key format.
    SetDlgItemTextA(dialog_, IDC_ALPHA, clip_.keyPresent ? DetailsAlphaLine(clip_.key).c_str() : "");
    return true;
}

void KivPropExt::OpenBoard()
{
    // Without a board the details stay shown, but play and the slider stay disabled.
    if (ZarDcOpenEx(0, &board_) != ZAR_OK) {
        board_ = nullptr;
        SetDlgItemTextA(dialog_, IDC_PREVIEW, "Hardware not available");
        return;
    }
    // On this and every later failure board_ stays open; Teardown or the destructor closes it.
    if (const int32_t r = ZarDcGetVersionInfo(board_, &version_); r != ZAR_OK) {
        ApiError("ZarDcGetVersionInfo", r);
        return;
    }
    ZAR_VERSION_INFO_EX info{};
    // version_ is copied into the extended structure, whose remaining fields stay zero, so that
    // Standard can be read.
    std::memcpy(&info, &version_, sizeof version_);
    // 625-line hardware expects 576-line frames; any other standard gives 486.
    const uint32_t lines = info.Standard == 625 ? 576 : 486;
    // Only 720-wide frames of that height can play: a 1920 x 1080 file, or a file that was never
    // read, leaves play disabled with this text.
    if (!clipRead_ || clip_.fill.width != 720 || clip_.fill.height != lines) {
        char text[160];
        std::snprintf(text, sizeof text, "File is wrong video standard\r\nHardware is configured for %u line display.",
                      lines);
        SetDlgItemTextA(dialog_, IDC_PREVIEW, text);
        return;
    }
    EnableWindow(GetDlgItem(dialog_, IDC_PLAY), TRUE);
    HWND slider = GetDlgItem(dialog_, IDC_SLIDER);
    EnableWindow(slider, TRUE);
    SendMessageA(slider, TBM_SETLINESIZE, 0, 1);
    SendMessageA(slider, TBM_SETPAGESIZE, 0, 10);
    // The range by its two ends: a clip may be longer than the 16 bits a
    // single range message holds.
    SendMessageA(slider, TBM_SETRANGEMIN, FALSE, 0);
    // The last frame index is the top end: 300 frames give 0..299. TRUE redraws the slider now.
    SendMessageA(slider, TBM_SETRANGEMAX, TRUE, LPARAM(Frames() ? Frames() - 1 : 0));
    SendMessageA(slider, TBM_SETTICFREQ, DetailsTickSpacing(clip_.fill.frameRate, Frames()), 0);
    SetMixerDefaults();
    HWND preview = GetDlgItem(dialog_, IDC_PREVIEW);
    SetWindowLongA(preview, GWL_STYLE, GetWindowLongA(preview, GWL_STYLE) | LONG(WS_CLIPSIBLINGS));
    uint32_t semaphore = 0;
    // The library hands back a semaphore; the status thread waits on it for the board's events.
    if (const int32_t r = ZarExInitializeExceptionHandler(board_, &semaphore); r != ZAR_OK) {
        ApiError("ZarExInitializeExceptionHandler", r);
        return;
    }
    exceptionSemaphore_ = reinterpret_cast<HANDLE>(uintptr_t(semaphore));
    stopRequest_ = false;
    // The thread's own reference keeps the object alive even if the page is released first;
    // StatusThread drops it on exit, and the failure branch below drops it at once.
    AddRef();  // the thread's reference
    statusThread_ = CreateThread(nullptr, 0, StatusThread, this, 0, &statusThreadId_);
    if (!statusThread_) {
        Release();
        Error("The status thread could not start.");
    }
}

void KivPropExt::SetMixerDefaults()
{
    // Called on opening and again before each play, so the mixer is reset to these values every
    // time.
    if (!board_) return;
    ZAR_MIX_PREVIEW preview{};
    // A zeroed preview structure sets every preview setting to zero.
    ZarMixSetPreview(board_, &preview);
    // The first word 0, then six level bytes at their middle.
    ZAR_MIX_PROC_AMP procAmp{};
    std::memset(reinterpret_cast<uint8_t*>(&procAmp) + 4, 128, 6);
    ZarMixSetProcAmp(board_, 0, &procAmp);
    ZAR_M2_ROUTING routing{{1, 1, 1, 1, 1}};
    ZarDcSetM2Routing(board_, &routing);
}

void KivPropExt::DropStreams()
{
    // Drops this page's references; zeroing both makes the next BuildStreams create them anew.
    if (clipStream_) ZarDereferenceObject(clipStream_);
    if (audioStream_) ZarDereferenceObject(audioStream_);
    clipStream_ = audioStream_ = 0;
}

// Streams are built lazily and then kept; fail always clears both, so an existing stream means a
// finished build.
bool KivPropExt::BuildStreams()
{
    if (!board_) return false;
    if (clipStream_ || audioStream_) return true;
    uint32_t pending = 0;
    // On any failure this drops an item not yet inserted, then both streams, shows the failing
    // call, and yields false.
    auto fail = [&](const char* function, int32_t result) {
        if (pending) ZarDereferenceObject(pending);
        DropStreams();
        ApiError(function, result);
        return false;
    };
    int32_t r = ZarPlyCreateClipStream(board_, &clipStream_);
    if (r != ZAR_OK) return fail("ZarPlyCreateClipStream", r);
    // Opens one file as a clip item, with lengths in fields, and inserts it at field at; once
    // inserted, the stream holds the item and this reference is dropped.
    auto insertClip = [&](const char* path, uint32_t first, uint32_t lastField, uint32_t fields, uint32_t at) {
        ZAR_CLIP_ITEM_OPEN open{};
        open.Path = Word(path);
        open.Params.Set = 1;
        open.Params.InFrame = first;
        open.Params.Length = fields;
        open.Params.OutField = lastField;
        if ((r = ZarPlyOpenClipItem(board_, &open)) != ZAR_OK) return fail("ZarPlyOpenClipItem", r);
        // Held so that fail can drop the item if insertion fails.
        pending = open.Item;
        ZAR_STREAM_ITEM entry{clipStream_, pending, at};
        if ((r = ZarPlyClipStreamInsertItem(board_, &entry)) != ZAR_OK) return fail("ZarPlyClipStreamInsertItem", r);
        r = ZarDereferenceObject(pending);
        pending = 0;
        if (r != ZAR_OK) return fail("ZarDereferenceObject", r);
        return true;
    };
    // An audio clip plays its wave file, with each linked video file placed right after the one
    // before it.
    if (links_) {
        if ((r = ZarPlyCreateAudioStream(board_, &audioStream_)) != ZAR_OK) return fail("ZarPlyCreateAudioStream", r);
        ZAR_AUDIO_ITEM_OPEN sound{};
        sound.SourceKind = ZAR_AUDIO_SOURCE_WAVE;
        sound.Parameter[0] = Word(audioClip_.c_str());
        sound.Mask = 16;
        sound.Settings.Speed = 1.0;
        if ((r = ZarPlyOpenAudioItem(board_, &sound, &pending)) != ZAR_OK) return fail("ZarPlyOpenAudioItem", r);
        ZAR_STREAM_ITEM entry{audioStream_, pending, 0};
        if ((r = ZarPlyAudioStreamInsertItem(board_, &entry)) != ZAR_OK)
            return fail("ZarPlyAudioStreamInsertItem", r);
        r = ZarDereferenceObject(pending);
        pending = 0;
        if (r != ZAR_OK) return fail("ZarDereferenceObject", r);
        uint32_t at = 0;
        for (AudioClipVideoLinkEntry* e = links_; e; e = e->next) {
            const ZAR_AUDIO_CLIP_VIDEO_LINK& l = e->link;
            const uint32_t frames = l.lastFrame >= l.firstFrame ? l.lastFrame - l.firstFrame + 1 : 0;
            // Fields are twice frames: frames 10..19 span 20 fields at their offset, and the next
            // link starts 20 fields later.
            if (!insertClip(l.path, l.firstFrame, l.lastFrame * 2, frames * 2, at)) return false;
            at += frames * 2;
        }
        return true;
    }
    // A single clip covers fields 0 to 2 × frames - 1: 300 frames give fields 0..599, inserted at
    // field 0.
    return insertClip(selected_.c_str(), 0, Frames() ? Frames() * 2 - 1 : 0, Frames() * 2, 0);
}

void KivPropExt::Stop()
{
    // Stops the streams without dropping them, so the next play or scrub reuses them.
    if (board_) ZarPlyStopStreams(board_, 0);
    SendDlgItemMessageA(dialog_, IDC_PLAY, BM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(playPicture_));
    playing_ = false;
}

void KivPropExt::PlayOrStop()
{
    // The play button toggles: while playing it stops.
    if (playing_) {
        Stop();
        return;
    }
    SetMixerDefaults();
    if (!BuildStreams()) return;
    // A field that holds no 32-bit number (one past 32 bits, or none) lies
    // beyond the clip's end, where the range correction takes it.
    BOOL inRead = FALSE, outRead = FALSE;
    uint32_t in = GetDlgItemInt(dialog_, IDC_IN, &inRead, FALSE);
    uint32_t out = GetDlgItemInt(dialog_, IDC_OUT, &outRead, FALSE);
    if (!inRead) in = UINT32_MAX;
    if (!outRead) out = UINT32_MAX;
    // With 300 frames, In 400 and Out 500 become In 0 and Out 300; In 50 and Out 20 become Out 51.
    DetailsCorrectRange(Frames(), in, out);
    SetDlgItemInt(dialog_, IDC_IN, in, FALSE);
    SetDlgItemInt(dialog_, IDC_OUT, out, FALSE);
    ZarPlyStopStreams(board_, 0);
    // Restarts at In when the current frame lies before In or is the last frame before Out: with
    // In 0 and Out 300, current 299 restarts at 0.
    if (current_ + 1 >= out || current_ < in) current_ = in;
    ZAR_CUE_STREAMS cue{};
    // The board takes all positions in fields, twice the frame number.
    cue.In = int32_t(in * 2);
    cue.Out = int32_t(out * 2);
    cue.Start = current_ * 2;
    cue.Mode = ZAR_CUE_MODE_NORMAL;
    cue.ClipStream[0] = clipStream_;
    cue.AudioStream[0] = audioStream_;
    if (const int32_t r = ZarPlyCueStreams(board_, &cue); r != ZAR_OK) {
        ApiError("ZarPlyPrepPlay", r);
        return;
    }
    ZAR_PLAY_STREAMS play{ZAR_PLAY_MODE_START, {1, in * 2, out * 2, current_ * 2}};
    if (const int32_t r = ZarPlyPlayStreams(board_, &play); r != ZAR_OK) {
        ApiError("ZarPlyPlayStreams", r);
        return;
    }
    // playRunning_ is cleared so that position reports are ignored until the board first says it
    // is playing.
    playing_ = true;
    playRunning_ = false;
    SendDlgItemMessageA(dialog_, IDC_PLAY, BM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(stopPicture_));
}

void KivPropExt::Scrub(int code)
{
    // Any slider move ends play first.
    Stop();
    // The slider has its thumb where it was moved or dragged before it tells
    // the page; the word the message carries holds 16 bits of it only.
    HWND slider = GetDlgItem(dialog_, IDC_SLIDER);
    uint32_t frame = uint32_t(SendMessageA(slider, TBM_GETPOS, 0, 0));
    // Home and End go straight to the first or last frame.
    if (code == SB_TOP) frame = 0;
    if (code == SB_BOTTOM) frame = Frames() ? Frames() - 1 : 0;
    // If the streams cannot be built, the frame is still taken, so the display follows the slider.
    if (BuildStreams()) {
        ZAR_SCRUB_STREAMS scrub{};
        scrub.Position = frame * 2;
        scrub.FieldMode = 1;
        scrub.ClipStream[0] = clipStream_;
        if (const int32_t r = ZarPlyScrubStreams(board_, &scrub); r != ZAR_OK)
            ApiError("ZarPlyScrubStreams", r);
        else
            current_ = frame;
    } else {
        current_ = frame;
    }
    ShowFrame();
}

// Moves the thumb and the Current field to current_.
void KivPropExt::ShowFrame()
{
    SendDlgItemMessageA(dialog_, IDC_SLIDER, TBM_SETPOS, TRUE, LPARAM(current_));
    SetDlgItemInt(dialog_, IDC_CURRENT, current_, FALSE);
}

void KivPropExt::TakePreview()
{
    // Only one preview per page, and only after play was enabled, which needs an open board and a
    // playable clip.
    if (!board_ || previewing_ || !IsWindowEnabled(GetDlgItem(dialog_, IDC_PLAY))) return;
    // With other pages open, asks the holder to let go and waits up to 15 rounds of about 10 ms
    // for the flag to clear, then goes on either way.
    if (pageCount.load() > 1) {
        releasePreview = true;
        for (int i = 0; i < 15 && releasePreview.load(); ++i) {
            // The holder lets go on its own thread's message; keep ours going.
            MSG msg;
            // Pumping keeps this thread's windows answering, so a holder on this same thread gets
            // its WM_DETAILS_RELEASE during the wait.
            while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&msg);
                DispatchMessageA(&msg);
            }
            Sleep(10);
        }
    }
    HWND preview = GetDlgItem(dialog_, IDC_PREVIEW);
    RECT r;
    GetClientRect(preview, &r);
    ZAR_HPS_CAPTURE_IMAGE request = PreviewRequest(ZAR_HPS_CAPTURE_PREVIEW, preview, uint32_t(r.right), uint32_t(r.bottom));
    // On failure the preview area points to the external monitor, and previewing_ stays false.
    if (ZarHpsCaptureImage(board_, &request) != ZAR_OK) {
        SetDlgItemTextA(dialog_, IDC_PREVIEW, "See External Monitor");
    } else {
        previewing_ = true;
        EnableWindow(preview, FALSE);
        RECT at;
        GetWindowRect(preview, &at);
        // Records the place so that KeepPreviewInPlace can tell when the preview has really moved.
        std::lock_guard<std::mutex> hold(previewPlaceLock);
        previewPlace = {at.left, at.top};
    }
    // Scrubs to the current frame so the board shows it, whether or not the preview started.
    if (!BuildStreams()) return;
    ZAR_SCRUB_STREAMS scrub{};
    scrub.Position = current_ * 2;
    scrub.FieldMode = 1;
    scrub.ClipStream[0] = clipStream_;
    if (const int32_t r2 = ZarPlyScrubStreams(board_, &scrub); r2 != ZAR_OK) ApiError("Focus ZarPlyScrubStreams", r2);
}

void KivPropExt::ReleasePreview()
{
    ZAR_HPS_CAPTURE_IMAGE request = PreviewRequest(ZAR_HPS_CAPTURE_PREVIEW_STOP, GetDlgItem(dialog_, IDC_PREVIEW), 16, 16);
    if (board_) ZarHpsCaptureImage(board_, &request);
    // Clearing the flag ends the wait loop of a page in TakePreview.
    releasePreview = false;
    previewing_ = false;
}

void KivPropExt::KeepPreviewInPlace()
{
    if (!previewing_) return;
    HWND preview = GetDlgItem(dialog_, IDC_PREVIEW);
    RECT at;
    GetWindowRect(preview, &at);
    {
        std::lock_guard<std::mutex> hold(previewPlaceLock);
        // The place is process-wide; an unchanged position means there is nothing to redo.
        if (previewPlace.x == at.left && previewPlace.y == at.top) return;
        previewPlace = {at.left, at.top};
    }
    // The preview is stopped and restarted over the window's new screen rectangle at its full
    // size.
    ZAR_HPS_CAPTURE_IMAGE stop = PreviewRequest(ZAR_HPS_CAPTURE_PREVIEW_STOP, preview, 16, 16);
    ZarHpsCaptureImage(board_, &stop);
    ZAR_HPS_CAPTURE_IMAGE show = PreviewRequest(ZAR_HPS_CAPTURE_PREVIEW, preview, uint32_t(at.right - at.left),
                                                uint32_t(at.bottom - at.top));
    ZarHpsCaptureImage(board_, &show);
}

// Loops until stopRequest_, waiting at most 20 ms per round; it reaches the dialog only through
// posted messages.
DWORD KivPropExt::StatusThread(LPVOID self)
{
    auto* page = static_cast<KivPropExt*>(self);
    while (!page->stopRequest_) {
        const DWORD waited = WaitForSingleObject(page->exceptionSemaphore_, 20);
        // A failed wait, or a failed packet read, ends the thread, and the page gets no more end
        // or position reports.
        if (waited == WAIT_FAILED) break;
        if (waited == WAIT_OBJECT_0) {
            ZAR_EXCEPTION_PACKET packet{};
            if (ZarExGetExceptionPacket(page->board_, &packet) != ZAR_OK) break;
            // Only this packet shape counts as the end of play; its field is halved to a frame.
            if (packet.Kind == 0 && packet.Stream == 0 && packet.One == 1)
                PostMessageA(page->dialog_, WM_DETAILS_PLAY_ENDED, packet.Field / 2, 0);
        }
        // While playing, the position is polled each round, about every 20 ms.
        if (page->playing_) {
            ZAR_PLAY_STATUS status{};
            status.Kind = 1;
            status.Index = 0;
            if (ZarPlyGetPlayStatus(page->board_, &status) == ZAR_OK)
                PostMessageA(page->dialog_, WM_DETAILS_POSITION, status.Position / 2, status.Playing);
        }
        // Posts on every round while the flag stays set; the dialog checks again before acting.
        if (page->previewing_ && releasePreview.load()) PostMessageA(page->dialog_, WM_DETAILS_RELEASE, 0, 0);
    }
    // Drops the reference OpenBoard took for this thread, which may be the last one.
    page->Release();
    return 0;
}

// Called from WM_DESTROY. The preview and play stop while the board is still open, and the thread
// ends before the streams and the board go.
void KivPropExt::Teardown()
{
    if (previewing_) ReleasePreview();
    if (playing_) Stop();
    if (statusThread_) {
        stopRequest_ = true;
        // Waits at most 5 s; the handle is closed either way.
        WaitForSingleObject(statusThread_, 5000);
        CloseHandle(statusThread_);
        statusThread_ = nullptr;
    }
    DropStreams();
    FreeAudioClipVideoLinks(&links_);
    if (board_) ZarDcClose(board_);
    board_ = nullptr;
    if (counted_) --pageCount;
    counted_ = false;
}

INT_PTR KivPropExt::DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG) {
        // The page structure passed with WM_INITDIALOG carries the object in lParam, as AddPages
        // set it.
        auto* page = reinterpret_cast<KivPropExt*>(reinterpret_cast<PROPSHEETPAGEA*>(lParam)->lParam);
        SetWindowLongPtrA(dialog, DWLP_USER, reinterpret_cast<LONG_PTR>(page));
        page->dialog_ = dialog;
        page->Fill();
        return TRUE;
    }
    auto* page = reinterpret_cast<KivPropExt*>(GetWindowLongPtrA(dialog, DWLP_USER));
    // Messages that arrive before WM_INITDIALOG find no page and are left to the default handling.
    if (!page) return FALSE;
    switch (message) {
    case WM_COMMAND:
        if (LOWORD(wParam) == IDC_PLAY && HIWORD(wParam) == BN_CLICKED) page->PlayOrStop();
        return TRUE;
    case WM_HSCROLL: page->Scrub(LOWORD(wParam)); return TRUE;
    case WM_ACTIVATE:
        // Only activation by a click takes the preview; WM_SHOWWINDOW below covers the page being
        // shown.
        if (LOWORD(wParam) == kClickActive) page->TakePreview();
        return FALSE;
    case WM_SHOWWINDOW:
        if (wParam) page->TakePreview();
        return FALSE;
    case WM_MOVE: page->KeepPreviewInPlace(); return FALSE;
    case WM_NOTIFY:
        if (reinterpret_cast<NMHDR*>(lParam)->code == PSN_APPLY) {
            // The page has nothing to save, so apply always succeeds.
            SetWindowLongPtrA(dialog, DWLP_MSGRESULT, PSNRET_NOERROR);
            return TRUE;
        }
        return FALSE;
    case WM_DETAILS_PLAY_ENDED:
        page->current_ = uint32_t(wParam);
        page->Stop();
        page->ShowFrame();
        return TRUE;
    case WM_DETAILS_POSITION:
        // Reports that arrive after a stop, or before the board first reports playing, are dropped
        // so the thumb does not jump back.
        if (!page->playing_) return TRUE;
        if (lParam) page->playRunning_ = true;
        if (!page->playRunning_) return TRUE;
        page->current_ = uint32_t(wParam);
        // A report that play has stopped ends the page's play state at that frame.
        if (lParam == 0) page->Stop();
        page->ShowFrame();
        return TRUE;
    case WM_DETAILS_RELEASE:
        // Checked again because the flag or the preview may have changed between the post and its
        // delivery.
        if (page->previewing_ && releasePreview.load()) {
            page->Stop();
            page->ReleasePreview();
        }
        return TRUE;
    case WM_DESTROY: page->Teardown(); return FALSE;
    default: return FALSE;
    }
}

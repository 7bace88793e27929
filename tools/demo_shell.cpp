// The shell extensions seen as a user of the shell sees them, through the
// shell stand-in in the demo's own process.
#include "tools/demo_shell.h"

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/com/objbase.h"
#include "platform/user/script.h"
#include "platform/user/snapshot.h"
#include "tools/demo_picture.h"
#include "tools/demo_verdict.h"
#include "tools/shell_standin.h"

namespace fs = std::filesystem;

namespace {

// The first .kiv file under P:\KIV\<volume>\<folder>: the recorder's take.
std::string RecordedClip()
{
    // Searches each entry under P:\KIV, then each folder inside it, and tests for
    // recorder-take.kiv by opening it read-only. It returns the first path that opens, or an empty
    // string when none does.
    WIN32_FIND_DATAA found;
    for (const std::string& pattern : {std::string("P:\\KIV\\*")}) {
        HANDLE volumes = FindFirstFileA(pattern.c_str(), &found);
        if (volumes == INVALID_HANDLE_VALUE) continue;
        std::string clip;
        do {
            // A continue inside a do-while still evaluates the loop condition, so skipping an
            // entry that starts with '.' also moves on to the next entry.
            if (found.cFileName[0] == '.') continue;
            const std::string volume = std::string("P:\\KIV\\") + found.cFileName;
            WIN32_FIND_DATAA folder;
            HANDLE folders = FindFirstFileA((volume + "\\*").c_str(), &folder);
            // A volume that cannot be listed is skipped. The outer condition then fetches the next
            // volume.
            if (folders == INVALID_HANDLE_VALUE) continue;
            do {
                if (folder.cFileName[0] == '.') continue;
                const std::string take = volume + "\\" + folder.cFileName + "\\recorder-take.kiv";
                // Opening the file is only a test that it exists, so the handle is closed at once.
                HANDLE file = CreateFileA(take.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
                if (file != INVALID_HANDLE_VALUE) {
                    clip = take;
                    CloseHandle(file);
                }
            } while (clip.empty() && FindNextFileA(folders, &folder));
            FindClose(folders);
        } while (clip.empty() && FindNextFileA(volumes, &found));
        FindClose(volumes);
        if (!clip.empty()) return clip;
    }
    return {};
}

// Whether P:\KIV lists a media volume: a board without one (no drives, or
// none ready) has no take to show.
bool AnyMediaVolume()
{
    WIN32_FIND_DATAA found;
    HANDLE volumes = FindFirstFileA("P:\\KIV\\*", &found);
    if (volumes == INVALID_HANDLE_VALUE) return false;
    bool any = false;
    do {
        // The first entry not starting with '.' sets any, and that ends the loop.
        any = found.cFileName[0] != '.';
    } while (!any && FindNextFileA(volumes, &found));
    FindClose(volumes);
    return any;
}

std::string Field(HWND page, int id)
{
    std::string text = user::script::Text(GetDlgItem(page, id));
    // Each line break in a multi-line field becomes " / " so the field prints on one line. For
    // example, "A\r\nB" becomes "A / B".
    for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.replace(at, 2, " / ");
    return text;
}

void PrintPage(HWND page)
{
    // The numbers are the page's control ids. Field 206, the media length, is read again after the
    // first print for the length check.
    std::printf("  Source Tape: %s; Timecode: %s; Media length: %s\n", Field(page, 204).c_str(), Field(page, 205).c_str(),
                Field(page, 206).c_str());
    std::printf("  Video Format: %s; In %s, Out %s, Current %s\n", Field(page, 207).c_str(), Field(page, 214).c_str(),
                Field(page, 215).c_str(), Field(page, 211).c_str());
}

void Picture(HWND sheet, const fs::path& file)
{
    InvalidateRect(sheet, nullptr, TRUE);
    std::string why;
    // A picture that cannot be written is only reported with its reason and fails no check here.
    if (WriteWindowPicture(sheet, file, &why)) {
        std::printf("  the sheet written to %s\n", file.string().c_str());
    } else {
        std::printf("  (the sheet's picture: %s)\n", why.c_str());
    }
}

}  // namespace

void ShowShellExtensions(const DemoShellContext& context)
{
    // A server that returns a non-zero result fails its own check, but the remaining servers still
    // register and the section goes on.
    for (const char* server : {"KivPropertyPage.dll", "KivExt.dll", "KivCol.dll"}) {
        const long hr = shellstandin::RegisterServer(server, true);
        std::printf("  %s registered (DllRegisterServer): 0x%08lX\n", server, static_cast<unsigned long>(hr));
        verdict::Check(hr == 0, std::string(server) + " registers itself");
    }
    const std::string clip = RecordedClip();
    // Having no take is not a failure when there is no media volume at all. The section then ends
    // quietly.
    if (clip.empty() && !AnyMediaVolume()) {
        std::printf("  (no media volume on P:: no take to show)\n");
        CoFreeUnusedLibraries();
        return;
    }
    // A media volume that holds no take is a failed check.
    if (clip.empty()) {
        verdict::Check(false, "the recorder's take on the media volume", "none found");
        return;
    }
    std::printf("  the recorder's take: %s\n", clip.c_str());
    const fs::path output = fs::path(context.machineFolder) / "output";
    std::string length;
    // The callback runs while the sheet is shown. It copies the length into a string captured by
    // reference, which is checked after ShowProperties returns.
    const shellstandin::SheetResult sheet = shellstandin::ShowProperties({clip}, [&](HWND window) {
        user::script::Pump();
        HWND page = shellstandin::FirstPage(window);
        std::printf("  %s, before the play:\n", user::script::Text(window).c_str());
        PrintPage(page);
        length = Field(page, 206);
        Picture(window, output / "shell-details-before.png");
        // Control 210 is clicked twice: once to start the play and once more to stop it.
        user::script::Click(GetDlgItem(page, 210));
        // The loop runs 75 rounds of 20 ms, about 1.5 s of host time, and keeps pumping the page's
        // messages so it can update while playing.
        for (int waited = 0; waited < 1500; waited += 20) {
            user::script::Pump();
            Sleep(20);
        }
        user::script::Click(GetDlgItem(page, 210));  // stop
        user::script::Pump();
        std::printf("  after a play of 1.5 s:\n");
        PrintPage(page);
        Picture(window, output / "shell-details-after.png");
    });
    // Message boxes raised meanwhile are printed only; they affect no verdict.
    for (const auto& box : user::script::TakeUnexpectedMessageBoxes())
        std::printf("  message box \"%s\": %s\n", box.caption.c_str(), box.text.c_str());
    // The check passes only when exactly one page was added. Otherwise the sheet's reason is
    // shown.
    verdict::Check(sheet.pages == 1, "the Details page added for the take", sheet.why);
    verdict::Check(length.find(" frames") != std::string::npos, "the page shows the take's length", length);
    std::string tip;
    const bool tipped = shellstandin::InfoTip(clip, tip);
    for (size_t at; (at = tip.find('\n')) != std::string::npos;) tip.replace(at, 1, " / ");
    std::printf("  info tip: %s\n", tip.c_str());
    // The check fails if the tip could not be fetched or if its text lacks "frame".
    verdict::Check(tipped && tip.find("frame") != std::string::npos, "the take's info tip names its frames", tip);
    // The servers go once nothing of theirs is alive, and the board library
    // with them, so the demo can unload it before the machine shuts down.
    CoFreeUnusedLibraries();
}

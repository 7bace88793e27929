// kiv-shell: the shell stand-in as a client program of a machine host.
//   kiv-shell register|unregister <library>      as regsvr32 runs a server
//   kiv-shell properties <file>... [--png <path>] [steps...]
//       shows the files' property sheet, runs the steps on its first page
//       (play, scrub:<frame>, in:<frame>, out:<frame>, wait:<ms>), prints
//       the page's fields and writes the sheet as a PNG
//   kiv-shell menu <file>... [--to <folder>]     runs the files' context menu;
//       with --to, converts them into the folder and prints each row's status
//   kiv-shell tip <file>                          prints the info tip
//   kiv-shell column <folder>                     prints each file's columns
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/user/commctrl.h"
#include "platform/user/script.h"
#include "platform/user/snapshot.h"
#include "platform/win32/w32_host.h"
#include "tools/shell_standin.h"

namespace {

// The Details page's fields, as a user reads them.
constexpr struct {
    int id;
    const char* label;
} kFields[] = {{204, "Source Tape"}, {205, "Timecode"}, {206, "Media length"}, {207, "Video Format"},
               {212, "Alpha"},       {214, "In"},       {215, "Out"},          {211, "Current"},
               {208, "Preview"}};

void PrintPage(HWND page)
{
    for (const auto& f : kFields) {
        HWND item = GetDlgItem(page, f.id);
        if (!item) continue;
        std::string text = user::script::Text(item);
        for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.replace(at, 2, " / ");
        std::printf("  %s: %s\n", f.label, text.c_str());
    }
}

bool RunStep(HWND page, const std::string& step)
{
    const size_t colon = step.find(':');
    const std::string verb = step.substr(0, colon);
    const int value = colon == std::string::npos ? 0 : std::atoi(step.c_str() + colon + 1);
    if (verb == "play") return user::script::Click(GetDlgItem(page, 210));
    if (verb == "scrub") return user::script::Drag(GetDlgItem(page, 209), value);
    if (verb == "in" || verb == "out") return SetDlgItemInt(page, verb == "in" ? 214 : 215, UINT(value), FALSE);
    if (verb == "wait") {
        for (int waited = 0; waited < value; waited += 20) {
            user::script::Pump();
            Sleep(20);
        }
        return true;
    }
    std::fprintf(stderr, "kiv-shell: unknown step \"%s\"\n", step.c_str());
    return false;
}

int Properties(int argc, char** argv)
{
    std::vector<std::string> files, steps;
    std::string png;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--png") == 0 && i + 1 < argc)
            png = argv[++i];
        else if (std::strchr(argv[i], '\\') || std::strchr(argv[i], '.'))
            files.push_back(argv[i]);
        else
            steps.push_back(argv[i]);
    }
    bool ok = true;
    const shellstandin::SheetResult result = shellstandin::ShowProperties(files, [&](HWND sheet) {
        user::script::Pump();
        HWND page = shellstandin::FirstPage(sheet);
        for (const std::string& step : steps) {
            ok = RunStep(page, step) && ok;
            user::script::Pump();
        }
        std::printf("%s\n", user::script::Text(sheet).c_str());
        PrintPage(page);
        std::string why;
        // The page was laid over the tab after the sheet first painted:
        // the picture is of everything painted anew.
        InvalidateRect(sheet, nullptr, TRUE);
        if (!png.empty() && !user::WriteWindowPng(sheet, png, &why)) {
            std::fprintf(stderr, "kiv-shell: %s\n", why.c_str());
            ok = false;
        }
    });
    for (const auto& box : user::script::TakeUnexpectedMessageBoxes())
        std::printf("message box \"%s\": %s\n", box.caption.c_str(), box.text.c_str());
    if (result.pages == 0) {
        std::printf("no page: %s (%d handlers, %d initialised)\n", result.why.c_str(), result.handlers,
                    result.initialised);
        return 1;
    }
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: kiv-shell register|unregister <library> | properties <file>... [--png <path>] "
                             "[steps] | menu <file>... [--to <folder>] | tip <file> | column <folder>\n");
        return 2;
    }
    if (!w32host::IsClient()) {
        std::fprintf(stderr, "kiv-shell: not a client of a machine host (ZAR_MACHINE names none that answers)\n");
        return 1;
    }
    const std::string command = argv[1];
    if (command == "register" || command == "unregister") {
        const long hr = shellstandin::RegisterServer(argv[2], command == "register");
        std::printf("%s %s: 0x%08lX\n", command.c_str(), argv[2], static_cast<unsigned long>(hr));
        return hr == 0 ? 0 : 1;
    }
    if (command == "properties") return Properties(argc, argv);
    if (command == "menu") {
        std::vector<std::string> files, statuses;
        std::string folder;
        for (int i = 2; i < argc; ++i) {
            if (std::strcmp(argv[i], "--to") == 0 && i + 1 < argc)
                folder = argv[++i];
            else
                files.push_back(argv[i]);
        }
        if (!folder.empty()) user::script::SetIdleSteps(shellstandin::ConvertDialogSteps(folder, &statuses));
        const shellstandin::MenuResult menu = shellstandin::InvokeContextMenu(files);
        for (const std::string& item : menu.items) std::printf("item: %s\n", item.c_str());
        for (size_t i = 0; i < statuses.size() && i < files.size(); ++i)
            std::printf("%s: %s\n", files[i].c_str(), statuses[i].c_str());
        if (!menu.why.empty()) std::printf("%s\n", menu.why.c_str());
        return menu.invoked ? 0 : 1;
    }
    if (command == "tip") {
        std::string tip;
        const bool ok = shellstandin::InfoTip(argv[2], tip);
        std::printf("%s\n", tip.c_str());
        return ok ? 0 : 1;
    }
    if (command == "column") {
        for (const std::string& line : shellstandin::ColumnTexts(argv[2])) std::printf("%s\n", line.c_str());
        return 0;
    }
    std::fprintf(stderr, "kiv-shell: unknown command \"%s\"\n", command.c_str());
    return 2;
}

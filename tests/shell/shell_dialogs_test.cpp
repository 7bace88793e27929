// The shell extensions' dialogs as a user meets them, each server's library
// loaded as the shell loads it: every template text fits its control in the
// dialog's font, and every list and edit, filled past its size, brings its
// last row, its last column and its newest line into the picture; every
// '&' letter moves the focus or presses its button, and every drop-down
// list drops and takes a clicked item, the dialog's controls on show after.
#include <cstdio>
#include <string>
#include <vector>

#include "shell_servers.h"
#include "tests/cpl/controls_seen.h"
#include "tests/cpl/dialog_checks.h"
#include "tests/platform/user/ui_test.h"

namespace {

TEST(ShellDialogs, EveryTemplateTextFitsAndEveryListAndEditScrollsToItsEnd)
{
    InitCommonControls();
    ::setenv("ZAR_DLL_PATH", SHELL_SERVER_DIR, 1);
    int templates = 0, filled = 0;
    for (const char* library : {"KivPropertyPage.dll", "AmvToZar.dll", "OsqToZar.dll", "QlfToZar.dll"}) {
        SCOPED_TRACE(library);
        HMODULE module = LoadLibraryA(library);
        ASSERT_NE(module, nullptr);
        for (int id = 1; id < 1000; ++id)
            if (const DLGTEMPLATEA* t = FindDialogTemplate(module, MAKEINTRESOURCEA(id))) {
                ++templates;
                for (const std::string& misfit : dialogchecks::Misfits(*t)) ADD_FAILURE() << "dialog " << id << ": " << misfit;
            }
        for (const std::string& fault : dialogchecks::ListsAndEditsFilledPastTheirSize(module, &filled)) ADD_FAILURE() << fault;
        FreeLibrary(module);
    }
    EXPECT_GE(templates, 4) << "the details page and the three converters' dialogs";
    EXPECT_GE(filled, 4) << "the lists and edits tried";
}

TEST(ShellDialogs, EveryMarkedLetterMovesTheFocusOrPressesItsButtonAndEveryComboDrops)
{
    InitCommonControls();
    ::setenv("ZAR_DLL_PATH", SHELL_SERVER_DIR, 1);
    std::vector<dialogchecks::Letter> tried;
    int combos = 0;
    for (const char* library : {"KivPropertyPage.dll", "AmvToZar.dll", "OsqToZar.dll", "QlfToZar.dll"}) {
        SCOPED_TRACE(library);
        HMODULE module = LoadLibraryA(library);
        ASSERT_NE(module, nullptr);
        for (const std::string& fault : dialogchecks::LettersPressed(module, &tried)) ADD_FAILURE() << fault;
        HWND host = CreateWindowExA(0, "Static", "Host", WS_POPUP | WS_VISIBLE, 0, 0, 800, 600, nullptr, nullptr, nullptr, nullptr);
        for (int id = 1; id < 1000; ++id) {
            const DLGTEMPLATEA* t = FindDialogTemplate(module, MAKEINTRESOURCEA(id));
            if (!t) continue;
            HWND dialog = CreateDialogIndirectParamA(module, t, host, dialogchecks::Inert, 0);
            ShowWindow(dialog, SW_SHOW);
            for (HWND c = GetWindow(dialog, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
                if (!IsWindowVisible(c) || dialogchecks::ClassOf(c) != "ComboBox") continue;
                ++combos;
                const std::string fault = dialogchecks::DroppedAndChosen(c);
                EXPECT_TRUE(fault.empty()) << "dialog " << id << ", combo " << GetDlgCtrlID(c) << ": " << fault;
            }
            // Its labels, group boxes and fields still on show round the
            // lists that dropped and closed over them.
            user::script::Pump();
            for (const std::string& u : controlsseen::Unseen(dialog, std::string(library) + "-" + std::to_string(id)))
                ADD_FAILURE() << u;
            DestroyWindow(dialog);
        }
        DestroyWindow(host);
        FreeLibrary(module);
    }
    bool dataRate = false;
    for (const auto& l : tried) dataRate = dataRate || l.text.rfind("&Data Rate", 0) == 0;
    EXPECT_TRUE(dataRate) << "the converter's \"&Data Rate\"";
    std::printf("letters tried: %zu, combos: %d\n", tried.size(), combos);
}

}  // namespace

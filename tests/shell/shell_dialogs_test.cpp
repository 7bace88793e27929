// The shell extensions' dialogs as a user meets them, each server's library
// loaded as the shell loads it: every template text fits its control in the
// dialog's font, and every list and edit, filled past its size, brings its
// last row, its last column and its newest line into the picture.
#include <string>
#include <vector>

#include "shell_servers.h"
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

}  // namespace

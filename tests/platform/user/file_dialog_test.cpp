// The "Save As" dialog (GetSaveFileNameA) answered by a script: a name typed
// and saved, Cancel, the question before an existing file is replaced, a
// buffer too small for the path, and what the dialog shows from the caller's
// filter and flags.
#include <cstring>
#include <string>

#include "platform/user/commdlg.h"
#include "tests/platform/user/ui_test.h"

namespace script = user::script;

namespace {

// Returns the temp path as GetTempPathA writes it; the tests append a file name straight onto it,
// so their expected paths depend on it ending with a separator.
std::string TempFolder()
{
    char folder[MAX_PATH] = {};
    GetTempPathA(sizeof folder, folder);
    return folder;
}

// Builds a Save As request on the caller's buffer. The filter holds two description and pattern
// pairs and ends with a double nul, and the dialog starts in the temp folder.
OPENFILENAMEA SaveRequest(char* path, DWORD size, DWORD flags)
{
    OPENFILENAMEA ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.lpstrFilter = "All Files (*.*)\0*.*\0Installers (*.exe)\0*.exe\0\0";
    ofn.lpstrFile = path;
    ofn.nMaxFile = size;
    ofn.Flags = flags;
    // Static so that its c_str() stays valid after the return, since ofn keeps only the pointer.
    // Each call reassigns it, so every request points at the same text.
    static std::string folder;
    folder = TempFolder();
    ofn.lpstrInitialDir = folder.c_str();
    return ofn;
}

// Types the name into the dialog's name field, or leaves the field as it is when name is null. It
// then queues a click on the button, which is handled after the script step returns.
void Answer(HWND dialog, const char* name, int button)
{
    if (name) SetDlgItemTextA(dialog, kFileDialogName, name);
    PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
}

}  // namespace

TEST(SaveFileDialog, ANameTypedIsSavedInTheFolderAndCancelSavesNothing)
{
    char path[MAX_PATH] = "setup.exe";
    OPENFILENAMEA ofn = SaveRequest(path, sizeof path, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT);
    std::string shownName, title;
    int types = 0;
    bool readOnlyShown = true;
    script::SetIdleSteps({[&](HWND dialog) {
        char text[64] = {};
        GetWindowTextA(dialog, text, sizeof text);
        title = text;
        shownName = script::Text(GetDlgItem(dialog, kFileDialogName));
        types = int(SendDlgItemMessageA(dialog, kFileDialogType, CB_GETCOUNT, 0, 0));
        readOnlyShown = IsWindowVisible(GetDlgItem(dialog, kFileDialogReadOnly));
        Answer(dialog, "kept.exe", IDOK);
    }});
    ASSERT_TRUE(GetSaveFileNameA(&ofn));
    EXPECT_EQ(title, "Save As");
    EXPECT_EQ(shownName, "setup.exe") << "the caller's initial name";
    // Two entries, one for each pair in SaveRequest's filter.
    EXPECT_EQ(types, 2);
    EXPECT_FALSE(readOnlyShown);
    const std::string expected = TempFolder() + "kept.exe";
    EXPECT_EQ(std::string(path), expected);
    // "kept.exe" is 8 characters, so the name starts 8 before the end. For example, with a
    // 20-character folder the path is 28 long and the offset is 20.
    EXPECT_EQ(ofn.nFileOffset, expected.size() - 8);
    // nFileExtension indexes the text after the dot.
    EXPECT_STREQ(path + ofn.nFileExtension, "exe");

    script::SetIdleSteps({[&](HWND dialog) { Answer(dialog, "other.exe", IDCANCEL); }});
    EXPECT_FALSE(GetSaveFileNameA(&ofn));
    // Cancel returns FALSE with extended error 0, which tells it apart from a failure.
    EXPECT_EQ(CommDlgExtendedError(), 0u) << "cancelled, no error";
    EXPECT_EQ(std::string(path), expected) << "untouched";
}

TEST(SaveFileDialog, AnExistingFileIsReplacedOnlyAfterYes)
{
    const std::string existing = TempFolder() + "there.exe";
    // CREATE_ALWAYS makes sure an empty there.exe exists before the dialog opens.
    HANDLE file = CreateFileA(existing.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    char path[MAX_PATH] = "";
    OPENFILENAMEA ofn = SaveRequest(path, sizeof path, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT);
    std::vector<std::string> questions;
    bool stayedAfterNo = false;
    // Makes a step that records the question box's text and then clicks button on it.
    const auto answerQuestion = [&](int button) {
        return [&, button](HWND box) {
            questions.push_back(script::Text(GetDlgItem(box, 0xFFFF)));
            PostMessageA(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
        };
    };
    // The steps run in this order: type the existing name and press OK, answer No, check that the
    // dialog is still up and press OK again without retyping, then answer Yes.
    script::SetIdleSteps({[&](HWND dialog) { Answer(dialog, "there.exe", IDOK); }, answerQuestion(IDNO),
                          [&](HWND dialog) {
                              char text[64] = {};
                              GetWindowTextA(dialog, text, sizeof text);
                              stayedAfterNo = std::string(text) == "Save As";
                              Answer(dialog, nullptr, IDOK);
                          },
                          answerQuestion(IDYES)});
    ASSERT_TRUE(GetSaveFileNameA(&ofn));
    EXPECT_TRUE(stayedAfterNo);
    ASSERT_EQ(questions.size(), 2u);
    EXPECT_EQ(questions[0], existing + " already exists.\nDo you want to replace it?");
    EXPECT_EQ(std::string(path), existing);

    // Without the flag nothing is asked.
    ofn.Flags = OFN_HIDEREADONLY;
    // Without OFN_OVERWRITEPROMPT the same name is saved without a question, so the count stays at
    // 2.
    script::SetIdleSteps({[&](HWND dialog) { Answer(dialog, "there.exe", IDOK); }});
    EXPECT_TRUE(GetSaveFileNameA(&ofn));
    EXPECT_EQ(questions.size(), 2u);
}

TEST(SaveFileDialog, APathLongerThanTheCallersBufferIsRefused)
{
    char path[8] = "a.exe";
    OPENFILENAMEA ofn = SaveRequest(path, sizeof path, OFN_HIDEREADONLY);
    script::SetIdleSteps({[&](HWND dialog) { Answer(dialog, "long-name.exe", IDOK); }});
    EXPECT_FALSE(GetSaveFileNameA(&ofn));
    EXPECT_EQ(CommDlgExtendedError(), DWORD(FNERR_BUFFERTOOSMALL));
    WORD need = 0;
    // With FNERR_BUFFERTOOSMALL, the buffer's first two bytes hold the size needed, including the
    // terminating nul. For example, a 20-character folder gives 20 + 13 + 1 = 34.
    std::memcpy(&need, path, sizeof need);
    EXPECT_EQ(need, WORD(TempFolder().size() + std::strlen("long-name.exe") + 1));

    OPENFILENAMEA small{};
    // A structure size of 8 is rejected with CDERR_STRUCTSIZE.
    small.lStructSize = 8;
    EXPECT_FALSE(GetSaveFileNameA(&small));
    EXPECT_EQ(CommDlgExtendedError(), DWORD(CDERR_STRUCTSIZE));
}

// A stand-in for the shell, as far as the system's shell extensions need
// one: it finds a file type's handlers in the machine's registry as the
// shell does, loads them by class identifier, hands them a selection, and
// shows what they give (a property sheet, an info tip, a column's texts).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/user/user.h"

namespace shellstandin {

// DllRegisterServer or DllUnregisterServer of a server library, as
// regsvr32 runs them; the HRESULT, or E_FAIL when the library or its entry
// is missing.
long RegisterServer(const std::string& library, bool registering);

// The property sheet of one file (or of several, which no handler of this
// system accepts): every handler under the type's PropertySheetHandlers
// key is asked for pages. A modeless sheet stays up for 'work' (null when
// no page was added), then is destroyed with its pages.
struct SheetResult {
    int handlers = 0;        // handlers found and made
    int initialised = 0;     // handlers whose Initialize succeeded
    int pages = 0;           // pages added
    std::string why;         // when nothing could be shown
};
SheetResult ShowProperties(const std::vector<std::string>& files, const std::function<void(HWND sheet)>& work);
// The first page's dialog of a sheet.
HWND FirstPage(HWND sheet);

// The context menu of the files by their type's ContextMenuHandlers:
// every handler is given the selection and adds its items; the first
// handler's first item (command offset 0) is then invoked, with 'owner'
// as the invoking window. Modal windows it shows are answered by script
// steps set beforehand. The items' texts; 'why' says what failed.
struct MenuResult {
    int handlers = 0;
    std::vector<std::string> items;
    bool invoked = false;
    std::string why;
};
MenuResult InvokeContextMenu(const std::vector<std::string>& files, HWND owner = nullptr);

// Script steps that answer a converter's dialog as a user would: Start,
// the folder typed into the folder browser and OK, then (after
// 'whileRunning' once, when given, with the dialog) waiting until the
// conversions have ended, when each row's Status goes into 'statuses' and
// the dialog is closed. Set them with user::script::SetIdleSteps before
// InvokeContextMenu.
std::vector<std::function<void(HWND)>> ConvertDialogSteps(const std::string& folder,
                                                          std::vector<std::string>* statuses,
                                                          std::function<void(HWND)> whileRunning = nullptr);

// The info tip of a file by its type's IQueryInfo handler; false with the
// reason in 'tip' when there is none.
bool InfoTip(const std::string& file, std::string& tip);

// The texts of the folder's column handlers for each of its files: one
// line "<file>: <column title> = <text>" per file and column that answers.
std::vector<std::string> ColumnTexts(const std::string& folder);

}  // namespace shellstandin

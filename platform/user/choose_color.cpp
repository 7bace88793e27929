/*
 * Runs the colour dialog as a modal box built from the in-memory template below. ChooseColorA
 * records the starting colour and flags for LastColorDialog under its own mutex. It then passes
 * the caller's CHOOSECOLORA to ColorProc as the dialog's init parameter. ColorProc fills three
 * numeric edits from rgbResult and writes them back only on OK, so Cancel leaves rgbResult
 * untouched.
 */
#include "choose_color.h"

#include <cstdio>
#include <mutex>

namespace {

// Guards lastDialog only; it is separate from user::Lock(). The record is written before the
// dialog runs and released before it, so a script can read it while the dialog is up.
std::mutex recordLock;
user::script::ColorDialogRecord lastDialog{CLR_INVALID, 0};

const DLGITEM kItems[] = {
    {"Static", "&Red:", -1, SS_LEFT, 8, 10, 30, 8, 0},
    {"Edit", "", kChooseColorRed, WS_TABSTOP | WS_BORDER | ES_NUMBER, 40, 8, 30, 12, 0},
    {"Static", "&Green:", -1, SS_LEFT, 8, 26, 30, 8, 0},
    {"Edit", "", kChooseColorGreen, WS_TABSTOP | WS_BORDER | ES_NUMBER, 40, 24, 30, 12, 0},
    {"Static", "&Blue:", -1, SS_LEFT, 8, 42, 30, 8, 0},
    {"Edit", "", kChooseColorBlue, WS_TABSTOP | WS_BORDER | ES_NUMBER, 40, 40, 30, 12, 0},
    {"Button", "OK", IDOK, WS_TABSTOP | BS_DEFPUSHBUTTON, 8, 60, 40, 14, 0},
    {"Button", "Cancel", IDCANCEL, WS_TABSTOP | BS_PUSHBUTTON, 54, 60, 40, 14, 0},
};
const DLGTEMPLATEA kDialog = {0, "Color", WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 0, 0, 104, 82,
                              kItems, int(sizeof kItems / sizeof kItems[0]), 0, nullptr};

INT_PTR CALLBACK ColorProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg) {
    case WM_INITDIALOG: {
        // Keeps the caller's CHOOSECOLORA pointer in the window's user data so WM_COMMAND can find
        // it. The struct stays valid because ChooseColorA does not return until the modal loop
        // ends.
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, lParam);
        const COLORREF c = reinterpret_cast<CHOOSECOLORA*>(lParam)->rgbResult;
        SetDlgItemInt(hwnd, kChooseColorRed, GetRValue(c), FALSE);
        SetDlgItemInt(hwnd, kChooseColorGreen, GetGValue(c), FALSE);
        SetDlgItemInt(hwnd, kChooseColorBlue, GetBValue(c), FALSE);
        return TRUE;
    }
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK) {
            auto* choice = reinterpret_cast<CHOOSECOLORA*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
            // Keeps only the low 8 bits of each number, so 300 becomes 44 rather than 255.
            auto part = [hwnd](int id) { return BYTE(GetDlgItemInt(hwnd, id, nullptr, FALSE) & 0xFF); };
            choice->rgbResult = RGB(part(kChooseColorRed), part(kChooseColorGreen), part(kChooseColorBlue));
            EndDialog(hwnd, IDOK);
            return TRUE;
        }
        if (LOWORD(wParam) == IDCANCEL) {
            EndDialog(hwnd, IDCANCEL);
            return TRUE;
        }
        return FALSE;
    default: return FALSE;
    }
}

}  // namespace

BOOL ChooseColorA(CHOOSECOLORA* choice)
{
    if (!choice || choice->lStructSize != sizeof(CHOOSECOLORA)) return FALSE;
    // Without CC_RGBINIT the dialog opens on black, and that black is also what gets recorded.
    if (!(choice->Flags & CC_RGBINIT)) choice->rgbResult = 0;
    {
        std::lock_guard guard(recordLock);
        lastDialog = {choice->rgbResult, choice->Flags};
    }
    // TRUE only when the dialog ended with IDOK. Cancel or any other end returns FALSE, with
    // rgbResult as it was on entry.
    return DialogBoxIndirectParamA(nullptr, &kDialog, choice->hwndOwner, ColorProc, reinterpret_cast<LPARAM>(choice)) ==
           IDOK;
}

namespace user::script {

ColorDialogRecord LastColorDialog()
{
    std::lock_guard guard(recordLock);
    return lastDialog;
}

}  // namespace user::script

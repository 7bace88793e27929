// The standard colour dialog: a modal dialog showing the colour it was
// opened on as red, green and blue numbers, with OK and Cancel. Headless,
// it is a dialog like any other, so a script can read and answer it; the
// last one opened is remembered for tests.
#pragma once

#include "user.h"

struct CHOOSECOLORA {
    DWORD lStructSize;
    HWND hwndOwner;
    HWND hInstance;
    COLORREF rgbResult;
    COLORREF* lpCustColors;
    DWORD Flags;
    LPARAM lCustData;
    void* lpfnHook;
    LPCSTR lpTemplateName;
};
enum : DWORD { CC_RGBINIT = 1, CC_FULLOPEN = 2, CC_PREVENTFULLOPEN = 4, CC_ANYCOLOR = 0x100 };
inline constexpr int kChooseColorRed = 706, kChooseColorGreen = 707, kChooseColorBlue = 708;

// TRUE with rgbResult set when the user chose OK.
BOOL ChooseColorA(CHOOSECOLORA* choice);
#define ChooseColor ChooseColorA

namespace user::script {
// The colour and flags the last colour dialog opened with (CLR_INVALID
// before any).
struct ColorDialogRecord {
    COLORREF color;
    DWORD flags;
};
ColorDialogRecord LastColorDialog();
}  // namespace user::script

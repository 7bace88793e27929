// The common file dialog for saving: GetSaveFileNameA as a real modal dialog
// of the window layer ("Save As"), so a script answers it as a user would:
// type a name into "File name:" (edit 1152) and press Save (IDOK), or
// Cancel. The filter's descriptions fill "Save as type:" (combo 1136); the
// "Open as read-only" box (1040) shows unless OFN_HIDEREADONLY.
#pragma once

#include "user.h"

using LPOFNHOOKPROC = UINT_PTR (*)(HWND, UINT, WPARAM, LPARAM);

struct OPENFILENAMEA {
    DWORD lStructSize;
    HWND hwndOwner;
    HINSTANCE hInstance;
    LPCSTR lpstrFilter;  // pairs "description\0pattern\0", ended by an empty string
    LPSTR lpstrCustomFilter;
    DWORD nMaxCustFilter;
    DWORD nFilterIndex;  // 1-based; 0 takes the first
    LPSTR lpstrFile;     // in: the initial name; out: the full path chosen
    DWORD nMaxFile;
    LPSTR lpstrFileTitle;  // out: the name part, when given
    DWORD nMaxFileTitle;
    LPCSTR lpstrInitialDir;  // a relative name is taken in it (else the current folder)
    LPCSTR lpstrTitle;       // null: "Save As"
    DWORD Flags;
    WORD nFileOffset;
    WORD nFileExtension;
    LPCSTR lpstrDefExt;
    LPARAM lCustData;
    LPOFNHOOKPROC lpfnHook;
    LPCSTR lpTemplateName;
};
using LPOPENFILENAMEA = OPENFILENAMEA*;

enum : DWORD {
    OFN_READONLY = 0x1,
    OFN_OVERWRITEPROMPT = 0x2,
    OFN_HIDEREADONLY = 0x4,
    OFN_NOCHANGEDIR = 0x8,
    OFN_PATHMUSTEXIST = 0x800,
};
// CommDlgExtendedError's answers.
enum : DWORD { CDERR_STRUCTSIZE = 0x0001, CDERR_INITIALIZATION = 0x0002, FNERR_BUFFERTOOSMALL = 0x3003,
               FNERR_INVALIDFILENAME = 0x3002 };
// The dialog's controls, for scripts.
enum : int { kFileDialogName = 1152, kFileDialogType = 1136, kFileDialogReadOnly = 1040 };

// TRUE with the full path in lpstrFile when Save was pressed; FALSE on
// Cancel (CommDlgExtendedError 0) or an error (its code). With
// OFN_OVERWRITEPROMPT an existing file is only taken after "Yes" to the
// question whether to replace it.
BOOL GetSaveFileNameA(LPOPENFILENAMEA ofn);
#define GetSaveFileName GetSaveFileNameA
DWORD CommDlgExtendedError();

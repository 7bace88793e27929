// The shell's side of COM for the system's shell extensions: the handler
// interfaces a file type's servers implement (initialisation from a
// selection, property pages, info tips, folder columns), the dropped-file
// list a selection arrives in, and the shell's allocator.
#pragma once

#include "../com/objbase.h"
#include "../gdi/gdi.h"
#include "../user/commctrl.h"

// ---- Dropped files: a DROPFILES head and the paths after it, each
// NUL-terminated, the list ended by an empty one ----
struct DROPFILES {
    DWORD pFiles;  // offset of the first path from the head's start
    POINT pt;
    BOOL fNC;
    BOOL fWide;  // UTF-16 paths
};
static_assert(sizeof(DROPFILES) == 20);
struct HDROP__;
using HDROP = HDROP__*;  // the global block holding the list
// index 0xFFFFFFFF: the number of files. Otherwise the index-th path's
// length without terminator, copied into 'file' (at most chars - 1
// characters and a NUL) when given; 0 for an index out of range.
UINT DragQueryFileA(HDROP drop, UINT index, LPSTR file, UINT chars);
// A CF_HDROP block for the paths (ANSI), for a shell handing a selection.
HGLOBAL MakeDropFilesA(const char* const* paths, UINT count);

// ---- Item identifier lists: a folder browser's answer holds the folder's
// path; the caller frees it with CoTaskMemFree ----
struct ITEMIDLIST;
using LPCITEMIDLIST = const ITEMIDLIST*;
using LPITEMIDLIST = ITEMIDLIST*;
// The file-system path of an item list (MAX_PATH characters); FALSE when
// it names none.
BOOL SHGetPathFromIDListA(LPCITEMIDLIST list, LPSTR path);

// ---- The folder browser: a modal dialog over the machine's folders. The
// caller's callback hears of its start and of every selection and may
// enable or disable OK; a script answers it by typing a folder into its
// path field (id 102) and clicking OK ----
using BFFCALLBACK = int (*)(HWND browser, UINT message, LPARAM parameter, LPARAM data);
struct BROWSEINFOA {
    HWND hwndOwner;
    LPCITEMIDLIST pidlRoot;
    LPSTR pszDisplayName;  // MAX_PATH characters: the chosen folder's name
    LPCSTR lpszTitle;
    UINT ulFlags;
    BFFCALLBACK lpfn;
    LPARAM lParam;
    int iImage;
};
enum : UINT { BIF_RETURNONLYFSDIRS = 0x0001 };
enum : UINT { BFFM_INITIALIZED = 1, BFFM_SELCHANGED = 2 };
enum : UINT { BFFM_ENABLEOK = WM_USER + 101, BFFM_SETSELECTIONA = WM_USER + 102 };
inline constexpr int kBrowsePathId = 102;
// The chosen folder's item list, or null when cancelled.
LPITEMIDLIST SHBrowseForFolderA(BROWSEINFOA* info);
// An item list naming a path (for a browser's root), freed with CoTaskMemFree.
LPITEMIDLIST MakePathIDListA(LPCSTR path);

// ---- Handlers of a file type ----
struct IShellExtInit : IUnknown {
    virtual HRESULT Initialize(LPCITEMIDLIST folder, IDataObject* selection, HKEY progIdKey) = 0;

protected:
    ~IShellExtInit() = default;
};
inline constexpr IID IID_IShellExtInit = {0x000214E8, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

using LPFNADDPROPSHEETPAGE = BOOL (*)(HPROPSHEETPAGE page, LPARAM parameter);
struct IShellPropSheetExt : IUnknown {
    virtual HRESULT AddPages(LPFNADDPROPSHEETPAGE add, LPARAM parameter) = 0;
    virtual HRESULT ReplacePage(UINT pageId, LPFNADDPROPSHEETPAGE replace, LPARAM parameter) = 0;

protected:
    ~IShellPropSheetExt() = default;
};
inline constexpr IID IID_IShellPropSheetExt = {0x000214E9, 0x0000, 0x0000,
                                               {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct IQueryInfo : IUnknown {
    // The tip as UTF-16 text from the shell's allocator; the caller frees it.
    virtual HRESULT GetInfoTip(DWORD flags, LPWSTR* tip) = 0;
    virtual HRESULT GetInfoFlags(DWORD* flags) = 0;

protected:
    ~IQueryInfo() = default;
};
inline constexpr IID IID_IQueryInfo = {0x00021500, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// ---- Folder columns ----
struct SHCOLUMNID {
    GUID fmtid;
    DWORD pid;
};
static_assert(sizeof(SHCOLUMNID) == 20);
using LPCSHCOLUMNID = const SHCOLUMNID*;
struct SHCOLUMNINIT {
    ULONG dwFlags;
    ULONG dwReserved;
    WCHAR wszFolder[MAX_PATH];
};
using LPCSHCOLUMNINIT = const SHCOLUMNINIT*;
enum : DWORD { SHCOLSTATE_TYPE_STR = 0x1, SHCOLSTATE_TYPE_INT = 0x2, SHCOLSTATE_TYPE_DATE = 0x3,
               SHCOLSTATE_ONBYDEFAULT = 0x10 };
#pragma pack(push, 1)
struct SHCOLUMNINFO {
    SHCOLUMNID scid;
    VARTYPE vt;
    DWORD fmt;       // LVCFMT_*
    UINT cChars;     // default width in characters
    DWORD csFlags;   // SHCOLSTATE_*
    WCHAR wszTitle[80];
    WCHAR wszDescription[128];
};
#pragma pack(pop)
struct SHCOLUMNDATA {
    ULONG dwFlags;
    DWORD dwFileAttributes;
    ULONG dwReserved;
    WCHAR* pwszExt;  // the item's extension within wszFile, with its dot
    WCHAR wszFile[MAX_PATH];
};
using LPCSHCOLUMNDATA = const SHCOLUMNDATA*;
struct IColumnProvider : IUnknown {
    virtual HRESULT Initialize(LPCSHCOLUMNINIT init) = 0;
    virtual HRESULT GetColumnInfo(DWORD index, SHCOLUMNINFO* info) = 0;
    virtual HRESULT GetItemData(LPCSHCOLUMNID column, LPCSHCOLUMNDATA item, VARIANT* data) = 0;

protected:
    ~IColumnProvider() = default;
};
inline constexpr IID IID_IColumnProvider = {0xE8025004, 0x1C42, 0x11D2, {0xBE, 0x2C, 0x00, 0xA0, 0xC9, 0xA8, 0x3D, 0xA1}};

// ---- Context menus of a file type ----
struct CMINVOKECOMMANDINFO {
    DWORD cbSize;
    DWORD fMask;
    HWND hwnd;
    LPCSTR lpVerb;  // a command offset in the low word when the high word is 0
    LPCSTR lpParameters;
    LPCSTR lpDirectory;
    int nShow;
    DWORD dwHotKey;
    HANDLE hIcon;
};
using LPCMINVOKECOMMANDINFO = CMINVOKECOMMANDINFO*;
enum : UINT { CMF_NORMAL = 0, GCS_VERBA = 0, GCS_HELPTEXTA = 1, GCS_VALIDATEA = 2, GCS_VERBW = 4, GCS_HELPTEXTW = 5 };
struct IContextMenu : IUnknown {
    // Adds the handler's items at 'index' from command id 'first'; the
    // number of items added (HRESULT code field).
    virtual HRESULT QueryContextMenu(HMENU menu, UINT index, UINT first, UINT last, UINT flags) = 0;
    virtual HRESULT InvokeCommand(LPCMINVOKECOMMANDINFO info) = 0;
    virtual HRESULT GetCommandString(UINT_PTR command, UINT type, UINT* reserved, LPSTR name, UINT chars) = 0;

protected:
    ~IContextMenu() = default;
};
inline constexpr IID IID_IContextMenu = {0x000214E4, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The shell's allocator (the task allocator); a reference to release.
HRESULT SHGetMalloc(LPMALLOC* malloc);

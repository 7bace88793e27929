// The common controls and property sheets: list view with its header, tree
// view, tab control, trackbar, progress bar, up-down control, tooltips,
// and PropertySheet with its pages. Each control keeps its real state and
// tells its parent what changes through WM_NOTIFY (or WM_HSCROLL for a
// trackbar), as the system's dialogs expect.
#pragma once

#include "user.h"

void InitCommonControls();
struct INITCOMMONCONTROLSEX {
    DWORD dwSize;
    // dwICC is a bit set choosing which groups of control classes to register; dwSize is expected
    // to be sizeof(INITCOMMONCONTROLSEX).
    DWORD dwICC;
};
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* icc);

// Class names passed to CreateWindow. Each A-suffixed name has an unsuffixed alias defined below
// it.
#define WC_LISTVIEWA "SysListView32"
#define WC_HEADERA "SysHeader32"
#define WC_TREEVIEWA "SysTreeView32"
#define WC_TABCONTROLA "SysTabControl32"
#define TRACKBAR_CLASSA "msctls_trackbar32"
#define PROGRESS_CLASSA "msctls_progress32"
#define UPDOWN_CLASSA "msctls_updown32"
#define TOOLTIPS_CLASSA "tooltips_class32"
#define WC_LISTVIEW WC_LISTVIEWA
#define WC_HEADER WC_HEADERA
#define WC_TREEVIEW WC_TREEVIEWA
#define WC_TABCONTROL WC_TABCONTROLA
#define TRACKBAR_CLASS TRACKBAR_CLASSA
#define PROGRESS_CLASS PROGRESS_CLASSA
#define UPDOWN_CLASS UPDOWN_CLASSA
#define TOOLTIPS_CLASS TOOLTIPS_CLASSA

// Each handle is a pointer to its own incomplete struct, so passing an HTREEITEM where an
// HIMAGELIST is expected fails to compile.
struct HIMAGELIST__;
using HIMAGELIST = HIMAGELIST__*;
struct HTREEITEM__;
using HTREEITEM = HTREEITEM__*;

// ---- Image lists ----
enum : UINT { ILC_MASK = 1, ILC_COLOR = 0, ILC_COLOR4 = 4, ILC_COLOR8 = 8, ILC_COLOR16 = 0x10, ILC_COLOR24 = 0x18,
              ILC_COLOR32 = 0x20 };
// ILD_SELECTED and ILD_FOCUS share the value 4, so they are one flag under two names.
enum : UINT { ILD_NORMAL = 0, ILD_TRANSPARENT = 1, ILD_SELECTED = 4, ILD_FOCUS = 4 };
// Pictures of one size kept side by side, each with its transparent pixels
// (a mask bitmap's set pixels, a mask colour, or an icon's background).
HIMAGELIST ImageList_Create(int cx, int cy, UINT flags, int initial, int grow);
BOOL ImageList_Destroy(HIMAGELIST list);
int ImageList_Add(HIMAGELIST list, HBITMAP image, HBITMAP mask);
// The mask colour marks which pixels of the image count as transparent, instead of a separate mask
// bitmap.
int ImageList_AddMasked(HIMAGELIST list, HBITMAP image, COLORREF mask);
int ImageList_ReplaceIcon(HIMAGELIST list, int index, HICON icon);
// Passes -1 as the index, which asks for a new image at the end rather than a replacement.
#define ImageList_AddIcon(list, icon) ImageList_ReplaceIcon(list, -1, icon)
BOOL ImageList_Remove(HIMAGELIST list, int index);
int ImageList_GetImageCount(HIMAGELIST list);
BOOL ImageList_GetIconSize(HIMAGELIST list, int* cx, int* cy);
BOOL ImageList_Draw(HIMAGELIST list, int index, HDC dc, int x, int y, UINT style);

// ---- Header ----
enum : UINT { HDM_FIRST = 0x1200, HDM_GETITEMCOUNT = HDM_FIRST + 0, HDM_GETITEMA = HDM_FIRST + 3,
              HDM_SETITEMA = HDM_FIRST + 4, HDM_GETITEMRECT = HDM_FIRST + 7 };
// HDI_WIDTH and HDI_HEIGHT are the same bit, since HDITEMA has a single size field, cxy, for
// either.
enum : UINT { HDI_WIDTH = 1, HDI_HEIGHT = 1, HDI_TEXT = 2, HDI_FORMAT = 4, HDI_LPARAM = 8 };
enum : int { HDF_LEFT = 0, HDF_RIGHT = 1, HDF_CENTER = 2, HDF_STRING = 0x4000 };
// mask says which fields are read or filled. cchTextMax is the size of the pszText buffer when
// text is read back.
struct HDITEMA {
    UINT mask;
    int cxy;
    LPSTR pszText;
    HBITMAP hbm;
    int cchTextMax;
    int fmt;
    LPARAM lParam;
};
using HDITEM = HDITEMA;
using HD_ITEM = HDITEMA;
// Notification codes count down from 0u - 300u, which wraps to 0xFFFFFED4 (-300 as an int).
// HDN_ITEMCLICKA is therefore -302 and HDN_ENDTRACKA -301.
enum : UINT { HDN_FIRST = 0u - 300u, HDN_ITEMCLICKA = HDN_FIRST - 2, HDN_ENDTRACKA = HDN_FIRST - 1 };
// The NMHDR comes first, so a WM_NOTIFY handler can read the common header and then cast to this
// type. iItem is the column index.
struct NMHEADERA {
    NMHDR hdr;
    int iItem;
    int iButton;
    HDITEMA* pitem;
};
using NMHEADER = NMHEADERA;

// ---- List view ----
inline constexpr DWORD LVS_ICON = 0;
inline constexpr DWORD LVS_REPORT = 1;
inline constexpr DWORD LVS_SMALLICON = 2;
inline constexpr DWORD LVS_LIST = 3;
// style & LVS_TYPEMASK gives the view. For example, a style of 0x0105 gives 1, the report view.
// The other bits below lie outside this mask.
inline constexpr DWORD LVS_TYPEMASK = 3;
inline constexpr DWORD LVS_SINGLESEL = 4;
inline constexpr DWORD LVS_SHOWSELALWAYS = 8;
inline constexpr DWORD LVS_SORTASCENDING = 0x10;
inline constexpr DWORD LVS_SORTDESCENDING = 0x20;
inline constexpr DWORD LVS_SHAREIMAGELISTS = 0x40;
inline constexpr DWORD LVS_NOLABELWRAP = 0x80;
inline constexpr DWORD LVS_AUTOARRANGE = 0x100;
inline constexpr DWORD LVS_EDITLABELS = 0x200;
inline constexpr DWORD LVS_OWNERDRAWFIXED = 0x400;
inline constexpr DWORD LVS_OWNERDATA = 0x1000;
inline constexpr DWORD LVS_NOSCROLL = 0x2000;
inline constexpr DWORD LVS_NOCOLUMNHEADER = 0x4000;
inline constexpr DWORD LVS_NOSORTHEADER = 0x8000;
// Extended styles form a separate word, set by LVM_SETEXTENDEDLISTVIEWSTYLE. That is why
// LVS_EX_GRIDLINES can equal LVS_REPORT without the two clashing.
inline constexpr DWORD LVS_EX_GRIDLINES = 1;
inline constexpr DWORD LVS_EX_CHECKBOXES = 4;
inline constexpr DWORD LVS_EX_FULLROWSELECT = 0x20;
// List-view messages count up from 0x1000, so LVM_INSERTITEMA is 0x1007. They are not listed in
// numeric order (LVM_HITTEST, +18, comes last), but every value is set explicitly.
enum : UINT {
    LVM_FIRST = 0x1000,
    LVM_GETBKCOLOR = LVM_FIRST + 0,
    LVM_SETBKCOLOR = LVM_FIRST + 1,
    LVM_GETIMAGELIST = LVM_FIRST + 2,
    LVM_SETIMAGELIST = LVM_FIRST + 3,
    LVM_GETITEMCOUNT = LVM_FIRST + 4,
    LVM_GETITEMA = LVM_FIRST + 5,
    LVM_SETITEMA = LVM_FIRST + 6,
    LVM_INSERTITEMA = LVM_FIRST + 7,
    LVM_DELETEITEM = LVM_FIRST + 8,
    LVM_DELETEALLITEMS = LVM_FIRST + 9,
    LVM_GETNEXTITEM = LVM_FIRST + 12,
    LVM_FINDITEMA = LVM_FIRST + 13,
    LVM_GETITEMRECT = LVM_FIRST + 14,
    LVM_ENSUREVISIBLE = LVM_FIRST + 19,
    LVM_SCROLL = LVM_FIRST + 20,
    LVM_REDRAWITEMS = LVM_FIRST + 21,
    LVM_GETCOLUMNA = LVM_FIRST + 25,
    LVM_SETCOLUMNA = LVM_FIRST + 26,
    LVM_INSERTCOLUMNA = LVM_FIRST + 27,
    LVM_DELETECOLUMN = LVM_FIRST + 28,
    LVM_GETCOLUMNWIDTH = LVM_FIRST + 29,
    LVM_SETCOLUMNWIDTH = LVM_FIRST + 30,
    LVM_GETHEADER = LVM_FIRST + 31,
    LVM_GETTOPINDEX = LVM_FIRST + 39,
    LVM_GETTEXTCOLOR = LVM_FIRST + 35,
    LVM_SETTEXTCOLOR = LVM_FIRST + 36,
    LVM_GETTEXTBKCOLOR = LVM_FIRST + 37,
    LVM_SETTEXTBKCOLOR = LVM_FIRST + 38,
    LVM_GETCOUNTPERPAGE = LVM_FIRST + 40,
    LVM_SETITEMSTATE = LVM_FIRST + 43,
    LVM_GETITEMSTATE = LVM_FIRST + 44,
    LVM_GETITEMTEXTA = LVM_FIRST + 45,
    LVM_SETITEMTEXTA = LVM_FIRST + 46,
    LVM_SETITEMCOUNT = LVM_FIRST + 47,
    LVM_SORTITEMS = LVM_FIRST + 48,
    LVM_GETSELECTEDCOUNT = LVM_FIRST + 50,
    LVM_SETEXTENDEDLISTVIEWSTYLE = LVM_FIRST + 54,
    LVM_GETEXTENDEDLISTVIEWSTYLE = LVM_FIRST + 55,
    LVM_HITTEST = LVM_FIRST + 18,
};
// These bits say which LVITEMA fields a message reads or fills. Fields whose bit is clear are
// ignored.
enum : UINT { LVIF_TEXT = 1, LVIF_IMAGE = 2, LVIF_PARAM = 4, LVIF_STATE = 8, LVIF_INDENT = 0x10 };
// The top four bits hold a state-image index, shifted left 12, so index 2 is stored as 0x2000.
enum : UINT { LVIS_FOCUSED = 1, LVIS_SELECTED = 2, LVIS_CUT = 4, LVIS_DROPHILITED = 8, LVIS_STATEIMAGEMASK = 0xF000 };
// Conditions for LVM_GETNEXTITEM. LVNI_ALL, 0, sets no condition.
enum : UINT { LVNI_ALL = 0, LVNI_FOCUSED = 1, LVNI_SELECTED = 2 };
enum : int { LVIR_BOUNDS = 0, LVIR_ICON = 1, LVIR_LABEL = 2, LVIR_SELECTBOUNDS = 3 };
enum : int { LVSIL_NORMAL = 0, LVSIL_SMALL = 1, LVSIL_STATE = 2 };
// A pointer with every bit set, only ever compared, never read through. It means the item's text
// is asked of the parent through LVN_GETDISPINFO.
#define LPSTR_TEXTCALLBACKA ((LPSTR)-1)
#define LPSTR_TEXTCALLBACK LPSTR_TEXTCALLBACKA
// Both values have a non-zero top byte, which RGB() always leaves zero, so neither can be mistaken
// for a colour.
#define CLR_NONE 0xFFFFFFFF
#define CLR_DEFAULT 0xFF000000
// iSubItem 0 is the item itself, and higher numbers are its columns. stateMask picks which bits of
// state apply.
struct LVITEMA {
    UINT mask;
    int iItem;
    int iSubItem;
    UINT state;
    UINT stateMask;
    LPSTR pszText;
    int cchTextMax;
    int iImage;
    LPARAM lParam;
    int iIndent;
};
using LVITEM = LVITEMA;
using LV_ITEM = LVITEMA;
enum : UINT { LVCF_FMT = 1, LVCF_WIDTH = 2, LVCF_TEXT = 4, LVCF_SUBITEM = 8 };
enum : int { LVCFMT_LEFT = 0, LVCFMT_RIGHT = 1, LVCFMT_CENTER = 2 };
// Negative widths for LVM_SETCOLUMNWIDTH: size the column to its contents, or to the wider of its
// contents and its header.
enum : int { LVSCW_AUTOSIZE = -1, LVSCW_AUTOSIZE_USEHEADER = -2 };
// cx is the column width in pixels, and iSubItem is the column's sub-item number.
struct LVCOLUMNA {
    UINT mask;
    int fmt;
    int cx;
    LPSTR pszText;
    int cchTextMax;
    int iSubItem;
};
using LVCOLUMN = LVCOLUMNA;
using LV_COLUMN = LVCOLUMNA;
// LVFI_PARTIAL together with LVFI_STRING matches items whose text starts with psz.
enum : UINT { LVFI_PARAM = 1, LVFI_STRING = 2, LVFI_PARTIAL = 8 };
struct LVFINDINFOA {
    UINT flags;
    LPCSTR psz;
    LPARAM lParam;
    POINT pt;
    UINT vkDirection;
};
// LVHT_ONITEM, 0xE, includes the LVHT_ONITEMLABEL bit (4), so test flags & LVHT_ONITEM to catch a
// hit on any part of the item.
enum : UINT { LVHT_NOWHERE = 1, LVHT_ONITEMLABEL = 4, LVHT_ONITEM = 0xE };
// pt goes in. flags, iItem and iSubItem come back, with iItem -1 when nothing is hit.
struct LVHITTESTINFO {
    POINT pt;
    UINT flags;
    int iItem;
    int iSubItem;
};
using PFNLVCOMPARE = int (*)(LPARAM, LPARAM, LPARAM);
// Counts down from -100, so LVN_ITEMCHANGED is -101, LVN_GETDISPINFOA -150 and LVN_KEYDOWN -155.
enum : UINT {
    LVN_FIRST = 0u - 100u,
    LVN_ITEMCHANGING = LVN_FIRST - 0,
    LVN_ITEMCHANGED = LVN_FIRST - 1,
    LVN_INSERTITEM = LVN_FIRST - 2,
    LVN_DELETEITEM = LVN_FIRST - 3,
    LVN_DELETEALLITEMS = LVN_FIRST - 4,
    LVN_COLUMNCLICK = LVN_FIRST - 8,
    LVN_KEYDOWN = LVN_FIRST - 55,
    LVN_GETDISPINFOA = LVN_FIRST - 50,
    LVN_ODCACHEHINT = LVN_FIRST - 13,
};
#define LVN_GETDISPINFO LVN_GETDISPINFOA
// uChanged holds the LVIF_ bits of what changed; uOldState and uNewState hold the state before and
// after.
struct NMLISTVIEW {
    NMHDR hdr;
    int iItem;
    int iSubItem;
    UINT uNewState;
    UINT uOldState;
    UINT uChanged;
    POINT ptAction;
    LPARAM lParam;
};
using NM_LISTVIEW = NMLISTVIEW;
using LPNMLISTVIEW = NMLISTVIEW*;
// Its leading fields match NMLISTVIEW, with uKeyFlags added at the end, so code that reads only
// the shared fields works with either.
struct NMITEMACTIVATE {
    NMHDR hdr;
    int iItem;
    int iSubItem;
    UINT uNewState;
    UINT uOldState;
    UINT uChanged;
    POINT ptAction;
    LPARAM lParam;
    UINT uKeyFlags;
};
// On LVN_GETDISPINFO the parent fills in the item fields that the mask asks for.
struct NMLVDISPINFOA {
    NMHDR hdr;
    LVITEMA item;
};
using LV_DISPINFO = NMLVDISPINFOA;
using NMLVDISPINFO = NMLVDISPINFOA;

// ---- Tree view ----
inline constexpr DWORD TVS_HASBUTTONS = 1;
inline constexpr DWORD TVS_HASLINES = 2;
inline constexpr DWORD TVS_LINESATROOT = 4;
inline constexpr DWORD TVS_EDITLABELS = 8;
inline constexpr DWORD TVS_SHOWSELALWAYS = 0x20;
inline constexpr DWORD TVS_FULLROWSELECT = 0x1000;
// Tree-view messages count up from 0x1100, so TVM_INSERTITEMA is 0x1100 itself. TVM_SORTCHILDREN,
// +19, is listed after +20.
enum : UINT {
    TV_FIRST = 0x1100,
    TVM_INSERTITEMA = TV_FIRST + 0,
    TVM_DELETEITEM = TV_FIRST + 1,
    TVM_EXPAND = TV_FIRST + 2,
    TVM_GETITEMRECT = TV_FIRST + 4,
    TVM_GETCOUNT = TV_FIRST + 5,
    TVM_SETIMAGELIST = TV_FIRST + 9,
    TVM_GETNEXTITEM = TV_FIRST + 10,
    TVM_SELECTITEM = TV_FIRST + 11,
    TVM_GETITEMA = TV_FIRST + 12,
    TVM_SETITEMA = TV_FIRST + 13,
    TVM_ENSUREVISIBLE = TV_FIRST + 20,
    TVM_SORTCHILDREN = TV_FIRST + 19,
};
// Sentinel handles made from negative numbers: ROOT is -0x10000, and FIRST, LAST and SORT are one,
// two and three above it.
#define TVI_ROOT ((HTREEITEM)(ULONG_PTR)-0x10000)
#define TVI_FIRST ((HTREEITEM)(ULONG_PTR)-0x0FFFF)
#define TVI_LAST ((HTREEITEM)(ULONG_PTR)-0x0FFFE)
#define TVI_SORT ((HTREEITEM)(ULONG_PTR)-0x0FFFD)
// TVIF_HANDLE means hItem names the item to read or change.
enum : UINT { TVIF_TEXT = 1, TVIF_IMAGE = 2, TVIF_PARAM = 4, TVIF_STATE = 8, TVIF_HANDLE = 0x10,
              TVIF_SELECTEDIMAGE = 0x20, TVIF_CHILDREN = 0x40 };
enum : UINT { TVIS_SELECTED = 2, TVIS_BOLD = 0x10, TVIS_EXPANDED = 0x20 };
// Relations for TVM_GETNEXTITEM's wParam. TVGN_CARET is the selected item.
enum : UINT { TVGN_ROOT = 0, TVGN_NEXT = 1, TVGN_PREVIOUS = 2, TVGN_PARENT = 3, TVGN_CHILD = 4,
              TVGN_FIRSTVISIBLE = 5, TVGN_NEXTVISIBLE = 6, TVGN_CARET = 9 };
// TVE_TOGGLE, 3, is the collapse and expand bits together.
enum : UINT { TVE_COLLAPSE = 1, TVE_EXPAND = 2, TVE_TOGGLE = 3 };
// Filled into NMTREEVIEWA.action to say how a selection change came about.
enum : UINT { TVC_UNKNOWN = 0, TVC_BYMOUSE = 1, TVC_BYKEYBOARD = 2 };
struct TVITEMA {
    UINT mask;
    HTREEITEM hItem;
    UINT state;
    UINT stateMask;
    LPSTR pszText;
    int cchTextMax;
    int iImage;
    int iSelectedImage;
    int cChildren;
    LPARAM lParam;
};
using TVITEM = TVITEMA;
using TV_ITEM = TVITEMA;
// hParent is TVI_ROOT for a top-level item. hInsertAfter is a sibling or one of TVI_FIRST,
// TVI_LAST and TVI_SORT.
struct TVINSERTSTRUCTA {
    HTREEITEM hParent;
    HTREEITEM hInsertAfter;
    TVITEMA item;
};
using TVINSERTSTRUCT = TVINSERTSTRUCTA;
using TV_INSERTSTRUCT = TVINSERTSTRUCTA;
// Counts down from -400, so TVN_SELCHANGINGA is -401 and TVN_DELETEITEMA is -409.
enum : UINT {
    TVN_FIRST = 0u - 400u,
    TVN_SELCHANGINGA = TVN_FIRST - 1,
    TVN_SELCHANGEDA = TVN_FIRST - 2,
    TVN_GETDISPINFOA = TVN_FIRST - 3,
    TVN_ITEMEXPANDINGA = TVN_FIRST - 5,
    TVN_ITEMEXPANDEDA = TVN_FIRST - 6,
    TVN_DELETEITEMA = TVN_FIRST - 9,
};
#define TVN_SELCHANGING TVN_SELCHANGINGA
#define TVN_SELCHANGED TVN_SELCHANGEDA
#define TVN_ITEMEXPANDING TVN_ITEMEXPANDINGA
#define TVN_ITEMEXPANDED TVN_ITEMEXPANDEDA
// itemOld and itemNew describe the item before and after, for example the old and new selection on
// TVN_SELCHANGED.
struct NMTREEVIEWA {
    NMHDR hdr;
    UINT action;
    TVITEMA itemOld;
    TVITEMA itemNew;
    POINT ptDrag;
};
using NMTREEVIEW = NMTREEVIEWA;
using NM_TREEVIEW = NMTREEVIEWA;
using LPNMTREEVIEW = NMTREEVIEWA*;

// ---- Tab control ----
inline constexpr DWORD TCS_BOTTOM = 2;
inline constexpr DWORD TCS_MULTILINE = 0x200;
inline constexpr DWORD TCS_FIXEDWIDTH = 0x400;
inline constexpr DWORD TCS_FOCUSNEVER = 0x8000;
// Tab messages count up from 0x1300, so TCM_GETCURSEL is 0x130B.
enum : UINT {
    TCM_FIRST = 0x1300,
    TCM_GETIMAGELIST = TCM_FIRST + 2,
    TCM_SETIMAGELIST = TCM_FIRST + 3,
    TCM_GETITEMCOUNT = TCM_FIRST + 4,
    TCM_GETITEMA = TCM_FIRST + 5,
    TCM_SETITEMA = TCM_FIRST + 6,
    TCM_INSERTITEMA = TCM_FIRST + 7,
    TCM_DELETEITEM = TCM_FIRST + 8,
    TCM_DELETEALLITEMS = TCM_FIRST + 9,
    TCM_GETITEMRECT = TCM_FIRST + 10,
    TCM_GETCURSEL = TCM_FIRST + 11,
    TCM_SETCURSEL = TCM_FIRST + 12,
    TCM_ADJUSTRECT = TCM_FIRST + 40,
    TCM_GETCURFOCUS = TCM_FIRST + 47,
    TCM_SETCURFOCUS = TCM_FIRST + 48,
};
enum : UINT { TCIF_TEXT = 1, TCIF_IMAGE = 2, TCIF_PARAM = 8, TCIF_STATE = 0x10 };
// dwStateMask picks which bits of dwState apply. iImage indexes the control's image list.
struct TCITEMA {
    UINT mask;
    DWORD dwState;
    DWORD dwStateMask;
    LPSTR pszText;
    int cchTextMax;
    int iImage;
    LPARAM lParam;
};
using TCITEM = TCITEMA;
using TC_ITEM = TCITEMA;
// TCN_SELCHANGING, -552, comes before the selection moves and TCN_SELCHANGE, -551, after it.
enum : UINT { TCN_FIRST = 0u - 550u, TCN_KEYDOWN = TCN_FIRST - 0, TCN_SELCHANGE = TCN_FIRST - 1, TCN_SELCHANGING = TCN_FIRST - 2 };

// ---- Trackbar ----
inline constexpr DWORD TBS_AUTOTICKS = 1;
inline constexpr DWORD TBS_VERT = 2;
// Zero-valued, so a horizontal trackbar with ticks at the bottom is what a style with neither bit
// set gives.
inline constexpr DWORD TBS_HORZ = 0;
inline constexpr DWORD TBS_TOP = 4;
inline constexpr DWORD TBS_BOTTOM = 0;
inline constexpr DWORD TBS_BOTH = 8;
inline constexpr DWORD TBS_NOTICKS = 0x10;
inline constexpr DWORD TBS_ENABLESELRANGE = 0x20;
enum : UINT {
    // Trackbar messages start at WM_USER itself.
    TBM_GETPOS = WM_USER,
    TBM_GETRANGEMIN = WM_USER + 1,
    TBM_GETRANGEMAX = WM_USER + 2,
    TBM_SETTIC = WM_USER + 4,
    TBM_SETPOS = WM_USER + 5,
    TBM_SETRANGE = WM_USER + 6,
    TBM_SETRANGEMIN = WM_USER + 7,
    TBM_SETRANGEMAX = WM_USER + 8,
    TBM_CLEARTICS = WM_USER + 9,
    TBM_SETTICFREQ = WM_USER + 20,
    TBM_SETPAGESIZE = WM_USER + 21,
    TBM_GETPAGESIZE = WM_USER + 22,
    TBM_SETLINESIZE = WM_USER + 23,
    TBM_GETLINESIZE = WM_USER + 24,
};
// Scroll codes a trackbar puts in the low word of WM_HSCROLL's wParam. TB_ENDTRACK, 8, follows the
// others.
enum : UINT { TB_LINEUP = 0, TB_LINEDOWN = 1, TB_PAGEUP = 2, TB_PAGEDOWN = 3, TB_THUMBPOSITION = 4,
              TB_THUMBTRACK = 5, TB_TOP = 6, TB_BOTTOM = 7, TB_ENDTRACK = 8 };

// ---- Progress bar ----
inline constexpr DWORD PBS_SMOOTH = 1;
inline constexpr DWORD PBS_VERTICAL = 4;
enum : UINT {
    // This number is shared with TBM_GETRANGEMIN and TTM_ACTIVATE; the class of the window
    // receiving the message decides its meaning.
    PBM_SETRANGE = WM_USER + 1,
    PBM_SETPOS = WM_USER + 2,
    PBM_DELTAPOS = WM_USER + 3,
    PBM_SETSTEP = WM_USER + 4,
    PBM_STEPIT = WM_USER + 5,
    // PBM_SETRANGE packs both limits into lParam's two 16-bit halves. This one takes the minimum
    // in wParam and the maximum in lParam.
    PBM_SETRANGE32 = WM_USER + 6,
    PBM_GETRANGE = WM_USER + 7,
    PBM_GETPOS = WM_USER + 8,
    PBM_SETBARCOLOR = WM_USER + 9,
};

// ---- Up-down ----
inline constexpr DWORD UDS_WRAP = 1;
inline constexpr DWORD UDS_SETBUDDYINT = 2;
inline constexpr DWORD UDS_ALIGNRIGHT = 4;
inline constexpr DWORD UDS_ALIGNLEFT = 8;
inline constexpr DWORD UDS_AUTOBUDDY = 0x10;
inline constexpr DWORD UDS_ARROWKEYS = 0x20;
inline constexpr DWORD UDS_HORZ = 0x40;
inline constexpr DWORD UDS_NOTHOUSANDS = 0x80;
enum : UINT {
    // These numbers overlap PSM_SETCURSEL and the messages after it; as with the others, the
    // receiving class decides the meaning.
    UDM_SETRANGE = WM_USER + 101,
    UDM_GETRANGE = WM_USER + 102,
    UDM_SETPOS = WM_USER + 103,
    UDM_GETPOS = WM_USER + 104,
    UDM_SETBUDDY = WM_USER + 105,
    UDM_GETBUDDY = WM_USER + 106,
    UDM_SETRANGE32 = WM_USER + 111,
    UDM_GETRANGE32 = WM_USER + 112,
    UDM_SETPOS32 = WM_USER + 113,
    UDM_GETPOS32 = WM_USER + 114,
};
// UDN_FIRST wraps to -721, so UDN_DELTAPOS is -722.
enum : UINT { UDN_FIRST = 0u - 721u, UDN_DELTAPOS = UDN_FIRST - 1 };
// iPos is the position before the change, and iDelta is the step proposed.
struct NMUPDOWN {
    NMHDR hdr;
    int iPos;
    int iDelta;
};
using NM_UPDOWN = NMUPDOWN;
using LPNMUPDOWN = NMUPDOWN*;

// ---- Tooltips ----
enum : UINT { TTF_IDISHWND = 1, TTF_SUBCLASS = 0x10 };
// Tooltip messages are listed out of numeric order (TTM_UPDATETIPTEXTA, +12, before TTM_GETTEXTA,
// +11), but each value is set explicitly.
enum : UINT { TTM_ACTIVATE = WM_USER + 1, TTM_ADDTOOLA = WM_USER + 4, TTM_DELTOOLA = WM_USER + 5,
              TTM_GETTOOLCOUNT = WM_USER + 13, TTM_UPDATETIPTEXTA = WM_USER + 12, TTM_GETTEXTA = WM_USER + 11,
              TTM_SETMAXTIPWIDTH = WM_USER + 24, TTM_RELAYEVENT = WM_USER + 7 };
// This layer's own: how many messages were relayed to the tip (tests).
inline constexpr UINT TTM_GETRELAYCOUNT = WM_USER + 0x7F0;
// cbSize is the struct's size. The tool is named by hwnd and uId, and rect is the area in hwnd
// that shows the tip.
struct TOOLINFOA {
    UINT cbSize;
    UINT uFlags;
    HWND hwnd;
    UINT_PTR uId;
    RECT rect;
    HINSTANCE hinst;
    LPSTR lpszText;
    LPARAM lParam;
};
using TOOLINFO = TOOLINFOA;

// ---- Property sheets ----
struct HPROPSHEETPAGE__;
using HPROPSHEETPAGE = HPROPSHEETPAGE__*;
// Declared ahead so that the callback type on the next line can name it.
struct PROPSHEETPAGEA;
using LPFNPSPCALLBACKA = UINT (*)(HWND, UINT, PROPSHEETPAGEA*);
inline constexpr DWORD PSP_DEFAULT = 0;
inline constexpr DWORD PSP_DLGINDIRECT = 1;
inline constexpr DWORD PSP_USETITLE = 8;
inline constexpr DWORD PSP_USECALLBACK = 0x80;
inline constexpr DWORD PSP_HASHELP = 0x20;
// The page counts itself in *pcRefParent (its module's count of live
// objects) from its creation to its destruction.
inline constexpr DWORD PSP_USEREFPARENT = 0x40;
// The template comes from pszTemplate or, with PSP_DLGINDIRECT, from pResource. pszTitle is used
// with PSP_USETITLE and pfnCallback with PSP_USECALLBACK.
struct PROPSHEETPAGEA {
    DWORD dwSize;
    DWORD dwFlags;
    HINSTANCE hInstance;
    LPCSTR pszTemplate;           // a template id of the module...
    const DLGTEMPLATEA* pResource;  // ...or the template itself (PSP_DLGINDIRECT)
    HICON hIcon;
    LPCSTR pszTitle;
    DLGPROC pfnDlgProc;
    LPARAM lParam;
    LPFNPSPCALLBACKA pfnCallback;
    UINT* pcRefParent;
};
using PROPSHEETPAGE = PROPSHEETPAGEA;
using LPCPROPSHEETPAGEA = const PROPSHEETPAGEA*;
// Flag bits for PROPSHEETHEADERA.dwFlags. PSH_PROPSHEETPAGE picks which array of pages the header
// carries.
inline constexpr DWORD PSH_DEFAULT = 0;
inline constexpr DWORD PSH_PROPTITLE = 1;
inline constexpr DWORD PSH_USEHICON = 2;
inline constexpr DWORD PSH_PROPSHEETPAGE = 8;
inline constexpr DWORD PSH_NOAPPLYNOW = 0x80;
inline constexpr DWORD PSH_USEPSTARTPAGE = 0x800;
inline constexpr DWORD PSH_MODELESS = 0x400;
inline constexpr DWORD PSH_USECALLBACK = 0x100;
// nPages counts the entries of whichever page array is used, and nStartPage is the index of the
// page shown first.
struct PROPSHEETHEADERA {
    DWORD dwSize;
    DWORD dwFlags;
    HWND hwndParent;
    HINSTANCE hInstance;
    HICON hIcon;
    LPCSTR pszCaption;
    UINT nPages;
    UINT nStartPage;
    const PROPSHEETPAGEA* ppsp;  // PSH_PROPSHEETPAGE
    HPROPSHEETPAGE* phpage;      // otherwise
    int (*pfnCallback)(HWND, UINT, LPARAM);
};
using PROPSHEETHEADER = PROPSHEETHEADERA;
// Codes passed to the sheet's pfnCallback: before the sheet is created and after it is set up.
enum : UINT { PSCB_INITIALIZED = 1, PSCB_PRECREATE = 2 };
// Codes passed to a page's pfnCallback when the page is created and when it is released.
enum : UINT { PSPCB_RELEASE = 1, PSPCB_CREATE = 2 };
HPROPSHEETPAGE CreatePropertySheetPageA(const PROPSHEETPAGEA* page);
BOOL DestroyPropertySheetPage(HPROPSHEETPAGE page);
INT_PTR PropertySheetA(const PROPSHEETHEADERA* header);
#define CreatePropertySheetPage CreatePropertySheetPageA
#define PropertySheet PropertySheetA
// Sheet messages from WM_USER + 101. PSM_PRESSBUTTON takes one of the PSBTN_ indices below.
enum : UINT {
    PSM_SETCURSEL = WM_USER + 101,
    PSM_REMOVEPAGE = WM_USER + 102,
    PSM_ADDPAGE = WM_USER + 103,
    PSM_CHANGED = WM_USER + 104,
    PSM_RESTARTWINDOWS = WM_USER + 105,
    PSM_REBOOTSYSTEM = WM_USER + 106,
    PSM_CANCELTOCLOSE = WM_USER + 107,
    PSM_QUERYSIBLINGS = WM_USER + 108,
    PSM_UNCHANGED = WM_USER + 109,
    PSM_APPLY = WM_USER + 110,
    PSM_SETTITLEA = WM_USER + 111,
    PSM_PRESSBUTTON = WM_USER + 113,
    PSM_SETCURSELID = WM_USER + 114,
    PSM_GETTABCONTROL = WM_USER + 116,
    PSM_ISDIALOGMESSAGE = WM_USER + 117,
    PSM_GETCURRENTPAGEHWND = WM_USER + 118,
};
enum : int { PSBTN_BACK = 0, PSBTN_NEXT = 1, PSBTN_FINISH = 2, PSBTN_OK = 3, PSBTN_APPLYNOW = 4, PSBTN_CANCEL = 5,
             PSBTN_HELP = 6 };
// Counts down from -200, so PSN_APPLY is -202 and PSN_QUERYCANCEL is -209.
enum : UINT {
    PSN_FIRST = 0u - 200u,
    PSN_SETACTIVE = PSN_FIRST - 0,
    PSN_KILLACTIVE = PSN_FIRST - 1,
    PSN_APPLY = PSN_FIRST - 2,
    PSN_RESET = PSN_FIRST - 3,
    PSN_HELP = PSN_FIRST - 5,
    PSN_QUERYCANCEL = PSN_FIRST - 9,
};
// A page's answer to a sheet notification. PSNRET_NOERROR lets the action go ahead, and the other
// two refuse it.
enum : LONG { PSNRET_NOERROR = 0, PSNRET_INVALID = 1, PSNRET_INVALID_NOCHANGEPAGE = 2 };
// The sheet sends this with WM_NOTIFY, the common header first.
struct PSHNOTIFY {
    NMHDR hdr;
    LPARAM lParam;
};
// The sheet's buttons.
enum : int { ID_APPLY_NOW = 0x3021, IDC_PROPSHEET_TAB = 0x3020 };

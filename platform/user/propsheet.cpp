// Property sheets: a dialog with a tab control of pages and OK, Cancel and
// Apply. A page's dialog is made the first time it is shown; leaving a
// page asks it (PSN_KILLACTIVE), Apply and OK ask every page made so far
// (PSN_APPLY) and a page that refuses keeps the sheet open on it; Cancel
// tells them (PSN_RESET). Apply is enabled while a page says it changed.
#include <algorithm>
#include <memory>
#include <string>

#include "commctrl.h"
#include "user_internal.h"

namespace user {
namespace {

// What an HPROPSHEETPAGE handle points to: a copy of the caller's page description, the tab's
// title, the page dialog once MakePage has made it, and a changed flag that PSM_CHANGED and
// PSM_UNCHANGED set and that a successful Apply clears.
struct PageRecord {
    PROPSHEETPAGEA psp{};
    std::string title;
    HWND hwnd = nullptr;
    bool changed = false;
};

// State for one open sheet, kept in the dialog's DWLP_USER slot from WM_INITDIALOG on. The pages
// are borrowed pointers owned by the caller or by PropertySheetA's owned list, and current is an
// index into pages, with -1 while no page is shown.
struct Sheet {
    const PROPSHEETHEADERA* header = nullptr;
    std::vector<PageRecord*> pages;
    int current = -1;
    HWND hwnd = nullptr;
    HWND tab = nullptr;
    bool modeless = false;
};

// With PSP_DLGINDIRECT the page carries its own template; otherwise it is looked up by module and
// id in the registered resource table, and null comes back if it was never registered.
const DLGTEMPLATEA* TemplateOf(const PROPSHEETPAGEA& psp)
{
    if (psp.dwFlags & PSP_DLGINDIRECT) return psp.pResource;
    return FindDialogTemplate(psp.hInstance, psp.pszTemplate);
}

Sheet* SheetOf(HWND hwnd) { return reinterpret_cast<Sheet*>(GetWindowLongPtrA(hwnd, DWLP_USER)); }

LRESULT NotifyPage(Sheet* sheet, PageRecord* page, UINT code, LPARAM param = 0)
{
    if (!page->hwnd) return 0;
    PSHNOTIFY nm{{sheet->hwnd, 0, code}, param};
    return SendMessageA(page->hwnd, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&nm));
}

// Makes the page's dialog the first time it is needed and returns true at once for a page already
// made, so it is cheap to call on every activation.
bool MakePage(Sheet* sheet, PageRecord* page)
{
    if (page->hwnd) return true;
    const DLGTEMPLATEA* t = TemplateOf(page->psp);
    if (!t) return false;
    // A page is a child dialog inside the tab's display area.
    DLGTEMPLATEA child = *t;
    // Popup and frame styles are stripped and WS_CHILD | DS_CONTROL added, so the page draws
    // inside the sheet and its controls join the sheet's tab order; x and y are zeroed because
    // SetWindowPos places it below.
    child.style = (t->style & ~(WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE | DS_MODALFRAME)) | WS_CHILD | DS_CONTROL;
    child.x = child.y = 0;
    // The page's callback hears PSPCB_CREATE before its dialog exists, so it gets no window.
    if ((page->psp.dwFlags & PSP_USECALLBACK) && page->psp.pfnCallback)
        page->psp.pfnCallback(nullptr, PSPCB_CREATE, &page->psp);
    // The page dialog is parented to the sheet and receives its own PROPSHEETPAGEA copy as the
    // WM_INITDIALOG parameter.
    page->hwnd = CreateDialogIndirectParamA(page->psp.hInstance, &child, sheet->hwnd, page->psp.pfnDlgProc,
                                            reinterpret_cast<LPARAM>(&page->psp));
    if (!page->hwnd) return false;
    // The tab's screen rectangle is turned into sheet client coordinates, then TCM_ADJUSTRECT with
    // FALSE shrinks it to the display area below the tab strip.
    RECT area;
    GetWindowRect(sheet->tab, &area);
    POINT tl{area.left, area.top}, br{area.right, area.bottom};
    ScreenToClient(sheet->hwnd, &tl);
    ScreenToClient(sheet->hwnd, &br);
    area = RECT{tl.x, tl.y, br.x, br.y};
    SendMessageA(sheet->tab, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&area));
    SetWindowPos(page->hwnd, HWND_TOP, area.left, area.top, area.right - area.left, area.bottom - area.top, 0);
    return true;
}

// Fails, leaving current and the visible page as they were, on an out-of-range index, a page whose
// dialog can't be made, or a page answering -1 to PSN_SETACTIVE. It never sends PSN_KILLACTIVE;
// callers ask the page being left first.
bool Activate(Sheet* sheet, int index)
{
    if (index < 0 || index >= static_cast<int>(sheet->pages.size())) return false;
    PageRecord* page = sheet->pages[index];
    if (!MakePage(sheet, page)) return false;
    if (NotifyPage(sheet, page, PSN_SETACTIVE) == -1) return false;  // the page would not be shown
    for (PageRecord* other : sheet->pages)
        if (other != page && other->hwnd) ShowWindow(other->hwnd, SW_HIDE);
    sheet->current = index;
    SendMessageA(sheet->tab, TCM_SETCURSEL, index, 0);
    ShowWindow(page->hwnd, SW_SHOW);
    // Focus goes to the page's first tab stop, which is why WM_INITDIALOG returns FALSE.
    if (HWND first = GetNextDlgTabItem(page->hwnd, nullptr, FALSE)) SetFocus(first);
    return true;
}

// Null before the first activation or after the shown page was removed and nothing could replace
// it.
PageRecord* Current(Sheet* sheet)
{
    return sheet->current >= 0 && sheet->current < static_cast<int>(sheet->pages.size()) ? sheet->pages[sheet->current] : nullptr;
}

void UpdateApply(Sheet* sheet)
{
    const bool any = std::any_of(sheet->pages.begin(), sheet->pages.end(), [](PageRecord* p) { return p->changed; });
    // A sheet made with PSH_NOAPPLYNOW has no Apply button, so GetDlgItem finds nothing and the
    // flags only matter for OK.
    if (HWND apply = GetDlgItem(sheet->hwnd, ID_APPLY_NOW)) EnableWindow(apply, any);
}

// The shown page is checked first with PSN_KILLACTIVE, and a nonzero answer stops everything. Then
// each page with a window hears PSN_APPLY in order; pages never shown are skipped. Example: with
// three made pages, if page 1 answers PSNRET_INVALID_NOCHANGEPAGE, page 1 is shown, page 2 never
// hears PSN_APPLY and every changed flag stays set.
bool Apply(Sheet* sheet)
{
    if (PageRecord* cur = Current(sheet); cur && NotifyPage(sheet, cur, PSN_KILLACTIVE)) return false;
    for (size_t i = 0; i < sheet->pages.size(); ++i) {
        PageRecord* page = sheet->pages[i];
        if (!page->hwnd) continue;
        const LRESULT r = NotifyPage(sheet, page, PSN_APPLY, 0);
        if (r == PSNRET_INVALID_NOCHANGEPAGE) {
            Activate(sheet, static_cast<int>(i));
            return false;
        }
        // PSNRET_INVALID also stops the apply, but stays on whichever page is shown.
        if (r == PSNRET_INVALID) return false;
    }
    // Flags are cleared only after every made page accepted, which disables Apply.
    for (PageRecord* page : sheet->pages) page->changed = false;
    UpdateApply(sheet);
    return true;
}

// For a modal sheet the result becomes PropertySheetA's return value: 1 after OK, 0 after Cancel.
void Finish(Sheet* sheet, INT_PTR result)
{
    if (sheet->modeless)
        DestroyWindow(sheet->hwnd);
    else
        EndDialog(sheet->hwnd, result);
}

// A nonzero handle is matched by pointer and the index is then ignored; with handle 0 the index
// picks the page. Example: handle 0 and index 2 of three pages gives pages[2] and *at = 2. *at is
// written only on success.
PageRecord* PageByHandleOrIndex(Sheet* sheet, WPARAM index, LPARAM handle, int* at)
{
    for (size_t i = 0; i < sheet->pages.size(); ++i)
        if (handle ? reinterpret_cast<LPARAM>(sheet->pages[i]) == handle : i == index) {
            *at = static_cast<int>(i);
            return sheet->pages[i];
        }
    return nullptr;
}

INT_PTR CALLBACK SheetProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // At WM_INITDIALOG the Sheet arrives in lParam before it is stored; any message for which the
    // slot is still null is left unhandled.
    Sheet* sheet = msg == WM_INITDIALOG ? reinterpret_cast<Sheet*>(lParam) : SheetOf(hwnd);
    if (!sheet) return FALSE;
    auto answer = [&](LRESULT r) {
        // A dialog procedure returns a message's result through DWLP_MSGRESULT; the TRUE marks the
        // message as handled.
        SetWindowLongPtrA(hwnd, DWLP_MSGRESULT, r);
        return TRUE;
    };
    switch (msg) {
    case WM_INITDIALOG: {
        SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
        sheet->hwnd = hwnd;
        sheet->tab = GetDlgItem(hwnd, IDC_PROPSHEET_TAB);
        for (size_t i = 0; i < sheet->pages.size(); ++i) {
            // One tab per page in page order, so a tab's index is always its page's index.
            TCITEMA item{TCIF_TEXT, 0, 0, sheet->pages[i]->title.data(), 0, -1, 0};
            SendMessageA(sheet->tab, TCM_INSERTITEMA, i, reinterpret_cast<LPARAM>(&item));
        }
        UpdateApply(sheet);
        // The header's callback hears PSCB_INITIALIZED once the tabs exist, before any page dialog
        // is made.
        if (sheet->header->pfnCallback) sheet->header->pfnCallback(hwnd, PSCB_INITIALIZED, 0);
        // nStartPage is clamped to the last page, so 7 with three pages starts on page 2.
        // PropertySheetA rejects nPages of 0, so size() - 1 cannot wrap.
        const UINT start = std::min<UINT>(sheet->header->nStartPage, static_cast<UINT>(sheet->pages.size()) - 1);
        Activate(sheet, static_cast<int>(start));
        return FALSE;  // the page set the focus
    }
    case WM_NOTIFY: {
        auto* nm = reinterpret_cast<NMHDR*>(lParam);
        // Only the tab control's notifications are handled here.
        if (nm->hwndFrom != sheet->tab) return FALSE;
        if (nm->code == TCN_SELCHANGING) {
            PageRecord* cur = Current(sheet);
            // TRUE in DWLP_MSGRESULT cancels the tab change, so a page refusing PSN_KILLACTIVE
            // keeps its tab selected.
            return answer(cur && NotifyPage(sheet, cur, PSN_KILLACTIVE) ? TRUE : FALSE);
        }
        if (nm->code == TCN_SELCHANGE) {
            const int to = static_cast<int>(SendMessageA(sheet->tab, TCM_GETCURSEL, 0, 0));
            // If the new page won't show, the tab selection is put back so the tab and the shown
            // page agree.
            if (!Activate(sheet, to)) SendMessageA(sheet->tab, TCM_SETCURSEL, sheet->current, 0);
            return TRUE;
        }
        return FALSE;
    }
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDOK:
            // OK closes the sheet only if every made page accepted the apply.
            if (Apply(sheet)) Finish(sheet, 1);
            return TRUE;
        case IDCANCEL: {
            PageRecord* cur = Current(sheet);
            // A nonzero PSN_QUERYCANCEL from the shown page keeps the sheet open; otherwise each
            // page hears PSN_RESET, though NotifyPage skips those never made.
            if (cur && NotifyPage(sheet, cur, PSN_QUERYCANCEL)) return TRUE;
            for (PageRecord* page : sheet->pages) NotifyPage(sheet, page, PSN_RESET);
            Finish(sheet, 0);
            return TRUE;
        }
        case ID_APPLY_NOW: Apply(sheet); return TRUE;
        default: return FALSE;
        }
    case PSM_CHANGED:
    case PSM_UNCHANGED:
        // wParam is the page's window; only that page's flag changes, but Apply is recomputed even
        // when no page matches.
        for (PageRecord* page : sheet->pages)
            if (page->hwnd == reinterpret_cast<HWND>(wParam)) page->changed = msg == PSM_CHANGED;
        UpdateApply(sheet);
        return answer(0);
    case PSM_PRESSBUTTON: {
        // Any other button value maps to 0 and nothing is posted.
        const int id = wParam == PSBTN_OK ? IDOK : wParam == PSBTN_CANCEL ? IDCANCEL : wParam == PSBTN_APPLYNOW ? ID_APPLY_NOW : 0;
        // Pressed as a user would, after the caller's message is done.
        if (id) PostMessageA(hwnd, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(hwnd, id)));
        return answer(0);
    }
    case PSM_QUERYSIBLINGS:
        // Each made page is asked in order, and the first nonzero answer is returned without
        // asking the rest.
        for (PageRecord* page : sheet->pages)
            if (page->hwnd)
                if (LRESULT r = SendMessageA(page->hwnd, PSM_QUERYSIBLINGS, wParam, lParam)) return answer(r);
        return answer(0);
    case PSM_GETTABCONTROL: return answer(reinterpret_cast<LRESULT>(sheet->tab));
    case PSM_GETCURRENTPAGEHWND: return answer(reinterpret_cast<LRESULT>(Current(sheet) ? Current(sheet)->hwnd : nullptr));
    // Nonzero wParam steps back, zero steps forward, wrapping round. Example: four pages, current
    // 0, back gives (0 + 3) % 4 = 3; forward from 3 gives 4 % 4 = 0. Sheets with fewer than two
    // pages do nothing.
    case kSheetPageKey: {
        const int count = static_cast<int>(sheet->pages.size());
        if (count < 2) return answer(TRUE);
        const int to = (sheet->current + (wParam ? count - 1 : 1)) % count;
        // As a click on the tab would: the page left may refuse.
        PageRecord* cur = Current(sheet);
        if (cur && NotifyPage(sheet, cur, PSN_KILLACTIVE)) return answer(TRUE);
        if (!Activate(sheet, to)) SendMessageA(sheet->tab, TCM_SETCURSEL, sheet->current, 0);
        return answer(TRUE);
    }
    case PSM_SETCURSEL: {
        int at = -1;
        if (!PageByHandleOrIndex(sheet, wParam, lParam, &at)) return answer(FALSE);
        PageRecord* cur = Current(sheet);
        // Reselecting the shown page skips the PSN_KILLACTIVE question and just sends
        // PSN_SETACTIVE again.
        if (cur && at != sheet->current && NotifyPage(sheet, cur, PSN_KILLACTIVE)) return answer(FALSE);
        return answer(Activate(sheet, at));
    }
    case PSM_ADDPAGE: {
        // lParam is a record from CreatePropertySheetPageA; its dialog waits until the page is
        // first shown, and the caller keeps ownership.
        auto* page = reinterpret_cast<PageRecord*>(lParam);
        if (!page) return answer(FALSE);
        sheet->pages.push_back(page);
        TCITEMA item{TCIF_TEXT, 0, 0, page->title.data(), 0, -1, 0};
        SendMessageA(sheet->tab, TCM_INSERTITEMA, sheet->pages.size() - 1, reinterpret_cast<LPARAM>(&item));
        return answer(TRUE);
    }
    case PSM_REMOVEPAGE: {
        int at = -1;
        PageRecord* page = PageByHandleOrIndex(sheet, wParam, lParam, &at);
        if (!page) return answer(FALSE);
        // The page's dialog is destroyed and the record leaves the sheet, but the record itself is
        // not freed.
        if (page->hwnd) DestroyWindow(page->hwnd);
        page->hwnd = nullptr;
        sheet->pages.erase(sheet->pages.begin() + at);
        SendMessageA(sheet->tab, TCM_DELETEITEM, at, 0);
        // current is reset first so that, if nothing can be shown, Current returns null rather
        // than a stale index. Example: pages 0 to 3 showing 3, removing 3 shows 2; removing the
        // last page passes -1, which Activate rejects.
        if (sheet->current == at) {
            sheet->current = -1;
            Activate(sheet, std::min<int>(at, static_cast<int>(sheet->pages.size()) - 1));
        } else if (sheet->current > at) {
            // Removing a page before the shown one shifts its index down, so showing 3 and
            // removing 1 leaves current at 2.
            --sheet->current;
        }
        return answer(TRUE);
    }
    case PSM_APPLY: return answer(Apply(sheet));
    case PSM_CANCELTOCLOSE:
        // Only the label and Cancel change; OK still applies and closes.
        SetDlgItemTextA(hwnd, IDOK, "Close");
        EnableWindow(GetDlgItem(hwnd, IDCANCEL), FALSE);
        return answer(0);
    case PSM_SETTITLEA: SetWindowTextA(hwnd, reinterpret_cast<LPCSTR>(lParam)); return answer(0);
    case WM_DESTROY:
        for (PageRecord* page : sheet->pages)
            if (page->hwnd) page->hwnd = nullptr;  // destroyed with the sheet as its children
        return FALSE;
    default: return FALSE;
    }
}

}  // namespace
}  // namespace user

using namespace user;

HPROPSHEETPAGE CreatePropertySheetPageA(const PROPSHEETPAGEA* psp)
{
    // Fails when the chosen template source is missing. The template itself isn't required to
    // exist yet, so a missing one only leaves the title empty.
    if (!psp || ((psp->dwFlags & PSP_DLGINDIRECT) ? !psp->pResource : !psp->pszTemplate)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* page = new PageRecord;
    // The record keeps its own copy, so the caller's structure may go after this call.
    page->psp = *psp;
    const DLGTEMPLATEA* t = TemplateOf(*psp);
    // A string title under PSP_USETITLE wins; an integer-resource title is ignored and the
    // template's caption used instead.
    if ((psp->dwFlags & PSP_USETITLE) && psp->pszTitle && !IS_INTRESOURCE(psp->pszTitle))
        page->title = psp->pszTitle;
    else if (t && t->caption)
        page->title = t->caption;
    // The caller's reference count rises by one per page, and DestroyPropertySheetPage takes it
    // back down.
    if ((psp->dwFlags & PSP_USEREFPARENT) && psp->pcRefParent) ++*psp->pcRefParent;
    return reinterpret_cast<HPROPSHEETPAGE>(page);
}

BOOL DestroyPropertySheetPage(HPROPSHEETPAGE handle)
{
    auto* page = reinterpret_cast<PageRecord*>(handle);
    if (!page) return FALSE;
    // The callback hears PSPCB_RELEASE while the page dialog may still exist.
    if ((page->psp.dwFlags & PSP_USECALLBACK) && page->psp.pfnCallback)
        page->psp.pfnCallback(nullptr, PSPCB_RELEASE, &page->psp);
    if (page->hwnd && IsWindow(page->hwnd)) DestroyWindow(page->hwnd);
    if ((page->psp.dwFlags & PSP_USEREFPARENT) && page->psp.pcRefParent) --*page->psp.pcRefParent;
    delete page;
    return TRUE;
}

INT_PTR PropertySheetA(const PROPSHEETHEADERA* header)
{
    // Rejects a missing header, zero pages, or a missing array for the chosen kind of pages.
    if (!header || header->nPages == 0 || (header->dwFlags & PSH_PROPSHEETPAGE ? !header->ppsp : !header->phpage)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    Sheet sheet;
    sheet.header = header;
    sheet.modeless = (header->dwFlags & PSH_MODELESS) != 0;
    std::vector<std::unique_ptr<PageRecord>> owned;  // pages made here from the header's array
    int pageW = 0, pageH = 0;
    for (UINT i = 0; i < header->nPages; ++i) {
        PageRecord* page;
        if (header->dwFlags & PSH_PROPSHEETPAGE) {
            page = reinterpret_cast<PageRecord*>(CreatePropertySheetPageA(&header->ppsp[i]));
            if (page) owned.emplace_back(page);
        } else {
            page = reinterpret_cast<PageRecord*>(header->phpage[i]);
        }
        // Each page needs a template now, to size the sheet; one missing fails the whole call
        // after freeing only the records made here.
        const DLGTEMPLATEA* t = page ? TemplateOf(page->psp) : nullptr;
        if (!t) {
            SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
            for (auto& p : owned) delete p.release();
            return -1;
        }
        // The display area is sized for the largest page across all templates.
        pageW = std::max<int>(pageW, t->cx);
        pageH = std::max<int>(pageH, t->cy);
        sheet.pages.push_back(page);
    }
    // Laid out in dialog units round the largest page: the tab control with
    // its strip, then the buttons in a row at the bottom right.
    const short tabW = static_cast<short>(pageW + 4), tabH = static_cast<short>(pageH + 18);
    // Example: a largest page of 200 by 150 units gives a tab 204 by 168, buttons at y 182, and a
    // sheet 218 by 203.
    const short buttonsY = static_cast<short>(7 + tabH + 7);
    const short width = static_cast<short>(tabW + 14), height = static_cast<short>(buttonsY + 14 + 7);
    const bool apply = !(header->dwFlags & PSH_NOAPPLYNOW);
    std::vector<DLGITEM> items;
    items.push_back({WC_TABCONTROLA, "", IDC_PROPSHEET_TAB, WS_TABSTOP | WS_CLIPSIBLINGS, 7, 7, tabW, tabH, 0});
    // Buttons go right to left, 50 units wide with 4 between, so each step is 54: with width 218,
    // Apply sits at 161, Cancel at 107 and OK at 53.
    short x = static_cast<short>(width - 7 - 50);
    if (apply) {
        items.push_back({"Button", "&Apply", ID_APPLY_NOW, WS_TABSTOP, x, buttonsY, 50, 14, 0});
        x = static_cast<short>(x - 54);
    }
    items.push_back({"Button", "Cancel", IDCANCEL, WS_TABSTOP, x, buttonsY, 50, 14, 0});
    x = static_cast<short>(x - 54);
    items.push_back({"Button", "OK", IDOK, WS_TABSTOP | BS_DEFPUSHBUTTON, x, buttonsY, 50, 14, 0});
    // An integer-resource caption leaves the title empty; PSH_PROPTITLE appends " Properties".
    std::string caption = header->pszCaption && !IS_INTRESOURCE(header->pszCaption) ? header->pszCaption : "";
    if (header->dwFlags & PSH_PROPTITLE) caption += " Properties";
    const DLGTEMPLATEA t{0, caption.c_str(), WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER | WS_VISIBLE,
                         0, 0, width, height, items.data(), static_cast<int>(items.size()), WS_EX_CONTROLPARENT, nullptr};
    INT_PTR result;
    if (sheet.modeless) {
        // A modeless sheet's pages outlive this call only as the caller's
        // handles; pages made from the header's array are not allowed here.
        if (!owned.empty()) {
            for (auto& p : owned) delete p.release();
            SetLastError(ERROR_INVALID_PARAMETER);
            return -1;
        }
        // The local Sheet ends with this call, so the modeless window gets a heap copy through
        // DWLP_USER and the window handle is returned.
        auto* kept = new Sheet(sheet);
        HWND hwnd = CreateDialogIndirectParamA(header->hInstance, &t, header->hwndParent, SheetProc, reinterpret_cast<LPARAM>(kept));
        return reinterpret_cast<INT_PTR>(hwnd);
    }
    result = DialogBoxIndirectParamA(header->hInstance, &t, header->hwndParent, SheetProc, reinterpret_cast<LPARAM>(&sheet));
    // Pages made here go through DestroyPropertySheetPage so their callbacks hear PSPCB_RELEASE;
    // pages from the caller's handles stay with the caller.
    for (auto& p : owned) DestroyPropertySheetPage(reinterpret_cast<HPROPSHEETPAGE>(p.release()));
    return result;
}

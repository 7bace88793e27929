/*
 * Maps window handles to CWnd objects and routes every message of an attached window through its
 * object. Attach records the object in a process-wide map guarded by one recursive lock.
 * SubclassWindow also replaces the window procedure with StandardProc, which looks up the object,
 * calls WindowProc and, on WM_NCDESTROY, detaches it and calls PostNcDestroy. WindowProc tries
 * registered message handlers first, then reflects control notifications to the child's object,
 * then the command and notify routes and virtual handlers, and passes the rest to the previous
 * procedure. FromHandle supplies wrappers for windows that no object attached. The control
 * wrappers fill common-control structures and send the matching messages.
 */
#include "wnd.h"

#include <memory>
#include <mutex>

namespace {

// Attached objects by window, and the wrappers made for windows nobody
// attached (kept until asked for again after their window died).
std::map<HWND, CWnd*>& Permanent()
{
    // Non-owning: an object's entry is removed by its destructor or by Detach.
    static std::map<HWND, CWnd*> map;
    return map;
}
// Owns the wrappers; an entry is removed only when Attach takes that handle.
std::map<HWND, std::unique_ptr<CWnd>>& Temporary()
{
    static std::map<HWND, std::unique_ptr<CWnd>> map;
    return map;
}
std::recursive_mutex& MapLock()
{
    static std::recursive_mutex lock;
    return lock;
}

}  // namespace

CWnd::~CWnd()
{
    // Only an attached object clears its entry, and only when the entry is still this object, so
    // another object's claim on the same handle survives. Putting the old procedure back keeps a
    // window that outlives its object from falling through StandardProc to DefWindowProcA and
    // losing the control's own behaviour.
    if (m_hWnd && !m_temporary) {
        std::lock_guard guard(MapLock());
        auto it = Permanent().find(m_hWnd);
        if (it != Permanent().end() && it->second == this) Permanent().erase(it);
        if (m_superProc && IsWindow(m_hWnd)) SetWindowLongPtrA(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_superProc));
    }
}

CWnd* CWnd::FromHandlePermanent(HWND hwnd)
{
    std::lock_guard guard(MapLock());
    auto it = Permanent().find(hwnd);
    return it == Permanent().end() ? nullptr : it->second;
}

CWnd* CWnd::FromHandle(HWND hwnd)
{
    // Null gives null. An attached object is preferred; otherwise there is one wrapper per handle,
    // reused on later calls and deleted when Attach takes the handle, so such pointers must not be
    // kept across an Attach.
    if (!hwnd) return nullptr;
    if (CWnd* w = FromHandlePermanent(hwnd)) return w;
    std::lock_guard guard(MapLock());
    auto& temp = Temporary()[hwnd];
    if (!temp) {
        temp = std::make_unique<CWnd>();
        temp->m_hWnd = hwnd;
        temp->m_temporary = true;
    }
    return temp.get();
}

namespace {

// The walk PreTranslateMessage is reached by: the message's window, then its
// parents, up to and including the top-level window.
BOOL WalkPreTranslate(LPMSG msg)
{
    // The walk climbs only while the window is a child. A top-level or popup window ends the walk,
    // so its owner, which GetParent could return, is never reached. Example: a button in a dialog
    // is offered to the button's object, then the dialog's.
    for (HWND h = msg->hwnd; h; h = (GetWindowLongA(h, GWL_STYLE) & WS_CHILD) ? GetParent(h) : nullptr)
        if (CWnd* w = CWnd::FromHandlePermanent(h))
            if (w->PreTranslateMessage(msg)) return TRUE;
    return FALSE;
}

}  // namespace

BOOL CWnd::Attach(HWND hwnd)
{
    // Runs before the checks, so even a failed Attach sets the filter.
    SetThreadMessageFilter(WalkPreTranslate);
    // Refuses null, a dead window, or an object that already holds a window. Another object
    // attaching the same handle replaces the map entry.
    if (!hwnd || m_hWnd || !IsWindow(hwnd)) return FALSE;
    std::lock_guard guard(MapLock());
    m_hWnd = hwnd;
    Permanent()[hwnd] = this;
    // Any temporary wrapper for this handle is deleted here.
    Temporary().erase(hwnd);
    return TRUE;
}

// Erases the handle's entry whichever object it names, and does not restore the window procedure.
// StandardProc then sends the window's messages to DefWindowProcA.
HWND CWnd::Detach()
{
    std::lock_guard guard(MapLock());
    HWND h = m_hWnd;
    if (h) Permanent().erase(h);
    m_hWnd = nullptr;
    return h;
}

BOOL CWnd::SubclassWindow(HWND hwnd)
{
    if (!Attach(hwnd)) return FALSE;
    // Attach comes first, so the first message through StandardProc already finds the object. The
    // old procedure is kept for DefWindowProc.
    m_superProc = reinterpret_cast<WNDPROC>(SetWindowLongPtrA(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(StandardProc)));
    return TRUE;
}

BOOL CWnd::SubclassDlgItem(UINT id, CWnd* parent)
{
    return parent ? SubclassWindow(::GetDlgItem(parent->m_hWnd, static_cast<int>(id))) : FALSE;
}

CWnd* CWnd::GetDlgItem(int id) const { return FromHandle(::GetDlgItem(m_hWnd, id)); }
CWnd* CWnd::GetParent() const { return FromHandle(::GetParent(m_hWnd)); }

std::string CWnd::GetWindowText() const
{
    const int n = ::GetWindowTextLengthA(m_hWnd);
    // One extra byte for the terminator. The size is then cut to the count actually copied, since
    // the text can shrink in between.
    std::string s(static_cast<size_t>(n) + 1, '\0');
    s.resize(static_cast<size_t>(::GetWindowTextA(m_hWnd, s.data(), n + 1)));
    return s;
}

std::string CWnd::GetDlgItemText(int id) const
{
    HWND item = ::GetDlgItem(m_hWnd, id);
    // FromHandle may create a temporary wrapper for the item.
    return item ? FromHandle(item)->GetWindowText() : std::string();
}

void CWnd::ScreenToClient(LPRECT r) const
{
    ::ScreenToClient(m_hWnd, reinterpret_cast<POINT*>(&r->left));
    ::ScreenToClient(m_hWnd, reinterpret_cast<POINT*>(&r->right));
}

void CWnd::ClientToScreen(LPRECT r) const
{
    ::ClientToScreen(m_hWnd, reinterpret_cast<POINT*>(&r->left));
    ::ClientToScreen(m_hWnd, reinterpret_cast<POINT*>(&r->right));
}

CWnd* CWnd::SetFocus() { return FromHandle(::SetFocus(m_hWnd)); }

int CWnd::MessageBox(const std::string& text, const std::string& caption, UINT type) const
{
    // An empty caption passes null, which gives the system's default title.
    return ::MessageBoxA(m_hWnd, text.c_str(), caption.empty() ? nullptr : caption.c_str(), type);
}

BOOL CWnd::CreateEx(DWORD exStyle, const char* cls, const char* name, DWORD style, const RECT& r, CWnd* parent, UINT id)
{
    // One window per object; a second create returns FALSE.
    if (m_hWnd) return FALSE;
    HWND hwnd = CreateWindowExA(exStyle, cls, name, style, r.left, r.top, r.right - r.left, r.bottom - r.top,
                                parent ? parent->m_hWnd : nullptr,
                                reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)), nullptr, nullptr);
    // The new window is subclassed like any other, so the class's own procedure becomes the
    // default.
    return hwnd ? SubclassWindow(hwnd) : FALSE;
}

BOOL CWnd::DestroyWindow() { return m_hWnd ? ::DestroyWindow(m_hWnd) : FALSE; }

void CWnd::OnCommandRoute(UINT id, UINT code, std::function<void()> handler) { commands_[{id, code}] = std::move(handler); }

void CWnd::OnNotifyRoute(UINT id, UINT code, std::function<LRESULT(NMHDR*)> handler)
{
    notifies_[{id, code}] = std::move(handler);
}

void CWnd::OnMessageRoute(UINT msg, std::function<LRESULT(WPARAM, LPARAM)> handler) { messages_[msg] = std::move(handler); }

BOOL CWnd::OnCommand(WPARAM wParam, LPARAM)
{
    // LOWORD is the control id and HIWORD the notification code. TRUE makes WindowProc return 0.
    auto it = commands_.find({LOWORD(wParam), HIWORD(wParam)});
    if (it == commands_.end()) return FALSE;
    it->second();
    return TRUE;
}

BOOL CWnd::OnNotify(WPARAM, LPARAM lParam, LRESULT* result)
{
    // idFrom and code select the handler; its return value becomes the message's result.
    auto* nm = reinterpret_cast<NMHDR*>(lParam);
    if (!nm) return FALSE;
    auto it = notifies_.find({static_cast<UINT>(nm->idFrom), nm->code});
    if (it == notifies_.end()) return FALSE;
    *result = it->second(nm);
    return TRUE;
}

HBRUSH CWnd::OnCtlColor(HDC dc, CWnd* control, UINT kind)
{
    // The default goes to the window's own procedure, which for a dialog returns its usual brush.
    return reinterpret_cast<HBRUSH>(
        DefWindowProc(kind, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(control ? control->m_hWnd : nullptr)));
}

void CWnd::OnHScroll(UINT code, UINT pos, CWnd* bar)
{
    DefWindowProc(WM_HSCROLL, MAKEWPARAM(code, pos), reinterpret_cast<LPARAM>(bar ? bar->m_hWnd : nullptr));
}

void CWnd::OnVScroll(UINT code, UINT pos, CWnd* bar)
{
    DefWindowProc(WM_VSCROLL, MAKEWPARAM(code, pos), reinterpret_cast<LPARAM>(bar ? bar->m_hWnd : nullptr));
}

void CWnd::OnDrawItem(int, LPDRAWITEMSTRUCT) {}
void CWnd::OnMeasureItem(int, LPMEASUREITEMSTRUCT) {}

LRESULT CWnd::DefWindowProc(UINT msg, WPARAM wParam, LPARAM lParam)
{
    // A subclassed window keeps its previous behaviour; an unsubclassed one gets the system
    // default.
    if (m_superProc) return CallWindowProcA(m_superProc, m_hWnd, msg, wParam, lParam);
    return ::DefWindowProcA(m_hWnd, msg, wParam, lParam);
}

void CWnd::OnReflectRoute(UINT code, std::function<LRESULT(NMHDR*)> handler) { reflected_[code] = std::move(handler); }

BOOL CWnd::OnChildNotify(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    if (msg == WM_NOTIFY) {
        auto* nm = reinterpret_cast<NMHDR*>(lParam);
        // Keyed by code alone, since the message comes from this control.
        auto it = reflected_.find(nm->code);
        if (it == reflected_.end()) return FALSE;
        *result = it->second(nm);
        return TRUE;
    }
    if (msg >= WM_CTLCOLORMSGBOX && msg <= WM_CTLCOLORSTATIC) {
        HBRUSH brush = CtlColor(reinterpret_cast<HDC>(wParam), msg);
        // A null brush leaves the colour to the parent's own handling.
        if (!brush) return FALSE;
        *result = reinterpret_cast<LRESULT>(brush);
        return TRUE;
    }
    return FALSE;
}

BOOL COwnerDrawn::OnChildNotify(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    // Owner-draw messages are always taken and answered TRUE, so the parent's OnDrawItem and
    // OnMeasureItem never see them for an attached owner-drawn child.
    if (msg == WM_DRAWITEM) {
        DrawItem(reinterpret_cast<LPDRAWITEMSTRUCT>(lParam));
        *result = TRUE;
        return TRUE;
    }
    if (msg == WM_MEASUREITEM) {
        MeasureItem(reinterpret_cast<LPMEASUREITEMSTRUCT>(lParam));
        *result = TRUE;
        return TRUE;
    }
    return CWnd::OnChildNotify(msg, wParam, lParam, result);
}

namespace {

// The control a parent's message comes from, for reflection.
HWND ControlOf(HWND parent, UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg) {
    // Each case returns null when lParam is null.
    case WM_NOTIFY: return lParam ? reinterpret_cast<NMHDR*>(lParam)->hwndFrom : nullptr;
    case WM_DRAWITEM: return lParam ? reinterpret_cast<DRAWITEMSTRUCT*>(lParam)->hwndItem : nullptr;
    // MEASUREITEMSTRUCT carries no handle, so the control is found by its id; GetDlgItem returns
    // null while the control does not exist yet.
    case WM_MEASUREITEM: return lParam ? GetDlgItem(parent, static_cast<int>(reinterpret_cast<MEASUREITEMSTRUCT*>(lParam)->CtlID)) : nullptr;
    case WM_COMMAND:
    case WM_HSCROLL:
    case WM_VSCROLL:
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    // WM_COMMAND from a menu or accelerator has a zero lParam, so it is not reflected.
    case WM_CTLCOLORSTATIC: return reinterpret_cast<HWND>(lParam);
    default: (void)wParam; return nullptr;
    }
}

}  // namespace

LRESULT CWnd::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam)
{
    // Registered message handlers run first and skip reflection and every default.
    if (auto it = messages_.find(msg); it != messages_.end()) return it->second(wParam, lParam);
    // WM_CTLCOLORDLG names the dialog itself, so the comparison keeps a window from reflecting to
    // itself.
    if (HWND control = ControlOf(m_hWnd, msg, wParam, lParam); control && control != m_hWnd) {
        CWnd* child = FromHandlePermanent(control);
        LRESULT result = 0;
        // Only children with an attached object are offered the message.
        if (child && child->OnChildNotify(msg, wParam, lParam, &result)) return result;
    }
    switch (msg) {
    case WM_COMMAND:
        if (OnCommand(wParam, lParam)) return 0;
        break;
    case WM_NOTIFY: {
        LRESULT result = 0;
        if (OnNotify(wParam, lParam, &result)) return result;
        break;
    }
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
        return reinterpret_cast<LRESULT>(
            OnCtlColor(reinterpret_cast<HDC>(wParam), FromHandle(reinterpret_cast<HWND>(lParam)), msg));
    case WM_DRAWITEM: OnDrawItem(static_cast<int>(wParam), reinterpret_cast<LPDRAWITEMSTRUCT>(lParam)); return TRUE;
    case WM_MEASUREITEM: OnMeasureItem(static_cast<int>(wParam), reinterpret_cast<LPMEASUREITEMSTRUCT>(lParam)); return TRUE;
    case WM_TIMER: OnTimer(wParam); return 0;
    case WM_HSCROLL: OnHScroll(LOWORD(wParam), HIWORD(wParam), FromHandle(reinterpret_cast<HWND>(lParam))); return 0;
    case WM_VSCROLL: OnVScroll(LOWORD(wParam), HIWORD(wParam), FromHandle(reinterpret_cast<HWND>(lParam))); return 0;
    // OnDestroy runs, then the default procedure still gets the message.
    case WM_DESTROY: OnDestroy(); break;
    default: break;
    }
    return DefWindowProc(msg, wParam, lParam);
}

LRESULT CALLBACK CWnd::StandardProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    CWnd* w = FromHandlePermanent(hwnd);
    if (!w) return ::DefWindowProcA(hwnd, msg, wParam, lParam);
    // The result is taken before Detach. PostNcDestroy runs last, and no member is used after it,
    // so the object may delete itself there.
    const LRESULT r = w->WindowProc(msg, wParam, lParam);
    if (msg == WM_NCDESTROY) {
        w->Detach();
        w->PostNcDestroy();
    }
    return r;
}

int CTabCtrl::InsertItem(int index, const char* text)
{
    // Fields in order: mask, state, state mask, text, buffer size, image (-1 for none), item data.
    TCITEMA item{TCIF_TEXT, 0, 0, const_cast<char*>(text), 0, -1, 0};
    return static_cast<int>(SendMessage(TCM_INSERTITEMA, index, reinterpret_cast<LPARAM>(&item)));
}

int CListCtrl::InsertColumn(int index, const char* heading, int format, int width, int subItem)
{
    LVCOLUMNA col{LVCF_TEXT | LVCF_FMT, format, width, const_cast<char*>(heading), 0, subItem};
    // Optional fields enter the mask only when given, so -1 leaves the control's own default.
    if (width >= 0) col.mask |= LVCF_WIDTH;
    if (subItem >= 0) col.mask |= LVCF_SUBITEM;
    return static_cast<int>(SendMessage(LVM_INSERTCOLUMNA, index, reinterpret_cast<LPARAM>(&col)));
}

int CListCtrl::InsertItem(int index, const char* text, LPARAM data)
{
    // The control returns the index actually used, which can differ from the requested one.
    LVITEMA item{LVIF_TEXT | LVIF_PARAM, index, 0, 0, 0, const_cast<char*>(text), 0, 0, data, 0};
    return static_cast<int>(SendMessage(LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item)));
}

BOOL CListCtrl::SetItemText(int item, int sub, const char* text)
{
    LVITEMA it{LVIF_TEXT, item, sub, 0, 0, const_cast<char*>(text), 0, 0, 0, 0};
    return static_cast<BOOL>(SendMessage(LVM_SETITEMTEXTA, item, reinterpret_cast<LPARAM>(&it)));
}

std::string CListCtrl::GetItemText(int item, int sub) const
{
    char text[512] = {};
    // 512 bytes: longer text comes back truncated.
    LVITEMA it{LVIF_TEXT, item, sub, 0, 0, text, sizeof text, 0, 0, 0};
    SendMessage(LVM_GETITEMTEXTA, item, reinterpret_cast<LPARAM>(&it));
    return text;
}

BOOL CListCtrl::SetItemState(int item, UINT state, UINT mask)
{
    LVITEMA it{LVIF_STATE, item, 0, state, mask, nullptr, 0, 0, 0, 0};
    return static_cast<BOOL>(SendMessage(LVM_SETITEMSTATE, item, reinterpret_cast<LPARAM>(&it)));
}

LPARAM CListCtrl::GetItemData(int item) const
{
    LVITEMA it{LVIF_PARAM, item, 0, 0, 0, nullptr, 0, 0, 0, 0};
    // The send's result is ignored; for a missing item the data stays 0.
    SendMessage(LVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&it));
    return it.lParam;
}

BOOL CListCtrl::SetItemData(int item, LPARAM data)
{
    LVITEMA it{LVIF_PARAM, item, 0, 0, 0, nullptr, 0, 0, data, 0};
    return static_cast<BOOL>(SendMessage(LVM_SETITEMA, 0, reinterpret_cast<LPARAM>(&it)));
}

HTREEITEM CTreeCtrl::InsertItem(const char* text, HTREEITEM parent, HTREEITEM after, LPARAM data)
{
    TVINSERTSTRUCTA ins{parent, after, {TVIF_TEXT | TVIF_PARAM, nullptr, 0, 0, const_cast<char*>(text), 0, 0, 0, 0, data}};
    return reinterpret_cast<HTREEITEM>(SendMessage(TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&ins)));
}

std::string CTreeCtrl::GetItemText(HTREEITEM item) const
{
    char text[512] = {};
    TVITEMA it{TVIF_TEXT, item, 0, 0, text, sizeof text, 0, 0, 0, 0};
    SendMessage(TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&it));
    return text;
}

LPARAM CTreeCtrl::GetItemData(HTREEITEM item) const
{
    TVITEMA it{TVIF_PARAM, item, 0, 0, nullptr, 0, 0, 0, 0, 0};
    SendMessage(TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&it));
    return it.lParam;
}

BOOL CToolTipCtrl::Create(CWnd* parent)
{
    // The zero rectangle is passed as is; the popup is given no size of its own here.
    return CreateEx(0, TOOLTIPS_CLASSA, "", WS_POPUP, RECT{0, 0, 0, 0}, parent, 0);
}

BOOL CToolTipCtrl::AddTool(CWnd* tool, const char* text)
{
    if (!tool) return FALSE;
    // TTF_IDISHWND makes the tool id the tool's handle, so the rectangle is unused. TTF_SUBCLASS
    // has the tooltip watch the tool's own mouse messages.
    TOOLINFOA info{sizeof(TOOLINFOA), TTF_IDISHWND | TTF_SUBCLASS, ::GetParent(tool->m_hWnd),
                   reinterpret_cast<UINT_PTR>(tool->m_hWnd), {0, 0, 0, 0}, nullptr, const_cast<char*>(text), 0};
    return static_cast<BOOL>(SendMessage(TTM_ADDTOOLA, 0, reinterpret_cast<LPARAM>(&info)));
}

BOOL CBrush::CreateSolidBrush(COLORREF color)
{
    // Any brush held before is deleted first, so repeated calls do not leak.
    DeleteObject();
    m_hObject = ::CreateSolidBrush(color);
    return m_hObject != nullptr;
}

BOOL CBrush::DeleteObject()
{
    if (!m_hObject) return FALSE;
    const BOOL ok = ::DeleteObject(m_hObject);
    // The handle is cleared, so the destructor's call does not delete it twice.
    m_hObject = nullptr;
    return ok;
}

// Dialogs from templates: creation with their controls laid out in dialog
// units, the dialog window procedure, the modal loop, keyboard navigation
// and the GetDlgItem family.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "user_internal.h"

namespace user {
namespace {

LRESULT CALLBACK DialogWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    Window* w = FindQuiet(hwnd);
    if (!w) return 0;
    DLGPROC proc = w->dialogProc;
    if (proc) {
        // The result is reset before each call so a value set for an earlier message is not
        // returned for this one.
        w->msgResult = 0;
        const INT_PTR handled = proc(hwnd, msg, wParam, lParam);
        if (handled) {
            // These answer with the procedure's own value; the rest with
            // what it set as the message result.
            switch (msg) {
            case WM_CTLCOLORMSGBOX:
            case WM_CTLCOLOREDIT:
            case WM_CTLCOLORLISTBOX:
            case WM_CTLCOLORBTN:
            case WM_CTLCOLORDLG:
            case WM_CTLCOLORSCROLLBAR:
            case WM_CTLCOLORSTATIC:
            case WM_INITDIALOG: return handled;
            default: break;
            }
            // The handle is looked up again because the procedure may have destroyed the dialog
            // during the call; in that case the answer is 0.
            Window* still = FindQuiet(hwnd);
            return still ? still->msgResult : 0;
        }
    }
    return DefDlgProcA(hwnd, msg, wParam, lParam);
}

// The controls of a dialog in tab order: its children, and those of a
// child dialog (a property page) in place of the child.
void TabOrder(Window& w, std::vector<Window*>& out)
{
    // Dead windows are skipped. A control parent or a child dialog is flattened in place only
    // while visible, so a hidden property page adds no controls.
    for (Window* c : w.children) {
        if (c->dead) continue;
        if ((c->exStyle & WS_EX_CONTROLPARENT) || (c->dialog && (c->style & WS_CHILD))) {
            if (c->style & WS_VISIBLE) TabOrder(*c, out);
        } else {
            out.push_back(c);
        }
    }
}

// A control counts by its own style: a dialog still hidden at its start
// has its first tab stop all the same.
bool Usable(const Window* c) { return (c->style & WS_VISIBLE) && !(c->style & WS_DISABLED); }

bool IsPushButton(HWND hwnd)
{
    Window* w = FindQuiet(hwnd);
    // The class name is compared without case, so "BUTTON" and "button" both match.
    if (!w || strcasecmp(w->cls->name.c_str(), "Button") != 0) return false;
    const DWORD type = w->style & BS_TYPEMASK;
    return type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON;
}

void ClickCommand(HWND dialog, int id)
{
    // A disabled button swallows the command. When no control has the id, as with IDCANCEL and no
    // Cancel button, the command is still sent, with a null lParam.
    HWND button = GetDlgItem(dialog, id);
    if (button && !IsWindowEnabled(button)) return;
    SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button));
}

// The letter a control's text marks with '&' ("&&" is a plain '&'), or 0.
char MnemonicOf(const Window& c)
{
    const std::string& text = c.text;
    // In "Save &&As &Copy" the doubled '&' is skipped and 'c' is returned. A trailing '&' marks
    // nothing.
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '&') continue;
        if (text[i + 1] == '&') {
            ++i;
            continue;
        }
        return static_cast<char>(std::tolower(static_cast<unsigned char>(text[i + 1])));
    }
    return 0;
}

bool IsClass(const Window& c, const char* name) { return strcasecmp(c.cls->name.c_str(), name) == 0; }

// A label (a static text or a group box) names the control after it.
bool IsLabel(const Window& c)
{
    // A static with SS_NOPREFIX shows its '&' literally, so it does not act as a label.
    if (IsClass(c, "Static")) return !(c.style & SS_NOPREFIX);
    return IsClass(c, "Button") && (c.style & BS_TYPEMASK) == BS_GROUPBOX;
}

// The dialog manager's answer to a letter typed with Alt, or alone where the
// focus takes no characters: the next control after the focus (round to the
// first) whose text marks the letter. A button is pressed; a label gives the
// focus to the first control after it that takes it; other controls mark no
// letters. False when no control marks the letter.
bool Mnemonic(HWND dialog, char letter)
{
    Window* d = FindQuiet(dialog);
    if (!d || !letter) return false;
    letter = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
    std::vector<Window*> order;
    {
        // The lock covers only building the order; the walk below sends messages without holding
        // it.
        std::lock_guard guard(Lock());
        TabOrder(*d, order);
    }
    if (order.empty()) return false;
    Window* focus = FindQuiet(GetFocus());
    auto at = std::find(order.begin(), order.end(), focus);
    // The search starts just after the focus and wraps round. With four controls and the focus at
    // index 1, it visits 2, 3, 0 and 1. An unknown focus starts at 0.
    const size_t start = at == order.end() ? 0 : static_cast<size_t>(at - order.begin()) + 1;
    const size_t n = order.size();
    for (size_t step = 0; step < n; ++step) {
        const size_t i = (start + step) % n;
        Window* c = order[i];
        if (!Usable(c) || MnemonicOf(*c) != letter) continue;
        if (IsClass(*c, "Static") && (c->style & SS_NOPREFIX)) continue;  // its '&' is a plain '&
        if (IsLabel(*c)) {
            // From the label, the first usable control that is not a label takes the focus. The
            // letter counts as handled even when no such control is found.
            for (size_t k = 1; k < n; ++k) {
                Window* next = order[(i + k) % n];
                if (IsLabel(*next) || !Usable(next)) continue;
                SetFocus(next->handle);
                // A control that reports DLGC_HASSETSEL gets all of its text selected, as it would
                // on arrival by Tab.
                if (SendMessageA(next->handle, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL) SendMessageA(next->handle, EM_SETSEL, 0, -1);
                return true;
            }
            return true;
        }
        const LRESULT code = SendMessageA(c->handle, WM_GETDLGCODE, 0, 0);
        // A push button is clicked where it stands. A check box or radio button first takes the
        // focus and is then clicked.
        if (code & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON)) {
            SendMessageA(c->handle, BM_CLICK, 0, 0);
        } else if (code & (DLGC_BUTTON | DLGC_RADIOBUTTON)) {
            SetFocus(c->handle);
            SendMessageA(c->handle, BM_CLICK, 0, 0);
        } else {
            // Only labels and buttons mark letters: an '&' in what an edit
            // or a list holds is the user's text.
            continue;
        }
        return true;
    }
    return false;
}

}  // namespace

void RegisterDialogClass()
{
    // "#32770" is the class a template falls back to when it names none.
    RegisterSystemClass("#32770", DialogWndProc, CS_DBLCLKS, 0, nullptr);
}

}  // namespace user

using namespace user;

LRESULT DefDlgProcA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    Window* w = FindQuiet(hwnd);
    if (!w) return 0;
    switch (msg) {
    case WM_ERASEBKGND: {
        HDC dc = reinterpret_cast<HDC>(wParam);
        // The parent's answer, or the default for the dialog, comes first; the dialog's own
        // non-zero answer replaces it. With neither, the button face is used.
        HBRUSH brush = ControlColors(hwnd, dc, WM_CTLCOLORDLG);
        // A dialog asks itself (not its parent) for its own colour.
        if (w->dialogProc) {
            if (INT_PTR own = w->dialogProc(hwnd, WM_CTLCOLORDLG, wParam, reinterpret_cast<LPARAM>(hwnd)))
                brush = reinterpret_cast<HBRUSH>(own);
        }
        RECT r;
        GetClientRect(hwnd, &r);
        FillRect(dc, &r, brush ? brush : GetSysColorBrush(COLOR_BTNFACE));
        return 1;
    }
    // Closing becomes an IDCANCEL click, so the dialog procedure decides whether the dialog ends.
    case WM_CLOSE: ClickCommand(hwnd, IDCANCEL); return 0;
    case WM_SETFOCUS:
        // The last focused control is restored if it is still a descendant; otherwise the first
        // tab stop gets the focus.
        if (w->lastFocus && IsChild(hwnd, w->lastFocus))
            SetFocus(w->lastFocus);
        else if (HWND first = GetNextDlgTabItem(hwnd, nullptr, FALSE))
            SetFocus(first);
        return 0;
    // DC_HASDEFID is set in the high word even when no default id was ever given, in which case
    // the id is 0.
    case DM_GETDEFID: return MAKELONG(w->defaultId, DC_HASDEFID);
    case DM_SETDEFID: {
        // The old default button loses its look, the new one takes it.
        if (HWND old = GetDlgItem(hwnd, w->defaultId); old && IsPushButton(old))
            SendMessageA(old, BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
        w->defaultId = static_cast<int>(wParam);
        if (HWND now = GetDlgItem(hwnd, w->defaultId); now && IsPushButton(now))
            SendMessageA(now, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
        return TRUE;
    }
    case WM_GETDLGCODE: return 0;
    default: return DefWindowProcA(hwnd, msg, wParam, lParam);
    }
}

namespace {

// Dialog units to pixels, rounded to nearest as Windows does.
LONG Scale(LONG value, int units, int per)
{
    // n / per rounded half away from zero, done in 64 bits: n = 10 with per 4 gives 3, and n = -10
    // gives -3.
    const long long n = static_cast<long long>(value) * units;
    return static_cast<LONG>(n >= 0 ? (n + per / 2) / per : -((-n + per / 2) / per));
}

}  // namespace

BOOL MapDialogRect(HWND, LPRECT rect)
{
    if (!rect) return FALSE;
    // The window handle is ignored, so every dialog maps the same way: x through kBaseUnitX over
    // 4, y through kBaseUnitY over 8.
    rect->left = Scale(rect->left, kBaseUnitX, 4);
    rect->right = Scale(rect->right, kBaseUnitX, 4);
    rect->top = Scale(rect->top, kBaseUnitY, 8);
    rect->bottom = Scale(rect->bottom, kBaseUnitY, 8);
    return TRUE;
}

HWND CreateDialogIndirectParamA(HINSTANCE module, const DLGTEMPLATEA* t, HWND owner, DLGPROC proc, LPARAM param)
{
    // A template with items must supply them, and a null template fails with
    // ERROR_INVALID_PARAMETER.
    if (!t || (t->itemCount > 0 && !t->items)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (owner && !Find(owner)) return nullptr;
    // WS_VISIBLE is withheld so the dialog stays hidden while its controls are built and
    // WM_INITDIALOG runs; the template's own style decides at the end whether it is shown.
    DWORD style = t->style & ~WS_VISIBLE;
    DWORD exStyle = t->exStyle;
    if (style & DS_MODALFRAME) exStyle |= WS_EX_DLGMODALFRAME;
    if (style & DS_CONTROL) {
        // A DS_CONTROL dialog becomes a captionless child and a control parent, so TabOrder
        // flattens its controls into the host dialog.
        style = (style & ~(WS_CAPTION | WS_SYSMENU | WS_POPUP | WS_THICKFRAME)) | WS_CHILD;
        exStyle |= WS_EX_CONTROLPARENT;
    }
    // The client area from the template; the frame is added round it.
    RECT client{t->x, t->y, t->x + t->cx, t->y + t->cy};
    MapDialogRect(nullptr, &client);
    // A throwaway record with the same styles on a 1000 by 1000 rect measures the frame. If its
    // client area comes out 990 by 970, the frame adds 10 and 30 to the template's client size.
    Window probe;
    probe.style = style;
    probe.exStyle = exStyle;
    probe.rect = RECT{0, 0, 1000, 1000};
    const RECT inner = ClientRectInWindow(probe);
    const int frameW = 1000 - (inner.right - inner.left), frameH = 1000 - (inner.bottom - inner.top);
    int width = (client.right - client.left) + frameW, height = (client.bottom - client.top) + frameH;
    // A child dialog keeps the template position in its parent's client coordinates.
    int x = client.left, y = client.top;
    if (!(style & WS_CHILD)) {
        if (style & DS_CENTER) {
            // DS_CENTER centres on the owner's root window, or on the screen when there is no
            // owner. A 400-wide dialog on a 1920-wide screen gets x 760.
            RECT area{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
            if (owner) GetWindowRect(GetAncestor(owner, GA_ROOT), &area);
            x = area.left + ((area.right - area.left) - width) / 2;
            y = area.top + ((area.bottom - area.top) - height) / 2;
        } else if (owner && !(style & DS_ABSALIGN)) {
            // Without DS_ABSALIGN, the template position is taken relative to the owner's client
            // origin.
            POINT o{0, 0};
            ClientToScreen(owner, &o);
            x += o.x;
            y += o.y;
        }
    }
    const char* cls = t->className ? t->className : "#32770";
    WindowClass* windowClass = FindClass(cls);
    if (!windowClass) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    // The dialog procedure must see WM_NCCREATE and WM_CREATE's followers,
    // so the record is marked as a dialog before anything is sent: it is
    // created with no procedure and given one at once.
    HWND dlg = CreateWindowExA(exStyle, cls, t->caption, style, x, y, width, height, owner, nullptr, module, nullptr);
    if (!dlg) return nullptr;
    Window* w = FindQuiet(dlg);
    w->dialog = true;
    w->dialogProc = proc;
    HFONT font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    if ((t->style & DS_SETFONT) && t->typeface && t->pointSize > 0) {
        // Points at the layer's 96 dots an inch, as character height.
        const int pixels = (t->pointSize * 96 + 36) / 72;
        HFONT own = CreateFontA(-pixels, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, t->typeface);
        if (own) font = w->templateFont = own;
    }
    // The font reaches the dialog before any control exists, and each control gets the same font
    // as it is created.
    SendMessageA(dlg, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    for (int i = 0; i < t->itemCount; ++i) {
        const DLGITEM& item = t->items[i];
        // Dialogs draw a bordered edit, list or tree sunken, as the 3-D
        // dialogs of the system do.
        DWORD itemStyle = item.style, itemExStyle = item.exStyle;
        // The class is compared only when it is a name and not a resource atom.
        if ((itemStyle & WS_BORDER) && item.className && !IS_INTRESOURCE(item.className)) {
            for (const char* sunken : {"Edit", "ListBox", "ComboBox", "SysListView32", "SysTreeView32"})
                if (strcasecmp(item.className, sunken) == 0) {
                    itemStyle &= ~WS_BORDER;
                    itemExStyle |= WS_EX_CLIENTEDGE;
                }
        }
        RECT r{item.x, item.y, item.x + item.cx, item.y + item.cy};
        MapDialogRect(dlg, &r);
        // Every item is forced to WS_CHILD and is visible unless marked hidden. Its id travels as
        // the menu handle, as child windows take it.
        HWND control = CreateWindowExA(itemExStyle, item.className, item.text ? item.text : "",
                                       itemStyle | WS_CHILD | (item.hidden ? 0u : DWORD(WS_VISIBLE)), r.left, r.top,
                                       r.right - r.left,
                                       r.bottom - r.top, dlg, reinterpret_cast<HMENU>(static_cast<INT_PTR>(item.id)),
                                       module, nullptr);
        if (!control) {
            // A template naming a class nobody registered fails the dialog,
            // as on Windows; the reason is kept for the caller.
            const DWORD why = GetLastError();
            DestroyWindow(dlg);
            SetLastError(why ? why : ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        SendMessageA(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        // The template's style decides the default button, and only when the created control
        // really is a push button.
        if (IsPushButton(control) && (item.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) w->defaultId = item.id;
    }
    HWND first = GetNextDlgTabItem(dlg, nullptr, FALSE);
    // The first tab stop goes to WM_INITDIALOG. A non-zero answer asks for it to get the focus,
    // provided it still exists.
    if (SendMessageA(dlg, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), param) && first && IsWindow(first))
        SetFocus(first);
    // The procedure may destroy the dialog during WM_INITDIALOG, and the caller then gets null.
    if (!IsWindow(dlg)) return nullptr;
    if (t->style & WS_VISIBLE) ShowWindow(dlg, SW_SHOW);
    return dlg;
}

HWND CreateDialogParamA(HINSTANCE module, LPCSTR name, HWND owner, DLGPROC proc, LPARAM param)
{
    const DLGTEMPLATEA* t = FindDialogTemplate(module, name);
    return t ? CreateDialogIndirectParamA(module, t, owner, proc, param) : nullptr;
}

INT_PTR DialogBoxIndirectParamA(HINSTANCE module, const DLGTEMPLATEA* t, HWND owner, DLGPROC proc, LPARAM param)
{
    // -1 means the owner was unknown or the dialog could not be created.
    if (owner && !Find(owner)) return -1;
    // The owner's root window is disabled for the dialog's lifetime, and re-enabled afterwards
    // only if it was enabled before.
    HWND ownerTop = owner ? GetAncestor(owner, GA_ROOT) : nullptr;
    HWND dlg = CreateDialogIndirectParamA(module, t, owner, proc, param);
    if (!dlg) return -1;
    Window* w = FindQuiet(dlg);
    const bool ownerWasEnabled = ownerTop && IsWindowEnabled(ownerTop);
    if (ownerWasEnabled) EnableWindow(ownerTop, FALSE);
    // A dialog ended during WM_INITDIALOG is never shown, and the loop below does not run.
    if (!w->dialogEnded) {
        ShowWindow(dlg, SW_SHOW);
        UpdateWindow(dlg);
    }
    bool quit = false;
    int quitCode = 0;
    while (IsWindow(dlg) && !w->dialogEnded) {
        MSG msg;
        // The queue is peeked first so the idle hook runs only when it is empty. A hook that did
        // work retries the peek; otherwise GetMessageA blocks. A quit from either path ends the
        // loop.
        if (!PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (RunIdleHook(dlg)) continue;
            if (!GetMessageA(&msg, nullptr, 0, 0)) {
                quit = true;
                quitCode = static_cast<int>(msg.wParam);
                break;
            }
        } else if (msg.message == WM_QUIT) {
            quit = true;
            quitCode = static_cast<int>(msg.wParam);
            break;
        }
        // A message taken by the thread's filter is not passed on.
        if (CallThreadMessageFilter(&msg)) continue;
        // IsDialogMessageA returns TRUE for anything aimed at the dialog or its descendants,
        // dispatching it itself. Other windows' messages are dispatched here.
        if (!IsDialogMessageA(dlg, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
    // A dialog destroyed without EndDialog yields 0.
    const INT_PTR result = w->dialogEnded ? w->dialogResult : 0;
    if (ownerWasEnabled) EnableWindow(ownerTop, TRUE);
    if (IsWindow(dlg)) DestroyWindow(dlg);
    // Activation returns to the owner's root window if it still exists.
    if (ownerTop && IsWindow(ownerTop)) SetActiveWindow(ownerTop);
    if (quit) PostQuitMessage(quitCode);  // the loop that owns the quit sees it too
    return result;
}

INT_PTR DialogBoxParamA(HINSTANCE module, LPCSTR name, HWND owner, DLGPROC proc, LPARAM param)
{
    const DLGTEMPLATEA* t = FindDialogTemplate(module, name);
    return t ? DialogBoxIndirectParamA(module, t, owner, proc, param) : -1;
}

BOOL EndDialog(HWND dialog, INT_PTR result)
{
    // Only dialog windows are accepted. The dialog is flagged and hidden, not destroyed: the modal
    // loop destroys it, and a modeless dialog simply stays hidden.
    Window* w = Find(dialog);
    if (!w || !w->dialog) return FALSE;
    w->dialogEnded = true;
    w->dialogResult = result;
    ShowWindow(dialog, SW_HIDE);
    return TRUE;
}

HWND GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous)
{
    Window* d = Find(dialog);
    if (!d) return nullptr;
    std::vector<Window*> order;
    {
        std::lock_guard guard(Lock());
        TabOrder(*d, order);
    }
    std::vector<Window*> stops;
    // A stop is a visible, enabled WS_TABSTOP control in TabOrder. With stops A, B and C, forward
    // from C gives A and back from A gives C. A null control or a non-stop gives the first stop,
    // or the last when going back.
    for (Window* c : order)
        if (Usable(c) && (c->style & WS_TABSTOP)) stops.push_back(c);
    if (stops.empty()) return nullptr;
    Window* current = control ? FindQuiet(control) : nullptr;
    auto it = std::find(stops.begin(), stops.end(), current);
    if (it == stops.end()) return previous ? stops.back()->handle : stops.front()->handle;
    const size_t i = static_cast<size_t>(it - stops.begin());
    const size_t n = stops.size();
    return stops[previous ? (i + n - 1) % n : (i + 1) % n]->handle;
}

HWND GetNextDlgGroupItem(HWND dialog, HWND control, BOOL previous)
{
    Window* d = Find(dialog);
    Window* c = FindQuiet(control);
    if (!d || !c) return nullptr;
    std::vector<Window*> order;
    TabOrder(*d, order);
    auto it = std::find(order.begin(), order.end(), c);
    if (it == order.end()) return nullptr;
    // The group: from the last WS_GROUP at or before the control to the
    // next WS_GROUP after it.
    size_t start = static_cast<size_t>(it - order.begin());
    while (start > 0 && !(order[start]->style & WS_GROUP)) --start;
    size_t end = static_cast<size_t>(it - order.begin()) + 1;
    while (end < order.size() && !(order[end]->style & WS_GROUP)) ++end;
    const size_t n = end - start, at = static_cast<size_t>(it - order.begin()) - start;
    // The members are tried in turn, wrapping, with the control itself last. If none is usable,
    // the control is returned.
    for (size_t step = 1; step <= n; ++step) {
        Window* x = order[start + (previous ? (at + n - step) % n : (at + step) % n)];
        if (Usable(x)) return x->handle;
    }
    return control;
}

BOOL IsDialogMessageA(HWND dialog, LPMSG msg)
{
    // Messages for other windows answer FALSE and are left to the caller.
    if (!msg || !IsWindow(dialog)) return FALSE;
    if (msg->hwnd != dialog && !IsChild(dialog, msg->hwnd)) return FALSE;
    if (msg->message == WM_SYSCHAR) {
        // Alt with a letter is always consumed, with a beep when no control marks the letter.
        if (!Mnemonic(dialog, static_cast<char>(msg->wParam))) MessageBeep(0);
        return TRUE;
    }
    if (msg->message == WM_CHAR) {
        HWND focus = GetFocus();
        const LRESULT code = focus ? SendMessageA(focus, WM_GETDLGCODE, msg->wParam, reinterpret_cast<LPARAM>(msg)) : 0;
        // A plain letter or digit acts as a mnemonic only when the focused control takes no
        // characters; otherwise it goes on to be dispatched.
        if (!(code & (DLGC_WANTCHARS | DLGC_WANTALLKEYS)) && std::isalnum(static_cast<unsigned char>(msg->wParam)) &&
            Mnemonic(dialog, static_cast<char>(msg->wParam)))
            return TRUE;
    }
    if (msg->message == WM_KEYDOWN && GetKeyState(VK_CONTROL) < 0 &&
        (msg->wParam == VK_TAB || msg->wParam == VK_PRIOR || msg->wParam == VK_NEXT)) {
        // A property sheet turns its pages with these.
        const bool back = msg->wParam == VK_PRIOR || (msg->wParam == VK_TAB && GetKeyState(VK_SHIFT) < 0);
        // kSheetPageKey gets TRUE in wParam for backwards (Ctrl+PageUp or Ctrl+Shift+Tab). A
        // non-zero answer consumes the key.
        if (SendMessageA(dialog, kSheetPageKey, back, 0)) return TRUE;
    }
    if (msg->message == WM_KEYDOWN) {
        HWND focus = GetFocus();
        // The focus's WM_GETDLGCODE lets it claim keys: each case breaks out to normal dispatch
        // when the control wants that key.
        const LRESULT code = focus ? SendMessageA(focus, WM_GETDLGCODE, msg->wParam, reinterpret_cast<LPARAM>(msg)) : 0;
        switch (msg->wParam) {
        case VK_TAB:
            if (code & (DLGC_WANTTAB | DLGC_WANTALLKEYS)) break;
            if (HWND next = GetNextDlgTabItem(dialog, focus, GetKeyState(VK_SHIFT) < 0)) SetFocus(next);
            return TRUE;
        case VK_RETURN: {
            if (code & DLGC_WANTALLKEYS) break;
            int id = LOWORD(SendMessageA(dialog, DM_GETDEFID, 0, 0));
            // A focused push button inside the dialog takes precedence over the default id.
            if (focus && IsPushButton(focus) && IsChild(dialog, focus)) id = GetDlgCtrlID(focus);
            ClickCommand(dialog, id);
            return TRUE;
        }
        case VK_ESCAPE:
            if (code & DLGC_WANTALLKEYS) break;
            ClickCommand(dialog, IDCANCEL);
            return TRUE;
        case VK_LEFT:
        case VK_UP:
        case VK_RIGHT:
        case VK_DOWN:
            if (code & (DLGC_WANTARROWS | DLGC_WANTALLKEYS)) break;
            if (focus)
                if (HWND next = GetNextDlgGroupItem(dialog, focus, msg->wParam == VK_LEFT || msg->wParam == VK_UP)) {
                    SetFocus(next);
                    // Arriving on a radio button clicks it, so the check moves with the arrow
                    // keys.
                    if (SendMessageA(next, WM_GETDLGCODE, 0, 0) & DLGC_RADIOBUTTON) SendMessageA(next, BM_CLICK, 0, 0);
                }
            return TRUE;
        default: break;
        }
    }
    // Everything else is dispatched here, so the caller must not dispatch it again.
    TranslateMessage(msg);
    DispatchMessageA(msg);
    return TRUE;
}

HWND GetDlgItem(HWND dialog, int id)
{
    std::lock_guard guard(Lock());
    Window* d = Find(dialog);
    if (!d) return nullptr;
    // Only direct children are searched, so controls inside a child page are not found. Dead
    // windows are skipped, and with duplicate ids the first match wins.
    for (Window* c : d->children)
        if (!c->dead && static_cast<int>(c->id) == id) return c->handle;
    SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
    return nullptr;
}

BOOL SetDlgItemTextA(HWND dialog, int id, LPCSTR text)
{
    HWND c = GetDlgItem(dialog, id);
    return c ? SetWindowTextA(c, text) : FALSE;
}

UINT GetDlgItemTextA(HWND dialog, int id, LPSTR text, int max)
{
    // The buffer is emptied first, so a missing control leaves "".
    if (text && max > 0) text[0] = 0;
    HWND c = GetDlgItem(dialog, id);
    return c ? static_cast<UINT>(GetWindowTextA(c, text, max)) : 0;
}

BOOL SetDlgItemInt(HWND dialog, int id, UINT value, BOOL isSigned)
{
    char buffer[16];
    // With isSigned the value is printed as an int, so 4294967295 shows as "-1".
    std::snprintf(buffer, sizeof buffer, isSigned ? "%d" : "%u", value);
    return SetDlgItemTextA(dialog, id, buffer);
}

UINT GetDlgItemInt(HWND dialog, int id, BOOL* translated, BOOL isSigned)
{
    if (translated) *translated = FALSE;
    char buffer[64];
    // Empty text from an existing control is parsed further on (and fails there); a missing
    // control stops here.
    if (!GetDlgItemTextA(dialog, id, buffer, sizeof buffer) && !GetDlgItem(dialog, id)) return 0;
    // Leading and trailing blanks are allowed; anything else fails, as does
    // a value out of range.
    const char* p = buffer;
    while (*p == ' ') ++p;
    if (!*p) return 0;
    char* end = nullptr;
    errno = 0;
    // A '-' is rejected for unsigned values, since strtoull would accept it. "  42 " gives 42;
    // "4294967296" fails unsigned; "-5" signed succeeds and returns 0xFFFFFFFB as a UINT.
    long long v = isSigned ? std::strtoll(p, &end, 10) : static_cast<long long>(std::strtoull(p, &end, 10));
    while (end && *end == ' ') ++end;
    if (!end || *end || errno == ERANGE || (!isSigned && *p == '-')) return 0;
    if (isSigned ? (v < INT32_MIN || v > INT32_MAX) : (v < 0 || v > static_cast<long long>(UINT32_MAX))) return 0;
    if (translated) *translated = TRUE;
    return static_cast<UINT>(v);
}

LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT msg, WPARAM wParam, LPARAM lParam)
{
    HWND c = GetDlgItem(dialog, id);
    return c ? SendMessageA(c, msg, wParam, lParam) : 0;
}

BOOL CheckDlgButton(HWND dialog, int id, UINT check)
{
    HWND c = GetDlgItem(dialog, id);
    if (!c) return FALSE;
    // The check state is passed on as given, so BST_INDETERMINATE also reaches the button.
    SendMessageA(c, BM_SETCHECK, check, 0);
    return TRUE;
}

UINT IsDlgButtonChecked(HWND dialog, int id)
{
    HWND c = GetDlgItem(dialog, id);
    return c ? static_cast<UINT>(SendMessageA(c, BM_GETCHECK, 0, 0)) : 0;
}

BOOL CheckRadioButton(HWND dialog, int first, int last, int check)
{
    if (!Find(dialog)) return FALSE;
    // Every id from first to last is set, and ids with no control are skipped. When first is
    // greater than last, nothing changes and the answer is still TRUE.
    for (int id = first; id <= last; ++id)
        if (HWND c = GetDlgItem(dialog, id)) SendMessageA(c, BM_SETCHECK, id == check ? BST_CHECKED : BST_UNCHECKED, 0);
    return TRUE;
}

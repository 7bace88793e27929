// Scripted input: the mouse and keyboard as a user would use them, the
// modal loops' idle hook, and the record of message boxes.
#include "script.h"

#include <cstring>
#include <deque>
#include <strings.h>

#include "user_internal.h"

namespace user {
namespace {

// Idle steps queued by a script, run one at a time from the modal loops.
std::deque<script::Step>& Steps()
{
    static std::deque<script::Step> steps;
    return steps;
}
// Modifier state reported by GetKeyState; set only while a scripted key is being handled.
bool shiftDown = false;
bool ctrlDown = false;
bool altDown = false;
// The scripted pointer position, moved by clicks, drags and SetCursorPos and read by GetCursorPos.
POINT cursor{0, 0};

std::string ClassOf(HWND hwnd)
{
    char name[64] = {};
    // Class names longer than 63 characters are cut short.
    GetClassNameA(hwnd, name, sizeof name);
    return name;
}

// Class names are compared without regard to case.
bool Is(HWND hwnd, const char* cls) { return strcasecmp(ClassOf(hwnd).c_str(), cls) == 0; }

}  // namespace

// Runs at most one step per call and returns false when the queue is empty. The step is run after
// the lock is released, so it may itself queue, clear or count steps.
bool RunIdleHook(HWND modal)
{
    script::Step step;
    {
        std::lock_guard guard(Lock());
        if (Steps().empty()) return false;
        step = std::move(Steps().front());
        Steps().pop_front();
    }
    step(modal);
    return true;
}

}  // namespace user

BOOL GetCursorPos(LPPOINT pt)
{
    if (!pt) return FALSE;
    *pt = user::cursor;
    return TRUE;
}

BOOL SetCursorPos(int x, int y)
{
    user::cursor = POINT{x, y};
    return TRUE;
}

short GetKeyState(int key)
{
    const bool down = (key == VK_SHIFT && user::shiftDown) || (key == VK_CONTROL && user::ctrlDown) ||
                      (key == VK_MENU && user::altDown);
    // Only Shift, Ctrl and Alt are tracked; a held key reports the high bit, and the toggle bit is
    // never set.
    return down ? static_cast<short>(0x8000) : 0;
}

namespace user::script {

void SetIdleSteps(std::vector<Step> steps)
{
    std::lock_guard guard(Lock());
    // Replaces the whole queue, dropping any steps not yet run.
    Steps().assign(steps.begin(), steps.end());
}

void ClearIdleSteps()
{
    std::lock_guard guard(Lock());
    Steps().clear();
}

int PendingSteps()
{
    std::lock_guard guard(Lock());
    return static_cast<int>(Steps().size());
}

}  // namespace user::script

namespace user {
namespace {

// A window holding the mouse (SetCapture) gets the press and the release
// wherever they are, in its own client coordinates, and no hit test.
bool ClickHeld(HWND holder, POINT screen)
{
    POINT local = screen;
    ScreenToClient(holder, &local);
    cursor = screen;
    const LPARAM at = MAKELPARAM(local.x, local.y);
    SendMessageA(holder, WM_LBUTTONDOWN, MK_LBUTTON, at);
    // The press may destroy the holder, so the release goes only to a window still alive.
    if (IsWindow(holder)) SendMessageA(holder, WM_LBUTTONUP, 0, at);
    return true;
}

}  // namespace
}  // namespace user

namespace user::script {

// The point is in hwnd's client coordinates; a window holding the mouse takes the click before
// visibility or enabled state are checked.
bool ClickAt(HWND hwnd, POINT client)
{
    POINT screen = client;
    if (!ClientToScreen(hwnd, &screen)) return false;
    if (HWND holder = GetCapture()) return ClickHeld(holder, screen);
    if (!IsWindowVisible(hwnd) || !IsWindowEnabled(hwnd)) return false;
    // The window that would get the click is the one under the point.
    HWND target = WindowFromPoint(screen);
    // A point over another top-level window or over nothing is given to hwnd itself.
    if (!target || (target != hwnd && !IsChild(hwnd, target))) target = hwnd;
    if (!IsWindowEnabled(target)) return false;
    POINT local = screen;
    ScreenToClient(target, &local);
    cursor = screen;
    // A press on the window's frame or scroll bars is the window's own
    // non-client business.
    const LRESULT hit = SendMessageA(target, WM_NCHITTEST, 0, MAKELPARAM(screen.x, screen.y));
    // Hit codes above HTCLIENT, such as caption, borders or scroll bars, get WM_NCLBUTTONDOWN and
    // no release here; HTNOWHERE and negative codes take the client path.
    if (hit > HTCLIENT) {
        SendMessageA(target, WM_NCLBUTTONDOWN, static_cast<WPARAM>(hit), MAKELPARAM(screen.x, screen.y));
        return true;
    }
    const LPARAM at = MAKELPARAM(local.x, local.y);
    SendMessageA(target, WM_LBUTTONDOWN, MK_LBUTTON, at);
    if (IsWindow(target)) SendMessageA(target, WM_LBUTTONUP, 0, at);
    return true;
}

// Fails only when no window lies under the point; ClickAt then hit-tests the found window again.
bool ClickOnScreen(POINT screen)
{
    if (HWND holder = GetCapture()) return ClickHeld(holder, screen);
    HWND target = WindowFromPoint(screen);
    if (!target) return false;
    POINT local = screen;
    ScreenToClient(target, &local);
    return ClickAt(target, local);
}

bool DragAt(HWND hwnd, POINT from, POINT to)
{
    POINT screen = from, end = to;
    if (!ClientToScreen(hwnd, &screen) || !ClientToScreen(hwnd, &end)) return false;
    if (HWND holder = GetCapture()) {
        // The holder may track the drag itself from the queue.
        POINT localEnd = end;
        ScreenToClient(holder, &localEnd);
        const LPARAM atEnd = MAKELPARAM(localEnd.x, localEnd.y);
        // The move and release are posted before the press is sent, so they already wait in the
        // queue for any loop the press starts.
        PostMessageA(holder, WM_MOUSEMOVE, MK_LBUTTON, atEnd);
        PostMessageA(holder, WM_LBUTTONUP, 0, atEnd);
        POINT local = screen;
        ScreenToClient(holder, &local);
        cursor = screen;
        SendMessageA(holder, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(local.x, local.y));
        cursor = end;
        return true;
    }
    if (!IsWindowVisible(hwnd) || !IsWindowEnabled(hwnd)) return false;
    HWND target = WindowFromPoint(screen);
    if (!target || (target != hwnd && !IsChild(hwnd, target))) target = hwnd;
    if (!IsWindowEnabled(target)) return false;
    POINT local = screen, localEnd = end;
    ScreenToClient(target, &local);
    ScreenToClient(target, &localEnd);
    const LPARAM atEnd = MAKELPARAM(localEnd.x, localEnd.y);
    const LRESULT hit = SendMessageA(target, WM_NCHITTEST, 0, MAKELPARAM(screen.x, screen.y));
    cursor = screen;
    if (hit > HTCLIENT) {
        // The press starts the window's own tracking, which reads the moves
        // and the release from the queue as they come.
        PostMessageA(target, WM_MOUSEMOVE, MK_LBUTTON, atEnd);
        PostMessageA(target, WM_LBUTTONUP, 0, atEnd);
        SendMessageA(target, WM_NCLBUTTONDOWN, static_cast<WPARAM>(hit), MAKELPARAM(screen.x, screen.y));
        cursor = end;
        return true;
    }
    // A client-area drag is sent directly: press, one move straight to the end point, release,
    // with no points in between.
    SendMessageA(target, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(local.x, local.y));
    cursor = end;
    if (IsWindow(target)) SendMessageA(target, WM_MOUSEMOVE, MK_LBUTTON, atEnd);
    if (IsWindow(target)) SendMessageA(target, WM_LBUTTONUP, 0, atEnd);
    return true;
}

bool RightClickAt(HWND hwnd, POINT client)
{
    if (!IsWindowVisible(hwnd) || !IsWindowEnabled(hwnd)) return false;
    POINT screen = client;
    ClientToScreen(hwnd, &screen);
    cursor = screen;
    const LPARAM at = MAKELPARAM(client.x, client.y);
    // No hit test or capture here: the messages go straight to hwnd, then WM_CONTEXTMENU with the
    // screen position.
    SendMessageA(hwnd, WM_RBUTTONDOWN, 2, at);
    if (IsWindow(hwnd)) SendMessageA(hwnd, WM_RBUTTONUP, 0, at);
    if (IsWindow(hwnd)) SendMessageA(hwnd, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(hwnd), MAKELPARAM(screen.x, screen.y));
    return true;
}

bool Click(HWND hwnd)
{
    RECT r;
    if (!GetClientRect(hwnd, &r)) return false;
    // Clicks the client centre; a 100 by 40 client area is clicked at (50, 20).
    return ClickAt(hwnd, POINT{r.right / 2, r.bottom / 2});
}

bool DoubleClick(HWND hwnd)
{
    RECT r;
    if (!GetClientRect(hwnd, &r) || !IsWindowEnabled(hwnd)) return false;
    const LPARAM at = MAKELPARAM(r.right / 2, r.bottom / 2);
    // The down, up, double-click, up order is the sequence a double click produces; it goes
    // straight to hwnd without moving the cursor.
    SendMessageA(hwnd, WM_LBUTTONDOWN, MK_LBUTTON, at);
    SendMessageA(hwnd, WM_LBUTTONUP, 0, at);
    SendMessageA(hwnd, WM_LBUTTONDBLCLK, MK_LBUTTON, at);
    SendMessageA(hwnd, WM_LBUTTONUP, 0, at);
    return true;
}

bool Key(UINT vk, bool shift)
{
    HWND focus = GetFocus();
    // Keys go to the focus window, or else the active window.
    if (!focus) focus = GetActiveWindow();
    if (!focus) return false;
    shiftDown = shift;
    // Posted, so the modal loop's dialog handling sees the key first; with
    // Alt held (and no Ctrl) the keys are system keys, as Windows posts them.
    const bool system = altDown && !ctrlDown;
    // lParam carries a repeat count of 1, bit 29 as the Alt context code, and on release bits 30
    // and 31 for the previous state and transition.
    const LPARAM context = altDown ? 0x20000000 : 0;
    PostMessageA(focus, system ? WM_SYSKEYDOWN : WM_KEYDOWN, vk, 1 | context);
    PostMessageA(focus, system ? WM_SYSKEYUP : WM_KEYUP, vk, static_cast<LPARAM>(0xC0000001) | context);
    // The queue is pumped while Shift is still held, so handlers reading GetKeyState see it.
    Pump();
    shiftDown = false;
    return true;
}

bool Chord(UINT vk, bool ctrl, bool shift, bool alt)
{
    ctrlDown = ctrl;
    altDown = alt;
    const bool sent = Key(vk, shift);
    // Ctrl and Alt are released even when Key fails.
    ctrlDown = altDown = false;
    return sent;
}

bool Type(HWND hwnd, const std::string& text)
{
    if (hwnd) {
        if (!IsWindowEnabled(hwnd)) return false;
        SetFocus(hwnd);
    }
    HWND focus = GetFocus();
    if (!focus) return false;
    // Characters are sent, not posted, one byte at a time with a repeat count of 1; a null hwnd
    // types into whatever has focus.
    for (char c : text) SendMessageA(focus, WM_CHAR, static_cast<unsigned char>(c), 1);
    return true;
}

bool Choose(HWND hwnd, int index)
{
    if (!IsWindowEnabled(hwnd) || !IsWindowVisible(hwnd)) return false;
    if (Is(hwnd, "ListBox")) {
        RECT item;
        // A list box is chosen by clicking just inside its item's top-left corner.
        if (SendMessageA(hwnd, LB_GETITEMRECT, index, reinterpret_cast<LPARAM>(&item)) == LB_ERR) return false;
        RECT client;
        GetClientRect(hwnd, &client);
        // An item partly outside the client area is scrolled to the top and its rectangle read
        // again.
        if (item.top < 0 || item.bottom > client.bottom) {
            // Scrolled into view first, as a user would.
            SendMessageA(hwnd, LB_SETTOPINDEX, index, 0);
            SendMessageA(hwnd, LB_GETITEMRECT, index, reinterpret_cast<LPARAM>(&item));
        }
        return ClickAt(hwnd, POINT{item.left + 1, item.top + 1});
    }
    if (Is(hwnd, "ComboBox")) {
        if (index < 0 || index >= SendMessageA(hwnd, CB_GETCOUNT, 0, 0)) return false;
        SetFocus(hwnd);
        // As the keyboard would: one item at a time from the top.
        SendMessageA(hwnd, WM_KEYDOWN, VK_HOME, 0);
        for (int i = 0; i < index; ++i) SendMessageA(hwnd, WM_KEYDOWN, VK_DOWN, 0);
        // Success is judged by the combo box's own selection matching the index.
        return SendMessageA(hwnd, CB_GETCURSEL, 0, 0) == index;
    }
    // The common controls choose through their own click handling.
    SetFocus(hwnd);
    return SendMessageA(hwnd, kScriptChoose, static_cast<WPARAM>(index), 0) != 0;
}

bool Drag(HWND hwnd, int position)
{
    if (!IsWindowEnabled(hwnd)) return false;
    // The control moves itself to the position through kScriptDrag; a zero answer counts as
    // failure.
    return SendMessageA(hwnd, kScriptDrag, static_cast<WPARAM>(position), 0) != 0;
}

std::string Text(HWND hwnd)
{
    const int n = GetWindowTextLengthA(hwnd);
    std::string s(static_cast<size_t>(n) + 1, '\0');
    GetWindowTextA(hwnd, s.data(), n + 1);
    // Trimmed to the terminator in case fewer characters were copied than the length reported.
    s.resize(std::strlen(s.c_str()));
    // A list box with no window text falls back to its selected item's text; with no selection
    // LB_GETCURSEL is negative and the result stays empty.
    if (s.empty() && Is(hwnd, "ListBox")) {
        const LRESULT i = SendMessageA(hwnd, LB_GETCURSEL, 0, 0);
        const LRESULT len = SendMessageA(hwnd, LB_GETTEXTLEN, i, 0);
        if (i >= 0 && len >= 0) {
            s.assign(static_cast<size_t>(len) + 1, '\0');
            SendMessageA(hwnd, LB_GETTEXT, i, reinterpret_cast<LPARAM>(s.data()));
            s.resize(static_cast<size_t>(len));
        }
    }
    return s;
}

HWND Item(HWND dialog, int id) { return GetDlgItem(dialog, id); }

void Pump()
{
    MSG msg;
    // Drains the queue without waiting. WM_QUIT is posted again and the pump stops, so an outer
    // loop still sees it.
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(msg.wParam));
            return;
        }
        HWND root = msg.hwnd ? GetAncestor(msg.hwnd, GA_ROOT) : nullptr;
        Window* r = FindQuiet(root);
        // Messages under a root whose window record marks it a dialog go through IsDialogMessageA
        // first for keyboard navigation, and aren't dispatched when it handles them.
        if (r && r->dialog && IsDialogMessageA(root, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

}  // namespace user::script

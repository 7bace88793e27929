// The up-down control beside its buddy, and tooltips (kept as a list of
// tools with their texts; with no pointer to hover, none is ever shown).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "commctrl.h"
#include "user_internal.h"

namespace user {
namespace {

// Per-window state of the up-down control. With these starting values pos 0 sits at the upper end,
// so a first click up asks for -1, is clamped back to 0, and only with UDS_WRAP jumps to 100.
struct UpDownState : ControlState {
    int lower = 100, upper = 0, pos = 0;  // Windows' default range runs backwards
    HWND buddy = nullptr;
};

// Writes pos into the buddy as decimal text only when there is a buddy and the control has
// UDS_SETBUDDYINT. Sixteen bytes hold any int, since "-2147483648" is eleven characters plus the
// terminator.
void ShowInBuddy(HWND hwnd, UpDownState* s)
{
    if (s->buddy && (GetWindowLongA(hwnd, GWL_STYLE) & UDS_SETBUDDYINT)) {
        char text[16];
        std::snprintf(text, sizeof text, "%d", s->pos);
        SetWindowTextA(s->buddy, text);
    }
}

// One click. delta is +1 for the upper arrow and -1 for the lower, and is turned into a signed
// step along the numbers. The parent may veto the step or rewrite iDelta in place, and the
// position, buddy text and scroll notices follow from what is left.
void Step(HWND hwnd, UpDownState* s, int delta)
{
    // Up is towards 'upper', whichever way the range runs.
    const int direction = s->upper >= s->lower ? 1 : -1;
    // hwndFrom and idFrom are left empty because SendNotify fills them. nm.iDelta is read back
    // after the send, so any step the parent wrote into it is the one taken.
    NMUPDOWN nm{{nullptr, 0, UDN_DELTAPOS}, s->pos, delta * direction};
    if (SendNotify(hwnd, &nm.hdr)) return;  // the parent refused the step
    if (!IsWindow(hwnd)) return;             // or closed the window, its state with it
    // Normalising to lo and hi lets the same bounds check serve a range in either direction. Range
    // 100..0 gives lo 0 and hi 100.
    const int lo = std::min(s->lower, s->upper), hi = std::max(s->lower, s->upper);
    int to = s->pos + nm.iDelta;
    // A step past either end lands on the other end with UDS_WRAP: range 0..5 at 5, stepping +1,
    // gives 0. Without the style it stays at the end it passed.
    if (to < lo || to > hi) {
        if (GetWindowLongA(hwnd, GWL_STYLE) & UDS_WRAP) to = to < lo ? hi : lo;
        else to = std::clamp(to, lo, hi);
    }
    s->pos = to;
    ShowInBuddy(hwnd, s);  // the buddy's change notice may close the window
    if (!IsWindow(hwnd)) return;
    // The parent gets WM_VSCROLL, or WM_HSCROLL for UDS_HORZ, twice: SB_THUMBPOSITION and then
    // SB_ENDSCROLL, with the control in lParam. The position is cut to 16 bits, so 70000 arrives
    // as 4464.
    const UINT note = (GetWindowLongA(hwnd, GWL_STYLE) & UDS_HORZ) ? WM_HSCROLL : WM_VSCROLL;
    HWND parent = GetParent(hwnd);
    SendMessageA(parent, note, MAKEWPARAM(SB_THUMBPOSITION, static_cast<WORD>(to)), reinterpret_cast<LPARAM>(hwnd));
    SendMessageA(parent, note, MAKEWPARAM(SB_ENDSCROLL, static_cast<WORD>(to)), reinterpret_cast<LPARAM>(hwnd));
}

// The buddy is recorded before any check, so UDM_GETBUDDY reports it even when nothing is moved. A
// null buddy detaches it. The two windows are rearranged only with UDS_ALIGNRIGHT or
// UDS_ALIGNLEFT.
void Attach(HWND hwnd, UpDownState* s, HWND buddy)
{
    s->buddy = buddy;
    const DWORD style = static_cast<DWORD>(GetWindowLongA(hwnd, GWL_STYLE));
    if (!buddy || !(style & (UDS_ALIGNRIGHT | UDS_ALIGNLEFT))) return;
    // Sits against the buddy's side, as tall as it, taking its width from it.
    RECT b;
    GetWindowRect(buddy, &b);
    POINT p{b.left, b.top};
    // MoveWindow takes child positions in the parent's client coordinates, so the buddy's screen
    // corner is converted using this control's parent.
    ScreenToClient(GetParent(hwnd), &p);
    // The control is 16 pixels wide and the buddy gives up that much. A buddy 100 wide at x 10
    // becomes 84 wide, with the control at 94 when aligned right, or the control at 10 and the
    // buddy at 26 when aligned left.
    const int w = 16, h = b.bottom - b.top, bw = b.right - b.left - w;
    if (style & UDS_ALIGNRIGHT) {
        MoveWindow(buddy, p.x, p.y, bw, h, TRUE);
        MoveWindow(hwnd, p.x + bw, p.y, w, h, TRUE);
    } else {
        MoveWindow(buddy, p.x + w, p.y, bw, h, TRUE);
        MoveWindow(hwnd, p.x, p.y, w, h, TRUE);
    }
}

LRESULT CALLBACK UpDownProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    auto* s = StateOf<UpDownState>(hwnd);
    // A window with no up-down state answers 0 to everything, WM_CREATE included.
    if (!s) return 0;
    switch (msg) {
    case WM_CREATE:
        // UDS_AUTOBUDDY takes the window just above this one in the z-order (GW_HWNDPREV) as the
        // buddy.
        if (reinterpret_cast<CREATESTRUCTA*>(lParam)->style & UDS_AUTOBUDDY)
            Attach(hwnd, s, GetWindow(hwnd, GW_HWNDPREV));
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        RECT r;
        GetClientRect(hwnd, &r);
        // The halves split at r.bottom / 2, so with an odd height the extra row goes to the lower
        // half. A height of 21 gives 0..10 and 10..21. The same split decides clicks in
        // WM_LBUTTONDOWN.
        RECT up{r.left, r.top, r.right, r.bottom / 2}, down{r.left, r.bottom / 2, r.right, r.bottom};
        for (RECT* b : {&up, &down}) {
            FillRect(dc, b, GetSysColorBrush(COLOR_BTNFACE));
            DrawEdge(dc, b, EDGE_RAISED, BF_RECT);
        }
        const int cx = r.right / 2;
        // The arrows are triangles filled with the black stock brush, six pixels wide and centred.
        // The previous brush is put back before EndPaint.
        HGDIOBJ oldBrush = SelectObject(dc, GetStockObject(BLACK_BRUSH));
        const POINT a[3] = {{cx - 3, up.bottom - 3}, {cx + 3, up.bottom - 3}, {cx, up.top + 2}};
        const POINT b[3] = {{cx - 3, down.top + 3}, {cx + 3, down.top + 3}, {cx, down.bottom - 2}};
        Polygon(dc, a, 3);
        Polygon(dc, b, 3);
        SelectObject(dc, oldBrush);
        EndPaint(hwnd, &ps);
        return 0;
    }
    case UDM_SETRANGE:
        // The low word of lParam is the upper end and the high word the lower end, each
        // sign-extended. 0xFFFF0005 gives lower -1 and upper 5. pos is left as it was.
        s->upper = static_cast<short>(LOWORD(lParam));
        s->lower = static_cast<short>(HIWORD(lParam));
        return 0;
    // Packed in the same order as UDM_SETRANGE takes it; ends outside 16 bits lose their high
    // bits.
    case UDM_GETRANGE: return MAKELONG(s->upper, s->lower);
    case UDM_SETRANGE32:
        // The 32-bit form takes the lower end in wParam and the upper in lParam, the reverse of
        // the packed order.
        s->lower = static_cast<int>(wParam);
        s->upper = static_cast<int>(lParam);
        return 0;
    case UDM_GETRANGE32:
        // Either pointer may be null, and only the non-null ones are written.
        if (wParam) *reinterpret_cast<int*>(wParam) = s->lower;
        if (lParam) *reinterpret_cast<int*>(lParam) = s->upper;
        return 0;
    case UDM_SETPOS:
    case UDM_SETPOS32: {
        const int old = s->pos;
        // UDM_SETPOS takes a sign-extended low word and UDM_SETPOS32 the whole lParam. Both are
        // clamped into the range whichever way it runs, and both return the previous position.
        const int to = msg == UDM_SETPOS ? static_cast<short>(LOWORD(lParam)) : static_cast<int>(lParam);
        s->pos = std::clamp(to, std::min(s->lower, s->upper), std::max(s->lower, s->upper));
        ShowInBuddy(hwnd, s);  // the buddy's change notice may close the window; nothing is read after
        return old;
    }
    case UDM_GETPOS:
    // The 16-bit form puts the position in the low word with zero above it; the 32-bit form
    // returns it whole.
    case UDM_GETPOS32: return msg == UDM_GETPOS ? MAKELONG(static_cast<WORD>(s->pos), 0) : s->pos;
    case UDM_SETBUDDY: {
        HWND old = s->buddy;
        Attach(hwnd, s, reinterpret_cast<HWND>(wParam));
        return reinterpret_cast<LRESULT>(old);
    }
    case UDM_GETBUDDY: return reinterpret_cast<LRESULT>(s->buddy);
    case WM_LBUTTONDOWN: {
        RECT r;
        GetClientRect(hwnd, &r);
        // GET_Y_LPARAM is the signed client y. The upper half steps up, the lower half steps down.
        Step(hwnd, s, GET_Y_LPARAM(lParam) < r.bottom / 2 ? 1 : -1);
        return 0;
    }
    case kScriptDrag: {
        // A script steps to the position one click at a time.
        const int target = static_cast<int>(wParam);
        // Each pass is one Step, so the parent sees every intermediate UDN_DELTAPOS. The loop
        // stops when the target is reached, when a step leaves pos unchanged (a refusal, or an end
        // reached without wrap), or after 100000 passes. It answers TRUE only on reaching the
        // target.
        for (int guard = 0; s->pos != target && guard < 100000; ++guard) {
            const int before = s->pos;
            // Whether moving towards the target means moving towards upper. On range 100..0 at 0
            // with target 5, this is false, so Step gets -1, flips it to +1, and pos becomes 1.
            const bool towardsUpper = (target > s->pos) == (s->upper >= s->lower);
            Step(hwnd, s, towardsUpper ? 1 : -1);
            if (!IsWindow(hwnd)) return FALSE;  // closed by the parent over a step's notice
            if (s->pos == before) break;
        }
        return s->pos == target;
    }
    default: return DefWindowProcA(hwnd, msg, wParam, lParam);
    }
}

// A tool is keyed by its owner window plus its id; the text is kept as a copy of the caller's
// string.
struct Tool {
    HWND hwnd;
    UINT_PTR id;
    std::string text;
};

struct TooltipState : ControlState {
    std::vector<Tool> tools;
    bool active = true;
    // Counts relayed mouse messages, for TTM_GETRELAYCOUNT.
    ULONG relayed = 0;
};

LRESULT CALLBACK TooltipProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    auto* s = StateOf<TooltipState>(hwnd);
    if (!s) return 0;
    // lParam is read as a TOOLINFOA for every message. find matches owner and uId, and a null info
    // matches nothing.
    auto* info = reinterpret_cast<TOOLINFOA*>(lParam);
    auto find = [&]() {
        return std::find_if(s->tools.begin(), s->tools.end(),
                            [&](const Tool& t) { return info && t.hwnd == info->hwnd && t.id == info->uId; });
    };
    switch (msg) {
    case TTM_ADDTOOLA:
        if (!info) return FALSE;
        // Only a real string is kept. A null, a callback marker or a resource id is stored as
        // empty text. Adding the same owner and id twice keeps two entries, and TTM_DELTOOLA
        // removes only the first.
        s->tools.push_back({info->hwnd, info->uId,
                            info->lpszText && info->lpszText != LPSTR_TEXTCALLBACKA && !IS_INTRESOURCE(info->lpszText)
                                ? info->lpszText
                                : ""});
        return TRUE;
    case TTM_DELTOOLA: {
        auto it = find();
        if (it != s->tools.end()) s->tools.erase(it);
        return 0;
    }
    case TTM_UPDATETIPTEXTA: {
        auto it = find();
        // An unknown tool, a null text or a resource id leaves the stored text unchanged.
        if (it != s->tools.end() && info->lpszText && !IS_INTRESOURCE(info->lpszText)) it->text = info->lpszText;
        return 0;
    }
    case TTM_GETTEXTA: {
        auto it = find();
        // An unknown tool leaves the caller's buffer untouched. A known tool's text is copied
        // whole, and a tool added without text yields "".
        if (it == s->tools.end() || !info->lpszText) return 0;
        std::strcpy(info->lpszText, it->text.c_str());
        return 0;
    }
    case TTM_GETTOOLCOUNT: return static_cast<LRESULT>(s->tools.size());
    case TTM_RELAYEVENT:
        // A mouse message the owner saw; the tip shows on hovering, which
        // this desktop has no timer for: the count is all that is kept.
        if (lParam) ++s->relayed;
        return 0;
    case TTM_GETRELAYCOUNT: return static_cast<LRESULT>(s->relayed);
    case TTM_ACTIVATE: s->active = wParam != 0; return 0;
    // TTM_SETMAXTIPWIDTH stores nothing and answers -1.
    case TTM_SETMAXTIPWIDTH: return -1;
    default: return DefWindowProcA(hwnd, msg, wParam, lParam);
    }
}

}  // namespace

void RegisterUpDownClasses()
{
    RegisterSystemClass(UPDOWN_CLASSA, UpDownProc, 0, 0, nullptr);
    RegisterSystemClass(TOOLTIPS_CLASSA, TooltipProc, 0, 0, nullptr);
}

}  // namespace user

void InitCommonControls() { user::RegisterControlClasses(); }

BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* icc)
{
    // dwSize must equal the structure's size, or nothing is registered and the answer is FALSE.
    // dwICC is not consulted.
    if (!icc || icc->dwSize != sizeof(INITCOMMONCONTROLSEX)) return FALSE;
    user::RegisterControlClasses();
    return TRUE;
}

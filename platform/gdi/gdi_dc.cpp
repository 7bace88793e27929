// Device contexts: memory DCs and DCs on a window's image, what is selected
// into them, their colours, modes, origin and saved states.
#include "gdi_internal.h"
#include <atomic>

namespace gdi {
namespace {

// An object's 'selections' counts how many DC states hold it, current and saved alike. The old
// occupant is released before the new one is counted, so selecting the object already in the slot
// leaves its count unchanged. Null is allowed on either side.
void Select(Object*& slot, Object* next)
{
    if (slot) --slot->selections;
    slot = next;
    if (next) ++next->selections;
}

// A T*& cannot bind to Object*&, so the slot goes through a temporary Object* and is cast back.
template <typename T>
void SelectInto(T*& slot, T* next)
{
    Object* o = slot;
    Select(o, next);
    slot = static_cast<T*>(o);
}

// A new DC starts with the black pen, the white brush and the system font, and with no bitmap.
void Defaults(Dc& dc)
{
    SelectInto(dc.state.pen, StockPen(BLACK_PEN));
    SelectInto(dc.state.brush, StockBrush(WHITE_BRUSH));
    SelectInto(dc.state.font, StockFont(SYSTEM_FONT));
}

// Drops the counts of all four slots. It must run before a state is overwritten or thrown away, or
// those objects would stay counted as selected.
void Unselect(DcState& s)
{
    SelectInto(s.pen, static_cast<Pen*>(nullptr));
    SelectInto(s.brush, static_cast<Brush*>(nullptr));
    SelectInto(s.font, static_cast<Font*>(nullptr));
    SelectInto(s.bitmap, static_cast<Bitmap*>(nullptr));
}

// A state's selections counted once more (it is saved as well as current).
void Reselect(DcState& s)
{
    // Copying a DcState copies its pointers but not their counts. This brings the saved copy's
    // counts up to match.
    for (Object* o : {static_cast<Object*>(s.pen), static_cast<Object*>(s.brush), static_cast<Object*>(s.font),
                      static_cast<Object*>(s.bitmap)})
        if (o) ++o->selections;
}

}  // namespace

// Visible is cut to the image bounds. For example, visible {-10,-10,50,50} on a 40x30 image
// becomes {0,0,40,30}. The DC is not marked as a memory DC, so SelectObject refuses bitmaps for
// it.
HDC CreateSurfaceDc(Surface* surface, POINT origin, const RECT& visible)
{
    auto dc = std::make_unique<Dc>();
    dc->surface = surface;
    dc->state.origin = origin;
    RECT whole{0, 0, surface->width, surface->height};
    IntersectRect(&dc->visible, &visible, &whole);
    Defaults(*dc);
    return reinterpret_cast<HDC>(AddObject(std::move(dc)));
}

// The covered rectangles are kept on the DC, and ClipRects subtracts them from the visible area
// every time it runs.
HDC CreateSurfaceDc(Surface* surface, POINT origin, const RECT& visible, const std::vector<RECT>& covered)
{
    HDC h = CreateSurfaceDc(surface, origin, visible);
    if (Dc* dc = FindDc(h)) dc->covered = covered;
    return h;
}

// Gives the rectangles drawing may touch, in image pixels. It starts from the visible rectangle,
// takes away the covered ones, then intersects with the selected clip, which was already moved by
// the origin. An empty visible rectangle gives an empty list, so nothing is drawn.
std::vector<RECT> ClipRects(const Dc& dc)
{
    if (IsRectEmpty(&dc.visible)) return {};
    std::vector<RECT> v{dc.visible};
    if (!dc.covered.empty()) v = RectsDiff(v, dc.covered);
    return dc.state.hasClip ? RectsAnd(v, dc.state.clip) : v;
}

// Intersects every pair. The result has at most a.size() times b.size() pieces, and the pieces do
// not overlap when neither input overlaps itself. Pieces are never merged, and an empty input
// gives an empty result.
std::vector<RECT> RectsAnd(const std::vector<RECT>& a, const std::vector<RECT>& b)
{
    std::vector<RECT> out;
    for (const RECT& x : a)
        for (const RECT& y : b) {
            RECT r;
            if (IntersectRect(&r, &x, &y)) out.push_back(r);
        }
    return out;
}

// Cuts each current piece by each cutter in turn, leaving up to four pieces per cut. For example,
// {0,0,10,10} minus {3,3,6,6} gives {0,0,10,3}, {0,6,10,10}, {0,3,3,6} and {6,3,10,6}.
std::vector<RECT> RectsDiff(const std::vector<RECT>& a, const std::vector<RECT>& b)
{
    std::vector<RECT> cur = a;
    for (const RECT& cut : b) {
        std::vector<RECT> next;
        for (const RECT& r : cur) {
            RECT i;
            if (!IntersectRect(&i, &r, &cut)) {
                next.push_back(r);
                continue;
            }
            // What is left of r around i: the bands above and below, then
            // the pieces left and right of i within its rows.
            if (r.top < i.top) next.push_back({r.left, r.top, r.right, i.top});
            if (i.bottom < r.bottom) next.push_back({r.left, i.bottom, r.right, r.bottom});
            if (r.left < i.left) next.push_back({r.left, i.top, i.left, i.bottom});
            if (i.right < r.right) next.push_back({i.right, i.top, r.right, i.bottom});
        }
        cur.swap(next);
    }
    return cur;
}

// Appends only the parts of b outside a. The result therefore stays free of overlaps when a is,
// without merging any pieces.
std::vector<RECT> RectsOr(const std::vector<RECT>& a, const std::vector<RECT>& b)
{
    std::vector<RECT> out = a;
    for (const RECT& r : RectsDiff(b, a)) out.push_back(r);
    return out;
}

// Only the first clip rectangle holding the point writes it, and the function then returns.
// Overlapping pieces therefore cannot apply R2_NOT or R2_XORPEN twice. The 0xFFFFFF mask keeps the
// top byte of the colour zero.
void PlotPixel(const Dc& dc, const std::vector<RECT>& clip, int x, int y, COLORREF color, int rop2)
{
    for (const RECT& r : clip) {
        if (x < r.left || x >= r.right || y < r.top || y >= r.bottom) continue;
        Surface& s = *dc.surface;
        switch (rop2) {
        case R2_NOT: color = ~s.Get(x, y) & 0xFFFFFF; break;
        case R2_XORPEN: color = (s.Get(x, y) ^ color) & 0xFFFFFF; break;
        case R2_BLACK: color = 0; break;
        case R2_WHITE: color = 0xFFFFFF; break;
        default: break;
        }
        s.Put(x, y, color);
        return;
    }
}

// The span is half-open, [x0, x1), and is cut to each clip piece; when a >= b nothing is written.
// For R2_COPYPEN on a 32-bit image, red moves to bits 16-23 and blue to bits 0-7, as a BGRX pixel
// keeps them. For example, RGB(255,0,0) = 0x0000FF becomes 0x00FF0000. Other cases go pixel by
// pixel through PlotPixel with only that piece.
void FillSpan(const Dc& dc, const std::vector<RECT>& clip, int y, int x0, int x1, COLORREF color, int rop2)
{
    for (const RECT& r : clip) {
        if (y < r.top || y >= r.bottom) continue;
        const int a = std::max(x0, static_cast<int>(r.left));
        const int b = std::min(x1, static_cast<int>(r.right));
        if (rop2 == R2_COPYPEN && dc.surface->bpp == 32) {
            auto* p = reinterpret_cast<uint32_t*>(dc.surface->Row(y));
            const uint32_t v = (GetRValue(color) << 16) | (GetGValue(color) << 8) | GetBValue(color);
            for (int x = a; x < b; ++x) p[x] = v;
        } else {
            for (int x = a; x < b; ++x) PlotPixel(dc, {r}, x, y, color, rop2);
        }
    }
}

}  // namespace gdi

using namespace gdi;

// The source DC is only checked, and a null source is allowed. The new DC is marked memory, which
// is what lets SelectObject put a bitmap into it.
HDC CreateCompatibleDC(HDC dc)
{
    if (dc && !FindDc(dc)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto mem = std::make_unique<Dc>();
    mem->memory = true;
    Defaults(*mem);
    return reinterpret_cast<HDC>(AddObject(std::move(mem)));
}

BOOL DeleteDC(HDC handle)
{
    std::lock_guard guard(Lock());
    Dc* dc = FindDc(handle);
    if (!dc) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Every state's counts are dropped first, so the objects they held become deletable once the
    // DC is gone.
    Unselect(dc->state);
    for (DcState& s : dc->saved) Unselect(s);
    dc->kind = Kind::Pen;  // no longer a DC to Find, and deletable as a plain object
    dc->selections = 0;
    return DeleteObject(reinterpret_cast<HGDIOBJ>(handle));
}

// Tries pen, brush, font, bitmap and region in that order and returns the previous object of the
// same kind. A region is handed to SelectClipRgn, and the answer is NULLREGION or SIMPLEREGION
// cast to a handle. This path never answers COMPLEXREGION, even when the region has many pieces.
HGDIOBJ SelectObject(HDC handle, HGDIOBJ obj)
{
    std::lock_guard guard(Lock());
    Dc* dc = FindDc(handle);
    if (!dc) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    DcState& s = dc->state;
    if (auto* pen = static_cast<Pen*>(Find(obj, Kind::Pen))) {
        HGDIOBJ old = HandleOf(s.pen);
        SelectInto(s.pen, pen);
        return old;
    }
    if (auto* brush = static_cast<Brush*>(Find(obj, Kind::Brush))) {
        HGDIOBJ old = HandleOf(s.brush);
        SelectInto(s.brush, brush);
        return old;
    }
    if (auto* font = static_cast<Font*>(Find(obj, Kind::Font))) {
        HGDIOBJ old = HandleOf(s.font);
        SelectInto(s.font, font);
        return old;
    }
    if (auto* bitmap = static_cast<Bitmap*>(Find(obj, Kind::Bitmap))) {
        // Only a memory DC takes a bitmap, and a bitmap sits in one DC at a time.
        if (!dc->memory || (bitmap->selections > 0 && bitmap != s.bitmap)) return nullptr;
        // Selecting a bitmap points the DC at that bitmap's image and makes the whole image
        // visible. The covered list and the clip are left as they were.
        HGDIOBJ old = s.bitmap ? HandleOf(s.bitmap) : nullptr;
        SelectInto(s.bitmap, bitmap);
        dc->surface = &bitmap->surface;
        dc->visible = RECT{0, 0, bitmap->surface.width, bitmap->surface.height};
        // A memory DC's first bitmap is a 1x1 stock one on Windows; callers
        // hand back what they got, so answer something they can select again.
        return old ? old : obj;
    }
    if (auto* region = static_cast<Region*>(Find(obj, Kind::Region))) {
        SelectClipRgn(handle, obj);
        return reinterpret_cast<HGDIOBJ>(static_cast<intptr_t>(region->rects.empty() ? NULLREGION : SIMPLEREGION));
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

// The kind codes are the OBJ_ values. The bitmap slot is null until a bitmap has been selected.
HGDIOBJ GetCurrentObject(HDC handle, UINT type)
{
    Dc* dc = FindDc(handle);
    if (!dc) return nullptr;
    switch (type) {
    case OBJ_PEN: return HandleOf(dc->state.pen);
    case OBJ_BRUSH: return HandleOf(dc->state.brush);
    case OBJ_FONT: return HandleOf(dc->state.font);
    case OBJ_BITMAP: return dc->state.bitmap ? HandleOf(dc->state.bitmap) : nullptr;
    default: return nullptr;
    }
}

// Returns the new depth, so the first save returns 1. That number is what RestoreDC takes.
int SaveDC(HDC handle)
{
    std::lock_guard guard(Lock());
    Dc* dc = FindDc(handle);
    if (!dc) return 0;
    dc->saved.push_back(dc->state);
    Reselect(dc->saved.back());
    return static_cast<int>(dc->saved.size());
}

// A positive number counts from the first save, so 2 means index 1. A negative number counts back
// from the last, so -1 with three saves means index 2. The current state's counts are dropped, and
// the restored copy's counts carry over unchanged. Later saves are released, and the stack is cut
// so that the restored entry is removed too.
BOOL RestoreDC(HDC handle, int saved)
{
    std::lock_guard guard(Lock());
    Dc* dc = FindDc(handle);
    if (!dc) return FALSE;
    const int n = static_cast<int>(dc->saved.size());
    const int index = saved < 0 ? n + saved : saved - 1;  // negative: relative to the last save
    if (index < 0 || index >= n) return FALSE;
    Unselect(dc->state);
    dc->state = dc->saved[index];
    for (int i = index + 1; i < n; ++i) Unselect(dc->saved[i]);
    dc->saved.resize(index);
    if (dc->state.bitmap) dc->surface = &dc->state.bitmap->surface;
    return TRUE;
}

// Declares 'dc' in the caller's scope, so it can be used only once per function.
#define DC_OR(handle, fail)        \
    Dc* dc = FindDc(handle);       \
    if (!dc) {                     \
        SetLastError(ERROR_INVALID_HANDLE); \
        return fail;               \
    }

// The top byte is masked off, so a stored colour is always 0x00BBGGRR. Passing CLR_INVALID
// therefore stores white (0xFFFFFF).
COLORREF SetTextColor(HDC h, COLORREF color)
{
    DC_OR(h, CLR_INVALID);
    COLORREF old = dc->state.textColor;
    dc->state.textColor = color & 0xFFFFFF;
    return old;
}
COLORREF GetTextColor(HDC h)
{
    DC_OR(h, CLR_INVALID);
    return dc->state.textColor;
}
COLORREF SetBkColor(HDC h, COLORREF color)
{
    DC_OR(h, CLR_INVALID);
    COLORREF old = dc->state.bkColor;
    dc->state.bkColor = color & 0xFFFFFF;
    return old;
}
COLORREF GetBkColor(HDC h)
{
    DC_OR(h, CLR_INVALID);
    return dc->state.bkColor;
}
int SetBkMode(HDC h, int mode)
{
    DC_OR(h, 0);
    if (mode != TRANSPARENT && mode != OPAQUE) return 0;
    int old = dc->state.bkMode;
    dc->state.bkMode = mode;
    return old;
}
int GetBkMode(HDC h)
{
    DC_OR(h, 0);
    return dc->state.bkMode;
}
// Any value is stored. PlotPixel draws unknown values as a plain copy.
int SetROP2(HDC h, int rop2)
{
    DC_OR(h, 0);
    int old = dc->state.rop2;
    dc->state.rop2 = rop2;
    return old;
}
int SetStretchBltMode(HDC h, int mode)
{
    DC_OR(h, 0);
    int old = dc->state.stretchMode;
    dc->state.stretchMode = mode;
    return old;
}
// Fails with all bits set, the same value GetTextAlign fails with.
UINT SetTextAlign(HDC h, UINT align)
{
    DC_OR(h, 0xFFFFFFFF);
    UINT old = dc->state.textAlign;
    dc->state.textAlign = align;
    return old;
}
UINT GetTextAlign(HDC h)
{
    DC_OR(h, 0xFFFFFFFF);
    return dc->state.textAlign;
}

// The origin is the image pixel where device point (0,0) lands. Clip calls add it, and GetClipBox
// takes it away.
BOOL SetViewportOrgEx(HDC h, int x, int y, LPPOINT old)
{
    DC_OR(h, FALSE);
    if (old) *old = dc->state.origin;
    dc->state.origin = POINT{x, y};
    return TRUE;
}
BOOL GetViewportOrgEx(HDC h, LPPOINT org)
{
    DC_OR(h, FALSE);
    if (!org) return FALSE;
    *org = dc->state.origin;
    return TRUE;
}
BOOL OffsetViewportOrgEx(HDC h, int dx, int dy, LPPOINT old)
{
    DC_OR(h, FALSE);
    if (old) *old = dc->state.origin;
    dc->state.origin.x += dx;
    dc->state.origin.y += dy;
    return TRUE;
}

// A DC without an image answers as if it were 1x1. Millimetres use integer division. For example,
// a width of 1024 gives 1024*254/960 = 270.
int GetDeviceCaps(HDC h, int index)
{
    Dc* dc = FindDc(h);
    if (!dc) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    const int width = dc->surface ? dc->surface->width : 1, height = dc->surface ? dc->surface->height : 1;
    switch (index) {
    case HORZRES: return width;
    case VERTRES: return height;
    case HORZSIZE: return width * 254 / 960;  // millimetres at 96 dots an inch
    case VERTSIZE: return height * 254 / 960;
    case BITSPIXEL: return 32;
    case PLANES: return 1;
    case NUMCOLORS: return -1;
    case RASTERCAPS: return 0x0001 | 0x0008 | 0x0800;  // bit blits, bitmaps over 64 KB, stretch blits
    case LOGPIXELSX:
    case LOGPIXELSY: return 96;
    default: return 0;
    }
}

// ---- Regions ----

namespace {

Region* FindRegion(HRGN h) { return static_cast<Region*>(Find(h, Kind::Region)); }

// Counts pieces and not shape, so two touching rectangles that form one rectangle still give
// COMPLEXREGION.
int Complexity(const std::vector<RECT>& rects)
{
    return rects.empty() ? NULLREGION : rects.size() == 1 ? SIMPLEREGION : COMPLEXREGION;
}

}  // namespace

// Swapped corners are put in order, so (10,10,0,0) becomes {0,0,10,10}. An empty rectangle gives a
// region with no pieces.
HRGN CreateRectRgn(int left, int top, int right, int bottom)
{
    auto region = std::make_unique<Region>();
    RECT r{std::min(left, right), std::min(top, bottom), std::max(left, right), std::max(top, bottom)};
    if (!IsRectEmpty(&r)) region->rects.push_back(r);
    return AddObject(std::move(region));
}

HRGN CreateRectRgnIndirect(const RECT* r)
{
    if (!r) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return CreateRectRgn(r->left, r->top, r->right, r->bottom);
}

// The result is built in 'out' before it is stored, so dst may be the same region as a or b. XOR
// is the union of the two one-way differences. The return value counts dst's new pieces.
int CombineRgn(HRGN dst, HRGN a, HRGN b, int mode)
{
    std::lock_guard guard(Lock());
    Region* d = FindRegion(dst);
    Region* ra = FindRegion(a);
    Region* rb = mode == RGN_COPY ? ra : FindRegion(b);
    if (!d || !ra || !rb) return ERROR;
    std::vector<RECT> out;
    switch (mode) {
    case RGN_AND: out = RectsAnd(ra->rects, rb->rects); break;
    case RGN_OR: out = RectsOr(ra->rects, rb->rects); break;
    case RGN_DIFF: out = RectsDiff(ra->rects, rb->rects); break;
    case RGN_XOR: out = RectsOr(RectsDiff(ra->rects, rb->rects), RectsDiff(rb->rects, ra->rects)); break;
    case RGN_COPY: out = ra->rects; break;
    default: return ERROR;
    }
    d->rects = std::move(out);
    return Complexity(d->rects);
}

// Right and bottom edges are outside, as PtInRect treats them.
BOOL PtInRegion(HRGN h, int x, int y)
{
    Region* r = FindRegion(h);
    if (!r) return FALSE;
    for (const RECT& rect : r->rects)
        if (PtInRect(&rect, POINT{x, y})) return TRUE;
    return FALSE;
}

// Starts from an empty box and unions in each piece. A region with no pieces returns NULLREGION
// and an empty box.
int GetRgnBox(HRGN h, LPRECT box)
{
    Region* r = FindRegion(h);
    if (!r || !box) return ERROR;
    SetRectEmpty(box);
    for (const RECT& rect : r->rects) UnionRect(box, box, &rect);
    return Complexity(r->rects);
}

// A null region removes the clip. Otherwise the region's pieces are copied, so changing the region
// later does not affect this DC. The return value describes the effective clip, after the visible
// and covered areas are applied.
int SelectClipRgn(HDC h, HRGN rgn)
{
    DC_OR(h, ERROR);
    if (!rgn) {
        dc->state.hasClip = false;
        dc->state.clip.clear();
        return Complexity(ClipRects(*dc));
    }
    Region* r = FindRegion(rgn);
    if (!r) return ERROR;
    // The region is in device units; a window DC's device is its window, so
    // it is moved by the DC's origin into the image.
    dc->state.hasClip = true;
    dc->state.clip.clear();
    for (RECT rect : r->rects) {
        OffsetRect(&rect, dc->state.origin.x, dc->state.origin.y);
        dc->state.clip.push_back(rect);
    }
    return Complexity(ClipRects(*dc));
}

// The rectangle is in logical units and is moved by the origin. For example, with origin (5,5),
// (0,0,10,10) becomes {5,5,15,15}. An empty rectangle clears the clip but leaves hasClip set, so
// nothing is drawn.
int IntersectClipRect(HDC h, int left, int top, int right, int bottom)
{
    DC_OR(h, ERROR);
    RECT r{left + dc->state.origin.x, top + dc->state.origin.y, right + dc->state.origin.x,
           bottom + dc->state.origin.y};
    dc->state.clip = dc->state.hasClip ? RectsAnd(dc->state.clip, {r}) : std::vector<RECT>{r};
    if (IsRectEmpty(&r)) dc->state.clip.clear();
    dc->state.hasClip = true;
    return Complexity(ClipRects(*dc));
}

// With no clip yet, the cut starts from the visible rectangle. ClipRects still takes away the
// covered rectangles afterwards.
int ExcludeClipRect(HDC h, int left, int top, int right, int bottom)
{
    DC_OR(h, ERROR);
    RECT r{left + dc->state.origin.x, top + dc->state.origin.y, right + dc->state.origin.x,
           bottom + dc->state.origin.y};
    std::vector<RECT> base = dc->state.hasClip ? dc->state.clip : std::vector<RECT>{dc->visible};
    dc->state.clip = RectsDiff(base, {r});
    dc->state.hasClip = true;
    return Complexity(ClipRects(*dc));
}

// The box is the union of the effective pieces, moved back into logical units. An empty box is not
// moved.
int GetClipBox(HDC h, LPRECT box)
{
    DC_OR(h, ERROR);
    if (!box) return ERROR;
    std::vector<RECT> rects = ClipRects(*dc);
    SetRectEmpty(box);
    for (const RECT& r : rects) UnionRect(box, box, &r);
    if (!IsRectEmpty(box)) OffsetRect(box, -dc->state.origin.x, -dc->state.origin.y);
    return Complexity(rects);
}

namespace {
std::atomic<DWORD> batchLimit{1};
}

// 0 is stored as 1, so the stored limit is never 0. The previous limit is returned.
DWORD GdiSetBatchLimit(DWORD limit) { return batchLimit.exchange(limit ? limit : 1); }
DWORD GdiGetBatchLimit() { return batchLimit.load(); }
// Always TRUE, since every drawing call has finished by the time it returns.
BOOL GdiFlush() { return TRUE; }

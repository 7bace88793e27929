/*
 * Shares solid brushes by colour through a process-wide list. Lookup finds a brush or makes a new
 * one, and the caller then calls AddRef with +1, which lists a new brush, and later with -1. At
 * zero the brush is unlisted and deleted.
 */
#include "color_brush.h"

namespace {

// The process's brush list; user-interface thread only.
CObList& Brushes()
{
    static CObList brushes;
    return brushes;
}

}  // namespace

CColorBrush::CColorBrush(COLORREF color) : color_(color) { brush_.CreateSolidBrush(color); }

CColorBrush* CColorBrush::Lookup(COLORREF color)
{
    for (POSITION p = Brushes().GetHeadPosition(); p;) {
        auto* brush = static_cast<CColorBrush*>(Brushes().GetNext(p));
        if (brush->color_ == color) return brush;
    }
    auto* brush = new CColorBrush(color);
    // A brush whose GDI object could not be created is deleted here and never listed.
    if (brush->Handle()) return brush;
    delete brush;
    return nullptr;
}

int CColorBrush::AddRef(CColorBrush* brush, int delta)
{
    if (!brush) return 0;
    brush->references_ += delta;
    const int count = brush->references_;
    if (delta > 0 && count == 1) Brushes().AddTail(brush);
    if (count <= 0) {
        if (POSITION p = Brushes().Find(brush)) Brushes().RemoveAt(p);
        delete brush;
    }
    return count;
}

int CColorBrush::ListedCount() { return Brushes().GetCount(); }

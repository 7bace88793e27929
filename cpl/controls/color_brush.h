// Solid brushes shared by colour: every dialog that asks for one colour gets
// the same brush, counted, and the last release deletes it.
#pragma once

#include "platform/ui/lists.h"

class CColorBrush : public CObject {
public:
    // The brush of that colour: the listed one, or a new one not yet listed
    // (null when its brush could not be made). The count is not changed.
    static CColorBrush* Lookup(COLORREF color);
    // Adds delta (+1 or -1) to the count; a first reference lists the brush,
    // the last release unlists and deletes it. The new count.
    static int AddRef(CColorBrush* brush, int delta);
    // How many brushes are listed (tests).
    static int ListedCount();

    COLORREF Color() const { return color_; }
    int References() const { return references_; }
    HBRUSH Handle() const { return brush_.m_hObject; }

private:
    explicit CColorBrush(COLORREF color);
    COLORREF color_;
    int references_ = 0;
    CBrush brush_;
};

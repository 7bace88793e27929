// A tree whose label editor gets Enter and Esc, so the dialog around it does
// not take them as OK and Cancel while a label is edited.
#pragma once

#include "platform/ui/wnd.h"

class CTreeCtrlEx : public CTreeCtrl {
public:
    BOOL PreTranslateMessage(MSG* msg) override;
};

// The header of a 24-bit picture for StretchDIBits: 'header' is cleared
// with the 4 bytes after it (so it must be followed by them, as in a
// BITMAPINFO), then filled in. Its address.
BITMAPINFO* PrepareBitmapHeader(BITMAPINFO* header, int width, int height);

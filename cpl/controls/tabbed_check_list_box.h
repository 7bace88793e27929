// A check list box whose items are tabbed text (the column chooser's list),
// with the space key working over an extended selection.
#pragma once

#include "platform/ui/lists.h"

class CTabbedCheckListBox : public CCheckListBox {
public:
    CTabbedCheckListBox() = default;
    ~CTabbedCheckListBox() override;
    // The owner's tab stops, in pixels.
    void SetTabStops(int count, const int* stops);

    void DrawItem(LPDRAWITEMSTRUCT dis) override;
    BOOL OnChildNotify(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) override;

protected:
    void OnKeyDown(UINT key, UINT repeat, UINT flags) override;

private:
    int tabCount_ = 0;
    int* tabStops_ = nullptr;
    int textHeight_ = 0;
};

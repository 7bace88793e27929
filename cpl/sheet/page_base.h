// What every page of the applet's sheet is: a property page from the
// applet's own template, with a Refresh that reads the current board into
// its controls at its dialog start and on every board change (ignored while
// its dialog does not exist yet).
#pragma once

#include "platform/ui/propsheet.h"

class CAppletPage : public CPropertyPage {
public:
    // The template is registered with the applet's module here, so a page
    // brings its own dialog.
    explicit CAppletPage(const DLGTEMPLATEA& dialog);
    // A page whose template the applet registers with its own resources.
    explicit CAppletPage(UINT dialogId) : CPropertyPage(dialogId) {}

    virtual void Refresh() {}
    bool DialogReady() const { return m_dialogReady; }

    BOOL OnInitDialog() override;

protected:
    bool m_dialogReady = false;
};

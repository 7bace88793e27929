/*
 * Builds the applet's property pages: a page's own template is registered before the base takes
 * its id, and the page refreshes once its dialog is initialised.
 */
#include "page_base.h"

#include "cpl/applet_strings.h"

namespace {

const DLGTEMPLATEA& Registered(const DLGTEMPLATEA& dialog)
{
    RegisterAppletDialog(&dialog);
    return dialog;
}

}  // namespace

CAppletPage::CAppletPage(const DLGTEMPLATEA& dialog) : CPropertyPage(static_cast<UINT>(Registered(dialog).id)) {}

BOOL CAppletPage::OnInitDialog()
{
    CPropertyPage::OnInitDialog();
    m_dialogReady = true;
    Refresh();
    return TRUE;
}

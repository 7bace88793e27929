// The Info page (dialog 123): the versions of every part of the board's
// software and hardware, and its options, as a text that can be copied.
#pragma once

#include <string>

#include "include/zardll.h"
#include "page_base.h"
#include "cpl/controls/static_link.h"

inline constexpr UINT kProductBitmap = 152;
// Registers the product picture the page shows as bitmap 152 of 'module'.
void RegisterProductBitmap(HINSTANCE module);

// The options line of an I/O option word ("IO Options: None" for 0).
std::string IoOptionsText(uint32_t options);
// The report from the version record (after the applet's own line);
// 'windows' is the Windows folder ending in '\'.
std::string VersionReport(const ZAR_VERSION_INFO_EX& v, const std::string& windows);

class CPpInfo : public CAppletPage {
public:
    CPpInfo();
    void Refresh() override;
    BOOL OnInitDialog() override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

protected:
    void OnCopy();
    CStaticLink m_link;
};

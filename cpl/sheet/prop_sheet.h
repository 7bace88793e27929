// The applet's sheet: the settings pages as inner tabs and, around them at
// the bottom, one "Device %d" tab per opened board; choosing a board tab
// makes that board current and refreshes every page.
#pragma once

#include <vector>

#include "page_base.h"

// The board strip lies under the page tabs and the pages, and its body
// paints over all of them: after each of its paints it has every window
// above it that it overlaps paint itself again.
class CBoardTabs : public CTabCtrl {
public:
    LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;
};

class CPropSheet : public CPropertySheet {
public:
    CPropSheet();

    // The pages refreshed on a board change, in the order they refresh.
    void SetRefreshOrder(std::vector<CAppletPage*> pages) { m_refreshOrder = std::move(pages); }
    CTabCtrl& BoardTabs() { return m_boardTabs; }
    // The refresh order as the pages' dialog numbers (tests).
    std::vector<UINT> RefreshTemplates() const
    {
        std::vector<UINT> ids;
        for (const CAppletPage* p : m_refreshOrder) ids.push_back(p ? p->m_nIDTemplate : 0);
        return ids;
    }

    BOOL OnInitDialog() override;
    LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;
    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override;

protected:
    void OnBoardChange();
    void MoveControl(int id, int dx = 10, int dy = 32);

    CBoardTabs m_boardTabs;
    bool m_geometryAdjusted = false;
    std::vector<CAppletPage*> m_refreshOrder;
};

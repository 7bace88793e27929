// A static text that looks and acts as a hyperlink: underlined, blue until
// opened and purple after, a hand cursor, and a click opens its link.
#pragma once

#include <string>

#include "platform/ui/wnd.h"

class CStaticLink : public CStatic {
public:
    explicit CStaticLink(const char* link = nullptr, BOOL autoDelete = FALSE);
    ~CStaticLink() override;

    HBRUSH CtlColor(HDC dc, UINT kind) override;
    LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;
    void PostNcDestroy() override;

    static constexpr COLORREF kUnvisited = RGB(0, 0, 255);
    static constexpr COLORREF kVisited = RGB(128, 0, 128);

    std::string m_link;
    COLORREF m_color = kUnvisited;
    DWORD m_repaintParent = 1;
    HFONT m_font = nullptr;
    DWORD m_autoDelete = 0;

protected:
    void OnClick();
};

/*
 * Passes Enter and Esc straight to a child of the tree, such as its label editor, and fills in
 * 24-bit DIB headers.
 */
#include "tree_ctrl_ex.h"

#include <cstring>

BOOL CTreeCtrlEx::PreTranslateMessage(MSG* msg)
{
    if ((msg->message == WM_KEYDOWN || msg->message == WM_KEYUP) &&
        (msg->wParam == VK_RETURN || msg->wParam == VK_ESCAPE) && msg->hwnd != m_hWnd && ::IsChild(m_hWnd, msg->hwnd)) {
        ::SendMessageA(msg->hwnd, msg->message, msg->wParam, msg->lParam);
        return TRUE;
    }
    return CTreeCtrl::PreTranslateMessage(msg);
}

BITMAPINFO* PrepareBitmapHeader(BITMAPINFO* header, int width, int height)
{
    // Clears the header and the first colour entry. A biSize of 40 is sizeof(BITMAPINFOHEADER),
    // and a positive height makes the picture bottom-up.
    std::memset(header, 0, sizeof(BITMAPINFOHEADER) + 4);
    header->bmiHeader.biSize = 40;
    header->bmiHeader.biWidth = width;
    header->bmiHeader.biHeight = height;
    header->bmiHeader.biPlanes = 1;
    header->bmiHeader.biBitCount = 24;
    header->bmiHeader.biCompression = BI_RGB;
    return header;
}

/*
 * A dialog that shows one image with its client area sized to the image and centred on its owner.
 * Each Show method records the image source, its mode and its size, registers the dialog template
 * and runs the dialog modally. ShowModeless instead copies the header and pixels and creates the
 * window without waiting. OnInitDialog sizes the window from m_width and m_height, and Paint
 * stretches the image over the client area. A left click either ends a pick with the point clicked
 * or opens the colour chooser on the clicked pixel's colour.
 */
#include "image_preview_dlg.h"

#include "cpl/applet_strings.h"
#include "platform/user/choose_color.h"

namespace {

// The system's cross cursor (IDC_CROSS): pixels are picked by its centre.
const LPCSTR kCrossCursor = MAKEINTRESOURCEA(32515);

// Registered before every DoModal or Create. Its size is replaced when OnInitDialog fits the
// window to the image.
const DLGTEMPLATEA kPreviewDialog = {kDialogImagePreview,
                                     "Zaretta Image Preview",
                                     WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME,
                                     0,
                                     0,
                                     326,
                                     249,
                                     nullptr,
                                     0,
                                     0,
                                     nullptr};

}  // namespace

// m_height starts at 'lines' and m_width at 720. Those sizes stay in use when a Show call sets no
// size: ShowImageHandle always, and ShowBitmapObject when GetObjectA fails.
CImagePreviewDlg::CImagePreviewDlg(int lines, CWnd* parent) : CDialog(kDialogImagePreview, parent), m_height(lines)
{
    OnMessageRoute(WM_PAINT, [this](WPARAM, LPARAM) -> LRESULT {
        Paint();
        return 0;
    });
    OnMessageRoute(WM_SETCURSOR, [this](WPARAM wParam, LPARAM lParam) -> LRESULT {
        // Only the cursor over this window's own client area becomes the cross. Other hit-tests,
        // such as the borders, get default handling.
        if (reinterpret_cast<HWND>(wParam) != m_hWnd || short(LOWORD(lParam)) != HTCLIENT)
            return ::DefWindowProcA(m_hWnd, WM_SETCURSOR, wParam, lParam);
        SetCursor(LoadCursorA(nullptr, kCrossCursor));
        return TRUE;
    });
    OnMessageRoute(WM_LBUTTONDOWN, [this](WPARAM, LPARAM lParam) -> LRESULT {
        // The coordinates are sign-extended, so a point left of or above the client area is
        // negative and OnClick's bounds check rejects it.
        OnClick(short(LOWORD(lParam)), short(HIWORD(lParam)));
        return 0;
    });
}

INT_PTR CImagePreviewDlg::ShowImage(const BITMAPINFOHEADER* header, const void* bits, const std::string& title)
{
    m_title = title;
    return ShowHeaderAndBits(header, bits);
}

INT_PTR CImagePreviewDlg::PickPoint(const BITMAPINFOHEADER* header, const void* bits, uint32_t* result)
{
    // m_pick is never cleared, so from here on every click on this object ends the dialog with the
    // point clicked.
    m_pick = true;
    m_pickResult = result;
    return ShowHeaderAndBits(header, bits);
}

INT_PTR CImagePreviewDlg::ShowHeaderAndBits(const BITMAPINFOHEADER* header, const void* bits)
{
    // A null header returns -1 without showing anything. A negative (top-down) biHeight is stored
    // as its absolute value.
    if (!header) return -1;
    m_mode = kHeaderAndBits;
    m_header = header;
    m_bits = bits;
    m_width = header->biWidth;
    m_height = header->biHeight < 0 ? -header->biHeight : header->biHeight;
    RegisterAppletDialog(&kPreviewDialog);
    return DoModal();
}

BOOL CImagePreviewDlg::ShowModeless(const BITMAPINFOHEADER* header, const void* bits, const std::string& title,
                                    CWnd* parent)
{
    // The image is refused when the header or bits are null, or when biSizeImage is 0, because the
    // copy's length comes from biSizeImage.
    if (!header || !bits || header->biSizeImage == 0) return FALSE;
    m_ownHeader = *header;
    // The header and biSizeImage bytes are copied, and m_header and m_bits point at the copies, so
    // the caller's buffers may be freed once this returns.
    m_ownBits.assign(static_cast<const uint8_t*>(bits), static_cast<const uint8_t*>(bits) + header->biSizeImage);
    m_title = title;
    m_mode = kHeaderAndBits;
    m_header = &m_ownHeader;
    m_bits = m_ownBits.data();
    m_width = header->biWidth;
    m_height = header->biHeight < 0 ? -header->biHeight : header->biHeight;
    RegisterAppletDialog(&kPreviewDialog);
    if (!Create(kDialogImagePreview, parent)) return FALSE;
    ShowWindow(SW_SHOW);
    return TRUE;
}

INT_PTR CImagePreviewDlg::ShowPackedBitmap(const BITMAPINFOHEADER* packed)
{
    if (!packed) return -1;
    m_mode = kPackedBitmap;
    m_header = packed;
    // The pixels are taken to begin biSize bytes after the start of the packed header.
    m_bits = reinterpret_cast<const uint8_t*>(packed) + packed->biSize;
    m_width = packed->biWidth;
    m_height = packed->biHeight < 0 ? -packed->biHeight : packed->biHeight;
    RegisterAppletDialog(&kPreviewDialog);
    return DoModal();
}

INT_PTR CImagePreviewDlg::ShowImageHandle(HANDLE image)
{
    m_mode = kImageHandle;
    m_image = image;
    RegisterAppletDialog(&kPreviewDialog);
    return DoModal();
}

INT_PTR CImagePreviewDlg::ShowBitmapObject(HBITMAP bitmap)
{
    m_mode = kBitmapObject;
    m_bitmap = bitmap;
    BITMAP bm{};
    if (bitmap && GetObjectA(bitmap, sizeof bm, &bm)) {
        m_width = bm.bmWidth;
        m_height = bm.bmHeight;
    }
    RegisterAppletDialog(&kPreviewDialog);
    return DoModal();
}

// The window is sized so that its client area is the image's size, then
// centred on its owner.
BOOL CImagePreviewDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    SetWindowText(m_title);
    RECT window, client;
    ::GetWindowRect(m_hWnd, &window);
    ::GetClientRect(m_hWnd, &client);
    // The frame size is added to the image size. For example, a 336x280 window with a 320x240
    // client area has a 16x40 frame, so a 720x486 image gives a 736x526 window.
    const int w = (window.right - window.left) - (client.right - client.left) + m_width;
    const int h = (window.bottom - window.top) - (client.bottom - client.top) + m_height;
    ::SetWindowPos(m_hWnd, nullptr, 0, 0, w, h, SWP_NOMOVE | SWP_NOZORDER);
    HWND owner = ::GetParent(m_hWnd);
    if (owner) {
        RECT o;
        ::GetWindowRect(owner, &o);
        ::SetWindowPos(m_hWnd, nullptr, o.left + ((o.right - o.left) - w) / 2, o.top + ((o.bottom - o.top) - h) / 2,
                       0, 0, SWP_NOSIZE | SWP_NOZORDER);
    }
    return TRUE;
}

void CImagePreviewDlg::Paint()
{
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(m_hWnd, &ps);
    RECT client;
    ::GetClientRect(m_hWnd, &client);
    if ((m_mode == kHeaderAndBits || m_mode == kPackedBitmap) && m_header && m_bits) {
        // The whole source is stretched to the client rectangle, which OnInitDialog made the
        // image's size.
        StretchDIBits(dc, 0, 0, client.right, client.bottom, 0, 0, m_width, m_height, m_bits,
                      reinterpret_cast<const BITMAPINFO*>(m_header), DIB_RGB_COLORS, SRCCOPY);
    } else if (m_mode == kBitmapObject && m_bitmap) {
        HDC memory = CreateCompatibleDC(dc);
        HGDIOBJ old = SelectObject(memory, m_bitmap);
        StretchBlt(dc, 0, 0, client.right, client.bottom, memory, 0, 0, m_width, m_height, SRCCOPY);
        // The previous object is selected back before DeleteDC, so the bitmap is not left selected
        // in a deleted DC.
        SelectObject(memory, old);
        DeleteDC(memory);
    }
    EndPaint(m_hWnd, &ps);
}

void CImagePreviewDlg::OnClick(int x, int y)
{
    if (m_pick) {
        // Ends the dialog with IDOK after storing x and y. A null result only ends it.
        if (m_pickResult) m_pickResult[0] = uint32_t(x), m_pickResult[1] = uint32_t(y);
        EndDialog(IDOK);
        return;
    }
    if (m_mode != kHeaderAndBits || !m_header || !m_bits || x < 0 || y < 0 || x >= m_width || y >= m_height) return;
    // The image is bottom-up: the row clicked is counted from the end.
    const int bytes = m_header->biBitCount / 8;
    const auto* p = static_cast<const uint8_t*>(m_bits) +
                    (size_t(m_height) * m_width - size_t(y + 1) * m_width + size_t(x)) * size_t(bytes);
    CHOOSECOLORA choice{};
    choice.lStructSize = sizeof choice;
    choice.hwndOwner = m_hWnd;
    // The pixel bytes are stored blue, green, red, so they are reversed to build the COLORREF.
    choice.rgbResult = RGB(p[2], p[1], p[0]);
    choice.Flags = CC_FULLOPEN | CC_RGBINIT;
    // The chooser only shows the colour; its result is not used.
    ChooseColorA(&choice);
}

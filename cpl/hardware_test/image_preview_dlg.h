// CImagePreviewDlg (dialog 155): a small modal window showing one image at
// its natural size, for the hardware test's error maps and read-back
// frames. Clicking a pixel opens the colour dialog on that pixel's colour;
// the pick form instead returns the point clicked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/dialog.h"

inline constexpr UINT kDialogImagePreview = 155;

class CImagePreviewDlg : public CDialog {
public:
    // 'lines': the frame lines of the selected board, the default height.
    explicit CImagePreviewDlg(int lines = 486, CWnd* parent = nullptr);

    INT_PTR ShowImage(const BITMAPINFOHEADER* header, const void* bits, const std::string& title);
    // Stores the point clicked into result[0] (x) and result[1] (y).
    INT_PTR PickPoint(const BITMAPINFOHEADER* header, const void* bits, uint32_t* result);
    INT_PTR ShowHeaderAndBits(const BITMAPINFOHEADER* header, const void* bits);
    INT_PTR ShowPackedBitmap(const BITMAPINFOHEADER* packed);
    INT_PTR ShowImageHandle(HANDLE image);
    INT_PTR ShowBitmapObject(HBITMAP bitmap);
    // The image in a window of its own that nothing waits on (owned by
    // 'parent', closed by the user or by destroying it); the window keeps
    // its own copy of the pixels. False when the window cannot be made.
    BOOL ShowModeless(const BITMAPINFOHEADER* header, const void* bits, const std::string& title, CWnd* parent);

    BOOL OnInitDialog() override;

private:
    void Paint();
    void OnClick(int x, int y);

    enum Mode : int { kBitmapObject = 0, kImageHandle = 1, kPackedBitmap = 2, kHeaderAndBits = 3 };
    int m_mode = kHeaderAndBits;
    int m_width = 720;
    int m_height;
    std::string m_title = "Zaretta Image Preview";
    HBITMAP m_bitmap = nullptr;
    HANDLE m_image = nullptr;
    const BITMAPINFOHEADER* m_header = nullptr;
    const void* m_bits = nullptr;
    bool m_pick = false;
    uint32_t* m_pickResult = nullptr;
    BITMAPINFOHEADER m_ownHeader{};
    std::vector<uint8_t> m_ownBits;
};

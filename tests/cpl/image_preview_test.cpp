// The hardware test's image preview window on the window layer's test
// machine: a packed bitmap shown the right way up at its own size, the
// cross cursor over the picture, and the pick form returning the point
// clicked.
#include <cstring>
#include <vector>

#include "cpl/applet_strings.h"
#include "cpl/hardware_test/image_preview_dlg.h"
#include "tests/platform/user/ui_test.h"

namespace {

namespace script = user::script;

HINSTANCE const kModule = reinterpret_cast<HINSTANCE>(0x6164);
constexpr int kWidth = 64, kHeight = 48;
constexpr uintptr_t kCrossCursor = 32515;  // IDC_CROSS

// A packed 32-bit bitmap, stored bottom line first: red over the top half
// of the picture, blue under it.
std::vector<uint8_t> RedOverBlue()
{
    BITMAPINFOHEADER header{};
    header.biSize = sizeof header;
    header.biWidth = kWidth;
    header.biHeight = kHeight;
    header.biPlanes = 1;
    header.biBitCount = 32;
    header.biSizeImage = kWidth * kHeight * 4;
    std::vector<uint8_t> packed(sizeof header + header.biSizeImage);
    std::memcpy(packed.data(), &header, sizeof header);
    for (int row = 0; row < kHeight; ++row)  // row 0 is the bottom line
        for (int x = 0; x < kWidth; ++x) {
            uint8_t* p = &packed[sizeof header + (size_t(row) * kWidth + x) * 4];
            const bool top = row >= kHeight / 2;
            p[0] = top ? 0 : 255, p[1] = 0, p[2] = top ? 255 : 0, p[3] = 255;  // B, G, R
        }
    return packed;
}

class ImagePreview : public ::testing::Test {
protected:
    void SetUp() override { RegisterAppletResources(kModule); }
};

TEST_F(ImagePreview, APackedBitmapShowsUprightAtItsSizeUnderTheCrossCursor)
{
    const std::vector<uint8_t> packed = RedOverBlue();
    CImagePreviewDlg preview(486);
    int ran = 0;
    script::SetIdleSteps({[&](HWND modal) {
        ++ran;
        RECT client;
        GetClientRect(modal, &client);
        EXPECT_EQ(client.right, kWidth);
        EXPECT_EQ(client.bottom, kHeight);
        // The window's pixels are counted from its outer corner.
        RECT outer;
        GetWindowRect(modal, &outer);
        POINT origin{0, 0};
        ClientToScreen(modal, &origin);
        auto at = [&](int x, int y) { return user::WindowPixel(modal, origin.x - outer.left + x, origin.y - outer.top + y); };
        EXPECT_EQ(at(10, 5), RGB(255, 0, 0)) << "the top is red";
        EXPECT_EQ(at(50, kHeight - 5), RGB(0, 0, 255)) << "the bottom is blue";
        // Over the picture the cross; elsewhere the window's own.
        SetCursor(nullptr);
        SendMessageA(modal, WM_SETCURSOR, reinterpret_cast<WPARAM>(modal), MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(SetCursor(nullptr)), kCrossCursor);
        SendMessageA(modal, WM_SETCURSOR, reinterpret_cast<WPARAM>(modal), MAKELPARAM(HTCAPTION, WM_MOUSEMOVE));
        EXPECT_NE(reinterpret_cast<uintptr_t>(SetCursor(nullptr)), kCrossCursor);
        PostMessageA(modal, WM_COMMAND, IDCANCEL, 0);
    }});
    preview.ShowPackedBitmap(reinterpret_cast<const BITMAPINFOHEADER*>(packed.data()));
    script::ClearIdleSteps();
    EXPECT_EQ(ran, 1);
}

TEST_F(ImagePreview, ThePickFormReturnsThePointClickedAndClosesWithOk)
{
    const std::vector<uint8_t> packed = RedOverBlue();
    const auto* header = reinterpret_cast<const BITMAPINFOHEADER*>(packed.data());
    uint32_t point[2] = {0xFFFFFFFF, 0xFFFFFFFF};
    CImagePreviewDlg preview(486);
    script::SetIdleSteps({[&](HWND modal) { script::ClickAt(modal, POINT{17, 33}); }});
    EXPECT_EQ(preview.PickPoint(header, packed.data() + sizeof *header, point), IDOK);
    script::ClearIdleSteps();
    EXPECT_EQ(point[0], 17u);
    EXPECT_EQ(point[1], 33u);
}

}  // namespace

// The drawing layer draws the pixels it is asked for: checked at a few
// points of lines, fills, blits, clipping and text, in a memory DC.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/gdi/gdi.h"
#include "platform/gdi/gdi_surface.h"

namespace {

// COLORREF values built with RGB, compared directly with what GetPixel returns.
constexpr COLORREF kRed = RGB(255, 0, 0), kBlue = RGB(0, 0, 255), kWhite = RGB(255, 255, 255);

// A 100x80 memory DC on a 32-bit DIB section, cleared to white.
class Canvas : public ::testing::Test {
protected:
    void SetUp() override
    {
        BITMAPINFO bmi{};
        bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        bmi.bmiHeader.biWidth = 100;
        // A negative height gives a top-down DIB, so row 0 of 'bits' is the top line.
        bmi.bmiHeader.biHeight = -80;
        bmi.bmiHeader.biPlanes = 1;
        bmi.bmiHeader.biBitCount = 32;
        dc = CreateCompatibleDC(nullptr);
        // 'bits' receives the DIB's pixel memory.
        bitmap = CreateDIBSection(dc, &bmi, DIB_RGB_COLORS, &bits, nullptr, 0);
        ASSERT_NE(bitmap, nullptr);
        SelectObject(dc, bitmap);
        RECT all{0, 0, 100, 80};
        FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    }
    // The DC is deleted first, so the bitmap is no longer selected into it when DeleteObject frees
    // it.
    void TearDown() override
    {
        DeleteDC(dc);
        DeleteObject(bitmap);
    }
    // Counts the pixels of colour c in r, whose right and bottom edges are excluded.
    int CountColour(COLORREF c, RECT r)
    {
        int n = 0;
        for (int y = r.top; y < r.bottom; ++y)
            for (int x = r.left; x < r.right; ++x) n += GetPixel(dc, x, y) == c;
        return n;
    }
    HDC dc = nullptr;
    HBITMAP bitmap = nullptr;
    void* bits = nullptr;
};

TEST_F(Canvas, LinesLeaveTheirLastPointAndPensKeepTheirColour)
{
    HPEN pen = CreatePen(PS_SOLID, 1, kRed);
    HGDIOBJ old = SelectObject(dc, pen);
    MoveToEx(dc, 10, 10, nullptr);
    LineTo(dc, 50, 10);
    LineTo(dc, 50, 40);
    EXPECT_EQ(GetPixel(dc, 10, 10), kRed);
    EXPECT_EQ(GetPixel(dc, 49, 10), kRed);
    // The first line stops at (49,10); the corner pixel comes from the second line's starting
    // point.
    EXPECT_EQ(GetPixel(dc, 50, 10), kRed);  // drawn by the second line
    EXPECT_EQ(GetPixel(dc, 50, 39), kRed);
    EXPECT_EQ(GetPixel(dc, 50, 40), kWhite);  // the last point is left out
    // A one-pixel pen leaves the row just below the line untouched.
    EXPECT_EQ(GetPixel(dc, 30, 11), kWhite);
    // Diagonal: one pixel a row.
    MoveToEx(dc, 0, 50, nullptr);
    LineTo(dc, 20, 70);
    // From (0,50) to (20,70) the endpoint is left out, so 20 pixels are drawn inside the 21x21
    // box.
    EXPECT_EQ(CountColour(kRed, {0, 50, 21, 71}), 20);
    SelectObject(dc, old);
    EXPECT_TRUE(DeleteObject(pen));
}

// A solid one-pixel pen copied onto the image takes a shorter way than the
// other mixes; drawn onto black, the exclusive-or mix must leave the same
// pixels, for lines in every direction, zero-length ones, and lines that
// start, end or pass outside the image or the clip on each side, on a
// bottom-up 24-bit and a top-down 32-bit DIB, through a viewport origin.
TEST(GdiLines, TheCopiedPenDrawsThePixelsOfTheGeneralPath)
{
    constexpr int kW = 40, kH = 30;
    // Both lists hold values beyond each side of the 40x30 image, so every combination gives 1296
    // lines.
    const int xs[] = {-6, 2, 19, 20, 37, 46}, ys[] = {-5, 1, 14, 15, 28, 35};
    enum Clip { kNone, kBox, kBoxWithHole };
    long drawn = 0;
    for (const int bpp : {24, 32})
        for (const Clip clip : {kNone, kBox, kBoxWithHole}) {
            BITMAPINFO bmi{};
            // The 24-bit DIB has a positive height (bottom-up); the 32-bit one has a negative
            // height (top-down).
            bmi.bmiHeader = {sizeof(BITMAPINFOHEADER), kW, bpp == 24 ? kH : -kH, 1, WORD(bpp), BI_RGB, 0, 0, 0, 0, 0};
            void* bits = nullptr;
            HDC dc = CreateCompatibleDC(nullptr);
            HBITMAP bitmap = CreateDIBSection(dc, &bmi, DIB_RGB_COLORS, &bits, nullptr, 0);
            ASSERT_NE(bitmap, nullptr);
            SelectObject(dc, bitmap);
            HPEN pen = CreatePen(PS_SOLID, 1, RGB(40, 200, 90));
            SelectObject(dc, pen);
            // Logical (x,y) is drawn at device (x+3, y-2).
            SetViewportOrgEx(dc, 3, -2, nullptr);
            if (clip != kNone) IntersectClipRect(dc, 6, 4, 31, 22);
            if (clip == kBoxWithHole) ExcludeClipRect(dc, 14, 9, 22, 15);
            // Rows are padded to 4 bytes: 120 bytes at 24 bits and 160 at 32, times 30 rows.
            const size_t size = size_t((kW * bpp / 8 + 3) / 4 * 4) * kH;
            std::vector<uint8_t> copied(size);
            auto* image = static_cast<uint8_t*>(bits);
            for (const int x0 : xs)
                for (const int y0 : ys)
                    for (const int x1 : xs)
                        for (const int y1 : ys) {
                            std::memset(image, 0, size);
                            // On black, XOR with the pen colour gives the pen colour itself, so
                            // both mixes must change exactly the same bytes.
                            SetROP2(dc, R2_COPYPEN);
                            MoveToEx(dc, x0, y0, nullptr);
                            LineTo(dc, x1, y1);
                            // GdiFlush makes batched drawing reach the DIB memory before it is
                            // read directly.
                            GdiFlush();
                            copied.assign(image, image + size);
                            std::memset(image, 0, size);
                            SetROP2(dc, R2_XORPEN);
                            MoveToEx(dc, x0, y0, nullptr);
                            LineTo(dc, x1, y1);
                            GdiFlush();
                            ASSERT_EQ(std::memcmp(copied.data(), image, size), 0)
                                << bpp << " bits, clip " << clip << ": (" << x0 << "," << y0 << ") to (" << x1
                                << "," << y1 << ")";
                            // Unclipped and wholly on the image, a line is
                            // one pixel a step of its longer side.
                            const bool onImage = clip == kNone && x0 + 3 >= 0 && x1 + 3 >= 0 && x0 + 3 < kW &&
                                                 x1 + 3 < kW && y0 - 2 >= 0 && y1 - 2 >= 0 && y0 - 2 < kH &&
                                                 y1 - 2 < kH;
                            if (onImage) {
                                int lit = 0;
                                for (int y = 0; y < kH; ++y)
                                    for (int x = 0; x < kW; ++x) lit += GetPixel(dc, x - 3, y + 2) != 0;
                                // The endpoint is left out, so a line lights max(|dx|,|dy|) pixels
                                // and a zero-length line lights none; for example (2,1) to (19,14)
                                // lights 17.
                                EXPECT_EQ(lit, std::max(std::abs(x1 - x0), std::abs(y1 - y0)));
                                drawn += lit;
                            }
                        }
            DeleteDC(dc);
            DeleteObject(bitmap);
            DeleteObject(pen);
        }
    // This proves that at least one line was counted, so the count check was not skipped every
    // time.
    EXPECT_GT(drawn, 0);
}

TEST_F(Canvas, TheDeviceIsNinetySixDotsAnInchInTrueColour)
{
    EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSY), 96);
    EXPECT_EQ(GetDeviceCaps(dc, BITSPIXEL), 32);
    EXPECT_EQ(GetDeviceCaps(dc, HORZRES), 100);
}

TEST_F(Canvas, RectanglesAndEllipsesFrameWithThePenAndFillWithTheBrush)
{
    HBRUSH brush = CreateSolidBrush(kBlue);
    SelectObject(dc, brush);
    SelectObject(dc, CreatePen(PS_SOLID, 1, kRed));
    Rectangle(dc, 10, 10, 30, 20);
    EXPECT_EQ(GetPixel(dc, 10, 10), kRed);
    EXPECT_EQ(GetPixel(dc, 29, 19), kRed);
    EXPECT_EQ(GetPixel(dc, 30, 20), kWhite);
    EXPECT_EQ(GetPixel(dc, 20, 15), kBlue);
    // The pen frames columns 10 to 29 and rows 10 to 19, which leaves an interior of 18 by 8
    // pixels for the brush.
    EXPECT_EQ(CountColour(kBlue, {10, 10, 30, 20}), 18 * 8);

    Ellipse(dc, 40, 40, 80, 60);
    EXPECT_EQ(GetPixel(dc, 60, 50), kBlue);      // centre
    EXPECT_EQ(GetPixel(dc, 40, 40), kWhite);     // corner of the box
    EXPECT_EQ(GetPixel(dc, 40, 50), kRed);       // leftmost point of the outline
    EXPECT_EQ(GetPixel(dc, 60, 40), kRed);       // topmost
    const POINT triangle[3] = {{0, 79}, {20, 60}, {40, 79}};
    Polygon(dc, triangle, 3);
    EXPECT_EQ(GetPixel(dc, 20, 75), kBlue);
    EXPECT_EQ(GetPixel(dc, 3, 62), kWhite);
    // This deletes the red pen created inline above, which SelectObject hands back once the stock
    // pen replaces it.
    DeleteObject(SelectObject(dc, GetStockObject(BLACK_PEN)));
    SelectObject(dc, GetStockObject(WHITE_BRUSH));
    EXPECT_TRUE(DeleteObject(brush));
}

TEST_F(Canvas, ClipRegionsKeepDrawingInside)
{
    HRGN left = CreateRectRgn(0, 0, 50, 80);
    HRGN hole = CreateRectRgn(10, 10, 20, 20);
    // A rectangle with a hole cut out is no longer a single rectangle, so the result is
    // COMPLEXREGION.
    ASSERT_EQ(CombineRgn(left, left, hole, RGN_DIFF), COMPLEXREGION);
    SelectClipRgn(dc, left);
    RECT all{0, 0, 100, 80};
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    EXPECT_EQ(GetPixel(dc, 5, 5), 0u);
    EXPECT_EQ(GetPixel(dc, 15, 15), kWhite);  // the hole
    EXPECT_EQ(GetPixel(dc, 60, 5), kWhite);   // right of the region
    RECT box;
    // The clip box is the region's bounding rectangle, so it still reaches x = 50.
    EXPECT_EQ(GetClipBox(dc, &box), COMPLEXREGION);
    EXPECT_EQ(box.right, 50);
    SelectClipRgn(dc, nullptr);
    // With the clip region removed, the top 40 rows are excluded, so the grey brush reaches only
    // the lower half.
    ExcludeClipRect(dc, 0, 0, 100, 40);
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH)));
    EXPECT_EQ(GetPixel(dc, 60, 5), kWhite);
    EXPECT_EQ(GetPixel(dc, 60, 45), RGB(128, 128, 128));
    DeleteObject(left);
    DeleteObject(hole);
}

TEST_F(Canvas, BlitsCopyStretchAndReadBottomUpDibs)
{
    // A 2x2 bottom-up 24-bit DIB: bottom row red, blue; top row white, black.
    const uint8_t dib[2][8] = {{0, 0, 255, 255, 0, 0, 0, 0}, {255, 255, 255, 0, 0, 0, 0, 0}};
    BITMAPINFO bmi{};
    bmi.bmiHeader = {sizeof(BITMAPINFOHEADER), 2, 2, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    // StretchDIBits returns the number of scan lines copied, here 2.
    EXPECT_EQ(StretchDIBits(dc, 0, 0, 2, 2, 0, 0, 2, 2, dib, &bmi, DIB_RGB_COLORS, SRCCOPY), 2);
    EXPECT_EQ(GetPixel(dc, 0, 0), kWhite);
    EXPECT_EQ(GetPixel(dc, 1, 0), 0u);
    EXPECT_EQ(GetPixel(dc, 0, 1), kRed);
    EXPECT_EQ(GetPixel(dc, 1, 1), kBlue);
    // Stretched 10x: each source pixel becomes a 10x10 block.
    StretchDIBits(dc, 20, 20, 20, 20, 0, 0, 2, 2, dib, &bmi, DIB_RGB_COLORS, SRCCOPY);
    // The bottom-left source pixel, red, covers x 20 to 29 and y 30 to 39.
    EXPECT_EQ(GetPixel(dc, 29, 39), kRed);
    EXPECT_EQ(GetPixel(dc, 30, 30), kBlue);
    EXPECT_EQ(CountColour(kBlue, {20, 20, 40, 40}), 100);
    // DC to DC, and an inverting blit over it.
    HDC other = CreateCompatibleDC(dc);
    HBITMAP ob = CreateCompatibleBitmap(dc, 10, 10);
    SelectObject(other, ob);
    // Copying from (25,35) takes 5 red columns (25 to 29) followed by blue ones (30 to 34).
    BitBlt(other, 0, 0, 10, 10, dc, 25, 35, SRCCOPY);
    EXPECT_EQ(GetPixel(other, 0, 0), kRed);
    EXPECT_EQ(GetPixel(other, 5, 0), kBlue);
    BitBlt(dc, 60, 60, 10, 10, other, 0, 0, SRCCOPY);
    EXPECT_EQ(GetPixel(dc, 65, 60), kBlue);
    // DSTINVERT inverts every bit, so blue (0,0,255) becomes (255,255,0).
    PatBlt(dc, 60, 60, 10, 10, DSTINVERT);
    EXPECT_EQ(GetPixel(dc, 65, 60), RGB(255, 255, 0));
    DeleteDC(other);
    DeleteObject(ob);
}

TEST_F(Canvas, TextIsDrawnWithTheFontAndAligned)
{
    SIZE size{};
    // The call fails when no font can be loaded.
    ASSERT_TRUE(GetTextExtentPoint32(dc, "Device 0", 8, &size)) << "font file missing?";
    EXPECT_GT(size.cx, 30);
    EXPECT_GE(size.cy, 11);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, kBlue);
    TextOut(dc, 5, 5, "Hg", 2);
    const int inked = CountColour(kBlue, {0, 0, 100, 40});
    EXPECT_GT(inked, 15);
    // Left-aligned text starts at its x, so nothing lies left of x = 5.
    EXPECT_EQ(CountColour(kBlue, {0, 0, 5, 80}), 0);
    // Right-aligned at x=95: nothing right of 95, ink just left of it.
    SetTextAlign(dc, TA_RIGHT);
    TextOut(dc, 95, 50, "Hg", 2);
    EXPECT_EQ(CountColour(kBlue, {95, 40, 100, 80}), 0);
    // The same count as the first drawing shows that the whole right-aligned string lies between
    // 60 and 95.
    EXPECT_EQ(CountColour(kBlue, {60, 40, 95, 80}), inked);
    // Clipped to a rectangle with an opaque background.
    SetTextAlign(dc, TA_LEFT);
    SetBkColor(dc, kRed);
    RECT box{5, 30, 12, 45};
    // ETO_OPAQUE fills the box with the red background and ETO_CLIPPED keeps the text inside it,
    // so nothing is drawn right of x = 12.
    ExtTextOut(dc, 5, 30, ETO_CLIPPED | ETO_OPAQUE, &box, "WWWW", 4, nullptr);
    EXPECT_EQ(CountColour(kRed, {12, 30, 100, 45}) + CountColour(kBlue, {12, 30, 100, 45}), 0);
    EXPECT_GT(CountColour(kRed, box), 0);
}

TEST_F(Canvas, FontsPickAFaceByPitchAndDrawUnderlines)
{
    // Selects the font, measures the first 4 characters of 'text' and then restores the previous
    // font.
    auto width = [&](HFONT font, const char* text) {
        HGDIOBJ old = SelectObject(dc, font);
        SIZE size{};
        GetTextExtentPoint32(dc, text, 4, &size);
        SelectObject(dc, old);
        return size.cx;
    };
    HFONT sans = CreateFont(-12, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, "MS Sans Serif");
    HFONT fixed = CreateFont(-12, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, "Courier New");
    HFONT bold = CreateFont(-12, 0, 0, 0, FW_BOLD, 0, 0, 0, 0, 0, 0, 0, 0, "MS Sans Serif");
    EXPECT_LT(width(sans, "iiii"), width(sans, "WWWW"));
    // The fixed-pitch face gives 'i' and 'W' the same advance.
    EXPECT_EQ(width(fixed, "iiii"), width(fixed, "WWWW"));
    EXPECT_GT(width(bold, "WWWW"), width(sans, "WWWW"));
    HFONT underlined = CreateFont(-12, 0, 0, 0, FW_NORMAL, 0, TRUE, 0, 0, 0, 0, 0, 0, "MS Sans Serif");
    SelectObject(dc, underlined);
    SetBkMode(dc, TRANSPARENT);
    TextOut(dc, 10, 10, "ab", 2);
    TEXTMETRIC tm;
    GetTextMetrics(dc, &tm);
    // The underline: a full row of ink one below the baseline, under both letters.
    SIZE size;
    GetTextExtentPoint32(dc, "ab", 2, &size);
    // Text colour was never set, so ink is black (0). The underline row lies tmAscent + 1 below
    // the top at y = 10 and covers the text's full width.
    EXPECT_EQ(CountColour(0, {10, 10 + tm.tmAscent + 1, 10 + size.cx, 10 + tm.tmAscent + 2}), size.cx);
    SelectObject(dc, GetStockObject(SYSTEM_FONT));
    // The system font is selected first, so none of the four fonts is still selected when it is
    // deleted.
    for (HFONT f : {sans, fixed, bold, underlined}) EXPECT_TRUE(DeleteObject(f));
}

TEST(Gdi, BadHandlesAndArgumentsGetTheWindowsAnswer)
{
    // A made-up value that names no object.
    HDC bogus = reinterpret_cast<HDC>(0x1234);
    EXPECT_EQ(GetPixel(bogus, 0, 0), CLR_INVALID);
    EXPECT_FALSE(LineTo(bogus, 1, 1));
    EXPECT_EQ(SelectObject(bogus, GetStockObject(BLACK_PEN)), nullptr);
    // The failed SelectObject leaves ERROR_INVALID_HANDLE for GetLastError.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(DeleteObject(nullptr));
    EXPECT_EQ(GetDeviceCaps(bogus, LOGPIXELSY), 0);
    EXPECT_FALSE(DeleteDC(nullptr));
    HDC dc = CreateCompatibleDC(nullptr);
    EXPECT_FALSE(BitBlt(dc, 0, 0, 1, 1, bogus, 0, 0, SRCCOPY));
    // A raster operation that is not known fails.
    EXPECT_FALSE(BitBlt(dc, 0, 0, 1, 1, dc, 0, 0, 0x12345678));
    BITMAPINFO bmi{};
    bmi.bmiHeader = {sizeof(BITMAPINFOHEADER), 4, 4, 1, 7, BI_RGB, 0, 0, 0, 0, 0};
    // 'bits' is set to a nonnull value first, to check that the failed call below clears it; a bit
    // count of 7 is not valid.
    void* bits = reinterpret_cast<void*>(1);
    EXPECT_EQ(CreateDIBSection(dc, &bmi, DIB_RGB_COLORS, &bits, nullptr, 0), nullptr);
    EXPECT_EQ(bits, nullptr);
    EXPECT_EQ(StretchDIBits(dc, 0, 0, 1, 1, 0, 0, 1, 1, nullptr, &bmi, DIB_RGB_COLORS, SRCCOPY), 0);
    // A pen selected into a DC is not deleted; a deleted one is a stale handle.
    HPEN pen = CreatePen(PS_SOLID, 1, 0);
    HGDIOBJ old = SelectObject(dc, pen);
    // A pen selected into a DC cannot be deleted; once it has been deselected the delete succeeds,
    // and the handle is then stale.
    EXPECT_FALSE(DeleteObject(pen));
    SelectObject(dc, old);
    EXPECT_TRUE(DeleteObject(pen));
    EXPECT_EQ(SelectObject(dc, pen), nullptr);
    EXPECT_TRUE(DeleteDC(dc));
    // Deleting the same DC twice fails the second time.
    EXPECT_FALSE(DeleteDC(dc));
}

TEST(Gdi, PngPictureOpensInAnOutsideTool)
{
    gdi::Surface s;
    s.Allocate(64, 32);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64; ++x) s.Put(x, y, RGB(x * 4, y * 8, 128));
    const std::string path =
        (std::filesystem::temp_directory_path() / ("gdi-test-" + std::to_string(getpid()) + ".png")).string();
    std::string why;
    ASSERT_TRUE(gdi::WritePng(s, path, &why)) << why;
    // 'file -b' prints only the type, without the file name.
    std::string cmd = "file -b '" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    pclose(p);
    EXPECT_NE(std::string(line).find("PNG image data, 64 x 32, 8-bit/color RGB"), std::string::npos) << line;
    std::filesystem::remove(path);
    // Writing into a folder that does not exist must fail.
    EXPECT_FALSE(gdi::WritePng(s, "/nonexistent-dir/x.png", &why));
}

}  // namespace

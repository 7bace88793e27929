// The drive-map control (KivShared) as its containers reach it: registered,
// made by class identifier, fed through IDriveMapCtrl or IDispatch, drawn
// into a memory bitmap and read back pixel by pixel; and hosted in a
// dialog's control site from its stored stream, where a property put shows
// on the screen by the message pump alone and tells those who asked.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/ui/ole_control_site.h"
#include "platform/user/script.h"
#include "shell/KivShared/drive_map_ctrl.h"
#include "shell_servers.h"
#include "tests/platform/user/screen_picture.h"
#include "tests/platform/win32/w32_machine.h"

namespace {

// The control's class key under HKEY_CLASSES_ROOT; the registration test builds every subkey path
// from it.
const std::string kKey = "CLSID\\{28FC62E8-5AF0-11D3-A712-00E0811018C9}";
// COLORREF packs colours as 0x00BBGGRR, so kBlue is 0xFF0000 and kRed 0x0000FF. Pixels are masked
// to 24 bits before they are compared with these.
constexpr COLORREF kBlack = 0x000000, kBlue = 0xFF0000, kRed = 0x0000FF, kGreen = 0x00FF00, kYellow = 0x00FFFF,
                   kGrey = 0xC0C0C0;

// A site that answers the ambient properties a test chooses.
class TestSite final : public IOleClientSite, public IDispatch {
public:
    // userMode answers DISPID_AMBIENT_USERMODE, and false means design mode to the control.
    // answersName decides whether DISPID_AMBIENT_DISPLAYNAME gets an answer at all.
    explicit TestSite(bool userMode, bool answersName) : userMode_(userMode), answersName_(answersName) {}
    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        // One object serves both interfaces. IUnknown is handed out as the IOleClientSite base, so
        // every IUnknown query gets back the same pointer.
        if (iid == IID_IUnknown || iid == IID_IOleClientSite)
            *object = static_cast<IOleClientSite*>(this);
        else if (iid == IID_IDispatch)
            *object = static_cast<IDispatch*>(this);
        else
            return *object = nullptr, E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs; }
    // Release never deletes. A test can check refs to see that the control gave back every
    // reference it took, ending at the starting count of 1.
    ULONG Release() override { return --refs; }  // lives on the test's stack
    HRESULT SaveObject() override { return S_OK; }
    HRESULT ShowObject() override { return S_OK; }
    HRESULT RequestNewObjectLayout() override { return E_NOTIMPL; }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    // Only user mode and, when enabled, the display name are answered. Every other ambient gets
    // DISP_E_MEMBERNOTFOUND.
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO*, UINT*) override
    {
        if (id == DISPID_AMBIENT_USERMODE) {
            result->vt = VT_BOOL;
            result->boolVal = userMode_ ? VARIANT_TRUE : VARIANT_FALSE;
            return S_OK;
        }
        if (id == DISPID_AMBIENT_DISPLAYNAME && answersName_) {
            result->vt = VT_BSTR;
            // The BSTR goes to the caller, who owns it from here on.
            result->bstrVal = SysAllocString(u"Map");
            return S_OK;
        }
        return DISP_E_MEMBERNOTFOUND;
    }
    ULONG refs = 1;

private:
    bool userMode_, answersName_;
};

// A memory bitmap the control draws into, read back by pixel.
class Canvas {
public:
    // The bitmap is 10 pixels larger each way than the drawing bounds and is filled white.
    // Anything the control paints outside its bounds therefore still shows up in Count.
    Canvas(int width, int height) : width_(width), height_(height)
    {
        dc_ = CreateCompatibleDC(nullptr);
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = width + 10;
        // A negative height makes the DIB top-down, so y 0 is the top row, as GetPixel counts it.
        info.bmiHeader.biHeight = -(height + 10);
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        void* bits = nullptr;
        bitmap_ = CreateDIBSection(dc_, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        // The old bitmap is kept so the destructor can select it back first; a bitmap still
        // selected into a DC cannot be deleted.
        old_ = SelectObject(dc_, bitmap_);
        RECT all{0, 0, width + 10, height + 10};
        HBRUSH white = CreateSolidBrush(0xFFFFFF);
        FillRect(dc_, &all, white);
        DeleteObject(white);
    }
    ~Canvas()
    {
        SelectObject(dc_, old_);
        DeleteObject(bitmap_);
        DeleteDC(dc_);
    }
    // Draws the content aspect into bounds at the origin, width_ by height_, with no target
    // device. IViewObject::Draw's result is returned so tests can assert S_OK.
    HRESULT Draw(IUnknown* control)
    {
        IViewObject* view = nullptr;
        EXPECT_EQ(control->QueryInterface(IID_IViewObject, reinterpret_cast<void**>(&view)), S_OK);
        const RECT bounds{0, 0, width_, height_};
        const HRESULT hr = view->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, dc_, &bounds, nullptr,
                                      nullptr, 0);
        view->Release();
        return hr;
    }
    // The mask clears GetPixel's high byte so results compare directly with the 24-bit constants.
    COLORREF At(int x, int y) const { return GetPixel(dc_, x, y) & 0xFFFFFF; }
    int Count(COLORREF colour) const
    {
        int n = 0;
        // Count scans the white margin too, not just the bounds.
        for (int y = 0; y < height_ + 10; ++y)
            for (int x = 0; x < width_ + 10; ++x) n += At(x, y) == colour;
        return n;
    }
    // The cell of map row 'row', column 'col' (row height 3, pitch 4,
    // margins 3 and 2).
    COLORREF Cell(int row, int col) const { return At(3 + col, 2 + 4 * row); }

private:
    int width_, height_;
    HDC dc_;
    HBITMAP bitmap_;
    HGDIOBJ old_;
};

// Each test gets a fresh control from CoCreateInstance, so drive size, ranges and colour never
// carry over between tests. Registration runs once for the suite.
class DriveMap : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(shelltest::RunServerEntry("KivShared.dll", "DllRegisterServer"), S_OK); }
    void SetUp() override
    {
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        ASSERT_EQ(CoCreateInstance(CLSID_DriveMapCtrl, nullptr, CLSCTX_INPROC_SERVER, IID_IDriveMapCtrl,
                                   reinterpret_cast<void**>(&map)),
                  S_OK);
    }
    void TearDown() override
    {
        // The control is released before CoUninitialize, while COM is still initialised on this
        // thread.
        if (map) map->Release();
        CoUninitialize();
    }
    IDriveMapCtrl* map = nullptr;
};

TEST_F(DriveMap, RegistersAnInsertableProgrammableControlWithItsTypeLibrary)
{
    using shelltest::KeyExists;
    using shelltest::RegistryText;
    EXPECT_EQ(RegistryText(HKEY_CLASSES_ROOT, kKey), "DriveMapCtrl Class");
    EXPECT_EQ(RegistryText(HKEY_CLASSES_ROOT, kKey + "\\ProgID"), "KivShared.DriveMapCtrl.1");
    EXPECT_EQ(RegistryText(HKEY_CLASSES_ROOT, kKey + "\\VersionIndependentProgID"), "KivShared.DriveMapCtrl");
    EXPECT_EQ(RegistryText(HKEY_CLASSES_ROOT, "KivShared.DriveMapCtrl\\CurVer"), "KivShared.DriveMapCtrl.1");
    EXPECT_EQ(RegistryText(HKEY_CLASSES_ROOT, "KivShared.DriveMapCtrl.1\\CLSID"),
              "{28FC62E8-5AF0-11D3-A712-00E0811018C9}");
    EXPECT_EQ(RegistryText(HKEY_CLASSES_ROOT, kKey + "\\MiscStatus"), "0");
    // The value is compared as registry text, exactly as registration writes it.
    EXPECT_EQ(RegistryText(HKEY_CLASSES_ROOT, kKey + "\\MiscStatus\\1"), "131473");
    EXPECT_EQ(RegistryText(HKEY_CLASSES_ROOT, kKey + "\\TypeLib"), "{28FC62DA-5AF0-11D3-A712-00E0811018C9}");
    EXPECT_EQ(RegistryText(HKEY_CLASSES_ROOT, kKey + "\\Version"), "1.0");
    EXPECT_EQ(RegistryText(HKEY_CLASSES_ROOT, kKey + "\\InprocServer32", "ThreadingModel"), "Apartment");
    for (const char* sub : {"\\Programmable", "\\Control", "\\Insertable", "\\ToolboxBitmap32"})
        EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, kKey + sub)) << sub;
    EXPECT_EQ(RegistryText(HKEY_CLASSES_ROOT, "TypeLib\\{28FC62DA-5AF0-11D3-A712-00E0811018C9}\\1.0"),
              "KivShared 1.0 Type Library");

    // Unregistering removes the class key and the ProgID but must leave the shared CLSID root.
    // Registering again afterwards lets later tests still create the control.
    ASSERT_EQ(shelltest::RunServerEntry("KivShared.dll", "DllUnregisterServer"), S_OK);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kKey));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, "KivShared.DriveMapCtrl"));
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, "CLSID"));
    ASSERT_EQ(shelltest::RunServerEntry("KivShared.dll", "DllRegisterServer"), S_OK);
}

TEST_F(DriveMap, StartsGreyOverAWholeBlueDriveOf8388608Blocks)
{
    OLE_COLOR colour = 0;
    ASSERT_EQ(map->get_BackColor(&colour), S_OK);
    EXPECT_EQ(colour, 0xC0C0C0u);
    // The default drive: 8,388,608 blocks, so one block past it is refused.
    EXPECT_EQ(map->AddBlockRange(8388607, 1, 0), S_OK);
    // 8388607 + 2 = 8388609, one block past the 8388608-block drive.
    EXPECT_EQ(map->AddBlockRange(8388607, 2, 0), E_FAIL);
    // Clearing leaves only the system areas for the draw below.
    EXPECT_EQ(map->ClearRangeList(), S_OK);
    // The directory starts at block 1024 by default: system areas cover it all.
    Canvas canvas(106, 22);
    ASSERT_EQ(canvas.Draw(map), S_OK);
    EXPECT_EQ(canvas.Cell(0, 0), kBlue);
    EXPECT_EQ(canvas.Cell(2, 50), kBlue);
    EXPECT_EQ(canvas.Cell(3, 98), kBlue);
}

TEST_F(DriveMap, RowsAreThreePixelsHighAtAPitchOfFourWithinMarginsOfTwoAndThree)
{
    // 100 cells a row, 4 rows: 100 blocks a cell, the directory at the end.
    map->SetDriveSize(40000, 1024, 40000);
    // In a 106 by 22 canvas the 1-pixel outline surrounds margin pixels x 1–2 and a cell area at x
    // 3–102 (margin 103–104). The rows sit at y 2–4, 6–8, 10–12 and 14–16.
    Canvas canvas(106, 22);
    ASSERT_EQ(canvas.Draw(map), S_OK);
    EXPECT_EQ(canvas.At(0, 0), kBlack) << "the outline of the current pen";
    EXPECT_EQ(canvas.At(105, 21), kBlack);
    EXPECT_EQ(canvas.At(2, 2), kGrey) << "the left margin";
    EXPECT_EQ(canvas.At(3, 1), kGrey) << "the top margin";
    for (int row = 0; row < 4; ++row) {
        // Column x 60 is cell 57 of each row. At 100 blocks a cell that is block 5700 or later,
        // past the 1024 system blocks, so it draws black.
        for (int dy = 0; dy < 3; ++dy) EXPECT_EQ(canvas.At(60, 2 + 4 * row + dy), kBlack) << row << "," << dy;
        EXPECT_EQ(canvas.At(60, 2 + 4 * row + 3), kGrey) << "the gap under row " << row;
    }
    EXPECT_EQ(canvas.At(102, 14), kBlack) << "the last cell";
    EXPECT_EQ(canvas.At(103, 14), kGrey) << "the right margin";
    EXPECT_EQ(canvas.At(60, 18), kGrey) << "no fifth row";
    // The leading 1024 blocks of system area cover the whole small drive.
    map->SetDriveSize(4000, 1024, 4000);
    ASSERT_EQ(canvas.Draw(map), S_OK);
    // 4000 blocks over 400 cells is 10 blocks a cell. The 1024 system blocks reach cell 102, which
    // holds blocks 1020–1029. Cell(1,3), cell 103, is the first black one.
    EXPECT_EQ(canvas.Cell(0, 0), kBlue);
    EXPECT_EQ(canvas.Cell(1, 1), kBlue) << "block 1024 is cell 102";
    EXPECT_EQ(canvas.Cell(1, 3), kBlack);
}

TEST_F(DriveMap, RangesPaintTheirCellsInTheirTypesColoursTheLastAddedOnTop)
{
    // 8388608 blocks over 400 cells gives 20971.52 blocks a cell. Block 500000 lands in cell 23,
    // since 500000 / 20971.52 ≈ 23.8.
    map->SetDriveSize(8388608, 1024, 8388608);
    Canvas canvas(106, 22);
    // One block of a large drive still shows as one pixel (cell 23).
    ASSERT_EQ(map->AddBlockRange(500000, 1, kDriveMapFileEntry), S_OK);
    ASSERT_EQ(canvas.Draw(map), S_OK);
    EXPECT_EQ(canvas.Count(kRed), 3) << "one cell, three pixels high";
    EXPECT_EQ(canvas.Cell(0, 23), kRed);

    // A range to the drive's end stops at the last cell, on the last row.
    map->ClearRangeList();
    map->SetDriveSize(40000, 1024, 40000);
    // At 100 blocks a cell, block 25000 starts cell 250, which is row 2, column 50; cell 249 stays
    // black.
    ASSERT_EQ(map->AddBlockRange(25000, 15000, kDriveMapFillData), S_OK);
    ASSERT_EQ(canvas.Draw(map), S_OK);
    EXPECT_EQ(canvas.Cell(2, 49), kBlack);
    EXPECT_EQ(canvas.Cell(2, 50), kGreen);
    EXPECT_EQ(canvas.Cell(3, 98), kGreen);
    EXPECT_EQ(canvas.Cell(3, 99), kBlack);
    // y 18 lies below the fourth row, so nothing is painted past the map.
    EXPECT_EQ(canvas.At(60, 18), kGrey);

    // Overlapping ranges: the one added last shows.
    map->ClearRangeList();
    // The fill range covers blocks 10000–14999, cells 100–149. The key range covers 12000–16999,
    // cells 120–169, and is drawn over it. Cell 171 is outside both ranges.
    map->AddBlockRange(10000, 5000, kDriveMapFillData);
    map->AddBlockRange(12000, 5000, kDriveMapKeyData);
    ASSERT_EQ(canvas.Draw(map), S_OK);
    EXPECT_EQ(canvas.Cell(1, 10), kGreen);
    EXPECT_EQ(canvas.Cell(1, 20), kYellow);
    EXPECT_EQ(canvas.Cell(1, 49), kYellow);
    EXPECT_EQ(canvas.Cell(1, 71), kBlack);
}

TEST_F(DriveMap, ARangeMustLieWithinTheDriveCheckedIn64Bits)
{
    // A 1000-block drive, so a range may end no later than block 1000.
    map->SetDriveSize(1000, 1024, 1000);
    EXPECT_EQ(map->AddBlockRange(900, 100, 0), S_OK) << "start + size = drive size";
    EXPECT_EQ(map->AddBlockRange(900, 101, 0), E_FAIL);
    // 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits.
    EXPECT_EQ(map->AddBlockRange(LONG(0xFFFFFFF0), 0x20, 0), E_FAIL);
    // ChangeBlockRange finds a range by its start. 555 matches nothing; 900 matches the one range
    // that fitted above.
    EXPECT_EQ(map->ChangeBlockRange(555, 0, 10), E_FAIL) << "no range starts at 555";
    EXPECT_EQ(map->ChangeBlockRange(900, 10, 20), S_OK);

    // A change is not checked: a range moved past the drive's end still
    // paints inside the map, on its last cell.
    map->ClearRangeList();
    map->SetDriveSize(40000, 1024, 40000);
    map->AddBlockRange(1000, 100, kDriveMapFileEntry);
    // 0x7FFFFF00 is far past the 40000-block drive, yet the draw still paints a single cell, the
    // last one: three red pixels.
    ASSERT_EQ(map->ChangeBlockRange(1000, 0x7FFFFF00, 0x7F), S_OK);
    Canvas canvas(106, 22);
    ASSERT_EQ(canvas.Draw(map), S_OK);
    EXPECT_EQ(canvas.Count(kRed), 3);
    EXPECT_EQ(canvas.Cell(3, 99), kRed);
}

TEST_F(DriveMap, NoDriveOrNoRoomForARowDrawsTheBackgroundAlone)
{
    map->SetDriveSize(0, 0, 0);
    map->AddBlockRange(0, 0, 0);
    Canvas canvas(106, 22);
    ASSERT_EQ(canvas.Draw(map), S_OK);
    // The outline of a 106 by 22 rectangle: two rows of 106 pixels plus two sides of 20 pixels
    // between them.
    EXPECT_EQ(canvas.Count(kBlack), 2 * 106 + 2 * 20) << "the outline only";
    EXPECT_EQ(canvas.At(50, 10), kGrey);

    map->SetDriveSize(400, 1024, 400);
    Canvas flat(106, 7);  // (7 - 4) / 4 = no row
    ASSERT_EQ(flat.Draw(map), S_OK);
    // The outline of 106 by 7 is 2×106 + 2×5. No blue means not even the system area was drawn.
    EXPECT_EQ(flat.Count(kBlack), 2 * 106 + 2 * 5);
    EXPECT_EQ(flat.Count(kBlue), 0);
}

TEST_F(DriveMap, InDesignModeOnlyTheBackgroundAndTheNameAreDrawn)
{
    // User mode false puts the control in design mode; this site answers a display name.
    TestSite site(false, true);
    IOleObject* ole = nullptr;
    ASSERT_EQ(map->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&ole)), S_OK);
    ASSERT_EQ(ole->SetClientSite(&site), S_OK);
    Canvas canvas(206, 42);
    ASSERT_EQ(canvas.Draw(map), S_OK);
    EXPECT_EQ(canvas.Count(kBlue), 0);
    // In user mode this cell would be blue system area; here the background shows instead.
    EXPECT_EQ(canvas.Cell(0, 0), kGrey);
    // The text: dark pixels inside, none at the map's corners.
    const int outline = 2 * 206 + 2 * 40;
    // Text pixels add black beyond the outline's own count.
    EXPECT_GT(canvas.Count(kBlack), outline);

    TestSite quiet(false, false);
    ole->SetClientSite(&quiet);
    ASSERT_EQ(canvas.Draw(map), S_OK);
    EXPECT_EQ(canvas.Count(kBlack), outline) << "no display name: no text";
    // Clearing the client site and releasing the object let the control drop its references, so
    // each stack site must end back at 1.
    ole->SetClientSite(nullptr);
    ole->Release();
    EXPECT_EQ(site.refs, 1u);
    EXPECT_EQ(quiet.refs, 1u);
}

TEST_F(DriveMap, IsCalledLateBoundWithIntegersOrTextAndKeepsBackColorAfterItsExtent)
{
    // IDriveMapCtrl derives from IDispatch, so the same pointer serves late binding without a
    // QueryInterface.
    IDispatch* dispatch = map;
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"AddBlockRange")};
    DISPID id = 0;
    ASSERT_EQ(dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
    EXPECT_EQ(id, 2);
    LPOLESTR unknown[] = {const_cast<LPOLESTR>(u"Format")};
    EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, unknown, 1, 0, &id), DISP_E_UNKNOWNNAME);

    const LONG size[] = {400, 1024, 400};
    // A 400-block drive, so start 399 with size 1 ends exactly at the drive's end.
    ASSERT_EQ(InvokeWithLongs(dispatch, DISPID_DRIVEMAP_SETDRIVESIZE, DISPATCH_METHOD, size, 3), S_OK);
    // Arguments arrive last first; a text argument holding a number converts.
    VARIANT args[3];
    for (VARIANT& v : args) VariantInit(&v);
    args[2].vt = VT_I4, args[2].lVal = 399;
    args[1].vt = VT_BSTR, args[1].bstrVal = SysAllocString(u"1");
    args[0].vt = VT_I4, args[0].lVal = kDriveMapFileEntry;
    // args[2] is the first parameter (start 399), args[1] the size and args[0] the type. There are
    // no named arguments.
    DISPPARAMS params{args, nullptr, 3, 0};
    EXPECT_EQ(dispatch->Invoke(DISPID_DRIVEMAP_ADDBLOCKRANGE, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr,
                               nullptr, nullptr),
              S_OK);
    // "1" becomes "x", which does not convert. The failing argument is reported through puArgErr
    // as index 1 in args.
    args[1].bstrVal[0] = u'x';
    UINT bad = 99;
    EXPECT_EQ(dispatch->Invoke(DISPID_DRIVEMAP_ADDBLOCKRANGE, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr,
                               nullptr, &bad),
              DISP_E_TYPEMISMATCH);
    EXPECT_EQ(bad, 1u);
    VariantClear(&args[1]);
    // With only two of the three arguments, the call fails on the parameter count.
    params.cArgs = 2;
    EXPECT_EQ(dispatch->Invoke(DISPID_DRIVEMAP_ADDBLOCKRANGE, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr,
                               nullptr, nullptr),
              DISP_E_BADPARAMCOUNT);
    // The three longs become AddBlockRange arguments; with 400 and 1024 as start and size, either
    // way round they run past the 400-block drive.
    EXPECT_EQ(InvokeWithLongs(dispatch, DISPID_DRIVEMAP_ADDBLOCKRANGE, DISPATCH_METHOD, size, 3), E_FAIL);

    const LONG grey[] = {0x808080};
    ASSERT_EQ(InvokeWithLongs(dispatch, DISPID_DRIVEMAP_BACKCOLOR, DISPATCH_PROPERTYPUT, grey, 1), S_OK);
    VARIANT got;
    VariantInit(&got);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    ASSERT_EQ(dispatch->Invoke(DISPID_DRIVEMAP_BACKCOLOR, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &got, nullptr,
                               nullptr),
              S_OK);
    EXPECT_EQ(got.vt, VT_I4);
    EXPECT_EQ(got.lVal, 0x808080);
    Canvas canvas(106, 22);
    ASSERT_EQ(canvas.Draw(map), S_OK);
    // The range at block 399 fills the last cell. The margin at (2,2) shows the new back colour.
    EXPECT_EQ(canvas.Cell(3, 99), kRed);
    EXPECT_EQ(canvas.At(2, 2), 0x808080u);

    IPersistStreamInit* persist = nullptr;
    ASSERT_EQ(map->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(&persist)), S_OK);
    // The earlier put left the control dirty. Save with TRUE clears that, as the next check shows.
    EXPECT_EQ(persist->IsDirty(), S_OK);
    IStream* stream = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
    ASSERT_EQ(persist->Save(stream, TRUE), S_OK);
    EXPECT_EQ(persist->IsDirty(), S_FALSE);
    LARGE_INTEGER start{};
    stream->Seek(start, STREAM_SEEK_SET, nullptr);
    DWORD words[5] = {};
    ULONG read = 0;
    stream->Read(words, sizeof words, &read);
    // 16 bytes are four DWORDs: version, extent width, extent height and back colour. So words[4]
    // stays 0.
    EXPECT_EQ(read, 16u);
    EXPECT_EQ(words[3], 0x808080u) << "after the version and the extent";
    stream->Release();
    persist->Release();
}

TEST_F(DriveMap, ADialogSiteMakesTheControlFromItsStoredStreamAndHasItDrawTheWindow)
{
    // The site's window class must be registered before CreateWindowExA can name it.
    ASSERT_TRUE(RegisterOleControlSite());
    // Version 0x300, extent 14684 x 3096 HIMETRIC, BackColor 0x808080.
    HWND site = CreateWindowExA(0, kOleControlSiteClass,
                                "{28FC62E8-5AF0-11D3-A712-00E0811018C9} 00030000 5C390000 180C0000 80808000",
                                WS_POPUP | WS_VISIBLE, 0, 0, 106, 22, nullptr, nullptr, nullptr, nullptr);
    // The window text is the class identifier followed by the stream in hex groups of four bytes,
    // least significant byte first. For example, 5C390000 reads 0x395C, which is 14684.
    ASSERT_TRUE(site);
    IDriveMapCtrl* hosted = nullptr;
    ASSERT_EQ(GetOleControl(site, IID_IDriveMapCtrl, reinterpret_cast<void**>(&hosted)), S_OK);
    OLE_COLOR colour = 0;
    hosted->get_BackColor(&colour);
    EXPECT_EQ(colour, 0x808080u);
    IOleObject* ole = nullptr;
    ASSERT_EQ(hosted->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&ole)), S_OK);
    SIZEL extent{};
    ole->GetExtent(DVASPECT_CONTENT, &extent);
    EXPECT_EQ(extent.cx, 14684);
    EXPECT_EQ(extent.cy, 3096);
    IOleClientSite* client = nullptr;
    ole->GetClientSite(&client);
    ASSERT_TRUE(client);
    VARIANT userMode;
    ASSERT_EQ(GetAmbientProperty(client, DISPID_AMBIENT_USERMODE, &userMode), S_OK);
    // The dialog site reports user mode, so the control draws the map, not the design-mode
    // background.
    EXPECT_EQ(userMode.boolVal, VARIANT_TRUE);
    client->Release();
    ole->Release();

    hosted->SetDriveSize(400, 1024, 400);
    hosted->AddBlockRange(200, 100, kDriveMapFillData);
    // InvalidateRect followed by UpdateWindow paints at once, so GetDC reads the new picture.
    InvalidateRect(site, nullptr, TRUE);
    UpdateWindow(site);
    HDC dc = GetDC(site);
    EXPECT_EQ(GetPixel(dc, 2, 2) & 0xFFFFFF, 0x808080u);
    // One block a cell on a 400-block drive. (53,10) is row 2, column 50, which is cell 250,
    // inside the fill range 200–299. (53,2) is cell 50, inside the 1024 system blocks.
    EXPECT_EQ(GetPixel(dc, 3 + 50, 2 + 8) & 0xFFFFFF, kGreen);
    EXPECT_EQ(GetPixel(dc, 3 + 50, 2) & 0xFFFFFF, kBlue);
    ReleaseDC(site, dc);
    hosted->Release();

    // A malformed or unknown class leaves an empty site.
    HWND empty = CreateWindowExA(0, kOleControlSiteClass, "{28FC62E8-5AF0-11D3-A712-00E0811018C9} 0", WS_POPUP, 0, 0,
                                 10, 10, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(empty);
    IUnknown* none = nullptr;
    // A site made from this text holds no control, so asking it for one fails.
    EXPECT_EQ(GetOleControl(empty, IID_IUnknown, reinterpret_cast<void**>(&none)), E_FAIL);
    DestroyWindow(empty);
    DestroyWindow(site);
}

// Counts the notices a control sends those who asked for them.
class CountingSink final : public IAdviseSink {
public:
    // The same stack-lifetime pattern as TestSite: refs count up and down, and nothing is deleted.
    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (iid != IID_IUnknown && iid != IID_IAdviseSink) return *object = nullptr, E_NOINTERFACE;
        *object = static_cast<IAdviseSink*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }  // lives on the test's stack
    void OnDataChange(FORMATETC* format, STGMEDIUM* medium) override
    {
        ++dataChanges;
        // Aspects are ORed together, so the final value equals DVASPECT_CONTENT only if no notice
        // ever named another aspect.
        if (format) aspects |= format->dwAspect;
        // Counts only notices that carried an actual medium.
        if (medium && medium->tymed != TYMED_NULL) ++withData;
    }
    void OnViewChange(DWORD, LONG) override { ++viewChanges; }
    ULONG refs = 1;
    int dataChanges = 0, viewChanges = 0, withData = 0;
    DWORD aspects = 0;
};

// Returning TRUE for WM_INITDIALOG lets the dialog set the default focus. Every other message gets
// default handling.
INT_PTR CALLBACK HostingDialog(HWND, UINT msg, WPARAM, LPARAM) { return msg == WM_INITDIALOG; }

// The control on a dialog as the applet hosts it, from its stored stream
// (grey 0x808080). Each put of its property, through the interface or late
// bound, shows on the screen after the message pump alone (no one
// invalidates the window), marks the control as needing a save and sends
// one data-change notice; the methods change neither the screen nor send a
// notice until the caller redraws; a put refused for its argument changes
// nothing.
TEST_F(DriveMap, HostedInADialogEachPutShowsByThePumpAloneAndIsToldOnce)
{
    ASSERT_TRUE(RegisterOleControlSite());
    const DLGITEM items[] = {
        {kOleControlSiteClass, "{28FC62E8-5AF0-11D3-A712-00E0811018C9} 00030000 5C390000 180C0000 80808000", 40, 0, 7, 7,
         160, 40, 0},
    };
    const DLGTEMPLATEA dialog = {125, "Optimize Volume", WS_POPUP | WS_CAPTION | WS_VISIBLE, 30, 30, 180, 60, items, 1, 0,
                                 nullptr};
    HWND dlg = CreateDialogIndirectParamA(nullptr, &dialog, nullptr, HostingDialog, 0);
    ASSERT_NE(dlg, nullptr);
    HWND site = GetDlgItem(dlg, 40);
    ASSERT_NE(site, nullptr);
    IDriveMapCtrl* hosted = nullptr;
    ASSERT_EQ(GetOleControl(site, IID_IDriveMapCtrl, reinterpret_cast<void**>(&hosted)), S_OK);
    IDataObject* data = nullptr;
    ASSERT_EQ(hosted->QueryInterface(IID_IDataObject, reinterpret_cast<void**>(&data)), S_OK);
    IPersistStreamInit* persist = nullptr;
    ASSERT_EQ(hosted->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(&persist)), S_OK);
    CountingSink sink;
    DWORD connection = 0;
    // An advise with no format and no flags. The returned connection is the token DUnadvise takes
    // later.
    ASSERT_EQ(data->DAdvise(nullptr, 0, &sink, &connection), S_OK);
    EXPECT_NE(connection, 0u);
    // The dialog's first paint is still pending, so pumping draws the control with this 400-block
    // size.
    hosted->SetDriveSize(400, 1024, 400);
    user::script::Pump();

    RECT onScreen;
    GetWindowRect(site, &onScreen);
    const int width = onScreen.right - onScreen.left, height = onScreen.bottom - onScreen.top;
    ASSERT_GT(height, 12) << "room for rows";
    // Background shows inside the outline beside the rows (x 1 and 2) and
    // in the gaps between rows (y 5, 9, ...).
    const struct Place {
        int x, y;
    } background[] = {{1, 1}, {2, height / 2}, {width / 2, 5}, {width - 3, 9}};
    // Read from the screen (the desktop's picture as ImageMagick reads it),
    // or where only a change matters, from the window's own picture.
    int shot = 0;
    // Each capture gets a numbered name so successive screenshots are not written over one
    // another.
    const auto screen = [&] {
        const picturetext::Picture whole = screenpicture::Screen("drive-map-" + std::to_string(shot++));
        return screenpicture::Part(whole, onScreen);
    };
    // Checks the four background places against colour, and one map pixel (row 0, middle column)
    // against map. The map pixel is blue from the system area until the methods refill the drive.
    const auto shows = [&](COLORREF colour, COLORREF map = kBlue, bool fromScreen = true) {
        const picturetext::Picture seen = fromScreen ? screen() : picturetext::PictureOf(site);
        // A failed or wrongly sized capture is reported as such, not as a string of colour
        // mismatches.
        if (seen.width != width || seen.height != height) return ::testing::AssertionFailure() << "no picture of the screen";
        for (const Place& p : background)
            if ((seen.At(p.x, p.y) & 0xFFFFFF) != colour)
                return ::testing::AssertionFailure() << "(" << p.x << ", " << p.y << ") shows " << std::hex << seen.At(p.x, p.y)
                                                     << " for " << colour;
        if ((seen.At(3 + width / 2, 2) & 0xFFFFFF) != map) return ::testing::AssertionFailure() << "the map is not drawn";
        return ::testing::AssertionSuccess();
    };
    ASSERT_TRUE(shows(0x808080));

    // The named DISPID_PROPERTYPUT argument marks a property put under IDispatch. VariantClear
    // frees a BSTR value once the call returns.
    const auto putLateBound = [&](VARIANT value) {
        DISPID named = DISPID_PROPERTYPUT;
        DISPPARAMS params{&value, &named, 1, 1};
        const HRESULT hr = static_cast<IDispatch*>(hosted)->Invoke(DISPID_DRIVEMAP_BACKCOLOR, IID_NULL, 0, DISPATCH_PROPERTYPUT,
                                                                   &params, nullptr, nullptr, nullptr);
        VariantClear(&value);
        return hr;
    };
    const auto asLong = [](LONG n) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_I4;
        v.lVal = n;
        return v;
    };
    const struct Put {
        const char* how;
        std::function<HRESULT()> put;
        // CLR_INVALID skips the screen check; the notice and dirty checks still run.
        COLORREF shown;  // CLR_INVALID: the screen is as it was
    } puts[] = {
        {"red through the interface", [&] { return hosted->put_BackColor(0x0000FF); }, kRed},
        {"green late bound", [&] { return putLateBound(asLong(0x00FF00)); }, kGreen},
        {"green again", [&] { return hosted->put_BackColor(0x00FF00); }, CLR_INVALID},
        {"the window's system colour", [&] { return hosted->put_BackColor(0x80000000 | COLOR_WINDOW); },
         COLORREF(GetSysColor(COLOR_WINDOW) & 0xFFFFFF)},
        {"yellow late bound as text",
         [&] {
             // "65535" converts to 0x00FFFF, yellow.
             VARIANT v;
             VariantInit(&v);
             v.vt = VT_BSTR;
             v.bstrVal = SysAllocString(u"65535");
             return putLateBound(v);
         },
         kYellow},
    };
    int told = 0;
    // Each pass saves after its put, so IsDirty starts at S_FALSE and the next put must set it
    // again.
    for (const Put& p : puts) {
        SCOPED_TRACE(p.how);
        EXPECT_EQ(p.put(), S_OK);
        user::script::Pump();
        if (p.shown != CLR_INVALID) {
            EXPECT_TRUE(shows(p.shown));
        }
        // told rises by one for every put, including green again, which changes nothing on screen.
        EXPECT_EQ(sink.dataChanges, ++told) << "one data-change notice a put";
        EXPECT_EQ(persist->IsDirty(), S_OK) << "the put is not marked for saving";
        IStream* stream = nullptr;
        ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
        EXPECT_EQ(persist->Save(stream, TRUE), S_OK);
        stream->Release();
        EXPECT_EQ(persist->IsDirty(), S_FALSE);
    }
    EXPECT_EQ(sink.aspects, DWORD(DVASPECT_CONTENT));
    EXPECT_EQ(sink.withData, 0) << "the notice carries no data";
    EXPECT_EQ(sink.viewChanges, 0) << "a data advise hears of data only";

    // A put refused for its argument: nothing changes, nothing is told.
    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(u"grey");
    // The window's own picture before the refused put, compared pixel for pixel after pumping.
    const picturetext::Picture yellow = picturetext::PictureOf(site);
    EXPECT_EQ(putLateBound(text), DISP_E_TYPEMISMATCH);
    user::script::Pump();
    EXPECT_EQ(picturetext::PictureOf(site).pixels, yellow.pixels);
    EXPECT_EQ(sink.dataChanges, told);
    // Still S_FALSE from the last loop pass's save.
    EXPECT_EQ(persist->IsDirty(), S_FALSE);

    // The methods wait for the caller's redraw and tell no one.
    const picturetext::Picture before = picturetext::PictureOf(site);
    // Range 0–400 covers the old drive. After resizing to 800 and clearing, 0–800 covers the new
    // one. None of this is painted until the window is invalidated.
    EXPECT_EQ(hosted->AddBlockRange(0, 400, kDriveMapFillData), S_OK);
    EXPECT_EQ(hosted->ChangeBlockRange(0, 0, 200), S_OK);
    EXPECT_EQ(hosted->SetDriveSize(800, 1024, 800), S_OK);
    EXPECT_EQ(hosted->ClearRangeList(), S_OK);
    EXPECT_EQ(hosted->AddBlockRange(0, 800, kDriveMapFillData), S_OK);
    user::script::Pump();
    EXPECT_EQ(picturetext::PictureOf(site).pixels, before.pixels) << "a method redrew the control";
    EXPECT_EQ(sink.dataChanges, told);
    // FALSE keeps the background unerased. The paint then shows the yellow background and an
    // all-green map, the last range drawn over the system area.
    InvalidateRect(site, nullptr, FALSE);
    user::script::Pump();
    EXPECT_TRUE(shows(kYellow, kGreen, false)) << "the caller's redraw shows the methods' work";

    // Unadvised, the sink hears nothing more; an unknown connection is refused.
    EXPECT_EQ(data->DUnadvise(connection), S_OK);
    // The same connection a second time no longer exists.
    EXPECT_EQ(data->DUnadvise(connection), OLE_E_NOCONNECTION);
    EXPECT_EQ(sink.refs, 1u) << "the control still holds the sink";
    // The put still shows after the pump, but the sink no longer gets a notice.
    hosted->put_BackColor(0x0000FF);
    user::script::Pump();
    EXPECT_EQ(sink.dataChanges, told);
    EXPECT_TRUE(shows(kRed, kGreen, false));
    persist->Release();
    data->Release();
    hosted->Release();
    DestroyWindow(dlg);
}

}  // namespace

// The drive map's state, its dispatch interface, its stream and its
// drawing.
#include "drive_map_ctrl_object.h"

#include <algorithm>
#include <cstring>

namespace {

// Each map row is three pixels tall and rows repeat every four, leaving a one-pixel gap between
// them; with the top margin of two, row 2 starts at bounds.top + 2 + 2 * 4 = 10 and fills y 10 to
// 12.
constexpr LONG kRowHeight = 3;
constexpr LONG kRowPitch = 4;
constexpr LONG kTopMargin = 2;
// The left margin comes off both sides of the bounds to give the row width, as the top margin
// comes off top and bottom before the rows are counted.
constexpr LONG kLeftMargin = 3;
// The leading system area of every volume.
constexpr uint32_t kLeadingSystemBlocks = 1024;
// Load refuses a stream whose first word is above this, and Save always writes it as that first
// word.
constexpr DWORD kStreamVersion = 0x0300;
constexpr char16_t kDesignText[] = u"ATL 3.0 : DriveMapCtrl";

// Indexed by range type 0 to 4 and then by the two named slots below; the order must match the one
// described for brushes_ in the header.
constexpr COLORREF kBrushColours[8] = {0x00FF00, 0x00FFFF, 0xFFFF00, 0xFF00FF, 0x0000FF, 0xFF0000, 0x000000, 0x8080FF};
enum { kBrushSystem = 5, kBrushEmpty = 6 };

struct Member {
    const char16_t* name;
    DISPID id;
};
// The names GetIDsOfNames resolves, compared without regard to case; each DISPID is one that
// Invoke switches on.
constexpr Member kMembers[] = {
    {u"BackColor", DISPID_DRIVEMAP_BACKCOLOR},
    {u"SetDriveSize", DISPID_DRIVEMAP_SETDRIVESIZE},
    {u"AddBlockRange", DISPID_DRIVEMAP_ADDBLOCKRANGE},
    {u"ChangeBlockRange", DISPID_DRIVEMAP_CHANGEBLOCKRANGE},
    {u"ClearRangeList", DISPID_DRIVEMAP_CLEARRANGELIST},
};

// Folds only ASCII A to Z, so "addblockrange" matches "AddBlockRange"; strings of different length
// differ at the shorter one's terminator and return false.
bool SameNameIgnoringCase(const char16_t* a, const char16_t* b)
{
    for (;; ++a, ++b) {
        const char16_t x = (*a >= u'A' && *a <= u'Z') ? char16_t(*a + 32) : *a;
        const char16_t y = (*b >= u'A' && *b <= u'Z') ? char16_t(*b + 32) : *b;
        if (x != y) return false;
        if (!x) return true;
    }
}

// The arguments of a call as 32-bit integers in their natural order.
HRESULT Longs(const DISPPARAMS* params, UINT wanted, LONG* out, UINT* argumentError)
{
    // A count other than wanted fails before any conversion, so out is written only for indexes
    // below wanted.
    if (!params || params->cArgs != wanted) return DISP_E_BADPARAMCOUNT;
    for (UINT i = 0; i < wanted; ++i) {
        VARIANT converted;
        VariantInit(&converted);
        // rgvarg holds the arguments last-first, so for three arguments out[0] comes from
        // rgvarg[2]; on a failed conversion argumentError gets that rgvarg index, as IDispatch
        // expects.
        if (FAILED(VariantChangeType(&converted, &params->rgvarg[wanted - 1 - i], 0, VT_I4))) {
            if (argumentError) *argumentError = wanted - 1 - i;
            return DISP_E_TYPEMISMATCH;
        }
        out[i] = converted.lVal;
    }
    return S_OK;
}

}  // namespace

DriveMapCtrl::DriveMapCtrl(kivshell::ModuleCount& module) : RefCounted<IDriveMapCtrl>(module)
{
    // The brushes are created once per object and reused by every Draw.
    for (int i = 0; i < 8; ++i) brushes_[i] = CreateSolidBrush(kBrushColours[i]);
}

// Releases everything the object holds: its brushes, the client site, the view sink and each data
// sink still advised.
DriveMapCtrl::~DriveMapCtrl()
{
    for (HBRUSH brush : brushes_)
        if (brush) DeleteObject(brush);
    if (site_) site_->Release();
    if (viewSink_) viewSink_->Release();
    for (const DataAdvise& a : dataSinks_) a.sink->Release();
}

HRESULT DriveMapCtrl::QueryInterface(REFIID iid, void** object)
{
    if (!object) return E_POINTER;
    // IUnknown and IDispatch both come through IDriveMapCtrl, so every query for them yields the
    // same pointer and the object keeps one COM identity.
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IDriveMapCtrl)
        *object = static_cast<IDriveMapCtrl*>(this);
    else if (iid == IID_IOleObject)
        *object = static_cast<IOleObject*>(this);
    else if (iid == IID_IViewObject)
        *object = static_cast<IViewObject*>(this);
    else if (iid == IID_IDataObject)
        *object = static_cast<IDataObject*>(this);
    else if (iid == IID_IPersistStreamInit || iid == IID_IPersist)
        *object = static_cast<IPersistStreamInit*>(this);
    else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // One shared count covers every interface, so AddRef through any base counts for the whole
    // object.
    AddRef();
    return S_OK;
}

// ---- IDispatch ----
HRESULT DriveMapCtrl::GetTypeInfoCount(UINT* count)
{
    // No type information is offered, so callers must bind by name through GetIDsOfNames.
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
}

HRESULT DriveMapCtrl::GetTypeInfo(UINT, LCID, ITypeInfo** info)
{
    if (info) *info = nullptr;
    return E_NOTIMPL;
}

HRESULT DriveMapCtrl::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids)
{
    if (!names || !ids || count == 0) return E_INVALIDARG;
    // Only members are named here; a second name (an argument) is unknown.
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    for (const Member& m : kMembers)
        if (names[0] && SameNameIgnoringCase(names[0], m.name)) ids[0] = m.id;
    if (ids[0] == DISPID_UNKNOWN || count > 1) return DISP_E_UNKNOWNNAME;
    return S_OK;
}

HRESULT DriveMapCtrl::Invoke(DISPID member, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                             EXCEPINFO*, UINT* argumentError)
{
    // Longs fills a with the arguments as 32-bit integers in their declared order.
    LONG a[3] = {};
    HRESULT hr = S_OK;
    switch (member) {
    case DISPID_DRIVEMAP_BACKCOLOR:
        // A put is tested before a get, so flags holding both act as a put.
        if (flags & DISPATCH_PROPERTYPUT) {
            if (FAILED(hr = Longs(params, 1, a, argumentError))) return hr;
            return put_BackColor(OLE_COLOR(a[0]));
        }
        if (flags & DISPATCH_PROPERTYGET) {
            if (!result) return E_POINTER;
            VariantClear(result);
            result->vt = VT_I4;
            // The OLE_COLOR goes back as its bits in a VT_I4.
            result->lVal = LONG(backColor_);
            return S_OK;
        }
        return DISP_E_MEMBERNOTFOUND;
    case DISPID_DRIVEMAP_SETDRIVESIZE:
        // The methods answer only a method call; a property get or put on them is reported as an
        // unknown member.
        if (!(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
        if (FAILED(hr = Longs(params, 3, a, argumentError))) return hr;
        return SetDriveSize(a[0], a[1], a[2]);
    case DISPID_DRIVEMAP_ADDBLOCKRANGE:
        if (!(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
        if (FAILED(hr = Longs(params, 3, a, argumentError))) return hr;
        return AddBlockRange(a[0], a[1], a[2]);
    case DISPID_DRIVEMAP_CHANGEBLOCKRANGE:
        if (!(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
        if (FAILED(hr = Longs(params, 3, a, argumentError))) return hr;
        return ChangeBlockRange(a[0], a[1], a[2]);
    case DISPID_DRIVEMAP_CLEARRANGELIST:
        if (!(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
        // With zero wanted, a call that carries any argument fails with DISP_E_BADPARAMCOUNT.
        if (FAILED(hr = Longs(params, 0, a, argumentError))) return hr;
        return ClearRangeList();
    default: return DISP_E_MEMBERNOTFOUND;
    }
}

// ---- IDriveMapCtrl ----
HRESULT DriveMapCtrl::put_BackColor(OLE_COLOR color)
{
    backColor_ = color;
    // Only the back colour goes through PropertyChanged; drive size and ranges change without
    // marking the object dirty or notifying sinks.
    PropertyChanged();
    return S_OK;
}

void DriveMapCtrl::PropertyChanged()
{
    dirty_ = true;
    // The sinks are held over the calls: one may unadvise itself or another.
    AddRef();
    if (IAdviseSink* view = viewSink_) {
        view->AddRef();
        view->OnViewChange(DVASPECT_CONTENT, -1);
        view->Release();
    }
    // Looping over a copy lets a sink call DUnadvise inside OnDataChange without invalidating this
    // loop; each copied sink is referenced first, so its removal from dataSinks_ cannot free it
    // mid-call.
    std::vector<DataAdvise> told = dataSinks_;
    for (const DataAdvise& a : told) a.sink->AddRef();
    for (const DataAdvise& a : told) {
        // Nothing is offered as data, so each notice carries an empty format and a TYMED_NULL
        // medium.
        FORMATETC format{0, nullptr, DVASPECT_CONTENT, -1, TYMED_NULL};
        STGMEDIUM medium{};
        medium.tymed = TYMED_NULL;
        a.sink->OnDataChange(&format, &medium);
        a.sink->Release();
    }
    Release();
}

HRESULT DriveMapCtrl::get_BackColor(OLE_COLOR* color)
{
    if (!color) return E_POINTER;
    *color = backColor_;
    return S_OK;
}

HRESULT DriveMapCtrl::SetDriveSize(LONG driveSize, LONG firstDataBlock, LONG firstDirBlock)
{
    // Stored unchecked; Draw reads the size as unsigned and paints from firstDirBlock to the end
    // as system area, while firstDataBlock_ plays no part in drawing.
    driveSize_ = driveSize;
    firstDataBlock_ = firstDataBlock;
    firstDirBlock_ = firstDirBlock;
    return S_OK;
}

HRESULT DriveMapCtrl::AddBlockRange(LONG startBlock, LONG size, LONG type)
{
    // In 64 bits: a 32-bit sum would wrap past the check.
    if (uint64_t(uint32_t(startBlock)) + uint32_t(size) > uint32_t(driveSize_)) return E_FAIL;
    // Ranges may overlap or repeat; Draw paints them in this order, so a later range covers an
    // earlier one.
    ranges_.push_back({type, startBlock, size});
    return S_OK;
}

HRESULT DriveMapCtrl::ChangeBlockRange(LONG prevStartBlock, LONG newStartBlock, LONG newSize)
{
    // Only the first range starting at prevStartBlock changes, and it keeps its type.
    for (Range& r : ranges_)
        if (r.start == prevStartBlock) {
            r.start = newStartBlock;
            r.size = newSize;
            return S_OK;
        }
    return E_FAIL;
}

HRESULT DriveMapCtrl::ClearRangeList()
{
    ranges_.clear();
    return S_OK;
}

// ---- IOleObject ----
HRESULT DriveMapCtrl::SetClientSite(IOleClientSite* site)
{
    // The new site is referenced before the old one is released, so passing the current site again
    // does not free it.
    if (site) site->AddRef();
    if (site_) site_->Release();
    site_ = site;
    return S_OK;
}

HRESULT DriveMapCtrl::GetClientSite(IOleClientSite** site)
{
    if (!site) return E_POINTER;
    *site = site_;
    if (site_) site_->AddRef();
    return S_OK;
}

HRESULT DriveMapCtrl::Close(DWORD) { return S_OK; }

HRESULT DriveMapCtrl::SetExtent(DWORD aspect, SIZEL* size)
{
    if (aspect != DVASPECT_CONTENT) return E_INVALIDARG;
    if (!size) return E_POINTER;
    // Saved with the back colour and marks the object dirty, but Draw lays out the map from the
    // bounds it is given, not from this extent.
    extent_ = *size;
    dirty_ = true;
    return S_OK;
}

HRESULT DriveMapCtrl::GetExtent(DWORD aspect, SIZEL* size)
{
    if (aspect != DVASPECT_CONTENT) return E_INVALIDARG;
    if (!size) return E_POINTER;
    *size = extent_;
    return S_OK;
}

// ---- Notices of a new picture and of changed data ----
HRESULT DriveMapCtrl::SetAdvise(DWORD aspects, DWORD, IAdviseSink* sink)
{
    // A null sink clears the advise whatever the aspects are; a non-null sink must include the
    // content aspect.
    if (sink && !(aspects & DVASPECT_CONTENT)) return DV_E_DVASPECT;
    if (sink) sink->AddRef();
    if (viewSink_) viewSink_->Release();
    viewSink_ = sink;
    return S_OK;
}

HRESULT DriveMapCtrl::GetData(FORMATETC*, STGMEDIUM*) { return DV_E_FORMATETC; }
HRESULT DriveMapCtrl::GetDataHere(FORMATETC*, STGMEDIUM*) { return DV_E_FORMATETC; }
HRESULT DriveMapCtrl::QueryGetData(FORMATETC*) { return DV_E_FORMATETC; }
HRESULT DriveMapCtrl::GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) { return E_NOTIMPL; }
HRESULT DriveMapCtrl::SetData(FORMATETC*, STGMEDIUM*, BOOL) { return E_NOTIMPL; }
HRESULT DriveMapCtrl::EnumFormatEtc(DWORD, IEnumFORMATETC**) { return E_NOTIMPL; }
HRESULT DriveMapCtrl::EnumDAdvise(IEnumSTATDATA**) { return E_NOTIMPL; }

HRESULT DriveMapCtrl::DAdvise(FORMATETC*, DWORD, IAdviseSink* sink, DWORD* connection)
{
    // Connections are numbered from 1 upward in advise order; the same sink advised twice gets two
    // entries and two numbers.
    if (!sink || !connection) return E_INVALIDARG;
    sink->AddRef();
    dataSinks_.push_back({nextConnection_, sink});
    *connection = nextConnection_++;
    return S_OK;
}

HRESULT DriveMapCtrl::DUnadvise(DWORD connection)
{
    // The entry leaves the list before the sink is released, so a release that reenters this
    // object finds the list already updated.
    for (auto it = dataSinks_.begin(); it != dataSinks_.end(); ++it)
        if (it->connection == connection) {
            IAdviseSink* sink = it->sink;
            dataSinks_.erase(it);
            sink->Release();
            return S_OK;
        }
    return OLE_E_NOCONNECTION;
}

// ---- IPersistStreamInit: version, extent, then BackColor ----
HRESULT DriveMapCtrl::GetClassID(CLSID* clsid)
{
    if (!clsid) return E_POINTER;
    *clsid = CLSID_DriveMapCtrl;
    return S_OK;
}

// dirty_ is set by put_BackColor and SetExtent and cleared by Load, InitNew and a Save with
// clearDirty.
HRESULT DriveMapCtrl::IsDirty() { return dirty_ ? S_OK : S_FALSE; }

HRESULT DriveMapCtrl::Load(LPSTREAM stream)
{
    if (!stream) return E_POINTER;
    // The stream holds exactly four DWORDs (version, extent width, extent height, back colour); a
    // short or failed read returns before any member changes.
    DWORD words[4] = {};
    ULONG read = 0;
    if (FAILED(stream->Read(words, sizeof words, &read)) || read != sizeof words) return E_FAIL;
    // Versions up to kStreamVersion are read with the same layout; only newer ones are refused.
    if (words[0] > kStreamVersion) return E_FAIL;
    extent_ = {LONG(words[1]), LONG(words[2])};
    backColor_ = words[3];
    dirty_ = false;
    return S_OK;
}

HRESULT DriveMapCtrl::Save(LPSTREAM stream, BOOL clearDirty)
{
    if (!stream) return E_POINTER;
    const DWORD words[4] = {kStreamVersion, DWORD(extent_.cx), DWORD(extent_.cy), backColor_};
    // No byte count is asked for; the stream's HRESULT alone decides success and whether dirty_ is
    // cleared.
    const HRESULT hr = stream->Write(words, sizeof words, nullptr);
    if (SUCCEEDED(hr) && clearDirty) dirty_ = false;
    return hr;
}

HRESULT DriveMapCtrl::GetSizeMax(ULARGE_INTEGER* size)
{
    if (!size) return E_POINTER;
    // Matches the four DWORDs Save writes.
    size->QuadPart = 16;
    return S_OK;
}

HRESULT DriveMapCtrl::InitNew()
{
    dirty_ = false;
    return S_OK;
}

// ---- Drawing ----
void DriveMapCtrl::FillCells(HDC dc, const Layout& layout, LONG row, LONG x0, LONG x1, HBRUSH brush) const
{
    // x0 is the first cell and x1 is one past the last, since FillRect leaves out the right and
    // bottom edges.
    const LONG top = layout.bounds.top + kTopMargin + row * kRowPitch;
    const RECT cells{layout.bounds.left + kLeftMargin + x0, top, layout.bounds.left + kLeftMargin + x1,
                     top + kRowHeight};
    FillRect(dc, &cells, brush);
}

void DriveMapCtrl::PaintRange(HDC dc, const Layout& layout, uint32_t start, uint32_t size, HBRUSH brush) const
{
    const LONG last = layout.cells - 1;
    // Both ends are kept inside the map: a range changed without a check
    // may lie past the drive's end.
    const LONG s = LONG(std::min<double>(double(start) * layout.perBlock, last));
    const LONG e = LONG(std::min<double>((double(start) + double(size)) * layout.perBlock, last));
    // With width 100 and perBlock 0.1, start 950 and size 200 give s = 95 and e = 115; row 0 is
    // filled from 95 to 100, remaining drops from 20 to 15, and row 1 then gets cells 0 to 15.
    LONG row = s / layout.width, col = s % layout.width, remaining = e - s;
    while (col + remaining > layout.width) {
        FillCells(dc, layout, row, col, layout.width, brush);
        remaining -= layout.width - col;
        col = 0;
        ++row;
    }
    // Every range is at least one pixel wide.
    FillCells(dc, layout, row, col, std::max(col + 1, e - row * layout.width), brush);
}

HRESULT DriveMapCtrl::Draw(DWORD aspect, LONG, void*, DVTARGETDEVICE*, HDC, HDC dc, const RECT* bounds,
                           const RECT*, BOOL (*)(ULONG_PTR), ULONG_PTR)
{
    if (aspect != DVASPECT_CONTENT) return E_INVALIDARG;
    if (!dc || !bounds) return E_INVALIDARG;
    // The background with the current pen's outline.
    HBRUSH back = CreateSolidBrush(OleTranslateColorToRgb(backColor_));
    // The rectangle is outlined with whatever pen the container has selected into dc.
    HGDIOBJ oldBrush = SelectObject(dc, back);
    Rectangle(dc, bounds->left, bounds->top, bounds->right, bounds->bottom);
    SelectObject(dc, oldBrush);
    DeleteObject(back);

    // In design mode, when the container also supplies a display name, only the background and the
    // centred design text are drawn; a failed or non-Boolean user-mode answer goes on to draw the
    // map.
    VARIANT userMode;
    if (SUCCEEDED(GetAmbientProperty(site_, DISPID_AMBIENT_USERMODE, &userMode)) && userMode.vt == VT_BOOL &&
        userMode.boolVal == VARIANT_FALSE) {
        VARIANT name;
        if (SUCCEEDED(GetAmbientProperty(site_, DISPID_AMBIENT_DISPLAYNAME, &name))) {
            VariantClear(&name);
            const UINT oldAlign = SetTextAlign(dc, TA_CENTER | TA_BASELINE);
            const std::string text = kivshell::ToAnsi(kDesignText);
            TextOutA(dc, (bounds->left + bounds->right) / 2, (bounds->top + bounds->bottom) / 2, text.c_str(),
                     int(text.size()));
            SetTextAlign(dc, oldAlign);
        }
        return S_OK;
    }
    VariantClear(&userMode);

    Layout layout;
    layout.bounds = *bounds;
    // With bounds 206 by 42, width is 200 and rows (42 - 4) / 4 = 9, so there are 1800 cells, and
    // a drive of 18000 blocks gives perBlock 0.1.
    layout.width = (bounds->right - bounds->left) - 2 * kLeftMargin;
    const LONG rows = layout.width > 0 ? ((bounds->bottom - bounds->top) - 2 * kTopMargin) / kRowPitch : 0;
    layout.cells = rows > 0 ? rows * layout.width : 0;
    // No drive or no room for one row: the background alone.
    if (driveSize_ == 0 || layout.cells <= 0) return S_OK;
    layout.perBlock = double(layout.cells) / double(uint32_t(driveSize_));

    // Painting runs empty rows, then system areas, then ranges, each later fill covering the
    // earlier ones.
    for (LONG r = 0; r < rows; ++r) FillCells(dc, layout, r, 0, layout.width, brushes_[kBrushEmpty]);
    const uint32_t drive = uint32_t(driveSize_), firstDir = uint32_t(firstDirBlock_);
    // The test keeps drive - firstDir from wrapping when the directory block lies at or past the
    // end.
    if (firstDir < drive) PaintRange(dc, layout, firstDir, drive - firstDir, brushes_[kBrushSystem]);
    // The leading area is painted whatever the drive size; on a small drive PaintRange clamps it
    // to the last cell.
    PaintRange(dc, layout, 0, kLeadingSystemBlocks, brushes_[kBrushSystem]);
    for (const Range& r : ranges_) {
        // Types outside 0 to 4 fall back to brush 0 and so look like fill data.
        const HBRUSH brush = r.type >= 0 && r.type <= 4 ? brushes_[r.type] : brushes_[0];
        PaintRange(dc, layout, uint32_t(r.start), uint32_t(r.size), brush);
    }
    return S_OK;
}

// DriveMapCtrl, the control object of the KivShared server: the block map
// of one media volume drawn as rows of pixels, each typed block range in
// its own colour over the black rows and the blue system areas.
#pragma once

#include <vector>

#include "shell/KivShared/drive_map_ctrl.h"
#include "shell/common/com_server.h"

class DriveMapCtrl final : public kivshell::RefCounted<IDriveMapCtrl>,
                           public IOleObject,
                           public IViewObject,
                           public IDataObject,
                           public IPersistStreamInit {
public:
    explicit DriveMapCtrl(kivshell::ModuleCount& module);

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override { return RefCounted::AddRef(); }
    ULONG Release() override { return RefCounted::Release(); }

    // IDispatch
    HRESULT GetTypeInfoCount(UINT* count) override;
    HRESULT GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) override;
    HRESULT GetIDsOfNames(REFIID reserved, LPOLESTR* names, UINT count, LCID locale, DISPID* ids) override;
    HRESULT Invoke(DISPID member, REFIID reserved, LCID locale, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* exception, UINT* argumentError) override;
    // IDriveMapCtrl
    HRESULT put_BackColor(OLE_COLOR color) override;
    HRESULT get_BackColor(OLE_COLOR* color) override;
    HRESULT SetDriveSize(LONG driveSize, LONG firstDataBlock, LONG firstDirBlock) override;
    HRESULT AddBlockRange(LONG startBlock, LONG size, LONG type) override;
    HRESULT ChangeBlockRange(LONG prevStartBlock, LONG newStartBlock, LONG newSize) override;
    HRESULT ClearRangeList() override;
    // IOleObject
    HRESULT SetClientSite(IOleClientSite* site) override;
    HRESULT GetClientSite(IOleClientSite** site) override;
    HRESULT Close(DWORD saveOption) override;
    HRESULT SetExtent(DWORD aspect, SIZEL* size) override;
    HRESULT GetExtent(DWORD aspect, SIZEL* size) override;
    // IViewObject
    HRESULT Draw(DWORD aspect, LONG index, void* aspectInfo, DVTARGETDEVICE* targetDevice, HDC targetInfo,
                 HDC target, const RECT* bounds, const RECT* metafileBounds, BOOL (*keepGoing)(ULONG_PTR),
                 ULONG_PTR keepGoingArgument) override;
    HRESULT SetAdvise(DWORD aspects, DWORD flags, IAdviseSink* sink) override;
    // IDataObject: no data is offered, but a sink may hear of changes.
    HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) override;
    HRESULT GetDataHere(FORMATETC* format, STGMEDIUM* medium) override;
    HRESULT QueryGetData(FORMATETC* format) override;
    HRESULT GetCanonicalFormatEtc(FORMATETC* in, FORMATETC* out) override;
    HRESULT SetData(FORMATETC* format, STGMEDIUM* medium, BOOL release) override;
    HRESULT EnumFormatEtc(DWORD direction, IEnumFORMATETC** formats) override;
    HRESULT DAdvise(FORMATETC* format, DWORD flags, IAdviseSink* sink, DWORD* connection) override;
    HRESULT DUnadvise(DWORD connection) override;
    HRESULT EnumDAdvise(IEnumSTATDATA** advises) override;
    // IPersistStreamInit
    HRESULT GetClassID(CLSID* clsid) override;
    HRESULT IsDirty() override;
    HRESULT Load(LPSTREAM stream) override;
    HRESULT Save(LPSTREAM stream, BOOL clearDirty) override;
    HRESULT GetSizeMax(ULARGE_INTEGER* size) override;
    HRESULT InitNew() override;

private:
    ~DriveMapCtrl() override;

    struct Range {
        LONG type;
        LONG start;
        LONG size;
    };
    // The map's geometry for one draw.
    struct Layout {
        RECT bounds;
        LONG width;     // cells in a row
        LONG cells;     // rows × width
        double perBlock;  // cells per block
    };
    void PaintRange(HDC dc, const Layout& layout, uint32_t start, uint32_t size, HBRUSH brush) const;
    void FillCells(HDC dc, const Layout& layout, LONG row, LONG x0, LONG x1, HBRUSH brush) const;
    // A property changed: kept for the next save, drawn again, told.
    void PropertyChanged();

    OLE_COLOR backColor_ = 0xC0C0C0;
    LONG driveSize_ = 0x800000;
    LONG firstDataBlock_ = 0;
    LONG firstDirBlock_ = 1024;
    std::vector<Range> ranges_;
    SIZEL extent_{2540, 2540};
    bool dirty_ = false;
    IOleClientSite* site_ = nullptr;
    IAdviseSink* viewSink_ = nullptr;  // told of a new picture
    struct DataAdvise {
        DWORD connection;
        IAdviseSink* sink;
    };
    std::vector<DataAdvise> dataSinks_;  // told of changed data
    DWORD nextConnection_ = 1;
    // Fill data (and unknown types), key data, fill index, key index, file
    // entry, system areas, empty rows, and one kept for the light red.
    HBRUSH brushes_[8] = {};
};

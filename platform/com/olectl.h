// The least of OLE controls: what a container and a control say to each
// other to create, initialise, size and draw the control inside a window
// of the container's, and the notices of a changed picture or changed data
// (no in-place activation, no menus, no events). The
// container's site answers ambient properties through its own IDispatch;
// the control draws itself into any device context with IViewObject::Draw.
#pragma once

#include "objbase.h"
#include "../gdi/gdi.h"

// A colour of automation: 0x00BBGGRR, or 0x800000nn for system colour nn.
using OLE_COLOR = DWORD;
inline COLORREF OleTranslateColorToRgb(OLE_COLOR color)
{
    return (color & 0xFF000000) == 0x80000000 ? GetSysColor(int(color & 0xFF)) : COLORREF(color & 0x00FFFFFF);
}

struct SIZEL {
    LONG cx;
    LONG cy;
};
// HIMETRIC (0.01 mm) to pixels at 96 pixels an inch, and back.
inline LONG HimetricToPixels(LONG himetric) { return LONG((int64_t(himetric) * 96 + 1270) / 2540); }
inline LONG PixelsToHimetric(LONG pixels) { return LONG((int64_t(pixels) * 2540 + 48) / 96); }

struct IOleClientSite : IUnknown {
    virtual HRESULT SaveObject() = 0;
    virtual HRESULT ShowObject() = 0;
    virtual HRESULT RequestNewObjectLayout() = 0;

protected:
    ~IOleClientSite() = default;
};
inline constexpr IID IID_IOleClientSite = {
    0x00000118, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

enum : DWORD { OLECLOSE_SAVEIFDIRTY = 0, OLECLOSE_NOSAVE = 1 };
// The part of an embedded object's interface a control container uses.
struct IOleObject : IUnknown {
    virtual HRESULT SetClientSite(IOleClientSite* site) = 0;
    virtual HRESULT GetClientSite(IOleClientSite** site) = 0;
    virtual HRESULT Close(DWORD saveOption) = 0;
    virtual HRESULT SetExtent(DWORD aspect, SIZEL* size) = 0;
    virtual HRESULT GetExtent(DWORD aspect, SIZEL* size) = 0;

protected:
    ~IOleObject() = default;
};
inline constexpr IID IID_IOleObject = {0x00000112, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Draws the object's aspect into 'target' within 'bounds' (in the
// context's logical units). The unused arguments are kept in their places.
// SetAdvise names the one sink told when the picture changes (null: none),
// which a container uses to draw the object again.
struct IViewObject : IUnknown {
    virtual HRESULT Draw(DWORD aspect, LONG index, void* aspectInfo, DVTARGETDEVICE* targetDevice,
                         HDC targetInfo, HDC target, const RECT* bounds, const RECT* metafileBounds,
                         BOOL (*keepGoing)(ULONG_PTR), ULONG_PTR keepGoingArgument) = 0;
    virtual HRESULT SetAdvise(DWORD aspects, DWORD flags, IAdviseSink* sink) = 0;

protected:
    ~IViewObject() = default;
};
inline constexpr IID IID_IViewObject = {0x0000010D, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Asks the site's ambient property 'id' (VT_EMPTY when the site has no
// ambient dispatch or does not know the property).
inline HRESULT GetAmbientProperty(IOleClientSite* site, DISPID id, VARIANT* value)
{
    VariantInit(value);
    if (!site) return E_FAIL;
    IDispatch* ambient = nullptr;
    HRESULT hr = site->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&ambient));
    if (FAILED(hr)) return hr;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    hr = ambient->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, value, nullptr, nullptr);
    ambient->Release();
    return hr;
}

// The window that hosts one OLE control, and the client site it gives the
// control.
#include "ole_control_site.h"

#include <cctype>
#include <new>
#include <string>
#include <vector>

namespace {

// Starts with one reference, held by the window's Hosted record and returned in DropControl.
// Release deletes the object when the count reaches zero, so it can outlive its window while the
// control still holds references of its own.
class Site final : public IOleClientSite, public IDispatch, public IAdviseSink {
public:
    explicit Site(HWND window) : window_(window) {}

    // IUnknown is answered with the IOleClientSite base, so every request for IUnknown yields the
    // same pointer, as COM identity requires. Each success adds a reference that the caller must
    // release.
    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (!object) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IOleClientSite) {
            *object = static_cast<IOleClientSite*>(this);
        } else if (iid == IID_IDispatch) {
            *object = static_cast<IDispatch*>(this);
        } else if (iid == IID_IAdviseSink) {
            *object = static_cast<IAdviseSink*>(this);
        } else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override
    {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

    HRESULT SaveObject() override { return S_OK; }
    HRESULT ShowObject() override { return S_OK; }
    // The window's size is set by whoever created it. The control is given the client rectangle as
    // bounds at each paint.
    HRESULT RequestNewObjectLayout() override { return E_NOTIMPL; }

    // The ambient properties: only the user mode is known.
    HRESULT GetTypeInfoCount(UINT* count) override
    {
        if (count) *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
    HRESULT Invoke(DISPID member, REFIID, LCID, WORD flags, DISPPARAMS*, VARIANT* result, EXCEPINFO*,
                   UINT*) override
    {
        // Only a property get of the user-mode ambient is answered. Any other member, or a method
        // call, gets DISP_E_MEMBERNOTFOUND, which leaves the control on its own default for that
        // ambient.
        if (member != DISPID_AMBIENT_USERMODE || !(flags & DISPATCH_PROPERTYGET)) return DISP_E_MEMBERNOTFOUND;
        if (!result) return E_POINTER;
        // Frees whatever the caller left in the result before it is overwritten.
        VariantClear(result);
        result->vt = VT_BOOL;
        result->boolVal = VARIANT_TRUE;
        return S_OK;
    }

    // A control whose picture changed is drawn again by the next paint.
    void OnViewChange(DWORD, LONG) override
    {
        // window_ is null after Leave, so a late notification cannot touch a destroyed window.
        // FALSE asks for no background erase.
        if (window_) InvalidateRect(window_, nullptr, FALSE);
    }
    void OnDataChange(FORMATETC*, STGMEDIUM*) override {}
    // Called by DropControl first, because the control may keep references to the site after the
    // window is gone.
    void Leave() { window_ = nullptr; }

private:
    ULONG refs_ = 1;
    HWND window_;
};

// Per-window record kept in GWLP_USERDATA from WM_CREATE to WM_NCDESTROY. Either pointer may be
// null when parsing, allocation or control creation failed.
struct Hosted {
    Site* site = nullptr;
    IUnknown* control = nullptr;
};

Hosted* HostOf(HWND hwnd) { return reinterpret_cast<Hosted*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA)); }

// "{clsid}" and the hex bytes after it; false when the text is malformed.
bool ParseSiteText(const char* text, CLSID* clsid, std::vector<uint8_t>* stream)
{
    if (!text) return false;
    const std::string all(text);
    // The id is everything before the first blank, or the whole text when there is none. For
    // example, "{clsid} 0A 1b" gives the id "{clsid}" and the hex digits "0A1b".
    const std::string id = all.substr(0, all.find(' '));
    if (!GUIDFromStringA(id.c_str(), clsid)) return false;
    std::string hex;
    for (size_t i = id.size(); i < all.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(all[i]);
        // Blanks anywhere after the id are skipped, so "0A 1B" and "0A1B" give the same bytes.
        if (std::isspace(c)) continue;
        if (!std::isxdigit(c)) return false;
        hex += char(c);
    }
    // An odd digit count rejects the whole text.
    if (hex.size() % 2) return false;
    // Each digit pair becomes one byte, so "0A1b" appends 0x0A and 0x1B. The vector is appended
    // to, not cleared.
    for (size_t i = 0; i < hex.size(); i += 2) stream->push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return true;
}

// The client site is set before the stream is loaded, so the control can read ambients while
// loading. Interfaces the control lacks are skipped. Returns the control with one reference, or
// null when it cannot be created.
IUnknown* MakeControl(const CLSID& clsid, const std::vector<uint8_t>& bytes, Site* site)
{
    IUnknown* control = nullptr;
    if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                reinterpret_cast<void**>(&control))))
        return nullptr;
    IOleObject* ole = nullptr;
    if (SUCCEEDED(control->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&ole)))) {
        ole->SetClientSite(site);
        ole->Release();
    }
    // The site hears when the control's picture changes.
    IViewObject* view = nullptr;
    if (SUCCEEDED(control->QueryInterface(IID_IViewObject, reinterpret_cast<void**>(&view)))) {
        view->SetAdvise(DVASPECT_CONTENT, 0, site);
        view->Release();
    }
    IPersistStreamInit* persist = nullptr;
    if (SUCCEEDED(control->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(&persist)))) {
        IStream* stream = nullptr;
        HRESULT loaded = E_FAIL;
        // With no bytes no stream is made; loaded stays E_FAIL, so the control is started new by
        // InitNew.
        if (!bytes.empty() && SUCCEEDED(CreateStreamOnHGlobal(nullptr, TRUE, &stream))) {
            stream->Write(bytes.data(), ULONG(bytes.size()), nullptr);
            LARGE_INTEGER start{};
            // Write leaves the position at the end, and Load reads from the current position, so
            // the stream is rewound first.
            stream->Seek(start, STREAM_SEEK_SET, nullptr);
            loaded = persist->Load(stream);
            // The stream was created to free its memory on release, so this frees the copied
            // bytes.
            stream->Release();
        }
        if (FAILED(loaded)) persist->InitNew();
        persist->Release();
    }
    return control;
}

// Undoes MakeControl in reverse order. The site is detached from the window first and released
// last, so it outlives every call that might reach it.
void DropControl(Hosted* hosted)
{
    if (hosted->site) hosted->site->Leave();
    if (hosted->control) {
        IViewObject* view = nullptr;
        if (SUCCEEDED(hosted->control->QueryInterface(IID_IViewObject, reinterpret_cast<void**>(&view)))) {
            view->SetAdvise(DVASPECT_CONTENT, 0, nullptr);
            view->Release();
        }
        IOleObject* ole = nullptr;
        if (SUCCEEDED(hosted->control->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&ole)))) {
            ole->Close(OLECLOSE_NOSAVE);
            ole->SetClientSite(nullptr);
            ole->Release();
        }
        hosted->control->Release();
        hosted->control = nullptr;
    }
    if (hosted->site) hosted->site->Release();
    hosted->site = nullptr;
}

LRESULT CALLBACK SiteProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg) {
    case WM_CREATE: {
        auto* hosted = new (std::nothrow) Hosted;
        // Returning -1 from WM_CREATE makes window creation fail.
        if (!hosted) return -1;
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(hosted));
        const auto* create = reinterpret_cast<const CREATESTRUCTA*>(lParam);
        CLSID clsid{};
        std::vector<uint8_t> bytes;
        // Malformed text still returns 0. The window exists but is empty, and GetOleControl then
        // returns E_FAIL.
        if (!ParseSiteText(create->lpszName, &clsid, &bytes)) return 0;
        hosted->site = new (std::nothrow) Site(hwnd);
        if (hosted->site) hosted->control = MakeControl(clsid, bytes, hosted->site);
        return 0;
    }
    case WM_ERASEBKGND:
        // The control fills its whole bounds.
        return HostOf(hwnd) && HostOf(hwnd)->control ? 1 : DefWindowProcA(hwnd, msg, wParam, lParam);
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        Hosted* hosted = HostOf(hwnd);
        IViewObject* view = nullptr;
        if (hosted && hosted->control &&
            SUCCEEDED(hosted->control->QueryInterface(IID_IViewObject, reinterpret_cast<void**>(&view)))) {
            RECT bounds;
            GetClientRect(hwnd, &bounds);
            // lindex -1 draws the whole object, with the client rectangle as bounds.
            view->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, dc, &bounds, nullptr, nullptr, 0);
            view->Release();
        }
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_NCDESTROY: {
        Hosted* hosted = HostOf(hwnd);
        // The slot is cleared before teardown, so a message arriving during DropControl finds no
        // Hosted record.
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, 0);
        if (hosted) {
            DropControl(hosted);
            delete hosted;
        }
        break;
    }
    default: break;
    }
    return DefWindowProcA(hwnd, msg, wParam, lParam);
}

}  // namespace

BOOL RegisterOleControlSite()
{
    WNDCLASSA existing;
    // Registering an existing class fails, so a class that is already present counts as success.
    // CS_GLOBALCLASS lets windows created with any module's instance use the class.
    if (GetClassInfoA(nullptr, kOleControlSiteClass, &existing)) return TRUE;
    WNDCLASSA wc{};
    wc.style = CS_GLOBALCLASS;
    wc.lpfnWndProc = SiteProc;
    wc.lpszClassName = kOleControlSiteClass;
    return RegisterClassA(&wc) != 0;
}

HRESULT GetOleControl(HWND site, REFIID iid, void** object)
{
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!IsWindow(site)) return E_INVALIDARG;
    char cls[32] = {};
    GetClassNameA(site, cls, sizeof cls);
    // The class check makes sure GWLP_USERDATA holds a Hosted record, since windows of other
    // classes use that slot for their own data. Names of 32 characters or more are cut short and
    // fail the comparison.
    if (std::string(cls) != kOleControlSiteClass) return E_INVALIDARG;
    Hosted* hosted = HostOf(site);
    if (!hosted || !hosted->control) return E_FAIL;
    return hosted->control->QueryInterface(iid, object);
}

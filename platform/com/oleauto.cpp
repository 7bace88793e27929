// Automation strings (BSTR) and variants.
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "objbase.h"

namespace {

size_t Length(LPCOLESTR text)
{
    size_t n = 0;
    while (text[n]) ++n;
    return n;
}

}  // namespace

// Accepts at most 0x3FFFFFF0 characters, so the byte length fits its 32-bit word and the largest
// request, 4 + (0x3FFFFFF0 + 1) * 2 = 0x7FFFFFE6 bytes, stays within what the task allocator
// takes. For 5 characters this allocates 16 bytes and stores 10 as the length. A null 'text' gives
// 'chars' zero characters; the terminator is always added.
BSTR SysAllocStringLen(LPCOLESTR text, UINT chars)
{
    if (chars > 0x3FFFFFF0) return nullptr;
    // The byte length word, the characters, the terminator.
    auto* head = static_cast<uint32_t*>(CoTaskMemAlloc(4 + (size_t(chars) + 1) * sizeof(OLECHAR)));
    if (!head) return nullptr;
    *head = chars * sizeof(OLECHAR);
    auto* data = reinterpret_cast<OLECHAR*>(head + 1);
    if (text)
        std::memcpy(data, text, chars * sizeof(OLECHAR));
    else
        std::memset(data, 0, chars * sizeof(OLECHAR));
    data[chars] = 0;
    return data;
}

// Length needs a non-null pointer, so null is checked here and gives the null BSTR, which counts
// as the empty string.
BSTR SysAllocString(LPCOLESTR text) { return text ? SysAllocStringLen(text, UINT(Length(text))) : nullptr; }

void SysFreeString(BSTR text)
{
    // The block handed out starts at the length word, one word before the text, so that address is
    // what goes back to the allocator.
    if (text) CoTaskMemFree(reinterpret_cast<uint32_t*>(text) - 1);
}

// The stored word counts bytes, so it is halved: a stored 10 gives 5 characters.
UINT SysStringLen(BSTR text) { return text ? reinterpret_cast<uint32_t*>(text)[-1] / sizeof(OLECHAR) : 0; }

void VariantInit(VARIANT* value)
{
    if (!value) return;
    std::memset(value, 0, sizeof *value);
    value->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* value)
{
    if (!value) return E_INVALIDARG;
    // VT_BSTR is the only type whose payload is freed here.
    if (value->vt == VT_BSTR) SysFreeString(value->bstrVal);
    VariantInit(value);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* to, const VARIANT* from)
{
    if (!to || !from) return E_INVALIDARG;
    if (to == from) return S_OK;
    // The copy is completed before 'to' is cleared, so a failed allocation leaves 'to' as it was.
    VARIANT copy = *from;
    if (from->vt == VT_BSTR && from->bstrVal) {
        copy.bstrVal = SysAllocStringLen(from->bstrVal, SysStringLen(from->bstrVal));
        if (!copy.bstrVal) return E_OUTOFMEMORY;
    }
    VariantClear(to);
    *to = copy;
    return S_OK;
}

namespace {

bool AsLong(const VARIANT& v, LONG* out)
{
    switch (v.vt) {
    case VT_I4: *out = v.lVal; return true;
    case VT_UI4: *out = LONG(v.ulVal); return true;
    case VT_I2: *out = v.iVal; return true;
    case VT_BOOL: *out = v.boolVal; return true;
    case VT_BSTR: {
        // Decimal digits with an optional sign, nothing else.
        const UINT n = SysStringLen(v.bstrVal);
        // Eleven characters is the most a 32-bit decimal needs ("-2147483648"); the buffer holds
        // them and the terminator.
        if (n == 0 || n > 11) return false;
        char text[12] = {};
        for (UINT i = 0; i < n; ++i) {
            const OLECHAR c = v.bstrVal[i];
            if (c > 0x7F) return false;
            text[i] = char(c);
        }
        char* end = nullptr;
        const long long value = std::strtoll(text, &end, 10);
        // The whole text must be consumed ("12a" fails) and fit in 32 bits ("4294967296" fails);
        // the first-character test rejects leading blanks, which strtoll would otherwise skip.
        if (*end || value < INT32_MIN || value > INT32_MAX || !(text[0] == '-' || text[0] == '+' || (text[0] >= '0' && text[0] <= '9')))
            return false;
        *out = LONG(value);
        return true;
    }
    default: return false;
    }
}

}  // namespace

HRESULT VariantChangeType(VARIANT* to, const VARIANT* from, WORD, VARTYPE type)
{
    if (!to || !from) return E_INVALIDARG;
    LONG number = 0;
    if (type == VT_I4) {
        // The number is read before 'to' is cleared, so 'to' and 'from' may be the same variant.
        if (!AsLong(*from, &number)) return DISP_E_TYPEMISMATCH;
        VariantClear(to);
        to->vt = VT_I4;
        to->lVal = number;
        return S_OK;
    }
    if (type == VT_BSTR) {
        if (from->vt == VT_BSTR) return VariantCopy(to, from);
        if (from->vt == VT_BSTR || !AsLong(*from, &number)) return DISP_E_TYPEMISMATCH;
        char text[16];
        // At most 11 characters plus the terminator fit in 16; the loop below copies the
        // terminator too (i <= n), widening each ASCII byte.
        const int n = std::snprintf(text, sizeof text, "%ld", static_cast<long>(number));
        OLECHAR wide[16];
        for (int i = 0; i <= n; ++i) wide[i] = OLECHAR(text[i]);
        BSTR made = SysAllocString(wide);
        if (!made) return E_OUTOFMEMORY;
        VariantClear(to);
        to->vt = VT_BSTR;
        to->bstrVal = made;
        return S_OK;
    }
    return DISP_E_TYPEMISMATCH;
}

HRESULT InvokeWithLongs(IDispatch* object, DISPID member, WORD flags, const LONG* args, UINT count)
{
    if (!object || (count && !args) || count > 16) return E_INVALIDARG;
    VARIANT values[16];
    for (UINT i = 0; i < count; ++i) {
        VariantInit(&values[i]);
        values[i].vt = VT_I4;
        // Automation wants the last argument first: args {1, 2, 3} become values[0] = 3, values[1]
        // = 2, values[2] = 1.
        values[i].lVal = args[count - 1 - i];
    }
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS params{count ? values : nullptr, nullptr, count, 0};
    // A property put must name its value argument with DISPID_PROPERTYPUT as the one named
    // argument.
    if (flags & DISPATCH_PROPERTYPUT) {
        params.rgdispidNamedArgs = &put;
        params.cNamedArgs = 1;
    }
    VARIANT result;
    VariantInit(&result);
    const HRESULT hr = object->Invoke(member, IID_NULL, 0, flags, &params, &result, nullptr, nullptr);
    // Clearing frees any BSTR the member returned, so callers see only the HRESULT.
    VariantClear(&result);
    return hr;
}

// Automation strings (BSTR) and variants.
#include <cstdlib>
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

BSTR SysAllocString(LPCOLESTR text) { return text ? SysAllocStringLen(text, UINT(Length(text))) : nullptr; }

void SysFreeString(BSTR text)
{
    if (text) CoTaskMemFree(reinterpret_cast<uint32_t*>(text) - 1);
}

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
    if (value->vt == VT_BSTR) SysFreeString(value->bstrVal);
    VariantInit(value);
    return S_OK;
}

// The least of COM the system's libraries use: per-thread initialisation,
// in-process classes found through the machine's registry
// (HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32, its default value naming
// the library), class factories, and IUnknown's reference rules: every
// interface handed out carries one reference its receiver releases.
#pragma once

#include <cstdint>
#include <cstring>
#include <cstdio>

#include "../win32/win32.h"

using HRESULT = int32_t;
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
enum : HRESULT {
    S_OK = 0,
    S_FALSE = 1,
    E_NOTIMPL = HRESULT(0x80004001),
    E_NOINTERFACE = HRESULT(0x80004002),
    E_POINTER = HRESULT(0x80004003),
    E_FAIL = HRESULT(0x80004005),
    E_OUTOFMEMORY = HRESULT(0x8007000E),
    E_INVALIDARG = HRESULT(0x80070057),
    CLASS_E_NOAGGREGATION = HRESULT(0x80040110),
    CLASS_E_CLASSNOTAVAILABLE = HRESULT(0x80040111),
    REGDB_E_CLASSNOTREG = HRESULT(0x80040154),
    CO_E_NOTINITIALIZED = HRESULT(0x800401F0),
    CO_E_DLLNOTFOUND = HRESULT(0x800401F8),
    CO_E_ERRORINDLL = HRESULT(0x800401F9),
};

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
inline bool IsEqualGUID(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
inline bool operator==(const GUID& a, const GUID& b) { return IsEqualGUID(a, b); }

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with the terminator: 39 characters.
int StringFromGUID2A(const GUID& guid, char* text, int chars);

struct IUnknown {
    virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};
using LPUNKNOWN = IUnknown*;
inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct IClassFactory : IUnknown {
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;

protected:
    ~IClassFactory() = default;
};
inline constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

enum : DWORD {
    CLSCTX_INPROC_SERVER = 0x1,
    CLSCTX_INPROC_HANDLER = 0x2,
    CLSCTX_LOCAL_SERVER = 0x4,
    CLSCTX_REMOTE_SERVER = 0x10,
    CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
};

// Counted per thread: each successful call (S_OK the first time, S_FALSE
// after) is matched by one CoUninitialize.
HRESULT CoInitialize(LPVOID reserved);
void CoUninitialize();
// Only in-process classes exist here: the class's library is loaded (and
// kept until CoFreeUnusedLibraries finds it idle), its DllGetClassObject gives the factory,
// and the factory makes the object.
HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, LPVOID* object);
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID reserved, REFIID iid, LPVOID* object);

// Unloads the servers whose DllCanUnloadNow says they hold no object.
void CoFreeUnusedLibraries();

// What a server's library exports.
using PDLL_GET_CLASS_OBJECT = HRESULT (*)(REFCLSID clsid, REFIID iid, LPVOID* object);

enum : HRESULT {
    E_UNEXPECTED = HRESULT(0x8000FFFF),
    E_ACCESSDENIED = HRESULT(0x80070005),
    DV_E_FORMATETC = HRESULT(0x80040064),
    DV_E_TYMED = HRESULT(0x80040069),
    DV_E_DVASPECT = HRESULT(0x8004006B),
    OLE_E_NOCONNECTION = HRESULT(0x80040004),
    SELFREG_E_CLASS = HRESULT(0x80040201),
};
inline HRESULT HRESULT_FROM_WIN32(DWORD error)
{
    return error == 0 ? S_OK : HRESULT((error & 0xFFFF) | 0x80070000);
}

// ---- Text of COM interfaces: UTF-16 ----
using OLECHAR = char16_t;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;

// ---- The task allocator (IMalloc): blocks handed across interfaces, freed
// by whoever receives them ----
struct IMalloc : IUnknown {
    virtual void* Alloc(SIZE_T bytes) = 0;
    virtual void* Realloc(void* block, SIZE_T bytes) = 0;
    virtual void Free(void* block) = 0;
    virtual SIZE_T GetSize(void* block) = 0;
    virtual int DidAlloc(void* block) = 0;
    virtual void HeapMinimize() = 0;

protected:
    ~IMalloc() = default;
};
using LPMALLOC = IMalloc*;
inline constexpr IID IID_IMalloc = {0x00000002, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// The process's one allocator; each call hands out a reference.
HRESULT CoGetMalloc(DWORD context, LPMALLOC* malloc);
void* CoTaskMemAlloc(SIZE_T bytes);
void* CoTaskMemRealloc(void* block, SIZE_T bytes);
void CoTaskMemFree(void* block);


// ---- Automation strings and variants ----
// A BSTR points at UTF-16 text preceded by its byte length and followed by
// a terminator; null is the empty string.
using BSTR = OLECHAR*;
BSTR SysAllocString(LPCOLESTR text);
BSTR SysAllocStringLen(LPCOLESTR text, UINT chars);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);

using VARTYPE = uint16_t;
enum : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_BSTR = 8,
    VT_BOOL = 11,
    VT_UI4 = 19,
    VT_LPSTR = 30,
    VT_LPWSTR = 31,
};
// The variants this system hands around: a tagged value of 16 bytes.
struct VARIANT {
    VARTYPE vt;
    uint16_t wReserved1, wReserved2, wReserved3;
    union {
        LONG lVal;
        ULONG ulVal;
        int16_t iVal;
        int16_t boolVal;
        BSTR bstrVal;
        char* pszVal;
        uint64_t reserved;  // the union's full width
    };
};
static_assert(sizeof(VARIANT) == 16);
using VARIANTARG = VARIANT;
void VariantInit(VARIANT* value);
// Frees what the variant owns (a BSTR) and makes it empty.
HRESULT VariantClear(VARIANT* value);

// ---- Registration of in-process servers by registry script ----
// A script names keys under HKCR or HKLM in nested braces:
//   HKCR { NoRemove CLSID { ForceRemove {id} = s 'Text' {
//       InprocServer32 = s '%MODULE%' { val ThreadingModel = s 'Apartment' } } } }
// "key = s 'text'" sets a key's default value, "val name = s 'text'" (or
// "d 'number'") a named value; %MODULE% is the server's path. Registering
// writes every key and value; unregistering deletes the values named by
// "val" and every key not marked NoRemove, with all beneath it (ForceRemove
// keys are also deleted before registering). A malformed script writes
// nothing and gives E_INVALIDARG.
HRESULT RunRegistryScript(const char* script, const char* modulePath, BOOL registering);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (either case) to a GUID; FALSE
// for any other text.
BOOL GUIDFromStringA(LPCSTR text, GUID* guid);

// ---- Data objects: data offered in formats, carried by storage mediums ----
enum : DWORD { DVASPECT_CONTENT = 1, DVASPECT_THUMBNAIL = 2, DVASPECT_ICON = 4 };
enum : DWORD { TYMED_NULL = 0, TYMED_HGLOBAL = 1, TYMED_FILE = 2, TYMED_ISTREAM = 4 };
struct DVTARGETDEVICE;
struct FORMATETC {
    CLIPFORMAT cfFormat;
    DVTARGETDEVICE* ptd;
    DWORD dwAspect;
    LONG lindex;  // -1: all of the data
    DWORD tymed;
};
static_assert(sizeof(FORMATETC) == 20);
struct STGMEDIUM {
    DWORD tymed;
    union {
        HGLOBAL hGlobal;
        LPOLESTR lpszFileName;
    };
    IUnknown* pUnkForRelease;  // null: the receiver frees the medium
};
static_assert(sizeof(STGMEDIUM) == 12);
// Frees what the medium holds (or releases pUnkForRelease instead).
void ReleaseStgMedium(STGMEDIUM* medium);

struct IEnumFORMATETC;
struct IEnumSTATDATA;
// What an object tells those who asked to hear of it: its data changed (the
// medium is empty for an advise made without data), or its picture did.
struct IAdviseSink : IUnknown {
    virtual void OnDataChange(FORMATETC* format, STGMEDIUM* medium) = 0;
    virtual void OnViewChange(DWORD aspect, LONG index) = 0;

protected:
    ~IAdviseSink() = default;
};
inline constexpr IID IID_IAdviseSink = {0x0000010F, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
struct IDataObject : IUnknown {
    virtual HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) = 0;
    virtual HRESULT GetDataHere(FORMATETC* format, STGMEDIUM* medium) = 0;
    virtual HRESULT QueryGetData(FORMATETC* format) = 0;
    virtual HRESULT GetCanonicalFormatEtc(FORMATETC* in, FORMATETC* out) = 0;
    virtual HRESULT SetData(FORMATETC* format, STGMEDIUM* medium, BOOL release) = 0;
    virtual HRESULT EnumFormatEtc(DWORD direction, IEnumFORMATETC** formats) = 0;
    virtual HRESULT DAdvise(FORMATETC* format, DWORD flags, IAdviseSink* sink, DWORD* connection) = 0;
    virtual HRESULT DUnadvise(DWORD connection) = 0;
    virtual HRESULT EnumDAdvise(IEnumSTATDATA** advises) = 0;

protected:
    ~IDataObject() = default;
};
using LPDATAOBJECT = IDataObject*;
inline constexpr IID IID_IDataObject = {0x0000010E, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// ---- Objects kept in files ----
struct IPersist : IUnknown {
    virtual HRESULT GetClassID(CLSID* clsid) = 0;

protected:
    ~IPersist() = default;
};
struct IPersistFile : IPersist {
    virtual HRESULT IsDirty() = 0;
    virtual HRESULT Load(LPCOLESTR fileName, DWORD mode) = 0;
    virtual HRESULT Save(LPCOLESTR fileName, BOOL remember) = 0;
    virtual HRESULT SaveCompleted(LPCOLESTR fileName) = 0;
    virtual HRESULT GetCurFile(LPOLESTR* fileName) = 0;

protected:
    ~IPersistFile() = default;
};
inline constexpr IID IID_IPersist = {0x0000010C, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IPersistFile = {0x0000010B, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
enum : DWORD { STGM_READ = 0 };

// ---- Automation: late-bound calls through IDispatch ----
using DISPID = LONG;
using LCID = DWORD;
enum : DISPID {
    DISPID_UNKNOWN = -1,
    DISPID_PROPERTYPUT = -3,
    DISPID_BACKCOLOR = -501,
    DISPID_AMBIENT_DISPLAYNAME = -702,
    DISPID_AMBIENT_USERMODE = -709,
};
enum : WORD {
    DISPATCH_METHOD = 0x1,
    DISPATCH_PROPERTYGET = 0x2,
    DISPATCH_PROPERTYPUT = 0x4,
};
enum : HRESULT {
    DISP_E_UNKNOWNINTERFACE = HRESULT(0x80020001),
    DISP_E_MEMBERNOTFOUND = HRESULT(0x80020003),
    DISP_E_PARAMNOTFOUND = HRESULT(0x80020004),
    DISP_E_TYPEMISMATCH = HRESULT(0x80020005),
    DISP_E_UNKNOWNNAME = HRESULT(0x80020006),
    DISP_E_BADPARAMCOUNT = HRESULT(0x8002000E),
};
// Arguments in reverse order: rgvarg[0] is the last one.
struct DISPPARAMS {
    VARIANTARG* rgvarg;
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};
struct EXCEPINFO;
struct ITypeInfo;
struct IDispatch : IUnknown {
    virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
    virtual HRESULT GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) = 0;
    virtual HRESULT GetIDsOfNames(REFIID reserved, LPOLESTR* names, UINT count, LCID locale, DISPID* ids) = 0;
    virtual HRESULT Invoke(DISPID member, REFIID reserved, LCID locale, WORD flags, DISPPARAMS* params,
                           VARIANT* result, EXCEPINFO* exception, UINT* argumentError) = 0;

protected:
    ~IDispatch() = default;
};
inline constexpr IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr int16_t VARIANT_TRUE = -1;
inline constexpr int16_t VARIANT_FALSE = 0;
// Makes 'to' a copy of 'from' (a BSTR is copied); 'to' is cleared first.
HRESULT VariantCopy(VARIANT* to, const VARIANT* from);
// Converts in place or into 'to' to VT_I4 (from VT_I2, VT_UI4, VT_BOOL or
// a BSTR holding a decimal number) or to VT_BSTR (from the integer types);
// DISP_E_TYPEMISMATCH for anything else.
HRESULT VariantChangeType(VARIANT* to, const VARIANT* from, WORD flags, VARTYPE type);
// Calls 'member' with 32-bit integer arguments given in their natural
// order; 'flags' as Invoke takes them. The result, if any, is cleared.
HRESULT InvokeWithLongs(IDispatch* object, DISPID member, WORD flags, const LONG* args, UINT count);

// ---- Streams: bytes read and written at a seek position ----
enum : DWORD { STREAM_SEEK_SET = 0, STREAM_SEEK_CUR = 1, STREAM_SEEK_END = 2 };
struct IStream : IUnknown {
    virtual HRESULT Read(void* data, ULONG bytes, ULONG* read) = 0;
    virtual HRESULT Write(const void* data, ULONG bytes, ULONG* written) = 0;
    virtual HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) = 0;
    virtual HRESULT SetSize(ULARGE_INTEGER size) = 0;

protected:
    ~IStream() = default;
};
using LPSTREAM = IStream*;
inline constexpr IID IID_IStream = {0x0000000C, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// A stream over memory: a copy of the block's bytes when one is given
// (its size the stream's), else empty; the block is freed with the stream
// when 'deleteOnRelease'.
HRESULT CreateStreamOnHGlobal(HGLOBAL block, BOOL deleteOnRelease, LPSTREAM* stream);

// An object keeping its state in a stream.
struct IPersistStreamInit : IPersist {
    virtual HRESULT IsDirty() = 0;
    virtual HRESULT Load(LPSTREAM stream) = 0;
    virtual HRESULT Save(LPSTREAM stream, BOOL clearDirty) = 0;
    virtual HRESULT GetSizeMax(ULARGE_INTEGER* size) = 0;
    virtual HRESULT InitNew() = 0;

protected:
    ~IPersistStreamInit() = default;
};
inline constexpr IID IID_IPersistStreamInit = {
    0x7FD52380, 0x4E07, 0x101B, {0xAE, 0x2D, 0x08, 0x00, 0x2B, 0x2E, 0xC7, 0x13}};

// COM's apartment count, the class lookup through the registry and the
// loading of in-process servers.

#include "objbase.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Per-thread count of CoInitialize calls not yet matched by CoUninitialize; CoGetClassObject
// refuses with CO_E_NOTINITIALIZED while it is zero on the calling thread.
thread_local int initialised = 0;

// One loaded library per registry path, so later lookups reuse its DllGetClassObject without
// loading it again.
struct LoadedServer {
    std::string path;
    HMODULE module;
    PDLL_GET_CLASS_OBJECT getClassObject;
};

std::mutex serversLock;
std::vector<LoadedServer>& Servers()
{
    // Allocated once and never deleted, so the list stays valid even during static destruction.
    static auto* servers = new std::vector<LoadedServer>;
    return *servers;
}

// The library named by the class's InprocServer32 key, or empty.
std::string ServerPath(REFCLSID clsid)
{
    char id[40];
    StringFromGUID2A(clsid, id, sizeof id);
    const std::string key = std::string("CLSID\\") + id + "\\InprocServer32";
    HKEY hkey = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &hkey) != ERROR_SUCCESS) return {};
    char path[MAX_PATH] = {};
    // One byte short of the buffer, so the zeroed last byte still ends the string if the stored
    // value lacks a terminator.
    DWORD size = sizeof path - 1, type = 0;
    const LSTATUS read = RegQueryValueExA(hkey, "", nullptr, &type, reinterpret_cast<BYTE*>(path), &size);
    RegCloseKey(hkey);
    // Only string values count, and an expandable string is returned without expanding it.
    if (read != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
    return path;
}

}  // namespace

int StringFromGUID2A(const GUID& g, char* text, int chars)
{
    // Needs 38 characters plus the terminator; the return value of 39 includes that terminator.
    if (chars < 39) return 0;
    std::snprintf(text, size_t(chars), "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                  g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return 39;
}

// The first call returns S_OK and later ones S_FALSE; two calls raise the count to 2, so two
// CoUninitialize calls are needed to reach zero.
HRESULT CoInitialize(LPVOID) { return initialised++ == 0 ? S_OK : S_FALSE; }

void CoUninitialize()
{
    // Extra calls are ignored, so the count never goes below zero.
    if (initialised > 0) --initialised;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID, REFIID iid, LPVOID* object)
{
    if (!object) return E_POINTER;
    *object = nullptr;
    if (initialised == 0) return CO_E_NOTINITIALIZED;
    // Only in-process servers are supported; any other context is reported as unregistered.
    if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
    const std::string path = ServerPath(clsid);
    if (path.empty()) return REGDB_E_CLASSNOTREG;
    PDLL_GET_CLASS_OBJECT entry = nullptr;
    {
        std::lock_guard<std::mutex> hold(serversLock);
        // Matched by path, so classes that name the same library share one load.
        for (const LoadedServer& s : Servers())
            if (s.path == path) entry = s.getClassObject;
        if (!entry) {
            HMODULE module = LoadLibraryA(path.c_str());
            // Nothing is cached on failure, so the next call tries to load the library again.
            if (!module) return CO_E_DLLNOTFOUND;
            entry = reinterpret_cast<PDLL_GET_CLASS_OBJECT>(
                reinterpret_cast<void (*)()>(GetProcAddress(module, "DllGetClassObject")));
            if (!entry) {
                FreeLibrary(module);
                return CO_E_ERRORINDLL;
            }
            Servers().push_back({path, module, entry});
        }
    }
    // Called after the lock is released, so the server's factory code runs without serversLock
    // held.
    return entry(clsid, iid, object);
}

void CoFreeUnusedLibraries()
{
    std::vector<HMODULE> unused;
    {
        std::lock_guard<std::mutex> hold(serversLock);
        auto& servers = Servers();
        for (auto it = servers.begin(); it != servers.end();) {
            auto canUnload = reinterpret_cast<HRESULT (*)()>(
                reinterpret_cast<void (*)()>(GetProcAddress(it->module, "DllCanUnloadNow")));
            // Only S_OK unloads; a missing export or any other answer keeps the library listed.
            if (canUnload && canUnload() == S_OK) {
                unused.push_back(it->module);
                it = servers.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Freed outside the lock: a library's detach may create objects.
    for (HMODULE module : unused) FreeLibrary(module);
}

HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, LPVOID* object)
{
    if (!object) return E_POINTER;
    *object = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    // The factory is released whether or not creation succeeded; hr carries CreateInstance's
    // result.
    hr = factory->CreateInstance(outer, iid, object);
    factory->Release();
    return hr;
}

BOOL GUIDFromStringA(LPCSTR text, GUID* guid)
{
    // 38 characters: braces around 8-4-4-4-12 hex digits, with dashes at 9, 14, 19 and 24.
    if (!text || !guid || std::strlen(text) != 38 || text[0] != '{' || text[37] != '}') return FALSE;
    // Hex digits everywhere but the four dashes.
    for (int i = 1; i < 37; ++i) {
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return FALSE;
    }
    auto hex = [text](int at, int digits) {
        unsigned long value = 0;
        for (int i = 0; i < digits; ++i) {
            const char c = char(std::tolower(static_cast<unsigned char>(text[at + i])));
            // Digits accumulate big-endian, so "1A" gives 1*16+10 = 26.
            value = value * 16 + unsigned(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        return value;
    };
    guid->Data1 = uint32_t(hex(1, 8));
    guid->Data2 = uint16_t(hex(10, 4));
    guid->Data3 = uint16_t(hex(15, 4));
    guid->Data4[0] = uint8_t(hex(20, 2));
    guid->Data4[1] = uint8_t(hex(22, 2));
    // The last six bytes come from the 12 digits at 25..36, two per byte.
    for (int i = 0; i < 6; ++i) guid->Data4[2 + i] = uint8_t(hex(25 + 2 * i, 2));
    return TRUE;
}

// A shell extension's server as the shell reaches it: its library loaded
// by name, registered through its own entry point, and its objects made
// by class identifier through the machine's registry.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/com/objbase.h"
#include "platform/win32/win32.h"

namespace shelltest {

using EntryPoint = HRESULT (*)();

// Runs DllRegisterServer (or DllUnregisterServer) of the named library.
inline HRESULT RunServerEntry(const char* library, const char* entry)
{
    ::setenv("ZAR_DLL_PATH", SHELL_SERVER_DIR, 1);
    HMODULE module = LoadLibraryA(library);
    if (!module) return E_FAIL;
    auto call = reinterpret_cast<EntryPoint>(reinterpret_cast<void (*)()>(GetProcAddress(module, entry)));
    const HRESULT hr = call ? call() : E_FAIL;
    FreeLibrary(module);
    return hr;
}

// The text of a key's value ("" the default), or "<absent>".
inline std::string RegistryText(HKEY root, const std::string& key, const char* value = "")
{
    HKEY h = nullptr;
    if (RegOpenKeyExA(root, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return "<absent>";
    char text[512] = {};
    DWORD size = sizeof text - 1, type = 0;
    const LSTATUS e = RegQueryValueExA(h, value, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(h);
    return e == ERROR_SUCCESS && type == REG_SZ ? std::string(text) : "<absent>";
}

inline bool KeyExists(HKEY root, const std::string& key)
{
    HKEY h = nullptr;
    if (RegOpenKeyExA(root, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
    RegCloseKey(h);
    return true;
}

}  // namespace shelltest

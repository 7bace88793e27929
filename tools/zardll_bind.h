// ZarDll's exports bound by name at run time, as a program of the machine
// that loads the library finds them: the demo's processes and the tests that
// load the built library. Each call is a member typed as the public header
// declares the export, so a call through it is checked as a direct call is.
//
//   #define MY_CALLS(X) X(DcOpenEx) X(DcClose)     (Zar<name> each)
//   struct MyCalls {
//       ZARDLL_CALLS(MY_CALLS)
//   };
//   MyCalls zar;
//   if (zar.Load("ZarDll.dll")) zar.DcOpenEx(0, &board);
#pragma once

#include <string>

#include "include/zardll.h"
#include "include/zarply.h"
#include "platform/win32/win32.h"

namespace zardllbind {

// The export 'name' of 'module' into 'call'; false when it is missing.
template <class F>
bool Bind(HMODULE module, F& call, const char* name)
{
    // Through void (*)(), the cast a function pointer of any type takes.
    call = reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
    return call != nullptr;
}

}  // namespace zardllbind

#define ZARDLL_CALL_MEMBER(name) decltype(&::Zar##name) name = nullptr;
#define ZARDLL_CALL_BIND(name)                          \
    if (!zardllbind::Bind(module, name, "Zar" #name)) { \
        if (missing) *missing = "Zar" #name;            \
        return false;                                   \
    }

// The members of a struct of calls: one per name of 'List', the module they
// came from, and Load (by name or path), Bind (from a module already loaded)
// and Unload. Load and Bind answer false, naming in 'missing' (when given)
// the library or the first export that is not there.
// clang-format off
#define ZARDLL_CALLS(List)                                         \
    List(ZARDLL_CALL_MEMBER)                                       \
    HMODULE module = nullptr;                                      \
    bool Bind(HMODULE from, std::string* missing = nullptr)        \
    {                                                              \
        module = from;                                             \
        List(ZARDLL_CALL_BIND)                                     \
        return true;                                               \
    }                                                              \
    bool Load(const char* library, std::string* missing = nullptr) \
    {                                                              \
        HMODULE loaded = LoadLibraryA(library);                    \
        if (!loaded) {                                             \
            if (missing) *missing = library;                       \
            return false;                                          \
        }                                                          \
        return Bind(loaded, missing);                              \
    }                                                              \
    void Unload()                                                  \
    {                                                              \
        if (module) FreeLibrary(module);                           \
        module = nullptr;                                          \
    }
// clang-format on

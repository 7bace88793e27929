// What every in-process server of the shell extensions shares: the count
// of live objects and server locks that DllCanUnloadNow answers from, a
// class factory for one class, and the reference counting of an object.
#pragma once

#include <atomic>
#include <new>
#include <string>

#include "platform/com/objbase.h"

namespace kivshell {

// The module's count of live objects, pages and locks. A plain UINT, as a
// property page's parent reference counts into it.
struct ModuleCount {
    UINT value = 0;
    void Add() { __atomic_add_fetch(&value, 1, __ATOMIC_SEQ_CST); }
    void Drop() { __atomic_sub_fetch(&value, 1, __ATOMIC_SEQ_CST); }
    bool Idle() const { return __atomic_load_n(&value, __ATOMIC_SEQ_CST) == 0; }
};

// Reference counting for an object of the module; T's destructor runs at
// the last Release.
template <typename Base>
class RefCounted : public Base {
public:
    explicit RefCounted(ModuleCount& module) : module_(module) { module_.Add(); }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override
    {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

protected:
    virtual ~RefCounted() { module_.Drop(); }
    ModuleCount& module_;

private:
    std::atomic<ULONG> refs_{1};
};

// The factory of class T (constructed from the module count), which hands
// out the interface asked for.
template <typename T>
class ClassFactory final : public RefCounted<IClassFactory> {
public:
    explicit ClassFactory(ModuleCount& module) : RefCounted<IClassFactory>(module) {}
    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (!object) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IClassFactory) {
            *object = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override
    {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        T* made = new (std::nothrow) T(module_);
        if (!made) return E_OUTOFMEMORY;
        const HRESULT hr = made->QueryInterface(iid, object);
        made->Release();
        return hr;
    }
    HRESULT LockServer(BOOL lock) override
    {
        if (lock)
            module_.Add();
        else
            module_.Drop();
        return S_OK;
    }
};

// DllGetClassObject's body for a server of one class.
template <typename T>
HRESULT GetClassObject(ModuleCount& module, REFCLSID wanted, REFCLSID clsid, REFIID iid, void** object)
{
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!(wanted == clsid)) return CLASS_E_CLASSNOTAVAILABLE;
    auto* factory = new (std::nothrow) ClassFactory<T>(module);
    if (!factory) return E_OUTOFMEMORY;
    const HRESULT hr = factory->QueryInterface(iid, object);
    factory->Release();
    return hr;
}

// The four exports of a server of one class: its class factory, the unload
// query from the module's count, and its registry script run with the
// module's own path. Written once here because every server must define
// them under these very names.
#define KIVSHELL_SERVER_EXPORTS(Class, clsid, count, instance, script)                                   \
    extern "C" {                                                                                         \
    HRESULT DllGetClassObject(REFCLSID wanted, REFIID iid, LPVOID* object)                               \
    {                                                                                                    \
        return kivshell::GetClassObject<Class>(count, wanted, clsid, iid, object);                       \
    }                                                                                                    \
    HRESULT DllCanUnloadNow() { return (count).Idle() ? S_OK : S_FALSE; }                               \
    HRESULT DllRegisterServer() { return kivshell::RunServerScript(instance, script, true); }            \
    HRESULT DllUnregisterServer() { return kivshell::RunServerScript(instance, script, false); }         \
    }

// The registry script run with the module's own path.
HRESULT RunServerScript(HINSTANCE module, const char* script, bool registering);

// UTF-16 to the ANSI code page, and back.
std::string ToAnsi(LPCOLESTR text);
std::u16string ToWide(const std::string& text);

}  // namespace kivshell

// Objects the library makes once, on first use, and keeps while it is
// loaded. They are heap objects rather than statics on purpose: at the
// process's exit the library's workers may still be ending while the
// statics go, so nothing is freed then. An unload (FreeLibrary) is
// different: the library's code goes, and with it the static pointers to
// these objects, so the unload frees them once its threads have left;
// a later load makes them afresh.
#pragma once

// Registers 'object' to be freed by 'free' at the library's unload.
void KeepUntilUnload(void (*free)(void*), void* object);

// The object, registered to be deleted at the library's unload:
//   static auto* table = KeptUntilUnload(new Table);
template <class T>
T* KeptUntilUnload(T* object)
{
    if (object)
        KeepUntilUnload([](void* p) { delete static_cast<T*>(p); },
                        const_cast<void*>(static_cast<const void*>(object)));
    return object;
}

// At the unload, once the library's threads have left: frees every object
// registered, the newest first.
void FreeKeptAtUnload();

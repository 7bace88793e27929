// The process-wide handle map. Every change of either count is made under
// the handle lock, so a holders' count that reaches zero and the map entry
// that goes with it change together: a lookup either finds the object and
// keeps it alive or does not find it, and exactly one caller sees the
// object unheld and unused, and deletes it (outside the lock, since a
// destructor may release other handles).

#include "zar_handles.h"

#include <map>

#include "include/zardll.h"
#include "zar_locked_registry.h"

namespace {

// Made on first use, so objects built by any static initialiser find it.
// Its lock guards the map, the next handle and the objects' three counts;
// an object is deleted only after it is left.
struct HandleTableFields {
    std::map<uint32_t, CHandleObject*> objects;
    uint32_t next = 0x00010000;  // low values are never handles, so a small integer passed by mistake is refused
};
using HandleTable = CLockedRegistry<HandleTableFields>;

// Never destroyed at the process's exit: objects may outlive static destruction.
HandleTable& Table() { return HandleTable::Get(); }

using Locked = HandleTable::Held;

}  // namespace

CHandleObject::CHandleObject() { Enter(); }

CHandleObject::CHandleObject(const CHandleObject& other) : m_board(other.m_board) { Enter(); }

// An object whose derived constructor threw (memory ran out while an item
// built its nodes) is destroyed without Release: its entry goes with it, so
// the map never holds freed memory under a handle.
CHandleObject::~CHandleObject()
{
    HandleTable* table = HandleTable::IfMade();
    if (!table) return;
    Locked held(*table);
    const auto entry = table->objects.find(m_handle);
    if (entry != table->objects.end() && entry->second == this) table->objects.erase(entry);
}

void CHandleObject::Enter()
{
    HandleTable& t = Table();
    Locked held;
    // Skip 0, -1 and any value still in use after the counter wrapped.
    do {
        m_handle = t.next++;
    } while (m_handle == 0 || m_handle == 0xFFFFFFFF || t.objects.count(m_handle) != 0);
    t.objects[m_handle] = this;
}

void CHandleObject::Reference()
{
    Locked held;
    InterlockedIncrement(&m_references);
}

void CHandleObject::Release()
{
    {
        Locked held;
        // The construction's reference dropped by the library (a create that
        // failed) was the application's share: no release of it may follow.
        if (InterlockedDecrement(&m_references) < m_applicationReferences) m_applicationReferences = m_references;
        if (m_references > 0) return;
        Table().objects.erase(m_handle);
        if (m_lookups > 0) return;  // the last lookup deletes it
    }
    delete this;
}

void CHandleObject::EndLookup()
{
    if (m_board) m_board->LeaveCall();
    {
        Locked held;
        if (InterlockedDecrement(&m_lookups) > 0 || m_references > 0) return;
    }
    delete this;
}

bool CHandleObject::LookupHandle(uint32_t handle, CHandleObject** object)
{
    HandleTable& t = Table();
    Locked held;
    auto it = t.objects.find(handle);
    if (it == t.objects.end()) return false;
    // An object of a closed board is not used again.
    if (CBoardConnection* board = it->second->m_board; board && !board->EnterCall()) return false;
    InterlockedIncrement(&it->second->m_lookups);
    *object = it->second;
    return true;
}

int32_t CHandleObject::DereferenceHandle(uint32_t handle)
{
    CHandleObject* gone = nullptr;
    {
        HandleTable& t = Table();
        Locked held;
        auto it = t.objects.find(handle);
        if (it == t.objects.end()) return ZAR_E_BAD_HANDLE;
        CHandleObject* object = it->second;
        // A release beyond the application's own would take a reference a
        // stream or a worker holds, and free the object under it.
        if (object->m_applicationReferences <= 0) return ZAR_E_BAD_HANDLE;
        InterlockedDecrement(&object->m_applicationReferences);
        if (InterlockedDecrement(&object->m_references) == 0) {
            t.objects.erase(it);
            if (object->m_lookups == 0) gone = object;
        }
    }
    delete gone;
    return ZAR_OK;
}

size_t CHandleObject::LiveHandles()
{
    Locked held;
    return Table().objects.size();
}

void CHandleObject::FreeTableAtUnload()
{
    HandleTable::FreeAtUnload();
}

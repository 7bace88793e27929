// Resources of a module kept as tables: dialog templates and strings,
// registered by the module that owns them and found by module and id.
#include <cstring>
#include <tuple>

#include "data_resources.h"
#include "user_internal.h"

namespace {

// A function-local static, built on first use whatever the order of static initialization. It
// stores the pointer, so a registered template must outlive its registration.
std::map<std::pair<HINSTANCE, int>, const DLGTEMPLATEA*>& Dialogs()
{
    static std::map<std::pair<HINSTANCE, int>, const DLGTEMPLATEA*> dialogs;
    return dialogs;
}
std::map<std::pair<HINSTANCE, UINT>, std::string>& Strings()
{
    static std::map<std::pair<HINSTANCE, UINT>, std::string> strings;
    return strings;
}

}  // namespace

BOOL RegisterDialogTemplate(HINSTANCE module, const DLGTEMPLATEA* dialog)
{
    // Rejects a negative item count or a positive count with no item array; registering the same
    // module and id again replaces the earlier template.
    if (!dialog || (dialog->itemCount > 0 && !dialog->items) || dialog->itemCount < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard guard(user::Lock());
    Dialogs()[{module, dialog->id}] = dialog;
    return TRUE;
}

const DLGTEMPLATEA* FindDialogTemplate(HINSTANCE module, LPCSTR name)
{
    // Only integer ids are supported, so a named template is always reported not found.
    if (!IS_INTRESOURCE(name)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard guard(user::Lock());
    // An integer resource id travels in the pointer's value.
    auto it = Dialogs().find({module, static_cast<int>(reinterpret_cast<uintptr_t>(name))});
    if (it == Dialogs().end()) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    return it->second;
}

namespace {

std::map<std::pair<HINSTANCE, UINT>, HBITMAP>& Bitmaps()
{
    static std::map<std::pair<HINSTANCE, UINT>, HBITMAP> bitmaps;
    return bitmaps;
}

// Draws the source into a fresh 32-bit bitmap of the same size, so the table and each caller hold
// their own copy; returns null when GetObjectA can't read the source.
HBITMAP CopyOf(HBITMAP source)
{
    BITMAP bm{};
    if (!GetObjectA(source, sizeof bm, &bm)) return nullptr;
    HBITMAP copy = CreateBitmap(bm.bmWidth, bm.bmHeight, 1, 32, nullptr);
    HDC from = CreateCompatibleDC(nullptr), to = CreateCompatibleDC(nullptr);
    HGDIOBJ a = SelectObject(from, source), b = SelectObject(to, copy);
    BitBlt(to, 0, 0, bm.bmWidth, bm.bmHeight, from, 0, 0, SRCCOPY);
    // The old objects are selected back before the DCs are deleted, so neither bitmap stays
    // selected in a DC.
    SelectObject(from, a);
    SelectObject(to, b);
    DeleteDC(from);
    DeleteDC(to);
    return copy;
}

}  // namespace

BOOL RegisterBitmapResource(HINSTANCE module, UINT id, HBITMAP bitmap)
{
    // The copy is made before taking the lock; the caller keeps its own bitmap, and a copy already
    // in the slot is deleted.
    HBITMAP copy = CopyOf(bitmap);
    if (!copy) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard guard(user::Lock());
    HBITMAP& slot = Bitmaps()[{module, id}];
    if (slot) DeleteObject(slot);
    slot = copy;
    return TRUE;
}

HBITMAP LoadBitmapA(HINSTANCE module, LPCSTR name)
{
    if (!IS_INTRESOURCE(name)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard guard(user::Lock());
    auto it = Bitmaps().find({module, static_cast<UINT>(reinterpret_cast<uintptr_t>(name))});
    if (it == Bitmaps().end()) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    // Each load returns a new copy that the caller owns, so deleting it never touches the table.
    return CopyOf(it->second);
}

HANDLE LoadImageA(HINSTANCE module, LPCSTR name, UINT type, int, int, UINT)
{
    // Size and flag arguments are ignored; icons go to LoadIconA and every other type fails.
    if (type == IMAGE_BITMAP) return LoadBitmapA(module, name);
    if (type == IMAGE_ICON) return LoadIconA(module, name);
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
}

BOOL RegisterStringResource(HINSTANCE module, UINT id, LPCSTR text)
{
    if (!text) return FALSE;
    std::lock_guard guard(user::Lock());
    // Null text is rejected; registering the same module and id again replaces the string.
    Strings()[{module, id}] = text;
    return TRUE;
}

int LoadStringA(HINSTANCE module, UINT id, LPSTR buffer, int max)
{
    if (!buffer || max <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard guard(user::Lock());
    auto it = Strings().find({module, id});
    if (it == Strings().end()) {
        buffer[0] = 0;
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    // At most max - 1 bytes are copied and the result is always terminated. Example: "Hello" with
    // max 4 gives "Hel" and returns 3.
    const int n = std::min<int>(static_cast<int>(it->second.size()), max - 1);
    std::memcpy(buffer, it->second.data(), n);
    buffer[n] = 0;
    return n;
}

namespace {

// A data resource: its bytes, kept until its module drops them (as it
// unloads) so that a locked pointer stays valid as a mapped resource
// section's would.
struct DataResource {
    std::vector<uint8_t> bytes;
};

struct DataResourceTable {
    // Keyed by module, id and type id; each record is a heap object whose address serves as the
    // HRSRC.
    std::map<std::tuple<HINSTANCE, UINT, UINT>, DataResource*> current;
    // A replaced resource's bytes stay where a caller may have locked them.
    std::vector<std::pair<HINSTANCE, DataResource*>> replaced;
};

// Never destroyed: a module's threads may still read its resources while
// the process's statics go.
DataResourceTable& DataResources()
{
    static auto* table = new DataResourceTable;
    return *table;
}

bool IntegerId(LPCSTR name, UINT* id)
{
    if (!name || !IS_INTRESOURCE(name)) return false;
    *id = static_cast<UINT>(reinterpret_cast<uintptr_t>(name));
    return true;
}

}  // namespace

BOOL RegisterDataResource(HINSTANCE module, UINT id, LPCSTR type, const void* data, DWORD size)
{
    UINT typeId = 0;
    if (!IntegerId(type, &typeId) || (!data && size)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard guard(user::Lock());
    DataResourceTable& table = DataResources();
    // Re-registering moves the old record to replaced instead of freeing it, so pointers from
    // LockResource stay valid until the module's resources are dropped.
    DataResource*& slot = table.current[{module, id, typeId}];
    if (slot) table.replaced.emplace_back(module, slot);
    auto* fresh = new DataResource;
    // The bytes are copied; null data with size 0 gives an empty resource.
    fresh->bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    slot = fresh;
    return TRUE;
}

// Frees every current and replaced record of the module, after which any HRSRC, HGLOBAL or locked
// pointer from it must not be used.
void DropDataResources(HINSTANCE module)
{
    std::lock_guard guard(user::Lock());
    DataResourceTable& table = DataResources();
    std::erase_if(table.current, [module](const auto& entry) {
        if (std::get<0>(entry.first) != module) return false;
        delete entry.second;
        return true;
    });
    std::erase_if(table.replaced, [module](const auto& entry) {
        if (entry.first != module) return false;
        delete entry.second;
        return true;
    });
}

HRSRC FindResourceA(HINSTANCE module, LPCSTR name, LPCSTR type)
{
    UINT id = 0, typeId = 0;
    if (!IntegerId(name, &id) || !IntegerId(type, &typeId)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard guard(user::Lock());
    const auto& current = DataResources().current;
    auto it = current.find({module, id, typeId});
    if (it == current.end()) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    // The record pointer itself is the HRSRC handed back.
    return it->second;
}

HGLOBAL LoadResource(HINSTANCE, HRSRC resource)
{
    if (!resource) SetLastError(ERROR_INVALID_HANDLE);
    // Loading does no work: the handle comes back as is, and LockResource reads it as the same
    // record.
    return reinterpret_cast<HGLOBAL>(resource);
}

DWORD SizeofResource(HINSTANCE, HRSRC resource)
{
    if (!resource) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return static_cast<DWORD>(static_cast<DataResource*>(resource)->bytes.size());
}

LPVOID LockResource(HGLOBAL loaded)
{
    if (!loaded) return nullptr;
    auto& bytes = reinterpret_cast<DataResource*>(loaded)->bytes;
    // An empty resource locks to null.
    return bytes.empty() ? nullptr : bytes.data();
}

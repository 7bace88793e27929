// The clip file base: the registry of open clip files, the field-sync
// mutexes and AllowDataOverruns. A reference is taken and the last one
// dropped under the registry lock, so a file found in the registry is
// never one being deleted.

#include "zar_file.h"

#include <map>

#include "include/zardll.h"
#include "zar_app.h"
#include "zar_connection.h"
#include "zar_locked_registry.h"

namespace {

// The open files by path and each board's field-sync mutex; its lock
// guards both, and no file system request is made while holding it.
struct RegistryTable {
    std::map<std::u16string, CZarFile*> files;
    HANDLE fieldSync[CZarFile::kMaxBoards] = {};
};
using Registry = CLockedRegistry<RegistryTable>;

Registry& TheRegistry() { return Registry::Get(); }  // never destroyed: files may outlive static destruction

using Locked = Registry::Held;

}  // namespace

CZarFile::CZarFile(std::u16string path, uint32_t board) : m_path(std::move(path)), m_board(board)
{
    if (m_path.empty()) return;
    Locked held;
    TheRegistry().files[m_path] = this;
}

CZarFile::~CZarFile() = default;

int32_t CZarFile::AddRef()
{
    InterlockedIncrement(&m_references);
    return 0;
}

void CZarFile::Release()
{
    {
        Locked held;
        if (InterlockedDecrement(&m_references) > 0) return;
        auto& files = TheRegistry().files;
        auto it = files.find(m_path);
        if (it != files.end() && it->second == this) files.erase(it);  // a newer file of the path keeps its entry
    }
    delete this;
}

bool CZarFile::FindOpenClipFile(const std::u16string& path, CZarFile** file)
{
    Locked held;
    auto& files = TheRegistry().files;
    auto it = files.find(path);
    if (it == files.end()) return false;
    it->second->AddRef();
    *file = it->second;
    return true;
}

size_t CZarFile::OpenClipFiles()
{
    Locked held;
    return TheRegistry().files.size();
}

bool CZarFile::CreateFieldSyncMutex(uint32_t board)
{
    if (board >= kMaxBoards) return false;
    Locked held;
    HANDLE& mutex = TheRegistry().fieldSync[board];
    if (mutex) return true;
    CZarDll* app = ZarApp();
    mutex = CreateMutexA(app ? app->SecurityAttributes() : nullptr, FALSE,
                         BoardObjectName(ZAR_FIELD_SYNC_MUTEX_PREFIX, board).c_str());
    return mutex != nullptr;
}

bool CZarFile::WaitFieldSyncMutex(uint32_t board)
{
    if (!CreateFieldSyncMutex(board)) return false;
    DWORD result = WaitForSingleObject(TheRegistry().fieldSync[board], kFieldSyncWaitMs);
    return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

void CZarFile::ReleaseFieldSyncMutex(uint32_t board)
{
    if (board < kMaxBoards && TheRegistry().fieldSync[board]) ReleaseMutex(TheRegistry().fieldSync[board]);
}

void CZarFile::CloseFieldSyncMutex(uint32_t board)
{
    if (board >= kMaxBoards) return;
    Locked held;
    HANDLE& mutex = TheRegistry().fieldSync[board];
    if (mutex) CloseHandle(mutex);
    mutex = nullptr;
}

std::string CZarFile::ParametersKeyPath(uint32_t board)
{
    std::string path = "System\\CurrentControlSet\\Services\\ZARKD\\Parameters";
    if (board > 0) path += char('0' + board);
    return path;
}

bool CZarFile::ReadAllowDataOverruns(uint32_t board)
{
    if (board >= kMaxBoards) return false;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, ParametersKeyPath(board).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    DWORD value = 0, type = 0, bytes = sizeof value;
    LSTATUS status = RegQueryValueExA(key, "AllowDataOverruns", nullptr, &type, reinterpret_cast<LPBYTE>(&value), &bytes);
    RegCloseKey(key);
    return status == ERROR_SUCCESS && type == REG_DWORD && bytes == sizeof value && value != 0;
}

// The fill and key methods of a file that keeps a location for every field,
// in terms of its per-channel forms.

int32_t CZarFile::FillFieldToBoard(uint32_t field, uint32_t slot, uint32_t keyWord)
{
    return FieldToBoard(0, field, slot, false, 0, 0, keyWord);
}

int32_t CZarFile::KeyFieldToBoard(uint32_t field, uint32_t slot, uint32_t keyWord)
{
    return FieldToBoard(1, field, slot, false, 0, 0, keyWord);
}

int32_t CZarFile::FillFieldToBoardSync(uint32_t field, uint32_t slot, uint32_t value20, uint32_t value96)
{
    if (!WaitFieldSyncMutex(m_board)) return ZAR_E_DRIVER;
    const int32_t result = FieldToBoard(0, field, slot, true, value20, value96, 0);
    ReleaseFieldSyncMutex(m_board);
    return result;
}

int32_t CZarFile::KeyFieldToBoardSync(uint32_t field, uint32_t slot, uint32_t value20, uint32_t value96)
{
    if (!WaitFieldSyncMutex(m_board)) return ZAR_E_DRIVER;
    const int32_t result = FieldToBoard(1, field, slot, true, value20, value96, 0);
    ReleaseFieldSyncMutex(m_board);
    return result;
}

int32_t CZarFile::GetFieldPlacement(uint32_t field, uint32_t* target, uint32_t* block, uint32_t* sectors)
{
    ZAR_FIELD_LOCATION* node;
    if (GetNode(0, field, &node) != ZAR_OK) return 0;
    *target = node->place[0];
    *block = node->place[1];
    *sectors = node->used;
    return node->used != 0 ? 1 : 0;
}

int32_t CZarFile::GetNode(uint32_t, uint32_t, ZAR_FIELD_LOCATION**) { return ZAR_E_DRIVER; }

int32_t CZarFile::CheckWrite(uint32_t, uint32_t, uint32_t) { return ZAR_E_DRIVER; }

int32_t CZarFile::FieldToBoard(uint32_t, uint32_t, uint32_t, bool, uint32_t, uint32_t, uint32_t) { return ZAR_E_DRIVER; }

int32_t CZarFile::ReadField(uint32_t, uint32_t, void*, uint32_t) { return ZAR_E_DRIVER; }

uint32_t CZarFile::FieldSize(uint32_t, uint32_t) { return uint32_t(ZAR_E_DRIVER); }

// The service manager, over the machine's registry and named objects, so
// that every process of the machine sees the same services.
//
// A service is its key under Services (Type, Start, ErrorControl,
// ImagePath, DisplayName). Its running state lives in the volatile subkey
// Status (State, Controls, ExitCode, SpecificExitCode, CheckPoint, WaitHint,
// Process, and Control while a control is on its way), gone with the
// machine. A driver is started and stopped by loading and unloading it in
// the machine's kernel. A program's service runs as a client process of the
// machine's host, with ZAR_SERVICE naming its service; its dispatcher
// signals the event ZarService.<NAME>.Connected once its ServiceMain runs,
// waits on ZarService.<NAME>.Control for the controls ControlService
// writes, and answers each on ZarService.<NAME>.Answered once its handler
// returned.
#include "w32_internal.h"
#include "program_install.h"

#include <cctype>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

// The process's environment, copied by Spawn into each service's process without any ZAR_SERVICE
// entry it holds.
extern char** environ;

// A handle is either the manager (manager true, name empty) or one service by name. It keeps no
// registry key open, so each call reads the service's key again, and a handle whose service was
// deleted then gets ERROR_SERVICE_DOES_NOT_EXIST.
struct SC_HANDLE__ {
    // Set only by OpenSCManagerA; ServiceHandle turns such handles away from the calls for one
    // service.
    bool manager;
    std::string name;  // a service's, as its key spells it
    // Stored as asked; none of this file's calls checks a right against it.
    DWORD access;
};

// The handle RegisterServiceCtrlHandler gives inside a service's program: the name
// SetServiceStatus writes the record under, and the handler the dispatcher calls for each control.
struct SERVICE_STATUS_HANDLE__ {
    std::string name;
    LPHANDLER_FUNCTION handler;
};

namespace {

// Under HKEY_LOCAL_MACHINE; each service's key is this path, a backslash and its name.
constexpr char kServices[] = "System\\CurrentControlSet\\Services";
constexpr DWORD kConnectMs = 30000;  // a program's start, and a control's answer, at most
// The length of "%SystemRoot%", the prefix ProgramOf replaces.
constexpr DWORD kSystemRootLength = 12;

std::mutex handlesLock;
// Each handle stays in the set until it is closed, so Live refuses a stale or foreign pointer
// before anything reads through it; handlesLock also guards databaseLock and databaseLockHeld.
std::set<const void*> handles;  // the SC_HANDLEs and the lock this process holds open

// True only for a non-null pointer still in the set; a closed handle gives false until a new
// handle happens to reuse its address.
bool Live(const void* h)
{
    std::lock_guard<std::mutex> g(handlesLock);
    return h && handles.count(h);
}

// Registers a new handle as live and returns it, so a call can create and register a handle in one
// expression.
template <typename T>
T* Keep(T* h)
{
    std::lock_guard<std::mutex> g(handlesLock);
    handles.insert(h);
    return h;
}

// False when the handle was not in the set, so CloseServiceHandle refuses a second close before it
// deletes anything.
bool Drop(const void* h)
{
    std::lock_guard<std::mutex> g(handlesLock);
    return handles.erase(h) != 0;
}

// Upper-cases byte by byte. Service names compared without regard to case and the event names both
// go through it.
std::string Upper(std::string s)
{
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// A name has 1 to 256 characters and no slash or backslash, because it becomes one key under
// Services; "a\b" would name a key two levels down.
bool ValidName(LPCSTR name)
{
    if (!name || !*name || std::strlen(name) > 256) return false;
    for (const char* p = name; *p; p++)
        if (*p == '\\' || *p == '/') return false;
    return true;
}

std::string KeyOf(const std::string& name) { return std::string(kServices) + "\\" + name; }

// Null when the key is absent or cannot be opened with this access; callers take null to mean the
// service does not exist.
HKEY OpenServiceKey(const std::string& name, REGSAM access)
{
    HKEY key = nullptr;
    return RegOpenKeyExA(HKEY_LOCAL_MACHINE, KeyOf(name).c_str(), 0, access, &key) == ERROR_SUCCESS ? key : nullptr;
}

// The fallback also stands for a value of another type, so a Start stored as a string reads as
// SERVICE_DEMAND_START.
DWORD ReadDword(HKEY key, const char* value, DWORD fallback)
{
    DWORD v = 0, type = 0, size = sizeof v;
    if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<LPBYTE>(&v), &size) != ERROR_SUCCESS ||
        type != REG_DWORD)
        return fallback;
    return v;
}

// The query may fill at most 1023 bytes and the terminator is added here, because a stored string
// need not end in one. Empty for a value that is missing, too long or not a string.
std::string ReadText(HKEY key, const char* value)
{
    char text[1024];
    DWORD type = 0, size = sizeof text - 1;
    if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<LPBYTE>(text), &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return {};
    text[size] = 0;
    return text;
}

// Errors are ignored; a failed write shows only as a missing or old value on the next read.
void WriteDword(HKEY key, const char* value, DWORD v)
{
    RegSetValueExA(key, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

// The service's configuration: its type and start, and whether its key is there.
struct Config {
    // False when the key cannot be opened; the other fields then keep their defaults.
    bool exists = false;
    DWORD type = 0, start = SERVICE_DEMAND_START;
    // DeleteService's mark on a service that was still running; its keys go once it stops.
    bool deleting = false;
    // Empty when absent; ProgramOf then gives no words and StartServiceA fails with
    // ERROR_BAD_EXE_FORMAT.
    std::string imagePath;
};

Config ReadConfig(const std::string& name)
{
    Config c;
    HKEY key = OpenServiceKey(name, KEY_READ);
    if (!key) return c;
    c.exists = true;
    c.type = ReadDword(key, "Type", 0);
    c.start = ReadDword(key, "Start", SERVICE_DEMAND_START);
    c.deleting = ReadDword(key, "DeleteFlag", 0) != 0;
    c.imagePath = ReadText(key, "ImagePath");
    RegCloseKey(key);
    return c;
}

// A type with either driver bit counts as a driver; the program kinds and
// SERVICE_INTERACTIVE_PROCESS do not.
bool IsDriver(DWORD type) { return (type & (SERVICE_KERNEL_DRIVER | SERVICE_FILE_SYSTEM_DRIVER)) != 0; }

// The running state: the Status subkey (made volatile on first use).
HKEY OpenStatus(const std::string& name, bool create)
{
    HKEY key = nullptr;
    std::string path = KeyOf(name) + "\\Status";
    // Only writers create the key. Readers pass false, so a query never leaves an empty Status key
    // behind, which ReadStatus would read as stopped instead of applying its rule for drivers the
    // boot loaded.
    if (create) {
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr) != ERROR_SUCCESS)
            return nullptr;
        return key;
    }
    return RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS ? key : nullptr;
}

// The status is one value, written and read whole: the service reports from
// its own process while the manager's callers read, and a record put
// together from separate values could pair a new state with an old check
// point or control set.
struct StatusRecord {
    // The service's process id: 0 for drivers and before a program is spawned. ReadStatus tests
    // whether the process is alive only when this is nonzero.
    DWORD state, controls, exitCode, specificExitCode, checkPoint, waitHint, process;
};

// Creates the Status key when needed and replaces the whole record as one value. A failure to open
// or to write is dropped silently.
void WriteStatus(const std::string& name, const SERVICE_STATUS& s, DWORD process)
{
    HKEY key = OpenStatus(name, true);
    if (!key) return;
    // dwServiceType is not stored; ReadStatus takes the type from the configuration instead.
    StatusRecord r{s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode, s.dwServiceSpecificExitCode,
                   s.dwCheckPoint,   s.dwWaitHint,         process};
    RegSetValueExA(key, "Record", 0, REG_BINARY, reinterpret_cast<const BYTE*>(&r), sizeof r);
    RegCloseKey(key);
}

// The status a caller sees: the type comes from the configuration and the rest from the record,
// corrected in two cases the record cannot know.
SERVICE_STATUS ReadStatus(const std::string& name, const Config& c)
{
    SERVICE_STATUS s{};
    s.dwServiceType = c.type;
    HKEY key = OpenStatus(name, false);
    // With no Status key, a kernel driver whose Start is SERVICE_AUTO_START reads as running and
    // stoppable, while a demand-start driver, or any program, reads as stopped.
    if (!key) {
        // A driver the machine's boot loaded runs until it is stopped.
        bool booted = IsDriver(c.type) && c.start <= SERVICE_AUTO_START;
        s.dwCurrentState = booted ? DWORD(SERVICE_RUNNING) : DWORD(SERVICE_STOPPED);
        s.dwControlsAccepted = booted ? DWORD(SERVICE_ACCEPT_STOP) : 0;
        return s;
    }
    // Stands for a record that cannot be read.
    StatusRecord r{SERVICE_STOPPED, 0, 0, 0, 0, 0, 0};
    DWORD type = 0, size = sizeof r;
    if (RegQueryValueExA(key, "Record", nullptr, &type, reinterpret_cast<LPBYTE>(&r), &size) != ERROR_SUCCESS ||
        type != REG_BINARY || size != sizeof r)
        r = StatusRecord{SERVICE_STOPPED, 0, 0, 0, 0, 0, 0};
    RegCloseKey(key);
    s.dwCurrentState = r.state;
    s.dwControlsAccepted = r.controls;
    s.dwWin32ExitCode = r.exitCode;
    s.dwServiceSpecificExitCode = r.specificExitCode;
    s.dwCheckPoint = r.checkPoint;
    s.dwWaitHint = r.waitHint;
    // kill with signal 0 only probes the process. ESRCH means it is gone, while other errors such
    // as EPERM leave the recorded state as it is. Without Spawn's reaping thread, a child that
    // ended would stay a zombie and still pass this probe.
    DWORD process = r.process;
    // A program that ended without saying so has stopped all the same.
    if (!IsDriver(c.type) && s.dwCurrentState != SERVICE_STOPPED && process &&
        ::kill(pid_t(process), 0) != 0 && errno == ESRCH) {
        s.dwCurrentState = SERVICE_STOPPED;
        s.dwControlsAccepted = 0;
        s.dwWin32ExitCode = ERROR_SERVICE_NOT_ACTIVE;
    }
    return s;
}

// Deletes the service's key with its Status subkey.
void DeleteKeys(const std::string& name)
{
    // The Status subkey goes first, because RegDeleteKey does not delete a key that still has
    // subkeys. Keys that are already absent are ignored.
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, (KeyOf(name) + "\\Status").c_str());
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, KeyOf(name).c_str());
}

// For service "spooler" and "Control" the name is "ZarService.SPOOLER.Control". The handle's name
// keeps the caller's case, so upper-casing lets the manager and the service's process meet on one
// event.
std::string EventName(const std::string& service, const char* what)
{
    return "ZarService." + Upper(service) + "." + what;
}

// The service's key in the kernel's registry namespace, as NtLoadDriver and NtUnloadDriver take
// it; it is the same key KeyOf names under HKEY_LOCAL_MACHINE.
std::u16string DriverKeyPath(const std::string& name)
{
    return u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + w32::AnsiToWide(name.c_str());
}

// The service database's lock: one named semaphore of the machine. This
// process's own hold lets it start services meanwhile.
HANDLE databaseLock = nullptr;
// True while this process holds the semaphore through LockServiceDatabase; guarded by handlesLock.
bool databaseLockHeld = false;

// Tests the machine's lock by taking it without waiting and giving it back at once. False when
// this process holds it or when the semaphore cannot be made. The answer can be out of date as
// soon as it returns.
bool DatabaseLockedByOther()
{
    std::lock_guard<std::mutex> g(handlesLock);
    if (databaseLockHeld) return false;
    // Makes the semaphore with count 1 if no process has made it yet, and otherwise opens the
    // existing one, whose count of 0 means some process holds the lock.
    HANDLE sem = CreateSemaphoreA(nullptr, 1, 1, "ZarServiceDatabaseLock");
    if (!sem) return false;
    bool locked = WaitForSingleObject(sem, 0) != WAIT_OBJECT_0;
    if (!locked) ReleaseSemaphore(sem, 1, nullptr);
    CloseHandle(sem);
    return locked;
}

// The host file behind a drive path of the machine ("C:\WINNT\..."), in
// the folder $ZAR_MACHINE names. Each name matches the folder's entry
// whatever its case, as the machine's own file system matches them
// ("System32" is the folder "system32"); a name not there yet keeps its
// spelling. False for a path that is not a drive path, or no machine.
bool HostFileOf(const std::string& machinePath, std::string* out)
{
    const char* folder = std::getenv("ZAR_MACHINE");
    if (!folder || machinePath.size() < 3 || machinePath[1] != ':' ||
        !std::isalpha(static_cast<unsigned char>(machinePath[0])))
        return false;
    // With ZAR_MACHINE=/m, "c:\WINNT\System32\svc.exe" starts from "/m/drives/C"; with "WINNT" and
    // "system32" on disk it gives "/m/drives/C/WINNT/system32/svc.exe".
    std::string path = std::string(folder) + "/drives/" + char(std::toupper(static_cast<unsigned char>(machinePath[0])));
    size_t at = 2;
    while (at < machinePath.size()) {
        size_t end = machinePath.find('\\', at);
        if (end == std::string::npos) end = machinePath.size();
        std::string name = machinePath.substr(at, end - at);
        at = end + 1;
        // Empty parts from a doubled or leading backslash are skipped, so "C:\a" and "C:a" both
        // end in "/C/a".
        if (name.empty()) continue;
        // Each part is matched in the folder built so far. When the folder is missing or nothing
        // matches, the part keeps its spelling, so a file still to be made gets the name asked
        // for. Among entries that differ only in case, the first one readdir returns wins.
        if (DIR* d = ::opendir(path.c_str())) {
            while (dirent* e = ::readdir(d))
                if (Upper(e->d_name) == Upper(name)) {
                    name = e->d_name;
                    break;
                }
            ::closedir(d);
        }
        path += "/" + name;
    }
    *out = path;
    return true;
}

// The program's host file and arguments from an ImagePath: a quoted or a
// plain first word, %SystemRoot% as C:\WINNT, and a drive path taken in the
// machine's folder.
std::vector<std::string> ProgramOf(std::string image)
{
    std::vector<std::string> words;
    // Only a prefix at the very start is replaced, so "%SystemRoot%\System32\svc.exe -k net"
    // becomes "C:\WINNT\System32\svc.exe -k net", while a quoted path keeps its "%SystemRoot%".
    if (image.size() >= kSystemRootLength && Upper(image.substr(0, kSystemRootLength)) == "%SYSTEMROOT%")
        image = "C:\\WINNT" + image.substr(kSystemRootLength);
    // The same for the "\SystemRoot" prefix, which is 11 characters long.
    if (image.size() >= 11 && Upper(image.substr(0, 11)) == "\\SYSTEMROOT") image = "C:\\WINNT" + image.substr(11);
    size_t at = 0;
    while (at < image.size()) {
        while (at < image.size() && image[at] == ' ') at++;
        if (at >= image.size()) break;
        size_t end;
        // Only spaces separate words. A quoted word ends at the next quote or at the end of the
        // string; its quotes are dropped and the text right after the closing quote starts a new
        // word, so "\"a b\"c" gives "a b" and then "c".
        if (image[at] == '"') {
            end = image.find('"', at + 1);
            if (end == std::string::npos) end = image.size();
            words.push_back(image.substr(at + 1, end - at - 1));
            at = end + 1;
        } else {
            end = image.find(' ', at);
            if (end == std::string::npos) end = image.size();
            words.push_back(image.substr(at, end - at));
            at = end;
        }
    }
    if (words.empty()) return words;
    std::string& program = words[0];
    std::string path;
    // Only the program word becomes a host file; the earlier example gives
    // ["/m/drives/C/WINNT/system32/svc.exe", "-k", "net"]. A word that is not a drive path, or any
    // word when ZAR_MACHINE is unset, stays as written for posix_spawnp to look up.
    if (HostFileOf(program, &path)) program = path;
    return words;
}

// Runs a program's service as a client process of the machine's host (under
// the emulator, when the system's programs run under one).
bool Spawn(const std::string& service, const std::vector<std::string>& words, pid_t* pid)
{
    std::vector<std::string> argv;
    const char* emulator = std::getenv("ZAR_EMULATOR");
    // With an emulator set, the emulator becomes argv[0] and the program its first argument, so
    // posix_spawnp looks up the emulator on PATH.
    if (emulator && *emulator) argv.push_back(emulator);
    argv.insert(argv.end(), words.begin(), words.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> env;
    // Any inherited ZAR_SERVICE is dropped before this service's own is added, so a service
    // started from another service's process gets only its own name.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "ZAR_SERVICE=", 12) != 0) env.push_back(*e);
    env.push_back("ZAR_SERVICE=" + service);
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    // posix_spawnp returns an error number instead of setting errno; the caller reports any
    // failure as the program not found.
    if (::posix_spawnp(pid, cargv[0], nullptr, nullptr, cargv.data(), cenv.data()) != 0) return false;
    // Reaped when it ends, whoever asks for its state meanwhile.
    pid_t child = *pid;
    // If no thread can be made, the child still runs and the start goes on, but nothing reaps the
    // child.
    try {
        std::thread([child] { ::waitpid(child, nullptr, 0); }).detach();
    } catch (const std::system_error&) {
    }
    return true;
}

// Sets the thread's last error and returns FALSE, for the one-line failures of the BOOL calls.
BOOL Fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// Null for a dead handle and for the manager's handle, so a call for one service given the manager
// fails with ERROR_INVALID_HANDLE.
SC_HANDLE__* ServiceHandle(SC_HANDLE h)
{
    return Live(h) && !h->manager ? h : nullptr;
}

}  // namespace

SC_HANDLE OpenSCManagerA(LPCSTR lpMachineName, LPCSTR lpDatabaseName, DWORD dwDesiredAccess)
{
    // Only the local machine is served: null and "" both mean it, and any other name is refused.
    if (lpMachineName && *lpMachineName) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    // A given database name must be exactly "ServicesActive", case included.
    if (lpDatabaseName && std::strcmp(lpDatabaseName, "ServicesActive") != 0) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    return Keep(new SC_HANDLE__{true, {}, dwDesiredAccess});
}

SC_HANDLE CreateServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, LPCSTR lpDisplayName, DWORD dwDesiredAccess,
                         DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl, LPCSTR lpBinaryPathName,
                         LPCSTR lpLoadOrderGroup, LPDWORD lpdwTagId, LPCSTR, LPCSTR, LPCSTR)
{
    if (!Live(hSCManager) || !hSCManager->manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!ValidName(lpServiceName)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    // The interactive bit is stripped to find the kind and then checked by itself: a program may
    // carry it, a driver may not.
    DWORD kind = dwServiceType & ~DWORD(SERVICE_INTERACTIVE_PROCESS);
    bool driver = kind == SERVICE_KERNEL_DRIVER || kind == SERVICE_FILE_SYSTEM_DRIVER;
    bool program = kind == SERVICE_WIN32_OWN_PROCESS || kind == SERVICE_WIN32_SHARE_PROCESS;
    // Boot and system start are refused for programs. So are start types past SERVICE_DISABLED,
    // error controls past SERVICE_ERROR_CRITICAL, and a missing or empty binary path.
    if ((!driver && !program) || (driver && (dwServiceType & SERVICE_INTERACTIVE_PROCESS)) ||
        dwStartType > SERVICE_DISABLED || (program && dwStartType < SERVICE_AUTO_START) ||
        dwErrorControl > SERVICE_ERROR_CRITICAL || !lpBinaryPathName || !*lpBinaryPathName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A service's key stays while it is marked for delete, so its name cannot be used again until
    // the service stops.
    Config existing = ReadConfig(lpServiceName);
    if (existing.exists) {
        SetLastError(existing.deleting ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
        return nullptr;
    }
    HKEY key = nullptr;
    // Options 0 make this key persistent, unlike the volatile Status subkey made below.
    LSTATUS r = RegCreateKeyExA(HKEY_LOCAL_MACHINE, KeyOf(lpServiceName).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &key, nullptr);
    if (r != ERROR_SUCCESS) {
        SetLastError(DWORD(r));
        return nullptr;
    }
    WriteDword(key, "Type", dwServiceType);
    WriteDword(key, "Start", dwStartType);
    WriteDword(key, "ErrorControl", dwErrorControl);
    // The stored size counts the terminator; "a.exe" is stored as 6 bytes.
    RegSetValueExA(key, "ImagePath", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(lpBinaryPathName),
                   DWORD(std::strlen(lpBinaryPathName) + 1));
    const char* display = lpDisplayName ? lpDisplayName : lpServiceName;
    RegSetValueExA(key, "DisplayName", 0, REG_SZ, reinterpret_cast<const BYTE*>(display),
                   DWORD(std::strlen(display) + 1));
    RegCloseKey(key);
    // Made now: stopped until started, whatever its start type.
    WriteStatus(lpServiceName, SERVICE_STATUS{dwServiceType, SERVICE_STOPPED, 0, 0, 0, 0, 0}, 0);
    // No load order is kept, so the tag is 1 for any named group and 0 otherwise.
    if (lpdwTagId) *lpdwTagId = lpLoadOrderGroup && *lpLoadOrderGroup ? 1 : 0;
    return Keep(new SC_HANDLE__{false, lpServiceName, dwDesiredAccess});
}

SC_HANDLE OpenServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess)
{
    if (!Live(hSCManager) || !hSCManager->manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!ValidName(lpServiceName)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    // The handle keeps the name as the caller spelled it, which may differ in case from the key;
    // the registry and EventName match either spelling.
    if (!ReadConfig(lpServiceName).exists) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    return Keep(new SC_HANDLE__{false, lpServiceName, dwDesiredAccess});
}

BOOL CloseServiceHandle(SC_HANDLE hSCObject)
{
    // Drop fails for an unknown or already closed handle, so a second close returns
    // ERROR_INVALID_HANDLE and deletes nothing twice.
    if (!Drop(hSCObject)) return Fail(ERROR_INVALID_HANDLE);
    delete hSCObject;
    return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus)
{
    SC_HANDLE__* h = ServiceHandle(hService);
    if (!h) return Fail(ERROR_INVALID_HANDLE);
    if (!lpServiceStatus) return Fail(ERROR_INVALID_PARAMETER);
    Config c = ReadConfig(h->name);
    // The key is looked up again on every query, so a handle whose service was deleted since it
    // was opened fails here.
    if (!c.exists) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    *lpServiceStatus = ReadStatus(h->name, c);
    return TRUE;
}

BOOL StartServiceA(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCSTR* lpServiceArgVectors)
{
    SC_HANDLE__* h = ServiceHandle(hService);
    if (!h) return Fail(ERROR_INVALID_HANDLE);
    Config c = ReadConfig(h->name);
    if (!c.exists) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    if (c.deleting) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    if (c.start == SERVICE_DISABLED) return Fail(ERROR_SERVICE_DISABLED);
    if (DatabaseLockedByOther()) return Fail(ERROR_SERVICE_DATABASE_LOCKED);
    if (IsDriver(c.type)) {  // the kernel knows whether it is loaded
        std::u16string path = DriverKeyPath(h->name);
        // Length and MaximumLength count bytes, two per UTF-16 unit, with no terminator: a path of
        // 60 units gives 120.
        UNICODE_STRING us{USHORT(path.size() * 2), USHORT(path.size() * 2), path.data()};
        NTSTATUS status = NtLoadDriver(&us);
        if (status == NTSTATUS(0xC000010E)) return Fail(ERROR_SERVICE_ALREADY_RUNNING);  // STATUS_IMAGE_ALREADY_LOADED
        // Both statuses become ERROR_FILE_NOT_FOUND; any other failure passes its NT status
        // through SetLastNtError.
        if (status == STATUS_DRIVER_UNABLE_TO_LOAD || status == STATUS_OBJECT_NAME_NOT_FOUND)
            return Fail(ERROR_FILE_NOT_FOUND);
        if (!NT_SUCCESS(status)) {
            w32::SetLastNtError(status);
            return FALSE;
        }
        // Written only after a successful load, with process 0, so ReadStatus never probes a
        // process for a driver.
        WriteStatus(h->name, SERVICE_STATUS{c.type, SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 0, 0, 0}, 0);
        return TRUE;
    }
    // Drivers skip this test and leave it to NtLoadDriver to report a second start; a program's
    // state comes from its record and its process.
    if (ReadStatus(h->name, c).dwCurrentState != SERVICE_STOPPED) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
    // A program's service: its process, then its dispatcher's word that it runs.
    std::vector<std::string> words = ProgramOf(c.imagePath);
    // An empty or blank ImagePath gives no words.
    if (words.empty()) return Fail(ERROR_BAD_EXE_FORMAT);
    // The caller's arguments follow the ImagePath's on the program's command line; null entries
    // are skipped. ServiceMain itself gets only the service's name (see
    // StartServiceCtrlDispatcherA).
    for (DWORD i = 0; i < dwNumServiceArgs && lpServiceArgVectors; i++)
        if (lpServiceArgVectors[i]) words.push_back(lpServiceArgVectors[i]);
    // Named and manual-reset, so the dispatcher in the new process opens this same event. On a
    // null return, CreateEventA's last error stands.
    HANDLE connected = CreateEventA(nullptr, TRUE, FALSE, EventName(h->name, "Connected").c_str());
    if (!connected) return FALSE;
    // CreateEventA opens an existing event in whatever state it is in. One left set by an earlier
    // start would end the wait below at once, so it is cleared before the spawn.
    ResetEvent(connected);
    // Start pending is recorded before the spawn, so another StartService sees a service that is
    // not stopped. With process 0, no probe can turn it back to stopped yet.
    WriteStatus(h->name, SERVICE_STATUS{c.type, SERVICE_START_PENDING, 0, 0, 0, 0, kConnectMs}, 0);
    pid_t pid = 0;
    if (!Spawn(h->name, words, &pid)) {
        CloseHandle(connected);
        WriteStatus(h->name, SERVICE_STATUS{c.type, SERVICE_STOPPED, 0, ERROR_FILE_NOT_FOUND, 0, 0, 0}, 0);
        return Fail(ERROR_FILE_NOT_FOUND);
    }
    // Written again with the pid, so from now on ReadStatus reports the service stopped once its
    // process ends.
    WriteStatus(h->name, SERVICE_STATUS{c.type, SERVICE_START_PENDING, 0, 0, 0, 0, kConnectMs}, DWORD(pid));
    // Its program may end before it connects: looked at every 50 ms.
    DWORD waited = 0;
    DWORD outcome = WAIT_TIMEOUT;
    // At most 30000 / 50 = 600 rounds. The loop leaves early on the event, or with outcome still
    // WAIT_TIMEOUT when the process is gone.
    while (waited < kConnectMs) {
        outcome = WaitForSingleObject(connected, 50);
        if (outcome != WAIT_TIMEOUT) break;
        if (::kill(pid, 0) != 0 && errno == ESRCH) break;
        waited += 50;
    }
    CloseHandle(connected);
    // Only the dispatcher's signal counts as a start; the service's own SetServiceStatus later
    // moves it from pending to running. Any other outcome kills the process (which does nothing if
    // it already ended) and records it stopped with ERROR_SERVICE_REQUEST_TIMEOUT.
    if (outcome == WAIT_OBJECT_0) return TRUE;
    ::kill(pid, SIGKILL);
    WriteStatus(h->name, SERVICE_STATUS{c.type, SERVICE_STOPPED, 0, ERROR_SERVICE_REQUEST_TIMEOUT, 0, 0, 0}, 0);
    return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
}

BOOL ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus)
{
    SC_HANDLE__* h = ServiceHandle(hService);
    if (!h) return Fail(ERROR_INVALID_HANDLE);
    if (!lpServiceStatus) return Fail(ERROR_INVALID_PARAMETER);
    // Only the codes from SERVICE_CONTROL_STOP through SERVICE_CONTROL_INTERROGATE are taken:
    // stop, pause, continue and interrogate.
    if (dwControl < SERVICE_CONTROL_STOP || dwControl > SERVICE_CONTROL_INTERROGATE)
        return Fail(ERROR_INVALID_SERVICE_CONTROL);
    Config c = ReadConfig(h->name);
    if (!c.exists) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    SERVICE_STATUS now = ReadStatus(h->name, c);
    // A stopped service cannot be controlled, and that includes a program whose process has ended.
    if (now.dwCurrentState == SERVICE_STOPPED) return Fail(ERROR_SERVICE_NOT_ACTIVE);
    DWORD accepted = ~DWORD(0);  // an interrogation always is
    if (dwControl == SERVICE_CONTROL_STOP) accepted = SERVICE_ACCEPT_STOP;
    if (dwControl == SERVICE_CONTROL_PAUSE || dwControl == SERVICE_CONTROL_CONTINUE)
        accepted = SERVICE_ACCEPT_PAUSE_CONTINUE;
    // On a refusal the caller still gets the current status, which shows the controls the service
    // does accept.
    if (!(now.dwControlsAccepted & accepted)) {
        *lpServiceStatus = now;
        return Fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    }
    if (IsDriver(c.type)) {
        // A driver takes only stop.
        if (dwControl != SERVICE_CONTROL_STOP) return Fail(ERROR_INVALID_SERVICE_CONTROL);
        std::u16string path = DriverKeyPath(h->name);
        UNICODE_STRING us{USHORT(path.size() * 2), USHORT(path.size() * 2), path.data()};
        NTSTATUS status = NtUnloadDriver(&us);
        // The kernel no longer has the driver loaded, so the record is set to stopped to match,
        // and the call reports the service not active.
        if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
            WriteStatus(h->name, SERVICE_STATUS{c.type, SERVICE_STOPPED, 0, 0, 0, 0, 0}, 0);
            return Fail(ERROR_SERVICE_NOT_ACTIVE);
        }
        if (status == STATUS_INVALID_DEVICE_REQUEST) return Fail(ERROR_INVALID_SERVICE_CONTROL);  // no unload routine
        if (!NT_SUCCESS(status)) {
            w32::SetLastNtError(status);
            return FALSE;
        }
        // The record is written before the read-back, so the caller's status shows stopped; a
        // service marked for delete loses its keys only after that.
        WriteStatus(h->name, SERVICE_STATUS{c.type, SERVICE_STOPPED, 0, 0, 0, 0, 0}, 0);
        *lpServiceStatus = ReadStatus(h->name, c);
        if (c.deleting) DeleteKeys(h->name);
        return TRUE;
    }
    // A program's service: the control to its dispatcher, which answers once
    // its handler returned.
    HANDLE control = OpenEventA(EVENT_MODIFY_STATE, FALSE, EventName(h->name, "Control").c_str());
    // Auto-reset, so each answer releases the caller once. It is created here if the dispatcher
    // has not made it yet.
    HANDLE answered = CreateEventA(nullptr, FALSE, FALSE, EventName(h->name, "Answered").c_str());
    // The Control event is only opened here, never created. It exists only while a dispatcher has
    // made it, so its absence means no program is listening.
    if (!control || !answered) {
        if (control) CloseHandle(control);
        if (answered) CloseHandle(answered);
        return Fail(ERROR_SERVICE_NOT_ACTIVE);
    }
    // The code goes into the Status key before the event is set, so the dispatcher finds it when
    // it wakes. In the other order it could read no code and call no handler.
    HKEY status = OpenStatus(h->name, true);
    if (status) {
        WriteDword(status, "Control", dwControl);
        RegCloseKey(status);
    }
    SetEvent(control);
    // Waits up to 30 s for the handler to return. The status is read back either way, so a caller
    // that timed out still gets the latest record.
    DWORD outcome = WaitForSingleObject(answered, kConnectMs);
    CloseHandle(control);
    CloseHandle(answered);
    *lpServiceStatus = ReadStatus(h->name, c);
    if (outcome != WAIT_OBJECT_0) return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
    return TRUE;
}

BOOL DeleteService(SC_HANDLE hService)
{
    SC_HANDLE__* h = ServiceHandle(hService);
    if (!h) return Fail(ERROR_INVALID_HANDLE);
    Config c = ReadConfig(h->name);
    if (!c.exists) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    if (c.deleting) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    // A stopped service goes at once. A running one is only marked, and its keys go when it is
    // stopped through ControlService (a driver) or reports stopped through SetServiceStatus (a
    // program).
    if (ReadStatus(h->name, c).dwCurrentState == SERVICE_STOPPED) {
        DeleteKeys(h->name);
        return TRUE;
    }
    HKEY key = OpenServiceKey(h->name, KEY_ALL_ACCESS);
    if (!key) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    WriteDword(key, "DeleteFlag", 1);
    RegCloseKey(key);
    return TRUE;
}

SC_LOCK LockServiceDatabase(SC_HANDLE hSCManager)
{
    if (!Live(hSCManager) || !hSCManager->manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // handlesLock is held throughout, so two threads of this process cannot both take the
    // semaphore.
    std::lock_guard<std::mutex> g(handlesLock);
    if (databaseLockHeld) {
        SetLastError(ERROR_SERVICE_DATABASE_LOCKED);
        return nullptr;
    }
    HANDLE sem = CreateSemaphoreA(nullptr, 1, 1, "ZarServiceDatabaseLock");
    if (!sem) return nullptr;
    // Taken without waiting: a lock any process holds fails at once with
    // ERROR_SERVICE_DATABASE_LOCKED.
    if (WaitForSingleObject(sem, 0) != WAIT_OBJECT_0) {
        CloseHandle(sem);
        SetLastError(ERROR_SERVICE_DATABASE_LOCKED);
        return nullptr;
    }
    databaseLock = sem;
    databaseLockHeld = true;
    // Entered among the live handles so that UnlockServiceDatabase accepts it once only.
    handles.insert(sem);
    return sem;
}

BOOL UnlockServiceDatabase(SC_LOCK ScLock)
{
    std::lock_guard<std::mutex> g(handlesLock);
    // Only the lock this process holds now is accepted; a second unlock finds it gone from the
    // set.
    if (!ScLock || ScLock != databaseLock || !handles.erase(ScLock)) {
        SetLastError(ERROR_INVALID_SERVICE_LOCK);
        return FALSE;
    }
    // Releasing before closing gives the count back to the machine's semaphore, so another process
    // can take the lock.
    ReleaseSemaphore(databaseLock, 1, nullptr);
    CloseHandle(databaseLock);
    databaseLock = nullptr;
    databaseLockHeld = false;
    return TRUE;
}

// ---- In a service's program ----

namespace {

std::mutex dispatcherLock;
SERVICE_STATUS_HANDLE__* registered = nullptr;  // the handler RegisterServiceCtrlHandler gave (with 'dispatcherLock')
// Manual-reset. It is non-null only once a dispatcher has started in this process, and
// RegisterServiceCtrlHandlerA requires that.
HANDLE stopped = nullptr;                       // set once the service reported SERVICE_STOPPED

// A ServiceMain of either kind, and the arguments it gets.
struct MainStart {
    // The dispatcher call of the matching kind sets exactly one of mainA and mainW.
    LPSERVICE_MAIN_FUNCTIONA mainA;
    LPSERVICE_MAIN_FUNCTIONW mainW;
    // The arguments ServiceMain gets; the dispatcher calls pass just the service's name.
    std::vector<std::string> args;
};

// Runs on the thread RunDispatcher makes and owns the MainStart from then on, freeing it on
// return. The argument strings live until ServiceMain returns, as the argv pointers need; argc
// leaves out the closing null.
DWORD WINAPI RunServiceMain(LPVOID context)
{
    std::unique_ptr<MainStart> start(static_cast<MainStart*>(context));
    if (start->mainW) {
        std::vector<std::u16string> wide;
        for (auto& a : start->args) wide.push_back(w32::AnsiToWide(a.c_str()));
        std::vector<LPWSTR> argv;
        for (auto& a : wide) argv.push_back(a.data());
        argv.push_back(nullptr);
        start->mainW(DWORD(wide.size()), argv.data());
        return 0;
    }
    std::vector<char*> argv;
    for (auto& a : start->args) argv.push_back(a.data());
    argv.push_back(nullptr);
    start->mainA(DWORD(start->args.size()), argv.data());
    return 0;
}

// Declared here so both dispatcher calls can use it before it is defined.
BOOL RunDispatcher(const char* name, MainStart* start);

}  // namespace

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* lpServiceStartTable)
{
    if (!lpServiceStartTable || !lpServiceStartTable->lpServiceProc) return Fail(ERROR_INVALID_PARAMETER);
    // Spawn sets ZAR_SERVICE, so a program started any other way has no service to run.
    const char* name = std::getenv("ZAR_SERVICE");
    if (!name || !*name) return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    // The table ends at the first entry with no procedure. With no matching name the first entry
    // runs, and when several match the last one wins.
    const SERVICE_TABLE_ENTRYA* entry = lpServiceStartTable;
    // A program of several services runs the one it was started for.
    for (const SERVICE_TABLE_ENTRYA* e = lpServiceStartTable; e->lpServiceProc; e++)
        if (e->lpServiceName && Upper(e->lpServiceName) == Upper(name)) entry = e;
    // ServiceMain gets one argument, the service's name.
    return RunDispatcher(name, new MainStart{entry->lpServiceProc, nullptr, {name}});
}

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable)
{
    if (!lpServiceStartTable || !lpServiceStartTable->lpServiceProc) return Fail(ERROR_INVALID_PARAMETER);
    const char* name = std::getenv("ZAR_SERVICE");
    if (!name || !*name) return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    const SERVICE_TABLE_ENTRYW* entry = lpServiceStartTable;
    // Matches as the ANSI call does: the wanted name is upper-cased and then widened, and each
    // entry is upper-cased for ASCII letters only.
    std::u16string wanted = w32::AnsiToWide(Upper(name).c_str());
    for (const SERVICE_TABLE_ENTRYW* e = lpServiceStartTable; e->lpServiceProc; e++) {
        if (!e->lpServiceName) continue;
        std::u16string entryName(e->lpServiceName);
        for (char16_t& c : entryName)
            if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
        if (entryName == wanted) entry = e;
    }
    return RunDispatcher(name, new MainStart{nullptr, entry->lpServiceProc, {name}});
}

namespace {

// The dispatcher of the service 'name': its ServiceMain on a thread of its
// own, the controls until the service reports it stopped.
BOOL RunDispatcher(const char* name, MainStart* start)
{
    // Both are made here, or opened if the manager already made them. They are auto-reset, so each
    // control and each answer is taken once.
    HANDLE control = CreateEventA(nullptr, FALSE, FALSE, EventName(name, "Control").c_str());
    HANDLE answered = CreateEventA(nullptr, FALSE, FALSE, EventName(name, "Answered").c_str());
    // Only opened: the starting StartServiceA made it, and without it no manager is waiting for
    // this program.
    HANDLE connected = OpenEventA(EVENT_MODIFY_STATE, FALSE, EventName(name, "Connected").c_str());
    // Made before ServiceMain's thread starts, so a RegisterServiceCtrlHandler call from that
    // thread finds the dispatcher running.
    stopped = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!control || !answered || !connected || !stopped) {
        delete start;
        return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    }
    HANDLE main = CreateThread(nullptr, 0, RunServiceMain, start, 0, nullptr);
    if (!main) {
        delete start;
        return Fail(ERROR_SERVICE_NO_THREAD);
    }
    // Set only once the thread exists, so StartServiceA returns only after ServiceMain has been
    // started.
    SetEvent(connected);
    CloseHandle(connected);
    // Controls until the service says it stopped.
    HANDLE waits[2] = {stopped, control};
    for (;;) {
        // stopped is listed first, and WaitForMultipleObjects reports the lower index when both
        // are set, so a stop ends the loop even with a control pending. A failed wait ends it too.
        DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (w != WAIT_OBJECT_0 + 1) break;
        DWORD code = 0;
        HKEY status = OpenStatus(name, false);
        if (status) {
            // Read and removed, so the next control starts from no code; 0 when the value or the
            // key is absent.
            code = ReadDword(status, "Control", 0);
            RegDeleteValueA(status, "Control");
            RegCloseKey(status);
        }
        LPHANDLER_FUNCTION handler = nullptr;
        {
            std::lock_guard<std::mutex> g(dispatcherLock);
            if (registered) handler = registered->handler;
        }
        // The handler runs on this thread, outside dispatcherLock, so it can call
        // SetServiceStatus. A control that arrives before a handler is registered, or with code 0,
        // is answered without being handled.
        if (handler && code) handler(code);
        // Answered in every case, so the waiting ControlService does not run into its timeout.
        SetEvent(answered);
    }
    // The dispatcher call returns only after ServiceMain has returned too.
    WaitForSingleObject(main, INFINITE);
    CloseHandle(main);
    CloseHandle(control);
    CloseHandle(answered);
    return TRUE;
}

}  // namespace

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR lpServiceName, LPHANDLER_FUNCTION lpHandlerProc)
{
    const char* name = std::getenv("ZAR_SERVICE");
    if (!lpHandlerProc || !lpServiceName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Only the service this process runs, named without regard to case, and only once a dispatcher
    // is running.
    if (!name || !stopped || Upper(lpServiceName) != Upper(name)) {
        SetLastError(ERROR_SERVICE_NOT_IN_EXE);
        return nullptr;
    }
    std::lock_guard<std::mutex> g(dispatcherLock);
    // One record per process: registering again replaces the handler and returns the same handle.
    if (!registered) registered = new SERVICE_STATUS_HANDLE__{name, lpHandlerProc};
    registered->handler = lpHandlerProc;
    return registered;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus)
{
    {
        std::lock_guard<std::mutex> g(dispatcherLock);
        // Only the handle this process registered is accepted.
        if (!hServiceStatus || hServiceStatus != registered) return Fail(ERROR_INVALID_HANDLE);
    }
    // Only the states from SERVICE_STOPPED through SERVICE_PAUSED are accepted.
    if (!lpServiceStatus || lpServiceStatus->dwCurrentState < SERVICE_STOPPED ||
        lpServiceStatus->dwCurrentState > SERVICE_PAUSED)
        return Fail(ERROR_INVALID_DATA);
    const std::string& name = hServiceStatus->name;
    // Written with this process's id, so the manager reads the service as stopped if the process
    // ends without a final report.
    WriteStatus(name, *lpServiceStatus, DWORD(::getpid()));
    if (lpServiceStatus->dwCurrentState == SERVICE_STOPPED) {
        // The delete mark is acted on only once the record says stopped. Setting stopped then ends
        // the dispatcher's loop.
        if (ReadConfig(name).deleting) DeleteKeys(name);
        SetEvent(stopped);
    }
    return TRUE;
}

// ---- The wide calls ----

namespace {

// A wide string the call takes as ANSI: 'ok' false when the code page
// cannot hold it (the call then fails rather than naming something else).
struct Narrowed {
    // Whether a string was given at all; Get returns null for null, so the ANSI call sees the same
    // absence.
    bool present = false;
    bool ok = true;
    std::string text;
    explicit Narrowed(LPCWSTR s)
    {
        if (!s) return;
        present = true;
        std::u16string wide(s);
        text = w32::WideToAnsi(wide);
        // Checked by converting back: a character the code page maps to another one, or to a null,
        // fails the round trip.
        ok = w32::AnsiToWide(text.c_str()) == wide && text.find('\0') == std::string::npos;
    }
    LPCSTR Get() const { return present ? text.c_str() : nullptr; }
};

// True when each string narrowed without loss; a null string counts as narrowed.
template <typename... Strings>
bool AllNarrowed(const Strings&... strings)
{
    return (strings.ok && ...);
}

}  // namespace

SC_HANDLE OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD dwDesiredAccess)
{
    // A machine name that cannot be narrowed gets ERROR_INVALID_NAME, as any other machine name
    // does.
    Narrowed machine(lpMachineName), database(lpDatabaseName);
    if (!AllNarrowed(machine, database)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    return OpenSCManagerA(machine.Get(), database.Get(), dwDesiredAccess);
}

SC_HANDLE CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName, DWORD dwDesiredAccess,
                         DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl, LPCWSTR lpBinaryPathName,
                         LPCWSTR lpLoadOrderGroup, LPDWORD lpdwTagId, LPCWSTR lpDependencies,
                         LPCWSTR lpServiceStartName, LPCWSTR lpPassword)
{
    Narrowed name(lpServiceName), display(lpDisplayName), path(lpBinaryPathName), group(lpLoadOrderGroup);
    Narrowed dependencies(lpDependencies), account(lpServiceStartName), password(lpPassword);
    if (!Live(hSCManager)) {  // a bad handle is told first, as in the ANSI call
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // A bad service name gets ERROR_INVALID_NAME, as ValidName would give; the other strings get
    // ERROR_INVALID_PARAMETER.
    if (!name.ok) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    if (!AllNarrowed(display, path, group, dependencies, account, password)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The manager check and all other validation happen in CreateServiceA.
    return CreateServiceA(hSCManager, name.Get(), display.Get(), dwDesiredAccess, dwServiceType, dwStartType,
                          dwErrorControl, path.Get(), group.Get(), lpdwTagId, dependencies.Get(), account.Get(),
                          password.Get());
}

SC_HANDLE OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess)
{
    Narrowed name(lpServiceName);
    // The name error is given only for a live handle, so a bad handle still reports
    // ERROR_INVALID_HANDLE through OpenServiceA. A null name reaches OpenServiceA, which refuses
    // it as ERROR_INVALID_NAME.
    if (Live(hSCManager) && !name.ok) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    return OpenServiceA(hSCManager, name.Get(), dwDesiredAccess);
}

BOOL StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCWSTR* lpServiceArgVectors)
{
    std::vector<Narrowed> args;
    for (DWORD i = 0; i < dwNumServiceArgs && lpServiceArgVectors; i++) {
        args.emplace_back(lpServiceArgVectors[i]);
        // The argument error is given only for a valid service handle; otherwise StartServiceA
        // reports the handle. Null entries pass through as null, and StartServiceA skips them.
        if (!args.back().ok && ServiceHandle(hService)) return Fail(ERROR_INVALID_PARAMETER);
    }
    std::vector<LPCSTR> narrow;
    for (const auto& a : args) narrow.push_back(a.Get());
    // The narrow pointers point into args, which lives until this call returns.
    return StartServiceA(hService, DWORD(narrow.size()), narrow.empty() ? nullptr : narrow.data());
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR lpServiceName, LPHANDLER_FUNCTION lpHandlerProc)
{
    Narrowed name(lpServiceName);
    if (!name.ok) {  // no service of this program has such a name
        SetLastError(ERROR_SERVICE_NOT_IN_EXE);
        return nullptr;
    }
    return RegisterServiceCtrlHandlerA(name.Get(), lpHandlerProc);
}

BOOL InstallOwnProgram(LPCSTR lpMachinePath)
{
    std::string target;
    // The target must be a drive path of the machine, with ZAR_MACHINE set.
    if (!lpMachinePath || !HostFileOf(lpMachinePath, &target)) return Fail(ERROR_PATH_NOT_FOUND);
    // The running program's own file, read through Linux's /proc link.
    const int in = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (in < 0) return Fail(ERROR_FILE_NOT_FOUND);
    // Written beside the target and renamed over it: a running copy of the
    // program keeps its file, and no half-written program is ever started.
    const std::string part = target + ".part";
    // Mode 0755 lets the host run the copy. O_TRUNC discards a .part that an earlier failed copy
    // left behind.
    const int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    bool ok = out >= 0;
    char buffer[65536];
    // A read of 0 ends the copy; a failed read or a short write stops it as a failure.
    while (ok) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0) break;
        ok = n > 0 && ::write(out, buffer, size_t(n)) == n;
    }
    ::close(in);
    // A failed close counts as a failure too, since write errors may surface only there.
    if (out >= 0) ok = ::close(out) == 0 && ok;
    // rename puts the copy in place of the target in one step.
    ok = ok && ::rename(part.c_str(), target.c_str()) == 0;
    // On any failure the partial copy is removed, including when it was never made.
    if (!ok) {
        ::unlink(part.c_str());
        return Fail(ERROR_WRITE_FAULT);
    }
    return TRUE;
}

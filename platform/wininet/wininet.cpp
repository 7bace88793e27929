// The Internet layer's handles and entry points. A handle names a shared
// object; a call holds its object while it works, so InternetCloseHandle
// from another thread only takes the handle out of the table and cancels
// the object's sockets: the blocked call then ends and lets go.
#include "wininet.h"

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ftp_control.h"

// C linkage keeps the names unmangled and default visibility exports them, so each entry point can
// be found by its plain name.
#define WININET_EXPORT extern "C" __attribute__((visibility("default")))

namespace wininet {
namespace {

// Base of every handle's object: kind lets Lookup check a handle's type before its
// static_pointer_cast, and Cancel is what Remove calls on each object it takes out of the table.
struct Object {
    enum Kind { Session, Connection, Find, File } kind;
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    virtual void Cancel() {}
    // Handles, not objects: Remove follows them through the table, so a child already closed on
    // its own is simply not found and skipped.
    std::vector<HINTERNET> children;  // closed with this handle
};

struct SessionObject : Object {
    SessionObject() : Object(Session) {}
    // Atomic because InternetSetStatusCallback may swap it while another thread's call reads it in
    // HandleCreated.
    std::atomic<INTERNET_STATUS_CALLBACK> callback{nullptr};
};

struct ConnectionObject : Object {
    ConnectionObject() : Object(Connection) {}
    // Shuts the control socket, which ends any Command or Reply blocked on it in another thread;
    // that call then sees Cancelled and reports ERROR_INTERNET_OPERATION_CANCELLED.
    void Cancel() override { control.Cancel(); }
    std::shared_ptr<SessionObject> session;
    FtpControl control;
    // Held for each whole exchange of a command and its reply, so two threads' commands never mix
    // their replies on the one stream; InternetCloseHandle only tries it.
    std::mutex commands;  // one command at a time on the control connection
    // True from RETR's preliminary reply until InternetReadFile reads the closing one; while set,
    // the next reply belongs to the transfer, so finds and opens fail and close sends no QUIT.
    bool transferOpen = false;  // under 'commands'
};

struct FindObject : Object {
    FindObject() : Object(Find) {}
    // Closed while its query still waits for the server's reply: the
    // control connection goes, which ends the wait.
    void Cancel() override
    {
        // Once the query is done, the control connection is back in step and still serves the
        // connection handle, so closing the find handle leaves it alone.
        if (querying) connection->control.Cancel();
    }
    std::shared_ptr<ConnectionObject> connection;
    // Starts true so that a close arriving anywhere before the query ends cancels it; every way
    // out of FtpFindFirstFileA clears it.
    std::atomic<bool> querying{true};
};

struct FileObject : Object {
    FileObject() : Object(File) {}
    // A transfer cut off before its end leaves the control connection
    // waiting for a reply the server may never send: it goes too.
    void Cancel() override
    {
        data.Cancel();
        if (!ended) connection->control.Cancel();
    }
    std::shared_ptr<ConnectionObject> connection;
    Socket data;
    // Also set by a failed FtpOpenFileA; once set, InternetReadFile returns TRUE with 0 bytes.
    std::atomic<bool> ended{false};  // the transfer-complete reply was read
};

std::mutex tableLock;
std::map<HINTERNET, std::shared_ptr<Object>> table;
// Starts nonzero and steps by 4, so no handle is null, which is what the entry points return on
// failure.
uintptr_t nextHandle = 0x00CC0004;

HINTERNET Insert(const std::shared_ptr<Object>& object, HINTERNET parent)
{
    std::lock_guard<std::mutex> hold(tableLock);
    HINTERNET handle = reinterpret_cast<HINTERNET>(nextHandle);
    nextHandle += 4;
    table[handle] = object;
    // If the parent was closed meanwhile, the child is not linked and goes only with its own
    // close.
    if (parent) {
        auto p = table.find(parent);
        if (p != table.end()) p->second->children.push_back(handle);
    }
    return handle;
}

template <class T>
std::shared_ptr<T> Lookup(HINTERNET handle, Object::Kind kind)
{
    // The shared_ptr returned keeps the object alive through a concurrent Remove for as long as
    // the caller holds it; both failures set the error, so callers just return.
    std::lock_guard<std::mutex> hold(tableLock);
    auto found = table.find(handle);
    if (found == table.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (found->second->kind != kind) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        return nullptr;
    }
    return std::static_pointer_cast<T>(found->second);
}

// Takes the handle and its children out of the table; their objects are
// cancelled and freed when the last call holding them ends.
bool Remove(HINTERNET handle)
{
    // Objects are gathered under the lock and cancelled after it is released, so socket shutdowns
    // never run while tableLock is held.
    std::vector<std::shared_ptr<Object>> gone;
    {
        std::lock_guard<std::mutex> hold(tableLock);
        // An explicit stack walks the tree: closing a connection with a find and a file under it
        // takes out all three, each cancelled once.
        std::vector<HINTERNET> pending{handle};
        while (!pending.empty()) {
            HINTERNET h = pending.back();
            pending.pop_back();
            auto found = table.find(h);
            if (found == table.end()) continue;
            pending.insert(pending.end(), found->second->children.begin(), found->second->children.end());
            gone.push_back(found->second);
            table.erase(found);
        }
    }
    for (auto& object : gone) object->Cancel();
    // False only when neither the handle nor any child was still in the table.
    return !gone.empty();
}

// The server's last reply, per thread, for InternetGetLastResponseInfoA.
thread_local std::string lastResponse;

bool Fail(DWORD error, const FtpControl* control = nullptr)
{
    // Without a control connection lastResponse keeps whatever this thread's earlier call left
    // there.
    if (control) lastResponse = control->LastReply();
    // A cancel wins over the given error, since a close from another thread is what cut the
    // exchange.
    SetLastError(control && control->Cancelled() ? DWORD(ERROR_INTERNET_OPERATION_CANCELLED) : error);
    return false;
}

// Reports the new handle before the call blocks, when the caller gave a
// context to report it with.
void HandleCreated(const std::shared_ptr<SessionObject>& session, HINTERNET handle, DWORD_PTR context)
{
    INTERNET_STATUS_CALLBACK callback = session->callback.load();
    if (!context || !callback || callback == INTERNET_INVALID_STATUS_CALLBACK) return;
    // dwResult carries the new handle as an integer; dwError is 0.
    INTERNET_ASYNC_RESULT result{reinterpret_cast<DWORD_PTR>(handle), 0};
    callback(handle, context, INTERNET_STATUS_HANDLE_CREATED, &result, sizeof result);
}

}  // namespace
}  // namespace wininet

using namespace wininet;

WININET_EXPORT HINTERNET InternetOpenA(LPCSTR, DWORD, LPCSTR, LPCSTR, DWORD)
{
    // The arguments are ignored: every session is alike and owns no sockets.
    return Insert(std::make_shared<SessionObject>(), nullptr);
}

WININET_EXPORT INTERNET_STATUS_CALLBACK InternetSetStatusCallback(HINTERNET session, INTERNET_STATUS_CALLBACK callback)
{
    auto object = Lookup<SessionObject>(session, Object::Session);
    if (!object) return INTERNET_INVALID_STATUS_CALLBACK;
    // Returns the previous callback; on a bad handle the invalid-callback value comes back with
    // Lookup's error set.
    return object->callback.exchange(callback);
}

WININET_EXPORT HINTERNET InternetConnectA(HINTERNET session, LPCSTR serverName, INTERNET_PORT port, LPCSTR user,
                                          LPCSTR password, DWORD service, DWORD, DWORD_PTR context)
{
    auto owner = Lookup<SessionObject>(session, Object::Session);
    if (!owner) return nullptr;
    if (service != INTERNET_SERVICE_FTP || !serverName || !*serverName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string host = serverName;
    uint16_t at = port ? port : uint16_t(INTERNET_DEFAULT_FTP_PORT);
    // The last colon splits: "host:2121" gives host "host" and port 2121, overriding the port
    // argument; strtoul stops at a non-digit, so "host:" yields 0 and is refused.
    if (const size_t colon = host.rfind(':'); colon != std::string::npos) {
        const unsigned long named = std::strtoul(host.c_str() + colon + 1, nullptr, 10);
        if (named == 0 || named > 65535) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        at = uint16_t(named);
        host.erase(colon);
    }
    auto connection = std::make_shared<ConnectionObject>();
    connection->session = owner;
    // The handle is in the table and reported before the log-in blocks, so InternetCloseHandle
    // from another thread can find it and cancel the connect or a reply wait.
    HINTERNET handle = Insert(connection, session);
    HandleCreated(owner, handle, context);
    uint32_t error = 0;
    const std::string name = user && *user ? user : "anonymous";
    // Anonymous with a null password sends "guest@"; a named user with a null password sends an
    // empty PASS.
    const std::string secret = password ? password : (name == "anonymous" ? "guest@" : "");
    std::lock_guard<std::mutex> hold(connection->commands);
    if (!connection->control.Open(host, at, name, secret, &error)) {
        // Set directly rather than through Fail, because Open's own error already accounts for a
        // cancel.
        lastResponse = connection->control.LastReply();
        // Removes the half-open connection; its object is freed when this function's last
        // reference goes.
        Remove(handle);
        SetLastError(error);
        return nullptr;
    }
    return handle;
}

WININET_EXPORT HINTERNET FtpFindFirstFileA(HINTERNET connectionHandle, LPCSTR path, LPWIN32_FIND_DATAA data, DWORD,
                                           DWORD_PTR context)
{
    auto connection = Lookup<ConnectionObject>(connectionHandle, Object::Connection);
    if (!connection) return nullptr;
    if (!path || !*path || std::strpbrk(path, "*?")) {
        SetLastError(ERROR_INVALID_PARAMETER);  // one file by name: no patterns
        return nullptr;
    }
    auto find = std::make_shared<FindObject>();
    find->connection = connection;
    HINTERNET handle = Insert(find, connectionHandle);
    HandleCreated(connection->session, handle, context);
    std::lock_guard<std::mutex> hold(connection->commands);
    FtpControl& control = connection->control;
    // querying is cleared before Remove so that FindObject::Cancel leaves the control connection,
    // which is still in step after a whole reply.
    auto fail = [&](DWORD error) {
        find->querying = false;
        Fail(error, &control);
        Remove(handle);
        return nullptr;
    };
    // The transfer's closing reply is still due on this connection; a SIZE now would read it as
    // its own.
    if (connection->transferOpen) return fail(ERROR_FTP_TRANSFER_IN_PROGRESS);
    uint64_t size = 0;
    int code = control.Command(std::string("SIZE ") + path);
    if (code == 213) {
        // Skips the code and its space: "213 1048576\r\n" gives 1048576.
        size = std::strtoull(control.LastReply().c_str() + 4, nullptr, 10);
    } else if (code == 500 || code == 502) {
        // No SIZE: the machine-readable listing of the one file.
        code = control.Command(std::string("MLST ") + path);
        const std::string& reply = control.LastReply();
        // Matches the fact as "Size=" or "size="; "type=file;size=512; name" yields 512.
        const size_t fact = reply.find("ize=");
        if (code != 250 || fact == std::string::npos) return fail(ERROR_NO_MORE_FILES);
        size = std::strtoull(reply.c_str() + fact + 4, nullptr, 10);
    } else {
        // Code 0 means the connection is gone; any other refusal counts as no such file.
        return fail(code == 0 ? DWORD(ERROR_INTERNET_CONNECTION_ABORTED) : DWORD(ERROR_NO_MORE_FILES));
    }
    if (data) {
        std::memset(data, 0, sizeof *data);
        data->dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
        // Splits the 64-bit size: 0x140000000 bytes gives high 1 and low 0x40000000.
        data->nFileSizeLow = DWORD(size);
        data->nFileSizeHigh = DWORD(size >> 32);
        const char* slash = std::strrchr(path, '/');
        // The memset left the last byte zero, so copying at most MAX_PATH - 1 keeps a long name
        // terminated; the name is the text after the last slash.
        std::strncpy(data->cFileName, slash ? slash + 1 : path, MAX_PATH - 1);
    }
    find->querying = false;
    return handle;
}

WININET_EXPORT HINTERNET FtpOpenFileA(HINTERNET connectionHandle, LPCSTR path, DWORD access, DWORD, DWORD_PTR context)
{
    auto connection = Lookup<ConnectionObject>(connectionHandle, Object::Connection);
    if (!connection) return nullptr;
    if (!path || !*path || access != GENERIC_READ) {
        SetLastError(ERROR_INVALID_PARAMETER);  // the layer reads; it writes nothing
        return nullptr;
    }
    auto file = std::make_shared<FileObject>();
    file->connection = connection;
    HINTERNET handle = Insert(file, connectionHandle);
    HandleCreated(connection->session, handle, context);
    // The data connection is opened with PASV before RETR, since the server sends the file over it
    // as soon as RETR is accepted.
    std::lock_guard<std::mutex> hold(connection->commands);
    FtpControl& control = connection->control;
    auto fail = [&](DWORD error) {
        // No transfer was opened: the control connection is left as it
        // stands, for the connection's next request.
        file->ended = true;
        Fail(error, &control);
        Remove(handle);
        return nullptr;
    };
    if (connection->transferOpen) return fail(ERROR_FTP_TRANSFER_IN_PROGRESS);
    if (!control.OpenData(file->data)) return fail(ERROR_INTERNET_EXTENDED_ERROR);
    const int code = control.Command(std::string("RETR ") + path);
    // 150 and 125 are the preliminary replies that the transfer is starting; its closing reply is
    // read by InternetReadFile.
    if (code != 150 && code != 125) return fail(code == 0 ? ERROR_INTERNET_CONNECTION_ABORTED : ERROR_INTERNET_EXTENDED_ERROR);
    connection->transferOpen = true;
    return handle;
}

WININET_EXPORT BOOL InternetReadFile(HINTERNET fileHandle, LPVOID buffer, DWORD size, LPDWORD read)
{
    auto file = Lookup<FileObject>(fileHandle, Object::File);
    if (!file) return FALSE;
    if (!read || (!buffer && size)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *read = 0;
    // After the closing reply every read returns TRUE with 0 bytes, as at a file's end; a
    // zero-size read does nothing.
    if (file->ended || size == 0) return TRUE;
    // Runs without the commands lock, so a close from another thread can still cancel it.
    const long n = file->data.Receive(buffer, size);
    if (n > 0) {
        *read = DWORD(n);
        return TRUE;
    }
    // A failed or cancelled receive leaves transferOpen set, since the closing reply was never
    // read.
    if (n < 0) return Fail(file->data.Cancelled() ? ERROR_INTERNET_OPERATION_CANCELLED : ERROR_INTERNET_CONNECTION_ABORTED);
    // The data connection ended: the file is whole only if the server says so.
    std::lock_guard<std::mutex> hold(file->connection->commands);
    FtpControl& control = file->connection->control;
    // Only after the data connection ends is the closing reply read, such as 226; the lock is
    // needed because the control connection is shared.
    const int code = control.Reply();
    // Cleared whatever the reply, so the connection accepts new requests even after a failed
    // transfer.
    file->connection->transferOpen = false;
    if (code != 226 && code != 250) return Fail(code == 0 ? ERROR_INTERNET_CONNECTION_ABORTED : ERROR_INTERNET_EXTENDED_ERROR, &control);
    file->ended = true;
    return TRUE;
}

WININET_EXPORT BOOL InternetCloseHandle(HINTERNET handle)
{
    std::shared_ptr<Object> object;
    {
        std::lock_guard<std::mutex> hold(tableLock);
        auto found = table.find(handle);
        if (found == table.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        object = found->second;
    }
    if (object->kind == Object::Connection) {
        auto connection = std::static_pointer_cast<ConnectionObject>(object);
        // If another call holds the lock it is blocked on the server; QUIT is then skipped and
        // Remove's cancel ends that call instead of waiting for it.
        if (connection->commands.try_lock()) {
            // Idle: a polite end.
            if (!connection->transferOpen) connection->control.Quit();
            connection->commands.unlock();
        }
    }
    Remove(handle);
    return TRUE;
}

WININET_EXPORT BOOL InternetGetLastResponseInfoA(LPDWORD error, LPSTR buffer, LPDWORD length)
{
    if (!error || !length) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *error = 0;
    // The size reported on failure counts the NUL, the one on success does not: for "220
    // ready\r\n" (11 characters), length 11 fails and becomes 12, and length 12 succeeds and
    // becomes 11.
    if (!buffer || *length <= lastResponse.size()) {
        *length = DWORD(lastResponse.size() + 1);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, lastResponse.c_str(), lastResponse.size() + 1);
    *length = DWORD(lastResponse.size());
    return TRUE;
}

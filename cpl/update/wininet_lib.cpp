/*
 * Loads WININET.DLL at run time and resolves its eight named entry points into typed function
 * pointers. Bind looks up every name into a local array before storing any pointer, so one missing
 * name frees the module and leaves all pointers null. WinInet hands every caller the same
 * function-local static instance.
 */
#include "wininet_lib.h"

#include <cstring>

const char* const CWinInetLib::kEntryNames[kEntryCount] = {
    "InternetOpenA",    "InternetSetStatusCallback",    "InternetConnectA", "InternetCloseHandle",
    "InternetReadFile", "InternetGetLastResponseInfoA", "FtpOpenFileA",     "FtpFindFirstFileA"};

namespace {

// GetProcAddress's untyped answer into an entry point's own type.
template <class F>
void Take(FARPROC address, F* slot)
{
    // The memcpy copies the address bits into the typed slot, so the sizes must match.
    static_assert(sizeof(F) == sizeof(FARPROC));
    std::memcpy(slot, &address, sizeof address);
}

}  // namespace

bool CWinInetLib::Bind()
{
    if (m_module) return true;
    m_module = LoadLibraryA("WININET.DLL");
    if (!m_module) return false;
    // Collecting first means no field is set unless all eight lookups succeed.
    FARPROC found[kEntryCount] = {};
    for (int i = 0; i < kEntryCount; ++i) {
        found[i] = GetProcAddress(m_module, kEntryNames[i]);
        if (!found[i]) {
            Free();
            return false;
        }
    }
    // Indices follow kEntryNames; reordering one list without the other stores an address under
    // the wrong type.
    Take(found[0], &pInternetOpen);
    Take(found[1], &pInternetSetStatusCallback);
    Take(found[2], &pInternetConnect);
    Take(found[3], &pInternetCloseHandle);
    Take(found[4], &pInternetReadFile);
    Take(found[5], &pInternetGetLastResponseInfo);
    Take(found[6], &pFtpOpenFile);
    Take(found[7], &pFtpFindFirstFile);
    return true;
}

void CWinInetLib::Free()
{
    if (m_module) FreeLibrary(m_module);
    // Nulling the module makes IsBound false and lets a later Bind load again.
    Clear();
}

void CWinInetLib::Clear()
{
    m_module = nullptr;
    pInternetOpen = nullptr;
    pInternetSetStatusCallback = nullptr;
    pInternetConnect = nullptr;
    pInternetCloseHandle = nullptr;
    pInternetReadFile = nullptr;
    pInternetGetLastResponseInfo = nullptr;
    pFtpOpenFile = nullptr;
    pFtpFindFirstFile = nullptr;
}

CWinInetLib& WinInet()
{
    static CWinInetLib library;
    return library;
}

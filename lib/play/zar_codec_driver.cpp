// The codec library binding: LoadLibraryA, GetProcAddress("DriverProc"),
// DRV_OPEN with the installable-codec open block, messages, DRV_CLOSE.

#include "zar_codec_driver.h"

CCodecDriver::CCodecDriver(const char* libraryName) : m_libraryName(libraryName ? libraryName : "") {}

CCodecDriver::~CCodecDriver() { Close(); }

int32_t CCodecDriver::Open(DWORD flags)
{
    // An earlier Open's module is kept, so calling Open again after a failure loads the library
    // only once.
    if (!m_module) m_module = LoadLibraryA(m_libraryName.c_str());
    if (!m_module) return kNoLibrary;
    m_driverProc = reinterpret_cast<CODEC_DRIVERPROC>(reinterpret_cast<void*>(GetProcAddress(m_module, "DriverProc")));
    if (!m_driverProc) return kNoEntry;
    ICOPEN open{};
    open.dwSize = sizeof open;
    open.fccType = ICTYPE_VIDEO;
    open.fccHandler = ZarFourCC('M', 'J', 'P', 'G');
    open.dwFlags = flags;
    // DRV_OPEN goes with driver identifier 0; the nonzero answer becomes the identifier every
    // later message carries.
    m_driverId = DWORD_PTR(m_driverProc(0, nullptr, DRV_OPEN, 0, LPARAM(&open)));
    return m_driverId ? 0 : kOpenRefused;
}

LRESULT CCodecDriver::CallDriverProc(UINT message, LPARAM parameter1, LPARAM parameter2)
{
    // Before a successful entry lookup this answers kNoEntry, without calling the codec.
    if (!m_driverProc) return LRESULT(kNoEntry);
    return m_driverProc(m_driverId, nullptr, message, parameter1, parameter2);
}

LRESULT CCodecDriver::Close()
{
    LRESULT result = 0;
    // Both fields are cleared afterwards, so a second Close sends nothing.
    if (m_driverId && m_driverProc) result = m_driverProc(m_driverId, nullptr, DRV_CLOSE, 0, 0);
    m_driverId = 0;
    m_driverProc = nullptr;
    if (m_module) {
        // FreeLibrary's answer overwrites DRV_CLOSE's.
        result = FreeLibrary(m_module);
        m_module = nullptr;
    }
    return result;
}

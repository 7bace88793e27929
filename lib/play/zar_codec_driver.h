// A codec library reached directly through its DriverProc entry, without a
// codec manager: one object a library name, holding the loaded module, the
// entry point and the driver identifier the open message returned.
#pragma once

#include <string>

#include "platform/vfw/vfw_codec.h"

class CCodecDriver {
public:
    static constexpr int32_t kNoLibrary = int32_t(0x80070485);    // the library does not load
    static constexpr int32_t kNoEntry = int32_t(0x80070482);      // it has no DriverProc
    static constexpr int32_t kOpenRefused = int32_t(0x8007045A);  // DRV_OPEN answered 0

    explicit CCodecDriver(const char* libraryName);
    ~CCodecDriver();
    CCodecDriver(const CCodecDriver&) = delete;
    CCodecDriver& operator=(const CCodecDriver&) = delete;

    // Loads the library, finds DriverProc and sends DRV_OPEN with an open
    // block of type "vidc", handler "MJPG" and these flags (the mode). A
    // failure leaves the library loaded until Close.
    int32_t Open(DWORD flags);
    // The codec's answer to one message on the opened driver.
    LRESULT CallDriverProc(UINT message, LPARAM parameter1, LPARAM parameter2);
    // DRV_CLOSE when open, then the library freed: FreeLibrary's answer
    // when a library was loaded, else DRV_CLOSE's (0 when nothing was open).
    LRESULT Close();

    bool IsOpen() const { return m_driverId != 0; }

private:
    std::string m_libraryName;
    HMODULE m_module = nullptr;
    CODEC_DRIVERPROC m_driverProc = nullptr;
    DWORD_PTR m_driverId = 0;
};

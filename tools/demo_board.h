// A board as the demo's sections use it: \\.\KIVZAR<n> opened from user
// mode, and one control code at a time. A board that does not open or a
// call that fails is a failed check of the section, naming what failed:
// the steps after it do not run, and the summary must not call it passed.
#pragma once

#include <cstdint>
#include <string>

#include "tools/demo_verdict.h"
#include "win32.h"

class DemoBoard {
public:
    explicit DemoBoard(unsigned long index)
    {
        const std::string name = "\\\\.\\KIVZAR" + std::to_string(index);
        handle_ = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (handle_ == INVALID_HANDLE_VALUE) openError_ = GetLastError();
    }
    ~DemoBoard()
    {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    DemoBoard(const DemoBoard&) = delete;
    DemoBoard& operator=(const DemoBoard&) = delete;

    // False after a failed check saying why the board did not open.
    bool Open() const
    {
        if (handle_ == INVALID_HANDLE_VALUE)
            verdict::Check(false, "the board opens", "error " + std::to_string(openError_));
        return handle_ != INVALID_HANDLE_VALUE;
    }
    bool Call(uint32_t code, const char* what, const void* in, uint32_t inBytes, void* out = nullptr,
              uint32_t outBytes = 0)
    {
        DWORD bytes = 0;
        if (DeviceIoControl(handle_, code, const_cast<void*>(in), inBytes, out, outBytes, &bytes, nullptr))
            return true;
        verdict::Check(false, std::string("the board's call succeeds: ") + what,
                       "error " + std::to_string(GetLastError()));
        return false;
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    DWORD openError_ = 0;
};

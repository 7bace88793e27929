#include "tests/fuzz/fuzz_machine.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/nt/machine.h"
#include "platform/win32/w32_host.h"
#include "platform/win32/win32.h"

// Defined by libFuzzer's runtime, absent from the seed-corpus program.
extern "C" void __libfuzzer_is_present() __attribute__((weak));

namespace fuzzmachine {

namespace {

std::string folder;

void ShutDown()
{
    if (nt::Machine::Running()) nt::Machine::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// Under libFuzzer the program ends by exit() once its time is up, after
// tens of thousands of inputs; the machine's shutdown there has been seen to
// stop the program on its kernel threads instead of letting it end (a join
// refused as a deadlock, files of the machine still open). The fuzzer's
// work is done by then: the machine's folder goes, and the program ends
// with the status libFuzzer gave, without the machine's shutdown and the
// static objects' destructors the machine's threads still use. The seed
// run shuts the machine down as any program does.
void EndFuzzer(int status, void*)
{
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    std::fflush(nullptr);
    std::_Exit(status);
}

bool Booted()
{
    static const bool booted = [] {
        w32host::StayEmbedded();
        folder = (std::filesystem::temp_directory_path() / ("fuzz-machine-" + std::to_string(getpid()))).string();
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        nt::MachineOptions options;
        options.folder = folder;
        options.loadDrivers = false;
        if (!NT_SUCCESS(nt::Machine::Boot(options))) return false;
        if (__libfuzzer_is_present)
            on_exit(EndFuzzer, nullptr);
        else
            std::atexit(ShutDown);
        return true;
    }();
    return booted;
}

}  // namespace

std::string InputFile(const uint8_t* data, size_t size, const char* extension)
{
    if (!Booted()) return {};
    char temp[MAX_PATH] = {};
    GetTempPathA(sizeof temp, temp);
    const std::string path = std::string(temp) + "input" + extension;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    DWORD written = 0;
    const bool whole = size == 0 || (WriteFile(file, data, DWORD(size), &written, nullptr) && written == size);
    CloseHandle(file);
    return whole ? path : std::string();
}

}  // namespace fuzzmachine

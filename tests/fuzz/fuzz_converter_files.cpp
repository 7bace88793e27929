// The media converters' readers of Amx clips and stills, Otq tapes and Qlf
// files, each converting the input into a KIV media file: the input's first
// byte picks the converter (modulo 3: Amx 0, Otq 1, Qlf 2), the rest is the
// source file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/win32/win32.h"
#include "shell/AmvToZar/amx_convert.h"
#include "shell/OsqToZar/otq_convert.h"
#include "shell/QlfToZar/qlf_convert.h"
#include "tests/fuzz/fuzz_machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const int kind = data[0] % 3;
    static const char* const kExtensions[3] = {".amx", ".otq", ".qlf"};
    const std::string source = fuzzmachine::InputFile(data + 1, size - 1, kExtensions[kind]);
    if (source.empty()) return 0;
    const std::string target = source + ".kiv";
    HANDLE output = CreateFileA(target.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output == INVALID_HANDLE_VALUE) return 0;
    KivConvertProgress progress;
    switch (kind) {
    case 0: {
        AmxHeaderInfo info;
        if (ReadAmxHeader(source.c_str(), &info)) {
            AmxConvertSettings settings;
            settings.workers = 1;
            ConvertAmxFile(source.c_str(), output, settings, &progress);
        }
        break;
    }
    case 1: ConvertOtqFile(source.c_str(), output, &progress); break;
    default: ConvertQlfFile(source.c_str(), output, &progress); break;
    }
    CloseHandle(output);
    DeleteFileA(target.c_str());
    return 0;
}

// Bitmap (.bmp) files as the graphics store loads them: header, palette
// and pixels, for a 486- and a 576-line store (the input's first byte
// picks), the rest of the input as the file.
#include <cstddef>
#include <cstdint>

#include "lib/effects/zar_dib_file.h"
#include "tests/fuzz/fuzz_machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const std::string path = fuzzmachine::InputFile(data + 1, size - 1, ".bmp");
    if (path.empty()) return 0;
    CDibFile file(path, (data[0] & 1) ? 576 : 486);
    if (file.ReadHeader(false)) file.LoadImage();
    return 0;
}

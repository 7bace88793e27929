// Wipe-pattern files as the library loads them for a board: header, body
// plain or packed, split into fields. The input's first byte picks the
// board (bit 0: 625 lines), the split (bit 1) and a header-only load (bit
// 2); the rest is the file.
#include <cstddef>
#include <cstdint>

#include "lib/effects/zar_wfx_file.h"
#include "tests/fuzz/fuzz_machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const std::string path = fuzzmachine::InputFile(data + 1, size - 1, ".dwfx");
    if (path.empty()) return 0;
    CWfxFile wipe((data[0] & 1) ? 2 : 1);
    if (wipe.Load(path.c_str(), data[0] & 2, data[0] & 4) == 1) wipe.Unpack();
    return 0;
}

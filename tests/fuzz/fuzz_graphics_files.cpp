// Graphics files as the library opens them by their extension: bitmaps,
// titles (.kvt, through the title library) and plug-in images (.vii and
// .icg, through the image-reader library), header, use and the whole image.
// The input's first byte picks the extension (modulo 4: .bmp 0, .kvt 1,
// .vii 2, .icg 3) and, by bit 2, a 625-line board; the rest is the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/effects/zar_gfx_file.h"
#include "tests/fuzz/fuzz_machine.h"

namespace {

// The outside libraries are found where the build puts them.
const bool libraryPath = (::setenv("ZAR_DLL_PATH", GFX_LIBRARY_DIR, 1), true);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || !libraryPath) return 0;
    static const char* const kExtensions[4] = {".bmp", ".kvt", ".vii", ".icg"};
    const bool is625 = data[0] & 4;
    const std::string path = fuzzmachine::InputFile(data + 1, size - 1, kExtensions[data[0] % 4]);
    if (path.empty()) return 0;
    CGfxFileHolder holder;
    if (OpenGraphicsFile(is625 ? 576 : 486, is625 ? 625 : 525, path.c_str(), &holder) != 1 || !holder.file) return 0;
    uint32_t use = 0;
    holder.file->GetUse(&use, false);
    holder.file->LoadImage();
    return 0;
}

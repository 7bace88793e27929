// The software update's description file as the applet reads it from the
// server's copy: the profile reading under it, the entries, their macros,
// versions and order.
#include <cstddef>
#include <cstdint>

#include "cpl/update/upd_file.h"
#include "tests/fuzz/fuzz_machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzzmachine::InputFile(data, size, ".UPD");
    if (path.empty()) return 0;
    CUpdFile upd;
    upd.SetServerFolder("/ZAR/");
    upd.Load(path);
    for (int i = 0; i < upd.GetCount(); ++i) {
        upd.GetFilename(i);
        upd.GetDisplayName(i);
        upd.GetVersion(i);
        upd.IsOptional(i);
    }
    return 0;
}

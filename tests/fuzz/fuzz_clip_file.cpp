// The clip file (.kiv) reader over the input as the file: header, chunk
// chain, format chunks, both index chunks, and the info block's time-code
// record.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lib/play/zar_clip_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const kiv::ReadAt read = [&](uint64_t offset, void* buffer, uint32_t bytes) {
        if (offset > size || bytes > size - offset) return false;
        std::memcpy(buffer, data + offset, bytes);
        return true;
    };
    kiv::Clip clip;
    if (kiv::ReadClip(read, &clip) == 0) {
        kiv::TimeCode tc;
        kiv::GetStartTimeCode(clip.info, &tc);
    }
    return 0;
}

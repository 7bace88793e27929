// The audio of a DV frame: its AAUX source pack and the samples it names,
// for a 525- and a 625-line frame (the input's first byte picks), the
// input as the frame's bytes, zero-filled to a whole frame.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lib/play/zar_dv_avi_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const bool pal = data[0] & 1;
    std::vector<uint8_t> frame(dvavi::FrameBytes(pal), 0);
    std::memcpy(frame.data(), data + 1, std::min(size - 1, frame.size()));
    dvavi::ReadAudioPack(frame.data(), pal);
    std::vector<int16_t> pairs(2 * dvavi::kMaxSamplesPerFrame);
    dvavi::ExtractAudio(frame.data(), pal, pairs.data());
    return 0;
}

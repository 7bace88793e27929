// WAVE files and the audio streams of AVI files as the audio server opens
// and reads them: the input's first byte picks the reader (and, for AVI,
// the stream), the rest is the file. Reads go to the start, the middle and
// the last frames the header promises.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/play/zar_audio_obj_avi.h"
#include "lib/play/zar_audio_obj_wav.h"
#include "tests/fuzz/fuzz_machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const bool avi = data[0] & 1;
    const std::string path = fuzzmachine::InputFile(data + 1, size - 1, avi ? ".avi" : ".wav");
    if (path.empty()) return 0;
    const std::u16string wide(path.begin(), path.end());
    CAudioObjWav wave(wide);
    CAudioObjAvi video(wide, (data[0] >> 1) & 3);
    CAudioObj& source = avi ? static_cast<CAudioObj&>(video) : wave;
    ZAR_AUDIO_SOURCE_FORMAT format;
    if (source.Open(&format) != 0) return 0;
    std::vector<uint8_t> buffer(4096);
    const uint32_t frames = format.blockAlign ? uint32_t(buffer.size() / format.blockAlign) : 0;
    for (int64_t at : {int64_t(0), format.length / 2, format.length - 1})
        if (frames && at >= 0) source.Read(at, frames, uint32_t(buffer.size()), buffer.data(), 48000);
    source.Close();
    return 0;
}

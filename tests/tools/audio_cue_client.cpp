// A client program of a machine host that links ZarDll: opens board 0, cues
// a tone alone and plays it, and says "cue <result>" (0 when the board took
// the audio), or "open <result>" when the board did not open.
#include <cstdio>

#include "tests/tools/audio_cue.h"

int main()
{
    ZAR_BOARD board = nullptr;
    if (int32_t opened = ZarDcOpen(0, &board); opened != ZAR_OK) {
        std::printf("open %d\n", int(opened));
        return 1;
    }
    const int32_t result = audiocue::CueToneAndPlay(board);
    std::printf("cue %d\n", int(result));
    std::fflush(stdout);
    ZarDcClose(board);
    return result == ZAR_OK ? 0 : 1;
}

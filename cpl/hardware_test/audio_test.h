// The Test page's audio processing test: a chirp played on each of the
// eight tracks through the DSPs' track controls (unity gain, then a
// band-pass equaliser) and the digital and analog loop-back, each output
// channel captured and compared with its audio reference.
#pragma once

#include <cstdint>

class CPpTest;
namespace testpage {
struct HardwareTest;
}

namespace audiotest {

inline constexpr int kSamples = 16384;  // frames a play buffer and the capture hold

// out[0..63] silence, then amplitude x sin(2 pi f t^3 + phase) with
// t = (k - 64) / 8128, f = 75 (slow) or 250.
void MakeChirp(double* out, int n, double amplitude, double phase, bool slow);
// Clears both four-channel play buffers, then puts the chirp as 16-bit
// samples on the track's channel: tracks 0-3 in A, 4-7 in B.
void PlaceTrack(int16_t* a, int16_t* b, const double* chirp, int n, int track);
// One channel (0 left, 1 right) of a stereo capture.
void ExtractChannel(const int16_t* capture, int16_t* out, int n, int channel);

// Holds the board's audio lock from its start to its end; without the lock
// it reports so and does nothing else.
testpage::HardwareTest AudioTest(CPpTest& page);

}  // namespace audiotest

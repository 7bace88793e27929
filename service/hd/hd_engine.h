// The HD engine's operations, called by the service: the binding of the
// two HD codec libraries, codec contexts, and the conversions between
// images, compressed HD frames and SD carrier frames. Failures are a 0 or
// none result; nothing is thrown or logged.
#pragma once

#include <cstdint>

#include "outside/pixosys/pixosys.h"
#include "include/hd_codec.h"

namespace hd {

// Binds "hdc_dec.dll" and "hdc_enc.dll" once for the process. The path
// names a file; its folder (up to the last backslash) is where the
// libraries are tried first and where "hdc_enc.cfg" and "hdc_dec.cfg"
// are read. 1 bound, 0 not.
int BindHdCodec(const char* path);

// A fresh context for encoding (1) or decoding (0); none while the codec
// is not bound, when its init fails, or when the compressed frame it asks
// for could not hold a whole carried frame.
HD_CODEC_CONTEXT* CreateHdCodecContext(int encoder);
void DestroyHdCodecContext(HD_CODEC_CONTEXT* context);
// The plane set handed out: the planes to fill before an encode without
// an image, or the planes of the last decode.
void GetHdCodecPlanes(HD_CODEC_CONTEXT* context, uint8_t** luma, uint8_t** cb, uint8_t** cr);

// Compresses the image (or, with none, the planes as they stand) and
// protects the result with the outer code: the compressed frame's address
// (607,488 bytes), or none.
uint8_t* EncodeHdImage(pixosys::Image* image, uint32_t frameTag, HD_CODEC_CONTEXT* context, int format);
int PackHdFrame(HD_CODEC_CONTEXT* context, uint8_t* sdFrame, int format);
int UnpackHdFrame(const uint8_t* sdFrame, HD_CODEC_CONTEXT* context, int format);
// 1 only when the protected head of the frame needed nothing at all.
int CorrectHdFrame(HD_CODEC_CONTEXT* context);
// Decodes the compressed frame, concealing from the previous frame when
// the decoder asks to; converts the planes into the image when one is
// given (1440 or 1920 wide, at most 1080 lines). 1 / 0.
int DecodeHdImage(pixosys::Image* image, uint32_t frameTag, HD_CODEC_CONTEXT* context, int format);

}  // namespace hd

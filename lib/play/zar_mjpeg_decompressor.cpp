// The decompressing M-JPEG wrapper.

#include "zar_mjpeg_decompressor.h"

#include <new>

#include "zar_mjpeg_codec_names.h"
#include "zar_mjpeg_format.h"

// Any failure in this constructor leaves m_opened at 0, so IsOpen is false and every
// DecompressFrame call returns -1.
CMjpegDecompressor::CMjpegDecompressor(const char* libraryName)
    : m_driver(new (std::nothrow) CCodecDriver(libraryName ? libraryName : kMjpegCodecLibrary1))
{
    if (!m_driver || m_driver->Open(ICMODE_DECOMPRESS) != 0) return;
    mjpeg::CodecState state;
    // The codec must answer with the byte count it took, sizeof state (16); any other answer
    // counts as a failure to open.
    if (m_driver->CallDriverProc(ICM_SETSTATE, LPARAM(&state), sizeof state) != sizeof state) return;
    m_opened = 1;
}

CMjpegDecompressor::~CMjpegDecompressor()
{
    if (m_driver) m_driver->Close();
}

int32_t CMjpegDecompressor::DecompressFrame(DWORD format, bool lines625, uint32_t jpegUnits, const void* jpeg,
                                            void* destination)
{
    if (!m_opened) return -1;
    mjpeg::PixelFormat pixels;
    if (!mjpeg::DescribeFormat(format, &pixels)) return mjpeg::kUnknownFormat;
    BITMAPINFOHEADER input{};
    input.biSize = sizeof input;
    input.biWidth = mjpeg::kFieldWidth;
    input.biHeight = mjpeg::FieldHeight(lines625);
    input.biPlanes = 1;
    input.biBitCount = 16;
    input.biCompression = mjpeg::kMjpg;
    // jpegUnits counts 512-byte units: 30 units give an input size of 15360 bytes.
    input.biSizeImage = jpegUnits * 512;
    // The output keeps the input's width and height and changes only the bit count and pixel
    // layout.
    BITMAPINFOHEADER output = input;
    output.biBitCount = pixels.bitCount;
    output.biCompression = pixels.compression;
    ICDECOMPRESS request{};
    request.lpbiInput = &input;
    request.lpInput = const_cast<void*>(jpeg);
    request.lpbiOutput = &output;
    request.lpOutput = destination;
    if (m_driver->CallDriverProc(ICM_DECOMPRESS_BEGIN, LPARAM(&input), LPARAM(&output)) != 0) return -1;
    const LRESULT answer = m_driver->CallDriverProc(ICM_DECOMPRESS, LPARAM(&request), sizeof request);
    // The end call follows even a failed decompress, so every successful begin is paired with an
    // end; the end's answer is ignored.
    m_driver->CallDriverProc(ICM_DECOMPRESS_END, 0, 0);
    return answer == 0 ? 0 : -1;
}

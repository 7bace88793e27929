// Image files in memory, by extension: the library's start and end, its
// preferences, the tag list and memory buffers an image I/O object works on,
// and the reader and writer of the formats ".TGA", ".BMP", ".PIC", ".RAS",
// ".RLA", ".SGI", ".TIF", ".IFF" and ".VPB". Writers give the uncompressed
// form of each format, so a file's length depends only on the format, the
// size and whether alpha is written; readers take any size, compressed or not.
#pragma once

#include <cstddef>
#include <cstdint>

#include "outside/pixosys/pixosys.h"

namespace pixosys {

// Format options (SetFormatOption). Alpha: 1.0 writes the alpha channel,
// 0.0 leaves it out. The two extra options select the uncompressed form
// where a format has several; the writers here always write it.
enum : uint32_t {
    OPTION_ALPHA = 0x746DC6,
    OPTION_EXTRA = 0x1746DC6,
    OPTION_EXTRA_TIFF = 0x3746DC6,
};

// Preferences (SetPrefDouble): the horizontal and vertical pixel aspect
// given to images the readers make.
enum : uint32_t {
    PREF_ASPECT_X = 0x20000003,
    PREF_ASPECT_Y = 0x20000004,
};

// Starts the library; 'state' is the caller's word the library keeps its
// start count in. False when it cannot start.
bool InitPixolib(uint32_t* state);
// Ends what InitPixolib started; harmless when it never ran.
void CleanupPixolib();
// Sets a process-wide preference; unknown ids are ignored.
void SetPrefDouble(uint32_t id, double value);

// A one-tag list ended by TAG_END, as an image I/O object takes it.
class TagList {
public:
    TagList(uintptr_t tag, uintptr_t value, uintptr_t end = TAG_END) : tags_{tag, value, end} {}
    const uintptr_t* Tags() const { return tags_; }

private:
    uintptr_t tags_[3];
};

// A fixed-capacity memory file: 'length' bytes of 'data' are the file.
struct MemIOBuffer {
    uint8_t* data = nullptr;
    size_t length = 0;
    size_t capacity = 0;
};
// A buffer of 'capacity' bytes, length 0; none when it cannot be had.
MemIOBuffer* CreateMemIOBuffer(size_t capacity);
void DestroyMemIOBuffer(MemIOBuffer* buffer);

// Reads and writes one image file in a memory buffer.
class PixolibImageIO {
public:
    explicit PixolibImageIO(const TagList& tags);

    // Chooses the buffer and the format by extension (".TGA", ... any case);
    // resets the options. False for an unknown extension or no buffer.
    bool SetFormat(MemIOBuffer* buffer, const char* extension);
    // False for an option the format does not know.
    bool SetFormatOption(uint32_t option, double value);
    // Writes the image as a file from the buffer's start and sets its
    // length. False when no format is set, the image is unusable or the
    // file does not fit the buffer's capacity (the length is then 0).
    bool WriteImage(Image* image);
    // Reads the buffer's 'length' bytes as a file of the format set: a new
    // Bgra8 image (alpha full when the file has none), or none when the
    // bytes are not a readable file of that format.
    Image* ReadImage();

private:
    MemIOBuffer* buffer_ = nullptr;
    int format_ = -1;
    bool alpha_ = false;
};

}  // namespace pixosys

// The converters' output writer: whole megabytes to the file, the rest
// kept in a 1,048,576-byte buffer until the next write or the flush. A
// full buffer is kept too; it goes out with the next write or the flush.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/win32/win32.h"

class CKivOutputWriter {
public:
    static constexpr DWORD kBufferBytes = 1048576;

    CKivOutputWriter() : buffer_(kBufferBytes) {}
    // Takes all 'length' bytes ('written' counts those taken); FALSE when a
    // write to the file came out short.
    BOOL Write(HANDLE file, const void* data, DWORD length, DWORD* written);
    // Writes what the buffer holds and flushes the file's buffers; the
    // buffer is empty afterwards either way.
    BOOL Flush(HANDLE file);
    DWORD Held() const { return fill_; }

private:
    static BOOL WriteWhole(HANDLE file, const uint8_t* data, DWORD length);
    std::vector<uint8_t> buffer_;
    DWORD fill_ = 0;
};

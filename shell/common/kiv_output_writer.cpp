/*
 * Batches converter output: Write tops up the buffer and keeps it even when full, sending it only
 * when more bytes arrive behind it, and passes whole megabytes straight from the caller; Flush
 * sends what is held, then flushes the system's buffers.
 */
#include "shell/common/kiv_output_writer.h"

#include <algorithm>
#include <cstring>

BOOL CKivOutputWriter::WriteWhole(HANDLE file, const uint8_t* data, DWORD length)
{
    DWORD put = 0;
    return WriteFile(file, data, length, &put, nullptr) && put == length;
}

BOOL CKivOutputWriter::Write(HANDLE file, const void* data, DWORD length, DWORD* written)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    *written = 0;
    if (length == 0) return TRUE;
    if (fill_ == kBufferBytes) {
        fill_ = 0;
        if (!WriteWhole(file, buffer_.data(), kBufferBytes)) return FALSE;
    }
    DWORD take = std::min(length, kBufferBytes - fill_);
    std::memcpy(buffer_.data() + fill_, bytes, take);
    fill_ += take;
    *written = take;
    if (take == length) return TRUE;
    // The buffer is full and more follows: out with it, then whole
    // megabytes straight from the caller, the rest into the buffer.
    fill_ = 0;
    if (!WriteWhole(file, buffer_.data(), kBufferBytes)) return FALSE;
    // With 1,000,000 bytes held, a 3,000,000-byte write adds 48,576, sends the buffer and two
    // megabytes directly, and keeps 854,272; exactly one megabyte left is kept, not sent.
    while (length - *written > kBufferBytes) {
        if (!WriteWhole(file, bytes + *written, kBufferBytes)) return FALSE;
        *written += kBufferBytes;
    }
    take = length - *written;
    std::memcpy(buffer_.data(), bytes + *written, take);
    fill_ = take;
    *written += take;
    return TRUE;
}

BOOL CKivOutputWriter::Flush(HANDLE file)
{
    const DWORD held = fill_;
    fill_ = 0;
    if (held && !WriteWhole(file, buffer_.data(), held)) return FALSE;
    return FlushFileBuffers(file);
}

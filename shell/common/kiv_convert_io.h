// What the converters read and write alike: a chunk header of the KIV
// media file and a read that must fill its buffer.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/win32/win32.h"

// The 16-byte chunk header: u64 size (the header included), u32 type, u32 stream.
inline void PutKivChunkHeader(uint8_t* at, uint64_t size, uint32_t type, uint32_t stream)
{
    std::memcpy(at, &size, 8);
    std::memcpy(at + 8, &type, 4);
    std::memcpy(at + 12, &stream, 4);
}

// True only when all 'bytes' were read.
inline bool ReadWhole(HANDLE file, void* buffer, DWORD bytes)
{
    DWORD got = 0;
    return ReadFile(file, buffer, bytes, &got, nullptr) && got == bytes;
}

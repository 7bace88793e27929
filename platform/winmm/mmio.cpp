// Multimedia file I/O: RIFF chunks over a file of the machine or over a
// caller's memory block. Unbuffered: every call goes straight to the file
// or the block, so a caller that mixes mmio calls with its own view of the
// block always sees the same bytes.
#include <algorithm>
#include <cstring>
#include <memory>

#include "mmsystem.h"

struct HMMIO__ {
    // A file of the machine, or (memory) the caller's block.
    HANDLE file = INVALID_HANDLE_VALUE;
    char* block = nullptr;
    LONG capacity = 0;  // the block's size
    LONG length = 0;    // the memory file's bytes so far
    LONG position = 0;
    bool writable = false;

    bool Memory() const { return block != nullptr; }
};

namespace {

LONG FileLength(HMMIO m)
{
    if (m->Memory()) return m->length;
    const DWORD size = GetFileSize(m->file, nullptr);
    return size == INVALID_FILE_SIZE ? -1 : LONG(size);
}

bool ReadExactly(HMMIO m, void* data, LONG bytes) { return mmioRead(m, static_cast<char*>(data), bytes) == bytes; }

bool WriteExactly(HMMIO m, const void* data, LONG bytes)
{
    return mmioWrite(m, static_cast<const char*>(data), bytes) == bytes;
}

bool IsListType(FOURCC id) { return id == FOURCC_RIFF || id == FOURCC_LIST; }

}  // namespace

HMMIO mmioOpenA(LPSTR name, LPMMIOINFO info, DWORD flags)
{
    auto fail = [info](UINT why) -> HMMIO {
        if (info) info->wErrorRet = why;
        return nullptr;
    };
    auto m = std::make_unique<HMMIO__>();
    m->writable = (flags & (MMIO_WRITE | MMIO_READWRITE)) != 0;
    if (info && info->fccIOProc == FOURCC_MEM) {
        if (!info->pchBuffer || info->cchBuffer <= 0) return fail(MMSYSERR_INVALPARAM);
        m->block = info->pchBuffer;
        m->capacity = info->cchBuffer;
        m->length = (flags & MMIO_CREATE) ? 0 : info->cchBuffer;
    } else {
        if (!name || (info && info->fccIOProc != 0 && info->fccIOProc != FOURCC_DOS))
            return fail(MMSYSERR_INVALPARAM);
        DWORD access = GENERIC_READ;
        if (flags & MMIO_WRITE) access = GENERIC_WRITE;
        if (flags & MMIO_READWRITE) access = GENERIC_READ | GENERIC_WRITE;
        DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
        switch (flags & 0x70) {
        case MMIO_EXCLUSIVE: share = 0; break;
        case MMIO_DENYWRITE: share = FILE_SHARE_READ; break;
        case MMIO_DENYREAD: share = FILE_SHARE_WRITE; break;
        default: break;
        }
        m->file = CreateFileA(name, access, share, nullptr, (flags & MMIO_CREATE) ? CREATE_ALWAYS : OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
        if (m->file == INVALID_HANDLE_VALUE)
            return fail(GetLastError() == ERROR_FILE_NOT_FOUND ? MMIOERR_FILENOTFOUND : MMIOERR_CANNOTOPEN);
    }
    if (info) info->wErrorRet = MMSYSERR_NOERROR;
    HMMIO handle = m.release();
    if (info) info->hmmio = handle;
    return handle;
}

MMRESULT mmioClose(HMMIO m, UINT)
{
    if (!m) return MMSYSERR_INVALHANDLE;
    const bool closed = m->Memory() || CloseHandle(m->file);
    delete m;
    return closed ? MMRESULT(MMSYSERR_NOERROR) : MMRESULT(MMIOERR_CANNOTCLOSE);
}

LONG mmioRead(HMMIO m, char* data, LONG bytes)
{
    if (!m || bytes < 0 || (bytes > 0 && !data)) return -1;
    if (m->Memory()) {
        const LONG count = std::max<LONG>(0, std::min(bytes, m->length - m->position));
        std::memcpy(data, m->block + m->position, size_t(count));
        m->position += count;
        return count;
    }
    DWORD got = 0;
    if (!ReadFile(m->file, data, DWORD(bytes), &got, nullptr)) return -1;
    m->position += LONG(got);
    return LONG(got);
}

LONG mmioWrite(HMMIO m, const char* data, LONG bytes)
{
    if (!m || !m->writable || bytes < 0 || (bytes > 0 && !data)) return -1;
    if (m->Memory()) {
        // The block is the caller's: it cannot grow.
        const LONG count = std::max<LONG>(0, std::min(bytes, m->capacity - m->position));
        std::memcpy(m->block + m->position, data, size_t(count));
        m->position += count;
        m->length = std::max(m->length, m->position);
        return count;
    }
    DWORD put = 0;
    if (!WriteFile(m->file, data, DWORD(bytes), &put, nullptr)) return -1;
    m->position += LONG(put);
    return LONG(put);
}

LONG mmioSeek(HMMIO m, LONG offset, int origin)
{
    if (!m) return -1;
    LONG base = 0;
    switch (origin) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = m->position; break;
    case SEEK_END: base = FileLength(m); break;
    default: return -1;
    }
    if (base < 0) return -1;
    const int64_t target = int64_t(base) + offset;
    if (target < 0 || target > 0x7FFFFFFF) return -1;
    if (m->Memory()) {
        if (target > m->capacity) return -1;
    } else if (SetFilePointer(m->file, LONG(target), nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) {
        return -1;
    }
    m->position = LONG(target);
    return m->position;
}

MMRESULT mmioDescend(HMMIO m, LPMMCKINFO ck, const MMCKINFO* parent, UINT flags)
{
    if (!m || !ck) return MMSYSERR_INVALPARAM;
    // Never past the parent's end (its type word counts as data).
    const int64_t end = parent ? int64_t(parent->dwDataOffset) + parent->cksize : int64_t(0x7FFFFFFF);
    const FOURCC wantedId = ck->ckid, wantedType = ck->fccType;
    for (;;) {
        const int64_t start = m->position;
        if (start + 8 > end) return MMIOERR_CHUNKNOTFOUND;
        MMCKINFO found{};
        if (!ReadExactly(m, &found.ckid, 4) || !ReadExactly(m, &found.cksize, 4)) return MMIOERR_CHUNKNOTFOUND;
        found.dwDataOffset = DWORD(start + 8);
        if (IsListType(found.ckid) && !ReadExactly(m, &found.fccType, 4)) return MMIOERR_CHUNKNOTFOUND;
        bool match = true;
        if (flags & MMIO_FINDCHUNK)
            match = found.ckid == wantedId;
        else if (flags & MMIO_FINDRIFF)
            match = found.ckid == FOURCC_RIFF && found.fccType == wantedType;
        else if (flags & MMIO_FINDLIST)
            match = found.ckid == FOURCC_LIST && found.fccType == wantedType;
        if (match) {
            *ck = found;
            return MMSYSERR_NOERROR;
        }
        // Past the chunk and its pad byte; a chunk whose end lies beyond
        // what a position can hold ends the search.
        const int64_t next = int64_t(found.dwDataOffset) + found.cksize + (found.cksize & 1);
        if (next > 0x7FFFFFFF || next > end || mmioSeek(m, LONG(next), SEEK_SET) < 0) return MMIOERR_CHUNKNOTFOUND;
    }
}

MMRESULT mmioAscend(HMMIO m, LPMMCKINFO ck, UINT)
{
    if (!m || !ck) return MMSYSERR_INVALPARAM;
    if (ck->dwFlags & MMIO_DIRTY) {
        const LONG here = m->position;
        if (here < LONG(ck->dwDataOffset)) return MMIOERR_CANNOTSEEK;
        const DWORD size = DWORD(here) - ck->dwDataOffset;
        if (size & 1) {
            const char pad = 0;
            if (!WriteExactly(m, &pad, 1)) return MMIOERR_CANNOTWRITE;
        }
        if (size != ck->cksize) {
            if (mmioSeek(m, LONG(ck->dwDataOffset) - 4, SEEK_SET) < 0) return MMIOERR_CANNOTSEEK;
            if (!WriteExactly(m, &size, 4)) return MMIOERR_CANNOTWRITE;
            ck->cksize = size;
        }
        ck->dwFlags &= ~MMIO_DIRTY;
    }
    const int64_t next = int64_t(ck->dwDataOffset) + ck->cksize + (ck->cksize & 1);
    if (next > 0x7FFFFFFF || mmioSeek(m, LONG(next), SEEK_SET) < 0) return MMIOERR_CANNOTSEEK;
    return MMSYSERR_NOERROR;
}

MMRESULT mmioCreateChunk(HMMIO m, LPMMCKINFO ck, UINT flags)
{
    if (!m || !ck) return MMSYSERR_INVALPARAM;
    if (flags & MMIO_CREATERIFF) ck->ckid = FOURCC_RIFF;
    if (flags & MMIO_CREATELIST) ck->ckid = FOURCC_LIST;
    const bool typed = (flags & (MMIO_CREATERIFF | MMIO_CREATELIST)) != 0;
    const LONG start = m->position;
    if (!WriteExactly(m, &ck->ckid, 4) || !WriteExactly(m, &ck->cksize, 4)) return MMIOERR_CANNOTWRITE;
    if (typed && !WriteExactly(m, &ck->fccType, 4)) return MMIOERR_CANNOTWRITE;
    ck->dwDataOffset = DWORD(start + 8);
    ck->dwFlags = MMIO_DIRTY;
    return MMSYSERR_NOERROR;
}

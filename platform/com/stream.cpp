// Streams over memory, for objects that load and save their state.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "objbase.h"

namespace {

// Keeps its own copy of the block's bytes, taken once by Fill. Read, Write, Seek and SetSize work
// only on that copy and the position 'at_'. The block is touched again only in the destructor, and
// only when deleteOnRelease was asked for.
class MemoryStream final : public IStream {
public:
    MemoryStream(HGLOBAL block, bool deleteOnRelease) : block_(block), deleteOnRelease_(deleteOnRelease) {}

    // A null block gives an empty stream. A block that has a size but cannot be locked fails. A
    // zero-size block that locks to null still succeeds, with no bytes.
    bool Fill()
    {
        if (!block_) return true;
        const SIZE_T size = GlobalSize(block_);
        const void* bytes = GlobalLock(block_);
        if (!bytes && size) return false;
        bytes_.assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + size);
        GlobalUnlock(block_);
        return true;
    }

    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (!object) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IStream) {
            *object = static_cast<IStream*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override
    {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

    HRESULT Read(void* data, ULONG bytes, ULONG* read) override
    {
        if (!data && bytes) return E_POINTER;
        // The position may sit past the end after a Seek, and then n is 0. For example, with 10
        // bytes and at_ 8, a read of 5 copies 2 and returns S_FALSE.
        const size_t n = at_ < bytes_.size() ? std::min<size_t>(bytes, bytes_.size() - at_) : 0;
        if (n) std::memcpy(data, bytes_.data() + at_, n);
        at_ += n;
        if (read) *read = ULONG(n);
        return n == bytes ? S_OK : S_FALSE;
    }
    HRESULT Write(const void* data, ULONG bytes, ULONG* written) override
    {
        if (!data && bytes) return E_POINTER;
        // Writing past the end grows the copy, and resize zero-fills any gap. For example, with 4
        // bytes, seeking to 10 and writing 2 leaves 12 bytes, and bytes 4 to 9 are zero.
        if (at_ + bytes > bytes_.size()) bytes_.resize(at_ + bytes);
        if (bytes) std::memcpy(bytes_.data() + at_, data, bytes);
        at_ += bytes;
        if (written) *written = bytes;
        return S_OK;
    }
    HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override
    {
        int64_t base = 0;
        if (origin == STREAM_SEEK_CUR) base = int64_t(at_);
        else if (origin == STREAM_SEEK_END) base = int64_t(bytes_.size());
        else if (origin != STREAM_SEEK_SET) return E_INVALIDARG;
        const int64_t to = base + move.QuadPart;
        // Only a negative result is refused, and then the position is left unchanged. A position
        // beyond the end is allowed.
        if (to < 0) return E_INVALIDARG;
        at_ = size_t(to);
        if (position) position->QuadPart = uint64_t(to);
        return S_OK;
    }
    HRESULT SetSize(ULARGE_INTEGER size) override
    {
        // The position is not moved, so it can end up past a shrunk end.
        if (size.QuadPart > 0x7FFFFFFF) return E_OUTOFMEMORY;
        bytes_.resize(size_t(size.QuadPart));
        return S_OK;
    }

private:
    ~MemoryStream()
    {
        if (deleteOnRelease_ && block_) GlobalFree(block_);
    }
    HGLOBAL block_;
    bool deleteOnRelease_;
    std::vector<uint8_t> bytes_;
    size_t at_ = 0;
    // Starts at 1, so the creator holds the first reference.
    ULONG refs_ = 1;
};

}  // namespace

HRESULT CreateStreamOnHGlobal(HGLOBAL block, BOOL deleteOnRelease, LPSTREAM* stream)
{
    if (!stream) return E_POINTER;
    *stream = nullptr;
    // Uses nothrow so that a failed allocation comes back as E_OUTOFMEMORY and not as an
    // exception.
    auto* made = new (std::nothrow) MemoryStream(block, deleteOnRelease != FALSE);
    if (!made) return E_OUTOFMEMORY;
    // Release drops the only reference, which deletes the stream through its destructor.
    if (!made->Fill()) {
        made->Release();
        return E_INVALIDARG;
    }
    *stream = made;
    return S_OK;
}

// The shell's helpers for its extensions: the dropped-file list of a
// selection and the shell's allocator.
#include <algorithm>
#include <cstring>
#include <string>

#include "shlobj.h"

namespace {

// The paths of a CF_HDROP block, read within the block only: a list
// without its final empty path ends at the block's end.
template <typename Visit>
UINT WalkDropFiles(HDROP drop, Visit visit)
{
    auto block = reinterpret_cast<HGLOBAL>(drop);
    const SIZE_T size = GlobalSize(block);
    auto* bytes = static_cast<const char*>(GlobalLock(block));
    if (!bytes || size < sizeof(DROPFILES)) {
        if (bytes) GlobalUnlock(block);
        return 0;
    }
    DROPFILES head;
    std::memcpy(&head, bytes, sizeof head);
    UINT count = 0;
    const size_t unit = head.fWide ? 2 : 1;
    for (size_t at = head.pFiles; at + unit <= size;) {
        std::string path;
        size_t end = at;
        for (; end + unit <= size; end += unit) {
            const unsigned c = head.fWide ? unsigned(uint8_t(bytes[end])) | unsigned(uint8_t(bytes[end + 1])) << 8
                                          : unsigned(uint8_t(bytes[end]));
            if (c == 0) break;
            path += c < 0x100 ? char(c) : '?';
        }
        if (path.empty()) break;
        if (!visit(count, path)) break;
        ++count;
        at = end + unit;
    }
    GlobalUnlock(block);
    return count;
}

}  // namespace

UINT DragQueryFileA(HDROP drop, UINT index, LPSTR file, UINT chars)
{
    if (index == 0xFFFFFFFF) return WalkDropFiles(drop, [](UINT, const std::string&) { return true; });
    UINT length = 0;
    WalkDropFiles(drop, [&](UINT i, const std::string& path) {
        if (i != index) return true;
        length = UINT(path.size());
        if (file && chars > 0) {
            const size_t n = std::min<size_t>(path.size(), chars - 1);
            std::memcpy(file, path.data(), n);
            file[n] = 0;
            length = UINT(n);
        }
        return false;
    });
    return length;
}

HGLOBAL MakeDropFilesA(const char* const* paths, UINT count)
{
    size_t bytes = sizeof(DROPFILES) + 1;
    for (UINT i = 0; i < count; ++i) bytes += std::strlen(paths[i]) + 1;
    HGLOBAL block = GlobalAlloc(GHND, bytes);
    auto* data = static_cast<char*>(GlobalLock(block));
    if (!data) return nullptr;
    DROPFILES head{};
    head.pFiles = sizeof head;
    std::memcpy(data, &head, sizeof head);
    char* at = data + sizeof head;
    for (UINT i = 0; i < count; ++i) {
        const size_t n = std::strlen(paths[i]);
        std::memcpy(at, paths[i], n + 1);
        at += n + 1;
    }
    GlobalUnlock(block);
    return block;
}

HRESULT SHGetMalloc(LPMALLOC* malloc) { return CoGetMalloc(1, malloc); }

// The open-file table and the file contexts; the open and close requests.
#include "service/zar_file_context.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

namespace zarsvc {

namespace {

std::mutex tableLock;
std::map<uint32_t, FileContext*> table;
uint32_t nextId = 1;

// A NUL-terminated UTF-16 path within 'bytes'; false when unterminated.
bool BoundedPath(const uint8_t* payload, size_t bytes, std::u16string* out)
{
    out->clear();
    for (size_t i = 0; i + 1 < bytes; i += 2) {
        char16_t c;
        std::memcpy(&c, payload + i, 2);
        if (c == 0) return true;
        out->push_back(c);
    }
    return false;
}

}  // namespace

std::string ToAnsi(const std::u16string& wide)
{
    const int n = WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(wide.c_str()), -1, nullptr, 0, nullptr,
                                      nullptr);
    if (n <= 0) return {};
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(wide.c_str()), -1, out.data(), n, nullptr, nullptr);
    out.resize(size_t(n - 1));
    return out;
}

FileContext::~FileContext()
{
    slots.clear();
    if (fillItem) ZarDereferenceObject(fillItem);
    if (keyItem) ZarDereferenceObject(keyItem);
}

FrameSlot* FileContext::Slot(uint32_t typeId, uint32_t frame)
{
    if (typeId < 1 || typeId > slots.size()) return nullptr;
    auto& frames = slots[typeId - 1];
    return frame < frames.size() ? &frames[frame] : nullptr;
}

namespace {

// The driver names a frame file inside its clip's folder
// ("P:\KIV\Vol\CLIP.kiv\CLIP.0001.TGA"): the media file is that folder.
std::u16string MediaFileOf(const std::u16string& path)
{
    const size_t slash = path.rfind(u'\\');
    if (slash == std::u16string::npos || slash < 4) return path;
    const std::u16string parent = path.substr(0, slash);
    std::u16string tail = parent.substr(parent.size() - 4);
    for (char16_t& c : tail) c = c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c;
    return tail == u".kiv" ? parent : path;
}

}  // namespace

FileContext* CreateFileContext(uint32_t boardIndex, const char16_t* path)
{
    auto* context = new (std::nothrow) FileContext;
    if (!context) return nullptr;
    context->boardIndex = boardIndex;
    context->path = MediaFileOf(path);
    context->ansiPath = ToAnsi(context->path);
    if (context->ansiPath.empty()) {
        delete context;
        return nullptr;
    }
    context->slots.resize(kTypeCount);
    std::lock_guard<std::mutex> g(tableLock);
    // Ids are never 0 (the driver's "no context") and never reused while
    // one lives.
    do context->id = nextId++;
    while (context->id == 0 || table.count(context->id));
    table[context->id] = context;
    return context;
}

bool FindFileContext(uint32_t id, FileContext** context)
{
    std::lock_guard<std::mutex> g(tableLock);
    auto it = table.find(id);
    if (it == table.end()) return false;
    *context = it->second;
    return true;
}

bool EraseFileContext(uint32_t id)
{
    FileContext* context = nullptr;
    {
        std::lock_guard<std::mutex> g(tableLock);
        auto it = table.find(id);
        if (it == table.end()) return false;
        context = it->second;
        table.erase(it);
    }
    delete context;
    return true;
}

std::u16string MakeProxyClipName(const std::u16string& path, const std::string& sdSuffix,
                                 const std::string& hdSuffix)
{
    const size_t dot = path.rfind(u'.');
    std::u16string base;
    if (dot == std::u16string::npos) {
        base = path;
    } else {
        const size_t slash = path.rfind(u'\\');
        if (slash == std::u16string::npos || dot > slash) {
            base = path.substr(0, dot);
            // "_" and the HD suffix come off only where the name ends so.
            const std::u16string hdTail = u"_" + std::u16string(hdSuffix.begin(), hdSuffix.end());
            if (base.size() >= hdTail.size() && base.compare(base.size() - hdTail.size(), hdTail.size(), hdTail) == 0)
                base.resize(base.size() - hdTail.size());
        } else {
            base = path;  // the dot is a folder's: the name has no extension
        }
    }
    const std::string sd = sdSuffix.substr(0, 64);
    std::u16string proxy = base + u"_" + std::u16string(sd.begin(), sd.end()) + u".kiv";
    // The proxy must be another clip, or the SD picture overwrites the HD frame.
    if (proxy == path) return {};
    return proxy;
}

void HandleOpen(uint32_t index, const uint8_t* payload)
{
    BoardState& b = Board(index);
    b.response.Kind = ZARFS_SREQ_OPEN;
    b.response.Status = uint32_t(-1);
    std::u16string path;
    if (BoundedPath(payload, ZARFS_SERVICE_PAYLOAD_BYTES, &path) && !path.empty())
        if (FileContext* context = CreateFileContext(index, path.c_str())) {
            b.response.Status = 0;
            b.response.Result = context->id;
        }
    SendResponse(index, &b.response, sizeof b.response, nullptr, 0);
}

void HandleClose(uint32_t index, uint32_t fileId)
{
    BoardState& b = Board(index);
    b.response.Kind = ZARFS_SREQ_CLOSE;
    b.response.Status = EraseFileContext(fileId) ? 0 : uint32_t(-1);
    SendResponse(index, &b.response, sizeof b.response, nullptr, 0);
}

int32_t OpenClipOfContext(FileContext* c)
{
    if (c->fillItem != 0) return 0;
    BoardState& b = Board(c->boardIndex);
    c->hasKey = c->isHd = c->hdKey = false;
    c->hdCode = 0;
    c->clipStandard = 0;
    if (ZarDcGetFileInfo(b.handle, const_cast<char*>(c->ansiPath.c_str()), &c->fileInfo) == 0) {
        const ZAR_FILE_INFO& f = c->fileInfo;
        c->clipStandard = f.VideoStandard;
        c->hasKey = (f.Flags & 1) != 0;
        c->hdKey = (f.Flags & 4) != 0 && f.AlphaSdtiType != 0;
        c->hdCode = (f.Flags & 2) ? f.VideoSdtiType : 0;
        c->isHd = c->hdCode != 0;
        if (c->hasKey && c->hdKey != c->isHd) c->hasKey = false;
    }
    ZAR_CLIP_ITEM_OPEN open{};
    open.Path = uint32_t(uintptr_t(c->ansiPath.c_str()));
    open.Flags = 1;
    if (int32_t r = ZarPlyOpenClipItem(b.handle, &open); r != 0) return r;
    c->fillItem = open.Item;
    if (c->hasKey && c->keyItem == 0) {
        ZAR_CLIP_ITEM_OPEN key{};
        key.Path = open.Path;
        key.Flags = 3;
        if (int32_t r = ZarPlyOpenClipItem(b.handle, &key); r != 0) return r;
        c->keyItem = key.Item;
    }
    ZAR_ITEM_QUERY query{};
    query.Item = c->fillItem;
    if (int32_t r = ZarPlyItemQuery(&query); r != 0) return r;
    c->frameCount = query.Frames;
    for (auto& frames : c->slots) frames.resize(c->frameCount);
    return 0;
}

void PictureSize(const FileContext& c, uint32_t boardLines, int* width, int* height)
{
    if (!c.isHd) {
        *width = 720;
        *height = int(boardLines);
    } else if (c.hdCode >= 12) {
        *width = 1280;
        *height = 720;
    } else {
        *width = 1920;
        *height = 1080;
    }
}

uint32_t TypeCapacity(const FileContext& c, uint32_t typeId, uint32_t boardStandard)
{
    if (typeId < 1 || typeId > kTypeCount) return 0;
    const ImageType& row = kImageTypes[typeId - 1];
    const int alpha = c.hasKey ? 1 : 0;
    uint32_t capacity;
    if (!c.isHd) capacity = boardStandard == 525 ? row.sd486[alpha] : row.sd576[alpha];
    else capacity = c.hdCode >= 12 ? row.hd720[alpha] : row.hd1080[alpha];
    if (capacity == 0) return 0;
    // A file the formats write longer than the table says (an HD RLA with
    // matte) gets the length measured at start-up.
    uint32_t measured = 0;
    SharedState& shared = Shared();
    std::lock_guard<std::mutex> g(shared.lock);
    if (shared.list)
        for (uint32_t i = 0; i < shared.list->count && i < kTypeCount; ++i) {
            const ZARFS_FILE_TYPE& t = shared.list->types[i];
            if (t.Value != typeId) continue;
            if (!c.isHd) measured = alpha ? t.FrameSizeAlpha : t.FrameSize;
            else if (c.hdCode >= 12) measured = alpha ? t.FrameSizeSdtiHighAlpha : t.FrameSizeSdtiHigh;
            else measured = alpha ? t.FrameSizeSdtiAlpha : t.FrameSizeSdti;
        }
    return std::max(capacity, measured);
}

uint64_t WrittenFileLimit(const FileContext& c, uint32_t typeId, uint32_t boardStandard)
{
    const uint32_t capacity = TypeCapacity(c, typeId, boardStandard);
    if (capacity == 0 || typeId >= 10) return capacity;
    const ImageType& row = kImageTypes[typeId - 1];
    const uint32_t sd = boardStandard == 525 ? row.sd486[1] : row.sd576[1];
    const uint32_t largest = std::max({capacity, sd, row.hd1080[1], row.hd720[1]});
    return 2 * uint64_t(largest);
}

}  // namespace zarsvc

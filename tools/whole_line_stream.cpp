#include "tools/whole_line_stream.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <sys/types.h>

namespace {

// Past this, a begun line goes out as it stands rather than wait for its end.
constexpr size_t kLongestHeldLine = 64 * 1024;

struct Keeper {
    FILE* stream = nullptr;
    FILE* sink = nullptr;
    std::string held;         // the begun line, not yet on the sink
    bool midLine = false;     // the sink shows part of a line (a long one, or one let go at exit)
    bool passThrough = false; // after the exit's flush: nothing is held any more
};

// The streams made, by their FILE; the lock guards the map only (each
// keeper is used under its stream's own lock).
std::mutex gKeepersLock;
std::map<FILE*, Keeper*> gKeepers;

void Put(Keeper& k, const char* bytes, size_t size)
{
    if (size == 0) return;
    std::fwrite(bytes, 1, size, k.sink);
    std::fflush(k.sink);
    k.midLine = bytes[size - 1] != '\n';
}

ssize_t WriteToKeeper(void* cookie, const char* bytes, size_t size)
{
    Keeper& k = *static_cast<Keeper*>(cookie);
    k.held.append(bytes, size);
    const size_t lastNewline = k.held.rfind('\n');
    size_t out = lastNewline == std::string::npos ? 0 : lastNewline + 1;
    // A line the sink already shows part of is not held back any more.
    if (k.passThrough || (k.midLine && out == 0) || k.held.size() - out > kLongestHeldLine) out = k.held.size();
    Put(k, k.held.data(), out);
    k.held.erase(0, out);
    return ssize_t(size);
}

int CloseKeeper(void* cookie)
{
    auto* k = static_cast<Keeper*>(cookie);
    Put(*k, k->held.data(), k->held.size());
    {
        std::lock_guard<std::mutex> hold(gKeepersLock);
        gKeepers.erase(k->stream);
    }
    delete k;
    return 0;
}

// At exit, before the C library's own flush of its streams: a line still
// begun goes out as it stands, and whatever comes later passes straight on.
void LetGoAtExit()
{
    std::map<FILE*, Keeper*> keepers;
    {
        std::lock_guard<std::mutex> hold(gKeepersLock);
        keepers = gKeepers;
    }
    for (auto& [stream, keeper] : keepers) {
        flockfile(stream);
        std::fflush(stream);
        Put(*keeper, keeper->held.data(), keeper->held.size());
        keeper->held.clear();
        keeper->passThrough = true;
        funlockfile(stream);
    }
}

}  // namespace

FILE* OpenWholeLineStream(FILE* sink)
{
    if (!sink) return nullptr;
    std::fflush(sink);
    auto* keeper = new Keeper;
    keeper->sink = sink;
    cookie_io_functions_t functions{};
    functions.write = WriteToKeeper;
    functions.close = CloseKeeper;
    FILE* stream = fopencookie(keeper, "w", functions);
    if (!stream) {
        delete keeper;
        return nullptr;
    }
    std::setvbuf(stream, nullptr, _IOLBF, BUFSIZ);
    keeper->stream = stream;
    std::lock_guard<std::mutex> hold(gKeepersLock);
    static const bool registered = std::atexit(LetGoAtExit) == 0;
    (void)registered;
    gKeepers[stream] = keeper;
    return stream;
}

bool WriteBetweenLines(FILE* stream, const std::string& text)
{
    Keeper* keeper = nullptr;
    {
        std::lock_guard<std::mutex> hold(gKeepersLock);
        const auto found = gKeepers.find(stream);
        if (found != gKeepers.end()) keeper = found->second;
    }
    if (!keeper) return false;
    flockfile(stream);
    // What the stream's buffer holds reaches the keeper: its whole lines go
    // to the sink, a begun line stays held and follows the text.
    std::fflush(stream);
    if (keeper->midLine) Put(*keeper, "\n", 1);
    Put(*keeper, text.data(), text.size());
    funlockfile(stream);
    return true;
}

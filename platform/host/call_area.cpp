// A connection's call area: the hand-over of its turn and the futex waits.
#include "call_area.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstring>

namespace hostproto {

namespace {

// The area is shared between processes: the futex calls are the shared
// (not process-private) ones.
void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, int ms)
{
    // SYS_futex takes the kernel's timespec of the build's word size.
    struct {
        long seconds, nanoseconds;
    } timeout{ms / 1000, long(ms % 1000) * 1000000L};
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, &timeout, nullptr, 0);
}

void FutexWake(std::atomic<uint32_t>* word)
{
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// The turns that answer a side's wait.
bool Answers(CallArea::Side side, uint32_t turn)
{
    if (side == CallArea::kClient) return turn == CallArea::kReply || turn == CallArea::kReplyOnSocket;
    return turn == CallArea::kRequest || turn == CallArea::kRequestOnSocket;
}

constexpr unsigned kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

}  // namespace

int CallArea::MakeFile()
{
    int fd = ::memfd_create("call-area", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    if (::ftruncate(fd, off_t(kFileSize)) != 0 || ::fcntl(fd, F_ADD_SEALS, kSeals) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::unique_ptr<CallArea> CallArea::Map(int fd, Side side)
{
    // Another process's file: only one that can never shrink under the
    // mapping (a read past its end would fault) is taken.
    struct stat s {};
    int seals = ::fcntl(fd, F_GET_SEALS);
    if (seals < 0 || (unsigned(seals) & kSeals) != kSeals || ::fstat(fd, &s) != 0 || s.st_size < off_t(kFileSize))
        return nullptr;
    void* at = ::mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (at == MAP_FAILED) return nullptr;
    return std::unique_ptr<CallArea>(new CallArea(static_cast<Shared*>(at), side));
}

CallArea::~CallArea() { ::munmap(shared_, kFileSize); }

bool CallArea::Post(Turn turn, uint16_t call, const uint8_t* body, size_t length)
{
    if (length > Room()) return false;
    if (turn == kRequest || turn == kReply) {
        if (length) std::memcpy(shared_->body, body, length);
        shared_->call = call;
        shared_->length = uint32_t(length);
    }
    // The message is written before the turn says so; a closed area stays closed.
    uint32_t now = shared_->turn.load(std::memory_order_relaxed);
    do {
        if (now == kClosed) return false;
    } while (!shared_->turn.compare_exchange_weak(now, turn, std::memory_order_seq_cst));
    // Read after the turn is stored: either the other side sees the new
    // turn before it sleeps, or it said it sleeps before this reads.
    if (shared_->sleeping[1 - side_].load(std::memory_order_seq_cst)) FutexWake(&shared_->turn);
    return true;
}

CallArea::Turn CallArea::Await(uint16_t* call, std::vector<uint8_t>* body, int sliceMs, bool (*stillThere)(void*),
                               void* context)
{
    std::atomic<uint32_t>& sleeping = shared_->sleeping[side_];
    uint32_t turn = shared_->turn.load(std::memory_order_acquire);
    while (!Answers(side_, turn) && turn != kClosed) {
        sleeping.store(1, std::memory_order_seq_cst);
        turn = shared_->turn.load(std::memory_order_seq_cst);
        if (Answers(side_, turn) || turn == kClosed) break;
        FutexWait(&shared_->turn, turn, sliceMs);
        uint32_t after = shared_->turn.load(std::memory_order_acquire);
        if (after == turn && !stillThere(context)) {
            Close();
            turn = kClosed;
            break;
        }
        turn = after;
    }
    sleeping.store(0, std::memory_order_relaxed);
    if (turn == kRequest || turn == kReply) {
        uint32_t length = shared_->length;
        if (length > Room()) {
            Close();  // not this protocol
            return kClosed;
        }
        *call = uint16_t(shared_->call);
        body->assign(shared_->body, shared_->body + length);
    }
    return Turn(turn);
}

void CallArea::Close()
{
    shared_->turn.store(kClosed, std::memory_order_seq_cst);
    FutexWake(&shared_->turn);
}

bool CallArea::Closed() const { return shared_->turn.load(std::memory_order_acquire) == kClosed; }

}  // namespace hostproto

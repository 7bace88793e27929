// A connection's call area: a small memory file the client thread makes and
// the host thread serving it maps too, through which a call's request and
// its reply pass without the socket. Each side writes its message in place
// and hands the turn over with one atomic word; a side sleeps on that word
// (a futex), and the other wakes it only when it said it sleeps. A round
// trip is then two futex calls a side where the socket took a poll, a
// receive and a send, with their buffers and wake-ups.
//
// What the area cannot carry still goes on the socket: a message longer
// than the area, one with a file descriptor. The sender then posts
// kRequestOnSocket / kReplyOnSocket, and the other side reads the socket.
//
// Neither side waits for ever on a peer that is gone: each waits in slices
// and asks, between them, whether its peer is still there (the socket's
// hang-up); a side that sees the connection end closes the area, which
// wakes the other at once. The host trusts nothing it reads here: a length
// beyond the area ends the connection.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace hostproto {

class CallArea {
public:
    // Whose turn it is; the area's one shared word.
    enum Turn : uint32_t {
        kIdle = 0,
        kRequest = 1,          // a request is in the area
        kRequestOnSocket = 2,  // a request comes on the socket
        kReply = 3,            // a reply is in the area
        kReplyOnSocket = 4,    // a reply comes on the socket
        kClosed = 5,           // the connection ended: nothing more comes
    };
    enum Side { kClient = 0, kHost = 1 };

    // The memory file's size: the header and the largest message it carries.
    static constexpr size_t kFileSize = 16u << 10;

    // The client's side: a new sealed memory file (it can neither shrink nor
    // grow, so the host's mapping never faults), or -1.
    static int MakeFile();
    // Maps an area's memory file; null when the file is not a sealed memory
    // file of kFileSize bytes or more, or cannot be mapped. 'fd' stays the caller's.
    static std::unique_ptr<CallArea> Map(int fd, Side side);
    ~CallArea();
    CallArea(const CallArea&) = delete;
    CallArea& operator=(const CallArea&) = delete;

    // The most body bytes a message in the area may have.
    static constexpr size_t Room();

    // Hands the turn over: 'turn' with the message 'call'/'body' in the area
    // (kRequest, kReply), or without one. False when the area is closed or
    // the body does not fit.
    bool Post(Turn turn, uint16_t call = 0, const uint8_t* body = nullptr, size_t length = 0);
    // Waits until the turn is the other side's answer (a client: kReply or
    // kReplyOnSocket; the host: kRequest or kRequestOnSocket) or kClosed,
    // and returns it. Every 'sliceMs' it asks 'stillThere' (a function of
    // 'context') and returns kClosed, having closed the area, when it says
    // no. With kReply / kRequest the message is copied out into *call and
    // *body; a length beyond the area closes it.
    Turn Await(uint16_t* call, std::vector<uint8_t>* body, int sliceMs, bool (*stillThere)(void*), void* context);
    // Ends the connection's use of the area and wakes a side that waits on it.
    void Close();
    bool Closed() const;

private:
    struct Shared;
    CallArea(Shared* shared, Side side) : shared_(shared), side_(side) {}
    Shared* shared_;
    Side side_;
};

struct CallArea::Shared {
    std::atomic<uint32_t> turn;
    std::atomic<uint32_t> sleeping[2];  // by side: it sleeps, or is about to, on 'turn'
    uint32_t call;
    uint32_t length;
    uint8_t reserved[44];
    uint8_t body[1];
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);

constexpr size_t CallArea::Room() { return kFileSize - offsetof(Shared, body); }

}  // namespace hostproto

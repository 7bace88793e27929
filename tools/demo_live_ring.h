// The live frame ring of ./zar demo --host, as two applications of ZarDll
// use it: the first client process records board 0's input into a memory
// file clip item, the ring's writer, and the second plays that ring on
// board 0 through the live source; each prints what it did, and the second
// compares a few of the frames it played with what the first wrote.
#pragma once

#include <cstdint>

// The first process's side: the ring made and board 0 recording into it
// from the constructor on; Serve notes each frame it publishes for the
// other process until that one says it has played enough, then the
// recording stops. Every wait is bounded.
class DemoLiveRingWriter {
public:
    explicit DemoLiveRingWriter(unsigned long board);
    ~DemoLiveRingWriter();
    DemoLiveRingWriter(const DemoLiveRingWriter&) = delete;
    DemoLiveRingWriter& operator=(const DemoLiveRingWriter&) = delete;

    bool Writing() const { return recording_; }
    void Serve();

private:
    void Stop();

    void* module_ = nullptr;
    void* board_ = nullptr;
    uint32_t item_ = 0;
    void* frames_ = nullptr;  // the frame table's section, its view and the played event
    void* notes_ = nullptr;
    void* played_ = nullptr;
    bool recording_ = false;
};

// The second process's side: the ring played on the board for a few
// seconds, the live source's figures and the comparison printed.
void PlayDemoLiveRing(unsigned long board);

// The live frame ring of ./zar demo --host, as two applications of ZarDll
// use it: the first client process records board 0's input into a memory
// file clip item, the ring's writer, and the second plays that ring on
// board 0 through the live source; each prints what it did, and the second
// compares a few of the frames it played with what the first wrote.
#pragma once

#include <cstdint>

// The first process's side: the ring made by the constructor; Serve starts
// board 0 recording into it once the other process reads it, notes each
// frame it publishes until that one says it has played enough, and stops
// the recording. Every wait is bounded.
class DemoLiveRingWriter {
public:
    explicit DemoLiveRingWriter(unsigned long board);
    ~DemoLiveRingWriter();
    DemoLiveRingWriter(const DemoLiveRingWriter&) = delete;
    DemoLiveRingWriter& operator=(const DemoLiveRingWriter&) = delete;

    void Serve();

private:
    void StopRecording();

    void* module_ = nullptr;
    void* board_ = nullptr;
    uint32_t item_ = 0;
    void* frames_ = nullptr;  // the frame table's section, its view and the two events
    void* notes_ = nullptr;
    void* reading_ = nullptr;
    void* played_ = nullptr;
    bool recording_ = false;
};

// The second process's side: the ring played on the board for a few
// seconds, the live source's figures and the comparison printed.
void PlayDemoLiveRing(unsigned long board);

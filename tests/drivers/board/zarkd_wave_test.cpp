// The wave devices' board side, as the wave front reaches it: requests of
// caller kind 2 carrying their device word, writes played bit for bit
// through the play DMA, position, cancel of a queued write, the audio lock
// against the library, and the settings under ZARWAV\Parameters.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "drivers/board/zar_driver.h"
#include "include/zar_audio_hw.h"
#include "tests/drivers/board/zarkd_ioctl_machine.h"

namespace {

// Checks ZarWaveDrvCopyIntoBuffer's four-slot frames: left goes to slot 0 and right to slot 1,
// mono is copied to both, 16-bit samples are read little-endian (0x01, 0x02 becomes 0x0201) and an
// 8-bit byte b becomes (b - 128) * 256, so 255 gives 32512, 129 gives 256 and 0 gives -32768.
TEST(ZarkdWaveRules, WaveDataBecomesSlotsZeroAndOneOfFourSlotFrames)
{
    // One case: the source bytes, their format, and the left and right value expected for each
    // whole frame; the vectors' length is the frame count the copy must report.
    struct Row {
        const char* what;
        std::vector<UCHAR> source;
        ULONG channels, bytesPerSample;
        std::vector<SHORT> left, right;
    } rows[] = {
        {"16-bit stereo", {0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF, 0x00, 0x80}, 2, 2, {0x0201, -1}, {0x0403, -32768}},
        {"16-bit mono to both", {0x10, 0x00, 0x00, 0x80}, 1, 2, {16, -32768}, {16, -32768}},
        {"8-bit stereo", {128, 255, 0, 129}, 2, 1, {0, -32768}, {32512, 256}},
        {"8-bit mono to both", {0, 255}, 1, 1, {-32768, 32512}, {-32768, 32512}},
        {"a partial frame is left", {1, 0, 2}, 2, 1, {-32512}, {-32768}},
    };
    for (const Row& r : rows) {
        // Eight four-slot frames filled with 7, so a slot the copy does not write still reads 7;
        // the 8 passed with it is the room counted in frames, not SHORTs.
        std::vector<SHORT> dma(4 * 8, 7);
        ULONG used = 0, frames = 0;
        ZarWaveDrvCopyIntoBuffer(r.source.data(), ULONG(r.source.size()), r.channels, r.bytesPerSample, dma.data(), 8,
                                 &used, &frames);
        // Only whole frames are taken: in the partial case the bytes 1, 0 make one 8-bit stereo
        // frame (-32512, -32768), and the third byte is neither copied nor counted in 'used'.
        ASSERT_EQ(frames, r.left.size()) << r.what;
        EXPECT_EQ(used, frames * r.channels * r.bytesPerSample) << r.what;
        for (ULONG i = 0; i < frames; ++i) {
            EXPECT_EQ(dma[4 * i], r.left[i]) << r.what << " frame " << i;
            EXPECT_EQ(dma[4 * i + 1], r.right[i]) << r.what << " frame " << i;
            EXPECT_EQ(dma[4 * i + 2], 7) << "slots 2 and 3 are not the wave's";
        }
    }
    // The destination's end stops the copy too.
    std::vector<UCHAR> many(64);
    // Room for two frames: 64 bytes of 16-bit stereo hold 16 frames, but the copy stops after 2,
    // having used 2 * 4 = 8 bytes.
    SHORT dma[8];
    ULONG used = 0, frames = 0;
    ZarWaveDrvCopyIntoBuffer(many.data(), 64, 2, 2, dma, 2, &used, &frames);
    EXPECT_EQ(frames, 2u);
    EXPECT_EQ(used, 8u);
    // ZarWaveDrvPosition divides the bytes by the frame size and drops a remainder: 4000 / (2 * 2)
    // = 1000, 4000 / (1 * 2) = 2000, 4001 / (2 * 1) = 2000; the byte count comes back unchanged.
    struct Pos {
        ULONGLONG bytes;
        ULONG channels, bytesPerSample, frames;
    } positions[] = {{4000, 2, 2, 1000}, {4000, 1, 2, 2000}, {4001, 2, 1, 2000}, {0, 2, 2, 0}};
    for (const Pos& p : positions) {
        ULONG f = 0, b = 0;
        ZarWaveDrvPosition(p.bytes, p.channels, p.bytesPerSample, &f, &b);
        EXPECT_EQ(f, p.frames);
        EXPECT_EQ(b, ULONG(p.bytes));
    }
}

// ZarWaveDrvCopyFromBuffer takes every step-th two-slot board frame into the caller's format,
// keeping its place in the step across calls in 'phase'; ZarWaveDrvDecimation gives the step for a
// mode and a rate.
TEST(ZarkdWaveRules, RecordedFramesBecomeWaveDataAtTheDevicesFormatAndRate)
{
    // Board frames (left, right): left 100 * n, right -100 * n.
    std::vector<SHORT> dma(2 * 8);
    // Frame n holds (100n, -100n), so each output value names the frame it came from.
    for (int n = 0; n < 8; ++n) dma[2 * n] = SHORT(100 * n), dma[2 * n + 1] = SHORT(-100 * n);
    // For 8-bit output the byte is the sample's high byte plus 128: frame 4 gives 400 >> 8 = 1, so
    // 129, and -400 >> 8 = -2, so 126.
    struct Row {
        const char* what;
        ULONG step, channels, bytesPerSample, outBytes;
        std::vector<SHORT> samples;  // 16-bit
        std::vector<UCHAR> bytes;    // 8-bit
        ULONG used, phaseAfter;
    } rows[] = {
        {"16-bit stereo", 1, 2, 2, 64, {0, 0, 100, -100, 200, -200, 300, -300, 400, -400, 500, -500, 600, -600, 700, -700}, {}, 8, 0},
        {"16-bit mono takes the left", 2, 1, 2, 64, {0, 200, 400, 600}, {}, 8, 0},
        {"every third frame, the skip carried on", 3, 1, 2, 64, {0, 300, 600}, {}, 8, 1},
        {"8-bit stereo", 4, 2, 1, 64, {}, {128, 128, 129, 126}, 8, 0},
        {"a full request stops the copy", 1, 2, 2, 8, {0, 0, 100, -100}, {}, 2, 0},
    };
    // Each case starts at phase 0; with step 3, frames 0, 3 and 6 are taken from the eight and the
    // phase comes back 1, so a following call does not restart the pattern at its own first frame.
    for (const Row& r : rows) {
        std::vector<UCHAR> out(64, 0xEE);
        ULONG phase = 0, used = 0, written = 0;
        ZarWaveDrvCopyFromBuffer(dma.data(), 8, r.step, &phase, r.channels, r.bytesPerSample, out.data(), r.outBytes,
                                 &used, &written);
        EXPECT_EQ(used, r.used) << r.what;
        EXPECT_EQ(phase, r.phaseAfter) << r.what;
        // In the full-request case 8 bytes hold only two 16-bit stereo frames, so just 2 board
        // frames are used.
        if (r.bytesPerSample == 2) {
            ASSERT_EQ(written, r.samples.size() * 2) << r.what;
            std::vector<SHORT> got(r.samples.size());
            std::memcpy(got.data(), out.data(), written);
            EXPECT_EQ(got, r.samples) << r.what;
        } else {
            ASSERT_EQ(written, r.bytes.size()) << r.what;
            EXPECT_EQ(std::vector<UCHAR>(out.begin(), out.begin() + written), r.bytes) << r.what;
        }
    }
    // Mode 1 divides 11025 and 22050 Hz by 4 and 2 and mode 3 by 2 and 1, while 48000 Hz under
    // mode 1 and 11025 Hz under mode 2 take every frame.
    struct Rate {
        ULONG mode, rate, decimation;
    } rates[] = {{1, 11025, 4}, {1, 22050, 2}, {3, 11025, 2}, {3, 22050, 1}, {1, 48000, 1}, {2, 11025, 1}};
    for (const Rate& r : rates) EXPECT_EQ(ZarWaveDrvDecimation(r.mode, r.rate), r.decimation) << r.mode << "/" << r.rate;
}

// The board after its FPGA download and post-initialisation; every request is built by hand on one
// shared file object, the device word carried in the request as the wave front sends it.
class ZarkdWave : public ZarkdIoctlMachine {
protected:
    // Device word of the first wave-out device; 0x100 is used below for the wave-in device, and
    // 0x300 is refused as an unsupported kind.
    static constexpr ULONG kOut0 = 0x200;

    void SetUp() override
    {
        ZarkdIoctlMachine::SetUp();
        if (HasFatalFailure()) return;
        ULONG io[4] = {0, 0, 0, 0};
        // The download request runs before the post-FPGA initialisation; a failure of either stops
        // the test in SetUp.
        ASSERT_EQ(Send(IOCTL_ZAR_FLEX_DOWNLOAD, io, sizeof(io), io, sizeof(io)).status, STATUS_SUCCESS);
        ASSERT_EQ(Send(IOCTL_ZAR_POST_FPGA_INIT, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
        // One zeroed file object goes with every request, so opens, writes and closes all come
        // from the same open file.
        std::memset(&file_, 0, sizeof(file_));
    }
    sim::Board& Board() { return *built_.boards[0]; }
    // Runs the virtual clock in 1 ms steps until 'fields' more fields have begun, then lets
    // everything they queued finish.
    void RunFields(uint64_t fields)
    {
        const uint64_t target = Board().Clock().FieldCount() + fields;
        while (Board().Clock().FieldCount() < target) nt::ClockRunFor(1000000);
        nt::ClockRunUntilIdle();
    }

    // A request of the wave front: the device word in the method-neither field.
    NTSTATUS Control(ULONG code, ULONG word, void* in, ULONG inLength, void* out, ULONG outLength, ULONG_PTR* bytes = nullptr)
    {
        // Waits on 'done' only when the driver pends the IRP; the status block is filled at
        // completion either way, and 'bytes' is read from it.
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildDeviceIoControlRequest(code, ext_->DeviceObject, in, inLength, out, outLength, FALSE, &done, &iosb);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        // The device word travels as an integer in Type3InputBuffer, not as a buffer address.
        next->Parameters.DeviceIoControl.Type3InputBuffer = reinterpret_cast<PVOID>(ULONG_PTR(word));
        next->FileObject = &file_;
        NTSTATUS status = IoCallDriver(ext_->DeviceObject, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            status = iosb.Status;
        }
        if (bytes) *bytes = iosb.Information;
        return status == STATUS_PENDING ? iosb.Status : status;
    }
    // One read or write in flight: its event and status block are handed to the IRP and must stay
    // where they are until it completes; 'status' is what IoCallDriver returned at once.
    struct Write {
        KEVENT done;
        IO_STATUS_BLOCK iosb;
        PIRP irp;
        NTSTATUS status;
    };
    // Starts a write without waiting; writes_ is a deque, so the reference returned stays valid as
    // later writes are added.
    Write& StartWrite(ULONG word, const void* data, ULONG length)
    {
        Write& w = writes_.emplace_back();
        KeInitializeEvent(&w.done, NotificationEvent, FALSE);
        LARGE_INTEGER offset;
        offset.LowPart = 0;
        // The device word goes in the high 32 bits of the byte offset, the low part zero; reads
        // and the close carry it the same way.
        offset.HighPart = LONG(word);
        w.irp = IoBuildSynchronousFsdRequest(IRP_MJ_WRITE, ext_->DeviceObject, const_cast<void*>(data), length, &offset,
                                             &w.done, &w.iosb);
        IoGetNextIrpStackLocation(w.irp)->FileObject = &file_;
        // STATUS_PENDING means the write was queued and completes once played; a refused write
        // returns its error here and completes at once.
        w.status = IoCallDriver(ext_->DeviceObject, w.irp);
        return w;
    }
    // Like StartWrite with IRP_MJ_READ; reads go into writes_ too, so tests find them there by
    // index.
    Write& StartRead(ULONG word, void* data, ULONG length)
    {
        Write& r = writes_.emplace_back();
        KeInitializeEvent(&r.done, NotificationEvent, FALSE);
        LARGE_INTEGER offset;
        offset.LowPart = 0;
        offset.HighPart = LONG(word);
        r.irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, ext_->DeviceObject, data, length, &offset, &r.done, &r.iosb);
        IoGetNextIrpStackLocation(r.irp)->FileObject = &file_;
        r.status = IoCallDriver(ext_->DeviceObject, r.irp);
        return r;
    }
    static bool Done(Write& w) { return KeReadStateEvent(&w.done) != 0; }
    // A zero-length read IRP is built for its stack location and status block, then its major
    // function is changed to IRP_MJ_CLOSE; the close must finish at once with success.
    void CloseWave(ULONG word)
    {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        LARGE_INTEGER offset;
        offset.LowPart = 0;
        offset.HighPart = LONG(word);
        PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, ext_->DeviceObject, nullptr, 0, &offset, &done, &iosb);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_CLOSE;
        next->FileObject = &file_;
        EXPECT_EQ(IoCallDriver(ext_->DeviceObject, irp), STATUS_SUCCESS);
    }
    // Opens for play with io = {0, 1, 0} and returns io[0]: the tests read 1 as granted and 0 as
    // refused, the request succeeding either way.
    ULONG Open(ULONG word)
    {
        ULONG io[3] = {0, 1, 0};
        EXPECT_EQ(Control(IOCTL_ZAR_WAVE_OPEN_FOR_PLAY, word, io, 12, io, 12), STATUS_SUCCESS);
        return io[0];
    }

    FILE_OBJECT file_;
    // Every started read and write in order of starting; tests clear it only after each entry has
    // completed.
    std::deque<Write> writes_;
};

// Plays three writes through wave-out 0 and checks that the recorded mix holds every sample
// unchanged, back to back, and that the position counts them.
TEST_F(ZarkdWave, AWaveOutDevicePlaysAFilesSamplesBitExactAndReportsItsPosition)
{
    // The wave user's tracks 0 and 1 at unity: the mix then carries the
    // samples unchanged, left on track 0 and right on track 1.
    for (ULONG t = 0; t < 2; ++t) {
        ZAR_AUDIO_TRACK_CONTROL c{};
        c.Level = ZAR_AUDIO_LEVEL_UNITY;
        // The request: the track index, the control block's address as a ULONG, and the field
        // being set.
        ULONG in[3] = {t, ULONG(reinterpret_cast<ULONG_PTR>(&c)), ZAR_TRACK_LEVEL};
        ASSERT_EQ(ZarAudIoUserSetTrackControl(ext_, in, ZAR_CALLER_WAVE_DEVICE), STATUS_SUCCESS);
    }
    ASSERT_EQ(Open(kOut0), 1u);
    EXPECT_EQ(ext_->Setup.AudioOwner, ZAR_CALLER_WAVE_DEVICE);
    RunFields(10);  // the DSPs take the wave user's levels
    // A PCM block in WAVEFORMATEX layout: tag 1, two channels, 0xBB80 = 48000 frames a second,
    // 0x17700 = 96000 bytes a second, 4-byte frames of 16 bits; the three-channel block below is
    // refused.
    UCHAR format[16] = {1, 0, 2, 0, 0x80, 0xBB, 0, 0, 0, 0x77, 1, 0, 4, 0, 16, 0};
    ASSERT_EQ(Control(IOCTL_ZAR_WAVE_SET_FORMAT, kOut0, format, 16, nullptr, 0), STATUS_SUCCESS);
    UCHAR threeChannels[16] = {1, 0, 3, 0};
    EXPECT_EQ(Control(IOCTL_ZAR_WAVE_SET_FORMAT, kOut0, threeChannels, 16, nullptr, 0), STATUS_INVALID_PARAMETER);

    // Three writes of a stereo file's data: 4,000 frames each, a sweep of values.
    std::vector<std::vector<int16_t>> data(3, std::vector<int16_t>(8000));
    for (ULONG b = 0; b < 3; ++b)
        for (ULONG i = 0; i < 8000; ++i) data[b][i] = int16_t((b * 8000 + i) * 7 - 30000);
    Board().Audio().KeepMix(true);
    for (auto& d : data) EXPECT_EQ(StartWrite(kOut0, d.data(), 16000).status, STATUS_PENDING);
    // Up to 60 fields for the last write to complete, then 3 more so its end reaches the mix.
    for (int i = 0; i < 60 && !Done(writes_.back()); ++i) RunFields(1);
    RunFields(3);
    Board().Audio().KeepMix(false);
    for (Write& w : writes_) {
        ASSERT_TRUE(Done(w));
        EXPECT_EQ(w.iosb.Status, STATUS_SUCCESS);
        EXPECT_EQ(w.iosb.Information, 16000u);
    }
    ULONG position[2] = {};
    // Frames, then bytes: 3 * 4000 = 12000 frames and 3 * 16000 = 48000 bytes.
    ASSERT_EQ(Control(IOCTL_ZAR_WAVE_GET_POSITION, kOut0, nullptr, 0, position, 8), STATUS_SUCCESS);
    EXPECT_EQ(position[0], 12000u);
    EXPECT_EQ(position[1], 48000u);

    const std::vector<int16_t>& mix = Board().Audio().Mix();
    size_t start = 0;
    while (start + 1 < mix.size() && !(mix[start] == data[0][0] && mix[start + 1] == data[0][1])) start += 2;
    ASSERT_LT(start + 24000, mix.size()) << "the first frame never came out";
    size_t mismatches = 0;
    for (ULONG b = 0; b < 3; ++b)
        for (ULONG i = 0; i < 8000; ++i)
            if (mix[start + b * 8000 + i] != data[b][i]) ++mismatches;
    EXPECT_EQ(mismatches, 0u);
    // After the last write the last pair is held, not silence.
    EXPECT_EQ(mix[start + 24000], data[2][7998]);
    EXPECT_EQ(mix[start + 24001], data[2][7999]);
    CloseWave(kOut0);
    EXPECT_EQ(ext_->Wave.Out[0].Open, 0u);
}

TEST_F(ZarkdWave, AQueuedWriteCanBeCancelledAndCloseEndsTheRest)
{
    ASSERT_EQ(Open(kOut0), 1u);
    std::vector<int16_t> data(64000);
    Write& first = StartWrite(kOut0, data.data(), 128000);  // about 0.7 s
    Write& second = StartWrite(kOut0, data.data(), 128000);
    Write& third = StartWrite(kOut0, data.data(), 128000);
    RunFields(2);
    EXPECT_FALSE(Done(second));
    // Cancelling the queued write completes it at once and leaves the write being played running.
    IoCancelIrp(second.irp);
    ASSERT_TRUE(Done(second));
    EXPECT_EQ(second.iosb.Status, STATUS_CANCELLED);
    EXPECT_FALSE(Done(first));
    // The close completes the playing write with success and the bytes it had played, cancels the
    // queued one and stops the play DMA.
    CloseWave(kOut0);
    ASSERT_TRUE(Done(first));
    ASSERT_TRUE(Done(third));
    EXPECT_EQ(first.iosb.Status, STATUS_SUCCESS);
    EXPECT_LT(first.iosb.Information, 128000u) << "ended with what it had played";
    EXPECT_EQ(third.iosb.Status, STATUS_CANCELLED);
    EXPECT_FALSE(ext_->AudioEngine.PlayDmaRunning);
}

// The cancel routine is called holding the cancel lock and takes the wave
// lock, so every path takes the two in that order: a playback DPC that
// finds the cancel lock held waits for it without holding the wave lock
// (the other order deadlocks against a cancel on another processor).
TEST_F(ZarkdWave, ThePlaybackDpcTakesTheCancelLockBeforeTheWaveLock)
{
    ASSERT_EQ(Open(kOut0), 1u);
    std::vector<int16_t> data(64000);
    Write& w = StartWrite(kOut0, data.data(), 128000);
    ASSERT_EQ(w.status, STATUS_PENDING);
    ASSERT_TRUE(ext_->Wave.Running);
    // Shared with the thread standing in for the DPC: 'go' releases it once the test holds the
    // cancel lock, 'started' says it is about to call the DPC, 'done' is signalled after the DPC
    // returns.
    struct Dpc {
        PZAR_DEVICE_EXTENSION ext;
        std::atomic<bool> go{false}, started{false};
        KEVENT done{};
    } dpc{ext_};
    KeInitializeEvent(&dpc.done, NotificationEvent, FALSE);
    HANDLE thread = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                   [](PVOID context) {
                                       auto* d = static_cast<Dpc*>(context);
                                       while (!d->go.load()) std::this_thread::yield();
                                       KIRQL old;
                                       KeRaiseIrql(DISPATCH_LEVEL, &old);  // as a DPC runs
                                       d->started = true;
                                       // Only the device extension is passed; the DPC object and
                                       // system arguments are null.
                                       ZarWaveDrvPlaybackDpc(nullptr, d->ext, nullptr, nullptr);
                                       KeLowerIrql(old);
                                       KeSetEvent(&d->done, IO_NO_INCREMENT, FALSE);
                                       PsTerminateSystemThread(STATUS_SUCCESS);
                                   },
                                   &dpc),
              STATUS_SUCCESS);
    ZwClose(thread);
    KIRQL cancel;
    // The cancel lock is held before the thread is let go, so the DPC meets it held.
    IoAcquireCancelSpinLock(&cancel);
    dpc.go = true;
    while (!dpc.started.load()) std::this_thread::yield();
    // Long enough for the DPC to reach whichever lock it takes first.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Read while the cancel lock is still held: a non-zero lock word means the DPC took the wave
    // lock first and now spins on the cancel lock.
    const KSPIN_LOCK waveLock = ext_->Wave.Lock;
    IoReleaseCancelSpinLock(cancel);
    // The DPC must return before 'dpc', which lives on this stack, goes out of scope.
    KeWaitForSingleObject(&dpc.done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(waveLock, 0u) << "the DPC held the wave lock while it waited for the cancel lock";
    CloseWave(kOut0);
    EXPECT_TRUE(Done(w));
}

// Writes move in whole frames: one that is not a whole number of frames is
// refused, and a write left with a part frame by a change of format is
// done with it rather than copied for ever.
TEST_F(ZarkdWave, AWriteOfPartFramesIsRefusedAndAPartFrameLeftByAFormatChangeEndsItsWrite)
{
    ASSERT_EQ(Open(kOut0), 1u);
    std::vector<UCHAR> data(8192, 0x11);
    // 4001 is not a multiple of the 4-byte frame, so the write is refused before playback starts,
    // as Running shows.
    EXPECT_EQ(StartWrite(kOut0, data.data(), 4001).status, STATUS_INVALID_PARAMETER) << "16-bit stereo: 4 bytes a frame";
    EXPECT_FALSE(ext_->Wave.Running);

    // Both at 48000 Hz and 16 bits: one channel with 2-byte frames, two channels with 4-byte
    // frames.
    UCHAR mono[16] = {1, 0, 1, 0, 0x80, 0xBB, 0, 0, 0, 0x77, 1, 0, 2, 0, 16, 0};
    UCHAR stereo[16] = {1, 0, 2, 0, 0x80, 0xBB, 0, 0, 0, 0x77, 1, 0, 4, 0, 16, 0};
    ASSERT_EQ(Control(IOCTL_ZAR_WAVE_SET_FORMAT, kOut0, mono, 16, nullptr, 0), STATUS_SUCCESS);
    Write& w = StartWrite(kOut0, data.data(), 4002);  // 2,001 mono frames; 1,024 go into the first two halves
    ASSERT_EQ(w.status, STATUS_PENDING);
    // Switched while the write is queued: 2001 - 1024 = 977 mono frames, 1954 bytes, remain, which
    // at 4 bytes a frame is 488 frames and 2 bytes over, a part frame that must end the write.
    ASSERT_EQ(Control(IOCTL_ZAR_WAVE_SET_FORMAT, kOut0, stereo, 16, nullptr, 0), STATUS_SUCCESS);
    for (int i = 0; i < 30 && !Done(w); ++i) RunFields(1);
    ASSERT_TRUE(Done(w));
    EXPECT_EQ(w.iosb.Status, STATUS_SUCCESS);
    // The write reports all 4002 bytes, its last 2 included.
    EXPECT_EQ(w.iosb.Information, 4002u);
    CloseWave(kOut0);
}

// Substitution overwrites the tail of what is queued and not yet played:
// the last write, then the one before it, and what is played shows it.
TEST_F(ZarkdWave, SubstitutedDataReplacesTheTailOfTheQueuedWritesAsPlayed)
{
    for (ULONG t = 0; t < 2; ++t) {
        ZAR_AUDIO_TRACK_CONTROL c{};
        c.Level = ZAR_AUDIO_LEVEL_UNITY;
        ULONG in[3] = {t, ULONG(reinterpret_cast<ULONG_PTR>(&c)), ZAR_TRACK_LEVEL};
        ASSERT_EQ(ZarAudIoUserSetTrackControl(ext_, in, ZAR_CALLER_WAVE_DEVICE), STATUS_SUCCESS);
    }
    ASSERT_EQ(Open(kOut0), 1u);
    RunFields(10);
    // A long first write being played, then two short ones waiting.
    std::vector<int16_t> first(2 * 6000, 1000), second(2 * 1000, 2000), third(2 * 1000, 3000);
    Board().Audio().KeepMix(true);
    ASSERT_EQ(StartWrite(kOut0, first.data(), 24000).status, STATUS_PENDING);
    ASSERT_EQ(StartWrite(kOut0, second.data(), 4000).status, STATUS_PENDING);
    ASSERT_EQ(StartWrite(kOut0, third.data(), 4000).status, STATUS_PENDING);
    // 5,000 bytes: the last 4,000 fill the third write, the first 1,000 the second's tail.
    std::vector<int16_t> substitute(2500, 7);
    // 500 samples of 7, then 2000 of 9: the 7s land in the second write's tail, the 9s fill the
    // third write.
    std::fill(substitute.begin() + 500, substitute.end(), int16_t(9));
    ULONG substituted = 0;
    // 'substituted' receives the number of bytes replaced.
    ASSERT_EQ(Control(IOCTL_ZAR_WAVE_SUBSTITUTE_DATA, kOut0, substitute.data(), 5000, &substituted, 4), STATUS_SUCCESS);
    EXPECT_EQ(substituted, 5000u);
    for (int i = 0; i < 60 && !Done(writes_.back()); ++i) RunFields(1);
    ASSERT_TRUE(Done(writes_.back()));
    RunFields(2);
    Board().Audio().KeepMix(false);
    const std::vector<int16_t>& mix = Board().Audio().Mix();
    // The first 1000 marks the first write's start; the mix before it is silence.
    size_t start = 0;
    while (start < mix.size() && mix[start] != 1000) ++start;
    ASSERT_LT(start + 2 * 8000, mix.size());
    // True when each sample of mix[from, from + samples) equals 'value'.
    auto run = [&](size_t from, size_t samples, int16_t value) {
        return size_t(std::count(mix.begin() + from, mix.begin() + from + samples, value)) == samples;
    };
    // Samples: 12000 of the first write, then the second's 2000 split into 1500 kept and 500
    // replaced, then the third's 2000 all replaced.
    EXPECT_TRUE(run(start, 12000, 1000)) << "the write being played is not touched";
    EXPECT_TRUE(run(start + 12000, 1500, 2000)) << "the second write's head";
    EXPECT_TRUE(run(start + 13500, 500, 7)) << "the second write's tail";
    EXPECT_TRUE(run(start + 14000, 2000, 9)) << "the third write";
    CloseWave(kOut0);
}

// The library's audio lock and the wave devices exclude each other, the front checks kind, buffer
// size and open devices, and the mixer block and user preferences are saved and loaded back.
TEST_F(ZarkdWave, TheLibrarysLockKeepsTheWaveDevicesOutAndTheFrontChecksItsRequests)
{
    ULONG lock[3] = {0, 0, 0};
    // lock[2] coming back 1 means the library was granted the lock.
    ASSERT_EQ(Send(IOCTL_ZAR_AUD_ACQUIRE_AUDIO_LOCK, lock, 12, lock, 12).status, STATUS_SUCCESS);
    ASSERT_EQ(lock[2], 1u);
    EXPECT_EQ(Open(kOut0), 0u) << "the library holds play";
    // Each entry starts as 9, so the check below shows that every one was written as 0: no wave
    // device is open.
    ULONG devs[5] = {9, 9, 9, 9, 9};
    ASSERT_EQ(Control(IOCTL_ZAR_WAVE_GET_ACTIVE_DEVS, kOut0, nullptr, 0, devs, 20), STATUS_SUCCESS);
    for (ULONG d : devs) EXPECT_EQ(d, 0u);
    ULONG release[2] = {0, 0};
    ASSERT_EQ(Send(IOCTL_ZAR_AUD_RELEASE_AUDIO_LOCK, release, 8, release, 8).status, STATUS_SUCCESS);
    EXPECT_EQ(Open(kOut0), 1u);
    ULONG detach = 0;
    EXPECT_EQ(Control(IOCTL_ZAR_WAVE_DETACH, kOut0, &detach, 0, nullptr, 0), STATUS_UNSUCCESSFUL) << "a device is open";
    ULONG io[3] = {0, 1, 0};
    EXPECT_EQ(Control(IOCTL_ZAR_WAVE_OPEN_FOR_PLAY, 0x300, io, 12, io, 12), STATUS_NOT_SUPPORTED) << "no kind 3";
    // An 8-byte input where the open needs 12 is refused as STATUS_INVALID_BUFFER_SIZE.
    EXPECT_EQ(Control(IOCTL_ZAR_WAVE_OPEN_FOR_PLAY, kOut0, io, 8, io, 12), STATUS_INVALID_BUFFER_SIZE);
    CloseWave(kOut0);
    EXPECT_NE(KeReadStateEvent(&ext_->AudioLockEvent[0]), 0) << "the last close gives the lock back";

    // Mixer block: at most 512 bytes, loaded back as saved.
    std::vector<UCHAR> mixer(100, 0x5A), big(513), back(512);
    // One byte past the 512-byte limit is refused; the 100-byte block that follows is kept.
    EXPECT_EQ(Control(IOCTL_ZAR_WAVE_SAVE_MIXER_SETTINGS, kOut0, big.data(), 513, nullptr, 0), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(Control(IOCTL_ZAR_WAVE_SAVE_MIXER_SETTINGS, kOut0, mixer.data(), 100, nullptr, 0), STATUS_SUCCESS);
    ULONG_PTR bytes = 0;
    // The load reports the 100 bytes saved, not the 512 of room; a 50-byte buffer, smaller than
    // the saved block, makes it fail.
    ASSERT_EQ(Control(IOCTL_ZAR_WAVE_LOAD_MIXER_SETTINGS, kOut0, nullptr, 0, back.data(), 512, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(bytes, 100u);
    EXPECT_EQ(back[99], 0x5A);
    EXPECT_EQ(Control(IOCTL_ZAR_WAVE_LOAD_MIXER_SETTINGS, kOut0, nullptr, 0, back.data(), 50), STATUS_UNSUCCESSFUL);
    // The 20-byte preferences are read back over 'loaded', whose 7s would show any word left
    // unwritten.
    ULONG prefs[5] = {20, 1, 0, 44100, 3}, loaded[5] = {0, 7, 7, 7, 7};
    ASSERT_EQ(Control(IOCTL_ZAR_WAVE_SAVE_USER_PREFS, kOut0, prefs, 20, nullptr, 0), STATUS_SUCCESS);
    ASSERT_EQ(Control(IOCTL_ZAR_WAVE_LOAD_USER_PREFS, kOut0, loaded, 20, loaded, 20), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(prefs, loaded, 20), 0);
}

}  // namespace

#include "outside/zarwav.h"

namespace {

// The wave devices as the user-mode wave driver opens them, through the
// wave service's stand-in.
TEST_F(ZarkdWave, TheWaveServicesDevicesReachTheBoardFromUserMode)
{
    // Installs and loads the user-mode wave driver, then opens wave-out 1 for overlapped I/O and
    // the mixer without.
    ASSERT_EQ(ZarWavInstall(3), STATUS_SUCCESS);
    ASSERT_EQ(LoadDriver(u"ZARWAV"), STATUS_SUCCESS);
    HANDLE out = CreateFileA("\\\\.\\ZarWaveOut1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(out, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE mixer = CreateFileA("\\\\.\\ZarWaveMixer0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(mixer, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Sends one request and waits on the shared event if it pends; the NTSTATUS is read from
    // OVERLAPPED.Internal, where the system leaves it at completion.
    auto control = [&](HANDLE h, ULONG code, void* in, DWORD inLength, void* outBuffer, DWORD outLength) {
        OVERLAPPED ov{};
        ov.hEvent = event;
        DWORD bytes = 0;
        if (!DeviceIoControl(h, code, in, inLength, outBuffer, outLength, &bytes, &ov) && GetLastError() == ERROR_IO_PENDING)
            WaitForSingleObject(event, INFINITE);
        return NTSTATUS(ov.Internal);
    };
    ULONG io[3] = {0, 1, 0};
    ASSERT_EQ(control(out, IOCTL_ZAR_WAVE_OPEN_FOR_PLAY, io, 12, io, 12), STATUS_SUCCESS);
    EXPECT_EQ(io[0], 1u);
    ULONG devs[5] = {};
    // Asked through the mixer: entry 1 shows wave-out 1 open, entry 0 shows wave-out 0 closed.
    ASSERT_EQ(control(mixer, IOCTL_ZAR_WAVE_GET_ACTIVE_DEVS, nullptr, 0, devs, 20), STATUS_SUCCESS);
    EXPECT_EQ(devs[1], 1u) << "wave-out 1 is open";
    EXPECT_EQ(devs[0], 0u);

    std::vector<int16_t> data(4000, 1000);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(WriteFile(out, data.data(), 8000, nullptr, &ov));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING)) << "a write stays pending until it has played";
    // The virtual clock moves only when run, so the loop runs up to 30 fields, polling the write's
    // event without waiting.
    for (int i = 0; i < 30 && WaitForSingleObject(ov.hEvent, 0) != WAIT_OBJECT_0; ++i) RunFields(1);
    ASSERT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(NTSTATUS(ov.Internal), STATUS_SUCCESS);
    EXPECT_EQ(ov.InternalHigh, 8000u);
    ULONG position[2] = {};
    ASSERT_EQ(control(out, IOCTL_ZAR_WAVE_GET_POSITION, nullptr, 0, position, 8), STATUS_SUCCESS);
    EXPECT_EQ(position[0], 2000u);
    CloseHandle(out);
    EXPECT_EQ(ext_->Wave.Out[1].Open, 0u) << "the handle's close reached the board";
    EXPECT_NE(KeReadStateEvent(&ext_->AudioLockEvent[0]), 0);
    CloseHandle(ov.hEvent);
    CloseHandle(event);
    CloseHandle(mixer);
}

// Records through the wave-in device: consecutive reads must hold an unbroken run of input frames,
// a stop ends the pending read with what it has, and a close cancels a read still queued.
TEST_F(ZarkdWave, TheWaveInDeviceCapturesTheRecordInputIntoItsReadsWithoutAGap)
{
    constexpr ULONG kIn0 = 0x100;
    // The analogue input: left counts frames up by 3, right down by 5.
    Board().Audio().SetAnalogueInput(
        [](uint64_t frame, int side) { return int16_t(side == 0 ? frame * 3 % 30000 : -int(frame * 5 % 30000)); });
    ULONG io[3] = {0, 1, 0};
    ASSERT_EQ(Control(IOCTL_ZAR_WAVE_OPEN_FOR_RECORD, kIn0, io, 12, io, 12), STATUS_SUCCESS);
    ASSERT_EQ(io[0], 1u) << "the wave-in device is granted";
    UCHAR format[16] = {1, 0, 2, 0, 0x80, 0xBB, 0, 0, 0, 0x77, 1, 0, 4, 0, 16, 0};  // 48 kHz, 16-bit stereo
    ASSERT_EQ(Control(IOCTL_ZAR_WAVE_SET_FORMAT, kIn0, format, 16, nullptr, 0), STATUS_SUCCESS);

    // Three reads of 1,500 frames each, then one left partly filled by a stop.
    std::vector<std::vector<int16_t>> reads(4, std::vector<int16_t>(3000, 0x5555));
    // Four reads of 6000 bytes, 1500 frames each; each stays pending until filled.
    for (auto& r : reads) EXPECT_EQ(StartRead(kIn0, r.data(), 6000).status, STATUS_PENDING);
    // Waits for the third read; the fourth is left pending for the stop.
    for (int i = 0; i < 60 && !Done(writes_[2]); ++i) RunFields(1);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(Done(writes_[i])) << "read " << i;
        EXPECT_EQ(writes_[i].iosb.Status, STATUS_SUCCESS);
        EXPECT_EQ(writes_[i].iosb.Information, 6000u);
    }
    std::vector<int16_t> all;
    for (int i = 0; i < 3; ++i) all.insert(all.end(), reads[i].begin(), reads[i].end());
    // Each left must be the previous plus 3 and each right the previous minus 5, modulo 30000;
    // 30000 is a multiple of 3 and 5, so the input's own wrap (29997 then 0) passes.
    size_t breaks = 0;
    for (size_t n = 2; n < all.size(); n += 2) {
        if ((all[n - 2] + 3) % 30000 != all[n]) ++breaks;
        if ((-all[n - 1] + 5) % 30000 != -all[n + 1]) ++breaks;
    }
    EXPECT_EQ(breaks, 0u) << "frames lost or repeated between the halves and the reads";
    // State word 1 ends the capture; the fourth read completes with fewer than 6000 bytes.
    ULONG stop = 1;
    ASSERT_EQ(Control(IOCTL_ZAR_WAVE_SET_STATE, kIn0, &stop, 4, nullptr, 0), STATUS_SUCCESS);
    ASSERT_TRUE(Done(writes_[3]));
    EXPECT_EQ(writes_[3].iosb.Status, STATUS_SUCCESS);
    EXPECT_LT(writes_[3].iosb.Information, 6000u);
    EXPECT_FALSE(ext_->Wave.Capturing);
    EXPECT_FALSE(ext_->AudioRecording);
    ULONG position[2] = {};
    ASSERT_EQ(Control(IOCTL_ZAR_WAVE_GET_POSITION, kIn0, nullptr, 0, position, 8), STATUS_SUCCESS);
    // Three full reads are 18000 bytes, plus what the stopped read got.
    EXPECT_EQ(position[1], 18000u + writes_[3].iosb.Information);

    // A read queued at close is cancelled, and the lock goes with the last device.
    std::vector<int16_t> late(100);
    // Queued after the stop, so only the close completes it, as cancelled.
    EXPECT_EQ(StartRead(kIn0, late.data(), 200).status, STATUS_PENDING);
    CloseWave(kIn0);
    ASSERT_TRUE(Done(writes_.back()));
    EXPECT_EQ(writes_.back().iosb.Status, STATUS_CANCELLED);
    EXPECT_EQ(ext_->Wave.In.Open, 0u);
}

// The library's passive monitoring gives the record side to a wave capture
// and has it back, at its own DMA size, when the capture stops.
TEST_F(ZarkdWave, PassiveMonitoringComesBackWhenAWaveCaptureEnds)
{
    constexpr ULONG kIn0 = 0x100;
    // Passive monitoring on: recording in passive mode, the play path bit set with one user, and
    // the record DMA at the library's 4 * ZAR_AUDIO_REC_BLOCK_COUNT.
    auto monitoring = [&] {
        return ext_->AudioRecording && ext_->AudioEngine.RecordMode == ZAR_AUDIO_REC_PASSIVE &&
               (ext_->Setup.AudioControl & zar_audio_hw::kAudioControlPlayPath) != 0 &&
               ext_->AudioEngine.PlayPathUsers == 1 && ext_->Audio.RecDmaSize == 4 * ZAR_AUDIO_REC_BLOCK_COUNT;
    };
    ULONG on = 1;
    ASSERT_EQ(Send(IOCTL_ZAR_AUD_SET_PASSIVE_EE, &on, 4, nullptr, 0).status, STATUS_SUCCESS);
    ASSERT_TRUE(monitoring());

    ULONG io[3] = {0, 1, 0};
    ASSERT_EQ(Control(IOCTL_ZAR_WAVE_OPEN_FOR_RECORD, kIn0, io, 12, io, 12), STATUS_SUCCESS);
    ASSERT_EQ(io[0], 1u);
    UCHAR format[16] = {1, 0, 2, 0, 0x80, 0xBB, 0, 0, 0, 0x77, 1, 0, 4, 0, 16, 0};
    ASSERT_EQ(Control(IOCTL_ZAR_WAVE_SET_FORMAT, kIn0, format, 16, nullptr, 0), STATUS_SUCCESS);
    std::vector<int16_t> read(2000);
    // The first read starts the capture: record mode switches to events, the DMA shrinks and the
    // play path loses its user.
    EXPECT_EQ(StartRead(kIn0, read.data(), 4000).status, STATUS_PENDING);
    EXPECT_TRUE(ext_->Wave.Capturing) << "the capture has the record side";
    EXPECT_EQ(ext_->AudioEngine.RecordMode, ULONG(ZAR_AUDIO_REC_EVENTS));
    EXPECT_LT(ext_->Audio.RecDmaSize, 4 * ZAR_AUDIO_REC_BLOCK_COUNT);
    EXPECT_EQ(ext_->AudioEngine.PlayPathUsers, 0u);
    RunFields(3);
    ASSERT_TRUE(Done(writes_[0]));

    ULONG stop = 1;
    ASSERT_EQ(Control(IOCTL_ZAR_WAVE_SET_STATE, kIn0, &stop, 4, nullptr, 0), STATUS_SUCCESS);
    EXPECT_FALSE(ext_->Wave.Capturing);
    EXPECT_TRUE(monitoring()) << "monitoring back, once, at the library's DMA size";
    RunFields(2);
    EXPECT_TRUE(monitoring());
    // A second capture and the device's close leave it on as well.
    EXPECT_EQ(StartRead(kIn0, read.data(), 4000).status, STATUS_PENDING);
    EXPECT_TRUE(ext_->Wave.Capturing);
    // Closing with a capture running brings monitoring back as well.
    CloseWave(kIn0);
    EXPECT_TRUE(monitoring());
    // Monitoring the library turns off stays off after a capture.
    ULONG off = 0;
    // With monitoring off, a capture started and stopped leaves recording off and the play path
    // unused.
    ASSERT_EQ(Send(IOCTL_ZAR_AUD_SET_PASSIVE_EE, &off, 4, nullptr, 0).status, STATUS_SUCCESS);
    EXPECT_FALSE(ext_->AudioRecording);
    io[0] = 0;
    ASSERT_EQ(Control(IOCTL_ZAR_WAVE_OPEN_FOR_RECORD, kIn0, io, 12, io, 12), STATUS_SUCCESS);
    EXPECT_EQ(StartRead(kIn0, read.data(), 4000).status, STATUS_PENDING);
    ASSERT_EQ(Control(IOCTL_ZAR_WAVE_SET_STATE, kIn0, &stop, 4, nullptr, 0), STATUS_SUCCESS);
    EXPECT_FALSE(ext_->AudioRecording);
    EXPECT_EQ(ext_->AudioEngine.PlayPathUsers, 0u);
    CloseWave(kIn0);
}




// A pause at any point of a stream, in every sample format: the output
// stops where the play DMA stood, the position holds exactly the frames
// heard, and after the restart every frame comes out once, in order. Each
// frame of the data is distinct from its neighbours and never silence, so
// the board's output, with repeats (a held pair) and silence taken out,
// must be the data itself; a frame lost or played twice shows.
TEST_F(ZarkdWave, APauseInAnyFormatAtAnyPointLosesAndRepeatsNoFrame)
{
    for (ULONG t = 0; t < 2; ++t) {
        ZAR_AUDIO_TRACK_CONTROL c{};
        c.Level = ZAR_AUDIO_LEVEL_UNITY;
        ULONG in[3] = {t, ULONG(reinterpret_cast<ULONG_PTR>(&c)), ZAR_TRACK_LEVEL};
        ASSERT_EQ(ZarAudIoUserSetTrackControl(ext_, in, ZAR_CALLER_WAVE_DEVICE), STATUS_SUCCESS);
    }
    struct Format {
        const char* what;
        USHORT channels, bits;
    } formats[] = {{"16-bit stereo", 2, 16}, {"16-bit mono", 1, 16}, {"8-bit stereo", 2, 8}, {"8-bit mono", 1, 8}};
    // Pauses every 4.1 ms from the first write on, then around the 15th half
    // boundary (7,680 frames), where the DMA's 240-frame steps meet it.
    std::vector<uint64_t> pauses;
    // Clock nanoseconds after the writes start: 24 points 4.1 ms apart from 0.3 ms, then 155 to
    // 176 ms in 3 ms steps; at 512 frames a half, the 15th boundary, 7680 frames, falls at 160 ms
    // of 48 kHz play.
    for (uint64_t k = 0; k < 24; ++k) pauses.push_back(300000 + k * 4100000);
    for (uint64_t ms = 155; ms <= 176; ms += 3) pauses.push_back(ms * 1000000);
    using Frame = std::pair<int16_t, int16_t>;
    for (const Format& f : formats) {
        // 4 bytes for 16-bit stereo, 2 for 16-bit mono or 8-bit stereo, 1 for 8-bit mono.
        const ULONG frameBytes = f.channels * f.bits / 8;
        constexpr ULONG kFrames = 3000, kWrites = 3;
        std::vector<std::vector<UCHAR>> data(kWrites, std::vector<UCHAR>(kFrames * frameBytes));
        std::vector<Frame> expected;
        for (ULONG n = 0; n < kFrames * kWrites; ++n) {
            UCHAR* at = &data[n / kFrames][(n % kFrames) * frameBytes];
            int16_t left, right;
            if (f.bits == 16) {
                // Left stays between 100 and 30099 and right between -100 and -30095, so no sample
                // is zero and neighbours differ; for mono the expected frame repeats the left
                // value.
                left = int16_t(100 + n * 7 % 30000);
                right = f.channels == 2 ? int16_t(-100 - int(n % 6000) * 5) : left;
                std::memcpy(at, &left, 2);
                if (f.channels == 2) std::memcpy(at + 2, &right, 2);
            } else {
                // Unsigned 8-bit: 128 is silence, kept out of the data.
                UCHAR l = UCHAR(1 + n % 254), r = UCHAR(255 - n % 120);
                // Left bytes run 1 to 254 stepping over 128, right bytes 255 down to 136, so none
                // is silence; each converts as (byte - 128) * 256, e.g. 1 gives -32512.
                if (l >= 128) ++l;
                at[0] = l;
                if (f.channels == 2) at[1] = r;
                left = int16_t((int(l) - 128) * 256);
                right = f.channels == 2 ? int16_t((int(r) - 128) * 256) : left;
            }
            expected.push_back({left, right});
        }
        for (uint64_t pauseAt : pauses) {
            SCOPED_TRACE(testing::Message() << f.what << ", paused " << pauseAt / 1000 << " us after the writes");
            ASSERT_EQ(Open(kOut0), 1u);
            // The format's channels, 48000 Hz, its frame size and bits; the bytes-a-second field
            // is left at zero.
            UCHAR format[16] = {1, 0, UCHAR(f.channels), 0, 0x80, 0xBB, 0, 0, 0, 0, 0, 0, UCHAR(frameBytes), 0, UCHAR(f.bits), 0};
            ASSERT_EQ(Control(IOCTL_ZAR_WAVE_SET_FORMAT, kOut0, format, 16, nullptr, 0), STATUS_SUCCESS);
            auto setState = [&](ULONG state) { return Control(IOCTL_ZAR_WAVE_SET_STATE, kOut0, &state, 4, nullptr, 0); };
            auto position = [&] {
                ULONG p[2] = {};
                EXPECT_EQ(Control(IOCTL_ZAR_WAVE_GET_POSITION, kOut0, nullptr, 0, p, 8), STATUS_SUCCESS);
                // The frame count must equal the byte count over the frame size.
                EXPECT_EQ(p[0], p[1] / frameBytes);
                return p[0];
            };
            Board().Audio().KeepMix(true);
            const size_t mixStart = Board().Audio().Mix().size();
            for (auto& d : data) ASSERT_EQ(StartWrite(kOut0, d.data(), ULONG(d.size())).status, STATUS_PENDING);
            // Everything due within 'pauseAt' nanoseconds of the writes' start runs before the
            // pause.
            nt::ClockRunFor(pauseAt);
            nt::ClockRunUntilIdle();
            ASSERT_EQ(setState(ZAR_WAVE_STATE_PAUSE), STATUS_SUCCESS);
            // Frames counted as played at the pause; the output before the restart must hold
            // exactly these.
            const ULONG held = position();
            ASSERT_EQ(setState(ZAR_WAVE_STATE_PAUSE), STATUS_SUCCESS);  // a second pause changes nothing
            RunFields(5);
            EXPECT_EQ(position(), held) << "the position holds while paused";
            const size_t mixAtRestart = Board().Audio().Mix().size();
            ASSERT_EQ(setState(ZAR_WAVE_STATE_RESTART), STATUS_SUCCESS);
            for (int i = 0; i < 60 && !Done(writes_.back()); ++i) RunFields(1);
            RunFields(3);
            Board().Audio().KeepMix(false);
            for (Write& w : writes_) {
                ASSERT_TRUE(Done(w));
                EXPECT_EQ(w.iosb.Status, STATUS_SUCCESS);
                EXPECT_EQ(w.iosb.Information, kFrames * frameBytes);
            }
            EXPECT_EQ(position(), kFrames * kWrites);

            const std::vector<int16_t>& mix = Board().Audio().Mix();
            std::vector<Frame> heard;
            size_t beforeRestart = 0;
            Frame previous{0, 0};
            // Walks this round's mix a frame at a time, dropping a frame equal to the one before
            // and silence; the data has neither, so what remains must be 'expected' exactly.
            for (size_t k = mixStart; k + 1 < mix.size(); k += 2) {
                const Frame frame{mix[k], mix[k + 1]};
                if (frame == previous) continue;  // a held pair, or silence going on
                previous = frame;
                if (frame == Frame{0, 0}) continue;
                heard.push_back(frame);
                // Frames heard before the restart, compared below with the position held.
                if (k < mixAtRestart) ++beforeRestart;
            }
            size_t same = 0;
            while (same < heard.size() && same < expected.size() && heard[same] == expected[same]) ++same;
            EXPECT_EQ(same, expected.size()) << "frames out in order before the first wrong one";
            EXPECT_EQ(heard.size(), expected.size());
            EXPECT_EQ(beforeRestart, held) << "the position held is what was heard";
            CloseWave(kOut0);
            writes_.clear();
            if (HasFatalFailure()) return;
        }
    }
}

// A pause with nothing playing holds the writes that come after it; a
// restart without a pause, or a pause after the end of play, still plays
// what comes; writes held by a pause end cancelled at a close or a reset,
// and a reset, paused or playing, starts the position again from zero.
TEST_F(ZarkdWave, APausedDeviceHoldsItsWritesUntilARestartAndGivesThemUpAtACloseOrReset)
{
    auto setState = [&](ULONG state) { return Control(IOCTL_ZAR_WAVE_SET_STATE, kOut0, &state, 4, nullptr, 0); };
    auto bytes = [&] {
        ULONG p[2] = {};
        EXPECT_EQ(Control(IOCTL_ZAR_WAVE_GET_POSITION, kOut0, nullptr, 0, p, 8), STATUS_SUCCESS);
        return p[1];
    };
    // 2000 stereo frames, 8000 bytes, of samples from 1000 upward, none zero, so loud() tells them
    // from silence.
    std::vector<int16_t> tone(2 * 2000);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = int16_t(1000 + i);
    // True if any sample from index 'from' on is non-zero.
    auto loud = [&](size_t from) {
        const std::vector<int16_t>& mix = Board().Audio().Mix();
        return std::any_of(mix.begin() + long(from), mix.end(), [](int16_t s) { return s != 0; });
    };
    Board().Audio().KeepMix(true);
    {
        SCOPED_TRACE("a pause before any write");
        ASSERT_EQ(Open(kOut0), 1u);
        // Paused before any write: the write stays queued and silent and the position stays 0
        // until the restart plays it.
        ASSERT_EQ(setState(ZAR_WAVE_STATE_PAUSE), STATUS_SUCCESS);
        const size_t from = Board().Audio().Mix().size();
        StartWrite(kOut0, tone.data(), 8000);
        RunFields(10);
        EXPECT_FALSE(Done(writes_.back()));
        EXPECT_FALSE(loud(from)) << "played while paused";
        EXPECT_EQ(bytes(), 0u);
        ASSERT_EQ(setState(ZAR_WAVE_STATE_RESTART), STATUS_SUCCESS);
        RunFields(10);
        EXPECT_TRUE(Done(writes_.back()));
        EXPECT_EQ(bytes(), 8000u);
        CloseWave(kOut0);
        writes_.clear();
    }
    {
        SCOPED_TRACE("a restart without a pause, then a pause after the end of play");
        ASSERT_EQ(Open(kOut0), 1u);
        // A restart with nothing paused is accepted; a pause after play has ended keeps the
        // position at 8000, and the next write after a restart adds 8000 more.
        ASSERT_EQ(setState(ZAR_WAVE_STATE_RESTART), STATUS_SUCCESS);
        StartWrite(kOut0, tone.data(), 8000);
        RunFields(10);
        EXPECT_TRUE(Done(writes_.back()));
        ASSERT_EQ(setState(ZAR_WAVE_STATE_PAUSE), STATUS_SUCCESS);
        EXPECT_EQ(bytes(), 8000u);
        ASSERT_EQ(setState(ZAR_WAVE_STATE_RESTART), STATUS_SUCCESS);
        StartWrite(kOut0, tone.data(), 8000);
        RunFields(10);
        EXPECT_TRUE(Done(writes_.back()));
        EXPECT_EQ(bytes(), 16000u);
        CloseWave(kOut0);
        writes_.clear();
    }
    for (bool close : {true, false}) {
        SCOPED_TRACE(close ? "a close while paused" : "a reset while paused");
        ASSERT_EQ(Open(kOut0), 1u);
        StartWrite(kOut0, tone.data(), 8000);
        StartWrite(kOut0, tone.data(), 8000);
        // 17 ms into the two writes, part of the first played, then paused.
        nt::ClockRunFor(17000000);
        nt::ClockRunUntilIdle();
        ASSERT_EQ(setState(ZAR_WAVE_STATE_PAUSE), STATUS_SUCCESS);
        if (close) {
            CloseWave(kOut0);
        } else {
            // The wave driver's reset: the state, then its writes cancelled.
            ASSERT_EQ(setState(ZAR_WAVE_STATE_RESET), STATUS_SUCCESS);
            for (Write& w : writes_) IoCancelIrp(w.irp);
        }
        RunFields(2);
        for (Write& w : writes_) {
            EXPECT_TRUE(Done(w));
            EXPECT_EQ(w.iosb.Status, STATUS_CANCELLED);
        }
        writes_.clear();
        // Only a close ends the open; after a reset the device is still open.
        if (close) {
            ASSERT_EQ(Open(kOut0), 1u);
        }
        EXPECT_EQ(bytes(), 0u) << "the position starts again";
        StartWrite(kOut0, tone.data(), 8000);
        RunFields(10);
        EXPECT_TRUE(Done(writes_.back()));
        EXPECT_EQ(writes_.back().iosb.Status, STATUS_SUCCESS);
        EXPECT_EQ(bytes(), 8000u) << "the new write alone";
        CloseWave(kOut0);
        writes_.clear();
    }
    {
        // The writes in the DMA's halves do not play on: the sound stops at
        // the reset, every write is back before it returns, and the
        // position counts only what comes after it.
        SCOPED_TRACE("a reset while playing");
        ASSERT_EQ(Open(kOut0), 1u);
        StartWrite(kOut0, tone.data(), 8000);
        StartWrite(kOut0, tone.data(), 8000);
        nt::ClockRunFor(50000000);  // the first write played, the second in the halves
        nt::ClockRunUntilIdle();
        // The first write's 8000 bytes are counted as played.
        EXPECT_EQ(bytes(), 8000u);
        ASSERT_EQ(setState(ZAR_WAVE_STATE_RESET), STATUS_SUCCESS);
        // Both writes, including the one in the DMA's halves, are complete once the reset returns.
        for (Write& w : writes_) EXPECT_TRUE(Done(w));
        EXPECT_EQ(bytes(), 0u);
        const size_t from = Board().Audio().Mix().size();
        RunFields(5);
        EXPECT_FALSE(loud(from)) << "played on after the reset";
        EXPECT_EQ(bytes(), 0u);
        writes_.clear();
        StartWrite(kOut0, tone.data(), 8000);
        RunFields(10);
        EXPECT_TRUE(Done(writes_.back()));
        EXPECT_EQ(bytes(), 8000u) << "the new write alone";
        CloseWave(kOut0);
        writes_.clear();
    }
    Board().Audio().KeepMix(false);
}

}  // namespace

namespace {

// A playback DPC that the last interrupt before a pause queued, run only
// after the restart that follows at once (a busy interrupt context): it
// must see that its start has ended and leave the halves the restart filled
// alone, or the sound skips a stretch and a write is done early.
TEST_F(ZarkdWave, APlaybackDpcQueuedBeforeAPauseAndRunAfterTheRestartTakesNothing)
{
    for (ULONG t = 0; t < 2; ++t) {
        ZAR_AUDIO_TRACK_CONTROL c{};
        c.Level = ZAR_AUDIO_LEVEL_UNITY;
        ULONG in[3] = {t, ULONG(reinterpret_cast<ULONG_PTR>(&c)), ZAR_TRACK_LEVEL};
        ASSERT_EQ(ZarAudIoUserSetTrackControl(ext_, in, ZAR_CALLER_WAVE_DEVICE), STATUS_SUCCESS);
    }
    using Frame = std::pair<int16_t, int16_t>;
    constexpr ULONG kFrames = 3000, kWrites = 3;
    std::vector<std::vector<int16_t>> data(kWrites, std::vector<int16_t>(2 * kFrames));
    std::vector<Frame> expected;
    // Frame n is (100 + 7n mod 30000, -100 - 5(n mod 6000)): never silence, never equal to its
    // neighbour, written interleaved into three writes of 3000 frames.
    for (ULONG n = 0; n < kFrames * kWrites; ++n) {
        const Frame f{int16_t(100 + n * 7 % 30000), int16_t(-100 - int(n % 6000) * 5)};
        data[n / kFrames][2 * (n % kFrames)] = f.first;
        data[n / kFrames][2 * (n % kFrames) + 1] = f.second;
        expected.push_back(f);
    }
    auto setState = [&](ULONG state) { return Control(IOCTL_ZAR_WAVE_SET_STATE, kOut0, &state, 4, nullptr, 0); };
    auto position = [&] {
        ULONG p[2] = {};
        EXPECT_EQ(Control(IOCTL_ZAR_WAVE_GET_POSITION, kOut0, nullptr, 0, p, 8), STATUS_SUCCESS);
        return p[0];
    };
    // After the first, second and fifth half boundary.
    for (ULONG crossings : {1u, 2u, 5u}) {
        SCOPED_TRACE(testing::Message() << "paused after crossing " << crossings);
        ASSERT_EQ(Open(kOut0), 1u);
        Board().Audio().KeepMix(true);
        const size_t mixStart = Board().Audio().Mix().size();
        for (auto& d : data) ASSERT_EQ(StartWrite(kOut0, d.data(), ULONG(d.size() * 2)).status, STATUS_PENDING);
        // The clock runs in 0.1 ms steps until this counter has moved on by 'crossings', so the
        // pause lands just after that boundary.
        const ULONG counter = ext_->AudioPlayHalfCounter;
        while (ext_->AudioPlayHalfCounter < counter + crossings) nt::ClockRunFor(100000);
        nt::ClockRunUntilIdle();
        // What the interrupt queued the DPC with, as it would run it again.
        struct Held {
            PZAR_DEVICE_EXTENSION ext;
            PVOID arg1, arg2;
            KEVENT done{};
        } held{ext_, ext_->DpcWaveDrvPlayback.SystemArgument1, ext_->DpcWaveDrvPlayback.SystemArgument2};
        KeInitializeEvent(&held.done, NotificationEvent, FALSE);
        // Pause, then restart at once, before the held DPC runs.
        ASSERT_EQ(setState(ZAR_WAVE_STATE_PAUSE), STATUS_SUCCESS);
        const ULONG paused = position();
        ASSERT_EQ(setState(ZAR_WAVE_STATE_RESTART), STATUS_SUCCESS);
        HANDLE thread = nullptr;
        ASSERT_EQ(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                       [](PVOID context) {
                                           auto* h = static_cast<Held*>(context);
                                           KIRQL old;
                                           KeRaiseIrql(DISPATCH_LEVEL, &old);  // as a DPC runs
                                           ZarWaveDrvPlaybackDpc(&h->ext->DpcWaveDrvPlayback, h->ext, h->arg1, h->arg2);
                                           KeLowerIrql(old);
                                           KeSetEvent(&h->done, IO_NO_INCREMENT, FALSE);
                                           PsTerminateSystemThread(STATUS_SUCCESS);
                                       },
                                       &held),
                  STATUS_SUCCESS);
        ZwClose(thread);
        // The DPC must return before 'held', on this stack, leaves scope.
        KeWaitForSingleObject(&held.done, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(position(), paused) << "the held DPC counted nothing as played";
        // Only the first write may be complete, and only if the position at the pause had reached
        // its 3000 frames.
        for (Write& w : writes_) EXPECT_EQ(Done(w), w.irp == writes_.front().irp && paused >= kFrames) << "none done early";
        for (int i = 0; i < 80 && !Done(writes_.back()); ++i) RunFields(1);
        RunFields(3);
        Board().Audio().KeepMix(false);
        for (Write& w : writes_) {
            ASSERT_TRUE(Done(w));
            EXPECT_EQ(w.iosb.Information, kFrames * 4);
        }
        EXPECT_EQ(position(), kFrames * kWrites);
        const std::vector<int16_t>& mix = Board().Audio().Mix();
        std::vector<Frame> heard;
        Frame previous{0, 0};
        // As in the pause test: repeats and silence dropped, the rest must be 'expected' in order.
        for (size_t k = mixStart; k + 1 < mix.size(); k += 2) {
            const Frame frame{mix[k], mix[k + 1]};
            if (frame == previous) continue;
            previous = frame;
            if (frame == Frame{0, 0}) continue;
            heard.push_back(frame);
        }
        size_t same = 0;
        while (same < heard.size() && same < expected.size() && heard[same] == expected[same]) ++same;
        EXPECT_EQ(same, expected.size()) << "frames heard in order before the first one skipped";
        CloseWave(kOut0);
        writes_.clear();
        if (HasFatalFailure()) return;
    }
}

}  // namespace

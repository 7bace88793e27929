// KivSync against the time-code driver on a machine: its handle registry
// (empty paths, missing devices, handles never opened or closed twice),
// argument checks that send nothing, replies of the wrong size,
// generated time code read back frame by frame through the library, and
// two threads that share a handle while a sample write waits in the driver.

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <functional>

#include "platform/nt/clock.h"

#include "include/kivsync.h"
#include "tests/drivers/tandrel/tandrel_machine.h"

namespace {

class KivSyncFrame : public TandrelMachine {};

TEST_F(KivSyncFrame, OpeningChecksItsArgumentsAndReportsTheSystemsError)
{
    // The handle starts at an arbitrary non-null value so the check below can tell that refusing
    // an empty path writes nothing to it, neither null nor INVALID_HANDLE_VALUE.
    KIV_HANDLE h = reinterpret_cast<KIV_HANDLE>(0x1234);
    EXPECT_FALSE(KivSync_Open("", &h));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(h, reinterpret_cast<KIV_HANDLE>(0x1234));  // untouched
    EXPECT_FALSE(KivSync_Open("\\\\.\\Zar0LTCGenerator", nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    // A well-formed path to a device that does not exist gets past the argument checks: the handle
    // is set to INVALID_HANDLE_VALUE, and the error is whatever the system reports, so only "not
    // success" is checked.
    EXPECT_FALSE(KivSync_Open("\\\\.\\Zar0NoSuchStream", &h));
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_NE(GetLastError(), DWORD(ERROR_SUCCESS));

    // A path that runs on into an unreadable page, shorter and longer than
    // the longest path: refused before it is read on, the handle untouched.
    constexpr size_t kPage = 4096;
    // Two anonymous pages are mapped, and the second is made unreadable at the next step. A string
    // placed to end at base + kPage has no terminator before the guard page, so a read one byte
    // too far faults instead of returning.
    auto* base = static_cast<char*>(mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    ASSERT_EQ(mprotect(base + kPage, kPage, PROT_NONE), 0);
    // Each length fills the bytes just below the guard page with 'a' and no terminator. If Open
    // scanned past the last readable byte looking for the end, the test would crash rather than
    // fail. All three lengths, including the short 20, must be refused with
    // ERROR_INVALID_PARAMETER and the handle kept at 0x1234.
    for (size_t length : {size_t(20), size_t(MAX_PATH), size_t(MAX_PATH + 40)}) {
        char* path = base + kPage - length;
        std::memset(path, 'a', length);
        h = reinterpret_cast<KIV_HANDLE>(0x1234);
        EXPECT_FALSE(KivSync_Open(path, &h)) << length;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER)) << length;
        EXPECT_EQ(h, reinterpret_cast<KIV_HANDLE>(0x1234)) << length;
    }
    // The same place holding a whole path opens its device.
    const char kPath[] = "\\\\.\\Zar0LTCReader";
    // The terminator is copied too, so the path's last byte is the last readable byte. Acceptance
    // here shows the guard page alone is not what makes the earlier paths fail.
    char* path = base + kPage - sizeof kPath;
    std::memcpy(path, kPath, sizeof kPath);
    // GetSample succeeding on the result proves that Monitor returned a working handle, not just
    // TRUE.
    ASSERT_TRUE(KivSync_Monitor(path, &h));
    TANDREL_SAMPLE sample{};
    EXPECT_TRUE(KivSmpte12m_GetSample(h, &sample));
    EXPECT_TRUE(KivSync_Close(h));
    munmap(base, 2 * kPage);
}

TEST_F(KivSyncFrame, HandlesNeverOpenedOrClosedAreRefused)
{
    KIV_HANDLE h = nullptr;
    ASSERT_TRUE(KivSync_Open("\\\\.\\Zar0LTCGenerator", &h));
    TANDREL_SAMPLE s{};
    EXPECT_TRUE(KivSmpte12m_GetSample(h, &s));
    EXPECT_TRUE(KivSync_Close(h));
    // The second close must fail. After it, the same value is refused by the other exports as
    // well, not only by Close.
    EXPECT_FALSE(KivSync_Close(h));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(KivSmpte12m_GetSample(h, &s));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    // 0x4321 was never returned by Open or Monitor, so the registry, not the driver, has to reject
    // it.
    EXPECT_FALSE(KivSync_Start(reinterpret_cast<KIV_HANDLE>(0x4321)));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(KivSyncFrame, ArgumentChecksSendNothingAndShortRepliesAreWrongData)
{
    KIV_HANDLE generator = nullptr, reader = nullptr, counter = nullptr;
    ASSERT_TRUE(KivSync_Open("\\\\.\\Zar0LTCGenerator", &generator));
    ASSERT_TRUE(KivSync_Open("\\\\.\\Zar0LTCReader", &reader));
    // counter comes from Monitor on a JPEG stream path. The state check further down relies on
    // this device answering with a shorter reply than an input state needs.
    ASSERT_TRUE(KivSync_Monitor("\\\\.\\Zar0JpegStream1", &counter));
    // The array initialiser runs every call once, in the listed order, while the array is built.
    // The loop below only reads the stored results, so one name per row is enough to report which
    // check let a bad argument through.
    struct Case {
        const char* what;
        KIV_BOOL result;
    } refused[] = {
        {"sample to nowhere", KivSmpte12m_GetSample(generator, nullptr)},
        {"sync start on itself", KivSync_SyncStart(generator, generator)},
        {"start on no event", KivSync_StartOnEvent(generator, nullptr)},
        {"gain -25", KivLtcGenerator_SetGain(generator, -25)},
        {"gain 10", KivLtcGenerator_SetGain(generator, 10)},
        {"jam and rejam over 1", KivSmpte12mInput_EnableJamAndRejam(reader, 1)},
        {"jam off over 0", KivSmpte12mInput_DisableJam(reader, 0)},
        {"deck command 0", KivDeckEm_SetEventOnCommand(counter, 0, nullptr, 0)},
        {"deck command 4", KivDeckEm_SetEventOnCommand(counter, 4, nullptr, 0)},
        {"no samples", KivSmpte12mOutput_WriteToStream(generator, nullptr, 1, nullptr)},
    };
    for (const Case& c : refused) {
        EXPECT_FALSE(c.result) << c.what;
    }
    TANDREL_SAMPLE one{};
    // A real sample buffer with a count of 0 is refused just like a null buffer, and the error is
    // ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(KivSmpte12mOutput_WriteToStream(generator, &one, 0, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    // Accepted at the limits.
    EXPECT_TRUE(KivLtcGenerator_SetGain(generator, -24));
    // Together with the refused -25 and 10 above, this pins the accepted gain range at -24 through
    // 9 inclusive.
    EXPECT_TRUE(KivLtcGenerator_SetGain(generator, 9));
    EXPECT_TRUE(KivSmpte12mInput_EnableSpotJam(reader, 0));
    // A field counter answers at most 28 bytes: the 52-byte state is wrong data.
    TANDREL_INPUT_STATE state{};
    // The reply is shorter than TANDREL_INPUT_STATE. It is reported as ERROR_INVALID_DATA instead
    // of being returned as a partly filled record.
    EXPECT_FALSE(KivSmpte12mInput_GetCurrentState(counter, &state));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_DATA));
    // A request with no output record succeeds whatever count comes back.
    EXPECT_TRUE(KivSync_Stop(reader));
    KIV_DEVICE_INFO info{};
    ASSERT_TRUE(KivSync_GetDeviceInfo(reader, &info));
    // The rate code 29 stands for 29.97, while the nominal rate is the 30 labels counted each
    // second.
    EXPECT_EQ(info.Rate, 29u);
    EXPECT_EQ(info.NominalRate, 30u);
    EXPECT_EQ(info.FieldAccurate, 0u);  // LTC

    // Text parsed through a stream takes that stream's rate and field
    // accuracy, whatever the caller's sample held: an LTC reader counts
    // frames, a VITC reader fields, its ':' naming the second field.
    KIV_HANDLE vitc = nullptr;
    ASSERT_TRUE(KivSync_Monitor("\\\\.\\Zar0VITCReader", &vitc));
    struct Parse {
        KIV_HANDLE on;
        const char* text;
        int32_t frame;
        uint32_t flags;
        const char* formatted;  // the label the count has
    } parses[] = {
        {reader, "00:00:01;00", 30, 29 | TANDREL_FLAG_DROP_FRAME, "00:00:01;00"},
        {reader, "00:01:00;00", 1800, 29 | TANDREL_FLAG_DROP_FRAME, "00:01:00;02"},
        {reader, "00:00:01:00", 30, 29, "00:00:01:00"},
        {vitc, "00:00:01:00", 30, 29 | TANDREL_FLAG_VIDEO | TANDREL_FLAG_FIELD2, "00:00:01:00"},
        {vitc, "00:00:01.00", 30, 29 | TANDREL_FLAG_VIDEO, "00:00:01.00"},
        {vitc, "00:10:00,00", 17982, 29 | TANDREL_FLAG_VIDEO | TANDREL_FLAG_DROP_FRAME, "00:10:00,00"},
    };
    for (const Parse& p : parses) {
        // The sample starts with Frame 7, UserBits 7 and Flags 25|VIDEO. The checks therefore show
        // that parsing replaces all three: user bits are cleared, and the rate and video bit come
        // from the stream.
        TANDREL_SAMPLE s{7, 7, 25 | TANDREL_FLAG_VIDEO};
        ASSERT_TRUE(KivSmpte12m_GetSampleFromString(p.on, &s, p.text)) << p.text;
        EXPECT_EQ(s.Frame, p.frame) << p.text;
        EXPECT_EQ(s.UserBits, 0u) << p.text;
        EXPECT_EQ(s.Flags, p.flags) << p.text;
        // Twelve bytes hold the eleven characters "hh:mm:ss;ff" plus the terminator.
        char back[12] = {};
        ASSERT_TRUE(KivSmpte12m_PutSampleToString(p.on, &s, back));
        EXPECT_STREQ(back, p.formatted);
    }
    KivSync_Close(vitc);
    KivSync_Close(generator);
    KivSync_Close(reader);
    KivSync_Close(counter);
}

TEST_F(KivSyncFrame, GeneratedCodeIsReadBackThroughTheLibraryFrameByFrame)
{
    KIV_HANDLE generator = nullptr, reader = nullptr;
    ASSERT_TRUE(KivSync_Open("\\\\.\\Zar0LTCGenerator", &generator));
    ASSERT_TRUE(KivSync_Open("\\\\.\\Zar0LTCReader", &reader));
    ASSERT_TRUE(KivLtcGenerator_SetGain(generator, -6));
    TANDREL_SAMPLE from{};
    from.Flags = 29;
    // With no handle, the rate comes from from.Flags, which is 29. The drop-frame text
    // "10:00:00;00" becomes 10 x 107892 = 1078920, the lower bound used when filtering captures.
    ASSERT_TRUE(KivSmpte12m_GetSampleFromString(nullptr, &from, "10:00:00;00"));
    ASSERT_TRUE(KivSmpte12mOutput_PrepareToGenerate(generator, &from));
    // The semaphore starts at 0 and may count up to 100000. It is handed to EnableCapture, but the
    // loop below drains captures by polling GetCapturedSample, not by waiting on it.
    HANDLE captures = CreateSemaphoreA(nullptr, 0, 100000, nullptr);
    ASSERT_TRUE(KivSmpte12mInput_EnableCapture(reader, Handle(captures)));
    // The reader is started and runs 12 fields before the generator starts. It is therefore
    // already reading when the first generated frame arrives, which the check on frames[0]
    // requires.
    ASSERT_TRUE(KivSync_Start(reader));
    RunFields(12);
    ASSERT_TRUE(KivSync_Start(generator));
    std::vector<std::string> frames;
    // The loop runs at most ten rounds of 30 fields and stops as soon as 100 distinct labels are
    // collected, so a stalled generator fails the size check instead of looping forever.
    for (int round = 0; round < 10 && frames.size() < 100; ++round) {
        RunFields(30);
        TANDREL_SAMPLE s{};
        while (KivSmpte12mInput_GetCapturedSample(reader, &s)) {
            char text[12];
            ASSERT_TRUE(KivSmpte12m_PutSampleToString(nullptr, &s, text));
            // Invalid readings, and anything earlier than the start count 1078920, are dropped
            // before dedup.
            if ((s.Flags & TANDREL_FLAG_INVALID) || s.Frame < from.Frame) continue;
            // Only a change of label is recorded, so repeated readings of the same frame count
            // once.
            if (frames.empty() || frames.back() != text) frames.push_back(text);
        }
    }
    ASSERT_GE(frames.size(), 100u);
    EXPECT_EQ(frames[0], "10:00:00;00");
    EXPECT_EQ(frames[1], "10:00:00;01");
    // Each neighbouring pair, parsed back at drop-frame 29.97, must differ by exactly one count. A
    // skipped or doubled frame fails, and the step over a minute's missing ;00 and ;01 labels
    // still counts as one.
    for (size_t i = 1; i < 100; ++i) {
        TANDREL_SAMPLE a{0, 0, 29}, b{0, 0, 29};
        ASSERT_TRUE(KivSmpte12m_GetSampleFromString(nullptr, &a, frames[i - 1].c_str()));
        ASSERT_TRUE(KivSmpte12m_GetSampleFromString(nullptr, &b, frames[i].c_str()));
        ASSERT_EQ(b.Frame, a.Frame + 1) << frames[i];
    }
    CloseHandle(captures);
    KivSync_Close(generator);
    KivSync_Close(reader);
}

TEST_F(KivSyncFrame, EveryExportRefusesAHandleItDidNotOpen)
{
    // 0x5678 was never returned by Open or Monitor.
    KIV_HANDLE bad = reinterpret_cast<KIV_HANDLE>(0x5678);
    TANDREL_SAMPLE s{};
    TANDREL_REFERENCED_SAMPLE rs{};
    TANDREL_TIMESTAMPED_SAMPLE ts{};
    TANDREL_INPUT_STATE in{};
    TANDREL_OUTPUT_STATE out{};
    TANDREL_CONFIGURATION c{};
    TANDREL_OVERRIDE o{};
    TANDREL_HINT hint{};
    TANDREL_COMMAND_SAMPLE cs{};
    KIV_DEVICE_INFO info{};
    uint32_t word = 0;
    uint8_t burnIn[128] = {};
    // The event is a real one, so for the calls that take it the handle is the only wrong
    // argument.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Each lambda captures the locals by reference, so any record a call wrongly filled would show
    // in the checks after the loop.
    const std::vector<std::pair<const char*, std::function<KIV_BOOL()>>> calls = {
        {"GetDeviceInfo", [&] { return KivSync_GetDeviceInfo(bad, &info); }},
        {"Start", [&] { return KivSync_Start(bad); }},
        {"StartOnEvent", [&] { return KivSync_StartOnEvent(bad, event); }},
        {"Stop", [&] { return KivSync_Stop(bad); }},
        {"StopOnEvent", [&] { return KivSync_StopOnEvent(bad, event); }},
        {"SyncStart", [&] { return KivSync_SyncStart(bad, nullptr); }},
        {"SyncStartOnFrame", [&] { return KivSync_SyncStartOnFrame(bad, nullptr, 1); }},
        {"SyncStop", [&] { return KivSync_SyncStop(bad, nullptr); }},
        {"SyncStopOnFrame", [&] { return KivSync_SyncStopOnFrame(bad, nullptr, 1); }},
        {"CancelPendingStart", [&] { return KivSync_CancelPendingStart(bad); }},
        {"CancelPendingStop", [&] { return KivSync_CancelPendingStop(bad); }},
        {"SetEventOnStart", [&] { return KivSync_SetEventOnStart(bad, event, 0); }},
        {"SetEventOnStop", [&] { return KivSync_SetEventOnStop(bad, event, 0); }},
        {"SetEventOnFrame", [&] { return KivSync_SetEventOnFrame(bad, event, 0, 0); }},
        {"CancelStartEvent", [&] { return KivSync_CancelStartEvent(bad, event); }},
        {"CancelStopEvent", [&] { return KivSync_CancelStopEvent(bad, event); }},
        {"CancelFrameEvent", [&] { return KivSync_CancelFrameEvent(bad, event); }},
        {"EnablePeriodicEvent", [&] { return KivSync_EnablePeriodicEvent(bad, event, 2, 0); }},
        {"DisablePeriodicEvent", [&] { return KivSync_DisablePeriodicEvent(bad, event); }},
        {"EnablePollTrigger", [&] { return KivSync_EnablePollTrigger(bad, 1, 1); }},
        {"DisablePollTrigger", [&] { return KivSync_DisablePollTrigger(bad, 1); }},
        {"EnableNotifications", [&] { return KivSync_EnableNotifications(bad, event); }},
        {"DisableNotifications", [&] { return KivSync_DisableNotifications(bad); }},
        {"GetConfiguration", [&] { return KivSmpte12m_GetConfiguration(bad, &c); }},
        {"SetConfiguration", [&] { return KivSmpte12m_SetConfiguration(bad, &c); }},
        {"GetBase", [&] { return KivSmpte12m_GetBase(bad, &s); }},
        {"SetBase", [&] { return KivSmpte12m_SetBase(bad, &s); }},
        {"GetSample", [&] { return KivSmpte12m_GetSample(bad, &s); }},
        {"GetReferencedSample", [&] { return KivSmpte12m_GetReferencedSample(bad, &rs); }},
        {"GetTimestampedSample", [&] { return KivSmpte12m_GetTimestampedSample(bad, &ts); }},
        {"SetOverride", [&] { return KivSmpte12m_SetOverride(bad, &o); }},
        {"GetSampleFromString", [&] { return KivSmpte12m_GetSampleFromString(bad, &s, "00:00:00:00"); }},
        {"Input_GetCurrentMode", [&] { return KivSmpte12mInput_GetCurrentMode(bad, &word); }},
        {"Input_GetCurrentState", [&] { return KivSmpte12mInput_GetCurrentState(bad, &in); }},
        {"Input_GetQueuedNotice", [&] { return KivSmpte12mInput_GetQueuedNotice(bad, &in); }},
        {"Input_EnableJamAndRejam", [&] { return KivSmpte12mInput_EnableJamAndRejam(bad, 2); }},
        {"Input_EnableSpotJam", [&] { return KivSmpte12mInput_EnableSpotJam(bad, 0); }},
        {"Input_DisableJam", [&] { return KivSmpte12mInput_DisableJam(bad, 2); }},
        {"Input_EnableCapture", [&] { return KivSmpte12mInput_EnableCapture(bad, 1); }},
        {"Input_DisableCapture", [&] { return KivSmpte12mInput_DisableCapture(bad); }},
        {"Input_GetCapturedSample", [&] { return KivSmpte12mInput_GetCapturedSample(bad, &s); }},
        {"Input_GetCapturedReferencedSample", [&] { return KivSmpte12mInput_GetCapturedReferencedSample(bad, &rs); }},
        {"Input_GetCapturedTimestampedSample", [&] { return KivSmpte12mInput_GetCapturedTimestampedSample(bad, &ts); }},
        {"Input_GetCapturedState", [&] { return KivSmpte12mInput_GetCapturedState(bad, &in); }},
        {"Output_SetFreezeMode", [&] { return KivSmpte12mOutput_SetFreezeMode(bad, 1); }},
        {"Output_GetFreezeMode", [&] { return KivSmpte12mOutput_GetFreezeMode(bad, &word); }},
        {"Output_GetCurrentState", [&] { return KivSmpte12mOutput_GetCurrentState(bad, &out); }},
        {"Output_GetQueuedNotice", [&] { return KivSmpte12mOutput_GetQueuedNotice(bad, &out); }},
        {"Output_PrepareToGenerate", [&] { return KivSmpte12mOutput_PrepareToGenerate(bad, &s); }},
        {"Output_PrepareToTrack", [&] { return KivSmpte12mOutput_PrepareToTrack(bad, 1, 0); }},
        {"Output_PrepareToStream", [&] { return KivSmpte12mOutput_PrepareToStream(bad, &s); }},
        {"Output_WriteToStream", [&] { return KivSmpte12mOutput_WriteToStream(bad, &s, 1, nullptr); }},
        {"Proxy_SetHintedSample", [&] { return KivSmpte12mProxy_SetHintedSample(bad, &hint); }},
        {"Proxy_AcquirePumpAccess", [&] { return KivSmpte12mProxy_AcquirePumpAccess(bad); }},
        {"Burnin_Show", [&] { return KivBurninGenerator_Show(bad); }},
        {"Burnin_Hide", [&] { return KivBurninGenerator_Hide(bad); }},
        {"Burnin_GetConfiguration", [&] { return KivBurninGenerator_GetConfiguration(bad, burnIn); }},
        {"Burnin_SetConfiguration", [&] { return KivBurninGenerator_SetConfiguration(bad, burnIn); }},
        {"Ltc_SetGain", [&] { return KivLtcGenerator_SetGain(bad, 0); }},
        {"Ltc_Disable", [&] { return KivLtcGenerator_Disable(bad); }},
        {"VitcReader_SetMonitoredLines", [&] { return KivVitcReader_SetMonitoredLines(bad, 14, 16); }},
        {"VitcGenerator_SetInsertionLines", [&] { return KivVitcGenerator_SetInsertionLines(bad, 14, 16); }},
        {"VitcReader_Autoscan", [&] { return KivVitcReader_Autoscan(bad); }},
        {"DeckEm_Map", [&] { return KivDeckEm_MapBetaSlaveDevice(bad, 1); }},
        {"DeckEm_Unmap", [&] { return KivDeckEm_UnmapBetaSlaveDevice(bad, 1); }},
        {"DeckEm_SetEventOnCommand", [&] { return KivDeckEm_SetEventOnCommand(bad, 1, event, 0); }},
        {"DeckEm_CancelCommandEvent", [&] { return KivDeckEm_CancelCommandEvent(bad, 1, event); }},
        {"DeckEm_GetCommandReferencedSample", [&] { return KivDeckEm_GetCommandReferencedSample(bad, 1, &cs); }},
        {"Close", [&] { return KivSync_Close(bad); }},
    };
    // Every export but Open, Monitor and PutSampleToString takes a handle.
    EXPECT_EQ(calls.size(), 69u);
    for (const auto& [name, call] : calls) {
        // The last error is cleared before each call, so an ERROR_INVALID_HANDLE left over from
        // the previous call cannot make the next one pass.
        SetLastError(0);
        EXPECT_FALSE(call()) << name;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE)) << name;
    }
    EXPECT_EQ(info.Rate, 0u);  // the caller's records are left as they were
    // s was passed to GetBase, GetSample, GetSampleFromString and GetCapturedSample. Its zero
    // Flags shows that none of them wrote to it.
    EXPECT_EQ(s.Flags, 0u);
    CloseHandle(event);
}

// One call of a thread of its own, its result and last error kept.
struct ThreadCall {
    // The call runs on the new thread. result and error are written there and should only be read
    // once Finish has joined it.
    std::function<KIV_BOOL()> call;
    KIV_BOOL result = FALSE;
    DWORD error = 0;
    HANDLE thread = nullptr;

    void Start()
    {
        // this is the thread's context, so the object must stay in place until Finish. The ASSERT
        // only returns from Start, which is why callers wrap Start in ASSERT_NO_FATAL_FAILURE.
        thread = CreateThread(nullptr, 0, Run, this, 0, nullptr);
        ASSERT_NE(thread, nullptr);
    }
    // A zero timeout only polls whether the thread has ended and never blocks.
    bool Done() const { return WaitForSingleObject(thread, 0) == WAIT_OBJECT_0; }
    void Finish()
    {
        // Finish blocks until the call has returned and then closes the thread handle. It is meant
        // to be called once per Start.
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    static DWORD WINAPI Run(LPVOID context)
    {
        auto* c = static_cast<ThreadCall*>(context);
        c->result = c->call();
        // The last error is per thread, so it must be read here, on the calling thread, straight
        // after the call.
        c->error = GetLastError();
        return 0;
    }
};

// A sample write waits in the driver until the stream has taken all its
// samples. Another thread's call on the same handle meanwhile is not held
// behind it: a request is answered at once, a second write waits only for
// its own samples. Each call gets its own answer: the write all of its
// samples, the other its own reply, judged by the code the generator sends
// out.
TEST_F(KivSyncFrame, ThreadsSharingAHandleEachGetTheirOwnAnswer)
{
    constexpr ULONG kDrop = 29 | TANDREL_FLAG_DROP_FRAME;
    // first carries counts 700 to 703 and second 704 to 707. The frame the generator shows at the
    // end tells which writes went out.
    const TANDREL_SAMPLE first[4] = {{700, 0, kDrop}, {701, 0, kDrop}, {702, 0, kDrop}, {703, 0, kDrop}};
    const TANDREL_SAMPLE second[4] = {{704, 0, kDrop}, {705, 0, kDrop}, {706, 0, kDrop}, {707, 0, kDrop}};
    enum class Other { Sample, NoRecord, Write, OwnOverlapped };
    struct Case {
        const char* what;
        Other other;
        // Only the plain second write is expected to block. The write with the caller's own
        // OVERLAPPED is expected to return at once with ERROR_IO_PENDING.
        bool waitsInTheDriver;
        LONG lastFrame;  // the code sent out once both are done
    } cases[] = {
        {"a sample read", Other::Sample, false, 703},
        {"a request without a reply record", Other::NoRecord, false, 703},
        {"another sample write", Other::Write, true, 707},
        {"a write with the caller's own OVERLAPPED", Other::OwnOverlapped, false, 707},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        KIV_HANDLE generator = nullptr;
        // Each case opens its own generator, so state from one case does not carry into the next.
        ASSERT_TRUE(KivSync_Open("\\\\.\\Zar0VITCGenerator", &generator));
        const TANDREL_SAMPLE from{5000, 0, kDrop};
        ASSERT_TRUE(KivSmpte12mOutput_PrepareToStream(generator, &from));
        ASSERT_TRUE(KivSync_Start(generator));
        // After the start and 6 fields with nothing written, the stream stays at its start count
        // 5000, as the reads below check.
        RunFields(6);

        ThreadCall write{[&] { return KivSmpte12mOutput_WriteToStream(generator, first, 4, nullptr); }};
        ASSERT_NO_FATAL_FAILURE(write.Start());
        nt::ClockRunUntilIdle();
        // No further fields have run yet, so nothing has taken the write's samples.
        ASSERT_FALSE(write.Done()) << "the write waits for the stream";

        TANDREL_SAMPLE got{};
        uint32_t mode = 9;
        OVERLAPPED own{};
        own.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        // The lambda refers to k, generator, got and own by reference. All of them live until
        // other.Finish joins the thread.
        ThreadCall other{[&]() -> KIV_BOOL {
            switch (k.other) {
            case Other::Sample: return KivSmpte12m_GetSample(generator, &got);
            case Other::NoRecord: return KivSmpte12mOutput_SetFreezeMode(generator, 1);
            case Other::Write: return KivSmpte12mOutput_WriteToStream(generator, second, 4, nullptr);
            case Other::OwnOverlapped: return KivSmpte12mOutput_WriteToStream(generator, second, 4, &own);
            }
            return FALSE;
        }};
        ASSERT_NO_FATAL_FAILURE(other.Start());
        nt::ClockRunUntilIdle();
        EXPECT_FALSE(write.Done()) << "nothing was streamed yet";
        // A call that should be answered at once must already be done. A plain second write must
        // still be waiting.
        EXPECT_EQ(other.Done(), !k.waitsInTheDriver);
        // A third user of the handle meanwhile is answered at once too.
        TANDREL_SAMPLE third{};
        ThreadCall read{[&] { return KivSmpte12m_GetSample(generator, &third); }};
        ASSERT_NO_FATAL_FAILURE(read.Start());
        nt::ClockRunUntilIdle();
        read.Finish();
        EXPECT_TRUE(read.result) << "error " << read.error;
        // 5000 shows that none of the first write's samples have gone out yet.
        EXPECT_EQ(third.Frame, 5000);
        EXPECT_FALSE(write.Done());

        // The remaining fields let the stream take the queued samples. Both threads are then
        // joined before their results are read.
        RunFields(24);
        write.Finish();
        other.Finish();
        EXPECT_TRUE(write.result) << "error " << write.error;
        if (k.other == Other::OwnOverlapped) {
            EXPECT_FALSE(other.result);
            // With its own OVERLAPPED the call returns FALSE and ERROR_IO_PENDING. The bytes moved
            // are collected later through GetOverlappedResult and must equal all four samples.
            EXPECT_EQ(other.error, DWORD(ERROR_IO_PENDING));
            DWORD written = 0;
            EXPECT_TRUE(GetOverlappedResult(generator, &own, &written, FALSE));
            EXPECT_EQ(written, sizeof second);
        } else {
            EXPECT_TRUE(other.result) << "error " << other.error;
        }
        if (k.other == Other::Sample) {
            EXPECT_EQ(got.Frame, 5000) << "read before any of the write's samples went out";
        }
        if (k.other == Other::NoRecord) {
            ASSERT_TRUE(KivSmpte12mOutput_GetFreezeMode(generator, &mode));
            EXPECT_EQ(mode, 1u);
        }
        TANDREL_SAMPLE now{};
        ASSERT_TRUE(KivSmpte12m_GetSample(generator, &now));
        // 703 means only the first write went out, and 707 means the second write's samples
        // followed it.
        EXPECT_EQ(now.Frame, k.lastFrame);
        // own.hEvent is created in every case, so it is closed in every case, whether or not it
        // was used.
        CloseHandle(own.hEvent);
        KivSync_Close(generator);
    }
}

// A handle closed by one thread while another's sample write waits on it:
// the close succeeds at once, the write ends (its samples not taken) and
// the handle is gone for both.
TEST_F(KivSyncFrame, ClosingAHandleEndsAWriteWaitingOnIt)
{
    constexpr ULONG kDrop = 29 | TANDREL_FLAG_DROP_FRAME;
    const TANDREL_SAMPLE samples[2] = {{700, 0, kDrop}, {701, 0, kDrop}};
    KIV_HANDLE generator = nullptr;
    ASSERT_TRUE(KivSync_Open("\\\\.\\Zar0VITCGenerator", &generator));
    const TANDREL_SAMPLE from{5000, 0, kDrop};
    // The stream is prepared but never started, so the write's samples have nothing to take them
    // and its thread waits.
    ASSERT_TRUE(KivSmpte12mOutput_PrepareToStream(generator, &from));
    // Not started: nothing takes the samples.
    ThreadCall write{[&] { return KivSmpte12mOutput_WriteToStream(generator, samples, 2, nullptr); }};
    ASSERT_NO_FATAL_FAILURE(write.Start());
    nt::ClockRunUntilIdle();
    ASSERT_FALSE(write.Done());
    // Close must return at once even though another thread is waiting on the same handle.
    EXPECT_TRUE(KivSync_Close(generator));
    write.Finish();
    EXPECT_FALSE(write.result);
    // The error is only checked for not being success, since the test does not fix which code the
    // interrupted write reports.
    EXPECT_NE(write.error, DWORD(ERROR_SUCCESS));
    TANDREL_SAMPLE s{};
    EXPECT_FALSE(KivSmpte12m_GetSample(generator, &s));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

// Samples written before the stream is started wait in the
// driver; the start that lets them go out, from another thread on the same
// handle, must not wait behind that write.
TEST_F(KivSyncFrame, AStartIsNotHeldBehindAWriteWaitingForIt)
{
  // The body runs twice: once with a write that has no OVERLAPPED, and once with a write that has
  // its own OVERLAPPED and then waits on it.
  for (bool ownOverlapped : {false, true}) {
    SCOPED_TRACE(ownOverlapped ? "write with its own OVERLAPPED" : "write with none");
    OVERLAPPED own{};
    own.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    constexpr ULONG kDrop = 29 | TANDREL_FLAG_DROP_FRAME;
    const TANDREL_SAMPLE samples[2] = {{700, 0, kDrop}, {701, 0, kDrop}};
    KIV_HANDLE generator = nullptr;
    ASSERT_TRUE(KivSync_Open("\\\\.\\Zar0VITCGenerator", &generator));
    const TANDREL_SAMPLE from{5000, 0, kDrop};
    ASSERT_TRUE(KivSmpte12mOutput_PrepareToStream(generator, &from));
    ThreadCall write{[&] {
        if (!ownOverlapped) return KivSmpte12mOutput_WriteToStream(generator, samples, 2, nullptr);
        KIV_BOOL r = KivSmpte12mOutput_WriteToStream(generator, samples, 2, &own);
        // An overlapped write that returns pending is waited on with bWait TRUE. It counts as
        // success only if all 2 samples (sizeof samples bytes) were written.
        if (!r && GetLastError() == ERROR_IO_PENDING) {
            DWORD n = 0;
            r = GetOverlappedResult(generator, &own, &n, TRUE) && n == sizeof samples;
        }
        return r;
    }};
    ASSERT_NO_FATAL_FAILURE(write.Start());
    nt::ClockRunUntilIdle();
    ASSERT_FALSE(write.Done()) << "the write waits for a started stream";
    ThreadCall start{[&] { return KivSync_Start(generator); }};
    ASSERT_NO_FATAL_FAILURE(start.Start());
    nt::ClockRunUntilIdle();
    RunFields(12);
    // Both states are read once, so the checks and the cleanup branches below agree even if a
    // thread finishes in between.
    const bool startDone = start.Done(), writeDone = write.Done();
    EXPECT_TRUE(startDone) << "the start is held behind the write it should release";
    EXPECT_TRUE(writeDone) << "the samples written before the start never go out";
    // Closing the handle ends a write still waiting on it, as the previous test shows, so the
    // joins below cannot block forever when the start is held up.
    if (!startDone || !writeDone) KivSync_Close(generator);  // lets both threads go
    write.Finish();
    start.Finish();
    // Here the handle is closed only on the success path, because the failure path has already
    // closed it.
    if (startDone && writeDone) {
        EXPECT_TRUE(start.result) << start.error;
        EXPECT_TRUE(write.result) << write.error;
        KivSync_Close(generator);
    }
    CloseHandle(own.hEvent);
  }
}

}  // namespace

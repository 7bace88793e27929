// What the close of a board handle ends, waits for and refuses afterwards,
// on a machine with one simulated board (a drive at SCSI id 0): a call
// still running on the handle, the play left cued on it, and the items and
// streams made on it, which the application may still release.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "include/zardll.h"
#include "include/zarply.h"
#include "lib/core/zar_app.h"
#include "lib/core/zar_connection.h"
#include "lib/core/zar_handles.h"
#include "lib/effects/zar_aud_effect_item.h"
#include "lib/play/zar_effect_stream.h"
#include "tests/lib/api/library_machine.h"

namespace {

// Block count of the simulated drive handed to the machine's registration below; the tests here
// only touch the start of the drive, with the sequential read ending at block 16.
constexpr uint32_t kDriveBlocks = 256;

// Runs during static initialisation, before any test, so the machine description is registered
// before the fixture opens board 0; the bool is kept only so the call has somewhere to go.
const bool registered = librarymachine::Register(
    {"zardll-close", {"ZARIOKD", "ZARKD", "ZARFSKD"}, -1, true, kDriveBlocks});

// A zero timeout polls the event's current state without blocking; a timeout and a failed wait
// both read as false.
bool Signalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }
// The cue record's event fields are 32-bit words, so only the handle's low 32 bits are kept.
uint32_t Word(HANDLE handle) { return uint32_t(reinterpret_cast<uintptr_t>(handle)); }

class BoardClose : public ::testing::Test {
protected:
    // ASSERT in SetUp stops the test before its body runs, so no test uses a null handle.
    void SetUp() override { ASSERT_EQ(ZarDcOpenEx(0, &board_), ZAR_OK); }
    void TearDown() override
    {
        // A test that closed through Close() left board_ null, so the handle is never closed
        // twice.
        if (board_) ZarDcClose(board_);
    }
    // Closes the test's handle (the tear-down then has nothing to close).
    int32_t Close()
    {
        const int32_t result = ZarDcClose(board_);
        // Cleared whatever the close answered, so the tear-down never tries the handle again.
        board_ = nullptr;
        return result;
    }
    ZAR_BOARD board_ = nullptr;
};

// Arguments and result of the thread that issues the sequential end; result starts at 12345 so a
// thread that never stored its answer cannot pass for ZAR_OK.
struct SequentialEnd {
    ZAR_BOARD board;
    int32_t result = 12345;
    // Thread entry: the test reads result only after waiting for the thread to finish, so the
    // store is complete by then.
    static DWORD WINAPI Run(LPVOID p)
    {
        auto* s = static_cast<SequentialEnd*>(p);
        ZAR_SCSI_COMMAND command{};
        command.Operation = ZAR_SCSI_OP_SEQ_END;  // lets the transfer settle before it answers
        s->result = ZarScsiCommand(s->board, &command);
        return 0;
    }
};

TEST_F(BoardClose, ACloseWaitsForACallStillRunningOnTheHandle)
{
    ZAR_SCSI_COMMAND read{};
    read.Operation = ZAR_SCSI_OP_SEQ_READ;
    read.FirstBlock = 0;
    read.BlockCount = 1;
    read.EndBlock = 16;
    // Starts a sequential transfer of one block from block 0 with end block 16, so the end issued
    // on the other thread has a transfer to settle.
    ASSERT_EQ(ZarScsiCommand(board_, &read), ZAR_OK);
    SequentialEnd end{board_};
    const CBoardConnection* connection = CBoardConnection::FromHandle(board_);
    // The spin that follows waits until the connection counts a call in progress, so the close is
    // issued while ZarScsiCommand is running, not before it started.
    HANDLE thread = CreateThread(nullptr, 0, SequentialEnd::Run, &end, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    while (connection->CallsRunning() == 0) Sleep(1);
    // The end settles 500 ms after the call entered: the close may not
    // return sooner (less the poll's step).
    const DWORD entered = GetTickCount();
    EXPECT_EQ(Close(), ZAR_OK);
    // Unsigned subtraction keeps the elapsed time right across a tick-counter wrap; 490 rather
    // than 500 leaves room for the poll's step.
    EXPECT_GE(GetTickCount() - entered, 490u) << "the close returned while the call still ran";
    WaitForSingleObject(thread, INFINITE);
    EXPECT_EQ(end.result, ZAR_OK);
    CloseHandle(thread);
    // end.board still holds the closed handle's value: a call on it must now be refused.
    EXPECT_EQ(ZarScsiCommand(end.board, &read), ZAR_E_BAD_HANDLE);
}

TEST_F(BoardClose, ItemsAndStreamsOfAClosedBoardAnswerMinusNineAndCanStillBeReleased)
{
    uint32_t audioStream = 0, levelStream = 0, levelItem = 0;
    ASSERT_EQ(ZarPlyCreateAudioStream(board_, &audioStream), ZAR_OK);
    ASSERT_EQ(ZarAudCreateLevelStream(board_, &levelStream), ZAR_OK);
    std::vector<uint32_t> values = {0, 255};
    // Two level values, 0 and 255, passed by a pointer cut to 32 bits; the vector must outlive
    // every call that may read it.
    ZAR_AUD_LEVEL_ITEM level{0, 16, uint32_t(uintptr_t(values.data())), ZAR_AUD_EFFECT_RAMP, 0};
    ASSERT_EQ(ZarAudCreateLevelItem(board_, &levelItem, &level), ZAR_OK);
    uint32_t flags = 5;
    // Shows that the refusal later on comes from the close, not from the stream itself.
    EXPECT_EQ(ZarPlyGetStreamModeFlags(levelStream, &flags), ZAR_OK) << "usable while its board is open";
    ASSERT_EQ(Close(), ZAR_OK);

    ZAR_BOARD reopened = nullptr;
    // Board 0 opened again gives a live handle, so the third case mixes a live board and item with
    // a stream of the closed board.
    ASSERT_EQ(ZarDcOpenEx(0, &reopened), ZAR_OK);
    uint32_t newItem = 0;
    ASSERT_EQ(ZarAudCreateLevelItem(reopened, &newItem, &level), ZAR_OK);
    // Filled with 7 so the check after the cases can tell whether a refused read wrote anything.
    std::vector<int16_t> samples(32, 7);
    struct Case {
        const char* what;
        std::function<int32_t()> call;
    } cases[] = {
        {"an audio stream's data read",
         [&] {
             ZAR_AUDIO_STREAM_READ r{audioStream, 48000, 0, 0, 16, 2, uint32_t(uintptr_t(samples.data()))};
             return ZarPlyReadAudioStreamData(&r);
         }},
        {"a stream's mode flags asked for",
         [&] {
             uint32_t flags = 0;
             return ZarPlyGetStreamModeFlags(levelStream, &flags);
         }},
        {"an item of the board opened again inserted on a stream of the closed one",
         [&] {
             ZAR_STREAM_ITEM entry{levelStream, newItem, 0};
             return ZarAudLevelStreamInsertItem(reopened, &entry);
         }},
    };
    // Each case must be refused with ZAR_E_BAD_HANDLE; the message names the case that was not.
    for (const Case& c : cases) EXPECT_EQ(c.call(), ZAR_E_BAD_HANDLE) << c.what;
    EXPECT_EQ(samples[0], 7) << "nothing written for a refused read";
    // Objects made on the closed board must still release without error.
    for (uint32_t handle : {audioStream, levelStream, levelItem}) EXPECT_EQ(ZarDereferenceObject(handle), ZAR_OK);
    EXPECT_EQ(ZarDereferenceObject(newItem), ZAR_OK);
    EXPECT_EQ(ZarDcClose(reopened), ZAR_OK);
}

TEST_F(BoardClose, ClosingTheBoardEndsTheEffectWorkersAndTheCueWorkerOfAGroupLeftCued)
{
    // Two non-adjacent tracks, used both as indexes into the cue record and as the channel numbers
    // asked of each stream.
    constexpr uint32_t kTracks[] = {1, 3};
    std::vector<uint32_t> values = {0, 255};
    // The item spans 256, the same as the cue's out point set below.
    ZAR_AUD_LEVEL_ITEM level{0, 256, uint32_t(uintptr_t(values.data())), ZAR_AUD_EFFECT_RAMP, 0};
    ZAR_CUE_STREAMS cue{};
    cue.In = 0;
    cue.Out = 256;
    cue.Mode = ZAR_CUE_MODE_NORMAL;
    // Manual-reset and initially unsignalled, so once the library sets them they stay set for the
    // zero-timeout polls after the close.
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    cue.StopEvent = Word(stop);
    cue.DoneEvent = Word(done);
    std::vector<uint32_t> handles;
    for (uint32_t track : kTracks) {
        uint32_t stream = 0, item = 0;
        ASSERT_EQ(ZarAudCreateLevelStream(board_, &stream), ZAR_OK);
        ASSERT_EQ(ZarAudCreateLevelItem(board_, &item, &level), ZAR_OK);
        ZAR_STREAM_ITEM entry{stream, item, 0};
        ASSERT_EQ(ZarAudLevelStreamInsertItem(board_, &entry), ZAR_OK);
        cue.AudioLevelStream[track] = stream;
        // Each track's stream and item are kept so the test can release them after the close.
        handles.insert(handles.end(), {stream, item});
    }
    ASSERT_EQ(ZarPlyCueStreams(board_, &cue), ZAR_OK);
    // Each track's worker feeds its channel; the group waits for its start.
    std::vector<HANDLE> idle;
    for (uint32_t track : kTracks) {
        // Resolves the 32-bit handle to the library's stream object; ASSERT_TRUE stops the test if
        // it no longer resolves.
        CHandleRef<CEffectStream> stream(cue.AudioLevelStream[track]);
        ASSERT_TRUE(stream);
        ASSERT_TRUE(stream->IsChannelBusy(track));
        // The worker events are taken while the board is open so they can still be polled after
        // the close.
        idle.push_back(stream->WorkerEvent(track));
    }
    // The group is cued but not started, so its done event must not be set yet.
    EXPECT_FALSE(Signalled(done));

    ASSERT_EQ(Close(), ZAR_OK);
    // The polls come straight after the close, with no wait: the close must have ended each worker
    // before it returned.
    for (size_t i = 0; i < idle.size(); ++i)
        EXPECT_TRUE(Signalled(idle[i])) << "track " << kTracks[i] << "'s worker still feeds a closed board";
    EXPECT_TRUE(Signalled(done)) << "the group's cue worker did not end with its board";
    for (uint32_t handle : handles) EXPECT_EQ(ZarDereferenceObject(handle), ZAR_OK);
    CloseHandle(stop);
    CloseHandle(done);
}

}  // namespace

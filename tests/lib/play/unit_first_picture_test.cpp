// A unit's first picture against the board: a vari-play cue whose first
// display the driver refuses, and a still frame loaded into a unit in error
// (shown; and a unit another caller took for a record meanwhile is left
// recording).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "include/zarkd.h"
#include "include/zarkd_jpeg.h"
#include "lib/core/zar_app.h"
#include "lib/core/zar_connection.h"
#include "lib/play/zar_channel_context.h"
#include "lib/play/zar_clip_stream.h"
#include "lib/play/zar_file.h"
#include "lib/play/zar_transfer.h"
#include "lib/play/zar_transport.h"
#include "lib/play/zar_variplay.h"
#include "tests/lib/play/board_machine.h"
#include "tests/lib/play/board_request_spy.h"
#include "tests/lib/play/memory_clip_file.h"

namespace {

using namespace boardmachine;
const bool registered = (::testing::AddGlobalTestEnvironment(new BoardEnvironment("unit-first-picture")), true);

class UnitFirstPicture : public ::testing::Test {
protected:
    void SetUp() override
    {
        connection_ = std::make_unique<CBoardConnection>(0);
        ASSERT_NE(connection_->m_hBoard, INVALID_HANDLE_VALUE);
        ZAR_BOARD_SHARED& shared = *ZarSharedBoard(view_.data(), 0);
        shared.Standard = 525;
        shared.SystemPrefsBatch = 8;
        connection_->m_pShared = &shared;
        stream_ = new CClipStream(connection_.get());
        auto* item = new CClipItem(connection_.get());
        ZAR_CLIP_ITEM_PARAMS p{};
        EXPECT_EQ(item->OpenFile(new MemoryClipFile(NumberedFields(64), connection_.get()), p, GENERIC_READ), 0);
        EXPECT_EQ(stream_->InsertClip(item, 0), 0);
        item->Release();
    }
    void TearDown() override
    {
        stream_->Release();
        connection_.reset();
    }
    bool Command(uint32_t op, uint32_t channel)
    {
        ZAR_JPEG_COMMAND c{};
        c.Command = op;
        c.Channel = channel;
        DWORD bytes = 0;
        return SendDeviceRequest(connection_->m_hBoard, IOCTL_ZAR_JPEG_COMMAND, &c, sizeof c, &c, sizeof c, &bytes,
                                 nullptr);
    }
    int32_t State(uint32_t unit)
    {
        ZAR_CHANNEL_CONTEXT context(connection_.get(), unit == 0 ? 20 : 30);
        uint32_t state = 0;
        if (!context.QueryStatus() || !context.StateWord(&state)) return 0x7FFFFFFF;
        return int32_t(state);
    }
    // Unit 0 put in error: a vari-play on it whose codec loses a field; the
    // vari-play object is closed again, the unit stays in error.
    void PutUnitZeroInError()
    {
        CVariPlay play(connection_.get(), stream_, 0);
        ASSERT_TRUE(play.Valid());
        ASSERT_EQ(play.Init(), 1);
        for (uint32_t n = 0; n < 10; ++n) {
            ZAR_VARI_FIELD f;
            f.position = 20 + n;
            f.sectors = stream_->GetFieldSize(20 + n);
            ASSERT_EQ(play.AppendForward(f), 1);
        }
        ZAR_JPEG_COMMAND command{};
        command.Command = ZAR_JPEG_CMD_PLAY_VARI;
        command.Channel = 0;
        command.Start = 20;
        command.End = 30;
        DWORD bytes = 0;
        ASSERT_TRUE(SendDeviceRequest(connection_->m_hBoard, IOCTL_ZAR_JPEG_COMMAND, &command, sizeof command,
                                      &command, sizeof command, &bytes, nullptr));
        Sleep(4 * 1001 / 60);
        hardware.boards[0]->Jpeg().Codec(0).MissFields(1);
        for (int field = 0; field < 30 && State(0) >= 0; ++field) Sleep(1001 / 60);
        ASSERT_LT(State(0), 0) << "the lost field put unit 0 in error";
        play.Close();
        ASSERT_LT(State(0), 0) << "still in error after the vari-play object went";
    }

    std::vector<uint32_t> view_ = std::vector<uint32_t>(ZAR_SHARED_VIEW_SIZE / 4);
    std::unique_ptr<CBoardConnection> connection_;
    CClipStream* stream_ = nullptr;
};

// The first display of a mode-5 cue refused by the driver: the cue failed
// (its thread ends with -100), and its caller must hear of it, through the
// clip stream's cue and through the transport's.
TEST_F(UnitFirstPicture, ACueWhoseFirstDisplayIsRefusedIsNotReportedAsCued)
{
    ASSERT_TRUE(Command(ZAR_JPEG_CMD_INIT, 0));
    for (const bool transport : {false, true}) {
        SCOPED_TRACE(transport ? "the transport's cue" : "the clip stream's cue");
        ASSERT_NO_FATAL_FAILURE(requestspy::Attach(u"\\Device\\Zar0"));
        requestspy::failCode = IOCTL_ZAR_VARIPLAY_DISPLAY_NODE;
        requestspy::failWord = 0;
        ZAR_CUE_STREAMS cue{};
        cue.In = 0;
        cue.Out = 64;
        cue.Start = 32;
        cue.Mode = ZAR_CUE_MODE_VARI;
        int32_t result;
        if (transport) {
            cue.ClipStream[0] = stream_->Handle();
            result = PlyCueStreams(*connection_, &cue, 0);
        } else {
            result = stream_->Cue(connection_.get(), cue, 0);
        }
        HANDLE done = CClipStream::TransferDoneEvent(0, 0);
        ASSERT_EQ(WaitForSingleObject(done, 3000), WAIT_OBJECT_0);
        const ZAR_VARIPLAY_END end = LastVariPlayEnd(0, 0);
        int displays = 0;
        for (const requestspy::Request& r : requestspy::Log()) displays += r.code == IOCTL_ZAR_VARIPLAY_DISPLAY_NODE;
        requestspy::Detach();
        ASSERT_EQ(displays, 1) << "the display was sent and refused";
        EXPECT_EQ(end.result, ZAR_E_UNIT_STOP);
        EXPECT_EQ(result, ZAR_E_UNIT_STOP) << "a cue that failed is reported as cued";
        if (transport) {
            ZAR_PLAY_STREAMS play{ZAR_PLAY_MODE_STOP, {}};
            PlyPlayStreams(*connection_, &play);
        }
    }
}

// A play cue (mode 2) whose thread cannot set its unit up fails as well:
// the cue reports the thread's failure, not success.
TEST_F(UnitFirstPicture, APlayCueWhoseUnitCannotBeSetUpIsNotReportedAsCued)
{
    ASSERT_TRUE(Command(ZAR_JPEG_CMD_INIT, 0));
    for (const bool transport : {false, true}) {
        SCOPED_TRACE(transport ? "the transport's cue" : "the clip stream's cue");
        ASSERT_NO_FATAL_FAILURE(requestspy::Attach(u"\\Device\\Zar0"));
        requestspy::failCode = IOCTL_ZAR_PLY_RESET_PLAYLIST;
        requestspy::failWord = 20;
        ZAR_CUE_STREAMS cue{};
        cue.In = 0;
        cue.Out = 64;
        cue.Start = 32;
        cue.Mode = ZAR_CUE_MODE_NORMAL;
        int32_t result;
        if (transport) {
            cue.ClipStream[0] = stream_->Handle();
            result = PlyCueStreams(*connection_, &cue, 0);
        } else {
            result = stream_->Cue(connection_.get(), cue, 0);
        }
        HANDLE done = CClipStream::TransferDoneEvent(0, 0);
        ASSERT_EQ(WaitForSingleObject(done, 3000), WAIT_OBJECT_0);
        int resets = 0;
        for (const requestspy::Request& r : requestspy::Log()) resets += r.code == IOCTL_ZAR_PLY_RESET_PLAYLIST;
        requestspy::Detach();
        ASSERT_EQ(resets, 1) << "the unit's reset was sent and refused";
        EXPECT_EQ(LastTransferEnd(0, 0).result, ZAR_E_UNIT_STOP);
        EXPECT_EQ(result, ZAR_E_UNIT_STOP) << "a cue that failed is reported as cued";
        if (transport) {
            ZAR_PLAY_STREAMS play{ZAR_PLAY_MODE_STOP, {}};
            PlyPlayStreams(*connection_, &play);
        }
    }
}

// A still frame loaded into unit 0 while it is in error is shown (both
// fields of the frame on the output).
TEST_F(UnitFirstPicture, AFrameLoadedIntoAUnitInErrorIsShown)
{
    ASSERT_NO_FATAL_FAILURE(PutUnitZeroInError());
    ASSERT_EQ(stream_->ShowFrame(connection_.get(), 40, 0, 0, 0), ZAR_OK);
    Sleep(6 * 1001 / 60);
    sim::Board& board = *hardware.boards[0];
    const int f0 = FieldNumber(board.VideoOut().Field(0, 0)), f1 = FieldNumber(board.VideoOut().Field(0, 1));
    EXPECT_EQ(f0, 40);
    EXPECT_EQ(f1, 41);
    ASSERT_TRUE(Command(ZAR_JPEG_CMD_INIT, 0));
}

// The still frame's caller saw unit 0 in error; right after its field
// load (which took the unit out of the error), another caller started a
// record on unit 0. The record goes on: the still frame's start must not
// end it on the error it saw before the load.
TEST_F(UnitFirstPicture, ARecordStartedRightAfterAStillFramesLoadIsNotEndedByIt)
{
    ASSERT_NO_FATAL_FAILURE(PutUnitZeroInError());
    static CBoardConnection* other = nullptr;
    static bool armed = false;
    static int32_t recordState = 0;
    CBoardConnection second(0);
    other = &second;
    ASSERT_NO_FATAL_FAILURE(requestspy::Attach(u"\\Device\\Zar0"));
    armed = true;
    requestspy::patchReply = [](ULONG code, uint8_t* out, ULONG bytes) {
        uint32_t op = 0;
        if (!armed || code != IOCTL_ZAR_JPEG_COMMAND || bytes < 4) return;
        std::memcpy(&op, out, 4);
        if (op != 19) return;
        armed = false;
        ZAR_CHANNEL_CONTEXT record(other, 10);
        record.IssueJpegCapture(0xFFFFFFFFu, 0, 10, 60);
        uint32_t state = 0;
        ZAR_CHANNEL_CONTEXT look(other, 20);
        if (look.QueryStatus() && look.StateWord(&state)) recordState = int32_t(state);
    };
    EXPECT_EQ(stream_->ShowFrame(connection_.get(), 40, 0, 0, 0), ZAR_OK);
    requestspy::Detach();
    Sleep(6 * 1001 / 60);
    const int32_t after = State(0);
    ASSERT_FALSE(armed) << "the record was asked right after the load";
    ASSERT_EQ(recordState, 64) << "the record started";
    EXPECT_EQ(after, 64) << "the record another caller started was ended by the still frame";
    ASSERT_TRUE(Command(128, 0));
    ASSERT_TRUE(Command(ZAR_JPEG_CMD_INIT, 0));
}

}  // namespace

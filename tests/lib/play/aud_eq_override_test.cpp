// The equaliser item, the track section's response export and the audio
// streams' overrides on a simulated board.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "include/zardll.h"
#include "include/zarkd_audio.h"
#include "lib/core/zar_handles.h"
#include "lib/effects/zar_aud_effect_item.h"
#include "lib/effects/zar_aud_effect_stream.h"
#include "lib/play/zar_biquad.h"
#include "tests/lib/play/board_machine.h"

namespace {

using namespace boardmachine;

// The comma operator lets the registration of a global BoardEnvironment happen during static
// initialisation while still yielding a bool to initialise this namespace-scope constant.
const bool registered =
    (::testing::AddGlobalTestEnvironment(new BoardEnvironment("aud-eq-override", {"ZARKD", "ZARFSKD"})), true);

// Each test opens board 0 in SetUp and closes it in TearDown; handles passed through Keep are
// dereferenced first, so every object a test made on the board is released before the board itself
// is closed.
class AudioEqAndOverrides : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ZarDcOpen(0, &board_), ZAR_OK); }
    void TearDown() override
    {
        for (uint32_t handle : handles_) ZarDereferenceObject(handle);
        // A failed ASSERT in SetUp leaves board_ null, and TearDown still runs, so the close is
        // skipped in that case.
        if (board_) ZarDcClose(board_);
    }
    // Returns the handle unchanged so a handle can be recorded and used in the same expression.
    uint32_t Keep(uint32_t handle)
    {
        handles_.push_back(handle);
        return handle;
    }
    // Only the gain step varies; the frequency and width steps are fixed, and every other field
    // stays zero from value-initialisation.
    static ZAR_EQ_SECTION_PARAMS Peaking(int32_t gain)
    {
        ZAR_EQ_SECTION_PARAMS p{};
        p.Type = ZAR_EQ_PEAKING;
        p.GainStep = gain;
        p.FrequencyStep = 300;
        p.WidthStep = 100;
        return p;
    }

    ZAR_BOARD board_ = nullptr;
    std::vector<uint32_t> handles_;
};

TEST_F(AudioEqAndOverrides, AnEqItemHoldsOneNodeWithTheSelectedBandsDesigned)
{
    ZAR_AUD_EQ_ITEM record{};
    record.Length = 50;
    record.Type = 2;
    record.Bands[0] = Peaking(130);
    record.Bands[1] = Peaking(140);  // not selected: its words stay 0
    record.Bands[2] = Peaking(100);
    // Bits 0 and 2 select bands 0 and 2, so band 1 is left out although its parameters are filled
    // in.
    record.Mask = ZAR_TRACK_EQ0 << 0 | ZAR_TRACK_EQ0 << 2;
    uint32_t handle = 0;
    ASSERT_EQ(ZarAudCreateEqItem(board_, &handle, &record), ZAR_OK);
    CHandleRef<CEffectItem> item(Keep(handle));
    // The item reports type 112 and the record's length, and holds a single node at frame 0.
    EXPECT_EQ(item->GetType(), 112u);
    EXPECT_EQ(item->Length(), 50u);
    ASSERT_EQ(item->Array(0)->GetCount(), 1u);
    const auto* node = static_cast<CAudEqNode*>(item->Array(0)->GetAt(0));
    EXPECT_EQ(node->Frame(), 0u);
    const ZAR_AUD_EQ_IMAGE& image = node->Image();
    EXPECT_EQ(image.Type, 2u);
    EXPECT_EQ(uint32_t{image.Mask}, uint32_t{record.Mask});  // a copy: the image is packed
    // Each selected band's five words must equal a local CBiquad design of the same parameters;
    // each unselected band must be all zero.
    for (uint32_t k = 0; k < 4; ++k) {
        CBiquad band;
        const bool selected = record.Mask & (ZAR_TRACK_EQ0 << k);
        if (selected) {
            ASSERT_TRUE(band.Design(record.Bands[k]));
        }
        for (uint32_t w = 0; w < 5; ++w)
            EXPECT_EQ(int32_t(image.Band[k][w]), selected ? band.Words()[w] : 0) << k << "," << w;
    }

    // A selected band the design refuses, or no length: refused, nothing made.
    record.Bands[2].Type = 4;
    // Section type 4 makes Design fail, and the create call then leaves the handle at 0xFFFFFFFF.
    EXPECT_EQ(ZarAudCreateEqItem(board_, &handle, &record), ZAR_E_BAD_ARGUMENT);
    EXPECT_EQ(handle, 0xFFFFFFFFu);
    record.Bands[2] = Peaking(100);
    record.Length = 0;
    // The bands are valid again here, so this refusal comes from the zero length alone.
    EXPECT_EQ(ZarAudCreateEqItem(board_, &handle, &record), ZAR_E_BAD_ARGUMENT);
}

TEST_F(AudioEqAndOverrides, ATrackSectionsResponseIsThatOfItsDesign)
{
    // Section 1 of track 3 designed through the track control.
    uint8_t control[180] = {};
    ZAR_EQ_SECTION_PARAMS bell = Peaking(160);
    std::memcpy(control + 16 + sizeof bell, &bell, sizeof bell);  // sections from byte 16
    const uint32_t mask = ZAR_TRACK_EQ0 << 1;
    // The mask word sits at byte 176 and selects only section 1; the track number goes in the
    // first word.
    std::memcpy(control + 176, &mask, sizeof mask);
    const uint32_t track = 3;
    std::memcpy(control, &track, sizeof track);
    ASSERT_EQ(ZarAudSetTrackControl(board_, control), ZAR_OK);

    std::vector<double> response(64), expected(64);
    // The exported response must match the local linear response bit for bit, so both are computed
    // from the same design.
    ASSERT_EQ(ZarAudGetEqResponse(board_, 3, 1, 64, response.data()), ZAR_OK);
    CBiquad designed;
    ASSERT_TRUE(designed.Design(bell));
    ASSERT_TRUE(designed.GetResponse(ZAR_EQ_RESPONSE_LINEAR, 64, expected.data(), 0.0));
    EXPECT_EQ(response, expected);
    // Section 0 of the same track was not selected in the mask, so its response stays at unity
    // gain.
    ASSERT_EQ(ZarAudGetEqResponse(board_, 3, 0, 64, response.data()), ZAR_OK);
    for (double m : response) EXPECT_NEAR(m, 1.0, 1e-9) << "an untouched section is flat";

    // Track 8, section 4, a count of 1 and a null output buffer are each refused.
    EXPECT_EQ(ZarAudGetEqResponse(board_, 8, 0, 64, response.data()), ZAR_E_BAD_ARGUMENT);
    EXPECT_EQ(ZarAudGetEqResponse(board_, 0, 4, 64, response.data()), ZAR_E_BAD_ARGUMENT);
    EXPECT_EQ(ZarAudGetEqResponse(board_, 0, 0, 1, response.data()), ZAR_E_BAD_ARGUMENT);
    EXPECT_EQ(ZarAudGetEqResponse(board_, 0, 0, 64, nullptr), ZAR_E_BAD_ARGUMENT);
}

TEST_F(AudioEqAndOverrides, OverridesNeedARunningWorkerAndStrictlyIncreasingPointsOfAtMostTen)
{
    // A 40-frame level item whose value at frame f is f.
    std::vector<uint32_t> values(40);
    for (uint32_t f = 0; f < 40; ++f) values[f] = f;
    ZAR_AUD_LEVEL_ITEM level{0, 40, uint32_t(uintptr_t(values.data())), 1, 0};
    uint32_t item = 0, streamHandle = 0;
    ASSERT_EQ(ZarAudCreateLevelItem(board_, &item, &level), ZAR_OK);
    ASSERT_EQ(ZarAudCreateLevelStream(board_, &streamHandle), ZAR_OK);
    Keep(item);
    ZAR_STREAM_ITEM entry{Keep(streamHandle), item, 0};
    ASSERT_EQ(ZarAudLevelStreamInsertItem(board_, &entry), ZAR_OK);
    CHandleRef<CAudEffectStream> stream(streamHandle);
    CBoardConnection* connection = stream->Connection();

    // Eleven points at frames 10 to 20 with values 100 to 110, so the frames strictly increase.
    uint32_t points[2 * 11] = {};
    for (uint32_t i = 0; i < 11; ++i) points[2 * i] = 10 + i, points[2 * i + 1] = 100 + i;
    // Result is preset to 0xDEAD so that any write by the stream can be detected.
    ZAR_AUD_OVERRIDE o{streamHandle, 0, uint32_t(uintptr_t(points)), 2, 1, 0xDEAD};
    ZAR_AUD_OVERRIDE_AT at{streamHandle, 0, 12, 0, 0xDEAD};
    // Before Cue there is no running worker, so both calls are refused and the result word keeps
    // its preset value.
    EXPECT_EQ(stream->SetOverride(connection, &o), ZAR_E_NOT_PLAYING);
    EXPECT_EQ(stream->OverrideAtFrame(connection, &at), ZAR_E_NOT_PLAYING);
    EXPECT_EQ(o.Result, 0xDEADu) << "nothing sent";

    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ZAR_CUE_STREAMS cue{};
    cue.Out = 40;
    cue.Mode = ZAR_CUE_MODE_NORMAL;
    cue.StopEvent = uint32_t(uintptr_t(stop));
    ZAR_CUE_STATE state{};
    // The last argument, 2, is the same index later passed to WorkerEvent to wait for this worker
    // to finish.
    ASSERT_EQ(stream->Cue(connection, cue, &state, 0, 2), ZAR_OK);
    EXPECT_EQ(stream->SetOverride(connection, &o), ZAR_OK);
    EXPECT_NE(o.Result, 0xDEADu) << "the board's answer word";
    EXPECT_EQ(stream->OverrideAtFrame(connection, &at), ZAR_OK);
    o.Count = 10;
    // A count of ten is accepted while eleven is refused.
    EXPECT_EQ(stream->SetOverride(connection, &o), ZAR_OK);
    o.Count = 11;
    EXPECT_EQ(stream->SetOverride(connection, &o), ZAR_E_BAD_ARGUMENT) << "the record holds ten";
    // Copying point 0's frame into point 1 gives two points at one frame.
    points[2] = points[0];
    o.Count = 2;
    EXPECT_EQ(stream->SetOverride(connection, &o), ZAR_E_BAD_ARGUMENT) << "two points at one frame";
    // Signalling the manual-reset stop event ends playback; after waiting up to five seconds for
    // the worker, overrides are refused again.
    SetEvent(stop);
    ASSERT_EQ(WaitForSingleObject(stream->WorkerEvent(2), 5000), WAIT_OBJECT_0);
    EXPECT_EQ(stream->SetOverride(connection, &o), ZAR_E_NOT_PLAYING);
    CloseHandle(stop);
}

TEST_F(AudioEqAndOverrides, TheOverrideExportsForwardToTheStreamsOverrides)
{
    std::vector<uint32_t> values(40);
    for (uint32_t f = 0; f < 40; ++f) values[f] = f;
    ZAR_AUD_LEVEL_ITEM level{0, 40, uint32_t(uintptr_t(values.data())), 1, 0};
    uint32_t item = 0, streamHandle = 0;
    ASSERT_EQ(ZarAudCreateLevelItem(board_, &item, &level), ZAR_OK);
    ASSERT_EQ(ZarAudCreateLevelStream(board_, &streamHandle), ZAR_OK);
    Keep(item);
    ZAR_STREAM_ITEM entry{Keep(streamHandle), item, 0};
    ASSERT_EQ(ZarAudLevelStreamInsertItem(board_, &entry), ZAR_OK);

    uint32_t points[2 * 11] = {};
    for (uint32_t i = 0; i < 11; ++i) points[2 * i] = 10 + i, points[2 * i + 1] = 100 + i;
    ZAR_OVERRIDE_STREAM_EX list{{streamHandle, 0, uint32_t(uintptr_t(points)), 11, 1, 0xDEAD}};
    // The eleven-point list is refused even though nothing is playing yet, so the count is checked
    // before the playing state.
    EXPECT_EQ(ZarPlyOverrideStreamEx(&list), ZAR_E_BAD_ARGUMENT) << "eleven entries";
    // Word 3 of the record is the point count.
    list.Words[3] = 2;
    ZAR_OVERRIDE_STREAM at{{streamHandle, 0, 12, 0, 0xDEAD}};
    // Not playing: the stream's own answer comes back.
    EXPECT_EQ(ZarPlyOverrideStreamEx(&list), ZAR_E_NOT_PLAYING);
    EXPECT_EQ(ZarPlyOverrideStream(&at), ZAR_E_NOT_PLAYING);
    // The level item's handle is a valid handle but not an effect stream.
    ZAR_OVERRIDE_STREAM notStream{{item, 0, 12, 0, 0}};
    EXPECT_EQ(ZarPlyOverrideStream(&notStream), ZAR_E_BAD_HANDLE) << "an item is no effect stream";

    CHandleRef<CAudEffectStream> stream(streamHandle);
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ZAR_CUE_STREAMS cue{};
    cue.Out = 40;
    cue.Mode = ZAR_CUE_MODE_NORMAL;
    cue.StopEvent = uint32_t(uintptr_t(stop));
    ZAR_CUE_STATE state{};
    ASSERT_EQ(stream->Cue(stream->Connection(), cue, &state, 0, 2), ZAR_OK);
    EXPECT_EQ(ZarPlyOverrideStreamEx(&list), ZAR_OK);
    EXPECT_NE(list.Words[5], 0xDEADu) << "the board's answer word at +20";
    EXPECT_EQ(ZarPlyOverrideStream(&at), ZAR_OK);
    EXPECT_NE(at.Words[4], 0xDEADu) << "the board's answer word at +16";
    SetEvent(stop);
    ASSERT_EQ(WaitForSingleObject(stream->WorkerEvent(2), 5000), WAIT_OBJECT_0);
    CloseHandle(stop);
}

}  // namespace

// The audio server against the board driver's audio data service over a
// simulated board, on the virtual clock: the one-shot limit, the prepare
// record of fixed cues, the speed once primed, and a tone item cued,
// started and heard in the board's audio output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "include/zarkd.h"
#include "lib/core/zar_app.h"
#include "lib/core/zar_connection.h"
#include "lib/core/zar_exceptions.h"
#include "lib/play/zar_audio_item.h"
#include "lib/play/zar_audio_server.h"
#include "lib/play/zar_audio_stream.h"
#include "outside/fpga_images.h"
#include "platform/host/embedded_machine.h"
#include "sim/board.h"
#include "sim/pci_layouts.h"

namespace {

std::string folder;
sim::BuiltTopology hardware;
CZarDll* app = nullptr;
HANDLE audioEvents[6] = {};

DWORD Control(HANDLE board, DWORD code, void* in, DWORD inLength)
{
    DWORD bytes = 0;
    return DeviceIoControl(board, code, in, inLength, nullptr, 0, &bytes, nullptr);
}

class BoardEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        folder = (std::filesystem::temp_directory_path() / ("audio-server-test-" + std::to_string(getpid()))).string();
        std::filesystem::remove_all(folder);
        std::string why;
        ASSERT_TRUE(fpgaimages::InstallImageFiles(std::filesystem::path(folder) / "drives/C/WINNT/system32/drivers", 0,
                                                  &why))
            << why;
        hardware = sim::BuildTopology(sim::BoardsLayout(1));
        embedded::MachineOptions options;
        options.folder = folder;
        options.pci = hardware.topology;
        options.drivers = {"ZARKD"};
        ASSERT_TRUE(embedded::BootMachine(options, &why)) << why;
        HANDLE board = CreateFileA("\\\\.\\KIVZAR0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(board, INVALID_HANDLE_VALUE);
        ULONG flex[4] = {};
        DWORD bytes = 0;
        ASSERT_TRUE(DeviceIoControl(board, IOCTL_ZAR_FLEX_DOWNLOAD, flex, sizeof flex, flex, sizeof flex, &bytes, nullptr));
        ASSERT_TRUE(Control(board, IOCTL_ZAR_POST_FPGA_INIT, nullptr, 0));
        // The play DMA's events, as a board's first open hands them over,
        // and every track at unity on the output.
        uint32_t handles[6];
        for (int i = 0; i < 6; ++i) {
            audioEvents[i] = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            handles[i] = uint32_t(reinterpret_cast<uintptr_t>(audioEvents[i]));
        }
        ASSERT_TRUE(Control(board, IOCTL_ZAR_AUD_REGISTER_EVENTS, handles, sizeof handles));
        static ZAR_AUDIO_TRACK_CONTROL unity{};
        unity.Level = ZAR_AUDIO_LEVEL_UNITY;
        for (uint32_t track = 0; track < 8; ++track) {
            uint32_t in[3] = {track, uint32_t(reinterpret_cast<uintptr_t>(&unity)), ZAR_TRACK_LEVEL};
            ASSERT_TRUE(Control(board, IOCTL_ZAR_AUD_SET_TRACK_CONTROL, in, sizeof in));
        }
        uint32_t source = 5;
        ASSERT_TRUE(Control(board, IOCTL_ZAR_AUD_SET_SOURCE, &source, sizeof source));
        // The board at 48 kHz, the rate the servers' shared record names.
        uint32_t standard = 0;
        ASSERT_TRUE(Control(board, IOCTL_ZAR_SET_AUDIO_STANDARDS, &standard, sizeof standard));
        CloseHandle(board);
        app = new CZarDll;
        uint32_t semaphore = 0;
        ASSERT_TRUE(app->InitInstance());
        ASSERT_EQ(app->ExInitializeExceptionHandler(&semaphore), ZAR_OK);
    }
    void TearDown() override
    {
        embedded::ShutdownMachine();
        std::filesystem::remove_all(folder);
    }
};
const bool registered = (::testing::AddGlobalTestEnvironment(new BoardEnvironment), true);

class AudioServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        connection_ = std::make_unique<CBoardConnection>(0);
        ASSERT_NE(connection_->m_hBoard, INVALID_HANDLE_VALUE);
        shared_.Standard = 525;
        shared_.FrameRate = 30000.0 / 1001.0;
        shared_.SampleRate = 48000;
        connection_->m_pShared = &shared_;
        server_ = std::make_unique<CAudioServer>(connection_.get());
        ZAR_EXCEPTION_PACKET drained{};
        while (app->ExceptionQueue()->GetPacket(&drained)) {
        }
    }
    void TearDown() override
    {
        server_.reset();
        for (CAudioStream*& s : streams_)
            if (s) s->Release(), s = nullptr;
        connection_.reset();
    }

    // A stream on 'track' holding a tone item of 'fields' at field 0.
    void ToneOn(uint32_t track, uint32_t fields, uint32_t hz = 1000, uint32_t amplitude = 12000)
    {
        ZAR_AUDIO_ITEM_OPEN tone{};
        tone.SourceKind = ZAR_AUDIO_SOURCE_TONE;
        tone.Parameter[0] = hz;
        tone.Parameter[1] = amplitude;
        tone.Mask = ZAR_AUDIO_MODIFY_OUT;
        tone.Settings.OutField = fields;
        auto* item = new CAudioItem(connection_.get());
        ASSERT_EQ(item->Open(tone, 0), ZAR_OK);
        streams_[track] = new CAudioStream(connection_.get());
        ASSERT_EQ(streams_[track]->InsertItem(item, 0), ZAR_OK);
        item->Release();
    }
    ZAR_CUE_STREAMS Cue(int32_t in, int32_t out, uint32_t start, uint32_t mode = ZAR_CUE_MODE_NORMAL,
                        uint32_t flags = 0)
    {
        ZAR_CUE_STREAMS cue{};
        cue.In = in;
        cue.Out = out;
        cue.Start = start;
        cue.Mode = mode;
        cue.Flags = flags;
        return cue;
    }

    ZAR_BOARD_SHARED shared_{};
    std::unique_ptr<CBoardConnection> connection_;
    std::unique_ptr<CAudioServer> server_;
    CAudioStream* streams_[8] = {};
};

}  // namespace

TEST(AudioLayouts, EachTrackKeepsItsPlaceInItsBankAndScrubCuesBorrowTheWiderLayout)
{
    struct Row {
        uint32_t mask;
        bool scrub;
        uint32_t channels0, channels1, borrow0, borrow1;
        int32_t channelOf[8];
    } rows[] = {
        {0x01, false, 2, 0, 0, 0, {0, 1, -1, -1, -1, -1, -1, -1}},
        {0x04, false, 4, 0, 0, 0, {0, 1, 2, 3, -1, -1, -1, -1}},
        {0x30, false, 2, 2, 0, 0, {0, 1, -1, -1, 0, 1, -1, -1}},
        {0x00, false, 2, 0, 0, 0, {0, 1, -1, -1, -1, -1, -1, -1}},
        {0x13, true, 2, 2, 0, 0, {0, 1, -1, -1, 0, 1, -1, -1}},
        {0x41, true, 4, 4, 1, 0, {0, 1, 2, 3, 0, 1, 2, 3}},
        {0x14, true, 4, 4, 0, 1, {0, 1, 2, 3, 0, 1, 2, 3}},
        {0x41, false, 2, 4, 0, 0, {0, 1, -1, -1, 0, 1, 2, 3}},
    };
    for (const Row& r : rows) {
        ZAR_AUDIO_LAYOUT layout = ZarAudioLayout(r.mask, r.scrub);
        SCOPED_TRACE(testing::Message() << "mask " << r.mask << (r.scrub ? " scrub" : ""));
        EXPECT_EQ(layout.channels[0], r.channels0);
        EXPECT_EQ(layout.channels[1], r.channels1);
        EXPECT_EQ(layout.borrow[0], r.borrow0);
        EXPECT_EQ(layout.borrow[1], r.borrow1);
        for (uint32_t t = 0; t < 8; ++t) EXPECT_EQ(layout.ChannelOf(t), r.channelOf[t]) << "track " << t;
    }
}

TEST(AudioLayouts, FillerPrioritiesFallAsTheSpeedPassesTwoFiveAndTenTimes)
{
    struct Row {
        double speed;
        int priority;
    } rows[] = {{48000, 15}, {-96000, 15}, {96001, 2}, {240000, 2}, {240001, 1}, {-480000, 1}, {480001, 0}};
    for (const Row& r : rows) EXPECT_EQ(CAudioServer::PriorityForSpeed(r.speed, 48000), r.priority) << r.speed;
}

// At 98,305 samples a second and 64 frames, 768.0078125 samples a field
// (exact in binary): fields 0-64 make 49,153 samples, fields 64-128 49,152.
TEST_F(AudioServer, ARangeOf49152SamplesPlaysFromOneBufferAnd49153FromTheRing)
{
    shared_.FrameRate = 64.0;
    shared_.SampleRate = 98305;
    ToneOn(0, 400);
    struct Case {
        uint32_t start, out;
        int64_t samples;
        bool oneShot;
        uint32_t buffers, samplesPerBuffer;
    } cases[] = {{64, 128, 49152, true, 1, 49152}, {0, 64, 49153, false, 3, 16384}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        ASSERT_EQ(server_->Cue(streams_, Cue(0, c.out, c.start), false), ZAR_OK);
        const ZAR_DSRV_PREPARE& p = server_->PrepareRecord();
        EXPECT_EQ(p.LoopEnd - p.LoopStart, c.samples);
        EXPECT_EQ(server_->OneShot(), c.oneShot);
        EXPECT_EQ(p.Slots, c.buffers);
        EXPECT_EQ(p.Geometry[0], c.samplesPerBuffer);
        EXPECT_EQ(p.BankABytes, c.samplesPerBuffer * 2 * 2);
        EXPECT_EQ(server_->Prime(), ZAR_OK);
        EXPECT_EQ(server_->State(), CAudioServer::kPrimed);
        EXPECT_EQ(server_->Stop(true), ZAR_OK);
        EXPECT_EQ(server_->State(), CAudioServer::kIdle);
    }
}

TEST_F(AudioServer, FixedCuesGiveTheDriverTheirPrepareRecord)
{
    ToneOn(0, 1200);
    ToneOn(2, 1200);
    ToneOn(5, 1200);
    CAudioStream* empty = new CAudioStream(connection_.get());
    streams_[7] = empty;  // a stream without items is no active track
    struct Case {
        const char* what;
        CAudioStream* tracks[8];
        ZAR_CUE_STREAMS cue;
        ZAR_DSRV_PREPARE expected;
    };
    auto record = [](uint32_t mask, uint32_t sources, uint32_t slots, uint32_t addA, uint32_t addB,
                     std::initializer_list<uint32_t> banks, std::initializer_list<uint32_t> routing0,
                     std::initializer_list<uint32_t> routing1, std::initializer_list<uint32_t> geometry,
                     std::initializer_list<int64_t> positions, std::initializer_list<uint32_t> modes) {
        ZAR_DSRV_PREPARE p{};
        p.TrackMask = mask;
        p.Sources = sources;
        p.Slots = slots;
        p.AddBankA = addA;
        p.AddBankB = addB;
        auto b = banks.begin();
        p.BankABytes = b[0], p.BankBBytes = b[1], p.BankAOffset = b[2], p.BankBOffset = b[3];
        p.BankATracks = b[4], p.BankBTracks = b[5];
        std::copy(routing0.begin(), routing0.end(), p.Routing[0]);
        std::copy(routing1.begin(), routing1.end(), p.Routing[1]);
        std::copy(geometry.begin(), geometry.end(), p.Geometry);
        auto at = positions.begin();
        p.LoopStart = at[0], p.LoopEnd = at[1], p.Start = at[2];
        auto m = modes.begin();
        p.NormalSpeed = m[0], p.VariSpeed = m[1], p.SmallBuffers = m[2], p.Loop = m[3], p.BaseFilter = m[4];
        p.PreRoll = m[5];
        return p;
    };
    CAudioStream* s0 = streams_[0];
    CAudioStream* s2 = streams_[2];
    CAudioStream* s5 = streams_[5];
    const Case cases[] = {
        {"track 0 from field 100 to 600",
         {s0},
         Cue(0, 600, 100),
         record(0x01, 1, 3, 0, 0, {65536, 0, 0, 32768, 2, 0}, {1}, {16}, {16384, 0, 0}, {80080, 480480, 80080},
                {48000, 0, 0, 0, 1, 0})},
        {"tracks 2 and 5 looped from 10 to 1000, started at 40",
         {nullptr, nullptr, s2, nullptr, nullptr, s5, nullptr, empty},
         Cue(10, 1000, 40, ZAR_CUE_MODE_NORMAL, ZAR_CUE_FLAG_LOOP),
         record(0x24, 2, 3, 0, 0, {131072, 65536, 0, 65536, 4, 2}, {4, 16}, {16, 2}, {16384, 0, 0},
                {8008, 800800, 32032}, {48000, 0, 0, 1, 1, 0})},
        {"the same scrubbed with half-size buffers: group 1 borrows four channels",
         {nullptr, nullptr, s2, nullptr, nullptr, s5, nullptr, empty},
         Cue(10, 1000, 40, ZAR_CUE_MODE_AUDIO, ZAR_CUE_FLAG_LOOP | ZAR_CUE_FLAG_SHORT_QUEUE),
         record(0x24, 2, 8, 0, 1, {65536, 65536, 64, 32960, 4, 4}, {4, 16}, {16, 2}, {8192, 1, 4096},
                {8008, 800800, 32032}, {48000, 1, 1, 1, 1, 0})},
        {"vari-speed with the 3x step, no loop",
         {s0},
         Cue(0, 600, 100, ZAR_CUE_MODE_VARI, 0x10),
         record(0x01, 1, 8, 0, 0, {65536, 0, 32, 32832, 2, 0}, {1}, {16}, {16384, 1, 8192}, {0, 480480, 80080},
                {48000, 1, 0, 0, 2, 2402})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(server_->Cue(c.tracks, c.cue, false), ZAR_OK);
        ZAR_DSRV_PREPARE got = server_->PrepareRecord();
        EXPECT_NE(got.ControlBlock, 0u);
        EXPECT_NE(got.Semaphore, 0u);
        for (uint32_t s = 0; s < got.Slots; ++s) EXPECT_NE(got.SlotBuffer[s], 0u);
        // The addresses are the process's own; the rest is fixed by the cue.
        got.ControlBlock = got.Semaphore = 0;
        std::memset(got.SlotBuffer, 0, sizeof got.SlotBuffer);
        EXPECT_EQ(std::memcmp(&got, &c.expected, sizeof got), 0)
            << "mask " << got.TrackMask << " sources " << got.Sources << " slots " << got.Slots << " add "
            << got.AddBankA << "/" << got.AddBankB << " bytes " << got.BankABytes << "/" << got.BankBBytes
            << " offsets " << got.BankAOffset << "/" << got.BankBOffset << " tracks " << got.BankATracks << "/"
            << got.BankBTracks << " routing " << got.Routing[0][0] << "," << got.Routing[0][1] << "/"
            << got.Routing[1][0] << "," << got.Routing[1][1] << " geometry " << got.Geometry[0] << ","
            << got.Geometry[1] << "," << got.Geometry[2] << " range " << got.LoopStart << "-" << got.LoopEnd
            << " start " << got.Start << " modes " << got.NormalSpeed << "," << got.VariSpeed << ","
            << got.SmallBuffers << "," << got.Loop << "," << got.BaseFilter << "," << got.PreRoll;
        EXPECT_EQ(server_->Stop(true), ZAR_OK);
    }
}

TEST_F(AudioServer, ASpeedIsTakenOnceWhilePrimedAndOnlyInScrubOrVariMode)
{
    ToneOn(0, 1200);
    ASSERT_EQ(server_->Cue(streams_, Cue(0, 1200, 100), true), ZAR_OK);
    EXPECT_EQ(server_->SetSpeed(0.5, 0), ZAR_E_DRIVER) << "not a scrub cue";
    ASSERT_EQ(server_->Stop(true), ZAR_OK);

    ASSERT_EQ(server_->Cue(streams_, Cue(0, 1200, 100, ZAR_CUE_MODE_AUDIO), false), ZAR_OK);
    EXPECT_EQ(server_->SetSpeed(0.5, 0), ZAR_E_DRIVER) << "prepared, not primed";
    ASSERT_EQ(server_->Prime(), ZAR_OK);
    EXPECT_EQ(server_->SetSpeed(0.5, 0), ZAR_OK);
    EXPECT_EQ(server_->SetSpeed(0.75, 0), ZAR_E_DRIVER) << "a second speed while primed";
    ASSERT_EQ(server_->Stop(true), ZAR_OK);
    EXPECT_EQ(server_->SetSpeed(0.5, 0), ZAR_E_DRIVER) << "idle";
}

// A looped scrub cue whose first buffer wraps to the loop's end: the slice
// is read up to the out point and on from the in point, guards included,
// so the buffer holds the loop as it plays round. The tone's samples are
// worked from its formula: sin(2 pi 1000 q / 48000) x 12000, rounded.
TEST_F(AudioServer, ALoopedSliceAcrossTheOutPointContinuesFromTheInPoint)
{
    ToneOn(0, 1200, 1000, 12000);
    // Fields 10 to 1000 at 800.8 samples a field: in 8008, out 800800;
    // start 32032, so buffer 0 = 32032 - 8192 - 16384 wraps to 800248.
    ASSERT_EQ(server_->Cue(streams_, Cue(10, 1000, 40, ZAR_CUE_MODE_AUDIO, ZAR_CUE_FLAG_LOOP), false), ZAR_OK);
    ASSERT_EQ(server_->Prime(), ZAR_OK);
    const ZAR_DSRV_PREPARE& p = server_->PrepareRecord();
    ASSERT_EQ(p.Geometry[0], 16384u);
    const int64_t in = 8008, out = 800800, guard = 16;
    const int64_t firsts[3] = {800248, 23840, 40224};
    for (uint32_t b = 0; b < 3; ++b) {
        SCOPED_TRACE(b);
        const auto* samples = reinterpret_cast<const int16_t*>(uintptr_t(p.SlotBuffer[b]));
        uint32_t wrong = 0, firstWrong = 0;
        for (int64_t j = 0; j < 16384 + 2 * guard; ++j) {
            int64_t q = firsts[b] - guard + j;
            if (q >= out) q -= out - in;
            const double v = std::sin(2 * M_PI * double(q % 960) / 48.0) * 12000;
            const int16_t expected = int16_t(v < 0 ? std::ceil(v - 0.5) : std::floor(v + 0.5));
            if (samples[2 * j] != expected && wrong++ == 0) firstWrong = uint32_t(j);
        }
        EXPECT_EQ(wrong, 0u) << "first at " << firstWrong;
    }
    ASSERT_EQ(server_->Stop(true), ZAR_OK);

    // One-shot scrub cues (fields 10 to 60: 40,040 samples): the guards hold
    // the other end of the range when looping, silence when not.
    for (const uint32_t flags : {uint32_t(ZAR_CUE_FLAG_LOOP), 0u}) {
        SCOPED_TRACE(flags ? "looped one-shot" : "one-shot");
        ASSERT_EQ(server_->Cue(streams_, Cue(10, 60, 10, ZAR_CUE_MODE_AUDIO, flags), false), ZAR_OK);
        ASSERT_TRUE(server_->OneShot());
        ASSERT_EQ(server_->Prime(), ZAR_OK);
        const int64_t shotIn = 8008, shotOut = 48048, span = shotOut - shotIn;
        const auto* samples = reinterpret_cast<const int16_t*>(uintptr_t(server_->PrepareRecord().SlotBuffer[0]));
        uint32_t wrong = 0, firstWrong = 0;
        for (int64_t j = 0; j < span + 2 * guard; ++j) {
            int64_t q = shotIn - guard + j;
            int16_t expected = 0;
            if (flags || (q >= shotIn && q < shotOut)) {
                if (q < shotIn) q += span;
                if (q >= shotOut) q -= span;
                const double v = std::sin(2 * M_PI * double(q % 960) / 48.0) * 12000;
                expected = int16_t(v < 0 ? std::ceil(v - 0.5) : std::floor(v + 0.5));
            }
            if (samples[2 * j] != expected && wrong++ == 0) firstWrong = uint32_t(j);
        }
        EXPECT_EQ(wrong, 0u) << "first at " << firstWrong;
        ASSERT_EQ(server_->Stop(true), ZAR_OK);
    }
    // The next ordinary use: the same cue again primes as the first did.
    ASSERT_EQ(server_->Cue(streams_, Cue(10, 1000, 40, ZAR_CUE_MODE_AUDIO, ZAR_CUE_FLAG_LOOP), true), ZAR_OK);
    EXPECT_EQ(server_->State(), CAudioServer::kPrimed);
    ASSERT_EQ(server_->Stop(true), ZAR_OK);
}

// A 1 kHz tone on track 0, cued, started and played for half a second:
// the board's mix carries it at its pitch and level, the position moves,
// and the stop posts the track's end packet.
TEST_F(AudioServer, ACuedAndStartedToneItemPlaysOnTheBoard)
{
    ToneOn(0, 1200, 1000, 12000);
    sim::AudioUnit& audio = hardware.boards[0]->Audio();
    ASSERT_EQ(server_->Cue(streams_, Cue(0, 1200, 0), true), ZAR_OK);
    EXPECT_EQ(server_->State(), CAudioServer::kPrimed);
    ZAR_AUDIO_PLAY_COMMAND play{};
    play.FixedSpeed = 1;
    play.EndField = 1200;
    play.Wait = 1;
    ASSERT_EQ(server_->Start(play), ZAR_OK);
    EXPECT_EQ(server_->State(), CAudioServer::kPlaying);
    Sleep(100);
    const_cast<std::vector<int16_t>&>(audio.Mix()).clear();
    audio.KeepMix(true);
    Sleep(500);
    audio.KeepMix(false);
    uint8_t time[14] = {};
    server_->GetPosition(time);
    uint32_t status = 0, frames = 0;
    std::memcpy(&status, time, 4);
    std::memcpy(&frames, time + 4, 4);
    EXPECT_EQ(status, 1u);
    EXPECT_GE(frames, 15u);
    EXPECT_LE(frames, 25u);

    const std::vector<int16_t> mix = audio.Mix();
    ASSERT_GE(mix.size(), 2 * 20000u);
    double crossings = 0, power = 0;
    const size_t count = mix.size() / 2;
    for (size_t i = 1; i < count; ++i) {
        if ((mix[2 * (i - 1)] < 0) != (mix[2 * i] < 0)) ++crossings;
        power += double(mix[2 * i]) * mix[2 * i];
    }
    const double hz = crossings / 2 / (double(count) / audio.SampleRate());
    EXPECT_NEAR(hz, 1000.0, 10.0);
    EXPECT_NEAR(10 * std::log10(power / count), 20 * std::log10(12000 / std::sqrt(2.0)), 0.5);

    ASSERT_EQ(server_->Stop(true), ZAR_OK);
    EXPECT_EQ(server_->State(), CAudioServer::kIdle);
    std::vector<ZAR_EXCEPTION_PACKET> packets;
    ZAR_EXCEPTION_PACKET packet{};
    while (app->ExceptionQueue()->GetPacket(&packet)) packets.push_back(packet);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].Kind, 0u);
    EXPECT_EQ(packets[0].One, 2u);
    EXPECT_EQ(packets[0].Stream, 0u);
}

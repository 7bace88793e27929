// The record channel's users beyond the take, capture and render of the
// recorder's own program: a frame imported through the board's codec, a
// user that lost the channel and still sends its commands, and users in
// threes across three processes in seeded sequences. Each sequence ends
// with an ordinary take (every field decoded by libjpeg-turbo, the input's
// fields in order) and a capture that gives one frame of the input.
//
// The recorder's fixture is shared with its own program (record_fixture.h).
// Its fixtures live in an anonymous namespace, meant for one file: taken
// in here, the compiler would warn of each test class built on them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#include "tests/lib/play/record_fixture.h"
#pragma GCC diagnostic pop

#include "lib/play/zar_board_import.h"

namespace {

// The imported frame tells two numbers no frame of the input holds as a
// pair: its first field 42, its second 21 (the input's frames are fields
// 2k and 2k + 1). A field of the input in the import's clip, or an
// import's field in a take, shows at once.
constexpr int kImportFirst = 42, kImportSecond = 21;

// The frame in the host's 4:2:2 layout (U Y V Y), bottom line first, as the
// import takes it.
std::vector<uint8_t> ImportPicture()
{
    constexpr int W = 720, H = 486;
    std::vector<uint8_t> image(size_t(W) * H * 2);
    for (int line = 0; line < H; ++line) {
        const int id = (line & 1) ? kImportSecond : kImportFirst;
        uint8_t* row = &image[size_t(H - 1 - line) * W * 2];
        for (int x = 0; x < W; ++x) {
            const int level = (id >> (x / kBandWidth)) & 1 ? 200 : 40;
            row[x * 2] = 128;
            row[x * 2 + 1] = uint8_t(level + (((x + line / 2) & 1) ? 30 : -30));
        }
    }
    return image;
}

// The import's clip read back from the drive: both fields whole and the
// imported picture's, in order.
void CheckImportedClip(const std::u16string& path, CBoardConnection* connection)
{
    CZarLocalFile file(path, connection);
    ASSERT_EQ(file.OpenForAccess(GENERIC_READ), 0);
    std::vector<uint8_t> host(CZarLocalFile::kMaxTransferBytes);
    const int expected[2] = {kImportFirst, kImportSecond};
    for (uint32_t n = 0; n < 2; ++n) {
        const uint32_t used = file.GetFillFieldSize(n);
        ASSERT_EQ(file.ReadFillField(n, host.data(), uint32_t(host.size())), 0);
        const ReadBack r = ReadStoredField(std::vector<uint8_t>(host.begin(), host.begin() + size_t(used) * 512));
        EXPECT_TRUE(r.whole) << "imported field " << n << ": " << r.why;
        EXPECT_EQ(r.number, expected[n]) << "the imported field " << n << " is not the imported picture's";
    }
}

class ChannelUsers : public ChannelOwners {
protected:
    // A frame imported into a clip of its own through the board's codec, on
    // a connection of its own; a frame it is told imported is read back
    // from the drive and judged by its picture.
    int32_t Imports()
    {
        static const std::vector<uint8_t> picture = ImportPicture();
        const std::u16string path = u"P:\\KIV\\Media\\Clips\\imported.kiv";
        CBoardConnection importer(0);
        importer.m_pShared = &shared_;
        auto* item = new CClipItem(&importer);
        int32_t result = item->CreateFill(path, kFieldSectorsRoom, 2, 1, 0);
        EXPECT_EQ(result, ZAR_OK) << "the import's clip";
        if (result == ZAR_OK) {
            const boardimport::FieldBudget budget{60, kFieldSectorsRoom};
            result = boardimport::ImportFrameFields(&importer, item, 0, ZAR_HOST_YUV422, picture.data(), 1, 0,
                                                   &budget, false);
        }
        item->Release();
        if (result == ZAR_OK) CheckImportedClip(path, &importer);
        DeleteFileA("P:\\KIV\\Media\\Clips\\imported.kiv");
        return result;
    }
};

// Who comes first, and the second user that comes some fields later.
enum class ImportOrder { TakeThenImport, ImportThenTake, CaptureThenImport, ImportThenCapture };

const char* Name(ImportOrder o)
{
    static const char* const names[] = {"a take, then an import", "an import, then a take",
                                        "a capture, then an import", "an import, then a capture"};
    return names[int(o)];
}

}  // namespace

// A frame imported through the board's codec holds the record channel as a
// capture does. The model: an import that comes during a take ends the
// take where it takes the channel (the take whole, or told short by exactly
// what it missed) and imports its frame; a take or capture that comes
// during an import waits for it; both imports and captures answer 0 with
// their own pictures. No field of the one is ever the other's.
TEST_F(ChannelUsers, ABoardImportTakesTheChannelInTurnWithATakeAndACapture)
{
    sim::FieldClock& clock = built_.boards[0]->Clock();
    for (ImportOrder order : {ImportOrder::TakeThenImport, ImportOrder::ImportThenTake,
                              ImportOrder::CaptureThenImport, ImportOrder::ImportThenCapture})
        for (uint32_t after : {0u, 3u}) {
            SCOPED_TRACE(std::string(Name(order)) + " " + std::to_string(after) + " fields later");
            const bool takes = order == ImportOrder::TakeThenImport || order == ImportOrder::ImportThenTake;
            const bool importFirst = order == ImportOrder::ImportThenTake || order == ImportOrder::ImportThenCapture;
            Outcome take;
            int32_t imported = 1, captured = 1;
            {
                Beside first([&] {
                    if (importFirst) return Imports();
                    if (takes) take = OrdinaryTake();
                    else return OtherCaptures();
                    return int32_t(0);
                });
                // The second comes once the first holds the channel.
                const uint32_t held = importFirst || !takes ? ZAR_RECORD_HOLDER_CAPTURE : ZAR_RECORD_HOLDER_TAKE;
                while (first.Running() && Ask(connection_.get(), ZAR_RECORD_OWNER_QUERY).Holder != held) Sleep(1);
                WaitFields(clock.FieldCount(), after);
                if (importFirst) {
                    if (takes) take = OrdinaryTake();
                    else captured = OtherCaptures();
                    imported = first.Join();
                } else {
                    imported = Imports();
                    const int32_t answer = first.Join();
                    if (!takes) captured = answer;
                }
            }
            EXPECT_EQ(imported, ZAR_OK) << "the import";
            if (takes) CheckTake(take, !importFirst);
            else EXPECT_EQ(captured, ZAR_OK) << "the capture";
            if (HasFatalFailure()) return;
            ExpectOrdinaryUsesWhole("the import and its neighbour");
            if (HasFatalFailure()) return;
        }
}

namespace {

// What a user that lost the channel still sends, as its thread's last look
// at the owner came just before the newcomer took it.
enum class Late { Record, Render, Stop, NextEntry, Release };

const char* Name(Late l)
{
    static const char* const names[] = {"a record command", "a render command", "a stop", "a descriptor's fetch",
                                        "a field's release"};
    return names[int(l)];
}

struct LateCase {
    Holder loser;      // B's, overtaken
    Newcomer newcomer;  // A's: a take or a capture
    Late late;
};

class ChannelUsersLate : public ChannelUsers {
protected:
    // B's late request; true when the driver took it.
    bool SendLate(Late l)
    {
        InProcess in(other_);
        HANDLE board = otherConnection_->m_hBoard;
        DWORD bytes = 0;
        switch (l) {
        case Late::Record:
        case Late::Render: {
            ZAR_JPEG_COMMAND c = l == Late::Record ? RecordCommand() : RenderCommand(true);
            return SendDeviceRequest(board, IOCTL_ZAR_JPEG_COMMAND, &c, sizeof c, &c, sizeof c, &bytes, nullptr) != 0;
        }
        case Late::Stop: {
            uint32_t word = 0;
            return SendDeviceRequest(board, IOCTL_ZAR_JPEG_PLAYLIST_STOP, &word, sizeof word, &word, sizeof word,
                                     &bytes, nullptr) != 0;
        }
        case Late::NextEntry: {
            ZAR_CHANNEL_CONTEXT context(otherConnection_.get(), 10);
            ZAR_JPEG_FIELD_DESCRIPTOR d{};
            return context.GetNextEntry(&d);
        }
        case Late::Release: {
            ZAR_JPEG_RELEASE_FIELD release{0, 8};
            return SendDeviceRequest(board, IOCTL_ZAR_JPEG_RELEASE_SDRAM_FIELD, &release, sizeof release, nullptr, 0,
                                     &bytes, nullptr) != 0;
        }
        }
        return false;
    }
    struct Ring {
        int32_t state;
        uint32_t written, read;
    };
    Ring RingNow()
    {
        ZAR_CHANNEL_CONTEXT context(connection_.get(), 10);
        Ring r{ZAR_VIDEO_ERROR, 0, 0};
        if (!context.QueryStatus()) return r;
        uint32_t state = 0;
        context.StateWord(&state);
        r.state = int32_t(state);
        r.written = context.StatusWord(1016);
        r.read = context.StatusWord(1020);
        return r;
    }

    void RunLate(const LateCase& c)
    {
        SCOPED_TRACE(std::string(Name(c.loser)) + " of B's process loses the channel to " + Name(c.newcomer) +
                     " of A's, then sends " + Name(c.late));
        NewB();
        sim::FieldClock& clock = built_.boards[0]->Clock();
        const uint32_t first = Take(c.loser);
        WaitFields(clock.FieldCount(), 4);
        CBoardConnection* a = connection_.get();
        const ZAR_RECORD_OWNER_REQUEST r = c.newcomer == Newcomer::Take
                                               ? Ask(a, ZAR_RECORD_OWNER_START_TAKE)
                                               : Ask(a, ZAR_RECORD_OWNER_CLAIM, ZAR_RECORD_HOLDER_CAPTURE);
        ASSERT_EQ(r.Done, 1u) << "A's newcomer takes the channel";
        Jpeg(a, RecordCommand());
        WaitFields(clock.FieldCount(), 6);
        const Ring before = RingNow();
        ASSERT_EQ(before.state, ZAR_VIDEO_RECORD) << "A's channel records";
        ASSERT_GT(before.written, 0u) << "A's channel published no field";

        // The model: the channel is A's; what B sends over it is refused,
        // and A's recording goes on untouched: still recording, its ring
        // neither emptied nor read by B.
        EXPECT_FALSE(SendLate(c.late)) << "the driver took B's late request";
        WaitFields(clock.FieldCount(), 3);
        const Ring after = RingNow();
        EXPECT_EQ(after.state, ZAR_VIDEO_RECORD) << "A's channel after B's late request";
        EXPECT_GT(after.written, before.written) << "A's ring was emptied or stopped";
        EXPECT_EQ(after.read, before.read) << "B took a descriptor of A's ring";
        const ZAR_RECORD_OWNER_REQUEST held = Ask(a, ZAR_RECORD_OWNER_QUERY);
        EXPECT_EQ(held.Word, r.Word) << "the owner word moved";

        // A gives the channel back; B's own end changes nothing.
        StopCodec(a);
        if (c.newcomer == Newcomer::Take) {
            ZAR_RECORD_OWNER_REQUEST end{};
            end.Operation = ZAR_RECORD_OWNER_SET_KEPT;
            end.Expected = r.Word;
            EXPECT_TRUE(AskRecordOwner(a, &end));
            EXPECT_EQ(end.Done, 1u);
        } else {
            EXPECT_EQ(Ask(a, ZAR_RECORD_OWNER_RELEASE, 0, r.Word).Done, 1u);
        }
        const uint32_t op = c.loser == Holder::Take ? ZAR_RECORD_OWNER_SET_KEPT : ZAR_RECORD_OWNER_RELEASE;
        EXPECT_EQ(Ask(otherConnection_.get(), op, 0, first, other_).Done, 0u) << "B's end wrote over the channel";
        WaitFields(clock.FieldCount(), 4);
        ExpectOrdinaryUsesWhole("the late request");
    }
};

}  // namespace

// Every loser kind against every newcomer it can lose to, and every request
// a user that lost the channel may still send in the moment after its last
// look at the owner.
TEST_F(ChannelUsersLate, ARequestOfAUserThatLostTheChannelIsRefusedAndTheNewHolderGoesOnWhole)
{
    const LateCase cases[] = {
        {Holder::Take, Newcomer::Take, Late::Record},          {Holder::Take, Newcomer::Take, Late::NextEntry},
        {Holder::Take, Newcomer::Take, Late::Release},         {Holder::Take, Newcomer::Capture, Late::Record},
        {Holder::Take, Newcomer::Capture, Late::Stop},         {Holder::Take, Newcomer::Capture, Late::NextEntry},
        {Holder::Capture, Newcomer::Take, Late::Record},       {Holder::Capture, Newcomer::Take, Late::NextEntry},
        {Holder::Render, Newcomer::Take, Late::Render},        {Holder::Render, Newcomer::Take, Late::NextEntry},
        {Holder::RenderWithoutTarget, Newcomer::Take, Late::Render},
    };
    for (const LateCase& c : cases) {
        RunLate(c);
        if (HasFatalFailure()) return;
    }
}

namespace {

// ---- Users in threes: seeded sequences against the owner's model ----
//
// The parameter space: three users in three processes (A, B, C), each a
// take, a capture, a render into a clip or a render without one, and a
// play on the recording codec (one at a time); each step one of them takes
// the channel, gives back what it holds, sends a late record command after
// it lost the channel, or (B only) its process ends; or the play is cued,
// or ends. Steps come 0-6 fields apart. A sequence is several steps; every
// sequence ends with everyone giving back and an ordinary take and capture
// judged whole.
//
// The model (from what the channel promises, not from the driver):
//   - a take always gets the channel; a capture or render gets it unless a
//     capture or render holds it; whoever held it before loses it;
//   - a play takes codec 0 from anyone: a capture or render that held the
//     channel loses it (its number moves on), a take keeps its number and
//     count (it learns of the cut from the codec); the play holds the
//     channel until the next user takes it, also once it ended (its codec
//     shows its last frame);
//   - a user that lost the channel and has not taken it since has its
//     record commands refused while another user (or the play) holds it;
//   - a user's end writes the word and gives the channel back only while
//     the word is still its own; a process's end gives back what it held.
enum class Kind { Take, Capture, Render, RenderWithoutTarget };
enum class Step { TakesChannel, GivesBack, SendsLate, ProcessEnds, PlayCued, PlayEnds };

const char* Name(Kind k)
{
    static const char* const names[] = {"a take", "a capture", "a render into a clip", "a render without a target"};
    return names[int(k)];
}

uint32_t HolderOf(Kind k)
{
    switch (k) {
    case Kind::Take: return ZAR_RECORD_HOLDER_TAKE;
    case Kind::Capture: return ZAR_RECORD_HOLDER_CAPTURE;
    case Kind::Render: return ZAR_RECORD_HOLDER_RENDER;
    case Kind::RenderWithoutTarget: return ZAR_RECORD_HOLDER_RENDER_NO_TARGET;
    }
    return ZAR_RECORD_HOLDER_NOBODY;
}

constexpr int kNobody = -1, kThePlay = 3;

struct ThreeModel {
    int holder = kNobody;  // the user that holds (0-2), the play, or nobody
    Kind kind = Kind::Take;
    int wordOwner = kNobody;  // whose number the owner word carries
    bool lost[3] = {};
    bool playing = false;
    bool Lending() const { return holder >= 0 && holder < kThePlay && kind != Kind::Take; }
};

class ChannelUsersInThrees : public ChannelUsers {
protected:
    void SetUp() override
    {
        ChannelUsers::SetUp();
        if (HasFatalFailure()) return;
        third_ = PsCreateUserProcess("third.exe");
        InProcess in(third_);
        thirdConnection_ = std::make_unique<CBoardConnection>(0);
        thirdConnection_->m_pShared = &shared_;
    }
    void TearDown() override
    {
        EndOtherPlay();
        if (third_) {
            InProcess in(third_);
            thirdConnection_.reset();
        }
        ChannelUsers::TearDown();
    }
    CBoardConnection* User(int u)
    {
        return u == 0 ? connection_.get() : u == 1 ? otherConnection_.get() : thirdConnection_.get();
    }
    PEPROCESS Process(int u) { return u == 0 ? nullptr : u == 1 ? other_ : third_; }
    ZAR_JPEG_COMMAND CommandOf(Kind k)
    {
        return k == Kind::Take || k == Kind::Capture ? RecordCommand() : RenderCommand(k == Kind::Render);
    }
    bool Send(int u, ZAR_JPEG_COMMAND c)
    {
        std::unique_ptr<InProcess> in;
        if (Process(u)) in = std::make_unique<InProcess>(Process(u));
        DWORD bytes = 0;
        return SendDeviceRequest(User(u)->m_hBoard, IOCTL_ZAR_JPEG_COMMAND, &c, sizeof c, &c, sizeof c, &bytes,
                                 nullptr) != 0;
    }

    // One step, checked against the model; the model moves on.
    void Do(ThreeModel& m, int u, Step step, Kind kind, std::string& story)
    {
        const char* who[] = {"A", "B", "C"};
        switch (step) {
        case Step::TakesChannel: {
            story += std::string(who[u]) + " comes as " + Name(kind) + "; ";
            const bool gets = kind == Kind::Take || !m.Lending();
            const ZAR_RECORD_OWNER_REQUEST r =
                kind == Kind::Take ? Ask(User(u), ZAR_RECORD_OWNER_START_TAKE, 0, 0, Process(u))
                                   : Ask(User(u), ZAR_RECORD_OWNER_CLAIM, HolderOf(kind), 0, Process(u));
            EXPECT_EQ(r.Done != 0, gets) << "whether " << who[u] << " got the channel";
            if (!r.Done) return;
            EXPECT_TRUE(Send(u, CommandOf(kind))) << who[u] << "'s command over the channel it holds";
            if (m.holder >= 0 && m.holder < kThePlay && m.holder != u) m.lost[m.holder] = true;
            m.lost[u] = false;
            m.holder = u;
            m.kind = kind;
            m.wordOwner = u;
            words_[u] = r.Word;
            kinds_[u] = kind;
            return;
        }
        case Step::GivesBack: {
            story += std::string(who[u]) + " gives back; ";
            if (m.holder == u) StopCodec(User(u), Process(u));
            if (words_[u] == 0) return;
            const bool owns = m.wordOwner == u;
            ZAR_RECORD_OWNER_REQUEST r{};
            r.Operation = kinds_[u] == Kind::Take ? ZAR_RECORD_OWNER_SET_KEPT : ZAR_RECORD_OWNER_RELEASE;
            r.Expected = words_[u];
            {
                std::unique_ptr<InProcess> in;
                if (Process(u)) in = std::make_unique<InProcess>(Process(u));
                EXPECT_TRUE(AskRecordOwner(User(u), &r));
            }
            EXPECT_EQ(r.Done != 0, owns) << who[u] << "'s end wrote the word";
            words_[u] = 0;
            if (owns) m.wordOwner = kNobody;
            if (m.holder == u) m.holder = kNobody;
            return;
        }
        case Step::SendsLate: {
            story += std::string(who[u]) + " sends a late command; ";
            const bool refused = m.lost[u] && m.holder != kNobody && m.holder != u;
            if (!refused) return;  // only a user the channel was taken from
            EXPECT_FALSE(Send(u, CommandOf(kinds_[u]))) << who[u] << "'s late command was taken";
            return;
        }
        case Step::ProcessEnds:
            story += "B's process ends; ";
            EndsB();
            if (m.holder == 1) m.holder = kNobody;
            if (m.wordOwner == 1) m.wordOwner = kNobody;
            m.lost[1] = false;
            words_[1] = 0;
            NewB();
            return;
        case Step::PlayCued: {
            if (m.playing) return;
            story += "a play is cued on codec 0; ";
            const int32_t cued = OtherCues(0);
            EXPECT_TRUE(cued == ZAR_OK || cued == ZAR_E_RECORDING_TAKEN) << "the play's cue: " << cued;
            if (m.Lending()) {
                m.lost[m.holder] = true;
                m.wordOwner = kNobody;
            }
            m.holder = kThePlay;
            m.playing = true;
            return;
        }
        case Step::PlayEnds:
            if (!m.playing) return;
            story += "the play ends; ";
            EndOtherPlay();
            m.playing = false;
            return;
        }
    }

    void Check(const ThreeModel& m)
    {
        const ZAR_RECORD_OWNER_REQUEST now = Ask(connection_.get(), ZAR_RECORD_OWNER_QUERY);
        const uint32_t expected = m.holder == kNobody   ? uint32_t(ZAR_RECORD_HOLDER_NOBODY)
                                  : m.holder == kThePlay ? uint32_t(ZAR_RECORD_HOLDER_PLAY)
                                                         : HolderOf(m.kind);
        EXPECT_EQ(now.Holder, expected) << "who holds the channel";
        if (m.wordOwner >= 0) {
            EXPECT_EQ(now.Word, words_[m.wordOwner]) << "the word of the user whose number it carries";
        } else {
            EXPECT_EQ(now.Word & (ZAR_RECORD_KEPT_RUNNING | ZAR_RECORD_KEPT_LENT), 0u)
                << "a word nobody's number runs: " << std::hex << now.Word;
        }
    }

    // Everyone gives back, then the ordinary users.
    void Finish(ThreeModel& m, std::string& story)
    {
        Do(m, 0, Step::PlayEnds, Kind::Take, story);
        for (int u = 0; u < 3; ++u) Do(m, u, Step::GivesBack, Kind::Take, story);
        WaitFields(built_.boards[0]->Clock().FieldCount(), 4);
        Check(m);
        ExpectOrdinaryUsesWhole("the three users");
    }

    // 'gaps': the fields each step waits after the one before (3 each when
    // not given).
    void RunSequence(const std::vector<std::tuple<int, Step, Kind>>& steps, const std::vector<uint32_t>& gaps = {})
    {
        NewB();
        ThreeModel m;
        std::string story;
        sim::FieldClock& clock = built_.boards[0]->Clock();
        for (size_t i = 0; i < steps.size(); ++i) {
            const auto& [u, step, kind] = steps[i];
            const uint32_t gap = i < gaps.size() ? gaps[i] : 3;
            if (i > 0 && gap != 3) story += std::to_string(gap) + " fields on, ";
            WaitFields(clock.FieldCount(), gap);
            SCOPED_TRACE(story);
            Do(m, u, step, kind, story);
            SCOPED_TRACE("after " + story);
            Check(m);
            if (HasFatalFailure()) return;
        }
        SCOPED_TRACE(story);
        Finish(m, story);
    }

    PEPROCESS third_ = nullptr;
    std::unique_ptr<CBoardConnection> thirdConnection_;
    uint32_t words_[3] = {};
    Kind kinds_[3] = {};
};

}  // namespace

// Every holder, newcomer and third user of the kinds that hold the channel
// (a take, a capture, a render) in three processes: the third comes while
// the newcomer holds (or waits), then the first, having lost, sends its
// command late. One machine for all: each triple ends with the board given
// back and the ordinary users whole.
TEST_F(ChannelUsersInThrees, EveryHolderNewcomerAndThirdUserEndAsTheModelSays)
{
    const Kind kinds[] = {Kind::Take, Kind::Capture, Kind::Render};
    for (Kind first : kinds)
        for (Kind second : kinds)
            for (Kind third : kinds) {
                RunSequence({{1, Step::TakesChannel, first},
                             {0, Step::TakesChannel, second},
                             {2, Step::TakesChannel, third},
                             {1, Step::SendsLate, first},
                             {0, Step::SendsLate, second}});
                if (HasFatalFailure()) return;
            }
}

// A play on codec 0 among the users, at the points where it meets each
// kind: over a take whose process then ends, over a capture or render that
// then sends its command late, before a take that ends after it.
TEST_F(ChannelUsersInThrees, APlayOnTheRecordingCodecAmongThemEndsAsTheModelSays)
{
    using S = std::tuple<int, Step, Kind>;
    const std::vector<std::vector<S>> sequences = {
        {{1, Step::TakesChannel, Kind::Take}, {0, Step::PlayCued, Kind::Take}, {1, Step::ProcessEnds, Kind::Take}},
        {{1, Step::TakesChannel, Kind::Capture}, {0, Step::PlayCued, Kind::Take}, {1, Step::SendsLate, Kind::Take},
         {2, Step::TakesChannel, Kind::Capture}, {1, Step::SendsLate, Kind::Take}},
        {{1, Step::TakesChannel, Kind::Render}, {0, Step::PlayCued, Kind::Take}, {0, Step::PlayEnds, Kind::Take},
         {0, Step::TakesChannel, Kind::Capture}, {1, Step::SendsLate, Kind::Take}},
        {{0, Step::PlayCued, Kind::Take}, {1, Step::TakesChannel, Kind::Take}, {0, Step::PlayEnds, Kind::Take},
         {2, Step::TakesChannel, Kind::RenderWithoutTarget}, {1, Step::GivesBack, Kind::Take}},
    };
    for (const auto& steps : sequences) {
        RunSequence(steps);
        if (HasFatalFailure()) return;
    }
}

// Longer sequences drawn at random, their steps 0-6 fields apart: any of
// the three users takes the channel as any kind, gives it back, sends a
// late command, or B's process ends; a play on codec 0 is cued or ends.
// The seed is printed on failure (ZAR_SWEEP_SEED sets it).
TEST_F(ChannelUsersInThrees, ARandomSweepOfLongerSequencesEndsAsTheModelSays)
{
    const char* given = std::getenv("ZAR_SWEEP_SEED");
    const uint32_t seed = given ? uint32_t(std::strtoul(given, nullptr, 0)) : 127127u;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int sequence = 0; sequence < 4; ++sequence) {
        std::vector<std::tuple<int, Step, Kind>> steps;
        std::vector<uint32_t> gaps;  // fields between steps, 0-6
        for (int k = 0; k < 7; ++k) {
            const int u = int(random() % 3);
            const uint32_t pick = random() % 12;
            const Step step = pick < 5    ? Step::TakesChannel
                              : pick < 7  ? Step::GivesBack
                              : pick < 9  ? Step::SendsLate
                              : pick < 10 ? Step::ProcessEnds
                              : pick < 11 ? Step::PlayCued
                                          : Step::PlayEnds;
            steps.emplace_back(u, step, Kind(random() % 4));
            gaps.push_back(random() % 7);
        }
        RunSequence(steps, gaps);
        if (HasFatalFailure()) return;
    }
}

// Recordings whose fields nobody gives back: B's process records and ends
// before it took them, again and again (as a take overtaken by another
// leaves its last fields). What the banks held is gone with the next
// recording's start; the board still has its whole room for an ordinary
// take and capture after, which every field of keeps.
// A take whose board abort event is closed under it (a connection torn
// down around its running take) cannot wait for its fields any more: it
// ends, told failed, within its bound of the machine's time, and the
// board's next ordinary users are whole.
TEST_F(ChannelUsers, ATakeWhoseAbortEventIsClosedEndsFailedInsteadOfPollingForGood)
{
    sim::FieldClock& clock = built_.boards[0]->Clock();
    auto* item = new CClipItem(connection_.get());
    ASSERT_EQ(item->CreateFill(kClip, kFieldSectorsRoom, 40, 1, 0), 0);
    ZAR_RECORD_REQUEST request{};
    request.target = item;
    request.out = 60;
    request.upperSize = 60;
    ASSERT_EQ(StartVideoRecord(connection_.get(), request), 0);
    HANDLE thread = connection_->m_videoRecordThread;
    WaitFields(clock.FieldCount(), 6);
    ASSERT_TRUE(CloseHandle(std::exchange(connection_->m_hAbortEvent, nullptr)));
    EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0) << "the take goes on polling without its event";
    connection_->m_hAbortEvent = CreateBoardAbortEvent(0);
    EXPECT_EQ(StopRecord(connection_.get()), ZAR_E_DRIVER) << "a take that lost its event is told failed";
    item->Release();
    DeleteFileA("P:\\KIV\\Media\\Clips\\recorded.kiv");
    ZAR_EXCEPTION_PACKET packet{};
    while (app_->ExGetExceptionPacket(&packet) == ZAR_OK) {
    }
    WaitFields(clock.FieldCount(), 4);
    ExpectOrdinaryUsesWhole("a take that lost its abort event");
}

// A take that waits for the channel lent to B (a capture or render of
// another process), while a third user C (another process's capture or
// render) claims the channel at a field around B's return and the take's
// start. The take's start is one step of the owner's: it starts unless
// the channel is lent, else it waits again. The sound outcome:
//   - nobody overtakes a user that only waits: B's and C's numbers stay
//     their own until they give the channel back (their release is taken);
//   - C, claiming while the channel is lent to B, waits; otherwise it gets
//     the channel;
//   - the take records its input whole when C got the channel before the
//     take started (the take waited for C), and is told cut (-75, its
//     lost fields counted to its out point) only when C took the channel
//     from the take running;
//   - after it, an ordinary take is whole and a capture gives a true frame.
struct WaitCase {
    Kind b;              // what B holds the channel as
    uint32_t bReturnsAt; // fields after the take's call
    Kind c;              // C's claim
    uint32_t cComesAt;   // fields after the take's call (a claim refused is tried every field)
    uint32_t cHolds;     // fields C holds it
};

class ChannelUsersTakeWaits : public ChannelUsers {
protected:
    void SetUp() override
    {
        ChannelUsers::SetUp();
        if (HasFatalFailure()) return;
        third_ = PsCreateUserProcess("third.exe");
        InProcess in(third_);
        thirdConnection_ = std::make_unique<CBoardConnection>(0);
        thirdConnection_->m_pShared = &shared_;
    }
    void TearDown() override
    {
        if (third_) {
            InProcess in(third_);
            thirdConnection_.reset();
        }
        ChannelUsers::TearDown();
    }

    void Run(const WaitCase& w)
    {
        SCOPED_TRACE(std::string("B holds as ") + Name(w.b) + " until field " + std::to_string(w.bReturnsAt) +
                     ", C claims as " + Name(w.c) + " at field " + std::to_string(w.cComesAt) + " for " +
                     std::to_string(w.cHolds));
        sim::FieldClock& clock = built_.boards[0]->Clock();
        NewB();
        CBoardConnection* b = otherConnection_.get();
        CBoardConnection* c = thirdConnection_.get();
        const ZAR_RECORD_OWNER_REQUEST bClaim = Ask(b, ZAR_RECORD_OWNER_CLAIM, HolderOf(w.b), 0, other_);
        ASSERT_EQ(bClaim.Done, 1u) << "B's claim of a free channel";
        const uint64_t call = clock.FieldCount();
        Outcome take;
        {
            Beside taking([&] {
                take = OrdinaryTake();
                return 0;
            });
            bool bBack = false, cClaimed = false, cBack = false;
            uint32_t cWord = 0;
            uint64_t cSince = 0;
            for (uint64_t field = 0; field < 200 && !(bBack && cBack); ++field) {
                WaitFields(call, field);
                if (!bBack && field >= w.bReturnsAt) {
                    EXPECT_EQ(Ask(b, ZAR_RECORD_OWNER_RELEASE, 0, bClaim.Word, other_).Done, 1u)
                        << "B's return at field " << field << ": B was overtaken while the take only waited";
                    bBack = true;
                }
                if (!cClaimed && field >= w.cComesAt) {
                    const ZAR_RECORD_OWNER_REQUEST r = Ask(c, ZAR_RECORD_OWNER_CLAIM, HolderOf(w.c), 0, third_);
                    if (r.Done) {
                        cClaimed = true;
                        cWord = r.Word;
                        cSince = field;
                    } else {
                        EXPECT_TRUE(!bBack) << "C refused at field " << field << " with the channel given back";
                    }
                }
                if (cClaimed && !cBack && field >= cSince + w.cHolds) {
                    EXPECT_EQ(Ask(c, ZAR_RECORD_OWNER_RELEASE, 0, cWord, third_).Done, 1u)
                        << "C's return at field " << field << ": a take overtook C, which it should have waited for";
                    cBack = true;
                }
            }
            ASSERT_TRUE(cClaimed && cBack) << "C never had the channel";
            taking.Join();
            // Who drew the channel first: every take and lending draws the
            // next number. A take that started before C's claim keeps the
            // number below C's and cannot write the word past C's; one that
            // waited for C draws the number after it.
            const uint32_t after = Ask(connection_.get(), ZAR_RECORD_OWNER_QUERY).Word & ZAR_RECORD_KEPT_TAKE;
            const uint32_t cNumber = cWord & ZAR_RECORD_KEPT_TAKE;
            const bool cutByC = after == cNumber;
            const bool waitedForC = after == ((cNumber + (1u << ZAR_RECORD_KEPT_TAKE_SHIFT)) & ZAR_RECORD_KEPT_TAKE);
            EXPECT_TRUE(cutByC || waitedForC) << std::hex << "the take's number " << after << " beside C's " << cNumber;
            for (const std::string& broken : take.broken) ADD_FAILURE() << "the take's field not whole: " << broken;
            if (cutByC) {
                // C took the channel from the take running: cut, and told so.
                EXPECT_EQ(take.stop, int32_t(ZAR_E_FIELDS_LOST)) << "a take C cut";
                EXPECT_EQ(take.kept + take.end.fieldsLost, kOrdinaryOut) << "a cut take's lost count";
            } else {
                // The take waited for B and C and then recorded its input.
                EXPECT_EQ(take.stop, 0) << "a take that only waited is cut";
                EXPECT_EQ(take.kept, kOrdinaryOut) << "a take that only waited";
                EXPECT_EQ(take.end.fieldsLost, 0u);
            }
        }
        WaitFields(clock.FieldCount(), 4);
        ExpectOrdinaryUsesWhole("the take that waited");
    }

    PEPROCESS third_ = nullptr;
    std::unique_ptr<CBoardConnection> thirdConnection_;
};

TEST_F(ChannelUsersTakeWaits, AClaimBetweenTheTakesWaitAndItsStartIsWaitedForNotOvertaken)
{
    // The owner's one step, alone: refused while lent, B's number intact;
    // taken once B gave the channel back.
    {
        NewB();
        CBoardConnection* b = otherConnection_.get();
        for (Kind k : {Kind::Capture, Kind::Render, Kind::RenderWithoutTarget}) {
            SCOPED_TRACE(Name(k));
            const ZAR_RECORD_OWNER_REQUEST claim = Ask(b, ZAR_RECORD_OWNER_CLAIM, HolderOf(k), 0, other_);
            ASSERT_EQ(claim.Done, 1u);
            const ZAR_RECORD_OWNER_REQUEST refused = Ask(connection_.get(), ZAR_RECORD_OWNER_START_TAKE_UNLESS_LENT);
            EXPECT_EQ(refused.Done, 0u) << "a take started over a lent channel";
            EXPECT_EQ(refused.Word, claim.Word) << std::hex << "the lender's word changed";
            EXPECT_EQ(refused.Holder, HolderOf(k));
            EXPECT_EQ(Ask(b, ZAR_RECORD_OWNER_RELEASE, 0, claim.Word, other_).Done, 1u) << "the lender's return";
            const ZAR_RECORD_OWNER_REQUEST started = Ask(connection_.get(), ZAR_RECORD_OWNER_START_TAKE_UNLESS_LENT);
            EXPECT_EQ(started.Done, 1u) << "a take on a channel given back";
            EXPECT_EQ(started.Holder, uint32_t(ZAR_RECORD_HOLDER_TAKE));
            Ask(connection_.get(), ZAR_RECORD_OWNER_SET_KEPT, 0, started.Word);  // the take ends, kept nothing
        }
    }
    // The sweep, for B and C in every lending kind: B gives the channel back
    // at field 2; C claims it at that field (before the waiting take can
    // start: the take waits for C), one field later (a take started by then
    // is cut by C) and well into the take.
    for (Kind bKind : {Kind::Capture, Kind::Render, Kind::RenderWithoutTarget})
        for (Kind cKind : {Kind::Capture, Kind::Render, Kind::RenderWithoutTarget})
            for (uint32_t cComesAt : {2u, 3u, 8u}) {
                Run({bKind, 2, cKind, cComesAt, 3});
                if (HasFatalFailure()) return;
            }
}

TEST_F(ChannelUsersInThrees, RecordingsWhoseFieldsNobodyGivesBackLeaveTheBoardItsRoom)
{
    sim::FieldClock& clock = built_.boards[0]->Clock();
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        NewB();
        Take(Holder::Take);
        WaitFields(clock.FieldCount(), 24);
        EndsB();
    }
    WaitFields(clock.FieldCount(), 4);
    ExpectOrdinaryUsesWhole("recordings nobody took the fields of");
}

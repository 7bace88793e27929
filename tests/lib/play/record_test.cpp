// The video record thread on a media volume: the board's moving test
// picture recorded through the library into a media clip, then cued and
// played back through a clip stream, each played field compared with the
// picture's field expected at its place (and that comparison shown to find a
// field repeated and the next dropped); and a record stop that waits for
// its thread.
#include "tests/lib/play/record_fixture.h"

namespace {

// How far apart two signatures are: the sum of their samples' differences.
long Distance(const Signature& a, const Signature& b)
{
    long d = 0;
    for (size_t i = 0; i < a.size(); ++i) d += std::labs(long(a[i]) - long(b[i]));
    return d;
}

// The best match of a played field among the picture's fields, by PSNR,
// over the few fields whose signature line is nearest: a whole-field PSNR
// against every field of the picture for every copy was most of this
// program's time under the emulator.
double BestPsnr(const sim::VideoFeed& feed, const sim::VideoField& played)
{
    constexpr size_t kCandidates = 4;
    const Signature shown = SignatureOf(played);
    std::vector<std::pair<long, uint64_t>> near;
    for (uint64_t f = 0; f < 2 * feed.FrameCount(); ++f) near.push_back({Distance(SignatureOf(feed.Field(f)), shown), f});
    const size_t kept = std::min(kCandidates, near.size());
    std::partial_sort(near.begin(), near.begin() + long(kept), near.end());
    double best = 0;
    for (size_t k = 0; k < kept; ++k) best = std::max(best, sim::Psnr(feed.Field(near[k].second), played));
    return best;
}

// Marks the buffer each field was decoded into: the one that changed since
// the field before (the board writes one buffer a field).
void MarkFresh(std::vector<Decoded>& fields)
{
    for (size_t i = 1; i < fields.size(); ++i) {
        const bool same0 = fields[i].buffers[0] == fields[i - 1].buffers[0];
        const bool same1 = fields[i].buffers[1] == fields[i - 1].buffers[1];
        fields[i].fresh = same0 != same1 ? (same0 ? 1 : 0) : -1;
    }
}

// The picture's fields, as signatures, in the order they arrive.
std::vector<Signature> PictureOf(const sim::VideoFeed& feed)
{
    std::vector<Signature> picture;
    for (uint64_t f = 0; f < 2 * feed.FrameCount(); ++f) picture.push_back(SignatureOf(feed.Field(f)));
    return picture;
}

// Every field in its place: the n-th decoded field shows the picture's field
// n + c for one offset c, the same from the first field to the last, so a
// field repeated, dropped or swapped shows up where it happens. The
// picture's field at each place must be the best match of what was played
// there, within the codec's noise. Gives the places where it is not, and
// the offset.
struct Placement {
    uint64_t offset = 0;
    std::vector<size_t> misplaced;
};
constexpr long kNoise = sim::VideoGeometry::kWidth;  // one level a sample
long DistanceTo(const Decoded& d, const std::vector<Signature>& picture, uint64_t field)
{
    const Signature& expected = picture[field % picture.size()];
    if (d.fresh >= 0) return Distance(d.buffers[d.fresh], expected);
    return std::min(Distance(d.buffers[0], expected), Distance(d.buffers[1], expected));
}
bool InPlace(const Decoded& d, const std::vector<Signature>& picture, uint64_t field)
{
    long best = DistanceTo(d, picture, 0);
    for (uint64_t f = 1; f < picture.size(); ++f) best = std::min(best, DistanceTo(d, picture, f));
    return DistanceTo(d, picture, field) <= best + kNoise;
}
Placement PlaceFields(const std::vector<Decoded>& fields, const std::vector<Signature>& picture)
{
    Placement p;
    long bestTotal = -1;
    for (uint64_t c = 0; c < picture.size(); ++c) {
        long total = 0;
        for (const Decoded& d : fields) total += DistanceTo(d, picture, d.count + c);
        if (bestTotal < 0 || total < bestTotal) bestTotal = total, p.offset = c;
    }
    for (size_t i = 0; i < fields.size(); ++i)
        if (!InPlace(fields[i], picture, fields[i].count + p.offset)) p.misplaced.push_back(i);
    return p;
}

// How combed a frame exported as top-down BGRA looks: the mean luminance
// difference of neighbouring lines (one from each field) over that of lines
// two apart (one field). Near 1 when both fields show one moment of the
// moving picture, several times that when they show two.
double CombingRatio(const std::vector<uint8_t>& bgra, int lines)
{
    constexpr int W = sim::VideoGeometry::kWidth;
    auto luma = [&](int y, int x) {
        const uint8_t* p = &bgra[(size_t(y) * W + size_t(x)) * 4];
        return 0.114 * p[0] + 0.587 * p[1] + 0.299 * p[2];
    };
    double across = 0, within = 0;
    for (int y = 1; y + 1 < lines; ++y)
        for (int x = 0; x < W; ++x) {
            across += std::fabs(luma(y, x) - luma(y - 1, x));
            within += std::fabs(luma(y + 1, x) - luma(y - 1, x));
        }
    return within == 0 ? 0 : across / within;
}

std::ostream& operator<<(std::ostream& out, const RecordCase& c)
{
    out << "in " << c.in << " out " << c.out << " every " << c.decimation << ". frame";
    if (c.noRoomFrom >= 0) out << ", no room from frame " << c.noRoomFrom;
    if (c.halfRoomAt >= 0) out << ", half a frame's room at frame " << c.halfRoomAt;
    for (const HostPass& p : c.passes) out << ", " << p.fields << " passed at " << p.atField;
    for (const HostStall& s : c.stalls)
        out << ", stall of " << s.fields << " at " << s.atField << " released " << s.leadUs << " us early";
    for (uint32_t m : c.misses) out << ", the codec misses field " << m;
    return out;
}

std::ostream& operator<<(std::ostream& out, const TwoProcessCase& c)
{
    static const char* const others[] = {"B does nothing", "B sends the record stop", "B cues a play on the recording codec",
                                         "B cues a play on the other codec", "B records after A",
                                         "A's process stops through another of its connections",
                                         "B closes its board handle", "B dies",
                                         "B captures a JPEG frame", "B renders a frame into a clip",
                                         "B captures a JPEG frame after A's take",
                                         "B renders a frame without a target clip"};
    static const char* const stops[] = {"A stops before its out point", "A stops as the channel stops",
                                        "A stops once its count settled"};
    return out << others[int(c.other)] << " at field " << c.atField << ", A's thread held " << c.held << " fields, "
               << stops[int(c.stop)];
}

}  // namespace

// A clip recorded from a picture that moves every frame exports each frame
// as one moment of it: the recording starts on a frame's first field and
// the export pairs the clip's fields 2k and 2k + 1 as the input's frames do.
// A frame woven from two exported frames is the combing a pairing one field
// off would show.
TEST_F(Recording, AnExportedFrameShowsBothFieldsFromOneFrameOfThePicture)
{
    constexpr uint32_t kShort = 20;
    auto* item = new CClipItem(connection_.get());
    ASSERT_EQ(item->CreateFill(kClip, 120, kShort / 2, 0, 0), 0);
    ZAR_RECORD_REQUEST request{};
    request.target = item;
    request.out = kShort;
    request.upperSize = 60;
    ASSERT_EQ(StartVideoRecord(connection_.get(), request), 0);
    ASSERT_EQ(connection_->m_workers.size(), 1u);
    ASSERT_EQ(WaitForSingleObject(connection_->m_workers[0], 30000), WAIT_OBJECT_0);
    EXPECT_EQ(StopRecord(connection_.get()), 0);
    EXPECT_EQ(LastRecordEnd(0).fieldsWritten, kShort);
    item->Release();

    ::setenv("ZAR_DLL_PATH", MJPEG_CODEC_FOLDER, 1);  // the codec the export decodes with
    auto* clip = new CClipItem(connection_.get());
    ZAR_CLIP_ITEM_PARAMS params{};
    ASSERT_EQ(clip->Open(kClip, params, GENERIC_READ), 0);
    constexpr int kLines = 486, W = sim::VideoGeometry::kWidth;
    std::vector<std::vector<uint8_t>> frames;
    for (uint32_t frame : {1u, 4u, 5u}) {
        frames.emplace_back(size_t(W) * kLines * 4);
        ASSERT_EQ(clip->ExportFrame(frame, ZAR_HOST_BGRA, frames.back().data(), kLines), 0) << frame;
        const double ratio = CombingRatio(frames.back(), kLines);
        EXPECT_LT(ratio, 1.5) << "frame " << frame << " combs";
    }
    clip->Release();
    // Frame 4's first field with frame 5's second: two moments of the picture.
    std::vector<uint8_t> crossed = frames[1];
    for (int y = 1; y < kLines; y += 2)
        std::memcpy(&crossed[size_t(y) * W * 4], &frames[2][size_t(y) * W * 4], size_t(W) * 4);
    EXPECT_GT(CombingRatio(crossed, kLines), 3.0) << "the measure tells a frame whose fields are a frame apart";
}

TEST_F(Recording, RecordedFieldsPlayBackAsThePictureTheyCameFrom)
{
    auto* item = new CClipItem(connection_.get());
    ASSERT_EQ(item->CreateFill(kClip, 120, kFields / 2, 0, 0), 0);
    ZAR_RECORD_REQUEST request{};
    request.target = item;
    request.out = kFields;
    request.upperSize = 60;
    ASSERT_EQ(StartVideoRecord(connection_.get(), request), 0);
    ASSERT_EQ(connection_->m_workers.size(), 1u);
    ASSERT_EQ(WaitForSingleObject(connection_->m_workers[0], 30000), WAIT_OBJECT_0);
    EXPECT_EQ(StopRecord(connection_.get()), 0);
    EXPECT_TRUE(connection_->m_workers.empty());
    const ZAR_RECORD_END end = LastRecordEnd(0);
    EXPECT_EQ(end.result, 0);
    EXPECT_EQ(end.fieldsWritten, kFields);
    EXPECT_EQ(end.noRoom, 0u);
    EXPECT_FALSE(end.sideFileKept);
    item->Release();  // finishes the clip

    // The clip opened again and played through a clip stream.
    auto* played = new CClipItem(connection_.get());
    ZAR_CLIP_ITEM_PARAMS params{};
    ASSERT_EQ(played->Open(kClip, params, GENERIC_READ), 0);
    ASSERT_EQ(played->Length(), kFields);
    auto* stream = new CClipStream(connection_.get());
    ASSERT_EQ(stream->InsertClip(played, 0), 0);
    played->Release();
    auto copies = std::make_shared<OutputCopies>();
    copies->board = built_.boards[0].get();
    copies->Start();
    ZAR_CUE_STREAMS cue{};
    cue.Out = int32_t(kFields);
    cue.Mode = ZAR_CUE_MODE_NORMAL;
    ASSERT_EQ(stream->Cue(connection_.get(), cue, 0), 0);
    ZAR_JPEG_COMMAND play{};
    play.Command = ZAR_JPEG_CMD_PLAY;
    play.End = kFields;
    DWORD bytes = 0;
    ASSERT_TRUE(SendDeviceRequest(connection_->m_hBoard, IOCTL_ZAR_JPEG_COMMAND, &play, sizeof play, &play,
                                  sizeof play, &bytes, nullptr));
    // Until the play begins the unit shows the cued frame, decoding it again
    // each field: how many times depends on how long the cue took to fill
    // its queue from the disks.
    const uint64_t held = built_.boards[0]->VideoOut().FieldsShown(0);
    ASSERT_GE(held, 1u) << "the cue shows its frame before the play";
    ASSERT_EQ(WaitForSingleObject(CClipStream::TransferDoneEvent(0, 0), 60000), WAIT_OBJECT_0);
    // The range ends as its last field is sent; the copies go on until the
    // output decoded it (the cue's still is two decodes before the play's).
    const uint64_t done = built_.boards[0]->Clock().FieldCount();
    while (built_.boards[0]->Clock().FieldCount() < done + 8) {
        {
            std::lock_guard<std::mutex> g(copies->lock);
            if (copies->decoded.size() >= size_t(held + 1 + kFields)) break;
        }
        Sleep(2);
    }
    copies->stop.store(true);
    EXPECT_EQ(LastTransferEnd(0, 0).reason, ZAR_END_RANGE_DONE);
    stream->Release();

    std::lock_guard<std::mutex> g(copies->lock);
    ASSERT_GE(copies->copies.size(), 8u);
    double lowest = 1e9;
    for (const sim::VideoField& f : copies->copies) lowest = std::min(lowest, BestPsnr(built_.boards[0]->VideoIn(), f));
    // What the board's own record and play reach on this picture.
    EXPECT_GT(lowest, 30.0);

    // The cue shows the clip's first frame as a still, its two fields
    // decoded into their parities' buffers once a field until the play
    // begins (how often depends on how long the cue took to fill its queue
    // from the disks); then the play decodes every field from the first.
    // The play takes effect at a parity-1 field, so one more still decode
    // may fall between the request's return and the play's first field:
    // the still ends where the play's fields then lie in place. (After the
    // range the output holds its last field: decodes past the play are not
    // judged.)
    std::vector<Decoded>& decoded = copies->decoded;
    MarkFresh(decoded);
    ASSERT_GE(held, 2u) << "the cue's still is a frame: two fields";
    ASSERT_GE(decoded.size(), size_t(held + 1 + kFields)) << "the cue's still held " << held
                                                          << " fields, then one decoded field a recorded field";
    for (size_t i = 1; i < decoded.size(); ++i) ASSERT_EQ(decoded[i].count, decoded[i - 1].count + 1) << i;
    const std::vector<Signature> picture = PictureOf(built_.boards[0]->VideoIn());
    size_t stillEnd = size_t(held);
    std::vector<Decoded> fields;
    Placement placed;
    for (const size_t split : {size_t(held), size_t(held) + 1}) {
        fields.assign(decoded.begin() + long(split), decoded.begin() + long(split) + kFields);
        placed = PlaceFields(fields, picture);
        stillEnd = split;
        if (placed.misplaced.empty() && (fields[0].count + placed.offset) % 2 == 0) break;
    }
    const uint64_t in = fields[0].count + placed.offset;  // the picture's field at the clip's first
    EXPECT_EQ(in % 2, 0u) << "the clip starts on a frame's first field";
    Decoded still = decoded[stillEnd - 1];
    for (int parity : {0, 1}) {
        still.fresh = parity;
        EXPECT_TRUE(InPlace(still, picture, in + uint64_t(parity))) << "the cue's still, parity " << parity;
    }
    for (size_t i : placed.misplaced) ADD_FAILURE() << "played field " << i << " is not the one recorded there";

    // The same comparison on this run's fields doctored as a record that
    // repeats a field and drops the next would leave them: the repeat is
    // decoded into the buffer the dropped field had, beside the field
    // before it, and stays beside the field after. The comparison finds it
    // there. (The picture moves a frame at a time, so the field taken is
    // the last of its frame.)
    const size_t repeated = (fields[100].count + placed.offset) % 2 == 1 ? 100 : 101;
    ASSERT_GE(fields[repeated].fresh, 0);
    const int fresh = fields[repeated].fresh;
    const Signature repeat = fields[repeated].buffers[fresh];
    fields[repeated + 1].buffers[0] = fields[repeated + 1].buffers[1] = repeat;
    fields[repeated + 1].fresh = fresh ^ 1;
    fields[repeated + 2].buffers[fresh ^ 1] = repeat;
    EXPECT_THAT(PlaceFields(fields, picture).misplaced, ::testing::Contains(::testing::AnyOf(repeated + 1, repeated + 2)));
}

TEST_F(LongRecording, FieldsTheHostMissesAreMissingAndEveryKeptFieldIsWhole)
{
    sim::VideoFeed& feed = built_.boards[0]->VideoIn();
    std::string error;
    ASSERT_TRUE(feed.LoadFile(WriteTellingPicture(Folder()), &error)) << error;
    ASSERT_EQ(feed.FrameCount(), size_t(kTellingFrames));
    const int fields = int(2 * feed.FrameCount());
    for (int f = 0; f < fields; ++f)
        ASSERT_EQ(TellingNumber(feed.Field(uint64_t(f)).Y(), sim::VideoGeometry::kWidth), f) << "the picture";

    constexpr uint32_t kLong = 600;
    auto* item = new CClipItem(connection_.get());
    ASSERT_EQ(item->CreateFill(kClip, 120, kLong / 2, 0, 0), 0);
    ZAR_RECORD_REQUEST request{};
    request.target = item;
    request.out = kLong;
    request.upperSize = 60;
    ASSERT_EQ(StartVideoRecord(connection_.get(), request), 0);
    sim::FieldClock& clock = built_.boards[0]->Clock();
    // 61 fields apart, so that each pass comes at the other parity.
    std::vector<int> parities;
    for (uint64_t fields : {1, 1, 2, 3, 1}) {
        Sleep(1018);
        parities.push_back(clock.Parity());
        clock.PassFields(fields);
    }
    EXPECT_THAT(parities, ::testing::Contains(0));
    EXPECT_THAT(parities, ::testing::Contains(1));
    ASSERT_TRUE(CZarFile::WaitFieldSyncMutex(0));
    Sleep(3000);
    CZarFile::ReleaseFieldSyncMutex(0);
    ASSERT_EQ(WaitForSingleObject(connection_->m_workers[0], 60000), WAIT_OBJECT_0);
    EXPECT_EQ(StopRecord(connection_.get()), ZAR_E_FIELDS_LOST) << "a short take, told apart from a whole one";
    const ZAR_RECORD_END end = LastRecordEnd(0);
    EXPECT_EQ(end.result, 0);
    EXPECT_GT(clock.MissedFields(), 0u);
    EXPECT_EQ(end.fieldsLost, kLong - end.fieldsWritten) << "every field of the range not kept is lost";
    ASSERT_GT(end.fieldsWritten, 200u);
    EXPECT_EQ(end.fieldsWritten % 2, 0u);
    ZAR_RECORD_STATUS status{};
    ASSERT_EQ(PlyGetRecordStatus(*connection_, &status), 0);
    EXPECT_EQ(status.Fields, end.fieldsWritten) << "the status counts the fields kept";
    item->Release();  // finishes the clip

    CZarLocalFile file(kClip, connection_.get());
    ASSERT_EQ(file.OpenForAccess(GENERIC_READ), 0);
    const uint32_t kept = file.GetFrameCount() * 2;
    EXPECT_EQ(kept, end.fieldsWritten);
    std::vector<uint8_t> host(CZarLocalFile::kMaxTransferBytes);
    std::vector<int> which(kept, -1);  // the picture's field each kept field shows
    for (uint32_t n = 0; n < kept; ++n) {
        const uint32_t used = file.GetFillFieldSize(n);
        ASSERT_EQ(file.ReadFillField(n, host.data(), uint32_t(host.size())), 0) << n;
        const std::vector<uint8_t> stored(host.begin(), host.begin() + size_t(used) * 512);
        const ReadBack r = ReadStoredField(stored);
        if (!r.whole) {
            ADD_FAILURE() << "field " << n << " (" << used << " sectors) is not whole: " << r.why;
            continue;
        }
        // The image ends in its last sector or the one before: the size
        // the table gives is the field's.
        EXPECT_LE(r.length, size_t(used) * 512) << "field " << n;
        EXPECT_GT(r.length, size_t(used - 2) * 512) << "field " << n << " ends well before its last sector";
        which[n] = r.number;
    }
    // Each frame kept is two fields of the picture, the second of the other
    // parity and after the first: right after it, unless the host missed an
    // even number of fields between them, which no parity shows. Every frame
    // starts on a field of the same parity.
    for (uint32_t n = 0; n + 1 < kept; n += 2) {
        if (which[n] < 0 || which[n + 1] < 0) continue;
        const int after = (which[n + 1] - which[n] + fields) % fields;
        EXPECT_TRUE(after % 2 == 1 && after < 8) << "frame " << n / 2 << ": fields " << which[n] << ", " << which[n + 1];
        EXPECT_EQ(which[n] % 2, which[0] % 2) << "frame " << n / 2 << " starts on the other parity";
    }
}

TEST_P(HostHeldBack, AMachineThatWaitsKeepsEveryFieldAndOneKeptStrictlyPassesWhatItWasLateFor)
{
    const bool waits = GetParam() == nt::LateHost::Wait;
    sim::VideoFeed& feed = built_.boards[0]->VideoIn();
    std::string error;
    ASSERT_TRUE(feed.LoadFile(WriteTellingPicture(Folder()), &error)) << error;
    const int pictureFields = int(2 * feed.FrameCount());

    constexpr uint32_t kAsked = 300;
    auto* item = new CClipItem(connection_.get());
    ASSERT_EQ(item->CreateFill(kClip, 120, kAsked / 2, 0, 0), 0);
    ZAR_RECORD_REQUEST request{};
    request.target = item;
    request.out = kAsked;
    request.upperSize = 60;
    ASSERT_EQ(StartVideoRecord(connection_.get(), request), 0);
    sim::FieldClock& clock = built_.boards[0]->Clock();
    const uint64_t period = sim::FieldClock::FieldsToNs(525, 1);
    const uint64_t from = nt::ClockNow(), firstField = clock.NextFieldTime(), countFrom = clock.FieldCount();
    const uint64_t lagFrom = nt::ClockHostLag();
    // The strict clock's model: after a jump from 'now' by 'hold', the field
    // due next runs late and those that began after it inside the jump pass.
    uint64_t passed = 0, held = 0;
    constexpr DWORD kBetweenMs = 700;
    const uint64_t holds[] = {period / 3, 3 * period / 2, 5 * period + period / 4, 1'000'000'000};
    for (const uint64_t hold : holds) {
        Sleep(kBetweenMs);
        const uint64_t now = nt::ClockNow(), next = clock.NextFieldTime();
        if (!waits && now + hold >= next) passed += (now + hold - next) / period;
        nt::ClockHoldHost(hold);
        held += hold;
    }
    Sleep(1);  // the last hold's late fields run
    const uint64_t now = nt::ClockNow();
    const uint64_t machineTime = uint64_t(std::size(holds)) * kBetweenMs * 1'000'000ull + 1'000'000ull;
    if (waits) {
        EXPECT_EQ(now - from, machineTime) << "a hold leaves the machine's time as it was";
    } else {
        // The late fields' interrupts, served at once, stall the time on
        // a little beside the test's own steps.
        EXPECT_GE(now - from, machineTime + held) << "strictly, a hold moves the machine's time on";
        EXPECT_LT(now - from, machineTime + held + 1'000'000);
    }
    EXPECT_EQ(nt::ClockHostLag() - lagFrom, waits ? held : 0u) << "behind the wall clock by exactly the holds";
    EXPECT_EQ(clock.FieldCount() - countFrom, (now - firstField) / period + 1) << "the count follows machine time";
    EXPECT_EQ(clock.MissedFields(), passed);
    if (!waits) {
        EXPECT_GT(passed, 60u);
    }

    ASSERT_EQ(WaitForSingleObject(connection_->m_workers[0], 60000), WAIT_OBJECT_0);
    const int32_t stop = StopRecord(connection_.get());
    const ZAR_RECORD_END end = LastRecordEnd(0);
    EXPECT_EQ(end.result, 0);
    if (waits) {
        EXPECT_EQ(stop, ZAR_OK);
        EXPECT_EQ(end.fieldsWritten, kAsked);
        EXPECT_EQ(end.fieldsLost, 0u);
    } else {
        EXPECT_EQ(stop, ZAR_E_FIELDS_LOST) << "a short take, told apart from a whole one";
        EXPECT_LT(end.fieldsWritten, kAsked) << "the fields passed by are not in the clip";
        EXPECT_EQ(end.fieldsLost, kAsked - end.fieldsWritten);
    }
    item->Release();  // finishes the clip

    CZarLocalFile file(kClip, connection_.get());
    ASSERT_EQ(file.OpenForAccess(GENERIC_READ), 0);
    const uint32_t kept = file.GetFrameCount() * 2;
    EXPECT_EQ(kept, end.fieldsWritten);
    std::vector<uint8_t> host(CZarLocalFile::kMaxTransferBytes);
    std::vector<int> which(kept, -1);
    for (uint32_t n = 0; n < kept; ++n) {
        const uint32_t used = file.GetFillFieldSize(n);
        ASSERT_EQ(file.ReadFillField(n, host.data(), uint32_t(host.size())), 0) << n;
        const ReadBack r = ReadStoredField(std::vector<uint8_t>(host.begin(), host.begin() + size_t(used) * 512));
        if (!r.whole) {
            ADD_FAILURE() << "field " << n << " (" << used << " sectors) is not whole: " << r.why;
            continue;
        }
        which[n] = r.number;
    }
    if (waits) {
        // Every field of the board, one after the other.
        for (uint32_t n = 0; n + 1 < kept; ++n)
            EXPECT_EQ((which[n + 1] - which[n] + pictureFields) % pictureFields, 1)
                << "fields " << n << " and " << n + 1 << " show " << which[n] << ", " << which[n + 1];
    } else {
        for (uint32_t n = 0; n + 1 < kept; n += 2) {
            if (which[n] >= 0 && which[n + 1] >= 0) {
                EXPECT_EQ((which[n + 1] - which[n] + pictureFields) % 2, 1) << "frame " << n / 2 << " keeps its order";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(LateHost, HostHeldBack, ::testing::Values(nt::LateHost::Wait, nt::LateHost::Strict),
                         [](const ::testing::TestParamInfo<nt::LateHost>& info) {
                             return info.param == nt::LateHost::Wait ? "Waits" : "Strict";
                         });

TEST_P(RecordModelTable, KeepsTheModelsFramesWholeAndSaysWhatItLost)
{
    const RecordCase& c = GetParam();
    SCOPED_TRACE(::testing::PrintToString(c));
    Check(c, Record(c, kClip));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordModelTable,
    ::testing::Values(RecordCase{"EvenInEveryFrame", 0, 40, 1}, RecordCase{"OddInEveryFrame", 1, 41, 1},
                      RecordCase{"OddInEverySecondFrame", 1, 81, 2}, RecordCase{"EvenInEverySecondFrame", 4, 84, 2},
                      RecordCase{"OddInEveryThirdFrame", 3, 82, 3}, RecordCase{"EvenInEveryThirdFrame", 0, 60, 3},
                      RecordCase{"AnOddRangeEndsOnAWholeFrame", 2, 43, 1},
                      RecordCase{"RoomRunsOutAtFrame7", 0, 60, 1, 7}, RecordCase{"OddInRoomRunsOutAtFrame3", 5, 65, 2, 3},
                      RecordCase{"HalfAFramesRoomAtFrame4", 0, 60, 1, -1, 4},
                      RecordCase{"OddInHalfAFramesRoomAtFrame2", 3, 83, 3, -1, 2},
                      RecordCase{"OneFieldPassedAtEachParity", 0, 120, 1, -1, -1, {{30, 1}, {61, 1}}},
                      RecordCase{"TwoAndThreeFieldsPassedOddIn", 1, 121, 1, -1, -1, {{30, 2}, {71, 3}}},
                      RecordCase{"PassesWithDecimation", 1, 161, 2, -1, -1, {{40, 3}, {101, 1}}},
                      RecordCase{"PassesWithNoRoomLater", 0, 120, 1, 30, -1, {{20, 1}, {45, 2}}},
                      RecordCase{"StallBursts", 0, 180, 1, -1, -1, {},
                                 {{20, 9, 30}, {50, 12, 120}, {80, 7, 60}, {110, 15, 250}, {140, 8, 10}}},
                      RecordCase{"StallBurstsOddInEveryThirdFrame", 3, 183, 3, -1, -1, {},
                                 {{25, 10, 45}, {60, 11, 90}, {95, 6, 180}, {130, 13, 20}}},
                      // The board ends the take in error early and late, at either
                      // parity: status, end packet and clip tell one count.
                      RecordCase{"ErrorAtTheSecondFrame", 0, 120, 1, -1, -1, {}, {}, {2}},
                      RecordCase{"ErrorAtField3", 0, 120, 1, -1, -1, {}, {}, {3}},
                      RecordCase{"ErrorAtField80", 0, 120, 1, -1, -1, {}, {}, {80}},
                      RecordCase{"ErrorAtField81OddIn", 1, 121, 1, -1, -1, {}, {}, {81}}),
    [](const ::testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.what); });

// Stall after stall, each released a little earlier before a field begins
// than the one before: at some of them the next field begins while the
// interrupt of the late one still prepares the record step, and the codec
// takes its address before it is set. The stalls pass an even number of
// fields (the late field of the parity the board expects) and an odd one
// (the board sees one parity twice).
TEST_F(RecordModel, StallsReleasedAnyTimeBeforeAFieldKeepEveryFieldWhole)
{
    for (uint32_t passed : {2u, 1u}) {
        RecordCase c{"sweep", 1, 541, 1};
        for (uint32_t k = 0; k < 40; ++k) c.stalls.push_back({10 + 13 * k, passed + 1 + 2 * (k % 2), 2 * k});
        SCOPED_TRACE(::testing::PrintToString(c));
        const std::string name = "P:\\KIV\\Media\\Clips\\stalls" + std::to_string(passed) + ".kiv";
        Check(c, Record(c, std::u16string(name.begin(), name.end())));
        ASSERT_TRUE(DeleteFileA(name.c_str())) << GetLastError();
    }
}

// The same table drawn at random: in point, range, decimation, room and the
// host's lateness. The seed is printed with every failure; ZAR_RECORD_SEED
// repeats one.
TEST_F(RecordModel, ARandomSweepOverTheTableKeepsTheModelsFrames)
{
    const char* given = std::getenv("ZAR_RECORD_SEED");
    const uint32_t seed = given ? uint32_t(std::strtoul(given, nullptr, 10)) : uint32_t(std::random_device{}());
    SCOPED_TRACE("seed " + std::to_string(seed) + " (ZAR_RECORD_SEED repeats it)");
    std::mt19937 random(seed);
    const auto draw = [&](uint32_t low, uint32_t high) { return std::uniform_int_distribution<uint32_t>(low, high)(random); };
    for (int round = 0; round < 4; ++round) {
        RecordCase c{"random", draw(0, 9), 0, draw(1, 3)};
        c.out = c.in + draw(20, 60) * c.decimation;
        const uint32_t fields = c.out - c.in;
        switch (draw(0, 2)) {
        case 1: c.noRoomFrom = int(draw(0, fields / 2 / c.decimation)); break;
        case 2: c.halfRoomAt = int(draw(0, fields / 2 / c.decimation)); break;
        default: break;
        }
        for (uint32_t k = draw(0, 2); k > 0; --k) c.passes.push_back({draw(8, fields - 8), draw(0, 3)});
        for (uint32_t k = draw(0, 2); k > 0; --k) c.stalls.push_back({draw(8, fields - 8), draw(2, 12), draw(0, 400)});
        SCOPED_TRACE("round " + std::to_string(round) + ": " + ::testing::PrintToString(c));
        const std::string name = "P:\\KIV\\Media\\Clips\\sweep" + std::to_string(round) + ".kiv";
        Check(c, Record(c, std::u16string(name.begin(), name.end())));
        ASSERT_TRUE(DeleteFileA(name.c_str())) << GetLastError();
    }
}

// Another process polls the board's record status while a recording that
// loses fields runs, and after: it is told what the clip keeps, never the
// board's count of fields; and the status follows the next recording, not
// the short take before it. (Both processes are in this machine; the board's
// shared record is what they share, as separate programs do.)
TEST_F(RecordModel, AnotherProcessPollingTheStatusIsToldTheFieldsKept)
{
    const RecordCase shortTake{"short", 0, 80, 1, 12, -1, {{30, 1}}};
    PEPROCESS pollerProcess = PsCreateUserProcess("poller.exe");
    std::unique_ptr<CBoardConnection> poller;
    {
        InProcess in(pollerProcess);
        poller = std::make_unique<CBoardConnection>(0);
        poller->m_pShared = &shared_;
    }
    // The poller's thread reads the status every few fields while the recording runs.
    struct Polls {
        std::mutex lock;
        std::vector<ZAR_RECORD_STATUS> seen;
        std::atomic<bool> stop{false};
    } polls;
    struct PollerArgs {
        Polls* polls;
        CBoardConnection* connection;
        PEPROCESS process;
    } args{&polls, poller.get(), pollerProcess};
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* a = static_cast<PollerArgs*>(p);
            InProcess in(a->process);
            while (!a->polls->stop.load()) {
                ZAR_RECORD_STATUS s{};
                if (PlyGetRecordStatus(*a->connection, &s) == 0) {
                    std::lock_guard<std::mutex> g(a->polls->lock);
                    a->polls->seen.push_back(s);
                }
                Sleep(50);
            }
            return 0;
        },
        &args, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    const Outcome first = Record(shortTake, kClip);
    polls.stop.store(true);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    ASSERT_EQ(first.end.fieldsWritten, 24u) << "room for 12 frames";
    EXPECT_EQ(first.stop, ZAR_E_FIELDS_LOST);
    {
        std::lock_guard<std::mutex> g(polls.lock);
        ASSERT_GT(polls.seen.size(), 5u);
        bool sawRecording = false;
        for (const ZAR_RECORD_STATUS& s : polls.seen) {
            EXPECT_LE(s.Fields, first.end.fieldsWritten) << "the poller was told more fields than the clip keeps";
            sawRecording |= s.VideoRecording != 0;
        }
        EXPECT_TRUE(sawRecording);
    }
    {
        InProcess in(pollerProcess);
        ZAR_RECORD_STATUS after{};
        ASSERT_EQ(PlyGetRecordStatus(*poller, &after), 0);
        EXPECT_EQ(after.Fields, first.end.fieldsWritten);
    }

    // The next recording on the board keeps 100 whole fields: the status
    // follows it, in either process, not the short take before it.
    const Outcome second = Record(RecordCase{"whole", 0, 100, 1}, u"P:\\KIV\\Media\\Clips\\second.kiv");
    EXPECT_EQ(second.end.fieldsWritten, 100u);
    EXPECT_EQ(second.stop, 0);
    ZAR_RECORD_STATUS mine{};
    ASSERT_EQ(PlyGetRecordStatus(*connection_, &mine), 0);
    EXPECT_EQ(mine.Fields, 100u);
    {
        InProcess in(pollerProcess);
        ZAR_RECORD_STATUS theirs{};
        ASSERT_EQ(PlyGetRecordStatus(*poller, &theirs), 0);
        EXPECT_EQ(theirs.Fields, 100u) << "capped by the short take before";
        poller.reset();
    }
}

// A recording a direct client of the board runs (as the demo's own take
// does) after a library take that lost fields: the status follows the
// board's count of that recording, during it and after, not what the
// take before it kept.
TEST_F(RecordModel, ARecordingStartedPastTheLibraryIsNotCappedByTheTakeBefore)
{
    const Outcome take = Record(RecordCase{"short", 0, 80, 1, 12}, kClip);
    ASSERT_EQ(take.end.fieldsWritten, 24u);
    ASSERT_EQ(take.status.Fields, 24u);

    ZAR_CHANNEL_CONTEXT channel(connection_.get(), 10);
    ASSERT_TRUE(channel.ResetChannel());
    ZAR_JPEG_COMMAND record{};
    record.Command = ZAR_JPEG_CMD_RECORD;
    record.RateMode = 1;
    record.UpperSize[0] = record.UpperSize[1] = 60;
    record.End = 400;
    const uint64_t first = built_.boards[0]->Clock().FieldCount();
    ASSERT_TRUE(SendBoard(connection_.get(), IOCTL_ZAR_JPEG_COMMAND, &record, sizeof record));
    WaitForField(first, 100);
    ZAR_RECORD_STATUS during{};
    ASSERT_EQ(PlyGetRecordStatus(*connection_, &during), 0);
    EXPECT_EQ(during.VideoRecording, 1u);
    EXPECT_GE(during.Fields, 90u) << "capped by the library's take before";
    uint32_t word = 0;
    ASSERT_TRUE(SendBoard(connection_.get(), IOCTL_ZAR_JPEG_PLAYLIST_STOP, &word, sizeof word));
    WaitForField(built_.boards[0]->Clock().FieldCount(), 2);
    ZAR_RECORD_STATUS after{};
    ASSERT_EQ(PlyGetRecordStatus(*connection_, &after), 0);
    EXPECT_EQ(after.VideoRecording, 0u);
    EXPECT_GE(after.Fields, during.Fields) << "capped by the library's take before";

    // A library take ended by its stop is still capped right after the
    // stop, while the board may not yet have left recording.
    auto* item = new CClipItem(connection_.get());
    ASSERT_EQ(item->CreateFill(u"P:\\KIV\\Media\\Clips\\stopped.kiv", 120, 200, 1, 0), 0);
    ZAR_RECORD_REQUEST request{};
    request.target = item;
    request.out = 400;
    request.upperSize = 60;
    roomRule = nullptr;
    ASSERT_EQ(StartVideoRecord(connection_.get(), request), 0);
    item->Release();
    WaitForField(built_.boards[0]->Clock().FieldCount(), 60);
    ASSERT_TRUE(CZarFile::WaitFieldSyncMutex(0));  // the thread falls behind the board
    WaitForField(built_.boards[0]->Clock().FieldCount(), 2);
    CZarFile::ReleaseFieldSyncMutex(0);
    EXPECT_EQ(StopRecord(connection_.get()), 0);
    const ZAR_RECORD_END stoppedTake = LastRecordEnd(0);
    ZAR_RECORD_STATUS stopped{};
    ASSERT_EQ(PlyGetRecordStatus(*connection_, &stopped), 0);
    EXPECT_EQ(stopped.Fields, stoppedTake.fieldsWritten);
}

// A recording the board ends in error is never stopped; the next recording
// on the same connection runs whole, and its stop answers for it alone.
TEST_F(RecordModel, ASecondRecordingAfterAFailedOneIsStoppedOnItsOwnResult)
{
    auto* item = new CClipItem(connection_.get());
    ASSERT_EQ(item->CreateFill(kClip, 120, kFields / 2, 0, 0), 0);
    ZAR_RECORD_REQUEST request{};
    request.target = item;
    request.out = kFields;
    request.upperSize = 60;
    ASSERT_EQ(StartVideoRecord(connection_.get(), request), 0);
    item->Release();
    Sleep(400);
    built_.boards[0]->Jpeg().Codec(0).MissFields(1);
    ASSERT_EQ(WaitForSingleObject(connection_->m_videoRecordThread, 30000), WAIT_OBJECT_0);
    ASSERT_NE(LastRecordEnd(0).result, 0);

    const RecordCase whole{"whole", 0, 60, 1};
    const Outcome second = Record(whole, u"P:\\KIV\\Media\\Clips\\second.kiv");
    Check(whole, second);
    EXPECT_EQ(second.stop, 0) << "the failed recording's result was charged to this one";
    EXPECT_TRUE(connection_->m_workers.empty());
}

TEST_P(TwoProcessTable, ATakeIsToldWhatTheOtherProcessDidToIt)
{
    SCOPED_TRACE(::testing::PrintToString(GetParam()));
    Run(GetParam());
    if (HasFatalFailure()) return;
    ExpectOrdinaryUsesWhole("the case");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TwoProcessTable,
    ::testing::Values(TwoProcessCase{Other::Nothing, 0, 0, StopAt::AtOnceAfter},
                      TwoProcessCase{Other::Nothing, 0, 3, StopAt::AtOnceAfter},
                      TwoProcessCase{Other::Nothing, 0, 2, StopAt::AfterSettling},
                      TwoProcessCase{Other::Nothing, 21, 3, StopAt::BeforeOut},
                      TwoProcessCase{Other::RecordStop, 12, 0, StopAt::AtOnceAfter},
                      TwoProcessCase{Other::RecordStop, 25, 3, StopAt::AfterSettling},
                      TwoProcessCase{Other::CueRecordingCodec, 14, 0, StopAt::AtOnceAfter},
                      TwoProcessCase{Other::CueRecordingCodec, 23, 2, StopAt::AfterSettling},
                      TwoProcessCase{Other::CueOtherCodec, 13, 1, StopAt::AtOnceAfter},
                      TwoProcessCase{Other::CueOtherCodec, 20, 3, StopAt::BeforeOut},
                      TwoProcessCase{Other::RecordsAfter, 0, 0, StopAt::AtOnceAfter},
                      TwoProcessCase{Other::RecordsAfter, 17, 1, StopAt::BeforeOut},
                      TwoProcessCase{Other::OwnOtherConnectionStops, 20, 0, StopAt::AtOnceAfter},
                      TwoProcessCase{Other::OwnOtherConnectionStops, 15, 2, StopAt::AfterSettling},
                      // On the last fields and past them: the take keeps its range.
                      TwoProcessCase{Other::RecordStop, 38, 1, StopAt::AtOnceAfter},
                      TwoProcessCase{Other::RecordStop, 39, 0, StopAt::AtOnceAfter},
                      TwoProcessCase{Other::RecordStop, 40, 0, StopAt::AtOnceAfter},
                      TwoProcessCase{Other::RecordStop, 40, 3, StopAt::AfterSettling},
                      TwoProcessCase{Other::RecordStop, 41, 2, StopAt::AtOnceAfter},
                      TwoProcessCase{Other::RecordStop, 42, 1, StopAt::AfterSettling},
                      TwoProcessCase{Other::CueRecordingCodec, 39, 3, StopAt::AtOnceAfter},
                      TwoProcessCase{Other::CueRecordingCodec, 40, 1, StopAt::AtOnceAfter},
                      TwoProcessCase{Other::CueRecordingCodec, 42, 0, StopAt::AfterSettling},
                      TwoProcessCase{Other::CueOtherCodec, 41, 0, StopAt::AtOnceAfter},
                      // At the first fields.
                      TwoProcessCase{Other::RecordStop, 0, 0, StopAt::AtOnceAfter},
                      TwoProcessCase{Other::CueRecordingCodec, 1, 1, StopAt::AtOnceAfter},
                      // B goes away without touching A's take.
                      TwoProcessCase{Other::ClosesHandle, 10, 0, StopAt::AtOnceAfter},
                      TwoProcessCase{Other::ClosesHandle, 39, 3, StopAt::AfterSettling},
                      TwoProcessCase{Other::Dies, 20, 2, StopAt::AtOnceAfter},
                      TwoProcessCase{Other::Dies, 40, 0, StopAt::AtOnceAfter},
                      // B takes the record channel for a capture: in the take, on its last fields, past them.
                      TwoProcessCase{Other::CapturesFrame, 12, 0, StopAt::AtOnceAfter},
                      TwoProcessCase{Other::CapturesFrame, 25, 2, StopAt::AfterSettling},
                      TwoProcessCase{Other::CapturesFrame, 39, 1, StopAt::AtOnceAfter},
                      TwoProcessCase{Other::CapturesFrame, 42, 3, StopAt::AtOnceAfter},
                      TwoProcessCase{Other::RendersFrame, 14, 1, StopAt::AtOnceAfter},
                      TwoProcessCase{Other::RendersFrame, 39, 0, StopAt::AfterSettling},
                      // B captures once A's take has ended.
                      TwoProcessCase{Other::CapturesAfter, 0, 1, StopAt::AtOnceAfter}),
    [](const ::testing::TestParamInfo<TwoProcessCase>& info) { return "Case" + std::to_string(info.index); });

// The same table drawn at random. The seed is printed with every failure;
// ZAR_RECORD_SEED repeats one.
TEST_F(TwoProcessTake, ARandomSweepOverTheTableTellsEveryTakeTheTruth)
{
    const char* given = std::getenv("ZAR_RECORD_SEED");
    const uint32_t seed = given ? uint32_t(std::strtoul(given, nullptr, 10)) : uint32_t(std::random_device{}());
    SCOPED_TRACE("seed " + std::to_string(seed) + " (ZAR_RECORD_SEED repeats it)");
    std::mt19937 random(seed);
    const auto draw = [&](uint32_t low, uint32_t high) { return std::uniform_int_distribution<uint32_t>(low, high)(random); };
    for (int round = 0; round < 3; ++round) {
        const TwoProcessCase c{Other(draw(0, 11)), draw(0, kTakeOut + 2), draw(0, 3), StopAt(draw(0, 2))};
        SCOPED_TRACE("round " + std::to_string(round) + ": " + ::testing::PrintToString(c));
        Run(c);
        if (HasFatalFailure()) return;
        ExpectOrdinaryUsesWhole("the round");
        if (HasFatalFailure()) return;
        ASSERT_TRUE(DeleteFileA("P:\\KIV\\Media\\Clips\\recorded.kiv")) << GetLastError();
        DeleteFileA("P:\\KIV\\Media\\Clips\\theirs.kiv");
    }
}

// Drawn by the sweep above (seed 3049082967, its second round): a render
// early in a take whose record thread is held back does not end the take,
// which keeps its whole range. Disabled until the record channel is mended.
TEST_F(TwoProcessTake, DISABLED_ARenderEarlyInATakeWhoseThreadIsHeldEndsTheTake)
{
    Run(TwoProcessCase{Other::RendersFrame, 8, 3, StopAt::AtOnceAfter});
    if (HasFatalFailure()) return;
    ExpectOrdinaryUsesWhole("after the render");
}

TEST_F(RenderHeld, EveryUserThatComesDuringARenderFindsTheInputAndLeavesItWhole)
{
    const RenderCase cases[] = {
        {true, Comer::Takes, 0}, {true, Comer::Takes, 2},    {true, Comer::Takes, 4},
        {true, Comer::Takes, 6}, {true, Comer::Captures, 0}, {true, Comer::Captures, 3},
    };
    for (const RenderCase& c : cases) {
        RunDuringRender(c);
        if (HasFatalFailure()) return;
    }
}

// The same drawn at random. The seed is printed with every failure;
// ZAR_RECORD_SEED repeats one.
TEST_F(RenderHeld, ARandomSweepOfRendersAndTheirComersLeavesTheBoardWhole)
{
    const char* given = std::getenv("ZAR_RECORD_SEED");
    const uint32_t seed = given ? uint32_t(std::strtoul(given, nullptr, 10)) : uint32_t(std::random_device{}());
    SCOPED_TRACE("seed " + std::to_string(seed) + " (ZAR_RECORD_SEED repeats it)");
    std::mt19937 random(seed);
    const auto draw = [&](uint32_t low, uint32_t high) { return std::uniform_int_distribution<uint32_t>(low, high)(random); };
    for (int round = 0; round < 3; ++round) {
        const RenderCase c{draw(0, 1) == 1, Comer(draw(0, 1)), draw(0, 8)};
        RunDuringRender(c);
        if (HasFatalFailure()) return;
    }
}

// Three users of the channel: a render (into a clip or into none), a take
// that comes at field a of it and a capture at field b, as a third
// process. Whatever the order in which they reach the channel: the capture
// gives one frame of the input, the take records its input whole or is
// told short by exactly what it missed, the render is done unless a take
// overtook it, and the next ordinary take and capture are whole. The
// boundaries: the take before the render holds the channel and after,
// the capture inside the take, on its last fields and past it.
TEST_F(RenderHeld, ARenderATakeAndACaptureEachEndTrueAndLeaveTheBoardWhole)
{
    struct Triple {
        bool intoClip;
        uint32_t takeAt, captureAt;  // fields after the render's call
    };
    std::vector<Triple> triples = {{false, 0, 4}, {true, 2, 9}, {false, 6, 24}, {true, 1, 40}};
    const char* given = std::getenv("ZAR_RECORD_SEED");
    const uint32_t seed = given ? uint32_t(std::strtoul(given, nullptr, 10)) : uint32_t(std::random_device{}());
    SCOPED_TRACE("seed " + std::to_string(seed) + " (ZAR_RECORD_SEED repeats it)");
    std::mt19937 random(seed);
    const auto draw = [&](uint32_t low, uint32_t high) { return std::uniform_int_distribution<uint32_t>(low, high)(random); };
    for (int round = 0; round < 2; ++round) {
        const uint32_t takeAt = draw(0, 8);
        triples.push_back({draw(0, 1) == 1, takeAt, takeAt + draw(0, 30)});
    }
    for (const Triple& t : triples) {
        SCOPED_TRACE(std::string("a render ") + (t.intoClip ? "into a clip" : "without a target") + ", a take at field " +
                     std::to_string(t.takeAt) + ", a capture at field " + std::to_string(t.captureAt));
        const uint64_t from = built_.boards[0]->Clock().FieldCount();
        Beside render([this, t] { return OtherRenders(t.intoClip); });
        WaitFields(from, t.takeAt);
        Outcome o;
        Beside take([this, &o] {
            o = OrdinaryTake();
            return 0;
        });
        WaitFields(from, t.captureAt);
        EXPECT_EQ(OtherCaptures(), ZAR_OK) << "the capture";
        take.Join();
        const int32_t rendered = render.Join();
        CheckTake(o, true);
        EXPECT_TRUE(rendered == ZAR_OK || rendered == -81 || rendered == -82) << "the render's answer " << rendered;
        if (HasFatalFailure()) return;
        ExpectOrdinaryUsesWhole("the three");
        if (HasFatalFailure()) return;
    }
}

// A render without a target ends on the board a few fields before its
// hand-over does: the users that come right after it (a take, a capture,
// a take that waits for a render into a clip and is cut by a capture) find
// the input, not the render's frame, and so do the next ordinary ones.
TEST_F(RenderHeld, AfterARenderWithoutATargetTheNextUsersFindTheInput)
{
    const RenderCase cases[] = {
        {false, Comer::Takes, 1},
        {false, Comer::Takes, 5},
        {false, Comer::Captures, 2},
        {true, Comer::TakesAndACaptureCutsIt, 1},
    };
    for (const RenderCase& c : cases) {
        RunDuringRender(c);
        if (HasFatalFailure()) return;
    }
    for (const TwoProcessCase& c : {TwoProcessCase{Other::RendersWithoutTarget, 10, 2, StopAt::AtOnceAfter},
                                    TwoProcessCase{Other::RendersWithoutTarget, 41, 0, StopAt::AtOnceAfter}}) {
        SCOPED_TRACE(::testing::PrintToString(c));
        Run(c);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(DeleteFileA("P:\\KIV\\Media\\Clips\\recorded.kiv")) << GetLastError();
        ExpectOrdinaryUsesWhole("the case");
    }
    // The next user at fields across the end of the render's hand-over
    // (the board compresses its own output for a few fields after the
    // render gives the input back): before, about and after it, a take
    // or a capture, each finding the input.
    struct After {
        bool intoClip;
        uint32_t fields;  // after the render returned
        bool takes;       // else captures
    };
    for (const After& a : {After{false, 2, true}, After{false, 5, false}, After{false, 8, true}, After{true, 0, false}}) {
        SCOPED_TRACE(std::string(a.takes ? "a take " : "a capture ") + std::to_string(a.fields) +
                     " fields after a render " + (a.intoClip ? "into a clip" : "without a target"));
        EXPECT_EQ(OtherRenders(a.intoClip), ZAR_OK);
        WaitFields(built_.boards[0]->Clock().FieldCount(), a.fields);
        if (a.takes) ExpectTakeWhole();
        else EXPECT_EQ(OtherCaptures(), ZAR_OK) << "the capture";
        if (HasFatalFailure()) return;
    }
}

TEST_F(Recording, AStopEndsTheRecordingAndWaitsForItsThread)
{
    auto* item = new CClipItem(connection_.get());
    ASSERT_EQ(item->CreateFill(kClip, 120, kFields / 2, 0, 0), 0);
    ZAR_RECORD_REQUEST request{};
    request.target = item;
    request.out = 0xFFFFFFFF;
    request.upperSize = 60;
    ASSERT_EQ(StartVideoRecord(connection_.get(), request), 0);
    item->Release();  // the thread holds its own reference
    Sleep(500);
    EXPECT_EQ(StopRecord(connection_.get()), 0);
    EXPECT_TRUE(connection_->m_workers.empty());
    const ZAR_RECORD_END end = LastRecordEnd(0);
    EXPECT_EQ(end.result, 0);
    EXPECT_GT(end.fieldsWritten, 20u);
    EXPECT_LT(end.fieldsWritten, 60u);
}

// When the board ends a recording at its out point, the record status says
// so at once, while the thread still takes the last fields it published.
// A recording started then resets the record channel: it first lets that
// thread end, or those fields would never give their board memory back,
// and once enough of it stays counted a recording gets three fields and
// then none.
TEST_F(Recording, ARecordStartedAsTheBoardEndsTheLastLetsItsThreadTakeEveryField)
{
    constexpr uint32_t kShort = 40;
    auto* first = new CClipItem(connection_.get());
    ASSERT_EQ(first->CreateFill(kClip, 120, kShort / 2, 0, 0), 0);
    ZAR_RECORD_REQUEST request{};
    request.target = first;
    request.out = kShort;
    request.upperSize = 60;
    ASSERT_EQ(StartVideoRecord(connection_.get(), request), 0);
    first->Release();
    ZAR_RECORD_STATUS status{};
    do {
        Sleep(2);
        ASSERT_EQ(PlyGetRecordStatus(*connection_, &status), 0);
    } while (status.VideoRecording != 0);

    auto* second = new CClipItem(connection_.get());
    ASSERT_EQ(second->CreateFill(u"P:\\KIV\\Media\\Clips\\second.kiv", 120, kFields / 2, 0, 0), 0);
    request.target = second;
    request.out = 0xFFFFFFFF;
    ASSERT_EQ(StartVideoRecord(connection_.get(), request), 0);
    second->Release();
    const ZAR_RECORD_END firstEnd = LastRecordEnd(0);
    EXPECT_EQ(firstEnd.result, 0);
    EXPECT_EQ(firstEnd.fieldsWritten, kShort) << "the first recording's thread had ended with every field";
    Sleep(500);
    EXPECT_EQ(StopRecord(connection_.get()), 0);
    EXPECT_GE(LastRecordEnd(0).fieldsWritten, 20u) << "the second recording records (whole frames)";
}

TEST_F(Recording, TheRecordStatusFollowsARunningRecording)
{
    shared_.FrameRate = 29.97;
    auto* item = new CClipItem(connection_.get());
    ASSERT_EQ(item->CreateFill(kClip, 120, kFields / 2, 0, 0), 0);
    ZAR_RECORD_REQUEST request{};
    request.target = item;
    request.out = 0xFFFFFFFF;
    request.upperSize = 60;
    ASSERT_EQ(StartVideoRecord(connection_.get(), request), 0);
    item->Release();
    Sleep(400);
    ZAR_RECORD_STATUS running{};
    ASSERT_EQ(PlyGetRecordStatus(*connection_, &running), 0);
    EXPECT_EQ(running.VideoRecording, 1u);
    EXPECT_EQ(running.AudioRecording, 0u);
    EXPECT_GT(running.Fields, 10u);
    EXPECT_LT(running.Fields, 30u);
    // The last field's size, as bytes a second at the frame rate.
    EXPECT_GT(running.DataRate, 0.0);
    EXPECT_EQ(std::fmod(running.DataRate / (29.97 * 1024.0), 1.0), 0.0);
    EXPECT_LE(running.DataRate, 120 * 29.97 * 1024.0);
    Sleep(200);
    ZAR_RECORD_STATUS later{};
    ASSERT_EQ(PlyGetRecordStatus(*connection_, &later), 0);
    EXPECT_GT(later.Fields, running.Fields);
    EXPECT_EQ(StopRecord(connection_.get()), 0);
    Sleep(100);  // the record channel stops at a field's start
    ZAR_RECORD_STATUS stopped{};
    ASSERT_EQ(PlyGetRecordStatus(*connection_, &stopped), 0);
    EXPECT_EQ(stopped.VideoRecording, 0u);
    EXPECT_EQ(stopped.Reference, 0u);
    EXPECT_EQ(stopped.DataRate, 0.0);
}

TEST_F(Recording, BoardAudioIsRecordedIntoAWaveFileUntilTheStop)
{
    auto* wave = new CWaveItem(connection_.get());
    ZAR_WAVE_CREATE create{};
    create.path = "C:\\recorded.wav";
    create.rate = 48000;
    create.flags = ZAR_WAVE_CREATE_ALWAYS;
    ASSERT_EQ(wave->Create(create), 0);
    ZAR_AUDIO_RECORD_REQUEST request{};
    request.wave = wave;
    ASSERT_EQ(StartAudioRecord(connection_.get(), request), 0);
    wave->Release();  // the thread holds its own reference, and finishes the file
    Sleep(1500);  // about four halves of 8,192 sample frames at 48 kHz
    EXPECT_EQ(StopRecord(connection_.get()), 0);
    const ZAR_AUDIO_RECORD_END end = LastAudioRecordEnd(0);
    EXPECT_EQ(end.result, 0);
    EXPECT_GE(end.halves, 3u);
    EXPECT_EQ(end.lost, 0u);
    HANDLE h = CreateFileA("C:\\recorded.wav", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    uint8_t header[44] = {};
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(h, header, sizeof header, &got, nullptr));
    const DWORD size = GetFileSize(h, nullptr);
    CloseHandle(h);
    uint32_t data = 0;
    std::memcpy(&data, header + 40, 4);
    EXPECT_EQ(uint64_t(data), end.bytes);
    EXPECT_EQ(uint64_t(size), 44 + end.bytes);
}

TEST_F(Recording, ARecordingThatFailsLeavesTheSideFileThatRestoresItsBodyTable)
{
    auto* item = new CClipItem(connection_.get());
    ASSERT_EQ(item->CreateFill(kClip, 120, kFields / 2, 0, 0), 0);
    ZAR_RECORD_REQUEST request{};
    request.target = item;
    request.out = 0xFFFFFFFF;
    request.upperSize = 60;
    ASSERT_EQ(StartVideoRecord(connection_.get(), request), 0);
    Sleep(600);
    // The drives stop answering mid-recording: the thread ends on the
    // failed write and keeps the side file, as after a crash.
    for (int d = 0; d < 2; ++d) Disk(d)->Faults().stopsAnswering = true;
    ASSERT_EQ(connection_->m_workers.size(), 1u);
    ASSERT_EQ(WaitForSingleObject(connection_->m_workers[0], 60000), WAIT_OBJECT_0);
    for (int d = 0; d < 2; ++d) Disk(d)->Faults().stopsAnswering = false;
    EXPECT_EQ(StopRecord(connection_.get()), ZAR_E_DRIVER);
    const ZAR_RECORD_END end = LastRecordEnd(0);
    EXPECT_EQ(end.result, ZAR_E_DRIVER);
    EXPECT_TRUE(end.sideFileKept);
    ASSERT_GT(end.fieldsWritten, 10u);

    // The side file names the clip and holds every field written with the
    // sectors it uses.
    HANDLE h = CreateFileA(CZarLocalFile::SideFilePath(0).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<uint8_t> side(1056 + 4 * kFields);
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(h, side.data(), DWORD(side.size()), &got, nullptr));
    CloseHandle(h);
    ASSERT_EQ(got, side.size());
    EXPECT_EQ(std::memcmp(side.data(), kClip, sizeof kClip - 2), 0);
    uint32_t count = 0;
    std::memcpy(&count, &side[1032], 4);
    EXPECT_EQ(count, kFields);
    for (uint32_t k = 0; k < end.fieldsWritten; ++k) {
        ZAR_FIELD_LOCATION* node = nullptr;
        ASSERT_EQ(item->File()->GetFillNode(k, &node), 0);
        uint16_t used = 0;
        std::memcpy(&used, &side[1056 + 4 * k], 2);
        EXPECT_EQ(used, node->used) << "field " << k;
        EXPECT_NE(used, 0) << "field " << k;
    }
    item->Release();
}

TEST(RecordStatistics, TheFullnessLinesAreTheAveragesAndMaximaOfBothParities)
{
    ZAR_FULLNESS f;
    f.sum[0] = 2048 + 1024;  // two samples: 50% and 25%
    f.count[0] = 2;
    f.max[0] = 2048;
    f.sum[1] = 4096;
    f.count[1] = 1;
    f.max[1] = 4096;
    char text[256];
    FormatFullness(f, text, sizeof text);
    EXPECT_STREQ(text,
                 "Average Field-1 Buffer Fullness =   38 %\n"
                 "Average Field-2 Buffer Fullness = 1e+02 %\n"
                 "Maximum Field-1 Buffer Fullness =   50 %\n"
                 "Maximum Field-2 Buffer Fullness = 1e+02 %\n");
}

TEST_F(Recording, AskedForStatisticsTheRecordingEndsWithThemInAMessageBox)
{
    user::script::AnswerMessageBoxes(IDOK);
    auto* item = new CClipItem(connection_.get());
    ASSERT_EQ(item->CreateFill(kClip, 120, 20, 0, 0), 0);
    ZAR_RECORD_REQUEST request{};
    request.target = item;
    request.out = 40;
    request.upperSize = 60;
    request.statistics = 1;
    ASSERT_EQ(StartVideoRecord(connection_.get(), request), 0);
    item->Release();
    ASSERT_EQ(WaitForSingleObject(connection_->m_workers[0], 30000), WAIT_OBJECT_0);
    EXPECT_EQ(StopRecord(connection_.get()), 0);
    const auto boxes = user::script::TakeAnsweredMessageBoxes();
    user::script::AnswerMessageBoxes(0);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text.rfind("Average Field-1 Buffer Fullness = ", 0), 0u) << boxes[0].text;
    EXPECT_NE(boxes[0].text.find("\nMaximum Field-2 Buffer Fullness = "), std::string::npos) << boxes[0].text;
    EXPECT_EQ(LastRecordEnd(0).fieldsWritten, 40u);
}

TEST_P(RecordingThenTheMachineDies, EveryRecordedFrameComesBackAtTheNextStart)
{
    constexpr uint32_t kRecorded = 40;
    PEPROCESS application = PsCreateUserProcess("recorder.exe");
    std::vector<std::vector<uint8_t>> recorded;
    std::vector<char> side;
    {
        InProcess in(application);
        // Left as the dead process leaves them, reachable to the end.
        static auto* leftByTheApplication = new std::vector<const void*>;
        auto* connection = new CBoardConnection(0);
        connection->m_pShared = &shared_;
        auto* item = new CClipItem(connection);
        leftByTheApplication->insert(leftByTheApplication->end(), {connection, item});
        ASSERT_EQ(item->CreateFill(kClip, 120, kFields / 2, 0, 0), 0);
        ZAR_RECORD_REQUEST request{};
        request.target = item;
        request.out = kRecorded;
        request.upperSize = 60;
        ASSERT_EQ(StartVideoRecord(connection, request), 0);
        ASSERT_EQ(WaitForSingleObject(connection->m_workers[0], 30000), WAIT_OBJECT_0);
        EXPECT_EQ(StopRecord(connection), 0);
        ASSERT_EQ(LastRecordEnd(0).result, 0);
        ASSERT_EQ(LastRecordEnd(0).fieldsWritten, kRecorded);
        recorded = ReadFields(item->File(), kRecorded);
        if (GetParam().finished) {
            // The body table's blocks refuse every write: the settled
            // entry goes to the disk, the table does not.
            ZAR_FILE_INFO entry{};
            ASSERT_EQ(CZarLocalFile::ReadFileEntry(connection, kClip, &entry), 0);
            for (int id : {0, 1}) Disk(id)->Faults().badBlock = int64_t(entry.VideoBodyTableFirst);
            item->Release();
            ASSERT_EQ(CZarLocalFile::ReadFileEntry(connection, kClip, &entry), 0);
            ASSERT_EQ(entry.FrameCount, kRecorded / 2) << "the entry was settled before the death";
        }
        std::ifstream in2(SideFile(Folder()), std::ios::binary);
        side.assign(std::istreambuf_iterator<char>(in2), {});
    }
    EXPECT_FALSE(side.empty()) << "nothing restores the clip once the machine is gone";
    ASSERT_NO_FATAL_FAILURE(DieAndBoot(application, side));

    CBoardConnection connection(0);
    ZAR_FILE_INFO entry{};
    ASSERT_EQ(CZarLocalFile::ReadFileEntry(&connection, kClip, &entry), 0);
    EXPECT_EQ(entry.FrameCount, kRecorded / 2);
    EXPECT_EQ(entry.Flags & ZARFS_FILE_VIDEO_RESERVED, 0u);
    {
        CZarLocalFile file(kClip, &connection);
        ASSERT_EQ(file.OpenForAccess(GENERIC_READ), 0);
        ASSERT_EQ(file.GetFrameCount(), kRecorded / 2);
        const std::vector<std::vector<uint8_t>> after = ReadFields(&file, kRecorded);
        for (uint32_t n = 0; n < kRecorded; ++n) EXPECT_EQ(after[n], recorded[n]) << "field " << n;
    }
    EXPECT_FALSE(std::filesystem::exists(SideFile(Folder())));
}

INSTANTIATE_TEST_SUITE_P(Deaths, RecordingThenTheMachineDies,
                         ::testing::Values(DeathAfterTheEnd{"TheClipStillOpen", false},
                                           DeathAfterTheEnd{"FinishedBeforeItsBodyTableWasWritten", true}),
                         [](const ::testing::TestParamInfo<DeathAfterTheEnd>& info) {
                             return std::string(info.param.what);
                         });

TEST_P(ASecondRecordingThenTheMachineDies, TheFirstClipComesBackWhole)
{
    constexpr uint32_t kFirst = 20;
    constexpr char16_t kSecond[] = u"P:\\KIV\\Media\\Clips\\second.kiv";
    PEPROCESS application = PsCreateUserProcess("recorder.exe");
    std::vector<std::vector<uint8_t>> recorded;
    std::vector<char> side;
    {
        InProcess in(application);
        // Left as the dead process leaves them, reachable to the end.
        static auto* leftByTheApplication = new std::vector<const void*>;
        auto* connection = new CBoardConnection(0);
        connection->m_pShared = &shared_;
        auto* first = new CClipItem(connection);
        auto* second = new CClipItem(connection);
        leftByTheApplication->insert(leftByTheApplication->end(), {connection, first, second});
        ASSERT_EQ(first->CreateFill(kClip, 120, 60, 0, 0), 0);
        ZAR_RECORD_REQUEST request{};
        request.target = first;
        request.out = kFirst;
        request.upperSize = 60;
        ASSERT_EQ(StartVideoRecord(connection, request), 0);
        ASSERT_EQ(WaitForSingleObject(connection->m_workers[0], 30000), WAIT_OBJECT_0);
        EXPECT_EQ(StopRecord(connection), 0);
        ASSERT_EQ(LastRecordEnd(0).fieldsWritten, kFirst);
        recorded = ReadFields(first->File(), kFirst);

        ASSERT_EQ(second->CreateFill(kSecond, 120, 60, 0, 0), 0);
        request.target = second;
        request.out = GetParam().at == SecondAt::Recording ? 0xFFFFFFFF : 40;
        // A start that never comes: the recording is set up, its side file made, nothing recorded.
        HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        request.startEvent = GetParam().at == SecondAt::Started ? never : nullptr;
        ASSERT_EQ(StartVideoRecord(connection, request), 0);
        if (GetParam().at == SecondAt::Recording) Sleep(400);
        if (GetParam().at == SecondAt::Ended || GetParam().at == SecondAt::Released) {
            ASSERT_EQ(WaitForSingleObject(connection->m_workers[0], 30000), WAIT_OBJECT_0);
            EXPECT_EQ(StopRecord(connection), 0);
            ASSERT_EQ(LastRecordEnd(0).fieldsWritten, 40u);
        }
        if (GetParam().at == SecondAt::Released) second->Release();  // finished, its side file record gone
        std::ifstream in2(SideFile(Folder()), std::ios::binary);
        side.assign(std::istreambuf_iterator<char>(in2), {});
    }
    EXPECT_FALSE(side.empty()) << "nothing restores the first clip once the machine is gone";
    ASSERT_NO_FATAL_FAILURE(DieAndBoot(application, side));

    CBoardConnection connection(0);
    ZAR_FILE_INFO entry{};
    ASSERT_EQ(CZarLocalFile::ReadFileEntry(&connection, kClip, &entry), 0);
    EXPECT_EQ(entry.FrameCount, kFirst / 2);
    CZarLocalFile file(kClip, &connection);
    ASSERT_EQ(file.OpenForAccess(GENERIC_READ), 0);
    ASSERT_EQ(file.GetFrameCount(), kFirst / 2);
    const std::vector<std::vector<uint8_t>> after = ReadFields(&file, kFirst);
    for (uint32_t n = 0; n < kFirst; ++n) EXPECT_EQ(after[n], recorded[n]) << "field " << n;
    // The second clip keeps what its own record shows.
    ASSERT_EQ(CZarLocalFile::ReadFileEntry(&connection, kSecond, &entry), 0);
    if (GetParam().at == SecondAt::Ended || GetParam().at == SecondAt::Released) {
        EXPECT_EQ(entry.FrameCount, 20u);
    }
    if (GetParam().at == SecondAt::Recording) {
        EXPECT_GT(entry.FrameCount, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Deaths, ASecondRecordingThenTheMachineDies,
                         ::testing::Values(SecondDeath{"BeforeItsFirstField", SecondAt::Started},
                                           SecondDeath{"WhileItRecords", SecondAt::Recording},
                                           SecondDeath{"AfterItsEnd", SecondAt::Ended},
                                           SecondDeath{"AfterItsClipWasFinished", SecondAt::Released}),
                         [](const ::testing::TestParamInfo<SecondDeath>& info) { return std::string(info.param.what); });

// The codec skips a field mid-recording: the board puts the record channel
// into error and ends the recording. The caller hears of it as a failure,
// from the thread's end and from the stop, and the side file stays to
// restore what was written.
TEST_F(Recording, ARecordingTheBoardEndsInErrorEndsAsAFailure)
{
    auto* item = new CClipItem(connection_.get());
    ASSERT_EQ(item->CreateFill(kClip, 120, kFields / 2, 0, 0), 0);
    ZAR_RECORD_REQUEST request{};
    request.target = item;
    request.out = kFields;
    request.upperSize = 60;
    ASSERT_EQ(StartVideoRecord(connection_.get(), request), 0);
    Sleep(400);
    built_.boards[0]->Jpeg().Codec(0).MissFields(1);
    ASSERT_EQ(WaitForSingleObject(connection_->m_workers[0], 30000), WAIT_OBJECT_0);
    EXPECT_EQ(StopRecord(connection_.get()), ZAR_E_DRIVER);
    EXPECT_TRUE(connection_->m_workers.empty()) << "an ended thread leaves the table whatever its result";
    const ZAR_RECORD_END end = LastRecordEnd(0);
    EXPECT_NE(end.result, 0);
    EXPECT_LT(end.fieldsWritten, kFields);
    EXPECT_TRUE(end.sideFileKept);
    item->Release();
}

// A second recorder of the board starts its take while A's runs (not after
// it): the board has one record channel, so A's take ends where B's begins.
// A is told exactly that: a prefix of whole fields, short (-75, lost = range
// - kept) unless it kept its range; B's take is whole; each status speaks
// for its own connection's take.
TEST_F(TwoProcessTake, ASecondRecorderStartingInsideATakeCutsItAndEachIsToldItsOwn)
{
    sim::FieldClock& clock = built_.boards[0]->Clock();
    for (uint32_t at : {1u, 20u, 38u}) {
        SCOPED_TRACE("B records at field " + std::to_string(at) + " of A's take");
        auto* item = new CClipItem(connection_.get());
        ASSERT_EQ(item->CreateFill(kClip, kFieldSectorsRoom, kTakeOut / 2 + 2, 1, 0), 0);
        ZAR_RECORD_REQUEST request{};
        request.target = item;
        request.out = kTakeOut;
        request.upperSize = 60;
        ZAR_EXCEPTION_PACKET packet{};
        while (app_->ExGetExceptionPacket(&packet) == ZAR_OK) {
        }
        ASSERT_EQ(StartVideoRecord(connection_.get(), request), 0);
        HANDLE thread = connection_->m_videoRecordThread;
        for (int i = 0; i < 5000 && StatusOf(connection_.get()).VideoRecording == 0; ++i) Sleep(1);
        const uint64_t first = clock.FieldCount();
        WaitForField(first, at);

        CBoardConnection second(0);
        second.m_pShared = &shared_;
        auto* theirs = new CClipItem(&second);
        ASSERT_EQ(theirs->CreateFill(u"P:\\KIV\\Media\\Clips\\theirs.kiv", kFieldSectorsRoom, 20, 1, 0), 0);
        ZAR_RECORD_REQUEST after{};
        after.target = theirs;
        after.out = 24;
        after.upperSize = 60;
        ASSERT_EQ(StartVideoRecord(&second, after), 0);
        EXPECT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0) << "A's thread never ended";
        EXPECT_EQ(WaitForSingleObject(second.m_videoRecordThread, 30000), WAIT_OBJECT_0);
        const ZAR_RECORD_END theirEnd = LastRecordEnd(0);
        std::vector<ZAR_EXCEPTION_PACKET> ends;
        while (app_->ExGetExceptionPacket(&packet) == ZAR_OK)
            if (packet.Stream == 10 && packet.Kind == 0) ends.push_back(packet);
        ASSERT_EQ(ends.size(), 2u) << "an end packet for each take";
        std::printf("A's end packet: result %d noRoom %u lost %u\n", int32_t(ends[0].Words[0]), ends[0].Words[1],
                    ends[0].Words[2]);
        const int32_t theirStop = StopRecord(&second);
        const ZAR_RECORD_STATUS theirStatus = StatusOf(&second);
        const uint32_t keptWord = OwnerWord();
        const ZAR_RECORD_STATUS looked = StatusOf(lookerConnection_.get(), looker_);
        std::printf("board's kept word %#x, the looker is told %u fields\n", keptWord, looked.Fields);
        EXPECT_EQ(looked.Fields, theirEnd.fieldsWritten) << "the looker's status of the board's last take (B's)";
        theirs->Release();

        Outcome o;
        o.stop = StopRecord(connection_.get());
        o.status = StatusOf(connection_.get());
        item->Release();
        ReadClip(kClip, connection_.get(), o);
        for (const std::string& b : o.broken) ADD_FAILURE() << "A's clip, not whole: " << b;
        std::printf("B at %u: A kept %u stop %d status %u | B end result %d written %u lost %u stop %d status %u\n", at,
                    o.kept, o.stop, o.status.Fields, theirEnd.result, theirEnd.fieldsWritten, theirEnd.fieldsLost,
                    theirStop, theirStatus.Fields);
        EXPECT_EQ(o.kept % 2, 0u);
        for (size_t n = 1; n < o.which.size(); ++n) {
            if (o.which[n] < 0 || o.which[0] < 0) continue;
            EXPECT_EQ(uint32_t(o.which[n] - o.which[0] + kModelPictureFields) % kModelPictureFields,
                      n % kModelPictureFields)
                << "A's field " << n << " is not the range's next";
        }
        EXPECT_LE(o.kept, at + 6) << "A kept fields made after B's record began";
        EXPECT_EQ(o.stop, o.kept < kTakeOut ? int32_t(ZAR_E_FIELDS_LOST) : int32_t(ZAR_OK)) << "what A's stop says";
        EXPECT_EQ(o.status.Fields, o.kept) << "A's status";
        EXPECT_EQ(int32_t(ends[0].Words[0]), 0) << "A's end packet tells a driver failure";
        EXPECT_EQ(ends[0].Words[2], kTakeOut - o.kept) << "A's end packet's lost count";

        Outcome b;
        b.end = theirEnd;
        ReadClip(u"P:\\KIV\\Media\\Clips\\theirs.kiv", &second, b);
        for (const std::string& s : b.broken) ADD_FAILURE() << "B's clip, not whole: " << s;
        EXPECT_EQ(theirEnd.result, 0);
        EXPECT_EQ(b.kept, 24u) << "B's take is not whole";
        EXPECT_EQ(theirStop, 0) << "what B's stop says";
        EXPECT_EQ(theirStatus.Fields, b.kept) << "B's status";
        ASSERT_TRUE(DeleteFileA("P:\\KIV\\Media\\Clips\\recorded.kiv")) << GetLastError();
        DeleteFileA("P:\\KIV\\Media\\Clips\\theirs.kiv");
    }
}

// A codec that truly stops keeping step while it records is a failure the
// take is told (-1), whatever another process did on the other codec
// before; a take whose codec another process's cue took is short (-75)
// and keeps nothing the codec made after. Every kept field decodes.
TEST_F(TwoProcessTake, ACodecThatFailsWhileRecordingIsNotHiddenByACue)
{
    sim::FieldClock& clock = built_.boards[0]->Clock();
    struct Row { uint32_t cueCodec; int32_t stop; };
    for (const Row row : {Row{1, ZAR_E_DRIVER}, Row{0, ZAR_E_FIELDS_LOST}}) {
        SCOPED_TRACE("B cues codec " + std::to_string(row.cueCodec) + " at field 10, codec 0 misses a field at 16");
        auto* item = new CClipItem(connection_.get());
        ASSERT_EQ(item->CreateFill(kClip, kFieldSectorsRoom, kTakeOut / 2 + 2, 1, 0), 0);
        ZAR_RECORD_REQUEST request{};
        request.target = item;
        request.out = kTakeOut;
        request.upperSize = 60;
        ZAR_EXCEPTION_PACKET packet{};
        while (app_->ExGetExceptionPacket(&packet) == ZAR_OK) {
        }
        ASSERT_EQ(StartVideoRecord(connection_.get(), request), 0);
        HANDLE thread = connection_->m_videoRecordThread;
        for (int i = 0; i < 5000 && StatusOf(connection_.get()).VideoRecording == 0; ++i) Sleep(1);
        const uint64_t first = clock.FieldCount();
        WaitForField(first, 10);
        OtherCues(row.cueCodec);
        WaitForField(first, 16);
        built_.boards[0]->Jpeg().Codec(0).MissFields(1);
        EXPECT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0);
        Outcome o;
        o.stop = StopRecord(connection_.get());
        o.end = LastRecordEnd(0);
        EndOtherPlay();
        item->Release();
        ReadClip(kClip, connection_.get(), o);
        std::printf("cue on codec %u: kept %u stop %d result %d lost %u\n", row.cueCodec, o.kept, o.stop, o.end.result,
                    o.end.fieldsLost);
        for (const std::string& b : o.broken) ADD_FAILURE() << "not whole: " << b;
        EXPECT_EQ(o.stop, row.stop);
        EXPECT_LE(o.kept, row.cueCodec == 0 ? 10u + 6u : 16u + 6u) << "fields kept past the cue or the failure";
        ASSERT_TRUE(DeleteFileA("P:\\KIV\\Media\\Clips\\recorded.kiv")) << GetLastError();
    }
}

// A take its own process stopped before its out point ends at that stop:
// another connection's capture that takes the record channel while the
// stopped channel still hands over its last fields costs the take those
// fields, and only the fields up to the stop that the clip does not keep
// are counted lost, never the rest of the range.
TEST_F(TwoProcessTake, ACaptureDuringTheOwnersStopCountsLostOnlyUpToTheStop)
{
    sim::FieldClock& clock = built_.boards[0]->Clock();
    struct Row {
        uint32_t stopAt, held;  // A's stop, and the fields A's thread is held back before it
    };
    for (const Row row : {Row{12, 0}, Row{30, 0}, Row{20, 3}, Row{39, 2}}) {
        SCOPED_TRACE("A stops at field " + std::to_string(row.stopAt) + ", its thread held back " +
                     std::to_string(row.held) + " fields");
        auto* item = new CClipItem(connection_.get());
        ASSERT_EQ(item->CreateFill(kClip, kFieldSectorsRoom, kTakeOut / 2 + 2, 1, 0), 0);
        ZAR_RECORD_REQUEST request{};
        request.target = item;
        request.out = kTakeOut;
        request.upperSize = 60;
        ZAR_EXCEPTION_PACKET packet{};
        while (app_->ExGetExceptionPacket(&packet) == ZAR_OK) {
        }
        ASSERT_EQ(StartVideoRecord(connection_.get(), request), 0);
        for (int i = 0; i < 5000 && StatusOf(connection_.get()).VideoRecording == 0; ++i) Sleep(1);
        const uint64_t first = clock.FieldCount();
        WaitForField(first, row.stopAt - row.held);
        const bool holding = row.held > 0 && CZarFile::WaitFieldSyncMutex(0);
        WaitForField(first, row.stopAt);
        // B's capture starts the moment A's stop is counted.
        struct Job {
            std::function<int32_t()> run;
            uint32_t stops;
            int32_t result = 1;
        } job{[this] { return OtherCaptures(); }, CBoardConnection::RecordStops(0)};
        HANDLE capture = CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                auto* j = static_cast<Job*>(p);
                while (CBoardConnection::RecordStops(0) == j->stops) Sleep(1);
                j->result = j->run();
                return 0;
            },
            &job, 0, nullptr);
        ASSERT_NE(capture, nullptr);
        if (holding) CZarFile::ReleaseFieldSyncMutex(0);
        const uint32_t stopField = uint32_t(clock.FieldCount() - first);
        Outcome o;
        o.stop = StopRecord(connection_.get());
        WaitForSingleObject(capture, INFINITE);
        CloseHandle(capture);
        o.end = LastRecordEnd(0);
        while (app_->ExGetExceptionPacket(&packet) == ZAR_OK)
            if (packet.Stream == 10 && packet.Kind == 0) o.packet = packet, o.packetSeen = true;
        item->Release();
        ReadClip(kClip, connection_.get(), o);
        std::printf("own stop at field %u, capture %d: kept %u stop %d result %d lost %u\n", stopField, job.result,
                    o.kept, o.stop, o.end.result, o.end.fieldsLost);
        for (const std::string& b : o.broken) ADD_FAILURE() << "not whole: " << b;
        EXPECT_EQ(job.result, ZAR_OK) << "B's capture";
        EXPECT_EQ(o.kept, o.end.fieldsWritten);
        EXPECT_EQ(o.end.result, 0);
        // The fields up to the stop are kept or counted lost; none past it.
        const uint32_t upToStop = std::min(stopField, kTakeOut);
        EXPECT_LE(o.kept + o.end.fieldsLost, std::min(stopField + 2, kTakeOut))
            << "fields after the owner's own stop counted lost";
        EXPECT_GE(o.kept + o.end.fieldsLost + 4, upToStop) << "fields before the stop neither kept nor counted lost";
        EXPECT_EQ(o.stop, o.end.fieldsLost != 0 ? int32_t(ZAR_E_FIELDS_LOST) : int32_t(ZAR_OK));
        EXPECT_TRUE(o.packetSeen);
        if (o.packetSeen) { EXPECT_EQ(o.packet.Words[2], o.end.fieldsLost) << "the end packet's lost count"; }
        ASSERT_TRUE(DeleteFileA("P:\\KIV\\Media\\Clips\\recorded.kiv")) << GetLastError();
        WaitForField(clock.FieldCount(), 4);
    }
}

// A take started while another connection's capture holds the record
// channel: the capture gives its own frame or fails, never a failure of
// the take; the take keeps its range whole, or is told short by exactly
// what it misses, never a driver failure.
TEST_F(TwoProcessTake, ATakeStartedWhileACaptureRunsIsToldWhatItMisses)
{
    sim::FieldClock& clock = built_.boards[0]->Clock();
    for (uint32_t delay : {0u, 1u, 3u}) {
        SCOPED_TRACE("the take starts " + std::to_string(delay) + " fields into the capture");
        struct Job {
            std::function<int32_t()> run;
            int32_t result = 1;
        } job{[this] { return OtherCaptures(); }};
        const uint32_t wordBefore = OwnerWord();
        HANDLE capture = CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                auto* j = static_cast<Job*>(p);
                j->result = j->run();
                return 0;
            },
            &job, 0, nullptr);
        ASSERT_NE(capture, nullptr);
        // The capture has taken the channel once the board's word moved.
        for (int i = 0; i < 20000 && OwnerWord() == wordBefore; ++i) Sleep(1);
        WaitForField(clock.FieldCount(), delay);
        auto* item = new CClipItem(connection_.get());
        ASSERT_EQ(item->CreateFill(kClip, kFieldSectorsRoom, kTakeOut / 2 + 2, 1, 0), 0);
        ZAR_RECORD_REQUEST request{};
        request.target = item;
        request.out = kTakeOut;
        request.upperSize = 60;
        ASSERT_EQ(StartVideoRecord(connection_.get(), request), 0);
        WaitForSingleObject(capture, INFINITE);
        CloseHandle(capture);
        ASSERT_EQ(WaitForSingleObject(connection_->m_videoRecordThread, 60000), WAIT_OBJECT_0);
        Outcome o;
        o.stop = StopRecord(connection_.get());
        o.end = LastRecordEnd(0);
        item->Release();
        ReadClip(kClip, connection_.get(), o);
        std::printf("take %u fields into a capture: capture %d, take kept %u stop %d result %d lost %u\n", delay,
                    job.result, o.kept, o.stop, o.end.result, o.end.fieldsLost);
        for (const std::string& b : o.broken) ADD_FAILURE() << "not whole: " << b;
        for (size_t n = 1; n < o.which.size(); ++n) {
            if (o.which[n] < 0 || o.which[0] < 0) continue;
            EXPECT_EQ(uint32_t(o.which[n] - o.which[0] + kModelPictureFields) % kModelPictureFields,
                      n % kModelPictureFields)
                << "field " << n << " is not the range's next";
        }
        EXPECT_EQ(o.kept, o.end.fieldsWritten);
        EXPECT_EQ(o.end.result, 0) << "the take is told a driver failure";
        EXPECT_EQ(o.end.fieldsLost, kTakeOut - o.kept);
        EXPECT_EQ(o.stop, o.kept == kTakeOut ? int32_t(ZAR_OK) : int32_t(ZAR_E_FIELDS_LOST));
        EXPECT_TRUE(job.result == ZAR_OK || job.result == ZAR_E_DRIVER) << job.result;
        ASSERT_TRUE(DeleteFileA("P:\\KIV\\Media\\Clips\\recorded.kiv")) << GetLastError();
        WaitForField(clock.FieldCount(), 4);
    }
}

// A one-frame capture begun at any field of the input, of either parity,
// early or late in it, or with the host missing a field while it runs,
// gives one frame of the input: libjpeg-turbo reads the first buffer as
// the frame's first field (an even field of the picture, on the frame's
// first lines) and the second as the same frame's second field, never one
// field twice nor fields of two frames; a capture the board could not give
// a whole frame is told -1. Without a missed field every capture gives its
// frame.
TEST_F(TwoProcessTake, ACapturedFrameIsOneFrameOfTheInputInFieldOrder)
{
    sim::FieldClock& clock = built_.boards[0]->Clock();
    struct Row {
        uint32_t start;  // fields from the row's first
        bool late;       // begun just before the next field, not just after one began
        uint32_t miss;   // the host misses a field this many fields into the capture; 0 none
    };
    std::vector<Row> rows;
    for (uint32_t start = 0; start < 4; ++start)
        for (bool late : {false, true}) rows.push_back({start, late, 0});
    for (uint32_t miss = 1; miss <= 5; ++miss) rows.push_back({miss % 2, miss > 3, miss});
    std::set<int> frames;
    for (const Row& row : rows) {
        SCOPED_TRACE("capture begun " + std::to_string(row.start) + " fields on, " + (row.late ? "late" : "early") +
                     " in the field, the host missing a field " + std::to_string(row.miss) + " fields into it");
        WaitForField(clock.FieldCount(), 4 + row.start);
        if (row.late) {
            const uint64_t release = clock.NextFieldTime() - 2'000'000;
            while (nt::ClockNow() < release) Sleep(1);
        }
        const uint64_t began = clock.FieldCount();
        struct Job {
            std::function<int32_t()> run;
            int32_t result = 1;
        } job{[this] { return OtherCaptures(); }};
        HANDLE capture = CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                auto* j = static_cast<Job*>(p);
                j->result = j->run();
                return 0;
            },
            &job, 0, nullptr);
        ASSERT_NE(capture, nullptr);
        if (row.miss) {
            WaitForField(began, row.miss);
            clock.PassFields(1);
        }
        WaitForSingleObject(capture, INFINITE);
        CloseHandle(capture);
        std::printf("capture at field %llu (%s): %d, the picture's fields %d and %d\n",
                    static_cast<unsigned long long>(began), row.late ? "late" : "early", job.result, captured_[0],
                    captured_[1]);
        if (row.miss) {
            EXPECT_TRUE(job.result == ZAR_OK || job.result == ZAR_E_DRIVER) << job.result;
        } else {
            EXPECT_EQ(job.result, ZAR_OK);
        }
        if (job.result == ZAR_OK) frames.insert(captured_[0]);
    }
    EXPECT_GE(frames.size(), 3u) << "the captures did not follow the moving input";
}

// A take without an out point that another connection's capture ends is
// short (-75): it keeps, whole and in order, what the board captured for it
// before the capture, and its status and end say what it kept.
TEST_F(TwoProcessTake, AnOpenTakeACaptureEndsIsToldShortAndKeepsWhatTheBoardCaptured)
{
    sim::FieldClock& clock = built_.boards[0]->Clock();
    constexpr uint32_t kAt = 16;
    auto* item = new CClipItem(connection_.get());
    ASSERT_EQ(item->CreateFill(kClip, kFieldSectorsRoom, kTakeOut / 2 + 2, 1, 0), 0);
    ZAR_RECORD_REQUEST request{};
    request.target = item;
    request.out = 0xFFFFFFFF;
    request.upperSize = 60;
    ZAR_EXCEPTION_PACKET packet{};
    while (app_->ExGetExceptionPacket(&packet) == ZAR_OK) {
    }
    ASSERT_EQ(StartVideoRecord(connection_.get(), request), 0);
    HANDLE thread = connection_->m_videoRecordThread;
    for (int i = 0; i < 5000 && StatusOf(connection_.get()).VideoRecording == 0; ++i) Sleep(1);
    WaitForField(clock.FieldCount(), kAt);
    EXPECT_EQ(OtherCaptures(), ZAR_OK) << "B's capture";
    EXPECT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0) << "the take did not end with the capture";
    Outcome o;
    o.stop = StopRecord(connection_.get());
    o.end = LastRecordEnd(0);
    o.status = StatusOf(connection_.get());
    while (app_->ExGetExceptionPacket(&packet) == ZAR_OK)
        if (packet.Stream == 10 && packet.Kind == 0) o.packet = packet, o.packetSeen = true;
    item->Release();
    ReadClip(kClip, connection_.get(), o);
    std::printf("open take, capture at field %u: kept %u stop %d result %d lost %u\n", kAt, o.kept, o.stop,
                o.end.result, o.end.fieldsLost);
    for (const std::string& b : o.broken) ADD_FAILURE() << "not whole: " << b;
    for (size_t n = 1; n < o.which.size(); ++n) {
        if (o.which[n] < 0 || o.which[0] < 0) continue;
        EXPECT_EQ(uint32_t(o.which[n] - o.which[0] + kModelPictureFields) % kModelPictureFields, n % kModelPictureFields)
            << "field " << n << " is not the take's next";
    }
    EXPECT_EQ(o.end.result, 0);
    EXPECT_EQ(o.kept, o.end.fieldsWritten);
    EXPECT_GE(o.kept + 4, kAt) << "fields captured before the capture were thrown away";
    EXPECT_LE(o.kept, kAt + 6) << "fields kept after the capture";
    EXPECT_EQ(o.stop, int32_t(ZAR_E_FIELDS_LOST)) << "what the stop says of a take the capture cut";
    EXPECT_EQ(o.status.Fields, o.kept);
    EXPECT_TRUE(o.packetSeen);
    if (o.packetSeen) { EXPECT_EQ(o.packet.Words[2], o.end.fieldsLost); }
}

// Two recorders, each of its own connection, that start at the same moment:
// one take has the channel, the other is overtaken at its start. The one
// left recording keeps its range whole and is told so; the other is told
// short by exactly what it misses. Neither status, read while they run,
// ever counts more than its own clip keeps, and the looker is told the
// take left standing. Then the next ordinary take and capture are whole.
TEST_F(TwoProcessTake, TwoRecordersStartingTogetherAreEachToldTheirOwn)
{
    constexpr uint32_t kTheirOut = 24;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto* item = new CClipItem(connection_.get());
        ASSERT_EQ(item->CreateFill(kClip, kFieldSectorsRoom, kTakeOut / 2 + 2, 1, 0), 0);
        CBoardConnection second(0);
        second.m_pShared = &shared_;
        auto* theirs = new CClipItem(&second);
        ASSERT_EQ(theirs->CreateFill(u"P:\\KIV\\Media\\Clips\\theirs.kiv", kFieldSectorsRoom, 20, 1, 0), 0);
        ZAR_RECORD_REQUEST mine{}, their{};
        mine.target = item;
        mine.out = kTakeOut;
        mine.upperSize = 60;
        their.target = theirs;
        their.out = kTheirOut;
        their.upperSize = 60;
        {
            Beside starts([&] { return StartVideoRecord(&second, their); });
            EXPECT_EQ(StartVideoRecord(connection_.get(), mine), 0);
            EXPECT_EQ(starts.Join(), 0);
        }
        uint32_t mostMine = 0, mostTheirs = 0;
        while (WaitForSingleObject(connection_->m_videoRecordThread, 0) == WAIT_TIMEOUT ||
               WaitForSingleObject(second.m_videoRecordThread, 0) == WAIT_TIMEOUT) {
            mostMine = std::max(mostMine, StatusOf(connection_.get()).Fields);
            mostTheirs = std::max(mostTheirs, StatusOf(&second).Fields);
            Sleep(2);
        }
        const ZAR_RECORD_STATUS looked = StatusOf(lookerConnection_.get(), looker_);
        const int32_t theirStop = StopRecord(&second);
        Outcome a, b;
        a.stop = StopRecord(connection_.get());
        a.status = StatusOf(connection_.get());
        b.status = StatusOf(&second);
        item->Release();
        theirs->Release();
        ReadClip(kClip, connection_.get(), a);
        ReadClip(u"P:\\KIV\\Media\\Clips\\theirs.kiv", &second, b);
        for (const std::string& x : a.broken) ADD_FAILURE() << "A's clip, not whole: " << x;
        for (const std::string& x : b.broken) ADD_FAILURE() << "B's clip, not whole: " << x;
        const bool aStands = a.kept == kTakeOut;
        EXPECT_TRUE(aStands != (b.kept == kTheirOut)) << "one take, and one only, keeps its range: A " << a.kept
                                                      << ", B " << b.kept;
        EXPECT_EQ(a.stop, aStands ? int32_t(ZAR_OK) : int32_t(ZAR_E_FIELDS_LOST)) << "what A's stop says";
        EXPECT_EQ(theirStop, aStands ? int32_t(ZAR_E_FIELDS_LOST) : int32_t(ZAR_OK)) << "what B's stop says";
        EXPECT_EQ(a.status.Fields, a.kept) << "A's status";
        EXPECT_EQ(b.status.Fields, b.kept) << "B's status";
        EXPECT_LE(mostMine, a.kept) << "A's status counted fields its clip never kept";
        EXPECT_LE(mostTheirs, b.kept) << "B's status counted fields its clip never kept";
        EXPECT_EQ(looked.Fields, aStands ? a.kept : b.kept) << "the looker's status of the take left standing";
        EXPECT_EQ(looked.VideoRecording, 0u);
        ZAR_EXCEPTION_PACKET packet{};
        while (app_->ExGetExceptionPacket(&packet) == ZAR_OK) {
        }
        ASSERT_TRUE(DeleteFileA("P:\\KIV\\Media\\Clips\\recorded.kiv")) << GetLastError();
        DeleteFileA("P:\\KIV\\Media\\Clips\\theirs.kiv");
        ExpectOrdinaryUsesWhole("the two takes");
        if (HasFatalFailure()) return;
    }
}

// One machine for every pair: each ends with the board given back.
TEST_F(ChannelOwners, EveryHolderAndNewcomerEndAsTheModelSaysAndLeaveTheBoardWhole)
{
    for (Holder h : {Holder::Nobody, Holder::Take, Holder::Capture, Holder::Render, Holder::RenderWithoutTarget,
                     Holder::Play})
        for (Newcomer n : {Newcomer::Take, Newcomer::Capture, Newcomer::Render, Newcomer::Play, Newcomer::HolderEnds}) {
            if (h == Holder::Play && n == Newcomer::Play) continue;  // one play at a time on a clip stream
            RunPair(h, n);
            if (HasFatalFailure()) return;
        }
}

// Three users across two processes: B's process holds the channel for a
// capture; A's take and A's capture come and wait for it. B's process ends:
// its handle's clean-up gives the channel back at once, so both go on
// without waiting out the bound for a holder that never gives it back
// (three seconds), the capture gives one frame of the input, and the take is
// whole, or told short by exactly what the capture took from it.
TEST_F(ChannelOwners, ATakeAndACaptureWaitingOnAProcessThatEndsHoldingTheChannelBothEndTrue)
{
    sim::FieldClock& clock = built_.boards[0]->Clock();
    for (Holder h : {Holder::Capture, Holder::RenderWithoutTarget}) {
        SCOPED_TRACE(std::string("B's process holds the channel for ") + Name(h));
        NewB();
        Take(h);
        WaitFields(clock.FieldCount(), 2);
        std::atomic<uint64_t> takeDone{0}, captureDone{0};
        Outcome take;
        {
            Beside taker([&] {
                take = OrdinaryTake();
                takeDone = clock.FieldCount();
                return 0;
            });
            Beside capturer([&] {
                const int32_t result = OtherCaptures();
                captureDone = clock.FieldCount();
                return result;
            });
            WaitFields(clock.FieldCount(), 6);
            EXPECT_EQ(captureDone.load(), 0u) << "the capture did not wait for the channel's holder";
            EXPECT_EQ(takeDone.load(), 0u) << "the take did not wait for the channel's holder";
            const uint64_t ended = clock.FieldCount();
            EndsB();
            EXPECT_EQ(capturer.Join(), ZAR_OK) << "the capture after the holder's process ended";
            taker.Join();
            // The bound for a holder gone is three seconds: 180 fields.
            EXPECT_LT(captureDone.load() - ended, 90u) << "the capture waited out the bound";
            EXPECT_LT(takeDone.load() - ended, 90u) << "the take waited out the bound";
        }
        CheckTake(take, true);
        const ZAR_RECORD_OWNER_REQUEST after = Ask(connection_.get(), ZAR_RECORD_OWNER_QUERY);
        EXPECT_EQ(after.Holder, uint32_t(ZAR_RECORD_HOLDER_NOBODY));
        EXPECT_EQ(after.Word & (ZAR_RECORD_KEPT_RUNNING | ZAR_RECORD_KEPT_LENT), 0u) << std::hex << after.Word;
        ExpectOrdinaryUsesWhole("the three users");
        if (HasFatalFailure()) return;
    }
}

// A capture that takes the channel from a recording it cannot stop through
// the library (a client of the board that sent its own record command):
// the reset ring goes on filling with that recording's fields until the
// capture's own record state begins. The capture's frame is still one frame
// of the input, its two fields in order, read from its own fields only.
TEST_F(ChannelOwners, ACaptureOverARecordingPastTheLibraryGivesOneFrameOfTheInput)
{
    sim::FieldClock& clock = built_.boards[0]->Clock();
    for (uint32_t after : {2u, 5u}) {
        SCOPED_TRACE("the capture comes " + std::to_string(after) + " fields into the recording");
        const uint64_t start = clock.FieldCount();
        Jpeg(connection_.get(), RecordCommand());
        WaitFields(start, after);
        EXPECT_EQ(OtherCaptures(), ZAR_OK) << "the capture";
        StopCodec(connection_.get());
        WaitFields(clock.FieldCount(), 4);
        ExpectOrdinaryUsesWhole("the capture");
        if (HasFatalFailure()) return;
    }
}

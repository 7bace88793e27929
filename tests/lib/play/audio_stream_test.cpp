// Audio items and streams: gaps read as silence and the end reported, a
// silence item's fields, items read at their own offsets, mapped items
// read in runs, the settings block, and the stream-read export's checks.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/core/zar_app.h"
#include "lib/core/zar_connection.h"
#include "lib/play/zar_audio_item.h"
#include "lib/play/zar_audio_obj_user.h"
#include "lib/play/zar_audio_stream.h"
#include "tests/platform/win32/w32_machine.h"

namespace {

constexpr uint32_t kRate = 48000;
// At the board's 29.97 frames a second.
constexpr double kSamplesPerField = 800.8;

int64_t FieldSample(int64_t field) { return int64_t(double(field) * kSamplesPerField + 0.5); }

// A mono 16-bit source at the output rate whose sample k is Marked(k), and
// the reads its callback was asked for.
int16_t Marked(int64_t k) { return int16_t(1 + k % 20000); }
constexpr uint32_t kSourceFrames = 200000;
// Reads that do not go on about where the one before ended (a source reads
// a few samples either side for its filter): the pieces read.
int pieces = 0;
uint32_t lastEnd = 0xFFFFFFFF;

uint32_t OpenSource(uint32_t, uint32_t* rate, uint32_t* bits, uint32_t* channels, uint32_t* bytes)
{
    *rate = kRate;
    *bits = 16;
    *channels = 1;
    *bytes = kSourceFrames * 2;
    return 1;
}
uint32_t ReadSource(uint32_t, void* buffer, uint32_t offset, uint32_t bytes)
{
    if (lastEnd == 0xFFFFFFFF || std::abs(int64_t(offset) - int64_t(lastEnd)) > 256) ++pieces;
    lastEnd = offset + bytes;
    auto* out = static_cast<int16_t*>(buffer);
    for (uint32_t i = 0; i < bytes / 2; ++i) out[i] = Marked(offset / 2 + i);
    return 1;
}
void CloseSource(uint32_t) {}

uint32_t Address(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

ZAR_AUDIO_ITEM_OPEN UserRecord()
{
    ZAR_AUDIO_ITEM_OPEN r{};
    r.SourceKind = ZAR_AUDIO_SOURCE_USER;
    r.Parameter[1] = Address(reinterpret_cast<const void*>(&OpenSource));
    r.Parameter[2] = Address(reinterpret_cast<const void*>(&ReadSource));
    r.Parameter[3] = Address(reinterpret_cast<const void*>(&CloseSource));
    return r;
}

CAudioItem* OpenUser()
{
    auto* item = new CAudioItem(nullptr);
    EXPECT_EQ(item->Open(UserRecord(), 0), ZAR_OK);
    return item;
}

// The mapped item's table: frame f plays frames[f] of the item 'target'.
uint32_t target = 0;
std::vector<uint32_t> frames;
uint32_t Map(uint32_t, uint32_t frame, uint32_t* item, uint32_t* itemFrame)
{
    if (frame >= frames.size()) return 0;
    *item = target;
    *itemFrame = frames[frame];
    return 1;
}

CZarDll* App()
{
    static CZarDll* app = new CZarDll;  // the export frame's application object
    return app;
}

}  // namespace

TEST(AudioStreams, AnEmptyStreamReadsSilenceAndReportsTheEnd)
{
    auto& stream = *new CAudioStream(nullptr);  // released at the end
    stream.Prepare(kRate);
    std::vector<int16_t> buffer(300, 0x5555);
    bool end = false;
    EXPECT_TRUE(stream.Read(1000, 100, buffer.data(), 3, true, &end));
    EXPECT_TRUE(end);
    for (size_t i = 0; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], i % 3 == 0 ? 0 : 0x5555) << i;
    stream.Release();
}

TEST(AudioStreams, ASilenceItemOfTenFramesCoversTwentyFields)
{
    uint32_t handle = 0;
    EXPECT_EQ(CAudioItem::CreateSilence(nullptr, 0, &handle), ZAR_E_BAD_ARGUMENT);
    EXPECT_EQ(handle, 0xFFFFFFFFu);
    ASSERT_EQ(CAudioItem::CreateSilence(nullptr, 10, &handle), ZAR_OK);
    CHandleRef<CAudioItem> item(handle);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->Length(), 20u);
    auto& stream = *new CAudioStream(nullptr);  // released at the end
    ASSERT_EQ(stream.InsertItem(item.Get(), 40), ZAR_OK);
    ZAR_STREAM_QUERY query{};
    ASSERT_EQ(stream.Query(&query), ZAR_OK);
    EXPECT_EQ(query.First, 40u);
    EXPECT_EQ(query.End, 60u);
    // Inside the item the end is not reached; a range past its last field is.
    stream.Prepare(kRate);
    std::vector<int16_t> buffer(100, 7);
    bool end = true;
    EXPECT_TRUE(stream.Read(FieldSample(60) - 100, 100, buffer.data(), 1, true, &end));
    EXPECT_FALSE(end);
    EXPECT_EQ(buffer, std::vector<int16_t>(100, 0));
    EXPECT_TRUE(stream.Read(FieldSample(60) - 50, 100, buffer.data(), 1, true, &end));
    EXPECT_TRUE(end);
    stream.Release();
    item->Release();
}

TEST(AudioStreams, ItemsReadFromTheirOwnStartAndGapsAreSilence)
{
    auto& stream = *new CAudioStream(nullptr);  // released at the end
    CAudioItem* first = OpenUser();
    CAudioItem* second = OpenUser();
    ASSERT_EQ(stream.InsertItem(first, 10), ZAR_OK);
    ASSERT_EQ(stream.InsertItem(second, first->Length() + 20), ZAR_OK);
    stream.Prepare(kRate);
    const int64_t start = FieldSample(10), gapEnd = FieldSample(first->Length() + 20);
    const int64_t firstEnd = FieldSample(10 + first->Length());
    // Around both ends of the first item and into the second.
    struct Span {
        int64_t from;
        uint32_t count;
    } spans[] = {{start - 40, 80}, {firstEnd - 40, uint32_t(gapEnd - firstEnd + 80)}};
    for (const Span& s : spans) {
        std::vector<int16_t> buffer(s.count, 0x5555);
        bool end = true;
        ASSERT_TRUE(stream.Read(s.from, s.count, buffer.data(), 1, true, &end));
        EXPECT_FALSE(end);
        for (uint32_t i = 0; i < s.count; ++i) {
            const int64_t at = s.from + i;
            const int16_t expected = at < start              ? 0
                                     : at < firstEnd         ? Marked(at - start)
                                     : at < gapEnd           ? 0
                                                             : Marked(at - gapEnd);
            ASSERT_EQ(buffer[i], expected) << "sample " << at;
        }
    }
    first->Release();
    second->Release();
    stream.Release();
}

TEST(AudioStreams, AMappedItemReadsConsecutiveFramesInOnePieceAndSplitsAtAJump)
{
    CAudioItem* source = OpenUser();
    target = source->Handle();
    const double samplesPerFrame = 2 * kSamplesPerField;
    auto frameStart = [&](int64_t f) { return int64_t(double(f) * samplesPerFrame + 0.5); };
    struct Case {
        const char* what;
        std::vector<uint32_t> frames;
        int pieces;
    } cases[] = {
        {"frames 0-9 play 100-109", {100, 101, 102, 103, 104, 105, 106, 107, 108, 109}, 1},
        {"a jump after frame 4", {100, 101, 102, 103, 104, 110, 111, 112, 113, 114}, 2},
        {"a frame played twice", {100, 101, 102, 103, 104, 104, 105, 106, 107, 108}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        frames = c.frames;
        auto* mapped = new CAudioItem(nullptr);
        mapped->MakeMapped(10, 0, &Map);
        EXPECT_EQ(mapped->Length(), 20u);
        const uint32_t count = uint32_t(frameStart(10));
        std::vector<int16_t> buffer(count);
        pieces = 0;
        lastEnd = 0xFFFFFFFF;
        ASSERT_TRUE(mapped->ReadAt(0, count, kRate, buffer.data(), 1));
        EXPECT_EQ(pieces, c.pieces);
        // Each run of consecutive frames is one continuous piece of the source.
        for (uint32_t f = 0; f < 10;) {
            uint32_t last = f;
            while (last + 1 < 10 && c.frames[last + 1] == c.frames[last] + 1) ++last;
            for (int64_t at = frameStart(f); at < frameStart(last + 1); ++at)
                ASSERT_EQ(buffer[at], Marked(frameStart(c.frames[f]) + at - frameStart(f))) << "frame " << f;
            f = last + 1;
        }
        mapped->Release();
    }
    // A frame the callback does not map plays silence.
    frames = {100};
    auto* mapped = new CAudioItem(nullptr);
    mapped->MakeMapped(2, 0, &Map);
    std::vector<int16_t> buffer(size_t(frameStart(2)), 0x5555);
    ASSERT_TRUE(mapped->ReadAt(0, uint32_t(buffer.size()), kRate, buffer.data(), 1));
    EXPECT_EQ(buffer[0], Marked(frameStart(100)));
    EXPECT_EQ(buffer.back(), 0);
    mapped->Release();
    source->Release();
}

TEST(AudioItems, TheSettingsBlockAppliesWhatItsMaskSelects)
{
    ZAR_AUDIO_ITEM_OPEN tone{};
    tone.SourceKind = ZAR_AUDIO_SOURCE_TONE;
    tone.Parameter[0] = 1000;
    tone.Parameter[1] = 10000;
    auto* item = new CAudioItem(nullptr);
    ASSERT_EQ(item->Open(tone, 0), ZAR_OK);
    ZAR_AUDIO_MODIFY settings{};
    settings.OutField = 7;
    EXPECT_EQ(item->Modify(ZAR_AUDIO_MODIFY_OUT, settings), ZAR_OK);
    EXPECT_EQ(item->Length(), 7u);
    EXPECT_EQ(item->Source()->OutPoint().AsField(), 7u);
    // Refused values change nothing.
    settings.Reverse = 2;
    settings.Speed = 0;
    settings.OutField = 9;
    EXPECT_EQ(item->Modify(ZAR_AUDIO_MODIFY_REVERSE | ZAR_AUDIO_MODIFY_OUT, settings), ZAR_E_BAD_ARGUMENT);
    EXPECT_EQ(item->Modify(ZAR_AUDIO_MODIFY_SPEED | ZAR_AUDIO_MODIFY_OUT, settings), ZAR_E_BAD_ARGUMENT);
    EXPECT_EQ(item->Length(), 7u);
    // A length the owning stream cannot give it.
    auto& stream = *new CAudioStream(nullptr);  // released at the end
    uint32_t silence = 0;
    ASSERT_EQ(CAudioItem::CreateSilence(nullptr, 5, &silence), ZAR_OK);
    CHandleRef<CAudioItem> next(silence);
    ASSERT_EQ(stream.InsertItem(item, 0), ZAR_OK);
    ASSERT_EQ(stream.InsertItem(next.Get(), 10), ZAR_OK);
    settings = {};
    settings.Length = 12;
    EXPECT_EQ(item->Modify(ZAR_AUDIO_MODIFY_LENGTH, settings), ZAR_E_STREAM_LENGTH);
    settings.Length = 10;
    EXPECT_EQ(item->Modify(ZAR_AUDIO_MODIFY_LENGTH, settings), ZAR_OK);
    EXPECT_EQ(item->Length(), 10u);
    // Silence has no settings.
    EXPECT_EQ(next->Modify(ZAR_AUDIO_MODIFY_OUT, settings), ZAR_E_DRIVER);
    ZAR_AUDIO_ITEM_OPEN query{};
    EXPECT_EQ(next->Query(&query), ZAR_E_DRIVER);
    EXPECT_EQ(item->Query(&query), ZAR_OK);
    EXPECT_EQ(query.SourceKind, ZAR_AUDIO_SOURCE_TONE);
    EXPECT_EQ(query.Parameter[0], 1000u);
    EXPECT_EQ(query.Settings.Length, 0u);  // its position
    EXPECT_EQ(uint32_t{query.Settings.OutField}, 10u);  // a copy: the record is packed
    next->Release();
    item->Release();
    stream.Release();
}

// The buffer of ZarPlyReadAudioStreamData must be writable for count x
// stride samples, computed in 64 bits: a product that wraps in 32 bits
// would otherwise pass the test with a tiny size and write far past it.
TEST(AudioStreams, TheStreamReadExportRefusesBadRecordsAndAWrappingBufferSize)
{
    App();
    CAudioStream* stream = new CAudioStream(nullptr);
    CAudioItem* item = OpenUser();
    ASSERT_EQ(stream->InsertItem(item, 0), ZAR_OK);
    item->Release();
    std::vector<int16_t> buffer(64, 0x5555);
    void* noAccess = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(noAccess, MAP_FAILED);
    const ZAR_AUDIO_STREAM_READ good{stream->Handle(), kRate, 0, 0, 32, 2, Address(buffer.data())};
    struct Case {
        const char* what;
        void (*change)(ZAR_AUDIO_STREAM_READ&, uint32_t);
        int32_t result;
    } cases[] = {
        {"rate 999", [](ZAR_AUDIO_STREAM_READ& r, uint32_t) { r.SampleRate = 999; }, ZAR_E_BAD_ARGUMENT},
        {"rate 384001", [](ZAR_AUDIO_STREAM_READ& r, uint32_t) { r.SampleRate = 384001; }, ZAR_E_BAD_ARGUMENT},
        {"stride 0", [](ZAR_AUDIO_STREAM_READ& r, uint32_t) { r.Stride = 0; }, ZAR_E_BAD_ARGUMENT},
        {"2^31 x 2 samples: 2^33 bytes",
         [](ZAR_AUDIO_STREAM_READ& r, uint32_t) { r.Count = 0x80000000u, r.Stride = 2; }, ZAR_E_BAD_ARGUMENT},
        {"2^30 x 2 samples: 2^32 bytes",
         [](ZAR_AUDIO_STREAM_READ& r, uint32_t) { r.Count = 0x40000000u, r.Stride = 2; }, ZAR_E_BAD_ARGUMENT},
        {"a buffer not writable", [](ZAR_AUDIO_STREAM_READ& r, uint32_t none) { r.Buffer = none; },
         ZAR_E_BAD_ARGUMENT},
        {"not a stream", [](ZAR_AUDIO_STREAM_READ& r, uint32_t) { r.Stream = 0x7777; }, ZAR_E_BAD_HANDLE},
        {"rate 1000", [](ZAR_AUDIO_STREAM_READ& r, uint32_t) { r.SampleRate = 1000; }, ZAR_OK},
        {"good", [](ZAR_AUDIO_STREAM_READ&, uint32_t) {}, ZAR_OK},
    };
    for (const Case& c : cases) {
        ZAR_AUDIO_STREAM_READ r = good;
        c.change(r, Address(noAccess));
        EXPECT_EQ(ZarPlyReadAudioStreamData(&r), c.result) << c.what;
    }
    // The good read wrote every second sample from the item's start.
    for (size_t i = 0; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], i % 2 ? 0x5555 : Marked(i / 2)) << i;
    ::munmap(noAccess, 4096);
    stream->Release();
}

TEST(AudioItems, TheItemExportsOpenQueryModifyCloneAndPlaceItems)
{
    App();
    CBoardConnection* board = new CBoardConnection(0);
    board->m_handedOut = true;
    const ZAR_BOARD handle = board->AsHandle();
    ZAR_AUDIO_ITEM_OPEN open{};
    open.SourceKind = ZAR_AUDIO_SOURCE_TONE;
    open.Parameter[0] = 440;
    open.Parameter[1] = 8000;
    uint32_t item = 0;
    ASSERT_EQ(ZarPlyOpenAudioItem(handle, &open, &item), ZAR_OK);
    open.SourceKind = 9;
    uint32_t bad = 0;
    EXPECT_EQ(ZarPlyOpenAudioItem(handle, &open, &bad), ZAR_E_BAD_ARGUMENT);
    EXPECT_EQ(bad, 0xFFFFFFFFu);

    ZAR_AUDIO_ITEM_MODIFY modify{};
    modify.Mask = ZAR_AUDIO_MODIFY_OUT | ZAR_AUDIO_MODIFY_FADES;
    modify.Settings.OutField = 30;
    modify.Settings.FadeIn = 100;
    ASSERT_EQ(ZarPlyModifyAudioItem(item, &modify), ZAR_OK);
    uint32_t clone = 0;
    ASSERT_EQ(ZarPlyCloneAudioItem(handle, item, &clone, 0), ZAR_OK);
    ZAR_AUDIO_ITEM_OPEN query{};
    ASSERT_EQ(ZarPlyQueryAudioItem(clone, &query), ZAR_OK);
    EXPECT_EQ(query.Parameter[0], 440u);
    EXPECT_EQ(uint32_t{query.Settings.OutField}, 30u);
    EXPECT_EQ(uint32_t{query.Settings.FadeIn}, 100u);

    ZAR_AUDIO_CALLBACK_ITEM mapped{0, 0, Address(reinterpret_cast<const void*>(&Map)), 0};
    EXPECT_EQ(ZarPlyCreateAudioCallbackItem(handle, &mapped), ZAR_E_BAD_ARGUMENT);
    mapped.Frames = 4;
    ASSERT_EQ(ZarPlyCreateAudioCallbackItem(handle, &mapped), ZAR_OK);
    EXPECT_EQ(ZarPlyQueryAudioItem(mapped.Item, &query), ZAR_E_DRIVER);

    uint32_t stream = 0;
    ASSERT_EQ(ZarPlyCreateAudioStream(handle, &stream), ZAR_OK);
    ZAR_STREAM_ITEM entry{stream, item, 0};
    EXPECT_EQ(ZarPlyAudioStreamInsertItem(handle, &entry), ZAR_OK);
    entry = {stream, clone, 20};
    EXPECT_EQ(ZarPlyAudioStreamInsertItem(handle, &entry), -1) << "shares frames with the first";
    entry.Position = 30;
    EXPECT_EQ(ZarPlyAudioStreamInsertItem(handle, &entry), ZAR_OK);
    entry.Position = 100;
    EXPECT_EQ(ZarPlyAudioStreamRepositionItem(handle, &entry), ZAR_OK);
    entry = {stream, stream, 0};
    EXPECT_EQ(ZarPlyAudioStreamInsertItem(handle, &entry), ZAR_E_BAD_HANDLE);
    entry = {stream, clone, 0};
    EXPECT_EQ(ZarPlyAudioStreamRemoveItem(handle, &entry), ZAR_OK);
    EXPECT_EQ(ZarPlyAudioStreamRemoveItem(handle, &entry), ZAR_E_DRIVER);

    for (uint32_t h : {item, clone, mapped.Item, stream}) EXPECT_EQ(ZarDereferenceObject(h), ZAR_OK);
    CBoardConnection::TakeHandedOut(handle);
    delete board;
}

// A new length or out point that would carry an item's end (position plus
// length) past the last field of the time line is refused, as the
// insertion of such an item is; the stream's query then still reports the
// item's true end. Tried at an odd and an even position; each row ends
// with an ordinary new length that is taken.
TEST(AudioItems, ALengthWhoseEndWouldNotFitTheTimeLineIsRefused)
{
    struct Case {
        uint32_t position, fields;
        uint32_t mask;
        int32_t result;
        const char* what;
    } cases[] = {
        {1, 0xFFFFFFFF, ZAR_AUDIO_MODIFY_LENGTH, ZAR_E_STREAM_LENGTH, "odd position, length to the field past the top"},
        {1, 0xFFFFFFFE, ZAR_AUDIO_MODIFY_LENGTH, ZAR_OK, "odd position, length to the last field"},
        {0, 0xFFFFFFFF, ZAR_AUDIO_MODIFY_LENGTH, ZAR_OK, "position 0, the longest length"},
        {3, 0xFFFFFFFD, ZAR_AUDIO_MODIFY_OUT, ZAR_E_STREAM_LENGTH, "odd position, out point one past the top"},
        {3, 0xFFFFFFFC, ZAR_AUDIO_MODIFY_OUT, ZAR_OK, "odd position, out point at the last field"},
    };
    for (const Case& c : cases) {
        ZAR_AUDIO_ITEM_OPEN tone{};
        tone.SourceKind = ZAR_AUDIO_SOURCE_TONE;
        tone.Parameter[0] = 1000;
        tone.Parameter[1] = 10000;
        auto* item = new CAudioItem(nullptr);
        ASSERT_EQ(item->Open(tone, 0), ZAR_OK);
        auto* stream = new CAudioStream(nullptr);
        ASSERT_EQ(stream->InsertItem(item, c.position), ZAR_OK);
        const uint32_t before = item->Length();
        ZAR_AUDIO_MODIFY settings{};
        settings.Length = c.fields;
        settings.OutField = c.fields;
        EXPECT_EQ(item->Modify(c.mask, settings), c.result) << c.what;
        EXPECT_EQ(item->Length(), c.result == ZAR_OK ? c.fields : before) << c.what;
        ZAR_STREAM_QUERY q{};
        q.Stream = stream->Handle();
        ASSERT_EQ(PlyStreamQuery(&q, false), ZAR_OK);
        EXPECT_EQ(uint64_t(q.End), uint64_t(c.position) + item->Length()) << c.what;
        // The next ordinary use: a length of ten fields.
        settings.Length = 10;
        EXPECT_EQ(item->Modify(ZAR_AUDIO_MODIFY_LENGTH, settings), ZAR_OK) << c.what;
        ASSERT_EQ(PlyStreamQuery(&q, false), ZAR_OK);
        EXPECT_EQ(q.End, c.position + 10) << c.what;
        item->Release();
        stream->Release();
    }
}

// The creation exports as an application calls them, on a simulated board
// with a media volume: clip items created and opened with the field size
// their data rate asks for, the virtual, memory-file and wave record items,
// clip streams, a recording started and stopped through the record export,
// and the live source's argument checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "include/zarkd.h"
#include "include/zarkd_jpeg.h"
#include "include/zarply.h"
#include "lib/core/zar_app.h"
#include "lib/core/zar_connection.h"
#include "lib/play/zar_audio_item.h"
#include "lib/play/zar_clip_stream.h"
#include "lib/play/zar_create_records.h"
#include "lib/play/zar_live_sink_file.h"
#include "lib/play/zar_live_source.h"
#include "lib/play/zar_local_file.h"
#include "lib/play/zar_record.h"
#include "lib/play/zar_wave_item.h"
#include "tests/lib/play/media_library_machine.h"

namespace {

// Lies on the media volume's letter set in SetUp. CreateRecord names it, so only one created clip
// exists at a time.
constexpr char kClip[] = "P:\\KIV\\Media\\Clips\\created.kiv";
// The handle the exports leave on a failed open, and in KeyItem when no key is created.
constexpr uint32_t kNone = 0xFFFFFFFF;

// The records carry addresses as 32-bit words, and this keeps only the low 32 bits of the pointer.
uint32_t Word(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

// The tests hold these in blocks that close before ZarDereferenceObject, so whatever the wrapper
// holds is gone before the handle's reference is given back.
template <class T>
CHandleRef<T> Object(uint32_t handle)
{
    return CHandleRef<T>(handle);
}

// Publishes a frame into a live ring every frame period, each field of it
// filled with its own number (frame k: fields 2k and 2k + 1) in 32-bit words.
class RingFeeder {
public:
    // A ring field of 4 sectors is 2048 bytes, or 512 32-bit words. It differs from the 9-sector
    // empty field, which is how CheckRecordedFields tells ring fields apart.
    static constexpr uint32_t kSectors = 4;

    explicit RingFeeder(CSysLiveSinkVideoFile& writer) : m_writer(writer)
    {
        // The thread starts inside the constructor, after m_writer and m_stop are already
        // initialised, so Feed never sees them unset.
        m_thread = CreateThread(nullptr, 0, Entry, this, 0, nullptr);
    }
    ~RingFeeder()
    {
        // The destructor waits for the thread, so the feeder must go before the writer whose ring
        // it fills. The tests declare it after the writer so it is destroyed first.
        m_stop = true;
        WaitForSingleObject(m_thread, INFINITE);
        CloseHandle(m_thread);
    }

private:
    static DWORD WINAPI Entry(LPVOID self)
    {
        static_cast<RingFeeder*>(self)->Feed();
        return 0;
    }
    void Feed()
    {
        ZAR_LIVE_RING_HEADER* h = m_writer.Header();
        // The slot size table and the slot data both lie inside the ring's mapped header, at
        // offsets the header itself gives.
        auto* table = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(h) + h->TableOffset);
        uint8_t* data = reinterpret_cast<uint8_t*>(h) + h->DataOffset;
        for (uint32_t frame = 0; !m_stop; ++frame) {
            for (uint32_t parity = 0; parity < 2; ++parity) {
                // A frame's two fields take adjacent slots from WriteCount's slot: with 16 slots
                // and a WriteCount of 5, slots 5 and 6.
                const uint32_t slot = (h->WriteCount % h->Slots) + parity;
                auto* words = reinterpret_cast<uint32_t*>(data + slot * h->SlotSize);
                // Frame 3 fills its fields with 6 and 7, so a reader can tell from any word which
                // ring field it holds.
                std::fill(words, words + kSectors * 128, 2 * frame + parity);
                table[slot] = kSectors * 512;
            }
            // Publish comes only after both slots and their table entries are written. The 33 ms
            // sleep is about one frame at 29.97 frames a second.
            m_writer.Publish();
            Sleep(33);
        }
    }

    CSysLiveSinkVideoFile& m_writer;
    HANDLE m_thread = nullptr;
    // Written by the test's thread and read by the feeder's loop on each frame.
    volatile bool m_stop = false;
};

// Every field of a recorded clip that holds a ring field (4 sectors, the
// empty field's image has 9): one field's words throughout, of the place's
// parity, never of an older frame than the one before it (a frame is
// repeated while the ring holds less than the allowed lag). Returns how
// many there were.
uint32_t CheckRecordedFields(uint32_t item, uint32_t fields)
{
    auto clip = Object<CClipItem>(item);
    EXPECT_TRUE(clip);
    if (!clip) return 0;
    uint32_t found = 0, last = 0;
    std::vector<uint32_t> words(RingFeeder::kSectors * 128);
    for (uint32_t n = 0; n < fields; ++n) {
        // Any field of another size is skipped, such as the 9-sector empty field written while the
        // ring had nothing newer.
        if (clip->GetFieldSize(n) != int32_t(RingFeeder::kSectors)) continue;
        EXPECT_EQ(clip->ReadField(n, words.data(), uint32_t(words.size() * 4)), ZAR_OK) << n;
        const uint32_t w = words[0];
        EXPECT_EQ(std::count(words.begin(), words.end(), w), ptrdiff_t(words.size())) << "field " << n;
        // Even places of the clip must hold even ring fields, so fields never swap within a frame.
        EXPECT_EQ(w & 1, n & 1) << "field " << n << " holds ring field " << w;
        // Ring frames, that is words divided by 2, may repeat but never go back. Ring field 7
        // (frame 3) after field 8 (frame 4) would fail.
        EXPECT_GE(w / 2, last / 2) << "field " << n;
        last = w;
        ++found;
    }
    return found;
}

class CreateExports : public MediaLibraryMachine {
protected:
    // Two simulated drives, formatted together as the one "Media" volume in SetUp.
    std::vector<sim::DriveConfig> Drives() override { return {Drive(0, 32768), Drive(1, 32768)}; }

    void SetUp() override
    {
        MediaFsMachine::SetUp();
        // On a fatal failure of the machine's start, nothing below runs.
        if (HasFatalFailure()) return;
        ASSERT_EQ(Format(u"Media", {0, 1}), ZARFS_FORMAT_OK);
        ASSERT_TRUE(CreateDirectoryA("P:\\KIV\\Media\\Clips", nullptr)) << GetLastError();
        app_ = std::make_unique<CZarDll>();
        connection_ = std::make_unique<CBoardConnection>(0);
        ASSERT_NE(connection_->m_hBoard, INVALID_HANDLE_VALUE);
        shared_.Standard = 525;
        shared_.SystemPrefsBatch = 8;
        shared_.MediaDriveLetter = 'P';
        connection_->m_pShared = &shared_;
        connection_->m_handedOut = true;  // as an open hands it to the application
        board_ = connection_->AsHandle();
        // The request buffer doubles as the reply buffer. Channel 2 is reset before every test.
        ZAR_JPEG_COMMAND reset{};
        reset.Command = ZAR_JPEG_CMD_RESET;
        reset.Channel = 2;
        DWORD bytes = 0;
        ASSERT_TRUE(SendDeviceRequest(connection_->m_hBoard, IOCTL_ZAR_JPEG_COMMAND, &reset, sizeof reset, &reset,
                                      sizeof reset, &bytes, nullptr));
        // Gives the video input changing frames, for the recordings to capture.
        built_.boards[0]->VideoIn().UseMovingTestPattern(30, 24);
    }
    void TearDown() override
    {
        connection_.reset();
        app_.reset();
        MediaLibraryMachine::TearDown();
    }

    ZAR_CLIP_ITEM_CREATE CreateRecord(uint32_t frames, uint32_t fillRate, uint32_t flags = 0, uint32_t keyRate = 0)
    {
        // The last two words are the fill and key handles. They are preset to 0x5A5A5A5A so a test
        // can see whether the export wrote them.
        return {Word(kClip), frames, fillRate, keyRate, flags, 0x5A5A5A5A, 0x5A5A5A5A};
    }

    ZAR_BOARD_SHARED shared_{};
    std::unique_ptr<CZarDll> app_;
    std::unique_ptr<CBoardConnection> connection_;
    ZAR_BOARD board_ = nullptr;
};

// The three refusals check, in order: the frame count, the fill rate, and a key's rate when the
// key flag is set.
TEST_F(CreateExports, AClipItemNeedsFramesAFillRateAndWithAKeyAKeyRate)
{
    struct Case {
        const char* what;
        ZAR_CLIP_ITEM_CREATE record;
    } cases[] = {
        {"no frames", CreateRecord(0, 0x500000)},
        {"no fill rate", CreateRecord(10, 0)},
        {"a key without its rate", CreateRecord(10, 0x500000, ZAR_CLIP_CREATE_KEY, 0)},
    };
    for (Case& c : cases) {
        EXPECT_EQ(ZarPlyCreateClipItem(board_, &c.record), ZAR_E_BAD_ARGUMENT) << c.what;
        // A refused create must leave the record's output handle as it was.
        EXPECT_EQ(c.record.FillItem, 0x5A5A5A5Au) << c.what;
    }
    // No refused create may leave a file behind.
    EXPECT_EQ(GetFileAttributesA(kClip), INVALID_FILE_ATTRIBUTES);
}

TEST_F(CreateExports, TheDataRateSizesTheClipsFieldsWithTheBoardsMarginOnTop)
{
    struct Case {
        const char* what;
        uint32_t standard;
        uint32_t margin;
        uint32_t rate;
        uint32_t sectors;
        bool uncompressed;
    } cases[] = {
        {"all ones at 525 lines", 525, 30, 0xFFFFFFFF, 684, true},
        {"all ones but bit 0 at 525 lines", 525, 0, 0xFFFFFFFE, 684, true},
        {"all ones at 625 lines", 625, 30, 0xFFFFFFFF, 810, true},
        {"5 MB a second, no margin", 525, 0, 0x500000, 170, false},   // 5,242,880 / 30,720
        {"5 MB a second, 30 % margin", 525, 30, 0x500000, 221, false},
        {"5 MB a second at 625 lines", 625, 0, 0x500000, 204, false},  // / 25,600
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        shared_.Standard = c.standard;
        shared_.OverBudget = c.margin;
        ZAR_CLIP_ITEM_CREATE record = CreateRecord(5, c.rate);
        ASSERT_EQ(ZarPlyCreateClipItem(board_, &record), ZAR_OK);
        EXPECT_EQ(record.KeyItem, kNone);
        {
            auto item = Object<CClipItem>(record.FillItem);
            ASSERT_TRUE(item);
            // Five frames make ten fields.
            EXPECT_EQ(item->Length(), 10u);
            auto* file = dynamic_cast<CZarLocalFile*>(item->File());
            ASSERT_NE(file, nullptr);
            EXPECT_EQ(file->SectorsPerField(), c.sectors);
            EXPECT_EQ(item->IsUncompressed(), c.uncompressed ? 1u : 0u);
        }
        // The reference is given back and the file deleted, so the next case creates the same path
        // afresh.
        EXPECT_EQ(ZarDereferenceObject(record.FillItem), ZAR_OK);
        ASSERT_TRUE(DeleteFileA(kClip));
    }
}

TEST_F(CreateExports, AKeyItemIsCreatedOnTheFillItemsClip)
{
    ZAR_CLIP_ITEM_CREATE record = CreateRecord(5, 0x500000, ZAR_CLIP_CREATE_KEY, 0x200000);
    ASSERT_EQ(ZarPlyCreateClipItem(board_, &record), ZAR_OK);
    {
        auto fill = Object<CClipItem>(record.FillItem);
        auto key = Object<CClipItem>(record.KeyItem);
        ASSERT_TRUE(fill);
        ASSERT_TRUE(key);
        EXPECT_FALSE(fill->IsKey());
        EXPECT_TRUE(key->IsKey());
        // Both items share the same file object. The key channel lives in the fill clip's file.
        EXPECT_EQ(key->File(), fill->File());
        EXPECT_EQ(key->Length(), 10u);
    }
    EXPECT_EQ(ZarDereferenceObject(record.KeyItem), ZAR_OK);
    EXPECT_EQ(ZarDereferenceObject(record.FillItem), ZAR_OK);
}

TEST_F(CreateExports, OpeningAClipThatIsNotThereLeavesAllOnesInTheHandle)
{
    struct Case {
        const char* what;
        const char* path;
    } cases[] = {
        {"on the media volume", "P:\\KIV\\Media\\Clips\\absent.kiv"},
        {"on an ordinary volume", "C:\\absent.kiv"},
    };
    for (const Case& c : cases) {
        // Item is preset to show that a failed open overwrites it with all ones.
        ZAR_CLIP_ITEM_OPEN open{};
        open.Path = Word(c.path);
        open.Item = 0x5A5A5A5A;
        EXPECT_LT(ZarPlyOpenClipItem(board_, &open), 0) << c.what;
        EXPECT_EQ(uint32_t{open.Item}, kNone) << c.what;  // a copy: the record is packed
    }
    ZAR_CLIP_ITEM_OPEN noPath{};
    // A record with no path fails with the driver's code, not an argument error, and still leaves
    // all ones.
    EXPECT_EQ(ZarPlyOpenClipItem(board_, &noPath), ZAR_E_DRIVER);
    EXPECT_EQ(uint32_t{noPath.Item}, kNone);
}

TEST_F(CreateExports, ClipItemsStandOnAClipStreamAndOtherItemsAreRefused)
{
    ZAR_VIRTUAL_ITEM black{ZAR_VIRTUAL_BLACK, 10, 0, 0};
    ASSERT_EQ(ZarPlyCreateVirtualItem(board_, &black), ZAR_OK);
    uint32_t stream = 0;
    ASSERT_EQ(ZarPlyCreateClipStream(board_, &stream), ZAR_OK);
    ZAR_STREAM_ITEM entry{stream, black.Item, 4};
    ASSERT_EQ(ZarPlyClipStreamInsertItem(board_, &entry), ZAR_OK);
    // An item can stand on a stream only once. Moving it goes through the reposition export
    // instead.
    EXPECT_EQ(ZarPlyClipStreamInsertItem(board_, &entry), ZAR_E_ITEM_ON_STREAM);
    entry.Position = 40;
    ASSERT_EQ(ZarPlyClipStreamRepositionItem(board_, &entry), ZAR_OK);
    ZAR_STREAM_QUERY query{};
    query.Stream = stream;
    query.Item = black.Item;
    ASSERT_EQ(ZarPlyStreamQuery(&query), ZAR_OK);
    EXPECT_EQ(query.Position, 40u);
    EXPECT_EQ(query.Count, 1u);

    // A wave item is not a clip item: the stream and the modify refuse it.
    ZAR_WAVE_REC_ITEM wave{};
    wave.Path = Word("C:\\refused.wav");
    wave.Rate = 48000;
    wave.Flags = ZAR_WAVE_CREATE_ALWAYS;
    const int32_t waveItem = ZarPlyCreateWaveRecItem(board_, &wave);
    ASSERT_GT(waveItem, 0);
    ZAR_STREAM_ITEM wrong{stream, uint32_t(waveItem), 100};
    EXPECT_EQ(ZarPlyClipStreamInsertItem(board_, &wrong), ZAR_E_BAD_HANDLE);
    ZAR_CLIP_ITEM_PARAMS params{};
    EXPECT_EQ(ZarPlyModifyClipItem(uint32_t(waveItem), &params), ZAR_E_BAD_HANDLE);
    // A sub-range record holds the item, its first and end fields, and the new handle, which stays
    // 0 when the build fails.
    uint32_t waveRange[4] = {uint32_t(waveItem), 0, 2, 0};
    EXPECT_EQ(ZarPlyBuildSubRange(waveRange), ZAR_E_DRIVER);  // not an item with sub-ranges
    EXPECT_EQ(waveRange[3], 0u);
    EXPECT_EQ(ZarDereferenceObject(uint32_t(waveItem)), ZAR_OK);

    // A sub-range is a new item of its own, on no stream.
    uint32_t range[4] = {black.Item, 2, 6, 0};
    // Fields 2 to 6 of the black item make an item of 4 fields.
    ASSERT_EQ(ZarPlyBuildSubRange(range), ZAR_OK);
    {
        auto part = Object<CClipItem>(range[3]);
        ASSERT_TRUE(part);
        EXPECT_EQ(part->Length(), 4u);
        EXPECT_EQ(part->Stream(), nullptr);
    }
    EXPECT_EQ(ZarDereferenceObject(range[3]), ZAR_OK);

    ASSERT_EQ(ZarPlyClipStreamRemoveItem(board_, &entry), ZAR_OK);
    // A second removal of the same entry fails, and the stream is empty again.
    EXPECT_EQ(ZarPlyClipStreamRemoveItem(board_, &entry), ZAR_E_DRIVER);
    EXPECT_EQ(ZarPlyIsStreamEmpty(stream), 1);
    EXPECT_EQ(ZarDereferenceObject(stream), ZAR_OK);
    EXPECT_EQ(ZarDereferenceObject(black.Item), ZAR_OK);
}

TEST_F(CreateExports, VirtualCallbackAndMemoryFileItemsCheckTheirRecords)
{
    struct Virtual {
        uint32_t kind;
        uint32_t frames;
        int32_t result;
    } virtuals[] = {
        {ZAR_VIRTUAL_BLACK, 10, ZAR_OK},
        {ZAR_VIRTUAL_OPAQUE_KEY, 3, ZAR_OK},
        {ZAR_VIRTUAL_SILENCE, 10, ZAR_OK},  // an audio item
        {4, 10, ZAR_E_BAD_ARGUMENT},
        {ZAR_VIRTUAL_BLACK, 0, ZAR_E_BAD_ARGUMENT},
    };
    for (const Virtual& v : virtuals) {
        SCOPED_TRACE("kind " + std::to_string(v.kind) + ", frames " + std::to_string(v.frames));
        // The last word is preset. No case here expects ZAR_E_DRIVER, so the refused ones leave it
        // unchecked.
        ZAR_VIRTUAL_ITEM record{v.kind, v.frames, 0, 0x5A5A5A5A};
        ASSERT_EQ(ZarPlyCreateVirtualItem(board_, &record), v.result);
        if (v.result == ZAR_OK && v.kind == ZAR_VIRTUAL_SILENCE) {
            auto item = Object<CAudioItem>(record.Item);
            ASSERT_TRUE(item);
            // A silence item is an audio item, yet it has the same two fields a frame as the video
            // kinds.
            EXPECT_EQ(item->Length(), 2 * v.frames);
            EXPECT_EQ(ZarDereferenceObject(record.Item), ZAR_OK);
        } else if (v.result == ZAR_OK) {
            auto item = Object<CClipItem>(record.Item);
            ASSERT_TRUE(item);
            EXPECT_EQ(item->Length(), 2 * v.frames);
            EXPECT_EQ(ZarDereferenceObject(record.Item), ZAR_OK);
        } else if (v.result == ZAR_E_DRIVER) {
            EXPECT_EQ(record.Item, kNone);
        }
    }

    // A callback item needs its function word. A zero there is refused.
    ZAR_CLIP_CALLBACK_ITEM noCallback{20, 0, 0, 0};
    EXPECT_EQ(ZarPlyCreateClipCallbackItem(board_, &noCallback), ZAR_E_BAD_ARGUMENT);
    // The unary plus turns the captureless lambda into a plain function pointer, so it can travel
    // as a word.
    auto map = +[](uint32_t, uint32_t, uint32_t*, uint32_t*) -> uint32_t { return 0; };
    ZAR_CLIP_CALLBACK_ITEM callback{21, 7, Word(reinterpret_cast<const void*>(map)), 0};
    ASSERT_EQ(ZarPlyCreateClipCallbackItem(board_, &callback), ZAR_OK);
    {
        auto item = Object<CClipItem>(callback.Item);
        ASSERT_TRUE(item);
        EXPECT_TRUE(item->IsCallbackClip());
        EXPECT_EQ(item->Length(), 20u);  // 21 fields make 10 frames
    }
    EXPECT_EQ(ZarDereferenceObject(callback.Item), ZAR_OK);

    struct Memfile {
        const char* name;
        uint32_t slots;
        int32_t result;
    } memfiles[] = {
        {"CreateRing12", 12, ZAR_E_BAD_ARGUMENT},
        {"CreateRing4", 4, ZAR_E_BAD_ARGUMENT},
        {"CreateRing512", 512, ZAR_E_BAD_ARGUMENT},
        {"", 16, ZAR_E_BAD_ARGUMENT},
        {"CreateRing16", 16, ZAR_OK},
    };
    for (const Memfile& m : memfiles) {
        SCOPED_TRACE(std::to_string(m.slots) + " slots");
        ZAR_MEMFILE_CLIP_ITEM record{Word(m.name), 0, m.slots, 0};
        // Preset so a refusal can be seen to leave the caller's handle untouched.
        uint32_t handle = 0x5A5A5A5A;
        ASSERT_EQ(ZarPlyCreateMemfileClipItem(board_, &record, &handle), m.result);
        if (m.result != ZAR_OK) {
            EXPECT_EQ(handle, 0x5A5A5A5Au);
            continue;
        }
        auto item = Object<CClipItem>(handle);
        ASSERT_TRUE(item);
        // A memory-file item's file is the live sink ring, not a local clip file.
        EXPECT_NE(dynamic_cast<CSysLiveSinkVideoFile*>(item->File()), nullptr);
        EXPECT_EQ(ZarDereferenceObject(handle), ZAR_OK);
    }
    ZAR_MEMFILE_CLIP_ITEM record{Word("CreateRingNoHandle"), 0, 16, 0};
    // The handle's address is required: without it the record is refused.
    EXPECT_EQ(ZarPlyCreateMemfileClipItem(board_, &record, nullptr), ZAR_E_BAD_ARGUMENT);
}

TEST_F(CreateExports, AWaveRecordItemNeedsAPathOrALengthAndABoardLikeRate)
{
    auto file = [](uint32_t rate, uint32_t samples, uint32_t fields) {
        ZAR_WAVE_REC_ITEM r{};
        r.Path = Word("C:\\wave.wav");
        r.Rate = rate;
        r.Samples = samples;
        r.Fields = fields;
        r.Flags = ZAR_WAVE_CREATE_ALWAYS;
        return r;
    };
    // The cases show a file record needs a path, and a rate within 4,000 to 48,000. A record may
    // give samples or fields but not both. A section record needs a length.
    ZAR_WAVE_REC_ITEM noPath = file(48000, 0, 0);
    noPath.Path = 0;
    ZAR_WAVE_REC_ITEM sectionWithoutLength = file(48000, 0, 0);
    sectionWithoutLength.Mode = ZAR_WAVE_MODE_SECTION;
    sectionWithoutLength.SectionName = Word("CreateWaveSection");
    struct Case {
        const char* what;
        ZAR_WAVE_REC_ITEM record;
    } refused[] = {
        {"a file without a path", noPath},
        {"a rate of 3,999", file(3999, 0, 0)},
        {"a rate of 48,001", file(48001, 0, 0)},
        {"samples and fields both", file(48000, 100, 10)},
        {"a section without a length", sectionWithoutLength},
    };
    for (Case& c : refused) EXPECT_EQ(ZarPlyCreateWaveRecItem(board_, &c.record), ZAR_E_BAD_ARGUMENT) << c.what;

    ZAR_WAVE_REC_ITEM good = file(16000, 0, 60);
    const int32_t handle = ZarPlyCreateWaveRecItem(board_, &good);
    ASSERT_GT(handle, 0);
    {
        auto wave = Object<CWaveItem>(uint32_t(handle));
        ASSERT_TRUE(wave);
        // Sixty fields are 30 frames, or 1.001 s at 29.97 frames a second. That is 16,016 sample
        // frames at 16,000 Hz, and the test expects 4 bytes each.
        EXPECT_EQ(wave->PlannedDataBytes(), 16016u * 4);  // 60 fields: 16,000 x 30 / 29.97 sample frames
    }
    EXPECT_EQ(ZarDereferenceObject(uint32_t(handle)), ZAR_OK);
}

TEST_F(CreateExports, ARecordStartIsRefusedForABadRangeOrTarget)
{
    ZAR_CLIP_ITEM_CREATE create = CreateRecord(50, 0x500000);
    ASSERT_EQ(ZarPlyCreateClipItem(board_, &create), ZAR_OK);
    // Builds a start record aimed at the created clip, with the range, flags and loop start under
    // test.
    auto start = [&](uint32_t in, uint32_t out, uint8_t flags, uint32_t position) {
        ZAR_RECORD_ITEM r{};
        r.Command = ZAR_RECORD_START;
        r.Video = create.FillItem;
        r.In = in;
        r.Out = out;
        r.Flags = flags;
        r.Position = position;
        return r;
    };
    ZAR_RECORD_ITEM noTarget = start(0, 10, 0, 0);
    noTarget.Video = 0;
    ZAR_RECORD_ITEM unknownTarget = start(0, 10, 0, 0);
    unknownTarget.Video = 0x7FFFFFF0;
    // Kind 4 and command 3 lie outside the values the export takes, and are refused as bad
    // arguments.
    ZAR_RECORD_ITEM badKind = start(0, 10, 0, 0);
    badKind.Kind = 4;
    ZAR_RECORD_ITEM badCommand = start(0, 10, 0, 0);
    badCommand.Command = 3;
    struct Case {
        const char* what;
        ZAR_RECORD_ITEM record;
        int32_t result;
    } cases[] = {
        {"an all-zero range", start(0, 0, 0, 0), ZAR_E_BAD_ARGUMENT},
        {"in at out", start(10, 10, 0, 0), ZAR_E_BAD_ARGUMENT},
        {"a loop start before in", start(10, 20, ZAR_RECORD_FLAG_LOOP, 8), ZAR_E_BAD_ARGUMENT},
        {"a loop start at out", start(10, 20, ZAR_RECORD_FLAG_LOOP, 20), ZAR_E_BAD_ARGUMENT},
        {"no target", noTarget, ZAR_E_BAD_ARGUMENT},
        {"an unknown target", unknownTarget, ZAR_E_BAD_HANDLE},
        {"record kind 4", badKind, ZAR_E_BAD_ARGUMENT},
        {"command 3", badCommand, ZAR_E_BAD_ARGUMENT},
    };
    for (Case& c : cases) EXPECT_EQ(ZarPlyRecordItem(board_, &c.record), c.result) << c.what;
    // None of the refused starts may have left a worker thread on the connection.
    EXPECT_TRUE(connection_->m_workers.empty());
    EXPECT_EQ(ZarDereferenceObject(create.FillItem), ZAR_OK);
}

TEST_F(CreateExports, ARecordStartedThroughTheExportFillsTheClipAndTheStopEndsItsThreads)
{
    ZAR_CLIP_ITEM_CREATE create = CreateRecord(100, 0x300000);
    ASSERT_EQ(ZarPlyCreateClipItem(board_, &create), ZAR_OK);
    ZAR_WAVE_REC_ITEM wave{};
    wave.Path = Word("C:\\recorded.wav");
    wave.Rate = 48000;
    wave.Flags = ZAR_WAVE_CREATE_ALWAYS;
    const int32_t waveItem = ZarPlyCreateWaveRecItem(board_, &wave);
    ASSERT_GT(waveItem, 0);

    ZAR_RECORD_ITEM record{};
    record.Command = ZAR_RECORD_START;
    record.Video = create.FillItem;
    record.Audio = uint32_t(waveItem);
    record.In = 0;
    record.Out = 200;
    ASSERT_EQ(ZarPlyRecordItem(board_, &record), ZAR_OK);
    // One thread for the video and one for the wave item.
    EXPECT_EQ(connection_->m_workers.size(), 2u);
    // The threads hold their own references.
    EXPECT_EQ(ZarDereferenceObject(create.FillItem), ZAR_OK);
    EXPECT_EQ(ZarDereferenceObject(uint32_t(waveItem)), ZAR_OK);
    // Gives the recording about 1.5 s, so more than 20 fields are written.
    Sleep(1500);

    ZAR_RECORD_ITEM stop{};
    stop.Command = ZAR_RECORD_STOP;
    EXPECT_EQ(ZarPlyRecordItem(board_, &stop), ZAR_OK);
    EXPECT_TRUE(connection_->m_workers.empty());
    // Index 0 is the board of this connection. The end tables are filled when the threads stop.
    const ZAR_RECORD_END video = LastRecordEnd(0);
    EXPECT_EQ(video.result, ZAR_OK);
    EXPECT_GT(video.fieldsWritten, 20u);
    EXPECT_EQ(video.noRoom, 0u);
    const ZAR_AUDIO_RECORD_END audio = LastAudioRecordEnd(0);
    EXPECT_EQ(audio.result, ZAR_OK);
    EXPECT_GE(audio.halves, 3u);

    // The recorded fields are in the clip when it is opened again.
    ZAR_CLIP_ITEM_OPEN open{};
    open.Path = Word(kClip);
    ASSERT_EQ(ZarPlyOpenClipItem(board_, &open), ZAR_OK);
    {
        auto item = Object<CClipItem>(open.Item);
        ASSERT_TRUE(item);
        EXPECT_GT(item->GetFieldSize(0), 0);
        // The last field the record wrote is in the reopened clip, so the whole recording reached
        // the file.
        EXPECT_GT(item->GetFieldSize(video.fieldsWritten - 1), 0);
    }

    // Opened to read only, the clip is not recorded into.
    ZAR_RECORD_ITEM again{};
    again.Command = ZAR_RECORD_START;
    again.Video = open.Item;
    again.Out = 10;
    EXPECT_EQ(ZarPlyRecordItem(board_, &again), ZAR_E_DRIVER);
    EXPECT_TRUE(connection_->m_workers.empty());
    EXPECT_EQ(ZarDereferenceObject(open.Item), ZAR_OK);
}

TEST_F(CreateExports, AudioIsNotRecordedWhileAnotherHoldsTheBoardsAudioLock)
{
    ZAR_WAVE_REC_ITEM wave{};
    wave.Path = Word("C:\\locked.wav");
    wave.Rate = 48000;
    wave.Flags = ZAR_WAVE_CREATE_ALWAYS;
    const int32_t waveItem = ZarPlyCreateWaveRecItem(board_, &wave);
    ASSERT_GT(waveItem, 0);
    CBoardConnection other(0);
    // The other connection asks for the lock. The third word coming back as 1 is what the test
    // takes as the lock granted.
    uint32_t lock[3] = {1, 0, 0};
    DWORD bytes = 0;
    ASSERT_TRUE(SendDeviceRequest(other.m_hBoard, IOCTL_ZAR_AUD_ACQUIRE_AUDIO_LOCK, lock, sizeof lock, lock,
                                  sizeof lock, &bytes, nullptr));
    ASSERT_EQ(lock[2], 1u);

    ZAR_RECORD_ITEM record{};
    record.Command = ZAR_RECORD_START;
    record.Audio = uint32_t(waveItem);
    // The refusal starts no thread, so nothing is left to stop.
    EXPECT_EQ(ZarPlyRecordItem(board_, &record), ZAR_E_AUDIO_LOCK);
    EXPECT_TRUE(connection_->m_workers.empty());

    // Given back, the lock is the record's.
    uint32_t release[2] = {1, 0};
    ASSERT_TRUE(SendDeviceRequest(other.m_hBoard, IOCTL_ZAR_AUD_RELEASE_AUDIO_LOCK, release, sizeof release, release,
                                  sizeof release, &bytes, nullptr));
    ASSERT_EQ(ZarPlyRecordItem(board_, &record), ZAR_OK);
    // Audio only, so a single worker. The zeroed record at 863 is taken as a stop, as the later
    // tests also use.
    EXPECT_EQ(connection_->m_workers.size(), 1u);
    ZAR_RECORD_ITEM stop{};
    EXPECT_EQ(ZarPlyRecordItem(board_, &stop), ZAR_OK);
    EXPECT_TRUE(connection_->m_workers.empty());
    EXPECT_EQ(ZarDereferenceObject(uint32_t(waveItem)), ZAR_OK);
}

TEST_F(CreateExports, TheRecordStatusReportsAWaveRecordWhileItRunsAndNotAfterItsStop)
{
    ZAR_WAVE_REC_ITEM wave{};
    wave.Path = Word("C:\\status.wav");
    wave.Rate = 48000;
    wave.Flags = ZAR_WAVE_CREATE_ALWAYS;
    const int32_t waveItem = ZarPlyCreateWaveRecItem(board_, &wave);
    ASSERT_GT(waveItem, 0);
    ZAR_RECORD_ITEM record{};
    record.Command = ZAR_RECORD_START;
    record.Audio = uint32_t(waveItem);
    ASSERT_EQ(ZarPlyRecordItem(board_, &record), ZAR_OK);
    Sleep(500);
    ZAR_RECORD_STATUS running{};
    ASSERT_EQ(ZarPlyGetRecordStatus(board_, &running), ZAR_OK);
    EXPECT_EQ(running.AudioRecording, 1u);
    EXPECT_EQ(running.VideoRecording, 0u);
    // Only the audio records: the fields are the audio's, about 30 in 0.5 s.
    EXPECT_GT(running.Fields, 15u);
    EXPECT_LT(running.Fields, 45u);

    ZAR_RECORD_ITEM stop{};
    EXPECT_EQ(ZarPlyRecordItem(board_, &stop), ZAR_OK);
    // The table starts zeroed: only halves written show this record ended there.
    const ZAR_AUDIO_RECORD_END end = LastAudioRecordEnd(0);
    EXPECT_EQ(end.result, ZAR_OK);
    EXPECT_GE(end.halves, 1u);
    EXPECT_GT(end.bytes, 0u);
    ZAR_RECORD_STATUS stopped{};
    ASSERT_EQ(ZarPlyGetRecordStatus(board_, &stopped), ZAR_OK);
    EXPECT_EQ(stopped.AudioRecording, 0u);
    EXPECT_EQ(stopped.VideoRecording, 0u);
    EXPECT_EQ(ZarDereferenceObject(uint32_t(waveItem)), ZAR_OK);
}

TEST_F(CreateExports, AStopOnAnEventEndsTheRecordingOnceTheEventComes)
{
    ZAR_CLIP_ITEM_CREATE create = CreateRecord(100, 0x300000);
    ASSERT_EQ(ZarPlyCreateClipItem(board_, &create), ZAR_OK);
    ZAR_RECORD_ITEM record{};
    record.Command = ZAR_RECORD_START;
    record.Video = create.FillItem;
    record.Out = 200;
    ASSERT_EQ(ZarPlyRecordItem(board_, &record), ZAR_OK);
    ASSERT_EQ(connection_->m_workers.size(), 1u);
    // The handle is duplicated so the test can still wait on the thread after the connection's
    // table drops it.
    HANDLE thread = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), connection_->m_workers[0], GetCurrentProcess(), &thread, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ZAR_RECORD_ITEM stop{};
    // The stop returns at once. The thread keeps recording until the event is set, which the 500
    // ms wait below checks.
    stop.EventMode = ZAR_RECORD_EVENT_MODE_WAIT;
    stop.Event = Word(event);
    EXPECT_EQ(ZarPlyRecordItem(board_, &stop), ZAR_OK);
    Sleep(500);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);  // still recording
    SetEvent(event);
    EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    const ZAR_RECORD_END end = LastRecordEnd(0);
    EXPECT_EQ(end.result, ZAR_OK);
    EXPECT_GT(end.fieldsWritten, 10u);
    // The recording ends well before its out point of 200, and only after the event.
    EXPECT_LT(end.fieldsWritten, 200u);
    CloseHandle(thread);
    CloseHandle(event);
    // The ended threads leave the table at the next stop.
    ZAR_RECORD_ITEM now{};
    EXPECT_EQ(ZarPlyRecordItem(board_, &now), ZAR_OK);
    EXPECT_TRUE(connection_->m_workers.empty());
    EXPECT_EQ(ZarDereferenceObject(create.FillItem), ZAR_OK);
}

TEST_F(CreateExports, TheLiveSourceExportsCheckTheirRecordAndNeedALiveSource)
{
    // No live source is enabled yet. Every query and set fails with the driver's code, while a
    // disable with nothing to disable succeeds.
    uint32_t sync[3] = {1, 2, 3};
    uint8_t status[144] = {};
    EXPECT_EQ(ZarPlySysLiveSourceGetStatus(board_, status), ZAR_E_DRIVER);
    EXPECT_EQ(ZarPlySysLiveSourceGetSync(board_, sync), ZAR_E_DRIVER);
    EXPECT_EQ(ZarPlySysLiveSourceSetSync(board_, sync), ZAR_E_DRIVER);
    EXPECT_EQ(ZarPlySysLiveSourceDisable(board_), ZAR_OK);  // nothing to disable
    EXPECT_EQ(ZarPlySysLiveSourceGetSync(board_, nullptr), ZAR_E_BAD_ARGUMENT);

    // Builds an enable record for a channel, ring name and flags. Without ZAR_LIVE_NO_AUDIO it
    // also needs an audio source name.
    auto enable = [](uint32_t channel, const char* ring, uint16_t flags) {
        ZAR_LIVE_SOURCE_ENABLE r{};
        r.VideoRing = Word(ring);
        r.Channel = channel;
        r.Flags = flags;
        return r;
    };
    ZAR_LIVE_SOURCE_ENABLE badTrack = enable(0, "CreateLiveRing", 0);
    badTrack.AudioSource = Word("CreateLiveAudio");
    badTrack.FirstTrack = 8;
    ZAR_LIVE_SOURCE_ENABLE badWord = enable(0, "CreateLiveRing", 0);
    badWord.AudioSource = Word("CreateLiveAudio");
    badWord.AudioFlags = ZAR_LIVE_AUDIO_WORD62;
    badWord.AudioWord62 = 3;
    struct Case {
        const char* what;
        ZAR_LIVE_SOURCE_ENABLE record;
        int32_t result;
    } cases[] = {
        {"channel 2", enable(2, "CreateLiveRing", ZAR_LIVE_NO_AUDIO), ZAR_E_BAD_ARGUMENT},
        {"no ring name", enable(0, "", ZAR_LIVE_NO_AUDIO), ZAR_E_BAD_ARGUMENT},
        {"track 8", badTrack, ZAR_E_BAD_ARGUMENT},
        {"word 62 of 3", badWord, ZAR_E_BAD_ARGUMENT},
        {"audio without a source name", enable(0, "CreateLiveRing", 0), ZAR_E_BAD_ARGUMENT},
        {"a ring nobody made", enable(0, "CreateLiveRing", ZAR_LIVE_NO_AUDIO), ZAR_E_DRIVER},
    };
    for (Case& c : cases) {
        EXPECT_EQ(ZarPlySysLiveSourceEnable(board_, &c.record), c.result) << c.what;
        // No refused enable, whether for an argument or a missing ring, may leave a live source
        // attached.
        EXPECT_EQ(connection_->m_attached, nullptr) << c.what;
    }
    EXPECT_EQ(ZarPlySysLiveSourceGetStatus(board_, status), ZAR_E_DRIVER);
}


TEST_F(CreateExports, ALiveSourceIsTheBoardsOnlyOneSeenFromEveryConnectionAndEnablesAgainAfterItsDisable)
{
    CSysLiveSinkVideoFile writer(connection_.get());
    // The ring, with 16 slots, must exist before the enable, which otherwise fails as "a ring
    // nobody made" does above.
    ASSERT_EQ(writer.OpenRing(342, 16, "CreateLivePlayed", "CreateLivePlayedEvent"), ZAR_OK);
    CBoardConnection other(0);
    other.m_pShared = &shared_;
    other.m_handedOut = true;
    ZAR_LIVE_SOURCE_ENABLE r{};
    r.VideoRing = Word("CreateLivePlayed");
    r.Sync[0] = 0;
    r.Sync[1] = 480;
    r.Sync[2] = 0;
    r.Flags = ZAR_LIVE_NO_AUDIO;

    // Two rounds check that a live source enables again once it has been disabled.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(ZarPlySysLiveSourceEnable(board_, &r), ZAR_OK);
        EXPECT_NE(connection_->m_attached, nullptr);
        // A second enable fails from the same connection and from another one, since the board has
        // only one live source.
        EXPECT_EQ(ZarPlySysLiveSourceEnable(board_, &r), ZAR_E_DRIVER);
        EXPECT_EQ(ZarPlySysLiveSourceEnable(other.AsHandle(), &r), ZAR_E_DRIVER);
        EXPECT_EQ(other.m_attached, nullptr);

        // The board plays the ring: with nothing written yet, the empty field.
        Sleep(400);
        ZAR_LIVE_SOURCE_STATUS status{};
        ASSERT_EQ(ZarPlySysLiveSourceGetStatus(other.AsHandle(), &status), ZAR_OK);
        EXPECT_EQ(status.Slots, 16u);
        EXPECT_EQ(status.Settings[1], 480u);
        // Nothing was published into the ring, so the board has played underruns by now.
        EXPECT_GT(status.UnderRuns, 0u);
        EXPECT_NE(status.LastFrame, 0xFFFFFFFFu);

        uint32_t sync[3] = {3, 7, 1};
        // Set through one connection and read through the other: the sync words belong to the
        // board, not to a connection.
        ASSERT_EQ(ZarPlySysLiveSourceSetSync(other.AsHandle(), sync), ZAR_OK);
        uint32_t seen[3] = {};
        ASSERT_EQ(ZarPlySysLiveSourceGetSync(board_, seen), ZAR_OK);
        EXPECT_EQ(std::vector<uint32_t>(seen, seen + 3), std::vector<uint32_t>(sync, sync + 3));

        // Disabled through the other connection, the board has none.
        EXPECT_EQ(ZarPlySysLiveSourceDisable(other.AsHandle()), ZAR_OK);
        EXPECT_EQ(connection_->m_attached, nullptr);
        EXPECT_EQ(ZarPlySysLiveSourceGetStatus(board_, &status), ZAR_E_DRIVER);
        EXPECT_EQ(ZarPlySysLiveSourceDisable(board_), ZAR_OK);
    }
}


TEST_F(CreateExports, ALiveRecordingWritesTheFieldsTheLiveSourcePlaysAndIsItsBoardsRecordStatus)
{
    // The frame rate feeds the data rate the status reports, checked below.
    shared_.FrameRate = 29.97;
    CSysLiveSinkVideoFile writer(connection_.get());
    ASSERT_EQ(writer.OpenRing(RingFeeder::kSectors, 16, "CreateLiveRecorded", "CreateLiveRecordedEvent"), ZAR_OK);
    RingFeeder feeder(writer);
    CBoardConnection other(0);
    other.m_pShared = &shared_;
    other.m_handedOut = true;
    ZAR_LIVE_SOURCE_ENABLE enable{};
    enable.VideoRing = Word("CreateLiveRecorded");
    enable.Flags = ZAR_LIVE_NO_AUDIO;
    ASSERT_EQ(ZarPlySysLiveSourceEnable(other.AsHandle(), &enable), ZAR_OK);

    struct Target {
        const char* what;
        const char* path;
    } targets[] = {{"media volume", kClip}, {"ordinary volume", "C:\\live.kiv"}};
    for (const Target& t : targets) {
        SCOPED_TRACE(t.what);
        // A fill clip of 100 frames with no key; its handle words start at 0.
        ZAR_CLIP_ITEM_CREATE create{Word(t.path), 100, 0x300000, 0, 0, 0, 0};
        ASSERT_EQ(ZarPlyCreateClipItem(board_, &create), ZAR_OK);
        ZAR_RECORD_ITEM record{};
        record.Command = ZAR_RECORD_START;
        record.Video = create.FillItem;
        record.Out = 60;
        ASSERT_EQ(ZarPlyRecordItem(board_, &record), ZAR_OK);
        // A second start fails while one recording runs. The live source cannot be disabled under
        // a live recording.
        EXPECT_EQ(ZarPlyRecordItem(board_, &record), ZAR_E_DRIVER);  // one at a time
        EXPECT_EQ(ZarPlySysLiveSourceDisable(other.AsHandle()), ZAR_E_DRIVER);

        // The record status of either connection is the live recording's.
        ZAR_RECORD_STATUS status{};
        ASSERT_EQ(ZarPlyGetRecordStatus(other.AsHandle(), &status), ZAR_OK);
        EXPECT_EQ(status.VideoRecording, 1u);
        // Polls for up to 100 × 50 ms = 5 s until the recording ends by itself at its out point of
        // 60 fields.
        for (int i = 0; i < 100 && status.VideoRecording; ++i) {
            Sleep(50);
            ASSERT_EQ(ZarPlyGetRecordStatus(board_, &status), ZAR_OK);
            if (status.VideoRecording && status.DataRate != 0.0) {
                const double rate = status.DataRate;
                // The rate is one field's sectors × 512 bytes × 2 fields × 29.97: 4 sectors give
                // 122,757.12. The 9-sector empty field gives the other value.
                EXPECT_TRUE(rate == RingFeeder::kSectors * 1024 * 29.97 || rate == 9 * 1024 * 29.97) << rate;
            }
        }
        EXPECT_EQ(status.VideoRecording, 0u) << "ends at its out point";
        // Once recording has ended, the field count in the status reads 0.
        EXPECT_EQ(status.Fields, 0u);
        const ZAR_LIVE_RECORD_END end = CSysLiveSourceRecord::LastEnd(0);
        EXPECT_EQ(end.result, ZAR_OK);
        EXPECT_EQ(end.written, 60u);
        ZAR_RECORD_ITEM stop{};
        // The stop is still needed to clear the ended threads from the connection's table.
        EXPECT_EQ(ZarPlyRecordItem(board_, &stop), ZAR_OK);
        EXPECT_EQ(ZarDereferenceObject(create.FillItem), ZAR_OK);

        ZAR_CLIP_ITEM_OPEN open{};
        open.Path = Word(t.path);
        ASSERT_EQ(ZarPlyOpenClipItem(board_, &open), ZAR_OK);
        // At least 21 of the 60 fields must hold ring fields that pass the words, parity and order
        // checks.
        EXPECT_GT(CheckRecordedFields(open.Item, 60), 20u);
        EXPECT_EQ(ZarDereferenceObject(open.Item), ZAR_OK);
    }
    EXPECT_EQ(ZarPlySysLiveSourceDisable(board_), ZAR_OK);
}

// An audio-only record on the board's only connection, then, on the next
// machine, a live recording: nothing the first machine's library threads
// left may name an object of the second (the recording's queue wait failed
// at once and its thread spun, stopping the machine's clock).
TEST_F(CreateExports, ALiveRecordingOnTheNextMachineAfterAWaveRecordEndsAtItsOutPoint)
{
    {
        ZAR_WAVE_REC_ITEM wave{};
        wave.Path = Word("C:\\before.wav");
        wave.Rate = 48000;
        wave.Flags = ZAR_WAVE_CREATE_ALWAYS;
        const int32_t waveItem = ZarPlyCreateWaveRecItem(board_, &wave);
        ASSERT_GT(waveItem, 0);
        ZAR_RECORD_ITEM record{};
        record.Command = ZAR_RECORD_START;
        record.Audio = uint32_t(waveItem);
        ASSERT_EQ(ZarPlyRecordItem(board_, &record), ZAR_OK);
        Sleep(100);
        ZAR_RECORD_ITEM stop{};
        EXPECT_EQ(ZarPlyRecordItem(board_, &stop), ZAR_OK);
        EXPECT_EQ(ZarDereferenceObject(uint32_t(waveItem)), ZAR_OK);
    }
    // Tears the machine down and starts the next one inside the same test, so that leftovers of
    // the first machine's threads meet the second.
    TearDown();
    SetUp();
    ASSERT_FALSE(HasFatalFailure());

    CSysLiveSinkVideoFile writer(connection_.get());
    ASSERT_EQ(writer.OpenRing(RingFeeder::kSectors, 16, "CreateLiveAfterWave", "CreateLiveAfterWaveEvent"), ZAR_OK);
    RingFeeder feeder(writer);
    CBoardConnection other(0);
    other.m_pShared = &shared_;
    other.m_handedOut = true;
    ZAR_LIVE_SOURCE_ENABLE enable{};
    enable.VideoRing = Word("CreateLiveAfterWave");
    enable.Flags = ZAR_LIVE_NO_AUDIO;
    ASSERT_EQ(ZarPlySysLiveSourceEnable(other.AsHandle(), &enable), ZAR_OK);
    ZAR_CLIP_ITEM_CREATE create{Word(kClip), 100, 0x300000, 0, 0, 0, 0};
    ASSERT_EQ(ZarPlyCreateClipItem(board_, &create), ZAR_OK);
    ZAR_RECORD_ITEM record{};
    record.Command = ZAR_RECORD_START;
    record.Video = create.FillItem;
    record.Out = 6;
    ASSERT_EQ(ZarPlyRecordItem(board_, &record), ZAR_OK);
    ZAR_RECORD_STATUS status{};
    // Preset so the poll runs at least once before reading the real status.
    status.VideoRecording = 1;
    for (int i = 0; i < 100 && status.VideoRecording; ++i) {
        Sleep(50);
        ASSERT_EQ(ZarPlyGetRecordStatus(board_, &status), ZAR_OK);
    }
    EXPECT_EQ(status.VideoRecording, 0u);
    const ZAR_LIVE_RECORD_END end = CSysLiveSourceRecord::LastEnd(0);
    EXPECT_EQ(end.result, ZAR_OK);
    // The recording must end by itself at its out point of 6 fields within the 5 s poll.
    EXPECT_EQ(end.written, 6u);
    ZAR_RECORD_ITEM stop{};
    EXPECT_EQ(ZarPlyRecordItem(board_, &stop), ZAR_OK);
    EXPECT_EQ(ZarDereferenceObject(create.FillItem), ZAR_OK);
    EXPECT_EQ(ZarPlySysLiveSourceDisable(board_), ZAR_OK);
}

}  // namespace

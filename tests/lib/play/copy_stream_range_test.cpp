// ZarPlyCopyStreamRange on a simulated board with a media volume: a range of
// a clip stream (the fields of its clip items and the black of its empty
// places) copied as it stands into a new clip, with a key range into the
// same clip's key channel; the record's checks, the progress and abort
// words, and a destination that exists already.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "include/zardll.h"
#include "include/zarkd.h"
#include "include/zarply.h"
#include "lib/core/zar_app.h"
#include "lib/core/zar_connection.h"
#include "lib/play/zar_clip_item.h"
#include "lib/play/zar_clip_stream.h"
#include "lib/play/zar_local_file.h"
#include "tests/lib/play/media_library_machine.h"

namespace {

constexpr char kSource[] = "P:\\KIV\\Media\\Clips\\source.kiv";
constexpr char kCopy[] = "P:\\KIV\\Media\\Clips\\copy.kiv";
constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr uint32_t kBlackSectors = 9;  // the 525-line black field
constexpr uint32_t kSourceFrames = 3;
constexpr uint32_t kSourceAt = 4;  // the source item's place on the stream

uint32_t Word(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

// Field n of the source clip: 12 + n sectors of the byte 0x31 + n.
uint32_t SourceSectors(uint32_t n) { return 12 + n; }
std::vector<uint8_t> SourceField(uint32_t n) { return std::vector<uint8_t>(SourceSectors(n) * 512, uint8_t(0x31 + n)); }

struct Releaser {
    void operator()(CHandleObject* object) const { object->Release(); }
};
template <class T>
using Held = std::unique_ptr<T, Releaser>;

class CopyStreamRange : public MediaLibraryMachine {
protected:
    std::vector<sim::DriveConfig> Drives() override { return {Drive(0, 32768), Drive(1, 32768)}; }

    void SetUp() override
    {
        MediaFsMachine::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(Format(u"Media", {0, 1}), ZARFS_FORMAT_OK);
        ASSERT_TRUE(CreateDirectoryA("P:\\KIV\\Media\\Clips", nullptr)) << GetLastError();
        app_ = std::make_unique<CZarDll>();
        connection_ = std::make_unique<CBoardConnection>(0);
        ASSERT_NE(connection_->m_hBoard, INVALID_HANDLE_VALUE);
        shared_.Standard = 525;
        shared_.MediaDriveLetter = 'P';
        connection_->m_pShared = &shared_;
        connection_->m_handedOut = true;
        board_ = connection_->AsHandle();

        // A clip of three frames on the stream at field 4: fields 0 to 3 of
        // the stream are black, 4 to 9 the clip's, 10 on black again.
        source_.reset(new CClipItem(connection_.get()));
        ASSERT_EQ(source_->CreateFill(u"P:\\KIV\\Media\\Clips\\source.kiv", 20, kSourceFrames, 0, 0), ZAR_OK);
        for (uint32_t n = 0; n < 2 * kSourceFrames; ++n) {
            const std::vector<uint8_t> data = SourceField(n);
            ZAR_FIELD_LOCATION* node = nullptr;
            ASSERT_EQ(source_->CheckFieldWrite(n, SourceSectors(n)), ZAR_OK);
            ASSERT_EQ(source_->File()->GetFillNode(n, &node), ZAR_OK);
            ASSERT_EQ(source_->File()->WriteAt(*node, data.data(), uint32_t(data.size())), ZAR_OK);
        }
        stream_.reset(new CClipStream(connection_.get()));
        ASSERT_EQ(stream_->InsertClip(source_.get(), kSourceAt), ZAR_OK);
    }
    void TearDown() override
    {
        stream_.reset();
        source_.reset();
        connection_.reset();
        app_.reset();
        MediaLibraryMachine::TearDown();
    }

    ZAR_COPY_STREAM_RANGE Request(uint32_t first, uint32_t end, uint32_t key = 0, uint32_t keyFirst = 0,
                                  uint32_t keyEnd = 0)
    {
        return {{stream_->Handle(), key, first, keyFirst, end, keyEnd, 0, 0, Word(kCopy), 0, 0}};
    }

    // The copy's channel, opened for reading.
    Held<CClipItem> OpenCopy(bool key)
    {
        Held<CClipItem> item(new CClipItem(connection_.get()));
        ZAR_CLIP_ITEM_PARAMS params{};
        params.Speed = 1.0;
        EXPECT_EQ(item->Open(u"P:\\KIV\\Media\\Clips\\copy.kiv", params, GENERIC_READ, key), ZAR_OK);
        return item;
    }

    // Field n of the copy is stream field 'position': the source's field or black.
    void ExpectField(CClipItem& copy, uint32_t n, uint32_t position)
    {
        SCOPED_TRACE(testing::Message() << "copy field " << n << ", stream field " << position);
        std::vector<uint8_t> expected;
        if (position >= kSourceAt && position < kSourceAt + 2 * kSourceFrames) {
            expected = SourceField(position - kSourceAt);
        } else {
            uint32_t bytes = 0;
            const uint8_t* black = BlackFieldBuffer(525, &bytes);
            expected.assign(black, black + bytes);
            expected.resize(kBlackSectors * 512);
        }
        ASSERT_EQ(copy.GetFieldSize(n), int32_t(expected.size() / 512));
        std::vector<uint8_t> read(CZarLocalFile::kMaxTransferBytes);
        ASSERT_EQ(copy.ReadField(n, read.data(), uint32_t(read.size())), ZAR_OK);
        EXPECT_EQ(std::memcmp(read.data(), expected.data(), expected.size()), 0);
    }

    ZAR_BOARD_SHARED shared_{};
    std::unique_ptr<CZarDll> app_;
    std::unique_ptr<CBoardConnection> connection_;
    ZAR_BOARD board_ = nullptr;
    Held<CClipItem> source_;
    Held<CClipStream> stream_;
};

}  // namespace

TEST_F(CopyStreamRange, ARangeOverBlackAndAClipIsCopiedAsItStandsWithItsProgressCounted)
{
    volatile LONG progress = 0;
    ZAR_COPY_STREAM_RANGE r = Request(2, 10);
    r.Words[9] = Word(const_cast<LONG*>(&progress));
    ASSERT_EQ(ZarPlyCopyStreamRange(board_, &r), ZAR_OK);
    EXPECT_EQ(progress, 8);
    Held<CClipItem> copy = OpenCopy(false);
    ASSERT_EQ(copy->Length(), 8u);
    // Every field as it stood (the largest, 17 sectors, fits: the clip was
    // made for the range's largest field).
    for (uint32_t n = 0; n < 8; ++n) ExpectField(*copy, n, 2 + n);
}

TEST_F(CopyStreamRange, AKeyRangeGoesIntoTheNewClipsKeyChannel)
{
    // The key range starts a frame later: its last frame is black.
    ZAR_COPY_STREAM_RANGE r = Request(4, 10, stream_->Handle(), 6, 12);
    ASSERT_EQ(ZarPlyCopyStreamRange(board_, &r), ZAR_OK);
    Held<CClipItem> fill = OpenCopy(false), key = OpenCopy(true);
    ASSERT_EQ(fill->Length(), 6u);
    for (uint32_t n = 0; n < 6; ++n) {
        ExpectField(*fill, n, 4 + n);
        ExpectField(*key, n, 6 + n);
    }
}

TEST_F(CopyStreamRange, AnAbortWordStopsTheCopyAfterAWholeFrame)
{
    volatile LONG progress = 0, abort = 1;
    ZAR_COPY_STREAM_RANGE r = Request(4, 10);
    r.Words[9] = Word(const_cast<LONG*>(&progress));
    r.Words[10] = Word(const_cast<LONG*>(&abort));
    ASSERT_EQ(ZarPlyCopyStreamRange(board_, &r), ZAR_OK);
    EXPECT_EQ(progress, 2);
    Held<CClipItem> copy = OpenCopy(false);
    ASSERT_GE(copy->Length(), 2u);
    ExpectField(*copy, 0, 4);
    ExpectField(*copy, 1, 5);
}

TEST_F(CopyStreamRange, BadRecordsHandlesAndDestinationsAreRefusedWithoutAClip)
{
    const uint32_t item = source_->Handle();
    const uint32_t stream = stream_->Handle();
    struct Case {
        const char* what;
        ZAR_COPY_STREAM_RANGE record;
        int32_t result;
    } cases[] = {
        {"no fill stream", {{0, 0, 0, 0, 4, 0, 0, 0, Word(kCopy), 0, 0}}, ZAR_E_BAD_ARGUMENT},
        {"an all-ones fill stream", {{kNone, 0, 0, 0, 4, 0, 0, 0, Word(kCopy), 0, 0}}, ZAR_E_BAD_ARGUMENT},
        {"an odd first field", Request(1, 5), ZAR_E_BAD_ARGUMENT},
        {"an odd end field", Request(0, 5), ZAR_E_BAD_ARGUMENT},
        {"an empty range", Request(4, 4), ZAR_E_BAD_ARGUMENT},
        {"an end before the first field", Request(6, 4), ZAR_E_BAD_ARGUMENT},
        {"a key range of another length", Request(0, 4, stream, 0, 6), ZAR_E_BAD_ARGUMENT},
        {"an odd key field", Request(0, 4, stream, 1, 5), ZAR_E_BAD_ARGUMENT},
        {"unknown creation bits", {{stream, 0, 0, 0, 4, 0, 8, 0, Word(kCopy), 0, 0}}, ZAR_E_BAD_ARGUMENT},
        {"no destination", {{stream, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0}}, ZAR_E_BAD_ARGUMENT},
        {"an empty destination", {{stream, 0, 0, 0, 4, 0, 0, 0, Word(""), 0, 0}}, ZAR_E_BAD_ARGUMENT},
        {"a progress word that cannot be written",
         {{stream, 0, 0, 0, 4, 0, 0, 0, Word(kCopy), Word(kSource), 0}},
         ZAR_E_BAD_ARGUMENT},
        {"a clip item for the fill stream", {{item, 0, 0, 0, 4, 0, 0, 0, Word(kCopy), 0, 0}}, ZAR_E_BAD_HANDLE},
        {"a clip item for the key stream", Request(0, 4, item, 0, 4), ZAR_E_BAD_HANDLE},
    };
    for (Case& c : cases) EXPECT_EQ(ZarPlyCopyStreamRange(board_, &c.record), c.result) << c.what;
    EXPECT_EQ(GetFileAttributesA(kCopy), INVALID_FILE_ATTRIBUTES);

    // A destination that exists: the create's own code, the clip untouched.
    ZAR_COPY_STREAM_RANGE onSource = Request(0, 4);
    onSource.Words[8] = Word(kSource);
    EXPECT_EQ(ZarPlyCopyStreamRange(board_, &onSource), ZAR_E_CLIP_EXISTS);
    EXPECT_EQ(source_->GetFieldSize(0), int32_t(SourceSectors(0)));
}

// Every export of the library's table walked through its frame: a closed
// board handle, an unknown item or stream handle, a record one byte short
// and a read-only record are refused with nothing written, the stream and
// item handles of the insert calls are tested for their classes, and the
// exports whose work is not built yet fail with -1 and one debug line that
// names them. The library's own archive runs in this program, on a machine
// with a stand-in board.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <array>
#include <filesystem>
#include <functional>
#include <string>

#include "include/zardll.h"
#include "lib/core/zar_app.h"
#include "include/zarply.h"
#include "lib/api/zar_export_frame.h"
#include "lib/api/zar_export_table.h"
#include "lib/play/zar_live_source.h"
#include "lib/play/zar_play_item.h"
#include "tests/lib/api/library_machine.h"
#include "sim/pci_layouts.h"
#include "tests/lib/api/fake_board.h"

namespace {

constexpr uint32_t kBoard = 7;
constexpr uint32_t kUnknownHandle = 0x7FFFFFF0;

const bool registered = librarymachine::Register({"zardll-table", {}, kBoard});

// ---- The table as the tests walk it ----

#define ZAR_TEST_SHAPE(shape, handle) shape,
enum class Shape { ZAR_EXPORT_SHAPES(ZAR_TEST_SHAPE) };
#undef ZAR_TEST_SHAPE
enum class Handle { Board, StreamItem, Object, RecordHandle, None };
#define ZAR_TEST_SHAPE(shape, handle) Handle::handle,
constexpr Handle kShapeHandles[] = {ZAR_EXPORT_SHAPES(ZAR_TEST_SHAPE)};
#undef ZAR_TEST_SHAPE
enum class Group { FRAME, PLAY, DEVICE, AUDIO, MEDIA, VOLUME, AUDIOPLAY, CREATE, TRANSPORT, EFFECT, DVE, DVIO, WIPE, MIXER, GFX, VARIPLAY, DVEITEM, DVEMOVE, LATER };

// What a walk gives an export: the board handle, the object handle, the
// record, and a scratch area for any further pointer.
struct Arguments {
    ZAR_BOARD board;
    uint32_t object;
    void* record;
    void* scratch;
};

// A pointer that becomes whatever pointer type an export declares.
struct AnyPointer {
    void* address;
    template <class T>
    operator T*() const
    {
        return static_cast<T*>(address);
    }
};

// Every argument name of ZAR_EXPORT_SHAPES with the value the walk gives it.
#define ZAR_TEST_ARGUMENTS(a)                                                                               \
    [[maybe_unused]] const uint32_t number = kBoard;                                                        \
    [[maybe_unused]] const AnyPointer opened{a.record}, record{a.record}, entry{a.record};                  \
    [[maybe_unused]] const AnyPointer second{a.scratch}, third{a.scratch};                                  \
    [[maybe_unused]] const AnyPointer source{a.scratch}, destination{a.scratch};                            \
    [[maybe_unused]] const ZAR_BOARD board = a.board;                                                       \
    [[maybe_unused]] const uint32_t handle = a.object, value = 0, value2 = 0, value3 = 0, kind = 0;         \
    [[maybe_unused]] const uint32_t width = 0, lines = 0;                                                   \
    [[maybe_unused]] const int32_t track = 0;                                                               \
    [[maybe_unused]] const double speed = 0.0, factor = 1.0;                                                \
    [[maybe_unused]] double* const dB = nullptr;                                                            \
    [[maybe_unused]] double* const gain = nullptr;

struct Row {
    const char* name;
    Shape shape;
    Group group;
    size_t size;
    size_t older;
    int32_t (*call)(const Arguments&);
};

#define ZAR_TEST_ROW(group, name, shape, Record, Older)                                                      \
    {#name, Shape::shape, Group::group, kZarRecordBytes<Record>, kZarRecordBytes<Older>,                      \
     [](const Arguments& a) -> int32_t {                                                                     \
         ZAR_TEST_ARGUMENTS(a)                                                                               \
         return name ZAR_ARGUMENTS_##shape;                                                                  \
     }},
const Row kRows[] = {ZAR_EXPORT_TABLE(ZAR_TEST_ROW)};
#undef ZAR_TEST_ROW

Handle HandleOf(Shape s) { return kShapeHandles[static_cast<size_t>(s)]; }
// The exception queue is one for every board: its calls do not use the handle.
bool TakesBoard(Shape s) { return HandleOf(s) == Handle::Board || HandleOf(s) == Handle::StreamItem; }
bool TakesObject(Shape s) { return HandleOf(s) == Handle::Object; }

int32_t Call(const Row& row, ZAR_BOARD board, uint32_t object, void* record, void* scratch)
{
    return row.call({board, object, record, scratch});
}

// Two pages: the first readable and writable, the second not accessible, so
// that a record ending at the page's end is one whose next byte faults.
class GuardedPages {
public:
    GuardedPages()
    {
        base_ = static_cast<uint8_t*>(mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(base_ + kPage, kPage, PROT_NONE);
    }
    ~GuardedPages() { munmap(base_, 2 * kPage); }
    GuardedPages(const GuardedPages&) = delete;
    GuardedPages& operator=(const GuardedPages&) = delete;
    // 'bytes' at the end of the first page, filled with 'fill'.
    uint8_t* Tail(size_t bytes, uint8_t fill)
    {
        mprotect(base_, kPage, PROT_READ | PROT_WRITE);
        std::memset(base_, fill, kPage);
        return base_ + kPage - bytes;
    }
    void ReadOnly() { mprotect(base_, kPage, PROT_READ); }
    // True when every byte of the first page is still 'fill'.
    bool Untouched(uint8_t fill) const
    {
        for (size_t i = 0; i < kPage; ++i)
            if (base_[i] != fill) return false;
        return true;
    }

private:
    static constexpr size_t kPage = 4096;
    uint8_t* base_;
};

class TestItem : public CPlayItem {
public:
    TestItem() : CPlayItem(10) {}
    uint32_t GetType() const override { return 1; }
};

class ExportTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        fakeboard::ResetOrders();
        stream_ = new CPlayStream;
        item_ = new TestItem;
        ASSERT_EQ(ZarDcOpenEx(kBoard, &board_), ZAR_OK);
    }
    void TearDown() override
    {
        stream_->Release();
        item_->Release();
        ZarDcClose(board_);
    }
    ZAR_BOARD board_ = nullptr;
    CPlayStream* stream_ = nullptr;
    TestItem* item_ = nullptr;
    uint8_t scratch_[4096] = {};
};

TEST(ExportTableRows, TheTableHoldsTheLibrarysExportsOnceEach)
{
    EXPECT_EQ(std::size(kRows), 281u);
    for (size_t i = 0; i < std::size(kRows); ++i)
        for (size_t j = i + 1; j < std::size(kRows); ++j) EXPECT_STRNE(kRows[i].name, kRows[j].name);
}

TEST_F(ExportTable, AClosedBoardHandleOrAnUnknownObjectIsRefusedAndNothingIsWritten)
{
    ZAR_BOARD closed = nullptr;
    ASSERT_EQ(ZarDcOpenEx(kBoard, &closed), ZAR_OK);
    ASSERT_EQ(ZarDcClose(closed), ZAR_OK);
    for (const Row& row : kRows) {
        if (!TakesBoard(row.shape) && !TakesObject(row.shape) && HandleOf(row.shape) != Handle::RecordHandle) continue;
        if (std::strcmp(row.name, "ZarPlyIsStreamEmpty") == 0) continue;  // answers 1 ("empty") for any unknown handle
        SCOPED_TRACE(row.name);
        uint8_t record[1200];
        std::memset(record, 0xA5, sizeof record);
        std::memcpy(record, &kUnknownHandle, sizeof kUnknownHandle);
        if (row.shape == Shape::BSI) {
            const ZAR_STREAM_ITEM entry{stream_->Handle(), item_->Handle(), 0};
            std::memcpy(record, &entry, sizeof entry);
        }
        uint8_t before[sizeof record];
        std::memcpy(before, record, sizeof record);
        EXPECT_EQ(Call(row, closed, kUnknownHandle, record, scratch_), ZAR_E_BAD_HANDLE);
        EXPECT_EQ(std::memcmp(record, before, sizeof record), 0);
    }
}

TEST_F(ExportTable, ARecordShortByOneByteOrReadOnlyIsRefusedAndNothingIsWritten)
{
    ZAR_BOARD older = nullptr;
    ASSERT_EQ(ZarDcOpen(kBoard, &older), ZAR_OK);
    GuardedPages pages;
    for (const Row& row : kRows) {
        if (row.size == 0 || row.shape == Shape::XR) continue;
        SCOPED_TRACE(row.name);
        for (ZAR_BOARD handle : {board_, older}) {
            const size_t size = handle == older && row.older ? row.older : row.size;
            uint8_t* shortRecord = pages.Tail(size - 1, 0x5A);
            EXPECT_EQ(Call(row, handle, kUnknownHandle, shortRecord, scratch_), ZAR_E_BAD_ARGUMENT);
            EXPECT_TRUE(pages.Untouched(0x5A));
            uint8_t* readOnly = pages.Tail(size, 0x5A);
            pages.ReadOnly();
            EXPECT_EQ(Call(row, handle, kUnknownHandle, readOnly, scratch_), ZAR_E_BAD_ARGUMENT);
        }
    }
    ZarDcClose(older);
}

TEST_F(ExportTable, SwappedStreamAndItemHandlesAreRefusedByEveryInsertRemoveAndReposition)
{
    size_t walked = 0;
    for (const Row& row : kRows) {
        if (row.shape != Shape::BSI) continue;
        SCOPED_TRACE(row.name);
        ZAR_STREAM_ITEM swapped{item_->Handle(), stream_->Handle(), 0};
        EXPECT_EQ(Call(row, board_, 0, &swapped, scratch_), ZAR_E_BAD_HANDLE);
        ZAR_STREAM_ITEM unknownItem{stream_->Handle(), kUnknownHandle, 0};
        EXPECT_EQ(Call(row, board_, 0, &unknownItem, scratch_), ZAR_E_BAD_HANDLE);
        ++walked;
    }
    EXPECT_EQ(walked, 39u);
    EXPECT_TRUE(stream_->IsEmpty());
}

TEST_F(ExportTable, AnExportNotBuiltYetFailsWithMinusOneAndOneDebugLineNamingIt)
{
    for (const Row& row : kRows) {
        if (row.group != Group::LATER) continue;
        SCOPED_TRACE(row.name);
        std::memset(scratch_, 0, sizeof scratch_);
        uint8_t record[1200] = {};
        const uint32_t stream = stream_->Handle();
        std::memcpy(record, &stream, sizeof stream);
        if (row.shape == Shape::BSI) {
            const ZAR_STREAM_ITEM entry{stream_->Handle(), item_->Handle(), 0};
            std::memcpy(record, &entry, sizeof entry);
        }
        testing::internal::CaptureStderr();
        const int32_t result = Call(row, board_, stream, record, scratch_);
        const std::string line = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, ZAR_E_DRIVER);
        EXPECT_EQ(line, std::string(row.name) + ": not available in this version of the library\n");
    }
}

// Text without its end before memory that cannot be read: a run of
// characters laid against an inaccessible page.
class TextBeforeAGuard {
public:
    static constexpr size_t kPage = 4096, kPages = 12;  // room for a run past the longest limit taken
    TextBeforeAGuard()
    {
        base_ = static_cast<char*>(mmap(nullptr, (kPages + 1) * kPage, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(base_ + kPages * kPage, kPage, PROT_NONE);
    }
    ~TextBeforeAGuard() { munmap(base_, (kPages + 1) * kPage); }
    TextBeforeAGuard(const TextBeforeAGuard&) = delete;
    TextBeforeAGuard& operator=(const TextBeforeAGuard&) = delete;
    // 'length' characters, none of them 0, whose next byte cannot be read.
    const char* Run(size_t length)
    {
        char* text = base_ + kPages * kPage - length;
        std::memset(text, 'a', length);
        return text;
    }

private:
    char* base_;
};

int32_t NoMediaFile(const char*, void*) { return 1; }

// Every export that takes a caller's string, given one that runs on into an
// unreadable page: shorter than the export's limit, just past a path's
// limit, and past the longest limit any export takes. Each is refused with
// its error; a read that followed the text to its end would kill this
// program instead.
TEST_F(ExportTable, EveryStringTakingExportRefusesTextThatRunsIntoAnUnreadablePage)
{
    ZAR_BOARD_SHARED& shared = *CBoardConnection::FromHandle(board_)->m_pShared;
    const uint32_t capabilities = shared.Capabilities;
    shared.Capabilities |= ZAR_CAP_DV | ZAR_CAP_24FPS;  // the DV and proxy-name exports test these first
    auto word = [](const void* p) { return uint32_t(uintptr_t(p)); };
    uint32_t out[64] = {};
    uint8_t block[1024] = {};
    // Exports whose refusal is the result of an open they report as it came.
    constexpr int32_t kAnyFailure = INT32_MIN;
    struct Case {
        const char* name;
        int32_t refused;
        std::function<int32_t(ZAR_BOARD, const char*)> call;
    };
    const Case cases[] = {
        {"ZarIoDvAviCommand open", -70,
         [&](ZAR_BOARD b, const char* t) {
             ZAR_DV_AVI_COMMAND r{{1, word(t), word(out)}};
             return ZarIoDvAviCommand(b, &r);
         }},
        {"ZarIoDvAviCommand create", ZAR_E_BAD_ARGUMENT,
         [&](ZAR_BOARD b, const char* t) {
             ZAR_DV_AVI_COMMAND r{{2, word(t), word(out), 0, 4}};
             return ZarIoDvAviCommand(b, &r);
         }},
        {"ZarDcGetFileInfo", ZAR_E_BAD_ARGUMENT, [&](ZAR_BOARD b, const char* t) { return ZarDcGetFileInfo(b, const_cast<char*>(t), block); }},
        {"ZarDcSetAppInfo", ZAR_E_BAD_ARGUMENT, [&](ZAR_BOARD b, const char* t) { return ZarDcSetAppInfo(b, const_cast<char*>(t), block); }},
        {"ZarDcSetSDTIType", ZAR_E_BAD_ARGUMENT, [&](ZAR_BOARD b, const char* t) { return ZarDcSetSDTIType(b, const_cast<char*>(t), 0, 0); }},
        {"ZarDcQueryVolumeSpace", ZAR_E_BAD_ARGUMENT,
         [&](ZAR_BOARD b, const char* t) {
             ZAR_VOLUME_SPACE_QUERY r{};
             std::memcpy(&r, std::array<uint32_t, 3>{word(t), 0xFFFFFFFF, 0}.data(), 12);
             return ZarDcQueryVolumeSpace(b, &r);
         }},
        {"ZarSetHDProxyExtensions HD", ZAR_E_BAD_ARGUMENT,
         [&](ZAR_BOARD b, const char* t) { return ZarSetHDProxyExtensions(b, const_cast<char*>(t), const_cast<char*>("SD")); }},
        {"ZarSetHDProxyExtensions SD", ZAR_E_BAD_ARGUMENT,
         [&](ZAR_BOARD b, const char* t) { return ZarSetHDProxyExtensions(b, const_cast<char*>("HD"), const_cast<char*>(t)); }},
        {"ZarMixLoadWipeFile", ZAR_E_BAD_ARGUMENT, [&](ZAR_BOARD b, const char* t) { return ZarMixLoadWipeFile(b, const_cast<char*>(t)); }},
        {"ZarGfxLoadImage", ZAR_E_BAD_ARGUMENT,
         [&](ZAR_BOARD b, const char* t) {
             ZAR_GFX_LOAD_IMAGE r{};
             r.Words[3] = word(t);  // source 0: a file of this name
             return ZarGfxLoadImage(b, &r);
         }},
        {"ZarGfxIsValidFormat", 0, [&](ZAR_BOARD b, const char* t) { return ZarGfxIsValidFormat(b, const_cast<char*>(t), out); }},
        {"ZarGfxGetFileInfo", ZAR_E_DRIVER, [&](ZAR_BOARD b, const char* t) { return ZarGfxGetFileInfo(b, const_cast<char*>(t), block); }},
        {"ZarGfxCreateScrollItem", ZAR_E_BAD_ARGUMENT,
         [&](ZAR_BOARD b, const char* t) {
             uint32_t r[64] = {word(t)};
             return ZarGfxCreateScrollItem(b, out, out + 1, r);
         }},
        {"ZarGfxCreateCrawlItem", ZAR_E_BAD_ARGUMENT,
         [&](ZAR_BOARD b, const char* t) {
             uint32_t r[64] = {word(t)};
             return ZarGfxCreateCrawlItem(b, out, out + 1, r);
         }},
        {"ZarPlyCreateClipItem", ZAR_E_DRIVER,
         [&](ZAR_BOARD b, const char* t) {
             ZAR_CLIP_ITEM_CREATE r{word(t), 10, 0xFFFFFFFF, 0, 0, 0, 0};
             return ZarPlyCreateClipItem(b, &r);
         }},
        {"ZarPlyOpenClipItem", ZAR_E_DRIVER,
         [&](ZAR_BOARD b, const char* t) {
             ZAR_CLIP_ITEM_OPEN r{};
             r.Path = word(t);
             r.Flags = 1;
             return ZarPlyOpenClipItem(b, &r);
         }},
        {"ZarPlyOpenAudioItem", kAnyFailure,
         [&](ZAR_BOARD b, const char* t) {
             ZAR_AUDIO_ITEM_OPEN r{};
             r.SourceKind = ZAR_AUDIO_SOURCE_WAVE;
             r.Parameter[0] = word(t);
             return ZarPlyOpenAudioItem(b, &r, out);
         }},
        {"ZarPlyCreateWaveRecItem", kAnyFailure,
         [&](ZAR_BOARD b, const char* t) {
             ZAR_WAVE_REC_ITEM r{};
             r.Path = word(t);
             r.Rate = 48000;
             r.Samples = 100;
             return ZarPlyCreateWaveRecItem(b, &r);
         }},
        {"ZarPlyCreateMemfileClipItem", ZAR_E_BAD_ARGUMENT,
         [&](ZAR_BOARD b, const char* t) {
             ZAR_MEMFILE_CLIP_ITEM r{word(t), 0, 8, 0};
             return ZarPlyCreateMemfileClipItem(b, &r, out);
         }},
        {"ZarOptimizeVolume", ZAR_E_BAD_ARGUMENT,
         [&](ZAR_BOARD b, const char* t) {
             ZAR_OPTIMIZE_VOLUME r{0, t};
             return ZarOptimizeVolume(b, &r);
         }},
        {"ZarScanMediaFiles", ZAR_E_BAD_ARGUMENT,
         [&](ZAR_BOARD b, const char* t) {
             ZAR_SCAN_MEDIA_FILES r{t, NoMediaFile, nullptr};
             return ZarScanMediaFiles(b, &r);
         }},
        {"ZarGetFileLocation", ZAR_E_BAD_ARGUMENT,
         [&](ZAR_BOARD b, const char* t) {
             ZAR_FILE_LOCATION location{};
             return ZarGetFileLocation(b, t, &location);
         }},
    };
    TextBeforeAGuard text;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t length : {size_t(200), size_t(MAX_PATH), size_t(300), size_t(40000)}) {
            SCOPED_TRACE(length);
            const int32_t result = c.call(board_, text.Run(length));
            if (c.refused == kAnyFailure) EXPECT_LT(result, 0);
            else EXPECT_EQ(result, c.refused);
        }
    }
    shared.Capabilities = capabilities;
}

// A wide name, read character by character up to its limit.
TEST_F(ExportTable, AUserVirtualFrameNameThatRunsIntoAnUnreadablePageIsRefused)
{
    TextBeforeAGuard text;
    for (size_t characters : {size_t(100), size_t(300), size_t(2000)})
        EXPECT_EQ(ZarSetUserVirtualFrameName(board_, const_cast<char*>(text.Run(2 * characters))), ZAR_E_BAD_ARGUMENT)
            << characters;
}

// ZAR_LIBTRACE: a traced call writes one line naming the export, its board
// or object handle, its record and its result; an untraced one writes
// nothing. The flag is read once at load, so the test sets it as the
// environment would have.
TEST(ExportTrace, TheEnvironmentWordTurnsTheTraceOnOnlyWhenSetAndNotZero)
{
    EXPECT_TRUE(zarframe::LibTraceFromText("1"));
    EXPECT_TRUE(zarframe::LibTraceFromText("yes"));
    EXPECT_FALSE(zarframe::LibTraceFromText("0"));
    EXPECT_FALSE(zarframe::LibTraceFromText(""));
    EXPECT_FALSE(zarframe::LibTraceFromText(nullptr));
}

TEST_F(ExportTable, ATracedCallWritesOneLineAndAnUntracedCallNone)
{
    struct TraceSwitch {
        explicit TraceSwitch(bool on) : was(zarframe::LibTraceOn) { zarframe::LibTraceOn = on; }
        ~TraceSwitch() { zarframe::LibTraceOn = was; }
        bool was;
    };
    ZAR_GENLOCK genlock{};
    char board[32], record[32];
    std::snprintf(board, sizeof board, "%p", static_cast<void*>(board_));
    std::snprintf(record, sizeof record, "%p", static_cast<void*>(&genlock));
    int32_t result = 0;
    {
        TraceSwitch on(true);
        testing::internal::CaptureStderr();
        result = ZarDcGetGenlock(board_, &genlock);
        const std::string line = testing::internal::GetCapturedStderr();
        EXPECT_EQ(line, std::string("zardll: ZarDcGetGenlock board ") + board + " record " + record + " -> " +
                            std::to_string(result) + "\n");
        testing::internal::CaptureStderr();
        EXPECT_EQ(ZarPlyIsStreamEmpty(stream_->Handle()), 1);
        char handle[16], none[16];
        std::snprintf(handle, sizeof handle, "0x%x", stream_->Handle());
        std::snprintf(none, sizeof none, "%p", static_cast<void*>(nullptr));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("zardll: ZarPlyIsStreamEmpty handle ") + handle + " record " + none + " -> 1\n");
    }
    {
        // The exports written out by hand are traced the same way; the open
        // names the board's number.
        TraceSwitch on(true);
        ZAR_BOARD second = nullptr;
        char where[32];
        std::snprintf(where, sizeof where, "%p", static_cast<void*>(&second));
        testing::internal::CaptureStderr();
        ASSERT_EQ(ZarDcOpenEx(kBoard, &second), ZAR_OK);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("zardll: ZarDcOpenEx board ") + std::to_string(kBoard) + " record " + where + " -> 0\n");
        ZarDcClose(second);
    }
    TraceSwitch off(false);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ZarDcGetGenlock(board_, &genlock), result);
    ZAR_BOARD third = nullptr;
    EXPECT_EQ(ZarDcOpenEx(kBoard, &third), ZAR_OK);
    ZarDcClose(third);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace

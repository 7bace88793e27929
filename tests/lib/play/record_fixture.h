// The recorder's machine and fixtures: a media volume on a simulated board
// with its moving test picture, the telling picture whose every field
// tells its number, a stored field read back and decoded by
// libjpeg-turbo, the models of what a take keeps, and the fixtures of
// takes, captures and renders from several processes. The recorder's
// own cases (record_test.cpp) and the record channel's probe programs
// build on it; each program includes it once, so its helpers stay in
// anonymous namespaces.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jpeglib.h>

#include <csetjmp>

#include <atomic>
#include <algorithm>
#include <utility>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include "include/zarkd_jpeg.h"
#include "include/zarply.h"
#include "lib/core/zar_app.h"
#include "lib/core/zar_connection.h"
#include "lib/play/zar_clip_item.h"
#include "lib/play/zar_channel_context.h"
#include "lib/play/zar_clip_stream.h"
#include "lib/play/zar_local_file.h"
#include "lib/play/zar_record.h"
#include "lib/play/zar_system_file.h"
#include "lib/play/zar_field_thread.h"
#include "lib/play/zar_jpg_capture.h"
#include "lib/play/zar_render_exports.h"
#include "lib/play/zar_transfer.h"
#include "lib/play/zar_transport.h"
#include "lib/play/zar_wave_item.h"
#include "platform/nt/clock.h"
#include "platform/nt/nt_internal.h"
#include "platform/user/script.h"
#include "tests/lib/play/media_library_machine.h"

namespace {

constexpr char16_t kClip[] = u"P:\\KIV\\Media\\Clips\\recorded.kiv";
constexpr uint32_t kFields = 300;
constexpr int kPatternFrames = 30;

// One line of a field's luminance: the picture moves along its lines, so a
// line tells which of the picture's frames a played field shows; the line is
// in the textured part, where a frame's two fields differ, so it tells the
// field too.
using Signature = std::vector<uint8_t>;
constexpr int kSignatureLine = 220;
Signature SignatureOf(const sim::VideoField& f)
{
    const uint8_t* line = f.Y() + kSignatureLine * sim::VideoGeometry::kWidth;
    return Signature(line, line + sim::VideoGeometry::kWidth);
}

// What the output showed after one decoded field: its count and both
// parities' buffers, since the one just decoded is one of them.
struct Decoded {
    uint64_t count;
    Signature buffers[2];
    int fresh = -1;  // the buffer decoded into, when known
};

// Copies of the board's output while a play runs: a whole field every few
// fields, and the signature of every decoded field.
struct OutputCopies : std::enable_shared_from_this<OutputCopies> {
    sim::Board* board = nullptr;
    std::mutex lock;
    std::vector<sim::VideoField> copies;
    std::vector<Decoded> decoded;
    std::atomic<bool> stop{false};
    uint64_t last = 0, lastDecoded = 0;

    void Start()
    {
        auto self = shared_from_this();
        nt::ClockSchedule(nt::ClockNow(), [self] { self->Tick(); });
    }
    void Tick()
    {
        if (stop.load()) return;
        const uint64_t shown = board->VideoOut().FieldsShown(0);
        std::lock_guard<std::mutex> g(lock);
        if (shown != lastDecoded) {
            lastDecoded = shown;
            decoded.push_back({shown, {SignatureOf(board->VideoOut().Field(0, 0)), SignatureOf(board->VideoOut().Field(0, 1))}});
        }
        if (shown >= last + 25) {
            last = shown;
            copies.push_back(board->VideoOut().Field(0, 0));
        }
        auto self = shared_from_this();
        nt::ClockSchedule(board->Clock().NextFieldTime() + 1000, [self] { self->Tick(); });
    }
};

class Recording : public MediaLibraryMachine {
protected:
    std::vector<sim::DriveConfig> Drives() override { return {Drive(0, 32768), Drive(1, 32768)}; }

    void SetUp() override
    {
        MediaFsMachine::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(Format(u"Media", {0, 1}), ZARFS_FORMAT_OK);
        ASSERT_TRUE(CreateDirectoryA("P:\\KIV\\Media\\Clips", nullptr)) << GetLastError();
        connection_ = std::make_unique<CBoardConnection>(0);
        ASSERT_NE(connection_->m_hBoard, INVALID_HANDLE_VALUE);
        shared_.Standard = 525;
        shared_.SystemPrefsBatch = 8;
        shared_.MediaDriveLetter = 'P';
        connection_->m_pShared = &shared_;
        // The codecs loaded, as the board's initialisation leaves them.
        ZAR_JPEG_COMMAND reset{};
        reset.Command = ZAR_JPEG_CMD_RESET;
        reset.Channel = 2;
        DWORD bytes = 0;
        ASSERT_TRUE(SendDeviceRequest(connection_->m_hBoard, IOCTL_ZAR_JPEG_COMMAND, &reset, sizeof reset, &reset,
                                      sizeof reset, &bytes, nullptr));
        built_.boards[0]->VideoIn().UseMovingTestPattern(kPatternFrames, 24);
    }
    void TearDown() override
    {
        connection_.reset();
        MediaLibraryMachine::TearDown();
    }

    // The driver's record-channel owner word, as every process reads it.
    uint32_t OwnerWord() { return RecordOwnerWord(connection_.get()); }

    ZAR_BOARD_SHARED shared_{};
    std::unique_ptr<CBoardConnection> connection_;
};

}  // namespace

namespace {

// A picture whose every field tells which it is: field k of the picture
// (frame k / 2, the frame's lines of parity k % 2) shows k in six bands
// across the line, dark for a 0 bit and light for a 1, each under a fine
// checker that makes the fields as large as a busy picture's. The codec
// may quantise a field's brightness coarsely; the bands stay apart.
constexpr int kTellingFrames = 16;
constexpr int kBands = 6, kBandWidth = 120;
std::string WriteTellingPicture(const std::string& folder, int frames = kTellingFrames)
{
    const std::string path = folder + "/telling.uyvy";
    constexpr int W = 720, H = 486;
    std::vector<uint8_t> frame(size_t(W) * H * 2);
    std::ofstream out(path, std::ios::binary);
    for (int k = 0; k < frames; ++k) {
        for (int line = 0; line < H; ++line) {
            const int id = 2 * k + (line & 1);
            for (int x = 0; x < W; ++x) {
                const int level = (id >> (x / kBandWidth)) & 1 ? 200 : 40;
                uint8_t* p = &frame[(size_t(line) * W + x) * 2];
                p[0] = 128;  // U or V
                p[1] = uint8_t(level + (((x + line / 2) & 1) ? 30 : -30));
            }
        }
        out.write(reinterpret_cast<const char*>(frame.data()), std::streamsize(frame.size()));
    }
    return path;
}

// The number a field of that picture shows, from the middle of its bands.
int TellingNumber(const uint8_t* y, int stride)
{
    int id = 0;
    for (int band = 0; band < kBands; ++band) {
        double sum = 0;
        int count = 0;
        for (int line = 20; line < 200; ++line)
            for (int x = band * kBandWidth + 10; x < (band + 1) * kBandWidth - 10; ++x, ++count)
                sum += y[line * stride + x];
        if (sum / count > 120) id |= 1 << band;
    }
    return id;
}

// A stored field read by libjpeg-turbo: whole (no error, no warning such
// as a premature end), the bytes up to its end marker, and its mean luma.
struct ReadBack {
    bool whole = false;
    std::string why;
    size_t length = 0;
    int number = -1;
};
struct JpegFailure {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};
ReadBack ReadStoredField(const std::vector<uint8_t>& bytes)
{
    ReadBack r;
    jpeg_decompress_struct d{};
    JpegFailure failure{};
    d.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<JpegFailure*>(c->err)->jump, 1); };
    failure.manager.output_message = [](j_common_ptr) {};  // warnings are counted, not printed
    jpeg_create_decompress(&d);
    if (setjmp(failure.jump)) {
        char text[JMSG_LENGTH_MAX];
        failure.manager.format_message(reinterpret_cast<j_common_ptr>(&d), text);
        r.why = text;
        jpeg_destroy_decompress(&d);
        return r;
    }
    jpeg_mem_src(&d, bytes.data(), (unsigned long)bytes.size());
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_YCbCr;
    jpeg_start_decompress(&d);
    const int stride = int(d.output_width * d.output_components);
    std::vector<uint8_t> rgb(size_t(stride) * d.output_height);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = &rgb[size_t(d.output_scanline) * stride];
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    r.length = bytes.size() - d.src->bytes_in_buffer;
    std::vector<uint8_t> luma(size_t(d.output_width) * d.output_height);
    for (size_t i = 0; i < luma.size(); ++i) luma[i] = rgb[i * d.output_components];
    r.whole = failure.manager.num_warnings == 0 && d.output_width == 720 && d.output_height >= 200;
    if (failure.manager.num_warnings != 0) r.why = "libjpeg warned (a damaged or cut stream)";
    if (r.whole) r.number = TellingNumber(luma.data(), int(d.output_width));
    jpeg_destroy_decompress(&d);
    return r;
}

}  // namespace

namespace {

// The host falls behind the board's clock: fields the interrupt routine
// never sees pass by (one, two, three at a time, at either parity), and the
// record thread is held back for three seconds while the board runs on
// and drops what it has no room for. Every field the clip keeps is then
// whole where its body table says, the size the table gives, and of the
// parity of its place: its frame's two fields, in order. What was lost is
// said: the status counts the fields kept, and the end counts the lost.
class LongRecording : public Recording {
protected:
    std::vector<sim::DriveConfig> Drives() override { return {Drive(0, 65536), Drive(1, 65536)}; }
};

// The machine's host held back while a recording runs (its interrupt
// context kept from running for a third of a field, a field and a half, five
// fields and a bit, a second). A machine whose time waits for its host hears
// every field: the clip keeps every field asked for, each whole and in
// order, and its time is behind the wall clock by exactly the holds. Kept
// strictly to the wall clock, the machine's time jumps with each hold and
// the field clock passes the fields whose start fell inside it but the
// first, as a late interrupt nobody served: the clip lacks them, and the
// fields it keeps are whole.
class HostHeldBack : public LongRecording, public ::testing::WithParamInterface<nt::LateHost> {
protected:
    void Configure(nt::MachineOptions& options) override
    {
        LongRecording::Configure(options);
        options.lateHost = GetParam();
    }
};

}  // namespace

namespace {

// ---- The record thread against a reference model ----
//
// A recording's parameters: its in and out points, its frame decimation,
// where its clip runs out of room, and how the host falls behind while it
// runs: fields passed by at once (a late interrupt), and stalls, the clock
// held and then released late in a field, the library's threads held
// meanwhile (a paused machine).
struct HostPass {
    uint32_t atField;  // fields after the recording's first
    uint32_t fields;   // passed by at once
};
struct HostStall {
    uint32_t atField;
    uint32_t fields;   // how long the host stops
    uint32_t leadUs;   // released this long before a field begins
};
struct RecordCase {
    const char* what;
    uint32_t in, out, decimation;
    int noRoomFrom = -1;  // the clip's frame from which no frame finds room
    int halfRoomAt = -1;  // the clip's frame whose second field finds no room, once
    std::vector<HostPass> passes = {};
    std::vector<HostStall> stalls = {};
    std::vector<uint32_t> misses = {};  // fields at which the codec misses one: the board ends the take in error
};

// What must happen: the board positions of the frames the clip keeps, in
// their order (frames chosen and paired by one rule from the in point, the
// frames without room left out), the fields the recording promised, and
// what the stop returns. A host that falls behind costs frames the model
// does not name; the test then holds the kept ones to the rules only.
struct Expected {
    std::vector<uint32_t> frames;  // position of each kept frame's first field
    uint32_t promised = 0;
    int32_t stop = 0;
};
Expected Model(const RecordCase& c)
{
    Expected e;
    bool halfUsed = false;
    for (uint32_t k = 0; c.in + 2 * k + 1 < c.out; ++k) {
        if (k % c.decimation != 0) continue;
        e.promised += 2;
        const int kept = int(e.frames.size());
        if (c.noRoomFrom >= 0 && kept >= c.noRoomFrom) continue;
        if (c.halfRoomAt == kept && !halfUsed) {
            halfUsed = true;
            continue;
        }
        e.frames.push_back(c.in + 2 * k);
    }
    e.stop = 2 * e.frames.size() < e.promised ? int32_t(ZAR_E_FIELDS_LOST) : int32_t(ZAR_OK);
    return e;
}

// A media clip whose room the test chooses, by the clip's frame: from one
// frame on no field fits, or one frame's second field finds no room once
// (its first field's place taken already, as on a volume that fills).
struct RoomRule {
    int noRoomFrom = -1;
    int halfRoomAt = -1;
    bool halfUsed = false;
};
RoomRule* roomRule = nullptr;

class RoomLimitedFile : public CZarLocalFile {
public:
    using CZarLocalFile::CZarLocalFile;
    int32_t CheckFieldWrite(uint32_t field, uint32_t sectors) override
    {
        if (roomRule) {
            const int frame = int(field / 2);
            if (roomRule->noRoomFrom >= 0 && frame >= roomRule->noRoomFrom) return ZAR_E_NO_ROOM;
            if (frame == roomRule->halfRoomAt && (field & 1) && !roomRule->halfUsed) {
                roomRule->halfUsed = true;
                return ZAR_E_NO_ROOM;
            }
        }
        return CZarLocalFile::CheckFieldWrite(field, sectors);
    }
};
CZarFile* MakeRoomLimitedFile(CBoardConnection* connection, const std::u16string& path)
{
    return new (std::nothrow) RoomLimitedFile(path, connection);
}

// What a recording did, as its caller and the drive tell it.
struct Outcome {
    ZAR_RECORD_END end{};
    int32_t stop = 0;
    ZAR_RECORD_STATUS status{};
    ZAR_RECORD_STATUS ended{};  // once the thread ended, before the stop
    bool packetSeen = false;
    ZAR_EXCEPTION_PACKET packet{};
    uint32_t kept = 0;         // fields in the clip, by its frame count
    std::vector<int> which;    // the picture's field each kept field shows, -1 when not whole
    std::vector<std::string> broken;
};

constexpr int kModelPictureFrames = 32;  // 64 fields, each telling its number
constexpr int kModelPictureFields = 2 * kModelPictureFrames;
constexpr uint32_t kFieldSectorsRoom = 120;

// The recording fixture with the telling picture on the input, an
// application object for the end packets, and clips whose room the test
// chooses.
class RecordModel : public LongRecording {
protected:
    // A stall here is the board running on while nobody serves its
    // interrupt, as a machine kept strictly to the wall clock shows it; a
    // machine whose time waits for its host would hear those fields late
    // instead, back to back.
    void Configure(nt::MachineOptions& options) override
    {
        LongRecording::Configure(options);
        options.lateHost = nt::LateHost::Strict;
    }
    void SetUp() override
    {
        LongRecording::SetUp();
        if (HasFatalFailure()) return;
        sim::VideoFeed& feed = built_.boards[0]->VideoIn();
        std::string error;
        ASSERT_TRUE(feed.LoadFile(WriteTellingPicture(Folder(), kModelPictureFrames), &error)) << error;
        app_ = new CZarDll;
        uint32_t semaphore = 0;
        ASSERT_TRUE(app_->InitInstance());
        ASSERT_EQ(app_->ExInitializeExceptionHandler(&semaphore), ZAR_OK);
        CClipItem::SetFileMaker(MakeRoomLimitedFile);
    }
    void TearDown() override
    {
        CClipItem::SetFileMaker(MakeMediaOrSystemFile);
        roomRule = nullptr;
        connection_.reset();  // before the application object that may name it
        if (app_) {
            app_->ExitInstance();
            delete app_;
        }
        LongRecording::TearDown();
    }
    static CZarFile* MakeMediaOrSystemFile(CBoardConnection* connection, const std::u16string& path)
    {
        if (path.size() >= 2 && (path[0] & ~0x20) == u'P' && path[1] == u':')
            return new (std::nothrow) CZarLocalFile(path, connection);
        return new (std::nothrow) CZarSystemFile(path, connection);
    }

    // Waits (on the machine's clock) until the board has run 'fields'
    // fields past 'from'.
    void WaitForField(uint64_t from, uint64_t fields)
    {
        sim::FieldClock& clock = built_.boards[0]->Clock();
        while (clock.FieldCount() < from + fields) Sleep(2);
    }

    // Records the case into a new clip, on 'connection', with the host
    // falling behind as the case says, and reads every kept field back.
    Outcome Record(const RecordCase& c, const std::u16string& path, CBoardConnection* connection = nullptr)
    {
        if (!connection) connection = connection_.get();
        Outcome o;
        RoomRule rule{c.noRoomFrom, c.halfRoomAt};
        roomRule = &rule;
        auto* item = new CClipItem(connection);
        const uint32_t frames = (c.out - c.in) / 2 + 2;
        EXPECT_EQ(item->CreateFill(path, kFieldSectorsRoom, frames, 1, 0), 0);
        ZAR_RECORD_REQUEST request{};
        request.target = item;
        request.in = c.in;
        request.out = c.out;
        request.decimation = c.decimation;
        request.upperSize = 60;
        while (app_->ExGetExceptionPacket(&o.packet) == ZAR_OK) {
        }
        EXPECT_EQ(StartVideoRecord(connection, request), 0);
        if (connection->m_workers.empty()) {
            item->Release();
            return o;
        }
        HANDLE thread = connection->m_videoRecordThread;
        sim::FieldClock& clock = built_.boards[0]->Clock();
        // The board starts at a field of parity 1; the fields count from there.
        ZAR_RECORD_STATUS status{};
        for (int i = 0; i < 5000 && status.VideoRecording == 0; ++i) {
            Sleep(1);
            PlyGetRecordStatus(*connection, &status);
        }
        const uint64_t first = clock.FieldCount();
        struct Event {
            uint32_t at;
            const HostPass* pass;
            const HostStall* stall;
        };
        std::vector<Event> events;
        for (const HostPass& p : c.passes) events.push_back({p.atField, &p, nullptr});
        for (const HostStall& s : c.stalls) events.push_back({s.atField, nullptr, &s});
        for (uint32_t m : c.misses) events.push_back({m, nullptr, nullptr});
        std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
        for (const Event& e : events) {
            WaitForField(first, e.at);
            if (e.pass) {
                clock.PassFields(e.pass->fields);
                continue;
            }
            if (!e.stall) {
                built_.boards[0]->Jpeg().Codec(0).MissFields(1);
                continue;
            }
            // The machine stops: the clock is held and the library's
            // threads with it, until a moment just before a field begins.
            EXPECT_TRUE(CZarFile::WaitFieldSyncMutex(0));
            const uint64_t period = sim::FieldClock::FieldsToNs(525, 1);
            const uint64_t release = clock.NextFieldTime() + e.stall->fields * period - uint64_t(e.stall->leadUs) * 1000;
            clock.StallUntil(release);
            while (nt::ClockNow() < release) Sleep(1);
            CZarFile::ReleaseFieldSyncMutex(0);
        }
        EXPECT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
        PlyGetRecordStatus(*connection, &o.ended);
        o.stop = StopRecord(connection);
        o.end = LastRecordEnd(0);
        PlyGetRecordStatus(*connection, &o.status);
        ZAR_EXCEPTION_PACKET p{};
        while (app_->ExGetExceptionPacket(&p) == ZAR_OK)
            if (p.Stream == 10 && p.Kind == 0) o.packet = p, o.packetSeen = true;
        item->Release();  // finishes the clip
        roomRule = nullptr;
        ReadClip(path, connection, o);
        return o;
    }

    // Reads every field the clip at 'path' keeps back from the drive and
    // decodes it: the picture's field each shows, or why it is not whole.
    void ReadClip(const std::u16string& path, CBoardConnection* connection, Outcome& o)
    {
        CZarLocalFile file(path, connection);
        // A clip that kept no frame has nothing to open.
        if (o.end.fieldsWritten == 0 && file.OpenForAccess(GENERIC_READ) != 0) return;
        if (o.end.fieldsWritten != 0) { EXPECT_EQ(file.OpenForAccess(GENERIC_READ), 0); }
        o.kept = file.GetFrameCount() * 2;
        std::vector<uint8_t> host(CZarLocalFile::kMaxTransferBytes);
        for (uint32_t n = 0; n < o.kept; ++n) {
            const uint32_t used = file.GetFillFieldSize(n);
            int number = -1;
            if (file.ReadFillField(n, host.data(), uint32_t(host.size())) != 0) {
                o.broken.push_back("field " + std::to_string(n) + " cannot be read");
            } else {
                const ReadBack r = ReadStoredField(std::vector<uint8_t>(host.begin(), host.begin() + size_t(used) * 512));
                if (!r.whole)
                    o.broken.push_back("field " + std::to_string(n) + " (" + std::to_string(used) + " sectors): " + r.why);
                else if (r.length > size_t(used) * 512 || r.length <= size_t(used - 2) * 512)
                    o.broken.push_back("field " + std::to_string(n) + " ends at byte " + std::to_string(r.length) +
                                       " of " + std::to_string(used) + " sectors");
                else
                    number = r.number;
            }
            o.which.push_back(number);
        }
    }

    // Compares a recording with the model: every kept field whole, frames
    // of two fields of the picture in order and of one parity order, and
    // the counts of the end, the end packet, the status and the stop.
    // Without a late host the kept frames are exactly the model's.
    void Check(const RecordCase& c, const Outcome& o)
    {
        const Expected e = Model(c);
        for (const std::string& b : o.broken) ADD_FAILURE() << "not whole: " << b;
        const bool steady = c.passes.empty() && c.stalls.empty() && c.misses.empty();
        EXPECT_EQ(o.kept, o.end.fieldsWritten) << "the clip keeps what the recording says it wrote";
        EXPECT_EQ(o.kept % 2, 0u);
        // An interrupt a stall leaves two fields late finds the codec out of
        // step: the board ends the recording in a channel error. That take
        // says so where a recorder looks; what it kept is held to the rules.
        const bool failed = !steady && o.end.result == ZAR_E_DRIVER;
        if (failed) {
            EXPECT_EQ(o.stop, ZAR_E_DRIVER);
            EXPECT_LE(o.end.fieldsLost, e.promised);
        } else {
            EXPECT_EQ(o.end.result, 0);
            EXPECT_EQ(o.end.fieldsLost, e.promised - std::min(e.promised, o.end.fieldsWritten))
                << "the lost fields are the promised ones not kept";
            EXPECT_EQ(o.stop, o.end.fieldsWritten < e.promised ? int32_t(ZAR_E_FIELDS_LOST) : int32_t(ZAR_OK))
                << "the stop tells a short take";
        }
        if (!c.misses.empty()) {
            EXPECT_EQ(o.end.result, ZAR_E_DRIVER) << "a codec that missed a field ends the take in error";
        }
        EXPECT_EQ(o.status.Fields, o.end.fieldsWritten) << "the status counts the fields kept";
        EXPECT_EQ(o.ended.Fields, o.end.fieldsWritten) << "the status of an ended take, before its stop";
        EXPECT_EQ(o.status.VideoRecording, 0u);
        EXPECT_TRUE(o.packetSeen) << "no end packet";
        if (o.packetSeen) {
            EXPECT_EQ(o.packet.Words[0], uint32_t(o.end.result));
            EXPECT_EQ(o.packet.Words[2], o.end.fieldsLost) << "the end packet's lost count";
            EXPECT_EQ(o.packet.Field, c.in + o.end.fieldsWritten);
        }
        const auto gap = [](int from, int to) { return uint32_t(to - from + kModelPictureFields) % kModelPictureFields; };
        uint32_t longestStall = 0;
        for (const HostStall& stall : c.stalls) longestStall = std::max(longestStall, stall.fields);
        for (size_t j = 0; 2 * j + 1 < o.which.size(); ++j) {
            const int a = o.which[2 * j], b = o.which[2 * j + 1];
            if (a < 0 || b < 0 || o.which[0] < 0) continue;
            EXPECT_EQ(a % 2, o.which[0] % 2) << "frame " << j << " starts on the other parity";
            if (steady) {
                EXPECT_EQ(gap(a, b), 1u) << "frame " << j << ": fields " << a << ", " << b;
                if (j < e.frames.size()) {
                    EXPECT_EQ(gap(o.which[0], a), (e.frames[j] - e.frames[0]) % kModelPictureFields)
                        << "frame " << j << " is not the model's (picture field " << a << ")";
                }
            } else {
                // Right after its first field, unless the host passed an
                // even number of fields between them, which no parity shows
                // (a stall's fields, at most).
                EXPECT_TRUE(gap(a, b) % 2 == 1 && gap(a, b) <= std::max(7u, longestStall + 1))
                    << "frame " << j << ": fields " << a << ", " << b;
            }
        }
        if (steady) {
            EXPECT_EQ(o.kept, 2 * e.frames.size()) << "kept fields";
            EXPECT_EQ(o.stop, e.stop);
            EXPECT_EQ(o.end.noRoom, e.promised - 2 * uint32_t(e.frames.size())) << "fields without room";
        } else if (!failed) {
            // A late host costs the frames in flight around each late field,
            // never the recording: the rest of the promised frames are kept.
            const uint32_t disturbances = uint32_t(c.passes.size() + c.stalls.size());
            EXPECT_GE(o.end.fieldsWritten + 8 * disturbances + 4, 2 * uint32_t(e.frames.size()))
                << "promised " << e.promised << ", the model keeps " << 2 * e.frames.size();
        }
    }

    CZarDll* app_ = nullptr;
};

class RecordModelTable : public RecordModel, public ::testing::WithParamInterface<RecordCase> {};

}  // namespace

namespace {

// ---- A take on a board two processes share ----
//
// Process A records 40 fields (in point 0, out point 40); process B, at a
// chosen field of A's take, does nothing, sends the record stop (the
// board's abort event is one for all processes), cues a play on the codec
// that records (clip stream 0) or on the other one (stream 1), or records
// a take of its own after A's, closes its board handle, dies, or captures
// one JPEG frame through the board's record channel, during A's take or
// after it (while the capture has the channel, every connection is told
// the last take's count: the capture is no take). A's record
// thread is held back 0-3 fields (the field-sync mutex held, as a busy
// host holds it) just before that field; A stops before its out point, at
// once when the status says the channel stopped, or once the count stood
// still. A third process, which never records, polls the status at every
// field meanwhile.
enum class Other {
    Nothing,
    RecordStop,
    CueRecordingCodec,
    CueOtherCodec,
    RecordsAfter,
    OwnOtherConnectionStops,
    ClosesHandle,
    Dies,
    CapturesFrame,
    RendersFrame,
    CapturesAfter,
    RendersWithoutTarget
};
enum class StopAt { BeforeOut, AtOnceAfter, AfterSettling };
struct TwoProcessCase {
    Other other;
    uint32_t atField;  // B's act, or A's stop before its out point; fields from A's first
    uint32_t held;     // fields A's record thread is held back before that
    StopAt stop;
};
constexpr uint32_t kTakeOut = 40;

// What A's caller must be told, and which fields A's clip keeps: a prefix
// of the range, whole frames in order. A take its own stop ended keeps
// what the board captured up to that stop, and is whole. Another process's
// stop, its play on the recording codec or its capture through the record
// channel ends the take where it lands:
// the take keeps what the board captured before that, and it is short
// exactly when that is less than its range (-75, the fields it misses
// counted lost); one that lands on the last fields, or past them, leaves
// it whole, whoever ended the channel. B's closing its handle or dying
// touches no take of A's: every field of the range.
struct TwoProcessModel {
    bool mayCut = false;           // B's act may end the take before its range
    uint32_t endsNear = kTakeOut;  // the field around which the kept fields end
    int32_t cue = ZAR_OK;          // what B's cue is told
    bool cueEither = false;        // B cued as the board ended the take: either answer is true
    uint32_t before = 4;           // fields before the end the take may miss (the codec's two in flight, a frame)
};
constexpr uint32_t kChannelEndsAfterOut = 3;  // a board that ran to the out point records this much longer
TwoProcessModel Model(const TwoProcessCase& c)
{
    TwoProcessModel m;
    switch (c.other) {
    case Other::RecordStop:
    case Other::CueRecordingCodec:
    case Other::CapturesFrame:
    case Other::RendersFrame:
    case Other::RendersWithoutTarget:
        m.mayCut = true;
        m.endsNear = c.atField;
        if (c.other == Other::CueRecordingCodec) {
            // The cue takes the codec while the channel records: until the
            // out point, and around the fields where the board ends it.
            if (c.atField < kTakeOut) m.cue = ZAR_E_RECORDING_TAKEN;
            else m.cueEither = c.atField < kTakeOut + kChannelEndsAfterOut + 2;
        }
        break;
    case Other::OwnOtherConnectionStops: m.endsNear = c.atField; break;
    default: break;
    }
    switch (c.other) {
    case Other::CapturesFrame:
    case Other::RendersFrame:
    case Other::RendersWithoutTarget:
        // The capture or render ends the take as a stop does: the fields the
        // board captured for it before are the take's (A's thread, up to
        // three behind the board, takes them before the channel is reset).
    case Other::RecordStop:
    case Other::CueRecordingCodec:
    case Other::OwnOtherConnectionStops: break;
    default:
        if (c.stop == StopAt::BeforeOut) m.endsNear = c.atField;
        break;
    }
    return m;
}

class TwoProcessTake : public RecordModel {
protected:
    void SetUp() override
    {
        RecordModel::SetUp();
        if (HasFatalFailure()) return;
        other_ = PsCreateUserProcess("other.exe");
        {
            InProcess in(other_);
            otherConnection_ = std::make_unique<CBoardConnection>(0);
            otherConnection_->m_pShared = &shared_;
        }
        looker_ = PsCreateUserProcess("looker.exe");
        InProcess in(looker_);
        lookerConnection_ = std::make_unique<CBoardConnection>(0);
        lookerConnection_->m_pShared = &shared_;
    }
    void TearDown() override
    {
        if (other_) {
            InProcess in(other_);
            otherConnection_.reset();
        }
        if (looker_) {
            InProcess in(looker_);
            lookerConnection_.reset();
        }
        RecordModel::TearDown();
    }

    // The status as the looker (a process that never records) and A read
    // it at every field while A's take runs: the board's record channel
    // records for both of them, and neither count runs backwards nor past
    // the range.
    struct Looks {
        uint32_t looker = 0, mine = 0;
        uint64_t lastField = ~0ull;
    };
    void LookAtField(Looks& looks, uint64_t first, uint32_t recordsUntil, HANDLE thread)
    {
        sim::FieldClock& clock = built_.boards[0]->Clock();
        const uint64_t field = clock.FieldCount();
        if (field == looks.lastField) return;
        looks.lastField = field;
        const ZAR_RECORD_STATUS looker = StatusOf(lookerConnection_.get(), looker_);
        const ZAR_RECORD_STATUS mine = StatusOf(connection_.get());
        const uint64_t after = clock.FieldCount();
        const bool running = WaitForSingleObject(thread, 0) != WAIT_OBJECT_0;
        SCOPED_TRACE("field " + std::to_string(field - first) + " of A's take");
        if (running) {
            EXPECT_GE(looker.Fields, looks.looker) << "the looker's count ran backwards";
            EXPECT_GE(mine.Fields, looks.mine) << "A's count ran backwards";
        }
        EXPECT_LE(looker.Fields, kTakeOut);
        EXPECT_LE(mine.Fields, kTakeOut);
        looks.looker = looker.Fields;
        looks.mine = mine.Fields;
        // Read within one field, well inside the fields the channel records.
        if (after == field && field >= first + 1 && field + 2 <= first + recordsUntil) {
            EXPECT_EQ(looker.VideoRecording, 1u) << "the looker is not told the board records";
            EXPECT_EQ(mine.VideoRecording, 1u) << "A is not told the board records";
        }
    }
    void WaitLooking(Looks& looks, uint64_t first, uint64_t fields, uint32_t recordsUntil, HANDLE thread)
    {
        sim::FieldClock& clock = built_.boards[0]->Clock();
        while (clock.FieldCount() < first + fields) {
            LookAtField(looks, first, recordsUntil, thread);
            Sleep(2);
        }
    }

    ZAR_RECORD_STATUS StatusOf(CBoardConnection* connection, PEPROCESS process = nullptr)
    {
        std::unique_ptr<InProcess> in;
        if (process) in = std::make_unique<InProcess>(process);
        ZAR_RECORD_STATUS status{};
        EXPECT_EQ(PlyGetRecordStatus(*connection, &status), 0);
        return status;
    }

    // B cues an empty clip stream (black fields) on codec 'index'; the play
    // is stopped with its own stop event at the end of the case. (The
    // player's connection is this program's: its transfer thread needs the
    // field-sync mutex, which a process opens for itself.)
    int32_t OtherCues(uint32_t index)
    {
        player_ = std::make_unique<CBoardConnection>(0);
        player_->m_pShared = &shared_;
        otherStop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        otherStream_ = new CClipStream(player_.get());
        ZAR_CUE_STREAMS cue{};
        cue.Out = 400;
        cue.Mode = ZAR_CUE_MODE_NORMAL;
        cue.StopEvent = uint32_t(reinterpret_cast<uintptr_t>(otherStop_));
        otherIndex_ = index;
        return otherStream_->Cue(player_.get(), cue, index);
    }
    // B takes the board's record channel for one frame (as the applet's
    // codec test does), on a connection of this program for the same
    // reason as its cue. A frame it is given is one frame of the input:
    // libjpeg-turbo reads its two fields whole, the first the frame's
    // first field (an even field of the picture), the second the same
    // frame's second field.
    int32_t OtherCaptures()
    {
        CBoardConnection capturer(0);
        capturer.m_pShared = &shared_;
        constexpr uint32_t kCapacity = 262144;
        auto* buffers = static_cast<uint8_t*>(VirtualAlloc(nullptr, 2 * kCapacity, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        if (!buffers) return ZAR_E_NO_MEMORY;
        uint32_t sizes[2] = {kCapacity, kCapacity};
        ZAR_JPG_CAPTURE_DATA record{};
        record.Words[1] = 1;
        record.Words[2] = 31;
        record.Words[4] = 0x416312D0;
        record.Words[5] = uint32_t(uintptr_t(buffers));
        record.Words[6] = uint32_t(uintptr_t(buffers + kCapacity));
        record.Words[9] = uint32_t(uintptr_t(&sizes[0]));
        record.Words[10] = uint32_t(uintptr_t(&sizes[1]));
        const int32_t result = CaptureJpegFrame(capturer, &record);
        captured_[0] = captured_[1] = -1;
        for (int k = 0; k < 2 && result == ZAR_OK; ++k) {
            const uint8_t* field = buffers + size_t(k) * kCapacity;
            const ReadBack r = ReadStoredField(std::vector<uint8_t>(field, field + std::min(sizes[k], kCapacity)));
            EXPECT_TRUE(r.whole) << "captured field " << k << " (" << sizes[k] << " bytes): " << r.why;
            captured_[k] = r.number;
        }
        if (result == ZAR_OK) {
            EXPECT_TRUE(captured_[0] >= 0 && captured_[0] % 2 == 0 && captured_[1] == captured_[0] + 1)
                << "the captured frame holds the picture's fields " << captured_[0] << " and " << captured_[1]
                << ", not one frame's two in order";
        }
        VirtualFree(buffers, 0, MEM_RELEASE);
        return result;
    }
    int captured_[2] = {-1, -1};  // the picture's fields the last capture gave, -1 where none
    // B renders one frame (black: no stream given) into a clip of its own,
    // or into none (the frame left on the board).
    int32_t OtherRenders(bool intoClip = true)
    {
        CBoardConnection renderer(0);
        renderer.m_pShared = &shared_;
        ZAR_RENDER_VIDEO_STREAMS r{};
        r.Words[0] = 0xFFFFFFFF;
        r.Words[2] = 1;
        r.Words[4] = 60 * 30720;
        r.Words[17] = 0xFFFFFFFF;  // the preview left as it is
        if (!intoClip) return PlyRenderVideoStreams(&renderer, &r);
        auto* target = new CClipItem(&renderer);
        int32_t result = target->CreateFill(u"P:\\KIV\\Media\\Clips\\rendered.kiv", kFieldSectorsRoom, 2, 1, 0);
        if (result == ZAR_OK) {
            r.Words[0] = target->Handle();
            result = PlyRenderVideoStreams(&renderer, &r);
        }
        target->Release();
        DeleteFileA("P:\\KIV\\Media\\Clips\\rendered.kiv");
        return result;
    }

    // A user of the board run on a thread of its own while the test goes
    // on with the next; Join gives its answer.
    class Beside {
    public:
        explicit Beside(std::function<int32_t()> run) : m_run(std::move(run))
        {
            m_thread = CreateThread(
                nullptr, 0,
                [](LPVOID p) -> DWORD {
                    auto* self = static_cast<Beside*>(p);
                    self->m_result = self->m_run();
                    return 0;
                },
                this, 0, nullptr);
        }
        ~Beside() { Join(); }
        bool Running() const { return m_thread && WaitForSingleObject(m_thread, 0) == WAIT_TIMEOUT; }
        int32_t Join()
        {
            if (m_thread) {
                EXPECT_EQ(WaitForSingleObject(m_thread, 60000), WAIT_OBJECT_0) << "the user beside never ended";
                CloseHandle(m_thread);
                m_thread = nullptr;
            }
            return m_result;
        }

    private:
        std::function<int32_t()> m_run;
        HANDLE m_thread = nullptr;
        int32_t m_result = 1;
    };

    // Waits until the machine has run 'fields' fields past 'from'.
    void WaitFields(uint64_t from, uint64_t fields)
    {
        sim::FieldClock& clock = built_.boards[0]->Clock();
        while (clock.FieldCount() < from + fields) Sleep(1);
    }

    // The next ordinary users of the board, whatever went before: a take
    // of a few frames records its input whole (every field decoded, the
    // picture's fields in their order, no black or foreign field) and is
    // told whole, and a capture gives one frame of the input.
    void ExpectOrdinaryUsesWhole(const char* after)
    {
        SCOPED_TRACE(std::string("the next ordinary take and capture after ") + after);
        ExpectTakeWhole();
        EXPECT_EQ(OtherCaptures(), ZAR_OK) << "an ordinary capture";
    }
    static constexpr uint32_t kOrdinaryOut = 12;
    void ExpectTakeWhole() { CheckTake(OrdinaryTake(), false); }
    // A take of a few frames, read back from the drive.
    Outcome OrdinaryTake()
    {
        constexpr uint32_t kOut = kOrdinaryOut;
        Outcome o;
        const std::u16string path = u"P:\\KIV\\Media\\Clips\\ordinary.kiv";
        auto* item = new CClipItem(connection_.get());
        EXPECT_EQ(item->CreateFill(path, kFieldSectorsRoom, kOut / 2 + 2, 1, 0), 0);
        ZAR_RECORD_REQUEST request{};
        request.target = item;
        request.out = kOut;
        request.upperSize = 60;
        EXPECT_EQ(StartVideoRecord(connection_.get(), request), 0);
        EXPECT_EQ(WaitForSingleObject(connection_->m_videoRecordThread, 30000), WAIT_OBJECT_0);
        o.stop = StopRecord(connection_.get());
        o.end = LastRecordEnd(0);
        item->Release();
        ReadClip(path, connection_.get(), o);
        ZAR_EXCEPTION_PACKET packet{};
        while (app_->ExGetExceptionPacket(&packet) == ZAR_OK) {
        }
        DeleteFileA("P:\\KIV\\Media\\Clips\\ordinary.kiv");
        return o;
    }
    // Every kept field whole and the input's next; whole, or (where another
    // user may take the channel from it) told short by exactly what it
    // missed of its range.
    void CheckTake(const Outcome& o, bool mayBeCut)
    {
        for (const std::string& b : o.broken) ADD_FAILURE() << "not whole: " << b;
        const bool cut = mayBeCut && o.stop == int32_t(ZAR_E_FIELDS_LOST);
        EXPECT_EQ(o.stop, cut ? int32_t(ZAR_E_FIELDS_LOST) : 0) << "the take's stop";
        EXPECT_EQ(o.end.fieldsLost, cut ? kOrdinaryOut - o.kept : 0u) << "the take's lost count";
        EXPECT_EQ(o.kept, o.end.fieldsWritten);
        if (cut) EXPECT_LT(o.kept, kOrdinaryOut);
        else EXPECT_EQ(o.kept, kOrdinaryOut) << "the take's fields";
        for (size_t n = 1; n < o.which.size(); ++n)
            EXPECT_EQ(uint32_t(o.which[n] - o.which[0] + kModelPictureFields) % kModelPictureFields, n)
                << "the ordinary take's field " << n << " shows the picture's field " << o.which[n] << " after "
                << o.which[0] << ": not the input's next";
    }
    void EndOtherPlay()
    {
        if (!otherStream_) return;
        SetEvent(otherStop_);
        EXPECT_EQ(WaitForSingleObject(CClipStream::TransferDoneEvent(0, otherIndex_), 30000), WAIT_OBJECT_0);
        otherStream_->Release();
        otherStream_ = nullptr;
        CloseHandle(otherStop_);
        player_.reset();
    }

    void Run(const TwoProcessCase& c)
    {
        const TwoProcessModel model = Model(c);
        sim::FieldClock& clock = built_.boards[0]->Clock();
        // B again, after a round in which it closed its handle or died.
        if (!other_) other_ = PsCreateUserProcess("other.exe");
        if (!otherConnection_) {
            InProcess in(other_);
            otherConnection_ = std::make_unique<CBoardConnection>(0);
            otherConnection_->m_pShared = &shared_;
        }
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

        // B's act, or A's own stop before the out point, with A's thread
        // held back just before it.
        const bool acts = c.other == Other::RecordStop || c.other == Other::CueRecordingCodec ||
                          c.other == Other::CueOtherCodec || c.other == Other::OwnOtherConnectionStops ||
                          c.other == Other::ClosesHandle || c.other == Other::Dies ||
                          c.other == Other::CapturesFrame || c.other == Other::RendersFrame ||
                          c.other == Other::RendersWithoutTarget || c.stop == StopAt::BeforeOut;
        const uint32_t at = acts ? c.atField : kTakeOut + 3;
        const uint32_t recordsUntil = std::min(at, kTakeOut);
        Looks looks;
        WaitLooking(looks, first, at > c.held ? at - c.held : 0, recordsUntil, thread);
        bool holding = c.held > 0 && CZarFile::WaitFieldSyncMutex(0);
        const auto letGo = [&] {
            if (holding) CZarFile::ReleaseFieldSyncMutex(0);
            holding = false;
        };
        WaitLooking(looks, first, at, recordsUntil, thread);
        int32_t stop = 1;
        bool stopped = false;
        int32_t cue = ZAR_OK;
        switch (c.other) {
        case Other::RecordStop: {
            letGo();
            InProcess in(other_);
            EXPECT_EQ(StopRecord(otherConnection_.get()), 0) << "B has no take of its own to stop";
            break;
        }
        case Other::CueRecordingCodec:
        case Other::CueOtherCodec:
            letGo();
            cue = OtherCues(c.other == Other::CueRecordingCodec ? 0 : 1);
            break;
        case Other::OwnOtherConnectionStops: {
            // A program may hold the board twice; its stop through either
            // is its own.
            letGo();
            CBoardConnection second(0);
            second.m_pShared = &shared_;
            EXPECT_EQ(StopRecord(&second), 0);
            break;
        }
        case Other::ClosesHandle: {
            letGo();
            InProcess in(other_);
            otherConnection_.reset();
            break;
        }
        case Other::Dies:
            // Its connection goes with it, closed by the process's end.
            letGo();
            otherConnection_.release();
            PsTerminateUserProcess(std::exchange(other_, nullptr), STATUS_SUCCESS);
            break;
        case Other::CapturesFrame:
            letGo();
            EXPECT_EQ(OtherCaptures(), ZAR_OK) << "B's capture";
            break;
        case Other::RendersFrame:
        case Other::RendersWithoutTarget:
            letGo();
            EXPECT_EQ(OtherRenders(c.other == Other::RendersFrame), ZAR_OK) << "B's render";
            break;
        default: break;
        }
        if (c.stop == StopAt::BeforeOut && !model.mayCut) {
            letGo();
            stop = StopRecord(connection_.get());
            stopped = true;
        }
        if (!stopped) {
            // The status says the channel stopped: at once, or once the
            // count stood still for 20 fields.
            ZAR_RECORD_STATUS s{};
            for (int i = 0; i < 20000; ++i) {
                LookAtField(looks, first, recordsUntil, thread);
                s = StatusOf(connection_.get());
                if ((s.VideoRecording == 0 && s.Fields > 0) || WaitForSingleObject(thread, 0) == WAIT_OBJECT_0) break;
                Sleep(1);
            }
            if (c.stop == StopAt::AfterSettling) {
                letGo();
                uint32_t last = s.Fields, still = 0;
                for (int i = 0; i < 2000 && still < 20; ++i) {
                    WaitForField(clock.FieldCount(), 1);
                    s = StatusOf(connection_.get());
                    still = s.Fields == last ? still + 1 : 0;
                    last = s.Fields;
                }
            }
            letGo();
            stop = StopRecord(connection_.get());
        }
        if (model.cueEither) EXPECT_TRUE(cue == ZAR_OK || cue == ZAR_E_RECORDING_TAKEN) << cue;
        else EXPECT_EQ(cue, model.cue) << "what B's cue is told";
        EndOtherPlay();

        Outcome o;
        o.stop = stop;
        o.end = LastRecordEnd(0);
        o.status = StatusOf(connection_.get());
        const ZAR_RECORD_STATUS looked = StatusOf(lookerConnection_.get(), looker_);
        while (app_->ExGetExceptionPacket(&packet) == ZAR_OK)
            if (packet.Stream == 10 && packet.Kind == 0) o.packet = packet, o.packetSeen = true;
        item->Release();  // finishes the clip

        if (c.other == Other::RecordsAfter) {
            // A second recorder of the board takes its own take after A's:
            // each recorder's status speaks for its own take. (It records
            // on a connection of its own in this program: the field-sync
            // mutex a process opens is its own, which two processes of one
            // test program cannot each have.)
            CBoardConnection second(0);
            second.m_pShared = &shared_;
            auto* theirs = new CClipItem(&second);
            ASSERT_EQ(theirs->CreateFill(u"P:\\KIV\\Media\\Clips\\theirs.kiv", kFieldSectorsRoom, 20, 1, 0), 0);
            ZAR_RECORD_REQUEST after{};
            after.target = theirs;
            after.out = 24;
            after.upperSize = 60;
            ASSERT_EQ(StartVideoRecord(&second, after), 0);
            // While the second take runs, A is told the board records, and
            // of its own take's count; the looker of the board's take.
            bool toldRecording = false;
            while (WaitForSingleObject(second.m_videoRecordThread, 2) == WAIT_TIMEOUT) {
                const ZAR_RECORD_STATUS mine = StatusOf(connection_.get());
                const ZAR_RECORD_STATUS theirs = StatusOf(&second);
                toldRecording = toldRecording || (mine.VideoRecording == 1 && theirs.VideoRecording == 1);
                EXPECT_EQ(mine.Fields, o.end.fieldsWritten) << "A's status gives the other take's count";
                EXPECT_LE(theirs.Fields, 24u);
            }
            EXPECT_TRUE(toldRecording) << "A was never told that the board records the other take";
            EXPECT_EQ(StopRecord(&second), 0);
            theirs->Release();
            EXPECT_EQ(StatusOf(&second).Fields, 24u) << "the second recorder's status speaks for its take";
            const ZAR_RECORD_STATUS mine = StatusOf(connection_.get());
            EXPECT_EQ(mine.Fields, o.end.fieldsWritten) << "A's status speaks for the other's take";
            EXPECT_EQ(mine.VideoRecording, 0u);
            ZAR_EXCEPTION_PACKET theirPacket{};
            while (app_->ExGetExceptionPacket(&theirPacket) == ZAR_OK) {
            }
        }
        if (c.other == Other::CapturesAfter) {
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
            uint32_t whileRecording = 0;
            while (WaitForSingleObject(capture, 1) == WAIT_TIMEOUT) {
                const ZAR_RECORD_STATUS looker = StatusOf(lookerConnection_.get(), looker_);
                const ZAR_RECORD_STATUS mine = StatusOf(connection_.get());
                if (looker.VideoRecording) ++whileRecording;
                EXPECT_EQ(looker.Fields, o.end.fieldsWritten) << "the looker's status while the capture has the channel";
                EXPECT_EQ(mine.Fields, o.end.fieldsWritten) << "A's status while the capture has the channel";
            }
            CloseHandle(capture);
            EXPECT_EQ(job.result, ZAR_OK) << "B's capture";
            EXPECT_GT(whileRecording, 0u) << "no status was read while the capture recorded";
            EXPECT_EQ(StatusOf(lookerConnection_.get(), looker_).Fields, o.end.fieldsWritten) << "after the capture";
        }
        ReadClip(kClip, connection_.get(), o);

        // Every kept field whole, the kept fields a prefix of the range in
        // the picture's order, ending where the model says.
        for (const std::string& b : o.broken) ADD_FAILURE() << "not whole: " << b;
        EXPECT_EQ(o.kept, o.end.fieldsWritten);
        EXPECT_EQ(o.kept % 2, 0u);
        for (size_t n = 1; n < o.which.size(); ++n) {
            if (o.which[n] < 0 || o.which[0] < 0) continue;
            EXPECT_EQ(uint32_t(o.which[n] - o.which[0] + kModelPictureFields) % kModelPictureFields,
                      n % kModelPictureFields)
                << "field " << n << " is not the range's next";
        }
        if (model.endsNear >= kTakeOut + kChannelEndsAfterOut) {
            EXPECT_EQ(o.kept, kTakeOut) << "every field the board captured is the take's";
        } else if (!model.mayCut && model.endsNear >= kTakeOut) {
            EXPECT_EQ(o.kept, kTakeOut) << "every field the board captured is the take's";
        } else {
            EXPECT_GE(o.kept + model.before, std::min(model.endsNear, kTakeOut))
                << "fields captured before the end were thrown away";
            EXPECT_LE(o.kept, model.endsNear + 6) << "fields kept after the end";
        }
        // Short exactly when the clip misses part of the range.
        const bool cut = model.mayCut && o.kept < kTakeOut;
        const uint32_t lost = cut ? kTakeOut - o.kept : 0;
        EXPECT_EQ(o.end.result, 0);
        EXPECT_EQ(o.end.fieldsLost, lost) << "the end's lost count";
        EXPECT_EQ(o.stop, cut ? int32_t(ZAR_E_FIELDS_LOST) : int32_t(ZAR_OK)) << "what A's stop says";
        EXPECT_EQ(o.status.Fields, o.kept) << "A's status";
        EXPECT_EQ(looked.Fields, o.kept) << "the looker's status of the board's last take";
        EXPECT_EQ(looked.VideoRecording, 0u);
        EXPECT_EQ(o.status.VideoRecording, 0u);
        EXPECT_TRUE(o.packetSeen) << "no end packet";
        if (o.packetSeen) {
            EXPECT_EQ(o.packet.Words[2], lost) << "the end packet's lost count";
            EXPECT_EQ(o.packet.Field, o.kept);
        }
    }

    PEPROCESS other_ = nullptr;
    std::unique_ptr<CBoardConnection> otherConnection_;
    PEPROCESS looker_ = nullptr;
    std::unique_ptr<CBoardConnection> lookerConnection_;
    std::unique_ptr<CBoardConnection> player_;
    CClipStream* otherStream_ = nullptr;
    HANDLE otherStop_ = nullptr;
    uint32_t otherIndex_ = 0;
};

class TwoProcessTable : public TwoProcessTake, public ::testing::WithParamInterface<TwoProcessCase> {};

}  // namespace

namespace {

// The record channel lent to a render, into a clip or into none, and the
// users that come for it meanwhile, at fields of the render from its call
// on: a take records its input whole (the render may lose the channel to
// it and fail), a capture waits for the render and gives one frame of the
// input (the render unharmed), and a take that a capture cuts while the
// render still ran is told what the capture cut. After each, the next
// ordinary take and capture are whole. One machine for every sequence:
// each ends with the board as its next user needs it.
enum class Comer { Takes, Captures, TakesAndACaptureCutsIt };
struct RenderCase {
    bool intoClip;
    Comer comer;
    uint32_t atField;  // fields after the render's call
};
std::ostream& operator<<(std::ostream& out, const RenderCase& c)
{
    static const char* const comers[] = {"a take starts", "a capture comes", "a take starts and a capture cuts it"};
    return out << "a render " << (c.intoClip ? "into a clip" : "without a target") << ", " << comers[int(c.comer)]
               << " " << c.atField << " fields after its call";
}

class RenderHeld : public TwoProcessTake {
protected:
    void RunDuringRender(const RenderCase& c)
    {
        SCOPED_TRACE(::testing::PrintToString(c));
        const uint64_t from = built_.boards[0]->Clock().FieldCount();
        Beside render([this, c] { return OtherRenders(c.intoClip); });
        WaitFields(from, c.atField);
        int32_t rendered = 1;
        switch (c.comer) {
        case Comer::Takes: {
            // Whichever has the channel first: a take that comes after the
            // render took it records its input whole and the render may
            // fail; one the render finds running is stopped and told short
            // by what it missed, and the render is done. Never both lost.
            const Outcome o = OrdinaryTake();
            CheckTake(o, true);
            rendered = render.Join();
            if (o.stop != 0) EXPECT_EQ(rendered, ZAR_OK) << "the render that cut the take";
            else EXPECT_TRUE(rendered == ZAR_OK || rendered == -81 || rendered == -82) << "the render's answer " << rendered;
            break;
        }
        case Comer::Captures:
            EXPECT_EQ(OtherCaptures(), ZAR_OK) << "the capture during the render";
            EXPECT_EQ(render.Join(), ZAR_OK) << "the render a capture waited for";
            break;
        case Comer::TakesAndACaptureCutsIt:
            // Once the render holds the channel: the take waits for it and
            // then records from its in point until the capture cuts it.
            // (A take that came first would be the render's to cut.)
            while (!(OwnerWord() & ZAR_RECORD_KEPT_LENT) && render.Running()) Sleep(1);
            Run(TwoProcessCase{Other::CapturesFrame, 12, 0, StopAt::AtOnceAfter});
            render.Join();
            DeleteFileA("P:\\KIV\\Media\\Clips\\recorded.kiv");
            break;
        }
        if (HasFatalFailure()) return;
        ExpectOrdinaryUsesWhole("the render and its comer");
    }
};

}  // namespace

namespace {

// The machine dies after a recording ended cleanly: with the clip still
// held open by its application, or finished (its settled entry written)
// while its body table never reached the disk.
struct DeathAfterTheEnd {
    const char* what;
    bool finished;
};

// A machine that dies: the drives stop, the recording application is
// gone, the machine boots again from the drives with the side file as the
// death left it.
class MachineDeath : public Recording {
protected:
    struct HostBuffer {
        HostBuffer() : bytes(static_cast<uint8_t*>(VirtualAlloc(nullptr, kBytes, MEM_COMMIT, PAGE_READWRITE))) {}
        ~HostBuffer() { VirtualFree(bytes, 0, MEM_RELEASE); }
        static constexpr uint32_t kBytes = CZarLocalFile::kMaxTransferBytes;
        uint8_t* bytes;
    };

    static std::string SideFile(const std::string& folder)
    {
        return folder + "/drives/C/WINNT/system32/drivers/!KIVBKUP.!BT";
    }

    std::vector<std::vector<uint8_t>> ReadFields(CZarFile* file, uint32_t fields)
    {
        HostBuffer host;
        std::vector<std::vector<uint8_t>> out;
        for (uint32_t n = 0; n < fields; ++n) {
            const uint32_t sectors = file->GetFillFieldSize(n);
            EXPECT_EQ(file->ReadFillField(n, host.bytes, HostBuffer::kBytes), 0) << n;
            out.emplace_back(host.bytes, host.bytes + size_t(sectors) * 512);
        }
        return out;
    }

    // The drives take no more writes, the application's process is gone
    // (the system closes what it held), and the machine boots again from
    // the drives, with the side file as the death left it. What the test's
    // own process held of the dead machine is dropped, never closed into
    // the new one.
    void DieAndBoot(PEPROCESS application, const std::vector<char>& side)
    {
        for (int id : {0, 1}) Disk(id)->Faults().writeBytesLeft = 0;
        PsTerminateUserProcess(application, STATUS_SUCCESS);
        static auto* leftByTheDeadMachine = new std::vector<const void*>;
        leftByTheDeadMachine->push_back(connection_.release());
        ReleaseThreadRequestEvent();
        WaitForLibraryThreads(kLibraryThreadsWaitMs);
        DropLeftLibraryThreads();
        for (uint32_t board = 0; board < CZarFile::kMaxBoards; ++board) CZarFile::CloseFieldSyncMutex(board);
        Reboot();
        std::filesystem::remove(SideFile(Folder()));
        if (!side.empty()) std::ofstream(SideFile(Folder()), std::ios::binary).write(side.data(), std::streamsize(side.size()));
        for (int id : {0, 1}) {
            Disk(id)->Faults().writeBytesLeft = -1;
            Disk(id)->Faults().badBlock = -1;
        }
        ASSERT_EQ(LoadDriver(u"ZARKD"), STATUS_SUCCESS);
        nt::ClockRunUntilIdle();
        ASSERT_EQ(LoadFs(), STATUS_SUCCESS);
    }
};

class RecordingThenTheMachineDies : public MachineDeath, public ::testing::WithParamInterface<DeathAfterTheEnd> {};

}  // namespace

namespace {

// Where a second recording on the board stands when the machine dies,
// while the first clip, its recording ended cleanly, is still held open
// by the application (its body table and settled entry not on the disks).
enum class SecondAt { Started, Recording, Ended, Released };
struct SecondDeath {
    const char* what;
    SecondAt at;
};

class ASecondRecordingThenTheMachineDies : public MachineDeath, public ::testing::WithParamInterface<SecondDeath> {};

}  // namespace

namespace {

// ---- The record channel's one holder, across processes ----
//
// The board driver keeps who holds the record channel. A holder of each
// kind takes it in a process of its own (B), as the library's user of that
// kind does: through the driver's owner, then codec 0 set to record (a
// take, a capture) or to render (a render into a clip, or without one); a
// play on the recording codec takes no owner, only the codec. Then a
// newcomer comes from another process (A): a take, a capture, a render, a
// play on codec 0, or B's process ends. After each pair every kind of user
// gives back what it holds and the next ordinary take and capture must be
// whole.
//
// The model (from what the channel promises its users, not from the
// driver): a take always gets the channel, and whoever held it loses it; a
// capture or render gets it unless another capture or render holds it (it
// waits for that one); a play gets the codec from anyone, and whoever held
// the channel loses it (a take keeps its number and count: it learns of the
// cut from the codec), and holds until codec 0 is asked for anything but
// showing its frames; a process that ends gives back what its handle held,
// and the codec no longer records or renders for it.
enum class Holder { Nobody, Take, Capture, Render, RenderWithoutTarget, Play };
enum class Newcomer { Take, Capture, Render, Play, HolderEnds };

const char* Name(Holder h)
{
    static const char* const names[] = {"nobody", "a take", "a capture", "a render into a clip",
                                        "a render without a target", "a play on the recording codec"};
    return names[int(h)];
}
const char* Name(Newcomer n)
{
    static const char* const names[] = {"a take", "a capture", "a render", "a play on the recording codec",
                                        "the holder's process ends"};
    return names[int(n)];
}

bool Lends(Holder h) { return h == Holder::Capture || h == Holder::Render || h == Holder::RenderWithoutTarget; }

uint32_t OwnerKind(Holder h)
{
    switch (h) {
    case Holder::Take: return ZAR_RECORD_HOLDER_TAKE;
    case Holder::Capture: return ZAR_RECORD_HOLDER_CAPTURE;
    case Holder::Render: return ZAR_RECORD_HOLDER_RENDER;
    case Holder::RenderWithoutTarget: return ZAR_RECORD_HOLDER_RENDER_NO_TARGET;
    case Holder::Play: return ZAR_RECORD_HOLDER_PLAY;
    default: return ZAR_RECORD_HOLDER_NOBODY;
    }
}

struct OwnerModel {
    bool newcomerGets;
    uint32_t holderAfter;  // ZAR_RECORD_HOLDER_...
    bool firstLoses;       // the first holder's channel (or codec) was taken from it
};

OwnerModel ModelOf(Holder h, Newcomer n)
{
    const bool held = h != Holder::Nobody;
    switch (n) {
    case Newcomer::Take: return {true, ZAR_RECORD_HOLDER_TAKE, held};
    case Newcomer::Capture:
    case Newcomer::Render: {
        const bool gets = !Lends(h);
        const uint32_t mine = n == Newcomer::Capture ? ZAR_RECORD_HOLDER_CAPTURE : ZAR_RECORD_HOLDER_RENDER;
        return {gets, gets ? mine : OwnerKind(h), gets && held};
    }
    case Newcomer::Play: return {true, ZAR_RECORD_HOLDER_PLAY, held};
    // A play is no handle's: it holds while codec 0 shows its frames.
    case Newcomer::HolderEnds: return {true, h == Holder::Play ? ZAR_RECORD_HOLDER_PLAY : ZAR_RECORD_HOLDER_NOBODY, false};
    }
    return {};
}

class ChannelOwners : public TwoProcessTake {
protected:
    ZAR_RECORD_OWNER_REQUEST Ask(CBoardConnection* c, uint32_t op, uint32_t holder = 0, uint32_t expected = 0,
                                 PEPROCESS process = nullptr)
    {
        std::unique_ptr<InProcess> in;
        if (process) in = std::make_unique<InProcess>(process);
        ZAR_RECORD_OWNER_REQUEST r{};
        r.Operation = op;
        r.Holder = holder;
        r.Expected = expected;
        EXPECT_TRUE(AskRecordOwner(c, &r)) << "the driver's owner could not be asked";
        return r;
    }
    void Jpeg(CBoardConnection* c, ZAR_JPEG_COMMAND command, PEPROCESS process = nullptr)
    {
        std::unique_ptr<InProcess> in;
        if (process) in = std::make_unique<InProcess>(process);
        DWORD bytes = 0;
        EXPECT_TRUE(SendDeviceRequest(c->m_hBoard, IOCTL_ZAR_JPEG_COMMAND, &command, sizeof command, &command,
                                      sizeof command, &bytes, nullptr));
    }
    static ZAR_JPEG_COMMAND RecordCommand()
    {
        ZAR_JPEG_COMMAND record{};
        record.Command = ZAR_JPEG_CMD_RECORD;
        record.RateMode = 1;
        record.UpperSize[0] = record.UpperSize[1] = 60;
        record.End = ZAR_JPEG_NO_OUT_POINT;
        return record;
    }
    static ZAR_JPEG_COMMAND RenderCommand(bool intoClip)
    {
        ZAR_JPEG_COMMAND render{};
        render.Command = ZAR_JPEG_CMD_RENDER;
        render.RateMode = 1;
        render.UpperSize[0] = render.UpperSize[1] = 60;
        render.HardLimit[0] = render.HardLimit[1] = 120;
        render.RenderRecord = intoClip ? 1 : 0;
        render.VideoInputMode = 4;
        return render;
    }
    // Codec 0 stopped, and its stop taken.
    void StopCodec(CBoardConnection* c, PEPROCESS process = nullptr)
    {
        std::unique_ptr<InProcess> in;
        if (process) in = std::make_unique<InProcess>(process);
        uint32_t word = 0;
        DWORD bytes = 0;
        SendDeviceRequest(c->m_hBoard, IOCTL_ZAR_JPEG_PLAYLIST_STOP, &word, sizeof word, &word, sizeof word, &bytes,
                          nullptr);
    }
    int32_t CodecState()
    {
        ZAR_CHANNEL_CONTEXT context(connection_.get(), 10);
        uint32_t state = 0;
        if (!context.QueryStatus() || !context.StateWord(&state)) return ZAR_VIDEO_ERROR;
        return int32_t(state);
    }
    // The holder takes the channel from B's process; the word it was given.
    uint32_t Take(Holder h)
    {
        CBoardConnection* b = otherConnection_.get();
        switch (h) {
        case Holder::Nobody: return 0;
        case Holder::Take: {
            const uint32_t word = Ask(b, ZAR_RECORD_OWNER_START_TAKE, 0, 0, other_).Word;
            Jpeg(b, RecordCommand(), other_);
            return word;
        }
        case Holder::Capture: {
            const uint32_t word = Ask(b, ZAR_RECORD_OWNER_CLAIM, ZAR_RECORD_HOLDER_CAPTURE, 0, other_).Word;
            Jpeg(b, RecordCommand(), other_);
            return word;
        }
        case Holder::Render:
        case Holder::RenderWithoutTarget: {
            const uint32_t word = Ask(b, ZAR_RECORD_OWNER_CLAIM, OwnerKind(h), 0, other_).Word;
            Jpeg(b, RenderCommand(h == Holder::Render), other_);
            return word;
        }
        case Holder::Play: EXPECT_EQ(OtherCues(0), ZAR_OK) << "the play's cue"; return 0;
        }
        return 0;
    }
    void EndsB()
    {
        otherConnection_.release();
        PsTerminateUserProcess(std::exchange(other_, nullptr), STATUS_SUCCESS);
    }
    void NewB()
    {
        if (!other_) other_ = PsCreateUserProcess("other.exe");
        if (!otherConnection_) {
            InProcess in(other_);
            otherConnection_ = std::make_unique<CBoardConnection>(0);
            otherConnection_->m_pShared = &shared_;
        }
    }
    void RunPair(Holder h, Newcomer n)
    {
        SCOPED_TRACE(std::string(Name(h)) + " holds the channel, then " + Name(n) + " comes");
        const OwnerModel model = ModelOf(h, n);
        NewB();
        const uint64_t start = built_.boards[0]->Clock().FieldCount();
        const uint32_t first = Take(h);
        WaitFields(start, 4);
        const ZAR_RECORD_OWNER_REQUEST before = Ask(connection_.get(), ZAR_RECORD_OWNER_QUERY);
        EXPECT_EQ(before.Holder, OwnerKind(h)) << "who holds the channel before the newcomer";
        if (h == Holder::Take || Lends(h)) {
            EXPECT_EQ(before.Word & ZAR_RECORD_KEPT_RUNNING, ZAR_RECORD_KEPT_RUNNING) << std::hex << before.Word;
        }
        if (Lends(h)) {
            EXPECT_EQ(before.Word & ZAR_RECORD_KEPT_LENT, ZAR_RECORD_KEPT_LENT) << std::hex << before.Word;
        }

        // The newcomer, from A's process.
        CBoardConnection* a = connection_.get();
        bool got = false;
        uint32_t mine = 0;
        switch (n) {
        case Newcomer::Take: {
            const ZAR_RECORD_OWNER_REQUEST r = Ask(a, ZAR_RECORD_OWNER_START_TAKE);
            got = r.Done != 0, mine = r.Word;
            Jpeg(a, RecordCommand());
            break;
        }
        case Newcomer::Capture:
        case Newcomer::Render: {
            const uint32_t kind = n == Newcomer::Capture ? ZAR_RECORD_HOLDER_CAPTURE : ZAR_RECORD_HOLDER_RENDER;
            const ZAR_RECORD_OWNER_REQUEST r = Ask(a, ZAR_RECORD_OWNER_CLAIM, kind);
            got = r.Done != 0, mine = r.Word;
            if (got) Jpeg(a, n == Newcomer::Capture ? RecordCommand() : RenderCommand(true));
            break;
        }
        case Newcomer::Play: {
            // The cue takes the codec whoever records on it, and says so
            // when a recording ran there.
            const int32_t cued = OtherCues(0);
            EXPECT_TRUE(cued == ZAR_OK || cued == ZAR_E_RECORDING_TAKEN) << "the play's cue: " << cued;
            got = true;
            break;
        }
        case Newcomer::HolderEnds:
            if (h == Holder::Play) EndOtherPlay();
            EndsB();
            got = true;
            break;
        }
        const uint64_t acted = built_.boards[0]->Clock().FieldCount();
        WaitFields(acted, 4);
        const ZAR_RECORD_OWNER_REQUEST after = Ask(connection_.get(), ZAR_RECORD_OWNER_QUERY);
        EXPECT_EQ(got, model.newcomerGets) << "whether the newcomer got the channel";
        EXPECT_EQ(after.Holder, model.holderAfter) << "who holds the channel after";
        bool lost = false;
        if (h == Holder::Take && n == Newcomer::Play) {
            lost = CodecState() != ZAR_VIDEO_RECORD;
        } else if (h == Holder::Play) {
            lost = n != Newcomer::HolderEnds && after.Holder != ZAR_RECORD_HOLDER_PLAY;
        } else if (h != Holder::Nobody) {
            lost = ((after.Word ^ first) & ZAR_RECORD_KEPT_TAKE) != 0;
        }
        EXPECT_EQ(lost, model.firstLoses) << "whether the first holder lost the channel";
        if (n == Newcomer::HolderEnds) {
            EXPECT_EQ(after.Word & (ZAR_RECORD_KEPT_RUNNING | ZAR_RECORD_KEPT_LENT), 0u)
                << "a holder gone leaves the word running or lent: " << std::hex << after.Word;
            const int32_t state = CodecState();
            EXPECT_TRUE(state != ZAR_VIDEO_RECORD && state != ZAR_VIDEO_RENDER_HANDOVER)
                << "codec 0 still works for a process gone: state " << state;
            const ZAR_RECORD_STATUS looked = StatusOf(lookerConnection_.get(), looker_);
            EXPECT_EQ(looked.VideoRecording, 0u) << "a looker is told the board records for a process gone";
        }

        // Everyone gives back what it holds: the newcomer, then B (whose
        // release of a channel taken from it changes nothing).
        switch (n) {
        case Newcomer::Take: {
            ZAR_RECORD_OWNER_REQUEST r{};
            r.Operation = ZAR_RECORD_OWNER_SET_KEPT;
            r.Expected = mine;
            EXPECT_TRUE(AskRecordOwner(a, &r));
            EXPECT_EQ(r.Done, 1u) << "the newcomer's take ends on its own word";
            StopCodec(a);
            break;
        }
        case Newcomer::Capture:
        case Newcomer::Render:
            if (got) {
                StopCodec(a);
                EXPECT_EQ(Ask(a, ZAR_RECORD_OWNER_RELEASE, 0, mine).Done, 1u) << "the newcomer gives the channel back";
            }
            break;
        case Newcomer::Play: EndOtherPlay(); break;
        default: break;
        }
        if (other_) {
            if (h == Holder::Take) {
                ZAR_RECORD_OWNER_REQUEST r{};
                r.Operation = ZAR_RECORD_OWNER_SET_KEPT;
                r.Expected = first;
                InProcess in(other_);
                AskRecordOwner(otherConnection_.get(), &r);
                // A play takes the codec, not the take's number: the take's
                // count still stands as the board's last take.
                const bool numberTaken = model.firstLoses && n != Newcomer::Play;
                EXPECT_EQ(r.Done, numberTaken ? 0u : 1u) << "the first take's end writes the word only while it holds";
            } else if (Lends(h)) {
                EXPECT_EQ(Ask(otherConnection_.get(), ZAR_RECORD_OWNER_RELEASE, 0, first, other_).Done,
                          model.firstLoses ? 0u : 1u)
                    << "the first holder's release changes the word only while it holds";
            }
            if (!model.firstLoses && h != Holder::Play) StopCodec(otherConnection_.get(), other_);
        }
        EndOtherPlay();
        WaitFields(built_.boards[0]->Clock().FieldCount(), 4);
        const ZAR_RECORD_OWNER_REQUEST settled = Ask(connection_.get(), ZAR_RECORD_OWNER_QUERY);
        // A play's codec holds its last frame after the play, until the
        // next user asks codec 0 for anything else.
        const bool playLast = n == Newcomer::Play || (h == Holder::Play && n == Newcomer::HolderEnds);
        EXPECT_EQ(settled.Holder, uint32_t(playLast ? ZAR_RECORD_HOLDER_PLAY : ZAR_RECORD_HOLDER_NOBODY))
            << "the channel given back by everyone";
        EXPECT_EQ(settled.Word & (ZAR_RECORD_KEPT_RUNNING | ZAR_RECORD_KEPT_LENT), 0u) << std::hex << settled.Word;
        ExpectOrdinaryUsesWhole("the pair");
    }
};

}  // namespace

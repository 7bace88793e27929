// A client process of a machine host that records clips on board 0 and reads
// each back field by field, as an operator checks a recording:
//
//   take_client <clips> <frames> <name> [<board> [<event>]]
//
// Clip i is <M>:\KIV\Media\Clips\<name><i>.kiv on the media drive of
// <board> (0 unless given; board n's drive is P + n), made for <frames> frames and
// recorded to its end (2 x frames fields asked): "clip <i> recording" once
// it started. The named event <event>, when given, is set once the status
// says the first recording began: another process of the machine may wait
// on it to act on a take in progress. Once the recording has
// ended, the clip is opened again and every field it kept is read from the
// drive and decoded by libjpeg-turbo: whole when the decoder neither fails
// nor warns (a stream cut short warns). Two lines a clip,
//   "clip <i>: asked <A> kept <K> stop <S>"  (the recording's status and the
//       record stop's result: 0 when the recording ended well)
//   "clip <i> read back: <F> stored, <W> whole"  (or "not opened (<code>)")
// then
//   "took <N> clips: asked <A> kept <K> whole <W>; <M> s of machine time"
// A step that fails is said with its code, and the program ends 1.
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// After <cstdio>: the decoder's header needs FILE and size_t.
#include <jpeglib.h>

#include "include/zardll.h"
#include "include/zarply.h"
#include "lib/core/zar_connection.h"
#include "lib/play/zar_local_file.h"
#include "platform/win32/win32.h"

namespace {

constexpr uint32_t kDataRate = 60 * 30720;  // 60 sectors a field at 525 lines
constexpr DWORD kRecordLimitMs = 600000;    // of machine time

uint32_t Word(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

struct JpegFailure {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// Whether a stored field decodes whole.
bool Whole(const uint8_t* bytes, size_t length)
{
    jpeg_decompress_struct d{};
    JpegFailure failure{};
    d.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<JpegFailure*>(c->err)->jump, 1); };
    failure.manager.output_message = [](j_common_ptr) {};
    jpeg_create_decompress(&d);
    if (setjmp(failure.jump)) {
        jpeg_destroy_decompress(&d);
        return false;
    }
    jpeg_mem_src(&d, bytes, (unsigned long)length);
    jpeg_read_header(&d, TRUE);
    jpeg_start_decompress(&d);
    std::vector<uint8_t> row(size_t(d.output_width) * d.output_components);
    while (d.output_scanline < d.output_height) {
        JSAMPROW line = row.data();
        jpeg_read_scanlines(&d, &line, 1);
    }
    jpeg_finish_decompress(&d);
    const bool whole = failure.manager.num_warnings == 0 && d.output_width == 720;
    jpeg_destroy_decompress(&d);
    return whole;
}

struct Take {
    uint32_t kept = 0, whole = 0;
    int32_t stop = 0;
};

int Failed(const char* step, long code, long error = 0)
{
    std::printf("%s %ld (error %ld)\n", step, code, error);
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4 || argc > 6) return Failed("usage", argc);
    const int clips = std::atoi(argv[1]);
    const uint32_t frames = uint32_t(std::atoi(argv[2]));
    const uint32_t boardNumber = argc >= 5 ? uint32_t(std::atoi(argv[4])) : 0;
    if (boardNumber > 9) return Failed("board", long(boardNumber));
    const char drive = char('P' + boardNumber);
    const std::string clipFolder = std::string(1, drive) + ":\\KIV\\Media\\Clips";
    ZAR_BOARD board = nullptr;
    if (int32_t r = ZarDcOpenEx(boardNumber, &board); r != ZAR_OK) return Failed("open", r);
    HANDLE begun = argc == 6 ? CreateEventA(nullptr, TRUE, FALSE, argv[5]) : nullptr;
    if (argc == 6 && !begun) return Failed("event", 0, long(GetLastError()));
    // The reader's own connection to board 0, as a tool that reads clips
    // makes one: the media drive's letter and the standard are all it needs.
    ZAR_BOARD_SHARED shared{};
    shared.Standard = 525;
    shared.SystemPrefsBatch = 8;
    shared.MediaDriveLetter = drive;
    CBoardConnection reader(boardNumber);
    reader.m_pShared = &shared;
    CBoardConnection* connection = &reader;
    CreateDirectoryA(clipFolder.c_str(), nullptr);  // there already, but for a new volume
    const DWORD began = GetTickCount();
    uint32_t asked = 0, kept = 0, whole = 0;
    for (int i = 0; i < clips; ++i) {
        const std::string path = clipFolder + "\\" + std::string(argv[3]) + std::to_string(i) + ".kiv";
        ZAR_CLIP_ITEM_CREATE create{};
        create.Path = Word(path.c_str());
        create.Frames = frames;
        create.FillRate = kDataRate;
        create.Flags = ZAR_CLIP_CREATE_RESERVE;
        if (int32_t r = ZarPlyCreateClipItem(board, &create); r != ZAR_OK) return Failed("create", r);
        ZAR_RECORD_ITEM record{};
        record.Command = ZAR_RECORD_START;
        record.Video = create.FillItem;
        record.DataRate = kDataRate;
        record.Out = 2 * frames;
        const int32_t started = ZarPlyRecordItem(board, &record);
        ZarDereferenceObject(create.FillItem);  // the record thread holds its own
        if (started != ZAR_OK) return Failed("record", started);
        std::printf("clip %d recording\n", i);
        std::fflush(stdout);
        ZAR_RECORD_STATUS status{};
        // Until the recording began and ended (its thread may start after
        // the call returns).
        const DWORD from = GetTickCount();
        bool began = false;
        do {
            Sleep(20);
            if (int32_t r = ZarPlyGetRecordStatus(board, &status); r != ZAR_OK) return Failed("status", r);
            began = began || status.VideoRecording != 0 || status.Fields != 0;
            if (began && begun) SetEvent(begun);
        } while ((!began || status.VideoRecording != 0) && GetTickCount() - from < kRecordLimitMs);
        // The channel stops at the out point with the last fields still in
        // the record thread's hands: the count settles once it wrote them.
        for (uint32_t last = ~0u, same = 0;
             same < 10 && status.Fields < 2 * frames && GetTickCount() - from < kRecordLimitMs;) {
            Sleep(20);
            if (int32_t r = ZarPlyGetRecordStatus(board, &status); r != ZAR_OK) return Failed("status", r);
            same = status.Fields == last ? same + 1 : 0;
            last = status.Fields;
        }
        Take take;
        take.kept = status.Fields;  // in the recording's own process: the fields the clip kept
        ZAR_RECORD_ITEM stop{};
        stop.Command = ZAR_RECORD_STOP;
        take.stop = ZarPlyRecordItem(board, &stop);
        // The stop waits for the record thread, so the count read now is the
        // take's final one even where a busy host kept the thread from
        // writing while the count above was watched.
        if (ZarPlyGetRecordStatus(board, &status) == ZAR_OK) take.kept = status.Fields;
        std::printf("clip %d: asked %u kept %u stop %d\n", i, 2 * frames, take.kept, int(take.stop));

        std::u16string name(path.begin(), path.end());
        CZarLocalFile file(name, connection);
        int32_t opened = -1;
        for (int tries = 0; tries < 20 && (opened = file.OpenForAccess(GENERIC_READ)) != 0; ++tries) Sleep(50);
        if (opened != 0) {
            std::printf("clip %d read back: not opened (%d)\n", i, int(opened));
        } else {
            const uint32_t stored = file.GetFrameCount() * 2;
            std::vector<uint8_t> buffer(CZarLocalFile::kMaxTransferBytes);
            for (uint32_t n = 0; n < stored; ++n) {
                const uint32_t used = file.GetFillFieldSize(n);
                if (file.ReadFillField(n, buffer.data(), uint32_t(buffer.size())) != 0) continue;
                if (Whole(buffer.data(), size_t(used) * 512)) ++take.whole;
            }
            std::printf("clip %d read back: %u stored, %u whole\n", i, stored, take.whole);
        }
        std::fflush(stdout);
        asked += 2 * frames;
        kept += take.kept;
        whole += take.whole;
    }
    std::printf("took %d clips: asked %u kept %u whole %u; %.1f s of machine time\n", clips, asked, kept, whole,
                double(GetTickCount() - began) / 1000.0);
    if (begun) CloseHandle(begun);
    ZarDcClose(board);
    return 0;
}

// The demo's disk-recorder section, an application of ZarDll: everything
// it does to the board goes through the library's exports, loaded by name
// as any program loads them. Only what it looks at (the board's output
// pictures and audio mix, the video input's pattern) comes from the
// simulation.
#include "tools/demo_picture.h"
#include "tools/demo_verdict.h"
#include "tools/demo_recorder.h"
#include "tools/demo_variplay.h"
#include "tools/demo_image.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "include/zardll.h"
#include "include/zarply.h"
#include "sim/board.h"
#include "tools/demo_clock.h"
#include "tools/demo_output_watch.h"
#include "tools/wave_file.h"
#include "tools/zardll_bind.h"
#include "tools/zardll_loader.h"
#include "win32.h"

namespace {

namespace fs = std::filesystem;

// This is the record's Out field and the cap on fields played back; the tones are cued 120 fields
// beyond it.
constexpr uint32_t kRecordFields = 180;       // three seconds at 525 lines
// 120 frames reserve 240 fields, more than the 180 recorded.
constexpr uint32_t kClipFrames = 120;         // room for the take and the fields after the stop
// That is 1,843,200 bytes a second, used both to size the clip and as the record's data rate.
constexpr uint32_t kDataRate = 60 * 30720;    // 60 sectors a field at 525 lines
constexpr uint32_t kRecordSourceMix = 5;      // the board's play mix, looped back into the record side
// Track 0's 440 Hz is the tone ReportSound expects on the mix's left side.
constexpr uint32_t kToneHz[2] = {440, 1000};
constexpr uint32_t kToneAmplitude = 8000;     // about -12 dBFS
// Both values are handed to the feed's UseMovingTestPattern as they stand.
constexpr int kPatternFrames = 30;
constexpr int kPatternStep = 24;
// Field positions scrubbed to, in order; any at or past the clip's played length stops the scrub.
constexpr uint32_t kScrubbed[] = {20, 60, 100};
// ReportPictures passes only when exactly this many pictures come out.
constexpr size_t kPicturesWritten = 3;
constexpr char kClipName[] = "recorder-take.kiv";
// A path on the machine; Export drops its first three characters, "C:\", to find the same file
// under the host's drives/C folder.
constexpr char kWavePath[] = "C:\\recorder-take.wav";
// At two fields a frame, these 60 fields should export as 30 frames.
constexpr uint32_t kExportFields = 60;        // the clip's first second
// Frames with these Index values are copied. Export names them in this order, which matches when
// the frames arrive in increasing index.
constexpr uint32_t kExportKept[] = {0, 15};   // exported frames written as pictures
// The samples are copied in right after these header bytes.
constexpr uint32_t kAudioHeaderBytes = 84;    // the shared audio's header; its sample frame count at 48

// The exports this application calls, resolved by name.
#define RECORDER_CALLS(X)                                                                                    \
    X(DcOpenEx) X(DcClose) X(DcGetAudioStandards) X(ExInitializeExceptionHandler) X(ExGetExceptionPacket) X(AudSetSource)           \
    X(PlyCreateClipItem) X(PlyOpenClipItem) X(PlyCreateWaveRecItem) X(PlyRecordItem) X(PlyGetRecordStatus)   \
    X(PlyOpenAudioItem) X(PlyCreateAudioStream) X(PlyAudioStreamInsertItem) X(PlyCreateClipStream)           \
    X(PlyClipStreamInsertItem) X(PlyCueStreams) X(PlyPlayStreams) X(PlyStopStreams) X(PlyGetPlayStatus)     \
    X(PlyScrubStreams) X(PlyItemQuery) X(HpsExport) X(DereferenceObject)

struct RecorderCalls {
    ZARDLL_CALLS(RECORDER_CALLS)
};

// The library's request fields are 32-bit words, so pointers and handles go in as their low 32
// bits.
uint32_t Word(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

// Returns the first directory whose name does not start with '.', which skips "." and ".."; it
// returns empty when there is none or the folder cannot be listed.
std::string FirstSubfolder(const std::string& folder)
{
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return {};
    std::string name;
    do {
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && data.cFileName[0] != '.') name = data.cFileName;
    } while (name.empty() && FindNextFileA(find, &data));
    FindClose(find);
    return name;
}

// Where a clip of the media volume goes: P:\KIV\<volume>\<its first folder>.
std::string MediaClipPath()
{
    const std::string types = "P:\\KIV";
    const std::string volume = FirstSubfolder(types);
    // With no volume folder under P:\KIV there is nowhere for the clip, and Record fails its
    // check.
    if (volume.empty()) return {};
    std::string folder = FirstSubfolder(types + "\\" + volume);
    if (folder.empty()) {
        folder = "Clips";
        // The directory call's result is not looked at; a folder that is missing shows up as
        // PlyCreateClipItem's failure.
        CreateDirectoryA((types + "\\" + volume + "\\" + folder).c_str(), nullptr);
    }
    return types + "\\" + volume + "\\" + folder + "\\" + kClipName;
}

// A machine file copied out to the host's output folder.
bool CopyOut(const std::string& machinePath, const fs::path& hostPath, std::string* why)
{
    // The machine file is read through Win32, since its path is the machine's, and written to the
    // host through stdio.
    HANDLE in = CreateFileA(machinePath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) {
        *why = machinePath + " cannot be opened";
        return false;
    }
    FILE* out = std::fopen(hostPath.c_str(), "wb");
    // When the host file cannot be opened, the copy loop does not run but the machine handle is
    // still closed.
    bool ok = out != nullptr;
    if (!ok) *why = hostPath.string() + ": " + std::strerror(errno);
    char buffer[65536];
    DWORD got = 0;
    // A successful read of 0 bytes marks the end of the file.
    while (ok && ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got > 0)
        if (std::fwrite(buffer, 1, got, out) != got) {
            *why = hostPath.string() + ": " + std::strerror(errno);
            ok = false;
        }
    CloseHandle(in);
    // A full disk may only show at the close, when the last bytes go out.
    if (out && std::fclose(out) != 0 && ok) {
        *why = hostPath.string() + ": " + std::strerror(errno);
        ok = false;
    }
    return ok;
}

// What the export hands the application, through its callbacks.
struct ExportSink {
    // Copied from the open callback; WriteFrame reads it for every kept frame.
    ZAR_HPS_EXPORT_FRAME geometry{};
    uint32_t frames = 0;
    std::vector<std::vector<uint8_t>> kept;
    std::vector<double> combing;  // of every frame handed on, in order
    std::vector<int16_t> audio;
    int32_t result = 1;  // none yet
};
// The context is the sink's address as Word made it in Export; the sink must outlive HpsExport.
ExportSink& SinkOf(uint32_t context) { return *reinterpret_cast<ExportSink*>(uintptr_t(context)); }
int32_t OnExportOpen(uint32_t context, const void*, const void*, ZAR_HPS_EXPORT_FRAME* frame)
{
    SinkOf(context).geometry = *frame;
    return 0;
}
// How combed a 24-bit frame looks, read off its luma as the callback hands
// it: neighbouring lines (one from each field) against lines two apart (one
// field). About 1 for one moment of a moving picture; fields of two frames
// of the take show several hundred times that.
double FrameCombing(const uint8_t* bgr, const ZAR_HPS_EXPORT_FRAME& g)
{
    auto luma = [&](uint32_t y, uint32_t x) {
        const uint8_t* p = bgr + size_t(y) * g.Stride + 3 * size_t(x);
        // The weights 29, 150 and 77 for B, G and R add to 256, so >>8 keeps 0–255. A white pixel
        // gives 255*256>>8 = 255.
        return (29 * int(p[0]) + 150 * int(p[1]) + 77 * int(p[2])) >> 8;
    };
    double across = 0, within = 0;
    for (uint32_t y = 1; y + 1 < g.Height; ++y)
        for (uint32_t x = 0; x < g.Width; x += 3) {
            across += std::abs(luma(y, x) - luma(y - 1, x));
            within += std::abs(luma(y + 1, x) - luma(y - 1, x));
        }
    // -1 marks a frame with no vertical detail; Export counts it as a failure.
    return within == 0 ? -1 : across / within;
}

int32_t OnExportFrame(uint32_t context, const void* image, ZAR_HPS_EXPORT_FRAME* frame)
{
    ExportSink& sink = SinkOf(context);
    ++sink.frames;
    sink.combing.push_back(FrameCombing(static_cast<const uint8_t*>(image), *frame));
    if (std::find(std::begin(kExportKept), std::end(kExportKept), frame->Index) != std::end(kExportKept)) {
        const auto* bytes = static_cast<const uint8_t*>(image);
        // Exactly frame->Bytes bytes are copied, which WriteFrame later checks against
        // Height*Stride.
        sink.kept.emplace_back(bytes, bytes + frame->Bytes);
    }
    return 0;
}
int32_t OnExportAudio(uint32_t context, const void* samples, ZAR_HPS_EXPORT_AUDIO_BLOCK* block)
{
    const auto* s = static_cast<const int16_t*>(samples);
    // Blocks are stereo and interleaved, two samples per sample frame, appended in arrival order.
    SinkOf(context).audio.insert(SinkOf(context).audio.end(), s, s + 2 * block->Frames);
    return 0;
}
void OnExportEnd(uint32_t context, int32_t result) { SinkOf(context).result = result; }

// A 24-bit bottom-up BGR frame as a picture.
bool WriteFrame(const fs::path& path, const std::vector<uint8_t>& image, const ZAR_HPS_EXPORT_FRAME& g)
{
    // An image shorter than its stated rows is refused and reported as not written.
    if (image.size() < size_t(g.Height) * g.Stride) return false;
    std::vector<uint8_t> rgb(size_t(g.Width) * g.Height * 3);
    for (uint32_t y = 0; y < g.Height; ++y) {
        const uint8_t* from = image.data() + size_t(g.Height - 1 - y) * g.Stride;
        uint8_t* line = &rgb[size_t(y) * g.Width * 3];
        for (uint32_t x = 0; x < g.Width; ++x) {
            line[3 * x] = from[3 * x + 2];
            line[3 * x + 1] = from[3 * x + 1];
            line[3 * x + 2] = from[3 * x];
        }
    }
    std::string why;
    // WriteRgbPng already fails a check with the reason, so 'why' is not used again.
    return WriteRgbPng(path, int(g.Width), int(g.Height), rgb.data(), &why);
}

class Recorder {
public:
    Recorder(const DemoRecorderContext& context, RecorderCalls& zar, ZAR_BOARD board)
        : context_(context), zar_(zar), board_(board), hw_(*context.hardware)
    {
        // The host folder for every file this section writes is made up front; an error there
        // shows at each write.
        output_ = fs::path(context.machineFolder) / "output";
        std::error_code error;
        fs::create_directories(output_, error);
    }

    void Run()
    {
        // Only the call's result is used; the semaphore it fills is not read.
        uint32_t semaphore = 0;
        if (!Check(zar_.ExInitializeExceptionHandler(board_, &semaphore), "ZarExInitializeExceptionHandler")) return;
        // The sound is recorded and measured at the board's own rate.
        static const uint32_t kRates[] = {48000, 44100, 32000, 22050};
        uint32_t code = 0;
        if (!Check(zar_.DcGetAudioStandards(board_, &code), "ZarDcGetAudioStandards")) return;
        // Codes 0 to 3 select from kRates, and any other code falls back to 48000. The
        // measurements and WAVE files below all use this rate.
        rate_ = code < 4 ? kRates[code] : 48000;
        uint32_t source = kRecordSourceMix;
        if (!Check(zar_.AudSetSource(board_, &source), "ZarAudSetSource")) return;
        sim::VideoFeed& feed = hw_.VideoIn();
        // The pattern changes between fields, so no field holds a mix of the old input and the
        // new.
        if (!RunBetweenFields([&feed] { feed.UseMovingTestPattern(kPatternFrames, kPatternStep); })) {
            verdict::Check(false, "the video input takes the moving pattern", "it did not: nothing recorded");
            return;
        }
        if (!Record()) return;
        // Draining the packets here keeps the record's packets apart from those of the later
        // steps.
        PrintPackets("after the record");
        const bool played = Play();
        // Scrub, export, VariPlay and the image section all need the clip stream that only a
        // successful Play leaves cued.
        if (played) {
            Scrub();
            Export();
            ShowVariPlay({board_, &hw_, clipStream_, fields_});
            // The clip's folder is its path up to the last backslash.
            ShowImage({board_, clipPath_.substr(0, clipPath_.rfind('\\')), output_.string(), clipStream_});
        }
        // The streams hold the clip item open: they go whether or not the
        // play could run.
        if (clipStream_) zar_.DereferenceObject(clipStream_);
        if (audioStream_) zar_.DereferenceObject(audioStream_);
        // Zeroing the handles marks them as released.
        clipStream_ = audioStream_ = 0;
        if (played) PrintPackets("after the play, the scrub and the export");
    }

private:
    // A library call that fails is a failed check of the section, naming
    // the call and its result: the steps after it did not run.
    bool Check(int32_t result, const char* what)
    {
        // Non-negative results count as success, not just ZAR_OK.
        if (result >= 0) return true;
        verdict::Check(false, std::string(what) + " succeeds", ZarResultName(result));
        return false;
    }

    // An audio stream holding one audio item at field 0.
    uint32_t AudioStream(ZAR_AUDIO_ITEM_OPEN& open, const char* what)
    {
        // Returns 0 on any failure; after insertion the stream holds the item, so this function's
        // reference to it is dropped.
        uint32_t item = 0, stream = 0;
        if (!Check(zar_.PlyOpenAudioItem(board_, &open, &item), what)) return 0;
        if (!Check(zar_.PlyCreateAudioStream(board_, &stream), "ZarPlyCreateAudioStream")) return 0;
        ZAR_STREAM_ITEM entry{stream, item, 0};
        const bool placed = Check(zar_.PlyAudioStreamInsertItem(board_, &entry), "ZarPlyAudioStreamInsertItem");
        zar_.DereferenceObject(item);  // the stream holds it
        if (placed) return stream;
        zar_.DereferenceObject(stream);
        return 0;
    }

    // Two tones on tracks 0 and 1, cued as an audio-only group and started.
    bool StartTones(uint32_t streams[2])
    {
        ZAR_CUE_STREAMS cue{};
        // The tones run 120 fields past the record's end, so the loop-back has sound for every
        // recorded field.
        cue.Out = int32_t(kRecordFields + 120);
        cue.Mode = ZAR_CUE_MODE_AUDIO;
        for (int track = 0; track < 2; ++track) {
            ZAR_AUDIO_ITEM_OPEN tone{};
            tone.SourceKind = ZAR_AUDIO_SOURCE_TONE;
            tone.Parameter[0] = kToneHz[track];
            tone.Parameter[1] = kToneAmplitude;
            // The mask says only the out field in Settings is being set.
            tone.Mask = ZAR_AUDIO_MODIFY_OUT;
            tone.Settings.OutField = uint32_t(cue.Out);
            streams[track] = AudioStream(tone, "ZarPlyOpenAudioItem (tone)");
            // A failure on track 1 leaves track 0's stream in 'streams', and Record releases it.
            if (!streams[track]) return false;
            cue.AudioStream[track] = streams[track];
        }
        if (!Check(zar_.PlyCueStreams(board_, &cue), "ZarPlyCueStreams (tones)")) return false;
        ZAR_PLAY_STREAMS play{ZAR_PLAY_MODE_START, {}};
        return Check(zar_.PlyPlayStreams(board_, &play), "ZarPlyPlayStreams");
    }

    bool Record()
    {
        // The path is kept for Play, which reopens the clip by it, and for ShowImage's folder.
        clipPath_ = MediaClipPath();
        if (clipPath_.empty()) {
            verdict::Check(false, "a media volume on P: takes the clip", "there is none: no clip");
            return false;
        }
        DeleteFileA(clipPath_.c_str());  // a take of an earlier run
        ZAR_CLIP_ITEM_CREATE create{};
        create.Path = Word(clipPath_.c_str());
        create.Frames = kClipFrames;
        create.FillRate = kDataRate;
        // The reserve flag asks for space for kClipFrames at kDataRate when the item is made.
        create.Flags = ZAR_CLIP_CREATE_RESERVE;
        if (!Check(zar_.PlyCreateClipItem(board_, &create), "ZarPlyCreateClipItem")) return false;
        std::printf("  clip item %s made for %u frames at %u bytes a second (ZarPlyCreateClipItem)\n",
                    clipPath_.c_str(), kClipFrames, kDataRate);

        ZAR_WAVE_REC_ITEM wave{};
        wave.Path = Word(kWavePath);
        wave.Rate = rate_;
        wave.Flags = ZAR_WAVE_CREATE_ALWAYS;
        // A non-negative result doubles as the new item's handle.
        const int32_t waveItem = zar_.PlyCreateWaveRecItem(board_, &wave);
        // A clip item left open would hold its file open until the program
        // ends: what fails after it was made lets it go.
        if (!Check(waveItem, "ZarPlyCreateWaveRecItem")) {
            // FillItem is the clip item that PlyCreateClipItem filled in.
            zar_.DereferenceObject(create.FillItem);
            return false;
        }

        uint32_t tones[2] = {};
        if (!StartTones(tones)) {
            // Tracks StartTones never reached are still 0 and are skipped.
            for (uint32_t stream : tones)
                if (stream) zar_.DereferenceObject(stream);
            zar_.DereferenceObject(create.FillItem);
            zar_.DereferenceObject(uint32_t(waveItem));
            return false;
        }
        std::printf("  tones of %u Hz and %u Hz playing on tracks 0 and 1 (two audio streams cued as a group), "
                    "the board's mix looped back into the record side\n",
                    kToneHz[0], kToneHz[1]);

        ZAR_RECORD_ITEM record{};
        record.Command = ZAR_RECORD_START;
        record.Video = create.FillItem;
        record.Audio = uint32_t(waveItem);
        record.DataRate = kDataRate;
        record.Out = kRecordFields;
        const bool started = Check(zar_.PlyRecordItem(board_, &record), "ZarPlyRecordItem (start)");
        // References are dropped whether or not the start worked, so a failed start leaks neither
        // item.
        zar_.DereferenceObject(create.FillItem);  // the record threads hold their own
        zar_.DereferenceObject(uint32_t(waveItem));
        if (started) {
            std::printf("  recording the moving pattern and the mix (ZarPlyRecordItem) for %u fields:\n",
                        kRecordFields);
            // Three status lines, one a second, cover the 180 fields, which last about 3 s at 525
            // lines.
            for (int second = 1; second <= 3; ++second) {
                Sleep(1000);
                ZAR_RECORD_STATUS status{};
                if (zar_.PlyGetRecordStatus(board_, &status) == ZAR_OK)
                    std::printf("    %d s: %u fields, video %s, audio %s, last field at %.0f bytes a second\n",
                                second, status.Fields, status.VideoRecording ? "recording" : "stopped",
                                status.AudioRecording ? "recording" : "stopped", status.DataRate);
            }
            // The extra 200 ms lets the record reach its Out field before the stop is sent.
            Sleep(200);
            ZAR_RECORD_ITEM stop{};
            stop.Command = ZAR_RECORD_STOP;
            Check(zar_.PlyRecordItem(board_, &stop), "ZarPlyRecordItem (stop)");
        }
        // The tones are stopped whether or not the recording started.
        Check(zar_.PlyStopStreams(board_, 0), "ZarPlyStopStreams (tones)");
        for (uint32_t stream : tones) zar_.DereferenceObject(stream);
        // The tones and items are already released on this path; only a started take goes on to
        // the copy.
        if (!started) return false;

        std::string why;
        // A failed copy fails a check but not the section; Export reads the machine's own file.
        if (verdict::WroteOrFailed(CopyOut(kWavePath, output_ / "recorder-take.wav", &why),
                                   output_ / "recorder-take.wav", why)) {
            std::printf("  the recorded sound copied to %s\n", verdict::Shown(output_ / "recorder-take.wav").c_str());
        }
        return true;
    }

    bool Play()
    {
        ZAR_CLIP_ITEM_OPEN open{};
        open.Path = Word(clipPath_.c_str());
        if (!Check(zar_.PlyOpenClipItem(board_, &open), "ZarPlyOpenClipItem")) return false;
        ZAR_ITEM_QUERY query{};
        query.Item = open.Item;
        if (!Check(zar_.PlyItemQuery(&query), "ZarPlyItemQuery")) {
            zar_.DereferenceObject(open.Item);
            return false;
        }
        // The played length is twice the clip's frames, capped at the record. A full 120-frame
        // clip gives min(240, 180) = 180; one of 60 frames gives 120.
        fields_ = std::min<uint32_t>(2 * query.Frames, kRecordFields);
        // Fewer than 4 fields is under two frames, which is too little to cue and check.
        if (fields_ < 4) {
            verdict::Check(false, "the recorded clip holds frames to play",
                           "it holds " + std::to_string(query.Frames) + ": nothing to play");
            zar_.DereferenceObject(open.Item);
            return false;
        }
        if (!Check(zar_.PlyCreateClipStream(board_, &clipStream_), "ZarPlyCreateClipStream")) {
            zar_.DereferenceObject(open.Item);
            return false;
        }
        ZAR_STREAM_ITEM entry{clipStream_, open.Item, 0};
        const bool placed = Check(zar_.PlyClipStreamInsertItem(board_, &entry), "ZarPlyClipStreamInsertItem");
        // The stream keeps the item, so this reference goes whether or not the insert worked.
        zar_.DereferenceObject(open.Item);
        if (!placed) return false;

        ZAR_AUDIO_ITEM_OPEN sound{};
        sound.SourceKind = ZAR_AUDIO_SOURCE_WAVE;
        sound.Parameter[0] = Word(kWavePath);
        audioStream_ = AudioStream(sound, "ZarPlyOpenAudioItem (the recorded WAVE)");
        // On failure clipStream_ stays set, and Run releases it.
        if (!audioStream_) return false;

        // The event is manual-reset and starts unset; the library sets it at the group's end,
        // which is what the 10 s wait below looks for.
        HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ZAR_CUE_STREAMS cue{};
        cue.Out = int32_t(fields_);
        cue.Mode = ZAR_CUE_MODE_NORMAL;
        cue.DoneEvent = Word(done);
        cue.ClipStream[0] = clipStream_;
        cue.AudioStream[0] = audioStream_;
        if (!Check(zar_.PlyCueStreams(board_, &cue), "ZarPlyCueStreams")) {
            CloseHandle(done);
            return false;
        }
        std::printf("  the clip (%u fields) and the recorded sound cued as one group (ZarPlyCueStreams): "
                    "clip stream 0, audio track 0\n",
                    fields_);

        // The taker runs from before the play but copies nothing until 'active' is set, after the
        // mix start has been marked.
        auto taker = std::make_shared<OutputSnapshotTaker>();
        taker->board = &hw_;
        taker->Start();
        sim::AudioUnit& audio = hw_.Audio();
        size_t mixStart = 0;
        // Turning the mix capture on and reading its size in one step between fields gives a start
        // index that matches the first kept sample.
        RunBetweenFields([&] {
            audio.KeepMix(true);
            mixStart = audio.Mix().size();
        });
        taker->active.store(true);
        ZAR_PLAY_STREAMS play{ZAR_PLAY_MODE_START, {}};
        Check(zar_.PlyPlayStreams(board_, &play), "ZarPlyPlayStreams");
        Sleep(1000);
        ZAR_PLAY_STATUS status{};
        status.Kind = 1;
        if (zar_.PlyGetPlayStatus(board_, &status) == ZAR_OK)
            std::printf("  after a second: unit 0 at field %u, frame counter %u, %s (ZarPlyGetPlayStatus)\n",
                        status.Position, status.Counter, status.Playing ? "playing" : "not playing");
        // The group gets 10 s to signal its end.
        const bool ended = WaitForSingleObject(done, 10000) == WAIT_OBJECT_0;
        // 'active' goes off first so no copy is taken after the wait; 'stop' then ends the tick
        // chain.
        taker->active.store(false);
        taker->stop.store(true);
        std::vector<int16_t> mix;
        RunBetweenFields([&] {
            // Only the samples from mixStart onward belong to this play.
            mix.assign(audio.Mix().begin() + long(mixStart), audio.Mix().end());
            audio.KeepMix(false);
        });
        std::printf("  the group %s\n", ended ? "played to its end (its done event was set)"
                                              : "did not end within 10 s: stopped (ZarPlyStopStreams)");
        verdict::Check(ended, "the group plays to its end", "it did not end within 10 s");
        // A group that did not end is stopped here, so Scrub starts from a stopped stream.
        if (!ended) Check(zar_.PlyStopStreams(board_, 0), "ZarPlyStopStreams");
        CloseHandle(done);
        // The pictures and sound are reported even when the group timed out.
        ReportPictures(*taker);
        ReportSound(mix);
        return true;
    }

    void ReportPictures(OutputSnapshotTaker& taker)
    {
        // The taker is stopped, so moving its snapshots out leaves nothing still coming.
        const std::vector<OutputSnapshot> shots = TakeSnapshots(taker);
        if (shots.empty()) {
            verdict::Check(false, "the play's output fields are captured", "none was");
            return;
        }
        const sim::VideoFeed& feed = hw_.VideoIn();
        double lowest = 1e9, sum = 0;
        int count = 0;
        for (const OutputSnapshot& s : shots)
            for (const sim::VideoField& field : s.field) {
                // Each field counts on its own, so 20 snapshots give 40 PSNRs for the minimum and
                // the mean.
                const double psnr = MatchSource(feed, field).psnr;
                lowest = std::min(lowest, psnr);
                sum += psnr;
                ++count;
            }
        std::printf("  PSNR of %d played fields against the pattern's fields: min %.1f dB, mean %.1f dB\n", count,
                    lowest, sum / count);
        verdict::Check(lowest >= verdict::kPsnrFloorDb,
                       "every played field at least " + verdict::Number(verdict::kPsnrFloorDb, 0) + " dB PSNR",
                       "min " + verdict::Number(lowest) + " dB");
        // The first copy may hold a field from before the play began.
        const std::vector<fs::path> pictures = WriteSnapshotPictures(
            shots, 1, kPicturesWritten, feed.Geometry().standard, output_.string(), "recorder-frame-%zu.png");
        // Read back by ImageMagick: the take moves, so no two are alike.
        std::string why, alike;
        for (size_t a = 0; a < pictures.size(); ++a)
            for (size_t b = a + 1; b < pictures.size(); ++b) {
                const long differing = DifferingPixels(pictures[a], pictures[b], &why);
                // 0 differing pixels means the two are alike, and -1 means compare could not judge
                // them; both go into the failure text.
                if (differing <= 0)
                    alike += (alike.empty() ? "" : ", ") + pictures[a].filename().string() + " and " +
                             pictures[b].filename().string() +
                             (differing < 0 ? " (" + why + ")" : std::string(" alike"));
            }
        std::printf("  the played frames written, compared by ImageMagick: %s\n",
                    alike.empty() ? "each differs from the others" : alike.c_str());
        // The check passes only when all three pictures were written and no pair is alike.
        verdict::Check(pictures.size() == kPicturesWritten && alike.empty(),
                       "the played frames written differ from each other (ImageMagick compare)",
                       std::to_string(pictures.size()) + " written; " + alike);
    }

    void ReportSound(const std::vector<int16_t>& mix)
    {
        // The mix is interleaved stereo, so each sample frame is two values.
        const size_t frames = mix.size() / 2;
        // At least half a second is needed; at 48000 that is 24000 sample frames.
        if (frames < rate_ / 2) {
            verdict::Check(false, "the board's mix holds the play's sound",
                           "it held " + std::to_string(frames) + " frames: too few to measure");
            return;
        }
        // The middle second, away from the start and the end of the play.
        const size_t from = frames / 2 - rate_ / 2, to = frames / 2 + rate_ / 2;
        // A stereo WAVE item on one track plays the file's left channel, the
        // first tone, and track 0 is the mix's left side.
        const wavefile::ToneMeasure left = wavefile::MeasureTone(mix, 2, 0, from, to, rate_);
        const wavefile::ToneMeasure right = wavefile::MeasureTone(mix, 2, 1, from, to, rate_);
        std::printf("  the board's mix while playing: left %.0f Hz at %.1f dBFS (track 0 plays the recording's left "
                    "channel, the %u Hz tone), right %s\n",
                    left.hz, left.dbfs, kToneHz[0], right.dbfs < -100 ? "silent" : "not silent");
        verdict::Check(std::abs(left.hz - kToneHz[0]) < verdict::kPitchToleranceHz,
                       "the mix's left side plays the recorded " + std::to_string(kToneHz[0]) + " Hz tone",
                       verdict::Number(left.hz, 0) + " Hz");
        // Below -100 dBFS counts as silent, since the recorded file's right channel is not routed
        // to track 0.
        verdict::Check(right.dbfs < -100, "the mix's right side silent", verdict::Number(right.dbfs) + " dBFS");
        std::string error;
        const fs::path path = output_ / "recorder-playback.wav";
        // The whole kept mix is written, not just the measured second.
        if (verdict::WroteOrFailed(wavefile::Write(path.string(), mix.data(), uint32_t(frames), 2, rate_, &error), path,
                                   error)) {
            std::printf("  the played sound written to %s\n", verdict::Shown(path).c_str());
        }
        else
            std::printf("  %s\n", error.c_str());
    }

    void Scrub()
    {
        std::printf("  scrub (ZarPlyScrubStreams), each frame shown at once:\n");
        const sim::VideoFeed& feed = hw_.VideoIn();
        for (uint32_t position : kScrubbed) {
            // The positions are ascending, so the first one past the played length ends the loop.
            if (position >= fields_) break;
            ZAR_SCRUB_STREAMS scrub{};
            scrub.Position = position;
            scrub.ClipStream[0] = clipStream_;
            if (!Check(zar_.PlyScrubStreams(board_, &scrub), "ZarPlyScrubStreams")) return;
            Sleep(100);  // a few fields for the frame to reach the output
            sim::VideoField shown;
            // Only the parity-0 field is copied, between fields, so it is not caught mid-decode.
            RunBetweenFields([&] { shown = hw_.VideoOut().Field(0, 0); });
            const SourceMatch match = MatchSource(feed, shown);
            std::printf("    field %u: shows the pattern's field %llu (PSNR %.1f dB)\n", position,
                        static_cast<unsigned long long>(match.field), match.psnr);
            verdict::Check(match.psnr >= verdict::kPsnrFloorDb,
                           "the scrubbed field " + std::to_string(position) + " shown at least " +
                               verdict::Number(verdict::kPsnrFloorDb, 0) + " dB PSNR",
                           verdict::Number(match.psnr) + " dB");
        }
        // The scrub leaves the streams showing a frame, so they are stopped before the export cues
        // them again.
        Check(zar_.PlyStopStreams(board_, 0), "ZarPlyStopStreams");
    }

    // The clip's first second handed over frame by frame through the export
    // engine, with the recorded sound the application offers it in shared
    // memory, as an application that exports to a file of its own would.
    void Export()
    {
        // The take's sound as the machine keeps it on its drive C, not its
        // copy in output/, which may not have been written.
        wavefile::Contents sound;
        std::string why;
        // kWavePath + 3 drops "C:\", giving drives/C/recorder-take.wav under the machine folder.
        const fs::path take = fs::path(context_.machineFolder) / "drives" / "C" / (kWavePath + 3);
        // The sound must be stereo, matching the two samples a frame written to the shared audio.
        if (!wavefile::Read(take.string(), &sound, &why) || sound.channels != 2) {
            verdict::Check(false, "the recorded sound is there to export",
                           why.empty() ? std::to_string(sound.channels) + " channels" : why);
            return;
        }
        // The export hands on whatever sound the application has written to
        // the shared audio; an application exporting fields 0-59 writes the
        // sound of those fields, not the whole take.
        const double fieldsPerSecond =
            hw_.VideoIn().Geometry().standard == 525 ? 60000.0 / 1001.0 : 50.0;
        // With a cap at the file's length: at 48000 on 525 lines, 60 fields give
        // 60*48000*1001/60000 = 48048 frames; at 50 fields a second, 57600.
        const uint64_t frames = std::min<uint64_t>(
            sound.samples.size() / 2, uint64_t(double(kExportFields) * rate_ / fieldsPerSecond + 0.5));
        sound.samples.resize(size_t(frames) * 2);
        // The mapping holds the header plus the samples: 84 + 48048*2*2 = 192276 bytes in the
        // 525-line example.
        const uint32_t bytes = kAudioHeaderBytes + uint32_t(sound.samples.size() * sizeof(int16_t));
        // The mapping's name carries the board number, so each board has its own shared audio.
        const std::string name = "AudioMemObject" + std::to_string(context_.board);
        HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, bytes, name.c_str());
        auto* view = mapping ? static_cast<uint8_t*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, bytes)) : nullptr;
        if (!view) {
            verdict::Check(false, "the shared audio " + name + " is made for the export", "it cannot be");
            if (mapping) CloseHandle(mapping);
            return;
        }
        std::memcpy(view + kAudioHeaderBytes, sound.samples.data(), sound.samples.size() * sizeof(int16_t));
        // The frame count goes into the header as a 64-bit value, matching the count used to cut
        // the samples.
        std::memcpy(view + 48, &frames, sizeof frames);

        ExportSink sink;
        // 'ready' is manual-reset and created set, and 'abort' is created unset; nothing in this
        // function sets it.
        HANDLE ready = CreateEventA(nullptr, TRUE, TRUE, nullptr);  // the capture starts at once
        HANDLE abort = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ZAR_HPS_EXPORT request{};
        request.EndField = kExportFields;
        request.CueMode = ZAR_CUE_MODE_NORMAL;
        request.CaptureReadyEvent = Word(ready);
        request.AbortEvent = Word(abort);
        // The clip stream cued by Play is the one exported.
        request.CueStreams[0] = clipStream_;  // the cue request's clip stream 0
        request.ExportFlags = ZAR_HPS_EXPORT_AUDIO_ON;
        request.Open = OnExportOpen;
        request.Frame = OnExportFrame;
        request.Audio = OnExportAudio;
        request.End = OnExportEnd;
        // The callbacks find the sink through this word; see SinkOf.
        request.Context = Word(&sink);
        const int32_t result = zar_.HpsExport(board_, &request);
        CloseHandle(ready);
        CloseHandle(abort);
        // HpsExport has returned by now, and the shared audio is released after it.
        UnmapViewOfFile(view);
        CloseHandle(mapping);
        if (!Check(result, "ZarHpsExport")) return;
        const ZAR_HPS_EXPORT_FRAME& g = sink.geometry;
        std::printf("  export (ZarHpsExport) of fields 0-%u: %u frames of %ux%u at 24 bits and %u sample frames of "
                    "sound through the application's callbacks (end callback: %s)\n",
                    kExportFields - 1, request.FramesDelivered, g.Width, g.Height, request.SamplesDelivered,
                    ZarResultName(sink.result).c_str());
        std::printf("  exported frames written:");
        std::vector<fs::path> pictures;
        // kept[k] takes its file name from kExportKept[k].
        for (size_t k = 0; k < sink.kept.size(); ++k) {
            const fs::path file = output_ / ("recorder-export-" + std::to_string(kExportKept[k]) + ".png");
            const bool written = WriteFrame(file, sink.kept[k], g);
            if (written) pictures.push_back(file);
            std::printf(written ? " %s" : " (%s not written)", verdict::Shown(file).c_str());
        }
        const fs::path wave = output_ / "recorder-export.wav";
        if (!sink.audio.empty() &&
            verdict::WroteOrFailed(
                wavefile::Write(wave.string(), sink.audio.data(), uint32_t(sink.audio.size() / 2), 2, rate_, &why), wave,
                why)) {
            std::printf(", the sound of those fields to %s", verdict::Shown(wave).c_str());
        }
        std::printf("\n");
        // 60 fields at two a frame should give 30 frames.
        verdict::Check(request.FramesDelivered == kExportFields / 2,
                       "the export hands on " + std::to_string(kExportFields / 2) + " frames",
                       std::to_string(request.FramesDelivered));
        // The take moves every frame: an exported frame whose two fields
        // come from one frame of it does not comb. Every frame handed on,
        // by its bytes; those written, by ImageMagick's reading.
        std::string combed;
        double most = 0;
        for (size_t i = 0; i < sink.combing.size(); ++i) {
            most = std::max(most, sink.combing[i]);
            // A ratio at or above 1.5, or -1 for a flat frame, names the frame in the failure
            // text.
            if (sink.combing[i] < 0 || sink.combing[i] >= 1.5)
                combed += (combed.empty() ? "frame " : ", frame ") + std::to_string(i) + " (" +
                          (sink.combing[i] < 0 ? std::string("no vertical detail") : verdict::Number(sink.combing[i])) +
                          ")";
        }
        std::printf("  the %zu exported frames' fields: combing ratio at most %s\n", sink.combing.size(),
                    verdict::Number(most).c_str());
        // No frames at all fails the check too, not just combed ones.
        verdict::Check(!sink.combing.empty() && combed.empty(),
                       "every exported frame shows both fields from one frame of the take",
                       combed.empty() ? "combing ratio at most " + verdict::Number(most) : "combed: " + combed);
        for (const fs::path& picture : pictures) {
            // ImageMagick's own reading of each written picture, separate from the bytes the
            // callback handed over.
            const double ratio = CombingRatio(picture, &why);
            std::printf("  %s's fields, by ImageMagick: %s\n", picture.filename().c_str(),
                        ratio < 0 ? why.c_str() : ("combing ratio " + verdict::Number(ratio)).c_str());
            verdict::Check(ratio >= 0 && ratio < 1.5,
                           "the exported frame " + picture.filename().string() +
                               " shows both fields from one frame of the take",
                           ratio < 0 ? why : "combing ratio " + verdict::Number(ratio));
        }
        verdict::Note("the export hands on the sound the application writes to its shared audio; the demo writes "
                      "only the exported fields' sound there (it used to write the whole take, which the export "
                      "then handed on whole)");
        // The export must hand on exactly the sample frames written to the shared audio, no more.
        verdict::Check(request.SamplesDelivered == frames,
                       "the export's sound is the " + std::to_string(frames) + " sample frames of its fields",
                       std::to_string(request.SamplesDelivered));
    }

    // What a packet's kind says, as the library's workers post them.
    static const char* PacketKindName(uint32_t kind)
    {
        // Codes the switch does not list fall to the default name; the packet's kind number is
        // still printed with it.
        switch (kind) {
        case 0: return "ended";
        case 1: return "ended with fields queued but not shown";
        case 4: return "no room to record";
        case 5: return "record write failed";
        case 8: return "volume upkeep done";
        case 9: return "audio missing";
        case 10: return "recorded audio lost";
        case 11: return "audio read failed";
        case 12: return "recorded audio not written";
        case 13: return "preview failed";
        case 14: return "audio position went back";
        default: return "kind unknown to the demo";
        }
    }

    void PrintPackets(const char* when)
    {
        std::vector<ZAR_EXCEPTION_PACKET> packets;
        ZAR_EXCEPTION_PACKET packet{};
        while (zar_.ExGetExceptionPacket(board_, &packet) == ZAR_OK) packets.push_back(packet);
        std::printf("  exception packets %s (ZarExGetExceptionPacket): %zu\n", when, packets.size());
        for (const ZAR_EXCEPTION_PACKET& p : packets)
            std::printf("    kind %u (%s), field %u, stream %#x%s, item %#x\n", p.Kind, PacketKindName(p.Kind), p.Field,
                        p.Stream, p.Stream == 10 ? " (the video record)" : "", p.Item);
    }

    // The context is held by reference; it outlives the Recorder, which lives only within
    // ShowRecorder.
    const DemoRecorderContext& context_;
    RecorderCalls& zar_;
    ZAR_BOARD board_;
    sim::Board& hw_;
    fs::path output_;
    std::string clipPath_;
    // Stays 0 until Play reads the clip's length; Scrub and VariPlay use it as the played length.
    uint32_t fields_ = 0;
    // Replaced in Run from the board's audio standard before anything records.
    uint32_t rate_ = 48000;
    // 0 means no stream is held; Run releases whatever is set.
    uint32_t clipStream_ = 0;
    uint32_t audioStream_ = 0;
};

}  // namespace

void ShowRecorder(const DemoRecorderContext& context)
{
    std::printf("\n== Disk recorder: record, cue and play through the library ==\n");
    // Everything after this reads the simulated board, so none of it runs without one.
    if (!verdict::Check(context.hardware != nullptr, "a simulated board records the clip", "there is none")) return;
    RecorderCalls zar;
    std::string missing;
    // When a call cannot be resolved, 'missing' names it and the section ends before any board is
    // opened.
    if (!zar.Load("ZarDll.dll", &missing)) {
        verdict::Check(false, "ZarDll's calls are had", missing + " cannot be");
        return;
    }
    ZAR_BOARD board = nullptr;
    const int32_t opened = zar.DcOpenEx(context.board, &board);
    if (opened != ZAR_OK) {
        verdict::Check(false, "ZarDcOpenEx(" + std::to_string(context.board) + ") succeeds", ZarResultName(opened));
        return;
    }
    // The Recorder is a temporary, and the board is closed after Run however far it got.
    Recorder(context, zar, board).Run();
    zar.DcClose(board);
}

// Fields a second through the simulated JPEG codecs, driven by the field
// clock with their registers as a driver programmes them, against bare
// libjpeg-turbo (TurboJPEG, planar 4:2:2, the same accurate DCT) compressing
// and decompressing the same fields at the equivalent quality. The ratio is
// simulated / bare, per turn in the thread's CPU time, given as the median
// and range of the turns. Both sides' outputs are compared: the bare library
// must decompress the stream codec 1 plays to exactly the field codec 1 put
// out, and its streams are set beside codec 0's in size and fidelity.
//
// The baseline is the same libjpeg-turbo that the simulated codec calls,
// with the same settings, so the ratio bounds only the simulated codec's
// own overhead around the library (register programming, field timing,
// SDRAM copies): it says nothing of how fast a JPEG codec could be.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench/bare_jpeg.h"
#include "sim/board.h"
#include "tests/support/fake_host.h"
#include "tests/support/jpeg_programme.h"
#include "bench/bench_host.h"
#include "bench/bench_rounds.h"

using namespace sim;

namespace {

// Fields a second are counted in the thread's CPU time, as the bare
// library's are: the simulated board runs on this thread.
double Seconds(double since) { return bare::ThreadSeconds() - since; }

struct SimBoard {
    simtest::FakeHost host;
    Board board;
    explicit SimBoard(int standard) : board([standard] {
        BoardOptions o;
        o.standard = standard;
        return o;
    }())
    {
        board.Attach(&host);
        board.Reset();
        for (uint16_t v : {0x4, 0xC, 0x8, 0xC}) board.Regs().Write(jpeg::kCodecControl, v);
        for (int c = 0; c < 2; ++c)
            for (auto [reg, value] : simtest::CodecProgramme(standard, c == 0)) {
                board.Regs().Write(jpeg::kPortBase[c], uint16_t(reg >> 8));
                board.Regs().Write(jpeg::kPortBase[c] + 4, uint16_t(reg));
                board.Regs().Write(jpeg::kPortBase[c] + 8, value);
            }
    }
    // Copies the field codec 0 recorded (record bank 0, block 0) to the
    // ring's block 0, where codec 1 plays from; the stream copied.
    std::vector<uint8_t> PlaceRecordedFieldInRing()
    {
        const uint32_t bytes = board.Jpeg().Codec(0).StoredBytes();
        std::vector<uint8_t> field(bytes);
        board.Memory().Read(0, Sdram::RecordBankMode(0), 0, field.data(), bytes);
        board.Memory().Write(0, Sdram::kModeRing, 0, field.data(), bytes);
        return field;
    }
    // Runs 'fields' fields with the given codecs in real time: codec 0
    // records at block 0, codec 1 plays what it recorded. The seconds the
    // fields took.
    double Run(uint16_t realtime, int fields)
    {
        board.Regs().Write(jpeg::kSdramAddress[0], 0);
        board.Regs().Write(jpeg::kSdramAddress[1], 0);
        board.Regs().Write(jpeg::kDirection, 1);
        board.Regs().Write(jpeg::kCodecControl, uint16_t(0xC | realtime));
        host.RunUntil(board.Clock().NextFieldTime());
        host.RunUntil(board.Clock().NextFieldTime());  // something to play
        const double start = bare::ThreadSeconds();
        for (int i = 0; i < fields; ++i) host.RunUntil(board.Clock().NextFieldTime());
        double s = Seconds(start);
        board.Regs().Write(jpeg::kCodecControl, 0xC);
        host.RunUntil(board.Clock().NextFieldTime());
        return s;
    }
};

// The fields and seconds of one side of a comparison, summed over its turns.
struct Tally {
    double fields = 0, seconds = 0;
    std::vector<double> turnRates;
    void Add(double f, double s)
    {
        fields += f;
        seconds += s;
        turnRates.push_back(f / s);
    }
    double Rate() const { return fields / seconds; }
};

// Each turn's ratio, simulated over the bare turn beside it.
Spread TurnRatios(const Tally& sim, const Tally& bare)
{
    std::vector<double> ratios;
    for (size_t t = 0; t < sim.turnRates.size() && t < bare.turnRates.size(); ++t)
        ratios.push_back(sim.turnRates[t] / bare.turnRates[t]);
    return Summarise(ratios);
}

// Each side runs in turns, the other side's in between, so that a change in
// the host's load in the middle of a run weighs on both sides alike.
constexpr int kTurns = 10;

void PrintRow(int standard, const char* work, const Tally& sim, const Tally& bare)
{
    const Spread r = TurnRatios(sim, bare);
    std::printf("%-8d %-7s %12.1f %12.1f %7.2f %7.2f-%.2f %s\n", standard, work, sim.Rate(), bare.Rate(), r.median,
                r.least, r.most, r.median >= 0.95 ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned long fieldArgument = 0;
    if (!RangeArgument(argc, argv, 1, "fields", 1, 1000000, 600, &fieldArgument) ||
        !NoFurtherArguments(argc, argv, 1, "[fields]"))
        return 2;
    PrintHowRun("codec_throughput");
    const int fields = int(fieldArgument);
    // A turn of the bare library compresses or decompresses both input
    // fields 'passes' times: as many fields as the simulated turn.
    const int passes = std::max(fields / kTurns / 2, 1);
    const int turnFields = 2 * passes;
    std::printf("codec throughput, %d fields a run in %d turns a side (real time needs 59.94 a second per codec at "
                "525 lines)\n",
                turnFields * kTurns, kTurns);
    std::printf("baseline: the same libjpeg-turbo the simulated codec calls, with the same settings, so the ratio bounds "
                "only the simulated codec's overhead around it; fields a second of the thread's CPU time; host load "
                "%s\n",
                HostLoad().c_str());
    std::printf("%-8s %-7s %12s %12s %7s %12s %s\n", "lines", "work", "sim f/s", "bare f/s", "ratio", "range",
                "goal >= 0.95");
    for (int standard : {525, 625}) {
        SimBoard sim(standard);
        // Bare: the same fields at the initial scale of the programme (22/64
        // of its tables, libjpeg's quality 83). Codec 0 records the input's
        // two fields in turn, so the bare library compresses both in turn.
        const VideoField& in = sim.board.VideoIn().Field(0);
        const VideoField& in2 = sim.board.VideoIn().Field(1);
        const int quality = bare::QualityForScale(22);
        bare::Library library(in.Geometry());
        VideoField bareOut(in.Geometry());
        std::vector<bare::Stream> streams;
        Tally simEncode, bareEncode;
        for (int turn = 0; turn < kTurns; ++turn) {
            simEncode.Add(turnFields, sim.Run(jpeg::kControlRealtime0, turnFields));
            bareEncode.Add(turnFields, bare::EncodeSeconds(library, {&in, &in2}, quality, passes, &streams));
        }

        // Decode only: codec 1 plays, from the ring's block 0, the field
        // codec 0 left in its record bank; the bare library decompresses
        // the same stream.
        const std::vector<bare::Stream> played = {sim.PlaceRecordedFieldInRing()};
        const uint64_t errorsBefore = sim.board.Jpeg().Codec(1).DecodeErrors();
        Tally simDecode, bareDecode;
        for (int turn = 0; turn < kTurns; ++turn) {
            simDecode.Add(turnFields, sim.Run(jpeg::kControlRealtime1, turnFields));
            bareDecode.Add(turnFields, bare::DecodeSeconds(library, played, bareOut, turnFields));
        }
        if (sim.board.Jpeg().Codec(1).DecodeErrors() != errorsBefore) {
            std::fprintf(stderr, "codec_throughput: codec 1 failed to decode the recorded field\n");
            return 1;
        }
        // Codec 1 put the same stream out in both parities' fields.
        if (!library.Decompress(played[0], bareOut) || !(bareOut == sim.board.VideoOut().Field(1, 0)) ||
            !(bareOut == sim.board.VideoOut().Field(1, 1))) {
            std::fprintf(stderr, "codec_throughput: the bare library does not decode codec 1's stream to its output\n");
            return 1;
        }

        // Both: codec 0 records while codec 1 plays; the bare library
        // compresses a field and decompresses one after it.
        Tally simBoth, bareBoth;
        for (int turn = 0; turn < kTurns; ++turn) {
            simBoth.Add(turnFields, sim.Run(jpeg::kControlRealtime0 | jpeg::kControlRealtime1, turnFields));
            bareBoth.Add(turnFields, bare::BothSeconds(library, {&in, &in2}, quality, played, bareOut, passes));
        }

        PrintRow(standard, "encode", simEncode, bareEncode);
        PrintRow(standard, "decode", simDecode, bareDecode);
        PrintRow(standard, "both", simBoth, bareBoth);

        // The encode compared: each input field through codec 0's own
        // compression (what it does a field) and the bare library's, each
        // stream read back by the bare library against the input.
        const VideoField* inputs[2] = {&in, &in2};
        for (int i = 0; i < 2; ++i) {
            std::vector<uint8_t> codecStream;
            VideoField codecBack(in.Geometry()), bareBack(in.Geometry());
            if (!sim.board.Jpeg().Codec(0).EncodeField(*inputs[i], 22, codecStream) ||
                !library.Decompress(codecStream.data(), codecStream.size(), codecBack) ||
                !library.Decompress(streams[size_t(i)], bareBack)) {
                std::fprintf(stderr, "codec_throughput: input field %d did not go through both sides\n", i + 1);
                return 1;
            }
            std::printf("%-8d input field %d: codec 0 %zu bytes, %.2f dB; bare %zu bytes, %.2f dB\n", standard, i + 1,
                        codecStream.size(), Psnr(*inputs[i], codecBack), streams[size_t(i)].size(),
                        Psnr(*inputs[i], bareBack));
        }
        std::printf("%-8d codec 1's output is the bare library's decode of its stream (%zu bytes)\n", standard,
                    played[0].size());
    }
    return 0;
}

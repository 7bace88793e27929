// wipe_pack: writes the applet's built-in wipes at build time.
//
//   wipe_pack <source.cpp> [<folder>]
//       writes the two wipes (for 525 and 625 lines) as a C++ source that
//       registers them as the applet's RCDATA resources 162 and 165, and,
//       given a folder, also as wipe162.dwfx and wipe165.dwfx there
//
// Each wipe is a packed wipe-pattern file: the 96-byte "DWFX" header, an
// 8 × 24, 32-bit preview, then both fields packed as literal deltas and
// copies from the 2,048-delta history the reader keeps. The packer runs the
// reader's own steps on every code it writes, so what it writes unpacks to
// the pattern exactly.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kWidth = 720;
constexpr uint32_t kHistory = 2048;
constexpr size_t kHeaderBytes = 96;
constexpr uint32_t kFlagPreview = 4, kFlagPacked = 8;
constexpr uint32_t kLongestCopy = 17;
constexpr uint16_t kPreviewWidth = 8, kPreviewHeight = 24, kPreviewBits = 32;
constexpr uint16_t kTopLevel = 4095;

// The wipe: an iris that opens from the picture's centre, a diamond
// crossed with a circle so that its edge shows both straight and round
// parts. Levels run 0 (centre) … 4095 (the farthest corner); the second
// field lies half a frame line below the first.
std::vector<uint16_t> IrisWipe(uint32_t linesAField)
{
    const double frameLines = 2.0 * linesAField;
    const double cx = (kWidth - 1) / 2.0, cy = (frameLines - 1) / 2.0;
    // Square pixels: a frame line is as tall as a pixel is wide, near enough.
    auto distance = [&](double x, double y) {
        const double dx = std::fabs(x - cx), dy = std::fabs(y - cy);
        return 0.5 * std::sqrt(dx * dx + dy * dy) + 0.5 * (dx + dy) / std::sqrt(2.0);
    };
    const double farthest = distance(0, 0);
    std::vector<uint16_t> samples(size_t(2) * linesAField * kWidth);
    for (uint32_t field = 0; field < 2; ++field)
        for (uint32_t line = 0; line < linesAField; ++line)
            for (uint32_t x = 0; x < kWidth; ++x) {
                const double level = distance(x, 2.0 * line + field) / farthest * kTopLevel;
                samples[(size_t(field) * linesAField + line) * kWidth + x] =
                    uint16_t(std::lround(std::fmin(level, kTopLevel)));
            }
    return samples;
}

// A picture of the wipe for a chooser: 8 × 24 pixels, B G R x, the level
// as grey (the first field's lines, sampled).
std::vector<uint8_t> Preview(const std::vector<uint16_t>& samples, uint32_t linesAField)
{
    std::vector<uint8_t> preview;
    for (uint32_t row = 0; row < kPreviewHeight; ++row)
        for (uint32_t column = 0; column < kPreviewWidth; ++column) {
            const uint32_t line = (2 * row + 1) * linesAField / (2 * kPreviewHeight);
            const uint32_t x = (2 * column + 1) * kWidth / (2 * kPreviewWidth);
            const uint8_t grey = uint8_t(255 - samples[size_t(line) * kWidth + x] * 255 / kTopLevel);
            preview.insert(preview.end(), {grey, grey, grey, 0});
        }
    return preview;
}

// The packer: the reader's history ring and counters, advanced by every
// code exactly as the reader will advance them.
class Packer {
public:
    explicit Packer(const std::vector<uint16_t>& samples) : samples_(samples), history_(kHistory, 0) {}

    std::vector<uint16_t> Codes()
    {
        std::vector<uint16_t> codes;
        size_t i = 1;
        while (i < samples_.size()) {
            uint32_t bestSlot = 0, bestRun = 0;
            // Runs of one delta (the slot just written), short repeats, and
            // the same place one and two lines back.
            for (uint32_t back : {1u, 2u, 3u, 4u, kWidth, 2 * kWidth}) {
                const uint32_t slot = (write_ + kHistory - back) % kHistory;
                const uint32_t run = Matching(slot, i);
                if (run > bestRun) bestSlot = slot, bestRun = run;
            }
            if (bestRun >= 2) {
                codes.push_back(uint16_t(bestSlot << 4 | (bestRun - 2)));
                for (uint32_t j = 0; j < bestRun; ++j) Store(Delta(i + j));
                i += bestRun;
            } else {
                const uint16_t d = Delta(i);
                codes.push_back(uint16_t(0x8000 | (d & 0x7FFF)));
                Store(d);
                ++i;
            }
        }
        codes.push_back(0);  // the end code
        return codes;
    }

private:
    uint16_t Delta(size_t i) const { return uint16_t(samples_[i] - samples_[i - 1]); }

    void Store(uint16_t d)
    {
        history_[write_] = d;
        write_ = (write_ + 1) % kHistory;
        ++stored_;
    }

    // How many of the deltas from sample i on a copy from 'slot' yields
    // (0 … 17). The copy may read deltas it writes itself; slot 0 is the
    // end code, and a slot no delta has reached yet is refused by the reader.
    uint32_t Matching(uint32_t slot, size_t i) const
    {
        if (slot == 0) return 0;
        uint32_t run = 0;
        while (run < kLongestCopy && i + run < samples_.size()) {
            const uint32_t from = (slot + run) % kHistory;
            if (stored_ + run < (from == 0 ? kHistory : from)) break;
            const uint32_t ahead = (from + kHistory - write_) % kHistory;  // written by this copy when < run
            const uint16_t d = ahead < run ? Delta(i + ahead) : history_[from];
            if (d != Delta(i + run)) break;
            ++run;
        }
        return run;
    }

    const std::vector<uint16_t>& samples_;
    std::vector<uint16_t> history_;
    uint32_t write_ = 1;
    uint64_t stored_ = 0;
};

// The packed body: its size, the first sample, then the codes two a word,
// high half first.
std::vector<uint32_t> PackedBody(const std::vector<uint16_t>& samples)
{
    std::vector<uint16_t> codes = Packer(samples).Codes();
    if (codes.size() % 2) codes.push_back(0);
    std::vector<uint32_t> words{0, samples[0]};
    for (size_t c = 0; c < codes.size(); c += 2) words.push_back(uint32_t(codes[c]) << 16 | codes[c + 1]);
    words[0] = uint32_t(words.size() * 4);
    return words;
}

std::vector<uint8_t> WipeFile(uint32_t linesAField, uint32_t standardMode, const char* name)
{
    const std::vector<uint16_t> samples = IrisWipe(linesAField);
    const std::vector<uint8_t> preview = Preview(samples, linesAField);
    const std::vector<uint32_t> body = PackedBody(samples);
    // The header, field by field at its offsets; the rest stays 0.
    std::vector<uint8_t> file(kHeaderBytes + preview.size() + body.size() * 4, 0);
    auto u32 = [&](size_t at, uint32_t v) { std::memcpy(file.data() + at, &v, 4); };
    auto u16 = [&](size_t at, uint16_t v) { std::memcpy(file.data() + at, &v, 2); };
    std::memcpy(file.data(), "DWFX", 4);
    std::strncpy(reinterpret_cast<char*>(file.data() + 8), name, 31);
    u32(40, 16);  // bits a sample
    u32(44, kWidth);
    u32(48, linesAField);
    u32(52, 1);
    u32(56, standardMode);  // field order
    u32(60, 1);             // field after field
    u32(64, uint32_t(body.size() * 4));
    u32(68, 3 | kFlagPreview | kFlagPacked);
    u16(76, kPreviewWidth);
    u16(78, 1);
    u16(80, kPreviewBits);
    u16(82, kPreviewHeight);
    std::memcpy(file.data() + kHeaderBytes, preview.data(), preview.size());
    std::memcpy(file.data() + kHeaderBytes + preview.size(), body.data(), body.size() * 4);
    return file;
}

bool WriteBytes(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return bool(out);
}

std::string ByteArray(const char* name, const std::vector<uint8_t>& bytes)
{
    std::string text = std::string("const uint8_t ") + name + "[] = {";
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i % 24 == 0) text += "\n   ";
        char value[8];
        std::snprintf(value, sizeof value, " %u,", bytes[i]);
        text += value;
    }
    return text + "\n};\n";
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: wipe_pack <source.cpp> [<folder>]\n");
        return 2;
    }
    const std::vector<uint8_t> wipe525 = WipeFile(243, 1, "Iris");
    const std::vector<uint8_t> wipe625 = WipeFile(288, 2, "Iris");
    std::string source =
        "// Written by wipe_pack at build time: the applet's built-in wipes.\n"
        "#include \"cpl/hardware_test/wipe_upload.h\"\n\n"
        "#include <cstdint>\n\n"
        "#include \"platform/user/user.h\"\n\n"
        "namespace {\n\n";
    source += ByteArray("kWipe525Bytes", wipe525) + "\n" + ByteArray("kWipe625Bytes", wipe625);
    source +=
        "\n}  // namespace\n\n"
        "void wipeupload::RegisterBuiltInWipes(HINSTANCE module)\n{\n"
        "    RegisterDataResource(module, kWipe525, RT_RCDATA, kWipe525Bytes, sizeof kWipe525Bytes);\n"
        "    RegisterDataResource(module, kWipe625, RT_RCDATA, kWipe625Bytes, sizeof kWipe625Bytes);\n"
        "}\n";
    if (!WriteBytes(argv[1], source)) {
        std::fprintf(stderr, "wipe_pack: cannot write %s\n", argv[1]);
        return 1;
    }
    if (argc == 3)
        for (const auto& [id, bytes] : {std::pair{162, &wipe525}, std::pair{165, &wipe625}}) {
            const std::string path = std::string(argv[2]) + "/wipe" + std::to_string(id) + ".dwfx";
            if (!WriteBytes(path, std::string(bytes->begin(), bytes->end()))) {
                std::fprintf(stderr, "wipe_pack: cannot write %s\n", path.c_str());
                return 1;
            }
        }
    return 0;
}

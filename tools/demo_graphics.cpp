#include "tools/demo_graphics.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "include/zarply.h"
#include "sim/board.h"
#include "sim/effects.h"
#include "tools/demo_picture.h"
#include "tools/demo_verdict.h"
#include "tools/zardll_bind.h"

namespace fs = std::filesystem;

namespace {

#define GFX_CALLS(X)                                                                                               \
    X(DcOpenEx) X(DcClose) X(DcGetVersionInfoEx) X(GfxLoadImage) X(GfxIsValidFormat) X(GfxGetFileInfo)              \
    X(GfxCreateStillItem) X(GfxCreateCrawlItem) X(GfxCreateStream) X(GfxStreamInsertItem) X(PlyCueStreams)          \
    X(PlyPlayStreams) X(DereferenceObject) X(MixSetDownStreamKey)
struct GfxCalls {
    ZARDLL_CALLS(GFX_CALLS)
};

constexpr uint32_t kWidth = 720;
constexpr uint32_t kPattern = 2;  // colour bars over two bands

uint32_t Address(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

// A card: a colour ramp left to right, darker towards the bottom, with a
// white frame; 24 bits, rows bottom-up as a bitmap keeps them.
std::vector<uint8_t> CardBitmap(uint32_t lines, std::vector<uint8_t>* rgb)
{
    const uint32_t stride = kWidth * 3;
    std::vector<uint8_t> b(54 + size_t(stride) * lines);
    b[0] = 'B';
    b[1] = 'M';
    Put32(b, 2, uint32_t(b.size()));
    Put32(b, 10, 54);
    Put32(b, 14, 40);
    Put32(b, 18, kWidth);
    Put32(b, 22, lines);
    b[26] = 1;
    b[28] = 24;
    Put32(b, 34, stride * lines);
    rgb->assign(size_t(kWidth) * lines * 3, 0);
    for (uint32_t y = 0; y < lines; ++y)
        for (uint32_t x = 0; x < kWidth; ++x) {
            const bool frame = x < 16 || x >= kWidth - 16 || y < 16 || y >= lines - 16;
            const uint32_t shade = 255 - 160 * y / lines;
            const uint8_t r = frame ? 255 : uint8_t(shade * x / kWidth);
            const uint8_t g = frame ? 255 : uint8_t(shade * (kWidth - x) / kWidth);
            const uint8_t bl = frame ? 255 : uint8_t(shade / 2);
            uint8_t* at = &b[54 + size_t(lines - 1 - y) * stride + x * 3];
            at[0] = bl;
            at[1] = g;
            at[2] = r;
            uint8_t* out = &(*rgb)[(size_t(y) * kWidth + x) * 3];
            out[0] = r;
            out[1] = g;
            out[2] = bl;
        }
    return b;
}

// Where display line 'line', pixel x, of a frame lies in a store buffer:
// the fields 1,024 rows apart, the first holding a 525-line frame's odd
// lines and a 625-line frame's even ones.
uint32_t StoreAddress(sim::Board& board, uint32_t x, uint32_t line)
{
    const uint32_t firstFieldLines = board.Effects().Geometry().standard == 625 ? 0 : 1;
    const uint32_t base = (line & 1) == firstFieldLines ? 0 : 1024u * 256;
    return base + (line / 2) * kWidth + x;
}

// Display line 'line' of store A's first buffer, pixel x.
uint32_t StoreA(sim::Board& board, uint32_t x, uint32_t line)
{
    return board.Effects().StorePixel(0, 0, StoreAddress(board, x, line));
}

uint8_t Clamp(double v) { return uint8_t(std::clamp(v + 0.5, 0.0, 255.0)); }

// BT.601: studio-range Y, Cb, Cr into full-range R, G, B.
void ToRgb(int y, int cb, int cr, uint8_t* out)
{
    const double l = (y - 16) * 1.164383;
    out[0] = Clamp(l + 1.596027 * (cr - 128));
    out[1] = Clamp(l - 0.812967 * (cr - 128) - 0.391762 * (cb - 128));
    out[2] = Clamp(l + 2.017231 * (cb - 128));
}

// A buffer of store A as a picture (the store keeps Cb, Y, Cr).
std::vector<uint8_t> BufferPicture(sim::Board& board, int buffer, uint32_t lines)
{
    std::vector<uint8_t> rgb(size_t(kWidth) * lines * 3);
    for (uint32_t y = 0; y < lines; ++y)
        for (uint32_t x = 0; x < kWidth; ++x) {
            const uint32_t p = board.Effects().StorePixel(0, buffer, StoreAddress(board, x, y));
            ToRgb(int(p >> 8 & 0xFF), int(p & 0xFF), int(p >> 16 & 0xFF), &rgb[(size_t(y) * kWidth + x) * 3]);
        }
    return rgb;
}

// The largest difference of any colour byte of two pictures of one size
// (256 when their sizes differ): a picture upside down or with its lines
// out of order differs by far more than the colour conversions' rounding.
int LargestDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    if (a.size() != b.size()) return 256;
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}
constexpr int kRounding = 3;  // RGB to Y, Cb, Cr and back

void WritePicture(const DemoGraphicsContext& context, const char* file, uint32_t lines, const std::vector<uint8_t>& rgb,
                  const char* what)
{
    const fs::path output = fs::path(context.machineFolder) / "output";
    std::error_code ec;
    fs::create_directories(output, ec);
    std::string why;
    const fs::path path = output / file;
    if (WriteRgbPng(path, int(kWidth), int(lines), rgb.data(), &why))
        std::printf("  %s: %s\n", what, verdict::Shown(path).c_str());
    else
        std::printf("  %s could not be written: %s\n", what, why.c_str());
}

void CaptureProgramme(const DemoGraphicsContext& context, const char* file, const char* what)
{
    const fs::path output = fs::path(context.machineFolder) / "output";
    std::error_code ec;
    fs::create_directories(output, ec);
    std::string why;
    if (WriteOutputPng(output / file, context.hardware->Effects().Programme(), 0, &why))
        std::printf("  %s: %s\n", what, verdict::Shown(output / file).c_str());
    else
        std::printf("  %s could not be written: %s\n", what, why.c_str());
}

// The crawl's picture: blocks 100 pixels wide, each its own colour (three
// hues, each block darker than the one before), so that any 720 columns
// of it show where in it they lie.
constexpr uint32_t kCrawlWidth = 2000, kCrawlHeight = 48, kBlock = 100;
uint32_t CrawlColour(uint32_t x)
{
    static const uint8_t hues[3][3] = {{224, 64, 32}, {32, 192, 64}, {48, 64, 224}};
    const uint32_t block = x / kBlock;
    const double shade = 1.0 - 0.03 * block;
    const uint8_t* h = hues[block % 3];
    return uint32_t(h[0] * shade) << 16 | uint32_t(h[1] * shade) << 8 | uint32_t(h[2] * shade);
}

// A picture file as ImageMagick reads it (not through the code that wrote
// it): 720 x 'lines' RGB bytes. False with the reason in 'why'.
bool ReadPicture(const fs::path& path, uint32_t lines, std::vector<uint8_t>* rgb, std::string* why)
{
    const std::string command = "convert '" + path.string() + "' -depth 8 rgb:- 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        *why = "ImageMagick's convert cannot be started";
        return false;
    }
    rgb->assign(size_t(kWidth) * lines * 3, 0);
    const size_t got = std::fread(rgb->data(), 1, rgb->size(), p);
    const int status = pclose(p);
    if (got != rgb->size() || status != 0) {
        *why = "ImageMagick did not read " + path.filename().string() + " as a 720 x " + std::to_string(lines) + " picture";
        return false;
    }
    return true;
}

// Where each field of a frame shows the crawl: the crawl's column at the
// picture's left edge, for the frame's even and its odd lines.
struct CrawlSeen {
    int column[2] = {-1, -1};
};

// Judges a frame (720 x 'lines' RGB) of the programme with the crawl keyed
// on at frame line 'top': each field's lines of the crawl must show its
// blocks, all from one column found on the field's first crawl line (the
// colours judged inside the blocks, away from the edges the 4:2:2 chroma
// softens), across the whole width; the line above it must not. An empty
// text, and the columns in 'seen', or what is wrong.
std::string JudgeCrawl(const std::vector<uint8_t>& rgb, uint32_t lines, uint32_t top, CrawlSeen* seen)
{
    constexpr int kTolerance = 24;
    constexpr uint32_t kMargin = 8;  // columns either side of a block's edge left out
    if (rgb.size() != size_t(kWidth) * lines * 3) return "the frame is not 720 x " + std::to_string(lines);
    // The mean difference of a frame line from the crawl at 'column', over
    // the blocks' insides; -1 when none of it is.
    auto difference = [&](uint32_t y, uint32_t column, int* worst, uint32_t* worstX) {
        double sum = 0;
        int n = 0;
        if (worst) *worst = 0;
        for (uint32_t x = 0; x < kWidth; ++x) {
            const uint32_t inBlock = (column + x) % kBlock;
            if (inBlock < kMargin || inBlock >= kBlock - kMargin) continue;
            const uint32_t want = CrawlColour(column + x);
            const uint8_t* got = &rgb[(size_t(y) * kWidth + x) * 3];
            int d = 0;
            for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(int(got[c]) - int(want >> (16 - 8 * c) & 0xFF)));
            sum += d;
            ++n;
            if (worst && d > *worst) *worst = d, *worstX = x;
        }
        return n ? sum / n : -1.0;
    };
    for (uint32_t parity = 0; parity < 2; ++parity) {
        const uint32_t first = top + ((top & 1) == parity ? 0 : 1);
        double best = 1e9;
        for (uint32_t c = 0; c + kWidth <= kCrawlWidth; ++c) {
            const double d = difference(first, c, nullptr, nullptr);
            if (d >= 0 && d < best) best = d, seen->column[parity] = int(c);
        }
        if (best > kTolerance)
            return "frame line " + std::to_string(first) + " shows the crawl at no column";
        const uint32_t column = uint32_t(seen->column[parity]);
        for (uint32_t y = first; y < top + kCrawlHeight; y += 2) {
            int worst = 0;
            uint32_t x = 0;
            difference(y, column, &worst, &x);
            if (worst > kTolerance)
                return "frame line " + std::to_string(y) + " x " + std::to_string(x) + " is not the crawl's colour (off by " +
                       std::to_string(worst) + "; the crawl at column " + std::to_string(column) + ")";
        }
        const uint32_t above = first - 2;
        if (difference(above, column, nullptr, nullptr) <= kTolerance)
            return "frame line " + std::to_string(above) + ", above the crawl, shows it too";
    }
    const int apart = std::abs(seen->column[1] - seen->column[0]);
    if (apart != 0 && apart != 8)
        return "the two fields show the crawl " + std::to_string(apart) + " columns apart, not one field's motion";
    return "";
}

// The crawl's motion between two frames 'fields' apart: on by 8 pixels a
// field (a field either way, as the two frames' newest fields fall).
std::string JudgeMotion(const CrawlSeen& first, const CrawlSeen& later, uint64_t fields)
{
    const int from = std::max(first.column[0], first.column[1]), to = std::max(later.column[0], later.column[1]);
    const int moved = to - from;
    if (moved % 8 != 0 || moved < 8 * (int(fields) - 1) || moved > 8 * (int(fields) + 1) || moved <= 0)
        return "the crawl went from column " + std::to_string(from) + " to " + std::to_string(to) + " in " +
               std::to_string(fields) + " fields";
    return "";
}

// A still item and then a crawl item played from a graphics stream on
// graphics channel 0 through the transport, a short play each.
void PlayGraphicsItems(const DemoGraphicsContext& context, GfxCalls& zar, ZAR_BOARD board, uint32_t lines,
                       const std::vector<uint8_t>& card)
{
    constexpr uint32_t kNone = 0xFFFFFFFF;
    std::vector<uint32_t> handles;
    // 'whilePlaying' runs once 'at' fields of the play have gone by.
    auto play = [&](uint32_t stream, uint32_t fields, uint32_t at, const std::function<void()>& whilePlaying) {
        ZAR_CUE_STREAMS cue{};
        cue.Out = int32_t(fields);
        cue.Mode = ZAR_CUE_MODE_NORMAL;
        cue.ClipStream[0] = cue.ClipStream[1] = kNone;
        for (uint32_t& s : cue.AudioStream) s = kNone;
        cue.GraphicsStream[0] = stream;
        cue.GraphicsStream[1] = kNone;
        if (zar.PlyCueStreams(board, &cue) != ZAR_OK) return false;
        ZAR_PLAY_STREAMS run{ZAR_PLAY_MODE_START, {}};
        if (zar.PlyPlayStreams(board, &run) != ZAR_OK) return false;
        at = std::min(at, fields);
        Sleep(DWORD(at * 17 + 200));
        if (whilePlaying) whilePlaying();
        Sleep(DWORD((fields - at) * 17));
        run.Mode = ZAR_PLAY_MODE_STOP;
        zar.PlyPlayStreams(board, &run);
        return true;
    };

    // The card as a still of 30 fields.
    char cardName[] = "C:\\gfx\\card.bmp";
    uint32_t still[6] = {0, Address(cardName), 0, 0, 0, 30};
    uint32_t stillItem = kNone, stillStream = kNone;
    const bool stillMade = zar.GfxCreateStillItem(board, &stillItem, Address(still)) == ZAR_OK &&
                           zar.GfxCreateStream(board, &stillStream) == ZAR_OK;
    handles.push_back(stillItem);
    handles.push_back(stillStream);
    ZAR_STREAM_ITEM entry{stillStream, stillItem, 0};
    // While it plays, store A keyed in full over the programme: the
    // programme shows the card, each field its own lines.
    std::vector<uint8_t> onAir;
    const int32_t fullKey[9] = {1, 2, 0, 0, 4, 0, 0, 0, 0}, noKey[9] = {};  // source 4: store A
    zar.MixSetDownStreamKey(board, const_cast<int32_t*>(fullKey));
    const bool stillPlayed = stillMade && zar.GfxStreamInsertItem(board, &entry) == ZAR_OK &&
                             play(stillStream, 30, 30, [&] {
                                 const sim::VideoOutput& programme = context.hardware->Effects().Programme();
                                 onAir.assign(size_t(kWidth) * lines * 3, 0);
                                 const uint32_t firstFieldLines = lines == 576 ? 0 : 1;
                                 for (uint32_t y = 0; y < lines; ++y) {
                                     const sim::VideoField& f = programme.Field(0, (y & 1) == firstFieldLines ? 1 : 0);
                                     const size_t l = y / 2;
                                     for (uint32_t x = 0; x < kWidth; ++x)
                                         ToRgb(f.Y()[l * kWidth + x], f.Cb()[l * (kWidth / 2) + x / 2],
                                               f.Cr()[l * (kWidth / 2) + x / 2], &onAir[(size_t(y) * kWidth + x) * 3]);
                                 }
                                 CaptureProgramme(context, "graphics_still_programme.png",
                                                  "the programme while the still played");
                             });
    zar.MixSetDownStreamKey(board, const_cast<int32_t*>(noKey));
    int inStore = 256;
    for (int buffer = 0; buffer < 2; ++buffer) {
        const std::vector<uint8_t> picture = BufferPicture(*context.hardware, buffer, lines);
        const int difference = LargestDifference(picture, card);
        if (difference >= inStore) continue;
        inStore = difference;
        if (difference <= kRounding)
            WritePicture(context, "graphics_still_item.png", lines, picture, "the still item's frame store");
    }
    verdict::Check(stillPlayed && inStore <= kRounding,
                   "a still item plays from a graphics stream: its bitmap is in a frame store, upright, its lines in "
                   "order, its colours within " + std::to_string(kRounding),
                   stillPlayed ? "colours off by up to " + std::to_string(inStore) : "the still item did not play");
    // The programme's chroma is shared by each pixel pair: judged on the
    // card's left pixel of each pair, whose chroma it is.
    int programmeDifference = 256;
    if (onAir.size() == card.size()) {
        programmeDifference = 0;
        for (size_t i = 0; i < card.size(); i += 6)
            for (size_t c = 0; c < 3; ++c)
                programmeDifference = std::max(programmeDifference, std::abs(int(onAir[i + c]) - int(card[i + c])));
    }
    verdict::Check(stillPlayed && programmeDifference <= kRounding,
                   "the still on the programme output: upright, each field its own lines, the card's colours within " +
                       std::to_string(kRounding),
                   "colours off by up to " + std::to_string(programmeDifference));

    // A crawl: a 2,000 x 48 strip of coloured blocks moving left at 8 pixels a field.
    const fs::path folder = fs::path(context.machineFolder) / "drives/C/gfx";
    const uint32_t width = kCrawlWidth, height = kCrawlHeight;
    std::vector<uint8_t> b(54 + size_t(width) * height * 4);
    b[0] = 'B';
    b[1] = 'M';
    Put32(b, 2, uint32_t(b.size()));
    Put32(b, 10, 54);
    Put32(b, 14, 40);
    Put32(b, 18, width);
    Put32(b, 22, height);
    b[26] = 1;
    b[28] = 32;
    Put32(b, 34, width * height * 4);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) Put32(b, 54 + (size_t(y) * width + x) * 4, 0xFF000000u | CrawlColour(x));
    std::ofstream(folder / "crawl.bmp", std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    char crawlName[] = "C:\\gfx\\crawl.bmp";
    uint32_t key[7] = {};
    uint32_t length = 0;
    alignas(8) uint8_t record[52] = {};
    const double speed = 8.0;
    const uint32_t words[][2] = {{0, Address(crawlName)}, {4, 4}, {8, 1}, {20, uint32_t(-1)}, {40, Address(&length)},
                                 {44, 255}, {48, Address(key)}};
    for (const auto& w : words) std::memcpy(record + w[0], &w[1], 4);
    std::memcpy(record + 12, &speed, 8);
    uint32_t crawlItem = kNone, dveItem = kNone, crawlStream = kNone;
    const int32_t made = zar.GfxCreateCrawlItem(board, &crawlItem, &dveItem, record);
    handles.push_back(crawlItem);
    handles.push_back(dveItem);
    bool crawlPlayed = false;
    uint32_t top = 0;
    std::memcpy(&top, record + 20, 4);
    // Store A keyed in full over the programme while the crawl plays; the
    // picture is taken half-way through its motion, and the programme's
    // frame again ten fields on.
    const fs::path crawlPicture = fs::path(context.machineFolder) / "output" / "graphics_crawl_programme.png";
    std::string seen = "no picture taken", moved = "no later frame taken";
    if (made == ZAR_OK && zar.GfxCreateStream(board, &crawlStream) == ZAR_OK) {
        handles.push_back(crawlStream);
        entry = {crawlStream, crawlItem, 0};
        zar.MixSetDownStreamKey(board, const_cast<int32_t*>(fullKey));
        crawlPlayed = zar.GfxStreamInsertItem(board, &entry) == ZAR_OK &&
                      play(crawlStream, length, length / 2, [&] {
                          CaptureProgramme(context, "graphics_crawl_programme.png",
                                           "the programme while the crawl plays");
                          const uint64_t taken = context.hardware->Clock().FieldCount();
                          Sleep(10 * 17);
                          // The programme is drawn as it is read: read through
                          // Programme() again, not a reference kept from before.
                          const std::vector<uint8_t> laterFrame = context.hardware->Effects().Programme().FrameRgb(0);
                          const uint64_t fields = context.hardware->Clock().FieldCount() - taken;
                          std::vector<uint8_t> picture;
                          CrawlSeen first, later;
                          if (!ReadPicture(crawlPicture, lines, &picture, &seen)) return;
                          seen = JudgeCrawl(picture, lines, top, &first);
                          moved = JudgeCrawl(laterFrame, lines, top, &later);
                          if (seen.empty() && moved.empty()) moved = JudgeMotion(first, later, fields);
                      });
        zar.MixSetDownStreamKey(board, const_cast<int32_t*>(noKey));
    }
    std::printf("  crawl item: %u fields, at line %u, with its DVE item %s\n", unsigned(length), unsigned(top),
                dveItem != kNone ? "made" : "missing");
    verdict::Check(made == ZAR_OK && crawlPlayed && top == lines - height,
                   "a crawl item with its DVE item plays from a graphics stream at the bottom of the picture",
                   "result " + std::to_string(made));
    verdict::Check(crawlPlayed && seen.empty(),
                   "the crawl on the programme while it plays, as the picture shows it: at its line, every line of "
                   "both fields its blocks' colours, whole across the picture, nothing of it above its line",
                   seen);
    verdict::Check(crawlPlayed && seen.empty() && moved.empty(),
                   "some ten fields on, the crawl has moved left by 8 pixels a field", moved);
    for (uint32_t h : handles)
        if (h != kNone) zar.DereferenceObject(h);
}

}  // namespace

void ShowGraphics(const DemoGraphicsContext& context)
{
    GfxCalls zar;
    std::string missing;
    if (!context.hardware || !zar.Load("ZarDll.dll", &missing)) {
        std::printf("  ZarDll or its graphics calls are not there (%s)\n", missing.c_str());
        zar.Unload();
        return;
    }
    ZAR_BOARD board = nullptr;
    if (zar.DcOpenEx(uint32_t(context.board), &board) != ZAR_OK) {
        std::printf("  board %lu did not open through ZarDll\n", context.board);
        zar.Unload();
        return;
    }
    ZAR_VERSION_INFO_EX info{};
    zar.DcGetVersionInfoEx(board, &info);
    const uint32_t lines = info.Standard == 625 ? 576 : 486;

    // The card as a bitmap on the machine's drive C.
    const fs::path folder = fs::path(context.machineFolder) / "drives/C/gfx";
    std::error_code made;  // a card that cannot be written is not found by the load below, which says so
    fs::create_directories(folder, made);
    std::vector<uint8_t> card;
    const std::vector<uint8_t> bitmap = CardBitmap(lines, &card);
    std::ofstream(folder / "card.bmp", std::ios::binary)
        .write(reinterpret_cast<const char*>(bitmap.data()), std::streamsize(bitmap.size()));
    char name[] = "C:\\gfx\\card.bmp";
    uint32_t use = 0;
    const int32_t fits = zar.GfxIsValidFormat(board, name, &use);
    // The file's 40-byte bitmap information header.
    struct {
        uint32_t size;
        int32_t width, height;
        uint16_t planes, bits;
        uint32_t rest[6];
    } header{};
    const int32_t described = zar.GfxGetFileInfo(board, name, &header);
    std::printf("  card.bmp: %d x %d, %u bits, use %u, fits this board: %s\n", int(header.width),
                int(header.height), unsigned(header.bits), unsigned(use), fits ? "yes" : "no");
    verdict::Check(fits == 1 && use == 1 && described == ZAR_OK && header.bits == 24,
                   "a full-frame 24-bit bitmap is a still that fits the board",
                   "fits " + std::to_string(fits) + ", use " + std::to_string(use));

    // Into store A's first buffer (selection 2) on graphics channel 0.
    ZAR_GFX_LOAD_IMAGE load{};
    load.Words[0] = 0;
    load.Words[1] = 2;
    load.Words[3] = Address(name);
    const int32_t loaded = zar.GfxLoadImage(board, &load);
    const std::vector<uint8_t> fromStore = BufferPicture(*context.hardware, 0, lines);
    const int difference = LargestDifference(fromStore, card);
    verdict::Check(loaded == ZAR_OK && difference <= kRounding,
                   "the bitmap lands in store A upright, its lines in order, its colours within " +
                       std::to_string(kRounding),
                   "result " + std::to_string(loaded) + ", colours off by up to " + std::to_string(difference));
    WritePicture(context, "graphics_bitmap.png", lines, fromStore, "store A after the bitmap");

    // A built-in pattern, opaque.
    ZAR_GFX_LOAD_IMAGE pattern{};
    pattern.Words[0] = 2;
    pattern.Words[1] = 2;
    pattern.Words[11] = kPattern;
    const int32_t patterned = zar.GfxLoadImage(board, &pattern);
    const uint32_t alpha = StoreA(*context.hardware, 360, lines / 2) >> 24;
    verdict::Check(patterned == ZAR_OK && alpha == 255, "test pattern 2 lands in store A, opaque",
                   "result " + std::to_string(patterned) + ", alpha " + std::to_string(alpha));
    WritePicture(context, "graphics_pattern.png", lines, BufferPicture(*context.hardware, 0, lines),
                 "store A after pattern 2");

    PlayGraphicsItems(context, zar, board, lines, card);

    zar.DcClose(board);
    zar.Unload();
}

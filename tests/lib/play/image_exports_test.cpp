// ZarPlyExport's and ZarPlyImport's bodies over clip items in memory: the
// format and handle checks, a key merged into the fill image (alpha bytes
// for formats 0 and 17, a second image at lines x 1,440 for format 16), a
// clip stream resolved to the item at a frame, import of fill and key, and
// compressed fields out and in as they stand.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <vector>

#include "lib/api/zar_export_frame.h"
#include "lib/core/zar_app.h"
#include "lib/core/zar_pixel_converters.h"
#include "lib/play/zar_clip_item.h"
#include "lib/play/zar_clip_stream.h"
#include "lib/effects/zar_dve_effect_item.h"
#include "lib/play/zar_image_exports.h"
#include "tests/lib/play/memory_clip_file.h"
#include "tests/platform/win32/w32_machine.h"

namespace {

constexpr uint32_t kLines = 486;  // a 525-line frame

struct Releaser {
    void operator()(CHandleObject* object) const { object->Release(); }
};
template <class T>
using Held = std::unique_ptr<T, Releaser>;

// A one-frame uncompressed clip item on the fill or the key channel.
Held<CClipItem> Clip(bool key)
{
    auto* file = new MemoryClipFile(std::vector<uint16_t>(2, 684));
    file->m_uncompressed = 1;
    file->m_writable = true;
    Held<CClipItem> item(new CClipItem);
    ZAR_CLIP_ITEM_PARAMS params{};
    params.Speed = 1.0;
    EXPECT_EQ(item->OpenFile(file, params, GENERIC_READ | GENERIC_WRITE, key), 0);
    return item;
}

std::vector<uint8_t> BgraFrame()
{
    std::vector<uint8_t> f(720 * 4 * kLines);
    for (uint32_t y = 0; y < kLines; ++y)
        for (uint32_t x = 0; x < 720; ++x) {
            uint8_t* p = f.data() + (y * 720 + x) * 4;
            p[0] = uint8_t(x);
            p[1] = uint8_t(y);
            p[2] = uint8_t(x + y);
            p[3] = uint8_t(x * 3 + y);
        }
    return f;
}

ZAR_PLY_IMPORT ImportRequest(uint32_t fill, uint32_t key, const void* image, uint32_t format)
{
    ZAR_PLY_IMPORT r{};
    r.Words[0] = fill;
    r.Words[1] = key;
    r.Words[4] = uint32_t(uintptr_t(image));
    r.Words[5] = format;
    return r;
}

ZAR_PLY_EXPORT ExportRequest(uint32_t fill, uint32_t key, uint32_t format, void* destination)
{
    return ZAR_PLY_EXPORT{{fill, key, 0, 0, format, uint32_t(uintptr_t(destination))}};
}

}  // namespace

TEST(ImageExports, ExportRefusesBadFormatsHandlesAndDestinations)
{
    Held<CClipItem> fill = Clip(false);
    Held<CClipStream> empty(new CClipStream(nullptr));
    Held<CPlayStream> notClips(new CPlayStream(nullptr));
    Held<CDveEffectItem> effect(new CDveEffectItem);
    std::vector<uint8_t> image(720 * 4 * kLines * 2);
    struct Case {
        const char* what;
        uint32_t fill, format;
        void* destination;
        int32_t result;
    } cases[] = {
        {"format 5", fill->Handle(), 5, image.data(), ZAR_E_BAD_ARGUMENT},
        {"format 18", fill->Handle(), 18, image.data(), ZAR_E_BAD_ARGUMENT},
        {"a fill handle of neither a clip item nor a clip stream", notClips->Handle(), 0, image.data(),
         ZAR_E_BAD_ARGUMENT},
        {"an effect item", effect->Handle(), 0, image.data(), ZAR_E_BAD_ARGUMENT},
        {"a clip stream with no item at the frame", empty->Handle(), 0, image.data(), ZAR_E_BAD_ARGUMENT},
        {"no fill", 0, 0, image.data(), ZAR_E_BAD_ARGUMENT},
        {"no destination", fill->Handle(), 0, nullptr, ZAR_E_BAD_ARGUMENT},
        {"a clip item", fill->Handle(), 0, image.data(), ZAR_OK},
    };
    for (const Case& c : cases) {
        ZAR_PLY_EXPORT r = ExportRequest(c.fill, 0, c.format, c.destination);
        EXPECT_EQ(PlyExport(nullptr, &r), c.result) << c.what;
    }
    // Format 1 has no alpha: a key handle, even a stale one, is not looked at.
    ZAR_PLY_EXPORT r = ExportRequest(fill->Handle(), 0x7777, 1, image.data());
    EXPECT_EQ(PlyExport(nullptr, &r), ZAR_OK);
    r = ExportRequest(fill->Handle(), 0x7777, 0, image.data());
    EXPECT_EQ(PlyExport(nullptr, &r), ZAR_E_BAD_ARGUMENT);
}

TEST(ImageExports, AFrameAndItsAlphaImportIntoFillAndKeyAndMergeOnExport)
{
    Held<CClipItem> fill = Clip(false), key = Clip(true);
    const std::vector<uint8_t> frame = BgraFrame();
    ZAR_PLY_IMPORT in = ImportRequest(fill->Handle(), key->Handle(), frame.data(), 0);
    ASSERT_EQ(PlyImport(nullptr, &in), ZAR_OK);

    // Formats 0 and 17: the fill's colour, the alpha as imported.
    std::vector<uint8_t> out(frame.size()), fillOnly(frame.size());
    for (uint32_t format : {0u, 17u}) {
        ZAR_PLY_EXPORT r = ExportRequest(fill->Handle(), key->Handle(), format, out.data());
        ASSERT_EQ(PlyExport(nullptr, &r), ZAR_OK);
        r = ExportRequest(fill->Handle(), 0, format, fillOnly.data());
        ASSERT_EQ(PlyExport(nullptr, &r), ZAR_OK);
        for (size_t i = 0; i < out.size(); i += 4) {
            for (size_t c = 0; c < 3; ++c)
                ASSERT_EQ(out[i + c], fillOnly[i + c]) << "format " << format << ", pixel " << i / 4;
            ASSERT_EQ(out[i + 3], frame[i + 3]) << "format " << format << ", pixel " << i / 4;
        }
    }
    // Format 16: the key image at lines x 1,440, and not a byte further.
    std::vector<uint8_t> yuv(1440 * kLines * 2 + 64, 0xEE);
    ZAR_PLY_EXPORT r = ExportRequest(fill->Handle(), key->Handle(), 16, yuv.data());
    ASSERT_EQ(PlyExport(nullptr, &r), ZAR_OK);
    for (uint32_t x = 0; x < 720; ++x) {
        ASSERT_EQ(yuv[1440 * kLines + 2 * x], 128) << x;
        ASSERT_EQ(yuv[1440 * kLines + 2 * x + 1], frame[4 * x + 3]) << x;
    }
    for (size_t i = 1440 * kLines * 2; i < yuv.size(); ++i) ASSERT_EQ(yuv[i], 0xEE) << "past the key image";
}

// A 32-bit image's alpha goes into a key channel and comes back out of the
// 32-bit export as it was, at every level a host image may hold.
TEST(ImageExports, ThirtyTwoBitAlphaRoundTripsThroughAKeyChannel)
{
    const uint8_t alphas[] = {0, 1, 15, 16, 17, 34, 64, 126, 127, 128, 129, 200, 230, 234, 235, 236, 254, 255};
    std::vector<uint8_t> frame(720 * 4 * kLines);
    for (size_t p = 0; p < frame.size() / 4; ++p) {
        frame[4 * p + 2] = 200;  // a red fill under every alpha
        frame[4 * p + 3] = alphas[p % std::size(alphas)];
    }
    Held<CClipItem> fill = Clip(false), key = Clip(true);
    ZAR_PLY_IMPORT in = ImportRequest(fill->Handle(), key->Handle(), frame.data(), 0);
    ASSERT_EQ(PlyImport(nullptr, &in), ZAR_OK);
    std::vector<uint8_t> merged(frame.size()), keyAlone(frame.size());
    ZAR_PLY_EXPORT r = ExportRequest(fill->Handle(), key->Handle(), 0, merged.data());
    ASSERT_EQ(PlyExport(nullptr, &r), ZAR_OK);
    r = ExportRequest(key->Handle(), 0, 0, keyAlone.data());
    ASSERT_EQ(PlyExport(nullptr, &r), ZAR_OK);
    for (size_t p = 0; p < frame.size() / 4; ++p) {
        const int alpha = frame[4 * p + 3];
        ASSERT_NEAR(merged[4 * p + 3], alpha, 1) << "alpha " << alpha << " merged into the fill, pixel " << p;
        // The key channel alone: its grey is the alpha too.
        for (int i = 0; i < 4; ++i) ASSERT_NEAR(keyAlone[4 * p + i], alpha, 1) << "alpha " << alpha << ", pixel " << p;
    }
}

// A fill channel named as an export's key is a picture: its studio-range
// luma becomes the alpha, black transparent and white opaque.
TEST(ImageExports, APictureTakenAsTheKeyGivesItsLumaStretchedFromStudioRange)
{
    const uint8_t greys[] = {0, 20, 64, 128, 200, 255};
    std::vector<uint8_t> frame(720 * 4 * kLines);
    for (size_t p = 0; p < frame.size() / 4; ++p) {
        const uint8_t g = greys[(p % 720) / 120];  // six bands across
        frame[4 * p] = frame[4 * p + 1] = frame[4 * p + 2] = g;
        frame[4 * p + 3] = 255;
    }
    Held<CClipItem> fill = Clip(false), picture = Clip(false);
    ZAR_PLY_IMPORT in = ImportRequest(fill->Handle(), 0, frame.data(), 0);
    ASSERT_EQ(PlyImport(nullptr, &in), ZAR_OK);
    in = ImportRequest(picture->Handle(), 0, frame.data(), 0);
    ASSERT_EQ(PlyImport(nullptr, &in), ZAR_OK);
    std::vector<uint8_t> out(frame.size());
    ZAR_PLY_EXPORT r = ExportRequest(fill->Handle(), picture->Handle(), 0, out.data());
    ASSERT_EQ(PlyExport(nullptr, &r), ZAR_OK);
    for (uint32_t band = 0; band < std::size(greys); ++band)
        for (uint32_t line : {0u, 1u, kLines - 1}) {
            const size_t p = size_t(line) * 720 + band * 120 + 60;
            // A full-range grey goes to studio luma and back: the grey again.
            EXPECT_NEAR(out[4 * p + 3], greys[band], 1) << "grey " << int(greys[band]) << ", line " << line;
        }
}

TEST(ImageExports, AClipStreamGivesTheItemAtTheFrame)
{
    Held<CClipItem> item = Clip(false);
    const std::vector<uint8_t> frame = BgraFrame();
    ZAR_PLY_IMPORT in = ImportRequest(item->Handle(), 0, frame.data(), 0);
    ASSERT_EQ(PlyImport(nullptr, &in), ZAR_OK);
    Held<CClipStream> stream(new CClipStream(nullptr));
    ASSERT_EQ(stream->InsertClip(item.get(), 6), 0);  // frame 3 of the stream
    std::vector<uint8_t> viaStream(frame.size()), direct(frame.size());
    ZAR_PLY_EXPORT r = ExportRequest(stream->Handle(), 0, 0, viaStream.data());
    r.Words[2] = 3;
    ASSERT_EQ(PlyExport(nullptr, &r), ZAR_OK);
    r = ExportRequest(item->Handle(), 0, 0, direct.data());
    ASSERT_EQ(PlyExport(nullptr, &r), ZAR_OK);
    EXPECT_EQ(viaStream, direct);
    r = ExportRequest(stream->Handle(), 0, 0, viaStream.data());
    r.Words[2] = 2;
    EXPECT_EQ(PlyExport(nullptr, &r), ZAR_E_BAD_ARGUMENT) << "nothing at frame 2";
    stream->RemoveItem(item.get());
}

TEST(ImageExports, ImportRefusesBadFormatsImagesAndHandles)
{
    Held<CClipItem> fill = Clip(false);
    const std::vector<uint8_t> frame = BgraFrame();
    struct Case {
        const char* what;
        uint32_t fill, key, format;
        const void* image;
        int32_t result;
    } cases[] = {
        {"format 5", fill->Handle(), 0, 5, frame.data(), ZAR_E_BAD_ARGUMENT},
        {"no image", fill->Handle(), 0, 0, nullptr, ZAR_E_BAD_ARGUMENT},
        {"a fill that is not a clip item", 0x4321, 0, 0, frame.data(), ZAR_E_BAD_HANDLE},
        {"a key that is not a clip item", fill->Handle(), 0x4321, 0, frame.data(), ZAR_E_BAD_HANDLE},
        {"fill alone, key all ones", fill->Handle(), 0xFFFFFFFFu, 0, frame.data(), ZAR_OK},
    };
    for (const Case& c : cases) {
        ZAR_PLY_IMPORT r = ImportRequest(c.fill, c.key, c.image, c.format);
        EXPECT_EQ(PlyImport(nullptr, &r), c.result) << c.what;
    }
}

TEST(ImageExports, AnOlderHandlesImportRequestOfTwelveWordsImportsTheFrame)
{
    Held<CClipItem> fill = Clip(false);
    const std::vector<uint8_t> frame = BgraFrame();
    // The older request, followed by words that are none of it.
    uint32_t words[14];
    ZAR_PLY_IMPORT current = ImportRequest(fill->Handle(), 0, frame.data(), 0);
    std::memcpy(words, &current, sizeof(ZAR_PLY_IMPORT_OLDER));
    words[12] = words[13] = 0xEEEEEEEE;
    CZarDll app;
    const ExportCall call{"ZarPlyImport", app, nullptr, true, ExportHandle::kBoard, 0, words};
    ASSERT_EQ(DoZarPlyImport(call, words), ZAR_OK);
    EXPECT_EQ(words[12], 0xEEEEEEEEu);
    EXPECT_EQ(words[13], 0xEEEEEEEEu);
    EXPECT_EQ(std::memcmp(words, &current, sizeof(ZAR_PLY_IMPORT_OLDER)), 0);

    // The frame came in: it exports as the current request's import gives it.
    std::vector<uint8_t> out(frame.size()), expected(frame.size());
    ZAR_PLY_EXPORT r = ExportRequest(fill->Handle(), 0, 0, out.data());
    ASSERT_EQ(PlyExport(nullptr, &r), ZAR_OK);
    Held<CClipItem> other = Clip(false);
    ZAR_PLY_IMPORT in = ImportRequest(other->Handle(), 0, frame.data(), 0);
    ASSERT_EQ(PlyImport(nullptr, &in), ZAR_OK);
    r = ExportRequest(other->Handle(), 0, 0, expected.data());
    ASSERT_EQ(PlyExport(nullptr, &r), ZAR_OK);
    EXPECT_EQ(out, expected);
}

TEST(ImageExports, CompressedFieldsMoveAsTheyStandWithTheirSizeChecked)
{
    // A clip of two fields of 3 sectors each.
    auto* file = new MemoryClipFile(std::vector<uint16_t>{3, 3});
    file->m_writable = true;
    Held<CClipItem> item(new CClipItem);
    ZAR_CLIP_ITEM_PARAMS params{};
    params.Speed = 1.0;
    ASSERT_EQ(item->OpenFile(file, params, GENERIC_READ | GENERIC_WRITE), 0);

    std::vector<uint8_t> data(1024), big(4 * 512);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    struct ImportCase {
        const char* what;
        uint32_t field, count;
        const void* buffer;
        int32_t result;
    } imports[] = {
        {"a count that is not whole sectors", 1, 1000, data.data(), ZAR_E_BAD_ARGUMENT},
        {"no buffer", 1, 1024, nullptr, ZAR_E_BAD_ARGUMENT},
        {"more than the field's place", 1, 4 * 512, big.data(), ZAR_E_DRIVER},
        {"past the clip's fields: the clip's own refusal", 7, 1024, data.data(), ZAR_E_FIELD_RANGE},
        {"two sectors into field 1", 1, 1024, data.data(), ZAR_OK},
    };
    for (const ImportCase& c : imports) {
        ZAR_PLY_JPG_IMPORT r{{item->Handle(), c.field, uint32_t(uintptr_t(c.buffer)), c.count}};
        EXPECT_EQ(PlyJpgImport(nullptr, &r), c.result) << c.what;
    }
    ZAR_PLY_JPG_IMPORT stale{{0x4321, 1, uint32_t(uintptr_t(data.data())), 1024}};
    EXPECT_EQ(PlyJpgImport(nullptr, &stale), ZAR_E_BAD_HANDLE);

    // Field 1 now holds two sectors: a buffer of 1,000 bytes is too small
    // and learns the size; 1,024 bytes take the field as written.
    std::vector<uint8_t> out(1024, 0);
    ZAR_PLY_JPG_EXPORT e{{item->Handle(), 1, uint32_t(uintptr_t(out.data())), 1000, 0}};
    EXPECT_EQ(PlyJpgExport(&e), -91);
    EXPECT_EQ(e.Words[4], 1024u);
    e.Words[3] = 1024;
    ASSERT_EQ(PlyJpgExport(&e), ZAR_OK);
    EXPECT_EQ(out, data);
    e.Words[0] = 0x4321;
    EXPECT_EQ(PlyJpgExport(&e), ZAR_E_BAD_HANDLE);
    e.Words[0] = item->Handle();
    e.Words[2] = 0;
    EXPECT_EQ(PlyJpgExport(&e), ZAR_E_BAD_ARGUMENT);

    // A zero-byte buffer, with or without an address, is smaller than the
    // field: the call answers with the field's size, so a caller can ask
    // for it before it allocates.
    for (uint32_t buffer : {0u, uint32_t(uintptr_t(out.data()))}) {
        ZAR_PLY_JPG_EXPORT ask{{item->Handle(), 1, buffer, 0, 0}};
        EXPECT_EQ(PlyJpgExport(&ask), -91) << buffer;
        EXPECT_EQ(ask.Words[4], 1024u) << buffer;
    }
}

TEST(ImageExports, AFormat16ImportTakesTheKeyImageBehindTheFill)
{
    Held<CClipItem> fill = Clip(false), key = Clip(true);
    // Fill: a luma ramp; key: its own ramp, behind the fill at lines x 1,440.
    std::vector<uint8_t> image(1440 * kLines * 2);
    for (size_t i = 0; i < image.size() / 2; i += 2) {
        image[i] = 128;
        image[i + 1] = uint8_t(16 + (i / 2) % 200);
        image[image.size() / 2 + i] = 128;
        image[image.size() / 2 + i + 1] = uint8_t(235 - (i / 2) % 100);
    }
    ZAR_PLY_IMPORT in = ImportRequest(fill->Handle(), key->Handle(), image.data(), 16);
    ASSERT_EQ(PlyImport(nullptr, &in), ZAR_OK);
    std::vector<uint8_t> out(image.size());
    ZAR_PLY_EXPORT r = ExportRequest(fill->Handle(), key->Handle(), 16, out.data());
    ASSERT_EQ(PlyExport(nullptr, &r), ZAR_OK);
    EXPECT_EQ(out, image);
}

// The engine's operations with the codec stand-ins: binding, the context
// record, the refused formats, the way each image shape takes to the
// planes, and concealment of frames the outer code could not mend.
#include "service/hd/hd_engine.h"

#include <dlfcn.h>

#include "hd_engine_support.h"
#include "service/hd/hd_carrier.h"
#include "service/hd/hd_kernels.h"
#include "service/hd/hd_resample.h"

namespace {

using hdtest::ContextRef;
using hdtest::ImageRef;
using pixosys::Layout;

// Whether the process has the stand-in's shared object mapped.
bool Loaded(const char* file)
{
    std::string path = HD_LIBRARY_DIR;  // appended, not operator+ (a false array-bounds warning of GCC 12)
    path += '/';
    path += file;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

TEST(HdBinding, APathWithoutABackslashLoadsNothing)
{
    ::setenv("ZAR_DLL_PATH", HD_LIBRARY_DIR, 1);
    EXPECT_EQ(hd::BindHdCodec("hdc"), 0);
    EXPECT_FALSE(Loaded("libhdc_dec.so"));
    EXPECT_FALSE(Loaded("libhdc_enc.so"));
    EXPECT_EQ(hd::CreateHdCodecContext(1), nullptr);  // not bound
    ASSERT_TRUE(hdtest::BindStandIns());
    EXPECT_TRUE(Loaded("libhdc_dec.so"));
    EXPECT_TRUE(Loaded("libhdc_enc.so"));
    EXPECT_EQ(hd::BindHdCodec("nothing"), 1);  // bound already: at once
}

TEST(HdContext, RecordHoldsWhatTheCodecsAndTheEngineSet)
{
    ASSERT_TRUE(hdtest::BindStandIns());
    for (int encoder : {1, 0}) {
        ContextRef c(encoder);
        ASSERT_TRUE(c.context);
        const auto* words = reinterpret_cast<const uint32_t*>(c.context);
        EXPECT_EQ(words[0], 312u);
        EXPECT_EQ(words[3], 1080u);
        EXPECT_EQ(words[6], 4096u);
        EXPECT_EQ(words[7], 16384u);
        EXPECT_EQ(words[8], 0x80000u);
        EXPECT_EQ(words[12], 1555200u);
        EXPECT_EQ(words[13], 518400u);
        EXPECT_EQ(words[99], uint32_t(encoder));
        EXPECT_NE(c->workBuffer, nullptr);
        EXPECT_GE(c->workSize, 1u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(c->compressed) % 2048, 0u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(c->planesA) % 2048, 0u);
        EXPECT_EQ(c->current.luma, c->planesA);
        EXPECT_EQ(c->current.cb, c->planesA + 1555200);
        EXPECT_EQ(c->current.cr, c->planesA + 1555200 + 518400);
        uint8_t *y, *cb, *cr;
        hd::GetHdCodecPlanes(c.context, &y, &cb, &cr);
        EXPECT_EQ(y, c->planesA);
        if (encoder) {
            EXPECT_EQ(c->planesB, nullptr);
        } else {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(c->planesB) % 2048, 0u);
            EXPECT_EQ(c->previous.luma, c->planesB);
            EXPECT_EQ(c->spare.luma, c->spareAlloc);
        }
    }
    uint8_t* y = reinterpret_cast<uint8_t*>(1);
    hd::GetHdCodecPlanes(nullptr, &y, &y, &y);
    EXPECT_EQ(y, nullptr);
    hd::DestroyHdCodecContext(nullptr);
}

TEST(HdEncode, FormatsOutside2To17AreRefusedAndTheBandFollowsTheProcessors)
{
    ASSERT_TRUE(hdtest::BindStandIns());
    ContextRef c(1);
    ASSERT_TRUE(c.context);
    for (int format : {0, 1, 18}) EXPECT_EQ(hd::EncodeHdImage(nullptr, 0, c.context, format), nullptr) << format;
    for (int format : {2, 17}) EXPECT_EQ(hd::EncodeHdImage(nullptr, 0, c.context, format), c->compressed) << format;
    EXPECT_EQ(hd::EncodeHdImage(nullptr, 0, nullptr, 3), nullptr);
    hd::SetProcessorCount(7);
    ImageRef image(Layout::Bgra8, 1920, 1080);
    EXPECT_NE(hd::EncodeHdImage(image.get(), 0, c.context, 3), nullptr);
    hd::SetProcessorCount(0);
    EXPECT_EQ(c->bandHeight, 155u);  // ceil(1080 / 7)
}

// Each shape against the same steps done by hand: resampled to the size
// that keeps its display shape, cut or padded to 1440 x 1080, then the
// 1440 kernel (in one band, on one processor).
TEST(HdEncode, ImagesOfOtherShapesAreResampledAndCutToTheAnamorphicFrame)
{
    ASSERT_TRUE(hdtest::BindStandIns());
    hd::SetProcessorCount(1);
    struct Case {
        int width, height;
        double aspectX;
        int resizedWidth, resizedHeight;  // 0: not resampled
        int cropX;
    } cases[] = {
        {1920, 1080, 0.75, 1080, 1080, -180},  // not square: the general path
        {1280, 720, 1.0, 1440, 1080, 0},       // 16:9, no cut
        {720, 540, 1.0, 1080, 1080, -180},     // 4:3, padded
        {1440, 1080, 4.0 / 3.0, 0, 0, 0},      // anamorphic already
        {2000, 800, 1.0, 1440, 768, 0},        // wider than 16:9: padded above and below
    };
    for (const Case& k : cases) {
        ImageRef image(Layout::Bgra8, k.width, k.height);
        hdtest::BarsAndRamps(image.get());
        image->aspectX = k.aspectX;
        ContextRef c(1);
        ASSERT_TRUE(c.context);
        ASSERT_NE(hd::EncodeHdImage(image.get(), 0, c.context, 3), nullptr) << k.width;

        image->AddReference();
        pixosys::Image* expected = image.get();
        if (k.resizedWidth) {
            pixosys::Image* resized = hd::ResizeHdImage(expected, k.resizedWidth, k.resizedHeight);
            expected->Release();
            expected = resized;
        }
        if (expected->width != 1440 || expected->height != 1080) {
            const int y = ((expected->height - 1080) / 2) & ~1;
            EXPECT_EQ((expected->width - 1440) / 2, k.cropX);
            pixosys::Image* cut = pixosys::Image::CropOfImage(expected, k.cropX, y, 1440, 1080);
            expected->Release();
            expected = cut;
        }
        ImageRef hand(expected);
        hdtest::PlaneContext planes;
        hd::EncodeHd1440(hand.get(), &planes.context, 0);
        EXPECT_EQ(0, std::memcmp(planes.bytes.data(), c->planesA, planes.bytes.size())) << k.width << "x" << k.height;
        if (k.cropX < 0) {
            EXPECT_EQ(c->current.luma[500 * 1440 + 100], 16) << "padding is black";
        }
    }
    hd::SetProcessorCount(0);
}

TEST(HdEncode, AnAbortedImageGivesNone)
{
    ASSERT_TRUE(hdtest::BindStandIns());
    ContextRef c(1);
    ImageRef image(Layout::Bgra8, 1920, 1080);
    image->RequestAbort();
    EXPECT_EQ(hd::EncodeHdImage(image.get(), 0, c.context, 3), nullptr);
}

// ---- decoding and concealment ----

struct Carried {
    std::vector<uint8_t> frame = std::vector<uint8_t>(486 * 1440);
};

Carried Carry(uint32_t seed)
{
    ImageRef image(Layout::Bgra8, 1920, 1080);
    hdtest::BarsAndRamps(image.get());
    // A different luma for every seed: a patch of grey at a seeded height.
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 400; ++x) hdtest::Put(image.get(), x, y, seed * 9000, seed * 9000, seed * 9000);
    ContextRef c(1);
    Carried carried;
    EXPECT_NE(hd::EncodeHdImage(image.get(), 0, c.context, 3), nullptr);
    EXPECT_EQ(hd::PackHdFrame(c.context, carried.frame.data(), 3), 1);
    return carried;
}

std::vector<uint8_t> Plane(const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); }

TEST(HdDecode, ConcealmentTakesThePreviousFrameOrBlackAfterAGap)
{
    ASSERT_TRUE(hdtest::BindStandIns());
    const Carried first = Carry(1), second = Carry(5);
    ContextRef d(0);
    ASSERT_TRUE(d.context);

    ASSERT_EQ(hd::UnpackHdFrame(first.frame.data(), d.context, 3), 1);
    EXPECT_EQ(hd::CorrectHdFrame(d.context), 1);
    ASSERT_EQ(hd::DecodeHdImage(nullptr, 10, d.context, 3), 1);
    uint8_t *y, *cb, *cr;
    hd::GetHdCodecPlanes(d.context, &y, &cb, &cr);
    const std::vector<uint8_t> firstLuma = Plane(y, hd::kLumaPlaneSize);

    // The second frame with a codeword of its luma picture beyond mending.
    auto damaged = [&] {
        EXPECT_EQ(hd::UnpackHdFrame(second.frame.data(), d.context, 3), 1);
        d->compressed[2 * 448 + 10] ^= 0x11;
        d->compressed[2 * 448 + 30] ^= 0x22;
        EXPECT_EQ(hd::CorrectHdFrame(d.context), 0);
        EXPECT_TRUE(d->compressed[2 * 448 + 4] & 0x80);
    };
    struct Step {
        uint32_t tag;
        bool fromPrevious;  // else black
    } steps[] = {{11, true}, {12, true}, {20, false}};
    std::vector<uint8_t> secondChroma;
    for (const Step& s : steps) {
        damaged();
        ASSERT_EQ(hd::DecodeHdImage(nullptr, s.tag, d.context, 3), 1) << s.tag;
        EXPECT_EQ(d->lastFrameTag, s.tag);
        hd::GetHdCodecPlanes(d.context, &y, &cb, &cr);
        const std::vector<uint8_t> luma = Plane(y, hd::kLumaPlaneSize);
        const std::vector<uint8_t> expected = s.fromPrevious ? firstLuma : std::vector<uint8_t>(hd::kLumaPlaneSize, 16);
        EXPECT_EQ(luma, expected) << s.tag;
        // The chroma pictures were whole and are decoded.
        if (secondChroma.empty()) secondChroma = Plane(cb, hd::kChromaPlaneSize);
        EXPECT_EQ(Plane(cb, hd::kChromaPlaneSize), secondChroma);
    }
    EXPECT_NE(hd::DecodeHdImage(nullptr, 21, d.context, 0), 1);  // format refused
}

// A fresh decoder has no frame before its first: whatever tag that first
// frame has, a luma picture beyond mending is concealed from black, never
// from planes it never decoded.
TEST(HdDecode, AFreshDecodersFirstFrameConcealsFromBlack)
{
    ASSERT_TRUE(hdtest::BindStandIns());
    const Carried carried = Carry(5);
    for (uint32_t tag : {0u, 1u, 5u}) {
        SCOPED_TRACE(tag);
        ContextRef d(0);
        ASSERT_TRUE(d.context);
        ASSERT_EQ(hd::UnpackHdFrame(carried.frame.data(), d.context, 3), 1);
        d->compressed[2 * 448 + 10] ^= 0x11;
        d->compressed[2 * 448 + 30] ^= 0x22;
        EXPECT_EQ(hd::CorrectHdFrame(d.context), 0);
        ASSERT_EQ(hd::DecodeHdImage(nullptr, tag, d.context, 3), 1);
        uint8_t *y, *cb, *cr;
        hd::GetHdCodecPlanes(d.context, &y, &cb, &cr);
        EXPECT_EQ(Plane(y, hd::kLumaPlaneSize), std::vector<uint8_t>(hd::kLumaPlaneSize, 16));
    }
}

TEST(HdDecode, ACorrectedFrameStillAnswersZeroButDecodesWhole)
{
    ASSERT_TRUE(hdtest::BindStandIns());
    const Carried carried = Carry(2);
    ContextRef d(0);
    ASSERT_EQ(hd::UnpackHdFrame(carried.frame.data(), d.context, 3), 1);
    std::vector<uint8_t> clean = Plane(d->compressed, hd::kCompressedFrameSize);
    d->compressed[100] ^= 0x40;
    EXPECT_EQ(hd::CorrectHdFrame(d.context), 0);
    EXPECT_EQ(d->lastResult, 0x10000u);
    EXPECT_EQ(Plane(d->compressed, hd::kCompressedFrameSize), clean);
    EXPECT_EQ(hd::DecodeHdImage(nullptr, 0, d.context, 3), 1);
    // Images the kernels cannot fill are refused rather than overrun.
    for (auto [width, height] : {std::pair{1280, 720}, std::pair{1920, 1081}, std::pair{2048, 1080}}) {
        ImageRef image(Layout::Bgra8, width, height);
        EXPECT_EQ(hd::DecodeHdImage(image.get(), 0, d.context, 3), 0) << width << "x" << height;
    }
    EXPECT_EQ(hd::CorrectHdFrame(nullptr), 0);
    std::vector<uint8_t> notCarrier(486 * 1440, 0x47);
    EXPECT_EQ(hd::UnpackHdFrame(notCarrier.data(), d.context, 3), 0);
}

}  // namespace

// The service's rules that need no board: media-file and proxy names, the
// accepted range of a write, the type list it registers, file sizes under
// crop preferences, and the colour pair between the board's 4:2:2 bytes
// and the HD codec's planes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "include/hd_codec.h"
#include "service/zar_service.h"
#include "service/zar_service_colour.h"

using namespace zarsvc;

// The cases trace MakeMediaFileName. An ending _HD or _SD on the stem is replaced rather than
// stacked, so CLIP_SD.kiv with hd true becomes CLIP_HD.kiv. MY_CLIP keeps its own underscore and
// gains _SD. A.kv, only four characters long, comes back unchanged.
TEST(ServiceNames, MediaFileNamesTakeTheSuffixBeforeTheExtension)
{
    const std::string longSuffix(64, 'H');
    struct Case {
        const char* name;
        bool hd;
        const char* hdSuffix;
        const char* sdSuffix;
        const char* expected;
    } cases[] = {
        {"P:\\Vol\\CLIP.kiv", true, "HD", "SD", "P:\\Vol\\CLIP_HD.kiv"},
        {"P:\\Vol\\CLIP_HD.kiv", false, "HD", "SD", "P:\\Vol\\CLIP_SD.kiv"},
        {"P:\\Vol\\CLIP_SD.kiv", true, "HD", "SD", "P:\\Vol\\CLIP_HD.kiv"},
        {"P:\\Vol\\MY_CLIP.kiv", false, "HD", "SD", "P:\\Vol\\MY_CLIP_SD.kiv"},
        // Without the registry key both suffixes are empty.
        {"P:\\Vol\\CLIP.kiv", true, "", "", "P:\\Vol\\CLIP_.kiv"},
        // The last four characters count as the extension, dot or not.
        {"P:\\Vol\\CLIPXkiv", true, "HD", "SD", "P:\\Vol\\CLIP_HD.kiv"},
        {"a.kv", true, "HD", "SD", "a.kv"},
        // A suffix longer than the buffer the name came in still fits.
        {"P:\\C.kiv", true, longSuffix.c_str(), "SD", nullptr},
    };
    for (const Case& c : cases) {
        const std::string made = MakeMediaFileName(c.name, c.hd, c.hdSuffix, c.sdSuffix);
        // The last case has a null expected, so the else branch checks that the 64-character
        // suffix is placed whole before .kiv.
        if (c.expected) EXPECT_EQ(made, c.expected) << c.name;
        else EXPECT_EQ(made, "P:\\C_" + std::string(64, 'H') + ".kiv");
    }
}

// MakeProxyClipName works on UTF-16 paths. A name without an extension gets the suffix and then
// .kiv appended. A dot in a folder name, as in Cl.ips, is not taken as the extension.
TEST(ServiceNames, AProxyNameDropsOnlyAnEndingHdSuffixAndIsNeverTheClip)
{
    struct Case {
        const char16_t* path;
        const char* sd;
        const char* hd;
        const char16_t* expected;
    } cases[] = {
        {u"P:\\Clips\\CLIP_HD.kiv", "SD", "HD", u"P:\\Clips\\CLIP_SD.kiv"},
        {u"P:\\Clips\\MY_CLIP.kiv", "SD", "HD", u"P:\\Clips\\MY_CLIP_SD.kiv"},
        {u"P:\\Clips\\CLIP", "SD", "HD", u"P:\\Clips\\CLIP_SD.kiv"},
        {u"P:\\Cl.ips\\CLIP", "SD", "HD", u"P:\\Cl.ips\\CLIP_SD.kiv"},
        // Empty suffixes would name the clip itself: refused.
        {u"P:\\Clips\\CLIP_.kiv", "", "", u""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MakeProxyClipName(c.path, c.sd, c.hd), std::u16string(c.expected))
            << std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path));
}

// A write inside the capacity is accepted whole. With growthFailed, offset 900 and length 200
// against capacity 1000 accept 1000 - 900 = 100. The result is -1 once offset + length reaches
// 0x100000000: 0xFFFFFF00 + 0x100 does, while 0xFFFFFE00 + 0x1FF = 0xFFFFFFFF does not.
TEST(ServiceWrites, AWriteIsAcceptedWithinThirtyTwoBitsAndNeverNegative)
{
    struct Case {
        uint64_t offset;
        uint32_t length;
        uint64_t capacity;
        bool growthFailed;
        int64_t accepted;
    } cases[] = {
        {0, 100, 1000, false, 100},
        {900, 200, 1000, false, 200},
        {900, 200, 1000, true, 100},   // what fits
        {1200, 200, 1000, true, 0},    // past the end: nothing, not a negative length
        {0xFFFFFE00ull, 0x1FF, 1000, false, 0x1FF},
        {0xFFFFFF00ull, 0x100, 1000, false, -1},  // ends at 4 GiB: no 32-bit length holds it
        {0x100000000ull, 1, 1000, false, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AcceptedWriteLength(c.offset, c.length, c.capacity, c.growthFailed), c.accepted)
            << c.offset << " + " << c.length;
}

TEST(ServiceTypes, TheListCarriesElevenZeroedRecordsWithTheStandardsSizes)
{
    TypeList list;
    // Filling with 0xEE first means each checked field must have been written by FillTypeList, not
    // left from a zeroed list.
    std::memset(&list, 0xEE, sizeof list);
    FillTypeList(&list, 525);
    ASSERT_EQ(list.count, 11u);
    const char* extensions[] = {"TGA", "BMP", "IFF", "PIC", "RAS", "RLA", "SGI", "TIF", "VPB", "YUV", "RAW"};
    for (uint32_t i = 0; i < 11; ++i) {
        const ZARFS_FILE_TYPE& t = list.types[i];
        // Values run 1 to 11 in the order of the extensions array, and each record's sizes come
        // from the same index of kImageTypes.
        EXPECT_EQ(t.Value, i + 1);
        EXPECT_EQ(t.Presentation, 2u);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(t.Extension[k], char16_t(extensions[i][k])) << i;
        EXPECT_EQ(t.Extension[3], 0) << "terminated";
        EXPECT_EQ(t.FrameSize, kImageTypes[i].sd486[0]);
        EXPECT_EQ(t.FrameSizeSdtiHigh, kImageTypes[i].hd720[0]) << "720-line sizes at +36";
    }
    EXPECT_EQ(list.types[3].DotBeforeNumber, 1u) << ".PIC's format flag";
    // Refilling the same list for 625 lines changes its sizes. RAW's 829440 is 720 x 576 x 2
    // bytes, and the .YUV 1080-line size 4147200 is 1920 x 1080 x 2.
    FillTypeList(&list, 625);
    const ZARFS_FILE_TYPE& raw = list.types[10];
    EXPECT_EQ(raw.FrameSize, 829440u);
    EXPECT_EQ(raw.FrameSizeSdti, 829440u);
    EXPECT_EQ(raw.FrameSizeSdtiAlpha, 829440u);
    EXPECT_EQ(list.types[9].FrameSizeSdti, 4147200u) << ".YUV of a 1080-line clip";
}

TEST(ServiceTypes, FileSizesRefuseACropThatLeavesNoPicture)
{
    TypeList list;
    FillTypeList(&list, 525);
    ZAR_FILE_SYSTEM_PREFS prefs{};
    struct Case {
        uint32_t hCrop, vCrop;
        int result;
    } cases[] = {{0, 0, 0}, {8, 0, 0}, {359, 242, 0}, {360, 0, -1}, {0, 243, -1}, {0x80000000u, 0, -1}};
    for (const Case& c : cases) {
        prefs.HCrop = c.hCrop;
        prefs.VCrop = c.vCrop;
        EXPECT_EQ(ComputeFileSizes(prefs, 486, &list), c.result) << c.hCrop << " x " << c.vCrop;
    }
    // The board's own bytes keep the table's sizes for the board's lines.
    prefs.HCrop = prefs.VCrop = 0;
    // With no crop and 576 lines, RAW and the .YUV alpha size come out as 720 x 576 x 2 = 829440.
    ASSERT_EQ(ComputeFileSizes(prefs, 576, &list), 0);
    EXPECT_EQ(list.types[10].FrameSize, 829440u);
    EXPECT_EQ(list.types[9].FrameSizeAlpha, 829440u);
}

TEST(ServiceColour, StudioBlackWhiteAndGreyKeepWithinOneOverARoundTrip)
{
    using namespace hd;
    std::vector<uint8_t> luma(kLumaPlaneSize), cb(kChromaPlaneSize), cr(kChromaPlaneSize);
    std::vector<uint8_t> uyvy(1920 * 1080 * 2);
    const uint8_t levels[] = {16, 235, 128, 100};
    // The luma takes each level for three pixels in turn: pixels 0 to 2 are 16, 3 to 5 are 235,
    // and so on. Chroma at 128 keeps every pixel grey.
    for (uint32_t i = 0; i < luma.size(); ++i) luma[i] = levels[(i / 3) % 4];
    std::fill(cb.begin(), cb.end(), 128);
    std::fill(cr.begin(), cr.end(), 128);
    zarsvc::ConvertHdPlanesToUyvy(luma.data(), cb.data(), cr.data(), uyvy.data());
    // Studio white stays 235 on the board, not 204.
    for (int x = 0; x < 12; ++x) {
        // UYVY bytes run U Y V Y, so byte 2x + 1 is pixel x's luma and byte 2x its chroma. The
        // expression reduces to levels[group % 4], because (3 x group + at most 2) / 3 is group.
        // So pixels 0 to 3 expect 16 and pixels 4 to 7 expect 235.
        const int group = x / 4, k = x % 4;
        const uint8_t expected = levels[(3 * group + (k < 3 ? k : 2)) / 3 % 4];
        EXPECT_NEAR(uyvy[2 * x + 1], expected, 1) << "pixel " << x;
        EXPECT_NEAR(uyvy[2 * x], 128, 1) << "pixel " << x;
    }
    std::vector<uint8_t> luma2(kLumaPlaneSize), cb2(kChromaPlaneSize), cr2(kChromaPlaneSize);
    zarsvc::ConvertUyvyToHdPlanes(uyvy.data(), luma2.data(), cb2.data(), cr2.data());
    // After the round trip, only the first 1440 x 4 luma bytes and 480 x 4 bytes of each chroma
    // plane are compared.
    for (uint32_t i = 0; i < 1440 * 4; ++i) EXPECT_NEAR(luma2[i], luma[i], 1) << i;
    for (uint32_t i = 0; i < 480 * 4; ++i) {
        EXPECT_NEAR(cb2[i], 128, 1) << "the chroma keeps its offset";
        EXPECT_NEAR(cr2[i], 128, 1);
    }
}

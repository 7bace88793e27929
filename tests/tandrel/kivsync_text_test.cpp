// KivSync's SMPTE 12M text forms as tables: parsing with clamps and the
// drop-frame labels that do not exist, formatting with the day's wrap and
// the blank template, and a round trip across every rate and both drop
// modes.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "include/kivsync.h"
#include "win32.h"

namespace {

constexpr uint32_t kDrop = 29 | TANDREL_FLAG_DROP_FRAME;

TANDREL_SAMPLE Parse(const char* text, uint32_t rate, BOOL* ok = nullptr)
{
    TANDREL_SAMPLE s{0, 0, rate};
    BOOL result = KivSmpte12m_GetSampleFromString(nullptr, &s, text);
    if (ok != nullptr) *ok = result;
    return s;
}

std::string Format(TANDREL_SAMPLE s)
{
    char text[12] = {};
    EXPECT_TRUE(KivSmpte12m_PutSampleToString(nullptr, &s, text));
    return text;
}

TEST(KivSyncText, TextsParseToFrameCounts)
{
    struct Case {
        const char* text;
        uint32_t rate;
        int32_t frame;
        uint32_t drop;
    } cases[] = {
        {"01:00:00;00", 29, 107892, TANDREL_FLAG_DROP_FRAME},
        {"00:01:00;00", 29, 1800, TANDREL_FLAG_DROP_FRAME},
        {"00:01:00;01", 29, 1800, TANDREL_FLAG_DROP_FRAME},
        {"00:01:00;02", 29, 1800, TANDREL_FLAG_DROP_FRAME},
        {"00:10:00;00", 29, 17982, TANDREL_FLAG_DROP_FRAME},
        {"00:00:01:00", 25, 25, 0},
        {"23:59:59:24", 25, 2159999, 0},
        {"25:70:70:40", 25, 2159999, 0},  // clamped to 23:59:59:24
        {"00:00:01:00", 29, 30, 0},       // ':' at 29.97 counts 30 labels a second
        {"10:00:00:00", 30, 1080000, 0},
    };
    for (const Case& c : cases) {
        BOOL ok = FALSE;
        TANDREL_SAMPLE s = Parse(c.text, c.rate, &ok);
        EXPECT_TRUE(ok) << c.text;
        EXPECT_EQ(s.Frame, c.frame) << c.text;
        EXPECT_EQ(s.Flags & TANDREL_FLAG_DROP_FRAME, c.drop) << c.text;
        EXPECT_FALSE(s.Flags & TANDREL_FLAG_INVALID);
    }
}

TEST(KivSyncText, BadTextsAndRatesAreRefused)
{
    BOOL ok = TRUE;
    TANDREL_SAMPLE s = Parse("00:00:01:0", 25, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(s.Flags & TANDREL_FLAG_INVALID);
    Parse(" 0:00:01:00", 25, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    Parse("00:00:01:00", 27, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_DATA));
    EXPECT_FALSE(KivSmpte12m_GetSampleFromString(nullptr, nullptr, "00:00:01:00"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    char text[12];
    TANDREL_SAMPLE odd{100, 0, 27};
    EXPECT_FALSE(KivSmpte12m_PutSampleToString(nullptr, &odd, text));
    EXPECT_EQ(std::string(text), "  :  :  :  ");
}

TEST(KivSyncText, SamplesFormatWithTheirSeparator)
{
    struct Case {
        TANDREL_SAMPLE s;
        const char* text;
    } cases[] = {
        {{2160000, 0, 25}, "00:00:00:00"},
        {{1800, 0, kDrop}, "00:01:00;02"},
        {{17982, 0, kDrop}, "00:10:00;00"},
        {{-1, 0, 25}, "23:59:59:24"},
        {{0, 0, 50}, "00:00:00:00"},  // a zero count needs no rate
        {{5, 0, 25 | TANDREL_FLAG_INVALID}, "  :  :  :  "},
        {{5, 0, 25 | TANDREL_FLAG_VIDEO}, "00:00:00.05"},
        {{5, 0, kDrop | TANDREL_FLAG_VIDEO}, "00:00:00,05"},
        {{5, 0, kDrop | TANDREL_FLAG_VIDEO | TANDREL_FLAG_FIELD2}, "00:00:00;05"},
        // The separator shows the drop-frame bit whatever the rate, also
        // for a zero count that needs no rate.
        {{5, 0, 30 | TANDREL_FLAG_DROP_FRAME}, "00:00:00;05"},
        {{0, 0, TANDREL_FLAG_DROP_FRAME}, "00:00:00;00"},
        {{5, 0, 25 | TANDREL_FLAG_DROP_FRAME | TANDREL_FLAG_VIDEO}, "00:00:00,05"},
    };
    for (const Case& c : cases) EXPECT_EQ(Format(c.s), c.text) << c.s.Frame;
}

TEST(KivSyncText, EveryRateAndDropModeRoundTrips)
{
    const uint32_t rates[] = {24, 25, 29, kDrop, 30};
    for (uint32_t flags : rates) {
        const int32_t day = TandrelFramesPerDay(flags);
        for (int32_t frame = 0; frame < day; frame += 4999) {
            const std::string text = Format({frame, 0, flags});
            TANDREL_SAMPLE back = Parse(text.c_str(), flags & 0xFF);
            EXPECT_EQ(back.Frame, frame) << text << " at " << (flags & 0xFF);
            EXPECT_EQ(back.Flags & TANDREL_FLAG_DROP_FRAME, flags & TANDREL_FLAG_DROP_FRAME) << text;
        }
    }
}

// A tape's labels as a deck counts them, one frame at a time: at 29.97 in
// drop frame the labels 00 and 01 are skipped at the start of every minute
// but each tenth. Every 97th frame of the day is formatted and its label
// parsed back, and the walk must come round to midnight exactly at the
// day's frame count.
TEST(KivSyncText, EachFrameOfTheDayHasTheLabelADeckCountsTo)
{
    struct Rate {
        uint32_t flags, fps;
        bool drop;
        int32_t day;
    } rates[] = {{24, 24, false, 2073600}, {25, 25, false, 2160000}, {30, 30, false, 2592000},
                 {29, 30, false, 2592000}, {kDrop, 30, true, 2589408}};
    for (const Rate& r : rates) {
        int h = 0, m = 0, sec = 0, f = 0;
        int32_t frame = 0;
        for (; h < 24; ++frame) {
            if (frame % 97 == 0) {
                char label[48];
                std::snprintf(label, sizeof label, "%02d:%02d:%02d%c%02d", h, m, sec, r.drop ? ';' : ':', f);
                ASSERT_EQ(Format({frame, 0, r.flags}), label) << "rate " << (r.flags & 0xFF);
                BOOL ok = FALSE;
                const TANDREL_SAMPLE back = Parse(label, r.flags & 0xFF, &ok);
                ASSERT_TRUE(ok) << label;
                ASSERT_EQ(back.Frame, frame) << label;
            }
            if (++f == int(r.fps)) {
                f = 0;
                if (++sec == 60) {
                    sec = 0;
                    if (++m == 60) m = 0, ++h;
                    if (r.drop && m % 10 != 0) f = 2;
                }
            }
        }
        EXPECT_EQ(frame, r.day) << "rate " << (r.flags & 0xFF);
    }
    // The labels a dropped minute does not have read as its first label.
    for (const char* skipped : {"00:01:00;00", "00:01:00;01", "13:59:00;00", "23:09:00;01"}) {
        std::string first = skipped;
        first[10] = '2';
        EXPECT_EQ(Parse(skipped, 29).Frame, Parse(first.c_str(), 29).Frame) << skipped;
    }
}

// Twelve readable bytes with no end among them, the next byte unreadable:
// refused as too long, without a read past the twelve. A text of the right
// length in the same place is then taken.
TEST(KivSyncText, ATextIsReadOnlyWithinItsTwelveBytes)
{
    constexpr size_t kPage = 4096;
    auto* base = static_cast<char*>(mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    ASSERT_EQ(mprotect(base + kPage, kPage, PROT_NONE), 0);
    char* text = base + kPage - 12;
    std::memcpy(text, "00:00:01:000", 12);
    BOOL ok = TRUE;
    TANDREL_SAMPLE s = Parse(text, 25, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(s.Flags & TANDREL_FLAG_INVALID);
    std::memcpy(text, "00:00:01:00", 12);
    s = Parse(text, 25, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(s.Frame, 25);
    munmap(base, 2 * kPage);
}

}  // namespace

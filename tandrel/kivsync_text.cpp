// The SMPTE 12M text forms of a sample: "HH:MM:SS:FF", ";" before the
// frames in drop frame at 29.97, "." or "," for a field-accurate sample's
// first field; parsed with each field clamped into range, formatted with
// the day's wrap.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tandrel/kivsync_frame.h"

// Exported entry points get C linkage and default symbol visibility, so callers find them by their
// plain names.
#define KIV_API extern "C" __attribute__((visibility("default")))

namespace {

// Every text form is exactly 11 characters, "HH:MM:SS:FF", so each caller's buffer must hold 12
// bytes with the terminator.
constexpr int kTextLength = 11;
// The text given back for an invalid sample: the fixed punctuation with blank digits, 12 bytes
// including the terminator.
const char kBlank[] = "  :  :  :  ";
// Drop-frame counts: a minute that drops two labels holds 60*30-2 = 1798 frames, ten minutes hold
// 1800 + 9*1798 = 17982, and an hour holds 6*17982 = 107892.
constexpr int kDropHour = 107892, kDropTenMinutes = 17982, kDropMinute = 1798;

BOOL Fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

int Clamp(long value, int highest) { return value < 0 ? 0 : value > highest ? highest : int(value); }

// Two characters at 'at' read as a number, as atol reads them.
long Field(const char* text, int at)
{
    // The two characters are copied with a terminator so atol cannot read past them; "7:" reads as
    // 7, and a pair with no leading digit reads as 0.
    char two[3] = {text[at], text[at + 1], 0};
    return std::atol(two);
}

}  // namespace

// With a device handle, the rate and field accuracy come from the device's configuration; without
// one, they come from the caller's own sample Flags. Either way the sample is reset with the
// invalid bit set before the text is checked, so every later failure leaves it marked invalid.
KIV_API KIV_BOOL KivSmpte12m_GetSampleFromString(KIV_HANDLE h, TANDREL_SAMPLE* sample, const char* text)
{
    if (sample == nullptr || IsBadWritePtr(sample, sizeof *sample) || text == nullptr || IsBadReadPtr(text, kTextLength + 1))
        return Fail(ERROR_INVALID_PARAMETER);
    uint32_t rate, fieldAccurate;
    if (h != nullptr) {
        TANDREL_CONFIGURATION c{};
        if (!KivSyncApp().SendRequest(h, IOCTL_TANDREL_SMPTE12M_GET_CONFIGURATION, nullptr, 0, &c, sizeof c, nullptr))
            return FALSE;
        rate = c.Rate, fieldAccurate = c.Vitc;
    } else {
        rate = sample->Flags & TANDREL_FLAG_RATE_MASK;
        fieldAccurate = (sample->Flags & TANDREL_FLAG_VIDEO) ? 1 : 0;
    }
    *sample = {0, 0, (rate & TANDREL_FLAG_RATE_MASK) | TANDREL_FLAG_INVALID | (fieldAccurate == 1 ? TANDREL_FLAG_VIDEO : 0)};
    // Only the 12 bytes tested are read: a text with no end within them is
    // too long, whatever follows it.
    if (strnlen(text, kTextLength + 1) != size_t(kTextLength) || text[0] == ' ') return Fail(ERROR_INVALID_PARAMETER);
    // The character before the frames carries both drop frame (';' or ',') and, for a
    // field-accurate sample, the field ('.' or ',' mean the first field).
    const char separator = text[8];
    const bool drop = rate == 29 && (separator == ';' || separator == ',');
    int highest;
    // The frame label's largest value: 23 at 24 fps, 29 at both 29.97 and 30; any other rate
    // fails.
    if (rate == 24 || rate == 25 || rate == 30) highest = int(rate) - 1;
    else if (rate == 29) highest = 29;
    else return Fail(ERROR_INVALID_DATA);
    if (drop) sample->Flags |= TANDREL_FLAG_DROP_FRAME;
    const int hours = Clamp(Field(text, 0), 23), minutes = Clamp(Field(text, 3), 59), seconds = Clamp(Field(text, 6), 59),
              frames = Clamp(Field(text, 9), highest);
    if (fieldAccurate == 1 && (separator == ':' || separator == ';')) sample->Flags |= TANDREL_FLAG_FIELD2;
    int count;
    if (!drop) {
        const int fps = rate == 29 ? 30 : int(rate);
        // Non-drop counts are plain: 01:00:00:00 at 25 gives 3600*25 = 90000.
        count = ((hours * 60 + minutes) * 60 + seconds) * fps + frames;
    } else {
        // Each minute not divisible by ten skips labels 00 and 01 of its second 0. So 00:00:59;29
        // is 1799, 00:01:00;02 is 1798+2+0 = 1800, and 00:01:01;00 is 1798+2+30+0-2 = 1828.
        const int base = (hours * 6 + minutes / 10) * kDropTenMinutes, m = minutes % 10;
        if (m == 0) count = base + seconds * 30 + frames;
        else if (seconds != 0) count = base + m * kDropMinute + 2 + seconds * 30 + frames - 2;
        else count = base + m * kDropMinute + 2 + (frames > 2 ? frames - 2 : 0);  // labels 00 and 01 read as 02
    }
    sample->Frame = count;
    // The invalid bit is cleared only once a count is stored.
    sample->Flags &= ~TANDREL_FLAG_INVALID;
    return TRUE;
}

KIV_API KIV_BOOL KivSmpte12m_PutSampleToString(KIV_HANDLE, const TANDREL_SAMPLE* sample, char* text)
{
    // Both pointers are checked before anything is written, so a bad text buffer leaves nothing
    // changed.
    if (sample == nullptr || IsBadReadPtr(sample, sizeof *sample) || text == nullptr || IsBadWritePtr(text, kTextLength + 1))
        return Fail(ERROR_INVALID_PARAMETER);
    // The text is blanked first: an invalid sample, and a rate rejected below, both leave the
    // blank form.
    std::memcpy(text, kBlank, sizeof kBlank);
    const uint32_t flags = sample->Flags;
    if (flags & TANDREL_FLAG_INVALID) return TRUE;
    const uint32_t rate = flags & TANDREL_FLAG_RATE_MASK;
    const bool drop = rate == 29 && (flags & TANDREL_FLAG_DROP_FRAME);
    int hours = 0, minutes = 0, seconds = 0, frames = 0;
    // Frame 0 skips the rate check and prints 00:00:00 plus separator and 00 at any rate.
    if (sample->Frame != 0) {
        // Only 24, 25, 29 (29.97) and 30 are formatted.
        if (rate < 24 || rate > 30 || (rate > 25 && rate < 29)) return Fail(ERROR_INVALID_PARAMETER);
        const long day = TandrelFramesPerDay(flags);
        // The count wraps at the day's length; a negative count such as -1 becomes day-1, the last
        // frame of the day.
        long c = long(sample->Frame) % day;
        if (c < 0) c += day;
        if (!drop) {
            const int fps = rate == 29 ? 30 : int(rate);
            frames = int(c % fps);
            const long t = c / fps;
            seconds = int(t % 60), minutes = int(t / 60 % 60), hours = int(t / 3600);
        } else {
            // Each ten-minute block starts with one full 1800-frame minute, then nine minutes of
            // 1798 frames.
            hours = int(c / kDropHour);
            const long r = c % kDropHour;
            const int tens = int(r / kDropTenMinutes), q = int(r % kDropTenMinutes);
            if (q < 1800) {
                minutes = tens * 10, seconds = q / 30, frames = q % 30;
            } else {
                // Past that first minute, q2 picks the minute and p the frame within it. The first
                // second has 28 labels (02..29), so p = 0 gives second 0 frame 02, and p = 28
                // gives second 1 frame 00. This mirrors the parser's arithmetic.
                const int q2 = q - 1800, p = q2 % kDropMinute;
                minutes = tens * 10 + q2 / kDropMinute + 1;
                if (p < 28) seconds = 0, frames = p + 2;
                else seconds = (p - 28) / 30 + 1, frames = (p - 28) % 30;
            }
        }
    }
    // The separator shows the sample's drop-frame bit as it stands, at any
    // rate: the text says what the sample says.
    const bool firstField = (flags & TANDREL_FLAG_VIDEO) && !(flags & TANDREL_FLAG_FIELD2);
    const bool dropBit = (flags & TANDREL_FLAG_DROP_FRAME) != 0;
    // '.' and ',' mark a field-accurate sample's first field, without and with drop frame; ':' and
    // ';' mark the rest.
    const char* separator = firstField ? (dropBit ? "," : ".") : (dropBit ? ";" : ":");
    char out[32];
    std::snprintf(out, sizeof out, "%02d:%02d:%02d%s%02d", hours, minutes, seconds, separator, frames);
    // The formatted form is 11 characters here, so copying 12 bytes includes its terminator.
    std::memcpy(text, out, kTextLength + 1);
    return TRUE;
}

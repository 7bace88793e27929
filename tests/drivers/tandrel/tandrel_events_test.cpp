// Events, notices and hints of TANDRELKD's devices as an application sees
// them: periodic events on the fields their period and phase name, a
// notice queue that a slow reader lets fill up, and the reader proxy's
// code made from an application's hint in each of its modes.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "drivers/tandrel/tandrel_driver.h"
#include "tests/drivers/tandrel/tandrel_machine.h"

namespace {

class TandrelEvents : public TandrelMachine {
protected:
    // The field the clock device last counted.
    ULONG ClockField(HANDLE clock)
    {
        TANDREL_CLOCK_STATE state{};
        EXPECT_EQ(Control(clock, IOCTL_TANDREL_MASTER_CLOCK_QUERY, nullptr, 0, &state, sizeof state).status, STATUS_SUCCESS);
        return state.ReferenceField;
    }
};

TEST_F(TandrelEvents, APeriodicEventIsSetOnTheFieldsOfItsPhaseOnly)
{
    HANDLE clock = Open("MasterClock", true);
    HANDLE reader = Open("LTCReader", false);  // any device, even a monitor handle, may ask
    ASSERT_NE(clock, INVALID_HANDLE_VALUE);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    struct Case {
        USHORT period, phase;
        HANDLE on;
        HANDLE event;
    } cases[] = {{4, 1, clock, nullptr}, {1, 0, reader, nullptr}, {3, 2, reader, nullptr}, {2, 0, clock, nullptr}};
    for (Case& c : cases) {
        c.event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        TANDREL_PERIODIC_EVENT request{Handle(c.event), c.period, c.phase};
        ASSERT_EQ(Control(c.on, IOCTL_TANDREL_ENABLE_PERIODIC_EVENT, request).status, STATUS_SUCCESS) << c.period;
    }
    // Neither a period of 0 nor a phase that never comes.
    HANDLE spare = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    for (auto bad : {TANDREL_PERIODIC_EVENT{Handle(spare), 0, 0}, TANDREL_PERIODIC_EVENT{Handle(spare), 4, 4},
                     TANDREL_PERIODIC_EVENT{Handle(spare), 1, 1}})
        EXPECT_EQ(Control(clock, IOCTL_TANDREL_ENABLE_PERIODIC_EVENT, bad).status, STATUS_INVALID_PARAMETER) << bad.Period;

    // Whatever fields set before the count starts is taken first.
    RunFields(2);
    for (const Case& c : cases) WaitForSingleObject(c.event, 0);
    for (int n = 0; n < 24; ++n) {
        RunFields(1);
        const ULONG field = ClockField(clock);
        for (const Case& c : cases) {
            const bool due = c.period < 2 || field % c.period == c.phase;
            EXPECT_EQ(WaitForSingleObject(c.event, 0) == WAIT_OBJECT_0, due)
                << "period " << c.period << " phase " << c.phase << " field " << field;
        }
    }
    // Disabled by the handle that enabled it; another handle or an event
    // never enabled finds nothing.
    ULONG first = Handle(cases[0].event);
    EXPECT_EQ(Control(reader, IOCTL_TANDREL_DISABLE_PERIODIC_EVENT, &first, 4, nullptr, 0).status, STATUS_UNSUCCESSFUL);
    ULONG never = Handle(spare);
    EXPECT_EQ(Control(clock, IOCTL_TANDREL_DISABLE_PERIODIC_EVENT, &never, 4, nullptr, 0).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Control(clock, IOCTL_TANDREL_DISABLE_PERIODIC_EVENT, &first, 4, nullptr, 0).status, STATUS_SUCCESS);
    RunFields(8);
    WaitForSingleObject(cases[0].event, 0);
    RunFields(8);
    EXPECT_EQ(WaitForSingleObject(cases[0].event, 0), DWORD(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForSingleObject(cases[1].event, 0), DWORD(WAIT_OBJECT_0));
    for (const Case& c : cases) CloseHandle(c.event);
    CloseHandle(spare);
}

// Events on a device's start with leads of their own: every one is set
// its lead before the start, and the start falls on the first field of a
// frame. Starts with the largest lead 0 to 5 are tried in turn.
TEST_F(TandrelEvents, StartEventsWithLeadsAreSetTheirLeadBeforeOneEvenStartField)
{
    HANDLE clock = Open("MasterClock", true);
    ASSERT_NE(clock, INVALID_HANDLE_VALUE);
    HANDLE semaphore = CreateSemaphoreA(nullptr, 0, 64, nullptr);
    ULONG handle = Handle(semaphore);
    ASSERT_EQ(Control(clock, IOCTL_TANDREL_ENABLE_NOTIFICATIONS, &handle, 4, nullptr, 0).status, STATUS_SUCCESS);
    RunFields(2);
    for (uint32_t largest = 0; largest <= 5; ++largest) {
        SCOPED_TRACE(largest);
        const uint32_t leads[3] = {0, largest / 2, largest};
        HANDLE events[3];
        for (int i = 0; i < 3; ++i) {
            events[i] = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            TANDREL_EVENT_REQUEST request{TANDREL_EVENT_ON_START, Handle(events[i]), leads[i], 0};
            ASSERT_EQ(Control(clock, IOCTL_TANDREL_SET_EVENT, request).status, STATUS_SUCCESS);
        }
        const ULONG asked = ClockField(clock);
        ASSERT_EQ(Control(clock, IOCTL_TANDREL_START, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
        LONG setAt[3] = {-1, -1, -1};
        LONG startedAt = -1;
        for (int n = 0; n < 16 && startedAt < 0; ++n) {
            RunFields(1);
            const ULONG field = ClockField(clock);
            for (int i = 0; i < 3; ++i)
                if (setAt[i] < 0 && WaitForSingleObject(events[i], 0) == WAIT_OBJECT_0) setAt[i] = LONG(field);
            TANDREL_CLOCK_STATE notice{};
            while (Control(clock, IOCTL_TANDREL_MASTER_CLOCK_GET_QUEUED_EVENT, nullptr, 0, &notice, sizeof notice).status ==
                   STATUS_SUCCESS)
                if (notice.Notice == TANDREL_CLOCK_STARTED) startedAt = LONG(notice.ReferenceField);
        }
        ASSERT_GE(startedAt, 0);
        EXPECT_EQ(startedAt % 2, 0);
        // Scheduled at the next field: the first even field after it that
        // the largest lead can still reach.
        const ULONG reach = asked + 1 + largest;
        EXPECT_EQ(ULONG(startedAt), reach + ((reach & 1) ? 1 : 2));
        for (int i = 0; i < 3; ++i) EXPECT_EQ(setAt[i], startedAt - LONG(leads[i])) << "lead " << leads[i];
        ASSERT_EQ(Control(clock, IOCTL_TANDREL_STOP, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
        RunFields(6);
        for (HANDLE e : events) CloseHandle(e);
    }
    CloseHandle(semaphore);
}

// The clock counts from its own start, field by field, against a model:
// the first field it runs is running field 0 with no frame counted; each
// later field adds one to the running count and each first field (bit 16
// clear) one frame; the flags carry the rate and the field's parity. A stop
// clears the frames and the running count, and a second start counts from
// 0 again.
TEST_F(TandrelEvents, TheClockCountsFramesFromItsOwnStartOnEachFirstField)
{
    HANDLE clock = Open("MasterClock", true);
    ASSERT_NE(clock, INVALID_HANDLE_VALUE);
    auto query = [&] {
        TANDREL_CLOCK_STATE state{};
        EXPECT_EQ(Control(clock, IOCTL_TANDREL_MASTER_CLOCK_QUERY, nullptr, 0, &state, sizeof state).status, STATUS_SUCCESS);
        return state;
    };
    HANDLE semaphore = CreateSemaphoreA(nullptr, 0, 8, nullptr);
    ULONG handle = Handle(semaphore);
    ASSERT_EQ(Control(clock, IOCTL_TANDREL_ENABLE_NOTIFICATIONS, &handle, 4, nullptr, 0).status, STATUS_SUCCESS);
    RunFields(2);
    const ULONG rate = query().Flags & TANDREL_FLAG_RATE_MASK;
    EXPECT_TRUE(rate == 29 || rate == 30 || rate == 25) << rate;
    // A start and a stop are each one notice, raw 1 and 3, read in the
    // application's form as 17 and 19, carrying the count at that field.
    auto notice = [&](ULONG code, ULONG raw, ULONG converted, int32_t running) {
        if (WaitForSingleObject(semaphore, 0) != WAIT_OBJECT_0) {
            ADD_FAILURE() << "no notice " << raw;
            return;
        }
        if (raw == TANDREL_CLOCK_STARTED) {
            TANDREL_CLOCK_STATE n{};
            ASSERT_EQ(Control(clock, code, nullptr, 0, &n, sizeof n).status, STATUS_SUCCESS);
            EXPECT_EQ(n.Notice, raw);
            EXPECT_EQ(n.Frames, 0u);
            EXPECT_EQ(n.RunningFieldCount, running);
        } else {
            TANDREL_INPUT_STATE n{};
            ASSERT_EQ(Control(clock, code, nullptr, 0, &n, sizeof n).status, STATUS_SUCCESS);
            EXPECT_EQ(n.Notice, converted);
            EXPECT_EQ(n.Delivered.Frame, 0);
            EXPECT_EQ(n.RunningFieldCount, running);
        }
        EXPECT_EQ(WaitForSingleObject(semaphore, 0), DWORD(WAIT_TIMEOUT));
    };
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(Control(clock, IOCTL_TANDREL_START, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
        // The start takes effect at a field the driver picks: find it.
        TANDREL_CLOCK_STATE state{};
        for (int n = 0; n < 8 && !state.State; ++n) {
            RunFields(1);
            state = query();
        }
        ASSERT_EQ(state.State, 1u);
        notice(IOCTL_TANDREL_MASTER_CLOCK_GET_QUEUED_EVENT, TANDREL_CLOCK_STARTED, 17, 0);
        const ULONG startField = state.ReferenceField;
        EXPECT_EQ(state.RunningFieldCount, 0);
        EXPECT_EQ(state.Frames, 0u);
        ULONG frames = 0;
        for (int n = 1; n <= 9; ++n) {
            RunFields(1);
            state = query();
            const ULONG field = state.ReferenceField;
            ASSERT_EQ(field, startField + ULONG(n));
            if ((field & 1) == 0) ++frames;
            EXPECT_EQ(state.RunningFieldCount, n) << "field " << field;
            EXPECT_EQ(state.Frames, frames) << "field " << field;
            EXPECT_EQ(state.Flags, rate | ((field & 1) ? TANDREL_FLAG_FIELD2 : 0u)) << "field " << field;
        }
        ASSERT_EQ(Control(clock, IOCTL_TANDREL_STOP, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
        for (int n = 0; n < 8 && state.State; ++n) {
            RunFields(1);
            state = query();
        }
        EXPECT_EQ(state.State, 0u);
        EXPECT_EQ(state.Frames, 0u);
        EXPECT_EQ(state.RunningFieldCount, -1);
        notice(IOCTL_TANDREL_GET_QUEUED_NOTICE, TANDREL_CLOCK_STOPPED, 19, -1);
    }
    CloseHandle(semaphore);
}

// A queue whose semaphore's limit is 4 takes 4 notices; the fifth flushes
// it and leaves the overflow notice alone, with the semaphore counting
// that one; nothing more is queued until it is read.
TEST_F(TandrelEvents, AFullNoticeQueueLeavesOneOverflowNoticeUntilItIsRead)
{
    HANDLE clock = Open("MasterClock", true);
    ASSERT_NE(clock, INVALID_HANDLE_VALUE);
    HANDLE semaphore = CreateSemaphoreA(nullptr, 0, 4, nullptr);
    ULONG handle = Handle(semaphore);
    ASSERT_EQ(Control(clock, IOCTL_TANDREL_ENABLE_NOTIFICATIONS, &handle, 4, nullptr, 0).status, STATUS_SUCCESS);
    RunFields(2);
    // Each start and each stop is one notice.
    auto toggle = [&](ULONG code) {
        ASSERT_EQ(Control(clock, code, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
        RunFields(8);
    };
    auto pop = [&](TANDREL_CLOCK_STATE* notice) {
        return Control(clock, IOCTL_TANDREL_MASTER_CLOCK_GET_QUEUED_EVENT, nullptr, 0, notice, sizeof *notice).status;
    };
    for (ULONG code : {IOCTL_TANDREL_START, IOCTL_TANDREL_STOP, IOCTL_TANDREL_START, IOCTL_TANDREL_STOP}) toggle(code);
    // Four notices, counted four times by the semaphore.
    int counted = 0;
    while (WaitForSingleObject(semaphore, 0) == WAIT_OBJECT_0) ++counted;
    EXPECT_EQ(counted, 4);
    ReleaseSemaphore(semaphore, counted, nullptr);
    toggle(IOCTL_TANDREL_START);  // the fifth
    toggle(IOCTL_TANDREL_STOP);   // not queued: the overflow stands
    counted = 0;
    while (WaitForSingleObject(semaphore, 0) == WAIT_OBJECT_0) ++counted;
    EXPECT_EQ(counted, 1);
    TANDREL_CLOCK_STATE notice{};
    ASSERT_EQ(pop(&notice), STATUS_SUCCESS);
    EXPECT_EQ(notice.Notice, TANDREL_CLOCK_OVERFLOW);
    EXPECT_NE(pop(&notice), STATUS_SUCCESS);
    // Read: the next notice is queued again.
    toggle(IOCTL_TANDREL_START);
    ASSERT_EQ(pop(&notice), STATUS_SUCCESS);
    EXPECT_EQ(notice.Notice, TANDREL_CLOCK_STARTED);
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), DWORD(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), DWORD(WAIT_TIMEOUT));
    CloseHandle(semaphore);
}

// Adding fields counts round the day whatever the sizes: a model in 64
// bits against the driver's arithmetic, over frame counts and field
// counts past 32 bits.
TEST(TandrelFieldArithmetic, AddingFieldsCountsRoundTheDayForAnyCount)
{
    const ULONG rates[] = {24, 25, 29 | TANDREL_FLAG_DROP_FRAME, 30};
    const int64_t frames[] = {0, 1, 1234567, 2073599, 0x7FFFFFFF, -1, INT32_MIN};
    const int64_t counts[] = {0, 1, -1, 2, 0x7FFFFFFF, 0x80000000LL, -0x80000001LL, 0x100000000LL + 3,
                              int64_t(1) << 40, -(int64_t(1) << 40) - 5, int64_t(1) << 62};
    for (ULONG rate : rates) {
        const int64_t day = TandrelFramesPerDay(rate), fields = 2 * day;
        for (int64_t frame : frames)
            for (ULONG second : {0u, 1u})
                for (int64_t count : counts) {
                    TANDREL_SAMPLE s{LONG(frame), 5, rate | (second ? TANDREL_FLAG_FIELD2 : 0)};
                    const int64_t from = ((frame * 2 + second) % fields + fields) % fields;
                    const int64_t want = ((from + count % fields) % fields + fields) % fields;
                    TANDREL_SAMPLE got = TandrelAddFields(s, count);
                    const int64_t position = int64_t(got.Frame) * 2 + ((got.Flags & TANDREL_FLAG_FIELD2) ? 1 : 0);
                    EXPECT_EQ(position, want) << "rate " << (rate & 0xFF) << " frame " << frame << " field " << second
                                              << " + " << count;
                    EXPECT_EQ(got.UserBits, 5u);
                }
    }
}

// What the proxy delivers, field by field, for a hint of each mode,
// against a model of the mode. The hint takes effect at an unknown field
// e, so the model is held to what consecutive fields show: the frame and
// field of each against the one before.
TEST_F(TandrelEvents, TheProxyDeliversEachHintModeAndOnlyItsOwnerMayChangeIt)
{
    HANDLE proxy = Open("SMPTE12MReaderProxy", true);
    HANDLE other = Open("SMPTE12MReaderProxy", false);
    HANDLE clock = Open("MasterClock", false);
    ASSERT_NE(proxy, INVALID_HANDLE_VALUE);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    const int64_t day = 2160000, fields = 2 * day;  // 25 frames a second
    const int64_t start = 2 * 1234567;              // field position of the hint's sample
    struct Case {
        const char* name;
        uint32_t mode;
        int32_t numerator, offset, denominator, fieldOffset;
        bool valid;
        int64_t step;  // field positions from one field to the next (mode 3, offset 0, denominator 1)
    } cases[] = {
        {"none", 0, 0, 0, 0, 0, false, 0},
        {"hold", 1, 0, 0, 0, 0, true, 0},
        {"hold with parity", 2, 0, 0, 0, 0, true, 0},
        {"one field a field", 4, 0, 0, 0, 3, true, 1},
        {"scaled by 3", 3, 3, 0, 1, 0, true, 3},
        {"scaled backwards", 3, -7, 0, 1, 0, true, -7},
        {"scaled past 32 bits", 3, 0x40000000, 0, 1, 0, true, 0x40000000},
        {"scaled most backwards", 3, INT32_MIN, 0, 1, 0, true, int64_t(INT32_MIN)},
        {"scaled without denominator", 3, 1, 0, 0, 0, false, 0},
    };
    RunFields(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TANDREL_HINT hint{{LONG(start / 2), 0x11223344, 25}, c.fieldOffset, c.mode, c.numerator, c.offset, c.denominator};
        ASSERT_EQ(Control(proxy, IOCTL_TANDREL_SMPTE12M_PROXY_SET_HINTED_SAMPLE, hint).status, STATUS_SUCCESS);
        // Another handle's hint is refused and changes nothing.
        TANDREL_HINT foreign = hint;
        foreign.Mode = 1;
        foreign.Sample.Frame = 7;
        EXPECT_EQ(Control(other, IOCTL_TANDREL_SMPTE12M_PROXY_SET_HINTED_SAMPLE, foreign).status, STATUS_DEVICE_BUSY);
        RunFields(1);
        TANDREL_INPUT_STATE before{};
        for (int n = 0; n < 6; ++n) {
            RunFields(1);
            TANDREL_INPUT_STATE now{};
            ASSERT_EQ(Control(proxy, IOCTL_TANDREL_SMPTE12M_GET_SAMPLE, nullptr, 0, &now, sizeof now).status, STATUS_SUCCESS);
            TANDREL_CLOCK_STATE field{};
            ASSERT_EQ(Control(clock, IOCTL_TANDREL_MASTER_CLOCK_QUERY, nullptr, 0, &field, sizeof field).status, STATUS_SUCCESS);
            EXPECT_EQ(now.ReferenceField, field.ReferenceField + ULONG(c.fieldOffset));
            EXPECT_EQ((now.Delivered.Flags & TANDREL_FLAG_INVALID) == 0, c.valid);
            if (!c.valid) continue;
            EXPECT_EQ(now.Delivered.UserBits, 0x11223344u);
            const int64_t position = int64_t(now.Delivered.Frame) * 2 + ((now.Delivered.Flags & TANDREL_FLAG_FIELD2) ? 1 : 0);
            ASSERT_GE(position, 0);
            ASSERT_LT(position, fields);
            if (n == 0) {
                before = now;
                continue;
            }
            const int64_t last = int64_t(before.Delivered.Frame) * 2 + ((before.Delivered.Flags & TANDREL_FLAG_FIELD2) ? 1 : 0);
            const int64_t passed = int64_t(now.ReferenceField - before.ReferenceField);
            int64_t want;
            if (c.mode == 1)
                want = last;
            else if (c.mode == 2)
                want = (passed & 1) ? (last ^ 1) : last;
            else
                want = (((last + passed * c.step) % fields) + fields) % fields;
            EXPECT_EQ(position, want) << "field " << now.ReferenceField;
            before = now;
        }
    }
    // The owner's close lets another handle hint.
    Close(proxy);
    TANDREL_HINT hint{{100, 0, 25}, 0, 1, 0, 0, 0};
    RunFields(1);
    EXPECT_EQ(Control(other, IOCTL_TANDREL_SMPTE12M_PROXY_SET_HINTED_SAMPLE, hint).status, STATUS_SUCCESS);
    RunFields(2);
    TANDREL_INPUT_STATE now{};
    ASSERT_EQ(Control(other, IOCTL_TANDREL_SMPTE12M_GET_SAMPLE, nullptr, 0, &now, sizeof now).status, STATUS_SUCCESS);
    EXPECT_EQ(now.Delivered.Frame, 100);
}

}  // namespace

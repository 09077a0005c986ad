// Time stamps: the two RFC 3339 forms, patterns, parsing (offsets, fractions, range checks),
// Unix conversions and the manual clock.
#include "base/time.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/eventually.hpp"

namespace orvi {
namespace {

using namespace std::chrono;

// 2026-10-04T06:08:12Z
constexpr std::int64_t kBaseSeconds = 1'791'094'092;

// The sum is held in 64-bit nanoseconds, so seconds must stay within about 9.2 billion of the
// epoch; kBaseSeconds gives about 1.79e18 of at most 9.22e18. nanos may exceed one second:
// at(kBaseSeconds, 1'500'000'000) is the base plus 1.5 s.
WallTime at(std::int64_t seconds, std::int64_t nanos = 0) { return WallTime(nanoseconds(seconds * 1'000'000'000 + nanos)); }

// Fraction digits come in groups of three: none, 3, 6 or 9, the smallest group that loses nothing.
// 373'400'000 ns is not whole milliseconds, so it prints as .373400, and a single nanosecond needs
// all nine digits.
TEST(TimeFormat, Rfc3339UtcUsesTheFewestExactFractionDigits) {
    struct Case {
        std::int64_t nanos;
        const char* text;
    };
    const Case cases[] = {
        {0, "2026-10-04T06:08:12+00:00"},
        {373'000'000, "2026-10-04T06:08:12.373+00:00"},
        {1'000'000, "2026-10-04T06:08:12.001+00:00"},
        {373'400'000, "2026-10-04T06:08:12.373400+00:00"},
        {1'000, "2026-10-04T06:08:12.000001+00:00"},
        {373'400'001, "2026-10-04T06:08:12.373400001+00:00"},
        {1, "2026-10-04T06:08:12.000000001+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(time::rfc3339_utc(at(kBaseSeconds, c.nanos)), c.text);
}

// The rest below a millisecond is cut, not rounded: 373'999'999 ns prints .373, where rounding
// would give .374. Unlike the other form, the three digits are written even when they are zero.
TEST(TimeFormat, MillisZTruncatesToThreeDigits) {
    EXPECT_EQ(time::rfc3339_millis_z(at(kBaseSeconds, 373'999'999)), "2026-10-04T06:08:12.373Z");
    EXPECT_EQ(time::rfc3339_millis_z(at(kBaseSeconds)), "2026-10-04T06:08:12.000Z");
    EXPECT_EQ(time::rfc3339_millis_z(at(0)), "1970-01-01T00:00:00.000Z");
    // Before the epoch the fraction still counts forward from the whole second below.
    EXPECT_EQ(time::rfc3339_millis_z(WallTime(-1ms)), "1969-12-31T23:59:59.999Z");
    // Minus one nanosecond lies in second -1 with 999'999'999 ns past it, hence the last second of
    // 1969 and nine nines.
    EXPECT_EQ(time::rfc3339_utc(WallTime(-1ns)), "1969-12-31T23:59:59.999999999+00:00");
}

// 2000 is a leap year by the 400-year rule and 1900 is not by the 100-year rule, so days on both
// sides of the epoch go through the full Gregorian rule.
TEST(TimeFormat, CalendarEdges) {
    EXPECT_EQ(time::rfc3339_utc(WallTime(sys_days(2024y / February / 29))), "2024-02-29T00:00:00+00:00");
    EXPECT_EQ(time::rfc3339_utc(WallTime(sys_days(2000y / December / 31) + 23h + 59min + 59s)),
              "2000-12-31T23:59:59+00:00");
    EXPECT_EQ(time::rfc3339_utc(WallTime(sys_days(1900y / March / 1))), "1900-03-01T00:00:00+00:00");
}

// The offset is in signed minutes and moves only the fields shown; the instant stays the same.
// 06:08:12 less 5 h 30 min is 00:38:12, and less 7 h it falls back to 23:08:12 on the day before,
// so the date has to be worked out after the shift.
TEST(TimeFormat, OffsetForm) {
    EXPECT_EQ(time::rfc3339_with_offset(at(kBaseSeconds), 120), "2026-10-04T08:08:12+02:00");
    EXPECT_EQ(time::rfc3339_with_offset(at(kBaseSeconds, 5'000'000), -330), "2026-10-04T00:38:12.005-05:30");
    EXPECT_EQ(time::rfc3339_with_offset(at(kBaseSeconds), -420), "2026-10-03T23:08:12-07:00");
}

TEST(TimeFormat, Patterns) {
    WallTime t = at(kBaseSeconds, 373'000'000);
    EXPECT_EQ(time::format_utc(t, "%Y-%m-%d %H:%M:%S"), "2026-10-04 06:08:12");
    EXPECT_EQ(time::format_utc(t, "log-%Y%m%d.txt"), "log-20261004.txt");
    // A doubled percent sign gives one; an unknown letter after it and a lone sign at the end of
    // the pattern are copied as they stand.
    EXPECT_EQ(time::format_utc(t, "100%% %q %"), "100% %q %");
    EXPECT_EQ(time::format_utc(t, ""), "");
}

TEST(TimeParse, AcceptedForms) {
    struct Case {
        const char* text;
        WallTime expected;
        // The sign covers hours and minutes together: -05:30 is -(5 * 60 + 30) = -330, not -270.
        int offset_minutes;
    };
    // Either case of T and Z, a space between date and time, and -00:00 are all taken. Fraction
    // digits past the ninth are dropped, so .1234567891234 reads as 123'456'789 ns.
    const Case cases[] = {
        {"2026-10-04T06:08:12Z", at(kBaseSeconds), 0},
        {"2026-10-04t06:08:12z", at(kBaseSeconds), 0},
        {"2026-10-04 06:08:12+00:00", at(kBaseSeconds), 0},
        {"2026-10-04T08:08:12+02:00", at(kBaseSeconds), 120},
        {"2026-10-04T00:38:12-05:30", at(kBaseSeconds), -330},
        {"2026-10-03T23:08:12-07:00", at(kBaseSeconds), -420},
        {"2026-10-04T06:08:12-00:00", at(kBaseSeconds), 0},
        {"2026-10-04T06:08:12.5Z", at(kBaseSeconds, 500'000'000), 0},
        {"2026-10-04T06:08:12.373400001Z", at(kBaseSeconds, 373'400'001), 0},
        {"2026-10-04T06:08:12.1234567891234Z", at(kBaseSeconds, 123'456'789), 0},
        {"2024-02-29T00:00:00Z", WallTime(sys_days(2024y / February / 29)), 0},
        {"2000-02-29T00:00:00Z", WallTime(sys_days(2000y / February / 29)), 0},
        {"1969-12-31T23:59:59.999Z", WallTime(-1ms), 0},
        // A leap second is folded into the last nanosecond of its minute.
        {"2016-12-31T23:59:60Z", WallTime(sys_days(2017y / January / 1)) - 1ns, 0},
    };
    for (const auto& c : cases) {
        auto r = time::parse_rfc3339_offset(c.text);
        ASSERT_TRUE(r.ok()) << c.text;
        EXPECT_EQ(r->instant, c.expected) << c.text;
        EXPECT_EQ(r->offset_minutes, c.offset_minutes) << c.text;
        // The plain parser must give the same instant as the one that also reports the offset.
        EXPECT_EQ(time::parse_rfc3339(c.text).value(), c.expected) << c.text;
    }
}

// Each text breaks one rule: a part missing or too short, a stray character or space, a field out
// of range, or a day the month does not have. Second 60 is accepted as a leap second, but 61 is
// not. 64-bit nanoseconds reach only from 1677 to 2262, so years 1 and 9999 are refused instead of
// wrapping.
TEST(TimeParse, RefusedForms) {
    for (const char* text : {
             "", "2026-10-04", "2026-10-04T06:08:12", "2026-10-04T06:08Z", "2026-10-04X06:08:12Z",
             "2026-10-04T06:08:12.Z", "2026-10-04T06:08:12+0200", "2026-10-04T06:08:12+02", "2026-10-04T06:08:12 Z",
             "2026-10-04T06:08:12Z ", " 2026-10-04T06:08:12Z", "2026-1-04T06:08:12Z", "2026-13-01T00:00:00Z",
             "2026-00-01T00:00:00Z", "2026-01-00T00:00:00Z", "2026-04-31T00:00:00Z", "2023-02-29T00:00:00Z",
             "1900-02-29T00:00:00Z", "2026-10-04T24:00:00Z", "2026-10-04T23:60:00Z", "2026-10-04T23:59:61Z",
             "2026-10-04T06:08:12+24:00", "2026-10-04T06:08:12+02:60", "+2026-10-04T06:08:12Z",
             "9999-12-31T23:59:59Z", "0001-01-01T00:00:00Z",  // outside the nanosecond range
         }) {
        auto r = time::parse_rfc3339(text);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error(), "invalid RFC 3339 time stamp");
    }
}

// The seconds cover the base, the epoch, a time before it (-86'401 is 1969-12-30T23:59:59) and a
// leap day (951'782'400 is 2000-02-29T00:00:00). With the -90 offset the last one is written as
// 22:30 on the 28th and must still read back as the same instant.
TEST(TimeParse, RoundTripsBothForms) {
    for (std::int64_t nanos : {0ll, 1ll, 999ll, 373'000'000ll, 373'400'000ll, 999'999'999ll}) {
        for (std::int64_t seconds : {kBaseSeconds, std::int64_t{0}, std::int64_t{-86'401}, std::int64_t{951'782'400}}) {
            WallTime t = at(seconds, nanos);
            EXPECT_EQ(time::parse_rfc3339(time::rfc3339_utc(t)).value(), t) << time::rfc3339_utc(t);
            EXPECT_EQ(time::parse_rfc3339(time::rfc3339_with_offset(t, -90)).value(), t);
            auto millis = time::parse_rfc3339(time::rfc3339_millis_z(t)).value();
            // The millisecond form loses the finer digits, so the result is compared with the
            // floor. A cast toward zero would differ before the epoch: -86'401 s plus 1 ns floors
            // to -86'401.000 s but casts to -86'400.999 s.
            EXPECT_EQ(millis, floor<milliseconds>(t));
        }
    }
}

// Conversions round down, not toward zero, so one nanosecond before the epoch is already
// millisecond -1 and second -1.
TEST(TimeUnix, FloorsAndConverts) {
    EXPECT_EQ(time::unix_millis(at(kBaseSeconds, 373'999'999)), kBaseSeconds * 1000 + 373);
    EXPECT_EQ(time::unix_seconds(at(kBaseSeconds, 999'999'999)), kBaseSeconds);
    EXPECT_EQ(time::unix_millis(WallTime(-1ns)), -1);
    EXPECT_EQ(time::unix_seconds(WallTime(-1ns)), -1);
    EXPECT_EQ(time::unix_seconds(WallTime(-1s)), -1);
    EXPECT_EQ(time::from_unix_millis(1'500), at(1, 500'000'000));
    EXPECT_EQ(time::from_unix_millis(-1), WallTime(-1ms));
    EXPECT_EQ(time::unix_millis(time::from_unix_millis(kBaseSeconds * 1000 + 7)), kBaseSeconds * 1000 + 7);
    // Far-off values are clamped, not wrapped, and still format.
    WallTime far = time::from_unix_millis(INT64_MAX);
    EXPECT_GT(far, at(kBaseSeconds));
    // INT64_MAX milliseconds times a million does not fit in 64 bits. The type itself ends in
    // April 2262, so the year 2261 shows that the clamp stops short of that end.
    EXPECT_EQ(time::rfc3339_utc(far).substr(0, 4), "2261");
    EXPECT_LT(time::from_unix_millis(INT64_MIN), WallTime());
}

TEST(TimeClocks, SystemClocksMove) {
    WallTime wall = system_wall_clock().now();
    EXPECT_GT(wall, at(kBaseSeconds - 400'000'000));  // after 2013: the clock is real
    MonoTime a = system_monotonic_clock().now();
    MonoTime b = system_monotonic_clock().now();
    // Two readings may fall on the same tick, so equal is allowed and only going backwards fails.
    EXPECT_LE(a, b);
}

// Advancing stands for time passing and moves both faces by the same amount; setting the wall time
// stands for a changed system clock, which must not disturb deadlines on the monotonic face.
TEST(TimeClocks, ManualClockMovesBothFacesOnAdvanceAndOnlyWallOnSet) {
    ManualClock clock(at(kBaseSeconds));
    const WallClock& wall = clock;
    const MonotonicClock& mono = clock.monotonic();
    EXPECT_EQ(wall.now(), at(kBaseSeconds));
    MonoTime m0 = mono.now();
    EXPECT_EQ(clock.mono_now(), m0);

    clock.advance(1500ms);
    EXPECT_EQ(wall.now(), at(kBaseSeconds, 1'500'000'000));
    EXPECT_EQ(mono.now() - m0, 1500ms);

    clock.set_wall(at(0));
    EXPECT_EQ(wall.now(), at(0));
    EXPECT_EQ(mono.now() - m0, 1500ms);

    clock.advance(1ns);
    EXPECT_EQ(wall.now(), at(0, 1));
    EXPECT_EQ(mono.now() - m0, 1500ms + 1ns);

    ManualClock defaulted;
    EXPECT_EQ(time::unix_seconds(defaulted.now()), 1'790'000'000);
}

// A thread waiting for a deadline on a clock, as a timer thread does; counts its wake-ups.
struct DeadlineWaiter {
    // The deadline is captured by value because the parameter ends with the constructor while the
    // thread runs on. The clock is captured by reference and must outlive the waiter.
    DeadlineWaiter(const MonotonicClock& clock, MonoTime deadline)
        : thread([this, &clock, deadline] {
              // The lock is held for each check and released during the wait, so done() can get
              // in. The loop checks the clock again after every wake-up, since a wait may end
              // early or after an advance that was too short.
              std::unique_lock<std::mutex> lk(mutex);
              while (clock.now() < deadline) clock.wait_until(cv, lk, deadline);
              reached = true;
          }) {}
    // Blocks until the thread has seen its deadline. On a manual clock the test must have advanced
    // far enough before the waiter leaves its scope, or the join never returns.
    ~DeadlineWaiter() { thread.join(); }
    bool done() {
        std::lock_guard<std::mutex> lk(mutex);
        return reached;
    }
    std::mutex mutex;
    std::condition_variable cv;
    // Guarded by mutex: written by the thread, read through done().
    bool reached = false;
    std::thread thread;  // last: starts after the members it uses
};

TEST(TimeClocks, AWaitOnTheManualClockEndsWhenItIsAdvancedToTheDeadline) {
    ManualClock clock;
    {
        // Nothing moves the manual clock between these two lines, so both deadlines count from the
        // same start: 10 s and 20 s.
        DeadlineWaiter first(clock.monotonic(), clock.mono_now() + 10s);
        DeadlineWaiter second(clock.monotonic(), clock.mono_now() + 20s);
        clock.advance(9s);
        // The 50 ms are real time, given to a wrongly woken thread to show itself; the manual
        // clock stands at 9 s throughout.
        EXPECT_FALSE(orvi::testing::eventually([&] { return first.done() || second.done(); }, 50ms));
        clock.advance(1s);
        EXPECT_TRUE(orvi::testing::eventually([&] { return first.done(); }));
        EXPECT_FALSE(second.done());
        // Takes the clock far beyond the 20 s deadline. The checks before it are EXPECTs, which do
        // not leave the test, so this line is reached and both joins can finish.
        clock.advance(1h);
        EXPECT_TRUE(orvi::testing::eventually([&] { return second.done(); }));
    }
    // A deadline already reached does not wait at all.
    DeadlineWaiter past(clock.monotonic(), clock.mono_now());
    EXPECT_TRUE(orvi::testing::eventually([&] { return past.done(); }));
}

TEST(TimeClocks, AWaitOnTheSystemClockEndsAtItsDeadline) {
    const auto started = std::chrono::steady_clock::now();
    {
        // The waiter's destructor does the waiting: the scope closes only when the thread has
        // passed its deadline. The start was read before the deadline was computed, so the time
        // measured covers the full 30 ms.
        DeadlineWaiter waiter(system_monotonic_clock(), system_monotonic_clock().now() + 30ms);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);
}

}  // namespace
}  // namespace orvi

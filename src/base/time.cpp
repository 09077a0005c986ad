// RFC 3339 writing and reading on the proleptic Gregorian calendar (std::chrono civil dates,
// no time zone database, no locale), Unix conversions and the clocks.
#include "base/time.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace orvi {
namespace time {
namespace {

using std::chrono::nanoseconds;

// Splits instants into UTC calendar fields to write them as text, and reads text back through a
// cursor that yields an instant and its offset. The writers share `civil_of` for the fields and
// `append_number` for the padding; `parse_rfc3339` is `parse_rfc3339_offset` with the offset
// dropped. The clocks follow. `ManualClock` keeps both readings and its list of waiting condition
// variables under one mutex, so `advance` can move time and wake the waiters in one step. A waiter
// holds its own mutex before it takes the clock's, and that order must stay.
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

struct Civil {
    int year;
    unsigned month, day, hour, minute, second;
    std::int64_t nanos;  // 0 .. 999'999'999
};

// Floors to the day, so the time since midnight is never negative, even before 1970: -1 ns falls
// on day -1 and reads as 1969-12-31 23:59:59 with 999'999'999 nanoseconds.
Civil civil_of(WallTime t) {
    auto day = std::chrono::floor<std::chrono::days>(t);
    std::chrono::year_month_day ymd{std::chrono::sys_days(day)};
    auto since_midnight = std::chrono::duration_cast<nanoseconds>(t - day).count();
    auto seconds = since_midnight / kNanosPerSecond;
    Civil c;
    c.year = static_cast<int>(ymd.year());
    c.month = static_cast<unsigned>(ymd.month());
    c.day = static_cast<unsigned>(ymd.day());
    c.hour = static_cast<unsigned>(seconds / 3600);
    c.minute = static_cast<unsigned>(seconds / 60 % 60);
    c.second = static_cast<unsigned>(seconds % 60);
    c.nanos = since_midnight % kNanosPerSecond;
    return c;
}

// `width` is a minimum: shorter numbers get leading zeros, longer ones are written in full. The
// buffer holds any 64-bit value with its sign, as long as callers keep `width` below 24.
void append_number(std::string& out, long long value, int width) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%0*lld", width, value);
    out += buf;
}

std::string date_time(const Civil& c) {
    std::string out;
    out.reserve(40);
    append_number(out, c.year, 4);
    out += '-';
    append_number(out, c.month, 2);
    out += '-';
    append_number(out, c.day, 2);
    out += 'T';
    append_number(out, c.hour, 2);
    out += ':';
    append_number(out, c.minute, 2);
    out += ':';
    append_number(out, c.second, 2);
    return out;
}

// The fewest of 0, 3, 6 or 9 digits that keep `nanos` exact.
void append_auto_fraction(std::string& out, std::int64_t nanos) {
    if (nanos == 0) return;
    out += '.';
    // The coarsest unit is tried first: 373'000'000 gives "373", 373'500'000 gives "373500" and
    // 1'500 gives "000001500". The padding matters, since these digits stand after the point.
    if (nanos % 1'000'000 == 0) append_number(out, nanos / 1'000'000, 3);
    else if (nanos % 1'000 == 0) append_number(out, nanos / 1'000, 6);
    else append_number(out, nanos, 9);
}

// The result is no longer the same instant. It serves only to make `civil_of` read out local
// calendar fields.
WallTime shift_minutes(WallTime t, int minutes) {
    return t + std::chrono::minutes(minutes);
}

// A cursor over the text; every reader answers false on a mismatch.
struct Reader {
    std::string_view text;
    std::size_t pos = 0;

    // Takes exactly `count` digits, and moves `pos` and sets `out` only when all of them match.
    // The subtraction relies on `pos` never passing the end of the text.
    bool digits(int count, int& out) {
        if (text.size() - pos < static_cast<std::size_t>(count)) return false;
        int value = 0;
        for (int i = 0; i < count; ++i) {
            char ch = text[pos + i];
            if (ch < '0' || ch > '9') return false;
            value = value * 10 + (ch - '0');
        }
        pos += count;
        out = value;
        return true;
    }
    bool literal(char ch) {
        if (pos >= text.size() || text[pos] != ch) return false;
        ++pos;
        return true;
    }
    bool one_of(std::string_view chars, char& out) {
        if (pos >= text.size() || chars.find(text[pos]) == std::string_view::npos) return false;
        out = text[pos++];
        return true;
    }
};

}  // namespace

std::string rfc3339_with_offset(WallTime t, int offset_minutes) {
    Civil c = civil_of(shift_minutes(t, offset_minutes));
    std::string out = date_time(c);
    append_auto_fraction(out, c.nanos);
    // Sign and size are written apart, so that -30 becomes "-00:30"; dividing the signed value
    // would lose the minus in a zero hour.
    int magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    out += offset_minutes < 0 ? '-' : '+';
    append_number(out, magnitude / 60, 2);
    out += ':';
    append_number(out, magnitude % 60, 2);
    return out;
}

std::string rfc3339_utc(WallTime t) { return rfc3339_with_offset(t, 0); }

std::string rfc3339_millis_z(WallTime t) {
    Civil c = civil_of(t);
    std::string out = date_time(c);
    out += '.';
    // Cut, not rounded: 999'999'999 ns is written as "999", so a stamp never runs ahead into the
    // next second.
    append_number(out, c.nanos / 1'000'000, 3);
    out += 'Z';
    return out;
}

std::string format_utc(WallTime t, std::string_view pattern) {
    Civil c = civil_of(t);
    std::string out;
    out.reserve(pattern.size() + 16);
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // A "%" that ends the pattern has no field after it and is copied as it stands.
        if (pattern[i] != '%' || i + 1 == pattern.size()) {
            out += pattern[i];
            continue;
        }
        char field = pattern[++i];
        switch (field) {
            case 'Y': append_number(out, c.year, 4); break;
            case 'm': append_number(out, c.month, 2); break;
            case 'd': append_number(out, c.day, 2); break;
            case 'H': append_number(out, c.hour, 2); break;
            case 'M': append_number(out, c.minute, 2); break;
            case 'S': append_number(out, c.second, 2); break;
            case '%': out += '%'; break;
            default:  // not a field of ours: kept as written
                out += '%';
                out += field;
        }
    }
    return out;
}

Result<OffsetTime> parse_rfc3339_offset(std::string_view text) {
    const auto invalid = [] { return fail("invalid RFC 3339 time stamp"); };
    Reader r{text};
    int year, month, day, hour, minute, second;
    char separator;
    // The readers run from left to right and stop at the first mismatch, so the fields are all set
    // once this check has passed. Only the shape is tested here; the ranges come later.
    if (!r.digits(4, year) || !r.literal('-') || !r.digits(2, month) || !r.literal('-') || !r.digits(2, day) ||
        !r.one_of("Tt ", separator) || !r.digits(2, hour) || !r.literal(':') || !r.digits(2, minute) ||
        !r.literal(':') || !r.digits(2, second))
        return invalid();

    std::int64_t nanos = 0;
    if (r.literal('.')) {
        int fraction_digits = 0;
        while (r.pos < text.size() && text[r.pos] >= '0' && text[r.pos] <= '9') {
            // Digits after the ninth are read past but dropped, which truncates the fraction and
            // keeps `nanos` below one second.
            if (fraction_digits < 9) nanos = nanos * 10 + (text[r.pos] - '0');
            ++fraction_digits;
            ++r.pos;
        }
        if (fraction_digits == 0) return invalid();
        // Scales a short fraction up to nanoseconds: ".37" arrives as 37 and is multiplied by ten
        // seven times, giving 370'000'000.
        for (int i = fraction_digits; i < 9; ++i) nanos *= 10;
    }

    int offset_minutes = 0;
    char sign;
    if (r.one_of("Zz", sign)) {
        offset_minutes = 0;
    } else if (r.one_of("+-", sign)) {
        int off_hour, off_minute;
        if (!r.digits(2, off_hour) || !r.literal(':') || !r.digits(2, off_minute)) return invalid();
        if (off_hour > 23 || off_minute > 59) return invalid();
        offset_minutes = off_hour * 60 + off_minute;
        if (sign == '-') offset_minutes = -offset_minutes;
    } else {
        return invalid();
    }
    // The stamp must be the whole text; even a trailing space is refused.
    if (r.pos != text.size()) return invalid();

    std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                    std::chrono::day(static_cast<unsigned>(day))};
    // `ok()` knows month lengths and leap years, so 2023-02-29 is refused here, before the date is
    // turned into a day count.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return invalid();
    if (second == 60) {  // leap second: the last instant of its minute
        second = 59;
        nanos = kNanosPerSecond - 1;
    }

    // Whole seconds first, so that years outside WallTime's range are refused, not wrapped.
    std::int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
    std::int64_t local_seconds = days * 86'400 + hour * 3600 + minute * 60 + second;
    // The offset is east of UTC, so it is subtracted: 08:00+02:00 is 06:00 UTC.
    std::int64_t utc_seconds = local_seconds - std::int64_t{offset_minutes} * 60;
    // One second less than fits in 64 bits of nanoseconds, so that adding the fraction below
    // cannot overflow.
    constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond - 1;
    if (utc_seconds > kMaxSeconds || utc_seconds < -kMaxSeconds) return invalid();
    WallTime instant{nanoseconds(utc_seconds * kNanosPerSecond + nanos)};
    return OffsetTime{instant, offset_minutes};
}

Result<WallTime> parse_rfc3339(std::string_view text) {
    auto parsed = parse_rfc3339_offset(text);
    if (!parsed) return fail(std::move(parsed).error());
    return parsed->instant;
}

std::int64_t unix_millis(WallTime t) {
    // `floor`, because a plain duration cast rounds toward zero and would put instants just before
    // the epoch in millisecond 0.
    return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}

std::int64_t unix_seconds(WallTime t) {
    return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

WallTime from_unix_millis(std::int64_t ms) {
    // Nanoseconds overflow beyond about ±292 years: clamp to a bound that still leaves room
    // for calendar arithmetic (about 1678-06 .. 2261-07).
    constexpr std::int64_t kLimit = 9'200'000'000'000;
    if (ms > kLimit) ms = kLimit;
    if (ms < -kLimit) ms = -kLimit;
    // The conversion to nanoseconds multiplies by 1'000'000. With the clamp it reaches 9.2e18 at
    // most, just under the 64-bit limit of about 9.22e18, so the clamp must come first.
    return WallTime(std::chrono::milliseconds(ms));
}

}  // namespace time

WallTime SystemWallClock::now() const {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

MonoTime SystemMonotonicClock::now() const { return std::chrono::steady_clock::now(); }

void MonotonicClock::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                                MonoTime deadline) const {
    // Sleeps on the steady clock for as long as this clock needs to reach the deadline; a far
    // deadline is cut to a day, which callers see as an early return.
    const auto left = deadline - now();
    // A deadline already reached returns without releasing `lock`. The outcome of the wait below
    // is not passed on, so callers must test their own condition and the time again.
    if (left <= MonoTime::duration::zero()) return;
    cv.wait_for(lock, std::min<MonoTime::duration>(left, std::chrono::hours(24)));
}

// Never destroyed, so threads still running at exit can read them.
const WallClock& system_wall_clock() {
    static const auto* clock = new SystemWallClock();
    return *clock;
}

const MonotonicClock& system_monotonic_clock() {
    static const auto* clock = new SystemMonotonicClock();
    return *clock;
}

// The monotonic face points back at this object, so the clock must stay at one address; its mutex
// member already rules out copying and moving.
ManualClock::ManualClock(WallTime start) : wall_(start), mono_(std::chrono::hours(1)) { mono_face_.owner = this; }

WallTime ManualClock::now() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return wall_;
}

MonoTime ManualClock::mono_now() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return mono_;
}

// Both readings move before the notification. The pointers in `waiters_` stay usable during the
// loop because a waiter needs this same mutex to take its entry out.
void ManualClock::advance(std::chrono::nanoseconds by) {
    std::lock_guard<std::mutex> lk(mutex_);
    wall_ += by;
    mono_ += std::chrono::duration_cast<MonoTime::duration>(by);
    for (auto* cv : waiters_) cv->notify_all();
}

// The caller holds `lock`. The clock's mutex is released before the wait, otherwise `advance`
// could not run while a thread sleeps here.
void ManualClock::wait_mono_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                                  MonoTime deadline) const {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (mono_ >= deadline) return;
        waiters_.insert(&cv);
    }
    // `advance` does not take the waiter's mutex, so a notification sent between the check
    // above and the wait below is missed; the short bound turns that into a brief delay.
    cv.wait_for(lock, std::chrono::milliseconds(2));
    std::lock_guard<std::mutex> lk(mutex_);
    // Erases one entry by iterator. Erasing by value would also remove the entries of other
    // threads waiting on the same condition variable, and their own `find` would then come back
    // empty.
    waiters_.erase(waiters_.find(&cv));
}

// Wakes nobody: deadlines are measured on the monotonic face, which does not change here.
void ManualClock::set_wall(WallTime t) {
    std::lock_guard<std::mutex> lk(mutex_);
    wall_ = t;
}

}  // namespace orvi

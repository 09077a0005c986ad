// Time stamps and clocks.
// Two RFC 3339 forms are written, both in UTC:
//   - `rfc3339_utc`: "+00:00" suffix with the fewest of 0, 3, 6 or 9 fraction digits that
//     keep the value exact ("2026-10-04T06:08:12+00:00", "2026-10-04T06:08:12.373+00:00");
//   - `rfc3339_millis_z`: exactly three fraction digits and "Z" ("2026-10-04T06:08:12.373Z"),
//     the diagnostics log's form.
// Clocks are interfaces so that tests move time by hand instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace orvi {

using WallTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using MonoTime = std::chrono::steady_clock::time_point;

namespace time {

std::string rfc3339_utc(WallTime t);
std::string rfc3339_millis_z(WallTime t);
// strftime-style fields of the UTC calendar time: %Y %m %d %H %M %S (zero-padded) and %%;
// any other "%" sequence is copied as written.
std::string format_utc(WallTime t, std::string_view pattern);

// Parses RFC 3339 ("T" or "t" or " " between date and time, "Z"/"z" or "+hh:mm"/"-hh:mm",
// any number of fraction digits, the first nine kept as nanoseconds). A leap second (:60) is
// folded into the last nanosecond of its minute. Error: "invalid RFC 3339 time stamp".
Result<WallTime> parse_rfc3339(std::string_view text);

// A time stamp together with the offset it was written in ("Z" and "-00:00" are 0).
struct OffsetTime {
    WallTime instant;
    int offset_minutes = 0;
};
Result<OffsetTime> parse_rfc3339_offset(std::string_view text);
// As `rfc3339_utc`, but the local time of `offset_minutes` east of UTC ("...+02:00").
std::string rfc3339_with_offset(WallTime t, int offset_minutes);

// Whole units since the epoch, rounded down (-1 ns is -1 ms and -1 s).
std::int64_t unix_millis(WallTime t);
std::int64_t unix_seconds(WallTime t);
// Clamped to about 1678..2261, where nanoseconds still fit.
WallTime from_unix_millis(std::int64_t ms);

}  // namespace time

class WallClock {
public:
    virtual ~WallClock() = default;
    virtual WallTime now() const = 0;
};

class MonotonicClock {
public:
    virtual ~MonotonicClock() = default;
    virtual MonoTime now() const = 0;
    // Blocks on `cv` (whose mutex `lock` holds) until it is notified or this clock reaches
    // `deadline`. May return early, as `condition_variable::wait_until` may: callers recheck.
    virtual void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, MonoTime deadline) const;
};

class SystemWallClock final : public WallClock {
public:
    WallTime now() const override;
};

class SystemMonotonicClock final : public MonotonicClock {
public:
    MonoTime now() const override;
};

// Process-wide system clocks, for code that is not handed one.
const WallClock& system_wall_clock();
const MonotonicClock& system_monotonic_clock();

// A clock that only moves when told to; both faces share one offset. Threads waiting on its
// monotonic face wake when it is advanced.
class ManualClock final : public WallClock {
public:
    explicit ManualClock(WallTime start = WallTime(std::chrono::seconds(1'790'000'000)));
    WallTime now() const override;
    MonoTime mono_now() const;
    // Moves both faces (by >= 0).
    void advance(std::chrono::nanoseconds by);
    // Moves only the wall face, as a change of the system time would.
    void set_wall(WallTime t);

    // The monotonic face, for APIs that take a `MonotonicClock`.
    const MonotonicClock& monotonic() const { return mono_face_; }

private:
    struct MonoFace final : MonotonicClock {
        const ManualClock* owner;
        MonoTime now() const override { return owner->mono_now(); }
        void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                        MonoTime deadline) const override {
            owner->wait_mono_until(cv, lock, deadline);
        }
    };
    void wait_mono_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, MonoTime deadline) const;

    mutable std::mutex mutex_;
    WallTime wall_;
    MonoTime mono_;
    MonoFace mono_face_;
    // Condition variables of threads inside `wait_mono_until`, notified by `advance`.
    mutable std::multiset<std::condition_variable*> waiters_;
};

}  // namespace orvi

// Results and their propagation macros, poisoning locks and the error record's JSON form.
#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/detail/error.hpp"
#include "base/json.hpp"
#include "base/lock.hpp"
#include "base/result.hpp"

namespace orvi {
namespace {

// Covers three building blocks: `Result` and `Status` with the macros that pass errors on, the
// `Poisonable` lock, and `ErrorRecord` with its JSON text. The small functions at the top give the
// macros something to leave early from, and their counters show how far they got. Lock calls
// return results themselves, so in the lock tests the first `*` opens the result and the second
// reaches the guarded value.
Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return fail(std::string("not a digit: ") + c);
    return c - '0';
}

// `ORVI_TRY` declares the variable in this scope or returns the error at once, so `reached_end`
// grows only when both digits were good.
Result<int> sum_two(char a, char b, int* reached_end) {
    ORVI_TRY(int x, parse_digit(a));
    ORVI_TRY(int y, parse_digit(b));
    ++*reached_end;
    return x + y;
}

// `checked` counts the characters accepted before the first bad one, since `ORVI_CHECK` returns
// ahead of the increment.
Status check_all(std::string_view text, int* checked) {
    for (char c : text) {
        ORVI_CHECK(parse_digit(c));
        ++*checked;
    }
    return {};
}

TEST(Result, HoldsValueOrError) {
    Result<std::string> ok = std::string("v");
    ASSERT_TRUE(ok.ok());
    EXPECT_TRUE(static_cast<bool>(ok));
    EXPECT_EQ(*ok, "v");
    EXPECT_EQ(ok->size(), 1u);
    EXPECT_EQ(ok.value_or("fallback"), "v");

    Result<std::string> bad = fail("broken");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "broken");
    EXPECT_EQ(bad.value_or("fallback"), "fallback");

    // A default-made `Status` means success, which is also what `return {}` relies on in
    // `check_all`.
    Status done;
    EXPECT_TRUE(done.ok());
    Status failed = fail("no");
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "no");

    // A result of a move-only value, with a custom error type.
    struct Code {
        int value;
    };
    Result<std::unique_ptr<int>, Code> owned = std::make_unique<int>(3);
    // A `unique_ptr` cannot be copied, so `value()` on a moved result has to hand the pointer
    // itself over.
    std::unique_ptr<int> taken = std::move(owned).value();
    EXPECT_EQ(*taken, 3);
    Result<std::unique_ptr<int>, Code> coded = fail(Code{7});
    EXPECT_EQ(coded.error().value, 7);
}

TEST(Result, TryAndCheckPropagateTheFirstErrorAndStopThere) {
    int reached = 0;
    auto good = sum_two('4', '5', &reached);
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(good.value(), 9);
    EXPECT_EQ(reached, 1);

    // Both characters are bad, and the error names x: the second one is not parsed after the first
    // has failed.
    auto first = sum_two('x', 'y', &reached);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error(), "not a digit: x");
    auto second = sum_two('1', 'y', &reached);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "not a digit: y");
    // Still 1 from the good call; neither failing call got past its macros.
    EXPECT_EQ(reached, 1);

    int checked = 0;
    EXPECT_TRUE(check_all("123", &checked).ok());
    EXPECT_EQ(checked, 3);
    checked = 0;
    // '1' and '2' are counted, 'a' stops the loop, and the good '4' after it is not reached.
    auto stopped = check_all("12a4", &checked);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error(), "not a digit: a");
    EXPECT_EQ(checked, 2);
}

TEST(Poisonable, GuardGivesTheValueAndReleasesOnScopeExit) {
    Poisonable<int> counter(5);
    {
        auto guard = counter.lock();
        ASSERT_TRUE(guard.ok());
        **guard += 1;
        EXPECT_FALSE(counter.try_lock().ok());  // held: busy
        // Busy is told apart from poisoned by its empty error text.
        EXPECT_EQ(counter.try_lock().error(), "");
    }
    {
        // The first guard ended with its block, so the lock is free again and holds 5 + 1 = 6.
        auto again = counter.try_lock();
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(**again, 6);
    }
    EXPECT_FALSE(counter.poisoned());
}

TEST(Poisonable, AHolderThatThrowsPoisonsTheLock) {
    Poisonable<std::vector<int>> state;
    EXPECT_THROW(
        {
            auto guard = state.lock();
            ASSERT_TRUE(guard.ok());
            (*guard)->push_back(1);
            throw std::runtime_error("half done");
        },
        std::runtime_error);
    // The exception left the block while the guard was alive. The value may be half changed, so
    // later holders get an error instead of access to it.
    EXPECT_TRUE(state.poisoned());
    auto later = state.lock();
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error(), "poisoned lock: another task failed inside");
    // `try_lock` must give the poison text here, not the empty text that means busy.
    auto tried = state.try_lock();
    ASSERT_FALSE(tried.ok());
    EXPECT_EQ(tried.error(), "poisoned lock: another task failed inside");
}

TEST(Poisonable, TakingTheLockDuringUnwindingOnlyPoisonsOnAFreshFailure) {
    // A guard made while an exception is already in flight (in a destructor) must not count
    // that older exception as its own failure.
    Poisonable<int> state;
    // Its destructor runs while the outer exception is unwinding, so one exception is in flight
    // both when the guard is taken and when it is released. Testing merely for an exception in
    // flight at release would poison the lock by mistake.
    struct Cleanup {
        Poisonable<int>* state;
        ~Cleanup() {
            auto guard = state->lock();
            if (guard.ok()) **guard = 9;
        }
    };
    try {
        // Created inside the `try`, so it is destroyed before the handler runs, while the
        // exception is still uncaught.
        Cleanup cleanup{&state};
        throw std::runtime_error("outer");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(state.poisoned());
    auto guard = state.lock();
    ASSERT_TRUE(guard.ok());
    // The 9 shows that the destructor really got the lock and wrote; otherwise the check for
    // poison would prove nothing.
    EXPECT_EQ(**guard, 9);
}

TEST(Poisonable, CustomTextExplicitPoisonAndMovedGuards) {
    PoisonableLock io(Unit{}, "Der Speicher ist gesperrt.");
    {
        auto guard = io.lock();
        ASSERT_TRUE(guard.ok());
        auto moved = std::move(guard).value();  // the moved-from guard must not poison or unlock
        // Poisons without an exception. The later `lock` must then fail with the text given to the
        // constructor.
        moved.poison();
    }
    auto later = io.lock();
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error(), "Der Speicher ist gesperrt.");
    EXPECT_EQ(io.poison_text(), "Der Speicher ist gesperrt.");
}

TEST(Poisonable, SerialisesHolders) {
    Poisonable<long> total(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&total] {
            // Reading and writing are separate steps, so without mutual exclusion two threads
            // could read the same number and lose an update. 4 threads of 2000 rounds must give
            // exactly 8000.
            for (int i = 0; i < 2000; ++i) {
                auto guard = total.lock();
                ASSERT_TRUE(guard.ok());
                long seen = **guard;
                **guard = seen + 1;
            }
        });
    for (auto& t : threads) t.join();
    auto guard = total.lock();
    ASSERT_TRUE(guard.ok());
    EXPECT_EQ(**guard, 8000);
}

// The record's own members come in a fixed order, not sorted, while those inside `fields` are
// sorted: zeta is given first and alpha is written first.
TEST(ErrorRecord, JsonKeepsTheFieldOrder) {
    ErrorRecord e = ErrorRecord::make("network", "Keine Verbindung", true);
    e.quiet = true;
    e.fields = {{"zeta", 1}, {"alpha", "x"}};
    EXPECT_EQ(json::compact(e.to_json()),
              R"({"code":"network","message":"Keine Verbindung","retryable":true,"basicUi":false,)"
              R"("quiet":true,"passive":false,"fields":{"alpha":"x","zeta":1}})");

    ErrorRecord plain = ErrorRecord::make("internal", "x");
    EXPECT_FALSE(plain.retryable);
    EXPECT_EQ(json::compact(plain.to_json()["fields"]), "{}");
    // Equality goes by content: two records made separately from the same values are equal.
    EXPECT_EQ(plain, ErrorRecord::make("internal", "x"));
    EXPECT_NE(plain, e);
}

TEST(ErrorRecord, FieldsKeepNumberKinds) {
    ErrorRecord e = ErrorRecord::make("c", "m");
    // 18446744073709551615 is the largest uint64 value; a detour through a double or a signed
    // integer would change it.
    e.fields = {{"f", 2.0}, {"n", -1}, {"u", std::uint64_t{18446744073709551615ull}}};
    EXPECT_EQ(json::compact(e.to_json()["fields"]), R"({"f":2.0,"n":-1,"u":18446744073709551615})");
}

}  // namespace
}  // namespace orvi

/*
 * Pins the texts of three error and notice enums in both directions, and the rule for which ends
 * offer no retry. One template walks each table by position, turning the index into a member and
 * checking its text, the parse back and the direct comparison. The later tests cover texts outside
 * the tables, which parse to nothing yet still get an answer on retrying.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/error_codes.hpp"

namespace orvi {
namespace {

// Every member's text parses back to the member, and the texts are the ones the front end,
// the stored rows and the logs hold.
template <class Code>
void expect_table(Code last, std::optional<Code> (*parse)(std::string_view), std::initializer_list<const char*> texts) {
    // Works only while the members count up from 0 without gaps and last is the final one: a last
    // value of 2 demands three texts. A member added at the end needs a new last argument and a
    // new text in the call.
    ASSERT_EQ(texts.size(), static_cast<std::size_t>(last) + 1);
    int i = 0;
    for (const char* text : texts) {
        // The position in the list is the member's value, so the texts must stand in declaration
        // order.
        const auto code = static_cast<Code>(i++);
        EXPECT_EQ(code_text(code), text);
        EXPECT_EQ(parse(text), code) << text;
        EXPECT_TRUE(is_code(text, code)) << text;
    }
}

TEST(ErrorCodes, TablesHoldTheWireTexts) {
    expect_table(TranscribeErrorCode::ServiceUnreachable, parse_transcribe_error_code,
                 {"cancelled", "internal", "no_speech", "no_credits", "unauthorized", "rate_limited", "audio_too_long",
                  "audio_too_short", "audio_unavailable", "provider_failed", "request_conflict", "request_in_progress",
                  "result_uncertain", "service_unreachable"});
    expect_table(InsertErrorCode::InsertUnavailable, parse_insert_error_code,
                 {"insert_failed", "insert_no_target", "insert_unavailable"});
    expect_table(RunNotice::ActionOffline, parse_run_notice,
                 {"copied", "dispatched", "dispatched_copied", "insert_uncertain", "insert_uncertain_copied",
                  "insert_failed", "clipboard_restore_failed", "history_save_failed", "queued_failed", "original_used",
                  "action_offline"});
}

TEST(ErrorCodes, UnknownTextsMatchNoMember) {
    // Matching is exact: a capital, a trailing space or a mere beginning such as "insert" is
    // enough to miss.
    for (const char* text : {"", "Cancelled", "cancelled ", "network", "offline_model_missing", "insert"}) {
        EXPECT_EQ(parse_transcribe_error_code(text), std::nullopt) << text;
        EXPECT_EQ(parse_insert_error_code(text), std::nullopt) << text;
        EXPECT_FALSE(is_code(text, TranscribeErrorCode::Cancelled)) << text;
    }
}

TEST(ErrorCodes, RetryIsOfferedUnlessTheEndLeavesNothingToRetry) {
    // The empty text belongs to this group too, although it is no code.
    for (const char* quiet : {"", "no_speech", "audio_too_short", "request_conflict", "result_uncertain",
                              "insert_no_target", "insert_unavailable"}) {
        EXPECT_TRUE(offers_no_retry(quiet)) << quiet;
    }
    // Retry is the answer for whatever is not listed as quiet, including "network", which is no
    // transcribe or insert code, and "NO_SPEECH", which differs from a quiet code only in case.
    for (const char* retried :
         {"cancelled", "internal", "network", "insert_failed", "audio_unavailable", "rate_limited", "NO_SPEECH"}) {
        EXPECT_FALSE(offers_no_retry(retried)) << retried;
    }
}

}  // namespace
}  // namespace orvi

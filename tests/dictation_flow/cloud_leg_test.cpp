// The cloud leg's start: refusals before any audio is sent, the token into the request with
// its mark, the account changing during the token fetch, and the own-key route that needs no
// session.
#include "dictation_flow/detail/cloud_leg.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "support/small_runtime.hpp"

namespace orvi::dictation_flow {
namespace {

using credentials::SessionPresence;

// Stands in for everything the leg calls and records what reached it. The defaults describe a run
// that succeeds, and a test changes only what it needs. The services capture `this`, so a `Leg`
// has to stay in place for as long as they are used.
struct Leg {
    runtime::Runtime rt{orvi::testing::small_runtime()};
    ManualClock clock;
    // Matches the epoch that `start` puts into the request, so the account counts as unchanged
    // unless a test raises this one.
    std::atomic<std::uint64_t> epoch{4};
    SessionPresence presence = SessionPresence::Present;
    Result<account::RefreshOutcome> token = account::RefreshOutcome{true, false, std::string("tok-1"), 3600};
    bool epoch_changes_during_fetch = false;
    int token_fetches = 0;
    std::vector<transport::TranscribeRecordingCall> sent;
    std::vector<std::pair<std::string, std::string>> marks;

    CloudLegServices services() {
        CloudLegServices s;
        s.access_token = [this]() -> runtime::Task<Result<account::RefreshOutcome>> {
            ++token_fetches;
            // Raised before the token is handed back, so the leg sees epoch 5 against the 4 of its
            // request only when it looks again after the fetch.
            if (epoch_changes_during_fetch) ++epoch;
            co_return token;
        };
        s.session_presence = [this] { return presence; };
        s.account_epoch = [this] { return epoch.load(); };
        s.transcribe = [this](transport::TranscribeRecordingCall call) -> runtime::Task<CloudLegResult> {
            sent.push_back(std::move(call));
            transport::TranscribeOutcome out;
            out.response.text = "hello";
            out.elapsed_ms = 900;
            co_return out;
        };
        s.timing_mark = [this](std::string_view id, std::string_view mark, MonoTime) {
            marks.emplace_back(std::string(id), std::string(mark));
        };
        s.clock = &clock.monotonic();
        return s;
    }

    CloudLegResult start(bool own_key, bool blocked) {
        CloudStartRequest request;
        request.own_key_route = own_key;
        request.cloud_block_active = blocked;
        request.account_epoch = 4;
        request.recording_id = "recording-1";
        request.call.request.recording_id = "recording-1";
        request.call.request.slot = Slot::Transcription;
        // The services need a name that outlives `block_on`. A coroutine made from a lambda reads
        // its captures from the lambda object, so a temporary destroyed early would leave `this`
        // dangling in the fake calls.
        const CloudLegServices s = services();
        auto done = rt.block_on(start_cloud_leg(s, std::move(request)));
        // There are two layers of result: the outer one says whether the runtime finished the
        // task, the inner one is the leg's own answer and goes back to the test.
        EXPECT_TRUE(done.ok());
        return std::move(done).value();
    }
};

// The fetch count shows how far each refusal got. The cloud block and a missing session stop the
// leg before it asks for a token (0), and the others come after one fetch. In no case may audio be
// sent or the token mark be set.
TEST(CloudLeg, RefusalsOfTheVendorRoute) {
    struct Case {
        const char* name;
        bool blocked;
        SessionPresence presence;
        Result<account::RefreshOutcome> token;
        bool epoch_changes;
        const char* code;
        const char* message;
        bool retryable;
        int fetches;
        bool local_cause = false;
    };
    // An outcome without a token and without the rejected flag means that the refresh got no
    // answer, which is worth a retry. The rejected one is final and reads like being signed out.
    const account::RefreshOutcome no_token{};
    const account::RefreshOutcome rejected{false, true, std::nullopt, std::nullopt};
    const account::RefreshOutcome good{true, false, std::string("tok"), 60};
    // Only a session known to be absent is refused at once; an unknown presence still goes on to
    // the fetch. If the fetch fails and the account changes as well, the fetch error wins. The
    // plain text "keyring locked" is an ordinary provider failure, whereas the vault's own texts
    // select the keyring code, even when a detail in brackets follows, and that detail is kept in
    // the message.
    const std::vector<Case> cases = {
        {"cloud block", true, SessionPresence::Present, good, false, "no_credits", kCloudBlockedText, false, 0},
        {"signed out", false, SessionPresence::Absent, good, false, "unauthorized", kNoCloudSessionText, false, 0},
        {"provider failure", false, SessionPresence::Present, fail("keyring locked"), false, "provider_failed",
         "keyring locked", true, 1},
        {"refresh unanswered", false, SessionPresence::Present, no_token, false, "service_unreachable",
         kRefreshUnansweredText, true, 1},
        {"refresh unanswered, presence unknown", false, SessionPresence::Unknown, no_token, false,
         "service_unreachable", kRefreshUnansweredText, true, 1},
        {"refresh rejected", false, SessionPresence::Present, rejected, false, "unauthorized", kNoCloudSessionText,
         false, 1},
        {"account changed during the fetch", false, SessionPresence::Present, good, true, "cancelled",
         kAccountChangedBeforeCloudText, false, 1},
        {"account changed, provider failure first", false, SessionPresence::Present, fail("vault"), true,
         "provider_failed", "vault", true, 1},
        // The keyring's failures are this machine's: the recording stays for a retry and the
        // service is not taken for failing.
        {"keyring locked", false, SessionPresence::Unknown, fail(platform::kVaultLockedText), false,
         kKeyringUnavailableCode, platform::kVaultLockedText, true, 1, true},
        {"keyring silent", false, SessionPresence::Present, fail(platform::kVaultNoAnswerText), false,
         kKeyringUnavailableCode, platform::kVaultNoAnswerText, true, 1, true},
        {"no keyring", false, SessionPresence::Unknown,
         fail(std::string(platform::kVaultUnavailableText) + " (The name is not activatable)"), false,
         kKeyringUnavailableCode, "The credential store is not available. (The name is not activatable)", true, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Leg leg;
        leg.presence = c.presence;
        leg.token = c.token;
        leg.epoch_changes_during_fetch = c.epoch_changes;
        CloudLegResult out = leg.start(false, c.blocked);
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error().code, c.code);
        EXPECT_EQ(out.error().message, c.message);
        EXPECT_EQ(out.error().retryable, c.retryable);
        // Set only for the keyring rows; the other failures keep the default of false, even those
        // that may be retried.
        EXPECT_EQ(out.error().local_cause, c.local_cause);
        EXPECT_EQ(leg.token_fetches, c.fetches);
        EXPECT_TRUE(leg.sent.empty()) << "no audio is sent";
        EXPECT_TRUE(leg.marks.empty());
    }
}

TEST(CloudLeg, ATokenGoesIntoTheRequestWithItsMark) {
    Leg leg;
    CloudLegResult out = leg.start(false, false);
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(out->response.text, "hello");
    ASSERT_EQ(leg.sent.size(), 1u);
    EXPECT_EQ(leg.sent[0].request.access_token, "tok-1");
    // The mark carries the id of the recording, and it is the only one the leg sets on this route.
    EXPECT_EQ(leg.marks, (std::vector<std::pair<std::string, std::string>>{{"recording-1", "tokenReady"}}));
}

TEST(CloudLeg, AnOwnKeyRunNeedsNoSessionAndIgnoresTheCloudBlock) {
    Leg leg;
    leg.presence = SessionPresence::Absent;
    // If the leg did ask, this failure would turn the run into an error, so success here already
    // shows that the token was not needed. The fetch count confirms it.
    leg.token = fail("must not be asked");
    CloudLegResult out = leg.start(true, true);
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(leg.token_fetches, 0);
    ASSERT_EQ(leg.sent.size(), 1u);
    // The request goes out without an access token, not with an empty one.
    EXPECT_FALSE(leg.sent[0].request.access_token);
    EXPECT_TRUE(leg.marks.empty());
}

// The cloud call itself (the leg's and a lab mock run's) refuses a request it could not send.
TEST(CloudCall, ABlankRecordingIdOrAnotherSlotFailsBeforeAnythingIsSent) {
    struct Case {
        std::string id;
        std::string slot;
        std::string message;  // empty: sent
    };
    const std::vector<Case> cases = {
        {" \t\u2003", "transcription", "Recording id must not be empty."},
        {"", "other", "Recording id must not be empty."},
        {"recording-1", "text", "Transcription slot must be transcription, got \"text\"."},
        {"recording-1", "a\"b\\c\n", "Transcription slot must be transcription, got \"a\\\"b\\\\c\\u000a\"."},
        {"recording-1", "", "Transcription slot must be transcription, got \"\"."},
        {" recording-1 ", "transcription", ""},
    };
    for (const Case& c : cases) {
        Leg leg;
        transport::TranscribeRecordingCall call;
        call.request.recording_id = c.id;
        // Parsing lets unknown slot names through and keeps their text; the refusal comes from the
        // call, which quotes that text in its message.
        call.request.slot = SlotName::parse(c.slot);
        // Kept in a local variable for the same reason as in `Leg::start`: the fake transcribe
        // call must outlive the task that runs it.
        const CloudLegServices s = leg.services();
        auto done = leg.rt.block_on(request_cloud_transcription(s.transcribe, std::move(call)));
        ASSERT_TRUE(done.ok());
        if (c.message.empty()) {
            ASSERT_TRUE(done->ok()) << done->error().message;
            ASSERT_EQ(leg.sent.size(), 1u);
            EXPECT_EQ(leg.sent[0].request.recording_id, c.id) << "passed on as it was";
            continue;
        }
        ASSERT_FALSE(done->ok()) << c.slot;
        EXPECT_EQ(done->error().code, "internal");
        EXPECT_EQ(done->error().message, c.message);
        EXPECT_FALSE(done->error().retryable);
        EXPECT_TRUE(done->error().local_cause) << "no outage of the service";
        EXPECT_TRUE(leg.sent.empty());
    }
}

}  // namespace
}  // namespace orvi::dictation_flow

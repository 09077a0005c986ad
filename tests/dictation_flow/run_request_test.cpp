/*
 * Checks how a run request travels through JSON and how a retry completes itself from an earlier
 * request. Writing and reading are tested as a pair: what run_request_to_json writes must come
 * back equal through run_request_from_json, also after a trip through text. Reading is lenient, so
 * a member of the wrong type becomes an unset one rather than an error.
 */
#include <gtest/gtest.h>

#include "dictation_flow/detail/run_request.hpp"

namespace orvi::dictation_flow {
namespace {

TEST(RunRequestJson, MembersKeepTheirNamesBothWays) {
    const RunRequest full{.dictation_id = "d-1",
                          .slot = Slot::Transcription,
                          .recipe_id = "r-1",
                          .recipe_name = "Brief",
                          .language = "de,en",
                          .audio_ms = 2300,
                          .target_app = "gedit",
                          .target_found = false,
                          .style_note = "kurz",
                          .resume = true,
                          .cloud_only = true};
    const Json written = run_request_to_json(full);
    EXPECT_EQ(written, (Json{{"dictationId", "d-1"},
                             {"slot", "transcription"},
                             {"recipeId", "r-1"},
                             {"recipeName", "Brief"},
                             {"language", "de,en"},
                             {"audioMs", 2300},
                             {"targetApp", "gedit"},
                             {"targetFound", false},
                             {"styleNote", "kurz"},
                             {"resume", true},
                             {"cloudOnly", true}}));
    EXPECT_EQ(run_request_from_json(written), full);
    EXPECT_EQ(run_request_from_json(Json::parse(written.dump())), full) << "parsed numbers are unsigned";

    const RunRequest empty;
    // Unset members come in two kinds: these seven are written as null, while recipeName,
    // styleNote, resume and cloudOnly are left out. Both kinds read back as unset.
    EXPECT_EQ(run_request_to_json(empty), (Json{{"dictationId", nullptr},
                                                {"slot", nullptr},
                                                {"recipeId", nullptr},
                                                {"language", nullptr},
                                                {"audioMs", nullptr},
                                                {"targetApp", nullptr},
                                                {"targetFound", nullptr}}));
    EXPECT_EQ(run_request_from_json(run_request_to_json(empty)), empty);
}

// audioMs takes whole numbers within the signed 64-bit range: 1.5, the text "2300" and
// 18446744073709551615 are dropped. A negative whole number such as -4 is kept, so callers must
// not count on a positive length. A document that is no object yields an empty request.
TEST(RunRequestJson, MembersOfAnotherTypeReadAsNone) {
    for (const Json& document :
         {Json{{"dictationId", 7},
               {"slot", 5},
               {"recipeId", true},
               {"language", Json::array({"de"})},
               {"audioMs", 1.5},
               {"targetApp", Json::object()},
               {"targetFound", "no"},
               {"styleNote", 3},
               {"resume", 1},
               {"cloudOnly", "true"}},
          Json{{"audioMs", "2300"}, {"cloudOnly", nullptr}}, Json{{"audioMs", 18446744073709551615ULL}}, Json(nullptr),
          Json::array({Json{{"dictationId", "d-1"}}})}) {
        EXPECT_EQ(run_request_from_json(document), RunRequest{}) << document.dump();
    }
    EXPECT_EQ(run_request_from_json(Json{{"audioMs", -4}}).audio_ms, -4);
}

TEST(RunRequestJson, FillFromTakesOnlyTheOpenMembers) {
    const RunRequest stop{
        .dictation_id = "d-1", .slot = Slot::Transcription, .audio_ms = 2300, .target_app = "gedit", .target_found = true};
    // The retry's own slot and resume stand, and what it leaves unset comes from the stop request.
    // recipe_id is unset in both and stays so.
    RunRequest retry{.dictation_id = "d-1", .slot = SlotName::parse("note"), .resume = true};
    retry.fill_from(stop);
    EXPECT_EQ(retry.slot, SlotName::parse("note"));
    EXPECT_EQ(retry.audio_ms, 2300);
    EXPECT_EQ(retry.target_app, "gedit");
    EXPECT_EQ(retry.target_found, true);
    EXPECT_TRUE(retry.resume);
    EXPECT_FALSE(retry.cloud_only);
    EXPECT_EQ(retry.recipe_id, std::nullopt);
}

}  // namespace
}  // namespace orvi::dictation_flow

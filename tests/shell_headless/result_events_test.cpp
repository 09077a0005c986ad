// The run's result announcement as the windows' pages receive it over the headless shell.
#include <cmath>
#include <limits>

#include "dictation_flow/detail/result_events.hpp"
#include "support.hpp"

namespace orvi::shell::test {
namespace {

using nlohmann::json;
using ResultEvents = ShellFixture;

// The controller and every application window get `transcribe:done`; the status window's
// next message is the marker sent to all after it.
TEST_F(ResultEvents, TranscribeDoneReachesTheControllerAndEveryApplicationWindow) {
    create("main");
    create("chat-1");
    create("chat-2");
    create("pill", "pill.html");
    // The pages connect before anything is emitted, so that each has a channel to receive on.
    auto main = open("main");
    auto chat1 = open("chat-1");
    auto chat2 = open("chat-2");
    auto pill = open("pill");

    dictation_flow::TranscribeDone full;
    full.dictation_id = "d-1";
    full.response.text = "Hallo Welt";
    full.response.recipe_id = "r";
    full.response.slot = Slot::Transcription;
    // JSON has no infinity, so this goes out as null in the payload below.
    full.response.credits_used = std::numeric_limits<double>::infinity();
    full.response.total_ms = 812;
    // Filled by position: the empty sixth value comes out as "error":null and the seventh as
    // "text", the other way round from their order in the JSON.
    full.response.stages.push_back({"asr", "transcribe", "m", "p", 700, std::nullopt, std::string("Hallo Welt")});
    full.response.raw_response_json = "";
    full.duration_ms_raw = 4000;
    full.duration_ms_sent = 3500;
    // Travels as a string, not as a nested array. It fits the durations: 4000 - 500 = 3500.
    full.cut_ranges_json = "[[0,500]]";
    dictation_flow::emit_transcribe_done(*shell, full);

    // Sets just a few members: the durations and cut ranges, left unset, drop out of the payload,
    // while total_ms stays as 0 and stages as an empty array.
    dictation_flow::TranscribeDone bare;
    bare.dictation_id = "d-2";
    bare.response.text = "kurz";
    bare.response.credits_used = 0.5;
    dictation_flow::emit_transcribe_done(*shell, bare);
    shell->emit(EventTarget::all(), "marker", nullptr);

    const std::string full_payload =
        R"({"dictationId":"d-1","response":{"text":"Hallo Welt","recipe_id":"r","slot":"transcription",)"
        R"("credits_used":null,"total_ms":812,"stages":[{"name":"asr","kind":"transcribe","model":"m",)"
        R"("provider":"p","ms":700,"text":"Hallo Welt","error":null}],"raw_response_json":""},)"
        R"("durationMsRaw":4000,"durationMsSent":3500,"cutRangesJson":"[[0,500]]"})";
    const std::string bare_payload =
        R"({"dictationId":"d-2","response":{"text":"kurz","recipe_id":"","slot":"","credits_used":0.5,)"
        R"("total_ms":0,"stages":[]}})";
    for (auto* page : {main.get(), chat1.get(), chat2.get()}) {
        for (const std::string& payload : {full_payload, bare_payload}) {
            json message = page->read();
            EXPECT_EQ(message["event"], "transcribe:done");
            // Comparing parsed values ignores key order, because nlohmann::json sorts its keys;
            // the dump at the end checks the order.
            EXPECT_EQ(message["payload"], json::parse(payload));
        }
        // The marker coming right after the two results shows that neither was delivered twice.
        EXPECT_EQ(page->read()["event"], "marker");
    }
    EXPECT_EQ(pill->read()["event"], "marker");
    EXPECT_EQ(dictation_flow::transcribe_done_json(full).dump(), full_payload);  // keys in their order
}

}  // namespace
}  // namespace orvi::shell::test

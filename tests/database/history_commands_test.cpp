// The history commands through the dispatcher over a real database: listing, loading, saving,
// titles and facts, deletion and the audio store, statistics and the lab export with its save
// dialog, and the gate and argument readers in front of all of them.
#include <gmock/gmock.h>

#include <cstdlib>
#include <fstream>

#include "app/detail/app_state.hpp"
#include "commands/detail/command_table.hpp"
#include "commands/detail/dispatcher.hpp"
#include "dictation_edits/detail/edits_state.hpp"
#include "fixture.hpp"
#include "platform/detail/file_dialog.hpp"
#include "support/async_reply.hpp"
#include "support/fake_shell.hpp"
#include "support/process.hpp"
#include "support/small_runtime.hpp"

namespace orvi::test {
namespace {

namespace fs = std::filesystem;
using testing::AsyncReply;

// Commands run through the real dispatcher, while the tests check their effect from three sides:
// the reply, the events recorded by the shell and direct SQL on the same database.
class HistoryCommands : public OpenDatabase {
protected:
    testing::FakeShell shell;
    platform::SimulatedPlatform platform{folder / "platform"};
    runtime::Runtime rt{testing::small_runtime()};
    // The context refers to the shell, the platform and the runtime, so these must be declared
    // before the dispatcher: members are built in this order and destroyed in reverse.
    commands::Dispatcher dispatcher{commands::history_commands(), commands::CommandContext{shell, platform.get(), &rt}};
    // Shared with the shell's state, so a test can queue an answer here and later read what the
    // command asked for.
    std::shared_ptr<platform::SimulatedFileDialog> dialog = std::make_shared<platform::SimulatedFileDialog>();
    std::shared_ptr<dictation_edits::State> edits = std::make_shared<dictation_edits::State>();

    void SetUp() override {
        // The base opens the database first; until then the state pointer is null and there is
        // nothing to register.
        OpenDatabase::SetUp();
        shell.state().manage(state);
        shell.state().manage(edits);
        shell.state().manage(std::make_shared<app::AppState>());
        // The explicit conversion registers the dialog under its interface type instead of the
        // simulated one.
        shell.state().manage(std::shared_ptr<platform::FileDialog>(dialog));
    }

    // Returns the success flag with the value, which is the result on success and the error on
    // failure. The window name matters because the gate decides by it; the default is an ordinary
    // chat window.
    std::pair<bool, Json> call(const std::string& command, Json args = Json::object(), const std::string& window = "chat-1") {
        AsyncReply reply;
        EXPECT_TRUE(dispatcher.dispatch(shell::Invocation{command, std::move(args), window, reply.make()})) << command;
        // The reply can come later than dispatch() returns, so the test waits for it, for 30
        // seconds at most.
        auto [ok, value] = reply.wait(std::chrono::seconds(30));
        return {ok, json::to_free(value)};
    }
    Json ok(const std::string& command, Json args = Json::object()) {
        auto [done, value] = call(command, std::move(args));
        EXPECT_TRUE(done) << command << ": " << value;
        return value;
    }
    // A plain string is returned without its JSON quotes, so tests can compare the bare message;
    // other values are dumped as JSON.
    std::string error(const std::string& command, Json args = Json::object()) {
        auto [done, value] = call(command, std::move(args));
        EXPECT_FALSE(done) << command;
        return value.is_string() ? value.get<std::string>() : value.dump();
    }
    // Reads from the mark onwards without moving it, so two calls in a row return the same events
    // again. Each becomes its name, a blank and the compact payload, with "null" for an empty one.
    std::vector<std::string> events() {
        std::vector<std::string> out;
        const auto all = shell.events();
        for (std::size_t i = seen; i < all.size(); ++i) out.push_back(all[i].event + " " + json::compact(all[i].payload));
        return out;
    }
    // Events after this point only.
    void clear_events() { seen = shell.events().size(); }
    // Index of the first event that events() still reports; the shell's own list is never
    // shortened.
    std::size_t seen = 0;
};

TEST_F(HistoryCommands, ListingPagesSearchesAndNeighbours) {
    save(record("d1", "plan the budget", "2026-12-01T10:00:00+00:00"));
    save(record("d2", "planning tomorrow", "2026-12-02T10:00:00+00:00"));
    // Shares its time with d2, so the order of these two depends on the tie rule alone.
    save(record("d3", "say \"quoted\" words", "2026-12-02T10:00:00+00:00"));
    auto ids = [](const Json& page) {
        std::vector<std::string> out;
        for (const auto& entry : page["dictations"]) out.push_back(entry["dictation"]["id"]);
        return out;
    };
    // Out-of-range paging values are corrected, not refused: limit 0 acts as 1 and offset -5 as 0.
    // One entry comes back, and the next offset is 0 + 1 = 1.
    const Json first = ok("list_dictations", {{"query", nullptr}, {"limit", 0}, {"offset", -5}});
    EXPECT_EQ(ids(first), std::vector<std::string>{"d3"}) << "equal times: the later insertion first";
    EXPECT_EQ(first["nextOffset"], 1);
    EXPECT_EQ(first["dictations"][0].size(), 9u);
    EXPECT_EQ(first["dictations"][0]["dictation"].size(), 7u);
    EXPECT_EQ(ids(ok("list_dictations", {{"limit", 1000}})), (std::vector<std::string>{"d3", "d2", "d1"}));
    // With all three rows on the page there is nothing further, which is told by null.
    EXPECT_EQ(ok("list_dictations", {{"limit", 1000}})["nextOffset"], nullptr);
    // The search also matches inside a longer word: "plan" finds "planning".
    EXPECT_EQ(ids(ok("list_dictations", {{"query", "plan"}})), (std::vector<std::string>{"d2", "d1"}));
    // The words are not matched as separate beginnings: d2 holds "planning tomorrow", yet "plan
    // tomorrow" does not find it.
    EXPECT_EQ(ids(ok("list_dictations", {{"query", "plan tomorrow"}})), std::vector<std::string>{});
    // A lone quote is ordinary search text and does not upset the query.
    EXPECT_EQ(ids(ok("list_dictations", {{"query", "\"quoted"}})), std::vector<std::string>{"d3"});
    // A query of blanks counts as no query and lists everything.
    EXPECT_EQ(ids(ok("list_dictations", {{"query", "   "}})).size(), 3u);
    EXPECT_THAT(error("list_dictations", {{"limit", "50"}}), ::testing::HasSubstr("invalid args `limit` for command `list_dictations`"));

    // Previous means older and next means newer, the reverse of the listing's direction.
    EXPECT_EQ(ok("get_adjacent_dictation_ids", {{"id", "d2"}}), (Json{{"prevId", "d1"}, {"nextId", "d3"}}));
    EXPECT_EQ(ok("get_adjacent_dictation_ids", {{"id", "d3"}}), (Json{{"prevId", "d2"}, {"nextId", nullptr}}));
    // Null, malformed and unknown ids are answered alike and without an error, as if the caller
    // stood just after the newest dictation: the previous one is d3 and there is no next.
    for (Json id : {Json(nullptr), Json("a/b"), Json("gone")}) {
        EXPECT_EQ(ok("get_adjacent_dictation_ids", {{"id", id}}), (Json{{"prevId", "d3"}, {"nextId", nullptr}})) << id;
    }
}

TEST_F(HistoryCommands, LoadingShowsThePendingEditAndTellsMissingFromInvalid) {
    save(record("d1", "hello"));
    const Json detail = ok("load_dictation", {{"id", "d1"}});
    EXPECT_EQ(detail["summary"]["dictation"]["text"], "hello");
    EXPECT_EQ(detail["runs"].size(), 1u);
    EXPECT_EQ(detail["insertState"], "none");
    // An id that is well formed but unknown is a successful null; only a malformed one is an
    // error.
    EXPECT_EQ(ok("load_dictation", {{"id", "gone"}}), nullptr);
    EXPECT_EQ(error("load_dictation", {{"id", "a/b"}}), "Invalid dictation id.");
    {
        // The inner block releases the lock before the next command, which has to read the same
        // map.
        auto pending = edits->pending.lock();
        (**pending)["d1"] = dictation_edits::PendingEdit{"hello edited", false, "inapp", "chat-1"};
    }
    // The edit exists only in the map, so this text must have been laid over the stored one when
    // the reply was built.
    EXPECT_EQ(ok("load_dictation", {{"id", "d1"}})["summary"]["dictation"]["text"], "hello edited");
    EXPECT_EQ(ok("pending_dictation_edits"),
              (Json{{"d1", {{"text", "hello edited"}, {"failed", false}, {"source", "inapp"}, {"editing_window", "chat-1"}}}}));
    // The pill window may read pending edits, although the gate keeps it from the commands listed
    // in the gate test below.
    auto [from_pill, _] = call("pending_dictation_edits", Json::object(), "pill");
    EXPECT_TRUE(from_pill);
    EXPECT_EQ(error("load_dictation", Json::object()), "invalid args `id` for command `load_dictation`: command load_dictation missing required key id");
}

TEST_F(HistoryCommands, SavingReadsTheRecordAndAnnouncesTheChange) {
    // Serialising a real record gives a complete wire form, which the cases below then damage one
    // at a time. The empty text matters for the revision check.
    Json wire = json::to_free(database::serialize_dictation(record("w1", "")));
    // A missing source is accepted and stored as "dictation".
    wire.erase("source");
    EXPECT_EQ(ok("save_dictation", {{"dictation", wire}}), nullptr);
    EXPECT_EQ(events(), (std::vector<std::string>{R"(dictations-changed {"kind":"content","id":"w1"})",
                                                  "dictionary-work-ready null"}));
    // Saving without words leaves the work revision at 0; the first words raise it to 1.
    EXPECT_EQ(int_of(db(), "SELECT work_revision FROM dictations WHERE id='w1'"), 0);
    EXPECT_EQ(text_of(db(), "SELECT source FROM dictations WHERE id='w1'"), "dictation");
    wire["text"] = "now with words";
    ok("save_dictation", {{"dictation", wire}});
    EXPECT_EQ(int_of(db(), "SELECT work_revision FROM dictations WHERE id='w1'"), 1);

    // The array form, in record order.
    Json as_array = Json::array();
    // The array carries no names, so the order of these keys decides which field each value lands
    // in.
    for (const char* key : {"id", "created_at", "updated_at", "text", "text_original", "slot", "recipe_id", "recipe_name",
                            "language", "duration_ms_raw", "duration_ms_sent", "credits_used", "total_ms", "stages_json",
                            "raw_response_json", "audio_path", "audio_sample_rate", "cut_ranges_json", "target_app",
                            "source_file", "insert_result", "error_code", "source"}) {
        // The erased source becomes null here, so the array form has to accept null for it as
        // well.
        as_array.push_back(wire.value(key, Json()));
    }
    // Position 0 is the id. Changing it makes the save add a second row instead of updating w1.
    as_array[0] = "w2";
    ok("save_dictation", {{"dictation", as_array}});
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM dictations"), 2);

    clear_events();
    Json broken = wire;
    // Two fields are gone, but the message names only slot, which stands before language in the
    // list above.
    broken.erase("slot");
    broken.erase("language");
    EXPECT_THAT(error("save_dictation", {{"dictation", broken}}), ::testing::EndsWith("missing field `slot`"));
    broken = wire;
    broken["source"] = "spoken";
    EXPECT_THAT(error("save_dictation", {{"dictation", broken}}), ::testing::HasSubstr("`dictation` or `written`"));
    // Starting again from the good record keeps each case to a single defect.
    broken = wire;
    // An unused id lets the count below prove that the refused record was not written.
    broken["id"] = "w3";
    broken["audio_path"] = "audio/with blank.ogg";
    EXPECT_EQ(error("save_dictation", {{"dictation", broken}}), "Invalid audio path.");
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM dictations WHERE id='w3'"), 0);
    // Refused saves announce nothing, so windows are not told to reload.
    EXPECT_TRUE(events().empty());
}

TEST_F(HistoryCommands, TitlesAndRecordedFacts) {
    save(record("d1", "some words"));
    // A generated title is accepted as long as the user has not set one; after the rename the same
    // command returns false.
    EXPECT_EQ(ok("set_dictation_model_title", {{"id", "d1"}, {"title", "Generated"}}), true);
    // Surrounding blanks are removed before storing, and the event carries the shortened title.
    EXPECT_EQ(ok("rename_dictation", {{"id", "d1"}, {"title", "  Notes  "}}), true);
    EXPECT_EQ(events().back(), R"(dictations-changed {"kind":"title","id":"d1","title":"Notes","titleKind":"manual"})");
    clear_events();
    EXPECT_EQ(ok("set_dictation_model_title", {{"id", "d1"}, {"title", "Other"}}), false) << "the user's title stays";
    // An unknown id is false, not an error, and like the refused model title it sends no event.
    EXPECT_EQ(ok("rename_dictation", {{"id", "gone"}, {"title", "x"}}), false);
    EXPECT_TRUE(events().empty());
    // The length is checked after trimming, so three blanks count as zero characters.
    EXPECT_EQ(error("rename_dictation", {{"id", "d1"}, {"title", "   "}}),
              "Dictation title must contain between 1 and 200 characters.");

    // Results are matched with their exact spelling, including upper and lower case.
    EXPECT_EQ(error("update_dictation_insert_result", {{"id", "d1"}, {"result", "Inserted"}}), "Invalid dictation insert result.");
    // A dispatched insert also keeps the text as it was at that moment as the confirmed one.
    EXPECT_EQ(ok("update_dictation_insert_result", {{"id", "d1"}, {"result", "dispatched"}, {"targetApp", "gedit"}}), true);
    EXPECT_EQ(text_of(db(), "SELECT confirmed_insert_text FROM dictations WHERE id='d1'"), "some words");
    // A null target leaves the stored application alone, and the failed result does not remove the
    // earlier confirmation.
    EXPECT_EQ(ok("update_dictation_insert_result", {{"id", "d1"}, {"result", "failed"}, {"targetApp", nullptr}}), true);
    EXPECT_EQ(text_of(db(), "SELECT target_app FROM dictations WHERE id='d1'"), "gedit");
    EXPECT_EQ(int_of(db(), "SELECT confirmed_insert_revision FROM dictations WHERE id='d1'"), 1);
    EXPECT_EQ(events().back(), R"(dictations-changed {"kind":"meta","id":"d1"})");

    EXPECT_EQ(error("set_dictation_reference_text", {{"id", "d1"}, {"text", "   "}}),
              "Reference text must contain between 1 and 200000 characters.");
    EXPECT_EQ(ok("set_dictation_reference_text", {{"id", "d1"}, {"text", " corrected "}}), true);
    EXPECT_EQ(text_of(db(), "SELECT reference_text FROM dictations WHERE id='d1'"), "corrected");
    EXPECT_EQ(ok("lab_stats")["correctedCount"], 1);
}

TEST_F(HistoryCommands, DeletionForgetsEditsAndTheAudioStoreCountsWhatIsLeft) {
    save(record("d1", "one"));
    save(record("d2", "two"));
    // Even when nothing was deleted the pending edits are sent out again, here as an empty object.
    EXPECT_EQ(ok("delete_dictation", {{"id", "gone"}}), false);
    EXPECT_EQ(events(), std::vector<std::string>{"dictation:edits {}"});
    clear_events();
    {
        auto pending = edits->pending.lock();
        (**pending)["d1"] = dictation_edits::PendingEdit{"edited", false, "inapp", std::nullopt};
    }
    EXPECT_EQ(ok("delete_dictation", {{"id", "d1"}}), true);
    // The empty edits object shows that the pending edit of d1 was dropped. It is sent before the
    // change event.
    EXPECT_EQ(events(), (std::vector<std::string>{"dictation:edits {}", R"(dictations-changed {"kind":"content","id":"d1"})"}));
    EXPECT_EQ(error("delete_dictation", {{"id", "a b"}}), "Invalid dictation id.");

    // Only files directly in the audio folder belong to the store: the 5 bytes of the stray file
    // count, the 3 bytes in the subfolder do not, and that file also survives the deletion.
    fs::create_directories(db().audio_folder / "sub");
    std::ofstream(db().audio_folder / "stray.ogg") << "12345";
    std::ofstream(db().audio_folder / "sub" / "kept.ogg") << "123";
    EXPECT_EQ(ok("audio_storage_stats"), (Json{{"bytes", 5}, {"fileCount", 1}}));
    clear_events();
    EXPECT_EQ(ok("delete_all_audio"), true);
    // A null id means the change concerns all dictations, not a single one.
    EXPECT_EQ(events(), std::vector<std::string>{R"(dictations-changed {"kind":"meta","id":null})"});
    EXPECT_TRUE(fs::exists(db().audio_folder / "sub" / "kept.ogg"));
    EXPECT_EQ(ok("audio_storage_stats"), (Json{{"bytes", 0}, {"fileCount", 0}}));

    clear_events();
    EXPECT_EQ(ok("delete_all_dictations"), true);
    // d2 was the last row, so the first call returns true and the second finds nothing left to
    // delete.
    EXPECT_EQ(ok("delete_all_dictations"), false);
    EXPECT_EQ(events()[1], R"(dictations-changed {"kind":"content","id":null})");
    EXPECT_EQ(events()[2], "sessions-changed null");
}

TEST_F(HistoryCommands, StatisticsAndRetentionRisk) {
    // Without dictations every figure is zero, including words per minute, where the spoken time
    // is zero as well.
    const Json zero = {{"savedMs", 0}, {"spokenMs", 0}, {"words", 0}, {"wpm", 0}, {"count", 0}};
    EXPECT_EQ(ok("stats_overviews"), (Json{{"all", zero}, {"week", zero}, {"month", zero}}));
    // The current time places the record within the week, and the text has exactly ten words.
    auto d = record("d1", "one two three four five six seven eight nine ten", database::now_rfc3339());
    d.duration_ms_raw = 30000;
    save(d);
    const Json stats = ok("stats_overviews");
    // Ten words in 30000 ms, half a minute, make 20 words per minute.
    EXPECT_EQ(stats["week"]["wpm"], 20);
    // The saving can be negative: -10000 is what is left when the 30000 ms spoken are taken from
    // 20000 ms for ten words.
    EXPECT_EQ(stats["week"]["savedMs"], -10000);
    // No retention period means nothing will expire, so nothing is at risk.
    EXPECT_EQ(ok("retention_export_risk", {{"retentionDays", nullptr}}), 0);
    // A last activity of 1 lies far in the past, so the row is old enough for the period used
    // next.
    exec(db(), "UPDATE dictations SET last_activity_at=1");
    EXPECT_EQ(ok("retention_export_risk", {{"retentionDays", 0}}), 1);
    EXPECT_THAT(error("retention_export_risk", {{"retentionDays", -1}}), ::testing::HasSubstr("`retentionDays`"));
    const Json lab = ok("lab_stats");
    EXPECT_EQ(lab["dictationCount"], 1);
    EXPECT_EQ(lab["recipes"].size(), 1u);
}

// The audio save and the lab export through the save dialog; the archive read back by the
// tools a user would open it with.
TEST_F(HistoryCommands, SaveDialogsCopyTheAudioAndWriteTheExport) {
    auto d = record("d1", "reference me", database::now_rfc3339());
    auto stored = database::store_audio_file(db(), d, std::string("OggS-bytes-of-a-recording"));
    ASSERT_TRUE(stored.ok()) << stored.error();
    // The returned record is saved, not d: storing the audio leaves d unchanged, and only the
    // returned one knows the audio file.
    save(*stored);
    ASSERT_TRUE(database::store_trimmed_audio("d1", db(), "OggS-trimmed").ok());
    ASSERT_TRUE(database::set_reference_text(db(), "d1", "reference, \"quoted\"").ok());

    // The dialog answers from a queue, one entry per opening; an empty entry stands for the user
    // cancelling, which is reported as false and not as an error.
    dialog->queue(std::nullopt);
    EXPECT_EQ(ok("save_dictation_audio", {{"id", "d1"}, {"suggestedName", "Memo"}}), false);
    const fs::path target = folder / "saved.ogg";
    dialog->queue(target.string());
    EXPECT_EQ(ok("save_dictation_audio", {{"id", "d1"}, {"suggestedName", "Memo"}}), true);
    std::ifstream copied(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), "OggS-bytes-of-a-recording");
    const auto requests = dialog->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].save);
    // The extension is added to the suggested name and matches the stored OggS audio, as does the
    // filter.
    EXPECT_EQ(requests[0].suggested_name, "Memo.ogg");
    EXPECT_EQ(requests[0].filters[0].label, "Audio");
    EXPECT_EQ(requests[0].filters[0].extensions, std::vector<std::string>{"ogg"});
    EXPECT_EQ(error("save_dictation_audio", {{"id", "gone"}, {"suggestedName", "x"}}), "This dictation has no audio.");

    dialog->queue(std::nullopt);
    // A cancelled export returns null and leaves no export marks behind.
    EXPECT_EQ(ok("export_lab_data", {{"from", nullptr}, {"to", nullptr}}), nullptr);
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM lab_exported_dictations"), 0);
    const fs::path archive = folder / "export.zip";
    dialog->queue(archive.string());
    // The bounds may be left out altogether, with the same meaning as null.
    const Json exported = ok("export_lab_data", Json::object());
    EXPECT_EQ(exported, (Json{{"path", archive.string()}, {"dictationCount", 1}}));
    EXPECT_THAT(dialog->requests().back().suggested_name, ::testing::MatchesRegex("orvi-typing-export-[0-9]{4}-[0-9]{2}-[0-9]{2}\\.zip"));
    EXPECT_EQ(dialog->requests().back().filters[0].label, "ZIP archive");

    const std::string zip = archive.string();
    using testing::shell_quote;
    EXPECT_EQ(testing::run_tool("unzip -tq " + shell_quote(zip)).exit_code, 0);
    auto csv = testing::run_tool("python3 -c " +
                                 shell_quote("import csv,io,sys,zipfile\n"
                                             "rows=list(csv.DictReader(io.TextIOWrapper(zipfile.ZipFile(sys.argv[1]).open('samples.csv'),'utf-8')))\n"
                                             "print(len(rows), rows[0]['corrected_transcript'])") +
                                 " " + shell_quote(zip));
    EXPECT_EQ(csv.exit_code, 0) << csv.output;
    // The reader prints the row count, a blank and the corrected text; matching only the start
    // leaves the final newline aside.
    EXPECT_THAT(csv.output, ::testing::StartsWith("1 reference, \"quoted\""));
    // With -e the exit code follows the printed value, so a false result also fails the check.
    auto manifest = testing::run_tool("unzip -p " + shell_quote(zip) + " manifest.json | jq -e 'type == \"object\"'");
    EXPECT_EQ(manifest.exit_code, 0) << manifest.output;
}

// Every command refuses the status window with the gate's text before its body runs, and a
// mistyped argument is reported by the argument reader before the gate.
TEST_F(HistoryCommands, GateAndArgumentReadersComeFirst) {
    save(record("d1", "x"));
    // Arguments that a command requires are filled in because they are read before the gate;
    // without them the reply would be the reader's error and the gate would go untested.
    const std::vector<std::pair<std::string, Json>> cases = {
        {"list_dictations", Json::object()},
        {"load_dictation", {{"id", "d1"}}},
        {"get_adjacent_dictation_ids", Json::object()},
        {"rename_dictation", {{"id", "d1"}, {"title", "t"}}},
        {"set_dictation_model_title", {{"id", "d1"}, {"title", "t"}}},
        {"update_dictation_insert_result", {{"id", "d1"}, {"result", "none"}}},
        {"set_dictation_reference_text", {{"id", "d1"}, {"text", "t"}}},
        {"delete_dictation", {{"id", "d1"}}},
        {"delete_all_dictations", Json::object()},
        {"delete_all_audio", Json::object()},
        {"audio_storage_stats", Json::object()},
        {"save_dictation_audio", {{"id", "d1"}, {"suggestedName", "x"}}},
        {"stats_overviews", Json::object()},
        {"lab_stats", Json::object()},
        {"retention_export_risk", Json::object()},
        {"export_lab_data", Json::object()},
        {"open_audio_folder", Json::object()},
        {"take_store_migration_notice", Json::object()},
        {"dict_request_pass", {{"forceModel", true}}},
        {"pick_audio_file", Json::object()},
        {"insert_capabilities", Json::object()},
    };
    for (const auto& [command, args] : cases) {
        auto [done, value] = call(command, args, "pill");
        EXPECT_FALSE(done) << command;
        EXPECT_EQ(value, "Fenster-Gate: pill darf diesen Command nicht aufrufen (AppOnly)") << command;
    }
    // The list includes both deleting commands, so the surviving row shows that they were stopped
    // before touching the database.
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM dictations"), 1) << "nothing ran";
    EXPECT_TRUE(dialog->requests().empty());
    // A window that is neither a chat window nor the pill is refused even here, and the text names
    // the wider rule.
    EXPECT_EQ(call("pending_dictation_edits", Json::object(), "overlay-1").second,
              "Fenster-Gate: overlay-1 darf diesen Command nicht aufrufen (AppOrPill)");
    // dict_request_pass: `forceModel` is read before the gate.
    EXPECT_EQ(call("dict_request_pass", Json::object(), "pill").second,
              "invalid args `forceModel` for command `dict_request_pass`: command dict_request_pass missing required key forceModel");
    EXPECT_EQ(ok("insert_capabilities"),
              (Json{{"auto", true}, {"pasteCtrlV", true}, {"pasteCtrlShiftV", true}, {"pasteShiftInsert", true},
                    {"sendInput", true}, {"accessibility", false}, {"clipboardOnly", true}, {"unavailableReasons", Json::object()}}));
}

TEST_F(HistoryCommands, PickedFilesAreOfferedToTheirWindowAndTheNoticeIsTakenOnce) {
    dialog->queue(std::nullopt);
    EXPECT_EQ(ok("pick_audio_file"), nullptr);
    // The path does not have to exist: picking only returns and remembers it.
    dialog->queue("/home/me/talk.m4a");
    EXPECT_EQ(ok("pick_audio_file"), "/home/me/talk.m4a");
    EXPECT_EQ(dialog->requests().back().filters[0].extensions.size(), 16u);
    auto app_state = shell.state().try_get<app::AppState>();
    // The offer belongs to the window that opened the dialog, chat-1 by default. The refused try
    // from chat-2 does not use it up, as the next line shows.
    EXPECT_EQ(app::consume_audio_file_offer(*app_state, "chat-2", "/home/me/talk.m4a", platform.get().monotonic_clock.now()).value(), false);
    EXPECT_EQ(app::consume_audio_file_offer(*app_state, "chat-1", "/home/me/talk.m4a", platform.get().monotonic_clock.now()).value(), true);

    auto roaming = platform::app_folder(platform.folders(), platform::KnownFolder::RoamingAppData);
    ASSERT_TRUE(roaming.ok());
    fs::create_directories(*roaming);
    // The file is empty, so its presence alone is the notice.
    std::ofstream(*roaming / ".store-migration-notice") << "";
    EXPECT_EQ(ok("take_store_migration_notice"), true);
    // The first call used the notice up, so it is shown only once.
    EXPECT_EQ(ok("take_store_migration_notice"), false);
}

}  // namespace
}  // namespace orvi::test

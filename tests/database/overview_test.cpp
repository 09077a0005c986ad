// The dictionary overview on a real history database through the dispatcher: the batch and its
// versions, begin and continuation, the answer's reading and checks, the finish with its
// proposals, progress and diagnosis, and the start-up abort of an open run.
#include <gmock/gmock.h>

#include "base/unicode.hpp"
#include "commands/detail/command_table.hpp"
#include "commands/detail/dispatcher.hpp"
#include "database/detail/overview.hpp"
#include "fixture.hpp"
#include "settings_state/detail/settings_document.hpp"
#include "settings_state/detail/settings_state.hpp"
#include "settings_state/detail/settings_upgrade.hpp"
#include "shell/detail/kv_store.hpp"
#include "support/async_reply.hpp"
#include "support/fake_shell.hpp"
#include "support/small_runtime.hpp"

namespace orvi::test {
namespace {

using testing::AsyncReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Joins the two command tables into the one list the dispatcher takes. The loop can move the
// overview entries out because a returned vector lives until the loop ends, and nobody else reads
// it.
std::vector<commands::CommandEntry> overview_table() {
    auto out = commands::dictionary_commands();
    for (auto& entry : commands::dictionary_overview_commands()) out.push_back(std::move(entry));
    return out;
}

// The time stamp passed to nearly every begin and finish. It shows up again in stored data: a run
// id is this text plus a slash and the review number, and a successful finish writes it as
// `processed_at`.
constexpr const char* kOverviewAt = "2026-12-10T08:00:00.000Z";

// Fixture that sends overview commands through a real dispatcher to a real database, with a fake
// shell and a simulated platform behind them. The dispatcher's context is built from `shell`,
// `platform` and `rt`, so it is declared after them and destroyed before them. Tests change rows
// by SQL where no command leads to the wanted state, then compare the command's answer with what
// the tables hold.
class Overview : public OpenDatabase {
protected:
    testing::FakeShell shell;
    platform::SimulatedPlatform platform{folder / "platform"};
    runtime::Runtime rt{testing::small_runtime()};
    shell::StoreRegistry stores;
    std::shared_ptr<settings_state::SettingsState> settings;
    commands::Dispatcher dispatcher{overview_table(), commands::CommandContext{shell, platform.get(), &rt}};

    // The base must run first, as it opens the database whose `state` is handed to the shell here.
    // The settings are registered before any command runs, and learning is switched on last
    // because `learning()` writes through `settings`. With the switch off, a begin is refused.
    void SetUp() override {
        OpenDatabase::SetUp();
        shell.state().manage(state);
        settings = std::make_shared<settings_state::SettingsState>(platform.folders(), stores, platform.random());
        shell.state().manage(settings);
        learning(true);
    }
    // Replaces the whole typing settings document: German defaults, upgraded, with only the
    // learning switch set. An ASSERT that fails here leaves just this helper, so the calling test
    // goes on and fails later at its own checks.
    void learning(bool on) {
        auto document = settings_state::upgrade_typing_settings(settings_state::default_typing_settings("de"));
        ASSERT_TRUE(document.ok());
        (*document)["dictionary"]["learningEnabled"] = on;
        ASSERT_TRUE(settings->reset_typing_settings(*document).ok());
    }
    // Commands answer through a callback, so the call blocks until the reply arrives, for 30
    // seconds at most. The window name counts: "main" passes the controller check, while "chat-1"
    // is refused for overview work.
    std::pair<bool, OrderedJson> call(const std::string& command, Json args, const std::string& window = "main") {
        AsyncReply reply;
        dispatcher.dispatch(shell::Invocation{command, std::move(args), window, reply.make()});
        return reply.wait(std::chrono::seconds(30));
    }
    // Uses EXPECT because a function that returns a value cannot use ASSERT. After an unexpected
    // failure the error value is handed on, so later comparisons in the test may fail as a result
    // of this one.
    OrderedJson ok(const std::string& command, Json args, const std::string& window = "main") {
        auto [success, value] = call(command, std::move(args), window);
        EXPECT_TRUE(success) << command << ": " << value;
        return value;
    }
    // The counterpart for refused commands. An error that is not a string is dumped to text, so
    // callers can compare it or search it either way.
    std::string error(const std::string& command, Json args, const std::string& window = "main") {
        auto [success, value] = call(command, std::move(args), window);
        EXPECT_FALSE(success) << command << ": " << value;
        return value.is_string() ? value.get<std::string>() : value.dump();
    }
    // Counts whatever events the fake shell has recorded, with no filter by name. Tests therefore
    // mostly compare the count before and after a single command.
    std::size_t changed_events() { return shell.events().size(); }
    // A missing row gives JSON null, which tells "no such key" from a stored value. The key goes
    // into the SQL as it stands and must not contain a quote. Tests that store broken text on
    // purpose read it by other means.
    Json state_json(const std::string& key) {
        auto text = text_of(db(), "SELECT value FROM dict_state WHERE key='" + key + "'");
        return text ? json::parse(*text).value() : Json();
    }
    void add(const std::string& id, const std::string& text, const std::string& created = "2026-12-01T10:00:00+00:00") {
        save(record(id, text, created));
    }
    // The revision stands for the dictation's present state, so it has to be read before a test
    // edits the dictation if the old value is wanted. It is empty, with a failed expectation, when
    // the dictation is missing or is held back by an open editing window.
    std::string revision_of(const std::string& id) {
        auto db_guard = database::lock_dictation_db(db());
        auto d = database::load_dictation_versions(**db_guard, id);
        EXPECT_TRUE(d.ok() && d->has_value());
        return d.ok() && d->has_value() ? (*d)->revision : "";
    }
    // Attempts belong to a dictation in one revision, so the dictation must be saved first. Three
    // attempts use up the budget. The plain INSERT suits a dictation without a progress row; to
    // change the number later, tests update the row.
    void attempts(const std::string& id, int n) {
        exec(db(), "INSERT INTO dict_overview_progress(dictation_id,revision,attempts) VALUES('" + id + "','" +
                       revision_of(id) + "'," + std::to_string(n) + ")");
    }
    // Gives null when no dictation needs an overview. Otherwise the answer holds the run id, the
    // full input and the model input, and the run stays open until a finish or a restart.
    OrderedJson begin(const std::string& language = "de") {
        return ok("dict_begin_overview", {{"at", kOverviewAt}, {"language", language}});
    }
};

// A reference names a dictation and a version by their place in the batch, counted from 1: "d2/v1"
// is the first version of the second dictation. Such numbers depend on what begin admitted and in
// which order.
Json evidence(const std::string& reference, const std::string& quote, const std::string& variant) {
    return {{"reference", reference}, {"quote", quote}, {"variant", variant}};
}
// The wrapped form that validate and finish expect. Both lists may be empty: an entry without
// variants needs no evidence.
Json entry(const std::string& id, const std::string& term, Json variants, Json evidence_list) {
    return {{"entryId", id},
            {"suggestion", {{"term", term}, {"variants", variants}, {"evidence", evidence_list}, {"reason", "gleicher Name"}}}};
}

// --- the batch ---------------------------------------------------------------------------

TEST_F(Overview, VersionsOfADictationFollowItsRunsActionsAndCorrection) {
    add("v1", "Hallo Welt");
    // Read before the other runs are inserted, while the dictation has a single run. Later the
    // same query would match three rows and could return another id.
    std::string run = *text_of(db(), "SELECT id FROM dictation_runs WHERE dictation_id='v1'");
    // A second run whose stored text differs only in case, with two action results; a failed run.
    exec(db(), "INSERT INTO dictation_runs(id,dictation_id,created_at,slot,recipe_id,recipe_name,language,text,"
               "text_original,duration_ms_raw,duration_ms_sent,credits_used,total_ms,base_revision,actions_json,error_code) "
               "VALUES('r2','v1','2026-12-02T00:00:00+00:00','s','r','n','de','hallo welt','Hallo Welt!',0,0,0,0,4,"
               "'{\"baseRevision\":7,\"results\":{\"b\":\"Text B\",\"a\":\"Text A\"}}',NULL),"
               "('r3','v1','2026-12-03T00:00:00+00:00','s','r','n','de','Kaputt','Kaputt',0,0,0,0,0,'{}','network')");
    // No run holds this text, which is what brings the "working" version into the list.
    exec(db(), "UPDATE dictations SET text='Hallo Welt, korrigiert' WHERE id='v1'");
    // An UPDATE, so it relies on the work row that saving the dictation has already made. The
    // corrected text equals the working text, yet both versions are expected below: equal text
    // from different sources is not merged here.
    exec(db(), "UPDATE dict_learning_work SET correction_json='{\"original\":\"Hallo Welt\",\"corrected\":\"Hallo Welt, "
               "korrigiert\",\"source\":\"inapp\"}' WHERE dictation_id='v1'");
    auto guard = database::lock_dictation_db(db());
    auto d = database::load_dictation_versions(**guard, "v1");
    ASSERT_TRUE(d.ok()) << d.error();
    ASSERT_TRUE(d->has_value());
    std::vector<std::string> ids, sources;
    for (const auto& v : (*d)->versions) {
        ids.push_back(v.id);
        sources.push_back(v.source);
    }
    // The order matters because references are numbered by it. Runs come first, then the working
    // text, then the correction. Action results follow their keys, so "a" precedes "b" although
    // the JSON has them the other way round. The first run has no "stored" version, and the failed
    // run r3 adds nothing.
    EXPECT_THAT(ids, ElementsAre(run + "/original", "r2/original", "r2/stored", "r2/action/a", "r2/action/b", "working",
                                 "correction/before", "correction/after"));
    // The source tells how far a text can be attributed: machine output, text of unknown origin,
    // or a correction. The last value is copied from the `source` field of the correction record.
    EXPECT_THAT(sources, ElementsAre("machine", "machine", "stored_unknown", "machine_action", "machine_action",
                                     "stored_unknown", "correction_baseline", "inapp"));
    // An original carries its creation time. The stored text of r2, at index 2, has none, since it
    // may have been changed at some unknown later time.
    EXPECT_EQ((*d)->versions[0].at, std::optional<std::string>("2026-12-01T10:00:00+00:00"));
    EXPECT_EQ((*d)->versions[2].at, std::nullopt);

    // An open editing window keeps the dictation out; an unreadable action record fails.
    ASSERT_TRUE((*guard)->exec("UPDATE dict_learning_work SET editing_window='chat-1' WHERE dictation_id='v1'").ok());
    // Loading has three results to keep apart: a value, success without a value for a dictation
    // that is being edited or does not exist, and an error for data that cannot be read. The
    // statements here run on the guard's connection, as the lock is held.
    EXPECT_FALSE(database::load_dictation_versions(**guard, "v1").value().has_value());
    ASSERT_TRUE((*guard)->exec("UPDATE dict_learning_work SET editing_window=NULL;"
                               "UPDATE dictation_runs SET actions_json='not json' WHERE id='r2'").ok());
    EXPECT_FALSE(database::load_dictation_versions(**guard, "v1").ok());
    EXPECT_FALSE(database::load_dictation_versions(**guard, "missing").value().has_value());
}

// Two limits apply. The context drops single terms that do not fit and counts them. The batch
// accepts dictations as long as the whole model input stays within 64000 bytes, and sorts the
// refused ones into deferred and oversized.
TEST_F(Overview, TheContextAndTheBatchKeepTheirBudgets) {
    // A term too long for the context is left out; a shorter rejected key after it still fits.
    exec(db(), "INSERT INTO dict_terms(term_key,term,origin,created_at) VALUES('" + std::string(16100, 'x') + "','" +
                   std::string(16100, 'x') + "','manual','t'),('florbin','Florbin','manual','t');"
               "INSERT INTO dict_rejected(term_key,rejected_at) VALUES('zeta','t')");
    auto guard = database::lock_dictation_db(db());
    auto context = database::load_overview_context(**guard, "de");
    ASSERT_TRUE(context.ok()) << context.error();
    EXPECT_THAT(context->dictionary, ElementsAre("Florbin"));
    EXPECT_THAT(context->user_rejected, ElementsAre("zeta"));
    EXPECT_EQ(context->context_omitted, 1u);

    // One version of plain "a" characters: each takes one byte in the JSON without escaping, so
    // the text length steers the batch size to the byte.
    auto dictation = [](const std::string& id, std::size_t size) {
        database::DictOverviewDictationDto d;
        d.id = id;
        d.created_at = "t";
        database::push_overview_version(d.versions, "working", "stored_unknown", 1, std::nullopt, std::string(size, 'a'));
        return d;
    };
    // The same offers, measured by writing the whole batch and by the running length.
    database::DictOverviewInputDto whole = *context, running = *context;
    // The running length starts at 0 although the input already holds the context. After the first
    // offer, which is refused, it must still equal the measured size, so the admission has to set
    // it up itself and must leave it unchanged by a refusal.
    std::uint64_t deferred = 0, oversized = 0, running_deferred = 0, running_oversized = 0;
    std::size_t running_size = 0;
    std::vector<bool> admitted;
    auto offer = [&](const std::string& id, std::size_t size) {
        bool taken = database::admit_overview_dictation(whole, deferred, oversized, dictation(id, size));
        EXPECT_EQ(database::admit_overview_dictation(running, running_deferred, running_oversized, dictation(id, size),
                                                     running_size),
                  taken)
            << id;
        EXPECT_EQ(running_size, database::model_input_size(running)) << id;
        admitted.push_back(taken);
    };
    // "huge" is too large on its own and counts as oversized. "a" and "b" bring the batch to a
    // little over 60000 bytes, so "c" would pass the limit and is deferred. "d" with 100 bytes
    // still fits: one refusal does not close the batch.
    for (const auto& [id, size] : {std::pair<std::string, std::size_t>{"huge", 64001}, {"a", 30000}, {"b", 30000},
                                   {"c", 30000}, {"d", 100}}) {
        offer(id, size);
    }
    // A text that brings the batch to exactly 64000 bytes is taken; one byte more is not.
    auto probe = whole;
    // Measures the frame instead of computing it. "e" is admitted to a copy with a text of one
    // byte, and the rest up to 64000 is added to that byte. If the copy measured 60900, the text
    // would be 1 + 3100 = 3101 bytes long. The counters of this trial are thrown away.
    std::uint64_t ignored = 0;
    ASSERT_TRUE(database::admit_overview_dictation(probe, ignored, ignored, dictation("e", 1)));
    std::size_t exact = 1 + (64000 - database::model_input_size(probe));
    offer("e", exact);
    offer("f", 1);
    EXPECT_THAT(admitted, ElementsAre(false, true, true, false, true, true, false));
    // "c" and "f" are deferred: they could fit into a later batch. "huge" could not fit even into
    // an empty one, so it is counted apart.
    EXPECT_EQ(deferred, 2u);
    EXPECT_EQ(oversized, 1u);
    EXPECT_EQ(running_deferred, deferred);
    EXPECT_EQ(running_oversized, oversized);
    ASSERT_EQ(whole.dictations.size(), 4u);
    // References number the admitted dictations, not the offered ones. "d" was the fifth offer but
    // is the third taken, so it becomes "d3", and its versions start again at v1.
    EXPECT_EQ(whole.dictations[2].reference, std::optional<std::string>("d3"));
    EXPECT_EQ(whole.dictations[2].versions[0].reference, std::optional<std::string>("d3/v1"));
    EXPECT_EQ(database::model_input_size(whole), 64000u);
}

// --- begin, round, repair budget -----------------------------------------------------------

TEST_F(Overview, BeginTakesTheDictationsThatStillNeedAnOverview) {
    // Nothing to review: null, an idle status, the event, no run.
    EXPECT_EQ(begin(), nullptr);
    EXPECT_EQ(changed_events(), 1u);
    // A begin that finds nothing still records a status, but it takes no lock and no review
    // number. That is why the first real run further down gets number 1.
    EXPECT_EQ(state_json("last_overview")["status"], "idle");
    EXPECT_EQ(state_json("last_overview")["runId"], nullptr);
    EXPECT_EQ(error("dict_overview_model_input", {{"runId", "x"}}), "Keine aktive Wörterbuchprüfung.");

    // Six dictations, one for each reason to be taken or left out. "a" is new, "b" has used two of
    // three attempts and "c" is new, so these three are taken. "done" is processed in its present
    // revision, "used" has no attempts left and "blank" holds only white space.
    add("a", "Erstes Diktat", "2026-12-01T10:00:00+00:00");
    add("b", "Zweites Diktat", "2026-12-02T10:00:00+00:00");
    add("c", "Drittes Diktat", "2026-12-03T10:00:00+00:00");
    add("done", "Schon geprüft", "2026-12-04T10:00:00+00:00");
    add("used", "Aufgebraucht", "2026-12-05T10:00:00+00:00");
    add("blank", "   ", "2026-12-06T10:00:00+00:00");
    attempts("b", 2);
    attempts("used", 3);
    exec(db(), "INSERT INTO dict_overview_progress(dictation_id,revision,processed_at) VALUES('done','" +
                   revision_of("done") + "','t')");

    // The language may have 32 characters, and the begin further down passes with exactly that
    // many. The next call has a bad time and a bad language, and the time is reported, so it is
    // checked first.
    EXPECT_EQ(error("dict_begin_overview", {{"at", kOverviewAt}, {"language", std::string(33, 'x')}}),
              "Invalid review language.");
    EXPECT_EQ(error("dict_begin_overview", {{"at", "gestern"}, {"language", std::string(33, 'x')}}),
              "invalid RFC 3339 time stamp");
    // A failure after the claim leaves the review number and the lock as they were.
    exec(db(), "CREATE TRIGGER no_status_i BEFORE INSERT ON dict_state WHEN NEW.key='last_overview' BEGIN "
               "SELECT RAISE(ABORT,'status refused'); END;"
               "CREATE TRIGGER no_status_u BEFORE UPDATE ON dict_state WHEN NEW.key='last_overview' BEGIN "
               "SELECT RAISE(ABORT,'status refused'); END");
    // The idle begin above has already written the `last_overview` row, so the refusal needs an
    // update trigger besides the insert trigger. The status is written after the lock and the
    // number, and all three must succeed or fail together; a lock left behind would block later
    // begins.
    EXPECT_THAT(error("dict_begin_overview", {{"at", kOverviewAt}, {"language", "de"}}), HasSubstr("status refused"));
    EXPECT_FALSE(text_of(db(), "SELECT value FROM dict_state WHERE key IN ('active_review','review_sequence')"));
    exec(db(), "DROP TRIGGER no_status_i; DROP TRIGGER no_status_u");
    auto start = begin(std::string(32, 'x'));
    ASSERT_TRUE(start.is_object()) << start;
    auto lock = state_json("active_review");
    EXPECT_EQ(start["runId"], lock["id"]);
    // Number 1 proves that neither the idle begin nor the refused one used up a number.
    EXPECT_EQ(start["runId"], std::string(kOverviewAt) + "/1");
    EXPECT_EQ(lock["kind"], "overview");
    EXPECT_EQ(start["parentRunId"], nullptr);
    std::vector<std::string> refs, ids;
    // The two lists come from two views of one batch. The full input knows the database ids; the
    // model input only has references, which the later answer cites and which are resolved against
    // the lock's stored input.
    for (const auto& d : start["input"]["dictations"]) ids.push_back(d["id"]);
    for (const auto& d : start["modelInput"]["dictations"]) refs.push_back(d["reference"]);
    EXPECT_THAT(ids, ElementsAre("a", "b", "c"));
    EXPECT_THAT(refs, ElementsAre("d1", "d2", "d3"));
    EXPECT_EQ(start["modelInput"]["dictations"][0]["versions"][0]["reference"], "d1/v1");
    // Searched with their quotes, so that only JSON keys match. Ids and revisions must stay out of
    // the model input, and a new field in the input type could bring them in unnoticed.
    EXPECT_EQ(start["modelInput"].dump().find("\"revision\""), std::string::npos);
    EXPECT_EQ(start["modelInput"].dump().find("\"id\""), std::string::npos);
    auto running = state_json("last_overview");
    EXPECT_EQ(running["status"], "running");
    EXPECT_EQ(running["runId"], start["runId"]);
    // Only "used" counts as exhausted. "b" with two attempts is in the batch, and "done" and
    // "blank" are left out for other reasons.
    EXPECT_EQ(running["exhausted"], 1);
    // The membership freezes each dictation's revision at begin. Continuations compare it with the
    // present revision to tell unchanged members from edited ones.
    EXPECT_EQ(running["membership"][1]["revision"], revision_of("b"));
    // The model input is the same text at every call and equal to the start's.
    EXPECT_EQ(ok("dict_overview_model_input", {{"runId", start["runId"]}}).dump(), start["modelInput"].dump());

    EXPECT_EQ(error("dict_begin_overview", {{"at", kOverviewAt}, {"language", "de"}}),
              "Eine Wörterbuchprüfung läuft bereits.");
    EXPECT_EQ(error("dict_overview_model_input", {{"runId", "other"}}), "Die Gesamtschau gehört zu einem anderen Lauf.");
}

TEST_F(Overview, TheGatesKeepOverviewWorkWithTheControllerAndTheLearningSwitch) {
    // The window is checked even for reading entries, which touches no stored run. A command added
    // to the table needs the same check.
    EXPECT_EQ(error("dict_begin_overview", {{"at", kOverviewAt}, {"language", "de"}}, "chat-1"),
              "Dictionary work belongs to the controller.");
    EXPECT_EQ(error("dict_read_overview_entries", {{"values", Json::array()}}, "chat-1"),
              "Dictionary work belongs to the controller.");
    add("a", "Ein Diktat");
    auto start = begin();
    learning(false);
    // A run is open at this point, yet the answer names the learning switch: the switch is checked
    // before the lock.
    EXPECT_EQ(error("dict_begin_overview", {{"at", kOverviewAt}, {"language", "de"}}),
              "Dictionary learning is disabled.");
    // Entries are refused while learning is off, and the refusal leaves the run open. The finish
    // below, with the same run id, can therefore still end it.
    EXPECT_EQ(error("dict_finish_overview", {{"runId", start["runId"]}, {"at", kOverviewAt}, {"entries", Json::array()}}),
              "Dictionary learning is disabled.");
    // A finish that reports only its error still ends the run, so the lock never sticks.
    auto finished =
        ok("dict_finish_overview", {{"runId", start["runId"]}, {"at", kOverviewAt}, {"error", "Abgebrochen"}});
    EXPECT_EQ(finished["resultKind"], "aborted");
    EXPECT_EQ(finished["statusLabel"], "Abgebrochen: keine Übernahme.");
    EXPECT_FALSE(text_of(db(), "SELECT value FROM dict_state WHERE key='active_review'"));
}

TEST_F(Overview, RoundKindAndRepairBudgetFollowTheBatchsAttempts) {
    add("a", "Ein Diktat");
    add("b", "Noch ein Diktat", "2026-12-02T10:00:00+00:00");
    auto run = begin()["runId"];
    // Only the exact word "repair" is stored as a repair here. "Repair" with a capital and an
    // empty round both become "first".
    const std::pair<const char*, const char*> rounds[] = {{"Repair", "first"}, {"", "first"}, {"repair", "repair"}};
    for (auto [round, stored] : rounds) {
        EXPECT_EQ(ok("dict_overview_round", {{"runId", run}, {"round", round}}), nullptr);
        EXPECT_EQ(state_json("active_review")["roundKind"], stored) << round;
    }
    // Storing the round rewrites the lock, and the batch input must survive that, because the
    // model input and the checks are built from it.
    EXPECT_TRUE(state_json("active_review")["input"].is_object());
    EXPECT_EQ(ok("dict_overview_can_repair", {{"runId", run}}), true);  // no progress rows: 0 attempts
    attempts("a", 1);
    EXPECT_EQ(ok("dict_overview_can_repair", {{"runId", run}}), true);
    // The update touches the only progress row, that of "a", while "b" still has none. One
    // dictation with two attempts is enough to refuse the repair for the whole batch, whereas 0
    // and 1 allowed it.
    exec(db(), "UPDATE dict_overview_progress SET attempts=2");
    EXPECT_EQ(ok("dict_overview_can_repair", {{"runId", run}}), false);
    EXPECT_EQ(error("dict_overview_can_repair", {{"runId", "x"}}), "Die Gesamtschau gehört zu einem anderen Lauf.");
    // The stored id is the number 5 and the argument is the text "5". They do not match, as the id
    // is not converted.
    exec(db(), "UPDATE dict_state SET value='{\"id\":5,\"kind\":\"overview\"}' WHERE key='active_review'");
    EXPECT_EQ(error("dict_overview_round", {{"runId", "5"}, {"round", "first"}}),
              "Die Gesamtschau gehört zu einem anderen Lauf.");
    // Broken text in the lock is reported as an error and is not taken for "no active run". The
    // next case parses and has the right id but lacks the input, so it fails when the input is
    // read.
    exec(db(), "UPDATE dict_state SET value='{kaputt' WHERE key='active_review'");
    EXPECT_THAT(error("dict_overview_model_input", {{"runId", "r"}}), HasSubstr("parse error"));
    exec(db(), "UPDATE dict_state SET value='{\"id\":\"r\",\"kind\":\"overview\"}' WHERE key='active_review'");
    EXPECT_THAT(error("dict_overview_model_input", {{"runId", "r"}}), HasSubstr("DictOverviewInputDto"));
}

// --- reading and checking answers -----------------------------------------------------------

TEST_F(Overview, RawSuggestionValuesAreReadIntoNumberedEntries) {
    // A complete suggestion that is valid as it stands. The helper below changes one field at a
    // time, so each refusal has a single cause.
    Json good = {{"term", "Florbin"}, {"variants", {"Floribn"}}, {"evidence", {evidence("d1/v1", "kam Floribn", "Floribn")}},
                 {"reason", "gleich"}};
    auto with = [&](const char* key, Json value) {
        Json v = good;
        v[key] = std::move(value);
        return v;
    };
    // The unusual cases: a suggestion may come bare or wrapped, with extra fields ignored. A term
    // with a leading space and repeated variants are refused, while an empty variant list is fine.
    // A quote may have 1500 characters, not 1501. Evidence without a reference passes in the array
    // form, which gives dictation, version and revision in order; the object forms with a missing
    // or numeric revision do not.
    Json values = Json::array({good, Json{{"suggestion", good}, {"other", 1}}, 5, Json{{"suggestion", "x"}},
                               with("term", " Florbin"), with("variants", {"a", "a"}), with("variants", Json::array()),
                               with("evidence", {evidence("d 1", "q", "Floribn")}),
                               with("evidence", {{{"dictationId", "a"}, {"versionId", "w"}, {"quote", "q"}, {"variant", "x"}}}),
                               with("evidence", {evidence("", "q", "x")}),
                               with("evidence", {evidence("d1/v1", std::string(1501, 'q'), "x")}),
                               with("evidence", {evidence("d1/v1", std::string(1500, 'q'), "x")}),
                               with("evidence", {Json::array({nullptr, "a", "w", "r", "q", "x"})}),
                               with("evidence", {{{"dictationId", "a"}, {"versionId", "w"}, {"revision", 5}, {"quote", "q"},
                                                  {"variant", "x"}}})});
    // Makes 14 + 56 = 70 values. Reading keeps the first 64 and drops the rest without an error,
    // with ids running from e1 to e64.
    for (int i = 0; i < 56; ++i) values.push_back(good);
    auto read = ok("dict_read_overview_entries", {{"values", values}});
    ASSERT_EQ(read.size(), 64u);
    EXPECT_EQ(read[63]["entryId"], "e64");
    std::vector<bool> valid;
    for (std::size_t i = 0; i < 14; ++i) valid.push_back(read[i]["valid"].get<bool>());
    EXPECT_THAT(valid, ElementsAre(true, true, false, false, false, false, true, false, false, false, false, true, true,
                                   false));
    EXPECT_EQ(read[1]["entry"]["suggestion"], read[0]["entry"]["suggestion"]);
    EXPECT_EQ(read[2]["code"], "invalid_shape");
    // A refused value still gets an entry with an empty suggestion, so callers can read the same
    // fields for every result and need only look at `valid`.
    EXPECT_EQ(read[2]["entry"]["suggestion"]["term"], "");
    EXPECT_FALSE(read[0].contains("code"));
    // Reading does not resolve references. The dictation id stays empty here and is known only
    // once the entry is checked against a run.
    EXPECT_EQ(read[0]["entry"]["suggestion"]["evidence"][0]["dictationId"], "");
}

// Adds an open run over two dictations, cited as d1 and d2 in the order of their creation. The
// uneven white space in both texts is deliberate: the quote checks depend on the double space, the
// line break and the tab.
class OverviewChecks : public Overview {
protected:
    std::string run;
    // Everything must be stored before `begin()`, which fixes the batch. A dictation added later
    // would not be part of the run, and an edited one would count as a changed source.
    void SetUp() override {
        Overview::SetUp();
        add("a1", "Heute kam Floribn  zum Termin.\nFloribn blieb lange.");
        add("a2", "Meier und\tMeyer. Meier und Meyer.", "2026-12-02T10:00:00+00:00");
        exec(db(), "INSERT INTO dict_terms(term_key,term,origin,created_at) VALUES('bekannt','Bekannt','manual','t')");
        run = begin()["runId"];
    }
    // Per entry: state and codes, as "state:code,code".
    std::vector<std::string> verdicts(const Json& entries) {
        auto checked = ok("dict_validate_overview", {{"runId", run}, {"entries", entries}});
        std::vector<std::string> out;
        for (const auto& v : checked["entries"]) {
            // The line is built with spaces, in the order id, state, codes, origin: "x proposed
            // inferred" or "x invalid quote_not_found". An empty origin is left out, so a filtered
            // entry reads just "k filtered".
            std::string line = v["entryId"].get<std::string>() + " " + v["state"].get<std::string>();
            for (const auto& c : v["codes"]) line += " " + c.get<std::string>();
            if (!v["targetOrigin"].get<std::string>().empty()) line += " " + v["targetOrigin"].get<std::string>();
            out.push_back(line);
        }
        return out;
    }
};

TEST_F(OverviewChecks, QuotesMustStandInTheCitedVersionWithTheVariantAsAWord) {
    // The term "Florbinx" stands in neither dictation, so an accepted entry has the origin
    // "inferred", and the outcome depends only on the quote and the variant.
    auto one = [&](const std::string& reference, const std::string& quote, const std::string& variant) {
        return verdicts(Json::array({entry("x", "Florbinx", {variant}, {evidence(reference, quote, variant)})})).at(0);
    };
    EXPECT_EQ(one("d1/v1", "kam Floribn  zum", "Floribn"), "x proposed inferred");
    // The version has a line break where the quote has a space.
    EXPECT_EQ(one("d1/v1", "Termin. Floribn blieb", "Floribn"), "x proposed inferred");
    // These characters do stand in the text, but a quote that ends in white space is not accepted
    // as found.
    EXPECT_EQ(one("d1/v1", "kam Floribn ", "Floribn"), "x invalid quote_not_found");
    EXPECT_EQ(one("d1/v1", "nirgends", "Floribn"), "x invalid quote_not_found");
    // "Meie" is a part of the quoted word "Meier". A variant has to match a whole word, or
    // fragments would pass as proof.
    EXPECT_EQ(one("d2/v1", "Meier und", "Meie"), "x invalid variant_not_in_quote");
    EXPECT_EQ(one("d9/v1", "Meier", "Meier"), "x invalid unknown_reference");
    // Two places match apart from white space, and their white space differs.
    EXPECT_EQ(one("d2/v1", "Meier  und Meyer", "Meier"), "x invalid ambiguous_quote");
    // An exact match decides before white space is ignored. With one space the second sentence
    // matches as it stands, so the first, with its tab, does not make the quote ambiguous. The
    // quote with two spaces matched neither exactly and both loosely.
    EXPECT_EQ(one("d2/v1", "Meier und Meyer", "Meier"), "x proposed inferred");
    // A target standing in a version is "in_version".
    EXPECT_EQ(verdicts(Json::array({entry("x", "Meyer", {"Meier"}, {evidence("d2/v1", "Meier und", "Meier")})})).at(0),
              "x proposed in_version");
}

TEST_F(OverviewChecks, EntriesAreJudgedAgainstEachOtherAndTheDictionary) {
    auto good = [](const std::string& id, const std::string& term) {
        return entry(id, term, {"Floribn"}, {evidence("d1/v1", "kam Floribn", "Floribn")});
    };
    // The evidence always cites "Meier", while the entry's own variant can differ in case. This
    // lets two entries claim the same word in different spellings.
    auto meier = [](const std::string& id, const std::string& term, const std::string& variant) {
        return entry(id, term, {variant}, {evidence("d2/v1", "Meier und Meyer", "Meier")});
    };
    // A repeated id makes only the second entry invalid. A blank id is replaced by one made from
    // the position, here e3 for the third entry.
    EXPECT_THAT(verdicts(Json::array({good("x", "Florbin"), good("x", "Florbin"), entry("  ", "Anders", Json::array(),
                                                                                        Json::array())})),
                ElementsAre("x proposed inferred", "x invalid invalid_shape", "e3 proposed inferred"));
    // The same variant, compared without case, points to two different terms. Nothing shows which
    // is right, so both entries fall.
    EXPECT_THAT(verdicts(Json::array({meier("m1", "Meyer", "Meier"), meier("m2", "Mayer", "meier")})),
                ElementsAre("m1 invalid conflicting_target", "m2 invalid conflicting_target"));
    // Here both entries mean the same term apart from case. The first is kept and only the
    // repetition is refused.
    EXPECT_THAT(verdicts(Json::array({good("a", "Florbin"), good("b", "florbin")})),
                ElementsAre("a proposed inferred", "b invalid conflicting_target"));
    // A known term is filtered before its evidence is looked at: d9/v9 does not exist, yet no
    // unknown reference is reported.
    EXPECT_THAT(verdicts(Json::array({entry("k", "Bekannt", {"Bek"}, {evidence("d9/v9", "nix", "Bek")})})),
                ElementsAre("k filtered"));
    // "kam" does stand in the quote, but the entry lists no variants, so the evidence supports
    // nothing the entry claims.
    EXPECT_THAT(verdicts(Json::array({entry("n", "Leer", Json::array(), {evidence("d1/v1", "kam", "kam")})})),
                ElementsAre("n invalid variant_not_in_quote"));
    EXPECT_THAT(verdicts(Json::array({entry("n", "Leer", Json::array(), Json::array())})), ElementsAre("n proposed inferred"));

    Json four = Json::array();
    // Four valid entries without variants. `proposed` counts all four, and `capped` counts the one
    // beyond three.
    for (const char* t : {"T1", "T2", "T3", "T4"}) four.push_back(entry(t, t, Json::array(), Json::array()));
    auto checked = ok("dict_validate_overview", {{"runId", run}, {"entries", four}});
    EXPECT_EQ(checked["proposed"], 4);
    EXPECT_EQ(checked["capped"], 1);
    Json many = Json::array();
    // One entry more than the 64 allowed makes the whole answer unusable, with no verdict on any
    // entry. Reading raw values, by contrast, cuts the list to 64. The shared id "e" plays no
    // part, as the number is checked first.
    for (int i = 0; i < 65; ++i) many.push_back(entry("e", "T", Json::array(), Json::array()));
    checked = ok("dict_validate_overview", {{"runId", run}, {"entries", many}});
    EXPECT_EQ(checked["usable"], false);
    EXPECT_EQ(checked["planError"], "too_many_entries");
    EXPECT_TRUE(checked["entries"].empty());
    // Nothing of a check is stored.
    EXPECT_EQ(int_of(db(), "SELECT count(*) FROM dict_candidates"), 0);
    EXPECT_THAT(error("dict_validate_overview", {{"runId", run}, {"entries", Json::array({Json{{"entryId", "x"}}})}}),
                HasSubstr("missing field `suggestion`"));
}

TEST_F(OverviewChecks, EditedSourcesDeferTheirEntries) {
    // Changes the text that d1/v1 was taken from after the run began. The run's stored batch still
    // has the old text, which is how the check can tell.
    exec(db(), "UPDATE dictation_runs SET text_original='ganz neu' WHERE dictation_id='a1'");
    Json entries = Json::array({entry("x", "Florbin", {"Floribn"}, {evidence("d1/v1", "kam Floribn", "Floribn")}),
                                entry("y", "Meyer", {"Meier"}, {evidence("d2/v1", "Meier und", "Meier")})});
    // The cited text changed; the other entry's text did not, but the batch did.
    EXPECT_THAT(verdicts(entries), ElementsAre("x deferred source_changed", "y deferred source_changed"));
    // The user's own correction of the variant confirms the other entry.
    exec(db(), "INSERT INTO dict_candidates(term_key,display_term,first_seen_at,last_seen_at) VALUES('meyer','Meyer','t','t');"
               "INSERT INTO dict_candidate_hits(term_key,dictation_id,signal,observed,suggested,points,created_at) VALUES("
               "'meyer','a2','edit','Meier','Meyer',1,'t')");
    // The stored hit has the same variant and target as entry y, Meier to Meyer, so y no longer
    // depends on the unchanged batch. It does not help x, whose own cited text is different now.
    EXPECT_THAT(verdicts(entries), ElementsAre("x deferred source_changed", "y proposed confirmed"));
}

// --- finish ----------------------------------------------------------------------------------

TEST_F(OverviewChecks, AFinishStoresProposalsProgressAndTheOutcomeOnce) {
    // One entry for each fate: "x" is proven, the quote of "z" is not in its version, and "k"
    // names a term already in the dictionary. `filtered` is the sum of the invalid one and the
    // known one, hence 2, and the mix makes the result "partial".
    Json entries = Json::array({entry("x", "Florbin", {"Floribn"}, {evidence("d1/v1", "Termin. Floribn blieb", "Floribn")}),
                                entry("z", "Zeta", {"Zetta"}, {evidence("d2/v1", "Zetta", "Zetta")}),
                                entry("k", "Bekannt", {"Bek"}, Json::array())});
    auto before = changed_events();
    auto outcome = ok("dict_finish_overview", {{"runId", run}, {"at", kOverviewAt}, {"entries", entries}});
    EXPECT_EQ(changed_events(), before + 1);
    EXPECT_EQ(outcome["status"], "complete");
    EXPECT_EQ(outcome["resultKind"], "partial");
    EXPECT_EQ(outcome["proposed"], 1);
    EXPECT_EQ(outcome["invalid"], 1);
    EXPECT_EQ(outcome["known"], 1);
    EXPECT_EQ(outcome["filtered"], 2);

    // The same run again: the stored outcome, nothing more.
    EXPECT_EQ(ok("dict_finish_overview", {{"runId", run}, {"at", kOverviewAt}, {"entries", Json::array()}}), outcome);
    // The lock is gone after the first finish, so the repeated call can only have been answered
    // from the stored outcome. Its empty entry list changed nothing.
    EXPECT_FALSE(text_of(db(), "SELECT value FROM dict_state WHERE key='active_review'"));
    EXPECT_EQ(json::parse(*text_of(db(), "SELECT outcome_json FROM dict_overview_runs")).value(), json::to_free(outcome));
    EXPECT_EQ(state_json("last_overview"), json::to_free(outcome));
    EXPECT_EQ(error("dict_finish_overview", {{"runId", "other"}, {"at", kOverviewAt}}),
              "Keine aktive Wörterbuchprüfung.");
    // An outcome stored without its kind and label gets both from its status.
    exec(db(), "INSERT INTO dict_overview_runs VALUES('old','{\"runId\":\"old\",\"at\":\"t\",\"status\":\"complete\","
               "\"dictations\":[],\"deferred\":0,\"oversized\":0,\"exhausted\":0,\"contextOmitted\":0,"
               "\"proposed\":0,\"filtered\":0}')");
    auto old = ok("dict_finish_overview", {{"runId", "old"}, {"at", kOverviewAt}});
    EXPECT_EQ(old["resultKind"], "empty");
    EXPECT_EQ(old["statusLabel"], "Ohne Vorschläge: die Antwort war gültig und leer.");
}

TEST_F(OverviewChecks, KeptEntriesBecomeProposalsWithTheirEvidence) {
    // Two quotes for one term, to show that they end up in one hit in the given order. "Meyer"
    // itself stands in the second dictation, which gives it another origin than "Florbin".
    Json entries = Json::array({entry("x", "Florbin", {"Floribn"},
                                      {evidence("d1/v1", "Termin. Floribn blieb", "Floribn"),
                                       evidence("d1/v1", "kam Floribn", "Floribn")}),
                                entry("m", "Meyer", {"Meier"}, {evidence("d2/v1", "Meier und Meyer", "Meier")})});
    auto outcome = ok("dict_finish_overview", {{"runId", run}, {"at", kOverviewAt}, {"entries", entries}});
    EXPECT_EQ(outcome["resultKind"], "complete");
    EXPECT_EQ(outcome["proposed"], 2);
    EXPECT_EQ(outcome["statusLabel"],
              "Antwort vollständig geprüft; 2 Vorschläge gespeichert. Keine Aussage über eine vollständige Ausschöpfung "
              "aller Begriffe.");
    EXPECT_EQ(*text_of(db(), "SELECT state||'/'||target_term||'/'||target_source||'/'||target_origin||'/'||manual_only "
                             "FROM dict_candidates WHERE term_key='florbin'"),
              "proposed/Florbin/overview/inferred/1");
    EXPECT_EQ(*text_of(db(), "SELECT target_origin FROM dict_candidates WHERE term_key='meyer'"), "in_version");
    auto stored = json::parse(*text_of(db(), "SELECT evidence_json FROM dict_candidate_hits WHERE term_key='florbin'"));
    ASSERT_TRUE(stored.ok());
    ASSERT_EQ(stored->size(), 2u);
    // The quote as the version has it, with its line break; no reference is kept.
    EXPECT_EQ((*stored)[0]["quote"], "Termin.\nFloribn blieb");
    EXPECT_FALSE((*stored)[0].contains("reference"));
    EXPECT_EQ((*stored)[0]["dictationId"], "a1");
    // Both dictations of the batch are marked, each in the revision that was examined. The begin
    // below returns null because of these rows.
    EXPECT_EQ(int_of(db(), "SELECT count(*) FROM dict_overview_progress WHERE processed_at='" +
                               std::string(kOverviewAt) + "' AND rules_version='b3-2026-09-15' AND limit_reached=0"),
              2);
    // Processed revisions are not offered again.
    EXPECT_EQ(begin(), nullptr);
}

TEST_F(OverviewChecks, AFinishThatFailsPartWayStoresNothing) {
    // The last write of the finish fails: the proposal, hits and progress before it are undone.
    exec(db(), "CREATE TRIGGER refuse_run BEFORE INSERT ON dict_overview_runs BEGIN SELECT RAISE(ABORT,'disk says no'); END");
    Json entries = Json::array({entry("x", "Florbin", {"Floribn"}, {evidence("d1/v1", "kam Floribn", "Floribn")})});
    EXPECT_THAT(error("dict_finish_overview", {{"runId", run}, {"at", kOverviewAt}, {"entries", entries}}),
                HasSubstr("disk says no"));
    // One transaction covers the whole finish, so the refused run row takes the candidates, hits,
    // progress and diagnostics with it. The lock and the running status stay too, which is what
    // lets the same finish succeed at the end of the test.
    EXPECT_EQ(int_of(db(), "SELECT count(*) FROM dict_candidates"), 0);
    EXPECT_EQ(int_of(db(), "SELECT count(*) FROM dict_candidate_hits"), 0);
    EXPECT_EQ(int_of(db(), "SELECT count(*) FROM dict_overview_progress"), 0);
    EXPECT_EQ(int_of(db(), "SELECT count(*) FROM dict_overview_run_diagnostics"), 0);
    EXPECT_EQ(state_json("active_review")["id"], run);
    EXPECT_EQ(state_json("last_overview")["status"], "running");
    // Arguments of the wrong shape are refused before anything runs; the run stays open.
    EXPECT_THAT(error("dict_finish_overview",
                      {{"runId", run}, {"at", kOverviewAt}, {"entries", Json::array({Json{{"entryId", 1}}})}}),
                HasSubstr("invalid args `entries`"));
    exec(db(), "DROP TRIGGER refuse_run");
    EXPECT_EQ(ok("dict_finish_overview", {{"runId", run}, {"at", kOverviewAt}, {"entries", entries}})["proposed"], 1);
}

TEST_F(OverviewChecks, ADictationDeletedDuringTheRunKeepsTheValidAnswer) {
    // The entry below cites only the first dictation, whose text is unchanged. It is deferred all
    // the same, because a member of the batch is missing.
    exec(db(), "DELETE FROM dictations WHERE id='a2'");
    auto outcome = ok(
        "dict_finish_overview",
        {{"runId", run},
         {"at", kOverviewAt},
         {"entries", Json::array({entry("x", "Florbin", {"Floribn"}, {evidence("d1/v1", "kam Floribn", "Floribn")})})}});
    // The batch changed, so without the user's own hits the entry waits for its source.
    EXPECT_EQ(outcome["deferredContext"], 1);
    EXPECT_EQ(outcome["resultKind"], "failed");
    EXPECT_EQ(outcome["error"], "Alle Einträge wurden wegen geänderter Quellen zurückgestellt.");

    // With a confirming hit of the user's the entry is stored; the deleted one gets no progress row.
    add("a3", "Heute kam Floribn wieder.");
    // The failed finish marked nothing as processed, so the first dictation is offered again as d1
    // and the new one becomes d2. The entry below cites d2.
    auto second = begin()["runId"];
    ASSERT_TRUE(second.is_string());
    // The hit must name the same variant and term as the entry to confirm it. Deleting the first
    // dictation during the run changes the batch once more, so without the hit the entry would be
    // deferred as before.
    exec(db(), "INSERT INTO dict_candidates(term_key,display_term,first_seen_at,last_seen_at,state) VALUES('florbin',"
               "'Florbin','t','t','watching');"
               "INSERT INTO dict_candidate_hits(term_key,dictation_id,signal,observed,suggested,points,created_at) VALUES("
               "'florbin','a3','inapp','Floribn','Florbin',1,'t');"
               "DELETE FROM dictations WHERE id='a1'");
    outcome =
        ok("dict_finish_overview",
           {{"runId", second},
            {"at", kOverviewAt},
            {"entries",
             Json::array({entry("x", "Florbin", {"Floribn"}, {evidence("d2/v1", "kam Floribn wieder", "Floribn")})})}});
    EXPECT_EQ(outcome["resultKind"], "complete") << outcome;
    EXPECT_EQ(outcome["proposed"], 1);
    EXPECT_EQ(int_of(db(), "SELECT count(*) FROM dict_overview_progress WHERE processed_at IS NOT NULL"), 1);
    EXPECT_EQ(*text_of(db(), "SELECT dictation_id FROM dict_overview_progress WHERE processed_at IS NOT NULL"), "a3");
}

TEST_F(Overview, AHitFromATextOutsideTheRunsNamesTheDictationsRealRun) {
    add("w1", "Heute kam Floribn.");
    // Kept for comparison: the run the dictation has selected, and the one a hit should name when
    // its quote comes from no run.
    std::string real = *text_of(db(), "SELECT selected_run_id FROM dictations WHERE id='w1'");
    // The stored text differs from every run's, so its versions are "working" and the correction's.
    exec(db(), "UPDATE dictations SET text='Heute kam Floribn wieder.' WHERE id='w1';"
               "UPDATE dict_learning_work SET correction_json='{\"original\":\"Floribn ruft an\",\"corrected\":\"Florbin "
               "ruft an\",\"source\":\"inapp\"}' WHERE dictation_id='w1'");
    auto start = begin();
    std::vector<std::string> ids;
    for (const auto& v : start["input"]["dictations"][0]["versions"]) ids.push_back(v["id"]);
    // These positions give the version numbers: v3 is the text before the correction. The entry
    // below quotes it, and "correction/before" is not a run id.
    EXPECT_THAT(ids, ElementsAre(real + "/original", "working", "correction/before", "correction/after"));
    auto outcome = ok(
        "dict_finish_overview",
        {{"runId", start["runId"]},
         {"at", kOverviewAt},
         {"entries", Json::array({entry("x", "Florbin", {"Floribn"}, {evidence("d1/v3", "Floribn ruft", "Floribn")})})}});
    EXPECT_EQ(outcome["proposed"], 1) << outcome;
    // The hit falls back to the dictation's selected run, so `source_run_id` names an existing run
    // and not a made-up version id.
    EXPECT_EQ(*text_of(db(), "SELECT source_run_id FROM dict_candidate_hits WHERE term_key='florbin'"), real);
}

TEST_F(Overview, FinishesWithoutAUsableAnswerEndTheRunAndKeepTheBatchOpen) {
    add("a", "Ein Diktat");
    // A null label marks the case with the overlong error, where lengths are checked instead of a
    // fixed text.
    struct Case {
        Json args;
        const char* kind;
        const char* label;
    };
    // The order matters: the empty answer is valid and marks the dictation as processed, so it
    // must come last or the next begin would return null. The arguments without error and entries
    // stand for an answer that was too large. The fifth begin still gets the dictation, so begins
    // and fruitless finishes do not use up its three attempts.
    const Case cases[] = {
        {{{"error", "Vom Nutzer abgebrochen"}}, "aborted", "Abgebrochen: keine Übernahme."},
        {Json::object(), "failed",
         "Fehlgeschlagen: die Antwort überschritt eine technische Sicherheitsgrenze; nichts wurde gespeichert."},
        {{{"error", std::string(1200, 'e')}}, "failed", nullptr},
        {{{"entries", Json::array({entry("x", "T", {"v"}, {evidence("d1/v1", "Ein", "v")})})}}, "failed",
         "Fehlgeschlagen: Kein Eintrag der Antwort war belegbar."},
        {{{"entries", Json::array()}}, "empty", "Ohne Vorschläge: die Antwort war gültig und leer."},
    };
    for (const auto& c : cases) {
        auto run = begin()["runId"];
        ASSERT_TRUE(run.is_string()) << c.kind;
        // Run id and time are added here because each case has a run of its own.
        Json args = c.args;
        args["runId"] = run;
        args["at"] = kOverviewAt;
        auto outcome = ok("dict_finish_overview", args);
        EXPECT_EQ(outcome["resultKind"], c.kind) << args.dump().substr(0, 200);
        if (c.label) {
            EXPECT_EQ(outcome["statusLabel"], c.label);
        } else {
            // The error is cut to 1000 characters when stored, and the label built from it to 300
            // in total. Both are counted in Unicode scalar values, not bytes.
            EXPECT_EQ(unicode::scalar_count(outcome["error"].get<std::string>()), 1000u);
            EXPECT_EQ(unicode::scalar_count(outcome["statusLabel"].get<std::string>()), 300u);
        }
    }
    // Only the valid empty answer marked the dictation as examined.
    EXPECT_EQ(int_of(db(), "SELECT count(*) FROM dict_overview_progress WHERE processed_at IS NOT NULL"), 1);
    // The run id is unknown as well, but the time is checked first.
    EXPECT_EQ(error("dict_finish_overview", {{"runId", "x"}, {"at", "nie"}}), "invalid RFC 3339 time stamp");
}

// --- diagnosis ---------------------------------------------------------------------------------

TEST_F(Overview, TheDiagnosisSummarisesTheOutcomeAndKeepsTheNotedRequests) {
    // Holds the lock for the whole test and passes the connection on, since the diagnosis
    // functions work on an open connection and not through commands.
    auto guard = database::lock_dictation_db(db());
    sqlite::Connection& conn = **guard;
    auto diagnosis_of = [&](const std::string& run_id) {
        auto d = database::load_overview_diagnosis(conn, run_id);
        EXPECT_TRUE(d.ok() && d->has_value());
        return d.ok() && d->has_value() ? **d : database::DictOverviewDiagnosisDto{};
    };
    // One outcome serves all cases, with only the run id changed. It has more dictations than a
    // diagnosis lists, and verdicts with repeated, missing and different codes.
    database::DictOverviewOutcomeDto outcome;
    outcome.at = kOverviewAt;
    outcome.status = "complete";
    outcome.result_kind = "partial";
    outcome.invalid = 2;
    for (int i = 0; i < 70; ++i) outcome.dictations.push_back("d" + std::to_string(i));
    outcome.verdicts = {{"1", "invalid", {"quote_not_found", "quote_not_found"}, ""},
                        {"2", "invalid", {"unknown_reference"}, ""},
                        {"3", "filtered", {}, ""},
                        {"4", "proposed", {}, "inferred"},
                        {"5", "deferred", {"source_changed"}, ""}};
    struct Case {
        const char* sends;
        bool ran;
        const char* blocked;
    };
    // A repair counts as run once it was sent, even if the transport failed. A "budget" result
    // means it was never sent, "pending" leaves open what became of it, and an empty list means no
    // request was made.
    const Case cases[] = {
        {R"([{"kind":"first","result":"ok"},{"kind":"repair","result":"transport_error"}])", true, ""},
        {R"([{"kind":"first","result":"ok"},{"kind":"repair","result":"budget"}])", false, "no_remaining_budget"},
        {R"([{"kind":"first","result":"ok"},{"kind":"repair","result":"pending"}])", false, "outcome_unknown"},
        {"[]", false, "not_attempted"},
    };
    int n = 0;
    for (const auto& c : cases) {
        outcome.run_id = "run" + std::to_string(n++);
        database::DictOverviewDiagnosisDto noted;
        noted.run_id = *outcome.run_id;
        Json sends = json::parse(c.sends).value();
        for (const auto& send : sends) noted.sends.push_back({send["kind"].get<std::string>(), send["result"].get<std::string>()});
        // Puts a row with the noted requests in place, as it would be during a run. Storing the
        // outcome must fill in this row and keep its notes; replacing it would lose the requests
        // from which the repair fields are derived.
        auto row = conn.prepare("INSERT INTO dict_overview_run_diagnostics VALUES(?1,'t','running',?2)");
        row->bind(1, *outcome.run_id).bind(2, json::compact(database::serialize_overview_diagnosis(noted)));
        ASSERT_TRUE(row->run().ok());
        ASSERT_TRUE(database::store_overview_diagnostics(conn, outcome).ok());
        auto d = diagnosis_of(*outcome.run_id);
        EXPECT_EQ(d.repair_ran, c.ran) << c.sends;
        EXPECT_EQ(d.repair_blocked, c.blocked) << c.sends;
        EXPECT_EQ(d.sends.size(), noted.sends.size());
    }
    auto d = diagnosis_of("run0");
    // Of the 70 dictations 64 are listed and 70 - 64 = 6 are counted as omitted, while `offered`
    // keeps the full number.
    EXPECT_EQ(d.offered, 70u);
    EXPECT_EQ(d.dictations.size(), 64u);
    EXPECT_EQ(d.dictations_omitted, 6u);
    EXPECT_TRUE(d.truncated);
    EXPECT_EQ(d.changed_sources, 1u);
    EXPECT_EQ(d.status, "complete");
    std::vector<std::string> codes;
    // Codes are counted one by one, so the entry with the same code twice gives 2. The filtered
    // entry has no code and is listed as "known_term", and the proposed one adds nothing. The list
    // is sorted by state and then by code.
    for (const auto& c : d.codes) codes.push_back(c.state + "/" + c.code + "/" + std::to_string(c.count));
    EXPECT_THAT(codes, ElementsAre("deferred/source_changed/1", "filtered/known_term/1", "invalid/quote_not_found/2",
                                   "invalid/unknown_reference/1"));

    // A run without an id writes nothing; only the newest 200 rows stay, an update keeps its place.
    outcome.run_id = "   ";
    ASSERT_TRUE(database::store_overview_diagnostics(conn, outcome).ok());
    outcome.dictations.clear();
    // With the four rows from above there would be 204, so the four oldest, the "run" ones, have
    // to go.
    for (int i = 0; i < 200; ++i) {
        outcome.run_id = "many" + std::to_string(i);
        ASSERT_TRUE(database::store_overview_diagnostics(conn, outcome).ok());
    }
    auto count = conn.query_int64("SELECT count(*) FROM dict_overview_run_diagnostics");
    EXPECT_EQ(count.value(), 200);
    auto oldest = conn.query_int64("SELECT count(*) FROM dict_overview_run_diagnostics WHERE run_id LIKE 'run%'");
    EXPECT_EQ(oldest.value(), 0);
}

// --- continuation and failed runs ---------------------------------------------------------------

class OverviewContinuations : public Overview {
protected:
    // Writes a finished run straight into its table, without a begin. The members must exist,
    // because their present revisions are stored. A test that needs a changed or deleted member
    // edits it after this call.
    void stored_run(const std::string& run_id, const std::string& at, const std::string& status,
                    const std::vector<std::string>& members, const std::string& result_kind = "failed") {
        database::DictOverviewOutcomeDto o;
        o.run_id = run_id;
        o.at = at;
        o.status = status;
        o.result_kind = result_kind;
        for (const auto& m : members) o.membership.push_back({m, revision_of(m)});
        std::string text;
        database::serialize_overview_outcome(o, text);
        exec(db(), "INSERT INTO dict_overview_runs VALUES('" + run_id + "','" + text + "')");
    }
    OrderedJson describe(const std::string& run_id) {
        return ok("dict_overview_continuation", {{"runId", run_id}, {"language", "de"}});
    }
};

TEST_F(OverviewContinuations, APlanTakesOnlyUnchangedMembersWithBudget) {
    // Each member falls into one group: "same" and "fine" can go on, "edited" is changed, "gone"
    // is deleted and "used" has no attempts left. That is 2 + 1 + 1 + 1 = 5 members.
    for (const char* id : {"same", "edited", "gone", "used", "fine"}) add(id, std::string("Text von ") + id);
    stored_run("p", kOverviewAt, "failed", {"same", "edited", "gone", "used", "fine"});
    exec(db(), "UPDATE dictations SET text='anders' WHERE id='edited'; DELETE FROM dictations WHERE id='gone'");
    attempts("used", 3);
    attempts("fine", 2);
    auto plan = describe("p");
    EXPECT_EQ(plan["members"], 5);
    EXPECT_EQ(plan["unchangedWithBudget"], 2);
    EXPECT_EQ(plan["changed"], 1);
    EXPECT_EQ(plan["deleted"], 1);
    EXPECT_EQ(plan["exhausted"], 1);
    EXPECT_EQ(plan["maxAttempts"], 3);
    EXPECT_EQ(plan["canStart"], true);
    EXPECT_EQ(plan["blockedReason"], "");

    // An unknown run is no error here but a description that cannot start, so a caller can show
    // the reason.
    auto unknown = describe("nope");
    EXPECT_EQ(unknown["canStart"], false);
    EXPECT_EQ(unknown["blockedReason"], "Der gespeicherte Stapel dieses Laufs ist nicht verfügbar.");
    EXPECT_EQ(unknown["at"], "");
    EXPECT_EQ(error("dict_overview_continuation", {{"runId", "p"}, {"language", std::string(33, 'x')}}),
              "Invalid review language.");

    auto before = changed_events();
    auto start = ok("dict_continue_overview", {{"runId", "p"}, {"at", kOverviewAt}, {"language", "de"}});
    EXPECT_EQ(changed_events(), before + 1);
    EXPECT_EQ(start["parentRunId"], "p");
    std::vector<std::string> ids;
    for (const auto& d : start["input"]["dictations"]) ids.push_back(d["id"]);
    // The members keep the order in which the run stored them. The edited one is not taken with
    // its new text; it is left to an ordinary begin.
    EXPECT_THAT(ids, ElementsAre("same", "fine"));
    auto running = state_json("last_overview");
    EXPECT_EQ(running["parentRunId"], "p");
    EXPECT_EQ(running["exhausted"], 1);
    EXPECT_EQ(running["runId"], state_json("active_review")["id"]);
    // While it runs, every description is blocked, and a second continuation is refused.
    EXPECT_EQ(describe("p")["blockedReason"], "Eine Wörterbuchprüfung läuft bereits.");
    // For an unknown run the missing batch is named before the open run, as waiting would not help
    // there.
    EXPECT_EQ(describe("nope")["blockedReason"], "Der gespeicherte Stapel dieses Laufs ist nicht verfügbar.");
    EXPECT_EQ(error("dict_continue_overview", {{"runId", "p"}, {"at", kOverviewAt}, {"language", "de"}}),
              "Eine Wörterbuchprüfung läuft bereits.");
}

TEST_F(OverviewContinuations, BlockedPlansSayWhy) {
    // Over the 64000 bytes even when alone, so no batch can take it.
    add("big", std::string(64100, 'a'));
    add("small", "klein");
    stored_run("fits-not", kOverviewAt, "failed", {"big"});
    stored_run("changed", kOverviewAt, "failed", {"small", "big"});
    stored_run("empty", kOverviewAt, "failed", {});
    exec(db(), "UPDATE dictations SET text='anders' WHERE id='small'");
    EXPECT_EQ(describe("fits-not")["blockedReason"],
              "Kein Diktat dieses Stapels passt mit dem übrigen Kontext in die Auftragsgröße.");
    // The size is named as the reason only if it is what stops the whole batch. Here the other
    // member was edited, so the general reason is given, and `deferredBySize` still counts the
    // large one.
    EXPECT_EQ(describe("changed")["blockedReason"], "Kein Diktat dieses Stapels ist unverändert mit Restbudget verfügbar.");
    EXPECT_EQ(describe("changed")["deferredBySize"], 1);
    EXPECT_EQ(describe("empty")["blockedReason"], "Der gespeicherte Stapel dieses Laufs ist nicht verfügbar.");
    auto before = changed_events();
    // A blocked continuation gives null, takes no lock and sends no event. A begin that finds
    // nothing does send one, because it records the idle status.
    EXPECT_EQ(ok("dict_continue_overview", {{"runId", "changed"}, {"at", kOverviewAt}, {"language", "de"}}), nullptr);
    EXPECT_EQ(changed_events(), before);
    EXPECT_FALSE(text_of(db(), "SELECT value FROM dict_state WHERE key='active_review'"));
}

TEST_F(OverviewContinuations, FailedRunsAreListedNewestFirstAtMostTwenty) {
    add("a", "Ein Diktat");
    // Dated 1 to 24 November, so f100 is the oldest and f123 the newest. Two digits for the day
    // keep the time stamps well formed.
    for (int i = 0; i < 24; ++i) {
        char at[40];
        std::snprintf(at, sizeof at, "2026-11-%02dT10:00:00Z", i + 1);
        stored_run("f" + std::to_string(100 + i), at, "failed", {"a"}, "failed");
    }
    // A run counts as failed if its status or its result kind says so: "undated" qualifies by the
    // first and "kind-only" by the second, while "aborted" has neither. That makes 24 + 2 = 26, of
    // which 20 are listed.
    stored_run("undated", "irgendwann", "failed", {"a"}, "x");
    stored_run("kind-only", "2026-12-01T10:00:00Z", "complete", {"a"}, "failed");
    stored_run("aborted", "2026-12-02T10:00:00Z", "aborted", {"a"}, "aborted");
    auto listed = ok("dict_overview_failure_retries", {{"language", "de"}});
    EXPECT_EQ(listed["failedRuns"], 26);
    EXPECT_EQ(listed["maxAttempts"], 3);
    ASSERT_EQ(listed["runs"].size(), 20u);
    EXPECT_EQ(listed["runs"][0]["runId"], "kind-only");
    EXPECT_EQ(listed["runs"][1]["runId"], "f123");
    EXPECT_THAT(listed["note"].get<std::string>(), HasSubstr("Budget wird nicht erweitert."));

    // An undated run comes after all dated ones.
    exec(db(), "DELETE FROM dict_overview_runs WHERE run_id LIKE 'f1%' AND run_id<>'f100'");
    listed = ok("dict_overview_failure_retries", {{"language", "de"}});
    std::vector<std::string> order;
    for (const auto& r : listed["runs"]) order.push_back(r["runId"]);
    EXPECT_THAT(order, ElementsAre("kind-only", "f100", "undated"));
    exec(db(), "INSERT INTO dict_overview_runs VALUES('bad','not json')");
    // One unreadable outcome fails the whole list; it is not skipped silently.
    EXPECT_FALSE(call("dict_overview_failure_retries", {{"language", "de"}}).first);
}

// --- start-up ----------------------------------------------------------------------------------

TEST_F(Overview, AnOpenRunIsRecordedAsAbortedAtStartUp) {
    add("a", "Ein Diktat");
    auto run = begin()["runId"].get<std::string>();
    // Closing without a finish leaves the lock behind. Opening the database again turns it into an
    // aborted run with an outcome, a diagnosis and a status, and releases it.
    reopen();
    EXPECT_FALSE(text_of(db(), "SELECT value FROM dict_state WHERE key='active_review'"));
    auto last = state_json("last_overview");
    EXPECT_EQ(last["status"], "aborted");
    EXPECT_EQ(last["error"], "Die Gesamtschau wurde unterbrochen. Die Diktate bleiben offen.");
    EXPECT_EQ(last["statusLabel"], "Abgebrochen: keine Übernahme.");
    EXPECT_EQ(int_of(db(), "SELECT count(*) FROM dict_overview_runs WHERE run_id='" + run + "'"), 1);
    EXPECT_EQ(*text_of(db(), "SELECT status FROM dict_overview_run_diagnostics WHERE run_id='" + run + "'"), "aborted");
    // The dictation stays open for the next run.
    auto again = database::begin_dictionary_overview(db(), kOverviewAt, "de");
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_TRUE(again->has_value());

    // A run already recorded keeps its row; a status that cannot be read is rebuilt from the
    // lock instead of keeping the history closed; a review pass's lock is just released.
    exec(db(), "UPDATE dict_overview_runs SET outcome_json='{\"kept\":1}' WHERE run_id='" + run + "'");
    // Puts the first run's id back into the lock, so the start-up finds an outcome already stored
    // for it. The lock has no input, so the status has to be rebuilt with little more than the id.
    exec(db(), "UPDATE dict_state SET value='{\"id\":\"" + run + "\",\"kind\":\"overview\",\"work\":[]}' WHERE key='active_review';"
               "UPDATE dict_state SET value='kaputt' WHERE key='last_overview'");
    reopen();
    EXPECT_EQ(*text_of(db(), "SELECT outcome_json FROM dict_overview_runs WHERE run_id='" + run + "'"), "{\"kept\":1}");
    EXPECT_EQ(state_json("last_overview")["runId"], run);
    EXPECT_EQ(state_json("last_overview")["status"], "aborted");
    // The lock row was removed by the last start-up and the status row was not, so both are
    // written with REPLACE. The marker shows whether the status was touched: a lock of another
    // kind must not be recorded as an overview.
    exec(db(), "INSERT OR REPLACE INTO dict_state VALUES('active_review','{\"id\":\"p\",\"kind\":\"corrections\"}');"
               "INSERT OR REPLACE INTO dict_state VALUES('last_overview','{\"marker\":1}')");
    reopen();
    EXPECT_FALSE(text_of(db(), "SELECT value FROM dict_state WHERE key='active_review'"));
    EXPECT_EQ(state_json("last_overview"), Json({{"marker", 1}}));
    // Even a lock that cannot be parsed is released at start-up. If it stayed, no new review could
    // begin.
    exec(db(), "INSERT OR REPLACE INTO dict_state VALUES('active_review','{kaputt')");
    reopen();
    EXPECT_FALSE(text_of(db(), "SELECT value FROM dict_state WHERE key='active_review'"));
}

}  // namespace
}  // namespace orvi::test

// Dictionary learning commands of the controller window's review rounds: the collection
// stage, the commit of extracted observations, the attempt reservation before each model
// request, the check and finish of a review pass, the overview rounds' send outcomes, and the
// schedule state every window reads.
#include "commands/detail/command_table.hpp"
#include "commands/detail/dictionary_frame.hpp"
#include "database/database.hpp"

namespace orvi::commands {

namespace {

using database::DatabaseState;
using dictionary::DictObservationDto;
using dictionary::DictReviewDto;
using namespace dictionary_frame;

// The current form of an overview dictation, as the overview input builder loads it.
database::OverviewDictationLoader overview_dictation_loader() { return database::load_dictation_versions; }

// The gate runs in this plain function before the database job is set up, so a refused window
// never reaches the database. The arguments are moved into the closure, which lets the job own
// them after this function has returned. Whether learning is switched on is not asked here.
runtime::Task<Outcome> commit_learning(const Call& call, std::string id, std::int64_t revision,
                                       std::vector<DictObservationDto> observations) {
    if (auto gate = ensure_dictionary_controller(call.window); !gate) return refuse(std::move(gate).error());
    // The announcement depends on the job's answer here, where the collection commands below
    // announce on success alone.
    return on_database(call, Announce::WhenTrue, [id = std::move(id), revision, observations = std::move(observations)](
                                                     DatabaseState& s) {
        return outcome_of(database::commit_learning_observations(s, id, revision, observations));
    });
}

// The one command of this group that asks for the learning gate. Switching learning off therefore
// stops new attempts, while the results of attempts already reserved can still be checked, noted
// and finished.
runtime::Task<Outcome> reserve_attempt(const Call& call, std::string run_id) {
    if (auto gate = ensure_dictionary_controller(call.window); !gate) return refuse(std::move(gate).error());
    // Asked second, so a window that is not the controller gets the controller refusal whatever
    // the learning setting says.
    if (auto gate = ensure_dictionary_learning_enabled(call); !gate) return refuse(std::move(gate).error());
    return on_database(call, Announce::Never, [run_id = std::move(run_id)](DatabaseState& s) {
        return outcome_of(database::reserve_review_attempt(s, run_id, overview_dictation_loader()));
    });
}

// Checks the reviews of a run without announcing anything. Nothing is kept here between calls,
// which is why `finish_pass` takes the reviews again as its own argument.
runtime::Task<Outcome> validate_reviews(const Call& call, std::string run_id, std::vector<DictReviewDto> reviews) {
    if (auto gate = ensure_dictionary_controller(call.window); !gate) return refuse(std::move(gate).error());
    return on_database(call, Announce::Never, [run_id = std::move(run_id), reviews = std::move(reviews)](DatabaseState& s) {
        return outcome_of(database::validate_review_results(s, run_id, reviews));
    });
}

// Never behind the learning gate: a round that ends after learning was switched off must
// still release the review lock.
runtime::Task<Outcome> finish_pass(const Call& call, std::string run_id, std::string at, std::string status_json,
                                   bool success, std::vector<DictReviewDto> reviews) {
    // A coroutine has to co_return an Outcome, so the refusal is built directly; `refuse` gives a
    // task and fits only the plain functions around this one.
    if (auto gate = ensure_dictionary_controller(call.window); !gate) co_return fail(OrderedJson(std::move(gate).error()));
    // The body is a named local: a lambda made inside the awaited expression is destroyed twice
    // by this compiler's coroutines.
    auto body = [run_id = std::move(run_id), at = std::move(at), status_json = std::move(status_json), success,
                 reviews = std::move(reviews)](DatabaseState& s) -> Outcome {
        // The database call takes `reviews` before `success`, the reverse of the order in this
        // command's own parameters.
        auto result = database::finish_review_pass(s, run_id, at, status_json, reviews, success);
        if (!result) return fail(OrderedJson(result.error()));
        // This JSON has to keep the key `updatedDictations`: the code after the await reads it to
        // decide whether the history windows need an event.
        return database::pass_result_json(*result);
    };
    auto finishing = on_database(call, Announce::OnSuccess, std::move(body));
    auto finished = co_await std::move(finishing);
    // Success is tested first, because a failed pass holds no JSON to look into. One event covers
    // the whole pass: three updated dictations give a single `dictations-changed` with a null id,
    // and an empty list gives none.
    if (finished && !finished.value()["updatedDictations"].empty()) {
        call.context.shell.emit(shell::EventTarget::all(), "dictations-changed",
                                OrderedJson{{"kind", "content"}, {"id", nullptr}});
    }
    // Success and failure both go back as the job produced them; the event above does not alter
    // the reply.
    co_return finished;
}

// The result text is handed to the database as it came, so any check of its value has to happen
// there. Learning being off does not block the note.
runtime::Task<Outcome> note_send_outcome(const Call& call, std::string run_id, std::string result) {
    if (auto gate = ensure_dictionary_controller(call.window); !gate) return refuse(std::move(gate).error());
    return on_database(call, Announce::Never, [run_id = std::move(run_id), result = std::move(result)](DatabaseState& s) {
        return outcome_of(database::note_overview_send_outcome(s, run_id, result));
    });
}

// Only the controller gate applies. The answer is announced on success, whether `all_history` was
// asked for or not.
runtime::Task<Outcome> prepare_collection(const Call& call, bool all_history) {
    if (auto gate = ensure_dictionary_controller(call.window); !gate) return refuse(std::move(gate).error());
    return on_database(call, Announce::OnSuccess, [all_history](DatabaseState& s) -> Outcome {
        auto prepared = database::prepare_learning_collection(s, all_history);
        // Database errors are plain text while an Outcome carries its error as JSON, so the text
        // is wrapped as a JSON string.
        if (!prepared) return fail(OrderedJson(prepared.error()));
        return database::collection_prepared_json(*prepared);
    });
}

// The lab shows the stored status and learns of its end only through `dictionary-changed`.
runtime::Task<Outcome> finish_collection(const Call& call, std::string at, std::string status_json) {
    // No learning gate follows, so a collection that was running when learning was switched off
    // can still store its final status.
    if (auto gate = ensure_dictionary_controller(call.window); !gate) return refuse(std::move(gate).error());
    return on_database(call, Announce::OnSuccess, [at = std::move(at), status_json = std::move(status_json)](DatabaseState& s) {
        return outcome_of(database::finish_learning_collection(s, at, status_json));
    });
}

// Has no controller gate, unlike the commands above: the `AppOnly` mark in the table is the only
// window limit set in this code.
runtime::Task<Outcome> state_times(const Call& call) {
    return on_database(call, Announce::Never, [](DatabaseState& s) -> Outcome {
        auto times = database::load_dict_state_times(s);
        if (!times) return fail(OrderedJson(times.error()));
        // The loaded value is already the reply's JSON, so it is moved out without a conversion
        // step.
        return std::move(times).value();
    });
}

// Writes the notice time alone, although the command name speaks of state times. It asks for no
// controller gate either, and it announces nothing.
runtime::Task<Outcome> set_state_times(const Call& call, std::string last_notice_at) {
    return on_database(call, Announce::Never, [last_notice_at = std::move(last_notice_at)](DatabaseState& s) {
        return outcome_of(database::set_dict_notice_time(s, last_notice_at));
    });
}

}  // namespace

// For each entry the template types, the argument keys and the handler's parameters stand in the
// same order. A changed parameter has to be changed in all three places.
std::vector<CommandEntry> dictionary_learning_commands() {
    using G = WindowGate;
    std::vector<CommandEntry> out;
    out.push_back(task_command<std::string, std::int64_t, std::vector<DictObservationDto>>(
        "dict_commit_learning", G::AppOnly, {"id", "revision", "observations"}, commit_learning));
    out.push_back(task_command<std::string>("dict_reserve_attempt", G::AppOnly, {"runId"}, reserve_attempt));
    out.push_back(task_command<std::string, std::vector<DictReviewDto>>("dict_validate_reviews", G::AppOnly,
                                                                       {"runId", "reviews"}, validate_reviews));
    // The first three arguments are all strings, so swapping `at` and `statusJson` in the key list
    // would still compile and would hand each value to the wrong parameter.
    out.push_back(task_command<std::string, std::string, std::string, bool, std::vector<DictReviewDto>>(
        "dict_finish_pass", G::AppOnly, {"runId", "at", "statusJson", "success", "reviews"}, finish_pass));
    out.push_back(task_command<std::string, std::string>("dict_note_send_outcome", G::AppOnly, {"runId", "result"},
                                                         note_send_outcome));
    out.push_back(task_command<bool>("dict_prepare_collection", G::AppOnly, {"allHistory"}, prepare_collection));
    out.push_back(task_command<std::string, std::string>("dict_finish_collection", G::AppOnly, {"at", "statusJson"},
                                                         finish_collection));
    out.push_back(task_command<>("dict_state_times", G::AppOnly, {}, state_times));
    out.push_back(task_command<std::string>("dict_set_state_times", G::AppOnly, {"lastNoticeAt"}, set_state_times));
    return out;
}

}  // namespace orvi::commands

// Dictionary overview commands of the controller window: begin and continue a run, its model
// input, round kind and repair budget, reading and checking a model answer, the finish, and
// the continuation descriptions of stored runs. Every one needs the window "main"; beginning,
// continuing and finishing with entries also need learning to be on.
#include "commands/detail/command_table.hpp"
#include "commands/detail/dictionary_frame.hpp"
#include "database/database.hpp"

namespace orvi::commands {

namespace {

using G = WindowGate;
using namespace dictionary_frame;
using database::DatabaseState;
using database::DictOverviewEntryDto;

// The controller gate and, when asked for, the learning gate; the refusal text or nothing.
std::optional<std::string> overview_gates(const Call& call, bool learning) {
    // The answer reads the other way round from the gates it calls: a value means refused, an
    // empty optional means both gates let the call through. Callers therefore test `if (auto
    // refused = ...)` without a negation.
    if (auto gate = ensure_dictionary_controller(call.window); !gate) return std::move(gate).error();
    if (learning) {
        // The learning gate is asked only after the controller gate has passed, so its refusal
        // text is seen by the controller window alone.
        if (auto gate = ensure_dictionary_learning_enabled(call); !gate) return std::move(gate).error();
    }
    return std::nullopt;
}

// Folds three cases into one Outcome: an error becomes a failure, an empty optional becomes a
// successful null, and a started run becomes its JSON. Begin and continue share it, so the page
// can read both replies in the same way.
Outcome start_outcome(Result<std::optional<database::OverviewStart>> started) {
    if (!started) return fail(OrderedJson(started.error()));
    // A default-constructed OrderedJson is null. It must stay null and not become an empty object,
    // because `continue_overview` announces by that difference.
    if (!*started) return OrderedJson();
    return database::overview_start_json(**started);
}

// Both gates apply, since a new run leads to new learning work. Both strings are moved into the
// job, which outlives this function's parameters.
runtime::Task<Outcome> begin_overview(const Call& call, std::string at, std::string language) {
    if (auto refused = overview_gates(call, true)) return refuse(std::move(*refused));
    return on_database(call, Announce::OnSuccess, [at = std::move(at), language = std::move(language)](DatabaseState& s) {
        return start_outcome(database::begin_dictionary_overview(s, at, language));
    });
}

runtime::Task<Outcome> continue_overview(const Call& call, std::string run_id, std::string at, std::string language) {
    if (auto refused = overview_gates(call, true)) return refuse(std::move(*refused));
    // Success is not enough for an announcement here, because `start_outcome` also answers null
    // when there was no run to start. The `[=]` capture copies the three strings, so the job does
    // not refer to parameters that end with this function.
    return on_database(call, Announce::WhenNotNull, [=](DatabaseState& s) {
        return start_outcome(database::continue_dictionary_overview(s, run_id, at, language));
    });
}

// Asks for the controller only, so a run that is already open can still get its input after
// learning was switched off.
runtime::Task<Outcome> model_input(const Call& call, std::string run_id) {
    if (auto refused = overview_gates(call, false)) return refuse(std::move(*refused));
    return on_database(call, Announce::Never, [run_id = std::move(run_id)](DatabaseState& s) -> Outcome {
        auto model = database::load_overview_model_input(s, run_id);
        if (!model) return fail(OrderedJson(model.error()));
        return database::overview_model_input_value(*model);
    });
}

// `round` travels as free text and is not compared with known values here; `start_overview_round`
// receives it as the page sent it.
runtime::Task<Outcome> overview_round(const Call& call, std::string run_id, std::string round) {
    if (auto refused = overview_gates(call, false)) return refuse(std::move(*refused));
    return on_database(call, Announce::Never, [=](DatabaseState& s) {
        return outcome_of(database::start_overview_round(s, run_id, round));
    });
}

// Takes raw JSON values where `validate_overview` takes typed entries, so a model answer of the
// wrong shape can still reach the reader. It needs no database job, which is why it is a coroutine
// that answers without awaiting anything.
runtime::Task<Outcome> read_entries(const Call& call, std::vector<Json> values) {
    if (auto refused = overview_gates(call, false)) co_return fail(OrderedJson(std::move(*refused)));
    co_return database::read_overview_entry_values(values);
}

// Typed entries come in, usually after `read_entries` has turned the raw values into them. The
// check stores no state in this code, so `finish_overview` gets its entries again from the page.
runtime::Task<Outcome> validate_overview(const Call& call, std::string run_id, std::vector<DictOverviewEntryDto> entries) {
    if (auto refused = overview_gates(call, false)) return refuse(std::move(*refused));
    return on_database(call, Announce::Never,
                       [run_id = std::move(run_id), entries = std::move(entries)](DatabaseState& s) -> Outcome {
                           auto checked = database::validate_overview_entries(s, run_id, entries);
                           // This is the failure of the call itself; what the check found about
                           // the entries travels in the successful JSON below.
                           if (!checked) return fail(OrderedJson(checked.error()));
                           return database::overview_validation_json(*checked);
                       });
}

// Answers from the database for this run, so the page does not have to count repairs itself.
// Nothing is announced.
runtime::Task<Outcome> can_repair(const Call& call, std::string run_id) {
    if (auto refused = overview_gates(call, false)) return refuse(std::move(*refused));
    return on_database(call, Announce::Never, [run_id = std::move(run_id)](DatabaseState& s) {
        return outcome_of(database::overview_can_repair(s, run_id));
    });
}

runtime::Task<Outcome> finish_overview(const Call& call, std::string run_id, std::string at,
                                       std::optional<std::vector<DictOverviewEntryDto>> entries,
                                       std::optional<std::string> error) {
    // A finish that reports only an error is never refused, so an open run always ends.
    if (auto refused = overview_gates(call, entries.has_value())) return refuse(std::move(*refused));
    // Both optionals are passed on together, so telling a finish with entries from one with an
    // error is left to the database call.
    return on_database(call, Announce::OnSuccess, [=](DatabaseState& s) -> Outcome {
        auto finished = database::finish_dictionary_overview(s, run_id, at, entries, error);
        if (!finished) return fail(OrderedJson(finished.error()));
        // The serializer writes text while the reply has to be JSON, so its output is parsed back.
        // OrderedJson keeps the keys in the order in which the serializer wrote them.
        std::string text;
        database::serialize_overview_outcome(*finished, text);
        return OrderedJson::parse(text);
    });
}

// Describes a continuation without starting it; `continue_overview` does that and asks for
// learning too. The description can therefore be shown while learning is off.
runtime::Task<Outcome> continuation(const Call& call, std::string run_id, std::string language) {
    if (auto refused = overview_gates(call, false)) return refuse(std::move(*refused));
    return on_database(call, Announce::Never, [=](DatabaseState& s) -> Outcome {
        auto plan = database::describe_overview_continuation(s, run_id, language);
        if (!plan) return fail(OrderedJson(plan.error()));
        return database::continuation_plan_json(*plan);
    });
}

// Takes no run id, only the language, and like `continuation` it works with learning switched off.
runtime::Task<Outcome> failure_retries(const Call& call, std::string language) {
    if (auto refused = overview_gates(call, false)) return refuse(std::move(*refused));
    return on_database(call, Announce::Never, [language = std::move(language)](DatabaseState& s) {
        return outcome_of(database::list_overview_failure_retries(s, language));
    });
}

}  // namespace

// The keys name the handler's parameters by position. Several entries take two or three strings,
// where a wrong order would compile without a complaint.
std::vector<CommandEntry> dictionary_overview_commands() {
    using Entries = std::vector<DictOverviewEntryDto>;
    std::vector<CommandEntry> out;
    out.push_back(task_command<std::string, std::string>("dict_begin_overview", G::AppOnly, {"at", "language"},
                                                         begin_overview));
    out.push_back(task_command<std::string, std::string, std::string>(
        "dict_continue_overview", G::AppOnly, {"runId", "at", "language"}, continue_overview));
    out.push_back(task_command<std::string>("dict_overview_model_input", G::AppOnly, {"runId"}, model_input));
    out.push_back(task_command<std::string, std::string>("dict_overview_round", G::AppOnly, {"runId", "round"},
                                                         overview_round));
    out.push_back(task_command<std::vector<Json>>("dict_read_overview_entries", G::AppOnly, {"values"}, read_entries));
    out.push_back(task_command<std::string, Entries>("dict_validate_overview", G::AppOnly, {"runId", "entries"},
                                                     validate_overview));
    out.push_back(task_command<std::string>("dict_overview_can_repair", G::AppOnly, {"runId"}, can_repair));
    // The two optional types must match the handler's, which relies on an absent value to tell a
    // finish without entries from one with an empty list.
    out.push_back(task_command<std::string, std::string, std::optional<Entries>, std::optional<std::string>>(
        "dict_finish_overview", G::AppOnly, {"runId", "at", "entries", "error"}, finish_overview));
    out.push_back(task_command<std::string, std::string>("dict_overview_continuation", G::AppOnly,
                                                         {"runId", "language"}, continuation));
    out.push_back(task_command<std::string>("dict_overview_failure_retries", G::AppOnly, {"language"}, failure_retries));
    return out;
}

}  // namespace orvi::commands

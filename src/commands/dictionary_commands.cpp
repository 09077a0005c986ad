// Dictionary commands: terms, candidate and rejection listings, the user's decisions, the
// expiry, and the learning queue listings. Each is a task command: after its arguments and the
// window gate (and, for learning work, the controller gate) its body runs as one blocking job
// that holds the database lock; a body that changed the dictionary announces it with
// `dictionary-changed` (payload null) before the reply. Errors are plain texts.
#include <memory>

#include "commands/detail/command_table.hpp"
#include "commands/detail/dictionary_frame.hpp"
#include "database/database.hpp"

namespace orvi {

// Lets `dict_import_terms` take its entries as a typed vector: each array element is read through
// this specialisation, which must be declared before the command table instantiates it.
template <>
struct JsonReader<database::DictTermImportDto> {
    static Result<database::DictTermImportDto> read(const Json& value) {
        using database::DictTermImportDto;
        return read_record<DictTermImportDto>(value, "DictTermImportDto", field("term", &DictTermImportDto::term),
                                              field("origin", &DictTermImportDto::origin));
    }
};

}  // namespace orvi

namespace orvi::commands {

namespace {

using G = WindowGate;
using database::DatabaseState;

using namespace dictionary_frame;

// Keeps the order of the entries. Starting from an explicit array matters for an empty list: it
// answers [], where a default-built value would answer null.
OrderedJson terms_json(const std::vector<dictionary::DictTermEntry>& entries) {
    OrderedJson out = OrderedJson::array();
    for (const auto& e : entries) out.push_back(dictionary::term_entry_json(e));
    return out;
}

// Turns a listing into a reply, [] when it is empty. The error is wrapped as a JSON string because
// `on_database` passes string errors on unchanged, while any other JSON error would reach the
// window as its dumped text.
template <class T, class ToJson>
Outcome list_outcome(Result<std::vector<T>> listed, ToJson to_json) {
    if (!listed) return fail(OrderedJson(listed.error()));
    OrderedJson out = OrderedJson::array();
    for (const auto& item : *listed) out.push_back(to_json(item));
    return out;
}

// Not a coroutine itself: it returns the task of `on_database`, which keeps a reference to `call`
// and uses it again after the job for the event. The call must therefore outlive the task. This
// holds for the other handlers here too. An absent flag counts as false, so archived terms are
// listed only on request.
runtime::Task<Outcome> list_terms(const Call& call, std::optional<bool> include_archived) {
    return on_database(call, Announce::Never, [archived = include_archived.value_or(false)](DatabaseState& s) {
        return list_outcome(database::list_dict_terms_locked(s, archived), dictionary::term_entry_json);
    });
}

runtime::Task<Outcome> add_term(const Call& call, std::string term, std::optional<std::string> origin,
                                std::optional<std::string> replace_key) {
    // Captures by copy because the job runs on the pool after this function has returned, when its
    // parameters are gone. The event depends on success alone; the entry that comes back is not
    // examined.
    return on_database(call, Announce::OnSuccess, [=](DatabaseState& s) -> Outcome {
        auto added = database::add_dict_term(s, term, origin, replace_key);
        if (!added) return fail(OrderedJson(added.error()));
        return dictionary::term_entry_json(*added);
    });
}

runtime::Task<Outcome> import_terms(const Call& call, std::vector<database::DictTermImportDto> entries) {
    // The reply is the list the import returns, not the entries sent. Since success alone decides,
    // an empty `entries` array that imports without error is announced as well.
    return on_database(call, Announce::OnSuccess, [entries = std::move(entries)](DatabaseState& s) -> Outcome {
        auto listed = database::import_dict_terms(s, entries);
        if (!listed) return fail(OrderedJson(listed.error()));
        return terms_json(*listed);
    });
}

// The database function is a template argument, so each instantiation is a plain function with the
// signature the command table expects and no state of its own. The bool is both the reply and the
// trigger: true is answered with `dictionary-changed` sent before it, false is a successful reply
// without an event.
template <Result<bool> (*Body)(DatabaseState&, std::string_view)>
runtime::Task<Outcome> keyed_change(const Call& call, std::string term_key) {
    return on_database(call, Announce::WhenTrue,
                                   [key = std::move(term_key)](DatabaseState& s) { return outcome_of(Body(s, key)); });
}

// The counterpart of `keyed_change` for functions that return only a Status. There is no bool to
// test, so each success is announced; with Announce::WhenTrue the event would depend on a value
// these functions do not give.
template <Status (*Body)(DatabaseState&, std::string_view)>
runtime::Task<Outcome> keyed_decision(const Call& call, std::string term_key) {
    return on_database(call, Announce::OnSuccess,
                                   [key = std::move(term_key)](DatabaseState& s) { return outcome_of(Body(s, key)); });
}

// Success alone triggers the event, so a successful clearing of an already empty dictionary is
// announced too.
runtime::Task<Outcome> delete_all(const Call& call) {
    return on_database(call, Announce::OnSuccess,
                                   [](DatabaseState& s) { return outcome_of(database::delete_all_dictionary_rows(s)); });
}

runtime::Task<Outcome> list_candidates(const Call& call, std::optional<std::string> filter) {
    return on_database(call, Announce::Never, [filter = std::move(filter)](DatabaseState& s) {
        return list_outcome(database::query_dict_candidates(s, filter), database::candidate_json);
    });
}

// The candidate listing with a fixed filter, so a change to `list_candidates` reaches both
// commands.
runtime::Task<Outcome> list_proposals(const Call& call) { return list_candidates(call, std::string("proposed")); }

runtime::Task<Outcome> list_rejected(const Call& call) {
    return on_database(call, Announce::Never, [](DatabaseState& s) {
        // Each key becomes a bare JSON string, so this reply is an array of strings and not of
        // objects like the candidate listing.
        return list_outcome(database::list_rejected_terms(s), [](const std::string& key) { return OrderedJson(key); });
    });
}

// An absent limit goes on as an empty optional; no default is chosen at this level.
runtime::Task<Outcome> list_rejections(const Call& call, std::optional<std::int64_t> limit) {
    return on_database(call, Announce::Never, [limit](DatabaseState& s) {
        return list_outcome(database::list_rejection_hits(s, limit), database::rejected_hit_json);
    });
}

// Both arguments are strings, so the order key first, final term second has to agree here, in the
// database call and in the command table; a swap would still compile.
runtime::Task<Outcome> accept(const Call& call, std::string term_key, std::string final_term) {
    return on_database(call, Announce::OnSuccess, [=](DatabaseState& s) {
        return outcome_of(database::accept_dict_candidate(s, term_key, final_term));
    });
}

// One `undo` flag covers the whole list, so accepting some terms and undoing others takes two
// calls. The list is handled in one job and causes one event, however many terms it holds.
runtime::Task<Outcome> resolve_learned(const Call& call, std::vector<std::string> terms, bool undo) {
    return on_database(call, Announce::OnSuccess, [terms = std::move(terms), undo](DatabaseState& s) {
        return outcome_of(database::resolve_learned_terms(s, terms, undo));
    });
}

// The reply is a number and decides about the event: 3 is answered as 3 with `dictionary-changed`,
// 0 is answered as 0 and stays silent, so a run that finds nothing to expire does not make windows
// reload.
runtime::Task<Outcome> expire(const Call& call, std::optional<std::string> now) {
    return on_database(call, Announce::WhenPositive, [now = std::move(now)](DatabaseState& s) {
        return outcome_of(database::prune_dictionary_learning_locked(s, now));
    });
}

// Has no controller check, unlike the three handlers below, so each window that passes the table's
// application gate can read this list.
runtime::Task<Outcome> list_observed(const Call& call) {
    return on_database(call, Announce::Never,
                                   [](DatabaseState& s) { return outcome_of(database::list_observed_work(s)); });
}

// The table's AppOnly gate also admits the "chat-" windows; this check narrows the command to the
// window labelled "main". It comes before `on_database`, so a refused caller starts no job and
// waits for no database lock. As the function is no coroutine, the refusal has to be a task too,
// which `refuse` provides.
runtime::Task<Outcome> learning_pending(const Call& call) {
    if (auto gate = ensure_dictionary_controller(call.window); !gate) return refuse(std::move(gate).error());
    return on_database(call, Announce::Never,
                                   [](DatabaseState& s) { return outcome_of(database::next_pending_learning_work(s)); });
}

runtime::Task<Outcome> begin_pass(const Call& call, std::string at, bool manual) {
    if (auto gate = ensure_dictionary_controller(call.window); !gate) return refuse(std::move(gate).error());
    // Three results are possible: an error, a pass that has begun, and none to begin. The last is
    // an empty optional, which becomes JSON null and by Announce::WhenNotNull causes no event; a
    // pass that has begun is answered with its JSON and announced.
    return on_database(call, Announce::WhenNotNull, [at = std::move(at), manual](DatabaseState& s) -> Outcome {
        auto begun = database::begin_review_pass(s, at, manual);
        if (!begun) return fail(OrderedJson(begun.error()));
        return begun->value_or(OrderedJson());
    });
}

runtime::Task<Outcome> overview_diagnostics(const Call& call, std::string run_id) {
    if (auto gate = ensure_dictionary_controller(call.window); !gate) return refuse(std::move(gate).error());
    return on_database(call, Announce::Never, [run_id = std::move(run_id)](DatabaseState& s) -> Outcome {
        auto loaded = database::load_overview_diagnostics(s, run_id);
        if (!loaded) return fail(OrderedJson(loaded.error()));
        // Without a record for this run the call still succeeds and answers null, so a caller can
        // tell that from a failed read. The two dereferences below open first the Result, then the
        // optional, and need both checks before them.
        if (!*loaded) return OrderedJson();
        return database::serialize_overview_diagnosis(**loaded);
    });
}

}  // namespace

// For each entry the types in angle brackets, the argument names and the handler's parameters must
// agree in number and order. The strings are what the front end sends, so renaming one breaks its
// callers. The order of the entries is free, since the dispatcher keeps its table sorted by name.
std::vector<CommandEntry> dictionary_commands() {
    std::vector<CommandEntry> out;
    out.push_back(task_command<std::optional<bool>>("dict_list_terms", G::AppOnly, {"includeArchived"}, list_terms));
    // `replaceKey`: an edit, which removes that term in the same transaction as the add.
    out.push_back(task_command<std::string, std::optional<std::string>, std::optional<std::string>>(
        "dict_add_term", G::AppOnly, {"term", "origin", "replaceKey"}, add_term));
    out.push_back(task_command<std::vector<database::DictTermImportDto>>("dict_import_terms", G::AppOnly, {"entries"},
                                                                         import_terms));
    // Remove, archive and restore differ only in the database function they name. Another
    // operation on a single key that reports whether it changed something can be added the same
    // way, without a new handler.
    out.push_back(task_command<std::string>("dict_remove_term", G::AppOnly, {"termKey"},
                                            keyed_change<database::remove_dict_term>));
    out.push_back(task_command<std::string>("dict_archive_term", G::AppOnly, {"termKey"},
                                            keyed_change<database::archive_dict_term>));
    out.push_back(task_command<std::string>("dict_restore_term", G::AppOnly, {"termKey"},
                                            keyed_change<database::restore_dict_term>));
    out.push_back(task_command<>("delete_all_dictionary_data", G::AppOnly, {}, delete_all));
    out.push_back(task_command<std::optional<std::string>>("dict_list_candidates", G::AppOnly, {"filter"}, list_candidates));
    out.push_back(task_command<>("dict_list_proposals", G::AppOnly, {}, list_proposals));
    out.push_back(task_command<>("dict_list_rejected", G::AppOnly, {}, list_rejected));
    out.push_back(task_command<std::optional<std::int64_t>>("dict_list_rejections", G::AppOnly, {"limit"}, list_rejections));
    out.push_back(task_command<std::string, std::string>("dict_accept", G::AppOnly, {"termKey", "finalTerm"}, accept));
    // These two use `keyed_decision`, as their database functions return a Status; naming one in
    // `keyed_change` would not compile.
    out.push_back(task_command<std::string>("dict_reject", G::AppOnly, {"termKey"},
                                            keyed_decision<database::reject_dict_candidate>));
    out.push_back(task_command<std::string>("dict_restore_rejected", G::AppOnly, {"termKey"},
                                            keyed_decision<database::restore_rejected_candidate>));
    out.push_back(task_command<std::vector<std::string>, bool>("dict_resolve_learned", G::AppOnly, {"terms", "undo"},
                                                               resolve_learned));
    out.push_back(task_command<std::optional<std::string>>("dict_expire_proposals", G::AppOnly, {"now"}, expire));
    out.push_back(task_command<>("dict_list_observed", G::AppOnly, {}, list_observed));
    out.push_back(task_command<>("dict_learning_pending", G::AppOnly, {}, learning_pending));
    out.push_back(task_command<std::string, bool>("dict_begin_pass", G::AppOnly, {"at", "manual"}, begin_pass));
    out.push_back(task_command<std::string>("dict_overview_run_diagnostics", G::AppOnly, {"runId"}, overview_diagnostics));
    return out;
}

}  // namespace orvi::commands

// Overview runs: begin, continuation plans and continued runs, the failed-run listing, the
// open run's model input, its round kind and the repair budget.
#include <algorithm>

#include "base/time.hpp"
#include "database/detail/overview.hpp"

namespace orvi::database {

namespace runs_detail {

using dictionary::get_dict_state_value;
using dictionary::set_dict_state_value;

// Used in two cases: a run id without a row in dict_overview_runs (unavailable_plan) and a stored
// run whose outcome lists no members.
constexpr const char* kBatchUnavailableText = "Der gespeicherte Stapel dieses Laufs ist nicht verfügbar.";
// Chosen only when size alone kept every member out, with none changed, deleted or exhausted.
constexpr const char* kNothingFitsText = "Kein Diktat dieses Stapels passt mit dem übrigen Kontext in die Auftragsgröße.";
// Covers the mixed cases: a batch with one changed and two oversized members gets this text, not
// the size text.
constexpr const char* kNothingOfferableText = "Kein Diktat dieses Stapels ist unverändert mit Restbudget verfügbar.";
constexpr const char* kRetriesNote =
    "Die Auswahl bedeutet nur: nicht abgeschlossene Läufe mit Restbudget. Der Fehlergrund ist aus den gespeicherten "
    "Daten nicht belegt und entscheidet nicht über die Auswahl. Es wird nichts zurückgesetzt: Versuche, Prüfstände, "
    "bestätigte Wörter, Ablehnungen und Lernbelege bleiben unverändert, und das Budget wird nicht erweitert.";
// Caps the plans that are built, not the reported count: with 25 failed runs, failedRuns is 25 and
// runs holds at most 20.
constexpr std::size_t kRetriesListed = 20;

// The limit counts bytes, not characters. 32 bytes pass, 33 fail, and an empty language passes.
Status check_language(std::string_view language) {
    if (language.size() > 32) return fail(kInvalidReviewLanguageText);
    return {};
}

// The running outcome of a new run over `input`.
DictOverviewOutcomeDto running_outcome(std::string_view at, const DictOverviewInputDto& input) {
    // The run id and the deferred, oversized and exhausted counts are not set here. Both callers
    // fill them in before they store the outcome.
    DictOverviewOutcomeDto outcome;
    outcome.at = std::string(at);
    outcome.status = "running";
    outcome.result_kind = "running";
    outcome.context_omitted = input.context_omitted;
    // Besides the plain ids, membership keeps the revision each dictation had when it was
    // admitted. A later continuation compares it with the current revision to tell changed members
    // from unchanged ones.
    for (const auto& d : input.dictations) {
        outcome.dictations.push_back(d.id);
        outcome.membership.push_back({d.id, d.revision});
    }
    return outcome;
}

// Writes through the caller's connection, so during begin and continue the outcome becomes durable
// together with the lease, at their commit.
Status store_last_overview(Connection& conn, const DictOverviewOutcomeDto& outcome) {
    std::string text;
    serialize_overview_outcome(outcome, text);
    return set_dict_state_value(conn, "last_overview", text);
}

// Claims the review lock for an overview run and stores the batch with it.
Result<std::string> claim_overview(Connection& conn, std::string_view at, const DictOverviewInputDto& input) {
    // The claim gets an empty array. The lease it stored is then read back and extended, so the
    // fields it wrote are kept.
    ORVI_TRY(auto run_id, dictionary::claim_active_review(conn, at, "overview", Json::array()));
    auto stored = get_dict_state_value(conn, "active_review");
    if (!stored) return fail(kMissingReviewLeaseText);
    ORVI_TRY(auto lease, json::parse(*stored));
    if (!lease.is_object()) return fail(kMissingReviewLeaseText);
    OrderedJson document = json::to_ordered(lease);
    // This stored copy is what read_open_overview returns for the rest of the run. Model input,
    // round start and repair check therefore work on the batch as admitted, not on the dictations
    // as they are by then.
    document["input"] = overview_input_to_value(input);
    ORVI_CHECK(set_dict_state_value(conn, "active_review", json::compact(document)));
    return run_id;
}

// The checks in their order (time, language, lock, transaction, free review slot) before a new run.
struct Opening {
    // Must stay declared before tx. Members are destroyed in reverse order, so the transaction
    // ends while the database lock is still held.
    DbGuard db;
    Transaction tx;
};
Result<Opening> open_for_new_run(DatabaseState& state, std::string_view at, std::string_view language) {
    // Both arguments are checked before the lock is taken, so a malformed call fails without
    // waiting for the database.
    ORVI_CHECK(time::parse_rfc3339(at));
    ORVI_CHECK(check_language(language));
    ORVI_TRY(auto db, lock_dictation_db(state));
    ORVI_TRY(auto tx, Transaction::begin(*db));
    // Read inside the transaction, so that the check for a free slot and the claim that follows
    // belong to one unit of work.
    ORVI_TRY(auto active, dictionary::read_dict_state_value(*db, "active_review"));
    if (active) return fail(kReviewRunningText);
    // The caller receives the lock and the open transaction, and has to commit for its writes to
    // last.
    return Opening{std::move(db), std::move(tx)};
}

// Looks only at whether a value is stored. A review of another kind counts as open too.
bool review_open(Connection& conn) { return get_dict_state_value(conn, "active_review").has_value(); }

// Sets only the run id and the reason. The other fields keep their defaults.
OverviewContinuationPlan unavailable_plan(std::string_view run_id) {
    OverviewContinuationPlan plan;
    plan.run_id = std::string(run_id);
    plan.blocked_reason = kBatchUnavailableText;
    return plan;
}

}  // namespace runs_detail

OrderedJson overview_start_json(const OverviewStart& start) {
    OrderedJson o;
    o["runId"] = start.run_id;
    o["input"] = overview_input_to_value(start.input);
    // Derived from the same input as the line above, so the stored form and the model's form
    // describe the same batch.
    o["modelInput"] = overview_model_input_value(overview_model_input(start.input));
    o["parentRunId"] = start.parent_run_id ? OrderedJson(*start.parent_run_id) : OrderedJson();
    return o;
}

// Returns a start only if at least one dictation was admitted. Otherwise it stores an idle
// outcome, commits, and returns an empty optional without claiming the review slot.
Result<std::optional<OverviewStart>> begin_dictionary_overview(DatabaseState& state, std::string_view at,
                                                               std::string_view language) {
    ORVI_TRY(auto opening, runs_detail::open_for_new_run(state, at, language));
    Connection& conn = *opening.db;
    auto& tx = opening.tx;
    ORVI_TRY(auto input, load_overview_context(conn, language));
    // Collects the counts during the scan and is stored as it stands if nothing is admitted. A
    // started run replaces it and takes the counts over.
    DictOverviewOutcomeDto outcome;
    outcome.at = std::string(at);
    outcome.status = "idle";
    outcome.result_kind = "idle";
    std::size_t model_size = 0;
    std::vector<std::string> ids;
    {
        // julianday compares instants rather than strings: on the same day, 10:00+02:00 sorts
        // before 09:00Z. Equal instants fall back to doc_id. All ids are read before the loop
        // below, so this statement is closed when the other queries run.
        ORVI_TRY(auto stmt, conn.prepare("SELECT id FROM dictations ORDER BY julianday(created_at),doc_id"));
        while (true) {
            ORVI_TRY(bool row, stmt.step());
            if (!row) break;
            ORVI_TRY(auto id, stmt.text(0));
            ids.push_back(std::move(id));
        }
    }
    for (const auto& id : ids) {
        ORVI_TRY(auto dictation, load_dictation_versions(conn, id));
        if (!dictation) continue;
        // Progress is looked up for the current revision, so the attempts tested below are those
        // of the text as it is now.
        ORVI_TRY(auto progress, load_overview_progress_state(conn, id, dictation->revision));
        // Tested before the attempts, so a processed dictation that used its last attempt is not
        // counted as exhausted.
        if (progress && progress->processed) continue;
        if (progress && progress->attempts >= static_cast<std::int64_t>(kOverviewMaxAttempts)) {
            ++outcome.exhausted;
            continue;
        }
        // model_size lives outside the loop and carries the size from one admission to the next.
        // The oldest open dictations are therefore offered room first.
        admit_overview_dictation(input, outcome.deferred, outcome.oversized, std::move(*dictation), model_size);
    }
    std::optional<OverviewStart> result;
    if (input.dictations.empty()) {
        outcome.context_omitted = input.context_omitted;
    } else {
        auto running = runs_detail::running_outcome(at, input);
        running.deferred = outcome.deferred;
        running.oversized = outcome.oversized;
        running.exhausted = outcome.exhausted;
        // The claim has to come before the outcome is stored, because it yields the run id, and
        // before input is moved into the result.
        ORVI_TRY(auto run_id, runs_detail::claim_overview(conn, at, input));
        running.run_id = run_id;
        outcome = std::move(running);
        result = OverviewStart{run_id, std::move(input), std::nullopt};
    }
    // Idle and running outcomes both pass through here, so last_overview reflects calls that found
    // nothing to do as well.
    ORVI_CHECK(runs_detail::store_last_overview(conn, outcome));
    ORVI_CHECK(tx.commit());
    return result;
}

OrderedJson continuation_plan_json(const OverviewContinuationPlan& plan) {
    OrderedJson o;
    o["runId"] = plan.run_id;
    o["at"] = plan.at;
    o["resultKind"] = plan.result_kind;
    o["parentRunId"] = plan.parent_run_id ? OrderedJson(*plan.parent_run_id) : OrderedJson();
    o["members"] = plan.members;
    o["unchangedWithBudget"] = plan.unchanged_with_budget;
    o["changed"] = plan.changed;
    o["deleted"] = plan.deleted;
    o["exhausted"] = plan.exhausted;
    o["deferredBySize"] = plan.deferred_by_size;
    // Taken from the constant, not from the plan, so a reader can relate the exhausted count to
    // the current limit.
    o["maxAttempts"] = kOverviewMaxAttempts;
    o["canStart"] = plan.can_start;
    o["blockedReason"] = plan.blocked_reason;
    return o;
}

// Only reads, and leaves lock and transaction to the caller. Each parent member ends up as
// deleted, changed or exhausted, or is offered for admission. With five members, one deleted, one
// changed, one exhausted, one deferred and one admitted, unchanged_with_budget and
// deferred_by_size are both 1 and can_start is true. The optional is empty only for an unknown run
// id.
Result<std::optional<OverviewContinuationPlan>> plan_overview_continuation(Connection& conn, std::string_view run_id,
                                                                           std::string_view language) {
    std::string outcome_text;
    {
        ORVI_TRY(auto stmt, conn.prepare("SELECT outcome_json FROM dict_overview_runs WHERE run_id=?1"));
        stmt.bind(1, run_id);
        ORVI_TRY(bool row, stmt.step());
        if (!row) return std::optional<OverviewContinuationPlan>();
        ORVI_TRY(outcome_text, stmt.text(0));
    }
    ORVI_TRY(auto parent, parse_overview_outcome(outcome_text));
    OverviewContinuationPlan plan;
    plan.run_id = std::string(run_id);
    plan.at = parent.at;
    plan.result_kind = parent.result_kind;
    plan.parent_run_id = parent.parent_run_id;
    plan.members = parent.membership.size();
    // The parent supplies only the membership. The context is loaded afresh for the language of
    // this call.
    ORVI_TRY(plan.input, load_overview_context(conn, language));
    std::size_t model_size = 0;
    for (const auto& member : parent.membership) {
        ORVI_TRY(auto current, load_dictation_versions(conn, member.id));
        if (!current) {
            // No versions does not yet mean deleted. If the record itself still exists, the member
            // counts as changed.
            ORVI_TRY(auto exists, load_dictation_record(conn, member.id));
            ++(exists ? plan.changed : plan.deleted);
            continue;
        }
        if (current->revision != member.revision) {
            ++plan.changed;
            continue;
        }
        // The member's revision equals the current one here, so these are the attempts spent on
        // the text about to be offered.
        ORVI_TRY(auto attempts, load_overview_progress_attempts(conn, member.id, member.revision));
        if (attempts >= static_cast<std::int64_t>(kOverviewMaxAttempts)) {
            ++plan.exhausted;
            continue;
        }
        admit_overview_dictation(plan.input, plan.deferred, plan.oversized, std::move(*current), model_size);
    }
    // Counts admitted members only. Unchanged members with budget that found no room are in
    // deferred_by_size.
    plan.unchanged_with_budget = plan.input.dictations.size();
    plan.can_start = plan.unchanged_with_budget > 0;
    plan.deferred_by_size = plan.deferred + plan.oversized;
    // Tested first, since an empty membership leaves every count at zero and would otherwise end
    // in the general text at the bottom.
    if (parent.membership.empty()) {
        plan.blocked_reason = runs_detail::kBatchUnavailableText;
    } else if (plan.can_start) {
        plan.blocked_reason.clear();
    } else if (plan.changed == 0 && plan.deleted == 0 && plan.exhausted == 0 && plan.deferred_by_size > 0) {
        plan.blocked_reason = runs_detail::kNothingFitsText;
    } else {
        plan.blocked_reason = runs_detail::kNothingOfferableText;
    }
    return std::optional<OverviewContinuationPlan>(std::move(plan));
}

Result<std::optional<OverviewStart>> continue_dictionary_overview(DatabaseState& state, std::string_view run_id,
                                                                  std::string_view at, std::string_view language) {
    ORVI_TRY(auto opening, runs_detail::open_for_new_run(state, at, language));
    Connection& conn = *opening.db;
    auto& tx = opening.tx;
    ORVI_TRY(auto plan, plan_overview_continuation(conn, run_id, language));
    // An unknown run and a run with nothing to offer both give an empty optional. Neither claims
    // the slot or commits anything.
    if (!plan || !plan->can_start) return std::optional<OverviewStart>();
    auto outcome = runs_detail::running_outcome(at, plan->input);
    outcome.parent_run_id = std::string(run_id);
    outcome.deferred = plan->deferred;
    outcome.oversized = plan->oversized;
    outcome.exhausted = plan->exhausted;
    ORVI_TRY(auto new_id, runs_detail::claim_overview(conn, at, plan->input));
    outcome.run_id = new_id;
    ORVI_CHECK(runs_detail::store_last_overview(conn, outcome));
    ORVI_CHECK(tx.commit());
    // The input is moved only here, after the outcome and the claim have read it.
    return std::optional<OverviewStart>(OverviewStart{new_id, std::move(plan->input), std::string(run_id)});
}

Result<OverviewContinuationPlan> describe_overview_continuation(DatabaseState& state, std::string_view run_id,
                                                                std::string_view language) {
    ORVI_CHECK(runs_detail::check_language(language));
    ORVI_TRY(auto db, lock_dictation_db(state));
    Connection& conn = *db;
    // Planning only reads; the transaction keeps its reads on one snapshot.
    ORVI_TRY(auto tx, Transaction::begin(conn, Transaction::Mode::Deferred));
    bool open = runs_detail::review_open(conn);
    ORVI_TRY(auto plan, plan_overview_continuation(conn, run_id, language));
    if (!plan) return runs_detail::unavailable_plan(run_id);
    // An open review overrides whatever the plan found, because continue_dictionary_overview
    // refuses with the same text. An unknown run has already returned above with its own reason.
    if (open) {
        plan->can_start = false;
        plan->blocked_reason = kReviewRunningText;
    }
    return std::move(*plan);
}

Result<OrderedJson> list_overview_failure_retries(DatabaseState& state, std::string_view language) {
    ORVI_CHECK(runs_detail::check_language(language));
    ORVI_TRY(auto db, lock_dictation_db(state));
    Connection& conn = *db;
    ORVI_TRY(auto tx, Transaction::begin(conn, Transaction::Mode::Deferred));
    bool open = runs_detail::review_open(conn);
    struct Failed {
        std::string run_id;
        // Empty when the stored time does not parse. Such a run stays in the listing and sorts
        // last.
        std::optional<WallTime> at;
    };
    std::vector<Failed> failed;
    {
        ORVI_TRY(auto stmt, conn.prepare("SELECT run_id,outcome_json FROM dict_overview_runs"));
        while (true) {
            ORVI_TRY(bool row, stmt.step());
            if (!row) break;
            ORVI_TRY(auto id, stmt.text(0));
            ORVI_TRY(auto text, stmt.text(1));
            // An outcome that does not parse ends the listing with its error, unlike an unreadable
            // time inside it.
            ORVI_TRY(auto outcome, parse_overview_outcome(text));
            if (outcome.status != "failed" && outcome.result_kind != "failed") continue;
            auto at = time::parse_rfc3339(outcome.at);
            failed.push_back({std::move(id), at ? std::optional<WallTime>(*at) : std::nullopt});
        }
    }
    // Runs with a time come first, newest first, and equal times fall back to the larger run id.
    // Comparing has_value first keeps the order consistent when only one side has a time.
    std::sort(failed.begin(), failed.end(), [](const Failed& a, const Failed& b) {
        if (a.at.has_value() != b.at.has_value()) return a.at.has_value();
        if (a.at && *a.at != *b.at) return *a.at > *b.at;
        return a.run_id > b.run_id;
    });
    OrderedJson runs = OrderedJson::array();
    for (std::size_t i = 0; i < failed.size() && i < runs_detail::kRetriesListed; ++i) {
        ORVI_TRY(auto plan, plan_overview_continuation(conn, failed[i].run_id, language));
        if (!plan) continue;
        if (open) {
            plan->can_start = false;
            plan->blocked_reason = kReviewRunningText;
        }
        runs.push_back(continuation_plan_json(*plan));
    }
    OrderedJson o;
    o["note"] = runs_detail::kRetriesNote;
    o["maxAttempts"] = kOverviewMaxAttempts;
    o["failedRuns"] = failed.size();
    o["runs"] = std::move(runs);
    return o;
}

// Accepts the stored review only if its id is run_id and its kind is overview. An empty slot gives
// a different error from a slot held by something else.
Result<OpenOverviewRun> read_open_overview(Connection& conn, std::string_view run_id) {
    auto stored = runs_detail::get_dict_state_value(conn, "active_review");
    if (!stored) return fail(kNoOpenOverviewText);
    ORVI_TRY(auto document, json::parse(*stored));
    if (!document.is_object()) return fail(kOtherOverviewRunText);
    auto id = document.find("id");
    // The string test has to precede get_ref, which requires the value to be of that type.
    if (id == document.end() || !id->is_string() || id->get_ref<const std::string&>() != run_id) {
        return fail(kOtherOverviewRunText);
    }
    auto kind = document.find("kind");
    if (kind == document.end() || !kind->is_string() || kind->get_ref<const std::string&>() != "overview") {
        return fail(kOtherOverviewRunText);
    }
    auto input_member = document.find("input");
    // A lease without input is passed on as null, so read_overview_input decides about it.
    ORVI_TRY(auto input, read_overview_input(input_member == document.end() ? Json() : *input_member));
    return OpenOverviewRun{std::move(document), std::move(input)};
}

Result<DictOverviewModelInputDto> load_overview_model_input(DatabaseState& state, std::string_view run_id) {
    ORVI_TRY(auto db, lock_dictation_db(state));
    ORVI_TRY(auto open, read_open_overview(*db, run_id));
    return overview_model_input(open.input);
}

Status start_overview_round(DatabaseState& state, std::string_view run_id, std::string_view round) {
    ORVI_TRY(auto db, lock_dictation_db(state));
    ORVI_TRY(auto open, read_open_overview(*db, run_id));
    // Only the exact word repair selects a repair round. Any other value, the empty one included,
    // is stored as first.
    open.document["roundKind"] = round == "repair" ? "repair" : "first";
    OrderedJson document = json::to_ordered(open.document);
    // Writes the input again from its typed form, the same way claim_overview stored it, so later
    // reads find the same shape.
    document["input"] = overview_input_to_value(open.input);
    return runs_detail::set_dict_state_value(*db, "active_review", json::compact(document));
}

Result<bool> overview_can_repair(DatabaseState& state, std::string_view run_id) {
    ORVI_TRY(auto db, lock_dictation_db(state));
    ORVI_TRY(auto open, read_open_overview(*db, run_id));
    // An empty batch has nothing to repair.
    bool can = !open.input.dictations.empty();
    for (const auto& d : open.input.dictations) {
        ORVI_TRY(auto attempts, load_overview_progress_attempts(*db, d.id, d.revision));
        // One dictation with two attempts blocks the repair for the whole batch: attempts of 1 and
        // 1 allow it, 1 and 2 do not.
        if (attempts >= 2) can = false;
    }
    return can;
}

}  // namespace orvi::database

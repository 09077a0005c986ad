// The end of an overview run: the finish with its proposals, progress and outcome, the run's
// final diagnosis, and the start-up abort of a run the last session left open.
#include <algorithm>

#include "base/time.hpp"
#include "base/unicode.hpp"
#include "diagnostics/diagnostics.hpp"
#include "database/detail/overview.hpp"

namespace orvi::database {

namespace finish_detail {

using dictionary::get_dict_state_value;
using dictionary::set_dict_state_value;

// These limits count Unicode scalars, not bytes, since they are passed to truncate_scalars; a
// German umlaut costs one.
constexpr std::size_t kErrorChars = 1000;
constexpr std::size_t kLabelChars = 300;
constexpr std::size_t kDiagnosisTextChars = 500;
// Applies separately to the dictations listed in a diagnosis and to its state and code pairs;
// whatever exceeds it is counted as omitted.
constexpr std::size_t kDiagnosisListed = 64;
constexpr std::size_t kDiagnosisSends = 4;
constexpr std::size_t kDiagnosisRowsKept = 200;

// Replaces each "{}" from left to right with the next number. Once the values run out, a remaining
// placeholder is copied as it stands: "{} a {}" with only 3 gives "3 a {}". Surplus values are
// ignored.
std::string fill(std::string_view pattern, std::initializer_list<std::uint64_t> values) {
    std::string out;
    auto next = values.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && next != values.end()) {
            out += std::to_string(*next++);
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

// The order of the tests decides. One proposal is enough for "partial" or "complete"; without any,
// a single invalid entry means "failed". With nothing proposed or invalid, 2 deferred and 0
// filtered give "failed", while 2 deferred and 1 filtered give "empty".
std::string result_kind_of(const OverviewCheckResult& check) {
    if (!check.usable) return "failed";
    if (check.proposed > 0) return check.deferred > 0 || check.invalid > 0 ? "partial" : "complete";
    if (check.invalid > 0) return "failed";
    if (check.deferred == 0) return "empty";
    return check.filtered == 0 ? "failed" : "empty";
}

// The run a version belongs to: its id's prefix, when that names a run of this dictation
// ("correction/before", "legacy/original" and "working" name none).
Result<std::pair<std::optional<std::string>, std::optional<std::int64_t>>> source_run_of(Connection& conn,
                                                                                       std::string_view dictation_id,
                                                                                       std::string_view version_id) {
    std::pair<std::optional<std::string>, std::optional<std::int64_t>> out;
    auto slash = version_id.find('/');
    // Without a slash, find returns npos and substr yields the whole id, so the prefix only counts
    // after the next test has ruled that case out. An id such as "r1/x" gives "r1".
    std::string_view prefix = version_id.substr(0, slash);
    if (slash == std::string_view::npos || prefix.empty()) return out;
    // Matching the dictation as well keeps a run of another dictation from being named as the
    // source.
    ORVI_TRY(auto stmt, conn.prepare("SELECT base_revision FROM dictation_runs WHERE id=?1 AND dictation_id=?2"));
    stmt.bind(1, prefix).bind(2, dictation_id);
    ORVI_TRY(bool row, stmt.step());
    if (!row) return out;
    out.first = std::string(prefix);
    // The revision may be NULL, so a run can be found and named while its revision stays empty.
    ORVI_TRY(out.second, stmt.optional_int64(0));
    return out;
}

// Splits a proposal's evidence by dictation, records one candidate hit per dictation with its
// share of the evidence, then marks the candidate as proposed. Evidence from A, B, A gives two
// hits, holding two pieces and one. It opens no transaction itself, so the caller's must cover the
// several writes.
Status store_proposal(Connection& conn, const DictOverviewEntryDto& entry, int origin, std::string_view at) {
    const auto& s = entry.suggestion;
    // The trimmed, lower-case form is the key for all three writes below; the spelling for display
    // comes from the untouched term.
    std::string term_key = unicode::to_lower(unicode::trim_white_space(s.term));
    std::vector<std::string> groups;
    for (const auto& e : s.evidence) {
        if (std::find(groups.begin(), groups.end(), e.dictation_id) == groups.end()) groups.push_back(e.dictation_id);
    }
    for (const auto& dictation_id : groups) {
        OrderedJson evidence = OrderedJson::array();
        // Set for every group, because each group id was taken from this same evidence list; that
        // is why it can be dereferenced after the loop without a check. The group's first piece
        // supplies the variant, quote and version of the hit.
        const DictOverviewEvidenceDto* first = nullptr;
        for (const auto& e : s.evidence) {
            if (e.dictation_id != dictation_id) continue;
            if (!first) first = &e;
            // Works on a copy, since the entry is const and the reference and passage must not
            // reach the stored JSON.
            DictOverviewEvidenceDto stored = e;
            stored.reference.reset();
            stored.passage.reset();
            evidence.push_back(overview_evidence_json(stored));
        }
        ORVI_TRY(auto source, source_run_of(conn, dictation_id, first->version_id));
        dictionary::CandidateHitInput hit;
        hit.source_revision = source.second;
        hit.term = term_key;
        hit.display_term = s.term;
        hit.variants = s.variants;
        hit.dictation_id = dictation_id;
        hit.signal = "overview";
        hit.observed = first->variant;
        hit.suggested = s.term;
        hit.context = first->quote;
        hit.source_run_id = source.first;
        ORVI_CHECK(dictionary::record_candidate_hit(conn, {hit}, at));
        // Runs after the hit is recorded because an UPDATE that finds no row changes nothing and
        // reports no error. The evidence of an earlier overview hit for the same term and
        // dictation is replaced, not extended.
        ORVI_TRY(auto update, conn.prepare("UPDATE dict_candidate_hits SET evidence_json=?3 WHERE term_key=?1 AND "
                                           "dictation_id=?2 AND signal='overview'"));
        update.bind(1, term_key).bind(2, dictation_id).bind(3, json::compact(evidence));
        ORVI_CHECK(update.run());
    }
    ORVI_TRY(auto propose, conn.prepare("UPDATE dict_candidates SET state='proposed',proposed_at=?2,reviewed_at=?2,"
                                        "reason=?3,target_term=?4,target_source='overview',target_origin=?5,"
                                        "manual_only=1 WHERE term_key=?1"));
    static constexpr const char* kOrigins[] = {"confirmed", "in_version", "inferred"};
    // The clamp keeps the index inside the table: 0 is "confirmed", 1 "in_version", and anything
    // from 2 upwards "inferred".
    propose.bind(1, term_key).bind(2, at).bind(3, s.reason).bind(4, s.term).bind(5, kOrigins[std::clamp(origin, 0, 2)]);
    return propose.run();
}

// Writes one row per dictation and revision. Marking the same revision again refreshes its row,
// while a new revision gets a row of its own. The WHERE clause also lets SQLite tell the ON
// CONFLICT part from a join condition, so it must stay even if the existence test changes.
Status mark_progress(Connection& conn, const DictOverviewInputDto& input, std::string_view at, bool limit_reached) {
    // A dictation deleted since the run began has nothing left to mark; the answer still counts.
    ORVI_TRY(auto stmt, conn.prepare("INSERT INTO dict_overview_progress(dictation_id,revision,processed_at,rules_version,"
                                     "limit_reached) SELECT ?1,?2,?3,?4,?5 WHERE EXISTS(SELECT 1 FROM dictations WHERE "
                                     "id=?1) ON CONFLICT(dictation_id,revision) DO UPDATE SET processed_at=excluded."
                                     "processed_at,rules_version=excluded.rules_version,limit_reached=excluded."
                                     "limit_reached"));
    for (const auto& d : input.dictations) {
        // The statement is prepared once for the whole batch; SQLite rejects new bindings on a
        // statement that has been stepped and not reset.
        stmt.reset();
        stmt.bind(1, d.id).bind(2, d.revision).bind(3, at).bind(4, kOverviewRulesVersion).bind(5, limit_reached);
        ORVI_CHECK(stmt.run());
    }
    return {};
}

// Stores the outcome under its run and as the last status, then deletes the active lock. Both
// callers wrap this in a transaction, so the lock cannot vanish without the outcome being saved.
// Without a run id only the state values change.
Status record_finished_run(Connection& conn, const DictOverviewOutcomeDto& outcome, bool keep_existing_row) {
    std::string text;
    serialize_overview_outcome(outcome, text);
    if (outcome.run_id) {
        // With keep_existing_row an outcome already stored for the run stays as it is; the plain
        // INSERT does not tolerate a duplicate key.
        ORVI_TRY(auto stmt, conn.prepare(keep_existing_row
                                             ? "INSERT OR IGNORE INTO dict_overview_runs(run_id,outcome_json) VALUES(?1,?2)"
                                             : "INSERT INTO dict_overview_runs(run_id,outcome_json) VALUES(?1,?2)"));
        stmt.bind(1, *outcome.run_id).bind(2, text);
        ORVI_CHECK(stmt.run());
    }
    ORVI_CHECK(set_dict_state_value(conn, "last_overview", text));
    return conn.exec("DELETE FROM dict_state WHERE key='active_review'");
}

}  // namespace finish_detail

// Looks for the words anywhere in the lower-cased message, so "Vom Nutzer abgebrochen" gives
// "aborted". A missing error, or one with none of the words, gives "failed". The result serves as
// both status and result kind.
std::string classify_overview_error(const std::optional<std::string>& error) {
    if (error) {
        std::string lower = unicode::to_lower(*error);
        for (const char* word : {"unterbrochen", "abgebrochen", "abort"}) {
            if (lower.find(word) != std::string::npos) return "aborted";
        }
    }
    return "failed";
}

std::string overview_status_label(std::string_view kind, const DictOverviewOutcomeDto& o) {
    using finish_detail::fill;
    // Starts with a space because it is appended to a finished sentence. Only the "empty" labels
    // use it; the "partial" label carries the deferred count itself.
    std::string suffix =
        o.deferred_context > 0 ? fill(" {} Einträge wurden zurückgestellt und bleiben offen.", {o.deferred_context}) : "";
    std::string label;
    if (kind == "empty") {
        // With 3 known and 2 deferred this reads "Ohne neue Vorschläge: 3 bereits bekannt. 2
        // Einträge wurden zurückgestellt und bleiben offen."
        label = o.known > 0 ? fill("Ohne neue Vorschläge: {} bereits bekannt.", {o.known}) + suffix
                            : "Ohne Vorschläge: die Antwort war gültig und leer." + suffix;
    } else if (kind == "failed" && !o.error) {
        label = "Fehlgeschlagen: die Antwort überschritt eine technische Sicherheitsgrenze; nichts wurde gespeichert.";
    } else if (kind == "partial") {
        label = fill("Teilweise geprüft: {} Vorschläge gespeichert, {} Einträge zurückgestellt, {} ungültig.",
                     {o.proposed, o.deferred_context, o.invalid});
    } else if (kind == "aborted") {
        label = "Abgebrochen: keine Übernahme.";
    } else if (kind == "complete") {
        std::string stored = o.proposed == 0   ? "kein neuer Vorschlag"
                             : o.proposed == 1 ? "1 Vorschlag gespeichert"
                                               : fill("{} Vorschläge gespeichert", {o.proposed});
        label = "Antwort vollständig geprüft; " + stored +
                ". Keine Aussage über eine vollständige Ausschöpfung aller Begriffe.";
    } else {
        // A "failed" kind that carries an error lands here, as the earlier branch takes only the
        // one without.
        label = o.error ? "Fehlgeschlagen: " + *o.error : "Fehlgeschlagen: keine nutzbare Antwort.";
    }
    // Needed because an error text of up to 1000 scalars may have been built into the label, which
    // is held to 300.
    return unicode::truncate_scalars(label, finish_detail::kLabelChars);
}

// Closes a run exactly once: a repeated call returns the stored outcome. Absent entries mean that
// the run ended without an answer, whereas an empty list is an answer and goes through the check.
// Proposals, progress, diagnosis, outcome and lock removal share one transaction, so an early
// error return commits none of them.
Result<DictOverviewOutcomeDto> finish_dictionary_overview(DatabaseState& state, std::string_view run_id,
                                                          std::string_view at,
                                                          const std::optional<std::vector<DictOverviewEntryDto>>& entries,
                                                          const std::optional<std::string>& error) {
    // Rejects a malformed time before the database is locked, since the same text goes into
    // several tables below.
    ORVI_CHECK(time::parse_rfc3339(at));
    ORVI_TRY(auto db, lock_dictation_db(state));
    Connection& conn = *db;
    ORVI_TRY(auto tx, Transaction::begin(conn));
    {
        ORVI_TRY(auto stmt, conn.prepare("SELECT outcome_json FROM dict_overview_runs WHERE run_id=?1"));
        stmt.bind(1, run_id);
        ORVI_TRY(bool row, stmt.step());
        if (row) {
            // Finished before: the stored outcome, nothing written.
            ORVI_TRY(auto text, stmt.text(0));
            ORVI_TRY(auto stored, parse_overview_outcome(text));
            // Fills in what a stored outcome lacks, for the returned value only. A status of
            // "complete" with 0 proposals becomes "empty", with 2 it becomes "complete". The kind
            // comes first because the label is derived from it.
            if (stored.result_kind.empty()) {
                stored.result_kind = stored.status == "idle" || stored.status == "running" ? "running"
                                     : stored.status == "complete" ? (stored.proposed > 0 ? "complete" : "empty")
                                                                   : "failed";
            }
            if (stored.status_label.empty()) stored.status_label = overview_status_label(stored.result_kind, stored);
            return stored;
        }
    }
    // Supplies the batch the run was opened with; both the check of the entries and the progress
    // marks use it.
    ORVI_TRY(auto open, read_open_overview(conn, run_id));
    auto last = finish_detail::get_dict_state_value(conn, "last_overview");
    if (!last) return fail(kMissingOverviewStatusText);
    // The outcome starts from the running status, so fields not assigned below, such as the run id
    // and the list of dictations, carry over from there.
    ORVI_TRY(auto outcome, parse_overview_outcome(*last));
    outcome.at = std::string(at);
    if (error) outcome.error = unicode::truncate_scalars(*error, finish_detail::kErrorChars);
    if (!entries) {
        outcome.status = classify_overview_error(error);
        outcome.result_kind = outcome.status;
    } else {
        ORVI_TRY(auto check, check_overview_entries(conn, open.input.dictations, *entries));
        // Says only that an answer was processed. It stays "complete" even when no entry was
        // usable; result_kind tells how the answer turned out.
        outcome.status = "complete";
        outcome.result_kind = finish_detail::result_kind_of(check);
        outcome.known = check.filtered;
        // This count includes the invalid entries, while known does not: 3 filtered and 2 invalid
        // give known 3, filtered 5, invalid 2.
        outcome.filtered = check.filtered + check.invalid;
        outcome.deferred_context = check.deferred;
        outcome.invalid = check.invalid;
        outcome.proposed = check.kept.size();
        // Keeps at most the first 64 verdicts; the minimum stops the end iterator from passing the
        // end of a shorter list. The diagnosis draws its codes from this shortened list.
        outcome.verdicts.assign(check.verdicts.begin(),
                                check.verdicts.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(64, check.verdicts.size())));
        // A plan error replaces any error passed in by the caller. The error has to be settled
        // before the label is built, because a failed label quotes it.
        if (check.plan_error) {
            outcome.error = unicode::truncate_scalars(*check.plan_error, finish_detail::kErrorChars);
        } else if (outcome.result_kind == "failed") {
            outcome.error = check.filtered > 0   ? "Alle Einträge sind bereits bekannt."
                            : check.deferred > 0 ? "Alle Einträge wurden wegen geänderter Quellen zurückgestellt."
                                                 : "Kein Eintrag der Antwort war belegbar.";
        }
        for (const auto& kept : check.kept) {
            auto origin = check.origins.find(kept.entry_id);
            // An entry without a recorded origin is given 2, which store_proposal writes as
            // "inferred", the weakest of the three.
            ORVI_CHECK(finish_detail::store_proposal(conn, kept, origin == check.origins.end() ? 2 : origin->second, at));
        }
        // A failed answer leaves the batch unmarked. "empty" and "partial" do count as processed.
        if (outcome.result_kind != "failed") {
            ORVI_CHECK(finish_detail::mark_progress(conn, open.input, at, check.capped > 0));
        }
    }
    outcome.status_label = overview_status_label(outcome.result_kind, outcome);
    ORVI_CHECK(store_overview_diagnostics(conn, outcome));
    // A plain insert is enough, as the lookup at the start of this transaction found no row for
    // the run.
    ORVI_CHECK(finish_detail::record_finished_run(conn, outcome, false));
    ORVI_CHECK(tx.commit());
    return outcome;
}

// Sets the flag but never clears it, so one variable can collect the result of many calls. A text
// of 500 scalars passes unchanged; one of 501 is cut.
std::string cut_diagnosis_text(std::string_view text, bool& truncated) {
    if (unicode::scalar_count(text) <= finish_detail::kDiagnosisTextChars) return std::string(text);
    truncated = true;
    return unicode::truncate_scalars(text, finish_detail::kDiagnosisTextChars);
}

// Builds the diagnosis anew from the outcome, takes over the sends already recorded for the run,
// and replaces the stored record. A missing or blank run id is no error; nothing is written then.
Status store_overview_diagnostics(Connection& conn, const DictOverviewOutcomeDto& outcome) {
    using namespace finish_detail;
    if (!outcome.run_id || unicode::is_blank(*outcome.run_id)) return {};
    DictOverviewDiagnosisDto d;
    bool truncated = false;
    // The shortened id is used for both the lookup and the upsert, so that the two address the
    // same row.
    d.run_id = cut_diagnosis_text(*outcome.run_id, truncated);
    ORVI_TRY(auto stored, load_overview_diagnosis(conn, d.run_id));
    if (stored) {
        // The outcome does not hold the sends. Without this copy the upsert below would erase
        // them.
        d.sends = stored->sends;
        d.sends_omitted = stored->sends_omitted;
    }
    if (d.sends.size() > kDiagnosisSends) {
        // The surplus must be counted before the resize. With 6 sends and 1 already omitted, the
        // first 4 stay and the omitted count becomes 3.
        d.sends_omitted += d.sends.size() - kDiagnosisSends;
        d.sends.resize(kDiagnosisSends);
    }
    // Counts the full batch, whatever the list can hold: 70 dictations give 70 offered, 64 listed
    // and 6 omitted.
    d.offered = outcome.dictations.size();
    for (const auto& id : outcome.dictations) {
        if (d.dictations.size() < kDiagnosisListed) {
            d.dictations.push_back(cut_diagnosis_text(id, truncated));
        } else {
            ++d.dictations_omitted;
        }
    }
    // Counts verdicts by state and code. The map is sorted, so the order of the list, and which
    // pairs fall beyond the limit, do not depend on the order of the verdicts.
    std::map<std::pair<std::string, std::string>, std::uint64_t> pairs;
    for (const auto& v : outcome.verdicts) {
        if (!v.codes.empty()) {
            if (std::find(v.codes.begin(), v.codes.end(), "source_changed") != v.codes.end()) ++d.changed_sources;
            std::string state_text = cut_diagnosis_text(v.state, truncated);
            // A verdict with two codes adds to two pairs, so the counts may sum to more than the
            // number of entries. The changed sources above rise by one per verdict at most.
            for (const auto& code : v.codes) ++pairs[{state_text, cut_diagnosis_text(code, truncated)}];
        } else if (v.state == "filtered") {
            // A filtered verdict without codes would otherwise leave no trace, so it is given a
            // code here. Other verdicts without codes count only as entries.
            ++pairs[{"filtered", "known_term"}];
        }
    }
    d.entries = outcome.verdicts.size();
    for (const auto& [key, count] : pairs) {
        if (d.codes.size() < kDiagnosisListed) {
            d.codes.push_back({key.first, key.second, count});
        } else {
            ++d.codes_omitted;
        }
    }
    auto repair_with = [&](auto pred) {
        return std::any_of(d.sends.begin(), d.sends.end(), [&](const auto& s) { return s.kind == "repair" && pred(s.result); });
    };
    auto is = [](OverviewSendResult wanted) {
        // The returned predicate captures the wanted result by value, because it outlives the call
        // whose parameter that is.
        return [wanted](const std::string& r) { return parse_overview_send_result(r) == wanted; };
    };
    // One repair send with any result other than Budget or Pending settles the matter, even beside
    // a blocked one: Budget plus such a result counts as run. Budget in turn takes precedence over
    // Pending.
    if (repair_with([&](const std::string& r) {
            return !is(OverviewSendResult::Budget)(r) && !is(OverviewSendResult::Pending)(r);
        })) {
        d.repair_ran = true;
    } else if (repair_with(is(OverviewSendResult::Budget))) {
        d.repair_blocked = "no_remaining_budget";
    } else if (repair_with(is(OverviewSendResult::Pending))) {
        d.repair_blocked = "outcome_unknown";
    } else if (outcome.invalid > 0) {
        // Reached when no repair send exists. Without invalid entries the reason stays unset, as
        // there was nothing to repair.
        d.repair_blocked = "not_attempted";
    }
    d.at = cut_diagnosis_text(outcome.at, truncated);
    d.status = cut_diagnosis_text(outcome.status, truncated);
    d.result_kind = cut_diagnosis_text(outcome.result_kind, truncated);
    d.oversized = outcome.oversized;
    d.deferred = outcome.deferred;
    d.exhausted = outcome.exhausted;
    d.context_omitted = outcome.context_omitted;
    d.proposed = outcome.proposed;
    d.known = outcome.known;
    d.deferred_context = outcome.deferred_context;
    d.invalid = outcome.invalid;
    // Has to follow every cut above, since each may still set the flag. A record once marked as
    // truncated stays so when it is rewritten.
    d.truncated = truncated || d.dictations_omitted > 0 || d.sends_omitted > 0 || d.codes_omitted > 0 ||
                  (stored && stored->truncated);
    // Updating on conflict keeps the row's rowid, so rewriting a diagnosis does not make it count
    // as newer in the pruning below.
    ORVI_TRY(auto upsert, conn.prepare("INSERT INTO dict_overview_run_diagnostics(run_id,at,status,diagnosis_json) "
                                       "VALUES(?1,?2,?3,?4) ON CONFLICT(run_id) DO UPDATE SET at=excluded.at,"
                                       "status=excluded.status,diagnosis_json=excluded.diagnosis_json"));
    upsert.bind(1, d.run_id).bind(2, d.at).bind(3, d.status).bind(4, json::compact(serialize_overview_diagnosis(d)));
    ORVI_CHECK(upsert.run());
    // Keeps the 200 rows with the highest rowids; with 203 rows the three lowest go.
    return conn.exec("DELETE FROM dict_overview_run_diagnostics WHERE rowid NOT IN (SELECT rowid FROM "
                     "dict_overview_run_diagnostics ORDER BY rowid DESC LIMIT " +
                     std::to_string(kDiagnosisRowsKept) + ")");
}

namespace finish_detail {

void log_repair(std::string_view what) {
    diagnostics::log_event(diagnostics::LogCategory::Database, diagnostics::LogLevel::Warn, "database",
                           "interrupted overview repaired",
                           diagnostics::DatabaseFields{"overview_abort", diagnostics::OperationStatus::failed(std::string(what))});
}

// The running outcome of an open run whose stored status is missing or unreadable, rebuilt
// from its lock: the run and its batch.
DictOverviewOutcomeDto outcome_from_lock(const Json& lock) {
    // Each part is read on its own, so an unreadable batch still leaves the run id usable. Without
    // a string id it stays unset, and then neither a diagnosis nor a run row is written for it.
    DictOverviewOutcomeDto outcome;
    auto id = lock.find("id");
    if (id != lock.end() && id->is_string()) outcome.run_id = id->get<std::string>();
    auto input = lock.find("input");
    if (input != lock.end()) {
        if (auto read = read_overview_input(*input)) {
            outcome.context_omitted = read->context_omitted;
            for (const auto& d : read->dictations) {
                outcome.dictations.push_back(d.id);
                outcome.membership.push_back({d.id, d.revision});
            }
        }
    }
    return outcome;
}

}  // namespace finish_detail

// Turns a left-over overview lock into a stored "aborted" outcome. With no lock there is nothing
// to do, and a second call after a successful one ends at that test.
Status abort_interrupted_overview(Connection& conn, std::string_view now) {
    auto stored = finish_detail::get_dict_state_value(conn, "active_review");
    if (!stored) return {};
    auto lock = json::parse(*stored);
    if (!lock) {
        // Not a run one can name; the opening removes the lock itself.
        finish_detail::log_repair("unreadable review lock removed");
        return {};
    }
    if (!lock->is_object()) return {};
    auto kind = lock->find("kind");
    // A lock of another kind is left untouched.
    if (kind == lock->end() || !kind->is_string() || kind->get_ref<const std::string&>() != "overview") return {};
    DictOverviewOutcomeDto outcome;
    auto last = finish_detail::get_dict_state_value(conn, "last_overview");
    auto parsed = last ? parse_overview_outcome(*last) : Result<DictOverviewOutcomeDto>(fail(kMissingOverviewStatusText));
    if (parsed) {
        outcome = std::move(parsed).value();
    } else {
        // A status that cannot be read never keeps the history from opening: it is rebuilt.
        finish_detail::log_repair(parsed.error());
        outcome = finish_detail::outcome_from_lock(*lock);
    }
    // Only the fields that describe the ending are overwritten; counts and dictations keep what
    // the running status, or the rebuilt one, held.
    outcome.status = "aborted";
    outcome.result_kind = "aborted";
    outcome.at = std::string(now);
    outcome.error = kOverviewInterruptedText;
    outcome.status_label = overview_status_label("aborted", outcome);
    // Diagnosis, outcome and lock removal are committed together. If a step fails, the lock is
    // still there and the next call can try again.
    ORVI_TRY(auto tx, Transaction::begin(conn));
    ORVI_CHECK(store_overview_diagnostics(conn, outcome));
    // Passing true means that a run which already has a stored outcome keeps it, and the abort
    // does not fail on the duplicate.
    ORVI_CHECK(finish_detail::record_finished_run(conn, outcome, true));
    return tx.commit();
}

}  // namespace orvi::database

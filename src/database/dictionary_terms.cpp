// Dictionary terms: listing, adding (optionally in place of another term), the one-time import
// of the settings' vocabulary, removal, archiving, restoring, and deleting every dictionary row.
#include "base/unicode.hpp"
#include "database/detail/dictionary_store.hpp"

namespace orvi::database {

using dictionary::DictTermEntry;

namespace {

// Only the presence of this entry matters to the import; its value is the time of the import.
constexpr const char* kImportMarker = "vocabulary_imported";

// Text that yields no key becomes an empty string, which callers can test for, as add_dict_term
// does with the key to replace.
std::string term_key_of(std::string_view text) { return dictionary::make_term_key(text).value_or(std::string()); }

// One statement on the key of `text`; true when a row changed.
Result<bool> change_term(DatabaseState& state, std::string_view sql, std::string_view text,
                         std::optional<std::string> time = std::nullopt) {
    // The lock is held until the return, so changes() reports on the statement just run. A key
    // that matches no row gives false, not an error. A time may be passed only with SQL that has a
    // ?2.
    ORVI_TRY(auto db, lock_dictation_db(state));
    ORVI_TRY(auto stmt, db->prepare(sql));
    stmt.bind(1, term_key_of(text));
    if (time) stmt.bind(2, *time);
    ORVI_CHECK(stmt.run());
    return db->changes() > 0;
}

}  // namespace

Result<std::vector<DictTermEntry>> list_dict_terms_locked(DatabaseState& state, bool include_archived) {
    ORVI_TRY(auto db, lock_dictation_db(state));
    return dictionary::list_dict_terms(*db, include_archived);
}

// Adds a term or brings back an existing one with the same key, and returns it as the listing
// shows it. The blank check comes first, so an empty term never reaches the database.
Result<DictTermEntry> add_dict_term(DatabaseState& state, std::string_view term, const std::optional<std::string>& origin,
                                    const std::optional<std::string>& replace_key) {
    const std::string trimmed = unicode::trim_white_space(term);
    if (trimmed.empty()) return fail(kEmptyTermText);
    const std::string key = term_key_of(trimmed);
    // Any origin other than "suggested", a missing one included, is stored as "manual".
    const std::string stored_origin = origin && *origin == "suggested" ? "suggested" : "manual";
    ORVI_TRY(auto db, lock_dictation_db(state));
    const std::string now = now_rfc3339();
    // One transaction: the reply is a stored term or an error, never both.
    ORVI_TRY(auto tx, Transaction::begin(*db));
    if (replace_key) {
        const std::string old_key = term_key_of(*replace_key);
        // When the old and new term share a key, the row is not deleted; the insert below then
        // updates it in place and its created_at survives. Otherwise the old row goes in the same
        // transaction, so a failed insert does not commit the loss of the old term.
        if (!old_key.empty() && old_key != key) {
            ORVI_TRY(auto remove, db->prepare("DELETE FROM dict_terms WHERE term_key=?1"));
            remove.bind(1, old_key);
            ORVI_CHECK(remove.run());
        }
    }
    // On an existing key the spelling and origin are replaced and the archive mark is cleared,
    // while created_at keeps its first value.
    ORVI_TRY(auto insert, db->prepare("INSERT INTO dict_terms(term_key,term,origin,created_at) VALUES(?1,?2,?3,?4) "
                                      "ON CONFLICT(term_key) DO UPDATE SET term=excluded.term,archived_at=NULL,"
                                      "origin=excluded.origin"));
    insert.bind(1, key).bind(2, trimmed).bind(3, stored_origin).bind(4, now);
    ORVI_CHECK(insert.run());
    // Adding a term also lifts an earlier rejection of the same key.
    ORVI_TRY(auto unreject, db->prepare("DELETE FROM dict_rejected WHERE term_key=?1"));
    unreject.bind(1, key);
    ORVI_CHECK(unreject.run());
    // The term is read back before the commit. If it is not listed, the function returns an error
    // without committing.
    ORVI_TRY(auto listed, dictionary::list_dict_terms(*db, true));
    for (auto& entry : listed) {
        if (entry.term_key != key) continue;
        ORVI_CHECK(tx.commit());
        return std::move(entry);
    }
    return fail(kTermDisappearedText);
}

Result<std::vector<DictTermEntry>> import_dict_terms(DatabaseState& state, const std::vector<DictTermImportDto>& entries) {
    ORVI_TRY(auto db, lock_dictation_db(state));
    // Once the marker exists, the entries are ignored and only the current list is returned.
    if (!dictionary::get_dict_state_value(*db, kImportMarker)) {
        const std::string now = now_rfc3339();
        // Existing rows win over imported ones, and of two entries with the same key the first
        // stays.
        ORVI_TRY(auto insert,
                 db->prepare("INSERT OR IGNORE INTO dict_terms(term_key,term,origin,created_at) VALUES(?1,?2,?3,?4)"));
        for (const auto& entry : entries) {
            const std::string trimmed = unicode::trim_white_space(entry.term);
            if (trimmed.empty()) continue;
            insert.reset();
            insert.bind(1, term_key_of(trimmed))
                .bind(2, trimmed)
                .bind(3, entry.origin == "suggested" ? "suggested" : "manual")
                .bind(4, now);
            ORVI_CHECK(insert.run());
        }
        // Written last, and also when there was nothing to import. If an insert fails, the marker
        // is not set, so the next call runs the import again and passes over the rows already
        // stored.
        ORVI_CHECK(dictionary::set_dict_state_value(*db, kImportMarker, now));
    }
    return dictionary::list_dict_terms(*db, true);
}

Result<bool> remove_dict_term(DatabaseState& state, std::string_view term_key) {
    return change_term(state, "DELETE FROM dict_terms WHERE term_key=?1", term_key);
}

Result<bool> archive_dict_term(DatabaseState& state, std::string_view term_key) {
    // The archived_at test keeps the first archive time: archiving a term twice changes no row the
    // second time and returns false.
    return change_term(state, "UPDATE dict_terms SET archived_at=?2 WHERE term_key=?1 AND archived_at IS NULL",
                       term_key, now_rfc3339());
}

Result<bool> restore_dict_term(DatabaseState& state, std::string_view term_key) {
    // A restored term comes back as "suggested" whatever its origin was before. A term that is not
    // archived stays as it is, and the result is false.
    return change_term(state,
                       "UPDATE dict_terms SET archived_at=NULL,origin='suggested' "
                       "WHERE term_key=?1 AND archived_at IS NOT NULL",
                       term_key);
}

Status delete_all_dictionary_rows(DatabaseState& state) {
    ORVI_TRY(auto db, lock_dictation_db(state));
    // The commit comes after the last table, so an error halfway does not commit a partly emptied
    // dictionary.
    ORVI_TRY(auto tx, Transaction::begin(*db));
    for (const char* table : {"dict_overview_runs", "dict_overview_run_diagnostics", "dict_overview_progress",
                              "dict_review_attempts", "dict_learning_work", "dict_candidate_hits", "dict_candidates",
                              "dict_rejected_hits", "dict_rejected", "dict_terms", "dict_state"}) {
        // SQL parameters cannot stand for table names, so the name is joined into the text; it
        // comes only from the fixed list above.
        ORVI_CHECK(db->exec(std::string("DELETE FROM ") + table));
    }
    return tx.commit();
}

}  // namespace orvi::database

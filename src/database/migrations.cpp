// Schema migrations: thirty steps from an empty file to schema version 30, recorded in
// `PRAGMA user_version`. Each step commits on its own together with its version number, so an
// interrupted ladder resumes at the first step not yet committed. Steps 1-20, 22 and 23 open
// with BEGIN, 24-30 with BEGIN IMMEDIATE; step 2 checks the table first; step 21 rewrites the
// review attempts in code.
#include <fmt/format.h>

#include <array>
#include <set>
#include <string_view>

#include "database/detail/database.hpp"
#include "base/ignore_result.hpp"
#include "dictionary/dictionary.hpp"

namespace orvi::database {

namespace {

// Brings a database from its stored version to a target one step at a time.
// `migrate_history_schema_to` reads `user_version` and passes each following number to `run_step`,
// which runs the SQL from `batch_of` or the code of steps 2 and 21. Each step's SQL relies on the
// tables and columns left by the steps before it, so their order is fixed. The version is written
// inside the step's own transaction, and `run_step` rolls back what a failed step leaves open. In
// step 1's search view titles take negative rowids, so session 5 is row -5 and cannot clash with
// message 5.
constexpr std::string_view kStep1 = R"SQL(
CREATE TABLE sessions (
  doc_id INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  title TEXT NOT NULL,
  title_kind TEXT NOT NULL DEFAULT 'provisional',
  started_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_activity_at INTEGER NOT NULL,
  slot TEXT NOT NULL,
  model TEXT NOT NULL,
  message_count INTEGER NOT NULL DEFAULT 0,
  current_path_json TEXT NOT NULL DEFAULT '[]'
);
CREATE TABLE messages (
  doc_id INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  sequence INTEGER NOT NULL,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  context_json TEXT NOT NULL DEFAULT '[]',
  error_json TEXT,
  model_slot TEXT,
  provider_name TEXT,
  model TEXT,
  sources_json TEXT NOT NULL DEFAULT '[]',
  search_note TEXT,
  activity_json TEXT NOT NULL DEFAULT '[]',
  reasoning TEXT,
  branch_id TEXT,
  action TEXT,
  display_content TEXT,
  created_at TEXT NOT NULL,
  UNIQUE(session_id,id)
);
CREATE TABLE branches (
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  branch_id TEXT NOT NULL,
  selected_index INTEGER NOT NULL,
  PRIMARY KEY(session_id,branch_id)
);
CREATE TABLE branch_alternatives (
  session_id TEXT NOT NULL,
  branch_id TEXT NOT NULL,
  variant_index INTEGER NOT NULL,
  message_id TEXT NOT NULL,
  tail_json TEXT NOT NULL DEFAULT '[]',
  PRIMARY KEY(session_id,branch_id,variant_index),
  FOREIGN KEY(session_id,branch_id) REFERENCES branches(session_id,branch_id) ON DELETE CASCADE
);
CREATE TABLE attachments (
  sha256 TEXT PRIMARY KEY,
  relative_path TEXT NOT NULL UNIQUE,
  mime TEXT NOT NULL,
  size INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE message_attachments (
  session_id TEXT NOT NULL,
  message_id TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  name TEXT NOT NULL,
  position INTEGER NOT NULL,
  PRIMARY KEY(session_id,message_id,position),
  FOREIGN KEY(session_id,message_id) REFERENCES messages(session_id,id) ON DELETE CASCADE,
  FOREIGN KEY(sha256) REFERENCES attachments(sha256)
);
CREATE INDEX messages_session_sequence ON messages(session_id,sequence);
CREATE INDEX sessions_updated_at ON sessions(updated_at DESC);
CREATE INDEX sessions_last_activity ON sessions(last_activity_at);
CREATE VIEW search_documents AS SELECT -s.doc_id AS rowid,s.id AS session_id,'title' AS kind,s.title AS title,'' AS content FROM sessions s UNION ALL SELECT m.doc_id,m.session_id,'message','',m.content FROM messages m;
CREATE VIRTUAL TABLE session_search USING fts5(title,content,content='search_documents',content_rowid='rowid',tokenize='unicode61 remove_diacritics 2');
CREATE TRIGGER sessions_search_ai AFTER INSERT ON sessions BEGIN INSERT INTO session_search(rowid,title,content) VALUES(-new.doc_id,new.title,''); END;
CREATE TRIGGER sessions_search_au AFTER UPDATE OF title ON sessions BEGIN INSERT INTO session_search(session_search,rowid,title,content) VALUES('delete',-old.doc_id,old.title,''); INSERT INTO session_search(rowid,title,content) VALUES(-new.doc_id,new.title,''); END;
CREATE TRIGGER sessions_search_ad AFTER DELETE ON sessions BEGIN INSERT INTO session_search(session_search,rowid,title,content) VALUES('delete',-old.doc_id,old.title,''); END;
CREATE TRIGGER messages_search_ai AFTER INSERT ON messages BEGIN INSERT INTO session_search(rowid,title,content) VALUES(new.doc_id,'',new.content); END;
CREATE TRIGGER messages_search_au AFTER UPDATE OF content ON messages BEGIN INSERT INTO session_search(session_search,rowid,title,content) VALUES('delete',old.doc_id,'',old.content); INSERT INTO session_search(rowid,title,content) VALUES(new.doc_id,'',new.content); END;
CREATE TRIGGER messages_search_ad AFTER DELETE ON messages BEGIN INSERT INTO session_search(session_search,rowid,title,content) VALUES('delete',old.doc_id,'',old.content); END;
)SQL";

// `dictation_search` keeps only the index and reads its columns from `dictations` by `doc_id`, so
// the three triggers must follow every change. FTS5's 'delete' command needs the old values
// exactly as they were indexed; other values would leave stale words behind. `selected_run_id` has
// no foreign key, so deleting a run does not clear it.
constexpr std::string_view kStep3 = R"SQL(
CREATE TABLE dictations (
  doc_id INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  title TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_activity_at INTEGER NOT NULL,
  text TEXT NOT NULL DEFAULT '',
  text_original TEXT NOT NULL DEFAULT '',
  slot TEXT NOT NULL,
  recipe_id TEXT NOT NULL,
  recipe_name TEXT NOT NULL,
  language TEXT NOT NULL,
  duration_ms_raw INTEGER NOT NULL DEFAULT 0,
  duration_ms_sent INTEGER NOT NULL DEFAULT 0,
  credits_used REAL NOT NULL DEFAULT 0,
  total_ms INTEGER NOT NULL DEFAULT 0,
  stages_json TEXT NOT NULL DEFAULT '[]',
  audio_path TEXT,
  audio_sample_rate INTEGER NOT NULL DEFAULT 16000,
  cut_ranges_json TEXT NOT NULL DEFAULT '[]',
  target_app TEXT,
  insert_result TEXT NOT NULL DEFAULT 'none',
  error_code TEXT,
  error_message TEXT,
  selected_run_id TEXT
);
CREATE TABLE dictation_runs (
  doc_id INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  dictation_id TEXT NOT NULL REFERENCES dictations(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL,
  slot TEXT NOT NULL,
  recipe_id TEXT NOT NULL,
  recipe_name TEXT NOT NULL,
  language TEXT NOT NULL,
  text TEXT NOT NULL,
  text_original TEXT NOT NULL,
  duration_ms_raw INTEGER NOT NULL,
  duration_ms_sent INTEGER NOT NULL,
  credits_used REAL NOT NULL,
  total_ms INTEGER NOT NULL,
  stages_json TEXT NOT NULL DEFAULT '[]',
  error_code TEXT,
  error_message TEXT
);
CREATE TABLE audio_files (
  sha256 TEXT PRIMARY KEY,
  relative_path TEXT NOT NULL UNIQUE,
  duration_ms INTEGER NOT NULL,
  size INTEGER NOT NULL,
  format TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX dictations_updated_at ON dictations(updated_at DESC);
CREATE INDEX dictations_last_activity ON dictations(last_activity_at);
CREATE INDEX dictation_runs_dictation_created ON dictation_runs(dictation_id,created_at DESC);
CREATE VIRTUAL TABLE dictation_search USING fts5(title,text,content='dictations',content_rowid='doc_id',tokenize='unicode61 remove_diacritics 2');
CREATE TRIGGER dictations_search_ai AFTER INSERT ON dictations BEGIN INSERT INTO dictation_search(rowid,title,text) VALUES(new.doc_id,new.title,new.text); END;
CREATE TRIGGER dictations_search_au AFTER UPDATE OF title,text ON dictations BEGIN INSERT INTO dictation_search(dictation_search,rowid,title,text) VALUES('delete',old.doc_id,old.title,old.text); INSERT INTO dictation_search(rowid,title,text) VALUES(new.doc_id,new.title,new.text); END;
CREATE TRIGGER dictations_search_ad AFTER DELETE ON dictations BEGIN INSERT INTO dictation_search(dictation_search,rowid,title,text) VALUES('delete',old.doc_id,old.title,old.text); END;
)SQL";

// Both dictation tables use the dictation's id as primary key: at most one row per dictation,
// removed along with it. Existing dictations read NULL as `reference_text`.
constexpr std::string_view kStep4 = R"SQL(
ALTER TABLE dictations ADD COLUMN reference_text TEXT;
CREATE TABLE lab_trimmed_audio (dictation_id TEXT PRIMARY KEY REFERENCES dictations(id) ON DELETE CASCADE, relative_path TEXT NOT NULL UNIQUE);
CREATE TABLE lab_exported_dictations (dictation_id TEXT PRIMARY KEY REFERENCES dictations(id) ON DELETE CASCADE, exported_at TEXT NOT NULL);
CREATE TABLE lab_state (key TEXT PRIMARY KEY, value TEXT NOT NULL);
)SQL";

// Hangs off the run, not the dictation: deleting a dictation removes its runs, and these in turn
// remove their responses.
constexpr std::string_view kStep5 =
    "CREATE TABLE lab_raw_responses (run_id TEXT PRIMARY KEY REFERENCES dictation_runs(id) ON DELETE CASCADE, "
    "raw_response_json TEXT NOT NULL);";

// SQLite adds a NOT NULL column only with a default that is not null. That default also marks
// every existing title as provisional.
constexpr std::string_view kStep6 = "ALTER TABLE dictations ADD COLUMN title_kind TEXT NOT NULL DEFAULT 'provisional';";

// The UNIQUE rule on `dict_candidate_hits` lets one signal count once per term and dictation.
// Neither hit table ties `dictation_id` to `dictations`, so hits outlive a deleted dictation.
constexpr std::string_view kStep7 = R"SQL(
CREATE TABLE dict_candidates (
  term_key TEXT PRIMARY KEY,
  display_term TEXT NOT NULL,
  target_term TEXT,
  target_source TEXT,
  variants_json TEXT NOT NULL DEFAULT '[]',
  score REAL NOT NULL DEFAULT 0,
  hit_count INTEGER NOT NULL DEFAULT 0,
  dictation_count INTEGER NOT NULL DEFAULT 0,
  first_seen_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL,
  last_seen_seq INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'watching',
  cooldown_until TEXT
);
CREATE TABLE dict_candidate_hits (
  doc_id INTEGER PRIMARY KEY AUTOINCREMENT,
  term_key TEXT NOT NULL REFERENCES dict_candidates(term_key) ON DELETE CASCADE,
  dictation_id TEXT NOT NULL,
  signal TEXT NOT NULL,
  observed TEXT NOT NULL,
  suggested TEXT,
  context TEXT,
  points REAL NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE(term_key,dictation_id,signal)
);
CREATE TABLE dict_rejected (term_key TEXT PRIMARY KEY, rejected_at TEXT NOT NULL);
CREATE TABLE dict_rejected_hits (
  doc_id INTEGER PRIMARY KEY AUTOINCREMENT,
  term_key TEXT NOT NULL,
  display_term TEXT NOT NULL,
  dictation_id TEXT NOT NULL,
  signal TEXT NOT NULL,
  observed TEXT NOT NULL,
  suggested TEXT,
  reason TEXT NOT NULL,
  context TEXT,
  created_at TEXT NOT NULL
);
CREATE TABLE dict_terms (
  term_key TEXT PRIMARY KEY,
  term TEXT NOT NULL,
  origin TEXT NOT NULL,
  created_at TEXT NOT NULL,
  last_used_at TEXT,
  use_count INTEGER NOT NULL DEFAULT 0,
  archived_at TEXT,
  variants_json TEXT NOT NULL DEFAULT '[]'
);
CREATE TABLE dict_state (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE INDEX dict_candidate_hits_term ON dict_candidate_hits(term_key);
CREATE INDEX dict_rejected_hits_created ON dict_rejected_hits(created_at DESC);
)SQL";

// Step 18 drops this column again. The step must stay, since that DROP COLUMN fails on a table
// without it.
constexpr std::string_view kStep8 = "ALTER TABLE dict_terms ADD COLUMN last_used_day TEXT;";

// The duplicates must go first, or creating the unique index would fail. The oldest row of each
// group stays: of rows 3, 7 and 9 with the same four values, only 3 is left.
constexpr std::string_view kStep9 = R"SQL(
DELETE FROM dict_rejected_hits WHERE doc_id NOT IN ( SELECT MIN(doc_id) FROM dict_rejected_hits GROUP BY term_key, dictation_id, signal, reason );
CREATE UNIQUE INDEX dict_rejected_hits_unique ON dict_rejected_hits(term_key,dictation_id,signal,reason);
)SQL";

constexpr std::string_view kStep10 = R"SQL(
ALTER TABLE dict_candidates ADD COLUMN proposed_at TEXT;
ALTER TABLE dict_candidates ADD COLUMN reason TEXT;
)SQL";

constexpr std::string_view kStep11 = "ALTER TABLE dictations ADD COLUMN source_file TEXT;";

// The hits are deleted before the candidates because the subquery finds them through the
// candidates' state. The last statement queues each dictation that has original text and no error,
// with revision 1 ahead of processed revision 0.
constexpr std::string_view kStep12 = R"SQL(
ALTER TABLE dict_candidate_hits ADD COLUMN variants_json TEXT NOT NULL DEFAULT '[]';
ALTER TABLE dict_candidates ADD COLUMN reviewed_at TEXT;
CREATE TABLE dict_learning_work (
  dictation_id TEXT PRIMARY KEY REFERENCES dictations(id) ON DELETE CASCADE,
  revision INTEGER NOT NULL DEFAULT 1,
  processed_revision INTEGER NOT NULL DEFAULT 0,
  correction_json TEXT
);
CREATE INDEX dict_learning_work_pending ON dict_learning_work(processed_revision,revision);
DELETE FROM dict_candidate_hits WHERE term_key IN (SELECT term_key FROM dict_candidates WHERE state='watching');
DELETE FROM dict_candidates WHERE state='watching';
DELETE FROM dict_rejected_hits;
INSERT INTO dict_learning_work(dictation_id,revision,processed_revision,correction_json) SELECT id,1,0,NULL FROM dictations WHERE TRIM(text_original) != '' AND (error_code IS NULL OR error_code='');
)SQL";

constexpr std::string_view kStep13 = "ALTER TABLE dictation_runs ADD COLUMN actions_json TEXT NOT NULL DEFAULT '{}';";

// Candidates in other states stay, but their hits are gone, so score, counts and variants go back
// to zero to match. Raising the revision and clearing the processed one queues all work again: 1/1
// becomes 2/0.
constexpr std::string_view kStep14 = R"SQL(
ALTER TABLE dict_learning_work ADD COLUMN editing_window TEXT;
DELETE FROM dict_candidate_hits;
DELETE FROM dict_candidates WHERE state IN ('watching','proposed');
UPDATE dict_candidates SET score=0,hit_count=0,dictation_count=0,variants_json='[]';
DELETE FROM dict_rejected_hits;
UPDATE dict_learning_work SET revision=revision+1,processed_revision=0;
)SQL";

// Chunks refer to `operation_id`, which can be a foreign key's parent only because it is UNIQUE.
// Deleting a dictation removes its job and then the job's chunks. A NULL `committed_run_id` marks
// a job without a result; the start-up repairs use it to find interrupted dictations.
constexpr std::string_view kStep15 = R"SQL(
CREATE TABLE transcription_jobs (
  dictation_id TEXT PRIMARY KEY REFERENCES dictations(id) ON DELETE CASCADE,
  operation_id TEXT NOT NULL UNIQUE,
  account_key TEXT NOT NULL,
  audio_hash TEXT NOT NULL,
  request_json TEXT NOT NULL,
  committed_run_id TEXT
);
CREATE TABLE transcription_chunks (
  operation_id TEXT NOT NULL REFERENCES transcription_jobs(operation_id) ON DELETE CASCADE,
  chunk_id TEXT NOT NULL,
  upload_wav INTEGER NOT NULL DEFAULT 0,
  result_json TEXT,
  PRIMARY KEY(operation_id,chunk_id)
);
)SQL";

// Goes further than step 14: every candidate goes, whatever its state, and so do learned terms.
// Terms of another origin and the refusals in `dict_rejected` stay.
constexpr std::string_view kStep16 = R"SQL(
ALTER TABLE dict_learning_work ADD COLUMN observations_json TEXT NOT NULL DEFAULT '[]';
ALTER TABLE dict_learning_work ADD COLUMN reviewed_revision INTEGER NOT NULL DEFAULT 0;
DELETE FROM dict_candidate_hits;
DELETE FROM dict_candidates;
DELETE FROM dict_rejected_hits;
DELETE FROM dict_terms WHERE origin='learned';
UPDATE dict_learning_work SET revision=revision+1,processed_revision=0,reviewed_revision=0,observations_json='[]';
)SQL";

// The delete trigger takes these rows out of the search index too, and foreign keys remove their
// runs, jobs and learning work. The start-up repairs run the same delete at each open.
constexpr std::string_view kStep17 = "DELETE FROM dictations WHERE error_code = 'audio_too_short';";

// Work not yet reviewed counts as attempted only if the last outcome was failed or running:
// revision 3 with reviewed revision 2 then gets attempted revision 3, otherwise it keeps 0.
// Reviewed candidates that were watching or cooling down become proposed, except terms already
// rejected or in the dictionary. `proposed_at` falls back to `last_seen_at` where it was never
// set.
constexpr std::string_view kStep18 = R"SQL(
ALTER TABLE dict_learning_work ADD COLUMN action_json TEXT;
ALTER TABLE dict_learning_work ADD COLUMN pending_since TEXT;
ALTER TABLE dict_learning_work ADD COLUMN attempted_revision INTEGER NOT NULL DEFAULT 0;
UPDATE dict_learning_work SET pending_since=strftime('%Y-%m-%dT%H:%M:%fZ','now');
UPDATE dict_learning_work SET attempted_revision=revision WHERE reviewed_revision<revision AND EXISTS(SELECT 1 FROM dict_state WHERE key='last_outcome' AND json_extract(value,'$.status') IN ('failed','running'));
UPDATE dict_candidates SET state='proposed',proposed_at=COALESCE(proposed_at,last_seen_at) WHERE state IN ('watching','cooldown') AND reviewed_at IS NOT NULL AND term_key NOT IN (SELECT term_key FROM dict_rejected UNION SELECT term_key FROM dict_terms);
DELETE FROM dict_state WHERE key IN ('words_since_pass','active_day','active_days','review_window_started_at');
ALTER TABLE dict_terms DROP COLUMN last_used_day;
)SQL";

// Existing runs are marked 'legacy' with base revision 0. A dictation with text starts at work
// revision 1, one with blank text at 0, and the run selected so far becomes the preferred one.
constexpr std::string_view kStep19 = R"SQL(
ALTER TABLE dictations ADD COLUMN preferred_run_id TEXT;
ALTER TABLE dictations ADD COLUMN work_revision INTEGER NOT NULL DEFAULT 0;
ALTER TABLE dictations ADD COLUMN confirmed_insert_revision INTEGER;
ALTER TABLE dictations ADD COLUMN confirmed_insert_text TEXT;
ALTER TABLE dictation_runs ADD COLUMN recognition_source TEXT NOT NULL DEFAULT 'legacy';
ALTER TABLE dictation_runs ADD COLUMN base_revision INTEGER NOT NULL DEFAULT 0;
ALTER TABLE transcription_jobs ADD COLUMN base_revision INTEGER NOT NULL DEFAULT 0;
UPDATE dictations SET preferred_run_id=selected_run_id,work_revision=CASE WHEN TRIM(text)='' THEN 0 ELSE 1 END;
)SQL";

constexpr std::string_view kStep20 = "ALTER TABLE dict_learning_work ADD COLUMN retry_term TEXT;";

// Has no BEGIN or COMMIT because `run_step21` holds the transaction around it. The UPDATE rebuilds
// each list from the observations whose source is not 'model'; `json(value)` puts them back as
// objects instead of quoted strings. A list with only model entries becomes '[]'.
constexpr std::string_view kStep21Batch = R"SQL(
CREATE TABLE dict_review_attempts (
  dictation_id TEXT NOT NULL REFERENCES dictations(id) ON DELETE CASCADE,
  pair_key TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  reviewed_source TEXT,
  PRIMARY KEY(dictation_id,pair_key)
);
UPDATE dict_learning_work SET observations_json=COALESCE((SELECT json_group_array(json(value)) FROM json_each(observations_json) WHERE json_extract(value,'$.source')!='model'),'[]');
DELETE FROM dict_rejected_hits WHERE signal='disagreement';
)SQL";

// Progress is kept per dictation and revision, so a new revision starts its own row with zero
// attempts. Hits stored earlier have NULL as `evidence_json`.
constexpr std::string_view kStep22 = R"SQL(
ALTER TABLE dict_candidates ADD COLUMN manual_only INTEGER NOT NULL DEFAULT 0;
ALTER TABLE dict_candidate_hits ADD COLUMN evidence_json TEXT;
CREATE TABLE dict_overview_progress (
  dictation_id TEXT NOT NULL REFERENCES dictations(id) ON DELETE CASCADE,
  revision TEXT NOT NULL,
  processed_at TEXT,
  attempts INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(dictation_id,revision)
);
CREATE TABLE dict_overview_runs (run_id TEXT PRIMARY KEY, outcome_json TEXT NOT NULL);
)SQL";

// Slot and recipe name are matched separately and exactly, so a run with a recipe name of its own
// keeps it while its slot is renamed.
constexpr std::string_view kStep23 = R"SQL(
UPDATE dictations SET slot='direct' WHERE slot='quick';
UPDATE dictations SET slot='corrected' WHERE slot='deep';
UPDATE dictation_runs SET slot='direct' WHERE slot='quick';
UPDATE dictation_runs SET slot='corrected' WHERE slot='deep';
UPDATE dictations SET recipe_name='Direkt' WHERE recipe_name='Quick';
UPDATE dictations SET recipe_name='Korrektur' WHERE recipe_name='Deep';
UPDATE dictation_runs SET recipe_name='Direkt' WHERE recipe_name='Quick';
UPDATE dictation_runs SET recipe_name='Korrektur' WHERE recipe_name='Deep';
)SQL";

// Has no WHERE on purpose of scope: every row gets the one slot, and the values set by step 23 are
// gone. The recipe names it set remain.
constexpr std::string_view kStep24 = R"SQL(
UPDATE dictations SET slot='transcription';
UPDATE dictation_runs SET slot='transcription';
)SQL";

constexpr std::string_view kStep25 = "ALTER TABLE dict_candidates ADD COLUMN target_origin TEXT;";

// Progress rows from before this step have NULL as `rules_version`, which sets them apart from
// rows that name one.
constexpr std::string_view kStep26 = R"SQL(
ALTER TABLE dict_overview_progress ADD COLUMN rules_version TEXT;
ALTER TABLE dict_overview_progress ADD COLUMN limit_reached INTEGER NOT NULL DEFAULT 0;
)SQL";

// Both stay NULL for older hits. `source_run_id` is no foreign key, so a hit keeps the id after
// its run is deleted.
constexpr std::string_view kStep27 = R"SQL(
ALTER TABLE dict_candidate_hits ADD COLUMN source_revision INTEGER;
ALTER TABLE dict_candidate_hits ADD COLUMN source_run_id TEXT;
)SQL";

// There is no foreign key to `dict_overview_runs`, so a diagnosis can be stored for a run that has
// no outcome row.
constexpr std::string_view kStep28 =
    "CREATE TABLE dict_overview_run_diagnostics (run_id TEXT PRIMARY KEY, at TEXT NOT NULL, status TEXT NOT NULL, "
    "diagnosis_json TEXT NOT NULL);";

constexpr std::string_view kStep29 = R"SQL(
ALTER TABLE dictations ADD COLUMN delivery_notice TEXT;
ALTER TABLE dictations ADD COLUMN delivery_revision INTEGER;
)SQL";

// Existing rows first take the default, which passes the CHECK, and the UPDATE then marks those
// made with the 'selection' recipe. NOT NULL matters beside the CHECK, because SQLite lets a NULL
// pass a CHECK. A further source value would need the table rebuilt.
constexpr std::string_view kStep30 = R"SQL(
ALTER TABLE dictations ADD COLUMN source TEXT NOT NULL DEFAULT 'dictation' CHECK(source IN ('dictation','written'));
UPDATE dictations SET source='written' WHERE recipe_id='selection';
)SQL";

// The batch steps by number; steps 2 and 21 have their own code.
std::string_view batch_of(int step) {
    // The index is the step number, so the empty entries at 0, 2 and 21 hold places: without the
    // one at 21, step 22 would run step 23's SQL. The lookup has no bounds check; callers pass 1
    // to 30. If the array grows without a new entry, the last one is empty and its step would only
    // raise the version.
    static const std::array<std::string_view, 31> steps = {
        "",      kStep1,  "",      kStep3,  kStep4,  kStep5,  kStep6,  kStep7,  kStep8,  kStep9,  kStep10,
        kStep11, kStep12, kStep13, kStep14, kStep15, kStep16, kStep17, kStep18, kStep19, kStep20, "",
        kStep22, kStep23, kStep24, kStep25, kStep26, kStep27, kStep28, kStep29, kStep30};
    return steps[static_cast<std::size_t>(step)];
}

Status run_batch_step(Connection& conn, int step) {
    // IMMEDIATE takes the write lock at the start, so a competing writer is met before any
    // statement of the step has run; a plain BEGIN takes it at the first write.
    std::string sql = step >= 24 ? "BEGIN IMMEDIATE;" : "BEGIN;";
    sql += batch_of(step);
    sql += fmt::format("\nPRAGMA user_version={}; COMMIT;", step);
    return conn.exec(sql);
}

// ADD COLUMN has no IF NOT EXISTS and fails on a column that is already there, so the column list
// is read first. If `title_attempted` exists, only the version changes.
Status run_step2(Connection& conn) {
    ORVI_TRY(auto info, conn.prepare("PRAGMA table_info(sessions)"));
    bool present = false;
    while (true) {
        ORVI_TRY(bool row, info.step());
        if (!row) break;
        // Column 1 of `table_info` is the column's name; column 0 is its position.
        ORVI_TRY(auto name, info.text(1));
        if (name == "title_attempted") present = true;
    }
    ORVI_CHECK(conn.exec("BEGIN;"));
    if (!present) ORVI_CHECK(conn.exec("ALTER TABLE sessions ADD COLUMN title_attempted INTEGER NOT NULL DEFAULT 0"));
    return conn.exec("PRAGMA user_version=2; COMMIT;");
}

// Clears out the 'disagreement' signal, then turns the revision counters into one attempt row per
// observed pair. All of it shares one transaction, so an error at any point leaves the file at
// version 20.
Status run_step21(Connection& conn) {
    ORVI_TRY(auto tx, Transaction::begin(conn, Transaction::Mode::Deferred));
    ORVI_CHECK(conn.exec(kStep21Batch));
    std::set<std::string> keys;
    {
        // The keys are collected before the hits are deleted; afterwards nothing would tell which
        // candidates had lost one. The block ends the statement before the delete.
        ORVI_TRY(auto stmt, conn.prepare("SELECT DISTINCT term_key FROM dict_candidate_hits WHERE signal='disagreement'"));
        while (true) {
            ORVI_TRY(bool row, stmt.step());
            if (!row) break;
            ORVI_TRY(auto key, stmt.text(0));
            keys.insert(std::move(key));
        }
    }
    ORVI_CHECK(conn.exec("DELETE FROM dict_candidate_hits WHERE signal='disagreement'"));
    {
        // Only a proposed candidate with no hits left goes back to watching. One that had a
        // 'disagreement' hit and one other hit stays proposed.
        ORVI_TRY(auto back, conn.prepare("UPDATE dict_candidates SET state='watching',proposed_at=NULL,reviewed_at=NULL "
                                         "WHERE term_key=?1 AND state='proposed' AND NOT EXISTS(SELECT 1 FROM "
                                         "dict_candidate_hits WHERE term_key=?1)"));
        for (const auto& key : keys) {
            // SQLite refuses to bind to a statement that has run and not been reset.
            back.reset();
            back.bind(1, key);
            ORVI_CHECK(back.run());
        }
    }
    // Gets every collected key, including candidates that stayed proposed, since they lost a hit
    // too. It must come after the delete to see the hits that remain.
    ORVI_CHECK(dictionary::recompute_dict_candidate(conn, keys, now_rfc3339()));
    {
        // SQLite returns the two comparisons as 0 or 1. With revision 3, attempted 3 and reviewed
        // 2 they read 1 and 0.
        ORVI_TRY(auto items, conn.prepare("SELECT dictation_id,observations_json,attempted_revision>=revision,"
                                          "reviewed_revision>=revision FROM dict_learning_work"));
        // Two observations of one dictation can share a pair key. The first one in the list is
        // kept and the later ones are ignored instead of breaking the primary key.
        ORVI_TRY(auto insert, conn.prepare("INSERT OR IGNORE INTO dict_review_attempts(dictation_id,pair_key,attempts,"
                                           "reviewed_source) VALUES(?1,?2,?3,?4)"));
        while (true) {
            ORVI_TRY(bool row, items.step());
            if (!row) break;
            ORVI_TRY(auto id, items.text(0));
            ORVI_TRY(auto text, items.text(1));
            ORVI_TRY(auto attempted, items.int64(2));
            ORVI_TRY(auto reviewed, items.int64(3));
            // The batch has already removed the model's observations from this text. A list that
            // cannot be parsed fails the whole step.
            ORVI_TRY(auto observations, dictionary::parse_observations_json(text));
            for (const auto& o : observations) {
                insert.reset();
                insert.bind(1, id).bind(2, dictionary::observation_pair_key(o));
                // The old counters do not tell how many tries there were, so the row gets 1 for a
                // pair attempted or reviewed at the current revision and 0 otherwise.
                insert.bind(3, static_cast<std::int64_t>(attempted != 0 || reviewed != 0 ? 1 : 0));
                if (reviewed != 0) {
                    insert.bind(4, o.source);
                } else {
                    // SQLite keeps bindings across a reset, so NULL is bound explicitly; otherwise
                    // the source of an earlier observation could be stored here.
                    insert.bind(4, nullptr);
                }
                ORVI_CHECK(insert.run());
            }
        }
    }
    // Written inside the transaction, so the new version and the rewritten rows are committed
    // together or not at all.
    ORVI_CHECK(conn.exec("PRAGMA user_version=21"));
    return tx.commit();
}

// Runs one step and cleans up after a failure. The rollback depends on `in_transaction` because a
// step can fail before its BEGIN or with its transaction already closed, and ROLLBACK is an error
// then. The caller gets the step's own error, not that of the rollback.
Status run_step(Connection& conn, int step) {
    Status status;
    if (step == 2) {
        status = run_step2(conn);
    } else if (step == 21) {
        status = run_step21(conn);
    } else {
        status = run_batch_step(conn, step);
    }
    // A failed batch leaves its transaction open; the file stays at the previous version.
    if (!status && conn.in_transaction())
        ignore_result(conn.exec("ROLLBACK"), "the failure that led here is the one reported");
    return status;
}

}  // namespace

// Only moves forward: a file already at or past the target is left as it is, and a version above
// `kSchemaVersion` or below zero is refused before anything is written. From version 20 with
// target 22 it runs steps 21 and 22; a target above `kSchemaVersion` stops there. The first
// failing step ends the loop, with the earlier ones already committed.
Status migrate_history_schema_to(Connection& conn, int target_version) {
    ORVI_TRY(auto version, conn.query_int64("PRAGMA user_version"));
    if (version > kSchemaVersion) return fail(fmt::format("Unsupported database version {}.", version));
    if (version < 0) return fail(fmt::format("Unsupported database migration version {}.", version));
    for (int step = static_cast<int>(version) + 1; step <= target_version && step <= kSchemaVersion; ++step) {
        ORVI_CHECK(run_step(conn, step));
    }
    return {};
}

Status migrate_history_schema(Connection& conn) { return migrate_history_schema_to(conn, kSchemaVersion); }

}  // namespace orvi::database

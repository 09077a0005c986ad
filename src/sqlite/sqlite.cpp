// SQLite connection and statement wrapper (see sqlite.hpp).
#include "sqlite/detail/sqlite.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include "base/ignore_result.hpp"

namespace orvi::sqlite {

namespace {

// The storage-class names used in type_error; SQLITE_NULL is the case that falls to the default.
const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

}  // namespace

// The statement held so far is finalised before the new handle is taken over, since overwriting
// stmt_ would leak it. The source is left with null handles, so its destructor finalises nothing;
// assigning to itself changes nothing.
Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (stmt_) sqlite3_finalize(stmt_);
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
        bind_error_ = std::move(other.bind_error_);
    }
    return *this;
}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

namespace {
// Keeps only the first failure of a chain such as bind(1, a).bind(2, b). The message is copied at
// once because sqlite3_errmsg describes the latest call on the connection and the next bind would
// replace it.
void note_bind(int rc, sqlite3* db, std::optional<std::string>& error) {
    if (rc != SQLITE_OK && !error) error = sqlite3_errmsg(db);
}
}  // namespace

Statement& Statement::bind(int index, std::int64_t value) {
    note_bind(sqlite3_bind_int64(stmt_, index, value), db_, bind_error_);
    return *this;
}
Statement& Statement::bind(int index, double value) {
    note_bind(sqlite3_bind_double(stmt_, index, value), db_, bind_error_);
    return *this;
}
Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
    // before step(). The length is passed explicitly, so the view needs no terminating NUL.
    note_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8), db_,
              bind_error_);
    return *this;
}
Statement& Statement::bind(int index, std::nullptr_t) {
    note_bind(sqlite3_bind_null(stmt_, index), db_, bind_error_);
    return *this;
}

Result<bool> Statement::step() {
    // A recorded bind failure stops the statement from running with a parameter left unset. It
    // stays until reset(), so repeated calls give the same error.
    if (bind_error_) return fail(*bind_error_);
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(std::string(sqlite3_errmsg(db_)));
}

Status Statement::run() {
    while (true) {
        ORVI_TRY(bool row, step());
        if (!row) return {};
    }
}

// Clears the bindings too, so a reused statement must bind all its parameters again; one left out
// is NULL rather than the value of the previous run.
void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    bind_error_.reset();
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
bool Statement::is_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

std::string Statement::type_error(int i) const {
    const char* name = sqlite3_column_name(stmt_, i);
    return fmt::format("Invalid column type {} at index: {}, name: {}", type_name(sqlite3_column_type(stmt_, i)), i,
                       name ? name : "");
}

// No conversion takes place: a text column holding "12" is an error here, and so is NULL. Use
// optional_int64 where NULL is expected.
Result<std::int64_t> Statement::int64(int i) const {
    if (sqlite3_column_type(stmt_, i) != SQLITE_INTEGER) return fail(type_error(i));
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i));
}

Result<double> Statement::real(int i) const {
    int type = sqlite3_column_type(stmt_, i);
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return fail(type_error(i));
    return sqlite3_column_double(stmt_, i);
}

Result<std::string> Statement::text(int i) const {
    if (sqlite3_column_type(stmt_, i) != SQLITE_TEXT) return fail(type_error(i));
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    // The byte count is asked for after sqlite3_column_text, so it is the length of the UTF-8 form
    // just fetched. Building from pointer and length keeps NUL bytes inside the text.
    return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
}

// Only NULL becomes an empty optional; a number or blob still fails through text().
Result<std::optional<std::string>> Statement::optional_text(int i) const {
    if (is_null(i)) return std::optional<std::string>();
    ORVI_TRY(auto t, text(i));
    return std::optional<std::string>(std::move(t));
}

Result<std::optional<std::int64_t>> Statement::optional_int64(int i) const {
    if (is_null(i)) return std::optional<std::int64_t>();
    ORVI_TRY(auto v, int64(i));
    return std::optional<std::int64_t>(v);
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // sqlite3_close_v2 accepts a connection that still has unfinalised statements and frees it
        // when the last of them is finalised, so a Statement may be destroyed after its
        // Connection.
        if (db_) sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Connection::~Connection() {
    if (db_) sqlite3_close_v2(db_);
}

Result<Connection> Connection::open(const std::filesystem::path& path, int busy_timeout_ms) {
    const std::string name = path.string();
    // SQLite gets the name as a C string, which would end at the first NUL and open a file other
    // than the one asked for.
    if (name.find('\0') != std::string::npos) return fail("path contains a NUL byte");
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which carries the message and has to be
        // closed. The text is copied before the close; without a handle the result code alone
        // gives the text.
        std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        if (db) sqlite3_close_v2(db);
        return fail(std::move(message));
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, busy_timeout_ms);
    return Connection(db);
}

namespace {

// The hook's return value goes back to the statement that committed, so anything but SQLITE_OK
// would make it report an error although the commit stands.
int tell_wal_observer(void* observer, sqlite3*, const char*, int log_pages) {
    static_cast<WalObserver*>(observer)->wal_committed(log_pages);
    return SQLITE_OK;
}

}  // namespace

void Connection::observe_wal(WalObserver* observer) {
    if (observer) {
        // A connection has a single log hook, and the automatic checkpoint is built on it. Setting
        // this one therefore ends automatic checkpoints: the log keeps growing unless something,
        // such as checkpoint_passive, is called to copy it back. The raw observer pointer is kept
        // by SQLite, not owned.
        sqlite3_wal_hook(db_, tell_wal_observer, observer);
    } else {
        sqlite3_wal_autocheckpoint(db_, 1000);  // SQLite's default threshold
    }
}

Status Connection::checkpoint_passive() {
    const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    // Busy counts as success: the pages that could not be copied stay in the log for a later
    // checkpoint.
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) return fail(sqlite3_errmsg(db_));
    return {};
}

// Statements run in order up to the first failure. Those before it keep their effect unless the
// caller has a transaction open and rolls it back.
Status Connection::exec(std::string_view sql) {
    // sqlite3_exec needs a terminated string, which a view does not promise.
    std::string text(sql);
    char* message = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        // The message belongs to SQLite's allocator: it is copied first, then released with
        // sqlite3_free, which accepts null.
        std::string out = message ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        return fail(std::move(out));
    }
    return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) return fail(std::string(sqlite3_errmsg(db_)));
    // SQL made only of white space or comments compiles without error but yields no statement.
    if (stmt == nullptr) return fail("empty statement");
    return Statement(db_, stmt);
}

Result<std::int64_t> Connection::query_int64(std::string_view sql) {
    ORVI_TRY(auto stmt, prepare(sql));
    ORVI_TRY(bool row, stmt.step());
    if (!row) return fail("Query returned no rows");
    // The value is read while stmt is alive; its destructor then finalises the statement. A first
    // column that is NULL or not an integer gives the type error.
    return stmt.int64(0);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
// SQLite leaves autocommit mode at BEGIN and returns to it at COMMIT or ROLLBACK, including a
// rollback it makes by itself after some errors.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
std::string Connection::last_error() const { return sqlite3_errmsg(db_); }

Result<Transaction> Transaction::begin(Connection& conn, Mode mode) {
    // BEGIN fails inside an open transaction, so a nested begin returns an error and no
    // Transaction object that could roll back the outer one.
    ORVI_CHECK(conn.exec(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
    return Transaction(conn);
}

Transaction::~Transaction() {
    // The check skips moved-from and committed objects, whose conn_ is null, and transactions
    // SQLite has already rolled back, where ROLLBACK would itself fail.
    if (conn_ && conn_->in_transaction())
        ignore_result(conn_->exec("ROLLBACK"), "the failure that led here is the one reported");
}

Status Transaction::commit() {
    // Giving up conn_ first leaves the destructor nothing to do, whatever the outcome below.
    Connection* conn = std::exchange(conn_, nullptr);
    auto status = conn->exec("COMMIT");
    // A COMMIT refused as busy leaves the transaction open. Rolling back here frees the connection
    // for the next begin, while status still holds the COMMIT error.
    if (!status && conn->in_transaction())
        ignore_result(conn->exec("ROLLBACK"), "the failure that led here is the one reported");
    return status;
}

}  // namespace orvi::sqlite

// A thin layer over the SQLite C interface: one connection, prepared statements and typed
// column reads. Errors are SQLite's own message texts; a column that does not convert gives
// "Invalid column type {type} at index: {i}, name: {name}" (or an out-of-range text).
// A `Connection` is used by one thread at a time (the history lock serialises it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace orvi::sqlite {

class Statement {
public:
    Statement() = default;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    Statement(Statement&& other) noexcept
        : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}
    Statement& operator=(Statement&& other) noexcept;
    ~Statement();

    // Parameters are numbered from 1, as in the SQL text (?1, ?2, ...).
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, std::nullptr_t);
    template <class T>
    Statement& bind(int index, const std::optional<T>& value) {
        if (value) return bind(index, *value);
        return bind(index, nullptr);
    }

    // Steps once: true when a row is ready, false when done. A failed bind shows up here.
    Result<bool> step();
    // Steps to the end (for statements that return no rows or whose rows are discarded).
    Status run();
    void reset();

    int column_count() const;
    bool is_null(int i) const;
    // Typed reads with SQLite-to-value conversion checks.
    Result<std::int64_t> int64(int i) const;
    Result<double> real(int i) const;  // integers are accepted and converted
    Result<std::string> text(int i) const;
    Result<std::optional<std::string>> optional_text(int i) const;
    Result<std::optional<std::int64_t>> optional_int64(int i) const;

private:
    std::string type_error(int i) const;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    std::optional<std::string> bind_error_;
};

// Told after each commit of a connection in write-ahead-log mode how many pages the log holds.
class WalObserver {
public:
    virtual void wal_committed(int log_pages) = 0;

protected:
    ~WalObserver() = default;
};

class Connection {
public:
    Connection() = default;
    Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Connection& operator=(Connection&& other) noexcept;
    ~Connection();

    // Read-write, created when missing, URI names allowed, no SQLite-internal mutex, extended
    // result codes, busy timeout in milliseconds.
    static Result<Connection> open(const std::filesystem::path& path, int busy_timeout_ms = 5000);

    // Runs a batch of statements.
    Status exec(std::string_view sql);
    Result<Statement> prepare(std::string_view sql);
    // One integer from the first column of the first row (error when no row).
    Result<std::int64_t> query_int64(std::string_view sql);
    std::int64_t changes() const;
    // Hands the log's checkpoints to `observer` (nothing: back to SQLite's automatic one); the
    // observer must outlive the connection or be replaced before it goes.
    void observe_wal(WalObserver* observer);
    // Copies what it can of the log into the file without waiting for readers or writers.
    Status checkpoint_passive();
    bool in_transaction() const;
    std::string last_error() const;
    sqlite3* raw() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

// Rolls back on scope exit unless committed. Nested use is not supported.
class Transaction {
public:
    enum class Mode { Deferred, Immediate };
    // Writers take the write lock at the start (IMMEDIATE), so another process holding the file
    // makes them wait up to the busy timeout instead of failing on a stale read snapshot.
    static Result<Transaction> begin(Connection& conn, Mode mode = Mode::Immediate);
    Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();
    Status commit();
    Connection& connection() { return *conn_; }

private:
    explicit Transaction(Connection& conn) : conn_(&conn) {}
    Connection* conn_;
};

}  // namespace orvi::sqlite

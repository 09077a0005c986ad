// The diagnostics log: one structured NDJSON file, diagnostics.ndjson in the program's local
// application folder, written by the "diagnostics-writer" thread from an in-process queue.
//
// State (`DiagnosticsLog`, shared by the process-wide slot, the managed state and the panic hook):
//   enabled (initially on), maximum level (initially debug), trace (initially on) - single
//   atomic bytes read without a lock; endpoint - optional text under its own lock;
//   file lock - guards every access to the file; size counter - the log's belief of the file
//   length; writer sender - absent when the writer thread could not be started (records are
//   then appended directly).
// Invariants:
//   - lock order: the sender lock before the file lock; no path takes the sender lock while
//     holding the file lock, and flush releases the sender lock before it waits;
//   - the file is opened and closed per write, so no handle stays open between batches;
//   - the process-wide slot is set at most once and never replaced;
//   - logging never fails towards its caller: errors lose the record or batch concerned.
// Retention: lines of the last seven days, at most 20 MiB; above 20 MiB the file is cut to
// 16 MiB; the newest line always survives; lines without a readable time stamp are kept.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/lock.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "diagnostics/detail/log_queue.hpp"
#include "diagnostics/detail/log_record.hpp"
#include "diagnostics/detail/panic.hpp"

namespace orvi::platform {
class Environment;
class KnownFolders;
class RandomSource;
}  // namespace orvi::platform

namespace orvi {
class ManagedState;
}

namespace orvi::diagnostics {

inline constexpr const char* kLogFileName = "diagnostics.ndjson";
inline constexpr const char* kNotInitializedText = "Diagnose-Log ist nicht initialisiert.";
inline constexpr const char* kUnknownLevelPrefix = "Unbekannte Log-Stufe: ";
inline constexpr const char* kExportFilePrefix = "orvi-typing-diagnostik-";
inline constexpr const char* kBufferSeparator = "\n---\n";
// The platform written into every record and the "app started" record's `os`.
inline constexpr const char* kPlatformName = "linux";

inline constexpr std::uint64_t kSizeLimitBytes = 20ull * 1024 * 1024;
inline constexpr std::uint64_t kPruneTargetBytes = 16ull * 1024 * 1024;
inline constexpr std::int64_t kRetentionSeconds = 604800;
inline constexpr std::chrono::seconds kPruneInterval{3600};
inline constexpr std::chrono::milliseconds kDefaultWriterIdleWait{60000};
inline constexpr std::chrono::milliseconds kDefaultFlushLimit{2000};

// The architecture this program was built for ("x86_64", "aarch64", ...).
std::string_view build_architecture();

// The log file with its lock and size counter, shared between the logger and its writer.
struct LogFile {
    explicit LogFile(std::filesystem::path file_path) : path(std::move(file_path)) {}
    const std::filesystem::path path;
    PoisonableLock lock;
    std::atomic<std::uint64_t> size_bytes{0};
};

// The file's non-empty lines in order, split at "\n", invalid UTF-8 replaced; a final piece
// without "\n" counts. A path whose metadata cannot be read gives no lines; a read error is the
// file system's text.
Result<std::vector<std::string>> read_log_lines(const std::filesystem::path& path);

// Whether a prune keeps `line`: its `timestamp` is not earlier than the cut-off, or the line
// is not JSON, has no text `timestamp` or one that does not parse as RFC 3339.
bool keep_log_line(std::string_view line, std::int64_t cutoff_unix_seconds);

// Drops lines older than seven days (before `now`) and then the oldest lines until the kept
// ones fit in `limit_bytes`, never the newest. Rewrites the file only when something was
// dropped (then the counter is the new length); otherwise the counter becomes the file's real
// length. Call with the file lock held.
void prune_log_file(const std::filesystem::path& path, std::atomic<std::uint64_t>& size_bytes,
                    std::uint64_t limit_bytes, WallTime now);

// The writer thread's body: prunes at start, then writes batches, answers flushes and prunes
// hourly (by `monotonic`) and when the file grows past the limit. Ends when the queue closes.
void diagnostics_writer_loop(LogReceiver receiver, std::shared_ptr<LogFile> file, const WallClock& wall,
                             const MonotonicClock& monotonic, std::chrono::milliseconds idle_wait);

enum class WriterStart { Thread, None };

// What the logger is built from. The referenced services must outlive the logger.
struct DiagnosticsConfig {
    const platform::KnownFolders& folders;
    platform::RandomSource& random;
    const WallClock& wall_clock;
    const MonotonicClock& monotonic_clock;
    const platform::Environment& environment;
    std::string version;
    std::string build_date;
    // The value part of the distribution-channel build marker ("direct").
    std::string distribution_channel;
    // The typing settings' `diagnostics.enabled`; only a boolean changes anything.
    std::optional<Json> enabled_setting;
    // `None` builds the logger as if the writer thread could not be started.
    WriterStart writer = WriterStart::Thread;
    std::chrono::milliseconds writer_idle_wait = kDefaultWriterIdleWait;
    std::chrono::milliseconds flush_limit = kDefaultFlushLimit;
};

class DiagnosticsLog {
public:
    // Builds a logger (folder, session id, counter, writer thread, settings switch) without
    // publishing it anywhere. Error: why the log folder is unusable.
    static Result<std::shared_ptr<DiagnosticsLog>> create(const DiagnosticsConfig& config);

    DiagnosticsLog(const DiagnosticsLog&) = delete;
    DiagnosticsLog& operator=(const DiagnosticsLog&) = delete;
    // Closes the queue and waits for the writer to write what it holds.
    ~DiagnosticsLog();

    const std::filesystem::path& log_path() const { return file_->path; }
    const std::string& session_id() const { return session_id_; }
    const std::string& app_version() const { return app_version_; }
    const std::string& platform() const { return platform_; }

    bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
    LogLevel max_level() const { return static_cast<LogLevel>(max_level_.load(std::memory_order_relaxed)); }
    bool trace() const { return trace_.load(std::memory_order_relaxed); }
    // Nothing also when the endpoint's lock is poisoned.
    std::optional<std::string> endpoint() const;

    PoisonableLock& file_lock() { return file_->lock; }
    std::uint64_t size_bytes() const { return file_->size_bytes.load(); }
    bool has_writer() const;

private:
    struct Private {};

public:
    DiagnosticsLog(Private, const DiagnosticsConfig& config, std::filesystem::path log_path, std::string session_id);

private:
    friend void submit_log_record(DiagnosticsLog&, LogCategory, LogLevel, std::string, std::string, LogFields);
    friend void flush_diagnostics_log(DiagnosticsLog&);
    friend void log_panic(DiagnosticsLog&, const PanicInfo&);
    friend void set_diagnostics_enabled(DiagnosticsLog&, bool);
    friend Status set_diagnostics_log_level(DiagnosticsLog&, std::string_view);
    friend void set_diagnostics_trace(DiagnosticsLog&, bool);
    friend Status set_diagnostics_endpoint(DiagnosticsLog&, std::string_view);
    friend Result<std::string> diagnostics_get_buffer(DiagnosticsLog&);
    friend Result<std::string> diagnostics_export(DiagnosticsLog&);

    LogRecord make_record(LogCategory category, LogLevel level, std::string module, std::string message,
                          LogFields fields) const;
    Result<std::vector<std::string>> flush_and_read_lines();

    const platform::KnownFolders& folders_;
    const WallClock& wall_;
    std::string session_id_;
    std::string app_version_;
    std::string platform_;
    std::chrono::milliseconds flush_limit_;
    std::shared_ptr<LogFile> file_;

    std::atomic<bool> enabled_{true};
    std::atomic<std::uint8_t> max_level_{static_cast<std::uint8_t>(LogLevel::Debug)};
    std::atomic<bool> trace_{true};
    mutable Poisonable<std::optional<std::string>> endpoint_;

    mutable Poisonable<std::optional<LogSender>> sender_;
    std::thread writer_;
};

// The logger in the process-wide slot, or nothing before installation.
std::shared_ptr<DiagnosticsLog> installed_diagnostics_log();

// Creates the logger, publishes it in the process-wide slot and in `state`, chains the panic
// hook, makes std::terminate a panic, and writes "app started". A second call answers the
// logger already installed. Nothing when the log folder is unusable (the process then logs
// nothing).
std::shared_ptr<DiagnosticsLog> install_diagnostics_log(const DiagnosticsConfig& config, ManagedState& state);

// Writes the "app started" record (category startup, module "diagnostics").
void log_app_started(DiagnosticsLog& log, const DiagnosticsConfig& config);

// Installs a panic hook that writes the panic record to `log` and then calls the hook it
// replaced.
void install_log_panic_hook(std::shared_ptr<DiagnosticsLog> log);

// Writes the panic record straight to the file, whether or not the log is on and whatever the
// maximum level. Errors are discarded.
void log_panic(DiagnosticsLog& log, const PanicInfo& info);

// The one logging call: stamps, filters and queues a record for the installed logger.
void log_event(LogCategory category, LogLevel level, std::string module, std::string message, LogFields fields);

// The record writer behind `log_event`.
void submit_log_record(DiagnosticsLog& log, LogCategory category, LogLevel level, std::string module,
                       std::string message, LogFields fields);

// Returns once every record queued before the call is written, or after the flush limit
// (2 s); at once when no writer runs.
void flush_diagnostics_log(DiagnosticsLog& log);
void flush_diagnostics_log();

// Settings operations. None is written to disk.
void set_diagnostics_enabled(DiagnosticsLog& log, bool enabled);
// "Unbekannte Log-Stufe: " and the text as given when its ASCII-lower-cased form is no level.
Status set_diagnostics_log_level(DiagnosticsLog& log, std::string_view level_text);
void set_diagnostics_trace(DiagnosticsLog& log, bool trace);
// Trimmed of Unicode white space; empty clears. Fails only on a poisoned endpoint lock.
Status set_diagnostics_endpoint(DiagnosticsLog& log, std::string_view endpoint);

// The log as readable text: JSON lines pretty-printed with sorted keys, other lines as they
// are, joined by "\n---\n".
Result<std::string> diagnostics_get_buffer(DiagnosticsLog& log);
std::string format_log_buffer(const std::vector<std::string>& lines);

// Writes the raw lines to "orvi-typing-diagnostik-YYYYMMDD-HHMMSS.ndjson" (UTC) in Downloads
// and answers the file's full path.
Result<std::string> diagnostics_export(DiagnosticsLog& log);
std::string export_file_name(WallTime now);

// A front-end record: level by exact `source` ("error", "warn", "info", else debug).
void diagnostics_log_frontend(DiagnosticsLog& log, std::string_view source, std::string_view message);
LogLevel frontend_level(std::string_view source);

}  // namespace orvi::diagnostics

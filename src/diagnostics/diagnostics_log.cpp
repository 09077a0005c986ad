// The logger: creation and installation, submission, flush, the panic record, the settings
// operations and the views of the file (buffer, export).
// Invariant of the process slot: `g_slot` goes from null to one logger once and stays; the
// owning pointer beside it is never destroyed, so `log_event` may run during process exit.
#include "diagnostics/detail/diagnostics_log.hpp"

#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/files.hpp"
#include "base/ignore_result.hpp"
#include "base/unicode.hpp"
#include "platform/platform.hpp"
#include "base/managed_state.hpp"

namespace orvi::diagnostics {

namespace fs = std::filesystem;

namespace {

// Gives `log_event` the logger without a lock or a reference count; `slot_owner` keeps the object
// alive.
std::atomic<DiagnosticsLog*> g_slot{nullptr};

// Read or write the returned pointer only while holding `install_mutex`.
std::shared_ptr<DiagnosticsLog>& slot_owner() {
    static auto* owner = new std::shared_ptr<DiagnosticsLog>();
    return *owner;
}

std::mutex& install_mutex() {
    static auto* m = new std::mutex();
    return *m;
}

// Linux keeps 15 bytes of a thread name.
constexpr const char* kWriterThreadName = "diagnostics-writer";


// Appends one line under an already held file lock; adds its length to the counter.
void append_line(LogFile& file, std::string line) {
    // The line end is added before counting, so a 120-byte record adds 121 to the counter. A
    // failed append leaves the counter as it was.
    line += '\n';
    files::LineAppender appender(file.path);
    if (appender.append(line).ok()) file.size_bytes.fetch_add(line.size());
}

// The file lock for the panic record. A panic may come from a thread that holds the lock
// already (the writer mid-batch), so the wait is bounded instead of blocking for good.
std::optional<PoisonableLock::Guard> take_lock_for_panic(PoisonableLock& lock) {
    using namespace std::chrono;
    const auto give_up = steady_clock::now() + seconds(1);
    for (;;) {
        // An empty error text means the lock is merely busy, so it is tried again every 5 ms for
        // about one second. A non-empty text means poisoned, where waiting cannot help.
        auto guard = lock.try_lock();
        if (guard.ok()) return std::move(guard).value();
        if (!guard.error().empty()) return std::nullopt;  // poisoned
        if (steady_clock::now() >= give_up) return std::nullopt;
        std::this_thread::sleep_for(milliseconds(5));
    }
}

}  // namespace

// Starts without a sender, the state in which records are appended directly, until `create` stores
// one.
DiagnosticsLog::DiagnosticsLog(Private, const DiagnosticsConfig& config, fs::path log_path, std::string session_id)
    : folders_(config.folders),
      wall_(config.wall_clock),
      session_id_(std::move(session_id)),
      app_version_(config.version),
      platform_(kPlatformName),
      flush_limit_(config.flush_limit),
      file_(std::make_shared<LogFile>(std::move(log_path))),
      endpoint_(std::nullopt),
      sender_(std::nullopt) {}

// Fails only on the folder or the session id. A writer thread that cannot be started still yields
// a working logger.
Result<std::shared_ptr<DiagnosticsLog>> DiagnosticsLog::create(const DiagnosticsConfig& config) {
    ORVI_TRY(fs::path folder, platform::app_folder(config.folders, platform::KnownFolder::LocalAppData));
    ORVI_CHECK(files::create_folders(folder));
    ORVI_TRY(std::string session_id, platform::random_hex(config.random, 16));

    auto log = std::make_shared<DiagnosticsLog>(Private{}, config, folder / kLogFileName, std::move(session_id));
    std::error_code ec;
    std::uintmax_t length = fs::file_size(log->file_->path, ec);
    // A length that cannot be read, as on a first run without a file, counts as 0.
    log->file_->size_bytes.store(ec ? 0 : length);

    if (config.writer == WriterStart::Thread) {
        auto ends = LogQueue::open();
        try {
            // The thread takes over the receiver and shares ownership of the file, but it only
            // refers to the clocks, which must outlive it.
            log->writer_ = std::thread(
                [receiver = std::move(ends.receiver), file = log->file_, &wall = config.wall_clock,
                 &mono = config.monotonic_clock, idle = config.writer_idle_wait]() mutable {
                    platform::set_current_thread_name(kWriterThreadName);
                    diagnostics_writer_loop(std::move(receiver), std::move(file), wall, mono, idle);
                });
            auto guard = log->sender_.lock();
            // The sender is stored only once the thread is running, so a stored sender means that
            // somebody receives. If the thread fails to start, the slot stays empty.
            if (guard.ok()) **guard = std::move(ends.sender);
        } catch (const std::system_error&) {
            // No writer: every submission appends directly.
        }
    }

    // Applied last, because switching off flushes through the writer and deletes the file. A
    // stored false therefore also removes the log of earlier runs, while a missing value or the
    // text "false" leaves the log on.
    if (config.enabled_setting && config.enabled_setting->is_boolean()) {
        set_diagnostics_enabled(*log, config.enabled_setting->get<bool>());
    }
    return log;
}

DiagnosticsLog::~DiagnosticsLog() {
    bool closed = false;
    // Dropping the sender closes the queue once no temporary copy from a flush remains. The writer
    // then drains what is left and ends, which lets the join return.
    if (auto guard = sender_.lock(); guard.ok()) {
        (**guard).reset();
        closed = true;
    }
    if (writer_.joinable()) {
        if (closed) {
            writer_.join();
        } else {
            // With a poisoned lock the sender cannot be dropped here, so the queue would stay open
            // and a join would never return.
            writer_.detach();
        }
    }
}

std::optional<std::string> DiagnosticsLog::endpoint() const {
    auto guard = endpoint_.lock();
    if (!guard.ok()) return std::nullopt;
    return **guard;
}

bool DiagnosticsLog::has_writer() const {
    auto guard = sender_.lock();
    return guard.ok() && (**guard).has_value();
}

LogRecord DiagnosticsLog::make_record(LogCategory category, LogLevel level, std::string module, std::string message,
                                      LogFields fields) const {
    LogRecord record;
    // The time is that of the submission, not of the later write by the writer thread.
    record.timestamp = time::rfc3339_millis_z(wall_.now());
    record.level = level;
    record.category = category;
    record.module = std::move(module);
    record.app_version = app_version_;
    record.platform = platform_;
    record.session_id = session_id_;
    record.message = std::move(message);
    record.fields = std::move(fields);
    return record;
}

// ---- process slot and installation ----

std::shared_ptr<DiagnosticsLog> installed_diagnostics_log() {
    // Before installation this answers without taking the mutex. Afterwards the mutex protects the
    // copy of the owning pointer.
    if (g_slot.load(std::memory_order_acquire) == nullptr) return nullptr;
    std::lock_guard<std::mutex> lk(install_mutex());
    return slot_owner();
}

// The mutex is held to the end and is not recursive, so nothing called from here may call
// `installed_diagnostics_log` or install again.
std::shared_ptr<DiagnosticsLog> install_diagnostics_log(const DiagnosticsConfig& config, ManagedState& state) {
    std::lock_guard<std::mutex> lk(install_mutex());
    if (g_slot.load(std::memory_order_acquire) != nullptr) return slot_owner();

    auto created = DiagnosticsLog::create(config);
    // Nothing has been published yet, so a later call can try again with another configuration.
    if (!created.ok()) return nullptr;
    std::shared_ptr<DiagnosticsLog> log = std::move(created).value();

    // The owner is filled before the slot is released to readers, so whoever sees the raw pointer
    // sees a fully built logger.
    slot_owner() = log;
    g_slot.store(log.get(), std::memory_order_release);
    state.manage<DiagnosticsLog>(log);

    install_log_panic_hook(log);
    install_panic_terminate_handler();
    log_app_started(*log, config);
    return log;
}

void log_app_started(DiagnosticsLog& log, const DiagnosticsConfig& config) {
    StartupFields fields;
    fields.app_version = config.version;
    fields.arch = std::string(build_architecture());
    fields.build_date = config.build_date;
    fields.language = config.environment.get("LANG");
    fields.os = kPlatformName;
    fields.platform_facts = Json{{"appIdentifier", platform::kAppIdentifier},
                                 {"diagnosticsUpload", false},
                                 {"distributionChannel", config.distribution_channel}};
    fields.session_type = config.environment.get("XDG_SESSION_TYPE");
    // Takes the ordinary route, so no start record is written when the settings have switched the
    // log off.
    submit_log_record(log, LogCategory::Startup, LogLevel::Info, "diagnostics", "app started", std::move(fields));
}

// ---- submission and flush ----

void log_event(LogCategory category, LogLevel level, std::string module, std::string message, LogFields fields) {
    DiagnosticsLog* log = g_slot.load(std::memory_order_acquire);
    if (log == nullptr) return;
    submit_log_record(*log, category, level, std::move(module), std::move(message), std::move(fields));
}

void submit_log_record(DiagnosticsLog& log, LogCategory category, LogLevel level, std::string module,
                       std::string message, LogFields fields) {
    try {
        // Higher numbers are less severe: with the maximum at Info (2), Warn (1) passes and Debug
        // (3) is dropped. Filtering comes first, so dropped records cost no time stamp.
        if (!log.enabled() || static_cast<std::uint8_t>(level) > static_cast<std::uint8_t>(log.max_level())) return;
        LogRecord record = log.make_record(category, level, std::move(module), std::move(message), std::move(fields));
        // Checked again because the log may have been switched off while the record was being
        // built.
        if (!log.enabled()) return;

        auto sender = log.sender_.lock();
        // A poisoned sender lock loses the record; it does not fall back to the direct append,
        // which is meant for a logger without a writer.
        if (!sender.ok()) return;
        if (std::optional<LogSender>& slot = **sender; slot.has_value()) {
            // The record counts as handled even if the send is refused, so it is never also
            // appended here.
            slot->send(std::make_unique<LogRecord>(std::move(record)));
            return;
        }
        // The sender lock is still held at this point, which is the order the header prescribes:
        // sender first, then file.
        auto file_guard = log.file_->lock.lock();
        if (!file_guard.ok()) return;
        auto line = serialize_log_record(record);
        if (!line.ok()) return;
        append_line(*log.file_, std::move(line).value());
    } catch (...) {
        // Logging never fails towards its caller.
    }
}

void flush_diagnostics_log(DiagnosticsLog& log) {
    std::optional<LogSender> second;
    {
        auto guard = log.sender_.lock();
        if (!guard.ok() || !(**guard).has_value()) return;
        // Works on a copy of the sender so that the lock is free during the wait and other threads
        // can go on logging. The copy also keeps the queue open until this function returns.
        second = **guard;
    }
    std::promise<void> reply;
    std::future<void> answer = reply.get_future();
    // The queue is first in, first out, so the request is reached only after the records sent
    // before it.
    if (!second->send(FlushRequest{std::move(reply)})) return;
    // The result is ignored, so callers cannot tell an answered flush from one that ran into the
    // limit. A request dropped unanswered ends the wait early, because its broken promise makes
    // the future ready.
    answer.wait_for(log.flush_limit_);
}

void flush_diagnostics_log() {
    DiagnosticsLog* log = g_slot.load(std::memory_order_acquire);
    if (log != nullptr) flush_diagnostics_log(*log);
}

// ---- panic record ----

void log_panic(DiagnosticsLog& log, const PanicInfo& info) {
    try {
        std::string backtrace = capture_backtrace_text();
        LogRecord record =
            log.make_record(LogCategory::Panic, LogLevel::Error, "panic", panic_message(info), PanicFields{backtrace});
        ignore_result(files::create_folders(log.file_->path.parent_path()),
                      "the write right below reports a missing folder");
        // The text is finished before the lock is taken, so the lock covers nothing but the
        // append.
        auto line = serialize_log_record(record);
        if (!line.ok()) return;
        auto guard = take_lock_for_panic(log.file_->lock);
        if (!guard) return;
        append_line(*log.file_, std::move(line).value());
    } catch (...) {
    }
}

void install_log_panic_hook(std::shared_ptr<DiagnosticsLog> log) {
    // Hook objects can be copied, so the previous hook sits in shared storage: filling it once
    // reaches every copy. The captured logger pointer keeps the logger alive as long as the hook
    // exists.
    auto previous = std::make_shared<PanicHook>();
    PanicHook hook = [log, previous](const PanicInfo& info) {
        log_panic(*log, info);
        if (*previous) (*previous)(info);
    };
    // The previous hook is only known once the new one is in place; no panic can use the
    // new hook before `previous` is filled, except one racing this very line.
    *previous = replace_panic_hook(std::move(hook));
}

// ---- settings operations ----

void set_diagnostics_enabled(DiagnosticsLog& log, bool enabled) {
    // The order matters when switching off. The switch goes first so that new records are turned
    // away, then the flush empties the queue, and only then is the file removed. Otherwise the
    // writer could create the file again from records still queued. Switching on needs nothing
    // more than the flag.
    log.enabled_.store(enabled);
    if (enabled) return;
    flush_diagnostics_log(log);
    auto guard = log.file_->lock.lock();
    if (!guard.ok()) return;
    std::error_code ec;
    fs::file_status status = fs::status(log.file_->path, ec);
    // A missing file skips the removal and still resets the counter. If the removal fails, the
    // counter keeps its value because the file is still there.
    if (!ec && fs::exists(status)) {
        if (!fs::remove(log.file_->path, ec) || ec) return;
    }
    log.file_->size_bytes.store(0);
}

Status set_diagnostics_log_level(DiagnosticsLog& log, std::string_view level_text) {
    // Only the lookup ignores ASCII case: "WARN" is accepted as Warn, while an unknown "Loud" is
    // reported with its own spelling and leaves the level unchanged.
    auto level = log_level_from_word(unicode::ascii_lower(level_text));
    if (!level) return fail(std::string(kUnknownLevelPrefix) + std::string(level_text));
    log.max_level_.store(static_cast<std::uint8_t>(*level));
    return {};
}

void set_diagnostics_trace(DiagnosticsLog& log, bool trace) { log.trace_.store(trace); }

Status set_diagnostics_endpoint(DiagnosticsLog& log, std::string_view endpoint) {
    // Text made up only of white space is empty after trimming and so clears the endpoint.
    std::string trimmed = unicode::trim_white_space(endpoint);
    ORVI_TRY(auto guard, log.endpoint_.lock());
    if (trimmed.empty()) {
        *guard = std::nullopt;
    } else {
        *guard = std::move(trimmed);
    }
    return {};
}

// ---- views of the file ----

Result<std::vector<std::string>> DiagnosticsLog::flush_and_read_lines() {
    // The flush must come before the file lock, since the writer needs that lock to write the
    // queued records. Holding it here would stall the flush until its limit.
    flush_diagnostics_log(*this);
    ORVI_TRY(auto guard, file_->lock.lock());
    return read_log_lines(file_->path);
}

std::string format_log_buffer(const std::vector<std::string>& lines) {
    std::string out;
    bool first = true;
    for (const auto& line : lines) {
        if (!first) out += kBufferSeparator;
        first = false;
        auto parsed = json::parse(line);
        // A line that is not JSON, such as one cut off in the middle of a write, is shown as it
        // stands and does not fail the whole view.
        if (!parsed.ok()) {
            out += line;
            continue;
        }
        try {
            // The text is built completely before it is added, so an exception leaves no
            // half-written entry ahead of the raw line.
            out += json::pretty(*parsed);
        } catch (...) {
            out += line;
        }
    }
    return out;
}

Result<std::string> diagnostics_get_buffer(DiagnosticsLog& log) {
    flush_diagnostics_log(log);
    // Held until the function returns, so no write or prune changes the file during the read.
    ORVI_TRY(auto guard, log.file_->lock.lock());
    ORVI_TRY(auto lines, read_log_lines(log.file_->path));
    return format_log_buffer(lines);
}

// The name is precise to the second, so two exports within the same second get the same name.
std::string export_file_name(WallTime now) {
    return std::string(kExportFilePrefix) + time::format_utc(now, "%Y%m%d-%H%M%S") + ".ndjson";
}

Result<std::string> diagnostics_export(DiagnosticsLog& log) {
    // Resolved first, so an unavailable Downloads folder ends the export before any flush or read.
    ORVI_TRY(fs::path downloads, log.folders_.resolve(platform::KnownFolder::Downloads));
    fs::path target = downloads / export_file_name(log.wall_.now());
    ORVI_TRY(auto lines, log.flush_and_read_lines());
    std::string text;
    // Line ends go between lines only: three lines give two, and an empty log gives an empty file.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    ORVI_CHECK(files::create_folders(target.parent_path()));
    ORVI_CHECK(files::write_file(target, text));
    // The answer is display text. If the path holds invalid UTF-8, it differs from the real path.
    return unicode::sanitize_utf8(target.string());
}

// ---- front-end records ----

LogLevel frontend_level(std::string_view source) {
    // Case matters here, unlike in `set_diagnostics_log_level`: "Error" is recorded as Debug.
    if (source == "error") return LogLevel::Error;
    if (source == "warn") return LogLevel::Warn;
    if (source == "info") return LogLevel::Info;
    return LogLevel::Debug;
}

void diagnostics_log_frontend(DiagnosticsLog& log, std::string_view source, std::string_view message) {
    // The source is also stored as a field, so an unknown source remains readable although its
    // level is just Debug.
    submit_log_record(log, LogCategory::Frontend, frontend_level(source), "frontend", std::string(message),
                      FrontendFields{std::string(source)});
}

}  // namespace orvi::diagnostics

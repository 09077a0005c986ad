// The diagnostics record: levels, categories, the thirteen field shapes and the one-line JSON
// form of a record. Field objects are written with their keys in ascending byte order (nested
// objects included); the record itself keeps its fixed key order:
//   timestamp, level, category, module, app_version, platform, session_id, message, fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace orvi::diagnostics {

// Lower is more severe; a record passes when its number is <= the maximum level.
enum class LogLevel : std::uint8_t { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

enum class LogCategory : std::uint8_t {
    Startup = 0,
    Capabilities = 1,
    Command = 2,
    PlatformCall = 3,
    Window = 4,
    Hotkey = 5,
    Network = 6,
    Database = 7,
    Update = 8,
    Panic = 9,
    Frontend = 10,
    Dictation = 11,
};

std::string_view log_level_word(LogLevel level);
std::string_view log_category_word(LogCategory category);
// Exact match of a level word ("error" ... "trace"); anything else is nothing.
std::optional<LogLevel> log_level_from_word(std::string_view word);

// "ok", or {"error": text}.
class OperationStatus {
public:
    static OperationStatus ok() { return OperationStatus(); }
    static OperationStatus failed(std::string error_text) { return OperationStatus(std::move(error_text)); }
    // "ok" for a success, the error text otherwise.
    static OperationStatus from(const Status& status) { return status.ok() ? ok() : failed(status.error()); }

    bool is_ok() const { return !error_.has_value(); }
    const std::optional<std::string>& error() const { return error_; }
    Json to_json() const;

    bool operator==(const OperationStatus&) const = default;

private:
    OperationStatus() = default;
    explicit OperationStatus(std::string error) : error_(std::move(error)) {}
    std::optional<std::string> error_;
};

struct ScreenInfo {
    std::int64_t height = 0;
    double scale_factor = 1.0;
    std::int64_t width = 0;
};

struct StartupFields {
    std::string app_version;
    std::string arch;
    std::string build_date;
    std::optional<std::string> language;
    std::string os;
    Json platform_facts = Json::object();
    std::vector<ScreenInfo> screens;
    std::optional<std::string> session_type;
};

struct CapabilitiesFields {
    Json capabilities;
    Json disabled_reasons = Json::object();
};

struct CommandFields {
    std::uint64_t duration_ms = 0;
    std::string name;
    OperationStatus status = OperationStatus::ok();
};

struct PlatformCallFields {
    std::uint64_t duration_ms = 0;
    std::string name;
    OperationStatus status = OperationStatus::ok();
};

struct WindowFields {
    std::string event;
    std::string label;
};

struct HotkeyFields {
    std::string action;
    std::string shortcut;
    OperationStatus status = OperationStatus::ok();
};

struct NetworkFields {
    std::uint64_t duration_ms = 0;
    std::string host;
    std::string method;
    std::string path;
    std::optional<std::uint16_t> status_code;
};

struct DatabaseFields {
    std::string operation;
    OperationStatus status = OperationStatus::ok();
};

struct UpdateFields {
    std::string operation;
    OperationStatus status = OperationStatus::ok();
    std::optional<std::string> version;
};

struct PanicFields {
    std::string backtrace;
};

struct FrontendFields {
    std::string source;
};

struct DictationPhase {
    std::uint64_t at_ms = 0;
    std::string name;
};

struct ServerStage {
    std::string kind;
    std::uint64_t ms = 0;
    std::string name;
};

struct DictationFields {
    std::uint64_t audio_bytes = 0;
    std::int64_t audio_duration_ms = 0;
    std::string audio_format;
    std::optional<std::uint64_t> insert_ms;
    std::optional<std::string> insert_result;
    std::vector<DictationPhase> phases;  // written only when not empty
    std::string recording_id;
    std::vector<ServerStage> server_stages;  // always written
    std::optional<std::int64_t> server_total_ms;
    std::string slot;
    OperationStatus status = OperationStatus::ok();
    std::uint64_t stop_to_request_ms = 0;
    std::optional<std::string> target_app;
    std::optional<std::uint64_t> total_latency_ms;
    std::optional<std::uint64_t> upload_ms;
};

struct InsertionFields {
    std::optional<bool> caret;
    std::optional<std::string> confirm_mode;
    std::optional<std::string> detail;
    std::optional<bool> field_prepared;
    std::optional<std::string> focus_class;
    std::optional<std::string> foreground_at_dispatch;
    std::optional<std::uint64_t> insert_ms;
    std::optional<std::string> method;
    std::optional<std::string> reason;
    std::string result;
    std::optional<std::string> target_app;
    std::optional<std::string> target_found;
    std::optional<bool> target_handle_match;
    std::optional<std::string> target_resolved;
    std::optional<std::string> window_class;
};

using LogFields =
    std::variant<StartupFields, CapabilitiesFields, CommandFields, PlatformCallFields, WindowFields, HotkeyFields,
                 NetworkFields, DatabaseFields, UpdateFields, PanicFields, FrontendFields, DictationFields, InsertionFields>;

// The fields as a free JSON object (keys in ascending byte order).
Json log_fields_json(const LogFields& fields);

struct LogRecord {
    std::string timestamp;  // YYYY-MM-DDTHH:MM:SS.mmmZ, UTC
    LogLevel level = LogLevel::Info;
    LogCategory category = LogCategory::Startup;
    std::string module;
    std::string app_version;
    std::string platform;
    std::string session_id;
    std::string message;
    LogFields fields;
};

// The compact one-line JSON text of a record, without the line end. Invalid UTF-8 in any text
// is written as U+FFFD; the error side is only reached if the JSON writer itself fails.
Result<std::string> serialize_log_record(const LogRecord& record);

}  // namespace orvi::diagnostics

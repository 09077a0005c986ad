// Writing diagnostics records: level and category words, field objects and the record line.
#include "diagnostics/detail/log_record.hpp"

#include <array>
#include <exception>
#include <type_traits>

namespace orvi::diagnostics {
namespace {

// Indexed by the numeric value of LogLevel, so the order must follow the enumerators; value 1 is
// written as "warn". log_level_from_word relies on the same order in reverse.
constexpr std::array<std::string_view, 5> kLevelWords = {"error", "warn", "info", "debug", "trace"};
// Also position-dependent: a LogCategory value of 3 gives "platform_call". Inserting a word in the
// middle without the matching enumerator would mislabel the categories after it.
constexpr std::array<std::string_view, 12> kCategoryWords = {
    "startup", "capabilities", "command", "platform_call", "window", "hotkey",
    "network", "database",     "update",  "panic",         "frontend", "dictation"};

template <class T>
void put_optional(Json& out, const char* key, const std::optional<T>& value) {
    // An empty optional leaves its key out altogether instead of writing null, so readers must
    // test for the key's presence.
    if (value) out[key] = *value;
}

Json to_json(const StartupFields& f) {
    Json out = Json::object();
    out["appVersion"] = f.app_version;
    out["arch"] = f.arch;
    out["buildDate"] = f.build_date;
    put_optional(out, "language", f.language);
    out["os"] = f.os;
    out["platformFacts"] = f.platform_facts;
    // Starts as an explicit array so that a record without screens still carries an empty list.
    Json screens = Json::array();
    for (const auto& s : f.screens) {
        screens.push_back(Json{{"height", s.height}, {"scaleFactor", s.scale_factor}, {"width", s.width}});
    }
    out["screens"] = std::move(screens);
    put_optional(out, "sessionType", f.session_type);
    return out;
}

Json to_json(const CapabilitiesFields& f) {
    return Json{{"capabilities", f.capabilities}, {"disabledReasons", f.disabled_reasons}};
}

Json to_json(const CommandFields& f) {
    return Json{{"durationMs", f.duration_ms}, {"name", f.name}, {"status", f.status.to_json()}};
}

Json to_json(const PlatformCallFields& f) {
    return Json{{"durationMs", f.duration_ms}, {"name", f.name}, {"status", f.status.to_json()}};
}

Json to_json(const WindowFields& f) { return Json{{"event", f.event}, {"label", f.label}}; }

Json to_json(const HotkeyFields& f) {
    return Json{{"action", f.action}, {"shortcut", f.shortcut}, {"status", f.status.to_json()}};
}

Json to_json(const NetworkFields& f) {
    Json out = Json{{"durationMs", f.duration_ms}, {"host", f.host}, {"method", f.method}, {"path", f.path}};
    // statusCode appears only when the request has one, while duration, host, method and path are
    // written regardless.
    put_optional(out, "statusCode", f.status_code);
    return out;
}

Json to_json(const DatabaseFields& f) {
    return Json{{"operation", f.operation}, {"status", f.status.to_json()}};
}

Json to_json(const UpdateFields& f) {
    Json out = Json{{"operation", f.operation}, {"status", f.status.to_json()}};
    put_optional(out, "version", f.version);
    return out;
}

Json to_json(const PanicFields& f) { return Json{{"backtrace", f.backtrace}}; }

Json to_json(const FrontendFields& f) { return Json{{"source", f.source}}; }

// Optional timings and results are left out when unset. The two lists differ when empty: phases
// loses its key, while serverStages remains as an empty array.
Json to_json(const DictationFields& f) {
    Json out = Json::object();
    out["audioBytes"] = f.audio_bytes;
    out["audioDurationMs"] = f.audio_duration_ms;
    out["audioFormat"] = f.audio_format;
    put_optional(out, "insertMs", f.insert_ms);
    put_optional(out, "insertResult", f.insert_result);
    if (!f.phases.empty()) {
        Json phases = Json::array();
        for (const auto& p : f.phases) phases.push_back(Json{{"atMs", p.at_ms}, {"name", p.name}});
        out["phases"] = std::move(phases);
    }
    out["recordingId"] = f.recording_id;
    Json stages = Json::array();
    for (const auto& s : f.server_stages) {
        stages.push_back(Json{{"kind", s.kind}, {"ms", s.ms}, {"name", s.name}});
    }
    out["serverStages"] = std::move(stages);
    put_optional(out, "serverTotalMs", f.server_total_ms);
    out["slot"] = f.slot;
    out["status"] = f.status.to_json();
    out["stopToRequestMs"] = f.stop_to_request_ms;
    put_optional(out, "targetApp", f.target_app);
    put_optional(out, "totalLatencyMs", f.total_latency_ms);
    put_optional(out, "uploadMs", f.upload_ms);
    return out;
}

// Only result is certain to be present; with the other members unset, the object holds that single
// key.
Json to_json(const InsertionFields& f) {
    Json out = Json::object();
    put_optional(out, "caret", f.caret);
    put_optional(out, "confirmMode", f.confirm_mode);
    put_optional(out, "detail", f.detail);
    put_optional(out, "fieldPrepared", f.field_prepared);
    put_optional(out, "focusClass", f.focus_class);
    put_optional(out, "foregroundAtDispatch", f.foreground_at_dispatch);
    put_optional(out, "insertMs", f.insert_ms);
    put_optional(out, "method", f.method);
    put_optional(out, "reason", f.reason);
    out["result"] = f.result;
    put_optional(out, "targetApp", f.target_app);
    put_optional(out, "targetFound", f.target_found);
    put_optional(out, "targetHandleMatch", f.target_handle_match);
    put_optional(out, "targetResolved", f.target_resolved);
    put_optional(out, "windowClass", f.window_class);
    return out;
}

// Compact text with invalid UTF-8 replaced rather than refused.
std::string dump_compact(const Json& value) {
    // An indent of -1 keeps the output on one line, and newlines inside strings are escaped, so a
    // record can't spread over several lines of the log. Non-ASCII text stays as UTF-8. With the
    // strict handler, a bad byte would throw and cost the whole record.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// A value outside the table, including a negative one that the cast turns into a huge index, falls
// back to "debug" instead of reading past the array.
std::string_view log_level_word(LogLevel level) {
    auto index = static_cast<std::size_t>(level);
    return index < kLevelWords.size() ? kLevelWords[index] : std::string_view("debug");
}

// Out-of-range values come out as "startup".
std::string_view log_category_word(LogCategory category) {
    auto index = static_cast<std::size_t>(category);
    return index < kCategoryWords.size() ? kCategoryWords[index] : std::string_view("startup");
}

// The match is exact and case-sensitive: "info" is found at index 2 and becomes the level with
// that value, while "INFO" gives no level.
std::optional<LogLevel> log_level_from_word(std::string_view word) {
    for (std::size_t i = 0; i < kLevelWords.size(); ++i) {
        if (kLevelWords[i] == word) return static_cast<LogLevel>(i);
    }
    return std::nullopt;
}

// Success is the plain string "ok" and failure an object with an error key, so readers must accept
// both shapes under status.
Json OperationStatus::to_json() const {
    if (!error_) return Json("ok");
    return Json{{"error", *error_}};
}

// The overload is picked by the alternative currently held, so a new alternative in LogFields
// needs its own to_json above.
Json log_fields_json(const LogFields& fields) {
    return std::visit([](const auto& shape) { return to_json(shape); }, fields);
}

// Builds the line by hand, which fixes the key order with timestamp first and fields last. The
// keys are literals, and the values go through the JSON writer for quoting and escaping, so a
// message of say "hi" is written as "say \"hi\"". The result has no trailing newline; the writer
// loop adds it.
Result<std::string> serialize_log_record(const LogRecord& record) {
    try {
        std::string line;
        line.reserve(128);
        auto text = [](std::string_view value) { return dump_compact(Json(std::string(value))); };
        // keep_log_line looks up this key at the top level and expects a string. Under another
        // name, lines would count as undated and age pruning would keep them all.
        line += "{\"timestamp\":";
        line += text(record.timestamp);
        line += ",\"level\":";
        line += text(log_level_word(record.level));
        line += ",\"category\":";
        line += text(log_category_word(record.category));
        line += ",\"module\":";
        line += text(record.module);
        line += ",\"app_version\":";
        line += text(record.app_version);
        line += ",\"platform\":";
        line += text(record.platform);
        line += ",\"session_id\":";
        line += text(record.session_id);
        line += ",\"message\":";
        line += text(record.message);
        line += ",\"fields\":";
        line += dump_compact(log_fields_json(record.fields));
        line += '}';
        return line;
    } catch (const std::exception& e) {
        // Exceptions from building or dumping the JSON become a failed result, which lets the
        // writer thread skip the record and carry on.
        return fail(std::string(e.what()));
    }
}

}  // namespace orvi::diagnostics

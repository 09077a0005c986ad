// Diagnostics log and build-fact commands. All are sync commands: they run on the thread
// that delivers the invocation. Order inside each: arguments, window gate, level-name check,
// log lookup, body.
#include <memory>

#include "account/account.hpp"
#include "app/app.hpp"
#include "base/unicode.hpp"
#include "commands/detail/command_table.hpp"
#include "diagnostics/diagnostics.hpp"
#include "updater/update_service.hpp"

namespace orvi::commands {
namespace {

using G = WindowGate;
using diagnostics::DiagnosticsLog;

// Both sides of the result fit the handlers: a missing log yields the not-initialized text already
// as a JSON reply value, so ORVI_TRY can return it from an Outcome function unconverted.
Result<std::shared_ptr<DiagnosticsLog>, OrderedJson> find_log(const Call& call) {
    return find_managed<DiagnosticsLog>(call, diagnostics::kNotInitializedText, Presence::Optional);
}

Outcome get_buffer(const Call& call) {
    ORVI_TRY(auto log, find_log(call));
    return outcome_of(diagnostics::diagnostics_get_buffer(*log));
}

Outcome export_log(const Call& call) {
    ORVI_TRY(auto log, find_log(call));
    return outcome_of(diagnostics::diagnostics_export(*log));
}

// Answers JSON null, which is what a default-built OrderedJson holds; `set_trace` and
// `log_frontend` do the same, so a caller learns only that the call succeeded.
Outcome set_enabled(const Call& call, bool enabled) {
    ORVI_TRY(auto log, find_log(call));
    diagnostics::set_diagnostics_enabled(*log, enabled);
    return OrderedJson();
}

Outcome set_trace(const Call& call, bool trace) {
    ORVI_TRY(auto log, find_log(call));
    diagnostics::set_diagnostics_trace(*log, trace);
    return OrderedJson();
}

// Lower-casing serves the check alone. A level "ABC" is looked up as "abc", but the refusal quotes
// "ABC", and an accepted name goes to the log in the caller's spelling. Because of the order, an
// unknown name gets the unknown-level text even when no log is registered.
Outcome set_log_level(const Call& call, std::string level) {
    // The name is checked before the log is looked up.
    if (!diagnostics::log_level_from_word(unicode::ascii_lower(level)))
        return fail(OrderedJson(diagnostics::kUnknownLevelPrefix + level));
    ORVI_TRY(auto log, find_log(call));
    return outcome_of(diagnostics::set_diagnostics_log_level(*log, level));
}

Outcome set_endpoint(const Call& call, std::string endpoint) {
    ORVI_TRY(auto log, find_log(call));
    return outcome_of(diagnostics::set_diagnostics_endpoint(*log, endpoint));
}

Outcome log_frontend(const Call& call, std::string source, std::string message) {
    ORVI_TRY(auto log, find_log(call));
    diagnostics::diagnostics_log_frontend(*log, source, message);
    return OrderedJson();
}

// Does not touch the diagnostics log, so it also answers when none is registered. Only a failed
// lookup of the executable's path makes it fail.
Outcome app_metadata(const Call& call) {
    auto exe = call.context.platform.process.executable_path();
    if (!exe) return fail(OrderedJson(exe.error()));
    OrderedJson meta = OrderedJson::object();
    meta["version"] = std::string(app::app_version());
    meta["build_date"] = std::string(app::build_date());
    // JSON text has to be valid UTF-8, while a path on Linux may hold arbitrary bytes, so the path
    // is cleaned before it enters the reply.
    meta["executable"] = unicode::sanitize_utf8(exe->string());
    meta["distribution_channel"] = std::string(app::distribution_channel());
    meta["os"] = std::string(app::os_name());
    meta["updater_enabled"] = true;
    // A build without an update key can look for updates but not install them.
    auto updates = call.context.shell.state().try_get<updater::UpdateService>(Presence::Optional);
    // False both when no update service is registered and when the registered one does not
    // install; the null test has to come first.
    meta["updates_installable"] = updates != nullptr && updates->installs();
    meta["diagnostics_upload"] = false;
    meta["service_base_url"] = account::service_base_url();
    meta["service_override"] = app::service_override_allowed();
    return meta;
}

}  // namespace

// The names in braces follow the parameter order of the handler. Where both parameters are
// strings, as with `source` and `message`, swapped names would still compile.
std::vector<CommandEntry> diagnostics_commands() {
    std::vector<CommandEntry> out;
    out.push_back(sync_command<>("app_metadata", G::AppOnly, {}, app_metadata));
    out.push_back(sync_command<>("diagnostics_export", G::AppOnly, {}, export_log));
    out.push_back(sync_command<>("diagnostics_get_buffer", G::AppOnly, {}, get_buffer));
    // The only entry here that overlay windows may call as well; the others are limited to
    // application windows and the controller.
    out.push_back(sync_command<std::string, std::string>("diagnostics_log_frontend", G::AppOrOverlay,
                                                         {"source", "message"}, log_frontend));
    out.push_back(sync_command<bool>("diagnostics_set_enabled", G::AppOnly, {"enabled"}, set_enabled));
    out.push_back(sync_command<std::string>("diagnostics_set_endpoint", G::AppOnly, {"endpoint"}, set_endpoint));
    out.push_back(sync_command<std::string>("diagnostics_set_log_level", G::AppOnly, {"level"}, set_log_level));
    out.push_back(sync_command<bool>("diagnostics_set_trace", G::AppOnly, {"trace"}, set_trace));
    return out;
}

}  // namespace orvi::commands

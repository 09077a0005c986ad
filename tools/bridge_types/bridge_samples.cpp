// Prints what the core sends the windows, as the core's own code builds it: one JSON document
// {"<front end type>": [sample, ...], ...} with the answers of the commands and the payloads
// of the events the front end's bridge types describe. Each record comes once with every
// optional member filled and once with them empty. web/scripts/check-bridge-types.mjs checks
// the samples against the front end's types.
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "commands/detail/command_table.hpp"
#include "commands/detail/dispatcher.hpp"
#include "commands/detail/recording_commands.hpp"
#include "commands/detail/updater_commands.hpp"
#include "database/detail/dictionary_store.hpp"
#include "database/detail/history.hpp"
#include "delivery/detail/text_writes.hpp"
#include "desktop/detail/system_colors.hpp"
#include "dictation_flow/detail/flow_state.hpp"
#include "dictation_flow/detail/publish.hpp"
#include "dictation_flow/detail/run_phase.hpp"
#include "dictionary/detail/dictionary.hpp"
#include "hotkey/detail/shortcut_capture.hpp"
#include "hotkey/detail/shortcuts.hpp"
#include "local_models/detail/manager.hpp"
#include "platform/detail/audio_capture.hpp"
#include "platform/detail/platform.hpp"
#include "runtime/runtime.hpp"
#include "shell/desktop/detail/window_commands.hpp"
#include "support/fake_shell.hpp"
#include "support/small_runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_options.hpp"

namespace orvi {
namespace {

// Used both for the tool options and for the message about unexpected arguments.
constexpr const char* kUsage = "bridge_samples (prints the samples as JSON on standard output)";

// A command's answer through the real command table, from the window `label`.
Result<OrderedJson> command_answer(commands::Dispatcher& dispatcher, const std::string& command,
                                   const std::string& label) {
    // Shared with the callback, because a reply may arrive after the wait below has given up; its
    // copy then keeps the promise alive.
    auto promise = std::make_shared<std::promise<std::pair<bool, OrderedJson>>>();
    auto future = promise->get_future();
    shell::Reply reply([promise](bool ok, OrderedJson value) { promise->set_value({ok, std::move(value)}); });
    // The command gets an empty argument object, so only commands that need no arguments can be
    // sampled this way. An unknown command is reported at once instead of after the wait.
    if (!dispatcher.dispatch(shell::Invocation{command, Json::object(), label, std::move(reply)})) {
        return fail("`" + command + "` is not a command");
    }
    // The limit turns a command that never replies into an error, so the tool cannot hang.
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        return fail("`" + command + "` gave no answer within 30 s");
    }
    auto [ok, value] = future.get();
    // The value of a failed command is its error, which goes into the message and never into the
    // samples.
    if (!ok) return fail("`" + command + "` failed: " + value.dump());
    return value;
}

// Gives two snapshots: a filled one, which holds a filled and a bare package, and a default one.
// The values need not make sense together, as with a package that is installed, downloading and
// failed at once; they are there so that each member appears.
OrderedJson local_models_samples() {
    local_models::LocalModelPackageState full;
    full.id = "whisper-tiny";
    full.installed = true;
    full.selected = true;
    full.loaded = true;
    full.active_jobs = 1;
    full.partial_bytes = 10;
    full.downloading = true;
    full.downloaded_bytes = 20;
    full.bytes_per_second = 30;
    full.waiting = local_models::DownloadWait::Network;
    full.error = "No space left";
    full.error_kind = local_models::ModelErrorKind::DiskFull;
    full.error_space = local_models::MissingSpace{100, 5};
    full.device = local_models::EngineDevice{"CPU", "cpu"};
    local_models::LocalModelsSnapshot filled;
    filled.revision = 3;
    filled.enabled = true;
    filled.selected_model_id = "whisper-tiny";
    filled.activating_model_id = "whisper-tiny";
    local_models::LocalModelPackageState bare;
    // Sets the id alone, so the other members are written in their default form inside a filled
    // snapshot.
    bare.id = "other";
    filled.packages = {full, bare};
    filled.unavailable_reason = "low_memory";
    return OrderedJson::array({local_models::local_models_snapshot_value(filled),
                               local_models::local_models_snapshot_value(local_models::LocalModelsSnapshot{})});
}

// Returns the term entries and replaces the content of candidates with the candidate samples, so
// one call serves two front end types.
OrderedJson dictionary_samples(OrderedJson& candidates) {
    dictionary::DictTermEntry term{
        "orvi", "Orvi", "manual", "2026-01-02T03:04:05Z", "2026-01-03T00:00:00Z", 4, "2026-01-04T00:00:00Z"};
    // The two absent values are the optional dates of an entry that has never been used or
    // changed.
    dictionary::DictTermEntry bare{"daruza",     "Daruza", "suggested", "2026-01-02T03:04:05Z",
                                   std::nullopt, 0,        std::nullopt};

    database::DictCandidate filled;
    filled.term_key = "orvi";
    filled.display_term = "Orvi";
    filled.target_term = "Orvi";
    filled.target_source = "model";
    filled.target_origin = "review";
    filled.variants = {"orwi", "orvy"};
    filled.score = 2.5;
    filled.hit_count = 3;
    filled.dictation_count = 2;
    filled.correction_count = 1;
    filled.auto_eligible = true;
    filled.first_seen_at = "2026-01-01T00:00:00Z";
    filled.last_seen_at = "2026-01-02T00:00:00Z";
    filled.last_seen_seq = 9;
    filled.state = "proposed";
    filled.cooldown_until = "2026-02-01T00:00:00Z";
    filled.proposed_at = "2026-01-02T00:00:00Z";
    filled.reason = "heard twice";
    filled.reviewed_at = "2026-01-02T00:00:00Z";
    // The first hit fills its optional members and the second leaves them empty, so both forms
    // appear within one candidate.
    filled.hits = {database::DictCandidateHit{"d1", "Notes", true, "edit", "orwi", "Orvi", "the orwi app", 1.5,
                                              "2026-01-01T00:00:00Z", "{}"},
                   database::DictCandidateHit{"d2", std::nullopt, false, "in_app", "orvy", std::nullopt, std::nullopt,
                                              0, "2026-01-01T00:00:00Z", std::nullopt}};
    database::DictCandidate bare_candidate;
    bare_candidate.term_key = "daruza";
    bare_candidate.display_term = "Daruza";
    bare_candidate.state = "observed";
    // Built by the same function for the filled and the bare candidate, so a difference between
    // the two comes from the data alone.
    candidates = OrderedJson::array({database::candidate_json(filled), database::candidate_json(bare_candidate)});
    return OrderedJson::array({dictionary::term_entry_json(term), dictionary::term_entry_json(bare)});
}

// Started comes twice because the size of a download may be unknown: once with 4096 bytes
// announced and once without a length. The number 1 stands for the update's handle.
OrderedJson updater_progress_samples() {
    using updater::DownloadEvent;
    OrderedJson out = OrderedJson::array();
    out.push_back(commands::progress_payload(1, DownloadEvent{DownloadEvent::Kind::Started, 4096, 0}));
    out.push_back(commands::progress_payload(1, DownloadEvent{DownloadEvent::Kind::Started, std::nullopt, 0}));
    out.push_back(commands::progress_payload(1, DownloadEvent{DownloadEvent::Kind::Progress, std::nullopt, 512}));
    out.push_back(commands::progress_payload(1, DownloadEvent{DownloadEvent::Kind::Finished, std::nullopt, 0}));
    return out;
}

// The ready state a flow starts with, and a recording one that shows a stored dictation.
Result<OrderedJson> dictation_state_samples() {
    dictation_flow::State flow;
    OrderedJson out = OrderedJson::array();
    // A failed lock ends the function with its error. The guard is held until the return, since
    // both samples read the state it protects.
    ORVI_TRY(auto guard, dictation_flow::lock_flow(flow));
    dictation_flow::FlowInner& inner = *guard;
    // Taken before anything is written to the flow, because the second sample reuses the same
    // state.
    out.push_back(json::to_ordered(dictation_flow::stamp_current_run(flow, inner)));

    database::DictationDetail detail;
    detail.dictation.id = "d1";
    detail.dictation.text = "Hello";
    detail.dictation.raw_response_json = "{}";
    detail.dictation.audio_path = "/tmp/d1.ogg";
    detail.dictation.target_app = "editor";
    detail.dictation.source_file = "talk.wav";
    detail.dictation.error_code = "network";
    detail.dictation.insert_result = "clipboard_only";
    detail.summary.recognition_source = "local";
    // Puts the stored dictation into the current state through the code that delivery uses, so the
    // sample has the members that code writes.
    delivery::write_stored_texts(inner.current.state, detail);
    dictation_flow::set_run_phase(inner.current.state, dictation_flow::RunPhase::Recording);
    // Stamped again, as the first stamp was converted before the dictation and the phase were set.
    out.push_back(json::to_ordered(dictation_flow::stamp_current_run(flow, inner)));
    return out;
}

// Collects all samples in one object and prints it as the last step. A failure on the way returns
// 1 with a message on standard error, so no partial document is printed here.
int run() {
    testing::TempDir folder("orvi-bridge-samples");
    platform::SimulatedPlatform platform(folder.path());
    testing::FakeShell shell;
    runtime::Runtime runtime(testing::small_runtime());
    // Made last, as its context refers to the shell, the platform and the runtime above it.
    commands::Dispatcher dispatcher(commands::command_table(), commands::CommandContext{shell, platform.get(), &runtime});

    OrderedJson out = OrderedJson::object();
    // Asks one command once per window label and stores the answers under the front end type. The
    // first failure returns before the type is entered, so an entry has one sample for every
    // label.
    const auto answers = [&](const char* type, const std::string& command,
                             std::initializer_list<const char*> labels) -> Status {
        OrderedJson samples = OrderedJson::array();
        for (const char* label : labels) {
            ORVI_TRY(auto answer, command_answer(dispatcher, command, label));
            samples.push_back(std::move(answer));
        }
        out[type] = std::move(samples);
        return {};
    };
    // An application window gets the probed capabilities, another window those not determined.
    for (auto status : {answers("PlatformCapabilities", "platform_capabilities", {"main", "pill"}),
                        answers("AppMetadata", "app_metadata", {"main"}),
                        answers("InsertCapabilities", "insert_capabilities", {"main"})}) {
        // The three calls have all run by the time this loop starts, since the braced list is
        // built first. The loop then reports the first failure in list order.
        if (!status) {
            std::fprintf(stderr, "bridge_samples: %s\n", status.error().c_str());
            return 1;
        }
    }

    out["LocalModelsSnapshot"] = local_models_samples();
    out["SystemColors"] = OrderedJson::array(
        {desktop::SystemColors{}.to_json(), desktop::SystemColors{"#FF0000", true, false, true}.to_json()});
    out["HotkeyWarnings"] =
        OrderedJson::array({hotkey::ShortcutWarnings{"Alt+5 is taken", "Ctrl+Space is taken"}.to_json(),
                            hotkey::ShortcutWarnings{}.to_json()});

    // The first update has notes and a date; the second has empty notes and no date, which shows
    // how an absent date is written.
    updater::HeldUpdate found{7, updater::UpdateInfo{"2.2.0", "2.1.0", "Fixes", "2026-03-01", "https://x/y", "sig"}};
    updater::HeldUpdate undated{8, updater::UpdateInfo{"2.2.0", "2.1.0", "", std::nullopt, "https://x/y", "sig"}};
    out["UpdaterFound"] =
        OrderedJson::array({commands::update_found_value(found), commands::update_found_value(undated)});
    out["UpdaterProgress"] = updater_progress_samples();

    // The payload is not returned but sent to the window, so it is read back from the events the
    // fake shell has recorded.
    hotkey::emit_shortcut_captured(shell, "main", "session-1", "Ctrl+Alt+K");
    OrderedJson captured = OrderedJson::array();
    for (const auto& event : shell.events()) {
        // The shell is the one the commands ran with, so other events are left out by name.
        if (event.event == "shortcut-captured") captured.push_back(event.payload);
    }
    out["ShortcutCaptured"] = std::move(captured);

    platform::SimulatedMicrophone usb;
    usb.name = "USB";
    platform::SimulatedCaptureHost microphones({platform::SimulatedMicrophone{}, usb});
    // The type is itself a list, so its one sample is the whole microphone list and the result is
    // an array within an array.
    out["Microphone[]"] = OrderedJson::array({commands::microphone_list(microphones)});

    shell::MonitorInfo monitor{{0, 0, 1920, 1080}, {0, 32, 1920, 1048}, 1.25};
    out["Monitor"] = OrderedJson::array({shell::desktop::monitor_json(monitor)});
    // One coordinate is negative, since a point may lie left of the origin.
    out["Point"] = OrderedJson::array({shell::desktop::point_json(-10, 20)});
    out["Size"] = OrderedJson::array({shell::desktop::size_json(800, 600)});

    OrderedJson candidates;
    // Must run before the next line, which moves out the candidates that this call fills in.
    out["DictTermEntry"] = dictionary_samples(candidates);
    out["DictCandidate"] = std::move(candidates);

    auto states = dictation_state_samples();
    if (!states) {
        std::fprintf(stderr, "bridge_samples: the dictation state: %s\n", states.error().c_str());
        return 1;
    }
    out["DictationState"] = std::move(states).value();

    // Indented by two spaces; the line break after the document comes from the format string.
    std::printf("%s\n", out.dump(2).c_str());
    return 0;
}

}  // namespace
}  // namespace orvi

// Exit codes: the one the tool options give when they have answered, 2 for an unexpected argument,
// otherwise that of run().
int main(int argc, char** argv) {
    if (auto answered = orvi::testing::answer_tool_options(argc, argv, "bridge_samples", orvi::kUsage))
        return *answered;
    // No arguments are accepted beyond the options answered above, so a mistyped one ends with the
    // usage text instead of being ignored.
    if (argc != 1) {
        std::fprintf(stderr, "usage: %s\n", orvi::kUsage);
        return 2;
    }
    return orvi::run();
}

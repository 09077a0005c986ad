// The program's command table against the front end's list of commands: each command the
// program answers has the list's mode, window gate and argument keys; a command of the list
// that is missing is named with the part of the program that brings it.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "commands/detail/command.hpp"
#include "program/detail/run.hpp"

namespace orvi::test {
namespace {

using commands::CommandMode;
using commands::WindowGate;
using M = CommandMode;
using G = WindowGate;

// Compares the program's command table with a fixed copy of the front end's list, so the two sides
// cannot drift apart unnoticed. Each `Listed` row gives a command's name, mode, window gate and
// argument keys in order, and the small tables after the list hold the accepted differences. The
// test indexes the real table by name, checks every listed command it finds there, and then
// compares the two leftovers as whole sets: listed commands without an answer, and answered
// commands that are not listed. A new, removed or changed command therefore fails until the list
// or one of the tables of differences is changed with it.
struct Listed {
    const char* name;
    CommandMode mode;
    WindowGate gate;
    std::vector<std::string> keys;
};

// The front end's bridge: 167 commands.
const std::vector<Listed> kListed = {
    {"app_metadata", M::Sync, G::AppOnly, {}},
    {"apply_chat_window_settings", M::Sync, G::AppOnly, {"settings"}},
    {"apply_dictation_action", M::Task, G::AppOnly, {"request"}},
    {"apply_text", M::Inline, G::AppOnly, {"text", "html"}},
    {"audio_storage_stats", M::Task, G::AppOnly, {}},
    {"auth_confirm_account_switch", M::Task, G::AppOnly, {}},
    {"auth_exchange", M::Task, G::AppOnly, {"code", "state"}},
    {"auth_login_challenge", M::Task, G::AppOnly, {}},
    {"auth_logout", M::Task, G::AppOnly, {}},
    {"auth_refresh", M::Task, G::AppOrPill, {"force"}},
    {"auth_reject_account_switch", M::Sync, G::AppOnly, {}},
    {"cancel_recording", M::Task, G::AppOrPill, {"recordingId"}},
    {"clipboard_sequence", M::Sync, G::ControllerOnly, {}},
    {"close_other_chat_windows", M::Sync, G::AppOnly, {}},
    {"copy_text_to_clipboard", M::Inline, G::AppOrPill, {"text"}},
    {"delete_all_audio", M::Task, G::AppOnly, {}},
    {"delete_all_dictations", M::Task, G::AppOnly, {}},
    {"delete_all_dictionary_data", M::Task, G::AppOnly, {}},
    {"delete_dictation", M::Task, G::AppOnly, {"id"}},
    {"delete_provider_api_key", M::Task, G::AppOnly, {"providerId"}},
    {"delete_search_api_key", M::Task, G::AppOnly, {"sourceId"}},
    {"detect_context", M::Task, G::AppOnly, {"useSelectedText"}},
    {"diagnostics_export", M::Sync, G::AppOnly, {}},
    {"diagnostics_get_buffer", M::Sync, G::AppOnly, {}},
    {"diagnostics_log_frontend", M::Sync, G::AppOrOverlay, {"source", "message"}},
    {"diagnostics_set_enabled", M::Sync, G::AppOnly, {"enabled"}},
    {"diagnostics_set_endpoint", M::Sync, G::AppOnly, {"endpoint"}},
    {"diagnostics_set_log_level", M::Sync, G::AppOnly, {"level"}},
    {"diagnostics_set_trace", M::Sync, G::AppOnly, {"trace"}},
    {"dict_accept", M::Task, G::AppOnly, {"termKey", "finalTerm"}},
    {"dict_add_term", M::Task, G::AppOnly, {"term", "origin"}},
    {"dict_archive_term", M::Task, G::AppOnly, {"termKey"}},
    {"dict_begin_overview", M::Task, G::AppOnly, {"at", "language"}},
    {"dict_begin_pass", M::Task, G::AppOnly, {"at", "manual"}},
    {"dict_commit_learning", M::Task, G::AppOnly, {"id", "revision", "observations"}},
    {"dict_continue_overview", M::Task, G::AppOnly, {"runId", "at", "language"}},
    {"dict_expire_proposals", M::Task, G::AppOnly, {"now"}},
    {"dict_finish_collection", M::Task, G::AppOnly, {"at", "statusJson"}},
    {"dict_finish_overview", M::Task, G::AppOnly, {"runId", "at", "entries", "error"}},
    {"dict_finish_pass", M::Task, G::AppOnly, {"runId", "at", "statusJson", "success", "reviews"}},
    {"dict_import_terms", M::Task, G::AppOnly, {"entries"}},
    {"dict_learning_pending", M::Task, G::AppOnly, {}},
    {"dict_list_candidates", M::Task, G::AppOnly, {"filter"}},
    {"dict_list_observed", M::Task, G::AppOnly, {}},
    {"dict_list_proposals", M::Task, G::AppOnly, {}},
    {"dict_list_rejected", M::Task, G::AppOnly, {}},
    {"dict_list_rejections", M::Task, G::AppOnly, {"limit"}},
    {"dict_list_terms", M::Task, G::AppOnly, {"includeArchived"}},
    {"dict_note_send_outcome", M::Task, G::AppOnly, {"runId", "result"}},
    {"dict_overview_can_repair", M::Task, G::AppOnly, {"runId"}},
    {"dict_overview_continuation", M::Task, G::AppOnly, {"runId", "language"}},
    {"dict_overview_failure_retries", M::Task, G::AppOnly, {"language"}},
    {"dict_overview_model_input", M::Task, G::AppOnly, {"runId"}},
    {"dict_overview_round", M::Task, G::AppOnly, {"runId", "round"}},
    {"dict_overview_run_diagnostics", M::Task, G::AppOnly, {"runId"}},
    {"dict_prepare_collection", M::Task, G::AppOnly, {"allHistory"}},
    {"dict_read_overview_entries", M::Task, G::AppOnly, {"values"}},
    {"dict_reject", M::Task, G::AppOnly, {"termKey"}},
    {"dict_remove_term", M::Task, G::AppOnly, {"termKey"}},
    {"dict_request_pass", M::Sync, G::AppOnly, {"forceModel", "allHistory", "overview"}},
    {"dict_reserve_attempt", M::Task, G::AppOnly, {"runId"}},
    {"dict_resolve_learned", M::Task, G::AppOnly, {"terms", "undo"}},
    {"dict_restore_rejected", M::Task, G::AppOnly, {"termKey"}},
    {"dict_restore_term", M::Task, G::AppOnly, {"termKey"}},
    {"dict_set_state_times", M::Task, G::AppOnly, {"lastNoticeAt"}},
    {"dict_state_times", M::Task, G::AppOnly, {}},
    {"dict_validate_overview", M::Task, G::AppOnly, {"runId", "entries"}},
    {"dict_validate_reviews", M::Task, G::AppOnly, {"runId", "reviews"}},
    {"dictation_forget_service_failure", M::Sync, G::AppOnly, {}},
    {"dictation_service_state", M::Sync, G::AppOrPill, {}},
    {"discard_audio_preview", M::Sync, G::AppOnly, {"id"}},
    {"discard_chat_window", M::Sync, G::AppOnly, {}},
    {"discard_pending_deep_links", M::Sync, G::AppOnly, {"urls"}},
    {"emit_settings_changed", M::Sync, G::AppOnly, {"payload"}},
    {"export_lab_data", M::Task, G::AppOnly, {"from", "to"}},
    {"finish_dictation_edit", M::Task, G::AppOnly, {"id"}},
    {"get_adjacent_dictation_ids", M::Task, G::AppOnly, {"id"}},
    {"get_api_key", M::Task, G::AppOnly, {}},
    {"get_app_data_path", M::Sync, G::AppOnly, {}},
    {"get_auth_session", M::Task, G::AppOrPill, {}},
    {"get_linux_insertion_permission", M::Task, G::AppOnly, {}},
    {"get_owner_state", M::Task, G::AppOrPill, {}},
    {"get_pill_appearance", M::Sync, G::PillOnly, {}},
    {"get_pill_state", M::Sync, G::PillOnly, {}},
    {"get_provider_api_key", M::Task, G::AppOnly, {"providerId"}},
    {"get_search_api_key", M::Task, G::AppOnly, {"sourceId"}},
    {"get_system_colors", M::Task, G::AppOnly, {}},
    {"hide_chat_window", M::Sync, G::AppOnly, {}},
    {"hide_pill", M::Sync, G::AppOrPill, {}},
    {"import_audio_file", M::Task, G::AppOnly, {"request"}},
    {"insert_capabilities", M::Task, G::AppOnly, {}},
    {"insert_dictation", M::Sync, G::AppOrPill, {"request"}},
    {"lab_stats", M::Task, G::AppOnly, {}},
    {"legacy_app_installed", M::Sync, G::AppOnly, {}},
    {"list_dictations", M::Task, G::AppOnly, {"query", "limit", "offset"}},
    {"list_microphones", M::Sync, G::AppOrPill, {}},
    {"load_dictation", M::Task, G::AppOnly, {"id"}},
    {"local_models_cancel_download", M::Sync, G::AppOnly, {"modelId"}},
    {"local_models_disable", M::Sync, G::AppOnly, {}},
    {"local_models_download", M::Task, G::AppOnly, {"modelId", "activate"}},
    {"local_models_remove", M::Sync, G::AppOnly, {"modelId"}},
    {"local_models_select", M::Sync, G::AppOnly, {"modelId"}},
    {"local_models_snapshot", M::Sync, G::AppOnly, {}},
    {"microphone_available", M::Sync, G::AppOrPill, {}},
    {"minimize_chat_window", M::Sync, G::AppOnly, {}},
    {"open_app_data_folder", M::Sync, G::AppOnly, {}},
    {"open_audio_folder", M::Sync, G::AppOnly, {}},
    {"open_config_folder", M::Sync, G::AppOnly, {}},
    {"open_external_url", M::Inline, G::AppOrPill, {"url"}},
    {"open_folder", M::Sync, G::AppOnly, {"path"}},
    {"open_onboarding_window", M::Sync, G::AppOnly, {}},
    {"open_settings_window", M::Sync, G::AppOnly, {}},
    {"owner_intent", M::Task, G::AppOrPill, {"intent"}},
    {"pending_dictation_edits", M::Sync, G::AppOrPill, {}},
    {"pick_audio_file", M::Task, G::AppOnly, {}},
    {"pick_folder", M::Sync, G::AppOnly, {}},
    {"pill_mini_chips", M::Task, G::PillOnly, {"open"}},
    {"pill_ready", M::Sync, G::PillOnly, {}},
    {"platform_capabilities", M::Task, G::AppOnly, {}},
    {"prepare_orviki_handoff", M::Inline, G::AppOrPill, {"text"}},
    {"preview_audio_file", M::Task, G::AppOnly, {"path"}},
    {"preview_sound_style", M::Sync, G::AppOnly, {"style", "volume"}},
    {"read_clipboard_text", M::Task, G::ControllerOnly, {}},
    {"recording_state", M::Sync, G::PillOnly, {}},
    {"recording_transcription_defaults", M::Sync, G::ControllerOnly, {}},
    {"refresh_system_colors_cache", M::Task, G::AppOnly, {}},
    {"register_hotkeys", M::Sync, G::AppOnly, {"args"}},
    {"rename_dictation", M::Task, G::AppOnly, {"id", "title"}},
    {"replace_dictation", M::Task, G::AppOrPill, {"request"}},
    {"request_linux_insertion_permission", M::Task, G::AppOnly, {}},
    {"request_taskbar_pin", M::Task, G::AppOnly, {}},
    {"restore_focus", M::Inline, G::AppOnly, {}},
    {"retention_export_risk", M::Task, G::AppOnly, {"retentionDays"}},
    {"revoke_linux_insertion_permission", M::Task, G::AppOnly, {}},
    {"save_dictation", M::Task, G::AppOnly, {"dictation"}},
    {"save_dictation_audio", M::Task, G::AppOnly, {"id", "suggestedName"}},
    {"select_dictation_run", M::Task, G::AppOnly, {"id", "runId", "expectedRevision", "actionGeneration"}},
    {"set_always_on_top", M::Sync, G::AppOnly, {"value"}},
    {"set_api_key", M::Task, G::AppOnly, {"value"}},
    {"set_auth_session", M::Task, G::AppOnly, {"value"}},
    {"set_dictation_model_title", M::Task, G::AppOnly, {"id", "title"}},
    {"set_dictation_reference_text", M::Task, G::AppOnly, {"id", "text"}},
    {"set_own_text_field_focus", M::Sync, G::AppOnly, {"focused"}},
    {"set_pill_appearance", M::Task, G::ControllerOnly, {"appearance"}},
    {"set_practice_step_showing", M::Sync, G::AppOnly, {"showing"}},
    {"set_provider_api_key", M::Task, G::AppOnly, {"providerId", "value"}},
    {"set_recording_paused", M::Sync, G::AppOrPill, {"recordingId", "paused"}},
    {"set_search_api_key", M::Task, G::AppOnly, {"sourceId", "value"}},
    {"set_shortcut_capture", M::Sync, G::AppOnly, {"active", "sessionId"}},
    {"set_startup_enabled", M::Sync, G::AppOnly, {"enabled"}},
    {"set_up_tray_icon", M::Task, G::AppOnly, {}},
    {"show_chat_window", M::Sync, G::AppOnly, {}},
    {"show_retention_nudge", M::Inline, G::ControllerOnly, {"language", "text"}},
    {"start_background_maintenance", M::Task, G::AppOnly, {"retentionDays", "protectUnexportedLab"}},
    {"start_recording", M::Task, G::AppOnly, {"request"}},
    {"startup_enabled", M::Sync, G::AppOnly, {}},
    {"stats_overviews", M::Task, G::AppOnly, {}},
    {"stop_recording", M::Task, G::AppOnly, {"recordingId"}},
    {"take_pending_deep_links", M::Inline, G::AppOnly, {}},
    {"take_pending_startup", M::Inline, G::AppOnly, {}},
    {"take_store_migration_notice", M::Sync, G::AppOnly, {}},
    {"taskbar_pin_status", M::Task, G::AppOnly, {}},
    {"typing_settings_load", M::Inline, G::AppOrPill, {}},
    {"typing_settings_reset", M::Inline, G::AppOnly, {"value"}},
    {"typing_settings_save", M::Inline, G::AppOnly, {"base", "value"}},
    {"update_dictation_insert_result", M::Task, G::AppOnly, {"id", "result", "targetApp"}},
    {"update_dictation_text", M::Task, G::AppOnly, {"id", "text", "source"}},
    {"update_linux_portal", M::Task, G::AppOnly, {}},
};

// Commands of the list that this build does not answer yet, with what brings them.
const std::map<std::string, std::string> kAbsent = {
};

// Argument keys this build reads beyond the list's: an edit of a term replaces the old one in
// the same transaction as the add.
const std::map<std::string, std::string> kExtraKeys = {{"dict_add_term", "replaceKey"}};

// Commands that run as tasks where the list has them on the delivering thread: each waits for
// another client (the clipboard, the application in front), and on X11 the clipboard is served
// by the same program, so waiting on the delivering thread would freeze every window.
const std::set<std::string> kTasksHere = {"apply_text", "copy_text_to_clipboard", "insert_dictation"};

// Commands of this build beyond the list (the shell fetch, presets, updater and restart), with
// their gates: updates and the restart are asked by application windows only, never by the
// controller window.
const std::map<std::string, WindowGate> kBeyondTheList = {
    {"http_fetch", G::AppOnly},
    {"http_fetch_cancel", G::AppOnly},
    {"http_fetch_read_body", G::AppOnly},
    {"http_fetch_send", G::AppOnly},
    {"provider_presets", G::AppOnly},
    {"restart_app", G::ApplicationWindowOnly},
    {"updater_check", G::ApplicationWindowOnly},
    {"updater_close", G::ApplicationWindowOnly},
    {"updater_download_and_install", G::ApplicationWindowOnly},
};

// Turns the mode into a word so that a failed comparison prints "task" or "sync" instead of a
// number. The switch has no default, which lets a compiler warn when a mode is added without a
// name, and the "?" after it is reached only by a value outside the three.
const char* mode_name(CommandMode mode) {
    switch (mode) {
        case CommandMode::Inline: return "inline";
        case CommandMode::Sync: return "sync";
        case CommandMode::Task: return "task";
    }
    return "?";
}

// Works on the table alone and runs no command, so it shows that the declarations agree, not that
// a command does its work. Most checks are expectations, so one run reports every command that
// differs instead of stopping at the first.
TEST(CommandTable, EveryAnsweredCommandHasTheListsModeGateAndKeys) {
    // Fixes the number of rows, so one lost or added by accident in the long list is noticed at
    // once. It has to change together with the list. As a fatal assertion it ends the test here,
    // before an incomplete list can cause a string of misleading failures further down.
    ASSERT_EQ(kListed.size(), 168u);
    // The table is only inspected, so a null argument is enough here and no program has to be
    // assembled. It also has to stay in scope to the end of the test, because `answered` keeps
    // pointers to its entries.
    const auto table = program::program_command_table(nullptr);
    std::map<std::string, const commands::CommandEntry*> answered;
    for (const auto& entry : table) {
        // `emplace` does not replace an existing key, so a name registered twice gives false here
        // and is reported by name. The first entry stays in the map and is the one compared with
        // the list below.
        EXPECT_TRUE(answered.emplace(std::string(entry.name), &entry).second) << "twice: " << entry.name;
    }
    // Collects the unanswered commands instead of failing on each, so that they can be held
    // against `kAbsent` as a whole after the loop.
    std::set<std::string> missing;
    for (const Listed& listed : kListed) {
        auto it = answered.find(listed.name);
        if (it == answered.end()) {
            missing.insert(listed.name);
            // There is no entry to compare, so the mode, gate and key checks are skipped for this
            // name. It is not forgotten: the set comparison after the loop fails unless the name
            // is expected.
            continue;
        }
        const commands::CommandEntry& entry = *it->second;
        // Adds the command's name to any failure in the rest of this pass. The expectations below
        // print only modes, gates or keys, which would not tell which of the many rows is meant.
        SCOPED_TRACE(listed.name);
        // For these names the listed mode is ignored and "task" is required.
        // `copy_text_to_clipboard`, for example, is listed as inline and `insert_dictation` as
        // sync, yet both must be tasks here. Moving one of them back to the listed mode fails this
        // check, and that is intended.
        if (kTasksHere.contains(listed.name)) {
            // The expected side is a `std::string`, so the two are compared by their text. Two
            // plain `const char*` values would be compared by address, and equal words could then
            // count as different.
            EXPECT_EQ(mode_name(entry.mode), std::string("task"));
        } else {
            EXPECT_EQ(mode_name(entry.mode), std::string(mode_name(listed.mode)));
        }
        // Has no exceptions, unlike the mode and the keys: a listed command must have exactly the
        // listed gate. A wider gate would let further windows call it, and a narrower one would
        // turn away a window the front end calls it from.
        EXPECT_EQ(commands::window_gate_name(entry.gate), commands::window_gate_name(listed.gate));
        // A copy, because the list is constant and an accepted extra key may have to be added
        // before the comparison.
        std::vector<std::string> keys = listed.keys;
        // The extra key goes to the end. For `dict_add_term` the listed "term", "origin" become
        // "term", "origin", "replaceKey", and the program's entry has to name them in that order.
        // Each command can have one extra key this way, since the map holds a single string for a
        // name.
        if (auto extra = kExtraKeys.find(listed.name); extra != kExtraKeys.end()) keys.push_back(extra->second);
        // Vectors are equal only with the same keys in the same order, so a renamed, missing,
        // additional or moved key fails. A command without arguments must have an empty list on
        // both sides.
        EXPECT_EQ(std::vector<std::string>(entry.arg_keys.begin(), entry.arg_keys.end()), keys);
    }
    std::set<std::string> expected_missing;
    // Only the names count for the comparison. The note beside each one is there for the reader
    // and is not checked.
    for (const auto& [name, brought_by] : kAbsent) expected_missing.insert(name);
    // Works in both directions. A listed command that the program does not answer fails unless it
    // is noted in `kAbsent`, and a noted one fails as soon as the program answers it, so an
    // outdated note cannot stay behind.
    EXPECT_EQ(missing, expected_missing);
    // Gathered in a set of its own because the loop above started from the list and could not see
    // commands that only the program has.
    std::set<std::string> listed_names;
    for (const Listed& listed : kListed) listed_names.insert(listed.name);
    // Both map a command's name to the name of its gate, so one comparison covers which commands
    // are additional and who may call them, and a failure prints readable words.
    std::map<std::string, std::string> beyond, expected_beyond;
    for (const auto& [name, entry] : answered) {
        // Takes the gate from the real entry and not from the table of differences, so the
        // comparison below tests what the program declares.
        if (!listed_names.contains(name)) beyond.emplace(name, commands::window_gate_name(entry->gate));
    }
    // Brings the expected side into the same form: `restart_app`, for example, is paired with the
    // name of the gate that admits application windows only.
    for (const auto& [name, gate] : kBeyondTheList) expected_beyond.emplace(name, commands::window_gate_name(gate));
    // An additional command that is not entered in `kBeyondTheList` fails here, and so does an
    // entry that the program no longer answers or answers with another gate. For these commands
    // only the name and the gate are compared; their modes and argument keys are not covered by
    // this test.
    EXPECT_EQ(beyond, expected_beyond);
}

}  // namespace
}  // namespace orvi::test

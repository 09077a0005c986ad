// Commands of the application shell: links and folders, the sign-in callback queue, start-up
// texts of new windows and the copied-text nudge. They reach the shell through the managed
// `Application` handle and `AppState`.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/app.hpp"
#include "commands/detail/command_table.hpp"
#include "platform/platform.hpp"

namespace orvi::commands {
namespace {

namespace fs = std::filesystem;
using G = WindowGate;
using app::AppState;
using app::Application;

Outcome open_url(const Call& call, std::string url) {
    ORVI_TRY(auto application, find_managed<Application>(call, "AppState is unavailable."));
    return outcome_of(app::open_external_url(*application, url));
}

Outcome retention_nudge(const Call& call, std::string language, std::string text) {
    ORVI_TRY(auto application, find_managed<Application>(call, "AppState is unavailable."));
    return outcome_of(app::show_retention_nudge(*application, language, std::move(text)));
}

// Empties the whole queue in one step: the swap with an empty vector happens while the lock is
// held, so each queued link is handed to one caller only. With nothing queued the answer is an
// empty array, not null.
Outcome take_deep_links(const Call& call) {
    ORVI_TRY(auto state, find_managed<AppState>(call, kAppStateMissingText));
    auto pending = state->pending_deep_links.lock();
    if (!pending) return fail(OrderedJson(pending.error()));
    std::vector<std::string> taken;
    taken.swap(**pending);
    return OrderedJson(taken);
}

// Drops every queued link that equals one of `urls` character for character, duplicates included:
// a queue of a, b, a with `urls` holding a keeps only b. Links that are not queued are ignored,
// and the answer is null either way.
Outcome discard_deep_links(const Call& call, std::vector<std::string> urls) {
    ORVI_TRY(auto state, find_managed<AppState>(call, kAppStateMissingText));
    auto pending = state->pending_deep_links.lock();
    if (!pending) return fail(OrderedJson(pending.error()));
    std::erase_if(**pending, [&](const std::string& link) { return std::find(urls.begin(), urls.end(), link) != urls.end(); });
    return OrderedJson();
}

// Start-up entries are keyed by window label, so a window only ever receives its own. The entry is
// removed on the first read; asking again answers null.
Outcome take_startup(const Call& call) {
    ORVI_TRY(auto state, find_managed<AppState>(call, kAppStateMissingText));
    auto startup = state->pending_startup.lock();
    if (!startup) return fail(OrderedJson(startup.error()));
    auto it = (*startup)->find(call.window);
    if (it == (*startup)->end()) return OrderedJson();
    // The text has to be moved out before the erase, which destroys the map node that `it` points
    // to.
    std::string text = std::move(it->second);
    (*startup)->erase(it);
    // An entry with an empty text counts as none, yet it has already been used up by the erase
    // above.
    if (text.empty()) return OrderedJson();
    OrderedJson reply = OrderedJson::object();
    reply["kind"] = "retention";
    reply["text"] = std::move(text);
    return reply;
}

// The absolute, lexically normal form of `path` when it names a directory reached without
// any symbolic link (neither the folder itself nor one above it is a link); none otherwise.
// The form checked is the form opened, so "link/.." cannot pass for another folder.
std::optional<fs::path> directory_without_links(const std::string& path) {
    if (path.empty()) return std::nullopt;
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) return std::nullopt;
    // Resolves "." and ".." by text alone, before anything is looked up on disk: "/home/a/x/../b"
    // becomes "/home/a/b", and "x" is never visited.
    absolute = absolute.lexically_normal();
    // A trailing slash leaves an empty last part, so "/home/a/" is cut to "/home/a". The root "/"
    // has an empty file name too, but no relative path, and is kept as it is.
    if (absolute.filename().empty() && absolute.has_relative_path()) absolute = absolute.parent_path();
    fs::path walked;
    // symlink_status does not follow a link in the last part of a path but does follow those above
    // it. Each prefix is therefore tested in turn: "/", "/home", "/home/a".
    for (const fs::path& part : absolute) {
        walked /= part;
        const fs::file_status status = fs::symlink_status(walked, ec);
        if (ec || fs::is_symlink(status)) return std::nullopt;
    }
    // A regular file passes the walk and is turned down here, as is a path that does not exist.
    if (!fs::is_directory(fs::symlink_status(absolute, ec)) || ec) return std::nullopt;
    return absolute;
}

Outcome open_folder(const Call& call, std::string path) {
    ORVI_TRY(auto application, find_managed<Application>(call, "AppState is unavailable."));
    // Absolute, so that the opener never reads it as an option.
    const auto folder = directory_without_links(path);
    // A missing path, a file and a path through a link all get this same answer.
    if (!folder) return fail(OrderedJson("Folder does not exist."));
    return outcome_of(app::open_folder_in_shell(*application, folder->string()));
}

Outcome open_config_folder(const Call& call) {
    ORVI_TRY(auto application, find_managed<Application>(call, "AppState is unavailable."));
    auto folder = platform::app_folder(call.context.platform.folders, platform::KnownFolder::RoamingAppData);
    if (!folder) return fail(OrderedJson(folder.error()));
    std::error_code ec;
    // A folder that already exists is not an error for create_directories, so `ec` is set only
    // when the folder could not be made.
    fs::create_directories(*folder, ec);
    if (ec) return fail(OrderedJson(ec.message()));
    return outcome_of(app::open_folder_in_shell(*application, folder->string()));
}

}  // namespace

// The type list, the argument names and the handler's parameters after `call` have to stay in the
// same order.
std::vector<CommandEntry> shell_commands() {
    std::vector<CommandEntry> out;
    out.push_back(inline_command<std::string>("open_external_url", G::AppOrPill, {"url"}, open_url));
    out.push_back(inline_command<std::string, std::string>("show_retention_nudge", G::ControllerOnly,
                                                           {"language", "text"}, retention_nudge));
    out.push_back(inline_command<>("take_pending_deep_links", G::AppOnly, {}, take_deep_links));
    out.push_back(inline_command<>("take_pending_startup", G::AppOnly, {}, take_startup));
    out.push_back(sync_command<std::vector<std::string>>("discard_pending_deep_links", G::AppOnly, {"urls"},
                                                         discard_deep_links));
    out.push_back(sync_command<std::string>("open_folder", G::AppOnly, {"path"}, open_folder));
    out.push_back(sync_command<>("open_config_folder", G::AppOnly, {}, open_config_folder));
    return out;
}

}  // namespace orvi::commands

// Commands of the text insertion: apply text into the remembered external window, copy to the
// clipboard, the companion service's hand-off note, focus given back, the clipboard's sequence
// number, and the insertion-permission state of this session.
// `apply_text` and `copy_text_to_clipboard` run on the blocking pool, never on the thread that
// delivers invocations: waiting for another client there would hold up everything behind it.
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>

#include "app/app.hpp"
#include "base/unicode.hpp"
#include "commands/detail/command_table.hpp"
#include "insertion/insertion.hpp"
#include "platform/platform.hpp"
#include "settings_state/settings_state.hpp"

namespace orvi::commands {
namespace {

namespace fs = std::filesystem;
using G = WindowGate;
using insertion::InsertionService;


Result<std::shared_ptr<InsertionService>, OrderedJson> find_insertion(const Call& call) {
    return find_managed<InsertionService>(call, kNoInsertionText, Presence::Optional);
}

// Runs `job` on the blocking pool and answers its result. The job and its task are named before
// they are awaited (see runtime/task.hpp).
template <class F>
runtime::Task<Outcome> off_the_delivering_thread(runtime::Runtime* rt, F job) {
    if (rt == nullptr) co_return fail(OrderedJson(kNoRuntimeText));
    auto task = rt->spawn_blocking(std::move(job));
    auto done = co_await std::move(task);
    if (!done) co_return fail(OrderedJson(std::move(done).error()));
    co_return std::move(*done);
}

runtime::Task<Outcome> apply_text(const Call& call, std::string text, std::optional<std::string> html) {
    if (text.empty()) co_return fail(OrderedJson("Empty text cannot be applied."));
    auto service = find_insertion(call);
    if (!service) co_return fail(std::move(service).error());
    shell::Shell& shell = call.context.shell;
    auto job = [service = *service, &shell, text = std::move(text), html = std::move(html)]() -> Result<OrderedJson> {
        ORVI_TRY(Json settings, settings_state::load_settings_snapshot(shell));
        ORVI_TRY(std::string reply, insertion::apply_text(*service, settings, text, html));
        return OrderedJson(reply);
    };
    auto task = off_the_delivering_thread(call.context.runtime, std::move(job));
    co_return co_await std::move(task);
}

runtime::Task<Outcome> copy_text(const Call& call, std::string text) {
    if (text.empty()) co_return fail(OrderedJson("Empty text cannot be copied."));
    auto service = find_insertion(call);
    if (!service) co_return fail(std::move(service).error());
    auto job = [service = *service, text = std::move(text)]() -> Result<OrderedJson> {
        ORVI_CHECK(insertion::copy_text_to_clipboard(*service, text));
        return OrderedJson();
    };
    auto task = off_the_delivering_thread(call.context.runtime, std::move(job));
    co_return co_await std::move(task);
}

// The notes' folder: "de.orvi/handoff" in $LOCALAPPDATA, else in the local application data
// folder of this desktop, else in a folder of this user's own in the temporary folder.
fs::path handoff_folder(const Call& call) {
    auto& platform = call.context.platform;
    if (auto local = platform.env.get("LOCALAPPDATA"); local && !local->empty()) return fs::path(*local) / "de.orvi" / "handoff";
    if (auto local = platform.folders.resolve(platform::KnownFolder::LocalAppData)) return *local / "de.orvi" / "handoff";
    std::error_code ec;
    return fs::temp_directory_path(ec) / ("de.orvi-" + std::to_string(::geteuid())) / "handoff";
}

constexpr const char* kFolderFailedText = "Konnte Übergabefach nicht erstellen: ";

// One of our folders: created 0700 when missing; a link or another user's folder in its place
// is refused, never followed.
Status own_private_folder(const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(kFolderFailedText + std::string(std::strerror(errno)));
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return fail(kFolderFailedText + std::string(std::strerror(errno)));
    if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode)) return fail(kFolderFailedText + path.string() + " is not a folder");
    if (info.st_uid != ::geteuid()) return fail(kFolderFailedText + path.string() + " belongs to another user");
    return {};
}

// The hand-off folder opened without following links, private to this user, emptied of
// earlier notes. The answer is its descriptor.
Result<int> open_handoff_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder.parent_path().parent_path(), ec);
    if (ec) return fail(kFolderFailedText + ec.message());
    ORVI_CHECK(own_private_folder(folder.parent_path()));
    ORVI_CHECK(own_private_folder(folder));
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return fail(kFolderFailedText + std::string(std::strerror(errno)));
    if (::fchmod(dir, 0700) != 0) {
        const std::string failure = std::strerror(errno);
        ::close(dir);
        return fail(kFolderFailedText + failure);
    }
    // Earlier notes go; a link among them is removed itself, its target stays.
    if (DIR* listing = ::fdopendir(::dup(dir))) {
        while (const dirent* entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            struct stat info {};
            if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(info.st_mode)) {
                (void)::unlinkat(dir, name.c_str(), 0);
            }
        }
        ::closedir(listing);
    }
    return dir;
}

Outcome prepare_handoff(const Call& call, std::string text) {
    const fs::path folder = handoff_folder(call);
    const std::string trimmed = unicode::trim_white_space(text);
    if (trimmed.empty()) return fail(OrderedJson("Text is empty"));
    std::uint8_t bytes[8];
    if (auto drawn = call.context.platform.random.fill(std::span<std::uint8_t>(bytes)); !drawn) {
        return fail(OrderedJson("Zufallsgenerator nicht bereit: " + drawn.error()));
    }
    std::uint64_t r = 0;
    for (int i = 7; i >= 0; --i) r = (r << 8) | bytes[i];
    const std::string id = std::to_string((r & ~(std::uint64_t{1} << 63)) + 1);
    auto dir = open_handoff_folder(folder);
    if (!dir) return fail(OrderedJson(dir.error()));
    const int note = ::openat(*dir, (id + ".txt").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    ::close(*dir);
    if (note < 0) return fail(OrderedJson("Konnte Zettel nicht schreiben: " + std::string(std::strerror(errno))));
    std::size_t written = 0;
    while (written < trimmed.size()) {
        const ssize_t n = ::write(note, trimmed.data() + written, trimmed.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::string failure = std::strerror(errno);
            ::close(note);
            return fail(OrderedJson("Konnte Zettel nicht schreiben: " + failure));
        }
        written += static_cast<std::size_t>(n);
    }
    if (::close(note) != 0) return fail(OrderedJson("Konnte Zettel nicht schreiben: " + std::string(std::strerror(errno))));
    return OrderedJson(id);
}

Outcome restore_focus(const Call& call) {
    auto state = call.context.shell.state().try_get<app::AppState>(Presence::Optional);
    if (!state) return OrderedJson();
    std::optional<platform::NativeWindow> window;
    {
        auto targets = state->restore_targets.lock();
        if (!targets) return OrderedJson();
        auto it = (*targets)->find(call.window);
        if (it == (*targets)->end()) return OrderedJson();
        window = it->second;
    }
    ORVI_TRY(auto service, find_insertion(call));
    return outcome_of(insertion::activate_target_window(service->desktop(), *window));
}

Outcome clipboard_sequence(const Call& call) {
    ORVI_TRY(auto service, find_insertion(call));
    const std::uint32_t number = service->desktop().clipboard.sequence_number();
    if (number == 0) return fail(OrderedJson("Clipboard sequence number is unavailable."));
    return OrderedJson(number);
}

// What key input needs in this session: nothing under X11; under Wayland or without a display
// it is unavailable, with the reason.
OrderedJson permission_state(const Call& call) {
    OrderedJson state = OrderedJson::object();
    auto service = call.context.shell.state().try_get<InsertionService>(Presence::Optional);
    const std::string reason = service ? service->session().unavailable_reason : kNoInsertionText;
    if (service && reason.empty()) {
        state["state"] = "notRequired";
        state["reason"] = nullptr;
    } else {
        state["state"] = "unavailable";
        state["reason"] = reason;
    }
    return state;
}

runtime::Task<Outcome> insertion_permission(const Call& call) { co_return permission_state(call); }

}  // namespace

std::vector<CommandEntry> insertion_commands() {
    std::vector<CommandEntry> out;
    out.push_back(task_command<std::string, std::optional<std::string>>("apply_text", G::AppOnly, {"text", "html"}, apply_text));
    out.push_back(task_command<std::string>("copy_text_to_clipboard", G::AppOrPill, {"text"}, copy_text));
    out.push_back(inline_command<std::string>("prepare_orviki_handoff", G::AppOrPill, {"text"}, prepare_handoff));
    out.push_back(inline_command<>("restore_focus", G::AppOnly, {}, restore_focus));
    out.push_back(sync_command<>("clipboard_sequence", G::ControllerOnly, {}, clipboard_sequence));
    for (const char* name : {"get_linux_insertion_permission", "request_linux_insertion_permission",
                             "revoke_linux_insertion_permission"}) {
        out.push_back(task_command<>(name, G::AppOnly, {}, insertion_permission));
    }
    return out;
}

}  // namespace orvi::commands
